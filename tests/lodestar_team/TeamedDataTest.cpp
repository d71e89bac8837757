// Teamed data sessions over member processes, through the public data
// interface: the open on every member that holds an object with its checks
// and degraded-mode rules, the object data job on the team, the merged
// region map of an object spread over members and its cache, and the calls
// a teamed session refuses.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TeamFixture.h"
#include "mod_command/CommandSession.h"
#include "mod_data/DataExtentInfo.h"
#include "mod_data/DataSession.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_teaming/ClientTeamingModuleData.h"
#include "mod_teaming/TeamDataRegionsPrivate.h"
#include "mod_transport/DataTransport.h"

namespace lodestar_team_test {
namespace {

using lodestar_test::setString;

constexpr const char* kObjectUUID = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
constexpr uint8_t kOpStartObjectDataJob = 39;
constexpr uint8_t kOpVerifyExtent = 78;
constexpr uint8_t kOpGetExtentRegions = 68;

KeyType key(const std::string& text) {
  KeyType k{};
  setString(k, text);
  return k;
}

// Member i's copy of object "obj" in store "team", teamed over `creation`.
std::vector<std::string> seededObject(const std::string& creation, const std::string& fields = "",
                                      const std::string& uuid = kObjectUUID) {
  std::string text = "team/obj,uuid=" + uuid + ",creation=" + creation + ",mode=variable";
  if (!fields.empty()) text += "," + fields;
  return {"--teamed-object", text};
}

std::vector<std::string> fault(uint8_t opcode, const std::string& kind) {
  return {"--fault", std::to_string(opcode) + ":0:" + kind};
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

class TeamedDataTest : public TeamFixture {
 protected:
  void SetUp() override {
    TeamFixture::SetUp();
    job_ = std::make_unique<ObjectDataJobType>();
  }
  void TearDown() override {
    closeData();
    TeamFixture::TearDown();
  }

  // A teamed data session on "team"/object through member `through`'s data port.
  ErrorNum openData(size_t through, const std::string& object = "obj") {
    closeData();
    SessionLogDescriptorType descriptor{};
    setString(descriptor.SessionLogId, "teamed-data-test");
    for (auto& level : descriptor.SessionLogLevel.LogLevel) level = logLevel_;
    setString(descriptor.LogFile, dir_ + "/client.log");
    descriptor.MaxLogFileSize = 64u << 20;
    SessionOptionsType options = options_;
    options.MaskOutSignals = 1;
    CredentialsType credentials = credentials_.ClientCredentials;
    credentials.PasswordString = credentials_.ClearPassword;
    AddressPortType address{};
    setString(address.Address, team_.address(through));
    address.PortNumber = kTeamDataPort;
    const KeyType store = key("team"), name = key(object);
    StringType reference{};
    setString(reference, "teamed-job");
    properties_ = std::make_unique<ServerPropertiesType>();
    store_ = std::make_unique<ObjectStoreType>();
    object_ = std::make_unique<ObjectType>();
    teaming_ = {};
    connection_ = {};
    // The public teamed open without the job id it drops.
    jobId_ = 99;
    return osCltDataPrv_OpenObjectDataSessionInternal(&descriptor, &options, &address, &credentials, &store, &name,
                                                      &reference, &data_, &connection_, properties_.get(),
                                                      store_.get(), object_.get(), &jobId_, &teaming_, true);
  }
  ErrorNum closeData() {
    if (!data_) return 0;
    *job_ = {};
    return osCltData_CloseObjectDataSession(&data_, job_.get());
  }
  ClientDataSessionContextType* session() const {
    return static_cast<ClientDataSessionContextType*>(data_->pSessionContext);
  }
  ClientTeamingDataContextType* team() const { return session()->pTeamingDataContext; }
  const CredentialsType* credentials() const { return &session()->ClientCredentials.ClientCredentials; }

  // Objects made through the teamed command interface, on every member.
  void createThroughCommands(const std::string& object, const StorageModeType& mode) {
    CommandSessionHandle command = nullptr;
    ASSERT_EQ(0, openCommandInterface(0, "team", true, &command));
    const KeyType store = key("team"), name = key(object);
    const TagListType tags{};
    const BufferType meta{};
    const ErrorNum created = osCltCmd_CreateObject(&command, &store, &name, &mode, &tags, &meta);
    osCltCmd_CloseCommandSession(&command);
    ASSERT_EQ(0, created);
  }

  // Member i's data jobs of store "team", through a session on it alone.
  std::vector<ObjectDataJobType> memberJobs(size_t i) {
    std::vector<ObjectDataJobType> jobs(4);
    ClientTeamingCmdContextType* plain = openAlone(i);
    if (!plain) return {};
    const KeyType store = key("team");
    const ObjectDataJobListFilterType filter{};
    std::vector<ObjectDataJobTeamingListConsistencyStatusType> consistency(4);
    CompoundListHandleType handle{};
    bool partial = false;
    uint32_t count = 0;
    const ErrorNum status =
        osCltTeamCmd_ListObjectDataJobs(plain, &credentials_.ClientCredentials, &store, &filter, true, 4, jobs.data(),
                                        consistency.data(), &handle, &partial, &count);
    osCltTeamCmd_CloseCommandSession(&plain);
    if (status != 0) return {};
    jobs.resize(count);
    return jobs;
  }

  // The merged regions of [offset, offset + size) straight from the teaming layer.
  ErrorNum regions(uint64_t offset, uint64_t size, std::vector<TeamedObjectRegionType>& out, bool* partialData = nullptr) {
    out.assign(16, {});
    const ObjectExtent extent{offset, size};
    const KeyType blank{};
    bool partial = false, partialResults = false;
    ObjectExtent actual{};
    uint32_t count = 0;
    uint64_t elapsed = 0;
    const ErrorNum status = osCltTeamData_TeamedObjectGetExtentRegions(
        team(), credentials(), &extent, 16, &blank, &partial, &partialResults, &actual, &count, out.data(), &elapsed);
    out.resize(count);
    if (partialData) *partialData = partial;
    return status;
  }
  ErrorNum lookup(uint64_t offset, TeamedObjectRegionType& region) {
    const KeyType blank{};
    bool last = false;
    uint64_t elapsed = 0;
    return osCltTeamPrv_FindCachedRegionInfo(team(), credentials(), &blank, offset, &region, &last, &elapsed);
  }

  DataSessionHandle data_ = nullptr;
  std::unique_ptr<ServerPropertiesType> properties_;
  std::unique_ptr<ObjectStoreType> store_;
  std::unique_ptr<ObjectType> object_;
  std::unique_ptr<ObjectDataJobType> job_;
  ObjectDataJobTeamingType teaming_{};
  uint64_t jobId_ = 0;
  uint32_t logLevel_ = OSCLT_LOG_LEVEL_INFO;
};

TEST_F(TeamedDataTest, OpenThroughMemberOneStartsOneJobOnEveryMember) {
  ASSERT_NO_FATAL_FAILURE(startTeam(3));
  ASSERT_NO_FATAL_FAILURE(createThroughCommands("obj", StorageModeType{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0}));
  ASSERT_EQ(0, openData(1));
  EXPECT_EQ(1, team()->InitialTeamMemberIndex);
  EXPECT_EQ(0u, jobId_);
  EXPECT_EQ(0x7u, teaming_.JobTeamMemberBitMask);
  EXPECT_EQ(0x7u, team()->CreationTeamMemberBitMask);
  EXPECT_EQ(0x7u, team()->OnlineTeamMemberBitMask);
  EXPECT_FALSE(team()->DegradedMode);
  for (size_t i = 0; i < 3; ++i) {
    const std::vector<ObjectDataJobType> jobs = memberJobs(i);
    ASSERT_EQ(1u, jobs.size()) << "member " << i;
    EXPECT_EQ(0, std::memcmp(&jobs[0].ObjectDataJobTeaming.TeamedDataJobUUID, &teaming_.TeamedDataJobUUID,
                             sizeof teaming_.TeamedDataJobUUID))
        << "member " << i;
  }
  ASSERT_EQ(0, closeData());
  EXPECT_EQ(0, std::memcmp(&job_->ObjectDataJobTeaming.TeamedDataJobUUID, &teaming_.TeamedDataJobUUID,
                           sizeof teaming_.TeamedDataJobUUID));
  EXPECT_EQ(0x7u, job_->ObjectDataJobTeaming.JobTeamMemberBitMask);
  EXPECT_TRUE(logHas("Open 1 ")) << "close statistics";
  EXPECT_TRUE(logHas("StartODJ 1 "));
  EXPECT_TRUE(logHas("FinishODJ 1 "));
}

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

TEST_F(TeamedDataTest, AnOfflineHolderFailsTheOpen) {
  Team t{3};
  for (size_t i = 0; i < 3; ++i) t.Extra[i] = seededObject("7");
  ASSERT_NO_FATAL_FAILURE(startTeam(t));
  team_.kill(2);
  EXPECT_EQ(OSCLT_ERR_SERVER_OFFLINE, openData(0));
  EXPECT_TRUE(logHas("Some member servers hosting this object are not online : 7."));
  EXPECT_EQ(nullptr, data_);
}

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
    options_.AllowDegradedOperation = true;
    options_.AllowReadHoles = c.readHoles;
    EXPECT_EQ(c.expected, openData(0));
    if (c.expected == 0 && data_) {
      EXPECT_TRUE(team()->DegradedMode);
      for (size_t i : c.killed) EXPECT_EQ(nullptr, team()->Transports[i]) << "member " << i;
    }
    closeData();
    team_.stop();
  }
}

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
    EXPECT_EQ(1, __builtin_popcountll(team()->ScratchPadTeamMemberBitMask)) << "one member chosen";
    EXPECT_EQ(0u, team()->ScratchPadTeamMemberBitMask & ~0x7ull);
    EXPECT_EQ(3850u, team()->AverageChunkSize);
    closeData();
    team_.stop();
  }
  {
    Team t{3};
    for (size_t i = 0; i < 3; ++i) t.Extra[i] = seededObject("7", i < 2 ? "scratchpad=128" : "");
    ASSERT_NO_FATAL_FAILURE(startTeam(t));
    EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, openData(0)) << "two holders outside degraded mode";
    EXPECT_TRUE(logHas("Number of scratchpad team members (2) is non-zero and not equal to DataSegmentDuplication + 1 (1)"));
    team_.stop();
  }
  Team t{3};
  for (size_t i = 0; i < 3; ++i) t.Extra[i] = seededObject("7", "mode=fixed:4096");
  ASSERT_NO_FATAL_FAILURE(startTeam(t));
  ASSERT_EQ(0, openData(0));
  EXPECT_EQ(4096u, team()->AverageChunkSize);
}

// Member 0: data [0, 64 KiB), hole [64, 128 KiB); member 1: hole [0, 32 KiB),
// data [32, 128 KiB); member 2 holds no copy.
Team regionLayout(const std::vector<std::string>& member1Faults = {}) {
  Team t{3};
  t.Extra[0] = seededObject("3", "runs=d65536+h65536");
  t.Extra[1] = seededObject("3", "runs=h32768+d98304");
  append(t.Extra[1], member1Faults);
  return t;
}

TEST_F(TeamedDataTest, RegionsOfTwoMembersMerge) {
  ASSERT_NO_FATAL_FAILURE(startTeam(regionLayout()));
  ASSERT_EQ(0, openData(0));
  std::vector<TeamedObjectRegionType> merged;
  ASSERT_EQ(0, regions(0, 131072, merged));
  ASSERT_EQ(3u, merged.size());
  const TeamedObjectRegionType expected[] = {
      {0, 32768, 0, 0x1, 0x2}, {32768, 32768, 0, 0x3, 0x0}, {65536, 65536, 0, 0x2, 0x1}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].TeamedObjectOffset, merged[i].TeamedObjectOffset);
    EXPECT_EQ(expected[i].Size, merged[i].Size);
    EXPECT_EQ(expected[i].TeamMemberHasDataBitmask, merged[i].TeamMemberHasDataBitmask);
    EXPECT_EQ(expected[i].TeamMemberHasHoleBitmask, merged[i].TeamMemberHasHoleBitmask);
  }
  TeamedObjectRegionType region{};
  // The cache is fetched from the offset looked up.
  ASSERT_EQ(0, lookup(40000, region));
  EXPECT_EQ(40000u, region.TeamedObjectOffset);
  EXPECT_EQ(0x3u, region.TeamMemberHasDataBitmask);
  uint8_t member = 99;
  ASSERT_EQ(0, osCltTeamPrv_ChooseServerWithTheData(&team()->LogContext, &region, &member));
  EXPECT_EQ(0, member);
}

TEST_F(TeamedDataTest, SpoiledRegionAnswersAreRefused) {
  const struct {
    const char* kind;
    const char* text;
  } cases[] = {
      {"region-reverse-order", "Member 1 : Invalid region at offset : 0. Reverse order."},
      {"region-zero-sized", "Member 1 : Invalid region at offset : 0. Zero sized."},
      {"region-elsewhere", "but team member 1 has returned extents from offset 1."},
      {"region-longer", "but team member 1 has returned extents for region of size 131073."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_NO_FATAL_FAILURE(startTeam(regionLayout(fault(kOpGetExtentRegions, c.kind))));
    ASSERT_EQ(0, openData(0));
    std::vector<TeamedObjectRegionType> merged;
    EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, regions(0, 131072, merged));
    EXPECT_TRUE(logHas(c.text));
    closeData();
    team_.stop();
  }
}

TEST_F(TeamedDataTest, AStretchEveryMemberHoldsAsAHole) {
  {
    Team t{3};
    t.Extra[0] = seededObject("3", "runs=d65536+h65536");
    t.Extra[1] = seededObject("3", "runs=h131072");
    ASSERT_NO_FATAL_FAILURE(startTeam(t));
    ASSERT_EQ(0, openData(0));
    std::vector<TeamedObjectRegionType> merged;
    EXPECT_EQ(-3503, regions(0, 131072, merged));
    closeData();
    team_.stop();
  }
  Team t{3};
  t.Extra[0] = seededObject("7", "duplication=1,runs=d65536+h65536");
  t.Extra[1] = seededObject("7", "duplication=1,runs=h131072");
  ASSERT_NO_FATAL_FAILURE(startTeam(t));
  team_.kill(2);
  options_.AllowDegradedOperation = true;
  ASSERT_EQ(0, openData(0));
  ASSERT_TRUE(team()->DegradedMode);
  TeamedObjectRegionType region{};
  EXPECT_EQ(OSCLT_CLTERR_READ_HOLE, lookup(70000, region));
  EXPECT_TRUE(team()->HaveCachedRegionInfo) << "the hole is cached";
  EXPECT_EQ(0, lookup(100, region));
}

TEST_F(TeamedDataTest, ALookupPastTheCachedRegionsRefetches) {
  // 600 regions of 4 KiB, the members taking turns to hold the data.
  std::string runs0, runs1;
  for (int i = 0; i < 600; ++i) {
    runs0 += std::string(i ? "+" : "") + (i % 2 ? "h4096" : "d4096");
    runs1 += std::string(i ? "+" : "") + (i % 2 ? "d4096" : "h4096");
  }
  Team t{3};
  t.Extra[0] = seededObject("3", "runs=" + runs0);
  t.Extra[1] = seededObject("3", "runs=" + runs1);
  ASSERT_NO_FATAL_FAILURE(startTeam(t));
  ASSERT_EQ(0, openData(0));
  TeamedObjectRegionType region{};
  ASSERT_EQ(0, lookup(0, region));
  EXPECT_EQ(500u, team()->NumCachedRegions);
  EXPECT_EQ(0u, team()->ExtentOfCachedRegions.Offset);
  EXPECT_EQ(500u * 4096, team()->ExtentOfCachedRegions.Size);
  ASSERT_EQ(0, lookup(499 * 4096, region));
  EXPECT_EQ(0u, team()->ExtentOfCachedRegions.Offset) << "still cached";
  ASSERT_EQ(0, lookup(500 * 4096 + 1, region));
  EXPECT_EQ(500u * 4096 + 1, team()->ExtentOfCachedRegions.Offset) << "fetched again from there";
  EXPECT_EQ(0x1u, region.TeamMemberHasDataBitmask);
}

TEST_F(TeamedDataTest, FixedBlockObjectsFetchWholeBlocks) {
  const struct {
    uint32_t block;
    const char* fetch;
  } cases[] = {{3000, "Size=104856000."}, {4096, "Size=104857600."}};
  logLevel_ = OSCLT_LOG_LEVEL_DEBUG;  // the fetch is logged there
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    const std::string mode = "mode=fixed:" + std::to_string(c.block);
    Team t{3};
    t.Extra[0] = seededObject("3", mode + ",runs=d" + std::to_string(c.block * 4));
    t.Extra[1] = seededObject("3", mode + ",runs=h" + std::to_string(c.block * 4));
    ASSERT_NO_FATAL_FAILURE(startTeam(t));
    ASSERT_EQ(0, openData(0));
    TeamedObjectRegionType region{};
    ASSERT_EQ(0, lookup(0, region));
    EXPECT_TRUE(logHas(std::string("Fetching ExtentRegions. HaveCachedRegionInfo=No, RegionInfoCachedForParent=, Offset=0, ") +
                       c.fetch));
    closeData();
    team_.stop();
  }
}

TEST_F(TeamedDataTest, OverlappedReadsAreRefusedOnTheTeamAndVerifyGoesToTheInitialMember) {
  Team t{3};
  for (size_t i = 0; i < 3; ++i) {
    t.Extra[i] = seededObject("7", "runs=d65536");
    // A member other than the initial one answering a verify would fail it.
    if (i != 1) append(t.Extra[i], fault(kOpVerifyExtent, "status:2"));
  }
  ASSERT_NO_FATAL_FAILURE(startTeam(t));
  ASSERT_EQ(0, openData(1));
  ClientTeamingDataContextType* context = team();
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

  const ObjectExtent verify{0, 4096};
  auto checksum = std::make_unique<VerifyChecksumType>();
  EXPECT_EQ(0, osCltTeamData_VerifyExtent(context, credentials(), &verify, 1, checksum.get()));
}

}  // namespace
}  // namespace lodestar_team_test
