// JSON output of the dumps built with to_chars into one large buffer: they
// print a line per record, millions for a large archive, and parsing
// printf's format, or taking stdout's lock and writing its small buffer out
// every few records, costs more than the walk that finds them.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

class JsonOut {
public:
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

    // Hands the text so far to stdout, whose own buffer keeps it in order
    // with what is printed around the dump.
    void put()
    {
        if (n_)
            std::fwrite(buf_.get(), 1, n_, stdout);
        n_ = 0;
    }

private:
    // Left uninitialised: its pages are touched only as text fills them.
    static constexpr size_t kSize = 256 * 1024;

    size_t room() const { return kSize - n_; }
    template <class T>
    JsonOut &num(T v)
    {
        if (room() < 20)
            put();
        char *p = buf_.get() + n_;
        n_ += static_cast<size_t>(std::to_chars(p, p + 20, v).ptr - p);
        return *this;
    }

    std::unique_ptr<char[]> buf_;
    size_t n_ = 0;
};
