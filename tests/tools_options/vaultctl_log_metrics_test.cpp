// vaultctl as a process on where its log and metrics file go: each kind of
// file at the name given, directly and behind a symbolic link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace
