/* The Fibre Channel socket library's public interface: a stream-socket
 * imitation that carries Lodestar sessions to RedadEdiz targets over SCSI
 * generic devices. Every call returns -1 (or none) on failure and keeps a
 * u16 code in the socket, read with lodestar_get_error. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One socket; allocated by lodestar_socket, freed by lodestar_close. */
struct lodsock;
typedef struct lodsock lodsock;

/* Error codes of the socket's error field (the full set has texts through
 * lodestar_error_text). */
#define LODESTAR_SUCCESS 0x0000
#define LODESTAR_INVALID_SOCKET_HANDLE 0x8002
#define LODESTAR_ALREADY_CONNECTED 0x8003
#define LODESTAR_TARGET_NOT_AVAILABLE 0x8004
#define LODESTAR_BAD_PARAMETER 0x8005
#define LODESTAR_NO_DEVICES_DISCOVERED 0x8019

/* Socket options (lodestar_modify_options). */
#define LODESTAR_OPTION_CRC32C 0x01
#define LODESTAR_OPTION_SINGLE_PORT 0x02
#define LODESTAR_OPTION_FIXED_PACKET_SIZE 0x04
#define LODESTAR_OPTION_NO_LOAD_BALANCING 0x08

/* Smallest buffer lodestar_version writes into. */
#define LODESTAR_VERSION_TEXT_SIZE 100

/* Receives every finished library log line with the socket's log context. */
typedef void (*lodestar_log_function)(void* log_context, const char* line, uint32_t level);

typedef struct lofc_lib_device_entry {
  char name[62];
  uint16_t round_trip_us;
} lofc_lib_device_entry;

typedef struct lofc_lib_server_port {
  uint8_t peripheral_type;
  uint64_t wwnn;
  uint64_t wwpn;
  uint32_t device_count;
  char device_names[4096];         /* simple form: NUL-separated, empty name ends */
  lofc_lib_device_entry* devices;  /* extended form: caller frees with free() */
} lofc_lib_server_port;

typedef struct lofc_lib_server_record {
  uint8_t supported_protocols;
  char identifier[127];
  char alias[256];
  uint8_t port_count;
  lofc_lib_server_port ports[16];
} lofc_lib_server_record;

/* What lofc_lib_connection_details reports of a connected socket. */
typedef struct lofc_lib_connection_record {
  uint16_t cid;
  char identifier[127];
  char alias[256];
  uint64_t wwnn;
  uint64_t wwpn;
  char port_text[104]; /* at most 98 characters and a NUL */
} lofc_lib_connection_record;

/* domain 2 or 10, type 1, protocol 0. A socket returned may carry an error. */
lodsock* lodestar_socket(int domain, int type, int protocol, void* log_context, int log_level);
int lodestar_connect(lodsock* sock, const char* identifier, uint16_t listen_port);
/* Bytes moved (the whole length on success), 0 for a length of 0, or -1. */
int lodestar_send(lodsock* sock, const void* buffer, uint32_t length);
int lodestar_recv(lodsock* sock, void* buffer, uint32_t length, int flags, uint32_t time_limit_seconds);
int lodestar_close(lodsock* sock);
/* The error field (0..65535), or -32766 for an invalid socket. */
int lodestar_get_error(lodsock* sock);
/* size must be at least 2; the text is cut to size - 2 characters. */
char* lodestar_error_text(int code, char* buffer, size_t size);
/* Null when size is below LODESTAR_VERSION_TEXT_SIZE or buffer is null. */
char* lodestar_version(char* buffer, size_t size);
void lodestar_setlogfunc(lodestar_log_function function);
uint32_t lodestar_get_timeout_count(lodsock* sock);
uint32_t lodestar_modify_options(lodsock* sock, uint32_t set_bits, uint32_t clear_bits);
int lodestar_scsi_exec(lodsock* sock, const uint8_t* cdb, uint32_t cdb_length, void* buffer, uint32_t length);
/* Number of targets, or a negative library code. Count first with no records
 * and capacity 0, then call again with room for that many. */
int lodestar_discover_servers(const char* identifier, int capacity, lofc_lib_server_record* records,
                              void* log_context, int log_level);
int lodestar_discover_servers_extended(const char* identifier, int capacity, lofc_lib_server_record* records,
                                       void* log_context, int log_level);

/* Diagnostics: the socket's targets and ports, its connection, and the
 * connection's details (the CID, or -1 when not connected). */
void lofc_lib_show_socket(FILE* stream, lodsock* sock);
void lofc_lib_show_connection(FILE* stream, lodsock* sock);
int lofc_lib_connection_details(lodsock* sock, lofc_lib_connection_record* record);

#ifdef __cplusplus
}

static_assert(sizeof(lofc_lib_connection_record) == 512, "the detail record is 512 bytes");
static_assert(offsetof(lofc_lib_connection_record, identifier) == 2);
static_assert(offsetof(lofc_lib_connection_record, alias) == 129);
static_assert(offsetof(lofc_lib_connection_record, wwnn) == 392);
static_assert(offsetof(lofc_lib_connection_record, port_text) == 408);
#endif
