/*
 * Runs one data session against a test server through a verify, a clone from a parent object and,
 * after the session is closed, a delete on the command session. The test reads the server's stored
 * bytes directly to work out what each step should give. The order matters: the command session
 * creates both objects before the data session opens on one of them, a job is started, and each
 * kind of work is preceded by its own seek.
 */
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>

#include "DataModel.h"
#include "support/lodestar/TeamSessionSupport.h"
#include "mod_transport/DataTransport.h"

namespace lodestar_team_test {
namespace {

// The same size and seed give the same bytes again; different seeds keep parent and child contents
// apart.
lodestar_test::Bytes randomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  lodestar_test::Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

class DataCloneTest : public TeamSessionFixture {
 protected:
  // An object of the store with the given bytes, made through the command session.
  void addObject(const std::string& key, const lodestar_test::Bytes& bytes) {
    // Needs an open command session. That session only creates the object; its bytes are then put
    // straight into the server's data model, found by the Id the server gave the key.
    KeyType object{};
    setString(object, key);
    StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
    TagListType tags{};
    BufferType meta{};
    ASSERT_EQ(0, osCltTeamCmd_CreateObject(command_, &credentials_.ClientCredentials, &storeKey_, &object, &mode,
                                           &tags, &meta));
    server_->dataModel().withObject("store", server_->model().object("store", key)->Id,
                                    [&](lodestar_test::StoreData&, lodestar_test::ObjectData& d) { d.Data.write(0, bytes); });
  }
  lodestar_test::Bytes objectBytes(const std::string& key) {
    lodestar_test::Bytes out;
    server_->dataModel().withObject("store", server_->model().object("store", key)->Id,
                                    [&](lodestar_test::StoreData&, lodestar_test::ObjectData& d) {
                                      out = d.Data.read(0, d.Data.size());
                                    });
    return out;
  }
  // Always for the object named "object", which the data session must already be open on. The
  // returned records are dropped.
  void startJob() {
    KeyType object{};
    setString(object, "object");
    StringType reference{};
    auto properties = std::make_unique<ServerPropertiesType>();
    auto store = std::make_unique<ObjectStoreType>();
    auto record = std::make_unique<ObjectType>();
    uint64_t flushFrequency = 0, jobId = 0;
    ObjectDataJobTeamingType teaming{};
    ASSERT_EQ(0, osCltTeamData_StartObjectDataJob(data_, &credentials_.ClientCredentials, &storeKey_, &object,
                                                  &reference, properties.get(), store.get(), record.get(),
                                                  &flushFrequency, &jobId, &teaming));
  }
};

TEST_F(DataCloneTest, VerifyClonesFromAParentAndDeletes) {
  startServer();
  ASSERT_EQ(0, openCommand());
  const lodestar_test::Bytes parent = randomBytes(6000, 3);
  addObject("parent", parent);
  addObject("object", randomBytes(2000, 4));
  ASSERT_EQ(0, openData("object"));
  startJob();
  const CredentialsType* credentials = &credentials_.ClientCredentials;

  // Offset and length: the checksum must be the SHA-1 of bytes 100 to 1099 of the object as the
  // server holds it.
  const ObjectExtent extent{100, 1000};
  VerifyChecksumType checksum{};
  uint32_t agreed = 0;  // a verify belongs to a read mode
  ASSERT_EQ(0, osCltTeamData_ObjectSeekToReadBytes(data_, credentials, 0, 1 << 20, &agreed));
  ASSERT_EQ(0, osCltTeamData_VerifyExtent(data_, credentials, &extent, 2, &checksum));
  const lodestar_test::Bytes object = objectBytes("object");
  uint8_t expected[20];
  unsigned int length = 0;
  ASSERT_EQ(1, EVP_Digest(object.data() + 100, 1000, expected, &length, EVP_sha1(), nullptr));
  EXPECT_EQ(0, std::memcmp(checksum.Checksum, expected, sizeof expected));

  KeyType parentKey{};
  setString(parentKey, "parent");
  ObjectType parentRecord{};
  ASSERT_EQ(0, osCltTeamData_ObjectOpenParent(data_, credentials, &parentKey, &parentRecord));
  EXPECT_EQ("parent", std::string(parentRecord.Key.String, parentRecord.Key.StringSize));
  // Leaves the read mode used by the verify; the clone below runs in this mode, with the parent
  // already open.
  ASSERT_EQ(0, osCltTeamData_ObjectSeekToCloneExtents(data_, credentials, 0, true, 64));
  ObjectKeyExtent parents[1]{};
  parents[0].ObjectKey = parentKey;
  parents[0].ObjectExtent = {500, 3000};
  const ObjectExtent child{0, 3000};
  // Set to true first, so the check below proves that the call cleared all three.
  bool partial = true, past = true, notOpen = true;
  uint64_t cloned = 0;
  ObjectKeyExtent bad{};
  ASSERT_EQ(0, osCltTeamData_ObjectCloneExtent(data_, credentials, 64, 1, parents, &child, &partial, &past, &notOpen,
                                               &cloned, &bad));
  EXPECT_EQ(3000u, cloned);
  EXPECT_FALSE(partial || past || notOpen);
  ASSERT_EQ(0, osCltTeamData_ObjectCloseParent(data_, credentials, &parentKey));
  // The object held 2000 bytes and must now equal the parent's bytes 500 to 3499, so the clone
  // both replaced and extended it. The comparison covers the length too.
  EXPECT_EQ(lodestar_test::Bytes(parent.begin() + 500, parent.begin() + 3500), objectBytes("object"));
  // The log is searched for the clone count after this close, and the delete also waits for it.
  ASSERT_EQ(0, osCltTeamData_CloseDataSession(&data_));
  EXPECT_NE(std::string::npos, logText().find("Clone 1 "));

  KeyType objectKey{};
  setString(objectKey, "object");
  EXPECT_EQ(0, osCltTeamCmd_DeleteObject(command_, credentials, &storeKey_, &objectKey));
  EXPECT_FALSE(server_->model().object("store", "object"));
}

}  // namespace
}  // namespace lodestar_team_test
