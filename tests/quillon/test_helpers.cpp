// Directory references, path and volume helpers, UTF-8, process-wide settings.
#include "quillon.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

// Checks small services of the library one by one: directory records that are counted and closed
// on the last put, path splitting and volume names, strict UTF-8 decoding, the retention test for
// deleted entries, and the dumps of settings and statistics. The GlobalServices tests change state
// of the whole process and read it back by capturing what the dumps write to standard output.
TEST(DirObject, PutRunsCloseAtZero)
{
    static int closes;
    // The counter is static because the lambda in the close slot captures nothing; the reset lets
    // a repeated run start from zero.
    closes = 0;
    ar_io_dir *d = ar_io_dir_create("x://y");
    EXPECT_STREQ(d->path, "x://y");
    EXPECT_EQ(d->refcount, 1u);
    EXPECT_EQ(d->find_first, nullptr);
    EXPECT_EQ(d->close, nullptr);
    d->close = [](ar_io_dir *dir) {
        closes++;
        ar_io_dir_destroy(dir);
    };
    EXPECT_EQ(ar_io_dir_get(d), d);
    // Two references are held, from create and from get, so the first put only lowers the count.
    ar_io_dir_put(d);
    EXPECT_EQ(closes, 0);
    ar_io_dir_put(d);
    EXPECT_EQ(closes, 1);
    ar_io_dir_put(nullptr);
    // Without a close slot the record is simply freed.
    ar_io_dir_put(ar_io_dir_create(nullptr));
}

TEST(PathHelpers, GetDirPath)
{
    // A bare name shows what the local flag does: "arch" gives "." when local and an empty
    // directory otherwise. The root keeps its slash, and a trailing slash, as in "c/d/", leaves an
    // empty name.
    struct {
        const char *in;
        bool local;
        const char *dir;
        const char *name;
    } cases[] = {
        {"/a/b/arch", true, "/a/b", "arch"}, {"rel/arch", true, "rel", "arch"}, {"arch", true, ".", "arch"},
        {"arch", false, "", "arch"},         {"/arch", true, "/", "arch"},      {"c/d/", false, "c/d", ""},
    };
    for (const auto &c : cases) {
        // The name goes in as the full path and comes back as the part after the last slash; the
        // directory is a separate string that the caller frees.
        const char *name = c.in;
        char *dir = ar_io_get_dir_path(&name, c.local);
        EXPECT_STREQ(dir, c.dir) << c.in;
        EXPECT_STREQ(name, c.name) << c.in;
        vrx_free(dir);
    }
}

TEST(PathHelpers, VolumeNames)
{
    // Index 0 leaves the name unchanged; other indexes append a dot and the unsigned number, here
    // up to 4294967295.
    char *v0 = vol_add_index("/d/arch", 0);
    char *v7 = vol_add_index("/d/arch", 7);
    char *vmax = vol_add_index("arch", UINT32_MAX);
    EXPECT_STREQ(v0, "/d/arch");
    EXPECT_STREQ(v7, "/d/arch.7");
    EXPECT_STREQ(vmax, "arch.4294967295");
    vrx_free(v0);
    vrx_free(v7);
    vrx_free(vmax);
}

TEST(Utf8, DecodesStrictly)
{
    // The decoder returns the position after one character, or null for invalid input. C3 A9 gives
    // 0x03 << 6 | 0x29 = 0xE9. In the case with xyz only four of the seven bytes are used.
    struct {
        const char *bytes;
        size_t len;
        size_t used;  // 0 = invalid
        uint32_t cp;
    } cases[] = {
        {"A", 1, 1, 0x41},
        {"\xC3\xA9", 2, 2, 0xE9},
        {"\xE2\x82\xAC", 3, 3, 0x20AC},
        {"\xF4\x8F\xBF\xBF", 4, 4, 0x10FFFF},
        {"\xF0\x9F\x98\x80xyz", 7, 4, 0x1F600},
        {"\xF4\x90\x80\x80", 4, 0, 0},  // above U+10FFFF
        {"\xC0\xAF", 2, 0, 0},          // overlong "/"
        {"\xE0\x80\xAF", 3, 0, 0},      // overlong
        {"\xED\xA0\x80", 3, 0, 0},      // surrogate
        {"\x80", 1, 0, 0},              // lone continuation
        {"\xE2\x82", 2, 0, 0},          // truncated by the length
        {"\xE2\x28\xA1", 3, 0, 0},      // bad continuation
        {"\xFF", 1, 0, 0},
    };
    for (const auto &c : cases) {
        // A value that no case expects, so an untouched result is noticed.
        uint32_t cp = 0xDEAD;
        const char *next = ar_utf8_tounicode_slow(c.bytes, c.len, &cp);
        if (c.used) {
            EXPECT_EQ(next, c.bytes + c.used) << c.cp;
            EXPECT_EQ(cp, c.cp);
        } else {
            EXPECT_EQ(next, nullptr) << "case of " << c.len << " bytes";
        }
    }
    EXPECT_EQ(ar_utf8_tounicode_slow("\xC3\xA9", 1, nullptr), nullptr);
    EXPECT_EQ(ar_utf8_tounicode_slow("a", 0, nullptr), nullptr);
}

TEST(ImmutableDeleted, NeedsDeletedAndHeld)
{
    // True needs the deleted flag and a hold, which is either a retention time still ahead or the
    // compliance lock. The steps below change one condition at a time.
    ar_io_stat st{};
    EXPECT_FALSE(ar_io_is_immutable_deleted(nullptr, &st));
    st.flags = AR_IO_STAT_DELETED;
    EXPECT_FALSE(ar_io_is_immutable_deleted(nullptr, &st));
    st.retained_until_ns = UINT64_MAX;
    EXPECT_TRUE(ar_io_is_immutable_deleted(nullptr, &st));
    st.retained_until_ns = 1;  // long expired
    EXPECT_FALSE(ar_io_is_immutable_deleted(nullptr, &st));
    st.flags |= AR_IO_STAT_COMPLIANCE_LOCK;
    EXPECT_TRUE(ar_io_is_immutable_deleted(nullptr, &st));
    st.flags = AR_IO_STAT_COMPLIANCE_LOCK;
    EXPECT_FALSE(ar_io_is_immutable_deleted(nullptr, &st));
}

TEST(GlobalServices, DumpsReportTheSettings)
{
    vault_test::TempDir tmp;
    std::string cache = tmp / "pcache";
    ar_memory_limits limits{1048576, AR_MEM_UNSET, AR_MEM_UNSET};
    archive_set_memory_limits(&limits);
    archive_set_global_memory_limit(123456789);
    ar_pcache_params pc{};
    pc.size = 4096000;
    pc.use_locks = 1;
    EXPECT_EQ(archive_pcache_open(cache.c_str(), &pc, 0), 0);
    archive_dont_flush_temp_lsm();
    ar_io_cirro_ops_timeout t{{1500, 1500, 1500, 1500, 1500}, 0};
    ar_io_cirro_set_ops_timeout(&t);

    testing::internal::CaptureStdout();
    archive_cache_dump(VRX_LOG_USER_OUT);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("page cache limit 1048576, decommit cache limit unset, global memory limit 123456789"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("persistent cache " + cache + ": size 4096000"), std::string::npos) << out;
    EXPECT_NE(out.find("min level 3, locks on"), std::string::npos) << out;
    EXPECT_NE(out.find("temporary tree flush off"), std::string::npos) << out;
    EXPECT_NE(out.find("gateway time-outs 1500/1500/1500/1500/1500 ms"), std::string::npos) << out;

    ar_reset_global_page_cache();
    testing::internal::CaptureStdout();
    archive_cache_dump(VRX_LOG_USER_OUT);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("persistent cache off"), std::string::npos) << out;

    // A cache directory that cannot exist is reported, not hidden.
    std::string file = tmp / "plain";
    FILE *fp = fopen(file.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    EXPECT_EQ(archive_pcache_open(file.c_str(), &pc, 0), -VRX_ENOTDIR);
    EXPECT_EQ(archive_pcache_open(nullptr, &pc, 0), -VRX_EINVAL);
}

TEST(GlobalServices, StatsDumpHonoursMaskAndEnvironment)
{
    // With mask 0 the environment decides: "0" prints nothing, "1" prints the statistics. An
    // explicit mask wins even while the variable is "0".
    setenv("AR_STATS_DUMP", "0", 1);
    testing::internal::CaptureStdout();
    archive_stats_dump(VRX_LOG_USER_OUT, nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    archive_stats_dump(VRX_LOG_USER_OUT, nullptr, AR_STATS_IO);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("io: reads"), std::string::npos);

    setenv("AR_STATS_DUMP", "1", 1);
    testing::internal::CaptureStdout();
    archive_stats_dump(VRX_LOG_USER_OUT, nullptr, 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("io: reads"), std::string::npos);
    // Removed so that tests run later in this process do not see it.
    unsetenv("AR_STATS_DUMP");
    EXPECT_NE(archive_library_version(), nullptr);
}

}  // namespace
