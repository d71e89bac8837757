// The array forms of the merges whose records are the preferred member's
// whole: client scratch pad statistics, CA statistics and data job teaming.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/lodestar/TestSupport.h"
#include "mod_teaming/ClientTeamMerge.h"

namespace {

// Left undefined so that a record type without a specialization fails to compile instead of
// running without a merge function.
template <typename T>
struct Merge;
template <>
struct Merge<ClientScratchPadStatisticsType> {
  static constexpr const char* kName = "ScratchPadStatistics";
  static constexpr auto kArray = osCltTeamPrv_MergeScratchPadStatistics;
};
template <>
struct Merge<CAStatisticsType> {
  static constexpr const char* kName = "CAStatistics";
  static constexpr auto kArray = osCltTeamPrv_MergeCAStatistics;
};
template <>
struct Merge<ObjectDataJobTeamingType> {
  static constexpr const char* kName = "ObjectDataJobTeaming";
  static constexpr auto kArray = osCltTeamPrv_MergeObjectDataJobTeaming;
};

template <typename T>
class MergeArrayFormTest : public ::testing::Test {
 protected:
  MergeArrayFormTest() : members_(std::make_unique<T[]>(64)) {
    // Member i's record is byte i + 1 throughout, so whose it is shows.
    for (int i = 0; i < 64; ++i) std::memset(static_cast<void*>(&members_[i]), i + 1, sizeof(T));
  }
  // Picks the array form by record type, which lets each test body be written once for all three
  // records.
  ErrorNum merge(uint8_t preferred, TeamMemberBitMask mask, const T* from, T* to) {
    return Merge<T>::kArray(&log_, preferred, mask, from, to);
  }
  // Compares raw bytes, padding included, so a match needs the whole record taken over and not
  // just its named fields.
  bool is(const T& record, int member) const {
    return std::memcmp(&record, &members_[member], sizeof(T)) == 0;
  }
  std::string logText() { return readFile(dir_.file("merge.log")); }

  TempDir dir_;
  LogContextType log_ = makeLogContext(dir_.file("merge.log"));
  std::unique_ptr<T[]> members_;
};

using Records = ::testing::Types<ClientScratchPadStatisticsType, CAStatisticsType, ObjectDataJobTeamingType>;
TYPED_TEST_SUITE(MergeArrayFormTest, Records);

TYPED_TEST(MergeArrayFormTest, TakesThePreferredMembersRecord) {
  // The mask 0b1001010 names members 1, 3 and 6, so preferred member 3 is neither first nor last.
  // Bit 63 is shifted from a TeamMemberBitMask because shifting a plain int that far is undefined.
  struct Case {
    uint8_t preferred;
    TeamMemberBitMask mask;
  };
  // One member alone; a preferred member after others; the last slot.
  for (const Case c : {Case{5, TeamMemberBitMask{1} << 5}, Case{3, 0b1001010}, Case{63, (TeamMemberBitMask{1} << 63) | 1}}) {
    TypeParam merged{};
    // The this-> is needed because the fixture is a dependent template base, whose members plain
    // lookup does not find.
    ASSERT_EQ(0, this->merge(c.preferred, c.mask, this->members_.get(), &merged)) << int(c.preferred);
    EXPECT_TRUE(this->is(merged, c.preferred)) << int(c.preferred);
  }
}

TYPED_TEST(MergeArrayFormTest, RefusesWhatItCannotMerge) {
  const std::string name = Merge<TypeParam>::kName;
  TypeParam merged{};
  // Member 2 is preferred, but 0b011 holds just members 0 and 1.
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, this->merge(2, 0b011, this->members_.get(), &merged));
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, this->merge(0, 0b011, nullptr, &merged));
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, this->merge(0, 0b011, this->members_.get(), nullptr));
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, this->merge(0, 0, this->members_.get(), &merged));
  const std::string log = this->logText();
  // The parameter name in the message follows the record, for example pMergeFromCAStatistics.
  EXPECT_NE(log.find("pMergeFrom" + name + " is NULL."), std::string::npos) << name;
  EXPECT_NE(log.find("pMergeTo" + name + " is NULL."), std::string::npos) << name;
  EXPECT_NE(log.find("The bitMaskOfTeamMembers is zero."), std::string::npos);
  // The refused calls shared merged, so its zero bytes show that none of them copied a member's
  // nonzero record before failing.
  const TypeParam untouched{};
  EXPECT_EQ(0, std::memcmp(&untouched, &merged, sizeof merged));
}

}  // namespace
