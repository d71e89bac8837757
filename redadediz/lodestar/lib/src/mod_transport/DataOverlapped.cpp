// Overlapped extent reads: the seek that agrees the mode, and the request and
// response steps that a transmit thread and a receive thread run at the same
// time on one session. Requests are framed in the second frame buffer while
// replies are read into the first; AsyncTxRxMutex guards the state and the
// count of requests in flight.
#include <cstring>

#include "mod_lib/BigEndian.h"
#include "mod_lib/ClientDebug.h"
#include "mod_lib/Threads.h"
#include "mod_transport/DataExchange.h"
#include "mod_transport/ProtocolStatus.h"

namespace {

using oscltrndata::DataExchange;
using oscltrndata::DataExchangeSpec;
using osclttrn::RecordReader;
using osclttrn::RecordWriter;

constexpr uint8_t kOverlappedVersion = 12;
constexpr ErrorNum kSlotNumberRefused = -9788;

// State under the mutex; 0 or the mutex operation's failure.
ErrorNum lockedState(ClientTransportDataContextType* context, uint32_t* state) {
  LogContextType* log = &context->LogContext;
  // The other thread may change State at the same time, so it is copied out under the mutex. If
  // the lock fails, *state is left as it was and the caller has to stop on the error.
  if (const ErrorNum s = osCltThr_LockMutex(log, &context->AsyncTxRxMutex)) return s;
  *state = context->State;
  return osCltThr_UnlockMutex(log, &context->AsyncTxRxMutex);
}

// The checks both steps make before touching the link.
ErrorNum overlappedStepAllowed(ClientTransportDataContextType* context, const char* function) {
  LogContextType* log = &context->LogContext;
  uint32_t state = 0;
  if (const ErrorNum s = lockedState(context, &state)) return s;
  if (oscltrndata::versionOf(context) < kOverlappedVersion) return OSCLT_ERR_OPERATION_NOT_SUPPORTED;
  // osCltTrnData_PreAsyncRequest sets this state, so a step taken without it, or after the last
  // counted reply has put the state back to ready, is refused here as an internal error.
  if (state != OSCLTTRN_DATA_STATE_OVERLAPPED) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, __LINE__,
                 "Client transport state machine is in invalid state : %d.", static_cast<int>(state));
    return OSCLT_TRN_ERR_INTERNAL;
  }
  if (oscltrndata::socketOf(context) == -1) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, __LINE__, "Server is offline.");
    return OSCLT_ERR_SERVER_OFFLINE;
  }
  return OSCLT_ERR_SUCCESS;
}

// One reply has been consumed whole: it no longer counts as in flight.
ErrorNum lowerInFlight(ClientTransportDataContextType* context) {
  LogContextType* log = &context->LogContext;
  if (const ErrorNum s = osCltThr_LockMutex(log, &context->AsyncTxRxMutex)) return s;
  if (context->AsyncRequestsInFlight > 0) context->AsyncRequestsInFlight -= 1;
  // With two requests in flight the first reply lowers the count to 1 and the state stays
  // overlapped; the second brings it to 0 and the state goes back to ready. A state other than
  // overlapped is left alone, so this does not undo a change made elsewhere.
  if (context->AsyncRequestsInFlight == 0 && context->State == OSCLTTRN_DATA_STATE_OVERLAPPED)
    context->State = OSCLTTRN_DATA_STATE_READY;
  return osCltThr_UnlockMutex(log, &context->AsyncTxRxMutex);
}

// The caller's placement, asked through the reply reader's hook.
struct Placement {
  OverlappedPayloadPlacement Place;
  void* Argument;
};

// Asks the caller where the payload goes by the reply's slot, taken from the
// body as it came; the reply is checked whole afterwards as ever. A reply
// that carries a status or no slot goes to the buffer the read was given.
uint8_t* placeBySlot(void* argument, const uint8_t* frame, uint32_t frameSize, uint32_t payloadSize) {
  constexpr uint32_t kSlotAt = 36;  // behind opcode, response flag and status
  // The size test comes first because the later tests index the frame: the slot occupies bytes 36
  // to 39, so at least 40 bytes are needed. Bytes 34 and 35 are the reply's status and have to be
  // zero.
  if (frameSize < kSlotAt + 4 || frame[OSCLT_FRAME_OPCODE_OFFSET] != OSCLTTRN_DATA_OPCODE_READ_OVERLAPPED_EXTENT_BYTES ||
      frame[34] != 0 || frame[35] != 0)
    return nullptr;
  const uint32_t slot = osCltPrv_GetU32(frame + kSlotAt);
  // The same limit as the later check of the decoded reply, so the caller is not asked to place a
  // slot that the reply check will refuse.
  if (slot > OSCLTTRN_DATA_OVERLAPPED_SLOTS) return nullptr;
  const auto* placement = static_cast<const Placement*>(argument);
  return placement->Place(placement->Argument, slot, payloadSize);
}

void banner(LogContextType* log, const char* function, const char* which) {
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__,
               "------------------------------ %s %s -----------------------------", which, function);
}

}  // namespace

// Agrees the overlapped mode in one ordinary exchange. It asks for a buffer size and a number of
// requests in flight, and returns the values that came back in the reply. It does not count a
// request or set the overlapped state itself; osCltTrnData_PreAsyncRequest does that.
ErrorNum osCltTrnData_ObjectSeekToReadOverlappedExtents(ClientTransportDataContextType* context,
                                                        const CredentialsSecureModeType* pClientCredentials,
                                                        uint32_t useLowBandwidthMode, uint32_t requestedDataBufferSize,
                                                        uint32_t requestedMaximumRequestsInFlight,
                                                        uint32_t* pAgreedDataBufferSize,
                                                        uint32_t* pAgreedMaximumRequestsInFlight) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_SEEK_TO_READ_OVERLAPPED_EXTENTS, __func__, OSCLT_LOG_LEVEL_INFO);
  if (x.argumentsMissing({pClientCredentials, pAgreedDataBufferSize, pAgreedMaximumRequestsInFlight}, __LINE__))
    return x.finish(__LINE__);
  x.entering(pClientCredentials);
  OSCLT_LOG_INFO(x.log(), "useLowBandwidthMode: %s", oscltrndata::yesNo(useLowBandwidthMode & 0xFF));
  OSCLT_LOG_INFO(x.log(), "requestedDataBufferSize: %u", requestedDataBufferSize);
  OSCLT_LOG_INFO(x.log(), "requestedMaximumRequestsInFlight: %u", requestedMaximumRequestsInFlight);
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_SEEK_TO_READ_OVERLAPPED_EXTENTS;
  spec.MinimumVersion = kOverlappedVersion;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t) -> ErrorNum {
        if (ErrorNum s = w.u8(static_cast<uint8_t>(useLowBandwidthMode))) return s;
        // A fixed zero byte stands between the flag and the two sizes and has to be written, or
        // the sizes would shift by one.
        if (ErrorNum s = w.u8(0)) return s;
        if (ErrorNum s = w.u32(requestedDataBufferSize)) return s;
        return w.u32(requestedMaximumRequestsInFlight);
      },
      [&] {
        *pAgreedDataBufferSize = 0;
        *pAgreedMaximumRequestsInFlight = 0;
      },
      [&](RecordReader& r, uint8_t, uint32_t) -> ErrorNum {
        // Read into locals, so the outputs keep their zeros unless both values pass their checks.
        // A good buffer size next to a refused request count thus returns 0 for both.
        uint32_t buffer = 0, inFlight = 0;
        if (ErrorNum s = r.u32(buffer)) return s;
        if (ErrorNum s = r.u32(inFlight)) return s;
        // The pipeline sizes its slot mask and its buffers by these values.
        if (ErrorNum s = oscltrndata::checkAgreed(x.log(), "agreedDataBufferSize", buffer, requestedDataBufferSize))
          return s;
        if (ErrorNum s = oscltrndata::checkAgreed(x.log(), "agreedMaximumRequestsInFlight", inFlight,
                                                  OSCLTTRN_DATA_OVERLAPPED_SLOTS))
          return s;
        *pAgreedDataBufferSize = buffer;
        *pAgreedMaximumRequestsInFlight = inFlight;
        return OSCLT_ERR_SUCCESS;
      },
      [&] {
        OSCLT_LOG_INFO(x.log(), "pAgreedDataBufferSize: %u", *pAgreedDataBufferSize);
        OSCLT_LOG_INFO(x.log(), "pAgreedMaximumRequestsInFlight: %u", *pAgreedMaximumRequestsInFlight);
      });
  return x.finish(__LINE__);
}

// Announces one overlapped request and has to be called before it is sent, once for each. It
// raises the count and sets the state that both steps demand; lowerInFlight takes the count down
// again once the reply has been read.
ErrorNum osCltTrnData_PreAsyncRequest(ClientTransportDataContextType* context) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  LogContextType* log = &context->LogContext;
  if (const ErrorNum s = osCltThr_LockMutex(log, &context->AsyncTxRxMutex)) {
    OSCLT_LOG_GOTO(log, s);
    return s;
  }
  // Raised ahead of the send, since the receive thread may have consumed the reply before the
  // sending call returns. Count and state change under one lock, so the other thread does not see
  // one without the other.
  context->AsyncRequestsInFlight += 1;
  context->State = OSCLTTRN_DATA_STATE_OVERLAPPED;
  if (const ErrorNum s = osCltThr_UnlockMutex(log, &context->AsyncTxRxMutex)) {
    OSCLT_LOG_GOTO(log, s);
    return s;
  }
  return OSCLT_ERR_SUCCESS;
}

// The transmit step: frames one read request for an extent and sends it without waiting for the
// reply. Failures set status and break out of the do block, so that logging, timing and disconnect
// handling still run; a null context is the exception. The slot number comes back in the reply and
// tells the caller which request was answered.
ErrorNum osCltTrnData_ObjectReadOverlappedExtentBytesRequest(ClientTransportDataContextType* context,
                                                             const CredentialsSecureModeType* pClientCredentials,
                                                             const ObjectKeyExtent* pObjectKeyExtent,
                                                             uint32_t slotNumber) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  LogContextType* log = &context->LogContext;
  const uint64_t started = oscltrndata::nowMicroseconds();
  context->OperationCallCounts[OSCLTTRN_DATA_OP_READ_OVERLAPPED_REQUEST] += 1;
  banner(log, __func__, "Entering");
  // Each step follows an id of its own, TxExchangeId here and RxExchangeId in the response, so the
  // two threads do not share one sequence.
  const uint32_t exchangeId = context->TxExchangeId;
  bool attempted = false;
  ErrorNum status = OSCLT_ERR_SUCCESS;
  do {
    if (!pClientCredentials || !pObjectKeyExtent) {
      status = OSCLT_ERR_INTERNAL_ERROR;
      break;
    }
    if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) {
      const KeyType& key = pObjectKeyExtent->ObjectKey;
      // The key is printed by length and not by terminator; a StringSize at or above the capacity
      // prints no characters, while the size itself is still logged.
      OSCLT_LOG_DEBUG(log, "pObjectKeyExtent : Key : %.*s, KeySize : %u, ExtentOffset: %lu, ExtentSize: %lu",
                      static_cast<int>(key.StringSize < OSCLT_STRING_CAPACITY ? key.StringSize : 0), key.String,
                      key.StringSize, static_cast<unsigned long>(pObjectKeyExtent->ObjectExtent.Offset),
                      static_cast<unsigned long>(pObjectKeyExtent->ObjectExtent.Size));
      OSCLT_LOG_DEBUG(log, "slotNumber : %u", slotNumber);
    }
    if ((status = overlappedStepAllowed(context, __func__))) break;
    uint8_t* frame = context->AsyncRequestFrameBuffer;
    RecordWriter w(log, __func__, OSCLT_FRAME_HEADER_SIZE + OSCLTTRN_DATA_FRAME_LIMIT, frame,
                   frame + OSCLT_FRAME_OPCODE_OFFSET);
    const uint8_t v = oscltrndata::versionOf(context);
    if ((status = oscltrndata::writeRequestHead(w, OSCLTTRN_DATA_OPCODE_READ_OVERLAPPED_EXTENT_BYTES, v,
                                                pClientCredentials)) ||
        (status = oscltrndata::writeObjectKeyExtent(w, *pObjectKeyExtent)) || (status = w.u32(slotNumber)))
      break;
    // Set before the send and not after it, because a send that fails may already have put bytes
    // on the link.
    attempted = true;
    status = oscltrndata::frameAndSend(context, frame, static_cast<uint32_t>(w.position() - frame), v, exchangeId, 0,
                                       nullptr, 0, context->pSessionOptions->PayloadChecksumsDisabled,
                                       context->BodyAndPayloadCompressionEnabled);
  } while (false);
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_GOTO(log, status);
  context->OperationElapsedMicroseconds[OSCLTTRN_DATA_OP_READ_OVERLAPPED_REQUEST] +=
      oscltrndata::nowMicroseconds() - started;
  // The id is used once a frame may have gone out; a request refused before
  // that leaves it for the next one, which the server expects in sequence.
  uint32_t id = exchangeId;
  osCltTrnDataPrv_LogErrorAndCalcReturnStatus(
      context, attempted ? OSCLTTRN_DATA_STAGE_REQUEST : OSCLTTRN_DATA_STAGE_NOT_SENT, &status, &id);
  const ErrorNum result = osCltTrnDataPrv_StateMachineDisconnectHandling(log, context, status, __func__, __LINE__);
  banner(log, __func__, "Leaving");
  return result;
}

ErrorNum osCltTrnData_ObjectReadOverlappedExtentBytesResponse(ClientTransportDataContextType* context,
                                                              uint32_t* pSlotNumber, ErrorNum* pSoftErrorStatus,
                                                              BufferType* pDataPayload,
                                                              uint32_t containingBufferSize) {
  return osCltTrnData_ObjectReadOverlappedExtentBytesResponsePlaced(context, nullptr, nullptr, pSlotNumber,
                                                                   pSoftErrorStatus, pDataPayload, containingBufferSize);
}

// The receive step: takes in one reply, puts its payload where the caller wants it and reports the
// slot, the soft error and the payload size. The order matters: receive, lower the count, check
// the reply's status, then decode the body. Callers match replies to requests by slot, not by the
// order of sending.
ErrorNum osCltTrnData_ObjectReadOverlappedExtentBytesResponsePlaced(
    ClientTransportDataContextType* context, OverlappedPayloadPlacement placement, void* pPlacementArgument,
    uint32_t* pSlotNumber, ErrorNum* pSoftErrorStatus, BufferType* pDataPayload, uint32_t containingBufferSize) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  LogContextType* log = &context->LogContext;
  const uint64_t started = oscltrndata::nowMicroseconds();
  context->OperationCallCounts[OSCLTTRN_DATA_OP_READ_OVERLAPPED_RESPONSE] += 1;
  banner(log, __func__, "Entering");
  const uint32_t exchangeId = context->RxExchangeId;
  bool attempted = false;
  ErrorNum status = OSCLT_ERR_SUCCESS;
  // Lives on this call's stack, so the context may point to it only until the fields are cleared
  // after the loop.
  Placement where{placement, pPlacementArgument};
  do {
    if (!pSlotNumber || !pSoftErrorStatus || !pDataPayload) {
      status = OSCLT_ERR_INTERNAL_ERROR;
      break;
    }
    OSCLT_LOG_DEBUG(log, "pDataPayload BufferLocation : %p", pDataPayload->pBufferLocation);
    OSCLT_LOG_DEBUG(log, "pDataPayload Size (Bytes): %u", pDataPayload->BufferSize);
    OSCLT_LOG_DEBUG(log, "containingBufferSize (Bytes): %u", containingBufferSize);
    if ((status = overlappedStepAllowed(context, __func__))) break;
    context->ResponsePayloadBuffer = static_cast<uint8_t*>(pDataPayload->pBufferLocation);
    // Without a buffer the size is 0, whatever containingBufferSize says, so no room is claimed
    // behind a null pointer.
    context->ResponsePayloadBufferSize = pDataPayload->pBufferLocation ? containingBufferSize : 0;
    if (placement) {
      context->ResponsePayloadPlacement = placeBySlot;
      context->ResponsePayloadPlacementArgument = &where;
    }
    *pSlotNumber = 0;
    *pSoftErrorStatus = OSCLT_ERR_SUCCESS;
    // Cleared before the receive so that a failed read reports slot 0, no soft error and no bytes.
    // The checks above break out before this and leave the outputs as they were.
    pDataPayload->BufferSize = 0;
    attempted = true;
    uint32_t frameSize = 0;
    if ((status = oscltrndata::receiveReply(context, OSCLTTRN_DATA_OPCODE_READ_OVERLAPPED_EXTENT_BYTES, &frameSize)))
      break;
    // The placement function may have chosen another buffer than the one passed in, so the
    // location is handed back to the caller.
    pDataPayload->pBufferLocation = context->ResponsePayloadBuffer;
    const uint32_t payloadSize = context->ResponsePayloadReceivedSize;
    // The reply has been read whole, payload included, whatever it says: it
    // no longer counts as in flight, or the session would stay busy for good.
    if ((status = lowerInFlight(context))) break;
    if ((status = oscltrndata::replyStatus(context))) break;
    RecordReader r(log, __func__, context->FrameBuffer, frameSize, context->FrameBuffer + 36);
    uint32_t slot = 0, dataSize = 0;
    uint16_t soft = 0;
    if ((status = r.u32(slot))) break;
    if (slot > OSCLTTRN_DATA_OVERLAPPED_SLOTS) {
      status = r.fail(kSlotNumberRefused, osclttrn::SourceLine::current(),
                      "CHECK_OS_OVERLAPPED_READ_SLOT_NUMBER number=%u", slot);
      break;
    }
    *pSlotNumber = slot;
    // A soft error concerns this one read: it is handed out through pSoftErrorStatus while status
    // stays successful, and the rest of the reply is still checked.
    if ((status = r.u16(soft))) break;
    *pSoftErrorStatus = osCltTrnPrv_TranslateProtocolStatusToLocal(soft);
    if ((status = r.u32(dataSize))) break;
    // The size stated in the body has to equal the bytes received: 4096 stated against 4000
    // received is refused, and BufferSize stays 0.
    if (dataSize != payloadSize) {
      status = OSCLT_TRN_ERR_FRAME_LAYOUT;
      OSCLT_LOG_FAIL(log, status, "CHECK_PAYLOAD_DATA_SIZE dataSize=%u, payloadSize=%u", dataSize, payloadSize);
      break;
    }
    pDataPayload->BufferSize = dataSize;
    if ((status = oscltrndata::checkReplyEnd(context, r, frameSize, __func__))) break;
    OSCLT_LOG_DEBUG(log, "Soft error status: %d", *pSoftErrorStatus);
    OSCLT_LOG_DEBUG(log, "pDataPayload Size (Bytes): %u", pDataPayload->BufferSize);
  } while (false);
  // Reached on success and on a break alike. The local placement record is about to go out of
  // scope, and a later receive that found the old pointers would write to or call through memory
  // that is no longer valid.
  context->ResponsePayloadBuffer = nullptr;
  context->ResponsePayloadBufferSize = 0;
  context->ResponsePayloadPlacement = nullptr;
  context->ResponsePayloadPlacementArgument = nullptr;
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_GOTO(log, status);
  context->OperationElapsedMicroseconds[OSCLTTRN_DATA_OP_READ_OVERLAPPED_RESPONSE] +=
      oscltrndata::nowMicroseconds() - started;
  uint32_t id = exchangeId;
  // The stage tells whether a receive was tried: a missing argument or a refused state counts as
  // not sent, anything later as the response stage.
  osCltTrnDataPrv_LogErrorAndCalcReturnStatus(
      context, attempted ? OSCLTTRN_DATA_STAGE_RESPONSE : OSCLTTRN_DATA_STAGE_NOT_SENT, &status, &id);
  const ErrorNum result = osCltTrnDataPrv_StateMachineDisconnectHandling(log, context, status, __func__, __LINE__);
  banner(log, __func__, "Leaving");
  return result;
}

// For a caller that gets a slot it has no request for. The mismatch goes to the disconnect
// handling as a protocol error, and the result of that is returned.
ErrorNum osCltTrnData_AsyncSlotNumberNotFound(ClientTransportDataContextType* context, uint32_t slotNumber) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  LogContextType* log = &context->LogContext;
  banner(log, __func__, "Entering");
  OSCLT_LOG_DEBUG(log, "slotNumber : %u", slotNumber);
  OSCLT_LOG_ERROR(log, "Overlapped read slot number %u not found", slotNumber);
  OSCLT_LOG_ERROR(log, "returnStatus=%d", -9303);
  const ErrorNum result =
      osCltTrnDataPrv_StateMachineDisconnectHandling(log, context, OSCLT_TRN_ERR_PROTOCOL, __func__, __LINE__);
  banner(log, __func__, "Leaving");
  return result;
}
