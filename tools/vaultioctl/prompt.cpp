// vaultioctl's interactive prompt: lines read from standard input without
// blocking the event loop, split into words and run as commands.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "parse_args.h"
#include "tool_signals.h"
#include "vaultioctl.h"

namespace {

// A line must fit here together with its line feed: 262144 bytes, shown as 256 kB in the error
// message.
constexpr size_t line_buffer_size = 262144;

// One row of the prompt's table; a null help marks an alias, which the help output passes over.
struct prompt_command {
    const char *name;
    io_command command;
    int min_args, max_args;  // words after the command
    const char *help;
};

// quit shares its command with exit. run_line acts on exit and help before it compares word
// counts, so the limits in those rows are not applied.
const prompt_command commands[] = {
    {"cd", CMD_CD, 1, 1, "  cd <path>                   Change current directory to path\n"},
    {"ls", CMD_LS, 0, 1, "  ls [<path>]                 List information about files in the directory\n"},
    {"df", CMD_DF, 0, 1, "  df [<path>]                 Report file system space usage\n"},
    {"stat", CMD_STAT, 1, 1, "  stat <path>                 Print information about file\n"},
    {"mv", CMD_MV, 2, 2, "  mv <old_path> <new_path>    Move file from old_path to new_path\n"},
    {"rm", CMD_RM, 1, 1, "  rm <path>                   Remove file in the directory\n"},
    {"mkdir", CMD_MKDIR, 1, 1, "  mkdir <path>                Create directory\n"},
    {"rmdir", CMD_RMDIR, 1, 1, "  rmdir <path>                Remove directory\n"},
    {"get", CMD_GET, 1, 2,
     "  get <src> [dst]             Copy remote or local file src to local file dst.\n"
     "                              Source file name is default for destination file\n"},
    {"put", CMD_PUT, 1, 2,
     "  put <src> [dst]             Copy local file src to local or remote file dst.\n"
     "                              Source file name is default for destination file.\n"},
    {"trunc", CMD_TRUNC, 2, 2, "  trunc <path> <size>         Truncate file to the specified size\n"},
    {"exit", CMD_EXIT, 0, 64, "  {exit|quit}                 Stop interactive mode execution and quit\n"},
    {"quit", CMD_EXIT, 0, 64, nullptr},
    {"help", CMD_HELP, 0, 1, "  help [<cmd>]                Print help information\n"},
};

const prompt_command *find_command(const char *word)
{
    for (const prompt_command &c : commands)
        if (!std::strcmp(c.name, word))
            return &c;
    return nullptr;
}

// Sets the command's texts from the words after it.
void take_arguments(io_command command, int count, char **args)
{
    // run_line has checked the count against the table, so trunc can read args[1] without a test.
    // A single word after get or put leaves dst_path null, which stands for the source file name.
    io.command = command;
    switch (command) {
    case CMD_MV:
    case CMD_GET:
    case CMD_PUT:
        set_text(&io.path, args[0]);
        set_text(&io.dst_path, count > 1 ? args[1] : nullptr);
        break;
    case CMD_TRUNC:
        set_text(&io.path, args[0]);
        set_text(&io.size_text, args[1]);
        break;
    default: set_text(&io.path, count > 0 ? args[0] : nullptr); break;
    }
}

// Runs one line; false when it asks to leave.
bool run_line(const char *line)
{
    // Drops the previous line's texts first, so a blank or refused line leaves no old command
    // behind.
    clear_command();
    char *argv[parse_args_max];
    const int argc = parse_args(line, argv);
    // Frees the words on every return path below.
    struct words_guard {
        int argc;
        char **argv;
        ~words_guard() { free_args(argc, argv); }
    } guard{argc, argv};
    if (argc < 2)
        return true;  // a blank line
    const prompt_command *c = find_command(argv[1]);
    // The command word is argv[1] and its arguments start at argv[2]: "mv a b" gives argc 4 and
    // args 2.
    const int args = argc - 2;
    if (!c) {
        vrx_log(VRX_LOG_USER_ERR, "vaultioctl: Unknown command '%s'", argv[1]);
        print_command_help(CMD_NONE);
        return true;
    }
    if (c->command == CMD_EXIT)
        return false;
    if (c->command == CMD_HELP) {
        // An unknown name, or more than one word after help, prints the whole list.
        const prompt_command *named = args == 1 ? find_command(argv[2]) : nullptr;
        print_command_help(named ? named->command : CMD_NONE);
        return true;
    }
    if (args < c->min_args || args > c->max_args) {
        print_command_help(c->command);
        return true;
    }
    take_arguments(c->command, args, argv + 2);
    // The result is dropped, so a failed command does not end the prompt.
    run_cmd();
    return true;
}

}  // namespace

void print_command_help(io_command command)
{
    // If no row with help matches, control falls through to the full list.
    if (command != CMD_NONE) {
        for (const prompt_command &c : commands)
            if (c.command == command && c.help) {
                vrx_log(VRX_LOG_USER_OUT, "%s", c.help);
                return;
            }
    }
    std::string all = "Interactive mode commands:\n";
    for (const prompt_command &c : commands)
        if (c.help)
            all += c.help;
    vrx_log(VRX_LOG_USER_OUT, "%s", all.c_str());
}

// Runs one line per pass. Bytes read beyond that line stay at the front of the buffer for the next
// pass, so used must always match what is left there.
int interactive_loop()
{
    vrx_co_file *input = open_stdin();
    if (!input)
        return 0;
    std::unique_ptr<char[]> buffer(new char[line_buffer_size]);
    size_t used = 0;
    bool at_end = false;
    for (;;) {
        if (tool_signals_cancelled())
            break;
        if (io.prompt)
            std::printf("%s > ", io.prompt);
        else
            std::printf("> ");
        std::fflush(stdout);
        // Looks at leftover bytes before reading, so lines that arrived together run without
        // waiting for more input.
        char *lf = static_cast<char *>(std::memchr(buffer.get(), '\n', used));
        while (!lf && !at_end) {
            if (used == line_buffer_size) {
                vrx_log(VRX_LOG_USER_ERR, "vaultioctl: Command length must be not greater than %u kB",
                        static_cast<unsigned>(line_buffer_size / 1024));
                at_end = true;
                // With the buffer emptied and no line feed found, the loop ends below instead of
                // running a cut-off command.
                used = 0;
                break;
            }
            ssize_t n = vrx_co_file_read_ex(input, buffer.get() + used, line_buffer_size - used, 1);
            if (n <= 0) {
                if (n < 0 && !tool_signals_cancelled())
                    vrx_log(0, "vaultioctl: Failed to read standard input: %zd %s", n, vrx_strerror(static_cast<int>(-n)));
                // Bytes already buffered still run as a last line; the next pass then finds
                // nothing and leaves.
                at_end = true;
                break;
            }
            // Searches just the new bytes, since the earlier ones held no line feed. It must come
            // before used grows, as used marks where they start.
            lf = static_cast<char *>(std::memchr(buffer.get() + used, '\n', static_cast<size_t>(n)));
            used += static_cast<size_t>(n);
        }
        if (!lf && used == 0)
            break;
        // A last line without a line feed is still run.
        size_t length = lf ? static_cast<size_t>(lf - buffer.get()) : used;
        std::string line(buffer.get(), length);
        // Input with CRLF line ends would otherwise leave the carriage return in the last word.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The line feed is consumed with its line. For "ls\nrm a\n", used is 8, length 2 and
        // consumed 3; the 5 bytes of the second line move to the front.
        const size_t consumed = lf ? length + 1 : used;
        std::memmove(buffer.get(), buffer.get() + consumed, used - consumed);
        used -= consumed;
        if (!run_line(line.c_str()))
            break;
    }
    clear_command();
    vrx_co_file_close(input);
    return 0;
}
