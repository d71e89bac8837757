// The segment map as stored, and one segment read by its place, for the
// debugging dumps.  A place is user input: it is checked against the
// archive and the segment page map before anything is read or allocated.
#include <cstdio>
#include <cstring>
#include <vector>

#include "ar_dumps.h"
#include "archive_engine.hpp"

using namespace qln;

namespace {

// Decodes stored segment records into plain info structs, reads one segment by its page number,
// and prints one level of a tree as JSON. Both segment reads go through segment_at, which turns
// the place into an id by the page map, then loads the segment's own record and checks one against
// the other. After that ar_segment_read takes its bytes from read_segment, while
// ar_segment_read_payload takes the stored bytes straight from the pages. Both hand the caller a
// buffer of its own.
void fill_info(const Segment &g, lsm_segment_info *out)
{
    *out = lsm_segment_info{};
    // Bytes here, while segment_at takes its place and length in pages.
    out->offs = g.page * kPage;
    out->size = g.npages * kPage;
    // A count above UINT32_MAX is clamped, since a plain cast would turn 4294967296 into 0.
    out->refs = static_cast<uint32_t>(std::min<uint64_t>(g.refs, UINT32_MAX));
    out->flags = g.flags;
    out->cache_level = g.cache_level;
    out->raw = g.raw;
    std::memcpy(out->hash, g.sha1.data(), AR_HASH_SIZE);
}

// Keeps the page handed out together with the vector that owns its bytes; page.priv points back
// here, so ar_page_put frees both at once.
struct SegPage {
    ar_segment_page page{};
    std::vector<uint8_t> data;
};

// The end of a volume's pages.  A further volume is asked for its own
// size: its append position is not known before it is first used.
int volume_end(archive *a, uint32_t vol, uint64_t *end)
{
    if (vol == 0) {
        *end = std::max(a->vol_size, a->write_pos);
        return 0;
    }
    ar_io_file *f = nullptr;
    if (int rc = vol_file(a, vol, &f))
        return rc;
    // The size is rounded up to whole pages: kPage + 1 bytes end at 2 * kPage.
    uint64_t size = 0;
    if (int rc = f->get_file_size(f, &size, &a->io_error); rc < 0)
        return io_fail(a, rc, "read");
    *end = (size + kPage - 1) / kPage * kPage;
    // A position of ~0ull means not known yet; a known one may lie past the size of the file.
    if (vol < a->vol_pos.size() && a->vol_pos[vol] != ~0ull)
        *end = std::max(*end, a->vol_pos[vol]);
    return 0;
}

// The segment whose header page is offs and which takes len pages.
int segment_at(archive *a, uint64_t offs, uint64_t len, uint64_t *id, Segment &g)
{
    if (int rc = check_open(a))
        return rc;
    // The high bits of a page number name the volume, the low bits the page within it.
    const uint64_t local = offs & kLocalPageMask, vol = offs >> kVolShift;
    if (len == 0 || vol >= a->st.volumes)
        return AR_EINVAL;
    uint64_t limit = 0;
    if (int rc = volume_end(a, static_cast<uint32_t>(vol), &limit))
        return rc;
    // The first test keeps the subtraction from wrapping, and no sum is formed that a huge len
    // could overflow. With a limit of 100 pages and local 90, a len of 11 fails because only 10
    // are left.
    if (local > limit / kPage || len > limit / kPage - local)
        return AR_EINVAL;
    // The record is keyed by the header page of a segment, so a page in the middle of one finds
    // nothing and counts as a bad argument, not as damage.
    std::optional<std::string> rec;
    if (int rc = tree_get(a, kTreeSpare, item_key(offs), rec))
        return rc;
    if (!rec)
        return AR_EINVAL;
    Reader r(reinterpret_cast<const uint8_t *>(rec->data()), rec->size());
    *id = r.u64();
    const uint32_t npages = r.u32();
    if (!r.ok() || !r.done() || npages == 0)
        return fail(a, AR_EINCONSISTENT, "read", "record of the segment page map is damaged");
    std::optional<std::string> val;
    if (int rc = tree_get(a, kTreeSegment, item_key(*id), val))
        return rc;
    if (!val)
        return fail(a, AR_EINCONSISTENT, "read", "segment %llu of the page map is missing",
                    static_cast<unsigned long long>(*id));
    // The segment must name the same header page, or the two trees disagree.
    if (!decode_segment(a, item_key(*id), *val, g) || g.page != offs)
        return fail(a, AR_EINCONSISTENT, "read", "record of segment %llu is damaged",
                    static_cast<unsigned long long>(*id));
    // len counts the header page too and must match exactly; the message gives the length to ask
    // for.
    if (g.npages != len)
        return fail(a, AR_EINVAL, "read", "segment %llu is read whole: its length is %llu bytes, not %llu",
                    static_cast<unsigned long long>(*id), static_cast<unsigned long long>(g.npages) * kPage,
                    static_cast<unsigned long long>(len) * kPage);
    return 0;
}

}  // namespace

extern "C" {

int lsm_walk(lsm_tree *t, lsm_record_cb cb, void *ctx)
{
    if (!t || !cb)
        return AR_EINVAL;
    if (int rc = check_open(t->a))
        return rc;
    return walk_tree(t->a, t->index, cb, ctx);
}

int lsm_key2segment_id(const uint8_t *key, uint32_t klen, uint64_t *id)
{
    if (!key || klen != 8)
        return AR_EINCONSISTENT;
    *id = key_id({reinterpret_cast<const char *>(key), klen});
    return 0;
}

int lsm_val2segment_info(lsm_tree *t, const uint8_t *key, uint32_t klen, const uint8_t *val, uint32_t vlen,
                         lsm_segment_info *out)
{
    if (!t || !key || !val || !out)
        return AR_EINVAL;
    Segment g;
    if (!decode_segment(t->a, std::string_view(reinterpret_cast<const char *>(key), klen),
                        std::string_view(reinterpret_cast<const char *>(val), vlen), g))
        return AR_EINCONSISTENT;
    fill_info(g, out);
    return 0;
}

// Returns 1 with out filled, 0 when the tree has no such id, or an error code; out is written only
// on 1.
int lsm_segment_find(lsm_tree *t, uint64_t id, lsm_segment_info *out)
{
    if (!t || !out)
        return AR_EINVAL;
    if (int rc = check_open(t->a))
        return rc;
    std::optional<std::string> val;
    const std::string key = item_key(id);
    if (int rc = tree_get(t->a, t->index, key, val))
        return rc;
    if (!val)
        return 0;
    Segment g;
    if (!decode_segment(t->a, key, *val, g))
        return AR_EINCONSISTENT;
    fill_info(g, out);
    return 1;
}

// The queue is the archive itself under another type, which ar_segment_read casts back; there is
// no separate object to free.
ar_io_queue *archive_io_read_queue(archive *a)
{
    return reinterpret_cast<ar_io_queue *>(a);
}

int ar_segment_read(ar_io_queue *q, uint64_t offs, uint64_t len, int, ar_segment_page **out)
{
    auto *a = reinterpret_cast<archive *>(q);
    if (!a || !out)
        return AR_EINVAL;
    uint64_t id = 0;
    Segment g;
    if (int rc = segment_at(a, offs, len, &id, g))
        return rc;
    const uint8_t *data = nullptr;
    uint32_t n = 0;
    if (int rc = read_segment(a, id, &data, &n))
        return rc;
    auto *p = new SegPage;
    p->data.assign(data, data + n);
    // Set after the assign, because filling the vector fixes the address of its bytes.
    p->page = {n, p->data.data(), p};
    *out = &p->page;
    return 0;
}

void ar_page_put(ar_segment_page *page)
{
    if (page)
        delete static_cast<SegPage *>(page->priv);
}

int ar_segment_read_payload(archive *a, uint64_t offs, uint64_t len, int, uint8_t **out, uint32_t *size)
{
    if (!a || !out || !size)
        return AR_EINVAL;
    uint64_t id = 0;
    Segment g;
    if (int rc = segment_at(a, offs, len, &id, g))
        return rc;
    // segment_at accepts only a nonzero len equal to npages, so npages - 1 cannot wrap; the page
    // left out is the header.
    std::vector<uint8_t> pages(uint64_t{g.npages - 1} * kPage);
    if (int rc = io_read_pages(a, pages.data(), g.npages - 1, g.page + 1))
        return rc;
    auto *buf = static_cast<uint8_t *>(vrx_malloc(g.stored ? g.stored : 1));
    std::memcpy(buf, pages.data(), g.stored);
    *out = buf;
    *size = g.stored;
    return 0;
}

}  // extern "C"

namespace {

void print_hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * bytes.size(), '\0');
    for (size_t i = 0; i < bytes.size(); i++) {
        // The cast matters where char is signed: a byte of 0x80 or more would give a negative
        // index. 0xA7 prints as a7.
        out[2 * i] = digits[static_cast<uint8_t>(bytes[i]) >> 4];
        out[2 * i + 1] = digits[static_cast<uint8_t>(bytes[i]) & 0xF];
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

extern "C" int archive_dump_ctree(archive *a, const char *name, unsigned level, const ar_dump_ctree_opts *opts)
{
    if (!name || level < LSM_FIRST_LEVEL || level > LSM_MAX_LEVEL)
        return AR_EINVAL;
    if (int rc = check_open(a))
        return rc;
    int tree = -1;
    for (unsigned i = 0; i < kTrees; i++)
        if (std::strcmp(lsm_get_name(archive_get_lsm(a, i)), name) == 0)
            tree = lsm_tree_index(i);
    if (tree < 0)
        return AR_EINVAL;
    ar_progress *progress = opts ? opts->progress : nullptr;
    const auto &levels = a->trees[static_cast<size_t>(tree)].levels;
    const size_t index = level - LSM_FIRST_LEVEL;
    std::printf("{\"name\": \"%s\", \"lvl\": %u, \"records\": [", name, level);
    int rc = 0;
    // A level the tree does not have yet prints an empty record list and is no error.
    if (index < levels.size()) {
        const Level &lv = levels[index];
        if (progress)
            progress->total = lv.records;
        uint64_t done = 0;
        // Becomes a comma after the first record, so none trails the last one.
        const char *sep = "\n";
        rc = scan_run(a, tree, lv, [&](std::string_view k, std::optional<std::string_view> v) {
            std::printf("%s{\"key\": \"", sep);
            print_hex(k);
            // A record without a value marks a deleted key.
            if (v) {
                std::printf("\", \"val\": \"");
                print_hex(*v);
                std::printf("\"}");
            } else {
                std::printf("\", \"deleted\": 1}");
            }
            sep = ",\n";
            if (++done % 4096 == 0)
                ar_progress_report(progress, done);
        });
        ar_progress_report(progress, done);
    }
    // Printed even when the scan failed, so the brackets are closed and only rc tells that records
    // may be missing.
    std::printf("]}\n");
    std::fflush(stdout);
    return rc;
}
