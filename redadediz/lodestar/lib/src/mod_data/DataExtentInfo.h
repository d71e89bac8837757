// Data-session operations that neither write nor read object bytes: the
// region map of an extent of a teamed object, a server-side checksum of an
// extent, the session's throughput totals with the user's throughput
// callback, and the server's default implicit flush frequency.
#pragma once

#include <cstdint>

#include "mod_data/DataSession.h"
#include "mod_lib/ErrorNum.h"
#include "mod_stats/ClientStats.h"
#include "mod_teaming/ClientTeamingTypes.h"
#include "mod_transport/DataTransport.h"
#include "mod_transport/ObjectRecords.h"

// The first five totals of a session's throughput statistics.
struct ThroughputStats {
  uint64_t BytesWritten;
  uint64_t WriteBytesTransmitted;
  uint64_t BytesRead;
  uint64_t ReadBytesReceived;
  uint64_t BytesCloned;
};

// -3207 when the extent was cut at the end of the object's data; the outputs
// are filled all the same. A store that is not teamed answers -1425.
ErrorNum osCltData_TeamedObjectGetExtentRegions(DataSessionHandle* pDataSessionHandle, ObjectExtent* pObjectExtent,
                                                uint32_t teamedObjectRegionArraySize,
                                                TeamedObjectRegionType* pTeamedObjectRegionArray,
                                                uint32_t* pNumTeamedObjectRegionRecordsReturned, bool* pPartialResults,
                                                ObjectExtent* pActualObjectExtent);
// algorithm 1 MD5, 2 SHA-1, 3 SHA-256, as the server computes them; the
// session must be reading (-3206 otherwise).
ErrorNum osCltData_VerifyExtent(DataSessionHandle* pDataSessionHandle, ObjectExtent* pObjectExtent, uint32_t algorithm,
                                VerifyChecksumType* pChecksum);
// The totals so far; installs the callback (a null function removes it, and
// then the context must be null too).
ErrorNum osCltData_GetClientThroughputStatistics(DataSessionHandle* pDataSessionHandle,
                                                 ThroughputStats* pThroughputStats,
                                                 ThroughputStatisticsCallback fCallbackFunction,
                                                 void* pCallbackContext);
// The server's default, cached at open; takes no lock.
ErrorNum osCltDataCA_GetDefaultImplicitFlushFrequency(DataSessionHandle* pDataSessionHandle,
                                                      uint64_t* pImplicitFlushFrequency);
