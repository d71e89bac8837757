// Codecs of the statistics records, each driven by its wire table.
#include "mod_transport/StatisticsRecords.h"

#include "mod_transport/StatisticsRecordTables.h"

namespace {

using namespace osclttrn::stats;

// Each table must add up to its record's size constant at every version and
// stay inside its in-memory record.
template <typename Record>
constexpr bool tableFits(std::span<const FieldSpec> fields, uint32_t (*sizeAt)(uint8_t)) {
  // Both halves are needed: the first compares the table's total with sizeAt across the protocol
  // versions, the second bounds the table by sizeof(Record). Neither looks at the order of the
  // fields, so two u64 entries swapped in a table still pass here and would show up only as
  // counters with exchanged values.
  return sizesMatch(fields, sizeAt) && fitsRecord(fields, sizeof(Record));
}

// Records with one size for all versions go through fixedSize, which gives the constant the
// uint32_t(uint8_t) shape that tableFits expects.
static_assert(tableFits<TransportStatisticsType>(kTransportStatisticsFields,
                                                 &fixedSize<OSCLTTRN_TRANSPORT_STATISTICS_RECORD_SIZE>));
// This record grows with the version, so its size function is passed as it is: the table has to
// total 48 bytes up to version 6, 128 for 7 to 11 and 168 from 12.
static_assert(tableFits<CallbackStatisticsType>(kCallbackStatisticsFields, &OSCLTTRN_CALLBACK_STATISTICS_RECORD_SIZE));
static_assert(tableFits<CAStatisticsType>(kCAStatisticsFields, &fixedSize<OSCLTTRN_CA_STATISTICS_RECORD_SIZE>));
static_assert(tableFits<ClientScratchPadStatisticsType>(
    kClientScratchPadStatisticsFields, &fixedSize<OSCLTTRN_CLIENT_SCRATCHPAD_STATISTICS_RECORD_SIZE>));
static_assert(tableFits<ServerScratchPadStatisticsType>(
    kServerScratchPadStatisticsFields, &fixedSize<OSCLTTRN_SERVER_SCRATCHPAD_STATISTICS_RECORD_SIZE>));
// Below version 12 the wire form is larger than the struct, 5136 bytes against 2064 in memory. The
// table therefore has to count the 384 skipped slots in its total without placing them past the
// end of StatisticsArray.
static_assert(tableFits<ExtendedDedupeStatisticsType>(kExtendedDedupeStatisticsFields,
                                                      &OSCLTTRN_EXTENDED_DEDUPE_STATISTICS_RECORD_SIZE));
// The total includes the nested extended record and its u32 prefix: from version 12 that is 91 * 8
// + 4 + 2064 = 2796.
static_assert(tableFits<DedupeStatisticsType>(kDedupeStatisticsFields, &OSCLTTRN_DEDUPE_STATISTICS_RECORD_SIZE));
static_assert(tableFits<JobStatisticsType>(kJobStatisticsFields, &OSCLTTRN_JOB_STATISTICS_RECORD_SIZE));
static_assert(tableFits<CBTMapStatisticsType>(kCBTMapStatisticsFields,
                                              &fixedSize<OSCLTTRN_CBT_MAP_STATISTICS_RECORD_SIZE>));
static_assert(tableFits<CBTVolumeThreadStatisticsType>(kCBTVolumeThreadStatisticsFields,
                                                       &OSCLTTRN_CBT_VOLUME_THREAD_STATISTICS_RECORD_SIZE));
static_assert(tableFits<CBTHashThreadStatisticsType>(kCBTHashThreadStatisticsFields,
                                                     &fixedSize<OSCLTTRN_CBT_HASH_THREAD_STATISTICS_RECORD_SIZE>));
static_assert(tableFits<CBTObjectThreadStatisticsType>(kCBTObjectThreadStatisticsFields,
                                                       &OSCLTTRN_CBT_OBJECT_THREAD_STATISTICS_RECORD_SIZE));
static_assert(tableFits<ClientOverlappedReadStatisticsType>(
    kClientOverlappedReadStatisticsFields, &fixedSize<OSCLTTRN_CLIENT_OVERLAPPED_READ_STATISTICS_RECORD_SIZE>));
static_assert(tableFits<CBTRandomReadStatisticsType>(kCBTRandomReadStatisticsFields,
                                                     &OSCLTTRN_CBT_RANDOM_READ_STATISTICS_RECORD_SIZE));
static_assert(tableFits<CBTStatisticsType>(kCBTStatisticsFields, &OSCLTTRN_CBT_STATISTICS_RECORD_SIZE));
static_assert(tableFits<ExtendedClientStatisticsType>(kExtendedClientStatisticsFields,
                                                      &fixedSize<OSCLTTRN_EXTENDED_CLIENT_STATISTICS_RECORD_SIZE>));
// Nested sizes carry through to this check. One more u64 in the hash thread record, for example,
// changes three totals: its own, that of the CBT record and this one, and each size constant or
// function has to follow.
static_assert(tableFits<ClientPipelineStatisticsType>(kClientPipelineStatisticsFields,
                                                      &OSCLTTRN_CLIENT_PIPELINE_STATISTICS_RECORD_SIZE));

}  // namespace

// A codec is its table run by the engine, closed by the record-size check.
#define OSCLTTRN_STATS_FRAMER(NAME, TYPE, TABLE)                                         \
  OSCLTTRN_FRAME_FUNCTION(NAME, TYPE) {                                                  \
    OSCLTTRN_BEGIN_FRAME(out);                                                           \
    OSCLTTRN_TRY(osclttrn::stats::frameFields(out, protocolVersion, (TABLE), record));   \
    return out.finish(recordSize, cursor);                                               \
  }
// Reading runs the same table as writing, so the two directions cannot drift apart in field order
// or version rules. The names protocolVersion, record, recordSize and cursor are supplied by the
// function macro. finish has to come after the field pass, because it closes the record against
// its size. The macro ends with its own brace, so its uses take no semicolon.
#define OSCLTTRN_STATS_UNFRAMER(NAME, TYPE, TABLE)                                       \
  OSCLTTRN_UNFRAME_FUNCTION(NAME, TYPE) {                                                \
    OSCLTTRN_BEGIN_UNFRAME(in);                                                          \
    OSCLTTRN_TRY(osclttrn::stats::unframeFields(in, protocolVersion, (TABLE), record));  \
    return in.finish(recordSize, cursor);                                                \
  }
// For records that travel both ways. One that is only received uses the unframer macro alone,
// matching the header, which declares no framing function for it.
#define OSCLTTRN_STATS_CODECS(NAME, TYPE, TABLE) \
  OSCLTTRN_STATS_FRAMER(NAME, TYPE, TABLE)       \
  OSCLTTRN_STATS_UNFRAMER(NAME, TYPE, TABLE)

// These definitions stand outside the unnamed namespace so that they have external linkage and
// match the header's declarations. Their order is free, since the header has already declared
// every codec that a parent record might need.
OSCLTTRN_STATS_CODECS(TransportStatisticsRecord, TransportStatisticsType, kTransportStatisticsFields)
OSCLTTRN_STATS_CODECS(CallbackStatisticsRecord, CallbackStatisticsType, kCallbackStatisticsFields)
OSCLTTRN_STATS_CODECS(CAStatisticsRecord, CAStatisticsType, kCAStatisticsFields)
OSCLTTRN_STATS_CODECS(ClientScratchPadStatisticsRecord, ClientScratchPadStatisticsType,
                      kClientScratchPadStatisticsFields)
OSCLTTRN_STATS_UNFRAMER(ServerScratchPadStatisticsRecord, ServerScratchPadStatisticsType,
                        kServerScratchPadStatisticsFields)
OSCLTTRN_STATS_UNFRAMER(ExtendedDedupeStatisticsRecord, ExtendedDedupeStatisticsType, kExtendedDedupeStatisticsFields)
OSCLTTRN_STATS_UNFRAMER(DedupeStatisticsRecord, DedupeStatisticsType, kDedupeStatisticsFields)
OSCLTTRN_STATS_UNFRAMER(JobStatisticsRecord, JobStatisticsType, kJobStatisticsFields)
OSCLTTRN_STATS_CODECS(CBTMapStatisticsRecord, CBTMapStatisticsType, kCBTMapStatisticsFields)
OSCLTTRN_STATS_CODECS(CBTVolumeThreadStatisticsRecord, CBTVolumeThreadStatisticsType,
                      kCBTVolumeThreadStatisticsFields)
OSCLTTRN_STATS_CODECS(CBTHashThreadStatisticsRecord, CBTHashThreadStatisticsType, kCBTHashThreadStatisticsFields)
OSCLTTRN_STATS_CODECS(CBTObjectThreadStatisticsRecord, CBTObjectThreadStatisticsType,
                      kCBTObjectThreadStatisticsFields)
OSCLTTRN_STATS_CODECS(ClientOverlappedReadStatisticsRecord, ClientOverlappedReadStatisticsType,
                      kClientOverlappedReadStatisticsFields)
OSCLTTRN_STATS_CODECS(CBTRandomReadStatisticsRecord, CBTRandomReadStatisticsType, kCBTRandomReadStatisticsFields)
OSCLTTRN_STATS_CODECS(CBTStatisticsRecord, CBTStatisticsType, kCBTStatisticsFields)
OSCLTTRN_STATS_CODECS(ExtendedClientStatisticsRecord, ExtendedClientStatisticsType, kExtendedClientStatisticsFields)
OSCLTTRN_STATS_CODECS(ClientPipelineStatisticsRecord, ClientPipelineStatisticsType, kClientPipelineStatisticsFields)
