// RedadEdiz directories: listings in batches with decoded names and status
// fields, stat, unlink, recursive removal of exactly one prefix, and object
// creation.
#include <algorithm>
#include <set>
#include <string>

#include "BackendTestSupport.h"
#include "archive_io_redadediz_dir.h"
#include "mod_lib/ErrorNum.h"

namespace redadediz_test {
namespace {

using lodestar_test::Fault;
using lodestar_test::FaultKind;
using lodestar_test::kOpCreateObject;
using lodestar_test::kOpDeleteObject;
using lodestar_test::kOpListObjects;

class DirectoryTest : public BackendFixture {};

// Tags carry seconds and the stat fields nanoseconds; this converts between them.
constexpr uint64_t kNs = 1000000000ull;

TEST_F(DirectoryTest, ListingTheRootGoesThroughEveryBatch) {
  // 245 here and 5 below make 250 objects, listed as 100, 100 and 50; the size grows with i, so a
  // mixed-up entry shows.
  for (int i = 0; i < 245; i++) seed("arc|vol." + std::to_string(i), 4096u * i);
  seed("x+ACA-y|a", 1);                                // "x y/a"
  seed("+AOk", 2, "Immutable 1700000000");             // "é"
  seed("caf+AOk|n", 3, "Mutable Immutable 42");        // "café/n"
  seed("two+2D3eAA", 4, "Immutable 12x");              // an emoji; not a date
  seed("top", 5, "Immutable 9999999999999999999999");  // beyond the nanosecond range
  // Sets a known change time; the fields run from seconds up to the year.
  server_->model().updateObject(store_, "top", [](lodestar_test::StoredObject& o) {
    o.DataModified = {30, 20, 10, 2, 3, 2024};
  });
  std::vector<Listed> listed;
  inLoop([&] {
    ar_io_dir* d = openDir("/");
    EXPECT_EQ(0, listAll(d, listed));
    ar_io_dir_put(d);
  });
  ASSERT_EQ(250u, listed.size());
  EXPECT_EQ(3u, framesWithOpcode(kOpListObjects)) << "batches of 100";
  EXPECT_EQ("arc/vol.0", listed[0].name);
  EXPECT_EQ("arc/vol.244", listed[244].name);
  EXPECT_EQ("x y/a", listed[245].name);
  EXPECT_EQ("\xc3\xa9", listed[246].name);
  EXPECT_EQ("caf\xc3\xa9/n", listed[247].name);
  EXPECT_EQ("two\xf0\x9f\x98\x80", listed[248].name);
  EXPECT_EQ("top", listed[249].name);
  const ar_io_stat& vol = listed[3].stat;
  // The file type bits of a regular file, with no permission bits.
  EXPECT_EQ(0x8000u, vol.mode);
  EXPECT_EQ(3u * 4096, vol.size);
  // seed stores half of the size: 12288 bytes give 6144 on disk.
  EXPECT_EQ(3u * 2048, vol.size_on_disk);
  EXPECT_EQ(0u, vol.retained_until_ns);
  EXPECT_NE(0u, vol.file_id);
  EXPECT_NE(listed[3].stat.file_id, listed[4].stat.file_id);
  // The tag's seconds become nanoseconds. In the next two entries, a date after another tag counts
  // too, and 12x gives 0 rather than 12.
  EXPECT_EQ(1700000000ull * kNs, listed[246].stat.retained_until_ns);
  EXPECT_EQ(42ull * kNs, listed[247].stat.retained_until_ns);
  EXPECT_EQ(0u, listed[248].stat.retained_until_ns);
  // Too large a date is held at the last whole second that fits: UINT64_MAX / kNs is 18446744073
  // seconds.
  EXPECT_EQ(UINT64_MAX / kNs * kNs, listed[249].stat.retained_until_ns);
  EXPECT_EQ(1709374830ull * kNs, listed[249].stat.mtime_ns);  // 2024-03-02 10:20:30 UTC
}

TEST_F(DirectoryTest, ListingADirectoryKeepsItsPrefixOnly) {
  // arc has no separator after it, arcx merely shares letters and other|arc|v holds the name
  // further in, so just the first two keys are inside the directory.
  for (const char* key : {"arc|b|c", "arc|v", "arc", "arcx|v", "other|arc|v"}) seed(key);
  std::vector<Listed> listed, empty;
  inLoop([&] {
    ar_io_dir* root = openDir("/");
    ar_io_dir* arc = nullptr;
    ASSERT_EQ(0, root->open_dir(root, "arc", &arc, nullptr));
    EXPECT_EQ(0, listAll(arc, listed));
    ar_io_dir* none = nullptr;
    // Opening a name that no key starts with succeeds, and its listing is empty.
    ASSERT_EQ(0, root->open_dir(root, "nothing", &none, nullptr));
    ar_io_dirent* e = nullptr;
    EXPECT_EQ(0, none->find_first(none, 0, &e, nullptr));
    // An empty listing still hands out an entry, which takes a further find_next call and has to
    // be closed.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(0, none->find_next(none, e, nullptr));
    none->find_close(none, e);
    for (ar_io_dir* d : {root, arc, none}) ar_io_dir_put(d);
  });
  ASSERT_EQ(2u, listed.size());
  EXPECT_EQ("b/c", listed[0].name);
  EXPECT_EQ("v", listed[1].name);
}

TEST_F(DirectoryTest, AFailedListingReportsAndEnds) {
  seed("v");
  inLoop([&] {
    ar_io_dir* d = openDir("/");
    server_->addFault(Fault{kOpListObjects, 1, FaultKind::Status, 2210});  // no such store
    ar_error err{};
    ar_io_dirent* e = nullptr;
    EXPECT_EQ(-VRX_EFAILED, d->find_first(d, 0, &e, &err));
    // Null after a failure, so there is nothing for find_close.
    EXPECT_EQ(e, nullptr);
    EXPECT_STREQ("osCltCmd_ListObjects", err.origin);
    EXPECT_STREQ("/", err.subject);
    ar_error_fini(&err);
    ar_io_dir_put(d);
  });
}

TEST_F(DirectoryTest, StatFindsExactKeysOnly) {
  seed("arc|vol", 8192, "Immutable 100");
  // Shares its first letters with arc|vol, so a lookup by prefix could pick the wrong object.
  seed("arc|vol.1", 1);
  inLoop([&] {
    ar_io_dir* d = openDir("/arc");
    ar_io_stat st;
    ASSERT_EQ(0, d->stat(d, "vol", 0, &st, nullptr));
    EXPECT_EQ(8192u, st.size);
    EXPECT_EQ(4096u, st.size_on_disk);
    EXPECT_EQ(100 * kNs, st.retained_until_ns);
    EXPECT_NE(0u, st.mtime_ns);
    ar_error err{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(-VRX_ENOTFOUND, d->stat(d, "missing", 0, &st, &err));
    EXPECT_EQ(-VRX_ENOTFOUND, d->stat(d, "vo", 0, &st, &err)) << "a prefix of keys, not a key";
    // Not found is an ordinary answer: nothing is logged and err stays empty.
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(0, err.code) << "a missing object is no failure of the server";
    // A backslash in the name is refused as invalid, not reported as missing.
    EXPECT_EQ(-VRX_EINVAL, d->stat(d, "bad\\name", 0, &st, &err));
    ar_error_fini(&err);
    ar_io_dir_put(d);
  });
}

TEST_F(DirectoryTest, UnlinkDeletesOneObject) {
  seed("arc|vol");
  seed("arc|vol.1");
  inLoop([&] {
    ar_io_dir* d = openDir("/arc");
    EXPECT_EQ(0, d->unlink_file(d, "vol", nullptr));
    ar_error err{};
    // The object went with the first call. Unlike stat, unlink fills err when the object is
    // missing.
    EXPECT_EQ(-VRX_ENOTFOUND, d->unlink_file(d, "vol", &err));
    EXPECT_EQ(OSCLT_ERR_OBJECT_KEY_NOT_FOUND, err.code);
    ar_error_fini(&err);
    ar_io_dir_put(d);
  });
  EXPECT_EQ(std::vector<std::string>{"arc|vol.1"}, storedKeys());
}

TEST_F(DirectoryTest, RecursiveRemovalDeletesExactlyItsPrefix) {
  // 130 + 6 keys make 136. Under arc| are the 130, the bare arc| and arc|sub|v, so 132 deletes are
  // sent and 4 keys stay.
  for (int i = 0; i < 130; i++) seed("arc|vol." + std::to_string(i));
  for (const char* key : {"arc|", "arc|sub|v", "arc", "arcx|v", "other|arc|v", "+AOk|arc"}) seed(key);
  inLoop([&] {
    ar_io_dir* root = openDir("/");
    EXPECT_EQ(0, root->rmdir(root, "arc", 0, nullptr)) << "not recursive: nothing to do";
    EXPECT_EQ(136u, storedKeys().size());
    EXPECT_EQ(0, root->rmdir(root, "arc", 1, nullptr));
    ar_io_dir_put(root);
  });
  const std::vector<std::string> kept = storedKeys();
  // Compared in order, which is the order in which the keys were created.
  EXPECT_EQ((std::vector<std::string>{"arc", "arcx|v", "other|arc|v", "+AOk|arc"}), kept);
  EXPECT_EQ(132u, framesWithOpcode(kOpDeleteObject));
}

TEST_F(DirectoryTest, RecursiveRemovalOfTheWholeStoreIsRefused) {
  seed("arc|v");
  seed("other|v");
  inLoop([&] {
    ar_io_dir* root = openDir("/");
    ar_io_dir* again = nullptr;
    // The root once more under another spelling, so the refusal is tried on both handles.
    ASSERT_EQ(0, root->open_dir(root, "//", &again, nullptr));
    for (const char* name : {"/", "//", "///"}) {
      testing::internal::CaptureStderr();
      EXPECT_EQ(-VRX_EINVAL, root->rmdir(root, name, 1, nullptr)) << name;
      EXPECT_EQ(-VRX_EINVAL, again->rmdir(again, name, 1, nullptr)) << name;
      EXPECT_NE(testing::internal::GetCapturedStderr().find("it names the whole store"), std::string::npos);
    }
    ar_io_dir_put(again);
    ar_io_dir_put(root);
  });
  EXPECT_EQ(2u, storedKeys().size());
  // Refused before a single listing was sent.
  EXPECT_EQ(0u, framesWithOpcode(kOpListObjects));
}

TEST_F(DirectoryTest, RecursiveRemovalGoesOnPastAFailedDelete) {
  for (const char* key : {"arc|a", "arc|b", "arc|c"}) seed(key);
  inLoop([&] {
    ar_io_dir* root = openDir("/");
    server_->addFault(Fault{kOpDeleteObject, 1, FaultKind::Status, 2308});  // lock failed
    // The second failure has another code, which shows that the first one is the one returned.
    server_->addFault(Fault{kOpDeleteObject, 2, FaultKind::Status, 2309});
    ar_error err{};
    EXPECT_EQ(-VRX_ELOCK, root->rmdir(root, "arc", 1, &err)) << "the first failure is kept";
    EXPECT_EQ(OSCLT_ERR_OBJECT_LOCK_FAILED, err.code);
    EXPECT_STREQ("arc/a", err.subject) << "the decoded key";
    ar_error_fini(&err);
    ar_io_dir_put(root);
  });
  // (A status fault spoils the reply, not the deletion behind it.)
  EXPECT_EQ(3u, framesWithOpcode(kOpDeleteObject)) << "every object was tried";
}

TEST_F(DirectoryTest, MkdirAndRenameAreNotSupported) {
  std::string log;
  inLoop([&] {
    ar_io_dir* d = openDir("/");
    testing::internal::CaptureStderr();
    EXPECT_EQ(-VRX_ENOTSUP, d->mkdir(d, "x", nullptr));
    EXPECT_EQ(-VRX_ENOTSUP, d->rename_file(d, "a", "b", nullptr));
    log = testing::internal::GetCapturedStderr();
    ar_io_dir_put(d);
  });
  EXPECT_NE(log.find("mkdir() is not supported by RedadEdiz"), std::string::npos);
  EXPECT_NE(log.find("rename_file() is not supported by RedadEdiz"), std::string::npos);
  // Opening the root does not connect either; the session starts with the first operation that
  // needs it.
  EXPECT_EQ(0u, connections());
}

// Takes the session lock, runs create_file_job on the directory's pool and returns the result
// after the unlock. The frame f lives on this stack, so it has to outlast the job; vrx_co_filejob
// hands back the job's result and so returns after it.
int createUnderLock(ar_io_dir* d, const char* name, ar_error* err) {
  redadediz_session* s = dir_session(d);
  create_file_frame f{s, name, "io#1", err};
  // If the wait for the lock is canceled, the lock is not held, so this leaves without unlocking.
  if (int r = vrx_co_mutex_lock_cancelable(&s->lock)) return r;
  int r = vrx_co_filejob(d->owner->pool, create_file_job, &f);
  vrx_co_mutex_unlock(&s->lock);
  return r;
}

TEST_F(DirectoryTest, CreatedObjectsAreMutableFixedBlockObjects) {
  inLoop([&] {
    ar_io_dir* d = openDir("/");
    EXPECT_EQ(0, createUnderLock(d, "/arc/vol \xc3\xa9", nullptr));
    ar_error err{};
    EXPECT_EQ(-VRX_EFAILED, createUnderLock(d, "/arc/vol \xc3\xa9", &err)) << "the key exists";
    EXPECT_STREQ("osCltCmd_CreateObject", err.origin);
    ar_error_fini(&err);
    // Its key would decode to another path, shared with "/arc/\xc3\xa9x".
    EXPECT_EQ(-VRX_EINVAL, createUnderLock(d, "/arc/\xc3\xa9-x", nullptr));
    ar_io_dir_put(d);
  });
  // The path loses its leading slash, the next slash becomes |, and the space and é share one
  // encoded run.
  const auto o = server_->model().object(store_, "arc|vol+ACAA6Q");
  ASSERT_TRUE(o);
  EXPECT_EQ("Mutable", o->Tags);
  EXPECT_EQ(2, o->Mode.DedupeMode);
  EXPECT_EQ(4096u, o->Mode.FixedBlockSizeUsed);
  EXPECT_EQ(2u, framesWithOpcode(kOpCreateObject)) << "the refused path never reached the server";
}

}  // namespace
}  // namespace redadediz_test
