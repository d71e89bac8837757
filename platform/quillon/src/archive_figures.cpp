// Running figures: per slice the items added, changed and removed and its
// user size (in the slice records), and over the archive the bytes in
// extents and the segments' pages and stored bytes.  The state map keeps
// them as of the last commit, and each commit adds what its changed names,
// items and segments change: slice records and space usage then cost what
// changed since the last commit, not what the archive holds.
#include <cinttypes>

#include "archive_engine.hpp"

namespace qln {

namespace {

enum { kAdded, kChanged, kRemoved, kUser };
// Sums are kept modulo 2^64: a change adds what is now and takes away what was.
constexpr uint64_t kPlus = 1, kMinus = ~0ull;

struct Delta {
    std::map<uint32_t, std::array<uint64_t, 4>> slices;
    Totals totals;
};

// What one name's versions add to the item counts of their slices.
void count_name(const archive *a, const std::map<uint32_t, NameVer> &vers, Delta &d, uint64_t sign)
{
    for (auto &[sl, v] : vers) {
        auto s = a->st.slices.find(sl);
        if (s == a->st.slices.end())
            continue;
        const uint32_t parent = s->second.parent;
        const NameVer *before = parent ? name_at(a, vers, parent) : nullptr;
        const bool existed = before && !before->deleted;
        if (v.deleted && !existed)
            continue;
        d.slices[sl][v.deleted ? kRemoved : existed ? kChanged : kAdded] += sign;
    }
}

// A stream last written by a slice since removed counts for the slice that
// holds it now.
void count_stream(const archive *a, Delta &d, const StreamSums &s, uint64_t sign)
{
    auto writer = a->st.slices.find(s.mod_slice);
    if (s.slice == s.mod_slice || (writer != a->st.slices.end() && writer->second.rec.deleted))
        d.slices[s.slice][kUser] += sign * s.size;
    d.totals.user += sign * s.allocated;
}

void count_streams(const archive *a, Delta &d, const Versions &vers, uint64_t sign)
{
    for (auto &[sl, c] : vers)
        for (auto &[sid, sd] : c.streams)
            count_stream(a, d, StreamSums{sl, sd.size, sd.mod_slice, sd.allocated()}, sign);
}

void count_segment(Delta &d, const Segment &g, uint64_t sign)
{
    d.totals.data_pages += sign * g.npages;
    d.totals.compressed += sign * g.stored;
}

// The figures of the archive as it is now, counted from every name, item
// and segment.
int count_all(archive *a, Delta &d)
{
    if (int rc = load_all_names(a))
        return rc;
    for (auto &[name, vers] : a->st.names)
        count_name(a, vers, d, kPlus);
    if (int rc = for_each_stream(a, [&](const StreamSums &s) { count_stream(a, d, s, kPlus); }))
        return rc;
    if (int rc = load_all_segs(a))
        return rc;
    for (auto &[id, g] : a->st.segs)
        count_segment(d, g, kPlus);
    return 0;
}

// What the changes since the last commit add to the figures it stored:
// each changed name, item and segment as committed taken away, as it is now
// added.  keep: the names' stored versions are kept for the rest of the
// commit (stored_name_versions), which looks them up again.
int count_pending(archive *a, Delta &d, bool keep = false)
{
    fold_dirty_names(a);
    std::map<uint32_t, NameVer> old;
    for (auto it : a->dirty_names) {
        old.clear();
        if (int rc = stored_name_versions(a, it->first, old))
            return rc;
        count_name(a, old, d, kMinus);
        count_name(a, it->second, d, kPlus);
        if (keep)
            a->stored_names.emplace(it->first, std::move(old));
    }
    ItemRecords stored;
    for (uint64_t id : a->dirty_items) {
        const ItemRecords *before = &stored;
        stored.clear();
        if (a->committed_item == id)
            before = &a->committed_recs;
        else if (id < a->stored_next_item)
            if (int rc = item_records_of(a, id, stored))
                return rc;
        for (auto &[k, v] : *before)
            if (!version_streams(k, v, [&](const StreamSums &s) { count_stream(a, d, s, kMinus); }))
                return fail(a, AR_EINCONSISTENT, "read", "record of item %" PRIu64 " is damaged", id);
        int err = 0;
        const Versions *now = item_versions(a, id, false, &err);
        if (err)
            return err;
        if (now)
            count_streams(a, d, *now, kPlus);
        // The commit compares the item written to last with its records as
        // read here, instead of reading them again.
        if (keep && before == &stored && id == a->last_marked && !a->committed_item && !stored.empty()) {
            a->committed_item = id;
            a->committed_recs = std::move(stored);
        }
    }
    return stored_seg_records(a, std::vector<uint64_t>(a->dirty_segs.begin(), a->dirty_segs.end()),
                              [&](uint64_t id, const std::optional<std::string> &rec) {
                                  Segment g;
                                  // Only its size counts here: a copy that gathers the volumes
                                  // into one may have moved it out of a volume the archive no
                                  // longer has.
                                  if (rec && !decode_segment(a, item_key(id), *rec, g, true))
                                      return fail(a, AR_EINCONSISTENT, "read",
                                                  "record of segment %" PRIu64 " is damaged", id);
                                  if (rec)
                                      count_segment(d, g, kMinus);
                                  if (auto it = a->st.segs.find(id); it != a->st.segs.end())
                                      count_segment(d, it->second, kPlus);
                                  return 0;
                              });
}

// While the trees are to be written whole the changes since the last
// commit are not all tracked (a slice removal drops them): the figures are
// counted.
bool counted_whole(const archive *a)
{
    return a->all_dirty || a->maps_in_memory;
}

std::array<uint64_t, 4> figures_of(const ar_slice &r)
{
    return {r.items_added, r.items_changed, r.items_removed, r.user_size};
}

// Sets a slice's figures.  The user size of a slice finished as of the
// last commit is only moved by changes: a count does not replace it, so
// that a check still finds it when it is wrong.
void set_figures(const archive *a, ar_slice &r, const std::array<uint64_t, 4> &f, bool counted)
{
    r.items_added = static_cast<uint32_t>(f[kAdded]);
    r.items_changed = static_cast<uint32_t>(f[kChanged]);
    r.items_removed = static_cast<uint32_t>(f[kRemoved]);
    if (!counted || !r.ftime || a->finished_since_commit.count(r.id))
        r.user_size = f[kUser];
}

// The counted figures become the stored ones.
void adopt_counted(archive *a, const Delta &d)
{
    for (auto &[id, s] : a->st.slices) {
        auto it = d.slices.find(id);
        set_figures(a, s.rec, it == d.slices.end() ? std::array<uint64_t, 4>{} : it->second, true);
    }
    a->st.totals = d.totals;
    a->st.figures_known = true;
}

void add(std::array<uint64_t, 4> &to, const std::array<uint64_t, 4> &d)
{
    for (size_t i = 0; i < to.size(); i++)
        to[i] += d[i];
}

// Stored figures for an archive whose state predates them: counted once,
// less what changed since its last commit.
int derive_stored(archive *a)
{
    if (a->st.figures_known)
        return 0;
    Delta now, pending;
    if (int rc = count_all(a, now))
        return rc;
    if (int rc = count_pending(a, pending))
        return rc;
    for (auto &[id, f] : pending.slices)
        for (size_t i = 0; i < f.size(); i++)
            now.slices[id][i] -= f[i];
    now.totals.user -= pending.totals.user;
    now.totals.data_pages -= pending.totals.data_pages;
    now.totals.compressed -= pending.totals.compressed;
    adopt_counted(a, now);
    return 0;
}

// The figures as they are now: counted, or stored plus the pending changes.
int figures_now(archive *a, Delta &d, bool *counted)
{
    *counted = counted_whole(a);
    if (*counted)
        return count_all(a, d);
    if (int rc = derive_stored(a))
        return rc;
    return count_pending(a, d);
}

}  // namespace

int slice_counts(archive *a, ar_slice *rec)
{
    auto sl = a->st.slices.find(rec->id);
    if (sl == a->st.slices.end())
        return 0;
    Delta d;
    bool counted = false;
    if (int rc = figures_now(a, d, &counted))
        return rc;
    const ar_slice &stored = sl->second.rec;
    std::array<uint64_t, 4> f = counted ? std::array<uint64_t, 4>{} : figures_of(stored);
    if (auto it = d.slices.find(rec->id); it != d.slices.end())
        add(f, it->second);
    rec->user_size = stored.user_size;
    set_figures(a, *rec, f, counted);
    return 0;
}

int space_figures(archive *a, Totals *out)
{
    Delta d;
    bool counted = false;
    if (int rc = figures_now(a, d, &counted))
        return rc;
    *out = a->st.totals;
    if (counted)
        *out = Totals{};
    out->user += d.totals.user;
    out->data_pages += d.totals.data_pages;
    out->compressed += d.totals.compressed;
    return 0;
}

int counted_slice_figures(archive *a, std::map<uint32_t, ar_slice> &out)
{
    Delta d;
    if (int rc = count_all(a, d))
        return rc;
    for (auto &[id, s] : a->st.slices) {
        ar_slice &r = out[id] = s.rec;
        auto it = d.slices.find(id);
        set_figures(a, r, it == d.slices.end() ? std::array<uint64_t, 4>{} : it->second, false);
    }
    return 0;
}

int set_slice_user_size(archive *a, uint32_t id, uint64_t size)
{
    ar_slice now{};
    now.id = id;
    if (int rc = slice_counts(a, &now))
        return rc;
    // The stored figure is what the last commit had: the pending changes
    // come on top of it.
    a->st.slices[id].rec.user_size += size - now.user_size;
    return 0;
}

int commit_figures(archive *a, bool whole)
{
    if (a->state_without_figures) {
        a->st.figures_known = false;
        return 0;
    }
    FiguresUndo undo{{}, a->st.figures_known, a->st.totals};
    for (auto &[id, s] : a->st.slices)
        undo.slices.emplace_back(id, figures_of(s.rec));
    Delta d;
    if (whole || !a->st.figures_known) {
        if (int rc = count_all(a, d))
            return rc;
        a->figures_undo = std::move(undo);
        adopt_counted(a, d);
        return 0;
    }
    if (int rc = count_pending(a, d, true))
        return rc;
    a->figures_undo = std::move(undo);
    for (auto &[id, f] : d.slices)
        if (auto it = a->st.slices.find(id); it != a->st.slices.end()) {
            std::array<uint64_t, 4> now = figures_of(it->second.rec);
            add(now, f);
            set_figures(a, it->second.rec, now, false);
        }
    a->st.totals.user += d.totals.user;
    a->st.totals.data_pages += d.totals.data_pages;
    a->st.totals.compressed += d.totals.compressed;
    return 0;
}

void undo_commit_figures(archive *a)
{
    if (!a->figures_undo)
        return;
    for (auto &[id, f] : a->figures_undo->slices)
        if (auto it = a->st.slices.find(id); it != a->st.slices.end())
            set_figures(a, it->second.rec, f, false);
    a->st.figures_known = a->figures_undo->known;
    a->st.totals = a->figures_undo->totals;
    a->figures_undo.reset();
}

}  // namespace qln
