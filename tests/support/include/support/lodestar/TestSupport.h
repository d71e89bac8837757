// Helpers shared by the Lodestar client's tests.
#pragma once

#include <string>

#include "mod_lib/SessionLog.h"
#include "support/temp_dir.h"

using vault_test::TempDir;

std::string readFile(const std::string& path);

// A valid context writing every level of every module into logFile.
LogContextType makeLogContext(const std::string& logFile, uint64_t maximumSize = 1 << 20, uint16_t rotations = 0,
                              uint32_t threshold = 0);
