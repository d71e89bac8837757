// The connection layer between the Lodestar transports and a server: a TCP
// socket, or a Fibre Channel socket for a server identifier beginning "LOFC-".
#pragma once

#include <cstdint>

#include "lofc/lodestar.h"
#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/SessionOptions.h"
#include "mod_stats/ClientStats.h"
#include "mod_stats/TransportStatistics.h"

inline constexpr uint32_t OSCLT_INTERFACE_TYPE_TCP = 0;
inline constexpr uint32_t OSCLT_INTERFACE_TYPE_FC = 1;

// "Connection Interface Context": from a successful connect to the disconnect.
// The TCP descriptor is not kept here; the transport passes it to every call.
struct InterfaceContext {
  uint32_t InterfaceType;
  LogContextType LogContext;  // Fibre Channel only: the link's own log ("<log file>.lofc")
  lodsock* pLodSock;          // Fibre Channel only
};

using AddressFormatType = uint32_t;
inline constexpr AddressFormatType OSCLT_ADDRESS_FORMAT_IPV4 = 0;
inline constexpr AddressFormatType OSCLT_ADDRESS_FORMAT_IPV6 = 1;
inline constexpr AddressFormatType OSCLT_ADDRESS_FORMAT_LOFC = 2;
inline constexpr AddressFormatType OSCLT_ADDRESS_FORMAT_HOST_NAME = 9;

// Largest increment of one send and of one receive.
inline constexpr uint64_t OSCLT_TCP_SEND_INCREMENT = 0x100000;
inline constexpr uint64_t OSCLT_TCP_RECEIVE_INCREMENT = 0x200000;
// Time limit of a Fibre Channel receive, in seconds.
inline constexpr uint32_t OSCLT_FC_TIME_LIMIT_SECONDS = 14400;

// The TCP descriptor (0 or more), 0 for a Fibre Channel link, -1 when the link
// could not be made, -1000 for internal failures, or a Fibre Channel status.
// options may be null: every socket setting then keeps the system's value.
int32_t osCltTcp_Connect(LogContextType* context, const AddressPortType* server, const SessionOptionsType* options,
                         InterfaceContext** interface, AddressPortType* connected);

// Sends exactly length bytes in increments of at most 1 MiB, one throughput
// delta per increment. Bytes sent, or -1 (or the Fibre Channel library's
// negative result). statistics and transportStatistics may be null.
int64_t osCltTcp_Send(LogContextType* context, InterfaceContext** interface, int socket, const uint8_t* buffer,
                      uint64_t length, ClientStatsContext* statistics, TransportStatisticsType* transportStatistics);

// The transports name the frame part (0 body, 1 payload) they send; the link
// treats both alike.
inline int64_t osCltTcp_Send(LogContextType* context, InterfaceContext** interface, int socket, const uint8_t* buffer,
                             uint64_t length, uint32_t /*framePart*/, ClientStatsContext* statistics,
                             TransportStatisticsType* transportStatistics) {
  return osCltTcp_Send(context, interface, socket, buffer, length, statistics, transportStatistics);
}

// Receives exactly length bytes in increments of at most 2 MiB. Over TCP it
// first waits, once, up to SocketPollTimeoutMilliseconds (0: no limit) for the
// socket to become readable. Bytes received, or -1 (or the library's result).
int64_t osCltTcp_Read(LogContextType* context, InterfaceContext** interface, int socket, uint8_t* buffer,
                      uint64_t length, ClientStatsContext* statistics, TransportStatisticsType* transportStatistics,
                      const SessionOptionsType* options);

// Closes the link, frees the interface context and nulls the caller's pointer. 0 or -1.
int32_t osCltTcp_Disconnect(LogContextType* context, InterfaceContext** interface, int socket);

// Ends a TCP link's transfers at once (a call blocked on it returns) and keeps
// its descriptor open, so that another thread still inside a call cannot meet
// the number reused; osCltTcp_Release closes it later. 0 when the descriptor
// was kept (a failed shutdown is logged as osCltTcp_Disconnect logs it), 1 for
// a Fibre Channel link, which the caller disconnects as before.
int32_t osCltTcp_Shutdown(LogContextType* context, InterfaceContext* const* interface, int socket);

// Closes a descriptor osCltTcp_Shutdown kept and frees the interface context.
// 0 or -1.
int32_t osCltTcp_Release(LogContextType* context, InterfaceContext** interface, int socket);

// Resolves a host name to a numeric address of the family addressFormat names
// (0 IPv4, 1 IPv6); the result's port is left as it was. 0, -1, -1000 or -1403.
ErrorNum osCltTcp_ResolveAddress(LogContextType* context, const AddressPortType* address, uint32_t addressFormat,
                                 AddressPortType* resolved);

// 2 "LOFC-" identifier, 0 IPv4 literal, 1 IPv6 literal, 9 anything else. 0 or -1000.
ErrorNum osCltTcp_GetAddressType(LogContextType* context, const AddressPortType* address,
                                 uint32_t* addressFormat);
