// Analysis of an open archive: its volumes against what the archive keeps
// in them, and the unused space that could be given back.  Each problem is
// a record of the caller's list.
#include <cinttypes>
#include <new>

#include "ar_checks.h"
#include "ar_dumps.h"
#include "archive_checks.hpp"

using namespace qln;

namespace {

// Volumes looked for past the last one.
constexpr uint32_t kExtraVolumesMax = 64;

ar_problem *add_problem(ar_problem_list *list, int code)
{
    auto *p = new (std::nothrow) ar_problem{};
    if (!p)
        return nullptr;
    p->code = code;
    if (list->last)
        list->last->next = p;
    else
        list->first = p;
    list->last = p;
    list->count++;
    return p;
}

struct VolumeSpace {
    uint64_t used = 0;      // bytes of segments (and, in volume 0, the index)
    uint64_t used_end = 0;  // bytes: end of the last page in use
    uint64_t named_end = 0; // the same, unused extents counted
    uint64_t held = 0;      // bytes freed that older headers still need
    uint64_t on_disk = 0;   // bytes the storage holds for it
};

// An I/O failure becomes a problem (its code and record) rather than the
// analysis' end; false when the record could not be made.
bool io_problem(ar_problem_list *list, int rc, ar_error *err)
{
    ar_problem *p = add_problem(list, AR_PROBLEM_IO);
    if (!p) {
        ar_error_fini(err);
        return false;
    }
    p->io_code = ar_vrx_error(rc);
    ar_error_move(&p->error, err);
    return true;
}

void volumes_space(archive *a, std::vector<VolumeSpace> &vols)
{
    const State &st = a->st;
    auto at = [&](uint64_t page) -> VolumeSpace * {
        const uint64_t v = page >> kVolShift;
        return v < vols.size() ? &vols[v] : nullptr;
    };
    for (auto &[id, g] : st.segs)
        if (VolumeSpace *u = at(g.page)) {
            const uint64_t end = ((g.page & kLocalPageMask) + g.npages) * kPage;
            u->used += uint64_t{g.npages} * kPage;
            u->used_end = std::max(u->used_end, end);
        }
    if (a->have_header) {
        // The index and the headers lie in volume 0, up to the header.
        VolumeSpace &z = vols[0];
        const uint64_t end = a->hdr.self_off + kPage;
        uint64_t index = 0;
        for (const Tree &t : a->trees)
            for (const Level &lv : t.levels)
                index += lv.pages() * kPage;
        z.used += index + a->hdr.meta_pages * kPage + kPage;
        z.used_end = std::max(z.used_end, end);
    }
    for (VolumeSpace &u : vols)
        u.named_end = u.used_end;
    auto named = [&](uint64_t page, uint64_t n) {
        if (VolumeSpace *u = at(page))
            u->named_end = std::max(u->named_end, ((page & kLocalPageMask) + n) * kPage);
    };
    for (auto &[p, f] : st.free_pages)
        named(p, f.n);
    for (auto &[p, h] : st.held_pages) {
        named(p, h.first);
        if (VolumeSpace *u = at(p))
            u->held += h.first * kPage;
    }
}

int analyze_volumes(archive *a, std::vector<VolumeSpace> &vols, ar_problem_list *list, ar_progress *progress)
{
    vols.assign(std::max<uint32_t>(a->st.volumes, 1), VolumeSpace{});
    volumes_space(a, vols);
    for (uint32_t v = 0; v < vols.size(); v++) {
        if (int rc = check_cancel(a))
            return rc;
        VolumeSpace &u = vols[v];
        ar_io_stat st{};
        ar_error err{};
        int rc = stat_volume(a, v, &st, &err);
        if (rc == -VRX_ENOTFOUND) {
            ar_error_fini(&err);
            ar_problem *p = add_problem(list, AR_PROBLEM_VOL_MISSING);
            if (!p)
                return AR_ENOMEM;
            p->volume = v;
            p->used = u.used;
        } else if (rc < 0) {
            if (!io_problem(list, rc, &err))
                return AR_ENOMEM;
        } else if (u.on_disk = st.size_on_disk; st.size < u.used_end || (st.size + kPage - 1) / kPage * kPage > u.named_end) {
            // Shorter than the pages in use: data is missing.  Longer than
            // every page the archive names: bytes nothing uses.
            ar_problem *p = add_problem(list, st.size < u.used_end ? AR_PROBLEM_VOL_SMALLER : AR_PROBLEM_VOL_BIGGER);
            if (!p)
                return AR_ENOMEM;
            p->volume = v;
            p->size = st.size;
            p->size_on_disk = st.size_on_disk;
            p->used = st.size < u.used_end ? u.used_end : u.named_end;
        }
        check_report(progress, v + 1, vols.size());
    }
    // Volumes past the last one are left over.
    for (uint32_t v = static_cast<uint32_t>(vols.size()); v < vols.size() + kExtraVolumesMax; v++) {
        ar_io_stat st{};
        ar_error err{};
        int rc = stat_volume(a, v, &st, &err);
        if (rc == -VRX_ENOTFOUND) {
            ar_error_fini(&err);
            break;
        }
        if (rc < 0) {
            if (!io_problem(list, rc, &err))
                return AR_ENOMEM;
            break;
        }
        ar_problem *p = add_problem(list, AR_PROBLEM_VOL_EXTRA);
        if (!p)
            return AR_ENOMEM;
        p->volume = v;
        p->size = st.size;
        p->size_on_disk = st.size_on_disk;
    }
    return 0;
}

// Reusable space not given back to the file system yet, as the map was
// stored (space still held for older headers is not reusable yet).  The map
// may lag behind a punch made after storing it: what a volume holds on disk
// past its pages in use bounds it.
int analyze_unused(archive *a, const std::vector<VolumeSpace> &vols, ar_problem_list *list)
{
    struct Sum {
        uint64_t count = 0, bytes = 0;
    } freeable, small, no_sparse;
    std::vector<uint64_t> allocated(vols.size());
    for (size_t v = 0; v < vols.size(); v++) {
        const uint64_t in_use = vols[v].used + vols[v].held;
        allocated[v] = vols[v].on_disk > in_use ? vols[v].on_disk - in_use : 0;
    }
    // The volumes are all of one storage: volume 0 tells for all.  A
    // read-only handle has no punch slot: the storage kind tells then.
    const bool can_punch = a->file && (a->file->pwrite ? a->file->punch_holes != nullptr
                                                       : !(a->dir && (a->dir->flags & AR_IO_DIR_APPEND_ONLY)));
    lsm_umap_iter it;
    if (int rc = lsm_umap_iter_init_ex(archive_get_lsm(a, kTreeUnused), &it, 0, ~0ull, 0))
        return rc;
    int rc;
    for (rc = lsm_umap_lookup_ge_in_range(&it, 0); rc > 0; rc = lsm_umap_lookup_next_in_range(&it)) {
        const lsm_umap_ext &e = it.ext;
        const uint64_t v = e.start >> kVolShift;
        if (e.deallocated || e.commit_seq || v >= allocated.size() || !allocated[v])
            continue;
        const uint64_t bytes = std::min(allocated[v], e.len * kPage);
        allocated[v] -= bytes;
        Sum &s = !can_punch ? no_sparse : e.len * kPage < a->punch_min ? small : freeable;
        s.count++;
        s.bytes += bytes;
    }
    lsm_umap_iter_release(&it);
    if (rc < 0)
        return rc;
    if (no_sparse.count && !add_problem(list, AR_PROBLEM_NO_SPARSE))
        return AR_ENOMEM;
    // Below the punch thresholds the space is left for reuse, as
    // --punch-holes would leave it.
    uint64_t on_disk = 0;
    for (const VolumeSpace &v : vols)
        on_disk += v.on_disk;
    if (!punch_thresholds_reached(a, freeable.bytes, on_disk))
        freeable = Sum{};
    for (auto [code, s] : {std::pair{AR_PROBLEM_FREEABLE, freeable}, std::pair{AR_PROBLEM_TOO_SMALL, small}})
        if (s.count) {
            ar_problem *p = add_problem(list, code);
            if (!p)
                return AR_ENOMEM;
            p->count = s.count;
            p->size = s.bytes;
        }
    return 0;
}

}  // namespace

extern "C" {

void archive_analyze_init(ar_problem_list *list)
{
    if (list)
        *list = ar_problem_list{};
}

int archive_analyze(archive *a, const ar_analyze_opts *opts, ar_problem_list *list)
{
    if (!a || !list)
        return AR_EINVAL;
    if (int rc = check_open(a))
        return rc;
    if (int rc = load_all_segs(a))
        return rc;
    for (auto &[id, g] : a->st.segs)
        if ((g.page >> kVolShift) >= std::max<uint32_t>(a->st.volumes, 1)) {
            ar_problem *p = add_problem(list, AR_PROBLEM_TEXT);
            if (!p)
                return AR_ENOMEM;
            p->text = vrx_asprintf("segment %" PRIu64 " lies in volume %u, which is not part of the archive", id,
                                   static_cast<uint32_t>(g.page >> kVolShift));
        }
    std::vector<VolumeSpace> vols;
    if (int rc = analyze_volumes(a, vols, list, opts ? opts->progress : nullptr))
        return rc;
    return analyze_unused(a, vols, list);
}

void archive_analyze_fini(ar_problem_list *list)
{
    if (!list)
        return;
    for (ar_problem *p = list->first, *next; p; p = next) {
        next = p->next;
        vrx_free(p->text);
        ar_error_fini(&p->error);
        delete p;
    }
    *list = ar_problem_list{};
}

}  // extern "C"
