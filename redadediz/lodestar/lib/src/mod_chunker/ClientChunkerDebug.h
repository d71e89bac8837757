// The chunking transaction's dump into the session log.
#pragma once

#include "mod_chunker/ClientChunker.h"
#include "mod_lib/ClientDebugConventions.h"

void rDbgPrv_LogClientChunkingContextType(RDBGPRV_DUMP_ARGS, const ClientChunkingContextType* pChunkingContext);
