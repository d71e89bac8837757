// Text parsers for durations and sizes.  Every one of them rejects text it
// cannot read entirely: a silent 0 once let a bad size truncate a file.
#include "vrx_io.h"

#include <cstring>
#include <string_view>
#include <unistd.h>

namespace {

using u128 = unsigned __int128;

// Integers avoid floating-point rounding. "1.05" gives whole 1, frac 5 and frac_scale 100, which
// tells it from "1.5" with scale 10.
struct Number {
    uint64_t whole = 0;
    uint64_t frac = 0;       // fraction digits as an integer
    uint64_t frac_scale = 1; // 10^(fraction digits kept)
};

// digits [ "." digits ]; false when no digit or on overflow.
bool read_number(std::string_view &s, Number &n)
{
    size_t i = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Tested before multiplying, so that whole * 10 plus any digit fits in 64 bits.
        if (n.whole > (UINT64_MAX - 9) / 10)
            return false;
        n.whole = n.whole * 10 + uint64_t(s[i] - '0');
        i++;
        digits++;
    }
    if (i < s.size() && s[i] == '.') {
        i++;
        size_t fdigits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // At most 18 fraction digits are kept, so frac and its scale fit in 64 bits; further
            // digits are still consumed.
            if (n.frac_scale < 1000000000000000000ULL) {  // finer digits cannot matter
                n.frac = n.frac * 10 + uint64_t(s[i] - '0');
                n.frac_scale *= 10;
            }
            i++;
            fdigits++;
        }
        // "1." is refused, while ".5" passes because fraction digits count towards digits.
        if (fdigits == 0)
            return false;
        digits += fdigits;
    }
    if (digits == 0)
        return false;
    // s moves on only on success and then starts at the unit.
    s.remove_prefix(i);
    return true;
}

// value * unit, rounded down; false when it does not fit in 63 bits.
bool scale(const Number &n, uint64_t unit, uint64_t &out)
{
    // Multiplying before dividing keeps the fraction: 1.5 at unit 1000 is 1000 + 5 * 1000 / 10 =
    // 1500. The 128-bit type holds the products.
    u128 v = u128(n.whole) * unit + u128(n.frac) * unit / n.frac_scale;
    if (v > u128(INT64_MAX))
        return false;
    out = uint64_t(v);
    return true;
}

}  // namespace

// Adds up number and unit pairs written without blanks, in any order: "1h30m" gives 3,600,000 +
// 1,800,000 = 5,400,000. *ms is written only on success.
extern "C" int parse_time_duration(const char *text, uint64_t *ms)
{
    if (!text || !ms)
        return -VRX_EINVAL;
    std::string_view s(text);
    if (s.empty())
        return -VRX_EINVAL;
    uint64_t total = 0;
    while (!s.empty()) {
        Number n;
        if (!read_number(s, n))
            return -VRX_EINVAL;
        uint64_t unit;
        // "ms" must be tested before "m", or "5ms" would be read as 5 minutes and then fail at the
        // "s".
        if (s.starts_with("ms")) {
            unit = 1;
            s.remove_prefix(2);
        } else if (s.starts_with("s")) {
            unit = 1000;
            s.remove_prefix(1);
        } else if (s.starts_with("m")) {
            unit = 60ULL * 1000;
            s.remove_prefix(1);
        } else if (s.starts_with("h")) {
            unit = 3600ULL * 1000;
            s.remove_prefix(1);
        } else if (s.starts_with("d")) {
            unit = 86400ULL * 1000;
            s.remove_prefix(1);
        } else {
            return -VRX_EINVAL;  // a number needs its unit
        }
        uint64_t part;
        // total never exceeds INT64_MAX, so the subtraction cannot wrap and the sum keeps to the
        // same bound.
        if (!scale(n, unit, part) || part > uint64_t(INT64_MAX) - total)
            return -VRX_EINVAL;
        total += part;
    }
    *ms = total;
    return 0;
}

// Returns the bytes, or -VRX_EINVAL both as the result and in *err; err may be null. Zero is a
// valid size here.
extern "C" int64_t parse_diskspace(const char *text, int *err)
{
    auto fail = [err]() -> int64_t {
        if (err)
            *err = -VRX_EINVAL;
        return -VRX_EINVAL;
    };
    if (!text)
        return fail();
    std::string_view s(text);
    Number n;
    if (!read_number(s, n))
        return fail();
    uint64_t unit = 1;
    if (!s.empty()) {
        static constexpr std::string_view kUnits = "KMGTPE";
        char c = s[0];
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        size_t idx = kUnits.find(c);
        if (idx != std::string_view::npos) {
            // Units are powers of 1024: K has index 0 and gives 2^10, G has index 2 and gives
            // 2^30. "1.5K", "1.5KB" and "1.5KiB" are all 1536.
            unit = 1ULL << (10 * (idx + 1));
            s.remove_prefix(1);
            if (s == "iB" || s == "ib")
                s.remove_prefix(2);
        }
        if (s == "B" || s == "b")
            s.remove_prefix(1);
        // Whatever follows the unit makes the text invalid, so "10Kx" fails.
        if (!s.empty())
            return fail();
    }
    uint64_t bytes;
    if (!scale(n, unit, bytes))
        return fail();
    if (err)
        *err = 0;
    return int64_t(bytes);
}

// Reads a file count, an x and a size: "5x10M" gives 5 files and 10,485,760 bytes. Both outputs
// stay untouched on failure.
extern "C" int parse_logrotate_diskspace(const char *text, uint32_t *files, uint64_t *bytes)
{
    if (!text || !files || !bytes)
        return -VRX_EINVAL;
    const char *x = strpbrk(text, "xX");
    if (!x || x == text)
        return -VRX_EINVAL;
    uint64_t count = 0;
    for (const char *p = text; p < x; p++) {
        if (*p < '0' || *p > '9')
            return -VRX_EINVAL;
        count = count * 10 + uint64_t(*p - '0');
        // Checked at each digit, so count is at most UINT32_MAX before the next multiplication and
        // cannot overflow 64 bits.
        if (count > UINT32_MAX)
            return -VRX_EINVAL;
    }
    if (count == 0)
        return -VRX_EINVAL;
    int err;
    int64_t size = parse_diskspace(x + 1, &err);
    // Stricter than parse_diskspace: a size of zero, such as "5x0", is refused too.
    if (err || size <= 0)
        return -VRX_EINVAL;
    *files = uint32_t(count);
    *bytes = uint64_t(size);
    return 0;
}

// Total memory, not what is free; 0 means the system did not tell, so callers must handle it.
extern "C" uint64_t vrx_phys_memory_size(void)
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0)
        return 0;
    // Widened before multiplying, since the product could overflow a 32-bit long.
    return uint64_t(pages) * uint64_t(page);
}
