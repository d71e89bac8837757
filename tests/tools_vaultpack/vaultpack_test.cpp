// vaultpack as a process on containers made with vaultctl: the copy with
// its holes, the refusals, the usage errors, the progress output, SIGINT
// and a failing write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quillon.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vault_test::ChildOptions;
using vault_test::Outcome;
using vault_test::random_bytes;
using vault_test::read_file;
using vault_test::TempDir;
using vault_test::write_file;

constexpr uint64_t kPage = 4096;
constexpr uint64_t MiB = 1u << 20;

int exit_code_of(int rc)
{
    return rc & 0xFF;
}


std::vector<std::string> lines_of(const std::string &text, char separator = '\n')
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// A data or hole range of a stream.
struct Range {
    uint64_t offset, length;
    bool hole;
    bool operator==(const Range &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Range &r)
{
    return os << (r.hole ? "hole " : "data ") << r.offset << "+" << r.length;
}

// An archive opened read-only in this process.
class Opened {
public:
    explicit Opened(const fs::path &path)
    {
        if (ar_io_open_local_dir(path.parent_path().c_str(), nullptr, &dir_, nullptr))
            return;
        a_ = archive_alloc();
        rc_ = archive_open(a_, dir_, path.filename().c_str(), AR_MODE_READONLY, nullptr);
    }
    ~Opened()
    {
        if (a_ && archive_is_opened(a_))
            archive_close(a_, nullptr);
        archive_free(a_);
        ar_io_dir_put(dir_);
    }
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;
    int rc() const { return rc_; }
    archive *get() const { return a_; }

    // The item's stream 0: its layout and its bytes (holes as zeros);
    // false when there is no such item.
    bool read(const char *item, std::vector<Range> &layout, std::string &bytes) const
    {
        ar_name name{item, std::strlen(item)};
        ar_item *it = nullptr;
        if (archive_item_query(a_, &name, 0, &it) < 1)
            return false;
        ar_stream *s = nullptr;
        int rc = archive_item_get_read_stream(it, 0, &s);
        archive_item_close(it);
        if (rc)
            return false;
        uint64_t size = archive_stream_get_size(s);
        bytes.assign(size, '\0');
        for (uint64_t off = 0; off < size;) {
            uint32_t count = 0;
            uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size - off, MiB));
            rc = archive_stream_read(s, off, bytes.data() + off, want, &count);
            if ((rc && rc != AR_EHOLE) || !count) {
                ADD_FAILURE() << "read at " << off << ": " << rc;
                break;
            }
            bool hole = rc == AR_EHOLE;
            if (hole)
                std::memset(bytes.data() + off, 0, count);
            if (!layout.empty() && layout.back().hole == hole)
                layout.back().length += count;
            else
                layout.push_back({off, count, hole});
            off += count;
        }
        archive_stream_close(s);
        return true;
    }

private:
    ar_io_dir *dir_ = nullptr;
    archive *a_ = nullptr;
    int rc_ = -1;
};

// The items of an archive (names and sizes), read through the listing.
std::map<std::string, uint64_t> items_of(archive *a)
{
    std::map<std::string, uint64_t> items;
    ar_item_list_req req{};
    req.first_slice = req.last_slice = AR_SLICE_LAST;
    // vaultpack leaves its item as the gateway does: not marked complete.
    req.flags = AR_LIST_SHOW_INCOMPLETE;
    for (int rc = ar_item_list_start(a, &req); rc > 0; rc = ar_item_list_next(&req))
        items[std::string(req.entry.name, req.entry.name_len)] = req.entry.size;
    ar_item_list_release(&req);
    return items;
}

// A program whose standard error is a pseudo-terminal: its exit status and
// what it wrote there.
Outcome run_on_terminal(const std::string &program, const std::vector<std::string> &args, const fs::path &cwd)
{
    Outcome o;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) || unlockpt(master)) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        return o;
    }
    std::string slave_name = ptsname(master);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int slave = open(slave_name.c_str(), O_RDWR);
        int null = open("/dev/null", O_RDWR);
        if (slave < 0 || null < 0 || chdir(cwd.c_str()))
            _exit(127);
        dup2(null, 0);
        dup2(null, 1);
        dup2(slave, 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;  // EIO once the child's side is closed
            o.err.append(buf, static_cast<size_t>(n));
        }
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "still running";
            break;
        }
    }
    waitpid(pid, &o.status, 0);
    close(master);
    return o;
}

class Vaultpack : public ::testing::Test {
protected:
    TempDir dir{"vaultpack"};
    std::string inner;  // the inner archive's volume
    uint64_t hole_offset = 0, hole_length = 0;
    static constexpr uint64_t tail = 256 * 1024;  // trailing hole

    std::string path(const std::string &name) const { return dir.file(name); }

    Outcome vaultctl(const std::vector<std::string> &args) const
    {
        return vault_test::run(VAULTCTL_PATH, args, ChildOptions(dir.path()));
    }
    void ok_ctl(const std::vector<std::string> &args) const
    {
        Outcome r = vaultctl(args);
        ASSERT_EQ(r.exit_code(), 0) << r.err;
    }
    Outcome vaultpack(const std::vector<std::string> &args,
                      std::vector<std::pair<std::string, std::string>> env = {}) const
    {
        ChildOptions o(dir.path());
        o.env = std::move(env);
        return vault_test::run(VAULTPACK_PATH, args, o);
    }

    // An inner archive with two items, one with a run of zeros that the
    // volume stores as zero pages: the container's middle hole goes there,
    // so the inner archive stays whole.
    void SetUp() override
    {
        std::string a = random_bytes(3 * MiB, 1);
        std::fill(a.begin() + MiB, a.begin() + 2 * MiB, '\0');
        write_file(path("a.bin"), a);
        write_file(path("b.bin"), random_bytes(MiB + 123, 2));
        ok_ctl({"-f", path("inner.vlt"), "-m", "rewrite", "-C", "full", "-p", "a", "--src-file", path("a.bin"), "-p",
                "b", "--src-file", path("b.bin"), "-F"});
        inner = read_file(path("inner.vlt"));
        // The longest run of whole zero pages.
        for (uint64_t off = 0, run = 0; off + kPage <= inner.size(); off += kPage) {
            bool zero = inner.find_first_not_of('\0', off) >= off + kPage;
            run = zero ? run + kPage : 0;
            if (run > hole_length)
                hole_length = run, hole_offset = off + kPage - run;
        }
        ASSERT_GE(hole_length, 64 * 1024u);
    }

    // A container of the inner archive as `item`, with the middle hole and
    // the trailing one.
    void make_container(const std::string &name, const std::string &type = "zolt.nfs.0",
                        const std::string &item = "qlf") const
    {
        ok_ctl({"-f", path(name), "-m", "rewrite", "--set", "type=" + type, "--set", "producer=Corvane Backup Gateway",
                "-C", "full", "-p", item, "--src-file", path("inner.vlt"), "-p", item, "--punch-hole", "--offset",
                std::to_string(hole_offset), "--length", std::to_string(hole_length), "--stream-size",
                std::to_string(inner.size() + tail), "-F"});
    }
};

TEST_F(Vaultpack, CopiesTheItemWithItsHolesIntoANewContainer)
{
    make_container("in.arc");
    Outcome r = vaultpack({"-q", "-f", path("in.arc"), "-o", path("out.arc")});
    ASSERT_EQ(r.exit_code(), 0) << r.err;

    std::vector<Range> want_layout, got_layout;
    std::string want, got;
    Opened src(path("in.arc"));
    ASSERT_EQ(src.rc(), 0);
    ASSERT_TRUE(src.read("qlf", want_layout, want));
    Opened out(path("out.arc"));
    ASSERT_EQ(out.rc(), 0);
    EXPECT_STREQ(archive_get_meta(out.get(), 0), "zolt.nfs.0");
    EXPECT_STREQ(archive_get_meta(out.get(), 5), "Corvane Backup Gateway");
    EXPECT_EQ(archive_get_slice_cnt(out.get()), 1u);
    ASSERT_TRUE(out.read("qlf", got_layout, got));
    EXPECT_EQ(items_of(out.get()), (std::map<std::string, uint64_t>{{"qlf", inner.size() + tail}}));

    // Same bytes, same holes: one in the middle, one at the end.
    EXPECT_EQ(got_layout, want_layout);
    ASSERT_EQ(got_layout.size(), 4u);
    EXPECT_EQ(got_layout[1], (Range{hole_offset, hole_length, true}));
    EXPECT_TRUE(got_layout[3].hole);
    EXPECT_EQ(got_layout[3].offset + got_layout[3].length, inner.size() + tail);
    EXPECT_TRUE(got == want);
    EXPECT_TRUE(got == inner + std::string(tail, '\0'));

    // vaultctl reads the same stream back, and the inner archive in it
    // opens with the same items.
    ok_ctl({"-f", path("out.arc"), "-g", "qlf", "-o", path("got.vlt")});
    ok_ctl({"-f", path("in.arc"), "-g", "qlf", "-o", path("want.vlt")});
    EXPECT_TRUE(read_file(path("got.vlt")) == read_file(path("want.vlt")));
    Outcome listed = vaultctl({"-f", path("got.vlt"), "-l"});
    ASSERT_EQ(listed.exit_code(), 0) << listed.err;
    EXPECT_TRUE(listed.printed("\"a\"") && listed.printed("\"b\"")) << listed.out;

    Opened plain(path("inner.vlt"));
    ASSERT_EQ(plain.rc(), 0);
    const ar_container_desc desc{"zolt.nfs.0", "Corvane Backup Gateway", "qlf", 3};
    ar_io_file *f = nullptr;
    ASSERT_EQ(ar_container_file_open(out.get(), 0, &desc, &f), 0);
    archive *nested = archive_alloc();
    ASSERT_EQ(archive_open_single_file(nested, f, -1, 0), 0);
    EXPECT_EQ(items_of(nested), items_of(plain.get()));
    EXPECT_EQ(items_of(nested).size(), 2u);
    archive_close(nested, nullptr);
    archive_free(nested);

    // What vaultpack writes is a container in its turn.
    r = vaultpack({"-q", "-f", path("out.arc"), "-o", path("again.arc")});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    Opened again(path("again.arc"));
    std::vector<Range> again_layout;
    std::string again_bytes;
    ASSERT_TRUE(again.read("qlf", again_layout, again_bytes));
    EXPECT_EQ(again_layout, want_layout);
    EXPECT_TRUE(again_bytes == want);
}

TEST_F(Vaultpack, DestinationDefaultsToArchiveDotCompact)
{
    make_container("in.arc");
    Outcome r = vaultpack({"-q", "-f", path("in.arc")});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    Opened out(path("in.arc.compact"));
    ASSERT_EQ(out.rc(), 0);
    std::vector<Range> layout;
    std::string got;
    ASSERT_TRUE(out.read("qlf", layout, got));
    EXPECT_TRUE(got == inner + std::string(tail, '\0'));
}

TEST_F(Vaultpack, RefusesWhatIsNoContainerOrWouldBeOverwritten)
{
    make_container("in.arc");
    make_container("other.arc", "other");
    make_container("noitem.arc", "zolt.nfs.0", "qlg");
    make_container("two.arc");
    ok_ctl({"-f", path("two.arc"), "-m", "rewrite", "-C", "inc", "-p", "b", "--src-file", path("b.bin"), "-F"});
    // An archive with a slice where the destination would go.
    ASSERT_NO_FATAL_FAILURE(make_container("taken.arc"));

    struct Case {
        std::string source, destination, says;
        int code;
    };
    const Case cases[] = {
        {"other.arc", "o1", "'" + path("other.arc") + "' has type 'other' instead of 'zolt.nfs.0'", AR_EINVAL},
        {"two.arc", "o2", "'" + path("two.arc") + "' has 2 slices instead of 1", AR_EINVAL},
        {"noitem.arc", "o3", "'" + path("noitem.arc") + "' does not contain 'qlf'", AR_EINVAL},
        // Every refusal of the destination in the one form and code.
        {"in.arc", "taken.arc",
         "vaultpack: refused the destination archive '" + path("taken.arc") + "': it is an archive that holds 1 slice\n",
         AR_EEXIST},
        {"in.arc", "in.arc",
         "vaultpack: refused the destination archive '" + path("in.arc") + "': it is the archive to compact\n",
         AR_EEXIST},
        {"in.arc", "fifo",
         "vaultpack: refused the destination archive '" + path("fifo") +
             "': it is a FIFO, which cannot be written by position\n",
         AR_EEXIST},
    };
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.destination);
        const std::string before_src = read_file(path(c.source));
        const bool fifo = fs::is_fifo(path(c.destination));
        const std::string before_dst = fifo ? "" : read_file(path(c.destination));
        Outcome r = vaultpack({"-f", path(c.source), "-o", path(c.destination)});
        EXPECT_EQ(r.exit_code(), exit_code_of(c.code)) << r.err;
        EXPECT_TRUE(r.said(c.says)) << r.err;
        EXPECT_TRUE(read_file(path(c.source)) == before_src);
        if (!before_dst.empty()) {
            EXPECT_TRUE(read_file(path(c.destination)) == before_dst);
        }
        EXPECT_EQ(fs::is_fifo(path(c.destination)), fifo);
    }
    EXPECT_EQ(exit_code_of(AR_EINVAL), 21);
    EXPECT_EQ(exit_code_of(AR_EEXIST), 111);
}

// The destination and the log onto any file of the container (named as a
// path, through links, the container named through one or through a hard
// link in another folder, a further volume, a page cache file, a volume
// not made yet), and the log onto the
// destination: refused before anything is opened for writing, every
// file's type, links and bytes unchanged.
TEST_F(Vaultpack, OutputsOntoTheContainerOrEachOtherAreRefused)
{
    make_container("in.arc");
    write_file(path("in.arc.1"), "a further volume");
    write_file(path("in.arc.pcache"), std::string(kPage, '\0'));
    write_file(path("in.arc.1.pcache"), std::string(kPage, '\0'));
    fs::create_symlink("in.arc", path("link.arc"));
    fs::create_hard_link(path("in.arc"), path("hard.arc"));
    fs::create_directory(path("sub"));
    fs::create_hard_link(path("in.arc"), path("sub/h.arc"));  // its volumes lie beside the other name
    const std::string of = " of the archive to compact";
    // What -o is refused with where it is the archive itself; the log says
    // which volume.
    const std::string itself = "it is the archive to compact";
    const struct {
        std::string f, out, why;
    } names[] = {
        {"in.arc", path("in.arc"), "it is volume 0" + of},
        {"in.arc", "./in.arc", "it is volume 0" + of},
        {"in.arc", path("link.arc"), "it is volume 0" + of},
        {"in.arc", path("hard.arc"), "it is volume 0" + of},
        {"in.arc", path("in.arc.1"), "it is volume 1" + of},
        {"in.arc", path("in.arc.pcache"), "it is the page cache file of volume 0" + of},
        {"in.arc", path("in.arc.1.pcache"), "it is the page cache file of volume 1" + of},
        {"in.arc", path("in.arc.4"), "it is a name the further volumes" + of + " take"},
        {"link.arc", path("in.arc.1"), "it is volume 1" + of},
        {"hard.arc", path("in.arc.pcache"), "it is the page cache file of volume 0" + of},
        {"sub/h.arc", path("in.arc.1"), "it is volume 1" + of},
        {"sub/h.arc", path("in.arc.4"), "it is a name the further volumes" + of + " take"},
    };
    const auto whole = vault_test::tree_state(dir.path());
    int rows = 0, refused = 0;
    for (const auto &n : names)
        for (const bool log : {false, true}) {
            const std::vector<std::string> args =
                log ? std::vector<std::string>{"-L", n.out, "-f", path(n.f), "-o", path("out.arc")}
                    : std::vector<std::string>{"-f", path(n.f), "-o", n.out};
            SCOPED_TRACE((log ? "-L " : "-o ") + n.out + " -f " + n.f);
            rows++;
            Outcome r = vaultpack(args);
            const int code = log ? 255 : exit_code_of(AR_EEXIST);
            const std::string said =
                log ? "Cannot open log file " + n.out + ": " + n.why
                    : "vaultpack: refused the destination archive '" + n.out +
                          "': " + (n.why == "it is volume 0" + of ? itself : n.why) + "\n";
            EXPECT_EQ(r.exit_code(), code) << r.err;
            EXPECT_TRUE(r.said(said)) << r.err;
            EXPECT_FALSE(r.said("not overwritten")) << r.err;
            const std::string changed = vault_test::changed_entries(whole, vault_test::tree_state(dir.path()));
            EXPECT_EQ(changed, "");
            EXPECT_FALSE(fs::exists(path("out.arc")));
            refused += r.exit_code() == code && r.said(said) && changed.empty();
        }
    EXPECT_EQ(refused, rows);
    Outcome r = vaultpack({"-L", path("out.arc"), "-f", path("in.arc"), "-o", path("out.arc")});
    EXPECT_EQ(r.exit_code(), 255) << r.err;
    EXPECT_TRUE(r.said("Cannot open log file " + path("out.arc") + ": it is volume 0 of the destination archive"))
        << r.err;
    EXPECT_FALSE(fs::exists(path("out.arc")));
}

TEST_F(Vaultpack, UsageErrorsHelpAndVersion)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"-q"}, "No file for archive specified (-f)"},
        {{"-f", "a", "-f", "b"}, "Archive file name specified more then once"},
        {{"-f", "a", "plain"}, "Incorrect command line options"},
        {{"-f", "a", "-x"}, "Incorrect command line options"},
        {{"-f", "a", "--long"}, "Incorrect command line options"},
        {{"-f"}, "Incorrect command line options"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Outcome r = vaultpack(c.args);
        EXPECT_EQ(r.exit_code(), 255);
        EXPECT_EQ(r.err, "ERROR: " + c.message + "\n\nTo show usage run vaultpack -h\n");
        EXPECT_EQ(r.out, "");
    }
    Outcome help = vaultpack({"-h"});
    EXPECT_EQ(help.exit_code(), 1);
    EXPECT_EQ(help.out.rfind("Usage: vaultpack -f <filename> [OPTIONS]\n       Rewrites container archive", 0), 0u)
        << help.out;
    EXPECT_TRUE(help.printed("  -L <file>                   log file\n"));
    Outcome version = vaultpack({"-v"});
    EXPECT_EQ(version.exit_code(), 0);
    EXPECT_EQ(version.out, "1.21.204-7.kq9\n");
}

// The figures of the "read:" log lines.
struct Figures {
    uint64_t read, written;
    std::string percent;
};
std::vector<Figures> figures_of(const std::string &log)
{
    static const std::regex line("read: *([0-9]+), written: *([0-9]+), *([0-9.]+%)");
    std::vector<Figures> found;
    for (const std::string &l : lines_of(log)) {
        std::smatch m;
        if (std::regex_search(l, m, line))
            found.push_back({std::stoull(m[1]), std::stoull(m[2]), m[3]});
    }
    return found;
}

bool is_percent(const std::string &text)
{
    static const std::regex percent(" *[0-9]+\\.[0-9]%");
    return std::regex_match(text, percent);
}

TEST_F(Vaultpack, ProgressOutput)
{
    make_container("in.arc");
    // Each piece of the copy (at most 1 MiB, data or hole) gives a report,
    // and the end one more: as many in every run of the same source.
    const size_t least = (inner.size() + tail + MiB - 1) / MiB + 1;

    Outcome quiet = vaultpack({"-q", "-f", path("in.arc"), "-o", path("q.arc")});
    ASSERT_EQ(quiet.exit_code(), 0) << quiet.err;
    EXPECT_TRUE(figures_of(quiet.err).empty());
    EXPECT_EQ(quiet.err.find('%'), std::string::npos) << quiet.err;

    // Default level, no log file: the log lines only.
    Outcome plain = vaultpack({"-f", path("in.arc"), "-o", path("p.arc")});
    ASSERT_EQ(plain.exit_code(), 0) << plain.err;
    const size_t reports = figures_of(plain.err).size();
    EXPECT_GE(reports, least) << plain.err;
    for (const std::string &l : lines_of(plain.err))
        EXPECT_FALSE(is_percent(l)) << l;

    // Level 1, standard error not a terminal: a line per report.
    Outcome lines = vaultpack({"-d", "1", "-f", path("in.arc"), "-o", path("d.arc")});
    ASSERT_EQ(lines.exit_code(), 0) << lines.err;
    std::vector<std::string> got = lines_of(lines.err);
    ASSERT_EQ(got.size(), reports) << lines.err;
    for (const std::string &l : got)
        EXPECT_TRUE(is_percent(l)) << l;
    EXPECT_EQ(got.back(), "100.0%");
    EXPECT_EQ(lines.err.find('\r'), std::string::npos);

    // On a terminal the percentage overwrites itself.
    Outcome tty = run_on_terminal(VAULTPACK_PATH, {"-d", "1", "-f", path("in.arc"), "-o", path("t.arc")}, dir.path());
    ASSERT_EQ(tty.exit_code(), 0) << tty.err;
    EXPECT_EQ(tty.err.find('\n'), std::string::npos) << tty.err;
    got = lines_of(tty.err, '\r');
    ASSERT_EQ(got.size(), reports) << tty.err;
    for (const std::string &l : got)
        EXPECT_TRUE(is_percent(l)) << l;
    EXPECT_EQ(got.back(), "100.0%");

    // With a log file: the log lines there, the percentages on standard error.
    Outcome logged = vaultpack({"-L", path("pack.log"), "-f", path("in.arc"), "-o", path("l.arc")});
    ASSERT_EQ(logged.exit_code(), 0) << logged.err;
    got = lines_of(logged.err);
    ASSERT_EQ(got.size(), reports) << logged.err;
    EXPECT_EQ(got.back(), "100.0%");
    std::vector<Figures> figures = figures_of(read_file(path("pack.log")));
    ASSERT_EQ(figures.size(), reports);
    EXPECT_EQ(figures.back().percent, "100.0%");
    // Running totals: they never shrink, and at the end they are what the
    // archives read and wrote: the source at least the stream's data, each
    // at most its volume (a sum of sums passes that by far).  The last
    // pieces written are still buffered at the last report.
    const uint64_t data = inner.size() - hole_length;
    for (size_t i = 1; i < figures.size(); i++) {
        EXPECT_GE(figures[i].read, figures[i - 1].read);
        EXPECT_GE(figures[i].written, figures[i - 1].written);
    }
    EXPECT_GE(figures.back().read, data);
    EXPECT_LE(figures.back().read, fs::file_size(path("in.arc")));
    EXPECT_GE(figures.back().written, data / 2);
    EXPECT_LE(figures.back().written, fs::file_size(path("l.arc")));
}

// An archive that opens with no slices and no items: what an uncommitted
// run leaves.
void expect_uncommitted(const fs::path &archive_path)
{
    Opened out(archive_path);
    ASSERT_EQ(out.rc(), 0);
    EXPECT_EQ(archive_get_slice_cnt(out.get()), 0u);
    EXPECT_TRUE(items_of(out.get()).empty());
    EXPECT_STREQ(archive_get_meta(out.get(), 0), "");
}

TEST_F(Vaultpack, FailedWriteLeavesTheDestinationUncommittedAndARerunReusesIt)
{
    make_container("in.arc");
    Outcome r = vaultpack({"-q", "-f", path("in.arc"), "-o", path("out.arc")},
                          {{"QUILLON_FAULTS", "stream_write:2:-5004"}});
    EXPECT_EQ(r.exit_code(), exit_code_of(AR_EWRITE)) << r.err;
    expect_uncommitted(path("out.arc"));

    // The empty archive left behind is taken as the destination.
    r = vaultpack({"-q", "-f", path("in.arc"), "-o", path("out.arc")});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    Opened out(path("out.arc"));
    std::vector<Range> layout;
    std::string got;
    ASSERT_TRUE(out.read("qlf", layout, got));
    EXPECT_TRUE(got == inner + std::string(tail, '\0'));
}

TEST_F(Vaultpack, SigintCancelsTheCopyOfALargeContainer)
{
    // A 1 GiB item: 8 MiB pieces of data spread over it, holes between.
    constexpr uint64_t GiB = 1024 * MiB;
    {
        int fd = open(path("big.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(GiB)), 0);
        std::string piece = random_bytes(8 * MiB, 3);
        for (uint64_t off : {uint64_t{0}, 256 * MiB, 512 * MiB, GiB - 8 * MiB})
            ASSERT_EQ(pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(off)), static_cast<ssize_t>(piece.size()));
        close(fd);
    }
    std::vector<std::string> args{"-f", path("big.arc"), "-m", "rewrite", "--set", "type=zolt.nfs.0", "--set",
                                  "producer=Corvane Backup Gateway", "-C", "full"};
    for (uint64_t off : {uint64_t{0}, 256 * MiB, 512 * MiB, GiB - 8 * MiB})
        args.insert(args.end(), {"-p", "qlf", "--src-file", path("big.bin"), "--offset", std::to_string(off),
                                 "--length", std::to_string(8 * MiB)});
    args.push_back("-F");
    ok_ctl(args);
    fs::remove(path("big.bin"));

    // Every write is slowed down, so the signal comes in the middle.
    ChildOptions o(dir.path());
    o.env = {{"QUILLON_FAULTS", "stream_write:1:0:1000:200"}};
    vault_test::Child pack(VAULTPACK_PATH, {"-d", "1", "-f", path("big.arc"), "-o", path("out.arc")}, o);
    ASSERT_TRUE(pack.started());
    ASSERT_TRUE(pack.wait_for_err("%\n", 60000)) << pack.seen().err;
    ASSERT_TRUE(pack.signal(SIGINT));
    Outcome r = pack.finish_within(60000);
    EXPECT_EQ(r.exit_code(), exit_code_of(AR_ECANCELED)) << r.err;
    EXPECT_EQ(exit_code_of(AR_ECANCELED), 108);
    EXPECT_TRUE(r.said("Interrupted by SIGINT")) << r.err;
    EXPECT_FALSE(r.said("100.0%")) << r.err;
    expect_uncommitted(path("out.arc"));
}

}  // namespace
