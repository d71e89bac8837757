// Comparisons of wire records the client keeps: store policies, list handles
// and teaming policies. Those over the client's own types are in ClientTypePredicates.h.
#pragma once

// Every field equal (records of the store codecs).
struct WritePolicyType;
struct QuotaPolicyType;
struct JobRetentionPolicyType;
struct StorageEncryptionPolicyType;
struct StorageModeType;
bool osCltRelOps_IsEqualWritePolicy(const WritePolicyType* a, const WritePolicyType* b);
bool osCltRelOps_IsEqualQuotaPolicy(const QuotaPolicyType* a, const QuotaPolicyType* b);
bool osCltRelOps_IsEqualJobRetentionPolicy(const JobRetentionPolicyType* a, const JobRetentionPolicyType* b);
bool osCltRelOps_IsEqualStorageEncryptionPolicy(const StorageEncryptionPolicyType* a,
                                                const StorageEncryptionPolicyType* b);
bool osCltRelOps_IsEqualObjectStorageMode(const StorageModeType* a, const StorageModeType* b);

// Teaming and list records (declared with their codecs).
struct ListHandleType;
struct CompoundListHandleType;
struct TeamCapabilitiesType;
struct BidPropertiesType;
struct RoutingPropertiesType;
struct TeamingPolicyType;
struct ObjectStoreTeamingType;

// Blank: every field 0. A handle's OrderedByUUID counts only when checkOrder
// is set; a compound handle passes the flag on to each member handle.
bool osCltRelOps_IsBlankListHandle(const ListHandleType* handle, bool checkOrder);
bool osCltRelOps_IsBlankCompoundListHandle(const CompoundListHandleType* handle, bool checkOrder);
bool osCltRelOps_IsBlankTeamCapabilities(const TeamCapabilitiesType* capabilities);
bool osCltRelOps_IsBlankBidProperties(const BidPropertiesType* bidProperties);
bool osCltRelOps_IsBlankRoutingProperties(const RoutingPropertiesType* routingProperties);
// Not teamed, and members, capabilities, bid and routing properties all blank.
bool osCltRelOps_IsBlankTeamingPolicy(const TeamingPolicyType* policy);

bool osCltRelOps_IsEqualTeamCapabilities(const TeamCapabilitiesType* a, const TeamCapabilitiesType* b);
bool osCltRelOps_IsEqualBidProperties(const BidPropertiesType* a, const BidPropertiesType* b);
bool osCltRelOps_IsEqualRoutingProperties(const RoutingPropertiesType* a, const RoutingPropertiesType* b);
bool osCltRelOps_IsEqualTeamingPolicy(const TeamingPolicyType* a, const TeamingPolicyType* b);
// Store UUID and creation mask always; the member index and the last-modified
// UUID and mask only when asked for, as members differ in those.
bool osCltRelOps_IsEqualObjectStoreTeaming(const ObjectStoreTeamingType* a, const ObjectStoreTeamingType* b,
                                           bool compareMemberIndex, bool compareLastModified);
