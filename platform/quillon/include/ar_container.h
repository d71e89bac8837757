/*
 * libquillon.so.1: container archives.  A container is an archive of a
 * given type and producer whose one inner item's stream is itself an
 * archive file.  ar_container_file_open checks the outer archive against a
 * descriptor and hands out the item's stream as a read-only storage file,
 * over which archive_open_single_file opens the inner archive.
 */
#ifndef QUILLON_AR_CONTAINER_H
#define QUILLON_AR_CONTAINER_H

#include "ar_archive.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the outer archive must be: meta 0 (type) and meta 5 (producer)
 * equal to the texts, and an item of that name. */
typedef struct ar_container_desc {
    const char *type;
    const char *producer;
    const char *item_name;
    size_t item_name_len;
} ar_container_desc;

typedef struct ar_container_info {
    uint64_t item_id;
    uint64_t size; /* bytes of the inner item's stream 0 */
} ar_container_info;

/* Opens stream 0 of the descriptor's item, in slice slice_id of the open
 * archive a (0: the newest), as a read-only file: get_file_size, pread
 * (holes read as zeros), stat and close; the other slots are empty.  The
 * file's slots return archive codes.  A type or producer that differs is
 * refused with AR_EINVAL, a missing item with AR_ENOTFOUND, each logged at
 * level 0 with the archive's path; nothing is opened then.  The archive
 * must stay open until the file is closed (archive_close of an inner
 * archive opened over it closes it). */
int ar_container_file_open(archive *a, uint32_t slice_id, const ar_container_desc *desc, ar_io_file **out);
/* The outer archive of a container file; NULL for any other file. */
archive *ar_container_get_archive(ar_io_file *f);
/* Item id and stream size of a container file; NULL for any other file. */
const ar_container_info *ar_container_get_info(ar_io_file *f);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_AR_CONTAINER_H */
