// Coroutine stacks, and the switches between a coroutine and its host.
#include "scheduler.hpp"

#include <sys/mman.h>

namespace vrx_rt {

namespace {

// Stacks of ended coroutines are kept for reuse, up to this many: a copy
// engine with hundreds of readers starts and ends coroutines without mapping
// anything. Beyond it (after a burst) a freed stack is unmapped.
constexpr size_t kStackCacheMax = 1024;
// When none is free, this many are mapped at once: one system call and one
// address-space lock for the lot instead of one per coroutine.
constexpr size_t kStackBatch = 16;

std::mutex g_stack_mu;
std::vector<Stack> g_stack_cache;

// A guard page below the stack, so an overflow faults instead of corrupting.
// Set when a stack is first handed out, not for the whole batch at once: a
// short run uses one or two of the sixteen, and each protection is a system
// call and one more mapping in the process.
Stack guarded(Stack s)
{
    if (!s.guarded) {
        mprotect(s.base, kGuard, PROT_NONE);
        s.guarded = true;
    }
    return s;
}

}  // namespace

Stack stack_alloc()
{
    {
        std::unique_lock<std::mutex> lk(g_stack_mu);
        if (!g_stack_cache.empty()) {
            Stack s = g_stack_cache.back();
            g_stack_cache.pop_back();
            lk.unlock();
            return guarded(s);
        }
    }
    size_t count = kStackBatch;
    void *p = mmap(nullptr, count * kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                   -1, 0);
    if (p == MAP_FAILED) {
        count = 1;
        p = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (p == MAP_FAILED)
            vrx_fatal("out of memory for a coroutine stack");
    }
    // Each stack of the batch is a stack of its own, unmapped alone.
    if (count > 1) {
        std::lock_guard<std::mutex> lk(g_stack_mu);
        for (size_t i = 1; i < count; i++)
            g_stack_cache.push_back(Stack{static_cast<char *>(p) + i * kStackSize, kStackSize});
    }
    return guarded(Stack{p, kStackSize});
}

void stack_free(Stack s)
{
    if (!s.base)
        return;
#ifdef VRX_ASAN
    // Frames of the ended coroutine leave poisoned redzones behind.
    __asan_unpoison_memory_region(s.bottom(), s.usable());
#endif
    {
        std::lock_guard<std::mutex> lk(g_stack_mu);
        if (g_stack_cache.size() < kStackCacheMax) {
            g_stack_cache.push_back(s);
            return;
        }
    }
    munmap(s.base, s.size);
}

// ---- switching -------------------------------------------------------------------

// In the coroutine: give control back to the host with an action.
void suspend(vrx_co *self, Action a)
{
    self->action = a;
    asan_start(&self->fake_stack, self->host_lo, self->host_len);
    tsan_switch(self->tsan_host);
    ctxd::transfer_t t = ctxd::jump_fcontext(self->host, self);
    asan_finish(self->fake_stack, &self->host_lo, &self->host_len);
    self->host = t.fctx;
}

// In a host (loop or worker thread): run the coroutine until it suspends.
void run_on_this_thread(vrx_co *co)
{
    TlsState *s = tls();
    s->current = co;
    co->state = CoState::Running;
    co->action = Action::None;
    void *fake = nullptr;
    co->tsan_host = tsan_current_fiber();
    asan_start(&fake, co->stack_lo, co->stack_len);
    tsan_switch(co->tsan_fiber);
    ctxd::transfer_t t = ctxd::jump_fcontext(co->ctx, co);
    asan_finish(fake, nullptr, nullptr);
    co = static_cast<vrx_co *>(t.data);
    co->ctx = t.fctx;
    tls()->current = nullptr;
}

// A coroutine the body left on a worker goes back to its loop.
void return_home(vrx_co *co)
{
    if (co->migrate_depth > 0) {
        co->migrate_depth = 1;
        vrx_co_migrate_from_thread();
    }
}

void co_entry(ctxd::transfer_t t)
{
    auto *co = static_cast<vrx_co *>(t.data);
    asan_finish(nullptr, &co->host_lo, &co->host_len);
    co->host = t.fctx;
    co->fn(co->arg);
    return_home(co);  // ends on its loop, whatever the body left behind
    co->action = Action::Exit;
    asan_start(nullptr, co->host_lo, co->host_len);
    tsan_switch(co->tsan_host);
    ctxd::jump_fcontext(co->host, co);
    __builtin_unreachable();
}

}  // namespace vrx_rt
