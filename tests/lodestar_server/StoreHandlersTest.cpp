// The object store handlers on raw request frames, at the versions whose
// layouts differ; replies are read with the client's record readers.
#include <gtest/gtest.h>

#include <cstring>

#include "support/lodestar/ServerTestSupport.h"
#include "mod_transport/ListRecords.h"
#include "mod_transport/ObjectStoreRecords.h"

namespace lodestar_test {
namespace {

// The values differ from field to field, so a swapped pair shows up in the listing. Of member 1,
// the listing must give back 9101 as the data port, and the seventh bid value, 7, as the space
// adjustment.
TeamingPolicy twoMembers() {
  TeamingPolicy t;
  t.IsTeamed = true;
  t.NumTeamMembers = 2;
  t.TeamMembers[0] = {true, "127.0.0.2", 9000, 9001};
  t.TeamMembers[1] = {true, "127.0.0.3", 9100, 9101};
  t.AllowRedundancy = true;
  t.BidProperties = {1, 2, 3, 4, 5, 6, 7};
  t.SegmentDuplication = 2;
  return t;
}

// What the client sends for create and modify.
struct StoreRequest {
  // The defaults form a request the server accepts, so a test changes just the fields it is about.
  // Fields a version does not carry are still set here; Requests leaves them out of the frame.
  std::string Key = "store", Description = "nightly", DedupeStore;
  uint8_t BandwidthMode = 3;
  uint64_t UserLimit = 1 << 20, DedupedLimit = 1 << 19, DataDays = 7, OriginDays = 8, DestinationDays = 9;
  bool Encrypted = true;
  uint16_t SecureErase = 3;
  TeamingPolicy Teaming = twoMembers();
  // In order: the store's shared identity, this member's index, the member mask at creation, the
  // last-modified identity and its member mask. Mask 3 has bits 0 and 1 set, matching the two
  // members of Teaming.
  ObjectStoreTeaming StoreTeaming{seededUuid(1), 1, 3, seededUuid(40), 3};
  uint8_t Change = 1;
};

// The requests as a client frames them, behind the credentials block.
struct Requests {
  // The protocol version of the session. It decides which fields the methods below write, so it
  // must equal the version the CommandSession was opened with.
  uint8_t v;

  // Each policy goes behind its size in bytes: 1 for the single bandwidth byte, 16 for two 64-bit
  // limits, 24 for three 64-bit day counts. A field added to a policy changes its size as well.
  void policies(WireWriter& w, const StoreRequest& s) const {
    w.string(s.Key).string(s.Description);
    w.u32(1).u8(s.BandwidthMode).u32(16).u64(s.UserLimit).u64(s.DedupedLimit);
    w.u32(24).u64(s.DataDays).u64(s.OriginDays).u64(s.DestinationDays);
  }
  // The size goes through w and the record straight into out. The two land next to each other
  // because w writes to that same buffer, so callers must pass the writer they made over out.
  void teamingPolicy(WireWriter& w, Bytes& out, const StoreRequest& s) const {
    if (v < 6) return;
    w.u32(kTeamingPolicyRecordSize);
    writeTeamingPolicy(out, s.Teaming);
  }
  // The change byte follows the record and is not counted in the record's size. Below 6 neither is
  // written, so a delete is then the key alone.
  void storeTeaming(WireWriter& w, Bytes& out, const StoreRequest& s) const {
    if (v < 6) return;
    w.u32(kObjectStoreTeamingRecordSize);
    writeObjectStoreTeaming(out, s.StoreTeaming);
    w.u8(s.Change);
  }
  // The order of the calls is the wire order. The encryption record exists from 5, and the dedupe
  // store's name sits between the two teaming records, where modify has nothing.
  Bytes create(const StoreRequest& s) const {
    Bytes out;
    WireWriter w(out);
    policies(w, s);
    if (v >= 5) w.u32(1).boolean(s.Encrypted);
    teamingPolicy(w, out, s);
    w.string(s.DedupeStore);
    storeTeaming(w, out, s);
    return out;
  }
  // Unlike create, this carries neither the encryption flag nor a dedupe store. The secure erase
  // count, from 7, is a bare 16-bit value with no size before it.
  Bytes modify(const StoreRequest& s) const {
    Bytes out;
    WireWriter w(out);
    policies(w, s);
    if (v >= 7) w.u16(s.SecureErase);
    teamingPolicy(w, out, s);
    storeTeaming(w, out, s);
    return out;
  }
  Bytes remove(const StoreRequest& s) const {
    Bytes out;
    WireWriter w(out);
    w.string(s.Key);
    storeTeaming(w, out, s);
    return out;
  }
  Bytes list(const KeyFilter& f, uint32_t arraySize, const ListHandle& h) const {
    Bytes out;
    WireWriter w(out);
    // 261 is the size of the filter record: 1 byte for the exact-match flag and 260 for the key, a
    // 4-byte length with a 256-byte field. The handle's size depends on the version and is written
    // ahead of the handle.
    w.u32(261).boolean(f.ExactMatch).string(f.Key).u32(arraySize).u32(listHandleSize(v));
    writeListHandle(out, h, v);
    return out;
  }
};

// A create, modify or delete reply: from 6 the store's teaming record.
std::optional<ObjectStoreTeamingType> teamingOf(const Bytes& reply, uint8_t v) {
  // 36 bytes are the frame header and the reply's opcode and status, with nothing behind them
  // before version 6. From 6 a 4-byte size and the 57-byte record follow, 97 bytes in all. The
  // checks are EXPECT because gtest's ASSERT cannot be used in a function that returns a value.
  if (v < 6) {
    EXPECT_EQ(reply.size(), 36u);
    return std::nullopt;
  }
  EXPECT_EQ(reply.size(), 36u + 4 + 57);
  EXPECT_EQ(getU32At(reply, 36), 57u);
  ObjectStoreTeamingType t{};
  const uint8_t* cursor = reply.data() + 40;
  EXPECT_EQ(0, osCltTrnPrv_UnframeOSObjectStoreTeamingRecord(nullptr, v, reply.data(), &cursor, 57,
                                                              uint32_t(reply.size()), &t));
  return t;
}

// Properties runs parallel to Stores, index for index, from version 12; below that it stays empty.
struct StoreListing {
  ListHandleType Handle{};
  bool Partial = false;
  std::vector<ObjectStoreType> Stores;
  std::vector<ObjectStoreProperties> Properties;
};

// Walks a list reply from front to back with one cursor, which the client's record readers move
// along. At version 12 the handle takes 37 bytes from offset 40, so the partial flag is at 77, a
// zero byte at 78, the count at 79 and the first store's size at 83.
StoreListing readListing(const Bytes& reply, uint8_t v) {
  StoreListing l;
  const uint8_t* frame = reply.data();
  const auto limit = uint32_t(reply.size());
  const uint32_t handleSize = OSCLTTRN_LIST_HANDLE_RECORD_SIZE(v);
  EXPECT_EQ(getU32At(reply, 36), handleSize);
  const uint8_t* cursor = frame + 40;
  EXPECT_EQ(0, osCltTrnPrv_UnframeOSListHandleRecord(nullptr, v, frame, &cursor, handleSize, limit, &l.Handle));
  // The two flag bytes and the count are read by offset, not by a record reader, so the cursor has
  // to be set anew behind them: 2 + 4 = 6 bytes on.
  size_t at = size_t(cursor - frame);
  EXPECT_LE(reply.at(at), 1);
  l.Partial = reply.at(at) == 1;
  EXPECT_EQ(reply.at(at + 1), 0);
  const uint32_t count = getU32At(reply, at + 2);
  cursor = frame + at + 6;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t size = OSCLTTRN_OBJECT_STORE_RECORD_SIZE(v);
    EXPECT_EQ(getU32At(reply, size_t(cursor - frame)), size);
    cursor += 4;
    ObjectStoreType s{};
    EXPECT_EQ(0, osCltTrnPrv_UnframeOSObjectStoreRecord(nullptr, v, frame, &cursor, size, limit, &s));
    l.Stores.push_back(s);
    // From 12 each store record is followed at once by its own properties record, so both must be
    // read within the same turn of the loop.
    if (v >= 12) {
      EXPECT_EQ(getU32At(reply, size_t(cursor - frame)), 12u);
      cursor += 4;
      ObjectStoreProperties p{};
      EXPECT_EQ(0, osCltTrnPrv_UnframeOSObjectStorePropertiesRecord(nullptr, v, frame, &cursor, 12, limit, &p));
      l.Properties.push_back(p);
    }
  }
  // The records must use up the reply exactly; a byte left over, or a size that is off by one,
  // fails here.
  EXPECT_EQ(size_t(cursor - frame), reply.size());
  return l;
}

// Turns the client's UUID struct into the server side's type, so that the two can be compared with
// ==.
Uuid uuidBytes(const TeamingUUIDType& u) {
  Uuid out;
  std::memcpy(out.data(), u.UUID, out.size());
  return out;
}

// The parameter is the protocol version. SetUp starts the server before the test body runs, so a
// test that calls configure() changes a server that is already running.
class StoreHandlersTest : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override { server.start(); }
  TestServer server;
};

TEST_P(StoreHandlersTest, CreateListModifyDelete) {
  const uint8_t v = GetParam();
  const Requests req{v};
  CommandSession s(server, v);
  ASSERT_TRUE(s.ready());
  // A missing reply fails the test here and becomes 36 zero bytes, so that statusOf still has a
  // full frame to read. Those zeros read as status 0, which is why the EXPECT_TRUE is needed to
  // report the loss.
  auto call = [&](uint8_t op, const Bytes& records) {
    auto r = s.call(op, records);
    EXPECT_TRUE(r);
    return r.value_or(Bytes(36));
  };

  StoreRequest create;
  const Bytes created = call(kOpCreateObjectStore, req.create(create));
  ASSERT_EQ(statusOf(created), 0);
  if (auto t = teamingOf(created, v)) {
    EXPECT_EQ(uuidBytes(t->TeamedObjectStoreUUID), create.StoreTeaming.TeamedObjectStoreUUID);
    EXPECT_EQ(t->TeamMemberIndex, 1);
    EXPECT_EQ(t->CreationTeamMemberBitMask, 3u);
    EXPECT_EQ(uuidBytes(t->LastModifiedUUID), create.StoreTeaming.LastModifiedUUID);
  }
  // The same key a second time is refused with 2201. The store named "other" then carries the same
  // teaming identity as the first and is accepted, so it is the key that has to be unique.
  EXPECT_EQ(statusOf(call(kOpCreateObjectStore, req.create(create))), 2201);
  StoreRequest other = create;
  other.Key = "other";
  ASSERT_EQ(statusOf(call(kOpCreateObjectStore, req.create(other))), 0);

  // The exact key selects one store; what was sent comes back.
  StoreListing l = readListing(call(kOpListObjectStores, req.list({true, "store"}, 10, {})), v);
  ASSERT_EQ(l.Stores.size(), 1u);
  EXPECT_FALSE(l.Partial);
  const ObjectStoreType& st = l.Stores[0];
  EXPECT_EQ(std::string(st.Key.String), "store");
  EXPECT_EQ(std::string(st.Description.String), "nightly");
  EXPECT_EQ(st.Version, 1u);
  EXPECT_EQ(st.WritePolicy.BandwidthMode, 3u);
  EXPECT_EQ(st.QuotaPolicy.UserDataSizeLimit, 1u << 20);
  EXPECT_EQ(st.JobRetentionPolicy.DestinationCopyJobRetentionDays, 9u);
  // Below 5 the flag is not on the wire, so the store ends up unencrypted although the request
  // struct says true.
  EXPECT_EQ(st.StorageEncryptionPolicy.IsStoreEncrypted, v >= 5 ? 1 : 0);
  // The handle points at the last store of the page, here the only one. From 6 it names that store
  // by its teaming identity too.
  EXPECT_EQ(l.Handle.WaypointID, st.Id);
  if (v >= 6) {
    EXPECT_EQ(st.TeamingPolicy.TeamMembers.NumTeamMembers, 2);
    EXPECT_EQ(std::string(st.TeamingPolicy.TeamMembers.TeamMember[1].ServerAddress.String), "127.0.0.3");
    EXPECT_EQ(st.TeamingPolicy.TeamMembers.TeamMember[1].ServerAddress.ServerDataPort, 9101);
    EXPECT_EQ(st.TeamingPolicy.BidProperties.MatureDedupeRatioSpaceAdjustment, 7u);
    EXPECT_EQ(uuidBytes(st.ObjectStoreTeaming.TeamedObjectStoreUUID), create.StoreTeaming.TeamedObjectStoreUUID);
    EXPECT_EQ(uuidBytes(l.Handle.WaypointUUID), create.StoreTeaming.TeamedObjectStoreUUID);
  }
  if (v >= 12) {
    ASSERT_EQ(l.Properties.size(), 1u);
    EXPECT_EQ(l.Properties[0].ObjectStoreClass, 1u);
  }
  // An empty key without exact match is a prefix of every key, so both stores are listed.
  EXPECT_EQ(readListing(call(kOpListObjectStores, req.list({false, ""}, 10, {})), v).Stores.size(), 2u);

  // Modify: new policies, the count from 7, a new last-modified identity
  // from 6; the creation identity stays.
  StoreRequest modify = create;
  modify.Description = "weekly";
  modify.BandwidthMode = 0;
  modify.DataDays = 70;
  modify.SecureErase = 5;
  modify.Teaming.NumTeamMembers = 1;
  // With change 2 the server must ignore the new store identity, seed 99, and take over the
  // last-modified one, seed 50. The checks on the reply tell the two apart.
  modify.StoreTeaming = {seededUuid(99), 0, 1, seededUuid(50), 1};
  modify.Change = 2;
  const Bytes modified = call(kOpModifyObjectStore, req.modify(modify));
  ASSERT_EQ(statusOf(modified), 0);
  if (auto t = teamingOf(modified, v)) {
    EXPECT_EQ(uuidBytes(t->TeamedObjectStoreUUID), create.StoreTeaming.TeamedObjectStoreUUID);
    EXPECT_EQ(uuidBytes(t->LastModifiedUUID), modify.StoreTeaming.LastModifiedUUID);
    EXPECT_EQ(t->LastModifiedTeamMemberBitMask, 1u);
  }
  // An array of 1 is just enough for the one match. The version has gone from 1 at creation to 2
  // after one modify.
  l = readListing(call(kOpListObjectStores, req.list({true, "store"}, 1, {})), v);
  ASSERT_EQ(l.Stores.size(), 1u);
  EXPECT_EQ(l.Stores[0].Version, 2u);
  EXPECT_EQ(std::string(l.Stores[0].Description.String), "weekly");
  EXPECT_EQ(l.Stores[0].WritePolicy.BandwidthMode, 0u);
  EXPECT_EQ(l.Stores[0].JobRetentionPolicy.DataJobRetentionDays, 70u);
  EXPECT_EQ(l.Stores[0].StorageEncryptionPolicy.IsStoreEncrypted, v >= 5 ? 1 : 0);  // modify leaves it
  if (v >= 7) {
    EXPECT_EQ(l.Stores[0].SecureEraseOverwriteCount, 5u);
  }
  if (v >= 6) {
    EXPECT_EQ(l.Stores[0].TeamingPolicy.TeamMembers.NumTeamMembers, 1);
  }

  StoreRequest missing = create;
  missing.Key = "missing";
  EXPECT_EQ(statusOf(call(kOpModifyObjectStore, req.modify(missing))), 2210);

  const Bytes deleted = call(kOpDeleteObjectStore, req.remove(modify));
  ASSERT_EQ(statusOf(deleted), 0);
  if (auto t = teamingOf(deleted, v)) {
    EXPECT_EQ(uuidBytes(t->LastModifiedUUID), modify.StoreTeaming.LastModifiedUUID);
  }
  // The store is gone, so a second delete gets 2210. A refusal ends after the status, even at
  // versions where a successful delete carries the teaming record.
  EXPECT_EQ(statusOf(call(kOpDeleteObjectStore, req.remove(modify))), 2210);
  EXPECT_EQ(s.lastFrame().size(), 36u);
  // "other" has the same teaming identity as the deleted store and is still there: the delete went
  // by key.
  l = readListing(call(kOpListObjectStores, req.list({false, ""}, 10, {})), v);
  ASSERT_EQ(l.Stores.size(), 1u);
  EXPECT_EQ(std::string(l.Stores[0].Key.String), "other");
}

// A change of members (4 Expand, 5 Contract) gives the store the identity
// the request carries, all zero when it goes back to one server.
TEST_P(StoreHandlersTest, MemberChangesTakeTheNewIdentity) {
  const uint8_t v = GetParam();
  if (v < 6) GTEST_SKIP() << "no teaming records before 6";
  const Requests req{v};
  CommandSession s(server, v);
  ASSERT_TRUE(s.ready());
  StoreRequest create;
  ASSERT_EQ(statusOf(s.call(kOpCreateObjectStore, req.create(create)).value_or(Bytes(36))), 0);
  StoreRequest expand = create;
  // Mask 7 sets bits 0 to 2, one more member than the 3 sent at creation. With change 4 the
  // creation mask is replaced too, whereas the plain modify above keeps the creation identity.
  expand.StoreTeaming = {seededUuid(77), 1, 7, seededUuid(78), 7};
  expand.Change = 4;
  // The status is not checked separately: a refusal has 36 bytes and would fail the size check of
  // 97 in teamingOf.
  auto t = teamingOf(s.call(kOpModifyObjectStore, req.modify(expand)).value_or(Bytes(36)), v);
  ASSERT_TRUE(t);
  EXPECT_EQ(uuidBytes(t->TeamedObjectStoreUUID), expand.StoreTeaming.TeamedObjectStoreUUID);
  EXPECT_EQ(t->CreationTeamMemberBitMask, 7u);
  EXPECT_EQ(uuidBytes(t->LastModifiedUUID), expand.StoreTeaming.LastModifiedUUID);
  StoreRequest contract = create;
  contract.StoreTeaming = {};
  contract.Change = 5;
  t = teamingOf(s.call(kOpModifyObjectStore, req.modify(contract)).value_or(Bytes(36)), v);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->CreationTeamMemberBitMask, 0u);
  EXPECT_EQ(uuidBytes(t->TeamedObjectStoreUUID), Uuid{});
}

// Values the server refuses, with the session kept.
TEST_P(StoreHandlersTest, RefusesBadSettings) {
  const uint8_t v = GetParam();
  const Requests req{v};
  CommandSession s(server, v);
  ASSERT_TRUE(s.ready());
  // Put straight into the model, so the modify and delete cases have a store to act on. The create
  // cases use the key "new" or an empty one, so none can be refused as a duplicate instead.
  ASSERT_EQ(server.model().createStore("store"), kStatusOk);

  // fromVersion is the lowest version at which the case is tried; for the teaming and erase cases
  // it is the first whose request carries the spoiled field. spoil is a plain function pointer, so
  // its lambdas cannot capture anything.
  struct Case {
    const char* name;
    uint8_t op;
    uint8_t fromVersion;
    void (*spoil)(StoreRequest&);
    uint16_t status;
  };
  const Case cases[] = {
      {"bandwidth mode 4", kOpCreateObjectStore, 4, [](StoreRequest& r) { r.BandwidthMode = 4; r.Key = "new"; }, 2204},
      {"empty key", kOpCreateObjectStore, 4, [](StoreRequest& r) { r.Key = ""; }, 2200},
      {"65 team members", kOpCreateObjectStore, 6, [](StoreRequest& r) { r.Teaming.NumTeamMembers = 65; r.Key = "new"; },
       2212},
      {"change 6 on create", kOpCreateObjectStore, 6, [](StoreRequest& r) { r.Change = 6; r.Key = "new"; }, 2213},
      {"secure erase 8", kOpModifyObjectStore, 7, [](StoreRequest& r) { r.SecureErase = 8; }, 2215},
      {"change 6 on delete", kOpDeleteObjectStore, 6, [](StoreRequest& r) { r.Change = 6; }, 2213},
  };
  // All cases share one session, so each reply also shows that the refusal before it did not end
  // the session.
  for (const Case& c : cases) {
    if (v < c.fromVersion) continue;
    SCOPED_TRACE(c.name);
    StoreRequest r;
    c.spoil(r);
    const Bytes records = c.op == kOpCreateObjectStore   ? req.create(r)
                          : c.op == kOpModifyObjectStore ? req.modify(r)
                                                         : req.remove(r);
    auto reply = s.call(c.op, records);
    ASSERT_TRUE(reply);
    EXPECT_EQ(statusOf(*reply), c.status);
  }
  // Below 7 the count is not on the wire: a count of 8 is never seen.
  if (v < 7) {
    StoreRequest r;
    r.SecureErase = 8;
    auto reply = s.call(kOpModifyObjectStore, req.modify(r));
    ASSERT_TRUE(reply);
    EXPECT_EQ(statusOf(*reply), 0);
  }
  // No refused create left a "new" behind, and the refused delete did not remove "store".
  EXPECT_EQ(server.model().storeKeys(), std::vector<std::string>{"store"});

  // A create with a byte after its records is malformed.
  Bytes extra = req.create(StoreRequest{.Key = "new"});
  extra.push_back(0);
  auto reply = s.call(kOpCreateObjectStore, extra);
  ASSERT_TRUE(reply);
  EXPECT_EQ(statusOf(*reply), kStatusMalformedRequest);
}

TEST_P(StoreHandlersTest, NotAllowedToCreate) {
  const uint8_t v = GetParam();
  server.configure([](ServerConfig& c) { c.Properties.CanClientCreateObjectStores = false; });
  CommandSession s(server, v);
  ASSERT_TRUE(s.ready());
  // The default request is one the server otherwise accepts, so the setting alone accounts for the
  // refusal.
  auto reply = s.call(kOpCreateObjectStore, Requests{v}.create({}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(statusOf(*reply), kStatusPermissionDenied);
  EXPECT_TRUE(server.model().storeKeys().empty());
}

// 4 is the base layout; 5 adds the encryption flag, 6 the teaming records, 7 the erase count and
// 12 the store properties. 11 is the last version without those properties.
INSTANTIATE_TEST_SUITE_P(Versions, StoreHandlersTest, ::testing::Values(4, 5, 6, 7, 11, 12));

// Pages of stores by the prefix, the handle carried from page to page; the
// server's per-iteration maximum caps a page.
TEST(StoreListingTest, PagesByPrefixAndHandle) {
  TestServer server;
  server.configure([](ServerConfig& c) { c.Properties.Capabilities.MaximumObjectStoresPerListIteration = 40; });
  server.start();
  for (int i = 0; i < 100; ++i) {
    StoreSettings settings;
    settings.StoreTeaming.TeamedObjectStoreUUID = seededUuid(uint8_t(i));
    settings.Properties.ObjectStoreClass = uint8_t(1 + i % 3);
    settings.Properties.IsCloudCloneEnabled = i % 2 == 1;
    settings.Properties.MaximumObjectImmutabilityInSeconds = uint64_t(i) * 60;
    // Every fourth store, i = 3, 7, 11 and so on, goes under "x/", which leaves 75 of the 100
    // under "p/".
    ASSERT_EQ(server.model().createStore((i % 4 == 3 ? "x/" : "p/") + std::to_string(i), "", settings), kStatusOk);
  }
  const uint8_t v = 12;
  CommandSession s(server, v);
  ASSERT_TRUE(s.ready());
  ListHandle handle;
  std::vector<int> seen;
  // The request asks for 50, but the server's maximum of 40 wins: the first page holds 40 stores,
  // up to number 52, and is partial. The second holds the remaining 35, up to 98.
  for (size_t expected : {40u, 35u}) {
    SCOPED_TRACE(expected);
    auto reply = s.call(kOpListObjectStores, Requests{v}.list({false, "p/"}, 50, handle));
    ASSERT_TRUE(reply);
    ASSERT_EQ(statusOf(*reply), 0);
    const StoreListing l = readListing(*reply, v);
    ASSERT_EQ(l.Stores.size(), expected);
    EXPECT_EQ(l.Partial, expected == 40);
    for (size_t k = 0; k < l.Stores.size(); ++k) {
      const int i = std::stoi(std::string(l.Stores[k].Key.String).substr(2));
      seen.push_back(i);
      EXPECT_EQ(l.Properties[k].ObjectStoreClass, uint32_t(1 + i % 3));
      EXPECT_EQ(l.Properties[k].IsCloudCloneEnabled, i % 2);
      EXPECT_EQ(l.Properties[k].IsCloudWriteEnabled, 0);
      EXPECT_EQ(l.Properties[k].MaximumObjectImmutabilityInSeconds, uint64_t(i) * 60);
    }
    EXPECT_EQ(uuidBytes(l.Handle.WaypointUUID), seededUuid(uint8_t(seen.back())));
    // Only the magic, the order flag and the waypoint's ID are carried over; the waypoint's UUID
    // is left zero, and the next page must still start right behind the last store.
    handle = ListHandle{l.Handle.Magic, l.Handle.OrderedByUUID != 0, l.Handle.WaypointID, {}};
  }
  ASSERT_EQ(seen.size(), 75u);
  // Strictly rising numbers rule out repeats, and with 75 of them no store is missing. Stores come
  // in the order of creation, not of their keys: as text, "p/10" would sort before "p/2".
  for (size_t k = 1; k < seen.size(); ++k) EXPECT_LT(seen[k - 1], seen[k]);
  // An array of 0 cannot hold one store.
  auto reply = s.call(kOpListObjectStores, Requests{v}.list({false, ""}, 0, {}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(statusOf(*reply), kStatusListBufferTooSmall);
}

// A page of 1000 stores at 12: entries of 4 + 18103 + 4 + 12 bytes each.
TEST(StoreListingTest, ThousandStoresInOneReply) {
  TestServer server;
  server.configure([](ServerConfig& c) { c.Properties.Capabilities.MaximumObjectStoresPerListIteration = 1000; });
  server.start();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(server.model().createStore("s" + std::to_string(i)), kStatusOk);
  const uint8_t v = 12;
  CommandSession s(server, v);
  ASSERT_TRUE(s.ready());
  auto reply = s.call(kOpListObjectStores, Requests{v}.list({false, ""}, 1000, {}));
  ASSERT_TRUE(reply);
  ASSERT_EQ(statusOf(*reply), 0);
  // 83 bytes come before the first entry and each entry takes 18123, so the whole reply is
  // 18123083 bytes.
  EXPECT_EQ(reply->size(), 36u + 4 + 37 + 2 + 4 + 1000u * (4 + 18103 + 4 + 12));
  const StoreListing l = readListing(*reply, v);
  EXPECT_EQ(l.Stores.size(), 1000u);
  // The page is filled to the last place of the array, yet it is not partial, because no store is
  // left after it.
  EXPECT_FALSE(l.Partial);
}

}  // namespace
}  // namespace lodestar_test
