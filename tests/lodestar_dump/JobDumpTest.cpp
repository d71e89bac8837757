// Job status and reason texts, copy job and data job dumps and their lists.
#include <gtest/gtest.h>

#include "support/lodestar/DumpTestSupport.h"

namespace {

using Lines = std::vector<std::string>;

// The tables pair raw numbers with their exact texts, so renumbering a status or reason, or
// rewording its text, has to be matched here.
TEST(JobDumps, StatusAndReasonTexts) {
  DumpLog log(0);
  const char* statuses[] = {"Pending", "Completed", "Running", "Paused", "Cancelled", "Interrupted", "Frozen", "Invalid"};
  // Statuses 0 to 6 have names; 7 is the first value beyond them and must give the fallback text.
  for (JobStatusType status = 0; status < 8; ++status) {
    rDbgPrv_LogJobStatusType(DUMP_ARGS(log, 1), &status);
    EXPECT_EQ((Lines{entry("rDbgPrv_LogJobStatusType"), statuses[status]}), log.texts());
  }
  // The sample picks the edges: 7 is a hole between the named reasons 6 and 8, 31 lies just past
  // the last named value tested, and 0xFFFFFFFF is the largest 32-bit number. These three must
  // fall back to the same text.
  const std::pair<JobReasonType, const char*> reasons[] = {{0, "No Reason"},
                                                           {6, "Blackout Window"},
                                                           {7, "Invalid Reason"},
                                                           {8, "Permission Denied"},
                                                           {22, "LoFC CopyJob Reciprocal Connection Failed To Establish"},
                                                           {24, "Operation not supported"},
                                                           {30, "LoFC Server queue limit hit"},
                                                           {31, "Invalid Reason"},
                                                           {0xFFFFFFFFu, "Invalid Reason"}};
  for (auto [reason, text] : reasons) {
    rDbgPrv_LogJobReasonType(DUMP_ARGS(log, 1), &reason);
    // The reason number is streamed into the failure message, because the fallback text alone
    // would not tell which value went wrong.
    EXPECT_EQ((Lines{entry("rDbgPrv_LogJobReasonType"), text}), log.texts()) << reason;
  }
  // A null pointer still produces the entry line, followed by one line naming the parameter, and
  // the function must return without reading the value.
  rDbgPrv_LogJobStatusType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogJobReasonType(DUMP_ARGS(log, 0), nullptr);
  EXPECT_EQ((Lines{entry("rDbgPrv_LogJobStatusType"), "pJobStatus is passed as NULL in function.",
                   entry("rDbgPrv_LogJobReasonType"), "pJobReason is passed as NULL in function."}),
            log.texts());
}

// Two records in one copy job are built from this, and they differ in the user name alone. That
// name shows whether the dump printed the right record in the right place.
CredentialsType jobCredentials(const std::string& user) {
  CredentialsType c{};
  setText(c.VendorString, "Vault");
  setText(c.ProductVersionString, "1");
  setText(c.IdentifierString, user);
  setText(c.PasswordString, "Sekrit-Pass-77");
  return c;
}

// Mirrors jobCredentials(). The password's text is replaced but its length, 14, is still printed,
// so changing the password there means changing the size here.
Lines credentialsLines(const std::string& user) {
  return {entry("rDbgPrv_LogCredentialsType"),
          "ClientCredentials RECORD:",
          "VendorString = Vault",
          "VendorStringSize = 5",
          "ProductVersionString = 1",
          "ProductVersionStringSize = 1",
          "IdentifierString = " + user,
          "IdentifierStringSize = " + std::to_string(user.size()),
          "PasswordString = <redacted>",
          "PasswordStringSize = 14"};
}

// The nested key dump writes its own entry line, so the expected lines for a key include that line
// as well as the text.
Lines keyLines(const std::string& key) {
  return {entry("rDbgPrv_LogKeyType"), "pKey.String = " + key + ", pKey.StringSize = " + std::to_string(key.size())};
}

// The date text is compared exactly, including the single space at each end, which callers must
// supply.
Lines dateLines(const std::string& text) { return {entry("rDbgPrv_LogDateTypeRecord"), text}; }

// The names stand in the order in which the dump writes them. The other counters print 0 because
// copyJob() sets TotalFramedBytes alone, to 5; that number must stay the same in both places.
Lines transportLines() {
  Lines out{entry("rDbgPrv_LogTransportStatisticsType")};
  for (const char* name : {"NegotiatedProtocolVersion", "TotalFrameChecksumGenerationTime",
                           "TotalFrameChecksumValidationTime", "TotalBodyPayloadCompressionTime",
                           "TotalBodyPayloadDecompressionTime", "TotalFrameSendTime", "TotalFrameReceiveTime",
                           "TotalFramedBytes", "TotalUnframedBytes", "TotalBytesTransmitted", "TotalBytesReceived"})
    out.push_back(std::string("TransportStatistics.") + name + " = " + (std::string(name) == "TotalFramedBytes" ? "5" : "0") + ".");
  return out;
}

// Builds the record whose dump copyJobLines() spells out, so the two must be changed together.
// Values differ between neighbouring fields, which makes a swapped or repeated field visible. The
// record lives on the heap and the caller owns it.
std::unique_ptr<ObjectCopyJobType> copyJob() {
  auto job = std::make_unique<ObjectCopyJobType>();
  ObjectCopyJobType& j = *job;
  j.OriginObjectCopyJobId = 41;
  j.DestinationObjectCopyJobId = 42;
  setText(j.OriginServerAddress, "origin.host");
  setText(j.OriginServerSerialNumber, "SN-O");
  setText(j.OriginObjectStoreKey, "ostore");
  setText(j.OriginObjectKey, "oobj");
  j.OriginObjectDataSize = 1000;
  // Date initialisers run second, minute, hour, day, month, year, so this one prints as 1/1/2021
  // 1:1:1.
  j.OriginObjectLastModifiedDateUTC = {1, 1, 1, 1, 1, 2021};
  j.OriginObjectExtent = {512, 4096};
  setText(j.DestinationServerAddress, "dest.host");
  setText(j.DestinationServerSerialNumber, "SN-D");
  j.DestinationServerCommandPort = 9387;
  j.DestinationServerDataPort = 9388;
  j.DestinationCredentials = jobCredentials("dest-user");
  setText(j.DestinationObjectStoreKey, "dstore");
  setText(j.DestinationObjectKey, "dobj");
  j.DestinationObjectOffset = 64;
  setText(j.JobReference, "ref-1");
  j.JobQueuedFromCredentials = jobCredentials("queuer");
  setText(j.JobQueuedFromAddress, "10.1.1.1");
  // The job's dates from here on share the same day and differ in the hour, from 2 for queued to 7
  // for estimated completion. A date printed under the wrong heading therefore gives a wrong hour.
  j.JobQueuedDateUTC = {0, 0, 2, 2, 2, 2022};
  j.JobStartedDateUTC = {0, 0, 3, 2, 2, 2022};
  j.JobStoppedDateUTC = {0, 0, 4, 2, 2, 2022};
  j.JobStatus = 1;
  // A negative code checks that the value is printed as signed: the expected text is -1404, not a
  // large unsigned number.
  j.JobStatusCode = -1404;
  j.JobObjectDataSize = 1000;
  j.JobBytesCopied = 900;
  j.JobPercentageComplete = 90;
  j.JobStatistics = jobStatistics();
  j.OriginServerTransportStatistics.TotalFramedBytes = 5;
  // The two reasons are given different numbers, 19 and 4, which print as Cancelled By User and
  // Link Failure, so the two fields can't be mixed up unnoticed.
  j.LastJobPauseCancelReason = 19;
  j.LastJobFailedRunReason = 4;
  j.NumberOfFailedRunAttemptsSinceLastRun = 2;
  j.LastFailedRunAttemptDateUTC = {0, 0, 5, 2, 2, 2022};
  j.NextRunAttemptDateUTC = {0, 0, 6, 2, 2, 2022};
  j.IsMarkedForCancellation = 1;
  j.EstimatedCompletionDateUTC = {0, 0, 7, 2, 2, 2022};
  j.BodyAndPayloadCompressionEnabled = 1;
  // 0x0A needs its leading zero and 0xD0 its trailing one. Sixteen bytes must come out as 32
  // upper-case digits, so a dropped zero would shorten the text.
  for (uint8_t& byte : j.TeamedOriginObjectDataJobUUID.UUID) byte = 0x0A;
  for (uint8_t& byte : j.TeamedDestinationObjectDataJobUUID.UUID) byte = 0xD0;
  return job;
}

// The list follows the dump line by line, since the test compares whole vectors: a moved, added or
// missing line fails it. Punctuation counts too, as some fields use an equals sign and others a
// colon.
Lines copyJobLines() {
  const std::string R = "ObjectCopyJobRecord.";
  Lines out{entry("rDbgPrv_LogObjectCopyJobType"),
            R + "OriginObjectCopyJobId = 41.",
            R + "DestinationObjectCopyJobId = 42.",
            R + "OriginServerAddress",
            "Address.String = origin.host",
            "Address.StringSize = 11",
            R + "OriginServerSerialNumber",
            "OriginServerSerialNumber.String = SN-O",
            "OriginServerSerialNumber.StringSize = 4",
            R + "OriginObjectStoreKey"};
  // Keys, dates, credentials, status and reasons are written by nested dumps that log their own
  // entry line. The addresses and serial numbers have no such line and are listed directly.
  append(out, keyLines("ostore"));
  out.push_back(R + "OriginObjectKey");
  append(out, keyLines("oobj"));
  out.push_back(R + "OriginObjectDataSize = 1000.");
  out.push_back(R + "OriginObjectLastModifiedDateUTC");
  append(out, dateLines(" 1/1/2021 1:1:1 "));
  append(out, {R + "OriginObjectExtent.Offset: 512.", R + "OriginObjectExtent.Size: 4096.",
               R + "DestinationServerAddress", "Address.String = dest.host", "Address.StringSize = 9",
               R + "DestinationServerSerialNumber", "DestinationServerSerialNumber.String = SN-D",
               "DestinationServerSerialNumber.StringSize = 4", R + "DestinationServerCommandPort = 9387.",
               R + "DestinationServerDataPort = 9388.", R + "DestinationCredentials"});
  append(out, credentialsLines("dest-user"));
  out.push_back(R + "DestinationObjectStoreKey");
  append(out, keyLines("dstore"));
  out.push_back(R + "DestinationObjectKey");
  append(out, keyLines("dobj"));
  // The job reference carries its length in brackets: ref-1 has 5 characters.
  append(out, {R + "DestinationObjectOffset: 64.", R + "JobReference = ref-1 (5)", R + "JobQueuedFromCredentials"});
  append(out, credentialsLines("queuer"));
  append(out, {R + "JobQueuedFromAddress", "Address.String = 10.1.1.1", "Address.StringSize = 8",
               R + "JobQueuedDateUTC"});
  append(out, dateLines(" 2/2/2022 2:0:0 "));
  out.push_back(R + "JobStartedDateUTC");
  append(out, dateLines(" 2/2/2022 3:0:0 "));
  out.push_back(R + "JobStoppedDateUTC");
  append(out, dateLines(" 2/2/2022 4:0:0 "));
  append(out, {R + "JobStatus", entry("rDbgPrv_LogJobStatusType"), "Completed", R + "JobStatusCode: -1404.",
               R + "JobObjectDataSize: 1000.", R + "JobBytesCopied: 900.", R + "JobPercentageComplete: 90.",
               R + "JobStatistics"});
  // These lines come from the support code and match the values that jobStatistics() put into the
  // record.
  append(out, jobStatisticsLines());
  out.push_back(R + "OriginServerTransportStatistics");
  append(out, transportLines());
  append(out, {R + "LastJobPauseCancelReason", entry("rDbgPrv_LogJobReasonType"), "Cancelled By User",
               R + "LastJobFailedRunReason", entry("rDbgPrv_LogJobReasonType"), "Link Failure",
               R + "NumberOfFailedRunAttemptsSinceLastRun: 2", R + "LastFailedRunAttemptDateUTC"});
  append(out, dateLines(" 2/2/2022 5:0:0 "));
  out.push_back(R + "NextRunAttemptDateUTC");
  append(out, dateLines(" 2/2/2022 6:0:0 "));
  // The cancellation flag is expected as YES in capitals, while the compression flag further down
  // is expected as Yes.
  append(out, {R + "IsMarkedForCancellation: YES", R + "EstimatedCompletionDateUTC"});
  append(out, dateLines(" 2/2/2022 7:0:0 "));
  append(out, {R + "BodyAndPayloadCompressionEnabled: Yes",
               R + "TeamedOriginObjectDataJobUUID = 0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A",
               R + "TeamedDestinationObjectDataJobUUID = D0D0D0D0D0D0D0D0D0D0D0D0D0D0D0D0"});
  return out;
}

TEST(JobDumps, CopyJobAndItsList) {
  DumpLog log(0);
  const auto job = copyJob();
  rDbgPrv_LogObjectCopyJobType(DUMP_ARGS(log, 1), job.get());
  EXPECT_EQ(copyJobLines(), log.texts());

  // The records sit in one heap array because the list dump takes a pointer to the first element
  // and a count.
  auto jobs = std::make_unique<ObjectCopyJobType[]>(2);
  jobs[0] = *job;
  jobs[1] = *job;
  rDbgPrv_LogObjectCopyJobList(DUMP_ARGS(log, 1), jobs.get(), 2);
  // A list dump adds a single entry line of its own. Each element then appears exactly as a
  // separate dump would print it, with no index or separator between them.
  Lines expected{entry("rDbgPrv_LogObjectCopyJobList")};
  append(expected, copyJobLines());
  append(expected, copyJobLines());
  EXPECT_EQ(expected, log.texts());
  // Module level above L: nothing, not even the elements' lines.
  log.setModuleLevel(3);
  // The level passed is 1 and the module level is now 3, so the nested element dumps must be
  // filtered too and not just the list's own line.
  rDbgPrv_LogObjectCopyJobList(DUMP_ARGS(log, 1), jobs.get(), 2);
  EXPECT_TRUE(log.texts().empty());
}

// Counterpart of dataJobLines(), which spells out each value set here, so an edit to one needs the
// same edit to the other.
std::unique_ptr<ObjectDataJobType> dataJob() {
  auto job = std::make_unique<ObjectDataJobType>();
  ObjectDataJobType& j = *job;
  j.DataJobId = 77;
  setText(j.ObjectKey, "vol/0002");
  setText(j.JobReference, "nightly");
  setText(j.DebugInfo, "dbg");
  j.JobReceivedFromCredentials = jobCredentials("writer");
  setText(j.JobReceivedFromAddress, "10.2.2.2");
  // Minute 30 and hour 1 give 1:30:0, because the minute comes before the hour in the initialiser
  // and the printed numbers are not padded.
  j.JobStartedDateUTC = {0, 30, 1, 3, 3, 2023};
  j.JobStoppedDateUTC = {0, 45, 1, 3, 3, 2023};
  j.JobStatus = 2;
  j.JobStatusCode = 0;
  j.JobObjectDataSize = 2048;
  j.JobObjectDataStored = 1024;
  j.JobStatistics = jobStatistics();
  // The helper returns a pointer, so the statistics are copied into the job by value and the job
  // doesn't depend on the helper's object afterwards.
  j.ClientPipelineStatistics = *clientPipelineStatistics();
  j.JobCancellationReason = 0;
  j.PayloadChecksumsDisabled = 0;
  j.BodyAndPayloadCompressionEnabled = 1;
  for (uint8_t& byte : j.ObjectDataJobTeaming.TeamedDataJobUUID.UUID) byte = 0xAB;
  // The mask is printed as 16 hexadecimal digits, so 5 becomes 0000000000000005.
  j.ObjectDataJobTeaming.JobTeamMemberBitMask = 5;
  return job;
}

// Reference and debug text have a space on both sides of the colon and their length in brackets,
// unlike the copy job's reference, which uses an equals sign.
Lines dataJobLines() {
  const std::string R = "ObjectDataJobRecord.";
  Lines out{entry("rDbgPrv_LogObjectDataJobType"), R + "DataJobId = 77.", R + "ObjectKey"};
  append(out, keyLines("vol/0002"));
  append(out, {R + "JobReference : nightly (7)", R + "DebugInfo : dbg (3)", R + "JobReceivedFromCredentials"});
  append(out, credentialsLines("writer"));
  append(out, {R + "JobReceivedFromAddress", "Address.String = 10.2.2.2", "Address.StringSize = 8",
               R + "JobStartedDateUTC"});
  append(out, dateLines(" 3/3/2023 1:30:0 "));
  out.push_back(R + "JobStoppedDateUTC");
  append(out, dateLines(" 3/3/2023 1:45:0 "));
  append(out, {R + "JobStatus", entry("rDbgPrv_LogJobStatusType"), "Running", R + "JobStatusCode: 0.",
               R + "JobObjectDataSize: 2048.", R + "JobObjectDataStored: 1024.", R + "JobStatistics"});
  append(out, jobStatisticsLines());
  out.push_back(R + "ClientPipelineStatistics");
  append(out, clientPipelineLines());
  // The teaming block follows the compression line directly. It gets no ObjectDataJobRecord
  // heading of its own, and its nested entry line is what marks its start.
  append(out, {R + "JobCancellationReason", entry("rDbgPrv_LogJobReasonType"), "No Reason",
               R + "PayloadChecksumsDisabled: No", R + "BodyAndPayloadCompressionEnabled: Yes",
               entry("rDbgPrv_LogObjectDataJobTeamingType"), "ObjectDataJobTeaming RECORD:",
               "ObjectDataJobTeaming.TeamedDataJobUUID = ABABABABABABABABABABABABABABABAB",
               "ObjectDataJobTeaming.JobTeamMemberBitMask = 0000000000000005."});
  return out;
}

TEST(JobDumps, DataJobAndItsList) {
  DumpLog log(0);
  const auto job = dataJob();
  rDbgPrv_LogObjectDataJobType(DUMP_ARGS(log, 1), job.get());
  EXPECT_EQ(dataJobLines(), log.texts());

  // The single record is passed as a list of one, which the dump can't tell from an array with one
  // element.
  rDbgPrv_LogObjectDataJobList(DUMP_ARGS(log, 1), job.get(), 1);
  Lines expected{entry("rDbgPrv_LogObjectDataJobList")};
  append(expected, dataJobLines());
  EXPECT_EQ(expected, log.texts());
  // The count is 1 although the pointer is null, so the null check has to come before the loop
  // over the elements.
  rDbgPrv_LogObjectDataJobList(DUMP_ARGS(log, 0), nullptr, 1);
  rDbgPrv_LogObjectCopyJobList(DUMP_ARGS(log, 0), nullptr, 1);
  rDbgPrv_LogObjectDataJobTeamingType(DUMP_ARGS(log, 0), nullptr);
  // The teaming message ends in a space where the two list messages end in a full stop. The
  // comparison is exact, so the difference must be kept.
  EXPECT_EQ((Lines{entry("rDbgPrv_LogObjectDataJobList"), "pObjectDataJobs is passed as NULL in function.",
                   entry("rDbgPrv_LogObjectCopyJobList"), "pObjectCopyJobs is passed as NULL in function.",
                   entry("rDbgPrv_LogObjectDataJobTeamingType"),
                   "pObjectDataJobTeaming is passed as NULL in function "}),
            log.texts());
}

}  // namespace
