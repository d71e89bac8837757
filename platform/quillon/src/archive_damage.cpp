// Test aid: damage made for real in an archive being built by the fixture
// builder.  Byte damage flips a byte on the pages; logical damage commits
// a wrong count or rewrites a record in place with a valid page CRC, so that
// only the check in question finds it.
#include <sstream>

#include "archive_engine.hpp"

using namespace qln;

namespace qln {
int fixture_damage(archive *a, const std::string &cmd, std::istringstream &in);
}

namespace {

// The segment of the first extent of the name's stream 0 in the newest slice.
int first_segment(archive *a, const std::string &name, uint64_t *seg, uint64_t *item, uint32_t *vslice)
{
    const uint32_t last = resolve_slice(a, AR_SLICE_LAST);
    const NameVer *nv = nullptr;
    if (int rc = name_at(a, name, last, &nv))
        return rc;
    uint32_t found = 0;
    int err = 0;
    Content *c = nv ? content_at(a, nv->item_id, last, &found, &err) : nullptr;
    if (!c)
        return err ? err : AR_ENOTFOUND;
    if (item)
        *item = nv->item_id;
    if (vslice)
        *vslice = found;
    auto sd = c->streams.find(0);
    if (seg) {
        if (sd == c->streams.end() || sd->second.ext.empty())
            return AR_ENOTFOUND;
        *seg = sd->second.ext.begin()->second.seg;
    }
    return 0;
}

int flip_byte(archive *a, uint64_t page, uint32_t at)
{
    std::vector<uint8_t> buf(kPage);
    if (int rc = io_read_pages(a, buf.data(), 1, page))
        return rc;
    buf[at] ^= 0x5A;
    drop_page_cache(a);
    a->cache_seg = 0;
    a->cache_data.clear();
    return io_write(a, 0, buf.data(), kPage, page * kPage);
}

// Rewrites the value of the newest stored record of key in its leaf page,
// in place and resealed; edit returns false when the value does not fit.
int patch_record(archive *a, int tree, const std::string &key, const std::function<bool(std::string &)> &edit)
{
    if (!a->dek.empty())
        return AR_ENOTSUP;  // sealed leaves
    std::vector<uint8_t> page(kPage);
    for (const Level &lv : a->trees[static_cast<size_t>(tree)].levels)
        for (uint64_t p = lv.first; p < lv.first + lv.leaves; p++) {
            if (int rc = io_read_pages(a, page.data(), 1, p))
                return rc;
            PageHdr h;
            std::memcpy(&h, page.data(), sizeof h);
            if (!page_check(page.data(), kKindLeaf) || (h.flags & kLeafCont))
                continue;
            size_t pos = kPageHdr;
            const size_t end = kPageHdr + h.payload_len;
            while (pos + 9 <= end) {
                uint32_t klen, vlen;
                std::memcpy(&klen, &page[pos + 1], 4);
                std::memcpy(&vlen, &page[pos + 5], 4);
                const size_t kat = pos + 9;
                if (klen > end - kat || vlen > end - kat - klen)
                    break;  // goes on in the next leaf
                if (std::string_view(reinterpret_cast<const char *>(&page[kat]), klen) == key) {
                    std::string v(reinterpret_cast<const char *>(&page[kat + klen]), vlen);
                    if (page[pos] & 1 || !edit(v) || v.size() != vlen)
                        return AR_EINVAL;
                    std::memcpy(&page[kat + klen], v.data(), vlen);
                    page_seal(page.data(), kKindLeaf, h.payload_len, h.tag, h.flags);
                    drop_page_cache(a);
                    forget_committed_item(a);
                    return io_write(a, 0, page.data(), kPage, p * kPage);
                }
                pos = kat + klen + vlen;
            }
        }
    return AR_ENOTFOUND;
}

// Everything committed, then every item and name in memory for an edit
// that the next commit (commit_whole) writes as whole trees.
int load_whole(archive *a)
{
    if (int rc = commit(a))
        return rc;
    if (int rc = load_all_items(a))
        return rc;
    return load_all_names(a);
}

int commit_whole(archive *a)
{
    a->dirty_names.clear();
    a->dirty_names_folded = 0;
    a->all_dirty = true;
    a->dirty = true;
    return commit(a);
}

}  // namespace

namespace qln {

// 1 when cmd is not a damage line; else 0 or the failure.
int fixture_damage(archive *a, const std::string &cmd, std::istringstream &in)
{
    std::string name;
    if (cmd == "dedup")  // new data deduplicated from here on
        return archive_set_dedup(a, 1);
    if (cmd == "damage-segment") {  // a byte of the stored bytes of NAME's first segment
        in >> name;
        uint64_t seg = 0;
        if (int rc = commit(a))
            return rc;
        if (int rc = first_segment(a, name, &seg, nullptr, nullptr))
            return rc;
        int err = 0;
        const Segment *g = seg_find(a, seg, &err);
        if (err)
            return err;
        return g && g->npages > 1 ? flip_byte(a, g->page + 1, 17) : AR_ENOTFOUND;
    }
    if (cmd == "damage-tree") {  // a byte of the newest run's root page of a tree, by table index
        unsigned t = kTrees;
        in >> t;
        if (int rc = commit(a))
            return rc;
        if (t >= kTrees || a->trees[t].levels.empty())
            return AR_ENOTFOUND;
        return flip_byte(a, a->trees[t].levels.front().root, kPage - 9);
    }
    if (cmd == "set-refs") {  // the reference count of NAME's first segment
        uint64_t seg = 0, n = 0;
        in >> name >> n;
        if (int rc = first_segment(a, name, &seg, nullptr, nullptr))
            return rc;
        int err = 0;
        Segment *g = seg_find(a, seg, &err);
        if (!g)
            return err ? err : AR_ENOTFOUND;
        g->refs = n;
        a->dirty_segs.insert(seg);
        a->dirty = true;
        return commit(a);
    }
    if (cmd == "damage-hash") {  // the SHA-1 NAME's first segment's record keeps, a bit off; its bytes stay sound
        uint64_t seg = 0;
        in >> name;
        if (int rc = first_segment(a, name, &seg, nullptr, nullptr))
            return rc;
        int err = 0;
        Segment *g = seg_find(a, seg, &err);
        if (!g)
            return err ? err : AR_ENOTFOUND;
        g->sha1[0] ^= 1;
        a->dirty_segs.insert(seg);
        a->dirty = true;
        return commit(a);
    }
    if (cmd == "set-user-size") {  // SLICE SIZE
        uint32_t slice = 0;
        uint64_t n = 0;
        in >> slice >> n;
        auto s = a->st.slices.find(slice);
        if (s == a->st.slices.end())
            return AR_ENOTFOUND;
        s->second.rec.user_size = n;
        a->dirty = true;
        return commit(a);
    }
    if (cmd == "rm-slice-keeping") {  // SLICE goes as libraries before did: all it held moves up, reached or not
        uint32_t id = 0;
        in >> id;
        if (int rc = load_whole(a))
            return rc;
        auto victim = a->st.slices.find(id);
        if (victim == a->st.slices.end() || victim->second.rec.deleted || id == a->st.current)
            return AR_ENOTFOUND;
        std::vector<uint32_t> children;
        for (auto &[cid, s] : a->st.slices)
            if (s.parent == id && !s.rec.deleted)
                children.push_back(cid);
        for (auto &[n, vers] : a->st.names)
            if (auto v = vers.find(id); v != vers.end()) {
                for (uint32_t c : children)
                    vers.emplace(c, v->second);
                vers.erase(v);
            }
        for (auto &[item, vers] : a->st.contents)
            if (auto v = vers.find(id); v != vers.end()) {
                for (uint32_t c : children)
                    if (!vers.count(c))
                        vers.emplace(c, clone_content(v->second));
                vers.erase(v);
            }
        std::erase_if(a->st.names, [](auto &kv) { return kv.second.empty(); });
        for (uint32_t c : children)
            a->st.slices[c].parent = victim->second.parent;
        victim->second.rec.deleted = 1;
        victim->second.parent = 0;
        return commit_whole(a);
    }
    if (cmd == "orphan") {  // NAME goes from the name map; its item and segments stay
        in >> name;
        if (int rc = load_whole(a))
            return rc;
        if (!a->st.names.erase(name))
            return AR_ENOTFOUND;
        return commit_whole(a);
    }
    if (cmd == "drop-unused") {  // the unused-extent map loses its first extent: pages neither used nor unused
        if (int rc = commit(a))
            return rc;
        if (!a->st.held_pages.empty())
            a->st.held_pages.erase(a->st.held_pages.begin());
        else if (!a->st.free_pages.empty())
            a->st.free_pages.erase(a->st.free_pages.begin());
        else
            return AR_ENOTFOUND;
        a->dirty = true;
        return commit(a);
    }
    if (cmd == "damage-name-map") {  // NAME streams|uval: its name map record claims more than its value holds
        std::string what;
        in >> name >> what;
        if (int rc = commit(a))
            return rc;
        uint32_t slice = 0;
        const NameVer *nv = nullptr;
        if (int rc = name_at(a, name, resolve_slice(a, AR_SLICE_LAST), &nv, &slice))
            return rc;
        if (!nv || !nv->nm_stored)
            return AR_ENOTFOUND;
        return patch_record(a, kTreeNameMap, name_map_key(slice, nv->nm_flags, nv->nm_type, name),
                            [&](std::string &v) {
                                const size_t at = 1 + (static_cast<uint8_t>(v.empty() ? 0 : v[0]) + 1) * size_t{18};
                                if (what == "streams" && !v.empty())
                                    v[0] = static_cast<char>(v[0] + 1);
                                else if (what == "uval" && v.size() >= at + 4)
                                    v[at + 3] = static_cast<char>(v.size() - at - 3);  // one byte too many
                                else
                                    return false;
                                return true;
                            });
    }
    if (cmd == "damage-holes") {  // NAME's stream 0 holes counter, as its version record keeps it
        in >> name;
        if (int rc = commit(a))
            return rc;
        uint64_t item = 0;
        uint32_t vslice = 0;
        if (int rc = first_segment(a, name, nullptr, &item, &vslice))
            return rc;
        return patch_record(a, kTreeData, dmap_ver_key(item, vslice), [](std::string &v) {
            // type, complete, has user value, user value, stream count, then
            // stream 0's id, size and slice before its bytes in extents
            uint32_t ulen = 0, count = 0, sid = 0;
            if (v.size() < 7)
                return false;
            std::memcpy(&ulen, v.data() + 3, 4);
            const size_t at = 7 + size_t{ulen};
            if (v.size() < at + 4 + 28)
                return false;
            std::memcpy(&count, v.data() + at, 4);
            std::memcpy(&sid, v.data() + at + 4, 4);
            if (!count || sid)
                return false;
            uint64_t alloc;
            std::memcpy(&alloc, v.data() + at + 4 + 16, 8);
            alloc += kPage;
            std::memcpy(v.data() + at + 4 + 16, &alloc, 8);
            return true;
        });
    }
    if (cmd == "forget-dedup") {  // the dedup map loses every entry: equal data is stored again
        if (int rc = commit(a))
            return rc;
        if (int rc = load_all_segs(a))
            return rc;
        for (auto &[id, g] : a->st.segs)
            if (g.sha1 != std::array<uint8_t, 20>{})
                dedup_drop(a, g.sha1.data(), id);
        a->dirty = true;
        return commit(a);
    }
    if (cmd == "split") {  // BYTES: volumes of at most that size from here on
        uint64_t n = 0;
        in >> n;
        archive_set_split_size(a, n);
        return 0;
    }
    if (cmd == "compress") {  // LEVEL
        unsigned level = 0;
        in >> level;
        return archive_set_compr_lvl(a, static_cast<uint8_t>(level));
    }
    if (cmd == "punch-min") {  // BYTES: freed space below that is not punched
        in >> a->punch_min;
        return 0;
    }
    if (cmd == "drop-volume" || cmd == "truncate-volume") {  // N [BYTES]: volume N removed, or cut to BYTES
        uint32_t v = 0;
        uint64_t size = 0;
        in >> v >> size;
        if (int rc = commit(a))
            return rc;
        if (v == 0 || v >= a->st.volumes)
            return AR_ENOTFOUND;
        ar_io_file *f = nullptr;
        if (int rc = vol_file(a, v, &f))
            return rc;
        volume_written(a, v);  // its size is read again
        if (cmd == "truncate-volume")
            return f->trunc ? ar_vrx_error(std::min(0, f->trunc(f, size, &a->io_error))) : AR_ENOTSUP;
        f->close(f, nullptr);
        a->vols[v] = nullptr;
        a->vol_pos[v] = ~0ull;
        a->unsynced_vols.erase(v);  // gone: nothing to sync
        char *name = vol_add_index(a->name.c_str(), v);
        int rc = a->dir->unlink_file(a->dir, name, &a->io_error);
        vrx_free(name);
        return ar_vrx_error(std::min(0, rc));
    }
    return 1;
}

}  // namespace qln
