// Segments: hashes as hex text, and the dedup query by a segment's hash.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "cmd_handlers.h"
#include "output_file.h"
#include "rewrite_check.h"

// Only the stand-in archive library has it.
#pragma weak archive_dedup_enabled

namespace {

// The value of one hex digit, or -1.  No sign, blank or "0x" is a digit.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

int hex_decode(const char *text, uint8_t *buf, uint32_t size)
{
    const size_t len = text ? std::strlen(text) : 0;
    bool ok = len == 2 * size_t{size};
    for (uint32_t i = 0; ok && i < size; i++) {
        const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        ok = hi >= 0 && lo >= 0;
        if (ok)
            buf[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (!ok) {
        vrx_log(0, "vaultctl: invalid hash '%s', it must be hex string of %u bytes", text ? text : "", size);
        return AR_EINVAL;
    }
    return 0;
}

char *hex_encode(const uint8_t *bytes, size_t len)
{
    static constexpr char digits[] = "0123456789abcdef";
    char *out = static_cast<char *>(vrx_malloc(2 * len + 1));
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    out[2 * len] = '\0';
    return out;
}

int cmd_query_segment(archive_cmd *cmd)
{
    archive *a = main_archive;
    if (!archive_dedup_enabled)
        output_gate::say_unchecked(tool_name(), "archive", "archive_dedup_enabled",
                                   "--query-segment looks in the dedup map of an archive that may not use it");
    else if (!archive_dedup_enabled(a)) {
        vrx_log(0, "vaultctl: dedup is disabled");
        return AR_EINVAL;
    }
    uint8_t hash[AR_HASH_SIZE];
    if (int rc = hex_decode(cmd->hash, hash, sizeof hash))
        return rc;
    dedup_map_iter it{};
    int rc = dedup_map_iter_init(a, &it);
    if (rc)
        return rc;
    const char *sep = "[";
    for (rc = dedup_map_lookup_ge(&it, hash); rc > 0; rc = dedup_map_lookup_next(&it)) {
        std::printf("%s%llu", sep, static_cast<unsigned long long>(it.value));
        sep = ",\n";
    }
    if (*sep != '[')
        std::printf("]\n");
    std::fflush(stdout);
    dedup_map_iter_release(&it);
    return rc;
}

namespace {


struct segments_dump {
    lsm_tree *map;
    const char *sep;
};

int print_segment(const uint8_t *key, uint32_t klen, const uint8_t *val, uint32_t vlen, void *ctx)
{
    auto *d = static_cast<segments_dump *>(ctx);
    uint64_t id = 0;
    lsm_segment_info s{};
    if (int rc = lsm_key2segment_id(key, klen, &id))
        return rc;
    if (int rc = lsm_val2segment_info(d->map, key, klen, val, vlen, &s))
        return rc;
    char *hash = hex_encode(s.hash, sizeof s.hash);
    std::printf("%s\n{\"seg_id\": %llu, \"seg_offs\": %llu, \"seg_sz\": %u, \"seg_refs\": %u, \"cache_level\": %u, "
                "\"seg_hash\": \"%s\"}",
                d->sep, static_cast<unsigned long long>(id), static_cast<unsigned long long>(s.offs), s.size, s.refs,
                s.cache_level, hash);
    vrx_free(hash);
    d->sep = ",";
    return 0;
}

// Writes all of buf at offset 0 of the file path names, or to standard
// output from a worker thread as --get does; a short write is a failure.
int write_all(const char *path, vrx_co_file *file, const uint8_t *buf, size_t len)
{
    ssize_t n;
    if (file) {
        n = vrx_co_file_write(file, buf, len, 0);
    } else {
        std::fflush(stdout);
        on_worker_thread blocking;
        n = vrx_sync_swrite(vrx_stdout_fd(), buf, len);
    }
    return write_result(path, 0, n, len);
}

// One segment's bytes, stored (raw) or decoded, read whole before anything
// is written.
class segment_bytes {
public:
    segment_bytes() = default;
    segment_bytes(const segment_bytes &) = delete;
    segment_bytes &operator=(const segment_bytes &) = delete;
    ~segment_bytes()
    {
        vrx_free(raw_);
        ar_page_put(page_);
    }
    int read(uint64_t offs, uint64_t len, bool raw)
    {
        if (raw)
            return ar_segment_read_payload(main_archive, offs, len, 0, &raw_, &raw_size_);
        return ar_segment_read(archive_io_read_queue(main_archive), offs, len, 0, &page_);
    }
    const uint8_t *data() const { return page_ ? page_->data : raw_; }
    size_t size() const { return page_ ? page_->len : raw_size_; }

private:
    uint8_t *raw_ = nullptr;
    uint32_t raw_size_ = 0;
    ar_segment_page *page_ = nullptr;
};

struct segment_search {
    lsm_tree *map;
    uint64_t offset;
    uint64_t id = 0;
    lsm_segment_info found{};
};

// Why the archive read no segment at a byte offset: none lies there, the
// offset is inside one (which is read from its start), or the one that
// starts there was not read.
void explain_no_segment_at(uint64_t offset)
{
    if (archive_trees_readable())
        return;
    segment_search s{archive_get_lsm(main_archive, 2), offset};
    auto inside = [](const uint8_t *key, uint32_t klen, const uint8_t *val, uint32_t vlen, void *ctx) {
        auto *s = static_cast<segment_search *>(ctx);
        uint64_t id = 0;
        lsm_segment_info g{};
        if (lsm_key2segment_id(key, klen, &id) || lsm_val2segment_info(s->map, key, klen, val, vlen, &g))
            return 0;
        if (g.offs <= s->offset && s->offset - g.offs < g.size) {
            s->id = id;
            s->found = g;
            return 1;  // found: the walk ends
        }
        return 0;
    };
    if (s.map && lsm_walk(s.map, inside, &s) != 1)
        vrx_log(0, "vaultctl: no segment starts at --offset %llu", static_cast<unsigned long long>(offset));
    else if (s.found.offs == offset)
        vrx_log(0, "vaultctl: segment %llu starts at --offset %llu and is %u bytes long, but the archive did not read it",
                static_cast<unsigned long long>(s.id), static_cast<unsigned long long>(offset), s.found.size);
    else
        vrx_log(0, "vaultctl: --offset %llu lies inside segment %llu, which starts at offset %llu (--length %u); "
                   "--get-segment reads a segment from its start",
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(s.id),
                static_cast<unsigned long long>(s.found.offs), s.found.size);
}

}  // namespace

int cmd_dump_segments(archive_cmd *)
{
    if (int rc = archive_trees_readable())
        return rc;
    segments_dump d{archive_get_lsm(main_archive, 2), ""};
    std::printf("{\"segments\": [");
    int rc = d.map ? lsm_walk(d.map, print_segment, &d) : AR_EINVAL;
    std::printf("]}\n");
    std::fflush(stdout);
    return rc;
}

int cmd_get_segment(archive_cmd *cmd)
{
    if (!cmd->length) {
        vrx_log(0, "vaultctl: --get-segment requires --length option to be set");
        return AR_EINVAL;
    }
    if (!cmd->dst) {
        vrx_log(0, "vaultctl: --get-segment requires -o,--output option to be set");
        return AR_EINVAL;
    }
    if (cmd->length % kPageSize) {
        vrx_log(0, "vaultctl: --length must be aligned to page size");
        return AR_EINVAL;
    }
    if (cmd->offset % kPageSize) {
        vrx_log(0, "vaultctl: --offset must be aligned to page size");
        return AR_EINVAL;
    }
    // The segment is read before the output is opened: an offset or length
    // that names no segment leaves a file that was there as it was.
    const uint64_t offs = cmd->offset / kPageSize, len = cmd->length / kPageSize;
    // The output is judged before the read: a device is written from its
    // start, a FIFO or socket cannot be written by position.  Standard
    // output is no file of the archive, and is not looked up.
    const bool to_stdout = std::strcmp(cmd->dst, "-") == 0;
    const output_gate::verdict dest = to_stdout ? output_gate::check(nullptr, output_gate::kind::positioned_or_device)
                                                : check_output(cmd->dst, output_gate::kind::positioned_or_device);
    if (int rc = refused(dest, "the destination file", [&](int e) {
            vrx_log(0, "vaultctl: failed to open destination file '%s': err %s (%s)", cmd->dst, std::strerror(e),
                    dest.why().c_str());
        }))
        return rc;
    segment_bytes seg;
    if (int rc = seg.read(offs, len, cmd->raw)) {
        if (rc == AR_EINVAL && !archive_get_io_error(main_archive)->code)
            explain_no_segment_at(cmd->offset);
        return rc;
    }
    if (to_stdout)
        return write_all(cmd->dst, nullptr, seg.data(), seg.size());
    vrx_co_file *file = nullptr;
    bool created = false;
    if (open_output_file(dest, &file, &created)) {
        int e = errno;
        vrx_log(0, "vaultctl: failed to open destination file '%s': err %s", cmd->dst, std::strerror(e));
        return ar_vrx_error(vrx_errno_to_err(e));
    }
    int rc = write_all(cmd->dst, file, seg.data(), seg.size());
    if (rc)
        discard_incomplete_output(cmd->dst, file, created);
    vrx_co_file_close(file);
    return rc;
}
