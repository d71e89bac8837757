// Opening and closing data sessions at every protocol version, with and
// without compression, with checksums off and in secure mode.
#include "support/lodestar/SessionCases.h"
#include "support/lodestar/DataSessionSupport.h"
#include "mod_lib/ClientDebug.h"
#include "mod_lib/ClientDebugSession.h"

namespace lodestar_data_test {
namespace {

using lodestar_test::SessionCase;

class SessionTest : public DataSessionFixture, public ::testing::WithParamInterface<SessionCase> {
 public:
  // Every dump runs.
  SessionTest() { logLevel_ = OSCLT_LOG_LEVEL_EXTENDED_DEBUG; }
};

TEST_P(SessionTest, OpensReadsPropertiesAndCloses) {
  const SessionCase c = GetParam();
  startServer(c.version, [&](ServerConfig& s) { lodestar_test::serveCase(c, s); });
  options_.BodyPayloadCompressionDisabled = !c.compress;
  options_.PayloadChecksumsDisabled = c.checksumsOff;
  // Reset before open, so that the socket compared with fd further down comes from this open and
  // not from an earlier one in the same process.
  resetWhiteboxDataSocket();
  ASSERT_EQ(0, open());
  ASSERT_NE(session_, nullptr);

  uint32_t version = 0;
  EXPECT_EQ(0, osCltTrnData_GetProtocolVersion(session_, &version));
  EXPECT_EQ(version, c.version);
  int32_t fd = -1;
  EXPECT_EQ(0, osCltTrnData_GetFD(session_, &fd));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(getWhiteboxDataSocket(), fd);
  ServerCapabilitiesType capabilities{};
  EXPECT_EQ(0, osCltTrnData_GetCachedServerCapabilities(session_, &capabilities));
  EXPECT_EQ(capabilities.MaximumMetadataSizePerObject, 4321u);
  TransportStatisticsType statistics{};
  EXPECT_EQ(0, osCltTrnData_GetTransportStatistics(session_, &statistics));
  EXPECT_EQ(statistics.NegotiatedProtocolVersion, c.version);
  EXPECT_GT(statistics.TotalBytesReceived, 0u);
  // Compression needs both the client's wish and version 5 or later: compress set at version 4
  // would expect false here.
  EXPECT_EQ(session_->BodyAndPayloadCompressionEnabled, c.compress && c.version >= 5);
  EXPECT_EQ(session_->IsSecureModeSession, c.keyLength != 0);
  // The hash is kept as hex, two characters for a key byte: a 32-byte key gives 64, and no key
  // gives 0.
  EXPECT_EQ(session_->ClientCredentialsSecureMode.PasswordSecureModeHashed.StringSize, 2 * c.keyLength);
  EXPECT_EQ(session_->State, OSCLTTRN_DATA_STATE_READY);

  // A public read after the one at open.
  StringType software{};
  setString(software, "5.2.0-test");
  ServerPropertiesType properties{};
  const auto credentials = callCredentials();
  EXPECT_EQ(0, osCltTrnData_GetServerProperties(session_, &credentials, &software, &properties));
  EXPECT_EQ(properties.ServerCapabilities.MaximumMetadataSizePerObject, 4321u);
  // Both counters hold the next exchange id. Open used 0 and 1 for its two exchanges and the read
  // above used 2, so close goes out as 3, which the journal confirms.
  EXPECT_EQ(session_->TxExchangeId, 3u);
  EXPECT_EQ(session_->RxExchangeId, 3u);
  // Copied out now because close nulls session_, while the log is searched for the hash only after
  // close has written its part.
  const std::string hash(session_->ClientCredentialsSecureMode.PasswordSecureModeHashed.String,
                         session_->ClientCredentialsSecureMode.PasswordSecureModeHashed.StringSize);
  EXPECT_EQ(0, close());
  EXPECT_EQ(session_, nullptr);

  const auto journal = frames();
  ASSERT_EQ(journal.size(), 4u);
  // Open sends 1 and then 38, the explicit property read sends the second 38, and close sends 3.
  const uint8_t opcodes[] = {1, 38, 38, 3};
  for (size_t i = 0; i < journal.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(journal[i].Error, "");
    EXPECT_EQ(journal[i].Opcode, opcodes[i]);
    EXPECT_EQ(journal[i].ExchId, i);
    EXPECT_EQ(journal[i].Type, 5);
  }
  // GetServerProperties always goes compressed when compression is on.
  EXPECT_EQ((journal[2].Flags & 2) != 0, c.compress && c.version >= 5);
  EXPECT_EQ((journal[2].Flags & 1) != 0, c.checksumsOff);

  const std::string log = logText();
  EXPECT_NE(log.find("Open 1 "), std::string::npos);
  EXPECT_NE(log.find("Close 1 "), std::string::npos);
  // Neither operation ran, yet their entries are still written, with a zero count and time.
  EXPECT_NE(log.find("SPWrite 0 0.000, SPRead 0 0.000"), std::string::npos);
  EXPECT_NE(log.find("pTransportDataContext RECORD:"), std::string::npos);
  if (c.keyLength) {
    // Guarded by the key length because a hash of size 0 would be found at position 0 of the log,
    // and the check would fail.
    EXPECT_EQ(log.find(hash), std::string::npos);
  } else {
    EXPECT_NE(log.find("Server does not support Secure Mode sessions."), std::string::npos);
  }
  // Open's own lines, under its name.
  std::vector<std::string> lines = {"osCltTrnData_OpenDataSession : Ln ", "Entering osCltTrnData_OpenDataSession ----",
                                    "pServerAddress:", "pClientCredentialsInternal:", "pSessionOptions:"};
  if (c.keyLength) {
    lines.insert(lines.end(), {"Secure Mode Client Credentials generated.",
                               "ClientCredentialsPasswordSecureModeHashed: <redacted>"});
  }
  for (const auto& line : lines) EXPECT_NE(log.find(line), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Versions, SessionTest, ::testing::ValuesIn(lodestar_test::sessionCases()),
                         lodestar_test::sessionCaseName);

class OpenTest : public DataSessionFixture {};

// A key without an iteration count: the data open leaves the refusal to the
// hash, which fails before making one.
TEST_F(OpenTest, KeyWithoutIterationsFailsTheHash) {
  // Only the key length is set here. The hash demands at least 10000 iterations, so open fails
  // while it prepares the client's credentials.
  startServer(12, [](ServerConfig& s) { s.Secure.KeyLength = 32; });
  EXPECT_EQ(open(), OSCLT_ERR_INTERNAL_ERROR);
  EXPECT_EQ(session_, nullptr);
  const std::string log = logText();
  EXPECT_NE(log.find("Failed to create a Secure Mode hashed password."), std::string::npos);
  EXPECT_NE(log.find("GOTO ReturnStatus = -1000"), std::string::npos);
  EXPECT_EQ(log.find("Secure Mode Client Credentials generated."), std::string::npos);
}

// The client's range against the server's answer, and login statuses.
TEST_F(OpenTest, FailedNegotiationsLeaveNoSession) {
  // The server version goes to startServer, change bends one setting, and the client bounds go
  // into options_. Forcing ChosenVersion makes the server answer outside the client's range, as
  // with 12 against 4 to 11.
  struct Case {
    const char* what;
    uint8_t serverVersion;
    std::function<void(ServerConfig&)> change;
    uint8_t clientMin, clientMax;
    ErrorNum expected;
  } cases[] = {
      {"server picks 12 above the client's 11", 12, [](ServerConfig& s) { s.ChosenVersion = 12; }, 4, 11, -1406},
      {"server picks 5 below the client's 6", 5, [](ServerConfig& s) { s.ChosenVersion = 5; }, 6, 12, -1406},
      {"login status internal error", 12, [](ServerConfig& s) { s.LoginStatus = 1; }, 4, 12, -1401},
      {"wrong password", 12, [](ServerConfig& s) { s.Password = "other"; }, 4, 12, -1420},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each change sets one field and none puts it back. Without this reset the forced version 5 of
    // the second case could still hold when the login status is tested.
    config_ = ServerConfig{};
    startServer(c.serverVersion, c.change);
    options_.MinProtocolVersion = c.clientMin;
    options_.MaxProtocolVersion = c.clientMax;
    EXPECT_EQ(open(), c.expected);
    EXPECT_EQ(session_, nullptr);
    server_->stop();
  }
  // The login's refusals are logged under its own name.
  for (const char* text :
       {"Failed to login to server. Protocol status code : 1, local code : -1401.", "GOTO ReturnStatus = -1406"}) {
    // The log keeps growing over the cases, so both texts can be sought after the loop: the first
    // comes from the third case, the second from the first two. Taking the whole line ties the
    // function name to that very text.
    EXPECT_NE(lodestar_test::lineWith(logText(), text).find("osCltTrnDataPrv_ServerLogin : Ln "), std::string::npos)
        << text;
  }
}

class StatisticsBlockTest : public DataSessionFixture {
 public:
  // The block has to appear even at the quiet level, so it does not depend on debug logging.
  StatisticsBlockTest() { logLevel_ = OSCLT_LOG_LEVEL_QUIET; }
};

// Close writes every operation's count and seconds in five fixed lines.
TEST_F(StatisticsBlockTest, CloseWritesEveryOperation) {
  startServer(12);
  ASSERT_EQ(0, open());
  // Every slot gets its own count and time, so a value printed under the wrong label shows up.
  // Slot 3 holds 103 calls and 4000 microseconds, printed as 103 0.004.
  for (uint32_t slot = 0; slot < OSCLTTRN_DATA_OP_COUNT; ++slot) {
    session_->OperationCallCounts[slot] = 100 + slot;
    session_->OperationElapsedMicroseconds[slot] = (slot + 1) * 1000;
  }
  ASSERT_EQ(0, close());
  const std::string log = logText();
  // Six entries cover five lines: the first two are the start and end of one line, with close's
  // measured seconds between them. Close shows 102 because its slot was set to 101 and the closing
  // call counts itself. GetExtReg is printed in two of the lines, both times from slot 25.
  const std::string expected[] = {
      "Open 100 0.001, Close 102 ",
      "StartODJ 103 0.004, Finish ODJ 104 0.005, Flush 119 0.020, GetExtReg 125 0.026",
      "SkWB 105 0.006, SkRB 106 0.007, SkWS 107 0.008, SkRS 108 0.009, SkCln 109 0.010, SkRdPrnt 131 0.032, "
      "SkRdOverlap 135 0.036",
      "Write 110 0.011, Read 111 0.012, Match 112 0.013, Store 113 0.014, GetMan 114 0.015, GetChk 115 0.016, "
      "Clone 116 0.017, RdPrntBytes 132 0.033, SkipPrntBytes 133 0.034, Open 117 0.018, Close 118 0.019, "
      "OverlapRdBytesReq 136 0.037, OverlapRdBytesRsp 137 0.038",
      "GetUUID 120 0.021, TmMdSes 121 0.022, BidSec 122 0.023, SkipSec ODJ 123 0.024, SkipByte 124 0.025, "
      "GetExtReg 125 0.026",
      "SPWrite 126 0.027, SPRead 127 0.028, SPStat 128 0.029, SPSync 129 0.030, SPTruncate 130 0.031",
  };
  // Close's own time is measured: its line is matched around it.
  const std::string first = lodestar_test::lineWith(log, expected[0]);
  EXPECT_NE(first.find("logStatisticsBlock : Ln "), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with(expected[1])) << first;
  for (size_t i = 2; i < std::size(expected); ++i) {
    const std::string line = lodestar_test::lineWith(log, expected[i]);
    EXPECT_NE(line.find("logStatisticsBlock : Ln "), std::string::npos) << expected[i];
    // The separator in front pins the start of the message and ends_with its end, so an extra
    // field on either side fails.
    EXPECT_TRUE(line.ends_with(" : " + expected[i])) << line;
  }
  EXPECT_NE(log.find("logStatisticsBlock : Ln "), std::string::npos);
  EXPECT_NE(log.find("------------------------------------------------------------- --------------------\n"),
            std::string::npos);
}

TEST_F(OpenTest, MissingArgumentsAndClosedSessions) {
  startServer(12);
  AddressPortType address{};
  // The two opens leave out one required pointer each. The null in fifth place is not what gets
  // refused: the open further down passes it too and gets as far as the connection error -1404.
  EXPECT_EQ(-1000, osCltTrnData_OpenDataSession(&log_, nullptr, &credentials_, &options_, nullptr, &session_,
                                                &address));
  EXPECT_EQ(-1000, osCltTrnData_OpenDataSession(&log_, &address, &credentials_, &options_, nullptr, nullptr,
                                                &address));
  EXPECT_EQ(-1000, osCltTrnData_CloseDataSession(nullptr));
  ClientTransportDataContextType* none = nullptr;
  // A valid pointer to a null session is refused like a null pointer. Since close nulls the
  // caller's pointer, closing twice gives this error and not a second free.
  EXPECT_EQ(-1000, osCltTrnData_CloseDataSession(&none));
  uint32_t version = 0;
  EXPECT_EQ(-1000, osCltTrnData_GetProtocolVersion(nullptr, &version));
  ASSERT_EQ(0, open());
  EXPECT_EQ(-1000, osCltTrnData_GetProtocolVersion(session_, nullptr));
  // A connection refused: no server behind the port.
  const uint16_t port = server_->port();
  server_->stop();
  setString(address.Address, "127.0.0.1");
  address.PortNumber = port;
  ClientTransportDataContextType* other = nullptr;
  AddressPortType connected{};
  EXPECT_EQ(-1404, osCltTrnData_OpenDataSession(&log_, &address, &credentials_, &options_, nullptr, &other,
                                                &connected));
  EXPECT_EQ(other, nullptr);
  // The server went away under the open session: close still frees it.
  EXPECT_EQ(-1404, close());
  EXPECT_EQ(session_, nullptr);
}

}  // namespace
}  // namespace lodestar_data_test

namespace lodestar_data_test {
namespace {

class DumpTest : public DataSessionFixture {
 public:
  DumpTest() { logLevel_ = OSCLT_LOG_LEVEL_DEBUG; }
};

TEST_F(DumpTest, TransportContextShowsItsFieldsAndKeepsSecretsOut) {
  startServer(12, [](ServerConfig& s) {
    s.Secure.KeyLength = 32;
    s.Secure.HashingIterations = 10000;
  });
  ASSERT_EQ(0, open());
  rDbgPrv_LogClientTransportDataContextType(&log_, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, session_);
  rDbgPrv_LogClientTransportDataContextType(&log_, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, nullptr);
  // Above the module's level nothing is written.
  rDbgPrv_LogClientTransportDataContextType(&log_, __FILE__, "belowLevel", __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG,
                                            session_);
  const std::string log = logText();
  // The ids are 2 because open alone makes two exchanges, and State 2 is the ready state after a
  // successful open. The last text comes from the call that passes null, which is logged and not
  // dereferenced.
  for (const char* line : {"pTransportDataContext RECORD:", "State = 2", "ProtocolType = 5", "ProtocolVersion = 12",
                           "TxExchangeId = 2", "RxExchangeId = 2", "FrameType = 1", "ResponsePayloadBuffer = ",
                           "IsSecureModeSession = yes", "pTransportDataContext is passed as NULL in function "})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  const auto& hash = session_->ClientCredentialsSecureMode.PasswordSecureModeHashed;
  // An empty hash would be found at once by the next check, so it is ruled out first.
  ASSERT_GT(hash.StringSize, 0u);
  EXPECT_EQ(log.find(std::string(hash.String, hash.StringSize)), std::string::npos);
  // The made-up function name belongs only to the call above the level, so finding it would mean
  // that call had written something.
  EXPECT_EQ(log.find("belowLevel"), std::string::npos);
}

}  // namespace
}  // namespace lodestar_data_test
