// SHA-1 of one chunk.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

ErrorNum osCltHsh_CalculateHash(LogContextType* pLogContext, const uint8_t* buffer, uint32_t size, uint8_t hash[20]);
// The same with a digest context the caller keeps for many chunks.
ErrorNum osCltHshPrv_CalculateHashWith(LogContextType* pLogContext, EVP_MD_CTX* digest, const uint8_t* buffer,
                                       uint32_t size, uint8_t hash[20]);
