// Login and protocol negotiation, the server-properties read of open, and
// logout: the exchanges that run on open's and close's frame buffer.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_transport/BidSupportRecords.h"
#include "mod_transport/CmdExchange.h"
#include "mod_transport/FrameHeader.h"
#include "mod_transport/ProtocolStatus.h"

namespace osclttrncmd {

// Narrows the result of a session exchange to the codes open and close may see, and moves the
// exchange number on. Transport codes and those in passed survive; others are replaced. For
// example, -1407 after a sent login is returned as it is because login lists it, while logout does
// not, so there it becomes OSCLT_TRN_ERR_PROTOCOL.
ErrorNum mapSessionResult(ClientTransportCmdContextType* context, ErrorNum status, bool sent, uint32_t exchangeId,
                          std::initializer_list<ErrorNum> passed) {
  ErrorNum out = status;
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_ERROR(&context->LogContext, "returnStatus=%d", status);
    // The codes are negative, so OSCLT_TRN_ERR_INTERNAL is the upper end of the range and
    // OSCLT_TRN_ERR_DISCONNECTED the lower; both ends are included.
    bool keep = status <= OSCLT_TRN_ERR_INTERNAL && status >= OSCLT_TRN_ERR_DISCONNECTED;
    for (const ErrorNum p : passed) keep = keep || status == p;
    // Once the request is out, an unlisted failure counts as a protocol error. Before that no
    // reply can be involved, so it counts as internal.
    if (!keep) out = sent ? OSCLT_TRN_ERR_PROTOCOL : OSCLT_TRN_ERR_INTERNAL;
  }
  // The number advances even when the exchange failed, as long as the request was sent; an unsent
  // one leaves it free for reuse. Adding as unsigned lets 2147483647 go on to -2147483648 without
  // signed overflow.
  if (sent) context->ExchangeId = static_cast<int32_t>(exchangeId + 1u);
  return out;
}

// Reads the body that follows the 36-byte header: version, a reserved byte that must be 0, and
// from version 11 the secure session record. The version byte read first decides whether the
// record is expected, so *version is written even if a later check fails.
ErrorNum readLoginReply(LogContextType* log, const char* function, const uint8_t* frame, uint32_t replySize,
                        uint8_t* version, SecureSessionAncilliariesType* secure) {
  osclttrn::RecordReader reader(log, function, frame, replySize, frame + 36);
  uint8_t reserved = 0;
  if (ErrorNum s = reader.u8(*version)) return s;
  if (ErrorNum s = reader.u8(reserved)) return s;
  if (reserved != 0) return reader.fail(-9402, osclttrn::SourceLine::current(), "CHECK_RESERVED number=%u", reserved);
  if (*version > 10) {
    if (ErrorNum s = reader.sizedRecord(osCltTrnPrv_UnframeOSSecureSessionRecord, *version,
                                        OSCLTTRN_SECURE_SESSION_RECORD_SIZE,
                                        NestedRecordCheck{"CHECK_OS_SECURE_SESSION_RECORD_SIZE, "
                                                          "OSCLTTRN_SECURE_SESSION_RECORD_SIZE=%u, number=%u",
                                                          -9783},
                                        *secure)) {
      OSCLT_LOG_ERROR(log, "osCltTrnPrv_UnframeOSSecureSessionRecord failed. returnStatus : %d.", s);
      return s;
    }
  }
  // Measured from the start of the frame, so the header counts too. Up to version 10 the reply
  // must be exactly 36 + 1 + 1 = 38 bytes; a longer or shorter one is refused with -9221.
  const uint32_t unframed = static_cast<uint32_t>(reader.position() - frame);
  if (unframed != replySize) {
    OSCLT_LOG_FAIL(log, -9221, "CHECK_UNFRAMED_BYTES_VS_FRAME_SIZE frameSize=%u, unframedBytes=%u", replySize,
                   unframed);
    return -9221;
  }
  return OSCLT_ERR_SUCCESS;
}

// Writes the login body: opcode 1, then the highest and the lowest version the options allow, each
// followed by a zero byte, then 64 zero bytes, 70 bytes in total. The highest version comes first,
// and swapping the two would offer the server a reversed range.
ErrorNum writeLoginRequest(osclttrn::RecordWriter& writer, const SessionOptionsType* options) {
  const uint8_t zeros[64] = {};
  ErrorNum status = OSCLT_ERR_SUCCESS;
  // Each assignment yields the writer's status, and || stops at the first nonzero one, so status
  // holds the code of the step that failed.
  if ((status = writer.u8(1)) || (status = writer.u8(0)) || (status = writer.u8(maximumVersionOf(options))) ||
      (status = writer.u8(0)) || (status = writer.u8(minimumVersionOf(options))) || (status = writer.u8(0)) ||
      (status = writer.bytes(zeros, sizeof zeros)))
    return status;
  return OSCLT_ERR_SUCCESS;
}

// Judges a login reply in three steps: the server's status, the layout of the body, and the
// version chosen. A refusal by the server returns before the body is read, so *version and *secure
// then keep the caller's values.
ErrorNum acceptLoginReply(LogContextType* log, const char* function, const uint8_t* frame, uint32_t replySize,
                          const SessionOptionsType* options, uint8_t* version, SecureSessionAncilliariesType* secure) {
  // The protocol status is big-endian in the last two header bytes: 0x01 followed by 0x02 gives
  // 258.
  const uint16_t protocolStatus = static_cast<uint16_t>((frame[34] << 8) | frame[35]);
  const ErrorNum status = osCltTrnPrv_TranslateProtocolStatusToLocalWithLogging(log, protocolStatus);
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__,
               "Server login protocol status code : %d, local code : %d.", protocolStatus, status);
  if (status != OSCLT_ERR_SUCCESS) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, __LINE__,
                 "Failed to login to server. Protocol status code : %d, local code : %d.", protocolStatus, status);
    osCltTbl_LogReturnStatus(log, __FILE__, function, __LINE__, status);
    return status;
  }
  if (ErrorNum s = readLoginReply(log, function, frame, replySize, version, secure)) return s;
  // The server must choose within the range that was offered. With options allowing 5 to 9, a
  // reply naming 10 is well formed but still fails the negotiation.
  if (*version < minimumVersionOf(options) || *version > maximumVersionOf(options)) {
    osCltTbl_LogReturnStatus(log, __FILE__, function, __LINE__, OSCLT_ERR_PROTOCOL_VERSION_NEGOTIATION_FAILURE);
    return OSCLT_ERR_PROTOCOL_VERSION_NEGOTIATION_FAILURE;
  }
  return OSCLT_ERR_SUCCESS;
}

// Field order is fixed and later fields depend on the version: version 5 sends the two strings,
// version 7 adds the connected address and port, and version 9 adds the member mask as well.
ErrorNum writeServerPropertiesRequest(ClientTransportCmdContextType* context, osclttrn::RecordWriter& writer,
                                      uint8_t version, const StringType* softwareVersion, uint64_t memberMask) {
  StringType hooks{};
  // The returned length excludes the terminator, which makes it the size a counted string needs.
  hooks.StringSize = osCltTrnCmdPrv_BuildHooksString(context->SessionOptions, hooks.String);
  if (ErrorNum s = writer.countedString(*softwareVersion)) return s;
  if (ErrorNum s = writer.countedString(hooks)) return s;
  if (version >= 6) {
    if (ErrorNum s = writer.countedString(context->ConnectedAddress.Address)) return s;
    if (ErrorNum s = writer.u16(context->ConnectedAddress.PortNumber)) return s;
  }
  if (version >= 9) {
    if (ErrorNum s = writer.u64(memberMask)) return s;
  }
  return OSCLT_ERR_SUCCESS;
}

ErrorNum readServerPropertiesReply(ClientTransportCmdContextType*, osclttrn::RecordReader& reader, uint8_t version,
                                   ServerPropertiesType* properties) {
  return reader.sizedRecord(osCltTrnPrv_UnframeOSServerPropertiesRecord, version,
                            OSCLTTRN_SERVER_PROPERTIES_RECORD_SIZE(version), OSCLTTRN_NESTED_SERVER_PROPERTIES,
                            *properties);
}

}  // namespace osclttrncmd

namespace {

// The login's and the logout's first steps: the state they need, a link and
// the frame buffer open or close holds. 0, -9210 or -1404 (not sent).
ErrorNum sessionExchangeAllowed(ClientTransportCmdContextType* context, int32_t requiredState) {
  LogContextType* log = &context->LogContext;
  // Login asks for the not-logged-in state and logout for the ready state. This is tested before
  // the link, so a call in the wrong state is reported as such even when the server is offline.
  if (context->State != requiredState) {
    OSCLT_LOG_ERROR(log, "Client transport state machine is in invalid state : %d.", context->State);
    return OSCLT_TRN_ERR_INTERNAL;
  }
  if (context->SocketFD == -1) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_SERVER_OFFLINE, "Server is offline.");
    return OSCLT_ERR_SERVER_OFFLINE;
  }
  // The callers fetch the buffer pointer before this check but write through it only afterwards,
  // so a null buffer stops here.
  return context->FrameBuffer ? OSCLT_ERR_SUCCESS : OSCLT_TRN_ERR_INTERNAL;
}

}  // namespace

// Writes one '+' or '-' per hook word, then 16 hex digits for each word that is not zero, and
// returns the length without the terminator. Three words 0, 0x1f, 0 would give
// "-+-000000000000001f", length 19. The text buffer must hold 17 characters per word plus one, the
// case where no word is zero.
uint32_t osCltTrnCmdPrv_BuildHooksString(const SessionOptionsType* options, char* text) {
  uint32_t length = 0;
  for (uint32_t i = 0; i < OSCLT_SESSION_OPTIONS_HOOK_WORDS; ++i) text[length++] = options->Hooks[i] ? '+' : '-';
  for (uint32_t i = 0; i < OSCLT_SESSION_OPTIONS_HOOK_WORDS; ++i) {
    if (!options->Hooks[i]) continue;
    // The limit of 17 is 16 digits and a terminator. Length moves on by 16, so the next word
    // overwrites that terminator.
    std::snprintf(text + length, 17, "%016" PRIx64, options->Hooks[i]);
    length += 16;
  }
  // Needed when no hook is set, since then no snprintf has terminated the text.
  text[length] = '\0';
  return length;
}

// Negotiates the protocol version on a fresh link. Request and reply share the context's frame
// buffer, so the reply replaces the request there. A failing step breaks out of the block, and all
// outcomes past the null check go through mapSessionResult.
ErrorNum osCltTrnCmdPrv_ServerLogin(ClientTransportCmdContextType* context) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  LogContextType* log = &context->LogContext;
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_DEBUG);
  const uint32_t exchangeId = static_cast<uint32_t>(context->ExchangeId);
  bool sent = false;
  ErrorNum status = OSCLT_ERR_SUCCESS;
  uint8_t* frame = context->FrameBuffer;
  do {
    if ((status = sessionExchangeAllowed(context, OSCLTTRN_CMD_STATE_NOT_LOGGED_IN))) break;
    const SessionOptionsType* options = context->SessionOptions;
    osclttrn::RecordWriter writer(log, __func__, context->FrameBufferSize, frame, frame + OSCLT_FRAME_OPCODE_OFFSET);
    if ((status = osclttrncmd::writeLoginRequest(writer, options))) break;
    // Version 0 is passed because none has been negotiated yet. The length runs from the start of
    // the buffer and so includes the header in front of the opcode.
    if ((status = osclttrncmd::frameAndSend(context, 0, static_cast<uint32_t>(writer.position() - frame), false,
                                            false)))
      break;
    // From here on a failure is mapped as a protocol matter, and the exchange number advances.
    sent = true;
    uint32_t replySize = 0;
    if ((status = osclttrncmd::receiveReply(context, 1, &replySize))) break;
    // Version and secure record go into locals first, so a refused reply does not change what the
    // context holds. Up to version 10 the record stays zeroed, and copying it clears older values.
    uint8_t version = 0;
    SecureSessionAncilliariesType secure{};
    if ((status = osclttrncmd::acceptLoginReply(log, __func__, frame, replySize, options, &version, &secure))) break;
    context->SecureSessionAncilliaries = secure;
    context->ProtocolVersion = version;
    OSCLT_LOG_DEBUG(log, "Negotiated Data Protocol Version %u", version);
    rDbgPrv_LogSecureSessionAncilliariesType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                                             &context->SecureSessionAncilliaries);
  } while (false);
  status = osclttrncmd::mapSessionResult(context, status, sent, exchangeId,
                                         {OSCLT_ERR_INTERNAL_ERROR_ON_SERVER, OSCLT_ERR_PROTOCOL_NOT_SUPPORTED_ON_PORT,
                                          OSCLT_ERR_PROTOCOL_VERSION_NEGOTIATION_FAILURE, -1407, -1408});
  OSCLT_LOG_LEAVING(log, OSCLT_LOG_LEVEL_DEBUG);
  return status;
}

// Reads the server's properties while the session is being opened. Unlike the other Exchange
// commands it does not call finish: missing arguments, failures and success all reach
// mapSessionResult, which also advances the exchange number.
ErrorNum osCltTrnCmdPrv_GetServerProperties(ClientTransportCmdContextType* context,
                                            const CredentialsSecureModeType* pCredentialsSecureMode,
                                            const StringType* pSoftwareVersion,
                                            ServerPropertiesType* pServerProperties) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__, true);
  if (!exchange.argumentsMissing({pCredentialsSecureMode, pSoftwareVersion, pServerProperties}, __LINE__)) {
    exchange.entering(pCredentialsSecureMode);
    if (osCltTbl_CheckWillLog(exchange.log(), OSCLT_LOG_LEVEL_DEBUG)) {
      OSCLT_LOG_DEBUG(exchange.log(), "SoftwareVersion:");
      rDbgPrv_LogStringType(exchange.log(), __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pSoftwareVersion);
    }
    osclttrncmd::ExchangeSpec spec;
    spec.Opcode = 35;
    spec.AtOpen = true;
    exchange.run(
        spec, pCredentialsSecureMode,
        [&](osclttrn::RecordWriter& w, uint8_t v) {
          // No member mask is supplied at this point, so from version 9 the field goes out as 0.
          return osclttrncmd::writeServerPropertiesRequest(context, w, v, pSoftwareVersion, 0);
        },
        [&] { std::memset(pServerProperties, 0, sizeof *pServerProperties); },
        [&](osclttrn::RecordReader& r, uint8_t v) {
          return osclttrncmd::readServerPropertiesReply(context, r, v, pServerProperties);
        },
        [&] {
          rDbgPrv_LogServerPropertiesType(exchange.log(), __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                                          pServerProperties);
          if (context->BodyAndPayloadCompressionEnabled)
            OSCLT_LOG_INFO(exchange.log(), "BodyAndPayloadCompressionEnabled on session");
        });
  }
  // Invalid credentials are listed here because this exchange is given credentials; the login and
  // logout requests carry none.
  const ErrorNum result = osclttrncmd::mapSessionResult(
      context, exchange.status(), exchange.sent(), exchange.exchangeId(),
      {OSCLT_ERR_INVALID_CREDENTIALS, OSCLT_ERR_INTERNAL_ERROR_ON_SERVER});
  OSCLT_LOG_LEAVING(exchange.log(), OSCLT_LOG_LEVEL_DEBUG);
  return result;
}

// Takes leave of the server on the open link. The request is just opcode 3 and a zero byte, and
// the reply is a bare header. The socket is not closed here; that is left to the caller.
ErrorNum osCltTrnCmdPrv_ServerLogout(ClientTransportCmdContextType* context) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  LogContextType* log = &context->LogContext;
  const uint32_t exchangeId = static_cast<uint32_t>(context->ExchangeId);
  bool sent = false;
  ErrorNum status = OSCLT_ERR_SUCCESS;
  uint8_t* frame = context->FrameBuffer;
  do {
    if ((status = sessionExchangeAllowed(context, OSCLTTRN_CMD_STATE_READY))) break;
    osclttrn::RecordWriter writer(log, __func__, context->FrameBufferSize, frame, frame + OSCLT_FRAME_OPCODE_OFFSET);
    if ((status = writer.u8(3)) || (status = writer.u8(0))) break;
    // Unlike login, the frame carries the version negotiated for this session.
    if ((status = osclttrncmd::frameAndSend(context, osclttrncmd::versionOf(context),
                                            static_cast<uint32_t>(writer.position() - frame), false, false)))
      break;
    sent = true;
    uint32_t replySize = 0;
    if ((status = osclttrncmd::receiveReply(context, 3, &replySize))) break;
    const uint16_t protocolStatus = static_cast<uint16_t>((frame[34] << 8) | frame[35]);
    status = osCltTrnPrv_TranslateProtocolStatusToLocalWithLogging(log, protocolStatus);
    OSCLT_LOG_DEBUG(log, "Server logout protocol status code : %d, local code : %d.", protocolStatus, status);
    // The status is tested before the size, so a refusal by the server is reported as that and not
    // as a layout error.
    if (status != OSCLT_ERR_SUCCESS) break;
    // A logout reply has no body, so its size must equal the 36-byte header; a 38-byte reply gives
    // -9221.
    if (replySize != 36) {
      status = -9221;
      OSCLT_LOG_FAIL(log, status, "CHECK_UNFRAMED_BYTES_VS_FRAME_SIZE frameSize=%u, unframedBytes=%u", replySize, 36u);
    }
  } while (false);
  return osclttrncmd::mapSessionResult(context, status, sent, exchangeId, {OSCLT_ERR_INTERNAL_ERROR_ON_SERVER});
}
