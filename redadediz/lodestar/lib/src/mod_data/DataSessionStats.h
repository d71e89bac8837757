// The statistics blocks a data session writes when it closes.
#pragma once

#include "mod_data/DataSessionPrivate.h"

// The throughput block at INFO: the session's totals, then the job and
// client pipeline statistics of the finished job (when given).
void osCltDataPrv_LogThroughputStatistics(LogContextType* pLogContext, const char* function,
                                          const ClientThroughputStatistics& totals,
                                          const ObjectDataJobType* pObjectDataJob);
// The chunking, pipeline and data API blocks at QUIET; adds the session's
// call metrics into the process-wide totals (whatever the level) and writes
// those after them.
void osCltDataPrv_LogAndAccumulateCallStatistics(LogContextType* pLogContext, const char* function,
                                                 const DataAPICallMetricsType& session,
                                                 const PipelineAPICallMetrics& pipeline);
