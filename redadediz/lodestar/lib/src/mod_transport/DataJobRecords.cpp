// Data job records.
#include "mod_transport/DataJobRecords.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>

#include "mod_transport/ProtocolStatus.h"
#include "mod_transport/SymmetricCodecs.h"

using osclttrn::SourceLine;

namespace {

// Wire order, for a writer (const record) and a reader alike.
template <typename Codec, typename Record>
ErrorNum dataJobTeamingFields(Codec& io, uint8_t /*version*/, Record& record) {
  // Each step returns at the first failure, so the mask is not touched unless the UUID went
  // through. The UUID takes 4 + 16 bytes and the mask 8, which gives the 28 bytes asserted in the
  // header.
  OSCLTTRN_TRY(io.uuid(record.TeamedDataJobUUID));
  return io.u64(record.JobTeamMemberBitMask);
}

}  // namespace

// The one template above yields both functions the header declares for this record, framing and
// unframing, so a field added or moved there changes both directions at once; the record size
// constant has to follow by hand.
OSCLTTRN_SYMMETRIC_CODECS(ObjectDataJobTeamingRecord, ObjectDataJobTeamingType, dataJobTeamingFields)

// Fields the version does not carry keep the caller's values. The job's
// protocol status is data here: a failed job reads without error.
OSCLTTRN_UNFRAME_FUNCTION(ObjectDataJobRecord, ObjectDataJobType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  const uint8_t version = protocolVersion;
  OSCLTTRN_TRY(in.u64(record->DataJobId));
  OSCLTTRN_TRY(in.countedString(record->ObjectKey));
  // These strings sit between the key and the credentials. The reads are strictly sequential, so a
  // wrong version test here would shift the fields behind it.
  if (version > 4) {
    OSCLTTRN_TRY(in.countedString(record->JobReference));
    OSCLTTRN_TRY(in.countedString(record->DebugInfo));
  }
  // A nested record comes with its own size in front, the extra 4 in the header's size formula,
  // and the size expected here depends on the version. The check constant supplies the message and
  // error for a mismatch.
  OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSClientCredentialsRecord, version,
                              OSCLTTRN_CLIENT_CREDENTIALS_RECORD_SIZE(version), OSCLTTRN_NESTED_CLIENT_CREDENTIALS,
                              record->JobReceivedFromCredentials));
  OSCLTTRN_TRY(in.countedString(record->JobReceivedFromAddress));
  // The order in this list is the wire order: started first, then stopped.
  for (DateType* date : {&record->JobStartedDateUTC, &record->JobStoppedDateUTC}) {
    OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSDateRecord, version, OSCLTTRN_DATE_RECORD_SIZE,
                                OSCLTTRN_NESTED_DATE, *date));
  }
  // A status above the maximum ends the read with an error, unlike the cancellation reason below,
  // which is stored as it comes.
  OSCLTTRN_TRY(in.u8Bounded(record->JobStatus, OSCLT_JOB_STATUS_MAXIMUM, OSCLTTRN_ERR_JOB_STATUS,
                            "CHECK_OS_JOB_STATUS number=%u"));
  uint16_t protocolStatus = 0;
  OSCLTTRN_TRY(in.u16(protocolStatus));
  record->JobStatusCode = osCltTrnPrv_TranslateProtocolStatusToLocal(protocolStatus);
  OSCLTTRN_TRY(in.u64(record->JobObjectDataSize));
  if (version > 4) OSCLTTRN_TRY(in.u64(record->JobObjectDataStored));
  OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSJobStatisticsRecord, version,
                              OSCLTTRN_JOB_STATISTICS_RECORD_SIZE(version), OSCLTTRN_NESTED_JOB_STATISTICS,
                              record->JobStatistics));
  OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSClientPipelineStatisticsRecord, version,
                              OSCLTTRN_CLIENT_PIPELINE_STATISTICS_RECORD_SIZE(version),
                              OSCLTTRN_NESTED_CLIENT_PIPELINE_STATISTICS, record->ClientPipelineStatistics));
  uint8_t reason = 0;
  OSCLTTRN_TRY(in.u8(reason));
  record->JobCancellationReason = reason;
  OSCLTTRN_TRY(in.boolean(record->PayloadChecksumsDisabled));
  if (version > 4) OSCLTTRN_TRY(in.boolean(record->BodyAndPayloadCompressionEnabled));
  if (version > 5) {
    OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSObjectDataJobTeamingRecord, version,
                                OSCLTTRN_OBJECT_DATA_JOB_TEAMING_RECORD_SIZE, OSCLTTRN_NESTED_OBJECT_DATA_JOB_TEAMING,
                                record->ObjectDataJobTeaming));
  }
  if (version > 8) OSCLTTRN_TRY(osclttrn::readJobTransport(in, record->JobTransport));
  // The fields read above have to add up to the size the header computes for the version, such as
  // 1563 bytes at 4 and 8084 at 5. A new field needs the same version test in both places.
  return in.finish(recordSize, cursor);
}

namespace {

bool isBlankUUID(const TeamingUUIDType& uuid) {
  return std::all_of(std::begin(uuid.UUID), std::end(uuid.UUID), [](uint8_t byte) { return byte == 0; });
}

}  // namespace

// The id count goes out before the unused slots are judged (a refused array
// leaves its count in the buffer, the cursor unmoved). The teamed UUIDs are
// counted up to the first blank one and all sent as they are.
OSCLTTRN_FRAME_FUNCTION(ObjectDataJobListFilterRecord, ObjectDataJobListFilterType) {
  OSCLTTRN_BEGIN_FRAME(out);
  const uint8_t version = protocolVersion;
  const uint32_t idCount = osclttrn::countJobIds(record->DataJobIdFilterArray);
  OSCLTTRN_TRY(out.u32(idCount));
  OSCLTTRN_TRY(osclttrn::checkJobIdTail(out, record->DataJobIdFilterArray, idCount));
  OSCLTTRN_TRY(osclttrn::writeJobIds(out, record->DataJobIdFilterArray));
  if (version > 5) {
    const auto& uuids = record->TeamedDataJobUUIDFilterArray;
    // With slots A, B, blank, C the search stops at the third, so the count sent is 2, yet C still
    // travels in its slot. With no blank slot the search ends at std::end and the count is the
    // full array length.
    const auto firstBlank = std::find_if(std::begin(uuids), std::end(uuids), isBlankUUID);
    OSCLTTRN_TRY(out.u32(static_cast<uint32_t>(firstBlank - std::begin(uuids))));
    for (const TeamingUUIDType& uuid : uuids) OSCLTTRN_TRY(out.uuid(uuid));
  }
  OSCLTTRN_TRY(out.sizedRecord(osCltTrnPrv_FrameOSKeyFilter, version, OSCLTTRN_STORE_KEY_FILTER_RECORD_SIZE,
                               record->ObjectKeyFilter));
  OSCLTTRN_TRY(out.sizedRecord(osCltTrnPrv_FrameOSDatePeriodRecord, version, OSCLTTRN_DATE_PERIOD_RECORD_SIZE,
                               record->JobStartedDatePeriodFilter));
  // Same function and size as the started period above, so swapping the two would pass the size
  // checks and filter by the wrong dates.
  OSCLTTRN_TRY(out.sizedRecord(osCltTrnPrv_FrameOSDatePeriodRecord, version, OSCLTTRN_DATE_PERIOD_RECORD_SIZE,
                               record->JobStoppedDatePeriodFilter));
  OSCLTTRN_TRY(out.sizedRecord(osCltTrnPrv_FrameOSClientCredentialsFilterRecord, version,
                               OSCLTTRN_CLIENT_CREDENTIALS_FILTER_RECORD_SIZE(version),
                               record->JobReceivedFromCredentialsFilter));
  OSCLTTRN_TRY(out.sizedRecord(osCltTrnPrv_FrameOSAddressFilterRecord, version, OSCLTTRN_ADDRESS_FILTER_RECORD_SIZE,
                               record->JobReceivedFromAddressFilter));
  OSCLTTRN_TRY(out.sizedRecord(osCltTrnPrv_FrameOSJobStatusFilterRecord, version,
                               OSCLTTRN_JOB_STATUS_FILTER_RECORD_SIZE, record->JobStatusFilter));
  return out.finish(recordSize, cursor);
}
