// Items in memory: the data map is read from its pages when an item is first
// used, and clean items are dropped again, so memory follows the items in
// use rather than the archive.  The segment map keeps how often each
// segment is referenced, so that a commit finds unreferenced segments from
// its own changes.
#include <algorithm>

#include "archive_engine.hpp"

namespace qln {

namespace {

// Items held before clean ones are dropped again.
constexpr size_t kItemsHeld = 1024;

std::vector<uint64_t> segs_of(const Versions &vers)
{
    std::vector<uint64_t> out;
    for_each_extent(vers, [&](const Extent &e) { out.push_back(e.seg); });
    return out;
}

// Decodes a data map record into memory and remembers what it references.
Versions *adopt(archive *a, uint64_t id, const ItemRecords &rec, int *err)
{
    // The segments of a large item are read in one walk of their tree
    // rather than looked up one by one while decoding.
    std::vector<uint64_t> segs;
    for (auto &[k, v] : rec) {
        DmapExt x;
        if (k.size() == kDmapExtKey && decode_dmap_ext(k, v, x) && x.seg)
            segs.push_back(x.seg);
    }
    seg_load(a, std::move(segs));
    Versions vers;
    int rc = 0;
    if (!decode_item(rec, a, vers, &rc)) {
        // A segment that could not be looked up says nothing about the record.
        *err = rc ? rc
                  : fail(a, AR_EINCONSISTENT, "read", "record of item %llu is damaged",
                         static_cast<unsigned long long>(id));
        return nullptr;
    }
    a->loaded_refs[id] = segs_of(vers);
    return &a->st.contents.emplace(id, std::move(vers)).first->second;
}

bool holds_pending(const archive *a, const Versions &vers)
{
    for (auto &[sl, c] : vers)
        for (auto &[sid, sd] : c.streams)
            if (!sd.pend.empty() || a->pending.count(const_cast<StreamData *>(&sd)))
                return true;
    return false;
}

bool in_use(const archive *a, uint64_t id, const Versions &vers)
{
    return a->dirty_items.count(id) || holds_pending(a, vers);
}

uint64_t id_of(std::string_view key)
{
    uint64_t id = 0;
    for (size_t i = 0; i < 8 && i < key.size(); i++)
        id = id << 8 | static_cast<uint8_t>(key[i]);
    return id;
}

}  // namespace

int item_records_of(archive *a, uint64_t id, ItemRecords &out)
{
    out.clear();
    return prefix_records(a, kTreeData, item_key(id), out);
}

int scan_items(archive *a, const std::function<int(uint64_t id, const ItemRecords &recs)> &fn)
{
    ItemRecords recs;
    uint64_t cur = 0;
    int err = 0;
    int rc = scan_tree(a, kTreeData, [&](std::string_view k, std::optional<std::string_view> v) {
        if (err)
            return;
        if (k.size() < 8) {
            err = AR_EINCONSISTENT;
            return;
        }
        const uint64_t id = id_of(k);
        if (!recs.empty() && id != cur) {
            err = fn(cur, recs);
            recs.clear();
        }
        cur = id;
        recs.emplace_back(std::string(k), std::string(*v));
    });
    if (!rc && !err && !recs.empty())
        err = fn(cur, recs);
    return rc ? rc : err;
}

Versions *item_versions(archive *a, uint64_t id, bool create, int *err, ItemRecords *read)
{
    if (err)
        *err = 0;
    if (auto it = a->st.contents.find(id); it != a->st.contents.end())
        return &it->second;
    if (!a->all_loaded && id && id < a->st.next_item_id) {
        ItemRecords rec;
        if (int rc = item_records_of(a, id, rec)) {
            if (err)
                *err = rc;
            return nullptr;
        }
        if (!rec.empty()) {
            int rc = 0;
            Versions *v = adopt(a, id, rec, &rc);
            if (!v && err)
                *err = rc;
            if (v && read)
                *read = std::move(rec);
            return v;
        }
    }
    return create ? &a->st.contents[id] : nullptr;
}

int load_all_items(archive *a)
{
    if (a->all_loaded)
        return 0;
    int rc = scan_items(a, [&](uint64_t id, const ItemRecords &rec) {
        int err = 0;
        return a->st.contents.count(id) || adopt(a, id, rec, &err) ? 0 : err;
    });
    if (rc)
        return rc;
    a->all_loaded = true;
    return 0;
}

namespace {

// Items in memory are newer than their records: they stand in for them, merged
// into the key order of the pages.  rec(id, record) returns 0 or a failure.
template <class Mem, class Rec>
int walk_items(archive *a, Mem mem_fn, Rec rec_fn)
{
    if (a->all_loaded) {
        for (auto &[id, vers] : a->st.contents)
            if (!vers.empty())
                mem_fn(id, vers);
        return 0;
    }
    auto mem = a->st.contents.begin();
    auto emit_mem_below = [&](uint64_t limit) {
        for (; mem != a->st.contents.end() && mem->first < limit; ++mem)
            if (!mem->second.empty())
                mem_fn(mem->first, mem->second);
    };
    int rc = scan_items(a, [&](uint64_t id, const ItemRecords &rec) {
        emit_mem_below(id);
        if (mem != a->st.contents.end() && mem->first == id) {
            if (!mem->second.empty())
                mem_fn(id, mem->second);
            ++mem;
            return 0;
        }
        return rec_fn(id, rec);
    });
    if (rc)
        return rc;
    emit_mem_below(~0ull);
    return 0;
}

int damaged_item(archive *a, uint64_t id)
{
    return fail(a, AR_EINCONSISTENT, "read", "record of item %llu is damaged", static_cast<unsigned long long>(id));
}

}  // namespace

int for_each_item(archive *a, const std::function<void(uint64_t id, const Versions &vers)> &fn)
{
    return walk_items(a, fn, [&](uint64_t id, const ItemRecords &rec) {
        Versions vers;
        int err = 0;
        if (!decode_item(rec, a, vers, &err))
            return err ? err : damaged_item(a, id);
        fn(id, vers);
        return 0;
    });
}

int for_each_stream(archive *a, const std::function<void(const StreamSums &s)> &fn)
{
    auto mem = [&](uint64_t, const Versions &vers) {
        for (auto &[sl, c] : vers)
            for (auto &[sid, sd] : c.streams)
                fn(StreamSums{sl, sd.size, sd.mod_slice, sd.allocated()});
    };
    // A record's streams count only once all of it has read well.
    std::vector<StreamSums> streams;
    return walk_items(a, mem, [&](uint64_t id, const ItemRecords &rec) {
        streams.clear();
        for (auto &[k, v] : rec)
            if (!version_streams(k, v, [&](const StreamSums &x) { streams.push_back(x); }))
                return damaged_item(a, id);
        for (const StreamSums &x : streams)
            fn(x);
        return 0;
    });
}

void trim_items(archive *a, bool all)
{
    // Changed items stay: count only the others, so that a run of changes
    // does not rescan them at every call.
    if (a->all_loaded || (!all && a->st.contents.size() <= kItemsHeld + a->dirty_items.size()))
        return;
    for (auto it = a->st.contents.begin(); it != a->st.contents.end();) {
        if (it->first == a->last_marked || in_use(a, it->first, it->second)) {
            ++it;
            continue;
        }
        a->loaded_refs.erase(it->first);
        it = a->st.contents.erase(it);
    }
}

// Drops segments no version references any more; their pages become free
// once this commit is durable.  Only the items changed since the last commit
// can have changed the counts, which the segment map keeps.
int collect_garbage(archive *a)
{
    State &st = a->st;
    std::set<uint64_t> maybe = std::move(st.unref_segs);
    st.unref_segs.clear();
    int err = 0;
    // An item that held `was` references to a segment holds `now` of them.
    auto adjust = [&](uint64_t id, uint64_t was, uint64_t now) {
        int rc = 0;
        Segment *g = seg_find(a, id, &rc);
        if (!g) {
            err = err ? err : rc ? rc : fail(a, AR_EINCONSISTENT, "commit", "segment %llu is missing",
                                             static_cast<unsigned long long>(id));
            return;
        }
        if (now > was) {
            g->refs += now - was;
        } else {
            g->refs -= std::min(g->refs, was - now);
            if (!g->refs)
                maybe.insert(id);
            // A stored count too low never lets go of what the item still
            // references.
            g->refs = std::max(g->refs, now);
        }
        a->dirty_segs.insert(id);
    };
    // The references an item held as committed give way to those it holds
    // now.  Only segments whose count changes are touched, so that an item
    // that grows costs the commit its new segments, not all of them again.
    // The commit then drops every item without pending bytes from memory but
    // the one changed last: only those need theirs remembered.
    auto count = [&](uint64_t id, const Versions &vers) {
        std::vector<uint64_t> was, now = segs_of(vers);
        if (auto it = a->loaded_refs.find(id); it != a->loaded_refs.end()) {
            was = std::move(it->second);
            a->loaded_refs.erase(it);
        }
        std::sort(was.begin(), was.end());
        std::sort(now.begin(), now.end());
        struct Change {
            uint64_t seg, before, after;
        };
        std::vector<Change> changes;
        for (size_t i = 0, j = 0; i < was.size() || j < now.size();) {
            const uint64_t seg = j == now.size() || (i < was.size() && was[i] < now[j]) ? was[i] : now[j];
            uint64_t before = 0, after = 0;
            for (; i < was.size() && was[i] == seg; i++)
                before++;
            for (; j < now.size() && now[j] == seg; j++)
                after++;
            if (before != after)
                changes.push_back({seg, before, after});
        }
        // A new version over a copy references most of its segments once
        // more: their records are read together.
        std::vector<uint64_t> ids;
        ids.reserve(changes.size());
        for (const Change &c : changes)
            ids.push_back(c.seg);
        seg_load(a, std::move(ids));
        for (const Change &c : changes)
            adjust(c.seg, c.before, c.after);
        if (id == a->last_marked || holds_pending(a, vers))
            a->loaded_refs[id] = std::move(now);
    };
    if (a->all_loaded) {
        // Counted again from every item.
        if (int rc = load_all_segs(a))
            return rc;
        std::map<uint64_t, uint64_t> refs;
        for (auto &[id, vers] : st.contents) {
            a->loaded_refs[id] = segs_of(vers);
            for (uint64_t g : a->loaded_refs[id])
                refs[g]++;
        }
        for (auto &[id, g] : st.segs) {
            auto r = refs.find(id);
            uint64_t n = r == refs.end() ? 0 : r->second;
            if (n != g.refs)
                a->dirty_segs.insert(id);
            g.refs = n;
            maybe.insert(id);
        }
    } else {
        // An item not in memory was not changed: its counts stand.
        for_each_changed_item(a, [&](uint64_t id, const Versions *vers) {
            if (vers)
                count(id, *vers);
            return 0;
        });
    }
    if (err)
        return err;
    maybe.insert(a->dirty_segs.begin(), a->dirty_segs.end());
    for (uint64_t id : maybe) {
        auto it = st.segs.find(id);
        if (it == st.segs.end() || it->second.refs)
            continue;
        if (it->second.sha1 != std::array<uint8_t, 20>{}) {
            int rc = 0;
            const uint64_t found = dedup_find(a, it->second.sha1.data(), &rc);
            if (rc)
                return rc;
            if (found == id)
                dedup_drop(a, it->second.sha1.data(), id);
        }
        a->dirty_segs.insert(id);
        a->gone_seg_pages.push_back(it->second.page);
        if (!a->append_only)
            add_free(a->pending_free, it->second.page, it->second.npages);
        pin_dropped_segment(a, id, it->second);
        st.segs.erase(it);
    }
    return 0;
}

}  // namespace qln
