// Section reads, parents and clones on raw frames: what comes back is
// checked against the object's bytes, and the refusals with their statuses.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "DataHandlers.h"
#include "support/lodestar/ServerDataTestSupport.h"

namespace lodestar_test {
namespace {

using SectionReads = DataServerTest;
using Clones = DataServerTest;

// The sizes the client proposes for reading: by default a section may have up to 1 MiB, the limit
// that the 2 MiB section in the refusal test runs into. From version 6 two more bytes follow the
// offset.
Bytes seekReadSections(uint8_t v, uint64_t offset, uint32_t section = 1 << 20, uint16_t overlapping = 2) {
  Bytes out;
  WireWriter w(out);
  w.u64(offset);
  if (v >= 6) w.u8(1).u8(0);
  w.u32(section).u32(1 << 20).u32(1 << 20).u16(overlapping);
  return out;
}

// The id names the transaction; it is sent again as the payload id of the call, and the two have
// to agree.
Bytes getManifest(uint8_t id, uint64_t offset, uint32_t size, bool align = false) {
  Bytes out;
  WireWriter(out).u8(id).u8(0).u64(offset).u32(size).u8(align).u8(0);
  return out;
}

// The tests that set all pass a count and payload of 0 and send no manifest; otherwise the payload
// holds count names of 22 bytes and its length is stated here. Version 12 adds the constant byte,
// which has to be 1, and a zero.
Bytes getChunks(uint8_t v, uint8_t id, uint64_t offset, uint32_t size, uint32_t count, bool all, uint32_t payload,
                uint8_t constant = 1) {
  Bytes out;
  WireWriter w(out);
  w.u8(id).u8(0).u64(offset).u32(size).u32(count).u8(1).u8(all);
  if (v >= 12) w.u8(constant).u8(0);
  w.u32(payload);
  return out;
}

// The chunks of a chunk-data payload, in order.
std::vector<Bytes> chunksIn(const Bytes& payload) {
  std::vector<Bytes> out;
  WireReader in(payload);
  while (in.remaining() > 0) {
    // A chunk has 23 bytes in front: the SHA-1 of its bytes, a u16 size and a byte that is 0 for
    // raw bytes.
    auto hash = in.bytes(20);
    const uint16_t size = in.u16();
    EXPECT_EQ(in.u8(), 0);  // raw
    auto b = in.bytes(size);
    // Stops at a cut chunk before its hash is compared; the failure is then reported below the
    // loop.
    if (!in.ok()) break;
    out.emplace_back(b.begin(), b.end());
    EXPECT_TRUE(std::equal(hash.begin(), hash.end(), sha1(out.back()).begin()));
  }
  EXPECT_TRUE(in.ok()) << in.error();
  return out;
}

// Sections written with chunks A B, then bytes behind them: the manifest
// names A and B as written and cuts the rest into pieces; the chunk data
// carry exactly the bytes; the last section is short and says so.
TEST_F(SectionReads, ManifestsAndChunksGiveBackTheObject) {
  const std::vector<Bytes> section{chunkOf(1, 4000), chunkOf(2, 3000)};
  const Bytes tail = chunkOf(3, 50000);
  for (uint8_t v : {uint8_t(5), uint8_t(12)}) {
    SCOPED_TRACE(int(v));
    DataClient d(server, v, true);
    ASSERT_TRUE(d.ready());
    ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(v))->status(), 0);
    // The section goes in by match and store under transaction id 1: the match sends the names and
    // the store the bytes.
    ASSERT_EQ(d.call(kOpSeekToWriteSections, seekWriteSections(0))->status(), 0);
    const Bytes m = manifest(section);
    ASSERT_EQ(d.call(kOpMatchSection, match(1, 0, section, uint32_t(m.size())), m, 1)->status(), 0);
    const Bytes data = chunkData(section);
    ASSERT_EQ(d.call(kOpStoreSection, store(1, 0, section, 2, section, uint32_t(data.size())), data, 1)->status(), 0);
    // 4000 + 3000 bytes are there already, so the tail starts at 7000 and the object has 57000
    // bytes.
    fill("object", 7000, tail);
    Bytes object;
    for (const auto& c : section) object.insert(object.end(), c.begin(), c.end());
    object.insert(object.end(), tail.begin(), tail.end());

    auto seek = d.call(kOpSeekToReadSections, seekReadSections(v, 0));
    ASSERT_EQ(seek->status(), 0);
    ASSERT_EQ(seek->Frame.size(), 50u);
    Bytes back;
    uint64_t offset = 0;
    // Two rounds: 40000 bytes, then the 17000 left, where the partial flag is set because 40000 +
    // 40000 passes 57000. The transaction id rises with each round.
    for (uint8_t id = 1; offset < object.size(); ++id) {
      auto man = d.call(kOpGetSectionManifest, getManifest(id, offset, 40000), {}, id);
      ASSERT_EQ(man->status(), 0);
      ASSERT_EQ(man->Frame.size(), 52u);
      WireReader in = man->fields();
      EXPECT_EQ(in.u8(), id);
      in.u8();
      const uint32_t actual = in.u32(), count = in.u32();
      EXPECT_EQ(in.u8(), 1);
      const bool partial = in.u8();
      EXPECT_EQ(in.u32(), man->Payload.size());
      // A name in a manifest is a 20-byte hash and a u16 size, 22 bytes, so the first 44 bytes
      // name the two written chunks.
      EXPECT_EQ(man->Payload.size(), count * 22u);
      EXPECT_EQ(partial, offset + 40000 > object.size());
      if (offset == 0) {
        EXPECT_EQ(Bytes(man->Payload.begin(), man->Payload.begin() + 44), manifest(section));
      }
      // Half the chunks by name, then all of them.
      const Bytes wanted(man->Payload.begin(), man->Payload.begin() + 22);
      // The size here is the one asked for, 40000, even in the short last section; the later
      // request gives the actual size. Both are accepted.
      auto some = d.call(kOpGetSectionChunks, getChunks(v, id, offset, 40000, 1, false, 22), wanted, id);
      ASSERT_EQ(some->status(), 0);
      ASSERT_EQ(some->Frame.size(), 48u);
      EXPECT_EQ(getU32At(some->Frame, 38), 1u);
      EXPECT_EQ(chunksIn(some->Payload).size(), 1u);
      // That ended the transaction: the next ask needs a new manifest.
      EXPECT_EQ(d.call(kOpGetSectionChunks, getChunks(v, id, offset, 40000, 0, true, 0), {}, id)->status(), 2615);
      // A section has to start where the last one ended, and the first manifest has already moved
      // past this one. Seeking back to its offset lets the same section be asked for again.
      d.call(kOpSeekToReadSections, seekReadSections(v, offset));
      d.call(kOpGetSectionManifest, getManifest(id, offset, 40000), {}, id);
      auto all = d.call(kOpGetSectionChunks, getChunks(v, id, offset, actual, 0, true, 0), {}, id);
      ASSERT_EQ(all->status(), 0);
      EXPECT_EQ(getU32At(all->Frame, 38), count);
      for (const auto& c : chunksIn(all->Payload)) back.insert(back.end(), c.begin(), c.end());
      offset += actual;
    }
    EXPECT_EQ(back, object);
    // The offset is now 57000, the end of the object, so nothing is left to name.
    EXPECT_EQ(d.call(kOpGetSectionManifest, getManifest(9, offset, 100), {}, 9)->status(), 2608);
    // Faults for the client's tests: a data size one above the payload.
    server.addFault(Fault{kOpGetSectionManifest, 0, FaultKind::DataSizeMismatch, 0});
    d.call(kOpSeekToReadSections, seekReadSections(v, 0));
    auto spoiled = d.call(kOpGetSectionManifest, getManifest(1, 0, 100), {}, 1);
    EXPECT_EQ(getU32At(spoiled->Frame, 48), spoiled->Payload.size() + 1);
    server.clearFaults();
    // The server stays up for the next version, whose round writes the same object again and has
    // to start from an empty store.
    server.dataModel().withStore("store", [](StoreData& s) { s = StoreData{}; });
  }
}

// With alignment a stored chunk that crosses the asked end is taken whole.
TEST_F(SectionReads, AlignedSectionsEndOnAChunk) {
  const std::vector<Bytes> section{chunkOf(1, 4000), chunkOf(2, 3000)};
  DataClient d(server, 6);
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(6))->status(), 0);
  ASSERT_EQ(d.call(kOpSeekToWriteSections, seekWriteSections(0))->status(), 0);
  const Bytes m = manifest(section), data = chunkData(section);
  ASSERT_EQ(d.call(kOpMatchSection, match(1, 0, section, uint32_t(m.size())), m, 1)->status(), 0);
  ASSERT_EQ(d.call(kOpStoreSection, store(1, 0, section, 2, section, uint32_t(data.size())), data, 1)->status(), 0);
  // The written chunks end at 4000 and 7000. Asked for 5000, the plain section cuts the second
  // chunk and gives 5000 bytes; the aligned one runs on to 7000. Both name two chunks.
  for (bool align : {false, true}) {
    ASSERT_EQ(d.call(kOpSeekToReadSections, seekReadSections(6, 0))->status(), 0);
    auto man = d.call(kOpGetSectionManifest, getManifest(1, 0, 5000, align), {}, 1);
    ASSERT_EQ(man->status(), 0);
    EXPECT_EQ(getU32At(man->Frame, 38), align ? 7000u : 5000u);
    EXPECT_EQ(getU32At(man->Frame, 42), 2u);
  }
}

TEST_F(SectionReads, RequestsOutsideTheReadAreRefused) {
  fill("object", 0, chunkOf(5, 10000));
  struct Case {
    const char* what;
    // What is sent before the request under test: the seek, and after it the manifest of bytes 0
    // to 100, which would be refused without a seek.
    bool seek, manifestFirst;
    uint8_t opcode;
    Bytes records, payload;
    uint8_t payId;
    uint16_t status;
  } cases[] = {
      {"manifest before the seek", false, false, kOpGetSectionManifest, getManifest(1, 0, 100), {}, 1, 2621},
      {"seek past the end", false, false, kOpSeekToReadSections, seekReadSections(12, 10001), {}, 0, 2608},
      {"payload id other than the transaction", true, false, kOpGetSectionManifest, getManifest(1, 0, 100), {}, 2, 2},
      {"section above the agreed size", true, false, kOpGetSectionManifest, getManifest(1, 0, 2 << 20), {}, 1, 2604},
      {"section not where the last ended", true, false, kOpGetSectionManifest, getManifest(1, 50, 100), {}, 1, 2614},
      {"chunks without a manifest", true, false, kOpGetSectionChunks, getChunks(12, 1, 0, 100, 0, true, 0), {}, 1,
       2615},
      {"constant byte not 1", true, true, kOpGetSectionChunks, getChunks(12, 1, 0, 100, 0, true, 0, 2), {}, 1, 2},
      {"wanted chunk not in the section", true, true, kOpGetSectionChunks, getChunks(12, 1, 0, 100, 1, false, 22),
       manifest({chunkOf(9, 100)}), 1, 2616},
      {"wanted manifest shorter than its count", true, true, kOpGetSectionChunks,
       getChunks(12, 1, 0, 100, 2, false, 22), manifest({chunkOf(9, 100)}), 1, 2616},
      {"chunks of another section", true, true, kOpGetSectionChunks, getChunks(12, 1, 100, 100, 0, true, 0), {}, 1,
       2615},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new session for each case, so that no position or manifest is carried over from the one
    // before.
    DataClient d(server, 12);
    ASSERT_TRUE(d.ready());
    ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(12))->status(), 0);
    if (c.seek) {
      ASSERT_EQ(d.call(kOpSeekToReadSections, seekReadSections(12, 0))->status(), 0);
    }
    if (c.manifestFirst) {
      ASSERT_EQ(d.call(kOpGetSectionManifest, getManifest(1, 0, 100), {}, 1)->status(), 0);
    }
    auto reply = d.call(c.opcode, c.records, c.payload, c.payId);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), c.status);
    EXPECT_FALSE(server.journal().back().Error.empty());
  }
}

Bytes key(const std::string& k) {
  Bytes out;
  WireWriter(out).string(k);
  return out;
}

// 280 is the size of the key and its extent record: 260 for the string, 4 for the size 16, and 16
// for the two u64 values. With its own size in front the whole is 284 bytes.
Bytes keyExtent(const std::string& k, uint64_t offset, uint64_t size) {
  Bytes out;
  WireWriter(out).u32(280).string(k).u32(16).u64(offset).u64(size);
  return out;
}

// The parents are taken in order and fill the child range stated at the end; their sizes have to
// add up to its size.
Bytes clone(const std::vector<Bytes>& parents, uint64_t offset, uint64_t size) {
  Bytes out;
  WireWriter w(out);
  w.u32(uint32_t(parents.size()));
  for (const auto& p : parents) w.bytes(p);
  w.u32(16).u64(offset).u64(size);
  return out;
}

// cached has to be above 0; the refusal test sends 0 and gets 2623.
Bytes seekClone(uint64_t offset, uint32_t cached = 16, bool truncate = false) {
  Bytes out;
  WireWriter(out).u64(offset).u8(truncate).u8(0).u32(cached);
  return out;
}

Bytes seekReadParents(uint32_t buffer) {
  Bytes out;
  WireWriter(out).u8(0).u8(0).u32(buffer);
  return out;
}

// Two parents opened, three extents cloned (holes kept), a parent extent
// read, the parents closed; each flag of a stopped clone names its parent.
TEST_F(Clones, ParentsOpenCloneReadAndClose) {
  StoredObject third;
  third.Key = "third";
  ASSERT_EQ(server.model().createObject("store", third), 0);
  const Bytes a = chunkOf(1, 1000), b = chunkOf(2, 500);
  fill("other", 0, a);
  fill("third", 200, b);  // 200 bytes of hole in front
  DataClient d(server, 7);
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(7))->status(), 0);
  for (const char* k : {"other", "third"}) {
    auto opened = d.call(kOpOpenParent, key(k));
    ASSERT_EQ(opened->status(), 0);
    EXPECT_EQ(getU32At(opened->Frame, 36), 979u);
    EXPECT_EQ(opened->Frame.size(), 40u + 979u);
  }
  // A clone before its seek is refused, even an empty one.
  EXPECT_EQ(d.call(kOpCloneExtent, clone({}, 0, 0))->status(), 2622);
  ASSERT_EQ(d.call(kOpSeekToCloneExtents, seekClone(0))->Frame.size(), 36u);
  // 300 + 400 + 10 is the 710 of the child range. The second extent covers the hole of 200 bytes
  // and the first 200 of b.
  auto cloned = d.call(kOpCloneExtent,
                       clone({keyExtent("other", 100, 300), keyExtent("third", 0, 400), keyExtent("other", 0, 10)}, 0,
                             710));
  ASSERT_EQ(cloned->status(), 0);
  // 36 of header, four flag bytes, the u64 of bytes cloned and 284 for the parent named, which is
  // empty when the clone ran through.
  ASSERT_EQ(cloned->Frame.size(), 332u);
  EXPECT_EQ(Bytes(cloned->Frame.begin() + 36, cloned->Frame.begin() + 40), (Bytes{0, 0, 0, 0}));
  WireReader in(cloned->Frame, 40);
  EXPECT_EQ(in.u64(), 710u);
  EXPECT_EQ(Bytes(cloned->Frame.begin() + 48, cloned->Frame.end()), keyExtent("", 0, 0));
  server.dataModel().withObject("store", server.model().object("store", "object")->Id, [&](StoreData&, ObjectData& o) {
    Bytes expected(a.begin() + 100, a.begin() + 400);
    expected.resize(500, 0);
    expected.insert(expected.end(), b.begin(), b.begin() + 200);
    expected.insert(expected.end(), a.begin(), a.begin() + 10);
    EXPECT_EQ(o.Data.read(0, 1000), expected);
    using E = ExtentMap::Extent;
    // The hole of the parent stays a hole at 300, and the last two pieces, 200 and 10 bytes from
    // different parents, come out as one extent of 210.
    EXPECT_EQ(o.Data.extents(0, 1000), (std::vector<E>{{0, 300, false}, {300, 200, true}, {500, 210, false}}));
  });

  // Stopped clones: flag byte, bytes cloned, the parent named.
  struct Stop {
    Bytes parent;
    uint64_t size;
    // Offset in the frame of the flag that must be 1: 38 for a parent not open, 37 for a start at
    // its end, 36 for a parent that ran out early.
    size_t flag;
    uint64_t cloned;
  } stops[] = {
      {keyExtent("nobody", 0, 10), 10, 38, 0},  // not open
      {keyExtent("other", 1000, 10), 10, 37, 0},  // past its end
      {keyExtent("other", 990, 20), 20, 36, 10},  // runs short
  };
  // The next clone has to begin where the last one got to. The first two stops clone nothing and
  // stay at 710; the third gets 10 of 20 bytes, since other ends at 1000, and moves on to 720.
  uint64_t at = 710;
  for (const auto& s : stops) {
    auto r = d.call(kOpCloneExtent, clone({s.parent}, at, s.size));
    // A stopped clone is answered with status 0; the flags tell it apart from a whole one.
    ASSERT_EQ(r->status(), 0);
    EXPECT_EQ(r->Frame[s.flag], 1);
    EXPECT_EQ(WireReader(r->Frame, 40).u64(), s.cloned);
    EXPECT_EQ(Bytes(r->Frame.begin() + 48, r->Frame.end()), s.parent);
    at += s.cloned;
  }
  // The child range must add up to its parents, and follow the last clone.
  EXPECT_EQ(d.call(kOpCloneExtent, clone({keyExtent("other", 0, 5)}, at, 6))->status(), 2613);
  EXPECT_EQ(d.call(kOpCloneExtent, clone({keyExtent("other", 0, 5)}, 0, 5))->status(), 2614);

  // Parent extents read at version 7.
  EXPECT_EQ(d.call(kOpReadParentExtentBytes, keyExtent("third", 0, 10))->status(), 2634);
  auto agreed = d.call(kOpSeekToReadParentExtents, seekReadParents(1 << 20));
  ASSERT_EQ(agreed->Frame.size(), 40u);
  EXPECT_EQ(getU32At(agreed->Frame, 36), 1u << 20);
  // third has 700 bytes, so 100 remain from 600; with the hole of 200 in front they are the last
  // 100 of b, from 400.
  auto read = d.call(kOpReadParentExtentBytes, keyExtent("third", 600, 200));
  ASSERT_EQ(read->status(), 0);
  ASSERT_EQ(read->Frame.size(), 42u);
  EXPECT_EQ(read->Frame[36], 1);  // 100 bytes there
  EXPECT_EQ(getU32At(read->Frame, 38), 100u);
  EXPECT_EQ(read->Payload, Bytes(b.begin() + 400, b.end()));
  // Across the hole in front: zeros, then the bytes after it.
  auto acrossHole = d.call(kOpReadParentExtentBytes, keyExtent("third", 150, 100));
  ASSERT_EQ(acrossHole->status(), 0);
  EXPECT_EQ(acrossHole->Frame[36], 0);
  EXPECT_EQ(getU32At(acrossHole->Frame, 38), 100u);
  Bytes zerosThenData(50, 0);
  zerosThenData.insert(zerosThenData.end(), b.begin(), b.begin() + 50);
  EXPECT_EQ(acrossHole->Payload, zerosThenData);
  // Skipping up to exactly the end is not short, so the flag stays 0; the reply has no size field.
  auto skipped = d.call(kOpSkipParentExtentBytes, keyExtent("third", 0, 700));
  ASSERT_EQ(skipped->Frame.size(), 38u);
  EXPECT_EQ(skipped->Frame[36], 0);
  EXPECT_EQ(d.call(kOpReadParentExtentBytes, keyExtent("third", 701, 1))->status(), 2608);

  for (const char* k : {"other", "third"}) {
    auto closed = d.call(kOpCloseParent, key(k));
    EXPECT_EQ(closed->status(), 0);
    EXPECT_EQ(closed->Frame.size(), 36u);
  }
  EXPECT_EQ(d.call(kOpCloseParent, key("other"))->status(), 2626);
  EXPECT_EQ(d.call(kOpReadParentExtentBytes, keyExtent("third", 0, 10))->status(), 2626);
}

TEST_F(Clones, ParentAndCloneRefusals) {
  struct Case {
    const char* what;
    uint8_t opcode;
    Bytes records;
    uint16_t status;
  } cases[] = {
      {"the job's own object", kOpOpenParent, key("object"), 2624},
      {"a parent that does not exist", kOpOpenParent, key("nobody"), 2630},
      {"a parent already open", kOpOpenParent, key("other"), 2625},
      {"a clone cache of 0", kOpSeekToCloneExtents, seekClone(0, 0), 2623},
      {"a read buffer of 0", kOpSeekToReadParentExtents, seekReadParents(0), 2604},
      {"a key whose size is not its text", kOpOpenParent,
       [] {
         Bytes k = key("other");
         // The low byte of the size says 9 while the text has 5 letters.
         k[3] = 9;
         return k;
       }(),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataClient d(server, 7);
    ASSERT_TRUE(d.ready());
    ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(7))->status(), 0);
    ASSERT_EQ(d.call(kOpOpenParent, key("other"))->status(), 0);
    EXPECT_EQ(d.call(c.opcode, c.records)->status(), c.status);
    EXPECT_FALSE(server.journal().back().Error.empty());
  }
  // Object records by version: 859 at 5, 955 at 6.
  for (auto [v, size] : {std::pair{uint8_t(5), 859u}, std::pair{uint8_t(6), 955u}}) {
    DataClient d(server, v);
    ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(v))->status(), 0);
    EXPECT_EQ(getU32At(d.call(kOpOpenParent, key("other"))->Frame, 36), size);
  }
}

// The accept limit follows the advertised value unless set apart from it;
// beyond it a parent is refused, and a close frees its place.
TEST_F(Clones, OpenParentLimitIsTheAdvertisedValueUnlessSetApart) {
  struct Case {
    const char* what;
    uint64_t advertised;
    std::optional<uint64_t> accepted;
    size_t limit;
  } cases[] = {
      {"the default", 4, std::nullopt, 4},
      {"another advertised value", 6, std::nullopt, 6},
      {"a limit above the advertised value", 4, 7, 7},
      {"a limit below the advertised value", 4, 2, 2},
  };
  // The highest limit is 7, which needs p0 to p6, and p7 as the one too many.
  for (int i = 0; i < 8; ++i) {
    StoredObject o;
    o.Key = "p" + std::to_string(i);
    ASSERT_EQ(server.model().createObject("store", o), 0);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.configure([&](ServerConfig& cfg) {
      cfg.Properties.Capabilities.MaximumOpenParentsPerCloneSession = c.advertised;
      cfg.MaximumOpenParentsAccepted = c.accepted;
    });
    {
      // The inner block ends the session, and its link closing is what the wait below looks for.
      DataClient d(server, 7);
      ASSERT_TRUE(d.ready());
      ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(7))->status(), 0);
      for (size_t i = 0; i < c.limit; ++i) ASSERT_EQ(d.call(kOpOpenParent, key("p" + std::to_string(i)))->status(), 0);
      const Bytes next = key("p" + std::to_string(c.limit));
      EXPECT_EQ(d.call(kOpOpenParent, next)->status(), 2631);
      EXPECT_FALSE(server.journal().back().Error.empty());
      // Closing p0 frees one place; next takes it, and p0 itself is then the one refused.
      ASSERT_EQ(d.call(kOpCloseParent, key("p0"))->status(), 0);
      EXPECT_EQ(server.openParents("store"), c.limit - 1);
      EXPECT_EQ(d.call(kOpOpenParent, next)->status(), 0);
      EXPECT_EQ(d.call(kOpOpenParent, key("p0"))->status(), 2631);
      EXPECT_EQ(server.openParents("store"), c.limit);
    }
    // The parents a session held close with its link.
    for (int waited = 0; server.openParents("store") != 0 && waited < 500; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.openParents("store"), 0u);
  }
}

// A job's start and finish leave no parent of the session before open.
TEST_F(Clones, ParentsOpenCountFollowsTheJob) {
  StoredObject o;
  o.Key = "p";
  ASSERT_EQ(server.model().createObject("store", o), 0);
  DataClient d(server, 7);
  ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(7))->status(), 0);
  ASSERT_EQ(d.call(kOpOpenParent, key("p"))->status(), 0);
  EXPECT_EQ(server.openParents("store"), 1u);
  // A second start while the job runs is refused, and the refusal must not touch the parent
  // already open.
  EXPECT_EQ(d.call(kOpStartObjectDataJob, startJob(7))->status(), 2507);
  EXPECT_EQ(server.openParents("store"), 1u);
  // p was not closed by a request; finishing the job gives it up.
  ASSERT_EQ(d.call(kOpFinishObjectDataJob, pipelineStatistics(7))->status(), 0);
  EXPECT_EQ(server.openParents("store"), 0u);
  EXPECT_EQ(server.openParents("other store"), 0u);
}

}  // namespace
}  // namespace lodestar_test
