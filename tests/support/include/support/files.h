// Whole files read and written in one call.
#pragma once

#include <filesystem>
#include <string>

namespace vault_test {

// The bytes of the file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file's bytes (made when missing).
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace vault_test
