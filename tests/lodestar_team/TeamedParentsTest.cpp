// Clones and parent objects of a teamed data session over member processes:
// the parent open with its checks, merge, open-parent entry and implicit
// close; the clone reconciled to the member that cloned least; parent reads
// by the parent's own region map.
#include <sstream>

#include "DataModel.h"
#include "TeamedDataFixture.h"

namespace lodestar_team_test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kParentSize = 32768;

// Member i's copy of parent `name` of store "team", teamed over all three
// members, with the fields given.
std::vector<std::string> seededParent(const std::string& name, unsigned uuid, const std::string& fields) {
  char id[33];
  std::snprintf(id, sizeof id, "c0%030x", uuid);
  return {"--teamed-object", "team/" + name + ",uuid=" + id + ",creation=7,mode=variable," + fields};
}

Bytes seeded(size_t size) { return lodestar_test::seededBytes(size, lodestar_test::kSeededObjectSeed); }

class TeamedParentsTest : public TeamedDataTest {
 protected:
  // The routing lines are written at DEBUG.
  TeamedParentsTest() { logLevel_ = OSCLT_LOG_LEVEL_DEBUG; }

  ErrorNum openParent(const std::string& name, ObjectType* record = nullptr) {
    auto scratch = std::make_unique<ObjectType>();
    const KeyType k = key(name);
    return osCltTeamData_ObjectOpenParent(team(), credentials(), &k, record ? record : scratch.get());
  }
  ErrorNum closeParent(const std::string& name) {
    const KeyType k = key(name);
    return osCltTeamData_ObjectCloseParent(team(), credentials(), &k);
  }
  // The parents member i's data sessions hold open, from its report.
  uint64_t parentsOpen(size_t i) {
    for (const std::string& line : team_.report(i)) {
      unsigned long long open = 0;
      if (std::sscanf(line.c_str(), "parents team open %llu", &open) == 1) return open;
    }
    ADD_FAILURE() << "member " << i << " reported no parents line";
    return ~0ull;
  }
  void expectParentsOpen(uint64_t count) {
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(count, parentsOpen(i)) << "member " << i;
  }
  const OpenParentObjectEntry* entry(const std::string& name) {
    const KeyType k = key(name);
    for (uint32_t i = 0; i < team()->NumOpenParents; ++i) {
      const KeyType& held = team()->OpenParents[i].ParentObjectKey;
      if (held.StringSize == k.StringSize && std::memcmp(held.String, k.String, k.StringSize) == 0) {
        return &team()->OpenParents[i];
      }
    }
    return nullptr;
  }
  ErrorNum seekToReadParents() {
    uint32_t agreed = 0;
    const ErrorNum status =
        osCltTeamData_ObjectSeekToReadParentExtents(team(), credentials(), false, 1u << 20, &agreed);
    if (status == 0) {
      EXPECT_EQ(1u << 20, agreed);
    }
    return status;
  }
  ErrorNum readParent(const std::string& name, uint64_t offset, uint64_t size, Bytes& out, bool& partial,
                      uint32_t containing = 0) {
    const ObjectKeyExtent extent{key(name), {offset, size}};
    const uint32_t room = containing ? containing : static_cast<uint32_t>(std::min<uint64_t>(size, 1u << 20));
    out.assign(room, 0);
    BufferType buffer{0, out.data()};
    uint64_t regionTime = 0;
    const ErrorNum status =
        osCltTeamData_ObjectReadParentExtentBytes(team(), credentials(), &extent, &partial, &buffer, room, &regionTime);
    out.resize(buffer.BufferSize);
    return status;
  }
  struct Cloned {
    bool partial = true, past = true, notOpen = true;
    uint64_t bytes = 0;
    ObjectKeyExtent bad{};
  };
  ErrorNum clone(const std::vector<ObjectKeyExtent>& parents, const ObjectExtent& child, Cloned& out) {
    return osCltTeamData_ObjectCloneExtent(team(), credentials(), 8, static_cast<uint32_t>(parents.size()),
                                           parents.data(), &child, &out.partial, &out.past, &out.notOpen, &out.bytes,
                                           &out.bad);
  }
  void markLog() { mark_ = logText().size(); }
  std::string logSinceMark() const { return logText().substr(mark_); }
  bool sinceMarkHas(const std::string& text) const { return logSinceMark().find(text) != std::string::npos; }
  // The members that served parent reads since the mark, in order.
  std::vector<unsigned> servers() const {
    std::vector<unsigned> out;
    std::istringstream lines(logSinceMark());
    const std::string marker = "Do   ReadParentExtentBytes: teamMemberIndex=";
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(marker);
      if (at != std::string::npos) out.push_back(std::stoul(line.substr(at + marker.size())));
    }
    return out;
  }
  size_t mark_ = 0;
};

// Object "obj" duplicated once; parent "parent" on all three, Configured and
// as redundant; "lowdup" not duplicated; "unconfigured" not Configured on
// member 1; "nowhere" on no member.
Team checkedParents() {
  Team t{3};
  for (size_t i = 0; i < 3; ++i) {
    t.Extra[i] = seededObject("7", "duplication=1");
    append(t.Extra[i], seededParent("parent", 1, "duplication=1,runs=d" + std::to_string(kParentSize)));
    append(t.Extra[i], seededParent("lowdup", 2, "duplication=0,runs=d" + std::to_string(kParentSize)));
    append(t.Extra[i], seededParent("unconfigured", 3, i == 1 ? "duplication=1,state=2" : "duplication=1"));
  }
  return t;
}

TEST_F(TeamedParentsTest, ParentCopiesAreCheckedMergedAndClosedAgainOnARefusal) {
  ASSERT_NO_FATAL_FAILURE(startTeam(checkedParents()));
  ASSERT_EQ(0, openData(0));
  {
    SCOPED_TRACE("a parent on every member");
    auto record = std::make_unique<ObjectType>();
    ASSERT_EQ(0, openParent("parent", record.get()));
    EXPECT_EQ("parent", std::string(record->Key.String, record->Key.StringSize));
    EXPECT_EQ(OSCMN_CONFIG_STATE_CONFIGURED, record->ConfigState);
    EXPECT_EQ(kParentSize, record->DataSize);
    EXPECT_EQ(3 * kParentSize, record->DataStored);  // every member's copy counted
    EXPECT_EQ(0x7u, record->ObjectTeaming.CreationTeamMemberBitMask);
    EXPECT_TRUE(logHas("numParentObjects : 3, numParentObjectsCoExist : 3, numLogicalParentObjectCopiesAssured : 1."));
    // No scratch pad: no open-parent entry.
    EXPECT_EQ(nullptr, entry("parent"));
    expectParentsOpen(1);
    ASSERT_EQ(0, closeParent("parent"));
    expectParentsOpen(0);
  }
  const struct {
    const char* name;
    ErrorNum status;
    const char* message;
  } refusals[] = {
      {"nowhere", OSCLT_ERR_PARENT_OBJECT_KEY_NOT_FOUND,
       "Zero parent member object (nowhere) coexist with child object."},
      {"unconfigured", OSCLT_ERR_PARENT_OBJECT_NOT_OPERATIONAL,
       "Some parent member object's (unconfigured) are is not operational."},
      {"lowdup", OSCLT_CLTERR_INSUFFICIENT_REDUNDANCY, "Parent lowdup don't have enough redundancy."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    markLog();
    EXPECT_EQ(r.status, openParent(r.name));
    EXPECT_TRUE(sinceMarkHas(r.message));
    EXPECT_TRUE(sinceMarkHas("Implicitly closing parent object : " + std::string(r.name) +
                             " on error : " + std::to_string(r.status) + "."));
    // Closed on every member: a second open is refused for the same reason,
    // not as a parent already open.
    expectParentsOpen(0);
    EXPECT_EQ(r.status, openParent(r.name));
  }
}

// Parent "parent": members 0 and 2 hold 32 KiB of it, member 1 16 KiB;
// parent "other" on every member. Member 2 takes one open parent at a time;
// member 1 claims a byte more than it cloned from its third clone on.
TEST_F(TeamedParentsTest, OneMemberRefusingTheOpenOrCloningLessIsReconciled) {
  Team t{3};
  for (size_t i = 0; i < 3; ++i) {
    t.Extra[i] = seededObject("7");
    append(t.Extra[i], seededParent("parent", 1, "runs=d" + std::to_string(i == 1 ? kParentSize / 2 : kParentSize)));
    append(t.Extra[i], seededParent("other", 2, "runs=d4096"));
  }
  append(t.Extra[1], {"--fault", "58:3:clone-more"});
  append(t.Extra[2], {"--max-open-parents", "4:1"});
  ASSERT_NO_FATAL_FAILURE(startTeam(t));
  ASSERT_EQ(0, openData(0));
  ASSERT_EQ(0, openParent("other"));
  EXPECT_EQ(OSCLT_ERR_MAXIMUM_OPEN_PARENTS, openParent("parent"));
  // The members' answers to the open, not to the close that followed.
  EXPECT_EQ(0, team()->TransportErrors[0]);
  EXPECT_EQ(0, team()->TransportErrors[1]);
  EXPECT_EQ(OSCLT_ERR_MAXIMUM_OPEN_PARENTS, team()->TransportErrors[2]);
  EXPECT_TRUE(logHas("Implicitly closing parent object : parent on error : -3221."));
  expectParentsOpen(1);
  ASSERT_EQ(0, closeParent("other"));
  // Members 0 and 1 would refuse it as open already had they kept it.
  ASSERT_EQ(0, openParent("parent"));
  expectParentsOpen(1);
  EXPECT_TRUE(logHas("Parent object (parent) data size mismatch. Member : 1, Old : 32768, New : 16384"));

  ASSERT_EQ(0, osCltTeamData_ObjectSeekToCloneExtents(team(), credentials(), 0, true, 8));
  Cloned c;
  ASSERT_EQ(0, clone({{key("parent"), {0, kParentSize}}}, {0, kParentSize}, c));
  // Member 1's answer: what it cloned, why it stopped and where.
  EXPECT_EQ(kParentSize / 2, c.bytes);
  EXPECT_TRUE(c.partial);
  EXPECT_FALSE(c.past);
  EXPECT_FALSE(c.notOpen);
  EXPECT_EQ("parent", std::string(c.bad.ObjectKey.String, c.bad.ObjectKey.StringSize));
  EXPECT_EQ(0u, c.bad.ObjectExtent.Offset);
  EXPECT_EQ(kParentSize, c.bad.ObjectExtent.Size);
  EXPECT_TRUE(logHas("Member 1 : BytesCloned 16384 != Expected BytesCloned 32768, minBytesCloned : 32768."));
  EXPECT_TRUE(logHas("Implicitly truncating child at offset : 16384."));
  // Every member's child ends there: the next clone continues from it on
  // all of them, and as they agree no re-seek follows.
  markLog();
  ASSERT_EQ(0, clone({{key("parent"), {0, kParentSize / 2}}}, {kParentSize / 2, kParentSize / 2}, c));
  EXPECT_EQ(kParentSize / 2, c.bytes);
  EXPECT_FALSE(c.partial || c.past || c.notOpen);
  EXPECT_FALSE(sinceMarkHas("Implicitly truncating"));
  std::vector<TeamedObjectRegionType> merged;
  bool partial = true;
  ASSERT_EQ(0, regions(0, kParentSize, merged, &partial));
  EXPECT_FALSE(partial);
  uint64_t covered = 0;
  for (const TeamedObjectRegionType& r : merged) {
    EXPECT_EQ(0x7u, r.TeamMemberHasDataBitmask) << r.TeamedObjectOffset;
    covered += r.Size;
  }
  EXPECT_EQ(kParentSize, covered);
  // A count beyond the child extent would move its end past what was cloned.
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, clone({{key("parent"), {0, 4096}}}, {kParentSize, 4096}, c));
  EXPECT_TRUE(logHas("Member 1 : BytesCloned 4097 above the child extent's 4096 bytes."));
}

TEST_F(TeamedParentsTest, ADegradedSessionRefusesTheCloneSeek) {
  Team t{3};
  for (size_t i = 0; i < 3; ++i) t.Extra[i] = seededObject("7", "duplication=1");
  ASSERT_NO_FATAL_FAILURE(startTeam(t));
  team_.kill(2);
  options_.AllowDegradedOperation = true;
  ASSERT_EQ(0, openData(0));
  ASSERT_TRUE(team()->DegradedMode);
  markLog();
  EXPECT_EQ(OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_DEGRADED_MODE,
            osCltTeamData_ObjectSeekToCloneExtents(team(), credentials(), 0, true, 8));
  EXPECT_TRUE(sinceMarkHas("Some of the members are offline at the moment."));
  EXPECT_TRUE(sinceMarkHas("CreationTeamMemberBitMask : 7 OnlineTeamMemberBitMask : 3."));
  EXPECT_FALSE(sinceMarkHas("osCltTrnData_ObjectSeekToCloneExtents"));
}

// Parent "parent" of 96 KiB: member 2 holds its first and last 32 KiB,
// member 0 the middle, member 1 none of it; the session's object is all on
// member 0.
Team parentRegions() {
  Team t{3};
  const std::string k = std::to_string(kParentSize), holes = std::to_string(3 * kParentSize);
  const std::string runs[] = {"runs=h" + k + "+d" + k + "+h" + k, "runs=h" + holes, "runs=d" + k + "+h" + k + "+d" + k};
  for (size_t i = 0; i < 3; ++i) {
    t.Extra[i] = seededObject("7", i == 0 ? "runs=d" + holes : "runs=h" + holes);
    append(t.Extra[i], seededParent("parent", 1, runs[i]));
  }
  return t;
}

TEST_F(TeamedParentsTest, AParentReadFollowsTheParentsRegionMap) {
  ASSERT_NO_FATAL_FAILURE(startTeam(parentRegions()));
  ASSERT_EQ(0, openData(0));
  ASSERT_EQ(0, openParent("parent"));
  ASSERT_EQ(0, seekToReadParents());
  EXPECT_FALSE(team()->HaveCachedRegionInfo);
  const Bytes expected = seeded(3 * kParentSize);
  Bytes out;
  bool partial = true;
  markLog();
  ASSERT_EQ(0, readParent("parent", 0, 3 * kParentSize, out, partial));
  EXPECT_FALSE(partial);
  EXPECT_TRUE(out == expected);
  EXPECT_EQ((std::vector<unsigned>{2, 0, 2}), servers());
  for (const char* skip : {"teamMemberIndex=0, parentObjectKey=parent, Offset=0, Size=32768.",
                           "teamMemberIndex=1, parentObjectKey=parent, Offset=32768, Size=32768.",
                           "teamMemberIndex=2, parentObjectKey=parent, Offset=32768, Size=32768."}) {
    EXPECT_TRUE(sinceMarkHas(std::string("Skip ReadParentExtentBytes: ") + skip)) << skip;
  }
  {
    SCOPED_TRACE("past the end");
    ASSERT_EQ(0, readParent("parent", 3 * kParentSize - 100, 1000, out, partial));
    EXPECT_TRUE(partial);
    EXPECT_TRUE(out == Bytes(expected.end() - 100, expected.end()));
  }
  const struct {
    const char* name;
    uint64_t size;
    uint32_t containing;
    ErrorNum status;
  } untouched[] = {
      {"nothing wanted", 0, 1000, 0},
      {"more than a u32 count", uint64_t{1} << 32, 1000, OSCLT_ERR_INTERNAL_ERROR},
      {"more than the buffer", 2000, 1000, OSCLT_ERR_INTERNAL_ERROR},
  };
  for (const auto& c : untouched) {
    SCOPED_TRACE(c.name);
    markLog();
    EXPECT_EQ(c.status, readParent("parent", 0, c.size, out, partial, c.containing));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(sinceMarkHas("osCltTrnData_")) << "no member asked";
  }
}

// Parent i of p0, p1, p2 and "pinned" (3) holds one 4 KiB record of bytes
// i in scratch-pad partition 512 + i on members 0 and 2; the servers
// advertise two open parents and accept four. The session's own scratch pad
// is on member 1 alone, apart from every parent's.
constexpr uint16_t kFirstParentPartition = 512;
constexpr uint32_t kParentRecord = 4096;
const char* const kScratchPadParents[] = {"p0", "p1", "p2", "pinned"};

Team scratchPadParents() {
  Team t{3};
  for (size_t i = 0; i < 3; ++i) {
    t.Extra[i] = seededObject("7", i == 1 ? "scratchpad=767" : "");
    append(t.Extra[i], {"--max-open-parents", "2:4"});
    for (unsigned p = 0; p < 4; ++p) {
      const std::string pad = i == 1 ? "" : ",scratchpad=" + std::to_string(kFirstParentPartition + p);
      append(t.Extra[i], seededParent(kScratchPadParents[p], p + 1, "runs=d4096" + pad));
    }
  }
  return t;
}

TEST_F(TeamedParentsTest, OpenParentEntriesAreFreedByTheCloseAndReused) {
  logLevel_ = OSCLT_LOG_LEVEL_INFO;  // 70 cycles: no routing lines wanted
  ASSERT_NO_FATAL_FAILURE(startTeam(scratchPadParents()));
  ASSERT_EQ(0, openData(0));
  ASSERT_EQ(0x2u, team()->ScratchPadTeamMemberBitMask);
  // Parent p's scratch pad through the team's scratch-pad read and stat.
  const auto expectScratchPad = [&](unsigned p) {
    const uint16_t partition = kFirstParentPartition + p;
    Bytes record;
    ASSERT_EQ(0, scratchPadRead(kScratchPadParents[p], partition, 0, record));
    EXPECT_TRUE(record == Bytes(kParentRecord, static_cast<uint8_t>(partition)));
    PartitionStatType stat{};
    ASSERT_EQ(0, scratchPadStat(kScratchPadParents[p], partition, stat));
    EXPECT_EQ(kParentRecord, stat.LogicalSize);
  };
  ASSERT_EQ(0, openParent("pinned"));
  ASSERT_EQ(0, seekToReadParents());
  const Bytes expected = seeded(4096);
  for (int cycle = 0; cycle < 70; ++cycle) {
    SCOPED_TRACE(cycle);
    const unsigned p = cycle % 3;
    const std::string name = kScratchPadParents[p];
    ASSERT_EQ(0, openParent(name));
    const OpenParentObjectEntry* held = entry(name);
    ASSERT_NE(nullptr, held);
    EXPECT_EQ(0x5u, held->ParentScratchPadTeamMemberBitMask);
    Bytes out;
    bool partial = true;
    ASSERT_EQ(0, readParent(name, 0, 4096, out, partial));
    EXPECT_TRUE(out == expected);
    ASSERT_NO_FATAL_FAILURE(expectScratchPad(p));
    ASSERT_EQ(0, closeParent(name));
    EXPECT_EQ(nullptr, entry(name));
  }
  ASSERT_NE(nullptr, entry("pinned"));
  EXPECT_EQ(0x5u, entry("pinned")->ParentScratchPadTeamMemberBitMask);
  expectScratchPad(3);
  {
    SCOPED_TRACE("a closed parent's scratch pad");
    Bytes record;
    PartitionStatType stat{};
    EXPECT_EQ(OSCLT_ERR_PARENT_OBJECT_KEY_NOT_FOUND, scratchPadRead("p0", kFirstParentPartition, 0, record));
    EXPECT_EQ(OSCLT_ERR_PARENT_OBJECT_KEY_NOT_FOUND, scratchPadStat("p0", kFirstParentPartition, stat));
    EXPECT_TRUE(logHas("Invalid ParentObjectKey : p0 not found."));
  }
  // Both entries in use: the next parent is closed again and refused.
  ASSERT_EQ(0, openParent("p0"));
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, openParent("p1"));
  EXPECT_TRUE(logHas("No free entry for parent object p1 among 2 open parents."));
  EXPECT_TRUE(logHas("Implicitly closing parent object : p1 on error : -1000."));
  EXPECT_EQ(nullptr, entry("p1"));
  expectParentsOpen(2);
  ASSERT_EQ(0, closeParent("p0"));
  EXPECT_EQ(0, openParent("p1"));
}

}  // namespace
}  // namespace lodestar_team_test
