#include "mod_lib/WorkPool.h"

#include <atomic>
#include <thread>
#include <vector>

int osCltWorkPool_Run(uint32_t threads, uint32_t count, void (*fn)(void* arg, uint32_t index), void* arg) {
  if (threads == 0 || !fn) return -1000;
  if (count == 0) return 0;
  std::atomic<uint32_t> next{0};
  auto body = [&] {
    for (uint32_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) fn(arg, i);
  };
  const uint32_t helpers = (threads < count ? threads : count) - 1;
  std::vector<std::thread> workers;
  workers.reserve(helpers);
  for (uint32_t t = 0; t < helpers; ++t) workers.emplace_back(body);
  body();
  for (auto& worker : workers) worker.join();
  return 0;
}
