// What the catalog-map calls, which stand above this module, read of a
// command session context.
#include "mod_command/CommandSessionPrivate.h"

CatMapContextType* osCltCmdPrv_GetCatMapContext(const void* pCommandSessionContext) {
  return static_cast<const ClientCmdSessionContextType*>(pCommandSessionContext)->pCatMapContext;
}

ClientTeamingCmdContextType* osCltCmdPrv_GetTeamingContext(const void* pCommandSessionContext) {
  return static_cast<const ClientCmdSessionContextType*>(pCommandSessionContext)->pTeamingCmdContext;
}
