// Object operations against the server's model: create, page through with
// meta, change tags and meta, delete, count; and list replies that try to
// make the client write beyond the caller's buffers.
#include <cstdio>

#include "CmdTestSupport.h"

namespace lodestar_cmd_test {
namespace {

constexpr uint32_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

class ObjectOperationsTest : public CmdSessionFixture, public ::testing::WithParamInterface<uint8_t> {
 protected:
  void SetUp() override {
    CmdSessionFixture::SetUp();
    setString(store_, "store");
  }
  // The store is created in the server's model before the session opens, so the operations under
  // test find it.
  void openAt(uint8_t v) {
    startServer(v);
    ASSERT_EQ(server_->model().createStore("store"), 0);
    ASSERT_EQ(0, open());
    credentials_ = callCredentials();
  }
  // Zero padding makes text order equal number order: "dir/002" sorts before "dir/010", where
  // "dir/2" would sort after "dir/10". The paging test relies on this, and it holds up to 999.
  static std::string keyOf(int i) {
    char key[16];
    std::snprintf(key, sizeof key, "dir/%03d", i);
    return key;
  }
  // The length varies with i, from 6 bytes for "meta-0" to 9 for "meta-9213" at i = 249, so a
  // wrong offset or size does not go unnoticed.
  static std::string metaOf(int i) { return "meta-" + std::to_string(i * 37); }

  ErrorNum create(const std::string& key, const std::string& tags, const std::string& meta) {
    KeyType objectKey{};
    setString(objectKey, key);
    TagListType tagList{};
    setString(tagList, tags);
    StorageModeType mode{};
    // BufferType takes a non-const pointer, hence the cast. The bytes still belong to the caller's
    // string, which outlives the call.
    BufferType metaBuffer{static_cast<uint32_t>(meta.size()), const_cast<char*>(meta.data())};
    ObjectTeamingType teaming{};
    return osCltTrnCmd_CreateObject(session_, &credentials_, &store_, &objectKey, &mode, &tagList, &metaBuffer,
                                    &teaming, 1, 0);
  }
  ErrorNum remove(const std::string& key) {
    KeyType objectKey{};
    setString(objectKey, key);
    ObjectTeamingType teaming{};
    return osCltTrnCmd_DeleteObject(session_, &credentials_, &store_, &objectKey, &teaming, 3);
  }
  // With exact false the key selects all keys that begin with it; with exact true, just that one
  // object.
  ObjectListFilterType prefix(const std::string& key, bool exact = false) {
    ObjectListFilterType filter{};
    filter.KeyFilter.ExactMatch = exact;
    setString(filter.KeyFilter.Key, key);
    return filter;
  }

  // One page into buffers followed by guard bytes.
  struct Page {
    std::vector<ObjectType> objects;
    std::vector<uint8_t> meta;
    BufferType metaBuffer{};
    bool partial = false;
    uint32_t count = 0;
    // The division rounds down and one more object is added, so the tail behind the array is
    // longer than kGuard bytes whatever the size of ObjectType. metaBuffer points into meta, so
    // that vector must not be resized, nor a Page copied, while the buffer is in use.
    Page(uint32_t arraySize, uint32_t metaCapacity)
        : objects(arraySize + kGuard / sizeof(ObjectType) + 1), meta(metaCapacity + kGuard, kGuardByte) {
      // The usable entries are filled as well, so the client does not start from zeroed records.
      std::memset(static_cast<void*>(objects.data()), kGuardByte, objects.size() * sizeof(ObjectType));
      metaBuffer = BufferType{metaCapacity, meta.data()};
    }
    // The capacity is passed in again because metaBuffer.BufferSize no longer holds it after a
    // listing: the call replaces it with the number of meta bytes used.
    bool guardsIntact(uint32_t arraySize, uint32_t metaCapacity) const {
      const auto* tail = reinterpret_cast<const uint8_t*>(objects.data() + arraySize);
      const size_t tailBytes = (objects.size() - arraySize) * sizeof(ObjectType);
      for (size_t i = 0; i < tailBytes; ++i)
        if (tail[i] != kGuardByte) return false;
      for (size_t i = metaCapacity; i < meta.size(); ++i)
        if (meta[i] != kGuardByte) return false;
      return true;
    }
  };
  // handle and page.metaBuffer go both ways: the handle brings the start and takes back the next
  // position, the buffer brings its capacity and takes back the bytes used.
  ErrorNum list(Page& page, uint32_t arraySize, const ObjectListFilterType& filter, ListHandleType& handle,
                bool includeMeta = true, bool increasing = false) {
    return osCltTrnCmd_ListObjects(session_, &credentials_, &store_, &filter, includeMeta, increasing, arraySize,
                                   page.objects.data(), &page.metaBuffer, &handle, &page.partial, &page.count);
  }

  KeyType store_{};
  // Hides the base member of the same name but another type. open() and callCredentials() go on
  // using the base's; the operations here pass this one, which openAt() fills once a session
  // exists.
  CredentialsSecureModeType credentials_{};
};

TEST_P(ObjectOperationsTest, CreateListModifyDeleteAndCount) {
  const uint8_t v = GetParam();
  openAt(v);
  constexpr int kObjects = 250;
  for (int i = 0; i < kObjects; ++i) ASSERT_EQ(0, create(keyOf(i), "alpha beta", metaOf(i))) << i;
  // Lies outside the "dir/" prefix, so it must appear in neither the pages nor the counts below.
  ASSERT_EQ(0, create("other/x", "alpha", "outside"));

  // Three pages of 100, 100 and 50 under "dir/", each object's meta where
  // its location says.
  const auto filter = prefix("dir/");
  ListHandleType handle{};
  int seen = 0;
  const uint32_t expectedCounts[] = {100, 100, 50};
  for (uint32_t pageIndex = 0; pageIndex < 3; ++pageIndex) {
    SCOPED_TRACE(pageIndex);
    // A hundred metas of at most 9 bytes need 900 of the 4096, so the array size, not the meta
    // space, ends a page.
    Page page(100, 4096);
    ASSERT_EQ(0, list(page, 100, filter, handle));
    ASSERT_EQ(page.count, expectedCounts[pageIndex]);
    EXPECT_EQ(page.partial, pageIndex < 2);
    uint32_t metaTotal = 0;
    for (uint32_t i = 0; i < page.count; ++i, ++seen) {
      const ObjectType& o = page.objects[i];
      EXPECT_EQ(std::string(o.Key.String, o.Key.StringSize), keyOf(seen));
      EXPECT_EQ(std::string(o.TagList.String, o.TagList.StringSize), "alpha beta");
      const std::string meta = metaOf(seen);
      // Fatal on failure, like the two pointer checks below, because the string built afterwards
      // reads this many bytes at that location.
      ASSERT_EQ(o.Meta.BufferSize, meta.size());
      const auto* at = static_cast<const uint8_t*>(o.Meta.pBufferLocation);
      ASSERT_GE(at, page.meta.data());
      ASSERT_LE(at + o.Meta.BufferSize, page.meta.data() + page.metaBuffer.BufferSize);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(at), o.Meta.BufferSize), meta);
      metaTotal += o.Meta.BufferSize;
    }
    EXPECT_EQ(page.metaBuffer.BufferSize, metaTotal);
    EXPECT_TRUE(page.guardsIntact(100, 4096));
    // The handle of a partial page points past its last object.
    if (page.partial) {
      EXPECT_NE(handle.WaypointID, 0u);
    }
  }
  EXPECT_EQ(seen, kObjects);

  // Without meta: no locations, no meta bytes.
  {
    Page page(10, 0);
    ListHandleType first{};
    ASSERT_EQ(0, list(page, 10, filter, first, false));
    EXPECT_EQ(page.count, 10u);
    EXPECT_EQ(page.metaBuffer.BufferSize, 0u);
    for (uint32_t i = 0; i < page.count; ++i) EXPECT_EQ(page.objects[i].Meta.pBufferLocation, nullptr);
  }

  // New tags and meta replace the old ones.
  KeyType key{};
  // The change is made to one object, then read back by an exact match on its key, so the array of
  // one is enough.
  setString(key, keyOf(7));
  TagListType tags{};
  setString(tags, "immutable");
  std::string newMeta = "changed";
  BufferType meta{static_cast<uint32_t>(newMeta.size()), newMeta.data()};
  ObjectTeamingType teaming{};
  ASSERT_EQ(0, osCltTrnCmd_ModifyObjectMeta(session_, &credentials_, &store_, &key, &tags, &meta, &teaming, 2));
  {
    Page page(1, 64);
    ListHandleType first{};
    ASSERT_EQ(0, list(page, 1, prefix(keyOf(7), true), first));
    ASSERT_EQ(page.count, 1u);
    EXPECT_EQ(std::string(page.objects[0].TagList.String), "immutable");
    EXPECT_EQ(std::string(static_cast<const char*>(page.objects[0].Meta.pBufferLocation),
                          page.objects[0].Meta.BufferSize),
              "changed");
  }

  uint64_t count = 99;
  if (v >= 5) {
    ASSERT_EQ(0, osCltTrnCmd_ListObjectsCount(session_, &credentials_, &store_, &filter, &count));
    EXPECT_EQ(count, static_cast<uint64_t>(kObjects));
  }
  // The objects under "dir/" go one by one; "other/x" stays, and the count of 0 below must leave
  // it out.
  for (int i = 0; i < kObjects; ++i) ASSERT_EQ(0, remove(keyOf(i))) << i;
  // A server status keeps the session.
  EXPECT_LT(remove(keyOf(0)), 0);
  EXPECT_GE(socketOf(), 0);
  if (v >= 5) {
    ASSERT_EQ(0, osCltTrnCmd_ListObjectsCount(session_, &credentials_, &store_, &filter, &count));
    EXPECT_EQ(count, 0u);
  } else {
    // Below version 5: no count and no increasing order, nothing sent.
    const size_t before = frameCount();
    EXPECT_EQ(osCltTrnCmd_ListObjectsCount(session_, &credentials_, &store_, &filter, &count),
              OSCLT_ERR_OPERATION_NOT_SUPPORTED);
    Page page(1, 0);
    ListHandleType first{};
    EXPECT_EQ(list(page, 1, filter, first, false, true), OSCLT_ERR_INVALID_LIST_INCREASING_ORDER);
    EXPECT_EQ(frameCount(), before);
    EXPECT_GE(socketOf(), 0);
  }
  // A status such as the failed delete is no refused frame: Error stays empty as long as the
  // server accepted the request's form.
  for (const JournalEntry& e : frames()) EXPECT_EQ(e.Error, "") << int(e.Opcode);
  EXPECT_EQ(0, close());
}

INSTANTIATE_TEST_SUITE_P(Versions, ObjectOperationsTest, ::testing::Values(4, 5, 7, 12),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// Reuses the helpers only. Its tests are TEST_F and have no parameter, so they name version 12
// themselves and must not call GetParam().
class HostileListTest : public ObjectOperationsTest {};

TEST_F(HostileListTest, ListRepliesBeyondTheCallersBuffersAreRefused) {
  const FaultKind kinds[] = {FaultKind::CountAboveArray, FaultKind::MetaLengthAboveCapacity,
                             FaultKind::MetaOffsetOutsideMeta, FaultKind::BooleanTwo, FaultKind::ReservedNotZero,
                             FaultKind::WrongNestedSize};
  for (FaultKind kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    openAt(12);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, create(keyOf(i), "t", metaOf(i)));
    // Added after the creates, and aimed at the first request with opcode 40, the listing below.
    server_->addFault(Fault{40, 1, kind, 0});
    // The honest reply would fit: three objects, and metas of 6, 7 and 7 bytes, 20 of the 64. A
    // refusal therefore comes from the fault and not from lack of room.
    Page page(3, 64);
    ListHandleType handle{};
    EXPECT_EQ(list(page, 3, prefix("dir/"), handle), OSCLT_ERR_SERVER_OFFLINE);
    // The status alone is not enough: the client must have refused the reply before writing past
    // either buffer.
    EXPECT_TRUE(page.guardsIntact(3, 64));
    EXPECT_LE(page.count, 3u);
    EXPECT_EQ(socketOf(), -1);
    EXPECT_EQ(close(), OSCLT_ERR_SERVER_OFFLINE);
    // The link is gone after each fault, so every kind gets a new server and a new session.
    server_->stop();
  }
}

TEST_F(HostileListTest, MetaAboveTheServersLimitIsNotSent) {
  openAt(12);
  const std::string atLimit(4096, 'm');
  // Set in the client's own copy of the capabilities, so it is the client's check that is tested.
  // The limit is inclusive: 4096 bytes are sent, 4097 are not.
  session_->ServerCapabilities.MaximumMetadataSizePerObject = atLimit.size();
  ASSERT_EQ(0, create("dir/at-limit", "", atLimit));
  const size_t before = frameCount();
  EXPECT_EQ(create("dir/above-limit", "", atLimit + "m"), OSCLT_ERR_SERVER_OFFLINE);
  EXPECT_EQ(frameCount(), before);
  EXPECT_NE(logText().find("CHECK_OS_OBJECT_META_SIZE, max=4096, number=4097"), std::string::npos);
}

TEST_F(HostileListTest, PagesTooLargeForThirtyTwoBitsAreRefusedBeforeSending) {
  openAt(12);
  Page page(1, 0);
  page.metaBuffer.BufferSize = 0xFFFFFF00u;  // with a real array this could never be framed
  ListHandleType handle{};
  const size_t before = frameCount();
  const auto filter = prefix("dir/");
  // The page really holds few objects, so the call must refuse the claimed 4000000 before touching
  // the array. The meta size is 256 short of 2^32, so the objects push the sum past 32 bits even
  // at one byte each.
  EXPECT_EQ(osCltTrnCmd_ListObjects(session_, &credentials_, &store_, &filter, true, false,
                                    4000000, page.objects.data(), &page.metaBuffer, &handle, &page.partial,
                                    &page.count),
            OSCLT_ERR_INTERNAL_ERROR);
  EXPECT_EQ(frameCount(), before);
  // Unlike the oversized meta above, this refusal leaves the link open.
  EXPECT_GE(socketOf(), 0);
}

}  // namespace
}  // namespace lodestar_cmd_test
