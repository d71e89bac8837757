// The command side of the teaming layer: one command session presented as a
// session on one server or on every member of a teamed store. Every operation
// takes the context first and returns 0 or a negative ErrorNum; a NULL
// context gives -1000 at once. Every operation zeroes the caller's 64-entry
// TransportErrors array before it touches a transport.
#pragma once

#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/SessionOptions.h"
#include "mod_stats/TransportStatistics.h"
#include "mod_teaming/ClientTeamingTypes.h"
#include "mod_transport/ClientPermissionsRecords.h"
#include "mod_transport/CmdTransport.h"
#include "mod_transport/CopyJobRecords.h"
#include "mod_transport/DataJobRecords.h"
#include "mod_transport/FilterRecords.h"
#include "mod_transport/ListRecords.h"
#include "mod_transport/ObjectRecords.h"
#include "mod_transport/ObjectStoreRecords.h"
#include "mod_transport/PolicyRecords.h"
#include "mod_transport/ServerRecords.h"
#include "mod_transport/StoreRecords.h"
#include "mod_transport/TeamingRecords.h"

// Session lifecycle and accessors.
ErrorNum osCltTeamCmd_OpenCommandSession(LogContextType* pLogContext, const AddressPortType* pServerAddress,
                                         const CredentialsInternalType* pClientCredentialsInternal,
                                         const KeyType* pObjectStoreKey, bool teamingMode,
                                         const SessionOptionsType* pSessionOptions, int32_t* TransportErrors,
                                         TeamMemberConnectionStatusType* pTeamMemberConnectionStatus,
                                         ClientTeamingCmdContextType** ppTeamingCmdContext);
// Takes the address of the caller's session pointer, the variable that
// osCltTeamCmd_OpenCommandSession filled, where the operations below take the context itself.
ErrorNum osCltTeamCmd_CloseCommandSession(ClientTeamingCmdContextType** ppTeamingCmdContext);
// fds comes without a length, so the call has no means to check the room behind it. The caller
// must bring an array large enough for the descriptors of the whole session, which in a teamed one
// can span several members.
ErrorNum osCltTeamCmd_GetTransportFDs(ClientTeamingCmdContextType* context, int32_t* fds);
// The version comes back through the pointer, because the return value carries the error number
// alone. Read it after a return of 0.
ErrorNum osCltTeamCmd_GetProtocolVersion(ClientTeamingCmdContextType* context, uint32_t* pProtocolVersion);
// No credentials are passed, unlike osCltTeamCmd_GetServerProperties. Fields of this type steer
// the object team changes at the end of this header: MaximumMetadataSizePerObject sizes their
// buffers, and an unset SupportTeamingAddTeamMembers or SupportTeamingRemoveTeamMembers makes them
// refuse.
ErrorNum osCltTeamCmd_GetCachedServerCapabilities(ClientTeamingCmdContextType* context,
                                                  ServerCapabilitiesType* pServerCapabilities);
ErrorNum osCltTeamCmd_GetTransportStatistics(ClientTeamingCmdContextType* context,
                                             TransportStatisticsType* pTransportStatistics);
// Stands with the session accessors and so without the one-server restriction of its counterpart
// osCltTeamCmd_SetServerProperties. Besides the credentials it takes the version string of the
// client software.
ErrorNum osCltTeamCmd_GetServerProperties(ClientTeamingCmdContextType* context,
                                          const CredentialsType* pClientCredentials,
                                          const StringType* pClientSoftwareVersion,
                                          ServerPropertiesType* pServerProperties);

// Operations of a session on one server (-1426 in a teamed session).
ErrorNum osCltTeamCmd_SetServerProperties(ClientTeamingCmdContextType* context,
                                          const CredentialsType* pClientCredentials,
                                          const BlackoutPolicyType* pBlackoutPolicy,
                                          const ThrottlePolicyType* pThrottlePolicy,
                                          uint64_t originCopySessionsLimit, uint64_t dataSessionsLimit);
// enabled is the state wanted, not a toggle, so repeating the call with the same value asks for
// the same state.
ErrorNum osCltTeamCmd_SetClientPermissionsChecking(ClientTeamingCmdContextType* context,
                                                   const CredentialsType* pClientCredentials, bool enabled);
// The caller owns the array, and arraySize is its room in entries, not bytes. The list handle is
// not const because it carries the position of a listing between calls; pPartialData tells that
// more entries remain, and the last argument how many entries of the array were filled this time.
ErrorNum osCltTeamCmd_ListClientPermissions(ClientTeamingCmdContextType* context,
                                            const CredentialsType* pClientCredentials, uint32_t arraySize,
                                            ClientPermissionsType* pClientPermissionsArray,
                                            ListHandleType* pListHandle, bool* pPartialData,
                                            uint32_t* pNumClientPermissionsReturned);
// The new client's password is an argument of its own, apart from the permission record.
// pClientCredentials identify the caller, not the client being created.
ErrorNum osCltTeamCmd_CreateClientPermissions(ClientTeamingCmdContextType* context,
                                              const CredentialsType* pClientCredentials,
                                              const ClientPermissionsType* pClientPermissions,
                                              const StringType* pClientPassword);
// Takes the permission record without a password; a password is changed through
// osCltTeamCmd_ModifyClientPassword.
ErrorNum osCltTeamCmd_ModifyClientPermissions(ClientTeamingCmdContextType* context,
                                              const CredentialsType* pClientCredentials,
                                              const ClientPermissionsType* pClientPermissions);
// Two identities meet here: pClientCredentials are those of the caller, while pClientIdentifier
// names the client whose password is replaced. They need not be the same client.
ErrorNum osCltTeamCmd_ModifyClientPassword(ClientTeamingCmdContextType* context,
                                           const CredentialsType* pClientCredentials,
                                           const StringType* pClientIdentifier, const StringType* pNewPassword);
// The client is named by its identifier string alone; no permission record is needed to remove it.
ErrorNum osCltTeamCmd_DeleteClientPermissions(ClientTeamingCmdContextType* context,
                                              const CredentialsType* pClientCredentials,
                                              const StringType* pClientIdentifier);
// Yields client identifiers for one store, not permission records; those come from
// osCltTeamCmd_ListClientPermissions. Array, handle and partial flag work together as they do
// there.
ErrorNum osCltTeamCmd_ListObjectStoreClientPermissions(ClientTeamingCmdContextType* context,
                                                       const CredentialsType* pClientCredentials,
                                                       const KeyType* pObjectStoreKey, uint32_t arraySize,
                                                       StringType* pClientIdentifierArray,
                                                       ListHandleType* pListHandle, bool* pPartialData,
                                                       uint32_t* pNumClientIdentifiersReturned);
// Links a client to a store by identifier. It carries no permission record, so what the client may
// do is described through osCltTeamCmd_CreateClientPermissions and
// osCltTeamCmd_ModifyClientPermissions.
ErrorNum osCltTeamCmd_AddObjectStoreClientPermission(ClientTeamingCmdContextType* context,
                                                     const CredentialsType* pClientCredentials,
                                                     const KeyType* pObjectStoreKey,
                                                     const StringType* pClientIdentifier);
// The counterpart of osCltTeamCmd_AddObjectStoreClientPermission, with the same store key and
// client identifier. It names one link between a client and a store, where
// osCltTeamCmd_DeleteClientPermissions names the client as a whole.
ErrorNum osCltTeamCmd_RemoveObjectStoreClientPermission(ClientTeamingCmdContextType* context,
                                                        const CredentialsType* pClientCredentials,
                                                        const KeyType* pObjectStoreKey,
                                                        const StringType* pClientIdentifier);
// Takes the same filter type as osCltTeamCmd_ListObjects, so one filter can serve both the count
// and the listing. The count belongs to the one-server group although the listing does not: a
// caller on a teamed store has to page through the listing to learn the number. The result has 64
// bits, while one listing call counts its entries in 32.
ErrorNum osCltTeamCmd_ListObjectsCount(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                       const KeyType* pObjectStoreKey, const ObjectListFilterType* pObjectListFilter,
                                       uint64_t* pNumObjects);
// Pairs with osCltTeamCmd_ListObjectDataJobs through the shared filter type, and is likewise
// refused in a teamed session while the listing is not.
ErrorNum osCltTeamCmd_ListObjectDataJobsCount(ClientTeamingCmdContextType* context,
                                              const CredentialsType* pClientCredentials,
                                              const KeyType* pObjectStoreKey,
                                              const ObjectDataJobListFilterType* pObjectDataJobListFilter,
                                              uint64_t* pNumObjectDataJobs);
// Lists copy jobs from the origin side, keyed by the origin store. This listing also suggests a
// wait before the next poll, which the destination listing does not, so a caller that polls for
// progress should pace itself by that value.
ErrorNum osCltTeamCmd_ListOriginObjectCopyJobs(ClientTeamingCmdContextType* context,
                                               const CredentialsType* pClientCredentials,
                                               const KeyType* pOriginObjectStoreKey,
                                               const ObjectCopyJobListFilterType* pObjectCopyJobListFilter,
                                               uint32_t arraySize, bool increasingOrder,
                                               ObjectCopyJobType* pObjectCopyJobArray, ListHandleType* pListHandle,
                                               bool* pPartialData, uint32_t* pNumObjectCopyJobsReturned,
                                               uint32_t* pSuggestedWaitPeriodBeforeNextPoll);
// Same key and filter type as the origin listing, without the array, handle and order arguments
// that paging needs.
ErrorNum osCltTeamCmd_ListOriginObjectCopyJobsCount(ClientTeamingCmdContextType* context,
                                                    const CredentialsType* pClientCredentials,
                                                    const KeyType* pOriginObjectStoreKey,
                                                    const ObjectCopyJobListFilterType* pObjectCopyJobListFilter,
                                                    uint64_t* pNumObjectCopyJobs);
// The view from the other end of a copy job: the key is that of the destination store, so an
// origin key used here asks about jobs that arrive in that store, not those that leave it.
ErrorNum osCltTeamCmd_ListDestinationObjectCopyJobs(ClientTeamingCmdContextType* context,
                                                    const CredentialsType* pClientCredentials,
                                                    const KeyType* pDestinationObjectStoreKey,
                                                    const ObjectCopyJobListFilterType* pObjectCopyJobListFilter,
                                                    uint32_t arraySize, bool increasingOrder,
                                                    ObjectCopyJobType* pObjectCopyJobArray,
                                                    ListHandleType* pListHandle, bool* pPartialData,
                                                    uint32_t* pNumObjectCopyJobsReturned);
// Counts by destination store, with the filter type that both copy job listings share.
ErrorNum osCltTeamCmd_ListDestinationObjectCopyJobsCount(ClientTeamingCmdContextType* context,
                                                         const CredentialsType* pClientCredentials,
                                                         const KeyType* pDestinationObjectStoreKey,
                                                         const ObjectCopyJobListFilterType* pObjectCopyJobListFilter,
                                                         uint64_t* pNumObjectCopyJobs);
// Two sets of credentials are involved: pClientCredentials for this session, and the internal
// credentials for the destination server, which is named with a separate command and data port.
// The origin range is an extent, while the destination gets just an offset, so the length is
// stated once, on the origin side. The job id returned is the value that the two cancel calls
// below take.
ErrorNum osCltTeamCmd_QueueObjectCopyJob(
    ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
    const KeyType* pOriginObjectStoreKey, const KeyType* pOriginObjectKey, const ObjectExtent* pOriginObjectExtent,
    const StringType* pDestinationServerAddress, uint32_t destinationServerCommandPort,
    uint32_t destinationServerDataPort, const CredentialsInternalType* pDestinationClientCredentialsInternal,
    const KeyType* pDestinationObjectStoreKey, const KeyType* pDestinationObjectKey,
    uint64_t destinationObjectOffset, const StringType* pJobReference, uint64_t* pObjectCopyJobId);
// Needs the origin store key together with the id from osCltTeamCmd_QueueObjectCopyJob; the id
// alone does not say from which side the job is addressed.
ErrorNum osCltTeamCmd_CancelOriginObjectCopyJob(ClientTeamingCmdContextType* context,
                                                const CredentialsType* pClientCredentials,
                                                const KeyType* pOriginObjectStoreKey, uint64_t objectCopyJobId);
// The same id type, but qualified by the destination store key. Choose between the two cancel
// calls by the side that the session's server plays in the job.
ErrorNum osCltTeamCmd_CancelDestinationObjectCopyJob(ClientTeamingCmdContextType* context,
                                                     const CredentialsType* pClientCredentials,
                                                     const KeyType* pDestinationObjectStoreKey,
                                                     uint64_t objectCopyJobId);

// Stores.
ErrorNum osCltTeamCmd_ListObjectStores(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                       const ObjectStoreListFilterType* pObjectStoreListFilter,
                                       uint32_t objectStoreArraySize, ObjectStoreType* pObjectStoreArray,
                                       ObjectStoreProperties* pObjectStorePropertiesArray,
                                       ObjectStoreTeamingListConsistencyStatusType* pConsistencyStatusArray,
                                       CompoundListHandleType* pListHandle, bool* pPartialData,
                                       uint32_t* pNumObjectStoresReturned);
// The encryption policy and the dedupe store name are given here and have no place in
// osCltTeamCmd_ModifyObjectStore, so they must be right from the start. The teaming policy has a
// later effect too: object expansion and contraction read AllowAddTeamMembers and
// AllowRemoveTeamMembers from the store and refuse the change when the flag is unset.
ErrorNum osCltTeamCmd_CreateObjectStore(ClientTeamingCmdContextType* context,
                                        const CredentialsInternalType* pClientCredentialsInternal,
                                        const KeyType* pObjectStoreKey, const StringType* pDescription,
                                        const WritePolicyType* pWritePolicy, const QuotaPolicyType* pQuotaPolicy,
                                        const JobRetentionPolicyType* pJobRetentionPolicy,
                                        const StorageEncryptionPolicyType* pStorageEncryptionPolicy,
                                        const TeamingPolicyType* pTeamingPolicy, const StringType* pDedupeStoreName);
// Takes whole policies, not single fields, so a caller that wants to change one field should start
// from the store's present values. Unlike creation it accepts an overwrite count for secure erase.
// A changed teaming policy can open or close the way for later object expansion and contraction.
ErrorNum osCltTeamCmd_ModifyObjectStore(ClientTeamingCmdContextType* context,
                                        const CredentialsInternalType* pClientCredentialsInternal,
                                        const KeyType* pObjectStoreKey, const StringType* pDescription,
                                        const WritePolicyType* pWritePolicy, const QuotaPolicyType* pQuotaPolicy,
                                        const JobRetentionPolicyType* pJobRetentionPolicy,
                                        SecureEraseOverwriteCountType secureEraseOverwriteCount,
                                        const TeamingPolicyType* pTeamingPolicy);
// Works with ordinary credentials and the key, where creating and modifying a store take the
// internal credentials type.
ErrorNum osCltTeamCmd_DeleteObjectStore(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                        const KeyType* pObjectStoreKey);
// Bootstrap mode only (-1425 without teaming, -1306 with a store key, -1308
// after a failed bootstrap operation).
ErrorNum osCltTeamCmd_TeamedExpandObjectStore(ClientTeamingCmdContextType* context,
                                              const CredentialsInternalType* pClientCredentialsInternal,
                                              const KeyType* pObjectStoreKey, const TeamingPolicyType* pTeamingPolicy);
// The session has no store key in this mode, so the caller states both ends of the change: the
// original members and the policy of the smaller team. Expansion, by contrast, takes the new
// policy alone. allowTeamMembersOffline is the caller's explicit consent to go on while members
// are offline.
ErrorNum osCltTeamCmd_TeamedContractObjectStore(ClientTeamingCmdContextType* context,
                                                const CredentialsInternalType* pClientCredentialsInternal,
                                                const KeyType* pObjectStoreKey,
                                                const TeamMembersType* pOriginalTeamMembers,
                                                const TeamingPolicyType* pNewTeamingPolicy,
                                                bool allowTeamMembersOffline);

// Objects and data jobs.
ErrorNum osCltTeamCmd_ListObjects(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                  const KeyType* pObjectStoreKey, const ObjectListFilterType* pObjectListFilter,
                                  bool includeMeta, bool increasingOrder, uint32_t objectArraySize,
                                  ObjectType* pObjectArray, ObjectTeamingListConsistencyStatusType* pConsistencyStatusArray,
                                  BufferType* pMetaBuffer, CompoundListHandleType* pListHandle, bool* pPartialData,
                                  uint32_t* pNumObjectsReturned);
// One size covers both output arrays, so pConsistencyStatusArray needs as many entries as
// pObjectDataJobArray; entry n of one describes entry n of the other. The handle is the compound
// type, as in the other listings that serve teamed sessions, and cannot be exchanged with the
// ListHandleType of the one-server listings.
ErrorNum osCltTeamCmd_ListObjectDataJobs(ClientTeamingCmdContextType* context,
                                         const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                         const ObjectDataJobListFilterType* pObjectDataJobListFilter,
                                         bool increasingOrder, uint32_t objectDataJobArraySize,
                                         ObjectDataJobType* pObjectDataJobArray,
                                         ObjectDataJobTeamingListConsistencyStatusType* pConsistencyStatusArray,
                                         CompoundListHandleType* pListHandle, bool* pPartialData,
                                         uint32_t* pNumObjectDataJobsReturned);
// Tags and meta can be replaced later with osCltTeamCmd_ModifyObjectMeta, but the storage mode has
// no such call here. No data size is passed: the object is created from its attributes alone.
ErrorNum osCltTeamCmd_CreateObject(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                   const KeyType* pObjectStoreKey, const KeyType* pObjectKey,
                                   const StorageModeType* pObjectStorageMode, const TagListType* pObjectTagList,
                                   const BufferType* pObjectMeta);
// Carries tags and meta together, so a caller changing one of them must also supply the other as
// it should stand afterwards.
ErrorNum osCltTeamCmd_ModifyObjectMeta(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                       const KeyType* pObjectStoreKey, const KeyType* pObjectKey,
                                       const TagListType* pObjectTagList, const BufferType* pObjectMeta);
// Addresses the object as a whole. To take it off some members and leave it on others, use
// osCltTeamCmd_TeamedContractObject.
ErrorNum osCltTeamCmd_DeleteObject(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                   const KeyType* pObjectStoreKey, const KeyType* pObjectKey);
// Put an object on the members of the bitmask, or leave it only on them.
// Teamed sessions answer -1402 until the two phases on the members exist;
// a session on one server answers -1425.
ErrorNum osCltTeamCmd_TeamedExpandObject(ClientTeamingCmdContextType* context,
                                         const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey, const KeyType* pObjectKey,
                                         TeamMemberBitMask objectExpansionBitmask);
// The bitmask names the members that stay. An object on 0x7 contracted to 0x3 gets a new identity
// on the two members of 0x3 and is then deleted on 0x4. The staying members must be online and
// list the object, and the redundancy left must suffice. Passing the present members is accepted
// and renews the identity without a delete.
ErrorNum osCltTeamCmd_TeamedContractObject(ClientTeamingCmdContextType* context,
                                           const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                           const KeyType* pObjectKey, TeamMemberBitMask objectContractionBitmask);
