// The store steps of a teamed command session: the member threads' argument
// records and thread bodies, and the private steps that listing, creating,
// changing, expanding and contracting a teamed store share.
#pragma once

#include "mod_teaming/TeamCmdSteps.h"

namespace teamcmd {

inline constexpr uint8_t kTeamMemberChangeNone = 0;
inline constexpr uint8_t kTeamMemberChangeCreate = 1;
inline constexpr uint8_t kTeamMemberChangeModify = 2;
inline constexpr uint8_t kTeamMemberChangeDelete = 3;
inline constexpr uint8_t kTeamMemberChangeExpand = 4;
inline constexpr uint8_t kTeamMemberChangeContract = 5;

struct ListStoreArguments {
  ClientTeamingCmdContextType* context;
  uint8_t memberIndex;
  const CredentialsType* credentials;
  const ObjectStoreListFilterType* filter;
  ObjectStoreType* store;
  ObjectStoreProperties properties;
  ListHandleType* listHandle;
  bool partial;
  uint32_t count;
  int32_t status;
};

struct CreateStoreArguments {
  ClientTeamingCmdContextType* context;
  uint8_t memberIndex;
  const CredentialsType* credentials;
  const KeyType* storeKey;
  const StringType* description;
  const WritePolicyType* writePolicy;
  const QuotaPolicyType* quotaPolicy;
  const JobRetentionPolicyType* jobRetentionPolicy;
  const StorageEncryptionPolicyType* storageEncryptionPolicy;
  const TeamingPolicyType* teamingPolicy;
  const StringType* dedupeStoreName;
  ObjectStoreTeamingType* teaming;
  int32_t status;
};

struct ModifyStoreArguments {
  ClientTeamingCmdContextType* context;
  uint8_t memberIndex;
  const CredentialsType* credentials;
  const KeyType* storeKey;
  const StringType* description;
  const WritePolicyType* writePolicy;
  const QuotaPolicyType* quotaPolicy;
  const JobRetentionPolicyType* jobRetentionPolicy;
  SecureEraseOverwriteCountType secureEraseOverwriteCount;
  const TeamingPolicyType* teamingPolicy;
  uint32_t change;
  ObjectStoreTeamingType* teaming;
  int32_t status;
};

struct DeleteStoreArguments {
  ClientTeamingCmdContextType* context;
  uint8_t memberIndex;
  const CredentialsType* credentials;
  const KeyType* storeKey;
  ObjectStoreTeamingType* teaming;
  int32_t status;
};

// A failure while in bootstrap mode leaves the session's bootstrap failed.
inline ErrorNum bootstrapFailure(ClientTeamingCmdContextType* context, ErrorNum status) {
  if (status != OSCLT_ERR_SUCCESS && context->TeamingMode && context->ObjectStoreKey.StringSize == 0) {
    context->FailedBootstrap = true;
  }
  return status;
}

// The policy's member host names turned into addresses of the family of
// the connected server; a failure is logged and returned.
ErrorNum resolvePolicy(const Operation& op, ClientTeamingCmdContextType* context, const TeamingPolicyType* in,
                       TeamingPolicyType* out);

// The teaming-mode paths of the public store operations, after their
// argument checks, banners and zeroed TransportErrors; the work areas are
// the caller's (64 entries each).
ErrorNum teamedCreateObjectStore(const Operation& op, ClientTeamingCmdContextType* context,
                                 const CredentialsInternalType* pClientCredentialsInternal,
                                 const KeyType* pObjectStoreKey, const StringType* pDescription,
                                 const WritePolicyType* pWritePolicy, const QuotaPolicyType* pQuotaPolicy,
                                 const JobRetentionPolicyType* pJobRetentionPolicy,
                                 const StorageEncryptionPolicyType* pStorageEncryptionPolicy,
                                 const TeamingPolicyType* pTeamingPolicy, const StringType* pDedupeStoreName,
                                 ObjectStoreTeamingType* teamingRecords);
ErrorNum teamedModifyObjectStore(const Operation& op, ClientTeamingCmdContextType* context,
                                 const CredentialsInternalType* pClientCredentialsInternal,
                                 const KeyType* pObjectStoreKey, const StringType* pDescription,
                                 const WritePolicyType* pWritePolicy, const QuotaPolicyType* pQuotaPolicy,
                                 const JobRetentionPolicyType* pJobRetentionPolicy,
                                 SecureEraseOverwriteCountType secureEraseOverwriteCount,
                                 const TeamingPolicyType* pTeamingPolicy, ObjectStoreType* work,
                                 ObjectStoreTeamingType* teamingRecords, ModifyStoreArguments* records);
ErrorNum teamedDeleteObjectStore(const Operation& op, ClientTeamingCmdContextType* context,
                                 const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                 ObjectStoreType* work, ObjectStoreTeamingType* teamingRecords);

}  // namespace teamcmd

void* osCltTeamCmdPrv_ListObjectStoresThread(void* argument);
void* osCltTeamCmdPrv_CreateObjectStoreThread(void* argument);
void* osCltTeamCmdPrv_ModifyObjectStoreThread(void* argument);
void* osCltTeamCmdPrv_DeleteObjectStoreThread(void* argument);

// One page of the teamed store listing on `members`, array size 1 each; the
// members' records land in work (slot i for member i), merged into
// pObjectStore and checked into pConsistencyStatus when those are given.
ErrorNum osCltTeamCmdPrv_ListTeamedObjectStore(ClientTeamingCmdContextType* context,
                                               const CredentialsType* pClientCredentials, TeamMemberBitMask members,
                                               const ObjectStoreListFilterType* pFilter, bool firstPage,
                                               CompoundListHandleType* pListHandle, ObjectStoreType* work,
                                               ObjectStoreType* pObjectStore,
                                               ObjectStoreTeamingListConsistencyStatusType* pConsistencyStatus,
                                               uint32_t* pCount);
// The store by exact key on `members` (-1810 when none holds it), each
// member's record teamed, of that key and at its own index.
ErrorNum osCltTeamCmdPrv_ListOneTeamedObjectStore(ClientTeamingCmdContextType* context,
                                                  const CredentialsType* pClientCredentials, TeamMemberBitMask members,
                                                  const KeyType* pObjectStoreKey, ObjectStoreType* work,
                                                  ObjectStoreType* pObjectStore,
                                                  ObjectStoreTeamingListConsistencyStatusType* pConsistencyStatus);
// The store from exactly `members`, consistency-checked and merged.
ErrorNum osCltTeamCmdPrv_GetMergedObjectStore(ClientTeamingCmdContextType* context,
                                              const CredentialsType* pClientCredentials, TeamMemberBitMask members,
                                              const KeyType* pObjectStoreKey, bool strict, bool requireOnline,
                                              bool requireConfigured, ObjectStoreType* pObjectStore);
// -1801 when one of `members` holds a store of that key.
ErrorNum osCltTeamCmdPrv_CheckForDuplicateTeamedObjectStore(ClientTeamingCmdContextType* context,
                                                            const CredentialsType* pClientCredentials,
                                                            TeamMemberBitMask members, const KeyType* pObjectStoreKey);
// The policy as given when any of its bid, routing or capability parts is
// set; else the server's default with the caller's members and IsTeamed and
// the capabilities the members offer.
ErrorNum osCltTeamCmdPrv_PopulateTeamingPolicy(ClientTeamingCmdContextType* context,
                                               const CredentialsType* pClientCredentials,
                                               const TeamingPolicyType* pTeamingPolicyIn,
                                               TeamingPolicyType* pTeamingPolicyOut,
                                               const ServerCapabilitiesType* pServerCapabilities);
ErrorNum osCltTeamCmdPrv_CanCreatStore(LogContextType* log, const ServerPropertiesType* pServerProperties);
