// The page probe on files made in a directory of the test's own: which hold
// an intact archive page where the probe looks, and which it never opens;
// and the checks a rewritten file passes in a folder held open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "output_gate.h"
#include "page_probe.h"
#include "rewrite_check.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using page_probe::page_size;

// A page sealed as the archive format seals one.
std::string page(unsigned kind = 5, unsigned flags = 0, unsigned payload = 100, char fill = 'x')
{
    std::string p(page_size, '\0');
    const uint32_t magic = 0x31475051, tag = 7;
    const uint16_t len = static_cast<uint16_t>(payload);
    std::memcpy(p.data(), &magic, 4);
    p[4] = static_cast<char>(kind);
    p[5] = static_cast<char>(flags);
    std::memcpy(p.data() + 6, &len, 2);
    std::memcpy(p.data() + 12, &tag, 4);
    std::fill(p.begin() + 16, p.begin() + 16 + std::min<unsigned>(payload, page_size - 16), fill);
    const uint32_t crc = page_probe::crc32c(0, p.data(), p.size());
    std::memcpy(p.data() + 8, &crc, 4);
    return p;
}

void put(int fd, const std::string &bytes)
{
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string zeros(size_t n) { return std::string(n, '\0'); }

std::string text(size_t n)
{
    std::string t;
    while (t.size() < n)
        t += "2026-01-01 10:00:00.000 [42] I: a line of a user's own log\n";
    t.resize(n);
    return t;
}

// The check values of the standard's own test string, and of a run of
// bytes cut anywhere: the same however it is split.
TEST(PageProbe, Crc32cOfKnownValuesAndOfPartsAlike)
{
    EXPECT_EQ(page_probe::crc32c(0, "123456789", 9), 0xE3069283u);
    EXPECT_EQ(page_probe::crc32c(0, "", 0), 0u);
    EXPECT_EQ(page_probe::crc32c(0, zeros(32).data(), 32), 0x8A9136AAu);
    std::string bytes(10007, '\0');
    std::mt19937 rng(5);
    for (char &c : bytes)
        c = static_cast<char>(rng());
    const uint32_t whole = page_probe::crc32c(0, bytes.data(), bytes.size());
    for (size_t cut : {size_t(1), size_t(7), size_t(8), size_t(4095), size_t(9999)}) {
        const uint32_t first = page_probe::crc32c(0, bytes.data(), cut);
        EXPECT_EQ(page_probe::crc32c(first, bytes.data() + cut, bytes.size() - cut), whole) << cut;
    }
}

// A page's header as the format writes it: every field checked.
TEST(PageProbe, IntactPagesByTheirHeader)
{
    const struct {
        const char *what;
        std::string bytes;
        bool intact;
    } cases[] = {
        {"segment header", page(5), true},
        {"commit header", page(1), true},
        {"leaf, continued", page(3, 1), true},
        {"kind 0", page(0), false},
        {"kind 6", page(6), false},
        {"flags on a segment header", page(5, 1), false},
        {"flags 2 on a leaf", page(3, 2), false},
        {"payload of 4081 bytes", page(5, 0, 4081), false},
        {"all zeros", zeros(page_size), false},
        {"text", text(page_size), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(page_probe::intact_page(reinterpret_cast<const unsigned char *>(c.bytes.data())), c.intact)
            << c.what;
    for (size_t at : {size_t(0), size_t(5), size_t(8), size_t(12), size_t(100), page_size - 1}) {
        std::string damaged = page(5);
        damaged[at] ^= 0x10;
        EXPECT_FALSE(page_probe::intact_page(reinterpret_cast<const unsigned char *>(damaged.data()))) << at;
    }
}

class PageProbeFiles : public ::testing::Test {
protected:
    std::string at(const std::string &name) const { return dir.file(name); }
    bool holds(const std::string &name, bool follow = false) const
    {
        return page_probe::name_holds_archive_pages(AT_FDCWD, at(name).c_str(), follow);
    }
    vault_test::TempDir dir{"probe"};
};

// Where an intact page is found: at a page's offset, after zeros and
// holes, within the first MiB of what the file holds that is not zeros.
TEST_F(PageProbeFiles, FindsAnIntactPageWhereverTheFirstMiBOfDataPutsIt)
{
    const uint64_t mib = page_probe::data_bound;
    const struct {
        const char *name;
        std::function<void(int fd)> make;
        bool holds;
    } cases[] = {
        {"empty", [](int) {}, false},
        {"one page", [](int fd) { put(fd, page()); }, true},
        {"a text log", [](int fd) { put(fd, text(300000)); }, false},
        // An encrypted volume: its first page zeros.
        {"after a page of zeros", [](int fd) { put(fd, zeros(page_size) + page()); }, true},
        // Past the read bound: found only where the hole is passed over.
        {"after a hole", [](int fd) { ASSERT_EQ(pwrite(fd, page().data(), page_size, 64 << 20), ssize_t(page_size)); },
         true},
        {"after two MiB of zeros written out",
         [mib](int fd) { put(fd, zeros(2 * mib) + page()); }, true},
        {"past a MiB of text", [mib](int fd) { put(fd, text(mib) + page()); }, false},
        {"just within a MiB of text",
         [mib](int fd) { put(fd, text(mib - page_size) + page()); }, true},
        {"past the read bound of zeros",
         [](int fd) { put(fd, zeros(page_probe::read_bound) + page()); }, false},
        {"off a page's offset", [](int fd) { put(fd, text(100) + page() + text(page_size)); },
         false},
        {"cut short", [](int fd) { put(fd, page().substr(0, page_size - 1)); }, false},
        {"a damaged page, then an intact one",
         [](int fd) {
             std::string bad = page(5, 0, 100, 'y');
             bad[200] ^= 1;
             put(fd, bad + text(page_size) + page(2));
         },
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::open(at(c.name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        c.make(fd);
        if (std::string(c.name) == "after a hole" && lseek(fd, 0, SEEK_DATA) == 0) {
            ::close(fd);
            continue;  // a file system that keeps no holes
        }
        EXPECT_EQ(page_probe::holds_archive_pages(fd), c.holds);
        ::close(fd);
        EXPECT_EQ(holds(c.name), c.holds);
    }
}

// Only a regular file is looked at: a FIFO (which no one writes), a device
// and a directory hold nothing; a link is followed only when asked.
TEST_F(PageProbeFiles, OnlyRegularFilesAreLookedAt)
{
    vault_test::write_file(at("pages"), page());
    fs::create_symlink("pages", at("link"));
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    fs::create_directory(at("folder"));
    EXPECT_TRUE(holds("pages"));
    EXPECT_FALSE(holds("link"));
    EXPECT_TRUE(holds("link", true));
    EXPECT_FALSE(holds("fifo", true));
    EXPECT_FALSE(holds("folder", true));
    EXPECT_FALSE(holds("missing", true));
    EXPECT_FALSE(page_probe::name_holds_archive_pages(AT_FDCWD, "/dev/null", true));
    // The FIFO was never opened for reading: a writer still finds no reader.
    const int w = ::open(at("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(errno, ENXIO);
}

// A file written again judged in the folder held open, whatever its name
// now leads to: by what the gate protects, by its pages whatever names it,
// the owner's own files left out.
TEST_F(PageProbeFiles, ARewrittenFileIsJudgedInTheFolderHeldOpen)
{
    output_gate::reset();
    fs::create_directory(at("d"));
    vault_test::write_file(at("d/a.vlt"), "volume 0");
    vault_test::write_file(at("d/pages"), page());
    vault_test::write_file(at("d/m.prom"), "# EOF\n");
    output_gate::protect_archive(at("d/a.vlt").c_str(), "the archive itself");
    output_gate::protect_metrics(at("d/m.prom").c_str());
    const int held = ::open(at("d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The folder moved away, and another in its place.
    fs::rename(at("d"), at("d.old"));
    fs::create_directory(at("d"));
    const std::string except = "the metrics file";
    const struct {
        const char *name;
        std::string why;
    } cases[] = {
        {"a.vlt", "it is volume 0 of the archive itself"},
        {"a.vlt.3", "it is a name the further volumes of the archive itself take"},
        {"pages", page_probe::holds_pages},
        {"m.prom", ""},
        {"new", ""},
    };
    for (const auto &c : cases) {
        // The text names another folder: only the one held open counts.
        const std::string text_path = at("elsewhere/") + c.name;
        EXPECT_EQ(output_gate::check_rewrite(held, c.name, text_path.c_str(), except).why(), c.why) << c.name;
        char why[64] = "";
        EXPECT_EQ(output_gate::metrics_file_check(held, c.name, text_path.c_str(), why, sizeof why),
                  c.why.empty() ? 0 : -EINVAL)
            << c.name;
        EXPECT_EQ(std::string(why), c.why.substr(0, sizeof why - 1)) << c.name;
    }
    char why[64] = "";
    EXPECT_EQ(output_gate::log_rotation_check(held, "m.prom", at("d/m.prom").c_str(), why, sizeof why), -EINVAL);
    EXPECT_EQ(std::string(why), "it is the metrics file");
    ::close(held);
    output_gate::reset();
}

}  // namespace
