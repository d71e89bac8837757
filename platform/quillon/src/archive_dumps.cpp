// What the debugging dumps read: the header's times and uuid, and the dedup
// map walked as stored.  Every record is checked before it is used: a
// record that does not fit its layout is an inconsistency of the tree.
#include <cstring>
#include <vector>

#include "ar_dumps.h"
#include "archive_engine.hpp"

using namespace qln;

namespace {

static_assert(AR_DEDUP_KEY == kDedupKey && AR_DEDUP_SHORT_HASH == kDedupShort, "dedup map key layout");

struct DedupEntry {
    uint8_t key[AR_DEDUP_KEY];
    uint64_t value;
};

// The entries of one short hash: there are a few at most.
struct DedupCursor {
    std::vector<DedupEntry> entries;
    size_t pos = 0;
};

int dedup_step(dedup_map_iter *it)
{
    auto *c = static_cast<DedupCursor *>(it->priv);
    if (!c || c->pos >= c->entries.size())
        return 0;
    const DedupEntry &e = c->entries[c->pos++];
    std::memcpy(it->key, e.key, sizeof it->key);
    it->value = e.value;
    return 1;
}

}  // namespace

extern "C" {

uint64_t archive_get_ctime(archive *a)
{
    return a && a->opened ? a->hdr.ctime : 0;
}

uint64_t archive_get_mtime(archive *a)
{
    return a && a->opened ? a->hdr.mtime : 0;
}

void archive_get_uuid(archive *a, uint8_t out[16])
{
    if (a && a->opened)
        std::memcpy(out, a->hdr.uuid.data(), 16);
    else
        std::memset(out, 0, 16);
}

int archive_dedup_enabled(archive *a)
{
    return a && a->opened && a->st.dedup ? 1 : 0;
}

int dedup_map_iter_init(archive *a, dedup_map_iter *it)
{
    if (!it)
        return AR_EINVAL;
    *it = dedup_map_iter{};
    if (int rc = check_open(a))
        return rc;
    it->a = a;
    it->priv = new DedupCursor;
    return 0;
}

int dedup_map_lookup_ge(dedup_map_iter *it, const uint8_t *hash)
{
    if (!it || !it->a || !it->priv || !hash)
        return AR_EINVAL;
    auto *c = static_cast<DedupCursor *>(it->priv);
    c->entries.clear();
    c->pos = 0;
    bool bad = false;
    std::string prefix(reinterpret_cast<const char *>(hash), AR_DEDUP_SHORT_HASH);
    // Tables before the name map by slice keyed the map by the whole hash.
    const size_t key_len = it->a->format_version >= kFormatNameMap ? AR_DEDUP_KEY : AR_HASH_SIZE;
    int rc = scan_prefix(it->a, kTreeDedup, prefix, [&](std::string_view k, std::optional<std::string_view> v) {
        // A packed chunk's entry names its segment first, as a segment's does.
        if (k.size() != key_len || !v || (v->size() != 8 && v->size() != kDedupChunkValue)) {
            bad = true;
            return;
        }
        DedupEntry e{};
        std::memcpy(e.key, k.data(), AR_DEDUP_KEY);
        e.value = key_id(*v);
        c->entries.push_back(e);
    });
    if (rc)
        return rc;
    if (bad)
        return fail(it->a, AR_EINCONSISTENT, "read", "record of the dedup map is damaged");
    return dedup_step(it);
}

int dedup_map_lookup_next(dedup_map_iter *it)
{
    if (!it || !it->a)
        return AR_EINVAL;
    return dedup_step(it);
}

void dedup_map_iter_release(dedup_map_iter *it)
{
    if (!it)
        return;
    delete static_cast<DedupCursor *>(it->priv);
    *it = dedup_map_iter{};
}

}  // extern "C"
