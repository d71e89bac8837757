// The data session of the teaming layer: open and close with the hash file
// and the call statistics, the object data job, the accessors.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "mod_lib/ClientDebugSession.h"
#include "mod_lib/Threads.h"
#include "mod_teaming/ClientTeamMerge.h"
#include "mod_teaming/TeamDataJobPrivate.h"
#include "mod_teaming/TeamDataMembersPrivate.h"
#include "mod_teaming/TeamDataOpenPrivate.h"
#include "mod_teaming/TeamDataSteps.h"

using namespace teamdata;

namespace {

// Does nothing unless IsHashFileOpen is set, so it can run on a session that never had a hash
// file, or run twice. A failed close is only logged. The descriptor is forgotten either way,
// because after a failed close the number may already belong to another file and must not be
// closed again.
void closeHashFile(ClientTeamingDataContextType* context) {
  if (!context->IsHashFileOpen) return;
  if (close(context->HashFileFD) != 0) {
    OSCLT_LOG_ERROR(&context->LogContext, "Failed to close pTeamingDataContext->HashFileFD, %s", std::strerror(errno));
  }
  context->HashFileFD = -1;
  context->IsHashFileOpen = false;
}

// Frees what the context owns apart from itself; both callers free the context afterwards. Since
// free accepts null and calloc zeroed the context, this also works on an open that stopped half
// way. Each pointer is reset, so a second call would free nothing twice.
void releaseWorkAreas(ClientTeamingDataContextType* context) {
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    std::free(context->ManifestBuffers[i].pBufferLocation);
    context->ManifestBuffers[i] = {};
    std::free(context->ChunkDataBuffers[i].pBufferLocation);
    context->ChunkDataBuffers[i] = {};
  }
  for (uint8_t*& flags : context->UnmatchedChunkFlagArrays) {
    std::free(flags);
    flags = nullptr;
  }
  std::free(context->OpenParents);
  context->OpenParents = nullptr;
  // The count drops to zero together with the table, so it never describes freed entries.
  context->NumOpenParents = 0;
}

// Turns one call's accumulated microseconds into seconds: 1500000 becomes 1.5, which the report
// prints as 1.500.
double seconds(const ClientTeamingDataContextType* c, uint32_t index) {
  return static_cast<double>(c->ApiElapsedMicroseconds[index]) / 1000000.0;
}

// The literal numbers are slots in ApiCallCounts and ApiElapsedMicroseconds, the same slots that
// other functions reach through the OSCLT_TMD_API_ constants. If those constants are renumbered,
// the numbers and labels here must change with them, or counts appear under the wrong name.
void logStatistics(ClientTeamingDataContextType* c) {
  LogContextType* log = &c->LogContext;
  const uint32_t quiet = OSCLT_LOG_LEVEL_QUIET;
  // The cast matches the %lu in the formats; variadic arguments are not converted to the type a
  // format expects.
  auto n = [c](uint32_t index) { return static_cast<unsigned long>(c->ApiCallCounts[index]); };
  OSCLT_LOG(log, quiet, "--------------------------- TEAMING API STATISTICS ------ --------------------");
  OSCLT_LOG(log, quiet, "Open %lu %.3f, Close %lu %.3f, StartODJ %lu %.3f, FinishODJ %lu %.3f, Flush %lu %.3f, GetExtReg %lu %.3f",
            n(0), seconds(c, 0), n(1), seconds(c, 1), n(2), seconds(c, 2), n(3), seconds(c, 3), n(18), seconds(c, 18),
            n(19), seconds(c, 19));
  OSCLT_LOG(log, quiet, "SkWB %lu %.3f, SkRB %lu %.3f, SkWS %lu %.3f, SkRS %lu %.3f, SkCln %lu %.3f, SkRdPrnt %lu %.3f",
            n(4), seconds(c, 4), n(5), seconds(c, 5), n(6), seconds(c, 6), n(7), seconds(c, 7), n(8), seconds(c, 8),
            n(25), seconds(c, 25));
  OSCLT_LOG(log, quiet,
            "Write %lu %.3f, Read %lu %.3f, Match %lu %.3f, Store %lu %.3f, GetMan %lu %.3f, GetChk %lu %.3f, Clone %lu %.3f, RdPrntBytes %lu %.3f, Open %lu %.3f, Close %lu %.3f",
            n(9), seconds(c, 9), n(10), seconds(c, 10), n(11), seconds(c, 11), n(12), seconds(c, 12), n(13),
            seconds(c, 13), n(14), seconds(c, 14), n(15), seconds(c, 15), n(26), seconds(c, 26), n(16), seconds(c, 16),
            n(17), seconds(c, 17));
  OSCLT_LOG(log, quiet, "SPWrite %lu %.3f, SPRead %lu %.3f, SPStat %lu %.3f, SPSync %lu %.3f, SPTruncate %lu %.3f",
            n(20), seconds(c, 20), n(21), seconds(c, 21), n(22), seconds(c, 22), n(23), seconds(c, 23), n(24),
            seconds(c, 24));
}

// The connection report of a teamed open: the last fan-out's status of a
// member, else what the open found about it.
void fillConnectionStatus(const ClientTeamingDataContextType* context, const TeamedOpen& teamed,
                          TeamMemberConnectionStatusType* report) {
  // On an open that failed before finishTeamedOpen, this is still the default mask of 1, so the
  // report names member 0 alone as the creation team.
  report->TeamMemberBitMask = context->CreationTeamMemberBitMask;
  report->TeamMemberConnectionBitMask = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  // Compares the team the object was created with against the transports held now. With a creation
  // mask of 0x7 and a transport mask of 0x5, member 1 is missing and the flag becomes true.
  report->BitMaskInconsistency = report->TeamMemberBitMask != report->TeamMemberConnectionBitMask;
  report->TeamMemberUTCInconsistency = !teamed.UTCConsistent;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    const int32_t latest = context->TransportErrors[i];
    // A non-zero latest status wins. With latest 0 and a ReportStatuses entry of 12 the report
    // says 12; with latest 7 it says 7, whatever the open found earlier.
    report->TransportErrors[i] = latest != 0 ? latest : teamed.ReportStatuses[i];
  }
}

// A teamed open that passed its checks: the open-parent table, the members
// that hold the object, and the transports of the others closed.
ErrorNum finishTeamedOpen(ClientTeamingDataContextType* context, const TeamedOpen& teamed) {
  // At least one entry is requested, because calloc with a count of zero may return null, which
  // would be taken for a lack of memory.
  const uint64_t parents = std::max<uint64_t>(teamed.MaximumOpenParents, 1);
  // Checked in 64 bits before allocating. It keeps the table's size in bytes within 32 bits, and
  // so also makes the narrowing of the count to uint32_t lossless. With a 16-byte entry, for
  // example, the limit would be 268435455 parents.
  if (parents > UINT32_MAX / sizeof(OpenParentObjectEntry)) return OSCLT_CLTERR_MALLOC_FAILURE;
  // The entries start zeroed and belong to the context. If a later step fails, the open's cleanup
  // frees them through releaseWorkAreas, so no error path here has to.
  context->OpenParents = static_cast<OpenParentObjectEntry*>(std::calloc(parents, sizeof(OpenParentObjectEntry)));
  if (!context->OpenParents) {
    OSCLT_LOG_GOTO(&context->LogContext, OSCLT_CLTERR_MALLOC_FAILURE);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  context->NumOpenParents = static_cast<uint32_t>(parents);
  // Both masks are stored before the transports are closed, so the connection report shows the
  // real creation team even if that close fails.
  context->CreationTeamMemberBitMask = teamed.Creation;
  context->OnlineTeamMemberBitMask = teamed.Online;
  // The complement selects every member that is not online. With Online 0x5, members 0 and 2 keep
  // their transports, while member 1 and those from 3 upwards are closed.
  const ErrorNum status = osCltTeamDataPrv_CloseTransports(&context->LogContext, context, ~teamed.Online);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // The initial index was set to 0 at the start of the open. If that member is not online, its
  // transport has just been closed, so the index moves to the reference member: with Online 0x6
  // and Reference 1 it becomes 1. The merges below receive this index.
  if (!(teamed.Online & memberBit(context->InitialTeamMemberIndex))) context->InitialTeamMemberIndex = teamed.Reference;
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

// On success the caller owns the context and ends it with osCltTeamData_CloseDataSession; on
// failure everything acquired is released and the output stays null. The context keeps the
// pointers pLogContext, pSessionOptions, pStatistics and TransportErrors rather than copies, so
// what they point to must outlive the session.
ErrorNum osCltTeamData_OpenDataSession(LogContextType* pLogContext, const AddressPortType* pServerAddress,
                                       const CredentialsInternalType* pClientCredentialsInternal,
                                       const KeyType* pObjectStoreKey, const KeyType* pObjectKey, bool teamingMode,
                                       const SessionOptionsType* pSessionOptions, ClientStatsContext* pStatistics,
                                       int32_t* TransportErrors,
                                       TeamMemberConnectionStatusType* pTeamMemberConnectionStatus,
                                       ClientTeamingDataContextType** ppTeamingDataContext) {
  // Cleared before the other checks, so even a call refused for a null argument leaves the caller
  // with a null context.
  if (ppTeamingDataContext) *ppTeamingDataContext = nullptr;
  if (!pLogContext) return OSCLT_ERR_INTERNAL_ERROR;
  if (anyNull(pServerAddress, pClientCredentialsInternal, pObjectStoreKey, pObjectKey, pSessionOptions, pStatistics,
              pTeamMemberConnectionStatus, ppTeamingDataContext) ||
      !TransportErrors) {
    OSCLT_LOG_GOTO(pLogContext, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // The cleanup relies on these zeros: unset transports and buffers read as null, and
  // IsHashFileOpen reads as false.
  auto* context = static_cast<ClientTeamingDataContextType*>(std::calloc(1, sizeof(ClientTeamingDataContextType)));
  if (!context) {
    OSCLT_LOG_FAIL(pLogContext, OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for data teaming context.");
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  // Cleared for both modes. Without teaming nothing fills the report later, so the caller gets
  // zeros.
  std::memset(pTeamMemberConnectionStatus, 0, sizeof *pTeamMemberConnectionStatus);
  // Zero is a valid descriptor, so the value left by calloc has to be replaced.
  context->HashFileFD = -1;
  context->ApiCallCounts[OSCLT_TMD_API_OPEN_DATA_SESSION] = 1;
  TimerType timer{};
  osCltTim_StartTimer(&timer);
  context->pParentLogContext = pLogContext;
  // The session logs through its own copy. Until that copy exists, messages must go to the
  // caller's log context, and a failure here has only the context itself to free.
  if (osCltTbl_CopyTubeLogContext(&context->LogContext, pLogContext) != 0) {
    OSCLT_LOG_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "Unable to copy log context.");
    std::free(context);
    OSCLT_LOG_LEAVING(pLogContext, OSCLT_LOG_LEVEL_INFO);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  LogContextType* log = &context->LogContext;
  osCltTbl_SetTubeLogSessionInfo(log, OSCLT_LOG_MODULE_TMD, "TMD");
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_INFO);
  // Asking once whether the level is active skips the whole series of argument dumps when it is
  // not.
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_INFO)) {
    OSCLT_LOG_INFO(log, "pServerAddress:");
    rDbgPrv_LogAddressPortType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, pServerAddress);
    OSCLT_LOG_INFO(log, "pClientCredentialsInternal:");
    rDbgPrv_LogCredentialsInternalType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO,
                                       pClientCredentialsInternal);
    OSCLT_LOG_INFO(log, "pObjectStoreKey:");
    rDbgPrv_LogKeyType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, pObjectStoreKey);
    OSCLT_LOG_INFO(log, "pObjectKey:");
    rDbgPrv_LogKeyType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, pObjectKey);
    OSCLT_LOG_INFO(log, "teamingMode : %s", yesNo(teamingMode));
    OSCLT_LOG_INFO(log, "pSessionOptions:");
    rDbgPrv_LogSessionOptionsType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, pSessionOptions);
  }
  context->TransportErrors = TransportErrors;
  // The caller must supply room for OSCLT_MAXIMUM_TEAM_MEMBERS entries; a smaller array would be
  // overrun here and again at close.
  std::memset(TransportErrors, 0, OSCLT_MAXIMUM_TEAM_MEMBERS * sizeof(int32_t));
  context->TeamingMode = teamingMode;
  context->pSessionOptions = pSessionOptions;
  context->pStatistics = pStatistics;

  // From here on a failure is not returned at once. It is carried in status, each later step runs
  // only while status is success, and a single cleanup at the end serves them all.
  ErrorNum status = OSCLT_ERR_SUCCESS;
  bool mutexReady = false;
  const PathnameType& path = pSessionOptions->HashFilePathname;
  // An empty pathname is not an error: the session simply runs without a hash file.
  if (path.StringSize != 0) {
    // The option's text is counted, not terminated.
    std::string name(path.String, std::min<uint32_t>(path.StringSize, OSCLT_PATHNAME_CAPACITY));
    int descriptor = -1;
    status = osCltTbl_OpenHashFile(log, name.c_str(), &descriptor);
    if (status == OSCLT_ERR_SUCCESS) {
      // The descriptor and the flag are set only after a successful open, so closeHashFile never
      // closes something that was not opened.
      context->HashFileFD = descriptor;
      context->IsHashFileOpen = true;
    }
  }
  if (status == OSCLT_ERR_SUCCESS) {
    status = osCltThr_InitMutex(log, &context->DataContextMutex);
    // Remembered separately from status, because a later step can fail after the mutex was
    // created. The cleanup must destroy the mutex in that case, but not when its creation was what
    // failed.
    mutexReady = status == OSCLT_ERR_SUCCESS;
    if (!mutexReady) status = OSCLT_ERR_INTERNAL_ERROR;
  }
  // Defaults for a single member in slot 0. They stay in force without teaming; a teamed open
  // replaces them in finishTeamedOpen.
  context->InitialTeamMemberIndex = 0;
  context->CreationTeamMemberBitMask = 1;
  TeamedOpen teamed;
  if (status == OSCLT_ERR_SUCCESS) {
    AddressPortType connected{};
    // The first transport goes into slot 0 in both modes. For a teamed session, the address
    // received in connected is then handed on to osCltTeamDataPrv_OpenTeamed.
    status = osCltTrnData_OpenDataSession(log, pServerAddress, pClientCredentialsInternal, pSessionOptions,
                                          pStatistics, &context->Transports[0], &connected);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_ERROR(log, "Failed to open initial data transport, error %d.", status);
      // Recorded so that fillConnectionStatus, which reads this array, passes the failure of
      // member 0 on to the caller.
      if (teamingMode) TransportErrors[0] = status;
    } else if (teamingMode) {
      status = osCltTeamDataPrv_OpenTeamed(context, &connected, pClientCredentialsInternal, pObjectStoreKey,
                                           pObjectKey, teamed);
      if (status == OSCLT_ERR_SUCCESS) status = finishTeamedOpen(context, teamed);
    }
  }

  osCltTim_StopTimer(&timer);
  context->ApiElapsedMicroseconds[OSCLT_TMD_API_OPEN_DATA_SESSION] += osCltTim_GetElapsedTimeInMicroseconds(&timer);
  // Runs for failed opens too, and has to come before the cleanup, which closes the transports the
  // report is derived from and frees the context.
  if (teamingMode) fillConnectionStatus(context, teamed, pTeamMemberConnectionStatus);
  if (status == OSCLT_ERR_SUCCESS) {
    rDbgPrv_LogClientTeamingDataContextType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, context);
    *ppTeamingDataContext = context;
    OSCLT_LOG_LEAVING(log, OSCLT_LOG_LEVEL_INFO);
    return OSCLT_ERR_SUCCESS;
  }
  // The cleanup logs through the session's own log context, so that one is cleaned late, after the
  // transports and the mutex. The closing message goes to pLogContext because the context is gone
  // by then.
  OSCLT_LOG_GOTO(log, status);
  closeHashFile(context);
  const ErrorNum closed = osCltTeamDataPrv_CloseAllTransports(context);
  if (closed != OSCLT_ERR_SUCCESS) OSCLT_LOG_ERROR(log, "osCltTeamDataPrv_CloseAllTransports returned error %d.", closed);
  if (mutexReady) {
    const ErrorNum destroyed = osCltThr_DestroyMutex(log, &context->DataContextMutex);
    if (destroyed != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_ERROR(log, "osCltThr_DestroyMutex returned error %d.", destroyed);
      status = destroyed;
    }
  }
  osCltTbl_CleanTubeLogContext(log);
  releaseWorkAreas(context);
  std::free(context);
  OSCLT_LOG_LEAVING(pLogContext, OSCLT_LOG_LEVEL_INFO);
  return status;
}

// Takes the address of the caller's pointer and nulls it first, so the session is used up even
// when an error is returned and must not be closed again. The first error among lock, transports
// and bid session is kept; a later failure to unlock or destroy the mutex replaces it.
ErrorNum osCltTeamData_CloseDataSession(ClientTeamingDataContextType** ppTeamingDataContext) {
  if (!ppTeamingDataContext) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_ERR_INTERNAL_ERROR, "ppTeamingDataContext is NULL.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  ClientTeamingDataContextType* context = *ppTeamingDataContext;
  *ppTeamingDataContext = nullptr;
  if (!context) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_ERR_INTERNAL_ERROR, "pTeamingDataContext is NULL.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  LogContextType* log = &context->LogContext;
  ++context->ApiCallCounts[OSCLT_TMD_API_CLOSE_DATA_SESSION];
  TimerType timer{};
  osCltTim_StartTimer(&timer);
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_INFO);
  rDbgPrv_LogClientTeamingDataContextType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, context);
  closeHashFile(context);
  // This array belongs to the caller, so it is cleared but not freed.
  if (context->TransportErrors) std::memset(context->TransportErrors, 0, OSCLT_MAXIMUM_TEAM_MEMBERS * sizeof(int32_t));
  // A failed lock still ends the session: its transports and memory are
  // released all the same, only the mutex is left alone.
  ErrorNum status = osCltThr_LockMutex(log, &context->DataContextMutex);
  // Decides at the end whether the mutex may be unlocked and destroyed; one that was not locked
  // here must not be unlocked.
  const bool locked = status == OSCLT_ERR_SUCCESS;
  const ErrorNum closed = osCltTeamDataPrv_CloseAllTransports(context);
  if (closed != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_ERROR(log, "osCltTeamDataPrv_CloseAllTransports returned error %d.", closed);
    // Keeps the earlier error: if the lock failed as well, its code is returned and this one is
    // only logged.
    if (status == OSCLT_ERR_SUCCESS) status = closed;
  }
  // A null pointer means there is no bid session to end, which is not an error.
  if (context->pBidContext) {
    const ErrorNum ended = osCltBid_EndBidSession(&context->pBidContext);
    if (ended != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_ERROR(log, "Failed to End Bid Session, error %d.", ended);
      if (status == OSCLT_ERR_SUCCESS) status = ended;
    }
  }
  releaseWorkAreas(context);
  osCltTim_StopTimer(&timer);
  context->ApiElapsedMicroseconds[OSCLT_TMD_API_CLOSE_DATA_SESSION] += osCltTim_GetElapsedTimeInMicroseconds(&timer);
  // Comes after the timer's result is added, so the Close entry includes this very call, and
  // before the log context it writes to is cleaned.
  logStatistics(context);
  // Saved because the session's own log context is about to be cleaned; the remaining messages
  // need one that is still usable.
  LogContextType* parent = context->pParentLogContext;
  osCltTbl_CleanTubeLogContext(log);
  OSCLT_LOG_LEAVING(parent, OSCLT_LOG_LEVEL_INFO);
  // The mutex lies inside the context, so it must be finished with before the free. It is unlocked
  // first, since destroying a locked mutex is undefined under POSIX, and it is not destroyed if
  // the unlock fails.
  if (locked) {
    ErrorNum unlocked = osCltThr_UnlockMutex(parent, &context->DataContextMutex);
    if (unlocked == OSCLT_ERR_SUCCESS) unlocked = osCltThr_DestroyMutex(parent, &context->DataContextMutex);
    if (unlocked != OSCLT_ERR_SUCCESS) status = unlocked;
  }
  std::free(context);
  return status;
}

// The teamed path leaves the work across members to osCltTeamDataPrv_FinishTeamedObjectDataJob;
// otherwise one call on the initial transport does it. Null arguments are refused before the
// locked part begins, and pObjectDataJob is not touched in that case.
ErrorNum osCltTeamData_FinishObjectDataJob(ClientTeamingDataContextType* context,
                                           const CredentialsType* pClientCredentials,
                                           const ClientPipelineStatisticsType* pClientPipelineStatistics,
                                           ObjectDataJobType* pObjectDataJob) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_FINISH_OBJECT_DATA_JOB, __func__, OSCLT_LOG_LEVEL_INFO);
  if (anyNull(pClientCredentials, pClientPipelineStatistics, pObjectDataJob)) return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_INFO, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    op.dump(OSCLT_LOG_LEVEL_INFO, "pClientPipelineStatistics:", rDbgPrv_LogClientPipelineStatisticsType,
            pClientPipelineStatistics);
    // Nothing the caller had in the record survives into the result. The cast to void pointer
    // tells the compiler that clearing the type bytewise is intended.
    std::memset(static_cast<void*>(pObjectDataJob), 0, sizeof *pObjectDataJob);
    if (context->TeamingMode) {
      const ErrorNum status = osCltTeamDataPrv_FinishTeamedObjectDataJob(op, context, pClientCredentials,
                                                                        pClientPipelineStatistics, pObjectDataJob);
      if (status != OSCLT_ERR_SUCCESS) return status;
      op.dump(OSCLT_LOG_LEVEL_INFO, "pObjectDataJobRecord:", rDbgPrv_LogObjectDataJobType, pObjectDataJob);
      return OSCLT_ERR_SUCCESS;
    }
    // The credentials are put into the form the transport call takes, for this particular
    // transport. They live on the stack and last only for this call.
    const CredentialsSecureModeType credentials = memberCredentials(initialTransport(context), pClientCredentials);
    const ErrorNum status = osCltTrnData_FinishObjectDataJob(initialTransport(context), &credentials,
                                                             pClientPipelineStatistics, pObjectDataJob);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to finish object data job.");
    op.dump(OSCLT_LOG_LEVEL_INFO, "pObjectDataJobRecord:", rDbgPrv_LogObjectDataJobType, pObjectDataJob);
    return OSCLT_ERR_SUCCESS;
  });
}

// Starts the job through the teamed helper or the initial transport, then derives from the
// returned object the settings that the context keeps. Those settings are stored only after a
// successful start, so a failed one leaves the duplication, storage mode and chunk size of the
// context as they were.
ErrorNum osCltTeamData_StartObjectDataJob(ClientTeamingDataContextType* context,
                                          const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                          const KeyType* pObjectKey, const StringType* pJobReference,
                                          ServerPropertiesType* pServerProperties, ObjectStoreType* pObjectStore,
                                          ObjectType* pObject, uint64_t* pDefaultImplicitFlushFrequency,
                                          uint64_t* pObjectDataJobId, ObjectDataJobTeamingType* pObjectDataJobTeaming) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_START_OBJECT_DATA_JOB, __func__, OSCLT_LOG_LEVEL_INFO);
  if (anyNull(pClientCredentials, pObjectStoreKey, pObjectKey, pJobReference, pServerProperties, pObjectStore,
              pObject, pDefaultImplicitFlushFrequency, pObjectDataJobId, pObjectDataJobTeaming)) {
    return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  }
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_INFO, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    op.dump(OSCLT_LOG_LEVEL_INFO, "pObjectStoreKey:", rDbgPrv_LogKeyType, pObjectStoreKey);
    op.dump(OSCLT_LOG_LEVEL_INFO, "pObjectKey:", rDbgPrv_LogKeyType, pObjectKey);
    op.dump(OSCLT_LOG_LEVEL_INFO, "pJobReference:", rDbgPrv_LogStringType, pJobReference);
    // Both records are cleared before either path runs, so fields that a path does not fill read
    // as zero.
    std::memset(static_cast<void*>(pObjectStore), 0, sizeof *pObjectStore);
    std::memset(static_cast<void*>(pObject), 0, sizeof *pObject);
    if (context->TeamingMode) {
      const ErrorNum status = osCltTeamDataPrv_StartTeamedObjectDataJob(
          op, context, pClientCredentials, pObjectStoreKey, pObjectKey, pJobReference, pServerProperties,
          pObjectStore, pObject, pDefaultImplicitFlushFrequency, pObjectDataJobId, pObjectDataJobTeaming);
      if (status != OSCLT_ERR_SUCCESS) return status;
    } else {
      *pObjectDataJobTeaming = {};
      ClientTransportDataContextType* transport = initialTransport(context);
      const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
      // The transport call needs somewhere to put this policy; the value is not used afterwards.
      KeyHashPolicyType keyHashPolicy{};
      const ErrorNum status = osCltTrnData_StartObjectDataJob(transport, &credentials, pObjectStoreKey, pObjectKey,
                                                              pJobReference, pObjectDataJobTeaming, pServerProperties,
                                                              pObjectStore, pObject, pDefaultImplicitFlushFrequency,
                                                              &keyHashPolicy, pObjectDataJobId);
      if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to start object data job.");
      // The store's settings, for the operations to come.
      context->TeamingPolicy = pObjectStore->TeamingPolicy;
      // Copied into the context because pObjectStore belongs to the caller and later operations do
      // not receive it.
      context->WritePolicy = pObjectStore->WritePolicy;
      context->QuotaPolicy = pObjectStore->QuotaPolicy;
    }
    // Both paths meet here, and pObject must have been filled by whichever one ran.
    context->DataSegmentDuplication = pObject->ObjectTeaming.DataSegmentDuplication;
    context->StorageMode = pObject->StorageMode;
    // Fixed-block objects use their own block size as the average: a FixedBlockSizeUsed of 131072
    // gives an AverageChunkSize of 131072. Every other mode gets the constant for variable blocks.
    if (pObject->StorageMode.DedupeMode == OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE) {
      // A fixed-block object without a block size is an error, so that AverageChunkSize never
      // becomes zero on this branch.
      if (pObject->StorageMode.FixedBlockSizeUsed == 0) return op.fail(OSCLT_ERR_INTERNAL_ERROR);
      context->AverageChunkSize = pObject->StorageMode.FixedBlockSizeUsed;
    } else {
      context->AverageChunkSize = OSCLT_TMD_VARIABLE_BLOCK_AVERAGE_CHUNK_SIZE;
    }
    if (op.willLog(OSCLT_LOG_LEVEL_INFO)) {
      op.dump(OSCLT_LOG_LEVEL_INFO, "pServerProperties:", rDbgPrv_LogServerPropertiesType, pServerProperties);
      op.dump(OSCLT_LOG_LEVEL_INFO, "pObjectStore:", rDbgPrv_LogObjectStoreType, pObjectStore);
      op.dump(OSCLT_LOG_LEVEL_INFO, "pObject:", rDbgPrv_LogObjectType, pObject);
      op.line(OSCLT_LOG_LEVEL_INFO, "DefaultImplicitFlushFrequency: %lu.", *pDefaultImplicitFlushFrequency);
      op.line(OSCLT_LOG_LEVEL_INFO, "ObjectDataJobId: %lu.", *pObjectDataJobId);
      rDbgPrv_LogTeamingUUIDType(op.log(), __FILE__, op.name(), __LINE__, OSCLT_LOG_LEVEL_INFO,
                                 &pObjectDataJobTeaming->TeamedDataJobUUID);
      op.line(OSCLT_LOG_LEVEL_INFO, "Teaming BitMask = %016lx\n", pObjectDataJobTeaming->JobTeamMemberBitMask);
    }
    return OSCLT_ERR_SUCCESS;
  });
}

// Without teaming the single transport writes straight into the caller's record. With teaming each
// member's figures go into a work array that is then merged. The call passes OSCLT_TMD_API_COUNT
// where the job calls pass a slot of their own, and logStatistics has no entry for it.
ErrorNum osCltTeamData_GetTransportStatistics(ClientTeamingDataContextType* context,
                                              TransportStatisticsType* pTransportStatistics) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_COUNT, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (!pTransportStatistics) return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  op.begin();
  // The array is indexed by member and starts zeroed, so members without a transport leave empty
  // gaps. The nothrow form returns null instead of throwing, which lets a lack of memory be
  // reported as an error code.
  std::unique_ptr<TransportStatisticsType[]> work(new (std::nothrow)
                                                      TransportStatisticsType[OSCLT_MAXIMUM_TEAM_MEMBERS]());
  if (!work) return op.end(op.fail(OSCLT_CLTERR_MALLOC_FAILURE));
  if (!context->TeamingMode) {
    const ErrorNum status = osCltTrnData_GetTransportStatistics(initialTransport(context), pTransportStatistics);
    if (status != OSCLT_ERR_SUCCESS) {
      return op.end(op.fail(status, "Failed to Get Transport Statistics from transport #0, error %d.", status));
    }
    return op.end(OSCLT_ERR_SUCCESS);
  }
  TeamMemberBitMask members = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!context->Transports[i]) continue;
    const ErrorNum status = osCltTrnData_GetTransportStatistics(context->Transports[i], &work[i]);
    // One failing member fails the whole query. The caller's record is still untouched then, as it
    // is written only after the loop.
    if (status != OSCLT_ERR_SUCCESS) {
      return op.end(op.fail(status, "Failed to Get Transport Statistics for team member %u, error %d.", i, status));
    }
    // Tells the merge which work entries are filled: transports in slots 0 and 2 give 0x5. The one
    // is widened to the mask type before shifting, so high member indexes do not overflow an int.
    members |= TeamMemberBitMask{1} << i;
  }
  // Fields a merge leaves alone must not keep what the caller had there.
  std::memset(static_cast<void*>(pTransportStatistics), 0, sizeof *pTransportStatistics);
  const ErrorNum status = osCltTeamPrv_MergeTransportStatistics(op.log(), context->InitialTeamMemberIndex, members,
                                                                work.get(), pTransportStatistics);
  if (status != OSCLT_ERR_SUCCESS) return op.end(op.fail(status, "MergeTransportStatistics failed, error %d.", status));
  return op.end(OSCLT_ERR_SUCCESS);
}

// fds needs room for OSCLT_MAXIMUM_TEAM_MEMBERS entries, indexed by member, with -1 where there is
// no transport. No check of the mode is needed, since a session without teaming has only slot 0
// filled. After a failure, entries of earlier members are already written and later ones are not.
ErrorNum osCltTeamData_GetTransportFDs(ClientTeamingDataContextType* context, int32_t* fds) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_COUNT, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (!fds) return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  op.begin();
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!context->Transports[i]) {
      fds[i] = -1;
      continue;
    }
    const ErrorNum status = osCltTrnData_GetFD(context->Transports[i], &fds[i]);
    if (status != OSCLT_ERR_SUCCESS) {
      return op.end(op.fail(status, "Failed to get FD from transport %d, error %d.", static_cast<int>(i), status));
    }
  }
  return op.end(OSCLT_ERR_SUCCESS);
}

// Reports the lowest version among the open transports, so every connected member has at least
// that one: versions 7, 5 and 6 give 5. The output is written only on success.
ErrorNum osCltTeamData_GetProtocolVersion(ClientTeamingDataContextType* context, uint32_t* pProtocolVersion) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_COUNT, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (!pProtocolVersion) return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  op.begin();
  bool found = false;
  // Starts at the largest value so that the first version read always replaces it.
  uint32_t lowest = UINT32_MAX;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!context->Transports[i]) continue;
    uint32_t version = 0;
    const ErrorNum status = osCltTrnData_GetProtocolVersion(context->Transports[i], &version);
    if (status != OSCLT_ERR_SUCCESS) {
      op.line(OSCLT_LOG_LEVEL_ERROR, "Failed to get ProtocolVersion from transport %d, error %d.", static_cast<int>(i),
              status);
      return op.end(op.fail(status, "osCltTeamDataPrv_GetProtocolVersion returned error %d.", status));
    }
    found = true;
    lowest = std::min(lowest, version);
  }
  // Without this check a session with no open transport would report the starting value of lowest
  // as if it were a version.
  if (!found) return op.end(op.fail(OSCLT_ERR_INTERNAL_ERROR));
  *pProtocolVersion = lowest;
  return op.end(OSCLT_ERR_SUCCESS);
}

// Follows the same course as osCltTeamData_GetTransportStatistics: a direct answer from the
// initial transport without teaming, otherwise one entry per member and a merge. A change to the
// collecting loop in one usually belongs in the other.
ErrorNum osCltTeamData_GetCachedServerCapabilities(ClientTeamingDataContextType* context,
                                                   ServerCapabilitiesType* pServerCapabilities) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_COUNT, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (!pServerCapabilities) return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  op.begin();
  std::unique_ptr<ServerCapabilitiesType[]> work(new (std::nothrow) ServerCapabilitiesType[OSCLT_MAXIMUM_TEAM_MEMBERS]());
  if (!work) return op.end(op.fail(OSCLT_CLTERR_MALLOC_FAILURE));
  if (!context->TeamingMode) {
    const ErrorNum status = osCltTrnData_GetCachedServerCapabilities(initialTransport(context), pServerCapabilities);
    if (status != OSCLT_ERR_SUCCESS) {
      return op.end(op.fail(status, "Failed to Get Cached Server Capabilities from transport #0, error %d.", status));
    }
    return op.end(OSCLT_ERR_SUCCESS);
  }
  TeamMemberBitMask members = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // Members without a transport are passed over and stay out of the mask, so the merge can tell
    // a zeroed entry from a real answer.
    if (!context->Transports[i]) continue;
    const ErrorNum status = osCltTrnData_GetCachedServerCapabilities(context->Transports[i], &work[i]);
    if (status != OSCLT_ERR_SUCCESS) {
      return op.end(op.fail(status, "Failed to Get Cached Server Capabilities for team member %u, error %d.", i, status));
    }
    members |= TeamMemberBitMask{1} << i;
  }
  // Fields a merge leaves alone must not keep what the caller had there.
  std::memset(static_cast<void*>(pServerCapabilities), 0, sizeof *pServerCapabilities);
  // The initial member's index goes along with the mask and the entries. finishTeamedOpen moved it
  // to the reference member if member 0 was not online, so it does not point at a transport closed
  // there.
  const ErrorNum status = osCltTeamPrv_MergeServerCapabilities(op.log(), context->InitialTeamMemberIndex, members,
                                                               work.get(), pServerCapabilities);
  if (status != OSCLT_ERR_SUCCESS) return op.end(op.fail(status, "MergeServerCapabilities failed, error %d.", status));
  return op.end(OSCLT_ERR_SUCCESS);
}
