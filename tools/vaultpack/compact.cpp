// The compaction: the container's inner item copied, holes skipped, into a
// fresh archive of the same type that is committed once at the end.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "vaultpack.h"

namespace {

constexpr char container_type[] = "zolt.nfs.0";
constexpr char container_producer[] = "Corvane Backup Gateway";
constexpr ar_name item_name{"qlf", 3};
constexpr int meta_type = 0, meta_producer = 5;
constexpr uint32_t copy_buffer_size = 1u << 20;

// Reached by the SIGINT handler.
archive *source = nullptr;
archive *destination = nullptr;
std::atomic<bool> cancelled{false};

const char *text_of(const ar_error &err)
{
    return err.text ? err.text : "";
}

// Opens the local directory of path (multi-volume archives off) and points
// *file_name at the file part.
int open_dir(const char *path, const char **file_name, ar_error *err, ar_io_dir **dir)
{
    const char *name = path;
    char *dir_path = ar_io_get_dir_path(&name, true);
    int rc = ar_io_open_local_dir(dir_path, nullptr, dir, err);
    vrx_free(dir_path);
    *file_name = name;
    if (rc) {
        vrx_log(0, "vaultpack: can't open the directory of '%s' (%s err %d %s)", path, err->origin ? err->origin : "",
                err->code, text_of(*err));
        return ar_vrx_error(rc);
    }
    (*dir)->flags &= ~AR_IO_DIR_MULTIVOLUME;
    return 0;
}

void ar_release(archive **a, ar_error *err)
{
    if (!*a)
        return;
    if (archive_is_opened(*a))
        archive_close(*a, err);
    archive_free(*a);
    *a = nullptr;
    ar_error_fini(err);
}

int open_archive(archive *a, ar_io_dir *dir, const char *name, int mode, ar_error *err)
{
    int rc = archive_open(a, dir, name, mode, err);
    if (rc)
        vrx_log(0, "vaultpack: can't open '%s/%s' (%s err %d %s)", dir->path, name, err->origin ? err->origin : "",
                err->code, text_of(*err));
    return rc;
}

// The source: a container archive of one slice holding the item.
int open_source(ar_io_dir *dir, const char *name, ar_error *err, ar_stream **stream)
{
    source = archive_alloc();
    if (int rc = open_archive(source, dir, name, AR_MODE_READONLY, err))
        return rc;
    const char *path = archive_get_path(source);
    const char *type = archive_get_meta(source, meta_type);
    if (std::strcmp(type, container_type)) {
        vrx_log(0, "'%s' has type '%s' instead of '%s'", path, type, container_type);
        return AR_EINVAL;
    }
    if (uint32_t slices = archive_get_slice_cnt(source); slices != 1) {
        vrx_log(0, "'%s' has %u slices instead of 1", path, slices);
        return AR_EINVAL;
    }
    ar_item *item = nullptr;
    if (archive_item_query(source, &item_name, 1, &item) < 1) {
        vrx_log(0, "'%s' does not contain '%s'", path, item_name.ptr);
        return AR_EINVAL;
    }
    int rc = archive_item_get_read_stream(item, 0, stream);
    archive_item_close(item);
    if (rc)
        vrx_log(0, "'%s' can't open '%s' for read", path, item_name.ptr);
    return rc;
}

// The destination: a new archive, or an empty one an interrupted run left;
// one that holds slices is someone's archive and stays as it is.
int open_destination(ar_io_dir *dir, const char *name, ar_error *err, ar_stream **stream)
{
    destination = archive_alloc();
    archive_set_autocommit(destination, false);
    archive_set_flush_on_commit(destination, 1);
    if (int rc = open_archive(destination, dir, name, AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, err))
        return rc;
    const char *path = archive_get_path(destination);
    if (uint32_t slices = archive_get_slice_cnt(destination)) {
        vrx_log(0, "vaultpack: refused the destination archive '%s': it is an archive that holds %u slice%s",
                options.destination, slices, slices == 1 ? "" : "s");
        return AR_EEXIST;
    }
    int rc = archive_set_meta(destination, meta_type, container_type);
    if (!rc)
        rc = archive_set_meta(destination, meta_producer, container_producer);
    if (!rc)
        rc = archive_slice_create(destination, AR_SLICE_FULL);
    if (rc) {
        vrx_log(0, "'%s' can't be set up (err %d)", path, rc);
        return rc;
    }
    ar_item *item = nullptr;
    if (archive_item_add(destination, &item_name, 0, &item) < 0) {
        vrx_log(0, "'%s' can't add '%s'", path, item_name.ptr);
        return 1;
    }
    rc = archive_item_get_write_stream(item, 0, stream);
    archive_item_close(item);
    if (rc)
        vrx_log(0, "'%s' can't open '%s' for write", path, item_name.ptr);
    return rc;
}

// The block carries the totals the two archives read and wrote so far.
void report(ar_progress *progress, ar_stream *in, ar_stream *out, uint64_t done)
{
    if (!progress)
        return;
    progress->read = archive_get_bytes_read(archive_stream_get_ar(in));
    progress->written = archive_get_bytes_written(archive_stream_get_ar(out));
    ar_progress_report(progress, done);
}

// Copies the stream a piece at a time, holes skipped; the first failing
// read or write ends it.  Then the size (trailing holes) and one commit.
int copy(ar_stream *in, ar_stream *out)
{
    const uint64_t size = archive_stream_get_size(in);
    ar_progress *progress = progress_setup(size);
    std::vector<uint8_t> buffer(copy_buffer_size);
    const char *path = archive_get_path(archive_stream_get_ar(out));
    uint64_t offset = 0;
    while (offset < size) {
        if (cancelled)
            return AR_ECANCELED;
        uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size - offset, copy_buffer_size));
        uint32_t count = 0;
        int rc = archive_stream_read(in, offset, buffer.data(), want, &count);
        if (rc == 0 && count) {
            if ((rc = archive_stream_write(out, offset, buffer.data(), count, 0)) != 0) {
                vrx_log(0, "'%s' write of %u bytes at %llu failed (err %d)", path, count,
                        static_cast<unsigned long long>(offset), rc);
                return rc;
            }
        } else if (rc != AR_EHOLE || !count) {
            // A stream that ends before its size would never be copied.
            rc = rc && rc != AR_EHOLE ? rc : AR_EREAD;
            vrx_log(0, "'%s' read of '%s' at %llu failed (err %d)", archive_get_path(source), item_name.ptr,
                    static_cast<unsigned long long>(offset), rc);
            return rc;
        }
        offset += count;
        report(progress, in, out, offset);
        vrx_co_schedule();
    }
    report(progress, in, out, size);
    int rc = archive_stream_truncate(out, size);
    if (!rc)
        rc = archive_commit(archive_stream_get_ar(out));
    if (rc)
        vrx_log(0, "'%s' can't be committed (err %d)", path, rc);
    return rc;
}

}  // namespace

void compact_cancel()
{
    cancelled = true;
    if (destination)
        archive_cancel(destination);
    if (source)
        archive_cancel(source);
}

int compact()
{
    ar_error err{};
    ar_io_dir *src_dir = nullptr, *dst_dir = nullptr;
    const char *src_name = nullptr, *dst_name = nullptr;
    ar_stream *in = nullptr, *out = nullptr;
    // The destination is rewritten by position: no file of the archive to
    // compact, nor a file that cannot be positioned.  Every refusal takes
    // the one form and code.
    const output_gate::verdict to =
        output_gate::check(options.destination, output_gate::kind::positioned, destination_owner);
    if (!to.passed()) {
        // Its volume 0 is the archive itself.
        if (to.why() == "it is volume 0 of " + std::string(source_owner))
            vrx_log(0, "vaultpack: refused the destination archive '%s': it is %s", to.path().c_str(), source_owner);
        else
            to.log_refusal("the destination archive");
        return AR_EEXIST;
    }
    // Under its real name the archive finds what lies beside it.
    const std::string source_name = output_gate::real_archive_name(options.archive_file);
    int rc = open_dir(source_name.c_str(), &src_name, &err, &src_dir);
    if (!rc)
        rc = open_dir(options.destination, &dst_name, &err, &dst_dir);
    if (!rc)
        rc = open_source(src_dir, src_name, &err, &in);
    if (!rc)
        rc = open_destination(dst_dir, dst_name, &err, &out);
    if (!rc)
        rc = copy(in, out);
    if (out)
        archive_stream_close(out);
    if (in)
        archive_stream_close(in);
    ar_release(&destination, &err);
    ar_release(&source, &err);
    ar_io_dir_put(src_dir);
    ar_io_dir_put(dst_dir);
    ar_error_fini(&err);
    return rc;
}
