// Login, negotiation, credentials and GetServerProperties over raw sockets.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/lodestar/ServerTestSupport.h"

namespace lodestar_test {
namespace {

// The test's own MD5, independent of the server's helpers.
std::array<uint8_t, 16> ownMd5(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
  // Feeds both ranges into one context, so the result is the digest of a followed directly by b. A
  // range of length 0 adds nothing, which lets callers pass nullptr for b.
  std::array<uint8_t, 16> d{};
  unsigned len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, a, na);
  EVP_DigestUpdate(ctx, b, nb);
  EVP_DigestFinal_ex(ctx, d.data(), &len);
  EVP_MD_CTX_free(ctx);
  return d;
}

// Double MD5 of a version-0 frame without payload, over bytes 16 to the end.
std::array<uint8_t, 16> versionZeroChecksum(const Bytes& f) {
  // The first digest covers the bytes after the 16-byte checksum field. The second hashes those
  // same bytes again with the first digest appended, so the frame must be complete from byte 16 on
  // before this is called.
  auto inner = ownMd5(f.data() + 16, f.size() - 16, nullptr, 0);
  return ownMd5(f.data() + 16, f.size() - 16, inner.data(), inner.size());
}

// Holds a configuration and a server that is built but not started. A test edits cfg first, then
// calls start(); later changes go through configure() on the running server.
class LoginTest : public ::testing::Test {
 protected:
  // The server is created before the test body runs, with cfg still at its defaults, so edits made
  // in the test reach it only through start().
  void SetUp() override { server = std::make_unique<TestServer>(cfg); }
  void start() {
    // Hands over cfg as the test has left it, before the server starts. Editing cfg after this
    // point changes nothing on the server side.
    server->configure([&](ServerConfig& c) { c = cfg; });
    server->start();
  }
  ServerConfig cfg;
  std::unique_ptr<TestServer> server;
};

TEST_F(LoginTest, HandBuiltLoginGetsTheVersionSizedReplyAtEveryVersion) {
  cfg.Secure.KeyLength = 32;
  cfg.Secure.HashingIterations = 10000;
  // All 64 bytes are filled, 0xA0 to 0xDF, although KeyLength is 32, because the checks below
  // expect the reply to carry the whole array.
  for (size_t i = 0; i < 64; ++i) cfg.Secure.Key[i] = uint8_t(0xA0 + i);
  start();
  for (uint8_t v = 4; v <= 12; ++v) {
    SCOPED_TRACE(int(v));
    // Changes the limit while the server runs. The login below always offers up to 12, so the
    // limit decides the outcome and the reply must name v.
    server->configure([&](ServerConfig& c) { c.MaxVersion = v; });
    // 102 bytes: header (version 0), opcode 1, flag 0, then 0C 00 04 00 and 64 zeros.
    Bytes login(102, 0);
    // Multi-byte fields are big-endian, so setting the last byte is enough for small values: 102
    // goes into byte 19 of the field at 16 to 19.
    login[19] = 102;  // FrameSize
    login[27] = 0;    // ExchId: the first of the connection
    login[30] = 4;    // command session
    login[32] = 1;
    login[34] = 0x0C;
    login[36] = 0x04;
    // Computed last, since it covers every field set above. The result goes into bytes 0 to 15,
    // which it does not cover itself.
    auto sum = versionZeroChecksum(login);
    std::copy(sum.begin(), sum.end(), login.begin());

    RawClient client(server->port());
    ASSERT_TRUE(client.send(login));
    auto reply = client.frame();
    ASSERT_TRUE(reply);
    const Bytes& r = *reply;
    // 38 is the 32-byte header plus 6 bytes of body. Above version 10 a 4-byte length and the 72
    // bytes it counts follow: 4 for the key length, 64 for the key, 4 for the iterations. 38 + 4 +
    // 72 = 114.
    const size_t expected = v <= 10 ? 38 : 114;
    ASSERT_EQ(r.size(), expected);
    EXPECT_EQ(getU32At(r, 16), expected);
    EXPECT_EQ(getU32At(r, 20), 0u);
    EXPECT_EQ(getU32At(r, 24), 0u);
    EXPECT_EQ(r[28], 0);
    EXPECT_EQ(r[29], 0);
    EXPECT_EQ(r[30], 4);
    EXPECT_EQ(r[31], 0);
    EXPECT_EQ((Bytes{r.begin() + 32, r.begin() + 38}), (Bytes{1, 1, 0, 0, v, 0}));
    if (v > 10) {
      EXPECT_EQ(getU32At(r, 38), 72u);
      EXPECT_EQ(getU32At(r, 42), 32u);
      EXPECT_EQ(r[46], 0xA0);
      EXPECT_EQ(r[46 + 63], 0xA0 + 63);
      EXPECT_EQ(getU32At(r, 110), 10000u);
    }
    std::array<uint8_t, 16> carried;
    std::copy(r.begin(), r.begin() + 16, carried.begin());
    // The login reply carries version 0 in its header even when it settles on a higher version, so
    // the version-0 checksum applies to it too.
    EXPECT_EQ(carried, versionZeroChecksum(r));
  }
}

TEST_F(LoginTest, NegotiationOutcomes) {
  struct Case {
    uint8_t serverMin, serverMax, clientMin, clientMax;
    // Left empty, the two ranges decide; when set, this version is answered even outside the
    // client's range.
    std::optional<uint8_t> chosen;
    uint16_t loginStatus;
    uint16_t status;
    uint8_t version;  // when status is 0
  };
  const Case cases[] = {
      {4, 8, 4, 12, {}, 0, 0, 8},       // highest both allow
      {9, 12, 4, 7, {}, 0, 310, 0},     // no common version
      {4, 12, 4, 11, 12, 0, 0, 12},     // forced, outside the client's range
      {4, 12, 4, 12, {}, 308, 308, 0},  // configured refusal
  };
  start();
  for (const auto& c : cases) {
    // Each case assigns all four settings, so a forced version or a refusal does not carry over to
    // the next one.
    server->configure([&](ServerConfig& s) {
      s.MinVersion = c.serverMin;
      s.MaxVersion = c.serverMax;
      s.ChosenVersion = c.chosen;
      s.LoginStatus = c.loginStatus;
    });
    RawClient client(server->port());
    ASSERT_TRUE(client.send(handBuiltLogin(c.clientMax, c.clientMin)));
    auto r = client.frame();
    ASSERT_TRUE(r);
    // The status is a big-endian pair: 310 arrives as 0x01 0x36, that is 256 + 54.
    EXPECT_EQ((*r)[34] << 8 | (*r)[35], c.status);
    if (c.status == 0) {
      EXPECT_EQ((*r)[36], c.version);
    } else {
      // A refusal stops after the status, 32 + 4 bytes, so there is no version byte at 36 to read.
      EXPECT_EQ(r->size(), 36u);
    }
  }
}

TEST_F(LoginTest, LogoutAnswersAndCloses) {
  start();
  // A data session logs in the same way and is answered as one.
  RawClient data(server->port());
  ASSERT_TRUE(data.send(handBuiltLogin(10, 4, 0, kTypeData)));
  auto dataReply = data.frame();
  ASSERT_TRUE(dataReply);
  EXPECT_EQ(dataReply->at(30), kTypeData);
  EXPECT_EQ(dataReply->at(36), 10);

  RawClient client(server->port());
  ASSERT_TRUE(client.login(10));
  // The login took exchange 0 on this connection, so the next request is number 1.
  ASSERT_TRUE(client.send(requestFrame(kOpLogout, {}, 10, 1)));
  auto r = client.frame();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 36u);
  EXPECT_EQ((Bytes{r->begin() + 32, r->end()}), (Bytes{3, 1, 0, 0}));
  EXPECT_EQ(r->at(31), 10);
  EXPECT_TRUE(client.rest().empty());
}


TEST_F(LoginTest, CredentialsAreCheckedOnEveryRequest) {
  cfg.Password = "pa55word";
  start();
  struct Case {
    const char* what;
    uint8_t version;
    uint32_t keyLength;
    std::function<void(ServerConfig&)> spoil;  // the client's view of the credentials
    uint16_t status;
  };
  const Case cases[] = {
      {"v4 good", 4, 0, [](ServerConfig&) {}, 0},
      {"v4 ignores the password", 4, 0, [](ServerConfig& c) { c.Password = "other"; }, 0},
      {"v4 vendor", 4, 0, [](ServerConfig& c) { c.Vendor = "Other"; }, 2000},
      {"v5 good", 5, 0, [](ServerConfig&) {}, 0},
      {"v5 password", 5, 0, [](ServerConfig& c) { c.Password = "other"; }, 2000},
      {"v5 identifier", 5, 0, [](ServerConfig& c) { c.Identifier = "someone"; }, 2000},
      {"v11 plain", 11, 0, [](ServerConfig&) {}, 0},
      {"v11 plain with a secure hash", 11, 0,
       [](ServerConfig& c) {
         c.Secure.KeyLength = 32;
         c.Secure.HashingIterations = 10000;
       },
       2000},
      {"v11 secure", 11, 48, [](ServerConfig&) {}, 0},
      {"v11 secure, other salt", 11, 48, [](ServerConfig& c) { c.Secure.Key[0] ^= 1; }, 2000},
      {"v12 secure sha512", 12, 64, [](ServerConfig&) {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server->configure([&](ServerConfig& s) {
      s.MaxVersion = c.version;
      // Starts from an empty secure block, so key length and iterations of an earlier case cannot
      // leak into this one.
      s.Secure = SecureSession{};
      s.Secure.KeyLength = c.keyLength;
      s.Secure.HashingIterations = c.keyLength ? 10000 : 0;
      s.Secure.Key.fill(0x5A);
    });
    // The client begins with an exact copy of what the server now uses, and spoil() alters only
    // that copy. A 2000 can therefore come only from the one difference the case names.
    ServerConfig client = server->config();
    c.spoil(client);
    RawClient raw(server->port());
    // The login succeeds even for spoiled credentials, because they are sent with the request that
    // follows and judged there.
    ASSERT_TRUE(raw.login(c.version));
    ASSERT_TRUE(
        raw.send(requestFrame(kOpGetServerProperties, serverPropertiesRequest(client, c.version, server->port()), c.version, 1)));
    auto r = raw.frame();
    ASSERT_TRUE(r);
    EXPECT_EQ(statusOf(*r), c.status);
  }
}

TEST_F(LoginTest, ServerPropertiesAtEveryVersionWithAndWithoutCompression) {
  // Record sizes for versions 4 to 12, indexed by v - 4. The body adds 8 bytes in front, so
  // version 4 gives 1038.
  static constexpr uint32_t sizes[] = {1030, 1119, 1419, 1434, 1435, 1437, 1438, 1443, 1493};
  start();
  for (bool compress : {false, true}) {
    for (uint8_t v = 4; v <= 12; ++v) {
      SCOPED_TRACE(std::to_string(v) + (compress ? " compressed" : ""));
      server->configure([&](ServerConfig& s) {
        s.MaxVersion = v;
        s.CompressReplies = compress;
      });
      RawClient raw(server->port());
      ASSERT_TRUE(raw.login(v));
      // Version 4 is sent uncompressed and must be answered uncompressed even with CompressReplies
      // on; the flag check below relies on this.
      const bool packRequest = compress && v >= 5;
      ASSERT_TRUE(raw.send(requestFrame(35, serverPropertiesRequest(cfg, v, server->port()), v, 1, packRequest)));
      auto r = raw.frame();
      ASSERT_TRUE(r);
      const Header h = parseHeader(*r);
      EXPECT_EQ(h.Version, v);
      EXPECT_EQ(bool(h.Flags & kFlagCompressed), packRequest);
      Bytes body(r->begin() + 32, r->end());
      if (h.Flags & kFlagCompressed) {
        std::string why;
        auto plain = decompressRegions(body, 1 << 20, &why);
        ASSERT_TRUE(plain) << why;
        body = *plain;
      }
      // The checksum is taken over the uncompressed body, so this has to come after the
      // decompression above.
      EXPECT_EQ(frameChecksum(std::span<const uint8_t>(*r).first(32), body, {}, v), h.Checksum);
      ASSERT_EQ(body.size(), 8 + sizes[v - 4]);
      EXPECT_EQ((Bytes{body.begin(), body.begin() + 4}), (Bytes{35, 1, 0, 0}));
      EXPECT_EQ(getU32At(body, 4), sizes[v - 4]);
      // The negotiated version as written into the record.
      const size_t negotiated = 8 + (v >= 6 ? 780 : 520);
      // The version is the second 4-byte value at that place: body byte 532 for versions 4 and 5,
      // byte 792 from version 6 on.
      EXPECT_EQ(getU32At(body, negotiated + 4), v);
    }
  }
}

TEST_F(LoginTest, UncheckedFramesAndCompressedPayloadsAreRead) {
  start();
  RawClient raw(server->port());
  ASSERT_TRUE(raw.login(8));
  // From version 8 the checksums-off flag leaves nothing to check.
  Bytes unchecked = requestFrame(67, {}, 8, 1, false, true);
  // Overwrites the checksum field with bytes that do not match. Status 316 then shows that the
  // frame was read as far as its opcode instead of being dropped.
  std::fill(unchecked.begin(), unchecked.begin() + 16, 0xEE);
  ASSERT_TRUE(raw.send(unchecked));
  auto r = raw.frame();
  ASSERT_TRUE(r);
  EXPECT_EQ(statusOf(*r), 316);

  // Payloads travel on data sessions (here a byte write, 46): body and payload
  // compressed each on its own; the checksum covers the body uncompressed and
  // the payload as sent.
  server->setHandler(46, [](const Request&, TestServer&) { return Reply{}; }, false, kTypeData);
  RawClient data(server->port());
  ASSERT_TRUE(data.send(handBuiltLogin(8, 8, 0, kTypeData)));
  ASSERT_TRUE(data.frame());
  const Bytes body = {46, 0}, payload(5000, 'p');
  const Bytes packedBody = compressRegions(body), packedPayload = compressRegions(payload);
  // Leaves 32 bytes for the header, so that f.size() is already the full frame size once both
  // packed parts are appended.
  Bytes f(32);
  f.insert(f.end(), packedBody.begin(), packedBody.end());
  f.insert(f.end(), packedPayload.begin(), packedPayload.end());
  Header h;
  h.FrameSize = uint32_t(f.size());
  // Counts the payload as sent, in packed bytes, which is also what the journal reports as
  // PayloadSize while its Payload holds the 5000 unpacked bytes.
  h.PayloadSize = uint32_t(packedPayload.size());
  h.ExchId = 1;
  h.Flags = kFlagCompressed;
  h.Type = kTypeData;
  h.Version = 8;
  // The header is written twice: first so that frameChecksum can read its bytes from the frame,
  // then again with the resulting checksum in place.
  putHeader(f, h);
  h.Checksum = frameChecksum(std::span<const uint8_t>(f).first(32), body, packedPayload, 8);
  putHeader(f, h);
  ASSERT_TRUE(data.send(f));
  r = data.frame();
  ASSERT_TRUE(r);
  EXPECT_EQ(statusOf(*r), 0);
  auto j = server->journal();
  EXPECT_EQ(j.back().Payload, payload);
  EXPECT_EQ(j.back().PayloadSize, packedPayload.size());
  EXPECT_TRUE(j.back().Error.empty());

  // A journal kept for its records only keeps the body, not the payload.
  server->configure([](ServerConfig& c) { c.JournalPayloads = false; });
  h.ExchId = 2;
  // The new ExchId changes the header, so the old checksum is cleared and the two-step write is
  // repeated; body and payload bytes in f stay as they are.
  h.Checksum = {};
  putHeader(f, h);
  h.Checksum = frameChecksum(std::span<const uint8_t>(f).first(32), body, packedPayload, 8);
  putHeader(f, h);
  ASSERT_TRUE(data.send(f));
  r = data.frame();
  ASSERT_TRUE(r);
  EXPECT_EQ(statusOf(*r), 0);
  j = server->journal();
  EXPECT_EQ(j.back().ExchId, 2u);
  EXPECT_EQ(j.back().Body, body);
  EXPECT_TRUE(j.back().Payload.empty());
}

TEST_F(LoginTest, MalformedRequestsAreRefused) {
  start();
  struct Case {
    const char* what;
    std::function<Bytes()> frame;
    // When true, the connection must end without a reply and status is not looked at.
    bool closes;
    uint16_t status;
  };
  const Case cases[] = {
      {"checksum",
       [] {
         Bytes f = requestFrame(35, {}, 10, 1);
         // Flips one bit inside the finished checksum field and leaves the rest of the frame
         // intact.
         f[3] ^= 1;
         return f;
       },
       true, 0},
      {"version byte not the session's",
       [] {
         Bytes f = requestFrame(35, {}, 10, 1);
         f[31] = 4;
         return f;
       },
       true, 0},
      {"unknown opcode", [] { return requestFrame(67, {}, 10, 1); }, false, 316},
      {"short credentials",
       [] {
         return requestFrame(35, Bytes{0, 0, 3, 0x0C}, 10, 1);
       },
       false, 2},
      {"second login", [] { return handBuiltLogin(10, 4, 1); }, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each case, since several of them end the one they use.
    RawClient raw(server->port());
    ASSERT_TRUE(raw.login(10));
    ASSERT_TRUE(raw.send(c.frame()));
    if (c.closes) {
      EXPECT_TRUE(raw.rest().empty());
      EXPECT_FALSE(server->journal().back().Error.empty());
    } else {
      auto r = raw.frame();
      ASSERT_TRUE(r);
      EXPECT_EQ(statusOf(*r), c.status);
    }
  }
  // A reply the configuration cannot fill ends the connection, not the server.
  server->configure([](ServerConfig& c) { c.Properties.SerialNumber = std::string(300, 's'); });
  RawClient tooLong(server->port());
  // The login still works with the overlong serial number; only the properties reply needs it. The
  // connection opened after this one shows that the server goes on serving.
  ASSERT_TRUE(tooLong.login(10));
  ASSERT_TRUE(tooLong.send(requestFrame(35, serverPropertiesRequest(server->config(), 10, server->port()), 10, 1)));
  EXPECT_TRUE(tooLong.rest().empty());

  RawClient early(server->port());
  ASSERT_TRUE(early.send(requestFrame(35, {}, 0, 0)));
  EXPECT_TRUE(early.rest().empty());
  // The request has a 32-byte header and a 2-byte body, 34 in all, and as the first frame of its
  // connection it is taken for a login.
  EXPECT_EQ(server->journal().back().Error, "login frame of 34 bytes");
}

}  // namespace
}  // namespace lodestar_test
