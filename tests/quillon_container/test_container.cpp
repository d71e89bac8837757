// Container archives: the descriptor checks, the inner item's stream read
// as a file (holes as zeros) and the inner archive opened over it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../quillon_archive/archive_fixture.hpp"
#include "quillon.h"
#include "support/files.h"

namespace {

constexpr uint64_t kPage = 4096;

using qtest::Handle;

struct Dir {
    ar_io_dir *d = nullptr;
    ~Dir() { ar_io_dir_put(d); }
};

// The last field is the length of the item name, 3 for "qlf", and has to change with that text.
const ar_container_desc kDesc{"zolt.nfs.0", "Corvane Backup Gateway", "qlf", 3};

class Container : public ::testing::Test {
protected:
    vault_test::TempDir tmp{"container"};
    // Declared after tmp, so it is destroyed first: the directory reference goes before the
    // TempDir it was opened on.
    Dir dir;
    std::string inner;  // bytes of the inner archive's volume

    void SetUp() override
    {
        ASSERT_EQ(ar_io_open_local_dir(tmp.path().c_str(), nullptr, &dir.d, nullptr), 0);
        // Item a is 300000 bytes of pattern 1 with a hole over bytes 8192 to 73727. The first test
        // rebuilds that content byte by byte, so its numbers must follow this script.
        ASSERT_EQ(ar_fixture_build(dir.d, "inner.vlt",
                                   "slice full\nput a 300000 1\nput b 70000 2\nhole a 8192 65536\nfinish\ncommit\n",
                                   nullptr),
                  0);
        inner = vault_test::read_file(tmp / "inner.vlt");
        ASSERT_GT(inner.size(), 20 * kPage);
    }

    // An outer archive holding `inner` as item `item`, with a hole where
    // the inner volume holds a run of zero pages and `tail` bytes of
    // trailing hole.
    void make_outer(const char *type, const char *producer, const char *item, uint64_t tail = 0)
    {
        Handle a(archive_alloc());
        ASSERT_EQ(archive_open(a.get(), dir.d, "outer.vlt", AR_MODE_REWRITE, nullptr), 0);
        ASSERT_EQ(archive_set_meta(a.get(), 0, type), 0);
        ASSERT_EQ(archive_set_meta(a.get(), 5, producer), 0);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        ar_item *it = nullptr;
        ar_name n{item, std::strlen(item)};
        ASSERT_EQ(archive_item_open(a.get(), &n, 0, AR_ITEM_OPEN_CREATE | AR_ITEM_OPEN_RDWR, &it), 0);
        ar_stream *s = nullptr;
        ASSERT_EQ(archive_item_get_write_stream(it, 0, &s), 0);
        const std::string zero(kPage, '\0');
        // The last chunk may be shorter than a page: 10000 bytes would go as 4096, 4096 and 1808.
        for (uint64_t off = 0; off < inner.size(); off += kPage) {
            uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kPage, inner.size() - off));
            if (inner.compare(off, len, zero, 0, len) != 0) {  // zero pages stay holes
                ASSERT_EQ(archive_stream_write(s, off, inner.data() + off, len, 0), 0);
            }
        }
        // Zero pages skipped at the end and the tail were never written, so it is this call that
        // brings the stream to its full size; a tail of 3 pages adds 12288 bytes of hole.
        ASSERT_EQ(archive_stream_truncate(s, inner.size() + tail), 0);
        ASSERT_EQ(archive_stream_close(s), 0);
        ASSERT_EQ(archive_item_complete(it), 0);
        ASSERT_EQ(archive_item_close(it), 0);
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }

    Handle open_outer()
    {
        Handle a(archive_alloc());
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot
        // stand in a function that returns a Handle.
        EXPECT_EQ(archive_open(a.get(), dir.d, "outer.vlt", AR_MODE_READONLY, nullptr), 0);
        return a;
    }
};

TEST_F(Container, InnerArchiveOpensOverTheItemStream)
{
    make_outer("zolt.nfs.0", "Corvane Backup Gateway", "qlf", 3 * kPage);
    Handle outer = open_outer();
    ar_io_file *f = nullptr;
    ASSERT_EQ(ar_container_file_open(outer.get(), 0, &kDesc, &f), 0);
    EXPECT_EQ(ar_container_get_archive(f), outer.get());
    const ar_container_info *info = ar_container_get_info(f);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->size, inner.size() + 3 * kPage);
    EXPECT_NE(info->item_id, 0u);
    // Being read-only shows in the function table itself: the writing entries are null, so a
    // caller has to test them before use.
    EXPECT_EQ(f->pwrite, nullptr);
    EXPECT_EQ(f->pwritev, nullptr);
    EXPECT_EQ(f->trunc, nullptr);

    uint64_t size = 0;
    ASSERT_EQ(f->get_file_size(f, &size, nullptr), 0);
    EXPECT_EQ(size, info->size);
    ar_io_stat st{};
    ASSERT_EQ(f->stat(f, &st, nullptr), 0);
    EXPECT_EQ(st.size, size);
    // The octal mask picks the file type bits of the mode, and 0100000 is a regular file.
    EXPECT_EQ(st.mode & 0170000, 0100000u);
    EXPECT_EQ(st.file_id, info->item_id);

    // The whole stream, holes as zeros, in reads that straddle them.
    std::string got(size, 'x');
    // 12345 is not a multiple of 4096, so the reads begin and end inside pages. The loop advances
    // by what pread returned, which allows short reads, and the 'x' fill makes a hole that was
    // left unfilled show up as a difference.
    for (uint64_t off = 0; off < size;) {
        int n = f->pread(f, got.data() + off, 12345, off, nullptr);
        ASSERT_GT(n, 0) << off;
        off += static_cast<uint64_t>(n);
    }
    EXPECT_TRUE(got.compare(0, inner.size(), inner) == 0);
    EXPECT_EQ(got.substr(inner.size()), std::string(3 * kPage, '\0'));
    char past[16];
    // A read that starts exactly at the size is end of file: 0, not an error.
    EXPECT_EQ(f->pread(f, past, sizeof past, size, nullptr), 0);

    // The inner archive opens from it (and closes it) with its items.
    Handle in(archive_alloc());
    ASSERT_EQ(archive_open_single_file(in.get(), f, -1, 0), 0);
    ar_name a{"a", 1};
    ar_item *it = nullptr;
    ASSERT_EQ(archive_item_query(in.get(), &a, 0, &it), 1);
    ar_stream *s = nullptr;
    ASSERT_EQ(archive_item_get_read_stream(it, 0, &s), 0);
    ASSERT_EQ(archive_stream_get_size(s), 300000u);
    std::vector<uint8_t> data(300000);
    ASSERT_EQ(archive_stream_read_simple(s, 0, data.data(), 300000), 300000);
    // Bytes 8192 up to 73728 are the hole and must be zero; outside it the bytes come from the
    // fixture's generator for pattern 1.
    for (uint64_t i = 0; i < data.size(); i++) {
        uint8_t want = i >= 8192 && i < 8192 + 65536 ? 0 : ar_fixture_byte(1, i);
        ASSERT_EQ(data[i], want) << i;
    }
    archive_stream_close(s);
    archive_item_close(it);
    // The outer handle is declared before the inner one and so destroyed after it, which keeps the
    // stream's archive open for as long as the inner archive reads from it.
    EXPECT_EQ(archive_close(in.get(), nullptr), 0);
}

// One field differs per case. A wrong type or producer is an invalid argument, while a right pair
// without the item is not found.
TEST_F(Container, MismatchesAreRefusedAndOpenNothing)
{
    struct Case {
        const char *type, *producer, *item;
        int code;
    };
    const Case cases[] = {
        {"zolt.nimbus.0", "Corvane Backup Gateway", "qlf", AR_EINVAL},
        {"zolt.nfs.0", "Someone Else", "qlf", AR_EINVAL},
        {"zolt.nfs.0", "Corvane Backup Gateway", "qlg", AR_ENOTFOUND},
        // A longer name that starts with the item's is another item.
        {"zolt.nfs.0", "Corvane Backup Gateway", "qlf2", AR_ENOTFOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + "/" + c.producer + "/" + c.item);
        // On the first pass there is no file yet; remove then returns false instead of throwing.
        std::filesystem::remove(tmp / "outer.vlt");
        make_outer(c.type, c.producer, c.item);
        Handle outer = open_outer();
        // Starts as a non-null dummy, so the null check below proves that a refused open clears
        // the result itself.
        ar_io_file *f = reinterpret_cast<ar_io_file *>(1);
        EXPECT_EQ(ar_container_file_open(outer.get(), 0, &kDesc, &f), c.code);
        EXPECT_EQ(f, nullptr);
    }
}

TEST_F(Container, BadArgumentsAndOtherFiles)
{
    make_outer("zolt.nfs.0", "Corvane Backup Gateway", "qlf");
    Handle outer = open_outer();
    ar_io_file *f = nullptr;
    EXPECT_EQ(ar_container_file_open(nullptr, 0, &kDesc, &f), AR_EINVAL);
    EXPECT_EQ(ar_container_file_open(outer.get(), 0, nullptr, &f), AR_EINVAL);
    EXPECT_EQ(ar_container_file_open(outer.get(), 0, &kDesc, nullptr), AR_EINVAL);
    // The text still reads "qlf" here; the zero length alone makes the descriptor invalid.
    ar_container_desc empty = kDesc;
    empty.item_name_len = 0;
    EXPECT_EQ(ar_container_file_open(outer.get(), 0, &empty, &f), AR_EINVAL);
    Handle closed(archive_alloc());
    EXPECT_EQ(ar_container_file_open(closed.get(), 0, &kDesc, &f), AR_EINVAL);
    // A slice that does not exist has no item.
    EXPECT_EQ(ar_container_file_open(outer.get(), 7, &kDesc, &f), AR_ENOTFOUND);
    EXPECT_EQ(f, nullptr);

    ar_io_file *plain = nullptr;
    ASSERT_EQ(ar_io_open_local_file(tmp.file("inner.vlt").c_str(), 0, 0, &plain, nullptr), 0);
    EXPECT_EQ(ar_container_get_archive(plain), nullptr);
    EXPECT_EQ(ar_container_get_info(plain), nullptr);
    EXPECT_EQ(ar_container_get_archive(nullptr), nullptr);
    // No archive took this file over, so the test closes it itself.
    plain->close(plain, nullptr);
}

}  // namespace
