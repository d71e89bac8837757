// Dumps of the session options, the internal credentials and the two
// transport contexts. They read the transports' own records, so they build
// with the transports, above the record dumps of ClientDebug.h.
#pragma once

#include "mod_lib/ClientDebug.h"

struct CredentialsInternalType;
struct ClientTransportCmdContextType;
struct ClientTransportDataContextType;

void rDbgPrv_LogSessionOptionsType(RDBGPRV_DUMP_ARGS, const SessionOptionsType* pSessionOptions);
void rDbgPrv_LogCredentialsInternalType(RDBGPRV_DUMP_ARGS, const CredentialsInternalType* pCredentialsInternal);
void rDbgPrv_LogClientTransportCmdContextType(RDBGPRV_DUMP_ARGS,
                                              const ClientTransportCmdContextType* pTransportCmdContext);
void rDbgPrv_LogClientTransportDataContextType(RDBGPRV_DUMP_ARGS,
                                               const ClientTransportDataContextType* pTransportDataContext);
