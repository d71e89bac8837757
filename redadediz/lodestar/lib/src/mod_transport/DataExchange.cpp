// The data session's reply reader, state machine, status epilogue and
// disconnect handling, and the common exchange of the data operations.
#include "mod_transport/DataExchange.h"

#include <chrono>
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_lib/ClientDebugSession.h"
#include "mod_lib/Threads.h"
#include "mod_transport/CmdExchange.h"
#include "mod_transport/FrameHeader.h"
#include "mod_transport/ProtocolStatus.h"
#include "mod_transport/ReplyFrame.h"

namespace oscltrndata {

namespace {

// Both ends count as transport failures. The codes are negative, so OSCLT_TRN_ERR_INTERNAL is the
// upper end of the range and OSCLT_TRN_ERR_DISCONNECTED the lower.
bool isTransportFailure(int32_t value) { return value <= OSCLT_TRN_ERR_INTERNAL && value >= OSCLT_TRN_ERR_DISCONNECTED; }

// Handed to the frame reader as its CarriesPayload rule. An opcode missing from this list counts
// as having no reply payload, so a new operation that returns one must be added here.
bool replyCarriesPayload(uint8_t opcode) {
  switch (opcode) {
    case 44: case 47: case 55: case 56: case 65: case 70: case 75: case 80:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Taken from the steady clock, so a later reading is not below an earlier one and the unsigned
// subtraction in finishWithoutStateMachine cannot wrap. The value is not a time of day.
uint64_t nowMicroseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Versions fall into three bands, below 5, 5 to 10, and above 10, and both functions must keep the
// same bounds. Version 4 gives 2 and 8, version 7 gives 3 and 12, version 11 gives 5 and 24.
uint8_t credentialsDescriptorA(uint8_t version) { return version < 5 ? 2 : version <= 10 ? 3 : 5; }
uint8_t credentialsDescriptorB(uint8_t version) { return version < 5 ? 8 : version <= 10 ? 12 : 24; }

// Stops at the first write that fails and returns its status. The credentials are dereferenced, so
// they must not be null. The same version picks the descriptors and the record size, which keeps
// the two in step.
ErrorNum writeRequestHead(osclttrn::RecordWriter& writer, uint8_t opcode, uint8_t version,
                          const CredentialsSecureModeType* credentials) {
  if (ErrorNum s = writer.u8(opcode)) return s;
  if (ErrorNum s = writer.u8(0)) return s;
  if (ErrorNum s = writer.u16(0)) return s;
  if (ErrorNum s = writer.u8(credentialsDescriptorA(version))) return s;
  if (ErrorNum s = writer.u8(credentialsDescriptorB(version))) return s;
  return writer.record(osCltTrnPrv_FrameOSClientCredentialsSecureModeRecord, version,
                       OSCLTTRN_CLIENT_CREDENTIALS_SECURE_MODE_RECORD_SIZE(version), *credentials);
}

ErrorNum frameAndSend(ClientTransportDataContextType* context, uint8_t* buffer, uint32_t frameSize,
                      uint8_t headerVersion, uint32_t exchangeId, uint8_t payId, const BufferType* payload,
                      uint32_t payloadContainingSize, bool payloadChecksumsDisabled, bool compress) {
  LogContextType* log = &context->LogContext;
  // Framing gets pointers to local copies of both sizes, since compression can change them. The
  // sends below use the copies, and the caller's BufferSize stays as it was.
  uint32_t size = frameSize;
  uint8_t* payloadBytes = payload ? static_cast<uint8_t*>(payload->pBufferLocation) : nullptr;
  uint32_t payloadSize = payload ? payload->BufferSize : 0;
  const ErrorNum framed = osCltTrnPrv_FrameHeader(
      log, headerVersion, osclttrncmd::threadCountOf(context->pSessionOptions), OSCLTTRN_DATA_FRAME_LIMIT, buffer, &size,
      payloadBytes, payload ? &payloadSize : nullptr, payloadContainingSize, exchangeId, payId, context->ProtocolType,
      payloadChecksumsDisabled, compress, &context->TransportStatistics);
  if (framed < 0) {
    OSCLT_LOG_GOTO(log, OSCLT_TRN_ERR_INTERNAL);
    return OSCLT_TRN_ERR_INTERNAL;
  }
  // The header and body go first, and a failure there skips the payload through the short circuit.
  // An absent or empty payload causes no second send. The descriptor is read again for each send,
  // as the other thread may have disconnected in between.
  if (osCltTcp_Send(log, context->pInterfaceHandle, oscltrndata::socketOf(context), buffer, size, 0, context->pStatistics,
                    &context->TransportStatistics) < 0 ||
      (payloadSize != 0 && osCltTcp_Send(log, context->pInterfaceHandle, oscltrndata::socketOf(context), payloadBytes, payloadSize,
                                         1, context->pStatistics, &context->TransportStatistics) < 0)) {
    OSCLT_LOG_GOTO(log, OSCLT_TRN_ERR_SEND);
    return OSCLT_TRN_ERR_SEND;
  }
  return OSCLT_ERR_SUCCESS;
}

// Turns the outcome of the read, an opcode or a negative status, into one status. The tests run in
// order: the session state first, then a failed read, then the opcode, then the size.
ErrorNum receiveReply(ClientTransportDataContextType* context, uint8_t opcode, uint32_t* pFrameSize) {
  LogContextType* log = &context->LogContext;
  *pFrameSize = 0;
  const int32_t value = osCltTrnDataPrv_ReadParseHeaderOpcode(context, pFrameSize);
  ErrorNum status = OSCLT_ERR_SUCCESS;
  // The state machine sees failures as well as opcodes and marks the session as logged out, but
  // leaves the socket open. The DISCONNECTED status set here makes the later status event
  // disconnect too, and that is where the socket is closed.
  if (osCltTrnDataPrv_StateMachine(context, value, OSCLTTRN_DATA_EVENT_REPLY) != OSCLTTRN_DATA_GO_ON) {
    status = OSCLT_TRN_ERR_DISCONNECTED;
  } else if (value < 0) {
    // A negative value gets this far when the state machine has no rule against it, as with a
    // status it does not list while the session is READY.
    OSCLT_LOG_ERROR(log, "opCode out of range, %d", value);
    status = OSCLT_TRN_ERR_INTERNAL;
  } else if (value != opcode) {
    // For example opcode 45 in answer to a request 44 while READY, which the state machine lets
    // pass. The status epilogue later turns -9330 into OSCLT_ERR_PROTOCOL_NOT_SUPPORTED_ON_PORT.
    status = -9330;
  } else if (*pFrameSize < 36) {
    // The protocol status sits in bytes 34 and 35 and the fields start at 36, so a shorter frame
    // has no complete status to read.
    status = OSCLT_TRN_ERR_FRAME_LAYOUT;
  }
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_GOTO(log, status);
  return status;
}

// Call it after receiveReply has succeeded, which guarantees that the frame reaches past byte 35.
ErrorNum replyStatus(ClientTransportDataContextType* context) {
  const uint8_t* frame = context->FrameBuffer;
  // The high byte comes first: bytes 0x01 and 0x02 give 258.
  const uint16_t protocolStatus = static_cast<uint16_t>((frame[34] << 8) | frame[35]);
  return osCltTrnPrv_TranslateProtocolStatusToLocalWithLogging(&context->LogContext, protocolStatus);
}

ErrorNum checkReplyEnd(ClientTransportDataContextType* context, const osclttrn::RecordReader& reader,
                       uint32_t frameSize, const char* function) {
  // The distance is measured from the start of the frame, header included, as frameSize is. The
  // reader must therefore run over this context's FrameBuffer. A reader that stopped at byte 40 of
  // a 44-byte frame gives -9221.
  const uint32_t unframed = static_cast<uint32_t>(reader.position() - context->FrameBuffer);
  if (unframed == frameSize) return OSCLT_ERR_SUCCESS;
  osCltTbl_Log(&context->LogContext, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, __LINE__,
               "CHECK_UNFRAMED_BYTES_VS_FRAME_SIZE frameSize=%u, unframedBytes=%u", frameSize, unframed);
  return -9221;
}

ErrorNum checkAgreed(LogContextType* log, const char* field, uint64_t agreed, uint64_t requested) {
  // With 8 requested, 1 to 8 pass while 0 and 9 fail. With 0 requested nothing passes.
  if (agreed != 0 && agreed <= requested) return OSCLT_ERR_SUCCESS;
  OSCLT_LOG_ERROR(log, "CHECK_AGREED_VALUE %s=%lu, requested=%lu", field, static_cast<unsigned long>(agreed),
                  static_cast<unsigned long>(requested));
  return OSCLT_TRN_ERR_FRAME_LAYOUT;
}

// Writes through all four pointers without a test, so each must point to an output of the caller.
// The requested overlap is an input and is left alone.
void clearAgreedSectionSizes(const AgreedSectionSizes& agreed) {
  *agreed.pSectionSize = 0;
  *agreed.pMaximumManifestDataSize = 0;
  *agreed.pMaximumChunkDataSize = 0;
  *agreed.pMaximumOverlappingSectionTransactions = 0;
}

ErrorNum readAgreedSectionSizes(LogContextType* log, osclttrn::RecordReader& reader, const AgreedSectionSizes& agreed) {
  // Held in a local until it has passed the check, so the caller's overlap output is unchanged on
  // failure. The three sizes before it are stored as they are read and may already be filled in
  // when a later step fails.
  uint16_t overlapping = 0;
  if (ErrorNum s = reader.u32(*agreed.pSectionSize)) return s;
  if (ErrorNum s = reader.u32(*agreed.pMaximumManifestDataSize)) return s;
  if (ErrorNum s = reader.u32(*agreed.pMaximumChunkDataSize)) return s;
  if (ErrorNum s = reader.u16(overlapping)) return s;
  if (ErrorNum s = checkAgreed(log, "agreedMaximumOverlappingSectionTransactions", overlapping,
                               agreed.requestedMaximumOverlappingSectionTransactions))
    return s;
  *agreed.pMaximumOverlappingSectionTransactions = overlapping;
  return OSCLT_ERR_SUCCESS;
}

void logAgreedSectionSizes(LogContextType* log, const AgreedSectionSizes& agreed) {
  OSCLT_LOG_INFO(log, "agreedSectionSize: %u", *agreed.pSectionSize);
  OSCLT_LOG_INFO(log, "agreedMaximumManifestDataSize: %u", *agreed.pMaximumManifestDataSize);
  OSCLT_LOG_INFO(log, "agreedMaximumChunkDataSize: %u", *agreed.pMaximumChunkDataSize);
  OSCLT_LOG_INFO(log, "agreedMaximumOverlappingSectionTransactions: %u",
                 unsigned{*agreed.pMaximumOverlappingSectionTransactions});
}

ErrorNum writeKey(osclttrn::RecordWriter& writer, const KeyType& key) { return writer.countedString(key); }
ErrorNum writeString(osclttrn::RecordWriter& writer, const StringType& text) { return writer.countedString(text); }

ErrorNum writeObjectExtent(osclttrn::RecordWriter& writer, const ObjectExtent& extent) {
  return writer.sizedRecord(osCltTrnPrv_FrameOSObjectExtentRecord, 12, OSCLTTRN_OBJECT_EXTENT_RECORD_SIZE, extent);
}
ErrorNum readObjectExtent(osclttrn::RecordReader& reader, ObjectExtent& extent) {
  return reader.sizedRecord(osCltTrnPrv_UnframeOSObjectExtentRecord, 12, OSCLTTRN_OBJECT_EXTENT_RECORD_SIZE,
                            OSCLTTRN_NESTED_OBJECT_EXTENT, extent);
}

ErrorNum writeObjectKeyExtent(osclttrn::RecordWriter& writer, const ObjectKeyExtent& extent) {
  // The size counts what follows it and not its own 4 bytes: 280 of the 284 bytes on the wire.
  // That is the key, the extent's own u32 size and its 16 bytes, which leaves 260 for the key.
  if (ErrorNum s = writer.u32(OSCLTTRN_OBJECT_KEY_EXTENT_RECORD_SIZE)) return s;
  if (ErrorNum s = writeKey(writer, extent.ObjectKey)) return s;
  return writeObjectExtent(writer, extent.ObjectExtent);
}
ErrorNum readObjectKeyExtent(osclttrn::RecordReader& reader, ObjectKeyExtent& extent) {
  uint32_t size = 0;
  if (ErrorNum s = reader.u32(size)) return s;
  // The size must match exactly. A different one is refused before the key is read, so extent is
  // still untouched at that point.
  if (size != OSCLTTRN_OBJECT_KEY_EXTENT_RECORD_SIZE)
    return reader.fail(-9761, osclttrn::SourceLine::current(),
                       "CHECK_OS_OBJECT_KEY_EXTENT_RECORD_SIZE, OSCLTTRN_OBJECT_KEY_EXTENT_RECORD_SIZE=%u, number=%u",
                       OSCLTTRN_OBJECT_KEY_EXTENT_RECORD_SIZE, size);
  // The order must mirror writeObjectKeyExtent: size, key, then the extent behind its own size.
  if (ErrorNum s = reader.countedString(extent.ObjectKey)) return s;
  return readObjectExtent(reader, extent.ObjectExtent);
}

// The context is dereferenced in the initializer list already, hence the caller's null check
// beforehand. The call is counted here, so one refused later for its arguments or state still
// counts.
DataExchange::DataExchange(ClientTransportDataContextType* context, uint32_t slot, const char* function,
                           uint32_t traceLevel)
    : ExchangeSteps(&context->LogContext, function),
      context_(context),
      slot_(slot),
      traceLevel_(traceLevel),
      start_(nowMicroseconds()) {
  // OSCLTTRN_DATA_OP_UNCOUNTED equals the array's length, so this test is also what keeps that
  // slot from indexing past the end.
  if (slot_ < OSCLTTRN_DATA_OP_COUNT) context_->OperationCallCounts[slot_] += 1;
}

void DataExchange::entering(const CredentialsSecureModeType* credentials) {
  osCltTbl_Log(log(), traceLevel_, __FILE__, function(), __LINE__,
               "------------------------------ Entering %s -----------------------------", function());
  rDbgPrv_LogClientTransportDataContextType(log(), __FILE__, function(), __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG,
                                            context_);
  // Asks once whether the level is active, so the credentials dump is not even called when its
  // lines would be dropped.
  if (osCltTbl_CheckWillLog(log(), traceLevel_)) {
    osCltTbl_Log(log(), traceLevel_, __FILE__, function(), __LINE__, "pClientCredentials:");
    rDbgPrv_LogCredentialsSecureModeType(log(), __FILE__, function(), __LINE__, traceLevel_, credentials);
  }
}

// Runs the whole exchange in order and stops at the first failure, keeping the status for finish.
// The write, clearOutputs, read and dumpResults callbacks may each be empty. The caller must still
// call finish, which moves the receive counter on and handles a disconnect.
ErrorNum DataExchange::run(const DataExchangeSpec& spec, const CredentialsSecureModeType* credentials,
                           const RequestWriter& write, const Step& clearOutputs, const ReplyReader& read,
                           const Step& dumpResults) {
  const uint8_t v = version();
  if (v < spec.MinimumVersion) return fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, __LINE__);
  // Most operations need READY. With AnyLoggedInState any state but NOT_LOGGED_IN will do, which
  // lets the server-properties read run before the session is READY.
  const bool stateOk = spec.AnyLoggedInState ? context_->State != OSCLTTRN_DATA_STATE_NOT_LOGGED_IN
                                             : context_->State == OSCLTTRN_DATA_STATE_READY;
  if (ErrorNum s = refuseUnready(stateOk, static_cast<int>(context_->State), oscltrndata::socketOf(context_) != -1))
    return s;
  uint8_t* frame = context_->FrameBuffer;
  // Writing starts at the opcode offset and leaves the bytes before it for frameAndSend to fill
  // with the header. The bound covers header and body together, counted from the start of the
  // frame.
  osclttrn::RecordWriter writer(log(), function(), OSCLT_FRAME_HEADER_SIZE + OSCLTTRN_DATA_FRAME_LIMIT, frame,
                                frame + OSCLT_FRAME_OPCODE_OFFSET);
  if (ErrorNum s = writeRequestHead(writer, spec.Opcode, v, credentials)) return fail(s, __LINE__);
  if (write) {
    if (ErrorNum s = write(writer, v)) return fail(s, __LINE__);
  }
  const uint32_t exchangeId = context_->TxExchangeId;
  // Measured from the start of the frame, so the size includes the header space not yet filled in.
  const uint32_t frameSize = static_cast<uint32_t>(writer.position() - frame);
  if (ErrorNum s = frameAndSend(context_, frame, frameSize, v, exchangeId, spec.PayId, spec.Payload,
                                spec.PayloadContainingSize, context_->pSessionOptions->PayloadChecksumsDisabled,
                                context_->BodyAndPayloadCompressionEnabled))
    return fail(s, __LINE__);
  // Moved on only after a successful send: a request that fails before this point leaves the
  // transmit id as it was.
  context_->TxExchangeId = exchangeId + 1u;
  sent_ = true;
  // Saved for the epilogue, which stores this value plus one. The context's own counter stays as
  // it is during the read, because the reader checks the reply against it.
  rxExchangeId_ = context_->RxExchangeId;
  // Runs after the send, so a request that was not sent leaves the caller's outputs as they were,
  // while a failed reply leaves them cleared.
  if (clearOutputs) clearOutputs();
  if (spec.ReplyPayload) {
    // Must be set before receiveReply, since the frame reader takes the destination and its
    // capacity from the context.
    context_->ResponsePayloadBuffer = static_cast<uint8_t*>(spec.ReplyPayload->pBufferLocation);
    context_->ResponsePayloadBufferSize = spec.ReplyPayload->BufferSize;
  }
  uint32_t replySize = 0;
  const ErrorNum received = receiveReply(context_, spec.Opcode, &replySize);
  const uint32_t payloadSize = context_->ResponsePayloadReceivedSize;
  // Detached on success and failure alike, so that a later reply cannot land in a buffer this
  // caller may have released.
  context_->ResponsePayloadBuffer = nullptr;
  context_->ResponsePayloadBufferSize = 0;
  // receiveReply has already logged this status, so it is stored directly and not passed through
  // fail.
  if (received) return status_ = received;
  // Checked before any field is read: when the server reports an error, the read callback does not
  // run.
  if (ErrorNum s = replyStatus(context_)) return fail(s, __LINE__);
  osclttrn::RecordReader reader(log(), function(), frame, replySize, frame + 36);
  if (read) {
    if (ErrorNum s = read(reader, v, payloadSize)) return fail(s, __LINE__);
  }
  // Applies without a read callback too, in which case the reply must be exactly 36 bytes long.
  if (ErrorNum s = checkReplyEnd(context_, reader, replySize, function())) return fail(s, __LINE__);
  if (dumpResults) dumpResults();
  return status_ = OSCLT_ERR_SUCCESS;
}

// Ends the exchange without the status event, which can move the session on by one state, from
// NOT_LOGGED_IN to LOGGED_IN or from there to READY. Call this or finish once per exchange, or the
// elapsed time is added twice.
ErrorNum DataExchange::finishWithoutStateMachine() {
  if (slot_ < OSCLTTRN_DATA_OP_COUNT) context_->OperationElapsedMicroseconds[slot_] += nowMicroseconds() - start_;
  ErrorNum status = status_;
  uint32_t exchangeId = rxExchangeId_;
  // Once the request was sent, the receive id moves on even if the reply failed: 7 becomes 8.
  // Before the send the stage leaves both counters alone, so the initial 0 in rxExchangeId_ is not
  // stored.
  osCltTrnDataPrv_LogErrorAndCalcReturnStatus(
      context_, sent_ ? OSCLTTRN_DATA_STAGE_REPLY_READ : OSCLTTRN_DATA_STAGE_NOT_SENT, &status, &exchangeId);
  return status;
}

// The epilogue comes first because the state machine must judge the translated status, not the raw
// one. The value returned can differ again if the session is disconnected. The line passed in only
// serves the log.
ErrorNum DataExchange::finish(uint32_t line) {
  const ErrorNum status = finishWithoutStateMachine();
  const ErrorNum result = osCltTrnDataPrv_StateMachineDisconnectHandling(log(), context_, status, function(), line);
  osCltTbl_Log(log(), traceLevel_, __FILE__, function(), __LINE__,
               "------------------------------ Leaving %s -----------------------------", function());
  return result;
}

}  // namespace oscltrndata

int32_t osCltTrnDataPrv_ReadParseHeaderOpcode(ClientTransportDataContextType* context, uint32_t* pFrameSize) {
  if (!context || !pFrameSize) {
    OSCLT_LOG_GOTO(context ? &context->LogContext : nullptr, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // The reader takes the data session's reply sizes from its frame limit.
  static_assert(OSCLTTRN_DATA_REPLY_BODY_LIMIT ==
                OSCLTTRN_DATA_FRAME_LIMIT + OSCLTTRN_CMD_REPLY_WIRE_SLACK - OSCLT_FRAME_HEADER_SIZE);
  // Both relations are checked at compile time, so changing one of the constants alone stops the
  // build.
  static_assert(OSCLTTRN_DATA_COMPRESSION_SLACK == OSCLTTRN_CMD_REPLY_BODY_SLACK);
  // Reset before the read, so a reply that fails early or has no payload does not report the size
  // of the one before.
  context->ResponsePayloadReceivedSize = 0;
  osclttrn::ReplyFrameRules rules{};
  rules.Function = __func__;
  rules.Options = context->pSessionOptions;
  rules.Limit = OSCLTTRN_DATA_FRAME_LIMIT;
  rules.Payload = context->ResponsePayloadBuffer;
  rules.PayloadCapacity = context->ResponsePayloadBufferSize;
  rules.CarriesPayload = oscltrndata::replyCarriesPayload;
  rules.PayloadReceived = &context->ResponsePayloadReceivedSize;
  rules.ExchangeId = context->RxExchangeId;
  rules.BodySizeWraps = true;
  rules.LogsExchangeMismatch = true;
  rules.Placement = context->ResponsePayloadPlacement;
  rules.PlacementArgument = context->ResponsePayloadPlacementArgument;
  rules.PayloadLanded = &context->ResponsePayloadBuffer;
  // The descriptor is read afresh for each piece: the transmit thread may
  // have disconnected meanwhile.
  const auto read = [context](uint8_t* to, uint32_t length) {
    return osCltTcp_Read(&context->LogContext, context->pInterfaceHandle, oscltrndata::socketOf(context), to, length,
                         context->pStatistics, &context->TransportStatistics, context->pSessionOptions);
  };
  return osclttrn::readReplyFrame(context, rules, read, pFrameSize);
}

// Decides under the mutex whether the session goes on, and keeps State in step. A reply event
// passes an opcode or a read failure, a status event the operation's final status. It does not
// close the socket: the caller acts on OSCLTTRN_DATA_DISCONNECT.
int32_t osCltTrnDataPrv_StateMachine(ClientTransportDataContextType* context, int32_t value, uint32_t event) {
  if (!context) {
    OSCLT_LOG_ERROR(nullptr, "Transport context is Null.");
    return OSCLTTRN_DATA_DISCONNECT;
  }
  LogContextType* log = &context->LogContext;
  // A mutex that cannot be locked ends the session, as does one that cannot be unlocked below.
  if (osCltThr_LockMutex(log, &context->AsyncTxRxMutex) != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_ERROR(log, "Failed to lock async tx/rx mutex");
    context->State = OSCLTTRN_DATA_STATE_NOT_LOGGED_IN;
    return OSCLTTRN_DATA_DISCONNECT;
  }
  const uint32_t state = context->State;
  const char* why = nullptr;
  bool disconnect = false;
  if (event == OSCLTTRN_DATA_EVENT_REPLY) {
    switch (value) {
      // These failures disconnect in every state. Other negative values fall to the state rules in
      // the default branch.
      case -9303: case -9301: case -9300: case OSCLT_TRN_ERR_RECEIVE: case OSCLT_TRN_ERR_SEND:
        why = "Unrecoverable transport failure, disconnecting. Op status : %d.";
        break;
      case OSCLT_TRN_ERR_PROTOCOL: case OSCLT_TRN_ERR_INTERNAL:
        why = "Internal transport failure, disconnecting. Op status : %d.";
        break;
      default:
        // Before login only reply 1 is accepted, in LOGGED_IN only 38, in OVERLAPPED only 80.
        // READY refuses just 1, since a login reply has no place there, and leaves the match with
        // the request to receiveReply.
        if ((state == OSCLTTRN_DATA_STATE_NOT_LOGGED_IN && value != 1) ||
            (state == OSCLTTRN_DATA_STATE_LOGGED_IN && value != 38) ||
            (state == OSCLTTRN_DATA_STATE_READY && value == 1) ||
            (state == OSCLTTRN_DATA_STATE_OVERLAPPED && value != 80))
          why = "Unexpected response (invalid state), disconnecting. Op status : %d.";
        break;
    }
    disconnect = why != nullptr;
  } else if (event == OSCLTTRN_DATA_EVENT_STATUS) {
    // Both ends are included. The range matters only before login, where such a refusal means that
    // no session came about. In the other states it does not disconnect.
    const bool versionRefusal = value <= OSCLT_ERR_PROTOCOL_NOT_SUPPORTED_ON_PORT && value >= -1408;
    // Tested ahead of the state, so these statuses disconnect even a READY or OVERLAPPED session.
    if (oscltrndata::isTransportFailure(value) || value == OSCLT_ERR_INVALID_CREDENTIALS) {
      disconnect = true;
    } else if (state == OSCLTTRN_DATA_STATE_NOT_LOGGED_IN) {
      if (versionRefusal)
        disconnect = true;
      else
        context->State = OSCLTTRN_DATA_STATE_LOGGED_IN;
    } else if (state == OSCLTTRN_DATA_STATE_LOGGED_IN) {
      // One status event moves the session one step at most. READY and OVERLAPPED are not changed
      // by a status that does not disconnect.
      context->State = OSCLTTRN_DATA_STATE_READY;
    }
  }
  if (disconnect) {
    // Only reply events set a reason. For a status event the disconnect handling writes the log
    // line.
    if (why) OSCLT_LOG_ERROR(log, why, value);
    context->State = OSCLTTRN_DATA_STATE_NOT_LOGGED_IN;
  }
  // Overrides a decision to go on: the result is a disconnect even if the event itself was
  // acceptable.
  if (osCltThr_UnlockMutex(log, &context->AsyncTxRxMutex) != OSCLT_ERR_SUCCESS) {
    context->State = OSCLTTRN_DATA_STATE_NOT_LOGGED_IN;
    return OSCLTTRN_DATA_DISCONNECT;
  }
  return disconnect ? OSCLTTRN_DATA_DISCONNECT : OSCLTTRN_DATA_GO_ON;
}

ErrorNum osCltTrnDataPrv_LogErrorAndCalcReturnStatus(ClientTransportDataContextType* context, uint32_t stage,
                                                     ErrorNum* pStatus, uint32_t* pExchangeId) {
  if (!context || !pStatus || !pExchangeId) return OSCLT_ERR_INTERNAL_ERROR;
  LogContextType* log = &context->LogContext;
  const ErrorNum in = *pStatus;
  ErrorNum out = in;
  // Handled apart from the other errors, so the wrong-opcode status gets its own public code and
  // not the generic one for the stage.
  if (in == -9330) {
    out = OSCLT_ERR_PROTOCOL_NOT_SUPPORTED_ON_PORT;
  } else if (in != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_ERROR(log, "returnStatus=%d", in);
    // Statuses from -8999 to -1 and transport failures pass unchanged, so -5 stays -5. Any other
    // code is replaced by a generic one for the stage. Before the reply that is
    // OSCLT_TRN_ERR_INTERNAL, a transport failure, so a status event that follows disconnects.
    if (!(in <= -1 && in >= -8999) && !oscltrndata::isTransportFailure(in))
      out = (stage == OSCLTTRN_DATA_STAGE_NOT_SENT || stage == OSCLTTRN_DATA_STAGE_REQUEST) ? OSCLT_TRN_ERR_INTERNAL
                                                                                           : OSCLT_TRN_ERR_PROTOCOL;
  }
  // The new counter comes from the caller's id and not from the context, and is set whatever the
  // status. OSCLTTRN_DATA_STAGE_NOT_SENT matches neither branch, so no id is used up.
  if (stage == OSCLTTRN_DATA_STAGE_REPLY_READ || stage == OSCLTTRN_DATA_STAGE_RESPONSE) {
    *pExchangeId += 1u;
    context->RxExchangeId = *pExchangeId;
  } else if (stage == OSCLTTRN_DATA_STAGE_REQUEST) {
    *pExchangeId += 1u;
    context->TxExchangeId = *pExchangeId;
  }
  *pStatus = out;
  return out;
}

void osCltTrnDataPrv_Disconnect(ClientTransportDataContextType* context) {
  // With overlapped reads the transmit and the receive thread can both meet a
  // dropped link and disconnect at once: exactly one of them takes the
  // descriptor, so it is closed once, never a number reused meanwhile.
  const int32_t fd = __atomic_exchange_n(&context->SocketFD, -1, __ATOMIC_ACQ_REL);
  // Someone has already taken the descriptor, or there was none, so a repeated call does nothing.
  if (fd == -1) return;
  // The other thread may still be inside a call on the descriptor: the link is
  // ended now, which ends that call, and the descriptor closed with the
  // context, so that its number is not reused under that call.
  if (osCltTcp_Shutdown(&context->LogContext, context->pInterfaceHandle, fd) == 0) {
    // SocketFD already reads -1 here, so this field is what still holds the number for the later
    // close.
    context->RetiredSocketFD = fd;
    return;
  }
  // Reached when the shutdown failed. Nothing is retired then, and the descriptor is given up at
  // once.
  const int32_t status = osCltTcp_Disconnect(&context->LogContext, context->pInterfaceHandle, fd);
  if (status != 0) OSCLT_LOG_ERROR(&context->LogContext, "Failed to disconnect, error %d.", status);
}

// Returns the status unchanged while the session goes on, even when it is an error. The log
// context is passed separately because context may be null, which the state machine answers with a
// disconnect.
ErrorNum osCltTrnDataPrv_StateMachineDisconnectHandling(LogContextType* pLogContext,
                                                        ClientTransportDataContextType* context, ErrorNum status,
                                                        const char* callerFunction, uint32_t callerLine) {
  if (osCltTrnDataPrv_StateMachine(context, status, OSCLTTRN_DATA_EVENT_STATUS) == OSCLTTRN_DATA_GO_ON) return status;
  const ErrorNum mapped = osCltTrnPrv_TranslateDisconnectOpstatus(pLogContext, status);
  OSCLT_LOG_ERROR(pLogContext, "Disconnecting, opStatus %d, mapped to returnStatus=%d (called from %s, %d).", status,
                  mapped, callerFunction, static_cast<int>(callerLine));
  // Only a null context skips this step. The mapped status is returned either way.
  if (context) osCltTrnDataPrv_Disconnect(context);
  return mapped;
}
