// Dumps of the Lodestar client's records into the session log, one field a
// line, each gated by the log level of the caller's module. Every dump takes
// RDBGPRV_DUMP_ARGS, then the record (list dumps add a count); none returns
// anything or changes the record. Secrets never reach the log: passwords and
// password hashes print as "<redacted>" with their sizes.
#pragma once

#include <cstdint>

#include "mod_lib/ClientDebugConventions.h"
#include "mod_lib/ClientDebugDedupeNames.h"
#include "mod_lib/ClientTypes.h"
#include "mod_lib/SecureSession.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/SessionOptions.h"
#include "mod_transport/BidSupportRecords.h"
#include "mod_transport/ClientPermissionsRecords.h"
#include "mod_transport/CopyJobRecords.h"
#include "mod_transport/CredentialsRecords.h"
#include "mod_transport/DataJobRecords.h"
#include "mod_transport/FilterRecords.h"
#include "mod_transport/ListRecords.h"
#include "mod_transport/ObjectRecords.h"
#include "mod_transport/ObjectStoreRecords.h"
#include "mod_transport/PolicyRecords.h"
#include "mod_transport/ServerRecords.h"
#include "mod_transport/StatisticsRecords.h"
#include "mod_transport/StoreRecords.h"
#include "mod_transport/TeamingRecords.h"

// A team member change sent after a store or object teaming record:
// 1 Create, 2 Modify, 3 Delete, 4 Expand, 5 Contract.
using TeamMemberChangeType = uint32_t;

// The dumps of the session options and the transport contexts are in
// ClientDebugSession.h, with the transports.

// Basic records.
void rDbgPrv_LogDateTypeRecord(RDBGPRV_DUMP_ARGS, DateType date);
// Takes the key by const pointer, unlike the date above, which is copied. The leading dump
// arguments supply the context and level that decide whether the lines are written.
void rDbgPrv_LogKeyType(RDBGPRV_DUMP_ARGS, const KeyType* pKey);
void rDbgPrv_LogBufferType(RDBGPRV_DUMP_ARGS, const BufferType* pBuffer);
void rDbgPrv_LogTagListType(RDBGPRV_DUMP_ARGS, const TagListType* pTagList);
void rDbgPrv_LogStringType(RDBGPRV_DUMP_ARGS, const StringType* pString);
// Wants the whole path record, not a bare character pointer: the text in String and the separate
// StringSize belong together.
void rDbgPrv_LogPathnameType(RDBGPRV_DUMP_ARGS, const PathnameType* pPathname);
// Two log contexts meet here. The one in the dump arguments receives the lines; pLogContextToLog
// is only the record being described. They may be the same object, but swapping them would send
// the lines to the wrong log.
void rDbgPrv_LogLogContextType(RDBGPRV_DUMP_ARGS, const LogContextType* pLogContextToLog);
void rDbgPrv_LogAddressType(RDBGPRV_DUMP_ARGS, const AddressType* pServerAddress);
// The parameter has the same name as in the dump above, but the type differs: this one takes an
// AddressPortType, and the two records are not interchangeable.
void rDbgPrv_LogAddressPortType(RDBGPRV_DUMP_ARGS, const AddressPortType* pServerAddress);
// The redaction rule at the top of this header applies here: a password or password hash may
// appear only as its placeholder and size. A field added to the credentials has to be checked
// against that rule before it is printed.
void rDbgPrv_LogCredentialsType(RDBGPRV_DUMP_ARGS, const CredentialsType* pClientCredentials);
// A separate record type from CredentialsType, with its own dump. The same redaction rule holds
// for any password or hash in it.
void rDbgPrv_LogCredentialsSecureModeType(RDBGPRV_DUMP_ARGS, const CredentialsSecureModeType* pCredentialsSecureMode);
void rDbgPrv_LogSecureSessionAncilliariesType(RDBGPRV_DUMP_ARGS,
                                              const SecureSessionAncilliariesType* pSecureSessionAncilliaries);

// Store and object policies.
void rDbgPrv_LogWritePolicyType(RDBGPRV_DUMP_ARGS, const WritePolicyType* pWritePolicy);
void rDbgPrv_LogStorageModeType(RDBGPRV_DUMP_ARGS, const StorageModeType* pObjectStorageMode);
void rDbgPrv_LogQuotaPolicyType(RDBGPRV_DUMP_ARGS, const QuotaPolicyType* pQuotaPolicy);
void rDbgPrv_LogJobRetentionPolicyType(RDBGPRV_DUMP_ARGS, const JobRetentionPolicyType* pJobRetentionPolicy);
void rDbgPrv_LogStorageEncryptionPolicyType(RDBGPRV_DUMP_ARGS,
                                            const StorageEncryptionPolicyType* pStorageEncryptionPolicy);

// Server and object store records. The window arrays take the seven windows
// of one weekly schedule, Sunday first.
void rDbgPrv_LogBlackoutWindowArrayType(RDBGPRV_DUMP_ARGS, const BlackoutWindowType* pBlackoutWindowArrayRecord);
// Takes one policy record, whereas the window dump above takes a pointer to the first of seven
// windows.
void rDbgPrv_LogBlackoutPolicyTypeRecord(RDBGPRV_DUMP_ARGS, const BlackoutPolicyType* pBlackoutPolicyRecord);
// No count is passed, so the pointer must lead to seven consecutive windows: index 0 is Sunday,
// index 3 Wednesday, index 6 Saturday. The compiler does not check the length, and a shorter array
// would be read past its end.
void rDbgPrv_LogThrottleWindowArrayType(RDBGPRV_DUMP_ARGS, const ThrottleWindowType* pThrottleWindowArrayRecord);
// One policy record again, not the seven windows of a schedule.
void rDbgPrv_LogThrottlePolicyTypeRecord(RDBGPRV_DUMP_ARGS, const ThrottlePolicyType* pThrottlePolicyRecord);
void rDbgPrv_LogServerCapabilitiesType(RDBGPRV_DUMP_ARGS, const ServerCapabilitiesType* pServerCapabilities);
void rDbgPrv_LogServerPropertiesType(RDBGPRV_DUMP_ARGS, const ServerPropertiesType* pServerProperties);
// The state is passed by value, so there is no null record to handle, unlike the dumps that take a
// pointer.
void rDbgPrv_LogObjectStoreConfigStateType(RDBGPRV_DUMP_ARGS, ObjectStoreConfigStateType configState);
void rDbgPrv_LogObjectStoreCapabilitiesType(RDBGPRV_DUMP_ARGS, const ObjectStoreCapabilitiesType* pCapabilities);
// By value as well. The level and the health status below are separate types with separate dumps.
void rDbgPrv_LogHealthStatusLevelType(RDBGPRV_DUMP_ARGS, HealthStatusLevelType healthStatusLevel);
void rDbgPrv_LogHealthStatusType(RDBGPRV_DUMP_ARGS, HealthStatusType healthStatus);
void rDbgPrv_LogObjectStoreStatusType(RDBGPRV_DUMP_ARGS, const ObjectStoreStatusType* pObjectStoreStatus);
void rDbgPrv_LogObjectStoreTeamingType(RDBGPRV_DUMP_ARGS, const ObjectStoreTeamingType* pObjectStoreTeaming);
void rDbgPrv_LogObjectStoreType(RDBGPRV_DUMP_ARGS, const ObjectStoreType* pObjectStore);
// The pointer leads to the first of count consecutive records. The count is signed here, so an
// unsigned size above 2147483647 must not be passed: it would arrive as a negative number.
void rDbgPrv_LogObjectStoreList(RDBGPRV_DUMP_ARGS, const ObjectStoreType* pObjectStore, int32_t count);
// Lists ObjectStoreProperties records, which are a different type from the ObjectStoreType records
// of the list above, under the same count rule.
void rDbgPrv_LogObjectStorePropertiesList(RDBGPRV_DUMP_ARGS, const ObjectStoreProperties* pObjectStoreProperties,
                                          int32_t count);
// The three functions from here on turn a number into text. They take no dump arguments and so
// have no session log to write to; their result is meant to be used inside a line.
const char* rDbgPrv_SecureEraseOverwriteCountTypeToString(uint32_t count);
const char* rDbgPrv_ObjectStoreSecurityModeTypeToString(uint32_t mode);
// The parameter cannot be called class, which is a reserved word in C++.
const char* rDbgPrv_ObjectStoreClassToString(uint32_t storeClass);

// Objects, list handles, filters and permissions.
void rDbgPrv_LogObjectType(RDBGPRV_DUMP_ARGS, const ObjectType* pObject);
// For one object the dump above is enough. Here pObject must point to count consecutive objects,
// and the signed count follows the same rule as the object store lists.
void rDbgPrv_LogObjectList(RDBGPRV_DUMP_ARGS, const ObjectType* pObject, int32_t count);
void rDbgPrv_LogObjectTeamingType(RDBGPRV_DUMP_ARGS, const ObjectTeamingType* pObjectTeaming);
void rDbgPrv_LogListHandleType(RDBGPRV_DUMP_ARGS, const ListHandleType* pListHandle);
// Takes the compound handle, a type of its own; a plain list handle goes to the dump above.
void rDbgPrv_LogCompoundListHandleType(RDBGPRV_DUMP_ARGS, const CompoundListHandleType* pCompoundListHandle);
// This and the next three dumps cover the list filters. Object stores, objects, copy jobs and data
// jobs each have their own filter type, so a new filter field has to be added to the dump of its
// own type.
void rDbgPrv_LogObjectStoreListFilterType(RDBGPRV_DUMP_ARGS, const ObjectStoreListFilterType* pObjectStoreListFilter);
void rDbgPrv_LogObjectListFilterType(RDBGPRV_DUMP_ARGS, const ObjectListFilterType* pObjectListFilter);
void rDbgPrv_LogObjectCopyJobListFilterType(RDBGPRV_DUMP_ARGS,
                                            const ObjectCopyJobListFilterType* pObjectCopyJobListFilter);
void rDbgPrv_LogObjectDataJobListFilterType(RDBGPRV_DUMP_ARGS,
                                            const ObjectDataJobListFilterType* pObjectDataJobListFilter);
void rDbgPrv_LogClientPermissionsType(RDBGPRV_DUMP_ARGS, const ClientPermissionsType* pClientPermissions);
// Several permission records in a row, with a signed count; a single record goes to the dump
// above.
void rDbgPrv_LogClientPermissionsList(RDBGPRV_DUMP_ARGS, const ClientPermissionsType* pClientPermissions,
                                      int32_t count);

// Client statistics.
void rDbgPrv_LogClientPipelineStatisticsType(RDBGPRV_DUMP_ARGS,
                                             const ClientPipelineStatisticsType* pClientPipelineStatistics);
void rDbgPrv_LogCallbackStatisticsType(RDBGPRV_DUMP_ARGS, const CallbackStatisticsType* pCallbackStatistics);
void rDbgPrv_LogTransportStatisticsType(RDBGPRV_DUMP_ARGS, const TransportStatisticsType* pTransportStatistics);
void rDbgPrv_LogClientScratchPadStatisticsType(RDBGPRV_DUMP_ARGS,
                                               const ClientScratchPadStatisticsType* pScratchPadStatistics);
void rDbgPrv_LogCAStatisticsType(RDBGPRV_DUMP_ARGS, const CAStatisticsType* pCAStatistics);
void rDbgPrv_LogClientOverlappedReadStatisticsType(RDBGPRV_DUMP_ARGS,
                                                   const ClientOverlappedReadStatisticsType* pOverlappedReadStatistics);
// Takes the extended record. Its statistics can be told apart only by index, because the name
// function below gives the empty text for every one.
void rDbgPrv_LogExtendedClientStatisticsType(RDBGPRV_DUMP_ARGS,
                                             const ExtendedClientStatisticsType* pExtendedClientStatistics);
// No extended client statistic has a name: the empty text for every index.
const char* rDbgPrv_ExtendedClientStatisticToString(uint32_t index);

// Server job statistics and changed block tracking statistics.
void rDbgPrv_LogJobStatisticsType(RDBGPRV_DUMP_ARGS, const JobStatisticsType* pJobStatistics);
void rDbgPrv_LogDedupeStatisticsType(RDBGPRV_DUMP_ARGS, const DedupeStatisticsType* pDedupeStatistics);
// The extended deduplication record is a separate type from the one above, so a caller holding
// both needs both calls.
void rDbgPrv_LogExtendedDedupeStatisticsType(RDBGPRV_DUMP_ARGS,
                                             const ExtendedDedupeStatisticsType* pExtendedDedupeStatistics);
void rDbgPrv_LogServerScratchPadStatisticsType(RDBGPRV_DUMP_ARGS,
                                               const ServerScratchPadStatisticsType* pServerScratchPadStatistics);
void rDbgPrv_LogCBTStatisticsType(RDBGPRV_DUMP_ARGS, const CBTStatisticsType* pCBTStatistics);
// The format descriptor dump in ClientDebugCBT.cpp prints this text with %s next to the number.
// The result must therefore never be null, whatever the value, including negative ones, since the
// parameter is signed.
const char* rDbgPrv_CBTBackupFormatToString(int32_t backupFormat);

// Jobs.
void rDbgPrv_LogJobStatusType(RDBGPRV_DUMP_ARGS, const JobStatusType* pJobStatus);
void rDbgPrv_LogJobReasonType(RDBGPRV_DUMP_ARGS, const JobReasonType* pJobReason);
void rDbgPrv_LogObjectDataJobTeamingType(RDBGPRV_DUMP_ARGS, const ObjectDataJobTeamingType* pObjectDataJobTeaming);
void rDbgPrv_LogObjectCopyJobType(RDBGPRV_DUMP_ARGS, const ObjectCopyJobType* pObjectCopyJobRecord);
// Copy jobs and data jobs have separate record types and separate list dumps. In both, the pointer
// leads to count consecutive records and the count is signed.
void rDbgPrv_LogObjectCopyJobList(RDBGPRV_DUMP_ARGS, const ObjectCopyJobType* pObjectCopyJobs, int32_t count);
void rDbgPrv_LogObjectDataJobType(RDBGPRV_DUMP_ARGS, const ObjectDataJobType* pObjectDataJobRecord);
void rDbgPrv_LogObjectDataJobList(RDBGPRV_DUMP_ARGS, const ObjectDataJobType* pObjectDataJobs, int32_t count);

// Teaming records. The team member dump writes no entry line and takes the
// member's index; the list dumps take an unsigned count.
void rDbgPrv_LogTeamMemberType(RDBGPRV_DUMP_ARGS, const TeamMemberType* pTeamMember, uint32_t index);
// Differs from the member dump above by a single letter in its name: this one takes the
// TeamMembersType record and no index.
void rDbgPrv_LogTeamMembersType(RDBGPRV_DUMP_ARGS, const TeamMembersType* pTeamMembers);
void rDbgPrv_LogTeamingPolicyType(RDBGPRV_DUMP_ARGS, const TeamingPolicyType* pTeamingPolicy);
void rDbgPrv_LogTeamCapabilitiesType(RDBGPRV_DUMP_ARGS, const TeamCapabilitiesType* pTeamCapabilities);
void rDbgPrv_LogBidPropertiesType(RDBGPRV_DUMP_ARGS, const BidPropertiesType* pBidProperties);
void rDbgPrv_LogRoutingPropertiesType(RDBGPRV_DUMP_ARGS, const RoutingPropertiesType* pRoutingProperties);
void rDbgPrv_LogBidSpaceStatisticsType(RDBGPRV_DUMP_ARGS, const BidSpaceStatisticsType* pBidSpaceStatistics);
// Despite the plural parameter name there is no count: this takes a single policy record.
void rDbgPrv_LogKeyHashPolicyType(RDBGPRV_DUMP_ARGS, const KeyHashPolicyType* pKeyHashPolicys);
// Takes the change code by value, so there is no null case. The codes are those listed at
// TeamMemberChangeType; 4, for example, is Expand.
void rDbgPrv_LogTeamMemberChangeType(RDBGPRV_DUMP_ARGS, TeamMemberChangeType teamMemberChange);
// Dumps one region; several in a row go to the list dump below.
void rDbgPrv_LogTeamMemberObjectRegionType(RDBGPRV_DUMP_ARGS, const TeamMemberObjectRegionType* pTeamMemberObjectRegion);
// The count is unsigned, unlike that of the object store, object and job lists. A signed count
// must be checked before it is passed on: -1 would become 4294967295 and claim that many regions.
void rDbgPrv_LogTeamMemberObjectRegionList(RDBGPRV_DUMP_ARGS, const TeamMemberObjectRegionType* pTeamMemberObjectRegions,
                                           uint32_t count);
void rDbgPrv_LogTeamingUUIDType(RDBGPRV_DUMP_ARGS, const TeamingUUIDType* pTeamingUUID);
