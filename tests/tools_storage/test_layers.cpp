// The wrapper layers: size limit, cache writer, clone writer, latency, and
// what every layer does with the slots of the object it wraps.
#include "io_layers.h"
#include "io_null.h"
#include "storage_fixture.hpp"

#include <chrono>
#include <cstring>
#include <functional>

namespace {

using namespace storage_test;

// One write against a limit of 10000 bytes, with the result it must return.
struct LimitCase {
    const char *what;
    bool vector;
    // The vector flag decides the unit, so the same number stands for very different amounts: 3 is
    // three bytes in a plain write and 12288 bytes in a vector write.
    uint32_t length;  // bytes, or pages for a vector write
    uint64_t offset;
    int expect;
};

// A plain write is cut to the byte: 4096 bytes at 8192 leave 10000 - 8192 = 1808. A vector write
// is cut to whole pages: at 4096 there is room for 5904 bytes, which is one page, so 4096 is
// returned, and at 8192 the remaining 1808 bytes hold no page, so the result is 0. A write at or
// past the limit returns 0, not an error.
TEST(SizeLimit, CutsWritesAtTheLimit)
{
    const LimitCase cases[] = {
        {"write crossing the limit", false, 4096, 8192, 1808},
        {"write at the limit", false, 4096, 10000, 0},
        {"write past the limit", false, 10, 20000, 0},
        {"write below the limit", false, 100, 0, 100},
        {"three pages at 4096", true, 3, 4096, 4096},
        {"one page at 8192", true, 1, 8192, 0},
        {"vector at the limit", true, 1, 10000, 0},
        {"two pages that fit", true, 2, 0, 8192},
    };
    std::vector<char> data(3 * AR_IO_PAGE_SIZE, 'x');
    iovec pages[3];
    // The vector elements point into data, so the buffer must outlive the writes and must not be
    // resized.
    for (int i = 0; i < 3; i++)
        pages[i] = {data.data() + i * AR_IO_PAGE_SIZE, AR_IO_PAGE_SIZE};
    for (const LimitCase &c : cases) {
        // A new pair of files for each case, so no case depends on an earlier write.
        ar_io_file *null_file = nullptr, *f = nullptr;
        ASSERT_EQ(ar_io_file_null(&null_file), 0);
        ASSERT_EQ(ar_io_file_limit_size(null_file, 10000, &f), 0);
        int r = c.vector ? f->pwritev(f, 0, c.length, pages, c.offset, nullptr)
                         : f->pwrite(f, 0, data.data(), c.length, c.offset, nullptr);
        EXPECT_EQ(r, c.expect) << c.what;
        EXPECT_EQ(f->close(f, nullptr), 0);
    }
}

TEST(CacheWriter, OnlyPagesAtTheCacheLevelGoToTheCacheFile)
{
    TempDir tmp;
    DirPtr local = open_local(tmp.path());
    ar_io_dir *d = nullptr;
    // release() gives the local directory to the wrapper; from here on only the wrapper is held,
    // and it closes the directory it wraps.
    ASSERT_EQ(ar_io_dir_add_cache_writer(local.release(), 2, &d), 0);
    DirPtr dir(d);
    {
        FilePtr f = open_in(d, "x", O_RDWR | O_CREAT);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->pwritev, nullptr) << "vector writes would skip the level test";
        // The first argument after the file is the page level. With the layer set to 2, level 1
        // goes to the archive file only, while levels 2 and 3 go to both files.
        EXPECT_EQ(f->pwrite(f.get(), 1, "level1", 6, 0, nullptr), 6);
        EXPECT_EQ(f->pwrite(f.get(), 2, "level2", 6, 100, nullptr), 6);
        EXPECT_EQ(f->pwrite(f.get(), 3, "level3", 6, 200, nullptr), 6);
    }
    // Read after the block above has closed the file, so both files are complete.
    std::string archive = read_file(tmp / "x");
    std::string cache = read_file(tmp / "x.pcache");
    ASSERT_EQ(archive.size(), 206u);
    EXPECT_EQ(archive.substr(0, 6), "level1");
    // Cached pages keep their archive offsets, so the last write, six bytes at 200, makes this
    // file 206 bytes long as well. The skipped ranges are holes that read as zero bytes.
    ASSERT_EQ(cache.size(), 206u);
    EXPECT_EQ(cache.substr(0, 6), std::string(6, '\0')) << "a level-1 page stays out of the cache";
    EXPECT_EQ(cache.substr(100, 6), "level2");
    EXPECT_EQ(cache.substr(200, 6), "level3");
}

TEST(CacheWriter, FailingCacheWriteFailsTheWholeWrite)
{
    ScriptedFile inner, cache;
    // Makes every write to the scripted cache file fail, while the archive file keeps working.
    cache.result = -VRX_ENOSPC;
    ar_io_file *f = nullptr;
    ASSERT_EQ(ar_io_file_add_cache_writer(&inner.file, &cache.file, 1, &f), 0);
    EXPECT_EQ(f->pwrite(f, 1, "abc", 3, 0, nullptr), -VRX_ENOSPC);
    // This fixes the order inside the layer: the cache is written first, and its error returns
    // before the archive file is touched.
    EXPECT_EQ(inner.writes, 0) << "the archive file must not be written";
    EXPECT_EQ(f->pwrite(f, 0, "abc", 3, 0, nullptr), 3) << "below the level only the archive file is written";
    EXPECT_EQ(f->close(f, nullptr), 0);
    // Closing the layer closes both files it was given, each exactly once.
    EXPECT_EQ(inner.closes, 1);
    EXPECT_EQ(cache.closes, 1);
}

TEST(CloneWriter, ClonesReadsOfFilesOpenedForWritingOnly)
{
    TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "store").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp / "clones").c_str(), 0755), 0);
    write_file(tmp / "store/ro", "read-only data");
    write_file(tmp / "store/rw", "cloned data");
    DirPtr local = open_local(tmp / "store");
    ar_io_dir *d = nullptr;
    ASSERT_EQ(ar_io_dir_add_clone_writer(local.release(), (tmp / "clones").c_str(), &d), 0);
    DirPtr dir(d);
    char buf[32] = {};
    {
        FilePtr ro = open_in(d, "ro", O_RDONLY);
        ASSERT_TRUE(ro);
        EXPECT_NE(ro->preadv, nullptr) << "a read-only open returns the plain file";
        EXPECT_EQ(ro->pread(ro.get(), buf, 9, 0, nullptr), 9);
    }
    // The read above went through the plain file, so not even an empty clone file was created.
    EXPECT_FALSE(exists(tmp / "clones/ro"));
    {
        FilePtr rw = open_in(d, "rw", O_RDWR);
        ASSERT_TRUE(rw);
        EXPECT_EQ(rw->preadv, nullptr) << "vector reads would skip the clone";
        // "cloned " is seven bytes long, so offset 7 yields "data". The clone gets those four
        // bytes at the same offset, with seven zero bytes before them.
        EXPECT_EQ(rw->pread(rw.get(), buf, 4, 7, nullptr), 4);
    }
    std::string clone = read_file(tmp / "clones/rw");
    EXPECT_EQ(clone, std::string(7, '\0') + "data");
}

// A cache or clone file already at its name is taken only when it holds
// pages of the file it is opened beside: a user's own file there is refused
// and kept as it was, and the file the open made goes again.
TEST(SideFiles, AUsersOwnFileAtTheNameIsRefusedAndKept)
{
    for (bool clone : {false, true}) {
        SCOPED_TRACE(clone ? "clone writer" : "cache writer");
        TempDir tmp;
        ASSERT_EQ(mkdir((tmp / "store").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((tmp / "clones").c_str(), 0755), 0);
        // The cache file sits beside the archive file with a suffix, while the clone has the same
        // name in another directory. The foreign file must be there before the open, which is
        // where it is examined.
        const std::string side = clone ? tmp / "clones/x" : tmp / "store/x.pcache";
        write_file(side, "my notes\n");
        DirPtr local = open_local(tmp / "store");
        ar_io_dir *d = nullptr;
        ASSERT_EQ(clone ? ar_io_dir_add_clone_writer(local.release(), (tmp / "clones").c_str(), &d)
                        : ar_io_dir_add_cache_writer(local.release(), 1, &d),
                  0);
        DirPtr dir(d);
        // The last argument is the result the open must give. O_CREAT matters here: x does not
        // exist yet, so the open creates it and has to remove it again when the side file is
        // refused.
        FilePtr f = open_in(d, "x", O_RDWR | O_CREAT, -VRX_EINVAL);
        EXPECT_FALSE(f);
        EXPECT_EQ(read_file(side), "my notes\n");
        EXPECT_FALSE(exists(tmp / "store/x")) << "the file the open made stayed";
    }
}

TEST(Latency, EveryOperationButCloseWaits)
{
    run_in_loop([] {
        ar_io_file *null_file = nullptr, *f = nullptr;
        ASSERT_EQ(ar_io_file_null(&null_file), 0);
        // Both delays are 5 ms, so one lower bound fits every operation in the list.
        ASSERT_EQ(ar_io_file_add_latency(null_file, 5, 5, &f), 0);
        char buf[8];
        uint64_t size = 0;
        const std::function<int()> ops[] = {
            [&] { return f->pread(f, buf, sizeof buf, 0, nullptr); },
            [&] { return f->pwrite(f, 0, buf, sizeof buf, 0, nullptr); },
            [&] { return f->get_file_size(f, &size, nullptr); },
            [&] { return f->sync(f, 0, nullptr); },
        };
        for (const auto &op : ops) {
            auto start = std::chrono::steady_clock::now();
            EXPECT_GE(op(), 0);
            // Only a lower bound is tested: a busy machine can make the wait longer but not
            // shorter, and the steady clock does not jump with the system time.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
        }
        EXPECT_EQ(f->close(f, nullptr), 0);
    });
}

using FileLayer = std::function<int(ar_io_file *inner, ar_io_file **out)>;

TEST(Layers, KeepTheSlotsTheInnerFileLacks)
{
    // A file without preadv, pwritev and punch_holes, like a RedadEdiz file.
    const std::pair<const char *, FileLayer> layers[] = {
        {"latency", [](ar_io_file *i, ar_io_file **o) { return ar_io_file_add_latency(i, 1, 2, o); }},
        {"cache writer",
         [](ar_io_file *i, ar_io_file **o) {
             // The null file only satisfies the parameter; it is handed to the layer, which closes
             // it together with the inner file.
             ar_io_file *cache = nullptr;
             ar_io_file_null(&cache);
             return ar_io_file_add_cache_writer(i, cache, 1, o);
         }},
        {"clone writer",
         [](ar_io_file *i, ar_io_file **o) {
             ar_io_file *clone = nullptr;
             ar_io_file_null(&clone);
             return ar_io_file_add_clone_writer(i, clone, o);
         }},
        {"size limit", [](ar_io_file *i, ar_io_file **o) { return ar_io_file_limit_size(i, 100, o); }},
    };
    for (const auto &[name, add] : layers) {
        ScriptedFile inner;
        // Cleared before the layer is added, so the layer sees a file without them from the start.
        inner.file.preadv = nullptr;
        inner.file.pwritev = nullptr;
        inner.file.punch_holes = nullptr;
        ar_io_file *f = nullptr;
        ASSERT_EQ(add(&inner.file, &f), 0) << name;
        EXPECT_EQ(f->preadv, nullptr) << name;
        EXPECT_EQ(f->pwritev, nullptr) << name;
        EXPECT_EQ(f->punch_holes, nullptr) << name;
        EXPECT_NE(f->pwrite, nullptr) << name;
        EXPECT_NE(f->sync, nullptr) << name;
        // On char pointers this compares addresses, so the layer must share the inner file's name
        // rather than hold a copy.
        EXPECT_EQ(f->name, inner.file.name) << name;
        EXPECT_EQ(f->close(f, nullptr), 0) << name;
        EXPECT_EQ(inner.closes, 1) << name;
    }
}

// Kept outside the test because the close slot is a plain function pointer, so its lambda cannot
// capture a local counter.
int g_inner_closes = 0;

TEST(Layers, DroppingTheLastReferenceClosesEachLayerOnce)
{
    run_in_loop([] {
        TempDir tmp;
        ar_io_dir *d = ar_io_dir_create("inner");
        d->flags = 0x401;
        d->close = [](ar_io_dir *self) {
            g_inner_closes++;
            ar_io_dir_destroy(self);
        };
        // d is both the inner directory and the output, so each call hands the current reference
        // to the new wrapper and leaves d pointing at it.
        ASSERT_EQ(ar_io_dir_add_clone_writer(d, tmp.path().c_str(), &d), 0);
        ASSERT_EQ(ar_io_dir_add_cache_writer(d, 2, &d), 0);
        ASSERT_EQ(ar_io_dir_add_latency(d, 1, 1, &d), 0);
        ASSERT_EQ(ar_io_dir_limit_size(d, 4096, &d), 0);
        EXPECT_STREQ(d->path, "inner");
        EXPECT_EQ(d->flags, 0x401u) << "wrappers take the inner flag word";
        EXPECT_EQ(d->refcount, 1u);
        // Takes the count from 1 to 2 and back to 1, which must close nothing.
        ar_io_dir_get(d);
        ar_io_dir_put(d);
        EXPECT_EQ(g_inner_closes, 0);
        // The count reaches 0 here: the outermost layer closes and drops its reference to the
        // next, down to the inner directory, whose close must run once.
        ar_io_dir_put(d);
        EXPECT_EQ(g_inner_closes, 1);
    });
}

TEST(Layers, SizeLimitDirectoryForwardsWhatTheInnerHas)
{
    ar_io_dir *null_dir = nullptr, *d = nullptr;
    ASSERT_EQ(ar_io_dir_null(&null_dir), 0);
    ASSERT_EQ(ar_io_dir_limit_size(null_dir, 10, &d), 0);
    DirPtr dir(d);
    ar_io_dir *sub = nullptr;
    // The slot exists and passes on the refusal of the null directory, unlike unlink_commit below,
    // which stays null.
    EXPECT_EQ(d->open_dir(d, "sub", &sub, nullptr), -VRX_ENOTSUP);
    EXPECT_EQ(d->unlink_commit, nullptr) << "the null directory has none";
    ASSERT_NE(d->mkdir, nullptr);
    EXPECT_EQ(d->mkdir(d, "m", nullptr), -VRX_ENOTSUP);
    FilePtr f = open_in(d, "any", O_RDWR);
    ASSERT_TRUE(f);
    // Shows that the directory's limit reaches the files opened through it: of 13 bytes at offset
    // 0, the first 10 fit.
    EXPECT_EQ(f->pwrite(f.get(), 0, "0123456789abc", 13, 0, nullptr), 10);
}

}  // namespace
