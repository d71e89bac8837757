// vaultctl run as a child process. Link the vaultctl_program target, which
// names the tool's path (VAULTCTL_PATH) and builds it first.
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vaultctl_test {

namespace fs = std::filesystem;

using Options = vault_test::ChildOptions;
using vault_test::Outcome;
using vault_test::read_file;
using vault_test::TempDir;
using vault_test::write_file;

class Child : public vault_test::Child {
 public:
  explicit Child(const std::vector<std::string>& args, const Options& o = {}) : vault_test::Child(VAULTCTL_PATH, args, o) {}
};

inline Outcome run(const std::vector<std::string>& args, const Options& o = {})
{
    return vault_test::run(VAULTCTL_PATH, args, o);
}

}  // namespace vaultctl_test
