// Dumps of the teaming layer's own records into the session log.
#pragma once

#include "mod_lib/ClientDebugConventions.h"
#include "mod_teaming/ClientTeamingTypes.h"

void rDbgPrv_LogClientTeamingCmdContextType(RDBGPRV_DUMP_ARGS, const ClientTeamingCmdContextType* pTeamingCmdContext);
void rDbgPrv_LogClientTeamingDataContextType(RDBGPRV_DUMP_ARGS,
                                             const ClientTeamingDataContextType* pTeamingDataContext);
void rDbgPrv_LogTeamMemberConnectionStatusType(RDBGPRV_DUMP_ARGS,
                                               const TeamMemberConnectionStatusType* pTeamMemberConnectionStatus);
void rDbgPrv_LogTeamedObjectRegionType(RDBGPRV_DUMP_ARGS, const TeamedObjectRegionType* pTeamedObjectRegion);
void rDbgPrv_LogTeamedObjectRegionList(RDBGPRV_DUMP_ARGS, const TeamedObjectRegionType* pTeamedObjectRegions,
                                       uint32_t count);
