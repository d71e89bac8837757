// Directory objects and small path helpers.
#include "errors.hpp"
#include "dir_entries.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

namespace quillon {

// Fields not set here stay zero, flags included. Blocks count 512 bytes, so 8 blocks give 4096.
// Negative sizes become 0, and a time before 1970 leaves mtime_ns at 0, as the field is unsigned.
void fill_stat(ar_io_stat *out, const struct stat &st)
{
    *out = ar_io_stat{};
    out->mode = st.st_mode;
    out->nlink = static_cast<uint32_t>(st.st_nlink);
    out->dev = st.st_dev;
    out->file_id = st.st_ino;
    out->size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    out->size_on_disk = st.st_blocks > 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
    if (st.st_mtim.tv_sec >= 0)
        out->mtime_ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec;
}

// An embedded NUL is refused because C calls would see only the part before it.
bool is_plain_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace quillon

extern "C" {

// A file_id of 0 means no identity is known, so two such records never match.
int ar_io_same_stat(const ar_io_stat *a, const ar_io_stat *b)
{
    return a && b && a->file_id != 0 && a->dev == b->dev && a->file_id == b->file_id;
}

// A missing stat slot or a failed stat counts as "not the same", with no error reported.
int ar_io_same_file(ar_io_file *a, ar_io_file *b)
{
    ar_io_stat sa{}, sb{};
    return a && b && a->stat && b->stat && a->stat(a, &sa, nullptr) == 0 && b->stat(b, &sb, nullptr) == 0 &&
           ar_io_same_stat(&sa, &sb);
}

// stat follows symbolic links, so a link and its target count as the same file.
int ar_io_same_local_file(const char *a, const char *b)
{
    struct stat x, y;
    if (!a || !b || stat(a, &x) != 0 || stat(b, &y) != 0)
        return 0;
    ar_io_stat sa{}, sb{};
    quillon::fill_stat(&sa, x);
    quillon::fill_stat(&sb, y);
    return ar_io_same_stat(&sa, &sb);
}

// The caller owns the first reference. Slots start out null, so the creator must fill in those it
// supports.
ar_io_dir *ar_io_dir_create(const char *path)
{
    auto *d = static_cast<ar_io_dir *>(vrx_zmalloc(sizeof(ar_io_dir)));
    d->owner = __vrx_thread_current();
    d->path = vrx_strdup(path ? path : "");
    d->refcount = 1;
    return d;
}

// Frees no priv: a close slot must release that before calling this.
void ar_io_dir_destroy(ar_io_dir *d)
{
    if (!d)
        return;
    vrx_free(d->path);
    vrx_free(d);
}

ar_io_dir *ar_io_dir_get(ar_io_dir *d)
{
    VRX_BUG_ON(!d || d->refcount == 0);
    d->refcount++;
    return d;
}

// A close slot takes over all the freeing, d included; plain destruction is only for directories
// without one.
void ar_io_dir_put(ar_io_dir *d)
{
    if (!d)
        return;
    VRX_BUG_ON(d->refcount == 0);
    if (--d->refcount > 0)
        return;
    if (d->close)
        d->close(d);
    else
        ar_io_dir_destroy(d);
}

// A compliance lock holds without regard to time; otherwise the file is immutable until the clock
// reaches retained_until_ns.
bool ar_io_is_immutable_deleted(ar_io_dir *d, const ar_io_stat *st)
{
    (void)d;
    if (!st || !(st->flags & AR_IO_STAT_DELETED))
        return false;
    if (st->flags & AR_IO_STAT_COMPLIANCE_LOCK)
        return true;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t now_ns = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + now.tv_nsec;
    return st->retained_until_ns > now_ns;
}

// Splits *name in place: "a/b/c" returns "a/b" and leaves "c", "/f" returns "/" and leaves "f".
// Without a slash *name is unchanged.
char *ar_io_get_dir_path(const char **name, bool is_local)
{
    if (!name || !*name)
        return vrx_strdup(is_local ? "." : "");
    std::string_view full(*name);
    size_t slash = full.rfind('/');
    if (slash == std::string_view::npos)
        return vrx_strdup(is_local ? "." : "");
    *name += slash + 1;
    // Keep the root itself when the file sits directly under it.
    return quillon::dup_text(slash == 0 ? full.substr(0, 1) : full.substr(0, slash));
}

// Index 0 is the bare name: "vol" stays "vol", and index 2 gives "vol.2".
char *vol_add_index(const char *base, uint32_t index)
{
    if (!base)
        base = "";
    if (index == 0)
        return vrx_strdup(base);
    return vrx_asprintf("%s.%u", base, index);
}

// Decodes one character and returns the position after it, or null if malformed. E2 82 AC starts
// as 0x2, becomes 0x82, then 0x20AC, and pos moves by 3.
const char *ar_utf8_tounicode_slow(const char *pos, size_t left, uint32_t *cp)
{
    if (!pos || left == 0)
        return nullptr;
    const auto *p = reinterpret_cast<const unsigned char *>(pos);
    unsigned char b0 = p[0];
    size_t n;
    // min is the smallest value that needs n bytes; C0 80 decodes to 0, below 0x80, and is
    // refused.
    uint32_t v, min;
    if (b0 < 0x80) {
        n = 1, v = b0, min = 0;
    } else if ((b0 & 0xE0) == 0xC0) {
        n = 2, v = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, v = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, v = b0 & 0x07, min = 0x10000;
    } else {
        return nullptr;  // continuation byte or 0xF8..0xFF
    }
    // Must precede the loop, which reads up to p[n - 1].
    if (left < n)
        return nullptr;
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return nullptr;
        v = (v << 6) | (p[i] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return nullptr;  // overlong, out of range or a surrogate
    if (cp)
        *cp = v;
    return pos + n;
}

}  // extern "C"
