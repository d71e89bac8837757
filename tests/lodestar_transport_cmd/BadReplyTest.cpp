// Replies a client must not trust: each closes the link with its code, or,
// for a status the server reports, keeps the session as the rules say.
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "CmdTestSupport.h"
#include "mod_lib/BigEndian.h"

namespace lodestar_cmd_test {
namespace {

class BadReplyTest : public CmdSessionFixture {
 protected:
  ErrorNum readProperties() {
    StringType software{};
    setString(software, "5.2.0-test");
    ServerPropertiesType properties{};
    const auto credentials = callCredentials();
    return osCltTrnCmd_GetServerProperties(session_, &credentials, &software, 0, &properties);
  }
};

// Faults on the second GetServerProperties (the first is the read at open).
struct OperationCase {
  const char* name;
  uint8_t version;
  FaultKind kind;
  uint64_t value;
  ErrorNum expected;
  bool linkClosed;
  const char* logged;  // what the client's log shows of the refusal
};

TEST_F(BadReplyTest, OperationRepliesCloseTheLinkOrKeepTheSession) {
  constexpr ErrorNum kOffline = OSCLT_ERR_SERVER_OFFLINE;
  const OperationCase cases[] = {
      {"exchange id mismatch", 12, FaultKind::WrongExchangeId, 0, kOffline, true, "Op status : -9303."},
      {"payload size not 0", 12, FaultKind::PayloadSizeNotZero, 0, kOffline, true,
       "CHECK_PAYLOAD_SIZE payloadSize=1, maxPayloadSize=0"},
      {"compressed flag at v4", 4, FaultKind::CompressedFlag, 0, kOffline, true, "Op status : -9211."},
      {"checksums-off flag at v7", 7, FaultKind::ChecksumsOffFlag, 0, kOffline, true, "Op status : -9211."},
      {"server closes mid-frame", 9, FaultKind::CloseMidFrame, 0, kOffline, true, "Op status : -9213."},
      {"frame size too large", 9, FaultKind::FrameSizeTooLarge, 0, kOffline, true, "Op status : -9301."},
      {"frame size too small", 9, FaultKind::FrameSizeTooSmall, 0, kOffline, true, "Op status : -9301."},
      {"bad checksum", 6, FaultKind::BadChecksum, 0, kOffline, true, "Op status : -9300."},
      {"wrong nested size", 10, FaultKind::WrongNestedSize, 0, kOffline, true,
       "CHECK_OS_SERVER_PROPERTIES_RECORD_SIZE, OSCLTTRN_SERVER_PROPERTIES_RECORD_SIZE=1438, number=1439"},
      {"trailing byte", 10, FaultKind::TrailingByte, 0, kOffline, true, "CHECK_UNFRAMED_BYTES_VS_FRAME_SIZE"},
      {"wrong version byte", 8, FaultKind::WrongVersion, 0, kOffline, true,
       "Protocol versions do not match: remoteProtocolversion: 9, protocolVersion: 8 "},
      {"wrong protocol type", 8, FaultKind::WrongType, 0, kOffline, true, "Unsupported Protocol 1, Version 8"},
      {"login opcode in a ready session", 8, FaultKind::OpcodeNotRequest, 1, kOffline, true,
       "Invalid remote protocol version in login header"},
      {"response flag 0", 12, FaultKind::ResponseFlagZero, 0, kOffline, true, "CHECK_RESPONSE_FLAG responseFlag=0"},
      {"invalid credentials", 12, FaultKind::Status, 2000, OSCLT_ERR_INVALID_CREDENTIALS, true, "returnStatus=-1420"},
      {"internal error on server", 12, FaultKind::Status, 1, OSCLT_ERR_INTERNAL_ERROR_ON_SERVER, false,
       "returnStatus=-1401"},
      {"another valid opcode", 12, FaultKind::OpcodeNotRequest, 0, OSCLT_ERR_PROTOCOL_NOT_SUPPORTED_ON_PORT, false,
       "GOTO ReturnStatus = -9330"},
  };
  for (const OperationCase& c : cases) {
    SCOPED_TRACE(c.name);
    startServer(c.version);
    ASSERT_EQ(0, open());
    server_->addFault(Fault{35, 2, c.kind, c.value});
    const size_t logBefore = logText().size();
    EXPECT_EQ(readProperties(), c.expected);
    EXPECT_NE(logText().find(c.logged, logBefore), std::string::npos) << logText().substr(logBefore);
    // The request went out: the exchange id moved on whatever the reply did.
    EXPECT_EQ(session_->ExchangeId, 3);
    EXPECT_EQ(socketOf() == -1, c.linkClosed);
    const size_t before = frameCount();
    if (c.linkClosed) {
      // Nothing is sent on a closed link; every operation says so.
      EXPECT_EQ(readProperties(), OSCLT_ERR_SERVER_OFFLINE);
      EXPECT_EQ(readProperties(), OSCLT_ERR_SERVER_OFFLINE);
      EXPECT_EQ(frameCount(), before);
      EXPECT_EQ(session_->ExchangeId, 3);
      EXPECT_EQ(close(), OSCLT_ERR_SERVER_OFFLINE);
    } else {
      EXPECT_EQ(readProperties(), 0);
      EXPECT_EQ(close(), 0);
    }
    EXPECT_EQ(session_, nullptr);
    server_->stop();
  }
  EXPECT_NE(logText().find("Disconnecting, opStatus -9210, mapped to returnStatus=-1404"), std::string::npos);
  // The reader's refusals are logged under its own name.
  for (const char* text : {"Protocol versions do not match", "Invalid remote protocol version in login header",
                           "CHECK_RESPONSE_FLAG responseFlag=0"}) {
    EXPECT_NE(lodestar_test::lineWith(logText(), text).find("osCltTrnCmdPrv_ReadParseHeaderOpcode : Ln "),
              std::string::npos)
        << text;
  }
}

// A session out of the ready state, or without its link, sends nothing and
// answers -1404; the refusal is logged under the operation's name. A wrong
// state also drops the link.
TEST_F(BadReplyTest, UnreadySessionsSendNothing) {
  struct Case {
    const char* name;
    int32_t state;
    bool unlink;
    const char* logged;
  } cases[] = {
      {"logged in, not ready", OSCLTTRN_CMD_STATE_LOGGED_IN, false,
       "Client transport state machine is in invalid state : 1."},
      {"no link", OSCLTTRN_CMD_STATE_READY, true, "Server is offline."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startServer(12);
    ASSERT_EQ(0, open());
    const size_t before = frameCount();
    const int32_t fd = session_->SocketFD;
    session_->State = c.state;
    if (c.unlink) session_->SocketFD = -1;
    EXPECT_EQ(readProperties(), OSCLT_ERR_SERVER_OFFLINE);
    EXPECT_EQ(frameCount(), before);
    EXPECT_NE(lodestar_test::lineWith(logText(), c.logged).find("osCltTrnCmd_GetServerProperties : Ln "),
              std::string::npos);
    if (c.unlink) {
      EXPECT_EQ(session_->State, OSCLTTRN_CMD_STATE_READY);
      session_->SocketFD = fd;
      EXPECT_EQ(close(), 0);
    } else {
      EXPECT_EQ(socketOf(), -1);
      EXPECT_EQ(close(), OSCLT_ERR_SERVER_OFFLINE);
    }
    server_->stop();
  }
}

TEST_F(BadReplyTest, ExchangeIdWrapsWithoutOverflow) {
  startServer(12);
  ASSERT_EQ(0, open());
  // The server expects 2 and closes the link; the client's id still moves on.
  session_->ExchangeId = INT32_MAX;
  EXPECT_EQ(readProperties(), OSCLT_ERR_SERVER_OFFLINE);
  EXPECT_EQ(session_->ExchangeId, INT32_MIN);
}

TEST_F(BadReplyTest, FailedDisconnectLeavesNoSocketNumberBehind) {
  startServer(12);
  ASSERT_EQ(0, open());
  // A link layer that cannot disconnect: the number must not stay with the
  // session, where a later close would hit whatever file reuses it.
  InterfaceContext* link = *session_->InterfaceHandle;
  const int32_t fd = session_->SocketFD;
  *session_->InterfaceHandle = nullptr;
  EXPECT_EQ(osCltTrnCmdPrv_StateMachineDisconnectHandling(&session_->LogContext, session_, -9213, "test", 1),
            OSCLT_ERR_SERVER_OFFLINE);
  EXPECT_EQ(socketOf(), -1);
  EXPECT_EQ(readProperties(), OSCLT_ERR_SERVER_OFFLINE);
  EXPECT_NE(logText().find("Failed to disconnect, error -1."), std::string::npos);
  *session_->InterfaceHandle = link;
  EXPECT_EQ(0, osCltTcp_Disconnect(&log_, session_->InterfaceHandle, fd));
}

// Faults that make open fail: nothing is left open, no context returned.
struct OpenCase {
  const char* name;
  std::function<void(ServerConfig&, SessionOptionsType&)> setUp;
  Fault fault;
  ErrorNum expected;
};

TEST_F(BadReplyTest, OpenFailsOnBadLoginOrPropertiesReplies) {
  const lodestar_test::SecureSession noIterations{32, {}, 0};
  const OpenCase cases[] = {
      {"server picks a version above the client's",
       [](ServerConfig& s, SessionOptionsType& o) {
         s.ChosenVersion = 12;
         o.MaxProtocolVersion = 11;
       },
       Fault{0, 0, FaultKind::Delay, 0}, OSCLT_ERR_PROTOCOL_VERSION_NEGOTIATION_FAILURE},
      {"login reserved byte 1", {}, Fault{1, 1, FaultKind::ReservedNotZero, 0}, OSCLT_ERR_SERVER_OFFLINE},
      {"login status 1", [](ServerConfig& s, SessionOptionsType&) { s.LoginStatus = 1; },
       Fault{0, 0, FaultKind::Delay, 0}, OSCLT_ERR_INTERNAL_ERROR_ON_SERVER},
      {"properties status 1", {}, Fault{35, 1, FaultKind::Status, 1}, OSCLT_ERR_INTERNAL_ERROR_ON_SERVER},
      {"properties status 2000", {}, Fault{35, 1, FaultKind::Status, 2000}, OSCLT_ERR_INVALID_CREDENTIALS},
      {"properties record of another size", {}, Fault{35, 1, FaultKind::WrongNestedSize, 0},
       OSCLT_ERR_SERVER_OFFLINE},
      {"secure mode without iterations",
       [&](ServerConfig& s, SessionOptionsType&) { s.Secure = noIterations; }, Fault{0, 0, FaultKind::Delay, 0},
       OSCLT_ERR_INTERNAL_ERROR},
      {"login dropped", {}, Fault{1, 1, FaultKind::Drop, 0}, OSCLT_ERR_SERVER_OFFLINE},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOptionsType saved = options_;
    startServer(12, [&](ServerConfig& s) {
      s.MinVersion = 4;
      if (c.setUp) c.setUp(s, options_);
    });
    if (c.fault.Opcode != 0) server_->addFault(c.fault);
    session_ = reinterpret_cast<ClientTransportCmdContextType*>(1);
    EXPECT_EQ(open(), c.expected);
    EXPECT_EQ(session_, nullptr);
    // The client closed its end: the server sees the connection end.
    server_->stop();
    server_.reset();
    options_ = saved;
    config_ = ServerConfig{};
  }
  // The login's refusals are logged under its own name.
  for (const char* text :
       {"Failed to login to server. Protocol status code : 1, local code : -1401.", "GOTO ReturnStatus = -1406"}) {
    EXPECT_NE(lodestar_test::lineWith(logText(), text).find("osCltTrnCmdPrv_ServerLogin : Ln "), std::string::npos)
        << text;
  }
}

// A reply of the header alone (FrameSize 32) has no body to wait for: the
// reader refuses it as too short at once, whatever its flags say, and does
// not sit on a link whose peer sends nothing more.
TEST_F(BadReplyTest, HeaderOnlyReplyIsRefusedWithoutWaitingForABody) {
  for (const uint8_t flags : {uint8_t{0}, OSCLT_FRAME_FLAG_BODY_PAYLOAD_COMPRESSED}) {
    SCOPED_TRACE(static_cast<int>(flags));
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    SessionOptionsType options = options_;
    // Bounds a wait on the link: the far end stays open and silent.
    options.SocketPollTimeoutMilliseconds = 200;
    const AddressPortType server{};
    ClientTransportCmdContextType context{};
    ASSERT_EQ(0, osCltTrnCmdPrv_InitialiseClientTransportContext(&log_, &server, &options, &context));
    context.LogContext = log_;
    InterfaceContext link{};
    link.InterfaceType = OSCLT_INTERFACE_TYPE_TCP;
    *context.InterfaceHandle = &link;
    context.SocketFD = pair[0];
    context.State = OSCLTTRN_CMD_STATE_READY;
    context.ProtocolVersion = 12;
    std::vector<uint8_t> buffer(OSCLTTRN_CMD_SESSION_FRAME_LIMIT + OSCLT_FRAME_BUFFER_SLACK);
    context.FrameBuffer = buffer.data();
    context.FrameBufferSize = OSCLTTRN_CMD_SESSION_FRAME_LIMIT;
    uint8_t header[OSCLT_FRAME_HEADER_SIZE]{};
    osCltPrv_PutU32(header + 16, OSCLT_FRAME_HEADER_SIZE);
    header[29] = flags;
    header[30] = OSCLT_PROTOCOL_TYPE_COMMAND;
    header[31] = 12;
    ASSERT_EQ(ssize_t{sizeof header}, write(pair[1], header, sizeof header));
    uint32_t frameSize = 0;
    EXPECT_EQ(osCltTrnCmdPrv_ReadParseHeaderOpcode(&context, &frameSize), OSCLT_TRN_ERR_FRAME_LAYOUT);
    EXPECT_EQ(frameSize, OSCLT_FRAME_HEADER_SIZE);
    EXPECT_EQ(logText().find("Error receiving on socket"), std::string::npos);
    *context.InterfaceHandle = nullptr;
    EXPECT_EQ(0, osCltTrnCmdPrv_CleanupClientTransportContext(&context));
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

}  // namespace
}  // namespace lodestar_cmd_test
