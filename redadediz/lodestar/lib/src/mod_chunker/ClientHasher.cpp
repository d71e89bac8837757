/*
 * Computes the SHA-1 of one chunk through OpenSSL's EVP calls. One entry point borrows a digest
 * context that the caller can reuse from chunk to chunk, the other creates and frees one around a
 * single call. The second runs through the first, so argument checks and failure logging are in
 * one place.
 */
#include "mod_chunker/ClientHasher.h"

namespace {

ErrorNum fail(LogContextType* context, const char* message) {
  OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "%s", message);
  return OSCLT_ERR_INTERNAL_ERROR;
}

}  // namespace

ErrorNum osCltHshPrv_CalculateHashWith(LogContextType* pLogContext, EVP_MD_CTX* digest, const uint8_t* buffer,
                                       uint32_t size, uint8_t hash[20]) {
  if (!buffer) return fail(pLogContext, "The buffer is null.");
  if (size == 0) return fail(pLogContext, "The size is zero.");
  if (!hash) return fail(pLogContext, "The hash is null.");
  // Fetched once: an implicit fetch on every chunk costs more than hashing a small one.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  // A failed EVP_MD_CTX_new in the caller arrives here as a null digest. The init also restarts a
  // context that was used for an earlier chunk.
  if (!digest || !sha1 || EVP_DigestInit_ex(digest, sha1, nullptr) != 1)
    return fail(pLogContext, "Failed to initialise the hash.");
  if (EVP_DigestUpdate(digest, buffer, size) != 1) return fail(pLogContext, "Failed to update hash with the buffer.");
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest, hash, &length) != 1 || length != 20) return fail(pLogContext, "Failed to finalise hash.");
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltHsh_CalculateHash(LogContextType* pLogContext, const uint8_t* buffer, uint32_t size, uint8_t hash[20]) {
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  const ErrorNum status = osCltHshPrv_CalculateHashWith(pLogContext, digest, buffer, size, hash);
  // Reached on failure too; EVP_MD_CTX_free accepts null.
  EVP_MD_CTX_free(digest);
  return status;
}
