// Compound-map extent records: their 36-byte stored form, written through a
// data session on the catalog object, and the calls that are refused.
#include <random>

#include "CatMapTestSupport.h"
#include "DataModel.h"
#include "mod_catmap/CompoundMapExtents.h"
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
  uint32_t sessionLogLevel() const override { return OSCLT_LOG_LEVEL_INFO; }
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
  DataSessionHandle data_ = nullptr;
};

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
}

TEST_F(CompoundMapExtents, RefusedCalls) {
  ExtentRecordType record{};
  uint64_t offset = 0;
  uint32_t returned = 0;
  ASSERT_EQ(0, osCltData_SeekToWriteBytes(&data_, 0, false, true, 20971520));
  server_->clearJournal();
  newLog();
  // 119304648 records are 2^32 + 32 bytes: refused before anything is allocated or read.
  EXPECT_EQ(-1100, osCltData_CompoundMap_WriteExtentRecords(&data_, 119304648u, &record));
  EXPECT_NE(std::string::npos, newLog().find("extentRecordArraySize too big. Records : 119304648"));
  EXPECT_EQ(-1100, osCltData_CompoundMap_WriteExtentRecords(&data_, 0, &record));
  EXPECT_EQ(-1100, osCltData_CompoundMap_WriteExtentRecords(&data_, 1, nullptr));
  EXPECT_TRUE(server_->journal().empty());

  EXPECT_EQ(-1402, osCltData_CompoundMap_ReadExtentRecords(&data_, 1, &record, &returned));
  EXPECT_EQ(-1402, osCltData_CompoundMap_LocateExtentRecordForLogicalOffset(&data_, 0, 1, 1, &record, &offset));
  EXPECT_EQ(-1300, osCltData_CompoundMap_ReadExtentRecords(nullptr, 1, &record, &returned));
  // A command session handle is not a data session handle.
  EXPECT_EQ(-1300, osCltData_CompoundMap_WriteExtentRecords(&session_, 1, &record));
  EXPECT_EQ(-1300, osCltCmd_CompoundMap_GenerateObjectKeys(&data_, nullptr, 0, nullptr, 0, nullptr));
}

}  // namespace
}  // namespace lodestar_catmap_test
