// vaultioctl's chunked copy (get, put and --copy).  Reader coroutines keep
// up to 32 MiB of chunk reads in flight; the chunks are written in source
// order, or by the readers themselves when the destination is a cloud
// gateway file that can roll back.  Holes stay holes where the destination
// keeps them, and the allocation map of a gateway source, or the data map of
// a sparse local one, lets the copy skip holes without reading them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "chunk_ring.h"
#include "cirro_client.h"
#include "local_map.h"
#include "output_gate.h"
#include "rewrite_check.h"
#include "storage_open.h"
#include "tool_signals.h"
#include "vaultioctl.h"

// Only the stand-in cloud gateway client has them.
#pragma weak cirro_client_get_features
#pragma weak cirro_file_client

namespace {

static_assert(std::endian::native == std::endian::little, "zero scan reads words little-endian");

constexpr uint32_t chunk_size = 4194304;
constexpr uint32_t rollback_chunk_size = 262144;
constexpr uint32_t max_inflight = 33554431;
constexpr uint64_t sync_every = 134217727;
constexpr uint32_t progress_every = 33554431;
constexpr uint32_t map_capacity = 16384;
constexpr uint64_t until_end = UINT64_MAX;
constexpr int open_read_write_create = 0x42;
constexpr int open_truncate = 0x200;
constexpr size_t zero_block = 4096;
// Most bytes of consecutive chunks written with one call.
constexpr size_t write_batch = 16777216;
// Room for the chunks in flight, one more, and what wrapping round leaves unused.
constexpr size_t ring_size = max_inflight + 1 + 2 * chunk_size;

struct copy_state;

struct reader_job {
    copy_state *copy;
    vrx_co *co;
    ar_io_file *src;
    uint64_t offset;        // in the source
    uint64_t write_offset;  // in the destination: offset - start
    uint32_t length;
    int32_t result;  // bytes read, or a negative code
    bool written;    // its bytes are in the destination
    bool read;       // its read has ended
    unsigned char *buffer;
    unsigned char *data() { return buffer; }
};

struct copy_state {
    ar_io_file *dst = nullptr;
    ar_io_file *src[max_copy_clients] = {};
    ar_error *err = nullptr;
    const char *src_name = nullptr;
    const char *dst_name = nullptr;
    uint64_t start = 0;
    uint64_t end = until_end;
    uint64_t pos = 0;
    uint64_t mapped = 0;
    std::deque<reader_job *> queue;
    vrx_co *sync_co = nullptr;
    bool sync_running = false;
    uint32_t inflight = 0;
    uint64_t copied = 0;
    uint32_t progress = 0;
    bool sparse = false;
    bool use_map = false;
    bool rollback = false;
    int error = 0;
    uint32_t clients = 1;
    uint64_t counter = 0;
    cirro_extent *map = nullptr;
    int map_fd = -1;  // a local source read through its data map
    // Writes may run on a worker thread: the destination is a plain local
    // file, whose calls block there rather than suspend.
    bool write_on_worker = false;
    chunk_ring *buffers = nullptr;
    uint32_t map_count = 0;
    uint32_t map_index = 0;
    // Lowest destination offset that a failed or dropped chunk left
    // unwritten: a copy that ends early is cut back to it.
    uint64_t first_gap = until_end;
    // A descriptor of a plain local destination, through which its disk
    // writes are started as chunks are written, or -1.
    int dst_fd = -1;
};

// Applies a failure to the copy: the first one wins, except that a
// rollback request of a destination that can roll back overrides it.
void set_error(copy_state *c, int code)
{
    if (c->error >= 0 || (code == -VRX_EROLLBACK && c->rollback))
        c->error = code;
}

constexpr unsigned char zeros[zero_block] = {};

// Index of the first byte that is not zero in [from, len), or len.  Whole
// zero blocks are passed by memcmp, which is much quicker than a word loop.
size_t first_nonzero(const unsigned char *p, size_t from, size_t len)
{
    while (from + zero_block <= len && !std::memcmp(p + from, zeros, zero_block))
        from += zero_block;
    while (from < len && (from & 7))
        if (p[from++])
            return from - 1;
    for (; from + 8 <= len; from += 8) {
        uint64_t w;
        std::memcpy(&w, p + from, 8);
        if (w)
            return from + static_cast<size_t>(std::countr_zero(w)) / 8;
    }
    for (; from < len; ++from)
        if (p[from])
            return from;
    return len;
}

bool zero_block_at(const unsigned char *p, size_t at, size_t len)
{
    return at + zero_block <= len && !std::memcmp(p + at, zeros, zero_block);
}

// The first job of the span that failed takes the failure: the copy is cut
// back to it.
void write_failed(copy_state *c, reader_job *job, uint32_t length, uint64_t at, int code)
{
    log_failure(c->err, "vaultioctl: Failed to write %u bytes @ %llu to %s: %d %s", length,
                static_cast<unsigned long long>(at), c->dst_name, code, vrx_strerror(-code));
    job->result = code;
}

// The jobs written together with job (the queue's head, just taken off
// it): those after it whose reads are over, while every chunk before them was
// read in full.  Each call to the storage is a trip to a worker thread and
// back, which a loaded machine makes slow: a batch goes in as few calls as
// its holes allow, and in one trip when there are several.
std::vector<reader_job *> write_batch_of(const copy_state *c, reader_job *job)
{
    std::vector<reader_job *> batch{job};
    if (c->rollback)
        return batch;
    size_t length = static_cast<size_t>(job->result);
    for (reader_job *next : c->queue) {
        const reader_job *last = batch.back();
        if (static_cast<uint32_t>(last->result) != last->length || !next->read || next->result <= 0 ||
            length + static_cast<size_t>(next->result) > write_batch)
            break;
        length += static_cast<size_t>(next->result);
        batch.push_back(next);
    }
    return batch;
}

// A stretch of the batch that follows on in the buffers and in the
// destination, and the ranges of the destination to write.
struct write_span {
    size_t first_job, end_job;
    size_t first_run, end_run;
};
struct write_run {
    reader_job *job;  // the span's first job
    size_t from;      // from its first byte
    size_t length;
};

// On a sparse destination zero bytes before the first data and every
// all-zero 4 KiB block are left unwritten.
void plan_runs(const copy_state *c, reader_job *job, size_t len, std::vector<write_run> &runs)
{
    if (!c->sparse) {
        runs.push_back({job, 0, len});
        return;
    }
    const unsigned char *p = job->data();
    size_t run = first_nonzero(p, 0, len);
    while (run < len) {
        // The run goes on up to the next all-zero block.
        size_t at = (run / zero_block + 1) * zero_block;
        while (at < len && !zero_block_at(p, at, len))
            at += zero_block;
        const size_t run_end = std::min(at, len);
        runs.push_back({job, run, run_end - run});
        run = first_nonzero(p, run_end, len);
    }
}

// Has the kernel start writing a written range of the destination to disk
// without waiting for it: the final sync then finds little left to do.
void start_disk_writes(const copy_state *c, uint64_t at, uint64_t length)
{
    if (c->dst_fd >= 0 && length)
        sync_file_range(c->dst_fd, static_cast<off64_t>(at), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

// Writes the runs in order: how many were written, with *code the failure
// of the next one.  Touches nothing shared: it may run on a worker while the
// readers go on.
size_t write_runs(const copy_state *c, const std::vector<write_run> &runs, ar_error *err, int *code)
{
    *code = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const write_run &r = runs[i];
        const auto n = static_cast<uint32_t>(r.length);
        const int w = c->dst->pwrite(c->dst, 0, r.job->data() + r.from, n, r.job->write_offset + r.from, err);
        if (w < 0 || static_cast<uint32_t>(w) != n) {
            // A storage that took less is out of space, as a short write
            // is read everywhere else (the size limit layer ends so).
            *code = w < 0 ? w : -VRX_ENOSPC;
            return i;
        }
        start_disk_writes(c, r.job->write_offset + r.from, n);
    }
    return runs.size();
}

// Writes the chunk a job read, with the chunks that can go with it.
void chunk_write(copy_state *c, reader_job *job)
{
    if (job->result <= 0 || c->error < 0 || job->written)
        return;
    const std::vector<reader_job *> batch = write_batch_of(c, job);
    std::vector<write_span> spans;
    std::vector<write_run> runs;
    for (size_t i = 0; i < batch.size();) {
        write_span span{i, i + 1, runs.size(), 0};
        size_t len = static_cast<size_t>(batch[i]->result);
        for (const reader_job *last = batch[i]; span.end_job < batch.size(); last = batch[span.end_job++]) {
            const reader_job *next = batch[span.end_job];
            if (next->buffer != last->buffer + last->length || next->write_offset != last->write_offset + last->length)
                break;
            len += static_cast<size_t>(next->result);
        }
        plan_runs(c, batch[i], len, runs);
        span.end_run = runs.size();
        spans.push_back(span);
        i = span.end_job;
    }
    int code;
    size_t written;
    // With a descriptor of the destination every batch goes to a worker, where
    // starting its disk writes may block.
    if ((runs.size() > 1 || c->dst_fd >= 0) && c->write_on_worker) {
        ar_error err{};
        vrx_co_migrate_to_thread(nullptr);
        written = write_runs(c, runs, &err, &code);
        vrx_co_migrate_from_thread();
        ar_error_move(c->err, &err);
    } else {
        written = write_runs(c, runs, c->err, &code);
    }
    if (code) {
        const write_run &r = runs[written];
        write_failed(c, r.job, static_cast<uint32_t>(r.length), r.job->write_offset + r.from, code);
    }
    for (const write_span &span : spans) {
        if (span.end_run > written)
            break;
        for (size_t j = span.first_job; j < span.end_job; ++j) {
            batch[j]->written = true;
            c->copied += static_cast<size_t>(batch[j]->result);
        }
    }
}

void co_reader(void *arg)
{
    auto *job = static_cast<reader_job *>(arg);
    copy_state *c = job->copy;
    job->result = job->src->pread(job->src, job->data(), job->length, job->offset, c->err);
    if (job->result < 0)
        log_failure(c->err, "vaultioctl: Failed to read %u bytes @ %llu from '%s': %d %s", job->length,
                    static_cast<unsigned long long>(job->offset), c->src_name, job->result,
                    vrx_strerror(-job->result));
    job->read = true;
    if (c->rollback)
        chunk_write(c, job);
}

void co_sync(void *arg)
{
    auto *c = static_cast<copy_state *>(arg);
    const uint64_t synced = c->copied;
    if (int r = c->dst->sync(c->dst, 0, c->err); r < 0) {
        log_failure(c->err, "vaultioctl: Failed to sync '%s': %d %s", c->dst_name, r, vrx_strerror(-r));
        set_error(c, r);
    }
    c->copied -= std::min(synced, c->copied);
    c->sync_running = false;
}

void print_progress(const copy_state *c, uint64_t write_end)
{
    const auto at = static_cast<unsigned long long>(write_end);
    if (c->end == until_end)
        vrx_log(VRX_LOG_USER_OUT, "{\"pos\": %llu}", at);
    else
        vrx_log(VRX_LOG_USER_OUT, "{\"pos\": %llu, \"size\": %llu}", at,
                static_cast<unsigned long long>(c->end - c->start));
}

// A full chunk ending at write_end in the destination is done.
void count_progress(copy_state *c, uint64_t write_end, uint32_t length)
{
    if (!io.show_progress)
        return;
    c->progress += length;
    if (c->progress > progress_every) {
        print_progress(c, write_end);
        c->progress = 0;
    }
}

void dequeue(copy_state *c)
{
    VRX_BUG_ON(c->queue.empty());
    reader_job *job = c->queue.front();
    c->queue.pop_front();
    vrx_co_join(job->co);
    // Chunks still in flight when the copy is cancelled are dropped.
    if (tool_signals_cancelled())
        set_error(c, AR_ECANCELED);
    if (c->error == 1 && job->result > 0) {
        if (c->rollback) {
            vrx_log(0, "vaultioctl: Source file size is inconsistent");
            job->result = -VRX_ESIZE;
        } else {
            job->result = 0;
        }
    }
    if (!c->rollback)
        chunk_write(c, job);
    if (job->result < 0) {
        set_error(c, job->result);
    } else if (c->error == 0) {
        if (static_cast<uint32_t>(job->result) < job->length) {
            c->error = 1;
            c->end = job->offset + static_cast<uint32_t>(job->result);
        } else {
            count_progress(c, job->write_offset + job->length, job->length);
        }
    }
    if (job->result != 0 && !job->written)
        c->first_gap = std::min(c->first_gap, job->write_offset);
    c->inflight -= job->length;
    c->buffers->give_back(job->buffer, job->length);
    vrx_free(job);
}

void make_job(copy_state *c, uint32_t length)
{
    unsigned char *buffer;
    while (!(buffer = c->buffers->take(length)))
        dequeue(c);
    const auto client = static_cast<uint32_t>(++c->counter % c->clients);
    auto *job = static_cast<reader_job *>(vrx_malloc(sizeof(reader_job)));
    *job = reader_job{c, nullptr, c->src[client], c->pos, c->pos - c->start, length, 0, false, false, buffer};
    job->co = vrx_co_create(io.main_context, co_reader, job);
    vrx_co_set_name(job->co, "read %llu:%u from '%s' @%d", static_cast<unsigned long long>(c->pos), length,
                    c->src_name, static_cast<int>(client));
    c->inflight += length;
    c->queue.push_back(job);
    c->pos += length;
}

// A map part must list ascending extents that do not overlap, each above
// its start, from the offset asked for and within what it claims to cover.
bool map_is_sane(const copy_state *c, int count, uint64_t from, uint64_t mapped)
{
    if (count < 0 || static_cast<uint32_t>(count) > map_capacity || mapped < from || (count == 0 && mapped == from))
        return false;
    uint64_t floor = from;
    for (int i = 0; i < count; ++i) {
        const cirro_extent &e = c->map[i];
        if (e.start < floor || e.end <= e.start || e.end > mapped)
            return false;
        floor = e.end;
    }
    return true;
}

struct local_map_job {
    const copy_state *copy;
    uint64_t from;
    uint64_t mapped;
};

int local_map_job_run(void *arg)
{
    auto *j = static_cast<local_map_job *>(arg);
    const copy_state *c = j->copy;
    return local_data_map(c->map_fd, j->from, c->end, c->map, map_capacity, &j->mapped);
}

// The next part of the source's map from `from`: the number of extents,
// -VRX_ENOTSUP when the source has none, or a failure.
int fetch_map(copy_state *c, uint64_t from, uint64_t *mapped)
{
    if (c->map_fd < 0) {
        cirro_file *cf = ar_io_file_cirro_get_file(c->src[0]);
        return cf ? cirro_file_get_alloc_map(cf, from, c->end, c->map, map_capacity, mapped) : -VRX_ENOTSUP;
    }
    local_map_job job{c, from, from};
    int n = vrx_co_filejob(nullptr, local_map_job_run, &job);
    if (n == -EINVAL || n == -EOPNOTSUPP)
        return -VRX_ENOTSUP;  // the file system cannot tell: read it all
    if (n < 0)
        return ar_io_convert_sys_err(n, "lseek", c->src_name, c->err);
    *mapped = job.mapped;
    return n;
}

// The next chunk's length with the allocation map, moving pos over holes;
// 0 when nothing is left to read or the map could not be had.
uint32_t mapped_chunk(copy_state *c, uint32_t chunk)
{
    for (;;) {
        if (c->map_index < c->map_count) {
            const cirro_extent &e = c->map[c->map_index];
            c->pos = std::max(c->pos, e.start);
            uint64_t length = std::min<uint64_t>({chunk, e.end - c->pos, c->end - c->pos});
            if (c->pos + length >= e.end)
                ++c->map_index;
            if (length)
                return static_cast<uint32_t>(length);
            continue;
        }
        c->pos = std::max(c->pos, c->mapped);
        if (c->mapped >= c->end)
            return 0;
        const uint64_t from = c->mapped;
        uint64_t mapped = from;
        int n = fetch_map(c, from, &mapped);
        if (n == -VRX_ENOTSUP) {
            c->use_map = false;
            return 0;
        }
        if (n >= 0 && !map_is_sane(c, n, from, std::min(mapped, c->end)))
            n = -VRX_EINVAL;
        if (n < 0) {
            log_failure(c->err, "vaultioctl: Failed to get allocation map '%s' %llu-%llu: %d %s", c->src_name,
                        static_cast<unsigned long long>(from), static_cast<unsigned long long>(c->end), n,
                        vrx_strerror(-n));
            set_error(c, n);
            return 0;
        }
        c->mapped = std::min(mapped, c->end);
        c->map_count = static_cast<uint32_t>(n);
        c->map_index = 0;
    }
}

void start_sync(copy_state *c)
{
    vrx_co_join(c->sync_co);
    c->sync_running = true;
    c->sync_co = vrx_co_create(io.main_context, co_sync, c);
    vrx_co_set_name(c->sync_co, "sync '%s'", c->dst_name);
}

void read_loop(copy_state *c)
{
    while (c->pos < c->end && c->error == 0) {
        if (tool_signals_cancelled()) {
            set_error(c, AR_ECANCELED);
            break;
        }
        const uint32_t chunk = c->rollback ? rollback_chunk_size : chunk_size;
        // A local destination is synced in the background too: its disk
        // writes then go on while the copy does, and the final sync is short.
        if ((c->rollback || c->sparse) && c->copied > sync_every && !c->sync_running)
            start_sync(c);
        uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(chunk, c->end - c->pos));
        if (c->use_map) {
            length = mapped_chunk(c, chunk);
            if (!length) {
                if (c->use_map && c->error == 0)
                    break;  // mapped to the end
                continue;
            }
        }
        make_job(c, length);
        while (c->inflight > max_inflight)
            dequeue(c);
    }
    while (!c->queue.empty())
        dequeue(c);
    vrx_co_join(c->sync_co);
    c->sync_co = nullptr;
    c->sync_running = false;
}

// Ends a copy that did not finish: the destination is cut back to what was
// written without a gap, and its size is reported; one that took no byte
// and still holds what it held (a protected file) is said to be unwritten.
void report_incomplete(copy_state *c, int code)
{
    uint64_t size = 0;
    bool cut = false;
    if (c->dst->get_file_size(c->dst, &size, nullptr) == 0 && size > c->first_gap && c->dst->trunc &&
        c->dst->trunc(c->dst, c->first_gap, nullptr) == 0) {
        size = c->first_gap;
        cut = true;
    }
    if (c->copied == 0 && !cut && size != 0) {
        vrx_log(0, "vaultioctl: Copy of '%s' failed: %d %s, '%s' was not written", c->src_name, code,
                vrx_strerror(-code), c->dst_name);
        return;
    }
    vrx_log(0, "vaultioctl: Copy of '%s' failed: %d %s, '%s' is left incomplete at %llu bytes", c->src_name, code,
            vrx_strerror(-code), c->dst_name, static_cast<unsigned long long>(size));
}

int finish(copy_state *c)
{
    if (c->error < 0)
        return c->error;
    if (c->sparse && c->dst->trunc) {
        const uint64_t size = c->end - c->start;
        if (int r = c->dst->trunc(c->dst, size, c->err); r < 0) {
            log_failure(c->err, "vaultioctl: Failed to truncate '%s' to %llu: %d %s", c->dst_name,
                        static_cast<unsigned long long>(size), r, vrx_strerror(-r));
            return r;
        }
    }
    if (int r = c->dst->sync(c->dst, 0, c->err); r < 0) {
        log_failure(c->err, "vaultioctl: Failed to sync '%s': %d %s", c->dst_name, r, vrx_strerror(-r));
        return r;
    }
    return 0;
}

// After the gateway lost data: confirm, then go on from what it kept.
bool restart_after_rollback(copy_state *c)
{
    cirro_file *cf = ar_io_file_cirro_get_file(c->dst);
    int r = cf ? cirro_file_confirm_rollback(cf) : -VRX_ENOTSUP;
    if (r < 0) {
        log_failure(c->err, "vaultioctl: ar_io_cirro_confirm_rollback failed: %d %s", r, vrx_strerror(-r));
        return false;
    }
    uint64_t size = 0;
    if (int rs = c->dst->get_file_size(c->dst, &size, c->err); rs < 0) {
        log_failure(c->err, "vaultioctl: Failed to get '%s' file size, unable to continue: %d %s", c->dst_name, rs,
                    vrx_strerror(-rs));
        return false;
    }
    const uint64_t written = c->pos - c->start;
    if (written < size || tool_signals_cancelled()) {
        vrx_log(0, "vaultioctl: Unable to rollback from %llu to %llu", static_cast<unsigned long long>(written),
                static_cast<unsigned long long>(size));
        return false;
    }
    vrx_log(2, "vaultioctl: '%s' rolled back to %llu, copying again from there", c->dst_name,
            static_cast<unsigned long long>(size));
    ar_error_fini(c->err);
    c->pos = c->start + size;
    c->mapped = c->pos;
    c->map_count = c->map_index = 0;
    c->error = 0;
    c->copied = 0;
    c->progress = 0;
    c->first_gap = until_end;
    return true;
}

// File opens go to the gateway, to RedadEdiz or to the local file system,
// in this order (object-storage parameters are not looked at).
enum class file_kind { cirro, redadediz, local };

file_kind file_kind_of(const storage_options *r)
{
    return is_cirro_dir(r) ? file_kind::cirro : is_redadediz_dir(r) ? file_kind::redadediz : file_kind::local;
}

std::string_view without_leading_slashes(std::string_view p)
{
    while (!p.empty() && p.front() == '/')
        p.remove_prefix(1);
    return p;
}

bool same_text(const char *a, const char *b)
{
    return !std::strcmp(a ? a : "", b ? b : "");
}

// The features the gateway client reports for a file it serves.  A client
// that cannot tell is taken to offer neither rollback nor reads spread over
// several clients, which is said once.
uint32_t gateway_features(const cirro_file *cf)
{
    if (cirro_client_get_features && cirro_file_client)
        return cirro_client_get_features(cirro_file_client(cf));
    output_gate::say_unchecked("vaultioctl", "cloud gateway client",
                               cirro_client_get_features ? "cirro_file_client" : "cirro_client_get_features",
                               "a copy neither rolls back nor spreads its reads over several clients");
    return CIRRO_FEATURE_SINGLE_SOURCE;
}

// Two local paths (links followed) name one file: false also when either
// does not exist.
bool same_local_file(const char *a, const char *b)
{
    struct stat x, y;
    return stat(a, &x) == 0 && stat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Copying a file onto itself would truncate it before it is read.
bool same_file(const char *src, const char *dst)
{
    const storage_options &s = io.source, &d = io.destination;
    const file_kind kind = file_kind_of(&s);
    if (kind != file_kind_of(&d))
        return false;
    switch (kind) {
    case file_kind::local:
        return same_local_file(src, dst);
    case file_kind::cirro:
        return same_text(s.cirro_host, d.cirro_host) && without_leading_slashes(src) == without_leading_slashes(dst);
    case file_kind::redadediz:
        return same_text(s.redadediz.host, d.redadediz.host) && same_text(s.redadediz.store, d.redadediz.store) &&
               without_leading_slashes(src) == without_leading_slashes(dst);
    }
    return false;
}

bool parse_size_text(const char *text, uint64_t *out)
{
    if (!text)
        return true;
    const int64_t v = parse_diskspace(text, nullptr);
    if (v < 0) {
        vrx_log(0, "vaultioctl: Invalid size '%s'", text);
        return false;
    }
    *out = static_cast<uint64_t>(v);
    return true;
}

void warn_object_storage()
{
    if (io.source.nimbus_param_count)
        vrx_log(VRX_LOG_USER_ERR, "vaultioctl: Object storage options are ignored by copies: the source is read "
                                  "from the local file system");
    if (io.destination.nimbus_param_count)
        vrx_log(VRX_LOG_USER_ERR, "vaultioctl: Object storage options are ignored by copies: the destination is "
                                  "written to the local file system");
}

// Opens one more source file, with a gateway client of its own.
int open_extra_source(const char *path, ar_io_file **out, ar_error *err)
{
    cirro_client *client = nullptr;
    int rc = make_cirro_client(&io.source, &client, err);
    if (rc < 0)
        return rc;
    rc = ar_io_open_cirro_file_cl(client, path, 0, out, err);
    cirro_client_put(client);
    if (rc < 0)
        log_failure(err, "vaultioctl: Failed to open '%s' for read: %d %s", path, rc, vrx_strerror(-rc));
    return rc;
}

// The engine over open files; closes nothing.
int copy_files(copy_state *c)
{
    for (;;) {
        read_loop(c);
        int result = finish(c);
        if (result == -VRX_EROLLBACK && c->rollback && restart_after_rollback(c))
            continue;
        return result;
    }
}

// RedadEdiz objects are read and written in whole blocks of this size.
constexpr uint64_t object_block = 4096;

// A copy from or to a RedadEdiz object must start and end on a block
// boundary: the store refuses any other read or write, and finding out
// after part of the object was written would leave it cut short.  Each
// edge is an offset in the object; false after logging why.
bool blocks_line_up(const char *src, const char *dst, std::initializer_list<std::pair<const char *, uint64_t>> edges)
{
    for (const auto &[what, at] : edges) {
        if (at % object_block == 0)
            continue;
        vrx_log(0, "vaultioctl: The copy of '%s' to '%s' %s %llu, RedadEdiz objects take whole %llu-byte blocks only",
                src, dst, what, static_cast<unsigned long long>(at), static_cast<unsigned long long>(object_block));
        return false;
    }
    return true;
}

int close_fd(void *fd)
{
    return close(*static_cast<int *>(fd));
}

struct open_files {
    ar_io_file *src = nullptr;
    ar_io_file *dst = nullptr;
    int fds[2] = {-1, -1};  // of the source's data map and the destination
    int &map_fd = fds[0];
    int &dst_fd = fds[1];
    ~open_files()
    {
        for (int &fd : fds)
            if (fd >= 0)
                vrx_co_filejob(nullptr, close_fd, &fd);
        if (dst)
            dst->close(dst, nullptr);
        if (src)
            src->close(src, nullptr);
    }
};

struct same_file_open {
    const char *path;
    int flags;
    ar_io_stat file;
};

int same_file_open_run(void *arg)
{
    auto *o = static_cast<same_file_open *>(arg);
    int fd = open(o->path, o->flags | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == o->file.dev && st.st_ino == o->file.file_id)
        return fd;
    close(fd);
    return -1;
}

// A descriptor of our own for an open local regular file: -1 when it is
// not one, or the path no longer names it.
int open_same_file(const ar_io_stat &st, const char *path, int flags)
{
    if ((st.mode & S_IFMT) != S_IFREG)
        return -1;
    same_file_open o{path, flags, st};
    return vrx_co_filejob(nullptr, same_file_open_run, &o);
}

bool stat_of(ar_io_file *file, ar_io_stat *st)
{
    return file->stat && file->stat(file, st, nullptr) >= 0;
}

// Descriptors of our own, for plain local files.  A local source with
// holes gets one to find its data with (and its size in *size).  A local
// destination without a latency layer, which must see every call, gets one
// to start its disk writes with.
void open_local_descriptors(open_files &files, const char *src, const char *dst, uint64_t *size)
{
    ar_io_stat source{}, destination{};
    const bool local_source = file_kind_of(&io.source) == file_kind::local && stat_of(files.src, &source);
    const bool holes = local_source && source.size_on_disk < source.size;
    if (holes) {
        files.map_fd = open_same_file(source, src, O_RDONLY);
        *size = source.size;
    }
    if (io.destination.latency_max_ms || !stat_of(files.dst, &destination))
        return;
    files.dst_fd = open_same_file(destination, dst, O_WRONLY);
}

// The copy's destination name: --dst, or the source's last name.
std::string destination_name()
{
    if (io.dst_path)
        return io.dst_path;
    const char *slash = std::strrchr(io.path, '/');
    return slash ? slash + 1 : io.path;
}

constexpr char source_owner[] = "the copy's source";
constexpr char destination_owner[] = "the copy's destination";

// A local destination passes the gate: it is truncated and written by
// position, and must be no file of the source read as an archive.
int check_local_destination(const char *path)
{
    if (file_kind_of(&io.destination) != file_kind::local)
        return 0;
    const output_gate::verdict to = output_gate::check(path, output_gate::kind::positioned, destination_owner);
    if (const int e = to.type_error()) {
        vrx_log(0, "vaultioctl: Failed to open '%s' for write: %d %s (%s)", path, -vrx_errno_to_err(e),
                vrx_strerror(vrx_errno_to_err(e)), to.why().c_str());
        return -vrx_errno_to_err(e);
    }
    if (!to.passed()) {
        to.log_refusal("the destination");
        return -VRX_EINVAL;
    }
    return 0;
}

}  // namespace

void protect_copy_files()
{
    output_gate::set_tool("vaultioctl");
    if ((io.command != CMD_PUT && io.command != CMD_GET) || !io.path)
        return;
    if (file_kind_of(&io.source) == file_kind::local)
        output_gate::protect_archive(io.path, source_owner);
    if (file_kind_of(&io.destination) == file_kind::local)
        output_gate::protect_file(destination_name().c_str(), destination_owner);
}

int cmd_copy(ar_error *err)
{
    if (!io.path)
        return -VRX_EINVAL;
    // The command line's copy was protected as the options were read; at
    // the prompt each copy protects its own files, not the previous one's.
    if (io.interactive) {
        output_gate::forget(source_owner);
        output_gate::forget(destination_owner);
        protect_copy_files();
    }
    // At the prompt, relative gateway paths are taken from the current
    // directory; locally the process itself is in it.
    std::string src_path = io.path;
    if (kind_of(&io.source) == storage_kind::cirro && src_path[0] != '/' && io.cwd && std::strcmp(io.cwd, "/"))
        src_path = std::string(io.cwd) + "/" + src_path;
    const std::string dst_path = destination_name();
    if (!io.dst_path && dst_path.empty()) {
        if (!io.interactive)
            usage("Specify destination file name");
        vrx_log(VRX_LOG_USER_ERR, "vaultioctl: Specify destination file name");
        return -VRX_EINVAL;
    }
    uint64_t offset = 0, size = until_end;
    if (!parse_size_text(io.offset_text, &offset) || !parse_size_text(io.size_text, &size))
        return -VRX_EINVAL;
    warn_object_storage();
    if (same_file(src_path.c_str(), dst_path.c_str())) {
        vrx_log(0, "vaultioctl: source and destination are the same file");
        return -VRX_EINVAL;
    }

    open_files files;
    const char *src_name = src_path.c_str(), *dst_name = dst_path.c_str();
    int rc = archive_file_open(src_name, io.exclusive ? 2 : 0, &io.source, &files.src, err);
    if (rc < 0) {
        log_failure(err, "vaultioctl: Failed to open '%s' for read: %d %s", src_name, rc, vrx_strerror(-rc));
        return rc;
    }
    if (io.exclusive) {
        if (rc = files.src->lock(files.src, AR_IO_LOCK_EXCLUSIVE, err); rc < 0) {
            log_failure(err, "vaultioctl: Failed to get exclusive lock for '%s': %d %s", src_name, rc,
                        vrx_strerror(-rc));
            return rc;
        }
    }
    // RedadEdiz edges are checked before the destination is opened, which
    // may truncate it.
    const bool from_store = file_kind_of(&io.source) == file_kind::redadediz;
    const bool to_store = file_kind_of(&io.destination) == file_kind::redadediz;
    uint64_t source_end = until_end;
    if (from_store || to_store) {
        if (rc = files.src->get_file_size(files.src, &source_end, err); rc < 0) {
            log_failure(err, "vaultioctl: Failed to get source file size: %d %s", rc, vrx_strerror(-rc));
            return rc;
        }
        source_end = std::max(std::min(source_end, size > until_end - offset ? until_end : offset + size), offset);
    }
    const bool keep = io.continue_copy || io.append;
    if (from_store &&
        !blocks_line_up(src_name, dst_name, {{"starts at", offset}, {"ends at", source_end}}))
        return -VRX_EINVAL;
    if (to_store && !keep && !blocks_line_up(src_name, dst_name, {{"ends at", source_end - offset}}))
        return -VRX_EINVAL;
    if (rc = check_local_destination(dst_name); rc < 0)
        return rc;
    rc = archive_file_open(dst_name, keep ? open_read_write_create : open_read_write_create | open_truncate,
                           &io.destination, &files.dst, err);
    if (rc < 0) {
        log_failure(err, "vaultioctl: Failed to open '%s' for write: %d %s", dst_name, rc, vrx_strerror(-rc));
        return rc;
    }
    if (io.destination.nospace_limit)
        archive_file_limit_size(io.destination.nospace_limit, &files.dst);

    copy_state c;
    c.dst = files.dst;
    c.src[0] = files.src;
    c.err = err;
    c.src_name = src_name;
    c.dst_name = dst_name;
    c.end = size == until_end || offset > until_end - size ? until_end : offset + size;
    // Under an emulated size limit every byte is written, holes too, so
    // that none ends up past the limit by a truncation.
    c.sparse = file_kind_of(&io.destination) == file_kind::local && !io.destination.nospace_limit;
    const bool gateway_source = file_kind_of(&io.source) == file_kind::cirro;
    if (c.sparse) {
        uint64_t source_size = 0;
        open_local_descriptors(files, src_name, dst_name, &source_size);
        if (files.map_fd >= 0)
            c.end = std::min(c.end, source_size);  // its data map ends at the size it has now
        c.dst_fd = files.dst_fd;
    }
    if (gateway_source) {
        uint64_t source_size = 0;
        if (rc = files.src->get_file_size(files.src, &source_size, err); rc < 0) {
            log_failure(err, "vaultioctl: Failed to get source file size: %d %s", rc, vrx_strerror(-rc));
            return rc;
        }
        c.end = std::min(c.end, source_size);
    }
    c.end = std::max(c.end, offset);  // an offset past the source's size copies nothing
    c.start = offset;
    c.pos = offset;
    if (keep) {
        uint64_t have = 0;
        if (rc = files.dst->get_file_size(files.dst, &have, err); rc < 0) {
            log_failure(err, "vaultioctl: Failed to get '%s' file size, unable to continue: %d %s", dst_name, rc,
                        vrx_strerror(-rc));
            return rc;
        }
        if (io.continue_copy) {
            if (c.end <= offset || have >= c.end - offset) {
                vrx_log(2, "vaultioctl: Size of '%s' is %llu, nothing to do", dst_name,
                        static_cast<unsigned long long>(have));
                return 0;
            }
            vrx_log(2, "vaultioctl: Will continue writing to '%s' at %llu", dst_name,
                    static_cast<unsigned long long>(have));
            c.pos = offset + have;
        } else {
            c.start = offset - have;  // wraps below 0 on purpose: write offsets stay read offset - start
        }
    }
    // Where --continue goes on is known only now.
    if (from_store && !blocks_line_up(src_name, dst_name, {{"starts at", c.pos}}))
        return -VRX_EINVAL;
    if (to_store && keep &&
        !blocks_line_up(src_name, dst_name,
                        {{"writes from", c.pos - c.start}, {"ends at", source_end - c.start}}))
        return -VRX_EINVAL;
    c.mapped = c.pos;
    c.map_fd = files.map_fd;
    c.use_map = c.sparse && (gateway_source || c.map_fd >= 0);
    c.write_on_worker = c.sparse && !io.destination.latency_max_ms;
    if (cirro_file *cf = ar_io_file_cirro_get_file(files.dst))
        c.rollback = gateway_features(cf) & CIRRO_FEATURE_ROLLBACK;

    cirro_file *source_cf = gateway_source ? ar_io_file_cirro_get_file(files.src) : nullptr;
    if (source_cf && io.clients > 1 &&
        !(gateway_features(source_cf) & CIRRO_FEATURE_SINGLE_SOURCE)) {
        for (uint32_t i = 1; i < io.clients && rc == 0; ++i)
            rc = open_extra_source(src_name, &c.src[i], err);
        c.clients = rc == 0 ? io.clients : 1;
        if (rc == 0)
            vrx_log(2, "Using %d clients for file transfer", static_cast<int>(io.clients));
    }
    if (rc == 0) {
        if (c.use_map)
            c.map = static_cast<cirro_extent *>(vrx_malloc(sizeof(cirro_extent) * map_capacity));
        chunk_ring buffers(ring_size);
        c.buffers = &buffers;
        rc = copy_files(&c);
    }
    for (uint32_t i = 1; i < max_copy_clients; ++i)
        if (c.src[i])
            c.src[i]->close(c.src[i], nullptr);
    vrx_free(c.map);
    if (rc == 0)
        vrx_log(2, "vaultioctl: Copied '%s' to '%s' successfully", src_name, dst_name);
    else
        report_incomplete(&c, rc);
    return rc;
}
