// The Fibre Channel socket library for a machine on which no Lodestar over
// Fibre Channel device can be reached: every socket is created with the
// "No LoFC devices discovered" error, nothing connects, discovery finds no
// target. The calls keep the library's contract so the client's error paths
// work unchanged.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lofc/lodestar.h"

// Implements the socket calls as a state holder with no transport behind it: creation checks its
// parameters and stores an error, and later calls report from that stored error instead of doing
// any I/O. The caller owns the heap-allocated socket from lodestar_socket until lodestar_close
// frees it. Calls that take a socket and depend on its state first check its tag, then mostly use
// its mutex around the fields they touch. Codes read with lodestar_get_error become readable
// through lodestar_error_text. The log function is shared by the whole process, while log level
// and context belong to each socket.
struct lodsock {
  // Holds kSocketTag from accepted creation until close; valid() relies on it.
  uint32_t tag;
  pthread_mutex_t mutex;
  uint32_t options;
  int log_level;
  // Passed back to the log function; while it is null, lines go to stdout even if a function is
  // installed.
  void* log_context;
  uint32_t domain;
  uint32_t type;
  uint16_t listen_port;
  // Zero means no error. Reading it through lodestar_get_error does not clear it.
  uint16_t error;
};

namespace {

constexpr uint32_t kSocketTag = 0xCA450C80u;
// Negative, so it can't be confused with a stored 16-bit error, yet lodestar_error_text cuts it to
// 0x8002 and finds "Invalid Socket Handle".
constexpr int kInvalidSocket = -32766;  // low 16 bits: 0x8002
lodestar_log_function g_logFunction = nullptr;

struct ErrorText {
  uint16_t code;
  const char* text;
};
// Searched from start to end with the last match winning, so each code must stay unique. An entry
// here also takes precedence over the system error families below.
constexpr ErrorText kErrorTexts[] = {
    {0x0000, "Success"},
    {0x2500, "Unsupported LUN"},
    {0x8002, "Invalid Socket Handle"},
    {0x8003, "Already Connected"},
    {0x8004, "Target Not Available"},
    {0x8005, "Bad Parameter"},
    {0x8006, "Connection Failed"},
    {0x8007, "Driver Error"},
    {0x8008, "Target alias is not unique"},
    {0x8009, "An incorrect number of bytes was received"},
    {0x800A, "Connection Failed (Excessive Retries)"},
    {0x800B, "Connect Attempt Failed (no target lock)"},
    {0x800C, "Connect Attempt Failed (no device lock)"},
    {0x800E, "Lodestar socket mutex init failed"},
    {0x800F, "malloc() failed during Discovery"},
    {0x8010, "malloc() failed during port add"},
    {0x8011, "Initialise lock failed during port add"},
    {0x8012, "Port had previous comms errors"},
    {0x8014, "Bad protocol version reported by port"},
    {0x8015, "Data returned by connect request too small"},
    {0x8016, "Initiator mode not enabled for server LoFC"},
    {0x8017, "No reciprocal connect information available"},
    {0x8018, "The target device is not LoFCCopy capable"},
    {0x8019, "No LoFC devices discovered"},
    {0xCA01, "No Connection"},
    {0xCA02, "Reconnection Failed"},
    {0xCA03, "Connection Refused"},
    {0xCA04, "Connection Closed"},
    {0xCA05, "Link Down"},
    {0xCA06, "Out Of Resources"},
    {0xCA07, "Connection Not Established"},
    {0xCA08, "Target Generated Error"},
    {0xCA09, "Timeout"},
    {0xCA0A, "CRC Error"},
    {0xCA0B, "Switch Port Request"},
    {0xCA0C, "Window Is Full"},
    {0xCA0D, "Resend Packet (Target is low on memory)"},
    {0xCA0E, "Window has changed"},
    {0xCA0F, "Unsupported Version"},
    {0xCA10, "Target is low on memory"},
    {0xCA11, "Target's TX queue limit reached"},
    {0xCA12, "Target is requesting client to resend data"},
    {0xCA13, "Bad use/sequencing of tx reciprocal_connect"},
    {0xCA14, "Zero sense with CheckCond. HyperV LIS bug?"},
};

// A higher level is more detailed: with log_level 1, a level 3 line is dropped. No newline is
// added, so each text must bring its own.
void lodlog(const lodsock* sock, uint32_t level, const char* line) {
  if (!sock || static_cast<int>(level) > sock->log_level) return;
  if (g_logFunction && sock->log_context)
    g_logFunction(sock->log_context, line, level);
  else
    std::fputs(line, stdout);
}

bool valid(const lodsock* sock) { return sock && sock->tag == kSocketTag; }

// The library's texts carry the system error's text for these families.
const char* systemErrorFormat(uint16_t family) {
  switch (family) {
    case 0x82: return "Error opening device file directory = %d (%s)";
    case 0x83: return "readdir_r() reported errno %d (%s) whilst scanning for device files";
    case 0x86: return "Lock error reported errno %d (%s) ... all devices in use ?";
    default: return nullptr;
  }
}

}  // namespace

extern "C" {

lodsock* lodestar_socket(int domain, int type, int protocol, void* log_context, int log_level) {
  auto* sock = static_cast<lodsock*>(std::calloc(1, sizeof(lodsock)));
  if (!sock) return nullptr;
  // Set before the parameter checks because lodlog needs both to report a refusal.
  sock->log_level = log_level;
  sock->log_context = log_context;
  const char* refusal = domain != 2 && domain != 10 ? "lodestar_socket: Unsupported domain parameter\n"
                        : type != 1                 ? "lodestar_socket: Unsupported type parameter\n"
                        : protocol != 0             ? "lodestar_socket: Unsupported protocol parameter\n"
                                                    : nullptr;
  if (refusal) {
    lodlog(sock, 1, refusal);
    std::free(sock);
    return nullptr;
  }
  // Only an accepted socket gets the tag; a refused one has already been freed and null returned.
  sock->tag = kSocketTag;
  sock->domain = static_cast<uint32_t>(domain);
  sock->type = 1;
  if (pthread_mutex_init(&sock->mutex, nullptr) != 0) {
    lodlog(sock, 1, "lodestar_socket: lodestar_mutex_init reported error\n");
    sock->error = 0x800E;
    return sock;
  }
  // No device is reachable from this build: report it the way a scan that
  // found nothing does.
  sock->error = LODESTAR_NO_DEVICES_DISCOVERED;
  lodlog(sock, 3, "Reporting LODESTAR_NO_DEVICES_DISCOVERED\n");
  return sock;
}

int lodestar_connect(lodsock* sock, const char* identifier, uint16_t listen_port) {
  if (!valid(sock)) return -1;
  // An identifier of 255 characters still passes, 256 is refused. It is only checked, not kept.
  if (!identifier || std::strlen(identifier) > 255) {
    sock->error = LODESTAR_BAD_PARAMETER;
    return -1;
  }
  pthread_mutex_lock(&sock->mutex);
  sock->listen_port = listen_port;
  sock->error = LODESTAR_NO_DEVICES_DISCOVERED;
  pthread_mutex_unlock(&sock->mutex);
  return -1;
}

// Never connected: -1 while the error field holds an error, else 0.
int lodestar_send(lodsock* sock, const void*, uint32_t length) {
  if (!valid(sock)) return -1;
  // An empty transfer succeeds even while an error is stored.
  if (length == 0) return 0;
  pthread_mutex_lock(&sock->mutex);
  int result = sock->error != 0 ? -1 : 0;
  pthread_mutex_unlock(&sock->mutex);
  return result;
}

// Shares the send path because the outcome depends only on the length and the stored error; the
// buffer is left untouched.
int lodestar_recv(lodsock* sock, void* buffer, uint32_t length, int, uint32_t) {
  return lodestar_send(sock, buffer, length);
}

// The memory is freed even when destroying the mutex fails, so the handle is dead after -1 from
// that step too. No lock is taken: the caller must make sure no other thread is still using the
// socket.
int lodestar_close(lodsock* sock) {
  if (!valid(sock)) return -1;
  sock->error = 0;
  sock->tag = 0;
  int result = pthread_mutex_destroy(&sock->mutex) == 0 ? 0 : -1;
  std::free(sock);
  return result;
}

int lodestar_get_error(lodsock* sock) {
  if (!valid(sock)) return kInvalidSocket;
  pthread_mutex_lock(&sock->mutex);
  int error = sock->error;
  pthread_mutex_unlock(&sock->mutex);
  return error;
}

char* lodestar_error_text(int code, char* buffer, size_t size) {
  // Sizes 0 and 1 are turned away because the final copy passes size - 1, which would wrap around
  // or leave no room for the terminator.
  if (!buffer || size < 2) return buffer;
  const uint16_t value = static_cast<uint16_t>(code);
  char text[200];
  const char* fixed = nullptr;
  for (const ErrorText& entry : kErrorTexts)
    if (entry.code == value) fixed = entry.text;
  // For example, 0x820D matches no fixed text; its family 0x82 picks the directory format and its
  // low byte gives errno 13.
  const char* format = systemErrorFormat(static_cast<uint16_t>(value >> 8));
  if (fixed) {
    std::snprintf(text, sizeof text, "%s", fixed);
  } else if (format) {
    char scratch[100];
    const int number = value & 0xFF;
    const char* reason = strerror_r(number, scratch, sizeof scratch);  // GNU form: may not use scratch
    std::snprintf(text, sizeof text, format, number, reason);
  } else {
    std::snprintf(text, sizeof text, "Unknown error %04X", value);
  }
  // The last byte of the buffer stays unused: a size of 8 yields at most 6 characters and the
  // terminator.
  std::snprintf(buffer, size - 1, "%s", text);
  return buffer;
}

char* lodestar_version(char* buffer, size_t size) {
  // Unlike lodestar_error_text, a buffer that is too small gives null rather than the buffer back.
  if (!buffer || size < LODESTAR_VERSION_TEXT_SIZE) return nullptr;
  std::snprintf(buffer, size, "LoFC:lodestar_version: Library Version : %u.%u.%u", 1u, 42u, 4u);
  return buffer;
}

// Passing null returns logging to stdout. The pointer is stored without a lock, so install it
// before other threads use sockets.
void lodestar_setlogfunc(lodestar_log_function function) { g_logFunction = function; }

uint32_t lodestar_get_timeout_count(lodsock* sock) {
  (void)sock;
  return 0;
}

uint32_t lodestar_modify_options(lodsock* sock, uint32_t set_bits, uint32_t clear_bits) {
  if (!valid(sock)) return 0;
  pthread_mutex_lock(&sock->mutex);
  const uint32_t old = sock->options;
  // Clearing comes first, so a bit in both masks ends up set: options 6 with set 1 and clear 3
  // become 5, and 6 is returned. Two zero masks just read the options.
  sock->options = (old & ~clear_bits) | set_bits;
  pthread_mutex_unlock(&sock->mutex);
  return old;
}

int lodestar_scsi_exec(lodsock* sock, const uint8_t*, uint32_t, void*, uint32_t) {
  // The log settings live in the socket, so an invalid one fails silently.
  if (valid(sock)) lodlog(sock, 1, "LoFC:lodestar_scsi_exec: Attempted with no connection\n");
  return -1;
}

int lodestar_discover_servers(const char*, int, lofc_lib_server_record*, void*, int) {
  // The code comes back negated and must be negated again before lodestar_error_text can match it.
  // No argument is read and no record is written.
  return -LODESTAR_NO_DEVICES_DISCOVERED;
}

int lodestar_discover_servers_extended(const char*, int, lofc_lib_server_record*, void*, int) {
  return -LODESTAR_NO_DEVICES_DISCOVERED;
}

}  // extern "C"
