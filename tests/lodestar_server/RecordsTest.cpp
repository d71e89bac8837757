// The server's own record writers and readers against the layout tables.
#include <gtest/gtest.h>

#include "Records.h"

namespace lodestar_test {
namespace {

Bytes capabilities(uint8_t v, const ServerCapabilities& c = {}) {
  Bytes b;
  writeServerCapabilities(b, c, v);
  return b;
}

// The tables start at version 4 and end at 12; versions outside are clamped, so 2 is checked
// against 70 and 14 against 312. From version 6 the properties are 1181 bytes longer than the
// capabilities (1419 - 238, 1493 - 312), so what they gain there is the growth of the capabilities
// inside them.
TEST(RecordsTest, SizesFollowTheVersionTables) {
  const uint32_t caps[] = {70, 200, 238, 253, 254, 256, 257, 262, 312};
  const uint32_t props[] = {1030, 1119, 1419, 1434, 1435, 1437, 1438, 1443, 1493};
  for (uint8_t v = 0; v <= 14; ++v) {
    SCOPED_TRACE(int(v));
    const size_t i = std::clamp<int>(v, 4, 12) - 4;
    EXPECT_EQ(capabilities(v).size(), caps[i]);
    Bytes p;
    writeServerProperties(p, ServerProperties{}, v, 0);
    EXPECT_EQ(p.size(), props[i]);
    Bytes b;
    writeBlackoutPolicy(b, BlackoutPolicy{}, v);
    EXPECT_EQ(b.size(), v <= 4 ? 141u : 71u);
  }
}

// The two scratch pad flags get opposite values so that swapping them shows, and the buffer size
// has four different bytes so that a wrong byte order shows.
TEST(RecordsTest, CapabilitiesLayoutPoints) {
  ServerCapabilities c;
  c.SupportScratchPadRedundancy = true;
  c.SupportScratchPadOpenParent = false;
  c.MinimumHighBandwidthDataBufferSize = 0x01020304;
  c.MaximumObjectStoresPerListIteration = 0x55;
  c.MinimumProtocolVersion = 4;
  c.MaximumProtocolVersion = 12;
  c.SupportDedupeStoreSelection = false;
  const Bytes v4 = capabilities(4, c), v5 = capabilities(5, c), v12 = capabilities(12, c);
  // Version 4: six flags, then the list limits.
  EXPECT_EQ(v4[4], 0);
  EXPECT_EQ(getU32At(v4, 6 + 4), 0x55u);
  // Version 5: the u32 sizes at 32 and the protocol pair at 64.
  EXPECT_EQ(getU32At(v5, 32), 0x01020304u);
  // The pair are big-endian u64 values whose low half is 4 bytes in: the 4 is read at 68, the 12
  // at 76.
  EXPECT_EQ(getU32At(v5, 64 + 4), 4u);
  EXPECT_EQ(getU32At(v5, 72 + 4), 12u);
  // Version 12: redundancy at 52 before open-parent at 53.
  EXPECT_EQ(v12[52], 1);
  EXPECT_EQ(v12[53], 0);
  EXPECT_EQ(getU32At(v12, 108), 0x01020304u);
  EXPECT_EQ(getU32At(v12, 160 + 4), 0x55u);
}

TEST(RecordsTest, ServerPropertiesVersion12Offsets) {
  ServerProperties p;
  p.SystemTimeUTC = WireDate{1, 2, 3, 4, 5, 2026};
  p.IsClientPermissionsCheckingEnabled = true;
  p.IsServerStorageEncrypted = false;
  p.CurrentCopyJobThrottleBytesPerSecond = 0xABCDEF;
  Bytes b;
  writeServerProperties(b, p, 12, 0);
  EXPECT_EQ(getU32At(b, 780 + 4), 12u);
  EXPECT_EQ(getU32At(b, 853), 7u);
  EXPECT_EQ((Bytes{b.begin() + 857, b.begin() + 864}), (Bytes{1, 2, 3, 4, 5, 0x07, 0xEA}));
  // The size fields chain: 897 + 4 + 312 is 1213, where the size 71 stands, and 1213 + 4 + 71 is
  // 1288, where 190 stands. A field added in front moves them together.
  EXPECT_EQ(getU32At(b, 897), 312u);
  EXPECT_EQ(getU32At(b, 1213), 71u);
  EXPECT_EQ(getU32At(b, 1288), 190u);
  EXPECT_EQ(getU32At(b, 1483 + 4), 0xABCDEFu);
  EXPECT_EQ(b[1491], 1);
  EXPECT_EQ(b[1492], 0);
  EXPECT_EQ(serverPropertiesObjectLockOffset(12), 828u);
  EXPECT_EQ(serverPropertiesCapabilitiesSizeOffset(12), 897u);
  Bytes v4;
  writeServerProperties(v4, p, 4, 0);
  EXPECT_EQ(getU32At(v4, serverPropertiesCapabilitiesSizeOffset(4)), 70u);
  // Behind the 4-byte size and the 70 bytes of capabilities comes the size of the next record,
  // 141, the blackout policy of version 4.
  EXPECT_EQ(getU32At(v4, serverPropertiesCapabilitiesSizeOffset(4) + 4 + 70), 141u);
}

TEST(RecordsTest, CredentialsRoundTripAndRefusals) {
  const Credentials c{"Vendor", "1.2", "client-7", "ABCDEF", "0123"};
  // A string takes 260 bytes, a u32 size and 256 for the text: two make 520 at version 4, three
  // 780 at 7. Version 11 has five, 1300, and a leading size of 4 bytes.
  const std::pair<uint8_t, uint32_t> sizes[] = {{4, 520}, {7, 780}, {11, 1304}};
  for (auto [v, size] : sizes) {
    SCOPED_TRACE(int(v));
    Bytes b;
    writeCredentialsSecureMode(b, c, v);
    ASSERT_EQ(b.size(), size);
    WireReader r(b);
    const Credentials back = readCredentialsSecureMode(r, v);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(back.Vendor, "Vendor");
    EXPECT_EQ(back.Identifier, "client-7");
    EXPECT_EQ(back.Password, v >= 5 ? "ABCDEF" : "");
    EXPECT_EQ(back.ProductVersion, v >= 11 ? "1.2" : "");
    EXPECT_EQ(back.PasswordSecureModeHashed, v >= 11 ? "0123" : "");
  }
  Bytes v11;
  writeCredentialsSecureMode(v11, c, 11);
  // 0x0410 is 1040, four strings of 260 bytes. The remaining 260 of the 1304 bytes lie outside the
  // size written in front.
  EXPECT_EQ((Bytes{v11.begin(), v11.begin() + 4}), (Bytes{0, 0, 4, 0x10}));

  auto refused = [](Bytes b, uint8_t v) {
    WireReader r(b);
    readCredentialsSecureMode(r, v);
    return !r.ok();
  };
  Bytes stray;
  writeCredentialsSecureMode(stray, c, 7);
  // The text fills bytes 4 to 9; byte 14 is padding, which has to stay zero.
  stray[4 + 10] = 'x';  // after the vendor's text
  EXPECT_TRUE(refused(stray, 7));
  Bytes full;
  writeCredentialsSecureMode(full, c, 7);
  putU32At(full, 0, 256);
  EXPECT_TRUE(refused(full, 7));
  Bytes cut;
  writeCredentialsSecureMode(cut, c, 7);
  cut.pop_back();
  EXPECT_TRUE(refused(cut, 7));
  EXPECT_TRUE(refused(v11, 10));  // a version-11 record read at 10 has the wrong shape
}

TEST(RecordsTest, ObjectListFilterRoundTripAndRefusals) {
  ObjectListFilter f;
  f.Key = {true, "dir/file"};
  f.Tags = {true, "a b"};
  f.NegativeTags = {false, "c"};
  f.Created = {{0, 0, 0, 1, 1, 2020}, {59, 59, 23, 31, 12, 2030}};
  f.CreatedBy = {true, "V", "P", "I"};
  const std::pair<uint8_t, uint32_t> sizes[] = {{4, 838}, {10, 1359}, {11, 2144}};
  for (auto [v, size] : sizes) {
    SCOPED_TRACE(int(v));
    Bytes b;
    writeObjectListFilter(b, f, v);
    ASSERT_EQ(b.size(), size);
    EXPECT_EQ(b[4], 1);
    WireReader r(b);
    const ObjectListFilter back = readObjectListFilter(r, v);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(back.Key.Key, "dir/file");
    EXPECT_EQ(back.Tags.TagList, "a b");
    EXPECT_EQ(back.NegativeTags.TagList, v >= 5 ? "c" : "");
    EXPECT_EQ(back.Created.End, f.Created.End);
    EXPECT_EQ(back.CreatedBy.ProductVersion, v >= 11 ? "P" : "");
  }
  auto refusedAfter = [&](size_t at, uint8_t value) {
    Bytes b;
    writeObjectListFilter(b, f, 10);
    b[at] = value;
    WireReader r(b);
    readObjectListFilter(r, 10);
    return !r.ok();
  };
  EXPECT_TRUE(refusedAfter(4, 2));              // ExactMatch of 2
  // The size is 0x0105, a flag byte and a 260-byte string; the low byte 6 makes it one too large.
  EXPECT_TRUE(refusedAfter(3, 0x06));           // key filter size 262
  EXPECT_TRUE(refusedAfter(1311 + 4 + 2, 24));  // created start hour 24
}

TEST(RecordsTest, ListHandleByVersion) {
  ListHandle h{0x1122334455667788, true, 42, {}};
  h.WaypointUUID[15] = 9;
  const std::pair<uint8_t, uint32_t> sizes[] = {{4, 8}, {5, 16}, {6, 37}, {12, 37}};
  for (auto [v, size] : sizes) {
    SCOPED_TRACE(int(v));
    Bytes b;
    writeListHandle(b, h, v);
    ASSERT_EQ(b.size(), size);
    // The low half of the waypoint id ends the record at versions 4 and 5. From 6 it is at 13:
    // eight bytes of magic, a flag at 8, the id from 9, then the UUID behind its size.
    EXPECT_EQ(getU32At(b, size == 37 ? 13 : size - 4), 42u);
    WireReader r(b);
    const ListHandle back = readListHandle(r, v);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(back.WaypointID, 42u);
    // Earlier versions do not carry the flag and the UUID, so comparing the whole handle would
    // fail there.
    if (v >= 6) {
      EXPECT_EQ(back, h);
    }
  }
  Bytes b;
  writeListHandle(b, h, 6);
  b[8] = 2;
  WireReader bad(b);
  readListHandle(bad, 6);
  EXPECT_FALSE(bad.ok());
  // The writers append, so b is emptied first. Byte 20 is the low byte of the UUID's size, which
  // has to be 16.
  writeListHandle(b = {}, h, 6);
  b[20] = 17;
  WireReader badUuid(b);
  readListHandle(badUuid, 6);
  EXPECT_FALSE(badUuid.ok());
}

TEST(RecordsTest, ObjectRecordByVersion) {
  ObjectRecord o;
  o.Key = "k";
  o.TagList = "t1 t2";
  o.MetaSize = 10;
  o.MetaOffset = 20;
  o.Mode = {2, 4096};
  const std::tuple<uint8_t, uint32_t, uint32_t> cases[] = {{4, 840, 832}, {5, 859, 851}, {6, 955, 851}, {9, 979, 851}};
  for (auto [v, size, meta] : cases) {
    SCOPED_TRACE(int(v));
    Bytes b;
    writeObjectRecord(b, o, v);
    ASSERT_EQ(b.size(), size);
    EXPECT_EQ(objectMetaSizeOffset(v), meta);
    EXPECT_EQ(getU32At(b, meta), 10u);
    EXPECT_EQ(getU32At(b, meta + 4), 20u);
    const size_t mode = v >= 5 ? 326 : 307;
    // The size 5, then the mode's 2 as one byte and its 4096 as a u32, 0x1000.
    EXPECT_EQ((Bytes{b.begin() + mode, b.begin() + mode + 9}), (Bytes{0, 0, 0, 5, 2, 0, 0, 0x10, 0}));
    if (v >= 6) {
      // From version 6 the meta fields end at 859 and the teaming record follows with its size;
      // 859 + 4 + 92 gives the 955 of version 6.
      EXPECT_EQ(getU32At(b, 859), 92u);
      WireReader r(b, 863);
      readObjectTeaming(r);
      EXPECT_TRUE(r.ok());
    }
  }
}

TEST(RecordsTest, ObjectStoreAndTeamingPolicy) {
  ObjectStoreRecord s;
  s.Key = "store";
  s.Teaming.IsTeamed = true;
  s.Teaming.NumTeamMembers = 1;
  // Filling member 1 and not 0 makes the check below depend on the step between members: 4 bytes
  // of size and 265 of record, so the second one's size is at 6 + 269 and its flag at 10 + 269.
  s.Teaming.TeamMembers[1] = {true, "127.0.0.3", 9387, 9388};
  s.Teaming.BidProperties[6] = 77;
  s.NumObjects = 5;
  const std::pair<uint8_t, uint32_t> sizes[] = {{4, 686}, {5, 717}, {6, 18092}, {7, 18102}, {10, 18102}, {11, 18103}};
  for (auto [v, size] : sizes) {
    SCOPED_TRACE(int(v));
    Bytes b;
    writeObjectStoreRecord(b, s, v);
    ASSERT_EQ(b.size(), size);
    EXPECT_EQ(getU32At(b, 9), 5u);
    // The status record's size sits 4 + its size + (57 + 4 from 6) before the end.
    const size_t tailSize = v >= 6 ? 61 : 0;
    const uint32_t status = objectStoreStatusSize(v);
    EXPECT_EQ(getU32At(b, size - tailSize - status - 4), status);
  }
  Bytes t;
  writeTeamingPolicy(t, s.Teaming);
  ASSERT_EQ(t.size(), 17310u);
  EXPECT_EQ(getU32At(t, 6 + 269), 265u);
  EXPECT_EQ(t[10 + 269], 1);
  WireReader r(t);
  const TeamingPolicy back = readTeamingPolicy(r);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(back.TeamMembers[1].ServerAddress, "127.0.0.3");
  EXPECT_EQ(back.TeamMembers[1].ServerDataPort, 9388);
  EXPECT_EQ(back.BidProperties[6], 77u);
  t[17226] = 2;  // a capability flag of 2
  WireReader bad(t);
  readTeamingPolicy(bad);
  EXPECT_FALSE(bad.ok());
}

TEST(RecordsTest, DatesAndStringsUnderTheClientRules) {
  // The order is second, minute, hour, day, month, year. Day and month may be 0, and the year has
  // no limit within its 16 bits; the five refused dates are one above the limit in a single field.
  const std::pair<WireDate, bool> dates[] = {
      {{}, true},
      {{59, 59, 23, 31, 12, 65535}, true},
      {{60, 0, 0, 0, 0, 0}, false},
      {{0, 60, 0, 0, 0, 0}, false},
      {{0, 0, 24, 0, 0, 0}, false},
      {{0, 0, 0, 32, 0, 0}, false},
      {{0, 0, 0, 0, 13, 0}, false},
  };
  for (const auto& [d, ok] : dates) {
    Bytes b;
    WireWriter(b).date(d);
    WireReader r(b);
    // A refused date is still returned with its value; the caller has to look at ok().
    EXPECT_EQ(r.date(), d);
    EXPECT_EQ(r.ok(), ok);
  }
  Bytes s;
  WireWriter(s).string(std::string(255, 'x'));
  WireReader longest(s);
  EXPECT_EQ(longest.string().size(), 255u);
  EXPECT_TRUE(longest.ok());
  EXPECT_THROW(WireWriter(s).string(std::string(256, 'x')), LayoutError);
}

}  // namespace
}  // namespace lodestar_test
