/*
 * Scans an array of fixed-stride slots in order and reports the first whose leading key has the
 * same length and bytes as the one asked for. The arguments are checked before a slot is read, and
 * failures are logged when there is a context. The index is written on a match or when the scan
 * finds nothing; a failed argument check leaves it untouched.
 */
#include "mod_lib/ParentSlots.h"

#include <cstring>

#include "mod_lib/OptionalLogInternal.h"
#include "mod_lib/Validate.h"

ErrorNum osCltUtils_FindParentSlot(LogContextType* context, const void* pActiveParentList, size_t slotSize,
                                   uint32_t maximumOpenParents, const KeyType* pParentKey, uint32_t* pIndex) {
  if (!pParentKey || !pIndex)
    return OSCLT_FAIL_IF_LOGGED(context, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pWIPContext is NULL.");
  if (osCltVal_ValidateString(context, pParentKey->String, pParentKey->StringSize, sizeof pParentKey->String) != 0 ||
      pParentKey->StringSize == 0)
    return OSCLT_FAIL_IF_LOGGED(context, OSCLT_ERR_PARENT_OBJECT_KEY_INVALID, "Parent object key validation failed.");
  // With no slots allowed, a null list is fine: the loop is skipped and the parent counts as not
  // open.
  if (maximumOpenParents != 0 && (!pActiveParentList || slotSize < sizeof(KeyType)))
    return OSCLT_FAIL_IF_LOGGED(context, OSCLT_ERR_INTERNAL_ERROR, "Active Parent list not initialised.");
  const auto* slots = static_cast<const unsigned char*>(pActiveParentList);
  for (uint32_t index = 0; index < maximumOpenParents; ++index) {
    // Copied out rather than cast in place, since slotSize may be a stride that leaves a slot
    // unaligned for KeyType.
    KeyType slotKey;
    std::memcpy(&slotKey, slots + index * slotSize, sizeof slotKey);
    // An empty slot never matches, and the size bound keeps the comparison inside String.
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
