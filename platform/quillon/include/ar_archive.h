/*
 * libquillon.so.1: the archive model.  An archive is a volume file of
 * 4096-byte pages (each page carries its kind and a CRC-32C) that only
 * grows by commits: data pages, then index pages, then one header page at
 * the very end of the volume.  A torn or damaged tail header falls back to
 * the previous good header, so a crash never loses committed data.
 *
 * Results: 0 or a count on success, negative archive codes (AR_E*) on
 * failure, unless a call says otherwise.  Names of items are counted
 * (pointer and length, no terminator needed).
 *
 * Test aids, inert unless asked for:
 *   QUILLON_FAULTS="op:nth:code[:times[:delay_ms]];..."  fails the nth call
 *   (counted per process, from 1) of a named operation with code, for
 *   `times` calls in a row (default 1); delay_ms first sleeps (cancellable).
 *   Code 0 only delays; the code "kill" kills the process there with
 *   SIGKILL, as a crash would.  Operations: open, commit, commit_header (after
 *   the index of a commit is written, before its header), commit_sync
 *   (an autocommit whose header is written beside further writing: on
 *   that thread, before its syncs; the delay is not cancellable), sync (each
 *   sync of a volume file by a commit, in place or on that thread, and by
 *   compaction and encryption scrubbing; the file is then not synced), read (a read
 *   of volume pages for the header chain, the index or item records),
 *   item_open, stream_read, stream_write, slice_create, slice_finish,
 *   close, pcache_add, and the steps of a compaction: compact_move (before
 *   each segment is copied to its new place), compact_commit (before the
 *   commit that records the moves), compact_low (before the commit
 *   written at the new end of the volume) and compact_cut (before the
 *   volume is cut after it).
 *   Example: "open:1:-5013:2" answers the first two opens with -5013.
 *   ar_fixture_build() below writes archives from a small text script.
 */
#ifndef QUILLON_AR_ARCHIVE_H
#define QUILLON_AR_ARCHIVE_H

#include "ar_io.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ar_item ar_item;
typedef struct ar_stream ar_stream;

typedef enum ar_mode {
    AR_MODE_APPEND = 0,
    AR_MODE_REWRITE = 1,
    AR_MODE_READONLY = 2,
} ar_mode;
/* Always added by the tools to the open mode. */
#define AR_MODE_FLAG_TOOL 0x100

#define AR_SLICE_LAST 0xFFFFFFFFu
#define AR_META_COUNT 20
#define AR_USER_VALUE_MAX 1024u
#define AR_STREAM_MAX 255u

/* Item open flags (Linux-like): create (0x40) | read-write (2). */
#define AR_ITEM_OPEN_RDWR 0x2
#define AR_ITEM_OPEN_CREATE 0x40

/* Counted byte-string name. */
typedef struct ar_name {
    const char *ptr;
    size_t len;
} ar_name;

/* Counted byte string (user values). */
typedef struct ar_buf {
    const void *ptr;
    size_t len;
} ar_buf;

extern const char *const ar_meta_keys[AR_META_COUNT];

/* ---------------------------------------------------------------- */
/* Progress block. */
typedef struct ar_progress ar_progress;
struct ar_progress {
    void (*callback)(ar_progress *p);
    uint32_t per_mille;
    uint64_t read;
    uint64_t written;
    uint64_t total;
    uint64_t lib[4]; /* library words, zeroed by the caller */
};
void ar_progress_report(ar_progress *p, uint64_t done);

/* ---------------------------------------------------------------- */
/* Handles, open and close. */
archive *archive_alloc(void);
void archive_free(archive *a);

void archive_set_time_shift(archive *a, int64_t ms);
void archive_set_cold_storage(archive *a, int32_t min_days, int32_t max_days);
void archive_set_allow_upgrade(archive *a, bool on);
void archive_set_allow_write_mode_change(archive *a, bool on);
void archive_io_set_direct(archive *a, bool on);
void archive_io_set_ignore_crc_errors(archive *a, bool on);
void archive_set_bottleneck_log_level(archive *a, int level);
void archive_set_read_rate_limit(archive *a, int32_t bytes_per_s);
void archive_set_write_rate_limit(archive *a, int32_t bytes_per_s);
void archive_set_write_rate_percent(archive *a, int32_t pct);
void archive_set_split_size(archive *a, uint64_t bytes);
void archive_io_set_reopen_timeout(archive *a, uint64_t ms);
void archive_set_autocommit(archive *a, bool on);
void archive_set_autocommit_params(archive *a, uint64_t size, uint32_t delay_ms, uint32_t fault_inj);
void archive_set_punch_hole_thresholds(archive *a, uint32_t ratio, uint64_t threshold, uint64_t min);
void archive_set_nimbus_compact_ratio(archive *a, uint32_t ratio);
void archive_set_compact_thresholds(archive *a, uint32_t ratio, uint64_t threshold);
void archive_set_open_params(archive *a, uint32_t rd_min, uint32_t rd_max);
void archive_set_flush_on_commit(archive *a, int on);
void archive_set_temp_dir(archive *a, const char *dir);

/* mode: AR_MODE_* with AR_MODE_FLAG_TOOL; volume -1 and offset ~0 mean the
 * newest intact state, otherwise the header of that commit at offset is
 * opened; in a write mode the archive is truncated to that commit. */
int archive_open_at(archive *a, ar_io_dir *dir, const char *name, int mode, int32_t volume, uint64_t offset,
                    ar_error *err);
int archive_open(archive *a, ar_io_dir *dir, const char *name, int mode, ar_error *err);
/* 0 when the open loaded the commit of the newest intact header.  When a
 * page of that commit failed its checks, a read-only open goes on from an
 * older commit (a write-mode open fails): then AR_EINCONSISTENT, with the
 * commit and its damage in err and the handle's error record. */
int archive_check_newest_commit(archive *a, ar_error *err);

/* I/O context of a handle (below). */
typedef struct ar_io ar_io;

/* Search for intact commit headers, newest first, in the archive that
 * ar_io_set_dir named on the context. */
typedef struct ar_last_good_req {
    uint32_t count;           /* headers wanted */
    ar_progress *progress;    /* or NULL */
    uint64_t reserved;
    uint64_t length;          /* bytes to read back from the end, ~0 = all */
    uint64_t open_offset;     /* start below this header offset, ~0 = the end */
    uint32_t open_volume;
} ar_last_good_req;

typedef struct ar_good_header {
    uint64_t hdr_offs;
    uint32_t volume;
    uint32_t size;            /* bytes of the header page */
    uint64_t commit_seq;
    uint64_t ci_offs;         /* the commit's tree table */
    uint32_t mode;            /* AR_MODE_APPEND or AR_MODE_REWRITE */
    uint8_t encrypted;
    uint8_t reserved[27];
} ar_good_header;

/* Fills up to req->count records with intact headers whose commit loads
 * (page checksums of its trees checked; encrypted ones are not loaded) and
 * sets *found.  0 or a negative code. */
int archive_find_last_good_header(int level, ar_io *io, ar_last_good_req *req, ar_good_header *headers,
                                  uint32_t *found, ar_error *err);
/* The archive held in one file, read only.  The archive takes the file
 * over (closed by archive_close, or at once when the open fails); volume -1
 * opens the newest state whatever the offset. */
int archive_open_single_file(archive *a, ar_io_file *file, int32_t volume, uint64_t offset);
/* Commits when autocommit is on and something changed; the handle stays
 * allocated.  err may be NULL. */
int archive_close(archive *a, ar_error *err);
bool archive_is_opened(archive *a);
ar_mode archive_get_mode(archive *a);
int archive_to_append_mode(archive *a);
int archive_commit(archive *a);
/* Async-signal-safe: running work ends with AR_ECANCELED at its next check. */
void archive_cancel(archive *a);

const char *archive_get_meta(archive *a, int index);
int archive_set_meta(archive *a, int index, const char *text);

int archive_set_reuse_delay(archive *a, int64_t seconds);
int archive_set_compr_lvl(archive *a, uint8_t level);
int archive_set_dedup(archive *a, int on);
int archive_set_hash_window_width(archive *a, uint32_t width);
int archive_set_hash_window_step(archive *a, uint32_t step);
int archive_set_hash_bits(archive *a, uint32_t bits);
int archive_track_holes_size(archive *a);
uint8_t archive_get_compr_lvl(archive *a);
/* "none", "low", "normal", "high"; NULL for other codes. */
const char *archive_get_compr_str(uint8_t level);
/* 255 for an unknown text. */
uint8_t archive_get_compr_from_str(const char *text);

uint32_t archive_get_slice_cnt(archive *a);
ar_io_dir *archive_get_dir(archive *a);
const char *archive_get_name(archive *a);
const char *archive_get_path(archive *a);
uint64_t archive_get_bytes_read(archive *a);
uint64_t archive_get_bytes_written(archive *a);
uint64_t archive_get_size(archive *a);

typedef struct ar_space_usage {
    uint64_t metadata;
    uint64_t data;
    uint64_t deallocated;
    uint64_t unused;
    uint64_t total;
    uint64_t compressed;
    uint64_t user;
} ar_space_usage;
/* This call, the item and stream information calls and
 * archive_slice_get_current have no room for a code: a read that fails
 * leaves the fields it feeds zero (or gives none) and its failure in
 * archive_get_io_error; an answer leaves that record as it was.  A read
 * stream's information and size (archive_stream_get_info and _get_size)
 * answer from what was read at its open and leave no failure (a write
 * stream's leave one), but for has_links and notary_item_id.  Those two
 * are looked up in the link and notary maps only by the calls that give
 * them (the information calls, the item list, archive_item_query_info),
 * never by a stream's open, size or reads: a lookup that fails leaves just
 * those two 0, with its failure in the record.  The item list, which reads
 * every name, counts an item's links by the names that carry it and reads
 * no link record.  An item's slice_id is 0
 * when its version cannot be read; archive_item_get_stream_info then gives
 * none, but gives its record when only the links or notary item fail. */
ar_space_usage archive_get_space_usage(archive *a);

typedef struct ar_io_stats {
    uint64_t sync_us;
    uint64_t read_pages;
    uint64_t write_pages;
    uint64_t read_reqs;
    uint64_t write_reqs;
    uint64_t read_retries;
    uint64_t write_retries;
    uint64_t sync_count;
} ar_io_stats;
ar_io_stats archive_get_io_stats(archive *a);

/* ---------------------------------------------------------------- */
/* Index trees, for the debugging dumps.  archive_get_lsm reaches the trees
 * of an open archive by number, in this order: "nmap" (name map), "dmap"
 * (data map), "smap" (segment map), "lmap" (link map), "stmap" (state),
 * "ddmap" (dedup map), "umap" (unused extents), "spare", "ntmap" (notary
 * map); NULL past the last or while the archive is not open.  A tree handle
 * lives as long as its archive handle and shows the trees as the last open
 * or commit left them.  Levels are numbered from LSM_FIRST_LEVEL, newest
 * first; a tree of n levels stores levels 2 .. n-1 (n is 2 when it is
 * empty).  Each stored level is one sorted run of leaf and directory
 * pages; a level it does not store reads as empty. */
typedef struct lsm_tree lsm_tree;

#define LSM_FIRST_LEVEL 2u
#define LSM_MAX_LEVEL 13u
#define LSM_ROOT_NONE UINT64_MAX /* the root of an empty level */
#define LSM_PAGE_LEAF 3
#define LSM_PAGE_DIR 4
#define LSM_PAGE_CONT 0x1 /* leaf flag: carries the rest of a record */

typedef struct lsm_level {
    uint64_t root;    /* top page of the level, LSM_ROOT_NONE when empty */
    uint64_t nr_dirs; /* directory pages of the level */
} lsm_level;

/* One page of a level as a walk meets it. */
typedef struct lsm_page {
    uint64_t offs;    /* page number: volume << 40 | page in the volume */
    uint32_t npages;  /* pages it takes */
    uint32_t size;    /* bytes it takes: npages * 4096 */
    uint8_t kind;     /* as stored: LSM_PAGE_LEAF or LSM_PAGE_DIR */
    uint8_t flags;    /* LSM_PAGE_CONT */
    uint16_t depth;   /* directory: 0 when its entries are leaves */
    uint16_t used;    /* payload bytes stored */
    uint16_t reserved;
} lsm_page;

/* A golomb-coded extent: pages of a level outside its page tree. */
typedef struct lsm_golomb_ext {
    uint64_t offs; /* first page */
    uint32_t npages;
    uint32_t reserved;
} lsm_golomb_ext;

/* A non-zero result ends the walk, which returns it. */
typedef int (*lsm_page_cb)(const lsm_page *page, void *ctx);
typedef int (*lsm_golomb_cb)(const lsm_golomb_ext *ext, void *ctx);

lsm_tree *archive_get_lsm(archive *a, unsigned index);
/* The tree's short name; "" for NULL. */
const char *lsm_get_name(const lsm_tree *t);
/* LSM_FIRST_LEVEL plus the levels stored; 0 for NULL. */
unsigned lsm_get_nr_levels(const lsm_tree *t);
/* Level record of levels LSM_FIRST_LEVEL .. LSM_MAX_LEVEL; 0 or a code. */
int lsm_get_level(lsm_tree *t, unsigned level, lsm_level *out);
/* Calls cb once for every page of the level reachable from root (a page of
 * the level, normally its root; LSM_ROOT_NONE visits nothing), parents
 * before their children.  Pages are read and checked as a lookup reads
 * them: a damaged or misplaced page ends the walk with AR_EINCONSISTENT,
 * and so does a walk from the level's root that misses any of its pages. */
int lsm_visit_pgs(lsm_tree *t, unsigned level, uint64_t root, lsm_page_cb cb, void *ctx);
/* Calls cb for every golomb-coded extent of the level: none are stored by
 * this library, so it only checks its arguments. */
int lsm_visit_golomb(lsm_tree *t, unsigned level, lsm_golomb_cb cb, void *ctx);

/* ---------------------------------------------------------------- */
/* Encryption.  Algorithm codes 1..6: aes-128-gcm, aes-192-gcm,
 * aes-256-gcm, aes-128-cbc, aes-192-cbc, aes-256-cbc; 7 is the default
 * (aes-256-gcm); 0 means not encrypted; 255 invalid. */
#define AR_ENCR_DEFAULT 7
uint8_t archive_encr_alg_from_str(const char *text);
const char *archive_encr_alg_get_str(uint8_t alg);
uint8_t archive_encr_get_alg(archive *a);
uint64_t archive_encr_get_mtime(archive *a);
void archive_encr_set_engine(archive *a, void *engine);
/* Unlock an encrypted archive. */
int archive_encr_use_passwd(archive *a, const char *user, const char *password, int flags);
int archive_encr_use_priv_key(archive *a, const char *pem, const char *password);
int archive_encr_use_pub_keys(archive *a, const char *pem_text);
/* Encrypt a new or empty archive, add users or keys. */
int archive_encr_set_alg(archive *a, uint8_t alg);
int archive_encr_set_passwd(archive *a, const char *user, const char *password);
int archive_encr_set_pub_keys(archive *a, const char *pem_text);
int archive_copy_encr_setup(archive *target, archive *source);

typedef struct ar_encr_user_iter {
    const char *name; /* current entry */
    archive *a;
    uint32_t pos;
} ar_encr_user_iter;
int archive_encr_user_list_start(archive *a, ar_encr_user_iter *it);
int archive_encr_user_list_next(ar_encr_user_iter *it);
void archive_encr_user_list_release(ar_encr_user_iter *it);

/* ---------------------------------------------------------------- */
/* Slices. */
#define AR_SLICE_FULL 1
#define AR_SLICE_INC 2
#define AR_SLICE_DIFF 3

typedef struct ar_slice {
    uint8_t type;
    uint8_t user_type;
    uint32_t features;
    uint8_t deleted;
    uint8_t exported;
    uint32_t id;
    uint32_t prev_full;
    uint32_t base_full;
    uint64_t last_segment_id;
    uint8_t uuid[16];
    uint64_t ctime;  /* ms */
    uint64_t ftime;  /* ms; 0 = unfinished */
    uint64_t user_size;
    uint64_t compr_size;
    uint64_t data_size;
    uint32_t items_added;
    uint32_t items_changed;
    uint32_t items_removed;
} ar_slice;

/* flags */
#define AR_SLICE_LIST_DELETED 0x1
#define AR_SLICE_LIST_COMPLETE_ONLY 0x2
#define AR_SLICE_LIST_HIDDEN 0x4
#define AR_SLICE_LIST_NEWEST_FIRST 0x8
typedef struct ar_slice_list {
    uint32_t start_id; /* 0: no bound */
    uint8_t flags;
    ar_slice slice; /* current entry */
    archive *a;
    uint32_t pos;
} ar_slice_list;
int ar_slice_list_start(archive *a, ar_slice_list *req);
int ar_slice_list_next(ar_slice_list *req);
void ar_slice_list_release(ar_slice_list *req);

uint32_t ar_slice_current_id(archive *a);
int archive_slice_create_ex(archive *a, uint8_t type, uint8_t second_type, uint32_t features, const uint8_t *uuid,
                            int flags);
int archive_slice_create(archive *a, uint8_t type);
bool archive_slice_unfinished(archive *a);
int archive_slice_finish(archive *a);
/* Reclaims the extents of the unfinished slice that no item references
 * (what a failed or cancelled write left behind); its items, streams and
 * the slice itself stay, the slice unfinished.  0 without such a slice. */
int archive_slice_cleanup(archive *a);
/* The next slice starts a new chain of the given type. */
int archive_slice_start_chain(archive *a, uint8_t type);
/* The current slice, else the last one; a zeroed record when none (or
 * when its figures cannot be read). */
ar_slice archive_slice_get_current(archive *a);
/* The last slice; 0 when there is none, else 1. */
int archive_slice_get_last(archive *a, ar_slice *out);
int archive_slice_set_comment(archive *a, uint32_t id, const char *text);
/* >0 (the length) when found, AR_ENOTFOUND when none. */
int archive_slice_get_comment(archive *a, uint32_t id, char *buf, size_t size);
int archive_slice_rm_first(archive *a, uint32_t *removed_id, ar_progress *progress);
int archive_slice_rm_range(archive *a, uint32_t first, uint32_t last, ar_progress *progress);
int archive_slice_rm(archive *a, uint32_t id, ar_progress *progress);
/* 1 found, 0 not found. */
int archive_slice_query(archive *a, uint32_t id, ar_slice *out);
int archive_slice_query_by_uuid(archive *a, const uint8_t uuid[16], ar_slice *out);

/* Replication of one finished slice into another archive: its items and
 * streams go through the target's own write path (its dedup and encryption
 * apply), then its uuid, types, times and the exported flag; one commit at
 * the end.  An incremental or differential slice goes only onto its base.
 * A source read at an older commit than its newest header's (see
 * archive_check_newest_commit) is refused. */
#define AR_EXPORT_REPACK 0x1        /* data is sealed again for the target */
#define AR_EXPORT_REEXPORT_DIFF 0x2 /* a differential slice the target already has */
typedef struct ar_slice_export_params {
    uint8_t uuid[16];      /* the source slice */
    uint8_t base_uuid[16]; /* the slice it builds on; zeros for none */
    ar_slice parent;       /* the target's copy of the base, when has_parent */
    uint8_t has_parent;
    ar_slice target;       /* the target's copy of the slice, when has_target */
    uint8_t has_target;
    uint32_t flags;         /* AR_EXPORT_* */
    ar_progress *progress;  /* or NULL: bytes of the slice's streams */
} ar_slice_export_params;
int archive_slice_get_export_params(archive *target, archive *source, const uint8_t uuid[16],
                                    ar_slice_export_params *params, ar_error *err);
int archive_slice_export_ex(archive *target, archive *source, ar_slice_export_params *params, ar_error *err);

/* ---------------------------------------------------------------- */
/* Items and streams. */
typedef struct ar_item_info {
    const char *name;
    size_t name_len;
    uint64_t item_id;
    uint64_t notary_item_id;
    uint8_t type;
    uint32_t slice_id;
    uint8_t deleted;
    uint8_t complete;
    uint8_t has_links;
    uint32_t stream_count;
    void *priv; /* owned copy of the name for ar_item_info_free */
} ar_item_info;
void ar_item_info_init(ar_item_info *info);
void ar_item_info_free(ar_item_info *info);

typedef struct ar_stream_info {
    uint8_t type;
    uint32_t slice_id;
    uint64_t item_id;
    uint64_t size;
    uint8_t deleted;
    uint8_t complete;
    uint8_t has_links;
    uint64_t notary_item_id;
    const void *user_val;
    uint32_t user_val_size;
    uint32_t stream_id;
    uint64_t holes_size;
} ar_stream_info;

/* >0 found, AR_ENOTFOUND, <0 error. */
int archive_item_query(archive *a, const ar_name *name, uint32_t slice_id, ar_item **out);
int archive_item_query_slice_range(archive *a, const ar_name *name, uint32_t min, uint32_t max, uint32_t *slice_id);
int archive_item_query_info(archive *a, const ar_name *name, uint32_t slice_id, ar_item_info *info);
const ar_item_info *archive_item_get_info(ar_item *item);
const ar_stream_info *archive_item_get_stream_info(ar_item *item, uint32_t stream_id);
int archive_item_get_read_stream(ar_item *item, uint32_t stream_id, ar_stream **out);
int archive_item_get_write_stream(ar_item *item, uint32_t stream_id, ar_stream **out);
int archive_item_open(archive *a, const ar_name *name, uint8_t item_type, int flags, ar_item **out);
int archive_item_add(archive *a, const ar_name *name, int flags, ar_item **out);
int archive_item_close(ar_item *item);
int archive_item_complete(ar_item *item);
int archive_item_set_user_value(ar_item *item, ar_buf value);
int archive_item_del(archive *a, const ar_name *name, bool recursive);
int archive_item_del_stream(ar_item *item, uint32_t stream_id);
int archive_item_rename(archive *a, const ar_name *dst, const ar_name *src);
int archive_item_link(archive *a, const ar_name *dst, const ar_name *src);
int archive_item_undo(ar_item *item);

/* Item list. */
#define AR_LIST_SHOW_CHANGES 0x01
#define AR_LIST_SHOW_DELETED 0x02
#define AR_LIST_SHOW_INCOMPLETE 0x04
#define AR_LIST_SHOW_CHILDREN 0x08
#define AR_LIST_SHOW_DIRECT_CHILDREN 0x10
#define AR_LIST_SHOW_LAST_COMPLETE 0x20

typedef struct ar_item_list_stream {
    struct rb_node node;
    uint32_t stream_id;
    uint64_t item_id;
    uint64_t size;
    uint8_t modified;
} ar_item_list_stream;

typedef struct ar_item_list_entry {
    const char *name;
    size_t name_len;
    uint8_t type;
    uint32_t slice_id;
    uint64_t item_id;
    uint64_t size;
    uint64_t holes_size;
    uint8_t deleted;
    uint8_t complete;
    uint8_t has_links;
    uint64_t notary_item_id;
    uint32_t user_val_size;
    struct rb_root streams; /* of ar_item_list_stream, by stream id */
} ar_item_list_entry;

typedef struct ar_item_list_req {
    ar_name start;
    ar_name parent;
    uint32_t first_slice;
    uint32_t last_slice;
    uint8_t flags;
    ar_item_list_entry entry; /* current entry */
    void *priv;
} ar_item_list_req;
int ar_item_list_start(archive *a, ar_item_list_req *req);
/* Opens (for reading) the item an entry of an item list shows. */
int archive_item_open_by_info(archive *a, const ar_item_list_entry *entry, ar_item **out);
int ar_item_list_next(ar_item_list_req *req);
void ar_item_list_release(ar_item_list_req *req);

#define AR_VERSIONS_SHOW_DELETED 0x1
#define AR_VERSIONS_SHOW_INCOMPLETE 0x2
typedef struct ar_item_version {
    uint32_t slice_id;
    uint64_t size;
    uint8_t deleted;
    uint8_t complete;
} ar_item_version;
typedef struct ar_item_versions_req {
    ar_name name;
    uint32_t start_slice;
    uint8_t flags;
    ar_item_version version; /* current step */
    void *priv;
} ar_item_versions_req;
int ar_item_list_versions_start(archive *a, ar_item_versions_req *req);
int ar_item_list_versions_next(ar_item_versions_req *req);
void ar_item_list_versions_release(ar_item_versions_req *req);

typedef struct ar_item_link_req {
    uint32_t slice_id; /* current step */
    ar_name name;      /* current step */
    void *priv;
} ar_item_link_req;
int ar_item_link_list_start(archive *a, uint64_t item_id, uint32_t slice_id, ar_item_link_req *req);
int ar_item_link_list_next(ar_item_link_req *req);
void ar_item_link_list_release(ar_item_link_req *req);

/* 0 with *count bytes (0 at the end); AR_EHOLE with *count = the hole
 * length (at most len); <0 error. */
int archive_stream_read(ar_stream *s, uint64_t off, void *buf, uint32_t len, uint32_t *count);
/* Bytes read (holes read as zeros), 0 at the end, <0 error. */
int archive_stream_read_simple(ar_stream *s, uint64_t off, void *buf, uint32_t len);
const ar_stream_info *archive_stream_get_info(ar_stream *s);
uint64_t archive_stream_get_size(ar_stream *s);

typedef struct ar_extent {
    uint64_t start;
    uint32_t length;
} ar_extent;
/* Ranges of [pos, pos+len) where newer differs from older (older NULL: the
 * allocated ranges of newer), ascending; count, 0 at the end, <0. */
int archive_stream_get_changes(ar_stream *newer, ar_stream *older, uint64_t pos, uint64_t len, ar_extent *extents,
                               uint32_t max);
int archive_stream_write(ar_stream *s, uint64_t off, const void *buf, uint32_t len, uint8_t cache_level);
/* The data is copied before the call returns; shbuf is not retained. */
int archive_stream_write_shbuf(ar_stream *s, uint64_t off, const void *data, uint32_t len, bufqueue_shbuf *shbuf,
                               uint8_t cache_level);
int archive_stream_punch_hole(ar_stream *s, uint64_t off, uint64_t len);
int archive_stream_truncate(ar_stream *s, uint64_t size);
int archive_stream_close(ar_stream *s);
archive *archive_stream_get_ar(ar_stream *s);
/* Runtime thread record of the stream's owner (where it was opened). */
vrx_thread *archive_stream_get_owner(ar_stream *s);

/* ---------------------------------------------------------------- */
/* I/O context: what a storage backend that acts across the volumes of one
 * archive (page copy, retention) needs of it.  It lives as long as the
 * handle, opened or not. */
typedef struct ar_io ar_io;
/* One volume of the open archive (volume 0 is the archive file itself). */
typedef struct ar_used_volume {
    struct rb_node node;  /* in the used-volume set, by index */
    uint32_t index;
    uint32_t reserved;
    ar_io_file *file;     /* the volume's open file, or NULL */
} ar_used_volume;

/* Page-copy hooks of a backend.  copy: appends len bytes of src at src_off
 * to dst at dst_off (dst's end); bytes copied or a negated runtime code.
 * completed: after a run of copies; 0 or a negated runtime code. */
typedef int (*ar_io_copy_pages_fn)(ar_io *io, ar_used_volume *dst, uint64_t dst_off, ar_used_volume *src,
                                   uint64_t src_off, uint32_t len, ar_error *err);
typedef int (*ar_io_copy_pages_completed_fn)(ar_io *io);

/* Never NULL for a handle. */
ar_io *archive_get_io(archive *a);
/* Number of the handle, unique in the process, from 1 (log tags "io#%u"). */
uint32_t archive_get_id(archive *a);
/* Open mode of the archive (AR_MODE_*). */
uint32_t archive_get_state(archive *a);
archive *ar_io_get_archive(ar_io *io);
/* Storage directory, NULL while the archive is closed. */
ar_io_dir *ar_io_get_dir(ar_io *io);
/* File name of the archive in its directory ("" while closed). */
const char *ar_io_get_name(ar_io *io);
/* The used-volume set in volume order (rb_first, rb_next); its entries stay
 * valid until the archive writes, copies pages or closes. */
const struct rb_root *ar_io_get_used_volumes(ar_io *io);
/* Installs (or with NULL removes) a backend's page-copy hooks. */
void ar_io_set_copy_pages_hooks(ar_io *io, ar_io_copy_pages_fn copy, ar_io_copy_pages_completed_fn completed);
/* Calls cb(entry, ctx) for every used volume in volume order; a non-zero
 * result of cb ends the walk.  0, or an archive code (that of cb's result). */
int ar_enum_used_volumes(archive *a, int (*cb)(ar_used_volume *volume, void *ctx), void *ctx);
/* Appends len bytes at src_off of volume src to volume dst, whose size must
 * be dst_off: through the copy hook when one is installed, else by reading
 * and writing the bytes.  Bytes copied or an archive code. */
int archive_io_copy_pages(archive *a, uint32_t dst, uint64_t dst_off, uint32_t src, uint64_t src_off, uint32_t len,
                          ar_error *err);
/* Ends a run of page copies (the completed hook, when installed). */
int archive_io_copy_pages_completed(archive *a);

/* Sequential map: extents of items ordered by where their data lies in the
 * archive (volume, then offset), so that reading them follows the disk.
 * The map lives in a file of its own under a temporary directory (created
 * 0600, removed at release), so huge items do not need memory.  The
 * archive must outlive the map. */
typedef struct ar_sequential_map ar_sequential_map;

/* Entry flags. */
#define AR_SEQ_FIRST 0x10 /* the first extent of its item's stream */
#define AR_SEQ_LAST 0x20  /* the last extent of its item's stream */
#define AR_SEQ_END 0x40   /* the map's end mark: the last entry */
/* Stream id of ar_sequential_map_add_item: every stream of the item. */
#define AR_SEQ_ALL_STREAMS 255u

typedef struct ar_seq_extent {
    uint64_t seg_offs;  /* where the segment lies: volume << 52 | byte offset */
    uint64_t seg_id;
    uint64_t item_id;
    uint64_t item_offs; /* stream offset of the extent */
    uint32_t seg_size;  /* bytes the segment takes in its volume */
    uint32_t size;      /* bytes of the extent */
    uint32_t read_offs; /* where the extent's bytes start in the segment's data */
    uint8_t stream_id;
    uint8_t flags;      /* AR_SEQ_* */
    uint8_t reserved[2];
} ar_seq_extent;

/* Decides whether an extent goes into the map. */
typedef bool (*ar_seq_chunk_cb)(ar_sequential_map *map, const ar_seq_extent *extent, void *arg);

/* temp_dir NULL or "": the archive's temporary directory, else $TMPDIR,
 * else /tmp.  err (may be NULL) is kept: later failures of the map and its
 * iterators fill it too. */
int ar_sequential_map_create(archive *a, const char *temp_dir, ar_sequential_map **out, ar_error *err);
archive *ar_sequential_map_get_ar(ar_sequential_map *map);
/* Adds the extents of one stream of the item (AR_SEQ_ALL_STREAMS: of all
 * its streams) that chunk_cb accepts (NULL: all).  Holes have no entries. */
int ar_sequential_map_add_item(ar_sequential_map *map, uint32_t stream_id, const ar_item_info *info,
                               ar_seq_chunk_cb chunk_cb, void *arg);
/* Path of the map's file. */
const char *ar_sequential_map_get_path(ar_sequential_map *map);
/* Release flags: keep the map's file (for inspection). */
#define AR_SEQ_MAP_KEEP_FILE 0x1
/* Removes the map's file and frees the map; 0 or the failure to remove it.
 * AR_EBUSY (nothing freed) while iterators of the map are open. */
int ar_sequential_map_release(ar_sequential_map *map, int flags);

typedef struct ar_sequential_map_iter {
    /* opts[0] = 1: entries only, their data is not read. */
    uint8_t opts[4];
    ar_seq_extent ext; /* current entry */
    /* ext.size bytes of the entry's data, valid until the next step or the
     * next call on the archive; NULL with opts[0] = 1. */
    const void *data;
    void *priv;
} ar_sequential_map_iter;
/* Entries added later are not seen by an iterator created before. */
int ar_sequential_map_iter_create(ar_sequential_map *map, ar_sequential_map_iter **out);
/* 1 at an entry, 0 when there is none (left), <0 error. */
int ar_sequential_map_iter_first(ar_sequential_map_iter *it);
int ar_sequential_map_iter_next(ar_sequential_map_iter *it);
void ar_sequential_map_iter_release(ar_sequential_map_iter *it);

/* ---------------------------------------------------------------- */
/* Archives of a directory, disk usage and removal.  Each reports its
 * failure in err as well. */

/* Archives of a directory: the volume-0 files whose first or last page is
 * an archive page (data volumes and side files are not archives), found
 * through the directory's own slots.  >0 with *entry set (release it with
 * the directory's find_close slot, when it has one), 0 when there is none,
 * <0 error. */
int archive_find_first(ar_io_dir *dir, ar_io_dirent **entry, ar_error *err);
int archive_find_next(ar_io_dir *dir, ar_io_dirent *entry, ar_error *err);

/* Removes every volume of the archive: 0, or 1 when what it removed was a
 * creation that stopped before its first commit (nothing committed was
 * lost).  AR_EBUSY (nothing removed) while a writer holds it open; a name
 * that is not a regular file is refused with AR_EINVAL and kept.  Every
 * other file it would take is checked before any goes: a counted data
 * volume that is no regular file, or a volume's page-cache file that does
 * not mirror it (archive_mirrors_volume), fails it with AR_EINVAL, err
 * naming each, and nothing is removed.  A name that is a symbolic link to
 * an archive is removed alone (0): no file at the link's own volume names
 * is the archive's, and the archive stays whole. */
int archive_delete(ar_io_dir *dir, const char *name, ar_error *err);

typedef struct ar_disk_usage {
    uint64_t total_size;     /* bytes of all volumes */
    uint64_t allocated_size; /* bytes the storage allocated for them */
    uint32_t nr_volumes;
    uint32_t nr_stat_failed; /* volumes whose status could not be read */
} ar_disk_usage;
int archive_io_get_disk_usage(ar_io_dir *dir, const char *name, ar_disk_usage *usage, ar_error *err);

/* ---------------------------------------------------------------- */
/* Page-level inspection through an I/O context whose archive is not open:
 * ar_io_init, then ar_io_set_dir names the archive (mode AR_MODE_READONLY
 * only; the context keeps a reference on dir), ar_io_fini lets it go. */
int ar_io_init(ar_io *io);
int ar_io_set_dir(ar_io *io, ar_io_dir *dir, const char *name, int mode);
/* True when the named archive has a volume besides volume 0. */
bool ar_io_is_multivolume(ar_io *io);
int ar_io_fini(ar_io *io, int flags);

/* Page kinds of a page dump (bits of ar_page_dump_opts.kinds). */
#define AR_DUMP_PAGE 0x1u    /* the header of every page */
#define AR_DUMP_CI 0x2u      /* tree tables */
#define AR_DUMP_FIXED 0x4u   /* none in this format */
#define AR_DUMP_HDR 0x8u     /* commit headers */
#define AR_DUMP_LSM 0x10u    /* tree leaf and directory pages */
#define AR_DUMP_SEGMENT 0x20u
#define AR_DUMP_GOLOMB 0x40u /* none in this format */

typedef struct ar_page_dump_opts {
    ar_progress *progress;  /* or NULL */
    uint32_t first_volume;
    uint32_t last_volume;   /* volumes past the last one are not there */
    uint64_t offset;        /* first byte of each volume dumped */
    uint64_t length;        /* bytes from offset, 0 = to the end */
    uint32_t kinds;         /* AR_DUMP_* */
} ar_page_dump_opts;
/* One line per page selected, on standard output (see FORMAT.md). */
int archive_dump_all_pages(ar_io *io, const ar_page_dump_opts *opts);

/* The header chain from the header at volume/offset (volume -1 or offset
 * ~0: the newest) backwards, one line per header on standard output. */
int archive_dump_headers(ar_io_dir *dir, const char *name, uint32_t volume, uint64_t offset, ar_error *err);

/* Checks every page of one volume file that carries a page header (magic,
 * kind, CRC-32C, a header's own offset) and every segment's stored bytes
 * against its header's CRC.  The first fault found is the result; err
 * names its volume and offset. */
int archive_validate_pages(int level, ar_io_file *file, ar_progress *progress, ar_error *err);

/* Whether file holds nothing but pages of the archive volume is part of,
 * at their own offsets, as the page-cache and clone files beside a volume
 * do (they have no header of their own; their first page is often zeros):
 * empty, or every page that is not all zeros an intact page, or stored
 * bytes of a segment whose intact header page comes before them; every
 * commit header among them names its own offset and carries the uuid of
 * volume's newest header (a volume without one, a data volume, has no
 * commit header to mirror; volume NULL stands for a data volume, and no
 * read looks for a header).  1 yes, 0 no (err names the first page that is
 * not and says why), or a read's error. */
int archive_mirrors_volume(ar_io_file *file, ar_io_file *volume, ar_error *err);

/* Validation of an open archive. */
typedef struct ar_validate_opts {
    ar_progress *progress; /* or NULL */
    const char *temp_dir;  /* NULL or "": the archive's own */
    uint8_t stop_on_error; /* else every fault is logged, the first is the result */
    uint8_t no_password;   /* an encrypted archive without its key: pages only */
    uint8_t reserved[6];
} ar_validate_opts;
/* Every page of every tree run (reachable, intact, in its place) and,
 * with the key, every record of the runs. */
int archive_validate_trees(int level, archive *a, const ar_validate_opts *opts);
/* The stored bytes of every segment of the slice (AR_SLICE_LAST: all)
 * against their header page and CRC; needs the key when encrypted. */
int archive_validate_segments(int level, archive *a, uint32_t slice_id, const ar_validate_opts *opts);

/* ---------------------------------------------------------------- */
/* Maintenance of an open archive. */

typedef struct ar_file_copy_opts {
    uint32_t piece_size;   /* bytes read and written at a time (0: 16 MiB) */
    ar_progress *progress; /* or NULL */
} ar_file_copy_opts;
/* Copies the archive's volume into dst, which is first emptied and ends
 * exactly as long as the volume; reusable unused extents stay holes.  The
 * copy opens as the archive's last commit.  The segments of further
 * volumes follow volume 0 in the same file, recorded there by a commit of
 * the copy's own.  A dst that is a volume of the archive (the same device
 * and file id) is refused with AR_EINVAL before anything is written.  The
 * header pages are written last, the newest first: a copy stopped anywhere
 * is refused or opens at the last commit.  An archive read at an older
 * commit than its newest header's (see archive_check_newest_commit) is
 * refused.  0 or a code (err filled). */
int archive_file_copy(archive *a, ar_io_file *dst, const ar_file_copy_opts *opts, ar_error *err);

/* Retains every volume for days from now on the storages that keep a
 * retention (local directories, object storages): until then unlink,
 * truncation and overwrite of a volume are refused as compliance-locked,
 * and its stat record shows the time and AR_IO_STAT_COMPLIANCE_LOCK.  Other
 * storages answer AR_ENOTSUP. */
int archive_update_object_retention(archive *a, ar_progress *progress, uint32_t days);

/* Copies the pages of volume 0 in [offset, offset + length) (page
 * aligned; clipped to the volume) into the archive's file of the
 * persistent page cache (archive_pcache_open), within its size and
 * free-space limits; later reads of those pages at the same commit are
 * served from it.  The pages of the range now cached, 0 when no persistent
 * cache is set up, or a code. */
int archive_pcache_add_range(archive *a, uint64_t offset, uint64_t length);

/* An archive of the previous format version takes writes only with the
 * upgrade permission (archive_set_allow_upgrade), else they are refused
 * with AR_EACCESS.  This rewrites its index at the current version (with
 * the permission; else AR_EACCESS); 0 at once when it is current. */
int archive_format_upgrade(archive *a);

/* Compaction of volume 0 (rewrite mode): live segments move down into
 * reusable unused space, the index is written again below them and the
 * volume is cut after a new last commit.  Runs when the unused space
 * reaches the compact thresholds (archive_set_compact_thresholds: a ratio
 * of the volume in tenths of a percent, or bytes; either suffices) and the
 * volume would get shorter; else AR_ENOCOMPACT.  Uncommitted changes are
 * committed first.  Space held for the two commits before the newest is
 * made reusable by two commits of the same state.  A crash at any point
 * reopens at a commit of the same contents.  Further volumes stay as they
 * are.  Append mode: AR_EACCESS. */
int archive_compact(archive *a);
/* Punches the reusable unused extents of at least the punch minimum out of
 * the volumes (the storage's punch_holes slot) once they reach the punch
 * thresholds (archive_set_punch_hole_thresholds, as for compaction), and
 * commits them as deallocated.  0 also when the thresholds are not
 * reached; AR_ENOTSUP when the storage cannot punch; append mode:
 * AR_EACCESS.  Space held for older commits is never punched. */
int archive_punch_holes(archive *a);
/* The same for every reusable unused extent, deallocated ones included
 * (punched again), thresholds and minimum ignored. */
int archive_resparse(archive *a);

/* ---------------------------------------------------------------- */
/* Fixture builder: runs a script of lines against a new archive NAME in dir
 *   slice full|inc|diff      create a slice
 *   finish                   finish the current slice
 *   put NAME SIZE [SEED]     stream 0 of SIZE pseudo-random bytes
 *   hole NAME OFF LEN        punch a hole
 *   size NAME SIZE           set the stream size (trailing hole)
 *   rm NAME                  delete
 *   link DST SRC             another name of the same item
 *   uval NAME TEXT           user value
 *   incomplete NAME          leave the item incomplete
 *   drop-segment NAME        remove the segment of the first extent of
 *                            NAME's stream 0 from the segment map
 *   notary NAME ID           NAME's version in the current slice carries
 *                            the notary item id ID
 *   skew-unused BYTES        the stored unused space counter is off by
 *                            BYTES (may be negative) from the next commit
 *   dedup                    deduplicate new data from here on
 *   split BYTES              new volumes once a volume would pass BYTES
 *   compress LEVEL           compression level of new data
 *   punch-min BYTES          freed space below BYTES is not punched
 * and damage, after a commit of what came before:
 *   damage-segment NAME      a byte of the stored bytes of that segment
 *   damage-tree N            a byte of the root page of tree N's newest run
 *   damage-hash NAME         the SHA-1 that segment's record keeps (its
 *                            bytes stay sound)
 *   set-refs NAME N          that segment's reference count
 *   set-user-size SLICE N    the slice's user size
 *   damage-holes NAME        NAME's stream 0 holes counter in its version
 *                            record (rewritten in place, valid CRC)
 *   drop-unused              the unused-extent map loses an extent (its
 *                            pages are then neither used nor unused)
 *   orphan NAME              the name map loses NAME; its item, extents
 *                            and segments stay
 *   forget-dedup             the dedup map loses every entry: equal data
 *                            written later is stored twice
 *   drop-volume N            volume N's file or object is removed
 *   truncate-volume N BYTES  volume N is cut to BYTES
 *   commit
 *   format 3                 write the archive at the previous format
 *                            version (one last commit, every tree whole)
 *   state 3                  commits write the state record at version 3,
 *                            without the running figures
 * The bytes of `put` are ar_fixture_byte(seed, offset). */
int ar_fixture_build(ar_io_dir *dir, const char *name, const char *script, ar_error *err);
uint8_t ar_fixture_byte(uint32_t seed, uint64_t offset);
/* Test aids: the index size limit (1 GiB by default), and the index pages
 * the last commit wrote. */
void ar_fixture_set_index_limit(archive *a, uint64_t bytes);
uint64_t ar_fixture_last_commit_pages(archive *a);
/* Test aid: the largest segment the archive writes from now on (512 KiB by
 * default), as older versions wrote them: up to 1 MiB. */
void ar_fixture_set_segment_max(archive *a, uint32_t bytes);
/* Test aid: the helper threads that cut and hash what deduplicating writes
 * store, from the next write on (-1: as many as the CPUs allow). */
void ar_fixture_set_chunk_helpers(archive *a, int helpers);
/* Test aid: the stored unused and deallocated space counters are moved
 * by these amounts of bytes (stored at the next commit). */
void ar_fixture_skew_space(archive *a, int64_t unused, int64_t deallocated);
/* Test aid: entries a sequential map sorts in memory before writing a run
 * to its file (65536 by default). */
void ar_fixture_seq_map_run_size(ar_sequential_map *map, uint32_t entries);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_AR_ARCHIVE_H */
