// Shared buffers: reference-counted blocks from the tracked allocator.
#include "vrx_io.h"

#include <atomic>

// Hands out a record and its data as one block holding one reference; get adds a reference, and
// the put that takes the last one ends the block.
extern "C" bufqueue_shbuf *__bufqueue_shbuf_alloc(size_t size, void (*destructor)(bufqueue_shbuf *b),
                                                  vrx_alloc_site *site, const char *where)
{
    // Rounding adds at most 15 bytes to the record, so head + size below cannot wrap.
    if (size > SIZE_MAX - sizeof(bufqueue_shbuf) - 16)
        vrx_fatal("shared buffer too large");
    // One block: the record, then the data, 16-byte aligned.
    size_t head = (sizeof(bufqueue_shbuf) + 15) & ~size_t(15);
    auto *b = static_cast<bufqueue_shbuf *>(__vrx_zmalloc(head + size, site, where));
    b->refs = 1;
    b->data = reinterpret_cast<char *>(b) + head;
    b->size = size;
    b->destructor = destructor;
    return b;
}

extern "C" void bufqueue_shbuf_get(bufqueue_shbuf *b)
{
    int32_t old = std::atomic_ref<int32_t>(b->refs).fetch_add(1, std::memory_order_relaxed);
    if (old <= 0)
        vrx_bug_at("bufqueue_shbuf_get: buffer without references");
}

extern "C" void bufqueue_shbuf_put(bufqueue_shbuf *b)
{
    if (!b)
        return;
    // Release and acquire make every holder's writes visible to the thread that drops the last
    // reference.
    int32_t old = std::atomic_ref<int32_t>(b->refs).fetch_sub(1, std::memory_order_acq_rel);
    if (old <= 0)
        vrx_bug_at("bufqueue_shbuf_put: reference count underflow");
    if (old > 1)
        return;
    // A destructor replaces the free, so releasing the block falls to it.
    if (b->destructor)
        b->destructor(b);
    else
        __vrx_free(b);
}
