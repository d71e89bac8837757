// Every fault switch, checked on the raw bytes of the reply; the journal; and
// several instances at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/lodestar/ServerTestSupport.h"

namespace lodestar_test {
namespace {


// Each test gets its own fixture and so a newly started server, with no faults, call counts or
// journal entries left from another test.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  // Logs in at the version and sends one GetServerProperties; the raw reply bytes.
  Bytes propertiesReply(uint8_t version, const Fault& fault) {
    // Faults are cleared first so that one test can call this repeatedly and meet only the fault
    // it passes in.
    server.clearFaults();
    server.addFault(fault);
    server.configure([&](ServerConfig& c) { c.MaxVersion = version; });
    RawClient raw(server.port());
    EXPECT_TRUE(raw.login(version));
    EXPECT_TRUE(raw.send(requestFrame(35, serverPropertiesRequest(server.config(), version, server.port()), version, 1)));
    raw.finishSending();
    // Reads everything left on the connection rather than one frame, since several faults make the
    // stated frame size disagree with the bytes that follow.
    return raw.rest();
  }
  TestServer server;
};

// The checksum the reply's own header and body call for.
bool checksumHolds(const Bytes& r, uint8_t version) {
  // The body's end is counted back from the bytes received, not taken from the frame size field.
  // With a payload size of 1 in a 1479-byte reply, the body is bytes 32 to 1477 and the last byte
  // is payload.
  const Header h = parseHeader(r);
  const size_t bodyEnd = r.size() - h.PayloadSize;
  return frameChecksum(std::span<const uint8_t>(r).first(32), Bytes(r.begin() + 32, r.begin() + bodyEnd),
                       Bytes(r.begin() + bodyEnd, r.end()), version) == h.Checksum;
}

TEST_F(FaultTest, HeaderAndBodyMutationsProduceTheirMalformedFrame) {
  const uint8_t v = 10;
  const Bytes good = propertiesReply(v, Fault{99, 1, FaultKind::Status, 0});  // no fault on opcode 35
  // The untouched reply is 1478 bytes: the 32-byte header, 4 bytes up to the end of the status,
  // the 4-byte nested size at offset 36 and a record of 1438 bytes from offset 40. The offsets and
  // lengths in the cases below build on this.
  ASSERT_EQ(good.size(), 32u + 4 + 4 + 1438);
  struct Case {
    FaultKind kind;
    uint8_t version;
    // A std::function lets checks that capture the good reply sit in the same table as those that
    // capture nothing.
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
         // One payload byte is added and counted in both size fields, so the frame stays
         // consistent at 1479 bytes.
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
         // The frame size grows with the extra byte, so a reader sees a complete frame of 1479
         // bytes whose content is one byte too long.
         EXPECT_EQ(getU32At(r, 16), good.size() + 1);
       }},
      {FaultKind::WrongNestedSize, v, [](const Bytes& r) { EXPECT_EQ(getU32At(r, 36), 1439u); }},
      {FaultKind::BooleanTwo, v, [](const Bytes& r) { EXPECT_EQ(r.at(40 + 828), 2); }},
      {FaultKind::CloseMidFrame, v, [&](const Bytes& r) { EXPECT_EQ(r.size(), good.size() / 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.kind));
    const Bytes r = propertiesReply(c.version, Fault{35, 1, c.kind, c.kind == FaultKind::Status ? 2000u : 0u});
    // The checks index the reply directly, and a status reply ends at exactly 36 bytes, so nothing
    // shorter may reach them.
    ASSERT_GE(r.size(), 36u);
    c.check(r);
    // Only the intended damage: the checksum matches everything else.
    const bool partial = c.kind == FaultKind::CloseMidFrame || c.kind == FaultKind::FrameSizeTooLarge ||
                         c.kind == FaultKind::FrameSizeTooSmall;
    // Besides the deliberately bad checksum, the cut frame and the two false frame sizes are left
    // out here, as their checksum is not expected to match.
    if (c.kind != FaultKind::BadChecksum && !partial) {
      EXPECT_TRUE(checksumHolds(r, c.version));
    }
    // Length is compared only where it should be unchanged. Two faults add a byte, a status reply
    // shrinks to 36 bytes, and the replies at versions 4 and 7 cannot be measured against a good
    // reply taken at version 10.
    if (c.kind != FaultKind::TrailingByte && c.kind != FaultKind::PayloadSizeNotZero && !partial &&
        c.kind != FaultKind::Status && c.version == v) {
      EXPECT_EQ(r.size(), good.size());
    }
  }
}

TEST_F(FaultTest, LoginReplyFaults) {
  server.configure([](ServerConfig& c) { c.MaxVersion = 11; });
  server.addFault(Fault{kOpLogin, 1, FaultKind::ReservedNotZero});
  // Calls are counted per opcode across connections: the second login arrives on a new connection
  // and still meets the fault set for call 2.
  server.addFault(Fault{kOpLogin, 2, FaultKind::WrongNestedSize});
  RawClient first(server.port());
  auto r1 = first.login(11);
  ASSERT_TRUE(r1);
  // Each login shows its own damage and the other's normal value: reserved byte 1 with size 72,
  // then reserved byte 0 with size 73.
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
    // Each mark pairs an offset within the records with the value that the matching fault writes
    // there. The count at offset 0 holds 1 and becomes 3 under CountAboveArray.
    r.Marks.Count = U32Mark{0, 3};
    r.Marks.MetaLength = U32Mark{4, 17};
    r.Marks.MetaOffset = U32Mark{8, 16};
    return r;
  });
  // One field is spoiled per case while the other two keep the handler's 1, 16 and 0, which shows
  // that a fault touches its own mark only.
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
    // Records start at byte 36 of the reply, so their offsets 0, 4 and 8 are read at 36, 40 and
    // 44.
    EXPECT_EQ((std::array<uint32_t, 3>{getU32At(*r, 36), getU32At(*r, 40), getU32At(*r, 44)}), expected);
  }
}

TEST_F(FaultTest, DelayDropRefuseAndNthCall) {
  server.configure([](ServerConfig& c) { c.MaxVersion = 10; });
  server.addFault(Fault{35, 2, FaultKind::Delay, 300});
  server.addFault(Fault{35, 3, FaultKind::Drop});
  RawClient raw(server.port());
  ASSERT_TRUE(raw.login(10));
  const Bytes request = requestFrame(35, serverPropertiesRequest(server.config(), 10, server.port()), 10, 1);
  ASSERT_TRUE(raw.send(request));
  ASSERT_TRUE(raw.frame());  // call 1: untouched
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(raw.send(requestFrame(35, serverPropertiesRequest(server.config(), 10, server.port()), 10, 2)));
  auto delayed = raw.frame();
  ASSERT_TRUE(delayed);
  // The bound sits 50 ms under the 300 ms delay to leave some slack in the timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(statusOf(*delayed), 0);
  ASSERT_TRUE(raw.send(requestFrame(35, serverPropertiesRequest(server.config(), 10, server.port()), 10, 3)));
  EXPECT_TRUE(raw.rest().empty());  // call 3: dropped without a reply

  // Refusals are counted by connection, so the number is derived from those already accepted.
  // After one accepted connection the fault names connection 2, which is the next one opened.
  server.addFault(Fault{kOpConnect, uint32_t(server.connectionsAccepted() + 1), FaultKind::Refuse});
  RawClient refused(server.port());
  // The result of this send is ignored because the server may already have closed the connection;
  // what counts is that nothing comes back.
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
  ASSERT_TRUE(raw.send(requestFrame(35, serverPropertiesRequest(server.config(), 10, server.port()), 10, 1)));
  // Two journal entries, the login and the request, show that the server has received the request
  // to be delayed before stop() is timed. Stopping earlier could miss the delay altogether.
  ASSERT_TRUE(eventually([&] { return server.journal().size() == 2; }));
  const auto start = std::chrono::steady_clock::now();
  server.stop();
  // The delay is ten minutes, so finishing within 30 seconds is only possible if stop() does not
  // wait it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(FaultTest, JournalShowsEveryFrameInOrder) {
  EXPECT_TRUE(server.journal().empty());
  server.configure([](ServerConfig& c) { c.MaxVersion = 9; });
  {
    RawClient raw(server.port());
    ASSERT_TRUE(raw.login(9));
    const Bytes props = serverPropertiesRequest(server.config(), 9, server.port());
    // The same request goes out compressed here and plain next, so that the two journal entries
    // can be compared.
    ASSERT_TRUE(raw.send(requestFrame(35, props, 9, 1, true)));
    ASSERT_TRUE(raw.frame());
    ASSERT_TRUE(raw.send(requestFrame(35, props, 9, 2)));
    ASSERT_TRUE(raw.frame());
    Bytes bad = requestFrame(35, props, 9, 3);
    // Flipping one bit after the frame was built leaves its checksum wrong. The server then ends
    // the connection without a reply, yet still journals the frame with the reason.
    bad[0] ^= 1;
    ASSERT_TRUE(raw.send(bad));
    EXPECT_TRUE(raw.rest().empty());
  }
  const auto j = server.journal();
  ASSERT_EQ(j.size(), 4u);
  const uint8_t opcodes[] = {1, 35, 35, 35};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(j[i].Opcode, opcodes[i]);
    // The login used exchange id 0 and the requests 1 to 3, so each entry's id equals its
    // position. The login's header carries version 0, as no version is agreed yet.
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
  // The header is journaled byte for byte, so it matches a login built again with the same
  // arguments.
  EXPECT_EQ(j[0].HeaderBytes, Bytes(login.begin(), login.begin() + 32));
  server.clearJournal();
  EXPECT_TRUE(server.journal().empty());
}

// The peak resident size of this process so far.
size_t peakResidentKiB() {
  // The VmHWM line is given in kB, and stoul skips the blanks before the number and stops at the
  // unit. This mark does not fall when memory is freed, so a short-lived peak still shows. It
  // returns 0 if the line is not found.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

TEST_F(FaultTest, StalledFramesTimeOutAndHeadersClaimNothing) {
  server.configure([](ServerConfig& c) { c.StallTimeoutMs = 300; });
  const size_t before = peakResidentKiB();
  // Sixteen sessions each send a header that claims a 60 MiB body, then
  // nothing; one more stops inside the login header.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->login(10));
    Bytes header = requestFrame(35, {}, 10, 1);
    // Cutting the frame to its header and then raising the frame size at offset 16 makes the
    // server wait for a body that never comes.
    header.resize(kHeaderSize);
    putU32At(header, 16, 60u << 20);
    ASSERT_TRUE(clients.back()->send(header));
  }
  clients.push_back(std::make_unique<RawClient>(server.port()));
  // Ten bytes are fewer than the 32 of a header, so this session stalls before any frame size is
  // known.
  ASSERT_TRUE(clients.back()->send(Bytes(10, 0)));
  // The clients stay open and send nothing more, so these reads end only once the server gives up
  // on each session.
  for (auto& c : clients) EXPECT_TRUE(c->rest().empty());
  const auto j = server.journal();
  EXPECT_EQ(std::count_if(j.begin(), j.end(),
                          [](const JournalEntry& e) { return e.Error == "stalled mid-frame" && e.Closed; }),
            17);
  // Reading as the bytes arrive: sixteen claimed bodies would be 960 MiB.
  EXPECT_LT(peakResidentKiB() - before, 256u * 1024);

  // An idle session between frames is not a stall.
  RawClient idle(server.port());
  ASSERT_TRUE(idle.login(10));
  // The pause is longer than the 300 ms stall timeout, so a server that applied the timeout
  // between frames would have dropped this session.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(idle.send(requestFrame(35, serverPropertiesRequest(server.config(), 10, server.port()), 10, 1)));
  auto r = idle.frame();
  ASSERT_TRUE(r);
  EXPECT_EQ(statusOf(*r), 0);
}

TEST_F(FaultTest, JournalKeepsTheMostRecentFramesAndNoRefusedBodies) {
  server.configure([](ServerConfig& c) {
    c.MaxVersion = 10;
    // Seven frames are sent, the login and requests 1 to 6, so a journal of four keeps requests 3
    // to 6.
    c.JournalFrames = 4;
  });
  RawClient raw(server.port());
  ASSERT_TRUE(raw.login(10));
  const Bytes props = serverPropertiesRequest(server.config(), 10, server.port());
  uint32_t exchId = 1;
  for (; exchId <= 6; ++exchId) {
    ASSERT_TRUE(raw.send(requestFrame(35, props, 10, exchId)));
    ASSERT_TRUE(raw.frame());
  }
  auto j = server.journal();
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j.front().ExchId, 3u);
  EXPECT_EQ(j.back().ExchId, 6u);
  // A byte budget of a little more than two served frames keeps two.
  const size_t oneFrame = j.back().HeaderBytes.size() + j.back().Body.size();
  server.configure([&](ServerConfig& c) { c.JournalBytes = 2 * oneFrame + 100; });
  // The counter carries on from the first loop, so this sends requests 7 and 8 and leaves 9 for
  // the refused one.
  for (; exchId <= 8; ++exchId) {
    ASSERT_TRUE(raw.send(requestFrame(35, props, 10, exchId)));
    ASSERT_TRUE(raw.frame());
  }
  EXPECT_EQ(server.journal().size(), 2u);
  // A refused request keeps its header and reason only (TeamedGetUUID takes
  // no records after the credentials).
  ASSERT_TRUE(raw.send(requestFrame(64, props, 10, exchId)));
  ASSERT_TRUE(raw.frame());
  j = server.journal();
  EXPECT_NE(j.back().Error.find("teamed get UUID request: "), std::string::npos) << j.back().Error;
  // The refusal is answered and the session stays open, unlike a checksum mismatch, which ends it.
  EXPECT_FALSE(j.back().Closed);
  EXPECT_TRUE(j.back().Body.empty());
  EXPECT_EQ(j.back().HeaderBytes.size(), kHeaderSize);
}

TEST_F(FaultTest, RepliesAreCompressedOnlyAsTheFrameRuleSays) {
  server.configure([](ServerConfig& c) { c.CompressReplies = true; });
  const struct {
    uint8_t version, opcode;
    bool compressed;
  } cases[] = {
      {12, kOpGetServerProperties, true},  // always, however small
      {4, kOpGetServerProperties, false},  // never below 5
      {12, 64, false},                     // a 36-byte status reply
      {12, kOpLogout, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.opcode));
    server.clearFaults();
    // The status fault reduces each reply to the same short form, so size cannot explain a
    // difference between the cases; only the version and the opcode can.
    server.addFault(Fault{c.opcode, 0, FaultKind::Status, 316});
    RawClient raw(server.port());
    ASSERT_TRUE(raw.login(c.version));
    // Logout is sent without records, while the other requests carry the credentials block.
    const Bytes records = c.opcode == kOpLogout ? Bytes{} : credentialsBlock(server.config(), c.version);
    ASSERT_TRUE(raw.send(requestFrame(c.opcode, records, c.version, 1)));
    auto r = raw.frame();
    ASSERT_TRUE(r);
    EXPECT_EQ(bool(r->at(29) & kFlagCompressed), c.compressed);
  }
}

// With no descriptor left, accept fails until one comes free; the server
// waits between attempts instead of spinning.
TEST_F(FaultTest, AcceptBacksOffWhenOutOfDescriptors) {
  auto openDescriptors = [] {
    std::set<int> open;
    // The listing also contains the descriptor that reads the directory, which closes on return.
    // Both snapshots include it under the same lowest free number, so they are equal once
    // everything else is closed again.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd"))
      open.insert(std::stoi(fd.path().filename().string()));
    return open;
  };
  const std::set<int> open = openDescriptors();
  {
    // Every thread of the server has started before descriptors run out
    // (the sanitizers need some to check a starting thread).
    RawClient warmUp(server.port());
    ASSERT_TRUE(warmUp.login(10));
  }
  // The server may close its end of the warm-up session a little later. Going on before that would
  // free a descriptor under the tight limit and let accept succeed.
  ASSERT_TRUE(eventually([&] { return openDescriptors() == open; }));
  // A new descriptor takes the lowest free number.
  const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // The limit is one above the highest number that may be handed out. If the lowest free number is
  // 9, the limit becomes 10: the client's socket takes 9 and accept finds none left.
  tight.rlim_cur = rlim_t(lowestFree) + 1;  // room for the client's socket only
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The connection can complete in the listen queue before the server accepts it, so the client
  // counts as connected while accept is still failing.
  RawClient client(server.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const uint64_t backoffs = server.acceptBackoffs();
  // The limit is restored before any further assertion, because a failed ASSERT returns at once
  // and would leave the whole process short of descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(client.connected());
  // At least 2 backoffs in 600 ms show that the server keeps trying, and at most 15 mean about 40
  // ms or more between attempts, which rules out spinning.
  EXPECT_GE(backoffs, 2u);
  EXPECT_LE(backoffs, 15u);
  // Descriptors free again: the waiting connection is served.
  auto reply = client.login(10);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at(36), 10);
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
  // Only servers 0, 31 and 63 were contacted, and each holds just its own login. The remainder
  // test picks out 31 and 63, while 0 is named separately.
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(group[i].journal().size(), i % 32 == 31 || i == 0 ? 1u : 0u) << i;
  // A group of 64 was accepted above, and one more is rejected by the constructor itself. The
  // unsuitable listen address below is reported only when start() is called.
  EXPECT_THROW(ServerGroup(65, ServerConfig{}, false), std::invalid_argument);
  ServerConfig remote;
  remote.Listen = {Endpoint{"10.0.0.1", 0}};
  EXPECT_THROW(TestServer(remote).start(), std::runtime_error);
}

}  // namespace
}  // namespace lodestar_test
