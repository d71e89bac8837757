// Whole files read and written in one call.
#pragma once

#include <filesystem>
#include <string>

namespace vault_test {

// The bytes of the file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file's bytes (made when missing).
void write_file(const std::filesystem::path& path, const std::string& bytes);
// n pseudo-random bytes, the same for the same seed; never zero, so that
// holes stand out among them.
std::string random_bytes(size_t n, unsigned seed);

}  // namespace vault_test
