// Merges of the statistics records and of the data job.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "mod_teaming/ClientTeamMerge.h"
#include "mod_teaming/TeamMergeWalk.h"

using namespace teammerge;

namespace {

// Folds the per-member statistics and data-job records of a team into one destination record, with
// a rule per field: sum, lowest, highest, a combined flag, or the preferred member's value. An
// array form checks its arguments, builds a table of member pointers and calls the matching
// ViaPointers form, which walks the selected members and folds their records in. Composite records
// fold their own fields first and then pass inner records to the inner merges, so a data job
// descends through job and pipeline statistics to the smallest records. Averages and ratios are
// worked out last, because they need finished totals.
template <typename T>
using ViaPointers = ErrorNum (*)(LogContextType*, uint8_t, TeamMemberBitMask, const T* const*, T*);

// The array forms share their checks and the pointer adapter.
template <typename T>
ErrorNum arrayForm(LogContextType* context, uint8_t preferred, TeamMemberBitMask mask, const T* from, T* to,
                   const char* name, std::type_identity_t<ViaPointers<T>> viaPointers) {
  // Bad arguments are refused under the record's own name before addresses are taken from the
  // array. The callback's type is wrapped in type_identity so that T is deduced from `from` and
  // `to` alone. A lambda without captures can then convert to the function pointer, which would
  // fail if T also had to be deduced from that parameter.
  if (ErrorNum status = checkMerge(context, mask, preferred, from, to, name)) return status;
  // The table is a local that lives until viaPointers returns, so a merge may read through it but
  // must not keep it. The ViaPointers merges run checkMerge again on the table, because they are
  // also called directly for nested records.
  auto pointers = pointersInto(from);
  return viaPointers(context, preferred, mask, pointers.data(), to);
}

// The records nested in every selected member's outer record, merged into
// the same places of `to` one after the other until one fails.
template <typename Outer>
struct NestedMerges {
  // Callers fill this aggregate by position, as {context, preferred, mask, outer, to}, so the
  // order of the fields is part of its interface. The status is left out there and takes its
  // default.
  LogContextType* context;
  uint8_t preferred;
  TeamMemberBitMask mask;
  const Outer* const* outer;
  // A reference into the caller's record: each merge writes straight to its final place, and
  // nothing written earlier is undone when a later merge fails.
  Outer& to;
  // Starts as success so that the first merge in a chain runs. Afterwards it holds the result of
  // the last merge that ran, which is the first failure if there was one.
  ErrorNum status = OSCLT_ERR_SUCCESS;

  // mergeInner(context, preferred, mask, pointers, target, extra...) for the record at member.
  template <typename Inner, typename Merge, typename... Extra>
  NestedMerges& merge(Inner Outer::*member, Merge mergeInner, Extra... extra) {
    // Once a merge has failed, the remaining calls in the chain do nothing: their targets keep
    // their contents and the first error is the one the caller reads from status.
    if (status != OSCLT_ERR_SUCCESS) return *this;
    // Turns the table of outer records into a table of the chosen inner record, so the inner merge
    // sees the same members under the same mask and preferred index. The table only has to last
    // until mergeInner returns.
    auto pointers = nestedPointers(outer, mask, member);
    // The extra arguments go last, which lets the transport merge receive its usePreferredTotals
    // flag while the other merges are called with the plain five arguments.
    status = mergeInner(context, preferred, mask, pointers.data(), &(to.*member), extra...);
    return *this;
  }
};

// A run of u64 fields [firstField, endField) of a record, as one array.
template <typename T>
uint64_t* words(T& record, size_t offset) {
  // The offset is in bytes, not in words: 8 skips one u64 field. It has to fall on a u64 field,
  // and an index used on the result has to stay within the run of u64 fields, since the compiler
  // no longer knows the record's layout here.
  return reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(&record) + offset);
}
template <typename T>
const uint64_t* words(const T& record, size_t offset) {
  // The const twin, picked for source records, so that a member's record cannot be written through
  // the returned pointer.
  return reinterpret_cast<const uint64_t*>(reinterpret_cast<const uint8_t*>(&record) + offset);
}

// Extended statistics: versions Highest, elements summed over the larger
// count, never past the array's capacity.
template <typename Extended, size_t Capacity>
void foldExtended(Extended& d, const Extended& s, bool f) {
  // The element count comes from the record itself and may exceed the array, so it is capped
  // before it sizes the copy. With a capacity of 4 and a reported count of 6, four elements are
  // copied.
  const uint64_t sourceCount = std::min<uint64_t>(s.NumStatisticsElements, Capacity);
  // The flag f marks the first member folded in. Its values replace what the destination held, so
  // callers need not clear these fields beforehand; later members are combined with the result so
  // far.
  if (f) {
    d.SchemaVersion = s.SchemaVersion;
    // The reported count is stored uncapped, so the merged record can still show more elements
    // than the array holds. Code that indexes the array by this count has to apply the cap itself,
    // as is done below.
    d.NumStatisticsElements = s.NumStatisticsElements;
    std::memcpy(d.StatisticsArray, s.StatisticsArray, sourceCount * sizeof(uint64_t));
    return;
  }
  // The first member has already returned above, so false is passed and the larger of the two
  // versions is kept.
  highest(d.SchemaVersion, s.SchemaVersion, false);
  highest(d.NumStatisticsElements, s.NumStatisticsElements, false);
  // Taken after the count above was raised, so the loop covers the larger of the two counts, again
  // limited to the capacity.
  const uint64_t count = std::min<uint64_t>(d.NumStatisticsElements, Capacity);
  for (uint64_t e = 0; e < count; ++e) d.StatisticsArray[e] += s.StatisticsArray[e];
}

// Byte offsets of the averages inside the dedupe record. They are summed along with the counters
// and then divided by the number of members. A new average has to be listed here as well, or the
// merge would leave it as a plain sum over the team. Each entry is accessed as a u64.
constexpr size_t kDedupeAverageOffsets[] = {
    offsetof(DedupeStatisticsType, ContainerDataReadCompressionRatioTimesTen),
    offsetof(DedupeStatisticsType, AverageReadFragmentationTimesTen),
    offsetof(DedupeStatisticsType, AverageContainerIndexesUsedTimesTen),
    offsetof(DedupeStatisticsType, AverageContainerIndexCacheHitsTimesTen),
    offsetof(DedupeStatisticsType, ContainerDataWrittenCompressionRatioTimesTen),
    offsetof(DedupeStatisticsType, AverageWriteFragmentationTimesTen),
    offsetof(DedupeStatisticsType, AverageContainerIndexWritesTimesTen),
    offsetof(DedupeStatisticsType, AverageCloneContextSwitchesTimesTen),
    offsetof(DedupeStatisticsType, AverageMatchCandidatesTimesTen),
    offsetof(DedupeStatisticsType, AverageCloneDerivedChunksTimesTen),
    offsetof(DedupeStatisticsType, AverageMatchCandidatesUsedTimesTen),
    offsetof(DedupeStatisticsType, AverageMatchCandidateCacheHitsTimesTen),
};
// Number of u64 words in front of the extended record. That record is left out of the plain
// summing loop because its version and element count must not be added up.
constexpr size_t kDedupeCounters = offsetof(DedupeStatisticsType, ExtendedDedupeStatistics) / sizeof(uint64_t);
// Stops the build when the leading part of the record is no longer 91 words, that is 728 bytes. A
// field added there is summed without further notice, so whoever changes the layout should first
// decide whether it is a counter or belongs in the list of averages.
static_assert(kDedupeCounters == 91);

}  // namespace

// ---------------------------------------------------------------------------

ErrorNum osCltTeamPrv_MergeDedupeStatisticsViaPointers(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                                       TeamMemberBitMask bitMaskOfTeamMembers,
                                                       const DedupeStatisticsType* const* pMergeFromDedupeStatistics,
                                                       DedupeStatisticsType* pMergeToDedupeStatistics) {
  ErrorNum status = checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFromDedupeStatistics,
                               pMergeToDedupeStatistics, "DedupeStatistics");
  if (status != OSCLT_ERR_SUCCESS) return status;
  DedupeStatisticsType& d = *pMergeToDedupeStatistics;
  // Counts the records actually folded in, and serves as the divisor for the averages below.
  uint64_t members = 0;
  status = walk(context, "DedupeStatistics", bitMaskOfTeamMembers, pMergeFromDedupeStatistics,
                [&](uint32_t, const DedupeStatisticsType& s, bool f) {
                  // Source and destination are viewed as parallel u64 arrays from their first
                  // byte, so word w is the same field in both. This relies on the fields before
                  // the extended record being u64.
                  uint64_t* to = words(d, 0);
                  const uint64_t* from = words(s, 0);
                  for (size_t w = 0; w < kDedupeCounters; ++w) sum(to[w], from[w], f);
                  foldExtended<ExtendedDedupeStatisticsType, OSCLTTRN_EXTENDED_DEDUPE_STATISTICS_ELEMENTS>(
                      d.ExtendedDedupeStatistics, s.ExtendedDedupeStatistics, f);
                  ++members;
                });
  // A failed walk leaves before the division, so the destination can then hold sums in the places
  // of the averages. Its contents should be used only on success.
  if (status != OSCLT_ERR_SUCCESS) return status;
  // Must run once, after the last member, because the averages are still sums at this point. It
  // needs at least one visited member, as members is the divisor. The division drops the
  // remainder: 25 and 30 from two members give 55 / 2 = 27, which stands for 2.7 in a times-ten
  // field. Each member weighs the same, however much data it handled.
  for (size_t offset : kDedupeAverageOffsets) *words(d, offset) /= members;
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltTeamPrv_MergeDedupeStatistics(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                            TeamMemberBitMask bitMaskOfTeamMembers,
                                            const DedupeStatisticsType* pMergeFromDedupeStatistics,
                                            DedupeStatisticsType* pMergeToDedupeStatistics) {
  return arrayForm(context, preferredTeamMemberIndex, bitMaskOfTeamMembers, pMergeFromDedupeStatistics,
                   pMergeToDedupeStatistics, "DedupeStatistics", osCltTeamPrv_MergeDedupeStatisticsViaPointers);
}

// Always keeps the lowest negotiated protocol version. The other fields are either summed or taken
// from the preferred member, depending on usePreferredTotals: the job's server transport record
// asks for sums, the client pipeline's record for the preferred member's totals.
ErrorNum osCltTeamPrv_MergeTransportStatisticsViaPointers(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                                          TeamMemberBitMask bitMaskOfTeamMembers,
                                                          const TransportStatisticsType* const* pMergeFrom,
                                                          TransportStatisticsType* pMergeTo, bool usePreferredTotals) {
  ErrorNum status =
      checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFrom, pMergeTo, "TransportStatistics");
  if (status != OSCLT_ERR_SUCCESS) return status;
  TransportStatisticsType& d = *pMergeTo;
  // Every word of the record but the first, which holds the protocol version. The record has to
  // stay a version followed by u64 totals only, since anything added after the version is treated
  // as a total.
  constexpr size_t kTotals = sizeof(TransportStatisticsType) / sizeof(uint64_t) - 1;
  return walk(context, "TransportStatistics", bitMaskOfTeamMembers, pMergeFrom,
              [&](uint32_t i, const TransportStatisticsType& s, bool f) {
                lowest(d.NegotiatedProtocolVersion, s.NegotiatedProtocolVersion, f);
                // Starts one word in, so that the version folded above is neither summed nor
                // overwritten.
                uint64_t* to = words(d, sizeof(uint64_t));
                const uint64_t* from = words(s, sizeof(uint64_t));
                for (size_t w = 0; w < kTotals; ++w) {
                  if (!usePreferredTotals) {
                    sum(to[w], from[w], f);
                  } else if (f || i == preferredTeamMemberIndex) {
                    to[w] = from[w];
                  }
                }
              });
}

ErrorNum osCltTeamPrv_MergeTransportStatistics(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                               TeamMemberBitMask bitMaskOfTeamMembers,
                                               const TransportStatisticsType* pMergeFromTransportStatistics,
                                               TransportStatisticsType* pMergeToTransportStatistics) {
  // The array form sums the totals of all members.
  return arrayForm(context, preferredTeamMemberIndex, bitMaskOfTeamMembers, pMergeFromTransportStatistics,
                   pMergeToTransportStatistics, "TransportStatistics",
                   [](LogContextType* log, uint8_t preferred, TeamMemberBitMask mask,
                      const TransportStatisticsType* const* from, TransportStatisticsType* to) {
                     // The adapter supplies the sixth argument, which the common function type of
                     // arrayForm has no room for. It must stay free of captures to convert to a
                     // function pointer.
                     return osCltTeamPrv_MergeTransportStatisticsViaPointers(log, preferred, mask, from, to, false);
                   });
}

ErrorNum osCltTeamPrv_MergeServerScratchPadStatisticsViaPointers(
    LogContextType* context, uint8_t preferredTeamMemberIndex, TeamMemberBitMask bitMaskOfTeamMembers,
    const ServerScratchPadStatisticsType* const* pMergeFromServerScratchPadStatistics,
    ServerScratchPadStatisticsType* pMergeToServerScratchPadStatistics) {
  ErrorNum status =
      checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFromServerScratchPadStatistics,
                 pMergeToServerScratchPadStatistics, "ScratchPadStatistics");
  if (status != OSCLT_ERR_SUCCESS) return status;
  // The whole record is summed word by word, with no field set apart. A version, maximum or
  // average added to it would be summed too, unless this loop is split.
  constexpr size_t kWords = sizeof(ServerScratchPadStatisticsType) / sizeof(uint64_t);
  return walk(context, "ScratchPadStatistics", bitMaskOfTeamMembers, pMergeFromServerScratchPadStatistics,
              [&](uint32_t, const ServerScratchPadStatisticsType& s, bool f) {
                uint64_t* to = words(*pMergeToServerScratchPadStatistics, 0);
                const uint64_t* from = words(s, 0);
                for (size_t w = 0; w < kWords; ++w) sum(to[w], from[w], f);
              });
}

ErrorNum osCltTeamPrv_MergeServerScratchPadStatistics(
    LogContextType* context, uint8_t preferredTeamMemberIndex, TeamMemberBitMask bitMaskOfTeamMembers,
    const ServerScratchPadStatisticsType* pMergeFromServerScratchPadStatistics,
    ServerScratchPadStatisticsType* pMergeToServerScratchPadStatistics) {
  return arrayForm(context, preferredTeamMemberIndex, bitMaskOfTeamMembers, pMergeFromServerScratchPadStatistics,
                   pMergeToServerScratchPadStatistics, "ScratchPadStatistics",
                   osCltTeamPrv_MergeServerScratchPadStatisticsViaPointers);
}

ErrorNum osCltTeamPrv_MergeCallbackStatisticsViaPointers(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                                         TeamMemberBitMask bitMaskOfTeamMembers,
                                                         const CallbackStatisticsType* const* pMergeFromCallbackStatistics,
                                                         CallbackStatisticsType* pMergeToCallbackStatistics) {
  ErrorNum status = checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFromCallbackStatistics,
                               pMergeToCallbackStatistics, "CallbackStatistics");
  if (status != OSCLT_ERR_SUCCESS) return status;
  CallbackStatisticsType& d = *pMergeToCallbackStatistics;
  return walk(context, "CallbackStatistics", bitMaskOfTeamMembers, pMergeFromCallbackStatistics,
              [&](uint32_t i, const CallbackStatisticsType& s, bool f) {
                // Only the first member and the preferred one get past this line, so the record
                // ends up with the preferred member's counters whichever of the two is visited
                // first. Nothing is summed.
                if (!f && i != preferredTeamMemberIndex) return;
                // The overlapped-read and verify counters stay as they were.
                d.TotalTimeInThrottleCallback = s.TotalTimeInThrottleCallback;
                // The fields are copied one by one because assigning the whole record would also
                // overwrite the counters that are to be kept. A new counter therefore reaches the
                // merged record only if it gets a line here.
                d.TotalTimeInThrottleSleep = s.TotalTimeInThrottleSleep;
                d.WriteCallCount = s.WriteCallCount;
                d.ReadCallCount = s.ReadCallCount;
                d.CloneCallCount = s.CloneCallCount;
                d.OpenParentCallCount = s.OpenParentCallCount;
                d.CloseParentCallCount = s.CloseParentCallCount;
                d.ReadParentCallCount = s.ReadParentCallCount;
                d.FlushCallCount = s.FlushCallCount;
                d.GetExtentRegionsCallCount = s.GetExtentRegionsCallCount;
                d.SeekWriteCallCount = s.SeekWriteCallCount;
                d.SeekReadCallCount = s.SeekReadCallCount;
                d.SeekCloneCallCount = s.SeekCloneCallCount;
                d.SeekReadParentCallCount = s.SeekReadParentCallCount;
                d.TransmitCallCount = s.TransmitCallCount;
                d.ReceiveCallCount = s.ReceiveCallCount;
              });
}

ErrorNum osCltTeamPrv_MergeCallbackStatistics(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                              TeamMemberBitMask bitMaskOfTeamMembers,
                                              const CallbackStatisticsType* pMergeFromCallbackStatistics,
                                              CallbackStatisticsType* pMergeToCallbackStatistics) {
  // The checks of arrayForm are spelled out here because the messages for the two pointers have
  // their own wording. checkHead covers the context, mask and index, and the null tests follow in
  // the order source, then destination.
  ErrorNum status = checkHead(context, bitMaskOfTeamMembers, preferredTeamMemberIndex);
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (!pMergeFromCallbackStatistics) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "pMergeFromCallbackStatistics is NULL.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  if (!pMergeToCallbackStatistics) {
    // This message has always read so; log readers match it.
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "pMergeToCallbackStatisticsis NULL.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  // The arguments are checked once more inside the ViaPointers form, this time with the table as
  // the source.
  auto pointers = pointersInto(pMergeFromCallbackStatistics);
  return osCltTeamPrv_MergeCallbackStatisticsViaPointers(context, preferredTeamMemberIndex, bitMaskOfTeamMembers,
                                                         pointers.data(), pMergeToCallbackStatistics);
}

// Records whose every field is the preferred member's.
#define OSCLT_PREFERRED_WHOLE_MERGE(NAME, TYPE)                                                                        \
  ErrorNum osCltTeamPrv_Merge##NAME##ViaPointers(LogContextType* context, uint8_t preferredTeamMemberIndex,            \
                                                 TeamMemberBitMask bitMaskOfTeamMembers,                               \
                                                 const TYPE* const* pMergeFrom##NAME, TYPE* pMergeTo##NAME) {          \
    ErrorNum status =                                                                                                  \
        checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFrom##NAME, pMergeTo##NAME, #NAME);  \
    if (status != OSCLT_ERR_SUCCESS) return status;                                                                    \
    return walk(context, #NAME, bitMaskOfTeamMembers, pMergeFrom##NAME, [&](uint32_t i, const TYPE& s, bool f) {       \
      if (f || i == preferredTeamMemberIndex) *pMergeTo##NAME = s;                                                     \
    });                                                                                                                \
  }                                                                                                                    \
  /* The array form's adapter: a pointer to every member's record. */                                                \
  ErrorNum osCltTeamPrv_Merge##NAME##Internal(LogContextType* context, uint8_t preferredTeamMemberIndex,               \
                                              TeamMemberBitMask bitMaskOfTeamMembers, const TYPE* pMergeFrom##NAME,    \
                                              TYPE* pMergeTo##NAME) {                                                  \
    auto pointers = pointersInto(pMergeFrom##NAME);                                                                    \
    return osCltTeamPrv_Merge##NAME##ViaPointers(context, preferredTeamMemberIndex, bitMaskOfTeamMembers,              \
                                                 pointers.data(), pMergeTo##NAME);                                     \
  }                                                                                                                    \
  ErrorNum osCltTeamPrv_Merge##NAME(LogContextType* context, uint8_t preferredTeamMemberIndex,                         \
                                    TeamMemberBitMask bitMaskOfTeamMembers, const TYPE* pMergeFrom##NAME,              \
                                    TYPE* pMergeTo##NAME) {                                                            \
    if (ErrorNum status = checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFrom##NAME,        \
                                     pMergeTo##NAME, #NAME)) {                                                         \
      return status;                                                                                                   \
    }                                                                                                                  \
    return osCltTeamPrv_Merge##NAME##Internal(context, preferredTeamMemberIndex, bitMaskOfTeamMembers,                 \
                                              pMergeFrom##NAME, pMergeTo##NAME);                                       \
  }

// Each use defines three functions: the ViaPointers form, an Internal adapter that builds the
// pointer table without checking, and the checked array form. The pipeline merge uses the
// ViaPointers forms of the first two records, and the data-job merge uses that of the third. The
// record is copied by plain assignment, so a new field is picked up without a change here.
OSCLT_PREFERRED_WHOLE_MERGE(ScratchPadStatistics, ClientScratchPadStatisticsType)
OSCLT_PREFERRED_WHOLE_MERGE(CAStatistics, CAStatisticsType)
OSCLT_PREFERRED_WHOLE_MERGE(ObjectDataJobTeaming, ObjectDataJobTeamingType)
#undef OSCLT_PREFERRED_WHOLE_MERGE

ErrorNum osCltTeamPrv_MergeOverlappedReadStatisticsViaPointers(
    LogContextType* context, uint8_t preferredTeamMemberIndex, TeamMemberBitMask bitMaskOfTeamMembers,
    const ClientOverlappedReadStatisticsType* const* pMergeFromOverlappedReadStatistics,
    ClientOverlappedReadStatisticsType* pMergeToOverlappedReadStatistics) {
  ErrorNum status =
      checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFromOverlappedReadStatistics,
                 pMergeToOverlappedReadStatistics, "OverlappedReadStatistics");
  if (status != OSCLT_ERR_SUCCESS) return status;
  ClientOverlappedReadStatisticsType& d = *pMergeToOverlappedReadStatistics;
  return walk(context, "OverlappedReadStatistics", bitMaskOfTeamMembers, pMergeFromOverlappedReadStatistics,
              [&](uint32_t i, const ClientOverlappedReadStatisticsType& s, bool f) {
                // The request count is the preferred member's, while the sub-requests below are
                // summed. Two members with 100 requests each and 60 and 40 sub-requests give 100
                // requests and 100 sub-requests.
                if (f || i == preferredTeamMemberIndex) d.TotalRequestCount = s.TotalRequestCount;
                sum(d.TotalSubRequestCount, s.TotalSubRequestCount, f);
                sum(d.QueueDepthTimesMicroseconds, s.QueueDepthTimesMicroseconds, f);
                // Summed despite its name: depths of 4 and 6 on two members give 10, the upper
                // bound for the team as a whole and not the deepest single queue.
                sum(d.MaximumQueueDepth, s.MaximumQueueDepth, f);
                sum(d.TotalPreQueueTimeMicroseconds, s.TotalPreQueueTimeMicroseconds, f);
                sum(d.TotalQueuedTimeMicroseconds, s.TotalQueuedTimeMicroseconds, f);
                sum(d.TotalServiceTimeMicroseconds, s.TotalServiceTimeMicroseconds, f);
                sum(d.TotalCompletionTimeMicroseconds, s.TotalCompletionTimeMicroseconds, f);
                sum(d.TotalCallbackTimeMicroseconds, s.TotalCallbackTimeMicroseconds, f);
                // The time maxima keep the worst single member and are not added: 300 and 500
                // microseconds give 500. Each maximum is chosen on its own, so the merged values
                // can come from different members.
                highest(d.MaximumPreQueueTimeMicroseconds, s.MaximumPreQueueTimeMicroseconds, f);
                highest(d.MaximumQueuedTimeMicroseconds, s.MaximumQueuedTimeMicroseconds, f);
                highest(d.MaximumServiceTimeMicroseconds, s.MaximumServiceTimeMicroseconds, f);
                highest(d.MaximumCompletionTimeMicroseconds, s.MaximumCompletionTimeMicroseconds, f);
                highest(d.MaximumCallbackTimeMicroseconds, s.MaximumCallbackTimeMicroseconds, f);
                highest(d.MaximumLatencyMicroseconds, s.MaximumLatencyMicroseconds, f);
              });
}

ErrorNum osCltTeamPrv_MergeCBTStatisticsViaPointers(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                                    TeamMemberBitMask bitMaskOfTeamMembers,
                                                    const CBTStatisticsType* const* pMergeFromCBTStatistics,
                                                    CBTStatisticsType* pMergeToCBTStatistics) {
  ErrorNum status = checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFromCBTStatistics,
                               pMergeToCBTStatistics, "CBTStatistics");
  if (status != OSCLT_ERR_SUCCESS) return status;
  CBTStatisticsType& d = *pMergeToCBTStatistics;
  status = walk(context, "CBTStatistics", bitMaskOfTeamMembers, pMergeFromCBTStatistics,
                [&](uint32_t i, const CBTStatisticsType& s, bool f) {
                  // The assignment below replaces the entire record, nested records included, so
                  // whatever has to survive it is saved first. The flags hold the result of the
                  // members visited so far, and CheckpointTime holds the caller's value.
                  if (f || i == preferredTeamMemberIndex) {
                    // Everything is the preferred member's but the flags folded
                    // below and CheckpointTime, which stays as it was.
                    const uint8_t rolledUp = d.RolledUp;
                    const uint8_t usedReadParent = d.RandomReadStatistics.UsedReadParentExtents;
                    const uint64_t checkpoint = d.CheckpointTime;
                    d = s;
                    // Restored on the first visit too, so no member's CheckpointTime reaches the
                    // result and the caller's value stays in place.
                    d.CheckpointTime = checkpoint;
                    // On the first visit the saved flags are only what the destination held before
                    // the merge, so they are dropped. Later they carry earlier members: if member
                    // 0 has RolledUp set and the preferred member 2 has not, the assignment clears
                    // it, this brings it back, and the fold below keeps it set.
                    if (!f) {
                      d.RolledUp = rolledUp;
                      d.RandomReadStatistics.UsedReadParentExtents = usedReadParent;
                    }
                  }
                  // Outside the condition, so that members which are neither first nor preferred
                  // still contribute their flags.
                  any(d.RolledUp, s.RolledUp, f);
                  any(d.RandomReadStatistics.UsedReadParentExtents, s.RandomReadStatistics.UsedReadParentExtents, f);
                });
  if (status != OSCLT_ERR_SUCCESS) return status;
  // The inner record sits two levels deep, inside RandomReadStatistics, so its table is built by
  // hand. Entries of members outside the mask stay null.
  std::array<const ClientOverlappedReadStatisticsType*, OSCLT_MAXIMUM_TEAM_MEMBERS> overlapped{};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // The mask is tested before the entry is followed, so the source table is read only for
    // selected members.
    if (bitMaskOfTeamMembers & memberBit(i)) {
      overlapped[i] = &pMergeFromCBTStatistics[i]->RandomReadStatistics.OverlappedReadStatistics;
    }
  }
  // Has to come after the walk. The whole-record assignment there also writes this inner record,
  // so sums made earlier would be lost when the preferred member was copied.
  status = osCltTeamPrv_MergeOverlappedReadStatisticsViaPointers(context, preferredTeamMemberIndex,
                                                                 bitMaskOfTeamMembers, overlapped.data(),
                                                                 &d.RandomReadStatistics.OverlappedReadStatistics);
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_GOTO(context, status);
  return status;
}

ErrorNum osCltTeamPrv_MergeCBTStatistics(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                         TeamMemberBitMask bitMaskOfTeamMembers,
                                         const CBTStatisticsType* pMergeFromCBTStatistics,
                                         CBTStatisticsType* pMergeToCBTStatistics) {
  return arrayForm(context, preferredTeamMemberIndex, bitMaskOfTeamMembers, pMergeFromCBTStatistics,
                   pMergeToCBTStatistics, "CBTStatistics", osCltTeamPrv_MergeCBTStatisticsViaPointers);
}

ErrorNum osCltTeamPrv_MergeClientPipelineStatisticsViaPointers(
    LogContextType* context, uint8_t preferredTeamMemberIndex, TeamMemberBitMask bitMaskOfTeamMembers,
    const ClientPipelineStatisticsType* const* pMergeFromClientPipelineStatistics,
    ClientPipelineStatisticsType* pMergeToClientPipelineStatistics) {
  ErrorNum status =
      checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFromClientPipelineStatistics,
                 pMergeToClientPipelineStatistics, "ClientPipelineStatistics");
  if (status != OSCLT_ERR_SUCCESS) return status;
  ClientPipelineStatisticsType& d = *pMergeToClientPipelineStatistics;
  // Length of the leading part that is copied raw from the preferred member. Stopping at
  // CallbackStatistics matters, because the callback merge leaves some counters as they were and a
  // longer copy would overwrite them. A field added before that point follows the preferred
  // member; one added after it needs a merge of its own.
  constexpr size_t kPreferredBytes = offsetof(ClientPipelineStatisticsType, CallbackStatistics);
  status = walk(context, "ClientPipelineStatistics", bitMaskOfTeamMembers, pMergeFromClientPipelineStatistics,
                [&](uint32_t i, const ClientPipelineStatisticsType& s, bool f) {
                  if (f || i == preferredTeamMemberIndex) {
                    // The low-bandwidth read figures stay as they were.
                    const uint64_t lowReadPipelines = d.NumberOfLowBWReadPipelines;
                    const uint32_t lowReadBuffer = d.LastLowBWReadDataBufferSize;
                    const uint64_t lowBytesRead = d.LowBWBytesRead;
                    const uint64_t lowReadTime = d.TotalTimeInLowBWReadPipeline;
                    // Copies the leading fields in one go. The four low-bandwidth read values are
                    // saved before and put back after, on the first visit as well, so the caller's
                    // values remain.
                    std::memcpy(&d, &s, kPreferredBytes);
                    d.NumberOfLowBWReadPipelines = lowReadPipelines;
                    d.LastLowBWReadDataBufferSize = lowReadBuffer;
                    d.LowBWBytesRead = lowBytesRead;
                    d.TotalTimeInLowBWReadPipeline = lowReadTime;
                  }
                  // Runs for each visited member, not just the preferred one, so the extended
                  // elements are team sums while the fields above come from a single member.
                  foldExtended<ExtendedClientStatisticsType, OSCLTTRN_EXTENDED_CLIENT_STATISTICS_ELEMENTS>(
                      d.ExtendedClientStatistics, s.ExtendedClientStatistics, f);
                });
  if (status != OSCLT_ERR_SUCCESS) return status;
  NestedMerges<ClientPipelineStatisticsType> nested{context, preferredTeamMemberIndex, bitMaskOfTeamMembers,
                                                    pMergeFromClientPipelineStatistics, d};
  // The true passed to the transport merge selects the preferred member's totals, in line with the
  // other figures of this record; only the protocol version is still the lowest of the team. The
  // inner merges write to separate parts of the record, and the first one to fail ends the chain.
  status =
      nested.merge(&ClientPipelineStatisticsType::CallbackStatistics, osCltTeamPrv_MergeCallbackStatisticsViaPointers)
          .merge(&ClientPipelineStatisticsType::TransportStatistics, osCltTeamPrv_MergeTransportStatisticsViaPointers,
                 true)
          .merge(&ClientPipelineStatisticsType::ScratchPadStatistics, osCltTeamPrv_MergeScratchPadStatisticsViaPointers)
          .merge(&ClientPipelineStatisticsType::CAStatistics, osCltTeamPrv_MergeCAStatisticsViaPointers)
          .merge(&ClientPipelineStatisticsType::ChangedBlockTrackingStatistics,
                 osCltTeamPrv_MergeCBTStatisticsViaPointers)
          .merge(&ClientPipelineStatisticsType::OverlappedReadStatistics,
                 osCltTeamPrv_MergeOverlappedReadStatisticsViaPointers)
          .status;
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_GOTO(context, status);
  return status;
}

ErrorNum osCltTeamPrv_MergeClientPipelineStatistics(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                                    TeamMemberBitMask bitMaskOfTeamMembers,
                                                    const ClientPipelineStatisticsType* pMergeFromClientPipelineStatistics,
                                                    ClientPipelineStatisticsType* pMergeToClientPipelineStatistics) {
  return arrayForm(context, preferredTeamMemberIndex, bitMaskOfTeamMembers, pMergeFromClientPipelineStatistics,
                   pMergeToClientPipelineStatistics, "ClientPipelineStatistics",
                   osCltTeamPrv_MergeClientPipelineStatisticsViaPointers);
}

ErrorNum osCltTeamPrv_MergeJobStatisticsViaPointers(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                                    TeamMemberBitMask bitMaskOfTeamMembers,
                                                    const JobStatisticsType* const* pMergeFromJobStatistics,
                                                    JobStatisticsType* pMergeToJobStatistics) {
  ErrorNum status = checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFromJobStatistics,
                               pMergeToJobStatistics, "JobStatistics");
  if (status != OSCLT_ERR_SUCCESS) return status;
  JobStatisticsType& d = *pMergeToJobStatistics;
  status = walk(context, "JobStatistics", bitMaskOfTeamMembers, pMergeFromJobStatistics,
                [&](uint32_t, const JobStatisticsType& s, bool f) {
                  // Times take the shortest member. Of the byte counts, BytesWritten and BytesRead
                  // take the largest member and BytesCloned the smallest, while the deduped,
                  // metadata and transferred bytes are summed. Members that wrote 1000 and 900
                  // bytes, with 300 and 200 after dedupe, give 1000 written and 500 deduped.
                  lowest(d.RunTimeSeconds, s.RunTimeSeconds, f);
                  lowest(d.WriteModeTimeInSeconds, s.WriteModeTimeInSeconds, f);
                  lowest(d.ReadModeTimeInSeconds, s.ReadModeTimeInSeconds, f);
                  lowest(d.CloneModeTimeInSeconds, s.CloneModeTimeInSeconds, f);
                  highest(d.BytesWritten, s.BytesWritten, f);
                  sum(d.DedupedBytesWritten, s.DedupedBytesWritten, f);
                  sum(d.MetaBytesWritten, s.MetaBytesWritten, f);
                  sum(d.WriteBytesTransmitted, s.WriteBytesTransmitted, f);
                  highest(d.BytesRead, s.BytesRead, f);
                  sum(d.DedupedBytesRead, s.DedupedBytesRead, f);
                  sum(d.ReadBytesReceived, s.ReadBytesReceived, f);
                  lowest(d.BytesCloned, s.BytesCloned, f);
                });
  if (status != OSCLT_ERR_SUCCESS) return status;
  NestedMerges<JobStatisticsType> nested{context, preferredTeamMemberIndex, bitMaskOfTeamMembers,
                                         pMergeFromJobStatistics, d};
  // Passing false makes the server transport totals a sum over the members. These merges must
  // finish before the ratios are computed, because one ratio depends on the merged protocol
  // version.
  status =
      nested.merge(&JobStatisticsType::DedupeStatistics, osCltTeamPrv_MergeDedupeStatisticsViaPointers)
          .merge(&JobStatisticsType::ServerTransportStatistics, osCltTeamPrv_MergeTransportStatisticsViaPointers, false)
          .merge(&JobStatisticsType::ServerScratchPadStatistics,
                 osCltTeamPrv_MergeServerScratchPadStatisticsViaPointers)
          .status;
  // Leaves before the derived figures, which would otherwise rest on a transport record that may
  // not have been merged.
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(context, status);
    return status;
  }
  // The ratios and rates are computed anew from the merged totals, not averaged over the members,
  // so they agree with the byte counts in the same record. With 1000 bytes written, none cloned
  // and 500 deduped, 10000 over 500 gives 20, meaning 2.0 in tenths.
  d.DedupeWriteRatioTimesTen = ratio((d.BytesWritten + d.BytesCloned) * 10, d.DedupedBytesWritten);
  d.WriteBandwidthSavingRatioTimesTen = ratio(d.BytesWritten * 10, d.WriteBytesTransmitted);
  // Cloned bytes count as read only above protocol version 6. The version is the lowest of the
  // team, so a single member at 6 is enough to leave them out. For 800 bytes read, 200 cloned and
  // 250 deduped, version 7 gives 10000 over 250 = 40, and version 6 gives 8000 over 250 = 32.
  d.DedupeReadRatioTimesTen = d.ServerTransportStatistics.NegotiatedProtocolVersion > 6
                                  ? ratio((d.BytesRead + d.BytesCloned) * 10, d.DedupedBytesRead)
                                  : ratio(d.BytesRead * 10, d.DedupedBytesRead);
  d.ReadBandwidthSavingRatioTimesTen = ratio(d.BytesRead * 10, d.ReadBytesReceived);
  // Divides the largest byte count by the shortest time, which may come from different members:
  // 1000 and 900 bytes in 12 and 10 seconds give 1000 over 10 = 100.
  d.WriteThroughput = ratio(d.BytesWritten, d.WriteModeTimeInSeconds);
  // The transmitted bytes are a sum over the team, so this is the combined bandwidth of the
  // members, set against the shortest write time.
  d.WriteBandwidth = ratio(d.WriteBytesTransmitted, d.WriteModeTimeInSeconds);
  d.ReadThroughput = ratio(d.BytesRead, d.ReadModeTimeInSeconds);
  d.ReadBandwidth = ratio(d.ReadBytesReceived, d.ReadModeTimeInSeconds);
  d.CloneThroughput = ratio(d.BytesCloned, d.CloneModeTimeInSeconds);
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltTeamPrv_MergeJobStatistics(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                         TeamMemberBitMask bitMaskOfTeamMembers,
                                         const JobStatisticsType* pMergeFromJobStatistics,
                                         JobStatisticsType* pMergeToJobStatistics) {
  return arrayForm(context, preferredTeamMemberIndex, bitMaskOfTeamMembers, pMergeFromJobStatistics,
                   pMergeToJobStatistics, "JobStatistics", osCltTeamPrv_MergeJobStatisticsViaPointers);
}

ErrorNum osCltTeamPrv_MergeObjectDataJobViaPointers(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                                    TeamMemberBitMask bitMaskOfTeamMembers,
                                                    const ObjectDataJobType* const* pMergeFromObjectDataJob,
                                                    ObjectDataJobType* pMergeToObjectDataJob) {
  ErrorNum status = checkMerge(context, bitMaskOfTeamMembers, preferredTeamMemberIndex, pMergeFromObjectDataJob,
                               pMergeToObjectDataJob, "ObjectDataJob");
  if (status != OSCLT_ERR_SUCCESS) return status;
  ObjectDataJobType& d = *pMergeToObjectDataJob;
  status = walk(context, "ObjectDataJob", bitMaskOfTeamMembers, pMergeFromObjectDataJob,
                [&](uint32_t i, const ObjectDataJobType& s, bool f) {
                  // The merged job carries no member's id, not even the preferred one's; it is set
                  // to zero for as long as the walk visits members.
                  d.DataJobId = 0;
                  // The fields that identify the job are taken as a group from the preferred
                  // member, so key, reference, origin and dates belong together and are not mixed
                  // across the team.
                  if (f || i == preferredTeamMemberIndex) {
                    d.ObjectKey = s.ObjectKey;
                    d.JobReference = s.JobReference;
                    d.DebugInfo = s.DebugInfo;
                    d.JobReceivedFromCredentials = s.JobReceivedFromCredentials;
                    d.JobReceivedFromAddress = s.JobReceivedFromAddress;
                    d.JobStartedDateUTC = s.JobStartedDateUTC;
                    d.JobStoppedDateUTC = s.JobStoppedDateUTC;
                    d.JobTransport = s.JobTransport;
                  }
                  // The status is picked by its rank, not by its numeric value. The lambda accepts
                  // the values 0 to 6, so a status added beyond 6 needs a wider bound here as well
                  // as a rank.
                  ranked(d.JobStatus, s.JobStatus, f, osCltTeamPrv_JobStatusRank,
                         [](uint32_t v) { return v <= 6; });
                  // Keeps the first nonzero code met on the walk: codes 0, 5 and 9 give 5. The
                  // first member's code is taken as it is, so the value the destination held
                  // before does not count. The code is chosen separately from the status and may
                  // come from another member.
                  if (f || d.JobStatusCode == 0) d.JobStatusCode = s.JobStatusCode;
                  // The object size is the smallest one reported, while the stored size is the
                  // sum: sizes of 100 and 100 with 40 and 30 stored give 100 and 70.
                  lowest(d.JobObjectDataSize, s.JobObjectDataSize, f);
                  sum(d.JobObjectDataStored, s.JobObjectDataStored, f);
                  // Works as for the status, with its own ranking and with 0 to 30 as the accepted
                  // values.
                  ranked(d.JobCancellationReason, s.JobCancellationReason, f, osCltTeamPrv_JobCancellationReasonRank,
                         [](uint32_t v) { return v <= 30; });
                  // The two flags are folded in opposite ways: one member without payload
                  // checksums marks the merged job as such, while compression is reported only if
                  // the selected members agree on it.
                  any(d.PayloadChecksumsDisabled, s.PayloadChecksumsDisabled, f);
                  all(d.BodyAndPayloadCompressionEnabled, s.BodyAndPayloadCompressionEnabled, f);
                });
  if (status != OSCLT_ERR_SUCCESS) return status;
  NestedMerges<ObjectDataJobType> nested{context, preferredTeamMemberIndex, bitMaskOfTeamMembers,
                                         pMergeFromObjectDataJob, d};
  // The job and pipeline merges fold further records inside their own, so this chain reaches the
  // whole tree below the data job. An error from any depth comes back through status, and the
  // fields folded before it stay written.
  status =
      nested.merge(&ObjectDataJobType::JobStatistics, osCltTeamPrv_MergeJobStatisticsViaPointers)
          .merge(&ObjectDataJobType::ClientPipelineStatistics, osCltTeamPrv_MergeClientPipelineStatisticsViaPointers)
          .merge(&ObjectDataJobType::ObjectDataJobTeaming, osCltTeamPrv_MergeObjectDataJobTeamingViaPointers)
          .status;
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_GOTO(context, status);
  return status;
}

ErrorNum osCltTeamPrv_MergeObjectDataJob(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                         TeamMemberBitMask bitMaskOfTeamMembers,
                                         const ObjectDataJobType* pMergeFromObjectDataJob,
                                         ObjectDataJobType* pMergeToObjectDataJob) {
  // The entry point for a contiguous array of job records. Pointer tables are used from here down,
  // so the nested records are read in place and not copied into arrays first.
  return arrayForm(context, preferredTeamMemberIndex, bitMaskOfTeamMembers, pMergeFromObjectDataJob,
                   pMergeToObjectDataJob, "ObjectDataJob", osCltTeamPrv_MergeObjectDataJobViaPointers);
}
