/*
 * Runs command sessions against a single test server and checks both the results and the traffic.
 * Each test starts the server and then opens the session, which leaves command_ ready for the
 * osCltTeamCmd calls. Where a call must be refused locally, the test takes frameCount() before it
 * and expects the same figure afterwards, so an error code that came back from the server would
 * not pass. Counting frames by opcode shows in the same way that an accepted call sent exactly the
 * requests expected.
 */
#include <string>

#include "Frame.h"
#include "mod_teaming/ClientTeamingModuleCmdPrivate.h"
#include "support/lodestar/TeamSessionSupport.h"

namespace lodestar_team_test {
namespace {

using lodestar_test::kOpCreateObjectStore;
using lodestar_test::kOpListObjects;
using lodestar_test::kTypeCommand;

class CommandSessionTest : public TeamSessionFixture {};

TEST_F(CommandSessionTest, SessionOnOneServerAnswersFromSlotZero) {
  startServer();
  ASSERT_EQ(0, openCommand());
  // The comparison is bytewise over the whole array or struct, so any status left for any member
  // fails it. Together with the blank online mask it shows that a session on one server reports no
  // team members, although it is connected.
  const TeamMemberConnectionStatusType zero{};
  EXPECT_EQ(0, std::memcmp(&zero, &connection_, sizeof zero));
  EXPECT_EQ(0u, command_->OnlineTeamMemberBitMask);
  int32_t fds[64];
  ASSERT_EQ(0, osCltTeamCmd_GetTransportFDs(command_, fds));
  EXPECT_GE(fds[0], 0);
  // Unused slots hold -1 and not 0, because 0 is a valid descriptor.
  for (int i = 1; i < 64; ++i) EXPECT_EQ(-1, fds[i]);
  uint32_t version = 0;
  ASSERT_EQ(0, osCltTeamCmd_GetProtocolVersion(command_, &version));
  EXPECT_EQ(12u, version);
  ServerCapabilitiesType capabilities{};
  EXPECT_EQ(0, osCltTeamCmd_GetCachedServerCapabilities(command_, &capabilities));
  TransportStatisticsType statistics{};
  EXPECT_EQ(0, osCltTeamCmd_GetTransportStatistics(command_, &statistics));
  EXPECT_EQ(12u, statistics.NegotiatedProtocolVersion);
  ServerPropertiesType properties{};
  StringType clientVersion{};
  setString(clientVersion, "test");
  EXPECT_EQ(0, osCltTeamCmd_GetServerProperties(command_, &credentials_.ClientCredentials, &clientVersion, &properties));
  EXPECT_TRUE(transportErrorsAllZero());
  EXPECT_EQ(0, osCltTeamCmd_CloseCommandSession(&command_));
  EXPECT_EQ(nullptr, command_);
  // Closing cleared the caller's pointer, so a second close meets a null session and returns -1000
  // without touching released memory. A null address for the pointer gets the same answer.
  EXPECT_EQ(-1000, osCltTeamCmd_CloseCommandSession(&command_));
  EXPECT_EQ(-1000, osCltTeamCmd_CloseCommandSession(nullptr));
}

TEST_F(CommandSessionTest, ListsObjectsPageByPageAndRefusesAlteredHandles) {
  startServer();
  ASSERT_EQ(0, openCommand());
  const CredentialsType* credentials = &credentials_.ClientCredentials;
  StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
  TagListType tags{};
  BufferType noMeta{};
  for (int i = 0; i < 5; ++i) {
    KeyType key{};
    setString(key, "object-" + std::to_string(i));
    ASSERT_EQ(0, osCltTeamCmd_CreateObject(command_, credentials, &storeKey_, &key, &mode, &tags, &noMeta));
  }
  ObjectListFilterType filter{};
  CompoundListHandleType handle{};
  std::vector<std::string> listed;
  std::vector<uint32_t> pages;
  // Starts as true only to enter the loop; after that each successful listing call decides whether
  // another page follows. The handle lives outside the loop because it carries the position from
  // page to page.
  for (bool partial = true; partial;) {
    ObjectType objects[2];
    char meta[64];
    BufferType metaBuffer{sizeof meta, meta};
    uint32_t count = 0;
    ASSERT_EQ(0, osCltTeamCmd_ListObjects(command_, credentials, &storeKey_, &filter, false, true, 2, objects,
                                          nullptr, &metaBuffer, &handle, &partial, &count));
    ASSERT_LE(count, 2u);
    pages.push_back(count);
    for (uint32_t i = 0; i < count; ++i) listed.emplace_back(objects[i].Key.String, objects[i].Key.StringSize);
    // Five objects at two a page need three pages. The limit of four ends the test if the partial
    // flag never clears.
    ASSERT_LE(pages.size(), 4u);
    if (partial) {
      // A handle whose waypoint or order flag was changed is refused before
      // any request, and the caller's handle stays as it was.
      for (int change = 0; change < 2; ++change) {
        // Works on a copy, so the genuine handle can still fetch the next page.
        CompoundListHandleType altered = handle;
        if (change == 0) ++altered.ListHandle[0].WaypointID;
        if (change == 1) altered.ListHandle[0].OrderedByUUID ^= 1;
        // Taken after the change, so the comparison below is with exactly what the caller passed
        // in.
        const CompoundListHandleType before = altered;
        const size_t frames = frameCount();
        EXPECT_EQ(-1700, osCltTeamCmd_ListObjects(command_, credentials, &storeKey_, &filter, false, true, 2, objects,
                                                  nullptr, &metaBuffer, &altered, &partial, &count));
        EXPECT_EQ(frames, frameCount());
        EXPECT_EQ(0, std::memcmp(&before, &altered, sizeof before));
        // The refused call was given the address of partial and may have written to it. Without
        // this the outer loop could stop before the last page.
        partial = true;
      }
    }
  }
  EXPECT_EQ((std::vector<uint32_t>{2, 2, 1}), pages);
  EXPECT_EQ((std::vector<std::string>{"object-0", "object-1", "object-2", "object-3", "object-4"}), listed);
  // Three pages, three requests: the four refused calls, two after each of the first two pages,
  // added none.
  EXPECT_EQ(3u, framesWithOpcode(kOpListObjects, kTypeCommand));

  uint64_t count = 0;
  ASSERT_EQ(0, osCltTeamCmd_ListObjectsCount(command_, credentials, &storeKey_, &filter, &count));
  EXPECT_EQ(5u, count);
  KeyType key{};
  setString(key, "object-3");
  ASSERT_EQ(0, osCltTeamCmd_DeleteObject(command_, credentials, &storeKey_, &key));
  // The key is already gone, so the repeat fails with -1910, and the count below drops by one
  // only.
  EXPECT_EQ(-1910, osCltTeamCmd_DeleteObject(command_, credentials, &storeKey_, &key));
  ASSERT_EQ(0, osCltTeamCmd_ListObjectsCount(command_, credentials, &storeKey_, &filter, &count));
  EXPECT_EQ(4u, count);
  EXPECT_TRUE(transportErrorsAllZero());
}

TEST_F(CommandSessionTest, StoresAndRefusals) {
  startServer();
  ASSERT_EQ(0, openCommand());
  KeyType key{};
  setString(key, "second");
  StringType description{}, dedupe{};
  WritePolicyType write{};
  QuotaPolicyType quota{};
  JobRetentionPolicyType retention{};
  StorageEncryptionPolicyType encryption{};
  TeamingPolicyType teaming{};
  teaming.IsTeamed = 1;
  // Taken once the session is open, so the frames of connecting are already included and only the
  // refused call could raise it.
  const size_t frames = frameCount();
  EXPECT_EQ(-1812, osCltTeamCmd_CreateObjectStore(command_, &credentials_, &key, &description, &write, &quota,
                                                  &retention, &encryption, &teaming, &dedupe));
  EXPECT_EQ(frames, frameCount());
  teaming = {};
  ASSERT_EQ(0, osCltTeamCmd_CreateObjectStore(command_, &credentials_, &key, &description, &write, &quota, &retention,
                                              &encryption, &teaming, &dedupe));
  // Exactly one, although create was called twice: the refused attempt never became a request.
  EXPECT_EQ(1u, framesWithOpcode(kOpCreateObjectStore, kTypeCommand));
  // A change takes the same steps: a non-blank teaming policy is refused
  // before anything is sent.
  teaming.IsTeamed = 1;
  // A new baseline is needed, since the successful create has sent frames since the last one.
  const size_t beforeChange = frameCount();
  EXPECT_EQ(-1812, osCltTeamCmd_ModifyObjectStore(command_, &credentials_, &key, &description, &write, &quota,
                                                  &retention, 0, &teaming));
  EXPECT_EQ(beforeChange, frameCount());
  teaming = {};
  ASSERT_EQ(0, osCltTeamCmd_ModifyObjectStore(command_, &credentials_, &key, &description, &write, &quota, &retention,
                                              0, &teaming));
  EXPECT_EQ(1u, framesWithOpcode(lodestar_test::kOpModifyObjectStore, kTypeCommand));

  ObjectStoreListFilterType filter{};
  ObjectStoreType stores[4];
  ObjectStoreProperties properties[4];
  CompoundListHandleType handle{};
  handle.IsTeamed = true;
  bool partial = false;
  uint32_t count = 0;
  // A handle that shows teaming cannot page a session on one server.
  EXPECT_EQ(-1700, osCltTeamCmd_ListObjectStores(command_, &credentials_.ClientCredentials, &filter, 4, stores,
                                                 properties, nullptr, &handle, &partial, &count));
  // Blanked again so that the listing starts from the beginning; the refused handle still has its
  // teaming flag set.
  handle = {};
  ASSERT_EQ(0, osCltTeamCmd_ListObjectStores(command_, &credentials_.ClientCredentials, &filter, 4, stores, properties,
                                             nullptr, &handle, &partial, &count));
  // Only one store was created here, so the other was there before the test body began.
  EXPECT_EQ(2u, count);
  ASSERT_EQ(0, osCltTeamCmd_DeleteObjectStore(command_, &credentials_.ClientCredentials, &key));

  // Required pointers: -1000 whatever the mode.
  EXPECT_EQ(-1000, osCltTeamCmd_ListObjectsCount(command_, nullptr, &storeKey_, nullptr, nullptr));
  EXPECT_EQ(-1000, osCltTeamCmd_ListObjectsCount(nullptr, nullptr, nullptr, nullptr, nullptr));
}

// A handle a teamed listing made, carried into a session on one server: its
// integrity value holds, but it is refused before anything is sent.
TEST_F(CommandSessionTest, TeamedStoreHandleIsRefusedBeforeAnyTraffic) {
  startServer();
  ASSERT_EQ(0, openCommand());
  // The second round clears the flag but leaves member 1 in the mask (0x2). It must be refused as
  // well, so the flag alone cannot be what decides.
  for (const bool teamed : {true, false}) {
    CompoundListHandleType handle{};
    handle.IsTeamed = teamed;
    handle.TeamMemberBitMask = teamed ? 0x7 : 0x2;
    handle.ListHandle[0].WaypointID = 1;
    // Has to come after the last edit to the handle: the integrity values cover its contents, and
    // a stale one would cause a refusal for the wrong reason.
    ASSERT_EQ(0, osCltTeamCmdPrv_UpdateCompoundAndAllListHandleMagics(&log_, &handle));
    ObjectStoreListFilterType filter{};
    ObjectStoreType stores[1]{};
    ObjectStoreProperties properties[1]{};
    bool partial = false;
    uint32_t count = 0;
    const size_t frames = frameCount();
    EXPECT_EQ(-1700, osCltTeamCmd_ListObjectStores(command_, &credentials_.ClientCredentials, &filter, 1, stores,
                                                   properties, nullptr, &handle, &partial, &count));
    EXPECT_EQ(frames, frameCount());
  }
}

TEST_F(CommandSessionTest, TeamedSessionsRefuseSingleServerOperations) {
  startServer();
  ASSERT_EQ(0, openCommand());
  // The session's mode decides; no request may reach the server.
  command_->TeamingMode = true;
  // From here on the session claims to be teamed although it was opened on one server, which
  // reaches the mode check without needing a team.
  const size_t frames = frameCount();
  const CredentialsType* credentials = &credentials_.ClientCredentials;
  BlackoutPolicyType blackout{};
  ThrottlePolicyType throttle{};
  ObjectListFilterType filter{};
  uint64_t count = 0;
  EXPECT_EQ(-1426, osCltTeamCmd_SetServerProperties(command_, credentials, &blackout, &throttle, 1, 1));
  EXPECT_EQ(-1426, osCltTeamCmd_ListObjectsCount(command_, credentials, &storeKey_, &filter, &count));
  EXPECT_EQ(-1426, osCltTeamCmd_SetClientPermissionsChecking(command_, credentials, true));
  // The missing credentials are reported even in teamed mode, so required pointers are checked
  // before the mode: -1000 here, not -1426.
  EXPECT_EQ(-1000, osCltTeamCmd_ListObjectsCount(command_, nullptr, &storeKey_, &filter, &count));
  EXPECT_EQ(frames, frameCount());
  // Puts back the mode the session was opened in before the fixture gets it back.
  command_->TeamingMode = false;
}

}  // namespace
}  // namespace lodestar_team_test
