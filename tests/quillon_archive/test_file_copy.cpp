// archive_file_copy: never onto a volume of the archive itself, a copy cut
// off anywhere never opens as an older commit, and an archive of several
// volumes copies into one file that reads back equal.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ar_archive.h"
#include "ar_checks.h"
#include "archive_fixture.hpp"

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// A local file opened for writing under a wrapper W (its file and the file
// wrapped first, then the fields given), every slot but pwrite passed on.
template <class W, class... Fields>
W *open_wrapped(const fs::path &p, Fields... fields)
{
    ar_io_file *in = nullptr;
    EXPECT_EQ(ar_io_open_local_file(p.c_str(), O_RDWR | O_CREAT, 0, &in, nullptr), 0) << p;
    auto *x = new W{*in, in, fields...};
    forward_to_inner(x);
    x->f.trunc = [](ar_io_file *f, uint64_t s, ar_error *e) { return W::me(f)->inner->trunc(W::me(f)->inner, s, e); };
    x->f.sync = [](ar_io_file *f, int fl, ar_error *e) { return W::me(f)->inner->sync(W::me(f)->inner, fl, e); };
    return x;
}

// A local file whose writes stop at the nth one, which lands only its first
// half, as a copy killed in its middle leaves the file.
struct CutFile {
    ar_io_file f;
    ar_io_file *inner;
    int cut_at;  // 0: never
    int writes = 0;

    static CutFile *me(ar_io_file *f) { return reinterpret_cast<CutFile *>(f); }
    static ar_io_file *open(const fs::path &p, int cut_at)
    {
        auto *x = open_wrapped<CutFile>(p, cut_at);
        x->f.pwrite = [](ar_io_file *f, uint8_t lv, const void *b, uint32_t l, uint64_t o, ar_error *e) {
            CutFile *x = me(f);
            if (x->cut_at && ++x->writes >= x->cut_at) {
                if (x->writes == x->cut_at && l / 2)
                    x->inner->pwrite(x->inner, lv, b, l / 2, o, e);
                return -VRX_EIO;
            }
            return x->inner->pwrite(x->inner, lv, b, l, o, e);
        };
        return &x->f;
    }
};

// A local file on a disk with room for `room` bytes, whose writes land at
// most half of what they are given (as a write may): a write lands what
// fits and returns its count; once nothing fits, writes fail with no space
// left, as the system says it.
struct FillingFile {
    ar_io_file f;
    ar_io_file *inner;
    uint64_t room;

    static FillingFile *me(ar_io_file *f) { return reinterpret_cast<FillingFile *>(f); }
    static ar_io_file *open(const fs::path &p, uint64_t room)
    {
        auto *x = open_wrapped<FillingFile>(p, room);
        x->f.pwrite = [](ar_io_file *f, uint8_t lv, const void *b, uint32_t l, uint64_t o, ar_error *e) {
            FillingFile *x = me(f);
            if (!x->room)
                return ar_io_convert_sys_err(-ENOSPC, "pwrite", f->name, e);
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(l > 1 ? l / 2 : l, x->room));
            int w = x->inner->pwrite(x->inner, lv, b, n, o, e);
            if (w > 0)
                x->room -= static_cast<uint64_t>(w);
            return w;
        };
        return &x->f;
    }
};

class FileCopyTest : public QuillonArchiveTest {
protected:
    // Slices 1..n, each its own commit with item fk of `size` bytes; with
    // split, data goes on to further volumes every 1 MiB.  An empty
    // directory first.
    void make_slices(int n, size_t size, bool split = false)
    {
        empty_folder();
        Handle a(archive_alloc());
        if (split)
            archive_set_split_size(a.get(), 1 << 20);
        ASSERT_EQ(archive_open(a.get(), dir(), name(), AR_MODE_REWRITE, nullptr), 0);
        for (int k = 1; k <= n; k++) {
            ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
            put(a.get(), "f" + std::to_string(k), pattern(size, static_cast<uint32_t>(k)));
            ASSERT_EQ(archive_slice_finish(a.get()), 0);
        }
        // The newest commit, told from the older ones by its description.
        ASSERT_EQ(archive_set_meta(a.get(), kDescription, "newest"), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
    }
    static constexpr int kDescription = 2;
    // The copy into dst (cut at its nth write, 0: never) with small pieces.
    int copy_to(ar_io_file *dst, std::string *text = nullptr)
    {
        Handle a = open_archive(AR_MODE_READONLY);
        ar_file_copy_opts opts{4 * 4096, nullptr};
        ar_error e{};
        int rc = archive_file_copy(a.get(), dst, &opts, &e);
        if (text)
            *text = e.text ? e.text : "";
        ar_error_fini(&e);
        EXPECT_EQ(dst->close(dst, nullptr), 0);
        return rc;
    }
    // The archive in file `file` of the fixture's directory, read only: its
    // slices at the newest commit, 0 when refused, ~0 at an older commit.
    uint32_t slices_of(const std::string &file, Handle *out = nullptr)
    {
        Handle a(archive_alloc());
        if (archive_open(a.get(), dir(), file.c_str(), AR_MODE_READONLY, nullptr) != 0)
            return 0;
        const char *d = archive_get_meta(a.get(), kDescription);
        uint32_t n = d && std::string(d) == "newest" ? archive_get_slice_cnt(a.get()) : ~0u;
        if (out)
            *out = std::move(a);
        return n;
    }
    // copy.vlt holds the newest commit of make_slices(2, 3 MiB) whole, its
    // space accounted for.
    void copy_holds_two_slices()
    {
        Handle c;
        ASSERT_EQ(slices_of("copy.vlt", &c), 2u);
        for (int k = 1; k <= 2; k++)
            EXPECT_EQ(read_all(c.get(), "f" + std::to_string(k), static_cast<uint32_t>(k)),
                      pattern(3 << 20, static_cast<uint32_t>(k)))
                << k;
        ar_space_usage_opts so{};
        EXPECT_EQ(archive_validate_space_usage(c.get(), &so), 0);
    }
};

// The copy refuses every name of every volume: by its own path, another
// path, a symbolic and a hard link; nothing of the archive is changed.
TEST_F(FileCopyTest, OntoAVolumeOfTheArchiveIsRefused)
{
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "two volumes" : "one volume");
        make_slices(2, split ? (3 << 20) : (100 << 10), split);
        const fs::path last = split ? tmp() / "test.vlt.1" : path();
        ASSERT_TRUE(fs::exists(last));
        fs::create_symlink(tmp() / "test.vlt", tmp() / "link.vlt");
        fs::create_hard_link(last, tmp() / "hard.vlt");
        const std::string vol0 = bytes_of(path()), vol_last = bytes_of(last);
        for (const fs::path &dst : {path(), tmp() / "." / "test.vlt", tmp() / "link.vlt", tmp() / "hard.vlt"}) {
            SCOPED_TRACE(dst);
            ar_io_file *f = nullptr;
            ASSERT_EQ(ar_io_open_local_file(dst.c_str(), O_RDWR | O_CREAT, 0, &f, nullptr), 0);
            std::string text;
            EXPECT_EQ(copy_to(f, &text), AR_EINVAL);
            EXPECT_NE(text.find("of the archive itself"), std::string::npos) << text;
            EXPECT_TRUE(bytes_of(path()) == vol0);
            EXPECT_TRUE(bytes_of(last) == vol_last);
        }
        EXPECT_EQ(slices_of(name()), 2u);
    }
}

// A copy cut off at any write leaves a file that is refused or opens at the
// newest commit, never at one of the older ones whose headers the volume
// still holds; the whole copy reads back equal.
TEST_F(FileCopyTest, CutCopyNeverOpensAsAnOlderCommit)
{
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "two volumes" : "one volume");
        make_slices(4, split ? (600 << 10) : (40 << 10), split);
        ASSERT_EQ(fs::exists(tmp() / "test.vlt.1"), split);
        int cut = 1;
        for (;; cut++) {
            fs::remove(tmp() / "copy.vlt");
            if (copy_to(CutFile::open(tmp() / "copy.vlt", cut)) == 0)
                break;
            const uint32_t n = slices_of("copy.vlt");
            EXPECT_TRUE(n == 0 || n == 4) << "cut at write " << cut << ": opens with " << int(n) << " slices";
            ASSERT_LT(cut, 10000);
        }
        EXPECT_GT(cut, 10) << "too few writes to cut";
        Handle c;
        ASSERT_EQ(slices_of("copy.vlt", &c), 4u);
        for (int k = 1; k <= 4; k++)
            EXPECT_EQ(read_all(c.get(), "f" + std::to_string(k), static_cast<uint32_t>(k)),
                      pattern(split ? (600 << 10) : (40 << 10), static_cast<uint32_t>(k)))
                << k;
    }
}

// An archive of several volumes lands in the one file, which lists and
// reads back equal, holds no further volume and validates page by page.
TEST_F(FileCopyTest, TwoVolumesCopyIntoOneFile)
{
    make_slices(2, 3 << 20, true);
    ASSERT_TRUE(fs::exists(tmp() / "test.vlt.1"));
    uint64_t volumes = 0;
    for (auto &e : fs::directory_iterator(tmp()))
        volumes += fs::file_size(e.path());
    ASSERT_EQ(copy_to(CutFile::open(tmp() / "copy.vlt", 0)), 0);
    EXPECT_FALSE(fs::exists(tmp() / "copy.vlt.1"));
    // Unused space stays out: the volumes' pages and one commit more.
    EXPECT_LE(fs::file_size(tmp() / "copy.vlt"), volumes + 16 * 4096);
    copy_holds_two_slices();
    ar_io_file *f = nullptr;
    ASSERT_EQ(ar_io_open_local_file((tmp() / "copy.vlt").c_str(), O_RDONLY, 0, &f, nullptr), 0);
    EXPECT_EQ(archive_validate_pages(0, f, nullptr, nullptr), 0);
    f->close(f, nullptr);
}

// Writes that land only part of their bytes are written on: with room
// enough the copy is whole; on a disk that fills, the copy fails with the
// cause the next write gives (no space left), not as a short write.
TEST_F(FileCopyTest, ShortWritesAreWrittenOnUntilTheDiskSaysWhy)
{
    make_slices(2, 100 << 10);
    ASSERT_EQ(copy_to(FillingFile::open(tmp() / "copy.vlt", ~0ull)), 0);
    EXPECT_EQ(slices_of("copy.vlt"), 2u);

    fs::remove(tmp() / "copy.vlt");
    std::string text;
    EXPECT_EQ(copy_to(FillingFile::open(tmp() / "copy.vlt", 64 << 10), &text), AR_ENOSPC);
    EXPECT_EQ(text, std::strerror(ENOSPC));
}

// A copy of several volumes ends at the commit its handle loaded and adds
// one of its own.  With a page of the newest commit's state map damaged, a
// handle reads the commit before, which counts one volume: its copy would
// pass for the archive without the newest commit, and is refused.  With one of its
// unused-extent map damaged, the newest commit loads: the copy is whole
// and its free space, rebuilt, passes the space check.
TEST_F(FileCopyTest, NewestCommitDamagedIsNotCopiedAsAnOlderOne)
{
    make_slices(2, 3 << 20, true);
    const std::string sound = file_bytes();
    for (const uint8_t tree : {4, 6}) {  // state map, unused-extent map
        SCOPED_TRACE(static_cast<int>(tree));
        // Its newest leaf (the tree in the top byte of the tag, the commit
        // in the low three): both maps are written whole by every commit.
        size_t leaf = std::string::npos;
        uint32_t newest = 0;
        for (size_t off = 0; off + 4096 <= sound.size(); off += 4096) {
            uint32_t tag = 0;
            std::memcpy(&tag, sound.data() + off + 12, 4);
            if (sound[off + 4] == 3 && tag >> 24 == tree && (tag & 0xFFFFFF) >= newest)
                newest = tag & 0xFFFFFF, leaf = off;
        }
        ASSERT_NE(leaf, std::string::npos);
        std::string bytes = sound;
        bytes[leaf + 200] ^= 1;
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes;
        fs::remove(tmp() / "copy.vlt");
        std::string text;
        const int rc = copy_to(CutFile::open(tmp() / "copy.vlt", 0), &text);
        if (tree == 4) {
            EXPECT_EQ(rc, AR_EINCONSISTENT);
            EXPECT_NE(text.find("cannot be loaded: state_map page " + std::to_string(leaf / 4096) + " is damaged"),
                      std::string::npos)
                << text;
            continue;
        }
        ASSERT_EQ(rc, 0) << text;
        copy_holds_two_slices();
    }
}

}  // namespace
