#include "support/files.h"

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
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() | 1);
  return s;
}

std::map<std::string, std::string> tree_state(const std::filesystem::path& dir)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const fs::file_status st = e.symlink_status();
        std::string& s = all[fs::relative(e.path(), dir).string()] = std::to_string(static_cast<int>(st.type()));
        if (fs::is_symlink(st))
            s += " -> " + fs::read_symlink(e.path()).string();
        else if (fs::is_regular_file(st))
            s += " links " + std::to_string(fs::hard_link_count(e.path())) + ": " + read_file(e.path());
    }
    return all;
}

std::string changed_entries(const std::map<std::string, std::string>& was,
                            const std::map<std::string, std::string>& now)
{
    std::string changed;
    for (const auto& [name, what] : was)
        if (!now.count(name) || now.at(name) != what)
            changed += (changed.empty() ? "" : " ") + name;
    return changed;
}

}  // namespace vault_test
