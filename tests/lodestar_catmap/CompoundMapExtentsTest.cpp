// Compound-map extent records: their 36-byte stored form, written and read
// through a data session on the catalog object, and the lookup of the record
// that covers a logical offset, whose reads the server journal shows.
#include <algorithm>
#include <random>

#include "CatMapTestSupport.h"
#include "DataHandlers.h"
#include "DataModel.h"
#include "TestServer.h"
#include "mod_catmap/CompoundMapExtents.h"
#include "mod_data/DataReadBytes.h"
#include "mod_data/DataWriteBytes.h"

namespace lodestar_catmap_test {
namespace {

TEST(CompoundMapExtentCodec, StoredFormIsBigEndianAndComesBack) {
  const ExtentRecordType record{0x0102030405060708ull, 0x1112131415161718ull, 0x2122232425262728ull, 0x31323334u,
                                0x4142434445464748ull};
  uint8_t stored[OSCLTCMPRV_EXTENT_RECORD_SIZE];
  osCltCompoundMapPrv_EncodeExtentRecord(record, stored);
  const uint8_t expected[36] = {1,    2,    3,    4,    5,    6,    7,    8,    0x11, 0x12, 0x13, 0x14,
                                0x15, 0x16, 0x17, 0x18, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,
                                0x31, 0x32, 0x33, 0x34, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48};
  EXPECT_EQ(0, std::memcmp(expected, stored, sizeof(stored)));
  const ExtentRecordType back = osCltCompoundMapPrv_DecodeExtentRecord(stored);
  EXPECT_EQ(0, std::memcmp(&record, &back, sizeof(record)));
}

class CompoundMapExtents : public CatMapFixture {
 protected:
  // Every record written is dumped at DEBUG.
  // Lookups run thousands of seeks and reads, whose banners are at INFO.
  uint32_t sessionLogLevel() const override { return OSCLT_LOG_LEVEL_QUIET; }
  void SetUp() override {
    CatMapFixture::SetUp();
    lodestar_test::StoredObject object;
    object.Key = "catalog";
    object.Mode.DedupeMode = 1;
    ASSERT_EQ(0, server_->model().createObject("store", object));
    const AddressPortType address = serverAddress();
    const KeyType key = counted<KeyType>("catalog");
    const StringType job = counted<StringType>("catmap-test-job");
    ServerPropertiesType properties{};
    ObjectStoreType store{};
    ObjectType opened{};
    uint64_t jobId = 0;
    ASSERT_EQ(0, osCltData_OpenObjectDataSession(&log_, &options_, &address, &credentials_, &store_, &key, &job,
                                                 &data_, &properties, &store, &opened, &jobId));
  }
  void TearDown() override {
    ObjectDataJobType job{};
    if (data_) osCltData_CloseObjectDataSession(&data_, &job);
    CatMapFixture::TearDown();
  }
  lodestar_test::Bytes stored(uint64_t size) {
    lodestar_test::Bytes bytes;
    const uint64_t id = server_->model().object("store", "catalog")->Id;
    server_->dataModel().withObject("store", id, [&](lodestar_test::StoreData&, lodestar_test::ObjectData& o) {
      bytes = o.Data.read(0, size);
    });
    return bytes;
  }
  // Puts bytes as the catalog object's data on the server.
  void storeBytes(const lodestar_test::Bytes& bytes) {
    const uint64_t id = server_->model().object("store", "catalog")->Id;
    server_->dataModel().withObject("store", id, [&](lodestar_test::StoreData&, lodestar_test::ObjectData& o) {
      o.Data.truncate(0);
      o.Data.write(0, std::span<const uint8_t>(bytes));
    });
  }
  void storeRecords(const std::vector<ExtentRecordType>& records, size_t extra = 0) {
    lodestar_test::Bytes bytes(records.size() * 36 + extra, 0xEE);
    for (size_t i = 0; i < records.size(); ++i) osCltCompoundMapPrv_EncodeExtentRecord(records[i], &bytes[i * 36]);
    storeBytes(bytes);
  }
  // Frames of opcode sent since the journal was last cleared.
  size_t sent(uint8_t opcode) const {
    const auto journal = server_->journal();
    return std::count_if(journal.begin(), journal.end(), [&](const lodestar_test::JournalEntry& f) {
      return f.Type == lodestar_test::kTypeData && f.Opcode == opcode;
    });
  }
  CatMapContextType& cache() const { return *osCltDataPrv_GetCatMapContext(data_->pSessionContext); }
  uint32_t state() const { return osCltDataPrv_GetCurrentState(data_->pSessionContext); }
  ErrorNum locate(uint64_t x, uint64_t size, uint64_t entries, ExtentRecordType* record, uint64_t* offset) {
    return osCltData_CompoundMap_LocateExtentRecordForLogicalOffset(&data_, x, size, entries, record, offset);
  }
  DataSessionHandle data_ = nullptr;
};

// Gap-free records from 0; the sizes vary, the stored bytes are a third.
std::vector<ExtentRecordType> table(size_t count, uint64_t seed) {
  std::vector<ExtentRecordType> records(count);
  std::mt19937_64 random(seed);
  uint64_t logical = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t size = 1 + random() % (1u << 20);
    records[i] = {logical, size, size / 3, static_cast<uint32_t>(70000 + i), (5ull << 32) + logical};
    logical += size;
  }
  return records;
}
uint64_t endOf(const std::vector<ExtentRecordType>& records) {
  return records.back().LogicalOffset + records.back().ExtentSize;
}
constexpr uint32_t kLookupBuffer = 65536;

TEST_F(CompoundMapExtents, HundredThousandRecordsWrittenAsStored) {
  std::vector<ExtentRecordType> records(100000);
  std::mt19937_64 random(36);
  uint64_t logical = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const uint64_t size = 1 + random() % (1u << 20);
    records[i] = {logical, size, size / 2, static_cast<uint32_t>(70000 + i), (5ull << 32) + logical};
    logical += size;  // no gaps
  }
  ASSERT_EQ(0, osCltData_SeekToWriteBytes(&data_, 0, false, true, 20971520));
  ASSERT_EQ(0, osCltData_CompoundMap_WriteExtentRecords(&data_, static_cast<uint32_t>(records.size()), records.data()));
  uint64_t size = 0, storedBytes = 0;
  JobStatisticsType job{};
  ClientPipelineStatisticsType pipeline{};
  ASSERT_EQ(0, osCltData_Flush(&data_, &size, &storedBytes, &job, &pipeline));
  ASSERT_EQ(records.size() * 36, size);
  const lodestar_test::Bytes bytes = stored(size);
  ASSERT_EQ(size, bytes.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const ExtentRecordType back = osCltCompoundMapPrv_DecodeExtentRecord(bytes.data() + i * 36);
    ASSERT_EQ(0, std::memcmp(&records[i], &back, sizeof(back))) << i;
  }

  // Read back in calls of 30000: the last one short (-3207), then none (-3208).
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&data_, 0, false, 4u << 20));
  std::vector<ExtentRecordType> back;
  std::vector<ExtentRecordType> piece(30000);
  ErrorNum status = 0;
  std::vector<uint32_t> counts;
  do {
    uint32_t returned = 12345;
    status = osCltData_CompoundMap_ReadExtentRecords(&data_, 30000, piece.data(), &returned);
    ASSERT_TRUE(status == 0 || status == -3207 || status == -3208) << status;
    counts.push_back(returned);
    back.insert(back.end(), piece.begin(), piece.begin() + returned);
  } while (status != -3208);
  EXPECT_EQ((std::vector<uint32_t>{30000, 30000, 30000, 10000, 0}), counts);
  ASSERT_EQ(records.size(), back.size());
  EXPECT_EQ(0, std::memcmp(records.data(), back.data(), records.size() * sizeof(ExtentRecordType)));

  // 10000 lookups of random offsets, each checked against a linear walk of
  // the table over the offsets in ascending order.
  const uint64_t end = endOf(records);
  std::vector<uint64_t> offsets(10000);
  for (auto& x : offsets) x = random() % end;
  std::vector<uint64_t> ascending = offsets;
  std::sort(ascending.begin(), ascending.end());
  std::vector<size_t> expected(ascending.size());
  for (size_t q = 0, i = 0; q < ascending.size(); ++q) {
    while (ascending[q] >= records[i].LogicalOffset + records[i].ExtentSize) ++i;
    expected[q] = i;
  }
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&data_, 0, false, kLookupBuffer));
  for (const uint64_t x : offsets) {
    ExtentRecordType found{};
    uint64_t at = 0;
    ASSERT_EQ(0, locate(x, end, records.size(), &found, &at)) << x;
    const size_t i = expected[std::lower_bound(ascending.begin(), ascending.end(), x) - ascending.begin()];
    ASSERT_EQ(i * 36, at) << x;
    ASSERT_EQ(0, std::memcmp(&records[i], &found, sizeof(found))) << x;
  }
}

TEST_F(CompoundMapExtents, LookupsInOneRecordOrTheCachedBlockSendNothing) {
  const auto records = table(5000, 7);
  storeRecords(records);
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&data_, 0, false, kLookupBuffer));
  server_->clearJournal();
  ExtentRecordType found{};
  uint64_t at = 0;
  // With the logical size 0 the first probe is record 0, where the session
  // stands already: the first read is at 0.
  ASSERT_EQ(0, locate(records[3000].LogicalOffset + 1, 0, records.size(), &found, &at));
  EXPECT_EQ(3000u * 36, at);
  const auto journal = server_->journal();
  const auto firstRead = std::find_if(journal.begin(), journal.end(), [](const lodestar_test::JournalEntry& f) {
    return f.Opcode == lodestar_test::kOpReadBytes;
  });
  ASSERT_NE(journal.end(), firstRead);
  ASSERT_GE(firstRead->Body.size(), 8u);
  EXPECT_TRUE(std::all_of(firstRead->Body.end() - 12, firstRead->Body.end() - 4, [](uint8_t b) { return b == 0; }));

  const CatMapContextType& c = cache();
  ASSERT_GT(c.NumberExtentRecordCached, 10u);
  const size_t start = c.StartExtentRecordIndex;
  server_->clearJournal();
  const uint64_t end = endOf(records);
  // The same record twice, then others of the cached block.
  for (const size_t i : {size_t{3000}, size_t{3000}, start, start + c.NumberExtentRecordCached - 1, size_t{3001}}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(0, locate(records[i].LogicalOffset + records[i].ExtentSize - 1, end, records.size(), &found, &at));
    EXPECT_EQ(i * 36, at);
    EXPECT_EQ(0, std::memcmp(&records[i], &found, sizeof(found)));
    EXPECT_EQ(i - start, c.CurrentExtentRecordCacheIndex);
  }
  EXPECT_TRUE(server_->journal().empty());
}

// Each probe of a lookup costs the server a seek and one block read; the
// read mode it leaves and enters again sends no flush nor anything else.
TEST_F(CompoundMapExtents, EachProbeSendsOneSeekAndOneRead) {
  const auto records = table(100000, 11);
  storeRecords(records);
  const uint64_t end = endOf(records);
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&data_, 0, false, kLookupBuffer));
  ExtentRecordType found{};
  uint64_t at = 0;
  for (const size_t i : {size_t{7777}, size_t{99999}, size_t{0}, size_t{52345}}) {
    SCOPED_TRACE(i);
    server_->clearJournal();
    // The logical size 0 makes the first probe record 0: a binary search.
    ASSERT_EQ(0, locate(records[i].LogicalOffset, i % 2 ? end : 0, records.size(), &found, &at));
    EXPECT_EQ(i * 36, at);
    const auto journal = server_->journal();
    ASSERT_FALSE(journal.empty());
    ASSERT_EQ(0u, journal.size() % 2);
    for (size_t f = 0; f < journal.size(); ++f)
      EXPECT_EQ(f % 2 ? lodestar_test::kOpReadBytes : lodestar_test::kOpSeekToReadBytes, journal[f].Opcode) << f;
  }
}

TEST_F(CompoundMapExtents, BadTablesAndReads) {
  auto records = table(100, 3);
  ExtentRecordType found{};
  uint64_t at = 0;
  uint32_t returned = 0;
  std::vector<ExtentRecordType> back(10);

  // 35 bytes: not a whole record.
  storeBytes(lodestar_test::Bytes(35, 1));
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&data_, 0, false, kLookupBuffer));
  newLog();
  EXPECT_EQ(-1000, osCltData_CompoundMap_ReadExtentRecords(&data_, 10, back.data(), &returned));
  EXPECT_NE(std::string::npos,
            newLog().find("Read partial extent records: returned buffer size = 35, extent record size = 36"));

  // 100 records and 35 stray bytes: a probe that reads them fails and keeps
  // the cache as it was.
  storeRecords(records, 35);
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&data_, 0, false, kLookupBuffer));
  EXPECT_EQ(-1000, locate(5, 0, 100, &found, &at));
  EXPECT_EQ(0u, cache().NumberExtentRecordCached);

  // A gap between records 50 and 51, inside the cached block.
  for (size_t i = 51; i < records.size(); ++i) records[i].LogicalOffset += 10;
  storeRecords(records);
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&data_, 0, false, kLookupBuffer));
  const uint64_t end = endOf(records);
  ASSERT_EQ(0, locate(records[20].LogicalOffset, end, 100, &found, &at));
  EXPECT_EQ(20u * 36, at);
  newLog();
  EXPECT_EQ(-1000, locate(records[51].LogicalOffset - 5, end, 100, &found, &at));
  EXPECT_NE(std::string::npos, newLog().find("Unexpected error. Couldn't found logical offset : "));
  // Past the table's last record, below the logical size: not found.
  EXPECT_EQ(-30001, locate(end + 5, end + 100, 100, &found, &at));
}

// maxNumExtentEntries above the stored count: probes past the table's end
// read no records (or are refused as past the data) and the search goes on
// below them; every lookup ends. The server drops the 20th read, so that a
// lookup that never ends fails instead of hanging.
TEST_F(CompoundMapExtents, MoreEntriesThanStoredStillEnd) {
  const auto records = table(100, 5);
  storeRecords(records);
  const uint64_t end = endOf(records);
  server_->addFault({lodestar_test::kOpReadBytes, 20, lodestar_test::FaultKind::Drop, 0});
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&data_, 0, false, kLookupBuffer));
  ExtentRecordType found{};
  uint64_t at = 0;
  struct Case {
    uint64_t x, size, entries;
    ErrorNum status;
    size_t record;
  };
  const Case cases[] = {
      {end + 1, 0, 101, -30001, 0},         // the probe at the data's end reads nothing
      {end + 1, end + 100, 1000, -30001, 0},  // the first probe lies past the data
      {records[90].LogicalOffset, end, 1000, 0, 90},
      {records[3].LogicalOffset, end * 2, 100000, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    EXPECT_EQ(c.status, locate(c.x, c.size, c.entries, &found, &at));
    if (c.status == 0) {
      EXPECT_EQ(c.record * 36, at);
      EXPECT_EQ(0, std::memcmp(&records[c.record], &found, sizeof(found)));
    }
    EXPECT_EQ(4u, state());  // still reading for the next lookup
  }
}

TEST_F(CompoundMapExtents, RefusedCalls) {
  ExtentRecordType record{};
  uint64_t offset = 0;
  uint32_t returned = 0;
  storeRecords(table(10, 1));
  ASSERT_EQ(0, osCltData_SeekToWriteBytes(&data_, 0, false, true, 20971520));
  server_->clearJournal();
  newLog();
  // 119304648 records are 2^32 + 32 bytes: refused before anything is allocated or sent.
  EXPECT_EQ(-1100, osCltData_CompoundMap_WriteExtentRecords(&data_, 119304648u, &record));
  EXPECT_NE(std::string::npos, newLog().find("extentRecordArraySize too big. Records : 119304648"));
  EXPECT_EQ(-1100, osCltData_CompoundMap_WriteExtentRecords(&data_, 0, &record));
  EXPECT_EQ(-1100, osCltData_CompoundMap_WriteExtentRecords(&data_, 1, nullptr));
  EXPECT_TRUE(server_->journal().empty());
  // A write mode, then Idle: not reading in high bandwidth.
  EXPECT_EQ(-3206, locate(0, 1, 1, &record, &offset));
  EXPECT_NE(std::string::npos, newLog().find("Not in high bandwidth read mode"));
  // A refused seek leaves the session Idle.
  EXPECT_EQ(-3204, osCltData_SeekToReadBytes(&data_, 0, false, 4095));
  ASSERT_EQ(0u, state());
  EXPECT_EQ(-3206, locate(0, 1, 1, &record, &offset));

  ASSERT_EQ(0, osCltData_SeekToReadBytes(&data_, 0, false, kLookupBuffer));
  server_->clearJournal();
  std::vector<ExtentRecordType> array(4);
  struct Case {
    const char* message;
    ErrorNum status;
    std::function<ErrorNum()> call;
  };
  const Case cases[] = {
      {"extentRecordArraySize too big. Records : 119304648, Bytes : 4294967328.", -1100,
       [&] { return osCltData_CompoundMap_ReadExtentRecords(&data_, 119304648u, array.data(), &returned); }},
      {"Invalid parameter : extentRecordArraySize is zero.", -1100,
       [&] { return osCltData_CompoundMap_ReadExtentRecords(&data_, 0, array.data(), &returned); }},
      {"Invalid parameter : pExtentRecordsArray is NULL.", -1100,
       [&] { return osCltData_CompoundMap_ReadExtentRecords(&data_, 4, nullptr, &returned); }},
      {"Invalid parameter : pNumberExtentRecordsReturned is NULL.", -1100,
       [&] { return osCltData_CompoundMap_ReadExtentRecords(&data_, 4, array.data(), nullptr); }},
      {"Invalid parameter : logicalOffset : 100 bigger than logicalObjectSize : 100.", -3208,
       [&] { return locate(100, 100, 0, nullptr, nullptr); }},
      {"Invalid parameter : maxNumExtentEntries is zero.", -1100, [&] { return locate(0, 100, 0, &record, &offset); }},
      {"Invalid parameter : pExtentRecord is NULL.", -1100, [&] { return locate(0, 100, 10, nullptr, &offset); }},
      {"Invalid parameter : pExtentRecordOffset is NULL.", -1100, [&] { return locate(0, 100, 10, &record, nullptr); }},
      {"Invalid parameter : maxNumExtentEntries too big : 256204778801521551.", -1100,
       [&] { return locate(0, 100, 256204778801521551ull, &record, &offset); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.status, c.call());
    EXPECT_NE(std::string::npos, newLog().find(c.message));
  }
  EXPECT_TRUE(server_->journal().empty());
  EXPECT_EQ(4u, state());

  EXPECT_EQ(-1300, osCltData_CompoundMap_ReadExtentRecords(nullptr, 1, &record, &returned));
  // A command session handle is not a data session handle.
  EXPECT_EQ(-1300, osCltData_CompoundMap_WriteExtentRecords(&session_, 1, &record));
  EXPECT_EQ(-1300, osCltData_CompoundMap_LocateExtentRecordForLogicalOffset(&session_, 0, 1, 1, &record, &offset));
  EXPECT_EQ(-1300, osCltCmd_CompoundMap_GenerateObjectKeys(&data_, nullptr, 0, nullptr, 0, nullptr));
}

}  // namespace
}  // namespace lodestar_catmap_test
