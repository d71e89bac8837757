// The slice figures (items added, changed, removed, user size) and space
// totals that every commit keeps, against a count of the items themselves;
// failed reads under them; name lookups of an encrypted archive.
#include <cstdlib>
#include <functional>
#include <ostream>

#include "ar_checks.h"
#include "archive_fixture.hpp"

namespace fs = std::filesystem;
using namespace qtest;

namespace {

struct Counts {
    uint32_t added = 0, changed = 0, removed = 0;
    uint64_t user = 0;
    bool operator==(const Counts &) const = default;
};

std::ostream &operator<<(std::ostream &o, const Counts &c)
{
    return o << "{added " << c.added << ", changed " << c.changed << ", removed " << c.removed << ", user " << c.user
             << "}";
}

Counts kept(archive *a, uint32_t slice)
{
    ar_slice s{};
    EXPECT_EQ(archive_slice_query(a, slice, &s), 1);
    return {s.items_added, s.items_changed, s.items_removed, s.user_size};
}

// Whether name has a live version in the view of slice, and the slice of
// that version.
struct Seen {
    bool live = false;
    uint32_t version = 0;
};

Seen seen(archive *a, const std::string &name, uint32_t slice)
{
    Seen out;
    ar_item_info info{};
    ar_item_info_init(&info);
    ar_name n = nm(name);
    if (archive_item_query_info(a, &n, slice, &info) != 0)
        return out;
    out.live = !info.deleted;
    out.version = info.slice_id;
    ar_item_info_free(&info);
    return out;
}

// The item counts of slice (built on parent, 0 for none), counted from
// the items of these names one by one.
Counts count(archive *a, const std::vector<std::string> &names, uint32_t slice, uint32_t parent)
{
    Counts c;
    for (const std::string &name : names) {
        const Seen now = seen(a, name, slice), before = parent ? seen(a, name, parent) : Seen{};
        if (now.live && now.version == slice)
            (before.live ? c.changed : c.added)++;
        else if (!now.live && before.live)
            c.removed++;
    }
    return c;
}

std::string item_name(int i)
{
    return "dir/i" + std::to_string(i);
}

}  // namespace

// Each change of an incremental slice over a full one of 600 items moves
// the figures as a count of the items does, before its commit, after it
// and after a reopen: puts, overwrites, removes, a name made and removed
// again, an overwrite undone, and writes that fail.
TEST_F(QuillonArchiveTest, SliceFiguresFollowEveryChange)
{
    constexpr int kItems = 600;
    std::vector<std::string> names;
    for (int i = 0; i < kItems; i++)
        names.push_back(item_name(i));
    for (const char *extra : {"new/0", "new/1", "new/2", "gone", "failed"})
        names.push_back(extra);
    Handle a = open_archive(AR_MODE_REWRITE);
    archive_set_autocommit(a.get(), false);
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
    for (int i = 0; i < kItems; i++)
        ASSERT_EQ(try_put(a.get(), names[static_cast<size_t>(i)], pattern(100 + static_cast<size_t>(i) % 7, i)), 0);
    // The user size counts the streams a slice's item versions changed,
    // those of a name removed since included (the item keeps its version),
    // but not those of an item the slice made and removed (its version
    // goes); it is checked against what each step wrote, and against a
    // count of the streams.
    uint64_t full_user = 0, inc_user = 0;
    auto check = [&](const char *step) {
        SCOPED_TRACE(step);
        for (uint32_t slice : {1u, 2u}) {
            ar_slice s{};
            if (archive_slice_query(a.get(), slice, &s) != 1)
                continue;
            Counts want = count(a.get(), names, slice, slice - 1);
            want.user = slice == 1 ? full_user : inc_user;
            EXPECT_EQ(kept(a.get(), slice), want) << "slice " << slice;
        }
        EXPECT_EQ(archive_validate_user_size(a.get()), 0);
    };
    for (int i = 0; i < kItems; i++)
        full_user += 100 + static_cast<uint64_t>(i) % 7;
    check("full slice written");
    ASSERT_EQ(archive_slice_finish(a.get()), 0);
    ASSERT_EQ(archive_commit(a.get()), 0);
    check("full slice committed");
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
    check("incremental slice made");

    const struct Step {
        const char *what;
        std::function<void(archive *)> run;
        uint64_t user;  // of the incremental slice after the step
    } steps[] = {
        {"overwrites",
         [](archive *w) {
             for (int i = 0; i < 10; i++)
                 ASSERT_EQ(try_put(w, item_name(i), pattern(1500, 1000 + i)), 0);
         },
         10 * 1500},
        {"removes",
         [](archive *w) {
             for (int i = 10; i < 20; i++) {
                 const std::string name = item_name(i);
                 ar_name n = nm(name);
                 ASSERT_EQ(archive_item_del(w, &n, false), 0);
             }
         },
         10 * 1500},
        {"puts",
         [](archive *w) {
             for (int i = 0; i < 3; i++)
                 ASSERT_EQ(try_put(w, "new/" + std::to_string(i), pattern(700, 2000 + i)), 0);
         },
         10 * 1500 + 3 * 700},
        {"a name made and removed",
         [](archive *w) {
             ASSERT_EQ(try_put(w, "gone", pattern(300, 3000)), 0);
             ar_name n = nm("gone");
             ASSERT_EQ(archive_item_del(w, &n, false), 0);
         },
         10 * 1500 + 3 * 700},
        {"an overwrite of an older item undone, and one of this slice's",
         [](archive *w) {
             for (const std::string &name : {item_name(20), item_name(0)}) {
                 ASSERT_EQ(try_put(w, name, pattern(900, 4000)), 0);
                 ar_item *it = nullptr;
                 ar_name n = nm(name);
                 ASSERT_EQ(archive_item_open(w, &n, 0, AR_ITEM_OPEN_RDWR, &it), 0);
                 EXPECT_EQ(archive_item_undo(it), 0);
                 archive_item_close(it);
             }
         },
         9 * 1500 + 3 * 700},
        {"writes that fail",
         [](archive *w) {
             setenv("QUILLON_FAULTS", "stream_write:1:-5017:4", 1);
             EXPECT_NE(try_put(w, "failed", pattern(5000, 5000)), 0);
             EXPECT_NE(try_put(w, item_name(21), pattern(5000, 5001)), 0);
             unsetenv("QUILLON_FAULTS");
         },
         9 * 1500 + 3 * 700},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        s.run(a.get());
        inc_user = s.user;
        check("before the commit");
        ASSERT_EQ(archive_commit(a.get()), 0);
        check("after the commit");
    }
    ASSERT_EQ(archive_slice_finish(a.get()), 0);
    ASSERT_EQ(archive_commit(a.get()), 0);
    check("finished");
    const uint64_t user = archive_get_space_usage(a.get()).user;
    a.reset();
    a = open_archive(AR_MODE_READONLY);
    check("reopened");
    EXPECT_EQ(archive_get_space_usage(a.get()).user, user);
}

// A read that fails under a slice record's figures fails the call with its
// code; nothing is made up (the figures were left at zero).
TEST_F(QuillonArchiveTest, FailedReadFailsTheSliceRecord)
{
    constexpr int kItems = 3000;
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_autocommit(a.get(), false);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        for (int i = 0; i < kItems; i++)
            ASSERT_EQ(try_put(a.get(), item_name(i), pattern(64, i)), 0);
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
    }
    // The names' stored versions are read again for the figures: a small
    // page cache does not hold them.
    Handle a(archive_alloc());
    archive_set_open_params(a.get(), 1, 16);
    ASSERT_EQ(archive_open(a.get(), dir(), name(), AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, nullptr), 0);
    archive_set_autocommit(a.get(), false);
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
    for (int i = 0; i < kItems; i += 10)
        ASSERT_EQ(try_put(a.get(), item_name(i), pattern(80, i + 1)), 0);
    setenv("QUILLON_FAULTS", "read:1:-5021", 1);
    ar_slice s{};
    const int rc = archive_slice_query(a.get(), 2, &s);
    ar_slice_list list{};
    list.flags = AR_SLICE_LIST_NEWEST_FIRST;
    setenv("QUILLON_FAULTS", "read:1:-5019", 1);
    const int listed = ar_slice_list_start(a.get(), &list);
    ar_slice_list_release(&list);
    unsetenv("QUILLON_FAULTS");
    EXPECT_EQ(rc, -5021);
    EXPECT_EQ(listed, -5019);
    ASSERT_EQ(archive_slice_query(a.get(), 2, &s), 1);
    EXPECT_EQ(s.items_changed, static_cast<uint32_t>(kItems / 10));
    EXPECT_EQ(s.user_size, uint64_t{80} * (kItems / 10));
}

// An encrypted archive's name index keeps no names in its directory pages:
// an open and a few lookups read a few of its leaves, not all of it.
TEST_F(QuillonArchiveTest, EncryptedNameLookupsReadFewPages)
{
    constexpr int kItems = 3000;
    const std::string long_name = "long/" + std::string(9000, 'x');
    auto padded = [](int i) { return item_name(i) + "/" + std::string(100, 'p'); };
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_autocommit(a.get(), false);
        ASSERT_EQ(archive_encr_set_alg(a.get(), AR_ENCR_DEFAULT), 0);
        ASSERT_EQ(archive_encr_set_passwd(a.get(), "", "pw"), 0);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        for (int i = 0; i < kItems; i++) {
            ASSERT_EQ(try_put(a.get(), padded(i), pattern(8, i)), 0);
            if (i == kItems / 2) {
                ASSERT_EQ(try_put(a.get(), long_name, pattern(8, 1)), 0);
                ASSERT_EQ(archive_commit(a.get()), 0);
            }
        }
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
    }
    const uint64_t size = fs::file_size(path());
    Handle r = open_archive(AR_MODE_READONLY);
    ASSERT_EQ(archive_encr_use_passwd(r.get(), "", "pw", 1), 0);
    for (int i : {0, 1, kItems / 2, kItems / 2 + 1, 2222, kItems - 1})
        EXPECT_EQ(read_all(r.get(), padded(i), 1), pattern(8, i)) << i;
    EXPECT_EQ(read_all(r.get(), long_name, 1), pattern(8, 1));
    for (const std::string &missing : {std::string("a"), item_name(5), padded(kItems), std::string("zzz")}) {
        ar_item *it = nullptr;
        ar_name n = nm(missing);
        EXPECT_EQ(archive_item_query(r.get(), &n, 1, &it), AR_ENOTFOUND) << missing;
    }
    ar_slice s{};
    ASSERT_EQ(archive_slice_query(r.get(), 1, &s), 1);
    EXPECT_EQ(s.items_added, static_cast<uint32_t>(kItems + 1));
    // The name index alone holds about 3000 x 130 bytes.
    EXPECT_LT(archive_get_bytes_read(r.get()), size / 4) << "of " << size;
}

// An archive whose state record predates the running figures: they are
// counted once when first asked for, less what changed since its last
// commit, and stored by its next commit.  A finished slice keeps the user
// size it stored.
TEST_F(QuillonArchiveTest, FiguresOfAnOlderStateRecordAreCountedOnce)
{
    make_fixture("state 3\nslice full\nput a 1000 1\nput b 2000 2\nput c 3000 3\nfinish\ncommit\n"
                 "slice inc\nput a 500 4\nrm b\nput d 700 5\ncommit\nset-user-size 1 5999\n");
    const Counts full{3, 0, 0, 5999}, inc{1, 1, 1, 1200};
    {
        Handle r = open_archive(AR_MODE_READONLY);
        EXPECT_EQ(kept(r.get(), 1), full);
        EXPECT_EQ(kept(r.get(), 2), inc);
        EXPECT_EQ(archive_get_space_usage(r.get()).user, 1000u + 2000 + 3000 + 500 + 700);
        // The stored user size is what the check compares.
        EXPECT_EQ(archive_validate_user_size(r.get()), AR_EINCONSISTENT);
    }
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_autocommit(a.get(), false);
        put(a.get(), "e", pattern(300, 6));
        EXPECT_EQ(kept(a.get(), 2), (Counts{2, 1, 1, 1500}));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(kept(r.get(), 1), full);
    EXPECT_EQ(kept(r.get(), 2), (Counts{2, 1, 1, 1500}));
    EXPECT_EQ(archive_get_space_usage(r.get()).user, 1000u + 2000 + 3000 + 500 + 700 + 300);
}
