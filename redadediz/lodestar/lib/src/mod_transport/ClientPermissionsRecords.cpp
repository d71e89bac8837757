// The client permissions record.
#include "mod_transport/ClientPermissionsRecords.h"

#include "mod_transport/SymmetricCodecs.h"

namespace {

// Wire order, for a writer (const record) and a reader alike. The flags go
// out as stored and are judged as booleans on the way in.
template <typename Codec, typename Record>
ErrorNum permissionsFields(Codec& io, uint8_t /*version*/, Record& record) {
  OSCLTTRN_TRY(io.countedString(record.ClientIdentifierString));
  OSCLTTRN_TRY(io.countedString(record.DescriptionString));
  OSCLTTRN_TRY(io.boolean(record.CanCreateObjectStores));
  OSCLTTRN_TRY(io.boolean(record.CanSetServerProperties));
  return io.boolean(record.CanManageClientPermissions);
}

}  // namespace

OSCLTTRN_SYMMETRIC_CODECS(ClientPermissionsRecord, ClientPermissionsType, permissionsFields)
