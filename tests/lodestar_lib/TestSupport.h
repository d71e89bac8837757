// Helpers shared by the Lodestar foundation tests.
#pragma once

#include <string>

#include "mod_lib/SessionLog.h"

// A private directory removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);

// A valid context writing every level of every module into logFile.
LogContextType makeLogContext(const std::string& logFile, uint64_t maximumSize = 1 << 20, uint16_t rotations = 0,
                              uint32_t threshold = 0);
