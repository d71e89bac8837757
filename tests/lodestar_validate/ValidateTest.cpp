/*
 * Checks the validators for strings, passwords, credentials, dates, log levels, LoFC identifiers
 * and team member tables, by return code and by the reason they log. Most tests walk a table whose
 * entries are valid except for one spoiled detail, so a refusal points to one rule. The counted
 * helpers build the length-plus-buffer strings, with a stated length that may disagree with the
 * bytes. The fixture gives each test its own log file, which grows during the test and is searched
 * for the expected lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "support/lodestar/TestSupport.h"
#include "mod_lib/TeamMembers.h"
#include "mod_lib/Validate.h"

namespace {

// Writes raw bytes (stray ones after a 0 included) into a zeroed field and
// states the given length.
template <typename Counted>
Counted counted(const std::string& bytes, uint32_t statedLength) {
  // The whole object is zeroed first because the string rule also looks at the bytes behind the
  // terminator, where leftovers would fail a valid text.
  Counted value;
  std::memset(&value, 0, sizeof(value));
  // The copy stops at the size of the field and adds no terminator: 256 characters in a 256-byte
  // field fill it completely, which some cases need.
  std::memcpy(value.String, bytes.data(), std::min(bytes.size(), sizeof(value.String)));
  value.StringSize = statedLength;
  return value;
}

// States the true length in bytes, not characters, so a two-byte character adds 2.
template <typename Counted>
Counted counted(const std::string& text) {
  return counted<Counted>(text, static_cast<uint32_t>(text.size()));
}

// Keep the order of the members: the log path needs dir, and the context needs the log path.
class ValidateTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string logFile = dir.file("validate.log");
  LogContextType context = makeLogContext(logFile);
};

// A counted string passes when its length is below the capacity, its last byte is 0, the text up
// to the first 0 has the stated length, and the bytes after that are zero.
TEST_F(ValidateTest, CountedStringRule) {
  struct Case {
    const char* name;
    // A std::string can hold a 0 in the middle. The case with a stray byte passes an explicit size
    // of 5, as construction from the bare literal would stop after abc.
    std::string bytes;
    uint32_t statedLength;
    int32_t expected;
  };
  // The entries separate the checks from one another. 256 characters stated as 255 pass the length
  // limit and fail on the last byte. In the final entry the X lands at index 254 (3 + 251), so the
  // last byte is still 0 and only a scan of the tail can find it.
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"255 characters", std::string(255, 'a'), 255, 0},
      {"256 characters stated 256", std::string(256, 'a'), 256, -1},
      {"256 characters stated 255", std::string(256, 'a'), 255, -1},
      {"stated length short", "abcd", 3, -1},
      {"stated length long", "abc", 4, -1},
      {"stray byte after the terminator", std::string("abc\0X", 5), 3, -1},
      {"stray byte in the last but one position", "abc" + std::string(251, '\0') + "X", 3, -1},
  };
  for (const Case& c : cases) {
    const StringType value = counted<StringType>(c.bytes, c.statedLength);
    EXPECT_EQ(c.expected, osCltVal_ValidateString(&context, value.String, value.StringSize, sizeof(value.String)))
        << c.name;
  }
  // A null pointer is refused even with length 0, unlike an empty string.
  EXPECT_EQ(-1, osCltVal_ValidateString(&context, nullptr, 0, 256));
  // With a capacity of 0 there is no room for a terminator, so even length 0 is too long.
  EXPECT_EQ(-1, osCltVal_ValidateString(&context, "", 0, 0));

  const std::string log = readFile(logFile);
  EXPECT_NE(log.npos, log.find("String boundary check failed (length : 256, max size : 256)."));
  EXPECT_NE(log.npos, log.find("String last character validation failed."));
  // The ordinary validator quotes the text it refuses. The password validators must not, as a
  // later test checks.
  EXPECT_NE(log.npos, log.find("String length validation failed. String abcd, length passed :3, actual length :4."));
  EXPECT_NE(log.npos, log.find("Non-String part validation failed. Non-String part is not filled with all zero."));
  EXPECT_NE(log.npos, log.find("NULL string pointer check failed."));
}

// One byte of the capacity belongs to the terminator: 511 characters pass and 512 fail for tags,
// 31 pass and 32 fail for session IDs.
TEST_F(ValidateTest, TagListAndSessionIdUseTheirCapacities) {
  TagListType tags = counted<TagListType>(std::string(511, 't'));
  EXPECT_EQ(0, osCltVal_ValidateObjectTagList(&context, &tags));
  tags = counted<TagListType>(std::string(512, 't'));
  EXPECT_EQ(-1, osCltVal_ValidateObjectTagList(&context, &tags));
  EXPECT_EQ(-1, osCltVal_ValidateObjectTagList(&context, nullptr));

  struct Case {
    std::string text;
    int32_t expected;
  };
  // An empty ID is valid. The space and the two bytes of the accented letter show that the
  // character check is stricter than the one for passwords, which accepts both.
  const Case ids[] = {
      {"", 0}, {"backup-01-ABC", 0}, {std::string(31, 'x'), 0}, {std::string(32, 'x'), -1}, {"has space", -1},
      {"caf\xC3\xA9", -1},
  };
  for (const Case& c : ids) {
    const SessionLogIdType id = counted<SessionLogIdType>(c.text);
    EXPECT_EQ(c.expected, osCltVal_ValidateSessionID(&context, &id)) << c.text;
  }
  EXPECT_EQ(-1, osCltVal_ValidateSessionID(&context, nullptr));
  // The message gives the offending character and then its code, here a space and 32.
  EXPECT_NE(std::string::npos, readFile(logFile).find("Invalid character ( /32) found in session ID."));
}

// The lengths are stated correctly here, so the outcome depends on the characters and the two
// flags.
TEST_F(ValidateTest, PasswordCharacters) {
  struct Case {
    const char* name;
    std::string bytes;
    // Tab and line feed count both as control characters and as white space, so they need both
    // flags: a tab fails with white space alone and a line feed with control characters alone. A
    // space needs just the white space flag.
    bool allowControl;
    bool allowWhiteSpace;
    // Lists further characters to refuse; null means there are none.
    const char* forbidden;
    int32_t expected;
  };
  // The refused byte sequences break UTF-8 in different ways. E0 80 80 spells the value 0 in three
  // bytes where one is enough, ED A0 80 gives U+D800, which is reserved for surrogates, and F4 90
  // 80 80 gives U+110000, one past the last code point. E2 82 at the end lacks the third byte that
  // E2 announces.
  const Case cases[] = {
      {"space", "pass word", false, true, nullptr, 0},
      {"tab", "pass\tword", false, true, nullptr, -1},
      {"tab with control characters allowed", "pass\tword", true, true, nullptr, 0},
      {"space with white space refused", "pass word", false, false, nullptr, -1},
      {"line feed with only control characters allowed", "a\nb", true, false, nullptr, -1},
      {"delete", "a\x7F", false, true, nullptr, -1},
      {"forbidden character", "a:b", false, true, ":;", -1},
      {"two-byte e acute", "caf\xC3\xA9", false, true, nullptr, 0},
      {"three-byte euro sign", "\xE2\x82\xAC", false, true, nullptr, 0},
      {"four-byte character", "\xF0\x9F\x98\x80", false, true, nullptr, 0},
      {"overlong NUL", "\xC0\x80", false, true, nullptr, -1},
      {"surrogate", "\xED\xA0\x80", false, true, nullptr, -1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, true, nullptr, -1},
      {"overlong three-byte", "\xE0\x80\x80", false, true, nullptr, -1},
      {"truncated at the end", "ab\xE2\x82", false, true, nullptr, -1},
      {"lone continuation byte", "a\x80", false, true, nullptr, -1},
      {"lead byte F5", "\xF5\x80\x80\x80", false, true, nullptr, -1},
  };
  for (const Case& c : cases) {
    const StringType value = counted<StringType>(c.bytes);
    EXPECT_EQ(c.expected, osCltVal_ValidatePasswordString(&context, value.String, value.StringSize,
                                                          sizeof(value.String), c.allowControl, c.allowWhiteSpace,
                                                          c.forbidden))
        << c.name;
  }
  // The e acute counts as two bytes.
  const StringType accent = counted<StringType>("caf\xC3\xA9", 4);
  // The text has four characters but five bytes, so a stated length of 4 is a mismatch.
  EXPECT_EQ(-1, osCltVal_ValidatePasswordString(&context, accent.String, 4, 256, false, true, nullptr));
}

TEST_F(ValidateTest, PasswordTextNeverReachesTheLog) {
  // The text has 13 characters but 3 are stated. This forces the length error, the message in
  // which the ordinary validator would print the text.
  const StringType shortLength = counted<StringType>("Hunter2Secret", 3);
  EXPECT_EQ(-1, osCltVal_ValidatePasswordString(&context, shortLength.String, shortLength.StringSize, 256, false,
                                                 true, nullptr));
  EXPECT_EQ(-1, osCltVal_ValidateSecretString(&context, shortLength.String, shortLength.StringSize, 256));
  // The same value also goes in through the credentials, so the wrapper's own messages are covered
  // too.
  CredentialsType credentials{};
  credentials.PasswordString = shortLength;
  EXPECT_EQ(-1, osCltVal_ValidateCredentials(&context, &credentials));

  const std::string log = readFile(logFile);
  // Searching for the first part of the text also catches a message that prints it cut short.
  EXPECT_EQ(log.npos, log.find("Hunter2"));
  // The two lengths are still logged; just the text is replaced.
  EXPECT_NE(log.npos, log.find("String length validation failed. String <redacted>, length passed :3, actual length "
                               ":13."));
  EXPECT_NE(log.npos, log.find("String validation failed for password string."));
}

TEST_F(ValidateTest, Credentials) {
  // Builds a fresh valid set for each case. Its password holds a space and a two-byte character,
  // so a pass shows that credentials allow both, while the tab in the table shows that control
  // characters are refused.
  const auto valid = [] {
    CredentialsType c{};
    c.VendorString = counted<StringType>("Vendor");
    c.ProductVersionString = counted<StringType>("1.0");
    c.IdentifierString = counted<StringType>("client-a");
    c.PasswordString = counted<StringType>("pass word \xC3\xA9");
    return c;
  };
  struct Case {
    const char* name;
    // Each entry breaks a different field and by a different rule: a wrong length, a stray last
    // byte, a length equal to the capacity, and a forbidden character.
    void (*spoil)(CredentialsType&);
    const char* line;
  };
  const Case cases[] = {
      {"vendor", [](CredentialsType& c) { c.VendorString.StringSize = 2; },
       "String validation failed for vendor string."},
      {"product version", [](CredentialsType& c) { c.ProductVersionString.String[255] = 'x'; },
       "String validation failed for productversion string."},
      {"identifier", [](CredentialsType& c) { c.IdentifierString.StringSize = 256; },
       "String validation failed for identifier string."},
      {"password", [](CredentialsType& c) { c.PasswordString = counted<StringType>("tab\there"); },
       "String validation failed for password string."},
  };
  CredentialsType credentials = valid();
  EXPECT_EQ(0, osCltVal_ValidateCredentials(&context, &credentials));
  // Credentials with four empty strings are accepted; no field is mandatory at this level.
  const CredentialsType empty{};
  EXPECT_EQ(0, osCltVal_ValidateCredentials(&context, &empty));
  EXPECT_EQ(-1, osCltVal_ValidateCredentials(&context, nullptr));
  for (const Case& c : cases) {
    credentials = valid();
    c.spoil(credentials);
    EXPECT_EQ(-1, osCltVal_ValidateCredentials(&context, &credentials)) << c.name;
    // The log still holds the lines of earlier cases, but the expected line names the field, so it
    // can't be confused with theirs.
    EXPECT_NE(std::string::npos, readFile(logFile).find(c.line)) << c.name;
  }
}

// The refused dates lie one step past a limit: day 32, month 13, hour 24, minute 60, second 60.
// Zero passes everywhere, including day and month, so an unset date is valid.
TEST_F(ValidateTest, Dates) {
  struct Case {
    DateType date;  // seconds, minutes, hours, day, month, year
    int32_t expected;
  };
  const Case cases[] = {
      {{59, 59, 23, 31, 12, 65535}, 0}, {{0, 0, 0, 0, 0, 0}, 0},  {{0, 0, 0, 32, 1, 2024}, -1},
      {{0, 0, 0, 1, 13, 2024}, -1},     {{0, 0, 24, 1, 1, 2024}, -1}, {{0, 60, 0, 1, 1, 2024}, -1},
      {{60, 0, 0, 1, 1, 2024}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, osCltVal_ValidateDate(&context, &c.date))
        << int(c.date.Hours) << ':' << int(c.date.Minutes) << ':' << int(c.date.Seconds) << ' ' << int(c.date.Day)
        << '/' << int(c.date.Month);
  }
  EXPECT_EQ(-1, osCltVal_ValidateDate(&context, nullptr));
  const std::string log = readFile(logFile);
  // Date and time have separate messages, each giving its three parts.
  EXPECT_NE(log.npos, log.find("Invalid date detected : day : 32, mon : 1, year : 2024."));
  EXPECT_NE(log.npos, log.find("Invalid time detected : hr : 24, min : 0, sec : 0."));
}

TEST_F(ValidateTest, SessionLogLevels) {
  // Level 5 is the highest one accepted, so the levels start at the limit and a single step up
  // must be refused.
  SessionLogLevelType levels{};
  for (auto& level : levels.LogLevel) level = 5;
  EXPECT_EQ(0, osCltVal_ValidateSessionLogLevel(&context, &levels));
  levels.LogLevel[15] = 6;  // unused entry
  EXPECT_EQ(0, osCltVal_ValidateSessionLogLevel(&context, &levels));
  // Entry 15 still holds 6 from the step before. The index 14 in the log shows that the last entry
  // checked is this one.
  levels.LogLevel[14] = 6;
  EXPECT_EQ(-1, osCltVal_ValidateSessionLogLevel(&context, &levels));
  EXPECT_EQ(-1, osCltVal_ValidateSessionLogLevel(&context, nullptr));
  EXPECT_NE(std::string::npos, readFile(logFile).find("Error level is 6 at index 14."));
}

// The prefix LOFC- is case sensitive and needs at least one character after it. LOF is shorter
// than the prefix and must be refused as well.
TEST_F(ValidateTest, LoFCIdentifier) {
  struct Case {
    std::string text;
    ErrorNum expected;
  };
  const Case cases[] = {
      {"LOFC-1", OSCLT_ERR_SUCCESS},       {"LOFC-", OSCLT_ERR_INVALID_ADDRESS}, {"lofc-1", OSCLT_ERR_INVALID_ADDRESS},
      {"", OSCLT_ERR_INVALID_ADDRESS},     {"LOF", OSCLT_ERR_INVALID_ADDRESS},
  };
  for (const Case& c : cases) {
    const StringType id = counted<StringType>(c.text);
    EXPECT_EQ(c.expected, osCltVal_ValidateLoFCIdentifier(&context, &id)) << c.text;
  }
  // The text is valid but has 6 characters where 5 are stated, so the counted string rule applies
  // here too.
  const StringType badLength = counted<StringType>("LOFC-1", 5);
  EXPECT_EQ(OSCLT_ERR_INVALID_ADDRESS, osCltVal_ValidateLoFCIdentifier(&context, &badLength));
  // Null has its own code, unlike the validators above that return -1 for any refusal.
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltVal_ValidateLoFCIdentifier(&context, nullptr));
  EXPECT_NE(std::string::npos,
            readFile(logFile).find("A LoFC Id containing only the prefix LOFC- is not valid.\n"));
  EXPECT_NE(std::string::npos, readFile(logFile).find("GOTO ReturnStatus = -1403 (OSCLT_ERR_INVALID_ADDRESS)."));
}

TEST_F(ValidateTest, TeamMemberTables) {
  // Members 0 and 5 configured, not contiguous; each case spoils one field.
  auto table = [] {
    auto members = std::make_unique<TeamMembersType>();
    // Unconfigured slots must be zero in length, text and ports, so the table can't start with
    // leftover bytes.
    std::memset(members.get(), 0, sizeof *members);
    for (int i : {0, 5}) {
      TeamMemberType& member = members->TeamMember[i];
      member.Configured = true;
      std::strcpy(member.ServerAddress.String, "server");
      member.ServerAddress.StringSize = 6;
      member.ServerAddress.ServerCommandPort = 9387;
      member.ServerAddress.ServerDataPort = 9388;
    }
    members->NumTeamMembers = 2;
    return members;
  };
  struct Case {
    void (*spoil)(TeamMembersType&);
    // Null marks the case that must pass.
    const char* line;
  };
  // Length and text are spoiled separately: a length of 0 leaves server in place, and a cleared
  // first character leaves the length at 6. Index 63 shows that slots far behind the configured
  // ones are checked too.
  const Case cases[] = {
      {[](TeamMembersType&) {}, nullptr},
      {[](TeamMembersType& t) { t.TeamMember[5].ServerAddress.StringSize = 0; },
       "Have configured team member with zero length address string."},
      {[](TeamMembersType& t) { t.TeamMember[5].ServerAddress.String[0] = 0; },
       "Have configured team member with empty address string."},
      {[](TeamMembersType& t) { t.TeamMember[0].ServerAddress.ServerCommandPort = 0; },
       "Have configured team member with zero command port."},
      {[](TeamMembersType& t) { t.TeamMember[0].ServerAddress.ServerDataPort = 0; },
       "Have configured team member with zero data port."},
      {[](TeamMembersType& t) { t.TeamMember[63].ServerAddress.StringSize = 1; },
       "Have unconfigured team member with non zero length address string."},
      {[](TeamMembersType& t) { t.TeamMember[1].ServerAddress.String[0] = 'x'; },
       "Have unconfigured team member with non empty address string."},
      {[](TeamMembersType& t) { t.TeamMember[1].ServerAddress.ServerCommandPort = 1; },
       "Have unconfigured team member with non zero command port."},
      {[](TeamMembersType& t) { t.TeamMember[1].ServerAddress.ServerDataPort = 1; },
       "Have unconfigured team member with non zero data port."},
      {[](TeamMembersType& t) { t.NumTeamMembers = 3; }, "Found 2 team members when 3 were expected."},
  };
  for (const Case& c : cases) {
    // A new table for each case keeps one spoiled field from showing up in the next.
    auto members = table();
    c.spoil(*members);
    // The expected code follows from the line: -1 if there is one to look for, 0 if not.
    EXPECT_EQ(c.line ? -1 : 0, osCltVal_ValidateTeamMembers(&context, members.get())) << (c.line ? c.line : "valid");
    if (c.line) {
      EXPECT_NE(std::string::npos, readFile(logFile).find(c.line)) << c.line;
    }
  }
  EXPECT_EQ(-1, osCltVal_ValidateTeamMembers(&context, nullptr));
  EXPECT_NE(std::string::npos, readFile(logFile).find("NULL pTeamMembers pointer check failed."));
}

}  // namespace
