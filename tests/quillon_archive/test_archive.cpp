// Archive engine: round trips on real files, slices, crash and refusal
// safety, encryption, fault injection.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ar_archive.h"
#include "ar_checks.h"
#include "archive_fixture.hpp"

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// Round trip: data item, sparse item, a link; lists as the tools read them.
TEST_F(QuillonArchiveTest, RoundTripWithHolesAndLists)
{
    Handle a = open_archive(AR_MODE_REWRITE);
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
    // The size is 3 MiB plus 1234 bytes, 3,146,962 in all, so the item ends in a partial 4096-byte
    // page and read_all has to give back a tail that is no round number.
    std::vector<uint8_t> data = pattern(3 * 1048576 + 1234, 1);
    put(a.get(), "dir/data", data);
    {
        ar_item *it = nullptr;
        ar_stream *s = nullptr;
        ar_name n = nm("dir/sparse");
        ASSERT_EQ(archive_item_open(a.get(), &n, 5, 0x42, &it), 0);
        ASSERT_EQ(archive_item_get_write_stream(it, 0, &s), 0);
        std::vector<uint8_t> head = pattern(4096, 2), mid = pattern(10000, 3);
        ASSERT_EQ(archive_stream_write(s, 0, head.data(), 4096, 0), 0);
        // Nothing is written between 4096 and 2 MiB, so that range becomes the first hole. The
        // truncate below then moves the end to 5 MiB, past the last written byte at 2,107,152,
        // which makes the second, trailing hole. The reads further down depend on both.
        ASSERT_EQ(archive_stream_write(s, 2 << 20, mid.data(), 10000, 0), 0);
        ASSERT_EQ(archive_stream_truncate(s, 5 << 20), 0);
        ASSERT_EQ(archive_stream_close(s), 0);
        const char uv[] = "user value";
        // The length leaves out the terminating zero: 10 bytes are stored, and the stream
        // information and the item list below both report 10.
        ASSERT_EQ(archive_item_set_user_value(it, ar_buf{uv, sizeof uv - 1}), 0);
        ASSERT_EQ(archive_item_complete(it), 0);
        ASSERT_EQ(archive_item_close(it), 0);
    }
    // The first name passed to archive_item_link is the new one, the second the existing item.
    // Here s is an ar_name; the stream called s above lived only in the inner block.
    ar_name d = nm("alias"), s = nm("dir/data");
    ASSERT_EQ(archive_item_link(a.get(), &d, &s), 0);
    ASSERT_EQ(archive_slice_finish(a.get()), 0);
    ASSERT_EQ(archive_close(a.get(), nullptr), 0);

    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(archive_get_slice_cnt(r.get()), 1u);
    EXPECT_EQ(read_all(r.get(), "dir/data", 1), data);
    EXPECT_EQ(read_all(r.get(), "alias", 1), data);

    ar_item *it = nullptr;
    ar_stream *st = nullptr;
    ar_name sp = nm("dir/sparse");
    // A query answers 1 when it finds the item, whereas the calls that just succeed answer 0. A
    // missing name gives AR_ENOTFOUND, as later tests check.
    ASSERT_EQ(archive_item_query(r.get(), &sp, AR_SLICE_LAST, &it), 1);
    ASSERT_EQ(archive_item_get_read_stream(it, 0, &st), 0);
    ASSERT_EQ(archive_item_close(it), 0);  // the stream outlives the item
    EXPECT_EQ(archive_stream_get_size(st), 5u << 20);
    std::vector<uint8_t> buf(1 << 20);
    uint32_t count = 0;
    // Each row is one read of up to 1 MiB. A read stops where data turns into a hole or back, and
    // AR_EHOLE puts the length of the hole in count. Row two: the hole left is 2,097,152 - 4096 =
    // 2,093,056 bytes, more than asked for, so count is 1,048,576. Row three starts at 1,052,672
    // and has 1,044,480 left before the data at 2 MiB. A read at the very end succeeds with count
    // 0.
    struct Step {
        uint64_t off;
        int rc;
        uint32_t count;
    } steps[] = {
        {0, 0, 4096},                                   // data up to the first hole
        {4096, AR_EHOLE, (2u << 20) - 4096 > (1u << 20) ? 1u << 20 : (2u << 20) - 4096},
        {(1u << 20) + 4096, AR_EHOLE, (1u << 20) - 4096},  // hole length to the next data
        {2u << 20, 0, 10000},
        {(2u << 20) + 10000, AR_EHOLE, 1u << 20},       // trailing hole, bounded by len
        {5u << 20, 0, 0},                               // end
    };
    for (auto &step : steps) {
        SCOPED_TRACE(step.off);
        EXPECT_EQ(archive_stream_read(st, step.off, buf.data(), 1 << 20, &count), step.rc);
        EXPECT_EQ(count, step.count);
    }
    // Unlike archive_stream_read, the simple read goes across the edge of a hole and counts its
    // zeros: of the 200 bytes from 4000 on, 96 are the end of the head and 104 come from the hole,
    // so buf[150] has to be 0.
    EXPECT_EQ(archive_stream_read_simple(st, 4000, buf.data(), 200), 200);
    std::vector<uint8_t> head = pattern(4096, 2);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 96), std::vector<uint8_t>(head.begin() + 4000, head.end()));
    EXPECT_EQ(buf[150], 0);
    const ar_stream_info *si = archive_stream_get_info(st);
    EXPECT_EQ(si->type, 5);
    EXPECT_EQ(std::string(static_cast<const char *>(si->user_val), si->user_val_size), "user value");
    EXPECT_EQ(archive_stream_close(st), 0);

    // Item list: names in order, with sizes, holes and links.
    ar_item_list_req req{};
    // Both bounds name the last slice, so the list shows the archive as that slice sees it. The
    // same request carries the position from start to next and has to be released after the loop,
    // whichever way the loop ended.
    req.first_slice = req.last_slice = AR_SLICE_LAST;
    req.flags = AR_LIST_SHOW_INCOMPLETE;
    std::vector<std::string> names;
    for (int rc = ar_item_list_start(r.get(), &req); rc > 0; rc = ar_item_list_next(&req)) {
        names.emplace_back(req.entry.name, req.entry.name_len);
        if (names.back() == "dir/sparse") {
            EXPECT_EQ(req.entry.size, 5u << 20);
            // What was not written counts as hole: 5,242,880 - 4096 - 10,000 = 5,228,784 bytes,
            // the two holes together.
            EXPECT_EQ(req.entry.holes_size, (5u << 20) - 4096 - 10000);
            EXPECT_EQ(req.entry.user_val_size, 10u);
            ar_item *byinfo = nullptr;
            ASSERT_EQ(archive_item_open_by_info(r.get(), &req.entry, &byinfo), 0);
            EXPECT_EQ(archive_item_get_info(byinfo)->type, 5);
            archive_item_close(byinfo);
            // The streams of an entry hang in a red-black tree inside the request, so the node is
            // used before the next call moves the request on. This item has its one stream under
            // id 0.
            rb_node *n = rb_first(&req.entry.streams);
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(rb_entry(n, ar_item_list_stream, node)->stream_id, 0u);
        } else {
            EXPECT_TRUE(req.entry.has_links);
        }
    }
    ar_item_list_release(&req);
    // The list comes in name order, not in the order of creation, which was dir/data, dir/sparse,
    // alias.
    EXPECT_EQ(names, (std::vector<std::string>{"alias", "dir/data", "dir/sparse"}));

    ar_item_versions_req vr{};
    vr.name = nm("dir/data");
    // Start gives 1 for the first version and next gives 0 at the end: one slice was written, so
    // the item has a single version.
    ASSERT_EQ(ar_item_list_versions_start(r.get(), &vr), 1);
    EXPECT_EQ(vr.version.slice_id, 1u);
    EXPECT_EQ(vr.version.size, data.size());
    EXPECT_EQ(ar_item_list_versions_next(&vr), 0);
    ar_item_list_versions_release(&vr);

    ar_item *di = nullptr;
    ASSERT_EQ(archive_item_query(r.get(), &s, 1, &di), 1);
    // Links are listed by item id, not by name, so the id is copied out while the item is still
    // open. Both names then come back, the one first put and the one linked, since neither is the
    // main one.
    uint64_t id = archive_item_get_info(di)->item_id;
    archive_item_close(di);
    ar_item_link_req lr{};
    std::vector<std::string> linked;
    for (int rc = ar_item_link_list_start(r.get(), id, 1, &lr); rc > 0; rc = ar_item_link_list_next(&lr))
        linked.emplace_back(lr.name.ptr, lr.name.len);
    ar_item_link_list_release(&lr);
    EXPECT_EQ(linked, (std::vector<std::string>{"alias", "dir/data"}));
}

// Incremental slice: each slice reads its own state; changes are listed.
TEST_F(QuillonArchiveTest, IncrementalSliceViewsAndChanges)
{
    std::vector<uint8_t> v1 = pattern(2 << 20, 7), patch = pattern(5000, 8);
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put(a.get(), "keep", v1);
        put(a.get(), "gone", pattern(100, 9));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_slice_create_ex(a.get(), AR_SLICE_INC, AR_SLICE_INC, 0, nullptr, 0), 0);
        // The patch goes in at offset 1 MiB of an item of 2 MiB, so slice 2 must read the old
        // bytes on both sides of it. v2 below is built the same way, from v1 with 5000 bytes
        // replaced.
        put(a.get(), "keep", patch, 1 << 20, false);
        ar_name g = nm("gone"), l = nm("link"), k = nm("keep");
        ASSERT_EQ(archive_item_del(a.get(), &g, false), 0);
        ASSERT_EQ(archive_item_link(a.get(), &l, &k), 0);
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    std::vector<uint8_t> v2 = v1;
    std::copy(patch.begin(), patch.end(), v2.begin() + (1 << 20));
    EXPECT_EQ(read_all(r.get(), "keep", 1), v1);
    EXPECT_EQ(read_all(r.get(), "keep", 2), v2);
    EXPECT_EQ(read_all(r.get(), "gone", 1), pattern(100, 9));
    ar_item *it = nullptr;
    ar_name g = nm("gone"), l = nm("link");
    // Names belong to slices as data does: the one removed in slice 2 is missing there but was
    // just read through slice 1, and the link made in slice 2 does not show in slice 1.
    EXPECT_EQ(archive_item_query(r.get(), &g, 2, &it), AR_ENOTFOUND);
    EXPECT_EQ(archive_item_query(r.get(), &l, 1, &it), AR_ENOTFOUND);
    EXPECT_EQ(read_all(r.get(), "link", 2), v2);
    uint32_t found = 0;
    // The range query reports which slice holds the name: of slices 1 to the last, only slice 1
    // still has "gone", so found becomes 1.
    EXPECT_EQ(archive_item_query_slice_range(r.get(), &g, 1, AR_SLICE_LAST, &found), 0);
    EXPECT_EQ(found, 1u);

    ar_slice rec{};
    ASSERT_EQ(archive_slice_query(r.get(), 2, &rec), 1);
    EXPECT_EQ(rec.type, AR_SLICE_INC);
    // Slice 2 put no new item, so the one counted as added is the new name "link"; the patched
    // "keep" is the one changed and "gone" the one removed.
    EXPECT_EQ(rec.items_added, 1u);
    EXPECT_EQ(rec.items_changed, 1u);
    EXPECT_EQ(rec.items_removed, 1u);
    EXPECT_NE(rec.ftime, 0u);

    ar_stream *newer = open_read(r.get(), "keep", 2), *older = open_read(r.get(), "keep", 1);
    ar_extent ext[100];
    // The return value is the number of extents filled in. Comparing slice 2 with slice 1 gives
    // exactly the patch, 5000 bytes from 1,048,576 on, not rounded out to whole pages.
    ASSERT_EQ(archive_stream_get_changes(newer, older, 0, 2 << 20, ext, 100), 1);
    EXPECT_EQ(ext[0].start, 1u << 20);
    EXPECT_EQ(ext[0].length, 5000u);
    // Without an older stream: the allocated ranges.
    ASSERT_EQ(archive_stream_get_changes(newer, nullptr, 0, 2 << 20, ext, 100), 1);
    EXPECT_EQ(ext[0].length, 2u << 20);
    archive_stream_close(newer);
    archive_stream_close(older);

    ar_slice_list sl{};
    // The walk starts at the last slice and goes down, so the ids come back as 2, then 1.
    sl.flags = AR_SLICE_LIST_NEWEST_FIRST;
    sl.start_id = AR_SLICE_LAST;
    std::vector<uint32_t> ids;
    for (int rc = ar_slice_list_start(r.get(), &sl); rc > 0; rc = ar_slice_list_next(&sl))
        ids.push_back(sl.slice.id);
    ar_slice_list_release(&sl);
    EXPECT_EQ(ids, (std::vector<uint32_t>{2, 1}));
}

// Removing the full slice folds what the incremental one still sees into it.
TEST_F(QuillonArchiveTest, SliceRemovalKeepsLaterViews)
{
    Handle a = open_archive(AR_MODE_REWRITE);
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
    put(a.get(), "base", pattern(70000, 1));
    ASSERT_EQ(archive_slice_finish(a.get()), 0);
    // The incremental slice does not touch "base", so its bytes are held by slice 1 alone. This is
    // what the removal below has to carry over.
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
    put(a.get(), "new", pattern(10, 2));
    ASSERT_EQ(archive_slice_finish(a.get()), 0);
    uint32_t removed = 0;
    ASSERT_EQ(archive_slice_rm_first(a.get(), &removed, nullptr), 0);
    EXPECT_EQ(removed, 1u);
    ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    Handle r = open_archive(AR_MODE_READONLY);
    // One slice is left, yet it keeps its number: the reads below still ask for slice 2. Code that
    // holds a slice id must not expect the ids to move down after a removal.
    EXPECT_EQ(archive_get_slice_cnt(r.get()), 1u);
    EXPECT_EQ(read_all(r.get(), "base", 2), pattern(70000, 1));
    EXPECT_EQ(read_all(r.get(), "new", 2), pattern(10, 2));
}

// Name operations of the slice tests: put N, link D S, rename D S, rm N,
// rmr N (with what is below it), commit.  A put writes data.
void run_ops(archive *a, const std::vector<std::string> &ops, const std::vector<uint8_t> &data)
{
    // The ASSERT macros return from this function only, so a caller has to wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop at a failed operation.
    for (const std::string &op : ops) {
        std::istringstream in(op);
        std::string verb, x, y;
        in >> verb >> x >> y;
        // An operation with one operand leaves y empty, and "commit" leaves both empty; the
        // branches below use ny only for the two verbs that take a source name.
        ar_name nx = nm(x), ny = nm(y);
        if (verb == "put") {
            ASSERT_NO_FATAL_FAILURE(put(a, x, data));
        } else if (verb == "link" || verb == "rename") {
            // Link and rename take the same arguments, the new name first, so one call serves
            // both: "rename y x" gives nx = y and ny = x, and x becomes y.
            ASSERT_EQ((verb == "link" ? archive_item_link : archive_item_rename)(a, &nx, &ny), 0) << op;
        } else if (verb == "rm" || verb == "rmr") {
            ASSERT_EQ(archive_item_del(a, &nx, verb == "rmr"), 0) << op;
        } else {
            // Whatever matched no branch above runs as a commit, so a new verb needs its own
            // branch before this one.
            ASSERT_EQ(archive_commit(a), 0) << op;
        }
    }
}

// An item the slice made goes with the last name that carries it there, and
// not before: a link or a rename keeps it, a removal of its directory takes
// every name.  What goes is not counted; what stays reads back.
TEST_F(QuillonArchiveTest, ItemMadeAndRemovedInOneSliceGoesWithItsLastName)
{
    // Each row runs in a single slice of a new archive. The rows with a commit in the middle
    // matter because the item has then been stored before its name goes, so the removal has to
    // undo committed state and not just pending writes.
    const struct {
        const char *what;
        std::vector<std::string> ops;  // put N, link D S, rename D S, rm N, rmr N, commit
        std::vector<std::string> left;  // names that read back its data
    } cases[] = {
        {"removed", {"put x", "rm x"}, {}},
        {"removed after a commit", {"put x", "commit", "rm x"}, {}},
        {"removed and put again", {"put x", "rm x", "put x", "rm x", "put x"}, {"x"}},
        {"a link stays", {"put x", "link y x", "commit", "rm x"}, {"y"}},
        {"both names removed", {"put x", "link y x", "rm x", "rm y"}, {}},
        {"renamed, then removed", {"put x", "rename y x", "rm y"}, {}},
        {"renamed stays", {"put x", "rename y x", "commit"}, {"y"}},
        {"directory removed", {"put d", "put d/x", "link d/y d/x", "rm d", "put d", "rmr d"}, {}},
        {"directory removed, a link outside stays", {"put d", "put d/x", "link e d/x", "rmr d"}, {"e"}},
    };
    const std::vector<uint8_t> data = pattern(300000, 7);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the second row would open the archive the first one left and add its slice
        // to it, and the space figures below would no longer be those of one row.
        std::filesystem::remove(path());
        Handle a = open_archive(AR_MODE_REWRITE);
        // With autocommit off, commits come only from the row and from the end of the test;
        // otherwise "removed" and "removed after a commit" could not be told apart.
        archive_set_autocommit(a.get(), false);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        ASSERT_NO_FATAL_FAILURE(run_ops(a.get(), c.ops, data));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
        // The writer is gone before the reader opens, so what follows is read from the file and
        // not from the writer's memory.
        a.reset();
        Handle r = open_archive(AR_MODE_READONLY);
        for (const std::string &n : c.left)
            EXPECT_TRUE(read_all(r.get(), n, AR_SLICE_LAST) == data) << n;
        // No row leaves more than one item, so the user space is either 0 or the 300,000 bytes of
        // one put. An item that two names shared still counts once, and bytes of a dropped item
        // that were still counted would show here.
        EXPECT_EQ(archive_get_space_usage(r.get()).user, c.left.empty() ? 0 : data.size());
        EXPECT_EQ(archive_validate_orphan_exts(0, r.get()), 0);
        EXPECT_EQ(archive_validate_user_size(r.get()), 0);
    }
}

// The version a slice made of an older item goes the same way, and the
// older versions stay: the archive is the one whose slice only did what
// leaves the same names, in its data and in the slice's user size.
TEST_F(QuillonArchiveTest, SliceVersionOfOlderItemGoesWithItsLastName)
{
    // The ops column is run in slice 2 of one archive and the same column in slice 2 of another,
    // and the figures of the two must agree. In "a link keeps it", the put through x changes the
    // item that y names too, so after rm x the result is that of renaming x to y and writing y.
    const struct {
        const char *what;
        std::vector<std::string> ops, same;  // slice 2's operations, and those of the archive they equal
        std::vector<std::string> left;      // names of slice 2 that read back its data
    } cases[] = {
        {"rewritten, then removed", {"put x", "rm x"}, {"rm x"}, {}},
        {"rewritten, committed, removed", {"put x", "commit", "put x", "commit", "rm x"}, {"rm x"}, {}},
        {"removed, put again", {"put x", "rm x", "put x"}, {"rm x", "put x"}, {"x"}},
        {"renamed, rewritten, removed", {"rename y x", "put y", "rm y"}, {"rm x"}, {}},
        {"a link keeps it", {"link y x", "put x", "rm x"}, {"rename y x", "put y"}, {"y"}},
        {"its directory removed", {"put d", "put d/x", "rmr d"}, {"put d", "rmr d"}, {}},
    };
    // The older and the newer version are both 3 MiB, so a mix-up shows in the bytes and not in
    // the size. The 15,000-byte item sits beside them in slice 1, and its bytes have to survive
    // whatever slice 2 does.
    const std::vector<uint8_t> older = pattern(3 << 20, 1), small = pattern(15000, 2), newer = pattern(3 << 20, 3);
    // The bytes of data the archive holds, and the user size recorded for slice 2: the two values
    // in which a dropped version that was not fully taken back would show.
    struct Figures {
        uint64_t data, user2;
    };
    // The result goes out through a pointer because the ASSERT macros need a function returning
    // void. Slice 1 is the same in every build: x, d/x and small. Only the operations of slice 2
    // differ.
    auto build = [&](const std::vector<std::string> &ops, Figures *out) {
        std::filesystem::remove(path());
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_autocommit(a.get(), false);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        ASSERT_NO_FATAL_FAILURE(put(a.get(), "x", older));
        ASSERT_NO_FATAL_FAILURE(put(a.get(), "d/x", older));
        ASSERT_NO_FATAL_FAILURE(put(a.get(), "small", small));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
        ASSERT_NO_FATAL_FAILURE(run_ops(a.get(), ops, newer));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
        a.reset();
        Handle r = open_archive(AR_MODE_READONLY);
        ar_slice rec{};
        ASSERT_EQ(archive_slice_query(r.get(), 2, &rec), 1);
        *out = {archive_get_space_usage(r.get()).data, rec.user_size};
        // Slice 1 reads as it was written.
        EXPECT_TRUE(read_all(r.get(), "x", 1) == older);
        EXPECT_TRUE(read_all(r.get(), "d/x", 1) == older);
        EXPECT_TRUE(read_all(r.get(), "small", 1) == small);
        EXPECT_EQ(validate_all(r.get()), "");
        EXPECT_EQ(archive_validate_orphan_exts(0, r.get()), 0);
        EXPECT_EQ(archive_validate_user_size(r.get()), 0);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Figures same{}, got{};
        // The reference archive is built first and the row's own second, since both use the same
        // path: the reads of c.left below must find the archive made by c.ops.
        ASSERT_NO_FATAL_FAILURE(build(c.same, &same));
        ASSERT_NO_FATAL_FAILURE(build(c.ops, &got));
        {
            Handle r = open_archive(AR_MODE_READONLY);
            for (const std::string &n : c.left)
                EXPECT_TRUE(read_all(r.get(), n, 2) == newer) << n;
        }
        EXPECT_EQ(got.data, same.data);
        EXPECT_EQ(got.user2, same.user2);
        // Slice 2 counts only what its surviving names hold: one name left gives 3,145,728 bytes,
        // none gives 0, although slice 1 keeps its 3 MiB versions in either case.
        EXPECT_EQ(got.user2, c.left.size() * newer.size());
    }
}

// A read stream reads the version it opened on when a remove, an undo or a
// put over it changes the name, through the commits and writes that follow;
// the pages only that version named become reusable after the last of its
// streams closes, and an archive left by a writer killed with the stream
// open frees them too.  Bytes appended to the version it reads show.
TEST_F(QuillonArchiveTest, ReadStreamKeepsTheVersionARemoveDrops)
{
    // Rows of 3 << 19 bytes (1,572,864) are large enough for the growth check in reuses; those of
    // 100,000 or 0 bytes run the same steps without it. Every row closes all its streams by its
    // last operation, which the reuse check after the loop relies on. In the two rows with a kill,
    // only a close follows it, so the expected bytes at the end are also those of the copy.
    const struct {
        const char *what;
        size_t size;  // of slice 2's version; 0: none, the stream opens slice 1's through slice 2's view
        // open S (and read half), read S (all of it), close S (after
        // reading it all), grow (a write stream appends to x, its bytes left
        // unstored), put (700,000 new bytes into x), rm x, undo x (its
        // slice's version), commit, compact, fill (a new 2 MiB item), kill
        // (the volume as a writer killed now leaves it)
        std::vector<std::string> ops;
    } cases[] = {
        {"read on", 3 << 19, {"open A", "rm", "close A"}},
        {"a commit in between", 3 << 19, {"open A", "rm", "commit", "close A"}},
        {"freed space written meanwhile", 3 << 19,
         {"open A", "rm", "commit", "commit", "commit", "fill", "commit", "commit", "fill", "close A"}},
        {"two streams", 3 << 19,
         {"open A", "open B", "rm", "commit", "close A", "commit", "commit", "fill", "commit", "close B"}},
        {"closed after the other writes", 3 << 19,
         {"open A", "rm", "fill", "commit", "commit", "commit", "fill", "commit", "close A"}},
        {"a packed small version", 100000, {"open A", "rm", "commit", "commit", "commit", "fill", "close A"}},
        {"compacted meanwhile", 3 << 19, {"open A", "rm", "commit", "compact", "fill", "close A"}},
        {"killed with the stream open", 3 << 19, {"open A", "rm", "commit", "commit", "kill", "close A"}},
        {"written on until the remove", 3 << 19, {"open A", "grow", "rm", "read A", "commit", "commit", "close A"}},
        {"undone", 3 << 19, {"open A", "undo", "commit", "commit", "fill", "close A"}},
        {"put over the older slice's version", 0, {"open A", "put", "read A", "commit", "commit", "fill", "close A"}},
        {"put over", 3 << 19, {"open A", "put", "read A", "commit", "commit", "commit", "fill", "close A"}},
        {"two streams, put over", 3 << 19,
         {"open A", "open B", "put", "commit", "close A", "commit", "commit", "fill", "commit", "close B"}},
        {"put over, compacted meanwhile", 3 << 19, {"open A", "put", "commit", "compact", "fill", "close A"}},
        {"put over, killed with the stream open", 3 << 19, {"open A", "put", "commit", "commit", "kill", "close A"}},
        {"written on, then put over", 3 << 19, {"open A", "grow", "put", "read A", "commit", "commit", "close A"}},
        {"put over the older slice's version, undone", 0, {"open A", "put", "undo", "commit", "fill", "close A"}},
        {"put over, undone", 3 << 19, {"open A", "put", "undo", "commit", "commit", "commit", "fill", "close A"}},
        {"undone without a version of its slice", 0, {"open A", "undo", "read A", "commit", "close A"}},
    };
    // The versions all differ in length as well as in bytes: 1 MiB for the older one, 700,000 for
    // a put over it, 1,572,864 or 100,000 for the newer. A stream that moved to another version is
    // therefore caught by its size already.
    const std::vector<uint8_t> older = pattern(1 << 20, 1), fill = pattern(2 << 20, 5), other = pattern(700000, 6);
    const fs::path killed = tmp() / "killed.vlt";
    // Once the freed version's pages are reusable, a put of its size barely
    // grows the volume.
    auto reuses = [&](archive *a, size_t n, const char *what) {
        // The first commit records the pages as freed, and two more have to follow before they may
        // be written again, so three are needed before the size is taken.
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(archive_commit(a), 0);
        const uint64_t before = fs::file_size(path());
        ASSERT_NO_FATAL_FAILURE(put(a, what, pattern(n, 9)));
        ASSERT_EQ(archive_commit(a), 0);
        // A small version's pages are as many as a commit's own.
        if (n >= (1u << 20)) {
            // Half the size of the new item is allowed as growth: for 1,572,864 bytes that is
            // 786,432, enough for what the commits add, but not for an item written wholly at the
            // end of the file.
            EXPECT_LT(fs::file_size(path()), before + n / 2) << what;
        }
    };
    // A row that fails ends there, the others run.
    auto run = [&](const auto &c) {
        fs::remove(path());
        // The copy made by "kill" must not be left over from an earlier row, because its mere
        // existence tells the end of this lambda that the row had a kill.
        fs::remove(killed);
        const std::vector<uint8_t> newer = pattern(c.size, 3);
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_autocommit(a.get(), false);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        ASSERT_NO_FATAL_FAILURE(put(a.get(), "x", older));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
        // A row of size 0 leaves x alone in slice 2. Its streams, though opened through slice 2,
        // then read the version of slice 1 and must name that slice, hence want_slice 1.
        if (c.size) {
            ASSERT_NO_FATAL_FAILURE(put(a.get(), "x", newer));
        }
        // What the streams read (the version they opened, and its slice),
        // and what the name reads in slice 2 (none once removed).
        std::vector<uint8_t> want = c.size ? newer : older;
        const uint32_t want_slice = c.size ? 2 : 1;
        // Two expectations run side by side from here: want is what the open streams read,
        // name_reads what the name x reads in slice 2. They start equal and part at the first put,
        // rm or undo, which change name_reads only.
        std::optional<std::vector<uint8_t>> name_reads = want;
        // Appends to slice 2's version show in its streams until a change
        // of another kind.
        bool follows = c.size != 0;
        std::map<std::string, ar_stream *> open;
        ar_item *grower = nullptr;
        ar_stream *growing = nullptr;
        int fills = 0;
        // The stream's size, information and bytes are those of the version
        // it opened, at every read.
        auto read_whole = [&](ar_stream *s, size_t from) {
            // Size and information are asked for again at each read, not just after the open,
            // since an operation in between could have changed what the stream points to.
            EXPECT_EQ(archive_stream_get_size(s), want.size());
            const ar_stream_info *info = archive_stream_get_info(s);
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(info->slice_id, want_slice);
            EXPECT_EQ(info->size, want.size());
            std::vector<uint8_t> got(want.size() - from);
            ASSERT_EQ(archive_stream_read_simple(s, from, got.data(), static_cast<uint32_t>(got.size())),
                      static_cast<int>(got.size()));
            EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + static_cast<long>(from)));
        };
        for (const std::string &op : c.ops) {
            SCOPED_TRACE(op);
            // For an operation without a space, find gives npos: the verb is then the whole text,
            // and npos + 1 wraps to 0, so s is the whole text as well. The verbs without an
            // operand do not use s.
            const std::string verb = op.substr(0, op.find(' ')), s = op.substr(op.find(' ') + 1);
            if (verb == "open") {
                ASSERT_NE(open[s] = open_read(a.get(), "x", 2), nullptr);
                // Only the second half is read at the open, from 786,432 on for the large rows, so
                // the first half is read for the first time after the name has changed.
                ASSERT_NO_FATAL_FAILURE(read_whole(open[s], want.size() / 2));
            } else if (verb == "read") {
                ASSERT_NO_FATAL_FAILURE(read_whole(open[s], 0));
            } else if (verb == "close") {
                // The last read comes just before the close, after all the commits and fills of
                // the row: had the pages of the version been given to another item too early, the
                // bytes would differ here.
                ASSERT_NO_FATAL_FAILURE(read_whole(open[s], 0));
                EXPECT_EQ(archive_stream_close(open[s]), 0);
                open.erase(s);
            } else if (verb == "grow") {
                ar_name n = nm("x");
                const std::vector<uint8_t> more = pattern(300000, 4);
                ASSERT_EQ(archive_item_open(a.get(), &n, 0, AR_ITEM_OPEN_RDWR, &grower), 0);
                ASSERT_EQ(archive_item_get_write_stream(grower, 0, &growing), 0);
                // The append starts where the name ends now, so 1,572,864 bytes become 1,872,864.
                // Item and stream stay open until the loop is over, so that the operations after
                // it meet a writer whose bytes are still unstored.
                ASSERT_EQ(archive_stream_write(growing, name_reads->size(), more.data(), more.size(), 0), 0);
                name_reads->insert(name_reads->end(), more.begin(), more.end());
                if (follows)
                    want = *name_reads;
            } else if (verb == "put") {
                // Only name_reads takes the new bytes; want stays, because streams opened before
                // the put must go on with the version they had.
                ASSERT_NO_FATAL_FAILURE(put(a.get(), "x", other));
                name_reads = other;
                follows = false;
                EXPECT_TRUE(read_all(a.get(), "x", 2) == other);
            } else if (verb == "rm") {
                ar_name n = nm("x");
                ASSERT_EQ(archive_item_del(a.get(), &n, false), 0);
                // An empty name_reads means that the name is gone: from here to the checks after
                // the reopen, opening x in slice 2 must give no stream.
                name_reads.reset();
                follows = false;
                EXPECT_EQ(open_read(a.get(), "x", 2), nullptr);
            } else if (verb == "undo") {
                ar_name n = nm("x");
                ar_item *it = nullptr;
                ASSERT_EQ(archive_item_open(a.get(), &n, 0, AR_ITEM_OPEN_RDWR, &it), 0);
                // Undo drops what slice 2 did to x, so the name reads the version of slice 1
                // again, whether slice 2 had a version of its own or, in the rows of size 0, none.
                ASSERT_EQ(archive_item_undo(it), 0);
                ASSERT_EQ(archive_item_close(it), 0);
                name_reads = older;
                follows = false;
                EXPECT_TRUE(read_all(a.get(), "x", 2) == older);
            } else if (verb == "commit") {
                ASSERT_EQ(archive_commit(a.get()), 0);
            } else if (verb == "compact") {
                ASSERT_EQ(archive_compact(a.get()), 0);
            } else if (verb == "fill") {
                ASSERT_NO_FATAL_FAILURE(put(a.get(), "f" + std::to_string(fills++), fill));
            } else {
                // Copying the file while the writer still has it open catches what a writer that
                // stopped here would leave. The writer itself goes on and is checked first; the
                // copy takes its place only after it has closed.
                fs::copy_file(path(), killed);
            }
        }
        // The writer opened by "grow" is closed here, the stream before its item. Until then it
        // holds on to a version that may have lost its name, and the reuse check below needs that
        // version released.
        if (growing) {
            EXPECT_EQ(archive_stream_close(growing), 0);
            EXPECT_EQ(archive_item_close(grower), 0);
        }
        ASSERT_NO_FATAL_FAILURE(reuses(a.get(), newer.size(), "after"));
        EXPECT_EQ(validate_all(a.get()), "");
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
        a.reset();
        // In a row with a kill the copy replaces the volume, so all the checks below run on the
        // state at the kill and not on the one the writer closed properly. The writer has to be
        // gone before the rename.
        const bool was_killed = fs::exists(killed);
        if (was_killed)
            fs::rename(killed, path());
        // Opened for writing although most of what follows reads, because after a kill the reuse
        // check puts a new item into this archive.
        Handle r = open_archive(AR_MODE_REWRITE);
        archive_set_autocommit(r.get(), false);
        EXPECT_EQ(validate_all(r.get()), "");
        EXPECT_EQ(archive_validate_orphan_exts(0, r.get()), 0);
        EXPECT_EQ(archive_validate_user_size(r.get()), 0);
        EXPECT_TRUE(read_all(r.get(), "x", 1) == older);
        if (name_reads) {
            EXPECT_TRUE(read_all(r.get(), "x", 2) == *name_reads);
        } else {
            EXPECT_EQ(open_read(r.get(), "x", 2), nullptr);
        }
        for (int i = 0; i < fills; i++)
            EXPECT_TRUE(read_all(r.get(), "f" + std::to_string(i), 2) == fill) << i;
        // The next writer of the slice left unfinished reuses the pages.
        if (was_killed) {
            ASSERT_NO_FATAL_FAILURE(reuses(r.get(), newer.size(), "after the kill"));
        }
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run(c);
    }
}

// A slice removal moves a version into the slice over it: a stream open on
// it reads it on there, and names that slice; one whose version went with
// the slice fails its reads with "not found", never reading another one.
TEST_F(QuillonArchiveTest, ReadStreamFollowsItsVersionThatASliceRemovalMoves)
{
    // The two versions differ in length, 1,048,576 against 600,000 bytes, so the size a stream
    // reports tells which one it reads.
    const std::vector<uint8_t> older = pattern(1 << 20, 1), newer = pattern(600000, 2);
    Handle a = open_archive(AR_MODE_REWRITE);
    archive_set_autocommit(a.get(), false);
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
    ASSERT_NO_FATAL_FAILURE(put(a.get(), "x", older));
    ASSERT_NO_FATAL_FAILURE(put(a.get(), "y", older));
    ASSERT_EQ(archive_slice_finish(a.get()), 0);
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
    ASSERT_NO_FATAL_FAILURE(put(a.get(), "y", newer));
    ASSERT_EQ(archive_slice_finish(a.get()), 0);
    ASSERT_EQ(archive_commit(a.get()), 0);
    // x's version of slice 1 seen from slice 2, and y's of slice 1 and 2.
    ar_stream *moved = open_read(a.get(), "x", 2), *gone = open_read(a.get(), "y", 1),
              *kept = open_read(a.get(), "y", 2);
    ASSERT_TRUE(moved && gone && kept);
    // Slice 2 has no x of its own, so x's version moves into it; y has one there, so nothing sees
    // the y of slice 1 any more and it goes with the slice. The three streams cover the version
    // moved, the one dropped and the one left in place.
    ASSERT_EQ(archive_slice_rm(a.get(), 1, nullptr), 0);
    ASSERT_EQ(archive_commit(a.get()), 0);
    const struct {
        ar_stream *s;
        const std::vector<uint8_t> *bytes;  // none: not found
        uint32_t slice;
    } streams[] = {{moved, &older, 2}, {gone, nullptr, 0}, {kept, &newer, 2}};
    for (const auto &st : streams) {
        SCOPED_TRACE(st.slice);
        // The buffer starts at the larger size and is cut to the expected one before the full
        // read, so that the comparison covers exactly the bytes of the version.
        std::vector<uint8_t> got(older.size());
        if (!st.bytes) {
            EXPECT_EQ(archive_stream_read_simple(st.s, 0, got.data(), 4096), AR_ENOTFOUND);
        } else {
            EXPECT_EQ(archive_stream_get_size(st.s), st.bytes->size());
            EXPECT_EQ(archive_stream_get_info(st.s)->slice_id, st.slice);
            got.resize(st.bytes->size());
            EXPECT_EQ(archive_stream_read_simple(st.s, 0, got.data(), static_cast<uint32_t>(got.size())),
                      static_cast<int>(got.size()));
            EXPECT_TRUE(got == *st.bytes);
        }
        // Closing succeeds for the stream whose version is gone too; the caller still has to close
        // it.
        EXPECT_EQ(archive_stream_close(st.s), 0);
    }
    EXPECT_EQ(validate_all(a.get()), "");
}

// Append mode leaves every byte on disk as it was; rewrite reuses space.
TEST_F(QuillonArchiveTest, AppendNeverRewritesAndRewriteReusesSpace)
{
    {
        Handle a = open_archive(AR_MODE_APPEND);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put(a.get(), "one", pattern(300000, 1));
        // This commit fixes the bytes that have to stay. The removal, the second put and the
        // finish after it may only add behind them.
        ASSERT_EQ(archive_commit(a.get()), 0);
        std::string before = file_bytes();
        ar_name n = nm("one");
        ASSERT_EQ(archive_item_del(a.get(), &n, false), 0);
        put(a.get(), "two", pattern(300000, 2));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
        std::string after = file_bytes();
        // The comparison below takes the first before.size() bytes of the new file, so the file
        // has to have grown for it to prove anything; growth alone also shows that the later
        // changes went to disk.
        ASSERT_GT(after.size(), before.size());
        EXPECT_EQ(after.compare(0, before.size(), before), 0);
    }
    fs::remove(path());
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put(a.get(), "big", pattern(2 << 20, 3));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        // A second full slice, not an incremental one: it does not look through to slice 1, so
        // removing that slice leaves "big" with no reader and its 2 MiB can be freed.
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put(a.get(), "small", pattern(10, 3));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_slice_rm(a.get(), 1, nullptr), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);  // frees the big segments
        // Reusable once two later commits are durable: the headers before
        // the newest stay whole.
        ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        uint64_t size = fs::file_size(path());
        const ar_space_usage freed = archive_get_space_usage(a.get());
        EXPECT_GE(freed.unused + freed.deallocated, 2u << 20);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put(a.get(), "again", pattern(2 << 20, 4));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
        // The new item is 2 MiB and random, so if it had all gone to the end of the file the
        // growth would exceed the 1 MiB allowed here.
        EXPECT_LT(fs::file_size(path()), size + (1 << 20));
        Handle r = open_archive(AR_MODE_READONLY);
        EXPECT_EQ(read_all(r.get(), "again", AR_SLICE_LAST), pattern(2 << 20, 4));
        EXPECT_EQ(read_all(r.get(), "small", 2), pattern(10, 3));
    }
}

TEST_F(QuillonArchiveTest, ReadOnlyRefusesChanges)
{
    // The archive needs an item "a" for the refusals to mean something: the removal must fail
    // because of the mode and not because the name is missing.
    make_fixture("slice full\nput a 100 1\nfinish\n");
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(archive_get_mode(r.get()), AR_MODE_READONLY);
    ar_item *it = nullptr;
    ar_name n = nm("a");
    EXPECT_EQ(archive_set_meta(r.get(), 0, "x"), AR_EACCESS);
    EXPECT_EQ(archive_slice_create(r.get(), AR_SLICE_FULL), AR_EACCESS);
    EXPECT_EQ(archive_item_open(r.get(), &n, 0, 0x42, &it), AR_EACCESS);
    EXPECT_EQ(archive_item_del(r.get(), &n, false), AR_EACCESS);
    EXPECT_EQ(archive_commit(r.get()), AR_EACCESS);
    // Taken after the refused calls and compared after the close, this shows that closing a
    // read-only archive writes nothing, even when changes were tried on it.
    std::string before = file_bytes();
    EXPECT_EQ(archive_close(r.get(), nullptr), 0);
    EXPECT_EQ(file_bytes(), before);
}

// Runs the round trip once for each compression level given in the INSTANTIATE line below, on the
// same fixture as the other tests; GetParam() is the level.
class CompressionLevels : public QuillonArchiveTest, public ::testing::WithParamInterface<int> {};

TEST_P(CompressionLevels, CompressionAndDedupRoundTrip)
{
    Handle a = open_archive(AR_MODE_REWRITE);
    ASSERT_EQ(archive_set_compr_lvl(a.get(), static_cast<uint8_t>(GetParam())), 0);
    ASSERT_EQ(archive_set_dedup(a.get(), 1), 0);
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
    std::vector<uint8_t> text(3 << 20);
    // The phrase has 20 characters with its trailing space, so i % 20 stays within it and the
    // terminating zero is not copied. 3 MiB of this repeat shrinks to very little.
    for (size_t i = 0; i < text.size(); i++)
        text[i] = "the quick brown fox "[i % 20];
    // Random bytes do not compress, so the two copies put below test deduplication alone. The
    // limit after the close is 1.5 MiB: a second stored copy would bring the random data to 2 MiB,
    // and uncompressed text would take 3 MiB.
    std::vector<uint8_t> rnd = pattern(1 << 20, 5);
    put(a.get(), "text", text);
    put(a.get(), "r1", rnd);
    put(a.get(), "r2", rnd);
    ASSERT_EQ(archive_slice_finish(a.get()), 0);
    ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    // Compressed text plus one stored copy of the random megabyte.
    EXPECT_LT(fs::file_size(path()), (1u << 20) + (1u << 19));
    Handle r = open_archive(AR_MODE_READONLY);
    // The level was set on the writer's handle only, so finding it here shows that it is stored in
    // the archive.
    EXPECT_EQ(archive_get_compr_lvl(r.get()), GetParam());
    EXPECT_EQ(read_all(r.get(), "text", 1), text);
    EXPECT_EQ(read_all(r.get(), "r2", 1), rnd);
}

INSTANTIATE_TEST_SUITE_P(LowAndHigh, CompressionLevels, ::testing::Values(1, 3));

TEST_F(QuillonArchiveTest, EncryptedArchiveNeedsTheRightPassword)
{
    const std::string secret = "SECRET-PLAINTEXT-MARKER-0123456789";
    std::vector<uint8_t> data;
    // 2000 copies of the 34-character marker make 68,000 bytes. The same marker also serves as
    // item name and as metadata, so one search of the file covers content, names and metadata
    // together.
    for (int i = 0; i < 2000; i++)
        data.insert(data.end(), secret.begin(), secret.end());
    for (const char *alg : {"aes-256-gcm", "aes-128-cbc"}) {
        SCOPED_TRACE(alg);
        fs::remove(path());
        {
            Handle a = open_archive(AR_MODE_REWRITE);
            // Algorithm and password are set before the metadata, the slice and the item, so that
            // nothing carrying the marker is stored before encryption is on.
            ASSERT_EQ(archive_encr_set_alg(a.get(), archive_encr_alg_from_str(alg)), 0);
            ASSERT_EQ(archive_encr_set_passwd(a.get(), "", "right horse"), 0);
            ASSERT_EQ(archive_set_meta(a.get(), 1, secret.c_str()), 0);
            ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
            put(a.get(), secret, data);
            ASSERT_EQ(archive_slice_finish(a.get()), 0);
            ASSERT_EQ(archive_close(a.get(), nullptr), 0);
        }
        // Only the first 12 characters are searched for, so a marker cut by a page or block
        // boundary after them is still found.
        EXPECT_EQ(file_bytes().find(secret.substr(0, 12)), std::string::npos);
        Handle r = open_archive(AR_MODE_READONLY);
        EXPECT_NE(archive_encr_get_alg(r.get()), 0);
        ar_item *it = nullptr;
        ar_name n = nm(secret);
        // An encrypted archive opens without a password and tells its algorithm, but items cannot
        // be looked up: the query asks for the password with AR_EPASSWORD. A wrong one gives
        // AR_EACCESS and leaves the handle usable, so the right one works on it right after.
        EXPECT_EQ(archive_item_query(r.get(), &n, 1, &it), AR_EPASSWORD);
        EXPECT_EQ(archive_encr_use_passwd(r.get(), "", "wrong horse", 1), AR_EACCESS);
        EXPECT_STREQ(archive_get_io_error(r.get())->text, "invalid password");
        EXPECT_EQ(archive_encr_use_passwd(r.get(), "", "right horse", 1), 0);
        EXPECT_EQ(read_all(r.get(), secret, 1), data);
        EXPECT_EQ(std::string(archive_get_meta(r.get(), 1)), secret);
    }
    // A name that is not known gives 255 and not a negative error, so callers have to test for
    // that value.
    EXPECT_EQ(archive_encr_alg_from_str("aes-512-gcm"), 255);
    EXPECT_STREQ(archive_encr_alg_get_str(AR_ENCR_DEFAULT), "aes-256-gcm");
}

TEST_F(QuillonArchiveTest, InjectedReopenThenSuccessAndCancel)
{
    make_fixture("slice full\nput a 100000 1\nfinish\n");
    setenv("QUILLON_FAULTS", "open:1:-5013:2", 1);
    // With this setting the first two opens must ask for a retry and the third must work. Each try
    // takes a newly allocated handle, as the one of a failed open is not used again.
    int results[3];
    for (int &rc : results) {
        Handle a(archive_alloc());
        rc = archive_open(a.get(), dir(), name(), AR_MODE_READONLY, nullptr);
    }
    EXPECT_EQ(results[0], AR_EREOPEN);
    EXPECT_EQ(results[1], AR_EREOPEN);
    EXPECT_EQ(results[2], 0);

    // This replaces the setting for open, so the archive opens normally and only the stream read
    // is affected.
    setenv("QUILLON_FAULTS", "stream_read:1:0:1:20000", 1);
    Handle r = open_archive(AR_MODE_READONLY);
    ar_stream *s = open_read(r.get(), "a", 1);
    // The start value 1 is not what the test expects, so a result that was not stored by the
    // reader cannot pass for a cancelled read.
    std::atomic<int> rc{1};
    auto t0 = std::chrono::steady_clock::now();
    std::thread reader([&] {
        std::vector<uint8_t> buf(100);
        uint32_t count = 0;
        rc = archive_stream_read(s, 0, buf.data(), 100, &count);
    });
    // The 50 ms give the reader thread time to get into its read, so that the cancel from this
    // thread meets a read in progress. The read must then end well before its delay is over, hence
    // the limit on the elapsed time below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    archive_cancel(r.get());
    reader.join();
    // The environment belongs to the whole process, so the setting is cleared before later tests
    // run, but only after the reader thread has been joined.
    unsetenv("QUILLON_FAULTS");
    EXPECT_EQ(rc.load(), AR_ECANCELED);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    archive_stream_close(s);
}

// A process killed between the index and the header of a commit, and a
// torn tail, both leave the last committed state.
TEST_F(QuillonArchiveTest, KilledMidCommitKeepsLastCommit)
{
    make_fixture("slice full\nput kept 200000 1\nfinish\n");
    int pipefd[2];
    // The pipe is made before the fork so that both processes share it; the child uses it to tell
    // that everything before its commit is done.
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set in the child only, after the fork, so the parent's own opens and commits further
        // down run without the delay.
        setenv("QUILLON_FAULTS", "commit_header:1:0:1:60000", 1);
        archive *a = archive_alloc();
        if (archive_open(a, dir(), name(), AR_MODE_REWRITE, nullptr) == 0 &&
            archive_slice_create(a, AR_SLICE_INC) == 0) {
            put(a, "lost", pattern(3 << 20, 2));
            ar_name n = nm("kept");
            archive_item_del(a, &n, false);
            archive_slice_finish(a);
            char c = 1;
            (void)!write(pipefd[1], &c, 1);
            archive_commit(a);  // sleeps before writing the header
        }
        // Reached only when the child was not killed. _exit skips the cleanup of the test program
        // that the child copied, and the normal exit makes the WIFSIGNALED check in the parent
        // fail.
        _exit(3);
    }
    // With its own copy of the write end closed, the parent's read returns 0 if the child dies
    // before it writes; with the copy left open it would wait forever.
    close(pipefd[1]);
    char c = 0;
    ASSERT_EQ(read(pipefd[0], &c, 1), 1);
    close(pipefd[0]);
    // The byte comes just before the commit, so the parent waits a little longer for the child to
    // store the index and reach the pause before the header.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The size includes what the killed child had written without a header to make it valid.
    // waitpid has returned by now, so the file no longer changes.
    uint64_t grown = fs::file_size(path());

    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(archive_get_slice_cnt(r.get()), 1u);
    EXPECT_EQ(read_all(r.get(), "kept", 1), pattern(200000, 1));
    archive_close(r.get(), nullptr);

    // A torn header page at the end: a partial page of garbage.
    {
        std::ofstream f(path(), std::ios::binary | std::ios::app);
        f << std::string(1000, 'x');
    }
    // A writer, too, has to find the last valid commit behind the leftover index and the 1000
    // bytes of garbage, and then add a commit that later readers take as the newest.
    Handle w = open_archive(AR_MODE_REWRITE);
    EXPECT_EQ(read_all(w.get(), "kept", 1), pattern(200000, 1));
    ASSERT_EQ(archive_slice_create(w.get(), AR_SLICE_INC), 0);
    put(w.get(), "after", pattern(10, 4));
    ASSERT_EQ(archive_slice_finish(w.get()), 0);
    ASSERT_EQ(archive_close(w.get(), nullptr), 0);
    EXPECT_GT(fs::file_size(path()), grown);
    Handle r2 = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(read_all(r2.get(), "after", 2), pattern(10, 4));
    EXPECT_EQ(read_all(r2.get(), "kept", 2), pattern(200000, 1));
}

// Writes refused by a protecting layer or cut short by a size limit leave
// the archive at its last commit.
TEST_F(QuillonArchiveTest, RefusedWritesLoseNothing)
{
    make_fixture("slice full\nput kept 50000 1\nfinish\n");
    uint64_t size = fs::file_size(path());
    // One row refuses writes with an error, the other lets them through up to a size. The limit is
    // 8292 bytes above the present size: two pages and 100 bytes, so the write that meets it is
    // cut inside a page.
    struct Case {
        const char *what;
        int write_rc;  // 0: short write at the limit
        uint64_t limit;
    } cases[] = {{"write protection", -VRX_EACCESS, 0}, {"size limit", 0, size + 8192 + 100}};
    for (auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        // Declared before the archive handle, the limiting directory is destroyed after it, so the
        // archive does not outlive the directory it writes through. The check at the end of the
        // loop reads through the plain dir() instead.
        LimitDir ld(dir(), cs.write_rc, cs.limit);
        Handle a(archive_alloc());
        ASSERT_EQ(archive_open(a.get(), ld.dir, name(), AR_MODE_REWRITE, nullptr), 0);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
        ar_item *it = nullptr;
        ar_stream *s = nullptr;
        ar_name n = nm("big");
        ASSERT_EQ(archive_item_open(a.get(), &n, 0, 0x42, &it), 0);
        ASSERT_EQ(archive_item_get_write_stream(it, 0, &s), 0);
        std::vector<uint8_t> data = pattern(3 << 20, 9);
        int rc = archive_stream_write(s, 0, data.data(), static_cast<uint32_t>(data.size()), 0);
        // A refused write may show at once, at the close of the stream or only when the archive
        // closes, since data can wait in memory. The first error is kept in rc; when the write has
        // failed already, the stream is still closed but its result is not used.
        if (!rc)
            rc = archive_stream_close(s);
        else
            archive_stream_close(s);
        archive_item_close(it);
        int crc = archive_close(a.get(), nullptr);
        EXPECT_TRUE(rc < 0 || crc < 0);
        // Which call reports the failure is left open, but the code is not: the directory's own
        // error as translated by ar_vrx_error, or AR_ENOSPC for the short write.
        EXPECT_EQ(cs.write_rc ? ar_vrx_error(cs.write_rc) : AR_ENOSPC, rc < 0 ? rc : crc);
        Handle r = open_archive(AR_MODE_READONLY);
        EXPECT_EQ(archive_get_slice_cnt(r.get()), 1u);
        EXPECT_EQ(read_all(r.get(), "kept", 1), pattern(50000, 1));
    }
}

TEST_F(QuillonArchiveTest, FixtureBuilderScript)
{
    make_fixture("slice full\nput a 5000 3\nhole a 1000 2000\nput b 10 4\nuval b hello\n"
                 "incomplete c\nput c 7 5\nfinish\nslice inc\nrm b\nlink l a\nsize a 9000\nfinish\n");
    Handle r = open_archive(AR_MODE_READONLY);
    std::vector<uint8_t> a = pattern(5000, 3);
    // "hole a 1000 2000" takes an offset and a length: bytes 1000 to 2999 read as zeros.
    std::fill(a.begin() + 1000, a.begin() + 3000, 0);
    EXPECT_EQ(read_all(r.get(), "a", 1), a);
    // "size a 9000" adds 4000 zero bytes to the 5000. It comes after the link in the script and is
    // read back through l, so a change made through one name has to show through the other.
    a.resize(9000, 0);
    EXPECT_EQ(read_all(r.get(), "l", 2), a);
    ar_item *it = nullptr;
    ar_name b = nm("b"), c = nm("c");
    EXPECT_EQ(archive_item_query(r.get(), &b, 2, &it), AR_ENOTFOUND);
    // An item marked incomplete is still found by a query; only the flag in its information tells
    // that it was not finished.
    ASSERT_EQ(archive_item_query(r.get(), &c, 1, &it), 1);
    EXPECT_FALSE(archive_item_get_info(it)->complete);
    archive_item_close(it);
}

// A damaged tree table (checksum not recomputed) makes the open fall back
// to the commit before; with every table damaged nothing opens.
TEST_F(QuillonArchiveTest, DamagedIndexPageIsReported)
{
    // The explicit commit in the middle of the script gives the file two states: the first has
    // slice 1 only, the last has both. The damage below hits the newest one, so there is an older
    // one to go back to.
    make_fixture("slice full\nput a 5000 3\nfinish\ncommit\nslice inc\nput b 10 4\nfinish\n");
    const std::string orig = file_bytes();
    std::string bytes = orig;
    bytes[bytes.size() - 2 * 4096 + 100] ^= 0x5a;  // the table just before the final header
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes;
    {
        Handle r = open_archive(AR_MODE_READONLY);
        EXPECT_EQ(read_all(r.get(), "a", 1), pattern(5000, 3));
        EXPECT_EQ(archive_get_slice_cnt(r.get()), 1u);
    }
    // Starting again from the undamaged bytes matters, because changing the same byte twice with
    // the same mask would restore the table before the final header.
    bytes = orig;
    // Pages are 4096 bytes, and the byte at offset 4 tells their kind, 2 for a tree table, which
    // is also how note_pages picks them out. The test is <= so that the last page is looked at as
    // well.
    for (size_t off = 0; off + 4096 <= bytes.size(); off += 4096)
        if (bytes[off + 4] == 2)
            bytes[off + 100] ^= 0x5a;
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes;
    Handle a(archive_alloc());
    EXPECT_EQ(archive_open(a.get(), dir(), name(), AR_MODE_READONLY, nullptr), AR_EINCONSISTENT);
}

TEST_F(QuillonArchiveTest, ObjectStorageRoundTrip)
{
    fs::path root = tmp() / "bucket";
    fs::create_directories(root);
    std::string rs = root.string();
    // The root parameter points the object store at a folder in the test's temporary directory, so
    // the round trip runs on local files.
    ar_io_nimbus_param p[] = {{"root", rs.c_str()}};
    ar_io_dir *nd = nullptr;
    ar_error e{};
    ASSERT_EQ(ar_io_open_nimbus_dir(2, p, 1, "container", &nd, &e), 0) << (e.text ? e.text : "");
    ASSERT_EQ(ar_fixture_build(nd, "obj.vlt", "slice full\nput x 300000 6\nhole x 4096 8192\nfinish\n", &e), 0);
    Handle r(archive_alloc());
    ASSERT_EQ(archive_open(r.get(), nd, "obj.vlt", AR_MODE_READONLY, &e), 0);
    std::vector<uint8_t> x = pattern(300000, 6);
    std::fill(x.begin() + 4096, x.begin() + 4096 + 8192, 0);
    EXPECT_EQ(read_all(r.get(), "x", 1), x);
    // The archive is closed by hand because its handle goes only at the end of the scope, after
    // the reference to the directory it reads from has been given back on the next line.
    archive_close(r.get(), nullptr);
    ar_io_dir_put(nd);
    ar_error_fini(&e);
}

}  // namespace

namespace {

// An append-mode archive keeps every commit: open_at reads an older one,
// and a single file opens without a directory.
TEST_F(QuillonArchiveTest, OpenAtOlderCommitAndSingleFile)
{
    {
        Handle a = open_archive(AR_MODE_APPEND);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put(a.get(), "first", pattern(1000, 1));
        ASSERT_EQ(archive_commit(a.get()), 0);
    }
    // A commit ends with its header page, so the file size now minus 4096 is the place of that
    // header, which is how archive_open_at is told below which commit to open.
    uint64_t first_end = fs::file_size(path());
    {
        Handle a = open_archive(AR_MODE_APPEND);
        // No slice is created here: the first block left its slice unfinished, and the new writer
        // goes on in it. This is also why both items are read through slice 1.
        put(a.get(), "second", pattern(1000, 2));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
    }
    Handle old(archive_alloc());
    ASSERT_EQ(archive_open_at(old.get(), dir(), name(), AR_MODE_READONLY | AR_MODE_FLAG_TOOL, 0, first_end - 4096,
                              nullptr),
              0);
    // The mode reported is the plain one, without the tool flag passed to the open.
    EXPECT_EQ(archive_get_mode(old.get()), AR_MODE_READONLY);
    EXPECT_EQ(read_all(old.get(), "first", 1), pattern(1000, 1));
    ar_item *it = nullptr;
    ar_name s = nm("second");
    EXPECT_EQ(archive_item_query(old.get(), &s, 1, &it), AR_ENOTFOUND);
    // At that commit the slice had not been finished yet; the finish belongs to the later one, so
    // the older view must show it as open.
    EXPECT_TRUE(archive_slice_unfinished(old.get()));
    Handle bad(archive_alloc());
    // An offset where no commit ends is refused as not found and does not lead to the nearest
    // commit.
    EXPECT_EQ(archive_open_at(bad.get(), dir(), name(), AR_MODE_READONLY, 0, 4096, nullptr), AR_ENOTFOUND);

    ar_io_file *f = nullptr;
    ar_error e{};
    ASSERT_EQ(ar_io_open_local_file(path().c_str(), 0, 0, &f, &e), 0);
    Handle single(archive_alloc());
    ASSERT_EQ(archive_open_single_file(single.get(), f, -1, 0), 0);  // the archive owns f now
    EXPECT_EQ(read_all(single.get(), "second", 1), pattern(1000, 2));
    EXPECT_EQ(archive_close(single.get(), nullptr), 0);
    ar_error_fini(&e);

    // Opened for writing there, the archive is truncated to that commit.
    archive_close(old.get(), nullptr);
    Handle w(archive_alloc());
    ASSERT_EQ(archive_open_at(w.get(), dir(), name(), AR_MODE_APPEND | AR_MODE_FLAG_TOOL, 0, first_end - 4096, nullptr),
              0);
    EXPECT_EQ(archive_get_mode(w.get()), AR_MODE_APPEND);
    // The cut happens in the open itself, before anything is put: the second commit is gone from
    // the file at this point, as the last check of the test confirms. A caller who only wants to
    // look at an old commit has to open it read-only.
    EXPECT_EQ(fs::file_size(path()), first_end);
    put(w.get(), "third", pattern(1000, 3));
    ASSERT_EQ(archive_slice_finish(w.get()), 0);
    ASSERT_EQ(archive_close(w.get(), nullptr), 0);
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(read_all(r.get(), "third", 1), pattern(1000, 3));
    EXPECT_EQ(archive_item_query(r.get(), &s, 1, &it), AR_ENOTFOUND);
}

}  // namespace

#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace {

// Returns the key as PEM text, the private key without encryption or the public half, in the form
// the archive's key functions take.
std::string pem_of(EVP_PKEY *k, bool priv)
{
    BIO *b = BIO_new(BIO_s_mem());
    if (priv)
        PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PUBKEY(b, k);
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // The pointer from BIO_get_mem_data belongs to the BIO, so the bytes are copied before it is
    // freed; they are not zero-terminated, hence the explicit length.
    std::string s(p, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

// Users listed by name; a private key opens what its public key wrapped.
TEST_F(QuillonArchiveTest, EncryptionUsersAndKeys)
{
    // Only the public half of the first key is given to the archive. The second is a valid key
    // that was not added, so its refusal below is not one of a malformed key.
    EVP_PKEY *key = EVP_RSA_gen(2048), *other = EVP_RSA_gen(2048);
    ASSERT_TRUE(key && other);
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        ASSERT_EQ(archive_encr_set_alg(a.get(), AR_ENCR_DEFAULT), 0);
        ASSERT_EQ(archive_encr_set_passwd(a.get(), "alice", "pw-a"), 0);
        ASSERT_EQ(archive_encr_set_passwd(a.get(), "bob", "pw-b"), 0);
        ASSERT_EQ(archive_encr_set_pub_keys(a.get(), pem_of(key, false).c_str()), 0);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put(a.get(), "x", pattern(5000, 1));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    ar_encr_user_iter it{};
    std::vector<std::string> users;
    // The names are listed before any password or key has been given, so they can be read by
    // whoever can open the file.
    for (int rc = archive_encr_user_list_start(r.get(), &it); rc > 0; rc = archive_encr_user_list_next(&it))
        users.emplace_back(it.name);
    archive_encr_user_list_release(&it);
    EXPECT_EQ(users, (std::vector<std::string>{"alice", "bob"}));
    // Bob's password is valid in this archive but not under the name alice, so a password counts
    // only together with its user.
    EXPECT_EQ(archive_encr_use_passwd(r.get(), "alice", "pw-b", 1), AR_EACCESS);
    EXPECT_EQ(archive_encr_use_priv_key(r.get(), pem_of(other, true).c_str(), ""), AR_EACCESS);
    EXPECT_EQ(archive_encr_use_priv_key(r.get(), pem_of(key, true).c_str(), ""), 0);
    EXPECT_EQ(read_all(r.get(), "x", 1), pattern(5000, 1));
    // The first handle is unlocked by now, so a new one is needed to show that bob's password
    // opens the data by itself.
    Handle r2 = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(archive_encr_use_passwd(r2.get(), "bob", "pw-b", 1), 0);
    EXPECT_EQ(read_all(r2.get(), "x", 1), pattern(5000, 1));
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
}

}  // namespace

namespace {

// With a split size, data moves on to indexed volumes when the directory
// allows several; without the flag everything stays in one file.
TEST_F(QuillonArchiveTest, SplitSizeMakesVolumes)
{
    // 5 MiB against a split size of 2 MiB needs three volumes: the first file, then .1 and .2, the
    // two checked for below.
    std::vector<uint8_t> data = pattern(5 << 20, 3);
    for (bool multi : {true, false}) {
        SCOPED_TRACE(multi);
        // The first pass leaves .1 and .2 behind; without emptying the folder, the second pass
        // would find them and its check that no such file exists would fail.
        empty_folder();
        // The directory object is shared by both passes and by the reader, so the flag is taken
        // off for the writer only and put back before the archive is read.
        uint32_t saved = dir()->flags;
        if (!multi)
            dir()->flags &= ~AR_IO_DIR_MULTIVOLUME;
        {
            Handle a(archive_alloc());
            // The split size is set on the handle before the open, so it already applies to the
            // first data written.
            archive_set_split_size(a.get(), 2 << 20);
            ASSERT_EQ(archive_open(a.get(), dir(), name(), AR_MODE_REWRITE, nullptr), 0);
            ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
            put(a.get(), "big", data);
            ASSERT_EQ(archive_slice_finish(a.get()), 0);
        }
        dir()->flags = saved;
        EXPECT_EQ(fs::exists(tmp() / "test.vlt.1"), multi);
        EXPECT_EQ(fs::exists(tmp() / "test.vlt.2"), multi);
        Handle r = open_archive(AR_MODE_READONLY);
        EXPECT_EQ(read_all(r.get(), "big", 1), data);
    }
}

}  // namespace

namespace {

// A header with an intact checksum but absurd index bounds is refused
// without trusting its sizes (the older headers are wiped: there is none to
// fall back to).
TEST_F(QuillonArchiveTest, HostileHeaderIsRefused)
{
    make_fixture("slice full\nput a 100 1\nfinish\n");
    std::string bytes = file_bytes();
    // The page steps below and the use of the last 4096 bytes as the final header are right only
    // when the file is a whole number of pages.
    ASSERT_EQ(bytes.size() % 4096, 0u);
    // With < in place of <=, the loop stops before the last page: all the older headers are
    // zeroed, and the newest one stays to be forged below.
    for (size_t off = 0; off + 4096 < bytes.size(); off += 4096)
        if (bytes[off + 4] == 1)
            std::fill(bytes.begin() + static_cast<long>(off), bytes.begin() + static_cast<long>(off + 4096), '\0');
    struct Field {
        size_t at;  // offset in the header page
        uint64_t value;
    } fields[] = {{56, 1ull << 40}, {48, ~0ull}, {64, ~0ull},
                  // encrypted (code 7) with 2^31-1 key derivation rounds
                  {105, 0x7FFFFFFF07ull}};
    for (auto &fld : fields) {
        SCOPED_TRACE(fld.at);
        // Each round starts from the intact header, so exactly one field is wrong at a time and
        // the refusal can be put down to that field.
        std::string page = bytes.substr(bytes.size() - 4096);
        std::memcpy(page.data() + fld.at, &fld.value, 8);
        // The checksum is made to match the forged page again; otherwise the open would refuse it
        // for its checksum, and the checks of the values themselves would not be reached.
        page_reseal(reinterpret_cast<uint8_t *>(page.data()));
        {
            std::ofstream f(path(), std::ios::binary | std::ios::trunc);
            f << bytes.substr(0, bytes.size() - 4096) << page;  // the only header, forged
        }
        Handle a(archive_alloc());
        EXPECT_EQ(archive_open(a.get(), dir(), name(), AR_MODE_READONLY, nullptr), AR_EINCONSISTENT);
    }
}

}  // namespace
