// libFuzzer entry point for what a user runs on a damaged archive besides
// reading it (see checks_session in QuillonFuzz.h): the page check, the
// validations and the analysis, the unused-extent and sequential maps,
// links and notary state, and a replication's listing and export. The
// input is the pages target's (and its seeds are those): options, header
// page for kOpenAt, tail cut in 16-byte steps, base volume number, then
// page edits.
#include <cstddef>
#include <cstdint>

#include "QuillonFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon_fuzz;
  if (size < kSessionPrefix + 1) return 0;
  const auto& all = base_volumes();
  Bytes volume = all[data[kSessionPrefix] % all.size()];
  apply_edits(volume, {data + kSessionPrefix + 1, size - kSessionPrefix - 1});
  (void)checks_session(session_of(data), std::move(volume));
  return 0;
}
