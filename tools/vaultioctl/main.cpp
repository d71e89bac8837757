// vaultioctl: start-up, signals, the event loop, one command or the
// interactive prompt, and the fixed shut-down order.
#include <csignal>
#include <cstdlib>

#include "parse_args.h"
#include "tool_signals.h"
#include "vaultioctl.h"

namespace {

vrx_process process;
int exit_code = 0;

}  // namespace

int main(int argc, char *argv[])
{
    vrx_signal_set_fatal_handlers();
    vrx_malloc_debug_enable();
    vrx_check_build_version("unknown");
    vrx_process_init_(&process);
    tool_signals_install(&process, {});
    // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    vrx_log_version_register(tool_version);
    __vrx_log_level = 2;
    set_tool("vaultioctl", vaultioctl_help_blocks);

    // Parsed before the process starts, so a usage error exits with no event loop to shut down.
    parse_options(argc, argv);
    get_cur_dir();

    if (vrx_process_start(&process, "vaultioctl_eventloop"))
        vrx_fatal("can't spawn vrx process");
    vrx_move_to_coroutine(&process);
    vrx_co_set_name_fixed("main");
    vrx_co_init_ctx();
    io.main_context = tool_signals_current_context();
    tool_signals_watch(io.main_context);
    global_setup();

    int result = 0;
    if (io.command != CMD_NONE) {
        result = run_cmd();
        vrx_trace(7, "start_single_cmd", "archive I/O cmd exited with code %d", result);
    } else {
        io.interactive = true;
        // The loop returns 0 whatever its commands returned, so just a single command's failure
        // reaches the exit code.
        result = interactive_loop();
    }

    // The state is released while main still runs as a coroutine of the process, which is
    // terminated, waited for and finished after main has left it.
    free_cur_dir_state();
    global_shutdown();
    clear_command();
    // clear_command leaves this text alone, so it is freed apart.
    set_text(&io.offset_text, nullptr);
    options_free(&io.source);
    options_free(&io.destination);
    io.main_context = nullptr;
    tool_signals_stop();
    exit_code = result;
    vrx_move_from_coroutine();
    vrx_process_terminate(&process);
    vrx_process_wait(&process);
    vrx_process_fini(&process);
    vrx_log_terminate();
    signal_rethrow(tool_signals_received());
    std::exit(exit_status(exit_code));
}
