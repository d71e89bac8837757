// What the compound-map calls, which stand above this module, read of a data
// session context.
#include "mod_data/DataSessionPrivate.h"

CatMapContextType* osCltDataPrv_GetCatMapContext(const void* pDataSessionContext) {
  return static_cast<const ClientDataSessionContextType*>(pDataSessionContext)->pCatMapContext;
}

uint32_t osCltDataPrv_GetCurrentState(const void* pDataSessionContext) {
  return static_cast<const ClientDataSessionContextType*>(pDataSessionContext)->CurrentState;
}

uint64_t osCltDataPrv_GetRequestedReadBufferSize(const void* pDataSessionContext) {
  return static_cast<const ClientDataSessionContextType*>(pDataSessionContext)->RequestedReadBytesPipelineBufferSize;
}
