// Container analysis: how the inner file's extents use the outer archive's
// segments, and the space usage of the outer and of the inner archive.
#include <algorithm>
#include <cstdio>

#include "archive_io_utils.h"
#include "cmd_handlers.h"

namespace {

// Segment lengths that the format allows; the histogram has an entry for
// each (entry 0 counts the invisible extents).
constexpr uint32_t kSegLenMax = 524288;
constexpr uint32_t kPendingMax = 20480;
constexpr uint64_t kIdMask = (uint64_t{1} << 56) - 1;
// A page carries 4088 of its 4096 bytes as payload. kPagesMax is what fits in the 8 bits above the
// 56-bit id in a pending entry; the longest allowed segment, 524288 bytes plus the header, takes
// 129 pages.
constexpr uint32_t kPageSize = 4096, kPagePayload = 4088, kSegHeader = 36, kPagesMax = 255;

// The one segment, used only in part, that extents are still being added to; seg_changed books it
// and sets it back to zero.
struct partial_seg {
    uint64_t id;   // 0: none pending
    uint64_t pos;  // where its first extent starts in it
    uint32_t len;
    uint32_t used;
};

// Plain data, zero-filled in one allocation: the histogram alone is 4 MiB.
struct analysis {
    archive *outer;
    partial_seg partial;
    uint64_t whole_bytes, whole_nr;
    uint64_t invisible_bytes;
    // An invisible extent counts twice, in entry 0 and under its length, so print_chunks starts at
    // entry 1.
    uint64_t hist[kSegLenMax + 1];
    uint64_t partial_nr, partial_wasted, partial_used;
    uint64_t pending[kPendingMax];  // pages << 56 | segment id
    uint32_t pending_nr;
    // equal, smaller and bigger compare the pages a segment has on disk with the pages its length
    // calls for.
    uint64_t errors, not_found, equal, smaller, bigger, stored_pages, referenced_pages;
    // Extents whose lengths, segment or sums cannot be: the data map is damaged.
    uint64_t damaged;
    // Length of the segment looked up last: consecutive extents often share one.
    uint64_t len_seg_id;
    uint32_t len_seg_raw;
    lsm_tree *segments;
};

unsigned long long ull(uint64_t v)
{
    return static_cast<unsigned long long>(v);
}

double pct(uint64_t part, uint64_t whole)
{
    return whole ? static_cast<double>(part) * 100.0 / static_cast<double>(whole) : 0.0;
}

// Counts and logs only. Callers drop the extent or segment and go on, so one bad entry does not
// hide the rest; the count turns into AR_EINCONSISTENT after the walk.
void damaged(analysis &c, const char *what, uint64_t seg_id, uint64_t len)
{
    c.damaged++;
    vrx_log(1, "ar#%u: damaged data map: %s (segment %llu, length %llu)", id_of(c.outer), what, ull(seg_id), ull(len));
}

bool pack_cmp(uint64_t a, uint64_t b)
{
    return (a & kIdMask) < (b & kIdMask);
}

// Compares each queued segment with what the segment map says is stored, in ascending order of id,
// then empties the batch. add_seg calls it on a full batch, and the end of the walk once more for
// the remainder.
void analyze_segs(analysis &c)
{
    if (c.pending_nr > 1)
        std::sort(c.pending, c.pending + c.pending_nr, pack_cmp);
    for (uint32_t i = 0; i < c.pending_nr; i++) {
        const uint64_t pages = c.pending[i] >> 56;
        lsm_segment_info g{};
        int rc = lsm_segment_find(c.segments, c.pending[i] & kIdMask, &g);
        if (rc < 0) {
            c.errors++;
        } else if (rc == 0) {
            c.not_found++;
        } else {
            const uint64_t stored = g.size / kPageSize;
            c.stored_pages += stored;
            c.referenced_pages += pages;
            if (stored == pages)
                c.equal++;
            else if (stored < pages)
                c.smaller++;
            else
                c.bigger++;
        }
    }
    c.pending_nr = 0;
}

void add_seg(uint32_t len, uint64_t seg_id, analysis &c)
{
    // Rounds up, header included: 4052 bytes plus 36 fill one page exactly, 4053 need two.
    const uint64_t pages = (uint64_t{len} + kSegHeader + kPagePayload - 1) / kPagePayload;
    if (pages > kPagesMax || seg_id > kIdMask) {
        damaged(c, "segment reference out of range", seg_id, len);
        return;
    }
    // There is a free slot on entry, because the flush below runs as soon as the last one is
    // taken.
    c.pending[c.pending_nr++] = pages << 56 | seg_id;
    if (c.pending_nr == kPendingMax)
        analyze_segs(c);
}

// Books the pending segment: with length 100 and 30 used, 30 go to partial_used and 70 to
// partial_wasted. Callers check first that one is pending.
void seg_changed(analysis &c)
{
    partial_seg &p = c.partial;
    if (p.used >= p.len) {
        damaged(c, "partial segment used beyond its length", p.id, p.used);
    } else {
        vrx_log(8, "ar#%u: partial ext %llu:%u:%llu used %u (%.2f%%)", id_of(c.outer), ull(p.pos), p.len, ull(p.id),
                p.used, pct(p.used, p.len));
        c.partial_used += p.used;
        c.partial_nr++;
        c.partial_wasted += p.len - p.used;
        c.hist[p.len]++;
        add_seg(p.len, p.id, c);
    }
    // Cleared on both paths, or the next extent could be added to a segment already booked.
    p = partial_seg{};
}

// Runs from inside the lookups of the walk, through it.invisible_cb. The extent's whole length
// counts as wasted and is taken as the length of its segment; an extent without a segment is
// logged but not counted.
int invisible_cb(const lsm_dmap_ext *ext, uint64_t seg_id, void *ctx)
{
    auto &c = *static_cast<analysis *>(ctx);
    vrx_log(8, "ar#%u: invisible ext %llu:%u:%llu", id_of(c.outer), ull(ext->start),
            static_cast<unsigned>(ext->end - ext->start), ull(seg_id));
    if (!seg_id)
        return 0;
    // Unsigned, so an end below its start becomes a huge length and fails the check that follows,
    // as in add_extent.
    const uint64_t len = ext->end - ext->start;
    if (len < 1 || len > kSegLenMax) {
        damaged(c, "invisible extent length out of range", seg_id, len);
        return 0;
    }
    c.hist[0]++;
    c.invisible_bytes += len;
    c.hist[len]++;
    add_seg(static_cast<uint32_t>(len), seg_id, c);
    return 0;
}

// The stored length of the extent's segment; the extent's own when the
// segment map cannot say (the batched lookups count that).
uint64_t seg_len(analysis &c, uint64_t seg_id, uint64_t ext_len)
{
    // The walk skips extents with id 0, so the zeroed cache cannot match before it is filled.
    if (seg_id == c.len_seg_id)
        return c.len_seg_raw;
    lsm_segment_info g{};
    // Missing and failed lookups both fall back and are not cached. The extent then normally
    // passes for a whole segment and is queued, and analyze_segs counts the miss or the error.
    if (lsm_segment_find(c.segments, seg_id, &g) < 1)
        return ext_len;
    c.len_seg_id = seg_id;
    c.len_seg_raw = g.raw;
    return g.raw;
}

// Sorts an extent by comparing its length with its segment's. Equal lengths make it whole;
// otherwise it starts or extends the pending partial segment. With a segment of 100, extents of 30
// and 20 leave it pending with 50 used. A whole extent of another segment in between does not
// close it.
void add_extent(analysis &c, const lsm_dmap_ext &e, const lsm_dmap_ext_info &info)
{
    const uint64_t seg = info.seg_id;
    const uint64_t len = e.end - e.start;
    const uint64_t seg_bytes = seg_len(c, seg, len);
    // These limits also keep the hist index in bounds and the 32-bit casts below exact.
    if (len < 1 || len > kSegLenMax || seg_bytes < 1 || seg_bytes > kSegLenMax) {
        damaged(c, "extent or segment length out of range", seg, std::max(len, seg_bytes));
        return;
    }
    const auto l = static_cast<uint32_t>(len), s = static_cast<uint32_t>(seg_bytes);
    if (s == l) {
        if (c.partial.id == seg) {
            damaged(c, "whole extent of a partly used segment", seg, l);
            return;
        }
        c.whole_bytes += l;
        c.whole_nr++;
        c.hist[s]++;
        add_seg(s, seg, c);
    } else if (c.partial.id == seg) {
        // Caps the sum instead of letting it wrap: with s 100 and used 70, an l of 40 exceeds the
        // 30 left, so used becomes 100, which seg_changed counts as damage.
        if (l > s - std::min(c.partial.used, s))
            c.partial.used = s;  // seg_changed finds it damaged
        else
            c.partial.used += l;
    } else {
        if (c.partial.id)
            seg_changed(c);
        c.partial = partial_seg{seg, extent_in_segment(e, info), s, l};
    }
}

void print_chunks(const analysis &c)
{
    std::printf("\"chunks\": [");
    unsigned n = 0;
    for (uint32_t j = 1; j <= kSegLenMax; j++) {
        if (!c.hist[j])
            continue;
        std::printf("%s[%u, %llu]", n == 0 ? "" : n % 8 == 0 ? ",\n  " : ", ", j, ull(c.hist[j]));
        n++;
    }
    std::printf("],\n");
}

void print_segments(const analysis &c, uint64_t item_size)
{
    // total is used plus wasted. A partial segment is split between the two, and the bytes printed
    // for it are the wasted part only. total_p is relative to the item's size, while used_p and
    // wasted_p are relative to total.
    const uint64_t total = c.whole_bytes + c.invisible_bytes + c.partial_wasted + c.partial_used;
    const uint64_t used = c.whole_bytes + c.partial_used;
    const uint64_t wasted = c.invisible_bytes + c.partial_wasted;
    std::printf("\"segments\": {\n  \"total_bytes\": %llu,\n  \"total_human\": \"%s\",\n  \"total_p\": \"%.2f%%\",\n"
                "  \"total_nr\": %llu,\n  \"used_bytes\": %llu,\n  \"used_human\": \"%s\",\n  \"used_p\": \"%.2f%%\",\n"
                "  \"normal\": {\n      \"nr\": %llu,\n      \"bytes\": %llu,\n      \"bytes_human\": \"%s\",\n"
                "      \"percent\": \"%.2f%%\"\n  },\n"
                "  \"partial\": {\n      \"nr\": %llu,\n      \"bytes\": %llu,\n      \"bytes_human\": \"%s\",\n"
                "      \"percent\": \"%.2f%%\"\n  },\n"
                "  \"invisible\": {\n      \"nr\": %llu,\n      \"bytes\": %llu,\n      \"bytes_human\": \"%s\",\n"
                "      \"percent\": \"%.2f%%\"\n  },\n"
                "  \"wasted_bytes\": %llu,\n  \"wasted_human\": \"%s\",\n  \"wasted_p\": \"%.2f%%\"",
                ull(total), human_bytes(total), pct(total, item_size), ull(c.hist[0] + c.whole_nr + c.partial_nr),
                ull(used), human_bytes(used), pct(used, total), ull(c.whole_nr), ull(c.whole_bytes),
                human_bytes(c.whole_bytes), pct(c.whole_bytes, total), ull(c.partial_nr), ull(c.partial_wasted),
                human_bytes(c.partial_wasted), pct(c.partial_wasted, total), ull(c.hist[0]), ull(c.invisible_bytes),
                human_bytes(c.invisible_bytes), pct(c.invisible_bytes, total), ull(wasted), human_bytes(wasted),
                pct(wasted, total));
    if (c.not_found || c.errors)
        std::printf(",\n  \"error\": \"unreliable segment_map results: missing=%llu errors=%llu\"", ull(c.not_found),
                    ull(c.errors));
    if (c.damaged)
        std::printf(",\n  \"damaged\": %llu", ull(c.damaged));
    const uint64_t ondisk = c.stored_pages * kPageSize;
    const uint64_t compared = c.equal + c.bigger + c.smaller;
    std::printf(",\n  \"ondisk\": {\n");
    std::printf("    \"bytes\": %llu", ull(ondisk));
    std::printf(",\n    \"human\": \"%s\"", human_bytes(ondisk));
    std::printf(",\n    \"percent\": \"%.2f%%\"", pct(ondisk, total));
    std::printf(",\n    \"equal\": %llu,\n    \"equal_p\": \"%.2f%%\",\n    \"bigger\": %llu,\n"
                "    \"bigger_p\": \"%.2f%%\",\n    \"smaller\": %llu,\n    \"smaller_p\": \"%.2f%%\"",
                ull(c.equal), pct(c.equal, compared), ull(c.bigger), pct(c.bigger, compared), ull(c.smaller),
                pct(c.smaller, compared));
    std::printf("\n  }\n},\n");
}

// Prints "chunks" and "segments"; AR_EINCONSISTENT when the data map holds
// extents that cannot be (counted, never trusted).
int analyze_container_data_map(ar_io_file *file, analysis &c)
{
    archive *outer = ar_container_get_archive(file);
    const ar_container_info *item = ar_container_get_info(file);
    // The slice being written, else the newest one: the view the file reads.
    uint32_t slice = ar_slice_current_id(outer);
    ar_slice last{};
    if (!slice) {
        if (int rc = last_slice(outer, &last); rc < 0)
            return rc;
        slice = last.id;
    }
    vrx_log(2, "ar#%u: analyzing item %llu in %u slice", id_of(outer), ull(item->item_id), slice);
    lsm_dmap_iter it;
    int rc = lsm_dmap_iter_init(archive_get_lsm(outer, 1), &it, item->item_id, 0, slice);
    if (rc == 0) {
        it.invisible_cb = invisible_cb;
        it.cb_ctx = &c;
        // Positive means an extent, 0 the end, negative an error. Extents without a segment are
        // skipped, which leaves id 0 free to mean none in the partial segment and in the length
        // cache.
        for (rc = lsm_dmap_lookup(&it, 0); rc > 0; rc = lsm_dmap_lookup_next(&it))
            if (it.info.seg_id)
                add_extent(c, it.ext, it.info);
        lsm_dmap_iter_release(&it);
    }
    // Order matters: booking the last partial segment can queue one more lookup, and the flush has
    // to come before the printing, which reads its counters.
    if (c.partial.id)
        seg_changed(c);
    analyze_segs(c);
    print_chunks(c);
    print_segments(c, item->size);
    // Checked after printing, so the JSON still gets its members from the part that was read; a
    // walk error outranks damage.
    if (rc < 0) {
        vrx_log(0, "ar#%u: data map walk of item %llu failed: %d %s", id_of(outer), ull(item->item_id), rc,
                ar_strerror(rc));
        return rc;
    }
    if (c.damaged) {
        vrx_log(0, "ar#%u: data map of item %llu holds %llu damaged extents", id_of(outer), ull(item->item_id),
                ull(c.damaged));
        return AR_EINCONSISTENT;
    }
    return 0;
}

void space_usage_print(const char *name, const ar_space_usage &u)
{
    std::printf("\"%s\": {\n  \"data\": %llu,\n  \"data_human\": \"%s\",\n  \"data_p\": \"%.2f%%\",\n"
                "  \"metadata\": %llu,\n  \"metadata_human\": \"%s\",\n  \"metadata_p\": \"%.2f%%\",\n"
                "  \"unused\": %llu,\n  \"unused_human\": \"%s\",\n  \"unused_p\": \"%.2f%%\",\n"
                "  \"deallocated\": %llu,\n  \"deallocated_human\": \"%s\",\n  \"deallocated_p\": \"%.2f%%\",\n"
                "  \"compr_size\": %llu,\n  \"compr_size_human\": \"%s\",\n  \"total\": %llu,\n"
                "  \"total_human\": \"%s\"\n}",
                name, ull(u.data), human_bytes(u.data), pct(u.data, u.total), ull(u.metadata), human_bytes(u.metadata),
                pct(u.metadata, u.total), ull(u.unused), human_bytes(u.unused), pct(u.unused, u.total),
                ull(u.deallocated), human_bytes(u.deallocated), pct(u.deallocated, u.total), ull(u.compressed),
                human_bytes(u.compressed), ull(u.total), human_bytes(u.total));
}

}  // namespace

int cmd_container_info(archive_cmd *)
{
    if (int rc = archive_trees_readable())
        return rc;
    const bool nimbus = is_nimbus_dir(&main_storage_options);
    const ar_container_desc desc{nimbus ? "zolt.nimbus.0" : "zolt.nfs.0", "Corvane Backup Gateway", "qlf", 3};
    ar_io_file *file = nullptr;
    int rc = ar_container_file_open(main_archive, 0, &desc, &file);
    if (rc)
        return rc;
    ar_space_usage outer{};
    // Read before anything is printed, so a failure up to here leaves no half-written object on
    // stdout.
    if ((rc = space_usage_of(main_archive, &outer))) {
        file->close(file, nullptr);
        return rc;
    }
    uint64_t size = 0;
    ar_error err{};
    file->get_file_size(file, &size, &err);
    ar_error_fini(&err);
    const char *name = archive_get_name(main_archive);
    char *escaped = archive_json_escape_string(name, std::strlen(name));
    std::printf("{\n\"name\": \"%s\",\n\"size\": %llu,\n\"size_human\": \"%s\",\n", escaped ? escaped : "", ull(size),
                human_bytes(size));
    vrx_free(escaped);

    // On the heap because of its size, and zeroed because the counters, the pending id and the
    // cached id rely on starting at 0.
    auto *c = static_cast<analysis *>(vrx_zmalloc(sizeof(analysis)));
    c->outer = main_archive;
    c->segments = archive_get_lsm(main_archive, 2);
    // Kept apart from rc, so that a failed analysis does not stop the space usage from being
    // reported.
    const int analysis_rc = analyze_container_data_map(file, *c);
    vrx_free(c);

    space_usage_print("external", outer);
    archive *inner = archive_alloc();
    rc = archive_open_single_file(inner, file, -1, 0);  // takes the file over, opened or not
    ar_space_usage u{};
    if (rc == 0 && (rc = space_usage_of(inner, &u)) != 0) {
        vrx_log(0, "ar#%u: the inner archive's space usage cannot be read: %d %s", id_of(main_archive), rc,
                ar_strerror(rc));
        archive_close(inner, nullptr);
    } else if (rc == 0) {
        // The comma comes only when the internal block follows, so the object does not end in a
        // stray one if the inner archive fails.
        std::printf(",\n");
        space_usage_print("internal", u);
        archive_close(inner, nullptr);
    } else {
        vrx_log(0, "ar#%u: the inner archive does not open: %d %s", id_of(main_archive), rc, ar_strerror(rc));
    }
    archive_free(inner);
    std::printf("\n}\n");
    std::fflush(stdout);
    return analysis_rc ? analysis_rc : rc;
}
