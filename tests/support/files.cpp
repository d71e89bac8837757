/*
 * Reads and writes whole files as byte strings and compares directory trees. tree_state describes
 * each entry as text, and changed_entries compares two such maps taken before and after a run.
 * Stream failures are not reported by read_file or write_file.
 */
#include "support/files.h"

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>

namespace vault_test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are written out
  // before returning. An existing file is rewritten in place, through links as well.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Setting the lowest bit makes each byte odd: 0x00 becomes 0x01 and 0x40 becomes 0x41.
  for (char& c : s) c = static_cast<char>(gen() | 1);
  return s;
}

std::map<std::string, std::string> tree_state(const std::filesystem::path& dir)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0)
            continue;
        // Permission bits are masked out, so a chmod alone does not show. The inode does: a file
        // replaced by an identical copy with another inode counts as changed.
        std::string& s = all[e.path().lexically_relative(dir).string()] = "type " + std::to_string(st.st_mode & S_IFMT);
        // A directory by its type alone: what it holds is listed apart.
        if (!S_ISDIR(st.st_mode))
            s += " inode " + std::to_string(st.st_ino) + " links " + std::to_string(st.st_nlink);
        if (S_ISLNK(st.st_mode))
            s += " -> " + fs::read_symlink(e.path()).string();
        else if (S_ISREG(st.st_mode))
            s += ": " + read_file(e.path());
        else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            s += " device " + std::to_string(st.st_rdev);
    }
    return all;
}

std::string changed_entries(const std::map<std::string, std::string>& was,
                            const std::map<std::string, std::string>& now)
{
    std::string changed;
    // Names found only in now are not reported: a=1 b=2 against a=1 b=3 c=4 gives "b".
    for (const auto& [name, what] : was)
        if (!now.count(name) || now.at(name) != what)
            changed += (changed.empty() ? "" : " ") + name;
    return changed;
}

}  // namespace vault_test
