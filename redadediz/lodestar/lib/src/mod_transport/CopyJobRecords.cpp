// Copy job records.
#include "mod_transport/CopyJobRecords.h"

#include <functional>
#include <initializer_list>

#include "mod_transport/ProtocolStatus.h"
#include "mod_transport/SymmetricCodecs.h"

using osclttrn::SourceLine;

namespace osclttrn {

// Reads one byte and widens it to 32 bits. The value goes through a local, so transport keeps its
// old value when the read or the range check fails. The caller's source position is passed on, so
// errors point to the field being read and not to this helper.
ErrorNum readJobTransport(RecordReader& in, uint32_t& transport, const SourceLine& where) {
  uint8_t raw = 0;
  if (const ErrorNum status = in.u8(raw, where)) return status;
  // The highest known transport is itself valid, and zero is accepted too; only larger values
  // fail.
  if (raw > OSCMN_JOB_TRANSPORT_INTERNAL) {
    return in.fail(OSCLTTRN_ERR_JOB_TRANSPORT, where,
                   "CHECK_OS_OBJECT_JOB_TRANSPORT, OSCMN_JOB_TRANSPORT_INTERNAL=%u, number=%u",
                   OSCMN_JOB_TRANSPORT_INTERNAL, static_cast<uint32_t>(raw));
  }
  transport = raw;
  return OSCLT_ERR_SUCCESS;
}

}  // namespace osclttrn

namespace {

// The field list is written once for both directions: the codec argument decides whether offset
// and size are read or written, so the two cannot drift apart. The layout is the same at every
// version, which is why the version is unnamed.
template <typename Codec, typename Record>
ErrorNum extentFields(Codec& io, uint8_t /*version*/, Record& record) {
  OSCLTTRN_TRY(io.u64(record.Offset));
  return io.u64(record.Size);
}

}  // namespace

// Generates the record's codec functions from extentFields; the copy job reader below uses the
// unframing one.
OSCLTTRN_SYMMETRIC_CODECS(ObjectExtentRecord, ObjectExtent, extentFields)

namespace {

// A default argument is evaluated at the call, so an error reports the line of the date being
// read, not this helper's. With many dates in one job record that is what tells them apart.
ErrorNum readDate(osclttrn::RecordReader& in, uint8_t version, DateType& date,
                  const SourceLine& where = SourceLine::current()) {
  return in.sizedRecord(osCltTrnPrv_UnframeOSDateRecord, version, OSCLTTRN_DATE_RECORD_SIZE, OSCLTTRN_NESTED_DATE, date,
                        where);
}

// Unlike a date, this record has a size that depends on the version, so the version picks the
// expected size as well as the layout.
ErrorNum readCredentials(osclttrn::RecordReader& in, uint8_t version, CredentialsType& credentials,
                         const SourceLine& where = SourceLine::current()) {
  return in.sizedRecord(osCltTrnPrv_UnframeOSClientCredentialsRecord, version,
                        OSCLTTRN_CLIENT_CREDENTIALS_RECORD_SIZE(version), OSCLTTRN_NESTED_CLIENT_CREDENTIALS,
                        credentials, where);
}

}  // namespace

// Fields the version does not carry keep the caller's values, except the job
// transport, which reads as 1 before version 9.
OSCLTTRN_UNFRAME_FUNCTION(ObjectCopyJobRecord, ObjectCopyJobType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  const uint8_t version = protocolVersion;
  // Fields carry no tags: a value is known only by its position, so the order of these reads is
  // the wire format. They go straight into the caller's record, and a failure part way leaves the
  // earlier fields overwritten.
  OSCLTTRN_TRY(in.u64(record->OriginObjectCopyJobId));
  OSCLTTRN_TRY(in.u64(record->DestinationObjectCopyJobId));
  OSCLTTRN_TRY(in.countedString(record->OriginServerAddress));
  OSCLTTRN_TRY(in.countedString(record->OriginServerSerialNumber));
  OSCLTTRN_TRY(in.countedString(record->OriginObjectStoreKey));
  OSCLTTRN_TRY(in.countedString(record->OriginObjectKey));
  OSCLTTRN_TRY(in.u64(record->OriginObjectDataSize));
  OSCLTTRN_TRY(readDate(in, version, record->OriginObjectLastModifiedDateUTC));
  OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSObjectStorageModeRecord, version,
                              OSCLTTRN_OBJECT_STORAGE_MODE_RECORD_SIZE, OSCLTTRN_NESTED_OBJECT_STORAGE_MODE,
                              record->OriginObjectStorageMode));
  OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSObjectExtentRecord, version, OSCLTTRN_OBJECT_EXTENT_RECORD_SIZE,
                              OSCLTTRN_NESTED_OBJECT_EXTENT, record->OriginObjectExtent));
  OSCLTTRN_TRY(in.countedString(record->DestinationServerAddress));
  OSCLTTRN_TRY(in.countedString(record->DestinationServerSerialNumber));
  OSCLTTRN_TRY(in.u16(record->DestinationServerCommandPort));
  OSCLTTRN_TRY(in.u16(record->DestinationServerDataPort));
  // Present from version 9. At version 8 the destination store key follows directly after the data
  // port, so reading credentials there would consume the key's bytes.
  if (version > 8) OSCLTTRN_TRY(readCredentials(in, version, record->DestinationCredentials));
  OSCLTTRN_TRY(in.countedString(record->DestinationObjectStoreKey));
  OSCLTTRN_TRY(in.countedString(record->DestinationObjectKey));
  OSCLTTRN_TRY(in.u64(record->DestinationObjectOffset));
  if (version > 4) OSCLTTRN_TRY(in.countedString(record->JobReference));
  // These credentials are read at every version, unlike the destination's.
  OSCLTTRN_TRY(readCredentials(in, version, record->JobQueuedFromCredentials));
  OSCLTTRN_TRY(in.countedString(record->JobQueuedFromAddress));
  OSCLTTRN_TRY(readDate(in, version, record->JobQueuedDateUTC));
  OSCLTTRN_TRY(readDate(in, version, record->JobStartedDateUTC));
  OSCLTTRN_TRY(readDate(in, version, record->JobStoppedDateUTC));
  // Values above the maximum are refused before the job is accepted, so later code can rely on a
  // known status.
  OSCLTTRN_TRY(in.u8Bounded(record->JobStatus, OSCLT_JOB_STATUS_MAXIMUM, OSCLTTRN_ERR_JOB_STATUS,
                            "CHECK_OS_JOB_STATUS number=%u"));
  // The wire holds a 16-bit protocol status, the record a local error code. The raw value stays in
  // a local so that callers see only the translated one.
  uint16_t protocolStatus = 0;
  OSCLTTRN_TRY(in.u16(protocolStatus));
  record->JobStatusCode = osCltTrnPrv_TranslateProtocolStatusToLocal(protocolStatus);
  OSCLTTRN_TRY(in.u64(record->JobObjectDataSize));
  OSCLTTRN_TRY(in.u64(record->JobBytesCopied));
  OSCLTTRN_TRY(in.u8(record->JobPercentageComplete));
  OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSJobStatisticsRecord, version,
                              OSCLTTRN_JOB_STATISTICS_RECORD_SIZE(version), OSCLTTRN_NESTED_JOB_STATISTICS,
                              record->JobStatistics));
  if (version > 4) {
    OSCLTTRN_TRY(in.sizedRecord(osCltTrnPrv_UnframeOSTransportStatisticsRecord, version,
                                OSCLTTRN_TRANSPORT_STATISTICS_RECORD_SIZE, OSCLTTRN_NESTED_TRANSPORT_STATISTICS,
                                record->OriginServerTransportStatistics));
  }
  // Both reasons are single bytes on the wire. The local is reused, so each value has to be stored
  // before the next read replaces it.
  uint8_t reason = 0;
  OSCLTTRN_TRY(in.u8(reason));
  record->LastJobPauseCancelReason = reason;
  OSCLTTRN_TRY(in.u8(reason));
  record->LastJobFailedRunReason = reason;
  OSCLTTRN_TRY(in.u64(record->NumberOfFailedRunAttemptsSinceLastRun));
  OSCLTTRN_TRY(readDate(in, version, record->LastFailedRunAttemptDateUTC));
  OSCLTTRN_TRY(readDate(in, version, record->NextRunAttemptDateUTC));
  OSCLTTRN_TRY(in.boolean(record->IsMarkedForCancellation));
  OSCLTTRN_TRY(readDate(in, version, record->EstimatedCompletionDateUTC));
  // Sent from version 5, as are the job reference and the transport statistics above. The version
  // tests run in wire order, so a version 6 record ends after the two UUIDs and a version 9 record
  // goes on with the transport and two extra values.
  if (version > 4) OSCLTTRN_TRY(in.boolean(record->BodyAndPayloadCompressionEnabled));
  if (version > 5) {
    OSCLTTRN_TRY(in.uuid(record->TeamedOriginObjectDataJobUUID));
    OSCLTTRN_TRY(in.uuid(record->TeamedDestinationObjectDataJobUUID));
  }
  if (version > 8) {
    OSCLTTRN_TRY(osclttrn::readJobTransport(in, record->JobTransport));
    OSCLTTRN_TRY(in.u64(record->AdditionalJobValue1));
    OSCLTTRN_TRY(in.u64(record->AdditionalJobValue2));
  } else {
    // The one field that gets a value although the version does not send it, so callers need no
    // version test to use it.
    record->JobTransport = OSCLTTRN_JOB_TRANSPORT_BEFORE_VERSION_9;
  }
  // From version 11 one byte for each element of the pair, in array order. A value above the
  // secure mode fails, and with it the whole record.
  if (version > 10) {
    for (ObjectStoreSecurityModeType& mode : record->ObjectStoreSecurityModePair) {
      OSCLTTRN_TRY(in.u8Bounded(mode, OSCMN_OBJECTSTORE_SECURITY_MODE_SECURE, OSCLTTRN_ERR_OBJECTSTORE_SECURITY_MODE,
                                "CHECK_OS_OBJECTSTORE_SECURITY_MODE number=%u"));
    }
  }
  return in.finish(recordSize, cursor);
}

namespace {

// The nested filters after the two id arrays, in wire order, for both
// directions. Each entry names the field, its size at the version, its writer,
// its reader and the check of the size in front of it.
template <typename Record>
struct NestedFilter {
  // A pointer to member, not a pointer into a record, so the same entry serves the const record
  // being written and the mutable one being read.
  Record ObjectCopyJobListFilterType::*field;
  FrameFunction<Record> frame;
  UnframeFunction<Record> unframe;
  // Held by reference and used only when reading; the check object has to outlive the entry.
  const NestedRecordCheck& check;
};

// The small builders below tie a field to the writer, reader and check of its type. The list in
// forEachNestedFilter then names only fields, and a field of the wrong type does not compile.
constexpr NestedFilter<AddressFilterType> address(AddressFilterType ObjectCopyJobListFilterType::*field) {
  return {field, osCltTrnPrv_FrameOSAddressFilterRecord, osCltTrnPrv_UnframeOSAddressFilterRecord,
          OSCLTTRN_NESTED_ADDRESS_FILTER};
}
// Store keys and object keys share this builder, and so also the check named for store keys.
constexpr NestedFilter<KeyFilterType> key(KeyFilterType ObjectCopyJobListFilterType::*field) {
  return {field, osCltTrnPrv_FrameOSKeyFilter, osCltTrnPrv_UnframeOSKeyFilter, OSCLTTRN_NESTED_STORE_KEY_FILTER};
}
constexpr NestedFilter<DatePeriodType> period(DatePeriodType ObjectCopyJobListFilterType::*field) {
  return {field, osCltTrnPrv_FrameOSDatePeriodRecord, osCltTrnPrv_UnframeOSDatePeriodRecord,
          OSCLTTRN_NESTED_DATE_PERIOD};
}
constexpr NestedFilter<ClientCredentialsFilterType> credentials(
    ClientCredentialsFilterType ObjectCopyJobListFilterType::*field) {
  return {field, osCltTrnPrv_FrameOSClientCredentialsFilterRecord, osCltTrnPrv_UnframeOSClientCredentialsFilterRecord,
          OSCLTTRN_NESTED_CLIENT_CREDENTIALS_FILTER};
}
constexpr NestedFilter<JobStatusFilterType> jobStatus(JobStatusFilterType ObjectCopyJobListFilterType::*field) {
  return {field, osCltTrnPrv_FrameOSJobStatusFilterRecord, osCltTrnPrv_UnframeOSJobStatusFilterRecord,
          OSCLTTRN_NESTED_JOB_STATUS_FILTER};
}

// The overload is chosen by the entry's type; the entry itself is not looked at. A new filter type
// needs its own overload here, or the visitors below will not compile.
uint32_t nestedSize(const NestedFilter<AddressFilterType>&, uint8_t) { return OSCLTTRN_ADDRESS_FILTER_RECORD_SIZE; }
uint32_t nestedSize(const NestedFilter<KeyFilterType>&, uint8_t) { return OSCLTTRN_STORE_KEY_FILTER_RECORD_SIZE; }
uint32_t nestedSize(const NestedFilter<DatePeriodType>&, uint8_t) { return OSCLTTRN_DATE_PERIOD_RECORD_SIZE; }
// The only nested filter whose size depends on the version.
uint32_t nestedSize(const NestedFilter<ClientCredentialsFilterType>&, uint8_t version) {
  return OSCLTTRN_CLIENT_CREDENTIALS_FILTER_RECORD_SIZE(version);
}
uint32_t nestedSize(const NestedFilter<JobStatusFilterType>&, uint8_t) {
  return OSCLTTRN_JOB_STATUS_FILTER_RECORD_SIZE;
}

// Calls visit on every nested filter the version carries, in wire order;
// stops at the first failure.
template <typename Visit>
ErrorNum forEachNestedFilter(uint8_t version, Visit visit) {
  using F = ObjectCopyJobListFilterType;
  // Entries have different types, so visit must be a generic callable. Writer and reader both walk
  // this one list, which keeps their order identical; moving a line changes the wire format for
  // both.
  OSCLTTRN_TRY(visit(address(&F::OriginServerAddressFilter)));
  OSCLTTRN_TRY(visit(key(&F::OriginObjectStoreKeyFilter)));
  OSCLTTRN_TRY(visit(key(&F::OriginObjectKeyFilter)));
  OSCLTTRN_TRY(visit(address(&F::DestinationServerAddressFilter)));
  OSCLTTRN_TRY(visit(key(&F::DestinationObjectStoreKeyFilter)));
  OSCLTTRN_TRY(visit(key(&F::DestinationObjectKeyFilter)));
  OSCLTTRN_TRY(visit(period(&F::JobQueuedDatePeriodFilter)));
  OSCLTTRN_TRY(visit(period(&F::JobStartedDatePeriodFilter)));
  OSCLTTRN_TRY(visit(period(&F::JobStoppedDatePeriodFilter)));
  OSCLTTRN_TRY(visit(credentials(&F::JobQueuedFromCredentialsFilter)));
  OSCLTTRN_TRY(visit(address(&F::JobQueuedFromAddressFilter)));
  OSCLTTRN_TRY(visit(jobStatus(&F::JobStatusFilter)));
  // Standing last, this filter leaves the older layout untouched: version 10 visits 12 filters,
  // version 11 visits 13.
  if (version > 10) OSCLTTRN_TRY(visit(credentials(&F::DestinationCredentialsFilter)));
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

// Writes both id arrays, each as a count followed by its ids, and then the nested filters. The
// arrays are held through std::cref because an initializer list would otherwise copy them.
int32_t osCltTrnPrv_FrameOSCopyJobListFilterRecord(LogContextType* context, uint8_t protocolVersion,
                                                   uint32_t bufferSize, uint8_t* bufferStart, uint8_t** cursor,
                                                   uint32_t recordSize, const ObjectCopyJobListFilterType* record) {
  OSCLTTRN_BEGIN_FRAME(out);
  // Each array is judged before any of it is written.
  for (const auto& ids : {std::cref(record->OriginObjectCopyJobIdFilterArray),
                          std::cref(record->DestinationObjectCopyJobIdFilterArray)}) {
    // The count is passed to the tail check before it goes out, so an array that fails leaves
    // neither a count nor ids of its own in the buffer. If the second array fails, the first has
    // already been written.
    const uint32_t count = osclttrn::countJobIds(ids.get());
    OSCLTTRN_TRY(osclttrn::checkJobIdTail(out, ids.get(), count));
    OSCLTTRN_TRY(out.u32(count));
    // The count is not passed here, so this call has to write exactly as many ids as countJobIds
    // found; otherwise a reader would take ids for filters.
    OSCLTTRN_TRY(osclttrn::writeJobIds(out, ids.get()));
  }
  OSCLTTRN_TRY(forEachNestedFilter(protocolVersion, [&](const auto& nested) {
    // The size is worked out for each filter at this version and handed over with the writer, so a
    // filter's size and layout belong to the same version.
    return out.sizedRecord(nested.frame, protocolVersion, nestedSize(nested, protocolVersion), record->*nested.field);
  }));
  return out.finish(recordSize, cursor);
}

// Mirrors the writer: origin ids, destination ids, then the filters from the same list. The
// results go straight into the caller's record, so after a failure it may be partly filled.
OSCLTTRN_UNFRAME_FUNCTION(ObjectCopyJobListFilterRecord, ObjectCopyJobListFilterType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(osclttrn::readJobIdArray(in, record->OriginObjectCopyJobIdFilterArray));
  OSCLTTRN_TRY(osclttrn::readJobIdArray(in, record->DestinationObjectCopyJobIdFilterArray));
  OSCLTTRN_TRY(forEachNestedFilter(protocolVersion, [&](const auto& nested) {
    // Reading also passes the entry's check, which the writer does not need, since the size in
    // front of a record is input only in this direction.
    return in.sizedRecord(nested.unframe, protocolVersion, nestedSize(nested, protocolVersion), nested.check,
                          record->*nested.field);
  }));
  return in.finish(recordSize, cursor);
}
