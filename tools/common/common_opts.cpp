// Shared option parsing of vaultctl and vaultioctl.
#include "common_opts.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/stat.h>

#include "rewrite_check.h"

// Only the stand-in runtime library has it.
#pragma weak vrx_set_logrotate_check

archive_common_options common_options;
// Set together with log_file_path by the 'L' option. It records the request only: the file is
// opened later by open_log_file, so this can be true while nothing is open yet.
bool log_to_file = false;
const char *log_file_path = nullptr;
// 0 means that no timeout option was given, -1 no limit, anything else milliseconds. The parser
// also uses 0 to detect a second timeout option.
int32_t network_timeout_ms = 0;
// The job name is filled in by set_tool, the gateway and the frequency by their options.
vrx_prometheus_push prometheus_push = {nullptr, nullptr, 1000};
const char *prometheus_log_file = nullptr;
// Rotated log files to reckon with; stays 0 when the size limit is 0, whatever file count was
// given.
unsigned log_rotate_files = 0;

namespace {

const char *current_tool = "vaultctl";
// While true, a usage error throws usage_error after printing its message; while false it ends the
// process with code 255.
bool usage_deferred = false;
// Array of help blocks that ends with a null pointer; each block in turn ends with a line whose
// form is null.
const help_line *const *current_help = nullptr;

// Index that a plain word must have (as getopt's optind after it) to be
// another object-storage parameter of the one just given; 0 = none.
int nimbus_mark = 0;

// Taken when --secret comes without a value.
constexpr const char default_cluster_secret[] = "/mnt/mossdisk/vols/corvane-backup/conf.d/cluster.secret";

// The last column is the code that getopt_long returns and that the parse functions switch on.
// There is no all-zero end entry, which getopt_long needs, so a table built from these entries has
// to add one. The last two entries are handled by parse_archive_options, not by
// parse_storage_options.
const option shared_table[] = {
    {"cirro", required_argument, nullptr, OPT_CIRRO},
    {"cirro-edge", required_argument, nullptr, OPT_CIRRO_EDGE},
    {"cirro-connections", required_argument, nullptr, OPT_CIRRO_CONNECTIONS},
    {"cirro-protos", required_argument, nullptr, OPT_CIRRO_PROTOS},
    {"cirro-use-sni", optional_argument, nullptr, OPT_CIRRO_USE_SNI},
    {"cert", required_argument, nullptr, OPT_CERT},
    {"jwt", required_argument, nullptr, OPT_JWT},
    {"secret", optional_argument, nullptr, OPT_SECRET},
    {"dc-uid", required_argument, nullptr, OPT_DC_UID},
    {"srv-cert-digest", required_argument, nullptr, OPT_SRV_CERT_DIGEST},
    {"trusted-certs", required_argument, nullptr, OPT_TRUSTED_CERTS},
    {"trusted-crls", required_argument, nullptr, OPT_TRUSTED_CRLS},
    {"verify-server-name", no_argument, nullptr, OPT_VERIFY_SERVER_NAME},
    {"http-proxy", required_argument, nullptr, OPT_HTTP_PROXY},
    {"http-proxy-user", required_argument, nullptr, OPT_HTTP_PROXY_USER},
    {"http-proxy-pass", required_argument, nullptr, OPT_HTTP_PROXY_PASS},
    {"network-login", required_argument, nullptr, OPT_NETWORK_LOGIN},
    {"network-password", required_argument, nullptr, OPT_NETWORK_PASSWORD},
    {"azure", required_argument, nullptr, OPT_AZURE},
    {"s3", required_argument, nullptr, OPT_S3},
    {"swift", required_argument, nullptr, OPT_SWIFT},
    {"onedrive", required_argument, nullptr, OPT_ONEDRIVE},
    {"google", required_argument, nullptr, OPT_GOOGLE},
    {"nimbus-emulate", no_argument, nullptr, OPT_NIMBUS_EMULATE},
    {"redadediz", required_argument, nullptr, OPT_REDADEDIZ},
    {"redadediz-user", required_argument, nullptr, OPT_REDADEDIZ_USER},
    {"redadediz-password", required_argument, nullptr, OPT_REDADEDIZ_PASSWORD},
    {"redadediz-store", required_argument, nullptr, OPT_REDADEDIZ_STORE},
    {"redadediz-immutability", required_argument, nullptr, OPT_REDADEDIZ_IMMUTABILITY},
    {"append-emulate", no_argument, nullptr, OPT_APPEND_EMULATE},
    {"reopen-emulate", no_argument, nullptr, OPT_REOPEN_EMULATE},
    {"sequential-emulate", no_argument, nullptr, OPT_SEQUENTIAL_EMULATE},
    {"dirfd", no_argument, nullptr, OPT_DIRFD},
    {"debug-level", required_argument, nullptr, 'd'},
    {"log", required_argument, nullptr, 'L'},
    {"log-rotate", required_argument, nullptr, 'R'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {"network-timeouts", required_argument, nullptr, OPT_NETWORK_TIMEOUTS},
    {"infinite-timeouts", no_argument, nullptr, OPT_INFINITE_TIMEOUTS},
    {"prometheus", required_argument, nullptr, OPT_PROMETHEUS},
    {"prometheus-frequency", required_argument, nullptr, OPT_PROMETHEUS_FREQUENCY},
    {"prometheus-log", required_argument, nullptr, OPT_PROMETHEUS_LOG},
    {"nospace-emulate", required_argument, nullptr, OPT_NOSPACE_EMULATE},
    {"nowrite-emulate", no_argument, nullptr, OPT_NOWRITE_EMULATE},
};
// Stops the build when an entry is added or lost unnoticed; change the number together with the
// table.
static_assert(std::size(shared_table) == 45);

// These codes are split between two parsers: parse_archive_options and its fallback
// parse_storage_options fill a storage record, parse_common_options fills the process-wide
// common_options. A new entry needs a case in one of them, or it is accepted without effect. As
// above, there is no end entry.
const option archive_table[] = {
    {"no-read-ahead", no_argument, nullptr, OPT_NO_READ_AHEAD},
    {"password", required_argument, nullptr, 'P'},
    {"password-file", required_argument, nullptr, OPT_PASSWORD_FILE},
    {"password-user", required_argument, nullptr, OPT_PASSWORD_USER},
    {"mode", required_argument, nullptr, 'm'},
    {"encr-alg", required_argument, nullptr, OPT_ENCR_ALG},
    {"keyfile", required_argument, nullptr, OPT_KEYFILE},
    {"keyfile-ext", required_argument, nullptr, OPT_KEYFILE_EXT},
    {"cache-write", optional_argument, nullptr, OPT_CACHE_WRITE},
    {"clone", required_argument, nullptr, OPT_CLONE},
    {"io-latency", required_argument, nullptr, OPT_IO_LATENCY},
    {"open-at-volume", required_argument, nullptr, OPT_OPEN_AT_VOLUME},
    {"open-at-offset", required_argument, nullptr, OPT_OPEN_AT_OFFSET},
    {"open-rd-max", required_argument, nullptr, OPT_OPEN_RD_MAX},
    {"open-rd-min", required_argument, nullptr, OPT_OPEN_RD_MIN},
    {"disable-multivolumes", no_argument, nullptr, OPT_DISABLE_MULTIVOLUMES},
    {"tape-cache", no_argument, nullptr, OPT_TAPE_CACHE},
    {"mossdisk", no_argument, nullptr, OPT_MOSSDISK},
    {"file", required_argument, nullptr, 'f'},
    {"quiet", no_argument, nullptr, 'q'},
    {"allow-upgrade", no_argument, nullptr, OPT_ALLOW_UPGRADE},
    {"allow-write-mode-change", no_argument, nullptr, OPT_ALLOW_WRITE_MODE_CHANGE},
    {"autocommit", optional_argument, nullptr, OPT_AUTOCOMMIT},
    {"autocommit-delay", required_argument, nullptr, OPT_AUTOCOMMIT_DELAY},
    {"autocommit-size", required_argument, nullptr, OPT_AUTOCOMMIT_SIZE},
    {"commit-fault-inj", required_argument, nullptr, OPT_COMMIT_FAULT_INJ},
    {"cold-storage", required_argument, nullptr, OPT_COLD_STORAGE},
    {"compact-ratio", required_argument, nullptr, OPT_COMPACT_RATIO},
    {"nimbus-compact-ratio", required_argument, nullptr, OPT_NIMBUS_COMPACT_RATIO},
    {"compact-threshold", required_argument, nullptr, OPT_COMPACT_THRESHOLD},
    {"compression", required_argument, nullptr, OPT_COMPRESSION},
    {"decommit-cache", required_argument, nullptr, OPT_DECOMMIT_CACHE},
    {"page-cache", required_argument, nullptr, OPT_PAGE_CACHE},
    {"memory-limit", required_argument, nullptr, OPT_MEMORY_LIMIT},
    {"dedup", no_argument, nullptr, OPT_DEDUP},
    {"hash-bits", required_argument, nullptr, OPT_HASH_BITS},
    {"hash-step", required_argument, nullptr, OPT_HASH_STEP},
    {"hash-width", required_argument, nullptr, OPT_HASH_WIDTH},
    {"ignore-crc", no_argument, nullptr, OPT_IGNORE_CRC},
    {"no-direct", no_argument, nullptr, OPT_NO_DIRECT},
    {"no-punch-limits", no_argument, nullptr, OPT_NO_PUNCH_LIMITS},
    {"punch-min", required_argument, nullptr, OPT_PUNCH_MIN},
    {"punch-threshold", required_argument, nullptr, OPT_PUNCH_THRESHOLD},
    {"punch-ratio", required_argument, nullptr, OPT_PUNCH_RATIO},
    {"read-rate", required_argument, nullptr, OPT_READ_RATE},
    {"write-rate", required_argument, nullptr, OPT_WRITE_RATE},
    {"reuse-delay", required_argument, nullptr, OPT_REUSE_DELAY},
    {"split", required_argument, nullptr, OPT_SPLIT},
    {"time-shift", required_argument, nullptr, OPT_TIME_SHIFT},
    {"temp-dir", required_argument, nullptr, OPT_TEMP_DIR},
    {"temp-no-flush", no_argument, nullptr, OPT_TEMP_NO_FLUSH},
    {"track-holes-size", no_argument, nullptr, OPT_TRACK_HOLES_SIZE},
    {"show-io-stat", no_argument, nullptr, OPT_SHOW_IO_STAT},
    {"show-alloc-stat", no_argument, nullptr, OPT_SHOW_ALLOC_STAT},
    {"show-commit-stat", no_argument, nullptr, OPT_SHOW_COMMIT_STAT},
    {"show-write-stat", no_argument, nullptr, OPT_SHOW_WRITE_STAT},
    {"show-lsm-stat", no_argument, nullptr, OPT_SHOW_LSM_STAT},
    {"show-seg-stat", no_argument, nullptr, OPT_SHOW_SEG_STAT},
    {"show-bottleneck", no_argument, nullptr, OPT_SHOW_BOTTLENECK},
    {"persist-cache", required_argument, nullptr, OPT_PERSIST_CACHE},
    {"pcache-size", required_argument, nullptr, OPT_PCACHE_SIZE},
    {"pcache-mem", required_argument, nullptr, OPT_PCACHE_MEM},
    {"pcache-free", required_argument, nullptr, OPT_PCACHE_FREE},
    {"pcache-clean-threshold", required_argument, nullptr, OPT_PCACHE_CLEAN_THRESHOLD},
    {"pcache-open", required_argument, nullptr, OPT_PCACHE_OPEN},
    {"pcache-age", required_argument, nullptr, OPT_PCACHE_AGE},
    {"pcache-clean-ms", required_argument, nullptr, OPT_PCACHE_CLEAN_MS},
    {"pcache-level", required_argument, nullptr, OPT_PCACHE_LEVEL},
    {"pcache-nolocks", no_argument, nullptr, OPT_PCACHE_NOLOCKS},
};

// Plain base-10 conversion without further checks.
unsigned long dec(const char *text) { return text ? std::strtoul(text, nullptr, 10) : 0; }

// A base-10 number that is the whole text; false for anything else.
bool whole_number(const char *text, long long *out)
{
    // A null or empty text is refused before strtoll sees it; *out is written only on success.
    if (!text || !*text)
        return false;
    char *end;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look bad.
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    // "12x" stops at the x and is refused, a text without digits leaves end at the start. Leading
    // blanks and a sign are accepted, so callers check the range themselves.
    if (end == text || *end || errno == ERANGE)
        return false;
    *out = v;
    return true;
}

// The length is passed along because a view into a longer text has no NUL at its end. The copy is
// released with vrx_free.
char *dup_text(std::string_view s) { return vrx_strndup(s.data(), s.size()); }

// Grows the list by one pointer per call. The text itself is not copied, so it must outlive the
// list, and options_free releases the array alone.
void append_text(const char ***list, uint32_t *count, const char *text)
{
    *list = static_cast<const char **>(vrx_realloc(*list, (*count + 1) * sizeof(**list)));
    (*list)[(*count)++] = text;
}

// For options that may be repeated: the last one wins and the earlier secret is wiped. The slot
// must hold null or a heap text from take_secret, since the old value is freed.
void set_secret(char **slot, char *arg)
{
    free_secret(*slot);
    *slot = take_secret(arg);
}

void parse_cirro_protos(storage_options *record, const char *arg)
{
    // A repeated option replaces the earlier set instead of adding to it. The set is a bit mask:
    // "1,2" gives 1 | 2 = 3, "2" gives 2.
    record->allowed_protos = 0;
    // strtok_r writes NULs into the text it splits, so it works on a copy.
    char *copy = vrx_strdup(arg ? arg : "");
    char *save = nullptr;
    for (char *tok = strtok_r(copy, ", \t", &save); tok; tok = strtok_r(nullptr, ", \t", &save)) {
        if (!std::strcmp(tok, "1")) {
            record->allowed_protos |= 1;
        } else if (!std::strcmp(tok, "2")) {
            record->allowed_protos |= 2;
        } else {
            // Logged before the copy is freed, because tok points into it.
            vrx_log(0, "unknown proto '%s'", tok);
            vrx_free(copy);
            // This path does not go through usage, so it has to honour the deferred mode itself.
            if (usage_deferred)
                throw usage_error{};
            vrx_log_terminate();
            std::exit(255);
        }
    }
    vrx_free(copy);
    // An empty set would only be refused later by the gateway client.
    if (!record->allowed_protos)
        usage("Invalid value for --cirro-protos option");
}

void parse_password(encryption_options *enc, char *arg)
{
    // One password source is allowed. The --password-file case makes the same test, so the order
    // of the two options does not matter.
    if (enc->password || enc->password_file)
        usage("Too many passwords specified");
    // From here on the argument holds only x characters; the secret lives in this heap copy.
    char *text = take_secret(arg);
    const char *colon = std::strchr(text, ':');
    // Only the first colon splits: "ann:a:b" gives user "ann" and password "a:b". When
    // --password-user came earlier, the text is not split and "ann:a:b" is the password as a
    // whole, which lets a password contain a colon in front.
    if (!enc->password_user && colon) {
        enc->password_user = dup_text(std::string_view(text, colon - text));
        enc->password = vrx_strdup(colon + 1);
        // The unsplit text contains the password too, so it is wiped and not just freed.
        free_secret(text);
    } else {
        // Ownership moves to the record; options_free wipes it.
        enc->password = text;
    }
}

void parse_latency(storage_options *record, const char *arg)
{
    // Digits only: strtoul would take signs and blanks.
    auto number = [](const char *s, const char **end) -> unsigned long {
        if (*s < '0' || *s > '9')
            usage("Invalid latency value");
        char *e;
        errno = 0;
        unsigned long v = std::strtoul(s, &e, 10);
        // Where unsigned long has 64 bits, ERANGE alone would let values through that the 32-bit
        // fields cannot hold.
        if (errno == ERANGE || v > UINT32_MAX)
            usage("Invalid latency value");
        *end = e;
        return v;
    };
    const char *end;
    unsigned long min = number(arg, &end);
    // A single number is a fixed latency: "20" gives 20 to 20, "5-20" gives 5 to 20.
    unsigned long max = min;
    if (*end == '-')
        max = number(end + 1, &end);
    // Refuses trailing text ("5-20x"), a reversed range ("20-5") and a latency of zero ("0" or
    // "0-0"); "0-20" is valid because only the upper end must be above zero.
    if (*end || max < min || max == 0)
        usage("Invalid latency value");
    record->latency_min_ms = static_cast<uint32_t>(min);
    record->latency_max_ms = static_cast<uint32_t>(max);
}

int32_t parse_open_mode(const char *arg)
{
    int mode = ar_mode_from_string(arg);
    if (mode < 0)
        usage("Invalid archive open mode");
    return mode;
}

void parse_cold_storage(const char *arg)
{
    int min, max;
    // sscanf returns the number of converted values, so a missing colon or second number gives
    // less than 2.
    if (std::sscanf(arg, "%d:%d", &min, &max) < 2)
        usage("Invalid cold storage format, must be <min>:<max>");
    // 365 in the message is the exclusive end of the range, which matches 364 as the last value
    // accepted here.
    if (min < 0 || min > 364)
        usage("Cold storage min value is out of range, should be [0:%d)", 365);
    if (min >= max)
        usage("Cold storage max should be greater than min");
    // Stored after all the checks, so a usage error that is thrown leaves the earlier pair as it
    // was.
    common_options.cold_storage_min = min;
    common_options.cold_storage_max = max;
}

uint32_t parse_ratio(const char *arg, const char *message)
{
    unsigned long v = dec(arg);
    // strtoul turns "-1" into a huge unsigned value, so this one test refuses it as well.
    if (v > 999)
        usage("%s", message);
    return static_cast<uint32_t>(v);
}

// A rate in bytes per second must fit the library's signed 32-bit value.
int32_t parse_rate(const char *arg, const char *name, const char *message)
{
    uint64_t v = parse_size(arg, name);
    if (v > INT32_MAX)
        usage("%s", message);
    return static_cast<int32_t>(v);
}

// Keeps two kinds of limit in one signed field: a rate in bytes per second as a positive number, a
// percentage as a negative one. "50%" is stored as -50.
void parse_write_rate(const char *arg)
{
    char *end;
    errno = 0;
    long v = std::strtol(arg, &end, 10);
    // "0%" is not taken as a percentage here and goes on to parse_rate.
    if (end != arg && *end == '%' && v != 0) {
        // The percent sign must end the text; "50%x" is refused.
        if (end[1])
            usage("Invalid write rate format");
        // "100%" and "-5%" both end here.
        if (v < 1 || v > 99)
            usage("Invalid write rate percent");
        common_options.write_rate = static_cast<int32_t>(-v);
        return;
    }
    common_options.write_rate = parse_rate(arg, "--write-rate", "Invalid write rate format");
}

void parse_time_shift(const char *arg)
{
    char *end;
    errno = 0;
    // A signed conversion, so the shift can go either way: "-1000" is stored as -1000.
    long long v = std::strtoll(arg, &end, 10);
    if (end == arg || *end || errno == ERANGE)  // an empty text is no number either
        usage("Invalid time value");
    common_options.time_shift_ms = v;
}

void print_line(const help_line &l)
{
    // A line without description, such as a heading, needs no column.
    if (!l.desc) {
        std::printf("%*s%s\n", static_cast<int>(l.indent), "", l.form);
        return;
    }
    // Sub-options, indented further, have their own description column.
    const int column = l.indent > 2 ? 45 : 42;
    // printf returns the number of characters written, indent included, which is the current
    // column.
    int used = std::printf("%*s%s", static_cast<int>(l.indent), "", l.form);
    // Pads up to the description column: indent 2 and a form of 10 characters make 12, so 30
    // blanks follow to reach 42. A form that already reaches the column gets one blank to keep the
    // two apart.
    std::printf("%*s", used < column ? column - used : 1, "");
    // Continuation lines of a description start at the same column.
    for (const char *p = l.desc;;) {
        const char *nl = std::strchr(p, '\n');
        if (!nl) {
            std::printf("%s\n", p);
            break;
        }
        // Prints the part before the line break, then the break, then blanks up to the column, so
        // the next round continues right below the first line.
        std::printf("%.*s\n%*s", static_cast<int>(nl - p), p, column, "");
        p = nl + 1;
    }
}

}  // namespace

// The spans carry the table sizes, which stand in for an end entry.
const std::span<const option> shared_long_options(shared_table);
const std::span<const option> archive_long_options(archive_table);

// Sets who is speaking in help and usage messages, and the job name of the metrics push. Both
// pointers are kept, not copied, so they must stay valid while the tool runs. Without this call
// the help shows the version line alone.
void set_tool(const char *name, const help_line *const *help_blocks)
{
    current_tool = name;
    current_help = help_blocks;
    prometheus_push.job = name;
}

const char *tool_name() { return current_tool; }

// Runs until a line with a null form; a block without that last line would be read past its end.
void print_help_block(const help_line *block)
{
    for (const help_line *l = block; l->form; ++l)
        print_line(*l);
}

// Does not return: it ends the process with code 0, also while usage errors are deferred.
void print_help()
{
    std::printf("%s tool %s (using quillon library %s)\n", current_tool, tool_version, archive_library_version());
    for (const help_line *const *b = current_help; b && *b; ++b) {
        std::printf("\n");
        print_help_block(*b);
    }
    std::fflush(stdout);
    vrx_log_terminate();
    std::exit(0);
}

namespace {

// Leaves the line open; usage_end supplies the line breaks. The caller keeps ownership of ap and
// ends it.
void usage_message(const char *fmt, va_list ap)
{
    std::fputs("ERROR: ", stderr);
    std::vfprintf(stderr, fmt, ap);
}

// The end of a usage block, after its message: a note of detail when there
// is one, then the tool ends (or unwinds, while deferred).
[[noreturn]] void usage_end(const char *note)
{
    std::fprintf(stderr, "\n\nTo show usage run %s --help\n", current_tool);
    if (note)
        std::fprintf(stderr, "%s\n", note);
    // The message is already on stderr at this point, so whoever catches the exception need not
    // print it again.
    if (usage_deferred)
        throw usage_error{};
    vrx_log_terminate();
    std::exit(255);
}

}  // namespace

// Never returns: it either ends the process or throws usage_error. The checks in this file rely on
// that and carry on without a return after the call. As it may unwind, heap memory held only by a
// local variable has to be released before calling it.
void usage(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    usage_message(fmt, ap);
    // Done here because usage_end does not come back.
    va_end(ap);
    usage_end(nullptr);
}

// Like usage, with an extra line after the --help hint. The note is printed as plain text, so
// percent signs in it are not read as formats.
void usage_noted(const char *note, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    usage_message(fmt, ap);
    va_end(ap);
    usage_end(note);
}

// The setting is global and lasts until it is switched back, so it covers every parser called in
// between.
void defer_usage_errors(bool on) { usage_deferred = on; }

// Moves a secret off the command line: the caller gets a heap copy and owes it to free_secret.
// Null, as from an option without its optional value, gives null.
char *take_secret(char *arg)
{
    if (!arg)
        return nullptr;
    // The copy must come first, since the next step destroys the original.
    char *copy = vrx_strdup(arg);
    // Other processes can read the argument list, so the secret is overwritten in place with the
    // same length. A second pass over the same arguments would therefore find only x characters.
    std::memset(arg, 'x', std::strlen(arg));
    return copy;
}

void free_secret(char *secret)
{
    if (!secret)
        return;
    // A plain memset right before a free may be dropped by the compiler as a dead store;
    // OPENSSL_cleanse is not.
    OPENSSL_cleanse(secret, std::strlen(secret));
    vrx_free(secret);
}

void reset_getopt()
{
    // With glibc, 0 makes getopt start over completely, including its position inside a group of
    // short options and its reading of the option string's prefix; 1 would only move the index.
    optind = 0;
    // Silences getopt's own messages; the '?' code is reported by parse_global_options instead.
    opterr = 0;
    // A mark from an earlier pass could otherwise match an index in the new argument list.
    nimbus_mark = 0;
}

void add_nimbus_param(storage_options *record, uint32_t type, const char *text)
{
    // All parameters of a record belong to one provider. The type counts only once there is a
    // parameter, so the first option is free to choose it.
    if (record->nimbus_param_count && record->nimbus_type != type)
        usage("--azure, --google, --s3, --swift and --onedrive cannot be mixed");
    std::string_view s(text ? text : "");
    size_t eq = s.find('=');
    ar_io_nimbus_param p{};
    // Without '=' the whole text becomes the key. A null text takes this branch too, so the
    // pointer arithmetic below is not reached with null.
    if (eq == std::string_view::npos) {
        p.key = dup_text(s);
        p.value = "";
    } else {
        // Only the first '=' splits: "a=b=c" gives key "a" and value "b=c".
        p.key = dup_text(s.substr(0, eq));
        // The value points into the argument and must not be freed, unlike the key, which is a
        // heap copy. The argument has to outlive the record.
        p.value = text + eq + 1;
    }
    record->nimbus_params = static_cast<ar_io_nimbus_param *>(
        vrx_realloc(record->nimbus_params, (record->nimbus_param_count + 1) * sizeof(ar_io_nimbus_param)));
    record->nimbus_params[record->nimbus_param_count++] = p;
    record->nimbus_type = type;
    // optind is now the index of the next word, and getopt leaves it one higher after returning
    // that word. With "tool --s3 a=1 b=2", optind is 3 after --s3 and the mark 4; b=2 arrives with
    // optind 4 and matches, and the mark moves on to 5. Had --dirfd stood before b=2, the word
    // would arrive with optind 5 and be refused.
    nimbus_mark = optind + 1;
}

// Only options that name the remote place itself count, not companions such as --cert or
// --redadediz-user. A new kind of remote storage needs an entry here as well as in
// parse_storage_options.
bool selects_remote_storage(int code)
{
    switch (code) {
    case OPT_CIRRO:
    case OPT_REDADEDIZ:
    case OPT_AZURE:
    case OPT_S3:
    case OPT_SWIFT:
    case OPT_ONEDRIVE:
    case OPT_GOOGLE: return true;
    default: return false;
    }
}

// Last stop for the codes that parse_archive_options does not know; codes unknown here as well are
// ignored without an error. Most texts are kept as pointers to the argument, so the argument list
// must outlive the record. The values passed through set_secret and the object-storage keys are
// copies that options_free releases.
void parse_storage_options(storage_options *r, int code, char *arg)
{
    switch (code) {
    case OPT_CIRRO: r->cirro_host = arg; break;
    case OPT_CIRRO_EDGE: r->cirro_edge = arg; break;
    case OPT_CIRRO_CONNECTIONS: r->max_connections = static_cast<uint32_t>(dec(arg)); break;
    case OPT_CIRRO_PROTOS: parse_cirro_protos(r, arg); break;
    case OPT_CIRRO_USE_SNI:
        // The flag is separate from the name because the name is optional: without one, sni_host
        // is null but SNI is still on.
        r->use_sni = true;
        r->sni_host = arg;
        break;
    case OPT_CERT: r->cert_file = arg; break;
    case OPT_JWT: set_secret(&r->jwt, arg); break;
    // The value is optional, so getopt_long sees it only when attached with '='; a separate word
    // would arrive as a plain word.
    case OPT_SECRET: r->cluster_secret_file = arg ? arg : default_cluster_secret; break;
    case OPT_DC_UID: r->dc_uid = arg; break;
    case OPT_SRV_CERT_DIGEST: r->srv_cert_digest = arg; break;
    // Can be repeated; each certificate file is added to the list, as with the revocation lists
    // below.
    case OPT_TRUSTED_CERTS: append_text(&r->trusted_certs, &r->trusted_cert_count, arg); break;
    case OPT_TRUSTED_CRLS: append_text(&r->trusted_crls, &r->trusted_crl_count, arg); break;
    case OPT_VERIFY_SERVER_NAME: r->verify_server_name = true; break;
    case OPT_HTTP_PROXY: r->http_proxy = arg; break;
    case OPT_HTTP_PROXY_USER: r->http_proxy_user = arg; break;
    case OPT_HTTP_PROXY_PASS: set_secret(&r->http_proxy_pass, arg); break;
    case OPT_NETWORK_LOGIN: r->network_login = arg; break;
    case OPT_NETWORK_PASSWORD: r->network_password = arg; break;
    case OPT_AZURE: add_nimbus_param(r, NIMBUS_AZURE, arg); break;
    case OPT_S3: add_nimbus_param(r, NIMBUS_S3, arg); break;
    case OPT_SWIFT: add_nimbus_param(r, NIMBUS_SWIFT, arg); break;
    case OPT_ONEDRIVE: add_nimbus_param(r, NIMBUS_ONEDRIVE, arg); break;
    case OPT_GOOGLE: add_nimbus_param(r, NIMBUS_GOOGLE, arg); break;
    case OPT_NIMBUS_EMULATE: r->nimbus_emulate = true; break;
    case OPT_REDADEDIZ: r->redadediz.host = arg; break;
    case OPT_REDADEDIZ_USER: r->redadediz.user = arg; break;
    case OPT_REDADEDIZ_PASSWORD: {
        // The field is declared const but holds a heap copy made here, so the old value can be
        // wiped and freed through this local pointer.
        char *old = const_cast<char *>(r->redadediz.password);
        set_secret(&old, arg);
        r->redadediz.password = old;
        break;
    }
    case OPT_REDADEDIZ_STORE: r->redadediz.store = arg; break;
    case OPT_REDADEDIZ_IMMUTABILITY: r->redadediz.immutability_s = parse_sec0(arg, "--redadediz-immutability"); break;
    case OPT_APPEND_EMULATE: r->append_emulate = true; break;
    case OPT_REOPEN_EMULATE: r->reopen_emulate = true; break;
    case OPT_SEQUENTIAL_EMULATE: r->sequential_emulate = true; break;
    case OPT_NO_READ_AHEAD: r->no_read_ahead = true; break;
    case OPT_DIRFD: r->dirfd = true; break;
    case 1:
        // A plain word: more key=value pairs right after an object-storage option.
        if (nimbus_mark && optind == nimbus_mark && r->nimbus_param_count)
            add_nimbus_param(r, r->nimbus_type, arg);
        else
            usage("Incorrect command line options");
        break;
    default: break;
    }
}

// Turns a failed open into words for the user: the kind of file that stands in the way, where that
// explains the error, else the system's error text. err must be a positive errno value; being a
// parameter, it is not disturbed by the stat calls.
std::string unfit_file_reason(const char *path, int err)
{
    // The errors a writer gives for a file of the wrong kind; ENXIO is the
    // open of a socket, or of a FIFO that no one reads.
    struct stat st;
    // stat follows symbolic links, so the kind is that of the target. Any other error, or a path
    // that cannot be examined, gets the plain error text.
    if ((err == EINVAL || err == EISDIR || err == EMLINK || err == ENXIO) && stat(path, &st) == 0) {
        std::string kind;
        // A regular file with 3 hard links becomes "a file with 3 links"; with a single link its
        // kind explains nothing, and the empty text leads to the error text at the end.
        if (S_ISREG(st.st_mode))
            kind = st.st_nlink > 1 ? "a file with " + std::to_string(st.st_nlink) + " links" : "";
        else if (S_ISFIFO(st.st_mode) && err == ENXIO)
            kind = "a FIFO with no reader";
        else
            kind = output_gate::type_name(st.st_mode);
        struct stat lst;
        // lstat looks at the name itself, which shows whether the path led through a link: "a
        // symbolic link to a file with 3 links".
        if (!kind.empty() && lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode))
            kind = "a symbolic link to " + kind;
        if (!kind.empty())
            return kind;
    }
    return std::strerror(err);
}

// Opens the file chosen by 'L', once parsing is over; does nothing when none was chosen. refusal
// is the caller's reason against the file, where null or empty means no objection. Each failure is
// a usage error and so does not return.
void open_log_file(const char *refusal)
{
    if (!log_file_path)
        return;
    if (refusal && *refusal)
        usage("Cannot open log file %s: %s", log_file_path, refusal);
    // Each rotation judges its names again, as they are then, where the
    // runtime library can ask.
    const bool rotations_checked = vrx_set_logrotate_check != nullptr;
    // Installed before the file is set, so the check is in place by the time the log is in use.
    if (rotations_checked)
        vrx_set_logrotate_check(output_gate::log_rotation_check);
    // The library reports failure as a negative errno value, hence the sign change for the reason
    // text.
    if (int rc = vrx_set_logfile(log_file_path); rc < 0)
        usage("Cannot open log file %s: %s", log_file_path, unfit_file_reason(log_file_path, -rc).c_str());
    // Says that later rotations go unchecked, but only when rotation was asked for, since
    // otherwise there are no further names to judge.
    if (!rotations_checked && log_rotate_files)
        output_gate::say_unchecked(tool_name(), "runtime", "vrx_set_logrotate_check",
                                   "the log's rotation names are judged at the start only");
    // Reached only with an open log, as a failed open has already ended in usage.
    output_gate::protect_log(log_file_path, log_rotate_files);
}

// Last stop for the codes that parse_common_options does not know. Help and version end the
// process from within, so options after them are not looked at.
void parse_global_options(int code, char *arg)
{
    switch (code) {
    case 'd': __vrx_log_level = static_cast<int>(std::strtol(arg, nullptr, 10)); break;
    case 'L':
        // Opened once the archive it must not be is known.
        log_file_path = arg;
        log_to_file = true;
        break;
    case 'R': {
        uint32_t files;
        uint64_t bytes;
        if (parse_logrotate_diskspace(arg, &files, &bytes) < 0)
            usage("Incorrect log rotate settings");
        vrx_set_logrotate_filenum(files);
        // The file count matters to the name checks only when a size limit makes the log rotate;
        // with a limit of 0 there are no rotated names.
        log_rotate_files = bytes ? files : 0;
        vrx_set_logrotate_size(bytes);
        break;
    }
    // Needs no break, as print_help ends the process.
    case 'h': print_help();
    case 'v':
        std::printf("%s\n", tool_version);
        std::printf("quillon library %s\n", archive_library_version());
        std::fflush(stdout);
        vrx_log_terminate();
        std::exit(0);
    case OPT_NETWORK_TIMEOUTS:
        // The two timeout options exclude each other, and each may come once; a value other than 0
        // shows that one was already taken.
        if (network_timeout_ms)
            usage("Too many timeout params specified");
        network_timeout_ms = static_cast<int32_t>(parse_ms(arg, "--network-timeout"));
        break;
    case OPT_INFINITE_TIMEOUTS:
        if (network_timeout_ms)
            usage("Too many timeout params specified");
        network_timeout_ms = -1;
        break;
    case OPT_PROMETHEUS: prometheus_push.gateway = arg; break;
    case OPT_PROMETHEUS_FREQUENCY: prometheus_push.freq_ms = parse_ms(arg, "--prometheus-frequency"); break;
    case OPT_PROMETHEUS_LOG: prometheus_log_file = arg; break;
    // getopt's answer to an unknown option or a missing argument. Its own message is switched off
    // in reset_getopt, so this is the one the user sees.
    case '?': usage("Incorrect command line options");
    default: break;
    }
}

// Fills one storage record, so a tool can parse options for several of them. Codes not handled
// here go on to parse_storage_options.
void parse_archive_options(storage_options *r, int code, char *arg)
{
    encryption_options *enc = &r->encryption;
    switch (code) {
    case 'P': parse_password(enc, arg); break;
    case OPT_PASSWORD_FILE:
        if (enc->password || enc->password_file)
            usage("Too many passwords specified");
        enc->password_file = arg;
        break;
    case OPT_PASSWORD_USER:
        // May hold a name from an earlier option or one split off a -P text; the later
        // --password-user replaces it.
        vrx_free(enc->password_user);
        enc->password_user = vrx_strdup(arg);
        break;
    case 'm': r->open_mode = parse_open_mode(arg); break;
    case OPT_ENCR_ALG:
        enc->algorithm = archive_encr_alg_from_str(arg);
        // 255 is the library's answer for a name it does not know.
        if (enc->algorithm == 255)
            usage("Invalid encryption algorithm");
        break;
    case OPT_KEYFILE: enc->keyfile = arg; break;
    case OPT_KEYFILE_EXT: enc->keyfile_ext = arg; break;
    case OPT_CACHE_WRITE: {
        // The option without a value means level 3, the highest; "0", "4" or "2x" are refused.
        long long level = 3;
        if (arg && (!whole_number(arg, &level) || level < 1 || level > 3))
            usage("Invalid cache level value, must be in range 1-3");
        r->cache_write_level = static_cast<uint8_t>(level);
        break;
    }
    case OPT_CLONE: r->clone_dir = arg; break;
    case OPT_IO_LATENCY: parse_latency(r, arg); break;
    case OPT_NOSPACE_EMULATE: r->nospace_limit = parse_size(arg, "--nospace-emulate"); break;
    case OPT_NOWRITE_EMULATE: r->nowrite_emulate = true; break;
    case OPT_OPEN_AT_VOLUME: r->open_at_volume = static_cast<int32_t>(std::strtol(arg, nullptr, 10)); break;
    case OPT_OPEN_AT_OFFSET: r->open_at_offset = parse_size(arg, "--open-at-offset"); break;
    case OPT_OPEN_RD_MAX:
    case OPT_OPEN_RD_MIN: {
        const char *name = code == OPT_OPEN_RD_MAX ? "--open-rd-max" : "--open-rd-min";
        uint64_t v = parse_size(arg, name);
        if (v > UINT32_MAX)
            usage("Invalid value for %s option", name);
        (code == OPT_OPEN_RD_MAX ? r->open_rd_max : r->open_rd_min) = static_cast<uint32_t>(v);
        break;
    }
    case OPT_DISABLE_MULTIVOLUMES: r->disable_multivolumes = true; break;
    case OPT_TAPE_CACHE: r->tape_cache = true; break;
    case OPT_MOSSDISK: r->mossdisk = true; break;
    default: parse_storage_options(r, code, arg); break;
    }
}

// Fills the process-wide common_options, which all records share. Codes not handled here go on to
// parse_global_options.
void parse_common_options(int code, char *arg)
{
    archive_common_options &c = common_options;
    switch (code) {
    case 'f': file_name_set(arg); break;
    case 'q': c.quiet = true; break;
    case OPT_ALLOW_UPGRADE: c.allow_upgrade = true; break;
    case OPT_ALLOW_WRITE_MODE_CHANGE: c.allow_write_mode_change = true; break;
    // Without a value the option means 1.
    case OPT_AUTOCOMMIT: c.autocommit = arg ? static_cast<uint8_t>(dec(arg)) : 1; break;
    case OPT_AUTOCOMMIT_DELAY: c.autocommit_delay_ms = parse_ms0(arg, "--autocommit-delay"); break;
    case OPT_AUTOCOMMIT_SIZE: c.autocommit_size = parse_size(arg, "--autocommit-size"); break;
    case OPT_COMMIT_FAULT_INJ: c.commit_fault_inj = static_cast<uint32_t>(dec(arg)); break;
    case OPT_COLD_STORAGE: parse_cold_storage(arg); break;
    case OPT_COMPACT_RATIO: c.compact_ratio = parse_ratio(arg, "Invalid compact ratio, must be 0-999"); break;
    case OPT_NIMBUS_COMPACT_RATIO:
        c.nimbus_compact_ratio = parse_ratio(arg, "Invalid compact ratio, must be 0-999");
        break;
    case OPT_COMPACT_THRESHOLD: c.compact_threshold = parse_size(arg, "--compact-threshold"); break;
    case OPT_COMPRESSION:
        c.compression = archive_get_compr_from_str(arg);
        if (c.compression == 255)
            usage("Invalid compression level");
        break;
    case OPT_DECOMMIT_CACHE:
        c.decommit_cache = str_to_mem0(arg, "Invalid relative decommit cache size", "--decommit-cache");
        break;
    case OPT_PAGE_CACHE:
        c.page_cache = str_to_mem0(arg, "Invalid relative page cache size", "--page-cache");
        // Unlike --decommit-cache above, a page cache of 0 is refused.
        if (!c.page_cache)
            usage("Invalid page cache size");
        break;
    case OPT_MEMORY_LIMIT: {
        uint64_t v = str_to_mem0(arg, "Invalid relative memory limit value", "--memory-limit");
        if (!v)
            usage("Invalid memory limit value");
        // Not stored but handed to the library at once, so it takes effect while the remaining
        // options are still being parsed.
        archive_set_global_memory_limit(v);
        break;
    }
    case OPT_DEDUP: c.dedup = true; break;
    case OPT_HASH_BITS: {
        unsigned long v = dec(arg);
        // A text without digits becomes 0 in dec and fails this test as well.
        if (v < 1 || v > 16)
            usage("Hash bits value must be in range [1; 16]");
        c.hash_bits = static_cast<uint32_t>(v);
        break;
    }
    case OPT_HASH_STEP: {
        // A signed conversion, so that negative steps are caught by the lower bound together with
        // 0.
        long v = std::strtol(arg, nullptr, 10);
        if (v <= 0 || v > UINT32_MAX)
            usage("Hash window step must be positive integer");
        c.hash_step = static_cast<uint32_t>(v);
        break;
    }
    case OPT_HASH_WIDTH: {
        uint64_t v = parse_size(arg, "--hash-width");
        if (v < 1 || v > 4096)
            usage("Hash window width must be in range [1; 4096]");
        c.hash_width = static_cast<uint32_t>(v);
        break;
    }
    case OPT_IGNORE_CRC: c.ignore_crc = true; break;
    case OPT_NO_DIRECT: c.direct_io = false; break;
    case OPT_NO_PUNCH_LIMITS: c.no_punch_limits = true; break;
    case OPT_PUNCH_MIN: c.punch_min = parse_size(arg, "--punch-min"); break;
    case OPT_PUNCH_THRESHOLD: c.punch_threshold = parse_size(arg, "--punch-threshold"); break;
    case OPT_PUNCH_RATIO: c.punch_ratio = parse_ratio(arg, "Invalid punch ratio, must be 0-999"); break;
    case OPT_READ_RATE: c.read_rate = parse_rate(arg, "--read-rate", "Invalid read rate format"); break;
    case OPT_WRITE_RATE: parse_write_rate(arg); break;
    // parse_sec0 returns at most INT32_MAX, so the conversion to signed keeps the value.
    case OPT_REUSE_DELAY: c.reuse_delay_s = static_cast<int32_t>(parse_sec0(arg, "--reuse-delay")); break;
    case OPT_SPLIT: c.split_size = parse_size(arg, "--split"); break;
    case OPT_TIME_SHIFT: parse_time_shift(arg); break;
    case OPT_TEMP_DIR: c.temp_dir = arg; break;
    case OPT_TEMP_NO_FLUSH: c.temp_no_flush = true; break;
    case OPT_TRACK_HOLES_SIZE: c.track_holes_size = true; break;
    // Each statistics option adds its bit, so several can be combined in any order.
    case OPT_SHOW_IO_STAT: c.stats_mask |= AR_STATS_IO; break;
    case OPT_SHOW_ALLOC_STAT: c.stats_mask |= AR_STATS_ALLOC; break;
    case OPT_SHOW_COMMIT_STAT: c.stats_mask |= AR_STATS_COMMIT; break;
    case OPT_SHOW_WRITE_STAT: c.stats_mask |= AR_STATS_WRITE; break;
    case OPT_SHOW_LSM_STAT: c.stats_mask |= AR_STATS_LSM; break;
    case OPT_SHOW_SEG_STAT: c.stats_mask |= AR_STATS_SEG; break;
    case OPT_SHOW_BOTTLENECK: c.show_bottleneck = true; break;
    case OPT_PERSIST_CACHE: c.persist_cache_dir = arg; break;
    case OPT_PCACHE_SIZE: c.pcache.size = parse_size(arg, "--pcache-size"); break;
    case OPT_PCACHE_MEM: c.pcache.mem = parse_size(arg, "--pcache-mem"); break;
    case OPT_PCACHE_FREE: c.pcache.free_keep = parse_size(arg, "--pcache-free"); break;
    case OPT_PCACHE_CLEAN_THRESHOLD: c.pcache.clean_threshold = parse_size(arg, "--pcache-clean-threshold"); break;
    case OPT_PCACHE_OPEN: c.pcache.open_files = static_cast<uint32_t>(dec(arg)); break;
    // The parser yields milliseconds and the field holds seconds; a remainder is dropped, so 1500
    // ms is kept as 1.
    case OPT_PCACHE_AGE: c.pcache.age_s = parse_ms(arg, "--pcache-age") / 1000; break;
    case OPT_PCACHE_CLEAN_MS: c.pcache.clean_ms = parse_ms(arg, "--pcache-clean-ms"); break;
    case OPT_PCACHE_LEVEL: {
        unsigned long v = dec(arg);
        if (v < 1 || v > 3)
            usage("invalid cache level '%s' must be 1-3", arg);
        c.pcache.min_level = static_cast<uint8_t>(v);
        break;
    }
    case OPT_PCACHE_NOLOCKS: c.pcache.use_locks = 0; break;
    default: parse_global_options(code, arg); break;
    }
}

// Shared by the 'f' option and direct callers, so that two names are refused wherever they come
// from. The pointer is kept, not copied.
void file_name_set(const char *name)
{
    if (common_options.archive_file)
        usage("Archive file name specified more then once");
    common_options.archive_file = name;
}

void set_allow_upgrade(bool on) { common_options.allow_upgrade = on; }

// Checks that concern several options at once, so it must run after all of them are parsed; until
// then a missing partner may still follow.
void validate_options(storage_options *r)
{
    if (r->cirro_host) {
        // Each !! turns a pointer into 0 or 1, so the sum counts the credentials: a certificate
        // and a token together make 2 and are refused. Exactly one is required, and only when a
        // gateway host is set.
        int given = !!r->cert_file + !!r->jwt + !!r->cluster_secret_file;
        if (given == 0)
            usage("One of --cert, --jwt or --secret is required for skyhaven gw");
        if (given > 1)
            usage("--cert, --jwt and --secret cannot be mixed");
    }
    if (r->network_login || r->network_password)
        usage("Network login name (--network-login) and password (--network-password) are Windows specific options");
}

// Releases what the record owns: the secrets, the user name, the parameter keys and the arrays.
// File names, hosts and the like point into the argument list and are left alone. Pointers and
// counts are reset, so the record can be filled again.
void options_free(storage_options *r)
{
    free_secret(r->encryption.password);
    r->encryption.password = nullptr;
    vrx_free(r->encryption.password_user);
    r->encryption.password_user = nullptr;
    free_secret(r->jwt);
    r->jwt = nullptr;
    free_secret(r->http_proxy_pass);
    r->http_proxy_pass = nullptr;
    free_secret(const_cast<char *>(r->redadediz.password));
    r->redadediz.password = nullptr;
    // Keys only: the values point into the arguments or at a constant.
    for (uint32_t i = 0; i < r->nimbus_param_count; ++i)
        vrx_free(const_cast<char *>(r->nimbus_params[i].key));
    vrx_free(r->nimbus_params);
    r->nimbus_params = nullptr;
    // With the count at 0 the provider type left in the record no longer binds, and the next
    // parameter may choose another.
    r->nimbus_param_count = 0;
    vrx_free(r->trusted_certs);
    r->trusted_certs = nullptr;
    r->trusted_cert_count = 0;
    vrx_free(r->trusted_crls);
    r->trusted_crls = nullptr;
    r->trusted_crl_count = 0;
}

// Gives dst its own password and user name, so that both records can be freed independently; the
// file names stay shared pointers. dst must be initialised, as its old texts are freed, and must
// not be src, whose texts would then be read after being freed.
void encryption_options_copy(encryption_options *dst, const encryption_options *src)
{
    free_secret(dst->password);
    vrx_free(dst->password_user);
    *dst = *src;
    // The assignment above copied src's pointers; left as they are, both records would free the
    // same text.
    dst->password = src->password ? vrx_strdup(src->password) : nullptr;
    dst->password_user = src->password_user ? vrx_strdup(src->password_user) : nullptr;
}

// Reads a plain number as milliseconds ("1500" is 1500) and anything else as a duration with
// units. The result never exceeds INT32_MAX, so callers may store it in a signed field. name
// appears in the error message only.
uint32_t do_parse_ms(const char *text, bool zero_allowed, const char *name)
{
    long long v;
    // A "0" that is not allowed skips this branch and is refused by the test for ms == 0 below, or
    // by the duration parser.
    if (whole_number(text, &v) && (v != 0 || zero_allowed)) {
        if (v < 0 || v > INT32_MAX)
            usage("Invalid value for %s option", name);
        return static_cast<uint32_t>(v);
    }
    uint64_t ms;
    // The null test comes first so that the duration parser is not called without a text.
    if (!text || parse_time_duration(text, &ms) != 0 || ms > INT32_MAX || (ms == 0 && !zero_allowed))
        usage("Invalid value for %s option", name);
    return static_cast<uint32_t>(ms);
}

// Like do_parse_ms, but a plain number counts seconds: "90" is 90. Zero is allowed.
uint32_t parse_sec0(const char *text, const char *name)
{
    long long v;
    if (whole_number(text, &v) && v >= 0 && v <= INT32_MAX)
        return static_cast<uint32_t>(v);
    uint64_t ms;
    if (!text || parse_time_duration(text, &ms) != 0 || ms > INT32_MAX)
        usage("Invalid value for %s option", name);
    // Durations arrive in milliseconds and are rounded down to full seconds, so 2500 becomes 2.
    return static_cast<uint32_t>(ms / 1000);
}

uint64_t parse_size(const char *text, const char *name)
{
    // A null text is given the value of a failed parse and shares its error message; zero is a
    // valid size.
    int64_t v = text ? parse_diskspace(text, nullptr) : -1;
    if (v < 0)
        usage("Invalid value for %s option", name);
    return static_cast<uint64_t>(v);
}

// Accepts either a share of the physical memory, such as "50%", or a plain size for parse_size.
// text must not be null, since it is searched at once. Zero can come only from the size form.
uint64_t str_to_mem0(const char *text, const char *message, const char *name)
{
    const char *pct = std::strchr(text, '%');
    // Only a percent sign at the very end makes it a share; "50%x" is left to parse_size.
    if (pct && !pct[1]) {
        // Digits only, 1 to 100, right before the percent sign.
        std::string_view digits(text, pct - text);
        // 18 digits stay below 10^18, so the sum built below cannot overflow 64 bits before its
        // range is checked.
        if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != digits.npos)
            usage("%s", message);
        uint64_t n = 0;
        for (char d : digits)
            n = n * 10 + static_cast<uint64_t>(d - '0');
        if (n < 1 || n > 100)
            usage("%s", message);
        // Dividing by 4 and then by 25 is dividing by 100: 50 percent of 8 GiB is 429496729600 / 4
        // / 25 = 4294967296, or 4 GiB.
        return n * vrx_phys_memory_size() / 4 / 25;
    }
    return parse_size(text, name);
}

// The result lies in a static buffer: do not free it, and copy it if it must survive 16 further
// calls.
const char *human_bytes(uint64_t value)
{
    // Rotating buffers, so that several results fit into one log line.
    static char buffers[16][24];
    // Atomic so that threads calling at the same time draw different buffers; relaxed order is
    // enough, since only the number itself matters.
    static std::atomic<unsigned> counter;
    char *b = buffers[counter.fetch_add(1, std::memory_order_relaxed) % 16];
    const float v = static_cast<float>(value);
    // The unit changes at powers of 1000 but the divisors are powers of 1024, so 999 prints as
    // "999", 1000 as "0.98KB" and 1500000 as "1.43MB". The largest 64-bit value gives
    // "16777216.00TB", which fits the buffer.
    if (value < 1000ull)
        std::snprintf(b, 24, "%llu", static_cast<unsigned long long>(value));
    else if (value < 1000000ull)
        std::snprintf(b, 24, "%.2fKB", static_cast<double>(v / 1024.0f));
    else if (value < 1000000000ull)
        std::snprintf(b, 24, "%.2fMB", static_cast<double>(v / 1048576.0f));
    else if (value < 1000000000000ull)
        std::snprintf(b, 24, "%.2fGB", static_cast<double>(v / 1073741824.0f));
    else
        std::snprintf(b, 24, "%.2fTB", static_cast<double>(v / 1099511627776.0f));
    return b;
}

// Uses the log path and the rotation count as parsed so far, so call it after all options are
// read; they may come in any order.
output_gate::verdict check_log_file()
{
    return output_gate::check_log(log_file_path, log_rotate_files);
}
