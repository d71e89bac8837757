// The server as a strict peer: raw request frames that break the wire
// layout, each refused as the server's README says, with the reason in the
// journal and the refused body not kept.
#include <gtest/gtest.h>

#include "CommandHandlers.h"
#include "DataHandlers.h"
#include "support/lodestar/ServerDataTestSupport.h"
#include "support/test_server_program.h"
#include "support/lodestar/ServerTestSupport.h"

namespace lodestar_test {
namespace {

struct Ctx {
  ServerConfig cfg;
  uint16_t port;
};

Bytes loginWith(const std::function<void(Bytes&)>& spoil) {
  Bytes f = handBuiltLogin(12, 4);
  spoil(f);
  // The checksum of the spoiled bytes, so that only the spoiling is wrong.
  Header h = parseHeader(f);
  h.Checksum = frameChecksum(std::span<const uint8_t>(f).first(kHeaderSize),
                             std::span<const uint8_t>(f).subspan(kHeaderSize), {}, 0);
  putHeader(f, h);
  return f;
}

// A request of the session's version with the header spoiled after framing
// and the checksum made again.
Bytes withHeader(Bytes f, uint8_t version, const std::function<void(Header&)>& spoil) {
  Header h = parseHeader(f);
  spoil(h);
  putHeader(f, h);
  const size_t bodyEnd = f.size() - h.PayloadSize;
  h.Checksum = frameChecksum(std::span<const uint8_t>(f).first(kHeaderSize),
                             std::span<const uint8_t>(f).subspan(kHeaderSize, bodyEnd - kHeaderSize),
                             std::span<const uint8_t>(f).subspan(bodyEnd), version);
  putHeader(f, h);
  return f;
}

// GetServerProperties records after the credentials, field by field.
Bytes propertiesRecords(const std::string& hooks, const std::string& address, uint16_t port, uint8_t version,
                        uint64_t mask = 0, std::string_view software = kClientSoftwareVersion) {
  Bytes r;
  WireWriter w(r);
  w.string(software).string(hooks);
  if (version >= 6) w.string(address).u16(port);
  if (version >= 9) w.u64(mask);
  return r;
}

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An object operation's request: the credentials, then the records.
std::function<Bytes(const Ctx&)> objectOp(uint8_t opcode, uint8_t v, std::function<void(WireWriter&)> records) {
  return [=](const Ctx& c) {
    Bytes r = credentialsBlock(c.cfg, v);
    WireWriter w(r);
    records(w);
    return requestFrame(opcode, r, v, 1);
  };
}

Bytes filterBytes(uint8_t v) {
  Bytes f;
  writeObjectListFilter(f, {}, v);
  return f;
}

Bytes teamingBytes() {
  Bytes t;
  writeObjectTeaming(t, {});
  return t;
}

// The read at open naming another build than the client's: refused with
// status 2, whichever server serves it.
struct ForeignSoftware {
  const char* what;
  uint8_t version;
  const char* software;
  const char* reason;
};
constexpr ForeignSoftware kForeignSoftwareAtOpen[] = {
    {"another software version at open", 12, "5.2.0-test", "software version \"5.2.0-test\""},
    {"no software version at open", 5, "", "software version \"\""},
    {"software version of another build at open", 9, "5.2.0-202604071438-46a85c79-RHEL-x86_64", "software version"},
};

// That read, the connection's first request after the login.
Bytes propertiesReadAtOpen(const ServerConfig& cfg, uint16_t port, const ForeignSoftware& c) {
  const Bytes records = propertiesRecords(std::string(15, '-'), "127.0.0.1", port, c.version, 0, c.software);
  return requestFrame(35, join(credentialsBlock(cfg, c.version), records), c.version, 1);
}

struct Refusal {
  const char* what;
  uint8_t version;  // 0: the frame is the connection's first
  std::function<Bytes(const Ctx&)> frame;
  std::optional<uint16_t> status;  // none: the link closes without a reply
  bool closesAfterStatus;
  const char* reason;  // within the journal's Error
};

TEST(StrictPeerTest, MalformedRequestsAreRefusedAsDocumented) {
  TestServer server;
  server.start();
  ASSERT_EQ(server.model().createStore("store"), kStatusOk);
  const Ctx base{server.config(), server.port()};
  const std::string hooksNone(15, '-');
  const auto gsp = [&](uint8_t v, const Bytes& records, uint32_t exchId = 1) {
    return [=](const Ctx& c) { return requestFrame(35, join(credentialsBlock(c.cfg, v), records), v, exchId); };
  };
  std::vector<Refusal> cases = {
      // The login.
      {"login of 101 bytes", 0, [](const Ctx&) { return loginWith([](Bytes& f) { f.pop_back(), putU32At(f, 16, 101); }); },
       {}, false, "login frame of 101 bytes"},
      {"login byte 35", 0, [](const Ctx&) { return loginWith([](Bytes& f) { f[35] = 1; }); }, 2, true,
       "login byte 35 not zero"},
      {"login byte 37", 0, [](const Ctx&) { return loginWith([](Bytes& f) { f[37] = 1; }); }, 2, true,
       "login byte 37 not zero"},
      {"login trailing zeros", 0, [](const Ctx&) { return loginWith([](Bytes& f) { f[101] = 1; }); }, 2, true,
       "login bytes 38 to 101"},
      {"login exchange id 7", 0, [](const Ctx&) { return loginWith([](Bytes& f) { putU32At(f, 24, 7); }); }, {},
       false, "exchange id 7, expected 0"},
      {"login with checksums off", 0, [](const Ctx&) { return loginWith([](Bytes& f) { f[29] = kFlagChecksumsOff; }); },
       {}, false, "flags on a login frame"},
      {"login with a payload id", 0, [](const Ctx&) { return loginWith([](Bytes& f) { f[28] = 1; }); }, {}, false,
       "payload id or payload on a login frame"},
      {"request before the login", 0, [](const Ctx&) { return loginWith([](Bytes& f) { f[32] = 35; }); }, {}, false,
       "before the login"},
      // Frame headers of a session.
      {"exchange id skips one", 10, gsp(10, {}, 2), {}, false, "exchange id 2, expected 1"},
      {"exchange id repeats", 10, gsp(10, {}, 0), {}, false, "exchange id 0, expected 1"},
      {"payload id on a command request", 10,
       [](const Ctx&) { return withHeader(requestFrame(35, {}, 10, 1), 10, [](Header& h) { h.PayId = 3; }); }, {},
       false, "payload id 3 on a command request"},
      {"payload on a command request", 10,
       [](const Ctx&) {
         Bytes f = requestFrame(35, {}, 10, 1);
         f.push_back(0);
         return withHeader(f, 10, [](Header& h) {
           h.FrameSize += 1;
           h.PayloadSize = 1;
         });
       },
       {}, false, "payload on a command request"},
      {"checksums off at version 7", 7, [](const Ctx&) { return requestFrame(35, {}, 7, 1, false, true); }, {}, false,
       "checksums-off flag below version 8"},
      {"compressed at version 4", 4, [](const Ctx&) { return requestFrame(35, {}, 4, 1, true); }, {}, false,
       "compressed below version 5"},
      {"response flag", 10,
       [](const Ctx&) {
         Bytes f = requestFrame(35, {}, 10, 1);
         f[33] = 1;
         return withHeader(f, 10, [](Header&) {});
       },
       {}, false, "response flag"},
      {"second login", 10, [](const Ctx&) { return handBuiltLogin(10, 4, 1); }, {}, false, "protocol version 0"},
      // Credentials and GetServerProperties.
      {"credentials of version 11 at 10", 10,
       [](const Ctx& c) {
         return requestFrame(35, join(credentialsBlock(c.cfg, 11), propertiesRecords("---------------", "127.0.0.1",
                                                                                      c.port, 10)),
                             10, 1);
       },
       2, false, "credentials"},
      {"hooks string without its value", 10,
       [&](const Ctx& c) { return gsp(10, propertiesRecords("+--------------", "127.0.0.1", c.port, 10))(c); }, 2,
       false, "hooks string"},
      {"hooks value in upper case", 10,
       [&](const Ctx& c) {
         return gsp(10, propertiesRecords("+--------------00000000000000FF", "127.0.0.1", c.port, 10))(c);
       },
       2, false, "hooks string"},
      {"hooks value zero", 10,
       [&](const Ctx& c) {
         return gsp(10, propertiesRecords("-+-------------0000000000000000", "127.0.0.1", c.port, 10))(c);
       },
       2, false, "hooks string"},
      {"connected port", 10,
       [&](const Ctx& c) { return gsp(10, propertiesRecords(hooksNone, "127.0.0.1", uint16_t(c.port + 1), 10))(c); }, 2,
       false, "connected address"},
      {"connected address", 10,
       [&](const Ctx& c) { return gsp(10, propertiesRecords(hooksNone, "127.0.0.2", c.port, 10))(c); }, 2, false,
       "connected address"},
      {"member mask on the read at open", 9,
       [&](const Ctx& c) { return gsp(9, propertiesRecords(hooksNone, "127.0.0.1", c.port, 9, 1))(c); }, 2, false,
       "member bit mask"},
      {"address at version 5", 5,
       [&](const Ctx& c) { return gsp(5, propertiesRecords(hooksNone, "127.0.0.1", c.port, 6))(c); }, 2, false,
       "bytes after the records"},
      {"no bit mask at version 9", 9,
       [&](const Ctx& c) { return gsp(9, propertiesRecords(hooksNone, "127.0.0.1", c.port, 8))(c); }, 2, false,
       "server properties request"},
      // Logout and opcodes.
      {"logout of 35 bytes", 10, [](const Ctx&) { return requestFrame(kOpLogout, {0}, 10, 1); }, 2, true,
       "logout body of 3 bytes"},
      {"count at version 4", 4,
       [](const Ctx& c) { return requestFrame(kOpListObjectsCount, credentialsBlock(c.cfg, 4), 4, 1); }, 316, false,
       "opcode 50 does not exist at version 4"},
      {"set properties at version 4", 4,
       [](const Ctx& c) { return requestFrame(kOpSetServerProperties, credentialsBlock(c.cfg, 4), 4, 1); }, 316,
       false, "opcode 54 does not exist at version 4"},
      {"opcode 64 at version 5", 5, [](const Ctx& c) { return requestFrame(64, credentialsBlock(c.cfg, 5), 5, 1); },
       316, false, "opcode 64 does not exist at version 5"},
      // Object operations.
      {"increasing order at version 4", 4,
       objectOp(kOpListObjects, 4,
                [](WireWriter& w) {
                  w.string("store").u32(objectListFilterSize(4)).bytes(filterBytes(4));
                  w.u8(1).u8(1).u32(10).u32(0).u32(8).u64(0);
                }),
       2105, false, "increasing order below version 5"},
      {"list handle of version 5 at 7", 7,
       objectOp(kOpListObjects, 7,
                [](WireWriter& w) {
                  w.string("store").u32(objectListFilterSize(7)).bytes(filterBytes(7));
                  w.u8(0).u8(0).u32(10).u32(0).u32(16).u64(0).u64(0);
                }),
       2, false, "list handle size 16, expected 37"},
      {"meta above the maximum", 5,
       objectOp(kOpCreateObject, 5,
                [max = base.cfg.Properties.Capabilities.MaximumMetadataSizePerObject](WireWriter& w) {
                  w.string("store").string("o").u32(5).u8(0).u32(0).string("", 512);
                  w.u32(uint32_t(max + 1)).zeros(size_t(max + 1));
                }),
       2306, false, "meta of 65537 bytes"},
      {"meta size beyond the frame", 5,
       objectOp(kOpCreateObject, 5,
                [](WireWriter& w) {
                  w.string("store").string("o").u32(5).u8(0).u32(0).string("", 512).u32(0xFFFFFFF0);
                }),
       2, false, "create object request"},
      {"dedupe mode 3", 5,
       objectOp(kOpCreateObject, 5,
                [](WireWriter& w) { w.string("store").string("o").u32(5).u8(3).u32(0).string("", 512).u32(0); }),
       2303, false, "storage mode 3"},
      {"team member change 6", 6,
       objectOp(kOpDeleteObject, 6,
                [](WireWriter& w) { w.string("store").string("o").u32(92).bytes(teamingBytes()).u8(6); }),
       2311, false, "team member change 6"},
      {"teaming record of 91 bytes", 6,
       objectOp(kOpDeleteObject, 6,
                [](WireWriter& w) { w.string("store").string("o").u32(91).bytes(teamingBytes()).u8(3); }),
       2, false, "object teaming size 91"},
      {"key without its terminating zero", 7,
       objectOp(kOpDeleteObject, 7,
                [](WireWriter& w) {
                  w.string("store").u32(1).u8('k').zeros(254).u8('x').u32(92).bytes(teamingBytes()).u8(3);
                }),
       2, false, "string field"},
  };
  // The read at open carries the client's build, nothing else.
  for (const auto& f : kForeignSoftwareAtOpen)
    cases.push_back({f.what, f.version, [f](const Ctx& c) { return propertiesReadAtOpen(c.cfg, c.port, f); }, 2,
                     false, f.reason});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient raw(server.port());
    if (c.version) {
      auto login = raw.login(c.version);
      ASSERT_TRUE(login);
      ASSERT_EQ(statusOf(*login), 0);
    }
    const Ctx ctx{server.config(), server.port()};
    ASSERT_TRUE(raw.send(c.frame(ctx)));
    if (c.status) {
      auto r = raw.frame();
      ASSERT_TRUE(r);
      EXPECT_EQ(statusOf(*r), *c.status);
      EXPECT_EQ(r->size(), 36u);  // a refusal carries nothing after the status
    }
    if (!c.status || c.closesAfterStatus) {
      raw.finishSending();
      EXPECT_TRUE(raw.rest().empty());
    } else {
      // The session goes on: the next request in sequence is served.
      const uint8_t v = c.version;
      ASSERT_TRUE(raw.send(requestFrame(
          35, join(credentialsBlock(ctx.cfg, v), propertiesRecords(hooksNone, "127.0.0.1", ctx.port, v)), v, 2)));
      auto next = raw.frame();
      ASSERT_TRUE(next);
      EXPECT_EQ(statusOf(plainReply(*next)), 0);
    }
    ASSERT_TRUE(eventually([&] {
      auto j = server.journal();
      return std::any_of(j.begin(), j.end(), [&](const JournalEntry& e) { return !e.Error.empty(); });
    }));
    const auto j = server.journal();
    const auto refused =
        std::find_if(j.rbegin(), j.rend(), [](const JournalEntry& e) { return !e.Error.empty(); });
    ASSERT_NE(refused, j.rend());
    EXPECT_NE(refused->Error.find(c.reason), std::string::npos) << refused->Error;
    EXPECT_EQ(refused->Closed, !c.status);
    EXPECT_TRUE(refused->Body.empty());
    EXPECT_EQ(refused->HeaderBytes.size(), kHeaderSize);
    server.clearJournal();
  }
}

TEST(StrictPeerTest, WellFormedPropertiesReadsAreServed) {
  TestServer server;
  server.start();
  // Hooks 0 and 14 set; later reads may name members and another software version.
  const std::string hooks = "+-------------+" + std::string(14, '0') + "ff" + std::string(15, '0') + "1";
  EXPECT_TRUE(validHooksString(hooks));
  EXPECT_TRUE(validHooksString(std::string(15, '-')));
  EXPECT_FALSE(validHooksString(std::string(14, '-')));
  RawClient raw(server.port());
  ASSERT_TRUE(raw.login(12));
  const ServerConfig cfg = server.config();
  for (uint32_t exchId : {1u, 2u}) {
    const uint64_t mask = exchId == 1 ? 0 : 0x8000000000000005ull;
    // After the read at open, the software version is the caller's.
    const std::string_view software = exchId == 1 ? kClientSoftwareVersion : "5.2.0-test";
    ASSERT_TRUE(raw.send(requestFrame(
        35, join(credentialsBlock(cfg, 12), propertiesRecords(hooks, "127.0.0.1", server.port(), 12, mask, software)),
        12, exchId)));
    auto r = raw.frame();
    ASSERT_TRUE(r);
    EXPECT_EQ(statusOf(*r), 0);
  }
  for (const auto& e : server.journal()) EXPECT_TRUE(e.Error.empty()) << e.Error;
}

// Overlapped reads. A client sends them back to back and reads the replies
// later; requests that came in one write are all in the server's hands
// before it answers the first, so it sees as many unanswered as the client
// has in flight: as many as the seek agreed, and nothing else among them.

// A job reading "object" overlapped, with inFlight agreed at the seek.
void seekOverlapped(DataClient& d, uint32_t inFlight) {
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(d.version()))->status(), 0);
  Bytes records;
  WireWriter(records).u8(0).u8(0).u32(1 << 20).u32(inFlight);
  auto agreed = d.call(kOpSeekToReadOverlapped, records);
  ASSERT_TRUE(agreed);
  ASSERT_EQ(agreed->status(), 0);
  ASSERT_EQ(getU32At(agreed->Frame, 40), inFlight);
}
Bytes overlappedRead(uint32_t slot) {
  Bytes r;
  WireWriter(r).u32(280).string("object").u32(16).u64(slot * 100).u64(100).u32(slot);
  return r;
}
// The next overlapped reads of these slots in one write.
bool sendReads(DataClient& d, std::initializer_list<uint32_t> slots) {
  Bytes all;
  for (uint32_t slot : slots) all = join(all, d.next(kOpReadOverlapped, overlappedRead(slot)));
  return d.raw().send(all);
}
// payload: what the object holds at the slot's 100 bytes.
void expectRead(DataClient& d, uint32_t slot, size_t payload) {
  auto r = d.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 0);
  ASSERT_EQ(r->Frame.size(), 46u);
  EXPECT_EQ(getU32At(r->Frame, 36), slot);
  EXPECT_EQ(r->Payload.size(), payload);
}
void expectRefusal(DataClient& d, uint8_t opcode, uint16_t status) {
  auto r = d.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Frame[32], opcode);
  EXPECT_EQ(r->status(), status);
  EXPECT_EQ(r->Frame.size(), 36u);
}

// With 2 agreed in flight, one read more than agreed is refused in its turn,
// after the replies before it; once the replies are out the session goes on.
constexpr uint32_t kBeyondAgreedInFlight = 2;
constexpr char kBeyondAgreed[] = "overlapped read beyond the 2 agreed in flight";
void readOneBeyondTheAgreedNumber(DataClient& d, size_t payload) {
  // As many as agreed: served.
  ASSERT_TRUE(sendReads(d, {0, 1}));
  expectRead(d, 0, payload);
  expectRead(d, 1, payload);
  ASSERT_TRUE(sendReads(d, {2, 3, 4}));
  expectRead(d, 2, payload);
  expectRead(d, 3, payload);
  expectRefusal(d, kOpReadOverlapped, 2615);
  ASSERT_TRUE(sendReads(d, {5}));
  expectRead(d, 5, payload);
}

// A properties read behind an unanswered read is refused with status 2; with
// every reply out, the same read is served.
constexpr char kOtherWhileUnanswered[] = "opcode 38 while 1 overlapped reads are unanswered";
void readPropertiesBehindARead(DataClient& d, const ServerConfig& cfg, uint16_t port, size_t payload) {
  Bytes props = serverPropertiesRequest(cfg, d.version(), port);
  props.erase(props.begin(), props.begin() + 4 + credentialsSecureModeSize(d.version()));
  const Bytes first = d.next(kOpReadOverlapped, overlappedRead(0));
  ASSERT_TRUE(d.raw().send(join(first, d.next(kOpDataGetServerProperties, props))));
  expectRead(d, 0, payload);
  expectRefusal(d, kOpDataGetServerProperties, 2);
  auto again = d.call(kOpDataGetServerProperties, props);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status(), 0);
}

class OverlappedReadStrictness : public DataServerTest {
 protected:
  void seek(DataClient& d, uint32_t inFlight) {
    fill("object", 0, chunkOf(3, 4096));
    seekOverlapped(d, inFlight);
  }
  // The one refusal in the journal, with its reason.
  void expectJournalled(const std::string& reason) {
    const auto j = server.journal();
    std::vector<JournalEntry> refused;
    std::copy_if(j.begin(), j.end(), std::back_inserter(refused), [](auto& e) { return !e.Error.empty(); });
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].Error.find(reason), std::string::npos) << refused[0].Error;
    EXPECT_FALSE(refused[0].Closed);
    EXPECT_TRUE(refused[0].Body.empty());
  }
};

TEST_F(OverlappedReadStrictness, OneReadBeyondTheAgreedNumberInFlightIsRefused) {
  DataClient d(server, 12);
  ASSERT_NO_FATAL_FAILURE(seek(d, kBeyondAgreedInFlight));
  readOneBeyondTheAgreedNumber(d, 100);
  expectJournalled(kBeyondAgreed);
}

TEST_F(OverlappedReadStrictness, NothingElseWhileReadsAreUnanswered) {
  DataClient d(server, 12);
  ASSERT_NO_FATAL_FAILURE(seek(d, 4));
  readPropertiesBehindARead(d, server.config(), server.port(), 100);
  expectJournalled(kOtherWhileUnanswered);
}

// The same refusals from the test server program, over its socket: the
// statuses of the replies, and the one line per refused request it prints.
class ProgramStrictness : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string listening = program.line(10000);
    ASSERT_EQ(listening.rfind("listening on 127.0.0.1:", 0), 0u) << listening;
    port = uint16_t(std::stoi(listening.substr(listening.rfind(':') + 1)));
  }
  // "object" created in "store" through a command session; reads of it
  // find nothing, so their payloads are empty.
  void createObject() {
    CommandSession s(cfg, port, 12);
    ASSERT_TRUE(s.ready());
    auto created = s.call(kOpCreateObject, createObjectRecords(12, "store", "object", "", {}));
    ASSERT_TRUE(created);
    ASSERT_EQ(statusOf(*created), 0);
  }
  // The one refusal printed since the last check, with its status and reason.
  void expectPrinted(uint16_t status, const std::string& reason) {
    std::vector<std::string> refused;
    for (std::string l = program.line(500); !l.empty(); l = program.line(500))
      if (l.find("refused") != std::string::npos) refused.push_back(l);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("request refused with status " + std::to_string(status) + ": " + reason),
              std::string::npos)
        << refused[0];
  }
  ServerProcess program{{"--listen", "127.0.0.1:0", "--store", "store"}};
  const ServerConfig cfg;  // the program's credentials, as no argument changes them
  uint16_t port = 0;
};

TEST_F(ProgramStrictness, ReadAtOpenOfAnotherBuildIsRefused) {
  for (const auto& c : kForeignSoftwareAtOpen) {
    SCOPED_TRACE(c.what);
    RawClient raw(port);
    auto login = raw.login(c.version);
    ASSERT_TRUE(login);
    ASSERT_EQ(statusOf(*login), 0);
    ASSERT_TRUE(raw.send(propertiesReadAtOpen(cfg, port, c)));
    auto r = raw.frame();
    ASSERT_TRUE(r);
    EXPECT_EQ(statusOf(*r), 2);
    EXPECT_EQ(r->size(), 36u);
    expectPrinted(2, c.reason);
  }
}

TEST_F(ProgramStrictness, OneReadBeyondTheAgreedNumberInFlightIsRefused) {
  ASSERT_NO_FATAL_FAILURE(createObject());
  DataClient d(cfg, port, 12);
  ASSERT_NO_FATAL_FAILURE(seekOverlapped(d, kBeyondAgreedInFlight));
  readOneBeyondTheAgreedNumber(d, 0);
  expectPrinted(2615, kBeyondAgreed);
}

TEST_F(ProgramStrictness, NothingElseWhileReadsAreUnanswered) {
  ASSERT_NO_FATAL_FAILURE(createObject());
  DataClient d(cfg, port, 12);
  ASSERT_NO_FATAL_FAILURE(seekOverlapped(d, 4));
  readPropertiesBehindARead(d, cfg, port, 0);
  expectPrinted(2, kOtherWhileUnanswered);
}

}  // namespace
}  // namespace lodestar_test
