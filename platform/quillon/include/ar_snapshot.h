/*
 * libquillon.so.1: snapshots of archives on a snapshotting storage.
 *
 * The storage is simulated on any directory of the library (local or object
 * storage): a snapshot area ".snapshots" beside the archives holds, per
 * archive name, one record per snapshot ("00000001", ... : when it was
 * taken and where the archive's newest header ended) and a directory of the
 * same name with a ".d" suffix holding copies of the archive's volumes as
 * they were (reflinked where the file system can, else copied whole).  The
 * area's "settings" record holds the snapshot lifetime in hours and the
 * name-suffix flag.
 */
#ifndef QUILLON_AR_SNAPSHOT_H
#define QUILLON_AR_SNAPSHOT_H

#include "ar_archive.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ar_snapshot_entry {
    uint64_t offset; /* end of the snapshot archive's newest header */
    uint64_t time;   /* seconds since the epoch */
} ar_snapshot_entry;

/* ar_snapshot_slice_list.flags: those of ar_slice_list (AR_SLICE_LIST_*). */
typedef struct ar_snapshot_slice_list {
    uint8_t as_suffix;    /* snapshots named by a suffix of the archive's name */
    uint8_t deleted;      /* the archive is gone from the live storage */
    uint8_t flags;        /* slice filters of ar_snapshot_slice_list_next */
    uint8_t reserved;
    uint32_t lifetime_hr; /* 0: snapshots do not expire */
    uint32_t count;
    ar_snapshot_entry *entries; /* count entries, oldest first */
    /* Set by ar_snapshot_slice_list_next: */
    uint64_t offset;
    uint64_t time_ms;
    int in_snapshot; /* 1: the slice is whole in the snapshot (finished, not deleted) */
    ar_slice slice;
    void *priv;
} ar_snapshot_slice_list;

/* The snapshots of archive name in dir, oldest first.  No snapshot area or
 * none of the archive: an empty list.  0 or a negative code. */
int ar_snapshot_slice_list_create(ar_io_dir *dir, const char *name, ar_snapshot_slice_list **out, ar_error *err);
/* First slice id the iteration yields (0: all). */
void ar_snapshot_slice_list_set_start_slice_id(ar_snapshot_slice_list *l, uint32_t slice_id);
/* Every snapshot's slices in turn: 1 at a slice (offset, time_ms,
 * in_snapshot and slice set), 0 past the last, or a negative code. */
int ar_snapshot_slice_list_next(ar_snapshot_slice_list *l, ar_error *err);
/* Opens each snapshot's archive read-only from its copy, oldest first, and
 * hands it to cb with the previous snapshot's (NULL for the first); a
 * non-zero result of cb ends the walk with it.  0 or a negative code. */
typedef int (*ar_snapshot_walk_cb)(uint64_t offset, archive *prev, archive *cur, void *ctx);
int ar_snapshot_slice_list_walk(ar_snapshot_slice_list *l, ar_snapshot_walk_cb cb, void *ctx, ar_error *err);
/* NULL is fine. */
void ar_snapshot_slice_list_release(ar_snapshot_slice_list *l);

/* Test aids of the simulation: take a snapshot of the archive as it is now
 * (AR_ENOTFOUND when it does not exist), and write the area's settings. */
int ar_snapshot_take(ar_io_dir *dir, const char *name, ar_error *err);
int ar_snapshot_set_settings(ar_io_dir *dir, uint32_t lifetime_hr, int as_suffix, ar_error *err);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_AR_SNAPSHOT_H */
