// Sequential map: extents in the order of their place in the archive, the
// data of each, filters, merging of runs and the map's private file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ar_archive.h"
#include "archive_fixture.hpp"

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// Builds one archive with repeated, sparse and small data, then checks the sequential map's
// listing of its extents against ordinary stream reads. A test calls build() first, creates a map
// bound to the open archive, adds items to it, and walks it with an iterator that yields one
// extent at a time, with or without data. The map reports into the error object given at creation,
// so the two are held together. Iterators must be released before their map, and the map before
// the archive closes.
constexpr size_t MiB = 1u << 20;

struct Entry {
    ar_seq_extent ext;
    std::vector<uint8_t> data;
};

struct MapRef {
    // Stays null when creation fails, and is reset to null by a test that releases the map itself,
    // so the destructor never releases twice.
    ar_sequential_map *map = nullptr;
    ar_error err{};
    ~MapRef()
    {
        // The map goes before err, because a release can itself report into err.
        if (map)
            ar_sequential_map_release(map, 0);
        ar_error_fini(&err);
    }
};

class SeqMapTest : public QuillonArchiveTest {
protected:
    // "f": stream 0 holds A at 0, a hole, A again at 4 MiB (deduplicated)
    // and B at 6 MiB, then a trailing hole; stream 1 holds a small piece.
    // "g": a small item whose piece shares a segment with f's stream 1.
    void build()
    {
        a_ = open_archive(AR_MODE_REWRITE);
        ASSERT_EQ(archive_slice_create(a_.get(), AR_SLICE_FULL), 0);
        ASSERT_EQ(archive_set_dedup(a_.get(), 1), 0);
        // A ends at 1,053,576, so the first hole runs from there to 4 MiB, where its repeat
        // begins.
        std::vector<uint8_t> A = pattern(MiB + 5000, 1), B = pattern(300000, 2);
        write("f", 0, 0, A);
        write("f", 0, 4 * MiB, A);
        write("f", 0, 6 * MiB, B, 7 * MiB);
        // Deduplication covers stream 0 only; the small pieces below are written without it.
        ASSERT_EQ(archive_set_dedup(a_.get(), 0), 0);
        write("f", 1, 0, pattern(20000, 3));
        write("g", 0, 0, pattern(30000, 4));
        ASSERT_EQ(archive_slice_finish(a_.get()), 0);
    }

    void write(const std::string &name, uint32_t sid, uint64_t off, const std::vector<uint8_t> &data,
               uint64_t size = 0)
    {
        ar_item *it = nullptr;
        ar_stream *s = nullptr;
        ar_name n = nm(name);
        ASSERT_EQ(archive_item_open(a_.get(), &n, 0, 0x42, &it), 0);
        ASSERT_EQ(archive_item_get_write_stream(it, sid, &s), 0);
        ASSERT_EQ(archive_stream_write(s, off, data.data(), static_cast<uint32_t>(data.size()), 0), 0);
        // Zero means no truncate. For B, which ends at 6 MiB + 300,000, a size of 7 MiB leaves a
        // trailing hole of 748,576 bytes.
        if (size) {
            ASSERT_EQ(archive_stream_truncate(s, size), 0);
        }
        ASSERT_EQ(archive_stream_close(s), 0);
        ASSERT_EQ(archive_item_complete(it), 0);
        ASSERT_EQ(archive_item_close(it), 0);
    }

    // The stream as the ordinary reads see it (holes as zeros).
    std::vector<uint8_t> stream_bytes(const std::string &name, uint32_t sid)
    {
        ar_item *it = nullptr;
        ar_stream *s = nullptr;
        ar_name n = nm(name);
        // A query returns 1 when it finds the item, unlike the calls here that report success as
        // 0.
        EXPECT_EQ(archive_item_query(a_.get(), &n, AR_SLICE_LAST, &it), 1);
        EXPECT_EQ(archive_item_get_read_stream(it, sid, &s), 0);
        // The item handle can go first; the stream is still read through s afterwards.
        archive_item_close(it);
        std::vector<uint8_t> out(archive_stream_get_size(s));
        EXPECT_EQ(archive_stream_read_simple(s, 0, out.data(), static_cast<uint32_t>(out.size())),
                  static_cast<int>(out.size()));
        archive_stream_close(s);
        return out;
    }

    uint64_t item_id(const std::string &name)
    {
        ar_item_info info;
        ar_item_info_init(&info);
        ar_name n = nm(name);
        EXPECT_EQ(archive_item_query_info(a_.get(), &n, AR_SLICE_LAST, &info), 0);
        uint64_t id = info.item_id;
        ar_item_info_free(&info);
        return id;
    }

    // A null cb keeps every extent; otherwise cb decides for each extent, with arg handed through
    // to it.
    void add(MapRef &m, const std::string &name, uint32_t sid, ar_seq_chunk_cb cb = nullptr, void *arg = nullptr)
    {
        ar_item_info info;
        ar_item_info_init(&info);
        ar_name n = nm(name);
        ASSERT_EQ(archive_item_query_info(a_.get(), &n, AR_SLICE_LAST, &info), 0);
        EXPECT_EQ(ar_sequential_map_add_item(m.map, sid, &info, cb, arg), 0) << (m.err.text ? m.err.text : "");
        ar_item_info_free(&info);
    }

    // Every entry with a copy of its data (none with entries_only).
    std::vector<Entry> walk(MapRef &m, bool entries_only = false)
    {
        std::vector<Entry> out;
        ar_sequential_map_iter *it = nullptr;
        EXPECT_EQ(ar_sequential_map_iter_create(m.map, &it), 0);
        // The option is set between creating the iterator and its first step, so that it holds for
        // the whole walk.
        it->opts[0] = entries_only ? 1 : 0;
        int rc = ar_sequential_map_iter_first(it);
        // 1 means an entry is ready and 0 the end; another value is an error, which the check
        // after the loop reports.
        for (; rc == 1; rc = ar_sequential_map_iter_next(it)) {
            Entry e{it->ext, {}};
            // The bytes are copied because the entries outlive the iterator, which is released
            // before returning.
            if (it->data)
                e.data.assign(static_cast<const uint8_t *>(it->data),
                              static_cast<const uint8_t *>(it->data) + it->ext.size);
            EXPECT_EQ(it->data == nullptr, entries_only);
            out.push_back(std::move(e));
        }
        EXPECT_EQ(rc, 0) << (m.err.text ? m.err.text : "");
        ar_sequential_map_iter_release(it);
        return out;
    }

    void create(MapRef &m)
    {
        ASSERT_EQ(ar_sequential_map_create(a_.get(), tmp().c_str(), &m.map, &m.err), 0);
    }

    // A fixture member, so it is destroyed after the MapRef locals of a test body, and their maps
    // are released while the archive is still open.
    Handle a_;
};

// The whole archive read through the map: disk order, flags, the end mark,
// shared segments read once per entry, and every byte where it belongs.
TEST_F(SeqMapTest, EntriesFollowTheDiskAndRebuildTheStreams)
{
    build();
    MapRef m;
    create(m);
    add(m, "f", AR_SEQ_ALL_STREAMS);
    add(m, "g", 0);
    std::vector<Entry> entries = walk(m);
    ASSERT_FALSE(entries.empty());

    std::map<std::pair<uint64_t, uint8_t>, std::vector<uint8_t>> rebuilt;
    std::map<uint64_t, int> per_segment;
    const uint64_t f_id = item_id("f"), g_id = item_id("g");
    for (size_t i = 0; i < entries.size(); i++) {
        const ar_seq_extent &x = entries[i].ext;
        if (i) {
            const ar_seq_extent &p = entries[i - 1].ext;
            // Pairs compare by segment offset first, then by offset within it: (8192, 500) may
            // follow (8192, 0), but (4096, 900) may not. Equal pairs pass, since two extents can
            // refer to the same stored bytes.
            EXPECT_LE(std::tie(p.seg_offs, p.read_offs), std::tie(x.seg_offs, x.read_offs)) << i;
        }
        EXPECT_EQ((x.flags & AR_SEQ_END) != 0, i + 1 == entries.size()) << i;
        EXPECT_EQ(x.seg_offs % 4096, 0u);
        EXPECT_GE(x.seg_size, 8192u);
        per_segment[x.seg_id]++;
        std::vector<uint8_t> &s = rebuilt[{x.item_id, x.stream_id}];
        // Entries come in disk order, not stream order, so the buffer grows to the furthest end
        // seen. An extent of 1000 bytes at 4 MiB makes an empty buffer 4,195,304 long; the zeros
        // filled in stand for holes until other extents overwrite them.
        if (s.size() < x.item_offs + x.size)
            s.resize(x.item_offs + x.size);
        std::copy(entries[i].data.begin(), entries[i].data.end(), s.begin() + static_cast<long>(x.item_offs));
    }
    // With equal ids, stream 0 of both items would be rebuilt into one buffer.
    ASSERT_NE(f_id, g_id);
    ASSERT_EQ(rebuilt.size(), 3u);
    std::vector<uint8_t> f0 = stream_bytes("f", 0);
    std::vector<uint8_t> &r0 = rebuilt[{f_id, 0}];
    r0.resize(f0.size());  // the trailing hole has no entry
    EXPECT_TRUE(r0 == f0);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_TRUE((rebuilt[{f_id, 1}] == stream_bytes("f", 1)));
    EXPECT_TRUE((rebuilt[{g_id, 0}] == stream_bytes("g", 0)));

    int shared = 0;
    for (auto &[seg, n] : per_segment)
        shared += n > 1;
    EXPECT_GE(shared, 2) << "the repeat of A and the packed small pieces share segments";

    // First and last extent of each stream.
    std::map<std::pair<uint64_t, uint8_t>, std::pair<uint64_t, uint64_t>> span;
    for (const Entry &e : entries) {
        auto key = std::make_pair(e.ext.item_id, e.ext.stream_id);
        // The first extent met seeds both ends; later ones get the existing pair back. Both values
        // are start offsets, so second is the greatest start, not the stream's end.
        auto it = span.try_emplace(key, e.ext.item_offs, e.ext.item_offs).first;
        it->second.first = std::min(it->second.first, e.ext.item_offs);
        it->second.second = std::max(it->second.second, e.ext.item_offs);
    }
    for (const Entry &e : entries) {
        auto s = span[{e.ext.item_id, e.ext.stream_id}];
        // A stream with a single extent must carry both flags, as its lowest and highest starts
        // are the same.
        EXPECT_EQ((e.ext.flags & AR_SEQ_FIRST) != 0, e.ext.item_offs == s.first);
        EXPECT_EQ((e.ext.flags & AR_SEQ_LAST) != 0, e.ext.item_offs == s.second);
    }

    // Entries only: the same entries, no data read.
    std::vector<Entry> bare = walk(m, true);
    ASSERT_EQ(bare.size(), entries.size());
    for (size_t i = 0; i < bare.size(); i++)
        EXPECT_EQ(std::memcmp(&bare[i].ext, &entries[i].ext, sizeof(ar_seq_extent)), 0);
}

// A filter keeps one stream's extents that touch a range; many small runs
// merge into the same order as one.
TEST_F(SeqMapTest, RangeFilterAndMergedRuns)
{
    build();
    struct Range {
        uint64_t off, len;
    } range{4 * MiB + 100, 2 * MiB};
    auto in_range = [](ar_sequential_map *, const ar_seq_extent *x, void *arg) {
        auto *r = static_cast<Range *>(arg);
        // Half-open overlap with [4 MiB + 100, 6 MiB + 100): B, starting at 6 MiB, is in by 100
        // bytes, while the first copy of A ends long before the range.
        return x->stream_id == 0 && x->item_offs < r->off + r->len && x->item_offs + x->size > r->off;
    };
    MapRef one;
    create(one);
    add(one, "f", AR_SEQ_ALL_STREAMS, in_range, &range);
    std::vector<Entry> filtered = walk(one);
    ASSERT_FALSE(filtered.empty());
    for (const Entry &e : filtered) {
        EXPECT_EQ(e.ext.stream_id, 0);
        EXPECT_LT(e.ext.item_offs, range.off + range.len);
        EXPECT_GT(e.ext.item_offs + e.ext.size, range.off);
    }

    MapRef whole, runs;
    create(whole);
    create(runs);
    // Set before any item is added, so the whole map is built with the small size.
    ar_fixture_seq_map_run_size(runs.map, 2);
    for (MapRef *m : {&whole, &runs}) {
        // g was written after f but is added first, so the order of adding cannot pass for disk
        // order.
        add(*m, "g", 0);
        add(*m, "f", AR_SEQ_ALL_STREAMS);
    }
    std::vector<Entry> x = walk(whole), y = walk(runs);
    ASSERT_EQ(x.size(), y.size());
    // A map of very few entries would leave little to merge and make the comparison say nothing.
    ASSERT_GT(x.size(), 4u);
    for (size_t i = 0; i < x.size(); i++) {
        EXPECT_EQ(std::memcmp(&x[i].ext, &y[i].ext, sizeof(ar_seq_extent)), 0) << i;
        EXPECT_TRUE(x[i].data == y[i].data) << i;
    }
    // Checked after the walk: the file then holds one plain record per entry and no leftover runs.
    EXPECT_EQ(fs::file_size(ar_sequential_map_get_path(runs.map)), x.size() * sizeof(ar_seq_extent));
}

// The map's file: private, under the directory given, gone at release; a
// file changed under the map is caught; an empty map ends at once.
TEST_F(SeqMapTest, PrivateFileAndItsChecks)
{
    build();
    MapRef m;
    create(m);
    EXPECT_EQ(ar_sequential_map_get_ar(m.map), a_.get());
    // Copied to a string, since the path is still needed after the map is released.
    std::string path = ar_sequential_map_get_path(m.map);
    EXPECT_EQ(fs::path(path).parent_path(), tmp());
    struct stat st;
    // lstat does not follow links, so a symbolic link at this path would fail the regular-file
    // check.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // This walk comes before the first add, so it also shows that a map can take items after being
    // iterated.
    EXPECT_TRUE(walk(m).empty());
    add(m, "g", 0);
    ar_sequential_map_iter *it = nullptr;
    ASSERT_EQ(ar_sequential_map_iter_create(m.map, &it), 0);
    EXPECT_EQ(ar_sequential_map_release(m.map, 0), AR_EBUSY) << "an open iterator keeps the map";
    // Clears what the refused release reported, so the text checked below can only come from the
    // damaged entry.
    ar_error_fini(&m.err);

    // Damage the stored entry: it names a segment the archive lacks.
    ar_seq_extent bad{};
    bad.seg_id = 999999;
    bad.size = 1;
    {
        // "r+b" overwrites the first record in place; a "w" mode would truncate the file first.
        std::FILE *f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(&bad, sizeof bad, 1, f), 1u);
        // Closing flushes the buffered record, which must reach the file before the iterator reads
        // it.
        std::fclose(f);
    }
    EXPECT_EQ(ar_sequential_map_iter_first(it), AR_EINCONSISTENT);
    ASSERT_NE(m.err.text, nullptr);
    EXPECT_NE(std::string(m.err.text).find("does not match the archive"), std::string::npos) << m.err.text;
    // With the iterator gone, the release that was refused above succeeds, even after the failed
    // read.
    ar_sequential_map_iter_release(it);

    EXPECT_EQ(ar_sequential_map_release(m.map, 0), 0);
    m.map = nullptr;
    EXPECT_FALSE(fs::exists(path));

    MapRef kept;
    create(kept);
    std::string kept_path = ar_sequential_map_get_path(kept.map);
    EXPECT_EQ(ar_sequential_map_release(kept.map, AR_SEQ_MAP_KEEP_FILE), 0);
    kept.map = nullptr;
    EXPECT_TRUE(fs::exists(kept_path));

    MapRef nowhere;
    // A directory that does not exist makes creation fail with the map left null, so only the
    // error is left to clean up.
    EXPECT_NE(ar_sequential_map_create(a_.get(), (tmp() / "missing").c_str(), &nowhere.map, &nowhere.err), 0);
    EXPECT_EQ(nowhere.map, nullptr);
    EXPECT_NE(nowhere.err.code, 0);
}

}  // namespace
