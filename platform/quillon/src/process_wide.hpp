// Process-wide state of the storage code: the I/O counters the dumps
// report and the unsafe-locks setting.
#pragma once

#include <cstdint>
#include <string>

#include "ar_io.h"

namespace quillon {

struct IoCounters {
    uint64_t reads, read_bytes, writes, write_bytes, opens, open_files;
};
void count_read(uint64_t bytes);
void count_write(uint64_t bytes);
void count_open(int delta);
IoCounters io_counters();
bool unsafe_locks_allowed();
// The persistent page cache set up by archive_pcache_open: false when none.
bool pcache_settings(std::string &dir, ar_pcache_params &params);

}  // namespace quillon
