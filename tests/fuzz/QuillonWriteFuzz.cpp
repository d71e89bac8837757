// libFuzzer entry point for the archive engine's writing path: a base volume
// (corpus/quillon_bases), damaged by page edits, opened for writing and
// changed by a script (see write_session in QuillonFuzz.h).
// Layout: write options, base volume number, step count, the steps, then
// page edits of the base.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "QuillonFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon_fuzz;
  if (size < 3) return 0;
  const auto& all = base_volumes();
  Bytes volume = all[data[1] % all.size()];
  const size_t steps = std::min<size_t>(data[2], kMaxSteps) * kStepBytes;
  const size_t head = 3 + std::min(steps, size - 3);
  apply_edits(volume, {data + head, size - head});
  (void)write_session(data[0], std::move(volume), {data + 3, head - 3});
  return 0;
}
