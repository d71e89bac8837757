#include "tool_signals.h"

#include <csignal>

#include "ar_io.h"

namespace {

tool_signal_hooks hooks{};
vrx_co_ctx *main_ctx = nullptr;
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
    vrx_co_assert();
    if (hooks.cancel)
        hooks.cancel();
    if (main_ctx)
        vrx_context_cancel(main_ctx);
    cancel_running = false;
}

void sigint(void *, int signo)
{
    vrx_log(1, "Interrupted by SIGINT");
    saved_signal = signo;
    if (cancel_running || !main_ctx)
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

void tool_signals_watch(vrx_co_ctx *ctx)
{
    main_ctx = ctx;
}

void tool_signals_stop()
{
    main_ctx = nullptr;
    vrx_co_join(cancel_co);
    cancel_co = nullptr;
}

int tool_signals_received()
{
    return saved_signal;
}
