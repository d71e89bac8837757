// Put buffers recycled across the puts of one run, and the source reader.
#include "put_source.h"

#include <atomic>
#include <vector>

namespace {

// Put buffers whose last reference went, newest first (at the back).  The
// library may drop its references from another thread.
std::mutex recycle_lock;
std::vector<bufqueue_shbuf *> recycled;

void shbuf_destruct(bufqueue_shbuf *b)
{
    std::lock_guard<std::mutex> hold(recycle_lock);
    recycled.push_back(b);
}

}  // namespace

bufqueue_shbuf *take_put_buffer()
{
    {
        std::lock_guard<std::mutex> hold(recycle_lock);
        if (!recycled.empty()) {
            bufqueue_shbuf *b = recycled.back();
            recycled.pop_back();
            // Nobody else holds it: it starts over with our one reference.
            std::atomic_ref<int32_t>(b->refs).store(1, std::memory_order_relaxed);
            vrx_trace(7, "cmd_item_put", "reusing put buffer %p", static_cast<void *>(b));
            return b;
        }
    }
    bufqueue_shbuf *b = bufqueue_shbuf_alloc(put_buffer_size, shbuf_destruct);
    vrx_trace(7, "cmd_item_put", "new put buffer %p", static_cast<void *>(b));
    return b;
}

void put_buffers_free()
{
    std::lock_guard<std::mutex> hold(recycle_lock);
    for (bufqueue_shbuf *b : recycled)
        __vrx_free(b);
    recycled.clear();
}
