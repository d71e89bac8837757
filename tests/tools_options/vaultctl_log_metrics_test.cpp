// vaultctl as a process on where its log and metrics file go: each kind of
// file at the name given, directly and behind a symbolic link; and the calls
// the tools take from the platform libraries, with the tools run against
// copies of those libraries that lack the ones no platform library need have.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quillon.h"
#include "support/file_kinds.h"
#include "vaultctl_maintenance_fixture.hpp"

namespace {

using namespace vaultctl_test;
using vault_test::FileKind;

class VaultctlLogMetrics : public VaultctlMaintenance {
protected:
    void SetUp() override
    {
        make_items(1);
        fs::create_directory(path("t"));
    }
    // The file of that kind at t/x, or behind the symbolic link t/x to t/dest;
    // false when it cannot be made here.
    bool make_target(FileKind kind, bool through_link) const
    {
        if (!vault_test::make_file_of_kind(kind, path(through_link ? "t/dest" : "t/x")))
            return false;
        if (through_link)
            fs::create_symlink("dest", path("t/x"));
        return true;
    }
};

const FileKind all_kinds[] = {FileKind::new_name, FileKind::regular,     FileKind::symbolic_link, FileKind::hard_link,
                              FileKind::fifo,     FileKind::socket,      FileKind::char_device};

std::string row_name(FileKind kind, bool through_link)
{
    return std::string(vault_test::kind_name(kind)) + (through_link ? " behind a symbolic link" : "");
}

// The metrics file replaces a new name or a regular file of one link, where
// links lead, and keeps the links; anything else is the failed metrics
// start, named with its kind, and the command goes on without metrics.
TEST_F(VaultctlLogMetrics, MetricsFileTargets)
{
    const struct {
        FileKind kind;
        const char *refused;  // null: written
    } rows[] = {
        {FileKind::new_name, nullptr},
        {FileKind::regular, nullptr},
        {FileKind::symbolic_link, nullptr},
        {FileKind::hard_link, "(err -31): metrics file '%': a file with 2 links"},
        {FileKind::fifo, "(err -22): metrics file '%': a FIFO"},
        {FileKind::socket, "(err -22): metrics file '%': a socket"},
        {FileKind::char_device, "(err -22): metrics file '%': a character device"},
    };
    for (const auto &row : rows)
        for (const bool through_link : {false, true}) {
            SCOPED_TRACE(row_name(row.kind, through_link));
            fs::remove_all(path("t"));
            fs::create_directory(path("t"));
            if (!make_target(row.kind, through_link)) {
                ASSERT_EQ(row.kind, FileKind::char_device) << "only a device node needs root";
                continue;
            }
            const auto before = vault_test::tree_state(path("t"));
            const fs::path written = vault_test::link_end(path("t/x"));  // where the links lead
            Outcome r = vaultctl({"--prometheus-log", path("t/x"), "-l"});
            EXPECT_EQ(r.exit_code(), 0) << r.err;
            EXPECT_TRUE(r.printed("\"name\": \"f1\"")) << "the command ran";
            auto after = vault_test::tree_state(path("t"));
            if (row.refused) {
                std::string said = std::string("vaultctl: failed to init Prometheus ") + row.refused;
                said.replace(said.find('%'), 1, path("t/x"));
                if (through_link)
                    said.replace(said.find(": a "), 4, ": a symbolic link to a ");
                EXPECT_TRUE(r.said(said)) << r.err;
                EXPECT_EQ(after, before);
                continue;
            }
            EXPECT_NE(read_file(written.string()).find("# TYPE process_cpu_seconds counter"), std::string::npos);
            auto kept = before;
            kept.erase(written.filename().string());
            after.erase(written.filename().string());
            EXPECT_EQ(after, kept) << "every link as it was";
        }
}

// -L writes to a regular file (rotated by -R, under its real name), to a
// character device or to a FIFO with a reader (never rotated), also behind
// a symbolic link; a FIFO with no reader or a socket is refused at once,
// saying so, and left as it was.
TEST_F(VaultctlLogMetrics, LogTargets)
{
    for (const FileKind kind : all_kinds)
        for (const bool through_link : {false, true})
            for (const bool reader : {true, false}) {
                if (reader && kind != FileKind::fifo)
                    continue;
                SCOPED_TRACE(row_name(kind, through_link) + (reader ? " with a reader" : ""));
                fs::remove_all(path("t"));
                fs::create_directory(path("t"));
                if (!make_target(kind, through_link)) {
                    ASSERT_EQ(kind, FileKind::char_device) << "only a device node needs root";
                    continue;
                }
                const int fd = reader ? ::open(path("t/x").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
                const auto before = vault_test::tree_state(path("t"));
                Outcome r = vaultctl({"-L", path("t/x"), "-R", "2x100", "-d", "7", "-l"});
                auto after = vault_test::tree_state(path("t"));
                std::string piped;
                if (fd >= 0) {
                    char buf[65536];
                    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
                        piped.append(buf, size_t(n));
                    ::close(fd);
                }
                const char *refused = kind == FileKind::socket ? "a socket"
                                      : kind == FileKind::fifo && !reader ? "a FIFO with no reader"
                                                                          : nullptr;
                if (refused) {
                    EXPECT_EQ(r.exit_code(), usage_exit) << r.err;
                    EXPECT_TRUE(r.said("Cannot open log file " + path("t/x") + ": " +
                                       (through_link ? "a symbolic link to " : "") + refused))
                        << r.err;
                    EXPECT_EQ(after, before);
                    continue;
                }
                EXPECT_EQ(r.exit_code(), 0) << r.err;
                if (kind == FileKind::fifo || kind == FileKind::char_device) {
                    EXPECT_EQ(after, before) << "never rotated or renamed";
                    if (reader) {
                        EXPECT_NE(piped.find("list items in archive"), std::string::npos) << piped;
                    }
                    continue;
                }
                // Rotated: the log's real name and the older files beside it.
                const std::string real = fs::canonical(path("t/x")).string();
                EXPECT_TRUE(fs::is_regular_file(real + ".1"));
                EXPECT_NE((read_file(real) + read_file(real + ".1") + read_file(real + ".2")).find("exited with code 0"),
                          std::string::npos);
                for (const auto &[name, state] : before)
                    if (fs::is_symlink(path("t/" + name))) {
                        EXPECT_EQ(after[name], state) << name;
                    }
            }
}

// The same rules in vaultioctl and in a vaultctl command that opens no
// archive: a refused metrics file is named and left, the command runs.
TEST_F(VaultctlLogMetrics, OtherToolsAndCommandsWithoutAnArchive)
{
    const struct {
        const char *tool;
        const char *path;
        std::vector<std::string> args;
    } commands[] = {
        {"vaultioctl", VAULTIOCTL_PATH, {"--stat", path("a.vlt")}},
        {"vaultctl", VAULTCTL_PATH, {"--archive-du", path("a.vlt")}},
    };
    for (const auto &c : commands)
        for (const FileKind kind : {FileKind::fifo, FileKind::hard_link}) {
            SCOPED_TRACE(std::string(c.tool) + " onto a " + vault_test::kind_name(kind));
            fs::remove_all(path("t"));
            fs::create_directory(path("t"));
            ASSERT_TRUE(make_target(kind, false));
            const auto before = vault_test::tree_state(path("t"));
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"--prometheus-log", path("t/x")});
            Outcome r = vault_test::run(c.path, args, Options(dir.path()));
            EXPECT_EQ(r.exit_code(), 0) << r.err;
            EXPECT_TRUE(r.said(std::string(c.tool) + ": failed to init Prometheus (err ")) << r.err;
            EXPECT_TRUE(r.said("metrics file '" + path("t/x") + "': a ")) << r.err;
            EXPECT_EQ(vault_test::tree_state(path("t")), before);
            if (kind != FileKind::fifo)
                continue;
            args = c.args;
            args.insert(args.end(), {"-L", path("t/x")});
            r = vault_test::run(c.path, args, Options(dir.path()));
            EXPECT_EQ(r.exit_code(), usage_exit) << r.err;
            EXPECT_TRUE(r.said("Cannot open log file " + path("t/x") + ": a FIFO with no reader")) << r.err;
            EXPECT_EQ(vault_test::tree_state(path("t")), before);
        }
}

// The dynamic symbols of an ELF file: the names it defines, and those it
// takes from other files, strongly or weakly.
struct dynamic_symbols {
    std::set<std::string> defined, strong, weak;
};

dynamic_symbols read_dynamic_symbols(const std::string &file)
{
    const std::string bytes = read_file(file);
    dynamic_symbols out;
    const auto fits = [&](uint64_t off, uint64_t len) { return off <= bytes.size() && len <= bytes.size() - off; };
    Elf64_Ehdr eh{};
    if (!fits(0, sizeof eh) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 || bytes[EI_CLASS] != ELFCLASS64) {
        ADD_FAILURE() << file << " is no 64-bit ELF file";
        return out;
    }
    std::memcpy(&eh, bytes.data(), sizeof eh);
    const auto section = [&](unsigned i, Elf64_Shdr *sh) {
        const uint64_t at = eh.e_shoff + uint64_t{i} * eh.e_shentsize;
        if (i >= eh.e_shnum || eh.e_shentsize < sizeof *sh || !fits(at, sizeof *sh))
            return false;
        std::memcpy(sh, bytes.data() + at, sizeof *sh);
        return fits(sh->sh_offset, sh->sh_size);
    };
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr syms{}, names{};
        if (!section(i, &syms) || syms.sh_type != SHT_DYNSYM || !section(syms.sh_link, &names))
            continue;
        for (uint64_t at = syms.sh_offset; at + sizeof(Elf64_Sym) <= syms.sh_offset + syms.sh_size;
             at += sizeof(Elf64_Sym)) {
            Elf64_Sym s{};
            std::memcpy(&s, bytes.data() + at, sizeof s);
            if (s.st_name == 0 || s.st_name >= names.sh_size)
                continue;
            const char *name = bytes.data() + names.sh_offset + s.st_name;
            const std::string n(name, strnlen(name, names.sh_size - s.st_name));
            if (s.st_shndx != SHN_UNDEF)
                out.defined.insert(n);
            else if (ELF64_ST_BIND(s.st_info) == STB_WEAK)
                out.weak.insert(n);
            else
                out.strong.insert(n);
        }
    }
    EXPECT_FALSE(out.defined.empty() && out.strong.empty()) << file << " has no dynamic symbols";
    return out;
}

// The platform libraries, and the tools and the RedadEdiz backend, which
// take calls from them.
const char *const platform_libraries[] = {QUILLON_LIBRARY_PATH, VRX_IO_LIBRARY_PATH, VRX_STATS_LIBRARY_PATH,
                                          CIRRO_CLIENT_LIBRARY_PATH};
const char *const platform_users[] = {VAULTCTL_PATH, VAULTIOCTL_PATH, VAULTPACK_PATH, REDADEDIZ_LIBRARY_PATH};

// The names that the platform libraries define, and those that they take
// from one another.
dynamic_symbols platform_symbols()
{
    dynamic_symbols all;
    for (const char *lib : platform_libraries) {
        const dynamic_symbols s = read_dynamic_symbols(lib);
        all.defined.insert(s.defined.begin(), s.defined.end());
        all.strong.insert(s.strong.begin(), s.strong.end());
        all.weak.insert(s.weak.begin(), s.weak.end());
    }
    return all;
}

// The calls the tools may take from the platform libraries by name.
std::set<std::string> named_calls()
{
    std::set<std::string> names;
    std::istringstream in(read_file(PLATFORM_CALLS_FILE));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            names.insert(line);
    return names;
}

std::string joined(const std::set<std::string> &names)
{
    std::string text;
    for (const std::string &n : names)
        text += " " + n;
    return text;
}

// A name that one of the platform libraries defines is taken by a tool or
// the backend only when it is one of the calls named, or weakly: the tool
// then runs without it (see ToolsRunWithLibrariesWithoutTheirChecks).
TEST(PlatformCalls, ToolsTakeByNameOnlyTheCallsNamed)
{
    const dynamic_symbols platform = platform_symbols();
    const std::set<std::string> named = named_calls();
    for (const char *user : platform_users) {
        SCOPED_TRACE(user);
        const dynamic_symbols s = read_dynamic_symbols(user);
        std::set<std::string> taken, unnamed;
        for (const std::string &n : s.strong)
            if (platform.defined.count(n)) {
                taken.insert(n);
                if (!named.count(n))
                    unnamed.insert(n);
            }
        EXPECT_FALSE(taken.empty()) << "takes nothing from the platform libraries";
        EXPECT_TRUE(unnamed.empty()) << unnamed.size() << " of " << taken.size() << " names taken strongly are no "
                                     << "call named:" << joined(unnamed);
    }
}

// Copies of the libraries this test loaded whose names start with one of
// prefixes, in folder, with each of calls made unfindable: its name in the
// symbol tables changed in its first byte, so that the loader, which
// compares names, finds no such call.  (Not the last byte: the linker keeps
// a name that ends another one, such as "free" of "vrx_config_free", as
// that one's tail.)  The count of names changed.
int copy_libraries_without(const std::string &folder, const std::vector<std::string> &prefixes,
                           const std::vector<std::string> &calls)
{
    std::vector<std::string> found;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            if (info->dlpi_name && *info->dlpi_name)
                static_cast<std::vector<std::string> *>(data)->push_back(info->dlpi_name);
            return 0;
        },
        &found);
    int changed = 0;
    for (const std::string &lib : found) {
        const std::string leaf = fs::path(lib).filename().string();
        if (std::none_of(prefixes.begin(), prefixes.end(), [&](const std::string &p) { return leaf.rfind(p, 0) == 0; }))
            continue;
        std::string bytes = read_file(lib);
        for (const std::string &call : calls)
            for (size_t at = 0; (at = bytes.find(call + '\0', at)) != std::string::npos; at += call.size())
                if (at > 0 && bytes[at - 1] == '\0') {
                    bytes[at] = '_';
                    changed++;
                }
        write_file(folder + "/" + leaf, bytes);
        fs::permissions(folder + "/" + leaf, fs::perms::owner_all);
    }
    return changed;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

// The names the tools and the backend take from the platform libraries that
// a platform library need not have: those no call named, and every one
// taken weakly.  Left out are those the platform libraries take from one
// another (the copies would not load), which are calls named.
std::vector<std::string> calls_the_platform_need_not_have()
{
    const dynamic_symbols platform = platform_symbols();
    const std::set<std::string> named = named_calls();
    std::set<std::string> calls;
    for (const char *user : platform_users) {
        const dynamic_symbols s = read_dynamic_symbols(user);
        for (const auto *taken : {&s.strong, &s.weak})
            for (const std::string &n : *taken)
                if (platform.defined.count(n) && (taken == &s.weak || !named.count(n)) && !platform.strong.count(n) &&
                    !platform.weak.count(n))
                    calls.insert(n);
    }
    return {calls.begin(), calls.end()};
}

// Against platform libraries without the calls only the stand-ins have (the
// platform's own, or those of older builds): each tool runs as it would
// without them, loaded at once or lazily, and says once what it cannot
// check or show; a command that cannot run without one fails, saying so.
TEST_F(VaultctlLogMetrics, ToolsRunWithLibrariesWithoutTheirChecks)
{
    const std::string libs = path("libs");
    fs::create_directory(libs);
    std::vector<std::string> calls = calls_the_platform_need_not_have();
    // The checks and helpers the tools took from older builds.
    for (const char *call : {"vrx_set_logrotate_check", "vrx_prometheus_set_file_check", "archive_check_newest_commit",
                             "archive_mirrors_volume", "ar_io_same_stat", "ar_io_same_local_file"})
        if (std::find(calls.begin(), calls.end(), call) == calls.end())
            calls.push_back(call);
    ASSERT_GE(copy_libraries_without(libs, {"libvrx_io.so", "libvrx_stats.so", "libquillon.so", "libcirro_client.so"},
                                     calls),
              static_cast<int>(calls.size()));
    const std::string rotations = "vaultctl: the runtime library has no vrx_set_logrotate_check: the log's rotation "
                                  "names are judged at the start only";
    const std::string metrics = "vaultctl: the statistics library has no vrx_prometheus_set_file_check: the metrics "
                                "file is judged at the start only";
    const std::string replication = "vaultctl: the archive library has no archive_check_newest_commit: a source read "
                                    "at an older commit than its newest header's is not refused";
    const int unsupported = AR_ENOTSUP & 0xff;
    const struct {
        const char *what;
        const char *tool;
        std::vector<std::string> args;
        std::string said;     // once, in the log or on standard error
        const char *said_in;  // the log, or null
        const char *out;      // on standard output
        int exit_code = 0;
    } rows[] = {
        {"help", VAULTCTL_PATH, {"-h"}, "", nullptr, "Archive options:"},
        {"a rotated log", VAULTCTL_PATH, {"-f", path("a.vlt"), "-L", path("lg"), "-R", "2x100000", "-l"}, rotations,
         "lg", "f1"},
        {"metrics", VAULTCTL_PATH, {"-f", path("a.vlt"), "--prometheus-log", path("pm"), "-l"}, metrics, nullptr, "f1"},
        {"a replication", VAULTCTL_PATH, {"-f", path("R.vlt"), "-m", "rewrite", "--replicate-from", path("a.vlt")},
         replication, nullptr, ""},
        {"vaultioctl's rotated log", VAULTIOCTL_PATH, {"-L", path("vlg"), "-R", "2x100000", "--ls=" + path("t")},
         "vaultioctl: the runtime library has no vrx_set_logrotate_check", "vlg", ""},
        {"a page cache", VAULTCTL_PATH, {"-f", path("a.vlt"), "--cache-write=1", "-l"},
         "vaultctl: the archive library has no archive_mirrors_volume: a page-cache or clone file already at its "
         "name is added to whatever it holds",
         nullptr, "f1"},
        {"the archive's information", VAULTCTL_PATH, {"-f", path("a.vlt"), "--info"},
         "vaultctl: the archive library has no archive_get_ctime: --info shows 0 in its place", nullptr,
         "\"ctime\": 0, "},
        {"a tree dump", VAULTCTL_PATH, {"-f", path("a.vlt"), "--dump-segments"},
         "vaultctl: the archive library has no archive_get_lsm: the archive's trees are not read", nullptr, "",
         unsupported},
        {"a page dump", VAULTCTL_PATH, {"-f", path("a.vlt"), "--dump-pages"},
         "vaultctl: the archive library has no archive_get_io: --dump-pages and --last-good do not run", nullptr, "",
         unsupported},
        {"vaultioctl's copy", VAULTIOCTL_PATH, {"--copy", path("src1"), "--dst", path("cp")},
         "vaultioctl: Copied '" + path("src1") + "' to '" + path("cp") + "' successfully", nullptr, ""},
    };
    for (const char *bind_now : {"1", ""})
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(row.what) + (*bind_now ? ", bound at start" : ""));
            for (const char *f : {"lg", "vlg", "pm", "R.vlt", "a.vlt.pcache", "cp"})
                fs::remove(path(f));
            Options o(dir.path());
            o.env = {{"LD_LIBRARY_PATH", libs}, {"LD_BIND_NOW", bind_now}};
            const Outcome r = vault_test::run(row.tool, row.args, o);
            ASSERT_EQ(r.exit_code(), row.exit_code) << r.err;
            EXPECT_NE(r.out.find(row.out), std::string::npos) << r.out;
            const std::string said = row.said_in ? read_file(path(row.said_in)) : r.err;
            if (!row.said.empty()) {
                EXPECT_EQ(count_of(said, row.said), 1u) << said;
            }
            if (row.said == metrics) {
                EXPECT_NE(read_file(path("pm")).find("# EOF"), std::string::npos);
            }
            if (row.said == replication) {
                const Outcome copied = vaultctl({"-l"}, "R.vlt");
                EXPECT_NE(copied.out.find("f1"), std::string::npos) << copied.err;
            }
            if (row.tool == std::string(VAULTIOCTL_PATH) && row.args[0] == "--copy") {
                EXPECT_EQ(read_file(path("cp")), read_file(path("src1")));
            }
        }

    // An interrupt cancels the archive and no further command starts, though
    // the runtime gives no context to cancel: the sleep runs its time.
    Options o(dir.path());
    o.env = {{"LD_LIBRARY_PATH", libs}};
    Child child({"-f", path("a.vlt"), "-m", "rewrite", "-d", "7", "--sleep", "1", "--set", "label=after"}, o);
    ASSERT_TRUE(child.wait_for_err("archive: cmd: wait N seconds (--sleep)"));
    kill(child.pid(), SIGINT);
    const Outcome r = child.finish();
    EXPECT_EQ(r.term_signal(), SIGINT) << r.err;
    EXPECT_EQ(count_of(r.err, "vaultctl: the runtime library has no vrx_co_get_ctx: an interrupt cancels the archives, "
                              "not the main coroutine's other waits"),
              1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "set archive meta (--set)"), 0u) << r.err;
    EXPECT_NE(r.err.find("archive cmd exited with code -5012"), std::string::npos) << r.err;
}

}  // namespace
