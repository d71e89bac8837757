// vaultctl: start-up, signals, event loop and the fixed shut-down order.
#include <csignal>
#include <cstdlib>

#include "archive_io_utils.h"
#include "parse_args.h"
#include "vaultctl.h"

namespace {

vrx_process process;
vrx_co_ctx *main_ctx = nullptr;
vrx_co *cancel_co = nullptr;
bool cancel_running = false;
int saved_signal = 0;
int exit_code = 0;
vrx_rand_state rand_state;

void dump(void *, int)
{
    vrx_malloc_dump(__vrx_log_level);
    ar_io_nimbus_log_memory_stats();
    archive_cache_dump(__vrx_log_level);
    vrx_co_bt();
}

void cancel_main(void *)
{
    vrx_co_assert();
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

void add_signal_handler(int signo, vrx_signal_handler_t handler)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    vrx_signal_block(&set);
    vrx_signal_add_handler(&process, &set, handler, nullptr);
}

// Runs the command of the command line; the result code.
int run(ar_io_dir **dir, char **dir_path, ar_error *error)
{
    const char *file_name = common_options.archive_file;
    *dir_path = ar_io_get_dir_path(&file_name, is_local_dir(&main_storage_options));
    if (int rc = archive_dir_open(*dir_path, &main_storage_options, dir, error))
        return rc;  // logged by the opener
    // Opening the archive and running commands on it come with the archive
    // model; until then nothing is opened.
    vrx_log(0, "%s: opening archive %s is not supported yet", tool_name(), file_name);
    return AR_ENOTSUP;
}

}  // namespace

int main(int argc, char *argv[])
{
    vrx_profile_enable(0);
    vrx_signal_set_fatal_handlers();
    vrx_check_build_version("unknown");
    vrx_process_init_(&process);
    add_signal_handler(SIGUSR2, dump);
    add_signal_handler(SIGINT, sigint);
    signal(SIGPIPE, SIG_IGN);
    ar_io_local_allow_unsafe_locks();
    __vrx_log_level = 2;
    set_tool("vaultctl", vaultctl_help_blocks);

    parse_main_opts(argc, argv);
    parse_cmd_opts(argc, argv);
    check_command_line();

    default_stats_dump_env();
    vrx_srandomdev(&rand_state);
    if (vrx_process_start(&process, "vaultctl_eventloop"))
        vrx_fatal("can't spawn vrx process");
    vrx_move_to_coroutine(&process);
    vrx_co_set_name_fixed("main");
    vrx_co_init_ctx();
    main_ctx = vrx_co_get_ctx();
    ar_error error{};
    ar_io_dir *dir = nullptr;
    char *dir_path = nullptr;

    global_setup();
    int result = run(&dir, &dir_path, &error);

    ar_io_dir_put(dir);
    vrx_free(dir_path);
    ar_error_fini(&error);
    global_shutdown();
    options_free(&main_storage_options);
    options_free(&src_storage_options);
    main_ctx = nullptr;
    vrx_co_join(cancel_co);
    vrx_trace(7, "co_main", "archive cmd exited with code %d", result);
    exit_code = result;
    vrx_move_from_coroutine();
    vrx_process_terminate(&process);
    vrx_process_wait(&process);
    vrx_process_fini(&process);
    vrx_ssl_fini();
    vrx_log_terminate();
    signal_rethrow(saved_signal);
    std::exit(exit_status(exit_code));
}
