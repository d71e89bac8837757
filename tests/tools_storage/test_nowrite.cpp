// Write protection of a local directory: existing files stay byte for byte
// as they were, new files can be written.
#include "io_null.h"
#include "io_nowrite.h"
#include "storage_fixture.hpp"

#include <functional>

namespace {

using namespace storage_test;

// The length is compared with the result of a read, so it must stay below the 64-byte buffer used
// there.
const std::string kContent = "protected content, 33 bytes long.";

// Gives each test a fresh protected directory with a file at the top and one in a subdirectory.
// dir is declared after tmp and so is released before the temporary tree goes.
struct Protected : ::testing::Test {
    TempDir tmp;
    DirPtr dir;

    void SetUp() override
    {
        // The files are written before protection is switched on, and the later checks read them
        // by path rather than through the protected directory.
        write_file(tmp / "p", kContent);
        ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0755), 0);
        write_file(tmp / "sub/q", kContent);
        dir = open_local(tmp.path());
        ASSERT_EQ(ar_io_local_dir_emulate_nowrite(dir.get()), 0);
    }
};

TEST_F(Protected, ChangesOfAnExistingFileAreRefused)
{
    // Compares against the full mask, because every one of these bits must be set, not just some.
    EXPECT_EQ(dir->flags & nowrite_dir_flags, nowrite_dir_flags);
    char page[AR_IO_PAGE_SIZE] = {};
    iovec vec{page, sizeof page};
    const ar_io_range range{0, 4096};
    using Op = std::function<int(ar_io_file *)>;
    const std::pair<const char *, Op> ops[] = {
        {"pwrite", [](ar_io_file *f) { return f->pwrite(f, 0, "x", 1, 0, nullptr); }},
        {"pwritev", [&](ar_io_file *f) { return f->pwritev ? f->pwritev(f, 0, 1, &vec, 0, nullptr) : -VRX_EACCESS; }},
        {"trunc", [](ar_io_file *f) { return f->trunc(f, 0, nullptr); }},
        {"sync", [](ar_io_file *f) { return f->sync(f, 0, nullptr); }},
        {"punch",
         [&](ar_io_file *f) { return f->punch_holes ? f->punch_holes(f, 1, &range, nullptr) : -VRX_EACCESS; }},
    };
    // Opening for writing succeeds with each of these combinations; the refusal comes from the
    // operation on the open file.
    const int open_flags[] = {O_WRONLY, O_RDWR, O_RDWR | O_CREAT, O_RDWR | O_CREAT | O_TRUNC, O_WRONLY | O_TRUNC};
    for (int flags : open_flags) {
        // A sync is refused as well, although it changes no data. Where pwritev or punch_holes is
        // an empty slot, the operation counts as refused, since it cannot be made at all.
        for (const auto &[name, op] : ops) {
            // Opened again for each operation, so no refusal can be the after-effect of an earlier
            // one on the same handle.
            FilePtr f = open_in(dir.get(), "p", flags);
            ASSERT_TRUE(f) << std::hex << flags;
            EXPECT_EQ(op(f.get()), -VRX_EACCESS) << name << " with flags " << std::hex << flags;
            // With O_TRUNC this also proves that the open itself did not empty the file.
            EXPECT_EQ(read_file(tmp / "p"), kContent) << name << " with flags " << std::hex << flags;
        }
    }
    FilePtr ro = open_in(dir.get(), "p", O_RDONLY);
    char buf[64] = {};
    // 64 bytes are asked for and the 33 in the file are returned; the rest of buf stays zero and
    // ends the string for the next check.
    EXPECT_EQ(ro->pread(ro.get(), buf, sizeof buf, 0, nullptr), static_cast<int>(kContent.size()));
    EXPECT_EQ(std::string(buf), kContent);
}

TEST_F(Protected, DeniedWriteFillsTheErrorRecord)
{
    FilePtr f = open_in(dir.get(), "p", O_RDWR);
    // Starts zeroed, so the code and origin checked below must come from the refused call.
    // ar_error_fini at the end releases what the record holds.
    ar_error e{};
    EXPECT_EQ(f->pwrite(f.get(), 0, "x", 1, 0, &e), -VRX_EACCESS);
    EXPECT_EQ(e.code, -VRX_EACCESS);
    EXPECT_STREQ(e.origin, "pwrite");
    ar_error_fini(&e);
}

TEST_F(Protected, UnlinkAndRenameLeaveTheFileInPlace)
{
    EXPECT_EQ(dir->unlink_file(dir.get(), "p", nullptr), -VRX_EACCESS);
    EXPECT_EQ(dir->rename_file(dir.get(), "p", "moved", nullptr), -VRX_EACCESS);
    write_file(tmp / "other", "x");
    EXPECT_EQ(dir->rename_file(dir.get(), "other", "p", nullptr), -VRX_EACCESS) << "would replace p";
    EXPECT_EQ(read_file(tmp / "p"), kContent);
    EXPECT_FALSE(exists(tmp / "moved"));
    // A missing name gives "not found" instead of "no access", so callers can still tell the two
    // apart.
    EXPECT_EQ(dir->unlink_file(dir.get(), "missing", nullptr), -VRX_ENOTFOUND);
}

TEST_F(Protected, RecursiveRmdirRemovesNothing)
{
    ar_error e{};
    EXPECT_EQ(dir->rmdir(dir.get(), "sub", 1, &e), -VRX_EACCESS);
    EXPECT_STREQ(e.origin, "rmdir");
    ar_error_fini(&e);
    EXPECT_EQ(read_file(tmp / "sub/q"), kContent);
    ASSERT_EQ(mkdir((tmp / "empty").c_str(), 0755), 0);
    EXPECT_EQ(dir->rmdir(dir.get(), "empty", 0, nullptr), 0) << "an empty directory holds no file";
    EXPECT_FALSE(exists(tmp / "empty"));
}

TEST_F(Protected, NewFilesAreWritableUntilTheyExist)
{
    {
        FilePtr f = open_in(dir.get(), "new", O_RDWR | O_CREAT);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->pwrite(f.get(), 0, "fresh", 5, 0, nullptr), 5);
    }
    // The same name now exists, so this open gives a protected file: O_TRUNC leaves "fresh" in
    // place and the write is refused.
    FilePtr again = open_in(dir.get(), "new", O_RDWR | O_CREAT | O_TRUNC);
    EXPECT_EQ(again->pwrite(again.get(), 0, "x", 1, 0, nullptr), -VRX_EACCESS);
    EXPECT_EQ(read_file(tmp / "new"), "fresh");
}

TEST_F(Protected, SubDirectoriesAreProtectedToo)
{
    ar_io_dir *sub = nullptr;
    // Protection was switched on for the parent only; the directory opened through it must carry
    // the same flags and refuse the same operations.
    ASSERT_EQ(dir->open_dir(dir.get(), "sub", &sub, nullptr), 0);
    DirPtr s(sub);
    EXPECT_EQ(sub->flags & nowrite_dir_flags, nowrite_dir_flags);
    FilePtr f = open_in(sub, "q", O_RDWR | O_TRUNC);
    EXPECT_EQ(f->pwrite(f.get(), 0, "x", 1, 0, nullptr), -VRX_EACCESS);
    EXPECT_EQ(sub->unlink_file(sub, "q", nullptr), -VRX_EACCESS);
    EXPECT_EQ(read_file(tmp / "sub/q"), kContent);
}

TEST_F(Protected, OnlyOneDirectoryTypeCanBeProtected)
{
    ar_io_dir *null_dir = nullptr;
    ASSERT_EQ(ar_io_dir_null(&null_dir), 0);
    DirPtr n(null_dir);
    // The setup function returns a positive code, unlike the slots above, whose errors are
    // negative.
    EXPECT_EQ(ar_io_local_dir_emulate_nowrite(null_dir), VRX_EINVAL);
    EXPECT_EQ(null_dir->flags & nowrite_dir_flags, 0u) << "left unprotected";
    DirPtr second = open_local(tmp.path());
    // The fixture's directory is still open and protected at this point, so protecting a second
    // one must not depend on being the first.
    EXPECT_EQ(ar_io_local_dir_emulate_nowrite(second.get()), 0) << "another local directory is fine";
}

}  // namespace
