// Parent objects of a data session: the table of open parents that hold a
// scratch pad.
#include <algorithm>
#include <cstring>

#include "mod_teaming/TeamDataParentsPrivate.h"

namespace {

// The entries in use: the servers' limit, never past the table.
uint64_t usable(const ClientTeamingDataContextType* context, uint64_t limit) {
  if (!context->OpenParents) return 0;
  return std::min<uint64_t>(limit, context->NumOpenParents);
}

bool namesParent(const OpenParentObjectEntry& entry, const KeyType& key) {
  const uint32_t size = entry.ParentObjectKey.StringSize;
  return size != 0 && size == key.StringSize && size <= sizeof key.String &&
         std::memcmp(entry.ParentObjectKey.String, key.String, size) == 0;
}

}  // namespace

OpenParentObjectEntry* osCltTeamDataPrv_FindOpenParent(ClientTeamingDataContextType* context, uint64_t limit,
                                                       const KeyType* pParentObjectKey) {
  const uint64_t count = usable(context, limit);
  for (uint64_t i = 0; i < count; ++i) {
    if (namesParent(context->OpenParents[i], *pParentObjectKey)) return &context->OpenParents[i];
  }
  return nullptr;
}

OpenParentObjectEntry* osCltTeamDataPrv_FreeOpenParentEntry(ClientTeamingDataContextType* context, uint64_t limit) {
  const uint64_t count = usable(context, limit);
  for (uint64_t i = 0; i < count; ++i) {
    if (context->OpenParents[i].ParentObjectKey.StringSize == 0) return &context->OpenParents[i];
  }
  return nullptr;
}

void osCltTeamDataPrv_ReleaseOpenParent(ClientTeamingDataContextType* context, const KeyType* pParentObjectKey) {
  // The whole table: an entry stays findable by its close whatever the limit.
  OpenParentObjectEntry* entry = osCltTeamDataPrv_FindOpenParent(context, UINT64_MAX, pParentObjectKey);
  if (entry) *entry = {};
}
