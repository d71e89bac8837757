// vaultctl run as a child process. Link the vaultctl_program target, which
// names the tool's path (VAULTCTL_PATH) and builds it first.
#pragma once

#include <gtest/gtest.h>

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

// A test with a directory of its own, and vaultctl run on an archive in it.
class ArchiveDirTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path(const std::string& name) const { return (dir / name).string(); }

  Outcome vaultctl(std::vector<std::string> args, const std::string& archive = "a.vlt") const
  {
      args.insert(args.begin(), {"-f", path(archive)});
      return run(args, Options(dir.path()));
  }
  // The same, expected to succeed.
  Outcome ok(std::vector<std::string> args, const std::string& archive = "a.vlt") const
  {
      Outcome r = vaultctl(std::move(args), archive);
      EXPECT_EQ(r.exit_code(), 0) << r.err;
      return r;
  }
};

}  // namespace vaultctl_test
