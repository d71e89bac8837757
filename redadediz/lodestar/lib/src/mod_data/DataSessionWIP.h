// The write-in-place test on a data session's object or on one of its open
// parents: the session's side of the test the WIP layer runs on one context.
#pragma once

#include <cstdint>

#include "mod_lib/ErrorNum.h"

struct ClientDataSessionContextType;

// Whether the session's object (or the open parent at parentIndex of the
// session's ActiveParents) holds write in place; on yes the two partitions'
// sizes are loaded into the WIP context.
ErrorNum osCltWIP_CheckIfWIPObject(ClientDataSessionContextType* pContext, uint8_t* pIsWIPObject);
ErrorNum osCltWIP_CheckIfWIPParentObject(ClientDataSessionContextType* pContext, uint64_t parentIndex,
                                         uint8_t* pIsWIPObject);
