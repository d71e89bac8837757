// Golden frames, checksum rules and the region format, as the server sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "support/lodestar/ServerTestSupport.h"

namespace lodestar_test {
namespace {

Bytes tail(const Bytes& f) { return Bytes(f.begin() + 16, f.end()); }

TEST(FrameTest, GoldenLoginRequest) {
  Bytes expected = {0, 0, 0,    0x66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0,  // sizes, ids, flags, type, version 0
                    1, 0, 0x0C, 0,    4, 0};
  expected.resize(102 - 16, 0);
  const Bytes login = handBuiltLogin(12, 4);
  EXPECT_EQ(tail(login), expected);
  const Digest inner = md5({tail(login)});
  EXPECT_EQ(Bytes(login.begin(), login.begin() + 16), [&] {
    Digest d = md5({tail(login), inner});
    return Bytes(d.begin(), d.end());
  }());
}

TEST(FrameTest, GoldenRepliesFromTheServer) {
  TestServer server;
  server.start();
  struct Case {
    uint8_t version;
    Bytes afterChecksum;  // bytes 16 to the end
  };
  Bytes v11 = {0, 0, 0, 0x72, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 1, 0, 0, 0x0B, 0, 0, 0, 0, 0x48};
  v11.resize(114 - 16, 0);
  const Case cases[] = {
      {10, {0, 0, 0, 0x26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 1, 0, 0, 0x0A, 0}},
      {11, v11},
  };
  for (const auto& c : cases) {
    server.configure([&](ServerConfig& s) { s.MaxVersion = c.version; });
    RawClient raw(server.port());
    // Exchange ids start at 0 on a connection and advance by one.
    ASSERT_TRUE(raw.send(handBuiltLogin(12, 4, 0)));
    auto r = raw.frame();
    ASSERT_TRUE(r);
    EXPECT_EQ(tail(*r), c.afterChecksum);
    // A status-only reply at the negotiated version: MD5 of body, then header bytes 16..31.
    server.addFault(Fault{35, 0, FaultKind::Status, 2000});
    ASSERT_TRUE(raw.send(requestFrame(35, {}, c.version, 1)));
    auto s = raw.frame();
    ASSERT_TRUE(s);
    const Bytes statusTail = {0, 0, 0, 0x24, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 4, c.version, 0x23, 1, 0x07, 0xD0};
    EXPECT_EQ(tail(*s), statusTail);
    const Digest d = md5({Bytes(s->begin() + 32, s->end()), Bytes(s->begin() + 16, s->begin() + 32)});
    EXPECT_EQ(Bytes(s->begin(), s->begin() + 16), Bytes(d.begin(), d.end()));
    server.clearFaults();
  }
}

TEST(FrameTest, ChecksumRulesByVersion) {
  Bytes header(32, 0);
  header[19] = 40;
  const Bytes body = {35, 0, 1, 2, 3, 4, 5, 6};
  Bytes payload(65537, 7);
  auto head = std::span<const uint8_t>(header).subspan(16);
  // Up to 4: double MD5 over header bytes 16.. and body, inner one with the payload.
  const Digest inner = md5({head, body, payload});
  EXPECT_EQ(frameChecksum(header, body, payload, 4), md5({head, body, inner}));
  // 5 to 7: body, piece digests (two pieces for 65537 bytes), header bytes 16..31.
  const Digest p0 = md5({std::span<const uint8_t>(payload).first(65536)});
  const Digest p1 = md5({std::span<const uint8_t>(payload).subspan(65536)});
  EXPECT_EQ(frameChecksum(header, body, payload, 6), md5({body, p0, p1, head}));
  header[29] = kFlagChecksumsOff;
  EXPECT_EQ(frameChecksum(header, body, payload, 7), md5({body, head}));
  EXPECT_EQ(frameChecksum(header, body, payload, 8), Digest{});
  header[29] = 0;
  EXPECT_EQ(frameChecksum(header, body, {}, 8), md5({body, head}));
}

// The digest state after a body is kept for the next equal body: every
// checksum must still be the one of the bytes given, whatever came before
// (a body seen before under another header, one differing in its last or
// first byte only, more bodies than are kept, sizes at the kept range's ends).
TEST(FrameTest, ChecksumsOfRepeatedBodiesStayThoseOfTheirBytes) {
  Bytes header(32, 0);
  auto checksumOf = [&](const Bytes& body) {
    return md5({body, std::span<const uint8_t>(header).subspan(16)});
  };
  std::vector<Bytes> bodies;
  for (size_t size : {size_t(1023), size_t(1024), size_t(18174), size_t(65536), size_t(65537)}) {
    Bytes body(size);
    for (size_t i = 0; i < size; ++i) body[i] = uint8_t(i * 31 + size);
    bodies.push_back(body);
    body.back() ^= 1;
    bodies.push_back(body);
    body.back() ^= 1;
    body.front() ^= 1;
    bodies.push_back(body);
  }
  for (int round = 0; round < 3; ++round) {
    for (const Bytes& body : bodies) {
      header[24] = uint8_t(round);  // the exchange id differs from request to request
      ASSERT_EQ(frameChecksum(header, body, {}, 12), checksumOf(body)) << body.size() << " round " << round;
    }
  }
}

TEST(FrameTest, RegionFormatGoldenAndRoundTrip) {
  const Bytes abc = {'a', 'b', 'c'};
  const Bytes golden = {0, 1, 0, 0, 0, 0, 3, 0, 0, 0, 19, 0, 0, 0, 3, 0, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(compressRegions(abc), golden);
  EXPECT_EQ(decompressRegions(golden, 3, nullptr), abc);
  EXPECT_FALSE(decompressRegions(golden, 2, nullptr));  // would expand past the limit

  Bytes big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i / 1000);
  const Bytes packed = compressRegions(big);
  EXPECT_EQ(packed[1], 2);
  EXPECT_EQ(packed[2], 6);                          // LZO
  EXPECT_EQ(getU32At(packed, 2 + 9), 0x40000u);     // first region 256 KiB
  EXPECT_EQ(getU32At(packed, 2 + 17 + 9), 37856u);  // second region
  EXPECT_EQ(getU32At(packed, 2 + 5), 36u);          // packed behind the table
  EXPECT_LT(packed.size(), big.size());
  EXPECT_EQ(decompressRegions(packed, big.size(), nullptr), big);
}

TEST(FrameTest, MalformedRegionBuffersAreRefused) {
  const Bytes golden = {0, 1, 0, 0, 0, 0, 3, 0, 0, 0, 19, 0, 0, 0, 3, 0, 0, 0, 0, 'a', 'b', 'c'};
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  };
  const Case cases[] = {
      {"one byte", [](Bytes& b) { b.resize(1); }},
      {"zero regions", [](Bytes& b) { b[1] = 0; }},
      {"table past the end", [](Bytes& b) { b[1] = 2; }},
      {"algorithm 5", [](Bytes& b) { b[2] = 5; }},
      {"raw sizes differ", [](Bytes& b) { b[14] = 4; }},
      {"gap", [](Bytes& b) { b[18] = 1; }},
      {"not packed", [](Bytes& b) { b[10] = 20; }},
      {"stored past the end",
       [](Bytes& b) {
         b[6] = 9;
         b[14] = 9;
       }},
      {"trailing byte", [](Bytes& b) { b.push_back(0); }},
      {"LZO that does not shrink", [](Bytes& b) { b[2] = 6; }},
  };
  for (const auto& c : cases) {
    Bytes b = golden;
    c.spoil(b);
    std::string why;
    EXPECT_FALSE(decompressRegions(b, 1 << 20, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

// A compressed payload restored region by region while it arrives, on the
// helpers, ends as the one-shot restore does: the same bytes, or the same
// fault, the first in region order even where a later region's header is the
// one that fails first on its own.
TEST(FrameTest, RegionsRestoredWhileArrivingEndAsRestoredAtOnce) {
  Bytes plain;
  std::mt19937 noise(5);
  for (int region = 0; region < 5; ++region)  // odd regions do not compress
    for (size_t i = 0; i < (region == 4 ? 1000u : 0x40000u); ++i)
      plain.push_back(region % 2 ? uint8_t(noise()) : uint8_t(i / 700));
  const Bytes sound = compressRegions(plain);
  ASSERT_EQ(sound[1], 5);
  ASSERT_EQ(sound[2 + 17], 0);  // region 1 raw, region 2 LZO
  ASSERT_EQ(sound[2 + 2 * 17], 6);
  auto field = [](size_t region, size_t at) { return 2 + 17 * region + at; };
  auto add = [&](Bytes& b, size_t region, size_t at, int delta) {
    putU32At(b, field(region, at), uint32_t(int64_t(getU32At(b, field(region, at))) + delta));
  };
  // A region declared one byte short does not restore, and leaves the next one a gap.
  auto shortRegion = [&](Bytes& b, size_t region) { add(b, region, 9, -1); };
  const struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
    const char* fault;  // empty: restored
  } cases[] = {
      {"sound", [](Bytes&) {}, ""},
      {"short LZO region before a gap", [&](Bytes& b) { shortRegion(b, 2); }, "region 2: LZO data does not restore"},
      {"gap before a short LZO region",
       [&](Bytes& b) {
         add(b, 1, 13, 1);
         shortRegion(b, 2);
       },
       "region 1: uncompressed offset"},
      {"short last region before a trailing byte",
       [&](Bytes& b) {
         b.push_back(0);
         add(b, 4, 9, -1);
         b[field(4, 0)] = 6;
       },
       "region 4:"},
      {"table past the end", [](Bytes& b) { b[0] = 0xFF; }, "region table passes the body"},
      {"one byte", [](Bytes& b) { b.resize(1); }, "compressed body of one byte"},
      {"trailing byte", [](Bytes& b) { b.push_back(0); }, "bytes after the last region"},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t(1000), size_t(1) << 22}) {
      SCOPED_TRACE(std::string(c.what) + ", steps of " + std::to_string(step));
      Bytes sent = sound;
      c.spoil(sent);
      std::string whyAtOnce;
      const auto atOnce = decompressRegions(sent, 1 << 22, &whyAtOnce);
      Bytes room;
      RegionStream stream(sent.size(), 1 << 22, [&](size_t n) {
        room.resize(n);
        return room.data();
      });
      BackgroundWork work;
      for (size_t got = 0; got < sent.size();) {
        got = std::min(sent.size(), got + step);
        stream.received(std::span<const uint8_t>(sent).first(got), work);
        stream.restored();
      }
      work.finish();
      std::string why;
      const bool restored = stream.outcome(&why);
      ASSERT_EQ(restored, atOnce.has_value());
      if (restored) {
        EXPECT_EQ(*c.fault, 0);
        EXPECT_TRUE(std::ranges::equal(stream.bytes(), plain));
        EXPECT_EQ(*atOnce, plain);
      } else {
        EXPECT_EQ(why, whyAtOnce);
        EXPECT_EQ(why.rfind(c.fault, 0), 0u) << why;
      }
    }
  }
}

// A buffer whose regions are all raw is taken as it lies after its table,
// and only when restoring it would give those very bytes; anything else is
// left to the restore.
TEST(FrameTest, RawRegionsAreTakenInPlaceOnlyWhenTheRestoreAgrees) {
  Bytes noise(0x40000 * 2 + 500);
  std::mt19937 rng(9);
  for (auto& b : noise) b = uint8_t(rng());
  Bytes mixed = noise;
  std::fill(mixed.begin(), mixed.begin() + 0x40000, uint8_t(7));  // region 0 compresses
  const Bytes raw = compressRegions(noise), lzo = compressRegions(mixed);
  ASSERT_EQ(raw[1], 3);
  const struct Case {
    const char* what;
    const Bytes& from;
    std::function<void(Bytes&)> spoil;
    bool inPlace;
  } cases[] = {
      {"all raw", raw, [](Bytes&) {}, true},
      {"one LZO region", lzo, [](Bytes&) {}, false},
      {"trailing byte", raw, [](Bytes& b) { b.push_back(0); }, false},
      {"gap", raw, [](Bytes& b) { putU32At(b, 2 + 17 + 13, getU32At(b, 2 + 17 + 13) + 1); }, false},
      {"raw sizes differ", raw, [](Bytes& b) { putU32At(b, 2 + 9, getU32At(b, 2 + 9) - 1); }, false},
      {"table past the end", raw, [](Bytes& b) { b.resize(30); }, false},
      {"zero regions", raw, [](Bytes& b) { b[1] = 0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes sent = c.from;
    c.spoil(sent);
    // The table as a reader learns its size: two bytes first, then the rest.
    const size_t table = regionTableBytes(std::span<const uint8_t>(sent).first(2), sent.size());
    EXPECT_EQ(regionTableBytes(std::span<const uint8_t>(sent).first(table), sent.size()), table);
    const auto start = rawRegionsStart(std::span<const uint8_t>(sent).first(table), sent.size(), 1 << 22);
    ASSERT_EQ(start.has_value(), c.inPlace);
    if (!start) continue;
    EXPECT_EQ(*start, table);
    const auto restored = decompressRegions(sent, 1 << 22, nullptr);
    ASSERT_TRUE(restored);
    EXPECT_TRUE(std::ranges::equal(std::span<const uint8_t>(sent).subspan(*start), *restored));
    EXPECT_EQ(*restored, noise);
  }
  // Raw regions that would expand past the limit are the restore's to refuse.
  EXPECT_FALSE(rawRegionsStart(raw, raw.size(), noise.size() - 1));
}

}  // namespace
}  // namespace lodestar_test
