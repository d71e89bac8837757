// Volume objects of an archive: each present in the archive's directory and
// long enough for the segments that lie in it, and the repair of those that
// are missing or short.
#include <cinttypes>

#include "ar_checks.h"
#include "archive_checks.hpp"

using namespace qln;

namespace {

// What a volume holds for the archive, against what its directory has.
struct VolumeUse {
    bool present = false;
    uint64_t size = 0, on_disk = 0;  // bytes, when present
    uint64_t used_end = 0;           // bytes: end of the last segment in it
    std::vector<uint64_t> segs;      // that lie in it
    std::vector<uint64_t> lost;      // that reach past its end, or all when missing
};

uint32_t page_volume(uint64_t page)
{
    return static_cast<uint32_t>(page >> kVolShift);
}

// Every volume of the archive, by index.  A stat that fails other than by
// a missing object ends the walk with its archive code.
int volume_use(archive *a, std::vector<VolumeUse> &vols, ar_progress *progress)
{
    if (int rc = load_all_segs(a))
        return rc;
    vols.assign(std::max<uint32_t>(a->st.volumes, 1), VolumeUse{});
    for (auto &[id, g] : a->st.segs) {
        const uint32_t v = page_volume(g.page);
        if (v >= vols.size())
            return fail(a, AR_EINCONSISTENT, "validate_objects",
                        "segment %" PRIu64 " lies in volume %u, which is not part of the archive", id, v);
        VolumeUse &u = vols[v];
        u.segs.push_back(id);
        u.used_end = std::max(u.used_end, ((g.page & kLocalPageMask) + g.npages) * kPage);
    }
    for (uint32_t v = 0; v < vols.size(); v++) {
        if (int rc = check_cancel(a))
            return rc;
        VolumeUse &u = vols[v];
        ar_io_stat st{};
        ar_error err{};
        int rc = stat_volume(a, v, &st, &err);
        if (rc == -VRX_ENOTFOUND) {
            ar_error_fini(&err);
            u.lost = u.segs;
        } else if (rc < 0) {
            ar_error_move(&a->io_error, &err);
            return io_fail(a, rc, "stat volume");
        } else {
            u.present = true;
            u.size = st.size;
            u.on_disk = st.size_on_disk;
            for (uint64_t id : u.segs) {
                const Segment &g = a->st.segs.at(id);
                if (((g.page & kLocalPageMask) + g.npages) * kPage > u.size)
                    u.lost.push_back(id);
            }
        }
        check_report(progress, v + 1, vols.size());
    }
    return 0;
}

// Logs every missing or short volume; the first fault's code.
int log_faults(archive *a, int level, const std::vector<VolumeUse> &vols)
{
    int first = 0;
    for (uint32_t v = 0; v < vols.size(); v++) {
        const VolumeUse &u = vols[v];
        char *name = vol_add_index(a->name.c_str(), v);
        if (!u.present) {
            const std::string advice = links_advice(a);
            vrx_log(level, "%s: volume %u (%s) is missing: %zu segments lie in it%s", a->path.c_str(), v, name,
                    u.segs.size(), advice.c_str());
            if (!first)
                first = fail(a, AR_ENOTFOUND, "validate_objects", "volume %u (%s) is missing%s", v, name,
                             advice.c_str());
        } else if (!u.lost.empty()) {
            vrx_log(level, "%s: volume %u (%s) has %" PRIu64 " bytes: %zu segments reach past its end (to %" PRIu64 ")",
                    a->path.c_str(), v, name, u.size, u.lost.size(), u.used_end);
            if (!first)
                first = fail(a, AR_EINCONSISTENT, "validate_objects", "volume %u (%s) is too short", v, name);
        }
        vrx_free(name);
    }
    return first;
}

// Takes the pages at or past `from` of volume v out of a map of extents by
// first page.
template <class Map, class Len>
void drop_pages_past(Map &map, uint32_t v, uint64_t from, Len len)
{
    const uint64_t first = uint64_t{v} << kVolShift | from, end = uint64_t{v + 1} << kVolShift;
    auto it = map.lower_bound(first);
    if (it != map.begin()) {
        auto prev = std::prev(it);
        if (prev->first + len(prev->second) > first)
            len(prev->second) = first - prev->first;
    }
    while (it != map.end() && it->first < end)
        it = map.erase(it);
}

}  // namespace

namespace qln {

// The directory's record of volume v: 0, -VRX_ENOTFOUND when it has none, or
// the stat's failure (into *err).
int stat_volume(archive *a, uint32_t v, ar_io_stat *st, ar_error *err)
{
    if (!a->dir || !a->dir->stat)
        return -VRX_ENOTSUP;
    char *name = vol_add_index(a->name.c_str(), v);
    int rc = fault_check("volume_stat", &a->cancelled);
    if (rc)
        ar_error_set(err, rc, AR_ERROR_KIND_SYS, "stat", name, "%s", vrx_strerror(-rc));
    else
        rc = a->dir->stat(a->dir, name, 0, st, err);
    vrx_free(name);
    return rc < 0 ? rc : 0;
}

}  // namespace qln

extern "C" {

int archive_validate_objects(int level, archive *a, ar_progress *progress)
{
    if (!a)
        return AR_EINVAL;
    if (int rc = check_open(a))
        return rc;
    std::vector<VolumeUse> vols;
    if (int rc = volume_use(a, vols, progress))
        return rc;
    int rc = log_faults(a, level, vols);
    if (!rc)
        vrx_log(level, "%s: %zu volume objects checked", a->path.c_str(), vols.size());
    return rc;
}

int archive_fix_missing_objects(archive *a, ar_progress *progress)
{
    if (!a)
        return AR_EINVAL;
    if (int rc = check_writable(a))
        return rc;
    if (int rc = check_needs_key(a, "fix_missing_objects"))
        return rc;
    if (int rc = commit(a))
        return rc;
    std::vector<VolumeUse> vols;
    if (int rc = volume_use(a, vols, progress))
        return rc;
    if (!log_faults(a, 2, vols))
        return 0;
    ar_error_fini(&a->io_error);
    std::set<uint64_t> lost;
    for (const VolumeUse &u : vols)
        lost.insert(u.lost.begin(), u.lost.end());
    if (int rc = segments_to_holes(a, lost))
        return rc;
    // Space past a volume's end is not there to be reused: a write would
    // append there as well.  Nor is a lost segment's space.
    State &st = a->st;
    auto drop_lost_space = [&] {
        for (uint32_t v = 1; v < vols.size(); v++) {
            const uint64_t end = vols[v].present ? (vols[v].size + kPage - 1) / kPage : 0;
            drop_pages_past(st.free_pages, v, end, [](FreeExt &x) -> uint64_t & { return x.n; });
            drop_pages_past(st.held_pages, v, end,
                            [](std::pair<uint64_t, uint64_t> &x) -> uint64_t & { return x.first; });
            drop_pages_past(a->pending_free, v, end, [](uint64_t &n) -> uint64_t & { return n; });
            if (v < a->vol_pos.size())
                a->vol_pos[v] = ~0ull;
        }
    };
    drop_lost_space();
    if (int rc = commit(a))
        return rc;
    // The segments' pages the commit freed lay in the lost part too.
    drop_lost_space();
    // A missing object is made again, empty: the archive's volumes stay
    // numbered as they are.
    for (uint32_t v = 1; v < vols.size(); v++)
        if (!vols[v].present) {
            char *name = vol_add_index(a->name.c_str(), v);
            vrx_log(2, "%s: volume %u (%s) made again, empty", a->path.c_str(), v, name);
            vrx_free(name);
            ar_io_file *f = nullptr;
            if (int rc = vol_file(a, v, &f, VolOpen::remake))
                return rc;
        }
    a->dirty = true;
    if (int rc = commit(a))
        return rc;
    vols.clear();
    if (int rc = volume_use(a, vols, progress))
        return rc;
    if (log_faults(a, 0, vols))
        return fail(a, AR_EINCONSISTENT, "fix_missing_objects", "volumes still lack segments after the repair");
    return 0;
}

}  // extern "C"
