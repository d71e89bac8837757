/*
 * Exercises the checks that compare what the members of a server team report about the same
 * stores, objects, data jobs, clocks and addresses. Records sit in 64-slot arrays indexed by
 * member number, and a bit mask says which slots take part, so a test changes a slot or a mask bit
 * and looks for the code that follows. Listing checks take two steps: a Calc call fills a status
 * from the masked records, and a Check call turns that status into a code. The stitcher tests feed
 * one sorted UUID page per member and compare the rows that line them up.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "support/lodestar/TestSupport.h"
#include "mod_teaming/ClientTeamConsistency.h"

namespace {

// Zero but for the last byte, so in a bytewise comparison these sort by last: uuid(2) comes before
// uuid(3).
TeamingUUIDType uuid(uint8_t last) {
  TeamingUUIDType u{};
  u.UUID[15] = last;
  return u;
}

// The index is the bit position in a member mask. With all 64 records cleared, fields a test
// leaves alone agree between members, and a reported difference comes from a field it set.
template <typename T>
std::unique_ptr<T[]> members() {
  auto records = std::make_unique<T[]>(64);
  std::memset(static_cast<void*>(records.get()), 0, 64 * sizeof(T));
  return records;
}

// Stores no terminator, so readers must go by StringSize. The text has to fit in s.String.
template <typename S>
void setString(S& s, const char* text) {
  s.StringSize = static_cast<uint32_t>(std::strlen(text));
  std::memcpy(s.String, text, s.StringSize);
}

class ConsistencyTest : public ::testing::Test {
 protected:
  // Must stay ahead of log, whose initialiser uses it: members are built in declaration order.
  TempDir dir;
  LogContextType log = makeLogContext(dir.file("team.log"));
};

// Members' pages, each given by the last bytes of its UUIDs, in member slots
// 0, 1, ... unless slots says which.
struct Pages {
  // Owns the UUIDs that table points to; a copied Pages would still point into the original's
  // lists.
  std::vector<std::vector<TeamingUUIDType>> lists;
  // Each row is 64 pointers wide, so entry k of slot m is at k * 64 + m: entry 2 of slot 5 is at
  // 133. Null where the member has no such entry.
  std::vector<const TeamingUUIDType*> table;
  uint32_t counts[64] = {};

  // Addresses are taken in a second loop, once lists is complete, so table refers to the stored
  // copies and not to the local list.
  explicit Pages(std::initializer_list<std::vector<uint8_t>> members, std::vector<uint32_t> slots = {}) {
    size_t rows = 0;
    for (const auto& member : members) {
      std::vector<TeamingUUIDType> list;
      for (uint8_t last : member) list.push_back(uuid(last));
      rows = std::max(rows, list.size());
      lists.push_back(list);
    }
    // At least one row, so data() points to 64 null pointers even when both pages are empty.
    table.assign(std::max<size_t>(rows, 1) * 64, nullptr);
    for (size_t m = 0; m < lists.size(); ++m) {
      const size_t slot = m < slots.size() ? slots[m] : m;
      counts[slot] = static_cast<uint32_t>(lists[m].size());
      for (size_t k = 0; k < lists[m].size(); ++k) table[k * 64 + slot] = &lists[m][k];
    }
  }
};

// Each expected row gives a UUID's index in a's and in b's page, N where that member lacks it. In
// the first case 1 is only in a, giving {0, N}, and 3 is second in both, giving {1, 1}. A partial
// page may go on after its last UUID, so anything sorting beyond that is not settled: with a
// partial and ending at 5, b's 6 is held back, but with b partial and ending at 6, a's 5 still
// goes out.
TEST_F(ConsistencyTest, StitcherJoinsEqualUUIDsAndHoldsBackWhatANextPageMayPrecede) {
  const uint32_t N = OSCLT_STITCHEE_NONE;
  struct Case {
    std::vector<uint8_t> a, b;
    bool ascending;
    // Any unfinished page makes the result partial, even when no row was held back, as in the
    // third case.
    TeamMemberBitMask partialMembers;
    // Room in the matrix. With 2, the five distinct UUIDs give two rows and a partial result
    // although both pages are complete.
    uint32_t arraySize;
    std::vector<std::array<uint32_t, 2>> rows;
    bool partial;
    uint32_t slots[2] = {0, 1};  // the two members' slots
  };
  // An empty but unfinished page holds back everything, so b's 4 yields no row; two empty,
  // complete pages give no rows and are not partial.
  const Case cases[] = {
      {{1, 3, 5}, {2, 3, 6}, true, 0, 8, {{0, N}, {N, 0}, {1, 1}, {2, N}, {N, 2}}, false},
      {{1, 3, 5}, {2, 3, 6}, true, 0b01, 8, {{0, N}, {N, 0}, {1, 1}, {2, N}}, true},
      {{1, 3, 5}, {2, 3, 6}, true, 0b10, 8, {{0, N}, {N, 0}, {1, 1}, {2, N}, {N, 2}}, true},
      {{1, 3, 5}, {2, 3, 6}, true, 0, 2, {{0, N}, {N, 0}}, true},
      {{5, 3, 1}, {6, 3, 2}, false, 0, 8, {{N, 0}, {0, N}, {1, 1}, {N, 2}, {2, N}}, false},
      {{}, {4}, true, 0b01, 8, {}, true},
      {{}, {}, true, 0, 8, {}, false},
      // Members apart, the last slot among them; its partial page holds back.
      {{1, 3, 5}, {2, 3, 6}, true, 0, 8, {{0, N}, {N, 0}, {1, 1}, {2, N}, {N, 2}}, false, {5, 63}},
      {{1, 3, 5}, {2, 3, 6}, true, uint64_t{1} << 63, 8, {{0, N}, {N, 0}, {1, 1}, {2, N}}, true, {63, 5}},
  };
  for (const Case& c : cases) {
    Pages pages({c.a, c.b}, {c.slots[0], c.slots[1]});
    // The shifts are 64-bit because slot 63 would overflow an int.
    const TeamMemberBitMask members = (uint64_t{1} << c.slots[0]) | (uint64_t{1} << c.slots[1]);
    std::vector<TeamingListStitcheesRow> matrix(c.arraySize);
    // Both outputs start with values the case does not expect, so a call that left them unwritten
    // would fail.
    uint32_t rows = 99;
    bool partial = !c.partial;
    ASSERT_EQ(0, osCltTeamPrv_ListMergeAndStitcher(&log, members, pages.table.data(), pages.counts, c.partialMembers,
                                                   c.ascending, c.arraySize, matrix.data(), &rows, &partial));
    // Fatal, because the loop below indexes c.rows and matrix up to rows.
    ASSERT_EQ(c.rows.size(), rows);
    EXPECT_EQ(c.partial, partial);
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t m = 0; m < 64; ++m) {
        const uint32_t want = m == c.slots[0] ? c.rows[r][0] : m == c.slots[1] ? c.rows[r][1] : N;
        EXPECT_EQ(want, matrix[r][m]) << "row " << r << ", slot " << m;
      }
    }
  }
}

// A page must move strictly in the given direction: {1, 1, 2} and the second member's {2, 2}
// repeat a UUID, {1, 4, 2} steps back, and each fails the whole call with -1000. An empty mask or
// a zero array size gives -1000 too, while a null log or null output gives -1100.
TEST_F(ConsistencyTest, StitcherRefusesRepeatsDisorderAndBadArguments) {
  const std::vector<std::vector<uint8_t>> bad[] = {{{1, 1, 2}, {3}}, {{1, 4, 2}, {3}}, {{1, 2}, {2, 2}}};
  for (const auto& lists : bad) {
    // Braces make each list one member's page, in slots 0 and 1; the parenthesised form used above
    // passes the slots as a second argument.
    Pages pages{lists[0], lists[1]};
    TeamingListStitcheesRow matrix[8];
    uint32_t rows = 0;
    bool partial = false;
    EXPECT_EQ(-1000, osCltTeamPrv_ListMergeAndStitcher(&log, 0b11, pages.table.data(), pages.counts, 0, true, 8,
                                                       matrix, &rows, &partial));
  }
  Pages pages{{1}, {2}};
  TeamingListStitcheesRow matrix[1];
  uint32_t rows = 0;
  bool partial = false;
  EXPECT_EQ(-1100, osCltTeamPrv_ListMergeAndStitcher(nullptr, 1, pages.table.data(), pages.counts, 0, true, 1,
                                                     matrix, &rows, &partial));
  EXPECT_EQ(-1000, osCltTeamPrv_ListMergeAndStitcher(&log, 0, pages.table.data(), pages.counts, 0, true, 1, matrix,
                                                     &rows, &partial));
  EXPECT_EQ(-1000, osCltTeamPrv_ListMergeAndStitcher(&log, 1, pages.table.data(), pages.counts, 0, true, 0, matrix,
                                                     &rows, &partial));
  EXPECT_EQ(-1100, osCltTeamPrv_ListMergeAndStitcher(&log, 1, pages.table.data(), pages.counts, 0, true, 1, matrix,
                                                     &rows, nullptr));
}

// The third argument of the object Calc call turns on the strict rule, where the listing members
// must equal the creation mask; otherwise they need only lie within it. So 0b11 of 0b111 sets
// BitMaskInconsistency only when strict. The last argument of Check then decides whether that flag
// is an error: false gives 0, true gives -1960.
TEST_F(ConsistencyTest, RowStatusesFollowTheStrictAndNonStrictRules) {
  auto objects = members<ObjectType>();
  const ObjectType* pointers[64] = {};
  for (int m = 0; m < 2; ++m) {
    setString(objects[m].Key, "obj");
    // Ids 10 and 11 differ without being an inconsistency; the status returns them by slot, with
    // all ones for a slot outside the mask.
    objects[m].Id = 10 + m;
    objects[m].ObjectTeaming.TeamedObjectUUID = uuid(7);
    objects[m].ObjectTeaming.CreationTeamMemberBitMask = 0b111;
    objects[m].ObjectTeaming.MetaLastModifiedTeamMemberBitMask = 0b111;
    objects[m].ObjectTeaming.DataLastModifiedTeamMemberBitMask = 0b111;
    pointers[m] = &objects[m];
  }
  ObjectTeamingListConsistencyStatusType status{};
  // Listed by {0, 1} of creation members {0, 1, 2}.
  ASSERT_EQ(0, osCltTeamPrv_CalcObjectTeamingListConsistencyStatus(&log, 0b11, false, pointers, &status));
  EXPECT_FALSE(status.BitMaskInconsistency);
  EXPECT_EQ(11u, status.TeamMemberRecordIds[1]);
  EXPECT_EQ(~uint64_t{0}, status.TeamMemberRecordIds[2]);
  EXPECT_EQ(0, osCltTeamPrv_CheckObjectTeamingListConsistencyStatusForError(&log, &status, true));
  ASSERT_EQ(0, osCltTeamPrv_CalcObjectTeamingListConsistencyStatus(&log, 0b11, true, pointers, &status));
  EXPECT_TRUE(status.BitMaskInconsistency);
  EXPECT_EQ(0, osCltTeamPrv_CheckObjectTeamingListConsistencyStatusForError(&log, &status, false));
  EXPECT_EQ(-1960, osCltTeamPrv_CheckObjectTeamingListConsistencyStatusForError(&log, &status, true));
  // A row listed by a member outside the creation mask is inconsistent either way.
  objects[1].ObjectTeaming = objects[0].ObjectTeaming;
  pointers[3] = &objects[1];
  // Taking the creation bits 0b111 out of 0b1001 leaves 0b1000, hence the flag with the strict
  // rule off.
  ASSERT_EQ(0, osCltTeamPrv_CalcObjectTeamingListConsistencyStatus(&log, 0b1001, false, pointers, &status));
  EXPECT_TRUE(status.BitMaskInconsistency);
  // Key and UUID now both differ, and the key is reported first, as -1953. Clearing its flag by
  // hand lets the UUID difference through as -1954.
  objects[1].ObjectTeaming.TeamedObjectUUID = uuid(8);
  setString(objects[1].Key, "other");
  ASSERT_EQ(0, osCltTeamPrv_CalcObjectTeamingListConsistencyStatus(&log, 0b11, false, pointers, &status));
  EXPECT_EQ(-1953, osCltTeamPrv_CheckObjectTeamingListConsistencyStatusForError(&log, &status, false));
  status.ObjectKeyInconsistency = false;
  EXPECT_EQ(-1954, osCltTeamPrv_CheckObjectTeamingListConsistencyStatusForError(&log, &status, false));
  const ObjectType* none[64] = {};
  EXPECT_EQ(-1000, osCltTeamPrv_CalcObjectTeamingListConsistencyStatus(&log, 0, false, none, &status));

  // Stores: a partial listing is consistent only without the strict rule.
  auto stores = members<ObjectStoreType>();
  for (int m = 0; m < 2; ++m) {
    stores[m].ObjectStoreTeaming.CreationTeamMemberBitMask = 0b111;
    stores[m].ObjectStoreTeaming.LastModifiedTeamMemberBitMask = 0b111;
  }
  ObjectStoreTeamingListConsistencyStatusType storeStatus{};
  ASSERT_EQ(0, osCltTeamPrv_CalcObjectStoreTeamingListConsistencyStatus(&log, 0b11, false, stores.get(), &storeStatus));
  EXPECT_EQ(0, osCltTeamPrv_CheckObjectStoreTeamingListConsistencyStatusForError(&log, &storeStatus));
  // The store Check has no argument to tolerate a mask difference, so what the strict rule finds
  // becomes -1854.
  ASSERT_EQ(0, osCltTeamPrv_CalcObjectStoreTeamingListConsistencyStatus(&log, 0b11, true, stores.get(), &storeStatus));
  EXPECT_EQ(-1854, osCltTeamPrv_CheckObjectStoreTeamingListConsistencyStatusForError(&log, &storeStatus));
  stores[1].ObjectStoreTeaming.TeamedObjectStoreUUID = uuid(1);
  ASSERT_EQ(0, osCltTeamPrv_CalcObjectStoreTeamingListConsistencyStatus(&log, 0b11, false, stores.get(), &storeStatus));
  EXPECT_EQ(-1850, osCltTeamPrv_CheckObjectStoreTeamingListConsistencyStatusForError(&log, &storeStatus));

  // Data jobs: each member's job mask must be the listing's.
  auto jobs = members<ObjectDataJobType>();
  const ObjectDataJobType* jobPointers[64] = {&jobs[0], &jobs[1]};
  jobs[0].ObjectDataJobTeaming.JobTeamMemberBitMask = 0b11;
  jobs[1].ObjectDataJobTeaming.JobTeamMemberBitMask = 0b11;
  ObjectDataJobTeamingListConsistencyStatusType jobStatus{};
  ASSERT_EQ(0, osCltTeamPrv_CalcObjectDataJobTeamingListConsistencyStatus(&log, 0b11, jobPointers, &jobStatus));
  EXPECT_EQ(0, osCltTeamPrv_CheckObjectDataJobTeamingListConsistencyStatusForError(&log, &jobStatus));
  // Here there is no lenient rule: 0b111 fails against a listing of 0b11 although it contains it.
  jobs[1].ObjectDataJobTeaming.JobTeamMemberBitMask = 0b111;
  ASSERT_EQ(0, osCltTeamPrv_CalcObjectDataJobTeamingListConsistencyStatus(&log, 0b11, jobPointers, &jobStatus));
  EXPECT_EQ(-1962, osCltTeamPrv_CheckObjectDataJobTeamingListConsistencyStatusForError(&log, &jobStatus));
  // The mask still differs as well, so -1961 shows that the UUID is reported ahead of it.
  jobs[1].ObjectDataJobTeaming.TeamedDataJobUUID = uuid(2);
  ASSERT_EQ(0, osCltTeamPrv_CalcObjectDataJobTeamingListConsistencyStatus(&log, 0b11, jobPointers, &jobStatus));
  EXPECT_EQ(-1961, osCltTeamPrv_CheckObjectDataJobTeamingListConsistencyStatusForError(&log, &jobStatus));
}

// Each case changes one field of four agreeing records, which ties a code to its field: -1855 to
// the description, -1859 to a TeamMemberIndex other than the slot's, -1857 to the quota.
TEST_F(ConsistencyTest, StoreMainChecksReportTheFirstDifference) {
  // A new set for each case, as a leftover change could be reported in place of the one under
  // test.
  auto fresh = [] {
    auto stores = members<ObjectStoreType>();
    for (uint8_t m = 0; m < 4; ++m) {
      setString(stores[m].Key, "store");
      setString(stores[m].Description, "the store");
      stores[m].TeamingPolicy.IsTeamed = 1;
      stores[m].ObjectStoreTeaming.TeamMemberIndex = m;
      stores[m].ObjectStoreTeaming.CreationTeamMemberBitMask = 0b1111;
      stores[m].ObjectStoreTeaming.LastModifiedTeamMemberBitMask = 0b1111;
    }
    return stores;
  };
  auto stores = fresh();
  EXPECT_EQ(0, osCltTeamPrv_TeamedObjectStoreMainConsistencyChecks(&log, 0b1111, stores.get()));
  stores[2].Description.String[0] = 'T';
  EXPECT_EQ(-1855, osCltTeamPrv_TeamedObjectStoreMainConsistencyChecks(&log, 0b1111, stores.get()));
  stores = fresh();
  stores[3].ObjectStoreTeaming.TeamMemberIndex = 4;
  EXPECT_EQ(-1859, osCltTeamPrv_TeamedObjectStoreMainConsistencyChecks(&log, 0b1111, stores.get()));
  stores = fresh();
  stores[1].QuotaPolicy.UserDataSizeLimit = 5;
  EXPECT_EQ(-1857, osCltTeamPrv_TeamedObjectStoreMainConsistencyChecks(&log, 0b1111, stores.get()));
  // Mask 0b1101 leaves out slot 1, which has the changed quota, so the same records agree.
  EXPECT_EQ(0, osCltTeamPrv_TeamedObjectStoreMainConsistencyChecks(&log, 0b1101, stores.get()));
  stores = fresh();
  // The slots differ in ConfigState and in IsOnline, and both sets of flags lead to -1809. With
  // slot 0 alone there is no second member to differ from.
  stores[0].ConfigState = 3;
  stores[1].ConfigState = 1;
  stores[0].ObjectStoreStatus.IsOnline = 1;
  EXPECT_EQ(-1809, osCltTeamPrv_TeamedObjectStoreConsistencyChecks(&log, 0b11, stores.get(), true, false, true, false));
  EXPECT_EQ(-1809, osCltTeamPrv_TeamedObjectStoreConsistencyChecks(&log, 0b11, stores.get(), false, false, false, true));
  EXPECT_EQ(0, osCltTeamPrv_TeamedObjectStoreConsistencyChecks(&log, 0b01, stores.get(), true, false, true, true));
}

// Slots 0 and 5 share SN1. Mask 0b000101 takes slots 0 and 2 and sees no repeat; 0b100101 adds
// slot 5 and does.
TEST_F(ConsistencyTest, SerialNumbersAndDataSizes) {
  auto props = members<ServerPropertiesType>();
  setString(props[0].SerialNumber, "SN1");
  setString(props[2].SerialNumber, "SN2");
  setString(props[5].SerialNumber, "SN1");
  EXPECT_EQ(0, osCltTeamPrv_CheckTeamSerialNumbersAreUnique(&log, 0b000101, props.get()));
  EXPECT_EQ(-1812, osCltTeamPrv_CheckTeamSerialNumbersAreUnique(&log, 0b100101, props.get()));
  EXPECT_NE(std::string::npos,
            readFile(dir.file("team.log")).find("Team members 0 and 5 both have serial number SN1, probably duplicate team member."));

  auto objects = members<ObjectType>();
  objects[1].DataSize = 100;
  objects[4].DataSize = 80;
  bool consistent = true;
  uint64_t lowest = 0;
  // Slots 1 and 4 hold 100 and 80. Differing sizes are an answer, not a failure: the call returns
  // 0 and clears consistent. Unmasked slots hold 0, so reading one would show as a lowest of 0.
  ASSERT_EQ(0, osCltTeamPrv_TeamedObjectDataSizeConsistencyCheck(&log, 0b10010, objects.get(), &consistent, &lowest));
  EXPECT_FALSE(consistent);
  EXPECT_EQ(80u, lowest);
  EXPECT_EQ(-1000, osCltTeamPrv_TeamedObjectDataSizeConsistencyCheck(&log, 0, objects.get(), &consistent, &lowest));
}

// The servers report UTC; the spread must not depend on the local zone.
TEST_F(ConsistencyTest, MemberClocksAreComparedAsUTC) {
  const char* savedZone = std::getenv("TZ");
  // Copied, since the setenv below may invalidate the pointer from getenv.
  const std::string saved = savedZone ? savedZone : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  // The fields run from seconds upwards. On 8 March 2026 New York's clocks skip from 2:00 to 3:00.
  auto date = [](uint8_t h, uint8_t m, uint8_t s) { return DateType{s, m, h, 8, 3, 2026}; };
  struct Case {
    std::vector<DateType> clocks;
    bool within;
  };
  // The limit of 5 seconds is inclusive and spans the earliest to the latest clock: in the second
  // case neighbours are 4 and 2 apart, but the ends are 6. In the third, 3604 seconds of UTC would
  // shrink to 4 in New York time and pass. An all-zero date counts as out of limits, yet the call
  // returns 0.
  const Case cases[] = {
      {{date(10, 0, 0), date(10, 0, 4), date(10, 0, 5)}, true},
      {{date(10, 0, 0), date(10, 0, 4), date(10, 0, 6)}, false},
      // One hour apart in UTC, seconds apart if read as New York time on the
      // morning its clocks spring forward.
      {{date(1, 59, 58), date(3, 0, 2)}, false},
      {{date(10, 0, 0), DateType{}}, false},
  };
  for (const Case& c : cases) {
    auto props = members<ServerPropertiesType>();
    TeamMemberBitMask mask = 0;
    for (size_t m = 0; m < c.clocks.size(); ++m) {
      props[m].SystemTimeUTC = c.clocks[m];
      mask |= TeamMemberBitMask{1} << m;
    }
    bool within = !c.within;
    // EXPECT and not ASSERT, so a failing case cannot leave the test before the zone is restored.
    EXPECT_EQ(0, osCltTeamPrv_ValidateTeamMemberUTCTimeStamps(&log, mask, props.get(), 5, &within));
    EXPECT_EQ(c.within, within);
  }
  // TZ belongs to the whole process, so later tests would inherit the change. An unset TZ is
  // removed again, which is not the same as setting it empty.
  if (savedZone) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(ConsistencyTest, MemberTableSearchAndResolution) {
  TeamMembersType table{};
  // The data port is one above the command port, so 9001 matches slot 3 when the search's fourth
  // argument is false and nothing when it is true.
  auto configure = [&](int i, const char* address, uint16_t port) {
    table.TeamMember[i].Configured = true;
    setString(table.TeamMember[i].ServerAddress, address);
    table.TeamMember[i].ServerAddress.ServerCommandPort = port;
    table.TeamMember[i].ServerAddress.ServerDataPort = port + 1;
  };
  configure(0, "10.0.0.1", 9000);
  configure(3, "10.0.0.2", 9000);
  AddressType address{};
  setString(address, "10.0.0.2");
  uint8_t index = 0;
  EXPECT_TRUE(osCltTeamPrv_FindServerInTeamMemberArray(&log, &address, 9000, true, table.TeamMember, &index));
  EXPECT_EQ(3, index);
  EXPECT_TRUE(osCltTeamPrv_FindServerInTeamMemberArray(&log, &address, 9001, false, table.TeamMember, &index));
  EXPECT_FALSE(osCltTeamPrv_FindServerInTeamMemberArray(&log, &address, 9001, true, table.TeamMember, &index));
  // Slots 3 and 5 now share address and port, and an ambiguous match counts as not found.
  configure(5, "10.0.0.2", 9000);
  EXPECT_FALSE(osCltTeamPrv_FindServerInTeamMemberArray(&log, &address, 9000, true, table.TeamMember, &index));
  EXPECT_EQ(3, index);

  TeamMembersType resolved{};
  // With a numeric sample address, names in the table become numeric addresses and numeric entries
  // stay as they are.
  AddressType sample{};
  setString(sample, "127.0.0.1");
  configure(6, "localhost", 9000);
  ASSERT_EQ(0, osCltTeamPrv_ResolveTeamMembers(&log, &table, &resolved, &sample));
  EXPECT_EQ("127.0.0.1", std::string(resolved.TeamMember[6].ServerAddress.String,
                                     resolved.TeamMember[6].ServerAddress.StringSize));
  EXPECT_EQ("10.0.0.1", std::string(resolved.TeamMember[0].ServerAddress.String,
                                    resolved.TeamMember[0].ServerAddress.StringSize));
  // Names under .invalid are reserved and do not resolve. The table call reports -1403, the policy
  // call -1812 for the same table.
  configure(7, "no-such-member.invalid", 9000);
  EXPECT_EQ(-1403, osCltTeamPrv_ResolveTeamMembers(&log, &table, &resolved, &sample));
  TeamingPolicyType policy{}, resolvedPolicy{};
  policy.TeamMembers = table;
  EXPECT_EQ(-1812, osCltTeamPrv_ResolveTeamingPolicyFQDNs(&log, &policy, &resolvedPolicy, &sample));
  // With a sample that is not an IP address the same table is accepted, its unresolvable name
  // included.
  setString(sample, "LOFC-1");
  EXPECT_EQ(0, osCltTeamPrv_ResolveTeamMembers(&log, &table, &resolved, &sample));
}

}  // namespace
