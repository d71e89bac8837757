// The in-memory stores and objects: keys, listing filters and paging.
#include <gtest/gtest.h>

#include <functional>

#include "Model.h"

namespace lodestar_test {
namespace {

// Runs the store model in memory, with no server or wire format involved. The fixture puts four
// objects with differing keys, tags and meta sizes into one store, and its keys helper turns a
// filtered listing into a list of keys that a test can compare at once. The filter, paging,
// UUID-order and record tests rely on the order in which these objects are created, because
// listings without a UUID order come back in id order. Date and creator filters use a store of
// their own, since they need chosen creation dates.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(model.createStore("store"), kStatusOk);
    // Each row holds key, tags and meta size in bytes. The sizes 4, 0, 8 and 2 are what the paging
    // test adds up, and the row order fixes the ids, so changing either breaks expectations
    // further down.
    const std::tuple<const char*, const char*, size_t> objects[] = {
        {"dir/a", "keep hot", 4}, {"dir/b", "keep", 0}, {"dir2/c", "hot", 8}, {"other", "", 2}};
    for (auto [key, tags, meta] : objects) {
      StoredObject o;
      o.Key = key;
      o.Tags = tags;
      o.Meta.assign(meta, 0x11);
      ASSERT_EQ(model.createObject("store", o), kStatusOk);
    }
  }
  // The defaults of 100 objects and 1 MiB of meta are far above what the fixture holds, so the
  // filters alone decide the result. The status is checked with EXPECT because gtest's ASSERT
  // macros need a function that returns void.
  std::vector<std::string> keys(const KeyFilter& k, const TagListFilter& tags = {}, const TagListFilter& negative = {},
                                size_t max = 100, size_t meta = 1 << 20) {
    ObjectPage page;
    EXPECT_EQ(model.listObjects("store", k, tags, negative, {}, max, meta, page), kStatusOk);
    std::vector<std::string> out;
    for (const auto& o : page.Objects) out.push_back(o.Key);
    return out;
  }
  StoreModel model;
};

TEST_F(ModelTest, KeysAreUniqueAndChecked) {
  EXPECT_EQ(model.createStore("store"), kStatusDuplicateStoreKey);
  EXPECT_EQ(model.createStore(""), kStatusInvalidStoreKey);
  // Both ends of the key length are covered: the empty key above and one of 256 characters here
  // get the same status.
  EXPECT_EQ(model.createStore(std::string(256, 'k')), kStatusInvalidStoreKey);
  StoredObject dup;
  dup.Key = "dir/a";
  EXPECT_EQ(model.createObject("store", dup), kStatusDuplicateObjectKey);
  EXPECT_EQ(model.createObject("nowhere", dup), kStatusStoreNotFound);
  EXPECT_EQ(model.deleteObject("store", "missing"), kStatusObjectNotFound);
  // The callback may change the object's fields but cannot rename it. The new size is kept under
  // "dir/b", and nothing appears under "moved".
  EXPECT_EQ(model.updateObject("store", "dir/b",
                               [](StoredObject& o) {
                                 o.Key = "moved";
                                 o.DataSize = 9;
                               }),
            kStatusOk);
  ASSERT_TRUE(model.object("store", "dir/b"));
  EXPECT_EQ(model.object("store", "dir/b")->DataSize, 9u);
  EXPECT_FALSE(model.object("store", "moved"));
  EXPECT_EQ(model.deleteObject("store", "dir/a"), kStatusOk);
  EXPECT_FALSE(model.object("store", "dir/a"));
  // Three objects are still in the store at this point, so deleting a store does not require it to
  // be empty.
  EXPECT_EQ(model.deleteStore("store"), kStatusOk);
  EXPECT_TRUE(model.storeKeys().empty());
}

TEST_F(ModelTest, KeyAndTagFilters) {
  using V = std::vector<std::string>;
  // The flag in a key filter asks for an exact match; without it the text is a prefix. "dir"
  // therefore reaches "dir2/c", which "dir/" leaves out, and the exact "dir" finds nothing.
  EXPECT_EQ(keys({false, "dir"}), (V{"dir/a", "dir/b", "dir2/c"}));
  EXPECT_EQ(keys({false, "dir/"}), (V{"dir/a", "dir/b"}));
  EXPECT_EQ(keys({true, "dir"}), V{});
  EXPECT_EQ(keys({true, "dir/b"}), (V{"dir/b"}));
  // With the flag set an object must carry both tags, which only dir/a does. With it clear one of
  // them is enough, so dir/b and dir2/c join.
  EXPECT_EQ(keys({false, ""}, {true, "keep hot"}), (V{"dir/a"}));
  EXPECT_EQ(keys({false, ""}, {false, "keep hot"}), (V{"dir/a", "dir/b", "dir2/c"}));
  // The negative filter removes what it matches: dir/a and dir2/c carry "hot" and drop out, while
  // the untagged "other" stays.
  EXPECT_EQ(keys({false, ""}, {}, {false, "hot"}), (V{"dir/b", "other"}));
}

TEST(ModelFilterTest, DatePeriodsAndCreatorCredentials) {
  StoreModel model;
  ASSERT_EQ(model.createStore("s"), kStatusOk);
  const struct {
    const char* key;
    // The numbers run second, minute, hour, day, month, year, so "later" is 09:15:30 on 2 March
    // 2026.
    WireDate created;
    const char* identifier;
  } objects[] = {
      {"old", {0, 0, 12, 31, 12, 2025}, "backup-a"},
      {"new", {0, 0, 0, 1, 1, 2026}, "backup-b"},
      {"later", {30, 15, 9, 2, 3, 2026}, "restore"},
  };
  for (const auto& o : objects) {
    StoredObject so;
    so.Key = o.key;
    so.Created = o.created;
    so.CreatedBy.Vendor = "V";
    so.CreatedBy.Identifier = o.identifier;
    ASSERT_EQ(model.createObject("s", so), kStatusOk);
  }
  using V = std::vector<std::string>;
  // Each case changes one part of a default filter, which by itself lets everything through. Both
  // ends of a period are inclusive: "new", created at midnight on 1 January 2026, is found by the
  // period starting there and by the one ending there.
  const struct {
    const char* what;
    std::function<void(ObjectListFilter&)> set;
    V keys;
  } cases[] = {
      {"no filter", [](ObjectListFilter&) {}, {"old", "new", "later"}},
      {"from 2026", [](ObjectListFilter& f) { f.Created.Start = {0, 0, 0, 1, 1, 2026}; }, {"new", "later"}},
      {"up to the new year", [](ObjectListFilter& f) { f.Created.End = {0, 0, 0, 1, 1, 2026}; }, {"old", "new"}},
      {"one day",
       [](ObjectListFilter& f) {
         f.Created = {{0, 0, 0, 2, 3, 2026}, {59, 59, 23, 2, 3, 2026}};
       },
       {"later"}},
      {"identifier prefix", [](ObjectListFilter& f) { f.CreatedBy.Identifier = "backup"; }, {"old", "new"}},
      {"identifier exact",
       [](ObjectListFilter& f) {
         f.CreatedBy.ExactMatch = true;
         f.CreatedBy.Identifier = "backup";
       },
       {}},
      {"other vendor", [](ObjectListFilter& f) { f.CreatedBy.Vendor = "W"; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectListFilter f;
    c.set(f);
    ObjectPage page;
    ASSERT_EQ(model.listObjects("s", f, {}, 100, 1 << 20, page), kStatusOk);
    V keys;
    for (const auto& o : page.Objects) keys.push_back(o.Key);
    EXPECT_EQ(keys, c.keys);
    uint64_t count = 0;
    // Counting takes the same filter as listing and must agree with it, here without a page limit
    // getting in the way.
    ASSERT_EQ(model.countObjects("s", f, count), kStatusOk);
    EXPECT_EQ(count, c.keys.size());
  }
}

TEST_F(ModelTest, PagingByHandleCountAndMeta) {
  ObjectPage page;
  ASSERT_EQ(model.listObjects("store", {false, ""}, {}, {}, {}, 3, 1 << 20, page), kStatusOk);
  ASSERT_EQ(page.Objects.size(), 3u);
  EXPECT_TRUE(page.Partial);
  ObjectPage next;
  // The handle from the first page is passed back unchanged, so the listing resumes behind the
  // third object and finds only the fourth.
  ASSERT_EQ(model.listObjects("store", {false, ""}, {}, {}, page.Next, 3, 1 << 20, next), kStatusOk);
  ASSERT_EQ(next.Objects.size(), 1u);
  EXPECT_EQ(next.Objects[0].Key, "other");
  EXPECT_FALSE(next.Partial);
  // Meta capacity: 4 + 0 fit in 5, dir2/c's 8 bytes do not.
  ASSERT_EQ(model.listObjects("store", {false, ""}, {}, {}, {}, 100, 5, page), kStatusOk);
  EXPECT_EQ(page.Objects.size(), 2u);
  EXPECT_TRUE(page.Partial);
  // The first match alone needs 8 bytes of meta and only 7 are offered. An empty partial page
  // would make a caller repeat the same request forever, so this is an error instead.
  EXPECT_EQ(model.listObjects("store", {false, "dir2"}, {}, {}, {}, 100, 7, page), kStatusListBufferTooSmall);
  EXPECT_EQ(model.listObjects("gone", {false, ""}, {}, {}, {}, 100, 7, page), kStatusStoreNotFound);
}

// The listing order is kept between listings: every change of the objects
// (a new teamed UUID, a delete, a create, a new size) shows in the next one.
TEST_F(ModelTest, UuidOrderAndSizesFollowChanges) {
  const auto uuid = [](uint8_t first) {
    Uuid u{};
    u[0] = first;
    return u;
  };
  // dir/a and dir2/c share a UUID on purpose, to show how ties are ordered.
  const std::pair<const char*, uint8_t> teamed[] = {{"dir/a", 3}, {"dir/b", 1}, {"dir2/c", 3}, {"other", 2}};
  for (auto [key, first] : teamed) {
    const Uuid u = uuid(first);
    ASSERT_EQ(model.updateObject("store", key, [&](StoredObject& o) { o.Teaming.TeamedObjectUUID = u; }), kStatusOk);
  }
  // A waypoint of 0 means that none is set and the listing starts at its natural end.
  const auto list = [&](bool increasing, uint8_t waypoint) {
    ListHandle from;
    from.OrderedByUUID = true;
    if (waypoint) from.WaypointUUID = uuid(waypoint);
    ObjectPage page;
    EXPECT_EQ(model.listObjects("store", ObjectListFilter{}, from, 100, 1 << 20, page, increasing), kStatusOk);
    std::string out;
    for (const auto& o : page.Objects) out += (out.empty() ? "" : " ") + o.Key;
    return out;
  };
  // One UUID's objects in id order, whichever way the UUIDs go.
  EXPECT_EQ(list(true, 0), "dir/b other dir/a dir2/c");
  EXPECT_EQ(list(false, 0), "dir/a dir2/c other dir/b");
  // Going up, the listing starts after the waypoint, so dir/b with UUID 1 is left out. Going down
  // it starts at the waypoint, so "other" with UUID 2 is included.
  EXPECT_EQ(list(true, 1), "other dir/a dir2/c");
  EXPECT_EQ(list(false, 2), "other dir/b");
  ASSERT_EQ(model.updateObject("store", "dir/a", [&](StoredObject& o) { o.Teaming.TeamedObjectUUID = uuid(0); }),
            kStatusOk);
  ASSERT_EQ(model.deleteObject("store", "other"), kStatusOk);
  StoredObject late;
  late.Key = "late";
  late.Teaming.TeamedObjectUUID = uuid(2);
  late.DataSize = 5;
  ASSERT_EQ(model.createObject("store", late), kStatusOk);
  // The UUIDs are now 0 for dir/a, 1 for dir/b, 2 for "late" and 3 for dir2/c. "late" has the
  // newest id, yet its UUID decides its place.
  EXPECT_EQ(list(true, 0), "dir/a dir/b late dir2/c");
  EXPECT_EQ(list(false, 2), "late dir/b dir/a");
  ASSERT_EQ(model.updateObject("store", "dir/b", [](StoredObject& o) { o.DataSize = 7; }), kStatusOk);
  ASSERT_TRUE(model.storeRecord("store"));
  // The store's total follows both changes: 7 bytes for dir/b and 5 for "late".
  EXPECT_EQ(model.storeRecord("store")->UserDataSize, 12u);
  EXPECT_EQ(model.storeRecord("store")->NumObjects, 4u);
}

TEST_F(ModelTest, RecordsCarryTheObject) {
  auto o = model.object("store", "dir2/c");
  ASSERT_TRUE(o);
  // The second argument is where this object's meta starts within a reply's meta bytes. It comes
  // back as MetaOffset, whereas MetaSize is taken from the object.
  const ObjectRecord r = StoreModel::toRecord(*o, 12);
  EXPECT_EQ(r.Key, "dir2/c");
  EXPECT_EQ(r.TagList, "hot");
  EXPECT_EQ(r.MetaSize, 8u);
  EXPECT_EQ(r.MetaOffset, 12u);
  EXPECT_NE(r.CreationDateUTC.Year, 0);
  // Ids count from 1 in order of creation, and dir2/c was created third.
  EXPECT_EQ(r.Id, 3u);
}

}  // namespace
}  // namespace lodestar_test
