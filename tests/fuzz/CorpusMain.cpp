// Seed corpus of the fuzz targets, made with the client's own writers:
//   fuzz_lodestar_corpus <directory>  writes records/, frame_header/ and
//                                     buffer_compress/ under the directory;
//   fuzz_lodestar_corpus --check      writes nothing, only checks that every
//                                     seed is read back as valid;
//   fuzz_lodestar_corpus --list       names the unframers the fuzz target covers.
// Record seeds are sample records framed at every version where the record's
// size changes; each must unframe again to the same size. Records that only
// the server writes have no framer: their seeds start as zeros and the
// unframer's own refusals fill in each size it expects (see completeImage).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "FuzzInputCap.h"
#include "UnframerTable.h"
#include "mod_lib/BufferCompress.h"
#include "mod_transport/FrameChecksum.h"
#include "mod_transport/FrameHeader.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct Seed {
  std::string directory;
  std::string name;
  Bytes bytes;
};

class SeedSet {
 public:
  void add(std::string directory, std::string name, Bytes bytes) {
    seeds_.push_back({std::move(directory), std::move(name), std::move(bytes)});
  }
  void fault(const std::string& what) {
    std::fprintf(stderr, "corpus: %s\n", what.c_str());
    ++faults_;
  }
  int faults() const { return faults_; }
  bool write(const fs::path& root) const {
    for (const Seed& seed : seeds_) {
      fs::create_directories(root / seed.directory);
      std::ofstream file(root / seed.directory / seed.name, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(seed.bytes.data()), static_cast<std::streamsize>(seed.bytes.size()));
      if (!file) return false;
    }
    std::printf("corpus: %zu seeds written\n", seeds_.size());
    return true;
  }

 private:
  std::vector<Seed> seeds_;
  int faults_ = 0;
};

LogContextType* context() { return lodestar_fuzz::fuzzLogContext(false); }

// A context that logs every line to a private file, and the text it appended
// since the last look.
class LogTap {
 public:
  LogTap() : path_(fs::temp_directory_path() / ("vault-fuzz-corpus-" + std::to_string(getpid()) + ".log")) {
    SessionLogLevelType levels{};
    osCltTbl_InitTubeLogContext(&context_, OSCLT_LOG_MODULE_TXC, "corpus", 0, "corpus", path_.c_str(), &levels,
                                uint64_t{1} << 40, 1);
  }
  ~LogTap() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  LogContextType* context() { return &context_; }
  std::string fresh() {
    std::ifstream file(path_, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(seen_));
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    seen_ += text.size();
    return text;
  }

 private:
  fs::path path_;
  LogContextType context_{};
  size_t seen_ = 0;
};

int32_t unframeImage(const lodestar_fuzz::UnframerEntry& entry, LogContextType* log, uint8_t version,
                     const Bytes& image, uint32_t validBytes) {
  const uint8_t* in = image.data();
  return entry.unframe(log, version, image.data(), &in, static_cast<uint32_t>(image.size()), validBytes, nullptr);
}

// Turns a zero-filled image into one the unframer accepts. Each refusal of a
// size or length in front of a nested record or UUID is logged as "...=<expected>,
// number=<found>"; the field ends where the fewest valid bytes still give the
// same refusal, and the expected value is written there. Gives up (with the
// reason) on any other refusal: zero is then no valid value for some field.
bool completeImage(const lodestar_fuzz::UnframerEntry& entry, uint8_t version, Bytes& image, LogTap& tap,
                   std::string& reason) {
  const auto size = static_cast<uint32_t>(image.size());
  for (int fixes = 0; fixes < 4096; ++fixes) {
    tap.fresh();
    const int32_t status = unframeImage(entry, tap.context(), version, image, size);
    if (status == 0) return true;
    const std::string text = tap.fresh();
    const size_t mark = text.rfind(", number=");
    const size_t equals = mark == std::string::npos || mark == 0 ? std::string::npos : text.rfind('=', mark - 1);
    if (equals == std::string::npos) {
      reason = "refused with " + std::to_string(status);
      return false;
    }
    const auto expected = static_cast<uint32_t>(std::strtoul(text.c_str() + equals + 1, nullptr, 10));
    uint32_t low = 4, high = size;
    while (low < high) {
      const uint32_t middle = low + (high - low) / 2;
      if (unframeImage(entry, context(), version, image, middle) == status) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    const uint8_t wanted[4] = {static_cast<uint8_t>(expected >> 24), static_cast<uint8_t>(expected >> 16),
                               static_cast<uint8_t>(expected >> 8), static_cast<uint8_t>(expected)};
    if (std::equal(wanted, wanted + 4, image.begin() + (low - 4))) {
      reason = "refused with " + std::to_string(status) + " at byte " + std::to_string(low - 4);
      return false;
    }
    std::copy(wanted, wanted + 4, image.begin() + (low - 4));
  }
  reason = "too many fields";
  return false;
}

// Frames the entry's sample at a version and reads it back.
bool framedSample(const lodestar_fuzz::UnframerEntry& entry, uint8_t version, Bytes& image, SeedSet& seeds) {
  const uint32_t size = entry.recordSize(version);
  image.assign(size, 0);
  uint8_t* out = image.data();
  const std::string where = std::string(entry.name) + " at version " + std::to_string(version);
  if (entry.frameSample(context(), version, size, image.data(), &out, size) != 0 || out != image.data() + size) {
    seeds.fault(where + ": the sample does not frame to " + std::to_string(size) + " bytes");
    return false;
  }
  const uint8_t* in = image.data();
  const int32_t status = entry.unframe(context(), version, image.data(), &in, size, size, nullptr);
  if (status != 0 || in != image.data() + size) {
    seeds.fault(where + ": the framed sample does not unframe (" + std::to_string(status) + ")");
    return false;
  }
  return true;
}

void recordSeeds(SeedSet& seeds) {
  using namespace lodestar_fuzz;
  LogTap tap;
  const auto table = unframers();
  for (size_t index = 0; index < table.size(); ++index) {
    const UnframerEntry& entry = table[index];
    const uint8_t last = entry.frameSample ? entry.lastSampleVersion : kLastVersion;
    uint32_t previousSize = 0;
    for (uint8_t version = kFirstVersion; version <= last; ++version) {
      const uint32_t size = entry.recordSize(version);
      if (size == previousSize) continue;
      previousSize = size;
      Bytes image(size, 0);
      std::string reason;
      if (entry.frameSample ? !framedSample(entry, version, image, seeds)
                            : !completeImage(entry, version, image, tap, reason)) {
        // A partial image still leads the fuzzer part of the way.
        if (entry.frameSample) continue;
        std::fprintf(stderr, "corpus: note: %s at version %u is incomplete: %s\n", entry.name, unsigned{version},
                     reason.c_str());
      }
      Bytes input = {static_cast<uint8_t>(index), static_cast<uint8_t>(version - kFirstVersion), 0, 0};
      input.insert(input.end(), image.begin(), image.end());
      char name[96];
      std::snprintf(name, sizeof name, "%02zu-%s-v%u", index, entry.name, unsigned{version});
      seeds.add("records", name, std::move(input));
    }
  }
}

Bytes text(size_t size) {
  static const char kWords[] = "lodestar frame body with repeating words ";
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(kWords[i % (sizeof kWords - 1)]);
  return bytes;
}

Bytes noise(size_t size) {
  Bytes bytes(size);
  uint32_t state = 0x9E3779B9u;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

// One frame as it goes on the wire: message (header and body), then payload.
void frameSeed(SeedSet& seeds, const char* name, uint32_t version, uint8_t opcode, const Bytes& body,
               const Bytes& payloadBytes, bool checksumsDisabled, bool compress) {
  constexpr uint32_t kLimit = 65536;
  Bytes message(kLimit + OSCLT_FRAME_BUFFER_SLACK, 0);
  std::memcpy(message.data() + OSCLT_FRAME_HEADER_SIZE, body.data(), body.size());
  message[OSCLT_FRAME_OPCODE_OFFSET] = opcode;
  uint32_t messageSize = OSCLT_FRAME_HEADER_SIZE + static_cast<uint32_t>(body.size());
  Bytes payload = payloadBytes;
  payload.resize(osCltBufferCompress_Bound(payloadBytes.size()) + 1);
  auto payloadSize = static_cast<uint32_t>(payloadBytes.size());
  TransportStatisticsType statistics{};
  const ErrorNum status = osCltTrnPrv_FrameHeader(
      context(), version, 1, kLimit, message.data(), &messageSize, payload.data(), &payloadSize,
      static_cast<uint32_t>(payload.size()), 7, 1, OSCLT_PROTOCOL_TYPE_DATA, checksumsDisabled, compress, &statistics);
  if (status != 0) return seeds.fault(std::string(name) + ": the frame writer failed");
  Bytes frame(message.begin(), message.begin() + messageSize);
  frame.insert(frame.end(), payload.begin(), payload.begin() + payloadSize);

  FrameHeader header{};
  if (osCltTrnPrv_ReadFrameHeader(context(), frame.data(), &header) != 0 || header.FrameSize != frame.size() ||
      osCltTrnPrv_CheckFrameHeader(context(), &header, opcode, version) != 0)
    return seeds.fault(std::string(name) + ": the frame header is not read back");
  const bool unchecked = checksumsDisabled && version >= OSCLT_FRAME_FIRST_UNCHECKED_VERSION;
  const uint32_t hashed = checksumsDisabled ? 0 : payloadSize;
  const ErrorNum checksum =
      compress || unchecked ? 0
      : version < OSCLT_FRAME_FIRST_COMPRESSING_VERSION
          ? osCltTrnPrv_ValidateChecksum(context(), frame.data(), messageSize + hashed, frame.data() + messageSize,
                                         hashed)
          : osCltTrnPrv_ValidateChecksumMT(context(), 1, frame.data(), messageSize + hashed,
                                           frame.data() + messageSize, hashed);
  if (checksum != 0) return seeds.fault(std::string(name) + ": the frame checksum is not valid");
  seeds.add("frame_header", name, std::move(frame));
}

void frameSeeds(SeedSet& seeds) {
  frameSeed(seeds, "v4-command", 4, 1, Bytes{0, 0, 0, 0, 0, 5}, {}, false, false);
  frameSeed(seeds, "v5-payload", 5, 20, text(40), noise(300), false, false);
  frameSeed(seeds, "v6-message-checksum-only", 6, 21, text(24), noise(200), true, false);
  frameSeed(seeds, "v8-unchecked", 8, 21, text(24), noise(200), true, false);
  frameSeed(seeds, "v12-compressed", 12, 35, text(6000), text(2000), false, true);
}

// A buffer the compressor wrote, as a decompressor input with room for the data.
void compressedSeed(SeedSet& seeds, const char* name, const Bytes& data) {
  const auto size = static_cast<uint32_t>(data.size());
  const auto capacity = static_cast<uint32_t>(osCltBufferCompress_Bound(size));
  Bytes buffer = data;
  buffer.resize(capacity);
  uint32_t compressed = 0;
  if (osCltBufferCompress_Compress(context(), buffer.data(), capacity, size, OSCLT_BUFFER_COMPRESS_MINIMUM_REGION_SIZE,
                                   1, &compressed) != 0)
    return seeds.fault(std::string(name) + ": the compressor failed");
  const uint32_t spare = capacity - compressed;
  Bytes input = {0, static_cast<uint8_t>(spare >> 16), static_cast<uint8_t>(spare >> 8), static_cast<uint8_t>(spare)};
  input.insert(input.end(), buffer.begin(), buffer.begin() + compressed);

  // libFuzzer cuts longer seeds to its -max_len (scripts/fuzz.sh).
  if (input.size() > kFuzzInputCap) return seeds.fault(std::string(name) + ": longer than a fuzz input");

  uint32_t restored = 0;
  if (osCltBufferCompress_Decompress(context(), buffer.data(), capacity, compressed, &restored) != 0 ||
      restored != size || !std::equal(data.begin(), data.end(), buffer.begin()))
    return seeds.fault(std::string(name) + ": the compressed buffer is not restored");
  seeds.add("buffer_compress", name, std::move(input));
}

// Data over several regions whose compressed form stays short enough for a
// fuzz input: text with a patch of noise at the start of every region, so
// that no two regions compress alike.
Bytes patchedText(size_t size, size_t patch) {
  Bytes bytes = text(size);
  const Bytes patchBytes = noise(patch);
  for (size_t at = 0; at + patch <= size; at += OSCLT_BUFFER_COMPRESS_MINIMUM_REGION_SIZE)
    std::copy(patchBytes.begin(), patchBytes.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
  return bytes;
}

void compressSeeds(SeedSet& seeds) {
  compressedSeed(seeds, "text", text(4000));
  compressedSeed(seeds, "noise", noise(300));
  // The region walk from the start: two, three and five regions, the last
  // one short.
  compressedSeed(seeds, "regions-2-text", text(OSCLT_BUFFER_COMPRESS_MINIMUM_REGION_SIZE + 7000));
  compressedSeed(seeds, "regions-3-patched", patchedText(2 * OSCLT_BUFFER_COMPRESS_MINIMUM_REGION_SIZE + 300, 700));
  compressedSeed(seeds, "regions-5-text", text(4 * OSCLT_BUFFER_COMPRESS_MINIMUM_REGION_SIZE + 50000));
  Bytes roundTrip = {1};
  const Bytes words = text(1500);
  roundTrip.insert(roundTrip.end(), words.begin(), words.end());
  seeds.add("buffer_compress", "round-trip-text", std::move(roundTrip));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory> | --check | --list\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "--list") == 0) {
    for (const auto& entry : lodestar_fuzz::unframers()) std::printf("%s\n", entry.name);
    return 0;
  }
  const bool check = std::strcmp(argv[1], "--check") == 0;
  SeedSet seeds;
  recordSeeds(seeds);
  frameSeeds(seeds);
  compressSeeds(seeds);
  if (seeds.faults() != 0) return 1;
  if (check) {
    std::printf("corpus: every seed reads back\n");
    return 0;
  }
  return seeds.write(argv[1]) ? 0 : 1;
}
