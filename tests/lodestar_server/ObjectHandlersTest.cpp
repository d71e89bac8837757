// The object and server-property handlers on raw request frames, at the
// versions whose layouts differ. Replies are read with the client's record
// readers, so a table that the two sides read differently fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "support/lodestar/ServerTestSupport.h"
#include "mod_transport/ListRecords.h"
#include "mod_transport/ObjectRecords.h"

namespace lodestar_test {
namespace {

// Sends hand-built request records to a running test server and checks the replies byte by byte.
// Requests builds the bytes for one protocol version, a CommandSession carries them, and readPage
// turns a listing reply back into objects through the client's own readers. Keys, meta and UUIDs
// are computed from an object's index, so a test can work out again what a listing has to contain.
// Several tests also look directly at the server's model, journal or configuration, to see that a
// reply matches what was really kept.
Bytes metaOf(int i) { return Bytes(size_t(i % 4) * 10, uint8_t(i)); }  // every fourth object has none
// Three padded digits give keys of equal length, such as "dir/007". The buffer has room for the
// digits and sign of any 32-bit int.
std::string keyOf(int i) {
  char key[16];
  std::snprintf(key, sizeof key, "dir/%03d", i);
  return key;
}
// Every byte differs from its neighbour, so a shifted or truncated UUID shows up. The values wrap
// at 256, and for the 250 objects below the first byte alone still tells the index.
Uuid uuidOf(uint8_t seed) {
  Uuid u;
  for (size_t i = 0; i < u.size(); ++i) u[i] = uint8_t(seed + i);
  return u;
}

// The requests as a client frames them, behind the credentials block.
struct Requests {
  // The protocol version. It decides whether a teaming record is sent and how large the filter and
  // handle records are.
  uint8_t v;

  // Versions below 6 have no teaming record, so nothing at all is added for them. The writer must
  // be one that appends to this same buffer, because the record is written straight into it
  // between the writer's size and change byte.
  void teaming(WireWriter& w, Bytes& out, const ObjectTeaming& t, uint8_t change) const {
    if (v < 6) return;
    w.u32(kObjectTeamingRecordSize);
    writeObjectTeaming(out, t);
    w.u8(change);
  }
  Bytes create(const std::string& key, const std::string& tags, const Bytes& meta, const ObjectTeaming& t = {},
               StorageMode mode = {1, 0}) const {
    return createObjectRecords(v, "store", key, tags, meta, t, mode);
  }
  // The default change of 2 makes the server take over only the MetaLastModified pair from the
  // teaming record. The values 4 and 5 make it take the whole record.
  Bytes modify(const std::string& key, const std::string& tags, const Bytes& meta, const ObjectTeaming& t = {},
               uint8_t change = 2) const {
    Bytes out;
    WireWriter w(out);
    w.string("store").string(key).string(tags, kTagListCapacity).u32(uint32_t(meta.size())).bytes(meta);
    teaming(w, out, t, change);
    return out;
  }
  Bytes remove(const std::string& key) const {
    Bytes out;
    WireWriter w(out);
    w.string("store").string(key);
    teaming(w, out, {}, 3);
    return out;
  }
  // A count request consists of just this part, while a listing adds its limits and handle behind
  // it. Sharing it keeps the two filters identical on the wire.
  Bytes filterPart(const ObjectListFilter& f) const {
    Bytes out;
    WireWriter(out).string("store").u32(objectListFilterSize(v));
    writeObjectListFilter(out, f, v);
    return out;
  }
  Bytes list(const ObjectListFilter& f, bool meta, uint32_t arraySize, uint32_t metaCapacity, const ListHandle& h,
             bool increasing = false) const {
    Bytes out = filterPart(f);
    // The handle goes last, preceded by its size, because its layout depends on the version.
    WireWriter(out).boolean(meta).boolean(increasing).u32(arraySize).u32(metaCapacity).u32(listHandleSize(v));
    writeListHandle(out, h, v);
    return out;
  }
};

// A ListObjects reply as the client's readers see it.
struct Page {
  ListHandleType Handle{};
  bool Partial = false;
  std::vector<ObjectType> Objects;
  // Runs parallel to Objects: entry k is where the meta of object k starts, counted from the first
  // byte of Meta.
  std::vector<uint32_t> MetaOffsets;
  Bytes Meta;
};

// Behind the 36-byte header come the sized handle, the partial flag, a zero byte, the object
// count, the sized object records, and the meta length with its bytes. The client's readers move
// the cursor themselves, so the position after each record also checks how much they consumed.
Page readPage(const Bytes& reply, uint8_t v) {
  Page p;
  const uint8_t* frame = reply.data();
  const uint8_t* cursor = frame + 36;
  const auto size = uint32_t(reply.size());
  EXPECT_EQ(getU32At(reply, 36), OSCLTTRN_LIST_HANDLE_RECORD_SIZE(v));
  cursor += 4;
  EXPECT_EQ(0, osCltTrnPrv_UnframeOSListHandleRecord(nullptr, v, frame, &cursor, OSCLTTRN_LIST_HANDLE_RECORD_SIZE(v),
                                                     size, &p.Handle));
  // Back to an index here, so that at() throws on a short reply instead of reading past its end.
  size_t at = size_t(cursor - frame);
  p.Partial = reply.at(at) == 1;
  EXPECT_LE(reply.at(at), 1);
  EXPECT_EQ(reply.at(at + 1), 0);
  const uint32_t count = getU32At(reply, at + 2);
  // Six bytes are passed: the flag, the zero byte and the four-byte count.
  cursor = frame + at + 6;
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(getU32At(reply, size_t(cursor - frame)), OSCLTTRN_OBJECT_RECORD_SIZE(v));
    cursor += 4;
    ObjectType o{};
    uint32_t metaOffset = 0;
    EXPECT_EQ(0, osCltTrnPrv_UnframeOSObjectRecord(nullptr, v, frame, &cursor, OSCLTTRN_OBJECT_RECORD_SIZE(v), size,
                                                   &o, &metaOffset));
    p.Objects.push_back(o);
    p.MetaOffsets.push_back(metaOffset);
  }
  at = size_t(cursor - frame);
  const uint32_t metaLength = getU32At(reply, at);
  // The meta bytes must run exactly to the end of the reply, with nothing left over behind them.
  EXPECT_EQ(at + 4 + metaLength, reply.size());
  p.Meta.assign(reply.begin() + long(at + 4), reply.end());
  return p;
}

class ObjectHandlersTest : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    // Compression is switched on before the server starts; whether a reply really uses it depends
    // on its size and on the version, as checked below.
    server.configure([](ServerConfig& c) { c.CompressReplies = true; });
    server.start();
    ASSERT_EQ(server.model().createStore("store"), kStatusOk);
  }
  TestServer server;
};

TEST_P(ObjectHandlersTest, CreateListPageModifyDeleteCount) {
  const uint8_t v = GetParam();
  const Requests req{v};
  CommandSession s(server, v);
  ASSERT_TRUE(s.ready());
  auto call = [&](uint8_t op, const Bytes& records) {
    auto r = s.call(op, records);
    EXPECT_TRUE(r);
    // A missing reply has already been recorded as a failure. The 36 blank bytes stand for a bare
    // header, so that reading a status from the result stays within bounds.
    return r.value_or(Bytes(36));
  };

  for (int i = 0; i < 250; ++i) {
    ObjectTeaming t;
    t.TeamedObjectUUID = uuidOf(uint8_t(i));
    t.CreationTeamMemberBitMask = 1;
    const Bytes r = call(kOpCreateObject, req.create(keyOf(i), "archive t" + std::to_string(i % 3), metaOf(i), t));
    ASSERT_EQ(statusOf(r), 0) << i;
    if (v < 6) {
      ASSERT_EQ(r.size(), 36u);
    } else {
      // From version 6 the reply returns the teaming record: 4 bytes of size, then 92 of record.
      // The teamed UUID begins 4 bytes into that record, at 36 + 4 + 4 = 44.
      ASSERT_EQ(r.size(), 36u + 4 + 92);
      EXPECT_EQ(getU32At(r, 36), 92u);
      EXPECT_EQ(Bytes(r.begin() + 44, r.begin() + 60), Bytes(t.TeamedObjectUUID.begin(), t.TeamedObjectUUID.end()));
    }
  }
  ASSERT_EQ(statusOf(call(kOpCreateObject, req.create("dirt", "", {}))), 0);  // outside the prefix
  // The key is taken since the loop above, so this is the duplicate-key status. A refusal consists
  // of the header alone, even where a success carries a teaming record.
  EXPECT_EQ(statusOf(call(kOpCreateObject, req.create(keyOf(3), "", {}))), 2301);
  EXPECT_EQ(s.lastFrame().size(), 36u);
  EXPECT_EQ(s.lastFrame()[29] & kFlagCompressed, 0);  // small replies go plain

  // Pages of 100, 100 and 50 under "dir/", the handle carried from page to page.
  ObjectListFilter prefix;
  prefix.Key = {false, "dir/"};
  ListHandle handle;
  int next = 0;
  for (size_t expected : {100u, 100u, 50u}) {
    SCOPED_TRACE(expected);
    // One object has at most 30 bytes of meta, so 40 for each of 100 objects can never fill up.
    // Only the object count ends these pages.
    const Bytes r = call(kOpListObjects, req.list(prefix, true, 100, 100 * 40, handle));
    ASSERT_EQ(statusOf(r), 0);
    EXPECT_EQ(bool(s.lastFrame()[29] & kFlagCompressed), v >= 5);  // large replies go compressed from 5
    const Page p = readPage(r, v);
    ASSERT_EQ(p.Objects.size(), expected);
    // The 50 objects of the last page leave room in the array, and the flag must then be clear.
    EXPECT_EQ(p.Partial, expected == 100);
    EXPECT_EQ(p.Handle.WaypointID, p.Objects.back().Id);
    if (v >= 6) {
      // Before the loop below, next counts the objects of earlier pages, so this is the index of
      // the page's last object: 99, 199 and 249. All three fit in the one byte compared.
      EXPECT_EQ(p.Handle.WaypointUUID.UUID[0], uint8_t(next + expected - 1));
    }
    size_t metaSum = 0;
    for (size_t k = 0; k < p.Objects.size(); ++k, ++next) {
      const ObjectType& o = p.Objects[k];
      EXPECT_EQ(std::string(o.Key.String), keyOf(next));
      EXPECT_EQ(std::string(o.TagList.String), "archive t" + std::to_string(next % 3));
      const Bytes meta = metaOf(next);
      ASSERT_EQ(o.Meta.BufferSize, meta.size());
      // Stops the test before the next line could form iterators beyond the meta bytes.
      ASSERT_LE(p.MetaOffsets[k] + meta.size(), p.Meta.size());
      EXPECT_EQ(Bytes(p.Meta.begin() + p.MetaOffsets[k], p.Meta.begin() + p.MetaOffsets[k] + long(meta.size())), meta);
      metaSum += meta.size();
    }
    // Together with the comparisons above, this rules out meta bytes that belong to no object.
    EXPECT_EQ(p.Meta.size(), metaSum);
    // The listing continues by id, so the waypoint UUID is left blank even where the server sent
    // one.
    handle = ListHandle{p.Handle.Magic, p.Handle.OrderedByUUID != 0, p.Handle.WaypointID, {}};
  }
  // Without meta: sizes in the records, no meta bytes; a meta capacity too
  // small for one object's meta ends a page early.
  {
    // The capacity of 0 does no harm here because no meta is asked for. Object 1 still reports its
    // 10 bytes, so a caller can learn what buffer it needs.
    const Page p = readPage(call(kOpListObjects, req.list(prefix, false, 10, 0, {})), v);
    ASSERT_EQ(p.Objects.size(), 10u);
    EXPECT_EQ(p.Objects[1].Meta.BufferSize, 10u);
    EXPECT_TRUE(p.Meta.empty());
    const Page small = readPage(call(kOpListObjects, req.list(prefix, true, 10, 15, {})), v);
    EXPECT_EQ(small.Objects.size(), 2u);  // 0 and 10 bytes fit in 15, 20 more do not
    EXPECT_TRUE(small.Partial);
  }

  // The tags are replaced, the meta too.
  ObjectTeaming changed;
  changed.MetaLastModifiedUUID = uuidOf(200);
  changed.MetaLastModifiedTeamMemberBitMask = 3;
  const Bytes m = call(kOpModifyObjectMeta, req.modify(keyOf(7), "immutable until-2030", Bytes(5, 0xAB), changed));
  ASSERT_EQ(statusOf(m), 0);
  if (v >= 6) {
      // The teamed UUID starts at 44 and this one 28 bytes further on, at 72. Its first byte is
      // the seed 200.
      EXPECT_EQ(m.at(36 + 4 + 28 + 4), 200);
    }  // MetaLastModifiedUUID as the server now holds it
  ObjectListFilter exact;
  exact.Key = {true, keyOf(7)};
  const Page one = readPage(call(kOpListObjects, req.list(exact, true, 10, 100, {})), v);
  ASSERT_EQ(one.Objects.size(), 1u);
  EXPECT_EQ(std::string(one.Objects[0].TagList.String), "immutable until-2030");
  EXPECT_EQ(one.Meta, Bytes(5, 0xAB));
  // The other objects still carry "archive" tags, so exactly one match proves that the new tags
  // are searchable.
  ObjectListFilter tagged;
  tagged.Tags = {false, "immutable"};
  EXPECT_EQ(readPage(call(kOpListObjects, req.list(tagged, false, 100, 0, {})), v).Objects.size(), 1u);
  // No object has this key, and a change must not create one.
  EXPECT_EQ(statusOf(call(kOpModifyObjectMeta, req.modify("dir/none", "", {}))), 2309);

  // Delete everything under the prefix; the count follows from version 5.
  auto count = [&](const ObjectListFilter& f) -> std::optional<uint64_t> {
    const Bytes r = call(kOpListObjectsCount, req.filterPart(f));
    if (statusOf(r) != 0) return std::nullopt;
    EXPECT_EQ(r.size(), 44u);
    return uint64_t(getU32At(r, 36)) << 32 | getU32At(r, 40);
  };
  if (v >= 5) {
    EXPECT_EQ(count(prefix), 250u);
  } else {
    // Version 4 has no count operation and answers with status 316. The session stays usable, as
    // the deletes below show.
    EXPECT_EQ(statusOf(call(kOpListObjectsCount, req.filterPart(prefix))), 316);
  }
  for (int i = 0; i < 250; ++i) {
    const Bytes r = call(kOpDeleteObject, req.remove(keyOf(i)));
    ASSERT_EQ(statusOf(r), 0) << i;
    if (v >= 6) {
      EXPECT_EQ(r.at(40 + 4), uint8_t(i));
    }  // the deleted object's teaming record
  }
  // A second delete of the same key finds nothing, the same status as a change to an absent
  // object.
  EXPECT_EQ(statusOf(call(kOpDeleteObject, req.remove(keyOf(0)))), 2309);
  if (v >= 5) {
    EXPECT_EQ(count(prefix), 0u);
    EXPECT_EQ(count({}), 1u);  // "dirt" is left
  }
  // With all matches gone the reply must still be a complete page that the client can read: a
  // handle, a count of 0 and a meta length of 0.
  const Page empty = readPage(call(kOpListObjects, req.list(prefix, true, 100, 4000, {})), v);
  EXPECT_TRUE(empty.Objects.empty());
  EXPECT_FALSE(empty.Partial);
  // Nothing refused but the count that version 4 does not have.
  for (const auto& e : server.journal())
    EXPECT_TRUE(e.Error.empty() || (v == 4 && e.Opcode == kOpListObjectsCount)) << e.Error;
}

// Version 4 has neither count nor compression, 5 adds both, and 7 and 12 also carry teaming
// records. The generator names the runs v4, v5 and so on.
INSTANTIATE_TEST_SUITE_P(Versions, ObjectHandlersTest, ::testing::Values(4, 5, 7, 12),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// A started server with the store "store" and a version-12 command session.
class ObjectHandlersFaultTest : public ::testing::Test {
 protected:
  // Lets the server be started inside a member initializer, before the session that needs it is
  // built.
  static TestServer& started(TestServer& server) {
    server.start();
    return server;
  }
  void SetUp() override {
    ASSERT_EQ(server.model().createStore("store"), kStatusOk);
    ASSERT_TRUE(s.ready());
  }
  TestServer server;
  // Members are initialized in the order they are declared, so the server must stay above this
  // line. Moving the session up would connect it to a server that does not exist yet.
  CommandSession s{started(server), 12};
  const Requests req{12};
};

TEST_F(ObjectHandlersFaultTest, ListRepliesSpoiledWhereTheMarksSay) {
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(statusOf(*s.call(kOpCreateObject, req.create(keyOf(i), "", metaOf(i)))), 0);
  // Each check reads the one spoiled field: a count of 11 for an array of 10, a meta length of 101
  // for a capacity of 100, or an offset of 60 into 60 bytes of meta.
  const struct {
    FaultKind kind;
    std::function<void(const Bytes&)> check;
  } cases[] = {
      {FaultKind::CountAboveArray, [](const Bytes& r) { EXPECT_EQ(getU32At(r, 36 + 4 + 37 + 2), 11u); }},
      {FaultKind::MetaLengthAboveCapacity,
       [](const Bytes& r) { EXPECT_EQ(getU32At(r, r.size() - 60 - 4), 101u); }},
      {FaultKind::MetaOffsetOutsideMeta,
       [](const Bytes& r) {
         // The first object with meta (dir/001) now points at the end of the meta bytes.
         EXPECT_EQ(getU32At(r, 36 + 4 + 37 + 6 + 4 + 855), 60u);
       }},
  };
  for (const auto& c : cases) {
    // Without this the previous case's fault would still be in place and could spoil this reply
    // too.
    server.clearFaults();
    server.addFault(Fault{kOpListObjects, 0, c.kind});
    auto r = s.call(kOpListObjects, req.list({}, true, 10, 100, {}));
    ASSERT_TRUE(r);
    // The spoiled fields change no length. The three objects have 10, 20 and 30 bytes of meta, so
    // 60 bytes end the reply, and the offsets used by the checks hold in every case.
    ASSERT_EQ(r->size(), 36u + 4 + 37 + 6 + 3 * (4 + 979) + 4 + 60);
    c.check(*r);
  }
}

// A tag change answered with a status was refused: the object keeps its tags.
TEST_F(ObjectHandlersFaultTest, RefusedTagChangeLeavesTheObject) {
  ASSERT_EQ(statusOf(*s.call(kOpCreateObject, req.create(keyOf(1), "Mutable", {}))), 0);
  // The 1 makes the fault strike a single time, so the identical request further down goes
  // through.
  server.addFault(Fault{kOpModifyObjectMeta, 1, FaultKind::Status, kStatusNotSupported});
  EXPECT_EQ(statusOf(*s.call(kOpModifyObjectMeta, req.modify(keyOf(1), "Immutable 2000000000", {}))),
            kStatusNotSupported);
  // Read from the model, not through a listing, so that this shows what the server holds after its
  // refusal.
  EXPECT_EQ(server.model().object("store", keyOf(1))->Tags, "Mutable");
  ASSERT_EQ(statusOf(*s.call(kOpModifyObjectMeta, req.modify(keyOf(1), "Immutable 2000000000", {}))), 0);
  EXPECT_EQ(server.model().object("store", keyOf(1))->Tags, "Immutable 2000000000");
}

// An object stamped "Immutable N" is not removed while N lies ahead on the
// server's clock: refused as a locked object, journalled, kept. A stamp in
// the past, or the clock moved past it, lets it go.
TEST_F(ObjectHandlersFaultTest, StampedObjectIsNotRemovedWhileTheStampHolds) {
  // One hour ahead leaves ample time for the test to run before the stamp expires.
  const uint64_t until = uint64_t(std::time(nullptr)) + 3600;
  const std::string stamp = "Immutable " + std::to_string(until);
  ASSERT_EQ(statusOf(*s.call(kOpCreateObject, req.create(keyOf(1), "Mutable", {}))), 0);
  ASSERT_EQ(statusOf(*s.call(kOpModifyObjectMeta, req.modify(keyOf(1), stamp, {}))), 0);
  // This stamp lies in 2001, so it restrains nothing. It also shows that a stamp given at creation
  // is accepted.
  ASSERT_EQ(statusOf(*s.call(kOpCreateObject, req.create(keyOf(2), "Immutable 1000000000", {}))), 0);
  EXPECT_EQ(statusOf(*s.call(kOpDeleteObject, req.remove(keyOf(1)))), kStatusObjectLockFailed);
  // The refusal is journalled with the object's key and the very number taken from its tags.
  EXPECT_EQ(server.journal().back().Error, "delete: object dir/001 is immutable until " + std::to_string(until));
  EXPECT_TRUE(server.model().object("store", keyOf(1)));
  EXPECT_EQ(statusOf(*s.call(kOpDeleteObject, req.remove(keyOf(2)))), 0);
  // 3601 seconds is one more than the stamp's lead, so the server's clock is past it even if no
  // time has gone by since.
  server.configure([](ServerConfig& c) { c.ClockOffsetSeconds = 3601; });
  EXPECT_EQ(statusOf(*s.call(kOpDeleteObject, req.remove(keyOf(1)))), 0);
}

// The stamp as the client's backend reads it from the tag list.
TEST(ImmutabilityStamp, ReadFromTheTagListAsTheBackendWritesIt) {
  // Zero stands for no stamp. The word must match in case and stand alone, with a pure number
  // after it, so "12x" and "XImmutable 7" give 0. The first valid stamp wins, 5 before 9, and a
  // number too large for 64 bits becomes the largest value instead of wrapping to an early time.
  const struct {
    const char* tags;
    uint64_t until;
  } cases[] = {{"Immutable 1700000000", 1700000000}, {"Mutable Immutable 42 more", 42}, {"Immutable 5 Immutable 9", 5},
               {"Mutable", 0},  {"Immutable", 0}, {"Immutable 12x", 0}, {"XImmutable 7", 0}, {"immutable 7", 0},
               {"Immutable 99999999999999999999999", UINT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(immutableUntil(c.tags), c.until) << c.tags;
}

// Members of a team: listings in teaming-UUID order, the teaming record as
// changes hand it over, an expanded copy's size.
using TeamedObjectHandlersTest = ObjectHandlersFaultTest;

// Byte 0 tells the UUIDs apart; the rest are zero, so that a descending
// waypoint (the last UUID minus one) borrows through every byte.
Uuid spreadUuid(uint8_t n) { return Uuid{n}; }
// Copies the teamed UUID out of the client's object structure, so that it can be compared and
// decremented like the server's.
Uuid uuidOf(const ObjectType& o) {
  Uuid u;
  std::memcpy(u.data(), o.ObjectTeaming.TeamedObjectUUID.UUID, u.size());
  return u;
}

TEST_F(TeamedObjectHandlersTest, ListsInTeamingUuidOrderBothWays) {
  // Created in an order unlike their UUIDs' (7 is prime to 20).
  for (int i = 0; i < 20; ++i) {
    ObjectTeaming t;
    // The values run 1, 8, 15, 2 and so on, and reach each number from 1 to 20 once. Id order and
    // UUID order therefore differ, and a listing by id would fail.
    t.TeamedObjectUUID = spreadUuid(uint8_t((i * 7) % 20 + 1));
    ASSERT_EQ(statusOf(*s.call(kOpCreateObject, req.create(keyOf(i), "", metaOf(i), t))), 0);
  }
  for (const bool increasing : {true, false}) {
    SCOPED_TRACE(increasing);
    ListHandle handle{0, true, 0, {}};
    std::vector<uint8_t> seen;
    // Twenty objects at six a page take four pages. The bound of ten ends the test if the server
    // keeps reporting a partial page.
    for (int page = 0; page < 10; ++page) {
      const Page p = readPage(*s.call(kOpListObjects, req.list({}, true, 6, 1 << 20, handle, increasing)), 12);
      for (const ObjectType& o : p.Objects) seen.push_back(uuidOf(o)[0]);
      if (!p.Partial) break;
      // What the teaming layer sends next: the last UUID, minus one going down.
      const Uuid last = uuidOf(p.Objects.back());
      // A descending listing includes its waypoint, so sending the last UUID itself would repeat
      // that object. After a page ending at 15, the waypoint has 14 in byte 0 and 255 in the rest,
      // and the next object is 14.
      handle.WaypointUUID = increasing ? last : uuidMinusOne(last);
    }
    // Comparing the whole sequence catches repeats and gaps at the page borders as well as a wrong
    // order.
    std::vector<uint8_t> expected;
    for (uint8_t n = 1; n <= 20; ++n) expected.push_back(n);
    if (!increasing) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
  }
  // A waypoint on a UUID: ascending continues after it, descending at it.
  const ListHandle onFive{0, true, 0, spreadUuid(5)};
  for (const auto& [increasing, first] : {std::pair{true, 6}, std::pair{false, 5}}) {
    const Page p = readPage(*s.call(kOpListObjects, req.list({}, false, 1, 0, onFive, increasing)), 12);
    ASSERT_EQ(p.Objects.size(), 1u);
    EXPECT_EQ(uuidOf(p.Objects[0])[0], first) << increasing;
  }
  // Without OrderedByUUID the order stays the ids', either way.
  const Page byId = readPage(*s.call(kOpListObjects, req.list({}, false, 3, 0, {}, false)), 12);
  ASSERT_EQ(byId.Objects.size(), 3u);
  // The third object created comes third although its UUID starts with 15, so neither the UUIDs
  // nor the direction took part.
  EXPECT_EQ(std::string(byId.Objects[2].Key.String), keyOf(2));
}

TEST_F(TeamedObjectHandlersTest, ExpandAndContractTakeTheWholeRecordOtherChangesTheMetaPair) {
  // All seven fields follow from the seed, with neighbouring seeds for the three UUIDs, so fields
  // that were swapped or left unset make the comparison fail.
  auto teaming = [](uint8_t seed) {
    return ObjectTeaming{seededUuid(seed), seed,           seededUuid(uint8_t(seed + 1)), uint64_t(seed) + 1,
                         seededUuid(uint8_t(seed + 2)), uint64_t(seed) + 2, uint64_t(seed) % 3};
  };
  ASSERT_EQ(statusOf(*s.call(kOpCreateObject, req.create(keyOf(1), "", {}, teaming(10)))), 0);
  EXPECT_EQ(server.model().object("store", keyOf(1))->Teaming, teaming(10));  // create keeps all seven
  for (const uint8_t change : {4, 5}) {
    // The seeds become 80 and 100, away from the 10 used at creation, so a record that was not
    // replaced cannot pass for the one sent.
    const ObjectTeaming sent = teaming(uint8_t(20 * change));
    const Bytes r = *s.call(kOpModifyObjectMeta, req.modify(keyOf(1), "", {}, sent, change));
    ASSERT_EQ(statusOf(r), 0);
    EXPECT_EQ(server.model().object("store", keyOf(1))->Teaming, sent) << int(change);
    EXPECT_EQ(Bytes(r.begin() + 44, r.begin() + 60), Bytes(sent.TeamedObjectUUID.begin(), sent.TeamedObjectUUID.end()));
  }
  const ObjectTeaming before = server.model().object("store", keyOf(1))->Teaming;
  // Starts from what the server holds and overwrites only the pair that this change may touch. The
  // other five fields must survive, though the request carries different values for them.
  ObjectTeaming expected = before;
  const ObjectTeaming sent = teaming(200);
  expected.MetaLastModifiedUUID = sent.MetaLastModifiedUUID;
  expected.MetaLastModifiedTeamMemberBitMask = sent.MetaLastModifiedTeamMemberBitMask;
  ASSERT_EQ(statusOf(*s.call(kOpModifyObjectMeta, req.modify(keyOf(1), "", {}, sent, 2))), 0);
  EXPECT_EQ(server.model().object("store", keyOf(1))->Teaming, expected);
}

TEST_F(TeamedObjectHandlersTest, ExpansionSizeIsAHoleOfTheObjectsSize) {
  constexpr uint64_t kSize = uint64_t{3} << 40;  // a hole holds no bytes however large
  // The size is the last argument of createObjectRecords; the Requests helper does not pass it, so
  // this request is built directly.
  ASSERT_EQ(statusOf(*s.call(kOpCreateObject, createObjectRecords(12, "store", "copy", "", {}, {}, {1, 0}, kSize))), 0);
  ASSERT_EQ(statusOf(*s.call(kOpCreateObject, req.create("plain", "", {}))), 0);
  ObjectListFilter exact;
  exact.Key = {true, "copy"};
  const Page p = readPage(*s.call(kOpListObjects, req.list(exact, false, 10, 0, {})), 12);
  ASSERT_EQ(p.Objects.size(), 1u);
  EXPECT_EQ(p.Objects[0].DataSize, kSize);
  // The object reports its full size while nothing is stored for it.
  EXPECT_EQ(p.Objects[0].DataStored, 0u);
  // "plain" is the control: created without a size, it must have an empty data map.
  for (const auto& [key, size] : {std::pair<std::string, uint64_t>{"copy", kSize}, {"plain", 0}}) {
    const uint64_t id = server.model().object("store", key)->Id;
    server.dataModel().withObject("store", id, [&](StoreData&, ObjectData& d) {
      EXPECT_EQ(d.Data.size(), size) << key;
      EXPECT_EQ(d.Data.dataBytes(), 0u) << key;
      if (size) {
        // One extent covers the object from 0 to its end. The object of size 0 has no range to ask
        // for and skips this.
        EXPECT_EQ(d.Data.extents(0, size), (std::vector<ExtentMap::Extent>{{0, size, true}}));
      }
    });
  }
}

TEST(SetServerPropertiesTest, PoliciesAndLimitsAreCheckedThenKept) {
  TestServer server;
  server.start();
  // The size of the blackout policy is asked for by version, so both versions go through every
  // case.
  for (uint8_t v : {7, 12}) {
    SCOPED_TRACE(int(v));
    CommandSession s(server, v);
    ASSERT_TRUE(s.ready());
    // Starts from policies that the server accepts and lets the caller spoil one field, so that a
    // refusal can only come from that field or from the two limits.
    auto request = [&](const std::function<void(BlackoutPolicy&, ThrottlePolicy&)>& change, uint64_t origin,
                       uint64_t data) {
      BlackoutPolicy b;
      ThrottlePolicy t;
      // This window runs from 22:30 to 6:00, across midnight, and has to be accepted although it
      // ends at an earlier hour than it starts.
      b.Primary[1] = {true, 22, 30, 6, 0};
      t.GeneralBandwidthThrottleBytesPerSecond = 1000;
      // A limit with all 64 bits set shows whether the full width survives the way into the
      // configuration.
      t.Secondary[6] = {true, ~0ull, 1, 2, 3, 4};
      change(b, t);
      Bytes out;
      // Each policy is preceded by its size. The policy writers append to the same buffer, so
      // these calls must stay in the order in which the server reads them.
      WireWriter(out).u32(blackoutPolicySize(v));
      writeBlackoutPolicy(out, b, v);
      WireWriter(out).u32(kThrottlePolicyRecordSize);
      writeThrottlePolicy(out, t);
      WireWriter(out).u64(origin).u64(data);
      return out;
    };
    const auto none = [](BlackoutPolicy&, ThrottlePolicy&) {};
    const struct {
      const char* what;
      Bytes records;
      uint16_t status;
    } cases[] = {
        {"hour 24 in a blackout window", request([](BlackoutPolicy& b, ThrottlePolicy&) { b.Secondary[0].StartHours = 24; }, 2, 3), 2030},
        {"minute 60 in a throttle window",
         request([](BlackoutPolicy&, ThrottlePolicy& t) { t.Primary[3].FinishMinutes = 60; }, 2, 3), 2031},
        {"too many origin copy sessions", request(none, 9, 3), 2032},
        {"too many data sessions", request(none, 2, 257), 2033},
        {"a boolean of 2",
         [&] {
           // The first four bytes are the policy's size, so index 4 is the first byte of the
           // policy itself.
           Bytes r = request(none, 2, 3);
           r[4] = 2;  // BlackoutNowOverrideInPlace
           return r;
         }(),
         2},
        {"accepted", request(none, 2, 3), 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto r = s.call(kOpSetServerProperties, c.records);
      ASSERT_TRUE(r);
      EXPECT_EQ(statusOf(*r), c.status);
      // Accepted or refused, the reply is the header alone.
      EXPECT_EQ(r->size(), 36u);
    }
    // The accepted case is the last one, so the configuration must now show its values.
    const ServerProperties p = server.config().Properties;
    EXPECT_EQ(p.OriginCopySessionsLimit, 2u);
    EXPECT_EQ(p.DataSessionsLimit, 3u);
    EXPECT_EQ(p.CopyJobBlackoutPolicy.Primary[1].StartHours, 22);
    EXPECT_EQ(p.CopyJobThrottlePolicy.Secondary[6].BandwidthThrottleBytesPerSecond, ~0ull);
    // Back to the defaults, so that the second version cannot pass on values the first one left
    // behind.
    server.configure([](ServerConfig& c) { c.Properties = ServerProperties{}; });
  }
}

}  // namespace
}  // namespace lodestar_test
