// vaultioctl's copies: holes, ranges, continue and append, interruption,
// failures, a gateway destination that rolls back, a gateway source read
// through its allocation map and over several clients.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "vaultioctl_process.hpp"

namespace {

using namespace vaultioctl_test;

constexpr uint64_t MiB = 1048576;

const std::vector<std::string> gateway = {"--cirro", "gw:1", "--jwt", "t"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Copy : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(mkdir((tmp / "gw").c_str(), 0755), 0); }
    Options with(std::map<std::string, std::string> env = {})
    {
        env["CIRRO_STANDIN_ROOT"] = (tmp / "gw").string();
        return Options{tmp.path(), env};
    }
    // Bytes the gateway clients read, from their closing lines (-d 7).
    static std::vector<uint64_t> client_reads(const std::string &log)
    {
        std::vector<uint64_t> bytes;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            unsigned client;
            unsigned long long reads, count;
            size_t at = line.find("cirro: client ");
            if (at != std::string::npos &&
                sscanf(line.c_str() + at, "cirro: client %u served %llu reads, %llu bytes", &client, &reads, &count) == 3 &&
                reads > 0)
                bytes.push_back(count);
        }
        return bytes;
    }
    TempDir tmp;
};

// Whether path holds exactly size bytes of source from offset from, read
// piecewise: the files are large.
bool holds_slice(const fs::path &path, const fs::path &source, uint64_t from, uint64_t size)
{
    if (fs::file_size(path) != size)
        return false;
    std::ifstream a(path, std::ios::binary), b(source, std::ios::binary);
    b.seekg(static_cast<std::streamoff>(from));
    std::string x(MiB, '\0'), y(MiB, '\0');
    for (uint64_t done = 0; done < size;) {
        const auto n = static_cast<std::streamsize>(std::min<uint64_t>(MiB, size - done));
        if (!a.read(x.data(), n) || !b.read(y.data(), n) || x.compare(0, n, y, 0, n) != 0)
            return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

TEST_F(Copy, SparseFileKeepsItsBytesAndHoles)
{
    // Read through the source's data map: holes are skipped, not read.
    const uint64_t size = 100 * MiB;
    write_sparse(tmp / "src", size,
                 {{0, pattern(MiB, 1)}, {30 * MiB + 4096, pattern(200000, 2)}, {99 * MiB + 12345, pattern(4096, 3)}});
    write_sparse(tmp / "holes", 8 * MiB, {});
    // Zeros written inside the data: one chunk, two writes.
    write_sparse(tmp / "zeros", 4 * MiB, {{0, pattern(MiB, 4) + std::string(8192, '\0') + pattern(MiB, 5)}});
    struct Row {
        const char *what;
        std::vector<std::string> args;
        uint64_t have;  // bytes of the source already in the destination
        uint64_t from, size;  // of the source, expected in the destination
        uint64_t most_allocated;
    } rows[] = {
        {"whole file", {"--copy", "src"}, 0, 0, size, allocated(tmp / "src") + 64 * 1024},
        {"a range", {"--copy", "src", "--offset", "30M", "--size", "40M"}, 0, 30 * MiB, 40 * MiB, 256 * 1024},
        {"continued", {"--copy", "src", "--continue"}, 30 * MiB + 5000, 0, size,
         30 * MiB + allocated(tmp / "src") + 64 * 1024},  // the part already there is not sparse
        {"only a hole", {"--copy", "holes"}, 0, 0, 8 * MiB, 0},
        {"zeros in the data", {"--copy", "zeros"}, 0, 0, 4 * MiB, allocated(tmp / "zeros") - 8192},
        {"an offset past the end", {"--copy", "src", "--offset", "200M"}, 0, size, 0, 0},
    };
    for (const Row &row : rows) {
        fs::remove(tmp / "dst");
        if (row.have) {
            fs::copy_file(tmp / "src", tmp / "dst");
            fs::resize_file(tmp / "dst", row.have);
        }
        Outcome r = run(row.args + std::vector<std::string>{"--dst", "dst"}, with());
        EXPECT_EQ(r.exit_code(), 0) << row.what << r.err;
        EXPECT_TRUE(r.said("vaultioctl: Copied '" + row.args[1] + "' to 'dst' successfully")) << row.what << r.err;
        EXPECT_TRUE(holds_slice(tmp / "dst", tmp / row.args[1], row.from, row.size)) << row.what;
        EXPECT_LE(allocated(tmp / "dst"), row.most_allocated) << row.what;
    }
}

TEST_F(Copy, RangesContinueAndAppend)
{
    const std::string src = pattern(10 * MiB + 5);
    write_file(tmp / "src", src);
    struct Row {
        const char *what;
        std::vector<std::string> args;
        std::string before;  // of the destination; "-" = none
        std::string after;
        const char *log;
    } rows[] = {
        {"range", {"--offset", "1M", "--size", "2M"}, "-", src.substr(MiB, 2 * MiB), "Copied 'src' to 'dst'"},
        {"size past the end", {"--size", "64M"}, "-", src, "Copied 'src' to 'dst'"},
        {"continue", {"--continue"}, src.substr(0, 3 * MiB + 7), src, "Will continue writing to 'dst' at 3145735"},
        {"continue complete", {"-c", "--size", "4M"}, src, src, "vaultioctl: Size of 'dst' is 10485765, nothing to do"},
        {"append", {"--append", "--size", "1M"}, std::string(5 * MiB, 'x'), std::string(5 * MiB, 'x') + src.substr(0, MiB),
         "Copied 'src' to 'dst'"},
        {"get at the prompt", {}, "-", src, "Copied 'src' to 'dst'"},
    };
    for (const Row &row : rows) {
        fs::remove(tmp / "dst");
        if (row.before != "-")
            write_file(tmp / "dst", row.before);
        Outcome r = std::string(row.what) == "get at the prompt"
                        ? run({}, {tmp.path(), {}, "get src dst\n"})
                        : run(std::vector<std::string>{"--copy", "src", "-o", "dst"} + row.args, with());
        EXPECT_EQ(r.exit_code(), 0) << row.what << r.err;
        EXPECT_TRUE(r.said(row.log)) << row.what << r.err;
        EXPECT_TRUE(read_file(tmp / "dst") == row.after) << row.what;
    }
}

TEST_F(Copy, OntoItselfIsRefusedAndTheSourceKept)
{
    const std::string data = pattern(MiB);
    write_file(tmp / "f", data);
    write_file(tmp / "gw/f", data);
    fs::create_symlink(tmp / "f", tmp / "link");
    struct Row {
        const char *what;
        std::vector<std::string> args;
        std::string input;
    } rows[] = {
        {"default name", {"--copy", "f"}, ""},
        {"through a link", {"--copy", "link", "--dst", "f"}, ""},
        {"at the prompt", {}, "get f\n"},
        {"gateway", gateway + std::vector<std::string>{"--copy", "/f"} + gateway + std::vector<std::string>{"-o", "f"},
         ""},
    };
    for (const Row &row : rows) {
        Options o = with();
        o.input = row.input;
        Outcome r = run(row.args, o);
        if (row.input.empty()) {
            EXPECT_EQ(r.exit_code(), 226) << row.what;
        }
        EXPECT_TRUE(r.said("vaultioctl: source and destination are the same file")) << row.what << r.err;
        EXPECT_TRUE(read_file(tmp / "f") == data && read_file(tmp / "gw/f") == data) << row.what;
    }
}

// At the prompt a get or a put from local storage is checked against its
// own source, and not against an earlier command's.
TEST_F(Copy, AtThePromptEachCopyIsCheckedAgainstItsOwnSource)
{
    write_file(tmp / "s.vlt", pattern(4096));
    write_file(tmp / "s.vlt.1", pattern(4096) + "1");
    const std::string refusal = "vaultioctl: refused the destination 's.vlt.1': it is volume 1 of the copy's source";
    const struct {
        const char *input;
        std::string said;
        bool kept;  // s.vlt.1 unchanged
    } rows[] = {
        {"get s.vlt s.vlt.1\n", refusal, true},
        {"put s.vlt s.vlt.1\n", refusal, true},
        {"get s.vlt x.bin\nput x.bin s.vlt.1\n", "vaultioctl: Copied 'x.bin' to 's.vlt.1' successfully", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.input);
        write_file(tmp / "s.vlt.1", pattern(4096) + "1");
        Options o = with();
        o.input = row.input;
        Outcome r = run({}, o);
        EXPECT_TRUE(r.said(row.said)) << r.err;
        EXPECT_EQ(read_file(tmp / "s.vlt.1") == pattern(4096) + "1", row.kept);
    }
}

// Every output of a copy (its destination, the log, each log rotation
// name, the metrics file) onto a file of the source read as an archive, or
// the log onto the destination, named every way (the source named through
// a hard link in another folder too), with and without the
// size limit layer: refused before anything is opened for writing, every
// file's type, links and bytes unchanged.
TEST_F(Copy, OutputsOntoTheSourceArchiveOrEachOtherAreRefused)
{
    for (const char *name : {"s.vlt", "s.vlt.1", "s.vlt.pcache", "s.vlt.1.pcache"})
        write_file(tmp / name, pattern(4096) + name);
    fs::create_symlink("s.vlt", tmp / "link.vlt");
    fs::create_hard_link(tmp / "s.vlt", tmp / "hard.vlt");
    fs::create_directory(tmp / "sub");
    fs::create_hard_link(tmp / "s.vlt", tmp / "sub/h.vlt");  // its volumes lie beside the other name
    write_file(tmp / "d.bin", "an older copy");
    auto at = [&](const char *name) { return (tmp / name).string(); };
    const std::string source = "of the copy's source";
    const struct {
        std::string src, out, why;
    } names[] = {
        {"s.vlt", at("s.vlt"), "it is volume 0 " + source},
        {"s.vlt", "./s.vlt", "it is volume 0 " + source},
        {"s.vlt", at("link.vlt"), "it is volume 0 " + source},
        {"s.vlt", at("hard.vlt"), "it is volume 0 " + source},
        {"s.vlt", at("s.vlt.1"), "it is volume 1 " + source},
        {"s.vlt", at("s.vlt.pcache"), "it is the page cache file of volume 0 " + source},
        {"s.vlt", at("s.vlt.1.pcache"), "it is the page cache file of volume 1 " + source},
        {"s.vlt", at("s.vlt.3"), "it is a name the further volumes " + source + " take"},
        {"link.vlt", at("s.vlt.1"), "it is volume 1 " + source},
        {"hard.vlt", at("s.vlt.pcache"), "it is the page cache file of volume 0 " + source},
        {"sub/h.vlt", at("s.vlt.1"), "it is volume 1 " + source},
        {"sub/h.vlt", at("s.vlt.3"), "it is a name the further volumes " + source + " take"},
    };
    const struct {
        const char *what;
        std::function<std::vector<std::string>(const std::string &src, const std::string &out)> args;
        int exit_code;
        std::string said;  // before the path
        std::string after;
    } outputs[] = {
        {"destination", [](auto &src, auto &out) { return std::vector<std::string>{"--copy", src, "--dst", out}; },
         226, "vaultioctl: refused the destination '", "': "},
        {"log",
         [&](auto &src, auto &out) {
             return std::vector<std::string>{"-L", out, "--copy", src, "--dst", at("d.bin")};
         },
         255, "Cannot open log file ", ": "},
        {"metrics",
         [&](auto &src, auto &out) {
             return std::vector<std::string>{"--prometheus-log", out, "--copy", src, "--dst", at("new.bin")};
         },
         0, "vaultioctl: refused the metrics file '", "': "},
    };
    const std::vector<std::string> io_options[] = {{}, {"--nospace-emulate", "1G"}};
    const auto whole = vault_test::tree_state(tmp.path());
    int rows = 0, refused = 0;
    for (const auto &io : io_options)
        for (const auto &o : outputs)
            for (const auto &n : names) {
                const std::vector<std::string> args = io + o.args(n.src, n.out);
                SCOPED_TRACE(vault_test::args_text(args));
                rows++;
                Outcome r = run(args, with());
                const bool code = r.exit_code() == o.exit_code;
                EXPECT_TRUE(code) << r.exit_code() << r.err;
                // A destination that is the source itself meets the older check first.
                const bool said = r.said(o.said + n.out + o.after + n.why) ||
                                  (o.exit_code == 226 && r.said("vaultioctl: source and destination are the same file"));
                EXPECT_TRUE(said) << r.err;
                const std::string changed = vault_test::changed_entries(whole, vault_test::tree_state(tmp.path()));
                EXPECT_EQ(changed, "");
                refused += code && said && changed.empty();
                fs::remove(tmp / "new.bin");
            }
    EXPECT_EQ(refused, rows);

    // The log onto the destination, or rotated onto a file of the source.
    const struct {
        std::vector<std::string> args;
        std::string said;
    } more[] = {
        {{"-L", at("d.bin"), "--copy", "s.vlt", "--dst", at("d.bin")},
         "Cannot open log file " + at("d.bin") + ": it is the copy's destination"},
        {{"-L", "e.bin", "--copy", "s.vlt", "--dst", "e.bin"}, "Cannot open log file e.bin: it is the copy's destination"},
        {{"-L", at("s.vlt"), "-R", "2x100", "--copy", "link.vlt", "--dst", at("d.bin")},
         "Cannot open log file " + at("s.vlt") + ": it is volume 0 " + source},
        {{"-L", at("s"), "-R", "2x100", "--copy", "s.vlt", "--dst", at("d.bin")}, ""},
    };
    write_file(tmp / "s", "");
    fs::create_symlink("s.vlt", tmp / "s.1");
    const auto with_log = vault_test::tree_state(tmp.path());
    for (const auto &m : more) {
        SCOPED_TRACE(vault_test::args_text(m.args));
        Outcome r = run(m.args, with());
        EXPECT_EQ(r.exit_code(), 255) << r.err;
        EXPECT_TRUE(r.said(m.said.empty() ? "its rotation name '" + at("s") + ".1': it is volume 0 " + source : m.said))
            << r.err;
        EXPECT_EQ(vault_test::changed_entries(with_log, vault_test::tree_state(tmp.path())), "");
        EXPECT_FALSE(fs::exists(tmp / "e.bin"));
    }
}

TEST_F(Copy, BadInputEndsWithItsCode)
{
    write_file(tmp / "src", "data");
    struct Row {
        std::vector<std::string> args;
        int status;
        const char *log;
    } rows[] = {
        {{"--copy", "missing"}, 248, "vaultioctl: Failed to open 'missing' for read: -8 nothing found"},
        {{"--copy", "src", "--dst", "nowhere/dst"}, 248, "vaultioctl: Failed to open 'nowhere/dst' for write: -8"},
        {{"--copy", "src", "--dst", "dst", "--size", "-5"}, 226, "vaultioctl: Invalid size '-5'"},
        {{"--copy", "dir/"}, 255, "ERROR: Specify destination file name"},
        {{"--copy", "src", "--s3", "root=/nowhere", "--dst", "obj"}, 0,
         "Object storage options are ignored by copies: the destination is written to the local file system"},
    };
    for (const Row &row : rows) {
        Outcome r = run(row.args, with());
        EXPECT_EQ(r.exit_code(), row.status) << row.log;
        EXPECT_TRUE(r.said(row.log)) << r.err;
    }
    EXPECT_EQ(read_file(tmp / "obj"), "data");
}

TEST_F(Copy, WriteFailureEndsTheCopyAtItsTrueSize)
{
    // Chunks may go out together: the copy is cut back to the first one that
    // failed, wherever the fault fell in it.
    const std::string src = pattern(64 * MiB, 8);
    write_file(tmp / "src", src);
    Outcome r = run(std::vector<std::string>{"--copy", "src"} + gateway + std::vector<std::string>{"--dst", "/dst"},
                    with({{"CIRRO_STANDIN_FAULTS", "pwrite@41943041:-3"}, {"CIRRO_STANDIN_FEATURES", "0"}}));
    EXPECT_EQ(r.exit_code(), 253) << r.err;
    unsigned length = 0;
    unsigned long long at = 0, left = 0;
    const size_t failed = r.err.find("vaultioctl: Failed to write ");
    ASSERT_NE(failed, std::string::npos) << r.err;
    ASSERT_EQ(sscanf(r.err.c_str() + failed, "vaultioctl: Failed to write %u bytes @ %llu to /dst: -3", &length, &at), 2)
        << r.err;
    EXPECT_TRUE(at <= 40 * MiB && at + length > 40 * MiB) << r.err;
    const size_t incomplete = r.err.find("vaultioctl: Copy of 'src' failed: -3 input/output error, '/dst' is left incomplete at ");
    ASSERT_NE(incomplete, std::string::npos) << r.err;
    ASSERT_EQ(sscanf(r.err.c_str() + incomplete + 86, "%llu bytes", &left), 1) << r.err;
    EXPECT_EQ(left, at) << r.err;
    EXPECT_TRUE(read_file(tmp / "gw/dst") == src.substr(0, left));
}

TEST_F(Copy, ReadFailureEndsTheCopyAtItsTrueSize)
{
    const std::string src = pattern(64 * MiB);
    write_file(tmp / "gw/src", src);
    Outcome r = run(gateway + std::vector<std::string>{"--copy", "/src", "--dst", "dst"},
                    with({{"CIRRO_STANDIN_FAULTS", "pread@41943040:-3"}}));
    EXPECT_EQ(r.exit_code(), 253) << r.err;
    EXPECT_TRUE(r.said("vaultioctl: Failed to read 4194304 bytes @ 41943040 from '/src': -3")) << r.err;
    EXPECT_TRUE(r.said("vaultioctl: Copy of '/src' failed: -3 input/output error, 'dst' is left incomplete at "
                       "41943040 bytes"))
        << r.err;
    EXPECT_EQ(fs::file_size(tmp / "dst"), 40 * MiB);
    EXPECT_TRUE(read_file(tmp / "dst") == src.substr(0, 40 * MiB));
}

// A copy stopped mid-way by a signal: the read at 40 MiB stalls so that the
// signal lands while chunks are in flight.
struct Interrupt {
    int signo;
};

class CopyInterrupted : public Copy, public ::testing::WithParamInterface<Interrupt> {};

TEST_P(CopyInterrupted, ContinueFinishesReadingOnlyTheRest)
{
    const std::string src = pattern(64 * MiB, 7);
    write_file(tmp / "gw/src", src);
    const std::vector<std::string> args = gateway + std::vector<std::string>{"--copy", "/src", "--dst", "dst"};
    {
        Tool t(args + std::vector<std::string>{"--show-progress"},
               with({{"CIRRO_STANDIN_FAULTS", "pread@41943040:0:1500"}}));
        ASSERT_TRUE(t.wait_for_output("{\"pos\": 33554432, \"size\": 67108864}"));
        t.kill(GetParam().signo);
        Outcome r = t.finish();
        EXPECT_EQ(r.term_signal(), GetParam().signo);
        if (GetParam().signo == SIGINT) {
            EXPECT_TRUE(r.said("Interrupted by SIGINT")) << r.err;
            EXPECT_TRUE(r.said("vaultioctl: Copy of '/src' failed: -5012 cancelled, ")) << r.err;
            EXPECT_FALSE(r.said("unknown error")) << r.err;
        }
    }
    const uint64_t have = fs::file_size(tmp / "dst");
    ASSERT_GT(have, 0u);
    ASSERT_LT(have, src.size());
    EXPECT_TRUE(read_file(tmp / "dst") == src.substr(0, have));

    Outcome r = run(args + std::vector<std::string>{"--continue", "-d", "7"}, with());
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(r.said("vaultioctl: Will continue writing to 'dst' at " + std::to_string(have))) << r.err;
    EXPECT_TRUE(read_file(tmp / "dst") == src);
    EXPECT_EQ(client_reads(r.err), std::vector<uint64_t>{src.size() - have});
}

INSTANTIATE_TEST_SUITE_P(Signals, CopyInterrupted, ::testing::Values(Interrupt{SIGKILL}, Interrupt{SIGINT}),
                         [](const auto &info) { return info.param.signo == SIGKILL ? "sigkill" : "sigint"; });

TEST_F(Copy, GatewayRollbackIsConfirmedAndTheCopyGoesOnFromWhatItKept)
{
    const std::string src = pattern(20 * MiB, 3);
    write_file(tmp / "src", src);
    write_file(tmp / "gw/dst", src.substr(0, 8 * MiB));
    Outcome r = run(std::vector<std::string>{"--copy", "src"} + gateway +
                        std::vector<std::string>{"--dst", "/dst", "--continue"},
                    with({{"CIRRO_STANDIN_FAULTS", "sync:1:-60"}}));
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(r.said("vaultioctl: Will continue writing to '/dst' at 8388608")) << r.err;
    EXPECT_TRUE(r.said("cirro: file rolled back to 8388608 bytes")) << r.err;
    EXPECT_TRUE(r.said("vaultioctl: '/dst' rolled back to 8388608, copying again from there")) << r.err;
    EXPECT_TRUE(r.said("vaultioctl: Copied 'src' to '/dst' successfully")) << r.err;
    EXPECT_TRUE(read_file(tmp / "gw/dst") == src);
}

TEST_F(Copy, GatewaySourceIsReadThroughItsAllocationMap)
{
    const uint64_t size = 64 * MiB;
    write_sparse(tmp / "gw/src", size, {{0, pattern(MiB, 4)}, {40 * MiB, pattern(MiB, 5)}});
    Outcome r = run(gateway + std::vector<std::string>{"--copy", "/src", "--dst", "dst", "-d", "7"}, with());
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(same_bytes(tmp / "gw/src", tmp / "dst"));
    EXPECT_LE(allocated(tmp / "dst"), allocated(tmp / "gw/src") + 64 * 1024);
    std::vector<uint64_t> reads = client_reads(r.err);
    ASSERT_EQ(reads.size(), 1u) << r.err;
    EXPECT_LE(reads[0], allocated(tmp / "gw/src")) << "holes are not read";
}

TEST_F(Copy, GatewayReadsSpreadOverSeveralClients)
{
    const std::string src = pattern(16 * MiB + 100, 6);
    write_file(tmp / "gw/src", src);
    const std::vector<std::string> args =
        gateway + std::vector<std::string>{"--copy", "/src", "--dst", "dst", "-N", "4", "-d", "7"};
    Outcome r = run(args, with({{"CIRRO_STANDIN_FEATURES", "1"}}));
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(r.said("Using 4 clients for file transfer")) << r.err;
    EXPECT_TRUE(read_file(tmp / "dst") == src);
    std::vector<uint64_t> reads = client_reads(r.err);
    ASSERT_EQ(reads.size(), 4u) << r.err;
    EXPECT_EQ(reads[0] + reads[1] + reads[2] + reads[3], src.size());

    // A client that reports it needs no others reads alone.
    Outcome single = run(args, with());
    EXPECT_FALSE(single.said("Using 4 clients")) << single.err;
    EXPECT_EQ(client_reads(single.err).size(), 1u) << single.err;
}

}  // namespace
