// Opening and closing command sessions at every protocol version, with and
// without compression, with checksums off and in secure mode; the server
// properties exchanges.
#include "CmdTestSupport.h"
#include "support/lodestar/SessionCases.h"

namespace lodestar_cmd_test {
namespace {

using lodestar_test::SessionCase;

// Each case gives a protocol version, compression, checksums and a secure mode key length, where 0
// means no secure mode.
class SessionTest : public CmdSessionFixture, public ::testing::WithParamInterface<SessionCase> {
 public:
  // Every dump runs: the context, credentials and options dumps take part.
  SessionTest() { logLevel_ = OSCLT_LOG_LEVEL_EXTENDED_DEBUG; }
};

TEST_P(SessionTest, OpensReadsPropertiesAndCloses) {
  const SessionCase c = GetParam();
  // The case is applied to both sides before open: the server's configuration here, the client's
  // options in the next lines. The option for compression is a disabling switch, so its value is
  // inverted.
  startServer(c.version, [&](ServerConfig& s) { lodestar_test::serveCase(c, s); });
  options_.BodyPayloadCompressionDisabled = !c.compress;
  options_.PayloadChecksumsDisabled = c.checksumsOff;
  ASSERT_EQ(0, open());
  ASSERT_NE(session_, nullptr);

  int32_t version = 0;
  EXPECT_EQ(0, osCltTrnCmd_GetProtocolVersion(session_, &version));
  EXPECT_EQ(version, c.version);
  ServerCapabilitiesType capabilities{};
  // Answered from what open has already read. The journal below has no frame for this call.
  EXPECT_EQ(0, osCltTrnCmd_GetCachedServerCapabilities(session_, &capabilities));
  EXPECT_EQ(capabilities.MaximumMetadataSizePerObject, 4321u);
  EXPECT_EQ(capabilities.MaximumObjectsPerListIteration, 100u);
  TransportStatisticsType statistics{};
  EXPECT_EQ(0, osCltTrnCmd_GetTransportStatistics(session_, &statistics));
  EXPECT_EQ(statistics.NegotiatedProtocolVersion, c.version);
  EXPECT_GT(statistics.TotalBytesReceived, 0u);
  // Compression needs both the option and version 5 or later, so a version 4 session that asks for
  // it runs uncompressed without an error.
  EXPECT_EQ(session_->BodyAndPayloadCompressionEnabled, c.compress && c.version >= 5);
  EXPECT_EQ(session_->IsSecureModeSession, c.keyLength != 0);
  // The hash takes two characters per key byte: a key of 32 bytes gives 64, and a length of 0
  // leaves the string empty.
  EXPECT_EQ(session_->CredentialsSecureMode.PasswordSecureModeHashed.StringSize, 2 * c.keyLength);
  EXPECT_EQ(session_->State, OSCLTTRN_CMD_STATE_READY);
  EXPECT_EQ(session_->FrameBuffer, nullptr);  // an idle session holds no buffer

  // A public read after the one at open, with a member mask from version 9.
  StringType software{};
  setString(software, "5.2.0-test");
  ServerPropertiesType properties{};
  const auto credentials = callCredentials();
  // Every byte of the mask differs, so a wrong byte order would show in the request body checked
  // further down.
  EXPECT_EQ(0, osCltTrnCmd_GetServerProperties(session_, &credentials, &software, 0x0102030405060708ull, &properties));
  EXPECT_EQ(properties.ServerCapabilities.MaximumMetadataSizePerObject, 4321u);
  // The login took id 0, the read at open 1 and this read 2, so the next request would get 3.
  EXPECT_EQ(session_->ExchangeId, 3);
  // Copied now because close sets session_ to null, while the log search comes afterwards.
  const std::string hash(session_->CredentialsSecureMode.PasswordSecureModeHashed.String);
  EXPECT_EQ(0, close());
  EXPECT_EQ(session_, nullptr);

  // The server served every frame: login, the read at open, the public
  // read and the logout, with exchange ids counting from 0.
  ASSERT_TRUE(eventually([&] { return frameCount() == 4; }));
  // The wait above has settled the journal at four frames, which also keeps the loop within the
  // four entries of opcodes.
  const auto journal = frames();
  const uint8_t opcodes[] = {1, 35, 35, 3};
  for (uint32_t i = 0; i < journal.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(journal[i].Error, "");
    EXPECT_EQ(journal[i].Opcode, opcodes[i]);
    EXPECT_EQ(journal[i].ExchId, i);
    // The login goes out before a version is agreed and carries 0; the later frames carry the
    // negotiated one.
    EXPECT_EQ(journal[i].Version, i == 0 ? 0 : c.version);
    // Bit 0 marks a frame without checksums. Even with checksums switched off, only the public
    // read carries it, not the login, the read at open or the logout.
    EXPECT_EQ(journal[i].Flags & 1, (i == 2 && c.checksumsOff) ? 1 : 0);
  }
  const lodestar_test::Bytes& publicRead = journal[2].Body;
  if (c.version >= 9) {
    // Stops the test on a short body, since stepping back 8 bytes from its end would then leave
    // the buffer.
    ASSERT_GE(publicRead.size(), 8u);
    const lodestar_test::Bytes mask(publicRead.end() - 8, publicRead.end());
    EXPECT_EQ(mask, (lodestar_test::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  }
  // GetServerProperties requests always go compressed when the session
  // compresses; login and logout never do.
  for (uint32_t i = 0; i < journal.size(); ++i) {
    EXPECT_EQ((journal[i].Flags & 2) != 0, (i == 1 || i == 2) && c.compress && c.version >= 5) << i;
  }
  // The secure-mode hash never reaches the log.
  if (!hash.empty()) {
    // An empty string is found at position 0 of any text, so without the condition this check
    // would fail for each case that has no hash.
    EXPECT_EQ(logText().find(hash), std::string::npos);
  }
  EXPECT_NE(logText().find("pTransportCmdContext RECORD:"), std::string::npos);
  // Open's own lines, under its name.
  const std::string log = logText();
  // These lines are expected in every case; the branch below adds those that depend on secure
  // mode.
  std::vector<std::string> lines = {"osCltTrnCmd_OpenCommandSession : Ln ",
                                    "Entering osCltTrnCmd_OpenCommandSession ----",
                                    "pServerAddress:", "pClientCredentialsInternal:", "pSessionOptions:"};
  if (c.keyLength) {
    lines.insert(lines.end(), {"Secure Mode Client Credentials generated.",
                               "ClientCredentialsPasswordSecureModeHashed: <redacted>"});
  } else {
    lines.push_back("Server does not support Secure Mode sessions.");
  }
  for (const auto& line : lines) EXPECT_NE(log.find(line), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Versions, SessionTest, ::testing::ValuesIn(lodestar_test::sessionCases()),
                         lodestar_test::sessionCaseName);

class SecureOpenTest : public CmdSessionFixture {
 public:
  SecureOpenTest() { logLevel_ = OSCLT_LOG_LEVEL_DEBUG; }
};

// A key without an iteration count is refused before any hash is made.
TEST_F(SecureOpenTest, KeyWithoutIterationsIsRefused) {
  // Only the key length is set. The iteration count stays at 0, below the minimum of 10000 named
  // in the message.
  startServer(12, [](ServerConfig& s) { s.Secure.KeyLength = 32; });
  EXPECT_EQ(open(), OSCLT_ERR_INTERNAL_ERROR);
  EXPECT_EQ(session_, nullptr);
  const std::string log = logText();
  EXPECT_NE(log.find("Invalid Hashing Iteration value in SecureSessionAncilliaries - Min : 10000, Actual : 0."),
            std::string::npos);
  EXPECT_NE(log.find("GOTO ReturnStatus = -1000"), std::string::npos);
  EXPECT_EQ(log.find("Secure Mode Client Credentials generated."), std::string::npos);
  // Neither the success line nor this failure line may appear, which shows that the open ended
  // before the hashing step.
  EXPECT_EQ(log.find("Failed to create a Secure Mode hashed password."), std::string::npos);
}

class ServerPropertiesTest : public CmdSessionFixture {};

TEST_F(ServerPropertiesTest, SetServerPropertiesNeedsVersionFiveAndSendsNothingBelow) {
  // Both sides of the version limit run in one test, with a new server for each round.
  for (uint8_t v : {4, 12}) {
    SCOPED_TRACE(int(v));
    startServer(v, [](ServerConfig& s) { s.Properties.Capabilities.MaximumOriginCopySessions = 8; });
    ASSERT_EQ(0, open());
    const size_t before = frameCount();
    BlackoutPolicyType blackout{};
    ThrottlePolicyType throttle{};
    const auto credentials = callCredentials();
    const ErrorNum status = osCltTrnCmd_SetServerProperties(session_, &credentials, &blackout, &throttle, 4, 16);
    if (v == 4) {
      EXPECT_EQ(status, OSCLT_ERR_OPERATION_NOT_SUPPORTED);
      EXPECT_EQ(frameCount(), before);
      // Open used ids 0 and 1. The refused call must not use one up, or the next request would be
      // out of step with the server.
      EXPECT_EQ(session_->ExchangeId, 2);
      EXPECT_EQ(socketOf(), session_->SocketFD);
      // The comparison above would also hold if both descriptors were negative, so this line shows
      // that the socket is open.
      EXPECT_GE(session_->SocketFD, 0);
    } else {
      EXPECT_EQ(status, 0);
      ASSERT_TRUE(eventually([&] { return frameCount() == before + 1; }));
      EXPECT_EQ(frames().back().Error, "");
      EXPECT_EQ(frames().back().Opcode, 54);
    }
    // The session closes before the server stops, so the logout still has a peer to reach.
    EXPECT_EQ(0, close());
    server_->stop();
  }
}

TEST_F(ServerPropertiesTest, HooksStringCarriesEveryHookThatIsSet) {
  SessionOptionsType options{};
  // The text has one mark for each of the 15 hooks, then 16 hex digits for each hook that is set,
  // in index order. Two hooks give 15 + 2 * 16 = 47 characters; all of them give 15 + 15 * 16 =
  // 255, which with the terminating null fills this buffer exactly.
  char text[256];
  EXPECT_EQ(osCltTrnCmdPrv_BuildHooksString(&options, text), 15u);
  EXPECT_STREQ(text, "---------------");
  options.Hooks[0] = 1;
  options.Hooks[14] = 255;
  EXPECT_EQ(osCltTrnCmdPrv_BuildHooksString(&options, text), 47u);
  EXPECT_STREQ(text, "+-------------+000000000000000100000000000000ff");
  for (auto& hook : options.Hooks) hook = ~0ull;
  EXPECT_EQ(osCltTrnCmdPrv_BuildHooksString(&options, text), 255u);
}

TEST_F(ServerPropertiesTest, GettersAndCloseRefuseMissingArguments) {
  int32_t fd = 0;
  EXPECT_EQ(osCltTrnCmd_GetFD(nullptr, &fd), OSCLT_ERR_INTERNAL_ERROR);
  EXPECT_EQ(osCltTrnCmd_CloseCommandSession(nullptr), OSCLT_ERR_INTERNAL_ERROR);
  // Close takes the address of the session pointer, so a null address and a null session behind a
  // valid address are separate cases.
  ClientTransportCmdContextType* none = nullptr;
  EXPECT_EQ(osCltTrnCmd_CloseCommandSession(&none), OSCLT_ERR_INTERNAL_ERROR);
  startServer(12);
  ASSERT_EQ(0, open());
  EXPECT_EQ(osCltTrnCmd_GetFD(session_, nullptr), OSCLT_ERR_INTERNAL_ERROR);
  EXPECT_EQ(osCltTrnCmd_GetCachedServerCapabilities(session_, nullptr), OSCLT_ERR_INTERNAL_ERROR);
  ServerPropertiesType properties{};
  EXPECT_EQ(osCltTrnCmd_GetServerProperties(session_, nullptr, nullptr, 0, &properties), OSCLT_ERR_INTERNAL_ERROR);
  EXPECT_GE(socketOf(), 0);  // a refused argument keeps the session
  // A value that is not null, so the check at the end proves that the refused open cleared the
  // caller's pointer. It is never dereferenced here.
  ClientTransportCmdContextType* failed = reinterpret_cast<ClientTransportCmdContextType*>(1);
  AddressPortType address{};
  EXPECT_EQ(osCltTrnCmd_OpenCommandSession(&log_, &address, nullptr, &options_, &failed, &connected_),
            OSCLT_ERR_INTERNAL_ERROR);
  EXPECT_EQ(failed, nullptr);
}

}  // namespace
}  // namespace lodestar_cmd_test
