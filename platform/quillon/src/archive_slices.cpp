// Slices: full, incremental and differential views over the item versions.

#include <algorithm>
#include <memory>

#include "archive_engine.hpp"

using namespace qln;

namespace {

uint32_t last_slice_of(const archive *a, int type)
{
    for (auto it = a->st.slices.rbegin(); it != a->st.slices.rend(); ++it)
        if (!it->second.rec.deleted && (type == 0 || it->second.rec.type == type))
            return it->first;
    return 0;
}

// The slice's record with its figures as they are now: 0 or a read's code.
int record_of(archive *a, const SliceRec &s, ar_slice *out)
{
    ar_slice r = s.rec;
    if (int rc = slice_counts(a, &r))
        return rc;
    *out = r;
    return 0;
}

// Names left without versions go.  The whole name tree is written at the
// next commit (all_dirty): the changed names, which may be among them, are
// not needed.
void drop_empty_names(archive *a)
{
    a->dirty_names.clear();
    a->dirty_names_folded = 0;
    std::erase_if(a->st.names, [](auto &kv) { return kv.second.empty(); });
}

// Moves what `id` holds into the slices that build on it, then drops it.
// What no remaining slice reaches goes: a name version that hides nothing
// any more, a moved item version that no name of a view over it carries,
// and an item that no live name carries any more (the next commit then
// frees the segments only they named).  The streams moved, and those of
// newer versions left unchanged since `id`, count as written by the slice
// that now holds them.
void remove_slice(archive *a, uint32_t id)
{
    State &st = a->st;
    SliceRec &victim = st.slices[id];
    const uint32_t new_parent = victim.parent;
    std::vector<uint32_t> children;
    for (auto &[cid, s] : st.slices)
        if (s.parent == id && !s.rec.deleted)
            children.push_back(cid);
    // The child of `id` on each slice's chain, for the slices over it.
    std::map<uint32_t, uint32_t> branch;
    for (auto &[sid, s] : st.slices) {
        const std::vector<uint32_t> c = chain(a, sid);
        for (size_t i = 1; i < c.size(); i++)
            if (c[i] == id) {
                branch[sid] = c[i - 1];
                break;
            }
    }
    for (uint32_t c : children)
        st.slices[c].parent = new_parent;
    for (auto &[name, vers] : st.names) {
        auto v = vers.find(id);
        if (v == vers.end())
            continue;
        for (uint32_t c : children)
            vers.emplace(c, v->second);
        vers.erase(v);
        for (uint32_t c : children)
            if (auto cv = vers.find(c); cv != vers.end() && cv->second.deleted) {
                const NameVer *before = new_parent ? name_at(a, vers, new_parent) : nullptr;
                if (!before || before->deleted)
                    vers.erase(cv);
            }
    }
    // The slices whose live names carry each item whose versions move.
    std::map<uint64_t, std::vector<uint32_t>> carried;
    for (auto &[item, vers] : st.contents)
        if (vers.count(id))
            carried[item];
    for (auto &[name, vers] : st.names)
        for (auto &[sl, nv] : vers)
            if (auto it = carried.find(nv.item_id); it != carried.end() && !nv.deleted)
                it->second.push_back(sl);
    for (auto it = st.contents.begin(); it != st.contents.end();) {
        Versions &vers = it->second;
        const uint64_t item = it->first;
        auto v = vers.find(id);
        if (v != vers.end()) {
            std::vector<uint32_t> moved;
            for (uint32_t c : children)
                if (!vers.count(c)) {
                    vers.emplace(c, clone_content(v->second));
                    moved.push_back(c);
                }
            drop_pending_of(a, v->second);
            vers.erase(v);
            // The version a view over sl sees: the first of its chain.
            auto seen_by = [&](uint32_t sl) -> uint32_t {
                for (uint32_t s : chain(a, sl))
                    if (vers.count(s))
                        return s;
                return 0;
            };
            const auto &by = carried[item];
            for (uint32_t c : moved)
                if (std::none_of(by.begin(), by.end(), [&](uint32_t sl) { return seen_by(sl) == c; }))
                    vers.erase(c);
            // Carried by no live name at all: the versions of newer slices
            // that hid it went with their names.
            if (by.empty()) {
                for (auto &[sl, c] : vers)
                    drop_pending_of(a, c);
                vers.clear();
            }
            // A stream reading the version reads it on where it moved in its
            // view, and nothing else.
            move_readers(a, item, id, [&](uint32_t view) -> uint32_t {
                auto b = branch.find(view);
                const uint32_t c = b == branch.end() ? 0 : b->second;
                return std::count(moved.begin(), moved.end(), c) && vers.count(c) ? c : 0;
            });
        }
        for (auto &[sl, c] : vers)
            if (auto b = branch.find(sl); b != branch.end())
                for (auto &[sid, sd] : c.streams)
                    if (sd.mod_slice == id)
                        sd.mod_slice = b->second;
        it = vers.empty() ? st.contents.erase(it) : std::next(it);
    }
    drop_empty_names(a);
    // Their user sizes take in what they now hold.
    a->finished_since_commit.insert(children.begin(), children.end());
    victim.rec.deleted = 1;
    victim.parent = 0;
    a->all_dirty = true;
    a->dirty = true;
}

int rm_checked(archive *a, uint32_t id)
{
    auto it = a->st.slices.find(id);
    if (it == a->st.slices.end() || it->second.rec.deleted)
        return fail(a, AR_ENOTFOUND, "slice_rm", "slice %u is not in the archive%s", id,
                    it == a->st.slices.end() ? "" : " (it was deleted)");
    if (id == a->st.current)
        return fail(a, AR_EINVAL, "slice_rm", "slice %u is not finished", id);
    // Every item's versions move: all of them are held until the commit.
    if (int rc = load_all_items(a))
        return rc;
    if (int rc = load_all_names(a))
        return rc;
    remove_slice(a, id);
    return 0;
}

}  // namespace

extern "C" {

uint32_t ar_slice_current_id(archive *a)
{
    return a && a->opened && !a->locked ? a->st.current : 0;
}

int archive_slice_create_ex(archive *a, uint8_t type, uint8_t second_type, uint32_t features, const uint8_t *uuid,
                            int)
{
    if (int rc = check_writable(a))
        return rc;
    if (type < AR_SLICE_FULL || type > AR_SLICE_DIFF)
        return fail(a, AR_EINVAL, "slice_create", "invalid slice type %u", type);
    if (a->st.current)
        return fail(a, AR_EINVAL, "slice_create", "slice %u is not finished", a->st.current);
    if (int rc = fault_check("slice_create", &a->cancelled))
        return fail(a, rc, "slice_create", "injected failure");
    State &st = a->st;
    SliceRec s;
    ar_slice &r = s.rec;
    r.type = type;
    r.user_type = second_type;
    r.features = features;
    r.id = st.next_slice_id++;
    r.prev_full = last_slice_of(a, AR_SLICE_FULL);
    if (uuid)
        std::memcpy(r.uuid, uuid, 16);
    else
        random_id(r.uuid, 16);
    r.ctime = now_ms(a);
    if (type == AR_SLICE_FULL || st.chain_break)
        s.parent = 0;
    else if (type == AR_SLICE_INC)
        s.parent = last_slice_of(a, 0);
    else
        s.parent = r.prev_full;
    // The first slice of a new chain is its chain's base whatever its type.
    if (type == AR_SLICE_FULL || st.chain_break)
        r.base_full = r.id;
    else if (!s.parent)
        r.base_full = 0;
    else
        r.base_full = st.slices[s.parent].rec.base_full;
    st.slices[r.id] = std::move(s);
    st.current = r.id;
    st.chain_break = 0;
    a->dirty = true;
    return 0;
}

int archive_slice_create(archive *a, uint8_t type)
{
    return archive_slice_create_ex(a, type, type, 0, nullptr, 0);
}

bool archive_slice_unfinished(archive *a)
{
    return ar_slice_current_id(a) != 0;
}

int archive_slice_finish(archive *a)
{
    if (int rc = check_writable(a))
        return rc;
    if (!a->st.current)
        return fail(a, AR_EINVAL, "slice_finish", "no unfinished slice");
    if (int rc = fault_check("slice_finish", &a->cancelled))
        return fail(a, rc, "slice_finish", "injected failure");
    if (int rc = flush_all(a))
        return rc;
    // Its item counts and user size are kept by the commits: the next one
    // takes in what changed since the last.
    SliceRec &s = a->st.slices[a->st.current];
    s.rec.ftime = std::max<uint64_t>(now_ms(a), s.rec.ctime + 1);
    a->finished_since_commit.insert(a->st.current);
    a->st.current = 0;
    a->dirty = true;
    return 0;
}

// Reclaims the extents no item of the unfinished slice references, and
// nothing else: its items, streams and the slice itself stay.  Segments
// written in this session that lost their last reference go with the next
// commit in any case, and so does what a writer wrote after the header the
// open loaded (reclaim_stale_tail): this only does it at once.
int archive_slice_cleanup(archive *a)
{
    if (int rc = check_writable(a))
        return rc;
    if (a->st.current)
        reclaim_stale_tail(a);
    return 0;
}

int archive_slice_start_chain(archive *a, uint8_t type)
{
    if (int rc = check_writable(a))
        return rc;
    if (type < AR_SLICE_FULL || type > AR_SLICE_DIFF)
        return AR_EINVAL;
    a->st.chain_break = type;
    a->dirty = true;
    return 0;
}

ar_slice archive_slice_get_current(archive *a)
{
    if (check_open(a))
        return ar_slice{};
    uint32_t id = a->st.current ? a->st.current : last_slice_of(a, 0);
    // A record whose figures cannot be read is not given: the failure is in
    // the handle's error record.
    ar_slice r{};
    if (!id || failure_in_record(a, "slice", [&] { return record_of(a, a->st.slices[id], &r); }))
        return ar_slice{};
    return r;
}

int archive_slice_get_last(archive *a, ar_slice *out)
{
    if (int rc = check_open(a))
        return rc;
    uint32_t id = last_slice_of(a, 0);
    if (!id)
        return 0;
    if (int rc = record_of(a, a->st.slices[id], out))
        return rc;
    return 1;
}

int archive_slice_set_comment(archive *a, uint32_t id, const char *text)
{
    if (int rc = check_writable(a))
        return rc;
    auto it = a->st.slices.find(id);
    if (it == a->st.slices.end() || it->second.rec.deleted)
        return AR_ENOTFOUND;
    if (!text || std::strlen(text) > 1023)
        return AR_EINVAL;
    it->second.comment = text;
    it->second.has_comment = true;
    a->dirty = true;
    return 0;
}

int archive_slice_get_comment(archive *a, uint32_t id, char *buf, size_t size)
{
    if (int rc = check_open(a))
        return rc;
    if (!buf || !size)
        return AR_EINVAL;
    auto it = a->st.slices.find(id);
    if (it == a->st.slices.end() || !it->second.has_comment)
        return AR_ENOTFOUND;
    size_t n = std::min(size - 1, it->second.comment.size());
    std::memcpy(buf, it->second.comment.data(), n);
    buf[n] = 0;
    return static_cast<int>(n) + 1;
}

int archive_slice_rm_first(archive *a, uint32_t *removed_id, ar_progress *progress)
{
    if (int rc = check_writable(a))
        return rc;
    for (auto &[id, s] : a->st.slices)
        if (!s.rec.deleted && id != a->st.current) {
            uint32_t victim = id;
            int rc = rm_checked(a, victim);
            if (!rc && removed_id)
                *removed_id = victim;
            if (progress)
                progress->total = 1, ar_progress_report(progress, 1);
            return rc;
        }
    return fail(a, AR_ENOTFOUND, "slice_rm", "the archive has no finished slice to remove");
}

int archive_slice_rm_range(archive *a, uint32_t first, uint32_t last, ar_progress *progress)
{
    if (int rc = check_writable(a))
        return rc;
    if (first > last)
        return AR_EINVAL;
    std::vector<uint32_t> ids;
    for (auto &[id, s] : a->st.slices)
        if (id >= first && id <= last && !s.rec.deleted)
            ids.push_back(id);
    if (ids.empty())
        return fail(a, AR_ENOTFOUND, "slice_rm", "no slice of %u-%u is in the archive", first, last);
    if (progress)
        progress->total = ids.size();
    for (size_t i = 0; i < ids.size(); i++) {
        if (int rc = check_cancel(a))
            return rc;
        if (int rc = rm_checked(a, ids[i]))
            return rc;
        if (progress)
            ar_progress_report(progress, i + 1);
    }
    return 0;
}

int archive_slice_rm(archive *a, uint32_t id, ar_progress *progress)
{
    if (int rc = check_writable(a))
        return rc;
    int rc = rm_checked(a, id);
    if (!rc && progress)
        progress->total = 1, ar_progress_report(progress, 1);
    return rc;
}

int archive_slice_query(archive *a, uint32_t id, ar_slice *out)
{
    if (int rc = check_open(a))
        return rc;
    auto it = a->st.slices.find(id);
    if (it == a->st.slices.end())
        return 0;
    if (out)
        if (int rc = record_of(a, it->second, out))
            return rc;
    return 1;
}

int archive_slice_query_by_uuid(archive *a, const uint8_t uuid[16], ar_slice *out)
{
    if (int rc = check_open(a))
        return rc;
    if (!uuid)
        return AR_EINVAL;
    for (auto &[id, s] : a->st.slices)
        if (!s.rec.deleted && std::memcmp(s.rec.uuid, uuid, 16) == 0) {
            if (out)
                if (int rc = record_of(a, s, out))
                    return rc;
            return 1;
        }
    return 0;
}

// A differential slice is hidden once a newer one of the same base exists.
static bool hidden(const archive *a, const SliceRec &s)
{
    if (s.rec.type != AR_SLICE_DIFF)
        return false;
    for (auto it = a->st.slices.upper_bound(s.rec.id); it != a->st.slices.end(); ++it)
        if (!it->second.rec.deleted && it->second.rec.type == AR_SLICE_DIFF &&
            it->second.rec.base_full == s.rec.base_full)
            return true;
    return false;
}

static int slice_step(ar_slice_list *req)
{
    if (!req->a || !req->a->opened)
        return 0;
    auto &st = req->a->st;
    // Walk the live table so that a list survives commits in between.
    while (true) {
        std::vector<uint32_t> ids;
        for (auto &[id, s] : st.slices)
            ids.push_back(id);
        bool newest = req->flags & AR_SLICE_LIST_NEWEST_FIRST;
        if (newest)
            std::reverse(ids.begin(), ids.end());
        if (req->pos >= ids.size())
            return 0;
        uint32_t id = ids[req->pos++];
        const SliceRec &s = st.slices.at(id);
        if (req->start_id && ((newest && id > req->start_id) || (!newest && id < req->start_id)))
            continue;
        if (s.rec.deleted && !(req->flags & AR_SLICE_LIST_DELETED))
            continue;
        if ((req->flags & AR_SLICE_LIST_COMPLETE_ONLY) && !s.rec.ftime)
            continue;
        if (!(req->flags & AR_SLICE_LIST_HIDDEN) && hidden(req->a, s))
            continue;
        if (int rc = record_of(req->a, s, &req->slice))
            return rc;
        return 1;
    }
}

int ar_slice_list_start(archive *a, ar_slice_list *req)
{
    if (!req)
        return AR_EINVAL;
    req->a = nullptr;
    if (int rc = check_open(a))
        return rc;
    req->a = a;
    req->pos = 0;
    return slice_step(req);
}

int ar_slice_list_next(ar_slice_list *req)
{
    return req ? slice_step(req) : AR_EINVAL;
}

void ar_slice_list_release(ar_slice_list *req)
{
    if (req)
        req->a = nullptr;
}

}  // extern "C"
