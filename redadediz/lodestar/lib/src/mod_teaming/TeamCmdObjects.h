// The object steps of a teamed command session: the member threads'
// argument records and thread bodies, the lookups that find one teamed
// object on every member, and the teamed paths of the public object
// listings and changes.
#pragma once

#include "mod_teaming/TeamCmdStores.h"

namespace teamcmd {

struct ListObjectsArguments {
  ClientTeamingCmdContextType* context;
  uint8_t memberIndex;
  const CredentialsType* credentials;
  const KeyType* storeKey;
  const ObjectListFilterType* filter;
  bool includeMeta;
  bool increasingOrder;
  uint32_t count;
  ObjectType* objects;
  BufferType meta;
  ListHandleType* listHandle;
  bool* partial;
  uint32_t* returned;
  int32_t status;
};

struct ListObjectDataJobsArguments {
  ClientTeamingCmdContextType* context;
  uint8_t memberIndex;
  const CredentialsType* credentials;
  const KeyType* storeKey;
  const ObjectDataJobListFilterType* filter;
  bool increasingOrder;
  uint32_t count;
  ObjectDataJobType* dataJobs;
  ListHandleType* listHandle;
  bool* partial;
  uint32_t* returned;
  int32_t status;
};

struct CreateObjectArguments {
  ClientTeamingCmdContextType* context;
  uint8_t memberIndex;
  const CredentialsType* credentials;
  const KeyType* storeKey;
  const KeyType* objectKey;
  const StorageModeType* storageMode;
  const TagListType* tagList;
  const BufferType* meta;
  uint64_t expansionSize;
  ObjectTeamingType* teaming;
  int32_t status;
};

struct ModifyObjectMetaArguments {
  ClientTeamingCmdContextType* context;
  uint8_t memberIndex;
  const CredentialsType* credentials;
  const KeyType* storeKey;
  const KeyType* objectKey;
  const TagListType* tagList;
  const BufferType* meta;
  uint32_t change;
  ObjectTeamingType* teaming;
  int32_t status;
};

struct DeleteObjectArguments {
  ClientTeamingCmdContextType* context;
  uint8_t memberIndex;
  const CredentialsType* credentials;
  const KeyType* storeKey;
  const KeyType* objectKey;
  ObjectTeamingType* teaming;
  bool* notFound;
  int32_t status;
};

// The teaming-mode paths of the public object operations, after their
// argument checks, banners and zeroed TransportErrors.
ErrorNum teamedListObjects(const Operation& op, ClientTeamingCmdContextType* context,
                           const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                           const ObjectListFilterType* pObjectListFilter, bool includeMeta, bool increasingOrder,
                           uint32_t objectArraySize, ObjectType* pObjectArray,
                           ObjectTeamingListConsistencyStatusType* pConsistencyStatusArray, BufferType* pMetaBuffer,
                           CompoundListHandleType* pListHandle, bool* pPartialData, uint32_t* pNumObjectsReturned);
ErrorNum teamedListObjectDataJobs(const Operation& op, ClientTeamingCmdContextType* context,
                                  const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                  const ObjectDataJobListFilterType* pObjectDataJobListFilter, bool increasingOrder,
                                  uint32_t objectDataJobArraySize, ObjectDataJobType* pObjectDataJobArray,
                                  ObjectDataJobTeamingListConsistencyStatusType* pConsistencyStatusArray,
                                  CompoundListHandleType* pListHandle, bool* pPartialData,
                                  uint32_t* pNumObjectDataJobsReturned);
// The work areas are the caller's: 64 entries each.
ErrorNum teamedCreateObject(const Operation& op, ClientTeamingCmdContextType* context,
                            const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                            const KeyType* pObjectKey, const StorageModeType* pObjectStorageMode,
                            const TagListType* pObjectTagList, const BufferType* pObjectMeta, ObjectType* work,
                            ObjectTeamingType* teamingRecords);
ErrorNum teamedModifyObjectMeta(const Operation& op, ClientTeamingCmdContextType* context,
                                const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                const KeyType* pObjectKey, const TagListType* pObjectTagList,
                                const BufferType* pObjectMeta, ObjectTeamingType* teamingRecords);
ErrorNum teamedDeleteObject(const Operation& op, ClientTeamingCmdContextType* context,
                            const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                            const KeyType* pObjectKey, ObjectType* work, ObjectTeamingType* teamingRecords);

// One meta area of metaSize bytes per member with a transport, one after
// another; null when out of memory.
std::unique_ptr<uint8_t[]> memberMetaArea(const ClientTeamingCmdContextType* context, uint64_t metaSize);

inline int keyLength(const KeyType* key) {
  return static_cast<int>(key->StringSize < OSCLT_STRING_CAPACITY ? key->StringSize : OSCLT_STRING_CAPACITY);
}

}  // namespace teamcmd

void* osCltTeamCmdPrv_ListObjectsThread(void* argument);
void* osCltTeamCmdPrv_ListObjectDataJobsThread(void* argument);
void* osCltTeamCmdPrv_CreateObjectThread(void* argument);
void* osCltTeamCmdPrv_ModifyObjectMetaThread(void* argument);
void* osCltTeamCmdPrv_DeleteObjectThread(void* argument);

// The object by exact key on every member with a transport: member i's
// record in work[i], merged into pObjectTeamedMerged (whose Meta names the
// caller's meta buffer when includeMeta) and checked into pConsistency.
// memberMeta, when given, holds one meta area of the merged Meta size per
// member with a transport. -1910 when no member lists it (logged at INFO
// when quiet).
ErrorNum osCltTeamCmdPrv_ListOneTeamedObject(ClientTeamingCmdContextType* context,
                                             const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                             const KeyType* pObjectKey, bool includeMeta, bool quietNotFound,
                                             ObjectType* work, uint8_t* memberMeta, ObjectType* pObjectTeamedMerged,
                                             ObjectTeamingListConsistencyStatusType* pConsistency);
// The lookup, then its consistency and state checks; ignoreExpansion
// accepts an object whose last data write reached fewer members than now
// hold it.
ErrorNum osCltTeamCmdPrv_GetMergedObject(ClientTeamingCmdContextType* context,
                                         const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                         const KeyType* pObjectKey, bool includeMeta, bool checkMetaConsistency,
                                         bool strict, bool ignoreExpansion, ObjectType* pObjectTeamedMerged);
// The members holding the object by their own records, within the store's
// members; -1309 (the bitmask still written) when one of them is offline.
ErrorNum osCltTeamCmdPrv_BuildObjectBitmask(LogContextType* log, TeamMemberBitMask onlineTeamMemberBitMask,
                                            TeamMemberBitMask storeCreationTeamMemberBitMask,
                                            TeamMemberBitMask listTeamMemberBitMask, const ObjectType* work,
                                            TeamMemberBitMask* pObjectBitmask);
