// The one request/response exchange every command operation runs, as a
// helper the operations call with their own request writer and reply reader.
// Internal to the command transport.
#pragma once
#include <cstdint>
#include <functional>

#include "mod_transport/ClientRecordCodec.h"
#include "mod_transport/CmdTransport.h"
#include "mod_transport/ExchangeSteps.h"

namespace osclttrncmd {

// The low byte of the negotiated version: only it is ever compared.
inline uint8_t versionOf(const ClientTransportCmdContextType* context) {
  return static_cast<uint8_t>(context->ProtocolVersion & 0xFF);
}

// The options with their defaults, for a caller that passed a zeroed record.
uint8_t minimumVersionOf(const SessionOptionsType* options);
uint8_t maximumVersionOf(const SessionOptionsType* options);
uint32_t threadCountOf(const SessionOptionsType* options);

// Opcodes a reply may carry at a negotiated version, by protocol type; both
// transports' readers share the bands.
bool commandOpcodeAllowed(uint8_t opcode, uint8_t version);
bool dataOpcodeAllowed(uint8_t opcode, uint8_t version);
// A reply's protocol type and opcode against the negotiated version (0 during
// the login): 0, -1405 for a type no session speaks, -9330 for an opcode
// outside its band; the refusal is logged.
ErrorNum checkReplyProtocol(LogContextType* log, uint8_t remoteType, uint8_t opcode, uint8_t version);
// A reply's head once its body is in (size bytes with the header): the
// protocol and opcode as above, room for the opcode and the response flag, a
// session that has a frame type and a response flag of 1. 0 or the code the
// reception fails with; the causes are logged under function.
ErrorNum checkReplyHead(LogContextType* log, const char* function, const uint8_t* frame, uint32_t size,
                        uint8_t remoteType, uint8_t version, uint32_t frameType);
// The protocol the reply's header claims: a login reply carries version 0,
// any other the session's type and version. 0, -9304 or -9305.
ErrorNum checkRemoteProtocol(LogContextType* log, const char* function, uint8_t opcode, uint32_t frameType,
                             uint8_t remoteType, uint8_t remoteVersion, uint16_t protocolType, uint8_t version);

// The login reply's fields behind its status, read from frame byte 36: the
// negotiated version, the reserved byte (-9402) and from version 11 the
// secure-session record (-9783 for its size); the frame must end there
// (-9221). Shared by the command and the data session's login.
ErrorNum readLoginReply(LogContextType* log, const char* function, const uint8_t* frame, uint32_t replySize,
                        uint8_t* version, SecureSessionAncilliariesType* secure);
// The login request from frame byte 32: opcode 1, the response flag, the
// highest and the lowest version the options allow each behind a zero byte,
// and 64 zero bytes.
ErrorNum writeLoginRequest(osclttrn::RecordWriter& writer, const SessionOptionsType* options);
// The login reply: its protocol status (translated; a failure logged under
// function), the fields above and a negotiated version within the options'
// range (-1406). Shared by both logins.
ErrorNum acceptLoginReply(LogContextType* log, const char* function, const uint8_t* frame, uint32_t replySize,
                          const SessionOptionsType* options, uint8_t* version, SecureSessionAncilliariesType* secure);

// The credentials record's size at a version and the frame limit of an
// operation whose largest request and reply are given (32-bit sums, so the
// caller checks for overflow first).
uint32_t limitFor(uint32_t requestSize, uint32_t replySize);

// Whether an exchange whose largest frame is this size, with the limit's base
// and the buffer's slack, still fits 32 bits.
bool fitsExchange(uint64_t largestFrame);

struct ExchangeSpec {
  uint8_t Opcode = 0;
  uint8_t MinimumVersion = 0;  // 0: every version login accepts
  uint32_t Limit = OSCLTTRN_CMD_SESSION_FRAME_LIMIT;
  bool LogSizes = false;  // step 6
  uint32_t RequestSize = 0, ReplySize = 0;
  // The server-properties read of open: it runs on open's buffer, in state 1,
  // with payload checksums on, and maps its own result.
  bool AtOpen = false;
};

using RequestWriter = std::function<ErrorNum(osclttrn::RecordWriter&, uint8_t version)>;
using ReplyReader = std::function<ErrorNum(osclttrn::RecordReader&, uint8_t version)>;
using Step = std::function<void()>;

// One exchange of an operation, from the entry banner to the result.
class Exchange : public osclttrn::ExchangeSteps {
 public:
  // Step 2: no frame buffer is held yet.
  // The server-properties read of open keeps open's buffer (atOpen).
  Exchange(ClientTransportCmdContextType* context, const char* function, bool atOpen = false);
  uint8_t version() const { return versionOf(context_); }
  // Step 4: the banner, the context dump and the credentials dump.
  void entering(const CredentialsSecureModeType* credentials);
  // Steps 5 to 24. The result before mapping; sent() tells which side of
  // step 16 it came from.
  ErrorNum run(const ExchangeSpec& spec, const CredentialsSecureModeType* credentials, const RequestWriter& write,
               const Step& clearOutputs, const ReplyReader& read, const Step& dumpResults);
  uint32_t exchangeId() const { return exchangeId_; }
  // Steps 25 to 28 on the status the exchange ended with.
  ErrorNum finish(uint32_t line);

 private:
  ClientTransportCmdContextType* context_;
  uint32_t exchangeId_ = 0;
  bool ownsBuffer_ = false;
};

// The spec of a list operation: the reply may hold arraySize entries of
// entrySize bytes each (size field included) behind fixedReply bytes. False,
// with nothing allocated, when such a page cannot be framed within 32 bits.
bool listSpec(ExchangeSpec& spec, uint8_t opcode, uint8_t minimumVersion, uint32_t requestSize, uint32_t arraySize,
              uint32_t entrySize, uint32_t fixedReply);

// The head every list reply starts with: the list handle behind its size, the
// partial flag, a reserved zero byte and the count. The count is refused above
// the caller's array (countCheck names it, with the count and the array size)
// before it is stored.
ErrorNum readListHead(osclttrn::RecordReader& r, uint8_t version, uint32_t arraySize, const char* countCheck,
                      ListHandleType* handle, bool* partial, uint32_t* count);

// The outputs of a list operation, cleared once its request is sent.
struct ListOutputs {
  void* Array;
  size_t ArrayBytes;
  ListHandleType* Handle;
  bool* Partial;
  uint32_t* Count;
  void clear() const;
  // The lines a list's result dump ends with: the partial flag and the handle.
  void dumpTail(LogContextType* log, const char* function) const;
};

// Ends a list operation whose page cannot be framed within 32 bits, before
// anything is allocated or sent (-1000, the session kept).
ErrorNum refusePage(Exchange& exchange, const char* what, uint32_t arraySize, uint32_t line);

// Argument dumps at DEBUG: a label line, then the record.
void dumpKey(LogContextType* log, const char* function, const char* label, const KeyType* key);
void dumpString(LogContextType* log, const char* function, const char* label, const StringType* text);
// A password: its label and size, never its text.
void dumpSecret(LogContextType* log, const char* function, const char* label, const StringType* secret);

// The reply of a request already sent: read its header, run event 1 and
// check opcode and size (steps 16 to 20). 0 or a status; the reply's frame
// size through pFrameSize.
ErrorNum receiveReply(ClientTransportCmdContextType* context, uint8_t opcode, uint32_t* pFrameSize);

// Frames and sends what the frame buffer holds up to frameSize (steps 13
// and 14); the header carries the version byte given. 0, -9210 or -9212.
ErrorNum frameAndSend(ClientTransportCmdContextType* context, uint8_t headerVersion, uint32_t frameSize,
                      bool payloadChecksumsDisabled, bool compress);

// The result mapping of the login, the properties read of open and the
// logout: 0 and the statuses passed stay, the transport's own codes stay,
// anything else becomes -9211 once sent and -9210 before. The exchange id
// advances exactly when the request went out.
ErrorNum mapSessionResult(ClientTransportCmdContextType* context, ErrorNum status, bool sent, uint32_t exchangeId,
                          std::initializer_list<ErrorNum> passed);

// The getters' shared form: the banners, and -1000 with the GOTO line for a
// null output.
template <typename T>
ErrorNum copyOut(LogContextType* log, T* out, const T& value, const char* function) {
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__,
               "------------------------------ Entering %s -----------------------------", function);
  ErrorNum status = OSCLT_ERR_SUCCESS;
  if (!out) {
    status = OSCLT_ERR_INTERNAL_ERROR;
    osCltTbl_LogReturnStatus(log, __FILE__, function, __LINE__, status);
  } else {
    *out = value;
  }
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__,
               "------------------------------ Leaving %s -----------------------------", function);
  return status;
}

// The GetServerProperties request records and reply records.
ErrorNum writeServerPropertiesRequest(ClientTransportCmdContextType* context, osclttrn::RecordWriter& writer,
                                      uint8_t version, const StringType* softwareVersion, uint64_t memberMask);
ErrorNum readServerPropertiesReply(ClientTransportCmdContextType* context, osclttrn::RecordReader& reader,
                                   uint8_t version, ServerPropertiesType* properties);

}  // namespace osclttrncmd
