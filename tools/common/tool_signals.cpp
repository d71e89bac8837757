#include "tool_signals.h"

#include <atomic>
#include <csignal>

#include "ar_io.h"
#include "common_opts.h"
#include "rewrite_check.h"

// Only the stand-in runtime library has them.
#pragma weak vrx_co_get_ctx
#pragma weak vrx_co_assert

namespace {

tool_signal_hooks hooks{};
bool watching = false;
vrx_co_ctx *main_ctx = nullptr;
// Set on the loop thread; read also by coroutines away on a worker.
std::atomic<bool> cancelled{false};
vrx_co *cancel_co = nullptr;
bool cancel_running = false;
int saved_signal = 0;

void dump(void *, int)
{
    vrx_malloc_dump(__vrx_log_level);
    ar_io_nimbus_log_memory_stats();
    if (hooks.dump)
        hooks.dump();
    vrx_co_bt();
}

void cancel_main(void *)
{
    if (vrx_co_assert)
        vrx_co_assert();
    else
        output_gate::say_unchecked(tool_name(), "runtime", "vrx_co_assert",
                                   "the cancel coroutine is not checked to run on the event loop");
    if (hooks.cancel)
        hooks.cancel();
    cancelled.store(true, std::memory_order_relaxed);
    if (main_ctx)
        vrx_context_cancel(main_ctx);
    else
        output_gate::say_unchecked(tool_name(), "runtime", "vrx_co_get_ctx",
                                   "an interrupt cancels the archives, not the main coroutine's other waits");
    cancel_running = false;
}

void sigint(void *, int signo)
{
    vrx_log(1, "Interrupted by SIGINT");
    saved_signal = signo;
    if (cancel_running || !watching)
        return;
    // The handle of an earlier, finished run is released before a new one.
    vrx_co_join(cancel_co);
    cancel_running = true;
    cancel_co = vrx_co_create(nullptr, cancel_main, nullptr);
}

void add_signal_handler(vrx_process *process, int signo, vrx_signal_handler_t handler)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    vrx_signal_block(&set);
    vrx_signal_add_handler(process, &set, handler, nullptr);
}

}  // namespace

void tool_signals_install(vrx_process *process, const tool_signal_hooks &h)
{
    hooks = h;
    add_signal_handler(process, SIGUSR2, dump);
    add_signal_handler(process, SIGINT, sigint);
}

vrx_co_ctx *tool_signals_current_context()
{
    return vrx_co_get_ctx ? vrx_co_get_ctx() : nullptr;
}

void tool_signals_watch(vrx_co_ctx *ctx)
{
    watching = true;
    main_ctx = ctx;
}

bool tool_signals_cancelled()
{
    return cancelled.load(std::memory_order_relaxed);
}

void tool_signals_stop()
{
    watching = false;
    main_ctx = nullptr;
    vrx_co_join(cancel_co);
    cancel_co = nullptr;
}

int tool_signals_received()
{
    return saved_signal;
}
