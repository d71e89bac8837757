// libFuzzer entry point for container archives (see container_session in
// QuillonFuzz.h): the input is the outer volume, the inner archive its item.
// Layout: as the volume target's.
#include <cstddef>
#include <cstdint>

#include "QuillonFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon_fuzz;
  if (size < kSessionPrefix) return 0;
  (void)container_session(session_of(data), expand({data + kSessionPrefix, size - kSessionPrefix}));
  return 0;
}
