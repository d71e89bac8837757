// Compaction of volume 0: live segments move down into reusable space, the
// index is written again below them, and the volume is cut after a new last
// commit.
//
// The order keeps a sound archive at every step.  The moves write only
// reusable space, which no header of the chain names; commit K records the
// moves with the volume ending in its header.  K + 1 is written at the new
// end, over space K names nothing in, and until the cut the volume still
// ends in K's header, which an open takes.  K + 1 is stable before the cut,
// and the cut before anything follows it.  After the cut the volume ends in
// K + 1, whose maps hold nothing at or past the cut; K + 2 follows it as any
// commit does.
#include <cstdlib>
#include <memory>

#include "archive_engine.hpp"
#include "local_file.hpp"

using namespace qln;

namespace {

constexpr const char *kCompactOrigin = "compact";
// Pages of a commit beyond its runs (a table and a header), twice over.
constexpr uint64_t kCommitPages = 4;
// A compaction that would cut less than this many pages is not worth its
// commits.
constexpr uint64_t kMinGain = 16;

bool in_vol0(uint64_t page)
{
    return (page >> kVolShift) == 0;
}

struct Placed {
    uint64_t page;
    uint32_t n;
    uint64_t id;
};

// The segments of volume 0, highest first.
std::vector<Placed> vol0_segments(const archive *a)
{
    std::vector<Placed> out;
    for (auto &[id, g] : a->st.segs)
        if (in_vol0(g.page) && g.npages)
            out.push_back({g.page, g.npages, id});
    std::sort(out.begin(), out.end(), [](const Placed &x, const Placed &y) { return x.page > y.page; });
    return out;
}

uint64_t index_pages(const archive *a)
{
    uint64_t n = 0;
    for (auto &t : a->trees)
        for (auto &lv : t.levels)
            n += lv.pages();
    return n;
}

// One past the last page a segment of volume 0 takes.
uint64_t data_end(const archive *a)
{
    uint64_t end = 0;
    for (auto &[id, g] : a->st.segs)
        if (in_vol0(g.page))
            end = std::max(end, g.page + g.npages);
    return end;
}

// Where the segments would end once moved: from the top down, each takes
// the lowest extent below it that holds it; the first that finds none stays,
// and everything below it.
uint64_t planned_data_end(std::map<uint64_t, uint64_t> free, const std::vector<Placed> &segs)
{
    uint64_t end = 0;
    for (const Placed &s : segs) {
        auto it = free.begin();
        while (it != free.end() && it->first < s.page && it->second < s.n)
            ++it;
        if (it == free.end() || it->first >= s.page)
            return std::max(end, s.page + s.n);
        const uint64_t to = it->first, left = it->second - s.n;
        free.erase(it);
        if (left)
            free.emplace(to + s.n, left);
        end = std::max(end, to + s.n);
    }
    return end;
}

// Space that becomes reusable while a compaction runs is filled or cut off
// by it: punched first, it would only cost the punch and the blocks'
// allocation again.
class NoPunch {
public:
    explicit NoPunch(archive *a) : a_(a), saved_(a->punch_min) { a->punch_min = ~0ull; }
    ~NoPunch() { a_->punch_min = saved_; }
    NoPunch(const NoPunch &) = delete;
    NoPunch &operator=(const NoPunch &) = delete;

private:
    archive *a_;
    uint64_t saved_;
};

// A failure after the handle's state was changed in memory: nothing more of
// it is committed, the volume stays at its last commit.
int broke(archive *a, int rc)
{
    a->broken = rc;
    return rc;
}

int fault(archive *a, const char *point)
{
    int rc = fault_check(point, &a->cancelled);
    return rc && rc != AR_ECANCELED ? fail(a, rc, kCompactOrigin, "injected failure") : rc;
}

// n pages of volume 0 copied from page `from` to page `to`: in the kernel
// where the file is a local one, else through buf.
int copy_pages(archive *a, uint64_t from, uint64_t to, uint32_t n, uint8_t *buf)
{
    const uint64_t len = uint64_t{n} * kPage;
    int rc = quillon::local_file_copy_within(a->file, from * kPage, to * kPage, len, &a->io_error);
    if (rc >= 0 && static_cast<uint64_t>(rc) == len) {
        a->io.read_reqs++, a->io.write_reqs++;
        a->io.read_pages += n, a->io.write_pages += n;
        a->bytes_read += len, a->bytes_written += len;
        return 0;
    }
    if (rc < 0 && rc != -VRX_ENOTSUP)
        return io_fail(a, rc, "copy");
    // Not copied, or only in part: the bytes, all of them.
    if ((rc = io_read_pages(a, buf, n, from)) != 0)
        return rc;
    return io_write(a, 1, buf, len, to * kPage);
}

// Moves segments from the top down into the lowest reusable space below
// them, until one finds none.  Returns 0 or the failure (the handle then
// broken).
int move_segments(archive *a, uint64_t *moved)
{
    std::vector<Placed> segs = vol0_segments(a);
    uint32_t most = 0;
    for (const Placed &s : segs)
        most = std::max(most, s.n);
    std::unique_ptr<uint8_t, void (*)(void *)> buf(
        static_cast<uint8_t *>(std::aligned_alloc(kPage, std::max<uint64_t>(most, 1) * kPage)), std::free);
    if (!buf)
        return fail(a, AR_ENOMEM, kCompactOrigin, "no memory for a copy buffer of %u pages", most);
    for (const Placed &s : segs) {
        if (int rc = check_cancel(a))
            return *moved ? broke(a, rc) : rc;
        auto it = a->st.free_pages.end();
        if (int rc = first_fit(a, s.n, s.page, &it))
            return *moved ? broke(a, rc) : rc;
        if (it == a->st.free_pages.end())
            break;
        if (int rc = fault(a, "compact_move"))
            return *moved ? broke(a, rc) : rc;
        const uint64_t to = take_free(a, it, s.n);
        if (int rc = copy_pages(a, s.page, to, s.n, buf.get()))
            return broke(a, rc);
        Segment &g = a->st.segs[s.id];
        a->gone_seg_pages.push_back(g.page);
        add_free(a->pending_free, g.page, g.npages);
        g.page = to;
        a->dirty_segs.insert(s.id);
        a->dirty = true;
        ++*moved;
    }
    return 0;
}

// Drops the free and held space of volume 0 from page cut on.
void forget_space_from(State &st, uint64_t cut)
{
    auto clip = [&](auto &map, auto count) {
        for (auto it = map.begin(); it != map.end();) {
            const uint64_t p = it->first;
            if (!in_vol0(p) || p + count(it->second) <= cut) {
                ++it;
            } else if (p >= cut) {
                it = map.erase(it);
            } else {
                count(it->second) = cut - p;
                ++it;
            }
        }
    };
    clip(st.free_pages, [](FreeExt &f) -> uint64_t & { return f.n; });
    clip(st.held_pages, [](std::pair<uint64_t, uint64_t> &h) -> uint64_t & { return h.first; });
}

// Whether a run of the trees a commit does not write whole every time lies
// at or past page cut.
bool runs_from(const archive *a, uint64_t cut)
{
    for (int t = 0; t < kTrees; t++)
        if (t != kTreeState && t != kTreeUnused)
            for (auto &lv : a->trees[static_cast<size_t>(t)].levels)
                if (in_vol0(lv.first) && lv.first + lv.pages() > cut)
                    return true;
    return false;
}

// Commits K + 1 at the new end `cut` (the runs that lie past it written
// again below it), cuts the volume after it, and commits K + 2 after that:
// the volume keeps a header before its last.
int commit_low_and_cut(archive *a, uint64_t cut)
{
    if (int rc = fault(a, "compact_low"))
        return rc;
    forget_space_from(a->st, cut);
    a->stale_tail = {};
    a->cut_from = cut;
    a->run_below = cut;
    a->write_pos = cut * kPage;
    a->all_dirty = runs_from(a, cut);
    a->dirty = true;
    int rc = commit(a);
    a->cut_from = ~0ull;
    a->run_below = 1ull << kVolShift;
    if (rc)
        return rc;
    // Until the cut the volume ends in K's header, which an open takes: K + 1
    // counts once the volume ends in its header.  K + 1's header is stable
    // before the cut: a power cut may keep the cut and lose the header,
    // written over older bytes, and leave no intact header at the end.  The
    // cut is stable before K + 2 is written past it.
    if ((rc = fault(a, "compact_cut")) != 0)
        return broke(a, rc);
    if ((rc = sync_last_header(a)) != 0 || (rc = cut_vol0(a, a->write_pos, false)) != 0)
        return broke(a, rc);
    a->vol_size = a->write_pos;
    vrx_log(2, "archive %s: volume cut to %llu bytes", a->path.c_str(), static_cast<unsigned long long>(a->write_pos));
    a->dirty = true;
    return commit(a);
}

}  // namespace

namespace qln {

int check_rewritable(archive *a, const char *origin)
{
    if (int rc = check_writable(a))
        return rc;
    if (int rc = finish_commit_tail(a))
        return rc;
    if (a->append_only)
        return fail(a, AR_EACCESS, origin, "an archive in append mode is never rewritten");
    return 0;
}

}  // namespace qln

extern "C" int archive_compact(archive *a)
{
    if (int rc = check_rewritable(a, kCompactOrigin))
        return rc;
    // New commits over an archive that lacks a volume its header names
    // would only hide that it does.
    for (uint32_t v = 1; v < a->st.volumes; v++) {
        ar_io_file *f = nullptr;
        if (int rc = vol_file(a, v, &f))
            return rc;
    }
    if (a->dirty)
        if (int rc = commit(a))
            return rc;
    if (int rc = load_all_segs(a))
        return rc;
    // Space held for the headers before the newest counts: two commits of
    // the same state make it reusable.
    std::map<uint64_t, uint64_t> unused;
    uint64_t promotions = 0;
    for (auto &[p, f] : a->st.free_pages)
        if (in_vol0(p))
            add_free(unused, p, f.n);
    for (auto &[p, h] : a->st.held_pages)
        if (in_vol0(p)) {
            add_free(unused, p, h.first);
            promotions = std::max(promotions, h.second + 2 > a->hdr.seq ? h.second + 2 - a->hdr.seq : 0);
        }
    uint64_t unused_bytes = 0;
    for (auto &[p, n] : unused)
        unused_bytes += n * kPage;
    const uint64_t end = a->write_pos / kPage;
    const bool enough = unused_bytes >= a->compact_threshold ||
                        unused_bytes * 1000 >= uint64_t{a->compact_ratio} * end * kPage;
    if (!unused_bytes || !enough) {
        vrx_log(2, "archive %s: %llu of %llu bytes unused, below the compact thresholds", a->path.c_str(),
                static_cast<unsigned long long>(unused_bytes), static_cast<unsigned long long>(end * kPage));
        return AR_ENOCOMPACT;
    }
    const uint64_t planned = planned_data_end(unused, vol0_segments(a)) + index_pages(a) + kCommitPages;
    if (planned + kMinGain > end) {
        vrx_log(2, "archive %s: the volume of %llu pages would not get shorter than %llu", a->path.c_str(),
                static_cast<unsigned long long>(end), static_cast<unsigned long long>(planned));
        return AR_ENOCOMPACT;
    }
    NoPunch no_punch(a);
    for (uint64_t i = 0; i < promotions; i++) {
        a->dirty = true;
        if (int rc = commit(a))
            return rc;
    }
    if (int rc = load_all_segs(a))
        return rc;
    uint64_t moved = 0;
    if (int rc = move_segments(a, &moved))
        return rc;
    drop_page_cache(a);  // index pages cached from space the moves took
    const uint64_t cut = std::max(data_end(a), pinned_end_vol0(a));
    if (int rc = fault(a, "compact_commit"))
        return moved ? broke(a, rc) : rc;
    // Commit K: the segments at their new places, and every run written
    // again, below them where it fits, else at the end: K then names nothing
    // between the cut and its own runs there.
    a->run_below = cut;
    a->dirty = a->all_dirty = true;
    int rc = commit(a);
    a->run_below = 1ull << kVolShift;
    if (rc)
        return rc;
    vrx_log(2, "archive %s: %llu segments moved, data ends at page %llu", a->path.c_str(),
            static_cast<unsigned long long>(moved), static_cast<unsigned long long>(cut));
    // The commits at the new end are written over space K names nothing
    // in: below its table and any of its runs past the cut.
    uint64_t needed = a->hdr.meta_page;
    for (auto &t : a->trees)
        for (auto &lv : t.levels)
            if (in_vol0(lv.first) && lv.first >= cut)
                needed = std::min(needed, lv.first);
    if (!a->file->trunc || cut + index_pages(a) + kCommitPages + kMinGain > needed) {
        vrx_log(2, "archive %s: segments moved, the volume is not cut", a->path.c_str());
        return 0;
    }
    return commit_low_and_cut(a, cut);
}
