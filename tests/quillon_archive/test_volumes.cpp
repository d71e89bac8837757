// Further data volumes that the header names: one that is gone is a fault
// that names it, in every mode, and no open makes it again empty.
#include <filesystem>
#include <string>

#include "ar_checks.h"
#include "archive_fixture.hpp"

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// Volume 1 holds b's first MiB, volume 2 the rest of it; a lies in volume 0.
constexpr const char *kTwoFurtherVolumes =
    "split 1048576\nslice full\nput a 300000 1\nput b 2000000 2\nfinish\ncommit\n";

std::string error_text(archive *a)
{
    const ar_error *e = archive_get_io_error(a);
    return e && e->text ? e->text : "";
}

// The first failure of reading the whole of stream 0 of name, 0 when none.
int read_through(archive *a, const char *name)
{
    ar_stream *s = open_read(a, name, AR_SLICE_LAST);
    if (!s)
        return AR_ENOTFOUND;
    std::vector<uint8_t> buf(64 << 10);
    int n = 0;
    for (uint64_t off = 0; (n = archive_stream_read_simple(s, off, buf.data(), 64 << 10)) > 0;)
        off += static_cast<uint64_t>(n);
    archive_stream_close(s);
    return n;
}

// The first failure of the checks `vaultctl --validate-all` runs, 0 when
// all pass.
int first_check_failure(archive *a)
{
    ar_validate_opts o{};
    ar_space_usage_opts so{};
    ar_slice_validate_result res{};
    int rc = archive_validate_trees(0, a, &o);
    if (!rc)
        rc = archive_validate_segment_refs(a);
    if (!rc)
        rc = archive_validate_space_usage(a, &so);
    if (!rc)
        rc = archive_validate_holes_size(a, 0);
    if (!rc)
        rc = archive_validate_slices(0, a, AR_SLICE_LAST, &o, &res);
    archive_slice_validate_result_free(&res);
    return rc;
}

// A missing volume used to read as "not found" (-5001), and a write-mode
// open that reached it made it again as an empty file, after which reads of
// its data failed as short and compaction went ahead.
TEST_F(QuillonArchiveTest, MissingVolumeIsAFaultThatNamesIt)
{
    make_fixture((std::string(kTwoFurtherVolumes) + "drop-volume 1\n").c_str());
    const fs::path gone = tmp() / (std::string(name()) + ".1");
    ASSERT_FALSE(fs::exists(gone));
    const std::string says = "volume 1 '" + std::string(name()) + ".1' is missing";
    for (int mode : {AR_MODE_READONLY, AR_MODE_REWRITE, AR_MODE_APPEND}) {
        SCOPED_TRACE(mode);
        Handle a = open_archive(mode);
        ASSERT_TRUE(archive_is_opened(a.get()));
        EXPECT_EQ(read_all(a.get(), "a", AR_SLICE_LAST), pattern(300000, 1));
        EXPECT_EQ(read_through(a.get(), "b"), AR_EINCONSISTENT);
        EXPECT_NE(error_text(a.get()).find(says), std::string::npos) << error_text(a.get());
        ar_error_fini(archive_get_io_error(a.get()));
        EXPECT_EQ(first_check_failure(a.get()), AR_EINCONSISTENT);
        EXPECT_NE(error_text(a.get()).find(says), std::string::npos) << error_text(a.get());
        if (mode == AR_MODE_REWRITE) {
            ar_error_fini(archive_get_io_error(a.get()));
            EXPECT_EQ(archive_compact(a.get()), AR_EINCONSISTENT);
            EXPECT_NE(error_text(a.get()).find(says), std::string::npos) << error_text(a.get());
        }
        a.reset();
        EXPECT_FALSE(fs::exists(gone));
    }
}

// Writes that need a new volume still make it, and the next open finds it.
TEST_F(QuillonArchiveTest, NewVolumeIsMadeAndFoundAgain)
{
    make_fixture(kTwoFurtherVolumes);
    {
        Handle a = open_archive(AR_MODE_REWRITE);
        archive_set_split_size(a.get(), 1 << 20);
        ASSERT_EQ(archive_slice_create(a.get(), AR_SLICE_INC), 0);
        put(a.get(), "c", pattern(1500000, 3));
        ASSERT_EQ(archive_slice_finish(a.get()), 0);
    }
    EXPECT_TRUE(fs::exists(tmp() / (std::string(name()) + ".3")));
    Handle r = open_archive(AR_MODE_READONLY);
    EXPECT_EQ(read_all(r.get(), "b", AR_SLICE_LAST), pattern(2000000, 2));
    EXPECT_EQ(read_all(r.get(), "c", AR_SLICE_LAST), pattern(1500000, 3));
    EXPECT_EQ(first_check_failure(r.get()), 0);
}

}  // namespace
