/*
 * Runs data sessions through the public interface while planting and inspecting their objects
 * directly in the test server, so a test can check a session against state it did not produce
 * itself. The helpers look an object up by key in the server's model for its Id, then reach its
 * bytes and scratch pad through the data model under that Id. An object must therefore exist
 * before it is seeded, opened or read back.
 */
#include "DataTestSupport.h"

#include <random>

#include "DataModel.h"
#include "Frame.h"

namespace lodestar_data_test {

void DataFixture::SetUp() {
  setUpSetting("data");
  jobReference_ = counted<StringType>("data-test-job");
}

void DataFixture::TearDown() {
  // The session goes first, while the setting it runs on is still up.
  if (session_) close(&session_);
  tearDownSetting();
}

void DataFixture::createObject(const std::string& key, uint8_t dedupeMode, uint32_t fixedBlockSize,
                               const std::string& tags, uint64_t size) {
  lodestar_test::StoredObject object;
  object.Key = key;
  object.Mode.DedupeMode = dedupeMode;
  object.Mode.FixedBlockSizeUsed = fixedBlockSize;
  object.Tags = tags;
  object.DataSize = size;
  object.DataStored = size;
  // A failed assertion returns from this helper only; the calling test runs on.
  ASSERT_EQ(0, server_->model().createObject("store", object));
  if (size == 0) return;
  // The fixed seed gives every object the same byte sequence, so a shorter one is a prefix of a
  // longer one.
  std::mt19937 random(7);
  lodestar_test::Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  const uint64_t id = server_->model().object("store", key)->Id;
  server_->dataModel().withObject("store", id, [&](lodestar_test::StoreData&, lodestar_test::ObjectData& o) {
    o.Data.write(0, bytes);
  });
}

void DataFixture::seedScratchPad(const std::string& key, uint16_t partitionId, uint32_t recordSize, uint64_t size) {
  const uint64_t id = server_->model().object("store", key)->Id;
  server_->dataModel().withObject("store", id, [&](lodestar_test::StoreData&, lodestar_test::ObjectData& o) {
    auto& partition = o.ScratchPad[partitionId];
    partition.RecordSize = recordSize;
    // Size 10000 with recordSize 4096 gives records at 0, 4096 and 8192, the last 1808 bytes long.
    // A recordSize of 0 would never end the loop.
    for (uint64_t at = 0; at < size; at += recordSize) {
      partition.Records[at] = lodestar_test::Bytes(std::min<uint64_t>(recordSize, size - at), 0x5A);
    }
  });
}

ErrorNum DataFixture::open(const std::string& objectKey, DataSessionHandle* handle, OpenResult* result) {
  OpenResult ignored;
  OpenResult& r = result ? *result : ignored;
  const AddressPortType address = serverAddress();
  const KeyType object = counted<KeyType>(objectKey);
  return osCltData_OpenObjectDataSession(&log_, &options_, &address, &credentials_, &store_, &object, &jobReference_,
                                         handle, &r.properties, &r.store, &r.object, &r.jobId);
}

ErrorNum DataFixture::close(DataSessionHandle* handle, ObjectDataJobType* job) {
  ObjectDataJobType ignored{};
  return osCltData_CloseObjectDataSession(handle, job ? job : &ignored);
}

size_t DataFixture::framesWithOpcode(uint8_t opcode) const {
  size_t count = 0;
  // Counts from the journal's last clearing; each match adds 1.
  for (const auto& frame : server_->journal()) count += frame.Opcode == opcode && frame.Type == lodestar_test::kTypeData;
  return count;
}

std::vector<uint8_t> DataFixture::objectBytes(const std::string& key) {
  std::vector<uint8_t> bytes;
  const uint64_t id = server_->model().object("store", key)->Id;
  server_->dataModel().withObject("store", id, [&](lodestar_test::StoreData&, lodestar_test::ObjectData& o) {
    bytes = o.Data.read(0, o.Data.size());
  });
  return bytes;
}

ClientDataSessionContextType& DataFixture::sessionContext() const {
  return *static_cast<ClientDataSessionContextType*>(session_->pSessionContext);
}

}  // namespace lodestar_data_test
