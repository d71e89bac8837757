// The public command interface of the Lodestar client: one command session on
// a server (or on the members of a teamed store) for everything that is not a
// data transfer. Every call takes the address of the caller's handle variable
// first and returns 0 or a negative ErrorNum.
#pragma once

#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionOptions.h"
#include "mod_teaming/ClientTeamingModuleCmd.h"

// Sets the length of both arrays in the handle. The size assertion below spells out 64, so a new
// value stops the build until that line is changed too.
inline constexpr uint32_t OSCLT_SESSION_HANDLE_MEMBERS = 64;

// What stands behind every command-session and data-session handle.
struct SessionOpaqueHandle {
  // Held as void* because command and data sessions keep different contexts behind the same
  // structure. Check SessionType before casting it back.
  void* pSessionContext;
  // Taken from a 32-bit counter that failed opens also advance, so gaps are normal. The number
  // serves as a label in log lines; the session is found through the pointer.
  uint32_t SessionID;    // numbered from 1, command and data sessions apart
  // Zero from the allocation until then, so an unfinished handle matches neither type.
  uint32_t SessionType;  // 1 command, 2 data; written last by the open
  // Filled from the teaming layer near the end of the open. The close logs element 0 as the
  // session's socket.
  int32_t TransportSocketFD[OSCLT_SESSION_HANDLE_MEMBERS];
  // Handed to the teaming layer during the connect. A failed open frees the handle and these
  // values with it, so they can be read just after a successful one.
  int32_t TransportErrors[OSCLT_SESSION_HANDLE_MEMBERS];
};
// Offset 8 for the id requires an 8-byte pointer before it, so a 32-bit target fails to build
// here. The sockets follow at 8 + 4 + 4 = 16, without padding.
static_assert(offsetof(SessionOpaqueHandle, SessionID) == 8 && offsetof(SessionOpaqueHandle, TransportSocketFD) == 16);
// 16 bytes of leading fields plus two arrays of 64 four-byte values make 528. A field added at the
// end, or a changed array length, trips this check.
static_assert(sizeof(SessionOpaqueHandle) == 16 + 2 * 4 * 64);

using CommandSessionHandle = SessionOpaqueHandle*;

// Read by the catalog-map calls, which run above this module, from a
// session's context (pSessionContext of a command-session handle).
struct CatMapContextType;
// Expects the context and not the handle. The compiler cannot catch a mix-up, since both convert
// to const void*.
CatMapContextType* osCltCmdPrv_GetCatMapContext(const void* pCommandSessionContext);
// The close shuts the teaming context down, so a pointer obtained here must not be used once the
// session is closed.
ClientTeamingCmdContextType* osCltCmdPrv_GetTeamingContext(const void* pCommandSessionContext);

// Statistics slots of a command session, in print order of their names.
enum CommandApiSlot : uint32_t {
  // The values index both arrays of CommandAPICallMetricsType. Slot 0 is not a call: it is counted
  // once per open and timed from open to close. New slots go before kCmdSlotCount, which has to
  // stay last to equal the number of slots.
  kCmdSlotDuration = 0, kCmdSlotOpen, kCmdSlotClose, kCmdSlotGetServerProperties, kCmdSlotSetServerProperties,
  kCmdSlotSetClientPermissionsChecking, kCmdSlotListClientPermissions, kCmdSlotCreateClientPermissions,
  kCmdSlotModifyClientPermissions, kCmdSlotModifyClientPassword, kCmdSlotDeleteClientPermissions,
  kCmdSlotListObjectStoreClientPermissions, kCmdSlotAddObjectStoreClientPermission,
  kCmdSlotRemoveObjectStoreClientPermission, kCmdSlotListObjectStores, kCmdSlotCreateObjectStore,
  kCmdSlotModifyObjectStore, kCmdSlotDeleteObjectStore, kCmdSlotTeamedExpandObjectStore,
  kCmdSlotTeamedContractObjectStore, kCmdSlotListObjects, kCmdSlotListObjectsCount, kCmdSlotCreateObject,
  kCmdSlotModifyObject, kCmdSlotDeleteObject, kCmdSlotTeamedExpandObject, kCmdSlotTeamedContractObject,
  kCmdSlotListObjectDataJobs, kCmdSlotListObjectDataJobsCount, kCmdSlotListOriginObjectCopyJobs,
  kCmdSlotListOriginObjectCopyJobsCount, kCmdSlotListDestinationObjectCopyJobs,
  kCmdSlotListDestinationObjectCopyJobsCount, kCmdSlotQueueObjectCopyJob, kCmdSlotCancelOriginObjectCopyJob,
  kCmdSlotCancelDestinationObjectCopyJob, kCmdSlotCount
};
// Makes a change to the enum deliberate. The statistics lines in the source file name their slots
// by hand, so a new slot does not appear in them by itself.
static_assert(kCmdSlotCount == 36);

// Used for one session and for the process totals alike, and both start zeroed. Entries at the
// same index belong together: four calls of 250000 microseconds each give a count of 4 and 1000000
// elapsed, printed as "4 1.000", an average of a quarter second.
struct CommandAPICallMetricsType {
  uint64_t Count[kCmdSlotCount];
  // A sum over the calls, not the time of the latest one.
  uint64_t ElapsedMicroseconds[kCmdSlotCount];
};

// Session open and close.
ErrorNum osCltCmd_OpenCommandSession(const SessionLogDescriptorType* pSessionLogDescriptor,
                                     const SessionOptionsType* pSessionOptions, const AddressPortType* pServerAddress,
                                     const CredentialsType* pClientCredentials,
                                     CommandSessionHandle* pCommandSessionHandle);
// The key and the connection status must not be null. The status lies in the caller's memory, so
// unlike the handle it still exists after a failed open.
ErrorNum osCltCmd_OpenTeamedCommandSession(const SessionLogDescriptorType* pSessionLogDescriptor,
                                           const SessionOptionsType* pSessionOptions,
                                           const AddressPortType* pServerAddress,
                                           const CredentialsType* pClientCredentials,
                                           const KeyType* pTeamedObjectStoreKey,
                                           CommandSessionHandle* pCommandSessionHandle,
                                           TeamMemberConnectionStatusType* pTeamMemberConnectionStatus);
// The common path behind both opens. Any nonzero teamed value means teamed. On failure the handle
// variable is set to null if one was given, so a stale value in it does not survive.
ErrorNum osCltCmd_OpenCommandSessionInternal(const SessionLogDescriptorType* pSessionLogDescriptor,
                                             const SessionOptionsType* pSessionOptions,
                                             const AddressPortType* pServerAddress,
                                             const CredentialsType* pClientCredentials, uint8_t teamed,
                                             const KeyType* pTeamedObjectStoreKey,
                                             TeamMemberConnectionStatusType* pTeamMemberConnectionStatus,
                                             CommandSessionHandle* pCommandSessionHandle);
// Calls on other threads that use this session must have returned first, because the close
// destroys the session mutex and frees the memory without taking that mutex. A null or wrong-typed
// handle is refused with the invalid-handle error.
ErrorNum osCltCmd_CloseCommandSession(CommandSessionHandle* pCommandSessionHandle);

// A copy of the process-wide totals every closed command session added to.
void osCltCmd_GetAccumulatedCommandAPICallMetrics(CommandAPICallMetricsType* pMetrics);

// Server properties.
ErrorNum osCltCmd_GetServerProperties(CommandSessionHandle* pCommandSessionHandle,
                                      ServerPropertiesType* pServerProperties);
// Both limits are plain numbers, so a caller who wants to change one of them still has to pass a
// value for the other.
ErrorNum osCltCmd_SetServerProperties(CommandSessionHandle* pCommandSessionHandle,
                                      const BlackoutPolicyType* pCopyJobBlackoutPolicy,
                                      const ThrottlePolicyType* pCopyJobThrottlePolicy,
                                      uint64_t originCopySessionsLimit, uint64_t dataSessionsLimit);

// Objects.
ErrorNum osCltCmd_ListObjects(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                              const ObjectListFilterType* pObjectListFilter, uint8_t includeMeta,
                              uint8_t increasingOrder, uint32_t objectArraySize, ObjectType* pObjectArray,
                              ObjectTeamingListConsistencyStatusType* pConsistencyStatusArray,
                              BufferType* pObjectMetaBuffer, CompoundListHandleType* pListHandle,
                              bool* pPartialData, uint32_t* pNumObjectsReturned);
// Takes the same filter type as the listing, so one filter can serve both calls. The total is 64
// bits wide, while a single listing reports its number of entries in 32.
ErrorNum osCltCmd_ListObjectsCount(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                                   const ObjectListFilterType* pObjectListFilter, uint64_t* pNumObjects);
// The storage mode is given here and has no place in osCltCmd_ModifyObjectMeta, so choose it when
// the object is created.
ErrorNum osCltCmd_CreateObject(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                               const KeyType* pObjectKey, const StorageModeType* pObjectStorageMode,
                               const TagListType* pObjectTagList, const BufferType* pObjectMeta);
// Covers tags and metadata, the two descriptive arguments of the create call.
ErrorNum osCltCmd_ModifyObjectMeta(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                                   const KeyType* pObjectKey, const TagListType* pObjectTagList,
                                   const BufferType* pObjectMeta);
// An object is named by two keys, its store's and its own, as in the other single-object calls.
ErrorNum osCltCmd_DeleteObject(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                               const KeyType* pObjectKey);
// The object on the members of the bitmask (expand), or only on them (contract).
ErrorNum osCltCmd_TeamedExpandObject(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                                     const KeyType* pObjectKey, TeamMemberBitMask objectExpansionBitmask);
ErrorNum osCltCmd_TeamedContractObject(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                                       const KeyType* pObjectKey, TeamMemberBitMask objectContractionBitmask);

// Object stores.
ErrorNum osCltCmd_ListObjectStores(CommandSessionHandle* pCommandSessionHandle,
                                   const ObjectStoreListFilterType* pObjectStoreListFilter,
                                   uint32_t objectStoreArraySize, ObjectStoreType* pObjectStoreArray,
                                   ObjectStoreProperties* pObjectStorePropertiesArray,
                                   ObjectStoreTeamingListConsistencyStatusType* pConsistencyStatusArray,
                                   CompoundListHandleType* pListHandle, bool* pPartialData,
                                   uint32_t* pNumObjectStoresReturned);
// The encryption policy and the dedupe store name have no counterpart in
// osCltCmd_ModifyObjectStore, so they have to be right at creation.
ErrorNum osCltCmd_CreateObjectStore(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                                    const StringType* pDescription, const WritePolicyType* pWritePolicy,
                                    const QuotaPolicyType* pQuotaPolicy,
                                    const JobRetentionPolicyType* pJobRetentionPolicy,
                                    const StorageEncryptionPolicyType* pStorageEncryptionPolicy,
                                    const TeamingPolicyType* pTeamingPolicy, const StringType* pDedupeStoreName);
// Where the create call takes a whole encryption policy, this one takes the secure-erase count
// alone. It is passed by value, so there is no null to leave it out with.
ErrorNum osCltCmd_ModifyObjectStore(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                                    const StringType* pDescription, const WritePolicyType* pWritePolicy,
                                    const QuotaPolicyType* pQuotaPolicy,
                                    const JobRetentionPolicyType* pJobRetentionPolicy,
                                    SecureEraseOverwriteCountType secureEraseOverwriteCount,
                                    const TeamingPolicyType* pTeamingPolicy);
// Identifies the store by key alone and returns nothing but the status.
ErrorNum osCltCmd_DeleteObjectStore(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey);
// Teamed stores: members added, or members removed (a blank member table takes
// the store's own; a blank policy makes the store non-teamed).
ErrorNum osCltCmd_TeamedExpandObjectStore(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                                          const TeamingPolicyType* pTeamingPolicy);
// Takes the old members and the new policy side by side, whereas the expand call gets by with the
// policy alone.
ErrorNum osCltCmd_TeamedContractObjectStore(CommandSessionHandle* pCommandSessionHandle,
                                            const KeyType* pObjectStoreKey,
                                            const TeamMembersType* pOriginalTeamMembers,
                                            const TeamingPolicyType* pNewTeamingPolicy,
                                            uint8_t allowTeamMembersOffline);

// Client permissions (servers with client-permission management only).
ErrorNum osCltCmd_SetClientPermissionsChecking(CommandSessionHandle* pCommandSessionHandle,
                                               bool isClientPermissionsCheckingEnabled);
// The caller owns the array and states its length; the number of entries returned comes back
// separately. The list calls fall into two groups: those with a consistency-status array use
// CompoundListHandleType, those without one, like this call, use ListHandleType. The two handle
// types are not interchangeable.
ErrorNum osCltCmd_ListClientPermissions(CommandSessionHandle* pCommandSessionHandle,
                                        uint32_t clientPermissionsArraySize,
                                        ClientPermissionsType* pClientPermissionsArray, ListHandleType* pListHandle,
                                        bool* pPartialData, uint32_t* pNumClientPermissionsReturned);
// The password is an argument of its own beside the permissions structure.
ErrorNum osCltCmd_CreateClientPermissions(CommandSessionHandle* pCommandSessionHandle,
                                          const ClientPermissionsType* pClientPermissions,
                                          const StringType* pClientPassword);
// Has no password argument; a password is changed through osCltCmd_ModifyClientPassword.
ErrorNum osCltCmd_ModifyClientPermissions(CommandSessionHandle* pCommandSessionHandle,
                                          const ClientPermissionsType* pClientPermissions);
// Finds the client by its identifier, so the permissions structure is not needed to change a
// password.
ErrorNum osCltCmd_ModifyClientPassword(CommandSessionHandle* pCommandSessionHandle,
                                       const StringType* pClientIdentifier, const StringType* pClientPassword);
// Takes the identifier alone, not the full permissions structure that the create call needs.
ErrorNum osCltCmd_DeleteClientPermissions(CommandSessionHandle* pCommandSessionHandle,
                                          const StringType* pClientIdentifier);
// Returns client identifiers and not permission records. Details about a client come from
// osCltCmd_ListClientPermissions.
ErrorNum osCltCmd_ListObjectStoreClientPermissions(CommandSessionHandle* pCommandSessionHandle,
                                                   const KeyType* pObjectStoreKey, uint32_t clientIdentifierArraySize,
                                                   StringType* pClientIdentifierArray, ListHandleType* pListHandle,
                                                   bool* pPartialData, uint32_t* pNumClientIdentifiersReturned);
// Works on a pair of one store and one client. The client's permissions record is not among the
// arguments.
ErrorNum osCltCmd_AddObjectStoreClientPermission(CommandSessionHandle* pCommandSessionHandle,
                                                 const KeyType* pObjectStoreKey, const StringType* pClientIdentifier);
// Takes the same pair of store key and client identifier as the add call, so the arguments used to
// add can be reused here.
ErrorNum osCltCmd_RemoveObjectStoreClientPermission(CommandSessionHandle* pCommandSessionHandle,
                                                    const KeyType* pObjectStoreKey,
                                                    const StringType* pClientIdentifier);

// Object data jobs and object copy jobs. The copy-job calls need a server with
// object copy; the counts need list counts. A copy job's destination is
// reached with this session's own credentials when the given ones are blank.
ErrorNum osCltCmd_ListObjectDataJobs(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                                     const ObjectDataJobListFilterType* pObjectDataJobListFilter, bool increasingOrder,
                                     uint32_t objectDataJobArraySize, ObjectDataJobType* pObjectDataJobArray,
                                     ObjectDataJobTeamingListConsistencyStatusType* pConsistencyStatusArray,
                                     CompoundListHandleType* pListHandle, bool* pPartialData,
                                     uint32_t* pNumObjectDataJobsReturned);
// Shares its filter type with the data-job listing but has no order argument, since order makes no
// difference to a count.
ErrorNum osCltCmd_ListObjectDataJobsCount(CommandSessionHandle* pCommandSessionHandle, const KeyType* pObjectStoreKey,
                                          const ObjectDataJobListFilterType* pObjectDataJobListFilter,
                                          uint64_t* pNumObjectDataJobs);
// The one listing that also returns a suggested wait before the next poll. A caller that polls for
// copy progress should read it after each call.
ErrorNum osCltCmd_ListOriginObjectCopyJobs(CommandSessionHandle* pCommandSessionHandle,
                                           const KeyType* pOriginObjectStoreKey,
                                           const ObjectCopyJobListFilterType* pObjectCopyJobListFilter,
                                           bool increasingOrder, uint32_t originObjectCopyJobArraySize,
                                           ObjectCopyJobType* pObjectCopyJobArray, ListHandleType* pListHandle,
                                           bool* pPartialData, uint32_t* pNumObjectCopyJobsReturned,
                                           uint32_t* pSuggestedWaitPeriodBeforeNextPoll);
// Has the store key and filter type of the origin listing, without its paging arguments.
ErrorNum osCltCmd_ListOriginObjectCopyJobsCount(CommandSessionHandle* pCommandSessionHandle,
                                                const KeyType* pOriginObjectStoreKey,
                                                const ObjectCopyJobListFilterType* pObjectCopyJobListFilter,
                                                uint64_t* pNumObjectCopyJobs);
// Looks at copy jobs from the receiving store. It shares the filter and job types with the origin
// listing but offers no suggested wait.
ErrorNum osCltCmd_ListDestinationObjectCopyJobs(CommandSessionHandle* pCommandSessionHandle,
                                                const KeyType* pDestinationObjectStoreKey,
                                                const ObjectCopyJobListFilterType* pObjectCopyJobListFilter,
                                                bool increasingOrder, uint32_t destinationObjectCopyJobArraySize,
                                                ObjectCopyJobType* pObjectCopyJobArray, ListHandleType* pListHandle,
                                                bool* pPartialData, uint32_t* pNumObjectCopyJobsReturned);
// Counts by destination store; osCltCmd_ListOriginObjectCopyJobsCount is the one that counts by
// origin store.
ErrorNum osCltCmd_ListDestinationObjectCopyJobsCount(CommandSessionHandle* pCommandSessionHandle,
                                                     const KeyType* pDestinationObjectStoreKey,
                                                     const ObjectCopyJobListFilterType* pObjectCopyJobListFilter,
                                                     uint64_t* pNumObjectCopyJobs);
// The destination address comes without a port, so the command and data ports are passed
// separately. The id returned is the origin side's, to be used with
// osCltCmd_CancelOriginObjectCopyJob and the same origin store key.
ErrorNum osCltCmd_QueueObjectCopyJob(CommandSessionHandle* pCommandSessionHandle, const KeyType* pOriginObjectStoreKey,
                                     const KeyType* pOriginObjectKey, const ObjectExtent* pOriginObjectExtent,
                                     const AddressType* pDestinationServerAddress,
                                     uint16_t destinationServerCommandPort, uint16_t destinationServerDataPort,
                                     const CredentialsType* pDestinationCredentials,
                                     const KeyType* pDestinationObjectStoreKey, const KeyType* pDestinationObjectKey,
                                     uint64_t destinationObjectOffset, const StringType* pJobReference,
                                     uint64_t* pOriginObjectCopyJobId);
// Expects the id that osCltCmd_QueueObjectCopyJob returned, together with the key of the store the
// copy reads from.
ErrorNum osCltCmd_CancelOriginObjectCopyJob(CommandSessionHandle* pCommandSessionHandle,
                                            const KeyType* pOriginObjectStoreKey, uint64_t originObjectCopyJobId);
// Expects the destination side's job id and store key. The id from osCltCmd_QueueObjectCopyJob is
// an origin id and does not belong here.
ErrorNum osCltCmd_CancelDestinationObjectCopyJob(CommandSessionHandle* pCommandSessionHandle,
                                                 const KeyType* pDestinationObjectStoreKey,
                                                 uint64_t destinationObjectCopyJobId);
