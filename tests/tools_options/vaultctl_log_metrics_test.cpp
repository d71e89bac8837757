// vaultctl as a process on where its log and metrics file go: each kind of
// file at the name given, directly and behind a symbolic link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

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

// Copies of the libraries this test loaded whose names start with one of
// prefixes, in folder, with each of calls made unfindable: its name in the
// symbol tables changed in its last byte, so that the loader, which
// compares names, finds no such call.  The count of names changed.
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
            for (size_t at = 0; (at = bytes.find(call + '\0', at)) != std::string::npos; at += call.size()) {
                bytes[at + call.size() - 1] = '_';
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

// Against the runtime, statistics and archive libraries of other builds,
// which lack the three calls that judge rotations and metrics writes again
// and check a replication's source: each tool runs as it would without
// them, loaded at once or lazily, and says once what it cannot check.
TEST_F(VaultctlLogMetrics, ToolsRunWithLibrariesWithoutTheirChecks)
{
    const std::string libs = path("libs");
    fs::create_directory(libs);
    ASSERT_GE(copy_libraries_without(libs, {"libvrx_io.so", "libvrx_stats.so", "libquillon.so"},
                                     {"vrx_set_logrotate_check", "vrx_prometheus_set_file_check",
                                      "archive_check_newest_commit"}),
              3);
    const std::string rotations = "vaultctl: the runtime library has no vrx_set_logrotate_check: the log's rotation "
                                  "names are judged at the start only";
    const std::string metrics = "vaultctl: the statistics library has no vrx_prometheus_set_file_check: the metrics "
                                "file is judged at the start only";
    const std::string replication = "vaultctl: the archive library has no archive_check_newest_commit: a source read "
                                    "at an older commit than its newest header's is not refused";
    const struct {
        const char *what;
        const char *tool;
        std::vector<std::string> args;
        std::string said;     // once, in the log or on standard error
        const char *said_in;  // the log, or null
        const char *out;      // on standard output
    } rows[] = {
        {"help", VAULTCTL_PATH, {"-h"}, "", nullptr, "Archive options:"},
        {"a rotated log", VAULTCTL_PATH, {"-f", path("a.vlt"), "-L", path("lg"), "-R", "2x100000", "-l"}, rotations,
         "lg", "f1"},
        {"metrics", VAULTCTL_PATH, {"-f", path("a.vlt"), "--prometheus-log", path("pm"), "-l"}, metrics, nullptr, "f1"},
        {"a replication", VAULTCTL_PATH, {"-f", path("R.vlt"), "-m", "rewrite", "--replicate-from", path("a.vlt")},
         replication, nullptr, ""},
        {"vaultioctl's rotated log", VAULTIOCTL_PATH, {"-L", path("vlg"), "-R", "2x100000", "--ls=" + path("t")},
         "vaultioctl: the runtime library has no vrx_set_logrotate_check", "vlg", ""},
    };
    for (const char *bind_now : {"1", ""})
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(row.what) + (*bind_now ? ", bound at start" : ""));
            for (const char *f : {"lg", "vlg", "pm", "R.vlt"})
                fs::remove(path(f));
            Options o(dir.path());
            o.env = {{"LD_LIBRARY_PATH", libs}, {"LD_BIND_NOW", bind_now}};
            const Outcome r = vault_test::run(row.tool, row.args, o);
            ASSERT_EQ(r.exit_code(), 0) << r.err;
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
        }
}

}  // namespace
