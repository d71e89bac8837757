// The command session's lifecycle: open, close, the getters, the state
// machine and what a finished exchange returns.
#include <cstdlib>
#include <cstring>
#include <new>

#include "mod_lib/ClientDebug.h"
#include "mod_lib/PasswordHash.h"
#include "mod_transport/BidSupportRecords.h"
#include "mod_transport/CmdExchange.h"
#include "mod_transport/ProtocolStatus.h"
#include "mod_transport/SessionOpen.h"

namespace {

constexpr uint32_t kSessionBufferBytes = OSCLTTRN_CMD_SESSION_FRAME_LIMIT + 10240;

bool isTransportFailure(int32_t value) { return value <= OSCLT_TRN_ERR_INTERNAL && value >= OSCLT_TRN_ERR_DISCONNECTED; }

// Open's and close's frame buffer, for the login, logout and the
// server-properties read.
ErrorNum holdSessionBuffer(ClientTransportCmdContextType* context) {
  context->FrameBufferSize = 0;
  context->FrameBuffer = static_cast<uint8_t*>(std::calloc(kSessionBufferBytes, 1));
  if (!context->FrameBuffer) return OSCLT_CLTERR_MALLOC_FAILURE;
  context->FrameBufferSize = OSCLTTRN_CMD_SESSION_FRAME_LIMIT;
  return OSCLT_ERR_SUCCESS;
}

void releaseBuffer(ClientTransportCmdContextType* context) {
  std::free(context->FrameBuffer);
  context->FrameBuffer = nullptr;
  context->FrameBufferSize = 0;
}

void dumpContext(ClientTransportCmdContextType* context, const char* function, uint32_t line) {
  rDbgPrv_LogClientTransportCmdContextType(&context->LogContext, __FILE__, function, line,
                                           OSCLT_LOG_LEVEL_EXTENDED_DEBUG, context);
}

// Event 2 after the login or the properties read of open: on a disconnect
// answer, the status open fails with.
bool openMayGoOn(ClientTransportCmdContextType* context, ErrorNum result, ErrorNum* failure) {
  if (osCltTrnCmdPrv_StateMachine(context, result, OSCLTTRN_CMD_EVENT_STATUS) == OSCLTTRN_CMD_GO_ON) return true;
  *failure = osCltTrnPrv_TranslateDisconnectOpstatus(&context->LogContext, result);
  OSCLT_LOG_GOTO(&context->LogContext, *failure);
  return false;
}

}  // namespace

void osCltTrnCmdPrv_Disconnect(ClientTransportCmdContextType* context) {
  if (context->SocketFD == -1) return;
  const int32_t status = osCltTcp_Disconnect(&context->LogContext, context->InterfaceHandle, context->SocketFD);
  if (status != 0) OSCLT_LOG_ERROR(&context->LogContext, "Failed to disconnect, error %d.", status);
  // The link layer has given the descriptor up either way: a number kept
  // here could name another file later.
  context->SocketFD = -1;
}

ErrorNum osCltTrnCmdPrv_InitialiseClientTransportContext(LogContextType* pLogContext,
                                                         const AddressPortType* pServerAddress,
                                                         const SessionOptionsType* pSessionOptions,
                                                         ClientTransportCmdContextType* context) {
  if (!pServerAddress || !pSessionOptions || !context) {
    OSCLT_LOG_GOTO(pLogContext, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  context->FrameBuffer = nullptr;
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
  context->SocketFD = -1;
  context->ConnectedAddress = *pServerAddress;
  context->ServerAddress = *pServerAddress;
  context->SessionOptions = pSessionOptions;
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltTrnCmdPrv_CleanupClientTransportContext(ClientTransportCmdContextType* context) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  std::free(context->InterfaceHandle);
  context->InterfaceHandle = nullptr;
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltTrnCmd_OpenCommandSession(LogContextType* pLogContext, const AddressPortType* pServerAddress,
                                        const CredentialsInternalType* pClientCredentialsInternal,
                                        const SessionOptionsType* pSessionOptions,
                                        ClientTransportCmdContextType** ppTransportCmdContext,
                                        AddressPortType* pConnectedServerAddress) {
  if (!pLogContext) return OSCLT_ERR_INTERNAL_ERROR;
  if (ppTransportCmdContext) *ppTransportCmdContext = nullptr;
  if (!pServerAddress || !pClientCredentialsInternal || !pSessionOptions || !ppTransportCmdContext ||
      !pConnectedServerAddress) {
    OSCLT_LOG_GOTO(pLogContext, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  CredentialsSecureModeType credentials{};
  credentials.ClientCredentials = pClientCredentialsInternal->ClientCredentials;

  auto* context = static_cast<ClientTransportCmdContextType*>(std::calloc(1, sizeof(ClientTransportCmdContextType)));
  if (!context) {
    OSCLT_LOG_FAIL(pLogContext, OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for cmd transport context.");
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  std::memset(pConnectedServerAddress, 0, sizeof *pConnectedServerAddress);
  context->ParentLogContext = pLogContext;
  context->SocketFD = -1;
  if (osCltTbl_CopyTubeLogContext(&context->LogContext, pLogContext) != 0) {
    OSCLT_LOG_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "Unable to copy log context.");
    std::free(context);
    OSCLT_LOG_LEAVING(pLogContext, OSCLT_LOG_LEVEL_DEBUG);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  LogContextType* log = &context->LogContext;
  osCltTrnPrv_LogOpenPrologue(log, __func__, OSCLT_LOG_LEVEL_DEBUG, OSCLT_LOG_MODULE_TXC, "TC", pServerAddress,
                              pClientCredentialsInternal, pSessionOptions);
  StringType softwareVersion{};
  softwareVersion.StringSize = static_cast<uint32_t>(std::strlen(OSCLTTRN_CLIENT_SOFTWARE_VERSION));
  std::strncpy(softwareVersion.String, OSCLTTRN_CLIENT_SOFTWARE_VERSION, OSCLT_STRING_CAPACITY - 1);

  ServerPropertiesType properties{};
  ErrorNum status = OSCLT_ERR_SUCCESS;
  bool connected = false;
  do {
    status = osCltTrnCmdPrv_InitialiseClientTransportContext(log, pServerAddress, pSessionOptions, context);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, status, "Failed to initialise transport context.");
      break;
    }
    if ((status = holdSessionBuffer(context)) != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, status, "Unable to allocate memory for client command transport context buffer.");
      break;
    }
    const int32_t socket = osCltTcp_Connect(log, pServerAddress, pSessionOptions, context->InterfaceHandle,
                                            pConnectedServerAddress);
    if (socket < 0) {
      status = socket == -1 ? OSCLT_ERR_SERVER_OFFLINE : socket;
      OSCLT_LOG_FAIL(log, status, "Failed to connect to server : %.*s.", RDBGPRV_FIELD(pServerAddress->Address.String));
      break;
    }
    connected = true;
    context->ConnectedAddress = *pConnectedServerAddress;
    osCltTrnPrv_SetTubeLogSessionInfo(log, OSCLT_LOG_MODULE_TXC, "TC", true, socket, true, pServerAddress, false, 0);
    context->SocketFD = socket;

    const ErrorNum login = osCltTrnCmdPrv_ServerLogin(context);
    if (login != OSCLT_ERR_SUCCESS)
      OSCLT_LOG_ERROR(log, "Failed to login to server : %.*s. Operation Status : %d.",
                      RDBGPRV_FIELD(context->ConnectedAddress.Address.String), login);
    if (!openMayGoOn(context, login, &status)) break;
    // A server error on the login leaves no negotiated version: a session
    // at version 0 could not frame a single request.
    if (login != OSCLT_ERR_SUCCESS) {
      status = login;
      OSCLT_LOG_GOTO(log, status);
      break;
    }
    if (!pSessionOptions->BodyPayloadCompressionDisabled &&
        osclttrncmd::versionOf(context) >= OSCLT_FRAME_FIRST_COMPRESSING_VERSION) {
      context->BodyAndPayloadCompressionEnabled = true;
      OSCLT_LOG_INFO(log, "BodyAndPayloadCompressionEnabled");
    }
    const SecureSessionAncilliariesType& secure = context->SecureSessionAncilliaries;
    if (secure.KeyLength != 0 && secure.HashingIterations < OSCLT_SECURE_MODE_MIN_ITERATIONS) {
      status = OSCLT_ERR_INTERNAL_ERROR;
      OSCLT_LOG_FAIL(log, status,
                     "Invalid Hashing Iteration value in SecureSessionAncilliaries - Min : %u, Actual : %u.",
                     OSCLT_SECURE_MODE_MIN_ITERATIONS, secure.HashingIterations);
      break;
    }
    status = osCltTrnPrv_SecureModeCredentials(log, __func__, secure, pClientCredentialsInternal->ClearPassword,
                                               credentials);
    if (status != OSCLT_ERR_SUCCESS) break;
    if (secure.KeyLength != 0) context->CredentialsSecureMode = credentials;
    const ErrorNum read = osCltTrnCmdPrv_GetServerProperties(context, &credentials, &softwareVersion, &properties);
    if (read != OSCLT_ERR_SUCCESS)
      OSCLT_LOG_ERROR(log, "Failed to get server property for server : %.*s.",
                      RDBGPRV_FIELD(context->ConnectedAddress.Address.String));
    if (secure.KeyLength != 0) context->IsSecureModeSession = true;
    if (!openMayGoOn(context, read, &status)) break;
    // Without the properties the capabilities would be empty and every
    // limit they carry zero: the session cannot be used.
    if (read != OSCLT_ERR_SUCCESS) {
      status = read;
      OSCLT_LOG_GOTO(log, status);
      break;
    }
    context->ServerCapabilities = properties.ServerCapabilities;
    context->TransportStatistics.NegotiatedProtocolVersion = static_cast<uint64_t>(context->ProtocolVersion);
    dumpContext(context, __func__, __LINE__);
    releaseBuffer(context);
    OSCLT_LOG_LEAVING(log, OSCLT_LOG_LEVEL_DEBUG);
    *ppTransportCmdContext = context;
    return OSCLT_ERR_SUCCESS;
  } while (false);

  releaseBuffer(context);
  if (connected) osCltTrnCmdPrv_Disconnect(context);
  if (const ErrorNum cleanup = osCltTrnCmdPrv_CleanupClientTransportContext(context))
    OSCLT_LOG_ERROR(log, "Failed to clean transport context, error %d.", cleanup);
  osCltTbl_CleanTubeLogContext(log);
  std::memset(&context->CredentialsSecureMode, 0, sizeof context->CredentialsSecureMode);
  std::free(context);
  OSCLT_LOG_LEAVING(pLogContext, OSCLT_LOG_LEVEL_DEBUG);
  return status;
}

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
  LogContextType* log = &context->LogContext;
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
    result = cleanup;
  }
  LogContextType* parent = context->ParentLogContext;
  osCltTbl_CleanTubeLogContext(log);
  std::memset(&context->CredentialsSecureMode, 0, sizeof context->CredentialsSecureMode);
  std::free(context);
  *ppTransportCmdContext = nullptr;
  return osCltTrnPrv_TranslateDisconnectOpstatus(parent, result);
}


ErrorNum osCltTrnCmd_GetFD(ClientTransportCmdContextType* context, int32_t* pSocketFD) {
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

int32_t osCltTrnCmdPrv_StateMachine(ClientTransportCmdContextType* context, int32_t value, uint32_t event) {
  if (!context) {
    OSCLT_LOG_ERROR(nullptr, "Transport context is Null.");
    return OSCLTTRN_CMD_DISCONNECT;
  }
  LogContextType* log = &context->LogContext;
  const int32_t state = context->State;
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
    if ((state == OSCLTTRN_CMD_STATE_NOT_LOGGED_IN && value != 1) ||
        (state == OSCLTTRN_CMD_STATE_LOGGED_IN && value != 35) || (state == OSCLTTRN_CMD_STATE_READY && value == 1))
      return disconnect("Unexpected response (invalid state), disconnecting. Op status : %d.");
    return OSCLTTRN_CMD_GO_ON;
  }
  if (event == OSCLTTRN_CMD_EVENT_STATUS) {
    if (isTransportFailure(value) || value == OSCLT_ERR_INVALID_CREDENTIALS) return disconnect(nullptr);
    if (state == OSCLTTRN_CMD_STATE_NOT_LOGGED_IN) {
      if (value <= OSCLT_ERR_PROTOCOL_NOT_SUPPORTED_ON_PORT && value >= -1408) return disconnect(nullptr);
      context->State = OSCLTTRN_CMD_STATE_LOGGED_IN;
    } else {
      context->State = OSCLTTRN_CMD_STATE_READY;
    }
  }
  return OSCLTTRN_CMD_GO_ON;
}

ErrorNum osCltTrnCmdPrv_LogErrorAndCalcReturnStatus(ClientTransportCmdContextType* context, bool requestNotSent,
                                                    ErrorNum* pStatus, uint32_t* pExchangeId) {
  if (!context || !pStatus || !pExchangeId) return OSCLT_ERR_INTERNAL_ERROR;
  const ErrorNum in = *pStatus;
  if (in != OSCLT_ERR_SUCCESS && in != -9330) OSCLT_LOG_ERROR(&context->LogContext, "returnStatus=%d", in);
  ErrorNum out = in;
  if (in == -9330) {
    out = OSCLT_ERR_PROTOCOL_NOT_SUPPORTED_ON_PORT;
  } else if (in != OSCLT_ERR_SUCCESS && !(in <= -1 && in >= -8999) && !isTransportFailure(in)) {
    out = requestNotSent ? OSCLT_TRN_ERR_INTERNAL : OSCLT_TRN_ERR_PROTOCOL;
  }
  if (!requestNotSent) {
    *pExchangeId += 1u;
    context->ExchangeId = static_cast<int32_t>(*pExchangeId);
  }
  *pStatus = out;
  return out;
}

ErrorNum osCltTrnCmdPrv_StateMachineDisconnectHandling(LogContextType* pLogContext,
                                                       ClientTransportCmdContextType* context, ErrorNum status,
                                                       const char* callerFunction, uint32_t callerLine) {
  if (osCltTrnCmdPrv_StateMachine(context, status, OSCLTTRN_CMD_EVENT_STATUS) == OSCLTTRN_CMD_GO_ON) return status;
  const ErrorNum mapped = osCltTrnPrv_TranslateDisconnectOpstatus(pLogContext, status);
  OSCLT_LOG_ERROR(pLogContext, "Disconnecting, opStatus %d, mapped to returnStatus=%d (called from %s, %d).", status,
                  mapped, callerFunction, static_cast<int>(callerLine));
  if (context) osCltTrnCmdPrv_Disconnect(context);
  return mapped;
}
