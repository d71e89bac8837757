// Read streams over a version that a remove, an undo or a put drops or
// changes: they read on what they opened, and the space only that version
// named is reused only after the last of them closes.
//
// A stream reads the version of the slice it found at its open, never the
// one a later write makes in the current slice over an older one.  The
// current slice's version it reads it follows while writes only append to
// it; a change of another kind, a remove or an undo leaves the stream a
// copy as it stood.  The version changes or leaves the item as it does
// without readers, so that the next commit names only what it is then and
// frees the segments only the copy named, as held space: a writer killed
// with a stream open leaves nothing behind.  In memory those segments are
// pinned: their records stay for the reads, and their pages stay held
// (never reused, punched or cut off) until the last stream closes.
#include "archive_engine.hpp"

using namespace qln;

namespace {

bool reads_version(const ar_stream *s, uint64_t item_id, uint32_t slice)
{
    return s->item_id == item_id && s->vslice == slice && !s->kept;
}

bool has_readers(const archive *a, uint64_t item_id)
{
    for (const ar_stream *s : a->readers)
        if (reads_version(s, item_id, a->st.current))
            return true;
    return false;
}

}  // namespace

namespace qln {

int ready_for_readers(archive *a, uint64_t item_id)
{
    if (!has_readers(a, item_id))
        return 0;
    int rc = 0;
    Versions *vers = item_versions(a, item_id, false, &rc);
    auto it = vers ? vers->find(a->st.current) : Versions::iterator{};
    if (rc || !vers || it == vers->end())
        return rc;
    for (auto &[sid, sd] : it->second.streams)
        if ((rc = flush_stream(a, &sd)))
            return rc;
    return 0;
}

void keep_for_readers(archive *a, uint64_t item_id, Content &&c)
{
    if (!has_readers(a, item_id))
        return;
    auto kept = std::make_shared<KeptVersion>();
    kept->c = std::move(c);
    kept->slice = a->st.current;
    std::set<uint64_t> segs;
    for (auto &[sid, sd] : kept->c.streams)
        for (auto &[off, e] : sd.ext)
            segs.insert(e.seg);
    kept->segs.assign(segs.begin(), segs.end());
    for (uint64_t id : kept->segs)
        a->seg_pins[id].holders++;
    for (ar_stream *s : a->readers)
        if (reads_version(s, item_id, kept->slice))
            s->kept = kept;
}

int keep_before_change(archive *a, uint64_t item_id)
{
    if (!has_readers(a, item_id))
        return 0;
    if (int rc = ready_for_readers(a, item_id))
        return rc;
    int rc = 0;
    Versions *vers = item_versions(a, item_id, false, &rc);
    auto it = vers ? vers->find(a->st.current) : Versions::iterator{};
    if (rc || !vers || it == vers->end())
        return rc;
    Content copy = clone_content(it->second);
    copy.notary_item_id = it->second.notary_item_id;
    keep_for_readers(a, item_id, std::move(copy));
    return 0;
}

void move_readers(archive *a, uint64_t item_id, uint32_t from, const std::function<uint32_t(uint32_t)> &to)
{
    for (ar_stream *s : a->readers)
        if (reads_version(s, item_id, from))
            s->vslice = to(s->slice);
}

void list_reader(ar_stream *s)
{
    s->a->readers.insert(s);
    s->listed = true;
}

void unlist_reader(ar_stream *s)
{
    // Not listed once its archive closed: the handle may be gone.
    if (!s->listed)
        return;
    archive *a = s->a;
    a->readers.erase(s);
    s->listed = false;
    if (!s->kept || s->kept.use_count() > 1)
        return;
    for (uint64_t id : s->kept->segs)
        if (auto it = a->seg_pins.find(id); it != a->seg_pins.end() && !--it->second.holders)
            a->seg_pins.erase(it);
    s->kept.reset();
}

// At the close: the last commit made what the pins held held space, which
// the next open treats as any other.
void unlist_readers(archive *a)
{
    for (ar_stream *s : a->readers)
        s->listed = false;
    a->readers.clear();
    a->seg_pins.clear();
}

void pin_dropped_segment(archive *a, uint64_t id, const Segment &g)
{
    if (auto it = a->seg_pins.find(id); it != a->seg_pins.end())
        it->second.freed = g;
}

bool pinned_pages(const archive *a, uint64_t page, uint64_t n)
{
    for (auto &[id, pin] : a->seg_pins)
        if (pin.freed && pin.freed->page < page + n && page < pin.freed->page + pin.freed->npages)
            return true;
    return false;
}

uint64_t pinned_end_vol0(const archive *a)
{
    uint64_t end = 0;
    for (auto &[id, pin] : a->seg_pins)
        if (pin.freed && !(pin.freed->page >> kVolShift))
            end = std::max(end, pin.freed->page + pin.freed->npages);
    return end;
}

const Segment *read_seg_find(archive *a, uint64_t id, int *err)
{
    if (auto it = a->seg_pins.find(id); it != a->seg_pins.end() && it->second.freed)
        return &*it->second.freed;
    return seg_find(a, id, err);
}

}  // namespace qln
