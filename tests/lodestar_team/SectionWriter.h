// Writes a caller's bytes into an object through the public data interface,
// as a copying program does: by section writes (the bytes cut into chunks
// of 4 KiB and hashed here, as a caller of that interface does) or by the
// low-bandwidth byte write. Shared by team_copy and the teamed write tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "mod_data/DataSession.h"

namespace lodestar_team_copy {

// Near the variable-block average chunk size the bids are scaled by: with
// larger chunks a section holds too few key chunks for any bid to pass the
// winner threshold, and every section would go to the sticky set.
inline constexpr uint32_t kSectionChunk = 4096;

struct WriteResult {
  ErrorNum Status = 0;
  std::string FailedCall;  // the call that failed, with its offset
};

inline WriteResult failed(const char* call, uint64_t offset, ErrorNum status) {
  return WriteResult{status, std::string(call) + " at " + std::to_string(offset)};
}

// Seeks to offset (truncating there when asked) and writes size bytes in
// sections of nominal bytes, up to two matched ahead of their stores.
// beforeMatch, when set, is called with each section's index before its
// match, so that a test can act mid-write.
WriteResult writeSections(DataSessionHandle* session, const uint8_t* data, size_t size, uint64_t offset,
                          bool truncate, uint32_t nominal,
                          const std::function<void(size_t section)>& beforeMatch = nullptr);
// Seeks to offset for a low-bandwidth write and hands the bytes over in
// buffers of buffer bytes.
WriteResult writeLowBandwidth(DataSessionHandle* session, uint8_t* data, size_t size, uint64_t offset,
                              bool truncate, uint32_t buffer);

}  // namespace lodestar_team_copy
