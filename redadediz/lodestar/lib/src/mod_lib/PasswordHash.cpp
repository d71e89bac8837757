/*
 * Turns passwords into upper-case hex in two ways: a SHA-1 digest that overwrites the caller's own
 * buffer, and a PBKDF2 derivation, driven by a session record, that goes to a separate field. Both
 * check their arguments before hashing, return success without hashing when the password is blank,
 * and finish through writeUpperHex. That helper adds no terminator, so each function zeroes the
 * whole output field beforehand.
 */
#include "mod_lib/PasswordHash.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>
#include <span>

namespace {

// The password fields keep their last byte 0, so a password has at most 255 bytes.
constexpr uint32_t kMaxPasswordLength = OSCLT_PASSWORD_FIELD_SIZE - 1;

// Lets unique_ptr free the digest context on each of the early returns below.
struct DigestContextFree {
  void operator()(EVP_MD_CTX* digest) const { EVP_MD_CTX_free(digest); }
};

// Writes bytes as upper-case hex, high nibble first; returns the characters written.
uint32_t writeUpperHex(std::span<const unsigned char> bytes, char* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  uint32_t written = 0;
  for (unsigned char byte : bytes) {
    // Byte 0x3F becomes '3' then 'F', so out needs room for two characters per byte.
    out[written++] = kDigits[byte >> 4];
    out[written++] = kDigits[byte & 0x0F];
  }
  return written;
}

// Picks the digest whose output is exactly keyLength bytes, so the derivation needs a single
// PBKDF2 block. Null marks a length the caller has to reject.
const EVP_MD* secureModeDigest(uint32_t keyLength) {
  switch (keyLength) {
    case 32: return EVP_sha256();
    case 48: return EVP_sha384();
    case 64: return EVP_sha512();
    default: return nullptr;
  }
}

}  // namespace

// Size and field are both input and output: an 8-byte password comes back as 40 characters with
// the size set to 40. A failure leaves both as they were. A second call would hash the hex as if
// it were a password, so call it once per password.
ErrorNum osCltCrypt_HashPasswordString(LogContextType* context, uint32_t identifierLength, const char* identifier,
                                       uint32_t* pPasswordStringSize, char* passwordField) {
  if (!context) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The log context handle is null.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  if (!pPasswordStringSize) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "The PasswordStringSize pointer is NULL");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  // A null identifier is accepted when its length is 0.
  if (identifierLength != 0 && !identifier) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "The Identifier pointer is NULL");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  const uint32_t passwordSize = *pPasswordStringSize;
  // Tested before the passwordField check, so a blank password may come with a null field.
  if (passwordSize == 0) {
    // The precision limits the print to identifierLength characters, so the identifier needs no
    // terminating zero.
    OSCLT_LOG_DEBUG(context, "Not hashing password as it is blank (Identifier : %.*s).",
                    static_cast<int>(identifier ? identifierLength : 0), identifier ? identifier : "");
    return OSCLT_ERR_SUCCESS;
  }
  if (!passwordField) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "The PasswordString pointer is NULL");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  if (passwordSize > kMaxPasswordLength) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Invalid password length - Actual : %u, Maximum : %u",
                   passwordSize, kMaxPasswordLength);
    return OSCLT_ERR_INTERNAL_ERROR;
  }

  std::unique_ptr<EVP_MD_CTX, DigestContextFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) != 1) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Failed to initialise the hash.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // The order of the three updates determines the digest: a server that checks it must feed
  // password, identifier and constant in the same order.
  if (EVP_DigestUpdate(digest.get(), passwordField, passwordSize) != 1) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Failed to update hash with the password.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  if (EVP_DigestUpdate(digest.get(), identifier, identifierLength) != 1) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Failed to update hash with the identifier.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  if (EVP_DigestUpdate(digest.get(), OSCLT_PLAIN_MODE_HASH_CONSTANT.data(), OSCLT_PLAIN_MODE_HASH_CONSTANT.size()) !=
      1) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Failed to update hash with k.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // Sized for the largest digest OpenSSL has; SHA-1 fills 20 bytes of it, hence 40 hex characters.
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int sha1Length = 0;
  if (EVP_DigestFinal_ex(digest.get(), sha1, &sha1Length) != 1) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Failed to finalise hash.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }

  // Cleared only now because the digest was read from this same buffer. Wiping the full field also
  // removes the tail of a password longer than 40 characters, which the hex would not cover.
  std::memset(passwordField, 0, OSCLT_PASSWORD_FIELD_SIZE);
  *pPasswordStringSize = writeUpperHex({sha1, sha1Length}, passwordField);
  return OSCLT_ERR_SUCCESS;
}

// Unlike the plain variant this leaves the password untouched. Once the pointer checks pass the
// output is emptied, so a later failure or a blank password leaves a zeroed field and size 0.
ErrorNum osCltCrypt_HashPasswordStringSecureMode(LogContextType* context,
                                                 const SecureSessionAncilliariesType* pSecureSession,
                                                 uint32_t passwordLength, const char* password,
                                                 uint32_t* pHashedPasswordStringSize, char* hashedField) {
  if (!context) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The log context handle is null.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  if (!pSecureSession) {
    OSCLT_LOG_GOTO(context, OSCLT_CLTERR_NULL_PARAMETER);
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  if (!pHashedPasswordStringSize) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "The pHashedPasswordStringSize pointer is NULL");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  if (!hashedField) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "The HashedPasswordString pointer is NULL");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  // This happens before the password is read, so password must not point into hashedField.
  std::memset(hashedField, 0, OSCLT_PASSWORD_FIELD_SIZE);
  *pHashedPasswordStringSize = 0;

  const uint32_t keyLength = pSecureSession->KeyLength;
  const uint32_t iterations = pSecureSession->HashingIterations;
  // A zero key length or a bad iteration count fails even when the password is blank, because
  // these checks come before the blank test.
  if (keyLength == 0) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR,
                   "Keylength is 0. A valid key length is required to hash the Secure Mode password.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  if (iterations < OSCLT_SECURE_MODE_MIN_ITERATIONS) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Invalid HashingIterations value. Must be at least %u - Actual : %u",
                   OSCLT_SECURE_MODE_MIN_ITERATIONS, iterations);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // The derivation counts iterations in an int; a larger count from the peer
  // would turn negative.
  if (iterations > static_cast<uint32_t>(INT_MAX)) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Invalid HashingIterations value. Must be at most %u - Actual : %u",
                   static_cast<uint32_t>(INT_MAX), iterations);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // A blank password returns before its pointer and the choice of digest are checked, so password
  // may be null here and an unsupported non-zero key length goes unreported.
  if (passwordLength == 0) {
    OSCLT_LOG_DEBUG(context, "Not hashing password (Secure Mode) as it is blank.");
    return OSCLT_ERR_SUCCESS;
  }
  if (!password) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "The Password pointer is NULL");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  if (passwordLength > kMaxPasswordLength) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Invalid password length - Actual : %u, Maximum : %u",
                   passwordLength, kMaxPasswordLength);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  const EVP_MD* md = secureModeDigest(keyLength);
  if (!md) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Invalid Keylength - Actual : %u, Permitted : %u/%u/%u", keyLength,
                   32u, 48u, 64u);
    return OSCLT_ERR_INTERNAL_ERROR;
  }

  unsigned char derived[OSCLT_SECURE_SESSION_KEY_CAPACITY];
  // keyLength serves twice, as the length of the salt and as the number of bytes to derive. A
  // length of 32 gives 64 hex characters and 64 gives 128, which still leaves the 256-byte field
  // zero-terminated.
  const int callStatus =
      PKCS5_PBKDF2_HMAC(password, static_cast<int>(passwordLength), pSecureSession->Key, static_cast<int>(keyLength),
                        static_cast<int>(iterations), md, static_cast<int>(keyLength), derived);
  if (callStatus != 1) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Failed to hash the password (Secure Mode). callStatus : %d",
                   callStatus);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  *pHashedPasswordStringSize = writeUpperHex({derived, keyLength}, hashedField);
  // A plain memset of a buffer that is not read again may be optimised away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(derived, sizeof(derived));
  return OSCLT_ERR_SUCCESS;
}
