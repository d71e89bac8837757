// Files that mirror a volume page for page (the page-cache and clone files
// the tools keep beside one), told apart from anyone else's file at their
// names; and the removal of an archive, which checks every file it would
// take before it takes any.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "archive_fixture.hpp"
#include "support/loop_fixture.h"

namespace fs = std::filesystem;
using namespace qtest;

// Named: the one-unit test builds join this file with siblings whose own
// helpers have the same names.
namespace mirror_test {

constexpr size_t kPage = 4096;
constexpr uint32_t kMagic = 0x31475051;

// Volume 0 holds a and the index, volume 1 b's first MiB, volume 2 the rest.
constexpr const char *kThreeVolumes = "split 1048576\nslice full\nput a 300000 1\nput b 2000000 2\nfinish\ncommit\n";

void write_bytes(const fs::path &p, const std::string &bytes)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

unsigned page_kind(const std::string &bytes, size_t off)
{
    uint32_t magic = 0;
    std::memcpy(&magic, bytes.data() + off, 4);
    return magic == kMagic ? static_cast<uint8_t>(bytes[off + 4]) : 0;
}

// The pages of a volume that a cache writer at the index's level keeps:
// commit headers, tree tables and tree pages; zeros elsewhere.
std::string index_pages_only(std::string bytes)
{
    for (size_t off = 0; off + kPage <= bytes.size(); off += kPage) {
        unsigned kind = page_kind(bytes, off);
        if (kind < 1 || kind > 4)
            std::fill(bytes.begin() + static_cast<long>(off), bytes.begin() + static_cast<long>(off + kPage), '\0');
    }
    return bytes;
}

struct FileHandle {
    ar_io_file *f = nullptr;
    explicit FileHandle(const fs::path &p)
    {
        ar_error e{};
        EXPECT_EQ(ar_io_open_local_file(p.c_str(), O_RDONLY, 0, &f, &e), 0) << p << (e.text ? e.text : "");
        ar_error_fini(&e);
    }
    ~FileHandle()
    {
        if (f)
            f->close(f, nullptr);
    }
};

// archive_mirrors_volume's answer, and what its error says when it is no.
void expect_verdict(ar_io_file *file, ar_io_file *volume, int expect, const std::string &says)
{
    ar_error why{};
    EXPECT_EQ(archive_mirrors_volume(file, volume, &why), expect);
    const std::string text = why.text ? why.text : "";
    if (expect) {
        EXPECT_EQ(text, "");
    } else {
        EXPECT_NE(text.find(says), std::string::npos) << text;
    }
    ar_error_fini(&why);
}

class MirrorTest : public QuillonArchiveTest {
protected:
    fs::path volume(int n) { return n ? tmp() / (std::string(name()) + "." + std::to_string(n)) : path(); }
};

TEST_F(MirrorTest, OnlyPagesOfTheVolumesOwnArchiveAtTheirOffsetsPass)
{
    make_fixture(kThreeVolumes);
    ar_error e{};
    ASSERT_EQ(ar_fixture_build(dir(), "other.vlt", "slice full\nput a 300000 1\nfinish\ncommit\n", &e), 0);
    ar_error_fini(&e);
    const std::string v0 = bytes_of(volume(0)), v1 = bytes_of(volume(1)), other = bytes_of(tmp() / "other.vlt");
    ASSERT_GE(v0.size(), 4 * kPage);
    ASSERT_EQ(page_kind(v1, 0), 5u) << "a data volume starts with a segment";
    std::string damaged = v0;
    damaged[damaged.size() - kPage + 40] ^= 0x5a;  // in the newest header
    std::string payload_only = v1;
    std::fill(payload_only.begin(), payload_only.begin() + kPage, '\0');
    const std::string moved_header = v0 + v0.substr(v0.size() - kPage);

    const struct {
        const char *what;
        std::string bytes;
        int against;  // volume number, -1 none
        int expect;
        std::string says;
    } cases[] = {
        {"empty", "", 0, 1, ""},
        {"volume 0 whole", v0, 0, 1, ""},
        {"volume 0's index pages, zeros elsewhere", index_pages_only(v0), 0, 1, ""},
        {"volume 1 whole", v1, 1, 1, ""},
        {"volume 1 with no volume to compare", v1, -1, 1, ""},
        {"a user's text", "my notes\n", 0, 0, "offset 0 holds bytes of no archive page"},
        {"a user's text over a clone", "user text\n" + v0.substr(10), 0, 0, "offset 0 holds bytes of no archive page"},
        {"zeros, then text", std::string(2 * kPage, '\0') + "text", 0, 0, "offset 8192 holds bytes of no archive page"},
        {"volume 0 against a data volume", v0, 1, 0, "a commit header, and the volume has none"},
        {"another archive's volume 0", other, 0, 0, "a commit header of another archive"},
        {"a damaged page", damaged, 0, 0,
         "offset " + std::to_string(v0.size() - kPage) + " holds a damaged page"},
        {"stored bytes without their segment header", payload_only, 1, 0,
         "offset 4096 holds bytes of no archive page"},
        {"a header away from its offset", moved_header, 0, 0,
         "offset " + std::to_string(v0.size()) + " holds a commit header that does not name its own offset"},
    };
    const fs::path side = tmp() / "side";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(side, c.bytes);
        FileHandle file(side);
        std::unique_ptr<FileHandle> against(c.against >= 0 ? new FileHandle(volume(c.against)) : nullptr);
        expect_verdict(file.f, against ? against->f : nullptr, c.expect, c.says);
    }
}

// Bytes this process has read through read calls so far.
uint64_t bytes_read_so_far()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// Writes the pages of bytes that hold anything and leaves holes elsewhere,
// up to size: what the cache writer leaves beside a large volume.
void write_sparse(const fs::path &p, const std::string &bytes, uint64_t size)
{
    fs::remove(p);
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    for (size_t off = 0; off < bytes.size(); off += kPage) {
        const std::string pg = bytes.substr(off, kPage);
        if (pg.find_first_not_of('\0') != std::string::npos) {
            ASSERT_EQ(pwrite(fd, pg.data(), pg.size(), static_cast<off_t>(off)), static_cast<ssize_t>(pg.size()));
        }
    }
    close(fd);
}

// A side file holds a few pages of a large volume, in holes: the open's and
// the removal's checks read what it holds, not its size, and still find a
// user's bytes after a hole.
TEST_F(MirrorTest, TheHolesOfASideFileAreNotRead)
{
    constexpr uint64_t kApparent = 64u << 20, kReadAtMost = kApparent / 16;
    make_fixture(kThreeVolumes);
    const std::string index = index_pages_only(bytes_of(volume(0)));
    const fs::path cache = volume(0).string() + ".pcache";
    write_sparse(cache, index, kApparent);
    {
        const int fd = open(cache.c_str(), O_RDONLY);
        const off_t hole = lseek(fd, 0, SEEK_HOLE);
        close(fd);
        if (hole < 0 || static_cast<uint64_t>(hole) >= kApparent)
            GTEST_SKIP() << "the file system here shows no holes";
    }
    const struct {
        const char *what;
        std::string tail;  // written after the holes
        int expect;
        std::string says;  // when refused
    } cases[] = {
        {"the volume's index pages", "", 1, ""},
        {"a user's text after the holes", "my notes\n", 0,
         "offset " + std::to_string(kApparent) + " holds bytes of no archive page"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_sparse(cache, index, kApparent);
        if (!c.tail.empty())
            std::ofstream(cache, std::ios::binary | std::ios::app) << c.tail;
        FileHandle file(cache), against(volume(0));
        const uint64_t before = bytes_read_so_far();
        expect_verdict(file.f, against.f, c.expect, c.says);
        EXPECT_LT(bytes_read_so_far() - before, kReadAtMost);
    }
    write_sparse(cache, index, kApparent);
    ar_error e{};
    const uint64_t before = bytes_read_so_far();
    EXPECT_EQ(archive_delete(dir(), name(), &e), 0) << (e.text ? e.text : "");
    EXPECT_LT(bytes_read_so_far() - before, kReadAtMost);
    EXPECT_FALSE(fs::exists(cache) || fs::exists(volume(0)));
    ar_error_fini(&e);
}

// A volume read through slots of its own, as through a storage layer: its
// reads are not known to be a local file's.
struct LayeredVolume {
    ar_io_file file{};
    explicit LayeredVolume(ar_io_file *inner)
    {
        file.owner = inner->owner;
        file.name = inner->name;
        file.priv = inner;
        file.get_file_size = [](ar_io_file *f, uint64_t *size, ar_error *err) {
            auto *in = static_cast<ar_io_file *>(f->priv);
            return in->get_file_size(in, size, err);
        };
        file.pread = [](ar_io_file *f, void *buf, uint32_t len, uint64_t off, ar_error *err) {
            auto *in = static_cast<ar_io_file *>(f->priv);
            return in->pread(in, buf, len, off, err);
        };
    }
};

// In an event loop the check is a job on a worker, which looks the volume's
// uuid up itself when the volume is a local file and otherwise has the loop
// look it up and goes on where it stopped: the verdicts are the same.
TEST_F(MirrorTest, InALoopTheVerdictsAreTheSameWhereverTheVolumeIsRead)
{
    make_fixture(kThreeVolumes);
    ar_error e{};
    ASSERT_EQ(ar_fixture_build(dir(), "other.vlt", "slice full\nput a 300000 1\nfinish\ncommit\n", &e), 0);
    ar_error_fini(&e);
    const struct {
        const char *what;
        fs::path from;  // whose index pages the side file holds
        int expect;
        const char *says;
    } cases[] = {
        {"volume 0's index pages", volume(0), 1, ""},
        {"another archive's index pages", tmp() / "other.vlt", 0, "a commit header of another archive"},
    };
    const fs::path side = tmp() / "side";
    vrx_test::run_in_loop(
        [&] {
            for (const auto &c : cases)
                for (bool layered : {false, true}) {
                    SCOPED_TRACE(std::string(c.what) + (layered ? ", the volume behind a layer" : ""));
                    write_bytes(side, index_pages_only(bytes_of(c.from)));
                    FileHandle file(side), v0(volume(0));
                    LayeredVolume layer(v0.f);
                    expect_verdict(file.f, layered ? &layer.file : v0.f, c.expect, c.says);
                }
        },
        2);
}

// What a removal may take: with a planted file among the archive's, the
// removal takes nothing, fails and names every planted file; with genuine
// page-cache files it takes them with the volumes.
TEST_F(MirrorTest, RemovalChecksEveryFileBeforeTakingAny)
{
    const bool root = geteuid() == 0;  // device nodes can be made
    auto fifo = [](const fs::path &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); };
    auto device = [](const fs::path &p) { ASSERT_EQ(mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); };
    auto as_volume = [&](int n, auto make) {
        return [=, this] {
            fs::remove(volume(n));
            make(volume(n));
        };
    };
    auto cache_of = [&](int n) { return fs::path(volume(n).string() + ".pcache"); };
    const struct {
        const char *what;
        bool needs_root;
        std::function<void()> plant;
        std::vector<std::string> named;  // in the error; none: the removal goes through
    } cases[] = {
        {"a user's file at the page cache's name", false, [&] { write_bytes(cache_of(0), "my notes\n"); },
         {"'test.vlt.pcache' is no page cache file of 'test.vlt': offset 0"}},
        {"a FIFO at a data volume's page cache", false, [&] { fifo(cache_of(1)); }, {"'test.vlt.1.pcache'", "FIFO"}},
        {"a character device at the page cache's name", true, [&] { device(cache_of(0)); },
         {"'test.vlt.pcache'", "a character device"}},
        {"a FIFO as a counted data volume", false, as_volume(2, fifo), {"'test.vlt.2'", "FIFO"}},
        {"a character device as a counted data volume", true, as_volume(1, device),
         {"'test.vlt.1'", "a character device"}},
        {"a symbolic link at the page cache's name", false,
         [&] {
             write_bytes(tmp() / "copy", index_pages_only(bytes_of(volume(0))));
             fs::create_symlink("copy", cache_of(0));
         },
         {"'test.vlt.pcache' is a symbolic link"}},
        {"another archive's pages at a data volume's page cache", false,
         [&] { fs::copy_file(volume(0), cache_of(2)); }, {"'test.vlt.2.pcache' is no page cache file of 'test.vlt.2'"}},
        {"a commit header in a data volume's page cache, the volume holding it too", false,
         [&] {
             // A data volume has no header of its own, whatever its bytes
             // hold: the copy in it must not make the cache's pass.
             const std::string v0 = bytes_of(volume(0));
             const size_t at = v0.size() - kPage;
             std::string v2 = bytes_of(volume(2));
             ASSERT_GE(v2.size(), at + 2 * kPage);
             v2.replace(at, kPage, v0.substr(at));
             write_bytes(volume(2), v2);
             write_bytes(cache_of(2), std::string(at, '\0') + v0.substr(at));
         },
         {"'test.vlt.2.pcache' is no page cache file of 'test.vlt.2'", "a commit header, and the volume has none"}},
        {"several at once", false,
         [&] {
             write_bytes(cache_of(0), "my notes\n");
             fifo(cache_of(2));
             as_volume(1, fifo)();
         },
         {"'test.vlt.pcache'", "'test.vlt.1'", "'test.vlt.2.pcache'"}},
        {"genuine page-cache files", false,
         [&] {
             write_bytes(cache_of(0), index_pages_only(bytes_of(volume(0))));
             fs::copy_file(volume(1), cache_of(1));
             write_bytes(cache_of(2), "");
         },
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root)
            continue;
        for (const auto &entry : fs::directory_iterator(tmp()))
            fs::remove_all(entry.path());
        make_fixture(kThreeVolumes);
        c.plant();
        std::map<std::string, std::pair<fs::file_type, std::string>> before;
        for (const auto &entry : fs::directory_iterator(tmp())) {
            const auto type = entry.symlink_status().type();
            before[entry.path().filename()] = {type, type == fs::file_type::regular ? bytes_of(entry.path()) : ""};
        }
        ar_error e{};
        const int rc = archive_delete(dir(), name(), &e);
        const std::string text = e.text ? e.text : "";
        ar_error_fini(&e);
        if (c.named.empty()) {
            EXPECT_EQ(rc, 0) << text;
            for (int n = 0; n < 3; n++)
                EXPECT_FALSE(fs::exists(volume(n)) || fs::exists(cache_of(n))) << n;
            continue;
        }
        EXPECT_EQ(rc, AR_EINVAL) << text;
        for (const std::string &n : c.named)
            EXPECT_NE(text.find(n), std::string::npos) << n << " in " << text;
        EXPECT_NE(text.find("nothing removed"), std::string::npos) << text;
        for (const auto &[file, was] : before) {
            const fs::path p = tmp() / file;
            EXPECT_EQ(fs::symlink_status(p).type(), was.first) << file;
            if (was.first == fs::file_type::regular) {
                EXPECT_TRUE(bytes_of(p) == was.second) << file << " changed";
            }
        }
    }
}

}  // namespace mirror_test
