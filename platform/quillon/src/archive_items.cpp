// Items: names, versions per slice, links, and the item, version and link
// lists.
#include <algorithm>
#include <memory>

#include "archive_engine.hpp"

using namespace qln;

namespace {

// Looks up, creates, links, renames, removes, undoes and lists items. A name holds, per slice, an
// item id and a deleted flag; an item holds, per slice, its content with the streams. A lookup
// resolves the slice, goes from the name to the id and from there to the content version that
// slice sees. Changes go into the unfinished slice, st.current, and are marked for the next
// commit, so older slices keep their view. Lists are computed in full when started, kept behind
// the request's priv pointer and handed out one step at a time until released.
bool valid_name(const ar_name *n)
{
    return n && n->ptr && n->len > 0 && n->len <= 65535;
}

std::string to_str(const ar_name *n)
{
    return std::string(n->ptr, n->len);
}

// The caller owns the handle and gives it back through archive_item_close. Queries make read-only
// handles, archive_item_open writable ones.
ar_item *new_item(archive *a, std::string name, uint64_t id, uint32_t slice, bool writable)
{
    auto *it = new ar_item{};
    it->a = a;
    it->name = std::move(name);
    it->item_id = id;
    it->slice = slice;
    it->writable = writable;
    return it;
}

using NameIt = State::NameMap::iterator;

// Replaces the version this slice may already have for the name. The link is added for a removal
// too, so the link map yields candidates: its readers look at the name's version again before they
// count it.
void set_name_version(archive *a, NameIt it, uint64_t id, bool deleted)
{
    it->second[a->st.current] = NameVer{id, deleted};
    add_link(a->st, id, it->first);
    mark_name(a, it);
}

// Creates the entry when the name is new, so end() here means a failed lookup, with the code in
// rc.
int set_name_version(archive *a, const std::string &name, uint64_t id, bool deleted)
{
    int rc = 0;
    auto it = name_entry(a, name, true, &rc);
    if (it == a->st.names.end())
        return rc;
    set_name_version(a, it, id, deleted);
    return 0;
}

// Changing calls pass through here first. The trim comes at this point because the callers do not
// yet hold iterators or pointers into the name map.
int need_current(archive *a)
{
    if (int rc = check_writable(a))
        return rc;
    if (!a->st.current)
        return fail(a, AR_EINVAL, "item", "no unfinished slice to write into");
    trim_maps(a);
    return 0;
}

// A visible (not deleted) name in the current slice's view (*out nullptr
// when none): 0 or the failure of its lookup.
int live_name(archive *a, const std::string &name, const NameVer **out)
{
    // A failed lookup also leaves *out null, so callers must test the code before they take null
    // to mean that the name is free.
    int rc = name_at(a, name, a->st.current, out);
    if (rc || (*out && (*out)->deleted))
        *out = nullptr;
    return rc;
}

}  // namespace

namespace qln {

void content_stream_info(const Content &c, uint32_t cs, uint64_t item_id, ar_stream_info &i)
{
    // Fills just the fields that come from the content itself. A user value size of 0 stands both
    // for no value and for an empty one.
    i.type = c.type;
    i.slice_id = cs;
    i.item_id = item_id;
    i.complete = c.complete;
    i.user_val_size = c.has_uval ? static_cast<uint32_t>(c.uval.size()) : 0;
}

void stream_links_info(archive *a, const Content *c, uint32_t cs, uint64_t item_id, uint32_t slice, ar_stream_info &i,
                       int *err)
{
    i.has_links = has_links(a, item_id, slice, err);
    i.notary_item_id = c ? notary_id_or(a, item_id, cs, c->notary_item_id, err) : 0;
}

bool has_links(archive *a, uint64_t item_id, uint32_t slice, int *err)
{
    // Counts the names that carry the item in this slice's view and stops at the second. With
    // names a, b and c, where b is removed, a makes n 1 and c makes it 2, which returns true. An
    // item with a single name is answered without a name lookup.
    std::vector<std::string> names;
    int rc = link_names(a, item_id, names);
    int n = 0;
    for (size_t i = 0; !rc && i < names.size() && names.size() > 1; i++) {
        const NameVer *nv = nullptr;
        rc = name_at(a, names[i], slice, &nv);
        if (nv && !nv->deleted && nv->item_id == item_id && ++n > 1)
            return true;
    }
    // An earlier failure in *err is kept. False can therefore also mean that a read failed.
    if (rc && err && !*err)
        *err = rc;
    return false;
}

}  // namespace qln

extern "C" {

// Returns 1 when the item is found, not 0; archive_item_query_info and archive_item_open_by_info
// rely on that. The handle is bound to the resolved slice, so later calls on it see that view.
int archive_item_query(archive *a, const ar_name *name, uint32_t slice_id, ar_item **out)
{
    if (!out || !valid_name(name))
        return AR_EINVAL;
    *out = nullptr;
    if (int rc = check_open(a))
        return rc;
    uint32_t s = resolve_slice(a, slice_id);
    if (!s)
        return AR_ENOTFOUND;
    // Both trims run before the lookup, since they may drop entries that the iterator below would
    // point to.
    trim_items(a);
    trim_maps(a);
    std::string n = to_str(name);
    // A name map page that does not check fails the lookup.
    int err = 0;
    auto nit = name_entry(a, n, false, &err);
    if (err)
        return err;
    const NameVer *nv = nit == a->st.names.end() ? nullptr : name_at(a, nit->second, s);
    if (!nv || nv->deleted)
        return AR_ENOTFOUND;
    *out = new_item(a, std::move(n), nv->item_id, s, false);
    return 1;
}

int archive_item_query_slice_range(archive *a, const ar_name *name, uint32_t min, uint32_t max, uint32_t *slice_id)
{
    if (!valid_name(name) || !slice_id)
        return AR_EINVAL;
    if (int rc = check_open(a))
        return rc;
    std::string n = to_str(name);
    // Walks from the newest slice down and answers with the first whose view has the name, even if
    // that slice did not change it. With slices 1, 2, 3 and 5, min 2 and max 4, slice 5 is
    // skipped, 3 and then 2 are tried, and 1 ends the search.
    for (auto it = a->st.slices.rbegin(); it != a->st.slices.rend(); ++it) {
        if (it->first > max || it->second.rec.deleted)
            continue;
        if (it->first < min)
            break;
        const NameVer *nv = nullptr;
        if (int rc = name_at(a, n, it->first, &nv))
            return rc;
        if (nv && !nv->deleted) {
            *slice_id = it->first;
            return 0;
        }
    }
    return AR_ENOTFOUND;
}

void ar_item_info_init(ar_item_info *info)
{
    if (info)
        *info = ar_item_info{};
}

// The name string belongs to priv, and info->name points into it, so both go together. The reset
// makes a second call harmless.
void ar_item_info_free(ar_item_info *info)
{
    if (!info)
        return;
    delete static_cast<std::string *>(info->priv);
    *info = ar_item_info{};
}

// 0, or the first failure of reading what the fields come from (the
// fields then hold what was read).
static int fill_item_info(archive *a, const std::string &name, uint64_t id, uint32_t slice, ar_item_info *info)
{
    // ns is the slice the name's version comes from and cs that of the content. The later one is
    // reported: a name set in slice 2 with content changed in slice 5 gives 5.
    uint32_t ns = 0, cs = 0;
    const NameVer *nv = nullptr;
    int rc = name_at(a, name, slice, &nv, &ns);
    int crc = 0;
    Content *c = content_at(a, id, slice, &cs, &crc);
    if (!rc)
        rc = crc;
    info->item_id = id;
    // None when the version cannot be read: a caller that needs only the
    // version goes by it.
    info->slice_id = rc ? 0 : std::max(ns, cs);
    info->deleted = nv && nv->deleted;
    info->type = c ? c->type : 0;
    info->complete = c && c->complete;
    info->stream_count = c ? static_cast<uint32_t>(c->streams.size()) : 0;
    // The link and notary lookups come after slice_id is set, so their failure is returned but
    // leaves the version number in place.
    info->has_links = has_links(a, id, slice, &rc);
    info->notary_item_id = c ? notary_id_or(a, id, cs, c->notary_item_id, &rc) : 0;
    return rc;
}

int archive_item_query_info(archive *a, const ar_name *name, uint32_t slice_id, ar_item_info *info)
{
    if (!info)
        return AR_EINVAL;
    ar_item *it = nullptr;
    int rc = archive_item_query(a, name, slice_id, &it);
    if (rc <= 0)
        return rc ? rc : AR_ENOTFOUND;
    // Frees what an earlier query left, so info must have gone through ar_item_info_init before
    // its first use. When the lookup above fails, info is not touched.
    ar_item_info_free(info);
    // The item is closed before returning, so the name is copied into a string that info owns. It
    // is attached even when filling the fields failed.
    auto *owned = new std::string(it->name);
    rc = fill_item_info(a, it->name, it->item_id, it->slice, info);
    info->priv = owned;
    info->name = owned->data();
    info->name_len = owned->size();
    archive_item_close(it);
    return rc;
}

// The result lives inside the item: the next call overwrites it and closing the item ends it. Name
// and id come from the handle and are set first, so they hold even if the reads fail.
const ar_item_info *archive_item_get_info(ar_item *item)
{
    if (!item)
        return nullptr;
    item->info = ar_item_info{};
    item->info.name = item->name.data();
    item->info.name_len = item->name.size();
    item->info.item_id = item->item_id;
    // No room for a code here: a failed read leaves the fields it feeds
    // empty, and its failure in the handle's error record.
    archive *a = item->a;
    failure_in_record(a, "item info", [&] {
        int rc = check_open(a);
        return rc ? rc : fill_item_info(a, item->name, item->item_id, item->slice, &item->info);
    });
    return &item->info;
}

// None when the item has no such stream, and when its version cannot be
// read: that failure is in the handle's error record.
const ar_stream_info *archive_item_get_stream_info(ar_item *item, uint32_t stream_id)
{
    if (!item)
        return nullptr;
    archive *a = item->a;
    const ar_stream_info *found = nullptr;
    failure_in_record(a, "stream info", [&] {
        if (int rc = check_open(a))
            return rc;
        uint32_t cs = 0;
        int err = 0;
        Content *c = content_at(a, item->item_id, item->slice, &cs, &err);
        if (!c)
            return err;
        // A stream that is not there returns 0 from the lambda, which leaves the result null
        // without recording a failure.
        auto it = c->streams.find(stream_id);
        if (it == c->streams.end())
            return 0;
        ar_stream_info &i = item->sinfo;
        i = ar_stream_info{};
        i.size = it->second.size;
        // The value is copied into the item because trimming can drop the content from memory
        // while the caller still holds the pointer. The item has one such copy and one sinfo, so a
        // second call replaces both.
        item->uval = c->uval;
        i.user_val = c->has_uval ? item->uval.data() : nullptr;
        content_stream_info(*c, cs, item->item_id, i);
        i.stream_id = stream_id;
        // Size 100 with 30 allocated gives holes of 70. The minimum covers an allocation larger
        // than the size, which would otherwise wrap around below zero.
        i.holes_size = it->second.size - std::min(it->second.size, it->second.allocated());
        // The stream is there: a failed lookup of its links or notary item
        // leaves only those empty.
        stream_links_info(a, c, cs, item->item_id, item->slice, i, &err);
        found = &i;
        return err;
    });
    return found;
}

// Notes the calling thread as the owner and copies the view from the item. The rest of info is
// left for the caller to fill.
static ar_stream *new_stream(ar_item *item, uint32_t sid, bool writable)
{
    auto *s = new ar_stream{};
    s->a = item->a;
    s->item_id = item->item_id;
    s->slice = item->slice;
    s->sid = sid;
    s->writable = writable;
    s->owner = __vrx_thread_current();
    s->info.item_id = item->item_id;
    s->info.stream_id = sid;
    return s;
}

int archive_item_get_read_stream(ar_item *item, uint32_t stream_id, ar_stream **out)
{
    if (!item || !out || stream_id > AR_STREAM_MAX)
        return AR_EINVAL;
    *out = nullptr;
    if (int rc = check_open(item->a))
        return rc;
    // Records that cannot be read are an error, not a stream that is not there.
    int rc = 0;
    uint32_t found_in = 0;
    Content *c = content_at(item->a, item->item_id, item->slice, &found_in, &rc);
    if (rc)
        return rc;
    // The stream must exist in the version this slice sees; no older version is searched for it.
    if (!c || !c->streams.count(stream_id))
        return AR_ENOTFOUND;
    // Until release() the pointer frees the stream, so a failed open_stream_info leaves nothing
    // behind. list_reader follows only once the stream is going to the caller.
    std::unique_ptr<ar_stream> s(new_stream(item, stream_id, false));
    // vslice is the slice that holds the content, while slice stays the view: an item last changed
    // in slice 3 and read in slice 5 has 3 and 5.
    s->vslice = found_in;
    if ((rc = open_stream_info(s.get())))
        return rc;
    *out = s.release();
    list_reader(*out);
    return 0;
}

int archive_item_get_write_stream(ar_item *item, uint32_t stream_id, ar_stream **out)
{
    if (!item || !out || stream_id > AR_STREAM_MAX)
        return AR_EINVAL;
    *out = nullptr;
    if (!item->writable)
        return AR_EACCESS;
    if (int rc = need_current(item->a))
        return rc;
    // A handle opened for writing is bound to its slice. Once another slice is current, it can no
    // longer get write streams.
    if (item->slice != item->a->st.current)
        return AR_ENOTFOUND;
    int rc = 0;
    Content *c = content_for_write(item->a, item->item_id, &rc);
    if (!c)
        return rc;
    // An existing stream is taken as it is, with its data. Only a new one is stamped with the
    // current slice and makes the archive dirty here.
    auto [it, fresh] = c->streams.try_emplace(stream_id);
    if (fresh) {
        it->second.mod_slice = item->a->st.current;
        item->a->dirty = true;
    }
    *out = new_stream(item, stream_id, true);
    return 0;
}

int archive_item_open(archive *a, const ar_name *name, uint8_t item_type, int flags, ar_item **out)
{
    if (!out || !name)
        return AR_EINVAL;
    // The error record belongs to the handle, so without a handle just the code can be returned.
    if (!valid_name(name))
        return a ? fail(a, AR_EINVAL, "item_open", "an item name of %zu bytes: a name has 1 to 65535 bytes", name->len)
                 : AR_EINVAL;
    *out = nullptr;
    if (int rc = need_current(a))
        return rc;
    if (int rc = fault_check("item_open", &a->cancelled))
        return fail(a, rc, "item_open", "injected failure");
    trim_items(a);
    // One search of the name map serves the lookup and the insert.
    int err = 0;
    bool fresh = false;
    auto nit = name_entry(a, to_str(name), true, &err, &fresh);
    if (nit == a->st.names.end())
        return err;
    uint32_t ns = 0;
    // An entry just inserted has no versions to search. A name removed in this view counts as
    // absent below and gets a new item id, not its old item back.
    const NameVer *nv = fresh ? nullptr : name_at(a, nit->second, a->st.current, &ns);
    if (nv && nv->deleted)
        nv = nullptr;
    uint64_t id;
    if (nv) {
        id = nv->item_id;
        // The name last came from an older slice: it gets a version in the current one too, which
        // is also what ar_item_list_versions_start looks for.
        if (ns != a->st.current)
            set_name_version(a, nit, id, false);
        int rc = 0;
        Content *c = content_for_write(a, id, &rc);
        if (!c)
            return rc;
        // Opening for writing makes the item incomplete again until archive_item_complete is
        // called.
        c->complete = false;
    } else if (flags & AR_ITEM_OPEN_CREATE) {
        // The id is used up here and not given out twice. It is also larger than those already
        // held, which is what makes the hint at the end right.
        id = a->st.next_item_id++;
        set_name_version(a, nit, id, false);
        // The newest id goes last: no search.
        auto &held = a->st.contents;
        Content &c = held.emplace_hint(held.end(), id, Versions{})->second[a->st.current];
        mark_item(a, id);
        c = Content{};
        c.type = item_type;
    } else {
        // The entry was inserted just for the search. Left in place, it would be a name without
        // any version.
        if (fresh)
            a->st.names.erase(nit);
        return AR_ENOTFOUND;
    }
    *out = new_item(a, nit->first, id, a->st.current, true);
    return 0;
}

// An existing item is opened, not refused, and keeps its type; a new one gets type 0.
int archive_item_add(archive *a, const ar_name *name, int, ar_item **out)
{
    return archive_item_open(a, name, 0, AR_ITEM_OPEN_CREATE | AR_ITEM_OPEN_RDWR, out);
}

int archive_item_close(ar_item *item)
{
    if (!item)
        return AR_EINVAL;
    // The commit runs while the item still exists, and its failure is returned, but the handle is
    // gone either way. A closed archive is left alone.
    int rc = 0;
    if (item->writable && item->a->opened)
        rc = maybe_autocommit(item->a);
    delete item;
    return rc;
}

// Gate for changes through an item handle: it must be writable, and its slice must still be the
// current one. A null result comes with the reason in *rc.
static Content *write_content(ar_item *item, int *rc)
{
    *rc = item->writable ? need_current(item->a) : AR_EACCESS;
    if (*rc)
        return nullptr;
    if (item->slice != item->a->st.current) {
        *rc = AR_ENOTFOUND;
        return nullptr;
    }
    return content_for_write(item->a, item->item_id, rc);
}

int archive_item_complete(ar_item *item)
{
    if (!item)
        return AR_EINVAL;
    int rc;
    Content *c = write_content(item, &rc);
    if (!c)
        return rc;
    // Buffered bytes are written out before the flag is set, so a failed flush does not mark the
    // item complete.
    for (auto &[sid, sd] : c->streams)
        if ((rc = flush_stream(item->a, &sd)))
            return rc;
    c->complete = true;
    item->a->dirty = true;
    return 0;
}

int archive_item_set_user_value(ar_item *item, ar_buf value)
{
    // A null pointer with length 0 removes the value, and a valid pointer with length 0 sets an
    // empty one. Null with a length is refused.
    if (!item || value.len > AR_USER_VALUE_MAX || (!value.ptr && value.len))
        return AR_EINVAL;
    int rc;
    Content *c = write_content(item, &rc);
    if (!c)
        return rc;
    const std::string_view now(static_cast<const char *>(value.ptr ? value.ptr : ""), value.len);
    // keep_before_change runs while the old value is still in place, and only if the presence or
    // the bytes of the value differ.
    if ((c->has_uval != (value.ptr != nullptr) || c->uval != now) && (rc = keep_before_change(item->a, item->item_id)))
        return rc;
    c->has_uval = value.ptr != nullptr;
    c->uval.assign(static_cast<const char *>(value.ptr ? value.ptr : ""), value.len);
    item->a->dirty = true;
    return 0;
}

namespace {

// The version the current slice made of an item (the item new in it, or a
// new version of an older one) that no name of its view carries once
// `name` is removed is reached by no slice: older slices see their own
// versions, and no later one exists yet.  It goes with the remove, with its
// data (the next commit frees the segments only it named); the older
// versions stay.  A name put again gets a new item, which would otherwise
// leave this version behind.  Looked up before anything changes, so that a
// failed read leaves the remove undone: 0 or the read's code, *unreached
// the verdict.
int unreached_without(archive *a, uint64_t id, const std::string &name, bool *unreached)
{
    const uint32_t cur = a->st.current;
    *unreached = false;
    int rc = 0;
    Versions *vers = item_versions(a, id, false, &rc);
    // Without a version made in the current slice there is nothing to take away, and the verdict
    // stays false.
    if (rc || !vers || !vers->count(cur))
        return rc;
    std::vector<std::string> names;
    if ((rc = link_names(a, id, names)))
        return rc;
    // Take an item new in this slice, carried by a and b. Removing a finds b and answers false;
    // removing b later finds a deleted, reaches the end and answers true.
    for (auto &n : names) {
        const NameVer *nv = nullptr;
        if (n == name)
            continue;
        if ((rc = name_at(a, n, cur, &nv)))
            return rc;
        if (nv && !nv->deleted && nv->item_id == id)
            return 0;
    }
    *unreached = true;
    return 0;
}

// Removes the name; the slice's version of the item too when unreached
// (see unreached_without).
int remove_name(archive *a, const std::string &name, uint64_t id)
{
    // The verdict and the readiness for readers are settled first, since both can fail. Only then
    // is the name marked as removed.
    bool unreached = false;
    if (int rc = unreached_without(a, id, name, &unreached))
        return rc;
    if (int rc = unreached ? ready_for_readers(a, id) : 0)
        return rc;
    if (int rc = set_name_version(a, name, id, true))
        return rc;
    if (!unreached)
        return 0;
    int rc = 0;
    // Looked up again, since the pointer used for the verdict was not handed back.
    if (Versions *vers = item_versions(a, id, false, &rc); vers && vers->count(a->st.current)) {
        // The pending set refers to streams by address, so this version's streams leave it before
        // the content is moved out and erased.
        drop_pending_of(a, vers->at(a->st.current));
        keep_for_readers(a, id, std::move(vers->at(a->st.current)));
        vers->erase(a->st.current);
        mark_item(a, id);
        a->dirty = true;
    }
    return rc;
}

}  // namespace

int archive_item_del(archive *a, const ar_name *name, bool recursive)
{
    if (!valid_name(name))
        return AR_EINVAL;
    if (int rc = need_current(a))
        return rc;
    std::string n = to_str(name);
    const NameVer *nv = nullptr;
    if (int rc = live_name(a, n, &nv))
        return rc;
    if (!nv)
        return AR_ENOTFOUND;
    if (int rc = remove_name(a, n, nv->item_id))
        return rc;
    // The name itself must be live, or the call has already ended with not found, whatever lies
    // below it.
    if (recursive) {
        if (int rc = load_all_names(a))
            return rc;
        // The slash keeps siblings out: dir removes dir/x and dir/x/y but not dir2. Names sort by
        // bytes, so those with the prefix stand together.
        std::string prefix = n + "/";
        std::vector<std::pair<std::string, uint64_t>> kids;
        // Every name is in memory now: no lookup reads.
        for (auto it = a->st.names.lower_bound(prefix); it != a->st.names.end() && it->first.starts_with(prefix); ++it)
            if (const NameVer *k = name_at(a, it->second, a->st.current); k && !k->deleted)
                kids.emplace_back(it->first, k->item_id);
        // The children are collected beforehand because remove_name works on the same name map. A
        // failure ends the loop, and names already removed stay removed.
        for (auto &[k, id] : kids)
            if (int rc = remove_name(a, k, id))
                return rc;
    }
    return 0;
}

int archive_item_del_stream(ar_item *item, uint32_t stream_id)
{
    if (!item)
        return AR_EINVAL;
    int rc;
    Content *c = write_content(item, &rc);
    if (!c)
        return rc;
    auto it = c->streams.find(stream_id);
    if (it == c->streams.end())
        return AR_ENOTFOUND;
    if ((rc = keep_before_change(item->a, item->item_id)))
        return rc;
    // The pending set holds the stream's address, so the entry must go before the stream is freed.
    item->a->pending.erase(&it->second);
    c->streams.erase(it);
    item->a->dirty = true;
    return 0;
}

static int rename_or_link(archive *a, const ar_name *dst, const ar_name *src, bool rename)
{
    if (!valid_name(dst) || !valid_name(src))
        return AR_EINVAL;
    if (int rc = need_current(a))
        return rc;
    std::string d = to_str(dst), s = to_str(src);
    const NameVer *sv = nullptr, *dv = nullptr;
    if (int rc = live_name(a, s, &sv))
        return rc;
    if (!sv)
        return AR_ENOTFOUND;
    // The id is copied out, so nothing after this depends on sv while other names are looked up
    // and written.
    const uint64_t id = sv->item_id;
    // A destination whose lookup failed may be in use: nothing is replaced.
    if (int rc = d == s ? 0 : live_name(a, d, &dv))
        return rc;
    if (d == s || dv)
        return fail(a, AR_EEXIST, rename ? "rename" : "link", "item name already in use");
    // The destination is set before the source is removed. Renaming a to b for item 7 gives b a
    // live 7 and a a deleted 7, while the content does not move. A link leaves both live.
    if (int rc = set_name_version(a, d, id, false))
        return rc;
    if (rename)
        return set_name_version(a, s, id, true);
    return 0;
}

int archive_item_rename(archive *a, const ar_name *dst, const ar_name *src)
{
    return rename_or_link(a, dst, src, true);
}

int archive_item_link(archive *a, const ar_name *dst, const ar_name *src)
{
    return rename_or_link(a, dst, src, false);
}

int archive_item_undo(ar_item *item)
{
    if (!item)
        return AR_EINVAL;
    archive *a = item->a;
    if (int rc = need_current(a))
        return rc;
    uint32_t cur = a->st.current;
    // Every name this item carries in the current slice goes back too: all
    // read before anything changes, so that a failed read undoes nothing.
    std::vector<std::string> names;
    if (int rc = link_names(a, item->item_id, names))
        return rc;
    int rc = 0;
    std::vector<State::NameMap::iterator> entries;
    for (auto &n : names) {
        auto nit = name_entry(a, n, false, &rc);
        if (rc)
            return rc;
        if (nit != a->st.names.end())
            entries.push_back(nit);
    }
    // A name whose version below holds another item took this one after a
    // remove or a rename took that one away.  It goes back to that item
    // unless another name took that item in this slice (a rename moved it
    // there): then it goes back to the removal, so that no two names share
    // an item that no link made them share.  A name that carried it in the
    // slice below too shares it by a link of an earlier slice, which this
    // slice's rename cannot have made.
    const uint32_t below = a->st.slices[cur].parent;
    // One flag per entry, decided before anything changes. Say x held item 5 below, was renamed to
    // y in this slice, and x was then created as item 9. Undoing 9 finds that y carries 5 now but
    // did not below, so x goes back to being removed.
    std::vector<bool> removed_again(entries.size(), false);
    for (size_t i = 0; i < entries.size(); i++) {
        auto nit = entries[i];
        // Only names that this slice gave to the item are undone; one that carries it from an
        // older slice needs nothing.
        auto v = nit->second.find(cur);
        if (v == nit->second.end() || v->second.item_id != item->item_id)
            continue;
        const NameVer *old = name_at(a, nit->second, below);
        if (!old || old->deleted || old->item_id == item->item_id)
            continue;
        std::vector<std::string> carriers;
        if ((rc = link_names(a, old->item_id, carriers)))
            return rc;
        for (auto &n : carriers) {
            if (n == nit->first)
                continue;
            auto other = name_entry(a, n, false, &rc);
            if (rc)
                return rc;
            if (other == a->st.names.end())
                continue;
            auto carries = [&](const NameVer *v) { return v && !v->deleted && v->item_id == old->item_id; };
            if (carries(name_at(a, other->second, cur)) && !carries(name_at(a, other->second, below))) {
                removed_again[i] = true;
                break;
            }
        }
    }
    Versions *vers = item_versions(a, item->item_id, false, &rc);
    if (rc)
        return rc;
    // Without versions c is an empty iterator that must not be compared, so each use tests vers
    // first.
    auto c = vers ? vers->find(cur) : Versions::iterator{};
    if (vers && c != vers->end() && (rc = ready_for_readers(a, item->item_id)))
        return rc;
    if (vers && c != vers->end()) {
        drop_pending_of(a, c->second);
        keep_for_readers(a, item->item_id, std::move(c->second));
        vers->erase(c);
    }
    mark_item(a, item->item_id);
    // The second pass works on entries already in memory and makes no read that can fail.
    for (size_t i = 0; i < entries.size(); i++) {
        auto nit = entries[i];
        if (auto v = nit->second.find(cur); v != nit->second.end() && v->second.item_id == item->item_id) {
            if (removed_again[i]) {
                // A version exists below whenever the flag is set, so the result is not null. The
                // new entry replaces this slice's version of the name.
                set_name_version(a, nit, name_at(a, nit->second, below)->item_id, true);
                continue;
            }
            // Erasing this slice's entry lets the version below show again, or no name at all if
            // there is none.
            nit->second.erase(v);
            mark_name(a, nit);
        }
    }
    a->dirty = true;
    return 0;
}

}  // extern "C"

// ---- lists ------------------------------------------------------------

namespace {

// The entry's name pointer is left unset here: a short string keeps its bytes inside itself, so
// moving this struct into the vector would leave such a pointer dangling. list_step fills it in.
struct ListEntry {
    std::string name;
    ar_item_list_entry e{};
    std::vector<ar_item_list_stream> streams;
};

struct ItemList {
    std::vector<ListEntry> entries;
    size_t pos = 0;
};

// start is inclusive, and the parent itself is not selected. For parent a, both a/b and a/b/c
// pass, but asking for direct children alone drops a/b/c. With both child flags set, or neither,
// the whole depth is listed.
bool name_selected(const std::string &name, const ar_item_list_req *req)
{
    if (req->start.len && name < std::string(req->start.ptr, req->start.len))
        return false;
    if (!req->parent.len)
        return true;
    std::string prefix(req->parent.ptr, req->parent.len);
    if (prefix.back() != '/')
        prefix += '/';
    if (!name.starts_with(prefix) || name.size() == prefix.size())
        return false;
    if (req->flags & AR_LIST_SHOW_DIRECT_CHILDREN && !(req->flags & AR_LIST_SHOW_CHILDREN))
        return name.find('/', prefix.size()) == std::string::npos;
    return true;
}

// Returns 1 with an entry and 0 at the end. The entry's name and stream nodes lie inside the list,
// so they last until the request is released.
int list_step(ar_item_list_req *req)
{
    auto *l = static_cast<ItemList *>(req->priv);
    if (!l || l->pos >= l->entries.size())
        return 0;
    ListEntry &le = l->entries[l->pos++];
    req->entry = le.e;
    req->entry.name = le.name.data();
    req->entry.name_len = le.name.size();
    req->entry.streams = rb_root{nullptr};
    for (auto &s : le.streams) {
        // The tree is built now that the streams have their final addresses. Smaller stream ids go
        // left and the others right, so a walk gives them in ascending order.
        rb_node **link = &req->entry.streams.rb_node, *parent = nullptr;
        while (*link) {
            parent = *link;
            auto *cur = rb_entry(parent, ar_item_list_stream, node);
            link = s.stream_id < cur->stream_id ? &parent->rb_left : &parent->rb_right;
        }
        rb_link_node(&s.node, parent, link);
        rb_insert_color(&s.node, &req->entry.streams);
    }
    return 1;
}

}  // namespace

extern "C" {

int ar_item_list_start(archive *a, ar_item_list_req *req)
{
    if (!req)
        return AR_EINVAL;
    req->priv = nullptr;
    if (int rc = check_open(a))
        return rc;
    // last_slice takes precedence over first_slice. If neither leads to a slice, the list is empty
    // and the call returns 0, not an error.
    uint32_t s = resolve_slice(a, req->last_slice ? req->last_slice : req->first_slice);
    auto l = std::make_unique<ItemList>();
    uint8_t f = req->flags;
    if (s)
        if (int rc = load_all_names(a))
            return rc;
    // The names carrying each item in the slice's view, from the names now
    // all in memory: an item has links when more than one does, which the
    // link map (an index of the same names by item) need not be read for.
    std::unordered_map<uint64_t, uint32_t> carriers;
    for (auto &[name, vers] : s ? a->st.names : decltype(a->st.names){})
        if (const NameVer *nv = name_at(a, vers, s); nv && !nv->deleted)
            carriers[nv->item_id]++;
    // The conditional yields a temporary, so the loop walks a copy of the names. vers and nv point
    // into that copy, which lives until the loop ends.
    for (auto &[name, vers] : s ? a->st.names : decltype(a->st.names){}) {
        if (!name_selected(name, req))
            continue;
        // Trimming in every round keeps a long list from holding all items in memory. It comes
        // before content_at because it can drop what an earlier round's pointer referred to.
        trim_items(a);
        uint32_t ns = 0, cs = 0;
        const NameVer *nv = name_at(a, vers, s, &ns);
        if (!nv || (nv->deleted && !(f & AR_LIST_SHOW_DELETED)))
            continue;
        // An item whose records cannot be read is no item without data:
        // the list fails with the read's code.
        int err = 0;
        Content *c = content_at(a, nv->item_id, s, &cs, &err);
        if (err)
            return err;
        // Shown as changed when either the name or the content has its own version in this very
        // slice.
        if ((f & AR_LIST_SHOW_CHANGES) && ns != s && cs != s)
            continue;
        bool complete = c && c->complete;
        // Removed names are not tested for completeness; they were already filtered by their own
        // flag.
        if (!complete && !nv->deleted && !(f & AR_LIST_SHOW_INCOMPLETE) && !(f & AR_LIST_SHOW_LAST_COMPLETE))
            continue;
        if (!complete && !nv->deleted && (f & AR_LIST_SHOW_LAST_COMPLETE)) {
            // The newest complete version below the current one stands in.
            c = nullptr;
            Versions *vers = item_versions(a, nv->item_id, false, &err);
            if (err)
                return err;
            // Seen from slice 5, where the content is incomplete, a complete version in slice 3 is
            // listed with cs 3. If the chain has no complete one, the item is left out.
            for (uint32_t x : vers ? chain(a, s) : std::vector<uint32_t>{}) {
                auto ci = vers->find(x);
                if (ci != vers->end() && ci->second.complete) {
                    c = &ci->second, cs = x;
                    break;
                }
            }
            if (!c)
                continue;
            complete = true;
        }
        ListEntry le;
        le.name = name;
        ar_item_list_entry &e = le.e;
        // The later of the name's and the content's slice, as in fill_item_info.
        e.slice_id = std::max(ns, cs);
        e.item_id = nv->item_id;
        e.deleted = nv->deleted;
        e.complete = complete;
        e.has_links = carriers[nv->item_id] > 1;
        if (c) {
            e.type = c->type;
            e.user_val_size = c->has_uval ? static_cast<uint32_t>(c->uval.size()) : 0;
            e.notary_item_id = notary_id_or(a, nv->item_id, cs, c->notary_item_id, &err);
            if (err)
                return err;
            if (auto s0 = c->streams.find(0); s0 != c->streams.end()) {
                // The item's size is that of stream 0; an item without that stream keeps size 0.
                e.size = s0->second.size;
                e.holes_size = s0->second.size - std::min(s0->second.size, s0->second.allocated());
            }
            for (auto &[sid, sd] : c->streams) {
                ar_item_list_stream ls{};
                ls.stream_id = sid;
                ls.item_id = nv->item_id;
                ls.size = sd.size;
                // True just for streams last modified in the listed slice itself, not in one
                // before it.
                ls.modified = sd.mod_slice == s;
                le.streams.push_back(ls);
            }
        }
        l->entries.push_back(std::move(le));
    }
    // Ownership passes to the request here. On the earlier error returns the list frees itself and
    // priv stays null. The first entry is delivered at once, so the result reads like that of
    // ar_item_list_next.
    req->priv = l.release();
    return list_step(req);
}

int archive_item_open_by_info(archive *a, const ar_item_list_entry *entry, ar_item **out)
{
    if (!entry || !out)
        return AR_EINVAL;
    ar_name n{entry->name, entry->name_len};
    int rc = archive_item_query(a, &n, entry->slice_id, out);
    // The name may carry another item by now, for instance after a remove and a new create in the
    // current slice. Comparing ids keeps the caller from getting that one.
    if (rc > 0 && (*out)->item_id != entry->item_id) {
        archive_item_close(*out);
        *out = nullptr;
        return AR_ENOTFOUND;
    }
    // Turns the query's 1 for found into the 0 that an open returns.
    return rc > 0 ? 0 : rc;
}

int ar_item_list_next(ar_item_list_req *req)
{
    return req ? list_step(req) : AR_EINVAL;
}

void ar_item_list_release(ar_item_list_req *req)
{
    if (!req)
        return;
    delete static_cast<ItemList *>(req->priv);
    req->priv = nullptr;
    // The entry pointed into the list just freed, so it is cleared as well.
    req->entry = ar_item_list_entry{};
}

}  // extern "C"

namespace {

// The steps of a version or link list, computed at its start.
template <class T>
struct Steps {
    std::vector<T> v;
    size_t pos = 0;
};

// priv is untyped, so T must be the type the list was started with. An exhausted list and one that
// was never started both give 0.
template <class T, class Req, class Fill>
int next_step(Req *req, Fill fill)
{
    if (!req)
        return AR_EINVAL;
    auto *l = static_cast<Steps<T> *>(req->priv);
    if (!l || l->pos >= l->v.size())
        return 0;
    fill(l->v[l->pos++]);
    return 1;
}

// T decides which destructor runs and must match the start call. Clearing priv makes a second
// release, or a further step, harmless.
template <class T, class Req>
void release_steps(Req *req)
{
    if (!req)
        return;
    delete static_cast<Steps<T> *>(req->priv);
    req->priv = nullptr;
}

}  // namespace

extern "C" {

static int versions_step(ar_item_versions_req *req)
{
    return next_step<ar_item_version>(req, [&](const ar_item_version &v) { req->version = v; });
}

int ar_item_list_versions_start(archive *a, ar_item_versions_req *req)
{
    if (!req || !valid_name(&req->name))
        return AR_EINVAL;
    req->priv = nullptr;
    if (int rc = check_open(a))
        return rc;
    auto l = std::make_unique<Steps<ar_item_version>>();
    int err = 0;
    auto nit = name_entry(a, to_str(&req->name), false, &err);
    if (err)
        return err;
    if (nit != a->st.names.end())
        for (auto &[sid, sl] : a->st.slices) {
            if (sid < req->start_slice || sl.rec.deleted)
                continue;
            // Looks for an entry of the name in exactly this slice, not for what the slice sees. A
            // slice that left the name alone is not listed.
            auto v = nit->second.find(sid);
            if (v == nit->second.end())
                continue;
            // The id comes from this slice's entry, since a name can carry different items over
            // time.
            Content *c = content_at(a, v->second.item_id, sid, nullptr, &err);
            if (err)
                return err;
            ar_item_version ver{};
            ver.slice_id = sid;
            ver.deleted = v->second.deleted;
            ver.complete = c && c->complete;
            if (c)
                if (auto s0 = c->streams.find(0); s0 != c->streams.end())
                    ver.size = s0->second.size;
            // A removal depends on its own flag alone; completeness matters for live versions.
            if ((ver.deleted && !(req->flags & AR_VERSIONS_SHOW_DELETED)) ||
                (!ver.deleted && !ver.complete && !(req->flags & AR_VERSIONS_SHOW_INCOMPLETE)))
                continue;
            l->v.push_back(ver);
        }
    req->priv = l.release();
    return versions_step(req);
}

int ar_item_list_versions_next(ar_item_versions_req *req)
{
    return versions_step(req);
}

void ar_item_list_versions_release(ar_item_versions_req *req)
{
    release_steps<ar_item_version>(req);
}

using LinkStep = std::pair<uint32_t, std::string>;

// The name points into the stored steps and is valid until the list is released.
static int links_step(ar_item_link_req *req)
{
    return next_step<LinkStep>(req, [&](const LinkStep &s) {
        req->slice_id = s.first;
        req->name = ar_name{s.second.data(), s.second.size()};
    });
}

// Steps pair a name with the slice its visible version was set in. A slice that does not resolve
// gives an empty list and 0.
int ar_item_link_list_start(archive *a, uint64_t item_id, uint32_t slice_id, ar_item_link_req *req)
{
    if (!req)
        return AR_EINVAL;
    req->priv = nullptr;
    if (int rc = check_open(a))
        return rc;
    auto l = std::make_unique<Steps<LinkStep>>();
    uint32_t s = resolve_slice(a, slice_id);
    std::vector<std::string> names;
    if (s)
        if (int rc = link_names(a, item_id, names))
            return rc;
    if (s)
        for (auto &n : names) {
            uint32_t ns = 0;
            const NameVer *nv = nullptr;
            if (int rc = name_at(a, n, s, &nv, &ns))
                return rc;
            // Drops names that once carried the item but are removed, or carry another one, in
            // this view.
            if (nv && !nv->deleted && nv->item_id == item_id)
                l->v.emplace_back(ns, n);
        }
    req->priv = l.release();
    return links_step(req);
}

int ar_item_link_list_next(ar_item_link_req *req)
{
    return links_step(req);
}

void ar_item_link_list_release(ar_item_link_req *req)
{
    release_steps<LinkStep>(req);
}

}  // extern "C"
