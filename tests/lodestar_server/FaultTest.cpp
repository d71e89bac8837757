// Every fault switch, checked on the raw bytes of the reply; the journal; and
// several instances at once.
#include <gtest/gtest.h>

#include <chrono>

#include "ServerTestSupport.h"

namespace lodestar_test {
namespace {

uint16_t statusOf(const Bytes& r) { return uint16_t(r.at(34) << 8 | r.at(35)); }

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  // Logs in at the version and sends one GetServerProperties; the raw reply bytes.
  Bytes propertiesReply(uint8_t version, const Fault& fault) {
    server.clearFaults();
    server.addFault(fault);
    server.configure([&](ServerConfig& c) { c.MaxVersion = version; });
    RawClient raw(server.port());
    EXPECT_TRUE(raw.login(version));
    EXPECT_TRUE(raw.send(requestFrame(35, serverPropertiesRequest(server.config(), version), version, 1)));
    raw.finishSending();
    return raw.rest();
  }
  TestServer server;
};

// The checksum the reply's own header and body call for.
bool checksumHolds(const Bytes& r, uint8_t version) {
  const Header h = parseHeader(r);
  const size_t bodyEnd = r.size() - h.PayloadSize;
  return frameChecksum(std::span<const uint8_t>(r).first(32), Bytes(r.begin() + 32, r.begin() + bodyEnd),
                       Bytes(r.begin() + bodyEnd, r.end()), version) == h.Checksum;
}

TEST_F(FaultTest, HeaderAndBodyMutationsProduceTheirMalformedFrame) {
  const uint8_t v = 10;
  const Bytes good = propertiesReply(v, Fault{99, 1, FaultKind::Status, 0});  // no fault on opcode 35
  ASSERT_EQ(good.size(), 32u + 4 + 4 + 1438);
  struct Case {
    FaultKind kind;
    uint8_t version;
    std::function<void(const Bytes&)> check;
  };
  const Case cases[] = {
      {FaultKind::Status, v,
       [](const Bytes& r) {
         EXPECT_EQ(r.size(), 36u);
         EXPECT_EQ(statusOf(r), 2000);
       }},
      {FaultKind::WrongExchangeId, v, [](const Bytes& r) { EXPECT_EQ(getU32At(r, 24), 2u); }},
      {FaultKind::PayloadSizeNotZero, v,
       [&](const Bytes& r) {
         EXPECT_EQ(getU32At(r, 20), 1u);
         EXPECT_EQ(getU32At(r, 16), good.size() + 1);
         EXPECT_EQ(r.size(), good.size() + 1);
       }},
      {FaultKind::BadChecksum, v, [](const Bytes& r) { EXPECT_FALSE(checksumHolds(r, 10)); }},
      {FaultKind::CompressedFlag, 4,
       [](const Bytes& r) {
         EXPECT_EQ(r[29], kFlagCompressed);
         EXPECT_EQ(r[31], 4);
       }},
      {FaultKind::ChecksumsOffFlag, 7,
       [](const Bytes& r) {
         EXPECT_EQ(r[29], kFlagChecksumsOff);
         EXPECT_EQ(r[31], 7);
       }},
      {FaultKind::WrongType, v, [](const Bytes& r) { EXPECT_EQ(r[30], 1); }},
      {FaultKind::WrongVersion, v, [](const Bytes& r) { EXPECT_EQ(r[31], 11); }},
      {FaultKind::OpcodeOutsideSet, v, [](const Bytes& r) { EXPECT_EQ(r[32], 2); }},
      {FaultKind::OpcodeNotRequest, v, [](const Bytes& r) { EXPECT_EQ(r[32], 36); }},
      {FaultKind::ResponseFlagZero, v, [](const Bytes& r) { EXPECT_EQ(r[33], 0); }},
      {FaultKind::FrameSizeTooLarge, v, [](const Bytes& r) { EXPECT_EQ(getU32At(r, 16), 0x7FFFFFF0u); }},
      {FaultKind::FrameSizeTooSmall, v, [](const Bytes& r) { EXPECT_EQ(getU32At(r, 16), 31u); }},
      {FaultKind::TrailingByte, v,
       [&](const Bytes& r) {
         EXPECT_EQ(r.size(), good.size() + 1);
         EXPECT_EQ(getU32At(r, 16), good.size() + 1);
       }},
      {FaultKind::WrongNestedSize, v, [](const Bytes& r) { EXPECT_EQ(getU32At(r, 36), 1439u); }},
      {FaultKind::BooleanTwo, v, [](const Bytes& r) { EXPECT_EQ(r.at(40 + 828), 2); }},
      {FaultKind::CloseMidFrame, v, [&](const Bytes& r) { EXPECT_EQ(r.size(), good.size() / 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.kind));
    const Bytes r = propertiesReply(c.version, Fault{35, 1, c.kind, c.kind == FaultKind::Status ? 2000u : 0u});
    ASSERT_GE(r.size(), 36u);
    c.check(r);
    // Only the intended damage: the checksum matches everything else.
    const bool partial = c.kind == FaultKind::CloseMidFrame || c.kind == FaultKind::FrameSizeTooLarge ||
                         c.kind == FaultKind::FrameSizeTooSmall;
    if (c.kind != FaultKind::BadChecksum && !partial) {
      EXPECT_TRUE(checksumHolds(r, c.version));
    }
    if (c.kind != FaultKind::TrailingByte && c.kind != FaultKind::PayloadSizeNotZero && !partial &&
        c.kind != FaultKind::Status && c.version == v) {
      EXPECT_EQ(r.size(), good.size());
    }
  }
}

TEST_F(FaultTest, LoginReplyFaults) {
  server.configure([](ServerConfig& c) { c.MaxVersion = 11; });
  server.addFault(Fault{kOpLogin, 1, FaultKind::ReservedNotZero});
  server.addFault(Fault{kOpLogin, 2, FaultKind::WrongNestedSize});
  RawClient first(server.port());
  auto r1 = first.login(11);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->at(37), 1);
  EXPECT_EQ(getU32At(*r1, 38), 72u);
  RawClient second(server.port());
  auto r2 = second.login(11);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->at(37), 0);
  EXPECT_EQ(getU32At(*r2, 38), 73u);
}

TEST_F(FaultTest, ListMarksAreSpoiledForHandlersThatSetThem) {
  // A stand-in list handler: count at 0, meta length at 4, meta offset at 8.
  server.setHandler(40, [](const Request&, TestServer&) {
    Reply r;
    WireWriter(r.Records).u32(1).u32(16).u32(0);
    r.Marks.Count = U32Mark{0, 3};
    r.Marks.MetaLength = U32Mark{4, 17};
    r.Marks.MetaOffset = U32Mark{8, 16};
    return r;
  });
  const std::pair<FaultKind, std::array<uint32_t, 3>> cases[] = {
      {FaultKind::CountAboveArray, {3, 16, 0}},
      {FaultKind::MetaLengthAboveCapacity, {1, 17, 0}},
      {FaultKind::MetaOffsetOutsideMeta, {1, 16, 16}},
  };
  for (const auto& [kind, expected] : cases) {
    server.clearFaults();
    server.addFault(Fault{40, 0, kind});
    RawClient raw(server.port());
    ASSERT_TRUE(raw.login(10));
    ASSERT_TRUE(raw.send(requestFrame(40, credentialsBlock(server.config(), 10), 10, 1)));
    auto r = raw.frame();
    ASSERT_TRUE(r);
    EXPECT_EQ((std::array<uint32_t, 3>{getU32At(*r, 36), getU32At(*r, 40), getU32At(*r, 44)}), expected);
  }
}

TEST_F(FaultTest, DelayDropRefuseAndNthCall) {
  server.configure([](ServerConfig& c) { c.MaxVersion = 10; });
  server.addFault(Fault{35, 2, FaultKind::Delay, 300});
  server.addFault(Fault{35, 3, FaultKind::Drop});
  RawClient raw(server.port());
  ASSERT_TRUE(raw.login(10));
  const Bytes request = requestFrame(35, serverPropertiesRequest(server.config(), 10), 10, 1);
  ASSERT_TRUE(raw.send(request));
  ASSERT_TRUE(raw.frame());  // call 1: untouched
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(raw.send(requestFrame(35, serverPropertiesRequest(server.config(), 10), 10, 2)));
  auto delayed = raw.frame();
  ASSERT_TRUE(delayed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(statusOf(*delayed), 0);
  ASSERT_TRUE(raw.send(requestFrame(35, serverPropertiesRequest(server.config(), 10), 10, 3)));
  EXPECT_TRUE(raw.rest().empty());  // call 3: dropped without a reply

  server.addFault(Fault{kOpConnect, uint32_t(server.connectionsAccepted() + 1), FaultKind::Refuse});
  RawClient refused(server.port());
  refused.send(handBuiltLogin(10, 4));
  EXPECT_TRUE(refused.rest().empty());
  RawClient next(server.port());
  auto ok = next.login(10);
  ASSERT_TRUE(ok);
  EXPECT_EQ(statusOf(*ok), 0);
}

TEST_F(FaultTest, StopCutsALongDelayShort) {
  server.addFault(Fault{35, 0, FaultKind::Delay, 600000});
  RawClient raw(server.port());
  ASSERT_TRUE(raw.login(10));
  ASSERT_TRUE(raw.send(requestFrame(35, serverPropertiesRequest(server.config(), 10), 10, 1)));
  ASSERT_TRUE(eventually([&] { return server.journal().size() == 2; }));
  const auto start = std::chrono::steady_clock::now();
  server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(FaultTest, JournalShowsEveryFrameInOrder) {
  EXPECT_TRUE(server.journal().empty());
  server.configure([](ServerConfig& c) { c.MaxVersion = 9; });
  {
    RawClient raw(server.port());
    ASSERT_TRUE(raw.login(9));
    const Bytes props = serverPropertiesRequest(server.config(), 9);
    ASSERT_TRUE(raw.send(requestFrame(35, props, 9, 1, true)));
    ASSERT_TRUE(raw.frame());
    ASSERT_TRUE(raw.send(requestFrame(35, props, 9, 2)));
    ASSERT_TRUE(raw.frame());
    Bytes bad = requestFrame(35, props, 9, 3);
    bad[0] ^= 1;
    ASSERT_TRUE(raw.send(bad));
    EXPECT_TRUE(raw.rest().empty());
  }
  const auto j = server.journal();
  ASSERT_EQ(j.size(), 4u);
  const uint8_t opcodes[] = {1, 35, 35, 35};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(j[i].Opcode, opcodes[i]);
    EXPECT_EQ(j[i].ExchId, i);
    EXPECT_EQ(j[i].Version, i == 0 ? 0 : 9);
    EXPECT_EQ(j[i].Connection, j[0].Connection);
    EXPECT_EQ(j[i].PayloadSize, 0u);
  }
  EXPECT_EQ(j[1].Flags, kFlagCompressed);
  EXPECT_EQ(j[1].Body, j[2].Body);  // decompressed as the client wrote it
  EXPECT_EQ(j[1].Body.size(), 2 + 784 + 520 + 262 + 8u);
  EXPECT_TRUE(j[2].Error.empty());
  EXPECT_EQ(j[3].Error, "checksum mismatch");
  const Bytes login = handBuiltLogin(9, 9);
  EXPECT_EQ(j[0].HeaderBytes, Bytes(login.begin(), login.begin() + 32));
  server.clearJournal();
  EXPECT_TRUE(server.journal().empty());
}

TEST_F(FaultTest, SixtyFourInstancesOnTheirOwnAddresses) {
  ServerGroup group(64, ServerConfig{}, true);
  ASSERT_EQ(group.size(), 64u);
  for (size_t i : {size_t(0), size_t(31), size_t(63)}) {
    const auto e = group[i].endpoints().at(0);
    EXPECT_EQ(e.Address, "127.0.0." + std::to_string(2 + i));
    RawClient raw(e.Port, e.Address);
    ASSERT_TRUE(raw.login(12));
  }
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(group[i].journal().size(), i % 32 == 31 || i == 0 ? 1u : 0u) << i;
  EXPECT_THROW(ServerGroup(65, ServerConfig{}, false), std::invalid_argument);
  ServerConfig remote;
  remote.Listen = {Endpoint{"10.0.0.1", 0}};
  EXPECT_THROW(TestServer(remote).start(), std::runtime_error);
}

}  // namespace
}  // namespace lodestar_test
