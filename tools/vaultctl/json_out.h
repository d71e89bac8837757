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

// v in decimal at p, two digits a step from the end; the end of the text.
inline char *put_u64(char *p, uint64_t v)
{
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    if (v < 10) {
        *p = static_cast<char>('0' + v);
        return p + 1;
    }
    static constexpr uint64_t kPow10[20] = {1,
                                            10,
                                            100,
                                            1000,
                                            10000,
                                            100000,
                                            1000000,
                                            10000000,
                                            100000000,
                                            1000000000,
                                            10000000000,
                                            100000000000,
                                            1000000000000,
                                            10000000000000,
                                            100000000000000,
                                            1000000000000000,
                                            10000000000000000,
                                            100000000000000000,
                                            1000000000000000000,
                                            10000000000000000000u};
    // Digits from the bit length: log10(2) is about 1233 / 4096.
    const unsigned t = (64 - static_cast<unsigned>(__builtin_clzll(v))) * 1233 >> 12;
    char *end = p + t + 1 - (v < kPow10[t]), *q = end;
    while (v >= 100) {
        const auto k = static_cast<unsigned>(v % 100) * 2;
        v /= 100;
        *--q = kPairs[k + 1];
        *--q = kPairs[k];
    }
    if (v >= 10) {
        *--q = kPairs[v * 2 + 1];
        *--q = kPairs[v * 2];
    } else {
        *--q = static_cast<char>('0' + v);
    }
    return end;
}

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

    private:
        friend class JsonOut;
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
