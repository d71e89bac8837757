/*
 * libvrx_io.so.11: the event-loop runtime shared by the tools and the
 * RedadEdiz backend.
 *
 * Model: one event-loop thread per process object runs stackful coroutines;
 * each loop thread owns a job pool of worker threads that a coroutine can
 * migrate to (for blocking system calls) and back from.  Unless a call says
 * otherwise it must be made from a coroutine on its loop thread.
 *
 * Result conventions:
 *   - runtime calls return 0 or a negated runtime code (enum vrx_err);
 *   - the coroutine-file, sync-I/O and statvfs helpers return negated
 *     runtime codes too, and leave the system's errno set on failure;
 *   - the waiting primitives return -VRX_PRIM_CANCELED (-125) or
 *     -VRX_PRIM_TIMEDOUT (-110).
 *
 * Each call says whether it may suspend the calling coroutine: while it is
 * suspended the loop runs other coroutines, which may change what it read
 * before the call.  "Blocks the calling thread" means the loop thread too
 * when called there.
 */
#ifndef VRX_IO_H
#define VRX_IO_H

#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VRX_NORETURN __attribute__((noreturn))
#define VRX_PRINTF(f, a) __attribute__((format(printf, f, a)))
#define VRX_STR_(x) #x
#define VRX_STR(x) VRX_STR_(x)

/* ------------------------------------------------------------------ */
/* Error codes: positive values, used negated as results.  None is a
 * multiple of 256 (the tools exit with the low 8 bits of a result). */
enum vrx_err {
    VRX_EGENERIC = 1,       /* "operation failed" */
    VRX_ENOMEM = 2,         /* "out of memory" */
    VRX_EIO = 3,            /* "input/output error" */
    VRX_EINTR = 4,          /* "interrupted" */
    VRX_EAGAIN = 5,         /* "resource temporarily unavailable" */
    VRX_EFAILED = 6,        /* "remote operation failed" */
    VRX_EBADF = 7,          /* "bad file descriptor" */
    VRX_ENOTFOUND = 8,      /* "nothing found" */
    VRX_ENOSPC = 9,         /* "no space left" */
    VRX_ENOTDIR = 10,       /* "not a directory" */
    VRX_EISDIR = 11,        /* "is a directory" */
    VRX_ENOTEMPTY = 12,     /* "directory not empty" */
    VRX_EACCESS = 13,       /* "access denied" (also: timed out) */
    VRX_EBUSY = 14,         /* "resource busy" */
    VRX_ENAMETOOLONG = 15,  /* "name too long" */
    VRX_EPIPE = 16,         /* "broken pipe" */
    VRX_EEXISTS = 17,       /* "already exists" */
    VRX_ENETWORK = 18,      /* "network failure" */
    VRX_ECANCELED = 19,     /* "cancelled" */
    VRX_EMFILE = 20,        /* "too many open files" */
    VRX_EFBIG = 21,         /* "file too large" */
    VRX_ELOCK = 22,         /* "lock failed" */
    VRX_ERANGE = 23,        /* "value out of range" */
    VRX_EXDEV = 24,         /* "cross-device link" */
    VRX_ELOOP = 25,         /* "too many symbolic links" */
    VRX_ECONNRESET = 26,    /* "connection reset" */
    VRX_ECONNREFUSED = 27,  /* "connection refused" */
    VRX_ESIZE = 29,         /* "source size inconsistent" */
    VRX_EINVAL = 30,        /* "invalid request or data" */
    VRX_EROFS = 36,         /* "read-only" */
    VRX_ENOTSUP = 38,       /* "not supported" */
    VRX_ELIMIT = 40,        /* "limit reached" */
    VRX_EROLLBACK = 60,     /* "rollback requested" */
    VRX_EEXIST = 70,        /* "file exists" */
    VRX_ECHANGED = 72,      /* "changed while closed" */
};

/* Results of the waiting primitives themselves. */
#define VRX_PRIM_CANCELED 125
#define VRX_PRIM_TIMEDOUT 110

/* Text of a positive runtime code; never NULL. */
/* Never suspends. */
const char *vrx_strerror(int code);
/* Positive runtime code for a positive Linux errno (0 stays 0). */
/* Never suspends. */
int vrx_errno_to_err(int errnum);

/* ------------------------------------------------------------------ */
/* Intrusive doubly-linked list.  A zero-filled head counts as empty. */
typedef struct vrx_list_head {
    struct vrx_list_head *next, *prev;
} vrx_list_head;

/* ------------------------------------------------------------------ */
/* Threads, job pools, processes. */
typedef struct vrx_job_pool vrx_job_pool;
struct vrx_process;

/* Record of a runtime thread (an event loop or one of its workers).  It is
 * the "owner word" of storage objects: `pool` runs their blocking work. */
typedef struct vrx_thread {
    vrx_job_pool *pool;          /* job pool that serves this thread */
    uint64_t now_ms;             /* cached loop time (get_abs_time_ms), 0 on workers */
    struct vrx_process *process; /* process whose loop this thread belongs to */
    int is_loop;                 /* 1 for the event-loop thread */
    void *impl;                  /* runtime private */
} vrx_thread;

/* Record of the calling thread, NULL outside runtime threads.  It is a call,
 * not a variable, so it is never cached across a migration point. */
/* Never suspends. */
vrx_thread *__vrx_thread_current(void);
#define __vrx_thread_tls (__vrx_thread_current())

typedef struct vrx_process {
    void *impl;       /* runtime private, NULL before vrx_process_init_ */
    unsigned workers; /* maximum worker threads of the loop's pool; 0 = 8 */
} vrx_process;

/* Never suspends. */
int vrx_process_init_(vrx_process *p);
/* Start the loop thread (its name is the given text); 0 or a negative code. */
/* Never suspends. */
int vrx_process_start(vrx_process *p, const char *name);
/* The calling (non-runtime) thread continues as a coroutine of the loop. */
/* Never suspends: the caller is a plain thread, which waits until the loop runs it. */
int vrx_move_to_coroutine(vrx_process *p);
/* The calling coroutine (started by vrx_move_to_coroutine) goes back to
 * its original thread. */
/* Suspends the calling coroutine for good: it goes on as the original thread. */
int vrx_move_from_coroutine(void);
/* Ask the loop to stop; coroutines still suspended are discarded. */
/* Never suspends. */
void vrx_process_terminate(vrx_process *p);
/* Wait for the loop thread and its workers to end. */
/* Never suspends (blocks the calling thread). */
void vrx_process_wait(vrx_process *p);
/* Never suspends (blocks the calling thread). */
void vrx_process_fini(vrx_process *p);

/* Start-up extras. */
/* Never suspends. */
void vrx_profile_enable(int on);
/* Never suspends. */
void vrx_malloc_debug_enable(void);
/* Never suspends. */
void vrx_check_build_version(const char *version);
/* Never suspends. */
void vrx_log_version_register(const char *version);
/* Never suspends. */
void vrx_ssl_fini(void);

/* ------------------------------------------------------------------ */
/* Signals.  Handlers run on the loop thread in a coroutine of their own
 * (not in signal context), with the signal number as second argument. */
typedef void (*vrx_signal_handler_t)(void *arg, int signo);
/* Never suspends. */
int vrx_signal_set_fatal_handlers(void);
/* Block the signals in the calling thread (threads started later inherit). */
/* Never suspends. */
int vrx_signal_block(const sigset_t *set);
/* Never suspends. */
int vrx_signal_add_handler(vrx_process *p, const sigset_t *set, vrx_signal_handler_t handler, void *arg);

/* ------------------------------------------------------------------ */
/* Coroutines and contexts. */
typedef struct vrx_co vrx_co;

/* Cancellation context shared by the coroutines created with it. */
typedef struct vrx_co_ctx {
    int cancelled;
    int refs;               /* runtime private */
    uint64_t deadline_ms;   /* get_abs_time_ms() limit of cancellable waits, 0 = none */
    vrx_list_head members;  /* runtime private */
} vrx_co_ctx;

/* New coroutine on the current loop; ctx NULL = no context.  The handle stays
 * valid until vrx_co_join. */
/* May suspend the calling coroutine (one away on a worker goes home for it). */
vrx_co *vrx_co_create(vrx_co_ctx *ctx, void (*fn)(void *arg), void *arg);
/* Wait for the coroutine's end and release its handle; NULL does nothing. */
/* May suspend the calling coroutine. */
void vrx_co_join(vrx_co *co);
/* Name of a coroutine (NULL = the current one). */
/* Never suspends. */
void vrx_co_set_name(vrx_co *co, const char *fmt, ...) VRX_PRINTF(2, 3);
/* Name the current coroutine with a text that outlives it. */
/* Never suspends. */
void vrx_co_set_name_fixed(const char *name);
/* Give the current coroutine a fresh context of its own. */
/* Never suspends. */
int vrx_co_init_ctx(void);
/* Context of the current coroutine, or NULL. */
/* Never suspends. */
vrx_co_ctx *vrx_co_get_ctx(void);
/* Mark the context cancelled and end its coroutines' cancellable waits. */
/* May suspend the calling coroutine (one away on a worker goes home for it). */
void vrx_context_cancel(vrx_co_ctx *ctx);
/* Never suspends. */
int vrx_context_is_cancelled(const vrx_co_ctx *ctx);
/* Cancellable waits of the context's coroutines end with -110 after this
 * get_abs_time_ms() instant (0 = no limit). */
/* Never suspends. */
void vrx_context_set_deadline(vrx_co_ctx *ctx, uint64_t deadline_ms);
/* Yield to the other runnable coroutines. */
/* May suspend the calling coroutine. */
void vrx_co_schedule(void);
/* Sleep *ms milliseconds (not cancellable); *ms becomes 0.  Returns 0. */
/* May suspend the calling coroutine. */
int vrx_co_wait_timeout(uint64_t *ms);
/* Sleep up to ms: -110 when the time passed, -125 when cancelled. */
/* May suspend the calling coroutine. */
int vrx_co_io_wait_cancelable(uint64_t ms);
/* Log every coroutine of the current loop with its name and state. */
/* Never suspends. */
void vrx_co_bt(void);
/* Bug unless the caller is a coroutine on its loop thread. */
/* Never suspends. */
void vrx_co_assert(void);

/* Worker threads: the coroutine moves to a worker of the pool; blocking
 * calls may run there.  Nested calls are counted.  0 or a negative code. */
/* May suspend the calling coroutine: it resumes on a worker. */
int vrx_co_migrate_to_thread(vrx_job_pool *pool);
/* May suspend the calling coroutine: it resumes on its loop. */
int vrx_co_migrate_from_thread(void);

/* Run job(arg) on a worker of pool while the coroutine sleeps; the job's
 * result.  The cancellable form returns -125 / -110 when the coroutine's
 * context is cancelled / past its deadline before the job started; a job
 * that already runs is waited for (its argument belongs to the caller) and
 * its result returned. */
/* May suspend the calling coroutine. */
int vrx_co_filejob(vrx_job_pool *pool, int (*job)(void *arg), void *arg);
/* May suspend the calling coroutine. */
int vrx_co_filejob_cancelable(vrx_job_pool *pool, int (*job)(void *arg), void *arg);

/* ------------------------------------------------------------------ */
/* Coroutine locks and events: zero-filled records are ready to use. */
typedef struct vrx_co_mutex {
    vrx_co *owner;
    vrx_list_head waiters;
} vrx_co_mutex;

typedef struct vrx_co_rwlock {
    int32_t readers;  /* read holders */
    int32_t writer;   /* 1 when write-held */
    vrx_list_head waiters;
} vrx_co_rwlock;

typedef struct vrx_co_event {
    int32_t signaled;
    int32_t reserved;
    vrx_list_head waiters;
} vrx_co_event;

/* 0, -125 or -110. */
/* May suspend the calling coroutine. */
int vrx_co_mutex_lock_cancelable(vrx_co_mutex *m);
/* 0 when taken, -VRX_EBUSY otherwise. */
/* Never suspends. */
int vrx_co_mutex_trylock(vrx_co_mutex *m);
/* Never suspends. */
void vrx_co_mutex_unlock(vrx_co_mutex *m);

/* May suspend the calling coroutine. */
int vrx_co_read_lock_cancelable(vrx_co_rwlock *l);
/* Never suspends. */
void vrx_co_read_unlock(vrx_co_rwlock *l);
/* May suspend the calling coroutine. */
void vrx_co_write_lock(vrx_co_rwlock *l);
/* May suspend the calling coroutine. */
int vrx_co_write_lock_cancelable(vrx_co_rwlock *l);
/* Never suspends. */
int vrx_co_write_trylock(vrx_co_rwlock *l);
/* Never suspends. */
void vrx_co_write_unlock(vrx_co_rwlock *l);

/* Wait for a signal, not cancellable; ms 0 = no limit.  A signal given while
 * nobody waits is kept for the next wait.  0 or -110. */
/* May suspend the calling coroutine. */
int vrx_co_event_wait_timeout(vrx_co_event *ev, uint64_t ms);
/* Wake every waiter (loop thread, also from a wake-up function). */
/* May suspend the calling coroutine (one away on a worker goes home for it). */
void vrx_co_event_signal(vrx_co_event *ev);

/* Wake-up: fn(arg) runs on owner's loop thread.  vrx_job_wakeup may be called
 * from any thread; the record must stay valid until fn has started. */
typedef struct vrx_job_wakeup_rec {
    vrx_list_head list;
    vrx_thread *owner;
    void *arg;
    void (*fn)(void *arg);
} vrx_job_wakeup_rec;
/* Never suspends. */
void vrx_job_wakeup(vrx_job_wakeup_rec *w);

/* ------------------------------------------------------------------ */
/* Intrusive red-black tree (ordered by the caller's links). */
struct rb_node {
    uintptr_t __rb_parent_color;
    struct rb_node *rb_right;
    struct rb_node *rb_left;
};
struct rb_root {
    struct rb_node *rb_node;
};
#define RB_ROOT_INIT {NULL}
#define rb_entry(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

/* Never suspends. */
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **link)
{
    node->__rb_parent_color = (uintptr_t)parent;
    node->rb_left = node->rb_right = NULL;
    *link = node;
}
/* Never suspends. */
void rb_insert_color(struct rb_node *node, struct rb_root *root);
/* Never suspends. */
void rb_erase(struct rb_node *node, struct rb_root *root);
/* Never suspends. */
struct rb_node *rb_first(const struct rb_root *root);
/* Never suspends. */
struct rb_node *rb_last(const struct rb_root *root);
/* Never suspends. */
struct rb_node *rb_next(const struct rb_node *node);
/* Never suspends. */
struct rb_node *rb_prev(const struct rb_node *node);

/* ------------------------------------------------------------------ */
/* Timers: the callback runs on the timer's loop thread, in a coroutine. */
typedef struct vrx_timer {
    struct rb_node node;  /* runtime private */
    vrx_thread *thread;
    void (*fn)(void *arg);
    void *arg;
    uint64_t expires_ms;
    uint64_t seq;         /* runtime private */
    uint32_t state;       /* runtime private */
    uint32_t running;     /* runtime private */
} vrx_timer;

/* Never suspends. */
void init_timer(vrx_thread *thread, vrx_timer *t, void (*fn)(void *arg), void *arg);
/* (Re)arm to fire ms from now; 1 when it was pending. */
/* Never suspends. */
int mod_timer(vrx_timer *t, uint64_t ms);
/* Never suspends. */
int timer_pending(const vrx_timer *t);
/* Disarm and wait for a running callback; 1 when it was pending. */
/* May suspend the calling coroutine (while the callback runs); blocks other threads. */
int del_timer_sync(vrx_timer *t);

/* ------------------------------------------------------------------ */
/* Coroutine files.  A tool may build its own: zero the record, set fd and
 * ops.read / ops.close (close also frees the record). */
typedef struct vrx_co_file vrx_co_file;
typedef struct vrx_co_file_ops {
    /* bytes read, 0 at the end, -1 with errno set */
    ssize_t (*read)(vrx_co_file *f, void *buf, size_t len);
    int (*close)(vrx_co_file *f);
} vrx_co_file_ops;

struct vrx_co_file {
    int fd;
    uint32_t kind;      /* 0 = ops of the tool, else runtime private */
    vrx_co_file_ops ops;
    uint64_t pos;       /* position of sequential reads */
    void *priv;
};

/* 0 with *out, or a negated runtime code (errno is also set). */
/* May suspend the calling coroutine. */
int vrx_co_file_open(const char *path, int flags, int mode, vrx_co_file **out);
/* Pipes, ttys and sockets: reads wait for readiness in the loop. */
/* Never suspends. */
vrx_co_file *vrx_co_file_alloc_socket(int fd);
/* Bytes read (fewer only at the end) or a negated runtime code; offset
 * ignored for pipes. */
/* May suspend the calling coroutine. */
ssize_t vrx_co_file_read(vrx_co_file *f, void *buf, size_t len, uint64_t off);
/* Sequential read; partial != 0 returns as soon as some bytes arrived. */
/* May suspend the calling coroutine. */
ssize_t vrx_co_file_read_ex(vrx_co_file *f, void *buf, size_t len, int partial);
/* Bytes written (all of them) or a negated runtime code. */
/* May suspend the calling coroutine. */
ssize_t vrx_co_file_write(vrx_co_file *f, const void *buf, size_t len, uint64_t off);
/* May suspend the calling coroutine. */
int64_t vrx_co_file_getfsize(vrx_co_file *f);
/* May suspend the calling coroutine. */
int vrx_co_file_fstat(vrx_co_file *f, struct stat *st);
/* May suspend the calling coroutine. */
int vrx_co_file_ftruncate(vrx_co_file *f, uint64_t size);
/* May suspend the calling coroutine. */
int vrx_co_file_close(vrx_co_file *f);

/* Blocking helpers (for worker threads): bytes or a negated runtime code;
 * vrx_sync_mkdir gives -VRX_EEXISTS for an existing directory. */
/* Never suspends (blocks the calling thread). */
ssize_t vrx_sync_sread(int fd, void *buf, size_t len);
/* Never suspends (blocks the calling thread). */
ssize_t vrx_sync_swrite(int fd, const void *buf, size_t len);
/* Never suspends (blocks the calling thread). */
int vrx_sync_mkdir(const char *path, mode_t mode);
/* Never suspends. */
int vrx_stdin_fd(void);
/* Never suspends. */
int vrx_stdout_fd(void);
/* May suspend the calling coroutine. */
int vrx_co_statvfs(const char *path, struct statvfs *r);
/* May suspend the calling coroutine. */
int vrx_co_fstatvfs(int fd, struct statvfs *r);

/* ------------------------------------------------------------------ */
/* Log.  Levels 0 error, 1 warning, 2 info, 7 debug, 8 verbose are filtered
 * by __vrx_log_level; 1024 (to stderr) and 3072 (to stdout) are for the
 * user and always shown.  Everything shown also goes to the log file. */
#define VRX_LOG_USER_ERR 1024
#define VRX_LOG_USER_OUT 3072
extern int __vrx_log_level;
/* Never suspends. */
void vrx_log(int level, const char *fmt, ...) VRX_PRINTF(2, 3);
/* Never suspends. */
void vrx_vlog(int level, const char *fmt, va_list ap) VRX_PRINTF(2, 0);
/* Never suspends. */
void vrx_trace(int level, const char *tag, const char *fmt, ...) VRX_PRINTF(3, 4);
/* Never suspends. */
void vrx_log_syserror(int level, int errnum, const char *text);
/* 0 or -errno.  Links are followed; a regular file (0600 when made) is
 * rotated under its real name, a character device or FIFO is written as it
 * is and never rotated.  A FIFO with no reader fails with -ENXIO at once, as
 * a socket does; a directory -EISDIR, any other kind -EINVAL. */
/* Never suspends. */
int vrx_set_logfile(const char *path);
/* vrx_set_logfile's rule on the kind of file (st_mode's type bits, where
 * the links lead): 0 for a regular file, character device or FIFO, else
 * -ENXIO for a socket, -EISDIR for a directory, -EINVAL for any other kind.
 * It is judged before the open and again on what opened. */
/* Never suspends. */
int vrx_log_file_kind_check(mode_t mode);
/* Never suspends. */
void vrx_set_logrotate_filenum(unsigned n);
/* Never suspends. */
void vrx_set_logrotate_size(uint64_t bytes);
/* A check every name a rotation renames onto (<log>.1 ... <log>.N) passes
 * first, and the log's own name, at which it makes a new file: dirfd is
 * the open folder of the log's real name, in which the renames are made,
 * name the name there, path the two as text.
 * 0 lets the rotation go on; anything else leaves the log unrotated and
 * still written, with one warning in it (why, cut to why_size bytes, its
 * reason) until a rotation is made again; it is tried again after another
 * rotation size.  It runs with the log held: it must not log.  NULL, the
 * default, checks nothing. */
typedef int (*vrx_log_rotate_check)(int dirfd, const char *name, const char *path, char *why, size_t why_size);
/* Never suspends. */
void vrx_set_logrotate_check(vrx_log_rotate_check check);
/* Never suspends. */
void vrx_log_terminate(void);

/* ------------------------------------------------------------------ */
/* Tracked allocator: never returns NULL, counts live blocks per call site. */
typedef struct vrx_alloc_site {
    struct vrx_alloc_site *next;
    const char *where;
    uint64_t live_count; /* atomic */
    uint64_t live_bytes; /* atomic */
    int registered;      /* atomic */
} vrx_alloc_site;

/* Never suspends. */
void *__vrx_malloc(size_t n, vrx_alloc_site *site, const char *where);
/* Never suspends. */
void *__vrx_zmalloc(size_t n, vrx_alloc_site *site, const char *where);
/* Never suspends. */
void *__vrx_realloc(void *p, size_t n, vrx_alloc_site *site, const char *where);
/* Never suspends. */
char *__vrx_strdup(const char *s, vrx_alloc_site *site, const char *where);
/* Never suspends. */
char *__vrx_strndup(const char *s, size_t n, vrx_alloc_site *site, const char *where);
/* Never suspends. */
char *__vrx_asprintf(vrx_alloc_site *site, const char *where, const char *fmt, ...) VRX_PRINTF(3, 4);
/* Never suspends. */
char *__vrx_vasprintf(vrx_alloc_site *site, const char *where, const char *fmt, va_list ap) VRX_PRINTF(3, 0);
/* Never suspends. */
void __vrx_free(void *p);
/* Log the live blocks of every call site at the level. */
/* Never suspends. */
void vrx_malloc_dump(int level);

#define VRX_SITE_ ({ static vrx_alloc_site __vrx_site_rec; &__vrx_site_rec; })
#define VRX_WHERE_ __FILE__ ":" VRX_STR(__LINE__)
#define vrx_malloc(n) __vrx_malloc((n), VRX_SITE_, VRX_WHERE_)
#define vrx_zmalloc(n) __vrx_zmalloc((n), VRX_SITE_, VRX_WHERE_)
#define vrx_realloc(p, n) __vrx_realloc((p), (n), VRX_SITE_, VRX_WHERE_)
#define vrx_strdup(s) __vrx_strdup((s), VRX_SITE_, VRX_WHERE_)
#define vrx_strndup(s, n) __vrx_strndup((s), (n), VRX_SITE_, VRX_WHERE_)
#define vrx_asprintf(...) __vrx_asprintf(VRX_SITE_, VRX_WHERE_, __VA_ARGS__)
#define vrx_vasprintf(fmt, ap) __vrx_vasprintf(VRX_SITE_, VRX_WHERE_, (fmt), (ap))
#define vrx_free(p) __vrx_free(p)

/* ------------------------------------------------------------------ */
/* Fatal: print and abort. */
/* Never suspends. */
VRX_NORETURN void vrx_bug(const char *file, int line, const char *func);
/* Never suspends. */
VRX_NORETURN void vrx_bug_at(const char *location);
/* Never suspends. */
VRX_NORETURN void vrx_fatal(const char *msg);
#define VRX_BUG() vrx_bug(__FILE__, __LINE__, __func__)
#define VRX_BUG_ON(cond) do { if (__builtin_expect(!!(cond), 0)) VRX_BUG(); } while (0)

/* ------------------------------------------------------------------ */
/* Random numbers (xoshiro256**; not for secrets). */
typedef struct vrx_rand_state {
    uint64_t s[4];
} vrx_rand_state;
/* Never suspends. */
void vrx_srandomdev(vrx_rand_state *st);
/* Never suspends. */
uint64_t vrx_random(vrx_rand_state *st);
/* Uniform in [min, max] (min when max < min). */
/* Never suspends. */
uint64_t vrx_rand_range(vrx_rand_state *st, uint64_t min, uint64_t max);

/* ------------------------------------------------------------------ */
/* Configuration files: "key = value" lines ("#" and ";" comments); keys under
 * a "[section]" line are read as "section.key". */
typedef struct vrx_config vrx_config;
/* Never suspends. */
vrx_config *vrx_read_config(const char *path);
/* 0 with *value pointing into the configuration, or -VRX_ENOTFOUND. */
/* Never suspends. */
int vrx_config_getstr(const vrx_config *cfg, const char *key, const char **value);
/* Never suspends. */
void vrx_config_free(vrx_config *cfg);

/* ------------------------------------------------------------------ */
/* Parsers.  All of them fail on texts they cannot read entirely. */
/* "1.5s", "128ms", "1h30m" (units ms, s, m, h, d): 0 or -VRX_EINVAL. */
/* Never suspends. */
int parse_time_duration(const char *text, uint64_t *ms);
/* Bytes with an optional K, M, G, T, P, E suffix (powers of 1024, optional
 * trailing "B"/"iB"): >= 0, or -VRX_EINVAL on a bad text (also in *err). */
/* Never suspends. */
int64_t parse_diskspace(const char *text, int *err);
/* "NxSIZE": 0 or -VRX_EINVAL. */
/* Never suspends. */
int parse_logrotate_diskspace(const char *text, uint32_t *files, uint64_t *bytes);
/* Never suspends. */
uint64_t vrx_phys_memory_size(void);

/* Time: monotonic ("abs") and wall clock ("real"). */
/* Never suspends. */
uint64_t get_abs_time_ms(void);
/* Never suspends. */
uint64_t get_abs_time_us(void);
/* Never suspends. */
uint64_t get_real_time_ms(void);
/* Never suspends. */
uint64_t get_real_time_us(void);

/* ------------------------------------------------------------------ */
/* Shared buffers: reference counted; the destructor (default: free) runs
 * when the last reference goes.  The record and its data are one block
 * from the tracked allocator, released with __vrx_free(buffer). */
typedef struct bufqueue_shbuf bufqueue_shbuf;
struct bufqueue_shbuf {
    int32_t refs; /* atomic */
    uint32_t reserved;
    void *data;
    size_t size;
    void (*destructor)(bufqueue_shbuf *b);
    vrx_list_head list; /* free for the owner's use */
};
/* Never suspends. */
bufqueue_shbuf *__bufqueue_shbuf_alloc(size_t size, void (*destructor)(bufqueue_shbuf *b),
                                       vrx_alloc_site *site, const char *where);
#define bufqueue_shbuf_alloc(size, destructor) __bufqueue_shbuf_alloc((size), (destructor), VRX_SITE_, VRX_WHERE_)
/* Never suspends. */
void bufqueue_shbuf_get(bufqueue_shbuf *b);
/* Never suspends. */
void bufqueue_shbuf_put(bufqueue_shbuf *b);

#ifdef __cplusplus
}
#endif

#endif /* VRX_IO_H */
