/*
 * Tests client records for blankness, equality and order, reading them field by field and changing
 * nothing. Counted strings of different types share one template, and the address-port and
 * team-member tests build on it. A null argument makes the blank and order tests false. Two nulls
 * count as equal only in the four plain counted-string tests; the composite, buffer and UUID tests
 * answer false for them.
 */
#include "mod_lib/ClientTypePredicates.h"

#include <cstring>
#include <iterator>

bool osCltRelOps_IsFibreInterface(const char* address) {
  return address && std::strncmp(address, "LOFC-", 5) == 0;
}

namespace {

template <typename Counted>
bool equalCounted(const Counted* a, const Counted* b) {
  if (!a || !b) return a == b;
  // strncmp stops at the first 0, so bytes behind the terminator don't count, and sizeof keeps it
  // inside each type's own array: 256 bytes for a key, 512 for a tag list.
  return a->StringSize == b->StringSize && strncmp(a->String, b->String, sizeof a->String) == 0;
}

bool allZero(const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

}  // namespace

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

bool osCltRelOps_IsEqualAddressPort(const AddressPortType* a, const AddressPortType* b) {
  return a && b && equalCounted(&a->Address, &b->Address) && a->PortNumber == b->PortNumber;
}

bool osCltRelOps_IsEqualObjectMeta(const BufferType* a, const BufferType* b) {
  if (!a || !b || a->BufferSize != b->BufferSize) return false;
  // Two empty buffers are equal whatever their pointers, and a shared pointer settles equal sizes
  // without reading the bytes.
  if (a->BufferSize == 0 || a->pBufferLocation == b->pBufferLocation) return true;
  if (!a->pBufferLocation || !b->pBufferLocation) return false;
  return std::memcmp(a->pBufferLocation, b->pBufferLocation, a->BufferSize) == 0;
}

bool osCltRelOps_IsBlankTeamMember(const TeamMemberType* member) {
  return member && !member->Configured && member->ServerAddress.StringSize == 0 &&
         member->ServerAddress.String[0] == '\0' && member->ServerAddress.ServerCommandPort == 0 &&
         member->ServerAddress.ServerDataPort == 0;
}

bool osCltRelOps_IsBlankTeamMembers(const TeamMembersType* members) {
  if (!members || members->NumTeamMembers != 0) return false;
  // A count of 0 isn't enough: a configured member left in slot 5 still makes the list not blank.
  for (const TeamMemberType& member : members->TeamMember)
    if (!osCltRelOps_IsBlankTeamMember(&member)) return false;
  return true;
}

bool osCltRelOps_IsEqualTeamMember(const TeamMemberType* a, const TeamMemberType* b) {
  return a && b && a->Configured == b->Configured && equalCounted(&a->ServerAddress, &b->ServerAddress) &&
         a->ServerAddress.ServerCommandPort == b->ServerAddress.ServerCommandPort &&
         a->ServerAddress.ServerDataPort == b->ServerAddress.ServerDataPort;
}

bool osCltRelOps_IsEqualTeamMembers(const TeamMembersType* a, const TeamMembersType* b) {
  if (!a || !b || a->NumTeamMembers != b->NumTeamMembers) return false;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i)
    if (!osCltRelOps_IsEqualTeamMember(&a->TeamMember[i], &b->TeamMember[i])) return false;
  return true;
}

bool osCltRelOps_IsEqualTeamingUUID(const TeamingUUIDType* a, const TeamingUUIDType* b) {
  return a && b && std::memcmp(a->UUID, b->UUID, sizeof a->UUID) == 0;
}

bool osCltRelOps_IsLessTeamingUUID(const TeamingUUIDType* a, const TeamingUUIDType* b) {
  // memcmp orders by the first differing byte, taken as unsigned, so 0x7F sorts below 0x80. A null
  // gives false here and in the greater test, so two false answers don't prove equality.
  return a && b && std::memcmp(a->UUID, b->UUID, sizeof a->UUID) < 0;
}

bool osCltRelOps_IsGreaterTeamingUUID(const TeamingUUIDType* a, const TeamingUUIDType* b) {
  return a && b && std::memcmp(a->UUID, b->UUID, sizeof a->UUID) > 0;
}

bool osCltRelOps_IsDateOrder(const DateType* a, const DateType* b, bool orEqual) {
  if (!a || !b) return false;
  // Fields go from most to least significant, unlike their order in DateType, so the first
  // difference decides: in the same year, month 3 day 1 is later than month 2 day 28.
  const int fieldsA[] = {a->Year, a->Month, a->Day, a->Hours, a->Minutes, a->Seconds};
  const int fieldsB[] = {b->Year, b->Month, b->Day, b->Hours, b->Minutes, b->Seconds};
  for (size_t i = 0; i < std::size(fieldsA); ++i) {
    if (fieldsA[i] != fieldsB[i]) return fieldsA[i] < fieldsB[i];
  }
  return orEqual;
}
