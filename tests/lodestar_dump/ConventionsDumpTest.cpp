// The common dump form, the hexadecimal text routine and the basic and policy
// record dumps.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "mod_pipeline/ClientPipelineDebug.h"
#include "support/lodestar/DumpTestSupport.h"

namespace {

using Lines = std::vector<std::string>;

// The record starts zeroed and setText fills in both the text and its size; the "StringSize = 7"
// expected for "store-1" depends on that.
KeyType key(const std::string& text) {
  KeyType k{};
  setText(k, text);
  return k;
}

// Each row gives the module level, the level asked for and whether the record is null, then the
// exact lines that must come out. A line is written when its level is not below the module level.
TEST(DumpLevel, EntryFieldAndNullLinesFollowTheLevelTest) {
  constexpr uint32_t kMax = 0xFFFFFFFFu;
  const std::string keyLine = "pKey.String = store-1, pKey.StringSize = 7";
  const std::string nullLine = "pKey is passed as NULL in function ";
  struct Case {
    uint32_t moduleLevel;
    uint32_t level;
    bool nullRecord;
    Lines expected;
  };
  // Two checks apply. Read as signed, 0xFFFFFFFF is -1, so {0, kMax} fails in the dump since -1 <
  // 0. {kMax, 0} passes there but fails in the log, where 0 < 4294967295. For a null record the
  // two lines are judged apart: with {1, 0} the entry line at 0 is dropped and the NULL line at 1
  // stays, while with {2, 2} it is the other way round.
  const Case cases[] = {
      {3, 3, false, {entry("rDbgPrv_LogKeyType"), keyLine}},
      {3, 4, false, {entry("rDbgPrv_LogKeyType"), keyLine}},
      {3, 2, false, {}},
      // 0xFFFFFFFF orders below 0 for the dump; the log itself compares plainly.
      {0, kMax, false, {}},
      {kMax, 0, false, {}},
      {kMax, kMax, false, {entry("rDbgPrv_LogKeyType"), keyLine}},
      // The NULL line goes at level 1 whatever L is.
      {1, 0, true, {nullLine}},
      {1, 3, true, {entry("rDbgPrv_LogKeyType"), nullLine}},
      {2, 2, true, {entry("rDbgPrv_LogKeyType")}},
      {2, 0, true, {}},
  };
  const KeyType k = key("store-1");
  for (const Case& c : cases) {
    // A new log for each row keeps the lines of one case out of the next and sets the module level
    // from the start.
    DumpLog log(c.moduleLevel);
    rDbgPrv_LogKeyType(DUMP_ARGS(log, c.level), c.nullRecord ? nullptr : &k);
    EXPECT_EQ(c.expected, log.texts()) << "module " << c.moduleLevel << " level " << c.level;
  }
}

// The recorded function must be the dump routine itself, not the caller passed in through
// DUMP_ARGS, which appears only in the text of the entry line.
TEST(DumpLevel, LinesAreLocatedAtTheDumpAndCarryTheirLevel) {
  DumpLog log(1);
  const KeyType k = key("k");
  rDbgPrv_LogKeyType(DUMP_ARGS(log, 3), &k);
  rDbgPrv_LogKeyType(DUMP_ARGS(log, 3), nullptr);
  const std::vector<DumpLine> lines = log.lines();
  // Two lines come from each call. The assertion stops the test on any other count, before
  // lines[0] to lines[3] are indexed.
  ASSERT_EQ(4u, lines.size());
  for (const DumpLine& line : lines) EXPECT_EQ("rDbgPrv_LogKeyType", line.function);
  EXPECT_EQ("INFO", lines[0].level);
  EXPECT_EQ("INFO", lines[1].level);
  EXPECT_EQ("INFO", lines[2].level);
  // Level 3 was asked for, yet the NULL line is logged at its fixed level 1, which shows as DEBUG
  // where level 3 shows as INFO.
  EXPECT_EQ("DEBUG", lines[3].level);
}

TEST(DumpLevel, NullOrCleanedContextWritesNothing) {
  DumpLog log(0);
  const KeyType k = key("k");
  rDbgPrv_LogKeyType(nullptr, "test.cpp", kCaller, kCallerLine, 3, &k);
  rDbgPrv_LogKeyType(nullptr, "test.cpp", kCaller, kCallerLine, 3, nullptr);
  // Cleaning works on a copy of the record, so the fields of the log's own context are left as
  // they were.
  LogContextType cleaned = *log.context();
  osCltTbl_CleanTubeLogContext(&cleaned);
  rDbgPrv_LogKeyType(&cleaned, "test.cpp", kCaller, kCallerLine, 3, &k);
  rDbgPrv_LogKeyType(&cleaned, "test.cpp", kCaller, kCallerLine, 3, nullptr);
  // Level 5 would pass a module level of 0, so the false answer can come only from the missing or
  // cleaned context.
  EXPECT_FALSE(rDbgPrv_WillDump(nullptr, 5));
  EXPECT_FALSE(rDbgPrv_WillDump(&cleaned, 5));
  EXPECT_TRUE(log.texts().empty());
}

// The array pointer is valid inside the loop, so it is the count alone that holds back the element
// lines. INT32_MIN covers the far end, where negating the count or treating it as unsigned would
// go wrong.
TEST(DumpList, CountZeroOrNegativeWritesOnlyTheEntryLine) {
  DumpLog log(0);
  ClientPermissionsType permissions[2]{};
  for (int32_t count : {0, -1, INT32_MIN}) {
    rDbgPrv_LogClientPermissionsList(DUMP_ARGS(log, 1), permissions, count);
    EXPECT_EQ(Lines{entry("rDbgPrv_LogClientPermissionsList")}, log.texts()) << count;
  }
  // A null array with a positive count gives one NULL line after the entry line, not one for each
  // of the two elements.
  rDbgPrv_LogClientPermissionsList(DUMP_ARGS(log, 1), nullptr, 2);
  EXPECT_EQ((Lines{entry("rDbgPrv_LogClientPermissionsList"), "pClientPermissions is passed as NULL in function."}),
            log.texts());
}

// The list dump passes its own caller on to the element dump. entry() takes just the dump's name,
// so the element entry lines must show the same caller as the list's line.
TEST(DumpList, ElementsNameTheListCaller) {
  DumpLog log(0);
  ClientPermissionsType permissions[2]{};
  setText(permissions[0].ClientIdentifierString, "alice");
  setText(permissions[1].ClientIdentifierString, "bob");
  permissions[1].CanCreateObjectStores = 1;
  rDbgPrv_LogClientPermissionsList(DUMP_ARGS(log, 1), permissions, 2);
  Lines expected{entry("rDbgPrv_LogClientPermissionsList")};
  for (const char* who : {"alice", "bob"}) {
    // The two elements differ in name, size and one flag: "alice" has size 5 and No, "bob" has
    // size 3 and Yes. Mixing up elements or reading one twice would therefore show.
    const bool bob = std::string(who) == "bob";
    append(expected, {entry("rDbgPrv_LogClientPermissionsType"), "ClientPermissions RECORD:",
                      std::string("ClientIdentifierString = ") + who + " (size = " + (bob ? "3" : "5") + ")",
                      "DescriptionString =  (size = 0)", bob ? "CanCreateObjectStores = Yes" : "CanCreateObjectStores = No",
                      "CanSetServerProperties = No", "CanManageClientPermissions = No"});
  }
  EXPECT_EQ(expected, log.texts());
  // A module level above L: not even the elements write.
  log.setModuleLevel(2);
  rDbgPrv_LogClientPermissionsList(DUMP_ARGS(log, 1), permissions, 2);
  EXPECT_TRUE(log.texts().empty());
}

// Two digits are written for each byte, followed by a NUL, so the target needs 2 * n + 1
// characters. The longest case here is 20 bytes, which takes 41 of the 64.
TEST(GenerateString, UpperCaseHexAndNul) {
  char text[64];
  const uint8_t bytes[20] = {0x00, 0xAB, 0x7F, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD,
                             0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10, 0xFF};
  // Filling the buffer with 'x' leaves no stray zero behind, so the string comparison holds only
  // if the routine writes its own NUL.
  std::memset(text, 'x', sizeof text);
  rDbgPrv_GenerateString(text, bytes, 3);
  EXPECT_STREQ("00AB7F", text);
  // The buffer still holds "00AB7F" from the call before, so a result of just "FF" shows that the
  // NUL follows the last digit.
  rDbgPrv_GenerateString(text, bytes + 19, 1);
  EXPECT_STREQ("FF", text);
  rDbgPrv_GenerateString(text, bytes, 20);
  EXPECT_STREQ("00AB7F0123456789ABCDEFFEDCBA9876543210FF", text);
  std::memset(text, 'x', sizeof text);
  // With zero bytes the NUL is still written, at index 0, and the 'x' after it must stay
  // untouched.
  rDbgPrv_GenerateString(text, bytes, 0);
  EXPECT_EQ('\0', text[0]);
  EXPECT_EQ('x', text[1]);
  // Null pointers: nothing written.
  std::memset(text, 'x', sizeof text);
  rDbgPrv_GenerateString(text, nullptr, 3);
  EXPECT_EQ('x', text[0]);
  // There is no buffer to look at here; the check is that the call returns without writing through
  // the null target.
  rDbgPrv_GenerateString(nullptr, bytes, 3);
}

TEST(BasicDumps, DateBufferStringsAndAddresses) {
  DumpLog log(0);
  // All six values differ, so a swapped field would show. The output takes the fourth, fifth and
  // sixth for the date, then the third, second and first for the time, without zero padding:
  // 14:7:9.
  const DateType date{9, 7, 14, 5, 3, 2024};
  rDbgPrv_LogDateTypeRecord(DUMP_ARGS(log, 1), date);
  int marker = 0;
  BufferType buffer{12, &marker};
  rDbgPrv_LogBufferType(DUMP_ARGS(log, 1), &buffer);
  TagListType tags{};
  setText(tags, "a b c");
  rDbgPrv_LogTagListType(DUMP_ARGS(log, 1), &tags);
  StringType text{};
  setText(text, "hello");
  rDbgPrv_LogStringType(DUMP_ARGS(log, 1), &text);
  PathnameType path{};
  setText(path, "/var/log/x");
  rDbgPrv_LogPathnameType(DUMP_ARGS(log, 1), &path);
  AddressType address{};
  setText(address, "10.0.0.1");
  rDbgPrv_LogAddressType(DUMP_ARGS(log, 1), &address);
  AddressPortType addressPort{address, 9387};
  rDbgPrv_LogAddressPortType(DUMP_ARGS(log, 1), &addressPort);
  char location[32];
  // The address changes from run to run, so the expected text is built with the same %p format
  // instead of being written out.
  std::snprintf(location, sizeof location, "%p", static_cast<void*>(&marker));
  // The lines of all seven dumps are compared in one go, so their order counts as well. The same
  // address is labelled "String" when dumped alone and "Address.String" when dumped with its port.
  const Lines expected{entry("rDbgPrv_LogDateTypeRecord"),
                       " 5/3/2024 14:7:9 ",
                       entry("rDbgPrv_LogBufferType"),
                       std::string("pBuffer.BufferSize = 12, pBuffer.pBufferLocation = ") + location,
                       entry("rDbgPrv_LogTagListType"),
                       "pTagList.String = a b c, pTagList.StringSize = 5",
                       entry("rDbgPrv_LogStringType"),
                       "pString.String = hello, pString.StringSize = 5",
                       entry("rDbgPrv_LogPathnameType"),
                       "Pathname.String = /var/log/x, pPathname.StringSize = 10",
                       entry("rDbgPrv_LogAddressType"),
                       "ServerAddress RECORD:",
                       "String = 10.0.0.1",
                       "StringSize = 8",
                       entry("rDbgPrv_LogAddressPortType"),
                       "ServerAddress RECORD:",
                       "Address.String = 10.0.0.1",
                       "Address.StringSize = 8",
                       "PortNumber = 9387"};
  EXPECT_EQ(expected, log.texts());
}

// At module level 1 and asked level 0 the entry lines are dropped, while the NULL lines, fixed at
// level 1, get through. This leaves exactly one line for each call.
TEST(BasicDumps, NullLinesOfTheBasicRecords) {
  DumpLog log(1);
  rDbgPrv_LogBufferType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogTagListType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogStringType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogPathnameType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogLogContextType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogAddressPortType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogCredentialsType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogCredentialsSecureModeType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogSecureSessionAncilliariesType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogWritePolicyType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogStorageModeType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogQuotaPolicyType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogJobRetentionPolicyType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogStorageEncryptionPolicyType(DUMP_ARGS(log, 0), nullptr);
  // The endings are part of the match: some texts end in a blank, some in a full stop and some in
  // neither.
  const Lines expected{"pBuffer is passed as NULL in function ",
                       "pTagList is passed as NULL in function ",
                       "pString is passed as NULL in function ",
                       "pPathname is passed as NULL in function ",
                       "pLogContextToLog is passed as NULL in function.",
                       "pServerAddress is passed as NULL in function ",
                       "pClientCredentials is passed as NULL in function ",
                       "pCredentialsSecureMode is passed as NULL in function ",
                       "pSecureSessionAncilliaries is passed as NULL in function ",
                       "pWritePolicy is passed as NULL in function",
                       "pObjectStorageMode is passed as NULL in function",
                       "pQuotaPolicy is passed as NULL in function",
                       "pWritePolicy is passed as NULL in function",
                       "pStorageEncryptionPolicy is passed as NULL in function"};
  EXPECT_EQ(expected, log.texts());
}

// Serves only as a non-null function address for the dump to print; the tests never call it.
int32_t completion(ReadOverlappedExtentCompletionEvent*) { return 0; }

TEST(BasicDumps, OverlappedReadRequestOnOneLine) {
  DumpLog log(0);
  int user = 0;
  uint8_t data[64];
  ReadOverlappedExtentRequest request{};
  request.pUserContext = &user;
  request.ObjectKeyExtent.ObjectKey = key("vol-7");
  request.ObjectKeyExtent.ObjectExtent = {4096, 40};
  // The size comes from sizeof data, 64, and is printed after the pointer as "+64". The extent
  // {4096, 40} is printed in the same style as "4096+40".
  request.RequestedData = {sizeof data, data};
  request.fCompletionCallback = completion;
  rDbgPrv_LogReadOverlappedExtentRequest(DUMP_ARGS(log, 2), &request);
  char line[256];
  std::snprintf(line, sizeof line,
                "pRequest: ObjectKey=vol-7 (5), ObjectExtent=4096+40, RequestedData=%p+64, fCompletionCallback=%p, "
                "pUserContext=%p",
                static_cast<void*>(data), reinterpret_cast<void*>(completion), static_cast<void*>(&user));
  EXPECT_EQ((Lines{entry("rDbgPrv_LogReadOverlappedExtentRequest"), line}), log.texts());
  // No callback, no user context, no key (the session's own object).
  request = {};
  rDbgPrv_LogReadOverlappedExtentRequest(DUMP_ARGS(log, 2), &request);
  // "(nil)" is how glibc prints a null pointer with %p, so these expected texts are tied to that
  // library.
  EXPECT_EQ((Lines{entry("rDbgPrv_LogReadOverlappedExtentRequest"),
                   "pRequest: ObjectKey= (0), ObjectExtent=0+0, RequestedData=(nil)+0, fCompletionCallback=(nil), "
                   "pUserContext=(nil)"}),
            log.texts());
  // The NULL line at level 1 whatever the level asked.
  rDbgPrv_LogReadOverlappedExtentRequest(DUMP_ARGS(log, 0), nullptr);
  // Both lines appear this time because the module level is 0: the entry line passes at level 0
  // and the NULL line at 1.
  EXPECT_EQ((Lines{entry("rDbgPrv_LogReadOverlappedExtentRequest"), "pRequestArray is passed as NULL in function "}),
            log.texts());
  // A key filling its whole field prints at most the field.
  auto full = std::make_unique<ReadOverlappedExtentRequest>();
  // Every byte of the field is 'k', so there is no NUL to stop at. The dump must limit the text
  // itself, or it would run on into the size and the fields that follow.
  std::memset(full->ObjectKeyExtent.ObjectKey.String, 'k', sizeof full->ObjectKeyExtent.ObjectKey.String);
  full->ObjectKeyExtent.ObjectKey.StringSize = sizeof full->ObjectKeyExtent.ObjectKey.String;
  rDbgPrv_LogReadOverlappedExtentRequest(DUMP_ARGS(log, 2), full.get());
  const Lines fullLines = log.texts();
  ASSERT_EQ(2u, fullLines.size());
  // find() returning 0 means that the line starts with this text. The pointers after the extent
  // are left out of the comparison.
  EXPECT_EQ(0u, fullLines[1].find("pRequest: ObjectKey=" + std::string(256, 'k') + " (256), ObjectExtent=0+0"));
  // A module level above the level asked: nothing.
  log.setModuleLevel(3);
  rDbgPrv_LogReadOverlappedExtentRequest(DUMP_ARGS(log, 2), &request);
  EXPECT_TRUE(log.texts().empty());
}

// The lengths of these texts are repeated as numbers in credentialsLines() and in the hashed size
// below, so a changed text needs its number changed too: "backup-user" is 11, the password 14 and
// the hashed text 32.
CredentialsSecureModeType secureCredentials() {
  CredentialsSecureModeType credentials{};
  setText(credentials.ClientCredentials.VendorString, "Vault");
  setText(credentials.ClientCredentials.ProductVersionString, "1.2");
  setText(credentials.ClientCredentials.IdentifierString, "backup-user");
  setText(credentials.ClientCredentials.PasswordString, "Sekrit-Pass-77");
  setText(credentials.PasswordSecureModeHashed, "9FD7D29F640D01F5AF744D846554359D");
  return credentials;
}

// Expected lines for the inner credentials, shared by the direct dump and the secure mode dump
// that contains it. The password's size is shown, but its text is replaced.
Lines credentialsLines() {
  return {entry("rDbgPrv_LogCredentialsType"),
          "ClientCredentials RECORD:",
          "VendorString = Vault",
          "VendorStringSize = 5",
          "ProductVersionString = 1.2",
          "ProductVersionStringSize = 3",
          "IdentifierString = backup-user",
          "IdentifierStringSize = 11",
          "PasswordString = <redacted>",
          "PasswordStringSize = 14"};
}

TEST(BasicDumps, CredentialsKeepSizesAndRedactSecrets) {
  DumpLog log(0);
  const CredentialsSecureModeType credentials = secureCredentials();
  rDbgPrv_LogCredentialsType(DUMP_ARGS(log, 1), &credentials.ClientCredentials);
  EXPECT_EQ(credentialsLines(), log.texts());
  rDbgPrv_LogCredentialsSecureModeType(DUMP_ARGS(log, 1), &credentials);
  Lines expected{entry("rDbgPrv_LogCredentialsSecureModeType")};
  // The secure mode dump calls the plain credentials dump after its own entry line, so that block,
  // with its own entry line, sits before the two hashed password lines.
  append(expected, credentialsLines());
  append(expected, {"PasswordSecureModeHashed.StringSize = 32", "PasswordSecureModeHashed.String = <redacted>"});
  EXPECT_EQ(expected, log.texts());
}

TEST(BasicDumps, SecureSessionKeyInHex) {
  DumpLog log(0);
  SecureSessionAncilliariesType session{};
  session.KeyLength = 64;
  // The steps of 4 run from 0 to 63 * 4 = 252, so each value fits in a byte and all 64 differ. A
  // skipped or repeated key byte would change the text.
  for (uint32_t i = 0; i < 64; ++i) session.Key[i] = static_cast<uint8_t>(i * 4);
  session.HashingIterations = 10000;
  rDbgPrv_LogSecureSessionAncilliariesType(DUMP_ARGS(log, 1), &session);
  std::string hex;
  // Room for two digits and the NUL that snprintf adds.
  char pair[3];
  for (uint32_t i = 0; i < 64; ++i) {
    std::snprintf(pair, sizeof pair, "%02X", i * 4);
    hex += pair;
  }
  EXPECT_EQ((Lines{entry("rDbgPrv_LogSecureSessionAncilliariesType"), "KeyLength = 64", "Key = " + hex,
                   "HashingIterations = 10000"}),
            log.texts());
  // The key bytes are still set, so the empty text after "Key = " shows that the length alone
  // decides how many are printed.
  session.KeyLength = 0;
  rDbgPrv_LogSecureSessionAncilliariesType(DUMP_ARGS(log, 1), &session);
  EXPECT_EQ((Lines{entry("rDbgPrv_LogSecureSessionAncilliariesType"), "KeyLength = 0", "Key = ",
                   "HashingIterations = 10000"}),
            log.texts());
  // A record breaking the length invariant still prints at most the 64 key bytes.
  session.KeyLength = 1000;
  // The length line shows the stored 1000 as it is, while the key text is cut to the 64 bytes the
  // array holds, giving the same 128 digits as in the first dump.
  rDbgPrv_LogSecureSessionAncilliariesType(DUMP_ARGS(log, 1), &session);
  EXPECT_EQ((Lines{entry("rDbgPrv_LogSecureSessionAncilliariesType"), "KeyLength = 1000", "Key = " + hex,
                   "HashingIterations = 10000"}),
            log.texts());
}

TEST(BasicDumps, LogContextWithAndWithoutRotations) {
  DumpLog log(0);
  // Two contexts are in play: the log's own receives the lines, and this one is merely the record
  // being printed.
  LogContextType shown{};
  std::strcpy(shown.SessionLogId, "session-9");
  std::strcpy(shown.LogFile, "/tmp/r.log");
  // The levels repeat 0 to 5 over the 15 modules, so index 5 prints as "Bid 5", index 6 as "TmC 0"
  // and the last, 14, as "CBT 2".
  for (uint32_t module = 0; module < 15; ++module) shown.SessionLogLevel.LogLevel[module] = module % 6;
  shown.MaxLogFileSize = 1048576;
  shown.MaxLogRotations = 0;
  rDbgPrv_LogLogContextType(DUMP_ARGS(log, 1), &shown);
  // A non-zero rotation count adds its own part before the closing full stop; with 0 the line ends
  // straight after the file size.
  shown.MaxLogRotations = 5;
  rDbgPrv_LogLogContextType(DUMP_ARGS(log, 1), &shown);
  const std::string head =
      "Log Session ID : session-9, Log File : /tmp/r.log, Level : Cmd 0 Data 1 Pln 2 Chk 3 Stat 4 Bid 5 TmC 0 TmD 1 "
      "TxC 2 TxD 3, CMapC 4, LoFC 5, WIP 0, SP 1, CBT 2, Max log file size : 1048576";
  EXPECT_EQ((Lines{entry("rDbgPrv_LogLogContextType"), head + ".", entry("rDbgPrv_LogLogContextType"),
                   head + ", Max log rotations : 5."}),
            log.texts());
}

TEST(PolicyDumps, TextsAndFields) {
  DumpLog log(0);
  // Modes 0 to 3 each have a text and 7 stands for any value outside them. The order must match
  // the list of texts further down, since the lines are compared in sequence.
  for (uint32_t mode : {0u, 1u, 2u, 3u, 7u}) {
    const WritePolicyType policy{mode};
    rDbgPrv_LogWritePolicyType(DUMP_ARGS(log, 1), &policy);
  }
  // The same scheme with three named modes, 0 to 2, and 5 as the unknown one. The block size is
  // printed for every mode, even for "None".
  for (uint32_t mode : {0u, 1u, 2u, 5u}) {
    const StorageModeType storageMode{mode, 4096};
    rDbgPrv_LogStorageModeType(DUMP_ARGS(log, 1), &storageMode);
  }
  const QuotaPolicyType quota{1000, 2000};
  rDbgPrv_LogQuotaPolicyType(DUMP_ARGS(log, 1), &quota);
  // Three different values make sure that each of the data, origin copy and destination copy lines
  // takes its own field.
  const JobRetentionPolicyType retention{7, 14, 21};
  rDbgPrv_LogJobRetentionPolicyType(DUMP_ARGS(log, 1), &retention);
  const StorageEncryptionPolicyType encrypted{1};
  const StorageEncryptionPolicyType clear{0};
  rDbgPrv_LogStorageEncryptionPolicyType(DUMP_ARGS(log, 1), &encrypted);
  rDbgPrv_LogStorageEncryptionPolicyType(DUMP_ARGS(log, 1), &clear);
  Lines expected;
  for (const char* text : {"High Only", "Low Only", "Both default to Hign", "Both default to Low", "Unknown"}) {
    append(expected, {entry("rDbgPrv_LogWritePolicyType"), std::string(" Write Policy : Bandwidth mode [") + text + "]"});
  }
  for (const char* text : {"None", "Variable Block Dedupe", "Fixed Block Dedupe", "Unknown"}) {
    append(expected, {entry("rDbgPrv_LogStorageModeType"), " Storage Mode : FixedBlockSizeUsed [4096]",
                      std::string(" Storage Mode : dedupe mode [") + text + "]"});
  }
  append(expected, {entry("rDbgPrv_LogQuotaPolicyType"), "UserDataSizeLimit = 1000", "DedupedDataSizeOnDiskLimit = 2000",
                    entry("rDbgPrv_LogJobRetentionPolicyType"), "DataJobRetentionDays = 7",
                    "OriginCopyJobRetentionDays = 14", "DestinationCopyJobRetentionDays = 21",
                    entry("rDbgPrv_LogStorageEncryptionPolicyType"), "StorageEncryptionPolicy:",
                    "IsStoreEncrypted = Yes.", entry("rDbgPrv_LogStorageEncryptionPolicyType"),
                    "StorageEncryptionPolicy:", "IsStoreEncrypted = No."});
  // Nothing was read from the log until now, so this one comparison covers all the policy dumps
  // and also fails on an extra line between them.
  EXPECT_EQ(expected, log.texts());
}

}  // namespace
