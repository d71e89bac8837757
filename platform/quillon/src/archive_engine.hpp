// Internal model of the archive engine: in-memory maps that a commit
// persists as copy-on-write trees of index pages, closed by a header page.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "ar_archive.h"
#include "archive_workers.hpp"
#include "crc32c.hpp"

namespace qln {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kPageHdr = 16;
constexpr uint32_t kPayload = kPage - kPageHdr;
// Largest segment any version of the library stored: the bound of reads and
// checks.  New segments are at most kSegWrite bytes, the longest extent the
// container analysis of the tools counts.
constexpr uint32_t kSegMax = 1u << 20;
constexpr uint32_t kSegWrite = 512u << 10;
constexpr uint32_t kIoBatchPages = 256;  // pages per read or write request
// Tree table version this library writes.  Tables from kFormatTrees on keep
// the same trees and are written on as they are; the older layout (written
// by the fixture builder's "format 3") is read whole and takes writes only
// once upgraded.
constexpr uint32_t kFormatVersion = 7;
constexpr uint32_t kFormatTrees = 4;
// From this version the table names a tenth tree, the name map by slice
// (older tables end with the notary map).
constexpr uint32_t kFormatNameMap = 7;
constexpr uint32_t kFormatPrevious = 3;
// Version of the state record (the archive's settings and figures) written.
constexpr uint32_t kStateVersion = 4;
// Pieces below this share segments with other streams' pieces.
constexpr uint32_t kPackBelow = 256u << 10;
constexpr uint32_t kPageMagic = 0x31475051;  // "QPG1"
// Page numbers carry the volume in their top bits: page = vol << 40 | local.
constexpr unsigned kVolShift = 40;
constexpr uint32_t kArchiveVolumesMax = 0x10000;
constexpr uint64_t kLocalPageMask = (1ull << kVolShift) - 1;

// Header, tree table, tree leaf, tree directory, segment data.
enum PageKind : uint8_t { kKindHeader = 1, kKindIndex = 2, kKindLeaf = 3, kKindDir = 4, kKindData = 5 };

// Page header at offset 0 of every page the engine writes.
struct PageHdr {
    uint32_t magic;
    uint8_t kind;
    uint8_t flags;
    uint16_t payload_len;
    uint32_t crc;  // CRC-32C of the whole page with this field zero
    uint32_t tag;  // commit sequence (header, table), tree << 24 | sequence (trees), segment id (data)
};
static_assert(sizeof(PageHdr) == kPageHdr && offsetof(PageHdr, crc) == 8, "page header layout");

void page_seal(uint8_t *page, PageKind kind, uint16_t payload_len, uint32_t tag, uint8_t flags = 0);
// Leaf page flag: the page carries the rest of a record begun in an earlier leaf.
constexpr uint8_t kLeafCont = 1;
// True when the page carries our magic, the kind and a matching CRC.
bool page_check(const uint8_t *page, PageKind kind);

// Little-endian encoder for index and header payloads.  Index records are
// built straight into the string they are stored as.
template <class Buf>
class BasicWriter {
public:
    Buf out;
    void u8(uint8_t v) { out.push_back(static_cast<typename Buf::value_type>(v)); }
    void u16(uint16_t v) { put(&v, 2); }
    void u32(uint32_t v) { put(&v, 4); }
    void u64(uint64_t v) { put(&v, 8); }
    void bytes(const void *p, size_t n)
    {
        u32(static_cast<uint32_t>(n));
        put(p, n);
    }
    void str(std::string_view s) { bytes(s.data(), s.size()); }
    void put(const void *p, size_t n)
    {
        if (!n)
            return;
        auto *b = static_cast<const typename Buf::value_type *>(p);
        if constexpr (std::is_same_v<Buf, std::string>)
            out.append(b, n);  // a few bytes at a time: append is much cheaper than insert
        else
            out.insert(out.end(), b, b + n);
    }
};
using Writer = BasicWriter<std::vector<uint8_t>>;
using StrWriter = BasicWriter<std::string>;

class Reader {
public:
    Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    bool ok() const { return ok_; }
    bool done() const { return pos_ == n_; }
    size_t left() const { return n_ - pos_; }
    uint8_t u8() { uint8_t v = 0; get(&v, 1); return v; }
    uint16_t u16() { uint16_t v = 0; get(&v, 2); return v; }
    uint32_t u32() { uint32_t v = 0; get(&v, 4); return v; }
    uint64_t u64() { uint64_t v = 0; get(&v, 8); return v; }
    void skip(size_t n)
    {
        if (!ok_ || n > n_ - pos_)
            ok_ = false;
        else
            pos_ += n;
    }
    std::string str(size_t max = 1u << 20)
    {
        uint32_t n = u32();
        if (!ok_ || n > max || n > n_ - pos_) {
            ok_ = false;
            return {};
        }
        std::string s(reinterpret_cast<const char *>(p_ + pos_), n);
        pos_ += n;
        return s;
    }
    void get(void *d, size_t n)
    {
        if (!ok_ || n > n_ - pos_) {
            ok_ = false;
            std::memset(d, 0, n);
            return;
        }
        std::memcpy(d, p_ + pos_, n);
        pos_ += n;
    }
    // A count of records of at least min_size bytes each that can still fit.
    uint32_t count(size_t min_size)
    {
        uint32_t c = u32();
        if (ok_ && min_size && c > (n_ - pos_) / min_size)
            ok_ = false;
        return ok_ ? c : 0;
    }

private:
    const uint8_t *p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

struct Extent {
    uint64_t len;
    uint64_t seg;
    uint32_t seg_off;
    uint32_t slice = 0;   // that wrote the bytes
    uint64_t wr_seq = 0;  // of the write, archive-wide
};

struct StreamData {
    uint64_t size = 0;
    std::map<uint64_t, Extent> ext;  // by stream offset, non-overlapping
    uint32_t mod_slice = 0;
    // Not persisted: bytes waiting to become a segment.
    uint64_t pend_off = 0;
    std::vector<uint8_t> pend;
    uint8_t cache_level = 0;  // the highest of the writes since the last segment

    uint64_t allocated() const
    {
        uint64_t n = 0;
        for (auto &[o, e] : ext)
            n += e.len;
        return n;
    }
};

struct Content {
    uint8_t type = 0;
    bool complete = false;
    bool has_uval = false;
    std::string uval;
    std::map<uint32_t, StreamData> streams;
    // The notary's item of this version once it was notarized, else 0; a
    // newer version starts without.
    uint64_t notary_item_id = 0;
};

using Versions = std::map<uint32_t, Content>;

struct NameVer {
    uint64_t item_id = 0;
    bool deleted = false;
    // Flags and type of the version's name map record as the commit that
    // wrote this version's record set them (its key is found from them).
    mutable bool nm_stored = false;
    mutable uint16_t nm_flags = 0;
    mutable uint8_t nm_type = 0;
};

enum SegFlags : uint8_t { kSegLzo = 1, kSegEnc = 2 };

// Payload of a segment's header page; the stored bytes follow it unaltered.
struct SegHead {
    uint64_t id;
    uint32_t stored;
    uint32_t raw;
    uint32_t flags;
    uint32_t crc;  // CRC-32C of the stored bytes
};
static_assert(sizeof(SegHead) == 24, "segment header layout");

// Pages of a segment of `stored` bytes: its header page and the payload.
constexpr uint32_t seg_pages(uint32_t stored)
{
    return 1 + (stored + kPage - 1) / kPage;
}

struct Segment {
    uint64_t page = 0;  // first page index in the volume
    uint32_t npages = 0;
    uint32_t stored = 0;  // payload bytes on disk
    uint32_t raw = 0;     // bytes of stream data
    uint8_t flags = 0;
    uint32_t slice = 0;
    std::array<uint8_t, 20> sha1{};
    uint64_t refs = 0;  // extents naming the segment
    uint8_t cache_level = 0;  // of the write that stored it
};

// The version a remove or an undo dropped, or a change other than an
// append rewrote, while read streams were open on it: they read it on (see
// keep_for_readers).  Its segments are pinned until the last of those
// streams closes.
struct KeptVersion {
    Content c;
    uint32_t slice = 0;
    std::vector<uint64_t> segs;  // each once
};

// A segment kept versions name: how many, and its record once a commit
// dropped it from the segment map (its pages then stay held, not reusable).
struct SegPin {
    uint32_t holders = 0;
    std::optional<Segment> freed;
};

struct SliceRec {
    ar_slice rec{};
    uint32_t parent = 0;  // slice whose view this one builds on (0 = none)
    std::string comment;
    bool has_comment = false;
};

struct KeySlot {
    std::string user;
    std::array<uint8_t, 16> salt{};
    std::array<uint8_t, 12> iv{};
    std::array<uint8_t, 48> wrapped{};  // 32-byte key + 16-byte tag
};

struct PubSlot {
    std::string key_id;          // SHA-256 of the public key (hex)
    std::vector<uint8_t> wrapped;  // RSA-OAEP of the data key
};

// Everything a header page names; persisted in plain text.
struct HeaderInfo {
    uint64_t seq = 0;
    uint64_t self_off = 0;
    uint64_t prev_off = ~0ull;
    uint64_t meta_page = 0;
    uint64_t meta_pages = 0;
    uint64_t meta_len = 0;
    uint64_t ctime = 0;
    uint64_t mtime = 0;
    std::array<uint8_t, 16> uuid{};
    uint8_t append_only = 0;
    uint8_t enc_alg = 0;
    uint32_t kdf_iter = 0;
    uint64_t enc_mtime = 0;
    std::vector<KeySlot> keys;
    std::vector<PubSlot> pubs;
};

// The persisted maps.
// A reusable extent: dealloc when its pages were given back to the file
// system (punched).
struct FreeExt {
    uint64_t n = 0;
    bool dealloc = false;
};

// Figures over the archive that space usage reports, kept by every commit
// (archive_figures.cpp): bytes in the extents of every stream version, and
// the segments' pages and stored bytes.
struct Totals {
    uint64_t user = 0;
    uint64_t data_pages = 0;
    uint64_t compressed = 0;
};

// The slices' figures and the totals before the commit under way changed
// them: put back when it fails.
struct FiguresUndo {
    std::vector<std::pair<uint32_t, std::array<uint64_t, 4>>> slices;
    bool known = false;
    Totals totals;
};

struct State {
    std::array<std::string, AR_META_COUNT> meta;
    std::map<uint32_t, SliceRec> slices;
    uint32_t next_slice_id = 1;
    uint64_t next_item_id = 1;
    uint64_t next_seg_id = 1;
    uint32_t current = 0;  // unfinished slice, 0 = none
    uint32_t volumes = 1;
    uint8_t chain_break = 0;
    uint8_t compr = 0;
    uint8_t dedup = 0;
    uint32_t hash_width = 0, hash_step = 0, hash_bits = 0;
    uint64_t next_wr_seq = 1;  // numbers the writes that map extents
    // The slices' item counts and user sizes (in their records) and the
    // totals, as of the last commit; not known for a state record from
    // before them, until counted once.
    Totals totals;
    bool figures_known = true;
    uint32_t state_version = 0;  // of the state record read at open (0: none read)
    using NameMap = std::map<std::string, std::map<uint32_t, NameVer>>;
    // Names read from the pages or changed since the last commit; an entry
    // without versions is a name removed (while it is changed).
    NameMap names;
    std::map<uint64_t, std::map<uint32_t, Content>> contents;  // items in memory (see item_versions)
    // Segments read from the pages or changed (dirty_segs: absent there
    // means removed).
    std::map<uint64_t, Segment> segs;
    // first page -> extent, reusable now
    std::map<uint64_t, FreeExt> free_pages;
    // Freed by a commit (first page -> count, commit) that an older header
    // still needs: reusable once the commit two later is durable.
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> held_pages;
    // Free space taken for new pages since the last commit (first page ->
    // count), kept in the unused-extent map as re-used by that commit.
    std::map<uint64_t, uint64_t> reused_pages;
    // The space counters as stored minus the sums of the free and held
    // extents they count (found at open): the counters follow every change
    // of the map, so a difference stays until it is fixed.
    uint64_t unused_skew = 0, dealloc_skew = 0;
    std::set<uint64_t> unref_segs;  // segments written since the last commit and named by no extent yet
    // Links (item id -> a name that carries it) made since the last commit,
    // on top of the link map; candidates only, checked against the names.
    std::multimap<uint64_t, std::string> links;
    // Dedup entries changed since the last commit, by their key in the
    // dedup map (dedup_key): the value as stored, empty = gone.
    std::map<std::string, std::string> dedup_map;
};


std::string sha1_key(const uint8_t *d);

// ---- index trees ----------------------------------------------------------
// The maps persist as ordered key-value trees, in this order.
// kTreeName is the lookup index by name; kTreeNameMap the name map by
// slice that the dumps walk, first of the trees they see (lsm_tree_index).
enum TreeId { kTreeName, kTreeData, kTreeSegment, kTreeLink, kTreeState, kTreeDedup, kTreeUnused, kTreeSpare,
              kTreeNotary, kTreeNameMap, kTrees };
// Trees a table of that version names, in table order.
constexpr int trees_of(uint32_t version)
{
    return version >= kFormatNameMap ? kTrees : kTrees - 1;
}
// The tree at a position of the dumps' order (archive_get_lsm): the name
// map by slice first, the index by name last.
constexpr int lsm_tree_index(unsigned pos)
{
    return pos == 0 ? kTreeNameMap : pos == kTreeNameMap ? kTreeName : static_cast<int>(pos);
}
extern const char *const kTreeNames[kTrees];
constexpr uint32_t kMaxLevels = 12;  // per tree; level numbers start at 2

// One sorted run of records: leaf pages then directory pages, contiguous.
struct Level {
    uint64_t root = ~0ull;  // top directory page, all ones when empty
    uint32_t dirs = 0;      // directory pages
    uint32_t leaves = 0;
    uint64_t first = 0;     // first leaf page
    uint64_t bytes = 0;     // stored record bytes (sealed when encrypted)
    uint64_t records = 0;
    uint64_t seq = 0;       // commit that wrote it
    uint64_t pages() const { return uint64_t{leaves} + dirs; }
};

struct Tree {
    std::vector<Level> levels;  // newest first
};

// Key -> value, or no value for a deletion.
using Records = std::map<std::string, std::optional<std::string>>;
// One item's records, in key order.
using ItemRecords = std::vector<std::pair<std::string, std::string>>;

// Ids walked in ascending order, marked mostly in order and many times
// each (every write marks its item): appended, and sorted and made unique
// only when read, instead of a tree node per id.
class IdSet {
public:
    void insert(uint64_t id)
    {
        if (!ids_.empty() && ids_.back() >= id) {
            if (ids_.back() == id)
                return;
            sorted_ = false;
        }
        ids_.push_back(id);
        // Repeats of ids marked out of order are folded now and then, so
        // that they cannot pile up between two reads.
        if (!sorted_ && ids_.size() >= 2 * folded_ + 1024)
            fold();
    }
    size_t count(uint64_t id) const
    {
        const auto &v = ids();
        return std::binary_search(v.begin(), v.end(), id) ? 1 : 0;
    }
    size_t size() const { return ids().size(); }
    bool empty() const { return ids_.empty(); }
    void clear()
    {
        ids_.clear();
        sorted_ = true;
        folded_ = 0;
    }
    // Ascending and unique; not to be changed while walked.
    const std::vector<uint64_t> &ids() const
    {
        if (!sorted_)
            fold();
        return ids_;
    }
    auto begin() const { return ids().begin(); }
    auto end() const { return ids().end(); }

private:
    void fold() const
    {
        std::sort(ids_.begin(), ids_.end());
        ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
        sorted_ = true;
        folded_ = ids_.size();
    }
    mutable std::vector<uint64_t> ids_;
    mutable bool sorted_ = true;
    mutable size_t folded_ = 0;
};

// Fault-injection hook: 0, or the code the named call must fail with.
int fault_check(const char *op, const std::atomic<int> *cancel);

// The end of an autocommit, run by a thread of its own while writing goes
// on: the syncs that make the commit's pages stable, then its header page,
// then (when space the header frees is to be reused) a sync of the header.
// Later autocommits may join it as a chain (next) while it still takes
// them: the sync after a header, which begins once the next commit's pages
// are written, makes both that header and those pages stable, so the next
// header follows it without a sync of its own.  The first tail of a chain
// runs the thread and holds what the whole chain shares.  It touches its
// own fields and the files, which are local ones whose calls may run on any
// thread.
struct CommitTail {
    std::vector<ar_io_file *> stable;  // synced before the header: volume 0 last
    ar_io_file *file = nullptr;        // volume 0, which the header goes to
    alignas(kPage) std::array<uint8_t, kPage> page{};  // aligned as direct I/O wants it
    uint64_t off = 0;
    uint64_t seq = 0;  // of the commit
    bool sync_header = false;
    // Freed space that becomes reusable with this header, punched after it.
    std::vector<std::pair<ar_io_file *, ar_io_range>> punches;
    // First pages of the extents of punches that were punched.
    std::set<uint64_t> punched;
    std::vector<uint64_t> punch_pages;  // per entry of punches
    std::string path;  // of the archive, for messages
    HeaderInfo prev;   // the header in force before this commit
    bool header_written = false;
    bool header_stable = false;  // synced after it was written
    // The chain: set under the first tail's lock while it takes commits.
    std::unique_ptr<CommitTail> next;
    // Below: the first tail of a chain only.
    std::mutex lock;
    bool taking = true;  // a commit may still join the chain (under lock)
    // results
    int rc = 0;                     // 0 or the failed call's negated runtime code
    const char *origin = "sync";
    CommitTail *failed = nullptr;   // the tail whose header failed, when rc
    uint64_t syncs = 0, sync_us = 0;
    ar_error err{};
    std::atomic<bool> done{false};
    std::thread thread;
    void run();
};

}  // namespace qln

// The I/O context of a handle: the used-volume set that mirrors the volumes
// of the open archive, and a backend's page-copy hooks.
struct ar_io {
    archive *a = nullptr;
    rb_root used = RB_ROOT_INIT;
    std::vector<std::unique_ptr<ar_used_volume>> volumes;  // by index
    ar_io_copy_pages_fn copy_pages = nullptr;
    ar_io_copy_pages_completed_fn copy_completed = nullptr;
};

namespace qln {
uint32_t next_archive_id();
struct PCache;
}

// Handle of one index tree for the debugging walks (archive_get_lsm).
struct lsm_tree {
    archive *a;
    int index;
};

struct archive {
    ar_io io_ctx{this};
    uint32_t id = qln::next_archive_id();
    ar_io_dir *dir = nullptr;
    ar_io_file *file = nullptr;  // volume 0: data, index and headers
    std::vector<ar_io_file *> vols;  // further data volumes (index 0 unused)
    std::vector<uint64_t> vol_pos;    // their append positions, ~0 = not known yet
    // Further volumes written, made or cut since their last sync: the ones
    // a commit syncs (volume 0 always) before its header.  The others are
    // stable already.
    std::set<uint32_t> unsynced_vols;
    // Further volumes' sizes as last read, ~0 = to read again: what the
    // punch thresholds weigh, read again only for the volumes changed.
    std::vector<uint64_t> vol_bytes;
    bool own_file = false;
    bool opened = false;
    std::string name, path;
    int mode = AR_MODE_REWRITE;
    bool append_only = false;
    ar_error io_error{};
    std::atomic<int> cancelled{0};
    int broken = 0;  // first write failure: the handle refuses further changes
    // Table version of the commit loaded; one below kFormatVersion takes
    // writes only with the upgrade permission, which rewrites it.
    uint32_t format_version = qln::kFormatVersion;
    uint32_t write_version = qln::kFormatVersion;  // of the tables it writes

    // settings
    int64_t time_shift_ms = 0;
    bool allow_upgrade = false, allow_write_mode_change = false, direct = true, ignore_crc = false;
    bool autocommit = true, flush_on_commit = false;
    uint64_t autocommit_size = 16ull << 20;
    uint32_t autocommit_delay_ms = 300000;
    uint64_t split_size = 0;
    std::string temp_dir;
    bool track_holes = false;
    uint64_t punch_min = 4096;
    // Punching and compaction run once this much is unused: tenths of a
    // percent of the allocated size, or bytes (either suffices).
    uint32_t punch_ratio = 50, compact_ratio = 50;
    uint64_t punch_threshold = 1ull << 30, compact_threshold = 1ull << 30;

    // volume and commit chain
    uint64_t vol_size = 0;   // bytes of the volume as last seen
    uint64_t write_pos = 0;  // next append offset (page aligned)
    // Pages [first, end) of volume 0 after the header the open loaded: what
    // a writer wrote there was never committed, and nothing names it.
    std::pair<uint64_t, uint64_t> stale_tail{};
    bool stale_volumes_done = false;  // reclaim_stale_volumes ran for this open
    // The newest commit when a page of it, or its header (find_header),
    // failed its checks (seq 0: none).  Its header was written only once
    // its pages were stable, so this is damage, not a writer that died: a
    // read-only open goes on from an older commit and remembers it here; no
    // writer opens.
    struct NewerDamage {
        uint64_t seq = 0, hdr_off = 0;
        std::string what;
    } newer_damage;
    // Why the loaded commit's unused-extent map did not load ("" when it
    // did): reads need no free space; a writer rebuilds it (rebuild_unused).
    std::string umap_damage;
    // Why the segment page map did not read ("" when it did): a writer
    // checks space against every segment, kept in memory, until its next
    // commit writes the map whole.
    std::string spare_damage;
    qln::HeaderInfo hdr;     // of the state in memory
    bool have_header = false;
    bool header_unsynced = false;  // the newest header written is not yet stable: the close syncs it
    bool dirty = false;
    uint64_t since_commit = 0;
    uint64_t last_commit_ms = 0;
    std::map<uint64_t, uint64_t> pending_free;  // reusable after the next commit

    // encryption
    bool locked = false;  // encrypted and no key given yet
    std::vector<uint8_t> dek;  // data key, never logged
    std::vector<std::string> user_names;

    qln::State st;
    std::set<qln::StreamData *> pending;

    // index trees as last committed, and what changed since
    std::array<qln::Tree, qln::kTrees> trees;
    // Names changed since the last commit: entries of st.names, in any
    // order and possibly repeated (see mark_name).
    std::vector<qln::State::NameMap::iterator> dirty_names;
    size_t dirty_names_folded = 0;
    qln::IdSet dirty_items;
    // The item changed last stays in memory across a commit: it is likely
    // still being written (a commit often falls between a stream's close and
    // its item's completion).
    uint64_t last_marked = 0;
    std::set<uint64_t> dirty_segs;
    // Notary records changed since the last commit (no value: removed);
    // with notary_all, every record of the notary map.
    qln::Records notary;
    bool notary_all = false;
    bool all_dirty = false;         // rewrite every tree whole
    bool all_loaded = false;        // every item is in memory until the next commit
    bool names_all = false;         // every name is in st.names until the next commit or trim
    bool segs_all = false;          // every segment is in st.segs until the next commit or trim
    // Names, segments, links and dedup entries are all in memory and the
    // next commit writes their trees whole: the trees on the pages are not
    // to be read (an archive of the older format, or encryption switched on).
    bool maps_in_memory = false;
    // Next item id as of the commit loaded or written last: items from it
    // on have no records on the pages yet.
    uint64_t stored_next_item = 0;
    // First pages of the segments dropped since the last commit.
    std::vector<uint64_t> gone_seg_pages;
    // Segments the committed version of each item in memory references.
    std::unordered_map<uint64_t, std::vector<uint64_t>> loaded_refs;
    // The data map records of the item changed last, as the last commit
    // stored them (committed_item 0: none held): its next commit compares
    // with these instead of reading them back from the runs.
    uint64_t committed_item = 0;
    qln::ItemRecords committed_recs;
    bool scrub_freed = false;
    uint8_t enc_pending = 0;        // algorithm being switched on       // overwrite freed space once the next commit is durable
    uint64_t index_limit = 1ull << 30;
    // While a compaction shortens volume 0: runs reuse free space only
    // below run_below, and space freed from cut_from on is not recorded
    // (those pages are cut off the volume).
    uint64_t run_below = 1ull << qln::kVolShift;
    uint64_t cut_from = ~0ull;
    uint32_t seg_write = qln::kSegWrite;  // largest segment written (ar_fixture_set_segment_max)
    // Helper threads of deduplicating writes, started at the first one
    // (by the process that started them) and ended at the close;
    // chunk_helpers < 0: as many as the CPUs allow.
    std::unique_ptr<qln::WorkerPool> workers;
    pid_t workers_pid = 0;
    int chunk_helpers = -1;
    uint64_t last_commit_pages = 0;  // pages the last commit wrote
    // The header of the last autocommit while its thread writes it; taken
    // over (finish_commit_tail) before anything else syncs, commits or closes.
    std::unique_ptr<qln::CommitTail> tail;
    // Bytes written between the first commit of the tail's chain and the
    // last one: with since_commit, how far writing is past the oldest
    // header not yet taken over.
    uint64_t tail_lag = 0;
    // First pages the chain's tails punch: a later tail of the chain leaves
    // them to the one that has them.
    std::set<uint64_t> tail_punch_pages;

    // statistics
    uint64_t bytes_read = 0, bytes_written = 0;
    ar_io_stats io{};

    // the shared segment being filled (id reserved, not yet written)
    uint64_t pack_seg = 0;
    uint8_t pack_level = 0;  // cache level: the highest of its pieces
    std::vector<uint8_t> pack;
    // A pending buffer given back by a stream, for the next one to fill.
    std::vector<uint8_t> spare_pend;
    // Page list and header pages of the segments being written (kept for
    // the next ones).
    std::vector<iovec> seg_iov;
    std::vector<uint8_t> seg_heads;
    // Leaf pages of the index run written last, kept for the next run:
    // memory the commit already touched instead of fresh pages each time.
    std::vector<uint8_t> spare_run_pages;

    // read cache of one decoded segment
    uint64_t cache_seg = 0;
    std::vector<uint8_t> cache_data;

    std::optional<qln::FiguresUndo> figures_undo;
    // Slices finished since the last commit: their user sizes as stored
    // are not final yet.
    std::set<uint32_t> finished_since_commit;
    // The stored versions of the changed names, read once by the commit
    // under way (commit_figures) for the others that need them.
    std::unordered_map<std::string, std::map<uint32_t, qln::NameVer>> stored_names;
    // Test aid (fixture "state 3"): commits store no figures, as libraries
    // before them did.
    bool state_without_figures = false;

    std::array<lsm_tree, qln::kTrees> lsm{};  // handles of archive_get_lsm

    // Persistent page cache of the commit pcache_seq (pcache_of).
    std::shared_ptr<const qln::PCache> pcache;
    uint64_t pcache_seq = ~0ull;

    // Index pages read, checked (and opened when sealed), least recently
    // used first; bounded by the open parameters.
    struct CachedPage {
        uint64_t seq;
        int tree;
        uint8_t kind;
        bool cont;
        std::vector<uint8_t> bytes;  // leaf records, or directory payload
        std::list<uint64_t>::iterator lru;
    };
    std::unordered_map<uint64_t, CachedPage> page_cache;
    std::list<uint64_t> page_lru;
    size_t page_cache_bytes = 0;
    size_t page_cache_limit = 8u << 20;

    // Read streams open on the handle, and the segments their kept versions
    // name (see keep_for_readers).
    std::set<ar_stream *> readers;
    std::map<uint64_t, qln::SegPin> seg_pins;
};

struct ar_item {
    archive *a;
    std::string name;
    uint64_t item_id;
    uint32_t slice;  // view slice
    bool writable;
    ar_item_info info;
    ar_stream_info sinfo;
    std::string uval;  // what sinfo.user_val points at: items in memory may be dropped
};

struct ar_stream {
    archive *a;
    uint64_t item_id;
    uint32_t slice;
    uint32_t sid;
    bool writable;
    vrx_thread *owner;
    ar_stream_info info;
    std::string uval;  // what info.user_val points at
    bool listed = false;  // in its archive's readers
    // A read stream's version: the slice it is in (found from the view
    // slice at the open), and its copy once a remove, an undo or a change
    // other than an append took the version from it, shared by the streams
    // that were open on it.
    uint32_t vslice = 0;
    std::shared_ptr<qln::KeptVersion> kept;
};

namespace qln {
// Engine internals shared by the source files.
int check_open(archive *a);
int check_writable(archive *a);
int check_cancel(archive *a);
// Writable, the last autocommit's header in place, and not in append mode:
// volume pages may be rewritten (compaction, punching).
int check_rewritable(archive *a, const char *origin);
int fail(archive *a, int code, const char *origin, const char *fmt, ...) VRX_PRINTF(4, 5);
std::vector<uint32_t> chain(const archive *a, uint32_t slice);
uint32_t resolve_slice(const archive *a, uint32_t slice);
// The version of a name in the view of slice (*out nullptr when none): 0, or
// the failure of reading the name's record.
int name_at(archive *a, const std::string &name, uint32_t slice, const NameVer **out, uint32_t *found_in = nullptr);
// The same, in a name's versions already found.
const NameVer *name_at(const archive *a, const std::map<uint32_t, NameVer> &vers, uint32_t slice,
                       uint32_t *found_in = nullptr);
// The item's version in the view of slice; nullptr when there is none, or
// (with *err set) when its records cannot be read or fail their checks.
Content *content_at(archive *a, uint64_t item_id, uint32_t slice, uint32_t *found_in = nullptr, int *err = nullptr);
// The item's version in the current slice; nullptr (and *err) when its record cannot be read.
Content *content_for_write(archive *a, uint64_t item_id, int *err = nullptr);
// A copy of the persisted part (no pending bytes).
Content clone_content(const Content &from);
int flush_stream(archive *a, StreamData *sd, bool release = true, bool keep_tail = false);
// Stores every stream's pending bytes.  For a commit (keep_tails) the bytes
// of a deduplicating stream after its last cut are stored as they are but
// stay pending, so that the next write goes on cutting where the content
// says and not where the commit fell.
int flush_all(archive *a, bool keep_tails = false);
int reencrypt_all(archive *a);
int start_encryption(archive *a, uint8_t alg, const std::vector<uint8_t> *key);
int stream_write(archive *a, StreamData *sd, uint64_t off, const uint8_t *buf, uint32_t len);
void map_range(StreamData *sd, uint64_t off, uint64_t len, const Extent *e);
int read_segment(archive *a, uint64_t seg_id, const uint8_t **data, uint32_t *len);
// read_segment in steps, for a reader on another thread where the file's
// reads may run on any: the stored bytes read and checked into dst
// ((npages - 1) pages) touching nothing of the archive, that read's counts
// and failure taken over by the archive, the stored bytes opened into the
// segment's bytes (payload; nothing of the archive but its key touched),
// and a failure of that recorded.
struct StoredRead {
    int rc = 0;  // a storage code, or 1: the bytes fail their checks
    uint32_t reqs = 0;
    bool joined = false;
    ar_error err{};
};
void read_stored(ar_io_file *f, const PCache *pc, uint64_t id, const Segment &g, uint8_t *dst, StoredRead *out);
int settle_stored(archive *a, uint64_t id, const Segment &g, StoredRead &in);
enum class SegDecode : uint8_t { ok, no_decrypt, no_decompress, wrong_size };
SegDecode decode_stored(const archive *a, uint64_t id, const Segment &g, std::vector<uint8_t> &payload,
                        std::vector<uint8_t> &scratch, int *enc_rc);
int decode_fault(archive *a, uint64_t id, SegDecode d, int enc_rc);
// background: an autocommit, whose header may be written by a thread of its
// own while the caller goes on writing (see CommitTail).
int commit(archive *a, bool background = false);
int maybe_autocommit(archive *a);
// The fixture builder's archives of an older format (kFormatPrevious, or
// the one before the name map by slice): one commit that writes every tree
// at that table version.
int write_previous_format(archive *a, uint32_t version);
// Waits for the header of an autocommit that is being written, and takes
// over its counts and its failure (which breaks the handle): 0 or the code.
int finish_commit_tail(archive *a);
// Makes the newest header the handle wrote stable, if it is not: a writer's
// close is durable on return.  0 or the failure.
int sync_last_header(archive *a);
// Records that item id is carried by name (until the next commit).
void add_link(State &st, uint64_t id, const std::string &name);
// The names that may carry an item, sorted, each once: callers check each
// against its name's versions.  0 or the failure of reading the link map.
int link_names(archive *a, uint64_t id, std::vector<std::string> &out);
// The name's entry in st.names, read from the name map when not in memory;
// with create, a new empty entry when the name is not known (*made set).
// end() when absent, or when its record cannot be read (*err set).
State::NameMap::iterator name_entry(archive *a, const std::string &name, bool create = false, int *err = nullptr,
                                    bool *made = nullptr);
// A name's versions as the last commit stored them (none when it had none).
int stored_name_versions(archive *a, const std::string &name, std::map<uint32_t, NameVer> &out);
// Every name, segment in memory until the next commit or trim.
int load_all_names(archive *a);
int load_all_segs(archive *a);
// A segment, read from the segment map when not in memory; nullptr when
// there is none, or when its record cannot be read or is damaged (then
// *err, when given, is set to the failure).
Segment *seg_find(archive *a, uint64_t id, int *err = nullptr);
// Puts the records of these segments into memory ahead of their lookups,
// in one walk of their tree where they lie close together; failures are
// left to seg_find.
void seg_load(archive *a, std::vector<uint64_t> ids);
// Calls fn with the committed record of each of these sorted segment ids
// (none when it has none), read in one walk where they lie close together;
// stops at fn's failure or a read's.
int stored_seg_records(archive *a, const std::vector<uint64_t> &ids,
                       const std::function<int(uint64_t, const std::optional<std::string> &)> &fn);
// Dedup map key: the first 5 bytes of the SHA-1 and a big-endian u32
// locality, the low bits of the segment id (segments written together are
// numbered together).
constexpr size_t kDedupShort = 5, kDedupKey = 9;
std::string dedup_key(const uint8_t *sha, uint64_t seg);
// The segment holding data of this SHA-1 (20 bytes), 0 when none or when
// the lookup failed (*err set).
uint64_t dedup_find(archive *a, const uint8_t *sha, int *err);
// The entry of a new segment, and the removal of a gone one's.
void dedup_add(archive *a, const uint8_t *sha, uint64_t seg);
void dedup_drop(archive *a, const uint8_t *sha, uint64_t seg);
// A chunk packed into a shared segment has an entry of its own: value =
// big-endian u64 segment, u32 offset, u32 length, then the whole SHA-1.
constexpr size_t kDedupChunkValue = 8 + 4 + 4 + 20;
struct DedupHit {
    uint64_t seg = 0;  // 0: none
    uint32_t off = 0;
};
// Where a chunk of len bytes and this SHA-1 is stored: a chunk's entry whose
// segment still holds it, or a whole segment of that size and hash.  None,
// with *err set, when a read fails.
DedupHit dedup_find_chunk(archive *a, const uint8_t *sha, uint32_t len, int *err);
void dedup_add_chunk(archive *a, const uint8_t *sha, uint64_t seg, uint32_t off, uint32_t len);
// The chunk entries of live segments into memory, for a commit that writes
// the dedup map whole.
int load_dedup_chunks(archive *a);
// Whether a live segment lies in [page, page + n), by the segment page map
// as committed (true where its pages are damaged).  0, or the failure of a
// read of the map.
int pages_taken(archive *a, uint64_t page, uint64_t n, bool *taken);
// The first free extent of at least n pages that starts below page `below`
// and holds no live segment (extents that do are dropped), end() if none;
// 0 or the failure of reading the segment page map.
int first_fit(archive *a, uint64_t n, uint64_t below, std::map<uint64_t, FreeExt>::iterator *out);
// Free and held space that a segment in memory lies in is dropped.
void drop_claimed_space(archive *a);
// Links and dedup entries of all names and segments in memory, for a
// commit that writes their maps whole.
void derive_links_and_dedup(State &st);
// Drops clean names and segments from memory once more than a few are held.
void trim_maps(archive *a);
// Link map key: big-endian item id and slice, then the name.
constexpr size_t kLinkKey = 12;
std::string link_key(uint64_t id, uint32_t slice, std::string_view name);
bool decode_name(std::string_view v, const State &st, std::map<uint32_t, NameVer> &vers);
// Name map by slice (see FORMAT.md): key = big-endian slice, flags (byte 4
// bit 0 deleted, byte 5 bit 0 complete, bit 1 has-links), type, name.
constexpr size_t kNmapKey = 7;
constexpr uint16_t kNmapDeleted = 0x100, kNmapComplete = 0x1, kNmapHasLinks = 0x2;
std::string name_map_key(uint32_t slice, uint16_t flags, uint8_t type, std::string_view name);
// The record of one name version (its flags and type noted in nv for the
// index by name): 0 or the error reading its item.
int name_map_record(archive *a, const std::string &name, uint32_t slice, const NameVer &nv, std::string &key,
                    std::string &val);
// This commit's records: of the changed names and of every name carrying a
// changed item or an item of a changed name (marked changed too).
int name_map_changes(archive *a, Records &out);
// Every record, from the names and items in memory.
int all_name_map_records(archive *a, Records &out);
// A segment record, checked against the archive's volumes (any_volume:
// against the most an archive may have).
bool decode_segment(archive *a, std::string_view key, std::string_view v, Segment &g, bool any_volume = false);
void drop_page_cache(archive *a);
// Drops the records held of the item changed last: the runs are about to
// hold something else for it, or were read anew.
void forget_committed_item(archive *a);
void drop_pending_of(archive *a, Content &c);
// Read streams open on an item's version of the current slice, which a
// remove or an undo is about to drop, read it on: ready_for_readers writes
// out the version's pending bytes first (0 or the write's failure, nothing
// dropped then), keep_for_readers takes the dropped version over for them
// and pins its segments.  A segment a commit drops while pinned keeps its pages held
// (pinned_pages) and its record for the reads (read_seg_find) until the
// last of those streams closes (unlist_reader).
int ready_for_readers(archive *a, uint64_t item_id);
void keep_for_readers(archive *a, uint64_t item_id, Content &&c);
// Before a change of the current slice's version of an item that is no
// append (an overwrite, a cut, a hole punched, a stream deleted, a user
// value set): the streams reading it read on a copy of it as it stands
// (0, or the failure of storing its pending bytes: nothing changes then).
int keep_before_change(archive *a, uint64_t item_id);
// A slice removal moved the item's version of slice `from` away: the
// streams reading it follow it to the slice to(view slice) names, or fail
// their reads with not found when that is 0.
void move_readers(archive *a, uint64_t item_id, uint32_t from, const std::function<uint32_t(uint32_t)> &to);
void list_reader(ar_stream *s);
void unlist_reader(ar_stream *s);
void unlist_readers(archive *a);
void pin_dropped_segment(archive *a, uint64_t id, const Segment &g);
bool pinned_pages(const archive *a, uint64_t page, uint64_t n);
uint64_t pinned_end_vol0(const archive *a);
const Segment *read_seg_find(archive *a, uint64_t id, int *err);
// A failed lookup answers false and sets *err when given.
bool has_links(archive *a, uint64_t item_id, uint32_t slice, int *err = nullptr);
// The fields of a stream's information that the item's version c (of
// slice cs) gives: type, slice, item, completeness and user value size.
void content_stream_info(const Content &c, uint32_t cs, uint64_t item_id, ar_stream_info &i);
// has_links and notary_item_id of a stream's information (c, of slice cs,
// the version seen from slice; notary 0 without one): from the link and
// notary maps, which only the calls that give them read.  A failed lookup
// leaves its field 0 and sets *err unless set already.
void stream_links_info(archive *a, const Content *c, uint32_t cs, uint64_t item_id, uint32_t slice, ar_stream_info &i,
                       int *err);
// A new stream handle's information, read once at its open so that a later
// read that fails leaves it a true answer: 0 or the failure.  Its links and
// notary item are not looked up there (a read needs neither), but by
// archive_stream_get_info.
int open_stream_info(ar_stream *s);
// Slice and space figures (archive_figures.cpp).  A slice's item counts
// and user size as they are now into *rec (found by rec->id): 0, or the
// code of a read that failed (*rec is then not to be used).
int slice_counts(archive *a, ar_slice *rec);
// The totals as they are now.
int space_figures(archive *a, Totals *out);
// Every slice's record with the figures counted from the names and streams
// (the user size of every slice), for the checks.
int counted_slice_figures(archive *a, std::map<uint32_t, ar_slice> &out);
// Makes a slice's user size, as it is now, that size.
int set_slice_user_size(archive *a, uint32_t id, uint64_t size);
// The commit's share, before any tree changes: the pending changes added to
// the stored figures (whole: the figures counted anew); put back when the
// commit fails.
int commit_figures(archive *a, bool whole);
void undo_commit_figures(archive *a);
uint64_t now_ms(const archive *a);
int io_read_pages(archive *a, uint8_t *buf, uint64_t npages, uint64_t page);
// The same, reading on the caller's thread what the kernel holds in its
// page cache: for long walks of the index, where the hop to a worker thread
// and back for each batch costs more than the copy.
int io_read_pages_cached(archive *a, uint8_t *buf, uint64_t npages, uint64_t page);
// io_read_pages in two steps, the first of which touches nothing of the
// archive (any thread, where the file's reads may run on any): the pages
// of one volume's file read, and the read's counts and failure taken over.
struct PagesRead {
    uint32_t reqs = 0;
    uint64_t pages = 0;  // read from the file, not the page cache
    int rc = 0;          // of the failing request: negative, or a short read's bytes
    uint64_t want = 0, off = 0;  // of the failing request
};
// 0, or -1 with the failure in *out and the file's detail in *err.  With
// cached, pages the kernel holds are read on the caller's thread.
int read_volume_pages(ar_io_file *f, const PCache *pc, uint8_t *buf, uint64_t npages, uint64_t page, PagesRead *out,
                      ar_error *err, bool cached = false);
int settle_pages_read(archive *a, const PagesRead &r);
// Identifiers (archive and slice uuids) from the kernel's generator: no
// need to load libcrypto for them.
void random_id(uint8_t *out, size_t n);
// The persistent page cache of the open archive's commit, or null.
std::shared_ptr<const PCache> pcache_of(archive *a);
// Whether the cache holds all of [page, page + n) of volume 0.
bool pcache_serves(const PCache *pc, uint64_t page, uint64_t n);
// Reads them from it: 0, or -1 when that fails (read from the volume then).
int pcache_read(const PCache &pc, uint8_t *buf, uint64_t n, uint64_t page);
int io_write(archive *a, uint8_t level, const uint8_t *buf, uint64_t len, uint64_t off);
// Writes n pages, each an element of `pages` (kPage bytes), from byte
// offset off of the archive on: one request for up to IOV_MAX of them.
int io_write_pages(archive *a, uint8_t level, const iovec *pages, uint32_t n, uint64_t off);
// A segment's pages read into buf and checked against its record, header
// page and stored-bytes CRC: 0, or the fault (recorded) and its kind.
enum class SegFault { none, io, crc, other };
int check_segment(archive *a, uint64_t id, const Segment &g, std::vector<uint8_t> &buf, SegFault *kind = nullptr);
// check_segment in three steps, so that the middle one, which touches
// nothing of the archive, can run on any thread: the pages read (or the
// record's page count refused), what the pages say of the segment, and
// that verdict's fault recorded.
enum class SegVerdict : uint8_t { ok, head_damaged, other_segment, payload_damaged };
int read_segment_pages(archive *a, uint64_t id, const Segment &g, std::vector<uint8_t> &buf, SegFault *kind = nullptr);
SegVerdict inspect_segment(uint64_t id, const Segment &g, const uint8_t *pages);
int segment_fault(archive *a, uint64_t id, const Segment &g, SegVerdict v, SegFault *kind = nullptr);
int alloc_pages(archive *a, uint32_t n, uint64_t *page);
// What an earlier writer left after the loaded header becomes free space.
void reclaim_stale_tail(archive *a);
// What an earlier writer left in data volumes past the newest commit goes,
// once per handle, before its first write or commit.
int reclaim_stale_volumes(archive *a);
// The end (a local page) of what the newest commit names in data volume v:
// segments (as the committed page map has them), free and held space.
// Pages after it were written by no commit; 1 when the page map is damaged
// (nothing is known then).
int committed_end(archive *a, uint32_t v, uint64_t *end);
// Whether dir/name, or an open file, starts as a data volume does: an
// intact segment header.
bool starts_with_segment(ar_io_dir *dir, const char *name);
bool starts_with_segment(ar_io_file *f);
// Whether the open file is what a writer makes as a data volume: a regular
// file, empty or starting with an intact segment header.  A segment header
// names no archive, so this is as far as a file tells whose volume it is.
bool leftover_volume(ar_io_file *f);
// The names of dir/name's volume files from volume `from` on, in a row,
// that leftover_volume takes; the first that is missing or not one ends it.
std::vector<std::string> leftover_volumes(ar_io_dir *d, const char *name, uint32_t from);
// Opens volume vol (named vname) that a writer adds; see vol_file.
int open_added_volume(archive *a, uint32_t vol, const char *vname, bool take_leftover, ar_io_file **out);
int load_state(archive *a);
int sync_file(archive *a, ar_io_file *f);
// Syncs the further volumes written since their last sync, in volume
// order; volume 0 is the caller's to sync.
int sync_written_volumes(archive *a);
// Cuts volume 0 to size bytes.  A power cut may keep a cut and lose pages
// not yet synced: with sync_first, what stays (the header that becomes the
// last) is synced before the cut; the cut is synced before the return, so
// before anything is written past it.  0 or the failure.
int cut_vol0(archive *a, uint64_t size, bool sync_first);
void add_free(std::map<uint64_t, uint64_t> &fm, uint64_t page, uint64_t n);
// Merges with neighbours of the same kind only.
void add_free(std::map<uint64_t, FreeExt> &fm, uint64_t page, uint64_t n, bool dealloc = false);
// Takes n pages from the front of a free extent (first_fit's), recording
// them as re-used; returns the first page.
uint64_t take_free(archive *a, std::map<uint64_t, FreeExt>::iterator it, uint64_t n);
// Bytes of the free and held extents that are not deallocated, and of the
// deallocated ones.
void space_sums(const State &st, uint64_t *unused, uint64_t *dealloc);
// Unused-extent map records (see FORMAT.md): per extent one keyed by its
// first page, and a summary keyed by kUmapSummary.
constexpr uint8_t kUmapDeleted = 1, kUmapDealloc = 2;
extern const std::string kUmapSummary;
// Items in memory: loaded from the data map on first use, dropped when clean.
// The item's versions; nullptr when it has none (create: an empty set) or
// when its record cannot be read (the error is recorded).
// read: when given, receives the records the item was loaded from (none
// when it was in memory already).
Versions *item_versions(archive *a, uint64_t id, bool create = false, int *err = nullptr, ItemRecords *read = nullptr);
int load_all_items(archive *a);
// Every item with versions, in id order, from memory or the pages.
int for_each_item(archive *a, const std::function<void(uint64_t id, const Versions &vers)> &fn);
// One stream of one version of an item, as counts and sums need it.
struct StreamSums {
    uint32_t slice;  // of the version
    uint64_t size;
    uint32_t mod_slice;
    uint64_t allocated;  // bytes in extents
};
// Every stream of every item, like for_each_item, but records on the pages
// are read in place instead of decoded into items.
int for_each_stream(archive *a, const std::function<void(const StreamSums &s)> &fn);
// Drops clean items from memory once more than a few are held.
void trim_items(archive *a, bool all = false);
int collect_garbage(archive *a);
// Notary map: every record into a->notary (the pages are not read after);
// the records a commit writes (whole: all of them).
int load_all_notary(archive *a);
int notary_records(archive *a, bool whole, Records &out);
// The notary item id of an item version (by its slice), 0 when none or
// when its record cannot be read (*err set).
uint64_t notary_id_of(archive *a, uint64_t item_id, uint32_t slice, int *err);
// An item version that a replication wrote into the target: where it came
// from in the source and the target item that now holds it.
struct NotaryCarry {
    uint64_t source_item;
    uint32_t source_slice;
    uint64_t target_item;
};
// Gives the carried versions that the source notarized in completed trees
// the same proofs in the target: each such tree is copied whole (its leaf
// hashes, root, status and transaction info) unless the target holds it
// already, and the carried versions take their leaves.  Versions in trees
// the source has not completed are left out; *open_left counts them.
int carry_notary(archive *target, archive *source, uint32_t target_slice, const std::vector<NotaryCarry> &carried,
                 uint32_t *open_left);
// The notary map's id of the item version, else the one its version record
// carries (set without a notarization by a test aid).  A failed read sets
// *err (when it holds no failure yet) and answers 0.
inline uint64_t notary_id_or(archive *a, uint64_t item_id, uint32_t slice, uint64_t recorded, int *err)
{
    int rc = 0;
    uint64_t id = notary_id_of(a, item_id, slice, &rc);
    if (rc) {
        if (!*err)
            *err = rc;
        return 0;
    }
    return id ? id : recorded;
}
template <class Fn>
void for_each_extent(const Versions &vers, Fn fn)
{
    for (auto &[sl, c] : vers)
        for (auto &[sid, sd] : c.streams)
            for (auto &[o, e] : sd.ext)
                fn(e);
}
// Data map records (see FORMAT.md): per item version one keyed by item id
// and slice, then per extent or hole one keyed by item id, slice, stream
// and start.
constexpr size_t kDmapVerKey = 12, kDmapExtKey = 21;
constexpr uint16_t kPosNone = 0xFFFF;
struct DmapExt {
    uint64_t item_id;
    uint32_t vslice;  // of the version that holds it
    uint8_t sid;
    uint64_t start, end;
    uint32_t slice;   // that wrote it
    uint64_t wr_seq;
    uint64_t seg;     // 0: a hole
    uint16_t pos;     // position code, see in_seg_offs
    uint64_t base;
    uint32_t in_seg_offs() const;
};
inline uint32_t in_seg_offs(uint64_t start, uint16_t pos, uint64_t base)
{
    return (pos == kPosNone ? 0u : uint32_t{pos} * 16u) + static_cast<uint32_t>(start - base);
}
std::string dmap_ver_key(uint64_t id, uint32_t slice);
std::string dmap_ext_key(uint64_t id, uint32_t slice, uint8_t sid, uint64_t start);
bool decode_dmap_ext(std::string_view k, std::string_view v, DmapExt &x);
using RecordSink = std::function<void(std::string &&key, std::string &&val)>;
void item_records(uint64_t id, const Versions &vers, const RecordSink &out);
// The same records as views, valid for the call: nothing allocated per record.
using RecordViewSink = std::function<void(std::string_view key, std::string_view val)>;
void item_record_views(uint64_t id, const Versions &vers, const RecordViewSink &out);
// False when the records do not decode, or a segment they name cannot be
// looked up (*err, when given, set to that failure).
bool decode_item(const ItemRecords &recs, archive *a, Versions &vers, int *err = nullptr);
bool decode_item_records(const ItemRecords &recs, const std::function<const Segment *(uint64_t)> &seg,
                         const State &st, Versions &vers);
// fn for each stream of a version record; true for an extent record too
// (nothing called), false when the record is damaged.
bool version_streams(std::string_view k, std::string_view v, const std::function<void(const StreamSums &)> &fn);
// The item's records read from the pages, in key order.
int item_records_of(archive *a, uint64_t id, ItemRecords &out);
// Every item's records from the pages, item by item in id order; fn returns
// 0 or a failure, which ends the walk.
int scan_items(archive *a, const std::function<int(uint64_t id, const ItemRecords &recs)> &fn);
// Index trees: the records of the state, runs of pages, loading and commit.
std::string item_key(uint64_t id);
// The number a key of item_key's form holds (its first 8 bytes, big-endian).
uint64_t key_id(std::string_view k);
int read_run(archive *a, int tree, const Level &lv, Records &out, bool keys_only = false);
// Calls fn for every record of a run in key order (no value: a deletion).
using RecordFn = std::function<void(std::string_view key, std::optional<std::string_view> value)>;
int scan_run(archive *a, int tree, const Level &lv, const RecordFn &fn);
// Calls fn for the live record of every key of a tree, newest run first, in
// key order, without gathering them.
int scan_tree(archive *a, int tree, const RecordFn &fn);
// The same, reading each run a batch of pages at a time (memory does not
// grow with the tree; a run whose counts do not check fails at its end);
// fn returns 0 or a result that ends the walk.  The key and value hold
// until fn returns.
using WalkFn = int (*)(const uint8_t *key, uint32_t klen, const uint8_t *val, uint32_t vlen, void *ctx);
int walk_tree(archive *a, int tree, WalkFn fn, void *ctx);
// Leaf i of a run, read into pg, checked: its record bytes, in the page or
// opened into `opened` when sealed, and whether it continues a record.
int leaf_records(archive *a, int tree, const Level &lv, uint64_t i, const uint8_t *pg, std::vector<uint8_t> &opened,
                 std::string_view *out, bool *cont);
// One record at the front of p: its size, or 0 when more bytes are needed,
// or -1 when malformed.
inline int64_t record_at(const uint8_t *p, size_t n, uint8_t *del, std::string_view *key, std::string_view *val)
{
    if (n < 9)
        return 0;
    uint32_t kl, vl;
    std::memcpy(&kl, p + 1, 4);
    std::memcpy(&vl, p + 5, 4);
    if (p[0] > 1 || kl > 65536 || vl > (1u << 30))
        return -1;
    uint64_t total = 9ull + kl + vl;
    if (total > n)
        return 0;
    *del = p[0];
    *key = std::string_view(reinterpret_cast<const char *>(p + 9), kl);
    *val = std::string_view(reinterpret_cast<const char *>(p + 9 + kl), vl);
    return static_cast<int64_t>(total);
}

// The newest record of key in a tree, read from its pages; none when absent or deleted.
int tree_get(archive *a, int tree, const std::string &key, std::optional<std::string> &val);
// Calls fn for the live record of every key starting with prefix, in key order.
int scan_prefix(archive *a, int tree, const std::string &prefix, const RecordFn &fn);
// The live records of every key starting with prefix, in key order.
int prefix_records(archive *a, int tree, const std::string &prefix, ItemRecords &out);
// Calls fn for every record of the keys from `from` to `last`, run by run,
// the newest run first: of a key's records the first is the one that holds
// (no value: a deletion).
int visit_range(archive *a, int tree, const std::string &from, const std::string &last, const RecordFn &fn);
int write_index(archive *a, uint64_t seq);
int load_index(archive *a, const uint8_t *table, size_t len, uint64_t data_pages, State &st);
std::vector<uint8_t> encode_table(const archive *a);
void mark_item(archive *a, uint64_t id);
void mark_name(archive *a, State::NameMap::iterator name);
// Sorts the changed names by key, each once.
void fold_dirty_names(archive *a);
// Whether bytes of reusable space reach the punch thresholds, against the
// bytes the volumes take on disk: a share of them (tenths of a percent) or
// a size.
inline bool punch_thresholds_reached(const archive *a, uint64_t bytes, uint64_t allocated)
{
    return bytes >= a->punch_threshold || bytes * 1000 >= uint64_t{a->punch_ratio} * allocated;
}
// Whether the reusable space still allocated (extents of the punch minimum
// and up), with extra bytes about to become reusable, reaches the punch
// thresholds; false where the storage cannot punch.
bool punch_due(archive *a, uint64_t extra);
// Gives that space back to the file system; a failure is logged and leaves
// the extent allocated.
void punch_freed(archive *a);
// punched: first pages of extents the commit's tail punched already.
// punch_it: the reusable space is given back once it reaches the punch
// thresholds.
// A failed read of the segment page map leaves the rest held and is returned.
int promote_held(archive *a, bool punch_it, const std::set<uint64_t> *punched = nullptr, uint64_t upto = 0);
// An intact newest header whose commit does not load is damage: a
// read-only open falls back along the chain (newer_damage says what it
// went on without), a write-mode open fails.
int load_state_or_older(archive *a);
// What the open went on without ("" when it loaded the newest intact
// header's commit).
std::string newest_damage(const archive *a);
// 0, or AR_EINCONSISTENT (recorded) when the open went on without the
// newest intact header's commit; origin names the call refused.
int check_newest_loaded(archive *a, const char *origin);
// The free space of the loaded commit taken again from what it references,
// when its unused-extent map did not load: every other page is held as
// freed by that commit, as the two headers before it may still need it.
int rebuild_unused(archive *a);
// What the failure rc recorded of itself, for a message: its text, or the
// code's.
inline const char *error_text(const archive *a, int rc)
{
    return a->io_error.text ? a->io_error.text : ar_strerror(rc);
}
// A commit whose pages fail their checks, which an open may fall back past
// (a failed read may not: it says nothing about the commit).
constexpr bool commit_damaged(int rc)
{
    return rc == AR_EINCONSISTENT || rc == AR_EMISMATCH;
}
// The newest intact header; a damaged header of the commit after it is
// recorded in newer_damage.
int find_header(archive *a, HeaderInfo &h);
// Whether a volume without an intact header only holds the start of a
// new archive's first commit: 0 yes, 1 no, or a read's error.
int unfinished_creation(archive *a);
// How vol_file opens a data volume: one that must be there; one a writer
// adds (made, or a leftover of a writer taken again); one the count takes
// in that is gone, made again empty.  Only a file made or taken is used.
enum class VolOpen : uint8_t { existing, add, remake };
int vol_file(archive *a, uint32_t vol, ar_io_file **out, VolOpen how = VolOpen::existing);
// Volume vol is written, made or cut: the next commit syncs it (volume 0
// always), and its size is read again.
void volume_written(archive *a, uint32_t vol);
// Said beside a further volume found missing ("" or "; ..."): volume 0
// named through a hard link elsewhere finds no volume beside that name.
std::string links_advice(archive *a);
int io_fail(archive *a, int rc, const char *origin);
// For the public calls with no room for a code: runs f (0 or a failure) and
// leaves f's failure, and only that, in the handle's error record, where
// their callers look for it.  A record held before stays first.
int failure_in_record(archive *a, const char *origin, const std::function<int()> &f);
// Brings the used-volume set in line with the volumes and their open files.
void sync_used_volumes(archive *a);
uint64_t mono_ms();
// The same clock to a tick or so, at a fraction of the cost.
uint64_t coarse_ms();
// 0 (an intact header, into h), 1 (no header there) or a read's error.
int read_header_at(archive *a, uint64_t off, bool tail, HeaderInfo &h);
// A handle on volume 0 of dir/name for page reads without an open (its
// size in vol_size); scan_close lets go of whatever scan_open took, also
// after a failure.
int scan_open(archive *scan, ar_io_dir *dir, const char *name, ar_error *err);
void scan_close(archive *scan);
// Whether the page is an intact header page of its own offset off (into h).
bool header_page_info(const uint8_t *page, uint64_t off, HeaderInfo &h);
// crypto
// context: the segment id for segment payloads, 0 for the index.
int encr_seal(const archive *a, uint64_t context, const uint8_t *in, size_t len, std::vector<uint8_t> &out);
int encr_open(const archive *a, uint64_t context, const uint8_t *in, size_t len, std::vector<uint8_t> &out);

// Calls fn(id, versions or nullptr when not in memory) for every changed item
// in id order until fn returns non-zero.  Changed items are mostly the ones
// held, so the walk steps along the held items instead of searching each.
template <class Fn>
int for_each_changed_item(const archive *a, Fn fn)
{
    const auto &held = a->st.contents;
    auto it = held.begin();
    const std::vector<uint64_t> &ids = a->dirty_items.ids();
    for (size_t i = 0; i < ids.size(); i++) {
        uint64_t id = ids[i];
        for (int step = 0; step < 4 && it != held.end() && it->first < id; step++)
            ++it;
        if (it != held.end() && it->first < id)
            it = held.lower_bound(id);
        if (int rc = fn(id, it != held.end() && it->first == id ? &it->second : nullptr))
            return rc;
    }
    return 0;
}
}  // namespace qln
