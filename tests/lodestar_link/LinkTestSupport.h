// Shared by the link and frame tests: a private log file per test.
#pragma once

#include <string>

#include "support/temp_dir.h"
#include "mod_lib/SessionLog.h"

// A log context over a file in a private directory, removed at the end.
class TestLog {
 public:
  TestLog();
  ~TestLog();
  TestLog(const TestLog&) = delete;
  TestLog& operator=(const TestLog&) = delete;
  LogContextType* context() { return &context_; }
  // Everything logged so far.
  std::string text() const;
  bool contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }

 private:
  vault_test::TempDir tmp_{"lodestar-link"};
  std::string directory_;
  std::string file_;
  LogContextType context_{};
};
