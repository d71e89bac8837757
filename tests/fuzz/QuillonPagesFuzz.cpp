// libFuzzer entry point that damages chosen pages of valid archives: the
// engine's own seed volumes (corpus/quillon_bases, compact images) are the
// starting point, so that mutations land in records past the page and
// segment checksums (kReseal, or the engine's ignore-CRC setting).
// Layout: options, header page for kOpenAt, tail cut in 16-byte steps, base
// volume number, then page edits (see apply_edits). The seeds rewrite whole
// pages of their base with the same bytes, so that mutations start from real
// header, table, tree and segment pages.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "QuillonFuzz.h"

namespace {

using quillon_fuzz::Bytes;

const std::vector<Bytes>& bases() {
  static const std::vector<Bytes> loaded = [] {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(QUILLON_FUZZ_BASES))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<Bytes> volumes;
    for (const auto& path : files) {
      std::ifstream file(path, std::ios::binary);
      const Bytes compact{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      volumes.push_back(quillon_fuzz::expand(compact));
    }
    if (volumes.empty()) {
      std::fprintf(stderr, "quillon pages fuzz: no base volumes in %s\n", QUILLON_FUZZ_BASES);
      std::abort();
    }
    return volumes;
  }();
  return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon_fuzz;
  if (size < kSessionPrefix + 1) return 0;
  const Session session = session_of(data);
  const auto& all = bases();
  Bytes volume = all[data[kSessionPrefix] % all.size()];
  apply_edits(volume, {data + kSessionPrefix + 1, size - kSessionPrefix - 1});
  run(session, std::move(volume));
  return 0;
}
