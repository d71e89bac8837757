/*
 * Sets up a log context that writes to a file in the test's own temporary directory, reads that
 * file back as text, and cleans the context up on destruction.
 */
#include "LinkTestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

TestLog::TestLog() {
  directory_ = tmp_.path();
  file_ = directory_ + "/client.log";
  SessionLogLevelType levels{};  // every level of every module
  EXPECT_EQ(0, osCltTbl_InitTubeLogContext(&context_, OSCLT_LOG_MODULE_TXD, "T", 1, "link-test", file_.c_str(),
                                           &levels, 64 << 20, 0));
}

TestLog::~TestLog() {
  // Runs before the members are destroyed, so the directory still exists while the context is
  // cleaned up.
  osCltTbl_CleanTubeLogContext(&context_);
}

std::string TestLog::text() const {
  std::ifstream in(file_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
