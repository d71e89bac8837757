// Punching reusable unused space out of the volumes: the pages go back to
// the file system and stay free space, recorded as deallocated.
#include "archive_engine.hpp"

using namespace qln;

namespace {

constexpr const char *kPunchOrigin = "punch_holes";

// Bytes the volumes take on disk: their sizes less what is deallocated.
// A further volume's size is read again only once it changed (the writer
// holds the archive alone): weighed at every commit that frees space, the
// volumes would otherwise cost it one call each.
int allocated_bytes(archive *a, uint64_t *out, ar_error *err)
{
    uint64_t total = 0;
    if (a->vol_bytes.size() < a->st.volumes)
        a->vol_bytes.resize(a->st.volumes, ~0ull);
    for (uint32_t v = 0; v < a->st.volumes; v++) {
        if (v && a->vol_bytes[v] != ~0ull) {
            total += a->vol_bytes[v];
            continue;
        }
        ar_io_file *f = nullptr;
        if (int rc = vol_file(a, v, &f))
            return rc;
        uint64_t size = 0;
        if (int rc = f->get_file_size(f, &size, err); rc < 0)
            return rc;
        if (v)
            a->vol_bytes[v] = size;
        total += size;
    }
    uint64_t unused = 0, dealloc = 0;
    space_sums(a->st, &unused, &dealloc);
    *out = total > dealloc ? total - dealloc : 0;
    return 0;
}

// Free extents that may be given back: every one with all, deallocated
// ones again, whatever its size; else those of the punch minimum and up
// that are still allocated.
uint64_t punchable(const archive *a, bool all, std::vector<std::pair<uint64_t, uint64_t>> *todo)
{
    uint64_t bytes = 0;
    for (auto &[p, f] : a->st.free_pages)
        if (all || (!f.dealloc && f.n * kPage >= a->punch_min)) {
            if (todo)
                todo->emplace_back(p, f.n);
            bytes += f.n * kPage;
        }
    return bytes;
}

// Gives the extents back; strict: a failed punch fails the call (else it
// is logged and the extent stays allocated).  Extents the segment map says
// are in use are dropped from the free map instead: the map is outside
// input too.
int punch_extents(archive *a, const std::vector<std::pair<uint64_t, uint64_t>> &todo, bool strict)
{
    uint64_t punched = 0;
    for (auto [p, n] : todo) {
        if (strict)
            if (int rc = check_cancel(a))
                return rc;
        bool taken = false;
        if (int rc = pages_taken(a, p, n, &taken)) {
            if (strict)
                return rc;
            continue;  // left allocated, as a failed punch leaves it
        }
        if (taken) {
            vrx_log(1, "archive %s: free space at page %llu holds live data, not punched", a->path.c_str(),
                    static_cast<unsigned long long>(p));
            a->st.free_pages.erase(p);
            a->dirty = true;
            continue;
        }
        ar_io_file *f = nullptr;
        if (int rc = vol_file(a, static_cast<uint32_t>(p >> kVolShift), &f)) {
            if (strict)
                return rc;
            continue;
        }
        if (!f->punch_holes)
            continue;
        ar_io_range r{(p & kLocalPageMask) * kPage, n * kPage};
        ar_error e{};
        const int rc = f->punch_holes(f, 1, &r, strict ? &a->io_error : &e);
        ar_error_fini(&e);
        if (rc < 0 && strict)
            return io_fail(a, rc, "punch_hole");
        if (rc < 0) {
            if (rc != -VRX_ENOTSUP)
                vrx_log(1, "archive %s: punching freed space failed (err %d)", a->path.c_str(), rc);
            continue;
        }
        punched += n * kPage;
        // Merged into a deallocated neighbour already when not found.
        if (auto it = a->st.free_pages.find(p); it != a->st.free_pages.end() && !it->second.dealloc) {
            a->st.free_pages.erase(it);
            add_free(a->st.free_pages, p, n, true);
        }
        a->dirty = true;
    }
    if (strict || punched)
        vrx_log(2, "archive %s: %llu bytes punched", a->path.c_str(), static_cast<unsigned long long>(punched));
    return 0;
}

// all: every reusable extent, deallocated ones again, whatever its size and
// the thresholds; else those of the punch minimum and up, once they reach
// the thresholds.
int punch_reusable(archive *a, bool all)
{
    if (int rc = check_rewritable(a, kPunchOrigin))
        return rc;
    if (!a->file->punch_holes)
        return fail(a, AR_ENOTSUP, kPunchOrigin, "the storage cannot punch holes");
    std::vector<std::pair<uint64_t, uint64_t>> todo;
    const uint64_t bytes = punchable(a, all, &todo);
    if (!all) {
        uint64_t allocated = 0;
        if (int rc = allocated_bytes(a, &allocated, &a->io_error))
            return io_fail(a, rc, "fstat");
        if (!bytes || !punch_thresholds_reached(a, bytes, allocated)) {
            vrx_log(2, "archive %s: %llu bytes to punch of %llu allocated, below the punch thresholds",
                    a->path.c_str(), static_cast<unsigned long long>(bytes),
                    static_cast<unsigned long long>(allocated));
            return 0;
        }
    }
    if (int rc = punch_extents(a, todo, true))
        return rc;
    return a->dirty ? commit(a) : 0;
}

}  // namespace

namespace qln {

bool punch_due(archive *a, uint64_t extra)
{
    const uint64_t bytes = punchable(a, false, nullptr) + extra;
    if (!bytes || !a->file->punch_holes)
        return false;
    uint64_t allocated = 0;
    ar_error e{};
    const int rc = allocated_bytes(a, &allocated, &e);
    ar_error_fini(&e);
    return !rc && punch_thresholds_reached(a, bytes, allocated);
}

void punch_freed(archive *a)
{
    std::vector<std::pair<uint64_t, uint64_t>> todo;
    punchable(a, false, &todo);
    punch_extents(a, todo, false);
}

}  // namespace qln

extern "C" int archive_punch_holes(archive *a)
{
    return punch_reusable(a, false);
}

extern "C" int archive_resparse(archive *a)
{
    return punch_reusable(a, true);
}
