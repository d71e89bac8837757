// The data-session context and the frame every public data call runs in:
// handle checks, signal mask, the session mutex, the call's statistics slot,
// the entry and exit banners. The private functions whose names end in Locked
// expect SessionMutex to be held.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstdarg>
#include <cstdint>

#include "mod_catmap/CatMap.h"
#include "mod_chunker/ClientChunker.h"
#include "mod_data/DataSession.h"
#include "mod_lib/CallLines.h"
#include "mod_lib/ClientDebugConventions.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/Timers.h"
#include "mod_pipeline/ClientPipeline.h"
#include "mod_stats/ClientStats.h"
#include "mod_transport/CmdTransport.h"
#include "mod_transport/StatisticsRecords.h"
#include "mod_transport/StoreRecords.h"

struct WIPContextType;
struct ScratchPadContextType;
struct ClientTeamingDataContextType;

// One open parent object of a clone session; a key of length 0 marks a free entry.
struct ActiveParentEntry {
  KeyType ObjectKey;
  WIPContextType* pWIPContext;
  ScratchPadContextType* pScratchPadContext;
};

// The two buffers a session lends to every write-section pipeline: the
// transport manifest buffer and the transport chunk-data buffer.
struct WriteSectionBufferSet {
  BufferType Buffers[2];
};
inline constexpr uint32_t OSCLTDATA_WRITE_SECTION_MANIFEST_BUFFER = 0;
inline constexpr uint32_t OSCLTDATA_WRITE_SECTION_CHUNK_DATA_BUFFER = 1;

// CurrentState values the session itself sets or tests (the state machine
// owns the rest): 0 Idle after open, 12 Error.
inline constexpr uint32_t OSCLTDATA_STATE_IDLE = 0;
inline constexpr uint32_t OSCLTDATA_STATE_ERROR = 12;

// The tag that marks an object written in 4 KiB aligned pieces.
inline constexpr char OSCLTDATA_ALIGNED_TAG[] = "Aligned4KB";

struct ClientDataSessionContextType {
  LogContextType LogContext;  // first: the context is its own log context (module Data, tag "D")
  pthread_mutex_t SessionMutex;
  CredentialsInternalType ClientCredentials;  // password hashed; clear copy wiped once the team session is open
  SessionOptionsType SessionOptions;          // validated copy with defaults
  uint32_t CurrentState;                      // DataSessionState
  uint8_t FlushPending;
  uint32_t CurrentAgreedWriteDataBufferSize;
  uint32_t CurrentAgreedMaximumManifestDataSize;
  uint32_t CurrentAgreedMaximumChunkDataSize;
  uint32_t CurrentAgreedMaximumSectionChunks;
  uint64_t NewDataSinceLastFlush;
  uint64_t LastTransferSize;
  ObjectKeyExtent LastCloneParentObjectKeyExtent;
  uint8_t CloneDone;
  ObjectKeyExtent LastReadParentObjectKeyExtent;
  uint64_t ChildOffset;
  uint64_t RequestedReadBytesPipelineBufferSize;
  uint32_t CurrentReadBytesPipelineBufferSize;
  uint64_t ReadBytesPipelineStartOffset;
  uint64_t ReadBytesSeekOffset;
  uint64_t CurrentReadBytesOffset;
  WIPContextType* pWIPContext;
  ExternalChunkerType SavedExternalChunker;
  CAStatisticsType* pSavedCAStatistics;  // the caller's, of the running low-bandwidth write
  uint64_t DefaultImplicitFlushFrequency;
  uint16_t VarFixChunkSize;
  uint32_t OverlappedReadMaximumQueuedRequests;
  uint32_t OverlappedReadServerSlots;
  ActiveParentEntry* ActiveParents;  // MaximumOpenParentsPerCloneSession entries, or null
  uint64_t ActiveParentsEntryCount;  // entries ActiveParents was allocated with
  StorageModeType StorageMode;
  uint8_t ObjectAlignedTagIsPresent;
  ClientPipelineStatisticsType PipelineStatistics;
  ClientPipelineContextType* pClientPipelineContext;  // null in Idle
  ::LowBWWriteBufferSet LowBWWriteBufferSet;
  ::WriteSectionBufferSet WriteSectionBufferSet;
  ClientStatsContext* pClientStatsContext;
  ClientTeamingDataContextType* pTeamingDataContext;
  CatMapContextType* pCatMapContext;
  ScratchPadContextType* pScratchPadContext;
  DataAPICallMetricsType DataAPICallMetrics;
  TimerType SessionTimer;
  ::PipelineAPICallMetrics PipelineAPICallMetrics;  // its ChunkingMetrics part follows the 38 slots
};

// The session context dump, at the caller's level.
void rDbgPrv_LogClientDataSessionContextType(RDBGPRV_DUMP_ARGS,
                                             const ClientDataSessionContextType* pClientDataSessionContext);

// The cached capabilities of the session's server (or team), read through the
// teaming layer; its code on failure.
ErrorNum osCltDataPrv_GetCachedServerCapabilities(ClientDataSessionContextType* pContext,
                                                  ServerCapabilitiesType* pServerCapabilities);

// Adds a delta to the session's throughput counters; its failure is logged
// ("Unable to update stats counters.") and returned.
ErrorNum osCltDataPrv_AddThroughputStatistics(ClientDataSessionContextType* pContext,
                                              const ClientThroughputStatistics& delta);

// The slot of an open parent in ActiveParents: 0 and the slot; -3216 (index
// set to the slot count) when it is not open; -3219 for an invalid or empty
// key; -1100 for a null argument; -1000 when parents are allowed but the list
// is missing; the capability read's code when that fails.
ErrorNum osCltUtils_getParentContextIndex(ClientDataSessionContextType* pContext, const KeyType* pParentKey,
                                          uint32_t* pIndex);

// The write-in-place gate every public seek runs while the object is not yet
// checked: an object holding write-in-place extents is refused with -1402
// until its manifest is loaded; a server without scratch pad counts as no
// write in place. Sets WIPChecked on success.
ErrorNum osCltDataPrv_CheckWIPGate(ClientDataSessionContextType* pContext);

// Releases the active parents list and the parents' scratch-pad and
// write-in-place contexts; -1300 for a null context, else 0.
ErrorNum osCltDataPrv_FreeActiveParentsList(ClientDataSessionContextType* pContext, uint64_t entryCount);

// True when the tag list holds the "Aligned4KB" token (tokens are separated
// by runs of spaces; exact, case-sensitive).
bool osCltDataPrv_IsObjectAlignedTagPresent(LogContextType* pLogContext, const TagListType* pTagList);

// Wipes both copies of the password and frees the context (the sub-contexts
// must be released already).
void osCltDataPrv_ReleaseContext(ClientDataSessionContextType* pContext);

// Test hook: called with the session's clear password field just before a
// context is released, on every path; null for none.
using osCltDataPrv_PasswordReleaseHook = void (*)(const StringType* pClearPassword);
void osCltDataPrv_SetPasswordReleaseHook(osCltDataPrv_PasswordReleaseHook hook);

namespace osclt_data {

// Which wording the handle checks log: most calls say "data session", a few
// (WriteBytes, Flush, GetClientThroughputStatistics, close) just "session".
enum class HandleWording { DataSession, Session };

// A call whose slot is known only once its arguments are read: the frame
// neither counts nor times it until timeInto() names the slot.
inline constexpr uint32_t kDataSlotDeferred = kDataSlotCount;

// One public call in progress, between its entry and its exit steps.
class DataCall : public CallLines {
 public:
  DataCall(const char* function, uint32_t slot, uint32_t bannerLevel = OSCLT_LOG_LEVEL_INFO,
           HandleWording wording = HandleWording::DataSession)
      : CallLines(function), slot_(slot), bannerLevel_(bannerLevel), wording_(wording) {}
  DataCall(const DataCall&) = delete;
  DataCall& operator=(const DataCall&) = delete;

  // Frame step 1: the handle checks, logged without a session context.
  ErrorNum checkHandle(DataSessionHandle* pDataSessionHandle);
  // Frame steps 2 to 5: mask, lock, count, timer, entry banner, context dump.
  ErrorNum begin();
  // Both of the above.
  ErrorNum enter(DataSessionHandle* pDataSessionHandle) {
    const ErrorNum status = checkHandle(pDataSessionHandle);
    return status != 0 ? status : begin();
  }
  // Frame steps 7 to 10: exit banner, time, unlock, unmask; the status
  // returned to the caller.
  ErrorNum leave(ErrorNum status);

  // For close, which ends the session itself instead of leaving the frame:
  // the call's elapsed microseconds, and the caller's signal mask back
  // (logged to the given context, which may be null).
  uint64_t stopTimer();
  ErrorNum restoreSignalMask(LogContextType* pLogContext);

  // The slot the call's time goes to at exit; count() counts it there.
  void timeInto(uint32_t slot) { slot_ = slot; }
  void count() { session_->DataAPICallMetrics.Count[slot_] += 1; }

  ClientDataSessionContextType& session() const { return *session_; }
  SessionOpaqueHandle& handle() const { return *handle_; }
  CredentialsType* credentials() const { return &session_->ClientCredentials.ClientCredentials; }
  ClientTeamingDataContextType* team() const { return session_->pTeamingDataContext; }

 private:
  uint32_t slot_;
  uint32_t bannerLevel_;
  HandleWording wording_;
  SessionOpaqueHandle* handle_ = nullptr;
  ClientDataSessionContextType* session_ = nullptr;
  sigset_t previous_{};
  bool masked_ = false;
  TimerType timer_{};
};

// Runs body(call) inside the public frame.
template <typename Body>
ErrorNum runCall(DataSessionHandle* pDataSessionHandle, const char* function, uint32_t slot, uint32_t bannerLevel,
                 HandleWording wording, Body&& body) {
  DataCall call(function, slot, bannerLevel, wording);
  const ErrorNum entered = call.enter(pDataSessionHandle);
  if (entered != 0) return entered;
  return call.leave(body(call));
}
template <typename Body>
ErrorNum runCall(DataSessionHandle* pDataSessionHandle, const char* function, uint32_t slot, Body&& body) {
  return runCall(pDataSessionHandle, function, slot, OSCLT_LOG_LEVEL_INFO, HandleWording::DataSession,
                 static_cast<Body&&>(body));
}

// Dump arguments located at the statement.
#define DATA_DUMP(call) (call).log(), __FILE__, (call).function(), __LINE__, OSCLT_LOG_LEVEL_INFO
#define DATA_DUMP_AT(call, level) (call).log(), __FILE__, (call).function(), __LINE__, (level)
#define DATA_FAIL(call, code, ...) (call).fail(__LINE__, (code), __VA_ARGS__)
#define DATA_FAIL_QUIET(call, code) (call).fail(__LINE__, (code), nullptr)
#define DATA_INFO(call, ...) (call).info(__LINE__, __VA_ARGS__)

}  // namespace osclt_data
