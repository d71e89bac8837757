// Checks over the members' copies of one store, object or data job: the list
// stitcher, the per-row consistency reports and their error codes, the state
// and capability checks, the search for a server in the member table, the
// members' clocks and the resolution of member host names.
#pragma once

#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/TeamMembers.h"
#include "mod_teaming/ClientTeamingTypes.h"
#include "mod_transport/DataJobRecords.h"
#include "mod_transport/ObjectRecords.h"
#include "mod_transport/ObjectStoreRecords.h"
#include "mod_transport/ServerRecords.h"

// teamingUUIDs[k * 64 + m] points at the UUID of item k of member m's page.
ErrorNum osCltTeamPrv_ListMergeAndStitcher(LogContextType* context, TeamMemberBitMask bitMaskOfTeamMembers,
                                           const TeamingUUIDType* const* teamingUUIDs, const uint32_t* numUUIDs,
                                           TeamMemberBitMask bitMaskOfPartialData, bool isAscending,
                                           uint32_t stitcheesResultArraySize, TeamingListStitcheesRow* Stitchees,
                                           uint32_t* pStitcheesNumRowsReturned, bool* pStitcherPartialData);

// The verdict has its own out parameter, so a caller reads *pConsistent as well as the returned
// ErrorNum. The smallest size goes out separately through pLowestDataSize.
ErrorNum osCltTeamPrv_TeamedObjectDataSizeConsistencyCheck(LogContextType* context, TeamMemberBitMask mask,
                                                           const ObjectType* objects, bool* pConsistent,
                                                           uint64_t* pLowestDataSize);
// Reports through an ErrorNum, so a caller can hand the reason on, while the two store checks
// after it answer with a plain bool.
ErrorNum osCltTeamPrv_TeamedObjectStoreMainConsistencyChecks(LogContextType* context, TeamMemberBitMask mask,
                                                             const ObjectStoreType* stores);
// acceptableStates is a plain pointer that carries no length, so numAcceptableStates must match
// the number of entries the caller really has there.
bool osCltTeamPrv_TeamedObjectStoreConfigStateIsOk(LogContextType* context, TeamMemberBitMask mask,
                                                   const ObjectStoreType* stores, uint32_t numAcceptableStates,
                                                   const uint32_t* acceptableStates);
// Takes no list of states, unlike the config state check, so the caller has no say in what passes.
bool osCltTeamPrv_TeamedObjectStoreIsOnline(LogContextType* context, TeamMemberBitMask mask,
                                            const ObjectStoreType* stores);
// Five policies are held against one capabilities record, not against one per member. For a team,
// such a single record can come from osCltTeamPrv_MergeServerCapabilities, which folds the
// members' records into one.
bool osCltTeamPrv_CheckPoliciesAgainstCapabilities(LogContextType* context, const WritePolicyType* writePolicy,
                                                   const QuotaPolicyType* quotaPolicy,
                                                   const JobRetentionPolicyType* jobRetentionPolicy,
                                                   const TeamingPolicyType* teamingPolicy,
                                                   const StorageEncryptionPolicyType* storageEncryptionPolicy,
                                                   const ServerCapabilitiesType* serverCapabilities);
// The object counterpart of the store config state check, with the same pairing of count and list.
// The records are passed as one contiguous array, not as pointers.
bool osCltTeamPrv_TeamedObjectConfigStateIsOk(LogContextType* context, TeamMemberBitMask mask,
                                              const ObjectType* objects, uint32_t numAcceptableStates,
                                              const uint32_t* acceptableStates);
// Returns only an ErrorNum, with no out parameter for the verdict, so a mismatch can reach the
// caller only through that code.
ErrorNum osCltTeamPrv_CheckObjectMetaConsistency(LogContextType* context, TeamMemberBitMask mask,
                                                 const ObjectType* objects);
// Works on the full server properties, because SerialNumber is a field of ServerPropertiesType.
// The check therefore needs those records fetched beforehand.
ErrorNum osCltTeamPrv_CheckTeamSerialNumbersAreUnique(LogContextType* context, TeamMemberBitMask mask,
                                                      const ServerPropertiesType* serverProperties);
// The two const void* parameters accept a pointer to any object type, so the compiler will not
// notice arguments swapped between them. Keep to the order: storage mode, tag list, meta,
// capabilities, store.
ErrorNum osCltTeamPrv_CheckObjectAttributesAgainstCapabilities(LogContextType* context, uint32_t teamMemberChange,
                                                               const StorageModeType* storageMode,
                                                               const void* unusedTagList, const void* unusedMeta,
                                                               const ServerCapabilitiesType* serverCapabilities,
                                                               const ObjectStoreType* teamedObjectStore);
// The bool tells whether there was a match and the index goes out through pTeamMemberIndex. Use
// the index only after true: 0 is a valid member slot and cannot stand for "not found".
bool osCltTeamPrv_FindServerInTeamMemberArray(LogContextType* context, const AddressType* address, uint16_t port,
                                              bool matchCommandPort, const TeamMemberType* teamMembers,
                                              uint8_t* pTeamMemberIndex);
// Always 0; *pWithinTolerance false when the UTC clocks spread wider than
// thresholdSeconds or a time stamp is blank.
ErrorNum osCltTeamPrv_ValidateTeamMemberUTCTimeStamps(LogContextType* context, TeamMemberBitMask mask,
                                                      const ServerPropertiesType* serverProperties,
                                                      uint32_t thresholdSeconds, bool* pWithinTolerance);

// First half of a pair: it fills *pStatus, which the matching ForError function then takes as
// const and turns into an ErrorNum. strictBitMaskRule exists only in this half, so that choice is
// settled when the status is calculated.
ErrorNum osCltTeamPrv_CalcObjectStoreTeamingListConsistencyStatus(
    LogContextType* context, TeamMemberBitMask listTeamMemberBitMask, bool strictBitMaskRule,
    const ObjectStoreType* stores, ObjectStoreTeamingListConsistencyStatusType* pStatus);
// Takes an array of pointers where the store version takes the records themselves, so the members'
// rows may lie in separate buffers.
ErrorNum osCltTeamPrv_CalcObjectTeamingListConsistencyStatus(LogContextType* context,
                                                             TeamMemberBitMask listTeamMemberBitMask,
                                                             bool strictBitMaskRule, const ObjectType* const* objects,
                                                             ObjectTeamingListConsistencyStatusType* pStatus);
// Data jobs have no strictBitMaskRule parameter, unlike stores and objects.
ErrorNum osCltTeamPrv_CalcObjectDataJobTeamingListConsistencyStatus(
    LogContextType* context, TeamMemberBitMask listTeamMemberBitMask, const ObjectDataJobType* const* dataJobs,
    ObjectDataJobTeamingListConsistencyStatusType* pStatus);
// Sees only the status record and none of the members' stores, so a condition must be recorded by
// the calculation before it can be reported here.
ErrorNum osCltTeamPrv_CheckObjectStoreTeamingListConsistencyStatusForError(
    LogContextType* context, const ObjectStoreTeamingListConsistencyStatusType* pStatus);
// checkModifications is a choice of this second step, so one calculated status can be checked both
// with and without it.
ErrorNum osCltTeamPrv_CheckObjectTeamingListConsistencyStatusForError(
    LogContextType* context, const ObjectTeamingListConsistencyStatusType* pStatus, bool checkModifications);
// Counterpart for data jobs. It takes no extra switch, so the outcome depends on the status record
// alone.
ErrorNum osCltTeamPrv_CheckObjectDataJobTeamingListConsistencyStatusForError(
    LogContextType* context, const ObjectDataJobTeamingListConsistencyStatusType* pStatus);
// The four trailing bools sit side by side and convert silently into each other. Check their order
// at every call: teaming checks, strict mask rule, configured, online.
ErrorNum osCltTeamPrv_TeamedObjectStoreConsistencyChecks(LogContextType* context,
                                                         TeamMemberBitMask listTeamMemberBitMask,
                                                         const ObjectStoreType* stores, bool runTeamingChecks,
                                                         bool strictBitMaskRule, bool requireConfigured,
                                                         bool requireOnline);

// The input table is const and the result goes to a separate one, so the caller's own table keeps
// its host names.
ErrorNum osCltTeamPrv_ResolveTeamMembers(LogContextType* context, const TeamMembersType* in, TeamMembersType* out,
                                         const AddressType* sampleAddress);
// The member table a teamed session uses: the store's when the caller's
// options name none, else the caller's resolved like the connected address
// (an unresolvable table is -1315, invalid session options).
ErrorNum osCltTeamPrv_SessionTeamMembers(LogContextType* context, const TeamMembersType* storeMembers,
                                         const TeamMembersType* optionMembers, const AddressType* connectedAddress,
                                         TeamMembersType* out);
// Same scheme as osCltTeamPrv_ResolveTeamMembers, applied to a whole teaming policy. The caller
// supplies the storage for out.
ErrorNum osCltTeamPrv_ResolveTeamingPolicyFQDNs(LogContextType* context, const TeamingPolicyType* in,
                                                TeamingPolicyType* out, const AddressType* sampleAddress);
