// vaultctl's archive-level commands as a process on archives in a temporary
// directory: progress output, listing the archives of a directory, the
// storage check, disk usage, removal, page validation and dumps, header
// dumps, the search for the last good state and the refusals of bad input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quillon.h"
#include "support/vaultctl_process.h"

namespace {

using namespace vaultctl_test;

constexpr uint32_t kPage = 4096;
constexpr uint32_t kMagic = 0x31475051;

// Kind of the page at off of an archive file's bytes; 0 when it carries no
// page header.
unsigned page_kind(const std::string &bytes, size_t off)
{
    uint32_t magic = 0;
    std::memcpy(&magic, bytes.data() + off, 4);
    return magic == kMagic ? static_cast<uint8_t>(bytes[off + 4]) : 0;
}

// Offsets of the pages of a kind, in file order.
std::vector<size_t> pages_of_kind(const std::string &bytes, unsigned kind)
{
    std::vector<size_t> found;
    for (size_t off = 0; off + kPage <= bytes.size(); off += kPage)
        if (page_kind(bytes, off) == kind)
            found.push_back(off);
    return found;
}

int count_lines(const std::string &text, const std::regex &re)
{
    int n = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        if (std::regex_match(text.substr(start, end - start), re))
            n++;
        start = end + 1;
    }
    return n;
}

const std::regex percent_line(R"( *\d+\.\d%)");
const std::regex read_line(R"(vaultctl: read: *\d+, written: *\d+, *\d+\.\d%)");

class VaultctlLevel : public ::testing::Test {
protected:
    TempDir dir;

    std::string path(const std::string &name) const { return (dir / name).string(); }

    Outcome vaultctl(const std::vector<std::string> &args) const { return run(args, Options(dir.path())); }

    // Builds an archive in the temporary directory from a fixture script.
    void build(const std::string &name, const std::string &script) const
    {
        ar_io_local_dir_params params{};
        ar_io_dir *d = nullptr;
        ASSERT_EQ(ar_io_open_local_dir(dir.path().c_str(), &params, &d, nullptr), 0);
        EXPECT_EQ(ar_fixture_build(d, name.c_str(), script.c_str(), nullptr), 0) << script;
        ar_io_dir_put(d);
    }

    // Changes one byte of a file in place.
    void flip(const std::string &name, size_t off) const
    {
        std::string bytes = read_file(path(name));
        ASSERT_LT(off, bytes.size());
        bytes[off] = static_cast<char>(bytes[off] ^ 0x5a);
        write_file(path(name), bytes);
    }

    // One item per run, each run a commit of its own: item i holds
    // 300000 + i bytes of one letter.
    void five_commits(const std::string &name, std::vector<std::string> extra = {}) const
    {
        for (int i = 0; i < 5; i++) {
            std::string item = "item" + std::to_string(i);
            write_file(path(item), std::string(300000 + i, static_cast<char>('a' + i)));
            std::vector<std::string> args{"-f", path(name), "-C", "full", "-p", item, "--src-file", item, "-F"};
            args.insert(args.end(), extra.begin(), extra.end());
            Outcome r = vaultctl(args);
            ASSERT_EQ(r.exit_code(), 0) << r.err;
        }
    }
};

// ---- progress ----

// Runs vaultctl with standard error on a pseudo-terminal: what it wrote
// there, and its exit status (-1 when it did not end in time).
std::pair<std::string, int> run_on_terminal(const std::vector<std::string> &args, const std::string &cwd)
{
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return {"", -1};
    if (pid == 0) {
        // Standard output away from the terminal: only standard error is watched.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        std::vector<char *> argv{const_cast<char *>(VAULTCTL_PATH)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(VAULTCTL_PATH, argv.data());
        _exit(127);
    }
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;  // the child closed the terminal
            seen.append(buf, static_cast<size_t>(n));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    return {seen, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class VaultctlProgress : public VaultctlLevel {
protected:
    void SetUp() override { build("big.vlt", "slice full\nput big 67108864 7\nfinish\ncommit\n"); }
};

TEST_F(VaultctlProgress, OutputFollowsQuietLevelAndLogFile)
{
    struct Case {
        std::vector<std::string> options;
        int percent_lines;  // -1: some
        bool read_lines;
        bool in_log;
    } cases[] = {
        {{"-q"}, 0, false, false},
        {{}, 0, true, false},
        {{"-L", "run.log"}, -1, false, true},
        {{"-d", "1"}, -1, false, false},
    };
    for (const Case &c : cases) {
        std::filesystem::remove(path("run.log"));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-f", "big.vlt", "--validate-pages"});
        Outcome r = vaultctl(args);
        SCOPED_TRACE(args.size() > 3 ? args[0] : "default");
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        int percents = count_lines(r.err, percent_line);
        if (c.percent_lines < 0) {
            EXPECT_GE(percents, 2) << r.err;
            // Standard error is no terminal here: one line per report.
            EXPECT_EQ(r.err.find('\r'), std::string::npos);
            EXPECT_NE(r.err.find("100.0%\n"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(percents, c.percent_lines) << r.err;
        }
        EXPECT_EQ(count_lines(r.err, read_line) > 0, c.read_lines) << r.err;
        if (c.options.empty()) {
            EXPECT_NE(r.err.find(", 100.0%\n"), std::string::npos) << r.err;
        }
        std::string log = read_file(path("run.log"));
        EXPECT_EQ(log.find("vaultctl: read:") != std::string::npos, c.in_log) << log;
        if (c.options.size() == 1) {  // -q: nothing at all
            EXPECT_EQ(r.err.find('%'), std::string::npos) << r.err;
        }
    }
}

TEST_F(VaultctlProgress, TerminalGetsCarriageReturns)
{
    auto [seen, status] = run_on_terminal({"-d", "1", "-f", "big.vlt", "--validate-pages"}, dir.path().string());
    ASSERT_EQ(status, 0) << seen;
    // The terminal turns "\n" into "\r\n"; reports end in a bare "\r".
    EXPECT_NE(seen.find("%\r"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("%\r\n"), std::string::npos) << seen;
    size_t last = seen.rfind('%');
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(seen.substr(last - 5, 7), "100.0%\r") << seen;
}

// ---- listing and storage check ----

TEST_F(VaultctlLevel, ListArchivesSkipsVolumesAndSideFiles)
{
    std::filesystem::create_directory(path("d"));
    std::filesystem::create_directory(path("empty"));
    write_file(path("big"), std::string(3u << 20, 'z'));
    // A second volume of a.vlt, made by a split size.
    Outcome put = vaultctl({"-f", "d/a.vlt", "--split", "1M", "-C", "full", "-p", "x", "--src-file", "big", "-F"});
    ASSERT_EQ(put.exit_code(), 0) << put.err;
    ASSERT_TRUE(std::filesystem::exists(path("d/a.vlt.1")));
    build("d/b.vlt", "slice full\nput y 5000\nfinish\ncommit\n");
    write_file(path("d/a.vlt.pcache"), std::string(2 * kPage, 'p'));
    write_file(path("d/notes.txt"), "not an archive");

    Outcome list = vaultctl({"--list-archives", path("d")});
    ASSERT_EQ(list.exit_code(), 0) << list.err;
    EXPECT_TRUE(list.said("List of archives in " + path("d") + ":")) << list.err;
    EXPECT_TRUE(list.said("  a.vlt\n") && list.said("  b.vlt\n")) << list.err;
    EXPECT_FALSE(list.said("a.vlt.1") || list.said("pcache") || list.said("notes")) << list.err;
    EXPECT_TRUE(list.said("Total: 2")) << list.err;

    Outcome empty = vaultctl({"--list-archives", path("empty")});
    EXPECT_EQ(empty.exit_code(), 0) << empty.err;
    EXPECT_TRUE(empty.said("Total: 0")) << empty.err;

    Outcome missing = vaultctl({"--list-archives", path("nowhere")});
    EXPECT_TRUE(missing.said("open_dir(" + path("nowhere") + ") failed: ")) << missing.err;
    // The opener's own line comes first; the command's line, last, names
    // the result.
    std::regex failed(R"(failed: (-\d+))");
    int code = 0;
    for (auto it = std::sregex_iterator(missing.err.begin(), missing.err.end(), failed); it != std::sregex_iterator();
         ++it)
        code = std::stoi((*it)[1]);
    EXPECT_EQ(missing.exit_code(), code & 0xFF) << missing.err;
    EXPECT_NE(missing.exit_code(), 0);
}

TEST_F(VaultctlLevel, StorageCheckWithoutArchive)
{
    std::filesystem::create_directory(path("root"));
    Outcome ok = vaultctl({"--s3", "root=" + path("root")});
    EXPECT_EQ(ok.exit_code(), 0) << ok.err;
    EXPECT_TRUE(ok.said("vaultctl: no command specified")) << ok.err;

    write_file(path("plain"), "a file, not a directory");
    Outcome bad = vaultctl({"--s3", "root=" + path("plain")});
    EXPECT_EQ(bad.exit_code(), AR_ENOTDIR & 0xFF) << bad.err;
    EXPECT_FALSE(bad.said("no command specified")) << bad.err;

    Outcome none = vaultctl({});
    EXPECT_EQ(none.exit_code(), 255);
    EXPECT_TRUE(none.said("Specify an input file (-f)")) << none.err;
}

// ---- disk usage and removal ----

struct Usage {
    unsigned long long size = 0, allocated = 0;
    unsigned volumes = 0, failed = 0;
    int rc = 1;
};

Usage parse_usage(const std::string &out)
{
    Usage u;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m,
                                  std::regex("\\{\n\t\"total_size\": (\\d+),\n\t\"total_allocated_size\": (\\d+),\n\t"
                                             "\"nr_volumes\": (\\d+),\n\t\"nr_stat_failed\": (\\d+),\n\t\"rc\": "
                                             "(-?\\d+)\n\\}\n")))
        << out;
    if (m.size() == 6)
        u = {std::stoull(m[1]), std::stoull(m[2]), static_cast<unsigned>(std::stoul(m[3])),
             static_cast<unsigned>(std::stoul(m[4])), std::stoi(m[5])};
    return u;
}

TEST_F(VaultctlLevel, DiskUsageSumsVolumesAndAllocatedBlocks)
{
    write_file(path("big"), std::string(5u << 20, 'q'));
    Outcome put = vaultctl({"-f", "a.vlt", "--split", "2M", "-C", "full", "-p", "x", "--src-file", "big", "-F"});
    ASSERT_EQ(put.exit_code(), 0) << put.err;
    unsigned long long size = 0, blocks = 0;
    unsigned volumes = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
        std::string n = e.path().filename().string();
        if (n != "a.vlt" && n.rfind("a.vlt.", 0) != 0)
            continue;
        struct stat st {};
        ASSERT_EQ(stat(e.path().c_str(), &st), 0);
        size += static_cast<unsigned long long>(st.st_size);
        blocks += static_cast<unsigned long long>(st.st_blocks) * 512;
        volumes++;
    }
    ASSERT_GE(volumes, 2u);
    Outcome du = vaultctl({"--archive-du", "a.vlt"});
    ASSERT_EQ(du.exit_code(), 0) << du.err;
    Usage u = parse_usage(du.out);
    EXPECT_EQ(u.size, size);
    EXPECT_EQ(u.allocated, blocks);
    EXPECT_EQ(u.volumes, volumes);
    EXPECT_EQ(u.failed, 0u);
    EXPECT_EQ(u.rc, 0);

    // Holes in a volume: fewer bytes allocated than its size.
    int fd = open(path("a.vlt.1").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 1 << 20), 0);
    close(fd);
    Usage holed = parse_usage(vaultctl({"--archive-du", "a.vlt"}).out);
    EXPECT_EQ(holed.size, size);
    EXPECT_LE(holed.allocated + (1u << 20), blocks);

    Outcome missing = vaultctl({"--archive-du", "nothing.vlt"});
    Usage none = parse_usage(missing.out);
    EXPECT_LT(none.rc, 0);
    EXPECT_EQ(missing.exit_code(), none.rc & 0xFF);
    EXPECT_EQ(none.volumes, 0u);
}

TEST_F(VaultctlLevel, RemoveTakesEveryVolumeUnlessHeld)
{
    write_file(path("big"), std::string(3u << 20, 'r'));
    Outcome put = vaultctl(
        {"-f", "a.vlt", "--split", "1M", "--cache-write", "-C", "full", "-p", "x", "--src-file", "big", "-F"});
    ASSERT_EQ(put.exit_code(), 0) << put.err;
    ASSERT_TRUE(std::filesystem::exists(path("a.vlt.1")));
    ASSERT_TRUE(std::filesystem::exists(path("a.vlt.pcache")));
    build("b.vlt", "slice full\nput y 5000\nfinish\ncommit\n");

    {
        // A writer holds the archive open for a while.
        Child holder({"-f", path("a.vlt"), "-m", "rewrite", "-d", "7", "--sleep", "5"}, Options(dir.path()));
        ASSERT_TRUE(holder.wait_for_err("sleep", 20000)) << holder.seen().err;
        Outcome refused = vaultctl({"--archive-rm", "a.vlt"});
        EXPECT_NE(refused.exit_code(), 0) << refused.err;
        EXPECT_TRUE(std::filesystem::exists(path("a.vlt")));
        EXPECT_TRUE(std::filesystem::exists(path("a.vlt.1")));
        holder.signal(SIGINT);
        holder.finish_within(20000);
    }

    // A file that only follows the volumes' names is not one of them.
    int volumes = 1;
    while (std::filesystem::exists(path("a.vlt." + std::to_string(volumes))))
        volumes++;
    const std::string next = "a.vlt." + std::to_string(volumes);
    write_file(path(next), "not a volume");

    Outcome rm = vaultctl({"--archive-rm", "a.vlt"});
    ASSERT_EQ(rm.exit_code(), 0) << rm.err;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
        std::string n = e.path().filename().string();
        EXPECT_TRUE(n == next || (n != "a.vlt" && !std::regex_match(n, std::regex(R"(a\.vlt\.\d+)")))) << n;
    }
    EXPECT_TRUE(std::filesystem::exists(path(next)));
    EXPECT_TRUE(std::filesystem::exists(path("b.vlt")));
    EXPECT_FALSE(std::filesystem::exists(path("a.vlt.pcache")));  // the archive's page cache goes with it
    EXPECT_TRUE(std::filesystem::exists(path("big")));

    // A removal run with the cache writer on leaves no cache of a cache.
    Outcome again = vaultctl(
        {"-f", "c.vlt", "--split", "1M", "--cache-write=1", "-C", "full", "-p", "x", "--src-file", "big", "-F"});
    ASSERT_EQ(again.exit_code(), 0) << again.err;
    Outcome cached_rm = vaultctl({"--cache-write=1", "--archive-rm", "c.vlt"});
    ASSERT_EQ(cached_rm.exit_code(), 0) << cached_rm.err;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("c.vlt")) << e.path();
}

// Removal takes only an archive of this library (or one whose creation
// stopped before its first commit), under the name given: a symbolic link
// goes, the archive it leads to stays.  Volume 0 named through another of
// its hard links, or through a mount, takes only data volumes that hold
// the archive's segments where its segment map places them, or, where the
// map places nothing, no data; a mount point is never removed.  A refusal
// says why.
TEST_F(VaultctlLevel, RemoveRefusesWhatIsNoArchive)
{
    write_file(path("notes.txt"), "a text file\n");
    build("doc.txt", "slice full\nput y 5000\nfinish\ncommit\n");
    write_file(path("doc.txt.1"), "an unrelated file\n");
    write_file(path("zeros.vlt"), std::string(3 * kPage, '\0'));  // creation cut short
    write_file(path("empty.vlt"), "");
    auto kStoppedCreation = [](const std::string &name) {
        return "removed '" + name + "': an archive whose creation stopped before its first commit";
    };
    build("kept.vlt", "slice full\nput y 5000\nfinish\ncommit\n");
    write_file(path("x"), std::string(300000, 'e'));
    Outcome put = vaultctl({"-f", "e.vlt", "-P", "secret", "--split", "65536", "-C", "full", "-p", "x", "--src-file",
                            "x", "-F"});
    ASSERT_EQ(put.exit_code(), 0) << put.err;
    int encrypted_volumes = 1;
    while (std::filesystem::exists(path("e.vlt." + std::to_string(encrypted_volumes))))
        encrypted_volumes++;
    ASSERT_GE(encrypted_volumes, 2);
    const std::string after_encrypted = "e.vlt." + std::to_string(encrypted_volumes);
    write_file(path(after_encrypted), "an unrelated file\n");
    // Bytes that do not compress: four volumes.
    std::string noise(1200000, '\0');
    uint32_t seed = 12345;
    for (char &c : noise)
        c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    write_file(path("r.bin"), noise);
    Outcome split = vaultctl({"-f", "rl.vlt", "--split", "65536", "--cache-write=1", "-C", "full", "-p", "x",
                              "--src-file", "r.bin", "-F"});
    ASSERT_EQ(split.exit_code(), 0) << split.err;
    ASSERT_TRUE(std::filesystem::exists(path("rl.vlt.1")) && std::filesystem::exists(path("rl.vlt.1.pcache")));
    std::filesystem::create_symlink("rl.vlt", path("lrl.vlt"));
    // At the link's own volume names: another archive and a user's file.
    Outcome other = vaultctl({"-q", "-f", "lrl.vlt.1", "-m", "rewrite", "-C", "full", "-p", "other", "--src-file",
                              "notes.txt", "-F"});
    ASSERT_EQ(other.exit_code(), 0) << other.err;
    write_file(path("lrl.vlt.2"), "a user's file\n");
    std::vector<std::string> whole_split{"lrl.vlt.1", "lrl.vlt.2"};
    for (int vol = 0; vol < 4; vol++) {
        const std::string volume = vol ? "rl.vlt." + std::to_string(vol) : "rl.vlt";
        whole_split.insert(whole_split.end(), {volume, volume + ".pcache"});
    }
    ASSERT_TRUE(std::filesystem::exists(path("rl.vlt.3")) && !std::filesystem::exists(path("rl.vlt.4")));
    // A link among the folders of the path leads to the archive itself.
    std::filesystem::create_directory(path("d"));
    Outcome in_folder = vaultctl({"-f", "d/f.vlt", "--split", "65536", "--cache-write=1", "-C", "full", "-p", "x",
                                  "--src-file", "r.bin", "-F"});
    ASSERT_EQ(in_folder.exit_code(), 0) << in_folder.err;
    ASSERT_TRUE(std::filesystem::exists(path("d/f.vlt.3.pcache")));
    std::filesystem::create_symlink("d", path("dl"));
    // A five-volume archive; hard links of its volume 0 in this folder and
    // in another, whose own volume names hold another archive, a user's
    // text, an empty file and a data volume of the archive that is not the
    // one at that number.
    write_file(path("r3.bin"), vault_test::random_bytes(3000000, 7));
    Outcome five = vaultctl({"-f", "v5.vlt", "--split", "1M", "-C", "full", "-p", "x", "--src-file", "r3.bin", "-F"});
    ASSERT_EQ(five.exit_code(), 0) << five.err;
    ASSERT_TRUE(std::filesystem::exists(path("v5.vlt.4")) && !std::filesystem::exists(path("v5.vlt.5")));
    std::vector<std::string> whole_five;
    for (int vol = 0; vol < 5; vol++)
        whole_five.push_back(vol ? "v5.vlt." + std::to_string(vol) : "v5.vlt");
    std::filesystem::create_directory(path("o"));
    for (const std::string &link : std::vector<std::string>{"N.vlt", "o/N.vlt", "B.vlt"}) {
        if (link == "B.vlt")
            write_file(path(link), "a text file\n");  // v5.vlt is bind-mounted over it below
        else
            std::filesystem::create_hard_link(path("v5.vlt"), path(link));
        std::filesystem::copy_file(path("kept.vlt"), path(link + ".1"));
        write_file(path(link + ".2"), "a user's file\n");
    }
    write_file(path("N.vlt.3"), "");
    std::filesystem::copy_file(path("v5.vlt.2"), path("o/N.vlt.3"));
    auto refused_as = [](const std::string &file, int vol) {
        return "'" + file + "' is not shown to be volume " + std::to_string(vol) + " of the archive: ";
    };
    // The whole archive hard-linked volume by volume into another folder:
    // the links go, the archive stays.  An empty file past the count is
    // what a writer leaves, but nothing shows it is this archive's: it stays.
    std::filesystem::create_directory(path("w"));
    for (const std::string &volume : whole_split)
        if (volume.starts_with("rl.vlt"))
            std::filesystem::create_hard_link(path(volume), path("w/" + volume));
    write_file(path("w/rl.vlt.4"), "");
    // An archive whose data volumes the engine punched where their freed
    // segments lay: the last begins with a hole, and the map places one
    // segment in it further on.  Hard-linked volume by volume it goes; with
    // a file of that size but only a hole at the last one's name, nothing
    // goes.
    write_file(path("y.txt"), "a small item\n");
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-C", "full", "-p", "x", "--src-file", "r3.bin", "-F"},
          {"-C", "full", "-p", "y", "--src-file", "y.txt", "-F"},
          {"-m", "rewrite", "--slice-rm", "1"},
          {"-m", "rewrite", "--commit", "--commit"},
          {"-m", "rewrite", "--resparse"}}) {
        args.insert(args.begin(), {"-q", "-f", "eh.vlt", "--split", "1M"});
        Outcome r = vaultctl(args);
        ASSERT_EQ(r.exit_code(), 0) << args.back() << ": " << r.err;
    }
    const std::string last_volume = read_file(path("eh.vlt.4"));
    ASSERT_TRUE(!std::filesystem::exists(path("eh.vlt.5")) && last_volume.size() > 2 * kPage &&
                last_volume.substr(0, kPage) == std::string(kPage, '\0') &&
                last_volume.find_first_not_of('\0') != std::string::npos);
    std::filesystem::create_directory(path("wh"));
    std::filesystem::create_directory(path("z"));
    for (int vol = 0; vol < 5; vol++) {
        const std::string volume = vol ? "eh.vlt." + std::to_string(vol) : "eh.vlt";
        std::filesystem::create_hard_link(path(volume), path("wh/" + volume));
        if (vol < 4)
            std::filesystem::create_hard_link(path(volume), path("z/" + volume));
    }
    write_file(path("z/eh.vlt.4"), "");
    std::filesystem::resize_file(path("z/eh.vlt.4"), last_volume.size());
    // A hole punched where a data volume begins: its own name still takes
    // it whole.
    Outcome holed = vaultctl({"-f", "ph.vlt", "--split", "1M", "-C", "full", "-p", "x", "--src-file", "r3.bin", "-F"});
    ASSERT_EQ(holed.exit_code(), 0) << holed.err;
    {
        const int fd = open(path("ph.vlt.1").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4 * kPage), 0);
        close(fd);
        ASSERT_EQ(read_file(path("ph.vlt.1")).substr(0, 4 * kPage), std::string(4 * kPage, '\0'));
    }
    // An archive whose first slice was removed: the map places nothing in
    // volumes 1 to 3, which still hold that slice's segments.  Through
    // another hard link such a volume goes only when it holds no data, so
    // a user's text or another archive at its name stays, and so does the
    // whole archive hard-linked volume by volume, by either name.  After
    // the engine punched such volumes (eh.vlt) a user's text stays too.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--split", "1M", "-C", "full", "-p", "A", "--src-file", "r3.bin", "-F"},
          {"-C", "full", "-p", "B", "--src-file", "x", "-F"},
          {"--slice-rm", "1"}}) {
        args.insert(args.begin(), {"-q", "-f", "g.vlt", "-m", "rewrite"});
        Outcome r = vaultctl(args);
        ASSERT_EQ(r.exit_code(), 0) << args.back() << ": " << r.err;
    }
    ASSERT_TRUE(std::filesystem::exists(path("g.vlt.3")) && read_file(path("g.vlt.1")).find_first_not_of('\0') == 0);
    std::vector<std::string> whole_g;
    for (int vol = 0; std::filesystem::exists(path(vol ? "g.vlt." + std::to_string(vol) : "g.vlt")); vol++)
        whole_g.push_back(vol ? "g.vlt." + std::to_string(vol) : "g.vlt");
    std::filesystem::create_directory(path("gw"));
    for (const std::string &volume : whole_g)
        std::filesystem::create_hard_link(path(volume), path("gw/" + volume));
    std::filesystem::create_hard_link(path("g.vlt"), path("S.vlt"));
    write_file(path("S.vlt.1"), "my text\n");
    std::filesystem::create_hard_link(path("g.vlt"), path("o/G.vlt"));
    std::filesystem::copy_file(path("kept.vlt"), path("o/G.vlt.1"));
    std::filesystem::create_hard_link(path("eh.vlt"), path("P.vlt"));
    write_file(path("P.vlt.1"), "my text\n");
    // The page cache and clone writers of a read make no file for a
    // removal, and hide no hole from its check.
    auto with_writers = [](const std::string &name) {
        return std::vector<std::string>{"--cache-write=1", "--clone", "clones", "--archive-rm", name};
    };
    std::filesystem::create_directory(path("clones"));
    std::filesystem::create_directory(path("whc"));
    for (int vol = 0; vol < 5; vol++) {
        const std::string volume = vol ? "eh.vlt." + std::to_string(vol) : "eh.vlt";
        std::filesystem::create_hard_link(path(volume), path("whc/" + volume));
    }
    const std::string placed_nothing = "the archive's segment map places nothing in it, yet it holds data at offset 0";
    // Whole archives hard-linked volume by volume where the map places data
    // in every volume: v5.vlt without page-cache files, and a copy of w/
    // as cp -al makes it, with them.
    std::filesystem::create_directory(path("w5"));
    for (const std::string &volume : whole_five)
        std::filesystem::create_hard_link(path(volume), path("w5/" + volume));
    std::filesystem::copy(path("w"), path("wc"),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::create_hard_links);
    // An encrypted split archive with another hard link: a password given
    // does not reach the removal.
    Outcome sealed = vaultctl({"-f", "es.vlt", "-P", "secret", "--split", "65536", "-C", "full", "-p", "x",
                               "--src-file", "x", "-F"});
    ASSERT_EQ(sealed.exit_code(), 0) << sealed.err;
    ASSERT_TRUE(std::filesystem::exists(path("es.vlt.1")));
    std::filesystem::create_hard_link(path("es.vlt"), path("es2.vlt"));

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::vector<std::string> said;  // in the failure line
        std::vector<std::string> gone, kept;
    } cases[] = {
        {{"--archive-rm", "notes.txt"},
         -5100 & 0xFF,
         {"archive_delete(notes.txt) failed: -5100", "no intact archive header in 12 bytes"},
         {},
         {"notes.txt"}},
        {{"--archive-rm", "doc.txt"}, 0, {}, {"doc.txt"}, {"doc.txt.1"}},
        {{"--archive-rm", "zeros.vlt"}, 0, {kStoppedCreation("zeros.vlt")}, {"zeros.vlt"}, {}},
        {{"--archive-rm", "empty.vlt"}, 0, {kStoppedCreation("empty.vlt")}, {"empty.vlt"}, {}},
        // Without the key the data volumes are those in a row that start
        // with a segment.
        {{"--archive-rm", "e.vlt"}, 0, {}, {"e.vlt", "e.vlt.1"}, {after_encrypted}},
        {{"--archive-rm", "lrl.vlt"}, 0, {}, {"lrl.vlt"}, whole_split},
        {{"--archive-rm", "dl/f.vlt"}, 0, {}, {"d/f.vlt", "d/f.vlt.3", "d/f.vlt.pcache", "d/f.vlt.3.pcache"}, {"dl"}},
        {{"--archive-rm", "N.vlt"},
         AR_EINVAL & 0xFF,
         {"archive_delete(N.vlt) failed: -5099", refused_as("N.vlt.1", 1), refused_as("N.vlt.2", 2),
          refused_as("N.vlt.3", 3) + "it ends before offset ", "nothing removed"},
         {},
         {"N.vlt", "N.vlt.1", "N.vlt.2", "N.vlt.3"}},
        {{"--archive-rm", "./o/N.vlt"},
         AR_EINVAL & 0xFF,
         {refused_as("N.vlt.1", 1), refused_as("N.vlt.2", 2), refused_as("N.vlt.3", 3) + "offset ",
          "nothing removed"},
         {},
         {"o/N.vlt", "o/N.vlt.1", "o/N.vlt.2", "o/N.vlt.3"}},
        {{"--archive-rm", "w/rl.vlt"},
         0,
         {},
         {"w/rl.vlt", "w/rl.vlt.3", "w/rl.vlt.pcache", "w/rl.vlt.3.pcache"},
         {"w/rl.vlt.4"}},
        {{"--archive-rm", "ph.vlt"}, 0, {}, {"ph.vlt", "ph.vlt.1", "ph.vlt.4"}, {}},
        {{"--archive-rm", "S.vlt"},
         AR_EINVAL & 0xFF,
         {"archive_delete(S.vlt) failed: -5099", refused_as("S.vlt.1", 1) + placed_nothing + ": nothing removed"},
         {},
         {"S.vlt", "S.vlt.1"}},
        {with_writers("S.vlt"),
         AR_EINVAL & 0xFF,
         {refused_as("S.vlt.1", 1) + placed_nothing + ": nothing removed"},
         {"S.vlt.pcache", "S.vlt.1.pcache", "clones/S.vlt", "clones/S.vlt.1"},
         {"S.vlt", "S.vlt.1"}},
        {with_writers("whc/eh.vlt"),
         0,
         {},
         {"whc/eh.vlt", "whc/eh.vlt.1", "whc/eh.vlt.4", "clones/eh.vlt"},
         {}},
        {{"--archive-rm", "o/G.vlt"},
         AR_EINVAL & 0xFF,
         {refused_as("G.vlt.1", 1) + placed_nothing, "nothing removed"},
         {},
         {"o/G.vlt", "o/G.vlt.1"}},
        {{"--archive-rm", "P.vlt"}, AR_EINVAL & 0xFF, {refused_as("P.vlt.1", 1) + placed_nothing}, {}, {"P.vlt"}},
        {{"--archive-rm", "gw/g.vlt"},
         AR_EINVAL & 0xFF,
         {refused_as("g.vlt.1", 1) + placed_nothing, refused_as("g.vlt.3", 3) + placed_nothing, "nothing removed"},
         {},
         {"gw/g.vlt", "gw/g.vlt.1", "gw/g.vlt.3"}},
        {{"--archive-rm", "g.vlt"}, AR_EINVAL & 0xFF, {refused_as("g.vlt.1", 1) + placed_nothing}, {}, whole_g},
        {{"--archive-rm", "w5/v5.vlt"}, 0, {}, {"w5/v5.vlt", "w5/v5.vlt.1", "w5/v5.vlt.4"}, {}},
        {{"--archive-rm", "wc/rl.vlt"},
         0,
         {},
         {"wc/rl.vlt", "wc/rl.vlt.3", "wc/rl.vlt.pcache", "wc/rl.vlt.3.pcache"},
         {"wc/rl.vlt.4"}},
        {{"-P", "secret", "--archive-rm", "es.vlt"},
         AR_EINVAL & 0xFF,
         {"'es.vlt.1' is not shown to be volume 1 of the archive; ",
          "the archive is encrypted and no key reaches the removal, so its segment map cannot be read: the other "
          "hard links of 'es.vlt' must go first (rm), then it goes by the name left: nothing removed"},
         {},
         {"es.vlt", "es.vlt.1", "es2.vlt"}},
        {{"--archive-rm", "z/eh.vlt"},
         AR_EINVAL & 0xFF,
         {refused_as("eh.vlt.4", 4) + "offset ", "nothing removed"},
         {},
         {"z/eh.vlt", "z/eh.vlt.1", "z/eh.vlt.4"}},
        {{"--archive-rm", "wh/eh.vlt"}, 0, {}, {"wh/eh.vlt", "wh/eh.vlt.1", "wh/eh.vlt.4"}, {}},
        {{"--archive-rm", "missing.vlt"}, -5001 & 0xFF, {"archive_delete(missing.vlt) failed: -5001"}, {}, {}},
        {{"--nowrite-emulate", "--archive-rm", "kept.vlt"},
         -5008 & 0xFF,
         {"archive_delete(kept.vlt) failed: -5008"},
         {},
         {"kept.vlt"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        Outcome r = vaultctl(c.args);
        EXPECT_EQ(r.exit_code(), c.exit_code) << r.err;
        for (const std::string &text : c.said)
            EXPECT_TRUE(r.said(text)) << r.err;
        for (const std::string &f : c.gone)
            EXPECT_FALSE(std::filesystem::exists(path(f))) << f;
        for (const std::string &f : c.kept)
            EXPECT_TRUE(std::filesystem::exists(path(f))) << f;
    }
    for (const char *archive : {"rl.vlt", "lrl.vlt.1", "v5.vlt", "N.vlt.1", "o/N.vlt.1", "eh.vlt", "g.vlt",
                                "o/G.vlt.1"}) {
        Outcome all = vaultctl({"-f", archive, "--validate-all"});
        EXPECT_EQ(all.exit_code(), 0) << archive << ": " << all.err;
    }
    for (const char *text : {"lrl.vlt.2", "N.vlt.2", "o/N.vlt.2"})
        EXPECT_EQ(read_file(path(text)), "a user's file\n") << text;
    for (const char *text : {"S.vlt.1", "P.vlt.1"})
        EXPECT_EQ(read_file(path(text)), "my text\n") << text;
    EXPECT_EQ(read_file(path("N.vlt.3")), "");
    EXPECT_TRUE(read_file(path("o/N.vlt.3")) == read_file(path("v5.vlt.2")));
    for (const std::string &volume : whole_five)
        EXPECT_TRUE(std::filesystem::exists(path(volume))) << volume;
    EXPECT_TRUE(std::filesystem::is_empty(path("d")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("w")), {}), 1);  // rl.vlt.4
    EXPECT_TRUE(std::filesystem::is_empty(path("wh")));
    EXPECT_TRUE(std::filesystem::is_empty(path("w5")));
    EXPECT_TRUE(std::filesystem::is_empty(path("whc")));
    EXPECT_TRUE(std::filesystem::is_empty(path("clones")));
    // With the other names gone (rm), each archive goes by the one left.
    for (const char *link : {"S.vlt", "o/G.vlt", "es2.vlt"})
        std::filesystem::remove(path(link));
    for (const std::string &volume : whole_g)
        std::filesystem::remove(path("gw/" + volume));
    for (const char *archive : {"g.vlt", "es.vlt"}) {
        Outcome rm = vaultctl({"--archive-rm", archive});
        EXPECT_EQ(rm.exit_code(), 0) << archive << ": " << rm.err;
        EXPECT_FALSE(std::filesystem::exists(path(std::string(archive) + ".1"))) << archive;
    }

    // A file bind-mounted over another name cannot be unlinked and has one
    // link: it is refused for the mount, before anything is removed.  The
    // mount lives in a namespace of the run's own.
    const std::string unshare = "/usr/bin/unshare";
    auto in_own_mounts = [&](const std::string &command) {
        return vault_test::run(unshare, {"-rm", "/bin/sh", "-c", command, "sh", dir.path().string(), VAULTCTL_PATH},
                               Options(dir.path()));
    };
    if (!std::filesystem::exists(unshare) || in_own_mounts("true").exit_code() != 0)
        GTEST_SKIP() << "no mount namespace of its own can be made here";
    Outcome bound = in_own_mounts("mount --bind \"$1/v5.vlt\" \"$1/B.vlt\" && exec \"$2\" --archive-rm B.vlt");
    EXPECT_EQ(bound.exit_code(), AR_EINVAL & 0xFF) << bound.err;
    for (const std::string &text : {std::string("'B.vlt' is a mount point"), refused_as("B.vlt.1", 1),
                                     refused_as("B.vlt.2", 2), std::string("nothing removed")})
        EXPECT_TRUE(bound.said(text)) << bound.err;
    EXPECT_EQ(read_file(path("B.vlt")), "a text file\n");
    EXPECT_EQ(read_file(path("B.vlt.2")), "a user's file\n");
    Outcome other_archive = vaultctl({"-f", "B.vlt.1", "--validate-all"});
    EXPECT_EQ(other_archive.exit_code(), 0) << other_archive.err;
    for (const std::string &volume : whole_five)
        EXPECT_TRUE(std::filesystem::exists(path(volume))) << volume;
    Outcome whole = vaultctl({"-f", "v5.vlt", "--validate-all"});
    EXPECT_EQ(whole.exit_code(), 0) << whole.err;
}

// Removal checks every file it would take before it takes any: a FIFO or a
// device at a page cache's name or in place of a counted data volume, and a
// user's own file at the page cache's name, keep the whole archive, and the
// failure names each.  The page-cache files the cache writer made go with
// their archive.
TEST_F(VaultctlLevel, RemovalTakesNothingWhenAnyFileIsNotTheArchives)
{
    const bool root = geteuid() == 0;  // device nodes can be made
    write_file(path("big"), std::string(3u << 20, 'r'));
    auto fifo = [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); };
    auto device = [](const std::string &p) { ASSERT_EQ(mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); };
    auto user_file = [](const std::string &p) { write_file(p, "my notes\n"); };
    const struct {
        const char *file;  // replaced by what plant makes
        std::function<void(const std::string &)> plant;
        mode_t type;  // of what plant makes
        const char *said;
    } cases[] = {
        {"a.vlt.pcache", fifo, S_IFIFO, "'a.vlt.pcache' is a FIFO"},
        {"a.vlt.1.pcache", device, S_IFCHR, "'a.vlt.1.pcache' is a character device"},
        {"a.vlt.1", fifo, S_IFIFO, "'a.vlt.1' is a FIFO"},
        {"a.vlt.2", device, S_IFCHR, "'a.vlt.2' is a character device"},
        {"a.vlt.pcache", user_file, S_IFREG,
         "'a.vlt.pcache' is no page cache file of 'a.vlt': offset 0 holds bytes of no archive page"},
        {nullptr, nullptr, 0, nullptr},  // nothing planted: all goes
    };
    int row = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file ? c.said : "genuine page caches");
        if (c.type == S_IFCHR && !root)
            continue;
        const std::string sub = "r" + std::to_string(row++);
        std::filesystem::create_directory(path(sub));
        Outcome put = vaultctl({"-f", sub + "/a.vlt", "--split", "1M", "--cache-write=1", "-C", "full", "-p", "x",
                                "--src-file", "big", "-F"});
        ASSERT_EQ(put.exit_code(), 0) << put.err;
        ASSERT_TRUE(std::filesystem::exists(path(sub + "/a.vlt.2.pcache")));
        if (c.file) {
            std::filesystem::remove(path(sub + "/" + c.file));
            c.plant(path(sub + "/" + c.file));
        }
        std::map<std::string, std::string> before;  // name -> bytes ("" for what is not a regular file)
        for (const auto &e : std::filesystem::directory_iterator(path(sub)))
            before[e.path().filename()] = e.is_regular_file() ? read_file(e.path()) : "";
        Outcome rm = vaultctl({"--archive-rm", sub + "/a.vlt"});
        if (!c.file) {
            EXPECT_EQ(rm.exit_code(), 0) << rm.err;
            EXPECT_TRUE(std::filesystem::is_empty(path(sub)));
            continue;
        }
        EXPECT_EQ(rm.exit_code(), AR_EINVAL & 0xFF) << rm.err;
        EXPECT_TRUE(rm.said("archive_delete(" + sub + "/a.vlt) failed: ")) << rm.err;
        EXPECT_TRUE(rm.said(c.said)) << rm.err;
        EXPECT_TRUE(rm.said("nothing removed")) << rm.err;
        std::map<std::string, std::string> after;
        for (const auto &e : std::filesystem::directory_iterator(path(sub)))
            after[e.path().filename()] = e.is_regular_file() ? read_file(e.path()) : "";
        EXPECT_TRUE(after == before) << "files were removed or changed";
        struct stat st {};
        EXPECT_EQ(lstat(path(sub + "/" + c.file).c_str(), &st), 0) << c.file << " was removed";
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    }
}

// A FIFO, socket or device under an archive's name (or in a listed folder)
// is never opened to look, never removed, and each command says so.  Each
// run has a time-out of its own: a command that waits on the FIFO is
// killed and fails its row.
TEST_F(VaultctlLevel, SpecialFilesAreNeitherOpenedNorRemoved)
{
    std::filesystem::create_directory(path("d"));
    build("d/b.vlt", "slice full\nput y 5000\nfinish\ncommit\n");
    ASSERT_EQ(mkfifo(path("d/fifo").c_str(), 0600), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = path("d/sock");
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    std::vector<std::string> specials{"fifo", "sock"};
    // A device node can only be made as root; it is the null device.
    if (geteuid() == 0 && mknod(path("d/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
        specials.push_back("null");

    auto within = [&](const std::vector<std::string> &args) {
        vaultctl_test::Child child(args, Options(dir.path()));
        return child.finish_within(20000);
    };
    Outcome list = within({"--list-archives", path("d")});
    EXPECT_EQ(list.term_signal(), 0) << "the listing hung";
    EXPECT_EQ(list.exit_code(), 0) << list.err;
    EXPECT_TRUE(list.said("  b.vlt\n") && list.said("Total: 1")) << list.err;

    for (const std::string &name : specials) {
        SCOPED_TRACE(name);
        const std::string file = "d/" + name;
        Outcome open = within({"-f", file, "-l"});
        EXPECT_EQ(open.term_signal(), 0) << "the open hung";
        EXPECT_NE(open.exit_code(), 0) << open.err;
        EXPECT_TRUE(open.said("unable to open archive file") && open.said("not an archive file")) << open.err;

        Outcome du = within({"--archive-du", file});
        EXPECT_EQ(du.term_signal(), 0);
        EXPECT_NE(du.exit_code(), 0) << du.out;
        EXPECT_TRUE(du.printed("\"rc\": -")) << du.out;

        Outcome rm = within({"--archive-rm", file});
        EXPECT_EQ(rm.term_signal(), 0);
        EXPECT_NE(rm.exit_code(), 0) << rm.err;
        EXPECT_TRUE(rm.said("archive_delete(" + file + ") failed: ")) << rm.err;
        struct stat st {};
        EXPECT_EQ(lstat(path(file).c_str(), &st), 0) << "removed";
    }
    close(sock);
}

// ---- page validation and dumps ----

// A file with no page of an archive in it has nothing to pass: the check
// fails as the archive's own checks do on it, and says why.
TEST_F(VaultctlLevel, ValidatePagesFindsNoArchiveInEmptyOrZeroFiles)
{
    const struct {
        const char *name;
        size_t bytes;
    } cases[] = {{"empty.vlt", 0}, {"zeros.vlt", 5 * kPage}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path(c.name), std::string(c.bytes, '\0'));
        Outcome pages = vaultctl({"-f", c.name, "--validate-pages"});
        EXPECT_EQ(pages.exit_code(), -5001 & 0xFF) << pages.err;  // "not found", as a read-only open gives
        EXPECT_TRUE(pages.said("archive_validate_pages failed: -5001")) << pages.err;
        EXPECT_TRUE(pages.said("holds no archive page to check")) << pages.err;
    }
}

TEST_F(VaultctlLevel, ValidatePagesFindsEveryDamagedPage)
{
    build("a.vlt", "slice full\nput x 3000000 3\nput y 70000 4\nfinish\ncommit\n");
    const std::string sound = read_file(path("a.vlt"));
    Outcome ok = vaultctl({"-q", "-f", "a.vlt", "--validate-pages"});
    ASSERT_EQ(ok.exit_code(), 0) << ok.err;

    std::vector<size_t> leaves = pages_of_kind(sound, 3), segments = pages_of_kind(sound, 5),
                        headers = pages_of_kind(sound, 1);
    ASSERT_FALSE(leaves.empty());
    ASSERT_FALSE(segments.empty());
    ASSERT_FALSE(headers.empty());
    struct Case {
        const char *what;
        size_t page;  // the page named in the detail
        size_t byte;  // the byte changed
    } cases[] = {
        {"tree page", leaves.front(), leaves.front() + 100},
        {"segment payload", segments.front(), segments.front() + kPage + 5000},
        {"header page", headers.back(), headers.back() + 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path("a.vlt"), sound);
        flip("a.vlt", c.byte);
        Outcome r = vaultctl({"-q", "-f", "a.vlt", "--validate-pages"});
        EXPECT_NE(r.exit_code(), 0) << r.err;
        EXPECT_TRUE(r.said("archive_validate_pages failed: ")) << r.err;
        EXPECT_TRUE(r.said("volume 0 offset " + std::to_string(c.page) + ":")) << r.err;
    }

    // Freed space taken over by newer pages: a segment header left there
    // names bytes that now hold intact pages, which are checked as such.
    std::string reused = sound;
    reused.replace(segments.front() + 2 * kPage, kPage, sound.substr(leaves.front(), kPage));
    write_file(path("a.vlt"), reused);
    Outcome stale = vaultctl({"-q", "-d", "7", "-f", "a.vlt", "--validate-pages"});
    EXPECT_EQ(stale.exit_code(), 0) << stale.err;
    EXPECT_TRUE(stale.said("stale segment header")) << stale.err;
}

TEST_F(VaultctlLevel, DumpPagesByKindVolumeAndRange)
{
    build("a.vlt", "slice full\nput x 300000 3\nfinish\ncommit\n");
    struct Case {
        std::vector<std::string> option;
        std::vector<std::string> shown, hidden;  // line starts
    } cases[] = {
        {{"--dump-pages"}, {"page "}, {"hdr ", "lsm ", "segment ", "ci "}},
        {{"--dump-pages=hdr,lsm"}, {"hdr ", "lsm "}, {"page ", "segment ", "ci "}},
        {{"--dump-pages=all"}, {"hdr ", "lsm ", "segment ", "ci "}, {"page "}},
        {{"--dump-pages=fixed,golomb"}, {}, {"page ", "hdr ", "lsm ", "segment ", "ci "}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option[0]);
        std::vector<std::string> args{"-f", "a.vlt"};
        args.insert(args.end(), c.option.begin(), c.option.end());
        Outcome r = vaultctl(args);
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        for (const std::string &s : c.shown)
            EXPECT_NE(("\n" + r.out).find("\n" + s), std::string::npos) << s << r.out;
        for (const std::string &s : c.hidden)
            EXPECT_EQ(("\n" + r.out).find("\n" + s), std::string::npos) << s;
        EXPECT_EQ(r.out.empty(), c.shown.empty()) << r.out;
    }

    Outcome vols = vaultctl({"-f", "a.vlt", "--dump-pages", "--volume", "2:3"});
    ASSERT_EQ(vols.exit_code(), 0) << vols.err;
    EXPECT_TRUE(vols.said("vaultctl: start=2 and end=3 options are ignored for single volume arhchive")) << vols.err;
    EXPECT_EQ(vols.out.rfind("page vol=0 offs=0 ", 0), 0u) << vols.out;

    Outcome range = vaultctl({"-f", "a.vlt", "--dump-pages", "--offset", "8192", "--length", "8192"});
    ASSERT_EQ(range.exit_code(), 0) << range.err;
    EXPECT_EQ(count_lines(range.out, std::regex("page vol=0 offs=(8192|12288) .*")), 2) << range.out;
    EXPECT_EQ(count_lines(range.out, std::regex("page .*")), 2) << range.out;
}

TEST_F(VaultctlLevel, DumpHeadersNewestFirst)
{
    five_commits("a.vlt", {"-m", "append"});
    Outcome r = vaultctl({"-f", "a.vlt", "--dump-headers"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(r.said("vaultctl: archive_dump_headers err 0")) << r.err;
    std::vector<unsigned long long> seqs;
    std::regex re(R"(hdr vol=0 offs=\d+ commit_seq=(\d+) )");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), re); it != std::sregex_iterator(); ++it)
        seqs.push_back(std::stoull((*it)[1]));
    // Every commit, down to the one that made the archive.
    ASSERT_GE(seqs.size(), 6u) << r.out;
    for (size_t i = 1; i < seqs.size(); i++)
        EXPECT_EQ(seqs[i] + 1, seqs[i - 1]) << r.out;
    EXPECT_EQ(seqs.back(), 1u) << r.out;
}

// ---- last good state ----

class VaultctlLastGood : public VaultctlLevel {
protected:
    void SetUp() override
    {
        five_commits("a.vlt");
        // The newest commit's own segment: the one of the highest id (the
        // tag of a segment's header page).
        const std::string bytes = read_file(path("a.vlt"));
        size_t newest = 0;
        uint32_t newest_id = 0;
        for (size_t off : pages_of_kind(bytes, 5)) {
            uint32_t id = 0;
            std::memcpy(&id, bytes.data() + off + 12, 4);
            if (id >= newest_id)
                newest = off, newest_id = id;
        }
        ASSERT_GT(newest_id, 0u);
        flip("a.vlt", newest + kPage + 1000);
    }
};

TEST_F(VaultctlLastGood, FindsAndFixesTheStateBeforeTheDamage)
{
    Outcome found = vaultctl({"-f", "a.vlt", "--last-good", "--validate-all", "--count", "3"});
    ASSERT_EQ(found.exit_code(), 0) << found.err << found.out;
    EXPECT_EQ(count_lines(found.out, std::regex("Checking ver \\d+\\.\\.\\.")), 2) << found.out;
    EXPECT_NE(found.out.find("Successfully found last good state in archive"), std::string::npos) << found.out;

    Outcome fixed = vaultctl({"-f", "a.vlt", "--last-good=fix", "--validate-all", "--count", "3"});
    ASSERT_EQ(fixed.exit_code(), 0) << fixed.err << fixed.out;
    EXPECT_NE(fixed.out.find("Successfully fixed last good state in archive"), std::string::npos) << fixed.out;

    Outcome list = vaultctl({"-f", "a.vlt", "-l"});
    ASSERT_EQ(list.exit_code(), 0) << list.err;
    EXPECT_EQ(list.out.find("\"item4\""), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\"item3\""), std::string::npos) << list.out;
    Outcome get = vaultctl({"-f", "a.vlt", "-g", "item3", "-o", "back"});
    ASSERT_EQ(get.exit_code(), 0) << get.err;
    EXPECT_TRUE(read_file(path("back")) == read_file(path("item3")));
    EXPECT_EQ(vaultctl({"-q", "-f", "a.vlt", "--validate-pages"}).exit_code(), 0);
}

TEST_F(VaultctlLastGood, WithoutValidationOnlyHints)
{
    Outcome r = vaultctl({"-f", "a.vlt", "--last-good", "--no-validate", "--count", "2"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(count_lines(r.out, std::regex("vaultctl --open-at-volume=0 --open-at-offset=\\d+ -f \".*a\\.vlt\" "
                                            "--validate-tree")),
              2)
        << r.out;
    EXPECT_EQ(count_lines(r.out, std::regex("vaultctl --open-at-volume=0 --open-at-offset=\\d+ -f \".*a\\.vlt\" "
                                            "--validate-segments")),
              2)
        << r.out;
    EXPECT_NE(r.out.find("Successfully found last good state in archive"), std::string::npos) << r.out;
}

TEST_F(VaultctlLevel, LastGoodEncryptedZerosAndHugeCount)
{
    write_file(path("x"), std::string(100000, 'e'));
    Outcome put = vaultctl({"-f", "e.vlt", "-P", "secret", "-C", "full", "-p", "x", "--src-file", "x", "-F"});
    ASSERT_EQ(put.exit_code(), 0) << put.err;
    Outcome refused = vaultctl({"-f", "e.vlt", "--last-good"});
    EXPECT_EQ(refused.exit_code(), 106) << refused.err;
    EXPECT_TRUE(refused.said("Unable to validate encrypted archive \"e.vlt\" without password")) << refused.err;
    Outcome trees = vaultctl({"-f", "e.vlt", "--last-good", "--no-password"});
    EXPECT_EQ(trees.exit_code(), 0) << trees.err;
    EXPECT_TRUE(trees.said("Validating trees...")) << trees.err;
    Outcome keyed = vaultctl({"-f", "e.vlt", "-P", "secret", "--last-good", "--validate-all"});
    EXPECT_EQ(keyed.exit_code(), 0) << keyed.err;

    write_file(path("zeros.vlt"), std::string(16 * kPage, '\0'));
    Outcome zeros = vaultctl({"-f", "zeros.vlt", "--last-good"});
    EXPECT_EQ(zeros.exit_code(), 119) << zeros.err;
    EXPECT_TRUE(zeros.said("Unable to find valid header in \"zeros.vlt\"")) << zeros.err;

    build("small.vlt", "slice full\nput y 5000\nfinish\ncommit\n");
    Outcome huge = vaultctl({"-f", "small.vlt", "--last-good", "--count", "4294967295"});
    EXPECT_EQ(huge.exit_code(), 0) << huge.err;
    EXPECT_TRUE(huge.said("Searching last -1 good archive state(s)...")) << huge.err;
}

// ---- bad input ----

TEST_F(VaultctlLevel, BadInputIsRefused)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-f", "a.vlt", "--last-good=x"}, "--last-good can only be used with \"fix\" option"},
        {{"-f", "a.vlt", "--dump-pages=bogus"}, "invalid page dump option bogus"},
        {{"--list-archives", "d", "--archive-du", "a"}, "ERROR: "},
    };
    for (const Case &c : cases) {
        Outcome r = vaultctl(c.args);
        EXPECT_EQ(r.exit_code(), 255) << c.message << r.err;
        EXPECT_TRUE(r.said(c.message)) << r.err;
    }
}

// A volume the archive names and that is gone fails every command that
// needs it with a message naming it, and no open makes it again: it read
// as "not found" (-5001), and a write-mode open made it again empty, after
// which compaction ended well.
TEST_F(VaultctlLevel, MissingVolumeIsNamedAndNotMadeAgain)
{
    build("x.vlt", "split 1048576\nslice full\nput a 300000 1\nput b 2000000 2\nfinish\ncommit\ndrop-volume 1\n");
    const std::vector<std::vector<std::string>> commands = {
        {"-f", "x.vlt", "-g", "b", "-o", "b.out"},
        {"-f", "x.vlt", "--validate-all"},
        {"-f", "x.vlt", "-m", "rewrite", "-g", "b", "-o", "b.out"},
        {"-f", "x.vlt", "-m", "rewrite", "--compact"},
    };
    for (const auto &args : commands) {
        SCOPED_TRACE(args[2] + " " + args.back());
        Outcome r = vaultctl(args);
        EXPECT_EQ(r.exit_code(), AR_EINCONSISTENT & 0xFF) << r.err;
        EXPECT_TRUE(r.said("volume 1 'x.vlt.1' is missing")) << r.err;
        EXPECT_FALSE(std::filesystem::exists(path("x.vlt.1")));
    }
    Outcome a = vaultctl({"-f", "x.vlt", "-g", "a", "-o", "a.out"});
    EXPECT_EQ(a.exit_code(), 0) << a.err;
}

}  // namespace
