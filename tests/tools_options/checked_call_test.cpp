// A read that fails at the system call inside a library call with no room
// for a code (the item and stream information a sequential get uses): the
// call fails with the archive's code for it, as a get that opens a stream
// does.  This executable stands in for a failing disk: every read of the
// process fails while armed.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>

#include "cmd_handlers.h"
#include "quillon.h"
#include "support/temp_dir.h"

namespace {
std::atomic<bool> g_armed{false};
std::atomic<int> g_failed{0};

template <class Fn>
Fn real(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" ssize_t preadv(int fd, const struct iovec *iov, int n, off_t off)
{
    if (g_armed) {
        g_failed++;
        errno = EIO;
        return -1;
    }
    static auto next = real<ssize_t (*)(int, const struct iovec *, int, off_t)>("preadv");
    return next(fd, iov, n, off);
}

extern "C" ssize_t pread(int fd, void *buf, size_t n, off_t off)
{
    if (g_armed) {
        g_failed++;
        errno = EIO;
        return -1;
    }
    static auto next = real<ssize_t (*)(int, void *, size_t, off_t)>("pread");
    return next(fd, buf, n, off);
}

// Not in the kernel's cache: read the usual way, where it fails.
extern "C" ssize_t preadv2(int fd, const struct iovec *iov, int n, off_t off, int flags)
{
    if (g_armed) {
        errno = EAGAIN;
        return -1;
    }
    static auto next = real<ssize_t (*)(int, const struct iovec *, int, off_t, int)>("preadv2");
    return next(fd, iov, n, off, flags);
}

namespace {

struct Armed {
    Armed() { g_armed = true; }
    ~Armed() { g_armed = false; }
};

TEST(CheckedCall, AFailedSystemReadGivesTheArchiveCode)
{
    vault_test::TempDir tmp;
    ar_io_dir *d = nullptr;
    ASSERT_EQ(ar_io_open_local_dir(tmp.path().c_str(), nullptr, &d, nullptr), 0);
    ar_error e{};
    ASSERT_EQ(ar_fixture_build(d, "a.vlt", "slice full\nput a 300000 1\nfinish\n", &e), 0) << (e.text ? e.text : "");
    ar_error_fini(&e);

    archive *a = archive_alloc();
    ASSERT_EQ(archive_open(a, d, "a.vlt", AR_MODE_READONLY, nullptr), 0);
    ar_name n{"a", 1};
    ar_item *item = nullptr;
    ASSERT_EQ(archive_item_query(a, &n, AR_SLICE_LAST, &item), 1);
    int rc = 0;
    {
        Armed armed;
        rc = checked_call(a, [&] { archive_item_get_stream_info(item, 0); });
    }
    EXPECT_GT(g_failed.load(), 0) << "no read was made while armed";
    EXPECT_EQ(rc, AR_EIO);
    archive_item_close(item);
    archive_close(a, nullptr);
    archive_free(a);
    ar_io_dir_put(d);
}

}  // namespace
