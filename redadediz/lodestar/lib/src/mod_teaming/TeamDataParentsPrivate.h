// The open parents of a teamed data session that hold a scratch pad
// (OpenParents, NumOpenParents entries): a parent open takes the first free
// entry, its close frees it again, so a session may open and close parents
// for as long as it runs. The scratch-pad operations find a parent's holders
// here. `limit` is the servers' MaximumOpenParentsPerCloneSession: only the
// first `limit` entries are used, and never one past the table whatever the
// servers say. The caller holds DataContextMutex.
#pragma once

#include "mod_teaming/ClientTeamingModuleData.h"

// The entry of an open parent: a non-zero key size equal to the key's and
// the same characters over that size; null when the key has none.
OpenParentObjectEntry* osCltTeamDataPrv_FindOpenParent(ClientTeamingDataContextType* context, uint64_t limit,
                                                       const KeyType* pParentObjectKey);
// The first free entry (key size 0); null when every entry is in use.
OpenParentObjectEntry* osCltTeamDataPrv_FreeOpenParentEntry(ClientTeamingDataContextType* context, uint64_t limit);
// Frees the entry of a parent that is closed; nothing when it has none.
void osCltTeamDataPrv_ReleaseOpenParent(ClientTeamingDataContextType* context, const KeyType* pParentObjectKey);
