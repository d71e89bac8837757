/*
 * Makes a uniquely named directory and removes it with its contents on destruction.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace vault_test {

TempDir::TempDir(const std::string& prefix, const std::filesystem::path& parent) {
  std::error_code ec;
  const std::filesystem::path under = parent.empty() ? std::filesystem::temp_directory_path(ec) : parent;
  std::string pattern = (under / (prefix + "-XXXXXX")).string();
  // mkdtemp() replaces the X's in pattern itself, so pattern then holds the real name.
  if (ec || !mkdtemp(pattern.data()))
    ADD_FAILURE() << "no temporary directory at " << pattern;
  else
    path_ = pattern;
}

TempDir::~TempDir() {
  // No directory was made, so there is nothing to remove.
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vault_test
