// The I/O context of an archive handle: accessors, the used-volume set and
// its enumeration, and page copies with and without a backend's hooks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ar_archive.h"
#include "archive_fixture.hpp"

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// Exercises an archive handle's I/O context on a real multi-volume archive. The fixture writes an
// item larger than two splits and commits it, leaving the slice open so a test can go on writing
// through the same handle. Tests then compare three views of the volumes: the files on disk, the
// tree inside the context, and the enumeration callback. Page copies run once against the files
// themselves and once through recording hooks, which note their arguments in globals and write
// nothing. Those globals outlive a test, so the hook test clears them before use.
class QuillonIoCtxTest : public QuillonArchiveTest {
protected:
    // An archive of several volumes (2 MiB split), left open for writing.
    Handle make_volumes()
    {
        Handle a(archive_alloc());
        // Set before the open, so that the 5 MiB item is spread as it is written: at 2 MiB a
        // volume it needs at least three.
        archive_set_split_size(a.get(), 2 << 20);
        // EXPECT and not ASSERT, because a fatal assertion returns void and cannot be used in a
        // function that returns a Handle.
        EXPECT_EQ(archive_open(a.get(), dir(), name(), AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, nullptr), 0);
        EXPECT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put(a.get(), "big", data_);
        EXPECT_EQ(archive_commit(a.get()), 0);
        return a;
    }
    // Indexes of the volume files on disk: 0 and then 1, 2, ... while "name.N" exists.
    std::vector<uint32_t> volume_files()
    {
        std::vector<uint32_t> out{0};
        // The vector's size doubles as the next index to probe: {0} looks for ".1", {0, 1} for
        // ".2". The first gap ends the search, and volume 0 is taken as present without a look.
        while (fs::exists(tmp() / (std::string(name()) + "." + std::to_string(out.size()))))
            out.push_back(static_cast<uint32_t>(out.size()));
        return out;
    }
    std::vector<uint8_t> bytes_of(const std::string &file)
    {
        std::ifstream in(tmp() / file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::vector<uint8_t> data_ = pattern(5 << 20, 7);
};

std::vector<uint32_t> walk(ar_io *io)
{
    std::vector<uint32_t> out;
    // Goes through the tree directly, in key order, so comparing the result with an ascending list
    // checks both the set and its order.
    const rb_root *root = ar_io_get_used_volumes(io);
    for (rb_node *n = rb_first(root); n; n = rb_next(n))
        out.push_back(rb_entry(n, ar_used_volume, node)->index);
    return out;
}

struct HookCall {
    uint32_t dst, src;
    uint64_t dst_off, src_off;
    uint32_t len;
    // Whether the destination's file was open at the moment of the call; the entry may change
    // later, so it is noted here.
    bool dst_open;
};
// The hooks are plain functions whose signatures carry no context pointer, so what they record and
// the result they should give live in globals.
std::vector<HookCall> g_calls;
int g_completed = 0;
int g_hook_rc = 0;

int record_copy(ar_io *, ar_used_volume *dst, uint64_t dst_off, ar_used_volume *src, uint64_t src_off, uint32_t len,
                ar_error *err)
{
    // Recorded before the refusal below, so a refused copy counts among the calls too.
    g_calls.push_back({dst->index, src->index, dst_off, src_off, len, dst->file != nullptr});
    if (g_hook_rc)
        return ar_error_set(err, g_hook_rc, AR_ERROR_KIND_BACKEND, "copy", "", "refused");
    // Claims the full length as copied although no byte moved, which lets the test tell the hook's
    // work from the file's own growth.
    return static_cast<int>(len);
}

int record_completed(ar_io *)
{
    g_completed++;
    return 0;
}

}  // namespace

TEST_F(QuillonIoCtxTest, AccessorsAndUsedVolumesFollowTheHandle)
{
    Handle a(archive_alloc()), b(archive_alloc());
    EXPECT_NE(archive_get_id(a.get()), 0u);
    EXPECT_NE(archive_get_id(a.get()), archive_get_id(b.get()));
    ar_io *io = archive_get_io(a.get());
    EXPECT_EQ(ar_io_get_archive(io), a.get());
    EXPECT_EQ(ar_io_get_dir(io), nullptr);
    EXPECT_STREQ(ar_io_get_name(io), "");
    EXPECT_TRUE(walk(io).empty());
    // On a handle not yet opened the enumeration is an error, while the bare tree above is merely
    // empty.
    EXPECT_EQ(ar_enum_used_volumes(a.get(), [](ar_used_volume *, void *) { return 0; }, nullptr), AR_EINVAL);
    a.reset();

    Handle w = make_volumes();
    io = archive_get_io(w.get());
    EXPECT_EQ(archive_get_state(w.get()), uint32_t{AR_MODE_REWRITE});
    EXPECT_EQ(ar_io_get_dir(io), dir());
    EXPECT_STREQ(ar_io_get_name(io), name());
    // The files on disk serve as the reference, found without asking the archive.
    std::vector<uint32_t> vols = volume_files();
    ASSERT_GE(vols.size(), 3u);
    EXPECT_EQ(walk(io), vols);

    struct Seen {
        std::vector<uint32_t> index;
        std::vector<bool> open, last;
    } seen;
    // Captures nothing, so it converts to a plain function pointer; the results travel through
    // ctx. It appends, so a Seen used twice must be emptied in between.
    auto collect = [](ar_used_volume *v, void *ctx) {
        auto *s = static_cast<Seen *>(ctx);
        s->index.push_back(v->index);
        s->open.push_back(v->file != nullptr);
        // Asks the tree for a successor from inside the callback, which needs the entry to be
        // still linked while it is visited.
        s->last.push_back(rb_next(&v->node) == nullptr);
        return 0;
    };
    ASSERT_EQ(ar_enum_used_volumes(w.get(), collect, &seen), 0);
    EXPECT_EQ(seen.index, vols);
    EXPECT_EQ(seen.open, std::vector<bool>(vols.size(), true));
    std::vector<bool> last(vols.size(), false);
    last.back() = true;
    EXPECT_EQ(seen.last, last);
    // A callback's failure ends the walk and comes back as an archive code.
    int calls = 0;
    auto stop = [](ar_used_volume *, void *ctx) {
        ++*static_cast<int *>(ctx);
        return -VRX_EIO;
    };
    EXPECT_EQ(ar_enum_used_volumes(w.get(), stop, &calls), ar_vrx_error(-VRX_EIO));
    // With at least three volumes listed, a single call shows that the walk stopped at the first
    // failure.
    EXPECT_EQ(calls, 1);

    ASSERT_EQ(archive_close(w.get(), nullptr), 0);
    // The context belongs to the handle, which is closed but not yet released, so io can still be
    // queried here.
    EXPECT_TRUE(walk(io).empty());
    EXPECT_EQ(ar_io_get_dir(io), nullptr);

    // Read only: every volume is listed, opened or not.
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(archive_get_state(r.get()), uint32_t{AR_MODE_READONLY});
    Seen ro;
    ASSERT_EQ(ar_enum_used_volumes(r.get(), collect, &ro), 0);
    EXPECT_EQ(ro.index, vols);
    // Just volume 0 is checked for being open at this point; reading the whole item next touches
    // the others, and the second enumeration expects them all open.
    EXPECT_TRUE(ro.open[0]);
    EXPECT_EQ(read_all(r.get(), "big", 1), data_);
    ro = {};
    ASSERT_EQ(ar_enum_used_volumes(r.get(), collect, &ro), 0);
    EXPECT_EQ(ro.open, std::vector<bool>(vols.size(), true));
}

TEST_F(QuillonIoCtxTest, PagesCopiedWithoutHooksAppendTheBytesAndKeepTheArchive)
{
    std::vector<uint8_t> more = pattern(300 << 10, 9);
    {
        Handle a = make_volumes();
        std::vector<uint8_t> v1 = bytes_of("test.vlt.1");
        uint64_t end2 = fs::file_size(tmp() / "test.vlt.2");
        ar_error e{};
        // One page beyond the end of volume 2 would leave a hole, so the copy is refused, the
        // error is filled in and the file keeps its size.
        EXPECT_EQ(archive_io_copy_pages(a.get(), 2, end2 + 4096, 1, 0, 8192, &e), AR_EINVAL);
        EXPECT_NE(e.code, 0);
        ar_error_fini(&e);
        EXPECT_EQ(fs::file_size(tmp() / "test.vlt.2"), end2);
        // Appends exactly at the end: 12288 bytes from offset 4096 of volume 1, which the
        // comparison below finds at end2 in volume 2.
        EXPECT_EQ(archive_io_copy_pages(a.get(), 2, end2, 1, 4096, 3 * 4096, nullptr), 3 * 4096);
        std::vector<uint8_t> v2 = bytes_of("test.vlt.2");
        ASSERT_EQ(v2.size(), end2 + 3 * 4096);
        EXPECT_TRUE(std::equal(v2.begin() + static_cast<long>(end2), v2.end(), v1.begin() + 4096));
        // Past the source's end the copy is short.
        uint64_t end0 = fs::file_size(path());
        uint64_t size1 = v1.size();
        // Asks for 8192 bytes where 4096 remain in the source; the result is the count really
        // copied.
        EXPECT_EQ(archive_io_copy_pages(a.get(), 0, end0, 1, size1 - 4096, 8192, nullptr), 4096);
        // Indexes start at 0, so the count of volumes is the first index not in use: with volumes
        // 0 to 2 it is 3.
        auto past = static_cast<uint32_t>(volume_files().size());
        EXPECT_EQ(archive_io_copy_pages(a.get(), past, 0, 1, 0, 4096, nullptr), AR_EINVAL);
        EXPECT_EQ(archive_io_copy_pages_completed(a.get()), 0);
        // The engine goes on writing after the copied bytes.
        put(a.get(), "more", more);
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(read_all(r.get(), "big", 1), data_);
    EXPECT_EQ(read_all(r.get(), "more", 1), more);
    // The same call on a read-only handle is refused for its mode.
    EXPECT_EQ(archive_io_copy_pages(r.get(), 0, 0, 1, 0, 4096, nullptr), AR_EACCESS);
}

TEST_F(QuillonIoCtxTest, InstalledHooksGetTheVolumeEntries)
{
    // Left over from any earlier run in the same process, these would upset the counts checked
    // below.
    g_calls.clear();
    g_completed = 0;
    g_hook_rc = 0;
    // The steps of make_volumes are repeated here because that helper opens the handle itself,
    // leaving no moment to install hooks first.
    Handle a(archive_alloc());
    // Installed before the open, as the backend does.
    ar_io_set_copy_pages_hooks(archive_get_io(a.get()), record_copy, record_completed);
    archive_set_split_size(a.get(), 2 << 20);
    ASSERT_EQ(archive_open(a.get(), dir(), name(), AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, nullptr), 0);
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
    put(a.get(), "big", data_);
    ASSERT_EQ(archive_commit(a.get()), 0);
    uint64_t end1 = fs::file_size(tmp() / "test.vlt.1");

    EXPECT_EQ(archive_io_copy_pages(a.get(), 1, end1, 2, 4096, 8192, nullptr), 8192);
    // Follows on from the 8192 bytes the hook claimed. The local file still ends at end1, so with
    // hooks in place an offset past that end is accepted, unlike in the test without them. Source
    // and destination are the same volume here.
    EXPECT_EQ(archive_io_copy_pages(a.get(), 1, end1 + 8192, 1, 0, 4096, nullptr), 4096);
    g_hook_rc = -VRX_EINVAL;
    ar_error e{};
    // The offset is end1 + 8192 + 4096. The caller gets the hook's code translated to an archive
    // code, while the error structure keeps the raw one.
    EXPECT_EQ(archive_io_copy_pages(a.get(), 1, end1 + 12288, 0, 0, 4096, &e), ar_vrx_error(-VRX_EINVAL));
    EXPECT_EQ(e.code, -VRX_EINVAL);
    ar_error_fini(&e);
    EXPECT_EQ(archive_io_copy_pages_completed(a.get()), 0);
    // Two copies that succeeded and the one refused.
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].dst, 1u);
    EXPECT_EQ(g_calls[0].src, 2u);
    EXPECT_EQ(g_calls[0].dst_off, end1);
    EXPECT_EQ(g_calls[0].src_off, 4096u);
    EXPECT_EQ(g_calls[0].len, 8192u);
    EXPECT_TRUE(g_calls[0].dst_open);
    EXPECT_EQ(g_calls[1].dst_off, end1 + 8192);
    EXPECT_EQ(g_calls[2].src, 0u);
    EXPECT_EQ(g_completed, 1);
    // The hook wrote nothing itself: the local file is unchanged.
    EXPECT_EQ(fs::file_size(tmp() / "test.vlt.1"), end1);

    ar_io_set_copy_pages_hooks(archive_get_io(a.get()), nullptr, nullptr);
    // With the hooks removed, completion still succeeds, and the unchanged counter shows that the
    // old hook was not called.
    EXPECT_EQ(archive_io_copy_pages_completed(a.get()), 0);
    EXPECT_EQ(g_completed, 1);
}
