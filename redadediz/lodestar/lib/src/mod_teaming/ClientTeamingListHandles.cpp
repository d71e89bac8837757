// Integrity values of the list handles the command side hands out.
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

#include "mod_lib/BigEndian.h"
#include "mod_teaming/ClientTeamingModuleCmdPrivate.h"

namespace {

// Fixed values of this client that seed the digests; any constant pair works
// as long as computing and checking use the same one.
constexpr std::array<uint8_t, 21> kListHandleSeed = {'v', 'a', 'u', 'l', 't', '.', 'l', 'i', 's', 't', '.',
                                                     'h', 'a', 'n', 'd', 'l', 'e', '.', 'v', '0', '1'};
// Differs from the single-handle seed in content and length, 25 bytes against 21, so the two kinds
// of handle are digested from different starting bytes. Changing either seed makes values computed
// earlier fail their check.
constexpr std::array<uint8_t, 25> kCompoundHandleSeed = {'v', 'a', 'u', 'l', 't', '.', 'c', 'o', 'm',
                                                         'p', 'o', 'u', 'n', 'd', '.', 'h', 'a', 'n',
                                                         'd', 'l', 'e', '.', 'v', '0', '1'};

// Lets Digest release its OpenSSL context on each early return, so the error paths below need no
// cleanup code.
struct DigestFree {
  void operator()(EVP_MD_CTX* digest) const { EVP_MD_CTX_free(digest); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// Writes exactly eight bytes, lowest byte last, so the digest input does not depend on the host's
// byte order. The value 0x0102 becomes six zero bytes followed by 01 02.
void putBigEndian64(uint8_t* out, uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

// Logs and yields the error in one expression, so callers can return it directly. The text goes
// through "%s", so a percent sign in it would be printed and not interpreted.
ErrorNum failWith(LogContextType* log, const char* text) {
  OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "%s", text);
  return OSCLT_ERR_INTERNAL_ERROR;
}

// Order flag, waypoint id and UUID; with the handle's own value in front when
// it is one entry of a compound handle.
ErrorNum shaUpdateListHandle(LogContextType* log, EVP_MD_CTX* digest, const ListHandleType& handle,
                             bool withMagic) {
  // Room for the longest form: 8 bytes of Magic, 1 of order flag, 8 of waypoint id and 16 of UUID
  // make 33. The offsets below rely on OSCMN_UUID_SIZE being 16.
  uint8_t bytes[33];
  size_t at = 0;
  if (withMagic) {
    putBigEndian64(bytes, handle.Magic);
    at = 8;
  }
  // From here the layout is the same in both forms, only shifted by at, which is 0 or 8.
  bytes[at] = handle.OrderedByUUID;
  putBigEndian64(bytes + at + 1, handle.WaypointID);
  std::memcpy(bytes + at + 9, handle.WaypointUUID.UUID, OSCMN_UUID_SIZE);
  // Digests 25 bytes without the Magic and 33 with it. Fields have fixed widths, so no separators
  // are needed to keep neighbouring values apart.
  if (EVP_DigestUpdate(digest, bytes, at + 25) != 1) return failWith(log, "Failed to update SHA1 for a List Handle.");
  return OSCLT_ERR_SUCCESS;
}

// Reverse of putBigEndian64: six zero bytes followed by 01 02 give 258. The caller must supply at
// least eight bytes, which finish checks first.
uint64_t firstEightBigEndian(const uint8_t* digest) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  return value;
}

// Ends the digest and keeps its first 64 bits as the Magic. The digest cannot take more data
// afterwards, and *pMagic is left untouched on failure.
ErrorNum finish(LogContextType* log, EVP_MD_CTX* digest, uint64_t* pMagic) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-1 produces 20 bytes; the size test guards the eight-byte read that follows.
  if (EVP_DigestFinal_ex(digest, out, &size) != 1 || size < 8) {
    return failWith(log, "Failed to finalise List Handle hash.");
  }
  *pMagic = firstEightBigEndian(out);
  return OSCLT_ERR_SUCCESS;
}

// SHA-1 fetched once: a listing page digests some 130 handles, and the
// lookup behind EVP_sha1() takes a lock each time.
const EVP_MD* sha1Method() {
  // A function-local static is initialised once even when threads race here. The fetched method is
  // kept for the life of the process, and so is a null result, in which case each call takes the
  // fallback below.
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return method ? method : EVP_sha1();
}

// Hands back a digest that has already absorbed the seed, owned by the caller. A null result means
// *status holds the error; otherwise *status is success.
Digest start(LogContextType* log, const uint8_t* seed, size_t seedSize, ErrorNum* status) {
  Digest digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), sha1Method(), nullptr) != 1) {
    *status = failWith(log, "Failed to initialise the hash.");
    return nullptr;
  }
  if (EVP_DigestUpdate(digest.get(), seed, seedSize) != 1) {
    *status = failWith(log, "Failed to update hash with k.");
    return nullptr;
  }
  *status = OSCLT_ERR_SUCCESS;
  return digest;
}

}  // namespace

// Computes the value from the handle's other fields and the seed. The stored Magic is left out, so
// the result is the same whether that field is unset, stale or current, which is what lets one
// routine serve both updating and checking.
ErrorNum osCltTeamCmdPrv_CalcListHandleMagic(LogContextType* context, const ListHandleType* pListHandle,
                                             uint64_t* pMagic) {
  if (!pListHandle || !pMagic) return failWith(context, "A list handle argument is NULL.");
  ErrorNum status = OSCLT_ERR_SUCCESS;
  Digest digest = start(context, kListHandleSeed.data(), kListHandleSeed.size(), &status);
  if (!digest) return status;
  status = shaUpdateListHandle(context, digest.get(), *pListHandle, false);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(context, status, "osCltTeamCmdPrv_ShaUpdateListHandle returned error %d.", status);
    return status;
  }
  return finish(context, digest.get(), pMagic);
}

// Stores a fresh Magic in the handle. It must run after the last change to the order flag,
// waypoint id or UUID, since a later change would make the check fail. A NULL handle is refused by
// the calculation before the assignment is reached.
ErrorNum osCltTeamCmdPrv_UpdateListHandleMagic(LogContextType* context, ListHandleType* pListHandle) {
  uint64_t magic = 0;
  ErrorNum status = osCltTeamCmdPrv_CalcListHandleMagic(context, pListHandle, &magic);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(context, status, "osCltTeamCmdPrv_CalcListHandleMagic returned error %d.", status);
    return status;
  }
  pListHandle->Magic = magic;
  return OSCLT_ERR_SUCCESS;
}

// Recomputes the value and compares it with the stored one. A mismatch gives
// OSCLT_ERR_INVALID_LIST_HANDLE, while a NULL handle or a hashing failure gives the calculation's
// own error.
ErrorNum osCltTeamCmdPrv_CheckListHandleMagic(LogContextType* context, const ListHandleType* pListHandle) {
  uint64_t magic = 0;
  ErrorNum status = osCltTeamCmdPrv_CalcListHandleMagic(context, pListHandle, &magic);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(context, status, "osCltTeamCmdPrv_CalcListHandleMagic returned error %d.", status);
    return status;
  }
  if (magic != pListHandle->Magic) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INVALID_LIST_HANDLE,
                   "Expected List Handle to contain Magic=%lu but it actually contains %lu.", magic, pListHandle->Magic);
    return OSCLT_ERR_INVALID_LIST_HANDLE;
  }
  return OSCLT_ERR_SUCCESS;
}

// Digests the team flag, the member mask and then the member handles with their own Magic values.
// Those inner values must be up to date before this runs, because they are part of the input.
ErrorNum osCltTeamCmdPrv_CalcCompoundListHandleMagic(LogContextType* context,
                                                     const CompoundListHandleType* pCompoundListHandle,
                                                     uint64_t* pMagic) {
  if (!pCompoundListHandle || !pMagic) return failWith(context, "A list handle argument is NULL.");
  ErrorNum status = OSCLT_ERR_SUCCESS;
  Digest digest = start(context, kCompoundHandleSeed.data(), kCompoundHandleSeed.size(), &status);
  if (!digest) return status;
  // One byte for the team flag plus eight for the member mask.
  uint8_t head[9];
  head[0] = pCompoundListHandle->IsTeamed ? 1 : 0;
  putBigEndian64(head + 1, pCompoundListHandle->TeamMemberBitMask);
  if (EVP_DigestUpdate(digest.get(), head, sizeof head) != 1) {
    return failWith(context, "Failed to update SHA1 for initial fields of Compound List Handle.");
  }
  // Slots take part in index order whether or not their bit is set in the mask, so unused slots
  // must also hold the same contents when the handle is checked.
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    status = shaUpdateListHandle(context, digest.get(), pCompoundListHandle->ListHandle[i], true);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(context, status, "osCltTeamCmdPrv_ShaUpdateListHandle returned error %d for team member %u.",
                     status, i);
      return status;
    }
  }
  return finish(context, digest.get(), pMagic);
}

// Refreshes the member handles first and the compound value last, because the compound digest
// includes the members' Magic values. In the reverse order the compound value would cover stale
// ones and the check would reject the handle.
ErrorNum osCltTeamCmdPrv_UpdateCompoundAndAllListHandleMagics(LogContextType* context,
                                                              CompoundListHandleType* pCompoundListHandle) {
  if (!pCompoundListHandle) return failWith(context, "A list handle argument is NULL.");
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    ErrorNum status = osCltTeamCmdPrv_UpdateListHandleMagic(context, &pCompoundListHandle->ListHandle[i]);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(context, status, "osCltTeamCmdPrv_UpdateListHandleMagic returned error %d for team member %d.",
                     status, static_cast<int>(i));
      return status;
    }
  }
  uint64_t magic = 0;
  ErrorNum status = osCltTeamCmdPrv_CalcCompoundListHandleMagic(context, pCompoundListHandle, &magic);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(context, status, "osCltTeamCmdPrv_CalcCompoundListHandleMagic returned error %d.", status);
    return status;
  }
  // Reached only when every member handle was updated and the compound digest succeeded.
  pCompoundListHandle->Magic = magic;
  return OSCLT_ERR_SUCCESS;
}

// Verifies the member handles before the compound value, so a damaged entry is reported with its
// team member number. The final comparison then covers what the member values do not: the team
// flag, the mask and the combination of entries.
ErrorNum osCltTeamCmdPrv_CheckCompoundAndAllListHandleMagics(LogContextType* context,
                                                             const CompoundListHandleType* pCompoundListHandle) {
  if (!pCompoundListHandle) return failWith(context, "A list handle argument is NULL.");
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    ErrorNum status = osCltTeamCmdPrv_CheckListHandleMagic(context, &pCompoundListHandle->ListHandle[i]);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(context, status, "osCltTeamCmdPrv_CheckListHandleMagic returned error %d for team member %u.",
                     status, i);
      return status;
    }
  }
  uint64_t magic = 0;
  ErrorNum status = osCltTeamCmdPrv_CalcCompoundListHandleMagic(context, pCompoundListHandle, &magic);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(context, status, "osCltTeamCmdPrv_CalcCompoundListHandleMagic returned error %d.", status);
    return status;
  }
  if (magic != pCompoundListHandle->Magic) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INVALID_LIST_HANDLE,
                   "Expected Compound List Handle to contain Magic=%lu but it actually contains %lu.", magic,
                   pCompoundListHandle->Magic);
    return OSCLT_ERR_INVALID_LIST_HANDLE;
  }
  return OSCLT_ERR_SUCCESS;
}

// With blank set, gives the handle the three values that non-teamed mode requires; otherwise
// demands that the handle already has them. Neither path computes or checks a Magic, and the
// handle must not be NULL.
ErrorNum osCltTeamCmdPrv_PrepareNonTeamedCompoundHandle(LogContextType* log, CompoundListHandleType* handle,
                                                        bool blank) {
  if (blank) {
    handle->IsTeamed = false;
    handle->TeamMemberBitMask = 0;
    handle->ListHandle[0].OrderedByUUID = 0;
    return OSCLT_ERR_SUCCESS;
  }
  if (handle->IsTeamed) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INVALID_LIST_HANDLE, "Compound List Handle has IsTeamed=%d in non-teamed mode.",
                   handle->IsTeamed ? 1 : 0);
    return OSCLT_ERR_INVALID_LIST_HANDLE;
  }
  if (handle->TeamMemberBitMask != 0) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INVALID_LIST_HANDLE,
                   "Expected Compound List Handle to contain TeamMemberBitMask of zero but it actually contains 0x%lx.",
                   handle->TeamMemberBitMask);
    return OSCLT_ERR_INVALID_LIST_HANDLE;
  }
  // Only slot zero is examined, matching the single slot that the blank branch sets.
  if (handle->ListHandle[0].OrderedByUUID) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INVALID_LIST_HANDLE,
                   "Expected List Handle zero to contain OrderByUUID false but it actually contains %u.",
                   static_cast<unsigned>(handle->ListHandle[0].OrderedByUUID));
    return OSCLT_ERR_INVALID_LIST_HANDLE;
  }
  return OSCLT_ERR_SUCCESS;
}
