/*
 * libcirro_client.so.1 (stand-in): client of the cloud storage gateway.
 *
 * Set-up and credential checks are done for real (PEM certificates, keys,
 * CRLs and cluster secrets are loaded and checked with OpenSSL); no gateway
 * is contacted.  Storage is served from the local directory named by the
 * environment variable CIRRO_STANDIN_ROOT; without it a connection fails
 * with -VRX_ENETWORK ("gateway unreachable").
 *
 * Results: 0 or a count on success, a negated runtime code (enum vrx_err)
 * on failure.
 *
 * Test aids, inert unless set:
 *   CIRRO_STANDIN_FEATURES=N   the feature bits clients report (default 0x3).
 *   CIRRO_STANDIN_FAULTS="op:nth:code[:delay_ms];op@offset:code[:delay_ms]"
 *     fails the nth call (counted per process, from 1) of a file operation
 *     (pread, pwrite, sync), or every pread or pwrite that covers the byte
 *     offset, with code after sleeping delay_ms; code 0 only delays.  A sync
 *     failed with -60 (-VRX_EROLLBACK) rolls the file back to its size at
 *     the last good sync (or at open) and refuses writes until the rollback
 *     is confirmed.
 *   Each client logs at level 7 how many reads it served when it goes.
 */
#ifndef CIRRO_CLIENT_H
#define CIRRO_CLIENT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CIRRO_STANDIN_ROOT_ENV "CIRRO_STANDIN_ROOT"

typedef struct cirro_client cirro_client;
typedef struct cirro_file cirro_file;
struct zolt_ereq_stat;

typedef struct cirro_proxy_auth {
    const char *user;
    const char *pass;
} cirro_proxy_auth;

typedef struct cirro_space_usage {
    uint64_t hard_quota;
    uint64_t soft_quota;
    uint64_t used;
} cirro_space_usage;

/* One allocated byte range [start, end). */
typedef struct cirro_extent {
    uint64_t start;
    uint64_t end;
} cirro_extent;

/* Allowed protocol mask of cirro_client_set_allowed_protos. */
#define CIRRO_PROTO_HTTP1 0x1u
#define CIRRO_PROTO_HTTP2 0x2u

/* Feature bits of cirro_client_get_features. */
#define CIRRO_FEATURE_ROLLBACK 0x1u        /* rollback-capable destination */
#define CIRRO_FEATURE_SINGLE_SOURCE 0x2u   /* no need for extra source clients */

/* How the server certificate is verified at connection time. */
enum cirro_trust {
    CIRRO_TRUST_SYSTEM = 0,   /* the system trust store */
    CIRRO_TRUST_ADDED = 1,    /* the certificates added by the caller */
    CIRRO_TRUST_DIGEST = 2,   /* the pinned certificate digest */
};

/* Authentication configured on a client. */
enum cirro_auth {
    CIRRO_AUTH_NONE = 0,
    CIRRO_AUTH_CERT = 1,
    CIRRO_AUTH_JWT = 2,
    CIRRO_AUTH_SECRET = 3,
};

/* A new client with one reference. */
cirro_client *cirro_client_alloc(void);
cirro_client *cirro_client_get(cirro_client *c);
/* Drops one reference; the last one frees the client (secrets wiped). */
void cirro_client_put(cirro_client *c);
/* Clients alive in the process. */
uint32_t cirro_client_live_count(void);

int cirro_client_set_host(cirro_client *c, const char *host_port);
int cirro_client_set_jwt(cirro_client *c, const char *jwt);
int cirro_client_set_ident(cirro_client *c, const char *tool, int major, int minor, int patch);
int cirro_client_set_max_connections(cirro_client *c, uint32_t n);
int cirro_client_set_edge_host(cirro_client *c, const char *host);
int cirro_client_set_http_proxy(cirro_client *c, const char *proxy, const cirro_proxy_auth *auth);
int cirro_client_use_sni(cirro_client *c, bool on);
int cirro_client_set_sni_host(cirro_client *c, const char *host);
int cirro_client_set_allowed_protos(cirro_client *c, uint32_t mask);
int cirro_client_set_server_cert_verify_host(cirro_client *c, bool on);
/* The client takes its own reference of the statistics object. */
int cirro_client_set_ereq_stat(cirro_client *c, struct zolt_ereq_stat *st);

/* Certificate and private key (matching) of the client, from one PEM file. */
int cirro_client_load_auth_from_pem_file(cirro_client *c, const char *file);
/* SHA-256 digest of the server certificate: 64 hex digits, ":" allowed
 * between pairs. */
int cirro_client_set_server_cert_digest_hex(cirro_client *c, const char *hex);
/* At least one certificate (CRL) must be in the file; flags must be 0. */
int cirro_client_add_trusted_certs_from_pem_file(cirro_client *c, int flags, const char *file);
int cirro_client_add_crls_from_pem_file(cirro_client *c, int flags, const char *file);
int cirro_client_set_cluster_secret(cirro_client *c, const char *dc_uid, const char *secret);

/* Settings as kept (for inspection). */
const char *cirro_client_get_host(const cirro_client *c);
const char *cirro_client_get_ident(const cirro_client *c);
const char *cirro_client_get_dc_uid(const cirro_client *c);
enum cirro_auth cirro_client_get_auth(const cirro_client *c);
enum cirro_trust cirro_client_get_trust(const cirro_client *c);
bool cirro_client_get_verify_host(const cirro_client *c);
uint32_t cirro_client_get_features(const cirro_client *c);

/* Paths: an optional leading "/", components that are not empty, "." or
 * "..", at most 255 bytes each, no control characters.  Directories are
 * one level deep: a directory path has at most one component, a file path
 * at most two. */
bool cirro_file_path_is_valid(const cirro_client *c, const char *path);
bool cirro_dir_path_is_valid(const cirro_client *c, const char *path);

/* Checks the settings (host and one authentication) and reaches the
 * gateway: 0, -VRX_EINVAL for an incomplete client, -VRX_ENETWORK when the
 * gateway is unreachable.  Later calls return the first result. */
int cirro_client_connect(cirro_client *c);
/* Descriptor of the gateway's storage root (owned by the client) after a
 * successful connection, or a negative code. */
int cirro_client_root_fd(const cirro_client *c);

int cirro_get_space_usage(cirro_client *c, cirro_space_usage *out);

/* A gateway file (path as for cirro_file_path_is_valid; Linux open flags;
 * direct I/O is ignored).  The file keeps a client reference. */
int cirro_file_open(cirro_client *c, const char *path, int flags, cirro_file **out);
/* The client the file was opened with (the file holds a reference). */
cirro_client *cirro_file_client(const cirro_file *f);
/* Descriptor of the file (owned by the file). */
int cirro_file_fd(const cirro_file *f);
void cirro_file_close(cirro_file *f);
/* Allocated extents of [from, to), ascending and not overlapping, at most
 * max of them: their count, with *mapped the offset up to which the map is
 * complete. */
int cirro_file_get_alloc_map(cirro_file *f, uint64_t from, uint64_t to, cirro_extent *extents, uint32_t max,
                             uint64_t *mapped);
/* Accepts a rollback after a sync answered -VRX_EROLLBACK: 0, or -VRX_EINVAL
 * when none waits. */
int cirro_file_confirm_rollback(cirro_file *f);

/* Blocking transfers of a gateway file (call them on a worker thread):
 * bytes moved (fewer only at the end of the file) or a negated runtime
 * code. */
int64_t cirro_file_pread(cirro_file *f, void *buf, uint64_t len, uint64_t off);
int64_t cirro_file_pwrite(cirro_file *f, const void *buf, uint64_t len, uint64_t off);
/* Makes the written data durable: 0 or a negated runtime code; -60 asks the
 * caller to confirm a rollback. */
int cirro_file_sync(cirro_file *f);

#ifdef __cplusplus
}
#endif

#endif /* CIRRO_CLIENT_H */
