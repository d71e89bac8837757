// Page-level inspection of archive volumes without opening the archive:
// the I/O context naming an archive, page dumps, the header chain and the
// check of every page's own header and every segment's CRC.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "ar_names.h"
#include "archive_engine.hpp"
#include "blocking.hpp"
#include "local_file.hpp"

using namespace qln;

namespace {

// Bytes read at once when a volume is dumped: large reads keep a
// sequential walk at the speed of the storage.
constexpr uint32_t kScanChunk = 8u << 20;
// Bytes read at once by the page check: what the CPU's cache holds
// between the read's copy and the checksum.
constexpr uint64_t kCheckChunk = 256u << 10;
// Bytes walked between two progress reports.
constexpr uint64_t kReportEvery = 16ull << 20;
// Stored bytes a segment may hold: its data sealed (iv, tag, padding).
constexpr uint32_t kSegStoredMax = kSegMax + kPage;

// One volume file read front to back through a window of kScanChunk bytes.
class VolumeWindow {
public:
    VolumeWindow(ar_io_file *f, uint64_t size) : f_(f), size_(size) {}
    uint64_t size() const { return size_; }
    // Makes [off, off + need) readable through at(); need <= kScanChunk and
    // the range within the volume.  0 or a negated runtime code.
    int fill(uint64_t off, uint64_t need, ar_error *err)
    {
        if (off >= start_ && off + need <= start_ + len_)
            return 0;
        uint64_t len = std::min<uint64_t>(std::max<uint64_t>(need, kScanChunk), size_ - off);
        if (buf_.size() < len)
            buf_.resize(std::max<uint64_t>(len, kScanChunk));
        uint64_t done = 0;
        while (done < len) {
            int n = f_->pread(f_, buf_.data() + done, static_cast<uint32_t>(len - done), off + done, err);
            if (n < 0)
                return n;
            if (n == 0)
                return -VRX_EIO;  // the volume shrank under the walk
            done += static_cast<uint64_t>(n);
        }
        start_ = off;
        len_ = len;
        return 0;
    }
    const uint8_t *at(uint64_t off) const { return buf_.data() + (off - start_); }

private:
    ar_io_file *f_;
    uint64_t size_;
    std::vector<uint8_t> buf_;
    uint64_t start_ = 0, len_ = 0;
};

PageHdr page_hdr(const uint8_t *pg)
{
    PageHdr ph;
    std::memcpy(&ph, pg, sizeof ph);
    return ph;
}

bool known_kind(uint8_t kind)
{
    return kind >= kKindHeader && kind <= kKindData;
}

// An intact page of any kind, its CRC and payload length checked.
bool intact_page(const uint8_t *pg)
{
    PageHdr ph = page_hdr(pg);
    return ph.magic == kPageMagic && known_kind(ph.kind) && page_check(pg, static_cast<PageKind>(ph.kind));
}

SegHead seg_head(const uint8_t *pg)
{
    SegHead sh;
    std::memcpy(&sh, pg + kPageHdr, sizeof sh);
    return sh;
}

bool seg_head_sane(const PageHdr &ph, const SegHead &sh)
{
    return ph.payload_len >= sizeof(SegHead) && sh.stored <= kSegStoredMax && sh.raw <= kSegMax &&
           static_cast<uint32_t>(sh.id) == ph.tag;
}

// Volume number of a volume file's name ("base.N"), 0 for volume 0.
uint32_t volume_of(const char *name)
{
    if (!name)
        return 0;
    const char *dot = std::strrchr(name, '.');
    if (!dot || !dot[1])
        return 0;
    uint32_t v = 0;
    for (const char *p = dot + 1; *p; p++) {
        if (*p < '0' || *p > '9' || v > 100000000)
            return 0;
        v = v * 10 + static_cast<uint32_t>(*p - '0');
    }
    return v;
}

void report(ar_progress *p, uint64_t done, uint64_t total)
{
    if (!p)
        return;
    p->read = done;
    p->total = total;
    ar_progress_report(p, done);
}

// ---- page dump ----

std::string header_line(uint32_t vol, uint64_t off, const HeaderInfo &h)
{
    char line[512];
    std::snprintf(line, sizeof line,
                  "hdr vol=%u offs=%" PRIu64 " commit_seq=%" PRIu64 " prev_offs=%" PRId64 " ci_offs=%" PRIu64
                  " ci_len=%" PRIu64 " ctime=%" PRIu64 " mtime=%" PRIu64 " mode=%s encr_alg=%u users=%zu keys=%zu\n",
                  vol, off, h.seq, static_cast<int64_t>(h.prev_off), h.meta_page * kPage, h.meta_len, h.ctime,
                  h.mtime, ar_mode_to_string(h.append_only ? AR_MODE_APPEND : AR_MODE_REWRITE), h.enc_alg,
                  h.keys.size(), h.pubs.size());
    return line;
}

// The levels of each tree named by a tree table page, as far as the
// page's payload holds them.
void table_lines(std::string &out, const uint8_t *pg, const PageHdr &ph)
{
    Reader r(pg + kPageHdr, std::min<uint32_t>(ph.payload_len, kPayload));
    uint32_t version = r.u32();
    char line[256];
    std::snprintf(line, sizeof line, "  version=%u\n", version);
    out += line;
    for (int t = 0; t < trees_of(version) && r.ok() && !r.done(); t++) {
        uint8_t nlevels = r.u8();
        for (uint32_t l = 0; l < nlevels && r.ok(); l++) {
            uint64_t root = r.u64();
            uint32_t dirs = r.u32(), leaves = r.u32();
            uint64_t first = r.u64(), bytes = r.u64(), records = r.u64(), seq = r.u64();
            if (!r.ok())
                break;
            std::snprintf(line, sizeof line,
                          "  %s level=%u root=%" PRIu64 " first=%" PRIu64 " leaves=%u dirs=%u records=%" PRIu64
                          " bytes=%" PRIu64 " commit=%" PRIu64 "\n",
                          kTreeNames[t], l + LSM_FIRST_LEVEL, root, first, leaves, dirs, records, bytes, seq);
            out += line;
        }
    }
    if (!r.ok())
        out += "  (table truncated)\n";
}

// The lines of one page at off of volume vol; the bytes the caller skips
// after it (a segment's stored bytes).
uint64_t dump_page(std::string &out, uint32_t vol, uint64_t off, const uint8_t *pg, uint32_t kinds)
{
    PageHdr ph = page_hdr(pg);
    if (ph.magic != kPageMagic)
        return 0;
    bool ok = known_kind(ph.kind) && page_check(pg, static_cast<PageKind>(ph.kind));
    char line[512];
    if (kinds & AR_DUMP_PAGE) {
        std::snprintf(line, sizeof line,
                      "page vol=%u offs=%" PRIu64 " kind=%u flags=%u len=%u crc=%08x tag=%08x%s\n", vol, off,
                      ph.kind, ph.flags, ph.payload_len, ph.crc, ph.tag, ok ? "" : " damaged");
        out += line;
    }
    if (!ok)
        return 0;
    switch (ph.kind) {
    case kKindHeader:
        if (kinds & AR_DUMP_HDR) {
            HeaderInfo h;
            if (vol == 0 && header_page_info(pg, off, h)) {
                out += header_line(vol, off, h);
            } else {
                std::snprintf(line, sizeof line, "hdr vol=%u offs=%" PRIu64 " not a header of this place\n", vol,
                              off);
                out += line;
            }
        }
        return 0;
    case kKindIndex:
        if (kinds & AR_DUMP_CI) {
            std::snprintf(line, sizeof line, "ci vol=%u offs=%" PRIu64 " commit_seq=%u len=%u\n", vol, off, ph.tag,
                          ph.payload_len);
            out += line;
            table_lines(out, pg, ph);
        }
        return 0;
    case kKindLeaf:
    case kKindDir:
        if (kinds & AR_DUMP_LSM) {
            uint32_t tree = ph.tag >> 24;
            int n = std::snprintf(line, sizeof line, "lsm vol=%u offs=%" PRIu64 " %s tree=%s commit_seq=%u len=%u",
                                  vol, off, ph.kind == kKindLeaf ? "leaf" : "dir",
                                  tree < kTrees ? kTreeNames[tree] : "?", ph.tag & 0xFFFFFF, ph.payload_len);
            if (ph.kind == kKindLeaf) {
                std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%s\n",
                              ph.flags & kLeafCont ? " cont" : "");
            } else {
                uint16_t depth, cnt;
                std::memcpy(&depth, pg + kPageHdr, 2);
                std::memcpy(&cnt, pg + kPageHdr + 2, 2);
                std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " depth=%u entries=%u\n", depth, cnt);
            }
            out += line;
        }
        return 0;
    case kKindData: {
        SegHead sh = seg_head(pg);
        if (!seg_head_sane(ph, sh))
            return 0;
        if (kinds & AR_DUMP_SEGMENT) {
            std::snprintf(line, sizeof line,
                          "segment vol=%u offs=%" PRIu64 " id=%" PRIu64 " stored=%u raw=%u flags=%u crc=%08x\n", vol,
                          off, sh.id, sh.stored, sh.raw, sh.flags, sh.crc);
            out += line;
        }
        return (uint64_t{sh.stored} + kPage - 1) / kPage * kPage;
    }
    default: return 0;
    }
}

void flush_out(std::string &out)
{
    if (out.empty())
        return;
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    out.clear();
}

int open_volume(ar_io *io, uint32_t vol, ar_io_file **f, ar_error *err)
{
    archive *a = io->a;
    char *vname = vol_add_index(a->name.c_str(), vol);
    int rc = a->dir->open_file(a->dir, vname, 0, f, err);
    vrx_free(vname);
    return rc;
}

bool not_found(int rc)
{
    return rc == -VRX_ENOTFOUND || ar_vrx_error(rc) == AR_ENOTFOUND;
}

// ---- page validation ----

// The checks of a volume's pages, fed in order chunk by chunk (a segment's
// stored bytes may span chunks).
class PageStream {
public:
    // feed's answer when the pages from rewind_to() on are to be fed again.
    static constexpr int kRewind = 1;

    PageStream(int level, uint32_t vol, const char *name, uint64_t size, ar_error *err)
        : level_(level), vol_(vol), name_(name ? name : ""), size_(size), err_(err)
    {
    }
    uint64_t rewind_to() const { return rewind_; }
    void restart() { seg_ = Seg{}; }

    // Pages [off, off + len), len a whole number of pages, right after the
    // ones fed before (or from rewind_to() after a restart).
    int feed(uint64_t off, const uint8_t *p, uint64_t len)
    {
        for (uint64_t at = 0; at < len;) {
            if (seg_.payload_left) {
                uint64_t span = std::min(seg_.payload_left, len - at);
                uint64_t stored = std::min(seg_.stored_left, span);
                seg_.crc = crc32c(seg_.crc, p + at, stored);
                seg_.stored_left -= stored;
                for (uint64_t q = 0; q < span && !seg_.intact_inside; q += kPage)
                    seg_.intact_inside = intact_page(p + at + q);
                seg_.payload_left -= span;
                at += span;
                if (!seg_.payload_left)
                    if (int rc = segment_end())
                        return rc;
                continue;
            }
            if (int rc = check_page(off + at, p + at))
                return rc;
            at += kPage;
        }
        return 0;
    }

    // After the last page: the size must be whole pages.
    int finish()
    {
        if (size_ % kPage)
            return fault(size_ / kPage * kPage, "partial page of %" PRIu64 " bytes at the end", size_ % kPage);
        // An empty file, or one of zeros (a creation cut short), is no
        // archive: passing it would tell the user its pages are sound.
        if (!pages_)
            return ar_error_set(err_, AR_ENOTFOUND, AR_ERROR_KIND_ARCHIVE, "validate_pages", name_,
                                "%s holds no archive page to check (%" PRIu64 " bytes)", name_, size_);
        return 0;
    }

private:
    struct Seg {
        uint64_t off = 0;  // of its header page
        uint64_t id = 0;
        uint32_t want = 0;
        uint32_t crc = 0;
        uint64_t stored_left = 0;
        uint64_t payload_left = 0;  // stored bytes and their padding to whole pages
        bool intact_inside = false;
    };

    int fault(uint64_t off, const char *fmt, ...) VRX_PRINTF(3, 4)
    {
        char what[256];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(what, sizeof what, fmt, ap);
        va_end(ap);
        vrx_log(level_, "%s: volume %u offset %" PRIu64 ": %s", name_, vol_, off, what);
        return ar_error_set(err_, AR_EINCONSISTENT, AR_ERROR_KIND_ARCHIVE, "validate_pages", name_,
                            "volume %u offset %" PRIu64 ": %s", vol_, off, what);
    }

    int check_page(uint64_t off, const uint8_t *pg)
    {
        PageHdr ph = page_hdr(pg);
        // Pages without our magic are free space, or the payload of a
        // segment whose header is gone with the space it was freed from.
        if (ph.magic != kPageMagic)
            return 0;
        pages_++;
        if (!known_kind(ph.kind))
            return fault(off, "unknown page kind %u", ph.kind);
        if (!page_check(pg, static_cast<PageKind>(ph.kind)))
            return fault(off, "page of kind %u fails its checksum", ph.kind);
        if (ph.kind == kKindHeader) {
            HeaderInfo h;
            if (vol_ != 0 || !header_page_info(pg, off, h))
                return fault(off, "header page does not name its own offset");
            return 0;
        }
        if (ph.kind != kKindData)
            return 0;
        SegHead sh = seg_head(pg);
        if (!seg_head_sane(ph, sh))
            return fault(off, "segment header out of bounds");
        uint64_t payload = (uint64_t{sh.stored} + kPage - 1) / kPage * kPage;
        if (off + kPage + payload > size_ / kPage * kPage)
            return fault(off, "segment %" PRIu64 " runs past the end of the volume", sh.id);
        seg_ = Seg{off, sh.id, sh.crc, 0, sh.stored, payload, false};
        return payload ? 0 : segment_end();
    }

    int segment_end()
    {
        if (seg_.crc == seg_.want)
            return 0;
        // A header left in freed space may name bytes that newer pages took
        // over since: then its "payload" holds intact pages, which are
        // checked as such instead.
        if (seg_.intact_inside) {
            vrx_log(7, "%s: volume %u offset %" PRIu64 ": stale segment header", name_, vol_, seg_.off);
            rewind_ = seg_.off + kPage;
            return kRewind;
        }
        return fault(seg_.off, "segment %" PRIu64 " stored bytes fail their checksum", seg_.id);
    }

    int level_;
    uint32_t vol_;
    const char *name_;
    uint64_t size_;
    ar_error *err_;
    Seg seg_;
    uint64_t rewind_ = 0;
    uint64_t pages_ = 0;  // that carry a page header
};

// Reads len bytes at off whole: 0 or a negated runtime code.
int read_whole(ar_io_file *f, uint8_t *buf, uint64_t len, uint64_t off, ar_error *err)
{
    for (uint64_t done = 0; done < len;) {
        int n = f->pread(f, buf + done, static_cast<uint32_t>(len - done), off + done, err);
        if (n < 0)
            return n;
        if (n == 0)
            return -VRX_EIO;  // the volume shrank under the walk
        done += static_cast<uint64_t>(n);
    }
    return 0;
}

// Reads the volume in chunks small enough to stay in the CPU's cache from
// the read's copy to the checksum.  Called on a worker thread (a loop
// coroutine would hand each read to one) it reads in place.
int validate_volume(int level, ar_io_file *f, uint64_t size, ar_progress *progress, ar_error *err)
{
    PageStream stream(level, volume_of(f->name), f->name, size, err);
    const uint64_t end = size / kPage * kPage;
    const uint64_t chunk = std::max<uint64_t>(kPage, std::min<uint64_t>(kCheckChunk, end));
    // Not zeroed: every byte is read before it is looked at.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[chunk]);
    uint64_t off = 0, next_report = kReportEvery;
    while (off < end) {
        const uint64_t len = std::min(chunk, end - off);
        if (int rc = read_whole(f, buf.get(), len, off, err))
            return ar_vrx_error(rc);
        int rc = stream.feed(off, buf.get(), len);
        if (rc == PageStream::kRewind) {
            stream.restart();
            off = stream.rewind_to();
            continue;
        }
        if (rc)
            return rc;
        off += len;
        if (off >= next_report) {
            report(progress, off, size);
            next_report = off + kReportEvery;
        }
    }
    if (int rc = stream.finish())
        return rc;
    report(progress, size, size);
    return 0;
}

// ---- files that mirror a volume ----

// What a mirror's walk returns when it meets a commit header while the
// volume's uuid is still unknown and must be looked up on the caller.
constexpr int kNeedUuid = 2;

// Whether a page holds nothing but zeros, tested a word at a time; a page
// with bytes in its first 64 (every archive page) ends it there.
bool zero_page(const uint8_t *pg)
{
    constexpr size_t kLine = 64;
    for (size_t at = 0; at < kPage; at += kLine) {
        uint64_t any = 0;
        for (size_t i = 0; i < kLine; i += sizeof any) {
            uint64_t w;
            std::memcpy(&w, pg + at + i, sizeof w);
            any |= w;
        }
        if (any)
            return false;
    }
    return true;
}

// The uuid of a volume's newest header, looked up once, when a mirror's
// first commit header asks for it.  No volume stands for a data volume,
// which has no header: the answer is none, without a read.
class VolumeUuid {
public:
    explicit VolumeUuid(ar_io_file *volume) : volume_(volume) {}
    bool known() const { return looked_up_; }
    // 1 (uuid set), 0 when the volume has no intact header, or a read's
    // error.
    int get(const std::array<uint8_t, 16> **uuid, ar_error *err)
    {
        if (!looked_up_) {
            rc_ = look_up(err);
            looked_up_ = true;
        }
        *uuid = &uuid_;
        return rc_;
    }

private:
    int look_up(ar_error *err)
    {
        if (!volume_ || !volume_->pread || !volume_->get_file_size)
            return 0;
        uint64_t size = 0;
        if (int rc = volume_->get_file_size(volume_, &size, err); rc < 0)
            return ar_vrx_error(rc);
        archive scan;  // borrows the caller's file: never closed here
        scan.file = volume_;
        scan.name = scan.path = volume_->name ? volume_->name : "";
        scan.mode = AR_MODE_READONLY;
        scan.vol_size = size;
        HeaderInfo h;
        int rc = find_header(&scan, h);
        if (rc == 0) {
            uuid_ = h.uuid;
            rc = 1;
        } else if (rc == AR_EINCONSISTENT) {
            rc = 0;
        } else if (err && !err->code) {
            ar_error_move(err, &scan.io_error);
        }
        scan.file = nullptr;
        ar_error_fini(&scan.io_error);
        return rc;
    }

    ar_io_file *volume_;
    std::array<uint8_t, 16> uuid_{};
    bool looked_up_ = false;
    int rc_ = 0;
};

// The pages of a mirror, fed in order.  A segment's stored bytes carry no
// page header: they pass as far as an intact segment header before them
// names them.  Newer pages may have taken over part of a freed segment's
// place since, so pages with a header are checked inside that span too.
class MirrorPages {
public:
    // look_up_here: the volume's uuid may be looked up where the pages are
    // fed, else page() asks for it with kNeedUuid.
    MirrorPages(ar_io_file *volume, const char *name, ar_error *err, bool look_up_here)
        : uuid_(volume), name_(name), err_(err), look_up_here_(look_up_here)
    {
    }

    // 1 when the page at off may be in a mirror, 0 when not (err says why),
    // a read's error, or kNeedUuid (nothing changed: feed the page again
    // after look_up_uuid).
    int page(uint64_t off, const uint8_t *pg)
    {
        if (zero_page(pg))
            return 1;
        const bool stored_bytes = off < seg_end_;
        const PageHdr ph = page_hdr(pg);
        if (!intact_page(pg))
            return stored_bytes ? 1 : no(off, ph.magic == kPageMagic ? "a damaged page" : "bytes of no archive page");
        if (ph.kind == kKindData) {
            const SegHead sh = seg_head(pg);
            if (!seg_head_sane(ph, sh))
                return stored_bytes ? 1 : no(off, "a segment header out of bounds");
            seg_end_ = std::max(seg_end_, off + kPage + (uint64_t{sh.stored} + kPage - 1) / kPage * kPage);
            return 1;
        }
        if (ph.kind != kKindHeader)
            return 1;
        HeaderInfo h;
        if (!header_page_info(pg, off, h))
            return stored_bytes ? 1 : no(off, "a commit header that does not name its own offset");
        if (!uuid_.known() && !look_up_here_)
            return kNeedUuid;
        const std::array<uint8_t, 16> *uuid = nullptr;
        int rc = uuid_.get(&uuid, err_);
        if (rc < 0)
            return rc;
        if (rc == 0)
            return no(off, "a commit header, and the volume has none");
        return h.uuid == *uuid ? 1 : no(off, "a commit header of another archive");
    }

    // 0 or a read's error.
    int look_up_uuid()
    {
        const std::array<uint8_t, 16> *uuid = nullptr;
        return std::min(uuid_.get(&uuid, err_), 0);
    }

private:
    int no(uint64_t off, const char *what)
    {
        ar_error_set(err_, AR_EINCONSISTENT, AR_ERROR_KIND_ARCHIVE, "mirror_check", name_, "offset %" PRIu64 " holds %s",
                     off, what);
        return 0;
    }

    VolumeUuid uuid_;
    const char *name_;
    ar_error *err_;
    const bool look_up_here_;
    uint64_t seg_end_ = 0;  // end of the stored bytes the last segment header names
};

// A mirror's pages fed in order from where the walk stopped.  The holes the
// file system reports are passed over: they read as zeros, which a mirror
// may hold anywhere, so the walk costs what the file holds rather than its
// size.  1, 0, a read's error, or kNeedUuid with at on the header.
struct MirrorWalk {
    ar_io_file *file;
    MirrorPages pages;
    ar_error *err;
    bool sized = false;
    uint64_t size = 0, at = 0;

    int run()
    {
        if (!sized) {
            if (int rc = file->get_file_size(file, &size, err); rc < 0)
                return ar_vrx_error(rc);
            sized = true;
        }
        // A partial last page is judged zero padded: only its bytes count.
        const uint64_t chunk = std::max<uint64_t>(kPage, std::min<uint64_t>(kCheckChunk, round_up(size)));
        std::unique_ptr<uint8_t[]> buf;
        while (at < size) {
            uint64_t start = at, end = size;
            const int data = quillon::local_file_next_data(file, at, &start, &end);
            if (data == 0)
                break;
            if (data < 0)
                start = at, end = size;  // every byte may be data
            // Whole pages: a hole need not begin or end on one.
            start = std::max(at, start / kPage * kPage);
            end = std::min(size, round_up(end));
            if (start >= end)
                break;  // the file grew past the size taken
            if (!buf)
                buf.reset(new uint8_t[chunk]);
            for (uint64_t off = start; off < end;) {
                const uint64_t len = std::min(chunk, end - off), padded = round_up(len);
                if (int rc = read_whole(file, buf.get(), len, off, err))
                    return ar_vrx_error(rc);
                std::memset(buf.get() + len, 0, padded - len);
                for (uint64_t p = 0; p < padded; p += kPage)
                    if (int rc = pages.page(off + p, buf.get() + p); rc != 1) {
                        at = off + p;
                        return rc;
                    }
                off += len;
            }
            at = end;
        }
        return 1;
    }

    static uint64_t round_up(uint64_t n) { return (n + kPage - 1) / kPage * kPage; }
};

}  // namespace

extern "C" {

int ar_io_init(ar_io *io)
{
    return io && io->a ? 0 : AR_EINVAL;
}

int ar_io_set_dir(ar_io *io, ar_io_dir *dir, const char *name, int mode)
{
    if (!io || !io->a || !dir || !name || !*name || !dir->open_file)
        return AR_EINVAL;
    archive *a = io->a;
    if (a->opened || a->dir)
        return AR_EBUSY;
    if ((mode & ~AR_MODE_FLAG_TOOL) != AR_MODE_READONLY)
        return AR_ENOTSUP;
    a->dir = ar_io_dir_get(dir);
    a->name = name;
    a->path = std::string(dir->path ? dir->path : "") + "/" + name;
    a->mode = AR_MODE_READONLY;
    return 0;
}

bool ar_io_is_multivolume(ar_io *io)
{
    if (!io || !io->a || !io->a->dir || !io->a->dir->stat)
        return false;
    archive *a = io->a;
    char *vname = vol_add_index(a->name.c_str(), 1);
    ar_io_stat st{};
    bool there = a->dir->stat(a->dir, vname, 0, &st, nullptr) == 0;
    vrx_free(vname);
    return there;
}

int ar_io_fini(ar_io *io, int flags)
{
    (void)flags;
    if (!io || !io->a)
        return AR_EINVAL;
    archive *a = io->a;
    if (a->opened)
        return 0;  // the archive's close lets go of its directory
    ar_io_dir_put(a->dir);
    a->dir = nullptr;
    return 0;
}

int archive_dump_all_pages(ar_io *io, const ar_page_dump_opts *opts)
{
    if (!io || !io->a || !io->a->dir || !opts || opts->first_volume > opts->last_volume)
        return AR_EINVAL;
    archive *a = io->a;
    std::string out;
    for (uint64_t vol = opts->first_volume; vol <= opts->last_volume; vol++) {
        ar_io_file *f = nullptr;
        ar_error e{};
        int rc = open_volume(io, static_cast<uint32_t>(vol), &f, &e);
        if (rc < 0) {
            // The first volume must be there; past the last one, none is.
            bool end = vol > opts->first_volume && not_found(rc);
            if (!end)
                vrx_log(0, "%s: open of volume %u failed: %d (%s)", a->path.c_str(), static_cast<uint32_t>(vol), rc,
                        e.text ? e.text : "");
            ar_error_fini(&e);
            return end ? 0 : ar_vrx_error(rc);
        }
        uint64_t size = 0;
        rc = f->get_file_size(f, &size, &e);
        uint64_t start = std::min(opts->offset / kPage * kPage, size / kPage * kPage);
        uint64_t end = opts->length ? std::min<uint64_t>(size, opts->offset + std::min(opts->length, ~opts->offset))
                                    : size;
        VolumeWindow win(f, size);
        uint64_t next_report = start + kReportEvery;
        for (uint64_t off = start; rc >= 0 && off + kPage <= size && off < end;) {
            if ((rc = check_cancel(a)) != 0 || (rc = win.fill(off, kPage, &e)) != 0)
                break;
            off += kPage + dump_page(out, static_cast<uint32_t>(vol), off, win.at(off), opts->kinds);
            if (out.size() >= (1u << 16))
                flush_out(out);
            if (off >= next_report) {
                report(opts->progress, off - start, end - start);
                next_report = off + kReportEvery;
            }
        }
        flush_out(out);
        if (!rc)
            report(opts->progress, end - start, end - start);
        f->close(f, nullptr);
        if (rc) {
            vrx_log(0, "%s: dump of volume %u failed: %d (%s)", a->path.c_str(), static_cast<uint32_t>(vol), rc,
                    e.text ? e.text : "");
            ar_error_fini(&e);
            return ar_vrx_error(rc);
        }
        ar_error_fini(&e);
    }
    return 0;
}

int archive_dump_headers(ar_io_dir *dir, const char *name, uint32_t volume, uint64_t offset, ar_error *err)
{
    if (!dir || !name || !*name || !dir->open_file)
        return ar_error_set(err, AR_EINVAL, AR_ERROR_KIND_ARCHIVE, "dump_headers", name, "invalid arguments");
    if (volume != 0 && volume != ~0u)
        return ar_error_set(err, AR_ENOTSUP, AR_ERROR_KIND_ARCHIVE, "dump_headers", name, "volume %u has no headers",
                            volume);
    archive scan;
    int rc = scan_open(&scan, dir, name, err);
    const uint64_t size = scan.vol_size;
    HeaderInfo h;
    if (!rc) {
        if (volume == ~0u || offset == ~0ull)
            rc = find_header(&scan, h);
        else if (offset % kPage || offset + kPage > size)
            rc = fail(&scan, AR_EINVAL, "dump_headers", "no header page at offset %" PRIu64, offset);
        else if ((rc = read_header_at(&scan, offset, false, h)) == 1)
            rc = fail(&scan, AR_ENOTFOUND, "dump_headers", "no intact header at offset %" PRIu64, offset);
    }
    // The chain runs strictly backwards, so it ends however the pages lie.
    while (!rc) {
        std::string line = header_line(0, h.self_off, h);
        std::fwrite(line.data(), 1, line.size(), stdout);
        if (h.prev_off == ~0ull || h.prev_off >= h.self_off)
            break;
        HeaderInfo prev;
        int r = read_header_at(&scan, h.prev_off, false, prev);
        if (r < 0) {
            rc = r;
            break;
        }
        if (r == 1 || prev.seq >= h.seq) {
            // Space an older commit freed may have been reused since.
            vrx_log(2, "%s: header chain ends at offset %" PRIu64 " (commit %" PRIu64 " no longer there)",
                    scan.path.c_str(), h.prev_off, h.seq ? h.seq - 1 : 0);
            break;
        }
        h = std::move(prev);
    }
    std::fflush(stdout);
    if (rc && err && !err->code)
        ar_error_move(err, &scan.io_error);
    scan_close(&scan);
    return rc;
}

int archive_validate_pages(int level, ar_io_file *file, ar_progress *progress, ar_error *err)
{
    if (!file || !file->pread || !file->get_file_size)
        return ar_error_set(err, AR_EINVAL, AR_ERROR_KIND_ARCHIVE, "validate_pages", nullptr, "no file to validate");
    uint64_t size = 0;
    if (int rc = file->get_file_size(file, &size, err); rc < 0)
        return ar_vrx_error(rc);
    return validate_volume(level, file, size, progress, err);
}

int archive_mirrors_volume(ar_io_file *file, ar_io_file *volume, ar_error *err)
{
    if (!file || !file->pread || !file->get_file_size)
        return ar_error_set(err, AR_EINVAL, AR_ERROR_KIND_ARCHIVE, "mirror_check", nullptr, "no file to check");
    // A local file is walked whole by one job on a worker, which reads it
    // in order there, rather than by a hop to one per read.  The volume's
    // uuid is looked up in that job too when the volume's reads may run
    // there; any other volume is asked on the caller's thread.
    const bool local = quillon::local_file_reads(file);
    const bool uuid_there = !local || !volume || quillon::local_file_reads(volume);
    MirrorWalk walk{file, MirrorPages(volume, file->name ? file->name : "", err, uuid_there), err};
    if (!local)
        return walk.run();
    for (;;) {
        int rc = quillon::run_blocking(file->owner, [&] { return walk.run(); });
        if (rc != kNeedUuid)
            return rc;
        if ((rc = walk.pages.look_up_uuid()) < 0)
            return rc;
    }
}

}  // extern "C"
