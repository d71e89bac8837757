// What a member of a teamed store is seeded with from the command line, and
// the teaming capabilities switched off by name.
#include <gtest/gtest.h>

#include <algorithm>

#include "DataModel.h"
#include "TeamSeed.h"
#include "TestServer.h"

namespace lodestar_test {
namespace {

// One text sets every field, and the settings are checked twice: as parsed, then as read back from
// the model's record. A field lost in parsing is thus told from one lost in seeding.
TEST(TeamSeed, EveryFieldLandsInTheMembersRecord) {
  TeamedStoreSeed seed;
  std::string why;
  ASSERT_TRUE(parseTeamedStore("team,uuid=00112233445566778899AABBCCDDEEFF,index=2,members=127.0.9.1:9387:9388+-+"
                               "127.0.9.3:1:2,creation=0x5,description=shared,state=4,online=0,stored=77,degraded=0,quota=4096",
                               seed, why))
      << why;
  EXPECT_EQ("team", seed.Key);
  EXPECT_EQ("shared", seed.Description);
  const StoreSettings& s = seed.Settings;
  EXPECT_EQ(0x00, s.StoreTeaming.TeamedObjectStoreUUID[0]);
  EXPECT_EQ(0xFF, s.StoreTeaming.TeamedObjectStoreUUID[15]);
  // The text gives no last-modified field, so uuid has to fill both UUIDs, as creation fills both
  // member masks below.
  EXPECT_EQ(s.StoreTeaming.TeamedObjectStoreUUID, s.StoreTeaming.LastModifiedUUID);
  EXPECT_EQ(2, s.StoreTeaming.TeamMemberIndex);
  EXPECT_EQ(0x5u, s.StoreTeaming.CreationTeamMemberBitMask);
  EXPECT_EQ(0x5u, s.StoreTeaming.LastModifiedTeamMemberBitMask);
  EXPECT_TRUE(s.Teaming.IsTeamed);
  // Members are placed by position between the plus signs. The "-" takes slot 1 without
  // configuring it, so the third entry stays in slot 2, matching index=2, while the count covers
  // just the two configured slots.
  EXPECT_EQ(2, s.Teaming.NumTeamMembers);
  EXPECT_TRUE(s.Teaming.TeamMembers[0].Configured);
  EXPECT_EQ("127.0.9.1", s.Teaming.TeamMembers[0].ServerAddress);
  EXPECT_FALSE(s.Teaming.TeamMembers[1].Configured);
  EXPECT_EQ(1, s.Teaming.TeamMembers[2].ServerCommandPort);
  EXPECT_EQ(2, s.Teaming.TeamMembers[2].ServerDataPort);
  EXPECT_EQ(4, s.ConfigState);
  EXPECT_FALSE(s.IsOnline);
  EXPECT_EQ(77u, s.UserDataStored);
  EXPECT_EQ(4096u, s.UserDataSizeLimit);
  EXPECT_FALSE(s.Teaming.AllowDegradedOperation);

  StoreModel model;
  // The model starts empty: seeding a store creates it, whereas seeding an object needs its store
  // to be there already.
  ASSERT_EQ(kStatusOk, seedTeamedStore(model, seed));
  const auto record = model.storeRecord("team");
  ASSERT_TRUE(record);
  EXPECT_EQ(4, record->ConfigState);
  EXPECT_FALSE(record->IsOnline);
  EXPECT_EQ(77u, record->UserDataStored);
  EXPECT_EQ(2, record->StoreTeaming.TeamMemberIndex);
}

TEST(TeamSeed, MalformedFieldsAreRefused) {
  // Most entries break one rule each: no store key, an index one above 8 bits, 4 hex digits where
  // a UUID takes 32, a member with one port instead of two, a port above 65535, an unknown field,
  // a field with no value.
  for (const char* text : {"", ",index=1", "team,index=256", "team,uuid=0011", "team,state=6", "team,online=2",
                           "team,members=127.0.0.1:9387", "team,members=127.0.0.1:70000:1", "team,creation=xyz",
                           "team,colour=blue", "team,index"}) {
    TeamedStoreSeed seed;
    std::string why;
    EXPECT_FALSE(parseTeamedStore(text, seed, why)) << text;
    // A refusal must also give its reason, not just return false.
    EXPECT_FALSE(why.empty()) << text;
  }
}

TEST(TeamSeed, AnObjectCopyCarriesEveryField) {
  TeamedObjectSeed seed;
  std::string why;
  // Field order matters here: uuid and creation fill the last-modified values of both meta and
  // data, and the fields after them then replace single ones.
  ASSERT_TRUE(parseTeamedObject("team/dir/a,uuid=000102030405060708090A0B0C0D0E0F,creation=0x3,"
                                "meta-uuid=F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF,data-members=5,duplication=1,"
                                "tags=archive+weekly,meta=00ff10,state=2",
                                seed, why))
      << why;
  EXPECT_EQ("team", seed.Store);
  const StoredObject& o = seed.Object;
  // The first slash ends the store's key; further slashes belong to the object's key.
  EXPECT_EQ("dir/a", o.Key);
  EXPECT_EQ("archive weekly", o.Tags);
  EXPECT_EQ((Bytes{0x00, 0xFF, 0x10}), o.Meta);
  EXPECT_EQ(2, o.ConfigState);
  const ObjectTeaming& t = o.Teaming;
  EXPECT_EQ(0x0F, t.TeamedObjectUUID[15]);
  EXPECT_EQ(0x3u, t.CreationTeamMemberBitMask);
  EXPECT_EQ(0xF0, t.MetaLastModifiedUUID[0]);               // a later field wins
  EXPECT_EQ(0x3u, t.MetaLastModifiedTeamMemberBitMask);     // from creation
  EXPECT_EQ(t.TeamedObjectUUID, t.DataLastModifiedUUID);    // from uuid
  // data-members=5 replaces the 0x3 that creation would have left here.
  EXPECT_EQ(0x5u, t.DataLastModifiedTeamMemberBitMask);
  EXPECT_EQ(1u, t.DataSegmentDuplication);

  StoreModel model;
  ASSERT_EQ(kStatusOk, model.createStore("team"));
  ASSERT_EQ(kStatusOk, seedTeamedObject(model, seed));
  const auto held = model.object("team", "dir/a");
  ASSERT_TRUE(held);
  EXPECT_EQ(t, held->Teaming);
  EXPECT_EQ(2, held->ConfigState);
  // The first copy is still held, so seeding the same key again is refused instead of overwriting
  // it.
  EXPECT_EQ(kStatusDuplicateObjectKey, seedTeamedObject(model, seed));
  seed.Store = "absent";
  EXPECT_EQ(kStatusStoreNotFound, seedTeamedObject(model, seed));
}

// Data runs hold the stream's bytes at their own offsets, made run by run;
// holes read as zeros.
TEST(TeamSeed, RunsHoldTheSeededStreamAtTheirOffsets) {
  // The pairs start before, at and after offset 8, and include an empty run. For offset 5 and size
  // 3, eight bytes are made from the start and the last three must equal the run made alone.
  for (const auto& [offset, size] : {std::pair<uint64_t, size_t>{0, 0}, {0, 13}, {5, 3}, {7, 1}, {8, 8}, {9, 64}}) {
    const Bytes whole = seededBytes(size_t(offset) + size, kSeededObjectSeed);
    EXPECT_EQ(Bytes(whole.begin() + long(offset), whole.end()), seededBytesAt(offset, size, kSeededObjectSeed))
        << offset << "+" << size;
  }
  TeamedObjectSeed seed;
  std::string why;
  // Data fills [0, 5), the hole [5, 1005) and data again [1005, 1016), hence the 1016 bytes read
  // below.
  ASSERT_TRUE(parseTeamedObject("team/o,runs=d5+h1000+d11", seed, why)) << why;
  StoreModel model;
  DataModel data;
  ASSERT_EQ(kStatusOk, model.createStore("team"));
  ASSERT_EQ(kStatusOk, seedTeamedObject(model, seed));
  seedTeamedObjectData(data, model, seed);
  Bytes held;
  // The data model finds an object by the Id the store model gave it, so the object has to be
  // seeded before its data.
  data.withObject("team", model.object("team", "o")->Id, [&](StoreData&, ObjectData& o) { held = o.Data.read(0, 1016); });
  Bytes expected = seededBytes(1016, kSeededObjectSeed);
  // Only the hole is cleared from the whole stream: the second data run continues at stream byte
  // 1005, not at byte 5 where the first run stopped.
  std::fill(expected.begin() + 5, expected.begin() + 1005, 0);
  EXPECT_EQ(expected, held);
}

TEST(TeamSeed, MalformedObjectFieldsAreRefused) {
  // The long meta value has two hex digits more than the limit allows, which is one byte too many;
  // "abc" fails for its odd digit count.
  for (const std::string& text :
       {std::string("team"), std::string("/a"), std::string("team/"), std::string("team/a,uuid=00"),
        std::string("team/a,state=6"), std::string("team/a,meta=abc"), std::string("team/a,meta=zz"),
        "team/a,meta=" + std::string(2 * kMaximumSeededMeta + 2, '0'), std::string("team/a,duplication=64"),
        std::string("team/a,creation=0x"), std::string("team/a,size=1"), std::string("team/a,tags")}) {
    TeamedObjectSeed seed;
    std::string why;
    EXPECT_FALSE(parseTeamedObject(text, seed, why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
  TeamedObjectSeed seed;
  std::string why;
  // Exactly the maximum number of bytes is still accepted, so the limit is inclusive.
  EXPECT_TRUE(parseTeamedObject("team/a,meta=" + std::string(2 * kMaximumSeededMeta, '0'), seed, why)) << why;
}

TEST(TeamSeed, CapabilitiesSwitchOffByName) {
  ServerCapabilities c;
  for (const char* name : {"teaming", "teaming-add", "teaming-remove", "teaming-degraded", "teaming-redundancy"})
    EXPECT_TRUE(switchCapabilityOff(name, c)) << name;
  // One check covers the five flags, as a single flag left on makes the whole expression true.
  EXPECT_FALSE(c.SupportTeaming || c.SupportTeamingAddTeamMembers || c.SupportTeamingRemoveTeamMembers ||
               c.SupportTeamingDegradedOperation || c.SupportTeamingRedundancy);
  EXPECT_FALSE(switchCapabilityOff("compression", c));
}

TEST(TeamSeed, GroupMembersAnswerSerialNumbersOfTheirOwn) {
  // All three members start from the same default configuration, so the differing serial numbers
  // come from the group, counted from 1 while the index counts from 0.
  ServerGroup group(3, ServerConfig{}, false);
  EXPECT_EQ("LOOPBACK0001", group[0].config().Properties.SerialNumber);
  EXPECT_EQ("LOOPBACK0002", group[1].config().Properties.SerialNumber);
  EXPECT_EQ("LOOPBACK0003", group[2].config().Properties.SerialNumber);
  group.stop();
}

TEST(TeamSeed, BidSpaceFields) {
  BidSpace space;
  std::string why;
  ASSERT_TRUE(parseBidSpace("capacity=1000,free=10,stored=7,on-disk=9999999999999999999", space, why)) << why;
  EXPECT_EQ(1000u, space.DiskCapacity);
  EXPECT_EQ(std::optional<uint64_t>(10), space.DiskSpaceFree);
  EXPECT_EQ(7u, space.ExtraUserDataStored);
  // This value is above the signed 64-bit maximum but fits in an unsigned one, so a signed parse
  // would fail here.
  EXPECT_EQ(9999999999999999999u, space.ExtraSizeOnDisk);
  // Fields not given keep what was there; a later field wins.
  ASSERT_TRUE(parseBidSpace("stored=1,stored=2", space, why)) << why;
  EXPECT_EQ(1000u, space.DiskCapacity);
  EXPECT_EQ(2u, space.ExtraUserDataStored);
  // Figures are plain decimal: a sign or a 0x prefix is refused, a trailing comma leaves an empty
  // field, and twenty nines overflow 64 bits.
  for (const char* bad : {"", "capacity", "capacity=", "capacity=-1", "capacity=0x10", "free=1,", "disk=1",
                          "stored=99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseBidSpace(bad, space, why));
  }
}

}  // namespace
}  // namespace lodestar_test
