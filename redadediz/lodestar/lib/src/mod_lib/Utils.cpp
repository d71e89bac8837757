/*
 * Turns partition bitmasks into id lists, finds an open parent by its key in a caller's slot
 * array, and blocks and restores the calling thread's signals. No state is kept between calls;
 * results go out through the caller's pointers. The two signal calls form a pair: the mask saved
 * by the first is the input of the second. Parameter failures go through one helper, which logs
 * only when there is a log context and returns the status it was given.
 */
#include "mod_lib/Utils.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "mod_lib/Validate.h"

namespace {

// Bits 0 to 62 give base + bit in ascending order, while bit 63 has an id of its own. Mask 0x5
// with base 128 appends 128 and 130; bit 63 appends 255, not 191.
void appendIds(uint64_t mask, uint16_t base, uint16_t bit63Id, uint16_t* ids, uint16_t& count) {
  for (unsigned bit = 0; bit < 63; ++bit)
    if (mask & (uint64_t{1} << bit)) ids[count++] = static_cast<uint16_t>(base + bit);
  if (mask & (uint64_t{1} << 63)) ids[count++] = bit63Id;
}

// These helpers run around every public operation: without a log context they log nothing.
ErrorNum fail(LogContextType* context, ErrorNum status, const char* function, uint32_t line, const char* what) {
  if (!context) return status;
  osCltTbl_Log(context, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, line, "%s", what);
  osCltTbl_LogReturnStatus(context, __FILE__, function, line, status);
  return status;
}

// A macro, so that the function name and line logged are those of the failing check.
#define OSCLT_UTILS_FAIL(context, status, what) fail((context), (status), __func__, __LINE__, (what))

}  // namespace

ErrorNum osCltUtils_SPGeneratePartitionArrayFromBitmasks(LogContextType* context, uint64_t variableBlockMask,
                                                         uint64_t fixedBlockMask, uint16_t* pNumPartitions,
                                                         uint16_t* pPartitionIdsArray) {
  if (!pPartitionIdsArray)
    return OSCLT_UTILS_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "The pPartitionIdsArray parameter is null.");
  if (!pNumPartitions)
    return OSCLT_UTILS_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "The pNumPartitions parameter is null.");
  // Two full masks give 64 ids each, so the caller's array needs room for up to 128.
  uint16_t count = 0;
  appendIds(variableBlockMask, 128, 255, pPartitionIdsArray, count);
  appendIds(fixedBlockMask, 512, 767, pPartitionIdsArray, count);
  *pNumPartitions = count;
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltUtils_FindParentSlot(LogContextType* context, const void* pActiveParentList, size_t slotSize,
                                   uint32_t maximumOpenParents, const KeyType* pParentKey, uint32_t* pIndex) {
  if (!pParentKey || !pIndex)
    return OSCLT_UTILS_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pWIPContext is NULL.");
  // The validator accepts an empty string, so length 0 is refused separately. Passing also means
  // the key is terminated and can be logged with %s.
  if (osCltVal_ValidateString(context, pParentKey->String, pParentKey->StringSize, sizeof pParentKey->String) != 0 ||
      pParentKey->StringSize == 0)
    return OSCLT_UTILS_FAIL(context, OSCLT_ERR_PARENT_OBJECT_KEY_INVALID, "Parent object key validation failed.");
  if (maximumOpenParents != 0 && (!pActiveParentList || slotSize < sizeof(KeyType)))
    return OSCLT_UTILS_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Active Parent list not initialised.");
  const auto* slots = static_cast<const unsigned char*>(pActiveParentList);
  for (uint32_t index = 0; index < maximumOpenParents; ++index) {
    KeyType slotKey;
    // Each slot is a record of slotSize bytes that begins with its key; copying the key out puts
    // no alignment demand on the list.
    std::memcpy(&slotKey, slots + index * slotSize, sizeof slotKey);
    // Slots are not validated beforehand, so the size is checked against the array before memcmp
    // reads that many bytes. A slot of size 0 never matches.
    if (slotKey.StringSize != 0 && slotKey.StringSize == pParentKey->StringSize &&
        slotKey.StringSize < sizeof slotKey.String &&
        std::memcmp(slotKey.String, pParentKey->String, slotKey.StringSize) == 0) {
      *pIndex = index;
      return OSCLT_ERR_SUCCESS;
    }
  }
  if (context) {
    OSCLT_LOG_ERROR(context, "Invalid ParentObjectKey : %s not found.", pParentKey->String);
    OSCLT_LOG_GOTO(context, OSCLT_ERR_PARENT_NOT_OPEN);
  }
  *pIndex = maximumOpenParents;
  return OSCLT_ERR_PARENT_NOT_OPEN;
}

// SIG_BLOCK adds to the thread's current mask, so signals it already blocked stay blocked. The
// saved mask is meaningful only after success.
ErrorNum osCltUtils_MaskSignals(LogContextType* context, sigset_t* pPrev_signal_set) {
  if (!pPrev_signal_set)
    return OSCLT_UTILS_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pPrev_signal_set is NULL.");
  if (context) OSCLT_LOG_ENTERING(context, OSCLT_LOG_LEVEL_TRACE);
  ErrorNum status = OSCLT_ERR_SUCCESS;
  sigset_t blocked;
  char cause[64] = "";
  if (sigfillset(&blocked) != 0) {
    std::snprintf(cause, sizeof cause, "sigfillset failed: %d.", errno);
    status = OSCLT_ERR_INTERNAL_ERROR;
  } else {
    // Faults stay deliverable: blocking them would turn a crash into a hang.
    for (int fault : {SIGBUS, SIGFPE, SIGILL, SIGSEGV}) {
      if (sigdelset(&blocked, fault) != 0) {
        std::snprintf(cause, sizeof cause, "sigdelset failed: %d.", errno);
        status = OSCLT_ERR_INTERNAL_ERROR;
        break;
      }
    }
    if (status == OSCLT_ERR_SUCCESS) {
      int rc = pthread_sigmask(SIG_BLOCK, &blocked, pPrev_signal_set);
      if (rc != 0) {
        // pthread_sigmask returns its error number instead of setting errno.
        std::snprintf(cause, sizeof cause, "pthread_sigmask masking failed: %d.", rc);
        status = OSCLT_ERR_INTERNAL_ERROR;
      }
    }
  }
  if (status != OSCLT_ERR_SUCCESS) OSCLT_UTILS_FAIL(context, status, cause);
  if (context) OSCLT_LOG_LEAVING(context, OSCLT_LOG_LEVEL_TRACE);
  return status;
}

// Replaces the whole mask rather than unblocking single signals, so nested pairs must be undone in
// reverse order, on the thread that masked.
ErrorNum osCltUtils_UnmaskSignals(LogContextType* context, const sigset_t* pPrev_signal_set) {
  if (!pPrev_signal_set)
    return OSCLT_UTILS_FAIL(context, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pPrev_signal_set is NULL.");
  if (context) OSCLT_LOG_ENTERING(context, OSCLT_LOG_LEVEL_TRACE);
  ErrorNum status = OSCLT_ERR_SUCCESS;
  int rc = pthread_sigmask(SIG_SETMASK, pPrev_signal_set, nullptr);
  if (rc != 0) {
    char cause[64];
    std::snprintf(cause, sizeof cause, "pthread_sigmask restore failed: %d.", rc);
    status = OSCLT_UTILS_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, cause);
  }
  if (context) OSCLT_LOG_LEAVING(context, OSCLT_LOG_LEVEL_TRACE);
  return status;
}
