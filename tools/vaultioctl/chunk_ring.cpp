#include "chunk_ring.h"

#include <sys/mman.h>

#include <cstdint>

#include "vrx_io.h"

namespace {

constexpr size_t huge_page = 2097152;

}  // namespace

chunk_ring::chunk_ring(size_t capacity) : capacity_(capacity)
{
    mapping_size_ = capacity + huge_page;
    void *m = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        base_ = static_cast<unsigned char *>(vrx_malloc(capacity));
        return;
    }
    mapping_ = m;
    const auto at = (reinterpret_cast<uintptr_t>(m) + huge_page - 1) & ~uintptr_t{huge_page - 1};
    base_ = reinterpret_cast<unsigned char *>(at);
    madvise(base_, capacity, MADV_HUGEPAGE);  // a hint: plain pages serve as well
}

chunk_ring::~chunk_ring()
{
    if (mapping_)
        munmap(mapping_, mapping_size_);
    else
        vrx_free(base_);
}

unsigned char *chunk_ring::take(size_t n)
{
    VRX_BUG_ON(n == 0 || n > capacity_);
    if (out_ == 0)
        head_ = tail_ = 0;
    size_t at;
    if (head_ > tail_ || out_ == 0) {
        // Out: [tail, head).  Free: [head, capacity) and [0, tail).
        if (capacity_ - head_ >= n)
            at = head_;
        else if (tail_ >= n)
            at = 0;  // the end of the ring stays unused until the buffers before it come back
        else
            return nullptr;
    } else {
        // Wrapped round: free is [head, tail) only.
        if (tail_ - head_ < n)
            return nullptr;
        at = head_;
    }
    head_ = at + n;
    ++out_;
    return base_ + at;
}

void chunk_ring::give_back(unsigned char *buffer, size_t n)
{
    VRX_BUG_ON(out_ == 0 || buffer < base_ || static_cast<size_t>(buffer - base_) + n > capacity_);
    tail_ = static_cast<size_t>(buffer - base_) + n;
    --out_;
}
