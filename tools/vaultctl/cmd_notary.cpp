// Notary commands: notarize items, complete trees, show roots, statuses and
// proofs, check stored hashes against the item data, dump the notary map.
#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "cmd_handlers.h"

namespace {

// Both the size of the shared buffer and the cap on one read, so a read cannot ask for more than
// the buffer holds.
constexpr uint32_t validate_chunk = 8u << 20;
constexpr unsigned sha256_size = 32;

// Owns the text hex_encode returns and frees it at the end of the scope, so p must not be kept
// longer than the object. Copying is deleted because two owners would free the same text twice.
struct hex_text {
    char *p;
    hex_text(const uint8_t *bytes, size_t len) : p(hex_encode(bytes, len)) {}
    ~hex_text() { vrx_free(p); }
    hex_text(const hex_text &) = delete;
    hex_text &operator=(const hex_text &) = delete;
};

// Closes the item on every way out of a command. The commands pass the address of item to the
// query and set it back to null when the query fails, so the destructor then closes nothing. Pass
// it by reference: a copy would close the item a second time.
struct item_ref {
    ar_item *item = nullptr;
    ~item_ref()
    {
        if (item)
            archive_item_close(item);
    }
};

// The named item for a notary query: its lookup failure is logged.
int lookup_item(const archive_cmd *cmd, item_ref &ref)
{
    ar_name name = name_of(cmd->name);
    int rc = archive_item_query(main_archive, &name, cmd->slice_id, &ref.item);
    if (rc < 0) {
        ref.item = nullptr;
        vrx_log(0, "vaultctl: failed to lookup item '%s' (err %d)", cmd->name, rc);
    }
    // Positive results of the query become 0, so callers can take any nonzero value as a failure.
    return rc < 0 ? rc : 0;
}

// Made once per command and shared by the items it checks: the counters add up over them, and the
// digest context and the 8 MiB buffer are reused instead of being allocated for each item.
struct validation {
    uint64_t nr_skip = 0, nr_valid = 0, nr_invalid = 0;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    std::unique_ptr<uint8_t[]> buf{new uint8_t[validate_chunk]};
    validation()
    {
        if (!md)
            vrx_bug(__FILE__, __LINE__, "EVP_MD_CTX_new");
    }
    ~validation() { EVP_MD_CTX_free(md); }
    validation(const validation &) = delete;
    validation &operator=(const validation &) = delete;
};

int validate_item_notary(archive *a, ar_item *item, validation &v)
{
    // Of the item's information the check needs the version and its notary
    // item, not the links the call looks up too: with the version there, a
    // failed lookup is the links' or the notary item's.  The latter leaves
    // the notary item 0, so after a failure the notary map is asked whether
    // the version is notarized.
    const ar_item_info *info = nullptr;
    bool failed = false;
    // The second callback notes that the lookup failed and answers whether the version itself was
    // filled in, judged by a nonzero slice_id.
    int rc = checked_call(
        a, [&] { info = archive_item_get_info(item); },
        [&] {
            failed = true;
            return info->slice_id != 0;
        });
    if (rc)
        return rc;
    bool notarized = info->notary_item_id != 0;
    // This is asked only when the failure leaves the zero in doubt. A status found means
    // notarized, AR_ENOTFOUND means not, and any other error ends the check, as the question stays
    // open.
    if (failed && !notarized) {
        uint8_t status = 0;
        rc = archive_notary_item_status_query(a, info, &status);
        if (rc && rc != AR_ENOTFOUND)
            return rc;
        notarized = rc == 0;
    }
    const int name_len = static_cast<int>(info->name_len);
    if (!notarized) {
        v.nr_skip++;
        vrx_log(0, "vaultctl: item '%.*s' is not notarized", name_len, info->name);
        return AR_EINVAL;
    }
    uint8_t expected[sha256_size];
    // The buffer has the size of a SHA-256 digest; cmd_validate_notary refuses other algorithms
    // before it gets here.
    if (int rc = archive_notary_item_query(a, info, expected, sizeof expected))
        return rc;
    ar_stream *stream = nullptr;
    if (int rc = archive_item_get_read_stream(item, 0, &stream); rc < 0)
        return rc;
    // Closes the stream on each return below. It is declared before the worker thread object, so
    // by reverse destruction that one ends first and the stream is closed after it.
    struct stream_closer {
        ar_stream *s;
        ~stream_closer() { archive_stream_close(s); }
    } closer{stream};
    // Starting the digest anew clears what the previous item left in the shared context.
    if (EVP_DigestInit_ex(v.md, EVP_sha256(), nullptr) != 1)
        return AR_EFAILED;
    const uint64_t size = archive_stream_get_size(stream);
    // Reads and hashing run on a worker thread: the reads block there in
    // place, and the hashing, the long part, stays off the event loop.
    on_worker_thread blocking;
    for (uint64_t pos = 0; pos < size;) {
        // A stream of 20 MiB is read as 8, 8 and 4 MiB. An empty stream skips the loop, and the
        // digest of no data is compared.
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(size - pos, validate_chunk));
        int n = archive_stream_read_simple(stream, pos, v.buf.get(), chunk);
        if (n < 0)
            return n;
        // A short read is an error of its own and not an invalid hash: nr_invalid stays as it is.
        // The negative case has to be ruled out first, because the cast would turn it into a large
        // count.
        if (static_cast<uint32_t>(n) != chunk) {
            vrx_log(0, "ar#%u: read %d/%u bytes from '%.*s' at %llu/%llu", id_of(a), n, chunk, name_len,
                    info->name, static_cast<unsigned long long>(pos), static_cast<unsigned long long>(size));
            return AR_EMISMATCH;
        }
        EVP_DigestUpdate(v.md, v.buf.get(), chunk);
        pos += chunk;
    }
    // EVP_DigestFinal_ex may write up to EVP_MAX_MD_SIZE bytes, hence the larger buffer; the
    // length is checked before 32 bytes are compared.
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(v.md, digest, &len);
    if (len == sha256_size && std::memcmp(digest, expected, sha256_size) == 0) {
        v.nr_valid++;
        return 0;
    }
    hex_text got(digest, sha256_size), want(expected, sha256_size);
    vrx_log(0, "ar#%u: item '%.*s' hash %s should be %s", id_of(a), name_len, info->name, got.p, want.p);
    v.nr_invalid++;
    // A mismatch is 1 and not a negative error, so validate_slice goes on to the next item.
    return 1;
}

int validate_slice(archive *a, const archive_cmd *cmd, validation &v)
{
    ar_item_list_req req{};
    req.first_slice = cmd->slice_id;
    int rc = ar_item_list_start(a, &req);
    int result = 0;
    while (rc > 0) {
        // Items without a notary item are passed over here and do not show up in nr_skip.
        if (req.entry.notary_item_id) {
            ar_item *item = nullptr;
            result = archive_item_open_by_info(a, &req.entry, &item);
            if (result >= 0) {
                result = validate_item_notary(a, item, v);
                archive_item_close(item);
            }
            if (result < 0)
                break;
        }
        rc = ar_item_list_next(&req);
    }
    ar_item_list_release(&req);
    // An item's error comes first, because rc still holds the listing's positive state after the
    // break. Otherwise a listing error is returned, or else the result of the last item checked.
    return result < 0 ? result : rc < 0 ? rc : result;
}

}  // namespace

// Decodes the hash at the size the archive uses before touching the item, so malformed text
// changes nothing. The item stays the caller's to close.
int add_notary(const char *hash_text, ar_item *item)
{
    const uint16_t size = archive_notary_hash_size(main_archive);
    std::unique_ptr<uint8_t[]> hash(new uint8_t[size]);
    int rc = hex_decode(hash_text, hash.get(), size);
    if (rc)
        return rc;
    const ar_item_info *info = nullptr;
    if ((rc = item_info_of(main_archive, item, &info)))
        return rc;
    rc = archive_notary_item_add(item, hash.get(), size);
    if (rc)
        vrx_log(0, "vaultctl: failed to notarize item '%.*s': err=%d", static_cast<int>(info->name_len), info->name,
                rc);
    else
        vrx_trace(7, "add_notary", "Notarize item '%.*s' success", static_cast<int>(info->name_len), info->name);
    return rc;
}

int cmd_notarize(archive_cmd *cmd)
{
    vrx_log(2, "vaultctl: Notarize item %s", cmd->name);
    ar_name name = name_of(cmd->name);
    item_ref ref;
    int rc = archive_item_query(main_archive, &name, cmd->slice_id, &ref.item);
    // Both AR_ENOTFOUND and 0 count as no such item here, and the caller gets AR_ENOTFOUND for
    // either.
    if (rc == AR_ENOTFOUND || rc == 0) {
        ref.item = nullptr;
        vrx_log(0, "vaultctl: item '%s' is not found", cmd->name);
        return AR_ENOTFOUND;
    }
    if (rc < 0) {
        ref.item = nullptr;
        vrx_log(0, "vaultctl: failed to find item '%s': err=%d", cmd->name, rc);
        return rc;
    }
    return add_notary(cmd->hash, ref.item);
}

int cmd_notary_complete(archive_cmd *cmd)
{
    vrx_log(2, "vaultctl: Complete notary tree and assign transaction info");
    // Only an absent or empty text means no transaction info: completing
    // cannot be undone, so any other text must decode into half its length
    // in bytes (an odd last digit fails).
    const size_t len = cmd->tx_info ? std::strlen(cmd->tx_info) : 0;
    // The text "a1b2c3" has length 6 and decodes into 3 bytes. The extra byte keeps the array from
    // being empty when there is no text.
    std::unique_ptr<uint8_t[]> tx(new uint8_t[len / 2 + 1]);
    if (len)
        if (int rc = hex_decode(cmd->tx_info, tx.get(), static_cast<uint32_t>(len / 2)))
            return rc;
    // Without transaction info the call gets a null pointer and a length of 0. The decoding comes
    // first, so text that fails to decode returns before the tree is completed.
    int rc = archive_notary_tree_complete(main_archive, cmd->notary_status, len ? tx.get() : nullptr,
                                          static_cast<uint32_t>(len / 2));
    if (rc)
        vrx_log(0, "vaultctl: failed to set transaction info in current notary tree: err=%d", rc);
    else
        vrx_trace(7, "cmd_notary_complete", "Notary set transaction info success");
    return rc;
}

int cmd_notary_root(archive_cmd *)
{
    vrx_log(2, "vaultctl: Notary tree root");
    const uint16_t size = archive_notary_hash_size(main_archive);
    std::unique_ptr<uint8_t[]> root(new uint8_t[size]);
    int rc = archive_notary_tree_root(main_archive, root.get(), size);
    if (rc) {
        vrx_log(0, "vaultctl: failed to get current tree notary root hash: err=%d", rc);
        return rc;
    }
    hex_text text(root.get(), size);
    std::printf("{\"hash\": \"%s\"}", text.p);
    std::fflush(stdout);
    vrx_trace(7, "cmd_notary_root", "Notary tree root success");
    return 0;
}

int cmd_notary_status(archive_cmd *cmd)
{
    vrx_log(2, "vaultctl: query item notary status '%s' from archive", cmd->name);
    item_ref ref;
    if (int rc = lookup_item(cmd, ref))
        return rc;
    const ar_item_info *info = nullptr;
    if (int rc = item_info_of(main_archive, ref.item, &info))
        return rc;
    uint8_t status = 0;
    int rc = archive_notary_item_status_query(main_archive, info, &status);
    // The status is printed on success alone; otherwise stdout stays empty and the error is the
    // result.
    if (rc == 0) {
        std::printf("{\"status\": %d}\n", status);
        std::fflush(stdout);
    }
    return rc;
}

int cmd_item_notary_proof(archive_cmd *cmd)
{
    vrx_log(2, "vaultctl: query item notary proof '%s' from archive", cmd->name);
    item_ref ref;
    if (int rc = lookup_item(cmd, ref))
        return rc;
    const ar_item_info *info = nullptr;
    if (int rc = item_info_of(main_archive, ref.item, &info))
        return rc;
    ar_notary_proof *proof = nullptr;
    if (int rc = archive_notary_proof_query(main_archive, info, &proof))
        return rc;
    // These hold text of their own, so they stay valid after the proof is freed below.
    hex_text item_hash(proof->item_hash, proof->hash_size), root(proof->root, proof->hash_size);
    std::printf("{\"hash_alg\": \"%s\", \"hash_size\": %u, \"item_hash\": \"%s\", \"status\": %u, \"merkle_root\": "
                "\"%s\", \"merkle_siblings\": [",
                proof->hash_alg == AR_NOTARY_ALG_SHA256 ? "sha2-256" : "unknown", proof->hash_size, item_hash.p,
                proof->status, root.p);
    for (unsigned i = 0; i < proof->nr_siblings; i++) {
        // The sibling hashes lie one after another: with a hash_size of 32, sibling 2 starts at
        // byte 64.
        hex_text sibling(proof->siblings + size_t{i} * proof->hash_size, proof->hash_size);
        std::printf("%s\"%s\"", i ? "," : "", sibling.p);
    }
    hex_text tx(proof->tx_info, proof->tx_info_len);
    std::printf("], \"tx_info\": \"%s\"}\n", tx.p);
    std::fflush(stdout);
    archive_notary_proof_free(proof);
    return 0;
}

int cmd_validate_notary(archive_cmd *cmd)
{
    if (int rc = archive_trees_readable())
        return rc;
    archive *a = main_archive;
    uint8_t alg = 0;
    // Reading the algorithm may itself fail, so it runs inside checked_call, and alg is looked at
    // only after that succeeded.
    if (int rc = checked_call(a, [&] { alg = lsm_notary_map_hash_alg(archive_get_lsm(a, notary_map_index)); }))
        return rc;
    if (alg != AR_NOTARY_ALG_SHA256) {
        vrx_log(0, "vaultctl: unsupported notary alg %u", alg);
        return AR_EINVAL;
    }
    validation v;
    int rc = 0;
    if (cmd->name) {
        ar_name name = name_of(cmd->name);
        item_ref ref;
        rc = archive_item_query(a, &name, cmd->slice_id, &ref.item);
        if (rc == 0 || rc == AR_ENOTFOUND) {
            ref.item = nullptr;
            vrx_log(0, "ar#%u: item '%s' is not found in slice %d", id_of(a), cmd->name,
                    static_cast<int>(cmd->slice_id));
            rc = AR_ENOTFOUND;
        } else if (rc > 0) {
            rc = validate_item_notary(a, ref.item, v);
        } else {
            ref.item = nullptr;
        }
    } else {
        rc = validate_slice(a, cmd, v);
    }
    // The counts are logged before rc is looked at, so a run that broke off still shows how far it
    // got.
    vrx_log(2, "ar#%u: nr_skip: %llu, nr_valid: %llu, nr_invalid: %llu", id_of(a),
            static_cast<unsigned long long>(v.nr_skip), static_cast<unsigned long long>(v.nr_valid),
            static_cast<unsigned long long>(v.nr_invalid));
    if (rc)
        return rc;
    // Catches mismatches that a later valid item covered up in validate_slice: with items bad,
    // good, good its result is 0, but nr_invalid is 1 and the command returns AR_EMISMATCH.
    return v.nr_invalid ? AR_EMISMATCH : 0;
}

int cmd_dump_notary(archive_cmd *)
{
    if (int rc = archive_trees_readable())
        return rc;
    return lsm_notary_dump(archive_get_lsm(main_archive, notary_map_index));
}
