// Discovery over simulated SCSI generic devices, the discovery cache seen
// from sockets, port locks, and the client's list of Fibre Channel servers.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "LofcTestSupport.h"
#include "mod_lib/ClientProperties.h"
#include "mod_lib/SessionLog.h"

namespace lofc_sim {
namespace {

// Walks the linked list of targets. The set drops order and repeats, so a test that cares about a
// server listed twice has to look at the list itself.
std::set<std::string> identifiers(const lodsock* sock) {
  std::set<std::string> out;
  for (const lofc_lib_target* t = sock->targets; t; t = t->next) out.insert(t->identifier);
  return out;
}

// Works from the recorded requests, so a device that received none is missing, and one that
// received several appears once.
std::set<std::string> devicesOpened(const Simulator& sim) {
  std::set<std::string> out;
  for (const Request& r : sim.requests()) out.insert(r.device);
  return out;
}

using LofcDiscovery = SimTest;

TEST_F(LofcDiscovery, TriesCharacterDevicesOfTypeThreeOnly) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-1");
  // addPort returns the simulated device, so it can still be changed here, before the first socket
  // starts a scan.
  addPort("sg1", 0xB0, 0xB1, "LOFC-5").sysfsType = 5;
  addPort("sg2", 0xC0, 0xC1, "LOFC-2").sysfsType = -1;  // no sysfs type file: tried
  addPort("sg3", 0xD0, 0xD1, "LOFC-3").charDevice = false;
  addPort("st0", 0xE0, 0xE1, "LOFC-4");  // not named sg
  sim.addEntry("sga", true, 3);          // tried; cannot be opened
  sim.addEntry("sg", true, -1);          // tried too
  lodsock* sock = socket();
  ASSERT_NE(sock, nullptr);
  // The entries that can't be opened don't make the scan fail as long as other devices answer.
  EXPECT_EQ(lodestar_get_error(sock), 0);
  EXPECT_EQ(identifiers(sock), (std::set<std::string>{"LOFC-1", "LOFC-2"}));
  EXPECT_EQ(devicesOpened(sim), (std::set<std::string>{"/dev/sg0", "/dev/sg2"}));
  EXPECT_TRUE(log.contains("Returning false for sg1 due actual scsi_type=5 versus expected=3"));
  EXPECT_TRUE(log.contains("Returning true for sg2 after failing to open sys/class file"));
  // Seven entries were added. sg3 is no character device, leaving 6; st0 has the wrong name,
  // leaving 5; sg1 has type 5, leaving 4: sg0, sg2, sga and sg. Two of these lead to a server.
  EXPECT_TRUE(log.contains("2 LoFC targets found from 7 /dev entries, of which 6 were char type, 5 were permitted, 4 "
                           "were correct scsi type and 4 matched sg"));
  EXPECT_EQ(lodestar_close(sock), 0);
}

TEST_F(LofcDiscovery, TwoInstancesOnOneDeviceGiveOneTargetWithTwoPorts) {
  // The two instances differ in the last value alone, which comes back as lodn. The 4 comes back
  // as lun8, and 0x83 as spdt 3, without its top bit.
  Instance first{"LOFC-7", "seven", 0x83, 4, 0};
  Instance second{"LOFC-7", "seven", 0x83, 4, 1};
  sim.addDevice("sg0", 0x5000000000000A01ull, 0x5000000000000B02ull, {first, second});
  lodsock* sock = socket();
  ASSERT_NE(sock, nullptr);
  ASSERT_NE(sock->targets, nullptr);
  // Equal identifiers are merged into one target, which then has a port for each instance.
  EXPECT_EQ(sock->targets->next, nullptr);
  EXPECT_STREQ(sock->targets->alias, "seven");
  std::vector<int> lodns;
  for (const lofc_lib_port* p = sock->targets->ports; p; p = p->next) {
    lodns.push_back(p->lodn);
    EXPECT_STREQ(p->device, "/dev/sg0");
    EXPECT_EQ(p->wwnn, 0x5000000000000A01ull);
    EXPECT_EQ(p->wwpn, 0x5000000000000B02ull);
    EXPECT_EQ(p->lun8, 4);
    EXPECT_EQ(p->spdt, 3);
    EXPECT_EQ(p->round_trip, 200);  // the simulated clock's command time
  }
  // Sorted because the test doesn't rely on the order of the port list.
  std::sort(lodns.begin(), lodns.end());
  EXPECT_EQ(lodns, (std::vector<int>{0, 1}));
  lodestar_close(sock);

  // Listed as one port entry (one WWNN and WWPN pair) reached by two devices.
  lofc_lib_server_record records[2];
  // With no room and a null array the call just returns the number of servers, which a caller can
  // use to size the array.
  ASSERT_EQ(lodestar_discover_servers_extended(nullptr, 0, nullptr, log.context(), 1), 1);
  ASSERT_EQ(lodestar_discover_servers_extended(nullptr, 2, records, log.context(), 1), 1);
  EXPECT_STREQ(records[0].identifier, "LOFC-7");
  ASSERT_EQ(records[0].port_count, 1);
  EXPECT_EQ(records[0].ports[0].device_count, 2u);
  ASSERT_NE(records[0].ports[0].devices, nullptr);
  EXPECT_STREQ(records[0].ports[0].devices[1].name, "/dev/sg0");
  // The caller owns the device array and must free it before the records are filled again below,
  // or the pointer would be lost.
  std::free(records[0].ports[0].devices);
  ASSERT_EQ(lodestar_discover_servers("LOFC-7", 2, records, log.context(), 1), 1);
  EXPECT_STREQ(records[0].ports[0].device_names, "/dev/sg0");
  // The names are stored one after another, each with its terminator: /dev/sg0 takes 8 characters
  // and a 0, so the second name starts at offset 9.
  EXPECT_STREQ(records[0].ports[0].device_names + 9, "/dev/sg0");
  // An identifier that matches no server gives 0, not an error.
  EXPECT_EQ(lodestar_discover_servers("LOFC-other", 2, records, log.context(), 1), 0);
}

TEST_F(LofcDiscovery, SocketsReadTheCacheAndABrokenCacheMakesThemScan) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-1");
  // The first socket scans and is closed at once. What it found must outlive it, as the next
  // socket gets the same server without a second scan.
  lodestar_close(socket());
  EXPECT_EQ(sim.scans(), 1u);
  lodsock* second = socket();
  EXPECT_EQ(sim.scans(), 1u);
  EXPECT_EQ(identifiers(second), (std::set<std::string>{"LOFC-1"}));
  lodestar_close(second);

  const std::vector<uint8_t> image = lofc_lib_cache_image();
  // The image is loaded 3 bytes short. The damaged cache has to be dropped and replaced by a new
  // scan, so the count goes to 2 and the server is still found.
  lofc_lib_cache_load(image.data(), image.size() - 3);
  lodsock* third = socket();
  EXPECT_EQ(sim.scans(), 2u);
  EXPECT_EQ(identifiers(third), (std::set<std::string>{"LOFC-1"}));
  lodestar_close(third);
}

TEST_F(LofcDiscovery, DevicesThatCannotServeAreLeftOut) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-1").sgVersion = 29999;
  lodsock* sock = socket();
  ASSERT_NE(sock, nullptr);
  EXPECT_EQ(lodestar_get_error(sock), 0x8553);  // driver too old: kept, not "no devices"
  EXPECT_TRUE(log.contains("doesn't seem to be a version 3 sg device (29999)"));
  lodestar_close(sock);
  // The listing call reports a failure as the negated error code, which keeps it apart from a
  // count of 0 or more.
  EXPECT_EQ(lodestar_discover_servers(nullptr, 0, nullptr, log.context(), 1), -0x8553);

  // Each entry spoils one answer of a device that is otherwise good. In the last one the page
  // states a length of 200 but has just 4 bytes after its header.
  const struct {
    const char* what;
    std::function<void(Device&)> spoil;
  } cases[] = {
      {"vendor", [](Device& d) { d.vendor = "XX      "; }},
      {"product", [](Device& d) { d.product = "Something else  "; }},
      {"revision", [](Device& d) { d.revision = "LOD2"; }},
      {"page too big", [](Device& d) { d.page83 = std::vector<uint8_t>{3, 0x83, 0, 200, 1, 3, 0, 8}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the socket would take the result of the previous scan from the cache and not
    // see the spoiled device.
    lofc_cache_trash();
    // The version was set too low above. It has to be good before the device is saved, or the
    // version error would hide the one under test.
    sim.device("sg0").sgVersion = 30536;
    Device saved = sim.device("sg0");
    c.spoil(sim.device("sg0"));
    sock = socket();
    EXPECT_EQ(lodestar_get_error(sock), 0x8019);
    lodestar_close(sock);
    sim.device("sg0") = saved;
  }
}

TEST_F(LofcDiscovery, HostileRepliesAreReadOnlyWithinTheirBytes) {
  // A good instance, then one whose identifier runs past the reply.
  Device& dev = addPort("sg0", 0xA0, 0xA1, "unused");
  // The first instance states 3 bytes, which covers OK and its 0. The second states 100 with 3
  // left, so it must be dropped without losing the first.
  dev.discoveryReply = std::vector<uint8_t>{0x83, 0, 3, 'O', 'K', 0, 0, 0x83, 0, 100, 'X', 'Y', 'Z'};
  // A page 0x83 whose second designator claims more bytes than the page has.
  dev.page83 = std::vector<uint8_t>{3, 0x83, 0, 16, 1, 3, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0x42, 1, 0x13, 0, 40};
  lodsock* sock = socket();
  ASSERT_NE(sock, nullptr);
  EXPECT_EQ(identifiers(sock), (std::set<std::string>{"OK"}));
  ASSERT_NE(sock->targets->ports, nullptr);
  EXPECT_EQ(sock->targets->ports->wwnn, 0x42u);
  // The first designator is complete and gives the WWNN 0x42. The second claims 40 bytes although
  // the page ends right after its header, so the WWPN stays 0.
  EXPECT_EQ(sock->targets->ports->wwpn, 0u);
  lodestar_close(sock);
}

// POSIX record locks don't conflict within one process, so a second socket has to be refused by a
// lock kept inside the library.
TEST_F(LofcDiscovery, PortLockedTwiceInOneProcess) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-1");
  lodsock* first = connected("LOFC-1");
  lodsock* second = socket();
  // The second socket was created without trouble; the conflict shows up when it connects.
  EXPECT_EQ(lodestar_connect(second, "LOFC-1", 9387), -1);
  EXPECT_EQ(lodestar_get_error(second), 0x800B);
  EXPECT_TRUE(log.contains("/dev/sg0 is already threadlocked"));
  lodestar_close(second);
  lodestar_close(first);
  // Released with the first socket: the device may be locked again.
  lodsock* third = connected("LOFC-1");
  lodestar_close(third);
  lofc_lib_port stranger{};
  stranger.device = const_cast<char*>("/dev/none");
  lodsock scratch;
  lofc_lib_catsock_init(&scratch);
  // Unlocking a port that was not locked counts as success.
  EXPECT_TRUE(lofc_lib_portlock_thread_unlock(&scratch, &stranger));
}

// The lock must be held by a real second process, since a record lock taken here would belong to
// the test itself. Two ports lead to the same server, so the connection can still succeed through
// the free one.
TEST_F(LofcDiscovery, PortLockedByAnotherProcessIsLeftOut) {
  addPort("sg0", 0xA0, 0xA1, "LOFC-1");
  addPort("sg1", 0xA0, 0xA2, "LOFC-1");
  const std::string backing = sim.device("sg0").backing;
  // Two pipes keep the processes in step: the child reports on the first that it has tried the
  // lock and waits on the second until the test is finished.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open(backing.c_str(), O_RDWR);
    // Start and length stay 0, which for a record lock means the whole file.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const char held = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
    if (write(ready[1], &held, 1) != 1) _exit(1);
    char byte;
    // Blocks to keep the child alive, because its lock disappears when the process ends.
    if (read(release[0], &byte, 1) < 0) _exit(1);
    // _exit skips the destructors and exit handlers inherited from the parent, which would
    // otherwise run in both processes.
    _exit(0);
  }
  char held = 0;
  // Connecting before this byte arrives would race with the child for the lock.
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');
  lodsock* sock = connected("LOFC-1");
  EXPECT_EQ(sim.connectOrder(), (std::vector<std::string>{"/dev/sg1"}));
  for (const lofc_lib_port* p = sock->targets->ports; p; p = p->next)
    if (std::strcmp(p->device, "/dev/sg0") == 0) {
      // The shift drops the low byte, so any code from 0x8600 to 0x86FF is accepted.
      EXPECT_EQ(p->error >> 8, 0x86) << std::hex << p->error;
    }
  EXPECT_TRUE(log.contains("/dev/sg0 is locked by some other process"));
  lodestar_close(sock);
  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  // Collects the child so that it doesn't remain as a zombie.
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// Each StringSize must equal the length of its text, so 9 belongs to lofc-test and changes with
// it. The path has to fit the field, since snprintf would cut it while the stated length stayed
// full.
SessionLogDescriptorType descriptor(const std::string& logFile) {
  SessionLogDescriptorType d{};
  std::snprintf(d.SessionLogId.String, sizeof d.SessionLogId.String, "lofc-test");
  d.SessionLogId.StringSize = 9;
  std::snprintf(d.LogFile.String, sizeof d.LogFile.String, "%s", logFile.c_str());
  d.LogFile.StringSize = uint32_t(logFile.size());
  osClt_SessionLogLevel(&d.SessionLogLevel, 4);
  d.MaxLogFileSize = 1 << 20;
  return d;
}

TEST_F(LofcDiscovery, ClientListsTheSimulatedServers) {
  // The same instance sits behind two devices with different WWPNs, so it must be listed as one
  // server with two ports of one device each.
  Instance a{"LOFC-A", "alpha", 0x03, 0, 0};
  Instance b{"LOFC-B", "", 0x81, 0, 0};
  sim.addDevice("sg0", 0x10, 0x11, {a});
  sim.addDevice("sg1", 0x10, 0x12, {a});
  sim.addDevice("sg2", 0x20, 0x21, {b});
  // The process id keeps test runs at the same time from sharing a log file.
  const std::string logFile = std::filesystem::temp_directory_path() / ("lofc-list-" + std::to_string(getpid()));
  const SessionLogDescriptorType d = descriptor(logFile);
  LoFCServerType* servers = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(osClt_ListConnectedLoFCServers(&d, &servers, &count), 0);
  ASSERT_EQ(count, 2u);
  // Looking servers up by identifier avoids relying on the order of the array.
  std::map<std::string, const LoFCServerType*> byId;
  for (uint32_t i = 0; i < count; ++i)
    byId[std::string(servers[i].Identifier.String, servers[i].Identifier.StringSize)] = &servers[i];
  ASSERT_TRUE(byId.count("LOFC-A") && byId.count("LOFC-B"));
  const LoFCServerType& alpha = *byId["LOFC-A"];
  EXPECT_EQ(std::string(alpha.Alias.String, alpha.Alias.StringSize), "alpha");
  // The instance was given 0x03, with bits 0 and 1 set, and entries 0 and 1 are 1 while entry 2 is
  // 0. For 0x81 bit 0 is set, and entry 0 is 1 there too.
  EXPECT_EQ(alpha.SupportsProtocol[0], 1);
  EXPECT_EQ(alpha.SupportsProtocol[1], 1);
  EXPECT_EQ(alpha.SupportsProtocol[2], 0);
  ASSERT_EQ(alpha.PortCount, 2);
  for (uint8_t p = 0; p < alpha.PortCount; ++p) {
    ASSERT_EQ(alpha.Ports[p].DeviceCount, 1u);
    const LoFCServerDeviceType& dev = alpha.Ports[p].pDevices[0];
    EXPECT_EQ(dev.StringSize, 8u);
    EXPECT_EQ(dev.RoundTripMicroseconds, 200);
  }
  EXPECT_EQ(byId["LOFC-B"]->SupportsProtocol[0], 1);
  // The array belongs to the caller and goes back with its count. A null array is accepted
  // whatever the count says.
  osClt_FreeLoFCServerArray(servers, count);
  osClt_FreeLoFCServerArray(nullptr, 3);
  EXPECT_EQ(osClt_ListConnectedLoFCServers(nullptr, &servers, &count), OSCLT_CLTERR_NULL_PARAMETER);
  EXPECT_EQ(osClt_ListConnectedLoFCServers(&d, nullptr, &count), OSCLT_CLTERR_NULL_PARAMETER);
  std::filesystem::remove(logFile);
}

// Without the simulator the library reaches the machine's own devices: here
// there are none.
TEST(LofcNoDevices, EmptyServerListAndNoDeviceOnConnect) {
  // Servers cached by earlier tests would otherwise be listed here.
  lofc_cache_trash();
  lofc_set_device_seam(nullptr);
  if (std::filesystem::exists("/dev/sg0")) GTEST_SKIP() << "this machine has SCSI generic devices";
  const std::string logFile = std::filesystem::temp_directory_path() / ("lofc-none-" + std::to_string(getpid()));
  const SessionLogDescriptorType d = descriptor(logFile);
  // Both outputs start with values that can't be right, so null and 0 afterwards prove that the
  // call wrote them.
  LoFCServerType* servers = reinterpret_cast<LoFCServerType*>(1);
  uint32_t count = 9;
  EXPECT_EQ(osClt_ListConnectedLoFCServers(&d, &servers, &count), 0);
  EXPECT_EQ(servers, nullptr);
  EXPECT_EQ(count, 0u);
  CapturedLog log;
  lodsock* sock = lodestar_socket(2, 1, 0, log.context(), 1);
  // Finding no device still gives a socket. It carries the error, refuses to connect and has to be
  // closed like any other.
  ASSERT_NE(sock, nullptr);
  EXPECT_EQ(lodestar_get_error(sock), 0x8019);
  EXPECT_EQ(lodestar_connect(sock, "LOFC-1", 9387), -1);
  lodestar_close(sock);
  std::filesystem::remove(logFile);
}

}  // namespace
}  // namespace lofc_sim
