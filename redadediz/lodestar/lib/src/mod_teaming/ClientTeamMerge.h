// Folding the members' answers of one teamed operation into one record of the
// same type. Pure functions over caller memory. Members are visited in
// ascending index; the first seeds the destination, later ones merge into it,
// and the preferred member's identity fields are copied at its turn. Fields a
// merge leaves untouched keep what the destination held: callers clear it.
//
// Argument faults, in this order: NULL log context -1100; mask 0 -1000;
// preferred member outside the mask -1000; NULL source or destination -1100;
// in the pointer forms a NULL pointer for a selected member -1100 (members
// before it are already merged).
#pragma once

#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/TeamMerge.h"
#include "mod_stats/TransportStatistics.h"
#include "mod_transport/BidSupportRecords.h"
#include "mod_transport/DataJobRecords.h"
#include "mod_transport/ObjectRecords.h"
#include "mod_transport/ObjectStoreRecords.h"
#include "mod_transport/PolicyRecords.h"
#include "mod_transport/ServerRecords.h"
#include "mod_transport/StatisticsRecords.h"

using osCltTeamPrv_NeedToUpdateLeft = bool (*)(uint64_t current, uint64_t candidate);
bool osCltTeamPrv_MergeUInt64KeepLowest(uint64_t current, uint64_t candidate);
bool osCltTeamPrv_MergeUInt64KeepHighest(uint64_t current, uint64_t candidate);
ErrorNum osCltTeamPrv_MergeUInt64(LogContextType* context, osCltTeamPrv_NeedToUpdateLeft needToUpdateLeft,
                                  TeamMemberBitMask bitMaskOfTeamMembers, const uint64_t* values, uint64_t* merged);

// Rank tables: the lowest rank wins (values outside a table rank 0).
uint32_t osCltTeamPrv_ConfigStateRank(uint32_t configState);
uint32_t osCltTeamPrv_HealthStatusRank(uint32_t healthStatus);
uint32_t osCltTeamPrv_JobStatusRank(uint32_t jobStatus);
uint32_t osCltTeamPrv_JobCancellationReasonRank(uint32_t reason);

// Window merges of the server-properties merge: merge false copies, true widens.
void osCltTeamPrv_MergeBlackoutWindowArrayMacroHelper(bool merge, const BlackoutWindowType* memberWindows,
                                                      BlackoutWindowType* resultWindows);
void osCltTeamPrv_MergeThrottleWindowArrayMacroHelper(bool merge, const ThrottleWindowType* memberWindows,
                                                      ThrottleWindowType* resultWindows);

#define OSCLT_TEAM_MERGE_ARRAY(NAME, TYPE)                                                                   \
  ErrorNum osCltTeamPrv_Merge##NAME(LogContextType* context, uint8_t preferredTeamMemberIndex,             \
                                    TeamMemberBitMask bitMaskOfTeamMembers, const TYPE* pMergeFrom##NAME, \
                                    TYPE* pMergeTo##NAME)
#define OSCLT_TEAM_MERGE_POINTERS(NAME, TYPE)                                                          \
  ErrorNum osCltTeamPrv_Merge##NAME##ViaPointers(LogContextType* context, uint8_t preferredTeamMemberIndex, \
                                                 TeamMemberBitMask bitMaskOfTeamMembers,               \
                                                 const TYPE* const* pMergeFrom##NAME, TYPE* pMergeTo##NAME)

OSCLT_TEAM_MERGE_ARRAY(ServerCapabilities, ServerCapabilitiesType);
ErrorNum osCltTeamPrv_MergeServerCapabilitiesInternal(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                                      TeamMemberBitMask bitMaskOfTeamMembers,
                                                      const uint8_t* pMergeFromServerCapabilities, size_t stride,
                                                      ServerCapabilitiesType* pMergeToServerCapabilities);
OSCLT_TEAM_MERGE_ARRAY(ServerProperties, ServerPropertiesType);
OSCLT_TEAM_MERGE_ARRAY(ObjectStoreStatus, ObjectStoreStatusType);
OSCLT_TEAM_MERGE_ARRAY(ObjectStoreCapabilities, ObjectStoreCapabilitiesType);
OSCLT_TEAM_MERGE_ARRAY(ObjectStoreTeaming, ObjectStoreTeamingType);
OSCLT_TEAM_MERGE_ARRAY(ObjectStore, ObjectStoreType);
OSCLT_TEAM_MERGE_ARRAY(BidSpaceStatistics, BidSpaceStatisticsType);
OSCLT_TEAM_MERGE_ARRAY(DedupeStatistics, DedupeStatisticsType);
OSCLT_TEAM_MERGE_POINTERS(DedupeStatistics, DedupeStatisticsType);
OSCLT_TEAM_MERGE_ARRAY(TransportStatistics, TransportStatisticsType);
ErrorNum osCltTeamPrv_MergeTransportStatisticsViaPointers(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                                          TeamMemberBitMask bitMaskOfTeamMembers,
                                                          const TransportStatisticsType* const* pMergeFrom,
                                                          TransportStatisticsType* pMergeTo,
                                                          bool usePreferredTotals);
OSCLT_TEAM_MERGE_ARRAY(ServerScratchPadStatistics, ServerScratchPadStatisticsType);
OSCLT_TEAM_MERGE_POINTERS(ServerScratchPadStatistics, ServerScratchPadStatisticsType);
OSCLT_TEAM_MERGE_ARRAY(CallbackStatistics, CallbackStatisticsType);
OSCLT_TEAM_MERGE_POINTERS(CallbackStatistics, CallbackStatisticsType);
OSCLT_TEAM_MERGE_ARRAY(ScratchPadStatistics, ClientScratchPadStatisticsType);
OSCLT_TEAM_MERGE_POINTERS(ScratchPadStatistics, ClientScratchPadStatisticsType);
OSCLT_TEAM_MERGE_ARRAY(CAStatistics, CAStatisticsType);
OSCLT_TEAM_MERGE_POINTERS(CAStatistics, CAStatisticsType);
OSCLT_TEAM_MERGE_POINTERS(OverlappedReadStatistics, ClientOverlappedReadStatisticsType);
OSCLT_TEAM_MERGE_ARRAY(CBTStatistics, CBTStatisticsType);
OSCLT_TEAM_MERGE_POINTERS(CBTStatistics, CBTStatisticsType);
OSCLT_TEAM_MERGE_ARRAY(ClientPipelineStatistics, ClientPipelineStatisticsType);
OSCLT_TEAM_MERGE_POINTERS(ClientPipelineStatistics, ClientPipelineStatisticsType);
OSCLT_TEAM_MERGE_ARRAY(JobStatistics, JobStatisticsType);
OSCLT_TEAM_MERGE_POINTERS(JobStatistics, JobStatisticsType);
OSCLT_TEAM_MERGE_ARRAY(ObjectDataJobTeaming, ObjectDataJobTeamingType);
OSCLT_TEAM_MERGE_POINTERS(ObjectDataJobTeaming, ObjectDataJobTeamingType);
OSCLT_TEAM_MERGE_ARRAY(ObjectDataJob, ObjectDataJobType);
OSCLT_TEAM_MERGE_POINTERS(ObjectDataJob, ObjectDataJobType);

// The object merge places the preferred member's meta at the cursor
// metaBufferDest (advancing it); when it does not fit it sets *pPartialData
// and still succeeds.
ErrorNum osCltTeamPrv_MergeObject(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                  TeamMemberBitMask bitMaskOfTeamMembers, const ObjectType* pMergeFromObject,
                                  ObjectType* pMergeToObject, BufferType* metaBufferDest, bool* pPartialData);
ErrorNum osCltTeamPrv_MergeObjectViaPointers(LogContextType* context, uint8_t preferredTeamMemberIndex,
                                             TeamMemberBitMask bitMaskOfTeamMembers,
                                             const ObjectType* const* pMergeFromObject, ObjectType* pMergeToObject,
                                             BufferType* metaBufferDest, bool* pPartialData);

// The adapters of the three array forms whose records are the preferred
// member's whole: a pointer to each member's record, then the pointer form.
#define OSCLT_TEAM_MERGE_INTERNAL(NAME, TYPE)                                                              \
  ErrorNum osCltTeamPrv_Merge##NAME##Internal(LogContextType* context, uint8_t preferredTeamMemberIndex, \
                                              TeamMemberBitMask bitMaskOfTeamMembers,                  \
                                              const TYPE* pMergeFrom##NAME, TYPE* pMergeTo##NAME)
OSCLT_TEAM_MERGE_INTERNAL(ScratchPadStatistics, ClientScratchPadStatisticsType);
OSCLT_TEAM_MERGE_INTERNAL(CAStatistics, CAStatisticsType);
OSCLT_TEAM_MERGE_INTERNAL(ObjectDataJobTeaming, ObjectDataJobTeamingType);

#undef OSCLT_TEAM_MERGE_ARRAY
#undef OSCLT_TEAM_MERGE_POINTERS
#undef OSCLT_TEAM_MERGE_INTERNAL
