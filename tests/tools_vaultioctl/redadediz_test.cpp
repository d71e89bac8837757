// vaultioctl on a RedadEdiz store served by the loopback test server
// program: listings, stat and space usage, what the store refuses, and
// copies to and from it (objects are appended only).
#include <gtest/gtest.h>

#include "support/test_server_program.h"
#include "vaultioctl_process.hpp"

namespace {

using namespace vaultioctl_test;

constexpr uint64_t MiB = 1048576;
constexpr int status_einval = 226;    // -30
constexpr int status_notfound = 248;  // -8
constexpr int status_enotsup = 218;   // -38
constexpr int status_remote = 250;    // -6

const std::string user = "vault-backup", password = "correct horse battery", store = "archives";
const std::string no_retention = "-------------------";

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The server program with the store; at the end, the objects it holds.
class Store : public lodestar_test::LoopbackServer {
public:
    Store() : LoopbackServer(user, password, store) {}
    std::vector<std::string> options() const
    {
        return {"--redadediz", address(), "--redadediz-user", user, "--redadediz-password", password,
                "--redadediz-store", store};
    }
    // "KEY size N" of every object, in creation order, after the server ends.
    std::vector<std::string> objects()
    {
        std::vector<std::string> found;
        const std::string prefix = "object " + store + "/";
        for (const std::string &l : stop())
            if (l.rfind(prefix, 0) == 0)
                found.push_back(l.substr(prefix.size()));
        return found;
    }
};

class VaultioctlRedadediz : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(server.address().empty()) << "no loopback address with 9387 and 9388 free"; }

    Options opts(const std::string &input = {}) const
    {
        // The client's session log goes to the state directory.
        return Options{tmp.path(), {{"XDG_STATE_HOME", (tmp / "state").string()}}, input};
    }
    // A run with the store as the source side.
    Outcome on_store(const std::vector<std::string> &args, const std::string &input = {}) const
    {
        return run(server.options() + args, opts(input));
    }
    // A local file copied onto the store, with the store's options after --copy.
    Outcome put(const std::string &local, const std::string &object) const
    {
        return run(std::vector<std::string>{"--copy", local} + server.options() + std::vector<std::string>{"--dst", object},
                   opts());
    }
    // An object copied back to a local file.
    Outcome get(const std::string &object, const std::string &local) const
    {
        return on_store({"--copy", object, "--dst", local});
    }
    std::string log() const { return read_file(tmp / "state/redadediz.log"); }

    TempDir tmp;
    Store server;
};

TEST_F(VaultioctlRedadediz, CopiesToTheStoreAndBackKeepTheBytes)
{
    // Chunks of 4 MiB and a tail; a local source with holes reaches the
    // store as zeros, since objects keep no holes.
    const std::string dense = pattern(9 * MiB + 4096 * 5, 7);
    write_file(tmp / "dense", dense);
    write_sparse(tmp / "sparse", 12 * MiB, {{5 * MiB, pattern(MiB, 8)}});
    write_file(tmp / "empty", "");
    struct Row {
        const char *local, *object;
    } rows[] = {{"dense", "/vol/dense"}, {"sparse", "vol/sparse"}, {"empty", "empty"}};
    for (const Row &row : rows) {
        Outcome p = put(row.local, row.object);
        EXPECT_EQ(p.exit_code(), 0) << row.local << p.err << log();
        EXPECT_TRUE(p.said("vaultioctl: Copied '" + std::string(row.local) + "' to '" + row.object + "' successfully"))
            << p.err;
        Outcome g = get(row.object, "back");
        EXPECT_EQ(g.exit_code(), 0) << row.local << g.err << log();
        EXPECT_TRUE(same_bytes(tmp / row.local, tmp / "back")) << row.local;
    }
    // Overwriting an object replaces all of it, a shorter copy too.
    write_file(tmp / "short", dense.substr(0, 8192));
    EXPECT_EQ(put("short", "/vol/dense").exit_code(), 0);
    EXPECT_EQ(get("/vol/dense", "back").exit_code(), 0);
    EXPECT_TRUE(read_file(tmp / "back") == dense.substr(0, 8192));
    EXPECT_EQ(put("empty", "/vol/dense").exit_code(), 0);
    Outcome st = on_store({"--stat", "vol/dense"});
    EXPECT_TRUE(st.printed("size=0\n")) << st.out << st.err;
    // A copy from the store to the store, and one that names no such object.
    Outcome both = run(server.options() + std::vector<std::string>{"--copy", "vol/sparse"} + server.options() +
                           std::vector<std::string>{"--dst", "vol/again"},
                       opts());
    EXPECT_EQ(both.exit_code(), 0) << both.err;
    EXPECT_EQ(get("vol/again", "back").exit_code(), 0);
    EXPECT_TRUE(same_bytes(tmp / "sparse", tmp / "back"));
    Outcome missing = get("vol/none", "back");
    EXPECT_EQ(missing.exit_code(), status_notfound) << missing.err;
    EXPECT_TRUE(missing.said("vaultioctl: Failed to open 'vol/none' for read: -8 ")) << missing.err;

    const std::vector<std::string> objects = server.objects();
    EXPECT_EQ(objects, (std::vector<std::string>{"vol|dense size 0", "vol|sparse size 12582912", "empty size 0",
                                                 "vol|again size 12582912"}));
}

TEST_F(VaultioctlRedadediz, RangesContinueAndAppendWriteAtTheObjectsEnd)
{
    const std::string src = pattern(10 * MiB + 4096, 3);
    write_file(tmp / "src", src);
    write_file(tmp / "head", src.substr(0, 3 * MiB + 8192));
    write_file(tmp / "other", std::string(12288, 'x'));
    struct Row {
        const char *what;
        const char *before;  // local file put first, or nullptr
        std::vector<std::string> args;
        std::string after;
        const char *log;
    } rows[] = {
        {"range", nullptr, {"--offset", "1M", "--size", "2M"}, src.substr(MiB, 2 * MiB), "Copied 'src' to 'obj'"},
        {"continue", "head", {"--continue"}, src, "vaultioctl: Will continue writing to 'obj' at 3153920"},
        {"continue complete", "src", {"-c", "--size", "4M"}, src, "vaultioctl: Size of 'obj' is 10489856, nothing to do"},
        {"continue onto nothing", nullptr, {"-c", "--size", "3M"}, src.substr(0, 3 * MiB),
         "vaultioctl: Will continue writing to 'obj' at 0"},
        {"append", "other", {"--append", "--offset", "2M", "--size", "1M"},
         std::string(12288, 'x') + src.substr(2 * MiB, MiB), "Copied 'src' to 'obj'"},
    };
    int n = 0;
    for (const Row &row : rows) {
        const std::string object = "obj" + std::to_string(n++);
        if (row.before) {
            ASSERT_EQ(put(row.before, object).exit_code(), 0) << row.what;
        }
        Outcome r = run(std::vector<std::string>{"--copy", "src"} + server.options() +
                            std::vector<std::string>{"--dst", object} + row.args,
                        opts());
        EXPECT_EQ(r.exit_code(), 0) << row.what << r.err << log();
        std::string expect_log = row.log;
        expect_log.replace(expect_log.find("'obj'"), 5, "'" + object + "'");
        EXPECT_TRUE(r.said(expect_log)) << row.what << r.err;
        ASSERT_EQ(get(object, "back").exit_code(), 0) << row.what;
        EXPECT_TRUE(read_file(tmp / "back") == row.after) << row.what;
    }
}

TEST_F(VaultioctlRedadediz, CopiesThatDoNotLineUpWithBlocksAreRefusedBeforeWriting)
{
    // The store reads and writes whole 4096-byte blocks only: a copy that
    // would end or start inside one changes nothing on either side.
    write_file(tmp / "odd", pattern(5000, 5));
    write_file(tmp / "even", pattern(8192, 6));
    ASSERT_EQ(put("even", "obj").exit_code(), 0);
    write_file(tmp / "local", "kept");
    const std::string line = "RedadEdiz objects take whole 4096-byte blocks only";
    struct Row {
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        {std::vector<std::string>{"--copy", "odd"} + server.options() + std::vector<std::string>{"--dst", "new"},
         "The copy of 'odd' to 'new' ends at 5000, "},
        {std::vector<std::string>{"--copy", "even", "--offset", "100"} + server.options() +
             std::vector<std::string>{"--dst", "new"},
         "The copy of 'even' to 'new' ends at 8092, "},
        {std::vector<std::string>{"--copy", "even", "--size", "100", "--append"} + server.options() +
             std::vector<std::string>{"--dst", "obj"},
         "The copy of 'even' to 'obj' ends at 8292, "},
        {server.options() + std::vector<std::string>{"--copy", "obj", "--offset", "1000", "--dst", "local"},
         "The copy of 'obj' to 'local' starts at 1000, "},
        {server.options() + std::vector<std::string>{"--copy", "obj", "--size", "5000", "--dst", "local"},
         "The copy of 'obj' to 'local' ends at 5000, "},
        {server.options() + std::vector<std::string>{"--copy", "obj", "--continue", "--dst", "local"},
         "The copy of 'obj' to 'local' starts at 4, "},
    };
    for (const Row &row : rows) {
        Outcome r = run(row.args, opts());
        EXPECT_EQ(r.exit_code(), status_einval) << row.message << r.err;
        EXPECT_TRUE(r.said("vaultioctl: " + row.message + line)) << row.message << r.err;
    }
    EXPECT_EQ(read_file(tmp / "local"), "kept");
    EXPECT_EQ(server.objects(), std::vector<std::string>{"obj size 8192"});
}

TEST_F(VaultioctlRedadediz, ListStatAndSpaceUsage)
{
    write_file(tmp / "a", pattern(MiB + 4096, 1));
    write_file(tmp / "b", pattern(8192, 2));
    ASSERT_EQ(put("a", "vol/a").exit_code(), 0);
    ASSERT_EQ(put("b", "vol/sub/b").exit_code(), 0);
    ASSERT_EQ(put("b", "top").exit_code(), 0);

    // Sizes, data stored, the modification date and no retention date.
    const std::string header = "      size size_ondisk               time        immutability name\n";
    Outcome all = on_store({"--ls"});
    EXPECT_EQ(all.exit_code(), 0) << all.err;
    EXPECT_EQ(all.out.rfind(header, 0), 0u) << all.out;
    EXPECT_EQ(count_of(all.out, "\n"), 4u) << all.out;
    for (const char *name : {" vol/a\n", " vol/sub/b\n", " top\n"})
        EXPECT_TRUE(all.printed(no_retention + name)) << name << all.out;
    EXPECT_TRUE(all.printed("   1052672 ")) << all.out;
    EXPECT_TRUE(all.printed("      8192 ")) << all.out;

    Outcome vol = on_store({"--ls=vol"});
    EXPECT_EQ(vol.exit_code(), 0) << vol.err;
    EXPECT_EQ(count_of(vol.out, "\n"), 3u) << vol.out;
    EXPECT_TRUE(vol.printed(no_retention + " a\n")) << vol.out;
    EXPECT_TRUE(vol.printed(no_retention + " sub/b\n")) << vol.out;
    Outcome none = on_store({"--ls=nothing"});
    EXPECT_EQ(none.exit_code(), 0) << none.err;
    EXPECT_EQ(none.out, header);

    Outcome st = on_store({"--stat", "vol/a"});
    EXPECT_EQ(st.exit_code(), 0) << st.err;
    EXPECT_EQ(st.out.rfind("size=1052672\nmtime_ns=", 0), 0u) << st.out;
    EXPECT_EQ(count_of(st.out, "\n"), 2u) << "no lock mode without retention: " << st.out;
    // A key prefix is not an object.
    for (const char *path : {"vol", "vol/nothing"}) {
        Outcome missing = on_store({"--stat", path});
        EXPECT_EQ(missing.exit_code(), status_notfound) << path;
        EXPECT_TRUE(missing.said("vaultioctl: stat() failed: -8 ")) << path << missing.err;
        EXPECT_EQ(missing.out, "") << path;
    }

    for (const std::vector<std::string> &df : {std::vector<std::string>{"--df"}, {"--df=vol"}}) {
        Outcome r = on_store(df);
        EXPECT_EQ(r.exit_code(), status_enotsup) << df[0];
        EXPECT_TRUE(r.said("vaultioctl: df failed: -38 not supported")) << r.err;
    }
}

TEST_F(VaultioctlRedadediz, ChangesTheStoreRefusesAndThePrompt)
{
    write_file(tmp / "f", pattern(307200, 4));
    for (const char *object : {"d/x", "d/y", "d/e/z", "keep", "t"})
        ASSERT_EQ(put("f", object).exit_code(), 0) << object;
    struct Row {
        std::vector<std::string> args;
        int status;
        std::vector<const char *> lines;
    } rows[] = {
        {{"--mv", "keep", "--dst", "moved"},
         status_enotsup,
         {"rename_file() is not supported by RedadEdiz", "vaultioctl: rename_file() failed: -38 not supported"}},
        {{"--mkdir", "n"},
         status_enotsup,
         {"mkdir() is not supported by RedadEdiz", "vaultioctl: mkdir() failed: -38 not supported"}},
        {{"--trunc", "t", "--size", "400K"},
         status_einval,
         {"can not be truncated to a larger size, current size: 307200, got: 409600",
          "vaultioctl: trunc() failed: -30 "}},
        {{"--trunc", "none", "--size", "1"}, status_notfound, {"vaultioctl: Failed to open 'none': -8 "}},
        {{"--trunc", "t", "--size", "1000"},
         status_remote,
         {"vaultioctl: trunc() failed: -6 remote operation failed (osCltData_SeekToWriteBytes err -3223 "
          "OSCLT_ERR_FIXED_BLOCK_STORAGE_MODE_REQUIRES_BLOCK_ALIGNED_ACCESS)"}},
        {{"--trunc", "t", "--size", "8K"}, 0, {}},
        {{"--rm", "none"}, status_notfound, {"vaultioctl: unlink_file() failed: -8 "}},
        {{"--rm", "d/x"}, 0, {}},
        // Without --recursive nothing is removed: prefixes hold no objects.
        {{"--rmdir", "d"}, 0, {}},
        {{"--rmdir", "d/e", "--recursive"}, 0, {}},
        {{"--rmdir", "/", "--recursive"}, status_einval, {"it names the whole store"}},
    };
    for (const Row &row : rows) {
        Outcome r = on_store(row.args);
        EXPECT_EQ(r.exit_code(), row.status) << row.args[0] << " " << row.args[1] << r.err;
        for (const char *line : row.lines)
            EXPECT_TRUE(r.said(line)) << line << "\n" << r.err;
    }
    Outcome st = on_store({"--stat", "t"});
    EXPECT_TRUE(st.printed("size=8192\n")) << st.out << st.err;

    // At the prompt the directory is the store's root and cd is refused;
    // a failing command does not end the loop.
    Outcome prompt = on_store({}, "cd d\nls\nstat keep\nget keep copy\nmkdir m\nls d\n");
    EXPECT_EQ(prompt.exit_code(), 0) << prompt.err;
    EXPECT_EQ(prompt.out.rfind("/ > / >       size size_ondisk", 0), 0u) << prompt.out;
    EXPECT_TRUE(prompt.said("vaultioctl: \"cd\" is not supported")) << prompt.err;
    EXPECT_TRUE(prompt.printed("/ > size=307200\nmtime_ns=")) << prompt.out;
    EXPECT_TRUE(same_bytes(tmp / "f", tmp / "copy"));
    EXPECT_TRUE(prompt.said("vaultioctl: mkdir() failed: -38 ")) << prompt.err;
    EXPECT_TRUE(prompt.printed(no_retention + " y\n")) << prompt.out;

    EXPECT_EQ(server.objects(),
              (std::vector<std::string>{"d|y size 307200", "keep size 307200", "t size 8192"}));
}

}  // namespace
