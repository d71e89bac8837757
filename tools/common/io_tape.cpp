// Tape cache directory: every file opened in it is the archive assembled
// from all cached nodes by their offsets.  Only tail reads (pread ending at
// the end) and page reads (preadv) are served.
#include "io_tape.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <vector>

#include "io_null.h"

namespace {

using Guid = std::array<uint8_t, 16>;

// One cached piece of the archive, covering bytes [start; end). Its own file begins at offset 0,
// so archive offset off is found at off - start. The two GUIDs give the path of that file.
struct Node {
    uint64_t start = 0;
    uint64_t end = 0;
    Guid dir{};
    Guid node{};
    ar_io_file *file = nullptr;  // opened on first use
};

// Shared by the directory and all its files.
struct TapeContext {
    // Starts at 1 for the directory; each open file adds one.
    uint32_t refs = 1;
    uint64_t total = 0;  // largest node end
    ar_io_dir *local = nullptr;
    std::string name;  // used in log lines
    std::vector<Node> nodes;
};

// Drops one reference. The last one releases the local directory, closes the node files that were
// opened on demand and deletes the context, so files may outlive the directory they came from.
void tape_put(TapeContext *t)
{
    VRX_BUG_ON(t->refs == 0);
    if (--t->refs > 0)
        return;
    ar_io_dir_put(t->local);
    for (Node &n : t->nodes)
        if (n.file)
            n.file->close(n.file, nullptr);
    delete t;
}

uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The halves are widened before the shift because a 16-bit value would be promoted to signed int
// and could overflow. Bytes 78 56 34 12 give 0x12345678.
uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(le16(p)) | static_cast<uint32_t>(le16(p + 2)) << 16;
}

uint64_t le64(const uint8_t *p)
{
    return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

// Inverse of parse_guid, in upper-case hex. Bytes 33 22 11 00 55 44 77 66 start the text as
// 00112233-4455-6677; the last eight bytes are printed in stored order. The text takes 36
// characters plus the terminator, which fits the buffer.
std::string guid_text(const Guid &g)
{
    char buf[40];
    snprintf(buf, sizeof buf, "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X", le32(g.data()), le16(g.data() + 4),
             le16(g.data() + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return buf;
}

std::string node_file_name(const Node &n)
{
    return guid_text(n.dir) + "/" + guid_text(n.node) + ".vlt";
}

// The length test limits names to the plain 36-character form before the parser decides; the
// parsed bytes are thrown away.
bool is_slice_dir_name(std::string_view name)
{
    uint8_t bytes[16];
    return name.size() == 36 && ar_uuid_from_str(std::string(name).c_str(), bytes) == 0;
}

// Binary layout of a GUID in text form (checked by is_slice_dir_name): its
// first three fields are little-endian.
Guid parse_guid(std::string_view text)
{
    Guid g{};
    if (ar_uuid_from_str(std::string(text).c_str(), g.data()))
        return Guid{};
    // Turns the first three fields from text order into the stored order: 00 11 22 33 becomes 33
    // 22 11 00, and each of the next two pairs is swapped.
    std::reverse(g.begin(), g.begin() + 4);
    std::swap(g[4], g[5]);
    std::swap(g[6], g[7]);
    return g;
}

// Appends the nodes of one list file to the context and raises total to the largest end seen. A
// list shorter than one record adds nothing and is no error. Nodes added before a failure stay in
// the context, which the opener then discards.
int read_nodes_file(ar_io_file *f, std::string_view dir_name, TapeContext *t, ar_error *err)
{
    uint64_t size = 0;
    if (int r = f->get_file_size(f, &size, err))
        return r;
    if (size < tape_node_record_size)
        return 0;
    // Counts the nodes of the lists already read too, so the limit holds for the whole cache and
    // not per list.
    const uint64_t count = t->nodes.size() + size / tape_node_record_size;
    if (count > UINT32_MAX) {
        vrx_log(0, "%s: too many cache nodes %llu", t->name.c_str(), static_cast<unsigned long long>(count));
        return -VRX_EINVAL;
    }
    // The count comes from the file's size: grow as records are read rather
    // than trusting it for one allocation.
    t->nodes.reserve(std::min<uint64_t>(count, 1u << 16));
    const Guid dir = parse_guid(dir_name);
    constexpr uint32_t piece = 100 * tape_node_record_size;
    std::vector<uint8_t> buf(piece);
    uint64_t off = 0;
    for (;;) {
        if (off >= size)
            return 0;
        int r = f->pread(f, buf.data(), static_cast<uint32_t>(std::min<uint64_t>(piece, size - off)), off, err);
        if (r < 0)
            return r;
        // Covers both an early end of file and an incomplete record at the tail: the records read
        // so far are kept.
        if (static_cast<size_t>(r) < tape_node_record_size)
            return 0;
        // Whole records only, and never more than the buffer holds.
        const size_t records = std::min<size_t>(static_cast<size_t>(r), piece) / tape_node_record_size;
        for (size_t i = 0; i < records; i++) {
            const uint8_t *rec = buf.data() + i * tape_node_record_size;
            Node n;
            // Record layout: 16 bytes of node GUID, then the start and the length as little-endian
            // 64-bit values.
            std::memcpy(n.node.data(), rec, 16);
            n.dir = dir;
            n.start = le64(rec + 16);
            const uint64_t length = le64(rec + 24);
            // Compared by subtraction because the sum itself could wrap. With a start of
            // 0xfffffffffffff000 at most 0xfff bytes fit, so a length of 0x2000 is refused.
            if (length > UINT64_MAX - n.start) {
                vrx_log(0, "%s: cache node at %#llx of %#llx bytes wraps around", t->name.c_str(),
                        static_cast<unsigned long long>(n.start), static_cast<unsigned long long>(length));
                return -VRX_EINVAL;
            }
            n.end = n.start + length;
            t->total = std::max(t->total, n.end);
            t->nodes.push_back(n);
        }
        // Advances by what was parsed, not by what was read: after a read of two and a half
        // records the next one begins at the third.
        off += records * tape_node_record_size;
    }
}

// Collects the nodes of every slice directory directly below the cache root. A positive result
// from the find calls means an entry, 0 the end and a negative value an error.
int scan(ar_io_dir *local, TapeContext *t, ar_error *err)
{
    ar_io_dirent *ent = nullptr;
    int r = local->find_first(local, 0, &ent, err);
    for (; r > 0; r = local->find_next(local, ent, err)) {
        // The file type bits of the mode: 0x4000 is a directory, and 0x8000 below is a regular
        // file.
        if ((ent->stat.mode & 0xF000) != 0x4000 || !is_slice_dir_name(ent->name))
            continue;
        std::string list = std::string(ent->name) + "/" + tape_node_list_name;
        ar_io_stat st{};
        // A slice directory without a usable node list is skipped, so the stat error is not
        // recorded.
        if (local->stat(local, list.c_str(), 0, &st, nullptr) != 0 || (st.mode & 0xF000) != 0x8000)
            continue;
        ar_io_file *f = nullptr;
        r = local->open_file(local, list.c_str(), O_RDONLY, &f, err);
        if (r < 0)
            break;
        // A result of 0 is overwritten by find_next in the loop header; a negative one leaves the
        // loop and is returned after the listing is closed.
        r = read_nodes_file(f, ent->name, t, err);
        f->close(f, nullptr);
        if (r < 0)
            break;
    }
    if (ent)
        local->find_close(local, ent);
    return r < 0 ? r : 0;
}

TapeContext *ctx(ar_io_file *f)
{
    return static_cast<TapeContext *>(f->priv);
}

// Opens the node's file at its first read and keeps it in the node, so all files of this directory
// share it until tape_put closes it.
int open_node(TapeContext *t, Node &n, ar_error *err)
{
    if (n.file)
        return 0;
    std::string name = node_file_name(n);
    return t->local->open_file(t->local, name.c_str(), O_DIRECT, &n.file, err);
}

int tape_file_get_file_size(ar_io_file *f, uint64_t *size, ar_error *)
{
    *size = ctx(f)->total;
    return 0;
}

// Serves only a read that ends exactly at total, and only from the last node.
int tape_file_pread(ar_io_file *f, void *buf, uint32_t len, uint64_t off, ar_error *err)
{
    TapeContext *t = ctx(f);
    // The length test comes first so that total - len cannot underflow. With a total of 0x5000 and
    // a length of 0x2000 the only accepted offset is 0x3000.
    if (len > t->total || off != t->total - len || len > INT_MAX) {
        vrx_log(0, "%s: expected read at file end %#llx, got [%#llx; %#llx) instead", t->name.c_str(),
                static_cast<unsigned long long>(t->total), static_cast<unsigned long long>(off),
                static_cast<unsigned long long>(off + len));
        return -VRX_EINVAL;
    }
    Node &last = t->nodes.back();  // reaches the end: checked by the scan
    std::memset(buf, 0, len);
    if (int r = open_node(t, last, err))
        return r;
    // The read begins before the last node: the front stays zero from the memset and counts as
    // read. If the node starts at 0x4000 and the read at 0x3000, gap is 0x1000 and the node's
    // bytes land 0x1000 into the buffer.
    if (off < last.start) {
        const auto gap = static_cast<uint32_t>(last.start - off);
        int r = last.file->pread(last.file, static_cast<char *>(buf) + gap, len - gap, 0, err);
        return r < 0 ? r : static_cast<int>(gap + static_cast<uint32_t>(r));
    }
    return last.file->pread(last.file, buf, len, off - last.start, err);
}

// Splits the request into runs that each lie in one node and adds up their results. Each iovec
// must describe one page of AR_IO_PAGE_SIZE bytes, since the offset advances by that much per
// entry. A failure in a later run discards the count of the earlier ones.
int tape_file_preadv(ar_io_file *f, uint32_t count, const struct iovec *pages, uint64_t off, ar_error *err)
{
    TapeContext *t = ctx(f);
    uint64_t sum = 0;
    while (count > 0) {
        // Finds the first node starting after off, so the one before it is the last that starts at
        // or below off. This relies on the sort done in tape_cache_open.
        auto it = std::upper_bound(t->nodes.begin(), t->nodes.end(), off,
                                   [](uint64_t o, const Node &n) { return o < n.start; });
        if (it == t->nodes.begin()) {
            vrx_log(0, "%s: failed to find node at %llu (%#llx)", t->name.c_str(), static_cast<unsigned long long>(off),
                    static_cast<unsigned long long>(off));
            return -VRX_ENOTFOUND;
        }
        Node &n = *std::prev(it);
        if (off >= n.end) {
            vrx_log(0, "%s: failed to find node at %llu (%#llx), nearest is %s [%#llx; %#llx)", t->name.c_str(),
                    static_cast<unsigned long long>(off), static_cast<unsigned long long>(off),
                    node_file_name(n).c_str(), static_cast<unsigned long long>(n.start),
                    static_cast<unsigned long long>(n.end));
            return -VRX_ENOTFOUND;
        }
        // The first page is known to start inside the node; more are taken while they start before
        // its end. If the node ends three pages after off and five are wanted, take becomes 3 and
        // the next round looks up a node for the other two.
        uint32_t take = 1;
        while (take < count && off + static_cast<uint64_t>(take) * AR_IO_PAGE_SIZE < n.end)
            take++;
        if (int r = open_node(t, n, err))
            return r;
        if (!n.file->preadv)
            return -VRX_ENOTSUP;
        int r = n.file->preadv(n.file, take, pages, off - n.start, err);
        if (r < 0)
            return r;
        sum += static_cast<uint64_t>(r);
        pages += take;
        count -= take;
        off += static_cast<uint64_t>(take) * AR_IO_PAGE_SIZE;
    }
    return sum > INT_MAX ? -VRX_EINVAL : static_cast<int>(sum);
}

// Writes are accepted and dropped, as by the null file.
int tape_file_pwrite(ar_io_file *, uint8_t, const void *, uint32_t len, uint64_t, ar_error *)
{
    return len > INT_MAX ? -VRX_EINVAL : static_cast<int>(len);
}

int tape_file_pwritev(ar_io_file *, uint8_t, uint32_t count, const struct iovec *pages, uint64_t, ar_error *)
{
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; i++)
        total += pages[i].iov_len;
    return total > INT_MAX ? -VRX_EINVAL : static_cast<int>(total);
}

int tape_file_ok(ar_io_file *, int, ar_error *)
{
    return 0;
}

int tape_file_trunc(ar_io_file *, uint64_t, ar_error *)
{
    return 0;
}

int tape_file_stat(ar_io_file *, ar_io_stat *out, ar_error *)
{
    *out = ar_io_stat{};
    return 0;
}

// The file's own memory goes, but the context and the opened node files stay while the directory
// or another file still refers to them.
int tape_file_close(ar_io_file *f, ar_error *)
{
    tape_put(ctx(f));
    vrx_free(f->name);
    vrx_free(f);
    return 0;
}

// The tag replaces the name in the shared context, so it also shows in the log lines of the other
// files opened from this directory.
void tape_file_set_log_tag(ar_io_file *f, const char *fmt, va_list ap)
{
    char *text = vrx_vasprintf(fmt, ap);
    ctx(f)->name = text;
    vrx_free(text);
}

// The requested name is ignored. Write-only and read-write opens are refused, while the write
// slots below still answer for callers that use them on a read-only file.
int tape_dir_open_file(ar_io_dir *d, const char *, int flags, ar_io_file **out, ar_error *)
{
    if (flags & O_ACCMODE)
        return -VRX_ENOTSUP;
    auto *t = static_cast<TapeContext *>(d->priv);
    auto *f = static_cast<ar_io_file *>(vrx_zmalloc(sizeof(ar_io_file)));
    f->owner = d->owner;
    f->name = vrx_strdup(d->path);
    f->get_file_size = tape_file_get_file_size;
    f->pread = tape_file_pread;
    f->pwrite = tape_file_pwrite;
    f->preadv = tape_file_preadv;
    f->pwritev = tape_file_pwritev;
    f->sync = tape_file_ok;
    f->trunc = tape_file_trunc;
    f->stat = tape_file_stat;
    f->close = tape_file_close;
    f->lock = tape_file_ok;
    f->set_log_tag = tape_file_set_log_tag;
    f->priv = t;
    // Paired with the tape_put in tape_file_close.
    t->refs++;
    *out = f;
    return 0;
}

int tape_dir_unsupported_find_first(ar_io_dir *, uint32_t, ar_io_dirent **, ar_error *)
{
    return -VRX_ENOTSUP;
}

int tape_dir_unsupported_find_next(ar_io_dir *, ar_io_dirent *, ar_error *)
{
    return -VRX_ENOTSUP;
}

void tape_dir_find_close(ar_io_dir *, ar_io_dirent *) {}

// Sub-directories are null directories: files opened through them are empty and drop what is
// written.
int tape_dir_open_dir(ar_io_dir *, const char *, ar_io_dir **out, ar_error *)
{
    return ar_io_dir_null(out);
}

int tape_dir_unsupported_rename(ar_io_dir *, const char *, const char *, ar_error *)
{
    return -VRX_ENOTSUP;
}

int tape_dir_unsupported_name(ar_io_dir *, const char *, ar_error *)
{
    return -VRX_ENOTSUP;
}

int tape_dir_unsupported_stat(ar_io_dir *, const char *, uint32_t, ar_io_stat *, ar_error *)
{
    return -VRX_ENOTSUP;
}

int tape_dir_unsupported_rmdir(ar_io_dir *, const char *, int, ar_error *)
{
    return -VRX_ENOTSUP;
}

void tape_dir_close(ar_io_dir *d)
{
    tape_put(static_cast<TapeContext *>(d->priv));
    ar_io_dir_destroy(d);
}

}  // namespace

// Builds the node index once, at open; nodes added to the cache later are not seen. On success the
// returned directory owns the context's first reference.
int tape_cache_open(const char *path, const ar_io_local_dir_params *params, ar_io_dir **out, ar_error *err)
{
    ar_io_dir *local = nullptr;
    if (int r = ar_io_open_local_dir(path, params, &local, err))
        return r;
    auto *t = new TapeContext;
    // From here the context owns the local directory, so tape_put alone cleans up after a failure.
    t->local = local;
    t->name = path;
    int r = scan(local, t, err);
    // Also ensures that at least one node exists, which the back() calls here and in
    // tape_file_pread need.
    if (r == 0 && t->total == 0) {
        vrx_log(0, "%s: no cache entries found", t->name.c_str());
        r = -VRX_ENOTFOUND;
    }
    if (r == 0) {
        // Order by start is what the binary search in tape_file_preadv needs. Among nodes with the
        // same start the longest comes last, and that is the one the search picks.
        std::sort(t->nodes.begin(), t->nodes.end(), [](const Node &a, const Node &b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        // Tail reads are served from the node with the largest start alone.
        const Node &last = t->nodes.back();
        // Nodes [0; 0x9000) and [0x4000; 0x6000) give a total of 0x9000, but the last node ends at
        // 0x6000, so the cache is refused.
        if (last.end != t->total) {
            vrx_log(0, "%s: last cache node [%#llx; %#llx) does not reach the end %#llx", t->name.c_str(),
                    static_cast<unsigned long long>(last.start), static_cast<unsigned long long>(last.end),
                    static_cast<unsigned long long>(t->total));
            r = -VRX_EINVAL;
        }
    }
    if (r < 0) {
        tape_put(t);
        return r;
    }
    // Files opened later copy this path as their name.
    ar_io_dir *d = ar_io_dir_create((std::string("cache://") + path).c_str());
    d->priv = t;
    d->flags = tape_dir_flags;
    d->find_first = tape_dir_unsupported_find_first;
    d->find_next = tape_dir_unsupported_find_next;
    d->find_close = tape_dir_find_close;
    d->open_dir = tape_dir_open_dir;
    d->open_file = tape_dir_open_file;
    d->rename_file = tape_dir_unsupported_rename;
    d->unlink_file = tape_dir_unsupported_name;
    d->stat = tape_dir_unsupported_stat;
    d->mkdir = tape_dir_unsupported_name;
    d->rmdir = tape_dir_unsupported_rmdir;
    d->close = tape_dir_close;
    *out = d;
    return 0;
}
