// Segments of equal bytes stored more than once: the extents of the later
// ones move to the oldest, which the dedup map names from then on, and the
// later ones go.
#include <cinttypes>

#include "ar_checks.h"
#include "archive_checks.hpp"

using namespace qln;

namespace {

struct Merge {
    uint64_t keep;    // the older segment of equal bytes
    std::string sha;  // their SHA-1
};

// Segment -> where it is merged into.
int find_duplicates(archive *a, std::map<uint64_t, Merge> &moves)
{
    if (int rc = load_all_segs(a))
        return rc;
    std::map<std::string, std::vector<uint64_t>> by_hash;  // ids ascending
    for (auto &[id, g] : a->st.segs)
        if (g.sha1 != std::array<uint8_t, 20>{})
            by_hash[sha1_key(g.sha1.data())].push_back(id);
    std::vector<uint8_t> kept;
    for (auto &[sha, ids] : by_hash) {
        if (ids.size() < 2)
            continue;
        const uint8_t *data = nullptr;
        uint32_t len = 0;
        if (int rc = read_segment(a, ids[0], &data, &len))
            return rc;
        kept.assign(data, data + len);
        // Equal hashes are not trusted alone: the bytes must be equal too.
        for (size_t i = 1; i < ids.size(); i++) {
            if (int rc = read_segment(a, ids[i], &data, &len))
                return rc;
            if (len != kept.size() || std::memcmp(data, kept.data(), len) != 0) {
                vrx_log(1, "%s: segment %" PRIu64 " has the SHA-1 of segment %" PRIu64 " but other bytes: kept",
                        a->path.c_str(), ids[i], ids[0]);
                continue;
            }
            moves[ids[i]] = Merge{ids[0], sha};
        }
    }
    return 0;
}

}  // namespace

extern "C" {

int archive_fix_dedup(archive *a, const char *temp_dir)
{
    (void)temp_dir;  // the merge is worked out in memory
    if (!a)
        return AR_EINVAL;
    if (int rc = check_writable(a))
        return rc;
    if (int rc = check_needs_key(a, "fix_dedup"))
        return rc;
    if (int rc = commit(a))
        return rc;
    std::map<uint64_t, Merge> moves;
    if (int rc = find_duplicates(a, moves))
        return rc;
    if (moves.empty())
        return 0;
    int rc = edit_extents(a, [&](Extent &e) {
        auto m = moves.find(e.seg);
        if (m == moves.end())
            return ExtentEdit::keep;
        e.seg = m->second.keep;
        return ExtentEdit::changed;
    });
    if (rc)
        return rc;
    for (auto &[dup, m] : moves) {
        vrx_log(2, "%s: segment %" PRIu64 " merged into segment %" PRIu64, a->path.c_str(), dup, m.keep);
        a->st.unref_segs.insert(dup);
        a->dirty_segs.insert(dup);
        a->dirty_segs.insert(m.keep);
        const auto *sha = reinterpret_cast<const uint8_t *>(m.sha.data());
        dedup_drop(a, sha, dup);
        dedup_add(a, sha, m.keep);
    }
    a->dirty = true;
    if ((rc = commit(a)) != 0)
        return rc;
    moves.clear();
    if ((rc = find_duplicates(a, moves)) != 0)
        return rc;
    if (!moves.empty())
        return fail(a, AR_EINCONSISTENT, "fix_dedup", "%zu segments are still stored twice after the repair",
                    moves.size());
    return 0;
}

}  // extern "C"
