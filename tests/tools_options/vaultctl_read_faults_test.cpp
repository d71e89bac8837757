// vaultctl's read-only commands and replications meet a failed storage
// read at each position, or a damaged data map page: each run fails, or
// answers exactly as it does without the fault; a replication that ends
// well holds every item as its source does.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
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

    // The source's answers that a replica must give: the items of each
    // slice and their bytes (data and user values).
    Answer contents(const std::string &archive) const
    {
        Answer all{0, ""};
        const std::map<std::string, std::vector<std::string>> names{{"1", {"a", "a2", "b", "u"}},
                                                                    {"2", {"a", "a2", "d", "u"}}};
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

// Each read-only command, a read failing at each position of its run.
TEST_F(VaultctlReadFaults, ReadOnlyCommandsFailOrAnswerAsWithout)
{
    const std::string a_id = [&] {
        std::smatch m;
        const std::string l = ok({"-l"}, "S.vlt").out;
        const std::regex a_re("\"name\": \"a\", \"type\": 0, \"slice_id\": 2, \"item_id\": ([0-9]+)");
        EXPECT_TRUE(std::regex_search(l, m, a_re)) << l;
        return m.size() > 1 ? m[1].str() : "0";
    }();
    const std::vector<std::vector<std::string>> commands = {
        {"-l"},
        {"-l", "-S", "1"},
        {"-l", "--show-changes", "--show-deleted", "-S", "2"},
        {"--list-versions", "a"},
        {"--list-versions", "b", "--show-deleted"},
        {"-s"},
        {"-i"},
        {"-g", "a", "-o", "-"},
        {"-g", "u", "-S", "1", "--user-val", "-o", "-"},
        {"-g", "a", "-S", "1", "--sequential", "-o", "seq"},
        {"--find-name", "b"},
        {"--list-links", "--item-id", a_id},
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
        {"--show-stream-changes", "a", "-S", "1"},
        {"--dump-headers"},
        {"--dump-sequential"},
        {"--notary-status", "b", "-S", "1"},
        {"--notary-proof", "b", "-S", "1"},
    };
    for (const auto &cmd : commands)
        fails_or_answers_as_without(cmd, "S.vlt");
    // b's notarized hash is not its data's: the check finds it invalid.
    fails_or_answers_as_without({"--validate-notary", "-S", "1"}, "S.vlt", 1);
}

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

// A replication from a source with one bit flipped in a data map page
// (every page the source holds of that tree, stale or live).
TEST_F(VaultctlReadFaults, ReplicationOfADamagedDataMapFailsWhole)
{
    const Answer source = contents("S.vlt");
    const std::string pages = ok({"--dump-pages"}, "S.vlt").out;
    const std::string pristine = read_file(path("S.vlt"));
    // Leaf and directory pages of the data map (tree 1): tag 01xxxxxx.
    const std::regex page_re("page vol=0 offs=([0-9]+) kind=[34] flags=0 len=[0-9]+ crc=[0-9a-f]+ tag=01[0-9a-f]{6}");
    int flipped = 0;
    for (auto it = std::sregex_iterator(pages.begin(), pages.end(), page_re); it != std::sregex_iterator(); ++it) {
        const uint64_t off = std::stoull((*it)[1].str());
        SCOPED_TRACE("data map page at " + std::to_string(off));
        std::string bytes = pristine;
        ASSERT_LT(off + 100, bytes.size());
        bytes[off + 100] ^= 0x10;
        write_file(path("D.vlt"), bytes);
        replicate_checked("", damaged_exit, source, "D.vlt");
        flipped++;
    }
    EXPECT_GE(flipped, 2) << pages;
}

}  // namespace
