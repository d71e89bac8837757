// The scratch pad of a data session against the in-process test server:
// partition writes, reads, flushes and truncations through the record cache
// and its threads, the write rules, the error state and the teaming layer's
// scratch-pad requests. The calls are internal: the tests make them on the
// session's own scratch-pad context.
#include <future>
#include <random>
#include <regex>

#include "DataHandlerSupport.h"
#include "DataHandlers.h"
#include "DataModel.h"
#include "DataTestSupport.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_scratchpad/ScratchPad.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace lodestar_data_test {
namespace {

using Bytes = std::vector<uint8_t>;
using lodestar_test::Fault;
using lodestar_test::FaultKind;

constexpr uint8_t kWrite = lodestar_test::kOpScratchPadWrite, kRead = lodestar_test::kOpScratchPadRead,
                  kTruncate = lodestar_test::kOpScratchPadTruncate;

// Bytes that LZO shrinks somewhat: runs from a small alphabet.
Bytes someBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes b(n);
  for (size_t i = 0; i < n;) {
    const uint8_t value = static_cast<uint8_t>(random() % 16);
    // Values are multiples of 17 plus a random low bit, so 3 becomes 51 or 52, and 255 + 1 wraps
    // to 0 in the cast. Runs are 1 to 8 bytes long, and the last one is cut at n.
    for (size_t run = 1 + random() % 8; run > 0 && i < n; --run) b[i++] = static_cast<uint8_t>(value * 17 + (random() & 1));
  }
  return b;
}

class ScratchPadTest : public DataFixture {
 protected:
  void SetUp() override {
    DataFixture::SetUp();
    // Several tests look for scratch-pad messages in the log, so the module's level is set before
    // a session opens.
    log_.SessionLogLevel.LogLevel[OSCLT_LOG_MODULE_SP] = OSCLT_LOG_LEVEL_INFO;
  }
  // Looked up on each call, because reopen closes the session and a context pointer kept from
  // before would be stale.
  ScratchPadContextType* sp() {
    return static_cast<ClientDataSessionContextType*>(session_->pSessionContext)->pScratchPadContext;
  }
  ClientDataSessionContextType& data() { return *static_cast<ClientDataSessionContextType*>(session_->pSessionContext); }
  // Pass create = false when the test has already created the object in order to seed its scratch
  // pad.
  void openObject(const std::string& key, bool create = true) {
    if (create) createObject(key);
    ASSERT_EQ(0, open(key, &session_));
  }
  // The new session starts with an empty record cache, so reads after this have to go to the
  // server.
  void reopen(const std::string& key) {
    ASSERT_EQ(0, close(&session_));
    ASSERT_EQ(0, open(key, &session_));
  }
  ErrorNum write(uint16_t id, uint32_t recordSize, uint64_t offset, const Bytes& bytes, size_t from = 0,
                 size_t size = SIZE_MAX) {
    // The default SIZE_MAX means everything after `from`, which must not exceed bytes.size() or
    // the subtraction wraps around.
    size = std::min(size, bytes.size() - from);
    const ScratchPadExtentType extent{offset, size};
    const BufferType buffer{static_cast<uint32_t>(size), const_cast<uint8_t*>(bytes.data() + from)};
    return osCltSP_PartitionWrite(sp(), id, recordSize, &extent, &buffer, &deltas_);
  }
  ErrorNum read(uint16_t id, uint64_t offset, uint64_t size, Bytes& out) {
    // The 0xEE filling makes bytes that the read failed to deliver stand out in the comparisons.
    out.assign(size, 0xEE);
    const ScratchPadExtentType extent{offset, size};
    BufferType buffer{static_cast<uint32_t>(size), out.data()};
    const ErrorNum status = osCltSP_PartitionRead(sp(), id, &extent, &buffer, &deltas_);
    if (status == 0) {
      EXPECT_EQ(size, buffer.BufferSize);
    }
    return status;
  }
  // An unknown partition gives a null pointer with status 0, so callers check the pointer. The 0
  // argument keeps the lookup from creating one.
  const ScratchPadPartition* partition(uint16_t id) {
    ScratchPadPartition* p = nullptr;
    EXPECT_EQ(0, osCltSPPrv_BufferGetPartition(sp(), id, 0, &p));
    return p;
  }
  // The partition as the server holds it: its bytes, record after record.
  Bytes serverBytes(const std::string& key, uint16_t id) {
    Bytes out;
    const uint64_t object = server_->model().object("store", key)->Id;
    server_->dataModel().withObject("store", object, [&](lodestar_test::StoreData&, lodestar_test::ObjectData& o) {
      const auto p = o.ScratchPad.find(id);
      if (p == o.ScratchPad.end()) return;
      for (const auto& [at, record] : p->second.Records) {
        // A gap between records would appear as zeros and an overlap would be cut at this offset.
        // Neither is reported here, so it is the caller's byte comparison that has to notice.
        out.resize(at);  // records lie back to back
        out.insert(out.end(), record.begin(), record.end());
      }
    });
    return out;
  }
  ClientThroughputStatistics deltas_{};
};

// -- Round trip ------------------------------------------------------------

TEST_F(ScratchPadTest, RoundTripThroughANewSession) {
  const struct {
    uint16_t id;
    uint32_t recordSize;
  } partitions[] = {{128, 65536}, {512, 4096}, {767, 65536}};
  constexpr uint64_t kSize = 10u << 20;
  openObject("round");
  std::mt19937 random(11);
  std::vector<Bytes> contents;
  for (const auto& p : partitions) {
    SCOPED_TRACE(p.id);
    contents.push_back(someBytes(kSize, p.id));
    const Bytes& bytes = contents.back();
    for (uint64_t at = 0; at < kSize;) {
      // Pieces of 1 byte to 200 KiB cross record borders at arbitrary places, so records are
      // filled by several writes and one write can fill several records.
      const uint64_t piece = std::min<uint64_t>(kSize - at, 1 + random() % (200 << 10));
      ASSERT_EQ(0, write(p.id, p.recordSize, at, bytes, at, piece));
      at += piece;
    }
    // The server's copy can be compared only after the flush, which pushes out the cached tail and
    // the buffered frames.
    ASSERT_EQ(0, osCltSP_PartitionFlush(sp(), p.id));
    EXPECT_EQ(bytes, serverBytes("round", p.id));
  }
  ClientScratchPadStatisticsType stats{};
  ASSERT_EQ(0, osCltSP_GetStatistics(sp(), &stats));
  EXPECT_EQ(3 * kSize, stats.BytesWritten);
  // The pieces are laid end to end, so no byte is written twice.
  EXPECT_EQ(0u, stats.BytesOverwritten);
  // 10 MiB is 160 records of 65536 bytes or 2560 of 4096. Pieces that share a record must not make
  // it count twice.
  EXPECT_EQ(160u + 2560u + 160u, stats.RecordsWritten);
  EXPECT_GT(stats.RecordCompressionTime + stats.TotalRecordProcessingThreadTime, 0u);
  reopen("round");
  for (size_t i = 0; i < std::size(partitions); ++i) {
    SCOPED_TRACE(partitions[i].id);
    const ScratchPadPartition* p = partition(partitions[i].id);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(kSize, p->PartitionSize);
    EXPECT_EQ(partitions[i].recordSize, p->RecordSize);
    for (int n = 0; n < 40; ++n) {
      const uint64_t at = random() % kSize;
      // The size is limited to what remains after `at`, because a read past the partition's end is
      // refused.
      const uint64_t size = 1 + random() % std::min<uint64_t>(kSize - at, 600 << 10);
      Bytes got;
      ASSERT_EQ(0, read(partitions[i].id, at, size, got));
      ASSERT_TRUE(std::equal(got.begin(), got.end(), contents[i].begin() + at)) << at << "+" << size;
    }
  }
}

// -- Cache and records -----------------------------------------------------

TEST_F(ScratchPadTest, RecordsLeaveTheCacheWhenCompleteOrPushedOut) {
  openObject("cache");
  const Bytes bytes = someBytes(64 << 10, 5);
  // One whole record goes out at once.
  ASSERT_EQ(0, write(512, 4096, 0, bytes, 0, 4096));
  ClientScratchPadStatisticsType stats{};
  ASSERT_EQ(0, osCltSP_GetStatistics(sp(), &stats));
  // The count rises before any flush: filling the record to its last byte is what releases it from
  // the cache.
  EXPECT_EQ(1u, stats.RecordsWritten);
  EXPECT_EQ(0u, partition(512)->BufferedRecordCount);

  // 100 bytes, a flush, 100 more: one record of 200 bytes.
  ASSERT_EQ(0, write(600, 4096, 0, bytes, 0, 100));
  ASSERT_EQ(0, osCltSP_PartitionFlush(sp(), 600));
  ASSERT_EQ(1u, partition(600)->BufferedRecordCount);
  // The flush sends the partial record but keeps it cached as unmodified, so the next append
  // extends it without a read.
  EXPECT_EQ(0, partition(600)->pBufferedRecordList->Modified);
  ASSERT_EQ(0, write(600, 4096, 100, bytes, 100, 100));
  EXPECT_EQ(200u, partition(600)->pBufferedRecordList->Header.LogicalSize);
  EXPECT_EQ(200u, partition(600)->PartitionSize);
  ASSERT_EQ(0, osCltSP_PartitionFlush(sp(), 600));
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 200), serverBytes("cache", 600));

  // Eight records and their partition's last: the ninth pushes out all but the last.
  const uint64_t size = 8 * 4096 + 100;
  ASSERT_EQ(0, write(700, 4096, 0, bytes, 0, size));
  ASSERT_EQ(0, osCltSP_PartitionFlush(sp(), 700));
  Bytes expected(bytes.begin(), bytes.begin() + size);
  const Bytes other = someBytes(100, 6);
  for (uint64_t k = 0; k < 8; ++k) {
    // Each write replaces the first 100 bytes of a complete record. The other 3996 must be kept,
    // which the final comparison with `expected` checks.
    ASSERT_EQ(0, write(700, 4096, k * 4096, other));
    std::copy(other.begin(), other.end(), expected.begin() + k * 4096);
    // The count climbs from 2 at k = 0 to 8 at k = 6. At k = 7 a ninth record would be needed, so
    // the older ones go out and record 7 remains with the partition's last.
    EXPECT_EQ(k < 7 ? k + 2 : 2, partition(700)->BufferedRecordCount) << k;
  }
  const ScratchPadBufferedRecord* first = partition(700)->pBufferedRecordList;
  ASSERT_NE(nullptr, first);
  // The list runs in offset order, with record 7 ahead of the partial record 8.
  EXPECT_EQ(7u * 4096, first->Header.PartitionOffset);
  ASSERT_NE(nullptr, first->pNext);
  EXPECT_EQ(8u * 4096, first->pNext->Header.PartitionOffset);
  ASSERT_EQ(0, osCltSP_PartitionFlush(sp(), 700));
  EXPECT_EQ(expected, serverBytes("cache", 700));
}

TEST_F(ScratchPadTest, ReadsTakeTheCachedBytesFirst) {
  openObject("reads");
  const Bytes bytes = someBytes(8192, 7);
  ASSERT_EQ(0, write(512, 4096, 0, bytes, 0, 100));
  // Clearing the journal makes the following count cover this read alone.
  server_->clearJournal();
  Bytes got;
  ASSERT_EQ(0, read(512, 10, 90, got));
  EXPECT_EQ(0u, framesWithOpcode(kRead));  // served from the cache alone
  EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + 10));

  // A whole record on the server, a modified part of it in the cache.
  ASSERT_EQ(0, write(513, 4096, 0, bytes, 0, 4096));
  ASSERT_EQ(0, osCltSP_PartitionFlush(sp(), 513));
  const Bytes other = someBytes(100, 8);
  ASSERT_EQ(0, write(513, 4096, 50, other));
  server_->clearJournal();
  ASSERT_EQ(0, read(513, 0, 4096, got));
  EXPECT_EQ(1u, framesWithOpcode(kRead));
  Bytes expected(bytes.begin(), bytes.begin() + 4096);
  // The cached bytes 50 to 149 must win over the older ones the server returns, and the rest of
  // the record must come from the server.
  std::copy(other.begin(), other.end(), expected.begin() + 50);
  EXPECT_EQ(expected, got);
  ASSERT_EQ(0, osCltSP_PartitionFlush(sp(), 513));
  EXPECT_EQ(expected, serverBytes("reads", 513));

  // A read that ends inside a record keeps it: the rest needs no request.
  ASSERT_EQ(0, osCltSP_PartitionFlush(sp(), 512));  // the job ends before the release would flush
  reopen("reads");
  server_->clearJournal();
  // The first read stops at byte 1000 of a 4096-byte record, and the second takes the remaining
  // 3096 bytes from the copy that was kept.
  ASSERT_EQ(0, read(513, 0, 1000, got));
  ASSERT_EQ(0, read(513, 1000, 3000, got));
  EXPECT_EQ(1u, framesWithOpcode(kRead));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + 1000));
}

TEST_F(ScratchPadTest, AReadAsksAWholeBatchAtOnce) {
  // A batch is as many records as make 1 MiB, at most 1024; the answer must
  // have room for all of them with their frames.
  const struct {
    uint16_t id;
    // 1 MiB is 16 records of 65536 bytes, so 17 need a second request. At 4096 bytes a batch is
    // 256 records, and one request is enough.
    uint32_t recordSize, records, requests;
  } reads[] = {{128, 65536, 16, 1}, {128, 65536, 17, 2}, {512, 4096, 256, 1}};
  openObject("batches");
  const Bytes bytes = someBytes(17 * 65536, 3);
  ASSERT_EQ(0, write(128, 65536, 0, bytes));
  ASSERT_EQ(0, write(512, 4096, 0, bytes, 0, 256 * 4096));
  ASSERT_EQ(0, osCltSP_PartitionFlush(sp(), 128));
  ASSERT_EQ(0, osCltSP_PartitionFlush(sp(), 512));
  // The new session has nothing cached, so the request counts are not lowered by records left from
  // the writes.
  reopen("batches");
  for (const auto& r : reads) {
    SCOPED_TRACE(testing::Message() << r.id << ": " << r.records << " records");
    server_->clearJournal();
    Bytes got;
    ASSERT_EQ(0, read(r.id, 0, uint64_t{r.records} * r.recordSize, got));
    EXPECT_EQ(r.requests, framesWithOpcode(kRead));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
  }
}

// -- Write rules -------------------------------------------------------------

TEST_F(ScratchPadTest, WriteRules) {
  const struct {
    const char* name;
    uint64_t seeded;  // bytes of partition 128 on the server (0: none)
    uint16_t id;
    uint32_t recordSize;
    uint64_t offset;
    ErrorNum expected;
    // With 131172 seeded bytes the last record starts at 131072 and holds 100 bytes. A write at
    // 131072 touches that record alone, whereas one at 131071 reaches into the record before it
    // and is refused. On a partition of 1000 bytes, offset 1000 would append and 1001 leaves a
    // hole.
    const char* message;
  } rows[] = {
      {"rewrite below the last record", 131072, 128, 65536, 100, -3201, "WIP to any record other than the last"},
      {"rewrite of the partial last record", 131172, 128, 65536, 131072, 0, nullptr},
      {"rewrite before the partial last record", 131172, 128, 65536, 131071, -3201, nullptr},
      {"one byte past the end", 1000, 128, 65536, 1001, -3202, "Sparse write at 1001 in partition 128, partition size is 1000"},
      {"record size 0", 0, 512, 0, 0, -3204, "Partition record size 0 is invalid"},
      {"fixed size for a variable block partition", 0, 128, 4096, 0, -1000,
       "Incorrect record size for variable block partition 128 - expected 65536, got 4096"},
      {"another record size", 0, 767, 4096, 0, -3703, "Attempted to change partition 767 record size from 65536 to 4096"},
      {"largest server record size", 0, 600, 1048536, 0, -3204, "Partition record size 1048536 is invalid"},
      {"largest writable record size", 0, 600, 1048535, 0, 0, nullptr},
      {"partition out of range", 0, 1024, 4096, 0, -3701, "Partition ID is out of range"},
  };
  const Bytes bytes = someBytes(1048535, 9);
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own object, so neither seeded bytes nor an error state carries over to the
    // next.
    const std::string key = "rules" + std::to_string(n++);
    createObject(key);
    if (row.seeded) seedScratchPad(key, 128, 65536, row.seeded);
    if (row.id == 767) seedScratchPad(key, 767, 65536, 10);
    ASSERT_EQ(0, open(key, &session_));
    // The largest record size is tried with one whole record; the other rows write 10 bytes.
    const size_t size = row.recordSize == 1048535 ? bytes.size() : 10;
    EXPECT_EQ(row.expected, write(row.id, row.recordSize, row.offset, bytes, 0, size));
    if (row.message) {
      EXPECT_NE(std::string::npos, logText().find(row.message));
    }
    // Codes from -3299 to -3001 reject the call and leave the session usable. Others, such as
    // -3703 for a changed record size or -1000, put the scratch pad into its error state.
    const bool soft = row.expected >= -3299 && row.expected <= -3001;
    EXPECT_EQ(soft || row.expected == 0 ? 0 : 1, sp()->ErrorState);
    if (row.expected == 0 || soft) {
      // Still usable: an append at the end passes and reaches the server.
      const uint16_t id = row.id == 1024 || row.recordSize == 0 ? 512 : row.id;
      const uint32_t recordSize = id == 512 ? 4096 : row.id == 600 ? 1048535 : 65536;
      const uint64_t end = partition(id) ? partition(id)->PartitionSize : 0;
      EXPECT_EQ(0, write(id, recordSize, end, bytes, 0, 10));
      EXPECT_EQ(0, osCltSP_PartitionFlush(sp(), id));
      EXPECT_EQ(end + 10, serverBytes(key, id).size());
    }
    // The data session shares the error state: its close reports it.
    EXPECT_EQ(soft || row.expected == 0 ? 0 : -3999, close(&session_));
  }
}

// -- Reads and truncations ---------------------------------------------------

TEST_F(ScratchPadTest, ReadsStopAtThePartitionsEnd) {
  createObject("ends");
  seedScratchPad("ends", 512, 4096, 10000);
  openObject("ends", false);
  Bytes got;
  // 9000 + 1000 ends exactly at the 10000 seeded bytes. One byte more is refused whole rather than
  // shortened.
  EXPECT_EQ(0, read(512, 9000, 1000, got));
  EXPECT_EQ(Bytes(1000, 0x5A), got);
  EXPECT_EQ(-3208, read(512, 9000, 1001, got));
  EXPECT_EQ(-3208, read(512, 10001, 1, got));
  // -3208 is one of the codes that keep the session usable, as the complete read below confirms.
  EXPECT_EQ(0, sp()->ErrorState);
  EXPECT_EQ(0, read(512, 0, 10000, got));
}

TEST_F(ScratchPadTest, Truncations) {
  createObject("cut");
  seedScratchPad("cut", 512, 4096, 3 * 4096);
  openObject("cut", false);
  // Taken before the truncation, to serve as the reference for the bytes that must survive it.
  const Bytes seeded = serverBytes("cut", 512);
  uint8_t known = 0;

  // Unknown partition at 0: nothing sent, an empty node made.
  server_->clearJournal();
  ASSERT_EQ(0, osCltSP_PartitionTruncate(sp(), 900, 0));
  EXPECT_EQ(0u, server_->journal().size());
  ASSERT_EQ(0, osCltSP_CheckIfPartitionExists(sp(), 900, &known));
  EXPECT_EQ(1, known);

  // Inside an uncached record: loaded, the server cut at its start, sent back cut.
  ASSERT_EQ(0, osCltSP_PartitionTruncate(sp(), 512, 4096 + 10));
  EXPECT_EQ(1u, framesWithOpcode(kRead));
  ASSERT_EQ(1u, framesWithOpcode(kTruncate));
  EXPECT_EQ(1u, framesWithOpcode(kWrite));
  Bytes body;
  for (const auto& f : server_->journal())
    if (f.Opcode == kTruncate) body = f.Body;
  ASSERT_GE(body.size(), 10u);
  // A pair is a two-byte id and an eight-byte offset, both big-endian. The offset's low two bytes
  // are pair[8] and pair[9], here 10 00 for 4096.
  const uint8_t* pair = body.data() + body.size() - 10;  // the last (only) pair: id and offset
  EXPECT_EQ(512, pair[0] << 8 | pair[1]);
  EXPECT_EQ(4096u, static_cast<uint64_t>(pair[8]) << 8 | pair[9]);
  EXPECT_EQ(Bytes(seeded.begin(), seeded.begin() + 4106), serverBytes("cut", 512));

  // Inside a cached record: cut in place, nothing read.
  const Bytes bytes = someBytes(5000, 10);
  // The first 4096 bytes complete a record and leave the cache, while the other 904 stay in it.
  // Cutting at 4500 keeps 404 of those, so nothing has to be loaded.
  ASSERT_EQ(0, write(513, 4096, 0, bytes));
  server_->clearJournal();
  ASSERT_EQ(0, osCltSP_PartitionTruncate(sp(), 513, 4500));
  EXPECT_EQ(0u, framesWithOpcode(kRead));
  // No flush was called: the truncation itself sends the shortened record.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4500), serverBytes("cut", 513));

  // A known partition to 0: forgotten.
  ASSERT_EQ(0, write(514, 4096, 0, bytes, 0, 100));
  ASSERT_EQ(0, osCltSP_PartitionFlush(sp(), 514));
  ASSERT_EQ(0, osCltSP_PartitionTruncate(sp(), 514, 0));
  ASSERT_EQ(0, osCltSP_CheckIfPartitionExists(sp(), 514, &known));
  // Truncating to 0 removes a partition that was known, whereas the same call on the unknown 900
  // left an empty one behind.
  EXPECT_EQ(0, known);
  EXPECT_EQ(0u, serverBytes("cut", 514).size());

  // A new session sees the truncated sizes and bytes.
  reopen("cut");
  ASSERT_NE(nullptr, partition(512));
  EXPECT_EQ(4106u, partition(512)->PartitionSize);
  EXPECT_EQ(4500u, partition(513)->PartitionSize);
  Bytes got;
  ASSERT_EQ(0, read(513, 0, 4500, got));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
  ASSERT_EQ(0, read(512, 0, 4106, got));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), seeded.begin()));
}

// -- Error state -------------------------------------------------------------

TEST_F(ScratchPadTest, AFailedSendSurfacesOnceAndLeavesTheErrorState) {
  openObject("fails");
  server_->addFault({kWrite, 1, FaultKind::Status, lodestar_test::data::kStatusScratchPadError});
  const Bytes bytes = someBytes(4096, 12);
  // A whole record goes straight to the worker, so the write returns 0 although the server will
  // refuse the data. The failure has to be collected by a later call.
  ASSERT_EQ(0, write(512, 4096, 0, bytes));  // framed on the thread; not sent yet
  const ErrorNum failed = osCltSP_PartitionFlush(sp(), 512);
  EXPECT_NE(0, failed);
  // The code must lie outside -3299..-3001, because codes in that range would leave the session
  // usable.
  EXPECT_TRUE(failed < -3299 || failed > -3001);
  EXPECT_EQ(1, sp()->ErrorState);
  EXPECT_NE(std::string::npos, logText().find("-----> Putting Session into Error State."));
  EXPECT_EQ(0, osCltSPPrv_JoinWorkers(sp()));  // reported once
  Bytes got;
  // From here the operations answer -3999 and not the original code, which the flush has already
  // delivered. Even the truncation to 0 is refused.
  EXPECT_EQ(-3999, write(512, 4096, 4096, bytes));
  EXPECT_EQ(-3999, read(512, 0, 10, got));
  EXPECT_EQ(-3999, osCltSP_PartitionFlush(sp(), 512));
  EXPECT_EQ(-3999, osCltSP_PartitionTruncate(sp(), 512, 0));
  EXPECT_EQ(-3999, osCltSP_Flush(sp()));
  const uint16_t id = 512;
  PartitionStatType stat{};
  uint16_t returned = 0;
  // The statistics query is the exception and still works in the error state.
  EXPECT_EQ(0, osCltSP_PartitionStat(sp(), 1, &id, &stat, &returned));
  EXPECT_NE(std::string::npos, logText().find("Data session is in error state"));
}

TEST_F(ScratchPadTest, AServerWithoutTheScratchPadRefusesEveryOperation) {
  // The capability is switched off before the session opens, so the session works with the reduced
  // set from its start.
  server_->configure([](lodestar_test::ServerConfig& c) { c.Properties.Capabilities.SupportScratchPad = false; });
  openObject("without");
  const Bytes bytes(10, 1);
  Bytes got(10);
  EXPECT_EQ(-1402, write(512, 4096, 0, bytes));
  EXPECT_EQ(-1402, read(512, 0, 10, got));
  EXPECT_EQ(-1402, osCltSP_PartitionFlush(sp(), 512));
  EXPECT_EQ(-1402, osCltSP_Flush(sp()));
  EXPECT_EQ(-1402, osCltSP_PartitionTruncate(sp(), 512, 0));
  const uint16_t id = 512;
  PartitionStatType stat{};
  uint16_t returned = 0;
  // The query that the error state lets through is refused here too, since the server itself lacks
  // the feature.
  EXPECT_EQ(-1402, osCltSP_PartitionStat(sp(), 1, &id, &stat, &returned));
}

// A parent's context has no transport buffers: the writing operations are refused.
TEST_F(ScratchPadTest, AParentsContextIsReadOnly) {
  openObject("child");
  const KeyType parent = counted<KeyType>("parent");
  ScratchPadContextType* context = nullptr;
  // The 1 just before the output pointer marks a parent's context; a session's own context passes
  // 0. This one is separate from the fixture's session and must be freed by the test.
  ASSERT_EQ(0, osCltSP_InitScratchPadContext(&data().LogContext, &data().ClientCredentials.ClientCredentials,
                                             data().pTeamingDataContext, 1, &parent, 0, 0, 1, &context));
  const Bytes bytes(10, 1);
  const ScratchPadExtentType extent{0, 10};
  const BufferType buffer{10, const_cast<uint8_t*>(bytes.data())};
  EXPECT_EQ(-1402, osCltSP_PartitionWrite(context, 512, 4096, &extent, &buffer, &deltas_));
  EXPECT_EQ(-1402, osCltSP_PartitionFlush(context, 512));
  EXPECT_EQ(-1402, osCltSP_Flush(context));
  EXPECT_EQ(-1402, osCltSP_PartitionTruncate(context, 512, 0));
  EXPECT_EQ(0u, framesWithOpcode(kWrite));
  // The free returns 0 and not -3999, so the refused calls did not put the context into its error
  // state.
  EXPECT_EQ(0, osCltSP_FreeScratchPadContext(&context));
}

// Released in error state while a send is still under way: the release
// waits for it rather than freeing the buffer it sends.
TEST_F(ScratchPadTest, ReleaseInErrorStateWaitsForTheThreads) {
  openObject("release");
  const KeyType own{};
  ScratchPadContextType* context = nullptr;
  ASSERT_EQ(0, osCltSP_InitScratchPadContext(&data().LogContext, &data().ClientCredentials.ClientCredentials,
                                             data().pTeamingDataContext, 1, &own, 0, 0, 0, &context));
  server_->addFault({kWrite, 1, FaultKind::Delay, 400});
  // 300 records are 1,228,800 bytes, more than one transport buffer holds. The first buffer is
  // sent during the write and meets the delay, while the remaining records are still held back.
  const Bytes bytes = someBytes(300 * 4096, 13);
  const auto started = std::chrono::steady_clock::now();
  const ScratchPadExtentType extent{0, bytes.size()};
  const BufferType buffer{static_cast<uint32_t>(bytes.size()), const_cast<uint8_t*>(bytes.data())};
  ASSERT_EQ(0, osCltSP_PartitionWrite(context, 512, 4096, &extent, &buffer, &deltas_));
  EXPECT_EQ(0, context->WriteTransportThread.Joined);  // one buffer went to the transport thread
  osCltSP_SetErrorState(context);
  // The free reports the error state but still releases the context and clears the pointer, so it
  // must not be called again.
  EXPECT_EQ(-3999, osCltSP_FreeScratchPadContext(&context));
  EXPECT_EQ(nullptr, context);
  // The clock started before the write, so 400 ms can have passed only if the release waited out
  // the delayed answer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  // One write reached the server: records still buffered when the error state was set are dropped,
  // not sent by the release.
  EXPECT_EQ(1u, framesWithOpcode(kWrite));
}

// -- Close -------------------------------------------------------------------

// Bytes written but never flushed: the close sends them while the job is
// still running, so a new session finds them all.
TEST_F(ScratchPadTest, CloseFlushesModifiedPartitionsWhileTheJobRuns) {
  openObject("unflushed");
  const Bytes variable = someBytes(65536 + 100, 14), fixed = someBytes(100, 15);
  ASSERT_EQ(0, write(128, 65536, 0, variable));  // a full record, and 100 bytes left in the cache
  ASSERT_EQ(0, write(512, 4096, 0, fixed));
  EXPECT_EQ(0, close(&session_));
  EXPECT_EQ(variable, serverBytes("unflushed", 128));
  EXPECT_EQ(fixed, serverBytes("unflushed", 512));
  size_t syncs = 0;
  for (const auto& f : server_->journal()) {
    if (f.Opcode == lodestar_test::kOpScratchPadSync && f.Error.empty()) ++syncs;
    // The count stops where the job ends, so a sync that arrived later would not satisfy the
    // check.
    if (f.Opcode == lodestar_test::kOpFinishObjectDataJob) break;
  }
  EXPECT_GE(syncs, 1u);  // before the job ended
  ASSERT_EQ(0, open("unflushed", &session_));
  for (const auto& [id, bytes] : {std::pair<uint16_t, const Bytes&>{128, variable}, {512, fixed}}) {
    SCOPED_TRACE(id);
    const ScratchPadPartition* p = partition(id);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(bytes.size(), p->PartitionSize);
    Bytes got;
    ASSERT_EQ(0, read(id, 0, bytes.size(), got));
    EXPECT_EQ(bytes, got);
  }
}

// A flush that fails at close fails the close. The release then finds the
// scratch pad in error state, so the close ends with -3999; the flush's own
// code is in the close's log.
TEST_F(ScratchPadTest, CloseReportsAFailedFlush) {
  openObject("flushfails");
  server_->addFault({lodestar_test::kOpScratchPadSync, 1, FaultKind::Status,
                     lodestar_test::data::kStatusScratchPadError});
  // 100 bytes do not fill a record, so they stay in the cache and the close has to flush them. The
  // fault is set on the sync for that reason.
  ASSERT_EQ(0, write(512, 4096, 0, someBytes(100, 16)));
  EXPECT_EQ(-3999, close(&session_));
  EXPECT_EQ(nullptr, session_);
  EXPECT_NE(std::string::npos,
            logText().find("Unable to flush ScratchPad. Error: " + std::to_string(OSCLT_ERR_SCRATCHPAD_ERROR) + "."));
  size_t refused = 0;
  // A journal entry with an error is a write the server turned away, as it would be if the release
  // tried to send the data again.
  for (const auto& f : server_->journal())
    if (f.Opcode == lodestar_test::kOpScratchPadWrite && !f.Error.empty()) ++refused;
  EXPECT_EQ(0u, refused);  // nothing was sent after the job ended
}

// -- Team layer -------------------------------------------------------------

TEST_F(ScratchPadTest, TeamLayerFrame) {
  openObject("team");
  ClientTeamingDataContextType* team = data().pTeamingDataContext;
  const CredentialsType* credentials = &data().ClientCredentials.ClientCredentials;
  const KeyType own{};
  const PartitionOffsetType at{512, 0};
  Bytes space(70000);
  BufferType records{static_cast<uint32_t>(space.size()), space.data()};
  uint32_t returned = 0;
  bool partial = false;

  // A null context: -1000, nothing logged.
  const size_t logged = logText().size();
  EXPECT_EQ(-1000, osCltTeamData_ScratchPadWrite(nullptr, credentials, 1, &records, 10));
  EXPECT_EQ(-1000, osCltTeamData_ScratchPadRead(nullptr, credentials, &own, 1, &at, &records, &returned, &partial));
  EXPECT_EQ(-1000, osCltTeamData_ScratchPadSync(nullptr, credentials, 1, &at.PartitionId));
  EXPECT_EQ(-1000, osCltTeamData_ScratchPadTruncate(nullptr, credentials, 1, &at));
  EXPECT_EQ(logged, logText().size());

  // A missing argument: -1000 while another thread holds the mutex.
  ASSERT_EQ(0, pthread_mutex_lock(&team->DataContextMutex));
  auto refused = std::async(std::launch::async, [&] {
    BufferType empty{0, space.data()};
    return std::vector<ErrorNum>{
        osCltTeamData_ScratchPadWrite(team, nullptr, 1, &records, 10),
        osCltTeamData_ScratchPadWrite(team, credentials, 1, &empty, 10),
        osCltTeamData_ScratchPadRead(team, credentials, nullptr, 1, &at, &records, &returned, &partial),
        osCltTeamData_ScratchPadRead(team, credentials, &own, 1, nullptr, &records, &returned, &partial),
        osCltTeamData_ScratchPadSync(team, nullptr, 1, &at.PartitionId),
        osCltTeamData_ScratchPadTruncate(team, nullptr, 1, &at),
    };
  });
  // The wait is bounded and the mutex is released before the assertion. A future from std::async
  // blocks in its destructor, so asserting while a call was stuck on the mutex would hang the
  // test.
  const bool answered = refused.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  ASSERT_EQ(0, pthread_mutex_unlock(&team->DataContextMutex));
  ASSERT_TRUE(answered);
  for (ErrorNum status : refused.get()) EXPECT_EQ(-1000, status);

  // An answer naming more records than were asked for is refused.
  seedScratchPad("team", 512, 4096, 4096);
  // One partition offset is asked for below, and the fault makes the answer claim more records
  // than that. The count must be checked before it is used to fill the caller's buffer.
  server_->addFault({kRead, 1, FaultKind::CountAboveArray, 0});
  EXPECT_EQ(-1000, osCltTeamData_ScratchPadRead(team, credentials, &own, 1, &at, &records, &returned, &partial));

  // The close prints the five counts and times.
  const Bytes bytes(10, 3);
  // This gives the write, sync and truncate counters something to show in the closing line.
  ASSERT_EQ(0, write(600, 4096, 0, bytes));
  ASSERT_EQ(0, osCltSP_PartitionFlush(sp(), 600));
  ASSERT_EQ(0, osCltSP_PartitionTruncate(sp(), 600, 5));
  ASSERT_EQ(0, close(&session_));
  // Each entry is a count and a time with three decimals. Write, read and sync must be non-zero,
  // stat may be zero, and truncate must be exactly 2.
  const std::regex counts(
      R"(SPWrite [1-9][0-9]* [0-9]+\.[0-9]{3}, SPRead [1-9][0-9]* [0-9]+\.[0-9]{3}, SPStat [0-9]+ [0-9]+\.[0-9]{3}, )"
      R"(SPSync [1-9][0-9]* [0-9]+\.[0-9]{3}, SPTruncate 2 [0-9]+\.[0-9]{3})");
  EXPECT_TRUE(std::regex_search(logText(), counts));
}

// -- Dumps ---------------------------------------------------------------------

TEST_F(ScratchPadTest, OperationsDumpTheContextAndReadsTheirPairs) {
  // The context and pair dumps are written at this level, so it has to be raised above the
  // fixture's setting before the read.
  log_.SessionLogLevel.LogLevel[OSCLT_LOG_MODULE_SP] = OSCLT_LOG_LEVEL_EXTENDED_DEBUG;
  createObject("dumps");
  seedScratchPad("dumps", 512, 4096, 8192);
  openObject("dumps", false);
  Bytes got;
  // Offset 4096 is the start of the second record, so the dumped pair carries the same number as
  // the read.
  ASSERT_EQ(0, read(512, 4096, 100, got));
  const std::string log = logText();
  EXPECT_NE(std::string::npos, log.find("Entering osCltSP_PartitionRead"));
  EXPECT_NE(std::string::npos, log.find("pScratchPadContext RECORD:"));
  EXPECT_NE(std::string::npos, log.find(" [0] = {PartitionId = 512, Offset = 4096}"));
}

}  // namespace
}  // namespace lodestar_data_test
