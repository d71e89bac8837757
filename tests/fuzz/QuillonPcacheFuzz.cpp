// libFuzzer entry point for the persistent page cache's side file (see
// pcache_session in QuillonFuzz.h): a base volume read with its pages served
// from a damaged cache file.
// Layout: options, header page, tail cut, base volume number, cached runs,
// then edits of the cached pages.
#include <cstddef>
#include <cstdint>

#include "QuillonFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon_fuzz;
  if (size < kSessionPrefix + 2) return 0;
  const auto& all = base_volumes();
  const size_t head = kSessionPrefix + 2;
  (void)pcache_session(session_of(data), all[data[kSessionPrefix] % all.size()], data[kSessionPrefix + 1],
                       {data + head, size - head});
  return 0;
}
