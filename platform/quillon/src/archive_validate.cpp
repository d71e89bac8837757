// Validation of an open archive: the pages and records of its tree runs,
// and the stored bytes of its segments.
#include <cinttypes>

#include "archive_checks.hpp"

using namespace qln;

namespace {

// Pages walked between two progress reports.
constexpr uint64_t kReportPages = 4096;

// Supplies the callback that lsm_visit_pgs insists on. The walk does the page checks itself, and
// returning 0 keeps it going.
int count_page(const lsm_page *, void *ctx)
{
    ++*static_cast<uint64_t *>(ctx);
    return 0;
}

// The tree levels the commit's table names, read without the key (the
// table is not sealed; only the leaves' records are).
int table_levels(archive *a, std::array<Tree, kTrees> &trees)
{
    const HeaderInfo &h = a->hdr;
    std::vector<uint8_t> page(kPage);
    if (h.meta_pages != 1)
        return fail(a, AR_EINCONSISTENT, "validate_trees", "commit %" PRIu64 " names no tree table", h.seq);
    if (int rc = io_read_pages(a, page.data(), 1, h.meta_page))
        return rc;
    PageHdr ph;
    std::memcpy(&ph, page.data(), sizeof ph);
    // The tag holds the low 32 bits of the commit number, so an intact table page left by another
    // commit is refused as well.
    if (!page_check(page.data(), kKindIndex) || ph.tag != static_cast<uint32_t>(h.seq) || ph.payload_len != h.meta_len)
        return fail(a, AR_EINCONSISTENT, "validate_trees", "tree table page %" PRIu64 " is damaged", h.meta_page);
    // The reader is held to one page's payload, whatever length the header gives.
    Reader r(page.data() + kPageHdr, std::min<uint64_t>(h.meta_len, kPayload));
    const uint32_t version = r.u32();
    // The table's own version decides how many trees it lists; the remaining ones keep no levels.
    for (int i = 0; i < trees_of(version); i++) {
        Tree &t = trees[static_cast<size_t>(i)];
        uint8_t n = r.u8();
        if (n > kMaxLevels)
            return fail(a, AR_EINCONSISTENT, "validate_trees", "too many levels in the tree table");
        for (uint8_t i = 0; i < n && r.ok(); i++) {
            Level lv;
            lv.root = r.u64(), lv.dirs = r.u32(), lv.leaves = r.u32(), lv.first = r.u64(), lv.bytes = r.u64();
            lv.records = r.u64(), lv.seq = r.u64();
            // A run needs at least one leaf, must start in volume 0, end before the table page and
            // have its root last. A run of 11 pages from page 100 must have root 110 and a table
            // page no lower than 111.
            if (lv.leaves == 0 || (lv.first >> kVolShift) != 0 || lv.first + lv.pages() > h.meta_page ||
                lv.root != lv.first + lv.pages() - 1)
                return fail(a, AR_EINCONSISTENT, "validate_trees", "level record out of bounds");
            t.levels.push_back(lv);
        }
    }
    // Bytes left over after the last tree count as malformed, just like a table that ends early.
    return r.ok() && r.done() ? 0 : fail(a, AR_EINCONSISTENT, "validate_trees", "malformed tree table");
}

// For the span of a page walk without the key: the table's levels in
// place and the handle treated as open.  The records stay out of reach.
class KeylessWalk {
public:
    // Takes effect only on a locked handle; on an unlocked one start and the destructor do
    // nothing.
    explicit KeylessWalk(archive *a) : a_(a), on_(a->locked) {}
    ~KeylessWalk()
    {
        // Puts the handle back on every way out of the caller, early returns included.
        if (on_) {
            a_->trees = std::move(saved_);
            a_->locked = true;
        }
    }
    // A copy would restore the handle a second time, from levels already moved away.
    KeylessWalk(const KeylessWalk &) = delete;
    KeylessWalk &operator=(const KeylessWalk &) = delete;
    int start()
    {
        if (!on_)
            return 0;
        std::array<Tree, kTrees> trees;
        if (int rc = table_levels(a_, trees)) {
            // Nothing has been swapped yet, so the destructor must not overwrite the handle's
            // trees with the empty saved_.
            on_ = false;
            return rc;
        }
        saved_ = std::move(a_->trees);
        a_->trees = std::move(trees);
        a_->locked = false;
        return 0;
    }
    bool keyless() const { return on_; }

private:
    archive *a_;
    bool on_;
    std::array<Tree, kTrees> saved_;
};

void report(ar_progress *p, uint64_t done, uint64_t total)
{
    if (!p)
        return;
    p->total = total;
    ar_progress_report(p, done);
}

}  // namespace

namespace qln {

// Fills buf with the whole segment, header page first. A caller may reuse one buffer over many
// segments, as it is resized each time. kind, when given, tells a failed read from a record that
// contradicts itself.
int read_segment_pages(archive *a, uint64_t id, const Segment &g, std::vector<uint8_t> &buf, SegFault *kind)
{
    if (kind)
        *kind = SegFault::none;
    // Checked before the read because npages sets both the buffer size and the read length, and
    // inspect_segment relies on the pages covering the stored bytes.
    if (g.npages < 1 || g.npages != seg_pages(g.stored)) {
        if (kind)
            *kind = SegFault::other;
        return fail(a, AR_EINCONSISTENT, "validate_segments", "segment %" PRIu64 " has %u pages for %u bytes", id,
                    g.npages, g.stored);
    }
    buf.resize(uint64_t{g.npages} * kPage);
    int rc = io_read_pages(a, buf.data(), g.npages, g.page);
    if (rc && kind)
        *kind = ar_error_is_io(rc) ? SegFault::io : SegFault::other;
    return rc;
}

// Works on memory alone and reports nothing, leaving the message to segment_fault. pages must hold
// all the pages of the segment.
SegVerdict inspect_segment(uint64_t id, const Segment &g, const uint8_t *pages)
{
    SegHead sh;
    std::memcpy(&sh, pages + kPageHdr, sizeof sh);
    if (!page_check(pages, kKindData))
        return SegVerdict::head_damaged;
    // Equal lengths also bound the checksum below: sh.stored comes from the disk, and only
    // g.stored is known to fit the buffer.
    if (sh.id != id || sh.stored != g.stored)
        return SegVerdict::other_segment;
    // The payload starts on the second page; the first holds only the header.
    if (crc32c(0, pages + kPage, sh.stored) != sh.crc)
        return SegVerdict::payload_damaged;
    return SegVerdict::ok;
}

// Turns a verdict into an error code and message. Both kinds of damage count as crc, while a sound
// header that belongs elsewhere counts as other.
int segment_fault(archive *a, uint64_t id, const Segment &g, SegVerdict v, SegFault *kind)
{
    if (kind)
        *kind = v == SegVerdict::ok ? SegFault::none : v == SegVerdict::other_segment ? SegFault::other : SegFault::crc;
    // A page number carries its volume in the upper bits: local page 3 of volume 2 is reported as
    // volume 2, offset 3 times kPage.
    const uint64_t vol = g.page >> kVolShift, off = (g.page & kLocalPageMask) * kPage;
    switch (v) {
    case SegVerdict::ok:
        return 0;
    case SegVerdict::head_damaged:
        return fail(a, AR_EINCONSISTENT, "validate_segments",
                    "segment %" PRIu64 " header page at volume %" PRIu64 " offset %" PRIu64 " is damaged", id, vol,
                    off);
    case SegVerdict::other_segment:
        return fail(a, AR_EINCONSISTENT, "validate_segments",
                    "segment %" PRIu64 " header page at volume %" PRIu64 " offset %" PRIu64 " names another segment",
                    id, vol, off);
    case SegVerdict::payload_damaged:
        break;
    }
    return fail(a, AR_EINCONSISTENT, "validate_segments",
                "segment %" PRIu64 " at volume %" PRIu64 " offset %" PRIu64 ": stored bytes fail their checksum", id,
                vol, off);
}

// If the read fails, kind keeps what read_segment_pages put there; otherwise the verdict sets it.
int check_segment(archive *a, uint64_t id, const Segment &g, std::vector<uint8_t> &buf, SegFault *kind)
{
    if (int rc = read_segment_pages(a, id, g, buf, kind))
        return rc;
    return segment_fault(a, id, g, inspect_segment(id, g, buf.data()), kind);
}

}  // namespace qln

extern "C" {

// Walks every level of every tree and returns the first fault found, or 0. A cancel ends it at
// once with its own code. On a locked handle it needs no_password and then checks pages only, not
// records.
int archive_validate_trees(int level, archive *a, const ar_validate_opts *opts)
{
    if (!a || !opts)
        return AR_EINVAL;
    // Tests only that the archive is opened, so that a locked one gets as far as the password rule
    // below.
    if (!a->opened)
        return AR_EINVAL;
    if (a->locked && !opts->no_password)
        return fail(a, AR_EPASSWORD, "validate_trees", "the archive is encrypted: its key is needed for the records");
    KeylessWalk keyless(a);
    if (int rc = keyless.start())
        return rc;
    // Summed after start, which on a locked handle is what puts the levels in place.
    uint64_t total = 0;
    for (const Tree &t : a->trees)
        for (const Level &lv : t.levels)
            total += lv.pages();
    Faults faults(a, level, opts->stop_on_error != 0);
    // The trees of the newest commit, which did not load, are no less a
    // fault for the open having gone on from an older one.
    if (int rc = check_newest_loaded(a, "validate_trees"))
        if (faults.add(rc, "newest commit"))
            return faults.first();
    uint64_t done = 0;
    for (int t = 0; t < kTrees; t++) {
        lsm_tree handle{a, t};
        // A copy: reading may not move the levels, but nothing here relies on it.
        std::vector<Level> levels = a->trees[static_cast<size_t>(t)].levels;
        for (size_t i = 0; i < levels.size(); i++) {
            if (int rc = check_cancel(a))
                return rc;
            const Level &lv = levels[i];
            uint64_t pages = 0;
            // Starting at the level's root makes the walk also fail when some pages of the run
            // cannot be reached.
            int rc = lsm_visit_pgs(&handle, static_cast<unsigned>(LSM_FIRST_LEVEL + i), lv.root, count_page, &pages);
            // Records are parsed (opened when sealed) only with the key.
            if (!rc && !keyless.keyless() && !a->maps_in_memory)
                rc = scan_run(a, t, lv, [](std::string_view, std::optional<std::string_view>) {});
            if (rc) {
                char what[96];
                std::snprintf(what, sizeof what, "%s level %zu", kTreeNames[t], LSM_FIRST_LEVEL + i);
                if (faults.add(rc, what))
                    return faults.first();
            }
            // A failed level counts in full too, so progress still ends at the total.
            done += lv.pages();
            report(opts->progress, done, total);
        }
    }
    if (faults.count())
        vrx_log(level, "%s: %" PRIu64 " tree runs failed validation", a->path.c_str(), faults.count());
    return faults.first();
}

// Checks the stored bytes of one slice's segments, or of all slices for AR_SLICE_LAST. The records
// are gathered first, which gives the progress total before any segment is read.
int archive_validate_segments(int level, archive *a, uint32_t slice_id, const ar_validate_opts *opts)
{
    if (!a || !opts)
        return AR_EINVAL;
    if (int rc = check_open(a))
        return rc;
    if (a->locked)
        return fail(a, AR_EPASSWORD, "validate_segments", "the archive is encrypted: its key is needed");
    std::vector<Segment> segs;
    std::vector<uint64_t> ids;
    // The scan callback returns nothing and cannot stop the scan, so it leaves a flag. One bad
    // record ends validation before any segment is read, even if only another slice was asked for.
    bool bad_record = false;
    int rc = scan_tree(a, kTreeSegment, [&](std::string_view k, std::optional<std::string_view> v) {
        Segment g;
        if (!v || !decode_segment(a, k, *v, g)) {
            bad_record = true;
            return;
        }
        if (slice_id != AR_SLICE_LAST && g.slice != slice_id)
            return;
        segs.push_back(g);
        // Kept in step with segs: the same position in both describes one segment.
        ids.push_back(key_id(k));
    });
    if (!rc && bad_record)
        rc = fail(a, AR_EINCONSISTENT, "validate_segments", "a segment record does not decode");
    if (rc)
        return rc;
    uint64_t total = 0;
    for (const Segment &g : segs)
        total += g.npages;
    Faults faults(a, level, opts->stop_on_error != 0);
    std::vector<uint8_t> buf;
    uint64_t done = 0, next_report = kReportPages;
    for (size_t i = 0; i < segs.size(); i++) {
        if ((rc = check_cancel(a)) != 0)
            return rc;
        const Segment &g = segs[i];
        rc = check_segment(a, ids[i], g, buf);
        if (rc) {
            char what[64];
            std::snprintf(what, sizeof what, "segment %" PRIu64, ids[i]);
            if (faults.add(rc, what))
                return faults.first();
        }
        done += g.npages;
        // Reports come at segment ends. With segments of 1000 pages the first comes at 5000, which
        // moves the next threshold to 9096, so the second comes at 10000.
        if (done >= next_report) {
            report(opts->progress, done, total);
            next_report = done + kReportPages;
        }
    }
    if (faults.count())
        vrx_log(level, "%s: %" PRIu64 " segments failed validation", a->path.c_str(), faults.count());
    // Brings progress to the full total, as the last pages may have stayed below the next
    // threshold.
    report(opts->progress, total, total);
    return faults.first();
}

}  // extern "C"
