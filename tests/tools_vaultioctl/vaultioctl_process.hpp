// vaultioctl run as a process: arguments, environment and standard input,
// both outputs collected; a run can be watched and signalled mid-way. Each
// run starts without the stand-ins' variables and in UTC.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vaultioctl_test {

namespace fs = std::filesystem;

using vault_test::Outcome;
using vault_test::read_file;
using vault_test::TempDir;
using vault_test::write_file;

struct Options {
    fs::path cwd = fs::current_path();
    std::map<std::string, std::string> env;  // set in the child
    std::string input;                         // standard input
};

// The variables of the stand-ins a run may set; each run starts without them.
inline const char *const standin_env[] = {"CIRRO_STANDIN_ROOT", "CIRRO_STANDIN_FAULTS", "CIRRO_STANDIN_FEATURES"};

inline vault_test::ChildOptions child_options(const Options &o)
{
    vault_test::ChildOptions c(o.cwd);
    c.unset_env.assign(std::begin(standin_env), std::end(standin_env));
    c.env.emplace_back("TZ", "UTC");
    c.env.insert(c.env.end(), o.env.begin(), o.env.end());
    c.input = o.input;
    return c;
}

class Tool : public vault_test::Child {
public:
    Tool(const std::vector<std::string> &args, const Options &o = {})
        : vault_test::Child(VAULTIOCTL_PATH, args, child_options(o))
    {
    }
    // Standard output holds text (true), or the time is up or the outputs
    // ended first (false).
    bool wait_for_output(const std::string &text, int seconds = 60) { return wait_for_out(text, seconds * 1000); }
    void kill(int signo) { signal(signo); }
};

inline Outcome run(const std::vector<std::string> &args, const Options &o = {})
{
    return Tool(args, o).finish();
}

// Bytes that differ from chunk to chunk and never form a zero block.
inline std::string pattern(size_t size, unsigned seed = 1)
{
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>((x >> 16) | 1);
    }
    return s;
}

// A sparse file of size bytes with the given pieces written at their
// offsets and holes everywhere else.
inline void write_sparse(const fs::path &path, uint64_t size, const std::vector<std::pair<uint64_t, std::string>> &data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (const auto &[at, bytes] : data)
        if (pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(bytes.size()))
            break;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0)
        size = 0;
    close(fd);
}

inline uint64_t allocated(const fs::path &path)
{
    struct stat st{};
    stat(path.c_str(), &st);
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

inline bool same_bytes(const fs::path &a, const fs::path &b)
{
    return fs::file_size(a) == fs::file_size(b) && read_file(a) == read_file(b);
}

inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace vaultioctl_test
