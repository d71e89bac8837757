// The socket interface of the Fibre Channel library: creating a socket (with
// the targets of the discovery cache or of a fresh device scan), connecting,
// closing, error texts and the discovery listing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lofc/LofcInternal.h"

namespace {

// lodestar_error_text keeps only the low 16 bits, so this value can be passed to it as it is and
// gives "Invalid Socket Handle".
constexpr int kInvalidSocket = -32766;  // low 16 bits: 0x8002

struct ErrorText {
  uint16_t code;
  const char* text;
};
// Complete codes with a fixed text. The lookup runs through the whole table, so the order is free,
// but if a code were listed twice the last entry would be used.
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

// Families whose low byte is a system error number or a driver status.
struct FamilyText {
  uint8_t family;
  // Chooses the source of the text for the low byte: strerror_r if true, the driver status table
  // if false. Each format must take an int followed by a string.
  bool systemError;
  const char* format;
};
// For example, 0x8409 splits into family 0x84 and low byte 9 and reads "SCSI error, driver status
// code = 0x09 (No response from drive during selection)".
constexpr FamilyText kFamilyTexts[] = {
    {0x81, false, "Connect attempt driver status code = 0x%02X (%s)"},
    {0x82, true, "Error opening device file directory = %d (%s)"},
    {0x83, true, "readdir_r() reported errno %d (%s) whilst scanning for device files"},
    {0x84, false, "SCSI error, driver status code = 0x%02X (%s)"},
    {0x85, false, "Failed to create/open device file, driver status code = 0x%02X (%s)"},
    {0x86, true, "Lock error reported errno %d (%s) ... all devices in use ?"},
};

// The tag is set once lodestar_socket has accepted its parameters and is cleared by
// lodestar_close. The test reads through the pointer, so a non-null pointer must still refer to
// existing memory.
bool valid(const lodsock* sock) { return sock && sock->tag == LOFC_SOCKET_TAG; }

// The condition variable may be destroyed only if its initialisation succeeded, which cond_ready
// records. The targets, the device and the mutex have to be dealt with before this call.
void freeSocket(lodsock* sock) {
  if (sock->cond_ready) pthread_cond_destroy(&sock->receive_done);
  delete sock;
}

// Adds a port's device to a record entry in one of two forms: a packed list of names inside the
// entry, or a heap array that also carries the round trip time. The entry must have been zeroed
// before its first device, since both forms start from that state.
void appendDevice(lofc_lib_server_port& entry, const lofc_lib_port* port, bool extended, lodsock* sock) {
  if (!extended) {
    // Counted even if the name no longer fits below, so the count can be higher than the number of
    // names in the list.
    ++entry.device_count;
    size_t used = 0;
    // Steps from name to name until it meets the empty one that ends the list. With "sg1" and
    // "sg2" stored, used goes 0, 4, 8.
    while (used < sizeof entry.device_names && entry.device_names[used] != '\0')
      used += strnlen(entry.device_names + used, sizeof entry.device_names - used) + 1;
    const size_t name = std::strlen(port->device);
    // Needs room for the name, its terminator and the zero that ends the list: a three-letter name
    // at offset 8 takes 13 bytes. A name that doesn't fit is left out whole.
    if (used + name + 2 <= sizeof entry.device_names) {
      std::memcpy(entry.device_names + used, port->device, name + 1);
      entry.device_names[used + name + 1] = '\0';
    }
    return;
  }
  // For the first device the pointer is null and realloc allocates anew. If it fails, the old
  // array and the count stay as they were and only this device is lost.
  auto* grown = static_cast<lofc_lib_device_entry*>(
      std::realloc(entry.devices, (entry.device_count + 1) * sizeof(lofc_lib_device_entry)));
  if (!grown) {
    lodlog(sock, 1, "LoFC:append_device_extended: realloc() failed\n");
    return;
  }
  entry.devices = grown;
  lofc_lib_device_entry& device = grown[entry.device_count];
  // realloc leaves the added element unset, so it is cleared before its fields are filled.
  std::memset(&device, 0, sizeof device);
  lofc_lib_strncpy(device.name, port->device, sizeof device.name);
  device.round_trip_us = port->round_trip;
  ++entry.device_count;
}

// Turns a target's port list into a record, joining ports with the same wwnn and wwpn into one
// entry with several devices. The record is wiped without freeing anything, so device arrays from
// an earlier extended call must be freed before the record is used again.
void fillRecord(lofc_lib_server_record& record, const lofc_lib_target* target, bool extended, lodsock* sock) {
  std::memset(&record, 0, sizeof record);
  record.supported_protocols = target->protocols;
  lofc_lib_strncpy(record.identifier, target->identifier, sizeof record.identifier);
  lofc_lib_strncpy(record.alias, target->alias, sizeof record.alias);
  for (const lofc_lib_port* p = target->ports; p; p = p->next) {
    lofc_lib_server_port* entry = nullptr;
    for (uint8_t i = 0; i < record.port_count && !entry; ++i)
      if (record.ports[i].wwnn == p->wwnn && record.ports[i].wwpn == p->wwpn) entry = &record.ports[i];
    if (entry) {
      lodlog(sock, 4, "%s: Found existing port wwnn=0x%lx wwpn=0x%lx\n", "lofc_lib_discover_servers",
             static_cast<unsigned long>(p->wwnn), static_cast<unsigned long>(p->wwpn));
    } else if (record.port_count == 16) {
      // Goes on to the next port instead of stopping, because a later one may belong to an entry
      // that already exists and can still add its device there.
      lodlog(sock, 4, "%s: Too many ports\n", "lofc_lib_discover_servers");
      continue;
    } else {
      // The peripheral type is that of the first port seen with this pair of names; later ports of
      // the same pair add only their device.
      entry = &record.ports[record.port_count++];
      entry->peripheral_type = p->spdt;
      entry->wwnn = p->wwnn;
      entry->wwpn = p->wwpn;
      lodlog(sock, 4, "%s: Created new port wwnn=0x%lx wwpn=0x%lx NoOfPortsDiscovered=%u\n",
             "lofc_lib_discover_servers", static_cast<unsigned long>(p->wwnn), static_cast<unsigned long>(p->wwpn),
             record.port_count);
    }
    appendDevice(*entry, p, extended, sock);
  }
}

// Creates a temporary socket, because doing so fills the target list, copies the matching targets
// out and closes it again. A null identifier matches every target. The return value is the number
// of matches, not of records written: six matches with a capacity of 4 fill four records and
// return 6. Errors come back as the negated code.
int discoverServers(const char* identifier, int capacity, lofc_lib_server_record* records, void* log_context,
                    int log_level, bool extended) {
  lodsock* sock = lodestar_socket(2, 1, 0, log_context, log_level);
  // Without a socket there is no stored error to read, so the code for an invalid handle is
  // returned, negated like the others.
  if (!sock) return -0x8002;
  lodlog(sock, 3 | LOFC_LOG_API, "%s (identifier=%s, count=%d, level=%d) \n", "lofc_lib_discover_servers",
         identifier ? identifier : "NULL", capacity, log_level);
  const int error = lodestar_get_error(sock);
  if (error != 0) {
    char text[100];
    lodlog(sock, 1, "%s: Reporting lodsock->error = 0x%04x (%s)\n", "lofc_lib_discover_servers", error,
           lodestar_error_text(error, text, sizeof text));
    lodestar_close(sock);
    return -error;
  }
  int count = 0;
  pthread_mutex_lock(&sock->mutex);
  for (const lofc_lib_target* t = sock->targets; t; t = t->next) {
    if (identifier && std::strcmp(t->identifier, identifier) != 0) continue;
    // Passing null records is allowed and simply counts, which lets a caller find the capacity it
    // needs.
    if (records && count < capacity) fillRecord(records[count], t, extended, sock);
    ++count;
  }
  pthread_mutex_unlock(&sock->mutex);
  lodlog(sock, 3, "%s: Reporting number of targets = %d\n", "lofc_lib_discover_servers", count);
  lodestar_close(sock);
  return count;
}

}  // namespace

extern "C" {

// Returns null only for lack of memory or an unsupported parameter. Later failures, such as
// finding no targets, still return a socket with the reason in its error field, so a caller must
// check lodestar_get_error as well and close the socket in either case.
lodsock* lodestar_socket(int domain, int type, int protocol, void* log_context, int log_level) {
  auto* sock = new (std::nothrow) lodsock{};
  if (!sock) return nullptr;
  // 0 is a valid descriptor, so -1 has to mark "no device open"; lofc_lib_scsi_close_device relies
  // on it. The log fields follow at once because the refusal messages below already go through
  // this socket.
  sock->fd = -1;
  sock->log_level = log_level;
  sock->log_context = log_context;
  const char* refusal = domain != 2 && domain != 10 ? "%s: Unsupported domain parameter\n"
                        : type != 1                 ? "%s: Unsupported type parameter\n"
                        : protocol != 0             ? "%s: Unsupported protocol parameter\n"
                                                    : nullptr;
  if (refusal) {
    lodlog(sock, 1, refusal, __func__);
    // Deleted directly, as neither the mutex nor the condition variable has been set up yet.
    delete sock;
    return nullptr;
  }
  char version[LODESTAR_VERSION_TEXT_SIZE];
  lodlog(sock, 4 | LOFC_LOG_API, "%s: %s\n", __func__, lodestar_version(version, sizeof version));
  sock->tag = LOFC_SOCKET_TAG;
  sock->domain = static_cast<uint32_t>(domain);
  sock->type = 1;
  sock->window = LOFC_MAX_PACKET;
  sock->protocol_version = 1;
  if (pthread_mutex_init(&sock->mutex, nullptr) != 0) {
    lodlog(sock, 1, "%s: lodestar_mutex_init reported error\n", __func__);
    sock->error = LOFC_ERR_MUTEX_INIT;
    return sock;
  }
  sock->cond_ready = pthread_cond_init(&sock->receive_done, nullptr) == 0;

  lofc_lib_cache_read(sock);
  // The device scan runs only if the cache supplied no targets.
  if (!sock->targets) lofc_lib_scan_devices(sock);
  if (!sock->targets) {
    // Four codes reach the caller unchanged: 0x8554 (access denied) and 0x8516 without a log line
    // here, 0x8553 (no sg3 driver) and 0x855A (unfamiliar errno) with one. Any other value, 0
    // included, is replaced by LOFC_ERR_NO_DEVICES, so a socket without targets never looks
    // successful.
    if (sock->error != 0x8554 && sock->error != 0x8516) {
      char text[100];
      lodlog(sock, 1, "%s: No targets found, final lodsock->error=0x%x (%s). Lib=%s\n", __func__, sock->error,
             lodestar_error_text(sock->error, text, sizeof text), version);
      if (sock->error != 0x8553 && sock->error != 0x855A) {
        sock->error = LOFC_ERR_NO_DEVICES;
        lodlog(sock, 3, "Reporting LODESTAR_NO_DEVICES_DISCOVERED\n");
      }
    }
  } else {
    // With at least one target found, errors noted on the way no longer matter and would otherwise
    // make the socket look failed.
    sock->error = 0;
    int count = 0;
    for (lofc_lib_target* t = sock->targets; t; t = t->next, ++count) lofc_lib_interleave_ports(t);
    lodlog(sock, 3, "%s: %d targets found. %s\n", __func__, count, version);
  }
  lodlog(sock, 3 | LOFC_LOG_RETURN, "%s (error=0x%x)\n", __func__, sock->error);
  return sock;
}

// Returns 0 once connected, otherwise -1 with the reason in sock->error for a valid socket. A
// socket carries one connection at a time, so a second connect is refused and leaves the existing
// one as it is.
int lodestar_connect(lodsock* sock, const char* identifier, uint16_t listen_port) {
  if (!valid(sock)) return -1;
  if (!identifier) {
    sock->error = LOFC_ERR_BAD_PARAMETER;
    lodlog(sock, 1, "ERROR:%s (identifier == NULL)\n", "lofc_lib_pre_connect_checks");
    return -1;
  }
  // strnlen stops after 256 characters, so an overlong string isn't read to its end. Up to 255
  // characters are accepted.
  if (strnlen(identifier, 256) > 255) {
    sock->error = LOFC_ERR_BAD_PARAMETER;
    lodlog(sock, 1, "ERROR:%s: identifier too big)\n", "lofc_lib_pre_connect_checks");
    return -1;
  }
  pthread_mutex_lock(&sock->mutex);
  int result = -1;
  if (sock->connected) {
    sock->error = LOFC_ERR_ALREADY_CONNECTED;
    lodlog(sock, 1, "ERROR:%s: Already connected\n", __func__);
  } else {
    sock->error = 0;
    lodlog(sock, 3 | LOFC_LOG_API, "%s (identifier=%s, listenport=%u)\n", __func__, identifier, listen_port);
    lofc_lib_strncpy(sock->identifier, identifier, sizeof sock->identifier);
    sock->listen_port = listen_port;
    lodlog(sock, 3, "%s (identifier=%s, listenport=%u, retry=%u)\n", __func__, identifier, listen_port, 0u);
    sock->error = 0;
    sock->cid = 0;
    // Receives only the socket, so identifier, listen_port and the cleared error and cid have to
    // be in place before. The mutex stays held for the whole attempt.
    result = lofc_lib_connect_to_target(sock) ? 0 : -1;
    lodlog(sock, 3 | LOFC_LOG_RETURN, "%s: ret = %d\n", __func__, result);
  }
  pthread_mutex_unlock(&sock->mutex);
  return result;
}

// Takes everything down in dependency order and frees the socket, so the pointer is dead
// afterwards. That also holds when -1 comes from a failing mutex destroy; only an invalid socket
// is left untouched.
int lodestar_close(lodsock* sock) {
  if (!valid(sock)) return -1;
  pthread_mutex_lock(&sock->mutex);
  lofc_lib_wait_receive_idle(sock);
  sock->error = 0;
  lodlog(sock, 3 | LOFC_LOG_API, "%s\n", __func__);
  // Printed before the disconnect, so the listing ends with the caller's own commands.
  lofc_lib_print_history(sock);
  if (sock->connected && sock->connected->connected_port) {
    // The disconnect and the release of the port lock come before the device is closed and the
    // targets are deleted, since both work on the connected port.
    lofc_lib_do_disconnect(sock);
    lofc_lib_portlock_close(sock, sock->connected->connected_port);
    sock->connected->connected_port = nullptr;
  }
  // connected points into the target list, so it is cleared before that list is deleted.
  sock->connected = nullptr;
  sock->cid = 0;
  lofc_lib_scsi_close_device(sock);
  lofc_lib_delete_targets(sock);
  // From here on, the entry points that test the tag refuse this socket.
  sock->tag = 0;
  // A mutex must not be destroyed while it is locked, so it is released first.
  pthread_mutex_unlock(&sock->mutex);
  if (pthread_mutex_destroy(&sock->mutex) != 0) {
    lodlog(sock, 1, "%s: Mutex destroy error\n", __func__);
    freeSocket(sock);
    return -1;
  }
  lodlog(sock, 3 | LOFC_LOG_RETURN, "%s\n", __func__);
  freeSocket(sock);
  return 0;
}

// Reading the error doesn't clear it. The call takes the mutex, so it can block while another
// thread is inside a call on the same socket.
int lodestar_get_error(lodsock* sock) {
  if (!valid(sock)) return kInvalidSocket;
  pthread_mutex_lock(&sock->mutex);
  const int error = sock->error;
  pthread_mutex_unlock(&sock->mutex);
  return error;
}

// Only the low 16 bits of the code count. A negative discovery result must be negated first:
// -0x8002 would be read as 0x7FFE and give "Unknown error 7FFE". A null buffer, or one of fewer
// than two bytes, is returned unchanged, so its content is then not a valid text.
char* lodestar_error_text(int code, char* buffer, size_t size) {
  if (!buffer || size < 2) return buffer;
  const uint16_t value = static_cast<uint16_t>(code);
  char text[256];
  const char* fixed = nullptr;
  for (const ErrorText& entry : kErrorTexts)
    if (entry.code == value) fixed = entry.text;
  const FamilyText* family = nullptr;
  for (const FamilyText& f : kFamilyTexts)
    if (f.family == value >> 8) family = &f;
  const int low = value & 0xFF;
  if (fixed) {
    std::snprintf(text, sizeof text, "%s", fixed);
  } else if (family && family->systemError) {
    char scratch[100];
    char reason[100];
    // strerror_r may return a text stored elsewhere instead of filling scratch, so the result is
    // copied, cut to 99 characters.
    std::snprintf(reason, sizeof reason, "%s", strerror_r(low, scratch, sizeof scratch));
    std::snprintf(text, sizeof text, family->format, low, reason);
  } else if (family) {
    std::snprintf(text, sizeof text, family->format, low, lofc_lib_scsi_driver_status_text(static_cast<uint32_t>(low)));
  } else {
    std::snprintf(text, sizeof text, "Unknown error %04X", value);
  }
  // Writes at most size - 2 characters and a terminator. The minimum size of 2 tested at the top
  // makes sure the terminator always has room.
  std::snprintf(buffer, size - 1, "%s", text);
  return buffer;
}

// Returns null if the buffer is smaller than LODESTAR_VERSION_TEXT_SIZE rather than cutting the
// text, so the result needs a check before it is printed.
char* lodestar_version(char* buffer, size_t size) {
  if (!buffer || size < LODESTAR_VERSION_TEXT_SIZE) return nullptr;
  std::snprintf(buffer, size, "LoFC:lodestar_version: Library Version : %u.%u.%u", 1u, 42u, 4u);
  return buffer;
}

// An invalid socket gives 0, which can't be told apart from a socket without timeouts.
uint32_t lodestar_get_timeout_count(lodsock* sock) {
  if (!valid(sock)) return 0;
  pthread_mutex_lock(&sock->mutex);
  const uint32_t count = sock->timeout_count;
  pthread_mutex_unlock(&sock->mutex);
  return count;
}

// Bits are cleared first and set afterwards, so a bit in both masks ends up set: 0x0F with set
// 0x01 and clear 0x03 becomes 0x0D. Returns the options from before the change; passing 0 for both
// masks just reads them.
uint32_t lodestar_modify_options(lodsock* sock, uint32_t set_bits, uint32_t clear_bits) {
  if (!valid(sock)) return 0;
  pthread_mutex_lock(&sock->mutex);
  const uint32_t old = sock->options;
  sock->options = (old & ~clear_bits) | set_bits;
  lodlog(sock, 3, "LoFC:lodestar_modify_options: from 0x%x to 0x%x\n", old, sock->options);
  pthread_mutex_unlock(&sock->mutex);
  return old;
}

// Sends a caller's command over the connected device. Returns the bytes moved or -1. Whether
// buffer is read, filled or ignored follows from the opcode table, not from the caller.
int lodestar_scsi_exec(lodsock* sock, const uint8_t* cdb, uint32_t cdb_length, void* buffer, uint32_t length) {
  if (!valid(sock)) return -1;
  pthread_mutex_lock(&sock->mutex);
  int result = -1;
  if (!lofc_lib_connected(sock)) {
    lodlog(sock, 1, "LoFC:lodestar_scsi_exec: Attempted with no connection\n");
  } else if (!cdb || cdb_length == 0 || cdb_length > 16) {
    sock->error = LOFC_ERR_BAD_PARAMETER;
  } else {
    // lofc_lib_scsi_cdb sets the error only on failure and copies it into the history, so an old
    // one must be gone before the command starts.
    sock->error = 0;
    result = lofc_lib_scsi_cdb(sock, cdb, cdb_length, buffer, length);
  }
  pthread_mutex_unlock(&sock->mutex);
  return result;
}

// Lists every known target with its ports, under the mutex so that the lists can't be changed by
// another call meanwhile. An asterisk marks the connected target and its connected port.
void lofc_lib_show_socket(FILE* stream, lodsock* sock) {
  if (!stream) return;
  if (!valid(sock)) {
    std::fputs("Socket is NULL", stream);
    return;
  }
  pthread_mutex_lock(&sock->mutex);
  if (sock->cid != 0) std::fprintf(stream, "Listen Port : %u (%u)\n", sock->listen_port, sock->cid);
  for (const lofc_lib_target* t = sock->targets; t; t = t->next) {
    const bool hasAlias = t->alias[0] != '\0';
    // The protocol bits are spelled out one by one: 0x83 prints "Copy TCP6 TCP4 ".
    std::fprintf(stream, "\n    %c UTID:%s%s%s Supported Protocols:%02X [ %s%s%s]\n", t == sock->connected ? '*' : ' ',
                 t->identifier, hasAlias ? " Alias:" : "", hasAlias ? t->alias : "", t->protocols,
                 (t->protocols & 0x80) ? "Copy " : "", (t->protocols & 0x01) ? "TCP6 " : "",
                 (t->protocols & 0x02) ? "TCP4 " : "");
    for (const lofc_lib_port* p = t->ports; p; p = p->next) {
      char text[160];
      std::fprintf(stream, "        %c %s\n", p == t->connected_port ? '*' : ' ',
                   lofc_lib_port_info_text(p, sizeof text, text));
    }
  }
  std::fputc('\n', stream);
  pthread_mutex_unlock(&sock->mutex);
}

// Tells three cases apart: no target chosen, a target without a connected port, and a full
// connection. Only the last one has a port to describe.
void lofc_lib_show_connection(FILE* stream, lodsock* sock) {
  if (!stream) return;
  if (!valid(sock)) {
    std::fputs("Not connected\n", stream);
    return;
  }
  pthread_mutex_lock(&sock->mutex);
  const lofc_lib_target* t = sock->connected;
  const lofc_lib_port* p = t ? t->connected_port : nullptr;
  if (!t) {
    std::fputs("Not connected\n", stream);
  } else if (!p) {
    std::fprintf(stream, "Not connected to target %s:%u\n", t->identifier, sock->listen_port);
  } else {
    const bool hasAlias = t->alias[0] != '\0';
    char text[160];
    std::fprintf(stream, "Connected to target %s:%u [%s%s CID:%u Tx:%02X Rx:%02X LUN:%u lod%u %s %04X ]\n",
                 t->identifier, sock->listen_port, hasAlias ? "Alias:" : "", hasAlias ? t->alias : "", sock->cid,
                 sock->tx_seq, sock->rx_seq, p->lun8, p->lodn, lofc_lib_port_info_text(p, sizeof text, text),
                 sock->error);
  }
  pthread_mutex_unlock(&sock->mutex);
}

// Returns the cid of the connection, or -1 if there is none. The record is cleared before the
// socket is checked, so after a failure it holds zeros and not old data.
int lofc_lib_connection_details(lodsock* sock, lofc_lib_connection_record* record) {
  if (!record) return -1;
  std::memset(record, 0, sizeof *record);
  if (!valid(sock)) return -1;
  pthread_mutex_lock(&sock->mutex);
  int result = -1;
  if (lofc_lib_connected(sock)) {
    const lofc_lib_target* t = sock->connected;
    // Used without a null check, so lofc_lib_connected has to guarantee both a target and a
    // connected port.
    const lofc_lib_port* p = t->connected_port;
    record->cid = sock->cid;
    lofc_lib_strncpy(record->identifier, t->identifier, sizeof record->identifier);
    lofc_lib_strncpy(record->alias, t->alias, sizeof record->alias);
    record->wwnn = p->wwnn;
    record->wwpn = p->wwpn;
    // Cut to 98 characters, as the port text always is here.
    lofc_lib_port_info_text(p, 100, record->port_text);
    result = sock->cid;
  }
  pthread_mutex_unlock(&sock->mutex);
  return result;
}

int lodestar_discover_servers(const char* identifier, int capacity, lofc_lib_server_record* records,
                              void* log_context, int log_level) {
  return discoverServers(identifier, capacity, records, log_context, log_level, false);
}

// Each port entry gets a heap array of devices with round trip times in place of the packed name
// list. The arrays belong to the caller, who frees devices in every port entry of the filled
// records.
int lodestar_discover_servers_extended(const char* identifier, int capacity, lofc_lib_server_record* records,
                                       void* log_context, int log_level) {
  return discoverServers(identifier, capacity, records, log_context, log_level, true);
}

}  // extern "C"
