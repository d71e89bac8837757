// vaultioctl: start-up, signals, the event loop, one command or the
// interactive prompt, and the fixed shut-down order.
#include <csignal>
#include <cstdlib>

#include "parse_args.h"
#include "vaultioctl.h"

namespace {

vrx_process process;
vrx_co *cancel_co = nullptr;
bool cancel_running = false;
int saved_signal = 0;
int exit_code = 0;

void dump(void *, int)
{
    vrx_malloc_dump(__vrx_log_level);
    ar_io_nimbus_log_memory_stats();
    vrx_co_bt();
}

void cancel_main(void *)
{
    if (io.main_context)
        vrx_context_cancel(io.main_context);
    cancel_running = false;
}

void sigint(void *, int signo)
{
    vrx_log(1, "Interrupted by SIGINT");
    saved_signal = signo;
    if (cancel_running || !io.main_context)
        return;
    // The handle of an earlier, finished run is released before a new one.
    vrx_co_join(cancel_co);
    cancel_running = true;
    cancel_co = vrx_co_create(nullptr, cancel_main, nullptr);
}

void add_signal_handler(int signo, vrx_signal_handler_t handler)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    vrx_signal_block(&set);
    vrx_signal_add_handler(&process, &set, handler, nullptr);
}

}  // namespace

int main(int argc, char *argv[])
{
    vrx_signal_set_fatal_handlers();
    vrx_malloc_debug_enable();
    vrx_check_build_version("unknown");
    vrx_process_init_(&process);
    add_signal_handler(SIGUSR2, dump);
    add_signal_handler(SIGINT, sigint);
    signal(SIGPIPE, SIG_IGN);
    vrx_log_version_register(tool_version);
    __vrx_log_level = 2;
    set_tool("vaultioctl", vaultioctl_help_blocks);

    parse_options(argc, argv);
    get_cur_dir();

    if (vrx_process_start(&process, "vaultioctl_eventloop"))
        vrx_fatal("can't spawn vrx process");
    vrx_move_to_coroutine(&process);
    vrx_co_set_name_fixed("main");
    vrx_co_init_ctx();
    io.main_context = vrx_co_get_ctx();
    global_setup();

    int result = 0;
    if (io.command != CMD_NONE) {
        result = run_cmd();
        vrx_trace(7, "start_single_cmd", "archive I/O cmd exited with code %d", result);
    } else {
        io.interactive = true;
        result = interactive_loop();
    }

    free_cur_dir_state();
    global_shutdown();
    clear_command();
    set_text(&io.offset_text, nullptr);
    options_free(&io.source);
    options_free(&io.destination);
    io.main_context = nullptr;
    vrx_co_join(cancel_co);
    exit_code = result;
    vrx_move_from_coroutine();
    vrx_process_terminate(&process);
    vrx_process_wait(&process);
    vrx_process_fini(&process);
    vrx_log_terminate();
    signal_rethrow(saved_signal);
    std::exit(exit_status(exit_code));
}
