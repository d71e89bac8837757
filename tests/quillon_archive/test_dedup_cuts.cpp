// Where deduplication cuts a stream into chunks: decided by the content
// alone (not by the sizes of the writes nor by where commits fall), on the
// page grid with the stored defaults as it always was, and anywhere with a
// step of 1, so that a copy shifted by a byte finds its chunks again.
#include <algorithm>
#include <numeric>
#include <random>

#include "ar_dumps.h"
#include "archive_fixture.hpp"

namespace {

using namespace qtest;

// Words of a small vocabulary, as text compresses and repeats.
std::vector<uint8_t> text_like(size_t n, uint32_t seed)
{
    static const char *const kWords[] = {"the ", "archive ", "holds ", "slices ", "of ", "data, ", "and ", "each ",
                                         "item ", "version ", "maps ", "its ", "streams.\n", "A ", "commit ", "writes "};
    std::mt19937 gen(seed);
    std::vector<uint8_t> v;
    v.reserve(n + 16);
    while (v.size() < n) {
        const char *w = kWords[gen() % 16];
        v.insert(v.end(), w, w + std::strlen(w));
    }
    v.resize(n);
    return v;
}

std::vector<uint8_t> mixed(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v = pattern(n / 2, seed), t = text_like(n - n / 2, seed);
    v.insert(v.end(), t.begin(), t.end());
    return v;
}

uint64_t be(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

// The chunks the dedup map names, in the order they were stored (segment,
// then offset in it): the length of each.
std::vector<uint32_t> chunk_lengths(archive *a)
{
    struct Chunk {
        uint64_t seg;
        uint32_t off, len;
    };
    struct Ctx {
        lsm_tree *segs;
        std::vector<Chunk> out;
    } ctx{archive_get_lsm(a, 2), {}};
    int rc = lsm_walk(archive_get_lsm(a, 5), [](const uint8_t *, uint32_t, const uint8_t *v, uint32_t vlen, void *p) {
        auto *c = static_cast<Ctx *>(p);
        if (vlen == 36) {
            c->out.push_back({be(v, 8), static_cast<uint32_t>(be(v + 8, 4)), static_cast<uint32_t>(be(v + 12, 4))});
            return 0;
        }
        lsm_segment_info info{};
        if (vlen != 8 || lsm_segment_find(c->segs, be(v, 8), &info) != 1)
            return -1;
        c->out.push_back({be(v, 8), 0, info.raw});
        return 0;
    }, &ctx);
    EXPECT_EQ(rc, 0);
    std::sort(ctx.out.begin(), ctx.out.end(),
              [](const Chunk &x, const Chunk &y) { return x.seg != y.seg ? x.seg < y.seg : x.off < y.off; });
    std::vector<uint32_t> lens;
    for (const Chunk &c : ctx.out)
        lens.push_back(c.len);
    return lens;
}

// The extents (holes not counted) of an item's stream 0 in a slice's view,
// as committed.
size_t extent_count(archive *a, const std::string &name, uint32_t slice)
{
    ar_item_info info{};
    ar_name n = nm(name);
    if (archive_item_query_info(a, &n, slice, &info) != 0) {
        ADD_FAILURE() << name << " not found";
        return 0;
    }
    const uint64_t id = info.item_id;
    ar_item_info_free(&info);
    lsm_dmap_iter di{};
    EXPECT_EQ(lsm_dmap_iter_init(archive_get_lsm(a, 1), &di, id, 0, slice), 0);
    size_t count = 0;
    for (int rc = lsm_dmap_lookup(&di, 0); rc == 1; rc = lsm_dmap_lookup_next(&di))
        count += di.info.seg_id != 0;
    lsm_dmap_iter_release(&di);
    return count;
}

struct Rule {
    const char *what;
    uint32_t width, step, bits;  // 0: not set, the stored default
};
const Rule kDefaults{"defaults", 0, 0, 0};
const Rule kContent{"content-defined", 64, 1, 12};
// Grids of other windows, steps and bit counts: windows that are no
// multiple of 64 bytes, and masks wider than a byte and than 16 bits.
const Rule kGrids[] = {{"1000-byte windows on the 4 KiB grid", 1000, 4096, 5},
                       {"100-byte windows and steps", 100, 100, 10},
                       {"1-byte windows and steps", 1, 1, 17}};

void set_rule(archive *a, const Rule &r)
{
    ASSERT_EQ(archive_set_dedup(a, 1), 0);
    if (r.width) {
        ASSERT_EQ(archive_set_hash_window_width(a, r.width), 0);
    }
    if (r.step) {
        ASSERT_EQ(archive_set_hash_window_step(a, r.step), 0);
    }
    if (r.bits) {
        ASSERT_EQ(archive_set_hash_bits(a, r.bits), 0);
    }
}

// Writes data as one item in writes of the given sizes, taken in turn.
void put_in_writes(archive *a, const std::string &name, const std::vector<uint8_t> &data,
                   const std::vector<uint32_t> &sizes)
{
    ar_item *it = nullptr;
    ar_stream *s = nullptr;
    ar_name n = nm(name);
    ASSERT_EQ(archive_item_open(a, &n, 0, 0x42, &it), 0);
    ASSERT_EQ(archive_item_get_write_stream(it, 0, &s), 0);
    for (size_t done = 0, k = 0; done < data.size(); k++) {
        uint32_t len = static_cast<uint32_t>(std::min<size_t>(data.size() - done, sizes[k % sizes.size()]));
        ASSERT_EQ(archive_stream_write(s, done, data.data() + done, len, 0), 0);
        done += len;
    }
    ASSERT_EQ(archive_stream_close(s), 0);
    ASSERT_EQ(archive_item_complete(it), 0);
    ASSERT_EQ(archive_item_close(it), 0);
}

class DedupCuts : public QuillonArchiveTest {
protected:
    Handle open_named(const std::string &file)
    {
        Handle a(archive_alloc());
        ar_error e{};
        EXPECT_EQ(archive_open(a.get(), dir(), file.c_str(), AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, &e), 0)
            << (e.text ? e.text : "");
        ar_error_fini(&e);
        return a;
    }
};

// The same bytes are cut the same whether they come in one write or in
// writes of odd sizes, and wherever the commits (by size, every 96 KiB
// here) fall among them.
TEST_F(DedupCuts, CutsDoNotDependOnWriteSizesOrCommits)
{
    const std::vector<uint8_t> data = mixed(3 << 20, 21);
    const std::vector<std::vector<uint32_t>> writes = {{8u << 20}, {1, 4095, 77777, 300001, 65536}, {1000}};
    for (const Rule &rule : {kDefaults, kContent}) {
        std::vector<std::vector<uint32_t>> seen;
        for (size_t w = 0; w < writes.size(); w++) {
            Handle a = open_named(std::string("cuts-") + rule.what + std::to_string(w) + ".vlt");
            set_rule(a.get(), rule);
            archive_set_autocommit(a.get(), true);
            archive_set_autocommit_params(a.get(), 96 << 10, 0, 0);
            ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
            put_in_writes(a.get(), "x", data, writes[w]);
            ASSERT_EQ(archive_slice_finish(a.get()), 0);
            ASSERT_EQ(archive_commit(a.get()), 0);
            EXPECT_EQ(read_all(a.get(), "x", 1), data) << rule.what;
            seen.push_back(chunk_lengths(a.get()));
            ASSERT_GT(seen.back().size(), 20u) << rule.what;
            EXPECT_EQ(seen.back(), seen.front()) << rule.what << ", writes of pattern " << w;
        }
    }
}

// Writes longer than what a stream gathers (4 MiB) are cut from the
// caller's buffer, also after bytes kept from a short write before them: the
// chunks are those of short writes, and the bytes read back, whether the
// long writes start on a cut or amid a chunk.
TEST_F(DedupCuts, LongWritesCutAsShortOnes)
{
    const std::vector<uint8_t> data = mixed(14 << 20, 23);
    const std::vector<std::vector<uint32_t>> writes = {
        {65536}, {14u << 20}, {1000, 5u << 20, 4097}, {(4u << 20) + 12345, 6u << 20}, {300001, 9u << 20}};
    for (const Rule &rule : {kDefaults, kContent}) {
        std::vector<uint32_t> first;
        for (size_t w = 0; w < writes.size(); w++) {
            SCOPED_TRACE(std::string(rule.what) + ", writes of pattern " + std::to_string(w));
            Handle a = open_named(std::string("long-") + rule.what + std::to_string(w) + ".vlt");
            set_rule(a.get(), rule);
            ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
            put_in_writes(a.get(), "x", data, writes[w]);
            ASSERT_EQ(archive_commit(a.get()), 0);
            EXPECT_EQ(read_all(a.get(), "x", 1), data);
            const std::vector<uint32_t> lens = chunk_lengths(a.get());
            if (w == 0)
                first = lens;
            EXPECT_EQ(lens, first);
            EXPECT_EQ(std::accumulate(lens.begin(), lens.end(), uint64_t{0}), data.size());
        }
    }
}

// With a step of 1, a copy shifted by one byte, one with a byte changed in
// the middle and one with 4 KiB inserted there each store a few chunks
// anew; the rest are references to the first copy's chunks, whose runs in
// a segment take one extent.
TEST_F(DedupCuts, ShiftedAndEditedCopiesAreFoundAgain)
{
    Handle a = open_archive(AR_MODE_REWRITE);
    set_rule(a.get(), kContent);
    ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
    const std::vector<uint8_t> data = mixed(6 << 20, 5);
    put(a.get(), "orig", data);
    ASSERT_EQ(archive_commit(a.get()), 0);
    const size_t orig_extents = extent_count(a.get(), "orig", 1);
    EXPECT_GT(orig_extents, 0u);
    EXPECT_LE(orig_extents, data.size() / (256 << 10));
    std::vector<uint8_t> shifted(1, 0x55), changed = data, inserted = data;
    shifted.insert(shifted.end(), data.begin(), data.end());
    changed[data.size() / 2] ^= 1;
    const std::vector<uint8_t> more = pattern(4096, 77);
    inserted.insert(inserted.begin() + static_cast<long>(data.size() / 2 + 123), more.begin(), more.end());
    for (const auto &[name, copy] : {std::pair{"shifted", &shifted}, {"changed", &changed}, {"inserted", &inserted}}) {
        const uint64_t before = archive_get_space_usage(a.get()).data;
        put(a.get(), name, *copy);
        ASSERT_EQ(archive_commit(a.get()), 0);
        EXPECT_LT(archive_get_space_usage(a.get()).data - before, 64u << 10) << name;
        EXPECT_LE(extent_count(a.get(), name, 1), orig_extents + 4) << name;
    }
    ASSERT_EQ(archive_slice_finish(a.get()), 0);
    ASSERT_EQ(archive_close(a.get(), nullptr), 0);
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(read_all(r.get(), "orig", 1), data);
    EXPECT_EQ(read_all(r.get(), "shifted", 1), shifted);
    EXPECT_EQ(read_all(r.get(), "changed", 1), changed);
    EXPECT_EQ(read_all(r.get(), "inserted", 1), inserted);
}

// An archive made with dedup on and no hash settings stores zeros, which
// mean the defaults: a cut on the 4 KiB grid where 4 bits of the hash of the
// 4 KiB before it are zero, each chunk a segment of its own.  Opened again
// (the settings from the archive), it cuts new data as archives always did;
// so does an archive of explicit settings, a 48-byte window cut anywhere.
TEST_F(DedupCuts, StoredSettingsCutAsBefore)
{
    struct Case {
        Rule rule;
        size_t size;
        std::vector<uint32_t> lengths;  // as the cutting before packing cut these bytes
    };
    const Case cases[] = {
        {kDefaults, 1 << 20,
         {90112, 28672, 8192, 57344, 4096, 49152, 24576, 4096, 102400, 167936, 16384, 77824, 20480, 40960, 8192,
          32768, 32768, 12288, 53248, 32768, 114688, 24576, 20480, 24576, 28672, 90112, 118784, 122880, 69632,
          77824, 126976, 147456, 118784, 65536, 53248, 28672}},
        {{"explicit", 48, 1, 12}, 160 << 10,
         {557, 14836, 495, 3512, 514, 1522, 895, 1690, 1704, 9198, 10437, 7018, 9942, 2361, 1510, 1413, 3683,
          3481, 2440, 5350, 76, 810, 14138, 15999, 166, 15793, 3885, 1287, 3852, 7489, 8983, 6808, 261, 1735,
          1447, 4597, 3566, 1701, 1252, 2057, 4806, 18038, 2360, 1943, 4387, 8359, 5704, 15700, 2493, 2809,
          2693, 15299, 3173, 1630, 1263, 6271, 285, 719, 5583, 1264, 8367, 896, 15916, 8968, 10294}},
    };
    for (const Case &c : cases) {
        const std::string file = std::string("as-before-") + c.rule.what + ".vlt";
        {
            Handle a = open_named(file);
            set_rule(a.get(), c.rule);
            ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
            put(a.get(), "x", mixed(c.size, 3));
            ASSERT_EQ(archive_slice_finish(a.get()), 0);
        }
        Handle a = open_named(file);
        archive_set_autocommit(a.get(), false);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
        put(a.get(), "y", mixed(c.size, 4));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
        ASSERT_EQ(archive_commit(a.get()), 0);
        EXPECT_EQ(chunk_lengths(a.get()), c.lengths) << c.rule.what;
    }
}
// Content-defined puts as vaultctl's: chunks of about 16 KiB.
const Rule kPut{"put", 64, 1, 14};

// Writes data as "new" in 256 KiB writes, stopping at the first failure,
// then closes the stream, the item and the archive as a failed put does.
// good: the bytes of the writes that succeeded.
int failing_put(ar_io_dir *d, const char *file, const std::vector<uint8_t> &data, size_t *good, uint64_t *reads,
                const std::vector<uint32_t> &writes = {256 << 10})
{
    *good = 0;
    Handle a(archive_alloc());
    int rc = archive_open(a.get(), d, file, AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, nullptr);
    ar_item *it = nullptr;
    ar_stream *s = nullptr;
    ar_name n = nm("new");
    if (!rc)
        rc = archive_item_open(a.get(), &n, 0, AR_ITEM_OPEN_CREATE | AR_ITEM_OPEN_RDWR, &it);
    if (!rc)
        rc = archive_item_get_write_stream(it, 0, &s);
    for (size_t k = 0; !rc && *good < data.size(); k++) {
        const size_t len = std::min<size_t>(data.size() - *good, writes[k % writes.size()]);
        if (!(rc = archive_stream_write(s, *good, data.data() + *good, static_cast<uint32_t>(len), 0)))
            *good += len;
    }
    if (s)
        if (int c = archive_stream_close(s); !rc)
            rc = c;
    if (it && !rc)
        rc = archive_item_complete(it);
    if (it)
        archive_item_close(it);
    if (archive_is_opened(a.get())) {
        *reads = archive_get_io_stats(a.get()).read_reqs;
        if (int c = archive_close(a.get(), nullptr); !rc)
            rc = c;
    }
    return rc;
}

// A read that fails inside a content-defined put (the lookup of a chunk's
// entry), or the hash of a chunk on a helper thread, fails the write that
// met it with its code; the item keeps what the writes before left (size
// and extents agreeing), so the close commits nothing damaged.  The failed
// write's chunks were mapped past the size the write had not raised yet:
// the record committed had extents beyond its size.
TEST_F(DedupCuts, FailureInAChunkedPutCommitsNothingDamaged)
{
    const std::vector<uint8_t> old = mixed(2 << 20, 41);
    // Beyond the bytes that a stream gathers before it stores them (4 MiB),
    // so that writes store chunks too; parts of it found again, so that
    // lookups find chunks as well as miss.
    std::vector<uint8_t> data = mixed(6 << 20, 42);
    std::copy(old.begin() + (1 << 20), old.end(), data.begin() + (512 << 10));
    std::copy(old.begin(), old.begin() + (1 << 20), data.begin() + (4 << 20));
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        set_rule(a.get(), kPut);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
        put(a.get(), "old", old);
        ASSERT_EQ(archive_close(a.get(), nullptr), 0);  // the slice left open for the put
    }
    const std::string pristine = file_bytes();
    auto restore = [&] { std::ofstream(path(), std::ios::binary | std::ios::trunc) << pristine; };
    size_t good = 0;
    uint64_t reads = 0;
    ASSERT_EQ(failing_put(dir(), name(), data, &good, &reads), 0);
    ASSERT_GT(reads, 5u);
    std::vector<uint64_t> every_read(reads);
    std::iota(every_read.begin(), every_read.end(), 1);
    // Writes longer than what a stream gathers are cut from the caller's
    // buffer, the second one after bytes kept from the first.
    const std::vector<uint32_t> kLong = {1 << 20, 5 << 20};
    const struct {
        const char *op;
        int code;
        std::vector<uint64_t> at;  // the calls that fail, one per put
        std::vector<uint32_t> writes = {256 << 10};
    } cases[] = {{"read", AR_EREAD, every_read},
                 {"chunk_hash", AR_ENOSPC, {1, 90, 250, 320}},
                 {"read", AR_EREAD, every_read, kLong},
                 {"chunk_hash", AR_ENOSPC, {1, 90, 250, 320}, kLong}};
    for (const auto &c : cases) {
        uint32_t failed_writes = 0;
        for (uint64_t k : c.at) {
            SCOPED_TRACE(std::string(c.op) + " " + std::to_string(k) + ", writes of " + std::to_string(c.writes[0]));
            restore();
            const std::string faults = std::string(c.op) + ":" + std::to_string(k) + ":" + std::to_string(c.code);
            setenv("QUILLON_FAULTS", faults.c_str(), 1);
            uint64_t unused = 0;
            const int rc = failing_put(dir(), name(), data, &good, &unused, c.writes);
            unsetenv("QUILLON_FAULTS");
            EXPECT_TRUE(rc == 0 || rc == c.code) << rc;
            failed_writes += rc && good > 0 && good < data.size();
            Handle r = open_archive(AR_MODE_READONLY);
            EXPECT_EQ(validate_all(r.get()), "") << "returned " << rc << " after " << good << " bytes";
            EXPECT_EQ(read_all(r.get(), "old", AR_SLICE_LAST), old);
            ar_item *it = nullptr;
            ar_name n = nm("new");
            if (archive_item_query(r.get(), &n, AR_SLICE_LAST, &it) == 1) {
                archive_item_close(it);
                const std::vector<uint8_t> back = read_all(r.get(), "new", AR_SLICE_LAST);
                EXPECT_TRUE(back.size() == good && std::equal(back.begin(), back.end(), data.begin()))
                    << "read back " << back.size() << " bytes of " << good;
            }
        }
        EXPECT_GT(failed_writes, 0u) << c.op;
    }
}

// An input of the cut tables: pieces written at their offsets, the gaps
// between them holes.
struct Piece {
    uint64_t off;
    std::vector<uint8_t> bytes;
};
struct Input {
    const char *what;
    std::vector<Piece> pieces;
};

std::vector<uint8_t> repeated(size_t n, size_t period, uint32_t seed)
{
    const std::vector<uint8_t> unit = pattern(period, seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = unit[i % period];
    return v;
}

std::vector<uint8_t> zeros_then(size_t zeros, std::vector<uint8_t> rest)
{
    rest.insert(rest.begin(), zeros, 0);
    return rest;
}

std::vector<Input> cut_inputs()
{
    return {
        {"below the window", {{0, pattern(4095, 1)}}},
        {"one window", {{0, pattern(4096, 2)}}},
        {"a window and a byte", {{0, pattern(4097, 3)}}},
        {"two windows less a byte", {{0, pattern(8191, 4)}}},
        {"random", {{0, pattern(700000, 5)}}},
        {"text", {{0, text_like(900000, 6)}}},
        {"zeros amid random", {{0, zeros_then(300000, pattern(200000, 7))}}},
        {"repeated 1000 bytes", {{0, repeated(500000, 1000, 8)}}},
        {"repeated 4096 bytes", {{0, repeated(500000, 4096, 9)}}},
        {"beyond a segment", {{0, mixed(3 << 20, 10)}}},
        {"after a hole off the grid", {{0, pattern(100000, 11)}, {250001, mixed(600000, 12)}}},
        {"starting off the grid", {{12345, text_like(400000, 13)}}},
    };
}

// A digest of the chunk lengths: their count and an FNV-1a hash.
std::pair<size_t, uint64_t> digest(const std::vector<uint32_t> &lens)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint32_t l : lens)
        for (int b = 0; b < 4; b++)
            h = (h ^ (l >> (8 * b) & 0xff)) * 0x100000001b3ull;
    return {lens.size(), h};
}

// Helper threads that share the cutting and hashing: none, fewer and more
// than the CPUs of a small machine.
constexpr int kHelpers[] = {0, 1, 3};

// The chunks of a table of inputs as archives have always cut them: on the
// 4 KiB grid at the defaults and on other grids, anywhere with a step of 1
// (count and digest of the lengths, in the order of cut_inputs), however
// many helpers share the work.
TEST_F(DedupCuts, ChunksOfATableOfInputsStayAsTheyWere)
{
    const std::pair<Rule, std::vector<std::pair<size_t, uint64_t>>> golden[] = {
        {kDefaults,
         {{1, 0xf8c5d964520477cbull}, {1, 0xc28dc67f4f4e2945ull}, {1, 0x37c27a7796184214ull},
          {1, 0x835d8964a084627bull}, {8, 0xa14376800b94e6a9ull}, {11, 0xbb728569678167fcull},
          {6, 0x747ee52f4ab90a1aull}, {15, 0x54c8850afd6d08c7ull}, {1, 0x84becc76a936acc5ull},
          {60, 0x355df1bc09dbb20cull}, {14, 0xd60665589a9f013bull}, {6, 0x243138357b60430cull}}},
        {kPut,
         {{2, 0xae2cf916e682302bull}, {1, 0xc28dc67f4f4e2945ull}, {1, 0x37c27a7796184214ull},
          {1, 0x835d8964a084627bull}, {41, 0x228c3c3105575943ull}, {57, 0x4a4a128082c0dcd4ull},
          {16, 0x2e8a25d93d70f74aull}, {3, 0x6cb047d9ee694033ull}, {1, 0x84becc76a936acc5ull},
          {170, 0x1db21f14b08b9977ull}, {48, 0x7212c79dcf587787ull}, {24, 0xa2554b46000767d0ull}}},
        {kGrids[0],
         {{1, 0xf8c5d964520477cbull}, {1, 0xc28dc67f4f4e2945ull}, {1, 0x37c27a7796184214ull},
          {1, 0x835d8964a084627bull}, {7, 0x91c25953ae2d2539ull}, {5, 0x2b47c6605bc23e33ull},
          {5, 0x1be582592291d155ull}, {3, 0x1f4231d0ff890574ull}, {1, 0x84becc76a936acc5ull},
          {29, 0x214c533bb9263867ull}, {7, 0xd0c534d2babb97d7ull}, {6, 0x605f0cd9c0cea906ull}}},
        {kGrids[1],
         {{1, 0xf8c5d964520477cbull}, {1, 0xc28dc67f4f4e2945ull}, {1, 0x37c27a7796184214ull},
          {1, 0x835d8964a084627bull}, {9, 0xda561e44099228eeull}, {13, 0x71f2dc28a9b3401aull},
          {3, 0xfccb9d4c59759580ull}, {1, 0x84becc76a936acc5ull}, {4, 0xeb9be2d61890ab64ull},
          {29, 0xab755abce05ba10full}, {7, 0x8e4af646147096cbull}, {3, 0x30c01879b1ed1250ull}}},
        {kGrids[2],
         {{1, 0xf8c5d964520477cbull}, {1, 0xc28dc67f4f4e2945ull}, {1, 0x37c27a7796184214ull},
          {1, 0x835d8964a084627bull}, {2, 0x3ea361a89a0cfc01ull}, {2, 0xd203b667b1f4bd69ull},
          {1, 0x84becc76a936acc5ull}, {1, 0x84becc76a936acc5ull}, {1, 0x84becc76a936acc5ull},
          {6, 0xd5dd265febcca985ull}, {3, 0x8ad65bbfce2b7c02ull}, {1, 0x693098aa390b2c21ull}}},
    };
    const std::vector<Input> inputs = cut_inputs();
    for (const auto &[rule, want] : golden) {
        ASSERT_EQ(want.size(), inputs.size());
        for (size_t i = 0; i < inputs.size() * std::size(kHelpers); i++) {
            const int helpers = kHelpers[i / inputs.size()];
            const Input &in = inputs[i % inputs.size()];
            SCOPED_TRACE(std::string(rule.what) + ": " + in.what + ", helpers " + std::to_string(helpers));
            std::filesystem::remove(path());
            Handle a = open_archive(AR_MODE_REWRITE);
            ar_fixture_set_chunk_helpers(a.get(), helpers);
            set_rule(a.get(), rule);
            ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_FULL), 0);
            for (const Piece &p : in.pieces)
                put(a.get(), "x", p.bytes, p.off, false);
            ASSERT_EQ(archive_commit(a.get()), 0);
            EXPECT_EQ(digest(chunk_lengths(a.get())), want[i % inputs.size()]);
            for (const Piece &p : in.pieces) {
                const std::vector<uint8_t> back = read_all(a.get(), "x", 1);
                ASSERT_GE(back.size(), p.off + p.bytes.size());
                EXPECT_TRUE(std::equal(p.bytes.begin(), p.bytes.end(), back.begin() + static_cast<long>(p.off)));
            }
        }
    }
}

}  // namespace
