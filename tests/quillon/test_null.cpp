// The null storage objects, and a wrapper's last reference.
#include "io_null.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(NullFile, DropsWritesAndReadsNothing)
{
    ar_io_file *f = nullptr;
    ASSERT_EQ(ar_io_file_null(&f), 0);
    EXPECT_STREQ(f->name, "/dev/null");
    EXPECT_EQ(f->punch_holes, nullptr);
    std::vector<char> page(4096, 'x');
    // Writes report the full length as taken, whatever the offset, so callers see no short write.
    EXPECT_EQ(f->pwrite(f, 3, page.data(), 4096, 8192, nullptr), 4096);
    iovec iov[3] = {{page.data(), 4096}, {page.data(), 4096}, {page.data(), 4096}};
    // The count is the sum over the vectors: 3 * 4096 = 12288.
    EXPECT_EQ(f->pwritev(f, 0, 3, iov, 0, nullptr), 12288);
    EXPECT_EQ(f->pread(f, page.data(), 4096, 0, nullptr), 0);
    EXPECT_EQ(f->preadv(f, 3, iov, 0, nullptr), 0);
    // Starts nonzero so that the check proves the call stored a 0; the 0xFF fill of st below
    // serves the same end.
    uint64_t size = 99;
    EXPECT_EQ(f->get_file_size(f, &size, nullptr), 0);
    EXPECT_EQ(size, 0u);
    ar_io_stat st;
    memset(&st, 0xFF, sizeof st);
    EXPECT_EQ(f->stat(f, &st, nullptr), 0);
    EXPECT_EQ(st.mode, 0u);
    EXPECT_EQ(st.size, 0u);
    EXPECT_EQ(st.mtime_ns, 0u);
    EXPECT_EQ(f->sync(f, 1, nullptr), 0);
    EXPECT_EQ(f->trunc(f, 100, nullptr), 0);
    EXPECT_EQ(f->lock(f, 2, nullptr), 0);
    EXPECT_EQ(f->close(f, nullptr), 0);
}

TEST(NullDir, OpensAnythingAndListsNothing)
{
    ar_io_dir *d = nullptr;
    ASSERT_EQ(ar_io_dir_null(&d), 0);
    EXPECT_STREQ(d->path, "/dev/null");
    // The creator holds the only reference, so the single put at the end of the test closes the
    // directory.
    EXPECT_EQ(d->refcount, 1u);
    EXPECT_EQ(d->unlink_commit, nullptr);

    ar_io_file *f = nullptr;
    ASSERT_EQ(d->open_file(d, "any/name/at/all", 0xC2, &f, nullptr), 0);
    EXPECT_EQ(f->pwrite(f, 0, "x", 1, 0, nullptr), 1);
    EXPECT_EQ(f->close(f, nullptr), 0);
    ar_io_dir *sub = nullptr;
    ASSERT_EQ(d->open_dir(d, "sub", &sub, nullptr), 0);
    // A sub-directory is an object of its own with its own reference, and is put separately from
    // d.
    ASSERT_NE(sub, d);
    ar_io_dir_put(sub);

    ar_error e{};
    ar_io_dirent *ent = nullptr;
    EXPECT_EQ(d->find_first(d, 0x10001, &ent, &e), -38);
    EXPECT_EQ(e.code, -38);
    EXPECT_STREQ(e.origin, "find_first");
    ar_error_fini(&e);
    ar_io_stat st{};
    // ent is still null after the failed find_first; find_next and find_close must cope with that.
    EXPECT_EQ(d->find_next(d, ent, nullptr), -38);
    EXPECT_EQ(d->stat(d, "x", 0, &st, nullptr), -38);
    EXPECT_EQ(d->rename_file(d, "a", "b", nullptr), -38);
    EXPECT_EQ(d->unlink_file(d, "a", nullptr), -38);
    EXPECT_EQ(d->mkdir(d, "a", nullptr), -38);
    EXPECT_EQ(d->rmdir(d, "a", 1, nullptr), -38);
    d->find_close(d, nullptr);
    ar_io_dir_put(d);
}

// A minimal wrapper: holds the reference of the directory it wraps and
// gives it up when it is closed.
std::vector<std::string> g_events;

void inner_close(ar_io_dir *d)
{
    g_events.push_back("inner closed");
    ar_io_dir_destroy(d);
}

// The inner pointer is read before the wrapper is destroyed, since d must not be touched
// afterwards. Putting inner last makes its close run second, the order the test expects.
void wrapper_close(ar_io_dir *d)
{
    g_events.push_back("wrapper closed");
    auto *inner = static_cast<ar_io_dir *>(d->priv);
    ar_io_dir_destroy(d);
    ar_io_dir_put(inner);
}

TEST(NullDir, LastReferenceOfAWrapperDropsTheInnerDirectory)
{
    g_events.clear();
    ar_io_dir *inner = nullptr;
    ASSERT_EQ(ar_io_dir_null(&inner), 0);
    // Replaces the null directory's own close, so inner_close has to destroy the object as well as
    // record the event.
    inner->close = inner_close;

    ar_io_dir *wrapper = ar_io_dir_create("wrap://");
    // Hands over the test's reference to inner; from here only wrapper_close puts it.
    wrapper->priv = inner;
    wrapper->close = wrapper_close;
    // The count goes 1, 2, 1 and then 0: the first put must close nothing, the second closes the
    // wrapper and through it the inner directory.
    ar_io_dir_get(wrapper);
    ar_io_dir_put(wrapper);
    EXPECT_TRUE(g_events.empty());
    ar_io_dir_put(wrapper);
    EXPECT_EQ(g_events, (std::vector<std::string>{"wrapper closed", "inner closed"}));
}

}  // namespace
