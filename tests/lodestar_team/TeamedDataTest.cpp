// Teamed data sessions over member processes, through the public data
// interface: the open on every member that holds an object with its checks
// and degraded-mode rules, the object data job on the team, and the calls a
// teamed session refuses.
#include "TeamedDataFixture.h"
#include "mod_data/DataOverlappedReads.h"

namespace lodestar_team_test {
namespace {

// The object is created through the command interface rather than seeded, so the creation mask 0x7
// (bits 0 to 2) checked here comes from the teamed create itself.
TEST_F(TeamedDataTest, OpenThroughMemberOneStartsOneJobOnEveryMember) {
  ASSERT_NO_FATAL_FAILURE(startTeam(3));
  ASSERT_NO_FATAL_FAILURE(createThroughCommands("obj", StorageModeType{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0}));
  ASSERT_EQ(0, openData(1, "obj", true));
  EXPECT_EQ(1, team()->InitialTeamMemberIndex);
  // openData() presets jobId_ to 99, so a zero shows that the call wrote the value.
  EXPECT_EQ(0u, jobId_);
  EXPECT_EQ(0x7u, teaming_.JobTeamMemberBitMask);
  EXPECT_EQ(0x7u, team()->CreationTeamMemberBitMask);
  EXPECT_EQ(0x7u, team()->OnlineTeamMemberBitMask);
  EXPECT_FALSE(team()->DegradedMode);
  // Each member is asked over a plain session of its own. One job apiece, carrying the UUID the
  // open returned, shows a single teamed job rather than three unrelated ones.
  for (size_t i = 0; i < 3; ++i) {
    const std::vector<ObjectDataJobType> jobs = memberJobs(i);
    ASSERT_EQ(1u, jobs.size()) << "member " << i;
    EXPECT_EQ(0, std::memcmp(&jobs[0].ObjectDataJobTeaming.TeamedDataJobUUID, &teaming_.TeamedDataJobUUID,
                             sizeof teaming_.TeamedDataJobUUID))
        << "member " << i;
  }
  // Closing fills job_ but leaves teaming_ as the open set it, so the two can be compared. The
  // statistics lines are looked for after this, since the close writes them.
  ASSERT_EQ(0, closeData());
  EXPECT_EQ(0, std::memcmp(&job_->ObjectDataJobTeaming.TeamedDataJobUUID, &teaming_.TeamedDataJobUUID,
                           sizeof teaming_.TeamedDataJobUUID));
  EXPECT_EQ(0x7u, job_->ObjectDataJobTeaming.JobTeamMemberBitMask);
  EXPECT_TRUE(logHas("Open 1 ")) << "close statistics";
  EXPECT_TRUE(logHas("StartODJ 1 "));
  EXPECT_TRUE(logHas("FinishODJ 1 "));
}

// Creation mask 3 puts the object on members 0 and 1, while the store spans all three. Losing
// member 2 therefore takes no copy away, and the session opens without degraded mode, with online
// mask 0x3.
TEST_F(TeamedDataTest, AnOfflineMemberOutsideTheObjectIsTolerated) {
  Team t{3};
  for (size_t i = 0; i < 2; ++i) t.Extra[i] = seededObject("3");
  ASSERT_NO_FATAL_FAILURE(startTeam(t));
  team_.kill(2);
  ASSERT_EQ(0, openData(0));
  EXPECT_FALSE(team()->DegradedMode);
  EXPECT_EQ(OSCLT_ERR_SERVER_OFFLINE, connection_.TransportErrors[2]);
  EXPECT_EQ(0x3u, team()->OnlineTeamMemberBitMask);
}

// The counterpart of the case above: with creation mask 7, member 2 holds the object, so its loss
// fails an open for which degraded operation was not enabled. The null data_ also makes the later
// closeData() return at once.
TEST_F(TeamedDataTest, AnOfflineHolderFailsTheOpen) {
  Team t{3};
  for (size_t i = 0; i < 3; ++i) t.Extra[i] = seededObject("7");
  ASSERT_NO_FATAL_FAILURE(startTeam(t));
  team_.kill(2);
  EXPECT_EQ(OSCLT_ERR_SERVER_OFFLINE, openData(0));
  EXPECT_TRUE(logHas("Some member servers hosting this object are not online : 7."));
  EXPECT_EQ(nullptr, data_);
}

// With duplication=1 the open bears the loss of one member out of three. After two losses it is
// refused, unless the caller accepts holes in what it reads.
TEST_F(TeamedDataTest, DegradedOperationRules) {
  struct Case {
    const char* name;
    std::vector<size_t> killed;
    bool readHoles;
    ErrorNum expected;
  } cases[] = {
      {"two of three online", {2}, false, 0},
      {"one of three online", {1, 2}, false, OSCLT_CLTERR_INSUFFICIENT_REDUNDANCY},
      {"one of three online, read holes allowed", {1, 2}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Team t{3};
    for (size_t i = 0; i < 3; ++i) t.Extra[i] = seededObject("7", "duplication=1");
    ASSERT_NO_FATAL_FAILURE(startTeam(t));
    for (size_t i : c.killed) team_.kill(i);
    // These must be set before openData(), which copies options_ into the call's own options.
    options_.AllowDegradedOperation = true;
    options_.AllowReadHoles = c.readHoles;
    EXPECT_EQ(c.expected, openData(0));
    if (c.expected == 0 && data_) {
      EXPECT_TRUE(team()->DegradedMode);
      for (size_t i : c.killed) EXPECT_EQ(nullptr, team()->Transports[i]) << "member " << i;
    }
    // The session is closed while the surviving members still run; the next case then starts a
    // fresh team.
    closeData();
    team_.stop();
  }
}

// Member 2's process runs, but its copy is seeded with state=1. The session is opened through that
// member on purpose, so dropping it also forces a new initial member. Online mask 0x3 shows that
// the mask leaves out a reachable server whose copy cannot serve.
TEST_F(TeamedDataTest, AnOnlineMemberWithoutOperationalCopyIsDroppedInDegradedMode) {
  Team t{3};
  for (size_t i = 0; i < 2; ++i) t.Extra[i] = seededObject("7", "duplication=1");
  t.Extra[2] = seededObject("7", "duplication=1,state=1");
  ASSERT_NO_FATAL_FAILURE(startTeam(t));
  options_.AllowDegradedOperation = true;
  ASSERT_EQ(0, openData(2));
  EXPECT_TRUE(team()->DegradedMode);
  EXPECT_EQ(nullptr, team()->Transports[2]);
  EXPECT_EQ(0x3u, team()->OnlineTeamMemberBitMask);
  // The initial member left: the highest member with an operational copy serves instead.
  EXPECT_EQ(1, team()->InitialTeamMemberIndex);
}

// Four teams, each with member 2 at odds with the others in one respect: the store's state, a
// missing object, the object's UUID, and the reply to the job start.
TEST_F(TeamedDataTest, InconsistentMembersFailTheOpen) {
  ASSERT_NO_FATAL_FAILURE({
    Team t{3};
    for (size_t i = 0; i < 2; ++i) t.Extra[i] = seededObject("3");
    t.SeedExtra[2] = "state=0";
    startTeam(t);
  });
  EXPECT_EQ(OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL, openData(0));
  EXPECT_TRUE(logHas("Member store : 2 is in un-configured state."));
  team_.stop();

  ASSERT_NO_FATAL_FAILURE({
    Team t{3};
    for (size_t i = 0; i < 2; ++i) t.Extra[i] = seededObject("7");
    startTeam(t);
  });
  EXPECT_EQ(OSCLT_ERR_OBJECT_KEY_NOT_FOUND, openData(0));
  EXPECT_TRUE(logHas("Some online stores where the object was created didn't return object : obj."));
  EXPECT_EQ(OSCLT_CLTERR_TEAMED_OBJECT_NOT_CREATED_ON_TEAM_MEMBER, connection_.TransportErrors[2]);
  team_.stop();

  ASSERT_NO_FATAL_FAILURE({
    Team t{3};
    for (size_t i = 0; i < 2; ++i) t.Extra[i] = seededObject("7");
    t.Extra[2] = seededObject("7", "", "ffeeddccbbaa99887766554433221100");
    startTeam(t);
  });
  EXPECT_EQ(-1954, openData(0));
  team_.stop();

  ASSERT_NO_FATAL_FAILURE({
    Team t{3};
    for (size_t i = 0; i < 3; ++i) t.Extra[i] = seededObject("7");
    append(t.Extra[2], fault(kOpStartObjectDataJob, "other-job-teaming"));
    startTeam(t);
  });
  EXPECT_EQ(-1961, openData(0));
}

// The copies hold 100 and 80 bytes, and the open settles on 80. DataStored is then 160, which is
// 80 on each of two members. The last-modified UUID equals the new job's UUID and the mask is 0x3,
// so the cut counts as a change made by this job on both holders.
TEST_F(TeamedDataTest, JobStartCutsMembersToTheShortestCopy) {
  Team t{3};
  t.Extra[0] = seededObject("3", "runs=d100");
  t.Extra[1] = seededObject("3", "runs=d80");
  ASSERT_NO_FATAL_FAILURE(startTeam(t));
  ASSERT_EQ(0, openData(0));
  EXPECT_EQ(80u, object_->DataSize);
  EXPECT_EQ(160u, object_->DataStored);
  EXPECT_EQ(0, std::memcmp(&object_->ObjectTeaming.DataLastModifiedUUID, &teaming_.TeamedDataJobUUID,
                           sizeof teaming_.TeamedDataJobUUID));
  EXPECT_EQ(0x3u, object_->ObjectTeaming.DataLastModifiedTeamMemberBitMask);
}

TEST_F(TeamedDataTest, ScratchPadMembersAndChunkSize) {
  {
    Team t{3};
    for (size_t i = 0; i < 3; ++i) t.Extra[i] = seededObject("7");
    ASSERT_NO_FATAL_FAILURE(startTeam(t));
    ASSERT_EQ(0, openData(0));
    // No member has a scratch pad yet, and without a duplication field one holder is enough. Which
    // member is chosen is left open: the test checks for exactly one bit, and that it lies within
    // bits 0 to 2.
    EXPECT_EQ(1, __builtin_popcountll(team()->ScratchPadTeamMemberBitMask)) << "one member chosen";
    EXPECT_EQ(0u, team()->ScratchPadTeamMemberBitMask & ~0x7ull);
    EXPECT_EQ(3850u, team()->AverageChunkSize);
    closeData();
    team_.stop();
  }
  {
    Team t{3};
    // Members 0 and 1 already hold scratch pads, which makes two where duplication 0 calls for 0 +
    // 1 = 1, so the open is refused.
    for (size_t i = 0; i < 3; ++i) t.Extra[i] = seededObject("7", i < 2 ? "scratchpad=128" : "");
    ASSERT_NO_FATAL_FAILURE(startTeam(t));
    EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, openData(0)) << "two holders outside degraded mode";
    EXPECT_TRUE(logHas("Number of scratchpad team members (2) is non-zero and not equal to DataSegmentDuplication + 1 (1)"));
    team_.stop();
  }
  Team t{3};
  // seededObject() has already written mode=variable; this mode comes later in the text and takes
  // its place, so the chunk size follows the fixed block size of 4096.
  for (size_t i = 0; i < 3; ++i) t.Extra[i] = seededObject("7", "mode=fixed:4096");
  ASSERT_NO_FATAL_FAILURE(startTeam(t));
  ASSERT_EQ(0, openData(0));
  EXPECT_EQ(4096u, team()->AverageChunkSize);
}

TEST_F(TeamedDataTest, OverlappedReadsAreRefusedOnTheTeamAndVerifyGoesToTheInitialMember) {
  Team t{3};
  for (size_t i = 0; i < 3; ++i) {
    // The 65536 seeded bytes cover the 4096-byte extent verified at the end.
    t.Extra[i] = seededObject("7", "runs=d65536");
    // A member other than the initial one answering a verify would fail it.
    if (i != 1) append(t.Extra[i], fault(kOpVerifyExtent, "status:2"));
  }
  ASSERT_NO_FATAL_FAILURE(startTeam(t));
  ASSERT_EQ(0, openData(1));
  // The public call refuses the mode for a teamed object before the teaming layer.
  EXPECT_EQ(OSCLT_ERR_DATA_SESSION_MODE_NOT_SUPPORTED_FOR_OBJECT_STORAGE_MODE,
            osCltData_SeekToReadOverlappedExtents(&data_, false, 1 << 20, 16, 10));
  // This has to be checked before the direct calls below. They write that message to the same log,
  // and its absence here shows that the public call stopped above the teaming layer.
  EXPECT_FALSE(logHas("Overlapped Read not supported in Teaming Mode"));
  ClientTeamingDataContextType* context = team();
  // Starting from 7 makes the zeros checked below meaningful: the refused call must clear both
  // outputs.
  uint32_t agreedSize = 7, agreedInFlight = 7;
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED,
            osCltTeamData_ObjectSeekToReadOverlappedExtents(context, credentials(), false, 1 << 20, 10, &agreedSize,
                                                            &agreedInFlight));
  EXPECT_EQ(0u, agreedSize);
  EXPECT_EQ(0u, agreedInFlight);
  ObjectKeyExtent extent{};
  extent.ObjectKey = key("obj");
  extent.ObjectExtent.Size = 4096;
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED,
            osCltTeamData_ObjectReadOverlappedExtentBytesRequest(context, credentials(), &extent, 0));
  uint32_t slot = 0;
  int32_t soft = 0;
  std::vector<uint8_t> bytes(4096);
  BufferType payload{4096, bytes.data()};
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED,
            osCltTeamData_ObjectReadOverlappedExtentBytesResponse(context, &slot, &soft, &payload, 4096));
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED, osCltTeamData_PreAsyncRequest(context));
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED, osCltTeamData_AsyncSlotNumberNotFound(context, 3));
  EXPECT_TRUE(logHas("Overlapped Read not supported in Teaming Mode"));

  // A verify belongs to a read mode: every member reads, the initial one verifies.
  ASSERT_EQ(0, osCltTeamData_ObjectSeekToReadBytes(context, credentials(), 0, 1 << 20, &agreedSize));
  const ObjectExtent verify{0, 4096};
  auto checksum = std::make_unique<VerifyChecksumType>();
  // Members 0 and 2 would answer a verify with an error status, so success means the request went
  // to member 1 alone.
  EXPECT_EQ(0, osCltTeamData_VerifyExtent(context, credentials(), &verify, 1, checksum.get()));
}

}  // namespace
}  // namespace lodestar_team_test
