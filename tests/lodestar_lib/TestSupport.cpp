/*
 * Gives tests a throwaway directory, whole-file reading and a log context with one threshold for
 * all modules.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lodestar-lib-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports filesystem errors without throwing, which matters in a
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that cannot be opened yields an empty string.
  out << in.rdbuf();
  return out.str();
}

LogContextType makeLogContext(const std::string& logFile, uint64_t maximumSize, uint16_t rotations,
                              uint32_t threshold) {
  SessionLogLevelType levels{};
  for (auto& level : levels.LogLevel) level = threshold;
  LogContextType context{};
  EXPECT_EQ(0, osCltTbl_InitTubeLogContext(&context, OSCLT_LOG_MODULE_DATA, "D", 7, "log-id", logFile.c_str(),
                                           &levels, maximumSize, rotations));
  return context;
}
