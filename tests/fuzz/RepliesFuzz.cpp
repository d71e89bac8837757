// libFuzzer entry point for the Lodestar client's reply readers above the
// records: the login and negotiation, the command lists (counts, arrays,
// meta), the data replies with their payloads, the section and overlapped
// reads. The input (see ReplyOperations.h) is framed by the client's own
// frame writer as the server's reply, with the right opcode, exchange id and
// checksum, and put on the far end of a socket pair before the operation
// runs on a session bound to the near end; the far end is then shut for
// writing, so a reader that wants more than the frame holds meets the end of
// the stream instead of waiting.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ReplyOperations.h"
#include "UnframerTable.h"
#include "mod_lib/BufferCompress.h"
#include "mod_lib/Tcp.h"

namespace {

using lodestar_fuzz::ReplyOperation;
using lodestar_fuzz::ReplySession;

constexpr uint32_t kExchangeId = 7;
constexpr uint32_t kReplyLimit = 65536;

[[noreturn]] void broken(const char* what, const char* operation) {
  std::fprintf(stderr, "%s (%s)\n", what, operation);
  std::abort();
}

SessionOptionsType& options() {
  static SessionOptionsType o = [] {
    SessionOptionsType v{};
    v.MinProtocolVersion = 4;
    v.MaxProtocolVersion = 12;
    v.ThreadCount = 1;
    v.SocketPollTimeoutMilliseconds = 1000;
    return v;
  }();
  return o;
}

const CredentialsSecureModeType& credentials() {
  static const CredentialsSecureModeType c = [] {
    CredentialsSecureModeType v{};
    const auto set = [](StringType& s, const char* text) {
      s.StringSize = static_cast<uint32_t>(std::strlen(text));
      std::memcpy(s.String, text, s.StringSize);
    };
    set(v.ClientCredentials.VendorString, "vault");
    set(v.ClientCredentials.ProductVersionString, "1.0");
    set(v.ClientCredentials.IdentifierString, "fuzz");
    set(v.ClientCredentials.PasswordString, "0123456789abcdef0123456789abcdef");
    return v;
  }();
  return c;
}

// The reply as the server would send it: header, body (opcode, response
// flag, the input's bytes) and payload.
std::vector<uint8_t> frameReply(LogContextType* log, const ReplyOperation& op, uint8_t version, uint8_t flags,
                                std::span<const uint8_t> body, std::span<const uint8_t> payloadBytes) {
  std::vector<uint8_t> message(kReplyLimit + OSCLT_FRAME_BUFFER_SLACK, 0);
  message[OSCLT_FRAME_OPCODE_OFFSET] = op.opcode;
  message[OSCLT_FRAME_RESPONSE_FLAG_OFFSET] = 1;
  std::copy(body.begin(), body.end(), message.begin() + OSCLT_FRAME_PROTOCOL_STATUS_OFFSET);
  uint32_t messageSize = OSCLT_FRAME_PROTOCOL_STATUS_OFFSET + static_cast<uint32_t>(body.size());
  std::vector<uint8_t> payload(payloadBytes.begin(), payloadBytes.end());
  payload.resize(osCltBufferCompress_Bound(payloadBytes.size()) + 1);
  auto payloadSize = static_cast<uint32_t>(payloadBytes.size());
  const bool compress = (flags & lodestar_fuzz::kReplyCompressed) && version >= OSCLT_FRAME_FIRST_COMPRESSING_VERSION;
  const bool checksumsOff = (flags & lodestar_fuzz::kReplyChecksumsOff) != 0;
  // The login reply carries version 0 in its header.
  const uint8_t headerVersion = op.opcode == 1 ? 0 : version;
  const uint8_t type = op.data ? OSCLT_PROTOCOL_TYPE_DATA : OSCLT_PROTOCOL_TYPE_COMMAND;
  TransportStatisticsType statistics{};
  if (osCltTrnPrv_FrameHeader(log, headerVersion, 1, kReplyLimit, message.data(), &messageSize, payload.data(),
                              &payloadSize, static_cast<uint32_t>(payload.size()), kExchangeId, op.payId, type,
                              checksumsOff, compress, &statistics) != 0)
    return {};
  std::vector<uint8_t> frame(message.begin(), message.begin() + messageSize);
  frame.insert(frame.end(), payload.begin(), payload.begin() + payloadSize);
  return frame;
}

// A link of the TCP kind the transports hold while connected.
InterfaceContext* tcpLink() {
  auto* link = static_cast<InterfaceContext*>(std::calloc(1, sizeof(InterfaceContext)));
  if (!link) std::abort();
  link->InterfaceType = OSCLT_INTERFACE_TYPE_TCP;
  return link;
}

AddressPortType address() {
  AddressPortType a{};
  std::memcpy(a.Address.String, "127.0.0.1", 9);
  a.Address.StringSize = 9;
  a.PortNumber = 1;
  return a;
}

void runCommand(LogContextType* log, const ReplyOperation& op, uint8_t version, int fd, uint8_t room) {
  ClientTransportCmdContextType context{};
  context.ParentLogContext = log;
  context.LogContext = *log;
  const AddressPortType server = address();
  if (osCltTrnCmdPrv_InitialiseClientTransportContext(log, &server, &options(), &context) != 0) std::abort();
  *context.InterfaceHandle = tcpLink();
  context.SocketFD = fd;
  context.State = op.state;
  context.ProtocolVersion = op.opcode == 1 ? 0 : version;
  context.ExchangeId = static_cast<int32_t>(kExchangeId);
  context.BodyAndPayloadCompressionEnabled = version >= OSCLT_FRAME_FIRST_COMPRESSING_VERSION;
  // The login runs on the buffer open holds for the whole open.
  std::unique_ptr<uint8_t[]> loginBuffer;
  if (op.state == OSCLTTRN_CMD_STATE_NOT_LOGGED_IN) {
    loginBuffer = std::make_unique<uint8_t[]>(OSCLTTRN_CMD_SESSION_FRAME_LIMIT + OSCLT_FRAME_BUFFER_SLACK);
    context.FrameBuffer = loginBuffer.get();
    context.FrameBufferSize = OSCLTTRN_CMD_SESSION_FRAME_LIMIT;
  }
  ReplySession session;
  session.Command = &context;
  session.Credentials = &credentials();
  session.Room = room;
  op.run(session);
  if (context.FrameBuffer != loginBuffer.get()) broken("frame buffer left behind", op.name);
  context.FrameBuffer = nullptr;
  if (context.SocketFD >= 0) {
    osCltTrnCmdPrv_Disconnect(&context);
  } else if (*context.InterfaceHandle) {
    broken("link closed but its interface kept", op.name);
  }
  osCltTrnCmdPrv_CleanupClientTransportContext(&context);
}

void runData(LogContextType* log, const ReplyOperation& op, uint8_t version, int fd, uint8_t room) {
  // The data context holds two frame buffers of half a megabyte: one for the
  // whole run.
  static ClientTransportDataContextType* context = [&] {
    auto* c = static_cast<ClientTransportDataContextType*>(std::calloc(1, sizeof(ClientTransportDataContextType)));
    c->pParentLogContext = log;
    c->LogContext = *log;
    static const AddressPortType server = address();
    if (osCltTrnDataPrv_InitialiseClientTransportContext(log, &server, &options(), nullptr, c) != 0) std::abort();
    return c;
  }();
  context->LogContext = *log;
  *context->pInterfaceHandle = tcpLink();
  context->SocketFD = fd;
  context->RetiredSocketFD = -1;
  context->State = static_cast<uint32_t>(op.state);
  context->AsyncRequestsInFlight = op.state == static_cast<int32_t>(OSCLTTRN_DATA_STATE_OVERLAPPED) ? 1 : 0;
  context->ProtocolVersion = op.opcode == 1 ? 0 : version;
  context->TxExchangeId = kExchangeId;
  context->RxExchangeId = kExchangeId;
  context->BodyAndPayloadCompressionEnabled = version >= OSCLT_FRAME_FIRST_COMPRESSING_VERSION;
  context->ResponsePayloadBuffer = nullptr;
  context->ResponsePayloadBufferSize = 0;
  context->ResponsePayloadReceivedSize = 0;
  ReplySession session;
  session.Data = context;
  session.Credentials = &credentials();
  session.Room = room;
  op.run(session);
  if (context->ResponsePayloadBuffer) broken("caller's payload buffer kept", op.name);
  if (context->SocketFD >= 0) osCltTrnDataPrv_Disconnect(context);
  if (context->RetiredSocketFD != -1) {
    osCltTcp_Release(&context->LogContext, context->pInterfaceHandle, context->RetiredSocketFD);
    context->RetiredSocketFD = -1;
  }
  if (*context->pInterfaceHandle) broken("link closed but its interface kept", op.name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < lodestar_fuzz::kReplyInputHeader) return 0;
  const auto operations = lodestar_fuzz::replyOperations();
  const ReplyOperation& op = operations[data[0] % operations.size()];
  const uint8_t version = lodestar_fuzz::replyVersion(op, data[1]);
  const uint8_t flags = data[2];
  const uint8_t room = std::max<uint8_t>(1, (flags >> 2) & 7);
  LogContextType* log = lodestar_fuzz::fuzzLogContext((flags & lodestar_fuzz::kLoudLog) != 0);
  std::span<const uint8_t> rest(data + lodestar_fuzz::kReplyInputHeader, size - lodestar_fuzz::kReplyInputHeader);
  // A packed rest unpacks to at most the largest body and payload.
  std::vector<uint8_t> unpacked;
  if (flags & lodestar_fuzz::kReplyPacked) {
    unpacked = lodestar_fuzz::unpackReply(rest, kReplyLimit - 64 + 0xFFFF);
    rest = unpacked;
  }
  const size_t payloadSize = std::min<size_t>((size_t{data[3]} << 8) | data[4], rest.size());
  const std::span<const uint8_t> body = rest.first(rest.size() - payloadSize);
  if (body.size() > kReplyLimit - 64) return 0;
  const std::vector<uint8_t> frame = frameReply(log, op, version, flags, body, rest.last(payloadSize));
  if (frame.empty()) return 0;

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  // Room for the whole reply and the request in the pair's buffers.
  const int room_bytes = 1 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room_bytes, sizeof room_bytes);
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &room_bytes, sizeof room_bytes);
  if (write(pair[1], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) std::abort();
  shutdown(pair[1], SHUT_WR);
  if (op.data) {
    runData(log, op, version, pair[0], room);
  } else {
    runCommand(log, op, version, pair[0], room);
  }
  close(pair[1]);
  return 0;
}
