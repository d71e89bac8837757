// Dumps of the session options, the internal credentials and the command
// transport context.
#include "mod_lib/ClientDebugSession.h"
#include "mod_transport/CmdTransport.h"

using rdbgprv::yesNoLower;

// Writes a heading and then one line per option, in the order of the statements below. The nested
// calls for TeamMembers and HashFilePathname put their lines in the middle of the list, so moving
// a statement moves its text in the log.
void rDbgPrv_LogSessionOptionsType(RDBGPRV_DUMP_ARGS, const SessionOptionsType* pSessionOptions) {
  RDBGPRV_DUMP(dump);
  // This must stay ahead of the reference below: when begin returns false, the options are never
  // dereferenced.
  if (!dump.begin(pSessionOptions, "pSessionOptions is passed as NULL in function ", __LINE__)) return;
  const SessionOptionsType& o = *pSessionOptions;
  RDBGPRV_LINE(dump, "SessionOptions RECORD:");
  RDBGPRV_LINE(dump, "BodyPayloadCompressionDisabled : %s.", yesNoLower(o.BodyPayloadCompressionDisabled));
  RDBGPRV_LINE(dump, "ThreadCount : %u.", o.ThreadCount);
  RDBGPRV_LINE(dump, "SocketConnectRetries : %u.", o.SocketConnectRetries);
  RDBGPRV_LINE(dump, "SocketPollTimeoutMilliseconds : %u.", o.SocketPollTimeoutMilliseconds);
  RDBGPRV_LINE(dump, "SocketSndRcvTimeoutMilliseconds : %u.", o.SocketSndRcvTimeoutMilliseconds);
  // Brace initialization rejects narrowing, so the build breaks if this field becomes signed or
  // wider than unsigned, instead of printing a wrong value under %u.
  RDBGPRV_LINE(dump, "MinProtocolVersion : %u.", unsigned{o.MinProtocolVersion});
  RDBGPRV_LINE(dump, "MaxProtocolVersion : %u.", unsigned{o.MaxProtocolVersion});
  RDBGPRV_LINE(dump, "MaskOutSignals : %u.", unsigned{o.MaskOutSignals});
  RDBGPRV_LINE(dump, "PayloadChecksumsDisabled : %s.", yesNoLower(o.PayloadChecksumsDisabled));
  RDBGPRV_LINE(dump, "AllowDegradedOperation : %s.", yesNoLower(o.AllowDegradedOperation));
  rDbgPrv_LogTeamMembersType(RDBGPRV_NESTED(dump), &o.TeamMembers);
  RDBGPRV_LINE(dump, "AllowReadHoles : %s.", yesNoLower(o.AllowReadHoles));
  RDBGPRV_LINE(dump, "ImplicitFlushFrequency : %lu.", static_cast<unsigned long>(o.ImplicitFlushFrequency));
  rDbgPrv_LogPathnameType(RDBGPRV_NESTED(dump), &o.HashFilePathname);
  RDBGPRV_LINE(dump, "StubbedOutWrites : %s.", yesNoLower(o.StubbedOutWrites));
  RDBGPRV_LINE(dump, "TeamMemberUTCSpreadThresholdSeconds : %u.", o.TeamMemberUTCSpreadThresholdSeconds);
  // Zero words are skipped and the index is printed with the value: words 0, 7, 0 give the single
  // line "Hooks[1] : 7.", and all zeros give none.
  for (uint32_t i = 0; i < OSCLT_SESSION_OPTIONS_HOOK_WORDS; ++i) {
    if (o.Hooks[i] != 0) RDBGPRV_LINE(dump, "Hooks[%u] : %lu.", i, static_cast<unsigned long>(o.Hooks[i]));
  }
}

// Adds no heading or field line of its own; it unwraps ClientCredentials and leaves the output to
// that type's dump.
void rDbgPrv_LogCredentialsInternalType(RDBGPRV_DUMP_ARGS, const CredentialsInternalType* pCredentialsInternal) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pCredentialsInternal, "pClientCredentialsSecureMode is passed as NULL in function ", __LINE__))
    return;
  rDbgPrv_LogCredentialsType(RDBGPRV_NESTED(dump), &pCredentialsInternal->ClientCredentials);
}

void rDbgPrv_LogClientTransportCmdContextType(RDBGPRV_DUMP_ARGS,
                                              const ClientTransportCmdContextType* pTransportCmdContext) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pTransportCmdContext, "pTransportCmdContext is passed as NULL in function ", __LINE__)) return;
  // A second gate after begin: if nothing would be logged at this level, the function leaves
  // before any field is read or any nested dump is called.
  if (!osCltTbl_CheckWillLog(context, level)) return;
  const ClientTransportCmdContextType& c = *pTransportCmdContext;
  RDBGPRV_LINE(dump, "pTransportCmdContext RECORD:");
  RDBGPRV_LINE(dump, "State = %d", c.State);
  RDBGPRV_LINE(dump, "ProtocolType = %u", unsigned{c.ProtocolType});
  RDBGPRV_LINE(dump, "ProtocolVersion = %d", c.ProtocolVersion);
  RDBGPRV_LINE(dump, "ExchangeId = %d", c.ExchangeId);
  RDBGPRV_LINE(dump, "PayloadId = %d", c.PayloadId);
  RDBGPRV_LINE(dump, "FrameErrorCounter = %d", c.FrameErrorCounter);
  RDBGPRV_LINE(dump, "FrameType = %d", c.FrameType);
  // Prints the buffer's address and size, not the frame bytes. %p requires a void pointer, hence
  // the cast.
  RDBGPRV_LINE(dump, "FrameBuffer = %p, size  = %u.", static_cast<const void*>(c.FrameBuffer), c.FrameBufferSize);
  RDBGPRV_LINE(dump, "BodyAndPayloadCompressionEnabled = %s", yesNoLower(c.BodyAndPayloadCompressionEnabled));
  RDBGPRV_LINE(dump, "SocketFD = %d", c.SocketFD);
  RDBGPRV_LINE(dump, "IsSecureModeSession = %s", yesNoLower(c.IsSecureModeSession));
  // Both addresses go through the same function with no heading between them here, so their order
  // tells them apart: connected first, server second.
  rDbgPrv_LogAddressPortType(RDBGPRV_NESTED(dump), &c.ConnectedAddress);
  rDbgPrv_LogAddressPortType(RDBGPRV_NESTED(dump), &c.ServerAddress);
  rDbgPrv_LogServerCapabilitiesType(RDBGPRV_NESTED(dump), &c.ServerCapabilities);
  rDbgPrv_LogTransportStatisticsType(RDBGPRV_NESTED(dump), &c.TransportStatistics);
  rDbgPrv_LogSecureSessionAncilliariesType(RDBGPRV_NESTED(dump), &c.SecureSessionAncilliaries);
  rDbgPrv_LogCredentialsSecureModeType(RDBGPRV_NESTED(dump), &c.CredentialsSecureMode);
}
