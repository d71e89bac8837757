/*
 * Ranks client status codes by severity, translates Fibre Channel library statuses, and tells
 * whether client and wire records are blank, equal or in order. The functions share no state and
 * change none of their arguments. Composite records are tested by passing each nested part to that
 * part's own predicate, so a rule changed for a member or a UUID reaches the whole teaming policy
 * or list handle. A null record makes a comparison or blank test false, except that the four
 * counted-string comparisons (string, key, address, tag list) take two nulls as equal.
 */
#include "mod_lib/RelOps.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "mod_transport/ListRecords.h"
#include "mod_transport/ObjectStoreRecords.h"
#include "mod_transport/StoreRecords.h"
#include "mod_transport/TeamingRecords.h"

// Any code not picked out here, including one added later, ranks as 3, the worst. A new
// recoverable code must therefore be added to the soft test to rank lower.
ErrorBadness osCltRelOps_ErrorBadness(ErrorNum code) {
  if (code == OSCLT_ERR_SUCCESS) return 0;
  if (code == OSCLT_ERR_PARTIAL_DATA) return 1;
  // In each range the first-named code is the numerically higher bound and the second the lower,
  // with both ends included. Swapping them would leave a range that matches nothing.
  const bool soft = code == OSCLT_CLTERR_FIRST_SOFT_DATA_SESSION_ERROR ||
                    (code <= OSCLT_CLTERR_INVALID_SECTION_SIZE && code >= OSCLT_CLTERR_READ_HOLE) ||
                    (code <= OSCLT_ERR_OBJECT_WRITE_LOCK_FAILED && code >= OSCLT_ERR_NOT_IN_READ_MODE) ||
                    code == OSCLT_ERR_PAST_EXTENT ||
                    (code <= OSCLT_ERR_NOT_IN_WRITE_SECTIONS_MODE && code >= OSCLT_ERR_OBJECT_READ_ONLY) ||
                    code == OSCLT_CLTERR_LAST_SOFT_DATA_SESSION_ERROR;
  return soft ? 2 : 3;
}

// Compares ranks, not code values: partial data against success is 1 > 0, so true, while two
// different soft errors give 2 > 2, so false.
bool osCltRelOps_IsGreaterErrorBadness(ErrorNum a, ErrorNum b) {
  return osCltRelOps_ErrorBadness(a) > osCltRelOps_ErrorBadness(b);
}

// Single codes are matched before the range below, so a code inside that range can have a meaning
// of its own.
ErrorNum osCltRelOps_map_lofc_err_to_osclt_err(uint32_t lofcStatus, ErrorNum defaultStatus) {
  switch (lofcStatus) {
    case 0: return OSCLT_ERR_SUCCESS;
    case 0x8004: return OSCLT_ERR_SERVER_OFFLINE;
    case 0x800B:
    case 0x800C:
    case 0x8013: return OSCLT_ERR_MAXIMUM_DEVICE_LOCKS;
    case 0x8019: return OSCLT_ERR_NO_DEVICES_DISCOVERED;
    case 0x8554:
    case 0x860D: return OSCLT_ERR_NO_DEVICE_FILE_PRIVILEGE;
    default: break;
  }
  // 0x860D also lies in this range but has already returned from the switch as a privilege error,
  // while its neighbour 0x860E gets here and counts as a device lock. Testing the range first
  // would hide that exception.
  if (lofcStatus >= 0x8600 && lofcStatus <= 0x86FF) return OSCLT_ERR_MAXIMUM_DEVICE_LOCKS;
  return defaultStatus;
}

// The match is case-sensitive and covers just the prefix, so "LOFC-" with nothing after it passes.
// A shorter text such as "LOFC" fails at its terminator, without a read past it.
bool osCltRelOps_IsFibreInterface(const char* address) {
  return address && std::strncmp(address, "LOFC-", 5) == 0;
}

namespace {

// Works for any record with a StringSize and a String array. String must be a true array member,
// since sizeof gives the bound of the comparison; with a pointer it would cover just the pointer's
// size.
template <typename Counted>
bool equalCounted(const Counted* a, const Counted* b) {
  // Two nulls are equal, and one null differs from any record, even a blank one.
  if (!a || !b) return a == b;
  // The comparison stops at a terminator or at the end of the field, so an unterminated full field
  // is not overrun and leftover bytes after a terminator do not count.
  return a->StringSize == b->StringSize && strncmp(a->String, b->String, sizeof a->String) == 0;
}

bool allZero(const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

using CapabilityFlags = std::array<uint8_t, 4>;
// The blank and the equality test both read the record through this list, so a field added here
// reaches both. Raise the array size with it: an extra value does not compile, but a size too
// large silently adds zeros. Going by fields also keeps padding bytes out of the comparison.
CapabilityFlags capabilityFlags(const TeamCapabilitiesType& c) {
  return {c.AllowAddTeamMembers, c.AllowRemoveTeamMembers, c.AllowDegradedOperation, c.AllowRedundancy};
}

using BidFields = std::array<uint64_t, 7>;
BidFields bidFields(const BidPropertiesType& b) {
  return {b.BidFrequency, b.BidWinnerThreshold, b.ReroutingThreshold, b.StickyLength,
          b.SpaceMeasure, b.SpaceSpreadThreshold, b.MatureDedupeRatioSpaceAdjustment};
}

using RoutingFields = std::array<uint64_t, 2>;
RoutingFields routingFields(const RoutingPropertiesType& r) {
  return {r.RestrictToTeamMemberBitMask, r.SegmentDuplication};
}

template <typename Array>
bool allZeroFields(const Array& fields) {
  return std::all_of(fields.begin(), fields.end(), [](auto field) { return field == 0; });
}

}  // namespace

// Both the size and the first character must be zero; a size of 0 with text still in the field is
// not blank. Null is not blank either, so a false result does not prove that there is an address.
bool osCltRelOps_IsBlankAddress(const AddressType* address) {
  return address && address->StringSize == 0 && address->String[0] == '\0';
}

bool osCltRelOps_IsBlankTeamingUUID(const TeamingUUIDType* uuid) {
  return uuid && allZero(uuid->UUID, sizeof uuid->UUID);
}

bool osCltRelOps_IsBlankDate(const DateType* date) {
  return date && date->Seconds == 0 && date->Minutes == 0 && date->Hours == 0 && date->Day == 0 &&
         date->Month == 0 && date->Year == 0;
}

bool osCltRelOps_IsEqualString(const StringType* a, const StringType* b) { return equalCounted(a, b); }
bool osCltRelOps_IsEqualKey(const KeyType* a, const KeyType* b) { return equalCounted(a, b); }
bool osCltRelOps_IsEqualAddress(const AddressType* a, const AddressType* b) { return equalCounted(a, b); }
bool osCltRelOps_IsEqualTagList(const TagListType* a, const TagListType* b) { return equalCounted(a, b); }

// Unlike the plain address comparison, two null records are not equal here.
bool osCltRelOps_IsEqualAddressPort(const AddressPortType* a, const AddressPortType* b) {
  return a && b && equalCounted(&a->Address, &b->Address) && a->PortNumber == b->PortNumber;
}

// Sizes are compared first, so the memcmp length holds for both buffers.
bool osCltRelOps_IsEqualObjectMeta(const BufferType* a, const BufferType* b) {
  if (!a || !b || a->BufferSize != b->BufferSize) return false;
  // Empty buffers are equal wherever they point, even if one pointer is null. Identical pointers
  // need no byte comparison, which also makes two null pointers with the same nonzero size equal.
  if (a->BufferSize == 0 || a->pBufferLocation == b->pBufferLocation) return true;
  if (!a->pBufferLocation || !b->pBufferLocation) return false;
  return std::memcmp(a->pBufferLocation, b->pBufferLocation, a->BufferSize) == 0;
}

bool osCltRelOps_IsBlankTeamMember(const TeamMemberType* member) {
  return member && !member->Configured && member->ServerAddress.StringSize == 0 &&
         member->ServerAddress.String[0] == '\0' && member->ServerAddress.ServerCommandPort == 0 &&
         member->ServerAddress.ServerDataPort == 0;
}

// A count of 0 is not enough: every slot is examined too, so a leftover address or port in any of
// them makes the list non-blank.
bool osCltRelOps_IsBlankTeamMembers(const TeamMembersType* members) {
  if (!members || members->NumTeamMembers != 0) return false;
  for (const TeamMemberType& member : members->TeamMember)
    if (!osCltRelOps_IsBlankTeamMember(&member)) return false;
  return true;
}

// The counted comparison looks at the size and text of ServerAddress but not at its ports, hence
// the two separate port tests.
bool osCltRelOps_IsEqualTeamMember(const TeamMemberType* a, const TeamMemberType* b) {
  return a && b && a->Configured == b->Configured && equalCounted(&a->ServerAddress, &b->ServerAddress) &&
         a->ServerAddress.ServerCommandPort == b->ServerAddress.ServerCommandPort &&
         a->ServerAddress.ServerDataPort == b->ServerAddress.ServerDataPort;
}

// Slots past NumTeamMembers count as well, and position matters: the same two members in swapped
// slots compare unequal.
bool osCltRelOps_IsEqualTeamMembers(const TeamMembersType* a, const TeamMembersType* b) {
  if (!a || !b || a->NumTeamMembers != b->NumTeamMembers) return false;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i)
    if (!osCltRelOps_IsEqualTeamMember(&a->TeamMember[i], &b->TeamMember[i])) return false;
  return true;
}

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

bool osCltRelOps_IsEqualObjectStorageMode(const StorageModeType* a, const StorageModeType* b) {
  return a && b && a->DedupeMode == b->DedupeMode && a->FixedBlockSizeUsed == b->FixedBlockSizeUsed;
}

bool osCltRelOps_IsEqualTeamingUUID(const TeamingUUIDType* a, const TeamingUUIDType* b) {
  return a && b && std::memcmp(a->UUID, b->UUID, sizeof a->UUID) == 0;
}

// Orders by unsigned bytes from the first one on, so a UUID starting 0x7F comes before one
// starting 0x80. With a null argument the less, greater and equal tests are all false, so "neither
// less nor greater" means equal only for non-null pointers.
bool osCltRelOps_IsLessTeamingUUID(const TeamingUUIDType* a, const TeamingUUIDType* b) {
  return a && b && std::memcmp(a->UUID, b->UUID, sizeof a->UUID) < 0;
}

bool osCltRelOps_IsGreaterTeamingUUID(const TeamingUUIDType* a, const TeamingUUIDType* b) {
  return a && b && std::memcmp(a->UUID, b->UUID, sizeof a->UUID) > 0;
}

bool osCltRelOps_IsBlankListHandle(const ListHandleType* handle, bool checkOrder) {
  return handle && handle->Magic == 0 && (!checkOrder || handle->OrderedByUUID == 0) && handle->WaypointID == 0 &&
         osCltRelOps_IsBlankTeamingUUID(&handle->WaypointUUID);
}

// Every entry of the ListHandle array is examined, not just those a mask would select, so one
// stale member handle makes the whole handle non-blank.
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

// IsTeamed being 0 does not settle it: a single leftover value, such as a nonzero BidFrequency,
// makes the policy non-blank.
bool osCltRelOps_IsBlankTeamingPolicy(const TeamingPolicyType* policy) {
  return policy && policy->IsTeamed == 0 && osCltRelOps_IsBlankTeamMembers(&policy->TeamMembers) &&
         osCltRelOps_IsBlankTeamCapabilities(&policy->TeamCapabilities) &&
         osCltRelOps_IsBlankBidProperties(&policy->BidProperties) &&
         osCltRelOps_IsBlankRoutingProperties(&policy->RoutingProperties);
}

bool osCltRelOps_IsEqualTeamCapabilities(const TeamCapabilitiesType* a, const TeamCapabilitiesType* b) {
  return a && b && capabilityFlags(*a) == capabilityFlags(*b);
}

bool osCltRelOps_IsEqualBidProperties(const BidPropertiesType* a, const BidPropertiesType* b) {
  return a && b && bidFields(*a) == bidFields(*b);
}

bool osCltRelOps_IsEqualRoutingProperties(const RoutingPropertiesType* a, const RoutingPropertiesType* b) {
  return a && b && routingFields(*a) == routingFields(*b);
}

// The parts are compared whatever IsTeamed says, so two policies that are both not teamed still
// differ if, say, their StickyLength differs.
bool osCltRelOps_IsEqualTeamingPolicy(const TeamingPolicyType* a, const TeamingPolicyType* b) {
  return a && b && a->IsTeamed == b->IsTeamed && osCltRelOps_IsEqualTeamMembers(&a->TeamMembers, &b->TeamMembers) &&
         osCltRelOps_IsEqualTeamCapabilities(&a->TeamCapabilities, &b->TeamCapabilities) &&
         osCltRelOps_IsEqualBidProperties(&a->BidProperties, &b->BidProperties) &&
         osCltRelOps_IsEqualRoutingProperties(&a->RoutingProperties, &b->RoutingProperties);
}

bool osCltRelOps_IsEqualObjectStoreTeaming(const ObjectStoreTeamingType* a, const ObjectStoreTeamingType* b,
                                           bool compareMemberIndex, bool compareLastModified) {
  if (!a || !b) return false;
  if (!osCltRelOps_IsEqualTeamingUUID(&a->TeamedObjectStoreUUID, &b->TeamedObjectStoreUUID)) return false;
  if (compareMemberIndex && a->TeamMemberIndex != b->TeamMemberIndex) return false;
  if (a->CreationTeamMemberBitMask != b->CreationTeamMemberBitMask) return false;
  // When the last-modified values are not asked for, they are not read and the records are already
  // equal at this point.
  return !compareLastModified ||
         (osCltRelOps_IsEqualTeamingUUID(&a->LastModifiedUUID, &b->LastModifiedUUID) &&
          a->LastModifiedTeamMemberBitMask == b->LastModifiedTeamMemberBitMask);
}

// Compares field values as they stand, without checking ranges or time zones; a null on either
// side gives false even with orEqual.
bool osCltRelOps_IsDateOrder(const DateType* a, const DateType* b, bool orEqual) {
  if (!a || !b) return false;
  // The fields must run from most to least significant, because the first difference decides. For
  // 2024-02-01 against 2024-01-31 the years match, then month 2 < 1 is false, and the days are
  // never reached.
  const int fieldsA[] = {a->Year, a->Month, a->Day, a->Hours, a->Minutes, a->Seconds};
  const int fieldsB[] = {b->Year, b->Month, b->Day, b->Hours, b->Minutes, b->Seconds};
  for (size_t i = 0; i < std::size(fieldsA); ++i) {
    if (fieldsA[i] != fieldsB[i]) return fieldsA[i] < fieldsB[i];
  }
  return orEqual;
}
