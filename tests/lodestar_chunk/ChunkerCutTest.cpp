// Cutting, hashing and compressing the chunks of a transaction.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "ChunkTestSupport.h"
#include "mod_lib/Lzo.h"

namespace {

class ChunkerCutTest : public ChunkTest {};

// Cuts [0, size) in calls ending at random offsets, the last one final.
std::vector<uint32_t> cutInPieces(Transaction& t, uint32_t size, uint32_t seed) {
  std::mt19937 random(seed);
  uint32_t end = 0, reached = 0;
  while (end < size) {
    // A step may be 0, which repeats a call with the same end. The cap makes the last end exactly
    // size, so the final flag is passed once.
    end = std::min<uint32_t>(size, end + random() % 25000);
    const bool last = end == size;
    // The argument is an absolute offset in the buffer, not a length. Bytes behind the last cut
    // are offered again by the next call, so reached may lag behind end until the final call.
    EXPECT_EQ(0, osCltChk_Chunk(t.get(), end, last, &reached));
    EXPECT_LE(reached, end);
    EXPECT_EQ(t->ByteStreamBufferOffset, reached);
    if (last) {
      EXPECT_EQ(size, reached);
    }
  }
  return t.sizes();
}

TEST_F(ChunkerCutTest, CutsDoNotDependOnHowTheStreamIsSplitIntoCalls) {
  Bytes bytes = mixedBytes(600000, 3);
  std::vector<uint32_t> once;
  {
    // A breaker carries its state along one stream, so each transaction here gets a fresh one.
    Transaction t(log(), bytes, variableMode(), 1000, breaker());
    uint32_t reached = 0;
    ASSERT_EQ(0, osCltChk_Chunk(t.get(), 600000, true, &reached));
    once = t.sizes();
  }
  // At most 10619 bytes a chunk, 600000 bytes need at least 57 chunks, so the comparison below
  // covers many cuts.
  ASSERT_GT(once.size(), 50u);
  uint64_t total = 0;
  for (size_t i = 0; i < once.size(); ++i) {
    total += once[i];
    // The last chunk is whatever the stream has left and may be shorter than the minimum.
    if (i + 1 < once.size()) {
      EXPECT_GE(once[i], 1745u);
      EXPECT_LE(once[i], 10619u);
    }
  }
  EXPECT_EQ(600000u, total);
  for (uint32_t seed : {1u, 2u, 3u}) {
    Transaction t(log(), bytes, variableMode(), 1000, breaker());
    EXPECT_EQ(once, cutInPieces(t, 600000, seed)) << seed;
  }
}

// Long calls find break candidates on the session's threads; the cuts must
// be those of the breaker fed byte after byte.
TEST_F(ChunkerCutTest, CutsDoNotDependOnTheSessionThreads) {
  // A long stretch of one repeated byte comes before the varied content, so the cuts are compared
  // on both kinds of data and across the change between them.
  Bytes zerosThenMixed(300000, 0);
  const Bytes mixed = mixedBytes(1 << 20, 15);
  zerosThenMixed.insert(zerosThenMixed.end(), mixed.begin(), mixed.end());
  Bytes& bytes = zerosThenMixed;
  std::vector<uint32_t> expected;
  // The reference: one breaker driven directly, without a transaction or threads.
  tttd_state* alone = breaker();
  uint64_t start = 0;
  // Each call returns the length of the next chunk, counted from start, or 0 when the rest holds
  // no further break.
  for (uint64_t cut; (cut = tttd_get_break(alone, bytes.data() + start, bytes.size() - start)) != 0; start += cut)
    expected.push_back(static_cast<uint32_t>(cut));
  // What remains without a break is the last chunk, as the final flag makes it in a transaction.
  expected.push_back(static_cast<uint32_t>(bytes.size() - start));
  for (uint32_t threads : {1u, 2u, 16u}) {
    Transaction t(log(), bytes, variableMode(), 1000, breaker(), nullptr, 0, threads);
    uint32_t reached = 0;
    ASSERT_EQ(0, osCltChk_Chunk(t.get(), static_cast<uint32_t>(bytes.size()), true, &reached));
    EXPECT_EQ(expected, t.sizes()) << threads;
  }
}

TEST_F(ChunkerCutTest, FixedBlockAndVarFixCuts) {
  Bytes bytes = mixedBytes(10000, 4);
  {
    Transaction t(log(), bytes, fixedMode(4096), 10);
    uint32_t reached = 0;
    // 10000 is two blocks of 4096 and a rest of 1808.
    ASSERT_EQ(0, osCltChk_Chunk(t.get(), 10000, false, &reached));
    EXPECT_EQ(8192u, reached);  // the short rest waits for more data
    EXPECT_EQ((std::vector<uint32_t>{4096, 4096}), t.sizes());
    // The same end again, now final: no new data is offered, and the flag alone releases the rest
    // of 1808 bytes.
    ASSERT_EQ(0, osCltChk_Chunk(t.get(), 10000, true, &reached));
    EXPECT_EQ(10000u, reached);
    EXPECT_EQ((std::vector<uint32_t>{4096, 4096, 1808}), t.sizes());
  }
  {
    // 1 MiB of fixed 4096-byte blocks is 256 chunks.
    Bytes mebibyte = randomBytes(1 << 20, 5);
    // The manifest has room for exactly the 256 records needed, so this also shows that filling it
    // completely is no error.
    Transaction t(log(), mebibyte, fixedMode(4096), 256);
    uint32_t reached = 0;
    ASSERT_EQ(0, osCltChk_Chunk(t.get(), 1 << 20, true, &reached));
    EXPECT_EQ(256u, t.count());
  }
  {
    // VarFix cuts whole pieces; the final short rest is cut by TTTD.
    Bytes stream = mixedBytes(3 * 30000 + 25000, 6);
    Transaction t(log(), stream, variableMode(), 100, breaker(), nullptr, 30000);
    uint32_t reached = 0;
    ASSERT_EQ(0, osCltChk_Chunk(t.get(), static_cast<uint32_t>(stream.size()), true, &reached));
    const auto sizes = t.sizes();
    // The rest of 25000 bytes needs at least three chunks of up to 10619, which makes six or more
    // with the three whole pieces.
    ASSERT_GT(sizes.size(), 4u);
    EXPECT_EQ((std::vector<uint32_t>{30000, 30000, 30000}), std::vector<uint32_t>(sizes.begin(), sizes.begin() + 3));
    uint32_t rest = 0;
    for (size_t i = 3; i < sizes.size(); ++i) rest += sizes[i];
    EXPECT_EQ(25000u, rest);
    for (size_t i = 3; i + 1 < sizes.size(); ++i) EXPECT_LE(sizes[i], 10619u);
  }
}

// A scripted external chunker that hands out its answers one per call. cut() must be static to
// serve as a plain function pointer, so the object reaches it through the context argument.
struct Callback {
  std::vector<size_t> answers;  // consumed front to back; then 0
  size_t next = 0;
  static size_t cut(void* context, const uint8_t*, size_t) {
    auto* self = static_cast<Callback*>(context);
    return self->next < self->answers.size() ? self->answers[self->next++] : 0;
  }
};

TEST_F(ChunkerCutTest, ExternalChunkerResults) {
  Bytes bytes = mixedBytes(40000, 7);
  // In the last case 40000 - 3 * 10619 - 7143 leaves 1000 bytes, so the answer 1001 is within the
  // maximum size but one byte past the data. Likewise 10620 is one above the maximum.
  const struct {
    const char* name;
    std::vector<size_t> answers;
    ErrorNum status;
    const char* message;
  } cases[] = {
      {"sizes taken as given, 0 falls back to TTTD", {100, 5000, 10619}, 0, nullptr},
      {"above the maximum", {100, 10620}, -1000,
       "External chunker callback returned a chunk size (10620) greater than the maximum (10619)"},
      {"past the end of the data", {10619, 10619, 10619, 7143, 1001}, -1000, "greater than the bytes offered (1000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the transaction and so destroyed after it, as is the structure pointing to
    // it; cutting calls back through both.
    Callback callback{c.answers};
    ExternalChunkerType external{&callback, Callback::cut};
    Transaction t(log(), bytes, variableMode(), 100, breaker(), &external);
    ASSERT_EQ(0, t.startStatus);
    // A value no cut here produces, so the check below can tell that a failed call left it alone.
    uint32_t reached = 12345;
    ASSERT_EQ(c.status, osCltChk_Chunk(t.get(), 40000, true, &reached));
    uint64_t covered = 0;
    for (uint32_t size : t.sizes()) covered += size;
    EXPECT_LE(covered, 40000u);  // never a record past the data
    if (c.status == 0) {
      EXPECT_EQ(40000u, covered);
      const auto sizes = t.sizes();
      EXPECT_EQ((std::vector<uint32_t>{100, 5000, 10619}), std::vector<uint32_t>(sizes.begin(), sizes.begin() + 3));
      continue;
    }
    EXPECT_EQ(12345u, reached);
    // Answers before the refused one keep their records: 100 followed by 10620 leaves one.
    EXPECT_EQ(c.answers.size() - 1, t.count());
    EXPECT_EQ(1u, t.state());  // a failed cut leaves the state
    EXPECT_NE(std::string::npos, logText().find(c.message));
  }
}

TEST_F(ChunkerCutTest, CuttingRefusals) {
  Bytes bytes = mixedBytes(50000, 8);
  {
    // 50000 bytes need at least five chunks, so the fourth finds no room.
    Transaction t(log(), bytes, variableMode(), 3, breaker());  // room for 3 records only
    uint32_t reached = 0;
    EXPECT_EQ(-1000, osCltChk_Chunk(t.get(), 50000, true, &reached));
    EXPECT_EQ(3u, t.count());
    uint32_t end = 0;
    for (uint32_t size : t.sizes()) end += size;
    // The offset stays right behind the third record: cuts made before the failure are kept and
    // agree with the manifest.
    EXPECT_EQ(end, t->ByteStreamBufferOffset);
    EXPECT_NE(std::string::npos, logText().find("Unable to add the current chunk record to the internal manifest buffer. 3 3, "));
  }
  Transaction t(log(), bytes, variableMode(), 100, breaker());
  uint32_t reached = 77;
  EXPECT_EQ(0, osCltChk_Chunk(t.get(), 0, true, &reached));  // nothing to cut: no change at all
  EXPECT_EQ(77u, reached);
  // This refusal and the two below leave the transaction usable, for the same one is cut and
  // hashed completely afterwards.
  EXPECT_EQ(-1000, osCltChk_Chunk(t.get(), 50001, true, &reached));  // beyond the buffer
  EXPECT_EQ(-1100, osCltChk_Chunk(t.get(), 100, true, nullptr));
  EXPECT_EQ(-1100, osCltChk_Chunk(nullptr, 100, true, &reached));
  cutAndHash(t, 50000);
  const BufferType manifest{100000, bytes.data()};
  uint32_t added = 0, records = 0;
  ASSERT_EQ(0, osCltChk_PopulateServerSectionManifestBuffer(t.get(), OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_MATCH,
                                                           1, 20, &manifest, &added, &records));
  EXPECT_EQ(-1000, osCltChk_Chunk(t.get(), 50000, true, &reached));  // state 4 is not accepted
  EXPECT_NE(std::string::npos,
            logText().find("The API is not in a valid state with the last operation performed being 4."));
  EXPECT_EQ(4u, t.state());
}

TEST_F(ChunkerCutTest, HashingOnAnyThreadCountGivesTheSameOneShotHashes) {
  const uint32_t kSize = 20 << 20;
  Bytes bytes = mixedBytes(kSize, 9);
  std::vector<ChunkManifestRecord> first;
  for (uint16_t threads : {1, 8, 16}) {
    SCOPED_TRACE(threads);
    Transaction t(log(), bytes, variableMode(), 29960, breaker());
    cutAndHash(t, kSize, threads);
    std::vector<ChunkManifestRecord> records(t->pChunkManifestRecords, t->pChunkManifestRecords + t.count());
    // The first thread count is checked chunk by chunk against an independent digest. Later ones
    // need only equal its records, compared byte for byte over the whole array, so order, offsets
    // and flags count as well as hashes.
    if (first.empty()) {
      first = records;
      for (const auto& r : records)
        ASSERT_EQ(sha1(bytes.data() + r.ChunkOffset, r.UncompressedSize),
                  (Hash{std::to_array(r.Hash)})) << r.ChunkOffset;
    } else {
      ASSERT_EQ(first.size(), records.size());
      EXPECT_EQ(0, std::memcmp(first.data(), records.data(), records.size() * sizeof(ChunkManifestRecord)));
    }
    EXPECT_EQ(t.count(), t->ChunkHashedCount);
    EXPECT_EQ(3u, t.state());
    EXPECT_EQ(1u, t->APICallMetrics.CallCount[OSCLTCHK_API_HASH_CHUNKS]);
    // The metric adds up the workers used. 20 MiB makes at least 1975 chunks, far above the 64
    // that 16 workers need at four each, so every requested thread gets work.
    EXPECT_EQ(threads, t->APICallMetrics.CallCount[OSCLTCHK_API_HASH_CHUNKS_THREADS_TOTAL]);
  }
}

// Every hashing worker gets at least 4 chunks unless fewer than 8 wait; the
// first workers take one more when the chunks do not divide evenly.
TEST_F(ChunkerCutTest, HashingSharesChunksAmongWorkers) {
  // The expected workers are chunks / 4, at least one and at most the threads allowed. Ten chunks
  // give two workers although three are allowed, with 5 each; 13 give three, with 5, 4 and 4.
  const struct {
    uint32_t chunks;
    uint16_t threads;
    std::vector<uint32_t> shares;
  } cases[] = {{7, 16, {7}}, {8, 16, {4, 4}}, {10, 3, {5, 5}}, {13, 3, {5, 4, 4}}, {64, 16, std::vector<uint32_t>(16, 4)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks);
    TempDir dir;
    LogContextType verbose = makeLogContext(dir.file("hash.log"));
    Bytes bytes = randomBytes(c.chunks * 100, c.chunks);
    {
      // The inner scope ends the transaction before the log is read and before its context is
      // cleaned up.
      Transaction t(&verbose, bytes, fixedMode(100), c.chunks);
      cutAndHash(t, c.chunks * 100, c.threads);
      EXPECT_EQ(c.shares.size(), t->APICallMetrics.CallCount[OSCLTCHK_API_HASH_CHUNKS_THREADS_TOTAL]);
    }
    const std::string text = readFile(dir.file("hash.log"));
    uint32_t first = 0;
    for (size_t i = 0; i < c.shares.size(); ++i) {
      char line[160];
      // Totals count up to and including this worker, and the manifest range includes both ends.
      // For 13 chunks the second worker logs 4 chunks, total (9/13), manifest (5/8).
      snprintf(line, sizeof line, "Thread (%zu/%zu) hashing %u chunks, total (%u/%u), manifest start/end (%u/%u)", i + 1,
               c.shares.size(), c.shares[i], first + c.shares[i], c.chunks, first, first + c.shares[i] - 1);
      EXPECT_NE(std::string::npos, text.find(line)) << line;
      first += c.shares[i];
    }
    osCltTbl_CleanTubeLogContext(&verbose);
  }
}

TEST_F(ChunkerCutTest, HashingInStepsAndItsRefusals) {
  Bytes bytes = mixedBytes(200000, 10);
  Transaction t(log(), bytes, variableMode(), 200, breaker());
  uint32_t reached = 0;
  // Nothing cut yet: hashing nothing succeeds in any state.
  ASSERT_EQ(0, osCltChk_HashChunks(t.get(), 4, &reached));
  EXPECT_EQ(0u, reached);
  // Even an empty hashing call moves the state to 3, and cutting is still accepted from there.
  EXPECT_EQ(3u, t.state());
  for (uint16_t bad : {0, 17}) EXPECT_EQ(-1000, osCltChk_HashChunks(t.get(), bad, &reached)) << bad;
  EXPECT_NE(std::string::npos, logText().find("The number of threads must be greater than or equal to one."));
  EXPECT_NE(std::string::npos, logText().find("The number of threads (17) can't exceed max allowed (16)."));
  EXPECT_EQ(-1100, osCltChk_HashChunks(t.get(), 4, nullptr));
  // Cut and hash alternately, as the write pipeline does.
  ASSERT_EQ(0, osCltChk_Chunk(t.get(), 100000, false, &reached));
  // The cut need not reach 100000, as the tail waits for more data. Hashing can get only as far as
  // the records do.
  const uint32_t firstCut = reached;
  ASSERT_EQ(0, osCltChk_HashChunks(t.get(), 16, &reached));
  EXPECT_EQ(firstCut, reached);
  ASSERT_EQ(0, osCltChk_Chunk(t.get(), 200000, true, &reached));
  ASSERT_EQ(0, osCltChk_HashChunks(t.get(), 3, &reached));
  EXPECT_EQ(200000u, reached);
  // Covers the records of both rounds, so the second hashing must have gone on behind the first
  // and left its hashes intact.
  for (uint32_t i = 0; i < t.count(); ++i)
    ASSERT_EQ(sha1(bytes.data() + t.record(i).ChunkOffset, t.record(i).UncompressedSize),
              (Hash{std::to_array(t.record(i).Hash)}));
}

// Marks every record of a hashed transaction new, as a server lacking all would.
void markAllNew(Transaction& t) {
  Bytes manifest(t.count() * 22 + 10);
  BufferType buffer{static_cast<uint32_t>(manifest.size()), manifest.data()};
  uint32_t added = 0, records = 0, marked = 0;
  // One flag for each chunk, left at zero throughout: the answer of a server that has none of
  // them.
  Bytes flags(t.count());
  // Must come before the marking: it fills the manifest and yields the byte and record counts that
  // MarkNewServerChunks takes. The transaction has to be cut and hashed by then.
  ASSERT_EQ(0, osCltChk_PopulateServerSectionManifestBuffer(t.get(), OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_MATCH,
                                                           1, 20, &buffer, &added, &records));
  ASSERT_EQ(0, osCltChk_MarkNewServerChunks(t.get(), manifest.data(), added, records, &marked, flags.data()));
  // A chunk repeated right behind itself is marked once: its data travels once.
  ASSERT_GT(marked, 0u);
  // The context's own count has to agree with the count returned.
  ASSERT_EQ(marked, t->UnmatchedChunkCount);
}

TEST_F(ChunkerCutTest, CompressedChunksRestoreAndIncompressibleOnesStayRaw) {
  const struct {
    const char* name;
    Bytes bytes;
    StorageModeType mode;
    bool expectCompressed;
  } cases[] = {
      {"text", Bytes(200000, 'a'), variableMode(), true},
      {"mixed", mixedBytes(300000, 11), variableMode(), true},
      {"random", randomBytes(100000, 12), variableMode(), false},
      // LZO's worst case for 16 KiB is more than 16 KiB + 930 bytes.
      {"random 16 KiB blocks", randomBytes(4 * 16384, 13), fixedMode(16384), false},
      {"text 16 KiB blocks", Bytes(4 * 16384, 'z'), fixedMode(16384), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compression writes into the transaction's buffer, at each chunk's own offset. This copy
    // takes the changes, and c.bytes stays as the original to compare with.
    Bytes buffer = c.bytes;
    Transaction t(log(), buffer, c.mode, 200, breaker());
    cutAndHash(t, static_cast<uint32_t>(buffer.size()));
    markAllNew(t);
    ASSERT_EQ(0, osCltChk_CompressNewChunks(t.get(), 8, true));
    EXPECT_EQ(9u, t.state());
    bool anyCompressed = false;
    for (uint32_t i = 0; i < t.count(); ++i) {
      const ChunkManifestRecord& r = t.record(i);
      const uint8_t* stored = buffer.data() + r.ChunkOffset;
      // A repeat that was not marked new is passed over by compression and keeps size 0.
      if (!r.IsNewChunk) {
        EXPECT_EQ(0, r.CompressedSize);
        continue;
      }
      // A chunk that did not shrink is recorded with algorithm 0 and its full size, and its bytes
      // in the buffer must be unchanged even though compression was tried.
      if (r.CompressionAlgorithm == 0) {
        EXPECT_EQ(r.UncompressedSize, r.CompressedSize);
        EXPECT_EQ(0, std::memcmp(stored, c.bytes.data() + r.ChunkOffset, r.UncompressedSize));
        continue;
      }
      ASSERT_EQ(6, r.CompressionAlgorithm);
      EXPECT_LT(r.CompressedSize, r.UncompressedSize);
      anyCompressed = true;
      Bytes restored(r.UncompressedSize);
      // Goes in as the capacity of restored and comes back as the length written, hence the check
      // after the call.
      uint32_t length = r.UncompressedSize;
      ASSERT_EQ(0, osCltLzo_Decompress(log(), stored, r.CompressedSize, restored.data(), &length));
      ASSERT_EQ(r.UncompressedSize, length);
      EXPECT_EQ(0, std::memcmp(restored.data(), c.bytes.data() + r.ChunkOffset, length));
    }
    // One compressed chunk is enough for true, as mixed data also holds random runs; false
    // requires that every chunk stayed raw.
    EXPECT_EQ(c.expectCompressed, anyCompressed);
  }
}

TEST_F(ChunkerCutTest, CompressionSwitchStatesAndThreads) {
  Bytes bytes = mixedBytes(30000, 14);
  Transaction t(log(), bytes, fixedMode(10000), 10);
  cutAndHash(t, 30000);
  EXPECT_EQ(-1000, osCltChk_CompressNewChunks(t.get(), 4, true));  // state 3: nothing marked yet
  markAllNew(t);
  // A refused thread count does not use up the state, for the valid call below still succeeds.
  for (uint16_t bad : {0, 17}) EXPECT_EQ(-1000, osCltChk_CompressNewChunks(t.get(), bad, true)) << bad;
  EXPECT_EQ(-1100, osCltChk_CompressNewChunks(nullptr, 4, true));
  // With compression switched off the step is still needed: it moves the state to 9 and sets each
  // new record's CompressedSize to its full 10000 bytes.
  ASSERT_EQ(0, osCltChk_CompressNewChunks(t.get(), 16, false));
  EXPECT_EQ(9u, t.state());
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(0, t.record(i).CompressionAlgorithm);
    EXPECT_EQ(10000, t.record(i).CompressedSize);
  }
  EXPECT_EQ(-1000, osCltChk_CompressNewChunks(t.get(), 4, true));  // already compressed: state 9
}

}  // namespace
