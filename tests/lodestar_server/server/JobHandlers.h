// Test hooks for the job listings: jobs a test puts in place where the
// server did no work of its own (a destination side, a job that failed).
#pragma once

#include <cstdint>
#include <string>

#include "TestServer.h"

namespace lodestar_test {

// Each returns the job's id and throws std::invalid_argument when the store
// does not exist. A data job without an id gets the data side's next one; its
// client pipeline statistics are listed blank. A copy job is numbered by its
// side. The values travel as given: a status of 7 or a transport of 5 puts
// the client's checks to the test.
uint64_t seedDataJob(TestServer& server, const std::string& store, ObjectDataJob job);
uint64_t seedCopyJob(TestServer& server, CopySide side, const std::string& store, const ObjectCopyJob& job);

}  // namespace lodestar_test
