// The teamed store listing, its handles, and creating, modifying and
// deleting a teamed store over member processes.
#include <cstring>
#include <string>
#include <utility>

#include "TeamFixture.h"
#include "mod_command/CommandSession.h"

namespace lodestar_team_test {
namespace {

using lodestar_test::setString;

// Runs list, create, modify, delete, expand and contract commands for a teamed store through one
// session, then checks the result by asking member processes one at a time. A test starts its
// team, opens a session and goes through thin wrappers that share the fixture's command_ and
// credentials_. The checks use separate single-member sessions, so a wrong merge in the teamed
// session cannot hide a wrong record on a member. A bootstrap command that fails leaves its
// session in an error state, so a test opens again before its next attempt.
class TeamedStoresTest : public TeamFixture {
 protected:
  struct Page {
    ObjectStoreType stores[2]{};
    ObjectStoreProperties properties[2]{};
    ObjectStoreTeamingListConsistencyStatusType consistency[2]{};
    // The two starting values are ones no test expects back, so a call that returns without
    // writing its outputs fails the checks on partial and count.
    bool partial = true;
    uint32_t count = 99;
  };

  // The handle is both input and output: a zeroed one starts a listing, and passing the same one
  // again asks for the next page. The literal 2 is the capacity of the arrays in Page and must
  // change with them.
  ErrorNum list(const std::string& key, bool exact, CompoundListHandleType& handle, Page& page) {
    ObjectStoreListFilterType filter{};
    filter.KeyFilter.ExactMatch = exact;
    setString(filter.KeyFilter.Key, key);
    return osCltTeamCmd_ListObjectStores(command_, &credentials_.ClientCredentials, &filter, 2, page.stores,
                                         page.properties, page.consistency, &handle, &page.partial, &page.count);
  }

  // Member i's own record of the store, through a session on it alone.
  bool memberStore(size_t i, const std::string& key, ObjectStoreType& store) {
    ClientTeamingCmdContextType* plain = openAlone(i);
    // False has three causes: no session on the member, a failing list call, or a store that is
    // not there. A test expecting false therefore needs a member that is running.
    if (!plain) return false;
    ObjectStoreListFilterType filter{};
    filter.KeyFilter.ExactMatch = true;
    setString(filter.KeyFilter.Key, key);
    ObjectStoreProperties properties{};
    CompoundListHandleType handle{};
    bool partial = false;
    uint32_t count = 0;
    // One slot is enough because the filter matches a single exact key. No consistency array is
    // passed, as there is only one member's record to look at.
    const ErrorNum status = osCltTeamCmd_ListObjectStores(plain, &credentials_.ClientCredentials, &filter, 1, &store,
                                                          &properties, nullptr, &handle, &partial, &count);
    // Closed before the result is judged, so the session is released when the list call fails too.
    osCltTeamCmd_CloseCommandSession(&plain);
    return status == 0 && count == 1;
  }

  // Each of the first count members holds the store under one teamed UUID,
  // at its own index, created on `creation`, with a table of count members;
  // the UUID comes back through uuid.
  void expectTeamedOn(const std::string& key, size_t count, TeamMemberBitMask creation, TeamingUUIDType* uuid = nullptr) {
    // Member 0 is the reference the other UUIDs are compared with. A failed ASSERT here or in the
    // loop leaves only this helper, with uuid unwritten, so a caller that goes on to use uuid must
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ObjectStoreType first{};
    ASSERT_TRUE(memberStore(0, key, first));
    for (size_t i = 0; i < count; ++i) {
      ObjectStoreType store{};
      ASSERT_TRUE(memberStore(i, key, store)) << i;
      EXPECT_EQ(0, std::memcmp(&first.ObjectStoreTeaming.TeamedObjectStoreUUID,
                               &store.ObjectStoreTeaming.TeamedObjectStoreUUID, sizeof(TeamingUUIDType)));
      // The position in the team and the recorded index must agree, which ties this check to the
      // order in which policy() fills its table.
      EXPECT_EQ(i, store.ObjectStoreTeaming.TeamMemberIndex);
      EXPECT_EQ(creation, store.ObjectStoreTeaming.CreationTeamMemberBitMask) << i;
      EXPECT_TRUE(store.TeamingPolicy.IsTeamed) << i;
      EXPECT_EQ(count, store.TeamingPolicy.TeamMembers.NumTeamMembers) << i;
    }
    if (uuid) *uuid = first.ObjectStoreTeaming.TeamedObjectStoreUUID;
  }

  // A policy over the first count members of the team.
  TeamingPolicyType policy(size_t count) const {
    // Entries from count onwards stay zeroed and so unconfigured. Entry i describes team member i,
    // and tests that need a wrong table start from this one and alter a single thing.
    TeamingPolicyType p{};
    p.IsTeamed = 1;
    p.TeamMembers.NumTeamMembers = static_cast<uint8_t>(count);
    for (size_t i = 0; i < count; ++i) {
      TeamMemberType& m = p.TeamMembers.TeamMember[i];
      m.Configured = true;
      setString(m.ServerAddress, team_.address(i));
      // The ports are the same for each member; the entries differ by address alone.
      m.ServerAddress.ServerCommandPort = kTeamCommandPort;
      m.ServerAddress.ServerDataPort = kTeamDataPort;
    }
    return p;
  }

  ErrorNum create(const std::string& key, const TeamingPolicyType& teaming) {
    KeyType storeKey{};
    setString(storeKey, key);
    StringType description{}, dedupe{};
    setString(description, "team store");
    // The policies other than teaming stay zeroed, so between two calls only the key and the
    // member table can account for a different result.
    WritePolicyType write{};
    QuotaPolicyType quota{};
    JobRetentionPolicyType retention{};
    StorageEncryptionPolicyType encryption{};
    return osCltTeamCmd_CreateObjectStore(command_, &credentials_, &storeKey, &description, &write, &quota, &retention,
                                          &encryption, &teaming, &dedupe);
  }

  ErrorNum modify(const std::string& key, const TeamingPolicyType& teaming) {
    KeyType storeKey{};
    setString(storeKey, key);
    StringType description{};
    setString(description, "team store");
    WritePolicyType write{};
    QuotaPolicyType quota{};
    JobRetentionPolicyType retention{};
    return osCltTeamCmd_ModifyObjectStore(command_, &credentials_, &storeKey, &description, &write, &quota, &retention,
                                          0, &teaming);
  }

  ErrorNum remove(const std::string& key) {
    KeyType storeKey{};
    setString(storeKey, key);
    return osCltTeamCmd_DeleteObjectStore(command_, &credentials_.ClientCredentials, &storeKey);
  }
};

TEST_F(TeamedStoresTest, ListingMergesTheMembersRecords) {
  ASSERT_NO_FATAL_FAILURE(startTeam(3));
  ASSERT_EQ(0, open(1));
  CompoundListHandleType handle{};
  Page page;
  ASSERT_EQ(0, list("team", true, handle, page));
  EXPECT_EQ(1u, page.count);
  EXPECT_FALSE(page.partial);
  EXPECT_EQ(600u, page.stores[0].ObjectStoreStatus.UserDataStored);
  // Bit i stands for member i, so 0x7, binary 111, means members 0, 1 and 2.
  EXPECT_EQ(0x7u, page.stores[0].ObjectStoreTeaming.CreationTeamMemberBitMask);
  EXPECT_EQ(0x7u, page.consistency[0].ListTeamMemberBitMask);
  EXPECT_FALSE(page.consistency[0].ObjectStoreUUIDInconsistency);
  const ObjectStoreProperties zero{};
  // Page starts zeroed as well, so this holds as long as the teamed listing puts nothing but zeros
  // in the properties.
  EXPECT_EQ(0, std::memcmp(&zero, &page.properties[0], sizeof zero));
  EXPECT_TRUE(handle.IsTeamed);
  EXPECT_EQ(0x7u, handle.TeamMemberBitMask);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(handle.ListHandle[i].OrderedByUUID) << i;

  // The next page goes on from the handle; nothing further is there.
  Page next;
  ASSERT_EQ(0, list("team", true, handle, next));
  EXPECT_EQ(0u, next.count);

  ServerPropertiesType properties{};
  StringType version{};
  setString(version, "1.0");
  ASSERT_EQ(0, osCltTeamCmd_GetServerProperties(command_, &credentials_.ClientCredentials, &version, &properties));
  // The store counts once for the team although three members list it, so the figure is not a sum
  // over the members.
  EXPECT_EQ(1u, properties.NumObjectStores);
}

TEST_F(TeamedStoresTest, ListingTakesOnlyTheSessionsStoreByExactKey) {
  ASSERT_NO_FATAL_FAILURE(startTeam(2));
  ASSERT_EQ(0, open(0));
  CompoundListHandleType handle{};
  Page page;
  // Each of the two calls breaks one condition: here the key is right but the match is not exact,
  // below the match is exact but the key is another store's.
  EXPECT_EQ(OSCLT_ERR_INVALID_OBJECTSTORE_KEY_FILTER, list("team", false, handle, page));
  EXPECT_TRUE(logHas("The Object Store Key Filter does not have the Exact Match Only flag set."));
  EXPECT_EQ(OSCLT_ERR_INVALID_OBJECTSTORE_KEY_FILTER, list("other", true, handle, page));
  EXPECT_EQ(0u, page.count);
  const CompoundListHandleType blank{};
  // Neither refusal may leave anything in the handle, or a later call would take it for a listing
  // already under way.
  EXPECT_EQ(0, std::memcmp(&blank, &handle, sizeof blank));
}

TEST_F(TeamedStoresTest, TeamedHandleFitsNoOtherSession) {
  ASSERT_NO_FATAL_FAILURE(startTeam(3));
  ASSERT_EQ(0, open(0));
  CompoundListHandleType handle{};
  Page page;
  // This handle is issued by a session with three open members and so carries their mask, 0x7.
  ASSERT_EQ(0, list("team", true, handle, page));

  // The same store with another set of open members.
  team_.kill(2);
  options_.AllowDegradedOperation = true;
  ASSERT_EQ(0, open(0));
  // The attempts work on copies, so whatever a refused call does to its handle cannot influence
  // the next attempt.
  CompoundListHandleType carried = handle;
  EXPECT_EQ(OSCLT_ERR_INVALID_LIST_HANDLE, list("team", true, carried, page));

  // A session on one server: refused before anything is sent.
  ASSERT_EQ(0, openPlain(0));
  carried = handle;
  ObjectStoreListFilterType filter{};
  filter.KeyFilter.ExactMatch = true;
  setString(filter.KeyFilter.Key, "team");
  EXPECT_EQ(OSCLT_ERR_INVALID_LIST_HANDLE,
            osCltTeamCmd_ListObjectStores(command_, &credentials_.ClientCredentials, &filter, 2, page.stores,
                                          page.properties, nullptr, &carried, &page.partial, &page.count));
  EXPECT_TRUE(logHas("Compound List Handle has IsTeamed=1 in non-teamed mode."));
}

TEST_F(TeamedStoresTest, BootstrapCreatesTheStoreOnEveryMemberAndBindsTheSession) {
  ASSERT_NO_FATAL_FAILURE(startTeam(Team{3, {}, {}, true}));
  ASSERT_EQ(0, open(0, ""));
  ASSERT_EQ(0, create("made", policy(3)));
  // The stored key is read by its StringSize, not up to a terminator. The session was opened
  // without this key, so finding it here shows that the creation bound the session.
  EXPECT_EQ(std::string("made"), std::string(command_->ObjectStoreKey.String, command_->ObjectStoreKey.StringSize));
  EXPECT_EQ(0x7u, command_->OnlineTeamMemberBitMask);
  EXPECT_EQ(0x7u, command_->CreationTeamMemberBitMask);

  expectTeamedOn("made", 3, 0x7);
  // Bound: no second creation in this session.
  EXPECT_EQ(OSCLT_CLTERR_OPERATION_SUPPORTED_ONLY_IN_TEAMING_BOOTSTRAP_MODE, create("again", policy(3)));
  // Being refused because the session is already bound is not a failed bootstrap; compare the
  // duplicate key test, where the flag is set.
  EXPECT_FALSE(command_->FailedBootstrap);
  // A fresh bootstrap session deletes nothing.
  ASSERT_EQ(0, open(1, ""));
  EXPECT_EQ(OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_BOOTSTRAP_MODE, remove("made"));
  // A normal session on the new store lists it and deletes it everywhere.
  ASSERT_EQ(0, open(2, "made"));
  ASSERT_EQ(0, remove("made"));
  ObjectStoreType gone{};
  // The members are asked singly because one copy left behind on any of them would mean the
  // deletion was incomplete.
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(memberStore(i, "made", gone)) << i;
}

TEST_F(TeamedStoresTest, BootstrapThroughTheCommandInterface) {
  ASSERT_NO_FATAL_FAILURE(startTeam(Team{3, {}, {}, true}));
  CommandSessionHandle session = nullptr;
  ASSERT_EQ(0, openCommandInterface(0, "", true, &session));
  KeyType key{};
  setString(key, "made");
  StringType description{}, dedupe{};
  setString(description, "team store");
  const WritePolicyType write{1};
  const QuotaPolicyType quota{};
  const JobRetentionPolicyType retention{};
  const StorageEncryptionPolicyType encryption{};
  const TeamingPolicyType three = policy(3);
  EXPECT_EQ(0, osCltCmd_CreateObjectStore(&session, &key, &description, &write, &quota, &retention, &encryption, &three,
                                          &dedupe));
  EXPECT_EQ(OSCLT_CLTERR_OPERATION_SUPPORTED_ONLY_IN_TEAMING_BOOTSTRAP_MODE,
            osCltCmd_CreateObjectStore(&session, &key, &description, &write, &quota, &retention, &encryption, &three,
                                       &dedupe));
  // Closing must succeed even though the last command on the session was refused. The members are
  // then checked through sessions of their own.
  EXPECT_EQ(0, osCltCmd_CloseCommandSession(&session));
  expectTeamedOn("made", 3, 0x7);
}

TEST_F(TeamedStoresTest, KeyOneMemberHoldsIsRefusedBeforeAnyCreates) {
  ASSERT_NO_FATAL_FAILURE(startTeam(Team{3, {}, {{1, {"--store", "made"}}}, true}));
  ASSERT_EQ(0, open(0, ""));
  EXPECT_EQ(OSCLT_ERR_DUPLICATE_OBJECTSTORE_KEY, create("made", policy(3)));
  EXPECT_TRUE(logHas("duplicate store found : made."));
  ObjectStoreType store{};
  // Members 0 and 2 lie on either side of the one holding the key, so a creation sent out in index
  // order, ascending or descending, before the duplicate was noticed would show up on one of them.
  EXPECT_FALSE(memberStore(0, "made", store));
  EXPECT_FALSE(memberStore(2, "made", store));
  // Even a refusal that created nothing puts the session in the failed state.
  EXPECT_TRUE(command_->FailedBootstrap);
}

TEST_F(TeamedStoresTest, MemberFailingItsCreateLeavesTheOthersAndTheBootstrapFailed) {
  ASSERT_NO_FATAL_FAILURE(startTeam(Team{3, {}, {{1, {"--fault", "37:1:status:2200"}}}, true}));
  ASSERT_EQ(0, open(0, ""));
  const ErrorNum status = create("made", policy(3));
  EXPECT_NE(0, status);
  // The call returns the failing member's own error, the one recorded in its slot of
  // transportErrors_, while the slots of the other two stay 0.
  EXPECT_EQ(status, transportErrors_[1]);
  EXPECT_EQ(0, transportErrors_[0]);
  EXPECT_EQ(0, transportErrors_[2]);
  EXPECT_TRUE(command_->FailedBootstrap);
  // Member 1 refused and made nothing; the others keep what they made.
  ObjectStoreType store{};
  // Nothing is rolled back: after a partial failure the store exists on members 0 and 2 and has to
  // be dealt with there.
  EXPECT_TRUE(memberStore(0, "made", store));
  EXPECT_FALSE(memberStore(1, "made", store));
  EXPECT_TRUE(memberStore(2, "made", store));
  // No member holds "other", so the refusal comes from the session's error state and not from a
  // duplicate key.
  EXPECT_EQ(OSCLT_CLTERR_TEAMING_BOOTSTRAP_MODE_IN_ERROR_STATE, create("other", policy(3)));
}

TEST_F(TeamedStoresTest, NormalModifyKeepsTheMemberTable) {
  ASSERT_NO_FATAL_FAILURE(startTeam(3));
  ASSERT_EQ(0, open(0));
  // Sending the unchanged table is accepted, which makes the altered table the only reason for the
  // two refusals that follow.
  ASSERT_EQ(0, modify("team", policy(3)));
  TeamingPolicyType moved = policy(3);
  // A different data port on one entry is enough to count as another member, even with the address
  // and the number of members unchanged.
  moved.TeamMembers.TeamMember[2].ServerAddress.ServerDataPort = kTeamDataPort + 1;
  EXPECT_EQ(OSCLT_ERR_INVALID_OBJECTSTORE_TEAMING, modify("team", moved));
  EXPECT_TRUE(logHas("Attempt to change team members."));
  EXPECT_EQ(OSCLT_ERR_INVALID_OBJECTSTORE_TEAMING, modify("team", policy(2)));
  EXPECT_TRUE(logHas("Attempt to change number of team members to 2 from 3."));
}

TEST_F(TeamedStoresTest, DegradedSessionChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(startTeam(3));
  team_.kill(2);
  options_.AllowDegradedOperation = true;
  ASSERT_EQ(0, open(0));
  ASSERT_TRUE(command_->DegradedMode);
  // A healthy session accepts this same policy, so the refusal is due to the missing member alone.
  EXPECT_EQ(OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_DEGRADED_MODE, modify("team", policy(3)));
  EXPECT_TRUE(logHas("Some of the members are offline at the moment."));
  EXPECT_EQ(OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_DEGRADED_MODE, remove("team"));
  ObjectStoreType store{};
  // Member 0 is online and would have lost the store had the refused deletion been sent to the
  // members that can be reached.
  EXPECT_TRUE(memberStore(0, "team", store));
}

// Expansion and contraction run in bootstrap sessions.
TEST_F(TeamedStoresTest, ExpansionAddsAMemberUnderANewIdentity) {
  // Four processes run but the store starts on the first three, so policy(4) adds exactly one
  // member, at index 3.
  ASSERT_NO_FATAL_FAILURE(startTeam(Team{4, {}, {}, false, 3}));
  ASSERT_EQ(0, open(0, ""));
  KeyType key{};
  setString(key, "team");
  TeamingPolicyType four = policy(4);
  ASSERT_EQ(0, osCltTeamCmd_TeamedExpandObjectStore(command_, &credentials_, &key, &four));
  EXPECT_EQ(0xFu, command_->OnlineTeamMemberBitMask);
  EXPECT_EQ(std::string("team"), std::string(command_->ObjectStoreKey.String, command_->ObjectStoreKey.StringSize));
  TeamingUUIDType uuid{};
  // The mask 0xF is expected on the three old members too, so expansion has to rewrite their
  // records and not just create the new one. The wrapper matters: after a fatal failure uuid would
  // still be zero, differ from the seeded value and let the last check pass.
  ASSERT_NO_FATAL_FAILURE(expectTeamedOn("team", 4, 0xF, &uuid));
  // A new identity, not the seeded one.
  const uint8_t seeded[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_NE(0, std::memcmp(uuid.UUID, seeded, sizeof seeded));
}

TEST_F(TeamedStoresTest, ExpansionNeedsNewMembersWhereTheOldOnesAre) {
  ASSERT_NO_FATAL_FAILURE(startTeam(Team{4, {}, {}, false, 3}));
  KeyType key{};
  setString(key, "team");
  ASSERT_EQ(0, open(0, ""));
  TeamingPolicyType same = policy(3);
  EXPECT_EQ(OSCLT_ERR_INVALID_TEAMING_POLICY, osCltTeamCmd_TeamedExpandObjectStore(command_, &credentials_, &key, &same));
  EXPECT_TRUE(logHas("No new members found for expansion."));
  EXPECT_TRUE(command_->FailedBootstrap);

  // The refusal above left the bootstrap failed, so the second case needs a fresh session to reach
  // the check it is about.
  ASSERT_EQ(0, open(0, ""));
  TeamingPolicyType moved = policy(4);
  // The table still names the same four servers, but old member 1 now sits at index 3 and the new
  // server at index 1. Existing members must keep their index, so the comparison stops at index 1.
  std::swap(moved.TeamMembers.TeamMember[1], moved.TeamMembers.TeamMember[3]);
  EXPECT_EQ(OSCLT_ERR_INVALID_TEAMING_POLICY, osCltTeamCmd_TeamedExpandObjectStore(command_, &credentials_, &key, &moved));
  EXPECT_TRUE(logHas("Member mismatch at index 1."));
}

TEST_F(TeamedStoresTest, StoreOnOneServerOfVersionOneIsNotExpanded) {
  ASSERT_NO_FATAL_FAILURE(startTeam(Team{2, {}, {{0, {"--store", "single"}}}, true}));
  ASSERT_EQ(0, open(0, ""));
  KeyType key{};
  setString(key, "single");
  TeamingPolicyType two = policy(2);
  // The member table itself is acceptable here; the version recorded with the store is what rules
  // out the expansion.
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED, osCltTeamCmd_TeamedExpandObjectStore(command_, &credentials_, &key, &two));
  EXPECT_TRUE(logHas("Only store version 2 and above teaming capable. Version : 1."));
}

TEST_F(TeamedStoresTest, ContractionWithTheLeavingMemberOfflineLeavesItAlone) {
  ASSERT_NO_FATAL_FAILURE(startTeam(4));
  team_.kill(3);
  ASSERT_EQ(0, open(0, ""));
  KeyType key{};
  setString(key, "team");
  // The table of current members is left blank, and the contraction below succeeds with it, so the
  // caller need not know the present team.
  const TeamMembersType current{};
  TeamingPolicyType three = policy(3);
  // Without leave to skip it, the offline member fails the call.
  EXPECT_EQ(OSCLT_ERR_SERVER_OFFLINE, osCltTeamCmd_TeamedContractObjectStore(command_, &credentials_, &key, &current,
                                                                             &three, false));
  // The failed call used up the first session. The second attempt differs only in its last
  // argument, which lets the offline member be skipped.
  ASSERT_EQ(0, open(0, ""));
  ASSERT_EQ(0, osCltTeamCmd_TeamedContractObjectStore(command_, &credentials_, &key, &current, &three, true));
  EXPECT_EQ(0x7u, command_->OnlineTeamMemberBitMask);
  // Only members 0 to 2 are checked, since member 3 is not running. Their creation mask shrinks
  // from four members to 0x7 along with the table.
  expectTeamedOn("team", 3, 0x7);
}

TEST_F(TeamedStoresTest, ContractionToOneServerEndsTeaming) {
  ASSERT_NO_FATAL_FAILURE(startTeam(2));
  // The session is opened on member 1, and that is the server left holding the store at the end,
  // while member 0 loses its copy.
  ASSERT_EQ(0, open(1, ""));
  KeyType key{};
  setString(key, "team");
  const TeamMembersType current{};
  // A zeroed policy has IsTeamed at 0, so the target of this contraction is a store with no team
  // at all.
  const TeamingPolicyType none{};
  ASSERT_EQ(0, osCltTeamCmd_TeamedContractObjectStore(command_, &credentials_, &key, &current, &none, false));
  EXPECT_FALSE(command_->TeamingMode);
  // The surviving server was member 1, yet the session now counts it as index 0: its descriptor
  // sits in slot 0 and the remaining slots read -1.
  EXPECT_EQ(0u, command_->InitialTeamMemberIndex);
  int32_t fds[OSCLT_MAXIMUM_TEAM_MEMBERS];
  ASSERT_EQ(0, osCltTeamCmd_GetTransportFDs(command_, fds));
  EXPECT_GE(fds[0], 0);
  for (uint32_t i = 1; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) EXPECT_EQ(-1, fds[i]) << i;
  ObjectStoreType store{};
  EXPECT_FALSE(memberStore(0, "team", store));
  ASSERT_TRUE(memberStore(1, "team", store));
  EXPECT_FALSE(store.TeamingPolicy.IsTeamed);
}

TEST_F(TeamedStoresTest, ContractionKeepsOnlyConfiguredMembers) {
  // Member 1 carries the altered state and is one of the two that policy(2) keeps, so the
  // contraction is refused although the member leaving, number 2, was started normally.
  ASSERT_NO_FATAL_FAILURE(startTeam(Team{3, {{1, "state=2"}}}));
  ASSERT_EQ(0, open(0, ""));
  KeyType key{};
  setString(key, "team");
  const TeamMembersType current{};
  TeamingPolicyType two = policy(2);
  EXPECT_EQ(OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL,
            osCltTeamCmd_TeamedContractObjectStore(command_, &credentials_, &key, &current, &two, false));
  EXPECT_TRUE(logHas("Teamed object store is not in an acceptable state."));
}

}  // namespace
}  // namespace lodestar_team_test
