// The local directory backend against real files in a temporary directory.
#include "support/loop_fixture.h"
#include "quillon.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using vault_test::TempDir;

// Exercises the directory and file slots of the local backend on real files and compares the
// results with what calls such as stat, access and fcntl report. The LocalDir tests run twice, on
// a directory opened by path and by descriptor; the LocalFile tests work on single files. FilePtr
// closes a file through its own close slot, and list walks a directory into a map. Error records
// reused after an expected failure are emptied first, because a filled record keeps its first
// error.
void write_file(const std::string &path, const std::string &data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
}

// Lets unique_ptr close a file through its slot, also when an assertion ends the test early; a
// close that fails is reported as a test failure.
struct FileCloser {
    void operator()(ar_io_file *f) const
    {
        if (f) {
            EXPECT_EQ(f->close(f, nullptr), 0);
        }
    }
};
using FilePtr = std::unique_ptr<ar_io_file, FileCloser>;

// Opens path and checks that the result code is expect. The record is released here, and when the
// open gives no file the returned pointer is empty.
FilePtr open_file(const std::string &path, int flags, int expect = 0)
{
    ar_io_file *f = nullptr;
    ar_error e{};
    EXPECT_EQ(ar_io_open_local_file(path.c_str(), flags, 0, &f, &e), expect) << e.text;
    ar_error_fini(&e);
    return FilePtr(f);
}

std::vector<char> aligned_pages(size_t pages, char fill)
{
    std::vector<char> v(pages * AR_IO_PAGE_SIZE, fill);
    return v;
}

// Listing of the directory: name -> stat.
std::map<std::string, ar_io_stat> list(ar_io_dir *d)
{
    std::map<std::string, ar_io_stat> out;
    ar_io_dirent *ent = nullptr;
    ar_error e{};
    // The result is positive while there is an entry, 0 at the end and negative on failure, so
    // either of the last two ends the loop.
    int r = d->find_first(d, 0x10001, &ent, &e);
    EXPECT_GE(r, 0) << e.text;
    while (r > 0) {
        out[ent->name] = ent->stat;
        r = d->find_next(d, ent, &e);
        EXPECT_GE(r, 0) << e.text;
    }
    if (ent)
        d->find_close(d, ent);
    ar_error_fini(&e);
    return out;
}

// The parameter chooses how the directory is opened: false by path, true through the dirfd
// variant. TearDown drops the reference while the directory still exists, since tmp is destroyed
// later; put accepts the null dir that a failed SetUp may leave.
class LocalDir : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ar_error e{};
        ar_io_local_dir_params params{};
        int r = GetParam() ? ar_io_open_local_dir_dirfd(tmp.path().c_str(), &params, &dir, &e)
                           : ar_io_open_local_dir(tmp.path().c_str(), nullptr, &dir, &e);
        ASSERT_EQ(r, 0) << e.text;
    }
    void TearDown() override { ar_io_dir_put(dir); }

    TempDir tmp;
    ar_io_dir *dir = nullptr;
};

TEST_P(LocalDir, ListsEntriesWithTheirStat)
{
    EXPECT_TRUE(list(dir).empty());
    ar_io_dirent *ent = reinterpret_cast<ar_io_dirent *>(1);
    EXPECT_EQ(dir->find_first(dir, 0, &ent, nullptr), 0);

    write_file(tmp / "a", std::string(5000, 'x'));
    write_file(tmp / "empty", "");
    ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0755), 0);
    // Leaves the access time alone and fixes the modification time: 1700000000 s and 123456789 ns
    // must come back as the single number 1700000000123456789.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tmp / "a").c_str(), times, 0), 0);

    auto entries = list(dir);
    ASSERT_EQ(entries.size(), 3u);
    struct stat st;
    ASSERT_EQ(stat((tmp / "a").c_str(), &st), 0);
    const ar_io_stat &a = entries["a"];
    EXPECT_EQ(a.mode, st.st_mode);
    // The top four of the sixteen mode bits hold the file type: 0x8000 is a regular file, and
    // 0x4000, further down, a directory.
    EXPECT_EQ(a.mode & 0xF000u, 0x8000u);
    EXPECT_EQ(a.file_id, st.st_ino);
    EXPECT_EQ(a.size, 5000u);
    EXPECT_EQ(a.size_on_disk, static_cast<uint64_t>(st.st_blocks) * 512);
    EXPECT_EQ(a.mtime_ns, 1700000000123456789ull);
    EXPECT_EQ(a.flags, 0u);
    EXPECT_EQ(a.retained_until_ns, 0u);
    EXPECT_EQ(entries["empty"].size, 0u);
    EXPECT_EQ(entries["sub"].mode & 0xF000u, 0x4000u);

    // The stat slot agrees with the listing.
    ar_io_stat one{};
    EXPECT_EQ(dir->stat(dir, "a", 0x100, &one, nullptr), 0);
    EXPECT_EQ(memcmp(&one, &a, sizeof one), 0);
    ar_error e{};
    EXPECT_EQ(dir->stat(dir, "nope", 0, &one, &e), -8);
    EXPECT_STREQ(e.origin, "stat");
    ar_error_fini(&e);
}

TEST_P(LocalDir, NameOperations)
{
    ar_error e{};
    // Fixes the umask, so that the check for 0755 does not depend on the environment; it is
    // restored right after the call.
    mode_t mask = umask(022);
    ASSERT_EQ(dir->mkdir(dir, "sub", &e), 0);
    umask(mask);
    EXPECT_EQ(dir->mkdir(dir, "sub", nullptr), -70);
    struct stat st;
    ASSERT_EQ(stat((tmp / "sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    ar_io_file *f = nullptr;
    ASSERT_EQ(dir->open_file(dir, "sub/v", O_RDWR | O_CREAT, &f, &e), 0);
    EXPECT_EQ(std::string(f->name), tmp / "sub/v");
    EXPECT_EQ(f->close(f, nullptr), 0);

    ar_io_dir *sub = nullptr;
    ASSERT_EQ(dir->open_dir(dir, "sub", &sub, &e), 0);
    EXPECT_EQ(std::string(sub->path), tmp / "sub");
    EXPECT_EQ(list(sub).count("v"), 1u);
    EXPECT_EQ(sub->rename_file(sub, "v", "w", &e), 0);
    EXPECT_EQ(list(sub).count("w"), 1u);
    EXPECT_EQ(sub->unlink_file(sub, "w", &e), 0);
    EXPECT_EQ(sub->unlink_commit(sub, &e), 0);
    EXPECT_TRUE(list(sub).empty());
    ar_io_dir_put(sub);

    // Recursive removal takes the whole tree, and never follows a link out.
    ASSERT_EQ(mkdir((tmp / "sub/deep").c_str(), 0755), 0);
    write_file(tmp / "sub/deep/x", "x");
    write_file(tmp / "outside", "keep");
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "sub/link").c_str()), 0);
    EXPECT_EQ(dir->rmdir(dir, "sub", 0, &e), -12);
    ar_error_fini(&e);
    EXPECT_EQ(dir->rmdir(dir, "sub", 1, &e), 0) << e.text;
    EXPECT_NE(access((tmp / "sub").c_str(), F_OK), 0);
    EXPECT_EQ(access((tmp / "outside").c_str(), F_OK), 0);
    EXPECT_EQ(dir->unlink_file(dir, "gone", &e), -8);
    ar_error_fini(&e);
}

TEST_P(LocalDir, DescriptorOfTheDirectory)
{
    // The descriptor stays with dir, so it is not closed here. Equal inode numbers show that it
    // refers to the same directory.
    int fd = ar_io_local_dir_get_fd(dir, nullptr);
    ASSERT_GE(fd, 0);
    struct stat a, b;
    ASSERT_EQ(fstat(fd, &a), 0);
    ASSERT_EQ(stat(tmp.path().c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    ar_io_dir *other = ar_io_dir_create("x");
    ar_error e{};
    // A bare record from ar_io_dir_create is not a local directory, so there is no descriptor to
    // give.
    EXPECT_EQ(ar_io_local_dir_get_fd(other, &e), -38);
    ar_error_fini(&e);
    ar_io_dir_put(other);
}

INSTANTIATE_TEST_SUITE_P(ByPathAndByDescriptor, LocalDir, testing::Bool());

TEST(LocalFile, CreateTruncateReadWrite)
{
    TempDir tmp;
    std::string path = tmp / "f";
    mode_t mask = umask(022);
    {
        FilePtr f = open_file(path, O_RDWR | O_CREAT | O_EXCL);
        ASSERT_TRUE(f);
        for (auto *slot : {(void *)f->pwrite, (void *)f->preadv, (void *)f->pwritev, (void *)f->sync,
                           (void *)f->trunc, (void *)f->punch_holes})
            EXPECT_NE(slot, nullptr);
        ar_error e{};
        EXPECT_EQ(f->pwrite(f.get(), 0, "hello world", 11, 0, &e), 11);
        // Writing at 100 leaves a gap from 11 to 99 and a size of 105. The read of 200 bytes
        // therefore returns 105, with zeros in the gap, and one at 105 returns 0.
        EXPECT_EQ(f->pwrite(f.get(), 3, "HELLO", 5, 100, &e), 5);
        char buf[200] = {};
        EXPECT_EQ(f->pread(f.get(), buf, 5, 6, &e), 5);
        EXPECT_EQ(std::string(buf, 5), "world");
        EXPECT_EQ(f->pread(f.get(), buf, sizeof buf, 0, &e), 105);  // short at the end
        EXPECT_EQ(buf[50], 0);
        EXPECT_EQ(f->pread(f.get(), buf, 10, 105, &e), 0);
        uint64_t size = 0;
        EXPECT_EQ(f->get_file_size(f.get(), &size, &e), 0);
        EXPECT_EQ(size, 105u);
        EXPECT_EQ(f->trunc(f.get(), 11, &e), 0);
        ar_io_stat st{};
        EXPECT_EQ(f->stat(f.get(), &st, &e), 0);
        EXPECT_EQ(st.size, 11u);
        EXPECT_EQ(st.mode, 0100644u);
        EXPECT_EQ(f->sync(f.get(), 0, &e), 0);
        // A record keeps its first error, so this one check covers all the calls above that were
        // given e.
        EXPECT_EQ(e.code, 0);
    }
    umask(mask);

    ar_error e{};
    ar_io_file *f = nullptr;
    EXPECT_EQ(ar_io_open_local_file(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0, &f, &e), -70);
    EXPECT_STREQ(e.origin, "open");
    ar_error_fini(&e);
    EXPECT_EQ(ar_io_open_local_file(tmp.path().c_str(), O_RDONLY, 0, &f, &e), -VRX_EISDIR);
    ar_error_fini(&e);

    FilePtr ro = open_file(path, O_RDONLY);
    // A file opened for reading only has no slots for changing it, so a caller must test them
    // before use.
    EXPECT_EQ(ro->pwrite, nullptr);
    EXPECT_EQ(ro->trunc, nullptr);
    EXPECT_EQ(ro->punch_holes, nullptr);
    ro.reset();

    FilePtr t = open_file(path, O_RDWR | O_TRUNC);
    uint64_t size = 1;
    EXPECT_EQ(t->get_file_size(t.get(), &size, nullptr), 0);
    EXPECT_EQ(size, 0u);
}

TEST(LocalFile, PageVectors)
{
    TempDir tmp;
    FilePtr f = open_file(tmp / "v", O_RDWR | O_CREAT);
    std::vector<std::vector<char>> pages;
    std::vector<iovec> iov;
    for (char c : {'a', 'b', 'c'}) {
        pages.push_back(aligned_pages(1, c));
        // The outer vector may move its elements when it grows, but a moved vector keeps its
        // buffer, so the pointers taken earlier stay valid.
        iov.push_back({pages.back().data(), AR_IO_PAGE_SIZE});
    }
    ar_error e{};
    EXPECT_EQ(f->pwritev(f.get(), 2, 3, iov.data(), 4096, &e), 12288);
    std::vector<std::vector<char>> back(3, std::vector<char>(AR_IO_PAGE_SIZE));
    std::vector<iovec> riov;
    for (auto &b : back)
        riov.push_back({b.data(), AR_IO_PAGE_SIZE});
    EXPECT_EQ(f->preadv(f.get(), 3, riov.data(), 4096, &e), 12288);
    EXPECT_EQ(back, pages);
    // Past the end only what exists comes back.
    EXPECT_EQ(f->preadv(f.get(), 3, riov.data(), 8192, &e), 8192);
    EXPECT_EQ(back[0], pages[1]);
    EXPECT_EQ(f->preadv(f.get(), 0, nullptr, 0, &e), 0);
    EXPECT_EQ(f->preadv(f.get(), 2, nullptr, 0, &e), -30);
    ar_error_fini(&e);
    std::vector<char> huge_page(1);
    // 600000 pages of 4096 bytes make 2457600000, more than a 32-bit int result can hold. Every
    // entry points to a one-byte buffer, so the call has to be refused before it reads a thing.
    std::vector<iovec> huge(600000, iovec{huge_page.data(), AR_IO_PAGE_SIZE});
    EXPECT_EQ(f->preadv(f.get(), static_cast<uint32_t>(huge.size()), huge.data(), 0, nullptr), -30);
}

TEST(LocalFile, PunchHolesLeavesASparseFile)
{
    TempDir tmp;
    FilePtr f = open_file(tmp / "p", O_RDWR | O_CREAT);
    std::vector<char> data(1 << 20, '\xAA');
    ASSERT_EQ(f->pwrite(f.get(), 0, data.data(), static_cast<uint32_t>(data.size()), 0, nullptr), 1 << 20);
    // Flushes the data so that its blocks are allocated before they are counted; otherwise the
    // size on disk could still be too small.
    ASSERT_EQ(f->sync(f.get(), 0, nullptr), 0);
    ar_io_stat before{}, after{};
    ASSERT_EQ(f->stat(f.get(), &before, nullptr), 0);
    // The first range frees bytes 65536 to 589823. The second is empty and must not make the call
    // fail.
    ar_io_range ranges[] = {{65536, 524288}, {900000, 0}};
    ar_error e{};
    int r = f->punch_holes(f.get(), 2, ranges, &e);
    if (r == -38)
        GTEST_SKIP() << "file system cannot punch holes";
    ASSERT_EQ(r, 0) << e.text;
    ASSERT_EQ(f->stat(f.get(), &after, nullptr), 0);
    EXPECT_EQ(after.size, before.size);
    EXPECT_LE(after.size_on_disk + 524288, before.size_on_disk);
    std::vector<char> back(4096);
    EXPECT_EQ(f->pread(f.get(), back.data(), 4096, 65536 + 8192, nullptr), 4096);
    EXPECT_EQ(back, std::vector<char>(4096, 0));
    EXPECT_EQ(f->pread(f.get(), back.data(), 4096, 0, nullptr), 4096);
    EXPECT_EQ(back, std::vector<char>(4096, '\xAA'));
    // Offset plus length overflows 64 bits: the end would wrap round to 89.
    ar_io_range bad[] = {{UINT64_MAX - 10, 100}};
    EXPECT_EQ(f->punch_holes(f.get(), 1, bad, nullptr), -30);
}

TEST(LocalFile, ExclusiveLockRefusedToAnotherOpener)
{
    TempDir tmp;
    std::string path = tmp / "l";
    FilePtr f = open_file(path, O_RDWR | O_CREAT);
    ASSERT_EQ(f->lock(f.get(), AR_IO_LOCK_EXCLUSIVE, nullptr), 0);

    // The lock has to hold between processes too. The child leaves with _exit, so it neither runs
    // the rest of the tests nor removes the directory, and its status tells the cases apart: 0 for
    // refused, 100 for a failed open, 101 for any other lock result.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ar_io_file *g = nullptr;
        if (ar_io_open_local_file(path.c_str(), O_RDWR, 0, &g, nullptr) != 0)
            _exit(100);
        int r = g->lock(g, AR_IO_LOCK_EXCLUSIVE, nullptr);
        _exit(r == -VRX_EBUSY ? 0 : 101);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process got the lock";

    // Another opener in this process is refused too, until the holder goes.
    FilePtr g = open_file(path, O_RDWR);
    ar_error e{};
    EXPECT_EQ(g->lock(g.get(), AR_IO_LOCK_EXCLUSIVE, &e), -VRX_EBUSY);
    EXPECT_STREQ(e.origin, "lock");
    ar_error_fini(&e);
    EXPECT_EQ(g->lock(g.get(), AR_IO_LOCK_SHARED, nullptr), -VRX_EBUSY);
    // Closing the holder frees the lock, so the same request by g now succeeds.
    f.reset();
    EXPECT_EQ(g->lock(g.get(), AR_IO_LOCK_EXCLUSIVE, nullptr), 0);
    EXPECT_EQ(g->lock(g.get(), AR_IO_LOCK_NONE, nullptr), 0);
    EXPECT_EQ(g->lock(g.get(), 7, nullptr), -30);
    FilePtr ro = open_file(path, O_RDONLY);
    EXPECT_EQ(ro->lock(ro.get(), AR_IO_LOCK_EXCLUSIVE, nullptr), -13);
}

// Flags of the descriptor that the process holds on path.
int fd_flags_of(const std::string &path)
{
    // Each descriptor appears here as a symbolic link named after its number, and the link leads
    // to the open file. The result is -1 when none matches, and the last match when several do.
    DIR *d = opendir("/proc/self/fd");
    int flags = -1;
    while (struct dirent *de = readdir(d)) {
        char link[4096];
        std::string p = std::string("/proc/self/fd/") + de->d_name;
        // readlink adds no terminating zero, so the length n has to bound the string.
        ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
        if (n <= 0 || std::string(link, n) != path)
            continue;
        flags = fcntl(atoi(de->d_name), F_GETFL);
    }
    closedir(d);
    return flags;
}

bool direct_open_works(const std::string &dir)
{
    std::string probe = dir + "/probe";
    int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0644);
    if (fd >= 0)
        close(fd);
    // The file is removed in both cases, as a refused open may have created it already.
    unlink(probe.c_str());
    return fd >= 0;
}

void direct_round_trip(const std::string &path, bool expect_direct)
{
    FilePtr f = open_file(path, O_RDWR | O_CREAT | 0x4000);
    ASSERT_TRUE(f);
    EXPECT_EQ((fd_flags_of(path) & O_DIRECT) != 0, expect_direct);
    // Direct I/O generally needs aligned memory, offset and length, which a vector does not
    // promise; the size is a multiple of the alignment, as aligned_alloc asks.
    void *raw = aligned_alloc(AR_IO_PAGE_SIZE, 2 * AR_IO_PAGE_SIZE);
    std::unique_ptr<char, decltype(&free)> page(static_cast<char *>(raw), free);
    memset(page.get(), 'd', 2 * AR_IO_PAGE_SIZE);
    EXPECT_EQ(f->pwrite(f.get(), 0, page.get(), 2 * AR_IO_PAGE_SIZE, 0, nullptr), 8192);
    memset(page.get(), 0, 2 * AR_IO_PAGE_SIZE);
    iovec iov[2] = {{page.get(), AR_IO_PAGE_SIZE}, {page.get() + AR_IO_PAGE_SIZE, AR_IO_PAGE_SIZE}};
    EXPECT_EQ(f->preadv(f.get(), 2, iov, 0, nullptr), 8192);
    EXPECT_EQ(page.get()[0], 'd');
    EXPECT_EQ(page.get()[8191], 'd');
    EXPECT_EQ((fd_flags_of(path) & O_DIRECT) != 0, expect_direct) << "aligned I/O stays direct";

    // Unaligned I/O, which direct I/O refuses, still works.
    char small[7] = {};
    EXPECT_EQ(f->pwrite(f.get(), 0, "unalign", 7, 3, nullptr), 7);
    EXPECT_EQ(f->pread(f.get(), small, 7, 3, nullptr), 7);
    EXPECT_EQ(std::string(small, 7), "unalign");
}

TEST(LocalFile, DirectIoWhereAllowed)
{
    TempDir tmp;
    if (!direct_open_works(tmp.path()))
        GTEST_SKIP() << tmp.path() << " refuses direct I/O";
    direct_round_trip(tmp / "d", true);
}

TEST(LocalFile, WorksFromLoopCoroutines)
{
    TempDir tmp;
    vrx_test::run_in_loop([&] {
        ar_io_dir *d = nullptr;
        ASSERT_EQ(ar_io_open_local_dir(tmp.path().c_str(), nullptr, &d, nullptr), 0);
        ar_io_file *f = nullptr;
        ASSERT_EQ(d->open_file(d, "co", O_RDWR | O_CREAT, &f, nullptr), 0);
        // The file remembers the coroutine that opened it.
        EXPECT_EQ(f->owner, __vrx_thread_current());
        EXPECT_EQ(f->pwrite(f, 0, "loop", 4, 0, nullptr), 4);
        char buf[4];
        EXPECT_EQ(f->pread(f, buf, 4, 0, nullptr), 4);
        EXPECT_EQ(std::string(buf, 4), "loop");
        EXPECT_EQ(f->close(f, nullptr), 0);
        EXPECT_EQ(list(d).size(), 1u);
        ar_io_dir_put(d);
    });
}

}  // namespace
