/* The archive's notary: item hashes gathered into Merkle trees that are
 * completed with a status and transaction information; proofs let anyone
 * check that an item hash is part of a completed tree's root (FORMAT.md,
 * "Notary map", gives the hashing rule a verifier needs). */
#ifndef QUILLON_AR_NOTARY_H
#define QUILLON_AR_NOTARY_H

#include "ar_archive.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AR_NOTARY_ALG_SHA256 2

/* Bytes of every notarized hash and of the roots (32). */
uint16_t archive_notary_hash_size(archive *a);

/* The item version's hash becomes the next leaf of the open tree (a tree
 * is opened when none is): 0, AR_EEXIST when that version is notarized
 * already (the stored hash stays), AR_EINVAL for a hash of another size. */
int archive_notary_item_add(ar_item *item, const uint8_t *hash, uint16_t size);
/* Closes the open tree with its status and transaction info (none: NULL,
 * 0) and stores its root; the next notarization opens a new tree.
 * AR_ENOTFOUND when no tree is open. */
int archive_notary_tree_complete(archive *a, uint8_t status, const uint8_t *tx_info, uint32_t tx_len);
/* The newest tree's root: its stored root once completed, else the root
 * over its leaves so far.  AR_ENOTFOUND before the first notarization. */
int archive_notary_tree_root(archive *a, uint8_t *buf, uint16_t size);
/* The status of the tree that holds the item version (0 while it is
 * open); AR_ENOTFOUND when the version is not notarized. */
int archive_notary_item_status_query(archive *a, const ar_item_info *info, uint8_t *status);
/* The notarized hash of the item version. */
int archive_notary_item_query(archive *a, const ar_item_info *info, uint8_t *buf, uint16_t size);

typedef struct ar_notary_proof {
    uint8_t *item_hash;   /* hash_size bytes */
    uint8_t *root;        /* hash_size bytes: the root of the item's tree */
    uint8_t *siblings;    /* nr_siblings x hash_size bytes, leaf to root */
    uint8_t nr_siblings;
    uint8_t hash_alg;
    uint8_t status;       /* 0 while the tree is open */
    uint16_t hash_size;
    uint8_t *tx_info;     /* tx_info_len bytes */
    uint32_t tx_info_len;
} ar_notary_proof;
int archive_notary_proof_query(archive *a, const ar_item_info *info, ar_notary_proof **out);
void archive_notary_proof_free(ar_notary_proof *proof);

/* Of the notary map (archive_get_lsm(a, 8)): its hash algorithm. */
uint8_t lsm_notary_map_hash_alg(lsm_tree *map);
/* The trees (status, transaction info, root) and their items as JSON on
 * standard output. */
int lsm_notary_dump(lsm_tree *map);

/* Test aid: records another hash algorithm in the notary map (committed
 * with the archive's next commit). */
int archive_notary_test_set_hash_alg(archive *a, uint8_t alg);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_AR_NOTARY_H */
