// Test double of the RedadEdiz backend's directory open: it keeps a copy of
// the record it was given and answers with a null directory.
#pragma once

#include <cstdint>
#include <string>

struct RedadedizCall {
    int calls = 0;
    std::string host, user, password, store, product_version, session_log_id, log_file, path;
    uint32_t inactivity_timeout_ms = 0, immutability_s = 0, log_rotations = 0, log_level_preset = 0;
    uint64_t log_max_size = 0;
};

extern RedadedizCall g_redadediz;
