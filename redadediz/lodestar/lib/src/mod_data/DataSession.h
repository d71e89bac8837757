// The public data interface of the Lodestar client: one data session moves the
// bytes of one object of one store, running one object data job on the server
// (or on every member of a teamed store). Every call takes the address of the
// caller's handle variable first and returns 0 or a negative ErrorNum.
#pragma once

#include <cstdint>

#include "mod_command/CommandSession.h"  // SessionOpaqueHandle, shared with command sessions
#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionOptions.h"
#include "mod_teaming/ClientTeamingTypes.h"
#include "mod_transport/DataJobRecords.h"
#include "mod_transport/DataTransport.h"
#include "mod_transport/ObjectRecords.h"
#include "mod_transport/ObjectStoreRecords.h"
#include "mod_transport/ServerRecords.h"

using DataSessionHandle = SessionOpaqueHandle*;

// Read by the compound-map calls, which run above this module, from a data
// session's context (pSessionContext of its handle).
CatMapContextType* osCltDataPrv_GetCatMapContext(const void* pDataSessionContext);
// The state (DataSessionState) and the buffer size asked by the last
// successful seek to read: the extent-record lookup seeks with it.
uint32_t osCltDataPrv_GetCurrentState(const void* pDataSessionContext);
uint64_t osCltDataPrv_GetRequestedReadBufferSize(const void* pDataSessionContext);

// Statistics slots of a data session: what each public operation counts into.
// Slots 32 to 35 hold times only (the mode change inside a seek to write).
enum DataApiSlot : uint32_t {
  kDataSlotDuration = 0,
  kDataSlotOpen = 1,
  kDataSlotClose = 2,
  kDataSlotSeekToWriteBytesLowBW = 3,
  kDataSlotSeekToWriteBytesHighBW = 4,
  kDataSlotSeekToReadBytesLowBW = 5,
  kDataSlotSeekToReadBytesHighBW = 6,
  kDataSlotSeekToWriteSections = 7,
  kDataSlotSeekToReadSections = 8,
  kDataSlotSeekToCloneExtents = 9,
  kDataSlotSeekToReadParentExtentsLowBW = 10,
  kDataSlotSeekToReadParentExtentsHighBW = 11,
  kDataSlotSeekToReadOverlappedExtentsLowBW = 12,
  kDataSlotSeekToReadOverlappedExtentsHighBW = 13,
  kDataSlotWriteBytes = 14,
  kDataSlotReadBytes = 15,
  kDataSlotMatchSectionManifest = 16,
  kDataSlotStoreSection = 17,
  kDataSlotGetSectionManifest = 18,
  kDataSlotGetSectionChunks = 19,
  kDataSlotCloneExtent = 20,
  kDataSlotReadParentExtent = 21,
  kDataSlotReadOverlappedExtent = 22,
  kDataSlotReadOverlappedExtentAsyncSubmit = 23,
  kDataSlotReadOverlappedExtentAsyncGetEvent = 24,
  kDataSlotOpenParent = 25,
  kDataSlotCloseParent = 26,
  kDataSlotFlush = 27,
  kDataSlotGetClientThroughputStatistics = 28,
  kDataSlotTeamedObjectGetExtentRegions = 29,
  kDataSlotInsertWIPExtent = 30,
  kDataSlotCheckWIPManifest = 31,
  kDataSlotSeekToWriteBytesLowBWEndMode = 32,
  kDataSlotSeekToWriteBytesHighBWEndMode = 33,
  kDataSlotSeekToWriteBytesLowBWStartMode = 34,
  kDataSlotSeekToWriteBytesHighBWStartMode = 35,
  kDataSlotCheckParentWIPManifest = 36,
  kDataSlotCopyCheckWIPManifest = 37,
  kDataSlotCopyLocateLogicalOffsetInWIPExtentCache = 38,
  kDataSlotCopyReadFromWIPFile = 39,
  kDataSlotCopyWriteToWIPFile = 40,
  kDataSlotCopyInsertWIPExtent = 41,
  kDataSlotCopyFlush = 42,
  kDataSlotSPPartitionStat = 43,
  kDataSlotVerifyExtent = 44,
  kDataSlotCount = 45
};

// Call counts, then elapsed microseconds, slot by slot.
struct DataAPICallMetricsType {
  uint64_t Count[kDataSlotCount];
  uint64_t ElapsedMicroseconds[kDataSlotCount];
};
static_assert(sizeof(DataAPICallMetricsType) == 90 * 8);

// Session open and close. The handle is NULL after any failed open and after
// every close that got past its handle and argument checks.
ErrorNum osCltData_OpenObjectDataSession(const SessionLogDescriptorType* pSessionLogDescriptor,
                                         const SessionOptionsType* pSessionOptions,
                                         const AddressPortType* pServerAddress,
                                         const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                         const KeyType* pObjectKey, const StringType* pJobReference,
                                         DataSessionHandle* pDataSessionHandle,
                                         ServerPropertiesType* pServerProperties, ObjectStoreType* pObjectStore,
                                         ObjectType* pObject, uint64_t* pObjectDataJobId);
ErrorNum osCltData_OpenTeamedObjectDataSession(const SessionLogDescriptorType* pSessionLogDescriptor,
                                               const SessionOptionsType* pSessionOptions,
                                               const AddressPortType* pServerAddress,
                                               const CredentialsType* pClientCredentials,
                                               const KeyType* pObjectStoreKey, const KeyType* pObjectKey,
                                               const StringType* pJobReference,
                                               DataSessionHandle* pDataSessionHandle,
                                               TeamMemberConnectionStatusType* pTeamMemberConnectionStatus,
                                               ServerPropertiesType* pServerProperties,
                                               ObjectStoreType* pObjectStore, ObjectType* pObject,
                                               ObjectDataJobTeamingType* pObjectDataJobTeaming);
ErrorNum osCltDataPrv_OpenObjectDataSessionInternal(
    const SessionLogDescriptorType* pSessionLogDescriptor, const SessionOptionsType* pSessionOptions,
    const AddressPortType* pServerAddress, const CredentialsType* pClientCredentials,
    const KeyType* pObjectStoreKey, const KeyType* pObjectKey, const StringType* pJobReference,
    DataSessionHandle* pDataSessionHandle, TeamMemberConnectionStatusType* pTeamMemberConnectionStatus,
    ServerPropertiesType* pServerProperties, ObjectStoreType* pObjectStore, ObjectType* pObject,
    uint64_t* pObjectDataJobId, ObjectDataJobTeamingType* pObjectDataJobTeaming, bool teamed);
ErrorNum osCltData_CloseObjectDataSession(DataSessionHandle* pDataSessionHandle, ObjectDataJobType* pObjectDataJob);

// A copy of the process-wide totals every closed data session added to.
void osCltData_GetAccumulatedDataAPICallMetrics(DataAPICallMetricsType* pMetrics);

// The sizes of scratch-pad partitions of the session's object, as the server
// holds them (no state machine, no write-in-place redirect).
ErrorNum osCltData_SP_PartitionStat(DataSessionHandle* pDataSessionHandle, uint16_t partitionCount,
                                    const uint16_t* pPartitionIdArray, PartitionStatType* pPartitionStatArray,
                                    uint16_t* pNumPartitionStatRecordsReturned);
