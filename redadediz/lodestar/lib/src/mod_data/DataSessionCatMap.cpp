// What the compound-map calls, which stand above this module, read of a data
// session context.
#include "mod_data/DataSessionPrivate.h"

CatMapContextType* osCltDataPrv_GetCatMapContext(const void* pDataSessionContext) {
  return static_cast<const ClientDataSessionContextType*>(pDataSessionContext)->pCatMapContext;
}
