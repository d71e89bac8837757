// A vaultctl command line for in-process parsing.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

// A command line whose texts stay alive as long as the records point into it.
class CommandLine {
public:
    CommandLine(std::initializer_list<const char *> words) : CommandLine(std::vector<const char *>(words)) {}
    explicit CommandLine(const std::vector<const char *> &words)
    {
        texts_.emplace_back("vaultctl");
        for (const char *w : words)
            texts_.emplace_back(w);
        for (std::string &t : texts_)
            argv_.push_back(t.data());
        argv_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(argv_.size()) - 1; }
    char **argv() { return argv_.data(); }
    const std::vector<std::string> &texts() const { return texts_; }

private:
    std::vector<std::string> texts_;
    std::vector<char *> argv_;
};
