// Tracked allocator: every block carries a header naming its call site so
// vrx_malloc_dump can show where live memory comes from.
#include "vrx_io.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kMagic = 0x7672784d454d4f4bULL;  // live block
constexpr uint64_t kDead = 0x767278444541444bULL;   // freed block

struct alignas(16) BlockHeader {
    uint64_t magic;
    size_t size;
    vrx_alloc_site *site;
    uint64_t pad;
};
static_assert(sizeof(BlockHeader) == 32, "keeps user blocks 16-byte aligned");

std::atomic<vrx_alloc_site *> g_sites{nullptr};

std::atomic_ref<uint64_t> counter(uint64_t &v) { return std::atomic_ref<uint64_t>(v); }

void register_site(vrx_alloc_site *site, const char *where)
{
    std::atomic_ref<int> reg(site->registered);
    if (reg.load(std::memory_order_acquire) == 2)
        return;
    int expected = 0;
    if (!reg.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        while (reg.load(std::memory_order_acquire) != 2) {
        }
        return;
    }
    site->where = where;
    vrx_alloc_site *head = g_sites.load(std::memory_order_relaxed);
    do {
        site->next = head;
    } while (!g_sites.compare_exchange_weak(head, site, std::memory_order_release, std::memory_order_relaxed));
    reg.store(2, std::memory_order_release);
}

[[noreturn]] void out_of_memory(size_t n, const char *where)
{
    char msg[256];
    snprintf(msg, sizeof msg, "out of memory allocating %zu bytes at %s", n, where ? where : "?");
    vrx_fatal(msg);
}

// The mark is read and written through a volatile access: the compiler may
// otherwise drop the store to a block that is freed right after it.
uint64_t magic_of(const BlockHeader *h) { return *static_cast<const volatile uint64_t *>(&h->magic); }
void set_magic(BlockHeader *h, uint64_t m) { *static_cast<volatile uint64_t *>(&h->magic) = m; }

void *finish(BlockHeader *h, size_t n, vrx_alloc_site *site, const char *where)
{
    set_magic(h, kMagic);
    h->size = n;
    h->site = site;
    h->pad = 0;
    if (site) {
        register_site(site, where);
        counter(site->live_count).fetch_add(1, std::memory_order_relaxed);
        counter(site->live_bytes).fetch_add(n, std::memory_order_relaxed);
    }
    return h + 1;
}

BlockHeader *header_of(void *p)
{
    auto *h = static_cast<BlockHeader *>(p) - 1;
    uint64_t magic = magic_of(h);
    if (magic != kMagic)
        vrx_bug_at(magic == kDead ? "vrx_free: block freed twice" : "vrx_free: block not from the vrx allocator");
    return h;
}

void untrack(BlockHeader *h)
{
    if (h->site) {
        counter(h->site->live_count).fetch_sub(1, std::memory_order_relaxed);
        counter(h->site->live_bytes).fetch_sub(h->size, std::memory_order_relaxed);
    }
}

size_t total_size(size_t n, const char *where)
{
    if (n > SIZE_MAX - sizeof(BlockHeader))
        out_of_memory(n, where);
    return n + sizeof(BlockHeader);
}

// Freed blocks are held back for a while with their freed mark before they go
// back to the C library, which reuses a free block's first bytes for its own
// lists (and unmaps large blocks): a second free of a recent block, of any
// size, meets the mark instead of a reused or unmapped header. Per thread, so
// freeing takes no lock; a block freed twice from two threads still meets
// the mark in the first thread's list.
class Quarantine {
public:
    ~Quarantine()
    {
        gone_ = true;
        for (BlockHeader *h : held_)
            free(h);
    }
    void hold(BlockHeader *h)
    {
        if (gone_) {  // frees from later thread-exit destructors
            free(h);
            return;
        }
        BlockHeader *old = held_[next_];
        held_[next_] = h;
        next_ = (next_ + 1) % kHeld;
        free(old);
    }

private:
    static constexpr size_t kHeld = 16;
    BlockHeader *held_[kHeld] = {};
    size_t next_ = 0;
    bool gone_ = false;
};

thread_local Quarantine t_quarantine;

}  // namespace

extern "C" void *__vrx_malloc(size_t n, vrx_alloc_site *site, const char *where)
{
    void *raw = malloc(total_size(n, where));
    if (!raw)
        out_of_memory(n, where);
    return finish(static_cast<BlockHeader *>(raw), n, site, where);
}

extern "C" void *__vrx_zmalloc(size_t n, vrx_alloc_site *site, const char *where)
{
    void *raw = calloc(1, total_size(n, where));
    if (!raw)
        out_of_memory(n, where);
    return finish(static_cast<BlockHeader *>(raw), n, site, where);
}

extern "C" void *__vrx_realloc(void *p, size_t n, vrx_alloc_site *site, const char *where)
{
    if (!p)
        return __vrx_malloc(n, site, where);
    BlockHeader *h = header_of(p);
    untrack(h);
    void *raw = realloc(h, total_size(n, where));
    if (!raw)
        out_of_memory(n, where);
    return finish(static_cast<BlockHeader *>(raw), n, site, where);
}

extern "C" char *__vrx_strdup(const char *s, vrx_alloc_site *site, const char *where)
{
    size_t n = strlen(s);
    auto *d = static_cast<char *>(__vrx_malloc(n + 1, site, where));
    memcpy(d, s, n + 1);
    return d;
}

extern "C" char *__vrx_strndup(const char *s, size_t n, vrx_alloc_site *site, const char *where)
{
    size_t len = strnlen(s, n);
    auto *d = static_cast<char *>(__vrx_malloc(len + 1, site, where));
    memcpy(d, s, len);
    d[len] = '\0';
    return d;
}

extern "C" char *__vrx_vasprintf(vrx_alloc_site *site, const char *where, const char *fmt, va_list ap)
{
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n < 0)
        n = 0;  // an encoding error gives an empty text, never NULL
    auto *d = static_cast<char *>(__vrx_malloc(size_t(n) + 1, site, where));
    if (n > 0)
        vsnprintf(d, size_t(n) + 1, fmt, ap);
    d[n] = '\0';
    return d;
}

extern "C" char *__vrx_asprintf(vrx_alloc_site *site, const char *where, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *d = __vrx_vasprintf(site, where, fmt, ap);
    va_end(ap);
    return d;
}

extern "C" void __vrx_free(void *p)
{
    if (!p)
        return;
    BlockHeader *h = header_of(p);
    untrack(h);
    set_magic(h, kDead);
    t_quarantine.hold(h);
}

extern "C" void vrx_malloc_debug_enable(void)
{
    // Call sites are always tracked; nothing more to switch on.
}

extern "C" void vrx_malloc_dump(int level)
{
    uint64_t blocks = 0, bytes = 0;
    for (vrx_alloc_site *s = g_sites.load(std::memory_order_acquire); s; s = s->next) {
        uint64_t c = counter(s->live_count).load(std::memory_order_relaxed);
        uint64_t b = counter(s->live_bytes).load(std::memory_order_relaxed);
        if (c == 0)
            continue;
        blocks += c;
        bytes += b;
        vrx_log(level, "malloc: %s: %llu blocks, %llu bytes", s->where, (unsigned long long)c,
                (unsigned long long)b);
    }
    vrx_log(level, "malloc: total %llu blocks, %llu bytes", (unsigned long long)blocks, (unsigned long long)bytes);
}
