// Blank, equal and order predicates over the client's own types, and the
// Fibre Channel address test. Those over wire records are in RecordPredicates.h.
#pragma once

#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/TeamMembers.h"

// True when the address text begins with "LOFC-".
bool osCltRelOps_IsFibreInterface(const char* address);

bool osCltRelOps_IsBlankAddress(const AddressType* address);
bool osCltRelOps_IsBlankTeamingUUID(const TeamingUUIDType* uuid);
bool osCltRelOps_IsBlankDate(const DateType* date);

// Same StringSize and the same C string within the field.
bool osCltRelOps_IsEqualString(const StringType* a, const StringType* b);
bool osCltRelOps_IsEqualKey(const KeyType* a, const KeyType* b);
bool osCltRelOps_IsEqualAddress(const AddressType* a, const AddressType* b);
bool osCltRelOps_IsEqualTagList(const TagListType* a, const TagListType* b);
bool osCltRelOps_IsEqualAddressPort(const AddressPortType* a, const AddressPortType* b);
bool osCltRelOps_IsEqualObjectMeta(const BufferType* a, const BufferType* b);

bool osCltRelOps_IsEqualTeamingUUID(const TeamingUUIDType* a, const TeamingUUIDType* b);
bool osCltRelOps_IsLessTeamingUUID(const TeamingUUIDType* a, const TeamingUUIDType* b);
bool osCltRelOps_IsGreaterTeamingUUID(const TeamingUUIDType* a, const TeamingUUIDType* b);
// Blank: not configured, no address, both ports 0. Equal: slot by slot, all 64 entries.
bool osCltRelOps_IsBlankTeamMember(const TeamMemberType* member);
bool osCltRelOps_IsBlankTeamMembers(const TeamMembersType* members);
bool osCltRelOps_IsEqualTeamMember(const TeamMemberType* a, const TeamMemberType* b);
bool osCltRelOps_IsEqualTeamMembers(const TeamMembersType* a, const TeamMembersType* b);

// True when a is earlier than b; orEqual when both are the same date.
bool osCltRelOps_IsDateOrder(const DateType* a, const DateType* b, bool orEqual);
