// Direct I/O on a file system that refuses it: this executable stands in
// for such a file system by refusing every O_DIRECT open.
#include "quillon.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {
// Defines openat itself, so opens made through that symbol reach this version, which refuses
// O_DIRECT with EINVAL, counts the refusal and passes other calls to the real function. The test
// then writes and reads a file with direct I/O requested and expects both to succeed.
int g_refused;
}

extern "C" int openat(int dirfd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (flags & O_DIRECT) {
        g_refused++;
        errno = EINVAL;
        return -1;
    }
    using Fn = int (*)(int, const char *, int, ...);
    // RTLD_NEXT looks past this definition, so the call does not end up here again; the static
    // keeps the lookup to one.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "openat"));
    return real(dirfd, path, flags, mode);
}

namespace {

TEST(DirectIo, FallsBackWhereRefused)
{
    vault_test::TempDir tmp;
    ar_io_dir *d = nullptr;
    ASSERT_EQ(ar_io_open_local_dir(tmp.path().c_str(), nullptr, &d, nullptr), 0);
    for (int flags : {O_RDWR | O_CREAT | 0x4000, O_RDONLY | 0x4000}) {
        ar_io_file *f = nullptr;
        ar_error e{};
        ASSERT_EQ(d->open_file(d, "v", flags, &f, &e), 0) << e.text;
        if (flags & O_RDWR) {
            EXPECT_EQ(f->pwrite(f, 0, "page", 4, 4096, &e), 4);
        } else {
            char buf[4];
            // Reads on the second pass what the first pass wrote.
            EXPECT_EQ(f->pread(f, buf, 4, 4096, &e), 4);
            EXPECT_EQ(std::string(buf, 4), "page");
        }
        EXPECT_EQ(f->close(f, &e), 0);
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_EQ(g_refused, 2) << "each open first asked for direct I/O";
    ar_io_dir_put(d);
}

}  // namespace
