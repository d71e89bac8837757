// The executable: starts on given addresses and ports, logs each connection,
// stops cleanly on SIGINT and SIGTERM.
#include <gtest/gtest.h>

#include "support/test_server_program.h"
#include "support/lodestar/ServerTestSupport.h"

namespace lodestar_test {
namespace {

using Process = ServerProcess;

uint16_t portOf(const std::string& listening) {
  return uint16_t(std::stoi(listening.substr(listening.rfind(':') + 1)));
}

TEST(MainTest, ServesLogsAndStopsOnEitherSignal) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Process p({"--listen", "127.0.0.1:0", "--listen", "127.0.0.3:0", "--versions", "5-11"});
    const std::string first = p.line(), second = p.line();
    ASSERT_EQ(first.rfind("listening on 127.0.0.1:", 0), 0u) << first;
    ASSERT_EQ(second.rfind("listening on 127.0.0.3:", 0), 0u) << second;
    {
      RawClient raw(portOf(second), "127.0.0.3");
      ASSERT_TRUE(raw.send(handBuiltLogin(12, 4)));
      auto reply = raw.frame();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->at(36), 11);  // the process's own range
      const std::string conn = p.line();
      EXPECT_EQ(conn.rfind("connection 1 from 127.0.0.", 0), 0u) << conn;
      EXPECT_NE(conn.find(" to 127.0.0.3:"), std::string::npos) << conn;
    }
    EXPECT_EQ(p.line(), "connection 1 closed");
    EXPECT_EQ(p.stop(signal), 0);
    EXPECT_EQ(p.line(), signal == SIGINT ? "stopping on SIGINT" : "stopping on SIGTERM");
    EXPECT_EQ(p.line(), "stopped");
  }
}

// What a store holds and what its data jobs moved, on SIGUSR1 while serving
// and after the objects at the stop.
TEST(MainTest, ReportsItsStoresOnSigusr1AndAtTheStop) {
  Process p({"--listen", "127.0.0.1:0", "--store", "s"});
  ASSERT_EQ(p.line().rfind("listening on 127.0.0.1:", 0), 0u);
  const std::string chunks = "chunks s count 0 bytes 0",
                    jobs = "data jobs s count 0 bytes-written 0 new-chunk-bytes 0 chunk-data-received 0 "
                           "manifest-data-received 0 byte-data-received 0",
                    parents = "parents s open 0";
  ASSERT_TRUE(p.signal(SIGUSR1));
  EXPECT_EQ(p.line(), chunks);
  EXPECT_EQ(p.line(), jobs);
  EXPECT_EQ(p.line(), parents);
  EXPECT_EQ(p.line(), "reported");
  EXPECT_EQ(p.stop(SIGTERM), 0);
  EXPECT_EQ(p.line(), "stopping on SIGTERM");
  EXPECT_EQ(p.line(), chunks);
  EXPECT_EQ(p.line(), jobs);
  EXPECT_EQ(p.line(), parents);
  EXPECT_EQ(p.line(), "stopped");
}

// Seeded objects are listed with their sizes; their bytes come from the
// shared seed (read back by the overlapped-read benchmark).
TEST(MainTest, SeedsObjectsInItsStores) {
  Process p({"--listen", "127.0.0.1:0", "--store", "s", "--object", "s/big:1000003", "--object", "s/empty:0",
             "--object", "s/a/b:c:7"});
  ASSERT_EQ(p.line().rfind("listening on 127.0.0.1:", 0), 0u);
  EXPECT_EQ(p.stop(SIGTERM), 0);
  EXPECT_EQ(p.line(), "stopping on SIGTERM");
  EXPECT_EQ(p.line(), "object s/big size 1000003");
  EXPECT_EQ(p.line(), "object s/empty size 0");
  EXPECT_EQ(p.line(), "object s/a/b:c size 7");
}

// A member's copies of teamed objects, in a teamed store or a plain one.
TEST(MainTest, SeedsTeamedObjects) {
  Process p({"--listen", "127.0.0.1:0", "--teamed-store", "t,uuid=00112233445566778899AABBCCDDEEFF",
             "--teamed-object", "t/a,uuid=0F000000000000000000000000000000,creation=3,state=2", "--store", "s",
             "--teamed-object", "s/b,tags=x+y,meta=0102"});
  ASSERT_EQ(p.line().rfind("listening on 127.0.0.1:", 0), 0u);
  EXPECT_EQ(p.stop(SIGTERM), 0);
  EXPECT_EQ(p.line(), "stopping on SIGTERM");
  EXPECT_EQ(p.line(), "object t/a size 0");
  EXPECT_EQ(p.line(), "object s/b size 0");
}

TEST(MainTest, RefusesBadArgumentsAndForeignAddresses) {
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"--listen", "nowhere"}, 2},
      {{"--versions", "9-4"}, 2},
      {{"--bogus"}, 2},
      {{"--listen", "192.0.2.1:9387"}, 1},
      {{"--secure", "16:10000"}, 2},
      {{"--secure", "32:9999"}, 2},
      {{"--secure", "32:-10000"}, 2},
      {{"--secure", "64"}, 2},
      {{"--store"}, 2},
      {{"--store", ""}, 1},                          // a key the model refuses
      {{"--store", "a", "--store", "a"}, 1},         // the same store twice
      {{"--store", std::string(300, 'k')}, 1},       // longer than a key field
      {{"--object", "s/o:1"}, 2},                               // before a --store of it
      {{"--store", "s", "--object", "s/o"}, 2},                  // no size
      {{"--store", "s", "--object", "s/o:4294967297"}, 2},       // above 4 GiB
      {{"--store", "s", "--object", "s/o:-1"}, 2},
      {{"--store", "s", "--object", "s:1"}, 2},                  // no key
      {{"--store", "s", "--object", "s/:1"}, 1},                 // a key the model refuses
      {{"--store", "s", "--object", "s/o:1", "--object", "s/o:2"}, 1},  // the same object twice
      {{"--fault", "44:2"}, 2},
      {{"--fault", "44:2:vanish"}, 2},
      {{"--fault", "256:1:drop"}, 2},
      {{"--fault", "44:-1:drop"}, 2},
      {{"--fault", "44:1:delay:"}, 2},
      {{"--fault", "44:1:delay:5:6"}, 2},
      {{"--max-open-parents"}, 2},
      {{"--max-open-parents", "4:"}, 2},
      {{"--max-open-parents", "-4"}, 2},
      {{"--max-open-parents", "4:64:1"}, 2},
      {{"--serial"}, 2},
      {{"--serial", ""}, 2},
      {{"--teamed-store", ",index=1"}, 2},                 // no key
      {{"--teamed-store", "t,index=64x"}, 2},
      {{"--teamed-store", "t,members=127.0.0.2:9387"}, 2},  // no data port
      {{"--teamed-store", "t", "--store", "t"}, 1},        // the same store twice
      {{"--teamed-object", "t/o,uuid=00"}, 2},
      {{"--teamed-object", "t/o"}, 2},                                   // before a store of it
      {{"--store", "t", "--teamed-object", "t/o", "--object", "t/o:1"}, 1},  // the same object twice
      {{"--capability-off", "compression"}, 2},
      {{"--bid-space"}, 2},
      {{"--bid-space", "capacity=1,room=2"}, 2},
      {{"--max-write-section"}, 2},
      {{"--max-write-section", "0"}, 2},
      {{"--max-write-section", "4294967296"}, 2},
      {{"--chunk-memory"}, 2},
      {{"--chunk-memory", "64M"}, 2},
      {{"--chunk-memory", "1048577"}, 2},
      {{"--journal"}, 2},
      {{"--journal", "47+"}, 2},
      {{"--journal", "256"}, 2},
      {{"--journal", "47,67"}, 2},
      {{"--clock-offset", "5s"}, 2},
      {{"--clock-offset", "99999999999"}, 2},
  };
  for (const auto& [args, code] : cases) {
    Process p(args);
    EXPECT_EQ(p.line(), "");  // nothing on standard output
    EXPECT_EQ(p.stop(0), code);
  }
}

// Faults from the command line, counted per opcode as addFault() counts them.
TEST(MainTest, FaultsFromTheCommandLine) {
  Process p({"--listen", "127.0.0.1:0", "--fault", "1:2:drop", "--fault", "1:3:status:2"});
  const uint16_t port = portOf(p.line());
  for (uint16_t expected : {0, 0xFFFF, 2}) {
    SCOPED_TRACE(expected);
    RawClient raw(port);
    auto login = raw.login(12);
    if (expected == 0xFFFF) {
      EXPECT_FALSE(login);  // the second login: dropped without a reply
      continue;
    }
    ASSERT_TRUE(login);
    EXPECT_EQ(statusOf(*login), expected);
  }
  EXPECT_EQ(p.stop(SIGTERM), 0);
}

// The requests of the journalled opcodes since the previous report, with
// their records behind the credentials; the next report starts afresh.
TEST(MainTest, JournalsChosenOpcodesInItsReports) {
  Process p({"--listen", "127.0.0.1:0", "--journal", "36+35"});
  const uint16_t port = portOf(p.line());
  const ServerConfig cfg;
  {
    CommandSession session(cfg, port, 12);
    ASSERT_TRUE(session.ready());
  }
  EXPECT_EQ(p.line().rfind("connection 1 from ", 0), 0u);
  EXPECT_EQ(p.line(), "connection 1 closed");
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  const Bytes request = serverPropertiesRequest(cfg, 12, port);
  for (size_t i = credentialsBlock(cfg, 12).size(); i < request.size(); ++i)
    hex += std::string{kDigits[request[i] >> 4], kDigits[request[i] & 15]};
  for (const std::string& expected : {"journal command connection 1 opcode 35 records " + hex, std::string()}) {
    ASSERT_TRUE(p.signal(SIGUSR1));
    if (!expected.empty()) {
      EXPECT_EQ(p.line(), expected);
    }
    EXPECT_EQ(p.line(), "reported");
  }
  EXPECT_EQ(p.stop(SIGTERM), 0);
}

TEST(MainTest, SecureModeFromTheCommandLine) {
  Process p({"--listen", "127.0.0.1:0", "--secure", "48:20000"});
  const uint16_t port = portOf(p.line());
  RawClient raw(port);
  auto login = raw.login(12);
  ASSERT_TRUE(login);
  ASSERT_EQ(login->size(), 114u);
  EXPECT_EQ(getU32At(*login, 42), 48u);     // KeyLength
  EXPECT_EQ(getU32At(*login, 110), 20000u);  // HashingIterations
  const Bytes key(login->begin() + 46, login->begin() + 46 + 48);
  EXPECT_NE(key, Bytes(48, 0));  // a salt of its own
  EXPECT_EQ(p.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace lodestar_test
