// A command session's login and GetServerProperties over a "LOFC-" address:
// the client's link, frame and record functions, the Fibre Channel library
// and the simulated target, relaying each connection to the loopback test
// server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "support/temp_dir.h"
#include "SimTarget.h"
#include "TestServer.h"
#include "mod_lib/PasswordHash.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/Tcp.h"
#include "mod_transport/BidSupportRecords.h"
#include "mod_transport/CmdTransport.h"
#include "mod_transport/CredentialsRecords.h"
#include "mod_transport/FrameChecksum.h"
#include "mod_transport/FrameHeader.h"
#include "mod_transport/ServerRecords.h"

namespace lodestar_test {
namespace {

// Frame size limit handed to the framing calls. Both buffers in exchange() hold this much plus the
// slack, and a reply whose header claims more is dropped.
constexpr uint32_t kLimit = 20000;
constexpr uint8_t kVersion = 12;

// Zeroes the whole struct first, so the bytes of String after the text are zero. The text must fit
// in S::String, since its length is copied as it is.
template <typename S>
void setString(S& s, const std::string& text) {
  std::memset(&s, 0, sizeof s);
  s.StringSize = uint32_t(text.size());
  std::memcpy(s.String, text.data(), text.size());
}

class LofcSession : public ::testing::Test {
 protected:
  // The log context has to exist before any client call, as each of them is given &log_. Its file
  // goes into the temporary directory, so the path is checked first.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    SessionLogLevelType levels{};
    for (auto& l : levels.LogLevel) l = 5;
    ASSERT_EQ(0, osCltTbl_InitTubeLogContext(&log_, OSCLT_LOG_MODULE_TXC, "T", 1, "lofc-session",
                                             (dir_ + "/client.log").c_str(), &levels, 16 << 20, 0));
  }
  void TearDown() override {
    osCltTbl_CleanTubeLogContext(&log_);
  }

  // Frames the body write() puts from offset 32, sends it and reads the
  // checked reply back, all over the Fibre Channel link.
  Bytes exchange(uint8_t version, uint32_t exchId, const std::function<uint8_t*(uint8_t*)>& write) {
    // The body is written first, from offset 32, and the header is then filled in ahead of it in
    // the same buffer. The size counts from the start of msg, so it includes those 32 bytes.
    // FrameHeader gets it by pointer, and the send uses whatever value it leaves there.
    Bytes msg(kLimit + OSCLT_FRAME_BUFFER_SLACK);
    uint32_t size = uint32_t(write(msg.data()) - msg.data());
    TransportStatisticsType stats{};
    EXPECT_EQ(0, osCltTrnPrv_FrameHeader(&log_, version, 1, kLimit, msg.data(), &size, nullptr, nullptr, 0, exchId, 0,
                                         OSCLT_PROTOCOL_TYPE_COMMAND, 0, false, &stats));
    EXPECT_EQ(int64_t(size), osCltTcp_Send(&log_, &link_, 0, msg.data(), size, nullptr, &stats));
    Bytes in(kLimit + OSCLT_FRAME_BUFFER_SLACK);
    // The frame's length is known only from its header, so the fixed 32 bytes are read alone. A
    // short read returns empty Bytes, which the callers' size checks then catch.
    if (osCltTcp_Read(&log_, &link_, 0, in.data(), 32, nullptr, &stats, nullptr) != 32) return {};
    FrameHeader h{};
    EXPECT_EQ(0, osCltTrnPrv_ReadFrameHeader(&log_, in.data(), &h));
    EXPECT_EQ(h.ExchId, exchId);
    // Keeps h.FrameSize - 32 from wrapping below zero and the second read inside the buffer. The
    // shortest reply expected here is logout's, with 36 bytes.
    if (h.FrameSize < 36 || h.FrameSize > kLimit) return {};
    if (osCltTcp_Read(&log_, &link_, 0, in.data() + 32, h.FrameSize - 32, nullptr, &stats, nullptr) !=
        int64_t(h.FrameSize - 32))
      return {};
    // The checksum routine is chosen by the version in the reply's own header, not by the version
    // argument of the request.
    if (h.ProtocolVersion <= 4)
      EXPECT_EQ(0, osCltTrnPrv_ValidateChecksum(&log_, in.data(), h.FrameSize, nullptr, 0));
    else
      EXPECT_EQ(0, osCltTrnPrv_ValidateChecksumMT(&log_, 1, in.data(), h.FrameSize, nullptr, 0));
    // Cuts off the slack, so that reply.size() is the frame's length and can be compared by the
    // test.
    in.resize(h.FrameSize);
    return in;
  }

  vault_test::TempDir tmp_{"lofc-session"};
  std::string dir_;
  LogContextType log_{};
  InterfaceContext* link_ = nullptr;
};

// Logs in, reads the server properties and logs out with exchange ids 0, 1 and 2. Each step needs
// the one before: the login reply supplies the data for hashing the password. The server's journal
// then has to show the same three requests in order.
TEST_F(LofcSession, LoginAndServerPropertiesOverFibreChannel) {
  ServerConfig cfg;
  cfg.Secure.KeyLength = 32;
  cfg.Secure.HashingIterations = 10000;
  cfg.Secure.Key.fill(0x3C);
  cfg.Properties.SerialNumber = "SERIAL-FC";
  TestServer server(cfg);
  server.start();

  lofc_sim::Simulator sim;
  lofc_sim::Instance instance;
  instance.identifier = "LOFC-77";
  sim.addDevice("sg0", 0x5000000000000001ull, 0x5000000000000002ull, {instance});
  // The lambda keeps its own copy of the port and makes a new RelayEndpoint each time it is
  // called.
  const uint16_t port = server.port();
  sim.setEndpoint([port] { return std::make_unique<lofc_sim::RelayEndpoint>(port); });

  AddressPortType address{};
  setString(address.Address, "LOFC-77");
  address.PortNumber = 9387;
  AddressPortType connected{};
  ASSERT_EQ(osCltTcp_Connect(&log_, &address, nullptr, &link_, &connected), 0);

  // Login: 0C 00 04 00 and 64 zero bytes.
  Bytes reply = exchange(0, 0, [](uint8_t* m) {
    // Six bytes and 64 zeros make a body of 70, so the returned pointer is m + 102.
    uint8_t* p = m + 32;
    for (uint8_t b : {uint8_t(1), uint8_t(0), uint8_t(12), uint8_t(0), uint8_t(4), uint8_t(0)}) *p++ = b;
    std::memset(p, 0, 64);
    return p + 64;
  });
  // The session record starts at offset 42 and is 72 bytes long: 42 + 72 = 114.
  ASSERT_EQ(reply.size(), 114u);
  // The login went out as version 0. This byte holds the version for the rest of the session, and
  // both later exchanges are framed with it.
  ASSERT_EQ(reply[36], kVersion);
  SecureSessionAncilliariesType secure{};
  const uint8_t* cursor = reply.data() + 42;
  ASSERT_EQ(0, osCltTrnPrv_UnframeOSSecureSessionRecord(&log_, kVersion, reply.data(), &cursor, 72,
                                                        uint32_t(reply.size()), &secure));

  CredentialsSecureModeType creds{};
  setString(creds.ClientCredentials.VendorString, cfg.Vendor);
  setString(creds.ClientCredentials.ProductVersionString, "5.2.0");
  setString(creds.ClientCredentials.IdentifierString, cfg.Identifier);
  setString(creds.ClientCredentials.PasswordString, cfg.Password);
  // PasswordString goes in as plain text and is hashed in place, so it must have been filled
  // before this call.
  ASSERT_EQ(0, osCltCrypt_HashPasswordString(&log_, uint32_t(cfg.Identifier.size()), cfg.Identifier.c_str(),
                                             &creds.ClientCredentials.PasswordString.StringSize,
                                             creds.ClientCredentials.PasswordString.String));
  // This hash starts again from the plain password in cfg, because the copy in creds has already
  // been replaced. It also needs the secure data from the login reply.
  ASSERT_EQ(0, osCltCrypt_HashPasswordStringSecureMode(&log_, &secure, uint32_t(cfg.Password.size()),
                                                       cfg.Password.c_str(), &creds.PasswordSecureModeHashed.StringSize,
                                                       creds.PasswordSecureModeHashed.String));
  reply = exchange(kVersion, 1, [&, port](uint8_t* m) {
    uint8_t* p = m + 32;
    *p++ = kOpGetServerProperties;
    *p++ = 0;
    // Writes the high byte first: 0x01020304 becomes 01 02 03 04.
    auto u32 = [&](uint32_t x) {
      for (int shift = 24; shift >= 0; shift -= 8) *p++ = uint8_t(x >> shift);
    };
    // A string takes 260 bytes whatever its text: a four-byte length and a zero-padded field of
    // 256. The text may not be longer than that field.
    auto str = [&](const std::string& t) {
      u32(uint32_t(t.size()));
      std::memset(p, 0, 256);
      std::memcpy(p, t.data(), t.size());
      p += 256;
    };
    // The record is preceded by its size. The framing call gets &p, so the strings below continue
    // from where it leaves the cursor.
    const uint32_t credSize = OSCLTTRN_CLIENT_CREDENTIALS_SECURE_MODE_RECORD_SIZE(kVersion);
    u32(credSize);
    EXPECT_EQ(0, osCltTrnPrv_FrameOSClientCredentialsSecureModeRecord(&log_, kVersion, kLimit, m, &p, credSize, &creds));
    str(OSCLTTRN_CLIENT_SOFTWARE_VERSION);  // the read at open names the client's build
    str("---------------");
    // The address the server was reached at: the relay behind the simulated
    // target reaches it over loopback TCP.
    str("127.0.0.1");
    *p++ = uint8_t(port >> 8);
    *p++ = uint8_t(port);
    u32(0);
    u32(0);
    return p;
  });
  ASSERT_GE(reply.size(), 40u);
  EXPECT_EQ(reply[32], kOpGetServerProperties);
  // This value has to be 0 before the size at offset 36 and the record from offset 40 are worth
  // parsing.
  ASSERT_EQ(reply[34] << 8 | reply[35], 0);
  const uint32_t size = getU32At(reply, 36);
  ASSERT_EQ(size, OSCLTTRN_SERVER_PROPERTIES_RECORD_SIZE(kVersion));
  auto props = std::make_unique<ServerPropertiesType>();
  cursor = reply.data() + 40;
  ASSERT_EQ(0, osCltTrnPrv_UnframeOSServerPropertiesRecord(&log_, kVersion, reply.data(), &cursor, size,
                                                           uint32_t(reply.size()), props.get()));
  EXPECT_EQ(props->NegotiatedProtocolVersion, kVersion);
  EXPECT_EQ(std::string(props->SerialNumber.String, props->SerialNumber.StringSize), "SERIAL-FC");

  // Logout has a body of only two bytes, so the unframed message ends at 34.
  reply = exchange(kVersion, 2, [](uint8_t* m) {
    m[32] = kOpLogout;
    m[33] = 0;
    return m + 34;
  });
  EXPECT_EQ(reply.size(), 36u);
  EXPECT_EQ(osCltTcp_Disconnect(&log_, &link_, 0), 0);
  server.stop();
  const auto journal = server.journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].Opcode, kOpLogin);
  EXPECT_EQ(journal[1].Opcode, kOpGetServerProperties);
  EXPECT_EQ(journal[2].Opcode, kOpLogout);
  for (const auto& entry : journal) EXPECT_TRUE(entry.Error.empty()) << entry.Error;
  // Counts what the simulated target objected to, which the server's journal would not show.
  EXPECT_EQ(sim.protocolErrors(), 0u);
}

}  // namespace
}  // namespace lodestar_test
