// Further data volumes that the header names: one that is gone is a fault
// that names it, in every mode, and no open makes it again empty.  A file
// at the name of a volume being added is taken only when a writer left it
// there; anyone else's is neither written nor removed.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "ar_checks.h"
#include "archive_fixture.hpp"

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// Volume 1 holds b's first MiB, volume 2 the rest of it; a lies in volume 0.
constexpr const char *kTwoFurtherVolumes =
    "split 1048576\nslice full\nput a 300000 1\nput b 2000000 2\nfinish\ncommit\n";

std::string error_text(archive *a)
{
    const ar_error *e = archive_get_io_error(a);
    return e && e->text ? e->text : "";
}

// The first failure of reading the whole of stream 0 of name, 0 when none.
int read_through(archive *a, const char *name)
{
    ar_stream *s = open_read(a, name, AR_SLICE_LAST);
    if (!s)
        return AR_ENOTFOUND;
    std::vector<uint8_t> buf(64 << 10);
    int n = 0;
    for (uint64_t off = 0; (n = archive_stream_read_simple(s, off, buf.data(), 64 << 10)) > 0;)
        off += static_cast<uint64_t>(n);
    archive_stream_close(s);
    return n;
}

// The first failure of the checks `vaultctl --validate-all` runs, 0 when
// all pass.
int first_check_failure(archive *a)
{
    ar_validate_opts o{};
    ar_space_usage_opts so{};
    ar_slice_validate_result res{};
    int rc = archive_validate_trees(0, a, &o);
    if (!rc)
        rc = archive_validate_segment_refs(a);
    if (!rc)
        rc = archive_validate_space_usage(a, &so);
    if (!rc)
        rc = archive_validate_holes_size(a, 0);
    if (!rc)
        rc = archive_validate_slices(0, a, AR_SLICE_LAST, &o, &res);
    archive_slice_validate_result_free(&res);
    return rc;
}

void write_bytes(const fs::path &p, const std::string &bytes)
{
    std::ofstream(p, std::ios::binary) << bytes;
}

// The fixture's directory without its unlink slot, like a storage that
// cannot remove files: what an earlier writer left at a volume's name stays
// there for the next writer to meet.
struct KeepingDir {
    ar_io_dir *dir;
    explicit KeepingDir(ar_io_dir *in)
    {
        dir = ar_io_dir_create(in->path);
        dir->priv = ar_io_dir_get(in);
        dir->flags = in->flags;
        dir->open_file = [](ar_io_dir *d, const char *name, int flags, ar_io_file **out, ar_error *err) {
            auto *in = static_cast<ar_io_dir *>(d->priv);
            return in->open_file(in, name, flags, out, err);
        };
        dir->stat = [](ar_io_dir *d, const char *name, uint32_t fl, ar_io_stat *out, ar_error *err) {
            auto *in = static_cast<ar_io_dir *>(d->priv);
            return in->stat(in, name, fl, out, err);
        };
        dir->close = [](ar_io_dir *d) {
            ar_io_dir_put(static_cast<ar_io_dir *>(d->priv));
            ar_io_dir_destroy(d);
        };
    }
    ~KeepingDir() { ar_io_dir_put(dir); }
};

// A missing volume used to read as "not found" (-5001), and a write-mode
// open that reached it made it again as an empty file, after which reads of
// its data failed as short and compaction went ahead.
TEST_F(QuillonArchiveTest, MissingVolumeIsAFaultThatNamesIt)
{
    make_fixture((std::string(kTwoFurtherVolumes) + "drop-volume 1\n").c_str());
    const fs::path gone = tmp() / (std::string(name()) + ".1");
    ASSERT_FALSE(fs::exists(gone));
    const std::string says = "volume 1 '" + std::string(name()) + ".1' is missing";
    for (int mode : {AR_MODE_READONLY, AR_MODE_REWRITE, AR_MODE_APPEND}) {
        SCOPED_TRACE(mode);
        Handle a = open_archive(mode);
        ASSERT_TRUE(archive_is_opened(a.get()));
        EXPECT_EQ(read_all(a.get(), "a", AR_SLICE_LAST), pattern(300000, 1));
        EXPECT_EQ(read_through(a.get(), "b"), AR_EINCONSISTENT);
        EXPECT_NE(error_text(a.get()).find(says), std::string::npos) << error_text(a.get());
        ar_error_fini(archive_get_io_error(a.get()));
        EXPECT_EQ(first_check_failure(a.get()), AR_EINCONSISTENT);
        EXPECT_NE(error_text(a.get()).find(says), std::string::npos) << error_text(a.get());
        if (mode == AR_MODE_REWRITE) {
            ar_error_fini(archive_get_io_error(a.get()));
            EXPECT_EQ(archive_compact(a.get()), AR_EINCONSISTENT);
            EXPECT_NE(error_text(a.get()).find(says), std::string::npos) << error_text(a.get());
        }
        a.reset();
        EXPECT_FALSE(fs::exists(gone));
    }
}

// Writes that need a new volume still make it, and the next open finds it.
TEST_F(QuillonArchiveTest, NewVolumeIsMadeAndFoundAgain)
{
    make_fixture(kTwoFurtherVolumes);
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_split_size(a.get(), 1 << 20);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
        put(a.get(), "c", pattern(1500000, 3));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
    }
    EXPECT_TRUE(fs::exists(tmp() / (std::string(name()) + ".3")));
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(read_all(r.get(), "b", AR_SLICE_LAST), pattern(2000000, 2));
    EXPECT_EQ(read_all(r.get(), "c", AR_SLICE_LAST), pattern(1500000, 3));
    EXPECT_EQ(first_check_failure(r.get()), 0);
}

// A put that needs volume 3 meets a file already at its name.  Anyone
// else's file (or a link, which no writer makes) used to be opened and
// written to, then counted as a volume, so that removing the archive
// removed it: now the put fails naming it, and the file, the archive and
// its removal leave it as it was.  An empty file or one that starts with a
// segment is what a writer that died leaves: it is taken, from its start.
// Each row runs on the local directory, whose next writer removes such a
// leftover first, and on one that cannot remove files, where the adding
// writer meets it.
TEST_F(QuillonArchiveTest, FileAtTheNameOfAnAddedVolume)
{
    const fs::path at = tmp() / (std::string(name()) + ".3"), user = tmp() / "user-file";
    struct Row {
        const char *what;
        std::function<void()> plant;
        bool taken;
    } rows[] = {
        {"a user's text file", [&] { write_bytes(at, "shopping list\n"); }, false},
        {"a link to a user's file",
         [&] {
             write_bytes(user, "shopping list\n");
             fs::create_symlink(user, at);
         },
         false},
        {"a link to an empty file",
         [&] {
             write_bytes(user, "");
             fs::create_symlink(user, at);
         },
         false},
        {"an empty file a writer made", [&] { write_bytes(at, ""); }, true},
        {"a volume a writer filled", [&] { fs::copy_file(tmp() / (std::string(name()) + ".1"), at); }, true},
    };
    const std::string refusal = "volume 3 '" + std::string(name()) + ".3' exists and is no volume of this archive";
    for (bool can_remove : {true, false}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.what) + (can_remove ? "" : ", storage that cannot remove files"));
            for (const auto &e : fs::directory_iterator(tmp()))
                fs::remove_all(e.path());
            make_fixture(kTwoFurtherVolumes);
            row.plant();
            const bool link = fs::is_symlink(at);
            const std::string planted = bytes_of(at), first_page = planted.substr(0, 4096);
            {
                KeepingDir keeping(dir());
                Handle a = open_archive(AR_MODE_REWRITE, can_remove ? nullptr : keeping.dir);
                archive_set_split_size(a.get(), 1 << 20);
                ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
                int rc = try_put(a.get(), "c", pattern(1500000, 3));
                if (row.taken) {
                    EXPECT_EQ(rc, 0) << error_text(a.get());
                    EXPECT_EQ(archive_slice_finish(a.get()), 0) << error_text(a.get());
                } else {
                    EXPECT_EQ(rc, AR_EEXIST);
                    EXPECT_NE(error_text(a.get()).find(refusal), std::string::npos) << error_text(a.get());
                }
            }
            if (row.taken) {
                // Written from its start: nothing of the leftover stays.
                EXPECT_FALSE(bytes_of(at).substr(0, 4096) == first_page) << "the leftover's start stayed";
            } else {
                EXPECT_EQ(fs::is_symlink(at), link);
                EXPECT_TRUE(bytes_of(at) == planted) << "the file changed";
            }
            {
                Handle r = open_archive(AR_MODE_READONLY);
                EXPECT_EQ(validate_all(r.get()), "");
                EXPECT_EQ(read_all(r.get(), "a", AR_SLICE_LAST), pattern(300000, 1));
                EXPECT_EQ(read_all(r.get(), "b", AR_SLICE_LAST), pattern(2000000, 2));
                if (row.taken) {
                    EXPECT_EQ(read_all(r.get(), "c", AR_SLICE_LAST), pattern(1500000, 3));
                }
            }
            ar_error e{};
            EXPECT_EQ(archive_delete(dir(), name(), &e), 0) << (e.text ? e.text : "");
            ar_error_fini(&e);
            EXPECT_FALSE(fs::exists(path()));
            EXPECT_FALSE(fs::exists(tmp() / (std::string(name()) + ".1")));
            EXPECT_EQ(fs::is_symlink(at), !row.taken && link);
            EXPECT_EQ(fs::exists(at), !row.taken);
            if (!row.taken) {
                EXPECT_TRUE(bytes_of(at) == planted) << "the file changed";
            }
        }
    }
}

// Removing an archive takes, past the volumes its header counts, the files
// in a row that a writer that died left there (they used to stay behind),
// and stops at the first that is anyone else's: it and all after it stay.
TEST_F(QuillonArchiveTest, RemovalTakesLeftoverVolumesUpToAForeignFile)
{
    make_fixture(kTwoFurtherVolumes);
    auto vol = [&](int n) { return tmp() / (std::string(name()) + "." + std::to_string(n)); };
    fs::copy_file(vol(1), vol(3));
    write_bytes(vol(4), "");
    write_bytes(vol(5), "shopping list\n");
    fs::copy_file(vol(1), vol(6));
    ar_error e{};
    EXPECT_EQ(archive_delete(dir(), name(), &e), 0) << (e.text ? e.text : "");
    ar_error_fini(&e);
    for (int n = 0; n <= 6; n++)
        EXPECT_EQ(fs::exists(n ? vol(n) : path()), n >= 5) << n;
    EXPECT_EQ(bytes_of(vol(5)), "shopping list\n");
}

// A writer of a split archive in rewrite mode that dies, or fails and
// closes, while it puts an item over several volumes leaves pages past the
// committed end of the last volume counted, and volume files past the
// count.  Like what it leaves after volume 0's header, neither is a fault
// before the next writer (the space check failed on the pages), and that
// writer cuts and removes them; on a storage that cannot cut a file, the
// pages become free space (they stayed named by nothing once it wrote
// after them).
TEST_F(QuillonArchiveTest, SplitWriterThatDiedLeavesNoFaultBeforeTheNextWriter)
{
    constexpr uint64_t kSplit = 2 << 20;
    const struct {
        const char *fault;
        bool tail;        // pages are left past the committed end of the last volume
        bool past_count;  // volume files are left past the count
    } cases[] = {
        {"stream_write:3:kill", true, false},   {"stream_write:6:kill", true, true},
        {"stream_write:11:kill", true, true},   {"stream_write:4:-5002", true, false},
        {"stream_write:9:-5002", true, true},   {"commit:1:kill", true, true},
        {"commit:1:-5002", true, true},         {"commit_header:1:kill", true, true},
        {"commit_header:1:-5002", true, true},  {"sync:1:kill", true, true},
        {"item_open:1:kill", false, false},     {"slice_finish:1:kill", false, false},
    };
    // The next writer's item goes after what the dead one left, unless that
    // is free space.
    const std::vector<uint8_t> a_data = pattern(5 << 19, 1), big = pattern(5 << 20, 2), next = pattern(1 << 20, 3);
    auto vol = [&](uint32_t n) { return tmp() / (std::string(name()) + "." + std::to_string(n)); };
    auto counted = [](archive *a) {
        uint32_t n = 0;
        ar_enum_used_volumes(a, [](ar_used_volume *, void *n) { return ++*static_cast<uint32_t *>(n), 0; }, &n);
        return n;
    };
    auto checks = [&](archive *r, const char *when) {
        EXPECT_EQ(first_check_failure(r), 0) << when << ": " << error_text(r);
        EXPECT_EQ(archive_validate_orphan_exts(0, r), 0) << when;
        EXPECT_EQ(archive_validate_user_size(r), 0) << when;
        EXPECT_TRUE(read_all(r, "a", AR_SLICE_LAST) == a_data) << when;
    };
    const std::string dir_path = tmp().string();
    for (const auto &c : cases)
        for (const bool cuts : {true, false}) {
            SCOPED_TRACE(std::string(c.fault) + (cuts ? "" : ", no cut"));
            for (const auto &e : fs::directory_iterator(tmp()))
                if (e.path().filename().string().starts_with(name()))
                    fs::remove(e.path());
            uint32_t volumes = 0;
            {
                Handle a = open_archive(AR_MODE_REWRITE);
                archive_set_split_size(a.get(), kSplit);
                ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
                ASSERT_EQ(try_put(a.get(), "a", a_data), 0);
                ASSERT_EQ(archive_slice_finish(a.get()), 0);
                ASSERT_EQ(archive_commit(a.get()), 0);
                volumes = counted(a.get());
                ASSERT_EQ(archive_close(a.get(), nullptr), 0);
            }
            const uint64_t last_size = fs::file_size(vol(volumes - 1));
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // A directory handle of the child's own.
                ar_io_dir *cd = nullptr;
                ar_error e{};
                archive *a = archive_alloc();
                archive_set_autocommit(a, false);
                if (ar_io_open_local_dir(dir_path.c_str(), nullptr, &cd, &e) != 0 ||
                    archive_open(a, cd, name(), AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, nullptr) != 0)
                    _exit(2);
                archive_set_split_size(a, kSplit);
                setenv("QUILLON_FAULTS", c.fault, 1);
                int rc = archive_slice_create(a, AR_SLICE_INC);
                if (!rc)
                    rc = try_put(a, "big", big, 256 << 10);
                if (!rc)
                    rc = archive_commit(a);
                if (!rc)
                    rc = archive_slice_finish(a);
                if (!rc)
                    rc = archive_commit(a);
                // A failed writer closes without committing what it wrote.
                archive_close(a, nullptr);
                _exit(rc == -5002 ? 4 : 3);  // 3: the fault was not met
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 4)) << status;
            {
                Handle r = open_archive(AR_MODE_READONLY);
                const uint32_t now = counted(r.get());
                EXPECT_EQ(now == volumes && fs::file_size(vol(volumes - 1)) > last_size, c.tail);
                EXPECT_EQ(fs::exists(vol(now)), c.past_count);
                checks(r.get(), "before the next writer");
            }
            {
                LimitDir no_cut(dir(), 0, ~0ull);
                Handle a = open_archive(AR_MODE_REWRITE, cuts ? nullptr : no_cut.dir);
                archive_set_autocommit(a.get(), false);
                archive_set_split_size(a.get(), kSplit);
                if (!archive_slice_unfinished(a.get())) {
                    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
                }
                ASSERT_EQ(try_put(a.get(), "next", next), 0);
                ASSERT_EQ(archive_commit(a.get()), 0);
                ASSERT_EQ(archive_close(a.get(), nullptr), 0);
            }
            Handle r = open_archive(AR_MODE_READONLY);
            EXPECT_FALSE(fs::exists(vol(counted(r.get()))));
            checks(r.get(), "after the next writer");
            EXPECT_TRUE(read_all(r.get(), "next", AR_SLICE_LAST) == next);
        }
}

}  // namespace
