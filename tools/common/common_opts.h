// Option records and parsers shared by vaultctl and vaultioctl: storage,
// archive, encryption, logging and metrics options.
#ifndef VAULT_COMMON_OPTS_H
#define VAULT_COMMON_OPTS_H

#include <getopt.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "quillon.h"
#include "redadediz_options.h"
#include "vrx_io.h"
#include "vrx_stats.h"

#include "output_gate.h"

// Version of the tools, printed by -v and -h and sent to storage peers.
inline constexpr const char tool_version[] = "1.21.204-7.kq9";

// Codes of the long options without a one-letter form.  The tools and the
// handlers share them; a tool numbers its own options from OPT_TOOL_FIRST.
enum option_code : int {
    OPT_CIRRO = 65536,
    OPT_CIRRO_EDGE,
    OPT_CIRRO_CONNECTIONS,
    OPT_CIRRO_PROTOS,
    OPT_CIRRO_USE_SNI,
    OPT_CERT,
    OPT_JWT,
    OPT_SECRET,
    OPT_DC_UID,
    OPT_SRV_CERT_DIGEST,
    OPT_TRUSTED_CERTS,
    OPT_TRUSTED_CRLS,
    OPT_VERIFY_SERVER_NAME,
    OPT_HTTP_PROXY,
    OPT_HTTP_PROXY_USER,
    OPT_HTTP_PROXY_PASS,
    OPT_NETWORK_LOGIN,
    OPT_NETWORK_PASSWORD,
    OPT_AZURE,
    OPT_S3,
    OPT_SWIFT,
    OPT_ONEDRIVE,
    OPT_GOOGLE,
    OPT_NIMBUS_EMULATE,
    OPT_REDADEDIZ,
    OPT_REDADEDIZ_USER,
    OPT_REDADEDIZ_PASSWORD,
    OPT_REDADEDIZ_STORE,
    OPT_REDADEDIZ_IMMUTABILITY,
    OPT_APPEND_EMULATE,
    OPT_REOPEN_EMULATE,
    OPT_SEQUENTIAL_EMULATE,
    OPT_NO_READ_AHEAD,
    OPT_DIRFD,
    OPT_NETWORK_TIMEOUTS,
    OPT_INFINITE_TIMEOUTS,
    OPT_PROMETHEUS,
    OPT_PROMETHEUS_FREQUENCY,
    OPT_PROMETHEUS_LOG,
    OPT_NOSPACE_EMULATE,
    OPT_NOWRITE_EMULATE,
    // archive options of one storage side
    OPT_PASSWORD_FILE,
    OPT_PASSWORD_USER,
    OPT_ENCR_ALG,
    OPT_KEYFILE,
    OPT_KEYFILE_EXT,
    OPT_CACHE_WRITE,
    OPT_CLONE,
    OPT_IO_LATENCY,
    OPT_OPEN_AT_VOLUME,
    OPT_OPEN_AT_OFFSET,
    OPT_OPEN_RD_MAX,
    OPT_OPEN_RD_MIN,
    OPT_DISABLE_MULTIVOLUMES,
    OPT_TAPE_CACHE,
    OPT_MOSSDISK,
    // process-wide archive options
    OPT_ALLOW_UPGRADE,
    OPT_ALLOW_WRITE_MODE_CHANGE,
    OPT_AUTOCOMMIT,
    OPT_AUTOCOMMIT_DELAY,
    OPT_AUTOCOMMIT_SIZE,
    OPT_COMMIT_FAULT_INJ,
    OPT_COLD_STORAGE,
    OPT_COMPACT_RATIO,
    OPT_NIMBUS_COMPACT_RATIO,
    OPT_COMPACT_THRESHOLD,
    OPT_COMPRESSION,
    OPT_DECOMMIT_CACHE,
    OPT_PAGE_CACHE,
    OPT_MEMORY_LIMIT,
    OPT_DEDUP,
    OPT_HASH_BITS,
    OPT_HASH_STEP,
    OPT_HASH_WIDTH,
    OPT_IGNORE_CRC,
    OPT_NO_DIRECT,
    OPT_NO_PUNCH_LIMITS,
    OPT_PUNCH_MIN,
    OPT_PUNCH_THRESHOLD,
    OPT_PUNCH_RATIO,
    OPT_READ_RATE,
    OPT_WRITE_RATE,
    OPT_REUSE_DELAY,
    OPT_SPLIT,
    OPT_TIME_SHIFT,
    OPT_TEMP_DIR,
    OPT_TEMP_NO_FLUSH,
    OPT_TRACK_HOLES_SIZE,
    OPT_SHOW_IO_STAT,
    OPT_SHOW_ALLOC_STAT,
    OPT_SHOW_COMMIT_STAT,
    OPT_SHOW_WRITE_STAT,
    OPT_SHOW_LSM_STAT,
    OPT_SHOW_SEG_STAT,
    OPT_SHOW_BOTTLENECK,
    OPT_PERSIST_CACHE,
    OPT_PCACHE_SIZE,
    OPT_PCACHE_MEM,
    OPT_PCACHE_FREE,
    OPT_PCACHE_CLEAN_THRESHOLD,
    OPT_PCACHE_OPEN,
    OPT_PCACHE_AGE,
    OPT_PCACHE_CLEAN_MS,
    OPT_PCACHE_LEVEL,
    OPT_PCACHE_NOLOCKS,
    OPT_TOOL_FIRST,
};

// The 45 long options both tools list first, and the archive options that
// follow them in vaultctl's table.
extern const std::span<const option> shared_long_options;
extern const std::span<const option> archive_long_options;

// Object-storage types.
enum nimbus_kind : uint32_t { NIMBUS_AZURE = 1, NIMBUS_S3, NIMBUS_SWIFT, NIMBUS_ONEDRIVE, NIMBUS_GOOGLE };

struct encryption_options {
    uint8_t algorithm = 7;
    char *password = nullptr;       // owned
    const char *password_file = nullptr;  // "-" = standard input
    char *password_user = nullptr;  // owned
    const char *keyfile = nullptr;
    const char *keyfile_ext = nullptr;
};

// One storage side.  Texts point into the command line except the secrets
// (jwt, proxy password, RedadEdiz password, archive password and its user)
// and the object-storage keys, which are owned copies.
struct storage_options {
    const char *cirro_host = nullptr;
    const char *cirro_edge = nullptr;
    const char *cert_file = nullptr;
    char *jwt = nullptr;
    const char *srv_cert_digest = nullptr;
    const char **trusted_certs = nullptr;
    const char **trusted_crls = nullptr;
    uint32_t trusted_cert_count = 0;
    uint32_t trusted_crl_count = 0;
    // On by default: a token or certificate is sent to the gateway.
    bool verify_server_name = true;
    const char *cluster_secret_file = nullptr;
    const char *dc_uid = nullptr;
    const char *http_proxy = nullptr;
    const char *http_proxy_user = nullptr;
    char *http_proxy_pass = nullptr;
    bool use_sni = false;
    const char *sni_host = nullptr;
    int32_t allowed_protos = -1;
    uint32_t max_connections = 0;
    bool nimbus_emulate = false;
    uint32_t nimbus_type = 0;
    ar_io_nimbus_param *nimbus_params = nullptr;
    uint32_t nimbus_param_count = 0;
    ar_io_redadediz_options redadediz{};  // password owned
    const char *network_login = nullptr;
    const char *network_password = nullptr;
    ar_io_local_dir_params local_dir_params{};
    encryption_options encryption;
    int32_t open_at_volume = -1;
    uint64_t open_at_offset = UINT64_MAX;
    uint32_t open_rd_max = 4194304;
    uint32_t open_rd_min = 262144;
    bool mossdisk = false;
    bool disable_multivolumes = false;
    bool tape_cache = false;
    bool append_emulate = false;
    bool reopen_emulate = false;
    bool sequential_emulate = false;
    bool nowrite_emulate = false;
    bool no_read_ahead = false;
    bool dirfd = false;
    uint64_t nospace_limit = 0;
    uint32_t latency_min_ms = 0;
    uint32_t latency_max_ms = 0;
    uint8_t cache_write_level = 0;
    const char *clone_dir = nullptr;
    int32_t open_mode = -1;
};

// vaultctl's process-wide archive values.
struct archive_common_options {
    const char *archive_file = nullptr;
    bool quiet = false;
    bool allow_upgrade = false;
    bool allow_write_mode_change = false;
    uint8_t autocommit = 1;
    uint32_t autocommit_delay_ms = 300000;
    uint64_t autocommit_size = 16777216;
    uint32_t commit_fault_inj = 0;
    int32_t cold_storage_min = 0;
    int32_t cold_storage_max = 0;
    uint32_t compact_ratio = 50;
    uint64_t compact_threshold = 1073741824;
    uint32_t nimbus_compact_ratio = 500;
    uint64_t punch_min = 4096;
    uint32_t punch_ratio = 50;
    uint64_t punch_threshold = 1073741824;
    bool no_punch_limits = false;
    uint8_t compression = 255;
    uint64_t page_cache = AR_MEM_UNSET;
    uint64_t decommit_cache = AR_MEM_UNSET;
    int32_t read_rate = 0;
    int32_t write_rate = 0;  // negative: percent
    uint64_t split_size = 0;
    int32_t reuse_delay_s = -1;
    bool direct_io = true;
    bool ignore_crc = false;
    bool dedup = false;
    uint32_t hash_width = 0;
    uint32_t hash_step = 0;
    uint32_t hash_bits = 0;
    bool track_holes_size = false;
    int64_t time_shift_ms = 0;
    const char *temp_dir = nullptr;
    bool temp_no_flush = false;
    uint32_t stats_mask = 0;
    bool show_bottleneck = false;
    const char *persist_cache_dir = nullptr;
    ar_pcache_params pcache{.use_locks = 1};
};
extern archive_common_options common_options;

// Process-wide logging and metrics values.
extern bool log_to_file;
// -L: the log file, opened by open_log_file once all options are read.
extern const char *log_file_path;
// Opens the -L log file (none: nothing to do); a non-empty refusal, or a
// failed open, is a usage error naming the file.
void open_log_file(const char *refusal);
// Why a file that could not be opened or replaced with errno err was not:
// the kind of file path is (where links lead) when that was the reason,
// else the system's text for err.
std::string unfit_file_reason(const char *path, int err);
extern int32_t network_timeout_ms;  // 0 not set, -1 infinite
extern vrx_prometheus_push prometheus_push;
extern const char *prometheus_log_file;
// -R: how many rotated logs are kept (0: the log is not rotated).
extern unsigned log_rotate_files;
// The gate's verdict on the -L log file and its rotation names, against
// the archives protected so far; its refusal is what open_log_file takes.
output_gate::verdict check_log_file();

// Help output: a block is a list of lines ended by an empty line record.
// A line without form and description ends the block; a line with a form
// only is a title (indent 0) or a note (indent above 0).
struct help_line {
    unsigned indent;
    const char *form;
    const char *desc;
};
extern const help_line help_block_storage[];
extern const help_line help_block_logging[];
extern const help_line help_block_archive[];

// The running tool: its name (usage, help, metrics job) and its
// NULL-terminated list of help blocks.
void set_tool(const char *name, const help_line *const *help_blocks);
const char *tool_name();
[[noreturn]] void print_help();
void print_help_block(const help_line *block);

[[noreturn]] void usage(const char *fmt, ...) VRX_PRINTF(1, 2);
// As usage, with a line of detail after the usage block: the message itself
// stays as it is.
[[noreturn]] void usage_noted(const char *note, const char *fmt, ...) VRX_PRINTF(2, 3);
// Once an archive is open, a usage error (a script line, a late check of a
// command) must not skip its orderly close: while deferred, usage() prints
// its message and throws usage_error for the tool to unwind to, close the
// archive and exit with 255 (usage_error_result).
struct usage_error {};
inline constexpr int usage_error_result = -1;
void defer_usage_errors(bool on);

void parse_storage_options(storage_options *record, int code, char *arg);
// Whether the option, given to a storage options record, makes its storage
// other than a local directory (is_local_dir then false).
bool selects_remote_storage(int code);
void parse_global_options(int code, char *arg);
void parse_archive_options(storage_options *record, int code, char *arg);
void parse_common_options(int code, char *arg);
void validate_options(storage_options *record);
void reset_getopt();
void add_nimbus_param(storage_options *record, uint32_t type, const char *text);
void file_name_set(const char *name);
void set_allow_upgrade(bool on);

// Frees every owned text of the record (secrets are wiped first) and empties
// the pointers to them.
void options_free(storage_options *record);
void encryption_options_copy(encryption_options *dst, const encryption_options *src);

// Value parsers; each ends in the usage error on bad input.
uint32_t do_parse_ms(const char *text, bool zero_allowed, const char *name);
inline uint32_t parse_ms(const char *text, const char *name) { return do_parse_ms(text, false, name); }
inline uint32_t parse_ms0(const char *text, const char *name) { return do_parse_ms(text, true, name); }
uint32_t parse_sec0(const char *text, const char *name);
uint64_t parse_size(const char *text, const char *name);
uint64_t str_to_mem0(const char *text, const char *message, const char *name);
const char *human_bytes(uint64_t value);

// A secret from the command line: an owned copy, with the argument's bytes
// overwritten so that it does not stay readable in the process's command line.
char *take_secret(char *arg);
// Wipes and frees an owned secret (NULL is fine).
void free_secret(char *secret);

// Process exit status of a result code: its low 8 bits.
constexpr int exit_status(int result) { return result & 0xFF; }

#endif
