// Replication of a slice between archives, built on the item, stream and
// slice calls: the target writes what it receives through its own write
// path, so its dedup and its encryption apply as to any put.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "archive_engine.hpp"

using namespace qln;

namespace {

constexpr uint32_t copy_chunk = 1u << 20;
constexpr const char *origin = "slice_export";

bool zero_uuid(const uint8_t *u)
{
    return std::all_of(u, u + 16, [](uint8_t b) { return b == 0; });
}

// The live slice of `a` with that uuid, or null.
const SliceRec *slice_by_uuid(const archive *a, const uint8_t *uuid)
{
    for (auto &[id, s] : a->st.slices)
        if (!s.rec.deleted && std::memcmp(s.rec.uuid, uuid, 16) == 0)
            return &s;
    return nullptr;
}

int set_error(ar_error *err, int code, const char *fmt, uint32_t id)
{
    return ar_error_set(err, code, AR_ERROR_KIND_ARCHIVE, origin, nullptr, fmt, id);
}

struct item_closer {
    void operator()(ar_item *i) const { archive_item_close(i); }
};
struct stream_closer {
    void operator()(ar_stream *s) const { archive_stream_close(s); }
};
using item_ptr = std::unique_ptr<ar_item, item_closer>;
using stream_ptr = std::unique_ptr<ar_stream, stream_closer>;

// Copies one stream of `size` bytes (as the checked list gives it): data
// where the source has data, holes where it has holes (the target's earlier
// version may hold data there), then the size.
int copy_stream(ar_item *from, ar_item *to, uint32_t stream_id, uint64_t size, std::vector<uint8_t> &buf,
                ar_progress *progress, uint64_t *done, uint64_t *at)
{
    *at = 0;
    ar_stream *raw = nullptr;
    if (int rc = archive_item_get_read_stream(from, stream_id, &raw); rc < 0)
        return rc;
    stream_ptr in(raw);
    raw = nullptr;
    if (int rc = archive_item_get_write_stream(to, stream_id, &raw); rc < 0)
        return rc;
    stream_ptr out(raw);
    for (uint64_t off = 0; off < size; *at = off) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size - off, buf.size()));
        uint32_t count = 0;
        int rc = archive_stream_read(in.get(), off, buf.data(), want, &count);
        if (rc == AR_EHOLE) {
            if (!count || count > want)
                return AR_EINVAL;
            if ((rc = archive_stream_punch_hole(out.get(), off, count)))
                return rc;
        } else if (rc < 0) {
            return rc;
        } else {
            if (!count || count > want)
                return count ? AR_EINVAL : AR_EREAD;
            if ((rc = archive_stream_write(out.get(), off, buf.data(), count, 0)))
                return rc;
        }
        off += count;
        *done += count;
        if (progress)
            ar_progress_report(progress, *done);
    }
    if (int rc = archive_stream_truncate(out.get(), size))
        return rc;
    return archive_stream_close(out.release());
}

// The segment of the source item's stream that holds offset at: 0 when
// none does (a hole, or the item's record is out of reach).
uint64_t segment_at(archive *source, const ar_item_list_entry &e, uint32_t stream_id, uint64_t at)
{
    const Content *c = content_at(source, e.item_id, e.slice_id);
    auto s = c ? c->streams.find(stream_id) : decltype(c->streams.end()){};
    if (!c || s == c->streams.end())
        return 0;
    auto x = s->second.ext.upper_bound(at);
    if (x == s->second.ext.begin())
        return 0;
    --x;
    return at < x->first + x->second.len ? x->second.seg : 0;
}

// Names the source item (and the segment, when a read of one failed) in
// err, with the source's own detail of the failure when it has one.
int copy_failed(archive *source, const ar_item_list_entry &e, uint32_t stream_id, uint64_t at, int rc, ar_error *err)
{
    const ar_error *io = archive_get_io_error(source);
    const char *detail = io && io->code && io->text ? io->text : ar_strerror(rc);
    const uint64_t seg = segment_at(source, e, stream_id, at);
    char where[64] = "";
    if (seg)
        std::snprintf(where, sizeof where, ", segment %llu", static_cast<unsigned long long>(seg));
    ar_error_set(err, rc, AR_ERROR_KIND_ARCHIVE, origin, nullptr,
                 "source item '%.*s' (item %llu of slice %u) stream %u at offset %llu%s: %s",
                 static_cast<int>(std::min<size_t>(e.name_len, 1024)), e.name,
                 static_cast<unsigned long long>(e.item_id), e.slice_id, stream_id,
                 static_cast<unsigned long long>(at), where, detail);
    return rc;
}

int copy_item(archive *target, archive *source, const ar_item_list_entry &e, std::vector<uint8_t> &buf,
              ar_progress *progress, uint64_t *done, std::vector<NotaryCarry> &notarized, ar_error *err)
{
    const ar_name name{e.name, e.name_len};
    if (e.deleted) {
        int rc = archive_item_del(target, &name, false);
        return rc == AR_ENOTFOUND ? 0 : rc;
    }
    ar_item *raw = nullptr;
    if (int rc = archive_item_open_by_info(source, &e, &raw))
        return rc;
    item_ptr in(raw);
    raw = nullptr;
    if (int rc = archive_item_open(target, &name, e.type, AR_ITEM_OPEN_CREATE | AR_ITEM_OPEN_RDWR, &raw); rc < 0)
        return rc;
    item_ptr out(raw);
    for (rb_node *n = rb_first(&e.streams); n; n = rb_next(n)) {
        const auto *s = rb_entry(n, ar_item_list_stream, node);
        uint64_t at = 0;
        if (int rc = copy_stream(in.get(), out.get(), s->stream_id, s->size, buf, progress, done, &at))
            return copy_failed(source, e, s->stream_id, at, rc, err);
    }
    // The user value as the source's version holds it: a record that cannot
    // be read fails the copy rather than leave the value out.
    int rc = 0;
    const Content *c = content_at(source, e.item_id, e.slice_id, nullptr, &rc);
    if (rc)
        return rc;
    // The source is never the target (its slice's uuid would be there
    // already), so writing the target leaves c where it is.
    if (c && c->has_uval && !c->uval.empty())
        if ((rc = archive_item_set_user_value(out.get(), ar_buf{const_cast<char *>(c->uval.data()), c->uval.size()})))
            return rc;
    if (e.complete)
        if (int rc = archive_item_complete(out.get()))
            return rc;
    if (e.notary_item_id)
        notarized.push_back({e.item_id, e.slice_id, out->item_id});
    return archive_item_close(out.release());
}

// The items the slice added, changed or removed, in name order.
int copy_items(archive *target, archive *source, uint32_t slice_id, ar_progress *progress,
               std::vector<NotaryCarry> &notarized, ar_error *err)
{
    ar_item_list_req req{};
    req.first_slice = req.last_slice = slice_id;
    req.flags = AR_LIST_SHOW_CHANGES | AR_LIST_SHOW_DELETED | AR_LIST_SHOW_INCOMPLETE;
    // The list holds its entries; a first pass sizes the progress.
    int rc = ar_item_list_start(source, &req);
    if (progress) {
        uint64_t total = 0;
        ar_item_list_req sizing{};
        sizing.first_slice = sizing.last_slice = slice_id;
        sizing.flags = req.flags;
        int s = ar_item_list_start(source, &sizing);
        for (; s > 0; s = ar_item_list_next(&sizing))
            for (rb_node *n = rb_first(&sizing.entry.streams); n; n = rb_next(n))
                total += rb_entry(n, ar_item_list_stream, node)->size;
        ar_item_list_release(&sizing);
        progress->total = total;
        if (s < 0 && rc >= 0)
            rc = s;
    }
    std::vector<uint8_t> buf(copy_chunk);
    uint64_t done = 0;
    while (rc > 0) {
        if ((rc = check_cancel(target)))
            break;
        if ((rc = copy_item(target, source, req.entry, buf, progress, &done, notarized, err)))
            break;
        rc = ar_item_list_next(&req);
    }
    ar_item_list_release(&req);
    return rc;
}

}  // namespace

extern "C" {

int archive_slice_get_export_params(archive *target, archive *source, const uint8_t uuid[16],
                                    ar_slice_export_params *params, ar_error *err)
{
    if (!params || !uuid)
        return AR_EINVAL;
    if (int rc = check_open(target))
        return rc;
    if (int rc = check_open(source))
        return rc;
    if (int rc = archive_check_newest_commit(source, err))
        return rc;
    ar_progress *progress = params->progress;
    *params = ar_slice_export_params{};
    params->progress = progress;
    std::memcpy(params->uuid, uuid, 16);
    const SliceRec *s = slice_by_uuid(source, uuid);
    if (!s)
        return ar_error_set(err, AR_ENOTFOUND, AR_ERROR_KIND_ARCHIVE, origin, nullptr,
                            "no such slice in the source archive");
    if (!s->rec.ftime)
        return set_error(err, AR_EINVAL, "slice %u of the source archive is not finished", s->rec.id);
    if (s->parent) {
        // A base the state does not hold is a damaged slice record: what
        // the slice builds on cannot be said.
        auto base = source->st.slices.find(s->parent);
        if (base == source->st.slices.end())
            return ar_error_set(err, AR_EINCONSISTENT, AR_ERROR_KIND_ARCHIVE, origin, nullptr,
                                "slice %u of the source archive builds on slice %u, which it does not hold", s->rec.id,
                                s->parent);
        std::memcpy(params->base_uuid, base->second.rec.uuid, 16);
    }
    if (!zero_uuid(params->base_uuid)) {
        int rc = archive_slice_query_by_uuid(target, params->base_uuid, &params->parent);
        if (rc < 0)
            return rc;
        params->has_parent = rc > 0;
    }
    int rc = archive_slice_query_by_uuid(target, uuid, &params->target);
    if (rc < 0)
        return rc;
    params->has_target = rc > 0;
    if (archive_encr_get_alg(target) || archive_encr_get_alg(source))
        params->flags |= AR_EXPORT_REPACK;
    if (params->has_target && s->rec.type == AR_SLICE_DIFF)
        params->flags |= AR_EXPORT_REEXPORT_DIFF;
    return 0;
}

int archive_slice_export_ex(archive *target, archive *source, ar_slice_export_params *params, ar_error *err)
{
    if (!params)
        return AR_EINVAL;
    if (int rc = check_writable(target))
        return rc;
    if (int rc = check_open(source))
        return rc;
    // A copy of an older commit than the source's newest would pass for it.
    if (int rc = archive_check_newest_commit(source, err))
        return rc;
    const SliceRec *src = slice_by_uuid(source, params->uuid);
    if (!src || !src->rec.ftime)
        return ar_error_set(err, AR_ENOTFOUND, AR_ERROR_KIND_ARCHIVE, origin, nullptr,
                            "no such finished slice in the source archive");
    const ar_slice rec = src->rec;
    if (slice_by_uuid(target, params->uuid))
        return set_error(err, AR_EEXIST, "slice %u is already in the target archive", rec.id);
    if (target->st.current)
        return set_error(err, AR_EINVAL, "the target archive has an unfinished slice (%u)", target->st.current);
    // What the target would build the new slice on must be the slice's base.
    const bool based = !zero_uuid(params->base_uuid);
    if (rec.type != AR_SLICE_FULL && based) {
        const SliceRec *base = slice_by_uuid(target, params->base_uuid);
        uint32_t onto = 0;
        for (auto it = target->st.slices.rbegin(); it != target->st.slices.rend(); ++it)
            if (!it->second.rec.deleted && (rec.type == AR_SLICE_INC || it->second.rec.type == AR_SLICE_FULL)) {
                onto = it->first;
                break;
            }
        if (!base || target->st.chain_break || onto != base->rec.id)
            return set_error(err, AR_EINVAL, "the base of slice %u is not the last slice of its chain in the target",
                             rec.id);
    }
    if (rec.type != AR_SLICE_FULL && !based)
        if (int rc = archive_slice_start_chain(target, rec.type))
            return rc;
    // One commit at the end: a run killed part-way leaves the target at
    // its last commit, with no half slice that a rerun would stop at.
    struct autocommit_off {
        archive *a;
        bool was;
        ~autocommit_off() { a->autocommit = was; }
    } hold{target, target->autocommit};
    target->autocommit = false;
    if (int rc = archive_slice_create_ex(target, rec.type, rec.user_type, rec.features, rec.uuid, 0))
        return rc;
    std::vector<NotaryCarry> notarized;
    if (int rc = copy_items(target, source, rec.id, params->progress, notarized, err))
        return rc;
    uint32_t open_left = 0;
    if (int rc = carry_notary(target, source, target->st.current, notarized, &open_left))
        return rc;
    if (open_left)
        vrx_log(1, "%s: %u notarized items of slice %u arrive without notary state: their trees are not complete; "
                   "a later replication never carries those proofs (complete the trees on the source first)",
                target->path.c_str(), open_left, rec.id);
    if (int rc = archive_slice_finish(target))
        return rc;
    // The copy keeps the source's times and says where it came from.
    SliceRec *copy = const_cast<SliceRec *>(slice_by_uuid(target, rec.uuid));
    if (!copy)
        return AR_ENOTFOUND;
    copy->rec.ctime = rec.ctime;
    copy->rec.ftime = rec.ftime;
    copy->rec.exported = 1;
    target->dirty = true;
    return archive_commit(target);
}

}  // extern "C"
