// Overlapped extent reads through the teaming layer. They exist only for data
// sessions on one server: each operation forwards to the initial member's
// data transport and refuses in teaming mode. The request send and the reply
// read take no lock of the teaming context, because the transmit thread sends
// while the receive thread waits for a reply on the same connection; the
// transport guards its own state.
#include <cinttypes>
#include <cstring>
#include <limits>

#include "mod_lib/ClientDebug.h"
#include "mod_lib/Threads.h"
#include "mod_teaming/ClientTeamingModuleData.h"
#include "mod_transport/CredentialsRecords.h"
#include "mod_transport/DataTransport.h"

namespace {

// Puts a thin checking layer between a teaming data context and the one data transport that serves
// it. An entry point validates its pointers, logs through the context, refuses teaming mode, picks
// the transport and hands the call on, returning the transport's status. Seeking, counting a
// request in flight and reporting an unknown slot run under DataContextMutex, while sending a
// request and reading a reply do not. The seek agrees a buffer size and a number of requests in
// flight; a slot number then ties a request to its reply. Nothing is kept here between calls: the
// state lives in the context and its transport.
constexpr const char kNotInTeamingMode[] = "Overlapped Read not supported in Teaming Mode";

// The entry and exit banners of one operation, and the context dump on entry.
class Banner {
 public:
  // Dereferences the context at once, so callers must reject a null context before they build a
  // Banner. The function name is kept as a pointer, which is fine for __func__ because that array
  // lives as long as the program.
  Banner(ClientTeamingDataContextType* context, const char* function) : context_(context), function_(function) {
    osCltTbl_Log(&context_->LogContext, OSCLT_LOG_LEVEL_INFO, __FILE__, function_, __LINE__,
                 "------------------------------ Entering %s -----------------------------", function_);
  }
  // Runs on every return path, early refusals included. In the operations that lock, the Banner is
  // declared before the underContextMutex call, so this line is logged after the mutex has been
  // released.
  ~Banner() {
    osCltTbl_Log(&context_->LogContext, OSCLT_LOG_LEVEL_INFO, __FILE__, function_, __LINE__,
                 "------------------------------ Leaving %s -----------------------------", function_);
  }
  // A copy would log a second Leaving line for a single Entering line.
  Banner(const Banner&) = delete;
  Banner& operator=(const Banner&) = delete;

 private:
  ClientTeamingDataContextType* context_;
  const char* function_;
};

// Logs and returns the same code, so a caller can refuse in one return statement. It takes no lock
// and changes nothing in the context.
ErrorNum refuseInTeamingMode(ClientTeamingDataContextType* context) {
  OSCLT_LOG_FAIL(&context->LogContext, OSCLT_ERR_OPERATION_NOT_SUPPORTED, kNotInTeamingMode);
  return OSCLT_ERR_OPERATION_NOT_SUPPORTED;
}

// The modulo keeps the index inside the Transports array: an index equal to
// OSCLT_MAXIMUM_TEAM_MEMBERS wraps to slot 0 instead of reading past the end. The slot may still
// be empty, so callers test the result for null before using it.
ClientTransportDataContextType* initialTransport(ClientTeamingDataContextType* context) {
  return context->Transports[context->InitialTeamMemberIndex % OSCLT_MAXIMUM_TEAM_MEMBERS];
}

// The caller's credentials with the hashed secure-mode password that the
// initial member's transport holds.
CredentialsSecureModeType secureModeCredentials(const CredentialsType* credentials,
                                                const ClientTransportDataContextType* transport) {
  CredentialsSecureModeType secure;
  // Clears the whole record first, so anything the two assignments below do not set is zero rather
  // than stack garbage.
  std::memset(&secure, 0, sizeof(secure));
  secure.ClientCredentials = *credentials;
  // Reads through the transport without a check, which is why the callers deal with a missing
  // transport before they build credentials.
  secure.PasswordSecureModeHashed = transport->ClientCredentialsSecureMode.PasswordSecureModeHashed;
  return secure;
}

// A member without a transport cannot carry the read.
ErrorNum missingTransport(ClientTeamingDataContextType* context) {
  // Logs the index as stored, before the modulo that initialTransport applies, so an out-of-range
  // value shows up in the log as it is.
  OSCLT_LOG_FAIL(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR, "No data transport for team member %u.",
                 unsigned{context->InitialTeamMemberIndex});
  return OSCLT_ERR_INTERNAL_ERROR;
}

// Runs one transport call under DataContextMutex; the unlock failure replaces the result.
template <typename Call>
ErrorNum underContextMutex(ClientTeamingDataContextType* context, Call call) {
  ErrorNum status = osCltThr_LockMutex(&context->LogContext, &context->DataContextMutex);
  // Without the lock the call never runs, and there is nothing to unlock.
  if (status != OSCLT_ERR_SUCCESS) return status;
  status = call();
  const ErrorNum unlocked = osCltThr_UnlockMutex(&context->LogContext, &context->DataContextMutex);
  // If the call fails with one error and the unlock with another, the caller sees only the
  // unlock's error; the call's own status survives only when the unlock succeeds.
  return unlocked != OSCLT_ERR_SUCCESS ? unlocked : status;
}

}  // namespace

ErrorNum osCltTeamData_ObjectSeekToReadOverlappedExtents(ClientTeamingDataContextType* context,
                                                         const CredentialsType* pClientCredentials,
                                                         bool useLowBandwidthMode, uint32_t requestedDataBufferSize,
                                                         uint32_t requestedMaximumRequestsInFlight,
                                                         uint32_t* pAgreedDataBufferSize,
                                                         uint32_t* pAgreedMaximumRequestsInFlight) {
  // Returns without a log line, because the log context is itself part of the context.
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  Banner banner(context, __func__);
  if (!pClientCredentials || !pAgreedDataBufferSize || !pAgreedMaximumRequestsInFlight) {
    OSCLT_LOG_FAIL(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR, "Null argument.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  rDbgPrv_LogCredentialsType(&context->LogContext, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                             pClientCredentials);
  OSCLT_LOG_DEBUG(&context->LogContext, "useLowBandwidthMode: %s", useLowBandwidthMode ? "true" : "false");
  OSCLT_LOG_DEBUG(&context->LogContext, "requestedDataBufferSize: %u", requestedDataBufferSize);
  // The lambda's returns leave only the lambda, so the unlock in underContextMutex still runs
  // after a refusal. Capturing by reference is sound because the call finishes before this
  // function returns. Both outputs are zeroed first, so a teaming-mode refusal or a missing
  // transport leaves zeros, whereas a null argument or a failed lock leaves them untouched.
  return underContextMutex(context, [&]() -> ErrorNum {
    *pAgreedDataBufferSize = 0;
    *pAgreedMaximumRequestsInFlight = 0;
    if (context->TeamingMode) return refuseInTeamingMode(context);
    ClientTransportDataContextType* transport = initialTransport(context);
    if (!transport) return missingTransport(context);
    const CredentialsSecureModeType secure = secureModeCredentials(pClientCredentials, transport);
    // The transport gets the caller's output pointers directly, so the agreed values need no
    // copying back.
    const ErrorNum status = osCltTrnData_ObjectSeekToReadOverlappedExtents(
        transport, &secure, useLowBandwidthMode ? 1 : 0, requestedDataBufferSize, requestedMaximumRequestsInFlight,
        pAgreedDataBufferSize, pAgreedMaximumRequestsInFlight);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(&context->LogContext, status, "Failed to seek to read overlapped extents.");
      return status;
    }
    OSCLT_LOG_DEBUG(&context->LogContext, "pAgreedDataBufferSize: %u", *pAgreedDataBufferSize);
    return OSCLT_ERR_SUCCESS;
  });
}

ErrorNum osCltTeamData_ObjectReadOverlappedExtentBytesRequest(ClientTeamingDataContextType* context,
                                                              const CredentialsType* pClientCredentials,
                                                              const ObjectKeyExtent* pObjectKeyExtent,
                                                              uint32_t slotNumber) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  Banner banner(context, __func__);
  if (!pClientCredentials || !pObjectKeyExtent) {
    OSCLT_LOG_FAIL(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR, "Null argument.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  rDbgPrv_LogCredentialsType(&context->LogContext, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                             pClientCredentials);
  const ObjectKeyExtent& extent = *pObjectKeyExtent;
  // The precision caps the printed key at the size of its String field, so a key that fills the
  // field with no terminating zero is not read beyond it.
  OSCLT_LOG_DEBUG(&context->LogContext,
                  "pObjectKeyExtent : Key : %.*s, KeySize : %u, ExtentOffset: %" PRIu64 ", ExtentSize: %" PRIu64,
                  static_cast<int>(sizeof(extent.ObjectKey.String)), extent.ObjectKey.String,
                  extent.ObjectKey.StringSize, extent.ObjectExtent.Offset, extent.ObjectExtent.Size);
  OSCLT_LOG_DEBUG(&context->LogContext, "slotNumber : %u", slotNumber);
  // One reply carries at most a u32 of bytes.
  if (extent.ObjectExtent.Size > std::numeric_limits<uint32_t>::max()) {
    // A size of 4294967295 still passes, while 4294967296 is refused here before anything is sent.
    OSCLT_LOG_FAIL(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR, "Extent size %" PRIu64 " too large.",
                   extent.ObjectExtent.Size);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  if (context->TeamingMode) return refuseInTeamingMode(context);
  ClientTransportDataContextType* transport = initialTransport(context);
  if (!transport) return missingTransport(context);
  // Built on this call's own stack, so a sending thread shares no credentials record with other
  // threads.
  const CredentialsSecureModeType secure = secureModeCredentials(pClientCredentials, transport);
  const ErrorNum status =
      osCltTrnData_ObjectReadOverlappedExtentBytesRequest(transport, &secure, pObjectKeyExtent, slotNumber);
  if (status != OSCLT_ERR_SUCCESS)
    OSCLT_LOG_FAIL(&context->LogContext, status, "Failed to send overlapped extent read request.");
  return status;
}

// The plain form of the reply read: it passes a null placement and a null argument and leaves the
// checks and banners to the Placed form, so those appear under that name in the log.
ErrorNum osCltTeamData_ObjectReadOverlappedExtentBytesResponse(ClientTeamingDataContextType* context,
                                                               uint32_t* pSlotNumber, int32_t* pSoftErrorStatus,
                                                               BufferType* pDataPayload,
                                                               uint32_t containingBufferSize) {
  return osCltTeamData_ObjectReadOverlappedExtentBytesResponsePlaced(context, nullptr, nullptr, pSlotNumber,
                                                                    pSoftErrorStatus, pDataPayload, containingBufferSize);
}

ErrorNum osCltTeamData_ObjectReadOverlappedExtentBytesResponsePlaced(
    ClientTeamingDataContextType* context, OverlappedPayloadPlacement placement, void* pPlacementArgument,
    uint32_t* pSlotNumber, int32_t* pSoftErrorStatus, BufferType* pDataPayload, uint32_t containingBufferSize) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  Banner banner(context, __func__);
  // A null placement is not refused, because the plain form above relies on passing one.
  if (!pSoftErrorStatus || !pDataPayload || !pSlotNumber) {
    OSCLT_LOG_FAIL(&context->LogContext, OSCLT_ERR_INTERNAL_ERROR, "Null argument.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  OSCLT_LOG_DEBUG(&context->LogContext, "pDataPayload BufferLocation : %p", pDataPayload->pBufferLocation);
  OSCLT_LOG_DEBUG(&context->LogContext, "pDataPayload Size (Bytes): %u", pDataPayload->BufferSize);
  OSCLT_LOG_DEBUG(&context->LogContext, "containingBufferSize (Bytes): %u", containingBufferSize);
  if (context->TeamingMode) return refuseInTeamingMode(context);
  ClientTransportDataContextType* transport = initialTransport(context);
  if (!transport) return missingTransport(context);
  // Runs without DataContextMutex. If a thread held it while waiting here,
  // osCltTeamData_PreAsyncRequest on the sending thread would block on the same mutex until the
  // reply came in.
  const ErrorNum status = osCltTrnData_ObjectReadOverlappedExtentBytesResponsePlaced(
      transport, placement, pPlacementArgument, pSlotNumber, pSoftErrorStatus, pDataPayload, containingBufferSize);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(&context->LogContext, status, "Failed to read overlapped extent.");
    return status;
  }
  // The soft error is reported apart from the return value: this function returns success whatever
  // *pSoftErrorStatus holds, so the caller must look at both.
  OSCLT_LOG_DEBUG(&context->LogContext, "Soft error status: %d", *pSoftErrorStatus);
  // The same field was logged before the call; this line shows what it holds once the transport
  // has returned.
  OSCLT_LOG_DEBUG(&context->LogContext, "pDataPayload Size (Bytes): %u", pDataPayload->BufferSize);
  OSCLT_LOG_DEBUG(&context->LogContext, "SlotNumber: %u", *pSlotNumber);
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltTeamData_PreAsyncRequest(ClientTeamingDataContextType* context) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  Banner banner(context, __func__);
  // Counting goes through the mutex, unlike the send itself, so it can wait for a seek or another
  // locked operation on this context to finish.
  return underContextMutex(context, [&]() -> ErrorNum {
    if (context->TeamingMode) return refuseInTeamingMode(context);
    ClientTransportDataContextType* transport = initialTransport(context);
    if (!transport) return missingTransport(context);
    const ErrorNum status = osCltTrnData_PreAsyncRequest(transport);
    if (status != OSCLT_ERR_SUCCESS)
      OSCLT_LOG_FAIL(&context->LogContext, status, "Failed to count the overlapped request in flight.");
    return status;
  });
}

ErrorNum osCltTeamData_AsyncSlotNumberNotFound(ClientTeamingDataContextType* context, uint32_t slotNumber) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  Banner banner(context, __func__);
  return underContextMutex(context, [&]() -> ErrorNum {
    if (context->TeamingMode) return refuseInTeamingMode(context);
    ClientTransportDataContextType* transport = initialTransport(context);
    if (!transport) return missingTransport(context);
    // The slot number is passed on unchecked; this layer keeps no table of slots to compare it
    // with.
    const ErrorNum status = osCltTrnData_AsyncSlotNumberNotFound(transport, slotNumber);
    if (status != OSCLT_ERR_SUCCESS)
      OSCLT_LOG_FAIL(&context->LogContext, status, "Failed to report unknown slot number %u.", slotNumber);
    return status;
  });
}
