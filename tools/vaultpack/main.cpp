// vaultpack: start-up, signals, the event loop and shut-down.
#include <csignal>
#include <cstdlib>

#include "vaultpack.h"

namespace {

vrx_process process;

void dump(void *, int)
{
    vrx_malloc_dump(__vrx_log_level);
    archive_cache_dump(__vrx_log_level);
    vrx_co_bt();
}

void interrupted(void *, int)
{
    vrx_log(1, "Interrupted by SIGINT");
    // Only asks the copy to stop; compact() still returns to main, so the normal shut-down runs.
    compact_cancel();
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
    vrx_malloc_debug_enable();
    vrx_check_build_version("unknown");
    vrx_process_init_(&process);
    vrx_signal_set_fatal_handlers();
    add_signal_handler(SIGUSR2, dump);
    add_signal_handler(SIGINT, interrupted);
    // Writing to a closed pipe now fails with EPIPE instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    ar_io_local_allow_unsafe_locks();
    // Must come before parse_options, where -d may replace it; above 1, progress_cb writes its log
    // lines.
    __vrx_log_level = 2;
    parse_options(argc, argv);

    if (vrx_process_start(&process, "eventloop"))
        vrx_fatal("can't spawn vrx process");
    vrx_move_to_coroutine(&process);
    int result = compact();
    vrx_free(options.destination);
    vrx_move_from_coroutine();
    vrx_process_terminate(&process);
    vrx_process_wait(&process);
    vrx_process_fini(&process);
    vrx_log_terminate();
    // Keeps the low eight bits that an exit status can carry, so -1 becomes 255.
    std::exit(result & 0xFF);
}
