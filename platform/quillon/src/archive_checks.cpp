// Consistency checks of an open archive and their repairs: segment
// reference counts, slice user sizes, items' hole counters, space
// usage against the unused-extent map, orphan items and segments, and the
// removal of damaged segments.  Each repair commits only a state that passes
// the check it repairs.
#include <cinttypes>

#include "ar_checks.h"
#include "ar_dumps.h"
#include "archive_checks.hpp"

using namespace qln;

namespace {

// Extents that name each segment, over every version of every item.
int count_refs(archive *a, std::map<uint64_t, uint64_t> &refs)
{
    return for_each_item(a, [&](uint64_t, const Versions &vers) { for_each_extent(vers, [&](const Extent &e) { refs[e.seg]++; }); });
}

// The stored reference counts that differ from the counted ones: segment id
// -> {stored, counted}; a counted segment missing from the map is stored 0.
int refs_mismatches(archive *a, std::map<uint64_t, std::pair<uint64_t, uint64_t>> &bad, bool *missing)
{
    std::map<uint64_t, uint64_t> refs;
    if (int rc = count_refs(a, refs))
        return rc;
    if (int rc = load_all_segs(a))
        return rc;
    *missing = false;
    for (auto &[id, g] : a->st.segs) {
        auto r = refs.find(id);
        uint64_t n = r == refs.end() ? 0 : r->second;
        if (n != g.refs)
            bad[id] = {g.refs, n};
    }
    for (auto &[id, n] : refs)
        if (!a->st.segs.count(id)) {
            bad[id] = {0, n};
            *missing = true;
        }
    return 0;
}

// Slices whose user size, as the commits keep it, differs from the one
// counted from their streams: slice id -> counted size.  0 or a read's code.
// A slice's user size is set when it finishes: an unfinished one is not
// judged by it.
int user_size_mismatches(archive *a, std::map<uint32_t, uint64_t> &bad)
{
    std::map<uint32_t, ar_slice> counted;
    if (int rc = counted_slice_figures(a, counted))
        return rc;
    for (auto &[id, s] : a->st.slices) {
        if (s.rec.deleted || !s.rec.ftime)
            continue;
        ar_slice kept = s.rec;
        if (int rc = slice_counts(a, &kept))
            return rc;
        if (counted[id].user_size != kept.user_size)
            bad[id] = counted[id].user_size;
    }
    return 0;
}

// One stream of one version whose stored bytes-in-extents (the complement of
// its holes counter) differs from its extents.
struct HolesFault {
    uint64_t item;
    uint32_t slice;
    uint64_t stored, counted;  // bytes in extents
    uint64_t size;
};

// The version records as stored against their extents; stop: at the first.
int holes_faults(archive *a, bool stop, std::vector<HolesFault> &out)
{
    std::vector<StreamSums> stored;
    return scan_items(a, [&](uint64_t id, const ItemRecords &recs) -> int {
        stored.clear();
        for (auto &[k, v] : recs)
            if (!version_streams(k, v, [&](const StreamSums &x) { stored.push_back(x); }))
                return fail(a, AR_EINCONSISTENT, "validate_holes_size", "record of item %" PRIu64 " is damaged", id);
        Versions vers;
        // A segment lookup that fails is that read's error, not damage.
        int err = 0;
        if (!decode_item(recs, a, vers, &err))
            return err ? err
                       : fail(a, AR_EINCONSISTENT, "validate_holes_size", "record of item %" PRIu64 " is damaged", id);
        // version_streams gives each version's streams in stream id order, as
        // the decoded streams are kept.
        size_t i = 0;
        for (auto &[sl, c] : vers)
            for (auto &[sid, sd] : c.streams) {
                if (i >= stored.size())
                    return fail(a, AR_EINCONSISTENT, "validate_holes_size", "record of item %" PRIu64 " is damaged", id);
                const StreamSums &s = stored[i++];
                const uint64_t n = sd.allocated();
                if (s.allocated != n) {
                    out.push_back({id, sl, s.allocated, n, sd.size});
                    if (stop)
                        return AR_EINCONSISTENT;
                }
            }
        return 0;
    });
}

void log_holes(const archive *a, const HolesFault &f)
{
    vrx_log(0, "%s: item %" PRIu64 " slice %u: holes size %" PRIu64 " stored, %" PRIu64 " counted", a->path.c_str(),
            f.item, f.slice, f.size - std::min(f.size, f.stored), f.size - std::min(f.size, f.counted));
}

}  // namespace

extern "C" {

int archive_validate_segment_refs(archive *a)
{
    if (!a)
        return AR_EINVAL;
    if (int rc = check_open(a))
        return rc;
    if (int rc = check_needs_key(a, "validate_segment_refs"))
        return rc;
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> bad;
    bool missing = false;
    if (int rc = refs_mismatches(a, bad, &missing))
        return rc;
    for (auto &[id, v] : bad)
        vrx_log(0, "%s: segment %" PRIu64 ": reference count %" PRIu64 ", %" PRIu64 " extents name it%s",
                a->path.c_str(), id, v.first, v.second, a->st.segs.count(id) ? "" : " (not in the segment map)");
    if (bad.empty())
        return 0;
    return fail(a, AR_EINCONSISTENT, "validate_segment_refs", "%zu segments have wrong reference counts", bad.size());
}

int archive_fix_segment_refs(archive *a)
{
    if (!a)
        return AR_EINVAL;
    if (int rc = check_writable(a))
        return rc;
    if (int rc = check_needs_key(a, "fix_segment_refs"))
        return rc;
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> bad;
    bool missing = false;
    if (int rc = refs_mismatches(a, bad, &missing))
        return rc;
    // Extents of a segment the map lost cannot be counted on anything: the
    // segment's removal (archive_remove_segments) mends that.
    if (missing)
        return fail(a, AR_EINCONSISTENT, "fix_segment_refs", "extents name segments missing from the segment map");
    if (bad.empty())
        return 0;
    for (auto &[id, v] : bad) {
        int err = 0;
        Segment *g = seg_find(a, id, &err);
        if (!g)
            return err ? err : fail(a, AR_EINCONSISTENT, "fix_segment_refs", "segment %" PRIu64 " is missing", id);
        vrx_log(2, "%s: segment %" PRIu64 ": reference count %" PRIu64 " -> %" PRIu64, a->path.c_str(), id, v.first,
                v.second);
        g->refs = v.second;
        a->dirty_segs.insert(id);
        // A segment no extent names any more is garbage once counted right.
        if (!v.second)
            a->st.unref_segs.insert(id);
    }
    a->dirty = true;
    return commit(a);
}

int archive_validate_user_size(archive *a)
{
    if (!a)
        return AR_EINVAL;
    if (int rc = check_open(a))
        return rc;
    if (int rc = check_needs_key(a, "validate_user_size"))
        return rc;
    std::map<uint32_t, uint64_t> bad;
    if (int rc = user_size_mismatches(a, bad))
        return rc;
    for (auto &[id, n] : bad)
        vrx_log(0, "%s: slice %u: user size %" PRIu64 ", its streams hold %" PRIu64, a->path.c_str(), id,
                a->st.slices[id].rec.user_size, n);
    if (bad.empty())
        return 0;
    return fail(a, AR_EINCONSISTENT, "validate_user_size", "%zu slices have a wrong user size", bad.size());
}

int archive_fix_user_size(archive *a)
{
    if (!a)
        return AR_EINVAL;
    if (int rc = check_writable(a))
        return rc;
    if (int rc = check_needs_key(a, "fix_user_size"))
        return rc;
    std::map<uint32_t, uint64_t> bad;
    if (int rc = user_size_mismatches(a, bad))
        return rc;
    if (bad.empty())
        return 0;
    for (auto &[id, n] : bad) {
        vrx_log(2, "%s: slice %u: user size %" PRIu64 " -> %" PRIu64, a->path.c_str(), id,
                a->st.slices[id].rec.user_size, n);
        if (int rc = set_slice_user_size(a, id, n))
            return rc;
    }
    a->dirty = true;
    return commit(a);
}

int archive_validate_holes_size(archive *a, uint8_t stop_on_error)
{
    if (!a)
        return AR_EINVAL;
    if (int rc = check_open(a))
        return rc;
    if (int rc = check_needs_key(a, "validate_holes_size"))
        return rc;
    // Tables of the older layout keep each item's versions in one record,
    // without a holes counter: nothing stored to check.
    if (a->format_version < kFormatTrees)
        return 0;
    // The records as stored: what memory holds since the last commit is
    // counted afresh when it is written.
    std::vector<HolesFault> bad;
    int rc = holes_faults(a, stop_on_error != 0, bad);
    for (const HolesFault &f : bad)
        log_holes(a, f);
    if (rc && rc != AR_EINCONSISTENT)
        return rc;
    if (bad.empty())
        return rc;
    return fail(a, AR_EINCONSISTENT, "validate_holes_size", "%zu item streams have a wrong holes size", bad.size());
}

int archive_fix_holes_size(archive *a)
{
    if (!a)
        return AR_EINVAL;
    if (int rc = check_writable(a))
        return rc;
    if (int rc = check_needs_key(a, "fix_holes_size"))
        return rc;
    if (int rc = commit(a))  // what memory holds goes to the records first
        return rc;
    std::vector<HolesFault> bad;
    if (int rc = holes_faults(a, false, bad))
        return rc;
    if (bad.empty())
        return 0;
    // An item's record is written again from its extents when it changed.
    for (const HolesFault &f : bad) {
        log_holes(a, f);
        int err = 0;
        if (!item_versions(a, f.item, false, &err))
            return err ? err : fail(a, AR_EINCONSISTENT, "fix_holes_size", "item %" PRIu64 " is gone", f.item);
        mark_item(a, f.item);
    }
    return commit(a);
}

int archive_remove_segments(archive *a, uint32_t count, const uint64_t *ids)
{
    if (!a || (count && !ids))
        return AR_EINVAL;
    if (int rc = check_writable(a))
        return rc;
    if (int rc = check_needs_key(a, "remove_segments"))
        return rc;
    if (int rc = commit(a))
        return rc;
    std::set<uint64_t> gone(ids, ids + count);
    if (gone.count(0))
        return fail(a, AR_EINVAL, "remove_segments", "segment id 0");
    if (int rc = load_all_segs(a))
        return rc;
    // Every id must name something before anything changes.
    std::set<uint64_t> named;
    int rc = for_each_item(a, [&](uint64_t, const Versions &vers) {
        for_each_extent(vers, [&](const Extent &e) {
            if (gone.count(e.seg))
                named.insert(e.seg);
        });
    });
    if (rc)
        return rc;
    for (uint64_t id : gone)
        if (!named.count(id) && !a->st.segs.count(id))
            return fail(a, AR_ENOTFOUND, "remove_segments", "segment %" PRIu64 " does not exist", id);
    if ((rc = segments_to_holes(a, gone)) != 0)
        return rc;
    return commit(a);
}

}  // extern "C"

// ---- slices ---------------------------------------------------------------

namespace {

template <class T>
T *vrx_array(const std::vector<T> &v)
{
    if (v.empty())
        return nullptr;
    auto *p = static_cast<T *>(vrx_malloc(v.size() * sizeof(T)));
    std::memcpy(p, v.data(), v.size() * sizeof(T));
    return p;
}

}  // namespace

extern "C" {

int archive_validate_slices(int level, archive *a, uint32_t slice_id, const ar_validate_opts *opts,
                            ar_slice_validate_result *res)
{
    if (!a || !opts || !res)
        return AR_EINVAL;
    *res = ar_slice_validate_result{};
    if (int rc = check_open(a))
        return rc;
    if (a->locked && !opts->no_password)
        return fail(a, AR_EPASSWORD, "validate_slices", "the archive is encrypted: its key is needed");
    if (a->locked)
        return fail(a, AR_EPASSWORD, "validate_slices", "the segments cannot be read without the key");
    const bool all = slice_id == AR_SLICE_LAST;
    if (!all && !a->st.slices.count(slice_id))
        return fail(a, AR_ENOTFOUND, "validate_slices", "slice %u does not exist", slice_id);
    if (int rc = load_all_segs(a))
        return rc;
    std::vector<std::pair<uint64_t, Segment>> segs;
    for (auto &[id, g] : a->st.segs)
        segs.emplace_back(id, g);
    // Every segment an item of the slices names is read back whole: its
    // pages and CRC, then its bytes decoded (opened, decompressed).
    std::set<uint64_t> bad;
    std::vector<ar_failed_segment> failed;
    std::vector<uint8_t> buf;
    int first = 0;
    uint64_t pages = 0, done = 0;
    for (auto &s : segs)
        pages += s.second.npages;
    for (auto &[id, g] : segs) {
        if (int rc = check_cancel(a))
            return rc;
        SegFault kind = SegFault::none;
        int rc = check_segment(a, id, g, buf, &kind);
        if (!rc) {
            const uint8_t *data = nullptr;
            uint32_t len = 0;
            rc = read_segment(a, id, &data, &len);
            kind = rc ? (ar_error_is_io(rc) ? SegFault::io : SegFault::other) : SegFault::none;
        }
        if (rc) {
            vrx_log(level, "%s: segment %" PRIu64 ": %d (%s)", a->path.c_str(), id, rc,
                    error_text(a, rc));
            (kind == SegFault::io ? res->io_errors : kind == SegFault::crc ? res->crc_errors : res->other_errors)++;
            bad.insert(id);
            failed.push_back({id, g.page * kPage, g.npages * kPage});
            if (!first)
                first = rc;
            else
                ar_error_fini(&a->io_error);
            if (rc == AR_ECANCELED || opts->stop_on_error)
                break;
        }
        done += g.npages;
        check_report(opts->progress, done, pages);
    }
    // A slice fails when one of its versions names a failed segment or one
    // the segment map lacks.
    std::set<uint32_t> failed_slices;
    int rc = for_each_item(a, [&](uint64_t, const Versions &vers) {
        for (auto &[sl, c] : vers)
            for (auto &[sid, sd] : c.streams)
                for (auto &[o, e] : sd.ext)
                    if (bad.count(e.seg))
                        failed_slices.insert(sl);
    });
    if (rc && !first)
        first = rc;
    std::vector<uint32_t> ids;
    uint32_t valid = 0;
    for (auto &[id, s] : a->st.slices) {
        if (s.rec.deleted || (!all && id != slice_id))
            continue;
        if (failed_slices.count(id))
            ids.push_back(id);
        else
            valid++;
    }
    res->failed_slices = vrx_array(ids);
    res->failed_cnt = static_cast<uint32_t>(ids.size());
    res->valid_nr = valid;
    res->failed_segs = vrx_array(failed);
    res->failed_seg_cnt = static_cast<uint32_t>(failed.size());
    if (!first && !ids.empty())
        first = fail(a, AR_EINCONSISTENT, "validate_slices", "%zu slices failed validation", ids.size());
    return first;
}

void archive_slice_validate_result_free(ar_slice_validate_result *res)
{
    if (!res)
        return;
    vrx_free(res->failed_slices);
    vrx_free(res->failed_segs);
    *res = ar_slice_validate_result{};
}

int ar_paths_cmp_fast(const char *a, size_t alen, const char *b, size_t blen)
{
    if (const size_t n = std::min(alen, blen))
        if (int c = std::memcmp(a, b, n))
            return c;
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

int archive_get_volume_offset(archive *a, uint64_t offset, uint32_t *volume, uint64_t *vol_offset)
{
    if (!a || !volume || !vol_offset)
        return AR_EINVAL;
    const uint64_t vol = (offset / kPage) >> kVolShift;
    *volume = vol < a->st.volumes ? static_cast<uint32_t>(vol + 1) : 0;
    *vol_offset = offset & ((kLocalPageMask << 12) | (kPage - 1));
    return 0;
}

int archive_enum_corrupted_items(archive *a, const ar_enum_corrupted_opts *opts, const ar_slice_validate_result *res,
                                 ar_corrupted_item_cb cb, void *ctx)
{
    if (!a || !opts || !res || !cb)
        return AR_EINVAL;
    if (int rc = check_open(a))
        return rc;
    std::set<uint64_t> bad;
    for (uint32_t i = 0; i < res->failed_seg_cnt; i++)
        bad.insert(res->failed_segs[i].id);
    if (bad.empty())
        return 0;
    // Per item and stream: the slices of the versions that name a failed
    // segment, and the stream's size in the newest of them.
    struct Damage {
        uint32_t first = UINT32_MAX, last = 0;
        uint64_t size = 0;
    };
    std::map<std::pair<uint64_t, uint32_t>, Damage> hit;
    int rc = for_each_item(a, [&](uint64_t id, const Versions &vers) {
        for (auto &[sl, c] : vers)
            for (auto &[sid, sd] : c.streams)
                for (auto &[o, e] : sd.ext)
                    if (bad.count(e.seg)) {
                        Damage &d = hit[{id, sid}];
                        d.first = std::min(d.first, sl);
                        if (sl >= d.last)
                            d.last = sl, d.size = sd.size;
                        break;
                    }
    });
    if (rc)
        return rc;
    if (hit.empty())
        return 0;
    if ((rc = load_all_names(a)) != 0)
        return rc;
    // The first name (in name order) that carries each item.
    std::map<uint64_t, const std::string *> names;
    for (auto &[name, vers] : a->st.names)
        for (auto &[sl, nv] : vers)
            if (!nv.deleted && hit.lower_bound({nv.item_id, 0}) != hit.end() &&
                hit.lower_bound({nv.item_id, 0})->first.first == nv.item_id)
                names.emplace(nv.item_id, &name);
    // Copies: the callback may read the archive, which may trim the names.
    std::vector<std::pair<std::string, std::pair<std::pair<uint64_t, uint32_t>, Damage>>> out;
    for (auto &[k, d] : hit) {
        auto n = names.find(k.first);
        out.push_back({n == names.end() ? std::string() : *n->second, {k, d}});
    }
    uint64_t done = 0;
    for (auto &[name, e] : out) {
        ar_corrupted_item item{};
        item.name = name.c_str();
        item.name_len = static_cast<uint32_t>(name.size());
        item.item_id = e.first.first;
        item.stream_id = e.first.second;
        item.stream_sz = e.second.size;
        item.first_slice_id = e.second.first;
        item.last_slice_id = e.second.last;
        if ((rc = cb(ctx, a, &item)) != 0)
            return rc;
        check_report(opts->progress, ++done, out.size());
    }
    return 0;
}

}  // extern "C"

// ---- space usage ----------------------------------------------------------

namespace {

// Kinds of used extents, in the top byte of their value.
enum UsedKind : uint64_t { kUsedHeader = 1, kUsedTable = 2, kUsedTree = 3, kUsedSegment = 4 };
constexpr unsigned kUsedKindShift = 56;
constexpr uint64_t kUsedIdMask = (1ull << kUsedKindShift) - 1;

uint64_t used_value(UsedKind kind, uint64_t id)
{
    return uint64_t{kind} << kUsedKindShift | (id & kUsedIdMask);
}

struct Span {
    uint64_t start, len;
    bool used;
    uint64_t value;  // used: its description; unused: its commit
    uint64_t end() const { return start + len; }
};

// What the last commit names: used extents and the unused-extent map as
// stored, with the summary's counters.
struct SpaceMap {
    std::vector<ar_used_ext> used;
    std::vector<Span> unused;
    bool has_summary = false;
    uint64_t stored_unused = 0, stored_dealloc = 0;
    uint64_t sum_unused = 0, sum_dealloc = 0;
    // Pages of each data volume (volume 1 first) that a commit accounts
    // for: every one is used or unused, as on volume 0 up to its header.
    std::vector<uint64_t> data_volume_pages;
    // What a writer that died or failed before its commit left, which the
    // next writer takes back: pages past the committed end of the last
    // data volume (first, count).
    std::pair<uint64_t, uint64_t> uncommitted_tail{};
};

// Data volume v's size in pages, a partial last page counted.
int volume_pages(archive *a, uint32_t v, uint64_t *pages)
{
    ar_io_file *f = nullptr;
    uint64_t size = 0;
    if (int rc = vol_file(a, v, &f))
        return rc;
    if (int rc = f->get_file_size(f, &size, &a->io_error); rc < 0)
        return io_fail(a, rc, "volume size");
    *pages = (size + kPage - 1) / kPage;
    return 0;
}

// The pages of every data volume that the check covers.  The last one ends
// where the newest commit's names end: past it, as past volume 0's loaded
// header, no commit wrote.
int gather_volume_sizes(archive *a, SpaceMap &m)
{
    for (uint32_t v = 1; v < a->st.volumes; v++) {
        uint64_t pages = 0, end = 0;
        if (int rc = volume_pages(a, v, &pages))
            return rc;
        if (v + 1 == a->st.volumes) {
            // A damaged page map knows no end: the volume is checked whole.
            const int rc = committed_end(a, v, &end);
            if (rc < 0)
                return rc;
            if (rc == 0 && end < pages) {
                m.uncommitted_tail = {uint64_t{v} << kVolShift | end, pages - end};
                pages = end;
            }
        }
        m.data_volume_pages.push_back(pages);
    }
    return 0;
}

// Says what an uncommitted writer left in data volumes and volume files
// past the count: no fault, but what the files hold beyond the archive.
void say_uncommitted(const archive *a, const SpaceMap &m)
{
    // A directory that only appends keeps both past every next writer.
    const char *stays = "it stays (the directory only appends)";
    const bool kept = a->dir && (a->dir->flags & AR_IO_DIR_APPEND_ONLY);
    // Past an older commit than the newest, whose commit did not load, they
    // may be that commit's, which no writer takes.
    const uint64_t newer = a->newer_damage.seq;
    if (auto [p, n] = m.uncommitted_tail; n && newer)
        vrx_log(2, "%s: volume %" PRIu64 " pages %" PRIu64 "..%" PRIu64 " lie past commit %" PRIu64
                   ": commit %" PRIu64 ", which does not load, may name them; they stay",
                a->path.c_str(), p >> kVolShift, p & kLocalPageMask, (p & kLocalPageMask) + n - 1, a->hdr.seq, newer);
    else if (n)
        vrx_log(2, "%s: volume %" PRIu64 " pages %" PRIu64 "..%" PRIu64 " were left by an uncommitted writer: %s",
                a->path.c_str(), p >> kVolShift, p & kLocalPageMask, (p & kLocalPageMask) + n - 1,
                kept ? stays : "the next writer cuts them");
    // Only a handle on the volume its name opened knows that name's volumes.
    if (!a->dir || !a->own_file)
        return;
    for (const std::string &name : leftover_volumes(a->dir, a->name.c_str(), a->st.volumes))
        if (newer)
            vrx_log(2, "%s: volume file '%s' lies past the %u volumes commit %" PRIu64 " counts: commit %" PRIu64
                       ", which does not load, may count it; it stays",
                    a->path.c_str(), name.c_str(), a->st.volumes, a->hdr.seq, newer);
        else
            vrx_log(2, "%s: volume file '%s' (past the %u volumes counted) was left by an uncommitted writer: %s",
                    a->path.c_str(), name.c_str(), a->st.volumes, kept ? stays : "the next writer removes it");
}

// The extents the loaded commit uses (its header and tree table, the tree
// runs, the segments), by first page.
int gather_used(archive *a, std::vector<ar_used_ext> &used)
{
    if (a->have_header) {
        used.push_back({a->hdr.self_off / kPage, 1, used_value(kUsedHeader, a->hdr.seq)});
        if (a->hdr.meta_pages)
            used.push_back({a->hdr.meta_page, a->hdr.meta_pages, used_value(kUsedTable, a->hdr.seq)});
    }
    for (unsigned t = 0; t < kTrees; t++)
        for (size_t l = 0; l < a->trees[t].levels.size(); l++) {
            const Level &lv = a->trees[t].levels[l];
            if (lv.pages())
                used.push_back({lv.first, lv.pages(), used_value(kUsedTree, uint64_t{t} << 32 | (l + 2))});
        }
    bool bad = false;
    // An archive of an older format holds its segments whole since the
    // open, which checked their records in that format's layout.
    if (a->maps_in_memory)
        for (auto &[id, g] : a->st.segs)
            used.push_back({g.page, g.npages, used_value(kUsedSegment, id)});
    int rc = a->maps_in_memory ? 0 : scan_tree(a, kTreeSegment, [&](std::string_view k, auto v) {
        Segment g;
        if (bad || !v)
            return;
        if (!decode_segment(a, k, *v, g)) {
            bad = true;
            return;
        }
        used.push_back({g.page, g.npages, used_value(kUsedSegment, key_id(k))});
    });
    if (rc)
        return rc;
    if (bad)
        return fail(a, AR_EINCONSISTENT, "validate_space_usage", "record of the segment map is damaged");
    std::sort(used.begin(), used.end(), [](const ar_used_ext &x, const ar_used_ext &y) { return x.start < y.start; });
    return 0;
}

int gather_space(archive *a, SpaceMap &m)
{
    int rc = gather_used(a, m.used);
    if (rc)
        return rc;
    lsm_tree *map = archive_get_lsm(a, kTreeUnused);
    lsm_umap_iter it;
    if ((rc = lsm_umap_iter_init_ex(map, &it, 0, ~0ull, 0)) != 0)
        return rc;
    for (rc = lsm_umap_lookup_ge_in_range(&it, 0); rc > 0; rc = lsm_umap_lookup_next_in_range(&it)) {
        m.unused.push_back({it.ext.start, it.ext.len, false, it.ext.commit_seq});
        (it.ext.deallocated ? m.sum_dealloc : m.sum_unused) += it.ext.len * kPage;
    }
    lsm_umap_iter_release(&it);
    if (rc < 0)
        return rc;
    std::optional<std::string> rec;
    if ((rc = tree_get(a, kTreeUnused, kUmapSummary, rec)) != 0)
        return rc;
    if (rec) {
        Reader r(reinterpret_cast<const uint8_t *>(rec->data()), rec->size());
        r.u64();
        m.stored_unused = r.u64();
        m.stored_dealloc = r.u64();
        if (!r.ok() || !r.done())
            return fail(a, AR_EINCONSISTENT, "validate_space_usage", "unused extent summary is damaged");
        m.has_summary = true;
    }
    return gather_volume_sizes(a, m);
}

struct SpaceFaults {
    bool counters = false;
    size_t used_overlaps = 0;  // used pages named twice: nothing to mend them with
    std::vector<std::pair<uint64_t, uint64_t>> claimed;  // unused pages that are used: first, count
    std::vector<std::pair<uint64_t, uint64_t>> lost;     // pages neither used nor unused
    bool any() const { return counters || used_overlaps || !claimed.empty() || !lost.empty(); }
};

void describe_span(char *buf, size_t size, const Span &s)
{
    if (s.used)
        used_describe(buf, size, s.value);
    else
        std::snprintf(buf, size, "\"unused\": true");
}

SpaceFaults space_faults(const archive *a, const SpaceMap &m)
{
    SpaceFaults f;
    const char *path = a->path.c_str();
    if (m.has_summary && (m.stored_unused != m.sum_unused || m.stored_dealloc != m.sum_dealloc)) {
        f.counters = true;
        vrx_log(0, "%s: space counters: unused %" PRIu64 " stored, %" PRIu64 " in the unused-extent map; "
                   "deallocated %" PRIu64 " stored, %" PRIu64 " in the map",
                path, m.stored_unused, m.sum_unused, m.stored_dealloc, m.sum_dealloc);
    }
    std::vector<Span> all = m.unused;
    for (const ar_used_ext &u : m.used)
        all.push_back({u.start, u.len, true, u.value});
    std::sort(all.begin(), all.end(), [](const Span &x, const Span &y) { return x.start < y.start; });
    // Pages of each volume that a commit must account for: volume 0 up to
    // its header, each data volume whole but the last up to its committed
    // end; none in append mode, which keeps no reusable space.
    const bool reusable = a->have_header && !a->hdr.append_only;
    std::vector<std::pair<uint64_t, uint64_t>> volumes;  // first page, end
    if (reusable) {
        volumes.emplace_back(0, a->hdr.self_off / kPage + 1);
        for (size_t v = 0; v < m.data_volume_pages.size(); v++) {
            const uint64_t first = uint64_t{v + 1} << kVolShift;
            volumes.emplace_back(first, first + m.data_volume_pages[v]);
        }
    }
    auto neither = [&](uint64_t from, uint64_t to) {
        f.lost.emplace_back(from, to - from);
        if (const uint64_t vol = from >> kVolShift)
            vrx_log(0, "%s: volume %" PRIu64 " pages %" PRIu64 "..%" PRIu64 " are neither used nor unused", path, vol,
                    from & kLocalPageMask, (to - 1) & kLocalPageMask);
        else
            vrx_log(0, "%s: pages %" PRIu64 "..%" PRIu64 " are neither used nor unused", path, from, to - 1);
    };
    for (auto [first, end] : volumes) {
        uint64_t covered = first;
        auto from = std::lower_bound(all.begin(), all.end(), first,
                                     [](const Span &x, uint64_t p) { return x.start < p; });
        for (auto s = from; s != all.end() && s->start < end; ++s) {
            if (s->start > covered)
                neither(covered, s->start);
            covered = std::max(covered, s->end());
        }
        if (covered < end)
            neither(covered, end);
    }
    // The extent reaching furthest so far, against each next one.
    const Span *reach = nullptr;
    for (const Span &s : all) {
        if (reach && s.start < reach->end()) {
            char x[48], y[48];
            describe_span(x, sizeof x, *reach);
            describe_span(y, sizeof y, s);
            vrx_log(0, "%s: pages %" PRIu64 "..%" PRIu64 " of {%s} are also in {%s}", path, s.start,
                    std::min(s.end(), reach->end()) - 1, y, x);
            if (reach->used && s.used)
                f.used_overlaps++;
            else
                f.claimed.emplace_back(s.start, std::min(s.end(), reach->end()) - s.start);
        }
        if (!reach || s.end() > reach->end())
            reach = &s;
    }
    return f;
}

// Takes pages [p, p + n) out of a map of extents by first page.
template <class Map, class Len>
void carve(Map &map, uint64_t p, uint64_t n, Len len)
{
    auto it = map.upper_bound(p);
    if (it != map.begin())
        --it;
    while (it != map.end() && it->first < p + n) {
        const uint64_t s = it->first, e = s + len(it->second);
        if (e <= p) {
            ++it;
            continue;
        }
        auto v = it->second;
        it = map.erase(it);
        if (s < p) {
            auto head = v;
            len(head) = p - s;
            map.emplace(s, head);
        }
        if (e > p + n) {
            auto tail = v;
            len(tail) = e - (p + n);
            it = map.emplace(p + n, tail).first;
            break;
        }
    }
}

}  // namespace

namespace qln {

// Which pages the unused-extent map held for the two headers before the
// loaded commit is not known any more: every page the commit does not use
// is held as freed by it, reusable once commit K + 2 is durable.  Volume 0
// is covered up to the header (what follows it no commit wrote: see
// reclaim_stale_tail), each data volume to its end, which no writer then
// cuts back.  An append-only archive keeps no reusable space.
int rebuild_unused(archive *a)
{
    std::vector<ar_used_ext> used;
    if (int rc = gather_used(a, used))
        return rc;
    State &st = a->st;
    st.free_pages.clear();
    st.held_pages.clear();
    st.unused_skew = st.dealloc_skew = 0;
    uint64_t held = 0;
    if (!a->hdr.append_only) {
        std::vector<std::pair<uint64_t, uint64_t>> volumes{{0, a->hdr.self_off / kPage}};  // first page, end
        for (uint32_t v = 1; v < st.volumes; v++) {
            uint64_t pages = 0;
            if (int rc = volume_pages(a, v, &pages))
                return rc;
            const uint64_t first = uint64_t{v} << kVolShift;
            volumes.emplace_back(first, first + pages);
        }
        for (auto [first, end] : volumes) {
            uint64_t covered = first;
            auto hold = [&](uint64_t to) {
                if (to > covered) {
                    st.held_pages[covered] = {to - covered, a->hdr.seq};
                    held += to - covered;
                }
            };
            auto u = std::lower_bound(used.begin(), used.end(), first,
                                      [](const ar_used_ext &x, uint64_t p) { return x.start < p; });
            for (; u != used.end() && u->start < end; ++u) {
                hold(u->start);
                covered = std::max(covered, u->start + u->len);
            }
            hold(end);
        }
    }
    vrx_log(1, "archive %s: the unused-extent map of commit %llu did not load (%s): rebuilt from what the commit "
               "uses, its other %llu pages held until commit %llu",
            a->path.c_str(), static_cast<unsigned long long>(a->hdr.seq), a->umap_damage.c_str(),
            static_cast<unsigned long long>(held), static_cast<unsigned long long>(a->hdr.seq + 2));
    a->umap_damage.clear();
    return 0;
}

}  // namespace qln

extern "C" {

size_t used_describe(char *buf, size_t size, uint64_t value)
{
    if (!buf || !size)
        return 0;
    const uint64_t id = value & kUsedIdMask;
    int n = 0;
    switch (value >> kUsedKindShift) {
    case kUsedHeader:
        n = std::snprintf(buf, size, "\"header\": %" PRIu64, id);
        break;
    case kUsedTable:
        n = std::snprintf(buf, size, "\"tree_table\": %" PRIu64, id);
        break;
    case kUsedTree:
        n = (id >> 32) < kTrees ? std::snprintf(buf, size, "\"tree\": \"%s\", \"level\": %u", kTreeNames[id >> 32],
                                                static_cast<unsigned>(id & 0xFFFFFFFF))
                                : 0;
        break;
    case kUsedSegment:
        n = std::snprintf(buf, size, "\"segment\": %" PRIu64, id);
        break;
    default:
        break;
    }
    if (n <= 0) {
        buf[0] = '\0';
        return 0;
    }
    return std::min(static_cast<size_t>(n), size - 1);
}

int archive_validate_space_usage(archive *a, const ar_space_usage_opts *opts)
{
    if (!a || !opts)
        return AR_EINVAL;
    if (int rc = check_open(a))
        return rc;
    if (int rc = check_needs_key(a, "validate_space_usage"))
        return rc;
    SpaceMap m;
    if (int rc = gather_space(a, m))
        return rc;
    say_uncommitted(a, m);
    const SpaceFaults f = space_faults(a, m);
    if (!f.any())
        return 0;
    int rc = fail(a, AR_EINCONSISTENT, "validate_space_usage", "the space usage does not match the unused-extent map");
    if (opts->report) {
        const ar_used_map used{m.used.data(), m.used.size()};
        if (int r = opts->report(a, &used))
            return r;
    }
    return rc;
}

int archive_fix_space_usage(archive *a)
{
    if (!a)
        return AR_EINVAL;
    if (int rc = check_writable(a))
        return rc;
    if (int rc = check_needs_key(a, "fix_space_usage"))
        return rc;
    if (a->hdr.append_only || a->append_only)
        return fail(a, AR_ENOTSUP, "fix_space_usage", "an archive in append mode keeps no reusable space");
    // The state in memory is the stored one once committed.
    if (int rc = commit(a))
        return rc;
    SpaceMap m;
    if (int rc = gather_space(a, m))
        return rc;
    SpaceFaults f = space_faults(a, m);
    if (!f.any())
        return 0;
    if (f.used_overlaps)
        return fail(a, AR_EINCONSISTENT, "fix_space_usage", "%zu used extents share pages", f.used_overlaps);
    State &st = a->st;
    for (auto &[p, n] : f.claimed) {
        vrx_log(2, "%s: pages %" PRIu64 "..%" PRIu64 " are used: no longer unused", a->path.c_str(), p, p + n - 1);
        carve(st.free_pages, p, n, [](FreeExt &x) -> uint64_t & { return x.n; });
        carve(st.held_pages, p, n, [](std::pair<uint64_t, uint64_t> &x) -> uint64_t & { return x.first; });
    }
    for (auto &[p, n] : f.lost) {
        vrx_log(2, "%s: pages %" PRIu64 "..%" PRIu64 " are unused", a->path.c_str(), p, p + n - 1);
        add_free(st.free_pages, p, n);
    }
    st.unused_skew = st.dealloc_skew = 0;
    a->dirty = true;
    if (int rc = commit(a))
        return rc;
    // What was committed must pass the check; if it does not, the commit
    // machinery and the map disagree, which no repair here can mend.
    m = SpaceMap{};
    if (int rc = gather_space(a, m))
        return rc;
    if (space_faults(a, m).any())
        return fail(a, AR_EINCONSISTENT, "fix_space_usage", "the space usage still does not match after the repair");
    return 0;
}

}  // extern "C"

// ---- orphans --------------------------------------------------------------

namespace {

struct Orphans {
    std::map<uint64_t, uint64_t> items;  // item id -> its extents
    std::vector<uint64_t> segs;
    bool any() const { return !items.empty() || !segs.empty(); }
};

int find_orphans(archive *a, Orphans &o)
{
    if (int rc = load_all_names(a))
        return rc;
    // A deleted name version removes its item from the view: it carries it
    // no more than a name that is gone.
    std::set<uint64_t> named;
    for (auto &[name, vers] : a->st.names)
        for (auto &[sl, nv] : vers)
            if (!nv.deleted)
                named.insert(nv.item_id);
    std::map<uint64_t, uint64_t> refs;
    int rc = for_each_item(a, [&](uint64_t id, const Versions &vers) {
        uint64_t n = 0;
        for_each_extent(vers, [&](const Extent &e) {
            refs[e.seg]++;
            n++;
        });
        if (!named.count(id))
            o.items[id] = n;
    });
    if (rc)
        return rc;
    if ((rc = load_all_segs(a)) != 0)
        return rc;
    for (auto &[id, g] : a->st.segs)
        if (!refs.count(id))
            o.segs.push_back(id);
    return 0;
}

}  // namespace

extern "C" {

int archive_validate_orphan_exts(int level, archive *a)
{
    if (!a)
        return AR_EINVAL;
    if (int rc = check_open(a))
        return rc;
    if (int rc = check_needs_key(a, "validate_orphan_exts"))
        return rc;
    Orphans o;
    if (int rc = find_orphans(a, o))
        return rc;
    for (auto &[id, n] : o.items)
        vrx_log(level, "%s: item %" PRIu64 ": %" PRIu64 " extents, no name carries it", a->path.c_str(), id, n);
    for (uint64_t id : o.segs)
        vrx_log(level, "%s: segment %" PRIu64 ": no extent names it", a->path.c_str(), id);
    if (!o.any())
        return 0;
    return fail(a, AR_EINCONSISTENT, "validate_orphan_exts", "%zu orphan items, %zu orphan segments", o.items.size(),
                o.segs.size());
}

int archive_clean_orphan_segments(archive *a)
{
    if (!a)
        return AR_EINVAL;
    if (int rc = check_writable(a))
        return rc;
    if (int rc = check_needs_key(a, "clean_orphan"))
        return rc;
    if (int rc = commit(a))
        return rc;
    Orphans o;
    if (int rc = find_orphans(a, o))
        return rc;
    if (!o.any())
        return 0;
    // Every item in memory: the commit writes the data map whole and counts
    // every segment's references afresh, which drops the segments no extent
    // names any more.
    if (int rc = load_all_items(a))
        return rc;
    for (auto &[id, n] : o.items) {
        auto it = a->st.contents.find(id);
        if (it == a->st.contents.end())
            continue;
        vrx_log(2, "%s: removing orphan item %" PRIu64, a->path.c_str(), id);
        for (auto &[sl, c] : it->second)
            drop_pending_of(a, c);
        a->st.contents.erase(it);
    }
    // The slices' user sizes counted the orphans' streams.  The commit
    // writes every tree whole and takes the sizes as they are set here.
    std::map<uint32_t, uint64_t> bad;
    if (!o.items.empty())
        if (int rc = user_size_mismatches(a, bad))
            return rc;
    for (auto &[id, n] : bad)
        a->st.slices[id].rec.user_size = n;
    for (uint64_t id : o.segs) {
        vrx_log(2, "%s: removing orphan segment %" PRIu64, a->path.c_str(), id);
        a->st.unref_segs.insert(id);
        a->dirty_segs.insert(id);
    }
    a->all_dirty = true;
    a->dirty = true;
    return commit(a);
}

}  // extern "C"

namespace qln {

int edit_extents(archive *a, const std::function<ExtentEdit(Extent &)> &edit)
{
    if (int rc = load_all_items(a))
        return rc;
    for (auto &[id, vers] : a->st.contents) {
        bool changed = false;
        for (auto &[sl, c] : vers)
            for (auto &[sid, sd] : c.streams)
                for (auto it = sd.ext.begin(); it != sd.ext.end();) {
                    const ExtentEdit e = edit(it->second);
                    changed = changed || e != ExtentEdit::keep;
                    it = e == ExtentEdit::drop ? sd.ext.erase(it) : std::next(it);
                }
        if (changed)
            mark_item(a, id);
    }
    return 0;
}

int segments_to_holes(archive *a, const std::set<uint64_t> &gone)
{
    if (int rc = edit_extents(a, [&](Extent &e) { return gone.count(e.seg) ? ExtentEdit::drop : ExtentEdit::keep; }))
        return rc;
    for (uint64_t id : gone) {
        vrx_log(2, "%s: removing segment %" PRIu64, a->path.c_str(), id);
        a->st.unref_segs.insert(id);
        a->dirty_segs.insert(id);
    }
    a->dirty = true;
    return 0;
}

}  // namespace qln
