// Password hashing of the Lodestar client: a password never leaves the client
// as typed.
#pragma once

#include <array>
#include <cstdint>

#include "mod_lib/ErrorNum.h"
#include "mod_lib/SecureSession.h"
#include "mod_lib/SessionLog.h"

// Mixed into every plain-mode hash after the password and the identifier. A
// protocol value shared with the servers that check these hashes, not a secret;
// never logged.
inline constexpr std::array<uint8_t, 21> OSCLT_PLAIN_MODE_HASH_CONSTANT = {
    0x67, 0x64, 0x16, 0xFE, 0x51, 0x7D, 0x19, 0x19, 0xC9, 0xF6, 0x60,
    0xE3, 0xDB, 0x75, 0xED, 0xB7, 0xC2, 0x85, 0x93, 0x4F, 0x2C};

// Capacity of a password field and of a hashed password field.
inline constexpr uint32_t OSCLT_PASSWORD_FIELD_SIZE = 256;
// Fewest PBKDF2 iterations a secure-mode server may ask for.
inline constexpr uint32_t OSCLT_SECURE_MODE_MIN_ITERATIONS = 10000;

// Replaces a non-empty password in place by the 40 upper-case hex characters of
// SHA-1(password, identifier, constant); an empty password stays as it is.
// passwordField has room for OSCLT_PASSWORD_FIELD_SIZE bytes.
ErrorNum osCltCrypt_HashPasswordString(LogContextType* context, uint32_t identifierLength, const char* identifier,
                                       uint32_t* pPasswordStringSize, char* passwordField);

// The secure-mode hash: PBKDF2-HMAC with SHA-256/384/512 for a key length of
// 32/48/64, salted with the record's key, as 2 x KeyLength upper-case hex
// characters in hashedField (OSCLT_PASSWORD_FIELD_SIZE bytes, cleared first).
ErrorNum osCltCrypt_HashPasswordStringSecureMode(LogContextType* context,
                                                 const SecureSessionAncilliariesType* pSecureSession,
                                                 uint32_t passwordLength, const char* password,
                                                 uint32_t* pHashedPasswordStringSize, char* hashedField);
