// A private temporary directory, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>

namespace vault_test {

class TempDir {
 public:
  // Made under the system's temporary directory (TMPDIR), or under parent;
  // a failure is reported to the running test and leaves path() empty.
  explicit TempDir(const std::string& prefix = "vault-test", const std::filesystem::path& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // The same as a plain string, for C interfaces and string building.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vault_test
