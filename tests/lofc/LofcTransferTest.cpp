// Connections and data transfer against the simulated target: the vendor
// command bytes, the TCP layer's "LOFC-" links, port choice and load
// balancing, flow control, reconnection and every failure path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"
#include "LofcTestSupport.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/Tcp.h"

namespace lofc_sim {
namespace {

// Reads four bytes, high byte first: 00 08 00 00 gives 524288. The caller must make sure that at +
// 3 is inside the vector.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Picks requests by their first two command bytes and keeps their order. The pairs used below are
// A3 3F for connect, A4 3F for disconnect, A4 5F for send, A3 5F for receive and A3 7F for
// parameters. Commands shorter than two bytes are passed over.
std::vector<Request> only(const std::vector<Request>& all, uint8_t op, uint8_t service) {
  std::vector<Request> out;
  for (const Request& r : all)
    if (r.cdb.size() >= 2 && r.cdb[0] == op && r.cdb[1] == service) out.push_back(r);
  return out;
}

class LofcTransfer : public SimTest {
 protected:
  void SetUp() override { sim.receiveWaitLimitMs = 200; }
  // Sends data and reads it back from the echo.
  void echo(lodsock* sock, const std::vector<uint8_t>& data) {
    // A failed ASSERT here leaves only this helper; the calling test goes on. The receive must
    // fill the whole buffer in one call, however many packets that takes.
    ASSERT_EQ(lodestar_send(sock, data.data(), uint32_t(data.size())), int(data.size()))
        << std::hex << lodestar_get_error(sock);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(lodestar_recv(sock, back.data(), uint32_t(back.size()), 0, 14400), int(back.size()))
        << std::hex << lodestar_get_error(sock);
    EXPECT_TRUE(back == data);
  }
};

// Follows one connection through plain, CRC and reduced-window transfers. The recorded requests
// are cleared before each phase, so index 0 is that phase's first command.
TEST_F(LofcTransfer, VendorCommandBytesAndRequestHeaders) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-1");
  lodsock* sock = connected("LOFC-1");
  const auto connects = only(sim.requests(), 0xA3, 0x3F);
  ASSERT_EQ(connects.size(), 1u);
  // One node: forced (no 0x40); domain 2 (0x01); CID 0; port 9387; protocol 1; minor 42; allocation 10.
  EXPECT_EQ(connects[0].cdb, (std::vector<uint8_t>{0xA3, 0x3F, 0x01, 0, 0, 0x24, 0xAB, 1, 42, 10, 0, 0, 0, 0, 0, 0}));
  // The header must agree with the command: dxfer_len is the same 10 that the command gives as its
  // allocation.
  const sg_io_hdr_t& h = connects[0].header;
  EXPECT_EQ(h.interface_id, 'S');
  EXPECT_EQ(h.dxfer_direction, SG_DXFER_FROM_DEV);
  EXPECT_EQ(h.cmd_len, 16);
  EXPECT_EQ(h.mx_sb_len, 255);
  EXPECT_EQ(h.dxfer_len, 10u);
  EXPECT_EQ(h.timeout, 60000u);
  EXPECT_EQ(h.flags, 2u);

  sim.clearRequests();
  const auto data = pattern(1 << 20, 1);
  echo(sock, data);
  auto sends = only(sim.requests(), 0xA4, 0x5F);
  // 1 MiB is 1048576 bytes, two packets of 524288.
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].cdb[2], 0x04 | 0x10);  // first, more follow
  EXPECT_EQ(sends[1].cdb[2], 0x00);         // last
  // Bytes 3 and 4 hold the connection id, high byte first: 0x101, or 257. The connect sent 0 there
  // because no id had been given yet.
  EXPECT_EQ(sends[0].cdb[3] << 8 | sends[0].cdb[4], 0x101);
  EXPECT_EQ(sends[0].cdb[5], 7);  // Tx sequence from the connect reply
  EXPECT_EQ(sends[1].cdb[5], 8);
  EXPECT_EQ(be32(sends[0].cdb, 6), 524288u);
  EXPECT_EQ(sends[0].header.dxfer_direction, SG_DXFER_TO_DEV);
  EXPECT_EQ(sends[0].header.timeout, 120000u);
  auto receives = only(sim.requests(), 0xA3, 0x5F);
  ASSERT_GE(receives.size(), 2u);
  // Receives number their packets separately from sends, starting at 0.
  EXPECT_EQ(receives[0].cdb[2], 0);
  EXPECT_EQ(receives[0].cdb[5], 0);
  EXPECT_EQ(receives[1].cdb[5], 1);
  EXPECT_EQ(be32(receives[0].cdb, 6), 524288u);
  // The call allowed 14400, but one command asks the target to wait 90 at most; longer waits are
  // made of several receives.
  EXPECT_EQ(receives[0].cdb[10], 90);
  EXPECT_EQ(receives[0].header.timeout, 180000u);

  // With CRC32C: the send carries the packet's CRC, the next receive the last one received.
  lodestar_modify_options(sock, LODESTAR_OPTION_CRC32C, 0);
  sim.clearRequests();
  echo(sock, data);
  sends = only(sim.requests(), 0xA4, 0x5F);
  receives = only(sim.requests(), 0xA3, 0x5F);
  ASSERT_EQ(sends.size(), 2u);
  // 0x20 marks that bytes 6 to 9 carry the CRC, where the plain send above had the length.
  EXPECT_EQ(sends[0].cdb[2], 0x04 | 0x10 | 0x20);
  EXPECT_EQ(be32(sends[0].cdb, 6), crc32c(data.data(), 524288));
  ASSERT_EQ(receives.size(), 2u);
  // 0x10 alone asks for CRCs with none to hand back yet. The second receive adds 0x20, since its
  // bytes 6 to 9 now return the CRC of the first packet.
  EXPECT_EQ(receives[0].cdb[2], 0x10);
  EXPECT_EQ(receives[1].cdb[2], 0x30);
  EXPECT_EQ(be32(receives[1].cdb, 6), crc32c(data.data(), 524288));

  // A window change makes the client ask for the parameters, then cut smaller packets.
  sim.window = 262144;
  // Changing sim.window does not reach the client by itself. The refused send is what makes it
  // ask, and 1048576 / 262144 then gives four packets.
  sim.addFault({.command = Command::Send, .checkCondition = 0xCA0E});
  sim.clearRequests();
  echo(sock, data);
  const auto parameters = only(sim.requests(), 0xA3, 0x7F);
  ASSERT_EQ(parameters.size(), 1u);
  EXPECT_EQ(parameters[0].cdb, (std::vector<uint8_t>{0xA3, 0x7F, 0, 0x01, 0x01, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(only(sim.requests(), 0xA4, 0x5F).size(), 5u);  // the refused one and four of 256 KiB
  EXPECT_EQ(sim.protocolErrors(), 0u);
  EXPECT_EQ(lodestar_close(sock), 0);
  const auto disconnects = only(sim.requests(), 0xA4, 0x3F);
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0].cdb[3] << 8 | disconnects[0].cdb[4], 0x101);
}

// LodN 1 adds 0x80 to both the connect and the send. Two different node names make the first
// connect an unforced one, marked 0x40.
TEST_F(LofcTransfer, LodNOneAndTwoNodesMarkTheirCommands) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-1", 1);
  addPort("sg1", 0xB0, 0xB1, "LOFC-1", 1);
  lodsock* sock = connected("LOFC-1");
  const auto connects = only(sim.requests(), 0xA3, 0x3F);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].cdb[2], 0x80 | 0x40 | 0x01);  // LodN 1, two nodes: not forced
  sim.clearRequests();
  const uint8_t byte = 0x5A;
  ASSERT_EQ(lodestar_send(sock, &byte, 1), 1);
  // A single packet is both first and last, so it has 0x04 without the 0x10 for more to follow.
  ASSERT_EQ(only(sim.requests(), 0xA4, 0x5F).at(0).cdb[2], 0x80 | 0x04);
  // A send of no bytes succeeds and returns 0.
  EXPECT_EQ(lodestar_send(sock, &byte, 0), 0);
  lodestar_close(sock);
}

// An alias works as a name only while one target has it: "backup" connects, "shared" belongs to
// two targets and fails with 0x8008, and a name that matches nothing fails with 0x8004.
TEST_F(LofcTransfer, TargetsAreFoundByIdentifierOrUniqueAlias) {
  Instance a{"LOFC-1", "backup", 0x83, 0, 0};
  Instance b{"LOFC-2", "shared", 0x83, 0, 0};
  Instance c{"LOFC-3", "shared", 0x83, 0, 0};
  sim.addDevice("sg0", 0xA0, 0xA1, {a});
  sim.addDevice("sg1", 0xB0, 0xB1, {b});
  sim.addDevice("sg2", 0xC0, 0xC1, {c});
  sim.window = 1048576;  // more than a packet may carry
  lodsock* sock = connected("backup");
  EXPECT_STREQ(sock->connected->identifier, "LOFC-1");
  // The target offers 1048576, but the socket caps its window at 524288.
  EXPECT_EQ(sock->window, 524288u);
  EXPECT_EQ(sock->targets->next, nullptr);  // only the connected target is kept
  lodestar_close(sock);
  const struct {
    const char* name;
    int code;
  } failures[] = {{"shared", 0x8008}, {"LOFC-none", 0x8004}};
  for (const auto& f : failures) {
    sock = socket();
    // Counted after the socket is made, so a scan done while creating it is not mistaken for the
    // one made by the connect.
    const uint32_t scans = sim.scans();
    EXPECT_EQ(lodestar_connect(sock, f.name, 9387), -1);
    EXPECT_EQ(lodestar_get_error(sock), f.code) << f.name;
    EXPECT_EQ(sim.scans(), scans + 1) << f.name;  // one scan, then the failure
    lodestar_close(sock);
  }
}

TEST_F(LofcTransfer, ConnectRepliesAreChecked) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-1");
  sim.window = 4096;
  // The length decides how much of the reply can be used. Ten bytes include a window, seven or
  // five still connect without one, and four are too few. A full reply with version 2 is refused
  // because of the version alone.
  const struct {
    size_t bytes;
    uint8_t version;
    int code;          // 0: connected
    uint32_t window;   // when connected
  } cases[] = {
      {10, 1, 0, 4096},
      {7, 1, 0, 524288},  // no window in the reply: the socket keeps its own
      {5, 1, 0, 524288},
      {4, 1, 0x8015, 0},
      {10, 2, 0x8014, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    sim.connectReplyBytes = c.bytes;
    sim.connectVersion = c.version;
    // A new socket for each case, so the window of 4096 from the first one cannot show up where
    // 524288 is expected.
    lodsock* sock = socket();
    EXPECT_EQ(lodestar_connect(sock, "LOFC-1", 9387), c.code ? -1 : 0);
    if (c.code == 0)
      EXPECT_EQ(sock->window, c.window);
    else
      EXPECT_EQ(lodestar_get_error(sock), c.code);
    lodestar_close(sock);
  }
}

// Level 2 has to run before level 3. Both sockets write to the same captured log, which is not
// emptied in between, so a history line from level 3 would still be found afterwards.
TEST_F(LofcTransfer, CloseReportsTheCommandHistoryFromLevelThree) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-1");
  for (int level : {2, 3}) {
    lodsock* sock = lodestar_socket(2, 1, 0, log.context(), level);
    ASSERT_EQ(lodestar_connect(sock, "LOFC-1", 9387), 0);
    const uint8_t byte = 1;
    ASSERT_EQ(lodestar_send(sock, &byte, 1), 1);
    ASSERT_EQ(lodestar_close(sock), 0);
    EXPECT_EQ(log.contains("History:"), level == 3) << level;
  }
  // Bytes 3 and 4 are 01 02 because this is the test's second connection; the first had 01 01. The
  // 07 is the first send sequence and the length is the one byte sent.
  EXPECT_TRUE(log.contains(": A4 5F 04 01 02 07 00 00 00 01 00 00 Length:00000001 error:0000"));
}

// sg0 and sg1 are two ports of node 0xA0, and sg2 is the only port of node 0xB0. All three refuse
// unforced connects, so there are two unforced tries, one per node, and a forced one that
// succeeds.
TEST_F(LofcTransfer, SwitchPortRequestSkipsTheNodeUntilTheForcedPass) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-1").refuseUnforced = true;
  addPort("sg1", 0xA0, 0xA2, "LOFC-1").refuseUnforced = true;
  addPort("sg2", 0xB0, 0xB1, "LOFC-1").refuseUnforced = true;
  lodsock* sock = connected("LOFC-1");
  const auto connects = only(sim.requests(), 0xA3, 0x3F);
  // One unforced try per node (the node's other port is skipped), then forced.
  ASSERT_EQ(connects.size(), 3u);
  EXPECT_TRUE(connects[0].cdb[2] & 0x40);
  EXPECT_TRUE(connects[1].cdb[2] & 0x40);
  // Exactly one of the first two tries went to sg2. Which came first depends on the port choice,
  // so the order is left open.
  EXPECT_NE(connects[0].device == "/dev/sg2", connects[1].device == "/dev/sg2");
  EXPECT_FALSE(connects[2].cdb[2] & 0x40);
  EXPECT_TRUE(log.contains("Retrying with force=true"));
  echo(sock, pattern(1000, 2));
  lodestar_close(sock);
}

TEST_F(LofcTransfer, RandomStartPortIsTriedLast) {
  for (const char* name : {"sg0", "sg1", "sg2"}) addPort(name, 0xA0, 0xA1, "LOFC-1");
  unsigned int seed = 99;
  // Repeats the draw with the same generator and seed, to know which of the three ports to leave
  // usable.
  const unsigned int drawn = unsigned(rand_r(&seed)) % 3;
  lofc_set_port_seed(99);
  lodsock* sock = socket();
  // Every port busy in this process but the drawn one: the walk reaches it last.
  std::vector<std::string> order;
  // The order comes from the socket's own list, since ports need not be listed in the order they
  // were added.
  for (const lofc_lib_port* p = sock->targets->ports; p; p = p->next) order.push_back(p->device);
  ASSERT_EQ(order.size(), 3u);
  lofc_lib_port* busy[3] = {};
  size_t i = 0;
  for (lofc_lib_port* p = sock->targets->ports; p; p = p->next, ++i) busy[i] = p;
  for (size_t k = 0; k < 3; ++k)
    if (k != drawn) busy[k]->error = 0x8012;  // given up earlier: skipped
  // Seeded again right before the connect, so that anything drawn while the socket was made does
  // not shift the result.
  lofc_set_port_seed(99);
  ASSERT_EQ(lodestar_connect(sock, "LOFC-1", 9387), 0);
  // The two ports with an error set are passed over without a command, so the drawn one is the
  // only entry.
  EXPECT_EQ(sim.connectOrder(), (std::vector<std::string>{order[drawn]}));
  lodestar_close(sock);
}

// Queues refusals that ask for a retry or for a resend from a given offset. The caller must notice
// none of them: the echo still matches, and no error is left on the socket.
TEST_F(LofcTransfer, FlowControlIsAbsorbed) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-1");
  lodsock* sock = connected("LOFC-1");
  sim.addFault({.command = Command::Send, .times = 3, .checkCondition = 0xCA0C});
  sim.addFault({.command = Command::Send, .checkCondition = 0xCA11});
  // The sense data names the offset to resend from. 600000 lies beyond the first packet of 524288,
  // inside the second, so the resend does not start on a packet boundary. The offset 0 in the next
  // fault asks for everything from the start.
  sim.addFault({.command = Command::Send, .skip = 1, .checkCondition = 0xCA12, .senseLength = 20, .senseWord = 600000});
  sim.addFault({.command = Command::Send, .skip = 2, .checkCondition = 0xCA12, .senseLength = 20, .senseWord = 0});
  echo(sock, pattern(3 << 20, 3));
  EXPECT_EQ(sim.sleeps(), (std::vector<uint32_t>{10, 15}));  // back-off from the third retry on
  EXPECT_EQ(sim.protocolErrors(), 0u);
  EXPECT_EQ(lodestar_get_error(sock), 0);
  lodestar_close(sock);
}

// The first send and 101 resends use up all 102 faults. Each refusal is followed by a sleep of
// 500, the last one included, before the call fails with 0x800A.
TEST_F(LofcTransfer, LowMemoryResendsGiveUpAfterTheirLimit) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-1");
  lodsock* sock = connected("LOFC-1");
  sim.clearRequests();
  sim.addFault({.command = Command::Send, .times = 102, .checkCondition = 0xCA0D});
  const auto data = pattern(4096, 4);
  EXPECT_EQ(lodestar_send(sock, data.data(), uint32_t(data.size())), -1);
  EXPECT_EQ(lodestar_get_error(sock), 0x800A);
  EXPECT_EQ(only(sim.requests(), 0xA4, 0x5F).size(), 102u);  // 101 resends
  EXPECT_EQ(sim.sleeps(), std::vector<uint32_t>(102, 500));
  lodestar_close(sock);
}

// skip = 1 lets one command through before the fault, so the second send and the second receive
// fail in the middle of the stream. With the first connect that makes three connects.
TEST_F(LofcTransfer, PortFailureMidStreamReconnectsWithTheSameConnection) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-1");
  addPort("sg1", 0xA0, 0xA2, "LOFC-1");
  lodsock* sock = connected("LOFC-1");
  sim.addFault({.command = Command::Send, .skip = 1, .hostStatus = 1});
  sim.addFault({.command = Command::Receive, .skip = 1, .hostStatus = 8});
  // Taken after connecting, so only a scan caused by the failures is counted.
  const uint32_t scans = sim.scans();
  echo(sock, pattern(2 << 20, 5));
  const auto connects = only(sim.requests(), 0xA3, 0x3F);
  ASSERT_EQ(connects.size(), 3u);
  // The send moves to the port not yet failed; the receive, with both given
  // up, rescans once and takes a fresh port.
  EXPECT_NE(connects[0].device, connects[1].device);
  EXPECT_EQ(sim.scans(), scans + 1);
  // The first connect has id 0; the later ones present 0x101, so the target carries on with the
  // same connection and no data is lost.
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(connects[i].cdb[3] << 8 | connects[i].cdb[4], 0x101);
  EXPECT_EQ(sim.protocolErrors(), 0u);
  lodestar_close(sock);
}

// After 0xCA04 the socket is finished. Sends keep failing, and a new connect on it is refused with
// 0x8003, so the caller has to close it and make another.
TEST_F(LofcTransfer, ErrorsTheTargetWillNotRecoverEndTheConnection) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-1");
  lodsock* sock = connected("LOFC-1");
  sim.addFault({.command = Command::Send, .checkCondition = 0xCA04});
  const uint8_t byte = 1;
  EXPECT_EQ(lodestar_send(sock, &byte, 1), -1);
  EXPECT_EQ(lodestar_get_error(sock), 0xCA04);
  // No port any more: a send returns -1 while the error stands.
  EXPECT_EQ(lodestar_send(sock, &byte, 1), -1);
  EXPECT_EQ(lodestar_connect(sock, "LOFC-1", 9387), -1);
  EXPECT_EQ(lodestar_get_error(sock), 0x8003);
  lodestar_close(sock);
}

TEST_F(LofcTransfer, IdentityMismatchRescansOnceThenFails) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-1");
  // Making a socket is enough to fill the cache, and the cache outlives the socket.
  lodestar_close(socket());  // the cache now knows LOFC-1 on sg0
  // Renames the target behind the cache's back, so the next socket still believes that sg0 serves
  // LOFC-1.
  sim.device("sg0").instances[0].identifier = "LOFC-2";
  const uint32_t scans = sim.scans();
  lodsock* sock = socket();
  // The second socket was built from the cache without a scan. The connect finds the wrong
  // identifier, rescans once and then gives up.
  EXPECT_EQ(sim.scans(), scans);
  EXPECT_EQ(lodestar_connect(sock, "LOFC-1", 9387), -1);
  EXPECT_EQ(sim.scans(), scans + 1);
  EXPECT_TRUE(log.contains("Identifier mismatch: Expected connect to LOFC-1 but actually connected to ID:LOFC-2"));
  EXPECT_EQ(only(sim.requests(), 0xA4, 0x3F).size(), 1u);  // the wrong connection is closed
  lodestar_close(sock);
}

// One socket is used for all the cases: these failures set an error code but do not end the
// connection, as the later commands on it show.
TEST_F(LofcTransfer, BadInputFailsWithItsCode) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-1");
  lodsock* sock = connected("LOFC-1");
  const auto data = pattern(1000, 6);
  // A resend offset beyond what was sent, and a sense too short to hold one.
  for (auto fault : {Fault{.command = Command::Send, .checkCondition = 0xCA12, .senseLength = 20, .senseWord = 1001},
                     Fault{.command = Command::Send, .checkCondition = 0xCA12, .senseLength = 18}}) {
    // The send has 1000 bytes, so a resend offset of 1001 points outside it. The 18-byte sense
    // ends before the offset that a 20-byte one holds.
    sim.addFault(fault);
    EXPECT_EQ(lodestar_send(sock, data.data(), uint32_t(data.size())), -1);
    EXPECT_EQ(lodestar_get_error(sock), 0x8005);
  }
  const uint8_t tur[6] = {};
  // Only the EDOM case is retried: four faults cover the first try and three retries, with sleeps
  // of 5, 10 and 15 between them. The others fail at once.
  const struct {
    Fault fault;
    int code;
    std::vector<uint32_t> sleeps;
  } cases[] = {
      {{.command = Command::TestUnitReady, .checkCondition = 0}, 0xCA14, {}},
      {{.command = Command::TestUnitReady, .hostStatus = 1}, 0x8409, {}},
      {{.command = Command::TestUnitReady, .times = 4, .systemError = EDOM}, 0x845A, {5, 10, 15}},
      {{.command = Command::TestUnitReady, .systemError = EFAULT}, 0x845F, {}},
  };
  for (const auto& c : cases) {
    // The simulator keeps every sleep since the test began, so only those added after this point
    // belong to the case.
    const size_t slept = sim.sleeps().size();
    sim.addFault(c.fault);
    EXPECT_EQ(lodestar_scsi_exec(sock, tur, sizeof tur, nullptr, 0), -1);
    EXPECT_EQ(lodestar_get_error(sock), c.code);
    const auto sleeps = sim.sleeps();
    EXPECT_EQ(std::vector<uint32_t>(sleeps.begin() + std::ptrdiff_t(slept), sleeps.end()), c.sleeps);
  }
  // A command may have 16 bytes at most; 17 is refused.
  EXPECT_EQ(lodestar_scsi_exec(sock, tur, 17, nullptr, 0), -1);
  EXPECT_EQ(lodestar_get_error(sock), 0x8005);
  // The same command without a fault succeeds, which shows that the errors above did not stick.
  EXPECT_EQ(lodestar_scsi_exec(sock, tur, sizeof tur, nullptr, 0), 0);
  // One byte over the largest transfer is enough to be refused.
  std::vector<uint8_t> big(LOFC_MAX_TRANSFER + 1);
  EXPECT_EQ(lodestar_recv(sock, big.data(), uint32_t(big.size()), 0, 90), -1);
  EXPECT_EQ(lodestar_get_error(sock), 0x8005);
  EXPECT_EQ(lodestar_connect(sock, std::string(256, 'L').c_str(), 1), -1);
  EXPECT_EQ(lodestar_get_error(sock), 0x8005);
  lodestar_close(sock);
}

// Captures what a show function prints. The text and size are final only once the stream is
// closed, and the buffer then belongs to the caller, so the order is close, copy, free.
std::string printed(void (*show)(FILE*, lodsock*), lodsock* sock) {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  show(stream, sock);
  std::fclose(stream);
  std::string out(text, size);
  std::free(text);
  return out;
}

TEST_F(LofcTransfer, DiagnosticsShowTheTargetsAndTheConnection) {
  // The values after the alias are the protocol bits, the LUN and the LodN. 0x02 alone prints as
  // TCP4, and 0x83 adds Copy and TCP6. The second target shows up as LUN8:005 LodN:1.
  Instance one{"LOFC-1", "", 0x83, 0, 0};
  Instance two{"LOFC-2", "second", 0x02, 5, 1};
  sim.addDevice("sg0", 0xA0, 0xA1, {one});
  sim.addDevice("sg1", 0xB0, 0xB1, {two});
  const std::string port0 = "Linux:/dev/sg0     LUN8:000 LodN:0 WWNN:00000000000000A0 WWPN:00000000000000A1 RoundTrip:200uS";
  const std::string port1 = "Linux:/dev/sg1     LUN8:005 LodN:1 WWNN:00000000000000B0 WWPN:00000000000000B1 RoundTrip:200uS";
  lofc_lib_connection_record record;

  lodsock* sock = socket();
  ASSERT_NE(sock, nullptr);
  // The target added last is printed first, and an empty alias leaves out its label.
  EXPECT_EQ(printed(lofc_lib_show_socket, sock),
            "\n      UTID:LOFC-2 Alias:second Supported Protocols:02 [ TCP4 ]\n          " + port1 +
                "\n\n      UTID:LOFC-1 Supported Protocols:83 [ Copy TCP6 TCP4 ]\n          " + port0 + "\n\n");
  EXPECT_EQ(printed(lofc_lib_show_connection, sock), "Not connected\n");
  // Filled with 0xEE so that the zeros found afterwards must come from the call, which clears the
  // whole record even when it returns -1.
  std::memset(&record, 0xEE, sizeof record);
  EXPECT_EQ(lofc_lib_connection_details(sock, &record), -1);
  EXPECT_TRUE(std::all_of(reinterpret_cast<const uint8_t*>(&record), reinterpret_cast<const uint8_t*>(&record + 1),
                          [](uint8_t b) { return b == 0; }));
  ASSERT_EQ(lodestar_connect(sock, "second", 9387), 0);
  // Connecting by alias has dropped the other target from the list, and the asterisks mark the
  // connected target and port.
  EXPECT_EQ(printed(lofc_lib_show_socket, sock),
            "Listen Port : 9387 (257)\n\n    * UTID:LOFC-2 Alias:second Supported Protocols:02 [ TCP4 ]\n        * " +
                port1 + "\n\n");
  EXPECT_EQ(printed(lofc_lib_show_connection, sock),
            "Connected to target LOFC-2:9387 [Alias:second CID:257 Tx:07 Rx:00 LUN:5 lod1 " + port1 + " 0000 ]\n");
  std::memset(&record, 0xEE, sizeof record);
  // The return value is the connection id, 0x101 or 257; -1 means there is no connection.
  EXPECT_EQ(lofc_lib_connection_details(sock, &record), 257);
  EXPECT_EQ(record.cid, 257);
  EXPECT_STREQ(record.identifier, "LOFC-2");
  EXPECT_STREQ(record.alias, "second");
  EXPECT_EQ(record.wwnn, 0xB0u);
  EXPECT_EQ(record.wwpn, 0xB1u);
  EXPECT_EQ(record.port_text, port1);

  // A target whose port is given up is shown as not connected to it.
  lofc_lib_port* port = sock->connected->connected_port;
  sock->connected->connected_port = nullptr;
  EXPECT_EQ(printed(lofc_lib_show_connection, sock), "Not connected to target LOFC-2:9387\n");
  EXPECT_EQ(lofc_lib_connection_details(sock, &record), -1);
  sock->connected->connected_port = port;
  lodestar_close(sock);

  // The display functions accept a null socket and still print a line; the details call returns
  // -1.
  EXPECT_EQ(printed(lofc_lib_show_socket, nullptr), "Socket is NULL");
  EXPECT_EQ(printed(lofc_lib_show_connection, nullptr), "Not connected\n");
  EXPECT_EQ(lofc_lib_connection_details(nullptr, &record), -1);
}

TEST_F(LofcTransfer, ScsiCommandsWithGivenDirectionLengthAndOpenMode) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-1");
  lodsock* sock = socket();
  ASSERT_NE(sock, nullptr);
  // Later opens use the flags set; the old ones come back.
  EXPECT_EQ(lofc_lib_scsi_set_open_mode(O_RDONLY), O_RDWR);
  ASSERT_EQ(lofc_lib_scsi_open_devicefile(sock, "/dev/sg0"), 0);
  EXPECT_EQ(fcntl(sock->fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  lofc_lib_scsi_close_device(sock);
  EXPECT_EQ(lofc_lib_scsi_set_open_mode(O_RDWR), O_RDONLY);
  ASSERT_EQ(lofc_lib_scsi_open_devicefile(sock, "/dev/sg0"), 0);
  EXPECT_EQ(fcntl(sock->fd, F_GETFL) & O_ACCMODE, O_RDWR);

  uint8_t data[512] = {};
  const uint8_t other[10] = {0xE0};  // no direction of its own in the opcode table
  // Direction 0 writes to the device, 1 reads from it, and 2 or an unknown value such as 7 moves
  // no data.
  const struct {
    uint32_t direction;
    int transferDirection;
  } directions[] = {{0, SG_DXFER_TO_DEV}, {1, SG_DXFER_FROM_DEV}, {2, SG_DXFER_NONE}, {7, SG_DXFER_NONE}};
  for (const auto& d : directions) {
    sim.clearRequests();
    EXPECT_GE(lofc_lib_scsi_ext_general(sock, other, sizeof other, data, sizeof data, d.direction), 0);
    const auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header.dxfer_direction, d.transferDirection) << d.direction;
    EXPECT_EQ(requests[0].cdb.size(), sizeof other);
  }

  // The allocation length takes two bytes; above 65535 it is cut.
  std::vector<uint8_t> page(70000);
  // 300 is 0x012C, sent as 01 2C. 70000 does not fit in two bytes and becomes 0xFFFF, both in the
  // command and in the transfer length.
  const struct {
    uint32_t length;
    uint8_t high, low;
  } lengths[] = {{300, 0x01, 0x2C}, {36, 0, 36}, {70000, 0xFF, 0xFF}};
  for (const auto& l : lengths) {
    sim.clearRequests();
    EXPECT_EQ(lofc_lib_scsi_ext_inquiry(sock, 0, 0, page.data(), l.length), 36);  // the standard data
    const auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].cdb, (std::vector<uint8_t>{0x12, 0, 0, l.high, l.low, 0})) << l.length;
    EXPECT_EQ(requests[0].header.dxfer_len, std::min<uint32_t>(l.length, 0xFFFF));
    EXPECT_EQ(requests[0].header.timeout, 60000u);
  }
  // In standard inquiry data the vendor name is the eight bytes from offset 8, padded with spaces.
  // The page still holds the reply of the last loop pass.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(page.data()) + 8, 8), "RZ      ");
  sim.clearRequests();
  // The 1 selects a vital product data page and 0x83 names it; both go straight into command bytes
  // 1 and 2.
  ASSERT_GE(lofc_lib_scsi_ext_inquiry(sock, 1, 0x83, page.data(), 300), 4);
  EXPECT_EQ(sim.requests()[0].cdb, (std::vector<uint8_t>{0x12, 1, 0x83, 0x01, 0x2C, 0}));
  lodestar_close(sock);
}

TEST_F(LofcTransfer, ReceiveWaitsCountTowardTheLimit) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-1");
  lodsock* sock = connected("LOFC-1");
  uint8_t buffer[16];
  // One receive accounts for a wait of 90, which is the whole limit here, so a single timeout ends
  // the call.
  sim.addFault({.command = Command::Receive, .checkCondition = 0xCA09});
  EXPECT_EQ(lodestar_recv(sock, buffer, sizeof buffer, 0, 90), -1);
  EXPECT_EQ(lodestar_get_error(sock), 0xCA09);
  EXPECT_EQ(lodestar_get_timeout_count(sock), 1u);
  // A target that keeps answering with no bytes runs out the limit too.
  sim.clearRequests();
  // 1000 empty replies are far more than needed, so it is the limit that ends the loop: 900 / 90 =
  // 10 receives.
  sim.addFault({.command = Command::Receive, .times = 1000, .emptyReply = true});
  EXPECT_EQ(lodestar_recv(sock, buffer, sizeof buffer, 0, 900), -1);
  EXPECT_EQ(lodestar_get_error(sock), 0xCA09);
  EXPECT_EQ(only(sim.requests(), 0xA3, 0x5F).size(), 10u);
  lodestar_close(sock);
}

// Send and receive run on one socket from two threads. If a waiting receive blocked the send,
// neither could finish, because the echo has nothing to return until the send gets through.
TEST_F(LofcTransfer, PendingReceiveDoesNotHoldUpSends) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-1");
  lodsock* sock = connected("LOFC-1");
  const auto data = pattern(3 << 20, 7);
  std::vector<uint8_t> back(data.size());
  int received = 0;
  // The receive waits on the target before any byte was sent; only the send below feeds it.
  std::thread reader([&] { received = lodestar_recv(sock, back.data(), uint32_t(back.size()), 0, 14400); });
  while (only(sim.requests(), 0xA3, 0x5F).empty()) std::this_thread::yield();
  EXPECT_EQ(lodestar_send(sock, data.data(), uint32_t(data.size())), int(data.size()));
  // The reader thread writes received and back, so both may be read only after the join.
  reader.join();
  EXPECT_EQ(received, int(data.size()));
  EXPECT_TRUE(back == data);
  EXPECT_EQ(sim.protocolErrors(), 0u);
  lodestar_close(sock);
}

// The TCP connection layer's Fibre Channel branch: a "LOFC-" address goes
// through the library to the echo, in the layer's increments.
class LofcTcpLayer : public LofcTransfer {
 protected:
  // The base SetUp has to be called here, or its receive wait limit would be lost.
  void SetUp() override {
    LofcTransfer::SetUp();
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    SessionLogLevelType levels{};
    for (auto& l : levels.LogLevel) l = 5;
    levels.LogLevel[OSCLT_LOG_MODULE_LOFC] = 3;  // library level 2: connection lines
    ASSERT_EQ(0, osCltTbl_InitTubeLogContext(&log_, OSCLT_LOG_MODULE_TXC, "T", 1, "lofc-test",
                                             (dir_ + "/client.log").c_str(), &levels, 16 << 20, 0));
  }
  void TearDown() override {
    osCltTbl_CleanTubeLogContext(&log_);
  }
  // The size leaves out the terminator. The struct starts zeroed, so String still ends in a zero
  // as long as the text is shorter than the field.
  AddressPortType address(const char* text) {
    AddressPortType a{};
    a.Address.StringSize = uint32_t(std::strlen(text));
    std::memcpy(a.Address.String, text, a.Address.StringSize);
    a.PortNumber = 9387;
    return a;
  }
  vault_test::TempDir tmp_{"lofc-tcp"};
  std::string dir_;
  LogContextType log_{};
};

TEST_F(LofcTcpLayer, SendsAndReadsWholeBuffersThroughTheLibrary) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-123");
  const AddressPortType server = address("LOFC-123");
  AddressPortType peer{};
  InterfaceContext* link = nullptr;
  ASSERT_EQ(osCltTcp_Connect(&log_, &server, nullptr, &link, &peer), 0);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->InterfaceType, OSCLT_INTERFACE_TYPE_FC);
  EXPECT_STREQ(peer.Address.String, "LOFC-123");
  // 20 MiB is 40 packets of 524288, so this size goes well beyond what one command can carry.
  for (size_t size : {size_t(1) << 20, size_t(20) << 20}) {
    const auto data = pattern(size, uint32_t(size));
    std::vector<uint8_t> back(size);
    ASSERT_EQ(osCltTcp_Send(&log_, &link, 0, data.data(), size, nullptr, nullptr), int64_t(size));
    ASSERT_EQ(osCltTcp_Read(&log_, &link, 0, back.data(), size, nullptr, nullptr, nullptr), int64_t(size));
    EXPECT_TRUE(back == data) << size;
  }
  // The disconnect gets the address of link and sets it to null, so the pointer cannot be used
  // again.
  EXPECT_EQ(osCltTcp_Disconnect(&log_, &link, 0), 0);
  EXPECT_EQ(link, nullptr);
  // The library's lines went to the companion log, created 0600.
  struct stat st {};
  // The companion file is named after the client log with ".lofc" added. The mask 0777 removes the
  // file type, leaving only the permission bits.
  ASSERT_EQ(stat((dir_ + "/client.log.lofc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(st.st_size, 0);
}

TEST_F(LofcTcpLayer, CompanionLogIsNeverWrittenThroughALink) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-123");
  const std::string elsewhere = dir_ + "/elsewhere";
  { std::ofstream(elsewhere) << ""; }
  // The link must be in place before the connect, when the library's log would be opened. The
  // connection still succeeds, and the file it points to stays empty.
  ASSERT_EQ(symlink(elsewhere.c_str(), (dir_ + "/client.log.lofc").c_str()), 0);
  const AddressPortType server = address("LOFC-123");
  AddressPortType peer{};
  InterfaceContext* link = nullptr;
  ASSERT_EQ(osCltTcp_Connect(&log_, &server, nullptr, &link, &peer), 0);
  EXPECT_EQ(osCltTcp_Disconnect(&log_, &link, 0), 0);
  EXPECT_EQ(std::filesystem::file_size(elsewhere), 0u);
}

// The library itself reports an identifier that matches nothing as 0x8004. The TCP layer returns
// its own server-offline code instead and leaves link null, so there is nothing to disconnect.
TEST_F(LofcTcpLayer, UnknownIdentifierFailsAsServerOffline) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-123");
  const AddressPortType server = address("LOFC-999");
  AddressPortType peer{};
  InterfaceContext* link = nullptr;
  EXPECT_EQ(osCltTcp_Connect(&log_, &server, nullptr, &link, &peer), OSCLT_ERR_SERVER_OFFLINE);
  EXPECT_EQ(link, nullptr);
}

}  // namespace
}  // namespace lofc_sim
