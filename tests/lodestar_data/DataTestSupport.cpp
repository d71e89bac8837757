#include "DataTestSupport.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "DataModel.h"
#include "Frame.h"

namespace lodestar_data_test {

void DataFixture::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lodestar-data-XXXXXX").string();
  ASSERT_TRUE(mkdtemp(pattern.data()));
  dir_ = pattern;
  log_.SessionLogId = counted<SessionLogIdType>("data-test");
  for (auto& level : log_.SessionLogLevel.LogLevel) level = OSCLT_LOG_LEVEL_DEBUG;
  log_.LogFile = counted<PathnameType>(dir_ + "/client.log");
  log_.MaxLogFileSize = 256u << 20;
  options_.MinProtocolVersion = 4;
  options_.MaxProtocolVersion = 12;
  options_.ThreadCount = 2;
  options_.SocketPollTimeoutMilliseconds = 5000;
  options_.MaskOutSignals = 1;
  credentials_.VendorString = counted<StringType>(config_.Vendor);
  credentials_.ProductVersionString = counted<StringType>("1.0");
  credentials_.IdentifierString = counted<StringType>(config_.Identifier);
  credentials_.PasswordString = counted<StringType>(config_.Password);
  store_ = counted<KeyType>("store");
  jobReference_ = counted<StringType>("data-test-job");
  server_ = std::make_unique<lodestar_test::TestServer>(config_);
  server_->start();
  ASSERT_EQ(0, server_->model().createStore("store"));
}

void DataFixture::TearDown() {
  if (session_) close(&session_);
  if (server_) server_->stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

AddressPortType DataFixture::serverAddress() const {
  AddressPortType address{};
  address.Address = counted<AddressType>("127.0.0.1");
  address.PortNumber = server_->port();
  return address;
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
  ASSERT_EQ(0, server_->model().createObject("store", object));
  if (size == 0) return;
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

std::string DataFixture::logText() const {
  std::ifstream in(dir_ + "/client.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t DataFixture::framesWithOpcode(uint8_t opcode) const {
  size_t count = 0;
  for (const auto& frame : server_->journal()) count += frame.Opcode == opcode && frame.Type == lodestar_test::kTypeData;
  return count;
}

std::string DataFixture::passwordHash() const {
  return lodestar_test::TestServer::plainModeHash(config_.Password, config_.Identifier);
}

}  // namespace lodestar_data_test
