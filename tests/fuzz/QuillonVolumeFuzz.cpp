// libFuzzer entry point for the archive engine's volume readers: the input is
// a whole volume image, opened read-only and read through the public calls.
// Layout: options (QuillonFuzz.h), the header page to open with kOpenAt
// (counted back from the last page), the bytes to cut off the end in
// 16-byte steps, then the compact volume image.
#include <cstddef>
#include <cstdint>

#include "QuillonFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon_fuzz;
  if (size < kSessionPrefix) return 0;
  const Session session = session_of(data);
  run(session, expand({data + kSessionPrefix, size - kSessionPrefix}));
  return 0;
}
