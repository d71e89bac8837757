// libFuzzer entry point that damages chosen pages of valid archives: the
// engine's own seed volumes (corpus/quillon_bases, compact images) are the
// starting point, so that mutations land in records past the page and
// segment checksums (kReseal, or the engine's ignore-CRC setting).
// Layout: options, header page for kOpenAt, tail cut in 16-byte steps, base
// volume number, then page edits (see apply_edits). The seeds rewrite whole
// pages of their base with the same bytes, so that mutations start from real
// header, table, tree and segment pages.
#include <cstddef>
#include <cstdint>

#include "QuillonFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon_fuzz;
  if (size < kSessionPrefix + 1) return 0;
  const Session session = session_of(data);
  const auto& all = base_volumes();
  Bytes volume = all[data[kSessionPrefix] % all.size()];
  apply_edits(volume, {data + kSessionPrefix + 1, size - kSessionPrefix - 1});
  run(session, std::move(volume));
  return 0;
}
