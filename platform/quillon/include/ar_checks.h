/*
 * libquillon.so.1: consistency checks of an open archive and their repairs.
 * A check returns 0, or the first fault's code (AR_EINCONSISTENT for a
 * count or record that does not match) with the archive's error record
 * naming it; each fault is logged.  A repair commits only a state that
 * passes its check, or fails and leaves the archive at its last commit.
 */
#ifndef QUILLON_AR_CHECKS_H
#define QUILLON_AR_CHECKS_H

#include "ar_archive.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every segment's stored SHA-1 (segments written with dedup on) against
 * the SHA-1 of its bytes as read back. */
int archive_validate_hashes(int level, archive *a, ar_progress *progress);
/* Every segment's reference count against the extents that name it. */
int archive_validate_segment_refs(archive *a);
int archive_fix_segment_refs(archive *a);
/* Every slice's user size against the sizes of the streams it changed. */
int archive_validate_user_size(archive *a);
int archive_fix_user_size(archive *a);
/* Every item stream's holes counter (its size less the bytes in extents,
 * as its version record keeps it) against its extents. */
int archive_validate_holes_size(archive *a, uint8_t stop_on_error);
int archive_fix_holes_size(archive *a);
/* Removes the segments (ids strictly increasing or not, each once): every
 * extent that named one becomes a hole, so that the damaged range reads as
 * zeros.  An id that no extent and no segment record names fails with
 * AR_ENOTFOUND and nothing is removed. */
int archive_remove_segments(archive *a, uint32_t count, const uint64_t *ids);

/* Space usage: the pages the last commit names in use (its header, its
 * tree table, the tree runs and the segments) against the unused-extent
 * map and its summary.  Faults: a stored space counter that differs from
 * the map's sums, a used page the map also names or two used extents on
 * the same page, and (rewrite mode) a page of volume 0 before the header
 * that is neither used nor unused.  On a fault the report callback gets
 * the used map; its non-zero result is the check's. */
typedef struct ar_used_ext {
    uint64_t start; /* first page: volume << 40 | page in the volume */
    uint64_t len;   /* pages */
    uint64_t value; /* what lies there (used_describe) */
} ar_used_ext;
typedef struct ar_used_map {
    const ar_used_ext *exts; /* in page order */
    size_t count;
} ar_used_map;
typedef int (*ar_space_usage_cb)(archive *a, const ar_used_map *used);
typedef struct ar_space_usage_opts {
    const char *temp_dir; /* NULL or "": the archive's own */
    ar_space_usage_cb report;
    uint64_t reserved;
} ar_space_usage_opts;
int archive_validate_space_usage(archive *a, const ar_space_usage_opts *opts);
/* Counters set to the map's sums, used pages taken out of the map and
 * lost pages put back in; commits only a state the check passes. */
int archive_fix_space_usage(archive *a);
/* A used extent's value as JSON members into buf ("\"segment\": 7", ...;
 * always NUL-terminated, "" when it names nothing known): its length. */
size_t used_describe(char *buf, size_t size, uint64_t value);

/* Orphans: items whose versions no name carries (in any slice), and
 * segments no extent names. */
int archive_validate_orphan_exts(int level, archive *a);
/* Drops the orphan items and then every segment no extent names. */
int archive_clean_orphan_segments(archive *a);

/* Order of two item names (counted, not NUL-terminated): <0, 0 or >0,
 * byte by byte, a shorter name before a longer one it starts. */
int ar_paths_cmp_fast(const char *a, size_t alen, const char *b, size_t blen);

/* Slices: every segment read back whole (pages, CRC, its bytes decoded);
 * a slice fails when one of its versions names a failed segment.  The
 * arrays are the library's (archive_slice_validate_result_free). */
typedef struct ar_failed_segment {
    uint64_t id;
    uint64_t offset; /* in the archive: volume << 52 | offset in the volume */
    uint32_t size;   /* bytes of its pages */
    uint32_t reserved;
} ar_failed_segment;
typedef struct ar_slice_validate_result {
    uint32_t *failed_slices;
    uint32_t failed_cnt;
    uint32_t valid_nr;
    uint64_t io_errors;
    uint64_t crc_errors;
    uint64_t other_errors;
    ar_failed_segment *failed_segs;
    uint32_t failed_seg_cnt;
    uint32_t reserved;
} ar_slice_validate_result;
int archive_validate_slices(int level, archive *a, uint32_t slice_id, const ar_validate_opts *opts,
                            ar_slice_validate_result *res);
void archive_slice_validate_result_free(ar_slice_validate_result *res);
/* An archive offset's volume (1 for the first; 0 when the archive has no
 * such volume) and offset in it. */
int archive_get_volume_offset(archive *a, uint64_t offset, uint32_t *volume, uint64_t *vol_offset);

/* The items whose streams name a failed segment of a slice validation:
 * once per item and stream, under the first name that carries the item. */
typedef struct ar_enum_corrupted_opts {
    ar_progress *progress; /* or NULL */
    const char *temp_dir;
} ar_enum_corrupted_opts;
typedef struct ar_corrupted_item {
    const char *name; /* NUL-terminated too */
    uint32_t name_len;
    uint32_t stream_id;
    uint64_t item_id;
    uint64_t stream_sz;      /* in the newest damaged version */
    uint32_t first_slice_id; /* of the damaged versions */
    uint32_t last_slice_id;
} ar_corrupted_item;
/* A non-zero result ends the walk with it. */
typedef int (*ar_corrupted_item_cb)(void *ctx, archive *a, const ar_corrupted_item *item);
int archive_enum_corrupted_items(archive *a, const ar_enum_corrupted_opts *opts, const ar_slice_validate_result *res,
                                 ar_corrupted_item_cb cb, void *ctx);

/* Volume objects: every volume of the archive present in its directory and
 * long enough for the segments that lie in it.  A missing object fails
 * with AR_ENOTFOUND, a short one with AR_EINCONSISTENT. */
int archive_validate_objects(int level, archive *a, ar_progress *progress);
/* The segments a missing or short volume lost are removed (their extents
 * become holes), the space the map counted there is dropped and a missing
 * object is made again, empty. */
int archive_fix_missing_objects(archive *a, ar_progress *progress);

/* Segments of equal bytes stored more than once (written while the dedup
 * map did not name the first): the extents of each later one move to the
 * oldest, and the later ones go.  temp_dir: NULL or "" for the archive's. */
int archive_fix_dedup(archive *a, const char *temp_dir);

/* Analysis: the problems found, each a record of the list.  Codes
 * AR_EPROBLEM_FIRST..AR_EPROBLEM_LAST:
 *   -6012 .. -6009  unused extents (count, bytes): can be freed, held by the
 *                   previous chain, too small to punch, archive in use
 *   -6008           sparse files are not supported (the volumes cannot punch)
 *   -6007, -6006    volume smaller, bigger than the bytes it is used for
 *                   (volume, size, size_on_disk, used)
 *   -6005           a volume past the last one (volume, size, size_on_disk)
 *   -6004           a missing volume (volume, used: archive data in it)
 *   -6003           text
 *   -6001           an I/O error (io_code and the error record) */
#define AR_PROBLEM_FREEABLE (-6012)
#define AR_PROBLEM_PREV_CHAIN (-6011)
#define AR_PROBLEM_TOO_SMALL (-6010)
#define AR_PROBLEM_IN_USE (-6009)
#define AR_PROBLEM_NO_SPARSE (-6008)
#define AR_PROBLEM_VOL_SMALLER (-6007)
#define AR_PROBLEM_VOL_BIGGER (-6006)
#define AR_PROBLEM_VOL_EXTRA (-6005)
#define AR_PROBLEM_VOL_MISSING (-6004)
#define AR_PROBLEM_TEXT (-6003)
#define AR_PROBLEM_IO (-6001)
typedef struct ar_problem {
    struct ar_problem *next;
    int32_t code;
    uint32_t volume;
    uint64_t count;
    uint64_t size;         /* bytes: unused extents, or the volume's size */
    uint64_t size_on_disk; /* bytes */
    uint64_t used;         /* bytes the archive uses the volume for */
    int32_t io_code;       /* -6001: the failure's code */
    uint32_t reserved;
    char *text;            /* -6003: owned */
    ar_error error;        /* -6001: owned */
} ar_problem;
typedef struct ar_problem_list {
    ar_problem *first;
    ar_problem *last;
    uint32_t count;
    uint32_t reserved;
} ar_problem_list;
typedef struct ar_analyze_opts {
    const char *temp_dir; /* NULL or "": the archive's own */
    ar_progress *progress; /* or NULL */
} ar_analyze_opts;
void archive_analyze_init(ar_problem_list *list);
/* Appends the problems found to the list; 0, or the failure that ended the
 * analysis (the problems found before it stay in the list). */
int archive_analyze(archive *a, const ar_analyze_opts *opts, ar_problem_list *list);
void archive_analyze_fini(ar_problem_list *list);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_AR_CHECKS_H */
