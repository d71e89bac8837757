// vaultctl as a process on a local directory archive: putting, listing and
// getting items, slices, incremental changes, generated items and the
// refusals of bad input.
#include <gtest/gtest.h>

#include <jansson.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/vaultctl_process.h"
#include "vaultctl_test_data.hpp"

namespace {

using namespace vaultctl_test;

class VaultctlItems : public ::testing::Test {
protected:
    TempDir dir;
    std::string archive() const { return (dir / "a.vlt").string(); }
    std::string path(const std::string &name) const { return (dir / name).string(); }

    Outcome vaultctl(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) const
    {
        args.insert(args.begin(), {"-f", archive()});
        Options o(dir.path());
        o.env = std::move(env);
        return run(args, o);
    }
    Outcome ok(std::vector<std::string> args) const
    {
        Outcome r = vaultctl(std::move(args));
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        return r;
    }

    // Parses standard output as JSON, checked by python's json.tool too.
    json_t *parse(const std::string &text, json_ref &holder) const
    {
        write_file(path("out.json"), text);
        std::string cmd = "python3 -m json.tool " + path("out.json") + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << text;
        json_error_t e;
        holder.j = json_loads(text.c_str(), 0, &e);
        EXPECT_NE(holder.j, nullptr) << e.text << " in " << text;
        return holder.j;
    }

    // The items of `-l` (with the extra options) by name.
    std::map<std::string, json_t *> items(json_ref &holder, std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args{"-l"};
        args.insert(args.end(), extra.begin(), extra.end());
        Outcome r = ok(args);
        std::map<std::string, json_t *> by_name;
        json_t *root = parse(r.out, holder);
        if (!root)
            return by_name;
        size_t i;
        json_t *it;
        json_array_foreach(json_object_get(root, "items"), i, it)
            by_name[json_string_value(json_object_get(it, "name"))] = it;
        return by_name;
    }
};

// Exit status of a command result.
int exit_code_of(int rc)
{
    return rc & 0xFF;
}

TEST_F(VaultctlItems, PutListGetAndSlices)
{
    const std::string data = random_bytes(9 * MiB + 123, 1);
    std::string sparse = random_bytes(3 * MiB, 2);
    write_file(path("data.bin"), data);
    write_file(path("sparse.bin"), sparse);
    ok({"-m", "rewrite", "-C", "full", "-p", "f1", "--src-file", "data.bin", "-p", "f2", "--src-file", "sparse.bin",
        "-p", "f2", "--punch-hole", "--offset", "1M", "--length", "512K", "-p", "f2", "--punch-hole", "--offset",
        "2M", "--length", "1M", "-F"});
    std::fill(sparse.begin() + MiB, sparse.begin() + MiB + MiB / 2, '\0');
    std::fill(sparse.begin() + 2 * MiB, sparse.end(), '\0');

    json_ref list;
    auto by_name = items(list);
    ASSERT_EQ(by_name.size(), 2u);
    EXPECT_EQ(num(by_name["f1"], "size"), data.size());
    EXPECT_EQ(num(by_name["f2"], "size"), 3 * MiB);
    EXPECT_EQ(num(by_name["f1"], "complete"), 1u);

    ok({"-g", "f1", "-o", "out"});
    EXPECT_EQ(read_file(path("out")), data);
    ok({"-g", "f2", "-o", "out2"});
    EXPECT_EQ(read_file(path("out2")), sparse);
    struct stat st;
    ASSERT_EQ(stat(path("out2").c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), 3 * MiB);
    EXPECT_LT(static_cast<size_t>(st.st_blocks) * 512, 2 * MiB) << "holes were written out";

    Outcome to_stdout = ok({"-g", "f2", "-o", "-"});
    EXPECT_EQ(to_stdout.out, sparse);

    Outcome part = ok({"-g", "f1", "--offset", "9M", "--length", "1M", "-o", "tail"});
    EXPECT_EQ(read_file(path("tail")), data.substr(9 * MiB));
    EXPECT_NE(part.err.find("Attempt to read past end of stream"), std::string::npos) << part.err;

    json_ref sum;
    json_t *s = parse(ok({"-g", "f1", "--sha1"}).out, sum);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(s, "sha1")), sha1_hex(data).c_str());
    EXPECT_EQ(num(s, "size"), data.size());

    json_ref slices;
    json_t *sl = parse(ok({"-s"}).out, slices);
    ASSERT_NE(sl, nullptr);
    json_t *arr = json_object_get(sl, "slices");
    ASSERT_EQ(json_array_size(arr), 1u);
    json_t *first = json_array_get(arr, 0);
    EXPECT_STREQ(json_string_value(json_object_get(first, "type")), "full");
    EXPECT_EQ(num(first, "slice_id"), 1u);
    EXPECT_NE(num(first, "ftime"), 0u);
    EXPECT_EQ(std::string(json_string_value(json_object_get(first, "uuid"))).size(), 32u);
}

// Reading in the order of the archive gives the bytes of the ordinary read:
// holes stay holes, a deduplicated repeat and a partial range come out
// right, and the map's file is gone afterwards.
TEST_F(VaultctlItems, SequentialGetMatchesOrdinaryGet)
{
    const std::string a = random_bytes(MiB + MiB / 2, 11), b = random_bytes(700 * 1024 + 5, 12);
    std::string data = a + std::string(MiB, '\0') + a + b;
    write_file(path("data.bin"), data);
    fs::create_directory(path("tmp"));
    ok({"-m", "rewrite", "--dedup", "-C", "full", "-p", "f", "--src-file", "data.bin", "-p", "f", "--punch-hole",
        "--offset", "1536K", "--length", "1M", "-F"});

    ok({"-g", "f", "-o", "plain"});
    Outcome r = ok({"--temp-dir", path("tmp"), "-g", "f", "--sequential", "-o", "seq"});
    EXPECT_NE(r.err.find("Using sequential map '" + path("tmp") + "/"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(path("seq")), data);
    EXPECT_EQ(read_file(path("plain")), data);
    struct stat st;
    ASSERT_EQ(stat(path("seq").c_str(), &st), 0);
    EXPECT_LE(static_cast<size_t>(st.st_blocks) * 512, data.size() - MiB / 2) << "the hole was written out";
    EXPECT_TRUE(fs::is_empty(path("tmp"))) << "the sequential map's file stays behind";

    struct range {
        const char *offset, *length;
        size_t off, len;
    } ranges[] = {
        {"1M", "1M", MiB, MiB},                                  // data, then the hole
        {"2600K", "0", 2600 * 1024, data.size() - 2600 * 1024},  // to the end, inside the repeat
        {"4M", "8M", 4 * MiB, data.size() - 4 * MiB},            // cut at the end of the stream
    };
    for (const range &x : ranges) {
        ok({"-g", "f", "--sequential", "--offset", x.offset, "--length", x.length, "-o", "part"});
        EXPECT_EQ(read_file(path("part")), data.substr(x.off, x.len)) << x.offset << " " << x.length;
    }

    Outcome dash = vaultctl({"-g", "f", "--sequential", "-o", "-"});
    EXPECT_EQ(dash.exit_code(), 21);
    EXPECT_NE(dash.err.find("vaultctl: writing to stdout is not supported in sequential mode"), std::string::npos)
        << dash.err;
    EXPECT_TRUE(dash.out.empty());
    Outcome digest = vaultctl({"-g", "f", "--sequential", "--sha1"});
    EXPECT_EQ(digest.exit_code(), 21);
    EXPECT_NE(digest.err.find("vaultctl: --sha1 is not supported in sequential mode"), std::string::npos)
        << digest.err;
}

TEST_F(VaultctlItems, NamesFromHostsStayValidJson)
{
    write_file(path("x"), "abc");
    const std::string odd = "dir/a\"b\\c\x01\t\xff\xc3\xa9";
    ok({"-m", "rewrite", "-C", "full", "-p", odd, "--src-file", "x", "--link", "--src-name", odd, "--dst-name",
        "q\"\\", "-F"});
    json_ref list;
    auto by_name = items(list);
    ASSERT_EQ(by_name.size(), 2u);
    // The invalid byte comes back as U+00FF; everything else as it was.
    ASSERT_TRUE(by_name.count("dir/a\"b\\c\x01\t\xc3\xbf\xc3\xa9"));
    uint64_t id = num(by_name["q\"\\"], "item_id");

    json_ref links;
    json_t *l = parse(ok({"--list-links", "--item-id", std::to_string(id)}).out, links);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(json_array_size(json_object_get(l, "names")), 2u);
}

TEST_F(VaultctlItems, IncrementalSliceShowsItsChanges)
{
    const std::string a = random_bytes(64 * 1024, 3), b = random_bytes(4096, 4);
    write_file(path("a"), a);
    write_file(path("b"), b);
    write_file(path("uv"), "hello");
    ok({"-m", "rewrite", "-C", "full", "-p", "f1", "--src-file", "a", "-p", "f2", "--src-file", "a", "-p", "f3",
        "--src-file", "a", "-F"});
    ok({"-m", "rewrite", "-C", "inc", "-p", "f1", "--src-file", "b", "--offset", "0", "--stream-size", "65536", "-r",
        "f2", "--link", "--src-name", "f3", "--dst-name", "f3b", "-p", "f1", "--src-file", "uv", "--user-val", "-F"});

    json_ref changes;
    auto changed = items(changes, {"--show-changes", "--show-deleted", "-S", "2"});
    EXPECT_TRUE(changed.count("f1"));
    ASSERT_TRUE(changed.count("f2"));
    EXPECT_EQ(num(changed["f2"], "deleted"), 1u);
    EXPECT_TRUE(changed.count("f3b"));
    EXPECT_FALSE(changed.count("f3")) << "unchanged items stay out of the changes";
    EXPECT_EQ(num(changed["f1"], "user_val"), 5u);

    json_ref versions;
    json_t *v = parse(ok({"--list-versions", "f1"}).out, versions);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(json_array_size(json_object_get(v, "versions")), 2u);

    json_ref all;
    auto now = items(all);
    EXPECT_FALSE(now.count("f2"));
    json_ref links;
    json_t *l = parse(ok({"--list-links", "--item-id", std::to_string(num(now["f3"], "item_id"))}).out, links);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(json_array_size(json_object_get(l, "names")), 2u);

    struct row {
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {{"--show-stream-changes", "f1", "-S", "1"}, "[{\"start\": 0, \"end\": 4096, \"len\": 4096}]\n"},
        {{"--show-stream-changes", "f1", "-S", "2"}, "[]\n"},
        {{"--show-stream-changes", "f1"}, "[{\"start\": 0, \"end\": 65536, \"len\": 65536}]\n"},
        {{"-g", "f1", "--user-val", "-o", "-"}, "hello"},
        {{"--find-name", "f3b"}, "{\"slice_id\": 2}\n"},
    };
    for (const row &r : rows)
        EXPECT_EQ(ok(r.args).out, r.out) << r.args[0] << " " << r.args.back();
    EXPECT_EQ(read_file(path("a")).substr(4096), a.substr(4096));
    ok({"-g", "f1", "-o", "f1.now"});
    EXPECT_EQ(read_file(path("f1.now")), b + a.substr(4096));
}

TEST_F(VaultctlItems, GenerateAndRecycledPutBuffers)
{
    write_file(path("big"), random_bytes(9 * MiB, 5));
    Outcome r = ok({"-m", "rewrite", "-d", "7", "-C", "full", "--generate", "--count", "3", "--start-name", "t",
                    "--name-length", "4", "--length", "1M", "--buf-size", "256K", "-p", "p1", "--src-file", "big", "-p",
                    "p2", "--src-file", "big", "-F"});
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = r.err.find(what); at != std::string::npos; at = r.err.find(what, at + 1))
            n++;
        return n;
    };
    // Each put runs two reads of up to 8 MiB, read ahead of the writes: a
    // buffer in use and two ahead serve them all.
    EXPECT_LE(count("new put buffer"), 3u) << r.err;
    EXPECT_GE(count("reusing put buffer"), 3u);

    json_ref list;
    auto by_name = items(list);
    int generated = 0;
    for (const auto &[name, item] : by_name) {
        if (name[0] != 't')
            continue;
        generated++;
        EXPECT_EQ(name.size(), 1 + 8 + 1 + 4u) << name;
        EXPECT_EQ(name.substr(0, 10), "t0000000" + std::to_string(generated) + "-");
        EXPECT_EQ(num(item, "size"), MiB);
    }
    EXPECT_EQ(generated, 3);
    ok({"-g", "p2", "-o", "back"});
    EXPECT_EQ(read_file(path("back")), read_file(path("big")));
}

// The source is read ahead of the writes, several buffers of it: a put of a
// range stores that range at its offsets and nothing past it, whether the
// range ends on a buffer's end or amid one.
TEST_F(VaultctlItems, PutOfARangeOverSeveralBuffers)
{
    const std::string data = random_bytes(26 * MiB + 5, 14);
    write_file(path("src"), data);
    const struct {
        const char *offset, *length;
        size_t off, len;
    } cases[] = {{"3M", "16M", 3 * MiB, 16 * MiB}, {"1000", "17M", 1000, 17 * MiB}, {"0", "25M", 0, 25 * MiB}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.offset) + " " + c.length);
        const std::string name = "r" + std::to_string(n++);
        ok({"-m", "rewrite", "-C", "full", "-p", name, "--src-file", "src", "--offset", c.offset, "--length", c.length,
            "-F"});
        std::string want(c.off, '\0');
        want += data.substr(c.off, c.len);
        ok({"-g", name, "-o", name});
        EXPECT_EQ(read_file(path(name)), want);
    }
}

// Standard input redirected from a file has a size, so it is read as a
// range of several put buffers too; it is read through the runtime's own
// workers, never from a thread of the put's.
TEST_F(VaultctlItems, PutFromStandardInputRedirectedFromAFile)
{
    const std::string data = random_bytes(20 * MiB + 3, 15);
    write_file(path("src"), data);
    vault_test::ChildOptions o(dir.path());
    Outcome r = vault_test::run("/bin/sh",
                                {"-c", "exec \"$0\" -f \"$1\" -m rewrite -C full -p in --src-file - -F < src",
                                 VAULTCTL_PATH, archive()},
                                o);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    ok({"-g", "in", "-o", "in.out"});
    EXPECT_EQ(read_file(path("in.out")), data);
}

TEST_F(VaultctlItems, PutFromStandardInputReadsToTheEnd)
{
    const std::string data = random_bytes(300 * 1024 + 7, 8);
    Options o(dir.path());
    o.keep_input_open = true;
    Child child({"-f", archive(), "-m", "rewrite", "-C", "full", "-p", "in", "--src-file", "-", "-F"}, o);
    child.write_input(data.substr(0, 1000));
    child.write_input(data.substr(1000));
    Outcome r = child.finish();
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(ok({"-g", "in", "-o", "-"}).out, data);
}

TEST_F(VaultctlItems, BadInputIsRefused)
{
    write_file(path("ten"), random_bytes(10000, 6));
    write_file(path("uv"), std::string(1025, 'u'));
    ok({"-m", "rewrite", "-C", "full", "-p", "f1", "--src-file", "ten", "-F"});
    struct row {
        std::vector<std::string> args;
        int status;  // 0: any failure
        std::string message;
    };
    auto check = [&](const std::vector<row> &rows) {
        for (const row &r : rows) {
            Outcome o = vaultctl(r.args);
            if (r.status)
                EXPECT_EQ(o.exit_code(), r.status) << r.args[0] << " " << r.args[1] << "\n" << o.err;
            else
                EXPECT_NE(o.exit_code(), 0);
            EXPECT_NE(o.err.find(r.message), std::string::npos) << o.err;
        }
    };
    // Without an unfinished slice; the -C after the refused put never runs.
    check({
        {{"-g", "f1"}, 21, "vaultctl: --get command must have one of either -o or --sha1 options"},
        {{"-g", "f1", "-o", "x", "--sha1"}, 21, "one of either -o or --sha1"},
        {{"-g", "nothing", "-o", "x"}, exit_code_of(-5001), "vaultctl: failed to lookup item 'nothing'"},
        {{"-m", "rewrite", "-p", "x", "--src-file", "ten", "-C", "full"}, 21,
         "vaultctl: Create (-C inc|full) new slice before adding items"},
        {{"-m", "rewrite", "-r", "f1"}, 21, "vaultctl: Create (-C inc|full) new slice before removing items"},
        {{"-m", "rewrite", "-F"}, 21, "Can't finish slice if there are no unfinished slices in archive"},
        {{"-m", "rewrite", "--generate", "--buf-size", "0"}, 255, "Invalid value for --buf-size option"},
        {{"--list-links"}, 21, "vaultctl: --list-links requires --item-id option"},
        {{"--find-name", "nothing"}, exit_code_of(-5001), "vaultctl: file 'nothing' is not found"},
    });
    json_ref before;
    json_t *s = parse(ok({"-s"}).out, before);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(json_array_size(json_object_get(s, "slices")), 1u);

    ok({"-m", "rewrite", "-C", "inc"});
    check({
        {{"-m", "rewrite", "-p", "x", "--src-file", "ten", "--offset", "4096", "--length", "8192"}, 21,
         "vaultctl: bad source file access range: file=ten, size=10000, offs=4096, len=8192"},
        {{"-m", "rewrite", "-p", "x", "--src-file", "uv", "--user-val"}, 21,
         "user value size 1025 is larger then maximum allowed 1024"},
        {{"-m", "rewrite", "-p", "x", "--src-file", "missing"}, 0, "failed to open source file missing"},
        {{"-m", "rewrite", "-p", "x", "--src-file", "-", "--offset", "1"}, 21,
         "--offset cannot be used with standard input as the source"},
        {{"-m", "rewrite", "-p", "x", "--src-file", "ten", "--user-val", "--punch-hole"}, 21,
         "option --user-val cannot be used with --punch-hole, --stream-size or --cache-level"},
    });
    json_ref list;
    EXPECT_FALSE(items(list).count("x")) << "a refused put left an item";
}

// --slice-cleanup reclaims only what no item of the unfinished slice
// references: the items put into the slice stay and the slice stays open
// for -F.  What a put whose commit failed left behind is reclaimed in
// rewrite mode: the next put lands where it was instead of growing the file.
TEST_F(VaultctlItems, SliceCleanupKeepsItemsAndReclaimsAFailedPut)
{
    const std::string small = random_bytes(6, 8), big = random_bytes(3 * MiB, 9);
    write_file(path("small"), small);
    write_file(path("big"), big);
    ok({"-m", "rewrite", "-C", "full", "-p", "a", "--src-file", "small", "-F"});
    ok({"-m", "rewrite", "-C", "inc", "-p", "b", "--src-file", "small", "--slice-cleanup", "-F"});
    EXPECT_EQ(ok({"-g", "b", "-o", "-"}).out, small);
    json_ref slices;
    json_t *sl = parse(ok({"-s"}).out, slices);
    ASSERT_NE(sl, nullptr);
    ASSERT_EQ(json_array_size(json_object_get(sl, "slices")), 2u);
    EXPECT_NE(num(json_array_get(json_object_get(sl, "slices"), 1), "ftime"), 0u) << "-F after the cleanup ran";

    ok({"-m", "rewrite", "-C", "inc"});
    Outcome failed = vaultctl({"-m", "rewrite", "-p", "lost", "--src-file", "big"}, {{"QUILLON_FAULTS", "commit:1:-5002"}});
    EXPECT_EQ(failed.exit_code(), exit_code_of(-5002)) << failed.err;
    const uintmax_t left = fs::file_size(archive());
    // The same put without the cleanup, on a copy: the file grows by it.
    fs::copy_file(archive(), path("copy.vlt"));
    Outcome plain = run({"-f", path("copy.vlt"), "-m", "rewrite", "-p", "again", "--src-file", "big", "-F"}, Options(dir.path()));
    EXPECT_EQ(plain.exit_code(), 0) << plain.err;
    EXPECT_GT(fs::file_size(path("copy.vlt")), left + 3 * MiB);

    ok({"-m", "rewrite", "--slice-cleanup", "-p", "again", "--src-file", "big", "-F"});
    EXPECT_LT(fs::file_size(archive()), left + MiB);
    EXPECT_EQ(ok({"-g", "again", "-o", "-"}).out, big);
    EXPECT_EQ(ok({"-g", "a", "-o", "-"}).out, small);
    json_ref list;
    auto by_name = items(list);
    EXPECT_EQ(by_name.size(), 3u);
    EXPECT_FALSE(by_name.count("lost"));
}

// A writer killed with uncommitted data: the next writer's commit takes
// its pages back, whatever the modes and whether a slice was left
// unfinished, so every check passes.  Before, the pages after the last
// header were neither used nor unused from that commit on; with a split
// size, so were the last data volume's tail and the volumes the dead writer
// made, which the next writer took over.
TEST_F(VaultctlItems, KilledWriterLeavesNoSpaceBehind)
{
    const struct {
        const char *what;
        std::vector<std::string> setup, killed, next;
    } cases[] = {
        {"rewrite, slice unfinished", {"-m", "rewrite", "-C", "full", "-p", "a", "--src-file", "small"},
         {"-m", "rewrite", "-p", "b", "--src-file", "big"}, {"-m", "rewrite", "-p", "c", "--src-file", "small"}},
        {"rewrite, slice finished", {"-m", "rewrite", "-C", "full", "-p", "a", "--src-file", "small", "-F"},
         {"-m", "rewrite", "-C", "inc", "-p", "b", "--src-file", "big"},
         {"-m", "rewrite", "-C", "inc", "-p", "c", "--src-file", "small", "-F"}},
        {"append writer killed", {"-m", "rewrite", "-C", "full", "-p", "a", "--src-file", "small", "-F"},
         {"-m", "append", "-C", "inc", "-p", "b", "--src-file", "big"},
         {"-m", "rewrite", "-C", "inc", "-p", "c", "--src-file", "small", "-F"}},
        {"append", {"-m", "append", "-C", "full", "-p", "a", "--src-file", "small"},
         {"-m", "append", "-p", "b", "--src-file", "big"}, {"-m", "append", "-p", "c", "--src-file", "small", "-F"}},
        // The killed writer fills the last data volume past what a commit
        // wrote, then makes volumes no commit counts.
        {"rewrite, split", {"-m", "rewrite", "--split", "4M", "-C", "full", "-p", "a", "--src-file", "big", "-F"},
         {"-m", "rewrite", "--split", "4M", "-C", "inc", "-p", "b", "--src-file", "big"},
         {"-m", "rewrite", "--split", "4M", "-C", "inc", "-p", "c", "--src-file", "small", "-F"}},
        {"append writer killed, split",
         {"-m", "rewrite", "--split", "4M", "-C", "full", "-p", "a", "--src-file", "big", "-F"},
         {"-m", "append", "--split", "4M", "-C", "inc", "-p", "b", "--src-file", "big"},
         {"-m", "rewrite", "--split", "4M", "-C", "inc", "-p", "c", "--src-file", "small", "-F"}},
    };
    // A put writes 8 MiB at a time: the second write dies with the first
    // one's segments on the disk, uncommitted.
    write_file(path("small"), random_bytes(5000, 3));
    write_file(path("big"), random_bytes(9 * MiB, 4));
    auto volume_files = [&] {
        size_t n = 0;
        for (const auto &e : fs::directory_iterator(dir.path()))
            n += e.path().filename().string().starts_with("a.vlt");
        return n;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with("a.vlt"))
                fs::remove(e.path());
        ok(c.setup);
        const size_t after_setup = volume_files();
        Outcome killed = vaultctl(c.killed, {{"QUILLON_FAULTS", "stream_write:2:kill"}});
        EXPECT_EQ(killed.term_signal(), SIGKILL) << killed.err;
        ok(c.next);
        for (const char *check : {"--validate-space-usage", "--validate-all", "--validate-orphan-exts"}) {
            Outcome r = vaultctl({check});
            EXPECT_EQ(r.exit_code(), 0) << check << "\n" << r.err;
        }
        EXPECT_TRUE(ok({"-g", "c", "-o", "-"}).out == random_bytes(5000, 3));
        // The killed writer's volumes are gone: the small put adds one at most.
        EXPECT_LE(volume_files(), after_setup + 1);
    }
}

// A name put and removed again and again in one slice: each removal gives
// its item's space back, so nothing is alive or counted and no item is left
// without a name.  Before, each put left an orphan item of 3 MiB.
TEST_F(VaultctlItems, PutAndRemoveInOneSliceLeavesNothing)
{
    write_file(path("big"), random_bytes(3 * MiB, 11));
    std::vector<std::string> args{"-m", "rewrite", "-C", "full"};
    for (int i = 0; i < 5; i++)
        args.insert(args.end(), {"-p", "X", "--src-file", "big", "-r", "X"});
    args.push_back("-F");
    ok(args);
    json_ref info;
    json_t *space = json_object_get(parse(ok({"-i"}).out, info), "space_usage");
    EXPECT_EQ(num(space, "user"), 0u);
    EXPECT_EQ(num(space, "data"), 0u);
    json_ref list;
    EXPECT_TRUE(items(list).empty());
    for (const char *check : {"--validate-all", "--validate-orphan-exts", "--validate-user-size"}) {
        Outcome r = vaultctl({check});
        EXPECT_EQ(r.exit_code(), 0) << check << "\n" << r.err;
    }
}

// A named source is read by position: a FIFO or a socket is refused, and a
// character device without --length (it has no end), before the item is
// opened: nothing is added to the open slice, no FIFO is waited on, and the
// slice finishes.  With --length a character device is read as any file.
TEST_F(VaultctlItems, SourcesThatCannotBeReadByPositionAreRefused)
{
    ok({"-m", "rewrite", "-C", "full", "-F"});
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    ASSERT_LT(path("socket").size(), sizeof sa.sun_path);
    std::strcpy(sa.sun_path, path("socket").c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    close(s);
    const struct {
        std::string source;
        std::vector<std::string> extra;
        std::string said;
    } cases[] = {
        {"fifo", {}, "vaultctl: source file fifo is a FIFO, which cannot be read by position; standard input (\"-\") "
                     "is read as a stream"},
        {"fifo", {"--length", "4096"}, "source file fifo is a FIFO"},
        {"fifo", {"--user-val", "--length", "16"}, "source file fifo is a FIFO"},
        {"socket", {}, "vaultctl: source file socket is a socket, which cannot be read by position"},
        {"/dev/zero", {}, "vaultctl: source file /dev/zero is a character device, which has no end to read to: give "
                          "--length"},
        {"/dev/zero", {"--user-val"}, "source file /dev/zero is a character device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source + (c.extra.empty() ? "" : " " + c.extra[0]));
        std::vector<std::string> args{"-f", archive(), "-m", "rewrite", "-C", "inc", "-p", "x", "--src-file", c.source};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back("-F");
        Child put(args, Options(dir.path()));
        Outcome r = put.finish_within(30000);  // a FIFO waited on never ends
        EXPECT_EQ(r.exit_code(), exit_code_of(-5099)) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        json_ref list;
        EXPECT_TRUE(items(list).empty()) << "a refused put added an item";
        // The refused put stopped the list before -F: the slice is finished here.
        ok({"-m", "rewrite", "-F"});
    }
    ok({"-m", "rewrite", "-C", "inc", "-p", "zeros", "--src-file", "/dev/zero", "--length", "10000", "-F"});
    EXPECT_EQ(ok({"-g", "zeros", "-o", "-"}).out, std::string(10000, '\0'));
}

// A get that fails after writing began leaves no copy that could pass for a
// good one: a file it created is removed; a file that was there is never
// removed, only emptied (the open already took its old bytes).
TEST_F(VaultctlItems, FailedGetLeavesNoDestination)
{
    write_file(path("data"), random_bytes(9 * MiB, 7));
    ok({"-m", "rewrite", "-C", "full", "-p", "f1", "--src-file", "data", "-F"});
    write_file(path("old"), "old contents");
    const struct {
        const char *out;
        const char *said;
        bool kept;
    } cases[] = {
        {"new", "removed incomplete destination file 'new'", false},
        {"old", "emptied incomplete destination file 'old'", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        Outcome r = vaultctl({"-g", "f1", "-o", c.out}, {{"QUILLON_FAULTS", "stream_read:2:-5002"}});
        EXPECT_EQ(r.exit_code(), exit_code_of(-5002));
        EXPECT_NE(r.err.find("vaultctl: archive read err -5002"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(fs::exists(path(c.out)), c.kept);
        if (c.kept) {
            EXPECT_EQ(fs::file_size(path(c.out)), 0u);
        }
    }
}

}  // namespace

namespace {

class VaultctlHeldWrite : public ArchiveDirTest {};

// A writer never reports success for pages that went into a file no name
// leads to: a volume it wrote that another file replaced while the write was
// held (under --io-latency, where the directory cannot stat) fails the
// commit, naming the volume, and the archive stays at its last commit.  The
// archive named through a symbolic link is written as before.  Names are
// checked in the folder as the writer opened it: the folder renamed, or a
// folder link in the name retargeted, fails nothing, while a volume made by
// path in a new folder at the old name afterwards fails the commit.
TEST_F(VaultctlHeldWrite, AVolumeReplacedUnderTheWriterFailsTheCommit)
{
    write_file(path("a.bin"), vault_test::random_bytes(600000, 1));
    ok({"--split", "1M", "-m", "rewrite", "-C", "full", "-p", "a", "--src-file", path("a.bin"), "-F"});
    ok({"-m", "rewrite", "-C", "full", "-p", "a", "--src-file", path("a.bin"), "-F"}, "p.vlt");
    fs::create_directory(path("saved"));
    for (const char *f : {"a.vlt", "p.vlt"})
        fs::copy(path(f), fs::path(path("saved")) / f);
    const std::string held = vault_test::random_bytes(12 << 20, 2);
    // name's file replaced at once by a copy of what it holds now.
    auto copy_over = [&](const std::string &name) {
        fs::copy_file(path(name), path(name + ".new"));
        fs::rename(path(name + ".new"), path(name));
    };
    const struct {
        const char *what;
        std::string archive;  // -f
        std::vector<std::string> more;
        std::string made;               // the held write goes on once it exists
        std::function<void()> during;   // while the write is held
        std::string lost;               // the volume the failure names ("NAME.*": any volume of NAME);
                                        // "" for a write that succeeds
        std::string committed;          // the archive that holds the result
    } rows[] = {
        {"a volume the writer made, replaced by a user's file", "a.vlt", {"--split", "1M"}, "a.vlt.5",
         [&] {
             write_file(path("user.txt"), "a user's own text\n");
             fs::rename(path("user.txt"), path("a.vlt.5"));
         },
         "a.vlt.5", "a.vlt"},
        {"volume 0 replaced by a copy of itself", "a.vlt", {"--split", "1M"}, "a.vlt.5",
         [&] { copy_over("a.vlt"); }, "a.vlt", "a.vlt"},
        {"the volume of a plain archive replaced by a copy of itself", "p.vlt", {}, "", [&] { copy_over("p.vlt"); },
         "p.vlt", "p.vlt"},
        {"the archive named through a symbolic link, nothing replaced", "l.vlt", {}, "",
         [&] {}, "", "p.vlt"},
        {"the archive's folder renamed", "P/p.vlt", {}, "", [&] { fs::rename(path("P"), path("P2")); }, "",
         "P2/p.vlt"},
        {"a folder link in the name retargeted", "L/p.vlt", {}, "",
         [&] {
             fs::create_directory_symlink("Q", path("L.new"));
             fs::rename(path("L.new"), path("L"));
         },
         "", "P/p.vlt"},
        {"a split archive's folder renamed and made again, volumes made in the new one", "P/a.vlt",
         {"--split", "1M"}, "P/a.vlt.5",
         [&] {
             fs::rename(path("P"), path("P2"));
             fs::create_directory(path("P"));
         },
         "P/a.vlt.*", "P2/a.vlt"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        for (const auto &e : fs::directory_iterator(dir.path()))
            if (e.path().filename() != "saved" && e.path().filename() != "a.bin")
                fs::remove_all(e.path());
        fs::create_directory(path("P"));
        fs::create_directory(path("Q"));
        for (const char *f : {"a.vlt", "p.vlt"}) {
            fs::copy(fs::path(path("saved")) / f, path(f));
            fs::copy(fs::path(path("saved")) / f, fs::path(path("P")) / f);
        }
        fs::create_symlink("p.vlt", path("l.vlt"));
        fs::create_directory_symlink("P", path("L"));
        std::vector<std::string> args = {"-f", path(row.archive), "-m", "rewrite", "--io-latency", "1"};
        args.insert(args.end(), row.more.begin(), row.more.end());
        args.insert(args.end(), {"-C", "inc", "-p", "H", "--src-file", "-", "-F"});
        Options o(dir.path());
        o.keep_input_open = true;
        Child put(args, o);
        put.write_input(held.substr(0, 10 << 20));
        // Held with pages written: into volumes it made, or (a plain
        // archive) into its one volume.
        const std::string grows = row.made.empty() ? row.archive : row.made;
        const auto size0 = fs::file_size(fs::path(path("saved")) / "p.vlt");
        bool seen = false;
        for (int i = 0; i < 3000 && !seen; i++) {
            std::error_code ec;
            const auto size = fs::file_size(path(grows), ec);
            seen = !ec && (row.made.empty() ? size > size0 + (1 << 20) : size > 0);
            if (!seen)
                put.wait_for_err("\n\n\n", 10);  // 10 ms, feeding the input meanwhile
        }
        ASSERT_TRUE(seen) << put.finish().err;
        row.during();
        put.write_input(held.substr(10 << 20));
        Outcome r = put.finish();
        if (row.lost.empty()) {
            EXPECT_EQ(r.exit_code(), 0) << r.err;
        } else if (row.lost.ends_with(".*")) {
            EXPECT_NE(r.exit_code(), 0);
            const std::string named = "'" + path(row.lost.substr(0, row.lost.size() - 1));
            const size_t at = r.err.find(named);
            ASSERT_NE(at, std::string::npos) << r.err;
            const size_t number = at + named.size(), end = r.err.find_first_not_of("0123456789", number);
            EXPECT_GT(end, number) << r.err;
            const std::string said = "' no longer leads to the file written through it";
            EXPECT_EQ(r.err.compare(end, said.size(), said), 0) << r.err;
        } else {
            EXPECT_NE(r.exit_code(), 0);
            EXPECT_NE(r.err.find("'" + path(row.lost) + "' no longer leads to the file written through it"),
                      std::string::npos)
                << r.err;
        }
        Outcome whole = vaultctl({"--validate-all"}, row.committed);
        EXPECT_EQ(whole.exit_code(), 0) << whole.out << whole.err;
        Outcome a = vaultctl({"-g", "a", "-o", path("a.out")}, row.committed);
        EXPECT_EQ(a.exit_code(), 0) << a.err;
        EXPECT_EQ(read_file(path("a.out")), read_file(path("a.bin")));
        Outcome h = vaultctl({"-g", "H", "-o", path("h.out")}, row.committed);
        if (row.lost.empty()) {
            EXPECT_EQ(h.exit_code(), 0) << h.err;
            EXPECT_TRUE(read_file(path("h.out")) == held) << "H is not what was put";
        } else {
            EXPECT_NE(h.exit_code(), 0) << "H was committed";
        }
    }
}

}  // namespace
