// Dumps of the teaming layer's own records into the session log.
#pragma once

#include "mod_lib/ClientDebugConventions.h"
#include "mod_teaming/ClientTeamingTypes.h"

// Declares the functions that write the teaming layer's contexts, connection status, regions,
// bids, UUID matrix, stitch matrix and consistency results to a log. Each one takes the common
// RDBGPRV_DUMP_ARGS prefix, which the command session fills with log context, file, function, line
// and level, and then the data to print. Records arrive as pointers to const, so a dump reads them
// without changing them. Runs of records come with an explicit count, and the two matrix dumps
// also take a member bit mask.
void rDbgPrv_LogClientTeamingCmdContextType(RDBGPRV_DUMP_ARGS, const ClientTeamingCmdContextType* pTeamingCmdContext);
void rDbgPrv_LogClientTeamingDataContextType(RDBGPRV_DUMP_ARGS,
                                             const ClientTeamingDataContextType* pTeamingDataContext);
void rDbgPrv_LogTeamMemberConnectionStatusType(RDBGPRV_DUMP_ARGS,
                                               const TeamMemberConnectionStatusType* pTeamMemberConnectionStatus);
void rDbgPrv_LogTeamedObjectRegionType(RDBGPRV_DUMP_ARGS, const TeamedObjectRegionType* pTeamedObjectRegion);
// The pointer carries no length of its own, so count must not exceed the number of regions stored
// there.
void rDbgPrv_LogTeamedObjectRegionList(RDBGPRV_DUMP_ARGS, const TeamedObjectRegionType* pTeamedObjectRegions,
                                       uint32_t count);
void rDbgPrv_LogClientBidContextType(RDBGPRV_DUMP_ARGS, const ClientBidContextType* pClientBidContext);
// teamingUUIDs[r * 64 + m] designates member m's r-th UUID, for r below
// numUUIDs[m]; numUUIDs holds 64 counts. Neither is tested for NULL.
void rDbgPrv_LogTeamingUUIDs(RDBGPRV_DUMP_ARGS, TeamMemberBitMask teamMemberBitMask,
                             const TeamingUUIDType* const* teamingUUIDs, const uint32_t* numUUIDs);
// The stitch matrix holds numRows rows; it is not tested for NULL.
void rDbgPrv_LogTeamingListStitchees(RDBGPRV_DUMP_ARGS, TeamMemberBitMask teamMemberBitMask, uint32_t numRows,
                                     const TeamingListStitcheesRow* stitchees);
void rDbgPrv_LogObjectStoreTeamingListConsistencyStatusType(
    RDBGPRV_DUMP_ARGS, const ObjectStoreTeamingListConsistencyStatusType* pObjectStoreTeamingListConsistencyStatus);
// count is the number of consecutive records at the pointer, not a member mask or a highest index.
void rDbgPrv_LogObjectStoreTeamingListConsistencyStatusList(
    RDBGPRV_DUMP_ARGS, const ObjectStoreTeamingListConsistencyStatusType* pObjectStoreTeamingListConsistencyStatusList,
    uint32_t count);
void rDbgPrv_LogObjectTeamingListConsistencyStatusType(
    RDBGPRV_DUMP_ARGS, const ObjectTeamingListConsistencyStatusType* pObjectTeamingListConsistencyStatus);
void rDbgPrv_LogObjectTeamingListConsistencyStatusList(
    RDBGPRV_DUMP_ARGS, const ObjectTeamingListConsistencyStatusType* pObjectTeamingListConsistencyStatusList,
    uint32_t count);
void rDbgPrv_LogObjectDataJobTeamingListConsistencyStatusType(
    RDBGPRV_DUMP_ARGS, const ObjectDataJobTeamingListConsistencyStatusType* pObjectDataJobTeamingListConsistencyStatus);
void rDbgPrv_LogObjectDataJobTeamingListConsistencyStatusList(
    RDBGPRV_DUMP_ARGS,
    const ObjectDataJobTeamingListConsistencyStatusType* pObjectDataJobTeamingListConsistencyStatusList,
    uint32_t count);
