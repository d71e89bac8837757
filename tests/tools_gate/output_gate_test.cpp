// The output gate on names made in a directory of the test's own: which
// names are an archive's files, by identity and by name, and which file
// types each way of writing refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "output_gate.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using output_gate::kind;

class OutputGate : public ::testing::Test {
protected:
    void SetUp() override
    {
        output_gate::reset();
        for (const char *name : {"a.vlt", "a.vlt.1", "a.vlt.pcache", "plain"})
            vault_test::write_file(dir / name, name);
    }
    void TearDown() override { output_gate::reset(); }
    std::string at(const std::string &name) const { return dir.file(name); }
    // The reason path is refused for, "" when it passes.
    std::string why(const std::string &path, kind k = kind::positioned) const
    {
        return output_gate::check(path.c_str(), k).why();
    }
    vault_test::TempDir dir{"gate"};
};

// Further volumes and page cache files by name, there or not yet: only the
// names the engine gives them, within 32 bits.
TEST_F(OutputGate, NamesOfAnArchiveFilesThereOrNotYet)
{
    output_gate::protect_archive(at("a.vlt").c_str(), "the archive itself");
    const struct {
        const char *name;
        std::string why;
    } cases[] = {
        {"a.vlt", "it is volume 0 of the archive itself"},
        {"a.vlt.1", "it is volume 1 of the archive itself"},
        {"a.vlt.pcache", "it is the page cache file of volume 0 of the archive itself"},
        {"a.vlt.2", "it is a name the further volumes of the archive itself take"},
        {"a.vlt.2.pcache", "it is a name the page cache files of the archive itself take"},
        {"a.vlt.4294967295", "it is a name the further volumes of the archive itself take"},
        {"a.vlt.4294967296", ""},
        {"a.vlt.01", ""},
        {"a.vlt.0", ""},
        {"a.vlt.", ""},
        {"a.vlt.1x", ""},
        {"a.vlt.pcache.1", ""},
        {"a.vltx", ""},
        {"plain", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(why(at(c.name)), c.why) << c.name;
}

// However an output names a protected file: another path, a symbolic link
// (one that leads nowhere yet too), a hard link of another name.
TEST_F(OutputGate, AnOutputNamedThroughLinksIsFound)
{
    output_gate::protect_archive(at("a.vlt").c_str(), "the archive itself");
    fs::create_directory(dir / "sub");
    fs::create_symlink("../a.vlt.1", dir / "sub/up");
    fs::create_symlink("a.vlt.5", dir / "dangling");
    fs::create_hard_link(dir / "a.vlt.1", dir / "other");
    EXPECT_EQ(why(at("sub/../a.vlt.1")), "it is volume 1 of the archive itself");
    EXPECT_EQ(why(at("sub/up")), "it is volume 1 of the archive itself");
    EXPECT_EQ(why(at("dangling")), "it is a name the further volumes of the archive itself take");
    EXPECT_EQ(why(at("other")), "it is volume 1 of the archive itself");
}

// An archive named through a link: its files beside the name given and
// beside volume 0's real names, those of its other hard links included.
TEST_F(OutputGate, AnArchiveNamedThroughALinkIsKnownUnderItsRealNames)
{
    fs::create_symlink("a.vlt", dir / "sym.vlt");
    output_gate::protect_archive(at("sym.vlt").c_str(), "the archive itself");
    EXPECT_EQ(why(at("a.vlt.3")), "it is a name the further volumes of the archive itself take");
    EXPECT_EQ(why(at("sym.vlt.3")), "it is a name the further volumes of the archive itself take");
    EXPECT_EQ(output_gate::real_archive_name(at("sym.vlt").c_str()), fs::canonical(dir / "a.vlt").string());
    EXPECT_EQ(output_gate::real_archive_name(at("a.vlt").c_str()), at("a.vlt"));

    output_gate::reset();
    fs::create_hard_link(dir / "a.vlt", dir / "hard.vlt");
    output_gate::protect_archive(at("hard.vlt").c_str(), "the archive itself");
    EXPECT_EQ(why(at("a.vlt.pcache")), "it is the page cache file of volume 0 of the archive itself");
    EXPECT_EQ(why(at("a.vlt.4")), "it is a name the further volumes of the archive itself take");
}

// Volume 0 named through a hard link in another folder: the files beside
// its other names are the archive's, by the name's stem being volume 0
// itself.  A user's own x.N beside an unrelated x is no archive's.
TEST_F(OutputGate, FilesBesideAnotherHardLinkOfVolume0)
{
    vault_test::write_file(dir / "r.1", "an archive named r.1");
    fs::create_directory(dir / "sub");
    fs::create_hard_link(dir / "a.vlt", dir / "sub/h.vlt");
    fs::create_hard_link(dir / "r.1", dir / "sub/r");
    output_gate::protect_archive(at("sub/h.vlt").c_str(), "the archive itself");
    output_gate::protect_archive(at("sub/r").c_str(), "the source archive");
    const struct {
        const char *name;
        std::string why;
    } cases[] = {
        {"a.vlt.1", "it is volume 1 of the archive itself"},
        {"a.vlt.6", "it is a name the further volumes of the archive itself take"},
        {"a.vlt.pcache", "it is the page cache file of volume 0 of the archive itself"},
        {"a.vlt.2.pcache", "it is a name the page cache files of the archive itself take"},
        {"r.1.pcache", "it is a name the page cache files of the source archive take"},
        {"r.1.5", "it is a name the further volumes of the source archive take"},
        {"plain.3", ""},
        {"plain.pcache", ""},
        {"a.vlt.01", ""},
        {"a.vltx", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(why(at(c.name)), c.why) << c.name;
}

// The types each way of writing refuses; a new name passes them all.
TEST_F(OutputGate, FileTypesByTheWayTheyAreWritten)
{
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    fs::create_hard_link(dir / "plain", dir / "plain2");
    const struct {
        const char *name;
        kind k;
        std::string why;
        int error;
    } cases[] = {
        {"fifo", kind::positioned, "it is a FIFO, which cannot be written by position", ESPIPE},
        {"fifo", kind::positioned_or_device,
         "it is a FIFO, which cannot be written by position (\"-\" streams to standard output)", ESPIPE},
        {"fifo", kind::renamed, "it is a FIFO, which a rename over it would replace", EINVAL},
        {"fifo", kind::appended, "", 0},
        {"plain", kind::renamed, "it has 2 hard links, which a rename over it would break", EMLINK},
        {"plain", kind::positioned, "", 0},
        {"plain", kind::appended, "", 0},
        {"new", kind::renamed, "", 0},
        {"new", kind::positioned, "", 0},
    };
    for (const auto &c : cases) {
        const output_gate::verdict v = output_gate::check(at(c.name).c_str(), c.k);
        EXPECT_EQ(v.why(), c.why) << c.name << " " << static_cast<int>(c.k);
        EXPECT_EQ(v.type_error(), c.error) << c.name << " " << static_cast<int>(c.k);
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "a device node is made as root only";
    struct stat null{};
    ASSERT_EQ(stat("/dev/null", &null), 0);
    ASSERT_EQ(mknod(at("null").c_str(), S_IFCHR | 0666, null.st_rdev), 0);
    EXPECT_EQ(why(at("null"), kind::positioned_or_device), "");
    EXPECT_EQ(why(at("null"), kind::appended), "");
    EXPECT_EQ(why(at("null"), kind::positioned), "it is a character device, not a file to hold the output");
}

// The log's rotation names are checked while it is a regular file (or
// none yet); the metrics file's temporary names must not be an archive's.
TEST_F(OutputGate, RotationAndTemporaryNames)
{
    vault_test::write_file(dir / "m.tmp.7", "");
    output_gate::protect_archive(at("a.vlt").c_str(), "the archive itself");
    output_gate::protect_archive(at("m.tmp.7").c_str(), "the source archive");
    EXPECT_EQ(output_gate::check_log(at("a").c_str(), 9).why(), "");
    EXPECT_EQ(output_gate::check_log(at("a.vlt.1").c_str(), 0).why(), "it is volume 1 of the archive itself");
    ASSERT_EQ(symlink("a.vlt", at("z.1").c_str()), 0);
    EXPECT_EQ(output_gate::check_log(at("z").c_str(), 2).why(),
              "its rotation name '" + at("z.1") + "': it is volume 0 of the archive itself");
    EXPECT_EQ(output_gate::check_log(at("z").c_str(), 0).why(), "");
    ASSERT_EQ(mkfifo(at("z").c_str(), 0600), 0);
    EXPECT_EQ(output_gate::check_log(at("z").c_str(), 2).why(), "");  // never rotated
    EXPECT_EQ(output_gate::check_metrics(at("m").c_str()).why(),
              "its temporary names " + at("m") + ".tmp.* are names of the source archive");
    EXPECT_EQ(output_gate::check_metrics(at("n").c_str()).why(), "");
    // The type is the writer's to meet: a FIFO is refused for its
    // temporary names alone.
    ASSERT_EQ(mkfifo(at("m").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(at("n").c_str(), 0600), 0);
    EXPECT_EQ(output_gate::check_metrics(at("m").c_str()).why(),
              "its temporary names " + at("m") + ".tmp.* are names of the source archive");
    EXPECT_EQ(output_gate::check_metrics(at("n").c_str()).why(), "");
}

// The outputs that stay open while a command runs are refused to the
// others: the clone files by the archive's volume names (no page cache
// file is cloned), the log with its rotation names where it is a regular
// file, the metrics file with its temporary names.  An output written in
// its turn is refused only as a file of an archive read after it.
TEST_F(OutputGate, OutputsOfTheRunThatStayOpenOrWereWritten)
{
    fs::create_directory(dir / "cl");
    // A clone file made by an earlier run: no name beside it is the clone's
    // but its own volumes'.
    vault_test::write_file(dir / "cl/a.vlt", "a clone");
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    output_gate::protect_clones(at("cl").c_str(), "a.vlt", "the archive's clone");
    output_gate::protect_log(at("plain").c_str(), 2);
    output_gate::protect_log(at("fifo").c_str(), 2);
    output_gate::protect_metrics(at("m").c_str());
    output_gate::note_output(at("a.vlt.7").c_str(), "an output of this run");
    const struct {
        const char *name;
        std::string why;
    } cases[] = {
        {"cl/a.vlt", "it is volume 0 of the archive's clone"},
        {"cl/a.vlt.3", "it is a name the further volumes of the archive's clone take"},
        {"cl/a.vlt.pcache", ""},
        {"plain", "it is the log"},
        {"plain.2", "it is a name the log is rotated onto"},
        {"plain.3", ""},
        {"fifo.1", ""},
        {"m", "it is the metrics file"},
        {"m.tmp.12.3", "it is a temporary name of the metrics file"},
        {"a.vlt.7", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(why(at(c.name)), c.why) << c.name;
    EXPECT_EQ(why(at("fifo"), kind::appended), "");
    EXPECT_EQ(output_gate::check(at("cl/a.vlt").c_str(), kind::positioned, "the archive's clone").why(), "");
    EXPECT_EQ(output_gate::check_metrics(at("plain").c_str()).why(), "it is the log");
    EXPECT_EQ(output_gate::check_source(at("a.vlt").c_str(), "the source archive").why(),
              "volume 7 of the source archive is an output of this run");
    EXPECT_EQ(output_gate::check_source(at("plain").c_str(), "the source archive").why(), "it is the log");
}

// Every name the gate protects is known by its folder and its file name:
// the folder reached through a link to it or moved elsewhere meets it, as
// another mount of it does, also once a rotation or a metrics write put a
// new file under the name; and so does a folder put in its place, where
// the writers look for it.
TEST_F(OutputGate, NamesAreKnownByTheirFolderWhereverItIsReached)
{
    fs::create_directory(dir / "sub");
    fs::create_directory(dir / "sub/cl");
    for (const char *name : {"sub/lg", "sub/pm", "sub/s.vlt"})
        vault_test::write_file(dir / name, name);
    output_gate::protect_archive(at("sub/s.vlt").c_str(), "the source archive");
    output_gate::protect_clones(at("sub/cl").c_str(), "c.vlt", "the archive's clone");
    output_gate::protect_log(at("sub/lg").c_str(), 2);
    output_gate::protect_metrics(at("sub/pm").c_str());
    output_gate::note_output(at("sub/w.vlt.3").c_str(), "an output of this run");
    // A rotation, then a metrics write (new files made first: no file
    // made after it takes the inode number the replaced one frees).
    vault_test::write_file(dir / "new", "metrics");
    fs::rename(dir / "sub/lg", dir / "sub/lg.1");
    vault_test::write_file(dir / "sub/lg", "log");
    fs::rename(dir / "new", dir / "sub/pm");
    fs::rename(dir / "sub", dir / "moved");
    fs::create_directory_symlink("moved", dir / "via");
    // Another folder put where the writers look for it, which they write
    // from then on: the names are its too; the outputs written are not.
    fs::create_directories(dir / "sub/cl");
    const std::string rotated = "it is a name the log is rotated onto";
    const struct {
        const char *name;
        std::string why;
        std::string in_place;  // in the folder put in sub's place
    } cases[] = {
        {"lg", "it is the log", "it is the log"},
        {"lg.1", "it is the log", rotated},  // the log's file, rotated
        {"lg.2", rotated, rotated},
        {"lg.3", "", ""},
        {"pm", "it is the metrics file", "it is the metrics file"},
        {"pm.tmp.1.2", "it is a temporary name of the metrics file", "it is a temporary name of the metrics file"},
        {"s.vlt.4", "it is a name the further volumes of the source archive take",
         "it is a name the further volumes of the source archive take"},
        {"cl/c.vlt", "it is volume 0 of the archive's clone", "it is volume 0 of the archive's clone"},
        {"cl/c.vlt.2", "it is a name the further volumes of the archive's clone take",
         "it is a name the further volumes of the archive's clone take"},
        {"w.vlt.3", "", ""},
    };
    for (const char *folder : {"moved/", "via/", "sub/"})
        for (const auto &c : cases)
            EXPECT_EQ(why(at(folder + std::string(c.name))), folder == std::string("sub/") ? c.in_place : c.why)
                << folder << c.name;
    EXPECT_EQ(output_gate::check_source(at("via/w.vlt").c_str(), "the source archive").why(),
              "volume 3 of the source archive is an output of this run");
    EXPECT_EQ(output_gate::check_source(at("sub/w.vlt").c_str(), "the source archive").why(), "");
}

// Outputs written in their turn are held compactly; an archive read after
// thousands of them still finds each among its files, by name (with the
// suffix of the file it would be) and by identity, and none once they are
// forgotten.
TEST_F(OutputGate, EachOfManyOutputsWrittenIsFoundAmongAnArchivesFiles)
{
    const std::string written = "an output of this run";
    vault_test::write_file(dir / "k", "an output there");
    for (int i = 0; i < 9000; i++) {
        output_gate::note_output(at("o" + std::to_string(i)).c_str(), written);
        if (i == 10)
            output_gate::note_output(at("p.vlt.2.pcache").c_str(), written);
        if (i == 5000)
            output_gate::note_output(at("w.vlt.3").c_str(), written);
        if (i == 6000)
            output_gate::note_output(at("k").c_str(), written);
        if (i % 1000 == 999)  // once is enough
            output_gate::note_output(at("w.vlt.3").c_str(), written);
    }
    fs::create_hard_link(dir / "k", dir / "src.vlt");
    const std::string source = "the source archive";
    const struct {
        const char *name;
        std::string why;
    } cases[] = {
        {"w.vlt", "volume 3 of the source archive is an output of this run"},
        {"p.vlt", "the page cache file of volume 2 of the source archive is an output of this run"},
        {"p.vlt.2", "the page cache file of volume 0 of the source archive is an output of this run"},
        {"o1", "volume 0 of the source archive is an output of this run"},
        {"o8999", "volume 0 of the source archive is an output of this run"},
        {"src.vlt", "volume 0 of the source archive is an output of this run"},
        {"o9000", ""},
        {"w", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(output_gate::check_source(at(c.name).c_str(), source).why(), c.why) << c.name;
    output_gate::forget(written);
    for (const auto &c : cases)
        EXPECT_EQ(output_gate::check_source(at(c.name).c_str(), source).why(), "") << c.name;
}

// A file protected as an output of its own is left out of its own check,
// and caught for the others (the log onto the destination).
TEST_F(OutputGate, AnOutputIsNotRefusedAsItself)
{
    output_gate::protect_file(at("plain").c_str(), "the copy's destination");
    EXPECT_EQ(why(at("plain")), "it is the copy's destination");
    EXPECT_EQ(output_gate::check(at("plain").c_str(), kind::positioned, "the copy's destination").why(), "");
    EXPECT_EQ(output_gate::check_log(at("plain").c_str(), 0).why(), "it is the copy's destination");
}

}  // namespace
