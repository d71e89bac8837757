/*
 * Connects to a server, moves bytes and closes the link, over a TCP socket or the Fibre Channel
 * library as the form of the address decides. Connecting allocates an interface context that
 * records the transport, and send and read branch on that record. Transfers run in bounded
 * increments, each timed and counted, and give back the full length or a negative value. A link
 * ends with a shutdown followed by a release, or with a disconnect that does both; the context is
 * then freed and the caller's handle cleared. The last two functions resolve or classify an
 * address without connecting.
 */
#include "mod_lib/Tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "mod_lib/ClientTypePredicates.h"
#include "mod_lib/ErrorRanking.h"
#include "mod_lib/Timers.h"
#include "mod_lib/Validate.h"

namespace {

constexpr char kLofcPrefix[] = "LOFC-";
// The label "LOFC : " takes 7 characters, so 24 of the identifier fill the 31 that the session
// info can hold.
constexpr size_t kLofcIdentifierInLog = 24;
constexpr size_t kFcIdentifierBufferSize = 256;
constexpr size_t kTextSize = 100;

// Frees the whole result list, so one owner of the head is enough on every return path.
struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Logs the GOTO line and hands the status back unchanged, so that a failure exit fits in one
// return statement and keeps the caller's return type.
template <typename T>
T fail(LogContextType* context, T status) {
  OSCLT_LOG_GOTO(context, static_cast<ErrorNum>(status));
  return status;
}

// The address text, when it ends within its field: a caller's record is not
// trusted to be terminated.
std::optional<std::string> addressText(const AddressType& address) {
  // A length equal to the field size means no terminator was found. The empty optional keeps that
  // case apart from an empty address.
  const size_t length = strnlen(address.String, sizeof address.String);
  if (length == sizeof address.String) return std::nullopt;
  return std::string(address.String, length);
}

const char* familyName(int family) {
  return family == AF_INET ? "IPv4" : family == AF_INET6 ? "IPv6" : "Unknown";
}

// Clears the field first so that nothing of a longer earlier text remains, and copies at most one
// byte less than the field, which keeps it terminated. StringSize leaves the terminator out: a
// text of 9 characters gives 9.
void setAddressText(AddressType& address, const char* text) {
  std::memset(address.String, 0, sizeof address.String);
  const size_t length = strnlen(text, sizeof address.String - 1);
  std::memcpy(address.String, text, length);
  address.StringSize = static_cast<uint32_t>(length);
}

// Numeric text of a resolved address: 0, or -1000 after logging the cause.
ErrorNum numericAddress(LogContextType* context, const sockaddr* address, char* text, size_t size) {
  // inet_ntop wants the bare address inside the socket address, and that sits at a different place
  // in each family's structure.
  const void* raw = nullptr;
  if (address->sa_family == AF_INET)
    raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  else if (address->sa_family == AF_INET6)
    raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  else {
    OSCLT_LOG_ERROR(context, "Unexpected address family %d", address->sa_family);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  if (!inet_ntop(address->sa_family, raw, text, static_cast<socklen_t>(size))) {
    OSCLT_LOG_ERROR(context, "Error converting resolved server address to a string.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  return OSCLT_ERR_SUCCESS;
}

// Adapts the library's log callback to the session log. The cast relies on the library passing
// back the pointer given to lodestar_socket, which is the log context inside the interface
// context.
void libraryLog(void* logContext, const char* line, uint32_t level) {
  osCltTbl_LoFCLibraryLog(static_cast<LogContextType*>(logContext), line, level);
}

// The socket's error code and text in a line of the calling Fibre Channel step.
#define OSCLT_LOG_LIBRARY_ERROR(context, sock, format)                                          \
  do {                                                                                          \
    const int code_ = lodestar_get_error(sock);                                                 \
    char text_[kTextSize] = {};                                                                 \
    lodestar_error_text(code_, text_, sizeof text_);                                            \
    OSCLT_LOG_ERROR((context), format, static_cast<unsigned>(code_), text_);                    \
  } while (0)

// Overwrites delta rather than adding to it. The fields of the other direction stay zero, so
// adding the result to the running totals changes one direction only, by one call.
void addThroughput(ClientThroughputStatistics& delta, bool sending, uint64_t bytes, uint64_t microseconds) {
  delta = {};
  if (sending) {
    delta.WriteBytesTransmitted = bytes;
    delta.TotalTCPSendTime = microseconds;
    delta.TransmitCallCount = 1;
  } else {
    delta.ReadBytesReceived = bytes;
    delta.TotalTCPReadTime = microseconds;
    delta.ReceiveCallCount = 1;
  }
}

// Makes the Fibre Channel half of a new interface context; 0 or the status to fail with.
ErrorNum osCltTcpPrv_InitialiseInterfaceContext(LogContextType* context, const AddressPortType* server,
                                                InterfaceContext* interface) {
  // The validator takes another type than the address field; the bytes are copied across, and the
  // assertion stops the build if the two sizes ever differ.
  StringType identifier{};
  static_assert(sizeof identifier == sizeof server->Address);
  std::memcpy(&identifier, &server->Address, sizeof identifier);
  ErrorNum status = osCltVal_ValidateLoFCIdentifier(context, &identifier);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_ERROR(context, "Server address: %s failed validation checks.", identifier.String);
    return fail(context, status);
  }
  interface->InterfaceType = OSCLT_INTERFACE_TYPE_FC;
  // The link gets its own log context, so the session info and file name set below leave the
  // caller's context as it was.
  if (osCltTbl_CopyTubeLogContext(&interface->LogContext, context) != 0) {
    OSCLT_LOG_ERROR(context, "Unable to copy log context.");
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  char sessionInfo[OSCLT_LOG_SESSION_INFO_MAX + 1];
  std::snprintf(sessionInfo, sizeof sessionInfo, "LOFC : %.*s", static_cast<int>(kLofcIdentifierInLog),
                identifier.String);
  osCltTbl_SetTubeLogSessionInfo(&interface->LogContext, OSCLT_LOG_MODULE_LOFC, sessionInfo);
  osCltTbl_AddTubeLogFileNameExtension(&interface->LogContext, ".lofc");

  // The library's level follows the threshold the caller's context holds for the Fibre Channel
  // module.
  const uint32_t level =
      osCltTbl_LoFCSetLibraryLoggingLevel(context->SessionLogLevel.LogLevel[OSCLT_LOG_MODULE_LOFC]);
  // Installed before the socket is opened, so that lines logged during the opening can already
  // reach the session log.
  lodestar_setlogfunc(libraryLog);
  lodsock* sock = lodestar_socket(2, 1, 0, &interface->LogContext, static_cast<int>(level));
  if (!sock) {
    OSCLT_LOG_ERROR(context, "Unable to obtain Lodestar over FC socket interface.");
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  // A socket can be returned and still carry an error. Only the low 16 bits count: 0x10005 is
  // treated as 5.
  const uint32_t code = static_cast<uint32_t>(lodestar_get_error(sock)) & 0xFFFF;
  if (code != 0) {
    char text[kTextSize] = {};
    lodestar_error_text(static_cast<int>(code), text, sizeof text);
    OSCLT_LOG_ERROR(context, "Lodestar socket opened with error: %u (%s)", code, text);
    // The socket has not been stored in the interface context yet, so it has to be closed here;
    // the caller only frees the context.
    lodestar_close(sock);
    return osCltRelOps_map_lofc_err_to_osclt_err(code, OSCLT_ERR_SERVER_OFFLINE);
  }
  // Stored only once the socket has opened without error, so a failure above leaves the field
  // null.
  interface->pLodSock = sock;
  char version[LODESTAR_VERSION_TEXT_SIZE] = {};
  if (lodestar_version(version, sizeof version)) OSCLT_LOG_INFO(context, "LOFC_VERSION: %s.\n", version);
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltFc_Connect(LogContextType* context, InterfaceContext* interface, const AddressPortType* server) {
  std::unique_ptr<char, decltype(&std::free)> identifier(static_cast<char*>(std::calloc(1, kFcIdentifierBufferSize)),
                                                         &std::free);
  if (!identifier) {
    OSCLT_LOG_ERROR(context, "Unable to allocate memory for the FC Identifier.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  // Copies 255 bytes into a zeroed buffer of 256, so the last byte stays zero and the identifier
  // is terminated whatever the caller's field holds.
  std::memcpy(identifier.get(), server->Address.String, kFcIdentifierBufferSize - 1);
  if (lodestar_connect(interface->pLodSock, identifier.get(), server->PortNumber) == 0) return OSCLT_ERR_SUCCESS;
  OSCLT_LOG_LIBRARY_ERROR(context, interface->pLodSock,
                          "Connect to LodOverFC Interface failed. ErrorCode: %#X, ErrorString: %s");
  // The code is masked to 16 bits, as when the socket was opened, before it is mapped to a client
  // status.
  const uint32_t code = static_cast<uint32_t>(lodestar_get_error(interface->pLodSock)) & 0xFFFF;
  return osCltRelOps_map_lofc_err_to_osclt_err(code, OSCLT_ERR_SERVER_OFFLINE);
}

// The socket pointer is cleared only when the library reports a successful close.
int32_t osCltFc_Disconnect(LogContextType* context, InterfaceContext* interface) {
  if (lodestar_close(interface->pLodSock) != 0) {
    OSCLT_LOG_ERROR(context, "Attempt to close LodOverFC Interface failed.");
    return -1;
  }
  interface->pLodSock = nullptr;
  return 0;
}

// Makes one library call and returns its result as it is. That may be less than length, and
// osCltTcp_Send loops over the rest; a negative result is logged here, so callers need not log it
// again.
int osCltFc_Send(LogContextType* context, InterfaceContext* interface, const uint8_t* buffer, uint32_t length) {
  int result = lodestar_send(interface->pLodSock, buffer, length);
  if (result < 0) {
    OSCLT_LOG_LIBRARY_ERROR(context, interface->pLodSock,
                            "Attempt to send via LodOverFC Interface failed. ErrorCode: %#X, ErrorString: %s.");
    OSCLT_LOG_GOTO(context, result);
  }
  return result;
}

int osCltFc_Read(LogContextType* context, InterfaceContext* interface, uint8_t* buffer, uint32_t length) {
  // The wait is bounded by a fixed limit in seconds; the poll timeout in the session options has
  // no effect on Fibre Channel reads.
  int result = lodestar_recv(interface->pLodSock, buffer, length, 0, OSCLT_FC_TIME_LIMIT_SECONDS);
  if (result < 0) {
    OSCLT_LOG_LIBRARY_ERROR(context, interface->pLodSock,
                            "Attempt to receive via LodOverFC Interface failed. ErrorCode: %#X, ErrorString: %s.");
    OSCLT_LOG_GOTO(context, result);
  }
  return result;
}

// Frees a context that never reached the caller, or that the caller gives up.
void freeInterface(InterfaceContext** interface, InterfaceContext* owned) {
  // The validity mark goes before the memory does. The handle may be null, for a context that was
  // not yet published to the caller.
  osCltTbl_CleanTubeLogContext(&owned->LogContext);
  std::free(owned);
  if (interface) *interface = nullptr;
}

// Reports a failed option and nothing more, so the connection goes on without it. It reads errno,
// so no other call may come between setsockopt and this one.
void logSocketOption(LogContextType* context, bool failed, const char* name, const char* family, const char* address,
                     uint16_t port, int fd) {
  if (failed)
    OSCLT_LOG_ERROR(context,
                    "Error adding %s socket option to client socket to %s server address %s, port %d. Fd : %d. "
                    "Errno : %d.",
                    name, family, address, port, fd, errno);
}

// Returns an open descriptor or a negative value. Once the socket exists, each failure path closes
// it, and connected is written only when everything has succeeded.
int32_t connectTcp(LogContextType* context, const AddressPortType* server, const std::string& address,
                   const SessionOptionsType* options, AddressPortType* connected) {
  const char* text = address.c_str();
  const uint16_t port = server->PortNumber;
  // A 16-bit port has at most five digits, so eight bytes are enough.
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  OSCLT_LOG_DEBUG(context, "Server Address : %s, len : %u, port : %d.", text, server->Address.StringSize, port);

  addrinfo hints{};
  // Either family is accepted; the stream type keeps the resolver from listing the same address
  // again for other socket types.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  int resolved = getaddrinfo(text, service, &hints, &raw);
  // Takes ownership at once, so every return below frees the list. The reference to the first
  // result points into it, so the list must live until the numeric address has been written.
  AddrInfoList list(raw);
  if (resolved != 0 || !list) {
    OSCLT_LOG_ERROR(context, "Unable to resolve Server Address : %s, port : %d, error : %d.", text, port, resolved);
    return -1;
  }
  // The first result only: a host with several addresses is reached through that one.
  const addrinfo& first = *list;
  const char* family = familyName(first.ai_family);
  OSCLT_LOG_DEBUG(context, "Resolved server address : %s, port : %d, to protocol family : %s (%d).", text, port, family,
                  first.ai_family);

  // Setting close-on-exec while creating the socket leaves no moment in which a forked child could
  // inherit it across an exec.
  int fd = socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC, first.ai_protocol);
  if (fd < 0) {
    OSCLT_LOG_ERROR(context, "Error creating client socket for %s family, address : %s, port : %d, errno : %d.",
                    family, text, port, errno);
    return -1;
  }
  const uint32_t retries = options ? options->SocketConnectRetries : 0;
  // Has to be set before connect, because it limits how often the opening SYN is sent again.
  if (retries != 0) {
    const int value = static_cast<int>(retries);
    if (setsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &value, sizeof value) != 0)
      logSocketOption(context, true, "TCP_SYNCNT", family, text, port, fd);
    else
      OSCLT_LOG_INFO(context,
                     "Added TCP_SYNCNT socket option to client socket to %s server address %s, port %d. Fd : %d. "
                     "Retries : %d.",
                     family, text, port, fd, value);
  }
  int connectResult = connect(fd, first.ai_addr, first.ai_addrlen);
  if (connectResult != 0 && errno == EINTR) {
    // An interrupted connect goes on in the background: wait for its outcome.
    pollfd waiter{fd, POLLOUT, 0};
    int ready;
    do ready = poll(&waiter, 1, -1);
    while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    // Being writable only says that the attempt has ended; SO_ERROR tells how. A refused
    // connection leaves ECONNREFUSED there, and it is moved to errno for the log line below.
    if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
      connectResult = 0;
    else if (error != 0)
      errno = error;
  }
  if (connectResult != 0) {
    OSCLT_LOG_ERROR(context, "Error connecting client socket to %s server address %s, port %d. Errno : %d.", family,
                    text, port, errno);
    close(fd);
    return -1;
  }
  OSCLT_LOG_DEBUG(context, "Connected client socket to %s server address %s, port %d.", family, text, port);

  // TCP_NODELAY sends small frames without waiting for earlier data to be acknowledged;
  // SO_KEEPALIVE lets the system notice a peer that vanished while the link was idle.
  const int on = 1;
  logSocketOption(context, setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0, "TCP_NODELAY", family, text,
                  port, fd);
  logSocketOption(context, setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0, "SO_KEEPALIVE", family,
                  text, port, fd);
  const uint32_t timeout = options ? options->SocketSndRcvTimeoutMilliseconds : 0;
  if (timeout != 0) {
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000, logged as
    // 2.500000. It is set after connect, so it does not bound the connecting itself.
    const timeval value{static_cast<time_t>(timeout / 1000), static_cast<suseconds_t>((timeout % 1000) * 1000)};
    const struct {
      int option;
      const char* name;
    } timeouts[] = {{SO_SNDTIMEO, "SO_SNDTIMEO"}, {SO_RCVTIMEO, "SO_RCVTIMEO"}};
    for (const auto& t : timeouts) {
      if (setsockopt(fd, SOL_SOCKET, t.option, &value, sizeof value) != 0)
        logSocketOption(context, true, t.name, family, text, port, fd);
      else
        OSCLT_LOG_INFO(context,
                       "Added %s socket option to client socket to %s server address %s, port %d. Fd : %d. "
                       "Timeout : %u.%06u secs.",
                       t.name, family, text, port, fd, static_cast<unsigned>(value.tv_sec),
                       static_cast<unsigned>(value.tv_usec));
    }
  }

  // INET6_ADDRSTRLEN is the longer of the two families' text sizes, so it fits an IPv4 address as
  // well.
  char peer[INET6_ADDRSTRLEN] = {};
  if (numericAddress(context, first.ai_addr, peer, sizeof peer) != OSCLT_ERR_SUCCESS) {
    close(fd);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // The caller gets the numeric address actually used, even when it passed a host name.
  setAddressText(connected->Address, peer);
  connected->PortNumber = port;
  return fd;
}

}  // namespace

// Returns the descriptor for TCP and 0 for Fibre Channel, where the link lives in the interface
// context alone. Every failure after the handle check leaves the caller's handle null, so there is
// nothing to free.
int32_t osCltTcp_Connect(LogContextType* context, const AddressPortType* server, const SessionOptionsType* options,
                         InterfaceContext** interface, AddressPortType* connected) {
  if (!server) {
    OSCLT_LOG_ERROR(context, "Received NULL server address input.");
    return -1;
  }
  if (!interface) {
    OSCLT_LOG_ERROR(context, "Received NULL interface handle pointer.");
    return -1;
  }
  *interface = nullptr;
  if (!connected) {
    OSCLT_LOG_ERROR(context, "Received NULL resolved server address pointer");
    return -1;
  }
  const std::optional<std::string> address = addressText(server->Address);
  // Zeroed memory gives the context a null library socket and an invalid log context until they
  // are set. It comes from calloc, so freeInterface must use free.
  auto* owned = static_cast<InterfaceContext*>(std::calloc(1, sizeof(InterfaceContext)));
  if (!owned) {
    OSCLT_LOG_ERROR(context, "Unable to allocate memory for the Connection Interface Context.");
    return -1;
  }
  // A null context is refused only here; the log calls before and after still work, because a null
  // context sends their lines to the system log.
  if (!context || !address) {
    OSCLT_LOG_ERROR(context, "Unable to initialise the Interface Context: servAddr: %s return: %d",
                    address ? address->c_str() : "", -1);
    freeInterface(nullptr, owned);
    return fail<int32_t>(context, -1);
  }
  OSCLT_LOG_INFO(context, "LODESTAR_OVER_FIBRE_CHANNEL = %u.\n", 1u);

  // The address text alone picks the transport; the session options play no part in it.
  if (osCltRelOps_IsFibreInterface(address->c_str())) {
    ErrorNum status = osCltTcpPrv_InitialiseInterfaceContext(context, server, owned);
    if (status != OSCLT_ERR_SUCCESS) {
      osCltTbl_CleanTubeLogContext(&owned->LogContext);
      OSCLT_LOG_ERROR(context, "Unable to initialise the Interface Context: servAddr: %s return: %d",
                      address->c_str(), status);
      // A caller reads zero or more as success, so a positive status from the set-up is turned
      // into -1.
      if (status > 0) status = -1;
      freeInterface(nullptr, owned);
      return fail(context, status);
    }
    *interface = owned;
    status = osCltFc_Connect(context, owned, server);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_ERROR(context, "Unable to connect to the server: servAddr: %s return: %d", address->c_str(), status);
      // The library socket was given a pointer to the log context inside owned, so it is closed
      // before that memory is freed.
      osCltFc_Disconnect(context, owned);
      freeInterface(interface, owned);
      return fail(context, status);
    }
    *connected = *server;
    return 0;
  }

  // For TCP only the transport is recorded; the descriptor goes back as the return value, and the
  // caller passes it to each later call.
  owned->InterfaceType = OSCLT_INTERFACE_TYPE_TCP;
  *interface = owned;
  const int32_t fd = connectTcp(context, server, *address, options, connected);
  if (fd < 0) {
    freeInterface(interface, owned);
    return fail(context, fd);
  }
  return fd;
}

namespace {

// Checks shared by send and read; true when the call may go on.
bool checkTransferArguments(LogContextType* context, const void* buffer, InterfaceContext** interface) {
  // The log lines are written here, so send and read only have to return -1.
  if (!buffer) {
    OSCLT_LOG_FAIL(context, -1, "Received NULL data buffer.");
    return false;
  }
  if (!interface) {
    OSCLT_LOG_ERROR(context, "Received NULL interface handle pointer.");
    return false;
  }
  if (!*interface) {
    OSCLT_LOG_ERROR(context, "Received NULL interface context pointer.");
    return false;
  }
  return true;
}

// Uses the monotonic clock, so setting the system time cannot stretch or cut a wait. 5 seconds and
// 250000000 nanoseconds give 5250.
uint64_t monotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Waits until the socket is readable; a signal does not shorten the wait.
// 0, or -1 with errno set (ETIMEDOUT on time-out).
int waitReadable(int socket, uint32_t timeoutMilliseconds) {
  // poll() skips a negative descriptor and would wait out the whole timeout
  // for a link another thread has already disconnected.
  if (socket < 0) {
    errno = EBADF;
    return -1;
  }
  pollfd waiter{socket, POLLIN, 0};
  // Fixed once, so that a wait resumed after a signal covers only the remainder: with a timeout of
  // 1000, a signal after 300 leaves 700.
  const uint64_t deadline = monotonicMilliseconds() + timeoutMilliseconds;
  for (;;) {
    // A timeout of 0 keeps -1, which makes poll wait without limit.
    int wait = -1;
    if (timeoutMilliseconds != 0) {
      const uint64_t now = monotonicMilliseconds();
      // Past the deadline the wait is 0, one last look without blocking; subtracting would wrap
      // around in unsigned arithmetic.
      wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    }
    const int ready = poll(&waiter, 1, wait);
    // An error or a hang-up also counts as ready here; the recv that follows reports it.
    if (ready > 0) return 0;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (errno != EINTR) return -1;
  }
}

// Without a statistics context this does nothing and succeeds. Otherwise the timer is stopped
// first, so the elapsed time covers just the transfer.
ErrorNum reportIncrement(ClientStatsContext* statistics, bool sending, uint64_t bytes, TimerType& timer) {
  if (!statistics) return OSCLT_ERR_SUCCESS;
  osCltTim_StopTimer(&timer);
  ClientThroughputStatistics delta;
  addThroughput(delta, sending, bytes, osCltTim_GetElapsedTimeInMicroseconds(&timer));
  return osCltStats_SafeIncStats(statistics, &delta);
}

}  // namespace

// Sends the whole buffer or fails. An error after part of it went out does not tell how much was
// sent, so the caller cannot resume the frame. A length of 0 sends nothing and returns 0.
int64_t osCltTcp_Send(LogContextType* context, InterfaceContext** interface, int socket, const uint8_t* buffer,
                      uint64_t length, ClientStatsContext* statistics, TransportStatisticsType* transportStatistics) {
  if (!checkTransferArguments(context, buffer, interface)) return -1;
  InterfaceContext* link = *interface;
  TimerType frameTimer;
  osCltTim_StartTimer(&frameTimer);
  OSCLT_LOG_DEBUG(context, "Expecting to send a total of %d bytes.", static_cast<int>(length));
  uint64_t sent = 0;
  while (sent < length) {
    // The last increment takes what is left: a length of two and a half increments makes three
    // passes.
    const uint64_t increment = std::min(length - sent, OSCLT_TCP_SEND_INCREMENT);
    OSCLT_LOG_DEBUG(context, "Attempting to send an increment of %d bytes.", static_cast<int>(increment));
    TimerType timer;
    osCltTim_StartTimer(&timer);
    // A short send is continued from where it stopped; the increment counts once.
    for (uint64_t done = 0; done < increment;) {
      // If 600 bytes of an increment of 1000 were taken, the next call starts 600 further on and
      // asks for 400.
      const uint8_t* from = buffer + sent + done;
      const uint64_t rest = increment - done;
      int64_t result;
      if (link->InterfaceType == OSCLT_INTERFACE_TYPE_FC) {
        result = osCltFc_Send(context, link, from, static_cast<uint32_t>(rest));
        // Already logged by osCltFc_Send; the library's own negative code goes to the caller
        // instead of -1.
        if (result < 0) return result;
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would by default end the whole process.
        result = send(socket, from, rest, MSG_NOSIGNAL);
        if (result < 0 && errno == EINTR) continue;
      }
      // Zero counts as a failure too, since the loop would make no progress on it.
      if (result <= 0) {
        OSCLT_LOG_FAIL(context, -1, "Error sending on socket: %d. Errno : %d.", socket, errno);
        return -1;
      }
      OSCLT_LOG_DEBUG(context, "Sent an increment of %d bytes.", static_cast<int>(result));
      done += static_cast<uint64_t>(result);
    }
    // Grows by whole increments only, so it equals length when the loop ends.
    sent += increment;
    // A failed counter update ends the send with -1 although the increment has already gone out.
    if (reportIncrement(statistics, true, increment, timer) != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(context, -1, "Error incrementing stats counters");
      return -1;
    }
  }
  OSCLT_LOG_DEBUG(context, "Sent a total of %d bytes.", static_cast<int>(sent));
  osCltTim_StopTimer(&frameTimer);
  // Adds to the caller's total over many frames; a failed send returns earlier and adds nothing.
  if (transportStatistics) transportStatistics->TotalFrameSendTime += osCltTim_GetElapsedTimeInMicroseconds(&frameTimer);
  return static_cast<int64_t>(sent);
}

// Fills the buffer with exactly length bytes or fails; bytes that arrived before a failure are not
// reported.
int64_t osCltTcp_Read(LogContextType* context, InterfaceContext** interface, int socket, uint8_t* buffer,
                      uint64_t length, ClientStatsContext* statistics, TransportStatisticsType* transportStatistics,
                      const SessionOptionsType* options) {
  if (!checkTransferArguments(context, buffer, interface)) return -1;
  InterfaceContext* link = *interface;
  // The poll timeout covers only the wait for the first bytes. Once the frame has begun, a stall
  // is bounded by the socket's receive timeout, if one was set.
  if (link->InterfaceType == OSCLT_INTERFACE_TYPE_TCP &&
      waitReadable(socket, options ? options->SocketPollTimeoutMilliseconds : 0) != 0) {
    OSCLT_LOG_FAIL(context, -1, "Error receiving on socket: %d. Errno : %d.", socket, errno);
    return -1;
  }
  // Started after the wait, so idle time before the frame arrives does not count as receive time.
  TimerType frameTimer;
  osCltTim_StartTimer(&frameTimer);
  OSCLT_LOG_DEBUG(context, "Expecting to read a total of %d bytes.", static_cast<int>(length));
  uint64_t received = 0;
  while (received < length) {
    const uint64_t increment = std::min(length - received, OSCLT_TCP_RECEIVE_INCREMENT);
    OSCLT_LOG_DEBUG(context, "Attempting to read an increment of %d bytes.", static_cast<int>(increment));
    TimerType timer;
    osCltTim_StartTimer(&timer);
    for (uint64_t done = 0; done < increment;) {
      uint8_t* to = buffer + received + done;
      const uint64_t rest = increment - done;
      int64_t result;
      if (link->InterfaceType == OSCLT_INTERFACE_TYPE_FC) {
        result = osCltFc_Read(context, link, to, static_cast<uint32_t>(rest));
        if (result < 0) return result;
      } else {
        result = recv(socket, to, rest, 0);
        if (result < 0 && errno == EINTR) continue;
        // An expired receive timeout of the socket also ends up here, as EAGAIN.
        if (result < 0) {
          OSCLT_LOG_FAIL(context, -1, "Error receiving on socket: %d. Errno : %d.", socket, errno);
          return -1;
        }
      }
      OSCLT_LOG_DEBUG(context, "Received an increment of %d bytes.", static_cast<int>(result));
      // On TCP, recv gives 0 when the peer has closed its side. The frame is still incomplete at
      // this point, so that is a failure.
      if (result == 0) {
        OSCLT_LOG_FAIL(context, -1, "connection closed by peer, Socket: %d", socket);
        return -1;
      }
      done += static_cast<uint64_t>(result);
    }
    received += increment;
    if (reportIncrement(statistics, false, increment, timer) != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(context, -1, "Error incrementing stats counters");
      return -1;
    }
  }
  OSCLT_LOG_DEBUG(context, "Read a total of %d bytes.", static_cast<int>(received));
  osCltTim_StopTimer(&frameTimer);
  if (transportStatistics)
    transportStatistics->TotalFrameReceiveTime += osCltTim_GetElapsedTimeInMicroseconds(&frameTimer);
  return static_cast<int64_t>(received);
}

// Ends the traffic but keeps the descriptor open: a thread blocked on the socket wakes up, and the
// number cannot be reused until osCltTcp_Release closes it. Returns 1 for Fibre Channel, where
// nothing is done, and 0 for TCP even if the shutdown failed.
int32_t osCltTcp_Shutdown(LogContextType* context, InterfaceContext* const* interface, int socket) {
  if (interface && *interface && (*interface)->InterfaceType == OSCLT_INTERFACE_TYPE_FC) return 1;
  const int status = shutdown(socket, SHUT_RDWR);
  if (status != 0)
    OSCLT_LOG_ERROR(context, "Error %d (errno : %d) shutting down socket : %d", status, errno, socket);
  return 0;
}

// The closing half that follows osCltTcp_Shutdown. The context is freed and the handle cleared
// even if close fails, so it must not run while another thread still uses the link.
int32_t osCltTcp_Release(LogContextType* context, InterfaceContext** interface, int socket) {
  int32_t result = 0;
  if (close(socket) != 0) {
    OSCLT_LOG_ERROR(context, "Error %d (errno : %d) closing socket : %d", -1, errno, socket);
    result = -1;
  }
  if (interface && *interface) freeInterface(interface, *interface);
  return result;
}

// Does the whole ending in one call. A failing step is logged and makes the result -1, but the
// later steps still run.
int32_t osCltTcp_Disconnect(LogContextType* context, InterfaceContext** interface, int socket) {
  if (!interface) {
    OSCLT_LOG_ERROR(context, "Received NULL interface handle pointer.");
    return -1;
  }
  InterfaceContext* link = *interface;
  if (!link) {
    OSCLT_LOG_ERROR(context, "Received NULL interface context pointer.");
    return -1;
  }
  int32_t result = 0;
  if (link->InterfaceType == OSCLT_INTERFACE_TYPE_FC) {
    const int32_t status = osCltFc_Disconnect(context, link);
    if (status != 0) {
      OSCLT_LOG_ERROR(context, "Unable to disconnect from the server: Call Status: %d", status);
      result = -1;
    }
  } else {
    // This fails, for instance, when the connection is already gone; the descriptor is closed all
    // the same so that it does not leak.
    int status = shutdown(socket, SHUT_RDWR);
    if (status != 0) {
      OSCLT_LOG_ERROR(context, "Error %d (errno : %d) shutting down socket : %d", status, errno, socket);
      result = -1;
    }
    status = close(socket);
    if (status != 0) {
      OSCLT_LOG_ERROR(context, "Error %d (errno : %d) closing socket : %d", status, errno, socket);
      result = -1;
    }
  }
  // Reached whatever the steps above returned, so the caller must not use the link again even
  // after -1.
  freeInterface(interface, link);
  return result;
}

// Writes only the address part of resolved; its port number is left as it was.
ErrorNum osCltTcp_ResolveAddress(LogContextType* context, const AddressPortType* address, uint32_t addressFormat,
                                 AddressPortType* resolved) {
  if (!context) return -1;
  if (!address) {
    OSCLT_LOG_ERROR(context, "pAddressIn is NULL.");
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  if (!resolved) {
    OSCLT_LOG_ERROR(context, "pResolvedAddress is NULL.");
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  const std::optional<std::string> text = addressText(address->Address);
  if (!text) return fail(context, OSCLT_ERR_INVALID_ADDRESS);
  // A Fibre Channel identifier has no IP address, so it is refused before it reaches the resolver.
  if (osCltRelOps_IsFibreInterface(text->c_str())) {
    OSCLT_LOG_ERROR(context, "Address passed in for resolving (%s) is a LOFC address.", text->c_str());
    return fail(context, OSCLT_ERR_INVALID_ADDRESS);
  }
  if (addressFormat != OSCLT_ADDRESS_FORMAT_IPV4 && addressFormat != OSCLT_ADDRESS_FORMAT_IPV6) {
    OSCLT_LOG_ERROR(context, "Invalid addressFormat value (%d).", static_cast<int>(addressFormat));
    return fail(context, OSCLT_ERR_INVALID_ADDRESS);
  }
  addrinfo hints{};
  // The resolver is held to the requested family, so a numeric address of the other family fails
  // instead of being converted.
  hints.ai_family = addressFormat == OSCLT_ADDRESS_FORMAT_IPV4 ? AF_INET : AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const int status = getaddrinfo(text->c_str(), nullptr, &hints, &raw);
  AddrInfoList list(raw);
  if (status != 0 || !list) {
    OSCLT_LOG_ERROR(context, "Unable to resolve Server Address : %s, error : %d.", text->c_str(), status);
    return fail(context, -1);
  }
  OSCLT_LOG_DEBUG(context, "Resolved server address : %s, to protocol family : %s (%d).", text->c_str(),
                  familyName(list->ai_family), list->ai_family);
  char numeric[INET6_ADDRSTRLEN] = {};
  // As in connecting, the first result is the one that counts.
  if (numericAddress(context, list->ai_addr, numeric, sizeof numeric) != OSCLT_ERR_SUCCESS)
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  setAddressText(resolved->Address, numeric);
  return OSCLT_ERR_SUCCESS;
}

// Classifies by the text alone and does not ask the resolver. Whatever matches no other form is
// called a host name, including an empty address or one without a terminator.
ErrorNum osCltTcp_GetAddressType(LogContextType* context, const AddressPortType* address,
                                 uint32_t* addressFormat) {
  if (!address) {
    OSCLT_LOG_ERROR(context, "Received NULL pointer for pAddress.");
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  if (!addressFormat) {
    OSCLT_LOG_ERROR(context, "Received NULL pointer for pAddressFormatType.");
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  const std::optional<std::string> text = addressText(address->Address);
  // Large enough for either family, since an IPv4 address needs 4 of its 16 bytes; the converted
  // value itself is not used.
  in6_addr scratch{};
  // Leaving the terminator out of the count makes this a prefix test. It reads at most five bytes,
  // so it works on the raw field even if that is not terminated.
  if (std::strncmp(address->Address.String, kLofcPrefix, sizeof kLofcPrefix - 1) == 0)
    *addressFormat = OSCLT_ADDRESS_FORMAT_LOFC;
  else if (text && inet_pton(AF_INET, text->c_str(), &scratch) == 1)
    *addressFormat = OSCLT_ADDRESS_FORMAT_IPV4;
  else if (text && inet_pton(AF_INET6, text->c_str(), &scratch) == 1)
    *addressFormat = OSCLT_ADDRESS_FORMAT_IPV6;
  else
    *addressFormat = OSCLT_ADDRESS_FORMAT_HOST_NAME;
  return OSCLT_ERR_SUCCESS;
}
