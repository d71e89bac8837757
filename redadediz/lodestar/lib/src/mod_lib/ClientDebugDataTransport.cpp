// Dump of the data transport context.
#include "mod_lib/ClientDebugSession.h"
#include "mod_transport/DataTransport.h"

using rdbgprv::yesNoLower;

// Writes the context's own fields first and then passes its embedded records to their own dumps
// with the same caller and level, so each of those repeats the level test and adds its own entry
// line.
void rDbgPrv_LogClientTransportDataContextType(RDBGPRV_DUMP_ARGS,
                                               const ClientTransportDataContextType* pTransportDataContext) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pTransportDataContext, "pTransportDataContext is passed as NULL in function ", __LINE__)) return;
  // A second gate, put to the log itself after begin has applied the dump level test. If it
  // refuses, the entry line is already written and no field line follows.
  if (!osCltTbl_CheckWillLog(context, level)) return;
  const ClientTransportDataContextType& c = *pTransportDataContext;
  RDBGPRV_LINE(dump, "pTransportDataContext RECORD:");
  RDBGPRV_LINE(dump, "State = %d", static_cast<int>(c.State));
  // Brace initialisation rejects a narrowing conversion, so a wider ProtocolType would fail to
  // compile here, while the casts around it would convert silently.
  RDBGPRV_LINE(dump, "ProtocolType = %u", unsigned{c.ProtocolType});
  RDBGPRV_LINE(dump, "ProtocolVersion = %d", static_cast<int>(c.ProtocolVersion));
  RDBGPRV_LINE(dump, "TxExchangeId = %d", static_cast<int>(c.TxExchangeId));
  RDBGPRV_LINE(dump, "RxExchangeId = %d", static_cast<int>(c.RxExchangeId));
  RDBGPRV_LINE(dump, "FrameType = %d", static_cast<int>(c.FrameType));
  // Shows where the buffer is and how large, never its bytes.
  RDBGPRV_LINE(dump, "FrameBuffer = %p, size  = %u.", static_cast<const void*>(c.FrameBuffer), c.FrameBufferSize);
  RDBGPRV_LINE(dump, "ResponsePayloadBuffer = %p, size  = %u.", static_cast<const void*>(c.ResponsePayloadBuffer),
               c.ResponsePayloadBufferSize);
  RDBGPRV_LINE(dump, "BodyAndPayloadCompressionEnabled = %s", yesNoLower(c.BodyAndPayloadCompressionEnabled));
  RDBGPRV_LINE(dump, "SocketFD = %d", c.SocketFD);
  RDBGPRV_LINE(dump, "IsSecureModeSession = %s", yesNoLower(c.IsSecureModeSession));
  // Both address dumps print the same heading and labels, so only their order tells them apart:
  // connected address first, server address second.
  rDbgPrv_LogAddressPortType(RDBGPRV_NESTED(dump), &c.ConnectedAddressPort);
  rDbgPrv_LogAddressPortType(RDBGPRV_NESTED(dump), &c.ServerAddressPort);
  rDbgPrv_LogServerCapabilitiesType(RDBGPRV_NESTED(dump), &c.ServerCapabilities);
  rDbgPrv_LogTransportStatisticsType(RDBGPRV_NESTED(dump), &c.TransportStatistics);
  rDbgPrv_LogSecureSessionAncilliariesType(RDBGPRV_NESTED(dump), &c.SecureSessionAncilliaries);
  rDbgPrv_LogCredentialsSecureModeType(RDBGPRV_NESTED(dump), &c.ClientCredentialsSecureMode);
}
