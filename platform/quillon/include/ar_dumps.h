/*
 * libquillon.so.1: what the debugging dumps read of an open archive, and
 * walks of its trees as stored (never of the state in memory).
 */
#ifndef QUILLON_AR_DUMPS_H
#define QUILLON_AR_DUMPS_H

#include "ar_archive.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creation and last commit times (milliseconds since the epoch), the uuid,
 * and whether new data is deduplicated; 0 when not open. */
uint64_t archive_get_ctime(archive *a);
uint64_t archive_get_mtime(archive *a);
void archive_get_uuid(archive *a, uint8_t out[16]);
int archive_dedup_enabled(archive *a);

/* ---------------------------------------------------------------- */
/* Dedup map: a key is the first AR_DEDUP_SHORT_HASH bytes of a segment's
 * SHA-1 and a big-endian u32 locality (the low 32 bits of the segment id);
 * the value is the segment id, big-endian.  The iterator holds the entries
 * of one short hash at a time. */
#define AR_DEDUP_SHORT_HASH 5
#define AR_DEDUP_KEY 9
#define AR_HASH_SIZE 20
typedef struct dedup_map_iter {
    archive *a;
    uint8_t key[AR_DEDUP_KEY]; /* current entry */
    uint64_t value;
    void *priv;
} dedup_map_iter;
int dedup_map_iter_init(archive *a, dedup_map_iter *it);
/* First entry whose short hash is that of hash (AR_HASH_SIZE bytes), then
 * the next ones of that short hash: 1 at an entry, 0 past the last, or a
 * code. */
int dedup_map_lookup_ge(dedup_map_iter *it, const uint8_t *hash);
int dedup_map_lookup_next(dedup_map_iter *it);
void dedup_map_iter_release(dedup_map_iter *it);

/* ---------------------------------------------------------------- */
/* Walks of one tree as stored, from its lowest key: cb is called for the
 * live record of every key in key order until it returns non-zero, which
 * ends the walk with that result.  Memory does not grow with the tree. */
typedef int (*lsm_record_cb)(const uint8_t *key, uint32_t klen, const uint8_t *val, uint32_t vlen, void *ctx);
int lsm_walk(lsm_tree *t, lsm_record_cb cb, void *ctx);

/* Segment map: keyed by segment id. */
typedef struct lsm_segment_info {
    uint64_t offs;       /* bytes: first page (header page) x 4096 */
    uint32_t size;       /* bytes: pages it takes x 4096 */
    uint32_t refs;       /* extents naming it */
    uint8_t cache_level; /* of the writes whose data it holds (the highest) */
    uint8_t flags;       /* AR_SEG_LZO, AR_SEG_ENCRYPTED */
    uint8_t reserved[2];
    uint32_t raw;        /* bytes of stream data it holds */
    uint8_t hash[AR_HASH_SIZE]; /* SHA-1 of that data; zeros without dedup */
} lsm_segment_info;
#define AR_SEG_LZO 0x1
#define AR_SEG_ENCRYPTED 0x2
/* Record decoders of a walk: 0, or AR_EINCONSISTENT when the record does
 * not fit its layout. */
int lsm_key2segment_id(const uint8_t *key, uint32_t klen, uint64_t *id);
int lsm_val2segment_info(lsm_tree *t, const uint8_t *key, uint32_t klen, const uint8_t *val, uint32_t vlen,
                         lsm_segment_info *out);
/* 1 and *out when the segment map holds id, 0 when not, or a code. */
int lsm_segment_find(lsm_tree *t, uint64_t id, lsm_segment_info *out);

/* ---------------------------------------------------------------- */
/* Data map: per version of an item a record of its streams, then one
 * record per extent or hole of each stream, keyed by item id, the slice of
 * the version, stream id and start.  A version holds its streams' whole
 * map, so an extent unchanged since an older slice is stored again in the
 * newer version with the slice that wrote it. */
typedef struct lsm_dmap_ext {
    uint64_t item_id;
    uint64_t start;         /* bytes into the stream */
    uint64_t end;           /* first byte past it */
    uint32_t slice_id;      /* slice that wrote it (of the version for a hole) */
    uint32_t version_slice; /* slice of the version whose record it is */
    uint8_t stream_id;
    uint8_t reserved[7];
} lsm_dmap_ext;
typedef struct lsm_dmap_ext_info {
    uint64_t seg_id;   /* 0: a hole */
    uint64_t wr_seq;   /* of the write that stored it; 0 for a hole */
    uint64_t base;     /* with pos, see lsm_dmap_in_seg_offs */
    uint16_t pos;      /* position code: 0xFFFF none */
    uint8_t reserved[6];
} lsm_dmap_ext_info;
/* Record decoders: 0, 1 for a version record (not an extent: item id and
 * version slice only), or AR_EINCONSISTENT when the record does not fit its
 * layout.  The value gives the extent's end and writer slice (into ext, whose
 * key part is decoded first) and its info. */
int lsm_key2dmap_ext(const uint8_t *key, uint32_t klen, lsm_dmap_ext *out);
int lsm_val2dmap_ext_info(const uint8_t *val, uint32_t vlen, lsm_dmap_ext *ext, lsm_dmap_ext_info *out);
/* Offset of the extent's first byte in its segment's data: pos x 16 (0 for
 * 0xFFFF) + start - base, in 32 bits. */
uint32_t lsm_dmap_in_seg_offs(const lsm_dmap_ext *ext, const lsm_dmap_ext_info *info);

/* Called for an extent hidden by newer writes in the iterator's slice
 * range; a non-zero result ends the lookup with it. */
typedef int (*lsm_dmap_invisible_cb)(const lsm_dmap_ext *ext, uint64_t seg_id, void *ctx);
#define LSM_DMAP_ALL_STREAMS 0xFFFFFFFFu
typedef struct lsm_dmap_iter {
    lsm_dmap_ext ext;       /* current extent */
    lsm_dmap_ext_info info;
    /* Set after lsm_dmap_iter_init, before a lookup: */
    uint32_t stream_id;     /* LSM_DMAP_ALL_STREAMS (the default) or one */
    lsm_dmap_invisible_cb invisible_cb;
    void *cb_ctx;
    void *priv;
} lsm_dmap_iter;
/* An iterator over one item's extents as seen from last_slice (the item's
 * version in that slice's view), keeping those written in slices
 * first_slice .. last_slice: with first_slice 0 the whole view, with
 * first_slice = last_slice the changes of that slice. */
int lsm_dmap_iter_init(lsm_tree *map, lsm_dmap_iter *it, uint64_t item_id, uint32_t first_slice,
                       uint32_t last_slice);
/* The first visible extent ending after offset, then the next ones in
 * stream and offset order: 1 at an extent, 0 past the last, or a code.
 * Before the first extent, invisible_cb (when set) is called for every
 * extent that versions of the range's older slices hold and the view no
 * longer does, each once. */
int lsm_dmap_lookup(lsm_dmap_iter *it, uint64_t offset);
int lsm_dmap_lookup_next(lsm_dmap_iter *it);
/* The item's extent records as stored, every version's, from the first
 * ending after offset (lsm_dmap_lookup_next steps on, within the item). */
int lsm_dmap_lookup_raw(lsm_dmap_iter *it, uint64_t item_id, uint64_t offset);
void lsm_dmap_iter_release(lsm_dmap_iter *it);

/* ---------------------------------------------------------------- */
/* Link map: a record per version of a name, keyed by the item id it
 * carries, the version's slice and the name (not NUL-terminated; points
 * into the key). */
typedef struct lsm_link_key {
    uint64_t item_id;
    uint32_t slice_id;
    uint32_t name_len;
    const char *name;
} lsm_link_key;
/* 0, or AR_EINCONSISTENT when the key does not fit its layout. */
int lsm_key2link_key(const uint8_t *key, uint32_t klen, lsm_link_key *out);
/* The links of one item as stored, newest slice first, then by name. */
typedef struct lsm_nlink_iter {
    lsm_link_key link; /* current link; name points into the iterator */
    void *priv;
} lsm_nlink_iter;
int lsm_nlink_map_iter_init(lsm_tree *map, lsm_nlink_iter *it);
/* The first link of item_id whose slice lies in first_slice .. last_slice,
 * then the next ones: 1 at a link, 0 past the last, or a code. */
int lsm_nlink_map_lookup(lsm_nlink_iter *it, uint64_t item_id, uint32_t first_slice, uint32_t last_slice);
int lsm_nlink_map_lookup_next(lsm_nlink_iter *it);
void lsm_nlink_map_iter_release(lsm_nlink_iter *it);

/* ---------------------------------------------------------------- */
/* Unused-extent map: the archive's free space as of the last commit, in
 * pages.  An extent is reusable (commit_seq 0), held by the commit that
 * freed it until the commit two later is durable, deallocated (given back
 * to the file system; reusable too), or deleted: taken for new pages by
 * commit_seq (kept until the next commit, not free). */
typedef struct lsm_umap_ext {
    uint64_t start;      /* first page */
    uint64_t len;        /* pages */
    uint64_t commit_seq;
    uint8_t deleted;
    uint8_t deallocated;
    uint8_t reserved[6];
} lsm_umap_ext;
#define LSM_UMAP_WITH_DELETED 0x1
typedef struct lsm_umap_iter {
    lsm_umap_ext ext; /* current extent */
    uint64_t first, last;
    uint32_t flags;
    uint32_t reserved;
    void *priv;
} lsm_umap_iter;
/* One past the last page an extent of the map may take (a bound the map
 * holds); 0 for an empty map or another tree, all ones when a read of
 * the map fails (the walk it bounds then meets the failure). */
uint64_t lsm_umap_last_index(lsm_tree *map);
/* An iterator over the extents whose first page lies in first .. last - 1;
 * deleted ones only with LSM_UMAP_WITH_DELETED. */
int lsm_umap_iter_init_ex(lsm_tree *map, lsm_umap_iter *it, uint64_t first, uint64_t last, uint32_t flags);
/* The first such extent starting at page or after, then the next ones in
 * page order: 1 at an extent, 0 past the last, or a code (AR_EINCONSISTENT
 * for a record that does not fit its layout). */
int lsm_umap_lookup_ge_in_range(lsm_umap_iter *it, uint64_t page);
int lsm_umap_lookup_next_in_range(lsm_umap_iter *it);
void lsm_umap_iter_release(lsm_umap_iter *it);

/* ---------------------------------------------------------------- */
/* One segment by its place: offs and len in pages must be a stored
 * segment's header page and its page count, inside the archive, else
 * AR_EINVAL before anything is read or allocated. */
typedef struct ar_segment_page {
    uint32_t len;        /* bytes of data */
    const uint8_t *data;
    void *priv;
} ar_segment_page;
typedef struct ar_io_queue ar_io_queue;
ar_io_queue *archive_io_read_queue(archive *a);
/* The segment's stream data, decrypted and decompressed; release with
 * ar_page_put. */
int ar_segment_read(ar_io_queue *q, uint64_t offs, uint64_t len, int flags, ar_segment_page **out);
void ar_page_put(ar_segment_page *page);
/* The segment's bytes as stored (sealed, compressed), as a new buffer of
 * *size bytes (vrx_free). */
int ar_segment_read_payload(archive *a, uint64_t offs, uint64_t len, int flags, uint8_t **out, uint32_t *size);

/* ---------------------------------------------------------------- */
/* One stored level of a tree (by its short name, see archive_get_lsm) as
 * JSON on standard output: each record's key and value in hex, a deletion
 * with "deleted": 1.  A level the tree does not store prints no records.
 * The walk stops at the first damaged page whatever stop_on_error says:
 * the rest of a run cannot be found without it. */
typedef struct ar_dump_ctree_opts {
    ar_progress *progress; /* NULL: none */
    const char *temp_dir;  /* unused: the level is walked in place */
    uint8_t stop_on_error;
    uint8_t reserved;
} ar_dump_ctree_opts;
int archive_dump_ctree(archive *a, const char *name, unsigned level, const ar_dump_ctree_opts *opts);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_AR_DUMPS_H */
