// The secure-session record of a login reply: when the server runs in secure
// mode it gives the salt and iteration count for the secure-mode password hash.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t OSCLT_SECURE_SESSION_KEY_CAPACITY = 64;

struct SecureSessionAncilliariesType {
  uint32_t KeyLength;  // 0 (not secure), 32, 48 or 64
  uint8_t Key[OSCLT_SECURE_SESSION_KEY_CAPACITY];  // the first KeyLength bytes are the salt
  uint32_t HashingIterations;
};

static_assert(offsetof(SecureSessionAncilliariesType, Key) == 4);
static_assert(offsetof(SecureSessionAncilliariesType, HashingIterations) == 68);
static_assert(sizeof(SecureSessionAncilliariesType) == 72);
