// Small predicates over client records and the ranking of status codes.
#pragma once

#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/TeamMembers.h"

// How bad a status is: 0 success, 1 partial data, 2 soft data-session error, 3 anything else.
using ErrorBadness = uint32_t;

ErrorBadness osCltRelOps_ErrorBadness(ErrorNum code);
// Strict: a caller that keeps the worst status keeps the first of equally bad ones.
bool osCltRelOps_IsGreaterErrorBadness(ErrorNum a, ErrorNum b);

// Maps a Fibre Channel socket library status to a client status; unknown values give defaultStatus.
ErrorNum osCltRelOps_map_lofc_err_to_osclt_err(uint32_t lofcStatus, ErrorNum defaultStatus);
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
