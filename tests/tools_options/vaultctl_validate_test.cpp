// vaultctl's checks and repairs as a process on archives made by the
// fixture builder with real damage: each check passes on a sound archive,
// finds its damage, and after the repair passes again while the items the
// damage did not touch read back equal; segment id lists are parsed
// strictly.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "quillon.h"
#include "support/vaultctl_process.h"
#include "vaultctl_test_data.hpp"

namespace {

using namespace vaultctl_test;

// Three items in one full slice, each in segments of its own (no packing
// below 256 KiB): a and c of 300000 bytes, b of 600000 with a hole.
constexpr const char *kItems =
    "slice full\n"
    "put a 300000 1\n"
    "put b 600000 2\n"
    "hole b 4096 8192\n"
    "put c 300000 3\n"
    "finish\n"
    "commit\n";

constexpr int kInvalid = 21;       // -5099 as an exit status
constexpr int kInconsistent = 20;  // -5100

std::string expected(uint32_t seed, uint64_t size)
{
    std::string s(size, '\0');
    for (uint64_t i = 0; i < size; i++)
        s[i] = static_cast<char>(ar_fixture_byte(seed, i));
    return s;
}

class VaultctlValidate : public ::testing::Test {
protected:
    TempDir dir;
    std::string path(const std::string &name) const { return (dir / name).string(); }

    // A new archive a.vlt from the script.
    void build(const std::string &script) const
    {
        for (const auto &e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("a.vlt", 0) == 0)
                fs::remove(e.path());
        ar_io_local_dir_params params{};
        ar_io_dir *d = nullptr;
        ASSERT_EQ(ar_io_open_local_dir(dir.path().c_str(), &params, &d, nullptr), 0);
        ar_error e{};
        EXPECT_EQ(ar_fixture_build(d, "a.vlt", script.c_str(), &e), 0) << (e.text ? e.text : "") << script;
        ar_error_fini(&e);
        ar_io_dir_put(d);
    }

    Outcome vaultctl(std::vector<std::string> args, const std::string &input = "") const
    {
        args.insert(args.begin(), {"-f", path("a.vlt")});
        Options o(dir.path());
        o.input = input;
        return run(args, o);
    }

    std::string get(const std::string &item) const
    {
        Outcome r = vaultctl({"-g", item, "-o", path(item + ".out")});
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        return read_file(path(item + ".out"));
    }

    // The items of kItems read back as written, but those listed.
    void items_equal(const std::vector<std::string> &except = {}) const
    {
        std::string b = expected(2, 600000);
        std::fill(b.begin() + 4096, b.begin() + 4096 + 8192, '\0');
        const std::pair<std::string, std::string> items[] = {
            {"a", expected(1, 300000)}, {"b", b}, {"c", expected(3, 300000)}};
        for (auto &[name, want] : items)
            if (std::find(except.begin(), except.end(), name) == except.end()) {
                EXPECT_TRUE(get(name) == want) << name;
            }
    }
};

const std::vector<std::vector<std::string>> kChecks = {
    {"--validate-trees"}, {"--validate-segments"}, {"--validate-hash"},
    {"--validate-refs"},  {"--validate-user-size"}, {"--validate-holes-size"},
    {"--validate-space-usage"}, {"--validate-orphan-exts"}};

// An item written over and over: space freed, held, reused and punched.
constexpr const char *kFreed =
    "slice full\nput a 3000000 1\ncommit\nput a 3000000 4\ncommit\ncommit\ncommit\ncommit\nput b 300000 5\n"
    "finish\ncommit\n";

// Items removed in the slice that made them and in a later one, and a
// second name: none of them is an orphan.
constexpr const char *kRemoved =
    "slice full\nput a 300000 1\nput x 300000 2\nrm x\nfinish\nslice inc\nput y 300000 3\nfinish\n"
    "slice inc\nrm y\nlink d a\nfinish\ncommit\n";

TEST_F(VaultctlValidate, SoundArchivesPassEveryCheck)
{
    for (const std::string &script :
         {std::string(kItems), "dedup\n" + std::string(kItems), std::string(kFreed), std::string(kRemoved)}) {
        build(script);
        for (const auto &check : kChecks) {
            Outcome r = vaultctl(check);
            EXPECT_EQ(r.exit_code(), 0) << script << check[0] << "\n" << r.out << r.err;
        }
        Outcome all = vaultctl({"--validate-all"});
        EXPECT_EQ(all.exit_code(), 0) << script << all.out << all.err;
        Outcome analyze = vaultctl({"--analyze"});
        EXPECT_EQ(analyze.exit_code(), 0) << analyze.err;
        EXPECT_TRUE(analyze.printed("No problems found\n")) << script << analyze.out;
    }
}

// A slice's user size is set when it finishes: an archive whose last slice
// is still being written is sound, and the repair leaves it as it is.
TEST_F(VaultctlValidate, UnfinishedSliceIsNoWrongUserSize)
{
    write_file(path("a"), expected(1, 300000));
    write_file(path("b"), "four");
    Outcome full = vaultctl({"-m", "rewrite", "-C", "full", "-p", "a", "--src-file", path("a"), "-F"});
    ASSERT_EQ(full.exit_code(), 0) << full.err;
    Outcome open_slice = vaultctl({"-C", "inc", "-p", "b", "--src-file", path("b")});
    ASSERT_EQ(open_slice.exit_code(), 0) << open_slice.err;
    const std::string before = read_file(path("a.vlt"));
    for (const auto &check : kChecks) {
        Outcome r = vaultctl(check);
        EXPECT_EQ(r.exit_code(), 0) << check[0] << "\n" << r.err;
    }
    Outcome all = vaultctl({"--validate-all"});
    EXPECT_EQ(all.exit_code(), 0) << all.out << all.err;
    Outcome fix = vaultctl({"--fix-user-size"});
    EXPECT_EQ(fix.exit_code(), 0) << fix.err;
    EXPECT_TRUE(read_file(path("a.vlt")) == before) << "--fix-user-size wrote a commit";
}

// One row per damage: the check that finds it, the repair and what the
// repair leaves unreadable.
struct DamageRow {
    const char *damage;
    std::vector<std::string> found_by;
    std::vector<std::string> repair;
    int all_status;  // of --validate-all, whose steps leave out some checks
    std::vector<std::string> gone = {};  // items the repair leaves without a name
};

TEST_F(VaultctlValidate, EachDamageIsFoundAndRepaired)
{
    const DamageRow rows[] = {
        {"set-refs c 5", {"--validate-refs"}, {"--fix-segment-refs"}, kInconsistent},
        {"set-user-size 1 12345", {"--validate-user-size"}, {"--fix-user-size"}, 0},
        {"damage-holes b", {"--validate-holes-size"}, {"--validate-holes-size=fix"}, kInconsistent},
        {"skew-unused 8192\ncommit", {"--validate-space-usage"}, {"--fix-space-usage"}, kInconsistent},
        {"drop-unused", {"--validate-space-usage"}, {"--fix-space-usage"}, kInconsistent},
        {"orphan c", {"--validate-orphan-exts"}, {"--clean-orphan"}, 0, {"c"}},
    };
    for (const DamageRow &row : rows) {
        SCOPED_TRACE(row.damage);
        build(std::string(kItems) + row.damage + "\n");
        // Only the check in question finds logical damage.
        for (const auto &check : kChecks) {
            Outcome r = vaultctl(check);
            EXPECT_EQ(r.exit_code(), check == row.found_by ? kInconsistent : 0)
                << check[0] << "\n" << r.err;
        }
        EXPECT_EQ(vaultctl({"--validate-all"}).exit_code(), row.all_status);
        Outcome fixed = vaultctl(row.repair);
        EXPECT_EQ(fixed.exit_code(), 0) << fixed.err;
        for (const auto &check : kChecks) {
            Outcome r = vaultctl(check);
            EXPECT_EQ(r.exit_code(), 0) << check[0] << "\n" << r.err;
        }
        Outcome all = vaultctl({"--validate-all"});
        EXPECT_EQ(all.exit_code(), 0) << all.out << all.err;
        items_equal(row.gone);
    }
}

// A slice removed as libraries before did: the items the slice over it
// removed stay with their extents and no live name, and that slice's user
// size leaves out the survivors it now holds.  The orphan and user-size
// checks find both (before, every check passed); the clean-up drops the
// orphans and recounts the user sizes.
TEST_F(VaultctlValidate, SliceRemovalThatKeptWhatNoSliceReachesIsFound)
{
    build(std::string(kItems) + "slice inc\nrm a\nrm b\nfinish\nrm-slice-keeping 1\n");
    for (const auto &check : kChecks) {
        const bool finds = check[0] == "--validate-user-size" || check[0] == "--validate-orphan-exts";
        Outcome r = vaultctl(check);
        EXPECT_EQ(r.exit_code(), finds ? kInconsistent : 0) << check[0] << "\n" << r.err;
    }
    Outcome clean = vaultctl({"--clean-orphan"});
    EXPECT_EQ(clean.exit_code(), 0) << clean.err;
    for (const auto &check : kChecks) {
        Outcome r = vaultctl(check);
        EXPECT_EQ(r.exit_code(), 0) << check[0] << "\n" << r.err;
    }
    items_equal({"a", "b"});
}

// Pages of a data volume that no commit accounts for (what a failed run
// left there) are found as on volume 0, and the repair makes them unused.
TEST_F(VaultctlValidate, SpaceCheckCoversEveryVolume)
{
    write_file(path("y"), expected(7, 3000000));
    Outcome put = vaultctl({"--split", "1M", "-C", "full", "-p", "y", "--src-file", path("y"), "-F"});
    ASSERT_EQ(put.exit_code(), 0) << put.err;
    ASSERT_TRUE(fs::exists(path("a.vlt.2")));
    for (const char *check : {"--validate-space-usage", "--validate-all"})
        EXPECT_EQ(vaultctl({check}).exit_code(), 0) << check;
    const std::string sound = read_file(path("a.vlt.1"));
    write_file(path("a.vlt.1"), sound + std::string(8 * 4096, '\0'));
    const uint64_t first = sound.size() / 4096;
    Outcome r = vaultctl({"--validate-space-usage"});
    EXPECT_EQ(r.exit_code(), kInconsistent) << r.err;
    EXPECT_TRUE(r.said("volume 1 pages " + std::to_string(first) + ".." + std::to_string(first + 7) +
                       " are neither used nor unused"))
        << r.err;
    Outcome fixed = vaultctl({"-m", "rewrite", "--fix-space-usage"});
    EXPECT_EQ(fixed.exit_code(), 0) << fixed.err;
    for (const auto &check : kChecks)
        EXPECT_EQ(vaultctl(check).exit_code(), 0) << check[0];
    EXPECT_TRUE(get("y") == expected(7, 3000000));
}

// A writer of a split archive that dies or fails in a put leaves pages past
// the committed end of the last volume counted and volume files past the
// count.  Every check passes before the next writer and says them as left
// by an uncommitted writer (the space check failed on them); the next
// writer cuts and removes them.  A directory that only appends keeps the
// files past the count, and the checks say so before and after the next
// writer.
TEST_F(VaultctlValidate, SplitWriterThatDiedLeavesNoFaultBeforeTheNextWriter)
{
    write_file(path("f"), expected(7, 6 << 20));
    write_file(path("big"), expected(8, 20 << 20));
    write_file(path("small"), expected(9, 15000));
    const struct {
        const char *fault;
        bool tail, past_count;  // what the dead writer leaves
        bool appends;           // on a directory that only appends
    } cases[] = {
        {"stream_write:1:kill", false, false, false},
        {"stream_write:3:kill", true, true, false},
        // A put that fails is committed as far as it went: nothing is left.
        {"stream_write:2:-5002", false, false, false},
        {"commit:1:kill", true, true, false},
        {"commit_header:2:kill", true, true, false},
        {"sync:1:kill", true, true, false},
        {"stream_write:3:kill", true, true, true},
        {"commit:1:kill", true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.appends ? " appending only" : ""));
        const std::string stays = "it stays (the directory only appends)";
        const std::string tail_line =
            "were left by an uncommitted writer: " + (c.appends ? stays : "the next writer cuts them");
        const std::string file_line =
            "was left by an uncommitted writer: " + (c.appends ? stays : "the next writer removes it");
        auto on_dir = [&](std::vector<std::string> args) {
            if (c.appends)
                args.insert(args.begin(), "--append-emulate");
            return vaultctl(args);
        };
        for (const auto &e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("a.vlt", 0) == 0)
                fs::remove(e.path());
        Outcome first =
            on_dir({"-m", "rewrite", "--split", "4M", "-C", "full", "-p", "f", "--src-file", path("f"), "-F"});
        ASSERT_EQ(first.exit_code(), 0) << first.err;
        Options o(dir.path());
        o.env = {{"QUILLON_FAULTS", c.fault}};
        std::vector<std::string> dead_args{"-f",      path("a.vlt"), "-m", "rewrite", "--split", "4M", "-C",
                                           "inc",     "-p",          "b",  "--src-file", path("big")};
        if (c.appends)
            dead_args.push_back("--append-emulate");
        Outcome dead = run(dead_args, o);
        ASSERT_TRUE(dead.term_signal() == SIGKILL || dead.exit_code() > 0) << dead.err;
        for (const auto &check : kChecks) {
            Outcome r = on_dir(check);
            EXPECT_EQ(r.exit_code(), 0) << check[0] << "\n" << r.err;
        }
        Outcome all = on_dir({"--validate-all"});
        EXPECT_EQ(all.exit_code(), 0) << all.err;
        EXPECT_EQ(all.said(tail_line), c.tail) << all.err;
        EXPECT_EQ(all.said(file_line), c.past_count) << all.err;
        EXPECT_EQ(all.said("volume file 'a.vlt."), c.past_count) << all.err;

        // The next writer, in a new slice or in the one a failed put left
        // unfinished.
        Outcome next =
            on_dir({"-m", "rewrite", "--split", "4M", "-C", "inc", "-p", "s", "--src-file", path("small"), "-F"});
        if (next.exit_code() == kInvalid && next.said("is not finished"))
            next = on_dir({"-m", "rewrite", "--split", "4M", "-p", "s", "--src-file", path("small"), "-F"});
        ASSERT_EQ(next.exit_code(), 0) << next.err;
        Outcome after = on_dir({"--validate-all"});
        EXPECT_EQ(after.exit_code(), 0) << after.err;
        if (c.appends)
            EXPECT_TRUE(after.said(file_line) && !after.said("the next writer")) << after.err;
        else
            EXPECT_FALSE(after.said(tail_line) || after.said(file_line)) << after.err;
        EXPECT_TRUE(get("f") == expected(7, 6 << 20));
        EXPECT_TRUE(get("s") == expected(9, 15000));
    }
}

// The newest commit of a small archive of three slices, as the fixture
// builder writes it: plain, split into volumes of 1 MiB, or with the
// newest commit's runs laid in space that older commits freed.
struct NewestCommitFixture {
    std::string script;
    std::vector<std::pair<std::string, std::string>> items;  // name, bytes: all the newest commit holds
};

NewestCommitFixture newest_commit_fixture(const std::string &kind)
{
    if (kind == "split")
        return {"split 1048576\nslice full\nput a 700000 1\nfinish\ncommit\nslice inc\nput b 700000 2\nfinish\n"
                "commit\nslice inc\nput c 700000 3\nfinish\ncommit\n",
                {{"a", expected(1, 700000)}, {"b", expected(2, 700000)}, {"c", expected(3, 700000)}}};
    // a's space, freed by the commit that removes it, is reusable two
    // commits later: the runs of z2's and b's commits take some of it.
    if (kind == "spares")
        return {"slice full\nput a 200000 1\nput a2 300000 2\nfinish\ncommit\nslice inc\nrm a\nfinish\ncommit\n"
                "slice inc\nput z 50000 3\nfinish\ncommit\nslice inc\nput z2 50000 4\nfinish\ncommit\n"
                "slice inc\nput b 300000 5\nfinish\ncommit\n",
                {{"a2", expected(2, 300000)},
                 {"z", expected(3, 50000)},
                 {"z2", expected(4, 50000)},
                 {"b", expected(5, 300000)}}};
    // t goes with the commit after it and its space is reusable two commits
    // later: b, the runs of its commit and then those of c's take it.
    const char *script = kind == "reused" ? "slice full\nput a 300000 1\nput t 400000 9\ncommit\nrm t\ncommit\n"
                                            "commit\ncommit\nput b 200000 2\nfinish\ncommit\nslice inc\n"
                                            "put c 5000 3\nfinish\ncommit\n"
                                          : "slice full\nput a 300000 1\nfinish\ncommit\nslice inc\nput b 200000 2\n"
                                            "finish\ncommit\nslice inc\nput c 5000 3\nfinish\ncommit\n";
    return {script, {{"a", expected(1, 300000)}, {"b", expected(2, 200000)}, {"c", expected(3, 5000)}}};
}

// Byte offsets of the pages of a tree's runs, as --dump-ctrees --verbose
// lists them.
std::vector<uint64_t> run_pages(const std::string &json, const std::string &tree)
{
    std::vector<uint64_t> pages;
    const size_t at = json.find("{\"name\": \"" + tree + "\"");
    if (at == std::string::npos)
        return pages;
    const std::string block = json.substr(at, json.find("{\"name\":", at + 1) - at);
    std::regex re(R"("offs": (\d+), "len": (\d+))");
    for (std::sregex_iterator it(block.begin(), block.end(), re), end; it != end; ++it)
        for (uint64_t p = 0; p < std::stoull((*it)[2]); p += 4096)
            pages.push_back(std::stoull((*it)[1]) + p);
    return pages;
}

class NewestCommitTest : public VaultctlValidate {
protected:
    // Every file of the archive: volume 0 and its further volumes.
    std::map<std::string, std::string> archive_files() const
    {
        std::map<std::string, std::string> files;
        for (const auto &e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("a.vlt", 0) == 0)
                files[e.path().filename().string()] = read_file(e.path().string());
        return files;
    }
    void restore(const std::map<std::string, std::string> &files) const
    {
        for (const auto &e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("a.vlt", 0) == 0)
                fs::remove(e.path());
        for (const auto &[name, bytes] : files)
            write_file(path(name), bytes);
    }
    void flip(uint64_t offset, uint8_t bits = 1) const
    {
        std::string bytes = read_file(path("a.vlt"));
        ASSERT_LT(offset, bytes.size());
        bytes[offset] = static_cast<char>(bytes[offset] ^ bits);
        write_file(path("a.vlt"), bytes);
    }
    void read_equal(const std::vector<std::pair<std::string, std::string>> &items) const
    {
        for (const auto &[name, want] : items) {
            fs::remove(path(name + ".out"));
            Outcome r = vaultctl({"-g", name, "-o", path(name + ".out")});
            EXPECT_EQ(r.exit_code(), 0) << name << "\n" << r.err;
            EXPECT_TRUE(read_file(path(name + ".out")) == want) << name;
        }
    }
    // Offset, commit sequence and previous-header offset of the newest header.
    std::tuple<uint64_t, uint64_t, uint64_t> newest_header() const
    {
        const Outcome heads = vaultctl({"--dump-headers"});
        const std::string said = heads.out + heads.err;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(said, m, std::regex(R"(hdr vol=0 offs=(\d+) commit_seq=(\d+) prev_offs=(\d+))")))
            << said;
        if (m.empty())
            return {};
        return {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3])};
    }
};

class VaultctlNewestCommit : public NewestCommitTest, public ::testing::WithParamInterface<const char *> {};

// One flipped bit in each page of the newest commit's tree table, state
// map and unused-extent map, of the live runs of its segment page map, and
// in its header (each field that says which header it is, its CRC, its
// length and a slot count).  Its header is written only once those pages
// are stable, a killed writer leaves a header page whole or not at all, and
// a power cut keeps or loses its first sector: this is damage, not a writer
// that died.
// The checks fail
// naming the page, and no writer goes on from the commit before (that
// freed the newest commit's pages and cut its volume): with the bit flipped
// back, every item of the newest commit reads equal.  Reads need no free
// space: with the unused-extent map damaged they read every item, and a
// writer rebuilds the map, holding what it does not know and writing over
// nothing.  With the page map damaged, a writer checks space against the
// segment map and writes the page map whole: no page leaves the space
// accounting.  A writer killed before its header is still taken back (its
// tail holding an archive file, this one's copy gone on by one commit
// included, or its header cut short by a power cut), and the way back
// (--last-good=fix) and the removal keep working.
TEST_P(VaultctlNewestCommit, DamagedPageIsNoWriterThatDied)
{
    const std::string kind = GetParam();
    const NewestCommitFixture fixture = newest_commit_fixture(kind);
    build(fixture.script);
    const std::map<std::string, std::string> built = archive_files();
    ASSERT_EQ(built.size() > 1, kind == "split");
    const Outcome heads = vaultctl({"--dump-headers"});
    std::smatch m;
    const std::string said = heads.out + heads.err;
    ASSERT_TRUE(std::regex_search(said, m, std::regex(R"(hdr vol=0 offs=(\d+) commit_seq=(\d+) prev_offs=(\d+) ci_offs=(\d+))")))
        << said;
    const std::string newest = m[2], header = m[1];
    const uint64_t prev_header = std::stoull(m[3]);
    struct Page {
        std::string tree;
        uint64_t offset;
        bool commit_lost;  // the commit does not load without it
        uint32_t at = 200;  // the byte flipped, and its bits
        uint8_t bits = 1;
    };
    std::vector<Page> pages{{"tree table", std::stoull(m[4]), true}};
    const Outcome trees = vaultctl({"--dump-ctrees", "--verbose"});
    for (uint64_t p : run_pages(trees.out, "stmap"))
        pages.push_back({"state_map", p, true});
    for (uint64_t p : run_pages(trees.out, "umap"))
        pages.push_back({"unused_map", p, false});
    ASSERT_EQ(pages.size(), 3u) << trees.out;
    // The segment page map's live runs, of this commit and older ones.
    for (uint64_t p : run_pages(trees.out, "spare"))
        pages.push_back({"spare_map", p, false});
    ASSERT_GT(pages.size(), 3u) << trees.out;
    pages.push_back({"header", std::stoull(header), true, 40, 1 << 2});
    pages.push_back({"header", std::stoull(header), true, 9, 1});
    // One bit of each other field that says which header the page is (page
    // magic, kind, payload magic, own offset), its length field sent past
    // the first sector the payload ends in, and a password slot count run
    // off that sector: no power cut leaves any of them.
    for (const auto &[at, bits] :
         std::vector<std::pair<uint32_t, uint8_t>>{{0, 1}, {4, 1}, {16, 1}, {33, 1}, {7, 1 << 1}, {118, 1 << 3}})
        pages.push_back({"header", std::stoull(header), true, at, bits});
    // The unused-extent map and the table are always appended; the other
    // runs take reusable space first.
    if (kind == "reused") {
        EXPECT_LT(pages[1].offset, prev_header) << "the state map lies at the end of the file";
    }
    if (kind == "spares") {
        EXPECT_LT(pages[3].offset, prev_header) << "the page map lies at the end of the file";
    }

    write_file(path("new"), expected(9, 300000));
    std::vector<std::string> writer{"-m", "rewrite", "-C", "inc", "-p", "new", "--src-file", path("new"), "-F"};
    if (kind == "split")
        writer.insert(writer.begin(), {"--split", "1M"});
    auto with_new = fixture.items;
    with_new.emplace_back("new", expected(9, 300000));
    const std::string lost = "commit " + newest + " (header at offset " + header + ") cannot be loaded";
    for (const Page &p : pages) {
        SCOPED_TRACE(p.tree + " page at " + std::to_string(p.offset) + ", byte " + std::to_string(p.at) + " ^ " +
                     std::to_string(p.bits));
        const std::string damaged = p.tree + " page " + std::to_string(p.offset / 4096) + " is damaged";
        restore(built);
        flip(p.offset + p.at, p.bits);
        Outcome all = vaultctl({"--validate-all"});
        EXPECT_EQ(all.exit_code(), kInconsistent) << all.err;
        EXPECT_TRUE(all.said(damaged)) << all.err;
        EXPECT_EQ(all.said(lost), p.commit_lost) << all.err;
        if (p.commit_lost) {
            // Reads go on from the commit before and say so; a replica of
            // that older view is not made.
            Outcome list = vaultctl({"-l"});
            EXPECT_EQ(list.exit_code(), 0) << list.err;
            EXPECT_TRUE(list.said("commit " + newest + " cannot be loaded")) << list.err;
            Outcome replica = run({"-f", path("r.vlt"), "-m", "rewrite", "--replicate-from", path("a.vlt")},
                                  Options(dir.path()));
            EXPECT_NE(replica.exit_code(), 0) << replica.err;
            EXPECT_TRUE(replica.said(lost)) << replica.err;
            EXPECT_FALSE(fs::exists(path("r.vlt")));
        } else {
            read_equal(fixture.items);
        }
        const std::map<std::string, std::string> before = archive_files();
        Outcome w = vaultctl(writer);
        if (p.commit_lost) {
            EXPECT_EQ(w.exit_code(), kInconsistent) << w.err;
            EXPECT_TRUE(w.said(lost) && w.said(damaged) && w.said("--last-good=fix")) << w.err;
            EXPECT_TRUE(archive_files() == before) << "a failed write-mode open changed the archive";
        } else if (p.tree == "spare_map") {
            // Space the map cannot tell about is checked against the
            // segment map: no page leaves the accounting (the space check
            // below).
            EXPECT_EQ(w.exit_code(), 0) << w.err;
            EXPECT_FALSE(w.said("holds live data")) << w.err;
            EXPECT_TRUE(w.said("the segment page map of commit " + newest + " does not read (" + damaged + ")"))
                << w.err;
        } else {
            EXPECT_EQ(w.exit_code(), 0) << w.err;
            EXPECT_TRUE(w.said("the unused-extent map of commit " + newest + " did not load (" + damaged + ")"))
                << w.err;
            // Held, the space it no longer knew is written over by nothing.
            const std::map<std::string, std::string> after = archive_files();
            for (const auto &[name, bytes] : before) {
                ASSERT_TRUE(after.count(name)) << name;
                EXPECT_TRUE(after.at(name).compare(0, bytes.size(), bytes) == 0) << name << " written over";
            }
        }
        flip(p.offset + p.at, p.bits);
        read_equal(p.commit_lost ? fixture.items : with_new);
        Outcome sound = vaultctl({"--validate-all"});
        EXPECT_EQ(sound.exit_code(), 0) << sound.err;
    }

    // A writer killed before its header left no intact header after the
    // newest commit: it is taken back, its pages freed.
    restore(built);
    std::vector<std::string> dead_args{"-f", path("a.vlt")};
    dead_args.insert(dead_args.end(), writer.begin(), writer.end());
    Options o(dir.path());
    o.env = {{"QUILLON_FAULTS", "commit_header:1:kill"}};
    Outcome dead = run(dead_args, o);
    ASSERT_EQ(dead.term_signal(), SIGKILL) << dead.err;
    Outcome checked = vaultctl({"--validate-all"});
    EXPECT_EQ(checked.exit_code(), 0) << checked.err;
    EXPECT_FALSE(checked.said("cannot be loaded")) << checked.err;
    Outcome next = vaultctl(writer);
    EXPECT_EQ(next.exit_code(), 0) << next.err;
    EXPECT_TRUE(next.said("left by an uncommitted write become free")) << next.err;
    EXPECT_EQ(next.said("volume 2 cut from"), kind == "split") << next.err;
    read_equal(with_new);
    EXPECT_EQ(vaultctl({"--validate-all"}).exit_code(), 0);

    // What such a writer left passes the checks, and the next writer takes
    // it back.
    auto taken_back = [&] {
        Outcome all = vaultctl({"--validate-all"});
        EXPECT_EQ(all.exit_code(), 0) << all.err;
        EXPECT_TRUE(all.said("torn tail after") && !all.said("cannot be loaded")) << all.err;
        Outcome w = vaultctl(writer);
        EXPECT_EQ(w.exit_code(), 0) << w.err;
        EXPECT_TRUE(w.said("left by an uncommitted write become free")) << w.err;
        read_equal(with_new);
    };

    // So is one killed while it puts an archive file: the header pages of
    // that file in the tail name other offsets.
    restore(built);
    write_file(path("stored"), built.at("a.vlt"));
    std::vector<std::string> stored_args = dead_args;
    *std::find(stored_args.begin(), stored_args.end(), "new") = "stored";
    *std::find(stored_args.begin(), stored_args.end(), path("new")) = path("stored");
    dead = run(stored_args, o);
    ASSERT_EQ(dead.term_signal(), SIGKILL) << dead.err;
    if (kind != "split") {
        const std::string tail = read_file(path("a.vlt")).substr(built.at("a.vlt").size());
        const size_t at = tail.find(built.at("a.vlt").substr(std::stoull(header), 4096));
        ASSERT_NE(at, std::string::npos) << "the stored file's newest header is not in the tail";
        EXPECT_EQ(at % 4096, 0u);
    }
    taken_back();

    // And one killed while it puts a copy of this archive that went on by
    // one commit: that commit's header follows the newest one here in every
    // field but its own offset, which names a place in the copy.
    restore(built);
    fs::create_directory(path("copy"));
    for (const auto &[name, bytes] : built)
        write_file(path("copy/" + name), bytes);
    std::vector<std::string> copy_args = writer;
    *std::find(copy_args.begin(), copy_args.end(), "new") = "c2";
    copy_args.insert(copy_args.begin(), {"-f", path("copy/a.vlt")});
    Outcome went_on = run(copy_args, Options(dir.path()));
    ASSERT_EQ(went_on.exit_code(), 0) << went_on.err;
    const std::string copy = read_file(path("copy/a.vlt"));
    const std::string copy_header = copy.substr(copy.size() - 4096);
    *std::find(stored_args.begin(), stored_args.end(), path("stored")) = path("copy/a.vlt");
    dead = run(stored_args, o);
    ASSERT_EQ(dead.term_signal(), SIGKILL) << dead.err;
    if (kind != "split") {
        // Where freed space takes some of the copy, its header may lie below
        // the tail.
        const uint64_t lies = read_file(path("a.vlt")).find(copy_header), names = copy.size() - 4096;
        ASSERT_NE(lies, std::string::npos) << "the copy's newest header is not in volume 0";
        EXPECT_GT(std::popcount(lies ^ names), 1) << "the copy's header lies one bit off its own offset";
    }
    taken_back();

    // The way back is asked for: it drops the damaged commit.  Removal
    // takes every volume.
    restore(built);
    flip(pages[1].offset + 200);
    Outcome back = vaultctl({"--last-good=fix"});
    EXPECT_EQ(back.exit_code(), 0) << back.out << back.err;
    Outcome after_back = vaultctl(writer);
    EXPECT_EQ(after_back.exit_code(), 0) << after_back.err;
    EXPECT_EQ(vaultctl({"--validate-all"}).exit_code(), 0);
    restore(built);
    flip(pages[1].offset + 200);
    Outcome rm = run({"--archive-rm", path("a.vlt")}, Options(dir.path()));
    EXPECT_EQ(rm.exit_code(), 0) << rm.err;
    EXPECT_TRUE(archive_files().empty());

    // From a damaged header too.
    restore(built);
    flip(std::stoull(header) + 40, 1 << 2);
    back = vaultctl({"--last-good=fix"});
    EXPECT_EQ(back.exit_code(), 0) << back.out << back.err;
    after_back = vaultctl(writer);
    EXPECT_EQ(after_back.exit_code(), 0) << after_back.err;
    EXPECT_EQ(vaultctl({"--validate-all"}).exit_code(), 0);
    if (kind == "reused" || kind == "spares")
        return;

    // A header that a power cut cut short: zeros from a 512-byte boundary
    // before the end of its payload (six password slots pass the first
    // sector).  Its commit never returned: it passes for a writer that
    // died, and the next writer takes it back.
    restore({});
    const std::vector<std::string> key{"-P", "owner:first"};
    auto with_key = [&](std::vector<std::string> args) {
        if (kind == "split" && args[0] == "-m")
            args.insert(args.begin(), {"--split", "1M"});
        args.insert(args.begin(), key.begin(), key.end());
        return vaultctl(args);
    };
    write_file(path("A"), expected(1, 700000));
    write_file(path("B"), expected(2, 700000));
    ASSERT_EQ(with_key({"-m", "rewrite", "--encr-alg", "aes-256-gcm", "-C", "full", "-p", "a", "--src-file",
                        path("A"), "-F"})
                  .exit_code(),
              0);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(with_key({"--add-password", "a-user-with-a-longer-name-" + std::to_string(i) + ":pw"}).exit_code(),
                  0);
    ASSERT_EQ(with_key({"-m", "rewrite", "-C", "inc", "-p", "b", "--src-file", path("B"), "-F"}).exit_code(), 0);
    const Outcome enc_heads = vaultctl({"--dump-headers"});
    const std::string enc_said = enc_heads.out + enc_heads.err;
    ASSERT_TRUE(std::regex_search(enc_said, m, std::regex(R"(hdr vol=0 offs=(\d+) commit_seq=(\d+))"))) << enc_said;
    const uint64_t cut = std::stoull(m[1]);
    std::string bytes = read_file(path("a.vlt"));
    ASSERT_EQ(bytes.size(), cut + 4096);
    const unsigned payload = static_cast<uint8_t>(bytes[cut + 6]) | static_cast<uint8_t>(bytes[cut + 7]) << 8;
    ASSERT_GT(payload, 496u);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(cut) + 512, bytes.end(), '\0');
    write_file(path("a.vlt"), bytes);
    const std::string older = "using the commit " + std::to_string(std::stoull(m[2]) - 1) + " header";
    checked = with_key({"--validate-all"});
    EXPECT_EQ(checked.exit_code(), 0) << checked.err;
    EXPECT_TRUE(checked.said(older) && !checked.said("cannot be loaded")) << checked.err;
    next = with_key({"-m", "rewrite", "-C", "inc", "-p", "new", "--src-file", path("new"), "-F"});
    EXPECT_EQ(next.exit_code(), 0) << next.err;
    EXPECT_TRUE(next.said("left by an uncommitted write become free")) << next.err;
    for (const auto &[item, want] : {std::pair{"a", expected(1, 700000)}, std::pair{"new", expected(9, 300000)}}) {
        Outcome r = with_key({"-g", item, "-o", path(std::string(item) + ".out")});
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_TRUE(read_file(path(std::string(item) + ".out")) == want) << item;
    }
    EXPECT_EQ(with_key({"--validate-all"}).exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, VaultctlNewestCommit, ::testing::Values("plain", "split", "reused", "spares"));

class VaultctlNewestHeader : public NewestCommitTest {};

// Every bit of the first 48 bytes of the newest header page flipped in
// turn: the page head, the payload magic, the commit sequence and the own
// and previous-header offsets.  None of these pages is left by a killed
// writer or a power cut (either keeps the first sector whole or loses it),
// so each is damage of the newest commit: a read-only open goes on from the
// commit before and says so, and a write-mode open fails and changes
// nothing.
TEST_F(VaultctlNewestHeader, EveryBitOfItsHeadIsDamage)
{
    build(newest_commit_fixture("plain").script);
    const auto [header, seq, prev] = newest_header();
    ASSERT_GT(header, prev);
    const std::string damaged = "commit " + std::to_string(seq) + " (header at offset " + std::to_string(header) +
                                ") cannot be loaded: header page " + std::to_string(header / 4096) + " is damaged";
    ar_io_local_dir_params params{};
    ar_io_dir *d = nullptr;
    ASSERT_EQ(ar_io_open_local_dir(dir.path().c_str(), &params, &d, nullptr), 0);
    const std::unique_ptr<ar_io_dir, void (*)(ar_io_dir *)> held(d, ar_io_dir_put);
    auto open = [&](int mode, ar_error &e) {
        archive *a = archive_alloc();
        int rc = archive_open(a, d, "a.vlt", mode | AR_MODE_FLAG_TOOL, &e);
        if (!rc)
            rc = archive_check_newest_commit(a, &e);
        if (archive_is_opened(a))
            archive_close(a, nullptr);
        archive_free(a);
        return rc;
    };
    std::string bytes = read_file(path("a.vlt"));
    auto flip_bit = [&](int bit) {
        const uint64_t at = header + static_cast<uint64_t>(bit / 8);
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit % 8));
        std::fstream f(path("a.vlt"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(at));
        f.put(bytes[at]);
    };
    std::vector<int> passed;  // bits taken for a writer that died
    for (int bit = 0; bit < 48 * 8; bit++) {
        SCOPED_TRACE("byte " + std::to_string(bit / 8) + " bit " + std::to_string(bit % 8));
        flip_bit(bit);
        ar_error e{};
        const int read_only = open(AR_MODE_READONLY, e);
        const std::string said = e.text ? e.text : "";
        ar_error_fini(&e);
        if (read_only == 0)
            passed.push_back(bit);
        else
            EXPECT_TRUE(read_only == AR_EINCONSISTENT && said.find(damaged) != std::string::npos) << said;
        EXPECT_EQ(open(AR_MODE_REWRITE, e), AR_EINCONSISTENT) << (e.text ? e.text : "");
        ar_error_fini(&e);
        ASSERT_TRUE(read_file(path("a.vlt")) == bytes) << "a failed write-mode open changed the archive";
        flip_bit(bit);
    }
    EXPECT_TRUE(passed.empty()) << passed.size() << " of 384 flips pass for a writer that died, the first at byte "
                                << passed.front() / 8 << " bit " << passed.front() % 8;
}

TEST_F(VaultctlValidate, TreePageDamageIsFoundByTheTreeCheckOnly)
{
    build(std::string(kItems) + "damage-tree 1\n");  // the data map's newest root
    Outcome r = vaultctl({"--validate-trees"});
    EXPECT_NE(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(r.printed("data_map level 2") || r.said("data_map level 2")) << r.out << r.err;
}

TEST_F(VaultctlValidate, DamagedSegmentIsFoundAndRemoved)
{
    build(std::string("dedup\n") + kItems + "damage-segment a\n");
    Outcome seg = vaultctl({"--validate-segments"});
    EXPECT_EQ(seg.exit_code(), kInconsistent) << seg.err;
    std::smatch m;
    const std::string all = seg.out + seg.err;
    ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(segment (\d+) at volume 0 offset \d+)"))) << all;
    const std::string id = m[1];
    Outcome hash = vaultctl({"--validate-hash"});
    EXPECT_NE(hash.exit_code(), 0) << hash.err;  // its bytes fail to read back, or their SHA-1
    EXPECT_TRUE(hash.printed("segment " + id + ":") || hash.said("segment " + id + ":")) << hash.out << hash.err;
    Outcome slices = vaultctl({"--validate-slices"});
    EXPECT_EQ(slices.exit_code(), kInconsistent) << slices.err;
    EXPECT_TRUE(slices.printed("\"failed_segments\": [\n\t\t[" + id + ", ")) << slices.out;
    EXPECT_EQ(vaultctl({"--validate-all"}).exit_code(), kInconsistent);

    Outcome rm = vaultctl({"--remove-segments", id});
    ASSERT_EQ(rm.exit_code(), 0) << rm.err;
    for (const auto &check : kChecks) {
        Outcome r = vaultctl(check);
        EXPECT_EQ(r.exit_code(), 0) << check[0] << "\n" << r.err;
    }
    Outcome after = vaultctl({"--validate-all"});
    EXPECT_EQ(after.exit_code(), 0) << after.out << after.err;
    items_equal({"a"});
    // The damaged range reads as zeros, the rest of a as written.
    std::string a = get("a"), want = expected(1, 300000);
    ASSERT_EQ(a.size(), want.size());
    size_t zeros = 0;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i] != want[i]) {
            EXPECT_EQ(a[i], '\0') << i;
        }
        zeros += a[i] != want[i];
    }
    EXPECT_GT(zeros, 0u);
}

// More segments than are checked at once, three of them failing in the
// middle: each failure is logged in segment order with its own detail, the
// walk goes on past them, and the first is the result and its detail.
TEST_F(VaultctlValidate, HashCheckLogsEachFailureInSegmentOrder)
{
    std::string script = "dedup\nslice full\n";
    for (int i = 0; i < 40; i++)
        script += "put f" + std::to_string(i) + " 300000 " + std::to_string(i + 1) + "\n";
    build(script + "finish\ncommit\ndamage-segment f7\ndamage-hash f20\ndamage-segment f33\n");
    Outcome r = vaultctl({"-q", "--validate-hash"});
    EXPECT_EQ(r.exit_code(), kInconsistent) << r.err;
    const std::string all = r.out + r.err;
    std::regex line(R"(: segment (\d+): -5100 \((.*)\)\n)");
    std::vector<std::pair<uint64_t, std::string>> failed;
    for (std::sregex_iterator it(all.begin(), all.end(), line), end; it != end; ++it)
        failed.emplace_back(std::stoull((*it)[1]), (*it)[2]);
    ASSERT_EQ(failed.size(), 3u) << all;
    const char *details[] = {" at volume 0 offset ", ": its data does not match its SHA-1", " at volume 0 offset "};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(failed[i].second.rfind("segment " + std::to_string(failed[i].first) + details[i], 0), 0u)
            << failed[i].second;
        if (i) {
            EXPECT_LT(failed[i - 1].first, failed[i].first);
        }
    }
    EXPECT_TRUE(std::regex_search(all, std::regex(R"(: \d+ segment hashes checked, 3 failed, 0 segments without)")))
        << all;
    EXPECT_TRUE(r.said("failed with error -5100 (inconsistency found) (validate_segments err -5100 segment " +
                       std::to_string(failed[0].first) + " at volume 0 offset "))
        << r.err;
}

// A volume cut short among many: the walk ends at its first segment, as
// when each segment is read after the one before it is checked; nothing
// after it is logged.
TEST_F(VaultctlValidate, HashCheckEndsAtTheFirstReadFailure)
{
    std::string script = "dedup\nsplit 1048576\nslice full\n";
    for (int i = 0; i < 40; i++)
        script += "put f" + std::to_string(i) + " 300000 " + std::to_string(i + 1) + "\n";
    build(script + "finish\ncommit\ntruncate-volume 3 4096\n");
    Outcome r = vaultctl({"-q", "--validate-hash"});
    EXPECT_NE(r.exit_code(), 0) << r.err;
    const std::string all = r.out + r.err;
    std::regex line(R"(: segment (\d+): (-\d+) \((.*)\)\n)");
    std::vector<std::string> failed;
    for (std::sregex_iterator it(all.begin(), all.end(), line), end; it != end; ++it)
        failed.push_back(std::string((*it)[2]) + " " + std::string((*it)[3]));
    ASSERT_EQ(failed.size(), 1u) << all;
    EXPECT_EQ(failed[0].rfind("-5005 short read of 4096 of ", 0), 0u) << failed[0];
    EXPECT_EQ(all.find("segment hashes checked"), std::string::npos) << all;
    EXPECT_TRUE(r.said("failed with error -5005 (read failure) (read err -5005 short read of 4096 of ")) << r.err;
}

// Compressed segments, plain and encrypted, opened on the workers: each
// hash passes; a damaged byte ends the walk as the segment reader reports it.
TEST_F(VaultctlValidate, HashCheckOpensCompressedSegments)
{
    std::string text;
    while (text.size() < 3000000)
        text += "a line of text that compresses well " + std::to_string(text.size()) + "\n";
    write_file(path("x"), text);
    for (const std::vector<std::string> &key : {std::vector<std::string>{}, {"-P", "secret"}}) {
        SCOPED_TRACE(key.empty() ? "plain" : "encrypted");
        fs::remove(path("c.vlt"));
        auto tool = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"-f", path("c.vlt")});
            args.insert(args.begin(), key.begin(), key.end());
            return run(args, Options(dir.path()));
        };
        Outcome put = tool({"-C", "full", "-p", "x", "--src-file", path("x"), "-F", "--compression", "normal", "--dedup"});
        ASSERT_EQ(put.exit_code(), 0) << put.err;
        ASSERT_LT(fs::file_size(path("c.vlt")), text.size() / 2);
        Outcome sound = tool({"-q", "--validate-hash"});
        EXPECT_EQ(sound.exit_code(), 0) << sound.err;
        std::smatch m;
        const std::string all = sound.out + sound.err;
        ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(: (\d+) segment hashes checked, 0 failed, 0 segments)")))
            << all;
        EXPECT_GT(std::stoull(m[1]), 10u);

        // A byte of the second segment's stored bytes.
        Outcome segs = tool({"--dump-segments"});
        ASSERT_TRUE(std::regex_search(segs.out, m, std::regex(R"("seg_id": 2, "seg_offs": (\d+))"))) << segs.out;
        std::string bytes = read_file(path("c.vlt"));
        bytes[std::stoull(m[1]) + 4096 + 100] ^= 0x5A;
        write_file(path("c.vlt"), bytes);
        Outcome bad = tool({"-q", "--validate-hash"});
        EXPECT_NE(bad.exit_code(), 0);
        const std::string out = bad.out + bad.err;
        std::regex line(R"(: segment (\d+): (-\d+) \((.*)\)\n)");
        std::vector<std::string> failed;
        for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
            failed.push_back(std::string((*it)[1]) + " " + std::string((*it)[2]) + " " + std::string((*it)[3]));
        ASSERT_EQ(failed.size(), 1u) << out;
        EXPECT_TRUE(std::regex_match(failed[0], std::regex(R"(2 -5005 segment 2 at page \d+ fails its checks)")))
            << failed[0];
        EXPECT_EQ(out.find("segment hashes checked"), std::string::npos) << out;
    }
}

// The segment ids of the archive, as --dump-segments lists them.
std::vector<uint64_t> segment_ids(const std::string &out)
{
    std::vector<uint64_t> ids;
    std::regex re(R"("seg_id": *(\d+))");
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
        ids.push_back(std::stoull((*it)[1]));
    return ids;
}

TEST_F(VaultctlValidate, RemoveSegmentsListsAreParsedStrictly)
{
    struct Case {
        std::string arg, message;
        int status;
    };
    const Case cases[] = {
        {"3,5,4", "--:+4: segment 4 must be greater than previous 5", kInvalid},
        {"0", "--:+0: segment id cannot be 0", kInvalid},
        {"1,-2", "--:+2: invalid character '-'", kInvalid},
        {"+3", "--:+0: invalid character '+'", kInvalid},
        {"18446744073709551616", "--:+0: segment id is too big", kInvalid},
        {"1,x", "--:+2: invalid character 'x'", kInvalid},
        {"-x", "Invalid --remove-segments arguments '-x': expected '-', '@path' or comma-separated list: '1,2,3'", 255},
    };
    build(kItems);
    const std::string before = vaultctl({"--dump-segments"}).out;
    ASSERT_GE(segment_ids(before).size(), 3u) << before;
    for (const Case &c : cases) {
        Outcome r = vaultctl({"--remove-segments", c.arg});
        EXPECT_EQ(r.exit_code(), c.status) << c.arg << "\n" << r.err;
        EXPECT_TRUE(r.said(c.message)) << c.arg << "\n" << r.err;
    }
    EXPECT_EQ(vaultctl({"--dump-segments"}).out, before);  // nothing removed

    Outcome empty = vaultctl({"--remove-segments", "-"});
    EXPECT_EQ(empty.exit_code(), kInvalid);
    EXPECT_TRUE(empty.said("vaultctl: -: list is empty, rc=-5099")) << empty.err;

    write_file(path("big"), std::string(2097152, '\n'));
    Outcome big = vaultctl({"--remove-segments", "@" + path("big")});
    EXPECT_EQ(big.exit_code(), kInvalid);
    EXPECT_TRUE(big.said("vaultctl: \"" + path("big") + "\" size 2097152 is too big")) << big.err;

    Outcome missing = vaultctl({"--remove-segments", "@" + path("missing")});
    EXPECT_NE(missing.exit_code(), 0);
    EXPECT_TRUE(missing.said("vaultctl: failed to open \"" + path("missing") + "\": ")) << missing.err;
    EXPECT_EQ(vaultctl({"--dump-segments"}).out, before);

    // Consecutive separators are passed over.
    std::vector<uint64_t> ids = segment_ids(before);
    Outcome two = vaultctl({"--remove-segments", std::to_string(ids[0]) + ",," + std::to_string(ids[1])});
    EXPECT_EQ(two.exit_code(), 0) << two.err;
    std::vector<uint64_t> left = segment_ids(vaultctl({"--dump-segments"}).out);
    EXPECT_EQ(left, std::vector<uint64_t>(ids.begin() + 2, ids.end()));
}

// Standard input is read to its end: a pipe hands over 1 MiB of ids in
// small writes, and every id is removed.
TEST_F(VaultctlValidate, RemoveSegmentsReadsAllOfStandardInput)
{
    build(kItems);
    std::vector<uint64_t> ids = segment_ids(vaultctl({"--dump-segments"}).out);
    ASSERT_GE(ids.size(), 3u);
    // Padding of blank lines between the ids makes the list 1 MiB long; the
    // last ids come at its very end.
    std::string list = std::to_string(ids[0]) + "\n";
    list += std::string((1u << 20) - 64, '\n');
    for (size_t i = 1; i < ids.size(); i++)
        list += std::to_string(ids[i]) + "\n";
    Options o(dir.path());
    o.keep_input_open = true;
    Child child({"-f", path("a.vlt"), "--remove-segments", "-"}, o);
    for (size_t at = 0; at < list.size(); at += 4096)
        child.write_input(list.substr(at, 4096));
    Outcome r = child.finish();
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(segment_ids(vaultctl({"--dump-segments"}).out).empty());
    for (const auto &check : kChecks) {
        Outcome c = vaultctl(check);
        EXPECT_EQ(c.exit_code(), 0) << check[0] << "\n" << c.err;
    }
}

}  // namespace

namespace {

json_t *parse(const std::string &out, json_ref &holder)
{
    json_error_t e;
    holder.j = json_loads(out.c_str(), 0, &e);
    EXPECT_NE(holder.j, nullptr) << e.text << " in " << out;
    return holder.j;
}

TEST_F(VaultctlValidate, SliceReportNamesTheDamage)
{
    build(kItems);
    Outcome sound = vaultctl({"--validate-slices"});
    EXPECT_EQ(sound.exit_code(), 0) << sound.err;
    json_ref h;
    json_t *root = parse(sound.out, h);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(root, "result")), 0);
    EXPECT_EQ(num(root, "valid_nr"), 1u);
    EXPECT_EQ(json_array_size(json_object_get(root, "slices")), 1u);

    build("slice full\nput a 300000 1\nput c 300000 3\nlink d a\nfinish\ncommit\ndamage-segment a\n");
    Outcome bad = vaultctl({"--validate-slices"});
    EXPECT_EQ(bad.exit_code(), kInconsistent) << bad.err;
    json_ref hb;
    root = parse(bad.out, hb);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(root, "result")), -5100);
    EXPECT_EQ(num(root, "failed_cnt"), 1u);
    EXPECT_EQ(num(root, "crc_errors"), 1u);
    EXPECT_EQ(json_integer_value(json_array_get(json_object_get(root, "failed_slices"), 0)), 1);
    json_t *segs = json_object_get(root, "failed_segments");
    ASSERT_EQ(json_array_size(segs), 1u);
    json_t *seg = json_array_get(segs, 0);
    ASSERT_EQ(json_array_size(seg), 5u);  // id, offset, size, volume, offset in it
    EXPECT_EQ(json_integer_value(json_array_get(seg, 3)), 1);
    EXPECT_EQ(json_integer_value(json_array_get(seg, 4)), json_integer_value(json_array_get(seg, 1)));
    json_t *items = json_object_get(root, "failed_items");
    ASSERT_EQ(json_array_size(items), 1u) << bad.out;
    json_t *item = json_array_get(items, 0);
    EXPECT_STREQ(json_string_value(json_object_get(item, "name")), "a");
    EXPECT_EQ(num(item, "stream_sz"), 300000u);
    json_t *others = json_object_get(item, "other_names");
    ASSERT_EQ(json_array_size(others), 1u) << bad.out;
    EXPECT_STREQ(json_string_value(json_array_get(others, 0)), "d");
}

// An encrypted archive validated without its key (--no-password): the
// result is the validation's own, whatever the report's slice list and
// failed items could not read for want of the key, and the report stays
// whole JSON.  The slice
// validation needs the key (the segment map is sealed), so without it the
// command fails with "password required", on a damaged archive too; the
// tree check of --validate-all still finds a damaged tree page.  With the
// key both pass on the sound archive and fail on the damaged one.  Each
// step of --validate-all that needs the key says after its line that it
// was not checked; the help says what --no-password checks.
TEST_F(VaultctlValidate, ValidationsWithoutTheKeyGiveTheirOwnResult)
{
    write_file(path("s"), expected(4, 300000));
    Outcome made = vaultctl({"-m", "rewrite", "-P", "u:pw", "--encr-alg", "aes-256-gcm", "-C", "full", "-p", "a",
                             "--src-file", path("s"), "-F"});
    ASSERT_EQ(made.exit_code(), 0) << made.err;
    std::map<std::string, std::string> archives{{"sound", read_file(path("a.vlt"))}};
    // A byte of the one data segment's stored bytes, and of the newest
    // state map page.
    const Outcome pages = vaultctl({"--dump-pages"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(pages.out, m, std::regex(R"(offs=(\d+) kind=5 )"))) << pages.out;
    archives["data"] = archives["sound"];
    archives["data"][std::stoull(m[1]) + 4096 + 1000] ^= 1;
    const Outcome trees = vaultctl({"-P", "u:pw", "--dump-ctrees", "--verbose"});
    const std::vector<uint64_t> stmap = run_pages(trees.out, "stmap");
    ASSERT_FALSE(stmap.empty()) << trees.out;
    archives["tree"] = archives["sound"];
    archives["tree"][stmap.back() + 200] ^= 1;

    constexpr int kPassword = AR_EPASSWORD & 0xff;
    const struct {
        const char *archive;
        std::vector<std::string> args;
        int exit_code;
        int result;     // of the slice report
        size_t slices;  // it lists
    } rows[] = {
        {"sound", {"--validate-slices", "-P", "u:pw"}, 0, 0, 1},
        {"sound", {"--validate-all", "-P", "u:pw"}, 0, 0, 1},
        {"sound", {"--validate-slices", "--no-password"}, kPassword, AR_EPASSWORD, 0},
        {"sound", {"--validate-all", "--no-password"}, kPassword, AR_EPASSWORD, 0},
        {"data", {"--validate-slices", "-P", "u:pw"}, kInconsistent, AR_EINCONSISTENT, 1},
        {"data", {"--validate-all", "-P", "u:pw"}, kInconsistent, AR_EINCONSISTENT, 1},
        {"data", {"--validate-slices", "--no-password"}, kPassword, AR_EPASSWORD, 0},
        {"data", {"--validate-all", "--no-password"}, kPassword, AR_EPASSWORD, 0},
        {"tree", {"--validate-all", "--no-password"}, kInconsistent, AR_EPASSWORD, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.archive) + " " + row.args[0] + " " + row.args[1]);
        write_file(path("a.vlt"), archives[row.archive]);
        Outcome r = vaultctl(row.args);
        EXPECT_EQ(r.exit_code(), row.exit_code) << r.err;
        EXPECT_FALSE(r.said("slice list error")) << r.err;
        // The report is the last thing printed (--validate-all lists the
        // space usage first).
        const size_t at = r.out.rfind("{\n\t\"result\"");
        ASSERT_NE(at, std::string::npos) << r.out;
        json_ref h;
        json_t *report = parse(r.out.substr(at), h);
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(json_integer_value(json_object_get(report, "result")), row.result);
        for (const char *member : {"backup_type", "slice_cnt", "failed_cnt", "valid_nr", "io_errors", "crc_errors",
                                   "other_errors", "failed_slices", "failed_segments", "slices", "failed_items"})
            EXPECT_NE(json_object_get(report, member), nullptr) << member;
        EXPECT_EQ(json_array_size(json_object_get(report, "slices")), row.slices) << r.out;
        if (row.args[0] != "--validate-all")
            continue;
        // The trees are checked without the key; every later step needs it.
        const bool keyless = row.args[1] == "--no-password";
        for (const auto &[step, said] : {std::pair{"trees", ""}, std::pair{"segment refs", "Segment refs"},
                                         std::pair{"space usage", "Space usage"},
                                         std::pair{"holes size", "Holes size"}, std::pair{"slices", "Slices"}}) {
            SCOPED_TRACE(step);
            const std::string line = std::string("Validating ") + step + "...\n";
            const size_t at = r.err.find(line);
            ASSERT_NE(at, std::string::npos) << r.err;
            const std::string unchecked =
                std::string(said) + " not checked: the archive is encrypted and its key is not given\n";
            EXPECT_EQ(r.err.compare(at + line.size(), unchecked.size(), unchecked) == 0, keyless && *said) << r.err;
        }
    }
    const std::string help = vaultctl({"-h"}).out;
    for (const char *line : {"  --validate-slices                       validate slice segments are readable and valid\n"
                             "     --no-password                           without the password nothing is checked: "
                             "data checks need it\n",
                             "  --validate-all                          perform all archive validations\n"
                             "     --no-password                           check the trees without the password; "
                             "data checks need it\n"})
        EXPECT_NE(help.find(line), std::string::npos) << line;
}

// An encrypted archive whose newest commit does not load: the key opens,
// and the open's one failure line says what did not load.  A wrong
// password is still said to be one, before the open's line.
TEST_F(VaultctlValidate, EncryptedOpenFailureIsSaidOnce)
{
    write_file(path("s"), expected(5, 100000));
    for (const char *type : {"full", "inc", "inc"}) {
        Outcome made = vaultctl({"-m", "rewrite", "-P", "secret", "--encr-alg", "aes-256-gcm", "-C", type, "-p",
                                 std::string("i") + type, "--src-file", path("s"), "-F"});
        ASSERT_EQ(made.exit_code(), 0) << made.err;
    }
    const Outcome trees = vaultctl({"-P", "secret", "--dump-ctrees", "--verbose"});
    const std::vector<uint64_t> stmap = run_pages(trees.out, "stmap");
    ASSERT_FALSE(stmap.empty()) << trees.out;
    std::string bytes = read_file(path("a.vlt"));
    bytes[stmap.back() + 200] ^= 1;
    write_file(path("a.vlt"), bytes);

    const std::vector<std::string> writer{"-m", "rewrite", "-C", "inc", "-p", "n", "--src-file", path("s"), "-F"};
    const std::regex open_line("vaultctl: unable to open archive file \\(err (-?\\d+)\\)(.*)");
    const struct {
        const char *password;
        int exit_code;
        std::string first;   // said before the open's line, or ""
        std::string detail;  // of the open's line
    } rows[] = {
        {"secret", kInconsistent, "", " (open err -5100 commit 4 "},
        {"wrong", AR_EACCESS & 0xff, "vaultctl: invalid password (err ", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.password);
        std::vector<std::string> args{"-P", row.password};
        args.insert(args.end(), writer.begin(), writer.end());
        Outcome r = vaultctl(args);
        EXPECT_EQ(r.exit_code(), row.exit_code) << r.err;
        std::vector<std::string> lines;
        for (std::sregex_iterator it(r.err.begin(), r.err.end(), open_line), end; it != end; ++it)
            lines.push_back((*it)[2]);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0].rfind(row.detail, 0), 0u) << lines[0];
        if (!row.detail.empty()) {
            EXPECT_NE(lines[0].find("cannot be loaded: state_map page"), std::string::npos) << lines[0];
        }
        if (!row.first.empty()) {
            EXPECT_LT(r.err.find(row.first), r.err.find("unable to open")) << r.err;
        }
    }
}

// Twenty slices that all name the damaged segment: ids are separated by
// ",\n\t\t" but for ", " before the 17th.
TEST_F(VaultctlValidate, SliceReportSeparatesTwentyFailedSlices)
{
    std::string script = "slice full\nput a 300000 1\nfinish\n";
    for (int i = 2; i <= 20; i++)
        script += "slice inc\nuval a v" + std::to_string(i) + "\nfinish\n";
    build(script + "commit\ndamage-segment a\n");
    Outcome r = vaultctl({"--validate-slices"});
    EXPECT_EQ(r.exit_code(), kInconsistent) << r.err;
    std::string ids = "1";
    for (int i = 2; i <= 20; i++)
        ids += (i == 17 ? ", " : ",\n\t\t") + std::to_string(i);
    EXPECT_TRUE(r.printed("\"failed_slices\": [" + ids + "],\n")) << r.out;
}

// A wrong space counter: the check prints the unused-extent listing (which
// names the difference) and the used map, each extent described.
TEST_F(VaultctlValidate, SpaceUsageListingShowsBothMaps)
{
    build(std::string(kFreed) + "skew-unused 8192\ncommit\n");
    Outcome r = vaultctl({"--validate-space-usage"});
    EXPECT_EQ(r.exit_code(), kInconsistent) << r.err;
    EXPECT_TRUE(r.said("umap: unused space mismatch")) << r.err;
    json_ref h;
    json_t *root = parse(r.out, h);
    ASSERT_NE(root, nullptr);
    json_t *unused = json_object_get(root, "unused");
    EXPECT_GT(json_array_size(unused), 0u) << r.out;
    json_t *used = json_object_get(root, "used");
    ASSERT_GT(json_array_size(used), 3u) << r.out;
    std::set<std::string> kinds;
    uint64_t prev_end = 0;
    for (size_t i = 0; i < json_array_size(used); i++) {
        json_t *e = json_array_get(used, i);
        EXPECT_EQ(num(e, "end") - num(e, "start"), num(e, "len"));
        EXPECT_GE(num(e, "start"), prev_end) << r.out;  // in order, apart
        prev_end = num(e, "end");
        for (const char *kind : {"segment", "header", "tree_table", "tree"})
            if (json_object_get(e, kind))
                kinds.insert(kind);
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"segment", "header", "tree_table", "tree"})) << r.out;

    // A sound archive prints nothing.
    build(kFreed);
    Outcome ok = vaultctl({"--validate-space-usage"});
    EXPECT_EQ(ok.exit_code(), 0) << ok.err;
    EXPECT_EQ(ok.out, "");
}

TEST_F(VaultctlValidate, ValidateAllRunsItsStepsInOrder)
{
    const std::vector<std::string> steps = {"Validating trees...", "Validating segment refs...",
                                            "Validating space usage...", "Validating holes size...",
                                            "Validating slices..."};
    build(std::string(kItems) + "damage-tree 1\n");
    const int tree_status = vaultctl({"--validate-trees"}).exit_code();
    ASSERT_NE(tree_status, 0);
    Outcome all = vaultctl({"-d", "2", "--validate-all"});
    EXPECT_EQ(all.exit_code(), tree_status) << all.err;
    size_t at = 0;
    for (const std::string &step : steps) {
        size_t next = all.err.find(step, at);
        EXPECT_NE(next, std::string::npos) << step << "\n" << all.err;
        at = next == std::string::npos ? at : next;
    }
    Outcome first = vaultctl({"-d", "2", "--validate-all", "--stop-on-error"});
    EXPECT_EQ(first.exit_code(), tree_status) << first.err;
    EXPECT_TRUE(first.said(steps[0])) << first.err;
    for (size_t i = 1; i < steps.size(); i++) {
        EXPECT_FALSE(first.said(steps[i])) << steps[i] << "\n" << first.err;
    }
}

// An item no name carries: its extents and segments are orphans, and the
// clean-up drops them while the other items stay.
TEST_F(VaultctlValidate, OrphanItemIsFoundAndItsSegmentsCleaned)
{
    build(kItems);
    const size_t before = segment_ids(vaultctl({"--dump-segments"}).out).size();
    build(std::string(kItems) + "orphan c\n");
    Outcome r = vaultctl({"--validate-orphan-exts"});
    EXPECT_EQ(r.exit_code(), kInconsistent) << r.err;
    EXPECT_TRUE(r.printed("no name carries it") || r.said("no name carries it")) << r.out << r.err;
    EXPECT_EQ(segment_ids(vaultctl({"--dump-segments"}).out).size(), before);
    Outcome clean = vaultctl({"--clean-orphan"});
    EXPECT_EQ(clean.exit_code(), 0) << clean.err;
    EXPECT_LT(segment_ids(vaultctl({"--dump-segments"}).out).size(), before);
    EXPECT_EQ(vaultctl({"--validate-orphan-exts"}).exit_code(), 0);
    items_equal({"c"});
}

}  // namespace

namespace {

constexpr int kNotFound = AR_ENOTFOUND & 0xFF;

// Archives made with the tool itself: compressed, encrypted, and in object
// storage over volumes of 1 MiB.
TEST_F(VaultctlValidate, SoundArchivesOfEveryKindPassEveryCheck)
{
    fs::create_directories(dir / "objects");
    std::string text;
    while (text.size() < 3000000)
        text += "a line of text that compresses well " + std::to_string(text.size()) + "\n";
    write_file(path("x"), text);
    write_file(path("y"), expected(7, 2500000));
    struct Kind {
        const char *name;
        std::vector<std::string> open;  // before -f
        std::vector<std::string> make;  // when the archive is made
    };
    const Kind kinds[] = {
        {"plain", {}, {}},
        {"compressed", {}, {"--compression", "normal"}},
        {"encrypted", {"-P", "secret"}, {}},
        {"object storage", {"--s3", "root=" + path("objects")}, {"--split", "1M"}},
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        const std::string name = path(std::string(k.name).substr(0, 4) + ".vlt");
        auto tool = [&](std::vector<std::string> args, const std::vector<std::string> &extra = {}) {
            std::vector<std::string> all = k.open;
            all.insert(all.end(), {"-f", name});
            all.insert(all.end(), extra.begin(), extra.end());
            all.insert(all.end(), args.begin(), args.end());
            return run(all, Options(dir.path()));
        };
        for (const char *src : {"x", "y"}) {
            Outcome put = tool({"-C", *src == 'x' ? "full" : "inc", "-p", src, "--src-file", path(src), "-F"}, k.make);
            ASSERT_EQ(put.exit_code(), 0) << put.err;
        }
        std::vector<std::vector<std::string>> checks = kChecks;
        checks.push_back({"--validate-objects"});
        checks.push_back({"--validate-all"});
        for (const auto &check : checks) {
            Outcome r = tool(check);
            EXPECT_EQ(r.exit_code(), 0) << check[0] << "\n" << r.out << r.err;
        }
        Outcome analyze = tool({"--analyze"});
        EXPECT_EQ(analyze.exit_code(), 0) << analyze.err;
        EXPECT_TRUE(analyze.printed("No problems found\n")) << analyze.out << analyze.err;
        Outcome slices = tool({"--validate-slices"});
        EXPECT_EQ(slices.exit_code(), 0) << slices.err;
        json_ref h;
        json_t *root = parse(slices.out, h);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(json_integer_value(json_object_get(root, "result")), 0);
        EXPECT_EQ(num(root, "valid_nr"), 2u);
        Outcome back = tool({"-g", "x", "-o", path("x.back")});
        EXPECT_EQ(back.exit_code(), 0) << back.err;
        EXPECT_TRUE(read_file(path("x.back")) == text);
    }
}

// A byte of a tree page of the newest commit: only the tree check finds it,
// and the state before it is taken back.
TEST_F(VaultctlValidate, DamagedTreeIsMendedByTheLastGoodState)
{
    build(std::string(kItems) + "slice inc\nput d 300000 4\nfinish\ncommit\ndamage-tree 1\n");
    Outcome trees = vaultctl({"--validate-trees"});
    EXPECT_NE(trees.exit_code(), 0) << trees.err;
    EXPECT_NE(vaultctl({"--validate-all"}).exit_code(), 0);
    Outcome fixed = vaultctl({"--last-good=fix", "--validate-all", "--count", "3"});
    ASSERT_EQ(fixed.exit_code(), 0) << fixed.out << fixed.err;
    for (const auto &check : kChecks) {
        Outcome r = vaultctl(check);
        EXPECT_EQ(r.exit_code(), 0) << check[0] << "\n" << r.err;
    }
    Outcome all = vaultctl({"--validate-all"});
    EXPECT_EQ(all.exit_code(), 0) << all.out << all.err;
    items_equal();
}

// The segments' hashes as --dump-segments lists them: hash -> ids.
std::map<std::string, std::vector<uint64_t>> segments_by_hash(const std::string &out)
{
    std::map<std::string, std::vector<uint64_t>> m;
    std::regex re(R"re("seg_id": *(\d+)[^}]*"seg_hash": *"([0-9a-f]+)")re");
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
        m[(*it)[2]].push_back(std::stoull((*it)[1]));
    return m;
}

// Equal data stored twice while the dedup map did not name the first copy:
// the repair keeps one segment per hash and the items read back as written.
TEST_F(VaultctlValidate, SegmentsStoredTwiceAreMerged)
{
    build("dedup\nslice full\nput a 300000 1\nput c 300000 3\nfinish\ncommit\nforget-dedup\n"
          "slice inc\nput e 300000 1\nfinish\ncommit\n");
    auto before = segments_by_hash(vaultctl({"--dump-segments"}).out);
    size_t twice = 0, total = 0;
    for (auto &[hash, ids] : before) {
        twice += ids.size() == 2;
        total += ids.size();
    }
    ASSERT_GT(twice, 0u) << "no segment stored twice";
    for (const auto &check : kChecks) {
        Outcome r = vaultctl(check);
        EXPECT_EQ(r.exit_code(), 0) << check[0] << "\n" << r.err;
    }
    Outcome fix = vaultctl({"--fix-dedup"});
    ASSERT_EQ(fix.exit_code(), 0) << fix.err;
    auto after = segments_by_hash(vaultctl({"--dump-segments"}).out);
    EXPECT_EQ(after.size(), before.size());
    size_t left = 0;
    for (auto &[hash, ids] : after) {
        EXPECT_EQ(ids.size(), 1u) << hash;
        ASSERT_FALSE(before[hash].empty());
        EXPECT_EQ(ids[0], before[hash][0]) << "the older copy stays";
        left += ids.size();
    }
    EXPECT_EQ(left, total - twice);
    for (const auto &check : kChecks) {
        Outcome r = vaultctl(check);
        EXPECT_EQ(r.exit_code(), 0) << check[0] << "\n" << r.err;
    }
    EXPECT_EQ(vaultctl({"--validate-all"}).exit_code(), 0);
    EXPECT_TRUE(get("a") == expected(1, 300000));
    EXPECT_TRUE(get("c") == expected(3, 300000));
    EXPECT_TRUE(get("e") == expected(1, 300000));
    // Nothing left to merge.
    EXPECT_EQ(vaultctl({"--fix-dedup"}).exit_code(), 0);
}

// An archive in object storage over volumes of 1 MiB: a and c lie in volume
// 0, b in volumes 1 and 2.
class VaultctlObjects : public VaultctlValidate {
protected:
    void SetUp() override { fs::create_directories(dir / "objects"); }

    void build_objects(const std::string &damage) const
    {
        const std::string root = path("objects");
        const ar_io_nimbus_param params[] = {{"root", root.c_str()}};
        ar_io_dir *d = nullptr;
        ASSERT_EQ(ar_io_open_nimbus_dir(2, params, 1, dir.path().c_str(), &d, nullptr), 0);
        ar_error e{};
        EXPECT_EQ(ar_fixture_build(d, "a.vlt",
                                   ("split 1048576\nslice full\nput a 300000 1\nput c 300000 3\nput b 2000000 2\n"
                                    "finish\ncommit\n" + damage)
                                       .c_str(),
                                   &e),
                  0)
            << (e.text ? e.text : "");
        ar_error_fini(&e);
        ar_io_dir_put(d);
    }

    Outcome tool(std::vector<std::string> args, const Options &o) const
    {
        args.insert(args.begin(), {"--s3", "root=" + path("objects"), "-f", path("a.vlt")});
        return run(args, o);
    }
    Outcome tool(std::vector<std::string> args) const { return tool(std::move(args), Options(dir.path())); }
};

// Volume 1 holds b's first MiB, volume 2 (the last, which writes append
// to) the rest of it.
TEST_F(VaultctlObjects, MissingVolumeObjectIsFoundAndRepaired)
{
    for (const uint32_t vol : {1u, 2u}) {
        SCOPED_TRACE(vol);
        for (const auto &e : fs::directory_iterator(dir / "objects"))
            fs::remove(e.path());
        const std::string v = std::to_string(vol);
        build_objects("drop-volume " + v + "\n");
        Outcome found = tool({"--validate-objects"});
        EXPECT_EQ(found.exit_code(), kNotFound) << found.err;
        EXPECT_TRUE(found.said("volume " + v + " (a.vlt." + v + ") is missing")) << found.err;
        Outcome fixed = tool({"--validate-objects=fix"});
        ASSERT_EQ(fixed.exit_code(), 0) << fixed.err;
        std::vector<std::vector<std::string>> checks = kChecks;
        checks.push_back({"--validate-objects"});
        checks.push_back({"--validate-all"});
        checks.push_back({"--validate-slices"});
        for (const auto &check : checks) {
            Outcome r = tool(check);
            EXPECT_EQ(r.exit_code(), 0) << check[0] << "\n" << r.out << r.err;
        }
        auto same = [&](const std::string &name, const std::string &want) {
            Outcome g = tool({"-g", name, "-o", path(name + ".out")});
            EXPECT_EQ(g.exit_code(), 0) << g.err;
            EXPECT_TRUE(read_file(path(name + ".out")) == want) << name;
        };
        same("a", expected(1, 300000));
        same("c", expected(3, 300000));
        // b lost what lay in the volume: zeros there, the rest as written.
        Outcome g = tool({"-g", "b", "-o", path("b.out")});
        EXPECT_EQ(g.exit_code(), 0) << g.err;
        const std::string b = read_file(path("b.out")), want = expected(2, 2000000);
        ASSERT_EQ(b.size(), want.size());
        size_t zeros = 0, equal = 0;
        for (size_t i = 0; i < b.size(); i++) {
            zeros += b[i] != want[i] && b[i] == '\0';
            equal += b[i] == want[i];
        }
        EXPECT_EQ(zeros + equal, b.size());
        EXPECT_GT(zeros, 0u);
        EXPECT_GT(equal, b.size() / 4);
        // The archive takes writes again, over several commits, and they
        // land where nothing else is: the lost volume's space is not handed
        // out while writes append to the volume made again.
        for (uint32_t seed = 9; seed < 13; seed++) {
            const std::string z = "z" + std::to_string(seed);
            write_file(path(z), expected(seed, 1500000));
            Outcome put = tool({"-C", "inc", "-p", z, "--src-file", path(z), "-F"});
            ASSERT_EQ(put.exit_code(), 0) << put.err;
        }
        for (const auto &check : checks) {
            Outcome r = tool(check);
            EXPECT_EQ(r.exit_code(), 0) << check[0] << "\n" << r.out << r.err;
        }
        for (uint32_t seed = 9; seed < 13; seed++)
            same("z" + std::to_string(seed), expected(seed, 1500000));
        same("a", expected(1, 300000));
    }
}

// A failing check with "fix" stops the command list; without "fix" the
// list goes on.
TEST_F(VaultctlObjects, FailingFixStopsTheCommandList)
{
    build_objects("");
    Options o(dir.path());
    o.env.push_back({"QUILLON_FAULTS", "volume_stat:1:-3:100"});
    Outcome fix = tool({"--validate-objects=fix", "-l"}, o);
    EXPECT_NE(fix.exit_code(), 0) << fix.err;
    EXPECT_EQ(fix.out.find("\"a\""), std::string::npos) << fix.out;
    Outcome check = tool({"--validate-objects", "-l"}, o);
    EXPECT_NE(check.exit_code(), 0) << check.err;
    EXPECT_NE(check.out.find("\"a\""), std::string::npos) << check.out;
}

// --analyze in words: volumes cut short or gone, space to give back, and a
// failing stat with its error record.
TEST_F(VaultctlObjects, AnalysisNamesEachProblem)
{
    struct Case {
        const char *script;
        std::string pattern;
        const char *faults = nullptr;
    };
    const std::string big = "split 1048576\nslice full\nput a 300000 1\nput b 2000000 2\nfinish\ncommit\n";
    const Case cases[] = {
        {"truncate-volume 1 4096", R"(problem: volume 1 size 0 \(\d+ on disk\) MB is smaller than used \d+ MB)"},
        {"drop-volume 1", R"(problem: volume 1 does not exist; \d+ MB of archive data is missing)"},
        {"", R"(problem: io error -5002 \(stat err -3 [^)]*\))", "volume_stat:1:-3:1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        build(big + c.script + "\n");
        Options o(dir.path());
        if (c.faults)
            o.env.push_back({"QUILLON_FAULTS", c.faults});
        Outcome r = run({"-f", path("a.vlt"), "--analyze"}, o);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_TRUE(std::regex_search(r.err + r.out, std::regex(c.pattern))) << r.out << r.err;
        EXPECT_FALSE(r.said("No problems found"));
    }
    // Freed space a commit did not punch.
    build(std::string("punch-min 1073741824\n") + kFreed);
    Outcome freed = vaultctl({"--analyze"});
    EXPECT_EQ(freed.exit_code(), 0) << freed.err;
    EXPECT_TRUE(std::regex_search(freed.err + freed.out,
                                  std::regex(R"(problem: \d+ MB in \d+ unused extents can be freed\. Run --punch-holes command)")))
        << freed.out << freed.err;
}

}  // namespace
