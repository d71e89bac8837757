// Texts the library makes for listings: JSON-escaped names, times and the
// slice type and feature texts.
#include <gtest/gtest.h>

#include <string>

#include "quillon.h"

namespace {

// The length is passed separately, so a NUL inside the name is escaped instead of ending it. The
// result is the library's allocation, copied into s before vrx_free gives it back.
std::string escaped(const std::string &in)
{
    char *out = archive_json_escape_string(in.data(), in.size());
    std::string s(out);
    vrx_free(out);
    return s;
}

TEST(JsonEscape, KeepsJsonValidForAnyName)
{
    const struct {
        // Held as std::string so that the NUL row keeps all 5 of its bytes.
        std::string in, out;
    } rows[] = {
        {"plain/name.txt", "plain/name.txt"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
        {"\x01\x1f\n\r\t\b\f", "\\u0001\\u001f\\n\\r\\t\\b\\f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        // Invalid UTF-8: stray, truncated, overlong and surrogate forms.
        {"\xff", "\\u00ff"},
        {"x\xc3", "x\\u00c3"},
        {"\xc0\xaf", "\\u00c0\\u00af"},
        {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},
        {"", ""},
    };
    for (const auto &r : rows)
        EXPECT_EQ(escaped(r.in), r.out) << r.in;
}

TEST(ListingTexts, TimesSliceTypesAndFeatures)
{
    char buf[20];
    EXPECT_STREQ(ar_ms_to_datetime(buf, sizeof buf, 0), "1970-01-01 00:00:00");
    // The trailing 505 ms are dropped, not rounded up to :24. The 19 characters and their
    // terminator fill buf exactly.
    EXPECT_STREQ(ar_ms_to_datetime(buf, sizeof buf, 1797245723505ull), "2026-12-14 10:55:23");
    char small[5];
    // A buffer too short for the text yields an empty string, not a cut-off date.
    EXPECT_STREQ(ar_ms_to_datetime(small, sizeof small, 0), "");

    EXPECT_STREQ(slice_type2str(AR_SLICE_FULL), "full");
    EXPECT_STREQ(slice_type2str(AR_SLICE_DIFF), "diff");
    EXPECT_STREQ(slice_type2str(0), "unknown");

    // One hex value per set bit, lowest first: 0x80000005 has bits 0, 2 and 31. No bits gives an
    // empty string, which is freed like the others.
    for (auto [features, text] : {std::pair<uint32_t, const char *>{0, ""}, {1, "0x1"}, {0x80000005u, "0x1,0x4,0x80000000"}}) {
        char *t = slice_features2str(features);
        EXPECT_STREQ(t, text);
        vrx_free(t);
    }
}

}  // namespace
