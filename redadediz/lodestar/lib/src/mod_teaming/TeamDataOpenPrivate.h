// The teamed steps of the data-session open, after the initial transport.
#pragma once

#include <cstdint>

#include "mod_teaming/ClientTeamingModuleData.h"

namespace teamdata {

struct TeamedOpen {
  // Per member: what the open found (-1404 offline, -1809, -1908, -1910,
  // -1952), reported where the last fan-out left no status.
  int32_t ReportStatuses[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  bool UTCConsistent = true;
  TeamMemberBitMask Creation = 0;  // the object's holders
  TeamMemberBitMask Online = 0;    // online stores with an operational copy
  uint8_t Reference = 0;           // the highest such member
  uint64_t MaximumOpenParents = 0;
};

// Steps after the initial transport opened into slot 0: the members joined
// and checked; the context's transports, InitialTeamMemberIndex,
// CreationTeamMemberBitMask and DegradedMode are set.
ErrorNum osCltTeamDataPrv_OpenTeamed(ClientTeamingDataContextType* context, const AddressPortType* pConnectedAddress,
                                     const CredentialsInternalType* pClientCredentialsInternal,
                                     const KeyType* pObjectStoreKey, const KeyType* pObjectKey, TeamedOpen& open);

}  // namespace teamdata
