// Validators of the copy-job policies (and of the list filters).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/lodestar/RecordTestSupport.h"
#include "mod_lib/FilterValidate.h"
#include "mod_lib/PolicyValidate.h"
#include "mod_transport/CopyJobRecords.h"
#include "mod_transport/DataJobRecords.h"
#include "mod_transport/ListRecords.h"

namespace {

using PolicyValidateTest = LoggedTest;

// A row describes one window by kind-neutral values, so that the same table serves blackout and
// throttle policies.
struct WindowCase {
  const char* name;
  // Selects the secondary array of windows instead of the primary one, and with it the word
  // expected in the log.
  bool secondary;
  // Index into the seven windows of a policy, 0 to 6; the log names it as the entry.
  int day;
  uint8_t startHours, startMinutes, finishHours, finishMinutes;
  int32_t expected;
  const char* line;  // expected in the log when the policy fails
};

// The hours and minutes are tried at the first value out of range, 24 and 60, against 23:59, which
// passes. A window that finishes before it starts, 20:00 to 8:00, is accepted: the validator
// judges each number alone, not their order. The lines for start fields end with a space after the
// full stop, those for finish fields do not, and the search is literal.
const WindowCase kWindowCases[] = {
    {"late evening to midnight", false, 0, 23, 59, 0, 0, 0, nullptr},
    {"finish before start", true, 6, 20, 0, 8, 0, 0, nullptr},
    {"start hour 24", false, 2, 24, 0, 0, 0, -1, "StartTimeHoursLocal : 24. "},
    {"finish hour 24", true, 3, 0, 0, 24, 0, -1, "FinishTimeHoursLocal : 24."},
    {"start minute 60", false, 5, 1, 60, 2, 0, -1, "StartTimeMinutesLocal : 60. "},
    {"finish minute 60", true, 6, 1, 0, 2, 60, -1, "FinishTimeMinutesLocal : 60."},
};

// Runs every window case through one policy kind's validator.
template <typename Policy, typename Window>
void checkWindowCases(LoggedTest& test, int32_t (*validate)(LogContextType*, const Policy*), const char* kind,
                      Window (Policy::*primary)[7], Window (Policy::*secondary)[7], uint8_t Window::*startHours,
                      uint8_t Window::*startMinutes, uint8_t Window::*finishHours, uint8_t Window::*finishMinutes) {
  // Turns "blackout" into "Blackout" for the log texts. The arithmetic needs a kind that begins
  // with a lower-case ASCII letter.
  const std::string upper = std::string(1, static_cast<char>(kind[0] - 'a' + 'A')) + (kind + 1);
  for (const WindowCase& c : kWindowCases) {
    SCOPED_TRACE(c.name);
    // A zeroed policy has only windows from 0:00 to 0:00, which are valid, so a failure can come
    // only from the window filled in below.
    Policy policy{};
    // The member pointer picks the primary or secondary array of this policy type, then the day
    // picks the window. The reference lets the four assignments below change the policy itself.
    Window& window = (policy.*(c.secondary ? secondary : primary))[c.day];
    window.*startHours = c.startHours;
    window.*startMinutes = c.startMinutes;
    window.*finishHours = c.finishHours;
    window.*finishMinutes = c.finishMinutes;
    (policy.*primary)[1].Active = 2;  // flags are not judged
    // The odd Active flag sits on day 1, which no row of the table uses, so it is present in each
    // run without touching the window under test. The rows that expect 0 prove that it is ignored.
    EXPECT_EQ(c.expected, validate(&test.context, &policy));
    if (!c.line) continue;
    const std::string text = test.log();
    // The row holds the end of the field name and the prefix is added here, giving for instance
    // "BlackoutWindowStartTimeHoursLocal : 24. ".
    EXPECT_NE(std::string::npos, text.find(upper + "Window" + c.line));
    EXPECT_NE(std::string::npos, text.find(std::string("Invalid ") + (c.secondary ? "secondary " : "primary ") + kind +
                                           " window detected at entry : " + std::to_string(c.day) + "."));
  }
  // A null policy returns the same -1 as a bad window, so only the log line tells the two apart.
  EXPECT_EQ(-1, validate(&test.context, nullptr));
  EXPECT_NE(std::string::npos, test.log().find("NULL p" + upper + "Policy pointer check failed."));
}

// The two policy types name their fields differently, so the test hands them over as member
// pointers. They must be in the order start hours, start minutes, finish hours, finish minutes:
// all four have the same type, and the compiler would not notice a swap.
TEST_F(PolicyValidateTest, BlackoutWindows) {
  checkWindowCases(*this, &osCltVal_ValidateBlackoutPolicy, "blackout", &BlackoutPolicyType::PrimaryBlackoutWindow,
                   &BlackoutPolicyType::SecondaryBlackoutWindow, &BlackoutWindowType::BlackoutWindowStartTimeHoursLocal,
                   &BlackoutWindowType::BlackoutWindowStartTimeMinutesLocal,
                   &BlackoutWindowType::BlackoutWindowFinishTimeHoursLocal,
                   &BlackoutWindowType::BlackoutWindowFinishTimeMinutesLocal);
}

// Runs the same table against the throttle policy, so a row added for one kind must hold for the
// other too.
TEST_F(PolicyValidateTest, ThrottleWindows) {
  checkWindowCases(*this, &osCltVal_ValidateThrottlePolicy, "throttle", &ThrottlePolicyType::PrimaryThrottleWindow,
                   &ThrottlePolicyType::SecondaryThrottleWindow, &ThrottleWindowType::ThrottleWindowStartTimeHoursLocal,
                   &ThrottleWindowType::ThrottleWindowStartTimeMinutesLocal,
                   &ThrottleWindowType::ThrottleWindowFinishTimeHoursLocal,
                   &ThrottleWindowType::ThrottleWindowFinishTimeMinutesLocal);
}

// A bad secondary window of day 3 is found only after the primary windows of
// days 0 to 3 have passed: a bad primary window of day 4 is never reached.
TEST_F(PolicyValidateTest, WindowsAreCheckedDayByDayPrimaryFirst) {
  BlackoutPolicyType policy{};
  // The two bad hours differ, 30 and 31, so that the log shows which window was reached.
  policy.SecondaryBlackoutWindow[3].BlackoutWindowStartTimeHoursLocal = 30;
  policy.PrimaryBlackoutWindow[4].BlackoutWindowStartTimeHoursLocal = 31;
  EXPECT_EQ(-1, osCltVal_ValidateBlackoutPolicy(&context, &policy));
  const std::string text = log();
  EXPECT_NE(std::string::npos, text.find("Invalid secondary blackout window detected at entry : 3."));
  // The absence of the value 31 shows that validation ends at the first bad window instead of
  // collecting all of them.
  EXPECT_EQ(std::string::npos, text.find(": 31."));
}

// One validator case: a change to a blank filter, the status and the line.
template <typename Filter>
struct FilterCase {
  const char* name;
  // A plain function pointer, so the lambdas in the tables must not capture anything.
  void (*change)(Filter&);
  int32_t expected;
  // Null when no log text is to be checked, as in the rows that pass.
  const char* line;
};

// The array is taken by reference so that N is deduced, and a row added to a table runs without
// further change. The base function sets up valid content common to all rows of that table.
template <typename Filter, size_t N>
void checkFilterCases(LoggedTest& test, ErrorNum (*validate)(LogContextType*, const Filter*),
                      const FilterCase<Filter> (&cases)[N], void (*base)(Filter&), const char* nullLine) {
  auto filter = std::make_unique<Filter>();  // the job filters are large
  for (const FilterCase<Filter>& c : cases) {
    SCOPED_TRACE(c.name);
    *filter = Filter{};
    // The base comes before the row's change, on a freshly cleared filter. In the other order the
    // base could overwrite the fault a row has just set, and without the clearing a fault would
    // carry over into the next row.
    base(*filter);
    c.change(*filter);
    EXPECT_EQ(c.expected, validate(&test.context, filter.get()));
    if (c.line) {
      EXPECT_NE(std::string::npos, test.log().find(c.line));
    }
  }
  // The filter validators answer a null pointer with -1100, where the policy validators above use
  // -1.
  EXPECT_EQ(-1100, validate(&test.context, nullptr));
  EXPECT_NE(std::string::npos, test.log().find(nullLine));
}

using ObjectListFilterCase = FilterCase<ObjectListFilterType>;

// Several filters share a code, such as -1905 for both tag lists and -1701 for both date periods,
// so the log line is what tells them apart. The two creation date rows share even the line; they
// cover the start and the end of the period. Even the row named blank carries the key and tag list
// that the test's base puts in.
const ObjectListFilterCase kObjectListFilterCases[] = {
    {"blank", [](ObjectListFilterType&) {}, 0, nullptr},
    {"credentials filter is not judged",
     [](ObjectListFilterType& f) {
       // Both the match flag and the vendor string are wrong here, yet the result is 0: this
       // validator does not look at the credentials filter.
       f.CreatedByCredentialsFilter.ExactMatch = 9;
       f.CreatedByCredentialsFilter.ClientCredentials.VendorString.StringSize = 77;
     },
     0, nullptr},
    {"key size mismatch", [](ObjectListFilterType& f) { f.KeyFilter.Key.StringSize = 1; }, -1902,
     "key filter validation failed."},
    {"tag list text after terminator", [](ObjectListFilterType& f) { f.TagListFilter.TagList.String[100] = 't'; },
     -1905, "taglist filter validation failed."},
    {"negative tag list size", [](ObjectListFilterType& f) { f.NegativeTagListFilter.TagList.StringSize = 512; },
     -1905, "negative taglist filter validation failed."},
    {"created start hour 24", [](ObjectListFilterType& f) { f.CreatedDatePeriodFilter.StartDate.Hours = 24; }, -1701,
     "creation date filter validation failed."},
    {"created end month 13", [](ObjectListFilterType& f) { f.CreatedDatePeriodFilter.EndDate.Month = 13; }, -1701,
     "creation date filter validation failed."},
    {"modified start day 32", [](ObjectListFilterType& f) { f.ModifiedDatePeriodFilter.StartDate.Day = 32; }, -1701,
     "modified date filter validation failed."},
    {"key checked before dates",
     [](ObjectListFilterType& f) {
       // Two faults at once show the order: the key is checked first, so the answer is -1902 and
       // not the -1701 of the date.
       f.KeyFilter.Key.StringSize = 1;
       f.ModifiedDatePeriodFilter.EndDate.Seconds = 60;
     },
     -1902, "key filter validation failed."},
};

TEST_F(PolicyValidateTest, ObjectListFilter) {
  // The plus sign before the lambda turns it into a function pointer. Without it, the compiler
  // could not deduce the filter type from that argument, as deduction does not apply a lambda's
  // conversion.
  checkFilterCases(
      *this, &osCltVal_ValidateObjectListFilter, kObjectListFilterCases,
      +[](ObjectListFilterType& f) {
        // Gives the key seven characters of real text, so the row that sets its size to 1 tests a
        // mismatch with visible text. The tag list "a b" ends at index 3, which puts the character
        // written at index 100 behind the terminator.
        f.KeyFilter.Key = counted<KeyType>("prefix/");
        f.TagListFilter.TagList = counted<TagListType>("a b");
      },
      "NULL object list filter pointer check failed.");
}

// A counted string whose size does not match its (empty) text.
template <typename CountedString>
void spoil(CountedString& value) {
  // This is a mismatch only while the text is empty, so the tables that use it start from a blank
  // filter.
  value.StringSize = 1;
}

using CopyJobFilterCase = FilterCase<ObjectCopyJobListFilterType>;

using CopyJobs = ObjectCopyJobListFilterType;
// The id arrays are lists that end at the first zero: 5, 7 passes, while 5, 0, 7 fails with -2000
// because an id follows the end. Origin and destination filters share their codes, so here too the
// log line identifies the field.
const CopyJobFilterCase kCopyJobFilterCases[] = {
    {"blank", [](CopyJobs&) {}, 0, nullptr},
    {"id prefix", [](CopyJobs& f) { f.OriginObjectCopyJobIdFilterArray[0] = 5, f.OriginObjectCopyJobIdFilterArray[1] = 7; },
     0, nullptr},
    {"all ids used",
     [](CopyJobs& f) {
       // With every slot in use there is no zero to end the list. This is valid, and the check has
       // to stop at the end of the array.
       for (auto& id : f.DestinationObjectCopyJobIdFilterArray) id = 9;
     },
     0, nullptr},
    {"origin id after a gap",
     [](CopyJobs& f) { f.OriginObjectCopyJobIdFilterArray[0] = 5, f.OriginObjectCopyJobIdFilterArray[2] = 7; }, -2000,
     "Origin object copy job id filter validation failed."},
    {"destination id after a gap, before a bad address",
     [](CopyJobs& f) {
       // Slots 0 to 248 are zero, so this id comes after a gap although it is the only one. The
       // origin address is bad as well, and -2000 instead of -1702 shows that the id lists are
       // judged before it.
       f.DestinationObjectCopyJobIdFilterArray[249] = 1;
       spoil(f.OriginServerAddressFilter.Address);
     },
     -2000, "Destination object copy job id filter validation failed."},
    {"origin server address", [](CopyJobs& f) { spoil(f.OriginServerAddressFilter.Address); }, -1702,
     "origin server address filter validation failed."},
    {"origin store key", [](CopyJobs& f) { spoil(f.OriginObjectStoreKeyFilter.Key); }, -1802,
     "origin object store key filter validation failed."},
    {"origin object key", [](CopyJobs& f) { spoil(f.OriginObjectKeyFilter.Key); }, -1902,
     "origin object key filter validation failed."},
    {"destination server address", [](CopyJobs& f) { spoil(f.DestinationServerAddressFilter.Address); }, -1702,
     "destination server address filter validation failed."},
    {"destination store key", [](CopyJobs& f) { spoil(f.DestinationObjectStoreKeyFilter.Key); }, -1802,
     "destination object store key filter validation failed."},
    {"destination object key", [](CopyJobs& f) { spoil(f.DestinationObjectKeyFilter.Key); }, -1902,
     "destination object key filter validation failed."},
    {"queued period", [](CopyJobs& f) { f.JobQueuedDatePeriodFilter.EndDate.Minutes = 60; }, -1701,
     "job queued date filter validation failed."},
    {"started period", [](CopyJobs& f) { f.JobStartedDatePeriodFilter.StartDate.Month = 13; }, -1701,
     "job started date filter validation failed."},
    {"stopped period", [](CopyJobs& f) { f.JobStoppedDatePeriodFilter.EndDate.Day = 32; }, -1701,
     "job stopped date filter validation failed."},
    {"queued-from credentials", [](CopyJobs& f) { spoil(f.JobQueuedFromCredentialsFilter.ClientCredentials.VendorString); },
     -1703, "job queued from credentials filter validation failed."},
    {"destination credentials",
     [](CopyJobs& f) { spoil(f.DestinationCredentialsFilter.ClientCredentials.IdentifierString); }, -1703,
     "destination credentials filter validation failed."},
    {"queued-from password given",
     [](CopyJobs& f) {
       // The string is well formed, so the ordinary string check has nothing to object to. It
       // fails because this filter requires a blank password, and the log line says so in a longer
       // ending than that of a malformed string.
       f.JobQueuedFromCredentialsFilter.ClientCredentials.PasswordString = counted<StringType>("secret");
     },
     -1703, "job queued from credentials filter validation failed, password field must be blank."},
    {"destination password given",
     [](CopyJobs& f) { f.DestinationCredentialsFilter.ClientCredentials.PasswordString = counted<StringType>("secret"); },
     -1703, "destination credentials filter validation failed, password field must be blank."},
    {"queued-from address", [](CopyJobs& f) { spoil(f.JobQueuedFromAddressFilter.Address); }, -1702,
     "job queued from address filter validation failed."},
    {"status without match", [](CopyJobs& f) { f.JobStatusFilter.Status = 3; }, -2001,
     "match not set and job status filter has some value."},
    {"status 6 with match", [](CopyJobs& f) { f.JobStatusFilter = {1, 6}; }, 0, nullptr},
    {"status 7 with match", [](CopyJobs& f) { f.JobStatusFilter = {1, 7}; }, -2001,
     "match set and job status filter has invalid value."},
};

// The base does nothing, because the rows call spoil and need empty strings. The job status
// depends on the match flag: without a match the status must be 0, and with one 6 passes while 7
// does not.
TEST_F(PolicyValidateTest, ObjectCopyJobListFilter) {
  checkFilterCases(*this, &osCltVal_ValidateObjectCopyJobListFilter, kCopyJobFilterCases, +[](CopyJobs&) {},
                   "NULL object copy job list filter pointer check failed.");
  // The two rows with a password use this text, so its absence shows that the validator reports
  // the field without quoting it.
  EXPECT_EQ(std::string::npos, log().find("secret"));
}

using DataJobFilterCase = FilterCase<ObjectDataJobListFilterType>;

using DataJobs = ObjectDataJobListFilterType;
// Close to the copy job table, but with two differences that a shared implementation could easily
// lose: the teamed UUIDs and the password follow looser rules here.
const DataJobFilterCase kDataJobFilterCases[] = {
    {"blank", [](DataJobs&) {}, 0, nullptr},
    {"id prefix and teamed UUIDs not judged",
     [](DataJobs& f) {
       // Ids 5 and 7 stand next to each other and pass. The UUID in slot 3 comes after three blank
       // ones and passes too, so the rule against gaps holds for the ids but not for the UUIDs.
       f.DataJobIdFilterArray[0] = 5, f.DataJobIdFilterArray[1] = 7;
       f.TeamedDataJobUUIDFilterArray[3].UUID[0] = 1;
     },
     0, nullptr},
    {"id after a gap", [](DataJobs& f) { f.DataJobIdFilterArray[0] = 5, f.DataJobIdFilterArray[2] = 7; }, -2000,
     "Data job id filter validation failed."},
    {"object key", [](DataJobs& f) { spoil(f.ObjectKeyFilter.Key); }, -1902, "key filter validation failed."},
    {"started period", [](DataJobs& f) { f.JobStartedDatePeriodFilter.StartDate.Hours = 24; }, -1701,
     "job started date filter validation failed."},
    {"stopped period", [](DataJobs& f) { f.JobStoppedDatePeriodFilter.EndDate.Seconds = 60; }, -1701,
     "job stopped date filter validation failed."},
    {"received-from credentials",
     [](DataJobs& f) { spoil(f.JobReceivedFromCredentialsFilter.ClientCredentials.ProductVersionString); }, -1703,
     "job received from credential filter validation failed."},
    {"received-from password may be given",
     [](DataJobs& f) {
       // The same password that the copy job filter refuses with -1703 is accepted here. The
       // credentials are still checked as strings, as the row before this one shows.
       f.JobReceivedFromCredentialsFilter.ClientCredentials.PasswordString = counted<StringType>("secret");
     },
     0, nullptr},
    {"received-from address", [](DataJobs& f) { spoil(f.JobReceivedFromAddressFilter.Address); }, -1702,
     "job received from address filter validation failed."},
    {"status 0 without match", [](DataJobs& f) { f.JobStatusFilter = {0, 0}; }, 0, nullptr},
    {"status without match", [](DataJobs& f) { f.JobStatusFilter = {0, 1}; }, -2001,
     "match not set and job status filter has some value."},
    {"status 6 with match", [](DataJobs& f) { f.JobStatusFilter = {1, 6}; }, 0, nullptr},
    {"status 7 with match", [](DataJobs& f) { f.JobStatusFilter = {1, 7}; }, -2001,
     "match set and job status filter has invalid value."},
};

TEST_F(PolicyValidateTest, ObjectDataJobListFilter) {
  // As with the copy jobs, the base leaves the filter blank, so that the rows using spoil find
  // empty strings.
  checkFilterCases(*this, &osCltVal_ValidateObjectDataJobListFilter, kDataJobFilterCases, +[](DataJobs&) {},
                   "NULL object data job list filter pointer check failed.");
}

}  // namespace
