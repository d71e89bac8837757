// The Fibre Channel socket library's own records and functions, shared by its
// modules (and read by its tests). Nothing here crosses the library's C
// interface.
#pragma once

#include <pthread.h>
#include <scsi/sg.h>
#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lofc/lodestar.h"
#include "lofc/lodestar_seam.h"

inline constexpr uint32_t LOFC_SOCKET_TAG = 0xCA450C80u;
inline constexpr uint32_t LOFC_MAX_PACKET = 524288;
inline constexpr uint32_t LOFC_MAX_TRANSFER = 31457280;
inline constexpr uint32_t LOFC_TARGET_WAIT_SECONDS = 90;
inline constexpr uint32_t LOFC_HISTORY_ENTRIES = 10;
inline constexpr uint32_t LOFC_SENSE_SIZE = 255;
inline constexpr uint32_t LOFC_MAX_PORT_GROUPS = 16;
inline constexpr uint8_t LOFC_MINOR_VERSION = 42;

// Log flag word of lodlog: level in the low four bits.
inline constexpr uint32_t LOFC_LOG_API = 0x10;
inline constexpr uint32_t LOFC_LOG_ENTRY = 0x20;
inline constexpr uint32_t LOFC_LOG_RETURN = 0x40;
inline constexpr uint32_t LOFC_LOG_INDENT = LOFC_LOG_ENTRY | LOFC_LOG_RETURN;

// Error codes the library sets (texts in lodestar_error_text).
enum : uint16_t {
  LOFC_ERR_NONE = 0x0000,
  LOFC_ERR_INVALID_SOCKET = 0x8002,
  LOFC_ERR_ALREADY_CONNECTED = 0x8003,
  LOFC_ERR_TARGET_NOT_AVAILABLE = 0x8004,
  LOFC_ERR_BAD_PARAMETER = 0x8005,
  LOFC_ERR_CONNECTION_FAILED = 0x8006,
  LOFC_ERR_ALIAS_NOT_UNIQUE = 0x8008,
  LOFC_ERR_EXCESSIVE_RETRIES = 0x800A,
  LOFC_ERR_NO_TARGET_LOCK = 0x800B,
  LOFC_ERR_MUTEX_INIT = 0x800E,
  LOFC_ERR_DISCOVERY_MALLOC = 0x800F,
  LOFC_ERR_PORT_MALLOC = 0x8010,
  LOFC_ERR_PORT_FAILED = 0x8012,
  LOFC_ERR_BAD_PROTOCOL_VERSION = 0x8014,
  LOFC_ERR_CONNECT_REPLY_SHORT = 0x8015,
  LOFC_ERR_NO_DEVICES = 0x8019,
  LOFC_ERR_OPENDIR = 0x8200,
  LOFC_ERR_READDIR = 0x8300,
  LOFC_ERR_DRIVER = 0x8400,
  LOFC_ERR_OPEN_DEVICE = 0x8500,
  LOFC_ERR_LOCK = 0x8600,
  LOFC_ERR_TIMEOUT = 0xCA09,
  LOFC_ERR_SWITCH_PORT = 0xCA0B,
  LOFC_ERR_WINDOW_FULL = 0xCA0C,
  LOFC_ERR_RESEND_LOW_MEMORY = 0xCA0D,
  LOFC_ERR_WINDOW_CHANGED = 0xCA0E,
  LOFC_ERR_LOW_MEMORY = 0xCA10,
  LOFC_ERR_TX_QUEUE_LIMIT = 0xCA11,
  LOFC_ERR_RESEND_FROM = 0xCA12,
  LOFC_ERR_ZERO_SENSE = 0xCA14,
};

struct lofc_lib_port {
  char* device;
  uint16_t error;
  uint8_t failed;
  uint32_t hba, bus, lun;
  uint8_t lun8;
  uint8_t lodn;
  uint16_t round_trip;
  lofc_lib_port* next;
  uint64_t wwnn, wwpn;
  uint8_t spdt;
};

struct lofc_lib_target {
  char identifier[127];
  char alias[256];
  uint8_t protocols;
  lofc_lib_port* ports;
  lofc_lib_port* connected_port;
  lofc_lib_target* next;
};

struct lofc_lib_history_entry {
  int64_t start, end;
  uint8_t cdb[16];
  uint32_t length;
  uint16_t error;
};

// How one SCSI command ended. The socket keeps one; a receive running
// without the socket's mutex fills its own and folds it in afterwards.
struct lofc_lib_scsi_state {
  uint8_t scsi_status;
  uint8_t driver_status;
  uint8_t sense_length;
  uint16_t ascq;  // ASC in the high byte
  uint8_t sense[LOFC_SENSE_SIZE];
  timeval start;
  uint32_t duration_us;
};

struct lofc_lib_scsi_cmd {
  uint8_t cdb[16];
  uint32_t cdb_length;
  void* data;
  uint32_t length;
  uint32_t direction;  // 0 to the device, 1 from it, other: none
  uint32_t transferred;
};

struct lodsock {
  uint32_t tag;
  pthread_mutex_t mutex;
  uint32_t options;
  uint8_t rescanned;
  std::atomic<uint32_t> log_depth;
  int log_level;
  void* log_context;
  uint32_t domain, type;
  uint16_t listen_port;
  uint32_t window;
  uint16_t cid;
  uint8_t tx_seq, rx_seq;
  uint8_t protocol_version;
  uint8_t rx_crc_pending;
  uint32_t rx_crc;
  uint16_t error;
  uint32_t timeout_count;
  lofc_lib_target* targets;
  lofc_lib_target* connected;
  // SCSI state
  int fd;
  uint32_t card, bus, lun;
  uint32_t timeout_ms;
  sg_io_hdr_t* request;  // allocated while a device is open
  lofc_lib_scsi_state scsi;
  char identifier[256];
  uint32_t history_index;
  lofc_lib_history_entry history[LOFC_HISTORY_ENTRIES];
  // A receive waiting on the target runs without the mutex; whoever would
  // close the device waits on this until it is back.
  pthread_cond_t receive_done;
  bool receiving;
  bool cond_ready;
  // Advanced whenever the connected port changes or is given up.
  uint32_t port_generation;
};

// The installed seam, with the system calls in every slot left empty.
const lofc_device_seam& lofc_seam();

// Log, CRC32C and utilities.
void lodlog(lodsock* sock, uint32_t flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
void lofc_lib_timecheck(lodsock* sock, uint32_t limit_us, const char* text);
uint32_t lofc_lib_crc32c(const void* data, size_t length);
uint32_t lofc_lib_crc32c_partial(uint32_t crc, const void* data, size_t length);
void lofc_lib_msleep(uint32_t milliseconds);
void lofc_lib_strncpy(char* destination, const char* source, size_t size);
bool lofc_now(timeval* now);
// Seconds since the epoch by the seam's clock; -1 when it cannot be read.
int64_t lofc_lib_time();
char* lofc_lib_port_info_text(const lofc_lib_port* port, size_t size, char* buffer);

// SCSI generic transport.
const char* lofc_lib_scsi_driver_status_text(uint32_t code);
int lofc_lib_scsi_open_devicefile(lodsock* sock, const char* path);
int lofc_lib_scsi_close_device(lodsock* sock);
void lofc_lib_scsi_set_timeout(lodsock* sock, uint32_t milliseconds);
// Replaces the flags of later device opens (O_RDWR at load); returns the old ones.
int lofc_lib_scsi_set_open_mode(int flags);
int lofc_lib_scsi_exec(lodsock* sock, lofc_lib_scsi_cmd* command);
// The same on a given state, device and timeout: the receive's unlocked path.
int lofc_lib_scsi_exec_on(lodsock* sock, int fd, uint32_t timeout_ms, lofc_lib_scsi_state& state,
                          lofc_lib_scsi_cmd* command);
int lofc_lib_scsi_general(lodsock* sock, const uint8_t* cdb, uint32_t cdb_length, void* buffer, uint32_t length);
// The same with the transfer direction given (0 to the device, 1 from it, other: none).
int lofc_lib_scsi_ext_general(lodsock* sock, const uint8_t* cdb, uint32_t cdb_length, void* buffer, uint32_t length,
                              uint32_t direction);
int lofc_lib_scsi_cdb(lodsock* sock, const uint8_t* cdb, uint32_t cdb_length, void* buffer, uint32_t length);
uint16_t lofc_lib_scsi_error_code(lodsock* sock, const lofc_lib_scsi_state& state);
void lofc_lib_set_scsi_error(lodsock* sock);
uint32_t lofc_lib_opcode_direction(uint8_t opcode);
const char* lofc_lib_opcode_name(uint8_t opcode);
int lofc_lib_do_TUR(lodsock* sock);
int lofc_lib_scsi_evpd_inquiry(lodsock* sock, int evpd, uint8_t page, void* buffer, uint32_t length);
// INQUIRY with a 16-bit allocation length (the length cut to 65535).
int lofc_lib_scsi_ext_inquiry(lodsock* sock, int evpd, uint8_t page, void* buffer, uint32_t length);
// The big-endian value of 1 to 4 bytes; any other count gives the first byte.
uint32_t lofc_lib_scsi_getvalue(const uint8_t* bytes, uint32_t count);
void lofc_lib_history_start(lodsock* sock, uint32_t slot, const uint8_t* cdb, uint32_t length);
void lofc_lib_history_end(lodsock* sock, uint32_t slot, uint32_t transferred);
void lofc_lib_print_history(lodsock* sock);

// Port locks.
bool lofc_lib_portlock_open(lodsock* sock, lofc_lib_port* port, bool process_lock);
void lofc_lib_portlock_close(lodsock* sock, lofc_lib_port* port);
bool lofc_lib_portlock_thread_unlock(lodsock* sock, const lofc_lib_port* port);

// Vendor commands.
int lofc_lib_do_lodestar_discovery(lodsock* sock, uint8_t flags, void* buffer, uint32_t length);
bool lofc_lib_do_connect(uint8_t lodn, lodsock* sock, bool force);
bool lofc_lib_do_disconnect(lodsock* sock);
int lofc_lib_send_packet(lodsock* sock, const uint8_t* data, uint32_t length, bool first, bool last, bool resend);
void lofc_lib_get_parameters(lodsock* sock);
// The receive command's CDB for the connected port and the socket's state.
void lofc_lib_recv_cdb(lodsock* sock, uint32_t length, uint8_t wait_seconds, uint8_t cdb[16]);
// Takes a received packet's CRC into the socket.
void lofc_lib_recv_done(lodsock* sock, const uint8_t* buffer, int received);

// Discovery, targets and ports.
struct lofc_lib_discovery_instance {
  uint8_t protocols;
  uint8_t lun8;
  uint8_t lodn;
  char identifier[128];
  char alias[256];
};
size_t lofc_lib_extract_discovery_instance(const uint8_t* data, size_t remaining, lofc_lib_discovery_instance* out);
void lofc_lib_get_wwns(const uint8_t* page83, size_t received, uint64_t* wwnn, uint64_t* wwpn);
void lofc_lib_scan_devices(lodsock* sock);
void lofc_lib_discovery(const char* path, uint32_t hba, uint32_t bus, uint32_t lun, lodsock* sock,
                        lodsock* cache_sock);
lofc_lib_target* lofc_lib_find_target(lodsock* sock, const char* identifier);
lofc_lib_target* lofc_lib_find_target_or_alias(lodsock* sock);
lofc_lib_target* lofc_lib_discovery_add_target(lodsock* sock, uint8_t protocols, const char* identifier,
                                               const char* alias);
struct lofc_lib_port_values {
  uint8_t lun8, lodn;
  uint64_t wwnn, wwpn;
  uint8_t spdt;
  uint16_t round_trip;
};
lofc_lib_port* lofc_lib_add_port(lodsock* sock, lofc_lib_target* target, const char* path,
                                 const lofc_lib_port_values& values);
bool lofc_lib_add_target_port(lodsock* sock, uint8_t protocols, const char* identifier, const char* alias,
                              const char* path, const lofc_lib_port_values& values);
lofc_lib_port* lofc_lib_create_port(lodsock* sock, const char* path);
void lofc_lib_destroy_port(lodsock* sock, lofc_lib_port* port);
void lofc_lib_delete_targets(lodsock* sock);
void lofc_lib_delete_unused_targets(lodsock* sock);
void lofc_lib_catsock_init(lodsock* sock);
void lofc_lib_interleave_ports(lofc_lib_target* target);
// A target with protocols 3 and no ports at the head of the list: 0, or -1.
int lofc_lib_test_add_target(lodsock* sock, const char* identifier, const char* alias);
// Bus rescans are not part of this build: says so on standard output.
void lofc_lib_scsi_bus_rescan();

// Discovery cache.
bool lofc_lib_cache_write(lodsock* sock);
bool lofc_lib_cache_read(lodsock* sock);
// The image as it stands, and replacing it (for inspection and tests).
std::vector<uint8_t> lofc_lib_cache_image();
void lofc_lib_cache_load(const uint8_t* image, size_t size);

// Target connection.
bool lofc_lib_connect_to_target(lodsock* sock);
void lofc_lib_close_failed_port(lodsock* sock);
bool lofc_lib_verify_id(lodsock* sock);
bool lofc_lib_attempt_reconnection(uint16_t code);
bool lofc_lib_connected(const lodsock* sock);
// Waits, with the socket's mutex held, until no receive is waiting on the target.
void lofc_lib_wait_receive_idle(lodsock* sock);
// The process-wide seed of the random start port.
unsigned int* lofc_lib_port_seed();
