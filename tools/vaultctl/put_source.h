// The buffers a put reads its source into, and the reader that fills them
// ahead of the writes.
#ifndef VAULTCTL_PUT_SOURCE_H
#define VAULTCTL_PUT_SOURCE_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "vrx_io.h"

constexpr size_t put_buffer_size = 8u << 20;

// A put buffer with one reference, recycled when its last reference goes
// (the library may drop its references from another thread).
bufqueue_shbuf *take_put_buffer();
// Frees the recycled buffers (at exit).
void put_buffers_free();

// Reads the source range in order into put buffers on a thread of its own,
// a few buffers ahead of the writes, so that reading overlaps storing what
// was read.  A range that one buffer holds, or a thread that cannot start,
// is read when asked for.  The buffers are taken and released on the
// caller's side only.  Standard input is read when asked for: redirected
// from a file it is read through the runtime's workers, which a thread of
// our own cannot reach.
class source_reader {
public:
    source_reader(vrx_co_file *src, uint64_t pos, uint64_t end, bool by_path) : src_(src), pos_(pos), end_(end)
    {
        if (!by_path || end - pos <= put_buffer_size)
            return;
        try {
            for (int i = 0; i < ahead; i++)
                empty_.push_back(take_put_buffer());
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            drop_all();  // read in place
        }
    }
    ~source_reader()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
        drop_all();
    }
    source_reader(const source_reader &) = delete;
    source_reader &operator=(const source_reader &) = delete;

    // The next buffer read and its byte count (0 at the end of the source,
    // negative: the read's runtime code negated); the buffer is the
    // caller's to release.
    ssize_t next(bufqueue_shbuf **buf)
    {
        if (!thread_.joinable()) {
            *buf = take_put_buffer();
            return read_into(*buf);
        }
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return !full_.empty(); });
        auto [b, n] = full_.front();
        full_.pop_front();
        hold.unlock();
        *buf = b;
        if (n > 0) {
            bufqueue_shbuf *more = take_put_buffer();
            hold.lock();
            empty_.push_back(more);
            hold.unlock();
            changed_.notify_all();
        }
        return n;
    }

private:
    static constexpr int ahead = 2;

    ssize_t read_into(bufqueue_shbuf *b)
    {
        if (pos_ >= end_)
            return 0;
        size_t want = static_cast<size_t>(std::min<uint64_t>(end_ - pos_, b->size));
        ssize_t n = vrx_co_file_read(src_, b->data, want, pos_);
        if (n > 0)
            pos_ += static_cast<uint64_t>(n);
        return n;
    }
    void run()
    {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            changed_.wait(hold, [this] { return stop_ || !empty_.empty(); });
            if (stop_)
                return;
            bufqueue_shbuf *b = empty_.front();
            empty_.pop_front();
            hold.unlock();
            ssize_t n = read_into(b);
            hold.lock();
            full_.emplace_back(b, n);
            changed_.notify_all();
            if (n <= 0)
                return;  // the end, or a failure: the caller stops there
        }
    }
    void drop_all()
    {
        for (bufqueue_shbuf *b : empty_)
            bufqueue_shbuf_put(b);
        for (auto &[b, n] : full_)
            bufqueue_shbuf_put(b);
        empty_.clear();
        full_.clear();
    }

    vrx_co_file *const src_;
    uint64_t pos_;
    const uint64_t end_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<bufqueue_shbuf *> empty_;
    std::deque<std::pair<bufqueue_shbuf *, ssize_t>> full_;
    bool stop_ = false;
    std::thread thread_;
};

#endif
