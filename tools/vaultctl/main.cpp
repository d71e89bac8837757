// vaultctl: start-up, signals, event loop and the fixed shut-down order.
#include <csignal>
#include <cstdlib>

#include "archive_io_utils.h"
#include "parse_args.h"
#include "cmd_handlers.h"
#include "put_source.h"
#include "output_file.h"
#include "tool_signals.h"
#include "vaultctl.h"

namespace {

vrx_process process;
int exit_code = 0;

void dump_archive_cache()
{
    archive_cache_dump(__vrx_log_level);
}

// The archives' own work stops first; the main context then ends the command.
void cancel_archives()
{
    if (main_archive)
        archive_cancel(main_archive);
    if (src_archive)
        archive_cancel(src_archive);
}

// Runs the per-archive commands (the list or the script) on the opened
// main archive.  A usage error from here on still closes the archive.
int run_on_archive()
{
    defer_usage_errors(true);
    int result;
    try {
        result = cmd_type == CMD_SCRIPT ? run_script(script_path) : handle_archive_command();
    } catch (const usage_error &) {
        cmd_list_clear();
        result = usage_error_result;
    }
    defer_usage_errors(false);
    return result;
}

// Runs the command of the command line; the result code.
int run(ar_io_dir **dir, char **dir_path)
{
    switch (cmd_type) {
    case CMD_LIST_ARCHIVES: return cmd_list_archives(list_archives_dir);
    case CMD_VALIDATE_PAGES: return cmd_validate_pages();
    case CMD_STORAGE_CHECK: return cmd_storage_check();
    default: break;
    }
    static const std::string real = archive_open_name();
    const char *file_name = real.c_str();
    *dir_path = ar_io_get_dir_path(&file_name, is_local_dir(&main_storage_options));
    // A removal reads no page worth caching or cloning: those writers would
    // only leave files of their own beside an archive it keeps, and hide
    // from its checks where a volume holds data.
    if (cmd_type == CMD_ARCHIVE_RM) {
        main_storage_options.cache_write_level = 0;
        main_storage_options.clone_dir = nullptr;
    }
    ar_error error{};
    int rc = archive_dir_open(*dir_path, &main_storage_options, dir, &error);
    ar_error_fini(&error);
    if (rc)
        return rc;  // logged by the opener
    switch (cmd_type) {
    case CMD_CONVERT_TO_APPEND: return convert_to_append(*dir, file_name, &main_storage_options);
    case CMD_DUMP_PAGES: return cmd_dump_pages(*dir, file_name);
    case CMD_DUMP_HEADERS: return cmd_dump_headers(*dir, file_name);
    case CMD_ARCHIVE_DU: return cmd_archive_du(*dir, file_name);
    case CMD_ARCHIVE_RM: return cmd_archive_rm(*dir, file_name);
    case CMD_LAST_GOOD: return cmd_last_good(*dir, file_name);
    case CMD_SNAPSHOTS: return cmd_snapshots(*dir, file_name);
    default: break;
    }
    const bool absent = main_archive_created.absent_before(*dir, file_name);
    rc = ar_open(&main_archive, *dir, file_name, &main_storage_options);
    if (!rc && absent)
        main_archive_created.opened(*dir, file_name);
    return rc ? rc : run_on_archive();
}

// Closes the main archive when it is open; the result unless an earlier
// failure is recorded.
int close_main_archive(int result)
{
    if (main_archive && archive_is_opened(main_archive)) {
        ar_error error{};
        int rc = archive_close(main_archive, &error);
        if (rc) {
            if (error.code)
                vrx_log(0, "vaultctl: failed to close archive (err %d) (%s err %d %s)", rc,
                        error.origin ? error.origin : "", error.code, error.text ? error.text : "");
            else
                vrx_log(0, "vaultctl: failed to close archive (err %d)", rc);
            if (!result)
                result = rc;
        }
        ar_error_fini(&error);
        archive_stats_dump(0, main_archive, common_options.stats_mask);
        archive_cache_dump(2);
    }
    archive_free(main_archive);
    main_archive = nullptr;
    return result;
}

}  // namespace

int main(int argc, char *argv[])
{
    vrx_profile_enable(0);
    vrx_signal_set_fatal_handlers();
    vrx_check_build_version("unknown");
    vrx_process_init_(&process);
    tool_signals_install(&process, {dump_archive_cache, cancel_archives});
    signal(SIGPIPE, SIG_IGN);
    ar_io_local_allow_unsafe_locks();
    __vrx_log_level = 2;
    set_tool("vaultctl", vaultctl_help_blocks);

    default_archive_type = "manual";

    parse_main_opts(argc, argv);
    if (cmd_type == CMD_SCRIPT)
        parse_script_mode_opts(argc, argv);
    else
        parse_cmd_opts(argc, argv);
    bool read_only = check_command_line();
    // A script refused here is refused before anything opens.
    if (const int refused = protect_archives())
        std::exit(exit_status(refused));
    open_log();
    update_io_mode(true, &src_storage_options);
    update_io_mode(read_only, &main_storage_options);

    default_stats_dump_env();
    vrx_srandomdev(&rand_state);
    if (vrx_process_start(&process, "vaultctl_eventloop"))
        vrx_fatal("can't spawn vrx process");
    vrx_move_to_coroutine(&process);
    vrx_co_set_name_fixed("main");
    vrx_co_init_ctx();
    tool_signals_watch(vrx_co_get_ctx());
    ar_io_dir *dir = nullptr;
    char *dir_path = nullptr;

    global_setup();
    int result = close_main_archive(run(&dir, &dir_path));
    cmd_list_clear();
    put_buffers_free();

    ar_io_dir_put(dir);
    vrx_free(dir_path);
    global_shutdown();
    options_free(&main_storage_options);
    options_free(&src_storage_options);
    tool_signals_stop();
    vrx_trace(7, "co_main", "archive cmd exited with code %d", result);
    exit_code = result;
    vrx_move_from_coroutine();
    vrx_process_terminate(&process);
    vrx_process_wait(&process);
    vrx_process_fini(&process);
    vrx_ssl_fini();
    vrx_log_terminate();
    signal_rethrow(tool_signals_received());
    std::exit(exit_status(exit_code));
}
