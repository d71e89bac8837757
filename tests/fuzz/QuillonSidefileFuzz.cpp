// libFuzzer entry point for the check of a page-cache or clone file beside
// a volume (see sidefile_session in QuillonFuzz.h): a base volume with a
// side file made of the input, checked as an open and a removal check it.
// Layout: side options, base volume number, hole pages, tail cut in 16-byte
// steps, then the side file's compact image.
#include <cstddef>
#include <cstdint>

#include "QuillonFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon_fuzz;
  if (size < kSidePrefix) return 0;
  const auto& all = base_volumes();
  (void)sidefile_session(data[0], all[data[1] % all.size()], expand({data + kSidePrefix, size - kSidePrefix}), data[2],
                         data[3] * 16u);
  return 0;
}
