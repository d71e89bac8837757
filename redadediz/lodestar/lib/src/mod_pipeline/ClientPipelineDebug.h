// Dumps of the pipeline context, its worker-thread records and the dedupe
// statistics into the session log.
#pragma once

#include "mod_lib/ClientDebugConventions.h"
#include "mod_pipeline/ClientPipeline.h"
#include "mod_pipeline/PipelineOverlappedRead.h"

void rDbgPrv_LogClientPipelineContextType(RDBGPRV_DUMP_ARGS, const ClientPipelineContextType* pClientPipelineContext);
void rDbgPrv_LogClientChunkThreadContextType(RDBGPRV_DUMP_ARGS,
                                             const ClientChunkThreadContextType* pClientChunkThreadContext);
void rDbgPrv_LogClientHashThreadContextType(RDBGPRV_DUMP_ARGS,
                                            const ClientHashThreadContextType* pClientHashThreadContext);
void rDbgPrv_LogClientMatchStoreThreadContextType(
    RDBGPRV_DUMP_ARGS, const ClientMatchStoreThreadContextType* pClientMatchStoreThreadContext);
void rDbgPrv_LogClientWriteThreadContextType(RDBGPRV_DUMP_ARGS,
                                             const ClientWriteThreadContextType* pClientWriteThreadContext);
void rDbgPrv_LogSectionTransactionType(RDBGPRV_DUMP_ARGS, const SectionTransactionType* pSectionTransaction);
void rDbgPrv_LogLowBWWritePipelineStatisticsType(RDBGPRV_DUMP_ARGS,
                                                 const LowBWWritePipelineStatisticsType* pLowBandwidthStatistics);
// One overlapped read request, on one line.
void rDbgPrv_LogReadOverlappedExtentRequest(RDBGPRV_DUMP_ARGS, const ReadOverlappedExtentRequest* pRequest);

// The text of an overlapped request or sub-request state.
const char* osCltPln_OverlappedRequestStateToString(uint32_t state);

// The texts of a low-bandwidth write session's buffer id and of a match+store
// thread's buffer id.
const char* osCltPln_WritingBufferIdToString(uint32_t bufferId);
const char* osCltPln_MatchBufferIdToString(uint32_t bufferId);
