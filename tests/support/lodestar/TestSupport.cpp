/*
 * Reads files and makes log contexts for tests, with one threshold for all entries of the level
 * table.
 */
#include "support/lodestar/TestSupport.h"

#include <gtest/gtest.h>

#include "support/files.h"

std::string readFile(const std::string& path) { return vault_test::read_file(path); }

LogContextType makeLogContext(const std::string& logFile, uint64_t maximumSize, uint16_t rotations,
                              uint32_t threshold) {
  SessionLogLevelType levels{};
  for (auto& level : levels.LogLevel) level = threshold;
  LogContextType context{};
  // EXPECT records a failure and goes on; ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(0, osCltTbl_InitTubeLogContext(&context, OSCLT_LOG_MODULE_DATA, "D", 7, "log-id", logFile.c_str(),
                                           &levels, maximumSize, rotations));
  return context;
}
