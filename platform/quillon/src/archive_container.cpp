// Container archives: the inner item's stream as a read-only storage file.
#include <climits>
#include <cstring>
#include <string>

#include "ar_container.h"
#include "errors.hpp"

namespace {

// State behind one storage file that serves an item's stream. The open function fills it once, the
// callbacks reach it through the file's priv pointer, and c_close frees it. The stream belongs to
// it; the outer archive is only borrowed and stays open when the file closes.
struct ContainerFile {
    archive *outer = nullptr;
    ar_stream *stream = nullptr;
    ar_container_info info{};
};

int c_close(ar_io_file *f, ar_error *err);

// The address of c_close doubles as the type tag: a null file or one of another kind gives null,
// so its priv is never cast to the wrong type.
ContainerFile *priv(ar_io_file *f)
{
    return f && f->close == c_close ? static_cast<ContainerFile *>(f->priv) : nullptr;
}

int c_get_file_size(ar_io_file *f, uint64_t *size, ar_error *)
{
    *size = priv(f)->info.size;
    return 0;
}

// Holes read as zeros; a read past the end is short.
int c_pread(ar_io_file *f, void *buf, uint32_t len, uint64_t off, ar_error *err)
{
    // The count must fit the result.
    uint32_t want = len > INT_MAX ? INT_MAX & ~4095u : len;
    // A len of 3000000000 is cut to 2147479552, the largest multiple of 4096 an int holds, so the
    // caller gets a short count and must read on from there.
    int rc = archive_stream_read_simple(priv(f)->stream, off, buf, want);
    if (rc < 0)
        ar_error_set(err, rc, AR_ERROR_KIND_ARCHIVE, "read", f->name, "%s", ar_strerror(rc));
    return rc;
}

int c_stat(ar_io_file *f, ar_io_stat *out, ar_error *)
{
    const ContainerFile *c = priv(f);
    *out = ar_io_stat{};
    out->mode = 0100400;  // a regular file, read only
    out->nlink = 1;
    out->file_id = c->info.item_id;
    out->size = c->info.size;
    // The logical size again, so holes in the stream don't show as saved space.
    out->size_on_disk = c->info.size;
    return 0;
}

int c_close(ar_io_file *f, ar_error *err)
{
    auto *c = static_cast<ContainerFile *>(f->priv);
    // A failed close is reported but the memory is still released, so f is gone whatever the
    // result. The error text needs f->name, hence the frees come last.
    int rc = archive_stream_close(c->stream);
    if (rc < 0)
        ar_error_set(err, rc, AR_ERROR_KIND_ARCHIVE, "close", f->name, "%s", ar_strerror(rc));
    delete c;
    vrx_free(f->name);
    vrx_free(f);
    return rc;
}

// Meta value index of the archive's type and of its producer.
constexpr int kMetaType = 0, kMetaProducer = 5;

bool meta_is(archive *a, int index, const char *what, const char *want)
{
    const char *have = archive_get_meta(a, index);
    if (!std::strcmp(have, want))
        return true;
    vrx_log(0, "container %s: %s is '%s' instead of '%s'", archive_get_path(a), what, have, want);
    return false;
}

}  // namespace

int ar_container_file_open(archive *a, uint32_t slice_id, const ar_container_desc *desc, ar_io_file **out)
{
    if (!out)
        return AR_EINVAL;
    *out = nullptr;
    if (!a || !desc || !desc->type || !desc->producer || !desc->item_name || !desc->item_name_len)
        return AR_EINVAL;
    if (!archive_is_opened(a))
        return AR_EINVAL;
    if (!meta_is(a, kMetaType, "type", desc->type) || !meta_is(a, kMetaProducer, "producer", desc->producer))
        return AR_EINVAL;
    const ar_name name{desc->item_name, desc->item_name_len};
    ar_item *item = nullptr;
    int rc = archive_item_query(a, &name, slice_id, &item);
    // Zero and AR_ENOTFOUND both end as a logged AR_ENOTFOUND; other negative codes go back
    // unchanged and unlogged.
    if (rc < 1) {
        if (rc == 0 || rc == AR_ENOTFOUND) {
            rc = AR_ENOTFOUND;
            vrx_log(0, "container %s: no item '%.*s'", archive_get_path(a), static_cast<int>(desc->item_name_len),
                    desc->item_name);
        }
        return rc;
    }
    // Taken now because the item is closed before the stream's result is checked, which releases
    // it on both paths.
    const uint64_t item_id = archive_item_get_info(item)->item_id;
    ar_stream *stream = nullptr;
    rc = archive_item_get_read_stream(item, 0, &stream);
    archive_item_close(item);
    if (rc < 0) {
        vrx_log(0, "container %s: can't open '%.*s' for read (err %d)", archive_get_path(a),
                static_cast<int>(desc->item_name_len), desc->item_name, rc);
        return rc;
    }
    auto *c = new ContainerFile;
    c->outer = a;
    c->stream = stream;
    c->info = {item_id, archive_stream_get_size(stream)};
    // Slots not set below stay null; archive_file_copy, for one, refuses a destination without
    // pwrite or trunc.
    auto *f = static_cast<ar_io_file *>(vrx_zmalloc(sizeof(ar_io_file)));
    f->owner = __vrx_thread_current();
    f->name = quillon::dup_text(std::string(archive_get_path(a)) + "/" +
                                std::string(desc->item_name, desc->item_name_len));
    f->get_file_size = c_get_file_size;
    f->pread = c_pread;
    f->stat = c_stat;
    f->close = c_close;
    f->priv = c;
    *out = f;
    return 0;
}

archive *ar_container_get_archive(ar_io_file *f)
{
    const ContainerFile *c = priv(f);
    return c ? c->outer : nullptr;
}

// The result points into the file's own state and dies with it at close.
const ar_container_info *ar_container_get_info(ar_io_file *f)
{
    const ContainerFile *c = priv(f);
    return c ? &c->info : nullptr;
}
