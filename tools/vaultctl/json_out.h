// JSON output of the dumps built into one large buffer: they print a line
// per record, millions for a large archive, and parsing printf's format, or
// taking stdout's lock and writing its small buffer out every few records,
// costs more than the walk that finds them.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>

// The eight decimal digits of x < 10^8 as values 0-9, the first in the
// lowest byte: halves, then quarters, then digits split in the lanes of one
// word, each step a multiplication over all lanes where a loop of divisions
// would wait on the one before.
inline uint64_t digits8(uint32_t x)
{
    uint64_t v = x / 10000 | uint64_t{x % 10000} << 32;
    const uint64_t hundreds = (v * 10486) >> 20 & 0x0000007F0000007Full;
    v = hundreds | (v - hundreds * 100) << 16;
    const uint64_t tens = (v * 103) >> 10 & 0x000F000F000F000Full;
    return tens | (v - tens * 10) << 8;
}

constexpr uint64_t kAsciiZeros = 0x3030303030303030ull;

// Digits of 0 < x < 10^8, from its bit length (log10(2) is about 1233 /
// 4096): found apart from the digits themselves, so that where the text
// goes on does not wait for them.
inline unsigned digit_count(uint32_t x)
{
    static constexpr uint32_t kPow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    const unsigned t = (32 - static_cast<unsigned>(__builtin_clz(x))) * 1233 >> 12;
    return t + 1 - (x < kPow10[t]);
}

// 0 < x < 10^8 without leading zeros; eight bytes written, the end of the text.
inline char *put_digits_lead(char *p, uint32_t x)
{
    const unsigned n = digit_count(x);
    const uint64_t text = (digits8(x) + kAsciiZeros) >> ((8 - n) * 8);
    std::memcpy(p, &text, 8);
    return p + n;
}

// x < 10^8 as eight digits.
inline char *put_digits8(char *p, uint32_t x)
{
    const uint64_t text = digits8(x) + kAsciiZeros;
    std::memcpy(p, &text, 8);
    return p + 8;
}

// v in decimal at p; the end of the text.  It may write past that end, never
// more than 20 bytes from p.
inline char *put_u64(char *p, uint64_t v)
{
    if (v < 10) {
        *p = static_cast<char>('0' + v);
        return p + 1;
    }
    if (v < 100000000)
        return put_digits_lead(p, static_cast<uint32_t>(v));
    const uint64_t hi = v / 100000000;
    const auto lo = static_cast<uint32_t>(v % 100000000);
    if (hi < 100000000)
        return put_digits8(put_digits_lead(p, static_cast<uint32_t>(hi)), lo);
    p = put_digits_lead(p, static_cast<uint32_t>(hi / 100000000));
    return put_digits8(put_digits8(p, static_cast<uint32_t>(hi % 100000000)), lo);
}

class TextPiece;

class JsonOut {
public:
    // Left uninitialised: its pages are touched only as text fills them.
    JsonOut() : buf_(new char[kSize]) {}
    JsonOut(const JsonOut &) = delete;
    JsonOut &operator=(const JsonOut &) = delete;
    ~JsonOut() { put(); }

    JsonOut &s(std::string_view t)
    {
        if (t.size() > room()) {
            put();
            if (t.size() > kSize) {
                std::fwrite(t.data(), 1, t.size(), stdout);
                return *this;
            }
        }
        std::memcpy(buf_.get() + n_, t.data(), t.size());
        n_ += t.size();
        return *this;
    }
    JsonOut &u(uint64_t v) { return num(v); }
    JsonOut &i(int64_t v) { return num(v); }

    // Parts written without a check each into room the caller reserved
    // for them with span(): a line's fixed part and its numbers.
    class Span {
    public:
        Span &s(std::string_view t)
        {
            std::memcpy(p_, t.data(), t.size());
            p_ += t.size();
            return *this;
        }
        Span &u(uint64_t v)
        {
            p_ = put_u64(p_, v);
            return *this;
        }
        // Takes TextPiece::kMax bytes of room whatever the text's length.
        inline Span &s(const TextPiece &t);

    private:
        friend class JsonOut;
        friend class TextPiece;
        explicit Span(char *p) : p_(p) {}
        char *p_;
    };
    // Room for n bytes (at most the buffer's size); end() takes the text.
    Span span(size_t n)
    {
        if (n > room())
            put();
        return Span(buf_.get() + n_);
    }
    void end(const Span &w) { n_ = static_cast<size_t>(w.p_ - buf_.get()); }

    // Hands the text so far to stdout, whose own buffer keeps it in order
    // with what is printed around the dump.
    void put()
    {
        if (n_)
            std::fwrite(buf_.get(), 1, n_, stdout);
        n_ = 0;
    }

private:
    static constexpr size_t kSize = 256 * 1024;

    size_t room() const { return kSize - n_; }
    template <class T>
    JsonOut &num(T v)
    {
        if (room() < 20)
            put();
        char *p = buf_.get() + n_;
        if constexpr (std::is_unsigned_v<T>)
            n_ += static_cast<size_t>(put_u64(p, v) - p);
        else
            n_ += static_cast<size_t>(std::to_chars(p, p + 20, v).ptr - p);
        return *this;
    }

    std::unique_ptr<char[]> buf_;
    size_t n_ = 0;
};

// A part of a line made once and copied into every line that shares it
// (the records of small items repeat most of theirs).  It is copied whole,
// a copy of constant size that costs less than one of its length.
class TextPiece {
public:
    static constexpr size_t kMax = 128;

    // fill(span) writes at most kMax bytes, counting 20 for each number.
    template <class F>
    void set(F &&fill)
    {
        JsonOut::Span w(text_);
        fill(w);
        len_ = static_cast<size_t>(w.p_ - text_);
    }

private:
    friend class JsonOut::Span;
    char text_[kMax] = {};
    size_t len_ = 0;
};

JsonOut::Span &JsonOut::Span::s(const TextPiece &t)
{
    std::memcpy(p_, t.text_, TextPiece::kMax);
    p_ += t.len_;
    return *this;
}
