// Team member and teaming policy records, and the validators of a teaming
// policy's parts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "ObjectRecordsTestSupport.h"
#include "mod_lib/TeamValidate.h"
#include "mod_transport/TeamingRecords.h"

namespace {

// A whole teaming policy is framed and read back from one image, then its parts are judged by the
// validators. The codec checks sizes, flags and strings; whether the values make sense together is
// left to the validators, which compare members, capabilities, bid values and routing with one
// another and with the server. The part validators answer -1 and the policy validator reports such
// a failure as -1812. Members are addressed by slot, and bit n of a mask stands for slot n, so
// slots 0 and 5 give the mask 0x21 used throughout.
struct Member {
  size_t slot;
  std::string address;
  uint16_t commandPort;
  uint16_t dataPort;
};
// The slots are apart on purpose: a reader that packed the members together would put the second
// one into slot 1 and fail the round trip.
const Member kMembers[] = {{0, "srv-a.example", 9387, 9388}, {5, "10.0.0.5", 19387, 19388}};

// The TeamingPolicy record from its offset table: members 0 and 5, capability
// flags 1 0 1 0, bid values 1 to 7, routing to members 0 and 5 with one copy.
Image teamingPolicyImage() {
  Image image;
  // The 2 is the count of configured members, while the size 17217 covers all 64 slots: 1 + 64 *
  // (4 + 265). A slot's 265 bytes are the Configured byte, a string of 4 + 256 and two u16 ports.
  image.u8(1).u32(17217).u8(2);
  for (size_t slot = 0; slot < 64; ++slot) {
    image.u32(265);
    const Member* member = nullptr;
    for (const Member& m : kMembers) {
      if (m.slot == slot) member = &m;
    }
    if (member) {
      image.u8(1).str(member->address).u16(member->commandPort).u16(member->dataPort);
    } else {
      // An empty slot has the same length as a used one, so slot n starts at a fixed offset and
      // can be patched without walking the table.
      image.u8(0).str("").u16(0).u16(0);
    }
  }
  image.u32(4).u8(1).u8(0).u8(1).u8(0);
  image.u32(56);
  for (uint64_t value = 1; value <= 7; ++value) image.u64(value);
  return image.u32(16).u64(0x21).u64(1);
}

// Offsets within the TeamingPolicy record.
constexpr size_t kSlot0 = 5 + 1;         // size field of slot 0
// The members end at 1 + 4 + 17217 = 17222. The capabilities take 4 + 4 bytes and the bid values 4
// + 56, which gives the two offsets below; the routing's 4 + 16 bytes end the record at 17310.
constexpr size_t kCapabilities = 17222;  // size field of the capabilities
constexpr size_t kBid = 17230;
constexpr size_t kRouting = 17290;

TEST(TeamingPolicyRecord, RoundTripsTheWholeRecord) {
  const Image image = teamingPolicyImage();
  ASSERT_EQ(OSCLTTRN_TEAMING_POLICY_RECORD_SIZE, image.size());
  const TeamingPolicyType policy = checkImage<TeamingPolicyType>(&osCltTrnPrv_FrameOSTeamingPolicyRecord,
                                                                 &osCltTrnPrv_UnframeOSTeamingPolicyRecord, 12, image);
  EXPECT_EQ(1, policy.IsTeamed);
  EXPECT_EQ(2, policy.TeamMembers.NumTeamMembers);
  for (const Member& m : kMembers) {
    // The member has to come back at the index it was sent from, since the routing mask refers to
    // slots by their number.
    const TeamMemberType& slot = policy.TeamMembers.TeamMember[m.slot];
    EXPECT_TRUE(slot.Configured);
    EXPECT_EQ(m.address.size(), slot.ServerAddress.StringSize);
    EXPECT_STREQ(m.address.c_str(), slot.ServerAddress.String);
    EXPECT_EQ(m.commandPort, slot.ServerAddress.ServerCommandPort);
    EXPECT_EQ(m.dataPort, slot.ServerAddress.ServerDataPort);
  }
  EXPECT_FALSE(policy.TeamMembers.TeamMember[1].Configured);
  EXPECT_EQ(1, policy.TeamCapabilities.AllowAddTeamMembers);
  EXPECT_EQ(0, policy.TeamCapabilities.AllowRemoveTeamMembers);
  EXPECT_EQ(1, policy.TeamCapabilities.AllowDegradedOperation);
  EXPECT_EQ(1u, policy.BidProperties.BidFrequency);
  EXPECT_EQ(7u, policy.BidProperties.MatureDedupeRatioSpaceAdjustment);
  EXPECT_EQ(0x21u, policy.RoutingProperties.RestrictToTeamMemberBitMask);
  EXPECT_EQ(1u, policy.RoutingProperties.SegmentDuplication);
}

TEST(TeamingPolicyRecord, RefusesBadInputWithItsCode) {
  const std::vector<uint8_t> good = teamingPolicyImage().bytes();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t code;
  };
  // Slot n begins at kSlot0 + n * 269, so the last one is reached with 63 * 269. The address text
  // starts 4 + 1 + 4 bytes into a slot. "srv-a.example" has 13 characters and its closing zero is
  // byte 13, so an 'x' at byte 14 is padding that is not zero, and a size of 12 is not its length.
  const Case cases[] = {
      {"IsTeamed 2", withU8(good, 0, 2), -9400},
      {"members size", withU32(good, 1, 17216), -9747},
      {"slot size 264", withU32(good, kSlot0, 264), -9746},
      {"last slot size", withU32(good, kSlot0 + 63 * 269, 266), -9746},
      {"Configured 2", withU8(good, kSlot0 + 4, 2), -9400},
      {"stray byte after the address", withU8(good, kSlot0 + 4 + 1 + 4 + 14, 'x'), -9700},
      {"address size not its length", withU32(good, kSlot0 + 4 + 1, 12), -9700},
      {"capabilities size", withU32(good, kCapabilities, 5), -9748},
      {"capability 2", withU8(good, kCapabilities + 4 + 3, 2), -9400},
      {"bid size", withU32(good, kBid, 57), -9749},
      {"routing size", withU32(good, kRouting, 15), -9750},
  };
  for (const Case& c : cases) {
    TeamingPolicyType policy{};
    const CodecResult result =
        unframeBytes(&osCltTrnPrv_UnframeOSTeamingPolicyRecord, 12, c.bytes, c.bytes.size(), 17310, policy);
    EXPECT_EQ(c.code, result.status) << c.what;
    // A failure deep in a nested record must not move the caller's cursor, wherever in the 17310
    // bytes it happens.
    EXPECT_EQ(0u, result.moved) << c.what;
  }
}

TEST(TeamingPolicyRecord, FramesStoredBytesAndAllSlotsAndValidatesAddresses) {
  // Booleans go out as stored and an empty table still sends its 64 slots.
  TeamingPolicyType policy{};
  // The writer does not judge these flags, whereas the reader refuses a 2 with -9400. A policy
  // framed without validation can therefore produce a record that the same code would not read.
  policy.IsTeamed = 2;
  policy.TeamCapabilities.AllowRedundancy = 2;
  std::vector<uint8_t> out;
  // Version 4 has the same 17310 bytes as version 12 in the tests above; this record does not grow
  // with the version.
  ASSERT_EQ(0, frameBytes(&osCltTrnPrv_FrameOSTeamingPolicyRecord, 4, policy, 17310, 17310, &out).status);
  EXPECT_EQ(2, out[0]);
  EXPECT_EQ(0u, out[5]);  // NumTeamMembers
  EXPECT_EQ(2, out[kCapabilities + 4 + 3]);

  // Slot 3 is not configured, and its address is still checked. The 256 characters leave no room
  // for a closing zero, so stale text in an unused slot is enough to make framing fail.
  policy.TeamMembers.TeamMember[3].ServerAddress.StringSize = 256;
  std::memset(policy.TeamMembers.TeamMember[3].ServerAddress.String, 'a', 256);
  const CodecResult result = frameBytes(&osCltTrnPrv_FrameOSTeamingPolicyRecord, 4, policy, 17310, 17310);
  EXPECT_EQ(-9700, result.status);
  EXPECT_EQ(0u, result.moved);
}

TEST(TeamingPolicyRecord, LeafRecordsCheckTheirSize) {
  const BidPropertiesType bid{};
  // The seven u64 bid values take 56 bytes. The buffer has room for 64, so the record size of 55
  // is what fails and not the space.
  EXPECT_EQ(-9219, frameBytes(&osCltTrnPrv_FrameOSBidPropertiesRecord, 12, bid, 64, 55).status);
  TeamMemberType member{};
  const std::vector<uint8_t> slot = Image().u8(0).str("").u16(0).u16(0).bytes();
  EXPECT_EQ(-9220, unframeBytes(&osCltTrnPrv_UnframeOSTeamMemberRecord, 12, slot, slot.size(), 264, member).status);
  // The null here is the cursor, which the reader needs for its position; it is refused as a bad
  // argument.
  EXPECT_EQ(-1000, osCltTrnPrv_UnframeOSTeamMemberRecord(quietContext(), 12, slot.data(), nullptr, 265, 265, &member));
}

// ---------------------------------------------------------------------------

TeamMembersType membersAt(std::initializer_list<size_t> slots) {
  // The count is raised once per listed slot, so the list must not repeat one: {5, 5} would give a
  // count of 2 with a single configured member.
  TeamMembersType members{};
  for (size_t slot : slots) {
    TeamMemberType& member = members.TeamMember[slot];
    member.Configured = true;
    member.ServerAddress = {3, "srv", 9387, 9388};
    ++members.NumTeamMembers;
  }
  return members;
}

TEST(TeamValidators, ServerMustSupportEveryCapabilityAskedFor) {
  ServerCapabilitiesType server{};
  TeamCapabilitiesType asked{};
  // Asking for nothing is valid, and even a server without any support satisfies it. A null
  // argument gives -1.
  EXPECT_EQ(0, osCltVal_ValidateClientTeamCapabilities(quietContext(), &asked));
  EXPECT_EQ(-1, osCltVal_ValidateClientTeamCapabilities(quietContext(), nullptr));
  EXPECT_EQ(0, osCltVal_ValidateServerTeamCapabilities(quietContext(), &server, &asked));
  EXPECT_EQ(-1, osCltVal_ValidateServerTeamCapabilities(quietContext(), nullptr, &asked));
  // The two tables are paired by index: flags[i] asks for what supports[i] grants. A new
  // capability needs an entry in both, at the same place, and a larger loop bound.
  uint8_t TeamCapabilitiesType::*const flags[] = {
      &TeamCapabilitiesType::AllowAddTeamMembers, &TeamCapabilitiesType::AllowRemoveTeamMembers,
      &TeamCapabilitiesType::AllowDegradedOperation, &TeamCapabilitiesType::AllowRedundancy};
  bool ServerCapabilitiesType::*const supports[] = {
      &ServerCapabilitiesType::SupportTeamingAddTeamMembers, &ServerCapabilitiesType::SupportTeamingRemoveTeamMembers,
      &ServerCapabilitiesType::SupportTeamingDegradedOperation, &ServerCapabilitiesType::SupportTeamingRedundancy};
  for (size_t i = 0; i < 4; ++i) {
    // One capability is asked for at a time, first from a server that lacks it and then from one
    // that has just this one. This catches a validator that compares a flag with the wrong server
    // field.
    TeamCapabilitiesType one{};
    one.*flags[i] = 1;
    ServerCapabilitiesType supporting{};
    EXPECT_EQ(-1, osCltVal_ValidateServerTeamCapabilities(quietContext(), &supporting, &one)) << i;
    supporting.*supports[i] = true;
    EXPECT_EQ(0, osCltVal_ValidateServerTeamCapabilities(quietContext(), &supporting, &one)) << i;
  }
}

TEST(TeamValidators, BidPropertiesRanges) {
  // The values sit on their limits: the frequency at its least, 1, the next two at their most,
  // 100, and the fifth at its most, 1.
  const BidPropertiesType good{1, 100, 100, 0, 1, 0, 0};
  EXPECT_EQ(0, osCltVal_ValidateBidProperties(quietContext(), &good));
  EXPECT_EQ(-1, osCltVal_ValidateBidProperties(quietContext(), nullptr));
  // Each entry breaks a single limit: frequency 0, then 101 in the second and third place, then 2
  // in the fifth. The all-zero entry shows that blank bid values are not valid in themselves; the
  // policy validator has to skip them.
  for (auto bad : {BidPropertiesType{0, 0, 0, 0, 0, 0, 0}, BidPropertiesType{1, 101, 0, 0, 0, 0, 0},
                   BidPropertiesType{1, 0, 101, 0, 0, 0, 0}, BidPropertiesType{1, 0, 0, 0, 2, 0, 0}}) {
    EXPECT_EQ(-1, osCltVal_ValidateBidProperties(quietContext(), &bad));
  }
}

class RoutingValidation : public LoggedTest {};

TEST_F(RoutingValidation, NeedsEnoughConfiguredMembersForTheDuplication) {
  // A duplication of n needs n + 1 members. With two members 1 is the most possible, and 2 would
  // need a third.
  const TeamMembersType two = membersAt({0, 5});
  const auto routing = [&](uint64_t restriction, uint64_t duplication) {
    const RoutingPropertiesType properties{restriction, duplication};
    return osCltVal_ValidateRoutingProperties(&context, &two, &properties);
  };
  const RoutingPropertiesType kNoRouting{};
  EXPECT_EQ(0, routing(0, 1));
  // With a restriction, just the members in the mask count. 0x21 names slots 0 and 5, enough for
  // one copy, while 0x01 leaves a single member. 0x03 names slot 1, which is not configured, so it
  // fails even with a duplication of 0.
  EXPECT_EQ(0, routing(0x21, 1));
  EXPECT_EQ(-1, routing(0, 2));
  EXPECT_EQ(-1, routing(0x01, 1));
  EXPECT_EQ(-1, routing(0x03, 0));
  // A duplication that would wrap when one is added is still too large.
  EXPECT_EQ(-1, routing(0, ~0ull));
  // ~0 + 1 wraps to 0, and a check written as members >= duplication + 1 would let it pass.
  EXPECT_EQ(-1, routing(0x21, ~0ull));
  EXPECT_EQ(-1, osCltVal_ValidateRoutingProperties(&context, nullptr, &kNoRouting));
  // The status is -1 for each failure, so the log is what shows that the different reasons were
  // told apart.
  const std::string text = log();
  EXPECT_NE(std::string::npos, text.find("Insufficient number of team members for amount of segment duplication."));
  EXPECT_NE(std::string::npos,
            text.find("Insufficient number of restricted team members for amount of segment duplication."));
  EXPECT_NE(std::string::npos, text.find("RestrictToTeamMemberBitMask  is not subset of teamMemberBitMask."));
  EXPECT_NE(std::string::npos, text.find("NULL pTeamMembers pointer check failed."));
}

// A teamed policy of members 0 and 5 with every part set and valid, on a
// server that supports all of it.
struct PolicyCase {
  const char* name;
  // The change is applied to a policy and server prepared by the test, so a case states just how
  // it differs: from a valid team in TeamedPolicies, from a blank policy in
  // NonTeamedPolicyMustBeBlank.
  std::function<void(TeamingPolicyType&, ServerCapabilitiesType&)> change;
  ErrorNum status;
};

class TeamingPolicyValidation : public LoggedTest {
 protected:
  // The parts depend on one another: the routing mask 0x21 must name configured slots, a
  // duplication of 1 needs both of them, and the four capabilities need the four server flags.
  // Changing the slots here means changing the mask too.
  static void validTeamed(TeamingPolicyType& policy, ServerCapabilitiesType& server) {
    policy.IsTeamed = 1;
    policy.TeamMembers = membersAt({0, 5});
    policy.TeamCapabilities = {1, 1, 1, 1};
    policy.BidProperties = {1, 100, 100, 0, 1, 0, 0};
    policy.RoutingProperties = {0x21, 1};
    server.SupportTeaming = server.SupportTeamingAddTeamMembers = server.SupportTeamingRemoveTeamMembers =
        server.SupportTeamingDegradedOperation = server.SupportTeamingRedundancy = true;
  }
};

TEST_F(TeamingPolicyValidation, TeamedPolicies) {
  const PolicyCase cases[] = {
      {"valid", [](TeamingPolicyType&, ServerCapabilitiesType&) {}, 0},
      // With every tuning part blank only the members are checked: a zero
      // bid frequency would otherwise fail.
      {"blank parts",
       [](TeamingPolicyType& p, ServerCapabilitiesType&) {
         p.TeamCapabilities = {};
         p.BidProperties = {};
         p.RoutingProperties = {};
       },
       0},
      {"server without teaming", [](TeamingPolicyType&, ServerCapabilitiesType& s) { s.SupportTeaming = false; },
       -1812},
      {"no members", [](TeamingPolicyType& p, ServerCapabilitiesType&) { p.TeamMembers = {}; }, -1812},
      {"member count", [](TeamingPolicyType& p, ServerCapabilitiesType&) { p.TeamMembers.NumTeamMembers = 3; }, -1812},
      {"capability not supported",
       [](TeamingPolicyType&, ServerCapabilitiesType& s) { s.SupportTeamingRedundancy = false; }, -1812},
      {"bid frequency", [](TeamingPolicyType& p, ServerCapabilitiesType&) { p.BidProperties.BidFrequency = 0; }, -1812},
      {"only bid set",
       [](TeamingPolicyType& p, ServerCapabilitiesType&) {
         // One value other than zero in one part is enough to have the parts checked. The bid
         // frequency is 0 here, so the policy fails, although the same frequency passes when all
         // three parts are blank.
         p.TeamCapabilities = {};
         p.RoutingProperties = {};
         p.BidProperties = {0, 0, 0, 1, 0, 0, 0};
       },
       -1812},
      {"routing duplication",
       [](TeamingPolicyType& p, ServerCapabilitiesType&) { p.RoutingProperties.SegmentDuplication = 2; }, -1812},
  };
  for (const PolicyCase& c : cases) {
    auto policy = std::make_unique<TeamingPolicyType>();
    ServerCapabilitiesType server{};
    // The base is built anew for each case, so a change can't carry over into the next one.
    validTeamed(*policy, server);
    c.change(*policy, server);
    EXPECT_EQ(c.status, osCltVal_ValidateTeamingPolicy(&context, policy.get(), &server)) << c.name;
  }
  EXPECT_NE(std::string::npos, log().find("GOTO ReturnStatus = -1812 (OSCLT_ERR_INVALID_TEAMING_POLICY)."));
}

TEST_F(TeamingPolicyValidation, UnsupportedTeamingFailsBeforeTheMembersAreRead) {
  auto policy = std::make_unique<TeamingPolicyType>();
  ServerCapabilitiesType server{};
  validTeamed(*policy, server);
  server.SupportTeaming = false;
  // Two members are configured, so a count of 7 is a second fault next to the missing support.
  // Both would return -1812, and the log tells which one was met: the text about the members must
  // be missing.
  policy->TeamMembers.NumTeamMembers = 7;
  EXPECT_EQ(-1812, osCltVal_ValidateTeamingPolicy(&context, policy.get(), &server));
  EXPECT_EQ(std::string::npos, log().find("team members when"));
}

TEST_F(TeamingPolicyValidation, NonTeamedPolicyMustBeBlank) {
  // A policy with IsTeamed at 0 may carry nothing in any part. The bid case sets a frequency of 1,
  // which is a good value for a team and is still refused here.
  const PolicyCase cases[] = {
      {"blank", [](TeamingPolicyType&, ServerCapabilitiesType&) {}, 0},
      {"member", [](TeamingPolicyType& p, ServerCapabilitiesType&) { p.TeamMembers = membersAt({5}); }, -1812},
      {"capability", [](TeamingPolicyType& p, ServerCapabilitiesType&) { p.TeamCapabilities.AllowRedundancy = 1; },
       -1812},
      {"bid", [](TeamingPolicyType& p, ServerCapabilitiesType&) { p.BidProperties.BidFrequency = 1; }, -1812},
      {"routing", [](TeamingPolicyType& p, ServerCapabilitiesType&) { p.RoutingProperties.SegmentDuplication = 1; },
       -1812},
  };
  for (const PolicyCase& c : cases) {
    auto policy = std::make_unique<TeamingPolicyType>();
    // The server supports no teaming, and the blank policy passes all the same: support is asked
    // for just when the policy is teamed.
    ServerCapabilitiesType server{};
    c.change(*policy, server);
    EXPECT_EQ(c.status, osCltVal_ValidateTeamingPolicy(&context, policy.get(), &server)) << c.name;
  }
  const TeamingPolicyType blank{};
  const ServerCapabilitiesType server{};
  // A null policy or server gives -1100, which keeps a wrong call apart from a policy that was
  // read and found invalid.
  EXPECT_EQ(-1100, osCltVal_ValidateTeamingPolicy(&context, nullptr, &server));
  EXPECT_EQ(-1100, osCltVal_ValidateTeamingPolicy(&context, &blank, nullptr));
}

}  // namespace
