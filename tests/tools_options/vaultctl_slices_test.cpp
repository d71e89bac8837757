// vaultctl as a process on slices: comments, new chains and slice removal.
#include <gtest/gtest.h>

#include <jansson.h>

#include <map>
#include <string>
#include <vector>

#include "support/vaultctl_process.h"
#include "vaultctl_test_data.hpp"

namespace {

using namespace vaultctl_test;

constexpr int not_found_exit = 119;  // -5001
constexpr int usage_exit = 255;

class VaultctlSlices : public ::testing::Test {
protected:
    TempDir dir;
    std::string path(const std::string &name) const { return (dir / name).string(); }

    Outcome vaultctl(std::vector<std::string> args, const std::string &archive = "a.vlt") const
    {
        args.insert(args.begin(), {"-f", path(archive)});
        return run(args, Options(dir.path()));
    }
    Outcome ok(std::vector<std::string> args, const std::string &archive = "a.vlt") const
    {
        Outcome r = vaultctl(std::move(args), archive);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        return r;
    }
    json_t *parse(const std::string &text, json_ref &holder) const
    {
        json_error_t e;
        holder.j = json_loads(text.c_str(), 0, &e);
        EXPECT_NE(holder.j, nullptr) << e.text << " in " << text;
        return holder.j;
    }
    // The slices of `-s` (with the extra options) by id.
    std::map<uint32_t, json_t *> slices(json_ref &holder, std::vector<std::string> extra = {},
                                        const std::string &archive = "a.vlt") const
    {
        extra.insert(extra.begin(), "-s");
        std::map<uint32_t, json_t *> by_id;
        json_t *root = parse(ok(extra, archive).out, holder);
        size_t i;
        json_t *s;
        json_array_foreach(json_object_get(root, "slices"), i, s)
            by_id[static_cast<uint32_t>(num(s, "slice_id"))] = s;
        return by_id;
    }
    std::vector<std::string> item_names(const std::string &archive = "a.vlt") const
    {
        json_ref h;
        std::vector<std::string> names;
        json_t *root = parse(ok({"-l"}, archive).out, h);
        size_t i;
        json_t *it;
        json_array_foreach(json_object_get(root, "items"), i, it)
            names.push_back(json_string_value(json_object_get(it, "name")));
        std::sort(names.begin(), names.end());
        return names;
    }
    // Slices 1..n, slice k full when k is 1, else incremental, each adding
    // item "fk" with content data(k).
    static std::string data(int k) { return std::string(5000 + k * 300, static_cast<char>('a' + k)); }
    void make_slices(int n, const std::string &archive = "a.vlt") const
    {
        for (int k = 1; k <= n; k++) {
            const std::string src = path("src" + std::to_string(k));
            write_file(src, data(k));
            ok({"-m", "rewrite", "-C", k == 1 ? "full" : "inc", "-p", "f" + std::to_string(k), "--src-file", src,
                "-F"},
               archive);
        }
    }
};

TEST_F(VaultctlSlices, CommentOfUnfinishedSliceAndMissingComment)
{
    ok({"-m", "rewrite", "-C", "full", "--set-slice-comment", "nightly"});
    Outcome r = ok({"--slice-comment", "1"});
    EXPECT_NE((r.out + r.err).find("nightly"), std::string::npos) << r.out << r.err;
    ok({"-m", "rewrite", "-F", "-C", "inc", "-F"});
    r = vaultctl({"--slice-comment", "2"});
    EXPECT_EQ(r.exit_code(), not_found_exit) << r.err;
    EXPECT_NE(r.err.find("slice comment not found for slice 2"), std::string::npos) << r.err;
    // Without a slice to comment nothing is written.
    r = vaultctl({"-m", "rewrite", "--set-slice-comment", "x"}, "empty.vlt");
    EXPECT_NE(r.exit_code(), 0);
}

TEST_F(VaultctlSlices, NewChainStartsAtTheNextSlice)
{
    make_slices(2);
    ok({"-m", "rewrite", "-N", "full", "-C", "inc", "-F"});
    json_ref h;
    auto s = slices(h);
    ASSERT_EQ(s.size(), 3u);
    // Slice 2 continues the first chain; slice 3 is the base of a new one.
    EXPECT_EQ(num(s[2], "prev_full_slice"), 1u);
    EXPECT_EQ(num(s[2], "base_full_slice"), 1u);
    EXPECT_EQ(num(s[3], "prev_full_slice"), 1u);
    EXPECT_EQ(num(s[3], "base_full_slice"), 3u);
    EXPECT_STREQ(json_string_value(json_object_get(s[3], "type")), "inc");

    Outcome r = vaultctl({"-m", "rewrite", "-N", "x"});
    EXPECT_EQ(r.exit_code(), usage_exit);
    EXPECT_NE(r.err.find("No such chain type \"x\""), std::string::npos) << r.err;
}

// A removed slice's items move into the slice that builds on it, so the
// archive's view keeps them; only a removed tail takes its items along.
TEST_F(VaultctlSlices, SliceRemoval)
{
    const struct {
        const char *arg;
        std::vector<uint32_t> removed;
        int items_left;  // f1..fN stay in the view
    } cases[] = {
        {"first", {1}, 6}, {"0", {1}, 6}, {"3", {3}, 6}, {"3-5", {3, 4, 5}, 6}, {"5-6", {5, 6}, 4},
    };
    make_slices(6, "base.vlt");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        const std::string archive = std::string("rm-") + c.arg + ".vlt";
        fs::copy_file(path("base.vlt"), path(archive));
        Outcome r = ok({"-m", "rewrite", "--slice-rm", c.arg}, archive);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find("Successfully deleted slice 1") != std::string::npos, c.removed[0] == 1) << r.err;
        json_ref h;
        auto s = slices(h, {}, archive);
        for (uint32_t k = 1; k <= 6; k++) {
            const bool gone = std::find(c.removed.begin(), c.removed.end(), k) != c.removed.end();
            EXPECT_EQ(s.count(k), gone ? 0u : 1u) << k;
        }
        std::vector<std::string> expected;
        for (int k = 1; k <= c.items_left; k++)
            expected.push_back("f" + std::to_string(k));
        EXPECT_EQ(item_names(archive), expected);
        std::vector<std::string> gets;
        for (int k = 1; k <= c.items_left; k++)
            gets.insert(gets.end(), {"-g", "f" + std::to_string(k), "-o", path("out" + std::to_string(k))});
        ok(gets, archive);
        for (int k = 1; k <= c.items_left; k++)
            EXPECT_EQ(read_file(path("out" + std::to_string(k))), data(k)) << k;
    }
    Outcome r = vaultctl({"-m", "rewrite", "--slice-rm", "7"}, "base.vlt");
    EXPECT_EQ(r.exit_code(), not_found_exit) << r.err;
}

}  // namespace
