// Object store and teamed-store operations against the server's model:
// create, list, modify and delete stores at each band of versions, pages of
// stores with their properties, the teamed requests, and replies whose nested
// records have the wrong size.
#include <cstdio>

#include "CmdTestSupport.h"
#include "CommandHandlers.h"

namespace lodestar_cmd_test {
namespace {

using lodestar_test::Bytes;
using lodestar_test::Reply;
using lodestar_test::Request;

// Compares the 16 raw bytes. Comparing with a value-initialised UUID tells whether one was filled
// in at all.
bool sameUuid(const TeamingUUIDType& a, const TeamingUUIDType& b) { return std::memcmp(a.UUID, b.UUID, 16) == 0; }

// Consecutive bytes differ, so a shifted or reordered copy would not compare equal. Seed 0x10
// gives 0x10 to 0x1F and seed 0x40 gives 0x40 to 0x4F, so the two UUIDs used below share no byte.
TeamingUUIDType uuidOf(uint8_t seed) {
  TeamingUUIDType u{};
  for (int i = 0; i < 16; ++i) u.UUID[i] = static_cast<uint8_t>(seed + i);
  return u;
}

// Writes big-endian value over four bytes of a reply.
void patchU32(Bytes& bytes, size_t offset, uint32_t value) {
  // The shifts run 24, 16, 8, 0: the value 264 becomes the bytes 00 00 01 08. The access through
  // at() throws if the offset lies outside the reply, instead of writing past it.
  for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Helpers shared by the store tests: a filled teaming policy, and listings that hide the filter
// and the array set-up. The listing helpers need an open session.
class StoreFixture : public OperationsFixture {
 protected:
  // A teamed policy of two members, as the teaming layer would send it.
  static TeamingPolicyType teamedPolicy() {
    // Zeroed first, so the member slots after the first two stay unconfigured.
    TeamingPolicyType p{};
    p.IsTeamed = 1;
    p.TeamMembers.NumTeamMembers = 2;
    for (int i = 0; i < 2; ++i) {
      TeamMemberType& m = p.TeamMembers.TeamMember[i];
      m.Configured = true;
      setString(m.ServerAddress, "member-" + std::to_string(i) + ".example");
      // The ports depend on the index: member 0 gets 9387 and 9388, member 1 gets 9388 and 9389. A
      // mix-up of members therefore shows in the command port.
      m.ServerAddress.ServerCommandPort = static_cast<uint16_t>(9387 + i);
      m.ServerAddress.ServerDataPort = static_cast<uint16_t>(9388 + i);
    }
    p.TeamCapabilities.AllowAddTeamMembers = 1;
    p.BidProperties.BidFrequency = 16;
    p.BidProperties.StickyLength = 64;
    // Mask 3 has the two low bits set, matching the two members above.
    p.RoutingProperties.RestrictToTeamMemberBitMask = 3;
    return p;
  }
  // The handle belongs to the caller, who passes the same one again for the next page. Both arrays
  // are replaced on every call, so a caller must use a page before asking for the next.
  ErrorNum listStores(const std::string& key, bool exact, uint32_t arraySize, std::vector<ObjectStoreType>& stores,
                      std::vector<ObjectStoreProperties>& properties, ListHandleType& handle, bool& partial,
                      uint32_t& count) {
    ObjectStoreListFilterType filter{};
    // With exact set, only the store of that very key matches; otherwise the key is a prefix, and
    // an empty one matches every store.
    filter.KeyFilter.ExactMatch = exact;
    setString(filter.KeyFilter.Key, key);
    // Entries start zeroed, so values of an earlier page can't satisfy a later check. At least one
    // element is kept even for an array size of 0, which gives the call a valid pointer.
    stores.assign(arraySize ? arraySize : 1, ObjectStoreType{});
    properties.assign(arraySize ? arraySize : 1, ObjectStoreProperties{});
    return osCltTrnCmd_ListObjectStores(session_, &call_, &filter, arraySize, stores.data(), properties.data(),
                                        &handle, &partial, &count);
  }
  // The one store of that key, as the client lists it.
  ObjectStoreType listedStore(const std::string& key) {
    std::vector<ObjectStoreType> stores;
    std::vector<ObjectStoreProperties> properties;
    ListHandleType handle{};
    bool partial = true;
    uint32_t count = 0;
    // These checks are EXPECT because ASSERT can't be used in a function that returns a value.
    // After a failure stores[0] still exists, since listStores always leaves at least one element.
    EXPECT_EQ(0, listStores(key, true, 1, stores, properties, handle, partial, count));
    EXPECT_EQ(1u, count);
    return stores[0];
  }
};

// The parameter is the protocol version. One body serves all versions, and its branches state what
// each of them carries.
class StoreOperationsTest : public StoreFixture, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(StoreOperationsTest, CreateModifyDeleteRoundTrip) {
  const uint8_t v = GetParam();
  openAt(v);
  KeyType key{};
  setString(key, "alpha");
  StringType description{}, dedupeName{};
  setString(description, "first store");
  setString(dedupeName, "dedupe-alpha");
  WritePolicyType write{OSCMN_WRITE_BANDWIDTH_BOTH_LOW_DEFAULT};
  QuotaPolicyType quota{1u << 30, 1u << 29};
  // Three different values, so that a swap of the retention fields would show in the listed store.
  JobRetentionPolicyType retention{7, 8, 9};
  StorageEncryptionPolicyType encryption{1};
  const TeamingPolicyType policy = teamedPolicy();
  // Kept as the reference copy: the calls write their answer into the record they are given, so
  // teaming is reset from it before each further request.
  ObjectStoreTeamingType sent{};
  sent.TeamedObjectStoreUUID = uuidOf(0x10);
  sent.TeamMemberIndex = 1;
  sent.CreationTeamMemberBitMask = 3;
  ObjectStoreTeamingType teaming = sent;
  ASSERT_EQ(0, osCltTrnCmd_CreateObjectStore(session_, &call_, &key, &description, &write, &quota, &retention,
                                             &encryption, &policy, &dedupeName, &teaming, 1));
  // From version 6 the server answers with the teaming record it keeps;
  // before, the caller's record comes back cleared.
  if (v >= 6) {
    EXPECT_TRUE(sameUuid(sent.TeamedObjectStoreUUID, teaming.TeamedObjectStoreUUID));
    EXPECT_EQ(1, teaming.TeamMemberIndex);
    EXPECT_EQ(3u, teaming.CreationTeamMemberBitMask);
  } else {
    EXPECT_TRUE(sameUuid(TeamingUUIDType{}, teaming.TeamedObjectStoreUUID));
    EXPECT_EQ(0, teaming.TeamMemberIndex);
  }
  // Read back by a separate listing, so the checks see what the server stored and not the
  // arguments still held here.
  ObjectStoreType store = listedStore("alpha");
  EXPECT_EQ("first store", textOf(store.Description));
  EXPECT_EQ(OSCMN_WRITE_BANDWIDTH_BOTH_LOW_DEFAULT, store.WritePolicy.BandwidthMode);
  EXPECT_EQ(quota.UserDataSizeLimit, store.QuotaPolicy.UserDataSizeLimit);
  EXPECT_EQ(9u, store.JobRetentionPolicy.DestinationCopyJobRetentionDays);
  // The encryption policy is carried from version 5 on. At version 4 the caller's 1 does not reach
  // the listing, which shows 0.
  EXPECT_EQ(v >= 5 ? 1 : 0, store.StorageEncryptionPolicy.IsStoreEncrypted);
  if (v >= 6) {
    // The whole 17310-byte policy went out and came back.
    EXPECT_EQ(1, store.TeamingPolicy.IsTeamed);
    EXPECT_EQ(2, store.TeamingPolicy.TeamMembers.NumTeamMembers);
    EXPECT_EQ("member-1.example", std::string(store.TeamingPolicy.TeamMembers.TeamMember[1].ServerAddress.String));
    // Member 1 was given 9387 + 1 as its command port.
    EXPECT_EQ(9388, store.TeamingPolicy.TeamMembers.TeamMember[1].ServerAddress.ServerCommandPort);
    EXPECT_EQ(64u, store.TeamingPolicy.BidProperties.StickyLength);
    EXPECT_EQ(3u, store.TeamingPolicy.RoutingProperties.RestrictToTeamMemberBitMask);
    EXPECT_TRUE(sameUuid(sent.TeamedObjectStoreUUID, store.ObjectStoreTeaming.TeamedObjectStoreUUID));
  }

  setString(description, "changed");
  write.BandwidthMode = OSCMN_WRITE_BANDWIDTH_HIGH_ONLY;
  // Needed because the create has overwritten the record; below version 6 it came back cleared.
  teaming = sent;
  teaming.LastModifiedUUID = uuidOf(0x40);
  teaming.LastModifiedTeamMemberBitMask = 2;
  ASSERT_EQ(0, osCltTrnCmd_ModifyObjectStore(session_, &call_, &key, &description, &write, &quota, &retention,
                                             3, &policy, &teaming, 2));
  if (v >= 6) {
    EXPECT_TRUE(sameUuid(uuidOf(0x40), teaming.LastModifiedUUID));
    EXPECT_EQ(2u, teaming.LastModifiedTeamMemberBitMask);
  }
  store = listedStore("alpha");
  EXPECT_EQ("changed", textOf(store.Description));
  EXPECT_EQ(OSCMN_WRITE_BANDWIDTH_HIGH_ONLY, store.WritePolicy.BandwidthMode);
  // The single modification leaves the store at version 2.
  EXPECT_EQ(2u, store.Version);
  // The overwrite count of 3 is part of the request from version 7 on; below that it is dropped
  // and the store keeps 0.
  EXPECT_EQ(v >= 7 ? 3u : 0u, store.SecureEraseOverwriteCount);

  teaming = sent;
  ASSERT_EQ(0, osCltTrnCmd_DeleteObjectStore(session_, &call_, &key, &teaming, 3));
  if (v >= 6) {
    EXPECT_TRUE(sameUuid(sent.TeamedObjectStoreUUID, teaming.TeamedObjectStoreUUID));
  }
  EXPECT_TRUE(server_->model().storeKeys().empty());
  // Checked before the part that breaks the link on purpose, so it speaks for the ordinary
  // requests alone.
  EXPECT_EQ(0u, refusedFrames());

  // An overwrite count of 8 is not sent from version 7 on: the link closes
  // before the request leaves. Below 7 the count is not part of the request.
  ASSERT_EQ(0, server_->model().createStore("beta"));
  setString(key, "beta");
  // The store was created directly in the model, which costs no frame. What is counted from here
  // on is the one modify request.
  const size_t before = frameCount();
  const ErrorNum eight = osCltTrnCmd_ModifyObjectStore(session_, &call_, &key, &description, &write, &quota,
                                                       &retention, 8, &policy, &teaming, 2);
  if (v >= 7) {
    EXPECT_EQ(OSCLT_ERR_SERVER_OFFLINE, eight);
    EXPECT_EQ(before, frameCount());
    EXPECT_TRUE(linkClosed());
  } else {
    EXPECT_EQ(0, eight);
    // Exactly one frame more: the request went out, and an overwrite count of 8 did no harm
    // because it is not sent.
    EXPECT_EQ(before + 1, frameCount());
  }
}

// Version 4 has neither teaming nor encryption, 6 has teaming but no overwrite count, 7 adds the
// count, and 11 and 12 use the larger store record.
INSTANTIATE_TEST_SUITE_P(Versions, StoreOperationsTest, ::testing::Values(4, 6, 7, 11, 12));

class StoreListingTest : public StoreFixture {};

TEST_F(StoreListingTest, PagesWithPropertiesByPrefix) {
  openAt(12);
  // The properties follow from the index, so a property record paired with the wrong store would
  // show. Store 13 gets class 1 + 13 % 3 = 2, cloud clone on and an immutability of 1013 seconds.
  // Two digits in the name keep the order of the names equal to the order of the numbers.
  for (int i = 0; i < 25; ++i) {
    lodestar_test::StoreSettings settings;
    settings.Properties.ObjectStoreClass = static_cast<uint8_t>(1 + i % 3);
    settings.Properties.IsCloudCloneEnabled = i % 2 == 1;
    settings.Properties.MaximumObjectImmutabilityInSeconds = 1000u + i;
    char name[32];
    std::snprintf(name, sizeof name, "pool-%02d", i);
    ASSERT_EQ(0, server_->model().createStore(name, "", settings));
  }
  // Lies outside the prefix. If the filter let it through, the last page would hold six stores
  // instead of five.
  ASSERT_EQ(0, server_->model().createStore("other"));
  ListHandleType handle{};
  std::vector<ObjectStoreType> stores;
  std::vector<ObjectStoreProperties> properties;
  int seen = 0;
  // 25 stores in pages of 10 give 10, 10 and 5. The handle lives outside the loop because it
  // carries the position from page to page.
  for (const uint32_t expected : {10u, 10u, 5u}) {
    bool partial = false;
    uint32_t count = 0;
    ASSERT_EQ(0, listStores("pool-", false, 10, stores, properties, handle, partial, count));
    ASSERT_EQ(expected, count);
    // The second page is still partial, as five stores remain; only the short page ends the
    // listing.
    EXPECT_EQ(expected == 10, partial);
    // i restarts with each page while seen runs on: entry 3 of the second page is seen 13 and must
    // be pool-13.
    for (uint32_t i = 0; i < count; ++i, ++seen) {
      char name[32];
      std::snprintf(name, sizeof name, "pool-%02d", seen);
      EXPECT_EQ(name, textOf(stores[i].Key));
      EXPECT_EQ(static_cast<uint32_t>(1 + seen % 3), properties[i].ObjectStoreClass);
      EXPECT_EQ(seen % 2 == 1 ? 1 : 0, properties[i].IsCloudCloneEnabled);
      EXPECT_EQ(1000u + seen, properties[i].MaximumObjectImmutabilityInSeconds);
    }
  }
  EXPECT_EQ(25, seen);
  // An empty page clears both arrays.
  bool partial = true;
  // partial and count start with values that are wrong for an empty result, so the call has to
  // overwrite both.
  uint32_t count = 7;
  ASSERT_EQ(0, listStores("nothing", true, 3, stores, properties, handle, partial, count));
  EXPECT_EQ(0u, count);
  EXPECT_FALSE(partial);
  EXPECT_EQ(0u, stores[0].Id);
  EXPECT_EQ(0u, properties[0].ObjectStoreClass);
}

// From version 11 a store is larger than the listing once allowed for; a full
// page of them must still be received.
TEST_F(StoreListingTest, ThousandStoresInOneReply) {
  // An 18 MB reply built and checked under the sanitizers on a loaded machine
  // may take longer than the usual poll timeout.
  options_.SocketPollTimeoutMilliseconds = 60000;
  // The server's page limit is raised to the size of the request, so that one reply may hold all
  // the stores.
  openAt(12, [](ServerConfig& c) { c.Properties.Capabilities.MaximumObjectStoresPerListIteration = 1000; });
  // Starting at 100000 gives every name six digits, so the order of the names is the order of
  // creation and the last store is s100999.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(0, server_->model().createStore("s" + std::to_string(100000 + i)));
  ListHandleType handle{};
  std::vector<ObjectStoreType> stores;
  std::vector<ObjectStoreProperties> properties;
  bool partial = true;
  uint32_t count = 0;
  ASSERT_EQ(0, listStores("", false, 1000, stores, properties, handle, partial, count));
  EXPECT_EQ(1000u, count);
  // A page that is exactly full is not partial when no store is left.
  EXPECT_FALSE(partial);
  EXPECT_EQ("s100999", textOf(stores[999].Key));
}

class TeamedOperationsTest : public StoreFixture, public ::testing::WithParamInterface<uint8_t> {
 protected:
  // The tag is checked in the log at debug level.
  TeamedOperationsTest() { logLevel_ = OSCLT_LOG_LEVEL_DEBUG; }
};

TEST_P(TeamedOperationsTest, UuidPolicyAndModeSession) {
  const uint8_t v = GetParam();
  openAt(v);
  // Both start zeroed: the first check proves that a UUID was written, the second that each
  // request gets a new one.
  TeamingUUIDType first{}, second{};
  ASSERT_EQ(0, osCltTrnCmd_TeamedGetUUID(session_, &call_, &first));
  ASSERT_EQ(0, osCltTrnCmd_TeamedGetUUID(session_, &call_, &second));
  EXPECT_FALSE(sameUuid(TeamingUUIDType{}, first));
  EXPECT_FALSE(sameUuid(first, second));

  // Zeroed, so the nonzero values checked below must come from the reply. IsTeamed alone would
  // pass without one.
  TeamingPolicyType policy{};
  ASSERT_EQ(0, osCltTrnCmd_TeamedGetDefaultTeamingPolicy(session_, &call_, &policy));
  EXPECT_EQ(0, policy.IsTeamed);
  EXPECT_EQ(1, policy.TeamCapabilities.AllowDegradedOperation);
  EXPECT_EQ(16u, policy.BidProperties.BidFrequency);
  EXPECT_EQ(80u, policy.BidProperties.ReroutingThreshold);

  // The store says this server is member 3 of the team, whatever index the
  // caller asked for: the log tag follows the server.
  lodestar_test::StoreSettings settings;
  settings.StoreTeaming.TeamedObjectStoreUUID = {};
  // The store gets the UUID that the mode session request sends below, so the request and the
  // store name the same team.
  std::memcpy(settings.StoreTeaming.TeamedObjectStoreUUID.data(), first.UUID, 16);
  settings.StoreTeaming.TeamMemberIndex = 3;
  ASSERT_EQ(0, server_->model().createStore("teamed", "", settings));
  KeyType key{};
  setString(key, "teamed");
  ObjectStoreType store{};
  // The length of this text marks where the new log lines begin. The next check makes sure that
  // the tag of member 3 has not appeared before.
  const std::string logBefore = logText();
  EXPECT_EQ(std::string::npos, logBefore.find(": 127.0.0.1 :  3"));
  // The caller asks for index 5 while the store says 3, so the tag shows which of the two the
  // session took over.
  ASSERT_EQ(0, osCltTrnCmd_TeamedModeSession(session_, &call_, &key, 5, &first, &store));
  EXPECT_EQ("teamed", textOf(store.Key));
  EXPECT_EQ(3, store.ObjectStoreTeaming.TeamMemberIndex);
  EXPECT_TRUE(sameUuid(first, store.ObjectStoreTeaming.TeamedObjectStoreUUID));
  char tag[64];
  // The descriptor is padded to three places as in the log line, so descriptor 7 is written with
  // two blanks before it.
  std::snprintf(tag, sizeof tag, "TC : %3d : 127.0.0.1 :  3", socketOf());
  EXPECT_NE(std::string::npos, logText().find(tag, logBefore.size())) << tag;
  EXPECT_EQ(0u, refusedFrames());
}

INSTANTIATE_TEST_SUITE_P(Versions, TeamedOperationsTest, ::testing::Values(6, 7, 11, 12));

TEST_F(StoreListingTest, TeamedOperationsNeedVersionSix) {
  // Version 5 is one below the lowest version that carries the teamed requests.
  openAt(5);
  TeamingUUIDType uuid{};
  TeamingPolicyType policy{};
  KeyType key{};
  setString(key, "teamed");
  ObjectStoreType store{};
  const size_t before = frameCount();
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED, osCltTrnCmd_TeamedGetUUID(session_, &call_, &uuid));
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED, osCltTrnCmd_TeamedGetDefaultTeamingPolicy(session_, &call_, &policy));
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED,
            osCltTrnCmd_TeamedModeSession(session_, &call_, &key, 0, &uuid, &store));
  EXPECT_EQ(before, frameCount());
  // The session is still ready.
  std::vector<ObjectStoreType> stores;
  std::vector<ObjectStoreProperties> properties;
  ListHandleType handle{};
  bool partial = false;
  uint32_t count = 0;
  // The model has no stores, so an empty page is a success here. That a request still gets an
  // answer shows that the refusals left the link open, unlike the broken replies below.
  EXPECT_EQ(0, listStores("", false, 4, stores, properties, handle, partial, count));
}

// Replies that break the records: each closes the link and returns -1404.
struct BadStoreReply {
  // Appears in failure messages and, with other characters replaced, in the name of the test.
  const char* name;
  uint8_t version;
  // Chooses both the reply that the server breaks and, in the switch of the test, the client call
  // that asks for it.
  uint8_t opcode;
  // A fault of the server, or a handler of the test's own.
  std::optional<FaultKind> fault;
  std::function<Reply(const Request&, TestServer&)> handler;
};

class StoreReplyTest : public StoreFixture, public ::testing::WithParamInterface<BadStoreReply> {};

TEST_P(StoreReplyTest, ClosesTheLink) {
  const BadStoreReply& row = GetParam();
  openAt(row.version);
  lodestar_test::StoreSettings settings;
  // The same bytes go into uuid below, so the mode session request names the UUID that the store
  // holds.
  settings.StoreTeaming.TeamedObjectStoreUUID.fill(7);
  ASSERT_EQ(0, server_->model().createStore("store", "", settings));
  if (row.fault) server_->addFault(Fault{row.opcode, 1, *row.fault, 0});
  if (row.handler) server_->setHandler(row.opcode, row.handler);
  KeyType key{};
  setString(key, "store");
  StringType description{};
  TeamingPolicyType policy{};
  ObjectStoreTeamingType teaming{};
  TeamingUUIDType uuid{};
  std::memset(uuid.UUID, 7, 16);
  ObjectStoreType store{};
  std::vector<ObjectStoreType> stores;
  std::vector<ObjectStoreProperties> properties;
  ListHandleType handle{};
  bool partial = false;
  uint32_t count = 0;
  // An opcode that has no case in the switch leaves this at 0, and the check for the offline error
  // then fails instead of passing unnoticed.
  ErrorNum result = 0;
  switch (row.opcode) {
    case 36:
      result = listStores("", false, 1, stores, properties, handle, partial, count);
      break;
    case 37: {
      WritePolicyType write{};
      QuotaPolicyType quota{};
      JobRetentionPolicyType retention{};
      StorageEncryptionPolicyType encryption{};
      // The model already holds a store named "store"; a new key lets the create reach its normal
      // reply, which is the one to be broken.
      setString(key, "fresh");
      result = osCltTrnCmd_CreateObjectStore(session_, &call_, &key, &description, &write, &quota, &retention,
                                             &encryption, &policy, &description, &teaming, 1);
      break;
    }
    case 64:
      result = osCltTrnCmd_TeamedGetUUID(session_, &call_, &uuid);
      break;
    case 65:
      result = osCltTrnCmd_TeamedGetDefaultTeamingPolicy(session_, &call_, &policy);
      break;
    case 66:
      result = osCltTrnCmd_TeamedModeSession(session_, &call_, &key, 0, &uuid, &store);
      break;
  }
  EXPECT_EQ(OSCLT_ERR_SERVER_OFFLINE, result) << row.name;
  EXPECT_TRUE(linkClosed()) << row.name;
  // The server accepted the request itself, so the error must come from the reply.
  EXPECT_EQ(0u, refusedFrames()) << row.name;
}

// The default policy with its first team member's size one short.
Reply memberSize264(const Request&, TestServer& server) {
  Reply reply;
  // The reply begins with the size of the policy record, followed by the record itself.
  lodestar_test::WireWriter(reply.Records).u32(lodestar_test::kTeamingPolicyRecordSize);
  lodestar_test::writeTeamingPolicy(reply.Records, server.config().DefaultTeamingPolicy);
  // Size field, IsTeamed, the members' size field, the member count.
  patchU32(reply.Records, 4 + 1 + 4 + 1, 264);
  return reply;
}

// A version-7 store whose status record claims the size of versions 5 and 6.
Reply statusSize83(const Request& r, TestServer& server) {
  Reply reply;
  const uint8_t v = r.session.Version;
  lodestar_test::WireWriter(reply.Records).u32(lodestar_test::objectStoreRecordSize(v));
  // The pointer is dereferenced without a check, so this handler depends on the test having
  // created "store" before the request.
  lodestar_test::writeObjectStoreRecord(reply.Records, *server.model().storeRecord("store"), v);
  // Counts back from the end of the reply, whose length is 4 for the outer size plus the record.
  // The last part is a size field with 57 bytes, and before it stands the status record, a size
  // field with 91 bytes. The status size therefore starts 61 + 95 = 156 bytes before the end.
  const size_t statusSize = 4 + lodestar_test::objectStoreRecordSize(v) - (4 + 57) - (4 + 91);
  // Reads the low two bytes of the big-endian size. Finding 91 proves that the offset is right
  // before the patch; otherwise the test could damage another field and still see the link close.
  EXPECT_EQ(91u, (uint32_t{reply.Records.at(statusSize + 2)} << 8) | reply.Records.at(statusSize + 3));
  // The record keeps its 91 bytes and only the stated size changes, so the total length of the
  // reply stays consistent.
  patchU32(reply.Records, statusSize, 83);
  return reply;
}

// The first six rows use faults that the server can apply by itself; the last two need a handler
// that patches one chosen size field.
INSTANTIATE_TEST_SUITE_P(
    Faults, StoreReplyTest,
    ::testing::Values(BadStoreReply{"list count above array", 12, 36, FaultKind::CountAboveArray, {}},
                      BadStoreReply{"list partial flag 2", 12, 36, FaultKind::BooleanTwo, {}},
                      BadStoreReply{"list reserved byte 1", 7, 36, FaultKind::ReservedNotZero, {}},
                      BadStoreReply{"store teaming size 58", 6, 37, FaultKind::WrongNestedSize, {}},
                      BadStoreReply{"create reply trailing byte", 6, 37, FaultKind::TrailingByte, {}},
                      BadStoreReply{"uuid size 17", 6, 64, FaultKind::WrongNestedSize, {}},
                      BadStoreReply{"team member size 264", 7, 65, std::nullopt, memberSize264},
                      BadStoreReply{"status size 83 at version 7", 7, 66, std::nullopt, statusSize83}),
    [](const ::testing::TestParamInfo<BadStoreReply>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "uuid size 17"
      // becomes uuid_size_17. Names must stay distinct after the replacement, or the suite can't
      // be registered.
      std::string name = info.param.name;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

}  // namespace
}  // namespace lodestar_cmd_test
