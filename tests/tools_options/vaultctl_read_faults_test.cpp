// vaultctl's read-only commands and replications meet a failed storage
// read at each position, or a damaged tree page: each run fails, or
// answers exactly as it does without the fault; a replication that ends
// well holds every item as its source does, and a damaged page of the
// link or notary map leaves every item's bytes readable.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "quillon.h"
#include "support/vaultctl_process.h"

namespace {

using namespace vaultctl_test;

constexpr int read_fault_exit = -5002 & 0xFF, damaged_exit = -5100 & 0xFF;

// What a run answers: its exit code and standard output.
struct Answer {
    int exit = -1;
    std::string out;
    bool operator==(const Answer &) const = default;
};

void PrintTo(const Answer &a, std::ostream *os)
{
    *os << "exit " << a.exit << ", output:\n" << a.out;
}

class VaultctlReadFaults : public ArchiveDirTest {
protected:
    // Slice 1: a (with a second name a2), b (notarized, the notary tree
    // completed), u (data and a user value).  Slice 2: a changed, b
    // removed, d added.
    void SetUp() override
    {
        write_file(path("fa"), vault_test::random_bytes(70000, 1));
        write_file(path("fb"), vault_test::random_bytes(15000, 2));
        write_file(path("fd"), vault_test::random_bytes(20000, 3));
        write_file(path("uv"), "hello");
        ok({"-m", "rewrite", "-C", "full", "-p", "a", "--src-file", "fa", "-p", "b", "--src-file", "fb", "--hash",
            std::string(64, '7'), "-p", "u", "--src-file", "uv", "--user-val", "-p", "u", "--src-file", "fd", "--link",
            "--src-name", "a", "--dst-name", "a2", "-F", "--notary-complete"},
           "S.vlt");
        ok({"-m", "append", "-C", "inc", "-p", "a", "--src-file", "fb", "-r", "b", "-p", "d", "--src-file", "fd", "-F"},
           "S.vlt");
    }

    Outcome run_with(const std::vector<std::string> &args, const std::string &faults) const
    {
        Options o(dir.path());
        if (!faults.empty())
            o.env.emplace_back("QUILLON_FAULTS", faults);
        return run(args, o);
    }
    static Answer answer(const Outcome &r) { return {r.exit_code(), r.out}; }

    // The storage reads a run makes: the last position whose read, made to
    // kill the run, ends it.
    uint64_t reads_of(const std::vector<std::string> &args, const std::function<void()> &before = {}) const
    {
        auto reached = [&](uint64_t n) {
            if (before)
                before();
            return run_with(args, "read:" + std::to_string(n) + ":kill").term_signal() == SIGKILL;
        };
        // Runs here make a few reads to a few dozen: bounds from 8 on.
        uint64_t lo = 0, hi = 8;
        while (reached(hi)) {
            lo = hi;
            hi *= 2;
            if (hi > 4096) {
                ADD_FAILURE() << "more than 4096 reads";
                break;
            }
        }
        while (hi - lo > 1) {
            const uint64_t mid = lo + (hi - lo) / 2;
            (reached(mid) ? lo : hi) = mid;
        }
        return lo;
    }
    // Every position up to 64, then about 64 spread over the rest.
    static std::vector<uint64_t> positions(uint64_t reads)
    {
        std::vector<uint64_t> out;
        const uint64_t step = reads <= 64 ? 1 : (reads + 63) / 64;
        for (uint64_t n = 1; n <= reads; n += step)
            out.push_back(n);
        if (!out.empty() && out.back() != reads)
            out.push_back(reads);
        return out;
    }

    // cmd run read-only on archive without a fault (exit as its exit code),
    // then with a read failing at each position of its run: each run fails
    // with the read's code or answers exactly as without the fault.
    void fails_or_answers_as_without(std::vector<std::string> cmd, const std::string &archive, int exit = 0) const
    {
        cmd.insert(cmd.begin(), {"-f", path(archive), "-m", "readonly"});
        std::string trace;
        for (auto &a : cmd)
            trace += a + " ";
        SCOPED_TRACE(trace);
        // A sequential get writes a file: its bytes are part of the answer.
        auto outcome = [&](const std::string &faults) {
            std::filesystem::remove(path("seq"));
            Answer x = answer(run_with(cmd, faults));
            x.out += "|" + read_file(path("seq"));
            return x;
        };
        const Answer want = outcome("");
        ASSERT_EQ(want.exit, exit) << want.out;
        const uint64_t reads = reads_of(cmd);
        ASSERT_GT(reads, 0u);
        for (uint64_t n : positions(reads)) {
            const Answer got = outcome("read:" + std::to_string(n) + ":-5002");
            if (got.exit == read_fault_exit)
                continue;
            EXPECT_EQ(got.exit, exit) << "read " << n << " of " << reads;
            EXPECT_EQ(got, want) << "read " << n << " of " << reads << " failed, and the run answered";
        }
    }

    // The names of each slice.
    const std::map<std::string, std::vector<std::string>> names{{"1", {"a", "a2", "b", "u"}},
                                                                {"2", {"a", "a2", "d", "u"}}};

    // The source's answers that a replica must give: the items of each
    // slice and their bytes (data and user values).
    Answer contents(const std::string &archive) const
    {
        Answer all{0, ""};
        for (const auto &[slice, in_slice] : names) {
            Outcome l = vaultctl({"-l", "-S", slice}, archive);
            all.exit |= l.exit_code();
            // Item ids and links are the replica's own.
            all.out += std::regex_replace(l.out, std::regex("\"(item_id|has_links)\": [0-9]+"), "");
            std::vector<std::string> gets;
            for (const auto &name : in_slice)
                gets.insert(gets.end(), {"-g", name, "-S", slice, "-o", "-"});
            gets.insert(gets.end(), {"-g", "u", "-S", slice, "--user-val", "-o", "-"});
            Outcome g = vaultctl(gets, archive);
            all.out += "|" + std::to_string(g.exit_code()) + "|" + g.out;
        }
        return all;
    }

    // Every item's bytes of each slice as each get gives them, run read-only
    // in one go: to standard output, into a file and sequentially.
    Answer item_bytes(const std::string &archive) const
    {
        std::vector<std::string> gets{"-m", "readonly"}, files;
        for (const auto &[slice, in_slice] : names)
            for (const auto &name : in_slice) {
                const std::string file = path("get." + name + "." + slice), seq = path("seq." + name + "." + slice);
                for (const std::string &to : {std::string("-"), file})
                    gets.insert(gets.end(), {"-g", name, "-S", slice, "-o", to});
                gets.insert(gets.end(), {"-g", name, "-S", slice, "--sequential", "-o", seq});
                files.insert(files.end(), {file, seq});
            }
        for (const auto &f : files)
            std::filesystem::remove(f);
        const Outcome g = vaultctl(gets, archive);
        Answer x{g.exit_code(), g.out};
        for (const auto &f : files)
            x.out += "|" + read_file(f);
        return x;
    }

    // Replicates `source` into T.vlt, new or a copy of `base`, under the
    // faults: a run that fails (with fails_with as its exit code) leaves the
    // target as it was (none when it was new), one that ends well holds every
    // item as the source does.
    void replicate_checked(const std::string &faults, int fails_with, const Answer &want,
                           const std::string &source = "S.vlt", const std::string &base = "",
                           const Answer &before = {}) const
    {
        SCOPED_TRACE(faults);
        fresh_target(base);
        Outcome r = run_with({"-f", path("T.vlt"), "-m", "append", "--replicate-from", path(source)}, faults);
        if (r.exit_code() != 0) {
            EXPECT_EQ(r.exit_code(), fails_with) << r.err;
            if (base.empty())
                EXPECT_FALSE(std::filesystem::exists(path("T.vlt"))) << "a failed replication left its new target";
            else
                EXPECT_EQ(contents("T.vlt"), before) << "a failed replication changed its target\n" << r.err;
            return;
        }
        EXPECT_EQ(contents("T.vlt"), want) << r.err;
    }
    void fresh_target(const std::string &base) const
    {
        std::filesystem::remove(path("T.vlt"));
        if (!base.empty())
            std::filesystem::copy_file(path(base), path("T.vlt"));
    }
};

// Each read-only command, a read failing at each position of its run; one
// test for each group of commands, so that they run side by side.
class ReadOnlyCommands : public VaultctlReadFaults, public ::testing::WithParamInterface<const char *> {};

TEST_P(ReadOnlyCommands, FailOrAnswerAsWithout)
{
    const std::string group = GetParam();
    std::vector<std::vector<std::string>> commands;
    if (group == "Lists") {
        const std::string a_id = [&] {
            std::smatch m;
            const std::string l = ok({"-l"}, "S.vlt").out;
            const std::regex a_re("\"name\": \"a\", \"type\": 0, \"slice_id\": 2, \"item_id\": ([0-9]+)");
            EXPECT_TRUE(std::regex_search(l, m, a_re)) << l;
            return m.size() > 1 ? m[1].str() : "0";
        }();
        commands = {
            {"-l"},
            {"-l", "-S", "1"},
            {"-l", "--show-changes", "--show-deleted", "-S", "2"},
            {"--list-versions", "a"},
            {"--list-versions", "b", "--show-deleted"},
            {"-s"},
            {"-i"},
            {"--find-name", "b"},
            {"--list-links", "--item-id", a_id},
        };
    } else if (group == "Gets") {
        commands = {
            {"-g", "a", "-o", "-"},
            {"-g", "u", "-S", "1", "--user-val", "-o", "-"},
            {"-g", "a", "-S", "1", "--sequential", "-o", "seq"},
            {"--show-stream-changes", "a", "-S", "1"},
            {"--notary-status", "b", "-S", "1"},
            {"--notary-proof", "b", "-S", "1"},
        };
    } else {
        commands = {
            {"--dump-data-map"},
            {"--dump-name-map"},
            {"--dump-links"},
            {"--dump-segments"},
            {"--dump-notary"},
            {"--dump-unused"},
            {"--dump-dedup-map"},
            {"--dump-ctrees"},
            {"--dump-ctree", "dmap:2"},
            {"--dump-ctree", "nidx:2"},
            {"--dump-ctree", "lmap:2"},
            {"--dump-ctree", "ntmap:2"},
            {"--dump-headers"},
            {"--dump-sequential"},
        };
    }
    for (const auto &cmd : commands)
        fails_or_answers_as_without(cmd, "S.vlt");
    // b's notarized hash is not its data's: the check finds it invalid.
    if (group == "Gets")
        fails_or_answers_as_without({"--validate-notary", "-S", "1"}, "S.vlt", 1);
}
INSTANTIATE_TEST_SUITE_P(VaultctlReadFaults, ReadOnlyCommands, ::testing::Values("Lists", "Gets", "Dumps"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

// An archive of the older table version (before its next commit) counts
// its figures from every name, item and segment on each call that gives
// them: the archive's space usage, its last and unfinished slices (the
// validation's slice list among them); also as the inner archive of a
// container.
TEST_F(VaultctlReadFaults, CountedFiguresFailOrAnswerAsWithout)
{
    ar_io_dir *d = nullptr;
    ar_io_local_dir_params params{};
    ASSERT_EQ(ar_io_open_local_dir(dir.path().c_str(), &params, &d, nullptr), 0);
    ar_error e{};
    EXPECT_EQ(ar_fixture_build(d, "O.vlt",
                               "format 6\nslice full\nput a 70000 1\nput b 15000 2\nlink a2 a\nuval b hi\nfinish\n"
                               "slice inc\nput c 5000 3\nrm a2\nfinish\nslice inc\nput d 3000 4\n",
                               &e),
              0)
        << (e.text ? e.text : "");
    ar_error_fini(&e);
    ar_io_dir_put(d);
    const std::vector<std::vector<std::string>> commands = {
        {"-i"},
        {"-s"},
        {"--dump-unused"},
        {"--validate-all"},
    };
    for (const auto &cmd : commands)
        fails_or_answers_as_without(cmd, "O.vlt");
    // A validation reads its slice list last: that read failing fails the
    // run, which says so, while the report keeps the checks' result.
    const std::vector<std::string> all{"-f", path("O.vlt"), "-m", "readonly", "--validate-all"};
    Outcome r = run_with(all, "read:" + std::to_string(reads_of(all)) + ":-5002");
    EXPECT_EQ(r.exit_code(), read_fault_exit) << r.err;
    EXPECT_TRUE(r.said("vaultctl: slice list error -5002")) << r.err;
    EXPECT_TRUE(r.printed("\"result\": 0,")) << r.out;
    ok({"-m", "rewrite", "--set", "type=zolt.nfs.0", "--set", "producer=Corvane Backup Gateway", "-C", "full", "-p",
        "qlf", "--src-file", path("O.vlt"), "-F"},
       "C.vlt");
    fails_or_answers_as_without({"--container-info"}, "C.vlt");
}

// A replication into a new target and into one that holds the first
// slice already, a read of the source or the target failing at each
// position of its run.
TEST_F(VaultctlReadFaults, ReplicationFailsWholeOrCopiesEveryItem)
{
    const Answer source = contents("S.vlt");
    ASSERT_EQ(source.exit, 0);
    ok({"-m", "append", "--replicate-from", path("S.vlt"), "-S", "1"}, "B.vlt");
    const Answer first_slice = contents("B.vlt");
    for (const std::string base : {"", "B.vlt"}) {
        SCOPED_TRACE("target " + (base.empty() ? std::string("new") : base));
        replicate_checked("", 0, source, "S.vlt", base, first_slice);
        const std::vector<std::string> args{"-f", path("T.vlt"), "-m", "append", "--replicate-from", path("S.vlt")};
        const uint64_t reads = reads_of(args, [&] { fresh_target(base); });
        ASSERT_GT(reads, 0u);
        for (uint64_t n : positions(reads))
            replicate_checked("read:" + std::to_string(n) + ":-5002", read_fault_exit, source, "S.vlt", base,
                              first_slice);
    }
}

int collect_page(const lsm_page *page, void *pages)
{
    static_cast<std::set<uint64_t> *>(pages)->insert(page->offs);
    return 0;
}

// The pages of a tree (by its table number) that the archive's last commit
// reaches: the page numbers its walk gives, one per 4096 bytes of volume 0.
std::set<uint64_t> live_pages(const std::filesystem::path &dir, const std::string &name, unsigned tree)
{
    std::set<uint64_t> pages;
    ar_io_dir *d = nullptr;
    ar_io_local_dir_params params{};
    if (ar_io_open_local_dir(dir.c_str(), &params, &d, nullptr))
        return pages;
    archive *a = archive_alloc();
    if (archive_open(a, d, name.c_str(), AR_MODE_READONLY, nullptr) == 0) {
        lsm_tree *t = archive_get_lsm(a, tree);
        for (unsigned lvl = LSM_FIRST_LEVEL; lvl < lsm_get_nr_levels(t) && lvl <= LSM_MAX_LEVEL; lvl++) {
            lsm_level rec{};
            EXPECT_EQ(lsm_get_level(t, lvl, &rec), 0);
            EXPECT_EQ(lsm_visit_pgs(t, lvl, rec.root, collect_page, &pages), 0);
        }
        archive_close(a, nullptr);
    }
    archive_free(a);
    ar_io_dir_put(d);
    return pages;
}

// One bit flipped in a page of a tree of the source (every page the source
// holds of that tree, stale or live; its checksum left as it was): a
// replication fails whole or copies every item, and the tree check names a
// live page.  A link or notary map page holds no item's name or data: every
// get returns the item's bytes, while what shows links or notary state
// (the digest's line; the list, which shows notary item ids and counts
// links by the names it holds) fails with the read's code.  A notary check,
// of one item or a walk over the list, needs no links: a link map page
// leaves its answer as it was.
TEST_F(VaultctlReadFaults, DamagedTreePageFailsOnlyWhatReadsIt)
{
    const struct {
        unsigned tree;  // table number, the top byte of its pages' tags
        const char *name;
        bool items_read;
        int pages;          // at least, stale or live
        bool notary_reads;  // a notary check reads it (of rows whose items read)
        bool list_reads;    // the item list reads it (of rows whose items read)
    } rows[] = {
        {1, "data_map", false, 2, true, true},
        {3, "link_map", true, 2, false, false},
        {8, "notary_map", true, 1, true, true},
    };
    const Answer source = contents("S.vlt");
    const Answer bytes = item_bytes("S.vlt");
    ASSERT_EQ(bytes.exit, 0) << bytes.out;
    // Of a notarized item (b's stored hash is not its data's) and of one
    // that is not: the answer and the summary line.
    struct NotaryCheck {
        std::vector<std::string> args;
        std::string summary;
        Answer answer;
    } notary_checks[] = {
        {{"-m", "readonly", "--validate-notary=b", "-S", "1"}, "nr_skip: 0, nr_valid: 0, nr_invalid: 1", {}},
        {{"-m", "readonly", "--validate-notary=a"}, "nr_skip: 1, nr_valid: 0, nr_invalid: 0", {}},
        {{"-m", "readonly", "--validate-notary", "-S", "1"}, "nr_skip: 0, nr_valid: 0, nr_invalid: 1", {}},
    };
    for (auto &check : notary_checks) {
        const Outcome r = vaultctl(check.args, "S.vlt");
        ASSERT_TRUE(r.said(check.summary)) << r.err;
        ASSERT_NE(r.exit_code(), 0) << r.err;
        check.answer = answer(r);
    }
    // Slice 1's list shows a's two names as links.
    const Answer sound_list = answer(ok({"-m", "readonly", "-l", "-S", "1"}, "S.vlt"));
    ASSERT_NE(sound_list.out.find("\"has_links\": 1"), std::string::npos) << sound_list.out;
    const std::string pages = ok({"--dump-pages"}, "S.vlt").out;
    const std::string pristine = read_file(path("S.vlt"));
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::set<uint64_t> live = live_pages(dir.path(), "S.vlt", row.tree);
        char tag[3];
        std::snprintf(tag, sizeof tag, "%02x", row.tree);
        const std::regex page_re("page vol=0 offs=([0-9]+) kind=[34] flags=0 len=[0-9]+ crc=[0-9a-f]+ tag=" +
                                 std::string(tag) + "[0-9a-f]{6}");
        int flipped = 0, live_flipped = 0;
        for (auto it = std::sregex_iterator(pages.begin(), pages.end(), page_re); it != std::sregex_iterator();
             ++it) {
            const uint64_t off = std::stoull((*it)[1].str()), page = off / 4096;
            SCOPED_TRACE("page " + std::to_string(page));
            std::string damaged = pristine;
            ASSERT_LT(off + 100, damaged.size());
            damaged[off + 100] ^= 0x10;
            write_file(path("D.vlt"), damaged);
            replicate_checked("", damaged_exit, source, "D.vlt");
            flipped++;
            if (row.items_read) {
                EXPECT_EQ(item_bytes("D.vlt"), bytes);
                for (const auto &check : notary_checks) {
                    const Outcome r = vaultctl(check.args, "D.vlt");
                    if (row.notary_reads && live.count(page)) {
                        EXPECT_EQ(r.exit_code(), damaged_exit) << check.args[2] << "\n" << r.err;
                    } else {
                        EXPECT_EQ(answer(r), check.answer) << check.args[2] << "\n" << r.err;
                        EXPECT_TRUE(r.said(check.summary)) << check.args[2] << "\n" << r.err;
                    }
                }
            }
            if (!live.count(page))
                continue;
            live_flipped++;
            const Outcome all = vaultctl({"-m", "readonly", "--validate-all"}, "D.vlt");
            EXPECT_EQ(all.exit_code(), damaged_exit) << all.err;
            EXPECT_TRUE(all.said(std::string(row.name) + " page " + std::to_string(page) + " is damaged")) << all.err;
            if (!row.items_read)
                continue;
            const Outcome digest = vaultctl({"-m", "readonly", "-g", "a", "--sha1"}, "D.vlt");
            EXPECT_EQ(digest.exit_code(), damaged_exit) << digest.out << digest.err;
            const Outcome list = vaultctl({"-m", "readonly", "-l", "-S", "1"}, "D.vlt");
            if (row.list_reads)
                EXPECT_EQ(list.exit_code(), damaged_exit) << list.out << list.err;
            else
                EXPECT_EQ(answer(list), sound_list) << list.err;
        }
        EXPECT_GE(flipped, row.pages) << pages;
        EXPECT_GE(live_flipped, 1) << pages;
    }
}

}  // namespace
