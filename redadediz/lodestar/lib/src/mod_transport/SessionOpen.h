// The session open the command and the data transport share: connect, log
// in, secure-mode credentials, the server-properties read, and the undoing of
// all of it on a failure; with its steps the log prologue and the secure-mode
// hash of the caller's password.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/PasswordHash.h"
#include "mod_lib/SecureSession.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/SessionOptions.h"
#include "mod_transport/BidSupportRecords.h"
#include "mod_transport/CmdTransport.h"
#include "mod_transport/CredentialsRecords.h"
#include "mod_transport/ProtocolStatus.h"

// The session tag on the open's own log (module, "TC" or "TD" and the server
// address), the entry banner and the three arguments, at level.
void osCltTrnPrv_LogOpenPrologue(LogContextType* log, const char* function, uint32_t level, uint32_t module,
                                 const char* tag, const AddressPortType* pServerAddress,
                                 const CredentialsInternalType* pClientCredentialsInternal,
                                 const SessionOptionsType* pSessionOptions);

// Without a key from the server only says so. Otherwise hashes the clear
// password into credentials' PasswordSecureModeHashed; the hash is never
// logged. 0 or the hash's failure, logged with the GOTO line.
ErrorNum osCltTrnPrv_SecureModeCredentials(LogContextType* log, const char* function,
                                           const SecureSessionAncilliariesType& secure, const StringType& clear,
                                           CredentialsSecureModeType& credentials);

// The open's arguments as its caller gave them.
struct SessionOpenArguments {
  LogContextType* Log;
  const AddressPortType* ServerAddress;
  const CredentialsInternalType* Credentials;
  const SessionOptionsType* Options;
  AddressPortType* ConnectedAddress;
};

// What the command and the data session's open differ in besides the steps
// their side supplies (see osCltTrnPrv_OpenSession).
struct SessionOpenProfile {
  // The open's public name: its banners and the function of its log lines.
  const char* Function;
  // The level of the banners and the argument dumps.
  uint32_t Level;
  // The session log's module and tag.
  uint32_t Module;
  const char* Tag;
  const char* ContextAllocationFailure;
  // Where the side holds a frame buffer for the open's exchanges, what is
  // logged when it cannot (null: the context came with its buffers).
  const char* BufferAllocationFailure;
  // The data open clears the out pointer and logs its GOTO line also for a
  // missing log context; the command open returns at once.
  bool LogsMissingLogContext;
  // The command open refuses a secure-mode key with fewer than 10000
  // iterations itself; the data open leaves that to the hash.
  bool RefusesFewIterations;
};

// Event 2 after the login or the properties read of open: on a disconnect
// answer, the status open fails with.
template <class Side>
bool openMayGoOn(Side& side, typename Side::Context* context, ErrorNum result, ErrorNum* failure) {
  if (side.statusGoesOn(context, result)) return true;
  *failure = osCltTrnPrv_TranslateDisconnectOpstatus(&context->LogContext, result);
  OSCLT_LOG_GOTO(&context->LogContext, *failure);
  return false;
}

// Opens one session and hands its context out through ppContext; on a
// failure nothing stays allocated or connected and *ppContext is null. Side
// names the context type, its kProfile and the fields the two contexts name
// differently (kParentLog, kInterface, kConnectedAddress, kSecureCredentials),
// and supplies the steps that differ:
//   begin(c)                     what the side counts or clears first
//   initialise(c, arguments)     the context's set-up, 0 or a status
//   holdBuffer(c), releaseBuffer(c)   the open's frame buffer, where it has one
//   connected(c, socket)         what the side notes of a new link
//   login(c), serverProperties(c, credentials, version, properties)
//   statusGoesOn(c, status)      event 2 of the side's state machine
//   opened(c)                    what the side notes of a finished open
//   dump(c, line)                the context dump at EXTENDED DEBUG
//   disconnect(c), release(c)    the undoing, the context freed last
template <class Side>
ErrorNum osCltTrnPrv_OpenSession(Side& side, const SessionOpenArguments& arguments,
                                 typename Side::Context** ppContext) {
  using Context = typename Side::Context;
  constexpr const SessionOpenProfile& p = Side::kProfile;
  LogContextType* parent = arguments.Log;
  const auto gotoLine = [](LogContextType* log, ErrorNum status, uint32_t line) {
    osCltTbl_LogReturnStatus(log, __FILE__, p.Function, line, status);
  };
  // A failure whose cause is a fixed text: the text at ERROR, then the GOTO line.
  const auto fail = [&](LogContextType* log, ErrorNum status, uint32_t line, const char* cause) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, p.Function, line, "%s", cause);
    gotoLine(log, status, line);
  };
  const auto leaving = [](LogContextType* log) {
    osCltTbl_Log(log, p.Level, __FILE__, p.Function, __LINE__,
                 "------------------------------ Leaving %s -----------------------------", p.Function);
  };
  if (!parent && !p.LogsMissingLogContext) return OSCLT_ERR_INTERNAL_ERROR;
  if (ppContext) *ppContext = nullptr;
  const AddressPortType* server = arguments.ServerAddress;
  const SessionOptionsType* options = arguments.Options;
  if (!parent || !server || !arguments.Credentials || !options || !ppContext || !arguments.ConnectedAddress) {
    gotoLine(parent, OSCLT_ERR_INTERNAL_ERROR, __LINE__);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  CredentialsSecureModeType credentials{};
  credentials.ClientCredentials = arguments.Credentials->ClientCredentials;

  auto* context = static_cast<Context*>(std::calloc(1, sizeof(Context)));
  if (!context) {
    fail(parent, OSCLT_CLTERR_MALLOC_FAILURE, __LINE__, p.ContextAllocationFailure);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  std::memset(arguments.ConnectedAddress, 0, sizeof *arguments.ConnectedAddress);
  side.begin(context);
  context->*Side::kParentLog = parent;
  context->SocketFD = -1;
  if (osCltTbl_CopyTubeLogContext(&context->LogContext, parent) != 0) {
    fail(parent, OSCLT_ERR_INTERNAL_ERROR, __LINE__, "Unable to copy log context.");
    std::free(context);
    leaving(parent);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  LogContextType* log = &context->LogContext;
  osCltTrnPrv_LogOpenPrologue(log, p.Function, p.Level, p.Module, p.Tag, server, arguments.Credentials, options);
  StringType softwareVersion{};
  softwareVersion.StringSize = static_cast<uint32_t>(std::strlen(OSCLTTRN_CLIENT_SOFTWARE_VERSION));
  std::strncpy(softwareVersion.String, OSCLTTRN_CLIENT_SOFTWARE_VERSION, OSCLT_STRING_CAPACITY - 1);
  const auto& connected = context->*Side::kConnectedAddress;

  ServerPropertiesType properties{};
  ErrorNum status = OSCLT_ERR_SUCCESS;
  do {
    if ((status = side.initialise(context, arguments)) != OSCLT_ERR_SUCCESS) {
      fail(log, status, __LINE__, "Failed to initialise transport context.");
      break;
    }
    if (p.BufferAllocationFailure && (status = side.holdBuffer(context)) != OSCLT_ERR_SUCCESS) {
      fail(log, status, __LINE__, p.BufferAllocationFailure);
      break;
    }
    const int32_t socket =
        osCltTcp_Connect(log, server, options, context->*Side::kInterface, arguments.ConnectedAddress);
    if (socket < 0) {
      status = socket == -1 ? OSCLT_ERR_SERVER_OFFLINE : socket;
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, p.Function, __LINE__, "Failed to connect to server : %.*s.",
                   RDBGPRV_FIELD(server->Address.String));
      gotoLine(log, status, __LINE__);
      break;
    }
    context->*Side::kConnectedAddress = *arguments.ConnectedAddress;
    side.connected(context, socket);
    osCltTrnPrv_SetTubeLogSessionInfo(log, p.Module, p.Tag, true, socket, true, server, false, 0);
    context->SocketFD = socket;

    const ErrorNum login = side.login(context);
    if (login != OSCLT_ERR_SUCCESS)
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, p.Function, __LINE__,
                   "Failed to login to server : %.*s. Operation Status : %d.", RDBGPRV_FIELD(connected.Address.String),
                   login);
    if (!openMayGoOn(side, context, login, &status)) break;
    // A server error on the login leaves no negotiated version: a session
    // at version 0 could not frame a single request.
    if (login != OSCLT_ERR_SUCCESS) {
      status = login;
      gotoLine(log, status, __LINE__);
      break;
    }
    if (!options->BodyPayloadCompressionDisabled &&
        static_cast<uint8_t>(context->ProtocolVersion & 0xFF) >= OSCLT_FRAME_FIRST_COMPRESSING_VERSION) {
      context->BodyAndPayloadCompressionEnabled = true;
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, p.Function, __LINE__, "BodyAndPayloadCompressionEnabled");
    }
    const SecureSessionAncilliariesType& secure = context->SecureSessionAncilliaries;
    if (p.RefusesFewIterations && secure.KeyLength != 0 &&
        secure.HashingIterations < OSCLT_SECURE_MODE_MIN_ITERATIONS) {
      status = OSCLT_ERR_INTERNAL_ERROR;
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, p.Function, __LINE__,
                   "Invalid Hashing Iteration value in SecureSessionAncilliaries - Min : %u, Actual : %u.",
                   OSCLT_SECURE_MODE_MIN_ITERATIONS, secure.HashingIterations);
      gotoLine(log, status, __LINE__);
      break;
    }
    status = osCltTrnPrv_SecureModeCredentials(log, p.Function, secure, arguments.Credentials->ClearPassword,
                                               credentials);
    if (status != OSCLT_ERR_SUCCESS) break;
    if (secure.KeyLength != 0) context->*Side::kSecureCredentials = credentials;
    const ErrorNum read = side.serverProperties(context, &credentials, &softwareVersion, &properties);
    if (read != OSCLT_ERR_SUCCESS)
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, p.Function, __LINE__,
                   "Failed to get server property for server : %.*s.", RDBGPRV_FIELD(connected.Address.String));
    if (secure.KeyLength != 0) context->IsSecureModeSession = true;
    if (!openMayGoOn(side, context, read, &status)) break;
    // Without the properties the capabilities would be empty and every
    // limit they carry zero: the session cannot be used.
    if (read != OSCLT_ERR_SUCCESS) {
      status = read;
      gotoLine(log, status, __LINE__);
      break;
    }
    context->ServerCapabilities = properties.ServerCapabilities;
    context->TransportStatistics.NegotiatedProtocolVersion = static_cast<uint64_t>(context->ProtocolVersion);
    side.opened(context);
    side.dump(context, __LINE__);
    side.releaseBuffer(context);
    leaving(log);
    *ppContext = context;
    return OSCLT_ERR_SUCCESS;
  } while (false);

  side.releaseBuffer(context);
  side.disconnect(context);
  side.release(context);
  leaving(parent);
  return status;
}
