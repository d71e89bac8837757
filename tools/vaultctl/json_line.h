// Lines of JSON output built with to_chars: the dumps print one per record,
// millions for a large archive, and parsing printf's format for each costs
// more than the walk that finds them.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

class Line {
public:
    // Fixed text; the caller keeps a line within the buffer (put() between
    // parts of unbounded length).
    Line &s(std::string_view t)
    {
        if (t.size() > static_cast<size_t>(buf_ + sizeof buf_ - p_))
            put();
        if (t.size() > sizeof buf_) {
            std::fwrite(t.data(), 1, t.size(), stdout);
            return *this;
        }
        std::memcpy(p_, t.data(), t.size());
        p_ += t.size();
        return *this;
    }
    Line &u(uint64_t v)
    {
        if (buf_ + sizeof buf_ - p_ < 20)
            put();
        p_ = std::to_chars(p_, buf_ + sizeof buf_, v).ptr;
        return *this;
    }
    void put()
    {
        std::fwrite(buf_, 1, static_cast<size_t>(p_ - buf_), stdout);
        p_ = buf_;
    }

private:
    char buf_[1024];
    char *p_ = buf_;
};
