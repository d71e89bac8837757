// The command session's lifecycle: open, close, the getters, the state
// machine and what a finished exchange returns.
#include <cstdlib>
#include <cstring>
#include <new>

#include "mod_lib/ClientDebug.h"
#include "mod_lib/ClientDebugSession.h"
#include "mod_lib/PasswordHash.h"
#include "mod_transport/BidSupportRecords.h"
#include "mod_transport/CmdExchange.h"
#include "mod_transport/ProtocolStatus.h"
#include "mod_transport/SessionOpen.h"

namespace {

// The allocation is 10240 bytes larger than the size holdSessionBuffer stores in FrameBufferSize,
// so code that keeps to FrameBufferSize never touches that tail.
constexpr uint32_t kSessionBufferBytes = OSCLTTRN_CMD_SESSION_FRAME_LIMIT + 10240;

// Both ends belong to the range: OSCLT_TRN_ERR_INTERNAL is its highest value and
// OSCLT_TRN_ERR_DISCONNECTED its lowest. The state machine ends the session on such a status, and
// osCltTrnCmdPrv_LogErrorAndCalcReturnStatus passes it through unchanged.
bool isTransportFailure(int32_t value) { return value <= OSCLT_TRN_ERR_INTERNAL && value >= OSCLT_TRN_ERR_DISCONNECTED; }

// Open's and close's frame buffer, for the login, logout and the
// server-properties read.
ErrorNum holdSessionBuffer(ClientTransportCmdContextType* context) {
  // The size is zeroed first, so a failed allocation leaves a null buffer with size 0 and not a
  // stale size. The old pointer is overwritten without being freed, so the context must hold no
  // buffer on entry.
  context->FrameBufferSize = 0;
  context->FrameBuffer = static_cast<uint8_t*>(std::calloc(kSessionBufferBytes, 1));
  if (!context->FrameBuffer) return OSCLT_CLTERR_MALLOC_FAILURE;
  context->FrameBufferSize = OSCLTTRN_CMD_SESSION_FRAME_LIMIT;
  return OSCLT_ERR_SUCCESS;
}

// Freeing null does nothing, so this may also run after holdSessionBuffer has failed, as it does
// in close. Pointer and size are reset together to keep them consistent.
void releaseBuffer(ClientTransportCmdContextType* context) {
  std::free(context->FrameBuffer);
  context->FrameBuffer = nullptr;
  context->FrameBufferSize = 0;
}

void dumpContext(ClientTransportCmdContextType* context, const char* function, uint32_t line) {
  rDbgPrv_LogClientTransportCmdContextType(&context->LogContext, __FILE__, function, line,
                                           OSCLT_LOG_LEVEL_EXTENDED_DEBUG, context);
}

}  // namespace

void osCltTrnCmdPrv_Disconnect(ClientTransportCmdContextType* context) {
  // A descriptor of -1 means there is no connection, which makes a second call harmless.
  if (context->SocketFD == -1) return;
  const int32_t status = osCltTcp_Disconnect(&context->LogContext, context->InterfaceHandle, context->SocketFD);
  if (status != 0) OSCLT_LOG_ERROR(&context->LogContext, "Failed to disconnect, error %d.", status);
  // The link layer has given the descriptor up either way: a number kept
  // here could name another file later.
  context->SocketFD = -1;
}

// Puts a context into its state before login. The context itself belongs to the caller; the
// interface handle allocated here is given back by osCltTrnCmdPrv_CleanupClientTransportContext.
// If that allocation fails, the fields set after it are left as they were.
ErrorNum osCltTrnCmdPrv_InitialiseClientTransportContext(LogContextType* pLogContext,
                                                         const AddressPortType* pServerAddress,
                                                         const SessionOptionsType* pSessionOptions,
                                                         ClientTransportCmdContextType* context) {
  if (!pServerAddress || !pSessionOptions || !context) {
    OSCLT_LOG_GOTO(pLogContext, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  context->FrameBuffer = nullptr;
  // The handle is a heap cell holding one interface pointer, which starts as null because calloc
  // zeroes it.
  context->InterfaceHandle = static_cast<InterfaceContext**>(std::calloc(1, sizeof(InterfaceContext*)));
  if (!context->InterfaceHandle) {
    OSCLT_LOG_FAIL(pLogContext, OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for interface handle.");
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  context->ProtocolType = OSCLT_PROTOCOL_TYPE_COMMAND;
  context->State = OSCLTTRN_CMD_STATE_NOT_LOGGED_IN;
  context->FrameErrorCounter = 0;
  context->FrameType = 1;
  context->ProtocolVersion = 0;
  context->ExchangeId = 0;
  // Zero would be a valid descriptor, and close would try to disconnect it; -1 is what the
  // disconnect code recognises as not connected.
  context->SocketFD = -1;
  context->ConnectedAddress = *pServerAddress;
  context->ServerAddress = *pServerAddress;
  // Only the pointer is stored, so the caller's options must stay alive for as long as the context
  // uses them.
  context->SessionOptions = pSessionOptions;
  return OSCLT_ERR_SUCCESS;
}

// Frees just the handle cell, not what it points to, nor the frame buffer, the socket or the
// context. Nulling the pointer makes a repeated call harmless.
ErrorNum osCltTrnCmdPrv_CleanupClientTransportContext(ClientTransportCmdContextType* context) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  std::free(context->InterfaceHandle);
  context->InterfaceHandle = nullptr;
  return OSCLT_ERR_SUCCESS;
}

namespace {

// What the command session's open does its own way.
struct CommandOpen {
  using Context = ClientTransportCmdContextType;
  static constexpr SessionOpenProfile kProfile{
      "osCltTrnCmd_OpenCommandSession", OSCLT_LOG_LEVEL_DEBUG, OSCLT_LOG_MODULE_TXC, "TC",
      "Unable to allocate memory for cmd transport context.",
      "Unable to allocate memory for client command transport context buffer.", false, true};
  // These are pointers to members, through which the shared open can reach the fields of this
  // context type without knowing its layout.
  static constexpr auto kParentLog = &Context::ParentLogContext;
  static constexpr auto kInterface = &Context::InterfaceHandle;
  static constexpr auto kConnectedAddress = &Context::ConnectedAddress;
  static constexpr auto kSecureCredentials = &Context::CredentialsSecureMode;

  void begin(Context*) {}
  ErrorNum initialise(Context* c, const SessionOpenArguments& a) {
    return osCltTrnCmdPrv_InitialiseClientTransportContext(&c->LogContext, a.ServerAddress, a.Options, c);
  }
  // The login and the properties read run on one buffer that open holds.
  ErrorNum holdBuffer(Context* c) { return holdSessionBuffer(c); }
  // The leading :: is needed: without it the name would find this member again and the call would
  // recurse without end.
  void releaseBuffer(Context* c) { ::releaseBuffer(c); }
  void connected(Context*, int32_t) {}
  ErrorNum login(Context* c) { return osCltTrnCmdPrv_ServerLogin(c); }
  ErrorNum serverProperties(Context* c, const CredentialsSecureModeType* credentials, const StringType* version,
                            ServerPropertiesType* properties) {
    return osCltTrnCmdPrv_GetServerProperties(c, credentials, version, properties);
  }
  // The call also moves the session state, so each status should be passed once. One good status
  // takes a new session to logged in, and the next one takes it to ready.
  bool statusGoesOn(Context* c, ErrorNum status) {
    return osCltTrnCmdPrv_StateMachine(c, status, OSCLTTRN_CMD_EVENT_STATUS) == OSCLTTRN_CMD_GO_ON;
  }
  void opened(Context*) {}
  void dump(Context* c, uint32_t line) { dumpContext(c, kProfile.Function, line); }
  void disconnect(Context* c) { osCltTrnCmdPrv_Disconnect(c); }
  // A cleanup failure is logged through the context's own log, so the log context is cleaned after
  // that and the context freed last. The frame buffer and the socket are not handled here; they
  // have hooks of their own.
  void release(Context* c) {
    if (const ErrorNum cleanup = osCltTrnCmdPrv_CleanupClientTransportContext(c))
      osCltTbl_Log(&c->LogContext, OSCLT_LOG_LEVEL_ERROR, __FILE__, kProfile.Function, __LINE__,
                   "Failed to clean transport context, error %d.", cleanup);
    osCltTbl_CleanTubeLogContext(&c->LogContext);
    std::memset(&c->CredentialsSecureMode, 0, sizeof c->CredentialsSecureMode);
    std::free(c);
  }
};

}  // namespace

ErrorNum osCltTrnCmd_OpenCommandSession(LogContextType* pLogContext, const AddressPortType* pServerAddress,
                                        const CredentialsInternalType* pClientCredentialsInternal,
                                        const SessionOptionsType* pSessionOptions,
                                        ClientTransportCmdContextType** ppTransportCmdContext,
                                        AddressPortType* pConnectedServerAddress) {
  // CommandOpen has no data members. It only supplies the steps, while osCltTrnPrv_OpenSession
  // holds the sequence and the error paths.
  CommandOpen side;
  return osCltTrnPrv_OpenSession(
      side, {pLogContext, pServerAddress, pClientCredentialsInternal, pSessionOptions, pConnectedServerAddress},
      ppTransportCmdContext);
}

// Tears the session down whatever goes wrong on the way: a failed allocation or logout is logged
// and kept as the result, but the socket, buffer and context are still released. The caller's
// pointer is null afterwards even when an error is returned, so close cannot be retried.
ErrorNum osCltTrnCmd_CloseCommandSession(ClientTransportCmdContextType** ppTransportCmdContext) {
  if (!ppTransportCmdContext) {
    OSCLT_LOG_ERROR(nullptr, "ppTransportCmdContext is NULL.");
    return osCltTrnPrv_TranslateDisconnectOpstatus(nullptr, OSCLT_ERR_INTERNAL_ERROR);
  }
  ClientTransportCmdContextType* context = *ppTransportCmdContext;
  if (!context) {
    OSCLT_LOG_ERROR(nullptr, "pTransportCmdContext is NULL.");
    *ppTransportCmdContext = nullptr;
    return osCltTrnPrv_TranslateDisconnectOpstatus(nullptr, OSCLT_ERR_INTERNAL_ERROR);
  }
  // This points into the context, so it must not be used once the context is freed.
  LogContextType* log = &context->LogContext;
  // The logout needs a frame buffer. Without one no logout is sent and the connection is simply
  // closed.
  ErrorNum result = holdSessionBuffer(context);
  if (result != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, result, "Unable to allocate memory for client command transport context buffer.");
  } else {
    OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_DEBUG);
    dumpContext(context, __func__, __LINE__);
    result = osCltTrnCmdPrv_ServerLogout(context);
    if (result != OSCLT_ERR_SUCCESS) OSCLT_LOG_ERROR(log, "Failed to logout from server.");
  }
  if (context->SocketFD >= 0) osCltTrnCmdPrv_Disconnect(context);
  releaseBuffer(context);
  OSCLT_LOG_LEAVING(log, OSCLT_LOG_LEVEL_DEBUG);
  if (const ErrorNum cleanup = osCltTrnCmdPrv_CleanupClientTransportContext(context)) {
    OSCLT_LOG_ERROR(log, "Failed to clean transport context, error %d.", cleanup);
    // A cleanup error replaces an earlier logout or allocation error in the result.
    result = cleanup;
  }
  // Fetched before the context is freed, because the final translation still needs a log and the
  // context's own is gone by then.
  LogContextType* parent = context->ParentLogContext;
  osCltTbl_CleanTubeLogContext(log);
  std::memset(&context->CredentialsSecureMode, 0, sizeof context->CredentialsSecureMode);
  std::free(context);
  *ppTransportCmdContext = nullptr;
  return osCltTrnPrv_TranslateDisconnectOpstatus(parent, result);
}


ErrorNum osCltTrnCmd_GetFD(ClientTransportCmdContextType* context, int32_t* pSocketFD) {
  // This test has to come first, since the log handed to copyOut lives inside the context.
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  return osclttrncmd::copyOut(&context->LogContext, pSocketFD, context->SocketFD, __func__);
}
ErrorNum osCltTrnCmd_GetProtocolVersion(ClientTransportCmdContextType* context, int32_t* pProtocolVersion) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  return osclttrncmd::copyOut(&context->LogContext, pProtocolVersion, context->ProtocolVersion, __func__);
}
ErrorNum osCltTrnCmd_GetCachedServerCapabilities(ClientTransportCmdContextType* context,
                                                 ServerCapabilitiesType* pServerCapabilities) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  return osclttrncmd::copyOut(&context->LogContext, pServerCapabilities, context->ServerCapabilities, __func__);
}
ErrorNum osCltTrnCmd_GetTransportStatistics(ClientTransportCmdContextType* context,
                                            TransportStatisticsType* pTransportStatistics) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  return osclttrncmd::copyOut(&context->LogContext, pTransportStatistics, context->TransportStatistics, __func__);
}

// Decides whether the session may continue and tracks its state from not logged in through logged
// in to ready. The event says how to read value: for a reply header it is a reply code or a
// transport error, for a status event the outcome of an exchange. Other events change nothing and
// go on.
int32_t osCltTrnCmdPrv_StateMachine(ClientTransportCmdContextType* context, int32_t value, uint32_t event) {
  if (!context) {
    OSCLT_LOG_ERROR(nullptr, "Transport context is Null.");
    return OSCLTTRN_CMD_DISCONNECT;
  }
  LogContextType* log = &context->LogContext;
  const int32_t state = context->State;
  // Resets the state but leaves the socket open; closing it is up to the caller. Status events
  // pass null for why and so log no reason here.
  auto disconnect = [&](const char* why) {
    if (why) OSCLT_LOG_ERROR(log, why, value);
    context->State = OSCLTTRN_CMD_STATE_NOT_LOGGED_IN;
    OSCLT_LOG_GOTO(log, OSCLTTRN_CMD_DISCONNECT);
    return OSCLTTRN_CMD_DISCONNECT;
  };
  if (event == OSCLTTRN_CMD_EVENT_REPLY_HEADER) {
    switch (value) {
      case -9303: case OSCLT_TRN_ERR_RECEIVE: case OSCLT_TRN_ERR_SEND: case -9301: case -9300:
        return disconnect("Unrecoverable transport failure, disconnecting. Op status : %d.");
      case OSCLT_TRN_ERR_PROTOCOL: case OSCLT_TRN_ERR_INTERNAL:
        return disconnect("Internal transport failure, disconnecting. Op status : %d.");
      default:
        break;
    }
    // Before login only 1 is accepted, once logged in only 35, and when ready anything but 1. A
    // value of 45, for example, goes on in the ready state but disconnects in the logged in state.
    if ((state == OSCLTTRN_CMD_STATE_NOT_LOGGED_IN && value != 1) ||
        (state == OSCLTTRN_CMD_STATE_LOGGED_IN && value != 35) || (state == OSCLTTRN_CMD_STATE_READY && value == 1))
      return disconnect("Unexpected response (invalid state), disconnecting. Op status : %d.");
    return OSCLTTRN_CMD_GO_ON;
  }
  if (event == OSCLTTRN_CMD_EVENT_STATUS) {
    // Other errors, such as a refused operation, do not end a ready session.
    if (isTransportFailure(value) || value == OSCLT_ERR_INVALID_CREDENTIALS) return disconnect(nullptr);
    if (state == OSCLTTRN_CMD_STATE_NOT_LOGGED_IN) {
      // Only before login does this range, from OSCLT_ERR_PROTOCOL_NOT_SUPPORTED_ON_PORT down to
      // -1408, end the session as well.
      if (value <= OSCLT_ERR_PROTOCOL_NOT_SUPPORTED_ON_PORT && value >= -1408) return disconnect(nullptr);
      context->State = OSCLTTRN_CMD_STATE_LOGGED_IN;
    } else {
      context->State = OSCLTTRN_CMD_STATE_READY;
    }
  }
  return OSCLTTRN_CMD_GO_ON;
}

// Reduces a status to one that callers may see, writes it back through pStatus and also returns
// it. Success, -1 to -8999 and the transport range are kept; -9330 becomes
// OSCLT_ERR_PROTOCOL_NOT_SUPPORTED_ON_PORT and is not logged.
ErrorNum osCltTrnCmdPrv_LogErrorAndCalcReturnStatus(ClientTransportCmdContextType* context, bool requestNotSent,
                                                    ErrorNum* pStatus, uint32_t* pExchangeId) {
  if (!context || !pStatus || !pExchangeId) return OSCLT_ERR_INTERNAL_ERROR;
  const ErrorNum in = *pStatus;
  if (in != OSCLT_ERR_SUCCESS && in != -9330) OSCLT_LOG_ERROR(&context->LogContext, "returnStatus=%d", in);
  ErrorNum out = in;
  if (in == -9330) {
    out = OSCLT_ERR_PROTOCOL_NOT_SUPPORTED_ON_PORT;
  } else if (in != OSCLT_ERR_SUCCESS && !(in <= -1 && in >= -8999) && !isTransportFailure(in)) {
    // Codes outside those ranges are replaced according to how far the exchange got: an internal
    // error if the request never left, a protocol error if it did.
    out = requestNotSent ? OSCLT_TRN_ERR_INTERNAL : OSCLT_TRN_ERR_PROTOCOL;
  }
  // An id is used up once a request has been sent, even if the exchange then failed. With 6 in
  // *pExchangeId, a sent request leaves 7 both there and in the context; an unsent one leaves 6.
  if (!requestNotSent) {
    *pExchangeId += 1u;
    context->ExchangeId = static_cast<int32_t>(*pExchangeId);
  }
  *pStatus = out;
  return out;
}

// Returns the status unchanged while the session may go on, though the state may have advanced.
// Otherwise it closes the connection and returns the translated status.
ErrorNum osCltTrnCmdPrv_StateMachineDisconnectHandling(LogContextType* pLogContext,
                                                       ClientTransportCmdContextType* context, ErrorNum status,
                                                       const char* callerFunction, uint32_t callerLine) {
  if (osCltTrnCmdPrv_StateMachine(context, status, OSCLTTRN_CMD_EVENT_STATUS) == OSCLTTRN_CMD_GO_ON) return status;
  const ErrorNum mapped = osCltTrnPrv_TranslateDisconnectOpstatus(pLogContext, status);
  OSCLT_LOG_ERROR(pLogContext, "Disconnecting, opStatus %d, mapped to returnStatus=%d (called from %s, %d).", status,
                  mapped, callerFunction, static_cast<int>(callerLine));
  // The state machine answers a null context with disconnect, so this point can be reached without
  // one.
  if (context) osCltTrnCmdPrv_Disconnect(context);
  return mapped;
}
