// Teamed data operations through the client's data transport against the
// loopback test server: a member session of a teamed store bids, skips and
// lists its regions; floors send nothing; spoiled replies are refused.
#include <cstring>

#include "DataHandlers.h"
#include "support/lodestar/DataSessionSupport.h"

namespace lodestar_data_test {
namespace {

using lodestar_test::kOpTeamedGetExtentRegions;
using lodestar_test::kOpTeamedSkipBytes;
using lodestar_test::kOpTeamedSkipSection;

// A full run calls startTeamed, then modeSession, then startTeamedJob, and seeks before it bids or
// skips. The first creates the store and object and opens the session that the other helpers use.
class TeamedTest : public DataSessionFixture {
 public:
  // The argument and result lines run too.
  TeamedTest() { logLevel_ = OSCLT_LOG_LEVEL_DEBUG; }

 protected:
  // Returns void because gtest's ASSERT macros need it; a failed one leaves this method, and the
  // calling test goes on. Member index 3 and the first UUID byte are looked for later in the mode
  // session's reply.
  void startTeamed(uint8_t v) {
    startServer(v);
    lodestar_test::StoreSettings teamed;
    teamed.StoreTeaming.TeamedObjectStoreUUID[0] = 0x5A;
    teamed.StoreTeaming.TeamMemberIndex = 3;
    ASSERT_EQ(server_->model().createStore("teamed", {}, teamed), 0);
    lodestar_test::StoredObject o;
    o.Key = "object";
    ASSERT_EQ(server_->model().createObject("teamed", o), 0);
    ASSERT_EQ(0, open());
  }
  // index defaults to 0 although the store was made as member 3, which lets the test see that the
  // reply carries the store's own index.
  ErrorNum modeSession(ObjectStoreType& store, ObjectType& object, uint8_t index = 0) {
    KeyType storeKey{}, objectKey{};
    setString(storeKey, "teamed");
    setString(objectKey, "object");
    const TeamingUUIDType unknown{};
    const auto credentials = callCredentials();
    return osCltTrnData_TeamedModeSession(session_, &credentials, &storeKey, index, &unknown, &objectKey, &store,
                                          &object);
  }
  ErrorNum startTeamedJob() {
    KeyType store{}, object{};
    StringType reference{};
    setString(store, "teamed");
    setString(object, "object");
    ObjectDataJobTeamingType teaming{};
    ServerPropertiesType properties{};
    auto storeRecord = std::make_unique<ObjectStoreType>();
    ObjectType objectRecord{};
    KeyHashPolicyType keyHash{};
    uint64_t flushFrequency = 0, jobId = 0;
    const auto credentials = callCredentials();
    return osCltTrnData_StartObjectDataJob(session_, &credentials, &store, &object, &reference, &teaming, &properties,
                                           storeRecord.get(), &objectRecord, &flushFrequency, &keyHash, &jobId);
  }
  // Asks for the first 20000 bytes and checks the array bound on the way. out gets one entry more
  // than the call is told about, marked 0xFEED: with arraySize 4 the guard is entry 4 and must
  // keep its mark whether the call succeeds or fails. The list is then resized to the reported
  // count.
  ErrorNum regions(uint32_t arraySize, std::vector<TeamMemberObjectRegionType>& out, uint8_t& partialData,
                   uint8_t& partialResults, ObjectExtent& actual) {
    const ObjectExtent extent{0, 20000};
    KeyType parent{};
    uint8_t blank = 0;
    uint32_t count = 0;
    out.assign(arraySize + 1, TeamMemberObjectRegionType{});
    out.back().Size = 0xFEED;  // past the caller's array
    const auto credentials = callCredentials();
    const ErrorNum status = osCltTrnData_TeamedObjectGetExtentRegions(
        session_, &credentials, &extent, arraySize, &parent, &blank, &partialData, &partialResults, &actual, &count,
        out.data());
    EXPECT_EQ(out.back().Size, 0xFEEDu);
    out.resize(count);
    if (status == 0 && versionOf() >= 7) {
      EXPECT_EQ(blank, 0);  // the session's own object, which the member holds
    }
    return status;
  }
  uint8_t versionOf() const { return static_cast<uint8_t>(session_->ProtocolVersion); }
};

TEST_F(TeamedTest, MemberSessionBidsSkipsAndListsRegions) {
  for (uint8_t v : {uint8_t(6), uint8_t(7)}) {
    SCOPED_TRACE(int(v));
    startTeamed(v);
    const auto credentials = callCredentials();
    TeamingUUIDType uuid{};
    ASSERT_EQ(0, osCltTrnData_TeamedGetUUID(session_, &credentials, &uuid));
    // The OR of four bytes is non-zero when at least one is set, so this asks for a filled UUID
    // without fixing its value.
    EXPECT_NE(uuid.UUID[0] | uuid.UUID[1] | uuid.UUID[2] | uuid.UUID[15], 0);
    auto store = std::make_unique<ObjectStoreType>();
    ObjectType object{};
    ASSERT_EQ(0, modeSession(*store, object, 0));
    // The member index is the store's, not the one sent.
    EXPECT_EQ(store->ObjectStoreTeaming.TeamMemberIndex, 3);
    EXPECT_EQ(store->ObjectStoreTeaming.TeamedObjectStoreUUID.UUID[0], 0x5A);
    EXPECT_EQ(std::string(object.Key.String), "object");
    ASSERT_EQ(0, startTeamedJob());

    // The member's store holds one chunk; its object the first 5000 bytes.
    const Bytes held = seededBytes(3000, 9);
    const auto hash = lodestar_test::sha1(held);
    // Written straight into the server's model. ChunkBytes is raised by hand together with the
    // insert, since the bid's space figures are expected to show these 3000 bytes.
    server_->dataModel().withObject("teamed", server_->model().object("teamed", "object")->Id,
                                    [&](lodestar_test::StoreData& s, lodestar_test::ObjectData& o) {
                                      s.Chunks.insert(hash, std::make_shared<const Bytes>(held));
                                      s.ChunkBytes += held.size();
                                      o.Data.write(0, seededBytes(5000, 8));
                                    });
    uint32_t section = 0, manifestSize = 0, chunkData = 0;
    uint16_t overlapping = 0;
    // Seeks to offset 5000, right after the bytes the member holds, where the section calls below
    // start.
    ASSERT_EQ(0, osCltTrnData_ObjectSeekToWriteSections(session_, &credentials, 5000, 0, 0, 1 << 20, 1 << 20, 1 << 20,
                                                        2, &section, &manifestSize, &chunkData, &overlapping));
    // The manifest has two 8-byte keys. The unknown one is put in front of the held chunk's
    // prefix, so the single match has to come from the second key.
    Bytes keys(hash.begin(), hash.begin() + 8);
    const Bytes other = seededBytes(8, 1);
    keys.insert(keys.begin(), other.begin(), other.end());
    // The pointer is taken after the insert above, which may move the vector's storage and leave
    // an earlier one dangling.
    BufferType bidManifest{16, keys.data()};
    Bytes matched(1000);
    // BufferSize goes in as the capacity, 1000, and comes back as the bytes written, 22: the
    // 20-byte SHA-1 of the held chunk and two more bytes.
    BufferType matchedOut{1000, matched.data()};
    BidSpaceStatisticsType space{};
    uint8_t echoed = 0, version = 0;
    uint32_t matchedKeys = 0;
    ASSERT_EQ(0, osCltTrnData_TeamedObjectBidSection(session_, &credentials, 4, 5000, 9000, 2, 8, 1, &bidManifest, 16,
                                                     &space, &echoed, &matchedKeys, &version, &matchedOut));
    EXPECT_EQ(frames().back().PayId, 4);
    EXPECT_EQ(echoed, 4);
    EXPECT_EQ(matchedKeys, 1u);
    ASSERT_EQ(matchedOut.BufferSize, 22u);
    EXPECT_TRUE(std::equal(hash.begin(), hash.end(), matched.begin()));
    EXPECT_EQ(space.ObjectStoreSizeOnDisk, 3000u);
    EXPECT_EQ(space.ServerDiskCapacity, uint64_t(1) << 40);

    uint8_t stored = 0, last = 0;
    ASSERT_EQ(0, osCltTrnData_TeamedObjectSkipSection(session_, &credentials, 4, 5000, 9000, 1, &echoed, &stored,
                                                      &last));
    EXPECT_EQ(frames().back().PayId, 4);
    EXPECT_EQ(echoed, 4);
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(last, 4);

    std::vector<TeamMemberObjectRegionType> list;
    uint8_t partialData = 0, partialResults = 0;
    ObjectExtent actual{};
    // The object now ends at 14000, since the skipped section ran for 9000 bytes from 5000, and
    // the extent of 20000 is cut to that. The first region has data up to 5000 and the second has
    // none, which is why partialData is 1.
    ASSERT_EQ(0, regions(4, list, partialData, partialResults, actual));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].HasData, 1);
    EXPECT_EQ(list[0].Size, 5000u);
    EXPECT_EQ(list[0].TeamMemberBitmask, uint64_t(1) << 3);
    EXPECT_EQ(list[1].HasData, 0);
    EXPECT_EQ(list[1].TeamedObjectOffset, 5000u);
    EXPECT_EQ(partialData, 1);
    EXPECT_EQ(partialResults, 0);
    EXPECT_EQ(actual.Size, 14000u);
    // The sized extent and the array size, and from 7 the parent key.
    EXPECT_EQ(frames().back().Body.size(),
              6 + lodestar_test::credentialsSecureModeSize(v) + (v >= 7 ? 284u : 24u));
    // One region fits the array: the rest is reported as partial results.
    ASSERT_EQ(0, regions(1, list, partialData, partialResults, actual));
    EXPECT_EQ(partialResults, 1);

    // A count above the caller's array: refused, nothing written past it, session kept.
    server_->addFault(Fault{kOpTeamedGetExtentRegions, 0, FaultKind::CountAboveArray, 0});
    // This refusal is -1000 and the session stays ready, unlike the malformed replies in the next
    // test, which return -1404 and end the login.
    EXPECT_EQ(-1000, regions(4, list, partialData, partialResults, actual));
    EXPECT_NE(logText().find("Unexpected NumTeamMemberObjectRegions (5) value. Max value : 4."), std::string::npos);
    EXPECT_EQ(state(), OSCLTTRN_DATA_STATE_READY);
    server_->clearFaults();

    // Starts at 9, which is neither answer, so a call that leaves it alone is noticed. The range
    // from 13000 lies wholly beyond the 5000 bytes held, hence 1.
    uint8_t partial = 9;
    ASSERT_EQ(0, osCltTrnData_ObjectSeekToReadBytes(session_, &credentials, 0, 1 << 20, &chunkData));
    ASSERT_EQ(0, osCltTrnData_TeamedObjectSkipBytes(session_, &credentials, 13000, 2000, &partial));
    EXPECT_EQ(partial, 1);
    EXPECT_EQ(0, close());
    // Close writes these counts, so they are read after it. GetExtReg is 3 because the call
    // refused for its count is included with the two good ones.
    for (const char* counter : {"GetUUID 1 ", "TmMdSes 1 ", "BidSec 1 ", "SkipSec ODJ 1 ", "SkipByte 1 ", "GetExtReg 3 "})
      EXPECT_NE(logText().find(counter), std::string::npos) << counter;
    server_->stop();
  }
}

TEST_F(TeamedTest, FloorsAndSpoiledReplies) {
  startTeamed(5);
  const auto credentials = callCredentials();
  const size_t sent = frames().size();
  TeamingUUIDType uuid{};
  auto store = std::make_unique<ObjectStoreType>();
  ObjectType object{};
  uint8_t a = 0, b = 0, c = 0;
  uint32_t n = 0;
  Bytes buffer(100);
  BufferType in{0, buffer.data()}, out{100, buffer.data()};
  BidSpaceStatisticsType space{};
  std::vector<TeamMemberObjectRegionType> list;
  ObjectExtent actual{};
  EXPECT_EQ(-1402, osCltTrnData_TeamedGetUUID(session_, &credentials, &uuid));
  EXPECT_EQ(-1402, modeSession(*store, object));
  EXPECT_EQ(-1402, osCltTrnData_TeamedObjectBidSection(session_, &credentials, 1, 0, 10, 0, 8, 1, &in, 0, &space, &a,
                                                       &n, &b, &out));
  EXPECT_EQ(-1402, osCltTrnData_TeamedObjectSkipSection(session_, &credentials, 1, 0, 10, 0, &a, &b, &c));
  EXPECT_EQ(-1402, osCltTrnData_TeamedObjectSkipBytes(session_, &credentials, 0, 10, &a));
  EXPECT_EQ(-1402, regions(4, list, a, b, actual));
  // A null output gives -1000 even at version 5, so this argument is checked before the version.
  EXPECT_EQ(-1000, osCltTrnData_TeamedGetUUID(session_, &credentials, nullptr));
  // An unchanged frame count shows that the client made these refusals itself, without asking the
  // server.
  EXPECT_EQ(frames().size(), sent);
  EXPECT_EQ(state(), OSCLTTRN_DATA_STATE_READY);
  close();
  server_->stop();

  struct Case {
    const char* what;
    uint8_t opcode;
    FaultKind kind;
  } cases[] = {
      {"skip section with its reserved byte set", kOpTeamedSkipSection, FaultKind::ReservedNotZero},
      {"skip bytes with a partial-data byte of 2", kOpTeamedSkipBytes, FaultKind::BooleanTwo},
      {"regions with an extent record of 17", kOpTeamedGetExtentRegions, FaultKind::WrongNestedSize},
  };
  // Each case starts its own server and session, because a spoiled reply leaves the session logged
  // out and of no use for the next.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    startTeamed(7);
    ASSERT_EQ(0, modeSession(*store, object));
    ASSERT_EQ(0, startTeamedJob());
    const auto again = callCredentials();
    uint32_t s1 = 0, s2 = 0, s3 = 0;
    uint16_t s4 = 0;
    // The mode session, job and seek come first, so that a failure below is due to the spoiled
    // reply and not to the order of calls.
    ASSERT_EQ(0, osCltTrnData_ObjectSeekToWriteSections(session_, &again, 0, 0, 0, 1 << 20, 1 << 20, 1 << 20, 2, &s1,
                                                        &s2, &s3, &s4));
    server_->addFault(Fault{k.opcode, 0, k.kind, 0});
    ErrorNum status = 0;
    if (k.opcode == kOpTeamedSkipSection) {
      status = osCltTrnData_TeamedObjectSkipSection(session_, &again, 1, 0, 10, 0, &a, &b, &c);
    } else if (k.opcode == kOpTeamedSkipBytes) {
      ASSERT_EQ(0, osCltTrnData_ObjectSeekToWriteBytes(session_, &again, 0, 0, 100, &s1));
      status = osCltTrnData_TeamedObjectSkipBytes(session_, &again, 0, 10, &a);
    } else {
      status = regions(4, list, a, b, actual);
    }
    EXPECT_EQ(status, -1404);
    EXPECT_EQ(state(), OSCLTTRN_DATA_STATE_NOT_LOGGED_IN);
    close();
    server_->stop();
  }
}

}  // namespace
}  // namespace lodestar_data_test
