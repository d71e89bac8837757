/*
 * Runs data-session tests against a server inside the test process. A test starts the server at
 * one protocol version, opens a client session to its port and starts a job on the object "object"
 * in store "store". Server and session must come up in that order, since opening reads the running
 * server's port. Object contents are set and read directly in the server's model, so a test can
 * compare them with what passed through the session.
 */
#include "support/lodestar/DataSessionSupport.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "mod_lib/PasswordHash.h"

namespace lodestar_data_test {

Bytes seededBytes(size_t size, uint32_t seed) {
  // xorshift words, every third 64-byte run repeated so that compression has work.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  Bytes out(size);
  for (size_t at = 0; at < size; at += 8) {
    // The seed alters only the low 32 bits of the constant, so x never starts at zero, a state
    // xorshift cannot leave.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // At offset 192 the run number is 3, so the word is eight 0x03 bytes; offset 64 is in run 1
    // and takes x.
    const uint64_t word = (at / 64) % 3 == 0 ? (at / 64) * 0x0101010101010101ull : x;
    // The last copy is cut to what remains: with size 20, the step at 16 writes 4 bytes.
    std::memcpy(out.data() + at, &word, std::min<size_t>(8, size - at));
  }
  return out;
}

void DataSessionFixture::SetUp() {
  ASSERT_NO_FATAL_FAILURE(lodestar_test::prepareCaller("lodestar-data", OSCLT_LOG_MODULE_TXD, "data-test", logLevel_,
                                                       config_, tmp_, dir_, log_, options_, credentials_));
}

void DataSessionFixture::TearDown() {
  // Close the session before its server, log context and directory go away.
  if (session_) osCltTrnData_CloseDataSession(&session_);
  if (server_) server_->stop();
  osCltTbl_CleanTubeLogContext(&log_);
  tmp_.reset();
}

void DataSessionFixture::startServer(uint8_t v, const std::function<void(ServerConfig&)>& change) {
  config_.MinVersion = v;
  config_.MaxVersion = v;
  // Runs after the version is pinned and before the server is built, so it can override either
  // bound.
  if (change) change(config_);
  server_ = std::make_unique<TestServer>(config_);
  server_->start();
  ASSERT_EQ(server_->model().createStore("store"), 0);
  lodestar_test::StoredObject object;
  object.Key = "object";
  ASSERT_EQ(server_->model().createObject("store", object), 0);
}

ErrorNum DataSessionFixture::open() {
  AddressPortType address{};
  setString(address.Address, "127.0.0.1");
  address.PortNumber = server_->port();
  return osCltTrnData_OpenDataSession(&log_, &address, &credentials_, &options_, nullptr, &session_, &connected_);
}

ErrorNum DataSessionFixture::close() { return osCltTrnData_CloseDataSession(&session_); }

ErrorNum DataSessionFixture::startJob(ObjectDataJobTeamingType* teaming) {
  KeyType store{}, object{};
  StringType reference{};
  setString(store, "store");
  setString(object, "object");
  setString(reference, "job-reference");
  ObjectDataJobTeamingType localTeaming{};
  ServerPropertiesType properties{};
  ObjectStoreType storeRecord{};
  ObjectType objectRecord{};
  KeyHashPolicyType keyHash{};
  uint64_t flushFrequency = 0, jobId = 0;
  const auto credentials = callCredentials();
  // Only the status reaches the caller; apart from a passed teaming record, the records filled
  // here are dropped.
  return osCltTrnData_StartObjectDataJob(session_, &credentials, &store, &object, &reference,
                                         teaming ? teaming : &localTeaming, &properties, &storeRecord, &objectRecord,
                                         &flushFrequency, &keyHash, &jobId);
}

void DataSessionFixture::openWithJob(uint8_t v, const std::function<void(ServerConfig&)>& change) {
  startServer(v, change);
  ASSERT_EQ(0, open());
  ASSERT_EQ(0, startJob());
}

CredentialsSecureModeType DataSessionFixture::callCredentials() const {
  CredentialsSecureModeType c{};
  c.ClientCredentials = credentials_.ClientCredentials;
  // Without a session the hash stays zeroed.
  if (session_) c.PasswordSecureModeHashed = session_->ClientCredentialsSecureMode.PasswordSecureModeHashed;
  return c;
}

size_t DataSessionFixture::refusedFrames() const {
  size_t refused = 0;
  for (const auto& f : server_->journal()) refused += !f.Error.empty();
  return refused;
}

std::string DataSessionFixture::logText() const {
  std::ifstream in(dir_ + "/client.log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void DataSessionFixture::seedObject(const Bytes& bytes) {
  const auto object = server_->model().object("store", "object");
  ASSERT_TRUE(object);
  server_->dataModel().withObject("store", object->Id, [&](lodestar_test::StoreData&, lodestar_test::ObjectData& o) {
    // Start from an empty map, or a shorter seed would leave the old tail behind.
    o.Data = lodestar_test::ExtentMap{};
    o.Data.write(0, bytes);
  });
}

Bytes DataSessionFixture::objectBytes() {
  Bytes out;
  const auto object = server_->model().object("store", "object");
  // A missing object reads the same as an empty one.
  if (!object) return out;
  server_->dataModel().withObject("store", object->Id, [&](lodestar_test::StoreData&, lodestar_test::ObjectData& o) {
    out = o.Data.read(0, o.Data.size());
  });
  return out;
}

uint32_t DataSessionFixture::state() { return session_ ? session_->State : 0; }

}  // namespace lodestar_data_test
