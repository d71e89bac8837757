// The team scratch pad over member processes: changes go to every member of
// the session's scratch-pad set and to no other, a read to the lowest of
// them, a stat to all of them, which must agree; an open parent's scratch
// pad is found through the session's open-parent table. A member that must
// not be asked is given faults on the scratch-pad requests, so that a request
// reaching it fails the call.
#include <bit>

#include "TeamedDataFixture.h"
#include "Wire.h"
#include "mod_scratchpad/ScratchPad.h"
#include "mod_teaming/TeamDataSteps.h"

namespace lodestar_team_test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kOpScratchPadWrite = 69, kOpScratchPadRead = 70, kOpScratchPadStat = 71, kOpScratchPadSync = 72,
                  kOpScratchPadTruncate = 73;
// A fixed-block partition: the members seed it with 4 KiB records.
constexpr uint16_t kPartition = 512, kParentPartition = 513;
constexpr uint32_t kRecord = 4096;

// Whole raw records of kPartition at the given record offsets, framed as the
// scratch pad sends them: each record's bytes are its offset's record number.
Bytes framed(const std::vector<uint64_t>& offsets) {
  Bytes out;
  for (uint64_t offset : offsets) {
    lodestar_test::WireWriter(out)
        .u16(kPartition)
        .u64(offset)
        .u32(0)
        .u32(kRecord)
        .u32(kRecord)
        .u8(0)
        .u8(0)
        .zeros(16)
        .bytes(Bytes(kRecord, static_cast<uint8_t>(offset / kRecord)));
  }
  return out;
}

class TeamedScratchPadTest : public TeamedDataTest {
 protected:
  // Four members holding "obj" with duplication 1 and a parent object
  // "parent". Members 1 and 2 hold the scratch pads of both; member 0
  // refuses every scratch-pad request and member 2 every read. Member 3 is
  // offline, so the session is degraded and keeps both holders as its set;
  // the parent's duplication of 2 leaves it redundant enough to open there.
  void openDegradedTeam() {
    Team t{4};
    for (size_t i = 0; i < 4; ++i) {
      const bool holder = i == 1 || i == 2;
      t.Extra[i] = seededObject("f", holder ? "duplication=1,scratchpad=512" : "duplication=1");
      append(t.Extra[i], {"--teamed-object", std::string("team/parent,uuid=b0b1b2b3b4b5b6b7b8b9babbbcbdbebf,creation=f,"
                                                         "mode=variable,duplication=2") +
                                                 (holder ? ",scratchpad=513" : "")});
    }
    for (uint8_t opcode : {kOpScratchPadWrite, kOpScratchPadRead, kOpScratchPadStat, kOpScratchPadSync,
                           kOpScratchPadTruncate})
      append(t.Extra[0], fault(opcode, "status:2"));
    append(t.Extra[2], fault(kOpScratchPadRead, "status:2"));
    ASSERT_NO_FATAL_FAILURE(startTeam(t));
    team_.kill(3);
    options_.AllowDegradedOperation = true;
    ASSERT_EQ(0, openData(0));
    ASSERT_TRUE(team()->DegradedMode);
    ASSERT_EQ(0x6u, team()->ScratchPadTeamMemberBitMask);
  }

  ErrorNum write(const std::vector<uint64_t>& offsets) {
    Bytes frames = framed(offsets);
    BufferType payload{static_cast<uint32_t>(frames.size()), frames.data()};
    return osCltTeamData_ScratchPadWrite(team(), credentials(), static_cast<uint32_t>(offsets.size()), &payload,
                                         payload.BufferSize);
  }
  ErrorNum sync() { return osCltTeamData_ScratchPadSync(team(), credentials(), 1, &kPartition); }
  ErrorNum truncate(uint64_t offset) {
    const PartitionOffsetType at{kPartition, offset};
    return osCltTeamData_ScratchPadTruncate(team(), credentials(), 1, &at);
  }
  bool noTransportErrors() const {
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i)
      if (team()->TransportErrors[i] != 0) return false;
    return true;
  }
  // Entry `slot` of the session's open-parent table.
  void setOpenParent(uint32_t slot, const std::string& name, TeamMemberBitMask members) {
    ASSERT_LT(slot, team()->NumOpenParents);
    team()->OpenParents[slot] = OpenParentObjectEntry{key(name), members};
  }
};

TEST_F(TeamedScratchPadTest, ChangesReachTheSetAReadTheLowestMemberAndAStatAllOfThem) {
  ASSERT_NO_FATAL_FAILURE(openDegradedTeam());
  PartitionStatType partition{};
  Bytes record;
  {
    SCOPED_TRACE("own scratch pad");
    ASSERT_EQ(0, write({kRecord, 2 * kRecord, 3 * kRecord}));
    EXPECT_TRUE(noTransportErrors());
    ASSERT_EQ(0, sync());
    ASSERT_EQ(0, scratchPadStat("", kPartition, partition));
    EXPECT_EQ(4 * kRecord, partition.LogicalSize) << "the seeded record and three written on both members";
    EXPECT_EQ(4u, partition.Blocks);
    ASSERT_EQ(0, truncate(3 * kRecord));
    ASSERT_EQ(0, scratchPadStat("", kPartition, partition));
    EXPECT_EQ(3 * kRecord, partition.LogicalSize);
    ASSERT_EQ(0, scratchPadRead("", kPartition, 2 * kRecord, record));
    EXPECT_EQ(Bytes(kRecord, 2), record);
    EXPECT_TRUE(noTransportErrors());
  }
  {
    SCOPED_TRACE("through the session's scratch pad");
    constexpr uint16_t kOther = 600;
    const Bytes bytes(10000, 7);
    const ScratchPadExtentType extent{0, bytes.size()};
    const BufferType buffer{static_cast<uint32_t>(bytes.size()), const_cast<uint8_t*>(bytes.data())};
    ClientThroughputStatistics deltas{};
    ASSERT_EQ(0, osCltSP_PartitionWrite(session()->pScratchPadContext, kOther, kRecord, &extent, &buffer, &deltas));
    ASSERT_EQ(0, osCltSP_PartitionFlush(session()->pScratchPadContext, kOther));
    uint16_t returned = 0;
    ASSERT_EQ(0, osCltData_SP_PartitionStat(&data_, 1, &kOther, &partition, &returned));
    ASSERT_EQ(1u, returned);
    EXPECT_EQ(bytes.size(), partition.LogicalSize) << "the same on both members";
  }
  {
    SCOPED_TRACE("open parents");
    ASSERT_GE(team()->NumOpenParents, 2u);
    // Opened by the team on the three online members: members 1 and 2 hold its scratch pad.
    const KeyType parent = key("parent");
    auto merged = std::make_unique<ObjectType>();
    ASSERT_EQ(0, osCltTeamData_ObjectOpenParent(team(), credentials(), &parent, merged.get()));
    const OpenParentObjectEntry& opened = team()->OpenParents[0];
    EXPECT_EQ("parent", std::string(opened.ParentObjectKey.String, opened.ParentObjectKey.StringSize));
    EXPECT_EQ(0x6u, opened.ParentScratchPadTeamMemberBitMask);
    // An entry without scratch-pad members, which no open leaves.
    setOpenParent(1, "bare", 0);
    ASSERT_EQ(0, scratchPadRead("parent", kParentPartition, 0, record));
    EXPECT_EQ(Bytes(kRecord, static_cast<uint8_t>(kParentPartition)), record);
    ASSERT_EQ(0, scratchPadStat("parent", kParentPartition, partition));
    EXPECT_EQ(kRecord, partition.LogicalSize);

    EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, scratchPadStat("bare", kParentPartition, partition));
    EXPECT_TRUE(logHas("No scratchpad team members"));
    EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, scratchPadRead("bare", kParentPartition, 0, record));
    EXPECT_TRUE(logHas("No team members with scratch pad data"));
    for (const char* missing : {"paren", "parents", "other"}) {
      SCOPED_TRACE(missing);
      EXPECT_EQ(OSCLT_ERR_PARENT_OBJECT_KEY_NOT_FOUND, scratchPadRead(missing, kParentPartition, 0, record));
      EXPECT_EQ(OSCLT_ERR_PARENT_OBJECT_KEY_NOT_FOUND, scratchPadStat(missing, kParentPartition, partition));
      EXPECT_TRUE(logHas(std::string("Invalid ParentObjectKey : ") + missing + " not found."));
    }
    setOpenParent(1, "", 0);
    ASSERT_EQ(0, osCltTeamData_ObjectCloseParent(team(), credentials(), &parent));
    EXPECT_EQ(0u, opened.ParentObjectKey.StringSize) << "the close frees its entry";
    EXPECT_EQ(OSCLT_ERR_PARENT_OBJECT_KEY_NOT_FOUND, scratchPadRead("parent", kParentPartition, 0, record));
  }
  {
    SCOPED_TRACE("members that differ");
    // A record that only member 1 takes, through its own transport.
    Bytes frames = framed({4 * kRecord});
    BufferType payload{static_cast<uint32_t>(frames.size()), frames.data()};
    ClientTransportDataContextType* transport = team()->Transports[1];
    const CredentialsSecureModeType secure = teamdata::memberCredentials(transport, credentials());
    ASSERT_EQ(0, osCltTrnData_ScratchPadWrite(transport, &secure, 1, &payload, payload.BufferSize));
    EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, scratchPadStat("", kPartition, partition));
    EXPECT_TRUE(logHas("Scratch Pad stat response inconsistency"));
  }
  {
    SCOPED_TRACE("a member killed mid-write");
    team_.kill(2);
    const ErrorNum status = write({5 * kRecord, 6 * kRecord});
    EXPECT_NE(0, status);
    EXPECT_EQ(status, team()->TransportErrors[2]);
    EXPECT_EQ(0, team()->TransportErrors[1]);
    for (uint64_t n : {5u, 6u}) {
      ASSERT_EQ(0, scratchPadRead("", kPartition, n * kRecord, record)) << n;
      EXPECT_EQ(Bytes(kRecord, static_cast<uint8_t>(n)), record) << n;
    }
  }
}

TEST_F(TeamedScratchPadTest, ParentScratchPadsNeedTheServersSupport) {
  Team t{3};
  for (size_t i = 0; i < 3; ++i) {
    t.Extra[i] = seededObject("7");
    append(t.Extra[i], {"--capability-off", "scratch-pad-open-parent"});
  }
  ASSERT_NO_FATAL_FAILURE(startTeam(t));
  ASSERT_EQ(0, openData(0));
  Bytes record;
  PartitionStatType partition{};
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED, scratchPadRead("parent", kPartition, 0, record));
  EXPECT_TRUE(logHas("Scratch Pad is not supported"));
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED, scratchPadStat("parent", kPartition, partition));
  EXPECT_TRUE(logHas("Scratch Pad Open Parent is not supported"));
  // The session's own scratch pad needs no parent support.
  EXPECT_EQ(0, scratchPadStat("", kPartition, partition));
}

}  // namespace
}  // namespace lodestar_team_test
