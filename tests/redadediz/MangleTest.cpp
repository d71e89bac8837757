// Storage paths to RedadEdiz object keys and back: the stored key form, its
// limits, and the paths it refuses.
#include "mangling.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vrx_io.h"

namespace {

// Result of one encode call; key stays empty when rc is negative, so a test that compares only the
// key sees a refusal as "".
struct Encoded {
    int rc;
    std::string key;
};

Encoded encode(const std::string &path, bool dir = false)
{
    KeyType key;
    // The 0x55 fill makes the size and terminator checks below mean something: a size or '\0' that
    // mangle_path did not write shows up as 0x55 bytes, not as a lucky zero.
    std::memset(&key, 0x55, sizeof(key));
    int rc = mangle_path("test", &key, path.c_str(), dir);
    if (rc < 0)
        return {rc, {}};
    EXPECT_LE(key.StringSize, REDADEDIZ_KEY_MAX);
    EXPECT_EQ(key.String[key.StringSize], '\0');
    return {rc, std::string(key.String, key.StringSize)};
}

// Runs demangle_path into a buffer of exactly REDADEDIZ_NAME_BUF bytes, the size that the
// longest-name test below pins down.
std::string decode(const std::string &key)
{
    char name[REDADEDIZ_NAME_BUF];
    demangle_path("test", name, key.c_str());
    return name;
}

// Builds UTF-8 by hand from one code point, e.g. U+00E9 gives 0xC0|3 and 0x80|0x29, the bytes C3
// A9. It does not check its input: a surrogate or a value above U+10FFFF would yield bytes that
// mangle_path refuses.
std::string utf8(char32_t cp)
{
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

struct Example {
    const char *path;
    bool dir;
    const char *key;
    const char *name;  // what the key lists back as
};

}  // namespace

TEST(RedadedizMangle, ExamplesEncodeAndDecodeBothWays)
{
    // A run is "+" and then UTF-16 bits cut into sextets, zero-padded at the end: a space, 0x0020,
    // splits into 0, 2, 0 and gives "+ACA". "-" closes the run only when the next character could
    // be read as a sextet, as before "y" but not before "." or "|". A literal "+" is written "+-".
    const Example table[] = {
        {"/a/b/", false, "a|b", "a/b"},
        {"/a/b/", true, "a|b|", "a/b/"},
        {"/a//b", false, "a|b", "a/b"},
        {"/a+b", false, "a+-b", "a+b"},
        {"/x y", false, "x+ACA-y", "x y"},
        {"/x .z", false, "x+ACA.z", "x .z"},
        {"/%", false, "+ACU", "%"},
        {"/\xC3\xA9", false, "+AOk", "\xC3\xA9"},
        {"/\xC3\xA9", true, "+AOk|", "\xC3\xA9/"},
        {"/a \xC3\xA9/b", false, "a+ACAA6Q|b", "a \xC3\xA9/b"},
        {"/\xF0\x9F\x98\x80", false, "+2D3eAA", "\xF0\x9F\x98\x80"},
        // Plain characters stand for themselves and need no terminator.
        {"/#$()*-.:;=?@[]^{}~", false, "#$()*-.:;=?@[]^{}~", "#$()*-.:;=?@[]^{}~"},
        {"/arc/vol.0", false, "arc|vol.0", "arc/vol.0"},
        {"/arc/", true, "arc|", "arc/"},
        {"/\xC3\xA9/x", false, "+AOk|x", "\xC3\xA9/x"},
        {"/\xC3\xA9/-x", false, "+AOk|-x", "\xC3\xA9/-x"},
        {"/\xC3\xA9+", false, "+AOk-+-", "\xC3\xA9+"},
        {"/x/\x7F", false, "x|+AH8", "x/\x7F"},
    };
    for (const Example &e : table) {
        SCOPED_TRACE(std::string(e.path) + (e.dir ? " (dir)" : ""));
        Encoded got = encode(e.path, e.dir);
        ASSERT_EQ(got.rc, 0);
        EXPECT_EQ(got.key, e.key);
        EXPECT_EQ(decode(e.key), e.name);
    }
}

TEST(RedadedizMangle, RootEncodesToTheEmptyPrefixOnlyForDirectories)
{
    for (const char *path : {"/", "//", "///"}) {
        SCOPED_TRACE(path);
        // Separators at either end are dropped, so nothing is left to encode. A directory accepts
        // that as the prefix of everything and gets no "|"; an object needs a name.
        Encoded dir = encode(path, true);
        EXPECT_EQ(dir.rc, 0);
        EXPECT_EQ(dir.key, "");
        EXPECT_EQ(encode(path).rc, -30);
    }
}

TEST(RedadedizMangle, ThreeEncodedCharactersFillTheRunExactly)
{
    // 48 bits: eight sextets, the last one written at the end with 6 pending bits.
    std::string path = "/" + utf8(0x00E9) + utf8(0x4E2D) + utf8(0xFFFD);
    Encoded got = encode(path);
    ASSERT_EQ(got.rc, 0);
    EXPECT_EQ(got.key.size(), 9u);
    EXPECT_EQ(got.key[0], '+');
    EXPECT_EQ(decode(got.key), path.substr(1));
    Encoded then_plain = encode(path + "x");
    ASSERT_EQ(then_plain.rc, 0);
    // The run ends on a sextet boundary with no padding, yet "-" is still needed, or "x" would be
    // decoded as a ninth sextet.
    EXPECT_EQ(then_plain.key, got.key + "-x");
}

TEST(RedadedizMangle, KeysOfUpTo255CharactersPass)
{
    std::string a255(255, 'a');
    EXPECT_EQ(encode("/" + a255).key, a255);
    EXPECT_EQ(encode("/" + a255 + "a").rc, -30);
    // The directory flag's "|" counts.
    EXPECT_EQ(encode("/" + a255.substr(1), true).key, a255.substr(1) + "|");
    EXPECT_EQ(encode("/" + a255, true).rc, -30);
    // "+" takes two characters; runs count their opening "+" and sextets.
    EXPECT_EQ(encode("/" + std::string(127, '+') + "a").key.size(), 255u);
    // Each "+" becomes "+-", so 128 of them need 256 characters, one over the limit; the 127 above
    // leave room for the "a".
    EXPECT_EQ(encode("/" + std::string(128, '+')).rc, -30);
    std::string spaces(95, ' ');  // 1520 bits: 254 sextets after "+"
    EXPECT_EQ(encode("/" + spaces).key.size(), 255u);
    // 96 spaces are 1536 bits, exactly 256 sextets, which makes 257 characters with the opening
    // "+".
    EXPECT_EQ(encode("/" + spaces + " ").rc, -30);
}

TEST(RedadedizMangle, RefusedPathsFailWhole)
{
    const std::vector<std::string> refused = {
        "/\x01", "/a/b\x1F", "/ok/then\\x", "/\\", "/abc\tdef",
        // invalid UTF-8: truncated, bad continuation, overlong, surrogate, above U+10FFFF, stray byte
        "/\xC3", "/\xC3\x28", "/\xC0\xAF", "/\xED\xA0\x80", "/\xF4\x90\x80\x80", "/x\x80y", "/\xFF",
    };
    for (const std::string &path : refused) {
        SCOPED_TRACE(path);
        KeyType key;
        std::memset(&key, 0x55, sizeof(key));
        EXPECT_EQ(mangle_path("test", &key, path.c_str(), false), -30);
        // Some of these paths fail only after valid characters, such as "/ok/then\x", so the size
        // must be reset to 0 and no partial key left behind.
        EXPECT_EQ(key.StringSize, 0u);
        EXPECT_EQ(mangle_path("test", &key, path.c_str(), true), -30);
    }
}

TEST(RedadedizMangle, FailuresAreLoggedWithThePath)
{
    // The log level is a global shared with the other tests, so it is put back before the checks.
    int saved = __vrx_log_level;
    __vrx_log_level = 2;
    testing::internal::CaptureStderr();
    encode("/a\\b");
    encode("/x\xC3");
    encode("/" + std::string(256, 'z'));
    encode("//");
    std::string err = testing::internal::GetCapturedStderr();
    __vrx_log_level = saved;
    EXPECT_NE(err.find("test: RedadEdiz path \"/a\\b\" contains invalid character 0x5c"), std::string::npos) << err;
    EXPECT_NE(err.find("test: RedadEdiz path \"/x\xC3\" is not a valid UTF-8 string"), std::string::npos) << err;
    EXPECT_NE(err.find("is too long after encoding, maximum length is 255"), std::string::npos) << err;
    EXPECT_NE(err.find("test: RedadEdiz path \"//\" is empty after encoding"), std::string::npos) << err;
}

TEST(RedadedizMangle, DecodingTakesAnyKey)
{
    EXPECT_EQ(decode("a+ACA-y"), "a y");
    EXPECT_EQ(decode("+2D3eAA"), utf8(0x1F600));
    EXPECT_EQ(decode("a||b"), "a//b");
    EXPECT_EQ(decode("x+"), "x");  // an empty run at the end
    // One sextet holds 6 bits, too few for a 16-bit unit, so the decoder drops them.
    EXPECT_EQ(decode("+A-"), "");  // padding only
    EXPECT_EQ(decode("+AOk.x"), utf8(0xE9) + ".x");
    EXPECT_EQ(decode("+AOk-+-"), utf8(0xE9) + "+");
    // Four sextets make 24 bits: 16 for the character and 8 left over, which are dropped.
    EXPECT_EQ(decode("+AOk+-"), utf8(0xE9));  // "+" inside a run is a sextet

    // The longest decoded name: one run of 254 sextets, 95 three-byte characters.
    std::string worst = "+" + std::string(254, '_');
    std::string name = decode(worst);
    // 254 sextets are 1524 bits, or 95 units of 16 bits with 4 left over; at three bytes each that
    // is 285 bytes, plus one for the terminator.
    EXPECT_EQ(name.size(), REDADEDIZ_NAME_BUF - 1);
    // A key field filled to its end without a terminator: 255 characters read.
    KeyType key;
    std::memset(key.String, '_', sizeof(key.String));
    key.String[0] = '+';
    // The 8 extra bytes are a guard area: the first of them must still hold the 0x7E fill after
    // decoding, which shows that the write stopped at REDADEDIZ_NAME_BUF.
    char out[REDADEDIZ_NAME_BUF + 8];
    std::memset(out, 0x7E, sizeof(out));
    demangle_path("test", out, key.String);
    EXPECT_EQ(std::strlen(out), REDADEDIZ_NAME_BUF - 1);
    EXPECT_EQ(out[REDADEDIZ_NAME_BUF], 0x7E);
}

TEST(RedadedizMangle, WritableNamesMustDecodeBackToThemselves)
{
    KeyType key;
    // "é-x" and "éx" share one key; only the second may name a written object.
    ASSERT_EQ(mangle_path("test", &key, "/\xC3\xA9-x", false), 0);
    EXPECT_EQ(std::string(key.String), "+AOk-x");
    // The literal "-" after the run reads back as its terminator, so the key decodes to "éx" and
    // the exact variant refuses the path that mangle_path accepted.
    EXPECT_EQ(mangle_path_exact("test", &key, "/\xC3\xA9-x"), -30);
    EXPECT_EQ(key.StringSize, 0u);
    EXPECT_EQ(mangle_path_exact("test", &key, "/arc/\xC3\xA9x"), 0);
    EXPECT_EQ(std::string(key.String), "arc|+AOk-x");
    // Doubled and trailing separators are the same path, not a clash.
    EXPECT_EQ(mangle_path_exact("test", &key, "//arc//vol.1/"), 0);
    EXPECT_EQ(std::string(key.String), "arc|vol.1");
    EXPECT_EQ(mangle_path_exact("test", &key, "/a\\b"), -30);
}

TEST(RedadedizMangle, RandomUnicodePathsRoundTrip)
{
    // Characters of every class, with surrogate pairs for the ones above U+FFFF.
    const std::vector<char32_t> pool = {
        'a', 'Z', '0', '9', '_', '+', '-', '.', '#', '~', '{', '/', '/', ' ', '!', '"', '%', '&', '\'', ',', '<',
        '>', '`', '|', 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x4E2D, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600,
        0x10FFFF, 0x2070E,
    };
    std::mt19937 rng(2401);
    // Forty characters cannot reach the key limit: even if all lie above U+FFFF they take 1280
    // bits, 214 sextets and a "+".
    std::uniform_int_distribution<size_t> pick(0, pool.size() - 1), len(1, 40);
    int exact = 0, clashes = 0;
    testing::internal::CaptureStderr();  // the refusals' log lines
    for (int i = 0; i < 3000; i++) {
        std::u32string chars;
        for (size_t n = len(rng); n > 0; n--)
            chars += pool[pick(rng)];
        std::string path = "/", normal;
        bool clash = false, sep = false;
        for (size_t k = 0; k < chars.size(); k++) {
            char32_t c = chars[k];
            path += utf8(c);
            if (c == '/') {
                sep = true;
                continue;
            }
            // A separator is added only once another character follows, which drops leading and
            // trailing ones and folds repeats: "//a//b/" becomes "a/b".
            if (sep && !normal.empty())
                normal += '/';
            sep = false;
            normal += utf8(c);
            // The range test comes first so that the cast to char sees only ASCII values. "+" is
            // not in the list, because its "+-" form is complete and a "-" after it stays literal.
            bool enc = c > 0x7E || std::string_view(" !\"%&',<>`|").find(static_cast<char>(c)) != std::string_view::npos;
            if (enc && k + 1 < chars.size() && chars[k + 1] == '-')
                clash = true;
        }
        SCOPED_TRACE(path);
        Encoded got = encode(path);
        if (normal.empty()) {
            EXPECT_EQ(got.rc, -30);
            continue;
        }
        EXPECT_EQ(got.rc, 0);
        // Skipping the round instead of asserting keeps the loop going to the end, where the
        // stderr capture is released.
        if (got.rc != 0)
            continue;
        for (char c : got.key)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("+_-|#$()*.:;=?@[]^{}~", c));
        KeyType key;
        int rc = mangle_path_exact("test", &key, path.c_str());
        // A clash fails only in the exact variant; the plain encoding of the same path has already
        // succeeded above.
        if (clash) {
            clashes++;
            EXPECT_EQ(rc, -30);
            continue;
        }
        exact++;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(std::string(key.String, key.StringSize), got.key);
        EXPECT_EQ(decode(got.key), normal);
        // A directory prefix is the key of its paths followed by "|".
        EXPECT_EQ(encode(path, true).key, got.key + "|");
    }
    testing::internal::GetCapturedStderr();
    // These floors keep the test from passing emptily if a changed pool or length range stopped
    // producing one of the two outcomes.
    EXPECT_GT(exact, 2000);
    EXPECT_GT(clashes, 10);
}
