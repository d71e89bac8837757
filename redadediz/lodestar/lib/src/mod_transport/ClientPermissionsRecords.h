// The client permissions record: one entry of the server's list of clients
// and what each may do. The same layout at every protocol version.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod_transport/ClientRecordCodec.h"

struct ClientPermissionsType {
  StringType ClientIdentifierString;
  StringType DescriptionString;
  uint8_t CanCreateObjectStores;       // boolean
  uint8_t CanSetServerProperties;      // boolean
  uint8_t CanManageClientPermissions;  // boolean
};

inline constexpr uint32_t OSCLTTRN_CLIENT_PERMISSIONS_RECORD_SIZE = 2 * (4 + OSCLT_STRING_CAPACITY) + 3;
static_assert(OSCLTTRN_CLIENT_PERMISSIONS_RECORD_SIZE == 523);

OSCLTTRN_FRAME_FUNCTION(ClientPermissionsRecord, ClientPermissionsType);
OSCLTTRN_UNFRAME_FUNCTION(ClientPermissionsRecord, ClientPermissionsType);
