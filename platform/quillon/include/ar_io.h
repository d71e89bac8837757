/*
 * libquillon.so.1: storage objects, error records and the library's own
 * storage backends (local directory, object storage, cloud gateway).
 *
 * Results: 0 or a count on success, negative on failure.  Storage slots and
 * the ar_io_* openers return negated runtime codes (enum vrx_err); the
 * archive-level calls return archive codes (AR_E*, below).
 */
#ifndef QUILLON_AR_IO_H
#define QUILLON_AR_IO_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "vrx_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Archive codes.  None is a multiple of 256: a tool exits with the low 8
 * bits of its result. */
enum ar_code {
    AR_ENOTFOUND = -5001,     /* "not found" */
    AR_EIO = -5002,           /* "input/output error" */
    AR_EMISMATCH = -5003,     /* "short read or mismatch" */
    AR_EWRITE = -5004,        /* "write failure" */
    AR_EREAD = -5005,         /* "read failure" */
    AR_ENOCOMPACT = -5006,    /* "nothing to compact" */
    AR_ENOSPC = -5007,        /* "out of space" */
    AR_EACCESS = -5008,       /* "access denied" */
    AR_EEXIST = -5009,        /* "already exists" */
    AR_ENOMEM = -5010,        /* "out of memory" */
    AR_EHOLE = -5011,         /* "read starts in a hole" */
    AR_ECANCELED = -5012,     /* "cancelled" */
    AR_EREOPEN = -5013,       /* "reopen needed" */
    AR_EPASSWORD = -5014,     /* "password required" */
    AR_ENOTSUP = -5015,       /* "operation not supported" */
    AR_ETIMEDOUT = -5016,     /* "timed out" */
    AR_EBUSY = -5017,         /* "resource busy" */
    AR_ENETWORK = -5018,      /* "network failure" */
    AR_ENOTDIR = -5019,       /* "not a directory" */
    AR_EISDIR = -5020,        /* "is a directory" */
    AR_ENOTEMPTY = -5021,     /* "directory not empty" */
    AR_ENAMETOOLONG = -5022,  /* "name too long" */
    AR_EFBIG = -5023,         /* "file too large" */
    AR_ELOCK = -5024,         /* "lock failed" */
    AR_ELIMIT = -5025,        /* "limit reached" */
    AR_EROLLBACK = -5026,     /* "rollback requested" */
    AR_EFAILED = -5027,       /* "operation failed" */
    AR_EINVAL = -5099,        /* "invalid argument" */
    AR_EINCONSISTENT = -5100, /* "inconsistency found" */
    /* analysis problems: -6001, -6003 .. -6012 */
    AR_EPROBLEM_FIRST = -6012,
    AR_EPROBLEM_LAST = -6001,
};

/* ------------------------------------------------------------------ */
/* Error-detail record.  Zeroed (or ar_error_init) = empty.  A failing call
 * fills it only while it is empty.  text and subject are owned by the record:
 * blocks of the runtime's tracked allocator (vrx_strdup), released by
 * ar_error_fini.  origin is a static text. */
enum ar_error_kind {
    AR_ERROR_KIND_NONE = 0,
    AR_ERROR_KIND_SYS = 1,      /* from a system call (ar_io_convert_sys_err) */
    AR_ERROR_KIND_ARCHIVE = 2,  /* found by the library itself */
    AR_ERROR_KIND_BACKEND = 8,  /* filled by an outside storage backend */
};

typedef struct ar_error {
    int32_t code;        /* 0 = empty */
    int32_t kind;        /* enum ar_error_kind */
    char *text;          /* owned */
    char *subject;       /* owned: path or object the failure concerns */
    const char *origin;  /* static: name of the failing operation */
    uint64_t reserved[2];
} ar_error;

void ar_error_init(ar_error *e);
/* Releases text and subject and empties the record; NULL is fine. */
void ar_error_fini(ar_error *e);
/* Hands src's content to dst (when dst is empty; otherwise it is released)
 * and empties src.  dst NULL releases src. */
void ar_error_move(ar_error *dst, ar_error *src);
/* Fills e (when not NULL and empty) with copies of subject and the formatted
 * text; returns code unchanged. */
int ar_error_set(ar_error *e, int code, int kind, const char *origin, const char *subject,
                 const char *fmt, ...) VRX_PRINTF(6, 7);
/* True for codes that come from storage I/O rather than archive logic. */
bool ar_error_is_io(int code);
/* Archive code for a runtime code of either sign; 0 stays 0, archive codes
 * pass through. */
int ar_vrx_error(int code);
/* Text of an archive code (runtime codes are accepted too); never NULL. */
const char *ar_strerror(int code);
/* Maps a negated Linux errno to a negated runtime code, filling e with the
 * operation name as origin and path as subject; 0 stays 0. */
int ar_io_convert_sys_err(int neg_errno, const char *op, const char *path, ar_error *e);

/* ------------------------------------------------------------------ */
/* Storage records. */
#define AR_IO_PAGE_SIZE 4096u

/* ar_io_stat.flags */
#define AR_IO_STAT_DELETED 0x2u
#define AR_IO_STAT_COMPLIANCE_LOCK 0x4u

typedef struct ar_io_stat {
    uint32_t mode;           /* file type (0xF000 bits) and permissions */
    uint32_t nlink;          /* the library's own backends only */
    uint64_t dev;            /* the library's own backends only */
    uint64_t file_id;
    uint64_t size;           /* bytes */
    uint64_t size_on_disk;   /* bytes */
    uint32_t flags;          /* AR_IO_STAT_* */
    uint32_t reserved;
    uint64_t mtime_ns;       /* since 1970 */
    uint64_t retained_until_ns; /* 0 = none */
} ar_io_stat;

typedef struct ar_io_dirent {
    char *name;
    void *unused;
    ar_io_stat stat;
} ar_io_dirent;

/* One byte range of a punch_holes list. */
typedef struct ar_io_range {
    uint64_t offset;
    uint64_t length;
} ar_io_range;

typedef struct ar_io_file ar_io_file;
typedef struct ar_io_dir ar_io_dir;

/* File lock modes. */
#define AR_IO_LOCK_NONE 0
#define AR_IO_LOCK_SHARED 1
#define AR_IO_LOCK_EXCLUSIVE 2

struct ar_io_file {
    vrx_thread *owner;
    char *name;
    int (*get_file_size)(ar_io_file *f, uint64_t *size, ar_error *err);
    int (*pread)(ar_io_file *f, void *buf, uint32_t len, uint64_t off, ar_error *err);
    int (*pwrite)(ar_io_file *f, uint8_t level, const void *buf, uint32_t len, uint64_t off, ar_error *err);
    int (*preadv)(ar_io_file *f, uint32_t count, const struct iovec *pages, uint64_t off, ar_error *err);
    int (*pwritev)(ar_io_file *f, uint8_t level, uint32_t count, const struct iovec *pages, uint64_t off,
                   ar_error *err);
    int (*sync)(ar_io_file *f, int flags, ar_error *err);
    int (*trunc)(ar_io_file *f, uint64_t size, ar_error *err);
    int (*punch_holes)(ar_io_file *f, uint32_t count, const ar_io_range *ranges, ar_error *err);
    int (*stat)(ar_io_file *f, ar_io_stat *out, ar_error *err);
    int (*close)(ar_io_file *f, ar_error *err);
    int (*lock)(ar_io_file *f, int mode, ar_error *err);
    void (*set_log_tag)(ar_io_file *f, const char *fmt, va_list ap);
    void *priv;
};

/* Directory flag word (meanings belong to the archive format). */
#define AR_IO_DIR_MULTIVOLUME 0x1u
#define AR_IO_DIR_NO_READ_AHEAD 0x10u
#define AR_IO_DIR_MOSSDISK 0x100u
#define AR_IO_DIR_REOPEN 0x200u
#define AR_IO_DIR_PUNCH_LIMITS 0x400u
#define AR_IO_DIR_APPEND_ONLY 0x800u

struct ar_io_dir {
    vrx_thread *owner;
    char *path;
    void *priv;
    uint32_t refcount;
    uint32_t flags;
    /* >0: *entry holds the first entry; 0: none; <0: error */
    int (*find_first)(ar_io_dir *d, uint32_t flags, ar_io_dirent **entry, ar_error *err);
    /* >0: entry holds the next one; 0: end; <0: error */
    int (*find_next)(ar_io_dir *d, ar_io_dirent *entry, ar_error *err);
    void (*find_close)(ar_io_dir *d, ar_io_dirent *entry);
    int (*open_dir)(ar_io_dir *d, const char *name, ar_io_dir **out, ar_error *err);
    int (*open_file)(ar_io_dir *d, const char *name, int flags, ar_io_file **out, ar_error *err);
    int (*rename_file)(ar_io_dir *d, const char *from, const char *to, ar_error *err);
    int (*unlink_file)(ar_io_dir *d, const char *name, ar_error *err);
    int (*unlink_commit)(ar_io_dir *d, ar_error *err);
    int (*stat)(ar_io_dir *d, const char *name, uint32_t flags, ar_io_stat *out, ar_error *err);
    int (*mkdir)(ar_io_dir *d, const char *name, ar_error *err);
    int (*rmdir)(ar_io_dir *d, const char *name, int recursive, ar_error *err);
    void (*close)(ar_io_dir *d);
};

/* ------------------------------------------------------------------ */
/* Directory objects. */

/* A directory with one reference, the given path and all slots empty. */
ar_io_dir *ar_io_dir_create(const char *path);
/* Frees what ar_io_dir_create made (not the private state). */
void ar_io_dir_destroy(ar_io_dir *d);
ar_io_dir *ar_io_dir_get(ar_io_dir *d);
/* Drops one reference; runs the close slot at 0.  NULL is fine. */
void ar_io_dir_put(ar_io_dir *d);

/* ------------------------------------------------------------------ */
/* Local directory backend. */
typedef struct ar_io_local_dir_params {
    uint64_t reserved[5]; /* zero */
} ar_io_local_dir_params;

int ar_io_open_local_dir(const char *path, const ar_io_local_dir_params *params, ar_io_dir **out, ar_error *err);
/* As above; names are resolved against a descriptor of the directory held
 * open for the directory's lifetime. */
int ar_io_open_local_dir_dirfd(const char *path, const ar_io_local_dir_params *params, ar_io_dir **out,
                               ar_error *err);
/* Linux open flags; mode 0 means 0644 (less the umask). */
int ar_io_open_local_file(const char *path, int flags, int mode, ar_io_file **out, ar_error *err);
/* 1 when two stat records name one file: the same device and file id (a
 * file id of 0 names none), else 0. */
int ar_io_same_stat(const ar_io_stat *a, const ar_io_stat *b);
/* 1 when two open files are one file, as their stat slots report them; 0
 * when not or when either cannot tell. */
int ar_io_same_file(ar_io_file *a, ar_io_file *b);
/* The same for two local paths (links followed): 0 also when either does
 * not exist. */
int ar_io_same_local_file(const char *a, const char *b);
/* Descriptor of a local directory (owned by the directory), or -38. */
int ar_io_local_dir_get_fd(ar_io_dir *d, ar_error *err);
/* Allows locks on file systems where they are unreliable (call before any
 * directory is opened). */
void ar_io_local_allow_unsafe_locks(void);
/* True for an entry deleted but still held immutable. */
bool ar_io_is_immutable_deleted(ar_io_dir *d, const ar_io_stat *st);
/* Splits *name: returns its directory as a new text (vrx_free) and advances
 * *name to the file part. */
char *ar_io_get_dir_path(const char **name, bool is_local);

/* ------------------------------------------------------------------ */
/* Object-storage backend.  type 1 Azure, 2 S3, 3 Swift, 4 OneDrive,
 * 5 Google.  Parameter "help" prints the options and fails. */
typedef struct ar_io_nimbus_param {
    const char *key;
    const char *value;
} ar_io_nimbus_param;

int ar_io_open_nimbus_dir(uint32_t type, const ar_io_nimbus_param *params, uint32_t count, const char *path,
                          ar_io_dir **out, ar_error *err);
void ar_io_nimbus_log_memory_stats(void);

/* ------------------------------------------------------------------ */
/* Cloud gateway backend (over libcirro_client.so.1). */
typedef struct cirro_client cirro_client;
typedef struct cirro_file cirro_file;

/* ar_io_cirro_file_stat.flags */
#define AR_IO_CIRRO_PULL 0x01u
#define AR_IO_CIRRO_NIMBUS_PUSH 0x04u
#define AR_IO_CIRRO_REPLICA_PUSH 0x08u
#define AR_IO_CIRRO_REPLICA_PUSH_ERROR 0x10u
#define AR_IO_CIRRO_DELETE_PENDING 0x20u
#define AR_IO_CIRRO_PUNCH_JOURNAL 0x40u
#define AR_IO_CIRRO_REPLICA_INTEGRITY_ERROR 0x80u

typedef struct ar_io_cirro_file_stat {
    uint8_t flags;
    uint64_t size;
    uint64_t mtime_ns;
    uint64_t local_used;
    uint64_t local_garbage;
    uint64_t pull_offset;
    uint64_t pull_src_size;
    uint64_t pull_src_on_disk;
    uint64_t push_offset;
    uint64_t push_used;
    uint64_t push_garbage;
    uint64_t replica_push_offset;
} ar_io_cirro_file_stat;

/* Time-outs in milliseconds of the gateway's operations; the last word 0. */
typedef struct ar_io_cirro_ops_timeout {
    uint32_t ms[5];
    uint32_t reserved;
} ar_io_cirro_ops_timeout;

/* The library takes its own client reference. */
int ar_io_open_cirro_dir_cl(cirro_client *client, const char *path, ar_io_dir **out, ar_error *err);
int ar_io_open_cirro_file_cl(cirro_client *client, const char *path, int flags, ar_io_file **out, ar_error *err);
/* 0, -38 when d is not a gateway directory, or a negative code. */
int ar_io_cirro_get_file_stat(ar_io_dir *d, const char *name, ar_io_cirro_file_stat *out, ar_error *err);
cirro_client *ar_io_cirro_get_dir_client(ar_io_dir *d, ar_error *err);
cirro_file *ar_io_file_cirro_get_file(ar_io_file *f);
/* NULL = no time-out. */
void ar_io_cirro_set_ops_timeout(const ar_io_cirro_ops_timeout *t);

/* ------------------------------------------------------------------ */
/* Process-wide services. */
typedef struct archive archive;
struct vrx_prometheus;
/* Options record of the RedadEdiz backend (libquillon_redadediz.so.1). */
typedef struct ar_io_redadediz_options ar_io_redadediz_options;

const char *archive_library_version(void);

#define AR_MEM_UNSET UINT64_MAX
typedef struct ar_memory_limits {
    uint64_t page_cache;      /* AR_MEM_UNSET = not set */
    uint64_t decommit_cache;  /* AR_MEM_UNSET = not set */
    uint64_t reserved;        /* AR_MEM_UNSET */
} ar_memory_limits;
void archive_set_memory_limits(const ar_memory_limits *limits);
void archive_set_global_memory_limit(uint64_t bytes);

/* Registry NULL or enable 0 switches metrics off. */
void archive_set_stats_registry(struct vrx_prometheus *registry, int enable);

/* Persistent page cache parameters; all 0 = defaults. */
typedef struct ar_pcache_params {
    uint64_t size;
    uint32_t age_s;
    uint32_t open_files;
    uint64_t mem;
    uint64_t free_keep;
    uint64_t clean_threshold;
    uint32_t clean_ms;
    uint8_t min_level;
    uint8_t use_locks;
} ar_pcache_params;
int archive_pcache_open(const char *dir, const ar_pcache_params *params, int flags);
void archive_dont_flush_temp_lsm(void);
void ar_reset_global_page_cache(void);

/* stats mask bits */
#define AR_STATS_IO 0x1u
#define AR_STATS_ALLOC 0x2u
#define AR_STATS_COMMIT 0x4u
#define AR_STATS_WRITE 0x8u
#define AR_STATS_LSM 0x10u
#define AR_STATS_SEG 0x20u
/* Logs the statistics selected by mask at the level (a may be closed). */
void archive_stats_dump(int level, archive *a, uint32_t mask);
/* Logs the process-wide settings and caches at the level. */
void archive_cache_dump(int level);

/* The archive's error-detail record (archive model). */
ar_error *archive_get_io_error(archive *a);

/* ------------------------------------------------------------------ */
/* Helpers. */

/* Decodes one UTF-8 sequence at pos (left bytes available) into *cp; the
 * position after it, or NULL when invalid (overlong, surrogate, above
 * U+10FFFF, truncated). */
const char *ar_utf8_tounicode_slow(const char *pos, size_t left, uint32_t *cp);
/* New path (vrx_free) of volume index of the archive at base: volume 0 is
 * base itself, volume i > 0 is "base.i". */
char *vol_add_index(const char *base, uint32_t index);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(ar_error) == 48, "ar_error layout");
static_assert(offsetof(ar_error, code) == 0 && offsetof(ar_error, kind) == 4 && offsetof(ar_error, text) == 8 &&
                  offsetof(ar_error, subject) == 16 && offsetof(ar_error, origin) == 24,
              "ar_error layout");
static_assert(offsetof(ar_io_stat, mode) == 0 && offsetof(ar_io_stat, file_id) == 16 &&
                  offsetof(ar_io_stat, size) == 24 && offsetof(ar_io_stat, size_on_disk) == 32 &&
                  offsetof(ar_io_stat, flags) == 40 && offsetof(ar_io_stat, mtime_ns) == 48 &&
                  offsetof(ar_io_stat, retained_until_ns) == 56 && sizeof(ar_io_stat) == 64,
              "ar_io_stat layout");
static_assert(offsetof(ar_io_dirent, name) == 0 && offsetof(ar_io_dirent, unused) == 8 &&
                  offsetof(ar_io_dirent, stat) == 16 && sizeof(ar_io_dirent) == 80,
              "ar_io_dirent layout");
static_assert(offsetof(ar_io_file, owner) == 0 && offsetof(ar_io_file, name) == 8 &&
                  offsetof(ar_io_file, get_file_size) == 16 && offsetof(ar_io_file, pread) == 24 &&
                  offsetof(ar_io_file, pwrite) == 32 && offsetof(ar_io_file, preadv) == 40 &&
                  offsetof(ar_io_file, pwritev) == 48 && offsetof(ar_io_file, sync) == 56 &&
                  offsetof(ar_io_file, trunc) == 64 && offsetof(ar_io_file, punch_holes) == 72 &&
                  offsetof(ar_io_file, stat) == 80 && offsetof(ar_io_file, close) == 88 &&
                  offsetof(ar_io_file, lock) == 96 && offsetof(ar_io_file, set_log_tag) == 104 &&
                  offsetof(ar_io_file, priv) == 112 && sizeof(ar_io_file) == 120,
              "ar_io_file slot order");
static_assert(offsetof(ar_io_dir, owner) == 0 && offsetof(ar_io_dir, path) == 8 && offsetof(ar_io_dir, priv) == 16 &&
                  offsetof(ar_io_dir, refcount) == 24 && offsetof(ar_io_dir, flags) == 28 &&
                  offsetof(ar_io_dir, find_first) == 32 && offsetof(ar_io_dir, find_next) == 40 &&
                  offsetof(ar_io_dir, find_close) == 48 && offsetof(ar_io_dir, open_dir) == 56 &&
                  offsetof(ar_io_dir, open_file) == 64 && offsetof(ar_io_dir, rename_file) == 72 &&
                  offsetof(ar_io_dir, unlink_file) == 80 && offsetof(ar_io_dir, unlink_commit) == 88 &&
                  offsetof(ar_io_dir, stat) == 96 && offsetof(ar_io_dir, mkdir) == 104 &&
                  offsetof(ar_io_dir, rmdir) == 112 && offsetof(ar_io_dir, close) == 120 &&
                  sizeof(ar_io_dir) == 128,
              "ar_io_dir slot order");
static_assert(sizeof(ar_memory_limits) == 24, "memory limits record");
static_assert(offsetof(ar_pcache_params, age_s) == 8 && offsetof(ar_pcache_params, open_files) == 12 &&
                  offsetof(ar_pcache_params, mem) == 16 && offsetof(ar_pcache_params, free_keep) == 24 &&
                  offsetof(ar_pcache_params, clean_threshold) == 32 && offsetof(ar_pcache_params, clean_ms) == 40 &&
                  offsetof(ar_pcache_params, min_level) == 44 && offsetof(ar_pcache_params, use_locks) == 45,
              "pcache record");
static_assert(sizeof(ar_io_local_dir_params) == 40, "local directory parameters");
static_assert(sizeof(ar_io_cirro_ops_timeout) == 24, "gateway time-out record");
static_assert(sizeof(ar_io_nimbus_param) == 16, "object-storage parameter pair");
#else
_Static_assert(sizeof(ar_error) == 48, "ar_error layout");
_Static_assert(sizeof(ar_io_stat) == 64, "ar_io_stat layout");
_Static_assert(offsetof(ar_io_file, priv) == 112, "ar_io_file slot order");
_Static_assert(offsetof(ar_io_dir, close) == 120, "ar_io_dir slot order");
#endif

#endif /* QUILLON_AR_IO_H */
