// Private operations of the command side of the teaming layer, and the steps
// every command operation shares.
#pragma once

#include <cstdint>

#include "mod_teaming/ClientTeamingModuleCmd.h"

// Integrity values of the paging cursors: a handle handed back with a
// changed field no longer matches and is refused with -1700.
ErrorNum osCltTeamCmdPrv_CalcListHandleMagic(LogContextType* context, const ListHandleType* pListHandle,
                                             uint64_t* pMagic);
ErrorNum osCltTeamCmdPrv_UpdateListHandleMagic(LogContextType* context, ListHandleType* pListHandle);
ErrorNum osCltTeamCmdPrv_CheckListHandleMagic(LogContextType* context, const ListHandleType* pListHandle);
ErrorNum osCltTeamCmdPrv_CalcCompoundListHandleMagic(LogContextType* context,
                                                     const CompoundListHandleType* pCompoundListHandle,
                                                     uint64_t* pMagic);
ErrorNum osCltTeamCmdPrv_UpdateCompoundAndAllListHandleMagics(LogContextType* context,
                                                              CompoundListHandleType* pCompoundListHandle);
ErrorNum osCltTeamCmdPrv_CheckCompoundAndAllListHandleMagics(LogContextType* context,
                                                             const CompoundListHandleType* pCompoundListHandle);

// Bit i set for every slot holding a transport.
TeamMemberBitMask osCltTeamCmdPrv_MakeBitMaskOfTeamMembers(const ClientTeamingCmdContextType* context);
ErrorNum osCltTeamCmdPrv_CloseTransports(LogContextType* log, ClientTeamingCmdContextType* context,
                                         TeamMemberBitMask members);
ErrorNum osCltTeamCmdPrv_CloseAllTransports(ClientTeamingCmdContextType* context);
// 0 when the session is teamed with that store: -1307 in bootstrap mode,
// -1800 for another store.
ErrorNum osCltTeamCmdPrv_TeamedNormalModeCheck(LogContextType* log, const ClientTeamingCmdContextType* context,
                                               const KeyType* pObjectStoreKey);
// 0 in bootstrap mode with no failed bootstrap operation: -1425 without
// teaming, -1306 with a store key, -1308 after a failure.
ErrorNum osCltTeamCmdPrv_TeamedBootstrapModeCheck(LogContextType* log, const ClientTeamingCmdContextType* context);

// The credentials of a call on one member: the session's, followed by the
// secure-mode hash that member's transport made at its login.
CredentialsSecureModeType osCltTeamCmdPrv_MemberCredentials(const ClientTeamingCmdContextType* context,
                                                            uint8_t memberIndex,
                                                            const CredentialsType* pClientCredentials);

// Whether a compound handle may continue a listing of a session on one
// server: -1700 unless it shows no teaming. A blank handle is made so.
ErrorNum osCltTeamCmdPrv_PrepareNonTeamedCompoundHandle(LogContextType* log, CompoundListHandleType* handle,
                                                        bool blank);

// Member opening and the teamed-mode session of the open, store creation and
// store changes.
ErrorNum osCltTeamCmdPrv_MoveInitialTransportThenOpenOthers(ClientTeamingCmdContextType* context,
                                                            const CredentialsInternalType* pClientCredentialsInternal,
                                                            const TeamMembersType* pTeamMembers,
                                                            bool allowDegradedOperation);
ErrorNum osCltTeamCmdPrv_OpenCommandSessionToTeamMembers(ClientTeamingCmdContextType* context,
                                                         const CredentialsInternalType* pClientCredentialsInternal,
                                                         const TeamMembersType* pTeamMembers,
                                                         TeamMemberBitMask membersToOpen, bool allowDegradedOperation);
// memberStatuses, when given, receives -1809 for each member whose store is
// not configured and online.
ErrorNum osCltTeamCmdPrv_TeamedModeSession(ClientTeamingCmdContextType* context,
                                           const CredentialsType* pClientCredentials,
                                           const KeyType* pTeamedObjectStoreKey,
                                           const TeamingUUIDType* pTeamedObjectStoreUUID,
                                           const TeamMembersType* pTeamMembers, bool strictBitMaskCheck,
                                           int32_t* memberStatuses);
ErrorNum osCltTeamCmdPrv_GetTeamedCachedServerCapabilities(ClientTeamingCmdContextType* context,
                                                           ServerCapabilitiesType* pServerCapabilities);
ErrorNum osCltTeamCmdPrv_GetTeamedServerProperties(ClientTeamingCmdContextType* context,
                                                   const CredentialsType* pClientCredentials,
                                                   const StringType* pClientSoftwareVersion,
                                                   TeamMemberBitMask members, ServerPropertiesType* work,
                                                   ServerPropertiesType* pServerProperties);
// pUTCConsistent, when given, is cleared when the members' clocks spread
// wider than the session's threshold.
ErrorNum osCltTeamCmdPrv_GetMergedServerProperties(ClientTeamingCmdContextType* context,
                                                   const CredentialsType* pClientCredentials, TeamMemberBitMask members,
                                                   bool checkSerialNumbers, bool* pUTCConsistent,
                                                   ServerPropertiesType* pServerProperties);
ErrorNum osCltTeamCmdPrv_TeamedGetUUID(ClientTeamingCmdContextType* context, const CredentialsType* pClientCredentials,
                                       TeamingUUIDType* pTeamingUUID);
ErrorNum osCltTeamCmdPrv_GetInitialObjectStore(ClientTeamingCmdContextType* context,
                                               const CredentialsType* pClientCredentials,
                                               const KeyType* pObjectStoreKey, bool expandStore,
                                               ObjectStoreType* pObjectStore);
// The member bitmasks of a larger and a smaller member table: bit i in the
// superset for every configured entry of the larger table, in the subset for
// every entry configured in both (which must then be equal); -1812 when they
// disagree or the smaller lists a member the larger does not.
ErrorNum osCltTeamCmdPrv_TeamDiff(LogContextType* log, const TeamMembersType* pSuperset, const TeamMembersType* pSubset,
                                  TeamMemberBitMask* pSupersetBitMask, TeamMemberBitMask* pSubsetBitMask);
