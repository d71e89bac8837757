// The data-session state machine: every operation that moves data, changes a
// session's mode or touches a parent object is raised here as a numbered event
// with an argument record. The machine admits or refuses the event by the
// session's state, runs it against the running pipeline or the teaming layer,
// moves the session between modes and puts it into Error when a failure leaves
// it unusable. Every call runs with the session's SessionMutex held.
#pragma once

#include <cstdint>

#include "mod_chunker/ClientChunker.h"
#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"
#include "mod_pipeline/PipelineOverlappedRead.h"
#include "mod_teaming/ClientTeamingTypes.h"
#include "mod_transport/CopyJobRecords.h"
#include "mod_transport/DataTransport.h"
#include "mod_transport/ObjectRecords.h"
#include "mod_transport/StatisticsRecords.h"

struct ClientDataSessionContextType;
struct ClientPipelineContextType;

// The value of a session's CurrentState: Idle, the mode of the same number as
// its PipelineModeType, or Error.
enum class DataSessionState : uint32_t {
  Idle = 0,
  LowBWWrite = 1,
  HighBWWrite = 2,
  LowBWRead = 3,
  HighBWRead = 4,
  WriteSection = 5,
  ReadSection = 6,
  CloneExtent = 7,
  LowBWReadParentExtent = 8,  // never entered
  HighBWReadParentExtent = 9,
  LowBWOverlappedReadExtent = 10,  // never entered
  HighBWOverlappedReadExtent = 11,
  Error = 12,
};
inline constexpr uint32_t toU32(DataSessionState state) { return static_cast<uint32_t>(state); }

enum class DataSessionEvent : uint32_t {
  EndMode = 0,
  StartLowBWWrite = 1,
  StartHighBWWrite = 2,
  StartLowBWRead = 3,
  StartHighBWRead = 4,
  StartWriteSection = 5,
  StartReadSection = 6,
  StartCloneExtent = 7,
  StartLowBWReadParentExtent = 8,
  StartHighBWReadParentExtent = 9,
  StartLowBWOverlappedReadExtent = 10,
  StartHighBWOverlappedReadExtent = 11,
  WriteBytes = 12,
  ReadBytes = 13,
  MatchSectionManifest = 14,
  StoreSection = 15,
  GetSectionManifest = 16,
  GetSectionChunks = 17,
  CloneExtent = 18,
  ReadParentExtent = 19,
  ReadOverlappedExtent = 20,
  AsyncSubmit = 21,
  AsyncGetEvent = 22,
  OpenParent = 23,
  CloseParent = 24,
  Flush = 25,
  Close = 26,
  TeamedObjectGetExtentRegions = 27,
  VerifyExtent = 28,
};
inline constexpr uint32_t OSCLT_DATA_SESSION_EVENT_COUNT = 29;
inline constexpr uint32_t toU32(DataSessionEvent event) { return static_cast<uint32_t>(event); }

// Argument records, one per event (or per pair of events of the same shape).
// The raiser zero-fills one on its stack; the machine reads it, and writes
// through its pointers, only during the call.

struct EndModeEventParameters {  // 0
  uint8_t SkipFlush;             // 1: leave the mode without an object flush
};
struct StartLowBWWriteEventParameters {  // 1
  uint64_t Offset;
  uint32_t DataBufferSize;
  uint8_t Truncate;
  ExternalChunkerType ExternalChunker;  // zero when absent
  CAStatisticsType* pCAStatistics;      // may be null
  uint16_t VarFixChunkSize;
};
struct StartHighBWWriteEventParameters {  // 2
  uint64_t Offset;
  uint32_t DataBufferSize;
  uint8_t Truncate;
};
struct StartReadBytesEventParameters {  // 3, 4
  uint64_t Offset;
  uint32_t DataBufferSize;
};
struct StartWriteSectionEventParameters {  // 5
  uint64_t Offset;
  uint32_t RequestedSectionSize;
  uint16_t RequestedMaximumOverlappingSectionTransactions;
  uint32_t* pMaximumSectionChunks;  // receives the chunks per section
  uint8_t Truncate;
};
struct StartReadSectionEventParameters {  // 6
  uint64_t Offset;
  uint32_t RequestedSectionSize;
  uint16_t RequestedMaximumOverlappingSectionTransactions;
  uint32_t* pMaximumSectionChunks;
};
struct StartCloneExtentEventParameters {  // 7
  uint64_t Offset;
  uint8_t Truncate;
  uint32_t MaximumCachedParentObjectExtents;
};
struct StartReadParentExtentEventParameters {  // 8, 9
  uint32_t DataBufferSize;
};
struct StartOverlappedReadExtentEventParameters {  // 10, 11
  uint32_t DataBufferSize;
  uint32_t MaximumQueuedRequests;
  uint32_t RequestedMaximumRequestsInFlight;
};
struct BytesEventParameters {  // 12, 13: one piece
  BufferType* pBuffer;
};
struct MatchSectionManifestEventParameters {  // 14
  uint64_t SectionOffset;
  uint32_t SectionSize;
  uint32_t SectionManifestArraySize;
  const ClientSectionManifestRecord* pSectionManifestArray;
  uint32_t UnmatchedManifestArraySize;
  ClientSectionManifestRecord* pUnmatchedManifestArray;
  uint32_t* pNumUnmatchedManifestRecords;
};
struct StoreSectionEventParameters {  // 15
  uint64_t SectionOffset;
  uint32_t SectionSize;
  uint32_t UnmatchedChunkArraySize;
  ClientSectionChunkRecord* pUnmatchedChunkArray;
  BufferType* pUnmatchedChunkData;
};
struct GetSectionManifestEventParameters {  // 16
  uint64_t SectionOffset;
  uint32_t RequestedNominalSectionSize;
  uint8_t AlignSectionEndToChunkBoundary;
  uint32_t SectionManifestArraySize;
  ClientSectionManifestRecord* pSectionManifestArray;
  uint32_t* pNumSectionManifestRecords;
  uint32_t* pActualSectionSize;
};
struct GetSectionChunksEventParameters {  // 17
  uint64_t SectionOffset;
  uint32_t SectionSize;
  uint32_t UnmatchedManifestArraySize;
  ClientSectionManifestRecord* pUnmatchedManifestArray;
  uint32_t UnmatchedChunkArraySize;
  ClientSectionChunkRecord* pUnmatchedChunkArray;
  BufferType* pUnmatchedChunkData;
};
struct CloneExtentEventParameters {  // 18
  ObjectKeyExtent* pParentObjectKeyExtent;
  uint64_t* pBytesCloned;
  ObjectKeyExtent* pBadParentObjectKeyExtent;
};
struct ReadParentExtentEventParameters {  // 19
  ObjectKeyExtent* pParentObjectKeyExtent;
  BufferType* pBuffer;
};
struct ReadOverlappedExtentEventParameters {  // 20
  ObjectKeyExtent* pObjectKeyExtent;
  BufferType* pBuffer;
};
struct AsyncSubmitEventParameters {  // 21
  ReadOverlappedExtentRequest* pRequest;
};
struct AsyncGetEventEventParameters {  // 22
  ReadOverlappedExtentCompletionEvent* pCompletionEvent;
  uint64_t TimeoutMicroseconds;
};
struct OpenParentEventParameters {  // 23
  KeyType* pParentObjectKey;
  ObjectType* pParentObject;
};
struct CloseParentEventParameters {  // 24
  KeyType* pParentObjectKey;
};
struct FlushEventParameters {  // 25
  uint64_t* pObjectDataSize;
  uint64_t* pObjectDataStored;
  JobStatisticsType* pJobStatistics;
  ClientPipelineStatisticsType* pClientPipelineStatistics;
  uint64_t* pBytesCloned;                      // clone mode only; may be null
  ObjectKeyExtent* pBadParentObjectKeyExtent;  // clone mode only; may be null
};
struct CloseEventParameters {  // 26: nothing is read
  uint8_t Unused;
};
struct GetExtentRegionsEventParameters {  // 27
  ObjectExtent* pExtent;
  uint32_t RegionArraySize;
  KeyType* pParentObjectKey;  // empty: the session's own object
  bool* pPartialData;         // the answer was cut at the end of the object data
  bool* pPartialResults;
  ObjectExtent* pActualExtent;
  TeamedObjectRegionType* pRegions;
  uint32_t* pNumRegions;
};
struct VerifyExtentEventParameters {  // 28
  ObjectExtent* pExtent;
  uint32_t Algorithm;
  VerifyChecksumType* pVerifyChecksum;
};

// The machine. pLogContext is the session's own log context (the session
// context begins with it). 0 when the event was carried out, a refusal code,
// or the code of the failing step.
ErrorNum osCltDataPrv_ObjectDataSessionStateMachine(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                                    uint32_t event, void* pEventParameter);
inline ErrorNum osCltDataPrv_ObjectDataSessionStateMachine(LogContextType* pLogContext,
                                                           ClientDataSessionContextType* pContext,
                                                           DataSessionEvent event, void* pEventParameter) {
  return osCltDataPrv_ObjectDataSessionStateMachine(pLogContext, pContext, toU32(event), pEventParameter);
}

// True for a failure that leaves a data session usable: -3299..-3001 except
// -3209 (insufficient space).
constexpr bool osCltDataPrv_IsSoftDataSessionError(ErrorNum status) {
  return status >= -3299 && status <= -3001 && status != -3209;
}

// Brings pStatistics (the session's PipelineStatistics) up to date with the
// transport, scratch-pad and content-analysis statistics their owners keep.
ErrorNum osCltDataPrv_ResetDataStatistics(ClientDataSessionContextType* pContext,
                                          ClientPipelineStatisticsType* pStatistics);
// Event 24: sends the clone requests cached for the parent, then closes it on
// the server. 0, a soft clone status, or a failure code.
ErrorNum osCltDataPrv_CloseParent(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                  CloseParentEventParameters* pParameters);
// The running pipeline (null in Idle) for the seeks' no-op tests.
ErrorNum osCltDataPrv_GetClientPipelineContext(LogContextType* pLogContext, ClientDataSessionContextType* pContext,
                                               ClientPipelineContextType** ppPipeline);
