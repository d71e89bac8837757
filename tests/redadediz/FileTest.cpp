// RedadEdiz files: a volume appended, synced and read back by concurrent
// coroutines; idle data sessions closed and reopened with the identity
// check; truncation; refusals that never reach the server; cancellation.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BackendTestSupport.h"
#include "archive_io_redadediz_file.h"
#include "support/loop_fixture.h"

namespace redadediz_test {
namespace {

using lodestar_test::Fault;
using lodestar_test::FaultKind;
using lodestar_test::kOpLogin;
using lodestar_test::kOpLogout;
using lodestar_test::kTypeData;

constexpr uint32_t kPage = 4096;
constexpr uint32_t kMiB = 1u << 20;
constexpr uint8_t kOpObjectFlush = 48;
constexpr uint8_t kOpReadOverlapped = 80;

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
using Buffer = std::unique_ptr<uint8_t[], FreeDeleter>;

// Page-aligned seeded bytes.
Buffer seededPages(size_t size, uint64_t seed) {
  Buffer b(static_cast<uint8_t*>(aligned_alloc(kPage, size)));
  std::mt19937_64 random(seed);
  for (size_t at = 0; at < size; at += 8) {
    uint64_t v = random();
    memcpy(b.get() + at, &v, 8);
  }
  return b;
}

Buffer pages(size_t size) { return Buffer(static_cast<uint8_t*>(aligned_alloc(kPage, size))); }

class FileTest : public BackendFixture {
 protected:
  void SetUp() override {
    // Room for the 20 MiB low-bandwidth buffer the backend asks for.
    config_.Properties.Capabilities.MaximumLowBandwidthDataBufferSize = 2 * 20971520;
    BackendFixture::SetUp();
  }

  ar_io_dir* openDirWithTimeout(uint32_t inactivityMs) {
    ar_io_redadediz_options o = options();
    o.inactivity_timeout_ms = inactivityMs;
    ar_io_dir* d = nullptr;
    EXPECT_EQ(0, ar_io_open_redadediz_dir(&o, "/", &d));
    return d;
  }

  static ar_io_file* open(ar_io_dir* d, const char* name, int flags, int expect = 0) {
    ar_io_file* f = nullptr;
    EXPECT_EQ(expect, d->open_file(d, name, flags, &f, nullptr)) << name;
    return f;
  }

  // Appends count buffers of size bytes from data and syncs.
  static void append(ar_io_file* f, const uint8_t* data, uint32_t size, int count) {
    uint64_t at = 0;
    ASSERT_EQ(0, f->get_file_size(f, &at, nullptr));
    for (int i = 0; i < count; i++, at += size)
      ASSERT_EQ(static_cast<int>(size), f->pwrite(f, 0, data + static_cast<uint64_t>(i) * size, size, at, nullptr)) << i;
    ASSERT_EQ(0, f->sync(f, 0, nullptr));
  }

  size_t dataFrames(uint8_t opcode) const {
    size_t n = 0;
    for (const auto& e : server_->journal()) n += e.Opcode == opcode && e.Type == kTypeData;
    return n;
  }
  uint64_t storedSize(const std::string& key) const {
    auto o = server_->model().object(store_, key);
    return o ? o->DataSize : UINT64_MAX;
  }
  // Sleeps on the loop until the file's idle data session has closed and
  // the server saw its logout.
  bool waitForIdleClose(ar_io_file* f) {
    const size_t before = dataFrames(kOpLogout);
    return vrx_test::co_wait_for([&] {
      return to_redadediz_file(f)->state == REDADEDIZ_FILE_CLOSED && dataFrames(kOpLogout) > before;
    });
  }
};

TEST_F(FileTest, VolumeAppendedSyncedAndReadByEightCoroutines) {
  const Buffer data = seededPages(3 * kMiB, 1);
  inLoop([&] {
    ar_io_dir* d = openDir("/");
    ar_io_file* f = open(d, "arc/vol.0", O_RDWR | O_CREAT);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ("/arc/vol.0", f->name);
    append(f, data.get(), kMiB, 3);
    ar_io_stat st{};
    ASSERT_EQ(0, f->stat(f, &st, nullptr));
    EXPECT_EQ(3u * kMiB, st.size);
    EXPECT_EQ(0x8000u, st.mode);
    EXPECT_NE(0u, st.file_id);
    EXPECT_NE(0u, st.mtime_ns);

    struct Reader {
      ar_io_file* file;
      const uint8_t* expected;
      uint64_t seed;
      int mismatches = 0;
      int failures = 0;
    };
    auto read = [](void* arg) {
      auto* r = static_cast<Reader*>(arg);
      std::mt19937_64 random(r->seed);
      Buffer got = pages(256 * 1024);
      for (int i = 0; i < 12; i++) {
        const uint64_t offset = random() % (3 * kMiB / kPage) * kPage;
        uint32_t len = static_cast<uint32_t>((1 + random() % 64) * kPage);
        len = static_cast<uint32_t>(std::min<uint64_t>(len, 3 * kMiB - offset));
        int rc = r->file->pread(r->file, got.get(), len, offset, nullptr);
        if (rc != static_cast<int>(len))
          r->failures++;
        else if (memcmp(got.get(), r->expected + offset, len) != 0)
          r->mismatches++;
      }
    };
    std::vector<Reader> readers;
    for (uint64_t i = 0; i < 8; i++) readers.push_back(Reader{f, data.get(), 100 + i});
    std::vector<vrx_co*> cos;
    for (auto& r : readers) cos.push_back(vrx_co_create(nullptr, read, &r));
    for (vrx_co* co : cos) vrx_co_join(co);
    for (const auto& r : readers) {
      EXPECT_EQ(0, r.failures) << "reader " << r.seed;
      EXPECT_EQ(0, r.mismatches) << "reader " << r.seed;
    }

    // Across the end: only the bytes up to it; at or past it: nothing.
    Buffer tail = pages(4 * kPage);
    EXPECT_EQ(static_cast<int>(kPage), f->pread(f, tail.get(), 4 * kPage, 3 * kMiB - kPage, nullptr));
    EXPECT_EQ(0, memcmp(tail.get(), data.get() + 3 * kMiB - kPage, kPage));
    EXPECT_EQ(0, f->pread(f, tail.get(), kPage, 3 * kMiB, nullptr));
    EXPECT_EQ(0, f->pread(f, tail.get(), kPage, 4 * kMiB, nullptr));
    EXPECT_EQ(0, f->pread(f, tail.get(), 0, 0, nullptr));
    EXPECT_EQ(0, f->close(f, nullptr));

    // A read-only open sees the same object.
    ar_io_file* ro = open(d, "arc/vol.0", O_RDONLY);
    ASSERT_NE(ro, nullptr);
    uint64_t size = 0;
    EXPECT_EQ(0, ro->get_file_size(ro, &size, nullptr));
    EXPECT_EQ(3u * kMiB, size);
    Buffer all = pages(3 * kMiB);
    EXPECT_EQ(static_cast<int>(3 * kMiB), ro->pread(ro, all.get(), 3 * kMiB, 0, nullptr));
    EXPECT_EQ(0, memcmp(all.get(), data.get(), 3 * kMiB));
    EXPECT_EQ(0, ro->close(ro, nullptr));
    ar_io_dir_put(d);
  });
  EXPECT_EQ(3u * kMiB, storedSize("arc|vol.0"));
}

// Callers move to a worker thread for blocking work (vaultctl reads items
// there): a read from a worker is served on the loop, and the caller is
// back on its worker after it.
TEST_F(FileTest, ReadFromACoroutineOnAWorkerThread) {
  inLoop([&] {
    ar_io_dir* d = openDir();
    ar_io_file* f = open(d, "arc/vol.0", O_RDWR | O_CREAT);
    ASSERT_NE(f, nullptr);
    Buffer data = seededPages(kMiB, 7);
    append(f, data.get(), kMiB, 1);
    Buffer got = pages(kMiB);
    ASSERT_EQ(0, vrx_co_migrate_to_thread(nullptr));
    EXPECT_FALSE(__vrx_thread_current()->is_loop);
    EXPECT_EQ(static_cast<int>(kMiB), f->pread(f, got.get(), kMiB, 0, nullptr));
    EXPECT_EQ(static_cast<int>(kPage), f->pread(f, got.get() + kMiB - kPage, 2 * kPage, kMiB - kPage, nullptr));
    EXPECT_FALSE(__vrx_thread_current()->is_loop);
    vrx_co_migrate_from_thread();
    EXPECT_EQ(0, memcmp(got.get(), data.get(), kMiB));
    EXPECT_EQ(0, f->close(f, nullptr));
    ar_io_dir_put(d);
  });
}

// vaultctl appends items from a worker thread too: the idle timer fires on
// the loop while appends and syncs from the worker hold the file, and the
// file's lock and idle close stay sound. The caller is back on its worker
// after every slot.
TEST_F(FileTest, AppendAndSyncFromAWorkerThreadWhileTheIdleTimerFires) {
  constexpr uint32_t kWrite = 256 * 1024;
  constexpr int kRounds = 4, kWritesPerRound = 8;
  const Buffer data = seededPages(size_t(kRounds) * kWritesPerRound * kWrite, 11);
  const size_t logoutsBefore = dataFrames(kOpLogout);
  inLoop([&] {
    ar_io_dir* d = openDirWithTimeout(1);
    ar_io_file* f = open(d, "vol", O_RDWR | O_CREAT);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(0, vrx_co_migrate_to_thread(nullptr));
    auto onWorker = [] { return !__vrx_thread_current()->is_loop; };
    uint64_t at = 0;
    for (int round = 0; round < kRounds; round++) {
      // Back to back: the 1 ms timer fires while the writes hold the file.
      for (int i = 0; i < kWritesPerRound; i++, at += kWrite) {
        ASSERT_EQ(static_cast<int>(kWrite), f->pwrite(f, 0, data.get() + at, kWrite, at, nullptr)) << round << " " << i;
        ASSERT_TRUE(onWorker());
      }
      ASSERT_EQ(0, f->sync(f, 0, nullptr));
      ASSERT_TRUE(onWorker());
      // Idle on the worker until the timer has closed the data session: the
      // next append reopens it.
      for (int waited = 0; dataFrames(kOpLogout) <= logoutsBefore + round && waited < 10000; waited++) usleep(1000);
    }
    uint64_t size = 0;
    EXPECT_EQ(0, f->get_file_size(f, &size, nullptr));
    EXPECT_EQ(at, size);
    // Moves nest: the slot undoes both and redoes both.
    ASSERT_EQ(0, vrx_co_migrate_to_thread(nullptr));
    ar_io_stat st{};
    EXPECT_EQ(0, f->stat(f, &st, nullptr));
    EXPECT_EQ(at, st.size);
    vrx_co_migrate_from_thread();
    EXPECT_TRUE(onWorker()) << "one move is left";
    EXPECT_EQ(0, f->close(f, nullptr));
    EXPECT_TRUE(onWorker());
    vrx_co_migrate_from_thread();

    ar_io_file* ro = open(d, "vol", O_RDONLY);
    ASSERT_NE(ro, nullptr);
    Buffer got = pages(at);
    EXPECT_EQ(static_cast<int>(at), ro->pread(ro, got.get(), static_cast<uint32_t>(at), 0, nullptr));
    EXPECT_EQ(0, memcmp(got.get(), data.get(), at));
    EXPECT_EQ(0, ro->close(ro, nullptr));
    ar_io_dir_put(d);
  });
  EXPECT_EQ(uint64_t(kRounds) * kWritesPerRound * kWrite, storedSize("vol"));
  EXPECT_GE(dataFrames(kOpLogout), logoutsBefore + kRounds) << "the idle timer closed the session every round";
}

TEST_F(FileTest, OpeningAMissingObject) {
  inLoop([&] {
    ar_io_dir* d = openDir("/");
    ar_error err;
    ar_error_init(&err);
    ar_io_file* f = nullptr;
    EXPECT_EQ(-VRX_ENOTFOUND, d->open_file(d, "missing", O_RDWR, &f, &err));
    EXPECT_EQ(nullptr, f);
    EXPECT_NE(0, err.code) << "the error detail reaches the caller";
    ar_error_fini(&err);
    EXPECT_EQ(-VRX_ENOTFOUND, d->open_file(d, "missing", O_RDONLY | O_CREAT, &f, nullptr));
    // A writable open of a path two paths would share is refused.
    EXPECT_EQ(-VRX_EINVAL, d->open_file(d, "\xc3\xa9-x", O_RDWR | O_CREAT, &f, nullptr));
    ar_io_dir_put(d);
  });
  EXPECT_TRUE(storedKeys().empty());
}

// An exclusive create makes a missing object and refuses one that is there
// (a writer adding a volume must never append to another file); the
// server's object stays as it was.
TEST_F(FileTest, ExclusiveCreateRefusesAnExistingObject) {
  const Buffer data = seededPages(kPage, 5);
  inLoop([&] {
    ar_io_dir* d = openDir("/");
    ar_io_file* f = open(d, "vol", O_RDWR | O_CREAT | O_EXCL);
    ASSERT_NE(f, nullptr);
    append(f, data.get(), kPage, 1);
    EXPECT_EQ(0, f->close(f, nullptr));
    ar_error err;
    ar_error_init(&err);
    ar_io_file* again = nullptr;
    EXPECT_EQ(-VRX_EEXIST, d->open_file(d, "vol", O_RDWR | O_CREAT | O_EXCL, &again, &err));
    EXPECT_EQ(nullptr, again);
    EXPECT_NE(0, err.code) << "the error detail reaches the caller";
    ar_error_fini(&err);
    ar_io_dir_put(d);
  });
  EXPECT_EQ(kPage, storedSize("vol"));
}

TEST_F(FileTest, IdleFileClosesItsDataSessionAndTheNextReadReopens) {
  const Buffer data = seededPages(2 * kMiB, 2);
  inLoop([&] {
    ar_io_dir* d = openDirWithTimeout(200);
    ar_io_file* f = open(d, "vol", O_RDWR | O_CREAT);
    ASSERT_NE(f, nullptr);
    append(f, data.get(), kMiB, 2);
    server_->clearJournal();
    ASSERT_TRUE(waitForIdleClose(f)) << "the server never saw the logout";
    EXPECT_EQ(REDADEDIZ_FILE_CLOSED, to_redadediz_file(f)->state);
    ar_io_stat st{};
    ASSERT_EQ(0, f->stat(f, &st, nullptr));
    EXPECT_EQ(2u * kMiB, st.size) << "stat does not reopen";
    EXPECT_EQ(0u, dataFrames(kOpLogin));

    Buffer got = pages(kMiB);
    EXPECT_EQ(static_cast<int>(kMiB), f->pread(f, got.get(), kMiB, kMiB, nullptr));
    EXPECT_EQ(0, memcmp(got.get(), data.get() + kMiB, kMiB));
    EXPECT_EQ(1u, dataFrames(kOpLogin));
    // Appending after another idle close reopens too.
    ASSERT_TRUE(waitForIdleClose(f));
    append(f, data.get(), kMiB, 1);
    EXPECT_EQ(2u, dataFrames(kOpLogin));
    EXPECT_EQ(0, f->close(f, nullptr));
    ar_io_dir_put(d);
  });
  EXPECT_EQ(3u * kMiB, storedSize("vol"));
}

TEST_F(FileTest, ObjectChangedDuringIdleIsRefused) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"grown",
       [&] {
         // Another writer appended a page.
         const uint64_t id = server_->model().object(store_, "vol")->Id;
         server_->dataModel().withObject(store_, id, [](lodestar_test::StoreData&, lodestar_test::ObjectData& o) {
           o.Data.write(o.Data.size(), std::vector<uint8_t>(kPage, 1));
         });
         server_->model().updateObject(store_, "vol", [](lodestar_test::StoredObject& o) { o.DataSize += kPage; });
       }},
      {"replaced",
       [&] {
         ASSERT_EQ(0, server_->model().deleteObject(store_, "vol"));
         seed("vol", 0);
       }},
  };
  const Buffer data = seededPages(kMiB, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& key : storedKeys()) server_->model().deleteObject(store_, key);
    server_->clearJournal();
    inLoop([&] {
      ar_io_dir* d = openDirWithTimeout(200);
      ar_io_file* f = open(d, "vol", O_RDWR | O_CREAT);
      ASSERT_NE(f, nullptr);
      append(f, data.get(), kMiB, 1);
      ASSERT_TRUE(waitForIdleClose(f));
      c.change();
      Buffer got = pages(kPage);
      EXPECT_EQ(-VRX_ECHANGED, f->pread(f, got.get(), kPage, 0, nullptr));
      EXPECT_EQ(-VRX_ECHANGED, f->pwrite(f, 0, data.get(), kPage, kMiB, nullptr));
      EXPECT_EQ(REDADEDIZ_FILE_CLOSED, to_redadediz_file(f)->state);
      EXPECT_EQ(0, f->close(f, nullptr));
      ar_io_dir_put(d);
    });
  }
}

// The flush of an idle close fails: the next append reports it once, the
// one after it goes through.
TEST_F(FileTest, FlushFailedInAnIdleCloseIsReportedOnce) {
  const Buffer data = seededPages(2 * kPage, 10);
  inLoop([&] {
    ar_io_dir* d = openDirWithTimeout(200);
    ar_io_file* f = open(d, "vol", O_RDWR | O_CREAT);
    ASSERT_NE(f, nullptr);
    server_->addFault(Fault{kOpObjectFlush, 1, FaultKind::Status, 2});
    ASSERT_EQ(static_cast<int>(kPage), f->pwrite(f, 0, data.get(), kPage, 0, nullptr));
    // The failed flush took the data session down: no logout reaches the server.
    ASSERT_TRUE(vrx_test::co_wait_for([&] { return to_redadediz_file(f)->state == REDADEDIZ_FILE_CLOSED; }));
    ar_error err;
    ar_error_init(&err);
    EXPECT_EQ(-VRX_EFAILED, f->pwrite(f, 0, data.get() + kPage, kPage, kPage, &err));
    EXPECT_STREQ("osCltData_Flush", err.origin);
    ar_error_fini(&err);
    EXPECT_EQ(static_cast<int>(kPage), f->pwrite(f, 0, data.get() + kPage, kPage, kPage, nullptr));
    EXPECT_EQ(0, f->sync(f, 0, nullptr));
    EXPECT_EQ(0, f->close(f, nullptr));
    ar_io_dir_put(d);
  });
  EXPECT_EQ(2u * kPage, storedSize("vol"));
}

TEST_F(FileTest, OpenWithTruncOnANonEmptyObjectStartsEmpty) {
  seed("vol", 0);
  const Buffer old = seededPages(4 * kPage, 4), fresh = seededPages(kPage, 5);
  inLoop([&] {
    ar_io_dir* d = openDir("/");
    ar_io_file* f = open(d, "vol", O_RDWR);
    append(f, old.get(), 4 * kPage, 1);
    EXPECT_EQ(0, f->close(f, nullptr));

    f = open(d, "vol", O_RDWR | O_TRUNC);
    ASSERT_NE(f, nullptr);
    uint64_t size = 1;
    EXPECT_EQ(0, f->get_file_size(f, &size, nullptr));
    EXPECT_EQ(0u, size);
    Buffer got = pages(kPage);
    EXPECT_EQ(0, f->pread(f, got.get(), kPage, 0, nullptr));
    append(f, fresh.get(), kPage, 1);
    EXPECT_EQ(static_cast<int>(kPage), f->pread(f, got.get(), 2 * kPage, 0, nullptr));
    EXPECT_EQ(0, memcmp(got.get(), fresh.get(), kPage));
    EXPECT_EQ(0, f->close(f, nullptr));
    ar_io_dir_put(d);
  });
  EXPECT_EQ(kPage, storedSize("vol"));
  // Opened with O_TRUNC and closed unwritten and unsynced, it is still cut.
  inLoop([&] {
    ar_io_dir* d = openDir("/");
    ar_io_file* f = open(d, "vol", O_RDWR | O_TRUNC);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(0, f->close(f, nullptr));
    ar_io_dir_put(d);
  });
  EXPECT_EQ(0u, storedSize("vol"));
}

// A truncate leaves the object at most as long as it was; the reopen after
// an idle close must accept that, whether or not the cut reached the server.
TEST_F(FileTest, TruncatedFileReopensAfterIdle) {
  const Buffer data = seededPages(4 * kPage, 6);
  struct Case {
    const char* what;
    bool openWithTrunc;
    bool writeAfterTruncate;
  };
  for (const Case& c : {Case{"truncate", false, false}, Case{"truncate, then append", false, true},
                        Case{"O_TRUNC", true, false}}) {
    SCOPED_TRACE(c.what);
    for (const auto& key : storedKeys()) server_->model().deleteObject(store_, key);
    server_->clearJournal();
    inLoop([&] {
      ar_io_dir* d = openDirWithTimeout(200);
      ar_io_file* f = open(d, "vol", O_RDWR | O_CREAT);
      append(f, data.get(), 4 * kPage, 1);
      uint64_t expect = 0;
      if (c.openWithTrunc) {
        EXPECT_EQ(0, f->close(f, nullptr));
        f = open(d, "vol", O_RDWR | O_TRUNC);
      } else {
        EXPECT_EQ(0, f->trunc(f, kPage, nullptr));
        expect = kPage;
        if (c.writeAfterTruncate) {
          append(f, data.get() + kPage, kPage, 1);
          expect += kPage;
        }
      }
      ASSERT_TRUE(waitForIdleClose(f));
      Buffer got = pages(2 * kPage);
      EXPECT_EQ(static_cast<int>(expect), f->pread(f, got.get(), 2 * kPage, 0, nullptr));
      EXPECT_EQ(0, memcmp(got.get(), data.get(), expect));
      // Idle again (an empty file read nothing, so it stayed closed): the
      // next append cuts the object where the file ends.
      if (expect != 0) {
        ASSERT_TRUE(waitForIdleClose(f));
      }
      append(f, data.get() + 2 * kPage, kPage, 1);
      EXPECT_EQ(expect + kPage, storedSize("vol"));
      EXPECT_EQ(0, f->close(f, nullptr));
      ar_io_dir_put(d);
    });
  }
}

TEST_F(FileTest, RefusalsBeforeAnyServerTraffic) {
  seed("vol", 0);
  const Buffer data = seededPages(2 * kPage, 7);
  inLoop([&] {
    ar_io_dir* d = openDir("/");
    ar_io_file* f = open(d, "vol", O_RDWR);
    append(f, data.get(), kPage, 1);
    server_->clearJournal();
    ar_error err;
    ar_error_init(&err);
    EXPECT_EQ(-VRX_EINVAL, f->pwrite(f, 0, data.get(), kPage, 2 * kPage, &err)) << "past the end";
    EXPECT_EQ(-VRX_EINVAL, err.code);
    ar_error_fini(&err);
    EXPECT_EQ(-VRX_EINVAL, f->pwrite(f, 0, data.get(), kPage, 0, nullptr)) << "overwrite";
    EXPECT_EQ(0, f->pwrite(f, 0, data.get(), 0, kPage, nullptr)) << "nothing at the end";
    EXPECT_EQ(-VRX_EINVAL, f->trunc(f, 2 * kPage, nullptr)) << "larger";
    EXPECT_EQ(0, f->trunc(f, kPage, nullptr)) << "same size";
    EXPECT_EQ(0, f->sync(f, 0, nullptr)) << "nothing to flush";
    EXPECT_TRUE(server_->journal().empty());
    uint64_t size = 0;
    EXPECT_EQ(0, f->get_file_size(f, &size, nullptr));
    EXPECT_EQ(kPage, size);
    // Only the flag of value 1 locks a volume; the other bits are ignored.
    ar_io_redadediz_set_immutability(d, 60);
    ar_io_file* locked = open(d, "vol", O_RDWR);
    server_->clearJournal();
    EXPECT_EQ(0, locked->sync(locked, 2, nullptr)) << "other bits are ignored";
    EXPECT_TRUE(server_->journal().empty());
    EXPECT_EQ(0, locked->sync(locked, 1, nullptr));
    EXPECT_EQ(1u, framesWithOpcode(lodestar_test::kOpModifyObjectMeta));
    EXPECT_EQ(0, locked->close(locked, nullptr));
    EXPECT_EQ(0, f->close(f, nullptr));
    ar_io_dir_put(d);
  });
}

TEST_F(FileTest, CancelledWhileWaitingForTheFileLock) {
  seed("vol", 0);
  const Buffer data = seededPages(kPage, 8);
  struct Call {
    ar_io_file* file;
    const uint8_t* data;
    int op;
    int rc = 1;
    vrx_co_ctx ctx{};
  };
  auto run = [](void* arg) {
    auto* c = static_cast<Call*>(arg);
    ar_io_file* f = c->file;
    Buffer buf = pages(kPage);
    ar_io_stat st;
    switch (c->op) {
      case 0: c->rc = f->pread(f, buf.get(), kPage, 0, nullptr); break;
      case 1: c->rc = f->pwrite(f, 0, c->data, kPage, 0, nullptr); break;
      case 2: c->rc = f->trunc(f, 0, nullptr); break;
      case 3: c->rc = f->sync(f, 0, nullptr); break;
      case 4: c->rc = f->stat(f, &st, nullptr); break;
    }
  };
  inLoop([&] {
    ar_io_dir* d = openDir("/");
    ar_io_file* f = open(d, "vol", O_RDWR);
    ASSERT_NE(f, nullptr);
    redadediz_file* rf = to_redadediz_file(f);
    vrx_co_write_lock(&rf->rwlock);  // as an operation in progress would
    std::vector<std::unique_ptr<Call>> calls;
    std::vector<vrx_co*> cos;
    for (int op = 0; op < 5; op++) {
      calls.push_back(std::make_unique<Call>(Call{f, data.get(), op}));
      cos.push_back(vrx_co_create(&calls.back()->ctx, run, calls.back().get()));
    }
    uint64_t ms = 20;
    vrx_co_wait_timeout(&ms);
    for (auto& c : calls) vrx_context_cancel(&c->ctx);
    for (vrx_co* co : cos) vrx_co_join(co);
    vrx_co_write_unlock(&rf->rwlock);
    for (const auto& c : calls) EXPECT_EQ(-VRX_ECANCELED, c->rc) << "operation " << c->op;
    uint64_t size = 1;
    EXPECT_EQ(0, f->get_file_size(f, &size, nullptr));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(0, f->close(f, nullptr));
    ar_io_dir_put(d);
  });
}

// A failure that leaves the data session unusable closes it: the next read
// reopens (the object is unchanged) instead of failing until the file closes.
TEST_F(FileTest, DataSessionInErrorStateIsReopened) {
  const Buffer data = seededPages(2 * kPage, 9);
  inLoop([&] {
    ar_io_dir* d = openDir("/");
    ar_io_file* f = open(d, "vol", O_RDWR | O_CREAT);
    append(f, data.get(), 2 * kPage, 1);
    server_->clearJournal();
    server_->addFault(Fault{kOpReadOverlapped, 1, FaultKind::Drop});
    Buffer got = pages(2 * kPage);
    ar_error err;
    ar_error_init(&err);
    EXPECT_EQ(-VRX_EFAILED, f->pread(f, got.get(), kPage, 0, &err));
    EXPECT_NE(0, err.code);
    ar_error_fini(&err);
    EXPECT_EQ(REDADEDIZ_FILE_CLOSED, to_redadediz_file(f)->state);
    EXPECT_EQ(static_cast<int>(2 * kPage), f->pread(f, got.get(), 2 * kPage, 0, nullptr));
    EXPECT_EQ(0, memcmp(got.get(), data.get(), 2 * kPage));
    EXPECT_EQ(0, f->close(f, nullptr));
    ar_io_dir_put(d);
  });
  EXPECT_EQ(1u, dataFrames(kOpLogin)) << "one reopen";
}

}  // namespace
}  // namespace redadediz_test
