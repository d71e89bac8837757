// vaultioctl's command line: the option table, its one scanning pass and
// the help blocks of the tool.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vaultioctl.h"

// current_record starts at the source, so storage options fill that side until --copy moves the
// pointer.
io_state io;

namespace {

// Leading "-": plain words come back in place as code 1 (object-storage
// parameters).
constexpr const char short_options[] = "-d:hL:R:vl:p:o:cN:";

// Codes for options without a short letter. parse_options tells options apart by code alone, so
// these must not clash with a letter used in short_options or with a code of the shared table.
enum : int {
    OPT_DF = OPT_TOOL_FIRST,
    OPT_STAT,
    OPT_MV,
    OPT_RM,
    OPT_MKDIR,
    OPT_RMDIR,
    OPT_RECURSIVE,
    OPT_TRUNC,
    OPT_SIZE,
    OPT_OFFSET,
    OPT_APPEND,
    OPT_SHOW_PROGRESS,
    OPT_EXCLUSIVE,
};

// A row that carries a letter lands in the same case of parse_options as the short option. With
// optional_argument, getopt_long takes a value just when it is joined by "=": "--df=/x" sets
// optarg to /x, while "--df /x" leaves optarg null and returns /x as a plain word.
const option tool_table[] = {
    {"ls", optional_argument, nullptr, 'l'},
    {"df", optional_argument, nullptr, OPT_DF},
    {"stat", required_argument, nullptr, OPT_STAT},
    {"mv", required_argument, nullptr, OPT_MV},
    {"rm", required_argument, nullptr, OPT_RM},
    {"mkdir", required_argument, nullptr, OPT_MKDIR},
    {"rmdir", required_argument, nullptr, OPT_RMDIR},
    {"recursive", no_argument, nullptr, OPT_RECURSIVE},
    {"trunc", required_argument, nullptr, OPT_TRUNC},
    {"copy", required_argument, nullptr, 'p'},
    {"dst", required_argument, nullptr, 'o'},
    {"size", required_argument, nullptr, OPT_SIZE},
    {"offset", required_argument, nullptr, OPT_OFFSET},
    {"continue", no_argument, nullptr, 'c'},
    {"append", no_argument, nullptr, OPT_APPEND},
    {"show-progress", no_argument, nullptr, OPT_SHOW_PROGRESS},
    {"exclusive", no_argument, nullptr, OPT_EXCLUSIVE},
    {"clients", required_argument, nullptr, 'N'},
};

// Joins the shared rows and the tool's own into one table, built at the first call and kept for
// the life of the program. The zero row must stay last: getopt_long gets a bare pointer and finds
// the end by it.
const std::vector<option> &long_options()
{
    static const std::vector<option> table = [] {
        std::vector<option> t(shared_long_options.begin(), shared_long_options.end());
        t.insert(t.end(), std::begin(tool_table), std::end(tool_table));
        t.push_back({nullptr, 0, nullptr, 0});
        return t;
    }();
    return table;
}

// Records the one command of the command line; a second one is a usage error, even if it repeats
// the first. The path may be null, as for --df without a value, and io.path is then null too.
void set_command(io_command command, const char *path)
{
    if (io.command != CMD_NONE)
        usage("Executing multiple commands is not supported");
    io.command = command;
    set_text(&io.path, path);
}

// Accepts a whole decimal number from 1 to max_copy_clients. Empty or null text skips strtol and
// leaves end null, which the check rejects; "8x" stops at the x and fails on *end; "0" and "33"
// fail the range. A number too big for long comes back as LONG_MAX and fails the range as well.
uint32_t parse_clients(const char *text)
{
    char *end = nullptr;
    long v = text && *text ? std::strtol(text, &end, 10) : 0;
    if (!end || *end || v < 1 || v > static_cast<long>(max_copy_clients))
        usage("invalid client number '%s'", text ? text : "");
    return static_cast<uint32_t>(v);
}

// Command block of the help: commands at 2, their sub-options at 5.
constexpr unsigned cmd = 2;
constexpr unsigned sub = 5;

// Both help blocks of this file end in a row of null pointers, so new rows go above it.
const help_line help_block_commands[] = {
    {0, "File information commands:", nullptr},
    {cmd, "-l, --ls[=<path>]", "list information about files in the directory. Current directory is default"},
    {cmd, "--stat <path>", "print information about file"},
    {cmd, "--df=[<path>]", "report file system space usage"},
    {0, "Move file command:", nullptr},
    {cmd, "--mv <old> --dst <new>", "move file from old path to new path. Current directory is default"},
    {0, "Remove file command:", nullptr},
    {cmd, "--rm <path>", "remove file. Current directory is default"},
    {0, "Copy file command:", nullptr},
    {cmd, "-p, --copy <src>", "copy src file to dst."},
    {sub, "-o, --dst <dst>", "set destination file. Source file name is default."},
    {sub, "--size <size>[K|M|G]", "copy at most specified number of bytes."},
    {sub, "--offset <offs>[K|M|G]", "start at specified offset."},
    {sub, "-c, --continue", "continue transfer at destination file size"},
    {sub, "--append", "append to destination file instead of overwriting it"},
    {sub, "--show-progress", "print progress indicators"},
    {sub, "--exclusive", "lock source file exclusively during copy"},
    {sub, "-N, --clients <num>", "number of cirro clients to use during file transfer (default=1, max=32)"},
    {0, "Directory commands:", nullptr},
    {cmd, "--mkdir <path>", "create directory"},
    {cmd, "--rmdir <path>", "remove directory"},
    {sub, "--recursive", "recursively remove subdirectories"},
    {0, nullptr, nullptr},
};

const help_line help_block_notes[] = {
    {0, "Corvane cloud storage options before --copy are applied to src, after to dst.", nullptr},
    {0, "Nimbus options are not supported by --copy command and will be ignored.", nullptr},
    {0, "", nullptr},
    {0, "Examples:", nullptr},
    {0, "1. Download file from skyhaven cloud:", nullptr},
    {0, "  $ vaultioctl --cirro skyhaven.example.com:443 --cert client.crt --copy /1/archive.vltx --dst archive.vltx "
        "--continue",
     nullptr},
    {0, "2. Upload file to skyhaven cloud:", nullptr},
    {0, "  $ vaultioctl --copy archive.vltx --cirro skyhaven.example.com:443 --cert client.crt --dst /1/archive.vltx "
        "--continue",
     nullptr},
    {0, "", nullptr},
    {0, "Truncate file command:", nullptr},
    {0, "  --trunc <path> --size <size>[K|M|G]  truncate file to the specified size", nullptr},
    {0, "", nullptr},
    {0, "Running without any command runs interactive mode.", nullptr},
    {0, "", nullptr},
    {0, "If Corvane cloud storage options are set, current directory is that storage root,", nullptr},
    {0, "otherwise current directory is current local one.", nullptr},
    {0, nullptr, nullptr},
};

}  // namespace

// Closed by nullptr because set_tool receives the array without a length.
const help_line *const vaultioctl_help_blocks[] = {help_block_commands, help_block_storage, help_block_logging,
                                                    help_block_notes, nullptr};

// The old text is freed before the new one is copied, so text must not point into *slot. Null text
// just empties the slot.
void set_text(char **slot, const char *text)
{
    vrx_free(*slot);
    *slot = text ? vrx_strdup(text) : nullptr;
}

// Resets the command and three of its texts. offset_text and the flags, such as append and
// recursive, are left as they are and so carry over from one prompt line to the next.
void clear_command()
{
    io.command = CMD_NONE;
    set_text(&io.path, nullptr);
    set_text(&io.dst_path, nullptr);
    set_text(&io.size_text, nullptr);
}

// The first match wins: a record with nimbus parameters is nimbus even if it would pass a later
// test as well, and local is what remains when no test holds.
storage_kind kind_of(const storage_options *r)
{
    if (r->nimbus_param_count)
        return storage_kind::nimbus;
    if (is_cirro_dir(r))
        return storage_kind::cirro;
    if (is_redadediz_dir(r))
        return storage_kind::redadediz;
    return storage_kind::local;
}

// Scans the options in one pass, then checks the combinations. The checks wait for the end of the
// scan because options may come in any order: --dst may stand before --mv, and --offset on either
// side of --continue.
void parse_options(int argc, char *argv[])
{
    reset_getopt();
    for (int c; (c = getopt_long(argc, argv, short_options, long_options().data(), nullptr)) != -1;) {
        switch (c) {
        case 'l': set_command(CMD_LS, optarg); break;
        case OPT_DF: set_command(CMD_DF, optarg); break;
        case OPT_STAT: set_command(CMD_STAT, optarg); break;
        case OPT_MV: set_command(CMD_MV, optarg); break;
        case OPT_RM: set_command(CMD_RM, optarg); break;
        case OPT_MKDIR: set_command(CMD_MKDIR, optarg); break;
        case OPT_RMDIR: set_command(CMD_RMDIR, optarg); break;
        case OPT_TRUNC: set_command(CMD_TRUNC, optarg); break;
        case 'p':
            set_command(CMD_PUT, optarg);
            // From here on storage options describe the destination. In "--cirro A --copy f
            // --cirro B --dst g", A goes to the source and B to the destination.
            io.current_record = &io.destination;
            break;
        // set_text replaces the earlier value, so the last --dst on the line counts; --size and
        // --offset work the same way.
        case 'o': set_text(&io.dst_path, optarg); break;
        case OPT_SIZE: set_text(&io.size_text, optarg); break;
        case OPT_OFFSET: set_text(&io.offset_text, optarg); break;
        case 'c': io.continue_copy = true; break;
        case OPT_APPEND: io.append = true; break;
        case OPT_SHOW_PROGRESS: io.show_progress = true; break;
        case OPT_EXCLUSIVE: io.exclusive = true; break;
        case OPT_RECURSIVE: io.recursive = true; break;
        case 'N': io.clients = parse_clients(optarg); break;
        case OPT_NOWRITE_EMULATE:
            // Wherever it stands, the option protects every side a command
            // can write: copies write the destination, the rest the source.
            io.source.nowrite_emulate = true;
            // Both flags are set together, so the local-storage check after the loop needs to test
            // just the source's flag.
            io.destination.nowrite_emulate = true;
            break;
        case OPT_NOSPACE_EMULATE:
            // Only a copy writes bytes, into its destination, wherever the
            // option stands; the directories the commands browse keep
            // their sub-directories, which the limit layer has none of.
            io.destination.nospace_limit = parse_size(optarg, "--nospace-emulate");
            break;
        default:
            // Both parsers are offered each code not handled above, plain words (code 1) included.
            // The storage parser writes to whichever record is current at this point of the scan.
            parse_global_options(c, optarg);
            parse_storage_options(io.current_record, c, optarg);
            break;
        }
    }
    // The copy's files go under the gate before the log file is checked and opened; in the other
    // order the check could not know that the log path names the copy's destination.
    protect_copy_files();
    open_log_file(check_log_file().why().c_str());
    // --continue takes its starting point from the size of the destination file, so a given offset
    // would contradict it.
    if (io.continue_copy && io.offset_text)
        usage("--continue and --offset options are mutually exclusive");
    if (io.continue_copy && io.append)
        usage("--continue and --append options are mutually exclusive");
    // A move has no default target, unlike a copy, which falls back to the source file name.
    if (io.command == CMD_MV && !io.dst_path)
        usage("Destination file is not specified");
    // Protection is emulated on local storage only: elsewhere the option
    // would promise what nothing keeps.
    if (io.source.nowrite_emulate && !(is_local_dir(&io.source) && is_local_dir(&io.destination)))
        usage("--nowrite-emulate is valid for local storage only");
    validate_options(&io.destination);
    validate_options(&io.source);
}
