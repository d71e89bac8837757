/*
 * Collects the Fibre Channel library's log lines and builds simulated ports, connected sockets and
 * repeatable test data. The log callback appends to one process-wide list under a mutex, and the
 * readers take the same mutex. Making a CapturedLog empties that list and destroying one unhooks
 * the callback, so only one should be alive at a time.
 */
#include "LofcTestSupport.h"

#include <mutex>

namespace lofc_sim {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

void capture(void*, const char* line, uint32_t) {
  std::lock_guard lock(g_mutex);
  g_lines.emplace_back(line);
}

}  // namespace

CapturedLog::CapturedLog() {
  std::lock_guard lock(g_mutex);
  g_lines.clear();
  lodestar_setlogfunc(capture);
}

CapturedLog::~CapturedLog() { lodestar_setlogfunc(nullptr); }

bool CapturedLog::contains(const std::string& fragment) const {
  std::lock_guard lock(g_mutex);
  for (const auto& l : g_lines)
    if (l.find(fragment) != std::string::npos) return true;
  return false;
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(g_mutex);
  return g_lines;
}

Device& SimTest::addPort(const std::string& name, uint64_t wwnn, uint64_t wwpn, const std::string& identifier,
                         uint8_t lodn) {
  Instance instance;
  instance.identifier = identifier;
  instance.lodn = lodn;
  return sim.addDevice(name, wwnn, wwpn, {instance});
}

lodsock* SimTest::connected(const std::string& identifier, uint32_t options) {
  lodsock* sock = socket();
  EXPECT_NE(sock, nullptr);
  if (!sock) return nullptr;
  EXPECT_EQ(lodestar_get_error(sock), 0);
  // Options are set before the connect, so they already apply to it.
  if (options) lodestar_modify_options(sock, options, 0);
  EXPECT_EQ(lodestar_connect(sock, identifier.c_str(), 9387), 0) << std::hex << lodestar_get_error(sock);
  return sock;
}

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  // Equal seeds give equal bytes. The + 1 turns seed 0 into state 1, as xorshift never leaves a
  // zero state.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

}  // namespace lofc_sim
