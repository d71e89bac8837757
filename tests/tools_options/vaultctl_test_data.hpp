// Shared helpers of the vaultctl process tests: test data, digests and
// JSON output.
#pragma once

#include <jansson.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "support/files.h"

namespace vaultctl_test {

constexpr size_t MiB = 1u << 20;
// The tools' exit status for bad usage.
constexpr int usage_exit = 255;

struct json_ref {
    json_t *j = nullptr;
    ~json_ref() { json_decref(j); }
};

using vault_test::random_bytes;

inline std::string sha1_hex(const std::string &data)
{
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(data.data()), data.size(), d);
    char hex[2 * SHA_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA_DIGEST_LENGTH; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

inline uint64_t num(json_t *obj, const char *key)
{
    return static_cast<uint64_t>(json_integer_value(json_object_get(obj, key)));
}

}  // namespace vaultctl_test
