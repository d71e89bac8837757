// Teamed objects through the public command interface over member
// processes: listing in teaming-UUID order, create, modify and delete on
// every member that holds an object, and spreading an object to more
// members or withdrawing it from some.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "TeamFixture.h"
#include "mod_command/CommandSession.h"
#include "mod_lib/ClientTypePredicates.h"

namespace lodestar_team_test {
namespace {

using lodestar_test::setString;

// Object k's teamed UUID: spread over the UUID space, unlike the order of k.
std::string objectUUID(uint32_t k) {
  // Eight hex digits of scrambled k, sixteen zeros and eight digits of k make 32 characters plus
  // the terminator. The product wraps at 32 bits, so k = 0, 1, 2 begin 5bd1e995, c5e69024,
  // 67bf1af7: object 2 sorts between 0 and 1. The tail holds k itself, which keeps the UUIDs
  // distinct.
  char text[33];
  std::snprintf(text, sizeof text, "%08x0000000000000000%08x", (k * 2654435761u) ^ 0x5bd1e995u, k);
  return text;
}

// A member's --teamed-object of store "team".
std::vector<std::string> seeded(const std::string& key, const std::string& fields) {
  return {"--teamed-object", "team/" + key + "," + fields};
}

// Adds to the end and keeps what is there, so one member can be given several --teamed-object
// arguments as well as a fault.
void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Holds one command-interface session at a time and wraps each call on it with store "team" filled
// in. Tests change objects through that session, then use memberObject to look at a single
// member's copy, which shows what the merged team listing would hide.
class TeamedObjectsTest : public TeamFixture {
 protected:
  // The session goes first, while the fixture it was opened through is still intact.
  void TearDown() override {
    closePublic();
    TeamFixture::TearDown();
  }

  // A session on store "team" through the command interface.
  ErrorNum openPublic(size_t through, bool teamed = true) {
    // A test may open several times, for instance after killing a member. Without this close the
    // old handle would be overwritten and lost.
    closePublic();
    return openCommandInterface(through, "team", teamed, &session_);
  }
  void closePublic() {
    // The handle is passed by address. Tests that close early reach this again from TearDown, so
    // the null check relies on the close having cleared session_.
    if (session_) osCltCmd_CloseCommandSession(&session_);
  }

  // Starts from a zeroed key, so the bytes beyond the text are defined.
  static KeyType key(const std::string& text) {
    KeyType k{};
    setString(k, text);
    return k;
  }

  // Mode, tags and meta are all zero or empty: what the tests check on a created object is its
  // teaming record, not its attributes.
  ErrorNum create(const std::string& object) {
    const KeyType store = key("team"), name = key(object);
    const StorageModeType mode{};
    const TagListType tags{};
    const BufferType meta{};
    return osCltCmd_CreateObject(&session_, &store, &name, &mode, &tags, &meta);
  }
  // Sends the tag as the whole tag list, along with an empty meta buffer.
  ErrorNum modify(const std::string& object, const std::string& tag) {
    const KeyType store = key("team"), name = key(object);
    TagListType tags{};
    setString(tags, tag);
    const BufferType meta{};
    return osCltCmd_ModifyObjectMeta(&session_, &store, &name, &tags, &meta);
  }
  ErrorNum remove(const std::string& object) {
    const KeyType store = key("team"), name = key(object);
    return osCltCmd_DeleteObject(&session_, &store, &name);
  }
  // The mask names the complete set of members wanted afterwards, not the ones to add: an object
  // on members 0 and 1 is spread to member 2 with 0x7.
  ErrorNum expand(const std::string& object, TeamMemberBitMask members) {
    const KeyType store = key("team"), name = key(object);
    return osCltCmd_TeamedExpandObject(&session_, &store, &name, members);
  }
  // Here too the mask is the resulting set, so its bits are the members that keep the object; 0x3
  // on a three-member object withdraws it from member 2.
  ErrorNum contract(const std::string& object, TeamMemberBitMask members) {
    const KeyType store = key("team"), name = key(object);
    return osCltCmd_TeamedContractObject(&session_, &store, &name, members);
  }

  // Output room for one listing call: size rows with their consistency records, and an optional
  // meta area shared by the rows. partial and count start at true and 99, so a test expecting
  // false or 0 fails if the call leaves them unwritten. metaArea must stay declared before meta,
  // whose initializer takes its address.
  struct Page {
    explicit Page(uint32_t size, uint32_t metaBytes = 0)
        : objects(size), consistency(size), metaArea(metaBytes), meta{metaBytes, metaBytes ? metaArea.data() : nullptr} {}
    std::vector<ObjectType> objects;
    std::vector<ObjectTeamingListConsistencyStatusType> consistency;
    std::vector<uint8_t> metaArea;
    BufferType meta;
    bool partial = true;
    uint32_t count = 99;
  };
  // A zeroed handle starts a listing, and the same handle passed again continues it. A non-empty
  // exact narrows the filter to that one key.
  ErrorNum list(CompoundListHandleType& handle, Page& page, bool increasing = true, const std::string& exact = "") {
    const KeyType store = key("team");
    ObjectListFilterType filter{};
    if (!exact.empty()) {
      filter.KeyFilter.ExactMatch = true;
      setString(filter.KeyFilter.Key, exact);
    }
    // BufferSize goes in as the room available and comes back as the bytes used, for example 250
    // in and 200 out. Setting it again gives a reused page its full room back.
    page.meta = BufferType{static_cast<uint32_t>(page.metaArea.size()), page.metaArea.empty() ? nullptr : page.metaArea.data()};
    return osCltCmd_ListObjects(&session_, &store, &filter, !page.metaArea.empty(), increasing,
                                static_cast<uint32_t>(page.objects.size()), page.objects.data(), page.consistency.data(),
                                &page.meta, &handle, &page.partial, &page.count);
  }

  // Member i's own record of the object, through a session on it alone.
  bool memberObject(size_t i, const std::string& object, ObjectType& record) {
    // A separate session on member i alone, so the answer is that member's own and session_ stays
    // as it was. False covers a failed open or listing as well as an absent object, so a test
    // expecting absence needs member i to be running.
    ClientTeamingCmdContextType* plain = openAlone(i);
    if (!plain) return false;
    ObjectListFilterType filter{};
    filter.KeyFilter.ExactMatch = true;
    setString(filter.KeyFilter.Key, object);
    const KeyType store = key("team");
    BufferType meta{};
    CompoundListHandleType handle{};
    bool partial = false;
    uint32_t count = 0;
    // Asks for one row without meta, hence the empty buffer. The consistency array may be null
    // here because this session is not a teamed one.
    const ErrorNum status = osCltTeamCmd_ListObjects(plain, &credentials_.ClientCredentials, &store, &filter, false,
                                                     true, 1, &record, nullptr, &meta, &handle, &partial, &count);
    osCltTeamCmd_CloseCommandSession(&plain);
    return status == 0 && count == 1;
  }

  // Member i's status from the latest command on session_; read it before issuing another.
  int32_t memberStatus(size_t i) const { return session_->TransportErrors[i]; }

  CommandSessionHandle session_ = nullptr;
};

// Compares all the bytes, so two blank UUIDs count as equal; a test that needs a real identity has
// to check for blank separately.
bool sameUUID(const TeamingUUIDType& a, const TeamingUUIDType& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(TeamedObjectsTest, CreateGivesEveryOnlineMemberOneCopyUnderOneIdentity) {
  // The fourth UUID the initial member hands out is refused: a create that
  // asked for one before finding the duplicate would meet it.
  Team team{3};
  // The create of "made" has to succeed with fewer than four UUIDs, which leaves the fault waiting
  // for whichever request comes fourth.
  team.Extra[0] = {"--fault", "64:4:status:2200"};
  ASSERT_NO_FATAL_FAILURE(startTeam(team));
  ASSERT_EQ(0, openPublic(0));
  ASSERT_EQ(0, create("made"));
  ObjectType first{};
  ASSERT_TRUE(memberObject(0, "made", first));
  // Without this check, three copies that all had a blank UUID would pass the comparisons below.
  EXPECT_FALSE(osCltRelOps_IsBlankTeamingUUID(&first.ObjectTeaming.TeamedObjectUUID));
  for (size_t i = 0; i < 3; ++i) {
    ObjectType copy{};
    ASSERT_TRUE(memberObject(i, "made", copy)) << i;
    const ObjectTeamingType& t = copy.ObjectTeaming;
    EXPECT_TRUE(sameUUID(first.ObjectTeaming.TeamedObjectUUID, t.TeamedObjectUUID)) << i;
    // Bit i stands for member i, so 0x7 is members 0, 1 and 2.
    EXPECT_EQ(0x7u, t.CreationTeamMemberBitMask) << i;
    EXPECT_EQ(0x7u, t.MetaLastModifiedTeamMemberBitMask) << i;
    EXPECT_EQ(0x7u, t.DataLastModifiedTeamMemberBitMask) << i;
    EXPECT_EQ(0u, t.DataSegmentDuplication) << i;
  }
  EXPECT_EQ(OSCLT_ERR_DUPLICATE_OBJECT_KEY, create("made"));
  EXPECT_TRUE(logHas("Attempt to create duplicate object."));
  // This failure shows that the fault was still pending, and so that the duplicate create above
  // had not used it up.
  EXPECT_NE(0, create("next"));  // the first to ask for a UUID since
}

TEST_F(TeamedObjectsTest, CreateSetAndRedundancyRefusals) {
  struct Case {
    const char* name;
    const char* store;            // extra fields of every member's store
    std::vector<size_t> killed;   // before a degraded open
    bool redundancyOff;
    ErrorNum expected;
    const char* text;
  };
  // The restriction 4 is bit 2, member 2 alone; with that member killed the online set is 3, and 4
  // & 3 leaves nobody to create on. A duplication of 1 asks for a second copy, which one online
  // member cannot give. In the last case enough members are online, but their servers have the
  // capability switched off.
  const Case cases[] = {
      {"restriction to a killed member", "restrict=4", {2}, false, OSCLT_CLTERR_RESTRICTION_REMOVES_ALL_TEAM_MEMBERS,
       "bitMaskOfTeamMembersOnWhichToCreate is zero."},
      {"duplication with one member online", "duplication=1", {1, 2}, false, OSCLT_CLTERR_INSUFFICIENT_REDUNDANCY,
       "Not enough team members to support requested redundancy requirements."},
      {"duplication the servers cannot keep", "duplication=1", {}, true, OSCLT_ERR_INVALID_TEAMING_POLICY,
       "Redundant writes not supported. Requested DataSegmentDuplication value : 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closePublic();
    // Each case needs its own store settings, so the previous team is stopped before the next
    // starts, and its session is closed before that.
    team_.stop();
    Team team{3};
    for (size_t i = 0; i < 3; ++i) {
      team.SeedExtra[i] = c.store;
      if (c.redundancyOff) team.Extra[i] = {"--capability-off", "teaming-redundancy"};
    }
    ASSERT_NO_FATAL_FAILURE(startTeam(team));
    for (size_t k : c.killed) team_.kill(k);
    // Permits the open with members missing. The cases that kill nobody keep the strict setting.
    options_.AllowDegradedOperation = !c.killed.empty();
    ASSERT_EQ(0, openPublic(0));
    EXPECT_EQ(c.expected, create("made"));
    EXPECT_TRUE(logHas(c.text));
    ObjectType record{};
    // Member 0 is never among the killed, so a false result here means that the refused create
    // left nothing on it.
    EXPECT_FALSE(memberObject(0, "made", record));
  }
}

TEST_F(TeamedObjectsTest, CreateRefusedByOneMemberIsUndoneOnTheOthers) {
  Team team{3};
  team.Extra[2] = {"--fault", "41:1:status:2200"};
  ASSERT_NO_FATAL_FAILURE(startTeam(team));
  ASSERT_EQ(0, openPublic(0));
  const ErrorNum status = create("made");
  EXPECT_NE(0, status);
  // The caller gets the status of the member that refused. The zeros expected for the other two
  // show that they had accepted the create, so their copies had to be removed afterwards.
  EXPECT_EQ(status, memberStatus(2));
  EXPECT_EQ(0, memberStatus(0));
  EXPECT_EQ(0, memberStatus(1));
  for (size_t i = 0; i < 3; ++i) {
    ObjectType record{};
    EXPECT_FALSE(memberObject(i, "made", record)) << i;
  }
  // The same absence seen through the team: the listing succeeds with no rows and is complete.
  CompoundListHandleType handle{};
  Page page(4);
  ASSERT_EQ(0, list(handle, page));
  EXPECT_EQ(0u, page.count);
  EXPECT_FALSE(page.partial);
}

// 250 objects, each on one, two or three members.
Team spreadTeam(uint32_t objects) {
  Team team{3};
  for (uint32_t k = 0; k < objects; ++k) {
    // Three patterns in turn: k = 0 goes to members 0, 1 and 2, k = 1 to members 0 and 1, k = 2 to
    // members 1 and 2. Member 1 holds all the objects, while members 0 and 2 each lack about a
    // third, so their pages cover different stretches of the UUID order and have to be merged.
    const TeamMemberBitMask holders = k % 3 == 0 ? 0x7 : k % 3 == 1 ? 0x3 : 0x6;
    char creation[8];
    // The creation field is written in hex without a prefix. It equals the set of members really
    // seeded, so none of these objects counts as inconsistent.
    std::snprintf(creation, sizeof creation, "%llx", static_cast<unsigned long long>(holders));
    for (size_t i = 0; i < 3; ++i) {
      if (holders & (1u << i)) {
        append(team.Extra[i], seeded("o" + std::to_string(k), "uuid=" + objectUUID(k) + ",creation=" + creation));
      }
    }
  }
  return team;
}

TEST_F(TeamedObjectsTest, PagesGiveEveryObjectOnceInUUIDOrderBothWays) {
  constexpr uint32_t kObjects = 250;
  ASSERT_NO_FATAL_FAILURE(startTeam(spreadTeam(kObjects)));
  ASSERT_EQ(0, openPublic(1));
  std::set<std::string> expected;
  for (uint32_t k = 0; k < kObjects; ++k) expected.insert(objectUUID(k));
  for (const bool increasing : {true, false}) {
    SCOPED_TRACE(increasing ? "ascending" : "descending");
    CompoundListHandleType handle{};
    std::vector<std::string> seen;
    // With 7 rows a page, 250 objects take at least 36 calls: 35 full pages make 245, and 5
    // remain. The limit of 100 leaves room for short pages yet stops a listing that never ends.
    for (int pages = 0; pages < 100; ++pages) {
      Page page(7);
      ASSERT_EQ(0, list(handle, page, increasing));
      for (uint32_t r = 0; r < page.count; ++r) {
        const ObjectType& o = page.objects[r];
        char text[33];
        // Two digits per byte, first byte first, so comparing the texts gives the same order as
        // comparing the UUID bytes.
        for (int b = 0; b < 16; ++b) std::snprintf(text + 2 * b, 3, "%02x", o.ObjectTeaming.TeamedObjectUUID.UUID[b]);
        seen.push_back(text);
        EXPECT_EQ(page.consistency[r].ListTeamMemberBitMask, o.ObjectTeaming.CreationTeamMemberBitMask);
        EXPECT_FALSE(page.consistency[r].BitMaskInconsistency);
      }
      if (!page.partial) break;
      // A page that promises more but brings no rows would make no progress.
      ASSERT_GT(page.count, 0u);
    }
    // The count together with the set comparison rules out both a repeated and a missing object;
    // either check alone could miss one of them.
    ASSERT_EQ(kObjects, seen.size());
    EXPECT_EQ(expected, std::set<std::string>(seen.begin(), seen.end()));
    for (size_t r = 1; r < seen.size(); ++r) {
      EXPECT_TRUE(increasing ? seen[r - 1] < seen[r] : seen[r - 1] > seen[r]) << r;
    }
  }
}

TEST_F(TeamedObjectsTest, RowWhoseMetaDoesNotFitComesOnTheNextPage) {
  // One object per member, 100 bytes of meta each: every member's page
  // fits the caller's 250 bytes, the three rows together do not.
  Team team{3};
  // Two hex digits per byte: 200 characters are 100 bytes of meta.
  const std::string meta(2 * 100, 'a');
  for (uint32_t k = 0; k < 3; ++k) {
    team.Extra[k] = seeded("m" + std::to_string(k),
                           "uuid=" + objectUUID(k) + ",creation=" + std::to_string(1u << k) + ",meta=" + meta);
  }
  ASSERT_NO_FATAL_FAILURE(startTeam(team));
  ASSERT_EQ(0, openPublic(0));
  CompoundListHandleType handle{};
  // There is room for three rows but not for their 300 bytes of meta, so the meta area ends the
  // page after two rows and 200 bytes.
  Page page(3, 250);
  ASSERT_EQ(0, list(handle, page));
  EXPECT_EQ(2u, page.count);
  EXPECT_TRUE(page.partial);
  EXPECT_EQ(200u, page.meta.BufferSize);
  EXPECT_EQ(100u, page.objects[1].Meta.BufferSize);
  Page next(3, 250);
  // Here the handle must lead back to the row left out, although the page of the member holding it
  // had fitted in the first call.
  ASSERT_EQ(0, list(handle, next));
  EXPECT_EQ(1u, next.count);
  EXPECT_FALSE(next.partial);
  EXPECT_EQ(100u, next.meta.BufferSize);
  // Rows come in UUID order, which is not the order of the keys, so the keys are collected into a
  // set rather than compared by position.
  std::set<std::string> keys;
  for (uint32_t r = 0; r < 2; ++r) keys.insert(page.objects[r].Key.String);
  keys.insert(next.objects[0].Key.String);
  EXPECT_EQ((std::set<std::string>{"m0", "m1", "m2"}), keys);
}

TEST_F(TeamedObjectsTest, ExactKeyUnderTwoIdentities) {
  Team team{3};
  team.Extra[0] = seeded("x", "uuid=" + objectUUID(1) + ",creation=3");
  team.Extra[1] = seeded("x", "uuid=" + objectUUID(2) + ",creation=3");
  ASSERT_NO_FATAL_FAILURE(startTeam(team));
  ASSERT_EQ(0, openPublic(0));
  CompoundListHandleType handle{};
  // Room for two rows lets both identities of "x" come back, and an exact key that matches two
  // objects is refused.
  Page two(2);
  EXPECT_EQ(OSCLT_CLTERR_TEAMED_OBJECT_UUID_INCONSISTENCY, list(handle, two, true, "x"));
  EXPECT_TRUE(logHas("Stitcher returned 2 results but we expected exactly 1."));
  // With room for one row the second identity does not fit, so the call succeeds and partial is
  // the one sign that there is more. The handle is still usable after the refusal above.
  Page one(1);
  ASSERT_EQ(0, list(handle, one, true, "x"));
  EXPECT_EQ(1u, one.count);
  EXPECT_TRUE(one.partial);
}

TEST_F(TeamedObjectsTest, RowMissingOnACreatorIsReportedNotRefused) {
  Team team{3};
  // Created on members 0 and 1 according to its record, but seeded on member 0 alone: the listing
  // finds it under mask 1 where 3 is recorded.
  team.Extra[0] = seeded("half", "uuid=" + objectUUID(1) + ",creation=3");
  ASSERT_NO_FATAL_FAILURE(startTeam(team));
  ASSERT_EQ(0, openPublic(0));
  CompoundListHandleType handle{};
  Page page(4);
  ASSERT_EQ(0, list(handle, page));
  ASSERT_EQ(1u, page.count);
  EXPECT_EQ(0x1u, page.consistency[0].ListTeamMemberBitMask);
  EXPECT_TRUE(page.consistency[0].BitMaskInconsistency);
  EXPECT_FALSE(page.partial);
}

TEST_F(TeamedObjectsTest, HandleFromAnotherMemberSetIsRefused) {
  ASSERT_NO_FATAL_FAILURE(startTeam(spreadTeam(12)));
  ASSERT_EQ(0, openPublic(0));
  CompoundListHandleType handle{};
  Page page(2);
  ASSERT_EQ(0, list(handle, page));
  // The listing must be unfinished, so that the handle holds a real position when it is used
  // again.
  ASSERT_TRUE(page.partial);
  team_.kill(2);
  options_.AllowDegradedOperation = true;
  // The new session has members 0 and 1 online, whereas the handle was made with all three.
  ASSERT_EQ(0, openPublic(0));
  EXPECT_EQ(OSCLT_ERR_INVALID_LIST_HANDLE, list(handle, page));
}

TEST_F(TeamedObjectsTest, DataJobListingOfAStoreWithoutJobs) {
  ASSERT_NO_FATAL_FAILURE(startTeam(3));
  ASSERT_EQ(0, openPublic(1));
  const KeyType store = key("team");
  const ObjectDataJobListFilterType filter{};
  std::vector<ObjectDataJobType> jobs(4);
  std::vector<ObjectDataJobTeamingListConsistencyStatusType> consistency(4);
  CompoundListHandleType handle{};
  bool partial = true;
  uint32_t count = 99;
  ASSERT_EQ(0, osCltCmd_ListObjectDataJobs(&session_, &store, &filter, true, 4, jobs.data(), consistency.data(),
                                           &handle, &partial, &count));
  EXPECT_EQ(0u, count);
  EXPECT_FALSE(partial);
  // A finished listing hands back a blank handle.
  const CompoundListHandleType blank{};
  EXPECT_EQ(0, std::memcmp(&blank, &handle, sizeof blank));
  // On a teamed session the consistency array is required, even when there are no jobs to
  // describe.
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltCmd_ListObjectDataJobs(&session_, &store, &filter, true, 4, jobs.data(),
                                                                    nullptr, &handle, &partial, &count));
}

TEST_F(TeamedObjectsTest, ModifyGivesEveryHolderAFreshMetaIdentity) {
  ASSERT_NO_FATAL_FAILURE(startTeam(3));
  ASSERT_EQ(0, openPublic(2));
  ASSERT_EQ(0, create("made"));
  ObjectType before{};
  // Taken before the change, to show below that the modify replaces the meta UUID but leaves the
  // object's own UUID alone.
  ASSERT_TRUE(memberObject(0, "made", before));
  ASSERT_EQ(0, modify("made", "changed"));
  ObjectType first{};
  ASSERT_TRUE(memberObject(0, "made", first));
  EXPECT_FALSE(sameUUID(before.ObjectTeaming.MetaLastModifiedUUID, first.ObjectTeaming.MetaLastModifiedUUID));
  for (size_t i = 0; i < 3; ++i) {
    ObjectType copy{};
    ASSERT_TRUE(memberObject(i, "made", copy)) << i;
    EXPECT_TRUE(sameUUID(first.ObjectTeaming.MetaLastModifiedUUID, copy.ObjectTeaming.MetaLastModifiedUUID)) << i;
    EXPECT_TRUE(sameUUID(before.ObjectTeaming.TeamedObjectUUID, copy.ObjectTeaming.TeamedObjectUUID)) << i;
    EXPECT_EQ(std::string("changed"), std::string(copy.TagList.String, copy.TagList.StringSize)) << i;
  }
}

TEST_F(TeamedObjectsTest, ModifyOfAnObjectMissingOnACreatorIsRefused) {
  Team team{3};
  // Recorded as created on members 0, 1 and 2 but missing on member 2. A listing would merely
  // report this; a modify refuses it.
  for (size_t i = 0; i < 2; ++i) team.Extra[i] = seeded("part", "uuid=" + objectUUID(1) + ",creation=7");
  ASSERT_NO_FATAL_FAILURE(startTeam(team));
  ASSERT_EQ(0, openPublic(0));
  EXPECT_EQ(OSCLT_CLTERR_TEAMED_OBJECT_BITMASK_INCONSISTENCY, modify("part", "t"));
  EXPECT_TRUE(logHas("Object is not found in all members where it was originally created."));
}

TEST_F(TeamedObjectsTest, DeleteWhereSomeOrAllHoldersLackTheObject) {
  Team team{3};
  // "gone" is lost on member 1; "ghost" is listed by 0 and 1, and each of
  // them answers its delete with not found.
  team.Extra[0] = seeded("gone", "uuid=" + objectUUID(1) + ",creation=7");
  team.Extra[2] = seeded("gone", "uuid=" + objectUUID(1) + ",creation=7");
  for (size_t i = 0; i < 2; ++i) {
    append(team.Extra[i], seeded("ghost", "uuid=" + objectUUID(2) + ",creation=3"));
    // The fault waits for the second delete a member receives, so "gone" has to be removed before
    // "ghost". Another delete ahead of them would shift it to the wrong object.
    append(team.Extra[i], {"--fault", "43:2:status:2309"});
  }
  ASSERT_NO_FATAL_FAILURE(startTeam(team));
  ASSERT_EQ(0, openPublic(0));
  // One holder lacking the object does not fail the delete as long as others still had it; not
  // found is returned when all of them say so, as for "ghost".
  EXPECT_EQ(0, remove("gone"));
  ObjectType record{};
  EXPECT_FALSE(memberObject(0, "gone", record));
  EXPECT_FALSE(memberObject(2, "gone", record));
  EXPECT_EQ(OSCLT_ERR_OBJECT_KEY_NOT_FOUND, remove("ghost"));
  EXPECT_TRUE(logHas("The entire team had a request to delete an invalid object key."));
}

// Object "big" on members 0 and 1 with 1000 bytes, created on both.
Team expansionTeam(const std::string& storeFields = "") {
  Team team{3};
  for (size_t i = 0; i < 2; ++i) {
    team.Extra[i] = seeded("big", "uuid=" + objectUUID(7) + ",creation=3,stored=1000,tags=keep,meta=0102");
    if (!storeFields.empty()) team.SeedExtra[i] = storeFields;
  }
  // Member 2 has no copy of "big" but needs the same store settings as the others, since it is the
  // member the object is expanded to.
  if (!storeFields.empty()) team.SeedExtra[2] = storeFields;
  return team;
}

TEST_F(TeamedObjectsTest, ExpandCopiesTheObjectToTheNewMember) {
  ASSERT_NO_FATAL_FAILURE(startTeam(expansionTeam()));
  ASSERT_EQ(0, openPublic(0));
  ASSERT_EQ(0, expand("big", 0x7));
  ObjectType copy{}, old{};
  ASSERT_TRUE(memberObject(2, "big", copy));
  ASSERT_TRUE(memberObject(0, "big", old));
  EXPECT_EQ(1000u, copy.DataSize);
  EXPECT_EQ(std::string("keep"), std::string(copy.TagList.String, copy.TagList.StringSize));
  EXPECT_EQ(0x7u, copy.ObjectTeaming.CreationTeamMemberBitMask);
  EXPECT_TRUE(sameUUID(old.ObjectTeaming.TeamedObjectUUID, copy.ObjectTeaming.TeamedObjectUUID));
  // The data history travels to old and new members alike.
  EXPECT_TRUE(sameUUID(old.ObjectTeaming.DataLastModifiedUUID, copy.ObjectTeaming.DataLastModifiedUUID));
  // The creation set has grown to 7 while this one stays at 3: an expansion adds a holder without
  // counting as a change of the data.
  EXPECT_EQ(0x3u, old.ObjectTeaming.DataLastModifiedTeamMemberBitMask);
  // A strict lookup takes the expanded object; then nothing is new.
  EXPECT_EQ(OSCLT_ERR_INVALID_TEAMING_POLICY, expand("big", 0x7));
  EXPECT_TRUE(logHas("Ignoring BitMaskInconsistency for object : big (store : team) expansion."));
  EXPECT_TRUE(logHas("There is no new member to expand the object into."));
}

TEST_F(TeamedObjectsTest, ExpandRefusals) {
  // The store setting add=0 is the first figure in the message below, so the expansion is refused
  // although the servers themselves support it.
  ASSERT_NO_FATAL_FAILURE(startTeam(expansionTeam("add=0")));
  ASSERT_EQ(0, openPublic(0));
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED, expand("big", 0x7));
  EXPECT_TRUE(logHas("Store teaming capabilities (0) or server capabilities (1) dont support expansion."));
  // Has to be looked up before the members are killed, since a dead member would give false too.
  ObjectType record{};
  EXPECT_FALSE(memberObject(2, "big", record));
  // A bitmask of no members is refused before anything is sent: no member
  // is left to answer.
  for (size_t i = 0; i < 3; ++i) team_.kill(i);
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, expand("big", 0));
  EXPECT_TRUE(logHas("Invalid parameter : objectExpansionBitmask is NULL."));
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, contract("big", 0));
  EXPECT_TRUE(logHas("Invalid parameter : objectContractionBitmask is NULL."));
}

TEST_F(TeamedObjectsTest, ContractionKeepsEnoughCopies) {
  struct Case {
    const char* name;
    std::string fields[3];  // each member's copy; empty: none
    TeamMemberBitMask to;
    ErrorNum expected;
    uint64_t duplication;  // of the staying copies
  };
  // Already has stored=500. The cases with an empty member append stored=0 after it and depend on
  // the later field winning.
  const std::string full = "uuid=" + objectUUID(3) + ",creation=7,stored=500";
  // With three full copies, a departing member that holds data costs one unit of duplication: from
  // 1, losing one member leaves 0, and losing two would need 2 and is refused. At 0 a member with
  // data cannot leave, but an empty one can. At 2, even the empty member's departure is refused.
  // Keeping all three members changes nothing.
  const Case cases[] = {
      {"duplication 1 to two members", {full + ",duplication=1", full + ",duplication=1", full + ",duplication=1"},
       0x3, 0, 0},
      {"duplication 1 to one member", {full + ",duplication=1", full + ",duplication=1", full + ",duplication=1"},
       0x1, OSCLT_CLTERR_INSUFFICIENT_REDUNDANCY, 0},
      {"duplication 2 with an empty member",
       {full + ",duplication=2", full + ",duplication=2", full + ",duplication=2,stored=0"}, 0x3,
       OSCLT_CLTERR_INSUFFICIENT_REDUNDANCY, 0},
      {"duplication 0 losing an empty member", {full, full, full + ",stored=0"}, 0x3, 0, 0},
      {"duplication 0 losing data", {full, full, full}, 0x3, OSCLT_CLTERR_INSUFFICIENT_REDUNDANCY, 0},
      {"to the current members", {full + ",duplication=1", full + ",duplication=1", full + ",duplication=1"}, 0x7, 0,
       1},
  };
  // One team, case k's object under key "c<k>".
  Team team{3};
  for (size_t k = 0; k < std::size(cases); ++k) {
    for (size_t i = 0; i < 3; ++i) append(team.Extra[i], seeded("c" + std::to_string(k), cases[k].fields[i]));
  }
  ASSERT_NO_FATAL_FAILURE(startTeam(team));
  ASSERT_EQ(0, openPublic(0));
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const std::string object = "c" + std::to_string(k);
    EXPECT_EQ(c.expected, contract(object, c.to));
    for (size_t i = 0; i < 3; ++i) {
      ObjectType record{};
      // A refused contraction must leave all three copies in place; a successful one leaves
      // exactly those in the mask.
      const bool stays = c.expected != 0 || (c.to & (1u << i));
      ASSERT_EQ(stays, memberObject(i, object, record)) << i;
      // The duplication listed for a refused case is a filler and is not compared.
      if (c.expected == 0 && stays) {
        EXPECT_EQ(c.to, record.ObjectTeaming.CreationTeamMemberBitMask) << i;
        EXPECT_EQ(c.duplication, record.ObjectTeaming.DataSegmentDuplication) << i;
      }
    }
  }
  // The empty set, past the command interface's own check.
  closePublic();
  ASSERT_EQ(0, open(0));
  // "c5" is the last case, which kept all its copies, so the object still exists here. Inserting
  // or reordering cases changes which object this key names.
  const KeyType store = key("team"), name = key("c5");
  EXPECT_EQ(OSCLT_CLTERR_INSUFFICIENT_REDUNDANCY,
            osCltTeamCmd_TeamedContractObject(command_, &credentials_.ClientCredentials, &store, &name, 0));
}

TEST_F(TeamedObjectsTest, ContractionWithMetaLimitsBeyondMemoryAsksNoMember) {
  // The limit is 2^58 + 1, and 64 times that is 2^64 + 64, which wraps to 64 bytes. An unchecked
  // product would therefore look like a small, valid allocation.
  Team team = expansionTeam();
  // 64 members' meta areas of this size wrap around 64 bits.
  for (size_t i = 0; i < 3; ++i) append(team.Extra[i], {"--max-meta-per-object", std::to_string((1ull << 58) + 1)});
  ASSERT_NO_FATAL_FAILURE(startTeam(team));
  ASSERT_EQ(0, openPublic(0));
  EXPECT_EQ(OSCLT_CLTERR_MALLOC_FAILURE, contract("big", 0x1));
  ObjectType record{};
  // Member 1 is the one that the contraction to 0x1 would have dropped; its copy and its creation
  // set of 3 are unchanged.
  ASSERT_TRUE(memberObject(1, "big", record));
  EXPECT_EQ(0x3u, record.ObjectTeaming.CreationTeamMemberBitMask);
  // Refused before any member is asked: none is left to answer.
  for (size_t i = 0; i < 3; ++i) team_.kill(i);
  EXPECT_EQ(OSCLT_CLTERR_MALLOC_FAILURE, contract("big", 0x1));
}

TEST_F(TeamedObjectsTest, ChangesOfMembersNeedATeamedSession) {
  ASSERT_NO_FATAL_FAILURE(startTeam(expansionTeam()));
  // The same team, opened without teaming, so the object itself would allow both calls and the
  // kind of session is what refuses them.
  ASSERT_EQ(0, openPublic(0, false));
  EXPECT_EQ(OSCLT_ERR_OPERATION_SUPPORTED_ONLY_IN_TEAMING_MODE, expand("big", 0x7));
  EXPECT_TRUE(logHas("Called osCltTeamCmd_TeamedExpandObject in non-teaming mode."));
  EXPECT_EQ(OSCLT_ERR_OPERATION_SUPPORTED_ONLY_IN_TEAMING_MODE, contract("big", 0x1));
  EXPECT_TRUE(logHas("Called osCltTeamCmd_TeamedContractObject in non-teaming mode."));
}

TEST_F(TeamedObjectsTest, ExpandAndContractCountInTheirSlots) {
  ASSERT_NO_FATAL_FAILURE(startTeam(expansionTeam()));
  CommandAPICallMetricsType before{};
  // The counters accumulate over the whole process, so the test compares two readings instead of
  // expecting fixed totals.
  osCltCmd_GetAccumulatedCommandAPICallMetrics(&before);
  ASSERT_EQ(0, openPublic(0));
  ASSERT_EQ(0, expand("big", 0x7));
  // After the expansion 0x7 is already the current set, so nothing is withdrawn, yet the call
  // still counts.
  ASSERT_EQ(0, contract("big", 0x7));
  closePublic();
  CommandAPICallMetricsType after{};
  osCltCmd_GetAccumulatedCommandAPICallMetrics(&after);
  EXPECT_EQ(1u, after.Count[25] - before.Count[25]);
  EXPECT_EQ(1u, after.Count[26] - before.Count[26]);
  // Ties the literal indexes above to the named slots, so renumbering the slots breaks the build
  // rather than making the test read other counters.
  static_assert(kCmdSlotTeamedExpandObject == 25 && kCmdSlotTeamedContractObject == 26);
}

}  // namespace
}  // namespace lodestar_team_test
