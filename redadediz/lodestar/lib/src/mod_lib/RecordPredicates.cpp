/*
 * Tests records for equality and for being blank, which means that the fields looked at are all
 * zero. A null pointer makes the answer false, so two nulls are not equal and a null record is not
 * blank. For the teaming records one helper copies the relevant fields into an array that both
 * kinds of test use, so the two agree on which fields count. The teaming policy predicates then
 * combine the results for the nested parts.
 */
#include "mod_lib/RecordPredicates.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "mod_lib/ClientTypePredicates.h"
#include "mod_transport/ListRecords.h"
#include "mod_transport/ObjectStoreRecords.h"
#include "mod_transport/StoreRecords.h"
#include "mod_transport/TeamingRecords.h"

namespace {

using CapabilityFlags = std::array<uint8_t, 4>;
// A flag added to the record has to be added here too, with the array size raised, or both the
// blank and the equality test will ignore it.
CapabilityFlags capabilityFlags(const TeamCapabilitiesType& c) {
  return {c.AllowAddTeamMembers, c.AllowRemoveTeamMembers, c.AllowDegradedOperation, c.AllowRedundancy};
}

using BidFields = std::array<uint64_t, 7>;
// The brace list refuses narrowing, so a field whose type does not fit uint64_t in full, such as a
// signed one, would not compile.
BidFields bidFields(const BidPropertiesType& b) {
  return {b.BidFrequency, b.BidWinnerThreshold, b.ReroutingThreshold, b.StickyLength,
          b.SpaceMeasure, b.SpaceSpreadThreshold, b.MatureDedupeRatioSpaceAdjustment};
}

using RoutingFields = std::array<uint64_t, 2>;
RoutingFields routingFields(const RoutingPropertiesType& r) {
  return {r.RestrictToTeamMemberBitMask, r.SegmentDuplication};
}

// The generic lambda lets this serve both the uint8_t and the uint64_t arrays.
template <typename Array>
bool allZeroFields(const Array& fields) {
  return std::all_of(fields.begin(), fields.end(), [](auto field) { return field == 0; });
}

}  // namespace

bool osCltRelOps_IsEqualWritePolicy(const WritePolicyType* a, const WritePolicyType* b) {
  return a && b && a->BandwidthMode == b->BandwidthMode;
}

bool osCltRelOps_IsEqualQuotaPolicy(const QuotaPolicyType* a, const QuotaPolicyType* b) {
  return a && b && a->UserDataSizeLimit == b->UserDataSizeLimit &&
         a->DedupedDataSizeOnDiskLimit == b->DedupedDataSizeOnDiskLimit;
}

bool osCltRelOps_IsEqualJobRetentionPolicy(const JobRetentionPolicyType* a, const JobRetentionPolicyType* b) {
  return a && b && a->DataJobRetentionDays == b->DataJobRetentionDays &&
         a->OriginCopyJobRetentionDays == b->OriginCopyJobRetentionDays &&
         a->DestinationCopyJobRetentionDays == b->DestinationCopyJobRetentionDays;
}

bool osCltRelOps_IsEqualStorageEncryptionPolicy(const StorageEncryptionPolicyType* a,
                                                const StorageEncryptionPolicyType* b) {
  return a && b && a->IsStoreEncrypted == b->IsStoreEncrypted;
}

// Both fields must agree: the same DedupeMode with another FixedBlockSizeUsed is not equal.
bool osCltRelOps_IsEqualObjectStorageMode(const StorageModeType* a, const StorageModeType* b) {
  return a && b && a->DedupeMode == b->DedupeMode && a->FixedBlockSizeUsed == b->FixedBlockSizeUsed;
}

// With checkOrder false, a handle whose OrderedByUUID is set still counts as blank if the rest is
// zero.
bool osCltRelOps_IsBlankListHandle(const ListHandleType* handle, bool checkOrder) {
  return handle && handle->Magic == 0 && (!checkOrder || handle->OrderedByUUID == 0) && handle->WaypointID == 0 &&
         osCltRelOps_IsBlankTeamingUUID(&handle->WaypointUUID);
}

// The handle's own fields come first, then every entry of ListHandle is tested, whatever the bit
// mask says; checkOrder is handed on to each entry.
bool osCltRelOps_IsBlankCompoundListHandle(const CompoundListHandleType* handle, bool checkOrder) {
  if (!handle || handle->Magic != 0 || handle->IsTeamed || handle->TeamMemberBitMask != 0) return false;
  return std::all_of(std::begin(handle->ListHandle), std::end(handle->ListHandle),
                     [checkOrder](const ListHandleType& member) {
                       return osCltRelOps_IsBlankListHandle(&member, checkOrder);
                     });
}

bool osCltRelOps_IsBlankTeamCapabilities(const TeamCapabilitiesType* capabilities) {
  return capabilities && allZeroFields(capabilityFlags(*capabilities));
}

bool osCltRelOps_IsBlankBidProperties(const BidPropertiesType* bidProperties) {
  return bidProperties && allZeroFields(bidFields(*bidProperties));
}

bool osCltRelOps_IsBlankRoutingProperties(const RoutingPropertiesType* routingProperties) {
  return routingProperties && allZeroFields(routingFields(*routingProperties));
}

// The nested parts are passed by address and so are never null; for a non-null policy, false means
// that some part is not blank.
bool osCltRelOps_IsBlankTeamingPolicy(const TeamingPolicyType* policy) {
  return policy && policy->IsTeamed == 0 && osCltRelOps_IsBlankTeamMembers(&policy->TeamMembers) &&
         osCltRelOps_IsBlankTeamCapabilities(&policy->TeamCapabilities) &&
         osCltRelOps_IsBlankBidProperties(&policy->BidProperties) &&
         osCltRelOps_IsBlankRoutingProperties(&policy->RoutingProperties);
}

// Flags are compared as raw bytes, so 1 and 2 differ although both are non-zero.
bool osCltRelOps_IsEqualTeamCapabilities(const TeamCapabilitiesType* a, const TeamCapabilitiesType* b) {
  return a && b && capabilityFlags(*a) == capabilityFlags(*b);
}

bool osCltRelOps_IsEqualBidProperties(const BidPropertiesType* a, const BidPropertiesType* b) {
  return a && b && bidFields(*a) == bidFields(*b);
}

bool osCltRelOps_IsEqualRoutingProperties(const RoutingPropertiesType* a, const RoutingPropertiesType* b) {
  return a && b && routingFields(*a) == routingFields(*b);
}

// The nested parts count even when IsTeamed is 0 on both sides, so two such policies with
// different BidProperties are not equal.
bool osCltRelOps_IsEqualTeamingPolicy(const TeamingPolicyType* a, const TeamingPolicyType* b) {
  return a && b && a->IsTeamed == b->IsTeamed && osCltRelOps_IsEqualTeamMembers(&a->TeamMembers, &b->TeamMembers) &&
         osCltRelOps_IsEqualTeamCapabilities(&a->TeamCapabilities, &b->TeamCapabilities) &&
         osCltRelOps_IsEqualBidProperties(&a->BidProperties, &b->BidProperties) &&
         osCltRelOps_IsEqualRoutingProperties(&a->RoutingProperties, &b->RoutingProperties);
}

// The team UUID and the creation bit mask always have to match; the two switches add the member
// index and the last-modified pair. Without compareMemberIndex, records that differ only in
// TeamMemberIndex are equal.
bool osCltRelOps_IsEqualObjectStoreTeaming(const ObjectStoreTeamingType* a, const ObjectStoreTeamingType* b,
                                           bool compareMemberIndex, bool compareLastModified) {
  if (!a || !b) return false;
  if (!osCltRelOps_IsEqualTeamingUUID(&a->TeamedObjectStoreUUID, &b->TeamedObjectStoreUUID)) return false;
  if (compareMemberIndex && a->TeamMemberIndex != b->TeamMemberIndex) return false;
  if (a->CreationTeamMemberBitMask != b->CreationTeamMemberBitMask) return false;
  // The required fields have matched by this point, so leaving out the last-modified check means
  // true.
  return !compareLastModified ||
         (osCltRelOps_IsEqualTeamingUUID(&a->LastModifiedUUID, &b->LastModifiedUUID) &&
          a->LastModifiedTeamMemberBitMask == b->LastModifiedTeamMemberBitMask);
}
