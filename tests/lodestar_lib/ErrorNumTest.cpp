/*
 * Checks the client library's lookup and comparison helpers in memory: error codes to names, the
 * ranking of errors, the translation of fibre codes, and blank, equal and order tests on plain
 * records. The tests share no state; many walk a table and stream the code or index into the
 * failure message to identify the row. Record tests start from value-initialised structs, since
 * all zeros is what the blank predicates accept, then change one field at a time, so that a
 * failure points at the field that was missed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mod_lib/ClientTypePredicates.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/ErrorRanking.h"
#include "mod_lib/RecordPredicates.h"

namespace {

// The expected names are spelled out by hand, so a renumbered or renamed entry in the list fails
// here even though the list stays consistent with itself.
TEST(ErrorNumNames, ListedCodesGiveTheirNames) {
  const std::pair<ErrorNum, std::string> cases[] = {
      {0, "OSCLT_ERR_SUCCESS"},
      {-1000, "OSCLT_ERR_INTERNAL_ERROR"},
      {-1102, "OSCLT_CLTERR_NULL_PARAMETER_EXPECTED"},
      {-1309, "OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_DEGRADED_MODE"},
      {-1404, "OSCLT_ERR_SERVER_OFFLINE"},
      {-1426, "OSCLT_ERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_MODE"},
      {-1817, "OSCLT_ERR_IMMUTABLE_EPOCH_REQUEST_EXCEEDS_MAXIMUM"},
      {-1860, "OSCLT_CLTERR_TEAMED_OBJECTSTORE_SECURE_ERASE_OVERWRITE_COUNT_INCONSISTENCY"},
      {-1911, "OSCLT_ERR_INVALID_OBJECT_TEAMING"},
      {-2221, "OSCLT_ERR_FC_SERVER_QUEUE_LIMIT_HIT"},
      {-3000, "OSCLT_CLTERR_FIRST_SOFT_DATA_SESSION_ERROR"},
      {-3115, "OSCLT_CLTERR_OVERLAPPED_READ_COMPLETION_ABORTED"},
      {-3207, "OSCLT_ERR_PARTIAL_DATA"},
      {-3227, "OSCLT_ERR_NOT_IN_OVERLAPPED_READ_MODE"},
      {-3300, "OSCLT_CLTERR_LAST_SOFT_DATA_SESSION_ERROR"},
      {-3505, "OSCLT_ERR_PIPELINE_CHUNK_DATA_PAYLOAD_INCONSISTENCY"},
      {-3999, "OSCLT_CLTERR_DATA_SESSION_IN_ERROR_STATE"},
      {-8999, "OSCLT_CLTERR_LAST_ERROR"},
      {-10003, "OSCLT_ERR_CATMAP_META_INCONSISTENCY"},
      {-20006, "OSCLT_ERR_FILEMAP_PATH_TOO_LONG"},
      {-30001, "OSCLT_ERR_COMPOUNDMAP_LOGICAL_OFFSET_NOT_FOUND"},
      {-50009, "OSCLTCBT_ERR_ZERO_DESTINATION_OBJECT_COPYJOB_IDS"},
      {-50102, "OSCLTCBT_ERR_CHECKPOINT_CALLBACK_ERROR"},
  };
  // The std::string on the left makes this compare text; two char pointers would be compared by
  // address.
  for (const auto& [code, name] : cases) EXPECT_EQ(name, osClt_ErrorNumToString(code)) << code;
}

TEST(ErrorNumNames, EveryConstantMapsBackToItsOwnName) {
// Expands once per list entry, taking the expected text from the constant's own spelling. The
// value parameter goes unused. Two constants sharing one number would fail here, since the lookup
// can return just one name for it.
#define CHECK_NAME(name, value) EXPECT_STREQ(#name, osClt_ErrorNumToString(name));
  OSCLT_ERROR_NUM_LIST(CHECK_NAME)
#undef CHECK_NAME
}

TEST(ErrorNumNames, UnlistedCodesAreUnknown) {
  // Many of these sit right beside a listed code, such as -999 and -1001 around -1000 or -3226 and
  // -3228 around -3227, so a lookup by range instead of exact value would fail. The 32-bit limits
  // cover arithmetic on the code that might overflow.
  for (ErrorNum code : {-1, 1, 5, -999, -1001, -1427, -1818, -1912, -3116, -3226, -3228, -3506, -9100, -9215,
                        -9400, -9700, -50007, -50103, INT32_MIN, INT32_MAX})
    EXPECT_STREQ("Unknown", osClt_ErrorNumToString(code)) << code;
}

TEST(ErrorNumNames, JobReasonsAndConfigStates) {
  EXPECT_STREQ("OSCMN_NO_REASON", osClt_JobReasonToString(0));
  EXPECT_STREQ("OSCMN_PERMISSION_DENIED", osClt_JobReasonToString(8));
  EXPECT_STREQ("OSCMN_FC_SERVER_QUEUE_LIMIT_HIT", osClt_JobReasonToString(30));
  // 7 lies below the named reason 8, so unnamed reasons also occur between named ones, while 31
  // lies just past 30.
  EXPECT_STREQ("Unknown", osClt_JobReasonToString(7));
  EXPECT_STREQ("Unknown", osClt_JobReasonToString(31));
  EXPECT_STREQ("OSCMN_CONFIG_STATE_UNCONFIGURED", osClt_ConfigStateToString(0));
  EXPECT_STREQ("OSCMN_CONFIG_STATE_FAILED_TO_DELETE", osClt_ConfigStateToString(5));
  EXPECT_STREQ("Unknown", osClt_ConfigStateToString(6));
}

TEST(ErrorBadness, RanksFollowTheTable) {
  // A higher rank is worse. Success is 0, partial data (-3207) has rank 1 to itself, and codes
  // from -3000 to -3300 inclusive rank 2 unless singled out: -3113, -3115, -3209, -3226 and -3227
  // rank 3 despite lying in that range. Just outside it, -2999 and -3301 rank 3, as does the
  // positive 5.
  const std::pair<ErrorNum, ErrorBadness> cases[] = {
      {0, 0},     {-3207, 1}, {-3000, 2}, {-3100, 2}, {-3112, 2}, {-3200, 2}, {-3206, 2},
      {-3208, 2}, {-3210, 2}, {-3225, 2}, {-3300, 2}, {-3113, 3}, {-3115, 3}, {-3209, 3},
      {-3226, 3}, {-3227, 3}, {-2999, 3}, {-3301, 3}, {-1000, 3}, {5, 3},     {-9100, 3},
  };
  for (const auto& [code, badness] : cases) EXPECT_EQ(badness, osCltRelOps_ErrorBadness(code)) << code;
  // The comparison is strict and goes by rank, not by number: -1000 (rank 3) beats -3112 (rank 2),
  // but -3112 does not beat -3000, because both rank 2.
  EXPECT_TRUE(osCltRelOps_IsGreaterErrorBadness(-1000, -3112));
  EXPECT_FALSE(osCltRelOps_IsGreaterErrorBadness(-3112, -3000));
  EXPECT_FALSE(osCltRelOps_IsGreaterErrorBadness(-1404, -1000));
  EXPECT_TRUE(osCltRelOps_IsGreaterErrorBadness(-3207, 0));
}

TEST(FibreChannelCodes, MapToClientCodes) {
  // No row maps to this number by itself, so getting it back proves that the code fell through to
  // the caller's default.
  constexpr ErrorNum kDefault = -4242;
  // The block 0x8600 to 0x86FF gives -1451 except for 0x860D, which gives -1450. Its neighbours
  // 0x85FF and 0x8700 return the default, which pins both ends of the block. Zero stays zero and
  // does not take the default.
  const std::pair<uint32_t, ErrorNum> cases[] = {
      {0, 0},           {0x8004, -1404},  {0x800B, -1451},    {0x800C, -1451},    {0x8013, -1451},
      {0x8019, -1452},  {0x8554, -1450},  {0x860D, -1450},    {0x860C, -1451},    {0x8601, -1451},
      {0x8600, -1451},  {0x86FF, -1451},  {0x8700, kDefault}, {0x8005, kDefault}, {0x85FF, kDefault},
  };
  // A failing code is printed in decimal, so 0x8004 shows up as 32772.
  for (const auto& [lofc, code] : cases) EXPECT_EQ(code, osCltRelOps_map_lofc_err_to_osclt_err(lofc, kDefault)) << lofc;
  // The match is case-sensitive, and the bare word without the hyphen and what follows it is not
  // enough.
  EXPECT_TRUE(osCltRelOps_IsFibreInterface("LOFC-abc"));
  EXPECT_FALSE(osCltRelOps_IsFibreInterface("LOFC"));
  EXPECT_FALSE(osCltRelOps_IsFibreInterface("lofc-abc"));
}

TEST(RecordPredicates, CountedStringsAndDates) {
  // Value-initialisation matters here: memcpy brings no terminator, so the zero after "abc" comes
  // from the cleared buffer.
  StringType a{}, b{};
  a.StringSize = b.StringSize = 3;
  std::memcpy(a.String, "abc", 3);
  std::memcpy(b.String, "abc", 3);
  b.String[10] = 'x';  // after the terminating 0: does not count
  EXPECT_TRUE(osCltRelOps_IsEqualString(&a, &b));
  // The bytes still match, as the fourth is 0 in both, so the size alone must make the strings
  // differ.
  b.StringSize = 4;
  EXPECT_FALSE(osCltRelOps_IsEqualString(&a, &b));

  DateType first{1, 2, 3, 4, 5, 2026};
  DateType same = first;
  // The last argument decides what equal dates give: true accepts them, false demands a strictly
  // earlier first date.
  EXPECT_TRUE(osCltRelOps_IsDateOrder(&first, &same, true));
  EXPECT_FALSE(osCltRelOps_IsDateOrder(&first, &same, false));
  DateType later = first;
  later.Seconds = 2;
  // Even with equality allowed, a first date one second later is out of order.
  EXPECT_FALSE(osCltRelOps_IsDateOrder(&later, &first, true));
  EXPECT_TRUE(osCltRelOps_IsDateOrder(&first, &later, false));

  TeamingUUIDType low{}, high{};
  // Byte 0 must decide, before the 0xFF in the last byte of the other UUID, and it must compare as
  // unsigned: as a signed byte, 0x80 would be negative and the order would flip.
  high.UUID[0] = 0x80;
  low.UUID[15] = 0xFF;
  EXPECT_TRUE(osCltRelOps_IsLessTeamingUUID(&low, &high));
  EXPECT_TRUE(osCltRelOps_IsGreaterTeamingUUID(&high, &low));
  EXPECT_FALSE(osCltRelOps_IsBlankTeamingUUID(&low));
}

}  // namespace

namespace {

TEST(RecordPredicates, TeamMembers) {
  TeamMembersType blank{};
  EXPECT_TRUE(osCltRelOps_IsBlankTeamMembers(&blank));
  TeamMembersType one{};
  one.NumTeamMembers = 1;
  // The member sits in slot 5 although the count is 1, so a predicate that looked at just the
  // first NumTeamMembers slots would miss it.
  one.TeamMember[5].Configured = true;
  one.TeamMember[5].ServerAddress.StringSize = 4;
  std::memcpy(one.TeamMember[5].ServerAddress.String, "host", 4);
  one.TeamMember[5].ServerAddress.ServerCommandPort = 9387;
  one.TeamMember[5].ServerAddress.ServerDataPort = 9388;
  EXPECT_FALSE(osCltRelOps_IsBlankTeamMembers(&one));
  EXPECT_TRUE(osCltRelOps_IsBlankTeamMember(&one.TeamMember[4]));
  EXPECT_FALSE(osCltRelOps_IsBlankTeamMember(&one.TeamMember[5]));

  TeamMembersType same = one;
  same.TeamMember[5].ServerAddress.String[100] = 'x';  // after the terminating 0
  EXPECT_TRUE(osCltRelOps_IsEqualTeamMembers(&one, &same));
  // A changed port in slot 5 must be seen, which again needs a comparison that goes past the
  // count.
  same.TeamMember[5].ServerAddress.ServerDataPort = 1;
  EXPECT_FALSE(osCltRelOps_IsEqualTeamMembers(&one, &same));
  TeamMembersType moved{};
  moved.NumTeamMembers = 1;
  moved.TeamMember[6] = one.TeamMember[5];  // same member, other slot
  EXPECT_FALSE(osCltRelOps_IsEqualTeamMembers(&one, &moved));
  // All slots are blank here, so the non-zero count has to be enough to make the record non-blank.
  TeamMembersType onlyCount{};
  onlyCount.NumTeamMembers = 1;
  EXPECT_FALSE(osCltRelOps_IsBlankTeamMembers(&onlyCount));
}

}  // namespace

#include "mod_transport/StoreRecords.h"

namespace {

TEST(RecordPredicates, PoliciesAndStorageModes) {
  // Each unequal pair in this test differs in a single value, often the last one, as in {1, 2}
  // against {1, 3}, so a comparison that stops early would call them equal.
  QuotaPolicyType quota{1, 2}, quotaOther{1, 3};
  EXPECT_TRUE(osCltRelOps_IsEqualQuotaPolicy(&quota, &quota));
  EXPECT_FALSE(osCltRelOps_IsEqualQuotaPolicy(&quota, &quotaOther));
  JobRetentionPolicyType retention{1, 2, 3}, retentionOther{1, 2, 4};
  EXPECT_FALSE(osCltRelOps_IsEqualJobRetentionPolicy(&retention, &retentionOther));
  WritePolicyType high{0}, low{1};
  EXPECT_FALSE(osCltRelOps_IsEqualWritePolicy(&high, &low));
  StorageEncryptionPolicyType on{1}, off{0};
  EXPECT_FALSE(osCltRelOps_IsEqualStorageEncryptionPolicy(&on, &off));
  StorageModeType fixed{2, 4096}, fixedOther{2, 8192};
  EXPECT_TRUE(osCltRelOps_IsEqualObjectStorageMode(&fixed, &fixed));
  EXPECT_FALSE(osCltRelOps_IsEqualObjectStorageMode(&fixed, &fixedOther));
}

}  // namespace

#include <functional>
#include <memory>
#include <vector>

#include "mod_transport/ListRecords.h"
#include "mod_transport/ObjectStoreRecords.h"
#include "mod_transport/TeamingRecords.h"

namespace {

TEST(RecordPredicates, ListHandlesCountTheOrderFlagOnlyWhenAsked) {
  ListHandleType handle{};
  EXPECT_TRUE(osCltRelOps_IsBlankListHandle(&handle, true));
  handle.OrderedByUUID = 1;
  EXPECT_TRUE(osCltRelOps_IsBlankListHandle(&handle, false));
  EXPECT_FALSE(osCltRelOps_IsBlankListHandle(&handle, true));
  // Each entry sets one field, and the loop passes false for the order flag, so the result rests
  // on that field.
  const std::function<void(ListHandleType&)> others[] = {
      [](ListHandleType& h) { h.Magic = 1; },
      [](ListHandleType& h) { h.WaypointID = 1; },
      [](ListHandleType& h) { h.WaypointUUID.UUID[15] = 1; },
  };
  for (size_t i = 0; i < std::size(others); ++i) {
    ListHandleType set{};
    others[i](set);
    EXPECT_FALSE(osCltRelOps_IsBlankListHandle(&set, false)) << i;
  }
  // A null handle counts as not blank rather than as empty.
  EXPECT_FALSE(osCltRelOps_IsBlankListHandle(nullptr, false));

  // make_unique value-initialises the record, so it starts as all zeros, which the first check
  // relies on.
  auto compound = std::make_unique<CompoundListHandleType>();
  EXPECT_TRUE(osCltRelOps_IsBlankCompoundListHandle(compound.get(), true));
  // The flag reaches the last member handle too.
  compound->ListHandle[63].OrderedByUUID = 1;
  EXPECT_TRUE(osCltRelOps_IsBlankCompoundListHandle(compound.get(), false));
  EXPECT_FALSE(osCltRelOps_IsBlankCompoundListHandle(compound.get(), true));
  // The order flag is cleared first, so that the waypoint is the sole reason for the next result.
  compound->ListHandle[63].OrderedByUUID = 0;
  compound->ListHandle[63].WaypointID = 7;
  EXPECT_FALSE(osCltRelOps_IsBlankCompoundListHandle(compound.get(), false));
  // These set the compound's own fields and leave its member handles blank. Bit 63 of the mask
  // would be lost if the test narrowed it to 32 bits.
  const std::function<void(CompoundListHandleType&)> heads[] = {
      [](CompoundListHandleType& h) { h.Magic = 1; },
      [](CompoundListHandleType& h) { h.IsTeamed = true; },
      [](CompoundListHandleType& h) { h.TeamMemberBitMask = 1ull << 63; },
  };
  for (size_t i = 0; i < std::size(heads); ++i) {
    auto set = std::make_unique<CompoundListHandleType>();
    heads[i](*set);
    EXPECT_FALSE(osCltRelOps_IsBlankCompoundListHandle(set.get(), false)) << i;
  }
}

// Each change touches one field of one part of a teaming policy: the policy is
// then neither blank nor equal to the blank one, and only its own part differs.
TEST(RecordPredicates, TeamingPolicyPartsSeeEveryField) {
  // Names the part a change belongs to; the loop below derives from it which part predicates must
  // notice the change.
  enum Part { kTeamed, kMembers, kCapabilities, kBid, kRouting };
  struct Change {
    Part part;
    std::function<void(TeamingPolicyType&)> apply;
  };
  // Slot 63 is changed while the count stays 0, so the slots must be examined regardless of the
  // count.
  std::vector<Change> changes = {
      {kTeamed, [](TeamingPolicyType& p) { p.IsTeamed = 1; }},
      {kMembers, [](TeamingPolicyType& p) { p.TeamMembers.TeamMember[63].ServerAddress.ServerDataPort = 1; }},
      {kMembers, [](TeamingPolicyType& p) { p.TeamMembers.NumTeamMembers = 1; }},
  };
  uint8_t TeamCapabilitiesType::*const flags[] = {
      &TeamCapabilitiesType::AllowAddTeamMembers, &TeamCapabilitiesType::AllowRemoveTeamMembers,
      &TeamCapabilitiesType::AllowDegradedOperation, &TeamCapabilitiesType::AllowRedundancy};
  // The member pointer is captured by value because the closure outlives this loop's variable.
  for (auto flag : flags)
    changes.push_back({kCapabilities, [flag](TeamingPolicyType& p) { p.TeamCapabilities.*flag = 1; }});
  uint64_t BidPropertiesType::*const bids[] = {
      &BidPropertiesType::BidFrequency,         &BidPropertiesType::BidWinnerThreshold,
      &BidPropertiesType::ReroutingThreshold,   &BidPropertiesType::StickyLength,
      &BidPropertiesType::SpaceMeasure,         &BidPropertiesType::SpaceSpreadThreshold,
      &BidPropertiesType::MatureDedupeRatioSpaceAdjustment};
  // 1 << 40 has its low 32 bits clear, so a field cut to 32 bits would look blank.
  for (auto bid : bids) changes.push_back({kBid, [bid](TeamingPolicyType& p) { p.BidProperties.*bid = 1ull << 40; }});
  changes.push_back({kRouting, [](TeamingPolicyType& p) { p.RoutingProperties.RestrictToTeamMemberBitMask = 1; }});
  changes.push_back({kRouting, [](TeamingPolicyType& p) { p.RoutingProperties.SegmentDuplication = 1; }});

  const auto blank = std::make_unique<TeamingPolicyType>();
  EXPECT_TRUE(osCltRelOps_IsBlankTeamingPolicy(blank.get()));
  EXPECT_TRUE(osCltRelOps_IsEqualTeamingPolicy(blank.get(), blank.get()));
  for (size_t i = 0; i < changes.size(); ++i) {
    auto changed = std::make_unique<TeamingPolicyType>();
    changes[i].apply(*changed);
    const Part part = changes[i].part;
    EXPECT_FALSE(osCltRelOps_IsBlankTeamingPolicy(changed.get())) << i;
    EXPECT_FALSE(osCltRelOps_IsEqualTeamingPolicy(changed.get(), blank.get())) << i;
    // The left side is the expected answer: false for the changed part, true for the others. A
    // kBid change, for instance, must leave capabilities and routing blank and equal. Changes to
    // kTeamed or kMembers leave all three of these parts blank.
    EXPECT_EQ(part != kCapabilities, osCltRelOps_IsBlankTeamCapabilities(&changed->TeamCapabilities)) << i;
    EXPECT_EQ(part != kCapabilities,
              osCltRelOps_IsEqualTeamCapabilities(&changed->TeamCapabilities, &blank->TeamCapabilities))
        << i;
    EXPECT_EQ(part != kBid, osCltRelOps_IsBlankBidProperties(&changed->BidProperties)) << i;
    EXPECT_EQ(part != kBid, osCltRelOps_IsEqualBidProperties(&changed->BidProperties, &blank->BidProperties)) << i;
    EXPECT_EQ(part != kRouting, osCltRelOps_IsBlankRoutingProperties(&changed->RoutingProperties)) << i;
    EXPECT_EQ(part != kRouting,
              osCltRelOps_IsEqualRoutingProperties(&changed->RoutingProperties, &blank->RoutingProperties))
        << i;
  }
  EXPECT_FALSE(osCltRelOps_IsBlankTeamingPolicy(nullptr));
  EXPECT_FALSE(osCltRelOps_IsEqualTeamingPolicy(blank.get(), nullptr));
}

TEST(RecordPredicates, ObjectStoreTeamingComparesOptionalFieldsOnlyWhenAsked) {
  // Every field the cases touch, apart from UUID byte 15, starts non-zero, so the comparison works
  // on real values and not just on blank against non-blank.
  ObjectStoreTeamingType a{};
  a.TeamedObjectStoreUUID.UUID[0] = 9;
  a.TeamMemberIndex = 3;
  a.CreationTeamMemberBitMask = 0x21;
  a.LastModifiedUUID.UUID[1] = 4;
  a.LastModifiedTeamMemberBitMask = 0x20;
  // The three results belong to the flag pairs (false, false), (true, false) and (false, true)
  // passed in the loop.
  struct Case {
    std::function<void(ObjectStoreTeamingType&)> change;
    bool plain, withIndex, withLastModified;
  };
  // The first row changes nothing and is the baseline. An index of 5 against 3 gives true, false,
  // true: it counts just when the index is asked for. The store UUID and the creation mask count
  // in all three calls.
  const Case cases[] = {
      {[](ObjectStoreTeamingType&) {}, true, true, true},
      {[](ObjectStoreTeamingType& b) { b.TeamedObjectStoreUUID.UUID[15] = 1; }, false, false, false},
      {[](ObjectStoreTeamingType& b) { b.CreationTeamMemberBitMask = 0x01; }, false, false, false},
      {[](ObjectStoreTeamingType& b) { b.TeamMemberIndex = 5; }, true, false, true},
      {[](ObjectStoreTeamingType& b) { b.LastModifiedUUID.UUID[1] = 5; }, true, true, false},
      {[](ObjectStoreTeamingType& b) { b.LastModifiedTeamMemberBitMask = 0x01; }, true, true, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ObjectStoreTeamingType b = a;
    cases[i].change(b);
    EXPECT_EQ(cases[i].plain, osCltRelOps_IsEqualObjectStoreTeaming(&a, &b, false, false)) << i;
    EXPECT_EQ(cases[i].withIndex, osCltRelOps_IsEqualObjectStoreTeaming(&a, &b, true, false)) << i;
    EXPECT_EQ(cases[i].withLastModified, osCltRelOps_IsEqualObjectStoreTeaming(&a, &b, false, true)) << i;
  }
  EXPECT_FALSE(osCltRelOps_IsEqualObjectStoreTeaming(&a, nullptr, false, false));
}

}  // namespace
