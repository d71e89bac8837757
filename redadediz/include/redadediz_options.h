// Connection record handed to the RedadEdiz backend (libquillon_redadediz.so.1).
// Built by the tools on their stack; the backend copies what it keeps.
#ifndef VAULT_REDADEDIZ_OPTIONS_H
#define VAULT_REDADEDIZ_OPTIONS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Passes connection, timeout and log settings across a C interface as one flat record. The strings
// are bare pointers, so they must stay valid until the backend has copied them. The record carries
// no size of its own, so both sides have to agree on the layout.
struct ar_io_redadediz_options {
    const char *host;
    const char *user;
    const char *password;
    const char *store;
    const char *product_version;
    uint32_t inactivity_timeout_ms;
    uint32_t immutability_s;
    const char *session_log_id;
    const char *log_file;
    uint64_t log_max_size;
    uint32_t log_rotations;
    uint32_t log_level_preset;
};

#ifdef __cplusplus
}
// Seven 8-byte pointers, one 64-bit and four 32-bit numbers make 56 + 8 + 16 = 80 bytes without
// padding.
static_assert(sizeof(ar_io_redadediz_options) == 80, "RedadEdiz options record");
// Swapping two fields of equal size would keep the total at 80, so each offset is pinned too.
static_assert(offsetof(ar_io_redadediz_options, host) == 0 && offsetof(ar_io_redadediz_options, user) == 8 &&
                  offsetof(ar_io_redadediz_options, password) == 16 && offsetof(ar_io_redadediz_options, store) == 24 &&
                  offsetof(ar_io_redadediz_options, product_version) == 32 &&
                  offsetof(ar_io_redadediz_options, inactivity_timeout_ms) == 40 &&
                  offsetof(ar_io_redadediz_options, immutability_s) == 44 &&
                  offsetof(ar_io_redadediz_options, session_log_id) == 48 &&
                  offsetof(ar_io_redadediz_options, log_file) == 56 &&
                  offsetof(ar_io_redadediz_options, log_max_size) == 64 &&
                  offsetof(ar_io_redadediz_options, log_rotations) == 72 &&
                  offsetof(ar_io_redadediz_options, log_level_preset) == 76,
              "RedadEdiz options record layout");
#endif

#endif
