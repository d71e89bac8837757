// Dumps of the archive's maps as stored: the data map, the dedup map, and
// the sequential map of items' extents in the order their data lies in the
// archive.
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "cmd_handlers.h"
#include "common_opts.h"
#include "json_out.h"

namespace {

// The map's entries to the log, one line each; a segment's place is shown
// once for its run of entries.
int print_map(ar_sequential_map *map)
{
    ar_sequential_map_iter *it = nullptr;
    int rc = ar_sequential_map_iter_create(map, &it);
    if (rc) {
        vrx_log(0, "%s failed: %d %s", "ar_sequential_map_iter_create", rc, ar_strerror(rc));
        return rc;
    }
    // The iterator's settings are changed before the first extent is asked for, and both the first
    // and the next calls below work on this one iterator.
    it->opts[0] = 1;
    vrx_log(2, " %10s:%6s : %7s[%2s]fl %8s @ %10s + %s (%s)", "seg_offs", "seg_sz", "item_id", "s", "sz", "item_offs",
            "read_offs", "hole_sz");
    // step names the call whose result rc holds, so that the failure message after the loop names
    // the right one: the loop header switches it to the next call once the first advance is made.
    const char *step = "ar_sequential_map_iter_first";
    rc = ar_sequential_map_iter_first(it);
    bool first = true;
    ar_seq_extent prev{};
    // Where each stream's previous extent ended, until its last extent.
    std::map<std::pair<uint64_t, uint8_t>, uint64_t> ends;
    // The loop runs while rc is positive. Zero means the map is at its end and a negative value is
    // a failure; either one is what print_map returns.
    for (; rc > 0; rc = ar_sequential_map_iter_next(it), step = "ar_sequential_map_iter_next") {
        const ar_seq_extent &e = it->ext;
        const auto stream = std::make_pair(e.item_id, e.stream_id);
        // Extents of different streams are mixed in archive order, so the gap is measured per item
        // and stream, not against the previous line. After an extent of 4096 bytes at item offset
        // 0, one at 12288 finds prev_end 4096 and shows a hole of 8192. A stream not seen yet
        // counts from 0, and an extent that starts at or before prev_end gives 0 instead of
        // wrapping round.
        auto end = ends.find(stream);
        const uint64_t prev_end = end == ends.end() ? 0 : end->second;
        const unsigned long long hole = e.item_offs > prev_end ? e.item_offs - prev_end : 0;
        // Dropping finished streams keeps the map down to those still open, however many items are
        // printed.
        if (e.flags & (AR_SEQ_LAST | AR_SEQ_END))
            ends.erase(stream);
        else
            ends[stream] = e.item_offs + e.size;
        const char f = e.flags & AR_SEQ_FIRST ? 'f' : ' ';
        // AR_SEQ_END wins over AR_SEQ_LAST when both are set: the letter is then L, not l.
        const char l = e.flags & AR_SEQ_END ? 'L' : e.flags & AR_SEQ_LAST ? 'l' : ' ';
        // prev starts zeroed and would match a segment at offset 0, so the first flag is what
        // makes the first line show its segment.
        if (first || e.seg_offs != prev.seg_offs)
            vrx_log(2, "#%010llx:%06x : %7llu[%2x]%c%c %8u @ %10llu + %u (%llu)",
                    static_cast<unsigned long long>(e.seg_offs), e.seg_size, static_cast<unsigned long long>(e.item_id),
                    e.stream_id, f, l, e.size, static_cast<unsigned long long>(e.item_offs), e.read_offs, hole);
        else
            vrx_log(2, " %17s   %7llu[%2x]%c%c %8u @ %10llu + %u (%llu)", "",
                    static_cast<unsigned long long>(e.item_id), e.stream_id, f, l, e.size,
                    static_cast<unsigned long long>(e.item_offs), e.read_offs, hole);
        prev = e;
        first = false;
    }
    if (rc < 0)
        vrx_log(0, "%s failed: %d %s", step, rc, ar_strerror(rc));
    ar_sequential_map_iter_release(it);
    return rc;
}

// Looks the item up by name and slice and adds its info to the map for cmd->stream_id. A missing
// item is logged here with its name, while other errors go back to the caller unlogged. The info
// is set up before the query and freed on every path.
int add_item(ar_sequential_map *map, archive_cmd *cmd, const ar_name &name, uint32_t slice_id)
{
    ar_item_info info;
    ar_item_info_init(&info);
    int rc = archive_item_query_info(ar_sequential_map_get_ar(map), &name, slice_id, &info);
    if (rc == AR_ENOTFOUND)
        vrx_log(0, "vaultctl: item '%.*s' is not found", static_cast<int>(name.len), name.ptr);
    else if (rc >= 0)
        rc = ar_sequential_map_add_item(map, cmd->stream_id, &info, nullptr, nullptr);
    ar_item_info_free(&info);
    return rc;
}

struct dedup_dump {
    const char *sep = "";
};

// Callback for the walk over the dedup map. It works from the key alone: the short hash, then four
// bytes of locality. A key below AR_DEDUP_KEY bytes is refused before any of it is read.
int print_dedup_entry(const uint8_t *key, uint32_t klen, const uint8_t *, uint32_t, void *ctx)
{
    if (klen < AR_DEDUP_KEY)
        return AR_EINCONSISTENT;
    auto *d = static_cast<dedup_dump *>(ctx);
    char *short_hash = hex_encode(key, AR_DEDUP_SHORT_HASH);
    char *locality = hex_encode(key + AR_DEDUP_SHORT_HASH, 4);
    const uint8_t *l = key + AR_DEDUP_SHORT_HASH;
    // The same four bytes are shown as hex and as a big-endian number: 00 00 01 02 prints as
    // 00000102 and as 258. The first byte is made unsigned before its shift, since 0x80 or more
    // shifted by 24 does not fit an int.
    std::printf("%s{\"short_hash\": \"%s\", \"locality_raw\": \"%s\", \"locality_id\": %u}", d->sep, short_hash,
                locality, static_cast<unsigned>(l[0]) << 24 | l[1] << 16 | l[2] << 8 | l[3]);
    vrx_free(short_hash);
    vrx_free(locality);
    d->sep = ",\n";
    return 0;
}

// State of one --dump-data-map.
struct dmap_dump {
    bool first = true;
    bool raw = false;
    // missing counts extents whose segment id has no entry, lookup_failures those whose lookup
    // returned an error. Neither stops the dump; cmd_dump_data_map turns them into its result at
    // the end.
    uint64_t missing = 0;
    uint64_t lookup_failures = 0;
    int first_error = 0;
    // The last segment found, valid once have_prev is set. It saves repeated lookups and is what
    // the seq flag is judged against. An extent whose segment is missing or fails to load leaves
    // it unchanged.
    bool have_prev = false;
    uint64_t prev_id = 0;
    lsm_segment_info prev{};
    // The line's text from "hole" to "in_seg_offs" for the prev segment:
    // the extents of small items share a segment for thousands of lines.
    TextPiece seg_text;
    // From "start" to "wr_seq" for the last extent's start, end and slice:
    // small items of one size share it too.
    bool have_range = false;
    uint64_t range_start = 0, range_end = 0;
    uint32_t range_slice = 0;
    TextPiece range_text;
    lsm_tree *segments = nullptr;
    JsonOut out;
};

// Must run after prev and prev_id have been replaced, because the text is built from them. The
// offset inside the segment and the seq flag stay out of the text, since they can differ between
// extents of one segment.
void set_seg_text(dmap_dump &d)
{
    d.seg_text.set([&d](JsonOut::Span &w) {
        w.s(", \"hole\": 0, \"seg_id\": ").u(d.prev_id).s(", \"seg_offs\": ").u(d.prev.offs);
        w.s(", \"seg_sz\": ").u(d.prev.size).s(", \"in_seg_offs\": ");
    });
}

// Returns the kept text and rebuilds it when start, end or slice differs from the last extent's.
// An extent from 4096 to 12288 gives a len of 8192. The text stops at the wr_seq label, so the
// caller must write that number next.
const TextPiece &range_text(dmap_dump &d, const lsm_dmap_ext &e)
{
    if (!d.have_range || e.start != d.range_start || e.end != d.range_end || e.slice_id != d.range_slice) {
        d.range_text.set([&e](JsonOut::Span &w) {
            w.s(", \"start\": ").u(e.start).s(", \"end\": ").u(e.end);
            w.s(", \"len\": ").u(static_cast<uint32_t>(e.end - e.start)).s(", \"slice_id\": ").u(e.slice_id);
            w.s(", \"wr_seq\": ");
        });
        d.have_range = true;
        d.range_start = e.start;
        d.range_end = e.end;
        d.range_slice = e.slice_id;
    }
    return d.range_text;
}

// Writes one JSON object for an extent: a hole when seg_id is 0, the segment's place when it is
// found, the bare ids in raw mode, or an error text. It returns 0 even when the segment lookup
// fails, so that the dump goes on and the counters in d carry the failure.
int dmap_dump_extent(const lsm_dmap_ext &e, const lsm_dmap_ext_info &i, dmap_dump &d)
{
    const bool first = d.first;
    d.first = false;
    uint32_t in_seg = 0;
    lsm_segment_info g{};
    // rc is the state of the segment lookup: positive for found, 0 for missing, negative for
    // failed. It starts at 1 so that holes and raw dumps, which look nothing up, do not reach the
    // error texts.
    int rc = 1;
    bool seq = false;
    if (i.seg_id != 0)
        in_seg = extent_in_segment(e, i);
    if (i.seg_id != 0 && !d.raw) {
        // Extents in a row often share a segment (small items are packed):
        // it is looked up once.
        rc = d.have_prev && d.prev_id == i.seg_id ? (g = d.prev, 1) : lsm_segment_find(d.segments, i.seg_id, &g);
        if (rc == 0) {
            d.missing++;
        } else if (rc < 0) {
            d.lookup_failures++;
            if (!d.first_error)
                d.first_error = rc;
        } else {
            // Contiguous with the previous segment: the same one, or the next on disk.
            seq = d.have_prev && ((g.offs == d.prev.offs && g.size == d.prev.size) ||
                                  g.offs == d.prev.offs + d.prev.size);
            // seq has to be settled before prev is replaced here, or a new segment would be
            // compared with itself. With the previous segment at 8192 and 4096 bytes long, one at
            // 12288 gets seq 1 and one at 16384 gets 0. The first segment found has nothing before
            // it and gets 0.
            if (!d.have_prev || d.prev_id != i.seg_id) {
                d.prev = g;
                d.prev_id = i.seg_id;
                set_seg_text(d);
            }
            d.have_prev = true;
        }
    }
    // The line's literals, two pieces and at most six numbers of 20 digits.
    JsonOut::Span w = d.out.span(512);
    // Each literal is copied at its own constant size.
    if (first)
        w.s("\n{\"item_id\": ");
    else
        w.s(",\n{\"item_id\": ");
    w.u(e.item_id).s(range_text(d, e)).u(i.wr_seq);
    if (i.seg_id == 0) {
        w.s(", \"hole\": 1}");
    } else if (rc > 0 && !d.raw) {
        // seg_text fits this extent here: either its segment id equals prev_id, or the block above
        // has just rebuilt the text.
        w.s(d.seg_text).u(in_seg);
        if (seq)
            w.s(", \"seq\": 1}");
        else
            w.s(", \"seq\": 0}");
    } else {
        // After a failed lookup the object is left open behind seg_id; its closing brace comes
        // with the error text below.
        w.s(", \"hole\": 0, \"seg_id\": ").u(i.seg_id);
        if (d.raw)
            w.s(", \"in_seg_offs\": ").u(in_seg).s("}");
        else if (rc == 0)
            w.s(", \"error\": \"segment not found\"}");
    }
    d.out.end(w);
    // The length of the ar_strerror text is not part of the room reckoned for the span, so this
    // goes through d.out after the span has ended.
    if (i.seg_id != 0 && !d.raw && rc < 0)
        d.out.s(", \"error\": \"segment lookup failed: ").i(rc).s(" ").s(ar_strerror(rc)).s("\"}");
    return 0;
}

// Gives the iterator the slices from 0 up to the wanted one, or that slice alone when just its
// changes are asked for. The result is 0 at the end of the extents or the negative lookup error,
// and the iterator is released in both cases.
int dmap_dump_visible(uint32_t slice, uint64_t item_id, uint32_t stream_id, bool changes_only, dmap_dump &d)
{
    lsm_dmap_iter it;
    int rc = lsm_dmap_iter_init(archive_get_lsm(main_archive, 1), &it, item_id, changes_only ? slice : 0, slice);
    if (rc)
        return rc;
    it.stream_id = stream_id;
    for (rc = lsm_dmap_lookup(&it, 0); rc > 0; rc = lsm_dmap_lookup_next(&it))
        dmap_dump_extent(it.ext, it.info, d);
    lsm_dmap_iter_release(&it);
    return rc;
}

// Decodes one stored record for lsm_walk. The key comes first: 0 lets the value be decoded as
// well, 1 marks a record without an extent, and other results are returned as errors.
int dump_dmap_record(const uint8_t *key, uint32_t klen, const uint8_t *val, uint32_t vlen, void *ctx)
{
    lsm_dmap_ext e;
    lsm_dmap_ext_info i;
    int rc = lsm_key2dmap_ext(key, klen, &e);
    if (rc == 1)
        return 0;  // a version's record of its streams
    if (rc == 0)
        rc = lsm_val2dmap_ext_info(val, vlen, &e, &i);
    return rc ? rc : dmap_dump_extent(e, i, *static_cast<dmap_dump *>(ctx));
}

// Chooses the walk by what was given. Without a slice it dumps the records as stored, for the
// whole tree or for the item in num. With a slice it dumps what that slice shows of the item in
// num, or of the streams of the items listed. A num of 0 stands for no item given.
int dump_data_map(archive_cmd *cmd, dmap_dump &d)
{
    if (cmd->slice_id == no_slice_id) {
        if (!cmd->num)
            return lsm_walk(archive_get_lsm(main_archive, 1), dump_dmap_record, &d);
        lsm_dmap_iter it;
        int rc = lsm_dmap_iter_init(archive_get_lsm(main_archive, 1), &it, cmd->num, 0, 0);
        if (rc)
            return rc;
        for (rc = lsm_dmap_lookup_raw(&it, cmd->num, 0); rc > 0; rc = lsm_dmap_lookup_next(&it))
            dmap_dump_extent(it.ext, it.info, d);
        lsm_dmap_iter_release(&it);
        return rc;
    }
    if (cmd->num)
        return dmap_dump_visible(cmd->slice_id, cmd->num, LSM_DMAP_ALL_STREAMS, cmd->show_changes, d);
    ar_item_list_req req{};
    req.first_slice = req.last_slice = cmd->slice_id;
    req.flags = static_cast<uint8_t>((cmd->show_changes ? AR_LIST_SHOW_CHANGES : 0) |
                                     (cmd->show_deleted ? AR_LIST_SHOW_DELETED : 0) |
                                     (cmd->show_incomplete ? AR_LIST_SHOW_INCOMPLETE : 0));
    int rc = ar_item_list_start(main_archive, &req);
    for (; rc > 0; rc = ar_item_list_next(&req)) {
        for (const rb_node *n = rb_first(&req.entry.streams); n && rc > 0; n = rb_next(n)) {
            const auto *s = rb_entry(n, const ar_item_list_stream, node);
            // A stream's error is moved into rc, which ends the inner loop, and the break below
            // leaves before ar_item_list_next could overwrite it. Other results leave rc alone,
            // since it still holds the state of the listing.
            if (int r = dmap_dump_visible(cmd->slice_id, s->item_id, s->stream_id, cmd->show_changes, d); r < 0)
                rc = r;
        }
        if (rc < 0)
            break;
    }
    ar_item_list_release(&req);
    return rc < 0 ? rc : 0;
}

}  // namespace

int cmd_dump_data_map(archive_cmd *cmd)
{
    if (int rc = archive_trees_readable())
        return rc;
    dmap_dump d;
    d.raw = cmd->raw;
    d.segments = archive_get_lsm(main_archive, 2);
    std::printf("[");
    int rc = dump_data_map(cmd, d);
    // The entries go through d.out but the brackets through printf, so the gathered text has to be
    // put out before the closing bracket.
    d.out.put();
    std::printf("]\n");
    std::fflush(stdout);
    // A walk that went well still fails when segments could not be resolved: with the first lookup
    // error, or with AR_EMISMATCH when they were merely missing. An error of the walk itself is
    // kept.
    if (rc >= 0 && (d.missing || d.lookup_failures))
        rc = d.first_error ? d.first_error : AR_EMISMATCH;
    if (rc < 0)
        vrx_log(0, "vaultctl: dump data map error %d; missing segments=%llu; lookup failures=%llu", rc,
                static_cast<unsigned long long>(d.missing), static_cast<unsigned long long>(d.lookup_failures));
    return rc < 0 ? rc : 0;
}

namespace {

// ctx is the address of the separator held by cmd_dump_links. It is empty before the first link
// and a comma after it, so no comma is left over at either end.
int print_link(const uint8_t *key, uint32_t klen, const uint8_t *, uint32_t, void *ctx)
{
    lsm_link_key k;
    if (int rc = lsm_key2link_key(key, klen, &k))
        return rc;
    auto *sep = static_cast<const char **>(ctx);
    char *name = archive_json_escape_string(k.name, k.name_len);
    std::printf("%s{\"slice_id\": %u, \"item_id\": %llu, \"name\": \"%s\"}", *sep, k.slice_id,
                static_cast<unsigned long long>(k.item_id), name ? name : "");
    vrx_free(name);
    *sep = ",\n";
    return 0;
}

}  // namespace

int cmd_dump_links(archive_cmd *)
{
    if (int rc = archive_trees_readable())
        return rc;
    const char *sep = "";
    std::printf("{\"links\": [");
    lsm_tree *map = archive_get_lsm(main_archive, 3);
    // Without this tree the result is AR_EINVAL, yet the array is still closed and the output
    // reads {"links": []}.
    int rc = map ? lsm_walk(map, print_link, &sep) : AR_EINVAL;
    std::printf("]}\n");
    std::fflush(stdout);
    return rc;
}

int cmd_dump_dedup_map(archive_cmd *)
{
    if (int rc = archive_trees_readable())
        return rc;
    lsm_tree *map = archive_get_lsm(main_archive, 5);
    dedup_dump d;
    std::printf("[");
    int rc = map ? lsm_walk(map, print_dedup_entry, &d) : AR_EINVAL;
    std::printf("]\n");
    std::fflush(stdout);
    return rc;
}

namespace {

// Page numbers carry the volume from this bit up: extents of later volumes
// lie past volume 0's bytes by construction.
constexpr unsigned kVolumeShift = 40;

// Prints the extents and adds their bytes to the caller's totals: deallocated extents to one,
// those neither deallocated nor deleted to the other. An extent that is deleted but not
// deallocated is printed and counted in neither.
int umap_walk(archive *a, uint64_t first, uint64_t last, bool show_deleted, uint64_t *deallocated, uint64_t *unused)
{
    lsm_umap_iter it;
    int rc = lsm_umap_iter_init_ex(archive_get_lsm(a, 6), &it, first, last, show_deleted ? LSM_UMAP_WITH_DELETED : 0);
    if (rc)
        return rc;
    const uint64_t size = archive_get_size(a);
    const char *sep = "";
    for (rc = lsm_umap_lookup_ge_in_range(&it, first); rc > 0; rc = lsm_umap_lookup_next_in_range(&it)) {
        const lsm_umap_ext &e = it.ext;
        const auto start = static_cast<unsigned long long>(e.start * kPageSize);
        // The end is exclusive: two pages from page 10 cover pages 10 and 11 and end at 12 *
        // kPageSize.
        const auto end = static_cast<unsigned long long>((e.start + e.len) * kPageSize);
        // Only volume 0 is measured against the archive size, and an extent may end exactly there.
        // Page numbers from 1 << 40 up shift to a nonzero volume and skip the test.
        if (!(e.start >> kVolumeShift) && end > size) {
            rc = AR_EINCONSISTENT;
            vrx_log(0, "umap: extent [%llu,%llu] spans over end of archive %llu, rc=%d", start, end,
                    static_cast<unsigned long long>(size), rc);
            break;
        }
        std::printf("%s\n{\"start\": %llu, \"end\":%llu, \"len\": %llu, \"commit_seq\": %llu, \"deleted\": %u, "
                    "\"deallocated\": %u}",
                    sep, start, end, static_cast<unsigned long long>(e.len * kPageSize),
                    static_cast<unsigned long long>(e.commit_seq), e.deleted, e.deallocated);
        sep = ",";
        if (e.deallocated)
            *deallocated += e.len * kPageSize;
        else if (!e.deleted)
            *unused += e.len * kPageSize;
    }
    lsm_umap_iter_release(&it);
    return rc < 0 ? rc : 0;
}

}  // namespace

int dump_unused(archive *a, uint64_t offset, uint64_t length, bool show_deleted)
{
    if (int rc = archive_trees_readable())
        return rc;
    uint64_t first = 0, last = lsm_umap_last_index(archive_get_lsm(a, 6));
    if (length) {
        first = offset / kPageSize;
        last = first + length / kPageSize;
    }
    uint64_t deallocated = 0, unused = 0;
    std::printf("[");
    int rc = umap_walk(a, first, last, show_deleted, &deallocated, &unused);
    std::printf("]\n");
    std::fflush(stdout);
    if (rc) {
        vrx_log(0, "umap: extent enumeration failed (err=%d)", rc);
        return rc;
    }
    // A partial walk cannot add up to the stored totals of the whole archive, so they are compared
    // after a full one alone.
    if (offset || length)
        return 0;
    ar_space_usage u{};
    if ((rc = space_usage_of(a, &u)))
        return rc;
    // Both totals are compared before returning, so one run logs both mismatches.
    if (u.deallocated != deallocated) {
        rc = AR_EINCONSISTENT;
        vrx_log(0, "umap: deallocated space mismatch (stored=%llu, calculated=%llu), rc=%d",
                static_cast<unsigned long long>(u.deallocated), static_cast<unsigned long long>(deallocated), rc);
    }
    if (u.unused != unused) {
        rc = AR_EINCONSISTENT;
        vrx_log(0, "umap: unused space mismatch (stored=%llu, calculated=%llu), rc=%d",
                static_cast<unsigned long long>(u.unused), static_cast<unsigned long long>(unused), rc);
    }
    return rc;
}

int cmd_dump_unused(archive_cmd *cmd)
{
    return dump_unused(main_archive, cmd->offset, cmd->length, cmd->show_deleted);
}

// Fills a sequential map first and prints it afterwards, since the order by place in the archive
// needs all the extents to be in. A name puts in that one item; without it, the items listed for
// the slice go in.
int cmd_dump_sequential(archive_cmd *cmd)
{
    ar_sequential_map *map = nullptr;
    int rc = ar_sequential_map_create(main_archive, common_options.temp_dir, &map, nullptr);
    if (rc)
        return rc;
    if (cmd->name) {
        rc = add_item(map, cmd, name_of(cmd->name), cmd->slice_id);
    } else {
        ar_item_list_req req{};
        req.first_slice = req.last_slice = cmd->slice_id;
        for (rc = ar_item_list_start(main_archive, &req); rc > 0; rc = ar_item_list_next(&req)) {
            // name points into req.entry, so it has to be used before the listing moves on. An
            // error breaks out before the advance, which keeps it in rc and skips the printing.
            const ar_name name{req.entry.name, req.entry.name_len};
            if ((rc = add_item(map, cmd, name, req.entry.slice_id)) < 0)
                break;
        }
        ar_item_list_release(&req);
    }
    if (rc >= 0)
        rc = print_map(map);
    ar_sequential_map_release(map, 0);
    return rc < 0 ? rc : 0;
}
