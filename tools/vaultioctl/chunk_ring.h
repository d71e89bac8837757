// Chunk buffers of a copy: one mapping, backed by huge pages where the
// kernel has them, handed out and given back in the same order.  Fresh
// multi-megabyte allocations cost a page fault per 4 KiB on every chunk,
// and huge pages spare the TLB misses of scanning and copying them.
#ifndef VAULTIOCTL_CHUNK_RING_H
#define VAULTIOCTL_CHUNK_RING_H

#include <cstddef>

class chunk_ring {
public:
    explicit chunk_ring(size_t capacity);
    ~chunk_ring();
    chunk_ring(const chunk_ring &) = delete;
    chunk_ring &operator=(const chunk_ring &) = delete;

    // n contiguous bytes (1..capacity), or nullptr while older buffers
    // still hold the room.
    unsigned char *take(size_t n);
    // Gives back the oldest buffer still out, of the n bytes it was taken with.
    void give_back(unsigned char *buffer, size_t n);
    size_t capacity() const { return capacity_; }
    const unsigned char *base() const { return base_; }

private:
    unsigned char *base_ = nullptr;
    void *mapping_ = nullptr;
    size_t mapping_size_ = 0;
    size_t capacity_;
    size_t head_ = 0;  // where the next buffer starts
    size_t tail_ = 0;  // end of the last buffer given back: the oldest out starts here or at 0
    size_t out_ = 0;   // buffers out
};

#endif
