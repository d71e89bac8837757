// Whole files read and written in one call.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace vault_test {

// The bytes of the file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file's bytes (made when missing).
void write_file(const std::filesystem::path& path, const std::string& bytes);
// n pseudo-random bytes, the same for the same seed; never zero, so that
// holes stand out among them.
std::string random_bytes(size_t n, unsigned seed);
// Every entry under dir by its name there: its type, inode and links, and
// its bytes (a symbolic link: where it leads; a device: its number), to
// show what a run changed.
std::map<std::string, std::string> tree_state(const std::filesystem::path& dir);
// The entries of was that now differs from or lacks, by name.
std::string changed_entries(const std::map<std::string, std::string>& was,
                            const std::map<std::string, std::string>& now);

}  // namespace vault_test
