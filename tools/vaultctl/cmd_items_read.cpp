// Read-only item commands: listings as JSON on standard output, lookups of
// names and extraction of item streams to files, standard output or a
// SHA-1 digest.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cmd_handlers.h"
#include "output_file.h"

namespace {

// Stream bytes read per call: large enough that the archive's read helpers
// share a call out among the CPUs.
constexpr uint32_t get_buffer_size = 8u << 20;
// Bytes per write into a file.  The kernel sizes a new file's page-cache
// blocks by the write: 2 MiB writes ask for large blocks, which on a machine
// whose memory is full and fragmented cost the writer seconds of compaction
// per GiB, where 64 KiB writes cost a tenth of that and no more elsewhere.
constexpr size_t file_write_piece = 64u << 10;
constexpr uint32_t change_batch = 100;

// The buffer of a copy loop, its pages mapped in one call: touched a page
// at a time instead, a large buffer costs a fault per page, each dearer
// than copying the page.
class copy_buffer {
public:
    explicit copy_buffer(size_t size) : size_(size)
    {
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
    }
    ~copy_buffer()
    {
        if (data_)
            munmap(data_, size_);
    }
    copy_buffer(const copy_buffer &) = delete;
    copy_buffer &operator=(const copy_buffer &) = delete;
    uint8_t *get() const { return data_; }

private:
    uint8_t *data_;
    size_t size_;
};

// An escaped copy of an item name for JSON output.
struct json_name {
    char *text;
    json_name(const char *name, size_t len) : text(archive_json_escape_string(name, len)) {}
    ~json_name() { vrx_free(text); }
    json_name(const json_name &) = delete;
    json_name &operator=(const json_name &) = delete;
};

struct item_ref {
    ar_item *item = nullptr;
    ~item_ref() { close(); }
    void close()
    {
        if (item)
            archive_item_close(item);
        item = nullptr;
    }
};

struct stream_ref {
    ar_stream *stream = nullptr;
    ~stream_ref()
    {
        if (stream)
            archive_stream_close(stream);
    }
};

int system_error(int errnum)
{
    return ar_vrx_error(vrx_errno_to_err(errnum));
}

uint8_t list_flags(const archive_cmd *cmd)
{
    uint8_t flags = 0;
    if (cmd->show_changes)
        flags |= AR_LIST_SHOW_CHANGES;
    if (cmd->show_deleted)
        flags |= AR_LIST_SHOW_DELETED;
    if (cmd->show_incomplete && !cmd->show_last_complete)
        flags |= AR_LIST_SHOW_INCOMPLETE;
    if (cmd->show_children)
        flags |= AR_LIST_SHOW_CHILDREN;
    if (cmd->show_direct_children)
        flags |= AR_LIST_SHOW_DIRECT_CHILDREN;
    if (cmd->show_last_complete)
        flags |= AR_LIST_SHOW_LAST_COMPLETE;
    return flags;
}

void print_list_entry(const ar_item_list_entry &e)
{
    json_name name(e.name, e.name_len);
    std::printf("{\"name\": \"%s\", \"type\": %u, \"slice_id\": %u, \"item_id\": %llu, \"size\": %llu, "
                "\"holes_size\": %llu, \"deleted\": %u, \"complete\": %u, \"has_links\": %u,",
                name.text, e.type, e.slice_id, static_cast<unsigned long long>(e.item_id),
                static_cast<unsigned long long>(e.size), static_cast<unsigned long long>(e.holes_size), e.deleted,
                e.complete, e.has_links);
    if (e.notary_item_id)
        std::printf("\"notary_item_id\": %llu, ", static_cast<unsigned long long>(e.notary_item_id));
    if (e.user_val_size)
        std::printf("\"user_val\": %u, ", e.user_val_size);
    std::printf("\"streams\": [");
    const char *sep = "\n\t";
    for (const rb_node *n = rb_first(&e.streams); n; n = rb_next(n)) {
        const auto *s = rb_entry(n, const ar_item_list_stream, node);
        std::printf("%s{\"stream_id\": %u, \"item_id\": %llu, \"size\": %llu, \"modified\": %u}", sep, s->stream_id,
                    static_cast<unsigned long long>(s->item_id), static_cast<unsigned long long>(s->size),
                    s->modified);
        sep = ",\n\t";
    }
    std::printf("]}");
}

// Sets the read length to what the stream holds from the offset on; false
// when the offset lies past the stream's end.
bool fixup_read_size(archive_cmd *cmd, uint64_t stream_size)
{
    if (cmd->offset > stream_size) {
        vrx_log(0, "vaultctl: offset %llu is past the end of the stream (size %llu)",
                static_cast<unsigned long long>(cmd->offset), static_cast<unsigned long long>(stream_size));
        return false;
    }
    if (cmd->length == 0) {
        cmd->length = stream_size - cmd->offset;
    } else if (cmd->offset + cmd->length > stream_size || cmd->offset + cmd->length < cmd->offset) {
        uint64_t cut = stream_size - cmd->offset;
        vrx_log(1,
                "Attempt to read past end of stream: offs %llu + size %llu < stream_sz %llu, set size to %llu",
                static_cast<unsigned long long>(cmd->offset), static_cast<unsigned long long>(cmd->length),
                static_cast<unsigned long long>(stream_size), static_cast<unsigned long long>(cut));
        cmd->length = cut;
    }
    return true;
}

// Writes to standard output from a worker thread so the loop never blocks
// on a slow reader; bytes written or a negated runtime code.
ssize_t write_stdout(const void *buf, size_t len)
{
    std::fflush(stdout);
    bool moved = vrx_co_migrate_to_thread(nullptr) == 0;
    ssize_t n = vrx_sync_swrite(vrx_stdout_fd(), buf, len);
    if (moved)
        vrx_co_migrate_from_thread();
    return n;
}

// Writes len bytes at off in pieces of file_write_piece, all from one worker
// thread: bytes written or a negated runtime code.
ssize_t write_file(vrx_co_file *file, const void *buf, size_t len, uint64_t off)
{
    bool moved = vrx_co_migrate_to_thread(nullptr) == 0;
    size_t done = 0;
    int err = 0;
    while (done < len) {
        size_t n = std::min(len - done, file_write_piece);
        ssize_t w = pwrite(file->fd, static_cast<const uint8_t *>(buf) + done, n, static_cast<off_t>(off + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            err = w < 0 ? errno : 0;
            break;
        }
        done += static_cast<size_t>(w);
    }
    if (moved)
        vrx_co_migrate_from_thread();
    if (done == len || err == 0)
        return static_cast<ssize_t>(done);
    errno = err;
    return -static_cast<ssize_t>(vrx_errno_to_err(err));
}

// Destination of --get: standard output, a file, or none (digest only).
struct get_target {
    const char *path = nullptr;
    vrx_co_file *file = nullptr;
    bool to_stdout = false;
    bool created = false;  // the file is this command's own
    bool complete = false;
    int regular = -1;  // the file is a regular one; -1 until known

    ~get_target()
    {
        if (!file)
            return;
        if (!complete)
            discard();
        vrx_co_file_close(file);
    }

    void discard() { discard_incomplete_output(path, file, created); }

    ssize_t write(const void *buf, size_t len, uint64_t off)
    {
        if (to_stdout)
            return write_stdout(buf, len);
        if (regular < 0) {
            struct stat st;
            regular = fstat(file->fd, &st) == 0 && S_ISREG(st.st_mode);
        }
        // Pipes and devices take the bytes as they come.
        return regular ? write_file(file, buf, len, off) : vrx_co_file_write(file, buf, len, off);
    }
};

// Made only for a digest: the first call into libcrypto loads all of it,
// which a plain get would pay for at every start.
struct evp_ctx {
    explicit evp_ctx(bool wanted) : ctx(wanted ? EVP_MD_CTX_new() : nullptr) {}
    ~evp_ctx()
    {
        if (ctx)
            EVP_MD_CTX_free(ctx);
    }
    evp_ctx(const evp_ctx &) = delete;
    evp_ctx &operator=(const evp_ctx &) = delete;
    EVP_MD_CTX *ctx;
};

int get_user_value(const ar_stream_info *info, get_target &out)
{
    if (!info->user_val_size)
        return 0;
    return write_result(out.path, 0, out.write(info->user_val, info->user_val_size, 0), info->user_val_size);
}

// Trailing holes: a file shorter than the range read gets its full length.
// Devices such as /dev/null have no size to fix.
int extend_to_length(get_target &out, uint64_t length)
{
    struct stat st;
    if (!out.file || fstat(out.file->fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    // The runtime leaves the system's error number in errno.
    int64_t size = vrx_co_file_getfsize(out.file);
    if (size < 0) {
        int e = errno;
        vrx_log(0, "vaultctl: can't get file size %s: err=%d (%s)", out.path, e, std::strerror(e));
        return system_error(e);
    }
    if (static_cast<uint64_t>(size) < length) {
        if (vrx_co_file_ftruncate(out.file, length)) {
            int e = errno;
            vrx_log(0, "vaultctl: can't resize file %s: err=%d (%s)", out.path, e, std::strerror(e));
            return system_error(e);
        }
    }
    return 0;
}

// Copies the requested range of the stream to the target or the digest.
int get_stream_data(archive_cmd *cmd, ar_stream *stream, get_target &out, EVP_MD_CTX *md, uint64_t item_id)
{
    // A small read maps no more than it needs.
    const auto buf_size =
        static_cast<uint32_t>(std::min<uint64_t>(get_buffer_size, std::max<uint64_t>(cmd->length, 1)));
    copy_buffer buf(buf_size);
    if (!buf.get())
        return AR_ENOMEM;
    const bool simple = out.to_stdout || cmd->sha1;
    uint64_t done = 0;
    while (done < cmd->length) {
        uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(cmd->length - done, buf_size));
        uint64_t pos = cmd->offset + done;
        uint32_t count = 0;
        int rc;
        if (simple) {
            rc = archive_stream_read_simple(stream, pos, buf.get(), chunk);
            if (rc > 0)
                count = static_cast<uint32_t>(rc), rc = 0;
            else if (rc == 0)
                break;
        } else {
            rc = archive_stream_read(stream, pos, buf.get(), chunk, &count);
            if (rc == AR_EHOLE) {
                // Nothing is written for a hole: the file stays sparse there.
                if (count == 0) {
                    vrx_log(0, "vaultctl: archive read err %d item_id %llu", rc,
                            static_cast<unsigned long long>(item_id));
                    return AR_EREAD;
                }
                done += count;
                continue;
            }
        }
        if (rc) {
            vrx_log(0, "vaultctl: archive read err %d item_id %llu", rc, static_cast<unsigned long long>(item_id));
            return rc;
        }
        if (count == 0)
            break;
        if (md) {
            EVP_DigestUpdate(md, buf.get(), count);
        } else {
            if (int rc = write_result(out.path, done, out.write(buf.get(), count, done), count))
                return rc;
        }
        done += count;
    }
    if (done < cmd->length) {
        vrx_log(0, "vaultctl: stream of item_id %llu ended at %llu of %llu bytes",
                static_cast<unsigned long long>(item_id), static_cast<unsigned long long>(done),
                static_cast<unsigned long long>(cmd->length));
        return AR_EREAD;
    }
    return extend_to_length(out, cmd->length);
}

void print_sha1(const ar_stream_info *info, EVP_MD_CTX *md)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int i = 0; i < len; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    hex[2 * len] = '\0';
    std::printf("{\"type\": %u, \"slice_id\": %u, \"item_id\": %llu, \"size\": %llu, \"deleted\": %u, "
                "\"complete\": %u, \"has_links\": %u,\"sha1\": \"%s\"",
                info->type, info->slice_id, static_cast<unsigned long long>(info->item_id),
                static_cast<unsigned long long>(info->size), info->deleted, info->complete, info->has_links, hex);
    if (info->notary_item_id)
        std::printf(", \"notary_item_id\": %llu", static_cast<unsigned long long>(info->notary_item_id));
    std::printf("}\n");
}

// with_errno: the failure line also gives the system's error number.
int open_destination(const char *path, get_target &out, bool with_errno = false)
{
    out.path = path;
    if (!std::strcmp(path, "-")) {
        out.to_stdout = true;
        return 0;
    }
    // A device is written from its start; a FIFO or socket cannot be
    // written by position, and is refused before anything is read.
    const output_gate::verdict dest = check_output(path, output_gate::kind::positioned_or_device);
    const auto log_open_failure = [&](int e, const std::string &why) {
        if (with_errno)
            vrx_log(0, "vaultctl: failed to open destination file '%s': err %d: %s%s", path, e, std::strerror(e),
                    why.c_str());
        else
            vrx_log(0, "vaultctl: failed to open destination file '%s': err %s%s", path, std::strerror(e),
                    why.c_str());
    };
    if (int rc = refused(dest, "the destination file", [&](int e) { log_open_failure(e, " (" + dest.why() + ")"); }))
        return rc;
    if (open_output_file(dest, &out.file, &out.created) == 0)
        return 0;
    const int e = errno;
    out.file = nullptr;
    log_open_failure(e, "");
    return system_error(e);
}

void log_error_record(const ar_error &err)
{
    if (err.code)
        vrx_log(0, "  (%s err %d %s)", err.origin ? err.origin : "", err.code, err.text ? err.text : "");
}

// The extent filter of the sequential read: the stream asked for, and
// extents that touch the range read.
bool chunk_cb(ar_sequential_map *, const ar_seq_extent *extent, void *record)
{
    const auto *cmd = static_cast<const archive_cmd *>(record);
    return extent->stream_id == cmd->stream_id && extent->item_offs < cmd->offset + cmd->length &&
           extent->item_offs + extent->size > cmd->offset;
}

struct sequential_map {
    ar_sequential_map *map = nullptr;
    ar_error err{};
    ~sequential_map()
    {
        if (map)
            ar_sequential_map_release(map, 0);
        ar_error_fini(&err);
    }
    int release()
    {
        int rc = ar_sequential_map_release(map, 0);
        map = nullptr;
        return rc;
    }
};

struct sequential_iter {
    ar_sequential_map_iter *it = nullptr;
    ~sequential_iter() { ar_sequential_map_iter_release(it); }
};

// Writes the part of each map entry that lies in the range read, at its
// place in the file; the map gives the entries in the order their data
// lies in the archive.
int write_map_entries(archive_cmd *cmd, ar_sequential_map *map, uint64_t item_id, uint64_t stream_size,
                      get_target &out)
{
    sequential_iter iter;
    if (int rc = ar_sequential_map_iter_create(map, &iter.it))
        return rc;
    const uint64_t end = cmd->offset + cmd->length;
    int rc = ar_sequential_map_iter_first(iter.it);
    for (; rc > 0; rc = ar_sequential_map_iter_next(iter.it)) {
        const ar_seq_extent &x = iter.it->ext;
        if (x.item_id != item_id || x.stream_id != cmd->stream_id || x.item_offs > stream_size ||
            x.size > stream_size - x.item_offs) {
            vrx_log(0, "vaultctl: sequential map entry of item %llu stream %u at %llu does not belong to the stream",
                    static_cast<unsigned long long>(x.item_id), x.stream_id,
                    static_cast<unsigned long long>(x.item_offs));
            return AR_EINCONSISTENT;
        }
        uint64_t from = std::max(x.item_offs, cmd->offset), to = std::min(x.item_offs + x.size, end);
        if (from < to) {
            auto len = static_cast<uint32_t>(to - from);
            const auto *data = static_cast<const uint8_t *>(iter.it->data) + (from - x.item_offs);
            ssize_t n = out.write(data, len, from - cmd->offset);
            if (n < 0 || static_cast<uint64_t>(n) != len) {
                int e = n < 0 ? errno : EIO;
                vrx_log(0, "Failed to write %u bytes at %llu to '%s': err %d: %s", len,
                        static_cast<unsigned long long>(from - cmd->offset), out.path, e, std::strerror(e));
                return ar_vrx_error(n < 0 ? static_cast<int>(n) : -VRX_EIO);
            }
        }
        if (x.flags & AR_SEQ_END)
            return 0;
    }
    return rc;
}

// --get --sequential: the item's extents are read in the order their data
// lies in the archive and written at their places in the file.
int get_sequential(archive_cmd *cmd, item_ref &item)
{
    if (!std::strcmp(cmd->dst ? cmd->dst : "", "-")) {
        vrx_log(0, "vaultctl: writing to stdout is not supported in sequential mode");
        return AR_EINVAL;
    }
    // The digest needs the bytes in stream order.
    if (cmd->sha1) {
        vrx_log(0, "vaultctl: --sha1 is not supported in sequential mode");
        return AR_EINVAL;
    }
    // Of the stream's and the item's information the get needs the size and
    // the version, not the links and notary item these calls look up too.
    const ar_stream_info *info = nullptr;
    const ar_item_info *item_info = nullptr;
    int rc = checked_call(
        main_archive, [&] { info = archive_item_get_stream_info(item.item, cmd->stream_id); },
        [&] { return info != nullptr; });
    if (rc == 0 && info)
        rc = checked_call(
            main_archive, [&] { item_info = archive_item_get_info(item.item); },
            [&] { return item_info->slice_id != 0; });
    if (rc)
        return rc;
    if (!info) {
        vrx_log(0, "vaultctl: failed to lookup item stream '%s':%d (err %d)", cmd->name, cmd->stream_id,
                AR_ENOTFOUND);
        return AR_ENOTFOUND;
    }
    const uint64_t stream_size = info->size, item_id = info->item_id;
    if (!fixup_read_size(cmd, stream_size))
        return AR_EINVAL;

    sequential_map seq;
    rc = ar_sequential_map_create(main_archive, common_options.temp_dir, &seq.map, &seq.err);
    if (rc == 0)
        rc = ar_sequential_map_add_item(seq.map, cmd->stream_id, item_info, chunk_cb, cmd);
    if (rc) {
        log_error_record(seq.err);
        return rc;
    }
    vrx_log(2, "Using sequential map '%s' to get '%s':%u", ar_sequential_map_get_path(seq.map), cmd->name,
            cmd->stream_id);

    get_target out;
    if ((rc = open_destination(cmd->dst, out, true)))
        return rc;
    if (vrx_co_file_ftruncate(out.file, cmd->length)) {
        int e = errno;
        vrx_log(1, "Failed to allocate empty file '%s' of size %llu: err %d: %s", cmd->dst,
                static_cast<unsigned long long>(cmd->length), e, std::strerror(e));
    }
    rc = write_map_entries(cmd, seq.map, item_id, stream_size, out);
    // A file the first truncate could not size still gets its full length.
    if (rc == 0)
        rc = extend_to_length(out, cmd->length);
    log_error_record(seq.err);
    int released = seq.release();
    if (rc == 0)
        rc = released;
    out.complete = rc == 0;
    return rc;
}

}  // namespace

// Writes answer in runtime codes, never in system error numbers.
int write_result(const char *path, uint64_t off, ssize_t n, size_t len)
{
    if (n >= 0 && static_cast<size_t>(n) == len)
        return 0;
    const int code = n < 0 ? static_cast<int>(-n) : -AR_EWRITE;
    vrx_log(0, "failed to write file '%s' at offs = %lld with err %s", path, static_cast<long long>(off),
            vrx_strerror(code));
    return ar_vrx_error(code);
}

void discard_incomplete_output(const char *path, vrx_co_file *file, bool created)
{
    struct stat st;
    if (created && remove_created_local_fd(path, file->fd))
        vrx_log(0, "vaultctl: removed incomplete destination file '%s'", path);
    else if (fstat(file->fd, &st) == 0 && S_ISREG(st.st_mode) && vrx_co_file_ftruncate(file, 0) == 0)
        vrx_log(0, "vaultctl: emptied incomplete destination file '%s'", path);
}

int cmd_item_list(archive_cmd *cmd)
{
    ar_item_list_req req{};
    req.start = name_of(cmd->name);
    req.parent = name_of(cmd->parent_name);
    req.first_slice = req.last_slice = cmd->slice_id;
    req.flags = list_flags(cmd);
    std::printf("{\"items\": [");
    int rc = ar_item_list_start(main_archive, &req);
    const char *sep = "\n";
    while (rc > 0) {
        std::printf("%s", sep);
        sep = ",\n";
        print_list_entry(req.entry);
        rc = ar_item_list_next(&req);
    }
    ar_item_list_release(&req);
    std::printf("]}\n");
    std::fflush(stdout);
    if (rc)
        vrx_log(0, "vaultctl: list error %d: %s", rc, ar_strerror(rc));
    return rc;
}

int cmd_list_versions(archive_cmd *cmd)
{
    ar_item_versions_req req{};
    req.name = name_of(cmd->name);
    // Without -S every version is listed, from the first slice on.
    req.start_slice = cmd->slice_id == no_slice_id ? 0 : cmd->slice_id;
    req.flags = static_cast<uint8_t>((cmd->show_deleted ? AR_VERSIONS_SHOW_DELETED : 0) |
                                     (cmd->show_incomplete ? AR_VERSIONS_SHOW_INCOMPLETE : 0));
    std::printf("{\"versions\": [");
    int rc = ar_item_list_versions_start(main_archive, &req);
    const char *sep = "";
    while (rc > 0) {
        const ar_item_version &v = req.version;
        std::printf("%s\n{\"slice_id\" : %u, \"size\": %llu, \"deleted\" : %u, \"complete\" : %u}", sep, v.slice_id,
                    static_cast<unsigned long long>(v.size), v.deleted, v.complete);
        sep = ",";
        rc = ar_item_list_versions_next(&req);
    }
    ar_item_list_versions_release(&req);
    std::printf("]}\n");
    std::fflush(stdout);
    if (rc < 0) {
        vrx_log(0, "vaultctl: list versions error %d: %s", rc, ar_strerror(rc));
        return rc;
    }
    return 0;
}

int cmd_list_links(archive_cmd *cmd)
{
    if (!cmd->num) {
        vrx_log(0, "vaultctl: --list-links requires --item-id option");
        return AR_EINVAL;
    }
    std::printf("{\"item_id\": %llu, \"names\": [", static_cast<unsigned long long>(cmd->num));
    ar_item_link_req req{};
    int rc = ar_item_link_list_start(main_archive, cmd->num, cmd->slice_id, &req);
    const char *sep = "";
    while (rc > 0) {
        json_name name(req.name.ptr, req.name.len);
        std::printf("%s\n{\"slice_id\": %u, \"name\": \"%s\"}", sep, req.slice_id, name.text);
        sep = ",";
        rc = ar_item_link_list_next(&req);
    }
    ar_item_link_list_release(&req);
    std::printf("]}\n");
    std::fflush(stdout);
    if (rc < 0) {
        vrx_log(0, "vaultctl: list links error %d: %s", rc, ar_strerror(rc));
        return rc;
    }
    return 0;
}

int cmd_find_name(archive_cmd *cmd)
{
    ar_name name = name_of(cmd->name);
    uint32_t slice_id = 0;
    int rc = archive_item_query_slice_range(main_archive, &name, cmd->min, cmd->max, &slice_id);
    if (rc == 0) {
        std::printf("{\"slice_id\": %u}\n", slice_id);
        std::fflush(stdout);
        return 0;
    }
    if (rc == AR_ENOTFOUND)
        vrx_log(0, "vaultctl: file '%s' is not found", cmd->name);
    else
        vrx_log(0, "vaultctl: failed find file '%s': err=%d", cmd->name, rc);
    return rc;
}

int cmd_show_stream_changes(archive_cmd *cmd)
{
    ar_name name = name_of(cmd->name);
    item_ref newer_item, older_item;
    stream_ref newer, older;
    int rc = archive_item_query(main_archive, &name, AR_SLICE_LAST, &newer_item.item);
    if (rc <= 0) {
        rc = rc ? rc : AR_ENOTFOUND;
        vrx_log(0, "vaultctl: failed to lookup item '%s' (err %d)", cmd->name, rc);
        return rc;
    }
    if ((rc = archive_item_get_read_stream(newer_item.item, cmd->stream_id, &newer.stream)) < 0)
        return rc;
    if (cmd->slice_id != no_slice_id) {
        // No older item or stream: everything of the newer one changed.
        rc = archive_item_query(main_archive, &name, cmd->slice_id, &older_item.item);
        if (rc < 0 && rc != AR_ENOTFOUND)
            return rc;
        if (rc > 0 && (rc = archive_item_get_read_stream(older_item.item, cmd->stream_id, &older.stream)) < 0 &&
            rc != AR_ENOTFOUND)
            return rc;
    }
    uint64_t end = archive_stream_get_size(newer.stream);
    if (older.stream)
        end = std::max(end, archive_stream_get_size(older.stream));
    std::printf("[");
    ar_extent extents[change_batch];
    uint64_t pos = 0;
    const char *sep = "";
    for (;;) {
        rc = archive_stream_get_changes(newer.stream, older.stream, pos, end - pos, extents, change_batch);
        if (rc <= 0)
            break;
        for (int i = 0; i < rc; i++) {
            const ar_extent &x = extents[i];
            std::printf("%s{\"start\": %llu, \"end\": %llu, \"len\": %u}", sep,
                        static_cast<unsigned long long>(x.start),
                        static_cast<unsigned long long>(x.start + x.length), x.length);
            sep = ",";
        }
        pos = extents[rc - 1].start + extents[rc - 1].length;
    }
    std::printf("]\n");
    std::fflush(stdout);
    return rc;
}

int cmd_item_get(archive_cmd *cmd)
{
    if (!cmd->dst == !cmd->sha1) {
        vrx_log(0, "vaultctl: --get command must have one of either -o or --sha1 options");
        return AR_EINVAL;
    }
    if (cmd->user_val)
        vrx_log(2, "vaultctl: get user val of '%s'", cmd->name);
    else if (cmd->stream_id)
        vrx_log(2, "vaultctl: get stream %u of '%s'", cmd->stream_id, cmd->name);
    else
        vrx_log(2, "vaultctl: get file '%s' from archive", cmd->name);

    ar_name name = name_of(cmd->name);
    // The lookup reads index pages one by one and the copy reads and writes
    // buffer by buffer: for the whole command they block in place on a
    // worker instead of each going to the pool and back.
    on_worker_thread blocking;
    item_ref item;
    int rc = archive_item_query(main_archive, &name, cmd->slice_id, &item.item);
    if (rc <= 0) {
        rc = rc ? rc : AR_ENOTFOUND;
        vrx_log(0, "vaultctl: failed to lookup item '%s' (err %d)", cmd->name, rc);
        // The lookup gives no reason of its own for a name out of bounds.
        if (rc == AR_EINVAL && (name.len == 0 || name.len > item_name_max))
            vrx_log(0, "vaultctl: an item name of %zu bytes: a name has 1 to %zu bytes", name.len, item_name_max);
        return rc;
    }
    if (cmd->sequential && !cmd->user_val)
        return get_sequential(cmd, item);
    stream_ref stream;
    if ((rc = archive_item_get_read_stream(item.item, cmd->stream_id, &stream.stream)) < 0) {
        vrx_log(0, "vaultctl: failed to lookup item stream '%s':%d (err %d)", cmd->name, cmd->stream_id, rc);
        return rc;
    }
    item.close();
    // Its links and notary item, looked up by this call, only the digest's
    // line shows.
    const ar_stream_info *info = nullptr;
    if ((rc = checked_call(
             main_archive, [&] { info = archive_stream_get_info(stream.stream); }, [&] { return !cmd->sha1; })))
        return rc;
    vrx_trace(7, "cmd_item_get", "Query item success: item_id=%llu", static_cast<unsigned long long>(info->item_id));

    // What can fail before a byte is written fails before the output is
    // opened: a file that was there stays as it was.
    if (!cmd->user_val && !fixup_read_size(cmd, archive_stream_get_size(stream.stream)))
        return AR_EINVAL;
    get_target out;
    if (!cmd->sha1 && (rc = open_destination(cmd->dst, out)))
        return rc;
    evp_ctx md(cmd->sha1);
    if (cmd->sha1 && (!md.ctx || EVP_DigestInit_ex(md.ctx, EVP_sha1(), nullptr) != 1))
        return AR_ENOMEM;
    if (cmd->user_val && cmd->sha1) {
        // The digest of the user value itself.
        EVP_DigestUpdate(md.ctx, info->user_val, info->user_val_size);
        print_sha1(info, md.ctx);
    } else if (cmd->user_val) {
        rc = get_user_value(info, out);
    } else {
        rc = get_stream_data(cmd, stream.stream, out, cmd->sha1 ? md.ctx : nullptr, info->item_id);
        if (rc == 0 && cmd->sha1)
            print_sha1(info, md.ctx);
    }
    out.complete = rc == 0;
    std::fflush(stdout);
    return rc;
}
