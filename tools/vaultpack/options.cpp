// vaultpack's command line: short options only.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vaultpack.h"

pack_options options;
// Namespace-scope constants are private to their file by default; the extern declarations in
// vaultpack.h give these two external linkage.
const char source_owner[] = "the archive to compact";
const char destination_owner[] = "the destination archive";

namespace {

constexpr char version[] = "1.21.204-7.kq9";

constexpr char help_text[] =
    "Usage: vaultpack -f <filename> [OPTIONS]\n"
    "       Rewrites container archive to reduce overhead.\n"
    "\n"
    "Options:\n"
    "  -o <path>                   path to destination archive (default=<filename>.compact)\n"
    "  -q                          do not show progress info (useful for scripts)\n"
    "  -h                          print this help message\n"
    "  -v                          print quillon library version\n"
    "Logging options:\n"
    "  -d <num>                    log level\n"
    "  -L <file>                   log file\n";

[[noreturn]] void usage(const char *message)
{
    std::fprintf(stderr, "ERROR: %s\n\nTo show usage run vaultpack -h\n", message);
    vrx_log_terminate();
    std::exit(255);
}

}  // namespace

// Options take effect as they are met; checks that need the whole command line, such as a missing
// -f, wait until the loop ends.
void parse_options(int argc, char *argv[])
{
    // getopt's own complaints would come before ours: the usage line says it.
    opterr = 0;
    int c;
    const char *log_file = nullptr;
    // A leading '-' reports plain arguments in place (as 1).
    while ((c = getopt(argc, argv, "-d:f:L:o:hqv")) != -1) {
        switch (c) {
        case 'f':
            if (options.archive_file)
                usage("Archive file name specified more then once");
            // Points into argv rather than to a copy, so unlike destination it is not freed.
            options.archive_file = optarg;
            break;
        case 'o':
            // The last -o wins, so the copy from an earlier one is released first.
            vrx_free(options.destination);
            options.destination = vrx_strdup(optarg);
            break;
        case 'q': options.quiet = true; break;
        case 'd': {
            char *end = nullptr;
            // strtol reports overflow through errno and leaves it alone on success, so a stale
            // value must be cleared.
            errno = 0;
            long level = std::strtol(optarg, &end, 10);
            // Text without digits leaves end at optarg, and "3x" leaves it at the x; both are
            // refused. The accepted range, -1 to 65536, fits the int cast below.
            if (errno || end == optarg || *end || level < -1 || level > 1 << 16)
                usage("Incorrect command line options");
            __vrx_log_level = static_cast<int>(level);
            break;
        }
        case 'L':
            // Opened once the archives it must not be are known.
            log_file = optarg;
            options.log_to_file = true;
            break;
        case 'h':
            std::fputs(help_text, stdout);
            std::fflush(stdout);
            vrx_log_terminate();
            std::exit(1);
        case 'v':
            std::printf("%s\n", version);
            std::fflush(stdout);
            vrx_log_terminate();
            std::exit(0);
        default: usage("Incorrect command line options");
        }
    }
    if (!options.archive_file)
        usage("No file for archive specified (-f)");
    // Without -o, "-f data.bin" gives data.bin.compact; main frees the string in either case.
    if (!options.destination)
        options.destination = vrx_asprintf("%s.compact", options.archive_file);
    output_gate::set_tool("vaultpack");
    // Both archives are registered before check_log runs, so the gate knows them when it judges
    // the log path.
    output_gate::protect_archive(options.archive_file, source_owner);
    output_gate::protect_archive(options.destination, destination_owner);
    if (log_file) {
        const output_gate::verdict log = output_gate::check_log(log_file, 0);
        if (!log.passed())
            usage(("Cannot open log file " + std::string(log_file) + ": " + log.why()).c_str());
        // Unlike a refusal by the gate, a failed open is only logged and the run goes on.
        if (int rc = vrx_set_logfile(log_file))
            vrx_log(1, "vaultpack: can't open log file %s (err %d)", log_file, rc);
    }
}
