// vaultctl as a process on compaction and punching: the volume shortened,
// the unused space given back to the file system, and a compaction killed
// at each of its steps.  Every change is checked with page validation,
// --validate-all, the space counters against the unused-extent map and
// byte-equal reads of the items.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "quillon.h"
#include "vaultctl_maintenance_fixture.hpp"

namespace {

using namespace vaultctl_test;

constexpr const char *failure_line = "vaultctl: Command";

class VaultctlCompact : public VaultctlMaintenance {
protected:
    VaultctlCompact()
    {
        // Items of 350 to 700 KB: segments of their own, a few pages each.
        item_base = 300000, item_step = 50000;
    }
    // Two full slices, f1..f4 and f5..f8; the first removed and committed:
    // about two fifths of the volume unused, held for the commits before.
    void make_half_removed(std::vector<std::string> extra = {})
    {
        make_slice(1, 4, "a.vlt", extra);
        make_slice(5, 8, "a.vlt", extra);
        extra.insert(extra.end(), {"-m", "rewrite", "--slice-rm", "1"});
        ok(extra);
    }
    uint64_t commit_seq(const std::string &archive = "a.vlt") const
    {
        Outcome r = ok({"--dump-headers"}, archive);
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.out, m, std::regex("commit_seq=([0-9]+)"))) << r.out;
        return m.empty() ? 0 : std::stoull(m[1]);
    }
    const std::vector<std::string> kept_names{"f5", "f6", "f7", "f8"};
    const std::vector<int> kept{5, 6, 7, 8};
};

// The volume gets shorter by most of its unused space and reads the same;
// a second compaction finds nothing to compact, which is no failure, and
// leaves the volume as it is.  A storage layer between (here the size
// limit) makes the library copy the bytes itself rather than in the kernel.
TEST_F(VaultctlCompact, ShortensTheVolumeThenFindsNothingToCompact)
{
    for (std::vector<std::string> through : {std::vector<std::string>{}, {"--nospace-emulate", "1G"}}) {
        SCOPED_TRACE(through.empty() ? "local file" : through[0]);
        std::filesystem::remove(path("a.vlt"));
        make_half_removed();
        const uint64_t before = size_of("a.vlt");
        const SpaceUsage unused = space_usage("a.vlt");
        ASSERT_GT(unused.unused, before / 3);
        std::vector<std::string> compact = through;
        compact.insert(compact.end(), {"-m", "rewrite", "--compact"});
        Outcome r = ok(compact);
        EXPECT_FALSE(r.said(failure_line)) << r.err;
        EXPECT_LE(size_of("a.vlt") + unused.unused * 3 / 4, before);
        EXPECT_EQ(item_names("a.vlt"), kept_names);
        expect_intact("a.vlt", kept);
        const SpaceUsage after = space_usage("a.vlt");
        EXPECT_EQ(after.total, size_of("a.vlt"));

        const std::string compacted = read_file(path("a.vlt"));
        r = ok(compact);
        EXPECT_FALSE(r.said(failure_line)) << r.err;
        EXPECT_TRUE(read_file(path("a.vlt")) == compacted);
    }
}

// Either threshold reached lets the compaction run: the ratio of the volume
// in tenths of a percent, or the bytes unused.
TEST_F(VaultctlCompact, RunsOnceEitherThresholdIsReached)
{
    make_half_removed();
    const std::string base = read_file(path("a.vlt"));
    struct Case {
        std::vector<std::string> args;
        bool compacts;
    };
    const Case cases[] = {
        {{"--compact-ratio", "999", "--compact-threshold", "1G"}, false},
        {{"--compact-ratio", "999", "--compact-threshold", "1M"}, true},
        {{"--compact-ratio", "300", "--compact-threshold", "1099511627776"}, true},
        {{"--compact-ratio", "600", "--compact-threshold", "1099511627776"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[3]);
        write_file(path("a.vlt"), base);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-m", "rewrite", "--compact"});
        Outcome r = ok(args);
        EXPECT_FALSE(r.said(failure_line)) << r.err;
        if (c.compacts)
            EXPECT_LT(size_of("a.vlt"), base.size());
        else
            EXPECT_TRUE(read_file(path("a.vlt")) == base);
        expect_intact("a.vlt", kept);
    }
}

// A compaction killed at any step reopens at the last commit the volume
// ends in (the commit written at the new end counts once the volume is cut
// after it), with every item as committed; a compaction then completes.
TEST_F(VaultctlCompact, KilledAtEachStepReopensAtTheLastDurableCommit)
{
    make_half_removed();
    const std::string base = read_file(path("a.vlt"));
    const uint64_t seq = commit_seq();
    // The space the removal freed is held for two commits: the compaction
    // commits twice first (seq + 1, seq + 2), then records its moves
    // (seq + 3), writes the commit at the new end (seq + 4) and, after the
    // cut, one more (seq + 5).
    struct Case {
        const char *fault;
        uint64_t lands_on;  // commits after seq
    };
    const Case cases[] = {
        {"commit_header:1:kill", 0},  {"compact_move:1:kill", 2}, {"compact_move:2:kill", 2},
        {"compact_commit:1:kill", 2}, {"commit_header:3:kill", 2}, {"compact_low:1:kill", 3},
        {"commit_header:4:kill", 3}, {"compact_cut:1:kill", 3},  {"commit_header:5:kill", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        write_file(path("a.vlt"), base);
        Options o(dir.path());
        o.env.emplace_back("QUILLON_FAULTS", c.fault);
        Outcome killed = run({"-f", path("a.vlt"), "-m", "rewrite", "--compact"}, o);
        EXPECT_EQ(killed.term_signal(), SIGKILL) << killed.err;
        EXPECT_EQ(commit_seq(), seq + c.lands_on);
        EXPECT_EQ(item_names("a.vlt"), kept_names);
        expect_intact("a.vlt", kept);

        ok({"-m", "rewrite", "--compact"});
        EXPECT_LT(size_of("a.vlt"), base.size());
        expect_intact("a.vlt", kept);
    }
}

// Reusable space of the punch minimum and up is punched once it reaches
// the punch thresholds, --resparse punches all of it: the blocks the volume
// takes drop by what the counters now show deallocated.
TEST_F(VaultctlCompact, PunchHolesAndResparseGiveSpaceBack)
{
    // Nothing is punched on the way: the freed space stays allocated.
    const std::vector<std::string> no_punch = {"--punch-min", "1G"};
    make_half_removed(no_punch);
    ok({"--punch-min", "1G", "-m", "rewrite", "--commit", "--commit"});
    const std::string base = read_file(path("a.vlt"));
    const SpaceUsage reusable = space_usage("a.vlt");
    ASSERT_EQ(reusable.deallocated, 0u);
    ASSERT_GT(reusable.unused, 1000000u);
    struct Case {
        std::vector<std::string> args;
        bool punches;
    };
    const Case cases[] = {
        {{"--punch-min", "1G", "--punch-holes"}, false},
        {{"--punch-ratio", "999", "--punch-holes"}, false},
        {{"--punch-ratio", "999", "--punch-threshold", "1M", "--punch-holes"}, true},
        {{"--punch-holes"}, true},
        {{"--punch-min", "1G", "--resparse"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.args.front());
        write_file(path("a.vlt"), base);
        const uint64_t blocks = allocated("a.vlt");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-m", "rewrite"});
        Outcome r = ok(args);
        EXPECT_FALSE(r.said(failure_line)) << r.err;
        const SpaceUsage after = space_usage("a.vlt");
        if (c.punches) {
            // Nearly all of it: the commit after the punch takes a few pages.
            EXPECT_GE(after.deallocated + 65536, reusable.unused);
            const uint64_t dropped = blocks - allocated("a.vlt");
            EXPECT_NEAR(static_cast<double>(dropped), static_cast<double>(after.deallocated), 65536.0);
        } else {
            EXPECT_TRUE(read_file(path("a.vlt")) == base);
        }
        expect_intact("a.vlt", kept);
    }
}

// An archive opened in append mode is never rewritten.
TEST_F(VaultctlCompact, AppendModeIsRefused)
{
    make_half_removed();
    const std::string base = read_file(path("a.vlt"));
    for (const char *command : {"--compact", "--punch-holes", "--resparse"}) {
        SCOPED_TRACE(command);
        Outcome r = vaultctl({"-m", "append", command});
        EXPECT_EQ(r.exit_code(), AR_EACCESS & 0xff) << r.err;
        EXPECT_TRUE(r.said("append mode")) << r.err;
        EXPECT_TRUE(read_file(path("a.vlt")) == base);
    }
}

}  // namespace
