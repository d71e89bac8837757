// Time-based autocommit, the limits of the index and the archive header,
// and a scrub that fails after encryption was switched on.
#include <algorithm>
#include <chrono>
#include <thread>

#include "archive_fixture.hpp"

namespace {

using namespace qtest;

bool visible(const Handle &reader, const char *item)
{
    ar_item *it = nullptr;
    ar_name n = nm(item);
    if (archive_item_query(reader.get(), &n, AR_SLICE_LAST, &it) != 1)
        return false;
    archive_item_close(it);
    return true;
}

class ArchiveLimits : public QuillonArchiveTest {
protected:
    std::string committed_now(std::vector<const char *> items)
    {
        Handle r = open_archive(AR_MODE_READONLY);
        std::string seen;
        for (const char *item : items)
            seen += visible(r, item) ? item : "-";
        return seen;
    }
};

// A change commits by itself at the first write once the delay has passed
// since the last commit, and not before.
TEST_F(ArchiveLimits, AutocommitAfterTheDelay)
{
    make_fixture("slice full\nput base 100 1\nfinish\n");
    constexpr uint32_t kDelayMs = 200;
    Handle a = open_archive(AR_MODE_REWRITE);
    archive_set_autocommit(a.get(), true);
    archive_set_autocommit_params(a.get(), 1ull << 40, kDelayMs, 0);
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
    ASSERT_EQ(archive_commit(a.get()), 0);
    const auto committed_at = std::chrono::steady_clock::now();
    put(a.get(), "x", pattern(5000, 2));
    const std::string before_the_wait = committed_now({"base", "x"});
    // (A machine slow enough to pass the delay within the write commits it.)
    if (std::chrono::steady_clock::now() - committed_at < std::chrono::milliseconds(kDelayMs)) {
        EXPECT_EQ(before_the_wait, "base-") << "within the delay nothing commits";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs + 50));
    EXPECT_EQ(committed_now({"base", "x"}), before_the_wait) << "the delay alone writes nothing";
    put(a.get(), "y", pattern(5000, 3));
    EXPECT_EQ(committed_now({"base", "x", "y"}), "basexy") << "the write after the delay committed";

    // Without autocommit the same wait and write commit nothing.
    archive_set_autocommit(a.get(), false);
    put(a.get(), "z", pattern(5000, 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs + 50));
    put(a.get(), "w", pattern(5000, 5));
    EXPECT_EQ(committed_now({"z", "w"}), "--");
}

// A commit whose archive header would not fit its page (too many key slots)
// fails; the volume still ends in the last commit and the handle writes no
// more.
TEST_F(ArchiveLimits, TooManyKeysForTheHeaderFailTheCommit)
{
    make_fixture("slice full\nput kept 5000 1\nfinish\n");
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_allow_upgrade(a.get(), true);
        ASSERT_EQ(archive_encr_set_alg(a.get(), AR_ENCR_DEFAULT), 0);
        const std::string long_user(250, 'u');
        for (int i = 0; i < 13; i++)
            ASSERT_EQ(archive_encr_set_passwd(a.get(), (long_user + std::to_string(i)).c_str(), "pw"), 0) << i;
        EXPECT_EQ(archive_commit(a.get()), AR_ELIMIT);
        ar_error *e = archive_get_io_error(a.get());
        ASSERT_NE(e->text, nullptr);
        EXPECT_NE(std::string(e->text).find("too many keys"), std::string::npos) << e->text;
        EXPECT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), AR_ELIMIT) << "the handle is broken";
        EXPECT_EQ(archive_close(a.get(), nullptr), AR_ELIMIT);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(archive_encr_get_alg(r.get()), 0) << "still the plain last commit";
    EXPECT_EQ(archive_get_slice_cnt(r.get()), 1u);
    EXPECT_EQ(read_all(r.get(), "kept", 1), pattern(5000, 1));
}

// The index size limit counts the whole index: a commit that passes it
// fails even after earlier commits of the same handle went through, and the
// archive stays at the last of those.
TEST_F(ArchiveLimits, IndexSizeLimitKeepsTheLastCommit)
{
    make_fixture("slice full\nput kept 5000 1\nfinish\n");
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        ar_fixture_set_index_limit(a.get(), 12 * 4096);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
        int committed_items = 0, rc = 0;
        for (int round = 0; round < 40 && rc == 0; round++) {
            for (int i = 0; i < 20; i++)
                put(a.get(), "item-with-a-long-name-" + std::to_string(round * 20 + i), pattern(100, round * 20 + i));
            rc = archive_commit(a.get());
            if (rc == 0)
                committed_items = (round + 1) * 20;
        }
        ASSERT_EQ(rc, AR_ELIMIT) << "the limit was never reached";
        ASSERT_GT(committed_items, 0) << "the first commits fit";
        EXPECT_EQ(archive_commit(a.get()), AR_ELIMIT) << "no later commit";
        archive_close(a.get(), nullptr);
        Handle r = open_archive(AR_MODE_READONLY);
        EXPECT_EQ(read_all(r.get(), "kept", 1), pattern(5000, 1));
        const std::string last = "item-with-a-long-name-" + std::to_string(committed_items - 1);
        const std::string lost = "item-with-a-long-name-" + std::to_string(committed_items);
        EXPECT_EQ(read_all(r.get(), last, 2), pattern(100, committed_items - 1));
        EXPECT_FALSE(visible(r, lost.c_str())) << "the failed commit left nothing";
    }
    // The archive goes on from its last commit.
    Handle a = open_archive(AR_MODE_REWRITE);
    put(a.get(), "after", pattern(10, 9));
    EXPECT_EQ(archive_commit(a.get()), 0);
}

// Commits that each hold less than half the records of the one before never
// merge by size: the level cap of a tree merges them instead.
TEST_F(ArchiveLimits, IndexLevelsStayCapped)
{
    Handle a = open_archive(AR_MODE_REWRITE);
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
    int next = 0;
    // Thirteen runs of 8191, 4095, ... 1 records: one more than the cap.
    for (int count = 8191; count >= 1; count /= 2) {
        for (int i = 0; i < count; i++, next++)
            put(a.get(), "n" + std::to_string(next), pattern(1, next));
        ASSERT_EQ(archive_commit(a.get()), 0) << count;
    }
    for (unsigned t = 0; lsm_tree *tree = archive_get_lsm(a.get(), t); t++)
        EXPECT_LE(lsm_get_nr_levels(tree), LSM_FIRST_LEVEL + 12) << lsm_get_name(tree);
    ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    Handle r = open_archive(AR_MODE_READONLY);
    for (int k : {0, 8190, 8191, next - 1})
        EXPECT_EQ(read_all(r.get(), "n" + std::to_string(k), 1), pattern(1, k)) << k;
}

// A directory whose files fail every all-zero page write once armed: the
// overwrite of freed space.
struct ScrubFailDir {
    struct File {
        ar_io_file f;
        ar_io_file *inner;
        const bool *armed;
    };
    ar_io_dir *inner;
    ar_io_dir *dir;
    bool armed = false;

    static File *me(ar_io_file *f) { return reinterpret_cast<File *>(f); }
    explicit ScrubFailDir(ar_io_dir *d) : inner(ar_io_dir_get(d))
    {
        dir = ar_io_dir_create(d->path);
        dir->priv = this;
        dir->open_file = [](ar_io_dir *d, const char *name, int flags, ar_io_file **out, ar_error *err) {
            auto *self = static_cast<ScrubFailDir *>(d->priv);
            ar_io_file *in = nullptr;
            if (int rc = self->inner->open_file(self->inner, name, flags, &in, err))
                return rc;
            auto *x = new File{*in, in, &self->armed};
            forward_to_inner(x);
            x->f.pwrite = [](ar_io_file *f, uint8_t lv, const void *b, uint32_t l, uint64_t o, ar_error *e) {
                const auto *p = static_cast<const uint8_t *>(b);
                if (*me(f)->armed && l >= 4096 && std::all_of(p, p + l, [](uint8_t c) { return c == 0; }))
                    return -VRX_EIO;
                return me(f)->inner->pwrite(me(f)->inner, lv, b, l, o, e);
            };
            x->f.sync = [](ar_io_file *f, int fl, ar_error *e) { return me(f)->inner->sync(me(f)->inner, fl, e); };
            *out = &x->f;
            return 0;
        };
        dir->close = [](ar_io_dir *d) { ar_io_dir_destroy(d); };
    }
    ~ScrubFailDir()
    {
        ar_io_dir_put(dir);
        ar_io_dir_put(inner);
    }
};

TEST_F(ArchiveLimits, FailedScrubBreaksTheArchive)
{
    const std::string marker = "PLAIN-MARKER-0123456789";
    std::vector<uint8_t> data;
    for (int i = 0; i < 2000; i++)
        data.insert(data.end(), marker.begin(), marker.end());
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put(a.get(), "secret", data);
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
    }
    ScrubFailDir failing(dir());
    {
        Handle a(archive_alloc());
        ASSERT_EQ(archive_open(a.get(), failing.dir, name(), AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, nullptr), 0);
        archive_set_allow_upgrade(a.get(), true);
        ASSERT_EQ(archive_encr_set_alg(a.get(), AR_ENCR_DEFAULT), 0);
        ASSERT_EQ(archive_encr_set_passwd(a.get(), "", "pw"), 0);
        failing.armed = true;
        const int rc = archive_commit(a.get());
        EXPECT_LT(rc, 0) << "the scrub's failure is the commit's";
        EXPECT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), rc) << "the handle is broken";
        EXPECT_EQ(archive_commit(a.get()), rc);
        EXPECT_EQ(archive_close(a.get(), nullptr), rc);
    }
    // The encrypted commit itself was durable before the scrub began.
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_NE(archive_encr_get_alg(r.get()), 0);
    ASSERT_EQ(archive_encr_use_passwd(r.get(), "", "pw", 1), 0);
    EXPECT_EQ(read_all(r.get(), "secret", 1), data);
}

}  // namespace
