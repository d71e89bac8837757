// The name map by slice: one record per version of a name, keyed by the
// version's slice, flags, item type and the name, holding the version's
// streams, user value and notary item id.  The engine looks names up in its
// index by name; this map is written beside it at every commit for the
// walks that list a slice's names as stored.
#include "archive_engine.hpp"

namespace qln {

namespace {

void put_be(std::string &out, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

int name_map_record(archive *a, const std::string &name, uint32_t slice, const NameVer &nv, std::string &key,
                    std::string &val)
{
    int err = 0;
    uint32_t cs = 0;
    const Content *c = content_at(a, nv.item_id, slice, &cs, &err);
    if (err)
        return err;
    uint16_t flags = 0;
    if (nv.deleted)
        flags |= kNmapDeleted;
    if (c && c->complete)
        flags |= kNmapComplete;
    if (!nv.deleted && has_links(a, nv.item_id, slice, &err))
        flags |= kNmapHasLinks;
    if (err)
        return err;
    const uint8_t type = c ? c->type : 0;
    nv.nm_stored = true, nv.nm_flags = flags, nv.nm_type = type;
    key = name_map_key(slice, flags, type, name);
    val.clear();
    if (!c)
        return 0;
    const uint64_t notary = notary_id_or(a, nv.item_id, cs, c->notary_item_id, &err);
    if (err)
        return err;
    if (c->streams.empty() && !c->has_uval && !notary)
        return 0;
    // N + 1 stream records: a version without streams shows an empty stream 0.
    val.push_back(static_cast<char>(c->streams.empty() ? 0 : c->streams.size() - 1));
    auto stream = [&](uint32_t sid, const StreamData *sd) {
        val.push_back(static_cast<char>(sid));
        val.push_back(static_cast<char>((sd && sd->mod_slice == slice ? 1 : 0) | (c->complete ? 2 : 0)));
        put_be(val, nv.item_id, 8);
        put_be(val, sd ? sd->size : 0, 8);
    };
    if (c->streams.empty())
        stream(0, nullptr);
    for (auto &[sid, sd] : c->streams)
        stream(sid, &sd);
    if (c->has_uval || notary) {
        put_be(val, c->has_uval ? c->uval.size() : 0, 4);
        if (c->has_uval)
            val.append(c->uval);
    }
    if (notary)
        put_be(val, notary, 8);
    return 0;
}

std::string name_map_key(uint32_t slice, uint16_t flags, uint8_t type, std::string_view name)
{
    std::string k;
    k.reserve(kNmapKey + name.size());
    put_be(k, slice, 4);
    put_be(k, flags, 2);
    k.push_back(static_cast<char>(type));
    k.append(name);
    return k;
}

int name_map_changes(archive *a, Records &out)
{
    // A changed item changes the records of the names that carry it, and a
    // name version made or dropped changes has-links of the other names
    // that carry its item.
    std::vector<uint64_t> items(a->dirty_items.begin(), a->dirty_items.end());
    fold_dirty_names(a);
    for (auto it : a->dirty_names)
        for (auto &[sl, v] : it->second)
            items.push_back(v.item_id);
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    std::vector<std::string> names;
    for (uint64_t id : items) {
        if (int rc = link_names(a, id, names))
            return rc;
        for (auto &n : names) {
            int err = 0;
            auto nit = name_entry(a, n, false, &err);
            if (err)
                return err;
            if (nit != a->st.names.end())
                mark_name(a, nit);
        }
    }
    fold_dirty_names(a);
    std::string key, val;
    for (auto it : a->dirty_names) {
        // The keys of the records as committed, from the index by name.
        std::set<std::string> before;
        std::map<uint32_t, NameVer> old;
        if (int rc = stored_name_versions(a, it->first, old))
            return rc;
        for (auto &[sl, v] : old)
            if (v.nm_stored)
                before.insert(name_map_key(sl, v.nm_flags, v.nm_type, it->first));
        for (auto &[sl, v] : it->second) {
            if (int rc = name_map_record(a, it->first, sl, v, key, val))
                return rc;
            before.erase(key);
            out[key] = val;
        }
        for (auto &k : before)
            out.emplace(k, std::nullopt);
    }
    return 0;
}

int all_name_map_records(archive *a, Records &out)
{
    std::string key, val;
    for (auto &[name, vers] : a->st.names)
        for (auto &[sl, v] : vers) {
            if (int rc = name_map_record(a, name, sl, v, key, val))
                return rc;
            out.emplace(key, val);
        }
    return 0;
}

}  // namespace qln
