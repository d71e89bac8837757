// The object list filter, the client credentials filter nested by every list
// filter that selects by client, and the list handles that page every list
// operation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod_transport/ClientRecordCodec.h"
#include "mod_transport/FilterRecords.h"

// Selects by the credentials of a client; the password is never sent.
struct ClientCredentialsFilterType {
  uint8_t ExactMatch;  // boolean
  CredentialsType ClientCredentials;
};

struct ObjectListFilterType {
  KeyFilterType KeyFilter;                  // ExactMatch clear: Key is a prefix
  TagListFilterType TagListFilter;          // tags the objects must carry
  TagListFilterType NegativeTagListFilter;  // tags they must not carry, sent from 5
  DatePeriodType CreatedDatePeriodFilter;
  DatePeriodType ModifiedDatePeriodFilter;
  ClientCredentialsFilterType CreatedByCredentialsFilter;  // sent from 11
};

// The paging cursor of a list operation. A blank handle (all zero) starts a
// listing; the reply's handle continues it. Magic is opaque to the codecs.
struct ListHandleType {
  uint64_t Magic;         // on the wire from 5
  uint8_t OrderedByUUID;  // boolean, on the wire from 6
  uint64_t WaypointID;
  TeamingUUIDType WaypointUUID;  // on the wire from 6
};

// One handle per team member behind one caller-visible handle; never framed.
struct CompoundListHandleType {
  uint64_t Magic;
  bool IsTeamed;
  uint64_t TeamMemberBitMask;  // members whose handles are in use
  ListHandleType ListHandle[OSCLT_MAXIMUM_TEAM_MEMBERS];
};

// The product version string travels from 11.
constexpr uint32_t OSCLTTRN_CLIENT_CREDENTIALS_FILTER_RECORD_SIZE(uint8_t protocolVersion) {
  return protocolVersion <= 10 ? 1 + 2 * (4 + OSCLT_STRING_CAPACITY) : 1 + 3 * (4 + OSCLT_STRING_CAPACITY);
}
// The negative tag list from 5, the creator's credentials from 11.
constexpr uint32_t OSCLTTRN_OBJECT_LIST_FILTER_RECORD_SIZE(uint8_t protocolVersion) {
  uint32_t size = 4 + OSCLTTRN_STORE_KEY_FILTER_RECORD_SIZE + 4 + OSCLTTRN_TAG_LIST_FILTER_RECORD_SIZE +
                  2 * (4 + OSCLTTRN_DATE_PERIOD_RECORD_SIZE);
  if (protocolVersion > 4) size += 4 + OSCLTTRN_TAG_LIST_FILTER_RECORD_SIZE;
  if (protocolVersion > 10) size += 4 + OSCLTTRN_CLIENT_CREDENTIALS_FILTER_RECORD_SIZE(protocolVersion);
  return size;
}
// WaypointID only up to 4; Magic from 5; the order flag and the UUID from 6.
constexpr uint32_t OSCLTTRN_LIST_HANDLE_RECORD_SIZE(uint8_t protocolVersion) {
  return protocolVersion <= 4 ? 8 : protocolVersion == 5 ? 16 : 37;
}

static_assert(OSCLTTRN_CLIENT_CREDENTIALS_FILTER_RECORD_SIZE(10) == 521);
static_assert(OSCLTTRN_CLIENT_CREDENTIALS_FILTER_RECORD_SIZE(11) == 781);
static_assert(OSCLTTRN_OBJECT_LIST_FILTER_RECORD_SIZE(4) == 838);
static_assert(OSCLTTRN_OBJECT_LIST_FILTER_RECORD_SIZE(10) == 1359);
static_assert(OSCLTTRN_OBJECT_LIST_FILTER_RECORD_SIZE(11) == 2144);
static_assert(OSCLTTRN_LIST_HANDLE_RECORD_SIZE(6) == 8 + 1 + 8 + 4 + OSCMN_UUID_SIZE);

// The size in front of a reply's list handle (read by the list operations);
// the constant's name in the line is the one the server's tools know.
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_LIST_HANDLE{
    "CHECK_OS_LIST_HANDLE_RECORD_SIZE, OSCLTTRN_LIST_HANDLE_RECORD_RECORD_SIZE=%u, number=%u", -9701};
inline constexpr NestedRecordCheck OSCLTTRN_NESTED_CLIENT_CREDENTIALS_FILTER =
    OSCLTTRN_NESTED_RECORD_CHECK(CLIENT_CREDENTIALS_FILTER, -9732);

OSCLTTRN_FRAME_FUNCTION(ObjectListFilter, ObjectListFilterType);
OSCLTTRN_FRAME_FUNCTION(ClientCredentialsFilterRecord, ClientCredentialsFilterType);
OSCLTTRN_UNFRAME_FUNCTION(ClientCredentialsFilterRecord, ClientCredentialsFilterType);
OSCLTTRN_FRAME_FUNCTION(ListHandleRecord, ListHandleType);
OSCLTTRN_UNFRAME_FUNCTION(ListHandleRecord, ListHandleType);
