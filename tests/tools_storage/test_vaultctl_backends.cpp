// vaultctl -f DIR/a.vlt with each backend option: the run reaches the
// backend the option names (through the stand-ins), seen by what that
// backend alone logs.
#include "cirro_client.h"
#include "storage_fixture.hpp"
#include "support/vaultctl_process.h"

namespace {

using namespace storage_test;

struct RunResult {
    int status;
    std::string log;
};

RunResult run_vaultctl(const std::vector<std::string> &args, const std::vector<std::pair<std::string, std::string>> &env)
{
    vaultctl_test::Options o;
    o.env = env;
    o.unset_env = {CIRRO_STANDIN_ROOT_ENV};
    vaultctl_test::Outcome r = vaultctl_test::run(args, o);
    return {r.exit_code(), r.err};
}

// One row per backend option: {what, arguments, environment, log line};
// "@" in a text stands for the row's temporary directory.
struct Row {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string log;
};

// googletest finds this overload by argument-dependent lookup and prints the row's name in
// failures instead of its raw bytes.
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.what;
}

// The directory opened; the archive open went through it (and found none).
const char kNotOpened[] = "vaultctl: unable to open archive file (err ";

// Rows that name an existing directory expect kNotOpened, the others the failure of opening the
// directory or session. With both --s3 and --cirro given, the expected text is a failed open_dir
// and not an unreachable gateway, so object storage takes precedence.
const Row kRows[] = {
    {"local", {"-f", "@/dir/a.vlt"}, {}, kNotOpened},
    {"local_missing", {"-f", "@/missing/a.vlt"}, {}, "open_dir(@/missing) failed: -8"},
    {"dirfd", {"--dirfd", "-f", "@/dir/a.vlt"}, {}, kNotOpened},
    {"object_storage", {"--s3", "root=@/objects", "-f", "@/dir/a.vlt"}, {}, kNotOpened},
    {"object_storage_over_gateway",
     {"--s3", "root=@/nowhere", "--cirro", "gw:1", "--jwt", "t", "-f", "/vol/a.vlt"},
     {},
     "open_dir(/vol) failed: -8"},
    {"gateway", {"--cirro", "gw:1", "--jwt", "t", "-f", "/vol/a.vlt"}, {{CIRRO_STANDIN_ROOT_ENV, "@/gw"}}, kNotOpened},
    {"gateway_unreachable", {"--cirro", "gw:1", "--jwt", "t", "-f", "/vol/a.vlt"}, {}, "gateway gw:1 unreachable"},
    {"redadediz",
     {"--redadediz", "rz.example", "--redadediz-user", "u", "--redadediz-password", "pw", "--redadediz-store", "s",
      "--tape-cache", "-f", "@/cache/a.vlt"},
     {{"XDG_STATE_HOME", "@/state"}},
     "io: osCltData_OpenObjectDataSession(\"@/cache/a.vlt\"): error"},
    {"tape_cache", {"--tape-cache", "-f", "@/cache/a.vlt"}, {}, kNotOpened},
    {"tape_cache_without_nodes", {"--tape-cache", "-f", "@/dir/a.vlt"}, {}, "@/dir: no cache entries found"},
};

// With root /tmp/x, "root=@/objects" becomes "root=/tmp/x/objects".
std::string expand(std::string text, const std::string &root)
{
    // The search goes on after the inserted root, so an "@" inside the root itself is not expanded
    // again and the loop ends.
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + root.size()))
        text.replace(at, 1, root);
    return text;
}

class VaultctlBackends : public ::testing::TestWithParam<Row> {};

TEST_P(VaultctlBackends, OptionReachesItsBackend)
{
    TempDir tmp;
    // mkdir makes one level at a time, so parents stand before their children. "missing",
    // "nowhere" and "state" are not made: the first two have to fail, and the tool itself has to
    // make the last.
    for (const char *d : {"dir", "objects", "gw", "gw/vol", "cache", "cache/01234567-89AB-CDEF-0123-456789ABCDEF"})
        ASSERT_EQ(mkdir((tmp / d).c_str(), 0755), 0);
    // A single 34-byte node record: GUID in bytes 0 to 15, start in 16 to 23, length in 24 to 31.
    // Setting byte 24, the lowest of the length, to 16 is enough.
    std::string node(34, '\0');
    node[24] = 16;  // one node of 16 bytes at 0
    write_file(tmp / "cache/01234567-89AB-CDEF-0123-456789ABCDEF/cache_metadata.bin", node);

    const Row &row = GetParam();
    std::vector<std::string> args;
    for (const std::string &a : row.args)
        args.push_back(expand(a, tmp.path()));
    std::vector<std::pair<std::string, std::string>> env;
    for (const auto &[k, v] : row.env)
        env.emplace_back(k, expand(v, tmp.path()));
    RunResult r = run_vaultctl(args, env);
    // The expected text is expanded the same way as the arguments, since the tool logs real paths.
    EXPECT_NE(r.log.find(expand(row.log, tmp.path())), std::string::npos) << r.log;
    EXPECT_NE(r.status, 0) << "no archive is there to open";
    if (std::string(row.what) == "redadediz") {
        EXPECT_EQ(mode_of(tmp / "state/redadediz.log"), 0600u) << "the client log is prepared in the state directory";
    }
}

// The row's name becomes part of the test's name, so it must be unique and use just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, VaultctlBackends, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.what); });

}  // namespace
