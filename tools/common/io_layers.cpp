// Stackable storage layers built from small forwarding operations.  The
// first word of every layer's state is the object it wraps.
#include "io_layers.h"
#include "io_nowrite.h"
#include "common_opts.h"
#include "created_file.h"
#include "error_record.h"
#include "output_gate.h"
#include "rewrite_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <new>
#include <string_view>
#include <utility>

// Only the stand-in archive library has it.
#pragma weak archive_mirrors_volume

namespace {

// Layer states live in the runtime's tracked allocator like the objects.
template <class S, class... A>
S *new_state(A &&...args)
{
    // The braces fill the state as an aggregate, so the arguments must come in the order of the
    // struct's members, with the wrapped object first. Any member left out takes its default.
    return new (vrx_malloc(sizeof(S))) S{std::forward<A>(args)...};
}

// Counterpart of new_state. The memory came from vrx_malloc through placement new, so delete must
// not be used: the destructor is run by hand, then the block goes back to the same allocator. The
// destructor call matters for CloneDir, which frees its directory text there.
template <class S>
void free_state(S *s)
{
    s->~S();
    vrx_free(s);
}

// Reads the first word of priv as the wrapped file without knowing which layer's state it is. This
// holds only while inner stays the first member of each file state struct; a field placed before
// it would make the delegate functions call through a wrong pointer.
ar_io_file *inner_of(ar_io_file *f)
{
    return *static_cast<ar_io_file **>(f->priv);
}

// The same for directories: inner has to stay the first member of each directory state as well.
ar_io_dir *inner_of(ar_io_dir *d)
{
    return *static_cast<ar_io_dir **>(d->priv);
}

// ---- forwarding file operations ----

int delegate_get_file_size(ar_io_file *f, uint64_t *size, ar_error *err)
{
    // The inner operation gets the inner object and not f, because it looks up its own state
    // through the object it is given. The other delegate and dd functions follow the same pattern.
    ar_io_file *i = inner_of(f);
    return i->get_file_size(i, size, err);
}

int delegate_pread(ar_io_file *f, void *buf, uint32_t len, uint64_t off, ar_error *err)
{
    ar_io_file *i = inner_of(f);
    return i->pread(i, buf, len, off, err);
}

int delegate_pwrite(ar_io_file *f, uint8_t level, const void *buf, uint32_t len, uint64_t off, ar_error *err)
{
    ar_io_file *i = inner_of(f);
    return i->pwrite(i, level, buf, len, off, err);
}

int delegate_preadv(ar_io_file *f, uint32_t count, const struct iovec *pages, uint64_t off, ar_error *err)
{
    ar_io_file *i = inner_of(f);
    return i->preadv(i, count, pages, off, err);
}

int delegate_pwritev(ar_io_file *f, uint8_t level, uint32_t count, const struct iovec *pages, uint64_t off,
                     ar_error *err)
{
    ar_io_file *i = inner_of(f);
    return i->pwritev(i, level, count, pages, off, err);
}

int delegate_sync(ar_io_file *f, int flags, ar_error *err)
{
    ar_io_file *i = inner_of(f);
    return i->sync(i, flags, err);
}

int delegate_trunc(ar_io_file *f, uint64_t size, ar_error *err)
{
    ar_io_file *i = inner_of(f);
    return i->trunc(i, size, err);
}

int delegate_punch_holes(ar_io_file *f, uint32_t count, const ar_io_range *ranges, ar_error *err)
{
    ar_io_file *i = inner_of(f);
    return i->punch_holes(i, count, ranges, err);
}

int delegate_stat(ar_io_file *f, ar_io_stat *out, ar_error *err)
{
    ar_io_file *i = inner_of(f);
    return i->stat(i, out, err);
}

int delegate_lock(ar_io_file *f, int mode, ar_error *err)
{
    ar_io_file *i = inner_of(f);
    return i->lock(i, mode, err);
}

void delegate_set_log_tag(ar_io_file *f, const char *fmt, va_list ap)
{
    // The va_list is handed on as it came and used once. A layer that wants to read the arguments
    // itself has to va_copy them first.
    ar_io_file *i = inner_of(f);
    i->set_log_tag(i, fmt, ap);
}

// A file wrapper over inner with every slot forwarding; the layer then
// replaces what it changes and calls remove_void_ops last.
ar_io_file *new_file_wrapper(ar_io_file *inner, void *state, int (*close)(ar_io_file *, ar_error *))
{
    // Only the slots set below are filled; the rest of the zeroed object stays zero. Owner and
    // name are plain copies of the inner file's values, so name is the same pointer and not a text
    // of the wrapper's own.
    auto *f = static_cast<ar_io_file *>(vrx_zmalloc(sizeof(ar_io_file)));
    f->owner = inner->owner;
    f->name = inner->name;
    f->get_file_size = delegate_get_file_size;
    f->pread = delegate_pread;
    f->pwrite = delegate_pwrite;
    f->preadv = delegate_preadv;
    f->pwritev = delegate_pwritev;
    f->sync = delegate_sync;
    f->trunc = delegate_trunc;
    f->punch_holes = delegate_punch_holes;
    f->stat = delegate_stat;
    // Close is the one slot without a shared delegate: it must free a state whose type only the
    // layer knows, so each layer passes its own instance of close_file_layer.
    f->close = close;
    f->lock = delegate_lock;
    f->set_log_tag = delegate_set_log_tag;
    f->priv = state;
    return f;
}

// Closes the inner file, then the layer's side file (cache or clone) when it
// has one; the first failure wins.
template <class S>
int close_file_layer(ar_io_file *f, ar_error *err)
{
    auto *s = static_cast<S *>(f->priv);
    // The wrapper owns the inner file from the moment it is built, so closing the wrapper closes
    // it. A failure here does not stop the steps below: the side file is still closed and the
    // memory freed.
    int r = s->inner->close(s->inner, err);
    // Decided at compile time by whether the state struct has a member called side. CacheFile and
    // CloneFile have one; for LatencyFile and LimitFile this block is not compiled at all.
    if constexpr (requires { s->side; }) {
        int r2 = s->side->close(s->side, err);
        if (r == 0)
            r = r2;
    }
    // Both frees come after the last use of s. The wrapper is gone after this even when a failure
    // is returned, so a caller must not close it a second time.
    free_state(s);
    vrx_free(f);
    return r;
}

// ---- forwarding directory operations ----

int dd_find_first(ar_io_dir *d, uint32_t flags, ar_io_dirent **entry, ar_error *err)
{
    ar_io_dir *i = inner_of(d);
    return i->find_first(i, flags, entry, err);
}

int dd_find_next(ar_io_dir *d, ar_io_dirent *entry, ar_error *err)
{
    ar_io_dir *i = inner_of(d);
    return i->find_next(i, entry, err);
}

void dd_find_close(ar_io_dir *d, ar_io_dirent *entry)
{
    ar_io_dir *i = inner_of(d);
    i->find_close(i, entry);
}

int dd_rename_file(ar_io_dir *d, const char *from, const char *to, ar_error *err)
{
    ar_io_dir *i = inner_of(d);
    return i->rename_file(i, from, to, err);
}

int dd_unlink_file(ar_io_dir *d, const char *name, ar_error *err)
{
    ar_io_dir *i = inner_of(d);
    return i->unlink_file(i, name, err);
}

int dd_unlink_commit(ar_io_dir *d, ar_error *err)
{
    ar_io_dir *i = inner_of(d);
    return i->unlink_commit(i, err);
}

int dd_stat(ar_io_dir *d, const char *name, uint32_t flags, ar_io_stat *out, ar_error *err)
{
    ar_io_dir *i = inner_of(d);
    return i->stat(i, name, flags, out, err);
}

int dd_mkdir(ar_io_dir *d, const char *name, ar_error *err)
{
    ar_io_dir *i = inner_of(d);
    return i->mkdir(i, name, err);
}

int dd_rmdir(ar_io_dir *d, const char *name, int recursive, ar_error *err)
{
    ar_io_dir *i = inner_of(d);
    return i->rmdir(i, name, recursive, err);
}

// Close operation of the directory layers. It puts the reference to the inner directory that the
// wrapper was given when built; no layer here takes an extra one, so the caller's reference passes
// to the wrapper. The inner pointer is read from the state, so the put comes before the state is
// freed.
template <class S>
void release_dir_layer(ar_io_dir *d)
{
    auto *s = static_cast<S *>(d->priv);
    ar_io_dir_put(s->inner);
    free_state(s);
    ar_io_dir_destroy(d);
}

// A directory wrapper with the inner directory's path and flags, one
// reference, listing slots forwarding and the inner unlink when it has one.
ar_io_dir *new_dir_wrapper(ar_io_dir *inner, void *state, vrx_thread *owner)
{
    ar_io_dir *d = ar_io_dir_create(inner->path);
    d->owner = owner;
    d->flags = inner->flags;
    d->priv = state;
    // A slot is filled only when the inner directory has the operation, since the dd functions
    // call through it without a test. An empty slot thus still tells the caller that the operation
    // is not supported.
    d->find_first = inner->find_first ? dd_find_first : nullptr;
    d->find_next = inner->find_next ? dd_find_next : nullptr;
    d->find_close = inner->find_close ? dd_find_close : nullptr;
    d->unlink_file = inner->unlink_file ? dd_unlink_file : nullptr;
    return d;
}

// ---- latency ----

struct LatencyFile {
    // Must stay first: inner_of reads it through priv, and the delegate functions rely on that.
    ar_io_file *inner;
    vrx_rand_state rnd;
    uint32_t min_ms, max_ms;
};

struct LatencyDir {
    ar_io_dir *inner;
    vrx_rand_state rnd;
    uint32_t min_ms, max_ms;
};

// Only the calling coroutine sleeps.
void wait_latency(vrx_rand_state *rnd, uint32_t min_ms, uint32_t max_ms)
{
    // A new wait is drawn for each call, between the two bounds in milliseconds. The random state
    // belongs to the one file or directory, so every wrapper has its own sequence.
    uint64_t ms = vrx_rand_range(rnd, min_ms, max_ms);
    vrx_co_wait_timeout(&ms);
}

// Waits first and returns the state afterwards. The callers ignore the result, as the delegate
// they call next finds the inner file by itself. The delay therefore comes before the real
// operation and is spent even when that operation then fails.
LatencyFile *lat(ar_io_file *f)
{
    auto *s = static_cast<LatencyFile *>(f->priv);
    wait_latency(&s->rnd, s->min_ms, s->max_ms);
    return s;
}

int lat_get_file_size(ar_io_file *f, uint64_t *size, ar_error *err)
{
    lat(f);
    return delegate_get_file_size(f, size, err);
}

int lat_pread(ar_io_file *f, void *buf, uint32_t len, uint64_t off, ar_error *err)
{
    lat(f);
    return delegate_pread(f, buf, len, off, err);
}

int lat_pwrite(ar_io_file *f, uint8_t level, const void *buf, uint32_t len, uint64_t off, ar_error *err)
{
    lat(f);
    return delegate_pwrite(f, level, buf, len, off, err);
}

int lat_preadv(ar_io_file *f, uint32_t count, const struct iovec *pages, uint64_t off, ar_error *err)
{
    lat(f);
    return delegate_preadv(f, count, pages, off, err);
}

int lat_pwritev(ar_io_file *f, uint8_t level, uint32_t count, const struct iovec *pages, uint64_t off,
                ar_error *err)
{
    lat(f);
    return delegate_pwritev(f, level, count, pages, off, err);
}

int lat_sync(ar_io_file *f, int flags, ar_error *err)
{
    lat(f);
    return delegate_sync(f, flags, err);
}

int lat_trunc(ar_io_file *f, uint64_t size, ar_error *err)
{
    lat(f);
    return delegate_trunc(f, size, err);
}

int lat_punch_holes(ar_io_file *f, uint32_t count, const ar_io_range *ranges, ar_error *err)
{
    lat(f);
    return delegate_punch_holes(f, count, ranges, err);
}

int lat_stat(ar_io_file *f, ar_io_stat *out, ar_error *err)
{
    lat(f);
    return delegate_stat(f, out, err);
}

int lat_lock(ar_io_file *f, int mode, ar_error *err)
{
    lat(f);
    return delegate_lock(f, mode, err);
}

// The directory form of lat(), used before listing steps and removals.
void lat_dir_wait(ar_io_dir *d)
{
    auto *s = static_cast<LatencyDir *>(d->priv);
    wait_latency(&s->rnd, s->min_ms, s->max_ms);
}

int lat_find_first(ar_io_dir *d, uint32_t flags, ar_io_dirent **entry, ar_error *err)
{
    lat_dir_wait(d);
    return dd_find_first(d, flags, entry, err);
}

int lat_find_next(ar_io_dir *d, ar_io_dirent *entry, ar_error *err)
{
    lat_dir_wait(d);
    return dd_find_next(d, entry, err);
}

int lat_unlink_file(ar_io_dir *d, const char *name, ar_error *err)
{
    lat_dir_wait(d);
    return dd_unlink_file(d, name, err);
}

// The open itself is not delayed. The new file is wrapped with the directory's bounds instead, so
// the waits begin with its first delayed operation.
int lat_open_file(ar_io_dir *d, const char *name, int flags, ar_io_file **out, ar_error *err)
{
    auto *s = static_cast<LatencyDir *>(d->priv);
    ar_io_file *f = nullptr;
    int r = s->inner->open_file(s->inner, name, flags, &f, err);
    if (r < 0)
        return r;
    // The wrapper takes over f, and closing the wrapper closes it.
    return ar_io_file_add_latency(f, s->min_ms, s->max_ms, out);
}

// A layer's side file; beside protected storage it is protected the same way.
int open_side_file(const ar_io_dir *layer, const char *path, ar_io_file **out, ar_error *err)
{
    // All bits of nowrite_dir_flags must be set, not just one of them, for the layer to count as
    // protected; hence the comparison with the mask rather than a test for non-zero.
    if ((layer->flags & nowrite_dir_flags) == nowrite_dir_flags)
        return nowrite_open_private_file(path, layer_side_file_flags, out, err);
    return open_private_local_file(path, layer_side_file_flags, out, err);
}

// A side file that was there already is added to only when it holds pages
// of the archive file it mirrors, as an earlier run left it; anything else
// at its name is someone's own file, refused and left as it was.  Closes
// side when it is refused.
int check_side_contents(const char *what, const char *path, ar_io_file *side, ar_io_file *opened, ar_error *err)
{
    // The function is declared weak, so its address is null when the program is linked without a
    // definition. Calling it without this test would then jump to a null address.
    if (!archive_mirrors_volume) {
        output_gate::say_unchecked(tool_name(), "archive", "archive_mirrors_volume",
                                   "a page-cache or clone file already at its name is added to whatever it holds");
        return 0;
    }
    ar_error why{};
    // Three outcomes: above 0 the side file may be used, 0 means its contents do not belong to
    // this archive, and below 0 the comparison itself failed. Only the first leaves side open.
    int r = archive_mirrors_volume(side, opened, &why);
    if (r == 0) {
        vrx_log(0, "refusing to open \"%s\": it is neither empty nor a %s file of this archive (%s)", path, what,
                why.text ? why.text : "");
        r = error_record_fill(err, -VRX_EINVAL, AR_ERROR_KIND_SYS, "open", path,
                              "it is neither empty nor a %s file of this archive: %s", what, why.text ? why.text : "");
    } else if (r < 0) {
        // A failed comparison already has its own error record, so that is passed on instead of
        // the text about foreign contents.
        ar_error_move(err, &why);
    }
    ar_error_fini(&why);
    if (r > 0)
        return 0;
    // Closed without an error record, so that a failing close cannot replace the reason for the
    // refusal in err.
    side->close(side, nullptr);
    return r;
}

// Opens name in the inner directory, then its side file at the path
// side_path gives for it (vrx_free).  A file the open created goes again
// when the side file is refused.
template <class SidePath>
int open_with_side_file(const char *what, const ar_io_dir *layer, ar_io_dir *inner, const char *name, int flags,
                        ar_io_file **f, ar_io_file **side, ar_error *err, SidePath side_path)
{
    created_entry made;
    // Has to be asked before the open: once an open with O_CREAT has succeeded, a new file can no
    // longer be told from one that was there. Without O_CREAT nothing can be created and the
    // question is skipped.
    const bool absent = (flags & O_CREAT) && made.absent_before(inner, name);
    int r = inner->open_file(inner, name, flags, f, err);
    if (r < 0)
        return r;
    // Records the device and file id of the new file, which made.remove compares later. For a name
    // that existed before, made stays empty and the removal below does nothing.
    if (absent)
        made.opened(inner, name);
    // The path is worked out only after the open because side_path may need the opened file; the
    // cache layer builds its path from that file's name.
    char *path = side_path(*f);
    // A separate record for the side file, so that its text can be built into a longer message in
    // err that names both files.
    ar_error side_err{};
    r = open_side_file(layer, path, side, &side_err);
    if (r == 0)
        r = check_side_contents(what, path, *side, *f, &side_err);
    // Only the archive file is left to close here: either the side file never opened, or
    // check_side_contents has closed it. When side_err carries no code, the result r and its
    // system text stand in for it. After a failure the caller must use neither *f nor *side.
    if (r < 0) {
        // The archive file opened: the failure is the side file's, and the
        // line must not read as if the archive were missing.
        error_record_fill(err, side_err.code ? side_err.code : r, side_err.code ? side_err.kind : AR_ERROR_KIND_SYS,
                          side_err.origin ? side_err.origin : "open", path, "%s file '%s' of '%s': %s", what, path,
                          name, side_err.text ? side_err.text : vrx_strerror(-r));
        (*f)->close(*f, nullptr);
        // Removes the archive file only if this call created it and the name still leads to that
        // same file. An archive that existed before the open is left in place.
        made.remove(inner, name);
    }
    // Both frees wait until here because the message above still reads the error text and the
    // path.
    ar_error_fini(&side_err);
    vrx_free(path);
    return r;
}

// ---- cache writer ----

struct CacheFile {
    ar_io_file *inner;
    ar_io_file *side;  // cache file
    uint8_t level;
};

struct CacheDir {
    ar_io_dir *inner;
    uint8_t level;
};

// Pages at or above the cache level go to the cache file first; when that
// fails the archive file is not written either.
int cw_pwrite(ar_io_file *f, uint8_t level, const void *buf, uint32_t len, uint64_t off, ar_error *err)
{
    auto *s = static_cast<CacheFile *>(f->priv);
    // With a cache level of 2, a write at level 2 or 3 goes to both files, while one at level 0 or
    // 1 goes to the archive file alone. A cache level of 0 sends every write to both. Reads are
    // not changed by this layer and come from the archive file.
    if (level >= s->level) {
        int r = s->side->pwrite(s->side, level, buf, len, off, err);
        if (r < 0)
            return r;
    }
    return s->inner->pwrite(s->inner, level, buf, len, off, err);
}

int cw_open_file(ar_io_dir *d, const char *name, int flags, ar_io_file **out, ar_error *err)
{
    auto *s = static_cast<CacheDir *>(d->priv);
    // A page-cache file opened through the layer (the removal's check of
    // one) gets no cache of its own: "X.pcache.pcache" mirrors nothing.
    constexpr std::string_view suffix = ".pcache";
    if (std::string_view(name).ends_with(suffix))
        return s->inner->open_file(s->inner, name, flags, out, err);
    ar_io_file *f = nullptr, *cache = nullptr;
    // The lambda uses the name stored in the opened file rather than the name argument, so the
    // cache path follows what the inner directory recorded for the file.
    int r = open_with_side_file("cache", d, s->inner, name, flags, &f, &cache, err,
                                [](ar_io_file *opened) { return vrx_asprintf(cache_file_format, opened->name); });
    // On success the wrapper owns both files and closes both. On failure open_with_side_file has
    // already closed whatever it had opened.
    return r < 0 ? r : ar_io_file_add_cache_writer(f, cache, s->level, out);
}

// ---- clone writer ----

struct CloneFile {
    ar_io_file *inner;
    ar_io_file *side;  // clone file
};

struct CloneDir {
    ar_io_dir *inner;
    char *clone_dir;  // owned
    // Run by free_state when the layer is released; without that explicit destructor call the text
    // would leak.
    ~CloneDir() { vrx_free(clone_dir); }
};

int clw_pread(ar_io_file *f, void *buf, uint32_t len, uint64_t off, ar_error *err)
{
    auto *s = static_cast<CloneFile *>(f->priv);
    int r = s->inner->pread(s->inner, buf, len, off, err);
    // Only the bytes really read are copied, at the offset they came from: a read of 8192 bytes
    // that returns 4096 writes 4096 to the clone. End of file (0) and errors write nothing. Parts
    // of the archive that nobody reads therefore never reach the clone.
    if (r > 0) {
        int w = s->side->pwrite(s->side, 0, buf, static_cast<uint32_t>(r), off, err);
        // A failed clone write fails the read as well, although buf already holds good data, so
        // the caller learns that the clone is incomplete.
        if (w < 0)
            return w;
    }
    return r;
}

int clw_open_file(ar_io_dir *d, const char *name, int flags, ar_io_file **out, ar_error *err)
{
    auto *s = static_cast<CloneDir *>(d->priv);
    // The low two bits of the open flags are the access mode, and 0 is O_RDONLY. A file opened for
    // reading only is handed out as the inner one, without a clone.
    if ((flags & 3) == 0)
        return s->inner->open_file(s->inner, name, flags, out, err);
    // The clone file must not be a file of an archive (the archive itself,
    // with the clone directory beside it), nor another output.
    char *clone_path = vrx_asprintf("%s/%s", s->clone_dir, name);
    // The gate is asked before the archive file is opened, so a refusal here leaves nothing to
    // close or remove. From this point the path held by the verdict is used, both in the messages
    // and for the open, so that the file opened is the one that was checked.
    const output_gate::verdict to = output_gate::check(clone_path, output_gate::kind::positioned, clone_files_owner);
    vrx_free(clone_path);
    if (!to.passed()) {
        to.log_refusal("the clone file");
        return error_record_fill(err, -VRX_EINVAL, AR_ERROR_KIND_SYS, "open", to.path().c_str(), "clone file '%s': %s",
                                 to.path().c_str(), to.why().c_str());
    }
    ar_io_file *f = nullptr, *clone = nullptr;
    // side_path must return memory for vrx_free, so the lambda gives a copy and the verdict keeps
    // its own text.
    int r = open_with_side_file("clone", d, s->inner, name, flags, &f, &clone, err,
                                [&](ar_io_file *) { return vrx_strdup(to.path().c_str()); });
    return r < 0 ? r : ar_io_file_add_clone_writer(f, clone, out);
}

// ---- size limit ----

struct LimitFile {
    ar_io_file *inner;
    uint64_t limit;
};

// The limit holds for each file opened through the directory on its own; sizes are not added up
// across files.
struct LimitDir {
    ar_io_dir *inner;
    uint64_t limit;
};

int limited_pwrite(ar_io_file *f, uint8_t level, const void *buf, uint32_t len, uint64_t off, ar_error *err)
{
    auto *s = static_cast<LimitFile *>(f->priv);
    // This test must come first: the subtraction below is unsigned and would wrap to a huge value
    // for an offset past the limit. The result is 0 bytes written, not an error code, and err is
    // left untouched.
    if (off >= s->limit)
        return 0;
    // With a limit of 1000, a write of 200 bytes at offset 900 is cut to 100 and the inner file
    // reports what it wrote. The caller sees a short write, as on a full disk. The cast is
    // lossless because the difference is smaller than len.
    if (len > s->limit - off) {
        auto cut = static_cast<uint32_t>(s->limit - off);
        vrx_log(8, "limited_pwrite(%llu): limit write at %llu to %u/%u", static_cast<unsigned long long>(s->limit),
                static_cast<unsigned long long>(off), cut, len);
        len = cut;
    }
    return s->inner->pwrite(s->inner, level, buf, len, off, err);
}

int limited_pwritev(ar_io_file *f, uint8_t level, uint32_t count, const struct iovec *pages, uint64_t off,
                    ar_error *err)
{
    auto *s = static_cast<LimitFile *>(f->priv);
    if (off >= s->limit)
        return 0;
    const uint64_t room = s->limit - off;
    // Multiplied in 64 bits: a 32-bit product could wrap for a large count and then seem to fit
    // into the room.
    const uint64_t asked = static_cast<uint64_t>(count) * AR_IO_PAGE_SIZE;
    if (asked > room) {
        vrx_log(8, "limited_pwritev(%llu): limit writev at %llu to %u/%u", static_cast<unsigned long long>(s->limit),
                static_cast<unsigned long long>(off), static_cast<unsigned>(room), static_cast<unsigned>(asked));
        // Rounded down to whole pages, since the vector is cut by entries and not within one. With
        // room for two and a half pages and four asked, two are written; with less than one page
        // of room the count becomes 0 and the inner call is still made.
        count = static_cast<uint32_t>(room / AR_IO_PAGE_SIZE);
    }
    return s->inner->pwritev(s->inner, level, count, pages, off, err);
}

// Subdirectories are refused outright. One opened straight from the inner directory would hand out
// files that do not pass through limited_open_file and so have no limit.
int limited_open_dir(ar_io_dir *, const char *, ar_io_dir **, ar_error *)
{
    return -VRX_ENOTSUP;
}

int limited_open_file(ar_io_dir *d, const char *name, int flags, ar_io_file **out, ar_error *err)
{
    auto *s = static_cast<LimitDir *>(d->priv);
    ar_io_file *f = nullptr;
    int r = s->inner->open_file(s->inner, name, flags, &f, err);
    if (r < 0)
        return r;
    return ar_io_file_limit_size(f, s->limit, out);
}

}  // namespace

// Clears the wrapper's slots for operations the inner file lacks, so that callers who test a slot
// see the truth and no delegate calls through a null pointer. It only ever clears, so a slot a
// layer has emptied on purpose stays empty. It must run after the layer's own slots are set, or
// they would be put back. Slots not tested here, such as pread and stat, are expected to exist in
// the inner file.
void remove_void_ops(const ar_io_file *inner, ar_io_file *wrapper)
{
    if (!inner->pwrite)
        wrapper->pwrite = nullptr;
    if (!inner->sync)
        wrapper->sync = nullptr;
    if (!inner->trunc)
        wrapper->trunc = nullptr;
    if (!inner->punch_holes)
        wrapper->punch_holes = nullptr;
    if (!inner->preadv)
        wrapper->preadv = nullptr;
    if (!inner->pwritev)
        wrapper->pwritev = nullptr;
}

int ar_io_file_add_latency(ar_io_file *inner, uint32_t min_ms, uint32_t max_ms, ar_io_file **out)
{
    auto *s = new_state<LatencyFile>(inner, vrx_rand_state{}, min_ms, max_ms);
    // The state starts out zeroed; seeding it here gives each wrapper a different sequence of
    // waits.
    vrx_srandomdev(&s->rnd);
    ar_io_file *f = new_file_wrapper(inner, s, close_file_layer<LatencyFile>);
    f->get_file_size = lat_get_file_size;
    f->pread = lat_pread;
    f->pwrite = lat_pwrite;
    f->preadv = lat_preadv;
    f->pwritev = lat_pwritev;
    f->sync = lat_sync;
    f->trunc = lat_trunc;
    f->punch_holes = lat_punch_holes;
    f->stat = lat_stat;
    f->lock = lat_lock;
    remove_void_ops(inner, f);
    *out = f;
    return 0;
}

int ar_io_dir_add_latency(ar_io_dir *inner, uint32_t min_ms, uint32_t max_ms, ar_io_dir **out)
{
    auto *s = new_state<LatencyDir>(inner, vrx_rand_state{}, min_ms, max_ms);
    vrx_srandomdev(&s->rnd);
    ar_io_dir *d = new_dir_wrapper(inner, s, inner->owner);
    // Replaces the plain forwarding slots that new_dir_wrapper has set, under the same condition,
    // so that an operation the inner directory lacks stays empty.
    d->find_first = inner->find_first ? lat_find_first : nullptr;
    d->find_next = inner->find_next ? lat_find_next : nullptr;
    d->find_close = inner->find_close;
    d->open_file = lat_open_file;
    d->unlink_file = inner->unlink_file ? lat_unlink_file : nullptr;
    d->close = release_dir_layer<LatencyDir>;
    *out = d;
    return 0;
}

int open_private_local_file(const char *path, int flags, ar_io_file **out, ar_error *err)
{
    // O_NONBLOCK: a FIFO planted at the path must not hold the open up; it
    // is refused below like every other file that is not a regular one.
    ar_io_file *f = nullptr;
    // O_NOFOLLOW makes the open fail with ELOOP when the last part of the path is a symbolic link;
    // links in the directories before it are still followed. The mode 0600 matters only when the
    // open creates the file, which then is for its owner alone.
    int r = ar_io_open_local_file(path, flags | O_NOFOLLOW | O_NONBLOCK, 0600, &f, err);
    if (r == -VRX_ELOOP) {
        vrx_log(0, "refusing to open \"%s\": it is a symbolic link", path);
        return r;
    }
    if (r < 0)
        return r;
    ar_io_stat st{};
    // Asks the opened file and not the path, so the checks below are about the very file that will
    // be used, even if the name has come to mean another one since. A file without a stat
    // operation cannot be checked and is refused.
    r = f->stat ? f->stat(f, &st, err) : -VRX_ENOTSUP;
    const char *why = nullptr;
    // S_IFMT keeps only the type bits of the mode: 0100600 becomes 0100000, which is S_IFREG,
    // while a FIFO gives 0010000 and is refused. The second test turns down a file with further
    // names, because writing to it would change what those names show too. If stat failed, neither
    // test applies and r keeps that error.
    if (r == 0 && (st.mode & S_IFMT) != S_IFREG)
        why = "it is not a regular file";
    else if (r == 0 && st.nlink > 1)
        why = "it has other hard links";
    if (why) {
        vrx_log(0, "refusing to open \"%s\": %s", path, why);
        r = error_record_fill(err, -VRX_EINVAL, AR_ERROR_KIND_SYS, "open", path, "%s", why);
    }
    if (r < 0) {
        // Reached for a failed stat as well as for a refused file. The close gets no error record,
        // which leaves the reason already in err as it is.
        f->close(f, nullptr);
        return r;
    }
    *out = f;
    return 0;
}

int ar_io_file_add_cache_writer(ar_io_file *inner, ar_io_file *cache, uint8_t level, ar_io_file **out)
{
    // Order matters, as both are plain file pointers and swapping them would compile: the archive
    // file comes first, the cache file second. The wrapper owns both from here on.
    auto *s = new_state<CacheFile>(inner, cache, level);
    ar_io_file *f = new_file_wrapper(inner, s, close_file_layer<CacheFile>);
    f->pwrite = cw_pwrite;
    f->pwritev = nullptr;  // every write must pass the level test
    remove_void_ops(inner, f);
    *out = f;
    return 0;
}

int ar_io_dir_add_cache_writer(ar_io_dir *inner, uint8_t level, ar_io_dir **out)
{
    auto *s = new_state<CacheDir>(inner, level);
    ar_io_dir *d = new_dir_wrapper(inner, s, inner->owner);
    d->find_close = inner->find_close;
    d->open_file = cw_open_file;
    d->close = release_dir_layer<CacheDir>;
    *out = d;
    return 0;
}

int ar_io_file_add_clone_writer(ar_io_file *inner, ar_io_file *clone, ar_io_file **out)
{
    // The archive file first, the clone second, as the members of CloneFile stand; closing the
    // wrapper closes both.
    auto *s = new_state<CloneFile>(inner, clone);
    ar_io_file *f = new_file_wrapper(inner, s, close_file_layer<CloneFile>);
    f->pread = clw_pread;
    f->preadv = nullptr;  // every read must pass the clone read
    remove_void_ops(inner, f);
    *out = f;
    return 0;
}

int ar_io_dir_add_clone_writer(ar_io_dir *inner, const char *clone_dir, ar_io_dir **out)
{
    // The text is copied because the layer builds clone paths from it at each later open, when the
    // caller's own may be gone.
    auto *s = new_state<CloneDir>(inner, vrx_strdup(clone_dir));
    ar_io_dir *d = new_dir_wrapper(inner, s, inner->owner);
    d->open_file = clw_open_file;
    d->close = release_dir_layer<CloneDir>;
    *out = d;
    return 0;
}

int ar_io_file_limit_size(ar_io_file *inner, uint64_t limit, ar_io_file **out)
{
    auto *s = new_state<LimitFile>(inner, limit);
    ar_io_file *f = new_file_wrapper(inner, s, close_file_layer<LimitFile>);
    f->pwrite = limited_pwrite;
    // Both write paths need the limit; if only pwrite had it, a vectored write would go past it.
    // The size limit does not touch trunc, which still forwards.
    f->pwritev = limited_pwritev;
    remove_void_ops(inner, f);
    *out = f;
    return 0;
}

int ar_io_dir_limit_size(ar_io_dir *inner, uint64_t limit, ar_io_dir **out)
{
    auto *s = new_state<LimitDir>(inner, limit);
    // Owned by the calling thread, unlike the other directory layers, which take over the owner of
    // the inner directory.
    ar_io_dir *d = new_dir_wrapper(inner, s, __vrx_thread_tls);
    d->open_dir = limited_open_dir;
    d->open_file = limited_open_file;
    // Beyond listing and removal, this layer also forwards renames, directory changes and stat,
    // each only where the inner directory has it. None of them writes file contents, so they need
    // no limit.
    d->rename_file = inner->rename_file ? dd_rename_file : nullptr;
    d->unlink_commit = inner->unlink_commit ? dd_unlink_commit : nullptr;
    d->mkdir = inner->mkdir ? dd_mkdir : nullptr;
    d->rmdir = inner->rmdir ? dd_rmdir : nullptr;
    d->stat = inner->stat ? dd_stat : nullptr;
    d->close = release_dir_layer<LimitDir>;
    *out = d;
    return 0;
}
