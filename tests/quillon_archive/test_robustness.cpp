// Archive engine under power cuts, key mistakes and hostile volume files.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ar_archive.h"
#include "archive_fixture.hpp"

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// A directory wrapper that logs, in the order made, every write, truncate
// and sync of its files, so that a test can build the files a power cut at
// any of those calls may leave: each file as its last sync before the cut
// made it stable, its truncates since (a file system may make them durable
// before the pages written around them) and any chosen part of each later
// write, by 512-byte sectors.
struct JournalDir {
    struct Write {
        uint8_t level;
        uint64_t off;
        std::string bytes;
    };
    struct Call {
        enum Kind { kWrite, kTrunc, kSync } kind;
        std::string file;
        Write w;  // a truncate's size in w.off
    };
    struct File {
        ar_io_file f;
        ar_io_file *inner;
        JournalDir *self;
        std::string name;
    };
    static constexpr size_t kSector = 512;
    ar_io_dir *inner;
    ar_io_dir *dir;
    std::map<std::string, std::string> files;  // as each was when first opened
    std::vector<Call> calls;
    std::mutex mu;  // of calls

    static File *me(ar_io_file *f) { return reinterpret_cast<File *>(f); }

    explicit JournalDir(ar_io_dir *d) : inner(ar_io_dir_get(d))
    {
        dir = ar_io_dir_create(d->path);
        dir->priv = this;
        dir->flags = d->flags;
        dir->open_file = [](ar_io_dir *d, const char *name, int flags, ar_io_file **out, ar_error *err) {
            auto *self = static_cast<JournalDir *>(d->priv);
            ar_io_file *in = nullptr;
            int rc = self->inner->open_file(self->inner, name, flags, &in, err);
            if (rc)
                return rc;
            if (!self->files.count(name)) {
                uint64_t size = 0;
                std::string bytes;
                if ((rc = in->get_file_size(in, &size, err)) >= 0 && size) {
                    bytes.resize(size);
                    rc = in->pread(in, bytes.data(), static_cast<uint32_t>(size), 0, err);
                }
                if (rc < 0) {
                    in->close(in, nullptr);
                    return rc;
                }
                self->files[name] = std::move(bytes);
            }
            auto *x = new File{*in, in, self, name};
            forward_to_inner(x);
            x->f.pwrite = [](ar_io_file *f, uint8_t lv, const void *b, uint32_t l, uint64_t o, ar_error *e) {
                me(f)->self->log({Call::kWrite, me(f)->name, {lv, o, std::string(static_cast<const char *>(b), l)}});
                return me(f)->inner->pwrite(me(f)->inner, lv, b, l, o, e);
            };
            x->f.trunc = [](ar_io_file *f, uint64_t size, ar_error *e) {
                me(f)->self->log({Call::kTrunc, me(f)->name, {0, size, {}}});
                return me(f)->inner->trunc(me(f)->inner, size, e);
            };
            x->f.sync = [](ar_io_file *f, int fl, ar_error *e) {
                int rc = me(f)->inner->sync(me(f)->inner, fl, e);
                if (rc >= 0)
                    me(f)->self->log({Call::kSync, me(f)->name, {}});
                return rc < 0 ? rc : 0;
            };
            *out = &x->f;
            return 0;
        };
        dir->close = [](ar_io_dir *d) { ar_io_dir_destroy(d); };
    }
    ~JournalDir()
    {
        ar_io_dir_put(dir);
        ar_io_dir_put(inner);
    }
    void log(Call c)
    {
        std::lock_guard<std::mutex> hold(mu);
        calls.push_back(std::move(c));
    }

    // What each file holds after a power cut before call `at`: sector s of
    // the unsynced write w (the call numbered i) is kept when kept(file, w,
    // i, s) says so.  A write that keeps a sector leaves the file at least
    // as long as it wrote, its lost sectors as they were (zeros past the old
    // end); one that keeps none changes nothing.
    // Into out, whose buffers are reused.
    template <class Kept>
    void image_at(size_t at, Kept kept, std::map<std::string, std::string> &out) const
    {
        for (auto &[name, first] : files) {
            size_t synced = 0;  // calls before this one are stable
            for (size_t i = 0; i < at; i++)
                if (calls[i].kind == Call::kSync && calls[i].file == name)
                    synced = i + 1;
            std::string &img = out[name];
            img.assign(first);
            for (size_t i = 0; i < at; i++) {
                const Call &c = calls[i];
                if (c.file != name || c.kind == Call::kSync)
                    continue;
                if (c.kind == Call::kTrunc) {
                    img.resize(c.w.off, '\0');
                    continue;
                }
                const std::string &b = c.w.bytes;
                if (i < synced) {
                    if (img.size() < c.w.off + b.size())
                        img.resize(c.w.off + b.size(), '\0');
                    img.replace(c.w.off, b.size(), b);
                    continue;
                }
                bool any = false;
                for (size_t s = 0; s * kSector < b.size(); s++) {
                    if (!kept(name, c.w, i, s))
                        continue;
                    if (!any && img.size() < c.w.off + b.size())
                        img.resize(c.w.off + b.size(), '\0');
                    any = true;
                    const size_t n = std::min(kSector, b.size() - s * kSector);
                    img.replace(c.w.off + s * kSector, n, b, s * kSector, n);
                }
            }
        }
    }
    static void write_image(const fs::path &to, const std::map<std::string, std::string> &image)
    {
        fs::create_directories(to);
        for (auto &[name, bytes] : image)
            std::ofstream(to / name, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Writes into `to` what each file holds after a power cut after the
    // last call, each unsynced write kept whole or lost as keep(file, w)
    // says.
    template <class Keep>
    void power_cut(const fs::path &to, Keep keep) const
    {
        std::map<std::string, std::string> image;
        image_at(
            calls.size(), [&](const std::string &file, const Write &w, size_t, size_t) { return keep(file, w); },
            image);
        write_image(to, image);
    }
};

class PowerCutTest : public QuillonArchiveTest {
protected:
    // Opens the archive a power cut left in `at` and checks one item.
    void expect_item(const fs::path &at, const std::string &item, const std::vector<uint8_t> &data)
    {
        ar_io_dir *d = nullptr;
        ar_error e{};
        ASSERT_EQ(ar_io_open_local_dir(at.c_str(), nullptr, &d, &e), 0);
        d->flags = dir()->flags;
        Handle r(archive_alloc());
        int rc = archive_open(r.get(), d, name(), AR_MODE_READONLY, &e);
        EXPECT_EQ(rc, 0) << (e.text ? e.text : "");
        ar_error_fini(&e);
        if (rc == 0) {
            EXPECT_EQ(read_all(r.get(), item, AR_SLICE_LAST), data);
        }
        r.reset();
        ar_io_dir_put(d);
    }
};

// Rewrite mode reuses the space a commit frees.  If that commit's header
// were not yet stable when the next data lands there, a power cut would
// leave only older headers, whose pages the new data overwrote.
TEST_F(PowerCutTest, ReusedSpaceWaitsForAStableHeader)
{
    JournalDir jd(dir());
    Handle a(archive_alloc());
    ASSERT_EQ(archive_open(a.get(), jd.dir, name(), AR_MODE_REWRITE, nullptr), 0);
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
    put(a.get(), "kept", pattern(50000, 1));
    ASSERT_EQ(archive_slice_finish(a.get()), 0);
    ASSERT_EQ(archive_commit(a.get()), 0);
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
    put(a.get(), "tmp", pattern(1 << 20, 2));
    ASSERT_EQ(archive_commit(a.get()), 0);
    ar_item *tmp_item = nullptr;
    ar_name tmp_name = nm("tmp");
    ASSERT_EQ(archive_item_open(a.get(), &tmp_name, 0, AR_ITEM_OPEN_RDWR, &tmp_item), 0);
    ASSERT_EQ(archive_item_undo(tmp_item), 0);
    ASSERT_EQ(archive_item_close(tmp_item), 0);
    ASSERT_EQ(archive_slice_finish(a.get()), 0);
    ASSERT_EQ(archive_commit(a.get()), 0);  // frees tmp and the older index
    // Small segments fill all the freed pages.
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
    for (int i = 0; i < 300; i++)
        put(a.get(), "n" + std::to_string(i), pattern(4000, 3));
    // The cut loses every header page not yet synced and keeps the rest.
    jd.power_cut(tmp() / "cut", [](const std::string &, const JournalDir::Write &w) { return w.level != 3; });
    expect_item(tmp() / "cut", "kept", pattern(50000, 1));
}

// Data in further volumes is as stable as the header that names it.
TEST_F(PowerCutTest, SplitVolumesAreStableBeforeTheHeader)
{
    ASSERT_TRUE(dir()->flags & AR_IO_DIR_MULTIVOLUME);
    JournalDir jd(dir());
    std::vector<uint8_t> data = pattern(5 << 20, 4);
    Handle a(archive_alloc());
    archive_set_split_size(a.get(), 2 << 20);
    ASSERT_EQ(archive_open(a.get(), jd.dir, name(), AR_MODE_REWRITE, nullptr), 0);
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
    put(a.get(), "big", data);
    ASSERT_EQ(archive_slice_finish(a.get()), 0);
    ASSERT_EQ(archive_commit(a.get()), 0);
    ASSERT_TRUE(jd.files.count(std::string(name()) + ".1"));
    // The cut keeps all of the first volume and loses the rest not synced.
    std::string first = name();
    jd.power_cut(tmp() / "cut", [&](const std::string &file, const JournalDir::Write &) { return file == first; });
    expect_item(tmp() / "cut", "big", data);
}

// Whether stream 0 of name in the last slice reads back as data, quietly.
bool reads_back(archive *a, const std::string &name, const std::vector<uint8_t> &data)
{
    ar_stream *s = open_read(a, name, AR_SLICE_LAST);
    if (!s)
        return false;
    std::vector<uint8_t> got(archive_stream_get_size(s));
    bool ok = got.size() == data.size();
    for (size_t done = 0; ok && done < got.size();) {
        int n = archive_stream_read_simple(s, done, got.data() + done,
                                           static_cast<uint32_t>(std::min<size_t>(got.size() - done, 1u << 20)));
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    archive_stream_close(s);
    return ok && got == data;
}

uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A compaction that cuts volume 0 of an archive whose newest commit reused
// freed space, cut off by a power cut before each of its writes, truncates
// and syncs: the truncates kept, each file's writes since its last sync
// lost, or each kept, lost or torn at 512-byte sectors.  Every image opens,
// read-only and for writing, at a commit of the run (their items are the
// same) with every item as it was.
TEST_F(PowerCutTest, CompactionCutOffAtEachCallOpensAtACommit)
{
    ASSERT_TRUE(dir()->flags & AR_IO_DIR_MULTIVOLUME);
    const ReusedSpaceArchive f = reused_space_archive();
    make_fixture(f.script.c_str());
    const uint64_t first = last_good_headers(dir(), name(), 1).at(0).commit_seq, size = fs::file_size(path());
    JournalDir jd(dir());
    {
        Handle a(archive_alloc());
        ASSERT_EQ(archive_open(a.get(), jd.dir, name(), AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, nullptr), 0);
        archive_set_compact_thresholds(a.get(), 1, 1);
        ASSERT_EQ(archive_compact(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    ASSERT_LT(fs::file_size(path()), size);
    const uint64_t last = last_good_headers(dir(), name(), 1).at(0).commit_seq;
    std::map<std::string, std::vector<uint8_t>> items;
    for (auto &[n, ps] : f.items)
        items[n] = pattern(ps.first, ps.second);

    const fs::path img = tmp() / "cut";
    fs::create_directories(img);
    for (auto &e : fs::directory_iterator(tmp()))
        if (e.is_regular_file() && !jd.files.count(e.path().filename().string()))
            fs::copy_file(e.path(), img / e.path().filename(), fs::copy_options::overwrite_existing);
    ar_io_dir *d = nullptr;
    ar_error e{};
    ASSERT_EQ(ar_io_open_local_dir(img.c_str(), nullptr, &d, &e), 0);
    ar_error_fini(&e);
    d->flags = dir()->flags;
    // "" when the image opens in both modes at a commit of the run.
    auto fault = [&]() {
        ar_last_good_req req{1, nullptr, 0, ~0ull, ~0ull, ~0u};
        ar_good_header h{};
        uint32_t found = 0;
        if (find_last_good(d, name(), &req, &h, &found) || !found)
            return std::string("no good header");
        if (h.commit_seq < first || h.commit_seq > last)
            return "newest good commit " + std::to_string(h.commit_seq);
        for (int mode : {AR_MODE_READONLY, AR_MODE_REWRITE}) {
            const std::string how = mode == AR_MODE_READONLY ? "read-only: " : "write-mode: ";
            Handle r(archive_alloc());
            ar_error e{};
            int rc = archive_open(r.get(), d, name(), mode | AR_MODE_FLAG_TOOL, &e);
            std::string why = rc ? how + "open " + std::to_string(rc) + " " + (e.text ? e.text : "") : "";
            ar_error_fini(&e);
            for (auto it = items.begin(); why.empty() && it != items.end(); ++it)
                if (!reads_back(r.get(), it->first, it->second))
                    why = how + it->first + " differs";
            if (!why.empty())
                return why;
        }
        return std::string();
    };
    std::vector<std::string> faults;
    std::set<uint64_t> seen;
    std::map<std::string, std::string> image;
    for (size_t at = 0; at <= jd.calls.size(); at++) {
        const std::string call =
            at == jd.calls.size() ? "the end"
                                  : std::string(1, "wts"[jd.calls[at].kind]) + " " + jd.calls[at].file + " at " +
                                        std::to_string(jd.calls[at].w.off);
        // Every unsynced write lost; every one kept (a kill); every one
        // torn after its first sector; three draws of each kept, lost or
        // torn at random sectors.
        static const char *const fates[] = {"lost", "kept", "first sectors", "drawn", "drawn", "drawn"};
        for (uint64_t fate = 0; fate < std::size(fates); fate++) {
            jd.image_at(
                at,
                [&](const std::string &, const JournalDir::Write &, size_t i, size_t s) {
                    const uint64_t h = mix(mix(fate) ^ (at << 20) ^ i);
                    switch (fate) {
                    case 0: return false;
                    case 1: return true;
                    case 2: return s == 0;
                    default: return h % 3 == 0 || (h % 3 == 2 && mix(h + s) % 2);
                    }
                },
                image);
            // Cuts between two syncs often leave the same files.
            uint64_t key = 0;
            for (auto &[name, bytes] : image)
                key = mix(key ^ std::hash<std::string>()(name) ^ mix(std::hash<std::string>()(bytes)));
            if (!seen.insert(key).second)
                continue;
            JournalDir::write_image(img, image);
            if (std::string why = fault(); !why.empty())
                faults.push_back("before call " + std::to_string(at) + " (" + call + "), writes " + fates[fate] + ": " +
                                 why);
        }
    }
    ar_io_dir_put(d);
    std::string shown;
    for (size_t i = 0; i < std::min<size_t>(faults.size(), 8); i++)
        shown += "\n" + faults[i];
    EXPECT_TRUE(faults.empty()) << faults.size() << " of " << seen.size() << " images over " << jd.calls.size()
                                << " calls fail:" << shown;
}

// A power cut keeps or loses each 512-byte sector of the header page being
// appended, a lost one reading as zeros.  Whatever it kept of a header that
// spans several sectors (password slots with long user names), the archive
// opens with no damage reported: a header cut short is a writer's that
// died, whichever sectors it lost.
TEST_F(PowerCutTest, AnySectorsOfANewHeaderOpen)
{
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        ASSERT_EQ(archive_encr_set_alg(a.get(), AR_ENCR_DEFAULT), 0);
        for (int i = 0; i < 10; i++) {
            const std::string user = std::to_string(i) + std::string(i ? 250 : 0, 'u');
            ASSERT_EQ(archive_encr_set_passwd(a.get(), user.c_str(), "pw"), 0);
        }
        for (const char *item : {"a", "b"}) {
            ASSERT_EQ(archive_slice_create(a.get(), item[0] == 'a' ? AR_SLICE_FULL : AR_SLICE_INC), 0);
            put(a.get(), item, pattern(5000, 1));
            ASSERT_EQ(archive_slice_finish(a.get()), 0);
            ASSERT_EQ(archive_commit(a.get()), 0);
        }
    }
    const std::string built = file_bytes();
    ASSERT_EQ(built.size() % 4096, 0u);
    const size_t header = built.size() - 4096;
    size_t sectors = 8;
    while (sectors && built.find_first_not_of('\0', header + (sectors - 1) * 512) >= header + sectors * 512)
        sectors--;
    ASSERT_GE(sectors, 6u) << "the header spans too few sectors";
    for (unsigned kept = 0; kept < 1u << sectors; kept++) {
        SCOPED_TRACE("sectors kept " + std::to_string(kept));
        std::string img = built;
        for (size_t s = 0; s < sectors; s++)
            if (!(kept >> s & 1))
                std::fill_n(img.begin() + static_cast<std::ptrdiff_t>(header + s * 512), 512, '\0');
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << img;
        Handle r = open_archive(AR_MODE_READONLY);
        ASSERT_EQ(archive_encr_use_passwd(r.get(), "0", "pw", 0), 0);
        ar_error e{};
        EXPECT_EQ(archive_check_newest_commit(r.get(), &e), 0) << (e.text ? e.text : "");
        ar_error_fini(&e);
        EXPECT_EQ(read_all(r.get(), "a", AR_SLICE_LAST), pattern(5000, 1));
        ar_item *b = nullptr;
        ar_name bn = nm("b");
        const int found = archive_item_query(r.get(), &bn, AR_SLICE_LAST, &b);
        if (found == 1)
            archive_item_close(b);
        EXPECT_EQ(found == 1, kept + 1 == 1u << sectors) << "b is of the newest commit only";
    }
}

// A fresh archive holding data as the item "big" of a full slice; with
// damage_at >= 0 a byte of the stored copy of data[damage_at] is flipped.
void write_big(ar_io_dir *dir, const char *name, const std::vector<uint8_t> &data, int64_t damage_at = -1)
{
    fs::path file = fs::path(dir->path) / name;
    fs::remove(file);
    {
        Handle a(archive_alloc());
        ASSERT_EQ(archive_open(a.get(), dir, name, AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, nullptr), 0);
        archive_set_autocommit(a.get(), false);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put(a.get(), "big", data);
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
    }
    if (damage_at < 0)
        return;
    std::stringstream ss;
    ss << std::ifstream(file, std::ios::binary).rdbuf();
    std::string bytes = ss.str();
    size_t pos = bytes.find(std::string(reinterpret_cast<const char *>(data.data()) + damage_at, 64));
    ASSERT_NE(pos, std::string::npos);
    bytes[pos] ^= 0x5A;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The longest segment the library writes.
constexpr int64_t kSeg = 512 << 10;

// A large read takes its whole segments together: it returns the bytes in
// order, and a damaged segment fails it wherever the segment lies while
// the reads beside it still return theirs.
TEST_F(QuillonArchiveTest, DamagedSegmentFailsALargeRead)
{
    const std::vector<uint8_t> data = pattern((6 << 20) + 1000, 9);
    auto read_range = [](ar_stream *s, uint64_t off, uint64_t len, std::vector<uint8_t> &out) {
        out.assign(len, 0);
        uint32_t count = 0;
        int rc = archive_stream_read(s, off, out.data(), static_cast<uint32_t>(len), &count);
        out.resize(count);
        return rc;
    };
    for (int bad : {-1, 0, 3, 5}) {
        SCOPED_TRACE(bad);
        ASSERT_NO_FATAL_FAILURE(write_big(dir(), name(), data, bad < 0 ? -1 : int64_t{bad} * kSeg + 5000));
        Handle r = open_archive(AR_MODE_READONLY);
        ar_stream *s = open_read(r.get(), "big", AR_SLICE_LAST);
        ASSERT_NE(s, nullptr);
        std::vector<uint8_t> got;
        auto expect_bytes = [&](uint64_t off, uint64_t len) {
            EXPECT_EQ(read_range(s, off, len, got), 0) << off;
            EXPECT_TRUE(got.size() == len && std::equal(got.begin(), got.end(), data.begin() + static_cast<long>(off)))
                << off;
        };
        if (bad < 0) {
            expect_bytes(0, data.size());
            expect_bytes(1000, data.size() - 1000);  // from inside a segment
        } else {
            EXPECT_EQ(read_range(s, 0, data.size(), got), AR_EREAD);
            const char *text = archive_get_io_error(r.get())->text;
            EXPECT_NE(std::string(text ? text : "").find("fails its checks"), std::string::npos);
            if (bad > 0)
                expect_bytes(0, uint64_t(bad) * kSeg);
            expect_bytes(uint64_t(bad + 1) * kSeg, data.size() - uint64_t(bad + 1) * kSeg);
        }
        archive_stream_close(s);
    }
}

// A read that ends inside a segment takes that one with the whole ones
// before it; the next read continues from it.  A damaged one fails both
// reads: it is never kept for the next.
TEST_F(QuillonArchiveTest, ReadsEndingInsideASegment)
{
    const std::vector<uint8_t> data = pattern((6 << 20) + 1000, 13);
    constexpr uint64_t kStep = 5 * kSeg / 2;
    for (int bad : {-1, 2}) {
        SCOPED_TRACE(bad);
        ASSERT_NO_FATAL_FAILURE(write_big(dir(), name(), data, bad < 0 ? -1 : int64_t{bad} * kSeg + 5000));
        Handle r = open_archive(AR_MODE_READONLY);
        ar_stream *s = open_read(r.get(), "big", AR_SLICE_LAST);
        ASSERT_NE(s, nullptr);
        std::vector<uint8_t> got(kStep);
        for (uint64_t off = 0; off < data.size(); off += kStep) {
            SCOPED_TRACE(off);
            uint64_t len = std::min<uint64_t>(kStep, data.size() - off);
            uint32_t count = 0;
            int rc = archive_stream_read(s, off, got.data(), static_cast<uint32_t>(len), &count);
            bool damaged = bad >= 0 && off < uint64_t(bad + 1) * kSeg && off + len > (uint64_t(bad) * kSeg);
            if (damaged) {
                EXPECT_EQ(rc, AR_EREAD);
                const char *text = archive_get_io_error(r.get())->text;
                EXPECT_NE(std::string(text ? text : "").find("fails its checks"), std::string::npos);
            } else {
                ASSERT_EQ(rc, 0);
                ASSERT_EQ(count, len);
                EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(len),
                                       data.begin() + static_cast<long>(off)));
            }
        }
        archive_stream_close(s);
    }
}

// Large reads share helper threads that outlive a request; a child forked
// while they wait reads without them.
TEST_F(QuillonArchiveTest, LargeReadsAfterAFork)
{
    const std::vector<uint8_t> data = pattern((6 << 20) + 1000, 17);
    ASSERT_NO_FATAL_FAILURE(write_big(dir(), name(), data));
    Handle r = open_archive(AR_MODE_READONLY);
    auto read_whole = [&] {
        ar_stream *s = open_read(r.get(), "big", AR_SLICE_LAST);
        if (!s)
            return false;
        std::vector<uint8_t> got(data.size());
        uint32_t count = 0;
        int rc = archive_stream_read(s, 0, got.data(), static_cast<uint32_t>(got.size()), &count);
        archive_stream_close(s);
        return rc == 0 && count == data.size() && got == data;
    };
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(read_whole()) << i;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(read_whole() && read_whole() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(read_whole());
}

// Readers at once share the helper threads: there are never more helpers
// than the CPUs beside a reader (at most 4 readers' worth in all), however
// many requests arrive together.
TEST_F(QuillonArchiveTest, ConcurrentLargeReadsShareTheHelpers)
{
    const std::vector<uint8_t> data = pattern((4 << 20) + 1000, 23);
    ASSERT_NO_FATAL_FAILURE(write_big(dir(), name(), data));
    // Helpers take the name of the thread that starts them.
    const std::string tag = "shared-helpers";
    auto tagged = [&] {
        unsigned n = 0;
        for (auto &t : fs::directory_iterator("/proc/self/task")) {
            std::string comm;
            std::getline(std::ifstream(t.path() / "comm"), comm);
            n += comm == tag;
        }
        return n;
    };
    constexpr int kReaders = 6;
    std::latch start(kReaders);
    std::atomic<int> good{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; i++)
        readers.emplace_back([&] {
            pthread_setname_np(pthread_self(), tag.c_str());
            // Each reader on a directory handle of its own: handles are not
            // shared between threads.
            ar_io_dir *own = nullptr;
            ar_error e{};
            const bool opened = ar_io_open_local_dir(tmp().c_str(), nullptr, &own, &e) == 0;
            ar_error_fini(&e);
            if (!opened) {
                start.arrive_and_wait();
                return;
            }
            Handle r = open_archive(AR_MODE_READONLY, own);
            ar_stream *s = open_read(r.get(), "big", AR_SLICE_LAST);
            std::vector<uint8_t> got(data.size());
            start.arrive_and_wait();
            bool ok = s != nullptr;
            for (int k = 0; k < 2 && ok; k++) {
                uint32_t count = 0;
                ok = archive_stream_read(s, 0, got.data(), static_cast<uint32_t>(got.size()), &count) == 0 &&
                     count == data.size() && got == data;
            }
            if (s)
                archive_stream_close(s);
            r.reset();
            ar_io_dir_put(own);
            good += ok;
        });
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(good.load(), kReaders);
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const unsigned cpus = std::clamp(static_cast<unsigned>(CPU_COUNT(&set)), 1u, 4u);
    EXPECT_LE(tagged(), cpus - 1);
}

// With checks off a damaged segment is handed back as it lies, and a large
// read still reads every segment after it, on our own files and through a
// wrapping layer's (which are read one after another).
TEST_F(QuillonArchiveTest, ChecksOffReadsPastADamagedSegment)
{
    std::vector<uint8_t> data = pattern((6 << 20) + 1000, 11);
    ASSERT_NO_FATAL_FAILURE(write_big(dir(), name(), data, (2 << 20) + 5000));
    data[(2 << 20) + 5000] ^= 0x5A;
    LimitDir wrapped(dir(), 0, UINT64_MAX);
    for (ar_io_dir *d : {dir(), wrapped.dir}) {
        SCOPED_TRACE(d == dir() ? "own files" : "wrapped files");
        Handle r(archive_alloc());
        ar_error e{};
        ASSERT_EQ(archive_open(r.get(), d, name(), AR_MODE_READONLY | AR_MODE_FLAG_TOOL, &e), 0);
        ar_error_fini(&e);
        ar_stream *s = open_read(r.get(), "big", AR_SLICE_LAST);
        ASSERT_NE(s, nullptr);
        std::vector<uint8_t> got(data.size(), 0);
        uint32_t count = 0;
        EXPECT_EQ(archive_stream_read(s, 0, got.data(), static_cast<uint32_t>(got.size()), &count), AR_EREAD);
        archive_io_set_ignore_crc_errors(r.get(), true);
        EXPECT_EQ(archive_stream_read(s, 0, got.data(), static_cast<uint32_t>(got.size()), &count), 0);
        EXPECT_EQ(count, data.size());
        EXPECT_TRUE(got == data);
        archive_stream_close(s);
    }
}

// Choosing an algorithm and committing before any password or public key
// is set would leave the data key nowhere: everything committed before
// would be lost with the handle.
TEST_F(QuillonArchiveTest, EncryptionWithoutAKeyIsNotCommitted)
{
    make_fixture("slice full\nput kept 5000 1\nfinish\n");
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_allow_upgrade(a.get(), true);
        ASSERT_EQ(archive_encr_set_alg(a.get(), AR_ENCR_DEFAULT), 0);
        EXPECT_LT(archive_commit(a.get()), 0);
        EXPECT_LT(archive_close(a.get(), nullptr), 0);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(archive_encr_get_alg(r.get()), 0);
    EXPECT_EQ(read_all(r.get(), "kept", 1), pattern(5000, 1));
}

// Offsets of the page header fields, and the page kinds.
constexpr size_t kKindAt = 4, kTagAt = 12;
constexpr uint8_t kLeafKind = 3, kDataKind = 5;

// Sealed segments are bound to their place: swapping the pages of two
// segments (with intact checksums) makes reads fail instead of returning
// the other item's bytes.
TEST_F(QuillonArchiveTest, SwappedEncryptedSegmentsAreRefused)
{
    for (const char *alg : {"aes-256-gcm", "aes-128-cbc"}) {
        SCOPED_TRACE(alg);
        fs::remove(path());
        {
            Handle a = open_archive(AR_MODE_REWRITE);
            ASSERT_EQ(archive_encr_set_alg(a.get(), archive_encr_alg_from_str(alg)), 0);
            ASSERT_EQ(archive_encr_set_passwd(a.get(), "", "pw"), 0);
            ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
            // Large enough for segments of their own.
            put(a.get(), "x", pattern(300000, 1));
            put(a.get(), "y", pattern(300000, 2));
            ASSERT_EQ(archive_slice_finish(a.get()), 0);
            ASSERT_EQ(archive_close(a.get(), nullptr), 0);
        }
        std::string bytes = file_bytes();
        // Segment header pages (payload: u64 id, u32 stored bytes, u32 raw
        // bytes, u32 flags, u32 CRC-32C of the stored bytes), each followed
        // by its stored bytes.
        std::vector<size_t> heads;
        for (size_t off = 0; off + 4096 <= bytes.size(); off += 4096)
            if (bytes[off + kKindAt] == kDataKind) {
                heads.push_back(off);
                uint32_t stored;
                std::memcpy(&stored, bytes.data() + off + 16 + 8, 4);
                off += (stored + 4095) / 4096 * 4096;
            }
        ASSERT_EQ(heads.size(), 2u);
        uint32_t stored[2];
        for (int i = 0; i < 2; i++)
            std::memcpy(&stored[i], bytes.data() + heads[i] + 16 + 8, 4);
        ASSERT_EQ(stored[0], stored[1]);
        // Swap the sealed payloads and their checksums.
        std::string p0 = bytes.substr(heads[0] + 4096, stored[0]), p1 = bytes.substr(heads[1] + 4096, stored[1]);
        bytes.replace(heads[0] + 4096, stored[0], p1);
        bytes.replace(heads[1] + 4096, stored[1], p0);
        for (size_t k = 0; k < 4; k++)
            std::swap(bytes[heads[0] + 16 + 20 + k], bytes[heads[1] + 16 + 20 + k]);
        page_reseal(reinterpret_cast<uint8_t *>(bytes.data() + heads[0]));
        page_reseal(reinterpret_cast<uint8_t *>(bytes.data() + heads[1]));
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes;
        Handle r = open_archive(AR_MODE_READONLY);
        ASSERT_EQ(archive_encr_use_passwd(r.get(), "", "pw", 1), 0);
        for (const char *item : {"x", "y"}) {
            ar_stream *s = open_read(r.get(), item, 1);
            ASSERT_NE(s, nullptr);
            std::vector<uint8_t> buf(300000);
            EXPECT_LT(archive_stream_read_simple(s, 0, buf.data(), 300000), 0) << item;
            archive_stream_close(s);
        }
    }
}

// An index whose name points at an item without any version (checksums
// intact) is listed without that item instead of walking a missing map.
TEST_F(QuillonArchiveTest, NameWithoutItemVersionsIsSkipped)
{
    make_fixture("slice full\nincomplete c\nput c 7 5\nuval c MARK-C-UVAL\nput d 10 6\nfinish\n");
    std::string bytes = file_bytes();
    // The data map's copy: the name map, written first, holds one too.
    size_t m = bytes.rfind("MARK-C-UVAL");
    ASSERT_NE(m, std::string::npos);
    // Before the value: the version record's key, big-endian item id (8)
    // and slice (4), then type, complete and has-value flags (3) and the
    // value's length (4).  After it: the stream count (4) and c's one
    // stream (28), then the record head (9) of its extent, keyed by the
    // item id too.
    const size_t id_at = m - 19, ext_id_at = m + 11 + 32 + 9;
    for (size_t at : {id_at, ext_id_at}) {
        ASSERT_EQ(bytes.substr(at, 8), std::string("\0\0\0\0\0\0\0\1", 8));
        bytes[at + 7] = 0;  // the records of c now claim to be of no item
    }
    ASSERT_EQ(id_at / 4096, ext_id_at / 4096);
    page_reseal(reinterpret_cast<uint8_t *>(bytes.data() + id_at / 4096 * 4096));
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes;
    Handle r = open_archive(AR_MODE_READONLY);
    ar_item_list_req req{};
    req.first_slice = req.last_slice = AR_SLICE_LAST;
    req.flags = AR_LIST_SHOW_LAST_COMPLETE;
    std::vector<std::string> names;
    for (int rc = ar_item_list_start(r.get(), &req); rc > 0; rc = ar_item_list_next(&req))
        names.emplace_back(req.entry.name, req.entry.name_len);
    ar_item_list_release(&req);
    EXPECT_EQ(names, std::vector<std::string>{"d"});
}

// A free-space list (checksums intact) that claims the pages of live data
// is refused: the open falls back to the commit before, and rewrite mode
// never puts new data over the live one.
TEST_F(QuillonArchiveTest, FreeSpaceOverLiveDataIsRefused)
{
    const std::string first = "aaaa-first-name";
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put(a.get(), first, pattern(5000, 1));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);  // frees the first table and header
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    std::string bytes = file_bytes();
    size_t data = std::string::npos, leaf = std::string::npos;
    for (size_t off = 0; off + 4096 <= bytes.size(); off += 4096) {
        if (bytes[off + kKindAt] == kDataKind && data == std::string::npos)
            data = off;
        // The newest leaf of the unused-extent tree (tree 6 in the top byte
        // of the tag).
        if (bytes[off + kKindAt] == kLeafKind && static_cast<uint8_t>(bytes[off + kTagAt + 3]) == 6)
            leaf = off;
    }
    ASSERT_NE(data, std::string::npos);
    ASSERT_NE(leaf, std::string::npos);
    // Its first record: flag, key and value lengths, the big-endian first
    // page, then the page count and the freeing commit.
    size_t rec = leaf + 16;
    ASSERT_EQ(bytes[rec], 0);
    uint64_t page = data / 4096;
    for (int i = 0; i < 8; i++)
        bytes[rec + 9 + static_cast<size_t>(i)] = static_cast<char>(page >> (56 - 8 * i));
    uint64_t claim[2] = {2, 0};  // two pages, reusable now
    std::memcpy(bytes.data() + rec + 17, claim, 16);
    page_reseal(reinterpret_cast<uint8_t *>(bytes.data() + leaf));
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes;
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
        put(a.get(), "second", pattern(5000, 2));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
    }
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(read_all(r.get(), first, 2), pattern(5000, 1));
    EXPECT_EQ(read_all(r.get(), "second", 2), pattern(5000, 2));
}

// A plain segment whose record (checksums intact) claims more stored bytes
// than the data it holds is refused, and a read of its data never writes past
// the bytes asked for.
TEST_F(QuillonArchiveTest, PlainSegmentStoringMoreThanItsDataStaysInTheBuffer)
{
    make_fixture("slice full\nput a 100 1\nfinish\n");
    std::string bytes = file_bytes();
    size_t leaf = std::string::npos;
    for (size_t off = 0; off + 4096 <= bytes.size(); off += 4096)
        // The newest leaf of the segment map (tree 2 in the top byte of the tag).
        if (bytes[off + kKindAt] == kLeafKind && static_cast<uint8_t>(bytes[off + kTagAt + 3]) == 2)
            leaf = off;
    ASSERT_NE(leaf, std::string::npos);
    // Its only record: flag, key and value lengths, the big-endian segment id,
    // then first page (8), page count, stored and raw bytes (4 each), flags.
    const size_t value = leaf + 16 + 9 + 8;
    uint32_t stored = 0, raw = 0;
    std::memcpy(&stored, bytes.data() + value + 12, 4);
    std::memcpy(&raw, bytes.data() + value + 16, 4);
    ASSERT_EQ(raw, 100u);
    ASSERT_EQ(stored, raw);
    ASSERT_EQ(bytes[value + 20], 0);  // plain
    stored = 4000;                    // still one payload page
    std::memcpy(bytes.data() + value + 12, &stored, 4);
    page_reseal(reinterpret_cast<uint8_t *>(bytes.data() + leaf));
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes;
    Handle r = open_archive(AR_MODE_READONLY);
    ar_stream *s = open_read(r.get(), "a", AR_SLICE_LAST);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> buf(4096, 0xEE);
    EXPECT_LT(archive_stream_read_simple(s, 0, buf.data(), 100), 0);
    EXPECT_EQ(std::count(buf.begin() + 100, buf.end(), 0xEE), 4096 - 100) << "bytes written past the request";
    archive_stream_close(s);
}

// A slice record (checksums intact) that builds on a slice the state does
// not hold fails the export of that slice with the inconsistency; the slice
// before it still exports and its items still read.
TEST_F(QuillonArchiveTest, ExportOfASliceOnABaseNotHeldFails)
{
    make_fixture("slice full\nput a 100 1\nfinish\ncommit\nslice inc\nput b 200 2\nfinish\ncommit\n");
    ar_slice second{};
    {
        Handle r = open_archive(AR_MODE_READONLY);
        ASSERT_EQ(archive_slice_query(r.get(), 2, &second), 1);
    }
    // In the state map's leaves (tree 4), the record's uuid is followed by
    // five u64 times and sizes, then the u32 slice it builds on.
    std::string bytes = file_bytes();
    const std::string uuid(reinterpret_cast<const char *>(second.uuid), 16);
    int patched = 0;
    for (size_t off = 0; off + 4096 <= bytes.size(); off += 4096) {
        if (bytes[off + kKindAt] != kLeafKind || bytes[off + kTagAt + 3] != 4)
            continue;
        const size_t at = bytes.find(uuid, off);
        if (at == std::string::npos || at + 16 + 44 > off + 4096)
            continue;
        uint32_t parent = 0;
        std::memcpy(&parent, bytes.data() + at + 16 + 40, 4);
        ASSERT_EQ(parent, 1u);
        parent = 77;
        std::memcpy(bytes.data() + at + 16 + 40, &parent, 4);
        page_reseal(reinterpret_cast<uint8_t *>(bytes.data() + off));
        patched++;
    }
    ASSERT_GT(patched, 0);
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes;
    Handle source = open_archive(AR_MODE_READONLY);
    Handle target(archive_alloc());
    ar_error e{};
    ASSERT_EQ(archive_open(target.get(), dir(), "target.vlt", AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, &e), 0);
    ar_slice first{};
    ASSERT_EQ(archive_slice_query(source.get(), 1, &first), 1);
    ar_slice_export_params params{};
    ASSERT_EQ(archive_slice_get_export_params(target.get(), source.get(), first.uuid, &params, &e), 0);
    EXPECT_EQ(archive_slice_export_ex(target.get(), source.get(), &params, &e), 0) << (e.text ? e.text : "");
    EXPECT_EQ(archive_slice_get_export_params(target.get(), source.get(), second.uuid, &params, &e),
              AR_EINCONSISTENT);
    const std::string text = e.text ? e.text : "";
    EXPECT_NE(text.find("slice 2 of the source archive builds on slice 77"), std::string::npos) << text;
    ar_error_fini(&e);
    EXPECT_EQ(read_all(source.get(), "b", 2), pattern(200, 2));
    EXPECT_EQ(read_all(target.get(), "a", AR_SLICE_LAST), pattern(100, 1));
}

// Name map pages are checked when a lookup reads them, not at open: a
// damaged leaf fails the lookups that land on it, and only those.
TEST_F(QuillonArchiveTest, DamagedNameLeafFailsItsLookups)
{
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_autocommit(a.get(), false);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        for (int i = 0; i < 400; i++)
            put(a.get(), "n" + std::to_string(1000 + i), pattern(10, static_cast<uint32_t>(i)));
        ASSERT_EQ(archive_commit(a.get()), 0);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    }
    std::string bytes = file_bytes();
    size_t first = std::string::npos;  // the name map's first leaf
    for (size_t off = 0; off + 4096 <= bytes.size() && first == std::string::npos; off += 4096)
        if (bytes[off + kKindAt] == kLeafKind && bytes[off + kTagAt + 3] == 0)
            first = off;
    ASSERT_NE(first, std::string::npos);
    bytes[first + 100] ^= 0x40;  // checksum left as it was
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes;
    Handle r = open_archive(AR_MODE_READONLY);
    ar_item *it = nullptr;
    ar_name early = nm("n1000"), late = nm("n1399");
    EXPECT_EQ(archive_item_query(r.get(), &early, AR_SLICE_LAST, &it), AR_EINCONSISTENT);
    ASSERT_EQ(archive_item_query(r.get(), &late, AR_SLICE_LAST, &it), 1);
    archive_item_close(it);
}

// An item whose records cannot be read has its streams all the same: the
// read stream fails with the reason, and "not found" is kept for a name or
// stream that is not there.
TEST_F(QuillonArchiveTest, UnreadableItemRecordsAreNoMissingStream)
{
    make_fixture("slice full\nput a 100 1\nfinish\n");
    const std::string sound = file_bytes();
    // The newest leaf of a tree (its number in the top byte of the tag).
    auto leaf_of = [&](uint8_t tree) {
        size_t leaf = std::string::npos;
        for (size_t off = 0; off + 4096 <= sound.size(); off += 4096)
            if (sound[off + kKindAt] == kLeafKind && static_cast<uint8_t>(sound[off + kTagAt + 3]) == tree)
                leaf = off;
        return leaf;
    };
    struct Case {
        const char *what;
        size_t damaged;      // byte flipped (checksum left), npos for none
        const char *faults;  // injected while the stream is opened
        int expected;
    } cases[] = {
        {"data map leaf damaged", leaf_of(1) + 100, nullptr, AR_EINCONSISTENT},
        {"segment map leaf damaged", leaf_of(2) + 30, nullptr, AR_EINCONSISTENT},
        {"link map leaf damaged", leaf_of(3) + 100, nullptr, 0},
        {"read error", std::string::npos, "read:1:-5002:1000", AR_EIO},
        {"intact", std::string::npos, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = sound;
        if (c.damaged != std::string::npos) {
            ASSERT_LT(c.damaged, bytes.size());
            bytes[c.damaged] ^= 0x40;
        }
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes;
        Handle r = open_archive(AR_MODE_READONLY);
        ar_item *it = nullptr;
        ar_name a = nm("a"), none = nm("b");
        EXPECT_EQ(archive_item_query(r.get(), &none, AR_SLICE_LAST, &it), AR_ENOTFOUND);
        ASSERT_EQ(archive_item_query(r.get(), &a, AR_SLICE_LAST, &it), 1);
        if (c.faults)
            setenv("QUILLON_FAULTS", c.faults, 1);
        ar_stream *s = nullptr;
        EXPECT_EQ(archive_item_get_read_stream(it, 0, &s), c.expected);
        unsetenv("QUILLON_FAULTS");
        if (s)
            archive_stream_close(s);
        if (!c.expected) {
            EXPECT_EQ(archive_item_get_read_stream(it, 1, &s), AR_ENOTFOUND);
        }
        archive_item_close(it);
    }
}

// The information of an item's stream and of a read stream (links, size
// and user value) asked for with every read failing once the stream is
// open: the item's is none (the failure in the handle's record) or true,
// the stream's true, never a value taken for none.  Links are looked up at
// the call (a read needs none): true, or none with the failure recorded.
TEST_F(QuillonArchiveTest, StreamInformationIsNoneOrTrueWhenReadsFail)
{
    make_fixture("slice full\nput a 5000 1\nuval a hello\nlink a2 a\nfinish\n");
    Handle r = open_archive(AR_MODE_READONLY);
    ar_item *it = nullptr;
    ar_name a = nm("a");
    ASSERT_EQ(archive_item_query(r.get(), &a, AR_SLICE_LAST, &it), 1);
    ar_stream *s = nullptr;
    ASSERT_EQ(archive_item_get_read_stream(it, 0, &s), 0);
    ar_error *rec = archive_get_io_error(r.get());
    setenv("QUILLON_FAULTS", "read:1:-5002:1000000", 1);
    auto asked = [&](const ar_stream_info *i) {
        const std::pair answer{i, rec->code};
        ar_error_fini(rec);
        return answer;
    };
    const auto item_info = asked(archive_item_get_stream_info(it, 0));
    const auto info = asked(archive_stream_get_info(s));
    const uint64_t size = archive_stream_get_size(s);
    EXPECT_EQ(rec->code, 0);
    unsetenv("QUILLON_FAULTS");
    EXPECT_NE(info.first, nullptr) << "a read stream's information is there";
    for (const auto &[i, failed] : {item_info, info}) {
        if (!i) {
            EXPECT_EQ(failed, AR_EIO);
            continue;
        }
        EXPECT_TRUE(i->has_links || failed == AR_EIO) << failed;
        EXPECT_EQ(i->size, 5000u);
        ASSERT_EQ(i->user_val_size, 5u);
        EXPECT_EQ(std::string(static_cast<const char *>(i->user_val), 5), "hello");
    }
    EXPECT_EQ(size, 5000u);
    EXPECT_TRUE(archive_stream_get_info(s)->has_links);
    archive_stream_close(s);
    archive_item_close(it);
}

// The calls with no room for a code, every read failing once the archive
// is open (of the older table version, whose figures each call counts):
// each answers as it does without the fault, or leaves the read's failure
// in the handle's error record.  A call that answers leaves the record as
// it was; a record held before stays first.
TEST_F(QuillonArchiveTest, CallsWithoutACodeLeaveAFailedReadInTheRecord)
{
    make_fixture("format 6\nslice full\nput a 5000 1\nuval a hi\nlink a2 a\nfinish\nslice inc\nput b 100 2\n");
    auto text = [](auto... v) { return ((std::to_string(v) + " ") + ...); };
    using Call = std::function<std::string(archive *, ar_item *)>;
    const std::vector<std::pair<const char *, Call>> calls = {
        {"space usage",
         [&](archive *a, ar_item *) {
             const ar_space_usage u = archive_get_space_usage(a);
             return text(u.metadata, u.data, u.deallocated, u.unused, u.total, u.compressed, u.user);
         }},
        {"item information",
         [&](archive *, ar_item *it) {
             const ar_item_info *i = archive_item_get_info(it);
             return text(i->item_id, i->type, i->slice_id, i->deleted, i->complete, i->has_links, i->stream_count,
                         i->notary_item_id);
         }},
        {"stream information",
         [&](archive *, ar_item *it) {
             const ar_stream_info *i = archive_item_get_stream_info(it, 0);
             return i ? text(i->size, i->slice_id, i->complete, i->has_links, i->user_val_size) : "none";
         }},
        {"current slice",
         [&](archive *a, ar_item *) {
             const ar_slice s = archive_slice_get_current(a);
             return text(s.id, s.user_size, s.items_added, s.items_changed, s.items_removed);
         }},
    };
    int failed = 0;
    for (const auto &[what, call] : calls) {
        SCOPED_TRACE(what);
        auto run = [&](const char *faults, int before) {
            Handle h = open_archive(AR_MODE_READONLY);
            ar_item *it = nullptr;
            ar_name a = nm("a");
            EXPECT_EQ(archive_item_query(h.get(), &a, AR_SLICE_LAST, &it), 1);
            ar_error *rec = archive_get_io_error(h.get());
            if (before)
                ar_error_set(rec, before, AR_ERROR_KIND_ARCHIVE, "test", nullptr, "earlier");
            if (faults)
                setenv("QUILLON_FAULTS", faults, 1);
            std::string answer = it ? call(h.get(), it) : "";
            unsetenv("QUILLON_FAULTS");
            const int code = rec->code;
            archive_item_close(it);
            return std::pair{answer, code};
        };
        const auto [want, clean] = run(nullptr, 0);
        EXPECT_EQ(clean, 0) << "an answer left a failure";
        const auto [got, code] = run("read:1:-5002:1000000", 0);
        if (code) {
            EXPECT_EQ(code, AR_EIO);
            failed++;
        } else {
            EXPECT_EQ(got, want);
        }
        EXPECT_EQ(run("read:1:-5002:1000000", AR_EINVAL).second, AR_EINVAL);
        EXPECT_EQ(run(nullptr, AR_EINVAL), std::pair(want, int{AR_EINVAL}));
    }
    // The figures, at least, are counted from reads.
    EXPECT_GE(failed, 1);
}

// Reads everything a (possibly damaged) archive offers, through every list
// and read call; only clean results or errors are expected.
void walk(archive *a)
{
    ar_slice_list sl{};
    sl.flags = AR_SLICE_LIST_DELETED | AR_SLICE_LIST_HIDDEN;
    for (int rc = ar_slice_list_start(a, &sl); rc > 0; rc = ar_slice_list_next(&sl)) {
        char comment[1024];
        archive_slice_get_comment(a, sl.slice.id, comment, sizeof comment);
    }
    ar_slice_list_release(&sl);
    archive_get_space_usage(a);
    for (int i = 0; i < AR_META_COUNT; i++)
        (void)archive_get_meta(a, i);
    for (uint8_t flags : {0x00, 0x3F, 0x26, 0x01}) {
        ar_item_list_req req{};
        req.first_slice = req.last_slice = AR_SLICE_LAST;
        req.flags = flags;
        for (int rc = ar_item_list_start(a, &req); rc > 0; rc = ar_item_list_next(&req)) {
            std::string name(req.entry.name, req.entry.name_len);
            ar_item *it = nullptr;
            if (archive_item_open_by_info(a, &req.entry, &it) == 0) {
                archive_item_get_info(it);
                for (uint32_t sid = 0; sid < 2; sid++) {
                    archive_item_get_stream_info(it, sid);
                    ar_stream *s = nullptr;
                    if (archive_item_get_read_stream(it, sid, &s) != 0)
                        continue;
                    archive_stream_get_info(s);
                    std::vector<uint8_t> buf(65536);
                    uint64_t size = archive_stream_get_size(s), off = 0;
                    for (int steps = 0; off < size && steps < 64; steps++) {
                        uint32_t count = 0;
                        int rc = archive_stream_read(s, off, buf.data(), 65536, &count);
                        if ((rc != 0 && rc != AR_EHOLE) || count == 0)
                            break;
                        off += count;
                    }
                    archive_stream_read_simple(s, 0, buf.data(), 65536);
                    ar_extent ext[100];
                    archive_stream_get_changes(s, nullptr, 0, ~0ull, ext, 100);
                    archive_stream_close(s);
                }
                archive_item_close(it);
            }
            ar_item_versions_req vr{};
            vr.name = nm(name);
            vr.flags = AR_VERSIONS_SHOW_DELETED | AR_VERSIONS_SHOW_INCOMPLETE;
            for (int rc = ar_item_list_versions_start(a, &vr); rc > 0; rc = ar_item_list_versions_next(&vr)) {
            }
            ar_item_list_versions_release(&vr);
            ar_item_link_req lr{};
            for (int rc = ar_item_link_list_start(a, req.entry.item_id, req.entry.slice_id, &lr); rc > 0;
                 rc = ar_item_link_list_next(&lr)) {
            }
            ar_item_link_list_release(&lr);
        }
        ar_item_list_release(&req);
    }
}

// Random damage to a valid archive, with checksums made to match so that
// the decoders see it: opening and reading it ends in clean errors.
TEST_F(QuillonArchiveTest, DamagedVolumeFilesFailCleanly)
{
    make_fixture("slice full\nput a 5000 3\nhole a 1000 2000\nput b 10 4\nuval b hello\n"
                 "incomplete c\nput c 7 5\nput d 70000 6\nfinish\ncommit\nslice inc\nrm b\nlink l a\n"
                 "size a 9000\nput d 100 7\nfinish\nslice diff\nput e 3 8\nfinish\n");
    const std::string base = file_bytes();
    ASSERT_EQ(base.size() % 4096, 0u);
    std::mt19937_64 rng(20261214);
    const uint64_t edges[] = {0, 1, 2, 0xFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 1ull << 40, 1ull << 63, ~0ull};
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE(round);
        std::string bytes = base;
        // Mostly index and header pages, where the decoders work.
        size_t page;
        do
            page = rng() % (bytes.size() / 4096);
        while (bytes[page * 4096 + kKindAt] == kDataKind && rng() % 4 != 0);
        auto *p = reinterpret_cast<uint8_t *>(bytes.data() + page * 4096);
        uint16_t payload;
        std::memcpy(&payload, p + 6, 2);
        size_t span = std::max<size_t>(std::min<size_t>(payload, 4080), 8);
        for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; k++) {
            size_t at = 16 + rng() % (span - 7);
            if (rng() % 2) {
                uint64_t v = edges[rng() % std::size(edges)];
                std::memcpy(p + at, &v, rng() % 2 ? 4 : 8);
            } else {
                p[at] ^= static_cast<uint8_t>(1 + rng() % 255);
            }
        }
        page_reseal(p);
        if (rng() % 8 == 0)
            bytes.resize(rng() % bytes.size());
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << bytes;
        Handle a(archive_alloc());
        int rc = archive_open(a.get(), dir(), name(), AR_MODE_READONLY, nullptr);
        ASSERT_LE(rc, 0);
        if (rc == 0)
            walk(a.get());
    }
}

}  // namespace
