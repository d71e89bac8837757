// vaultctl's metadata dumps as a process on archives the tool makes: the
// output parses as JSON and shows what was put, and bad input is refused
// with the command's message.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <jansson.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cmd_handlers.h"
#include "json_out.h"
#include "support/vaultctl_process.h"
#include "vaultctl_test_data.hpp"

namespace {

using namespace vaultctl_test;

std::string text(json_t *obj, const char *key)
{
    const char *s = json_string_value(json_object_get(obj, key));
    return s ? s : "";
}

class VaultctlDumps : public ::testing::Test {
protected:
    TempDir dir;
    std::string archive(const std::string &name = "a.vlt") const { return (dir / name).string(); }
    std::string path(const std::string &name) const { return (dir / name).string(); }

    Outcome vaultctl(std::vector<std::string> args, const std::string &name = "a.vlt") const
    {
        args.insert(args.begin(), {"-f", archive(name)});
        return run(args, Options(dir.path()));
    }
    Outcome ok(std::vector<std::string> args, const std::string &name = "a.vlt") const
    {
        Outcome r = vaultctl(std::move(args), name);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        return r;
    }
    json_t *parse(const std::string &out, json_ref &holder) const
    {
        json_error_t e;
        holder.j = json_loads(out.c_str(), 0, &e);
        EXPECT_NE(holder.j, nullptr) << e.text << " in " << out;
        return holder.j;
    }

    // A full slice with two items (one with a user value), then an
    // incremental one that changes one of them; dedup is on and one 1 MiB
    // segment is stored under two names.
    std::string seg_data;
    void make_archive()
    {
        seg_data = random_bytes(MiB, 7);
        write_file(path("seg.bin"), seg_data);
        write_file(path("small.bin"), random_bytes(5000, 8));
        write_file(path("uv"), "hello");
        ok({"-m", "rewrite", "--dedup", "-C", "full", "-p", "a", "--src-file", "seg.bin", "-p", "b", "--src-file",
            "small.bin", "-p", "b", "--src-file", "uv", "--user-val", "-F"});
        ok({"-m", "append", "-C", "inc", "-p", "c", "--src-file", "seg.bin", "-F"});
    }
};

TEST_F(VaultctlDumps, InfoCarriesMetaSlicesSpaceAndEncryption)
{
    make_archive();
    json_ref h;
    json_t *root = parse(ok({"--info"}).out, h);
    ASSERT_NE(root, nullptr);
    json_t *meta = json_object_get(root, "meta");
    EXPECT_EQ(json_object_size(meta), 6u + 20u);
    EXPECT_EQ(text(meta, "uuid").size(), 32u);
    EXPECT_GT(num(meta, "ctime"), 0u);
    json_t *slices = json_object_get(root, "slices");
    EXPECT_EQ(num(slices, "count"), 2u);
    EXPECT_EQ(num(json_object_get(slices, "last"), "slice_id"), 2u);
    EXPECT_EQ(json_object_get(slices, "current"), nullptr);
    json_t *usage = json_object_get(root, "space_usage");
    for (const char *k : {"metadata", "data", "deallocated", "unused", "total", "compressed", "user"})
        EXPECT_NE(json_object_get(usage, k), nullptr) << k;
    EXPECT_GE(num(usage, "total"), num(usage, "data"));
    EXPECT_GT(num(usage, "user"), 0u);
    EXPECT_EQ(json_array_size(json_object_get(json_object_get(root, "encryption"), "users")), 0u);
    // A slice left unfinished is the current one; the last is the last finished.
    ok({"-m", "append", "-C", "inc", "-p", "d", "--src-file", "uv"});
    json_ref hc;
    json_t *cur = json_object_get(parse(ok({"--info"}).out, hc), "slices");
    EXPECT_EQ(num(cur, "count"), 3u);
    EXPECT_EQ(num(json_object_get(cur, "current"), "slice_id"), 3u);

    write_file(path("pw"), "s3cret");
    ok({"-m", "rewrite", "--password-user", "alice", "--password-file", path("pw"), "--encr-alg", "aes-256-gcm",
        "-C", "full", "-p", "x", "--src-file", "uv", "-F"},
       "e.vlt");
    json_ref he;
    root = parse(ok({"--password-user", "alice", "--password-file", path("pw"), "--info"}, "e.vlt").out, he);
    ASSERT_NE(root, nullptr);
    json_t *enc = json_object_get(root, "encryption");
    EXPECT_EQ(text(enc, "alg"), "aes-256-gcm");
    ASSERT_EQ(json_array_size(json_object_get(enc, "users")), 1u);
    EXPECT_STREQ(json_string_value(json_array_get(json_object_get(enc, "users"), 0)), "alice");
}

TEST_F(VaultctlDumps, IoStatCountsTheReadPages)
{
    make_archive();
    json_ref h;
    json_t *root = parse(ok({"-g", "a", "-o", path("out.bin"), "--dump-io-stat"}).out, h);
    ASSERT_NE(root, nullptr);
    json_t *read = json_object_get(json_object_get(root, "io"), "read");
    EXPECT_GE(num(read, "pages"), MiB / 4096);
    EXPECT_EQ(num(read, "bytes"), num(read, "pages") * 4096);
    EXPECT_GT(num(read, "reqs"), 0u);
}

// The segments of the archive as --dump-segments shows them.
struct segment {
    uint64_t id, offs, size, refs;
    std::string hash;
};

std::vector<segment> segments_of(const std::string &out)
{
    std::vector<segment> v;
    json_error_t e;
    json_t *root = json_loads(out.c_str(), 0, &e);
    EXPECT_NE(root, nullptr) << e.text << " in " << out;
    size_t i;
    json_t *s;
    json_array_foreach(json_object_get(root, "segments"), i, s)
        v.push_back({num(s, "seg_id"), num(s, "seg_offs"), num(s, "seg_sz"), num(s, "seg_refs"), text(s, "seg_hash")});
    json_decref(root);
    return v;
}

// Every segment's hash is found again by --query-segment with its id; a
// segment stored once and matched again by dedup counts two references.
TEST_F(VaultctlDumps, SegmentsAndTheirHashesInTheDedupMap)
{
    make_archive();
    std::vector<segment> segs = segments_of(ok({"--dump-segments"}).out);
    ASSERT_GE(segs.size(), 2u);
    size_t twice = 0;
    std::vector<std::string> queries;
    for (const segment &g : segs) {
        EXPECT_EQ(g.offs % 4096, 0u);
        EXPECT_EQ(g.hash.size(), 40u);
        twice += g.refs == 2;
        queries.insert(queries.end(), {"--query-segment", g.hash});
    }
    // One answer per query, in order: "[id, ...]" over lines.
    const std::string out = ok(queries).out;
    size_t pos = 0;
    for (const segment &g : segs) {
        size_t end = out.find("]\n", pos);
        ASSERT_NE(end, std::string::npos) << out;
        json_ref h;
        json_t *ids = parse(out.substr(pos, end + 1 - pos), h);
        bool found = false;
        for (size_t i = 0; i < json_array_size(ids); i++)
            found |= static_cast<uint64_t>(json_integer_value(json_array_get(ids, i))) == g.id;
        EXPECT_TRUE(found) << g.hash << ": " << out;
        pos = end + 2;
    }
    // Item a's segments are matched again by c.
    EXPECT_GE(twice, 1u);
    // A hash of nothing stored prints nothing.
    EXPECT_EQ(ok({"--query-segment", std::string(40, '0')}).out, "");
}

// The segments read one by one, decoded, to a file and to standard output,
// give the item's bytes again; --raw gives the stored bytes.  Also over
// two volumes where the second is the larger: its segments lie past the
// end of the first and are read from their own volume.
TEST_F(VaultctlDumps, GetSegmentGivesTheSegmentBytes)
{
    make_archive();
    const std::string split_data = random_bytes(1400000, 9);
    write_file(path("split.bin"), split_data);
    ok({"-m", "rewrite", "--split", "1M", "-C", "full", "-p", "s", "--src-file", "split.bin", "-F"}, "m.vlt");
    ASSERT_FALSE(fs::exists(path("m.vlt.2")));
    ASSERT_GT(fs::file_size(path("m.vlt.1")), fs::file_size(path("m.vlt")));
    const struct {
        const char *archive;
        const std::string &data;  // of the first segments, in order
    } archives[] = {{"a.vlt", seg_data}, {"m.vlt", split_data}};
    for (const auto &a : archives) {
        SCOPED_TRACE(a.archive);
        std::vector<segment> segs = segments_of(ok({"--dump-segments"}, a.archive).out);
        // All in one run each: the records run in command-line order.
        std::vector<std::string> to_files, to_stdout, raw;
        size_t n = 0, covered = 0;
        for (const segment &g : segs) {
            if (covered >= a.data.size())
                break;
            const std::string offs = std::to_string(g.offs), len = std::to_string(g.size), i = std::to_string(n++);
            to_files.insert(to_files.end(), {"--get-segment", "--offset", offs, "--length", len, "-o", path("seg" + i)});
            to_stdout.insert(to_stdout.end(), {"--get-segment", "--offset", offs, "--length", len, "-o", "-"});
            raw.insert(raw.end(),
                       {"--get-segment", "--raw", "--offset", offs, "--length", len, "-o", path("raw" + i)});
            covered += g.size - 4096;  // less its header page
        }
        ok(to_files, a.archive);
        ok(raw, a.archive);
        const std::string joined_stdout = ok(to_stdout, a.archive).out;
        std::string joined, joined_raw;
        for (size_t i = 0; i < n; i++) {
            joined += read_file(path("seg" + std::to_string(i)));
            joined_raw += read_file(path("raw" + std::to_string(i)));
        }
        EXPECT_TRUE(joined == a.data) << joined.size();
        EXPECT_TRUE(joined_stdout == a.data) << joined_stdout.size();
        // Not compressed: the stored bytes are the data.
        EXPECT_TRUE(joined_raw == a.data) << joined_raw.size();
    }

    // Compressed: the stored bytes are fewer than the data they give.
    write_file(path("zeros.bin"), std::string(256 * 1024, 'z'));
    ok({"-m", "rewrite", "--compression", "normal", "-C", "full", "-p", "z", "--src-file", "zeros.bin", "-F"}, "z.vlt");
    std::vector<segment> z = segments_of(ok({"--dump-segments"}, "z.vlt").out);
    ASSERT_EQ(z.size(), 1u);
    const std::string offs = std::to_string(z[0].offs), len = std::to_string(z[0].size);
    ok({"--get-segment", "--offset", offs, "--length", len, "-o", path("z.out")}, "z.vlt");
    ok({"--get-segment", "--raw", "--offset", offs, "--length", len, "-o", path("z.raw")}, "z.vlt");
    EXPECT_TRUE(read_file(path("z.out")) == std::string(256 * 1024, 'z'));
    EXPECT_LT(read_file(path("z.raw")).size(), 256u * 1024);
}

// Missing or unaligned options, and ranges that are no segment of the
// archive (past its end by far: refused before anything is allocated).
TEST_F(VaultctlDumps, GetSegmentRefusesBadRanges)
{
    make_archive();
    std::vector<segment> segs = segments_of(ok({"--dump-segments"}).out);
    ASSERT_FALSE(segs.empty());
    const std::string offs = std::to_string(segs[0].offs), len = std::to_string(segs[0].size);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--offset", offs, "-o", path("x")}, "vaultctl: --get-segment requires --length option to be set"},
        {{"--offset", offs, "--length", len}, "vaultctl: --get-segment requires -o,--output option to be set"},
        {{"--offset", offs, "--length", "4097", "-o", path("x")}, "vaultctl: --length must be aligned to page size"},
        {{"--offset", "4095", "--length", len, "-o", path("x")}, "vaultctl: --offset must be aligned to page size"},
        {{"--offset", offs, "--length", "4398046511104", "-o", path("x")}, "(invalid argument)"},
        {{"--raw", "--offset", offs, "--length", "4398046511104", "-o", path("x")}, "(invalid argument)"},
        {{"--offset", "4398046511104", "--length", "4096", "-o", path("x")}, "(invalid argument)"},
        {{"--offset", "0", "--length", len, "-o", path("x")}, "(invalid argument)"},
        // A segment is read whole: the error names its length.
        {{"--offset", offs, "--length", "4096", "-o", path("x")},
         "(invalid argument) (read err -5099 segment " + std::to_string(segs[0].id) + " is read whole: its length is " +
             len + " bytes, not 4096)"},
        {{"--raw", "--offset", offs, "--length", "4096", "-o", path("x")},
         "is read whole: its length is " + len + " bytes, not 4096)"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"--get-segment"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = vaultctl(args);
        EXPECT_EQ(r.exit_code(), 21) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The failed read's error is reported with it alone: the next command
    // runs clean.
    Outcome r = vaultctl({"--get-segment", "--offset", offs, "--length", "4096", "-o", path("x"), "--validate-user-size"});
    EXPECT_EQ(r.exit_code(), 21) << r.err;
    EXPECT_EQ(r.err.find("Command 'validate user size"), std::string::npos) << r.err;
}

// A write that took fewer bytes than it was given is a failure.
TEST(VaultctlWriteResult, ShortWritesFail)
{
    EXPECT_EQ(write_result("x", 0, 4096, 4096), 0);
    EXPECT_EQ(write_result("x", 0, 0, 0), 0);
    EXPECT_EQ(write_result("x", 0, 4095, 4096), -5004);
    EXPECT_EQ(write_result("x", 0, 1, 4096), -5004);
    EXPECT_EQ(write_result("x", 0, 0, 4096), -5004);
    EXPECT_LT(write_result("x", 0, -VRX_EIO, 4096), 0);
}

// A failed write gives the runtime's code, read as one: never as a system
// error number, whose values differ.
TEST(VaultctlWriteResult, RuntimeCodesKeepTheirMeaning)
{
    const struct {
        int runtime;
        int archive;
    } cases[] = {
        // Read as system error numbers: "is a directory", "bad file
        // descriptor", "resource busy".
        {VRX_EFBIG, AR_EFBIG},
        {VRX_ENOSPC, AR_ENOSPC},
        {VRX_EPIPE, ar_vrx_error(VRX_EPIPE)},
        {VRX_EACCESS, AR_EACCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.runtime);
        EXPECT_EQ(write_result("x", 0, -c.runtime, 4096), c.archive);
    }
}

// Hashes that are not 20 bytes of two hex digits each, and an archive
// without dedup: refused with the message, exit 21, nothing printed.
TEST_F(VaultctlDumps, QuerySegmentRefusesBadHashes)
{
    make_archive();
    const std::string good = sha1_hex(seg_data);
    const std::string invalid = "vaultctl: invalid hash '";
    struct Case {
        std::string hash;
    } cases[] = {
        {good.substr(0, 39)},
        {good + "0"},
        {"+f" + good.substr(2)},
        {" f" + good.substr(2)},
        {"-1" + good.substr(2)},
        {"0x" + good.substr(2)},
        {good.substr(0, 38) + "g0"},
    };
    for (const Case &c : cases) {
        Outcome r = vaultctl({"--query-segment", c.hash});
        EXPECT_EQ(r.exit_code(), 21) << c.hash;
        EXPECT_NE(r.err.find(invalid + c.hash + "', it must be hex string of 20 bytes"), std::string::npos)
            << c.hash << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.hash;
    }
    write_file(path("uv"), "x");
    ok({"-m", "rewrite", "-C", "full", "-p", "x", "--src-file", "uv", "-F"}, "nodedup.vlt");
    Outcome r = vaultctl({"--query-segment", good}, "nodedup.vlt");
    EXPECT_EQ(r.exit_code(), 21);
    EXPECT_NE(r.err.find("vaultctl: dedup is disabled"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// Every tree as stored, one by name, and the totals adding up.
TEST_F(VaultctlDumps, CtreesSumTheirLevels)
{
    make_archive();
    json_ref h;
    json_t *root = parse(ok({"--dump-ctrees", "--verbose"}).out, h);
    ASSERT_NE(root, nullptr);
    json_t *trees = json_object_get(root, "lsm");
    // The nine maps and the archive library's index by name.
    EXPECT_EQ(json_array_size(trees), 10u);
    uint64_t sum = 0;
    size_t i;
    json_t *t;
    json_array_foreach(trees, i, t) {
        uint64_t levels_total = 0, exts = 0;
        size_t j;
        json_t *lvl;
        json_array_foreach(json_object_get(t, "ctree"), j, lvl) {
            levels_total += num(lvl, "total");
            uint64_t ext_bytes = 0;
            size_t k;
            json_t *e;
            json_array_foreach(json_object_get(lvl, "exts"), k, e) ext_bytes += num(e, "len");
            EXPECT_EQ(ext_bytes, num(lvl, "total"));
            EXPECT_EQ(json_array_size(json_object_get(lvl, "exts")), num(lvl, "nr_exts"));
            exts += num(lvl, "nr_exts");
        }
        EXPECT_EQ(num(t, "size"), levels_total) << text(t, "name");
        EXPECT_EQ(num(t, "size"), num(t, "pages") * 4096);
        sum += num(t, "size");
    }
    EXPECT_EQ(num(root, "size"), sum);
    EXPECT_EQ(num(root, "leaf_size") + num(root, "dirs_size"), sum);
    EXPECT_GT(num(root, "leaf_size"), 0u);
    // The trees' pages are the metadata less the tree table and header.
    json_ref hi;
    EXPECT_EQ(sum + 2 * 4096, num(json_object_get(parse(ok({"--info"}).out, hi), "space_usage"), "metadata"));

    json_ref one;
    root = parse(ok({"--dump-ctrees=smap"}).out, one);
    ASSERT_EQ(json_array_size(json_object_get(root, "lsm")), 1u);
    EXPECT_EQ(text(json_array_get(json_object_get(root, "lsm"), 0), "name"), "smap");

    Outcome r = vaultctl({"--dump-ctrees=x"});
    EXPECT_EQ(r.exit_code(), 21);
    EXPECT_NE(r.err.find("vaultctl: Invalid lsm name 'x'"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace

namespace {

// Each short hash of the dedup map is found again by --query-segment with
// the hash of its segment.
TEST_F(VaultctlDumps, DedupMapShortHashesLeadToTheirSegments)
{
    make_archive();
    std::vector<segment> segs = segments_of(ok({"--dump-segments"}).out);
    json_ref h;
    json_t *entries = parse(ok({"--dump-dedup-map"}).out, h);
    ASSERT_EQ(json_array_size(entries), segs.size());
    size_t i;
    json_t *e;
    json_array_foreach(entries, i, e) {
        const std::string short_hash = text(e, "short_hash"), locality = text(e, "locality_raw");
        ASSERT_EQ(short_hash.size(), 10u);
        EXPECT_EQ(num(e, "locality_id"), std::stoull(locality, nullptr, 16));
        // The locality is the low 32 bits of the segment's id.
        bool found = false;
        for (const segment &g : segs)
            if (g.hash.compare(0, 10, short_hash) == 0 && (g.id & 0xFFFFFFFFu) == num(e, "locality_id")) {
                found = true;
                EXPECT_NE(ok({"--query-segment", g.hash}).out.find(std::to_string(g.id)), std::string::npos);
                break;
            }
        EXPECT_TRUE(found) << short_hash;
        if (i >= 2)
            break;  // a few are enough: each query is a process
    }
}

// A segment keeps the cache level of the put that stored it.
TEST_F(VaultctlDumps, SegmentsKeepTheCacheLevelOfTheirPut)
{
    write_file(path("big.bin"), random_bytes(3 * MiB / 2, 9));
    write_file(path("small.bin"), random_bytes(5000, 8));
    ok({"-m", "rewrite", "-C", "full", "-p", "x", "--src-file", "big.bin", "--cache-level", "2", "-p", "y",
        "--src-file", "small.bin", "-F"});
    std::map<uint64_t, uint64_t> level;  // by segment id
    json_ref hs, hd;
    json_t *s;
    size_t i;
    // Parsed once each: the loop macro names its array on every step.
    json_t *segs = json_object_get(parse(ok({"--dump-segments"}).out, hs), "segments");
    json_t *extents = parse(ok({"--dump-data-map"}).out, hd);
    json_array_foreach(segs, i, s)
        level[num(s, "seg_id")] = num(s, "cache_level");
    json_array_foreach(extents, i, s) {
        ASSERT_EQ(level.count(num(s, "seg_id")), 1u);
        EXPECT_EQ(level[num(s, "seg_id")], num(s, "item_id") == 1 ? 2u : 0u) << num(s, "seg_id");
    }
    EXPECT_EQ(i, 4u) << "x in three segments, y in one";
}

// The sequential map goes to the log: the header, then one line per extent.
TEST_F(VaultctlDumps, SequentialMapLogsEveryExtent)
{
    make_archive();
    std::vector<segment> segs = segments_of(ok({"--dump-segments"}).out);
    auto lines_after_header = [](const std::string &err) {
        size_t at = err.find("seg_offs:seg_sz : item_id[ s]fl       sz @  item_offs + read_offs (hole_sz)");
        EXPECT_NE(at, std::string::npos) << err;
        size_t n = 0;
        for (size_t p = err.find('\n', at); p != std::string::npos && p + 1 < err.size(); p = err.find('\n', p + 1))
            n += err.compare(p + 1, 1, "#") == 0 || err.compare(p + 1, 3, "   ") == 0;
        return n;
    };
    // Item a holds every segment but the small item's once; c the same again.
    Outcome r = ok({"--dump-sequential=a"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_after_header(r.err), segs.size() - 1);
    EXPECT_EQ(lines_after_header(ok({"--dump-sequential"}).err), 2 * (segs.size() - 1) + 1);
    r = vaultctl({"--dump-sequential=zz"});
    EXPECT_EQ(r.exit_code(), AR_ENOTFOUND & 0xFF);
    EXPECT_NE(r.err.find("vaultctl: item 'zz' is not found"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// One level of a tree as stored: the name map's run holds every name.
TEST_F(VaultctlDumps, CtreeDumpsOneLevelsRecords)
{
    make_archive();
    json_ref h;
    json_t *root = parse(ok({"--dump-ctree", "nmap:2"}).out, h);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(text(root, "name"), "nmap");
    json_t *records = json_object_get(root, "records");
    std::vector<std::string> keys;
    size_t i;
    json_t *r;
    json_array_foreach(records, i, r) keys.push_back(text(r, "key"));
    // The newest run of the name map holds c's version in slice 2: slice,
    // flags (complete), type 0 and the name in hex.
    EXPECT_TRUE(std::count(keys.begin(), keys.end(), "00000002000100" "63") == 1)
        << ok({"--dump-ctree", "nmap:2"}).out;

    Outcome bad = vaultctl({"--dump-ctree", "nmap"});
    EXPECT_EQ(bad.exit_code(), 255);
    EXPECT_NE(bad.err.find("--dump-ctree: invalid format: need <name>:<lvl>, for example \"nmap:2\""),
              std::string::npos)
        << bad.err;
    bad = vaultctl({"--dump-ctree", "x:2"});
    EXPECT_EQ(bad.exit_code(), 21);
    EXPECT_EQ(bad.out, "");
}

}  // namespace

namespace {

// Archives of the fixture builder: item a (id 1) of one segment rewritten
// small in an incremental slice, item b (id 2) of three whole segments with a
// hole punched into the first.
class VaultctlDataMap : public VaultctlDumps {
protected:
    void build(const std::string &name, const std::string &script) const
    {
        ar_io_dir *d = nullptr;
        ar_io_local_dir_params params{};
        ASSERT_EQ(ar_io_open_local_dir(dir.path().c_str(), &params, &d, nullptr), 0);
        ar_error e{};
        EXPECT_EQ(ar_fixture_build(d, name.c_str(), script.c_str(), &e), 0) << (e.text ? e.text : "");
        ar_error_fini(&e);
        ar_io_dir_put(d);
    }
    void SetUp() override
    {
        build("a.vlt", "slice full\nput a 300000 1\nput b 1572864 2\nhole b 8192 4096\nfinish\n"
                       "slice inc\nput a 1000 3\nfinish\n");
    }
    // The extents a dump lists, each as its JSON object.
    std::vector<json_t *> extents(const std::vector<std::string> &args, json_ref &h) const
    {
        std::vector<json_t *> v;
        json_t *root = parse(ok(args).out, h);
        size_t i;
        json_t *e;
        json_array_foreach(root, i, e) v.push_back(e);
        return v;
    }
};

TEST_F(VaultctlDataMap, ExtentsHolesAndViews)
{
    json_ref h;
    std::vector<json_t *> all = extents({"--dump-data-map"}, h);
    // a: 300000 bytes in slice 1, 1000 in slice 2; b: three segments, the
    // first cut in two by the hole.
    ASSERT_EQ(all.size(), 2u + 5u) << ok({"--dump-data-map"}).out;
    int holes = 0, seqs = 0;
    uint64_t last_wr = 0;
    for (json_t *e : all) {
        EXPECT_EQ(num(e, "len"), num(e, "end") - num(e, "start"));
        holes += num(e, "hole") == 1;
        if (num(e, "hole") == 0) {
            EXPECT_NE(json_object_get(e, "seg_offs"), nullptr);
            seqs += num(e, "seq") == 1;
        }
        if (num(e, "item_id") == 2 && num(e, "hole") == 0) {
            EXPECT_GE(num(e, "wr_seq"), last_wr) << "b's segments were written in order";
            last_wr = num(e, "wr_seq");
        }
    }
    EXPECT_EQ(holes, 1);
    // b's second piece is in its first segment again, then come the next two.
    EXPECT_EQ(seqs, 3);

    struct view {
        std::vector<std::string> args;
        size_t extents;
        uint64_t item_id, slice_id, end;  // of the last extent
    };
    const view views[] = {
        {{"--dump-data-map", "--item-id", "1"}, 2, 1, 2, 1000},  // both versions, as stored
        {{"--dump-data-map", "--item-id", "2"}, 5, 2, 1, 1572864},
        {{"--dump-data-map", "-S", "1", "--item-id", "1"}, 1, 1, 1, 300000},
        {{"--dump-data-map", "-S", "2", "--item-id", "1"}, 1, 1, 2, 1000},
        {{"--dump-data-map", "-S", "2", "--item-id", "2"}, 5, 2, 1, 1572864},
        {{"--dump-data-map", "-S", "2", "--show-changes"}, 1, 1, 2, 1000},
        {{"--dump-data-map", "-S", "2"}, 6, 2, 1, 1572864},
    };
    for (const view &v : views) {
        json_ref hv;
        std::vector<json_t *> got = extents(v.args, hv);
        ASSERT_EQ(got.size(), v.extents) << v.args[1] << " " << ok(v.args).out;
        EXPECT_EQ(num(got.back(), "item_id"), v.item_id);
        EXPECT_EQ(num(got.back(), "slice_id"), v.slice_id);
        EXPECT_EQ(num(got.back(), "end"), v.end);
    }
    // --raw names the place in the segment without looking the segment up.
    json_ref hr;
    for (json_t *e : extents({"--dump-data-map", "--raw", "--item-id", "2"}, hr)) {
        EXPECT_EQ(json_object_get(e, "seg_offs"), nullptr);
        if (num(e, "hole") == 0) {
            EXPECT_EQ(num(e, "in_seg_offs"), num(e, "start") % (512u << 10));
        }
    }
}

TEST_F(VaultctlDataMap, MissingSegmentIsReportedAndTheDumpGoesOn)
{
    build("m.vlt", "slice full\nput a 300000 1\nput b 5000 2\nfinish\ncommit\ndrop-segment a\n");
    Outcome r = vaultctl({"--dump-data-map"}, "m.vlt");
    EXPECT_EQ(r.exit_code(), 117);
    EXPECT_NE(r.err.find("vaultctl: dump data map error -5003; missing segments=1; lookup failures=0"),
              std::string::npos)
        << r.err;
    ASSERT_GE(r.out.size(), 2u);
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "]\n");
    json_ref h;
    json_t *root = parse(r.out, h);
    ASSERT_EQ(json_array_size(root), 2u);
    EXPECT_EQ(text(json_array_get(root, 0), "error"), "segment not found");
    EXPECT_NE(json_object_get(json_array_get(root, 1), "seg_offs"), nullptr);
}

}  // namespace

namespace {

// Every version of a name is a link record: both names of the linked item
// in slice 1, and the removal of one in slice 2.
TEST_F(VaultctlDataMap, LinksOfEveryNameVersion)
{
    build("l.vlt", "slice full\nput x 100 1\nput a 100 2\nlink a-link a\nfinish\nslice inc\nrm a-link\nfinish\n");
    json_ref h;
    json_t *root = parse(ok({"--dump-links"}, "l.vlt").out, h);
    std::vector<std::tuple<uint64_t, uint64_t, std::string>> got;  // item id, slice, name
    size_t i;
    json_t *l;
    json_array_foreach(json_object_get(root, "links"), i, l)
        got.emplace_back(num(l, "item_id"), num(l, "slice_id"), text(l, "name"));
    const std::vector<std::tuple<uint64_t, uint64_t, std::string>> want = {
        {1, 1, "x"}, {2, 1, "a"}, {2, 1, "a-link"}, {2, 2, "a-link"}};
    EXPECT_EQ(got, want);
}

}  // namespace

namespace {

// Item a written twice in its slice: the first copy's segments become free
// space, held, then reusable and deallocated (punched) a few commits on;
// b is written into some of it by the last commit.
constexpr const char *kFreedScript =
    "slice full\nput a 3000000 1\ncommit\nput a 3000000 4\ncommit\ncommit\ncommit\ncommit\nput b 300000 5\nfinish\n";

struct unused_sums {
    uint64_t unused = 0, deallocated = 0, deleted = 0;
    size_t extents = 0;
};

unused_sums sum_unused(json_t *root)
{
    unused_sums s;
    size_t i;
    json_t *e;
    json_array_foreach(root, i, e)
    {
        EXPECT_EQ(num(e, "end") - num(e, "start"), num(e, "len"));
        EXPECT_EQ(num(e, "start") % 4096, 0u);
        EXPECT_NE(json_object_get(e, "commit_seq"), nullptr);
        if (num(e, "deallocated"))
            s.deallocated += num(e, "len");
        else if (num(e, "deleted"))
            s.deleted += num(e, "len");
        else
            s.unused += num(e, "len");
        s.extents++;
    }
    return s;
}

TEST_F(VaultctlDataMap, UnusedExtentsAddUpToTheSpaceCounters)
{
    build("u.vlt", kFreedScript);
    json_ref h, hd, hi;
    const unused_sums live = sum_unused(parse(ok({"--dump-unused"}, "u.vlt").out, h));
    EXPECT_GT(live.extents, 0u);
    EXPECT_EQ(live.deleted, 0u) << "re-used extents only with --show-deleted";
    EXPECT_GE(live.deallocated, 2000000u);
    const unused_sums all = sum_unused(parse(ok({"--dump-unused", "--show-deleted"}, "u.vlt").out, hd));
    EXPECT_GE(all.deleted, 300000u) << "b took freed space";
    EXPECT_EQ(all.unused, live.unused);
    EXPECT_EQ(all.deallocated, live.deallocated);
    json_t *usage = json_object_get(parse(ok({"--info"}, "u.vlt").out, hi), "space_usage");
    EXPECT_EQ(num(usage, "unused"), live.unused);
    EXPECT_EQ(num(usage, "deallocated"), live.deallocated);
}

TEST_F(VaultctlDataMap, DamagedUnusedCounterIsFoundWithoutARange)
{
    build("s.vlt", std::string(kFreedScript) + "skew-unused 4096\ncommit\n");
    Outcome r = vaultctl({"--dump-unused"}, "s.vlt");
    EXPECT_EQ(r.exit_code(), 20);
    json_ref h;
    const unused_sums s = sum_unused(parse(r.out, h));
    const std::string want = "umap: unused space mismatch (stored=" + std::to_string(s.unused + 4096) +
                             ", calculated=" + std::to_string(s.unused) + "), rc=-5100";
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("deallocated space mismatch"), std::string::npos) << r.err;

    // A range is listed without the comparison: the extents that start in it.
    json_ref hall, hr;
    json_t *every = parse(ok({"--dump-unused", "--offset", "0", "--length", "1099511627776"}, "s.vlt").out, hall);
    ASSERT_GT(json_array_size(every), 1u);
    const uint64_t second = num(json_array_get(every, 1), "start");
    json_t *tail = parse(ok({"--dump-unused", "--offset", std::to_string(second), "--length", "1099511627776"},
                            "s.vlt").out, hr);
    ASSERT_EQ(json_array_size(tail), json_array_size(every) - 1);
    EXPECT_EQ(num(json_array_get(tail, 0), "start"), second);
}

}  // namespace

namespace {

// One name map entry as --dump-name-map shows it.
struct name_entry {
    uint64_t slice, deleted, complete, has_links;
    std::string name;
    std::vector<std::pair<uint64_t, uint64_t>> streams;  // item id, size
    std::vector<uint64_t> modified;
    json_t *obj;
};

std::vector<name_entry> name_entries(json_t *root)
{
    std::vector<name_entry> v;
    size_t i, j;
    json_t *e, *s;
    json_array_foreach(json_object_get(root, "items"), i, e) {
        name_entry n{num(e, "slice_id"), num(e, "deleted"), num(e, "complete"), num(e, "has_links"),
                     text(e, "name"), {}, {}, e};
        EXPECT_EQ(num(e, "flags"), n.deleted << 8 | n.has_links << 1 | n.complete);
        json_array_foreach(json_object_get(e, "streams"), j, s) {
            n.streams.emplace_back(num(s, "item_id"), num(s, "item_sz"));
            n.modified.push_back(num(s, "modified"));
        }
        if (json_object_get(e, "streams")) {
            EXPECT_EQ(num(e, "nr_streams") + 1, n.streams.size());
        }
        v.push_back(n);
    }
    return v;
}

// Each name version per slice: a changed item in slice 2 and a name removed
// there; a link in slice 1, a user value, a notarized version.
TEST_F(VaultctlDataMap, NameMapShowsEveryNameVersionPerSlice)
{
    build("n.vlt", "slice full\nput a 100 1\nnotary a 7\nput b 200 2\nuval b hello\nlink b-link b\nfinish\n"
                   "slice inc\nput a 50 3\nrm b-link\nfinish\n");
    json_ref h;
    std::vector<name_entry> got = name_entries(parse(ok({"--dump-name-map", "--user-val"}, "n.vlt").out, h));
    ASSERT_EQ(got.size(), 5u) << ok({"--dump-name-map"}, "n.vlt").out;
    struct want {
        uint64_t slice;
        const char *name;
        uint64_t deleted, complete, has_links, size;
    };
    const want wants[] = {{1, "a", 0, 1, 0, 100}, {1, "b", 0, 1, 1, 200}, {1, "b-link", 0, 1, 1, 200},
                          {2, "a", 0, 1, 0, 50},  {2, "b-link", 1, 1, 0, 200}};
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(wants[i].name);
        EXPECT_EQ(got[i].slice, wants[i].slice);
        EXPECT_EQ(got[i].name, wants[i].name);
        EXPECT_EQ(got[i].deleted, wants[i].deleted);
        EXPECT_EQ(got[i].complete, wants[i].complete);
        EXPECT_EQ(got[i].has_links, wants[i].has_links);
        ASSERT_EQ(got[i].streams.size(), 1u);
        EXPECT_EQ(got[i].streams[0].second, wants[i].size);
    }
    EXPECT_EQ(got[1].streams[0].first, got[2].streams[0].first) << "a link carries the same item";
    EXPECT_EQ(got[0].streams[0].first, got[3].streams[0].first);
    EXPECT_EQ(got[3].modified[0], 1u);
    // The user value in hex, the notary item id of the notarized version; a
    // value of stream records only shows neither.
    EXPECT_EQ(num(got[1].obj, "user_val_sz"), 5u);
    EXPECT_EQ(text(got[1].obj, "user_val"), "68656c6c6f");
    EXPECT_EQ(num(got[0].obj, "notary_item_id"), 7u);
    EXPECT_EQ(num(got[0].obj, "user_val_sz"), 0u);
    for (const char *k : {"user_val_sz", "user_val", "notary_item_id"})
        EXPECT_EQ(json_object_get(got[3].obj, k), nullptr) << k;
    // Without --user-val only the size.
    json_ref h2;
    EXPECT_EQ(json_object_get(name_entries(parse(ok({"--dump-name-map"}, "n.vlt").out, h2))[1].obj, "user_val"),
              nullptr);
}

// A stored value too short for the stream records it counts, or whose user
// value runs past its end, ends the walk with -5100; the JSON is closed.
TEST_F(VaultctlDataMap, NameMapValueThatDoesNotHoldItsRecordsEndsTheWalk)
{
    const struct {
        const char *damage, *log;
    } cases[] = {
        {"streams", "bytes cannot hold 2 stream records"},
        {"uval", "user value of 4 bytes runs past"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.damage);
        const std::string name = std::string(c.damage) + ".vlt";
        build(name, std::string("slice full\nput a 100 1\nput b 100 2\nuval b hi!\nfinish\ndamage-name-map b ") +
                        c.damage + "\n");
        Outcome r = vaultctl({"--dump-name-map"}, name);
        EXPECT_EQ(r.exit_code(), 20) << r.err;
        EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
        json_ref h;
        std::vector<name_entry> got = name_entries(parse(r.out, h));
        ASSERT_EQ(got.size(), 1u) << r.out;
        EXPECT_EQ(got[0].name, "a");
    }
}

// The dumps' own decimal printing, at every change of length.
TEST(VaultctlJsonOut, NumbersPrintAsDecimal)
{
    std::vector<uint64_t> values{0, UINT64_MAX, UINT64_MAX - 1};
    for (uint64_t p = 1; p <= UINT64_MAX / 10; p *= 10)
        values.insert(values.end(), {p * 10 - 1, p * 10, p * 10 + 1, p * 5});
    for (uint64_t v : values) {
        char want[24], got[24];
        const std::string_view w(want, static_cast<size_t>(std::to_chars(want, want + sizeof want, v).ptr - want));
        EXPECT_EQ(std::string_view(got, static_cast<size_t>(put_u64(got, v) - got)), w);
    }
}

// A later, smaller commit of the slice stacks a second run on the data
// map that rewrites records of the first: the dump shows each key once,
// with the newer record.
TEST_F(VaultctlDataMap, NewerRunsHideTheRecordsTheyRewrite)
{
    std::string script = "slice full\n";
    for (int i = 0; i < 300; i++)
        script += "put i" + std::to_string(i) + " 100 " + std::to_string(i) + "\n";
    build("runs.vlt", script + "commit\nput i5 200 9\nsize i7 50\nfinish\n");
    json_ref ht;
    json_t *trees = parse(ok({"--dump-ctrees=dmap"}, "runs.vlt").out, ht);
    ASSERT_EQ(num(json_array_get(json_object_get(trees, "lsm"), 0), "nr_ctree"), 2u) << "two runs to merge";

    json_ref h;
    json_t *root = parse(ok({"--dump-data-map"}, "runs.vlt").out, h);
    ASSERT_EQ(json_array_size(root), 300u);
    for (size_t i = 0; i < json_array_size(root); i++) {
        json_t *e = json_array_get(root, i);
        ASSERT_EQ(num(e, "item_id"), i + 1);
        EXPECT_EQ(num(e, "end"), i == 5 ? 200u : i == 7 ? 50u : 100u) << i;
    }
}

// Dumps far longer than the output buffer: every entry once, in the
// walk's order; a damaged entry at the end of the walk leaves all before it.
TEST_F(VaultctlDataMap, LongDumpsKeepTheWalksOrder)
{
    constexpr int kItems = 2000;
    std::string script = "slice full\n";
    char name[16];
    for (int i = 0; i < kItems; i++) {
        std::snprintf(name, sizeof name, "i%05d", i);
        script += std::string("put ") + name + " 100 " + std::to_string(i) + "\n";
    }
    build("long.vlt", script + "put z 100 1\nuval z hi!\nfinish\ndamage-name-map z uval\n");

    json_ref h;
    const std::string cached = ok({"--dump-data-map"}, "long.vlt").out;
    json_t *root = parse(cached, h);
    ASSERT_EQ(json_array_size(root), size_t{kItems + 1});
    for (size_t i = 0; i < json_array_size(root); i++)
        ASSERT_EQ(num(json_array_get(root, i), "item_id"), i + 1) << i;
    // Out of the kernel's page cache the walk's reads take the storage's
    // usual path, to the same text.
    const int fd = ::open(path("long.vlt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fdatasync(fd), 0);
    EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
    EXPECT_EQ(ok({"--dump-data-map"}, "long.vlt").out, cached);

    Outcome r = vaultctl({"--dump-name-map"}, "long.vlt");
    EXPECT_EQ(r.exit_code(), 20) << r.err;
    json_ref hn;
    std::vector<name_entry> names = name_entries(parse(r.out, hn));
    ASSERT_EQ(names.size(), size_t{kItems});
    for (int i = 0; i < kItems; i++) {
        std::snprintf(name, sizeof name, "i%05d", i);
        ASSERT_EQ(names[static_cast<size_t>(i)].name, name);
    }
}

}  // namespace

namespace {

// An archive of the table version before the name map by slice reads as it
// is; its next commit writes every tree in the current layout: the name map
// of all its names, the dedup map by short hash and locality.
TEST_F(VaultctlDataMap, OlderTableIsRewrittenInTheCurrentLayoutByItsNextCommit)
{
    build("o.vlt", "format 6\nslice full\ndedup\nput a 300000 1\nput b 300000 1\nlink b-link b\nuval b hi\nfinish\n");
    json_ref h0;
    EXPECT_EQ(json_array_size(json_object_get(parse(ok({"--dump-name-map"}, "o.vlt").out, h0), "items")), 0u);
    const std::string a_before = ok({"-g", "a", "-o", "-"}, "o.vlt").out;
    ASSERT_EQ(a_before.size(), 300000u);

    write_file(path("c.bin"), "c's data");
    ok({"-m", "append", "-C", "inc", "-p", "c", "--src-file", "c.bin", "-F"}, "o.vlt");
    json_ref h1;
    std::vector<name_entry> names = name_entries(parse(ok({"--dump-name-map"}, "o.vlt").out, h1));
    std::vector<std::pair<uint64_t, std::string>> got;
    for (const name_entry &n : names)
        got.emplace_back(n.slice, n.name);
    const std::vector<std::pair<uint64_t, std::string>> want = {{1, "a"}, {1, "b"}, {1, "b-link"}, {2, "c"}};
    EXPECT_EQ(got, want);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[1].has_links, 1u);
    EXPECT_EQ(num(names[1].obj, "user_val_sz"), 2u);

    // a and b share their segments, each found by its short hash and locality.
    std::vector<segment> segs = segments_of(ok({"--dump-segments"}, "o.vlt").out);
    ASSERT_GE(segs.size(), 1u);
    json_ref hd;
    json_t *dd = parse(ok({"--dump-dedup-map"}, "o.vlt").out, hd);
    size_t dedup_entries = 0, shared = 0;
    for (const segment &g : segs) {
        if (g.hash == std::string(40, '0'))
            continue;  // written without dedup
        shared += g.refs == 2;
        dedup_entries++;
        EXPECT_NE(ok({"--query-segment", g.hash}, "o.vlt").out.find(std::to_string(g.id)), std::string::npos);
    }
    EXPECT_EQ(json_array_size(dd), dedup_entries);
    EXPECT_GE(shared, 1u);
    EXPECT_EQ(ok({"-g", "a", "-o", "-"}, "o.vlt").out, a_before);
    EXPECT_EQ(ok({"-g", "b", "-o", "-"}, "o.vlt").out, a_before);
    ok({"--dump-unused"}, "o.vlt");
}

}  // namespace
