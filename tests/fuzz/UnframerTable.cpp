/*
 * Puts record decoders of many different types behind one function-pointer signature, so that a
 * caller can choose one by index and run it on raw bytes. Each macro line in the table
 * instantiates a template wrapper that allocates the typed record, unframes into it and, where a
 * framer is named, frames the result again. The same framer also backs a second pointer, which
 * encodes a sample record filled with valid content. The record type disappears at the table
 * boundary, so the size function stored beside the pointers is what tells a caller which
 * recordSize to pass. The two log contexts for these calls are built once and then shared.
 */
#include "UnframerTable.h"

#include <cstring>
#include <memory>
#include <type_traits>

#include "mod_transport/BidSupportRecords.h"
#include "mod_transport/ClientPermissionsRecords.h"
#include "mod_transport/ClientRecordCodec.h"
#include "mod_transport/CopyJobRecords.h"
#include "mod_transport/CredentialsRecords.h"
#include "mod_transport/DataJobRecords.h"
#include "mod_transport/FilterRecords.h"
#include "mod_transport/ListRecords.h"
#include "mod_transport/ObjectRecords.h"
#include "mod_transport/ObjectStoreRecords.h"
#include "mod_transport/PolicyRecords.h"
#include "mod_transport/ServerRecords.h"
#include "mod_transport/StatisticsRecords.h"
#include "mod_transport/StoreRecords.h"
#include "mod_transport/TeamingRecords.h"

namespace lodestar_fuzz {
namespace {

// Works for any counted string type that has StringSize and String members. Nothing here compares
// the text with the capacity of String, so the literals passed in have to fit the smallest field
// they are used for.
template <typename Counted>
void setString(Counted& value, const char* text) {
  value.StringSize = static_cast<uint32_t>(std::strlen(text));
  // Only the counted bytes are copied, without the terminating NUL: "abc" stores 3 bytes and
  // StringSize 3. The samples come from value-initialised records, so the bytes behind the text
  // are already zero.
  std::memcpy(value.String, text, value.StringSize);
}

// Samples: a blank record, with some content where the content has rules, so
// the seeds reach the string, date and enumeration checks with valid values.
template <typename Record>
void fillSample(Record&) {}
// A non-template overload wins over the empty template above, so adding one is enough to give a
// type content. It has to stand before frameSample, because ordinary name lookup in a template
// sees only what is declared ahead of it. The initialiser is positional and depends on the member
// order of DateType.
void fillSample(DateType& date) { date = DateType{59, 30, 23, 31, 12, 2026}; }
void fillSample(StorageModeType& mode) { mode = StorageModeType{OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE, 4096}; }
void fillSample(KeyFilterType& filter) {
  filter.ExactMatch = 1;
  setString(filter.Key, "abc");
}
void fillSample(TagListFilterType& filter) { setString(filter.TagList, "tag1,tag2"); }
void fillSample(AddressFilterType& filter) { setString(filter.Address, "192.0.2.1"); }
// Both ends get the same date, so the sample period starts and ends at one moment. The nested
// calls bind to the DateType overload because it is declared earlier; below this point it would be
// missed and the empty template chosen without any error.
void fillSample(DatePeriodType& period) {
  fillSample(period.StartDate);
  fillSample(period.EndDate);
}
void fillSample(CredentialsType& credentials) {
  setString(credentials.VendorString, "vendor");
  setString(credentials.ProductVersionString, "1.0");
  setString(credentials.IdentifierString, "client");
  setString(credentials.PasswordString, "secret");
}
// Reuses the credentials sample, so the CredentialsType overload has to stay above this one for
// the same lookup reason as in the date period.
void fillSample(ClientCredentialsFilterType& filter) {
  filter.ExactMatch = 1;
  fillSample(filter.ClientCredentials);
}
void fillSample(BlackoutWindowType& window) { window = BlackoutWindowType{1, 23, 59, 0, 0}; }
// Fills every window of the array, not just the first, so no element of the sample is left blank.
void fillSample(BlackoutPolicyType& policy) {
  for (auto& window : policy.PrimaryBlackoutWindow) fillSample(window);
}
void fillSample(JobStatusFilterType& filter) { filter = JobStatusFilterType{1, OSCLT_JOB_STATUS_MAXIMUM}; }
// The eight bytes of Magic all differ (01 to 08), so their order in a framed seed can be read
// directly.
void fillSample(ListHandleType& handle) {
  handle.Magic = 0x0102030405060708u;
  handle.OrderedByUUID = 1;
  handle.WaypointID = 42;
}

// Frame is a framer of Record, or nullptr for records without one.
template <typename Record, UnframeFunction<Record> Unframe, auto Frame>
int32_t unframeFresh(LogContextType* context, uint8_t version, const uint8_t* bufferStart, const uint8_t** cursor,
                     uint32_t recordSize, uint32_t validBytes, Reframe* reframe) {
  // On the heap: the largest records take tens of kilobytes.
  auto record = std::make_unique<Record>();
  // The record is new and zeroed for each call, so nothing from an earlier input can reach the
  // result.
  const int32_t status = Unframe(context, version, bufferStart, cursor, recordSize, validBytes, record.get());
  // The branch has to be discarded at compile time: with Frame as nullptr, the call inside it
  // would not compile.
  if constexpr (!std::is_null_pointer_v<decltype(Frame)>) {
    // After a failed unframe the record may be only partly filled, so it is not framed. In that
    // case, and for entries without a framer, reframe->status keeps the value the caller left in
    // it, 1 by default.
    if (status == 0 && reframe) {
      // The framer takes both the start of the buffer and a cursor, so a local cursor is used,
      // which begins at the start and leaves the caller's span unchanged.
      uint8_t* out = reframe->out.data();
      reframe->status = Frame(context, version, static_cast<uint32_t>(reframe->out.size()), reframe->out.data(),
                              &out, recordSize, record.get());
    }
  }
  // This is the unframer's status alone. A framer that refuses the record is visible only in
  // reframe->status.
  return status;
}

template <typename Record, FrameFunction<Record> Frame>
int32_t frameSample(LogContextType* context, uint8_t version, uint32_t bufferSize, uint8_t* bufferStart,
                    uint8_t** cursor, uint32_t recordSize) {
  auto record = std::make_unique<Record>();
  // The order matters: make_unique zeroes the whole record, then the sample sets only the fields
  // that need content.
  fillSample(*record);
  return Frame(context, version, bufferSize, bufferStart, cursor, recordSize, record.get());
}

// The return type is taken from the table field itself, so the function and the field cannot drift
// apart in signature.
template <typename Record, auto Frame>
constexpr decltype(UnframerEntry::frameSample) frameSampleOf() {
  if constexpr (std::is_null_pointer_v<decltype(Frame)>) {
    // Entries without a framer carry a null pointer, which callers have to test before they frame
    // a sample.
    return nullptr;
  } else {
    return &frameSample<Record, Frame>;
  }
}

// The object reader also returns where the object's meta lies among the meta
// bytes of the reply; here the bytes after the record stand in for them, and
// the placed meta is read through so a range outside them shows.
int32_t unframeObjectAndMeta(LogContextType* context, uint8_t version, const uint8_t* bufferStart,
                             const uint8_t** cursor, uint32_t recordSize, uint32_t validBytes, Reframe*) {
  auto record = std::make_unique<ObjectType>();
  uint32_t metaOffset = 0;
  const int32_t status = osCltTrnPrv_UnframeOSObjectRecord(context, version, bufferStart, cursor, recordSize,
                                                            validBytes, record.get(), &metaOffset);
  // On failure neither the record nor metaOffset is used, and the bytes behind the cursor are not
  // treated as meta.
  if (status != 0) return status;
  // Counted from bufferStart, so bytes skipped ahead of the record are included: with a cursor
  // starting at 3 and a record of 100 bytes, used is 103. The unsigned subtraction below relies on
  // used being no larger than validBytes.
  const auto used = static_cast<uint32_t>(*cursor - bufferStart);
  // The cast only satisfies the parameter type of the placing function; the loop below does
  // nothing but read.
  auto* metaStart = const_cast<uint8_t*>(*cursor);
  if (osCltTrnPrv_PlaceObjectMeta(context, record.get(), metaOffset, metaStart, validBytes - used) == 0 &&
      record->Meta.pBufferLocation) {
    // Volatile forces each addition to be carried out. With a plain variable the unused sum would
    // let the optimiser drop the loop, and with it the reads that a memory checker is meant to
    // observe.
    volatile uint8_t sum = 0;
    const auto* meta = static_cast<const uint8_t*>(record->Meta.pBufferLocation);
    for (uint32_t i = 0; i < record->Meta.BufferSize; ++i) sum = static_cast<uint8_t>(sum + meta[i]);
  }
  // The status is 0 at this point whether or not the meta could be placed, since a refused
  // placement just skips the read.
  return status;
}

// NAME: the unframer osCltTrnPrv_UnframeOS<NAME>; FRAMER: the matching framer
// or nullptr; SIZE: an expression in protocolVersion.
#define UNFRAMER_ENTRY(NAME, TYPE, FRAMER, SIZE, LAST)                                                           \
  UnframerEntry {                                                                                                 \
    #NAME, &unframeFresh<TYPE, &osCltTrnPrv_UnframeOS##NAME, FRAMER>,                                             \
        []([[maybe_unused]] uint8_t protocolVersion) -> uint32_t { return (SIZE); }, frameSampleOf<TYPE, FRAMER>(), \
        LAST                                                                                                      \
  }
// Pastes one NAME into both function names: DateRecord gives osCltTrnPrv_UnframeOSDateRecord and
// osCltTrnPrv_FrameOSDateRecord. A record whose framer is named differently, such as the copy job
// list filter, has to use UNFRAMER_ENTRY directly.
#define ROUND_TRIP(NAME, TYPE, SIZE) UNFRAMER_ENTRY(NAME, TYPE, &osCltTrnPrv_FrameOS##NAME, SIZE, kLastVersion)
// With nullptr as the framer, both the reframing step and the sample pointer drop out, so the last
// version given here limits nothing.
#define READ_ONLY(NAME, TYPE, SIZE) UNFRAMER_ENTRY(NAME, TYPE, nullptr, SIZE, kLastVersion)

// Append only: the position of an entry is its selector in the corpus files.
const UnframerEntry kUnframers[] = {
    ROUND_TRIP(DateRecord, DateType, OSCLTTRN_DATE_RECORD_SIZE),
    ROUND_TRIP(QuotaPolicyRecord, QuotaPolicyType, OSCLTTRN_QUOTA_POLICY_RECORD_SIZE),
    ROUND_TRIP(JobRetentionPolicyRecord, JobRetentionPolicyType, OSCLTTRN_JOB_RETENTION_POLICY_RECORD_SIZE),
    ROUND_TRIP(WritePolicyRecord, WritePolicyType, OSCLTTRN_WRITE_POLICY_RECORD_SIZE),
    ROUND_TRIP(StorageEncryptionPolicyRecord, StorageEncryptionPolicyType,
               OSCLTTRN_STORAGE_ENCRYPTION_POLICY_RECORD_SIZE),
    READ_ONLY(ObjectStoreStatusRecord, ObjectStoreStatusType, OSCLTTRN_STATUS_RECORD_SIZE(protocolVersion)),
    ROUND_TRIP(CapabilitiesRecord, ObjectStoreCapabilitiesType, OSCLTTRN_STORE_CAPABILITIES_RECORD_SIZE),
    ROUND_TRIP(ObjectStorageModeRecord, StorageModeType, OSCLTTRN_OBJECT_STORAGE_MODE_RECORD_SIZE),
    ROUND_TRIP(BlackoutWindowRecord, BlackoutWindowType, OSCLTTRN_BLACKOUT_WINDOW_RECORD_SIZE),
    ROUND_TRIP(BlackoutPolicyRecord, BlackoutPolicyType, OSCLTTRN_BLACKOUT_POLICY_RECORD_SIZE(protocolVersion)),
    ROUND_TRIP(ThrottleWindowRecord, ThrottleWindowType, OSCLTTRN_THROTTLE_WINDOW_RECORD_SIZE),
    ROUND_TRIP(ThrottlePolicyRecord, ThrottlePolicyType, OSCLTTRN_THROTTLE_POLICY_RECORD_SIZE),
    ROUND_TRIP(KeyFilter, KeyFilterType, OSCLTTRN_STORE_KEY_FILTER_RECORD_SIZE),
    ROUND_TRIP(TagListFilter, TagListFilterType, OSCLTTRN_TAG_LIST_FILTER_RECORD_SIZE),
    ROUND_TRIP(ObjectStoreListFilter, ObjectStoreListFilterType, OSCLTTRN_OBJECT_STORE_LIST_FILTER_RECORD_SIZE),
    ROUND_TRIP(DatePeriodRecord, DatePeriodType, OSCLTTRN_DATE_PERIOD_RECORD_SIZE),
    ROUND_TRIP(AddressFilterRecord, AddressFilterType, OSCLTTRN_ADDRESS_FILTER_RECORD_SIZE),
    ROUND_TRIP(JobStatusFilterRecord, JobStatusFilterType, OSCLTTRN_JOB_STATUS_FILTER_RECORD_SIZE),
    ROUND_TRIP(ClientCredentialsRecord, CredentialsType, OSCLTTRN_CLIENT_CREDENTIALS_RECORD_SIZE(protocolVersion)),
    // The reader takes the 838-byte layout of version 4 at every version.
    UNFRAMER_ENTRY(ObjectListFilter, ObjectListFilterType, &osCltTrnPrv_FrameOSObjectListFilter,
                   OSCLTTRN_OBJECT_LIST_FILTER_UNFRAMED_SIZE, 4),
    READ_ONLY(ServerCapabilitiesRecord, ServerCapabilitiesType,
              OSCLTTRN_SERVER_CAPABILITIES_RECORD_SIZE(protocolVersion)),
    READ_ONLY(ServerPropertiesRecord, ServerPropertiesType, OSCLTTRN_SERVER_PROPERTIES_RECORD_SIZE(protocolVersion)),
    ROUND_TRIP(TransportStatisticsRecord, TransportStatisticsType, OSCLTTRN_TRANSPORT_STATISTICS_RECORD_SIZE),
    ROUND_TRIP(CallbackStatisticsRecord, CallbackStatisticsType,
               OSCLTTRN_CALLBACK_STATISTICS_RECORD_SIZE(protocolVersion)),
    ROUND_TRIP(CAStatisticsRecord, CAStatisticsType, OSCLTTRN_CA_STATISTICS_RECORD_SIZE),
    ROUND_TRIP(ClientScratchPadStatisticsRecord, ClientScratchPadStatisticsType,
               OSCLTTRN_CLIENT_SCRATCHPAD_STATISTICS_RECORD_SIZE),
    READ_ONLY(ServerScratchPadStatisticsRecord, ServerScratchPadStatisticsType,
              OSCLTTRN_SERVER_SCRATCHPAD_STATISTICS_RECORD_SIZE),
    READ_ONLY(ExtendedDedupeStatisticsRecord, ExtendedDedupeStatisticsType,
              OSCLTTRN_EXTENDED_DEDUPE_STATISTICS_RECORD_SIZE(protocolVersion)),
    READ_ONLY(DedupeStatisticsRecord, DedupeStatisticsType, OSCLTTRN_DEDUPE_STATISTICS_RECORD_SIZE(protocolVersion)),
    READ_ONLY(JobStatisticsRecord, JobStatisticsType, OSCLTTRN_JOB_STATISTICS_RECORD_SIZE(protocolVersion)),
    ROUND_TRIP(CBTMapStatisticsRecord, CBTMapStatisticsType, OSCLTTRN_CBT_MAP_STATISTICS_RECORD_SIZE),
    ROUND_TRIP(CBTVolumeThreadStatisticsRecord, CBTVolumeThreadStatisticsType,
               OSCLTTRN_CBT_VOLUME_THREAD_STATISTICS_RECORD_SIZE(protocolVersion)),
    ROUND_TRIP(CBTHashThreadStatisticsRecord, CBTHashThreadStatisticsType,
               OSCLTTRN_CBT_HASH_THREAD_STATISTICS_RECORD_SIZE),
    ROUND_TRIP(CBTObjectThreadStatisticsRecord, CBTObjectThreadStatisticsType,
               OSCLTTRN_CBT_OBJECT_THREAD_STATISTICS_RECORD_SIZE(protocolVersion)),
    ROUND_TRIP(ClientOverlappedReadStatisticsRecord, ClientOverlappedReadStatisticsType,
               OSCLTTRN_CLIENT_OVERLAPPED_READ_STATISTICS_RECORD_SIZE),
    ROUND_TRIP(CBTRandomReadStatisticsRecord, CBTRandomReadStatisticsType,
               OSCLTTRN_CBT_RANDOM_READ_STATISTICS_RECORD_SIZE(protocolVersion)),
    ROUND_TRIP(CBTStatisticsRecord, CBTStatisticsType, OSCLTTRN_CBT_STATISTICS_RECORD_SIZE(protocolVersion)),
    ROUND_TRIP(ExtendedClientStatisticsRecord, ExtendedClientStatisticsType,
               OSCLTTRN_EXTENDED_CLIENT_STATISTICS_RECORD_SIZE),
    ROUND_TRIP(ClientPipelineStatisticsRecord, ClientPipelineStatisticsType,
               OSCLTTRN_CLIENT_PIPELINE_STATISTICS_RECORD_SIZE(protocolVersion)),
    READ_ONLY(SecureSessionRecord, SecureSessionAncilliariesType, OSCLTTRN_SECURE_SESSION_RECORD_SIZE),
    READ_ONLY(BidSpaceStatisticsRecord, BidSpaceStatisticsType, OSCLTTRN_BID_SPACE_STATISTICS_RECORD_SIZE),
    READ_ONLY(KeyHashPolicyRecord, KeyHashPolicyType, OSCLTTRN_KEY_HASH_POLICY_RECORD_SIZE),
    READ_ONLY(TeamMemberObjectRegionRecord, TeamMemberObjectRegionType,
              OSCLTTRN_TEAM_MEMBER_OBJECT_REGION_RECORD_SIZE),
    ROUND_TRIP(ClientPermissionsRecord, ClientPermissionsType, OSCLTTRN_CLIENT_PERMISSIONS_RECORD_SIZE),
    ROUND_TRIP(ObjectExtentRecord, ObjectExtent, OSCLTTRN_OBJECT_EXTENT_RECORD_SIZE),
    READ_ONLY(ObjectCopyJobRecord, ObjectCopyJobType, OSCLTTRN_OBJECT_COPY_JOB_RECORD_SIZE(protocolVersion)),
    UNFRAMER_ENTRY(ObjectCopyJobListFilterRecord, ObjectCopyJobListFilterType,
                   &osCltTrnPrv_FrameOSCopyJobListFilterRecord,
                   OSCLTTRN_OBJECT_COPY_JOB_LIST_FILTER_RECORD_SIZE(protocolVersion), kLastVersion),
    ROUND_TRIP(ObjectDataJobTeamingRecord, ObjectDataJobTeamingType, OSCLTTRN_OBJECT_DATA_JOB_TEAMING_RECORD_SIZE),
    READ_ONLY(ObjectDataJobRecord, ObjectDataJobType, OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(protocolVersion)),
    ROUND_TRIP(ClientCredentialsFilterRecord, ClientCredentialsFilterType,
               OSCLTTRN_CLIENT_CREDENTIALS_FILTER_RECORD_SIZE(protocolVersion)),
    ROUND_TRIP(ListHandleRecord, ListHandleType, OSCLTTRN_LIST_HANDLE_RECORD_SIZE(protocolVersion)),
    ROUND_TRIP(ObjectTeamingRecord, ObjectTeamingType, OSCLTTRN_OBJECT_TEAMING_RECORD_SIZE),
    UnframerEntry{"ObjectRecord", &unframeObjectAndMeta,
                  [](uint8_t protocolVersion) { return OSCLTTRN_OBJECT_RECORD_SIZE(protocolVersion); }, nullptr,
                  kLastVersion},
    ROUND_TRIP(ObjectStoreTeamingRecord, ObjectStoreTeamingType, OSCLTTRN_OBJECT_STORE_TEAMING_RECORD_SIZE),
    READ_ONLY(ObjectStorePropertiesRecord, ObjectStoreProperties, OSCLTTRN_OBJECT_STORE_PROPERTIES_RECORD_SIZE),
    READ_ONLY(ObjectStoreRecord, ObjectStoreType, OSCLTTRN_OBJECT_STORE_RECORD_SIZE(protocolVersion)),
    ROUND_TRIP(TeamMemberRecord, TeamMemberType, OSCLTTRN_TEAM_MEMBER_RECORD_SIZE),
    ROUND_TRIP(TeamMembersRecord, TeamMembersType, OSCLTTRN_TEAM_MEMBERS_RECORD_SIZE),
    ROUND_TRIP(TeamCapabilitiesRecord, TeamCapabilitiesType, OSCLTTRN_TEAM_CAPABILITIES_RECORD_SIZE),
    ROUND_TRIP(BidPropertiesRecord, BidPropertiesType, OSCLTTRN_BID_PROPERTIES_RECORD_SIZE),
    ROUND_TRIP(RoutingPropertiesRecord, RoutingPropertiesType, OSCLTTRN_ROUTING_PROPERTIES_RECORD_SIZE),
    ROUND_TRIP(TeamingPolicyRecord, TeamingPolicyType, OSCLTTRN_TEAMING_POLICY_RECORD_SIZE),
};

LogContextType makeContext(uint32_t threshold) {
  SessionLogLevelType levels{};
  // One threshold goes into every slot, so the context behaves the same whichever module logs
  // through it.
  for (auto& level : levels.LogLevel) level = threshold;
  LogContextType context{};
  osCltTbl_InitTubeLogContext(&context, OSCLT_LOG_MODULE_TXC, "fuzz", 0, "fuzz", "/dev/null", &levels, 1u << 20, 0);
  return context;
}

}  // namespace

// The span covers a constant array with static storage, so it stays valid throughout the run and
// its length follows the table as entries are appended.
std::span<const UnframerEntry> unframers() { return kUnframers; }

LogContextType* fuzzLogContext(bool loud) {
  // Both contexts are created on the first call, whichever one is asked for, and initialisation of
  // a local static is thread-safe. Callers receive a pointer to shared storage and must not free
  // it.
  static LogContextType quiet = makeContext(OSCLT_LOG_LEVEL_ERROR + 1);
  static LogContextType verbose = makeContext(0);
  return loud ? &verbose : &quiet;
}

}  // namespace lodestar_fuzz
