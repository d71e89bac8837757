// Translation of a server's 16-bit protocol statuses into client status
// codes, and the status a transport operation returns after disconnecting.
#pragma once

#include <cstdint>

#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

using ProtocolStatus = uint16_t;

// The transport's own codes (no name): internal, send, receive, disconnected.
inline constexpr ErrorNum OSCLT_TRN_ERR_INTERNAL = -9210;
inline constexpr ErrorNum OSCLT_TRN_ERR_PROTOCOL = -9211;
inline constexpr ErrorNum OSCLT_TRN_ERR_SEND = -9212;
inline constexpr ErrorNum OSCLT_TRN_ERR_RECEIVE = -9213;
inline constexpr ErrorNum OSCLT_TRN_ERR_DISCONNECTED = -9214;

// The client code of the low 16 bits of protocolStatus; -1400 for a status
// without translation. Logs nothing.
ErrorNum osCltTrnPrv_TranslateProtocolStatusToLocal(uint32_t protocolStatus);
// The same; a non-zero result is logged with the status it came from.
ErrorNum osCltTrnPrv_TranslateProtocolStatusToLocalWithLogging(LogContextType* context, uint32_t protocolStatus);
// What an operation returns after it disconnected because of status.
ErrorNum osCltTrnPrv_TranslateDisconnectOpstatus(LogContextType* context, int32_t status);
