// The notary map: item hashes as leaves of Merkle trees, completed one
// after the other with a status and transaction information.  Its records
// live in the notary tree and are committed with everything else, so a
// notarization is durable exactly when its commit is.
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ar_notary.h"
#include "archive_engine.hpp"

namespace qln {
namespace {

// Tracks which item versions were notarized and derives Merkle roots and proofs from their hashes.
// The first key byte tells the record kinds apart: one configuration, numbered trees, the leaves
// of each tree, and version records that lead from an item version to its leaf. Adding an item
// appends a leaf to the newest tree, or starts a tree when the newest is complete; completing a
// tree fixes its root, and queries go from version record to tree and leaf. Writes stay in
// a->notary, which overrides the stored pages on reads. Only the newest tree may be open.
constexpr uint8_t kKeyConfig = 1, kKeyTree = 2, kKeyLeaf = 3, kKeyVersion = 4;
constexpr uint16_t kHashSize = 32;
// Applied both when a tree is completed and when its record is decoded, so what was accepted can
// be read back.
constexpr uint32_t kTxInfoMax = 65536;
// A proof counts its siblings in a byte: trees stay below 2^255 leaves.
using Hash = std::array<uint8_t, kHashSize>;

// Big-endian bytes make key order equal numeric order: leaf 255 (00 00 00 FF) sorts before leaf
// 256 (00 00 01 00). tree_leaves depends on this to get leaves in sequence.
void put_be(std::string &s, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--)
        s.push_back(static_cast<char>(v >> (8 * i)));
}

std::string config_key()
{
    return std::string(1, static_cast<char>(kKeyConfig));
}
std::string tree_key(uint32_t tree)
{
    std::string k(1, static_cast<char>(kKeyTree));
    put_be(k, tree, 4);
    return k;
}
// The fixed width keeps one tree's prefix from matching another tree's leaves. It is 5 bytes long,
// so the leaf number starts at offset 5.
std::string leaf_prefix(uint32_t tree)
{
    std::string k(1, static_cast<char>(kKeyLeaf));
    put_be(k, tree, 4);
    return k;
}
std::string leaf_key(uint32_t tree, uint32_t leaf)
{
    std::string k = leaf_prefix(tree);
    put_be(k, leaf, 4);
    return k;
}
std::string version_key(uint64_t item_id, uint32_t slice)
{
    std::string k(1, static_cast<char>(kKeyVersion));
    put_be(k, item_id, 8);
    put_be(k, slice, 4);
    return k;
}

// The caller must have checked that four bytes exist at this offset. The cast to uint8_t stops a
// signed char such as 0xFF from spreading its sign over the higher bytes.
uint32_t be32_at(std::string_view k, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++)
        v = v << 8 | static_cast<uint8_t>(k[at + i]);
    return v;
}

// The defaults describe an archive without a configuration record. Ids start at 1 because a notary
// id of 0 means not notarized.
struct Config {
    uint8_t alg = AR_NOTARY_ALG_SHA256;
    uint16_t hash_size = kHashSize;
    uint32_t newest = 0;  // tree, 0 before the first notarization
    uint64_t next_id = 1;
};

// The leaf count doubles as the index of the next leaf to add. The root stays zero until the tree
// is completed.
struct TreeRec {
    bool complete = false;
    uint8_t status = 0;
    uint32_t leaves = 0;
    Hash root{};
    std::string tx_info;
};

// An item_id of 0 marks a leaf copied from another archive that no item here has claimed yet;
// notary_id is nonzero in every valid leaf.
struct LeafRec {
    Hash hash{};
    uint64_t item_id = 0;
    uint32_t slice = 0;
    uint64_t notary_id = 0;
};

// The way back from an item version to its leaf. It must change together with the leaf whenever a
// tree is renumbered, as move_open_tree does.
struct VersionRec {
    uint64_t notary_id = 0;
    uint32_t tree = 0;
    uint32_t leaf = 0;
};

int damaged(archive *a, const char *what)
{
    return fail(a, AR_EINCONSISTENT, "notary", "notary map: %s record is damaged", what);
}

// The newest record of key: the changes in memory first, then the pages.
int get(archive *a, const std::string &key, std::optional<std::string> &val)
{
    val.reset();
    // An entry without a value is a pending deletion. It ends the search here, so the record still
    // stored in the pages stays hidden.
    if (auto it = a->notary.find(key); it != a->notary.end()) {
        val = it->second;
        return 0;
    }
    // With the whole map in memory a miss is final, and the pages are not asked.
    if (a->notary_all || a->maps_in_memory)
        return 0;
    return tree_get(a, kTreeNotary, key, val);
}

// Changes memory only and marks the archive dirty; notary_records hands the changes on.
void put(archive *a, const std::string &key, std::string &&val)
{
    a->notary[key] = std::move(val);
    a->dirty = true;
}

// Live records whose key starts with prefix, in key order.
int scan(archive *a, const std::string &prefix, Records &out)
{
    out.clear();
    // Stored records come first, so that the changes in memory can then replace or remove them.
    if (!a->notary_all && !a->maps_in_memory)
        if (int rc = scan_prefix(a, kTreeNotary, prefix, [&](std::string_view k, std::optional<std::string_view> v) {
                out.emplace(std::string(k), std::string(*v));
            }))
            return rc;
    // The map is ordered, so keys sharing the prefix are adjacent and the walk ends at the first
    // one that does not match.
    for (auto it = a->notary.lower_bound(prefix); it != a->notary.end() && it->first.starts_with(prefix); ++it) {
        if (it->second)
            out[it->first] = it->second;
        else
            out.erase(it->first);
    }
    return 0;
}

int get_config(archive *a, Config &c)
{
    c = Config{};
    std::optional<std::string> v;
    if (int rc = get(a, config_key(), v))
        return rc;
    // A missing record is no error: the defaults set above stand for an archive where nothing was
    // notarized yet.
    if (!v)
        return 0;
    Reader r(reinterpret_cast<const uint8_t *>(v->data()), v->size());
    c.alg = r.u8(), c.hash_size = r.u16(), c.newest = r.u32(), c.next_id = r.u64();
    // Short input and trailing bytes both count as damage, and so does a next_id of 0, which would
    // hand out the id that means none.
    if (!r.ok() || !r.done() || c.hash_size != kHashSize || c.next_id == 0)
        return damaged(a, "configuration");
    return 0;
}

void put_config(archive *a, const Config &c)
{
    StrWriter w;
    w.u8(c.alg), w.u16(c.hash_size), w.u32(c.newest), w.u64(c.next_id);
    put(a, config_key(), std::move(w.out));
}

// The completion byte must be exactly 0 or 1. On a false return t may be partly filled and must
// not be used.
bool decode_tree(std::string_view v, TreeRec &t)
{
    Reader r(reinterpret_cast<const uint8_t *>(v.data()), v.size());
    const uint8_t complete = r.u8();
    t.complete = complete == 1, t.status = r.u8(), t.leaves = r.u32();
    r.get(t.root.data(), t.root.size());
    t.tx_info = r.str(kTxInfoMax);
    return r.ok() && r.done() && complete <= 1;
}

int get_tree(archive *a, uint32_t tree, TreeRec &t)
{
    std::optional<std::string> v;
    if (int rc = get(a, tree_key(tree), v))
        return rc;
    // Absence is damage here rather than not found, because callers take the number from the
    // configuration or from a version record, and both promise that the tree exists.
    if (!v || !decode_tree(*v, t))
        return damaged(a, "tree");
    return 0;
}

void put_tree(archive *a, uint32_t tree, const TreeRec &t)
{
    StrWriter w;
    w.u8(t.complete), w.u8(t.status), w.u32(t.leaves);
    w.put(t.root.data(), t.root.size());
    w.str(t.tx_info);
    put(a, tree_key(tree), std::move(w.out));
}

// The configuration and the newest tree's record (empty when none).
int newest_tree(archive *a, Config &c, TreeRec &t)
{
    t = TreeRec{};
    if (int rc = get_config(a, c))
        return rc;
    return c.newest ? get_tree(a, c.newest, t) : 0;
}

bool decode_leaf(std::string_view v, LeafRec &l)
{
    Reader r(reinterpret_cast<const uint8_t *>(v.data()), v.size());
    r.get(l.hash.data(), l.hash.size());
    l.item_id = r.u64(), l.slice = r.u32(), l.notary_id = r.u64();
    return r.ok() && r.done() && l.notary_id != 0;
}

std::string encode_leaf(const LeafRec &l)
{
    StrWriter w;
    w.put(l.hash.data(), l.hash.size());
    w.u64(l.item_id), w.u32(l.slice), w.u64(l.notary_id);
    return std::move(w.out);
}

// The version of the item that info names, as the notary keys it.
int version_of(archive *a, const ar_item_info *info, uint32_t *slice)
{
    if (!info)
        return AR_EINVAL;
    if (int rc = check_open(a))
        return rc;
    int rc = 0;
    // content_at writes the slice that goes into the version key, and this may differ from the
    // slice asked for. archive_notary_item_add obtains its key the same way, so both sides must
    // keep doing so or lookups would miss.
    if (!content_at(a, info->item_id, info->slice_id, slice, &rc))
        return rc ? rc : AR_ENOTFOUND;
    return 0;
}

// A version without a notary record gives 0 with out empty; a nonzero return means the record
// could not be read or is damaged.
int get_version(archive *a, uint64_t item_id, uint32_t slice, std::optional<VersionRec> &out)
{
    out.reset();
    std::optional<std::string> v;
    if (int rc = get(a, version_key(item_id, slice), v))
        return rc;
    if (!v)
        return 0;
    Reader r(reinterpret_cast<const uint8_t *>(v->data()), v->size());
    VersionRec vr;
    vr.notary_id = r.u64(), vr.tree = r.u32(), vr.leaf = r.u32();
    // Tree numbers start at 1, so a record pointing at tree 0 cannot be valid.
    if (!r.ok() || !r.done() || vr.notary_id == 0 || vr.tree == 0)
        return damaged(a, "item version");
    out = vr;
    return 0;
}

// The notarized version of the item info names: its record, or AR_ENOTFOUND.
int notarized(archive *a, const ar_item_info *info, VersionRec &vr)
{
    uint32_t slice = 0;
    if (int rc = version_of(a, info, &slice))
        return rc;
    std::optional<VersionRec> found;
    if (int rc = get_version(a, info->item_id, slice, found))
        return rc;
    if (!found)
        return AR_ENOTFOUND;
    vr = *found;
    return 0;
}

// ---- the Merkle rule (FORMAT.md, "Notary map") ----

Hash leaf_hash(const Hash &item)
{
    uint8_t in[1 + kHashSize];
    // Leaves are hashed behind a 0 byte and inner nodes behind a 1 byte, so the hash of an inner
    // node cannot be presented as that of a leaf.
    in[0] = 0;
    std::memcpy(in + 1, item.data(), kHashSize);
    Hash h;
    SHA256(in, sizeof in, h.data());
    return h;
}

Hash node_hash(const Hash &x, const Hash &y)
{
    // The smaller hash goes first whichever side it came from. A proof therefore needs no left or
    // right marks: the checker sorts each pair the same way.
    const bool swap = std::memcmp(x.data(), y.data(), kHashSize) > 0;
    uint8_t in[1 + 2 * kHashSize];
    in[0] = 1;
    std::memcpy(in + 1, (swap ? y : x).data(), kHashSize);
    std::memcpy(in + 1 + kHashSize, (swap ? x : y).data(), kHashSize);
    Hash h;
    SHA256(in, sizeof in, h.data());
    return h;
}

// The root over the item hashes and, for leaf `at`, its siblings from leaf
// to root.  The last node of a level of odd length moves up unchanged.
Hash merkle(std::vector<Hash> level, size_t at, std::vector<Hash> *siblings)
{
    // The level is passed by value, so hashing in place leaves the caller's item hashes as they
    // were.
    for (auto &h : level)
        h = leaf_hash(h);
    while (level.size() > 1) {
        // Flipping the lowest bit gives the partner: 4 and 5 belong together. With 5 leaves and at
        // = 4, index 5 does not exist, so nothing is added; at becomes 2 of 3, again alone, then 1
        // of 2, where node 0 is added. That proof has one sibling, while leaf 0 of the same tree
        // has three.
        if (siblings && (at ^ 1) < level.size())
            siblings->push_back(level[at ^ 1]);
        std::vector<Hash> up;
        up.reserve((level.size() + 1) / 2);
        for (size_t i = 0; i < level.size(); i += 2)
            up.push_back(i + 1 < level.size() ? node_hash(level[i], level[i + 1]) : level[i]);
        level = std::move(up);
        at /= 2;
    }
    // A tree without leaves has the all-zero root.
    return level.empty() ? Hash{} : level[0];
}

// The item hashes of a tree, checked against its record's leaf count.
int tree_leaves(archive *a, uint32_t tree, const TreeRec &t, std::vector<Hash> &hashes,
                std::vector<LeafRec> *leaves = nullptr)
{
    Records recs;
    if (int rc = scan(a, leaf_prefix(tree), recs))
        return rc;
    hashes.clear();
    // Catches lost or surplus leaves before a root is computed over the wrong set.
    if (recs.size() != t.leaves)
        return fail(a, AR_EINCONSISTENT, "notary", "notary tree %u: %zu leaves stored, its record counts %u", tree,
                    recs.size(), t.leaves);
    for (auto &[k, v] : recs) {
        LeafRec l;
        // The key is 1 kind byte, 4 tree bytes and 4 leaf bytes. Since keys arrive in order, the
        // leaf number must equal the count so far; a gap such as 0, 1, 3 fails at the third
        // record.
        if (k.size() != 9 || be32_at(k, 5) != hashes.size() || !decode_leaf(*v, l))
            return damaged(a, "leaf");
        hashes.push_back(l.hash);
        if (leaves)
            leaves->push_back(l);
    }
    return 0;
}

// The root of a tree: the stored one, checked against its leaves, once
// it is complete.
int tree_root(archive *a, uint32_t tree, const TreeRec &t, const std::vector<Hash> &hashes, Hash &root)
{
    // An open tree has no stored root to compare with, so the caller gets the root over the leaves
    // present now, which changes with the next leaf.
    root = merkle(hashes, 0, nullptr);
    if (t.complete && root != t.root)
        return fail(a, AR_EINCONSISTENT, "notary", "notary tree %u: its leaves do not give its stored root", tree);
    return 0;
}

std::string hex(const uint8_t *p, size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; i++)
        s.push_back(digits[p[i] >> 4]), s.push_back(digits[p[i] & 15]);
    return s;
}

}  // namespace

int load_all_notary(archive *a)
{
    if (a->notary_all || a->maps_in_memory)
        return 0;
    // Built aside and moved in only after the scan has succeeded, so a failed read leaves the
    // pending changes intact.
    Records all;
    if (int rc = scan_tree(a, kTreeNotary, [&](std::string_view k, std::optional<std::string_view> v) {
            all.emplace(std::string(k), std::string(*v));
        }))
        return rc;
    // Pending changes override what was stored, and deletions take effect here, so the merged map
    // starts without empty values.
    for (auto &[k, v] : a->notary) {
        if (v)
            all[k] = v;
        else
            all.erase(k);
    }
    a->notary = std::move(all);
    // From now on get and scan trust the map alone.
    a->notary_all = true;
    return 0;
}

int notary_records(archive *a, bool whole, Records &out)
{
    if (whole)
        if (int rc = load_all_notary(a))
            return rc;
    // Without whole, the map goes out as it is, with deletions as empty values.
    out = a->notary;
    // Deletions made after an earlier load still sit in the map as empty values, because
    // load_all_notary returns at once in that case. A whole listing must hold live records only.
    if (whole)
        std::erase_if(out, [](const auto &r) { return !r.second; });
    return 0;
}

// Returns 0 both when the version is not notarized and when the lookup failed; the caller has to
// look at *err to tell them apart.
uint64_t notary_id_of(archive *a, uint64_t item_id, uint32_t slice, int *err)
{
    *err = 0;
    // With no records in memory and none in the pages, the lookup is skipped altogether.
    if (a->notary.empty() && a->trees[kTreeNotary].levels.empty())
        return 0;
    std::optional<VersionRec> vr;
    if ((*err = get_version(a, item_id, slice, vr)) || !vr)
        return 0;
    return vr->notary_id;
}

namespace {

// Leaves an empty value instead of removing the entry, since without it get would fall back to the
// pages and bring the old record back.
void erase(archive *a, const std::string &key)
{
    a->notary[key] = std::nullopt;
    a->dirty = true;
}

// The leaf hashes are not compared one by one; the root and the leaf count stand for them.
bool same_tree(const TreeRec &x, const TreeRec &y)
{
    return x.complete == y.complete && x.status == y.status && x.leaves == y.leaves && x.root == y.root &&
           x.tx_info == y.tx_info;
}

// A completed tree of the target equal to t (copied by an earlier
// replication of another slice of its items), else 0.
int find_tree(archive *a, const Config &c, const TreeRec &t, uint32_t &found)
{
    found = 0;
    // Reads tree records in number order until one matches. The open tree cannot match, because
    // the caller passes a completed one and the completion flag is compared.
    for (uint32_t tree = 1; tree <= c.newest; tree++) {
        TreeRec have;
        if (int rc = get_tree(a, tree, have))
            return rc;
        if (same_tree(have, t)) {
            found = tree;
            return 0;
        }
    }
    return 0;
}

// Moves the target's open newest tree from number `from` to `to`, with its
// leaves and the version records that point at them, so that a completed
// tree can take its place and the open one stays the newest.
int move_open_tree(archive *a, uint32_t from, uint32_t to)
{
    // The number to must be free. The caller raises c.newest and stores the configuration; this
    // only moves the records.
    TreeRec t;
    std::vector<Hash> hashes;
    std::vector<LeafRec> leaves;
    if (int rc = get_tree(a, from, t))
        return rc;
    if (int rc = tree_leaves(a, from, t, hashes, &leaves))
        return rc;
    for (uint32_t i = 0; i < leaves.size(); i++) {
        put(a, leaf_key(to, i), encode_leaf(leaves[i]));
        erase(a, leaf_key(from, i));
        // The notary id stays the same and only the tree number changes, so ids already given to
        // callers remain valid.
        StrWriter w;
        w.u64(leaves[i].notary_id), w.u32(to), w.u32(i);
        put(a, version_key(leaves[i].item_id, leaves[i].slice), std::move(w.out));
    }
    put_tree(a, to, t);
    erase(a, tree_key(from));
    return 0;
}

// The target's number of a copy of the source's completed tree: an equal
// tree it holds, else a new one whose leaves carry the hashes and no item.
int target_tree(archive *target, Config &c, const TreeRec &t, const std::vector<LeafRec> &leaves, uint32_t &number)
{
    // Stops on failure and equally when an equal tree was found, in which case number is set and
    // nothing is written.
    if (int rc = find_tree(target, c, t, number); rc || number)
        return rc;
    TreeRec newest;
    if (c.newest)
        if (int rc = get_tree(target, c.newest, newest))
            return rc;
    // Only the newest tree may be open, so a completed copy cannot simply be appended behind an
    // open one. If tree 3 is open, it moves to 4, the copy takes 3, and c.newest becomes 4.
    if (c.newest && !newest.complete) {
        if (c.newest == UINT32_MAX)
            return fail(target, AR_ELIMIT, "notary", "no notary tree number is left");
        if (int rc = move_open_tree(target, c.newest, c.newest + 1))
            return rc;
        number = c.newest++;
    } else {
        if (c.newest == UINT32_MAX)
            return fail(target, AR_ELIMIT, "notary", "no notary tree number is left");
        // With tree 3 complete, or the map empty, the copy takes the next number: 4, or 1.
        number = ++c.newest;
    }
    for (uint32_t i = 0; i < leaves.size(); i++) {
        LeafRec l;
        l.hash = leaves[i].hash;
        // Ids come from the target's own counter, as the source's ids could collide with those
        // already used here. The leaf keeps item_id 0 until carry_notary assigns it an item.
        l.notary_id = c.next_id++;
        put(target, leaf_key(number, i), encode_leaf(l));
    }
    put_tree(target, number, t);
    return 0;
}

}  // namespace

int carry_notary(archive *target, archive *source, uint32_t target_slice, const std::vector<NotaryCarry> &carried,
                 uint32_t *open_left)
{
    *open_left = 0;
    // Source tree -> (leaf, target item) of the carried versions in it.
    std::map<uint32_t, std::vector<std::pair<uint32_t, uint64_t>>> by_tree;
    // Groups the versions by source tree, so that each tree is read, verified and copied once
    // however many of its items are carried.
    for (const NotaryCarry &v : carried) {
        uint32_t slice = 0;
        int rc = 0;
        // A version that cannot be read would arrive without its proof.
        if (!content_at(source, v.source_item, v.source_slice, &slice, &rc)) {
            if (rc)
                return rc;
            // No content and no error means there is nothing to carry for this version.
            continue;
        }
        std::optional<VersionRec> vr;
        if ((rc = get_version(source, v.source_item, slice, vr)))
            return rc;
        if (vr)
            by_tree[vr->tree].emplace_back(vr->leaf, v.target_item);
    }
    // Returning here leaves the target unchanged, without even a configuration record.
    if (by_tree.empty())
        return 0;
    Config c;
    if (int rc = get_config(target, c))
        return rc;
    for (auto &[tree, versions] : by_tree) {
        TreeRec t;
        std::vector<Hash> hashes;
        std::vector<LeafRec> leaves;
        Hash root;
        if (int rc = get_tree(source, tree, t))
            return rc;
        // An open tree has no final root or status to copy. Its versions are only counted for the
        // caller and arrive without notary state.
        if (!t.complete) {
            *open_left += static_cast<uint32_t>(versions.size());
            continue;
        }
        if (int rc = tree_leaves(source, tree, t, hashes, &leaves))
            return rc;
        // The source tree is verified against its stored root before a record of it reaches the
        // target.
        if (int rc = tree_root(source, tree, t, hashes, root))
            return rc;
        uint32_t number = 0;
        if (int rc = target_tree(target, c, t, leaves, number))
            return rc;
        for (auto [leaf, item] : versions) {
            // Leaf indexes are the same in source and target, because a copied tree keeps its
            // leaves in order.
            std::optional<std::string> v;
            if (int rc = get(target, leaf_key(number, leaf), v))
                return rc;
            LeafRec l;
            if (!v || !decode_leaf(*v, l))
                return damaged(target, "leaf");
            // A leaf names one item: a second name of a linked item, or a
            // leaf an earlier replication gave away, gets no notary state.
            if (l.item_id)
                continue;
            l.item_id = item, l.slice = target_slice;
            put(target, leaf_key(number, leaf), encode_leaf(l));
            // The version record is the counterpart of the leaf just claimed; notarized() finds
            // the item through it.
            StrWriter w;
            w.u64(l.notary_id), w.u32(number), w.u32(leaf);
            put(target, version_key(item, target_slice), std::move(w.out));
        }
    }
    // Stores the counters that target_tree advanced for all the trees above. Without this step the
    // next notarization would reuse their tree numbers and ids.
    put_config(target, c);
    return 0;
}

}  // namespace qln

using namespace qln;

extern "C" {

// The hash size is the same for every archive, so the handle is not looked at.
uint16_t archive_notary_hash_size(archive *)
{
    return kHashSize;
}

int archive_notary_item_add(ar_item *item, const uint8_t *hash, uint16_t size)
{
    if (!item || !hash)
        return AR_EINVAL;
    archive *a = item->a;
    if (int rc = check_writable(a))
        return rc;
    if (size != kHashSize)
        return fail(a, AR_EINVAL, "notary", "a notarized hash has %u bytes, not %u", kHashSize, size);
    if (int rc = fault_check("notary_add", &a->cancelled))
        return rc == AR_ECANCELED ? rc : fail(a, rc, "notary", "injected failure");
    uint32_t slice = 0;
    int err = 0;
    if (!content_at(a, item->item_id, item->slice, &slice, &err))
        return err ? err : AR_ENOTFOUND;
    // A version is notarized at most once; a second leaf would leave the version record able to
    // point at only one of them.
    std::optional<VersionRec> old;
    if (int rc = get_version(a, item->item_id, slice, old))
        return rc;
    if (old)
        return fail(a, AR_EEXIST, "notary", "item '%s' is notarized already (notary item id %llu)", item->name.c_str(),
                    static_cast<unsigned long long>(old->notary_id));
    Config c;
    TreeRec t;
    if (int rc = newest_tree(a, c, t))
        return rc;
    // A completed tree cannot take another leaf, since its root is already fixed, so the next tree
    // starts with an empty record.
    if (!c.newest || t.complete) {
        c.newest++;
        t = TreeRec{};
    }
    // One more leaf would wrap the 32-bit count to 0 and overwrite the first leaf.
    if (t.leaves == UINT32_MAX)
        return fail(a, AR_ELIMIT, "notary", "notary tree %u is full", c.newest);
    LeafRec l;
    std::memcpy(l.hash.data(), hash, kHashSize);
    l.item_id = item->item_id, l.slice = slice, l.notary_id = c.next_id++;
    // The old count becomes the index of the new leaf: the first leaf gets 0 and the count becomes
    // 1.
    const uint32_t at = t.leaves++;
    // Nothing from here on returns an error, so leaf, version, tree and configuration records
    // change together.
    put(a, leaf_key(c.newest, at), encode_leaf(l));
    StrWriter w;
    w.u64(l.notary_id), w.u32(c.newest), w.u32(at);
    put(a, version_key(item->item_id, slice), std::move(w.out));
    put_tree(a, c.newest, t);
    put_config(a, c);
    // The open handle holds its own copies of the id, which would otherwise still show the state
    // before this call.
    item->info.notary_item_id = l.notary_id;
    item->sinfo.notary_item_id = l.notary_id;
    return 0;
}

int archive_notary_tree_complete(archive *a, uint8_t status, const uint8_t *tx_info, uint32_t tx_len)
{
    if (int rc = check_writable(a))
        return rc;
    if (tx_len > kTxInfoMax || (tx_len && !tx_info))
        return fail(a, AR_EINVAL, "notary", "transaction info of %u bytes (at most %u)", tx_len, kTxInfoMax);
    Config c;
    TreeRec t;
    if (int rc = newest_tree(a, c, t))
        return rc;
    // Also the result of completing twice in a row, as a new tree appears only with the next
    // notarized item.
    if (!c.newest || t.complete)
        return fail(a, AR_ENOTFOUND, "notary", "no notary tree is open");
    std::vector<Hash> hashes;
    if (int rc = tree_leaves(a, c.newest, t, hashes))
        return rc;
    // Fixes the root over the leaves stored so far; later reads recompute it and compare.
    t.root = merkle(hashes, 0, nullptr);
    t.complete = true;
    t.status = status;
    t.tx_info.assign(reinterpret_cast<const char *>(tx_info), tx_len);
    put_tree(a, c.newest, t);
    return 0;
}

// Serves the newest tree whether open or complete. For an open tree the result is provisional and
// changes as items are added.
int archive_notary_tree_root(archive *a, uint8_t *buf, uint16_t size)
{
    if (int rc = check_open(a))
        return rc;
    if (!buf || size < kHashSize)
        return AR_EINVAL;
    Config c;
    if (int rc = get_config(a, c))
        return rc;
    if (!c.newest)
        return AR_ENOTFOUND;
    TreeRec t;
    std::vector<Hash> hashes;
    Hash root;
    if (int rc = get_tree(a, c.newest, t))
        return rc;
    if (int rc = tree_leaves(a, c.newest, t, hashes))
        return rc;
    if (int rc = tree_root(a, c.newest, t, hashes, root))
        return rc;
    std::memcpy(buf, root.data(), kHashSize);
    return 0;
}

int archive_notary_item_status_query(archive *a, const ar_item_info *info, uint8_t *status)
{
    if (!status)
        return AR_EINVAL;
    VersionRec vr;
    if (int rc = notarized(a, info, vr))
        return rc;
    // An item in an open tree reports 0, whatever its record holds, so 0 alone does not tell
    // whether the tree was completed with status 0.
    TreeRec t;
    if (int rc = get_tree(a, vr.tree, t))
        return rc;
    *status = t.complete ? t.status : 0;
    return 0;
}

int archive_notary_item_query(archive *a, const ar_item_info *info, uint8_t *buf, uint16_t size)
{
    if (!buf || size < kHashSize)
        return AR_EINVAL;
    VersionRec vr;
    if (int rc = notarized(a, info, vr))
        return rc;
    std::optional<std::string> v;
    if (int rc = get(a, leaf_key(vr.tree, vr.leaf), v))
        return rc;
    LeafRec l;
    // Leaf and version record must name each other. Checking the id and the item keeps a wrong
    // pointer from returning the hash of another item.
    if (!v || !decode_leaf(*v, l) || l.notary_id != vr.notary_id || l.item_id != info->item_id)
        return damaged(a, "leaf");
    std::memcpy(buf, l.hash.data(), kHashSize);
    return 0;
}

int archive_notary_proof_query(archive *a, const ar_item_info *info, ar_notary_proof **out)
{
    if (!out)
        return AR_EINVAL;
    *out = nullptr;
    VersionRec vr;
    if (int rc = notarized(a, info, vr)) {
        // The longer message is for a missing notary state only; other failures pass through with
        // the code they came with.
        if (rc == AR_ENOTFOUND && info)
            return fail(a, rc, "notary_proof",
                        "item %llu has no notary state: it was not notarized in this archive, or it was replicated "
                        "before its notary tree was complete on the source (no later replication carries that proof)",
                        static_cast<unsigned long long>(info->item_id));
        return rc;
    }
    Config c;
    TreeRec t;
    std::vector<Hash> hashes;
    std::vector<LeafRec> leaves;
    if (int rc = get_config(a, c))
        return rc;
    if (int rc = get_tree(a, vr.tree, t))
        return rc;
    if (int rc = tree_leaves(a, vr.tree, t, hashes, &leaves))
        return rc;
    // The index comes from a stored record, so its range is checked before it is used on the
    // leaves.
    if (vr.leaf >= leaves.size() || leaves[vr.leaf].notary_id != vr.notary_id)
        return damaged(a, "leaf");
    Hash root;
    if (int rc = tree_root(a, vr.tree, t, hashes, root))
        return rc;
    std::vector<Hash> sib;
    // The second pass collects the path for this leaf; its root is dropped because tree_root has
    // already produced and checked the same value.
    merkle(hashes, vr.leaf, &sib);
    if (sib.size() > UINT8_MAX)
        return fail(a, AR_ELIMIT, "notary", "a proof of %zu siblings", sib.size());
    // One block: the record, then the hashes and the transaction info.
    const size_t bytes = sizeof(ar_notary_proof) + (2 + sib.size()) * kHashSize + t.tx_info.size();
    // The pointers in the record refer to the bytes behind it. With 3 siblings and 10 bytes of
    // transaction info, (2 + 3) * 32 + 10 = 170 bytes follow the struct.
    auto *p = static_cast<ar_notary_proof *>(std::calloc(1, bytes));
    if (!p)
        return AR_ENOMEM;
    uint8_t *at = reinterpret_cast<uint8_t *>(p + 1);
    p->item_hash = at;
    std::memcpy(at, hashes[vr.leaf].data(), kHashSize);
    // Each assignment first advances past the hash just written, so the order of these steps fixes
    // the layout: item hash, root, siblings, transaction info.
    p->root = at += kHashSize;
    std::memcpy(at, root.data(), kHashSize);
    p->siblings = at += kHashSize;
    for (auto &s : sib)
        std::memcpy(at, s.data(), kHashSize), at += kHashSize;
    p->nr_siblings = static_cast<uint8_t>(sib.size());
    p->hash_alg = c.alg;
    // A proof is also given while the tree is open. It then has status 0, no transaction info and
    // a root that holds only until the next leaf.
    p->status = t.complete ? t.status : 0;
    p->hash_size = kHashSize;
    // After the loop, at stands just behind the last sibling, or at the start of the sibling area
    // when there are none.
    p->tx_info = at;
    std::memcpy(at, t.tx_info.data(), t.tx_info.size());
    p->tx_info_len = static_cast<uint32_t>(t.tx_info.size());
    *out = p;
    return 0;
}

// One free releases everything, because the hashes and the transaction info share the record's
// block. Pointers taken from the proof end with it, and null is accepted.
void archive_notary_proof_free(ar_notary_proof *proof)
{
    std::free(proof);
}

uint8_t lsm_notary_map_hash_alg(lsm_tree *map)
{
    // 0 too when the configuration cannot be read: that failure is in the
    // handle's error record.
    Config c;
    // A null map also gives 0, without an error record.
    if (!map || failure_in_record(map->a, "notary", [&] { return get_config(map->a, c); }))
        return 0;
    return c.alg;
}

int lsm_notary_dump(lsm_tree *map)
{
    if (!map)
        return AR_EINVAL;
    archive *a = map->a;
    if (int rc = check_open(a))
        return rc;
    Config c;
    if (int rc = get_config(a, c))
        return rc;
    std::printf("{\"hash_alg\": %u, \"hash_size\": %u, \"trees\": [", c.alg, c.hash_size);
    int rc = 0;
    // Stops at the first tree that cannot be read or verified; trees before it are already
    // printed.
    for (uint32_t tree = 1; tree <= c.newest && !rc; tree++) {
        TreeRec t;
        std::vector<Hash> hashes;
        std::vector<LeafRec> leaves;
        Hash root;
        if ((rc = get_tree(a, tree, t)) || (rc = tree_leaves(a, tree, t, hashes, &leaves)) ||
            (rc = tree_root(a, tree, t, hashes, root)))
            break;
        // Transaction info may hold arbitrary bytes, so it is printed as hex and needs no JSON
        // escaping. For an open tree the root shown is computed from its present leaves.
        std::printf("%s\n{\"tree\": %u, \"complete\": %u, \"status\": %u, \"tx_info\": \"%s\", \"root\": \"%s\", "
                    "\"items\": [",
                    tree == 1 ? "" : ",", tree, t.complete ? 1u : 0u, t.status,
                    hex(reinterpret_cast<const uint8_t *>(t.tx_info.data()), t.tx_info.size()).c_str(),
                    hex(root.data(), root.size()).c_str());
        for (size_t i = 0; i < leaves.size(); i++)
            std::printf("%s\n\t{\"leaf\": %zu, \"notary_item_id\": %llu, \"item_id\": %llu, \"slice_id\": %u, "
                        "\"hash\": \"%s\"}",
                        i ? "," : "", i, static_cast<unsigned long long>(leaves[i].notary_id),
                        static_cast<unsigned long long>(leaves[i].item_id), leaves[i].slice,
                        hex(leaves[i].hash.data(), kHashSize).c_str());
        std::printf("]}");
    }
    // The outer brackets are closed after a failure too, so a shortened dump is still well-formed
    // and only the return value tells that trees are missing.
    std::printf("]}\n");
    std::fflush(stdout);
    return rc;
}

int archive_notary_test_set_hash_alg(archive *a, uint8_t alg)
{
    if (int rc = check_writable(a))
        return rc;
    Config c;
    if (int rc = get_config(a, c))
        return rc;
    // Changes the recorded number alone, which proofs, the dump and lsm_notary_map_hash_alg
    // report; leaf_hash and node_hash do not consult it.
    c.alg = alg;
    put_config(a, c);
    return 0;
}

}  // extern "C"
