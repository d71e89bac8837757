// Chunker throughput on a 20 MiB section of backup-like data: the TTTD breaker
// alone, breaker + SHA-1 on one thread, and the transaction's cut, hash and
// compress on 1, 8 and 16 threads, each next to single-thread SHA-1 (OpenSSL
// EVP) and LZO1X-1 over the same bytes, measured in the same run.
//
//   bench_lodestar_chunk [rounds]
#include <lzo/lzo1x.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "mod_chunker/ClientChunker.h"
#include "mod_chunker/Tttd.h"

namespace {

constexpr uint32_t kSection = 20u << 20;

// Runs of text, random blocks and repeats of earlier bytes.
std::vector<uint8_t> backupLikeData() {
  std::vector<uint8_t> bytes;
  bytes.reserve(kSection);
  std::mt19937 random(42);
  static const char kText[] = "backup block of an archive volume: the quick brown fox jumps over the lazy dog\n";
  while (bytes.size() < kSection) {
    // Runs are 1000 to 60999 bytes long.
    const size_t run = 1000 + random() % 60000;
    switch (random() % 3) {
      case 0:
        // The text has 79 characters without its terminator. A stride of 7 shares no factor with
        // 79, so a run passes through all of them before repeating, and the run length moves the
        // start: a run of 1000 begins at index 52, then 59.
        for (size_t i = 0; i < run; ++i) bytes.push_back(static_cast<uint8_t>(kText[(i * 7 + run) % (sizeof kText - 1)]));
        break;
      case 1:
        for (size_t i = 0; i < run; ++i) bytes.push_back(static_cast<uint8_t>(random()));
        break;
      default:
        // A repeat needs more bytes than it copies, which also keeps the modulo below from
        // dividing by zero. Otherwise this round adds nothing and the loop draws again.
        if (bytes.size() > run) {
          const size_t from = random() % (bytes.size() - run);
          // from + run is below the size at the start of the run, so the source consists of bytes
          // that were there before the copy began.
          for (size_t i = 0; i < run; ++i) bytes.push_back(bytes[from + i]);
        }
    }
  }
  // The last run usually passes the target, so the surplus is cut off to give exactly 20 MiB.
  bytes.resize(kSection);
  return bytes;
}

// Best wall time of `rounds` runs, in seconds.
double best(int rounds, const std::function<void()>& setUp, const std::function<void()>& body) {
  double fastest = 1e30;
  for (int r = 0; r < rounds; ++r) {
    // Runs before the clock starts, so restoring the input doesn't count towards the measured
    // time.
    setUp();
    const auto start = std::chrono::steady_clock::now();
    body();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The minimum is kept because other load on the machine can only lengthen a run.
    if (s < fastest) fastest = s;
  }
  return fastest;
}

LogContextType* benchLog() {
  // Built on the first call and kept until the program ends, so the pointer handed out stays valid
  // for the transactions that use it.
  static LogContextType context = [] {
    LogContextType c{};
    SessionLogLevelType levels{};
    for (auto& level : levels.LogLevel) level = OSCLT_LOG_LEVEL_ERROR;
    char path[] = "/tmp/bench-lodestar-chunk-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    osCltTbl_InitTubeLogContext(&c, OSCLT_LOG_MODULE_CHK, "B", 0, "bench", path, &levels, 1 << 20, 0);
    unlink(path);
    return c;
  }();
  return &context;
}

// An ordinary function rather than an assert, so the calls written inside its argument run in
// every build.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench failed: %s\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::vector<uint8_t> data = backupLikeData();
  std::vector<uint8_t> work(data.size());
  const auto nothing = [] {};
  // The transactions work on this copy, and reloading it gives each round the same input whatever
  // the previous one did to the buffer.
  const auto reload = [&] { std::memcpy(work.data(), data.data(), data.size()); };
  // Decimal megabytes: the section counts as 20.97 MB in the rates below.
  const double mb = data.size() / 1e6;

  uint8_t digest[20];
  const double sha1 = best(rounds, nothing, [&] {
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
  });
  // Room for LZO1X's worst case on data that doesn't compress, n + n/16 + 64 + 3, here 22,282,307
  // bytes.
  std::vector<uint8_t> lzoOut(data.size() + data.size() / 16 + 67);
  std::vector<uint8_t> lzoWork(LZO1X_1_MEM_COMPRESS);
  check(lzo_init() == LZO_E_OK, "lzo_init");
  const double lzo = best(rounds, nothing, [&] {
    // Holds the capacity on entry and the compressed length on return, so it's set again for each
    // round.
    lzo_uint out = lzoOut.size();
    lzo1x_1_compress(data.data(), data.size(), lzoOut.data(), &out, lzoWork.data());
  });

  tttd_state* breaker = tttd_init();
  check(breaker != nullptr, "tttd_init");
  uint64_t chunks = 0;
  const double breakerOnly = best(rounds, nothing, [&] {
    chunks = 0;
    for (uint64_t o = 0; o < data.size();) {
      const uint64_t cut = tttd_get_break(breaker, data.data() + o, data.size() - o);
      // Zero means that no further break was found. The rest of the section is then left out of
      // the chunk count.
      if (cut == 0) break;
      o += cut;
      ++chunks;
    }
    // The breaker carries state between calls, so a new one makes the next round start as the
    // first did. The replacement falls inside the timed body.
    tttd_free(breaker);
    breaker = tttd_init();
  });
  const double breakerSha1 = best(rounds, nothing, [&] {
    for (uint64_t o = 0; o < data.size();) {
      uint64_t cut = tttd_get_break(breaker, data.data() + o, data.size() - o);
      // Here the remainder is taken as a last chunk, so SHA-1 covers the whole section and the
      // rate compares with the plain hash.
      if (cut == 0) cut = data.size() - o;
      unsigned int length = 0;
      EVP_Digest(data.data() + o, cut, digest, &length, EVP_sha1(), nullptr);
      o += cut;
    }
    tttd_free(breaker);
    breaker = tttd_init();
  });

  // What the machine gives to 8 threads right now: SHA-1 over 8 slices at once.
  const double sha1Parallel = best(rounds, nothing, [&] {
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i)
      workers.emplace_back([&, i] {
        // A digest per thread keeps the workers from writing to shared memory; the 2,621,440-byte
        // slices are only read.
        uint8_t out[20];
        unsigned int length = 0;
        EVP_Digest(data.data() + data.size() / 8 * i, data.size() / 8, out, &length, EVP_sha1(), nullptr);
      });
    // The joins are part of the timed body, so the time runs until the slowest slice is done and
    // includes starting the threads.
    for (auto& worker : workers) worker.join();
  });
  std::vector<uint64_t> candidates;
  const double scan = best(rounds, nothing, [&] {
    // clear keeps the capacity, so later rounds can reuse the memory that the first one had to
    // allocate.
    candidates.clear();
    tttd_collect_candidates(breaker, data.data(), 0, data.size(), &candidates);
  });

  std::printf("section %u bytes, %lu chunks, average %.0f bytes, best of %d rounds\n", kSection,
              static_cast<unsigned long>(chunks), static_cast<double>(data.size()) / chunks, rounds);
  std::printf("%-34s %9.0f MB/s\n", "SHA-1 (EVP, 1 thread)", mb / sha1);
  // The factor divides the SHA-1 time by this case's time, so above 1 is faster: 20 ms against 10
  // ms prints 2.00.
  std::printf("%-34s %9.0f MB/s  %.2f x SHA-1\n", "SHA-1 (EVP, 8 threads, 8 slices)", mb / sha1Parallel,
              sha1 / sha1Parallel);
  std::printf("%-34s %9.0f MB/s\n", "LZO1X-1 (1 thread)", mb / lzo);
  std::printf("%-34s %9.0f MB/s  %.2f x SHA-1\n", "TTTD breaker", mb / breakerOnly, sha1 / breakerOnly);
  std::printf("%-34s %9.0f MB/s  %.2f x SHA-1\n", "TTTD candidate scan (1 thread)", mb / scan, sha1 / scan);
  std::printf("%-34s %9.0f MB/s  %.2f x SHA-1\n", "TTTD breaker + SHA-1 (1 thread)", mb / breakerSha1, sha1 / breakerSha1);

  const StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
  SessionOptionsType options{};
  ChunkingDimensions dimensions{};
  // Supplies the manifest buffer size and the chunk limit that the transactions below are started
  // with.
  check(osCltChk_CalculateDimensioningForStorageMode(benchLog(), kSection, &mode, &dimensions) == 0, "dimensions");
  std::vector<uint8_t> manifest(dimensions.ManifestBufferSize);
  for (uint16_t threads : {1, 8, 16}) {
    options.ThreadCount = threads;  // the session's threads: cutting, hashing and compressing
    // The cases build on each other: 1 cuts, 2 also hashes, and 3 also matches, marks and
    // compresses. The difference between two neighbouring times is the cost of the added stage.
    for (int steps = 1; steps <= 3; ++steps) {
      const bool hash = steps >= 2, compress = steps == 3;
      const double seconds = best(rounds, reload, [&] {
        ClientChunkingContextType* t = nullptr;
        BufferType buffer{kSection, work.data()};
        check(osCltChk_StartTransaction(benchLog(), &buffer, 0, breaker, dimensions.MaximumChunks, &mode, &options,
                                        nullptr, 0, &t) == 0,
              "start");
        uint32_t reached = 0;
        check(osCltChk_Chunk(t, kSection, true, &reached) == 0, "chunk");
        if (hash) check(osCltChk_HashChunks(t, threads, &reached) == 0, "hash");
        if (compress) {
          // Every chunk new, as for a first backup.
          BufferType out{static_cast<uint32_t>(manifest.size()), manifest.data()};
          uint32_t bytes = 0, records = 0;
          check(osCltChk_PopulateServerSectionManifestBuffer(t, OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_MATCH, 1,
                                                             20, &out, &bytes, &records) == 0,
                "match");
          // Takes the byte and record counts that the populate call above has just returned, and
          // has to come before the compression, which works on the chunks marked as new.
          check(osCltChk_MarkNewServerChunks(t, manifest.data(), bytes, records, nullptr, nullptr) == 0, "mark");
          check(osCltChk_CompressNewChunks(t, threads, true) == 0, "compress");
        }
        ChunkingAPICallMetrics metrics{};
        osCltChk_EndTransaction(&t, &metrics);
        // Freed after the transaction has ended, since that transaction was started with this
        // breaker; the next one gets a new breaker.
        tttd_free(breaker);
        breaker = tttd_init();
      });
      char label[64];
      std::snprintf(label, sizeof label, "cut%s%s, %u threads", hash ? " + hash" : "", compress ? " + compress" : "",
                    threads);
      std::printf("%-34s %9.0f MB/s  %.2f x SHA-1\n", label, mb / seconds, sha1 / seconds);
    }
  }
  tttd_free(breaker);
  return 0;
}
