// The lookup of an open parent in a data session's active parent list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

// The parent lookup of a data session (osCltUtils_getParentContextIndex, built
// with the data-session context) after it has read the server's
// MaximumOpenParentsPerCloneSession: finds the slot of an open parent in the
// active parent list, whose slots each begin with the parent's KeyType and are
// slotSize bytes apart. 0 and the slot; -3216 (index set to the slot count)
// when not open; -3219 for an invalid or empty key; -1100 for a null key or
// index; -1000 when parents are allowed but the list is missing.
ErrorNum osCltUtils_FindParentSlot(LogContextType* context, const void* pActiveParentList, size_t slotSize,
                                   uint32_t maximumOpenParents, const KeyType* pParentKey, uint32_t* pIndex);
