/*
 * Calls osCltVal_ValidateSessionOptions on records built in memory and checks the returned code,
 * the record it fills in and the text it logs. Helpers build zeroed records and fill single team
 * members, and the fixture adds an input record, an output record and a log context on a temporary
 * file. A zeroed input is valid, so the table of cases changes a few fields from that base and
 * expects one code for each. The last test fixes the order of work: a refusal can come before the
 * copy is made, leaving the output as it was, or after it, with the defaults already filled in.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/lodestar/TestSupport.h"
#include "mod_lib/SessionOptions.h"

namespace {

// Compares raw bytes, so padding and the unused tail of a string count as well as the named
// fields. A size of 0 gives true.
bool allZero(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Fills one slot and leaves NumTeamMembers alone, so the caller has to set the count to match. The
// address must fit String with its terminator, and the bytes after it stay zero only because the
// record was zeroed first.
void configureMember(TeamMembersType& members, size_t index, const char* address, uint16_t command, uint16_t data) {
  TeamMemberServerAddressType& slot = members.TeamMember[index].ServerAddress;
  members.TeamMember[index].Configured = true;
  slot.StringSize = static_cast<uint32_t>(std::strlen(address));
  std::strcpy(slot.String, address);
  slot.ServerCommandPort = command;
  slot.ServerDataPort = data;
}

// The records are large: keep them off the stack and fully zeroed, padding included.
std::unique_ptr<SessionOptionsType> zeroedOptions() {
  auto options = std::make_unique<SessionOptionsType>();
  std::memset(options.get(), 0, sizeof(SessionOptionsType));
  return options;
}

// The order of the members matters: logFile is built from dir and context from logFile, and
// members are initialised in the order of declaration.
class SessionOptionsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string logFile = dir.file("options.log");
  LogContextType context = makeLogContext(logFile);
  std::unique_ptr<SessionOptionsType> options = zeroedOptions();
  std::unique_ptr<SessionOptionsType> copy = zeroedOptions();
};

TEST_F(SessionOptionsTest, ZeroedOptionsGetTheDefaults) {
  for (uint32_t type : {OSCLT_SESSION_TYPE_COMMAND, OSCLT_SESSION_TYPE_DATA}) {
    // The cast gives both list elements one type, without which the braced list could not be
    // deduced. The null entry shows that validation also works with no log.
    for (LogContextType* log : {&context, static_cast<LogContextType*>(nullptr)}) {
      // The output starts as 0xA5 bytes, so a zero or a default found in it must have been written
      // by this call and not left over from the previous pass.
      std::memset(copy.get(), 0xA5, sizeof(SessionOptionsType));
      ASSERT_EQ(OSCLT_ERR_SUCCESS, osCltVal_ValidateSessionOptions(log, options.get(), copy.get(), type));
      EXPECT_EQ(8u, copy->ThreadCount);
      EXPECT_EQ(4, copy->MinProtocolVersion);
      EXPECT_EQ(12, copy->MaxProtocolVersion);
      EXPECT_EQ(5u, copy->TeamMemberUTCSpreadThresholdSeconds);
      // Every other field is copied unchanged, here zero.
      SessionOptionsType& c = *copy;
      EXPECT_TRUE(!c.BodyPayloadCompressionDisabled && !c.SocketConnectRetries && !c.SocketPollTimeoutMilliseconds &&
                  !c.SocketSndRcvTimeoutMilliseconds && !c.MaskOutSignals && !c.AllowDegradedOperation &&
                  !c.AllowReadHoles && !c.PayloadChecksumsDisabled && !c.ImplicitFlushFrequency &&
                  !c.StubbedOutWrites);
      EXPECT_TRUE(allZero(&c.TeamMembers, sizeof(c.TeamMembers)));
      EXPECT_TRUE(allZero(&c.HashFilePathname, sizeof(c.HashFilePathname)));
      EXPECT_TRUE(allZero(c.Hooks, sizeof(c.Hooks)));
    }
  }
  // Four calls have used this input by now, two session types times two log choices. Defaults go
  // to the copy, so the input must still be zero to the last byte.
  EXPECT_TRUE(allZero(options.get(), sizeof(SessionOptionsType))) << "the caller's record changed";
  EXPECT_NE(std::string::npos, readFile(logFile).find("ThreadCount 0 set to default: 8"));
}

// Each case starts from a zeroed record, so a field it doesn't set takes its default: a case that
// sets only the minimum to 12 is checked against the default maximum of 12 and passes.
TEST_F(SessionOptionsTest, FieldsAreCheckedInRange) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*set)(SessionOptionsType&);
    uint32_t sessionType;
    ErrorNum expected;
  };
  constexpr uint32_t kCmd = OSCLT_SESSION_TYPE_COMMAND, kData = OSCLT_SESSION_TYPE_DATA;
  const Case cases[] = {
      {"16 threads", [](SessionOptionsType& o) { o.ThreadCount = 16; }, kData, OSCLT_ERR_SUCCESS},
      {"17 threads", [](SessionOptionsType& o) { o.ThreadCount = 17; }, kCmd, OSCLT_CLTERR_INVALID_SESSION_OPTIONS},
      {"minimum 3", [](SessionOptionsType& o) { o.MinProtocolVersion = 3; }, kCmd,
       OSCLT_CLTERR_INVALID_SESSION_OPTIONS},
      {"minimum 13", [](SessionOptionsType& o) { o.MinProtocolVersion = 13; }, kCmd,
       OSCLT_CLTERR_INVALID_SESSION_OPTIONS},
      {"minimum 12, maximum default", [](SessionOptionsType& o) { o.MinProtocolVersion = 12; }, kCmd,
       OSCLT_ERR_SUCCESS},
      {"maximum 13", [](SessionOptionsType& o) { o.MaxProtocolVersion = 13; }, kCmd,
       OSCLT_CLTERR_INVALID_SESSION_OPTIONS},
      {"maximum 13 with the bypass hook",
       [](SessionOptionsType& o) {
         // The hook lifts the upper limit: 13 is refused in the case before and accepted here.
         o.MaxProtocolVersion = 13;
         o.Hooks[0] = 1;
       },
       kCmd, OSCLT_ERR_SUCCESS},
      {"maximum 3 with the bypass hook",
       [](SessionOptionsType& o) {
         // The hook doesn't lift the lower limit. The minimum is 0 here and becomes 4, and a
         // maximum of 3 lies below it.
         o.MaxProtocolVersion = 3;
         o.Hooks[0] = 1;
       },
       kCmd, OSCLT_CLTERR_INVALID_SESSION_OPTIONS},
      {"maximum below minimum",
       [](SessionOptionsType& o) {
         // Both values lie within 4 to 12, so the refusal can come only from comparing them: 4 is
         // below 5.
         o.MinProtocolVersion = 5;
         o.MaxProtocolVersion = 4;
       },
       kData, OSCLT_CLTERR_INVALID_SESSION_OPTIONS},
      {"read holes in a command session", [](SessionOptionsType& o) { o.AllowReadHoles = true; }, kCmd,
       OSCLT_ERR_OPERATION_NOT_SUPPORTED},
      {"read holes in a data session", [](SessionOptionsType& o) { o.AllowReadHoles = true; }, kData,
       OSCLT_ERR_SUCCESS},
      {"hash file path", [](SessionOptionsType& o) { std::strcpy(o.HashFilePathname.String, "/tmp/hashes"); }, kData,
       OSCLT_CLTERR_INVALID_PATHNAME},
      {"one member on both ports",
       [](SessionOptionsType& o) {
         configureMember(o.TeamMembers, 0, "server-a", 9387, 9388);
         o.TeamMembers.NumTeamMembers = 1;
       },
       kCmd, OSCLT_ERR_SUCCESS},
      {"members 0 and 5",
       [](SessionOptionsType& o) {
         // NumTeamMembers counts the configured slots and is not the highest index plus one: slots
         // 0 and 5 make 2, not 6, and the gap between them is allowed.
         configureMember(o.TeamMembers, 0, "server-a", 9387, 9388);
         configureMember(o.TeamMembers, 5, "server-b", 9387, 9388);
         o.TeamMembers.NumTeamMembers = 2;
       },
       kCmd, OSCLT_ERR_SUCCESS},
      {"member count too high",
       [](SessionOptionsType& o) {
         configureMember(o.TeamMembers, 0, "server-a", 9387, 9388);
         o.TeamMembers.NumTeamMembers = 2;
       },
       kCmd, OSCLT_CLTERR_INVALID_SESSION_OPTIONS},
      {"configured member without a data port",
       [](SessionOptionsType& o) {
         // The count agrees with the table, which leaves the zero data port as the one thing to
         // refuse.
         configureMember(o.TeamMembers, 0, "server-a", 9387, 0);
         o.TeamMembers.NumTeamMembers = 1;
       },
       kCmd, OSCLT_CLTERR_INVALID_SESSION_OPTIONS},
      {"unconfigured member with a data port", [](SessionOptionsType& o) { o.TeamMembers.TeamMember[3].ServerAddress.ServerDataPort = 9388; },
       kCmd, OSCLT_CLTERR_INVALID_SESSION_OPTIONS},
      {"configured member with an empty address",
       [](SessionOptionsType& o) {
         configureMember(o.TeamMembers, 0, "", 9387, 9388);
         // configureMember stored a length of 0 for the empty text. Setting it to 3 gets past the
         // check for a zero length, so the empty text itself is what gets reported.
         o.TeamMembers.TeamMember[0].ServerAddress.StringSize = 3;
         o.TeamMembers.NumTeamMembers = 1;
       },
       kCmd, OSCLT_CLTERR_INVALID_SESSION_OPTIONS},
  };
  for (const Case& c : cases) {
    // A fresh record keeps the settings of one case out of the next. The output record is not
    // reset, since just the return code is compared here.
    options = zeroedOptions();
    c.set(*options);
    EXPECT_EQ(c.expected, osCltVal_ValidateSessionOptions(&context, options.get(), copy.get(), c.sessionType))
        << c.name;
  }
  // The log is read once after the loop, so a line is looked for anywhere in it and not tied to
  // its case. In the maximum version lines the numbers are the value, the allowed range and the
  // minimum in force: (4, (4-12, 5)) comes from the case with minimum 5 and maximum 4.
  const std::string log = readFile(logFile);
  for (const char* line : {
           "Invalid thread count for data session (17, (1-16).",
           "Invalid minimum protocol version for data session (13, (4-12)).",
           "Invalid maximum protocol version for data session (13, (4-12, 4)).",
           "Bypassing maximum protocol version check for data session (13, (4-12, 4)).",
           "Invalid maximum protocol version for data session (4, (4-12, 5)).",
           "AllowReadHoles can be set only for data session.",
           "Hash collection file validation failed.",
           "Found 1 team members when 2 were expected.",
           "Have configured team member with zero data port.",
           "Have unconfigured team member with non zero data port.",
           "Have configured team member with empty address string.",
           "Team Members validation failed.",
           "GOTO ReturnStatus = -1305 (OSCLT_CLTERR_INVALID_SESSION_OPTIONS).",
       }) {
    EXPECT_NE(log.npos, log.find(line)) << line;
  }
}

TEST_F(SessionOptionsTest, CopyOnFailure) {
  // Refused before the copy: the session's copy stays untouched.
  options->AllowReadHoles = true;
  // The pattern makes an untouched record recognisable, which a zeroed one would not be.
  std::memset(copy.get(), 0xA5, sizeof(SessionOptionsType));
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED,
            osCltVal_ValidateSessionOptions(&context, options.get(), copy.get(), OSCLT_SESSION_TYPE_COMMAND));
  // The four bytes of the field are equal, so the expected number doesn't depend on byte order.
  EXPECT_EQ(0xA5A5A5A5u, copy->ThreadCount);

  // Refused after it: the defaults are already in the copy.
  options = zeroedOptions();
  // The stated length alone is enough for a refusal, even with empty text. The table above covers
  // the opposite mix, text with a length of 0.
  options->HashFilePathname.StringSize = 1;
  EXPECT_EQ(OSCLT_CLTERR_INVALID_PATHNAME,
            osCltVal_ValidateSessionOptions(nullptr, options.get(), copy.get(), OSCLT_SESSION_TYPE_DATA));
  // The copy still held the 0xA5 pattern before this call, so 8 and 5 were written by the call
  // that failed.
  EXPECT_EQ(8u, copy->ThreadCount);
  EXPECT_EQ(5u, copy->TeamMemberUTCSpreadThresholdSeconds);

  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER,
            osCltVal_ValidateSessionOptions(&context, nullptr, copy.get(), OSCLT_SESSION_TYPE_DATA));
  EXPECT_NE(std::string::npos, readFile(logFile).find("Invalid parameter : pSessionOptions is NULL."));
}

}  // namespace
