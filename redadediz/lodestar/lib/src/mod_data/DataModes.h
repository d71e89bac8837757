// The rules the data-session operations share: which modes an object admits,
// the read-buffer ramp, the implicit flush and the forced end of a pipeline.
// All run with the session's SessionMutex held.
#pragma once

#include <cstdint>

#include "mod_chunker/ClientChunker.h"
#include "mod_lib/ErrorNum.h"
#include "mod_transport/DataTransport.h"

struct ClientDataSessionContextType;

// The read-buffer ramp of a sequential high-bandwidth read.
inline constexpr uint32_t OSCLTDATA_READ_RAMP_STEPS = 9;
inline constexpr uint32_t ReadRampTable[OSCLTDATA_READ_RAMP_STEPS] = {4096,   20480,   75776,   131072, 262144,
                                                                      524288, 1048576, 2097152, 4194304};

// 0 when the client allows the mode (1 to 11) on the object's storage mode and
// teaming, -3222 when it does not, -1000 for an unknown storage mode.
ErrorNum osCltDataPrv_SupportClientDataSessionModesForStorageMode(ClientDataSessionContextType* pContext,
                                                                  uint32_t mode);
// The same by the server's capability flags; a failed capability read returns
// its code.
ErrorNum osCltDataPrv_SupportServerDataSessionModesForStorageMode(ClientDataSessionContextType* pContext,
                                                                  uint32_t mode);
// The next read pipeline buffer size along the ramp, bounded by maximumSize
// and, on a fixed-block object, rounded down to its block size.
ErrorNum osCltDataPrv_SelectReadPipelineBufferSize(ClientDataSessionContextType* pContext, uint32_t currentSize,
                                                   uint32_t minimumSize, uint32_t maximumSize, bool rampUp,
                                                   uint32_t* pNewSize);
// A checkpoint the session makes by itself once ImplicitFlushFrequency bytes
// moved since the last flush. The two outs are for clone mode; others pass null.
ErrorNum osCltDataPrv_ImplicitFlush(ClientDataSessionContextType* pContext, uint64_t* pBytesCloned,
                                    ObjectKeyExtent* pBadParentObjectKeyExtent);
// True when ImplicitFlushFrequency is set and NewDataSinceLastFlush reached it.
bool osCltDataPrv_ImplicitFlushDue(const ClientDataSessionContextType* pContext);
// Ends the running pipeline whatever its mode and flushes the object; used by
// a failed seek and by close. 0 or the first failure.
ErrorNum osCltDataPrv_EndClientPipeline(ClientDataSessionContextType* pContext);

// osCltData_GetMaximumSectionChunks lives with the chunker (ClientChunker.h),
// where the teaming layer sizes its flag rows by it too.
