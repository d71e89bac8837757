// Records a caller or a server got wrong: unterminated full-width strings,
// counts beyond the arrays they index, and secrets that must not reach the
// log.
#include <gtest/gtest.h>

#include <cstring>

#include "support/lodestar/DumpTestSupport.h"
#include "mod_lib/PasswordHash.h"

namespace {

using Lines = std::vector<std::string>;

// Fills every byte of a counted field, leaving no NUL.
template <typename Counted>
void fillUnterminated(Counted& field, char c) {
  // The record is passed by reference to its own type, so sizeof gives the array's true length.
  // The same helper therefore fills 256 bytes of a key and 512 of a tag list.
  std::memset(field.String, c, sizeof field.String);
  field.StringSize = sizeof field.String;
}

// Each comparison expects just the lines of the latest dump, so the tests rely on texts() handing
// over the captured lines and emptying the log.
TEST(HostileDumps, UnterminatedFieldsPrintAtMostTheirCapacity) {
  DumpLog log(0);
  // Alone on the heap, so that a read past the field leaves the allocation.
  auto key = std::make_unique<KeyType>();
  fillUnterminated(*key, 'k');
  rDbgPrv_LogKeyType(DUMP_ARGS(log, 1), key.get());
  // The size printed equals the capacity, so the dump must stop at 256 characters by length, as no
  // NUL is there to end the text.
  EXPECT_EQ((Lines{entry("rDbgPrv_LogKeyType"), "pKey.String = " + std::string(256, 'k') + ", pKey.StringSize = 256"}),
            log.texts());
  auto text = std::make_unique<StringType>();
  fillUnterminated(*text, 's');
  rDbgPrv_LogStringType(DUMP_ARGS(log, 1), text.get());
  EXPECT_EQ((Lines{entry("rDbgPrv_LogStringType"),
                   "pString.String = " + std::string(256, 's') + ", pString.StringSize = 256"}),
            log.texts());
  auto tags = std::make_unique<TagListType>();
  fillUnterminated(*tags, 't');
  rDbgPrv_LogTagListType(DUMP_ARGS(log, 1), tags.get());
  EXPECT_EQ((Lines{entry("rDbgPrv_LogTagListType"),
                   "pTagList.String = " + std::string(512, 't') + ", pTagList.StringSize = 512"}),
            log.texts());
  // A path longer than a log line: the line is cut, nothing past the field read.
  auto path = std::make_unique<PathnameType>();
  fillUnterminated(*path, 'p');
  rDbgPrv_LogPathnameType(DUMP_ARGS(log, 1), path.get());
  const Lines pathLines = log.texts();
  // The check has to stop the test here, because the next line indexes element 1. Only the start
  // of that line is compared, since its cut-off point is not fixed by this test.
  ASSERT_EQ(2u, pathLines.size());
  EXPECT_EQ(0u, pathLines[1].find("Pathname.String = pppp"));

  // Fields inside larger records stop at their own end, not at the next field.
  auto store = std::make_unique<ObjectStoreType>();
  // The two fields get different letters, so a read running from one into another would show up as
  // a foreign letter before the closing full stop.
  fillUnterminated(store->Key, 'K');
  fillUnterminated(store->Description, 'D');
  rDbgPrv_LogObjectStoreType(DUMP_ARGS(log, 1), store.get());
  const Lines storeLines = log.texts();
  // Guards the indexes 2 and 3 used below; a shorter dump ends the test instead of reading past
  // the vector.
  ASSERT_GE(storeLines.size(), 4u);
  EXPECT_EQ("ObjectStore.Key = " + std::string(256, 'K') + ".", storeLines[2]);
  EXPECT_EQ("ObjectStore.Description = " + std::string(256, 'D') + ".", storeLines[3]);

  auto permissions = std::make_unique<ClientPermissionsType>();
  fillUnterminated(permissions->ClientIdentifierString, 'c');
  fillUnterminated(permissions->DescriptionString, 'd');
  rDbgPrv_LogClientPermissionsType(DUMP_ARGS(log, 1), permissions.get());
  const Lines permissionLines = log.texts();
  ASSERT_GE(permissionLines.size(), 4u);
  EXPECT_EQ("ClientIdentifierString = " + std::string(256, 'c') + " (size = 256)", permissionLines[2]);
  EXPECT_EQ("DescriptionString = " + std::string(256, 'd') + " (size = 256)", permissionLines[3]);
}

TEST(HostileDumps, ServerCountsNeverWalkPastTheirArrays) {
  DumpLog log(0);
  auto dedupe = std::make_unique<ExtendedDedupeStatisticsType>();
  // The entries are made non-zero so that the dump has something to write for them; the client
  // record below keeps its zeros and expects no element lines.
  for (uint64_t& value : dedupe->StatisticsArray) value = 1;
  dedupe->NumStatisticsElements = UINT64_MAX;
  rDbgPrv_LogExtendedDedupeStatisticsType(DUMP_ARGS(log, 1), dedupe.get());
  // The record claims 18446744073709551615 elements, yet the output must end after 3 + 54 = 57
  // lines.
  EXPECT_EQ(3u + 54u, log.texts().size());

  auto client = std::make_unique<ExtendedClientStatisticsType>();
  client->NumStatisticsElements = UINT64_MAX;
  rDbgPrv_LogExtendedClientStatisticsType(DUMP_ARGS(log, 1), client.get());
  // make_unique zeroes the record, so the expected output is the entry line and two header lines,
  // with the huge count itself printed unchanged.
  EXPECT_EQ((Lines{entry("rDbgPrv_LogExtendedClientStatisticsType"), "ExtendedClientStatistics.SchemaVersion = 0.",
                   "ExtendedClientStatistics.NumStatisticsElements = 18446744073709551615."}),
            log.texts());

  auto cbt = std::make_unique<CBTStatisticsType>();
  cbt->JobType = 1;
  cbt->ObjectCount = 1000;
  rDbgPrv_LogCBTStatisticsType(DUMP_ARGS(log, 1), cbt.get());
  size_t ids = 0, uuids = 0, runTimes = 0;
  for (const std::string& line : log.texts()) {
    // find() yields npos when the name is missing, so the comparison adds 1 for a matching line
    // and 0 otherwise.
    ids += line.find(".DataJobIDs[") != std::string::npos;
    uuids += line.find(".TeamedDataJobUUIDs[") != std::string::npos;
    runTimes += line.find(".DataJobRunTimes[") != std::string::npos;
    // Valid indexes run from 0 to 63, so [64] would be the first element past the end.
    EXPECT_EQ(std::string::npos, line.find("[64]")) << line;
  }
  // An ObjectCount of 1000 must be cut to 64 lines per array. The exact count also catches a dump
  // that stops too early.
  EXPECT_EQ(64u, ids);
  EXPECT_EQ(64u, uuids);
  EXPECT_EQ(64u, runTimes);
}

TEST(HostileDumps, NoPasswordOrPasswordHashReachesTheLog) {
  DumpLog log(0);
  const std::string password = "Sekrit-Pass-77";
  // The plain-mode hash is what a server accepts in place of the password.
  StringType hashed{};
  setText(hashed, password);
  // The hash overwrites the text and its size in place. The 14-character password becomes 40
  // characters, which the size check below uses as proof that the replacement happened.
  ASSERT_EQ(0, osCltCrypt_HashPasswordString(log.context(), 4, "user", &hashed.StringSize, hashed.String));
  const std::string hash(hashed.String, hashed.StringSize);
  ASSERT_EQ(40u, hash.size());
  // Drops whatever has been logged up to now, so that the scan and the count at the end cover the
  // dumps alone.
  log.texts();

  CredentialsType plain{};
  setText(plain.IdentifierString, "user");
  setText(plain.PasswordString, password);
  // The copy differs from the plain record in the password field alone, so both forms of the
  // secret pass through the same dump code.
  CredentialsType hashedCredentials = plain;
  hashedCredentials.PasswordString = hashed;
  CredentialsSecureModeType secure{hashedCredentials, hashed};

  // From here on the log is not drained between dumps; their lines pile up for the single scan at
  // the end.
  rDbgPrv_LogCredentialsType(DUMP_ARGS(log, 1), &plain);
  rDbgPrv_LogCredentialsType(DUMP_ARGS(log, 1), &hashedCredentials);
  rDbgPrv_LogCredentialsSecureModeType(DUMP_ARGS(log, 1), &secure);
  auto copyJob = std::make_unique<ObjectCopyJobType>();
  copyJob->DestinationCredentials = plain;
  copyJob->JobQueuedFromCredentials = hashedCredentials;
  rDbgPrv_LogObjectCopyJobType(DUMP_ARGS(log, 1), copyJob.get());
  auto dataJob = std::make_unique<ObjectDataJobType>();
  dataJob->JobReceivedFromCredentials = hashedCredentials;
  rDbgPrv_LogObjectDataJobType(DUMP_ARGS(log, 1), dataJob.get());
  ObjectListFilterType objectFilter{};
  objectFilter.CreatedByCredentialsFilter.ClientCredentials = plain;
  rDbgPrv_LogObjectListFilterType(DUMP_ARGS(log, 1), &objectFilter);
  auto copyFilter = std::make_unique<ObjectCopyJobListFilterType>();
  copyFilter->JobQueuedFromCredentialsFilter.ClientCredentials = plain;
  copyFilter->DestinationCredentialsFilter.ClientCredentials = hashedCredentials;
  rDbgPrv_LogObjectCopyJobListFilterType(DUMP_ARGS(log, 1), copyFilter.get());
  auto dataFilter = std::make_unique<ObjectDataJobListFilterType>();
  dataFilter->JobReceivedFromCredentialsFilter.ClientCredentials = hashedCredentials;
  rDbgPrv_LogObjectDataJobListFilterType(DUMP_ARGS(log, 1), dataFilter.get());

  size_t redacted = 0;
  for (const std::string& line : log.texts()) {
    EXPECT_EQ(std::string::npos, line.find(password)) << line;
    EXPECT_EQ(std::string::npos, line.find(hash)) << line;
    redacted += line.find("<redacted>") != std::string::npos;
  }
  // The ten credentials records printed and the secure-mode hash.
  EXPECT_EQ(11u, redacted);
}

}  // namespace
