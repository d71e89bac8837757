// Storage backend choice and credentials.
//
// The cloud gateway client and the RedadEdiz backend are shared libraries
// of their own; they are referenced weakly so that a program that links
// neither still runs (opening such a storage then fails with -38).
#include "storage_open.h"
#include "error_record.h"

#include <openssl/crypto.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "../../platform/cirro/include/cirro_client.h"
#include "../../redadediz/archive_io_redadediz.h"
#include "archive_io_utils.h"
#include "io_layers.h"
#include "io_nowrite.h"
#include "io_tape.h"

#pragma weak ar_io_open_redadediz_dir
#pragma weak cirro_client_alloc
#pragma weak cirro_client_put
#pragma weak cirro_client_set_host
#pragma weak cirro_client_load_auth_from_pem_file
#pragma weak cirro_client_set_jwt
#pragma weak cirro_client_set_server_cert_digest_hex
#pragma weak cirro_client_add_trusted_certs_from_pem_file
#pragma weak cirro_client_add_crls_from_pem_file
#pragma weak cirro_client_set_server_cert_verify_host
#pragma weak cirro_client_set_cluster_secret
#pragma weak cirro_client_set_ident
#pragma weak cirro_client_set_max_connections
#pragma weak cirro_client_set_edge_host
#pragma weak cirro_client_set_http_proxy
#pragma weak cirro_client_use_sni
#pragma weak cirro_client_set_sni_host
#pragma weak cirro_client_set_allowed_protos
#pragma weak cirro_client_set_ereq_stat
#pragma weak cirro_file_path_is_valid
#pragma weak cirro_dir_path_is_valid
// Only the stand-in runtime library has it: without it the small record
// stays until the tool ends.
#pragma weak vrx_config_free

namespace {

constexpr uint32_t redadediz_inactivity_ms = 3600000;
constexpr uint64_t redadediz_log_size = 104857600;
constexpr const char redadediz_log_name[] = "redadediz.log";

int library_missing(const char *what)
{
    vrx_log(0, "%s library is not loaded", what);
    return -VRX_ENOTSUP;
}

// ---- state directory ----

// Creates path and its missing parents with mode 0700: true when it exists
// as a directory afterwards.
bool make_dirs_0700(const std::string &path)
{
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/')
            continue;
        int r = vrx_sync_mkdir(path.substr(0, i).c_str(), 0700);
        if (r != 0 && r != -EEXIST)
            return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory of ours that no other user can change: the log's name in it
// cannot be swapped under us.
bool is_own_unshared_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 022) == 0;
}

// A directory of our own, not reachable by other users (not a link).
bool is_private_dir(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

// Per-user directory under $TMPDIR (else /tmp, also when $TMPDIR is not a
// directory): "vault-UID" when it is ours and private; else the first
// private "vault-UID-XXXXXX" made by an earlier run, else a new one.
std::string private_temp_dir()
{
    const char *tmp = getenv("TMPDIR");
    struct stat st;
    std::string base = tmp && *tmp && stat(tmp, &st) == 0 && S_ISDIR(st.st_mode) ? tmp : "/tmp";
    const std::string prefix = "vault-" + std::to_string(geteuid());
    std::string dir = base + "/" + prefix;
    if (mkdir(dir.c_str(), 0700) == 0 || is_private_dir(dir))
        return dir;
    std::string found;
    if (DIR *d = opendir(base.c_str())) {
        const std::string stem = prefix + "-";
        while (const dirent *e = readdir(d)) {
            std::string_view name(e->d_name);
            if (name.size() != stem.size() + 6 || name.substr(0, stem.size()) != stem)
                continue;
            std::string candidate = base + "/" + e->d_name;
            if (is_private_dir(candidate) && (found.empty() || candidate < found))
                found = candidate;
        }
        closedir(d);
    }
    if (!found.empty())
        return found;
    std::string tmpl = dir + "-XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Creates the log file 0600 when it is missing; a link or anything but a
// regular file is refused.
bool log_file_usable(const std::string &dir)
{
    std::string file = dir + "/" + redadediz_log_name;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        vrx_log(1, "cannot use %s: %s", file.c_str(), strerror(errno));
        return false;
    }
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular)
        vrx_log(1, "cannot use %s: not a regular file", file.c_str());
    return regular;
}

struct StateDirJob {
    char *result = nullptr;
};

int state_dir_job(void *arg)
{
    static_cast<StateDirJob *>(arg)->result = redadediz_state_dir();
    return 0;
}

// ---- cloud gateway ----

int cirro_config_failed(cirro_client *client, int code)
{
    vrx_log(0, "failed to configure an skyhaven client: vrx_err=%d (%s)", -code, vrx_strerror(-code));
    cirro_client_put(client);
    return code;
}

// Reads one key of a configuration file: an owned copy (vrx_free) or NULL;
// key_label names the key in the log line.
char *read_config_key(const char *file, const char *key, const char *key_label)
{
    vrx_config *cfg = vrx_read_config(file);
    if (!cfg) {
        vrx_log(0, "cannot read config file: %s", file);
        return nullptr;
    }
    const char *value = nullptr;
    char *copy = nullptr;
    if (vrx_config_getstr(cfg, key, &value) == 0 && value)
        copy = vrx_strdup(value);
    else
        vrx_log(0, "cannot get %s from config file: %s", key_label, file);
    if (vrx_config_free)
        vrx_config_free(cfg);
    return copy;
}

void free_wiped(char *text)
{
    if (text) {
        OPENSSL_cleanse(text, strlen(text));
        vrx_free(text);
    }
}

void log_open_failure(const char *path, int code, const ar_error *err)
{
    if (err && err->code)
        vrx_log(0, "open_dir(%s) failed: %d %s (%s err %d %s)", path, code, vrx_strerror(-code),
                err->origin ? err->origin : "", err->code, err->text ? err->text : "");
    else
        vrx_log(0, "open_dir(%s) failed: %d %s", path, code, vrx_strerror(-code));
}

int open_backend(const char *path, storage_options *r, ar_io_dir **out, ar_error *err)
{
    if (r->nimbus_param_count)
        return ar_io_open_nimbus_dir(r->nimbus_type, r->nimbus_params, r->nimbus_param_count, path, out, err);
    if (is_cirro_dir(r))
        return open_cirro_dir(path, r, out, err);
    if (is_redadediz_dir(r))
        return open_redadediz_dir(&r->redadediz, path, out, err);
    if (r->tape_cache)
        return tape_cache_open(path, &r->local_dir_params, out, err);
    if (r->dirfd)
        return ar_io_open_local_dir_dirfd(path, &r->local_dir_params, out, err);
    return ar_io_open_local_dir(path, &r->local_dir_params, out, err);
}

void log_size_limit(uint64_t limit)
{
    vrx_log(2, "Limit max file size to %llu (%s)", static_cast<unsigned long long>(limit), human_bytes(limit));
}

void stack_layers(const storage_options *r, ar_io_dir **d)
{
    if (r->clone_dir) {
        vrx_log(2, "Cloning all reads to %s", r->clone_dir);
        ar_io_dir_add_clone_writer(*d, r->clone_dir, d);
    }
    if (r->cache_write_level) {
        vrx_log(2, "Using persistent cache for rank %u and above", r->cache_write_level);
        ar_io_dir_add_cache_writer(*d, r->cache_write_level, d);
    }
    if (r->latency_max_ms) {
        vrx_log(2, "Adding %u-%u ms latency", r->latency_min_ms, r->latency_max_ms);
        ar_io_dir_add_latency(*d, r->latency_min_ms, r->latency_max_ms, d);
    }
    if (r->nospace_limit) {
        log_size_limit(r->nospace_limit);
        ar_io_dir_limit_size(*d, r->nospace_limit, d);
    }
}

void apply_flags(const storage_options *r, ar_io_dir *d)
{
    if (r->append_emulate)
        d->flags |= AR_IO_DIR_APPEND_ONLY;
    if (r->reopen_emulate)
        d->flags |= AR_IO_DIR_REOPEN;
    if (r->sequential_emulate)
        d->flags |= 0x830;
    if (r->nimbus_emulate)
        d->flags |= 0x882;
    if (r->mossdisk)
        d->flags |= AR_IO_DIR_MOSSDISK;
    if (r->no_read_ahead)
        d->flags |= AR_IO_DIR_NO_READ_AHEAD;
    if (r->disable_multivolumes)
        d->flags &= ~AR_IO_DIR_MULTIVOLUME;
}

}  // namespace

char *redadediz_state_dir()
{
    std::string dir;
    const char *xdg = getenv("XDG_STATE_HOME");
    const char *home = getenv("HOME");
    if (xdg && *xdg)
        dir = xdg;
    else if (home && *home)
        dir = std::string(home) + "/.local/state";
    if (!dir.empty() && (!make_dirs_0700(dir) || !is_own_unshared_dir(dir) || !log_file_usable(dir)))
        dir.clear();
    // Never the current directory: it may be shared with other users.
    if (dir.empty()) {
        dir = private_temp_dir();
        if (!dir.empty() && !log_file_usable(dir))
            dir.clear();
    }
    return dir.empty() ? nullptr : vrx_strdup(dir.c_str());
}

int open_redadediz_dir(const ar_io_redadediz_options *from_record, const char *path, ar_io_dir **out,
                       ar_error *err)
{
    if (!ar_io_open_redadediz_dir)
        return library_missing("RedadEdiz backend");
    ar_io_redadediz_options rec = *from_record;

    StateDirJob job;
    vrx_thread *self = __vrx_thread_tls;
    vrx_co_filejob(self ? self->pool : nullptr, state_dir_job, &job);
    if (!job.result) {
        vrx_log(0, "io: no private directory for %s", redadediz_log_name);
        return error_record_fill(err, -VRX_EACCESS, AR_ERROR_KIND_ARCHIVE, "redadediz_open", path, "%s",
                                 "no private directory for the RedadEdiz client log");
    }

    char product_version[32];
    snprintf(product_version, sizeof product_version, "%s-%s", tool_name(), tool_version);
    char *log_file = vrx_asprintf("%s/%s", job.result, redadediz_log_name);
    rec.product_version = product_version;
    rec.inactivity_timeout_ms = redadediz_inactivity_ms;
    rec.session_log_id = tool_name();
    rec.log_file = log_file;
    rec.log_max_size = redadediz_log_size;
    rec.log_rotations = 1;
    rec.log_level_preset = 2;

    int r = ar_io_open_redadediz_dir(&rec, path, out);
    if (r < 0)
        error_record_fill(err, r, AR_ERROR_KIND_BACKEND, "redadediz_open", path, "%s", vrx_strerror(-r));
    vrx_free(log_file);
    vrx_free(job.result);
    return r;
}

int load_cluster_secret(cirro_client *client, const char *config_file, const char *dc_uid)
{
    char *secret = read_config_key(config_file, "cluster.secret", "cluster.secret");
    if (!secret)
        return -VRX_EINVAL;
    char *uid = nullptr;
    if (!dc_uid) {
        std::string_view cfg(config_file);
        size_t slash = cfg.rfind('/');
        std::string uid_file = slash == std::string_view::npos ? std::string("dc_uid")
                                                                : std::string(cfg.substr(0, slash + 1)) + "dc_uid";
        uid = read_config_key(uid_file.c_str(), "dc_uid", "dc_uid");
        if (!uid) {
            free_wiped(secret);
            return -VRX_EINVAL;
        }
    }
    int r = cirro_client_set_cluster_secret(client, dc_uid ? dc_uid : uid, secret);
    vrx_free(uid);
    free_wiped(secret);
    return r;
}

int make_cirro_client(const storage_options *r, cirro_client **out, ar_error *)
{
    if (!cirro_client_alloc)
        return library_missing("Cloud gateway client");
    cirro_client *c = cirro_client_alloc();
    cirro_client_set_host(c, r->cirro_host);
    int rc = 0;
    if (r->cert_file)
        rc = cirro_client_load_auth_from_pem_file(c, r->cert_file);
    else if (r->jwt)
        cirro_client_set_jwt(c, r->jwt);
    if (rc == 0 && r->srv_cert_digest)
        rc = cirro_client_set_server_cert_digest_hex(c, r->srv_cert_digest);
    for (uint32_t i = 0; rc == 0 && i < r->trusted_cert_count; i++)
        rc = cirro_client_add_trusted_certs_from_pem_file(c, 0, r->trusted_certs[i]);
    for (uint32_t i = 0; rc == 0 && i < r->trusted_crl_count; i++)
        rc = cirro_client_add_crls_from_pem_file(c, 0, r->trusted_crls[i]);
    if (rc == 0)
        cirro_client_set_server_cert_verify_host(c, r->verify_server_name);
    if (rc == 0 && r->cluster_secret_file)
        rc = load_cluster_secret(c, r->cluster_secret_file, r->dc_uid);
    if (rc < 0)
        return cirro_config_failed(c, rc);

    cirro_client_set_ident(c, tool_name(), 1, 21, 204);
    cirro_client_set_max_connections(c, r->max_connections);
    cirro_client_set_edge_host(c, r->cirro_edge);
    if (r->http_proxy) {
        const cirro_proxy_auth auth{r->http_proxy_user, r->http_proxy_pass};
        cirro_client_set_http_proxy(c, r->http_proxy, &auth);
    }
    cirro_client_use_sni(c, r->use_sni);
    cirro_client_set_sni_host(c, r->sni_host);
    if (r->allowed_protos != -1)
        cirro_client_set_allowed_protos(c, static_cast<uint32_t>(r->allowed_protos));
    if (stats_registry) {
        if (!cirro_stats)
            cirro_stats = zolt_ereq_stat_alloc(stats_registry);
        cirro_client_set_ereq_stat(c, cirro_stats);
    }
    *out = c;
    return 0;
}

int open_cirro_dir(const char *path, const storage_options *record, ar_io_dir **out, ar_error *err)
{
    cirro_client *c = nullptr;
    if (int r = make_cirro_client(record, &c, err))
        return r;
    int r = cirro_dir_path_is_valid(c, path) ? ar_io_open_cirro_dir_cl(c, path, out, err) : -VRX_EINVAL;
    cirro_client_put(c);
    return r;
}

int open_cirro_file(const char *path, int flags, const storage_options *record, ar_io_file **out, ar_error *err)
{
    cirro_client *c = nullptr;
    if (int r = make_cirro_client(record, &c, err))
        return r;
    int r = cirro_file_path_is_valid(c, path) ? ar_io_open_cirro_file_cl(c, path, flags, out, err) : -VRX_EINVAL;
    cirro_client_put(c);
    return r;
}

void archive_file_limit_size(uint64_t limit, ar_io_file **f)
{
    log_size_limit(limit);
    ar_io_file_limit_size(*f, limit, f);
}

int archive_dir_open(const char *path, storage_options *r, ar_io_dir **out, ar_error *err)
{
    ar_io_dir *d = nullptr;
    *out = nullptr;
    int code = open_backend(path, r, &d, err);
    if (code < 0) {
        log_open_failure(path, code, err);
        return ar_vrx_error(code);
    }
    // Marked before the layers are stacked: they take the flag word over and
    // open their side files under the same protection.
    if (r->nowrite_emulate && is_local_dir(r))
        d->flags |= nowrite_dir_flags;
    stack_layers(r, &d);
    apply_flags(r, d);
    if (r->nowrite_emulate && is_local_dir(r)) {
        if (int w = ar_io_local_dir_emulate_nowrite(d)) {
            // Refused: the storage would not be protected as asked.
            ar_io_dir_put(d);
            return ar_vrx_error(w);
        }
    }
    *out = d;
    return 0;
}

int archive_file_open(const char *path, int flags, storage_options *r, ar_io_file **out, ar_error *err)
{
    ar_io_file *f = nullptr;
    int code;
    if (is_cirro_dir(r)) {
        code = open_cirro_file(path, flags, r, &f, err);
    } else if (is_redadediz_dir(r)) {
        ar_io_dir *d = nullptr;
        code = open_redadediz_dir(&r->redadediz, "/", &d, err);
        if (code == 0) {
            code = d->open_file(d, path, flags, &f, err);
            ar_io_dir_put(d);
        }
    } else if (r->nowrite_emulate) {
        code = nowrite_open_local_file(path, flags, &f, err);
    } else {
        code = ar_io_open_local_file(path, flags, 0, &f, err);
    }
    if (code < 0) {
        if (err && err->code)
            vrx_log(0, "unable to open file (vrx_err=%d) (%s err %d %s)", code, err->origin ? err->origin : "",
                    err->code, err->text ? err->text : "");
        else
            vrx_log(0, "unable to open file (vrx_err=%d)", code);
        return code;
    }
    if (r->latency_max_ms)
        ar_io_file_add_latency(f, r->latency_min_ms, r->latency_max_ms, &f);
    *out = f;
    return 0;
}
