/*
 * Turns a client pipeline context, with its sessions, threads, buffers and statistics, into
 * labelled debug log lines. The context dump checks the pointer and the log level, prints the mode
 * line, lets the mode choose which session record is read, then prints the fields shared by the
 * modes. Helpers that receive a Dump reference rely on those checks having passed, while the
 * rDbgPrv_ functions begin a dump of their own and test it before reading the record. Nested
 * records are reached through RDBGPRV_NESTED. The records are taken as const and no lock is held
 * here, so a dump made while pipeline threads run can mix values from different moments.
 */
#include "mod_pipeline/ClientPipelineDebug.h"

#include <iterator>

#include "mod_chunker/ClientChunkerDebug.h"
#include "mod_lib/ClientDebug.h"
#include "mod_pipeline/PipelineOverlappedReadPrivate.h"

using rdbgprv::trueFalse;
using rdbgprv::yesNoLower;

namespace {

// Indexed directly by PipelineMode, so the order of the lines must follow the numeric mode values.
// The null first entry has no text to print, and the context dump turns away
// OSCLT_PIPELINE_MODE_NONE before the lookup. A new mode needs a line here as well as a case in
// the switch, because the size of this table is also the upper limit for valid modes.
constexpr const char* kModeLines[] = {
    nullptr,
    "PipelineMode: Low Bandwidth Write Mode",
    "PipelineMode: High Bandwidth Write Mode",
    "PipelineMode: Low Bandwidth Read Mode",
    "PipelineMode: High Bandwidth Read Mode",
    "PipelineMode: Write Sections Mode",
    "PipelineMode: Read Sections Mode",
    "PipelineMode: Clone Extent Mode",
    "PipelineMode: Low BW Read Parent Extent Mode",
    "PipelineMode: High BW Read Parent Extent Mode",
    "PipelineMode: Low BW Overlapped Read Extent Mode",
    "PipelineMode: High BW Overlapped Read Extent Mode",
};

// Gives the precision for a %.*s conversion, so a key needs no terminating zero and a StringSize
// larger than the array cannot carry the read past its end. If String held 1024 bytes, a
// StringSize of 20 would give 20 and one of 5000 would give 1024.
int keyLength(const KeyType& key) {
  // The cast is needed because printf takes the precision for the star as an int, not as a size
  // type.
  return static_cast<int>(key.StringSize < sizeof key.String ? key.StringSize : sizeof key.String);
}

// Shared by the two public name functions below, which differ just in the text they want for an
// unknown id. The results are string literals or the caller's own text, so nothing has to be
// freed.
const char* bufferIdText(uint32_t bufferId, const char* invalid) {
  switch (bufferId) {
    case OSCLTPLN_PRIMARY_BUFFER:
      return "Primary buffer";
    case OSCLTPLN_SECONDARY_BUFFER:
      return "Secondary buffer";
    // The loops in the session dumps stop before this value, so it is one past the last buffer
    // index. It still gets a name of its own instead of the invalid text, which lets a log reader
    // tell it from a stray number.
    case OSCLTPLN_MAX_BUFFERS:
      return "Max buffers";
    default:
      return invalid;
  }
}

// Takes the session by reference and tests nothing, so it may be called just after the context
// dump has checked the pointer and the log level. The three thread records and the statistics are
// members, which means their dump functions receive addresses that cannot be null.
void dumpLowBWWrite(const rdbgprv::Dump& dump, const LowBandwidthWriteSessionType& write) {
  RDBGPRV_LINE(dump, "Low Bandwidth Write Pipeline Context:");
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.WritingToBufferId:");
  dump.text(__LINE__, osCltPln_WritingBufferIdToString(write.WritingToBufferId));
  // The mask keeps the low eight bits, so the number printed lies between 0 and 255; a value of
  // 0x12C would appear as 44. The match store thread dump masks its id in the same way, which
  // keeps the two comparable in a log.
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.SectionTransactionId: %u", write.SectionTransactionId & 0xFFu);
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.MaximumSectionChunks: %u", write.MaximumSectionChunks);
  // The offset is atomic, and the acquire load makes writes that came before a matching release
  // store visible to this thread. This offset and the hashed one below are loaded separately, so
  // while the pipeline runs the pair need not belong to the same moment.
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.DataBufferChunkedUpToOffset: %u",
               write.DataBufferChunkedUpToOffset.load(std::memory_order_acquire));
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.DataBufferHashedUpToOffset: %u",
               write.DataBufferHashedUpToOffset.load(std::memory_order_acquire));
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.ChunkThreadContext:");
  rDbgPrv_LogClientChunkThreadContextType(RDBGPRV_NESTED(dump), &write.ChunkThreadContext);
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.HashThreadContext:");
  rDbgPrv_LogClientHashThreadContextType(RDBGPRV_NESTED(dump), &write.HashThreadContext);
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.MatchStoreThreadContext:");
  rDbgPrv_LogClientMatchStoreThreadContextType(RDBGPRV_NESTED(dump), &write.MatchStoreThreadContext);
  // A function pointer does not convert to void* implicitly, and %p expects a void*, hence the
  // explicit cast.
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.ExternalChunker: pCallbackContext = %p, fCallbackFunction = %p",
               write.ExternalChunker.pCallbackContext,
               reinterpret_cast<void*>(write.ExternalChunker.fCallbackFunction));
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.VarFixChunkSize: %u", write.VarFixChunkSize);
  // There is one chunking context pointer per buffer. The address is logged before the pointer is
  // handed on untested, so a null entry shows in the log under its own index.
  for (uint32_t i = 0; i < OSCLTPLN_MAX_BUFFERS; ++i) {
    RDBGPRV_LINE(dump, "LowBandwidthWriteSession.pChunkingTransactionContext [%u]: %p", i,
                 static_cast<const void*>(write.pChunkingTransactionContext[i]));
    rDbgPrv_LogClientChunkingContextType(RDBGPRV_NESTED(dump), write.pChunkingTransactionContext[i]);
  }
  // The conversion and the field type have to change together: %lu reads an unsigned long, and the
  // same holds for the other counters printed this way.
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.WriteStatistics.BytesWrittenToPipeline: %lu",
               write.WriteStatistics.BytesWrittenToPipeline);
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.WriteStatistics.TotalTimeInWritePipeline: %lu",
               write.WriteStatistics.TotalTimeInWritePipeline);
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.WriteStatistics.TotalSrvCommsThreadTime: %lu",
               write.WriteStatistics.TotalSrvCommsThreadTime);
  RDBGPRV_LINE(dump, "LowBandwidthWriteSession.WriteStatistics.TotalSrvCommsOperatonTime: %lu",
               write.WriteStatistics.TotalSrvCommsOperatonTime);
  // No label line is needed in front, because the statistics dump prints a RECORD heading itself.
  rDbgPrv_LogLowBWWritePipelineStatisticsType(RDBGPRV_NESTED(dump), &write.LowBandwidthStatistics);
}

// Has the same precondition as the low bandwidth version: the context dump has already done the
// checks. WritingToBufferId is printed here as a plain number, while the low bandwidth dump turns
// it into a name.
void dumpHighBWWrite(const rdbgprv::Dump& dump, const HighBandwidthWriteSessionType& write) {
  RDBGPRV_LINE(dump, "High Bandwidth Write Pipeline Context:");
  RDBGPRV_LINE(dump, "HighBandwidthWriteSession.BufferingMode: %d", static_cast<int>(write.BufferingMode));
  RDBGPRV_LINE(dump, "HighBandwidthWriteSession.WritingToBufferId: %u", write.WritingToBufferId);
  // The limit is cast to int so that the index can be signed, matching the %d in the label without
  // a comparison between signed and unsigned values.
  for (int i = 0; i < static_cast<int>(OSCLTPLN_MAX_BUFFERS); ++i) {
    RDBGPRV_LINE(dump, "HighBandwidthWriteSession.Buffer[%d]:", i);
    rDbgPrv_LogBufferType(RDBGPRV_NESTED(dump), &write.Buffer[i]);
  }
  RDBGPRV_LINE(dump, "HighBandwidthWriteSession.WriteThreadContext:");
  rDbgPrv_LogClientWriteThreadContextType(RDBGPRV_NESTED(dump), &write.WriteThreadContext);
  RDBGPRV_LINE(dump, "HighBandwidthWriteSession.WriteStatistics.BytesWrittenToPipeline: %lu",
               write.WriteStatistics.BytesWrittenToPipeline);
  RDBGPRV_LINE(dump, "HighBandwidthWriteSession.WriteStatistics.TotalTimeInWritePipeline: %lu",
               write.WriteStatistics.TotalTimeInWritePipeline);
  RDBGPRV_LINE(dump, "HighBandwidthWriteSession.WriteStatistics.TotalSrvCommsThreadTime: %lu",
               write.WriteStatistics.TotalSrvCommsThreadTime);
  RDBGPRV_LINE(dump, "HighBandwidthWriteSession.WriteStatistics.TotalSrvCommsOperatonTime: %lu",
               write.WriteStatistics.TotalSrvCommsOperatonTime);
}

// Logs two buffer records, the data buffer and the transport manifest buffer. Both are members, so
// their addresses are valid whenever the session is.
void dumpLowBWRead(const rdbgprv::Dump& dump, const LowBandwidthReadSessionType& read) {
  RDBGPRV_LINE(dump, "Low Bandwidth Read Pipeline Context:");
  RDBGPRV_LINE(dump, "LowBandwidthReadSession.BufferedMode: %s", yesNoLower(read.BufferedMode));
  RDBGPRV_LINE(dump, "LowBandwidthReadSession.Buffer:");
  rDbgPrv_LogBufferType(RDBGPRV_NESTED(dump), &read.Buffer);
  RDBGPRV_LINE(dump, "LowBandwidthReadSession.TransportManifestBuffer:");
  rDbgPrv_LogBufferType(RDBGPRV_NESTED(dump), &read.TransportManifestBuffer);
  // The two adjacent literals join into one format string, so the three arguments must follow the
  // order of the conversions across both pieces.
  RDBGPRV_LINE(dump,
               "LowBandwidthReadSession. SectionTransactionId : %u, MaximumSectionChunks : %u, "
               "BytesInDataBufferFromPreviousTransportReadBytesCall : %u",
               read.SectionTransactionId & 0xFFu, read.MaximumSectionChunks,
               read.BytesInDataBufferFromPreviousTransportReadBytesCall);
  RDBGPRV_LINE(dump, "LowBandwidthReadSession.ReadStatistics.BytesReadFromPipeline: %lu",
               read.ReadStatistics.BytesReadFromPipeline);
  RDBGPRV_LINE(dump, "LowBandwidthReadSession.ReadStatistics.TotalTimeInReadPipeline: %lu",
               read.ReadStatistics.TotalTimeInReadPipeline);
  RDBGPRV_LINE(dump, "LowBandwidthReadSession.ReadStatistics.TotalSrvCommsThreadTime: %lu",
               read.ReadStatistics.TotalSrvCommsThreadTime);
  RDBGPRV_LINE(dump, "LowBandwidthReadSession.ReadStatistics.TotalSrvCommsOperatonTime: %lu",
               read.ReadStatistics.TotalSrvCommsOperatonTime);
  // The read session keeps its counters in the same statistics type as the write session, so a
  // field added to that type has to make sense in the dumps of both directions.
  rDbgPrv_LogLowBWWritePipelineStatisticsType(RDBGPRV_NESTED(dump), &read.LowBandwidthStatistics);
}

// Differs from the low bandwidth read in having a single buffer and no section transaction or
// chunk statistics to report.
void dumpHighBWRead(const rdbgprv::Dump& dump, const HighBandwidthReadSessionType& read) {
  RDBGPRV_LINE(dump, "High Bandwidth Read Pipeline Context:");
  RDBGPRV_LINE(dump, "HighBandwidthReadSession.BufferedMode: %s", yesNoLower(read.BufferedMode));
  RDBGPRV_LINE(dump, "HighBandwidthReadSession.BytesInDataBufferFromPreviousTransportReadBytesCall: %u",
               read.BytesInDataBufferFromPreviousTransportReadBytesCall);
  RDBGPRV_LINE(dump, "HighBandwidthReadSession.Buffer:");
  rDbgPrv_LogBufferType(RDBGPRV_NESTED(dump), &read.Buffer);
  RDBGPRV_LINE(dump, "HighBandwidthReadSession.ReadStatistics.BytesReadFromPipeline: %lu",
               read.ReadStatistics.BytesReadFromPipeline);
  RDBGPRV_LINE(dump, "HighBandwidthReadSession.ReadStatistics.TotalTimeInReadPipeline: %lu",
               read.ReadStatistics.TotalTimeInReadPipeline);
  RDBGPRV_LINE(dump, "HighBandwidthReadSession.ReadStatistics.TotalSrvCommsThreadTime: %lu",
               read.ReadStatistics.TotalSrvCommsThreadTime);
  RDBGPRV_LINE(dump, "HighBandwidthReadSession.ReadStatistics.TotalSrvCommsOperatonTime: %lu",
               read.ReadStatistics.TotalSrvCommsOperatonTime);
  // This label carries no session prefix, and the read parent dump writes the same text. A reader
  // or script has to use the pipeline heading printed earlier to tell which session the time
  // belongs to.
  RDBGPRV_LINE(dump, "TotalGetExtentRegionsTime: %lu", read.TotalGetExtentRegionsTime);
}

// The sections session of modes 5 and 6; only the context dump calls it,
// with a record that is always there.
void rDbgPrv_LogRawReadWritePipelineContextType(RDBGPRV_DUMP_ARGS, const RawReadWritePipelineContextType* pRaw) {
  // The names context and level used below do not appear in the visible parameter list; they come
  // from the RDBGPRV_ macros. The dump object declared here is what the RDBGPRV_LINE calls write
  // through.
  RDBGPRV_DUMP(dump);
  // The message for a null record is left empty because the caller passes the address of a member.
  // The result of begin is not used; the log level test that follows decides whether to go on.
  dump.begin(pRaw, "", __LINE__);
  if (!osCltTbl_CheckWillLog(context, level)) return;
  const RawReadWritePipelineContextType& raw = *pRaw;
  RDBGPRV_LINE(dump, "Raw ReadWrite Pipeline Context:");
  RDBGPRV_LINE(dump, "RawReadWritePipeline.TransportManifestBuffer:");
  rDbgPrv_LogBufferType(RDBGPRV_NESTED(dump), &raw.TransportManifestBuffer);
  RDBGPRV_LINE(dump, "RawReadWritePipeline.TransportChunkDataBuffer:");
  rDbgPrv_LogBufferType(RDBGPRV_NESTED(dump), &raw.TransportChunkDataBuffer);
  RDBGPRV_LINE(dump, "RawReadWritePipeline. MaximumSectionChunks : %u, MaximumSectionSize : %u",
               raw.MaximumSectionChunks, raw.MaximumSectionSize);
  RDBGPRV_LINE(dump, "RawReadWritePipeline.NextTransactionOffset : %lu", raw.NextTransactionOffset);
  RDBGPRV_LINE(dump,
               "RawReadWritePipeline. NextSectionTransactionId : %u, NumActiveSectionTransactions : %u, "
               "OverlappingTransactionsMax : %u",
               raw.NextSectionTransactionId, raw.NumActiveSectionTransactions, raw.OverlappingTransactionsMax);
  RDBGPRV_LINE(dump, "RawReadWritePipeline. NextFreeSlotIndex : %u, NextIncompleteSlotIndex : %u",
               raw.NextFreeSlotIndex, raw.NextIncompleteSlotIndex);
  // Walks the whole fixed table instead of the range between the two slot indexes above, so
  // configured slots are found wherever they lie. The label carries the real slot number: with
  // slots 0 and 2 configured, the log shows 0 and 2, not 0 and 1.
  for (uint32_t slot = 0; slot < OSCLTPLN_MAX_SECTION_TRANSACTIONS; ++slot) {
    // Free slots are skipped here because the transaction dump would otherwise write its "not
    // configured" line for every one of them.
    if (!raw.SectionTransaction[slot].Configured) continue;
    RDBGPRV_LINE(dump, "RawReadWritePipeline.SectionTransaction : %u", slot);
    rDbgPrv_LogSectionTransactionType(RDBGPRV_NESTED(dump), &raw.SectionTransaction[slot]);
  }
  // The write sections and read sections modes share this record, so the labels say "Written" and
  // "WritePipeline" for a read as well. The heading printed by the context dump tells the
  // direction.
  RDBGPRV_LINE(dump, "RawReadWritePipeline.PipelineStatistics.BytesWrittenToPipeline: %lu",
               raw.PipelineStatistics.BytesWrittenToPipeline);
  RDBGPRV_LINE(dump, "RawReadWritePipeline.PipelineStatistics.TotalTimeInWritePipeline: %lu",
               raw.PipelineStatistics.TotalTimeInWritePipeline);
  RDBGPRV_LINE(dump, "RawReadWritePipeline.PipelineStatistics.TotalSrvCommsThreadTime: %lu",
               raw.PipelineStatistics.TotalSrvCommsThreadTime);
  RDBGPRV_LINE(dump, "RawReadWritePipeline.PipelineStatistics.TotalSrvCommsOperatonTime: %lu",
               raw.PipelineStatistics.TotalSrvCommsOperatonTime);
  RDBGPRV_LINE(dump, "RawReadWritePipeline.LowBandwidthStatistics:");
  rDbgPrv_LogLowBWWritePipelineStatisticsType(RDBGPRV_NESTED(dump), &raw.LowBandwidthStatistics);
}

// Prints the clone counters first and then the key and extent pairs collected in the array.
void dumpClone(const rdbgprv::Dump& dump, const CloneExtentSessionType& clone) {
  RDBGPRV_LINE(dump, "Clone Extent Pipeline Context:");
  RDBGPRV_LINE(dump, "CloneExtentSession.CloneExtentCacheSize: %u", clone.CloneExtentCacheSize);
  RDBGPRV_LINE(dump, "CloneExtentSession.CloneStatistics.BytesProcessedByPipeline: %lu",
               clone.CloneStatistics.BytesProcessedByPipeline);
  RDBGPRV_LINE(dump, "CloneExtentSession.CloneStatistics.TotalTimeInReadPipeline: %lu",
               clone.CloneStatistics.TotalTimeInReadPipeline);
  RDBGPRV_LINE(dump, "CloneExtentSession.CloneStatistics.TotalSrvCommsOperatonTime: %lu",
               clone.CloneStatistics.TotalSrvCommsOperatonTime);
  RDBGPRV_LINE(dump, "CloneExtentSession.ObjectKeyExtentArrayIndex: %u", clone.ObjectKeyExtentArrayIndex);
  // ObjectKeyExtentArrayIndex serves as the number of entries to print, so a value of 3 lists
  // entries 0, 1 and 2. The pointer test sits in the loop condition, so a null array prints no
  // entries even when the index is above zero.
  for (uint32_t i = 0; clone.pObjectKeyExtentArray && i < clone.ObjectKeyExtentArrayIndex; ++i) {
    const ObjectKeyExtent& e = clone.pObjectKeyExtentArray[i];
    // The %.*s conversion consumes two arguments, the clamped length and then the text, so they
    // must stay next to each other and in this order.
    RDBGPRV_LINE(dump,
                 "CloneExtentSession.pObjectKeyExtentArray. Entry : %u, ObjectKey : %.*s, ObjectExtent.Offset : %lu, "
                 "ObjectExtent.Size : %lu",
                 i, keyLength(e.ObjectKey), e.ObjectKey.String, e.ObjectExtent.Offset,
                 e.ObjectExtent.Size);
  }
}

// Called for the high bandwidth parent mode; the low bandwidth parent mode gets no session dump
// and shows just its mode line.
void dumpReadParent(const rdbgprv::Dump& dump, const HighBandwidthReadParentExtentSessionType& read) {
  RDBGPRV_LINE(dump, "Read Parent Extent Pipeline Context:");
  RDBGPRV_LINE(dump, "Read Parent Extent Buffer:");
  rDbgPrv_LogBufferType(RDBGPRV_NESTED(dump), &read.Buffer);
  RDBGPRV_LINE(dump, "HighBandwidthReadParentExtentSession.ReadStatistics.BytesReadFromPipeline: %lu",
               read.ReadStatistics.BytesReadFromPipeline);
  RDBGPRV_LINE(dump, "HighBandwidthReadParentExtentSession.ReadStatistics.TotalTimeInReadPipeline: %lu",
               read.ReadStatistics.TotalTimeInReadPipeline);
  RDBGPRV_LINE(dump, "HighBandwidthReadParentExtentSession.ReadStatistics.TotalSrvCommsThreadTime: %lu",
               read.ReadStatistics.TotalSrvCommsThreadTime);
  RDBGPRV_LINE(dump, "HighBandwidthReadParentExtentSession.ReadStatistics.TotalSrvCommsOperatonTime: %lu",
               read.ReadStatistics.TotalSrvCommsOperatonTime);
  RDBGPRV_LINE(dump, "TotalGetExtentRegionsTime: %lu", read.TotalGetExtentRegionsTime);
}

// Takes a pointer, unlike the other session helpers, because the pipeline context holds this
// session by pointer instead of as a member.
void dumpOverlapped(const rdbgprv::Dump& dump, const HighBWReadOverlappedExtentSessionType* session) {
  RDBGPRV_LINE(dump, "Overlapped Read Extent Pipeline Context:");
  // The test comes after the heading on purpose of order: a null session leaves the heading alone
  // in the log, and the caller then carries on with the shared fields.
  if (!session) return;
  const HighBWReadOverlappedExtentSessionType& s = *session;
  // Passed as the first %s argument of the lines below, so each of those formats must start with a
  // matching %s and the other arguments shift by one.
  constexpr const char* kPrefix = "HighBandwidthReadOverlappedExtentSession";
  RDBGPRV_LINE(dump, "Read Parent Extent Buffer:");
  rDbgPrv_LogBufferType(RDBGPRV_NESTED(dump), &s.Buffer);
  RDBGPRV_LINE(dump, "%s.ReadStatistics.BytesReadFromPipeline: %lu", kPrefix, s.ReadStatistics.BytesReadFromPipeline);
  RDBGPRV_LINE(dump, "%s.ReadStatistics.TotalTimeInReadPipeline: %lu", kPrefix,
               s.ReadStatistics.TotalTimeInReadPipeline);
  RDBGPRV_LINE(dump, "%s.ReadStatistics.TotalSrvCommsThreadTime: %lu", kPrefix,
               s.ReadStatistics.TotalSrvCommsThreadTime);
  RDBGPRV_LINE(dump, "%s.ReadStatistics.TotalSrvCommsOperatonTime: %lu", kPrefix,
               s.ReadStatistics.TotalSrvCommsOperatonTime);
  RDBGPRV_LINE(dump, "%s.TxThreadStatus: %d", kPrefix, s.TxThreadStatus);
  RDBGPRV_LINE(dump, "%s.RxThreadStatus: %d", kPrefix, s.RxThreadStatus);
  RDBGPRV_LINE(dump, "%s.ActiveThreads: %u", kPrefix, s.ActiveThreads);
  RDBGPRV_LINE(dump, "%s.EndPipelineNoNewRequests: %s", kPrefix, trueFalse(s.EndPipelineNoNewRequests));
  RDBGPRV_LINE(dump, "%s.EndPipelineAllRequestsSent: %s", kPrefix, trueFalse(s.EndPipelineAllRequestsSent));
  RDBGPRV_LINE(dump, "%s.EndPipelineAllResponsesReceived: %s", kPrefix, trueFalse(s.EndPipelineAllResponsesReceived));
  RDBGPRV_LINE(dump, "%s.RequestArraySize: %u", kPrefix, s.RequestArraySize);
  // As in the clone dump, a null array ends the loop at once whatever the size says. Otherwise all
  // RequestArraySize entries are printed, including those whose state is Unconfigured.
  for (uint32_t r = 0; s.pRequestArray && r < s.RequestArraySize; ++r) {
    const OverlappedReadRequestEntry& entry = s.pRequestArray[r];
    const ReadOverlappedExtentRequest& request = entry.Response.Request;
    const ObjectKeyExtent& e = request.ObjectKeyExtent;
    // The state is written both as a name and as a number, so a value without a name can still be
    // identified: 7 appears as "Unknown (7)".
    RDBGPRV_LINE(dump, "%s.pRequestArray[%u].State: %s (%d)", kPrefix, r,
                 osCltPln_OverlappedRequestStateToString(entry.State), static_cast<int>(entry.State));
    RDBGPRV_LINE(dump, "%s.pRequestArray[%u].Response.Status: %d", kPrefix, r, entry.Response.Status);
    // The extent is written as [size]key+offset+length, so the key "abc" at offset 4096 with
    // length 512 reads [3]abc+4096+512. The size in brackets is the raw StringSize while the text
    // uses the clamped length, so an oversized value still shows in the log.
    RDBGPRV_LINE(dump,
                 "%s.pRequestArray[%u].Response.Request: ObjectKeyExtent=[%u]%.*s+%lu+%lu, RequestedData=%p+%u, "
                 "fCompletionCallback=%p, pUserContext=%p",
                 kPrefix, r, e.ObjectKey.StringSize, keyLength(e.ObjectKey), e.ObjectKey.String,
                 e.ObjectExtent.Offset, e.ObjectExtent.Size, request.RequestedData.pBufferLocation,
                 request.RequestedData.BufferSize, reinterpret_cast<void*>(request.fCompletionCallback),
                 request.pUserContext);
    RDBGPRV_LINE(dump, "%s.pRequestArray[%u].SubRequestCount: %d", kPrefix, r,
                 static_cast<int>(entry.SubRequestCount));
    // The subrequests belong to the request of the outer loop and are numbered from zero within
    // it, so both r and i are needed to identify a line. A null pSubRequests prints none, even
    // with a count above zero.
    for (uint32_t i = 0; entry.pSubRequests && i < entry.SubRequestCount; ++i) {
      const OverlappedReadSubRequest& sub = entry.pSubRequests[i];
      const ObjectKeyExtent& se = sub.ObjectKeyExtent;
      // State, status code, extent and user buffer are those of the subrequest itself and can
      // differ from the values logged for its parent request.
      RDBGPRV_LINE(dump,
                   "%s.pRequestArray[%u].pSubRequests[%u]: State=%s (%d), StatusCode=%d, ObjectKeyExtent=[%u]%.*s+%lu+"
                   "%lu, UserBuffer=%p+%u, SlotNumber=%u, LatencyMicroseconds=%lu",
                   kPrefix, r, i, osCltPln_OverlappedRequestStateToString(sub.State), static_cast<int>(sub.State),
                   sub.StatusCode, se.ObjectKey.StringSize, keyLength(se.ObjectKey), se.ObjectKey.String,
                   se.ObjectExtent.Offset, se.ObjectExtent.Size, sub.UserBuffer.pBufferLocation,
                   sub.UserBuffer.BufferSize, sub.SlotNumber, sub.LatencyMicroseconds);
    }
  }
  RDBGPRV_LINE(dump, "%s.ServerSlotCount: %u", kPrefix, s.ServerSlotCount);
  // Hexadecimal makes the single bits readable: 0x5 means that bits 0 and 2 are set.
  RDBGPRV_LINE(dump, "%s.ServerSlotBitMask: 0x%lx", kPrefix, s.ServerSlotBitMask);
  RDBGPRV_LINE(dump, "%s.PendingSubRequestCount: %u", kPrefix, s.PendingSubRequestCount);
  RDBGPRV_LINE(dump, "%s.RunningSubRequestCount: %u", kPrefix, s.RunningSubRequestCount);
  RDBGPRV_LINE(dump, "%s.CompletedRequestCount: %u", kPrefix, s.CompletedRequestCount);
  // Just the head address is logged; the list is not followed.
  RDBGPRV_LINE(dump, "%s.pFreeList : %p", kPrefix, static_cast<const void*>(s.pFreeList));
  RDBGPRV_LINE(dump, "%s.OverlappedReadStatistics:", kPrefix);
  rDbgPrv_LogClientOverlappedReadStatisticsType(RDBGPRV_NESTED(dump), &s.OverlappedReadStatistics);
  RDBGPRV_LINE(dump, "%s.RequestsInFlightTime: %lu", kPrefix, s.RequestsInFlightTime);
  RDBGPRV_LINE(dump, "%s.BytesProcessedByPipeline: %lu", kPrefix, s.BytesProcessedByPipeline);
}

}  // namespace

// Serves requests and subrequests alike, since both use the same state numbers. The returned
// literals stay valid for the life of the program, and an unlisted number gives "Unknown" instead
// of a null pointer, so the result can go straight into a %s.
const char* osCltPln_OverlappedRequestStateToString(uint32_t state) {
  switch (state) {
    case 0:
      return "Unconfigured";
    case 1:
      return "Pending";
    case 2:
      return "Running";
    case 3:
      return "Completed";
    default:
      return "Unknown";
  }
}

void rDbgPrv_LogClientWriteThreadContextType(RDBGPRV_DUMP_ARGS,
                                             const ClientWriteThreadContextType* pClientWriteThreadContext) {
  RDBGPRV_DUMP(dump);
  // begin is called even for a null pointer, together with the text meant for that case. It has to
  // come before the test below, which would otherwise return with nothing said about the missing
  // record.
  dump.begin(pClientWriteThreadContext, "pClientWriteThreadContext is passed as NULL in function ", __LINE__);
  // The pointer is tested first, so the log is not asked about a record that is missing, and both
  // tests come before the reference is bound.
  if (!pClientWriteThreadContext || !osCltTbl_CheckWillLog(context, level)) return;
  const ClientWriteThreadContextType& thread = *pClientWriteThreadContext;
  RDBGPRV_LINE(dump, "pClientWriteThreadContext RECORD:");
  RDBGPRV_LINE(dump, "Wait for write thread to join: %s", yesNoLower(thread.JoinPending));
  RDBGPRV_LINE(dump, "Thread error code = %d", thread.ThreadErrorCode);
  RDBGPRV_LINE(dump, "Write offset = %lu", thread.WriteOffset);
  RDBGPRV_LINE(dump, "WriteBufferInfo:");
  rDbgPrv_LogBufferType(RDBGPRV_NESTED(dump), &thread.WriteBufferInfo);
  // The cast makes the argument fit %d whatever integer type the field has.
  RDBGPRV_LINE(dump, "WriteDataContainingBufferSize = %d", static_cast<int>(thread.WriteDataContainingBufferSize));
}

// Can be called for any slot of the transaction table, in use or not, because it tests Configured
// itself. The sections dump filters free slots beforehand, so the short form below matters to
// other callers.
void rDbgPrv_LogSectionTransactionType(RDBGPRV_DUMP_ARGS, const SectionTransactionType* pSectionTransaction) {
  RDBGPRV_DUMP(dump);
  dump.begin(pSectionTransaction, "pSectionTransaction is passed as NULL in function ", __LINE__);
  if (!pSectionTransaction || !osCltTbl_CheckWillLog(context, level)) return;
  const SectionTransactionType& t = *pSectionTransaction;
  // An unconfigured slot gets this single line, and its remaining fields, including the chunking
  // context pointer, are left unread.
  if (!t.Configured) {
    RDBGPRV_LINE(dump, "Section Transaction is not configured.");
    return;
  }
  RDBGPRV_LINE(dump, "SectionTransactionId : %u.", t.SectionTransactionId);
  RDBGPRV_LINE(dump, "SectionOffset : %lu, SectionSize : %u.", t.SectionOffset, t.SectionSize);
  RDBGPRV_LINE(dump, "NumChunksInSection : %u, NumUnmatchedChunksInSection : %u.", t.NumChunksInSection,
               t.NumUnmatchedChunksInSection);
  RDBGPRV_LINE(dump, "SectionTransactionContext.pSectionChunkingTransactionContext");
  // The context is held by pointer and is passed on without a test here.
  rDbgPrv_LogClientChunkingContextType(RDBGPRV_NESTED(dump), t.pSectionChunkingTransactionContext);
}

// The low bandwidth write dump uses this one and the match store thread dump the next. Both accept
// the same ids, and the different fallback texts show in the log which kind of id was wrong.
const char* osCltPln_WritingBufferIdToString(uint32_t bufferId) { return bufferIdText(bufferId, "Invalid buffer id"); }
const char* osCltPln_MatchBufferIdToString(uint32_t bufferId) {
  return bufferIdText(bufferId, "Invalid match buffer id");
}

// Reached from the low bandwidth write dump with the address of a member, but it also copes with a
// null pointer from another caller.
void rDbgPrv_LogClientChunkThreadContextType(RDBGPRV_DUMP_ARGS,
                                             const ClientChunkThreadContextType* pClientChunkThreadContext) {
  RDBGPRV_DUMP(dump);
  dump.begin(pClientChunkThreadContext, "pClientChunkThreadContext is passed as NULL in function ", __LINE__);
  if (!pClientChunkThreadContext || !osCltTbl_CheckWillLog(context, level)) return;
  const ClientChunkThreadContextType& thread = *pClientChunkThreadContext;
  RDBGPRV_LINE(dump, "pChunkThreadContext RECORD:");
  // The hash thread dump prints exactly the same sentence, so the RECORD heading above is what
  // tells the two threads apart.
  RDBGPRV_LINE(dump, "Wait for chunk hash thread to join: %s", yesNoLower(thread.JoinPending));
  RDBGPRV_LINE(dump, "Thread error code = %d", thread.ThreadErrorCode);
  RDBGPRV_LINE(dump, "Chunk target offset = %lu", thread.ChunkTargetOffset);
  RDBGPRV_LINE(dump, "isEndOfData: %s", yesNoLower(thread.IsEndOfData));
}

// Follows the same steps as the chunk thread dump, with just the join flag and the error code to
// report.
void rDbgPrv_LogClientHashThreadContextType(RDBGPRV_DUMP_ARGS,
                                            const ClientHashThreadContextType* pClientHashThreadContext) {
  RDBGPRV_DUMP(dump);
  dump.begin(pClientHashThreadContext, "pClientHashThreadContext is passed as NULL in function ", __LINE__);
  if (!pClientHashThreadContext || !osCltTbl_CheckWillLog(context, level)) return;
  RDBGPRV_LINE(dump, "pHashThreadContext RECORD:");
  RDBGPRV_LINE(dump, "Wait for chunk hash thread to join: %s", yesNoLower(pClientHashThreadContext->JoinPending));
  RDBGPRV_LINE(dump, "Thread error code = %d", pClientHashThreadContext->ThreadErrorCode);
}

void rDbgPrv_LogClientMatchStoreThreadContextType(
    RDBGPRV_DUMP_ARGS, const ClientMatchStoreThreadContextType* pClientMatchStoreThreadContext) {
  RDBGPRV_DUMP(dump);
  dump.begin(pClientMatchStoreThreadContext, "pClientMatchStoreThreadContext is passed as NULL in function ", __LINE__);
  // begin has run by now, so returning here for a null pointer does not lose the message given to
  // it.
  if (!pClientMatchStoreThreadContext || !osCltTbl_CheckWillLog(context, level)) return;
  const ClientMatchStoreThreadContextType& thread = *pClientMatchStoreThreadContext;
  RDBGPRV_LINE(dump, "pMatchStoreThreadContext RECORD:");
  RDBGPRV_LINE(dump, "Wait for match store thread to join: %s", yesNoLower(thread.JoinPending));
  RDBGPRV_LINE(dump, "Thread error code = %d", thread.ThreadErrorCode);
  RDBGPRV_LINE(dump, "Section transaction Id = %u", thread.SectionTransactionId & 0xFFu);
  RDBGPRV_LINE(dump, "Section offset = %lu", thread.SectionOffset);
  RDBGPRV_LINE(dump, "Section size = %lu", thread.SectionSize);
  RDBGPRV_LINE(dump, "MatchStore BufferId:");
  // The name goes out as a line of its own below its label, so a search for the label has to
  // include the line after it.
  dump.text(__LINE__, osCltPln_MatchBufferIdToString(thread.MatchStoreBufferId));
}

void rDbgPrv_LogReadOverlappedExtentRequest(RDBGPRV_DUMP_ARGS, const ReadOverlappedExtentRequest* pRequest) {
  RDBGPRV_DUMP(dump);
  // The result of begin is the sole guard before pRequest is dereferenced; there is no separate
  // log level question as in the thread dumps.
  if (!dump.begin(pRequest, "pRequestArray is passed as NULL in function ", __LINE__)) return;
  const ObjectKeyExtent& extent = pRequest->ObjectKeyExtent;
  // The key is printed with a plain %s, which needs terminated text, so it goes through keyText
  // and not straight from the String array. The overlapped session dump solves the same problem
  // with keyLength and %.*s.
  RDBGPRV_LINE(dump,
               "pRequest: ObjectKey=%s (%u), ObjectExtent=%lu+%lu, RequestedData=%p+%u, fCompletionCallback=%p, pUserContext=%p",
               rdbgprv::keyText(extent.ObjectKey).text, extent.ObjectKey.StringSize, extent.ObjectExtent.Offset,
               extent.ObjectExtent.Size, pRequest->RequestedData.pBufferLocation, pRequest->RequestedData.BufferSize,
               reinterpret_cast<void*>(pRequest->fCompletionCallback), pRequest->pUserContext);
}

// Used for the low bandwidth write, low bandwidth read and sections sessions. Times and call
// counts are logged as raw totals with no averages, so a count of zero needs no special case; a
// total of 1000 over 4 calls is left to the reader to turn into 250.
void rDbgPrv_LogLowBWWritePipelineStatisticsType(RDBGPRV_DUMP_ARGS,
                                                 const LowBWWritePipelineStatisticsType* pLowBandwidthStatistics) {
  RDBGPRV_DUMP(dump);
  // One test covers everything here: the record is read just when begin returns true.
  if (!dump.begin(pLowBandwidthStatistics, "pLowBandwidthStatistics is passed as NULL in function ", __LINE__)) return;
  const LowBWWritePipelineStatisticsType& s = *pLowBandwidthStatistics;
  RDBGPRV_LINE(dump, "pLowBandwidthStatistics RECORD:");
  RDBGPRV_LINE(dump, "TotalChunkingTime = %lu", s.TotalChunkingTime);
  RDBGPRV_LINE(dump, "ChunkingCallCount = %lu", s.ChunkingCallCount);
  RDBGPRV_LINE(dump, "TotalHashingTime = %lu", s.TotalHashingTime);
  RDBGPRV_LINE(dump, "HashingCallCount = %lu", s.HashingCallCount);
  RDBGPRV_LINE(dump, "TotalPopulateManifestBufferTime = %lu", s.TotalPopulateManifestBufferTime);
  RDBGPRV_LINE(dump, "PopulateManifestBufferCallCount = %lu", s.PopulateManifestBufferCallCount);
  RDBGPRV_LINE(dump, "TotalMarkNewChunksTime = %lu", s.TotalMarkNewChunksTime);
  RDBGPRV_LINE(dump, "MarkNewChunksCallCount = %lu", s.MarkNewChunksCallCount);
  RDBGPRV_LINE(dump, "TotalChunkCompressionTime = %lu", s.TotalChunkCompressionTime);
  RDBGPRV_LINE(dump, "CompressionCallCount = %lu", s.CompressionCallCount);
  RDBGPRV_LINE(dump, "TotalPopulateChunkBufferTime = %lu", s.TotalPopulateChunkBufferTime);
  RDBGPRV_LINE(dump, "PopulateChunkBufferCallCount = %lu", s.PopulateChunkBufferCallCount);
  RDBGPRV_LINE(dump, "TotalBidSectionManifestTime = %lu", s.TotalBidSectionManifestTime);
  RDBGPRV_LINE(dump, "BidSectionManifestCallCount = %lu", s.BidSectionManifestCallCount);
  RDBGPRV_LINE(dump, "TotalMatchSectionManifestTime = %lu", s.TotalMatchSectionManifestTime);
  RDBGPRV_LINE(dump, "MatchSectionManifestCallCount = %lu", s.MatchSectionManifestCallCount);
  RDBGPRV_LINE(dump, "TotalStoreSectionTime = %lu", s.TotalStoreSectionTime);
  RDBGPRV_LINE(dump, "StoreSectionCallCount = %lu", s.StoreSectionCallCount);
  // This time has no call count beside it, unlike the totals above, so no average can be worked
  // out from the log.
  RDBGPRV_LINE(dump, "TotalGetExtentRegionsTime = %lu", s.TotalGetExtentRegionsTime);
  RDBGPRV_LINE(dump, "TotalGetSectionManifestTime = %lu", s.TotalGetSectionManifestTime);
  RDBGPRV_LINE(dump, "GetSectionManifestCallCount = %lu", s.GetSectionManifestCallCount);
  RDBGPRV_LINE(dump, "TotalGetSectionChunksTime = %lu", s.TotalGetSectionChunksTime);
  RDBGPRV_LINE(dump, "GetSectionChunksCallCount = %lu", s.GetSectionChunksCallCount);
  RDBGPRV_LINE(dump, "TotalChunkHashThreadTime = %lu", s.TotalChunkHashThreadTime);
  RDBGPRV_LINE(dump, "NumberOfTransactionsStarted = %lu", s.NumberOfTransactionsStarted);
  RDBGPRV_LINE(dump, "NumberOfTransactionsEnded = %lu", s.NumberOfTransactionsEnded);
}

void rDbgPrv_LogClientPipelineContextType(RDBGPRV_DUMP_ARGS, const ClientPipelineContextType* pClientPipelineContext) {
  RDBGPRV_DUMP(dump);
  dump.begin(pClientPipelineContext, "pClientPipelineContext is passed as NULL in function ", __LINE__);
  // One question to the log before anything more: a refused dump costs nothing else.
  if (!pClientPipelineContext || !osCltTbl_CheckWillLog(context, level)) return;
  const ClientPipelineContextType& pipeline = *pClientPipelineContext;
  RDBGPRV_LINE(dump, "pClientPipelineContext RECORD:");
  // Copied once, so the range test, the table lookup and the switch all work on the same value.
  // Being unsigned, it needs no test for negative numbers before it is used as an index.
  const uint32_t mode = pipeline.PipelineMode;
  // The table has 12 entries, so mode 11 is the last one accepted and 12 is reported as invalid.
  // The test must stay ahead of the lookup in the else branch. An invalid mode does not end the
  // dump; the shared fields after the switch are still printed.
  if (mode == OSCLT_PIPELINE_MODE_NONE || mode >= std::size(kModeLines)) {
    RDBGPRV_LINE(dump, "Invalid PipelineMode");
  } else {
    dump.text(__LINE__, kModeLines[mode]);
    // The mode decides which session member is read, and the sessions of other modes are left
    // untouched.
    switch (mode) {
      case OSCLT_PIPELINE_MODE_LOW_BW_WRITE:
        dumpLowBWWrite(dump, pipeline.LowBandwidthWriteSession);
        break;
      case OSCLT_PIPELINE_MODE_HIGH_BW_WRITE:
        dumpHighBWWrite(dump, pipeline.HighBandwidthWriteSession);
        break;
      case OSCLT_PIPELINE_MODE_LOW_BW_READ:
        dumpLowBWRead(dump, pipeline.LowBandwidthReadSession);
        break;
      case OSCLT_PIPELINE_MODE_HIGH_BW_READ:
        dumpHighBWRead(dump, pipeline.HighBandwidthReadSession);
        break;
      // Both section modes print the same record with the same function, so this heading and the
      // one in the next case are what separates them.
      case OSCLT_PIPELINE_MODE_WRITE_SECTIONS:
        RDBGPRV_LINE(dump, "Write Section Pipeline Context:");
        rDbgPrv_LogRawReadWritePipelineContextType(RDBGPRV_NESTED(dump), &pipeline.RawReadWritePipeline);
        break;
      case OSCLT_PIPELINE_MODE_READ_SECTIONS:
        RDBGPRV_LINE(dump, "Read Section Pipeline Context:");
        rDbgPrv_LogRawReadWritePipelineContextType(RDBGPRV_NESTED(dump), &pipeline.RawReadWritePipeline);
        break;
      case OSCLT_PIPELINE_MODE_CLONE_EXTENT:
        dumpClone(dump, pipeline.CloneExtentSession);
        break;
      case OSCLT_PIPELINE_MODE_HIGH_BW_READ_PARENT_EXTENT:
        dumpReadParent(dump, pipeline.HighBandwidthReadParentExtentSession);
        break;
      // The session pointer is passed without a test because dumpOverlapped accepts null.
      case OSCLT_PIPELINE_MODE_HIGH_BW_OVERLAPPED_READ:
        dumpOverlapped(dump, pipeline.pHighBandwidthReadOverlappedExtentSession);
        break;
      default:  // modes 8 and 10: the mode line alone
        break;
    }
  }
  // Printed for every context that gets this far, whatever its mode, since the code from here on
  // stands outside the mode test.
  rDbgPrv_LogStorageModeType(RDBGPRV_NESTED(dump), &pipeline.StorageMode);
  RDBGPRV_LINE(dump, "ThreadCount = %u", pipeline.ThreadCount);
  RDBGPRV_LINE(dump, "DataBufferSize = %u", pipeline.DataBufferSize);
  RDBGPRV_LINE(dump, "DataBufferOffset = %u", pipeline.DataBufferOffset);
  RDBGPRV_LINE(dump, "DataBufferObjectOffset = %lu", pipeline.DataBufferObjectOffset);
  // The credentials are held by pointer and handed on untested; which of their fields reach the
  // log is decided in that function.
  rDbgPrv_LogCredentialsType(RDBGPRV_NESTED(dump), pipeline.pClientCredentials);
  // Logs the address alone, without reading what it points to.
  RDBGPRV_LINE(dump, "pTeamingDataContext: %p", static_cast<const void*>(pipeline.pTeamingDataContext));
}
