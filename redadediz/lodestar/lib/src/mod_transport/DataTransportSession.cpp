// The data session's lifecycle: open with login and negotiation, the
// server-properties reads, close with logout and the statistics block, and
// the accessors the teaming layer uses.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "mod_lib/ClientDebug.h"
#include "mod_lib/ClientDebugSession.h"
#include "mod_lib/PasswordHash.h"
#include "mod_lib/Threads.h"
#include "mod_transport/CmdExchange.h"
#include "mod_transport/DataExchange.h"
#include "mod_transport/FrameHeader.h"
#include "mod_transport/ProtocolStatus.h"
#include "mod_transport/SessionOpen.h"

namespace {

// One number for the whole process: the socket of the data session that connected last, stored by
// DataOpen::connected from whichever thread runs the open, hence the atomic. It is -1 before the
// first connection and after a reset; closing a session leaves it as it was.
std::atomic<int32_t> whiteboxDataSocket{-1};

// The caller hands in its own function name and line, so the log entry points to where the dump
// was asked for and not to this helper.
void dumpContext(ClientTransportDataContextType* context, const char* function, uint32_t line) {
  rDbgPrv_LogClientTransportDataContextType(&context->LogContext, __FILE__, function, line,
                                            OSCLT_LOG_LEVEL_EXTENDED_DEBUG, context);
}

// The result of the login and the logout: 0, the statuses passed and the
// transport's own codes stay; anything else becomes -9211.
ErrorNum mapSessionResult(ClientTransportDataContextType* context, ErrorNum status,
                          std::initializer_list<ErrorNum> passed) {
  if (status == OSCLT_ERR_SUCCESS) return status;
  // The codes are negative, so the range reads upside down: -9210 is its upper end and the
  // disconnected code its lower one.
  bool keep = status <= OSCLT_TRN_ERR_INTERNAL && status >= OSCLT_TRN_ERR_DISCONNECTED;
  // The list lets through codes outside the range. Login lists -1407 and returns it unchanged; the
  // same code from a logout, which does not list it, lies above -9210 and comes back as -9211.
  for (const ErrorNum p : passed) keep = keep || status == p;
  if (keep) return status;
  OSCLT_LOG_ERROR(&context->LogContext, "returnStatus=%d", status);
  return OSCLT_TRN_ERR_PROTOCOL;
}

// The login's and the logout's first steps: the state they need and a link.
ErrorNum sessionExchangeAllowed(ClientTransportDataContextType* context, uint32_t requiredState) {
  LogContextType* log = &context->LogContext;
  // The state is tested first, so a session that is both in the wrong state and without a link
  // logs the state.
  if (context->State != requiredState) {
    OSCLT_LOG_FAIL(log, OSCLT_TRN_ERR_INTERNAL, "Client transport state machine is in invalid state : %d.",
                   static_cast<int>(context->State));
    return OSCLT_TRN_ERR_INTERNAL;
  }
  // A missing link gives the internal code here, which mapSessionResult keeps.
  // OSCLT_ERR_SERVER_OFFLINE, used by ExchangeSteps for the same case, is on neither caller's list
  // and would end as -9211.
  if (context->SocketFD == -1) {
    OSCLT_LOG_FAIL(log, OSCLT_TRN_ERR_INTERNAL, "Server is offline.");
    return OSCLT_TRN_ERR_INTERNAL;
  }
  return OSCLT_ERR_SUCCESS;
}

// Both entry points run through here and differ by atOpen. With it set, the exchange is not
// counted in a slot of its own, since its time falls within the open's, and the result comes back
// without the state machine. The function argument is the entry point's name, so the log shows
// which one was called.
ErrorNum serverPropertiesExchange(ClientTransportDataContextType* context,
                                  const CredentialsSecureModeType* pClientCredentials,
                                  const StringType* pClientVersion, ServerPropertiesType* pServerProperties,
                                  bool atOpen, const char* function) {
  oscltrndata::DataExchange x(context, atOpen ? oscltrndata::OSCLTTRN_DATA_OP_UNCOUNTED
                                              : OSCLTTRN_DATA_OP_GET_SERVER_PROPERTIES,
                              function, OSCLT_LOG_LEVEL_DEBUG);
  // On a null argument the failure is already stored in x, so skipping the block and going on to
  // the finish call is enough to return it.
  if (!x.argumentsMissing({pClientCredentials, pClientVersion, pServerProperties}, __LINE__)) {
    x.entering(pClientCredentials);
    oscltrndata::DataExchangeSpec spec;
    spec.Opcode = OSCLTTRN_DATA_OPCODE_GET_SERVER_PROPERTIES;
    spec.AnyLoggedInState = true;
    x.run(
        spec, pClientCredentials,
        [&](osclttrn::RecordWriter& w, uint8_t v) -> ErrorNum {
          StringType hooks{};
          hooks.StringSize = osCltTrnCmdPrv_BuildHooksString(context->pSessionOptions, hooks.String);
          if (ErrorNum s = oscltrndata::writeString(w, *pClientVersion)) return s;
          if (ErrorNum s = oscltrndata::writeString(w, hooks)) return s;
          // Fields are added by protocol version and must keep this order. Version 5 sends the two
          // strings alone, version 7 adds the address and port, and version 9 adds a 64-bit zero
          // after them.
          if (v >= 6) {
            if (ErrorNum s = w.countedString(context->ConnectedAddressPort.Address)) return s;
            if (ErrorNum s = w.u16(context->ConnectedAddressPort.PortNumber)) return s;
          }
          if (v >= 9) {
            if (ErrorNum s = w.u64(0)) return s;
          }
          return OSCLT_ERR_SUCCESS;
        },
        [&] { std::memset(pServerProperties, 0, sizeof *pServerProperties); },
        [&](osclttrn::RecordReader& r, uint8_t v, uint32_t) {
          // The size of the record varies with the version, so the same v has to go to the unframe
          // function and to the size macro.
          return r.sizedRecord(osCltTrnPrv_UnframeOSServerPropertiesRecord, v,
                               OSCLTTRN_SERVER_PROPERTIES_RECORD_SIZE(v), OSCLTTRN_NESTED_SERVER_PROPERTIES,
                               *pServerProperties);
        },
        [&] {
          if (context->pSessionOptions->PayloadChecksumsDisabled)
            OSCLT_LOG_INFO(x.log(), "PayloadChecksumsDisabled on session");
          if (context->BodyAndPayloadCompressionEnabled)
            OSCLT_LOG_INFO(x.log(), "BodyAndPayloadCompressionEnabled on session");
          rDbgPrv_LogServerPropertiesType(x.log(), __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                                          pServerProperties);
        });
  }
  // Open runs the state machine on its own read. A public read that failed
  // in transport has left the link mid-frame: it is closed like any other.
  if (!atOpen) return x.finish(__LINE__);
  const ErrorNum result = x.finishWithoutStateMachine();
  // Written out with the function argument, so that the line names the entry point rather than
  // this helper.
  osCltTbl_Log(x.log(), OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__,
               "------------------------------ Leaving %s -----------------------------", function);
  return result;
}

// 1250000 microseconds give 1.25, which the statistics block prints as 1.250.
double seconds(const ClientTransportDataContextType* c, uint32_t slot) {
  return static_cast<double>(c->OperationElapsedMicroseconds[slot]) / 1000000.0;
}

// The lines of the statistics block close writes: each operation's label,
// call count and seconds, in this order.
struct StatisticsItem {
  const char* label;
  // Index into both OperationCallCounts and OperationElapsedMicroseconds, so it has to be valid
  // for the two arrays.
  uint32_t slot;
};
// The extent regions slot stands in the teamed line as well, so its figures appear twice in the
// block.
constexpr StatisticsItem kStatisticsSessionLine[] = {
    {"Open", OSCLTTRN_DATA_OP_OPEN},
    {"Close", OSCLTTRN_DATA_OP_CLOSE},
    {"StartODJ", OSCLTTRN_DATA_OP_START_OBJECT_DATA_JOB},
    {"Finish ODJ", OSCLTTRN_DATA_OP_FINISH_OBJECT_DATA_JOB},
    {"Flush", OSCLTTRN_DATA_OP_FLUSH},
    {"GetExtReg", OSCLTTRN_DATA_OP_TEAMED_GET_EXTENT_REGIONS},
};
constexpr StatisticsItem kStatisticsSeekLine[] = {
    {"SkWB", OSCLTTRN_DATA_OP_SEEK_TO_WRITE_BYTES},
    {"SkRB", OSCLTTRN_DATA_OP_SEEK_TO_READ_BYTES},
    {"SkWS", OSCLTTRN_DATA_OP_SEEK_TO_WRITE_SECTIONS},
    {"SkRS", OSCLTTRN_DATA_OP_SEEK_TO_READ_SECTIONS},
    {"SkCln", OSCLTTRN_DATA_OP_SEEK_TO_CLONE_EXTENTS},
    {"SkRdPrnt", OSCLTTRN_DATA_OP_SEEK_TO_READ_PARENT_EXTENTS},
    {"SkRdOverlap", OSCLTTRN_DATA_OP_SEEK_TO_READ_OVERLAPPED_EXTENTS},
};
// Open and Close are the parent's slots here, not the session's slots that carry the same labels
// in the first line.
constexpr StatisticsItem kStatisticsTransferLine[] = {
    {"Write", OSCLTTRN_DATA_OP_WRITE_BYTES},
    {"Read", OSCLTTRN_DATA_OP_READ_BYTES},
    {"Match", OSCLTTRN_DATA_OP_MATCH_SECTION},
    {"Store", OSCLTTRN_DATA_OP_STORE_SECTION},
    {"GetMan", OSCLTTRN_DATA_OP_GET_SECTION_MANIFEST},
    {"GetChk", OSCLTTRN_DATA_OP_GET_SECTION_CHUNKS},
    {"Clone", OSCLTTRN_DATA_OP_CLONE_EXTENT},
    {"RdPrntBytes", OSCLTTRN_DATA_OP_READ_PARENT_EXTENT_BYTES},
    {"SkipPrntBytes", OSCLTTRN_DATA_OP_TEAMED_SKIP_PARENT_EXTENT_BYTES},
    {"Open", OSCLTTRN_DATA_OP_OPEN_PARENT},
    {"Close", OSCLTTRN_DATA_OP_CLOSE_PARENT},
    {"OverlapRdBytesReq", OSCLTTRN_DATA_OP_READ_OVERLAPPED_REQUEST},
    {"OverlapRdBytesRsp", OSCLTTRN_DATA_OP_READ_OVERLAPPED_RESPONSE},
};
constexpr StatisticsItem kStatisticsTeamedLine[] = {
    {"GetUUID", OSCLTTRN_DATA_OP_TEAMED_GET_UUID},    {"TmMdSes", OSCLTTRN_DATA_OP_TEAMED_MODE_SESSION},
    {"BidSec", OSCLTTRN_DATA_OP_TEAMED_BID_SECTION},  {"SkipSec ODJ", OSCLTTRN_DATA_OP_TEAMED_SKIP_SECTION},
    {"SkipByte", OSCLTTRN_DATA_OP_TEAMED_SKIP_BYTES}, {"GetExtReg", OSCLTTRN_DATA_OP_TEAMED_GET_EXTENT_REGIONS},
};
constexpr StatisticsItem kStatisticsScratchPadLine[] = {
    {"SPWrite", OSCLTTRN_DATA_OP_SCRATCH_PAD_WRITE},       {"SPRead", OSCLTTRN_DATA_OP_SCRATCH_PAD_READ},
    {"SPStat", OSCLTTRN_DATA_OP_SCRATCH_PAD_STAT},         {"SPSync", OSCLTTRN_DATA_OP_SCRATCH_PAD_SYNC},
    {"SPTruncate", OSCLTTRN_DATA_OP_SCRATCH_PAD_TRUNCATE},
};

void logStatisticsBlock(ClientTransportDataContextType* c) {
  LogContextType* log = &c->LogContext;
  // Leaves before any text is built when the log would not take it.
  if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_QUIET)) return;
  OSCLT_LOG(log, OSCLT_LOG_LEVEL_QUIET, "------------------------------------------------------------- --------------------");
  // Taken outside the lambda, where __func__ would name the lambda's own operator() instead of
  // this function.
  const char* function = __func__;
  auto line = [&](std::span<const StatisticsItem> items) {
    std::string text;
    // Room for the longest item: a separator of 2, the 17 characters of OverlapRdBytesReq, two
    // spaces, a 20-digit count and 18 characters of seconds for a full 64-bit time make 59. A much
    // longer label would be cut by snprintf, not overflow.
    char item[96];
    for (const StatisticsItem& i : items) {
      // An empty text marks the first item, which goes without a separator, as in "Open 1 0.250,
      // Close 1 0.004".
      std::snprintf(item, sizeof item, "%s%s %lu %.3f", text.empty() ? "" : ", ", i.label,
                    static_cast<unsigned long>(c->OperationCallCounts[i.slot]), seconds(c, i.slot));
      text += item;
    }
    // The text is passed through "%s" so that a percent sign in a label would not be read as a
    // format.
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_QUIET, __FILE__, function, __LINE__, "%s", text.c_str());
  };
  line(kStatisticsSessionLine);
  line(kStatisticsSeekLine);
  line(kStatisticsTransferLine);
  line(kStatisticsTeamedLine);
  line(kStatisticsScratchPadLine);
}

// Releases what open allocated and the context itself.
void releaseContext(ClientTransportDataContextType* context) {
  // The release needs pInterfaceHandle, which the cleanup below frees, so a retired socket has to
  // go first.
  if (context->RetiredSocketFD != -1) {
    osCltTcp_Release(&context->LogContext, context->pInterfaceHandle, context->RetiredSocketFD);
    context->RetiredSocketFD = -1;
  }
  // A failure is logged and the release goes on, as the buffers are freed by then in any case. The
  // message has to come before the next step, which cleans the log context it is written to.
  if (const ErrorNum cleanup = osCltTrnDataPrv_CleanupClientTransportContext(context))
    OSCLT_LOG_ERROR(&context->LogContext, "Failed to clean transport context, error %d.", cleanup);
  osCltTbl_CleanTubeLogContext(&context->LogContext);
  std::memset(&context->ClientCredentialsSecureMode, 0, sizeof context->ClientCredentialsSecureMode);
  // The caller's pointer is stale from here on; close sets it to null itself.
  std::free(context);
}

}  // namespace

int32_t getWhiteboxDataSocket() { return whiteboxDataSocket.load(); }
void resetWhiteboxDataSocket() { whiteboxDataSocket.store(-1); }

// Fills in a context that the caller has allocated. When an allocation or the mutex fails, the
// buffers are freed and their pointers set to null, so the cleanup function can still be run on
// the context: it finds no FrameBuffer and leaves the mutex alone.
ErrorNum osCltTrnDataPrv_InitialiseClientTransportContext(LogContextType* pLogContext,
                                                          const AddressPortType* pServerAddress,
                                                          const SessionOptionsType* pSessionOptions,
                                                          ClientStatsContext* pStatistics,
                                                          ClientTransportDataContextType* context) {
  // A null pStatistics is not refused; it is stored as it is.
  if (!pServerAddress || !pSessionOptions || !context) {
    OSCLT_LOG_GOTO(pLogContext, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // Not cleared: every frame is written whole before it is sent, and a reply
  // is read only as far as it came. Clearing half a megabyte twice per
  // transport was most of a teamed open's cost per member.
  context->FrameBuffer = static_cast<uint8_t*>(std::malloc(OSCLTTRN_DATA_FRAME_BUFFER_BYTES));
  context->AsyncRequestFrameBuffer = static_cast<uint8_t*>(std::malloc(OSCLTTRN_DATA_FRAME_BUFFER_BYTES));
  // Zeroed, unlike the frame buffers, so that the slot it points to starts as a null pointer.
  context->pInterfaceHandle = static_cast<InterfaceContext**>(std::calloc(1, sizeof(InterfaceContext*)));
  // One test serves all three allocations: free does nothing with a null pointer, so it does not
  // matter which of them failed.
  if (!context->FrameBuffer || !context->AsyncRequestFrameBuffer || !context->pInterfaceHandle) {
    std::free(context->FrameBuffer);
    std::free(context->AsyncRequestFrameBuffer);
    std::free(context->pInterfaceHandle);
    context->FrameBuffer = context->AsyncRequestFrameBuffer = nullptr;
    context->pInterfaceHandle = nullptr;
    OSCLT_LOG_GOTO(pLogContext, OSCLT_CLTERR_MALLOC_FAILURE);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  // Both sizes hold the frame limit, not the number of bytes allocated above.
  context->FrameBufferSize = OSCLTTRN_DATA_FRAME_LIMIT;
  context->AsyncRequestFrameBufferSize = OSCLTTRN_DATA_FRAME_LIMIT;
  // The mutex is made after the allocations, so the failure paths have memory to free but no mutex
  // to destroy.
  if (const ErrorNum status = osCltThr_InitMutex(pLogContext, &context->AsyncTxRxMutex)) {
    std::free(context->FrameBuffer);
    std::free(context->AsyncRequestFrameBuffer);
    std::free(context->pInterfaceHandle);
    context->FrameBuffer = context->AsyncRequestFrameBuffer = nullptr;
    context->pInterfaceHandle = nullptr;
    OSCLT_LOG_GOTO(pLogContext, status);
    return status;
  }
  context->State = OSCLTTRN_DATA_STATE_NOT_LOGGED_IN;
  context->ProtocolType = OSCLT_PROTOCOL_TYPE_DATA;
  // Stays 0 until a login has negotiated a version.
  context->ProtocolVersion = 0;
  context->TxExchangeId = 0;
  context->RxExchangeId = 0;
  context->FrameType = 1;
  // -1 stands for no link; sessionExchangeAllowed refuses login and logout while it is set.
  context->SocketFD = -1;
  context->RetiredSocketFD = -1;
  context->ConnectedAddressPort = *pServerAddress;
  context->ServerAddressPort = *pServerAddress;
  // Only the pointer is kept. The options must outlive the context, because the login and the
  // server-properties read still go through it.
  context->pSessionOptions = pSessionOptions;
  context->pStatistics = pStatistics;
  return OSCLT_ERR_SUCCESS;
}

// Takes back what initialise set up, but not the context itself. The buffers are freed even if the
// mutex cannot be destroyed, and that failure is what is returned. Since the pointers end as null,
// a second call finds nothing to destroy or free and returns 0.
ErrorNum osCltTrnDataPrv_CleanupClientTransportContext(ClientTransportDataContextType* context) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  ErrorNum status = OSCLT_ERR_SUCCESS;
  // FrameBuffer stands for the mutex as well: a failed initialise sets it back to null, so a
  // non-null pointer means the mutex was made.
  if (context->FrameBuffer) status = osCltThr_DestroyMutex(&context->LogContext, &context->AsyncTxRxMutex);
  std::free(context->FrameBuffer);
  std::free(context->AsyncRequestFrameBuffer);
  std::free(context->pInterfaceHandle);
  context->FrameBuffer = context->AsyncRequestFrameBuffer = nullptr;
  context->pInterfaceHandle = nullptr;
  context->FrameBufferSize = context->AsyncRequestFrameBufferSize = 0;
  return status;
}

// Sends the login request, reads the reply and stores what was negotiated. A failing step breaks
// out of the do block to the shared end, which settles the receive id and maps the status. State
// is not changed here; DataOpen::statusGoesOn is what hands a status to the state machine.
ErrorNum osCltTrnDataPrv_ServerLogin(ClientTransportDataContextType* context) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  LogContextType* log = &context->LogContext;
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_DEBUG);
  bool sent = false;
  ErrorNum status = OSCLT_ERR_SUCCESS;
  uint8_t* frame = context->FrameBuffer;
  do {
    if ((status = sessionExchangeAllowed(context, OSCLTTRN_DATA_STATE_NOT_LOGGED_IN))) break;
    const SessionOptionsType* options = context->pSessionOptions;
    // Writing starts at the opcode and leaves the header's room in front of it, so position() -
    // frame counts the header in the size that is sent.
    osclttrn::RecordWriter writer(log, __func__, OSCLT_FRAME_HEADER_SIZE + OSCLTTRN_DATA_FRAME_LIMIT, frame,
                                  frame + OSCLT_FRAME_OPCODE_OFFSET);
    if ((status = osclttrncmd::writeLoginRequest(writer, options))) break;
    const uint32_t exchangeId = context->TxExchangeId;
    // The version goes out as 0 because none has been negotiated yet; logout passes
    // versionOf(context) in the same place.
    if ((status = oscltrndata::frameAndSend(context, frame, static_cast<uint32_t>(writer.position() - frame), 0,
                                            exchangeId, 0, nullptr, 0, false, false)))
      break;
    // Advanced only after the send succeeded, so a request that did not go out uses up no id.
    context->TxExchangeId = exchangeId + 1u;
    sent = true;
    uint32_t replySize = 0;
    // The reply lands in the same buffer and overwrites the request.
    if ((status = oscltrndata::receiveReply(context, OSCLTTRN_DATA_OPCODE_LOGIN, &replySize))) break;
    uint8_t version = 0;
    // The reply is unpacked into locals, which reach the context only once the whole of it was
    // accepted. A refused login leaves the version and the secure data as they were.
    SecureSessionAncilliariesType secure{};
    if ((status = osclttrncmd::acceptLoginReply(log, __func__, frame, replySize, options, &version, &secure))) break;
    context->SecureSessionAncilliaries = secure;
    context->ProtocolVersion = version;
    OSCLT_LOG_DEBUG(log, "Negotiated Data Protocol Version %u", version);
  } while (false);
  // Depends on the request having gone out, not on a good reply, which keeps the two ids level.
  // Both start at 0 and stand at 1 after the login, even if reading the reply failed; after a
  // failed send both are still 0.
  if (sent) context->RxExchangeId += 1u;
  status = mapSessionResult(context, status,
                            {OSCLT_ERR_INTERNAL_ERROR_ON_SERVER, OSCLT_ERR_PROTOCOL_NOT_SUPPORTED_ON_PORT,
                             OSCLT_ERR_PROTOCOL_VERSION_NEGOTIATION_FAILURE, -1407, -1408});
  OSCLT_LOG_LEAVING(log, OSCLT_LOG_LEVEL_DEBUG);
  return status;
}

// Follows the same steps as the login but needs the ready state. It leaves the socket open, since
// disconnecting is the work of close.
ErrorNum osCltTrnDataPrv_ServerLogout(ClientTransportDataContextType* context) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  LogContextType* log = &context->LogContext;
  bool sent = false;
  ErrorNum status = OSCLT_ERR_SUCCESS;
  uint8_t* frame = context->FrameBuffer;
  do {
    if ((status = sessionExchangeAllowed(context, OSCLTTRN_DATA_STATE_READY))) break;
    osclttrn::RecordWriter writer(log, __func__, OSCLT_FRAME_HEADER_SIZE + OSCLTTRN_DATA_FRAME_LIMIT, frame,
                                  frame + OSCLT_FRAME_OPCODE_OFFSET);
    if ((status = writer.u8(OSCLTTRN_DATA_OPCODE_LOGOUT)) || (status = writer.u8(0))) break;
    const uint32_t exchangeId = context->TxExchangeId;
    if ((status = oscltrndata::frameAndSend(context, frame, static_cast<uint32_t>(writer.position() - frame),
                                            oscltrndata::versionOf(context), exchangeId, 0, nullptr, 0, false,
                                            false)))
      break;
    context->TxExchangeId = exchangeId + 1u;
    sent = true;
    uint32_t replySize = 0;
    if ((status = oscltrndata::receiveReply(context, OSCLTTRN_DATA_OPCODE_LOGOUT, &replySize))) break;
    // The status is two bytes, high byte first: 0x01 and 0x02 give 0x0102, or 258.
    const uint16_t protocolStatus = static_cast<uint16_t>((frame[34] << 8) | frame[35]);
    status = osCltTrnPrv_TranslateProtocolStatusToLocalWithLogging(log, protocolStatus);
    OSCLT_LOG_DEBUG(log, "Server logout protocol status code : %d, local code : %d.", protocolStatus, status);
    // A refusal by the server is returned before the length is looked at, so a size failure cannot
    // hide it.
    if (status != OSCLT_ERR_SUCCESS) break;
    // The status fills bytes 34 and 35, so a complete reply is 36 bytes with nothing after it.
    if (replySize != 36) {
      status = -9221;
      OSCLT_LOG_FAIL(log, status, "CHECK_UNFRAMED_BYTES_VS_FRAME_SIZE frameSize=%u, unframedBytes=%u", replySize, 36u);
    }
  } while (false);
  if (sent) context->RxExchangeId += 1u;
  return mapSessionResult(context, status, {OSCLT_ERR_INTERNAL_ERROR_ON_SERVER});
}

// The read that open makes for itself. The context is tested here because the exchange object is
// built from it before the other arguments are looked at.
ErrorNum osCltTrnDataPrv_GetServerProperties(ClientTransportDataContextType* context,
                                             const CredentialsSecureModeType* pClientCredentials,
                                             const StringType* pClientVersion,
                                             ServerPropertiesType* pServerProperties) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  return serverPropertiesExchange(context, pClientCredentials, pClientVersion, pServerProperties, true, __func__);
}

// The read for callers of an open session: it is counted in its own slot, and its result passes
// through the state machine.
ErrorNum osCltTrnData_GetServerProperties(ClientTransportDataContextType* context,
                                          const CredentialsSecureModeType* pClientCredentials,
                                          const StringType* pClientVersion, ServerPropertiesType* pServerProperties) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  return serverPropertiesExchange(context, pClientCredentials, pClientVersion, pServerProperties, false, __func__);
}

namespace {

// What the data session's open does its own way.
class DataOpen {
 public:
  using Context = ClientTransportDataContextType;
  static constexpr SessionOpenProfile kProfile{
      "osCltTrnData_OpenDataSession", OSCLT_LOG_LEVEL_INFO, OSCLT_LOG_MODULE_TXD, "TD",
      "Unable to allocate memory for data transport context.", nullptr, true, false};
  // Pointers to members name a field without needing an object, so the shared open can apply them
  // to the context it works on.
  static constexpr auto kParentLog = &Context::pParentLogContext;
  static constexpr auto kInterface = &Context::pInterfaceHandle;
  static constexpr auto kConnectedAddress = &Context::ConnectedAddressPort;
  static constexpr auto kSecureCredentials = &Context::ClientCredentialsSecureMode;

  explicit DataOpen(ClientStatsContext* statistics) : statistics_(statistics) {}
  // The open counts and times itself in its slot.
  void begin(Context* c) {
    // Set rather than added to, so the count is 1 whatever the slot held before.
    c->OperationCallCounts[OSCLTTRN_DATA_OP_OPEN] = 1;
    started_ = oscltrndata::nowMicroseconds();
    // Has to be set before initialise, which can return on a null argument without reaching its
    // own assignment. releaseContext takes any value other than -1 for a socket, 0 included.
    c->RetiredSocketFD = -1;
  }
  ErrorNum initialise(Context* c, const SessionOpenArguments& a) {
    return osCltTrnDataPrv_InitialiseClientTransportContext(&c->LogContext, a.ServerAddress, a.Options, statistics_,
                                                            c);
  }
  // Both frame buffers come with the context.
  ErrorNum holdBuffer(Context*) { return OSCLT_ERR_SUCCESS; }
  void releaseBuffer(Context*) {}
  void connected(Context*, int32_t socket) { whiteboxDataSocket.store(socket); }
  ErrorNum login(Context* c) { return osCltTrnDataPrv_ServerLogin(c); }
  ErrorNum serverProperties(Context* c, const CredentialsSecureModeType* credentials, const StringType* version,
                            ServerPropertiesType* properties) {
    return osCltTrnDataPrv_GetServerProperties(c, credentials, version, properties);
  }
  // Feeds the status to the state machine and reduces its answer to yes or no; any answer but go
  // on counts as no.
  bool statusGoesOn(Context* c, ErrorNum status) {
    return osCltTrnDataPrv_StateMachine(c, status, OSCLTTRN_DATA_EVENT_STATUS) == OSCLTTRN_DATA_GO_ON;
  }
  void opened(Context* c) {
    // The time runs from begin, so it takes in the login and the server-properties read made in
    // between.
    c->OperationElapsedMicroseconds[OSCLTTRN_DATA_OP_OPEN] += oscltrndata::nowMicroseconds() - started_;
  }
  void dump(Context* c, uint32_t line) { dumpContext(c, kProfile.Function, line); }
  void disconnect(Context* c) { osCltTrnDataPrv_Disconnect(c); }
  void release(Context* c) { releaseContext(c); }

 private:
  ClientStatsContext* statistics_;
  // In microseconds; begin sets it and opened reads it, so begin has to come first.
  uint64_t started_ = 0;
};

}  // namespace

ErrorNum osCltTrnData_OpenDataSession(LogContextType* pLogContext, const AddressPortType* pServerAddress,
                                      const CredentialsInternalType* pClientCredentialsInternal,
                                      const SessionOptionsType* pSessionOptions, ClientStatsContext* pStatistics,
                                      ClientTransportDataContextType** ppTransportDataContext,
                                      AddressPortType* pConnectedServerAddress) {
  // Lives for this call alone and carries the statistics pointer and the start time through the
  // steps of the open. The context keeps the statistics pointer afterwards, so what it points to
  // must outlive the session.
  DataOpen side(pStatistics);
  return osCltTrnPrv_OpenSession(
      side, {pLogContext, pServerAddress, pClientCredentialsInternal, pSessionOptions, pConnectedServerAddress},
      ppTransportDataContext);
}

// Ends the session whatever the logout returns: the link is dropped, the context freed and the
// caller's pointer set to null. A failed logout therefore cannot be tried again; its status is
// only reported.
ErrorNum osCltTrnData_CloseDataSession(ClientTransportDataContextType** ppTransportDataContext) {
  if (!ppTransportDataContext) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_ERR_INTERNAL_ERROR, "ppTransportDataContext is NULL.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  ClientTransportDataContextType* context = *ppTransportDataContext;
  if (!context) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_ERR_INTERNAL_ERROR, "pTransportDataContext is NULL.");
    *ppTransportDataContext = nullptr;
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  LogContextType* log = &context->LogContext;
  // The count here and the time below are brought up to date before logStatisticsBlock runs, so
  // the block includes this close.
  context->OperationCallCounts[OSCLTTRN_DATA_OP_CLOSE] += 1;
  const uint64_t started = oscltrndata::nowMicroseconds();
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_INFO);
  dumpContext(context, __func__, __LINE__);
  ErrorNum status = osCltTrnDataPrv_ServerLogout(context);
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_ERROR(log, "Failed to logout from server.");
  // The logout may have failed because the link was already gone, and then there is nothing to
  // disconnect.
  if (context->SocketFD >= 0) osCltTrnDataPrv_Disconnect(context);
  context->OperationElapsedMicroseconds[OSCLTTRN_DATA_OP_CLOSE] += oscltrndata::nowMicroseconds() - started;
  logStatisticsBlock(context);
  // The log context lies inside the session's context, so this is the last line that can go to it
  // before the release.
  OSCLT_LOG_LEAVING(log, OSCLT_LOG_LEVEL_INFO);
  // Read out now because the context is freed by the time the status is translated.
  LogContextType* parent = context->pParentLogContext;
  releaseContext(context);
  *ppTransportDataContext = nullptr;
  return osCltTrnPrv_TranslateDisconnectOpstatus(parent, status);
}


// Like the accessors below, this reads a field of the context and exchanges nothing with the
// server. The context is tested here because the field has to be read to make the call.
ErrorNum osCltTrnData_GetFD(ClientTransportDataContextType* context, int32_t* pSocketFD) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  return osclttrncmd::copyOut(&context->LogContext, pSocketFD, context->SocketFD, __func__);
}
// Gives 0 as long as no login has succeeded.
ErrorNum osCltTrnData_GetProtocolVersion(ClientTransportDataContextType* context, uint32_t* pProtocolVersion) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  return osclttrncmd::copyOut(&context->LogContext, pProtocolVersion, context->ProtocolVersion, __func__);
}
ErrorNum osCltTrnData_GetCachedServerCapabilities(ClientTransportDataContextType* context,
                                                  ServerCapabilitiesType* pServerCapabilities) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  return osclttrncmd::copyOut(&context->LogContext, pServerCapabilities, context->ServerCapabilities, __func__);
}
ErrorNum osCltTrnData_GetTransportStatistics(ClientTransportDataContextType* context,
                                             TransportStatisticsType* pTransportStatistics) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  return osclttrncmd::copyOut(&context->LogContext, pTransportStatistics, context->TransportStatistics, __func__);
}
