// A teamed command session in bootstrap mode (no store key yet): what it
// accepts, what only a session on one server offers, and the member changes
// of a teamed store, which leave the bootstrap failed once one of them fails.
#include <string>
#include <vector>

#include "CommandTestSupport.h"

namespace lodestar_command_test {
namespace {

class CommandTeamedTest : public CommandFixture {
 protected:
  ErrorNum openTeamed(const KeyType& key) {
    const AddressPortType address = serverAddress();
    return osCltCmd_OpenTeamedCommandSession(&log_, &options_, &address, &credentials_, &key, &session_,
                                             &connection_);
  }
  TeamMemberConnectionStatusType connection_{};
};

TEST_F(CommandTeamedTest, BootstrapSessionAndMemberChanges) {
  const KeyType blank{};
  ASSERT_EQ(0, openTeamed(blank));
  ASSERT_NE(nullptr, session_);
  EXPECT_EQ(1u, connection_.TeamMemberBitMask);
  EXPECT_EQ(1u, connection_.TeamMemberConnectionBitMask);
  EXPECT_FALSE(connection_.BitMaskInconsistency);
  EXPECT_GE(session_->TransportSocketFD[0], 0);
  EXPECT_EQ(-1, session_->TransportSocketFD[1]);

  // Operations of a session on one server are refused by the teaming layer.
  const ObjectCopyJobListFilterType allCopies{};
  uint64_t count = 0;
  EXPECT_EQ(-1426, osCltCmd_ListOriginObjectCopyJobsCount(&session_, &store_, &allCopies, &count));
  EXPECT_EQ(-1426, osCltCmd_CancelDestinationObjectCopyJob(&session_, &store_, 1));
  // A teamed data-job listing needs the consistency array.
  const ObjectDataJobListFilterType allData{};
  std::vector<ObjectDataJobType> jobs(2);
  CompoundListHandleType handle{};
  bool partial = false;
  uint32_t returned = 0;
  EXPECT_EQ(-1100, osCltCmd_ListObjectDataJobs(&session_, &store_, &allData, false, 2, jobs.data(), nullptr, &handle,
                                               &partial, &returned));

  // Expansion needs a teamed policy; the failure leaves the bootstrap failed.
  const TeamingPolicyType untied{};
  const TeamMembersType noMembers{};
  const size_t frames = frameCount();
  EXPECT_EQ(-1812, osCltCmd_TeamedExpandObjectStore(&session_, &store_, &untied));
  EXPECT_EQ(-1308, osCltCmd_TeamedContractObjectStore(&session_, &store_, &noMembers, &untied, 0));
  EXPECT_EQ(frames, frameCount());
  // Checks of the public call come first.
  const KeyType empty{};
  EXPECT_EQ(-1800, osCltCmd_TeamedExpandObjectStore(&session_, &empty, &untied));
  EXPECT_EQ(-1100, osCltCmd_TeamedContractObjectStore(&session_, &store_, &noMembers, nullptr, 1));
  TeamMembersType miscounted{};
  miscounted.NumTeamMembers = 1;
  EXPECT_EQ(-1812, osCltCmd_TeamedContractObjectStore(&session_, &store_, &miscounted, &untied, 0));
  ASSERT_EQ(0, osCltCmd_CloseCommandSession(&session_));
}

TEST_F(CommandTeamedTest, MemberChangesNeedTeamingOnBothSides) {
  // A session on one server is not a bootstrap session.
  ASSERT_EQ(0, open());
  const TeamingPolicyType untied{};
  EXPECT_EQ(-1425, osCltCmd_TeamedExpandObjectStore(&session_, &store_, &untied));
  ASSERT_EQ(0, osCltCmd_CloseCommandSession(&session_));

  // A server without teaming refuses the teamed open, and the session calls
  // would refuse both changes before the teaming layer.
  server_->configure([](lodestar_test::ServerConfig& c) { c.Properties.Capabilities.SupportTeaming = false; });
  const KeyType blank{};
  EXPECT_EQ(-1402, openTeamed(blank));
  EXPECT_EQ(nullptr, session_);
  ASSERT_EQ(0, open());
  const size_t frames = frameCount();
  EXPECT_EQ(-1402, osCltCmd_TeamedExpandObjectStore(&session_, &store_, &untied));
  const TeamMembersType noMembers{};
  EXPECT_EQ(-1402, osCltCmd_TeamedContractObjectStore(&session_, &store_, &noMembers, &untied, 1));
  EXPECT_EQ(frames, frameCount());
}

// Putting an object on more members or fewer: the arguments are checked
// first, a session on one server is refused, and so is a teamed session bound
// to no store yet; nothing is sent either way, and
// every call counts in its statistics slot.
TEST_F(CommandTeamedTest, ObjectMemberChangesCheckedAndRefusedWithoutTraffic) {
  static_assert(kCmdSlotTeamedExpandObject == 25 && kCmdSlotTeamedContractObject == 26);
  using Change = ErrorNum (*)(CommandSessionHandle*, const KeyType*, const KeyType*, TeamMemberBitMask);
  const struct {
    Change call;
    const char* bitmask;
    const char* teamName;
    const char* word;
  } changes[] = {
      {osCltCmd_TeamedExpandObject, "objectExpansionBitmask", "osCltTeamCmd_TeamedExpandObject", "expansion"},
      {osCltCmd_TeamedContractObject, "objectContractionBitmask", "osCltTeamCmd_TeamedContractObject", "contraction"},
  };
  const KeyType object = counted<KeyType>("dir/a"), empty{};
  CommandAPICallMetricsType before{};
  osCltCmd_GetAccumulatedCommandAPICallMetrics(&before);
  ASSERT_EQ(0, open());
  size_t frames = frameCount();
  for (const auto& c : changes) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(-1900, c.call(&session_, &store_, &empty, 0x3));
    EXPECT_EQ(-1800, c.call(&session_, &empty, &object, 0x3));
    EXPECT_EQ(-1100, c.call(&session_, &store_, &object, 0));
    EXPECT_NE(std::string::npos, logText().find(std::string("Invalid parameter : ") + c.bitmask + " is NULL."));
    EXPECT_EQ(-1425, c.call(&session_, &store_, &object, 0x7));
    const std::string log = logText();
    EXPECT_NE(std::string::npos, log.find(std::string(c.bitmask) + " : 7"));
    EXPECT_NE(std::string::npos, log.find(std::string("Called ") + c.teamName + " in non-teaming mode."));
    const std::string store(store_.String, store_.StringSize);
    EXPECT_NE(std::string::npos,
              log.find("Object dir/a (store : " + store + ") " + c.word + " failed with error : -1425."));
  }
  EXPECT_EQ(frames, frameCount());
  ASSERT_EQ(0, osCltCmd_CloseCommandSession(&session_));

  const KeyType blank{};
  ASSERT_EQ(0, openTeamed(blank));
  frames = frameCount();
  // A bootstrap session is bound to no store yet.
  for (const auto& c : changes) EXPECT_EQ(-1307, c.call(&session_, &store_, &object, 0x1)) << c.word;
  EXPECT_EQ(frames, frameCount());
  ASSERT_EQ(0, osCltCmd_CloseCommandSession(&session_));
  CommandAPICallMetricsType after{};
  osCltCmd_GetAccumulatedCommandAPICallMetrics(&after);
  EXPECT_EQ(before.Count[kCmdSlotTeamedExpandObject] + 5, after.Count[kCmdSlotTeamedExpandObject]);
  EXPECT_EQ(before.Count[kCmdSlotTeamedContractObject] + 5, after.Count[kCmdSlotTeamedContractObject]);
}

}  // namespace
}  // namespace lodestar_command_test
