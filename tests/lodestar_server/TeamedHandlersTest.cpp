// The teamed operations on raw request frames; replies are read with the
// client's record readers.
#include <gtest/gtest.h>

#include <cstring>

#include "support/lodestar/ServerTestSupport.h"
#include "mod_transport/ObjectStoreRecords.h"
#include "mod_transport/TeamingRecords.h"

namespace lodestar_test {
namespace {

// Sends teamed operations to an in-process test server and checks the status, size and decoded
// records of each reply. The fixture creates one teamed store, and the parameterized test runs
// against it once per protocol version, sending all its requests over a single session. Replies
// share a layout the checks rely on: a 32-bit record size at offset 36 and the record from offset
// 40. A separate test opens a version 5 session, where the operations it tries are refused.
Bytes modeRequest(const std::string& key, uint8_t index, const Uuid& id, uint8_t reserved = 0) {
  Bytes out;
  WireWriter(out).string(key).u8(index).u8(reserved).uuid(id);
  return out;
}

class TeamedHandlersTest : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    server.start();
    StoreSettings settings;
    settings.StoreTeaming = {seededUuid(7), 3, 0x3F, seededUuid(9), 0x3F};
    // A fatal failure here makes gtest skip the test body, so the body can count on the store
    // existing.
    ASSERT_EQ(server.model().createStore("teamed", "six members", settings), kStatusOk);
  }
  TestServer server;
};

TEST_P(TeamedHandlersTest, UuidPolicyAndModeSession) {
  const uint8_t v = GetParam();
  CommandSession s(server, v);
  ASSERT_TRUE(s.ready());

  // Fresh UUIDs: 16 bytes behind a size of 16, the reply exactly 56 bytes.
  auto a = s.call(kOpTeamedGetUUID, {});
  auto b = s.call(kOpTeamedGetUUID, {});
  ASSERT_TRUE(a && b);
  ASSERT_EQ(statusOf(*a), 0);
  ASSERT_EQ(a->size(), 56u);
  EXPECT_EQ(getU32At(*a, 36), 16u);
  EXPECT_NE(Bytes(a->begin() + 40, a->end()), Bytes(b->begin() + 40, b->end()));
  // The request takes no records, so even one trailing zero byte makes it malformed.
  auto extra = s.call(kOpTeamedGetUUID, Bytes{0});
  ASSERT_TRUE(extra);
  EXPECT_EQ(statusOf(*extra), kStatusMalformedRequest);

  auto policy = s.call(kOpTeamedGetDefaultTeamingPolicy, {});
  ASSERT_TRUE(policy);
  ASSERT_EQ(statusOf(*policy), 0);
  ASSERT_EQ(getU32At(*policy, 36), 17310u);
  TeamingPolicyType t{};
  // The reader advances this cursor, which starts just past the size field: 36 + 4 = 40.
  const uint8_t* cursor = policy->data() + 40;
  ASSERT_EQ(0, osCltTrnPrv_UnframeOSTeamingPolicyRecord(nullptr, v, policy->data(), &cursor, 17310,
                                                         uint32_t(policy->size()), &t));
  // Ending exactly at the reply's end shows that the record was consumed whole and nothing follows
  // it, here 40 + 17310 = 17350 bytes.
  EXPECT_EQ(size_t(cursor - policy->data()), policy->size());
  EXPECT_EQ(t.IsTeamed, 0);
  EXPECT_EQ(t.TeamCapabilities.AllowDegradedOperation, 1);
  EXPECT_EQ(t.BidProperties.BidWinnerThreshold, 60u);

  // The record returned carries the server's member index, not the one sent.
  auto mode = s.call(kOpTeamedModeSession, modeRequest("teamed", 5, seededUuid(7)));
  ASSERT_TRUE(mode);
  ASSERT_EQ(statusOf(*mode), 0);
  // The record size depends on the protocol version, so it is computed from v rather than fixed
  // like the policy's.
  const uint32_t size = OSCLTTRN_OBJECT_STORE_RECORD_SIZE(v);
  ASSERT_EQ(getU32At(*mode, 36), size);
  ObjectStoreType store{};
  cursor = mode->data() + 40;
  ASSERT_EQ(0, osCltTrnPrv_UnframeOSObjectStoreRecord(nullptr, v, mode->data(), &cursor, size, uint32_t(mode->size()),
                                                       &store));
  EXPECT_EQ(size_t(cursor - mode->data()), mode->size());
  EXPECT_EQ(std::string(store.Key.String), "teamed");
  EXPECT_EQ(store.ObjectStoreTeaming.TeamMemberIndex, 3);
  EXPECT_EQ(std::memcmp(store.ObjectStoreTeaming.TeamedObjectStoreUUID.UUID, seededUuid(7).data(), 16), 0);

  // Each row changes one field of the request accepted above, so the status can be traced to that
  // field. Index 5 passes although the store's own is 3, while 64 is refused.
  const struct {
    const char* name;
    Bytes records;
    uint16_t status;
  } refused[] = {
      {"another store's UUID", modeRequest("teamed", 5, seededUuid(8)), kStatusInvalidStoreTeaming},
      {"member index 64", modeRequest("teamed", 64, seededUuid(7)), kStatusInvalidStoreTeaming},
      {"no such store", modeRequest("missing", 5, seededUuid(7)), kStatusStoreNotFound},
      {"reserved byte 1", modeRequest("teamed", 5, seededUuid(7), 1), kStatusMalformedRequest},
  };
  for (const auto& c : refused) {
    // The session is reused, so a refusal must leave it able to answer the next row.
    auto r = s.call(kOpTeamedModeSession, c.records);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(statusOf(*r), c.status) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, TeamedHandlersTest, ::testing::Values(6, 7, 11, 12));

TEST(TeamedHandlersVersionTest, Version5LacksThem) {
  TestServer server;
  server.start();
  CommandSession s(server, 5);
  // The session itself still opens at version 5; the refusal comes per operation, as a status in a
  // normal reply.
  ASSERT_TRUE(s.ready());
  for (uint8_t op : {kOpTeamedGetUUID, kOpTeamedGetDefaultTeamingPolicy}) {
    auto r = s.call(op, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(statusOf(*r), kStatusNotSupported);
  }
}

}  // namespace
}  // namespace lodestar_test
