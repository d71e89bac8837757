// Dumps of the job records: status and reason texts, copy jobs, data jobs
// and their lists.
#include <iterator>

#include "mod_lib/ClientDebug.h"

using rdbgprv::Dump;
using rdbgprv::uuidText;
using rdbgprv::yesNo;

namespace {

// The status value is the position in the table: 0 is "Pending" and 6 is "Frozen". From 7 up the
// result is "Invalid", so a new status needs its text added at the matching position.
const char* jobStatusText(uint32_t status) {
  static constexpr const char* kTexts[] = {"Pending",   "Completed",   "Running", "Paused",
                                           "Cancelled", "Interrupted", "Frozen"};
  return status < std::size(kTexts) ? kTexts[status] : "Invalid";
}

// Holds texts for reasons 0 to 30, found by position, so an entry put in the middle would shift
// the meaning of all that follow. New reasons belong at the end.
const char* jobReasonText(uint32_t reason) {
  // 7 has no text of its own.
  static constexpr const char* kTexts[] = {"No Reason",
                                           "Unexpected Error",
                                           "Lock Release Request",
                                           "Out Of Space",
                                           "Link Failure",
                                           "Shutdown",
                                           "Blackout Window",
                                           "Invalid Reason",
                                           "Permission Denied",
                                           "Server Incorrect Address Or Protocol",
                                           "Server Too Busy",
                                           "ObjectStore Not Present",
                                           "ObjectStore Origin Same As Destination",
                                           "Object Not Present",
                                           "Object Storage Mode Mismatch",
                                           "Object Extent Or Offset Invalid",
                                           "Object Changed Whilst Queued Or Paused",
                                           "Object Not Ready",
                                           "Job State Inconsistency Found",
                                           "Cancelled By User",
                                           "LoFC CopyJob Not Supported On Destination",
                                           "LoFC CopyJob Destination Unavailable",
                                           "LoFC CopyJob Reciprocal Connection Failed To Establish",
                                           "LoFC CopyJob Maximum Device Locks",
                                           "Operation not supported",
                                           "ObjectStore Cloud Connection Lost",
                                           "ObjectStore Not Ready",
                                           "LoFC Connection refused by server",
                                           "LoFC Connection closed by server",
                                           "LoFC Server reported error",
                                           "LoFC Server queue limit hit"};
  // A reason of 31 or more gets the same text as reason 7, so the log line alone does not tell the
  // two cases apart.
  return reason < std::size(kTexts) ? kTexts[reason] : "Invalid Reason";
}

// A label line, then the address text and its size as the job dumps show them.
void addressLines(const Dump& dump, const char* label, const char* prefix, const AddressType& address) {
  // The label goes through %s as data, so a percent sign in it would be printed and not taken as a
  // conversion. It also carries the meaning, because the callers all pass the same "Address"
  // prefix.
  RDBGPRV_LINE(dump, "%s", label);
  RDBGPRV_LINE(dump, "%s.String = %.*s", prefix, RDBGPRV_FIELD(address.String));
  RDBGPRV_LINE(dump, "%s.StringSize = %u", prefix, address.StringSize);
}
// Same three lines as addressLines for the other record type. The callers here pass a prefix that
// names the field, so the value lines can be understood even without the label.
void stringLines(const Dump& dump, const char* label, const char* prefix, const StringType& text) {
  RDBGPRV_LINE(dump, "%s", label);
  RDBGPRV_LINE(dump, "%s.String = %.*s", prefix, RDBGPRV_FIELD(text.String));
  RDBGPRV_LINE(dump, "%s.StringSize = %u", prefix, text.StringSize);
}

}  // namespace

// Writes the text alone, with neither field name nor number. Job dumps therefore print a label
// line just before calling it, and an unknown status shows only as "Invalid".
void rDbgPrv_LogJobStatusType(RDBGPRV_DUMP_ARGS, const JobStatusType* pJobStatus) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pJobStatus, "pJobStatus is passed as NULL in function.", __LINE__)) return;
  dump.text(__LINE__, jobStatusText(*pJobStatus));
}

// Follows the status dump's form. Reason 0 is written out as "No Reason" and not skipped, so the
// line is there for jobs that never failed too.
void rDbgPrv_LogJobReasonType(RDBGPRV_DUMP_ARGS, const JobReasonType* pJobReason) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pJobReason, "pJobReason is passed as NULL in function.", __LINE__)) return;
  dump.text(__LINE__, jobReasonText(*pJobReason));
}

void rDbgPrv_LogObjectDataJobTeamingType(RDBGPRV_DUMP_ARGS, const ObjectDataJobTeamingType* pObjectDataJobTeaming) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pObjectDataJobTeaming, "pObjectDataJobTeaming is passed as NULL in function ", __LINE__)) return;
  RDBGPRV_LINE(dump, "ObjectDataJobTeaming RECORD:");
  // uuidText returns its buffer by value, and that temporary lives until the end of this
  // statement. The text may be used as an argument here, but a pointer to it must not be kept for
  // a later line.
  RDBGPRV_LINE(dump, "ObjectDataJobTeaming.TeamedDataJobUUID = %s",
               uuidText(pObjectDataJobTeaming->TeamedDataJobUUID).text);
  // Zero-padded to 16 hexadecimal digits, so a mask of 5 prints as 0000000000000005 and masks from
  // several jobs line up digit by digit.
  RDBGPRV_LINE(dump, "ObjectDataJobTeaming.JobTeamMemberBitMask = %016lx.",
               pObjectDataJobTeaming->JobTeamMemberBitMask);
}

// Writes the record from top to bottom, mixing its own field lines with nested dumps. Nested dumps
// use general labels such as "pKey.String", so a line naming the field is written just before each
// one; moving a call without its label would attach the values to the wrong field.
void rDbgPrv_LogObjectCopyJobType(RDBGPRV_DUMP_ARGS, const ObjectCopyJobType* pObjectCopyJobRecord) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pObjectCopyJobRecord, "pObjectCopyJobRecord is passed as NULL in function.", __LINE__)) return;
  const ObjectCopyJobType& job = *pObjectCopyJobRecord;
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.OriginObjectCopyJobId = %lu.", job.OriginObjectCopyJobId);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.DestinationObjectCopyJobId = %lu.", job.DestinationObjectCopyJobId);
  // Origin, destination and queued-from addresses all come out as "Address.String" and
  // "Address.StringSize"; the label passed first is what separates them.
  addressLines(dump, "ObjectCopyJobRecord.OriginServerAddress", "Address", job.OriginServerAddress);
  stringLines(dump, "ObjectCopyJobRecord.OriginServerSerialNumber", "OriginServerSerialNumber",
              job.OriginServerSerialNumber);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.OriginObjectStoreKey");
  // The nested dump gets this dump's caller, not this function, so its entry line also names the
  // code that asked for the job dump.
  rDbgPrv_LogKeyType(RDBGPRV_NESTED(dump), &job.OriginObjectStoreKey);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.OriginObjectKey");
  rDbgPrv_LogKeyType(RDBGPRV_NESTED(dump), &job.OriginObjectKey);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.OriginObjectDataSize = %lu.", job.OriginObjectDataSize);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.OriginObjectLastModifiedDateUTC");
  // Dates are passed by value, unlike the other nested records, which are passed by address.
  rDbgPrv_LogDateTypeRecord(RDBGPRV_NESTED(dump), job.OriginObjectLastModifiedDateUTC);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.OriginObjectExtent.Offset: %lu.", job.OriginObjectExtent.Offset);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.OriginObjectExtent.Size: %lu.", job.OriginObjectExtent.Size);
  addressLines(dump, "ObjectCopyJobRecord.DestinationServerAddress", "Address", job.DestinationServerAddress);
  stringLines(dump, "ObjectCopyJobRecord.DestinationServerSerialNumber", "DestinationServerSerialNumber",
              job.DestinationServerSerialNumber);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.DestinationServerCommandPort = %u.", job.DestinationServerCommandPort);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.DestinationServerDataPort = %u.", job.DestinationServerDataPort);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.DestinationCredentials");
  // The credentials dump replaces the password text and leaves its size, so a copy job's log shows
  // that size but not the password.
  rDbgPrv_LogCredentialsType(RDBGPRV_NESTED(dump), &job.DestinationCredentials);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.DestinationObjectStoreKey");
  rDbgPrv_LogKeyType(RDBGPRV_NESTED(dump), &job.DestinationObjectStoreKey);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.DestinationObjectKey");
  rDbgPrv_LogKeyType(RDBGPRV_NESTED(dump), &job.DestinationObjectKey);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.DestinationObjectOffset: %lu.", job.DestinationObjectOffset);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.JobReference = %.*s (%u)", RDBGPRV_FIELD(job.JobReference.String),
               job.JobReference.StringSize);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.JobQueuedFromCredentials");
  rDbgPrv_LogCredentialsType(RDBGPRV_NESTED(dump), &job.JobQueuedFromCredentials);
  addressLines(dump, "ObjectCopyJobRecord.JobQueuedFromAddress", "Address", job.JobQueuedFromAddress);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.JobQueuedDateUTC");
  rDbgPrv_LogDateTypeRecord(RDBGPRV_NESTED(dump), job.JobQueuedDateUTC);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.JobStartedDateUTC");
  rDbgPrv_LogDateTypeRecord(RDBGPRV_NESTED(dump), job.JobStartedDateUTC);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.JobStoppedDateUTC");
  rDbgPrv_LogDateTypeRecord(RDBGPRV_NESTED(dump), job.JobStoppedDateUTC);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.JobStatus");
  rDbgPrv_LogJobStatusType(RDBGPRV_NESTED(dump), &job.JobStatus);
  // The code is printed as a bare signed number, separate from the status text above, which comes
  // from a different field.
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.JobStatusCode: %d.", job.JobStatusCode);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.JobObjectDataSize: %lu.", job.JobObjectDataSize);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.JobBytesCopied: %lu.", job.JobBytesCopied);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.JobPercentageComplete: %u.", job.JobPercentageComplete);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.JobStatistics");
  rDbgPrv_LogJobStatisticsType(RDBGPRV_NESTED(dump), &job.JobStatistics);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.OriginServerTransportStatistics");
  rDbgPrv_LogTransportStatisticsType(RDBGPRV_NESTED(dump), &job.OriginServerTransportStatistics);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.LastJobPauseCancelReason");
  // Two reasons are printed in a row through the same dump, this one for the last pause or cancel
  // and the next for the last failed run; only the label lines distinguish them.
  rDbgPrv_LogJobReasonType(RDBGPRV_NESTED(dump), &job.LastJobPauseCancelReason);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.LastJobFailedRunReason");
  rDbgPrv_LogJobReasonType(RDBGPRV_NESTED(dump), &job.LastJobFailedRunReason);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.NumberOfFailedRunAttemptsSinceLastRun: %lu",
               job.NumberOfFailedRunAttemptsSinceLastRun);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.LastFailedRunAttemptDateUTC");
  rDbgPrv_LogDateTypeRecord(RDBGPRV_NESTED(dump), job.LastFailedRunAttemptDateUTC);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.NextRunAttemptDateUTC");
  rDbgPrv_LogDateTypeRecord(RDBGPRV_NESTED(dump), job.NextRunAttemptDateUTC);
  // Writes "YES" or "NO" in capitals, while the compression flag below goes through yesNo and
  // gives "Yes" or "No". A search of the log for these flags has to allow for both spellings.
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.IsMarkedForCancellation: %s", job.IsMarkedForCancellation ? "YES" : "NO");
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.EstimatedCompletionDateUTC");
  rDbgPrv_LogDateTypeRecord(RDBGPRV_NESTED(dump), job.EstimatedCompletionDateUTC);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.BodyAndPayloadCompressionEnabled: %s",
               yesNo(job.BodyAndPayloadCompressionEnabled));
  // Origin and destination UUIDs each get a separate temporary buffer, so neither line can
  // overwrite the other's text.
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.TeamedOriginObjectDataJobUUID = %s",
               uuidText(job.TeamedOriginObjectDataJobUUID).text);
  RDBGPRV_LINE(dump, "ObjectCopyJobRecord.TeamedDestinationObjectDataJobUUID = %s",
               uuidText(job.TeamedDestinationObjectDataJobUUID).text);
}

// Leaves the walk to dumpList. A null array gives the NULL line whatever the count is; a count of
// 0 or below gives just the entry line; a count of 3 gives that line and then three full job dumps
// in array order.
void rDbgPrv_LogObjectCopyJobList(RDBGPRV_DUMP_ARGS, const ObjectCopyJobType* pObjectCopyJobs, int32_t count) {
  RDBGPRV_DUMP(dump);
  // The element dump is passed as a function pointer, so its parameters must stay exactly the
  // common dump arguments plus a pointer to the record. Elements are not numbered in the log; each
  // is recognised by its own entry line.
  rdbgprv::dumpList(dump, pObjectCopyJobs, count, "pObjectCopyJobs is passed as NULL in function.", __LINE__,
                    rDbgPrv_LogObjectCopyJobType);
}

// Built like the copy job dump: a label line ahead of each nested record, all at the same level
// and for the same caller. As every nested dump repeats the level test, one admitted job produces
// many entry lines.
void rDbgPrv_LogObjectDataJobType(RDBGPRV_DUMP_ARGS, const ObjectDataJobType* pObjectDataJobRecord) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pObjectDataJobRecord, "pObjectDataJobRecord is passed as NULL in function.", __LINE__)) return;
  const ObjectDataJobType& job = *pObjectDataJobRecord;
  RDBGPRV_LINE(dump, "ObjectDataJobRecord.DataJobId = %lu.", job.DataJobId);
  RDBGPRV_LINE(dump, "ObjectDataJobRecord.ObjectKey");
  rDbgPrv_LogKeyType(RDBGPRV_NESTED(dump), &job.ObjectKey);
  // Text and size share one line here, with the size in brackets, unlike stringLines, which
  // spreads them over three.
  RDBGPRV_LINE(dump, "ObjectDataJobRecord.JobReference : %.*s (%u)", RDBGPRV_FIELD(job.JobReference.String),
               job.JobReference.StringSize);
  RDBGPRV_LINE(dump, "ObjectDataJobRecord.DebugInfo : %.*s (%u)", RDBGPRV_FIELD(job.DebugInfo.String),
               job.DebugInfo.StringSize);
  RDBGPRV_LINE(dump, "ObjectDataJobRecord.JobReceivedFromCredentials");
  rDbgPrv_LogCredentialsType(RDBGPRV_NESTED(dump), &job.JobReceivedFromCredentials);
  addressLines(dump, "ObjectDataJobRecord.JobReceivedFromAddress", "Address", job.JobReceivedFromAddress);
  RDBGPRV_LINE(dump, "ObjectDataJobRecord.JobStartedDateUTC");
  rDbgPrv_LogDateTypeRecord(RDBGPRV_NESTED(dump), job.JobStartedDateUTC);
  RDBGPRV_LINE(dump, "ObjectDataJobRecord.JobStoppedDateUTC");
  rDbgPrv_LogDateTypeRecord(RDBGPRV_NESTED(dump), job.JobStoppedDateUTC);
  RDBGPRV_LINE(dump, "ObjectDataJobRecord.JobStatus");
  rDbgPrv_LogJobStatusType(RDBGPRV_NESTED(dump), &job.JobStatus);
  RDBGPRV_LINE(dump, "ObjectDataJobRecord.JobStatusCode: %d.", job.JobStatusCode);
  // The object's size and the amount stored are printed side by side as separate fields; nothing
  // is computed from them.
  RDBGPRV_LINE(dump, "ObjectDataJobRecord.JobObjectDataSize: %lu.", job.JobObjectDataSize);
  RDBGPRV_LINE(dump, "ObjectDataJobRecord.JobObjectDataStored: %lu.", job.JobObjectDataStored);
  RDBGPRV_LINE(dump, "ObjectDataJobRecord.JobStatistics");
  rDbgPrv_LogJobStatisticsType(RDBGPRV_NESTED(dump), &job.JobStatistics);
  RDBGPRV_LINE(dump, "ObjectDataJobRecord.ClientPipelineStatistics");
  // Data jobs carry these client pipeline figures in addition to the job statistics above; the
  // copy job dump has transport statistics in this place.
  rDbgPrv_LogClientPipelineStatisticsType(RDBGPRV_NESTED(dump), &job.ClientPipelineStatistics);
  RDBGPRV_LINE(dump, "ObjectDataJobRecord.JobCancellationReason");
  rDbgPrv_LogJobReasonType(RDBGPRV_NESTED(dump), &job.JobCancellationReason);
  RDBGPRV_LINE(dump, "ObjectDataJobRecord.PayloadChecksumsDisabled: %s", yesNo(job.PayloadChecksumsDisabled));
  RDBGPRV_LINE(dump, "ObjectDataJobRecord.BodyAndPayloadCompressionEnabled: %s",
               yesNo(job.BodyAndPayloadCompressionEnabled));
  // No label line is needed here, because the teaming dump writes its own "ObjectDataJobTeaming
  // RECORD:" heading and repeats that name on each field.
  rDbgPrv_LogObjectDataJobTeamingType(RDBGPRV_NESTED(dump), &job.ObjectDataJobTeaming);
}

// The same walk as for copy jobs, with the data job dump as the element. The count must not exceed
// the array's real length, since dumpList takes the address of each element up to it without any
// other limit.
void rDbgPrv_LogObjectDataJobList(RDBGPRV_DUMP_ARGS, const ObjectDataJobType* pObjectDataJobs, int32_t count) {
  RDBGPRV_DUMP(dump);
  rdbgprv::dumpList(dump, pObjectDataJobs, count, "pObjectDataJobs is passed as NULL in function.", __LINE__,
                    rDbgPrv_LogObjectDataJobType);
}
