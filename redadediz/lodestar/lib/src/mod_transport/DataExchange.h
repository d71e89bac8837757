// The one request and reply exchange every data operation runs, as a helper
// the operations call with their own request writer and reply reader, and the
// lower steps the overlapped reads use on their own.
// Internal to the data transport.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>

#include "mod_transport/ClientRecordCodec.h"
#include "mod_transport/DataTransport.h"
#include "mod_transport/ExchangeSteps.h"

namespace oscltrndata {

// The session's descriptor as the transmit and receive threads read it while
// the other may be disconnecting (-1 once it has).
inline int32_t socketOf(const ClientTransportDataContextType* context) {
  return __atomic_load_n(&context->SocketFD, __ATOMIC_ACQUIRE);
}

// The low byte of the negotiated version: only it is ever compared.
inline uint8_t versionOf(const ClientTransportDataContextType* context) {
  return static_cast<uint8_t>(context->ProtocolVersion & 0xFF);
}

uint64_t nowMicroseconds();

// What distinguishes one operation's exchange.
struct DataExchangeSpec {
  uint8_t Opcode = 0;
  uint8_t MinimumVersion = 4;
  // The frame's PayId: the section transaction id of 44, 45, 55, 56, 65, 66.
  uint8_t PayId = 0;
  // A request payload, compressed in place within PayloadContainingSize.
  const BufferType* Payload = nullptr;
  uint32_t PayloadContainingSize = 0;
  // Where a reply payload lands (BufferSize is the capacity); null for none.
  // The reply reader gets the size delivered.
  const BufferType* ReplyPayload = nullptr;
  // The server-properties read runs in any logged-in state (open's in 1).
  bool AnyLoggedInState = false;
};

// A slot that counts nothing (the server-properties read of open).
inline constexpr uint32_t OSCLTTRN_DATA_OP_UNCOUNTED = OSCLTTRN_DATA_OP_COUNT;

using RequestWriter = std::function<ErrorNum(osclttrn::RecordWriter&, uint8_t version)>;
// payloadSize: the reply payload's bytes, read into the caller's reply payload buffer.
using ReplyReader = std::function<ErrorNum(osclttrn::RecordReader&, uint8_t version, uint32_t payloadSize)>;
using Step = std::function<void()>;

// One data operation, from its call count to its result.
//   DataExchange x(context, SLOT, "osCltTrnData_...", OSCLT_LOG_LEVEL_DEBUG);
//   if (x.argumentsMissing({...}, __LINE__)) return x.finish(__LINE__);
//   x.entering(credentials); ...argument lines...
//   x.run(spec, credentials, write, clearOutputs, read, dumpResults);
//   return x.finish(__LINE__);
// The caller checks the context for null before constructing.
class DataExchange : public osclttrn::ExchangeSteps {
 public:
  // Counts the call in its slot and starts the timer.
  DataExchange(ClientTransportDataContextType* context, uint32_t slot, const char* function, uint32_t traceLevel);
  uint8_t version() const { return versionOf(context_); }
  uint32_t traceLevel() const { return traceLevel_; }
  // The entry banner at the trace level, the context dump at EXTENDED DEBUG,
  // "pClientCredentials:" and the credentials dump at the trace level.
  void entering(const CredentialsSecureModeType* credentials);
  // Version, state and socket checks, request, reply, status and fields. The
  // result before the epilogue; sent() tells which side of the send it came from.
  ErrorNum run(const DataExchangeSpec& spec, const CredentialsSecureModeType* credentials, const RequestWriter& write,
               const Step& clearOutputs, const ReplyReader& read, const Step& dumpResults);
  // Timer, status epilogue, disconnect handling and the leaving banner.
  ErrorNum finish(uint32_t line);
  // Timer and status epilogue only (the server-properties reads, which leave
  // the state machine's second event to their caller).
  ErrorNum finishWithoutStateMachine();

 private:
  ClientTransportDataContextType* context_;
  uint32_t slot_;
  uint32_t traceLevel_;
  uint64_t start_;
  uint32_t rxExchangeId_ = 0;
};

// The common request head from frame byte 32: opcode, response flag 0, u16 0,
// the two credentials descriptor bytes and the credentials block.
ErrorNum writeRequestHead(osclttrn::RecordWriter& writer, uint8_t opcode, uint8_t version,
                          const CredentialsSecureModeType* credentials);
// The credentials descriptor bytes of a version.
uint8_t credentialsDescriptorA(uint8_t version);
uint8_t credentialsDescriptorB(uint8_t version);

// Finishes the header of the frame in buffer (header and body up to
// frameSize) and sends it, then the payload if any, by a second send.
// headerVersion is the version byte of the header (0 for the login); the
// exchange id is the one given. 0, -9210 or -9212.
ErrorNum frameAndSend(ClientTransportDataContextType* context, uint8_t* buffer, uint32_t frameSize,
                      uint8_t headerVersion, uint32_t exchangeId, uint8_t payId, const BufferType* payload,
                      uint32_t payloadContainingSize, bool payloadChecksumsDisabled, bool compress);

// Reads the reply of a request already sent, runs event 1 and checks the
// opcode and the 36-byte minimum. 0 or a status; the reply's frame size
// through pFrameSize.
ErrorNum receiveReply(ClientTransportDataContextType* context, uint8_t opcode, uint32_t* pFrameSize);

// The reply's protocol status, translated (and logged when not success).
ErrorNum replyStatus(ClientTransportDataContextType* context);

// Checks that reader ended exactly at frameSize (-9221 otherwise).
ErrorNum checkReplyEnd(ClientTransportDataContextType* context, const osclttrn::RecordReader& reader,
                       uint32_t frameSize, const char* function);

// Agreed values the server hands back: never 0 nor above what was asked.
// -9216 (malformed) with a line naming the field otherwise.
ErrorNum checkAgreed(LogContextType* log, const char* field, uint64_t agreed, uint64_t requested);

// The four sizes a seek to read or write sections agrees with the server.
struct AgreedSectionSizes {
  uint32_t* pSectionSize;
  uint32_t* pMaximumManifestDataSize;
  uint32_t* pMaximumChunkDataSize;
  uint16_t* pMaximumOverlappingSectionTransactions;
  uint16_t requestedMaximumOverlappingSectionTransactions;
};
void clearAgreedSectionSizes(const AgreedSectionSizes& agreed);
// Reads the four sizes; the overlap must not exceed what was asked, since
// the pipelines size their transaction slots by it.
ErrorNum readAgreedSectionSizes(LogContextType* log, osclttrn::RecordReader& reader, const AgreedSectionSizes& agreed);
void logAgreedSectionSizes(LogContextType* log, const AgreedSectionSizes& agreed);

// Validated key or string write (-9700 on a string that fails validation).
ErrorNum writeKey(osclttrn::RecordWriter& writer, const KeyType& key);
ErrorNum writeString(osclttrn::RecordWriter& writer, const StringType& text);
// An ObjectKeyExtent in its 284-byte wire form (u32 280, key, u32 16, extent).
ErrorNum writeObjectKeyExtent(osclttrn::RecordWriter& writer, const ObjectKeyExtent& extent);
ErrorNum readObjectKeyExtent(osclttrn::RecordReader& reader, ObjectKeyExtent& extent);
// An ObjectExtent behind its u32 16.
ErrorNum writeObjectExtent(osclttrn::RecordWriter& writer, const ObjectExtent& extent);
ErrorNum readObjectExtent(osclttrn::RecordReader& reader, ObjectExtent& extent);

inline const char* yesNo(bool value) { return value ? "Yes" : "No"; }

}  // namespace oscltrndata
