// Texts of open modes, slice types, uuids, times and JSON strings.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "ar_names.h"

namespace {

// Converts between the archive's numeric codes and their texts, in both directions for modes,
// slice types and uuids, and renders feature bits, times and JSON-escaped strings. The mode and
// slice tables each serve both directions, so a parsed name prints back unchanged. Parsers reject
// null and unknown text, with a code that differs per function. Functions that return char * build
// a std::string and pass it through copy_out, except the time formatter, which fills the caller's
// buffer.
constexpr struct {
    const char *text;
    int mode;
} kModes[] = {{"append", AR_MODE_APPEND}, {"rewrite", AR_MODE_REWRITE}, {"readonly", AR_MODE_READONLY}};

// Indexed by the slice type itself, so the order must follow AR_SLICE_FULL to AR_SLICE_DIFF; slot
// 0 is null because 0 is what the parser returns for no match.
constexpr const char *kSliceTypes[] = {nullptr, "full", "inc", "diff"};

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 if none.
size_t utf8_sequence(const unsigned char *p, size_t n)
{
    size_t len;
    // The smallest code point that needs this length; a smaller result means an overlong form.
    uint32_t min;
    if (p[0] >= 0xC2 && p[0] <= 0xDF)
        len = 2, min = 0x80;
    else if ((p[0] & 0xF0) == 0xE0)
        len = 3, min = 0x800;
    else if (p[0] >= 0xF0 && p[0] <= 0xF4)
        len = 4, min = 0x10000;
    else
        return 0;
    if (n < len)
        return 0;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    uint32_t cp = p[0] & (0x7F >> len);
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return 0;
    return len;
}

// The copy comes from vrx_malloc and includes the terminating zero; the caller owns it.
char *copy_out(const std::string &s)
{
    char *out = static_cast<char *>(vrx_malloc(s.size() + 1));
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

}  // namespace

extern "C" {

int ar_mode_from_string(const char *text)
{
    if (!text)
        return -1;
    for (const auto &m : kModes)
        if (!std::strcmp(text, m.text))
            return m.mode;
    return -1;
}

const char *ar_mode_to_string(int mode)
{
    // Tested before the flag is masked off, since clearing a bit of -1 would give another number
    // and lose the default case.
    if (mode == -1)
        return "default";
    mode &= ~AR_MODE_FLAG_TOOL;
    for (const auto &m : kModes)
        if (m.mode == mode)
            return m.text;
    return "unknown";
}

uint8_t ar_slice_type_from_str(const char *text)
{
    if (!text)
        return 0;
    for (uint8_t t = AR_SLICE_FULL; t <= AR_SLICE_DIFF; t++)
        if (!std::strcmp(text, kSliceTypes[t]))
            return t;
    return 0;
}

const char *ar_slice_type_to_str(uint8_t type)
{
    return type >= AR_SLICE_FULL && type <= AR_SLICE_DIFF ? kSliceTypes[type] : nullptr;
}

int ar_uuid_from_str(const char *text, uint8_t out[16])
{
    // Hex digits with dashes after the 4th, 6th, 8th and 10th byte.
    if (!text || std::strlen(text) != 36)
        return AR_EINVAL;
    // Collected locally so that out stays untouched when a later digit turns out to be bad.
    uint8_t value[16];
    const char *p = text;
    // The length check covers 32 digits and 4 dashes, which keeps p inside the text. A misplaced
    // dash fails as a digit.
    for (int i = 0; i < 16; i++) {
        if ((i == 4 || i == 6 || i == 8 || i == 10) && *p++ != '-')
            return AR_EINVAL;
        int hi = hex_value(p[0]), lo = hex_value(p[1]);
        if (hi < 0 || lo < 0)
            return AR_EINVAL;
        value[i] = static_cast<uint8_t>(hi << 4 | lo);
        p += 2;
    }
    std::memcpy(out, value, sizeof value);
    return 0;
}

void ar_uuid_to_str(const uint8_t uuid[16], char buf[37])
{
    static const char digits[] = "0123456789abcdef";
    char *p = buf;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *p++ = '-';
        *p++ = digits[uuid[i] >> 4];
        *p++ = digits[uuid[i] & 15];
    }
    *p = '\0';
}

const char *slice_type2str(uint8_t type)
{
    const char *text = ar_slice_type_to_str(type);
    return text ? text : "unknown";
}

char *slice_features2str(uint32_t features)
{
    std::string text;
    // Lists set bits from lowest to highest, so 5 gives "0x1,0x4" and 0 gives an empty string.
    for (int bit = 0; bit < 32; bit++) {
        if (!(features >> bit & 1))
            continue;
        char one[16];
        std::snprintf(one, sizeof one, "%s0x%" PRIx32, text.empty() ? "" : ",", uint32_t{1} << bit);
        text += one;
    }
    return copy_out(text);
}

char *ar_ms_to_datetime(char *buf, size_t size, uint64_t ms)
{
    if (!buf || !size)
        return buf;
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm;
    // strftime returns 0 when the text does not fit and leaves the buffer unspecified, hence the
    // reset to an empty string. A four-digit year needs 20 bytes; 1500 ms gives 1970-01-01
    // 00:00:01, in UTC with the fraction dropped.
    if (!gmtime_r(&secs, &tm) || !std::strftime(buf, size, "%Y-%m-%d %H:%M:%S", &tm))
        buf[0] = '\0';
    return buf;
}

char *archive_json_escape_string(const char *text, size_t len)
{
    std::string out;
    out.reserve(len + 8);
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < len;) {
        unsigned char c = p[i];
        if (c >= 0x80) {
            // Valid sequences are copied whole; an invalid byte falls through and is escaped
            // alone, so scanning resumes at the very next byte.
            if (size_t n = utf8_sequence(p + i, len - i)) {
                out.append(text + i, n);
                i += n;
                continue;
            }
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20 || c >= 0x80) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
        i++;
    }
    return copy_out(out);
}

void *get_openssl_engine(void)
{
    return nullptr;
}

}  // extern "C"
