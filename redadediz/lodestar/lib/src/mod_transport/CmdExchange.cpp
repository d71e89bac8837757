// The reply-header reader and the common exchange of the command operations.
#include "mod_transport/CmdExchange.h"

#include <cstdlib>
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_lib/ClientDebugSession.h"
#include "mod_transport/FrameHeader.h"
#include "mod_transport/ProtocolStatus.h"
#include "mod_transport/ReplyFrame.h"

namespace osclttrncmd {

// Answers whether a command-protocol opcode may appear at a protocol version. At versions 4 to 12
// it lets through 1, 3 and 35 upwards, with a ceiling that grows by version: 49 at version 4, 63
// at version 5, 66 from version 6. Opcode 50 is thus refused at version 4 and accepted at version
// 5. Version 0 is refused here, so checkReplyProtocol has to deal with it first.
bool commandOpcodeAllowed(uint8_t opcode, uint8_t version) {
  if (version < 4 || version > 12 || opcode < 1 || opcode > 66) return false;
  if (opcode == 2 || (opcode >= 4 && opcode <= 34)) return false;
  if (version == 4 && opcode > 49) return false;
  if (version == 5 && opcode > 63) return false;
  return true;
}
// The data-protocol counterpart of commandOpcodeAllowed, with a wider refused gap: 1, 3 and 38
// upwards pass, up to the highest opcode of the version.
bool dataOpcodeAllowed(uint8_t opcode, uint8_t version) {
  if (version < 4 || version > 12 || opcode < 1 || opcode > 80) return false;
  if (opcode == 2 || (opcode >= 4 && opcode <= 37)) return false;
  // The ceiling rises in steps, and the versions between steps share one: 7, 8 and 9 all stop at
  // 76, 10 and 11 at 78, and 12 at 80.
  const uint8_t highest = version == 4 ? 53 : version == 5 ? 60 : version == 6 ? 68 : version <= 9 ? 76
                          : version <= 11                                       ? 78
                                                                                : 80;
  return opcode <= highest;
}

// Remote types 4, 5 and 6 have opcode tables: 4 uses the command table, 5 and 6 the data table.
// Type 0 gets past the first test, but is then accepted only with version 0 and opcode 1.
ErrorNum checkReplyProtocol(LogContextType* log, uint8_t remoteType, uint8_t opcode, uint8_t version) {
  if ((remoteType >= 1 && remoteType <= 3) || remoteType > 6) {
    OSCLT_LOG_ERROR(log, "Unsupported Protocol %u, Version %u, Opcode %u", remoteType, version, opcode);
    return OSCLT_ERR_PROTOCOL_NOT_SUPPORTED_ON_PORT;
  }
  const char* opcodeRefused = nullptr;
  // This must come before the tables, because both refuse any version below 4. With version 0 only
  // opcode 1 passes, whatever the remaining remote type.
  if (version == 0) {
    if (opcode != 1) opcodeRefused = "Unsupported Opcode %u for Negotiated Protocol %u, Version %u (check 1)";
  } else if (remoteType == 4) {
    if (!commandOpcodeAllowed(opcode, version))
      opcodeRefused = "Unsupported Opcode %u for Negotiated Protocol %u, Version %u (check 2)";
  } else if (remoteType == 5 || remoteType == 6) {
    if (!dataOpcodeAllowed(opcode, version))
      opcodeRefused = "Unsupported Opcode %u for Negotiated Protocol %u, Version %u (check 3)";
  } else {
    opcodeRefused = "Unsupported Opcode %u for Negotiated Protocol %u, Version %u (check 4)";
  }
  if (!opcodeRefused) return OSCLT_ERR_SUCCESS;
  OSCLT_LOG_ERROR(log, opcodeRefused, opcode, remoteType, version);
  return -9330;
}

// Judges the fixed head of a reply. The opcode is read before size is looked at, so the caller
// must already hold the bytes up to the opcode. A protocol refusal therefore wins over a short
// frame.
ErrorNum checkReplyHead(LogContextType* log, const char* function, const uint8_t* frame, uint32_t size,
                        uint8_t remoteType, uint8_t version, uint32_t frameType) {
  const uint8_t opcode = frame[OSCLT_FRAME_OPCODE_OFFSET];
  if (const ErrorNum refused = checkReplyProtocol(log, remoteType, opcode, version)) return refused;
  if (size < 34) return OSCLT_TRN_ERR_FRAME_LAYOUT;
  if (frameType == 0) return -9332;
  // A reply carries 1 here, while requests go out with 0 (see Exchange::run), so a request
  // arriving in place of a reply is refused. Frame type 0 gives the same code but no log line.
  if (frame[OSCLT_FRAME_RESPONSE_FLAG_OFFSET] != 1) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, __LINE__, "CHECK_RESPONSE_FLAG responseFlag=%u",
                 frame[OSCLT_FRAME_RESPONSE_FLAG_OFFSET]);
    return -9332;
  }
  return OSCLT_ERR_SUCCESS;
}

// Compares the peer's protocol type and version with the session's. Opcode 1 is the exception: its
// header must carry version 0, and its remote type is logged but not compared.
ErrorNum checkRemoteProtocol(LogContextType* log, const char* function, uint8_t opcode, uint32_t frameType,
                             uint8_t remoteType, uint8_t remoteVersion, uint16_t protocolType, uint8_t version) {
  if (opcode == 1) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__,
                 "Login: operationCode=%u, frameType=%u, remoteProtocol=%u, remoteProtocolversion=%u", opcode,
                 frameType, remoteType, remoteVersion);
    if (remoteVersion != 0) {
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, __LINE__,
                   " Invalid remote protocol version in login header: not 0. operationCode = %u "
                   "remoteProtocolversion: %u protocolVersion: %u",
                   opcode, remoteVersion, version);
      return -9305;
    }
    return OSCLT_ERR_SUCCESS;
  }
  // After login both values must match exactly; a lower remote version is refused just like a
  // higher one. Type is tested first, so its code wins when both differ.
  if (remoteType != protocolType) return -9304;
  if (remoteVersion != version) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, __LINE__,
                 "Protocol versions do not match: remoteProtocolversion: %u, protocolVersion: %u ", remoteVersion,
                 version);
    return -9305;
  }
  return OSCLT_ERR_SUCCESS;
}

// A zero option means "not set" and selects the library default; the two getters below follow the
// same rule.
uint8_t minimumVersionOf(const SessionOptionsType* options) {
  return options->MinProtocolVersion ? options->MinProtocolVersion : OSCLT_MIN_PROTOCOL_VERSION;
}
uint8_t maximumVersionOf(const SessionOptionsType* options) {
  return options->MaxProtocolVersion ? options->MaxProtocolVersion : OSCLT_MAX_PROTOCOL_VERSION;
}
uint32_t threadCountOf(const SessionOptionsType* options) {
  return options->ThreadCount ? options->ThreadCount : OSCLT_DEFAULT_THREAD_COUNT;
}
// One buffer serves both the request and its reply, so the larger of the two sets the limit. The
// sum is 32 bits wide; listSpec calls fitsExchange on both sizes beforehand so that it cannot
// wrap.
uint32_t limitFor(uint32_t requestSize, uint32_t replySize) {
  return (requestSize > replySize ? requestSize : replySize) + OSCLTTRN_CMD_FRAME_LIMIT_BASE;
}

// Adds in 64 bits everything that limitFor and the allocation in Exchange::run add later, so a
// size that passes here stays within 32 bits there.
bool fitsExchange(uint64_t largestFrame) {
  return largestFrame + OSCLTTRN_CMD_FRAME_LIMIT_BASE + OSCLT_FRAME_BUFFER_SLACK <= UINT32_MAX;
}

// Fills the spec of a paged list operation. It returns false, with the spec untouched, when either
// frame would be too large; the remaining spec fields are left as the caller set them.
bool listSpec(ExchangeSpec& spec, uint8_t opcode, uint8_t minimumVersion, uint32_t requestSize, uint32_t arraySize,
              uint32_t entrySize, uint32_t fixedReply) {
  // The product needs 64 bits: 100,000,000 entries of 50 bytes make 5,000,000,000, which
  // fitsExchange refuses, whereas 32-bit arithmetic would wrap to 705,032,704 and pass for a valid
  // size.
  const uint64_t replySize = uint64_t{arraySize} * entrySize + fixedReply;
  if (!fitsExchange(replySize) || !fitsExchange(requestSize)) return false;
  spec.Opcode = opcode;
  spec.MinimumVersion = minimumVersion;
  spec.LogSizes = true;
  spec.RequestSize = requestSize;
  spec.ReplySize = static_cast<uint32_t>(replySize);
  spec.Limit = limitFor(spec.RequestSize, spec.ReplySize);
  return true;
}

// Reads what precedes the entries of a list reply: the sized list handle, the partial flag, a
// reserved byte and the u32 entry count. Outputs are stored as they are read, so a later failure
// leaves the earlier ones filled. The count is stored only once it is known to fit the caller's
// array; a count equal to arraySize is accepted.
ErrorNum readListHead(osclttrn::RecordReader& r, uint8_t version, uint32_t arraySize, const char* countCheck,
                      ListHandleType* handle, bool* partial, uint32_t* count) {
  const auto here = [] { return osclttrn::SourceLine::current(); };
  if (ErrorNum s = r.sizedRecord(osCltTrnPrv_UnframeOSListHandleRecord, version,
                                 OSCLTTRN_LIST_HANDLE_RECORD_SIZE(version), OSCLTTRN_NESTED_LIST_HANDLE, *handle))
    return s;
  uint8_t flag = 0, reserved = 0;
  if (ErrorNum s = r.boolean(flag)) return s;
  *partial = flag != 0;
  if (ErrorNum s = r.u8(reserved)) return s;
  if (reserved != 0) return r.fail(-9402, here(), "CHECK_RESERVED number=%u", reserved);
  uint32_t number = 0;
  if (ErrorNum s = r.u32(number)) return s;
  // The server may not return more than the caller's array holds.
  if (number > arraySize) return r.fail(OSCLT_TRN_ERR_FRAME_LAYOUT, here(), countCheck, number, arraySize);
  *count = number;
  return OSCLT_ERR_SUCCESS;
}

// Zeroes the caller's memory behind the pointers, not the members themselves, which is why it can
// be const. All four pointers must be valid, and ArrayBytes must be the array's size in bytes, not
// in entries.
void ListOutputs::clear() const {
  std::memset(Array, 0, ArrayBytes);
  std::memset(Handle, 0, sizeof *Handle);
  *Partial = false;
  *Count = 0;
}

void ListOutputs::dumpTail(LogContextType* log, const char* function) const {
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__, "partial data: %s", *Partial ? "Yes" : "No");
  rDbgPrv_LogListHandleType(log, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, Handle);
}

// Ends an exchange whose page size cannot be framed, such as when listSpec returns false. It
// already calls finish, so the caller returns this result and does not finish the exchange again.
// The line logged is the caller's.
ErrorNum refusePage(Exchange& exchange, const char* what, uint32_t arraySize, uint32_t line) {
  osCltTbl_Log(exchange.log(), OSCLT_LOG_LEVEL_ERROR, __FILE__, exchange.function(), line,
               "%s array size %u cannot be listed.", what, arraySize);
  exchange.fail(OSCLT_ERR_INTERNAL_ERROR, line);
  return exchange.finish(line);
}

void dumpKey(LogContextType* log, const char* function, const char* label, const KeyType* key) {
  if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) return;
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__, "%s", label);
  rDbgPrv_LogKeyType(log, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, key);
}

void dumpString(LogContextType* log, const char* function, const char* label, const StringType* text) {
  if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) return;
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__, "%s", label);
  rDbgPrv_LogStringType(log, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, text);
}

// Unlike dumpString, this prints only the size and a fixed placeholder; the secret's characters
// must not reach the log. The label is printed as given.
void dumpSecret(LogContextType* log, const char* function, const char* label, const StringType* secret) {
  if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) return;
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__, "%s", label);
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__,
               "pString.String = <redacted>, pString.StringSize = %u", secret->StringSize);
}

// Puts the header on the body already standing in the context's frame buffer and sends the result.
// Negative results of the two calls are replaced by one code each, so callers see only an internal
// or a send error.
ErrorNum frameAndSend(ClientTransportCmdContextType* context, uint8_t headerVersion, uint32_t frameSize,
                      bool payloadChecksumsDisabled, bool compress) {
  LogContextType* log = &context->LogContext;
  // The header call receives this copy by address and may change it; the send below uses the value
  // left here, not frameSize.
  uint32_t size = frameSize;
  const ErrorNum framed = osCltTrnPrv_FrameHeader(
      log, headerVersion, threadCountOf(context->SessionOptions), context->FrameBufferSize, context->FrameBuffer,
      &size, nullptr, nullptr, 0, static_cast<uint32_t>(context->ExchangeId), 0, context->ProtocolType,
      payloadChecksumsDisabled, compress, &context->TransportStatistics);
  if (framed < 0) {
    OSCLT_LOG_GOTO(log, OSCLT_TRN_ERR_INTERNAL);
    return OSCLT_TRN_ERR_INTERNAL;
  }
  if (osCltTcp_Send(log, context->InterfaceHandle, context->SocketFD, context->FrameBuffer, size, 0, nullptr,
                    &context->TransportStatistics) < 0) {
    OSCLT_LOG_GOTO(log, OSCLT_TRN_ERR_SEND);
    return OSCLT_TRN_ERR_SEND;
  }
  return OSCLT_ERR_SUCCESS;
}

// Reads one reply into the frame buffer and checks that it answers the given opcode. The value
// read is either an opcode or a negative error, and the state machine sees it before it is
// interpreted, so a connection it gives up on is reported as disconnected whatever the value was.
ErrorNum receiveReply(ClientTransportCmdContextType* context, uint8_t opcode, uint32_t* pFrameSize) {
  LogContextType* log = &context->LogContext;
  const int32_t value = osCltTrnCmdPrv_ReadParseHeaderOpcode(context, pFrameSize);
  ErrorNum status = OSCLT_ERR_SUCCESS;
  if (osCltTrnCmdPrv_StateMachine(context, value, OSCLTTRN_CMD_EVENT_REPLY_HEADER) != OSCLTTRN_CMD_GO_ON) {
    status = OSCLT_TRN_ERR_DISCONNECTED;
  } else if (static_cast<uint32_t>(value) > 255) {
    // The unsigned cast in the test catches negative values too: -1 becomes 4294967295, which is
    // above 255.
    OSCLT_LOG_ERROR(log, "opCode out of range, %d", value);
    status = OSCLT_TRN_ERR_INTERNAL;
  } else if (value != opcode) {
    status = -9330;
  } else if (*pFrameSize < 36) {
    // Exchange::run reads the protocol status from bytes 34 and 35 without a check of its own, so
    // 36 bytes is the least it can accept.
    status = OSCLT_TRN_ERR_FRAME_LAYOUT;
  }
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_GOTO(log, status);
  return status;
}

// Except at open, the buffer fields are reset without freeing anything, so the context must not
// own a buffer at this point. At open the existing buffer is kept and used by run.
Exchange::Exchange(ClientTransportCmdContextType* context, const char* function, bool atOpen)
    : ExchangeSteps(&context->LogContext, function), context_(context) {
  if (atOpen) return;
  context_->FrameBufferSize = 0;
  context_->FrameBuffer = nullptr;
}

void Exchange::entering(const CredentialsSecureModeType* credentials) {
  osCltTbl_Log(log(), OSCLT_LOG_LEVEL_DEBUG, __FILE__, function(), __LINE__,
               "------------------------------ Entering %s -----------------------------", function());
  rDbgPrv_LogClientTransportCmdContextType(log(), __FILE__, function(), __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG,
                                           context_);
  rDbgPrv_LogCredentialsSecureModeType(log(), __FILE__, function(), __LINE__, OSCLT_LOG_LEVEL_DEBUG, credentials);
}

// Carries out one request and reply: check version and state, frame, send, clear outputs, receive,
// translate the status, read the body, check the length. Call finish afterwards even when this
// fails, since the buffer is released only there, and run an exchange once, since a second run
// would replace a buffer still owned.
ErrorNum Exchange::run(const ExchangeSpec& spec, const CredentialsSecureModeType* credentials,
                       const RequestWriter& write, const Step& clearOutputs, const ReplyReader& read,
                       const Step& dumpResults) {
  const uint8_t v = version();
  if (spec.MinimumVersion != 0 && v < spec.MinimumVersion) return fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, __LINE__);
  if (spec.LogSizes)
    osCltTbl_Log(log(), OSCLT_LOG_LEVEL_DEBUG, __FILE__, function(), __LINE__,
                 "calcFrameSize %d, calcUnframeSize %d. \n", static_cast<int>(spec.RequestSize),
                 static_cast<int>(spec.ReplySize));
  if (spec.AtOpen) {
    // Open's buffer, already held.
    if (!context_->FrameBuffer) return fail(OSCLT_ERR_INTERNAL_ERROR, __LINE__);
  } else {
    // The slack is allocated but left out of FrameBufferSize below, so the writer's bounds checks
    // stop at spec.Limit.
    context_->FrameBuffer = static_cast<uint8_t*>(std::calloc(size_t{spec.Limit} + OSCLT_FRAME_BUFFER_SLACK, 1));
    if (!context_->FrameBuffer) {
      osCltTbl_Log(log(), OSCLT_LOG_LEVEL_ERROR, __FILE__, function(), __LINE__,
                   "Unable to allocate memory for client command transport context buffer.");
      return fail(OSCLT_CLTERR_MALLOC_FAILURE, __LINE__);
    }
    // Set only after the allocation succeeded; it tells finish to free this buffer and to leave
    // the one held by open alone.
    ownsBuffer_ = true;
    context_->FrameBufferSize = spec.Limit;
  }
  // Kept so that finish can report the id this request was sent under, even if the context's id
  // has changed by then.
  exchangeId_ = static_cast<uint32_t>(context_->ExchangeId);
  // At open any state except not-logged-in will do; every other operation needs the ready state.
  const bool stateOk = spec.AtOpen ? context_->State != OSCLTTRN_CMD_STATE_NOT_LOGGED_IN
                                   : context_->State == OSCLTTRN_CMD_STATE_READY;
  if (ErrorNum s = refuseUnready(stateOk, context_->State, context_->SocketFD != -1)) return s;
  uint8_t* frame = context_->FrameBuffer;
  const uint32_t limit = context_->FrameBufferSize;
  // Writing starts at the opcode, leaving the bytes in front for the header that frameAndSend
  // adds. Bounds are still measured from the start of the frame.
  osclttrn::RecordWriter writer(log(), function(), limit, frame, frame + OSCLT_FRAME_OPCODE_OFFSET);
  const uint32_t credentialsSize = OSCLTTRN_CLIENT_CREDENTIALS_SECURE_MODE_RECORD_SIZE(v);
  // Opcode, response flag 0, then the credentials record behind its size.
  if (ErrorNum s = writer.u8(spec.Opcode)) return fail(s, __LINE__);
  if (ErrorNum s = writer.u8(0)) return fail(s, __LINE__);
  if (ErrorNum s = writer.u32(credentialsSize)) return fail(s, __LINE__);
  if (ErrorNum s = writer.record(osCltTrnPrv_FrameOSClientCredentialsSecureModeRecord, v, credentialsSize,
                                 *credentials))
    return fail(s, __LINE__);
  if (ErrorNum s = write(writer, v)) return fail(s, __LINE__);
  const bool checksumsOff = !spec.AtOpen && v >= OSCLT_FRAME_FIRST_UNCHECKED_VERSION &&
                            context_->SessionOptions->PayloadChecksumsDisabled;
  // Measured from the frame start, so the header space counts; writer.written() would count from
  // the opcode only.
  const uint32_t frameSize = static_cast<uint32_t>(writer.position() - frame);
  if (ErrorNum s = frameAndSend(context_, v, frameSize, checksumsOff, context_->BodyAndPayloadCompressionEnabled))
    return fail(s, __LINE__);
  // Outputs are cleared only after a successful send. A failure before this leaves the caller's
  // memory as it was, and a list handle used for both input and output has already been written
  // into the request.
  if (clearOutputs) clearOutputs();
  sent_ = true;
  uint32_t replySize = 0;
  // receiveReply has logged its failure already, so the status is stored directly instead of going
  // through fail.
  if (ErrorNum s = receiveReply(context_, spec.Opcode, &replySize)) return status_ = s;
  // Big-endian: bytes 0x01 0x02 give 258. The reply has replaced the request in the same buffer by
  // now.
  const uint16_t protocolStatus = static_cast<uint16_t>((frame[34] << 8) | frame[35]);
  if (ErrorNum s = osCltTrnPrv_TranslateProtocolStatusToLocalWithLogging(log(), protocolStatus))
    return fail(s, __LINE__);
  osclttrn::RecordReader reader(log(), function(), frame, replySize, frame + 36);
  // An operation without reply data passes no reader; the check below then requires a reply of
  // exactly 36 bytes.
  if (read) {
    if (ErrorNum s = read(reader, v)) return fail(s, __LINE__);
  }
  // The reader must consume the reply exactly. If it stops at byte 100 of a 104-byte frame, the
  // exchange fails, although the outputs are already filled.
  const uint32_t unframed = static_cast<uint32_t>(reader.position() - frame);
  if (unframed != replySize) {
    osCltTbl_Log(log(), OSCLT_LOG_LEVEL_ERROR, __FILE__, function(), __LINE__,
                 "CHECK_UNFRAMED_BYTES_VS_FRAME_SIZE frameSize=%u, unframedBytes=%u", replySize, unframed);
    return fail(-9221, __LINE__);
  }
  if (dumpResults) dumpResults();
  return status_ = OSCLT_ERR_SUCCESS;
}

// Closes the exchange and yields the status to return to the caller. The status is passed by
// address to the first call, and what it leaves there goes on to the disconnect handling, so the
// result can differ from what run returned.
ErrorNum Exchange::finish(uint32_t line) {
  ErrorNum status = status_;
  uint32_t exchangeId = sent_ ? exchangeId_ : static_cast<uint32_t>(context_->ExchangeId);
  osCltTrnCmdPrv_LogErrorAndCalcReturnStatus(context_, !sent_, &status, &exchangeId);
  const ErrorNum result = osCltTrnCmdPrv_StateMachineDisconnectHandling(log(), context_, status, function(), line);
  // Freed only after both calls above, which still receive the context. The fields are reset
  // because the context stays with the caller and must not keep a dangling pointer.
  if (ownsBuffer_) {
    std::free(context_->FrameBuffer);
    context_->FrameBuffer = nullptr;
    context_->FrameBufferSize = 0;
  }
  osCltTbl_Log(log(), OSCLT_LOG_LEVEL_DEBUG, __FILE__, function(), __LINE__,
               "------------------------------ Leaving %s -----------------------------", function());
  return result;
}

}  // namespace osclttrncmd

// Returns the reply's opcode or a negative error in one value, which receiveReply tells apart. The
// context must already have its frame buffer and size set.
int32_t osCltTrnCmdPrv_ReadParseHeaderOpcode(ClientTransportCmdContextType* context, uint32_t* pFrameSize) {
  if (!context || !pFrameSize) {
    OSCLT_LOG_GOTO(context ? &context->LogContext : nullptr, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // Command replies never carry a payload.
  osclttrn::ReplyFrameRules rules{};
  rules.Function = __func__;
  rules.Options = context->SessionOptions;
  // The buffer size as recorded by run, without the allocated slack.
  rules.Limit = context->FrameBufferSize;
  rules.ExchangeId = static_cast<uint32_t>(context->ExchangeId);
  rules.FirstUncheckedVersion = OSCLT_FRAME_FIRST_UNCHECKED_VERSION;
  rules.LogsHeaderBeforeBody = true;
  rules.LogsExpandedSize = true;
  // Captures only the context pointer, so the context must stay alive until readReplyFrame
  // returns.
  const auto read = [context](uint8_t* to, uint32_t length) {
    return osCltTcp_Read(&context->LogContext, context->InterfaceHandle, context->SocketFD, to, length, nullptr,
                         &context->TransportStatistics, context->SessionOptions);
  };
  return osclttrn::readReplyFrame(context, rules, read, pFrameSize);
}
