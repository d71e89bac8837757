// The library's pure pieces: CRC32C, error texts, the page 0x83 walk, the
// discovery instance reader, port interleaving and the discovery cache image.
#include <cstring>

#include "LofcTestSupport.h"

namespace lofc_sim {
namespace {

TEST(LofcCrc, KnownVectors) {
  const std::vector<uint8_t> zeros(32, 0);
  EXPECT_EQ(lofc_lib_crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(lofc_lib_crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
  EXPECT_EQ(lofc_lib_crc32c(nullptr, 0), 0u);
  // A running value continued over two halves gives the same result.
  uint32_t partial = lofc_lib_crc32c_partial(0xFFFFFFFFu, "1234", 4);
  EXPECT_EQ(~lofc_lib_crc32c_partial(partial, "56789", 5), 0xE3069283u);
}

TEST(LofcText, ErrorTextsAndVersion) {
  const struct {
    int code;
    size_t size;
    const char* text;
  } cases[] = {
      {0xCA0B, 10, "Switch P"},
      {0x8613, 100, "Lock error reported errno 19 (No such device) ... all devices in use ?"},
      {0x9000, 100, "Unknown error 9000"},
      {0x8409, 100, "SCSI error, driver status code = 0x09 (No response from drive during selection)"},
      {0x8553, 100, "Failed to create/open device file, driver status code = 0x53 (Linux open failed, no sg3 driver)"},
      {0x8019, 100, "No LoFC devices discovered"},
  };
  for (const auto& c : cases) {
    char buffer[128];
    EXPECT_STREQ(lodestar_error_text(c.code, buffer, c.size), c.text) << std::hex << c.code;
  }
  char untouched[4] = "XY";
  lodestar_error_text(0, untouched, 1);
  lodestar_error_text(0, untouched, 0);
  EXPECT_STREQ(untouched, "XY");

  char version[100];
  EXPECT_EQ(lodestar_version(version, 99), nullptr);
  EXPECT_STREQ(lodestar_version(version, 100), "LoFC:lodestar_version: Library Version : 1.42.4");
}

TEST(LofcPage83, NamesFromNaaDesignatorsAndNoReadPastAMalformedPage) {
  auto naa = [](std::vector<uint8_t>& page, uint8_t association, uint64_t value) {
    for (uint8_t b : {uint8_t(0x01), uint8_t(association << 4 | 0x03), uint8_t(0), uint8_t(8)}) page.push_back(b);
    for (int i = 7; i >= 0; --i) page.push_back(uint8_t(value >> (8 * i)));
  };
  std::vector<uint8_t> page = {0x03, 0x83, 0, 0};
  page.insert(page.end(), {0x02, 0x01, 0, 2, 'x', 'y'});  // ASCII designator: skipped
  naa(page, 0, 0x5000AAAA0000000Full);
  naa(page, 1, 0x5000BBBB00000001ull);
  naa(page, 2, 0x5000CCCC00000002ull);  // a later node name replaces the earlier
  page[3] = uint8_t(page.size() - 4);
  uint64_t wwnn = 0, wwpn = 0;
  lofc_lib_get_wwns(page.data(), page.size(), &wwnn, &wwpn);
  EXPECT_EQ(wwnn, 0x5000CCCC00000002ull);
  EXPECT_EQ(wwpn, 0x5000BBBB00000001ull);

  // A designator whose length runs past the page, and a page length beyond
  // the bytes received: the walk stops at the page's end (ASan checks the reads).
  for (uint8_t pageLength : {uint8_t(20), uint8_t(250)}) {
    std::vector<uint8_t> bad = {0x03, 0x83, 0, pageLength};
    naa(bad, 0, 0x1111);
    bad.insert(bad.end(), {0x01, 0x13, 0, 200, 1, 2});
    lofc_lib_get_wwns(bad.data(), bad.size(), &wwnn, &wwpn);
    EXPECT_EQ(wwnn, 0x1111u);
    EXPECT_EQ(wwpn, 0u);
  }
  // A code set of 0 ends the walk.
  std::vector<uint8_t> ended = {0x03, 0x83, 0, 24, 0x00, 0x03, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  naa(ended, 1, 0x2222);
  lofc_lib_get_wwns(ended.data(), ended.size(), &wwnn, &wwpn);
  EXPECT_EQ(wwpn, 0u);
}

TEST(LofcDiscoveryInstance, ReadsAndRefusesInstancesRunningPastTheReply) {
  // protocols, LUN8, LodN|length, identifier (last byte taken as NUL), alias length, alias
  const std::vector<uint8_t> good = {0x83, 5, 0x80 | 4, 'A', 'B', 'C', '?', 2, 'a', 'l'};
  lofc_lib_discovery_instance in;
  EXPECT_EQ(lofc_lib_extract_discovery_instance(good.data(), good.size(), &in), good.size());
  EXPECT_STREQ(in.identifier, "ABC");
  EXPECT_STREQ(in.alias, "al");
  EXPECT_EQ(in.lodn, 1);
  EXPECT_EQ(in.lun8, 5);
  EXPECT_EQ(in.protocols, 0x83);
  const struct {
    std::vector<uint8_t> bytes;
    size_t expected;
  } cases[] = {
      {{0x83, 0, 0x7F, 'A', 'B'}, 0},            // identifier of 127 bytes in a 5-byte reply
      {{0x83, 0, 3, 'A', 'B', 0, 9, 'x'}, 0},    // alias past the end
      {{0x83, 0, 3, 'A', 'B', 0}, 0},            // no alias length byte
      {{0x83, 0, 0, 0}, 4},                      // empty identifier and alias
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> exact = c.bytes;  // exactly sized: ASan sees any overread
    EXPECT_EQ(lofc_lib_extract_discovery_instance(exact.data(), exact.size(), &in), c.expected);
  }
}

lofc_lib_target* addTarget(lodsock* sock, const char* id, std::vector<std::pair<const char*, uint64_t>> ports) {
  lofc_lib_target* t = lofc_lib_discovery_add_target(sock, 3, id, "");
  for (const auto& [path, wwnn] : ports) lofc_lib_add_port(sock, t, path, {0, 0, wwnn, 0x99, 3, 17});
  return t;
}

std::vector<std::string> devices(const lofc_lib_target* t) {
  std::vector<std::string> out;
  for (const lofc_lib_port* p = t->ports; p; p = p->next) out.push_back(p->device);
  return out;
}

TEST(LofcPorts, InterleavedAcrossNodes) {
  lodsock sock;
  lofc_lib_catsock_init(&sock);
  // Ports go to the head of the list: add in reverse to list a1, a2, b1, b2.
  lofc_lib_target* t = addTarget(&sock, "T", {{"b2", 0xB}, {"b1", 0xB}, {"a2", 0xA}, {"a1", 0xA}});
  ASSERT_EQ(devices(t), (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
  lofc_lib_interleave_ports(t);
  EXPECT_EQ(devices(t), (std::vector<std::string>{"a2", "b1", "a1", "b2"}));
  lofc_lib_delete_targets(&sock);
}

TEST(LofcCache, RoundTripReversesTheListsAndABrokenImageIsDiscarded) {
  lofc_cache_trash();
  lodsock writer;
  lofc_lib_catsock_init(&writer);
  addTarget(&writer, "LOFC-A", {{"/dev/sg1", 1}});
  addTarget(&writer, "LOFC-B", {{"/dev/sg2", 2}, {"/dev/sg3", 3}});
  // The list is now B, A; B's ports sg3, sg2.
  ASSERT_TRUE(lofc_lib_cache_write(&writer));
  lodsock reader;
  lofc_lib_catsock_init(&reader);
  ASSERT_TRUE(lofc_lib_cache_read(&reader));
  ASSERT_NE(reader.targets, nullptr);
  EXPECT_STREQ(reader.targets->identifier, "LOFC-A");
  ASSERT_NE(reader.targets->next, nullptr);
  const lofc_lib_target* b = reader.targets->next;
  EXPECT_STREQ(b->identifier, "LOFC-B");
  EXPECT_EQ(devices(b), (std::vector<std::string>{"/dev/sg2", "/dev/sg3"}));
  EXPECT_EQ(b->ports->wwnn, 2u);
  EXPECT_EQ(b->ports->round_trip, 17);

  // Cut off anywhere, the image is refused as a whole.
  const std::vector<uint8_t> image = lofc_lib_cache_image();
  for (size_t cut : {image.size() - 1, image.size() / 2, size_t(3)}) {
    lofc_lib_cache_load(image.data(), cut);
    EXPECT_FALSE(lofc_lib_cache_read(&reader)) << cut;
    EXPECT_EQ(reader.targets, nullptr);
  }
  // An alias of 255 characters does not fit an entry: no cache is left.
  lofc_lib_strncpy(writer.targets->alias, std::string(255, 'z').c_str(), sizeof writer.targets->alias);
  EXPECT_FALSE(lofc_lib_cache_write(&writer));
  EXPECT_TRUE(lofc_lib_cache_image().empty());
  lofc_lib_delete_targets(&writer);
  lofc_lib_delete_targets(&reader);
}

TEST(LofcLog, IndentsByDepthAndFiltersByLevel) {
  CapturedLog log;
  lodsock sock;
  lofc_lib_catsock_init(&sock);
  sock.log_context = log.context();
  sock.log_level = 4;
  lodlog(&sock, 3 | LOFC_LOG_ENTRY, "in %d\n", 1);
  lodlog(&sock, 5, "dropped\n");
  lodlog(&sock, 3 | LOFC_LOG_INDENT, "inside\n");
  lodlog(&sock, 3 | LOFC_LOG_RETURN, "out%%s\n");
  EXPECT_EQ(sock.log_depth.load(), 0u);
  sock.log_level = 3;
  lodlog(&sock, 3 | LOFC_LOG_ENTRY, "flat\n");
  lodlog(&sock, 5 | LOFC_LOG_ENTRY, nullptr);  // dropped, but the depth still rises
  EXPECT_EQ(sock.log_depth.load(), 2u);
  lodlog(&sock, 1 | LOFC_LOG_API, "api\n");
  EXPECT_EQ(sock.log_depth.load(), 0u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{".\tENTRY:in 1\n", ".\t.\tinside\n", ".\tRETURN:out%s\n",
                                                   "ENTRY:flat\n", "API:api\n"}));
}

TEST(LofcSocket, RefusesUnsupportedParameters) {
  CapturedLog log;
  EXPECT_EQ(lodestar_socket(2, 2, 0, log.context(), 1), nullptr);
  EXPECT_TRUE(log.contains("Unsupported type parameter"));
  EXPECT_EQ(lodestar_socket(7, 1, 0, log.context(), 1), nullptr);
  EXPECT_EQ(lodestar_socket(2, 1, 6, log.context(), 1), nullptr);
  EXPECT_EQ(lodestar_get_error(nullptr), -32766);
  EXPECT_EQ(lodestar_close(nullptr), -1);
}

TEST(LofcScsi, GetValueReadsOneToFourBigEndianBytesElseTheFirst) {
  const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  const struct {
    uint32_t count;
    uint32_t value;
  } cases[] = {{1, 0x12}, {2, 0x1234}, {3, 0x123456}, {4, 0x12345678}, {0, 0x12}, {5, 0x12}};
  for (const auto& c : cases) EXPECT_EQ(lofc_lib_scsi_getvalue(bytes, c.count), c.value) << c.count;
  EXPECT_EQ(lofc_lib_scsi_getvalue(nullptr, 2), 0u);
}

TEST(LofcTargets, TestTargetsHaveProtocolsThreeAndNoPorts) {
  CapturedLog log;
  Simulator sim;  // no devices: the socket starts without targets
  lodsock* sock = lodestar_socket(2, 1, 0, log.context(), 1);
  ASSERT_NE(sock, nullptr);
  EXPECT_EQ(lofc_lib_test_add_target(sock, "LOFC-T", "tee"), 0);
  EXPECT_EQ(lofc_lib_test_add_target(sock, "LOFC-U", nullptr), 0);
  EXPECT_EQ(lofc_lib_test_add_target(sock, nullptr, "x"), -1);
  EXPECT_TRUE(log.contains("lofc_lib_test_add_target: Identifier can not be NULL\n"));
  EXPECT_EQ(lofc_lib_test_add_target(nullptr, "LOFC-V", nullptr), -1);
  const struct {
    const char* identifier;
    const char* alias;
  } expected[] = {{"LOFC-U", ""}, {"LOFC-T", "tee"}};
  const lofc_lib_target* t = sock->targets;
  for (const auto& e : expected) {
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->identifier, e.identifier);
    EXPECT_STREQ(t->alias, e.alias);
    EXPECT_EQ(t->protocols, 3);
    EXPECT_EQ(t->ports, nullptr);
    t = t->next;
  }
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(lodestar_close(sock), 0);
}

TEST(LofcUtil, TimeFollowsTheClockAndBusRescanOnlySaysItIsNotSupported) {
  Simulator sim;
  timeval now{};
  ASSERT_EQ(sim.clock(&now), 0);
  EXPECT_EQ(lofc_lib_time(), int64_t(now.tv_sec));
  testing::internal::CaptureStdout();
  lofc_lib_scsi_bus_rescan();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Not supported in this build\n");
  EXPECT_TRUE(sim.requests().empty());
  EXPECT_EQ(sim.scans(), 0u);
}

}  // namespace
}  // namespace lofc_sim
