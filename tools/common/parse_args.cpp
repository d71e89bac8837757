// Splitting of script and prompt lines, standard input, signal re-raise.
#include "parse_args.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace {
char empty_arg[1];
}

int parse_args(const char *line, char *argv[])
{
    int argc = 1;
    argv[0] = empty_arg;
    std::string_view text(line ? line : "");
    std::string word;
    word.reserve(text.size());

    bool quoted = false;
    bool in_word = false;
    size_t backslashes = 0;
    bool prev_literal_quote = false;  // the previous character produced a literal quote

    auto store = [&] {
        argv[argc++] = vrx_strndup(word.data(), word.size());
        word.clear();
        in_word = false;
        quoted = false;
        backslashes = 0;
    };

    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        bool literal_quote = false;
        if (!quoted && (c == ' ' || c == '\t')) {
            if (in_word) {
                store();
                if (argc == parse_args_max)
                    return argc;
            }
            prev_literal_quote = false;
            continue;
        }
        in_word = true;
        if (c == '\\') {
            word.push_back(c);
            ++backslashes;
        } else if (c != '"') {
            word.push_back(c);
            backslashes = 0;
        } else if (backslashes) {
            if (backslashes % 2 == 0) {
                word.resize(word.size() - backslashes / 2);
                quoted = !quoted;
            } else {
                word.resize(word.size() - (backslashes + 1) / 2);
                word.push_back('"');
                literal_quote = true;
            }
            backslashes = 0;
        } else if (!quoted && i > 0 && text[i - 1] == '"' && !prev_literal_quote) {
            // "" right after a quoted part: one literal quote, quoting stays off.
            word.push_back('"');
            literal_quote = true;
        } else {
            quoted = !quoted;
        }
        prev_literal_quote = literal_quote;
    }
    if (in_word)
        store();
    return argc;
}

void free_args(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i)
        vrx_free(argv[i]);
}

vrx_co_file *open_stdin()
{
    struct stat st;
    if (fstat(0, &st) < 0) {
        vrx_log_syserror(0, errno, "fstat");
        return nullptr;
    }
    if (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // The loop waits for readiness: no worker thread needed.
        int fd = dup(0);
        if (fd < 0) {
            vrx_log_syserror(0, errno, "dup");
            return nullptr;
        }
        vrx_co_file *f = vrx_co_file_alloc_socket(fd);
        if (!f)
            close(fd);
        return f;
    }
    auto *f = static_cast<vrx_co_file *>(vrx_zmalloc(sizeof(vrx_co_file)));
    f->fd = 0;
    f->ops.read = stdin_read;
    f->ops.close = stdin_close;
    return f;
}

ssize_t stdin_read(vrx_co_file *file, void *buffer, size_t size)
{
    // Regular files and block devices block in read: do it on a worker.
    vrx_thread *self = __vrx_thread_tls;
    if (!self || vrx_co_migrate_to_thread(self->pool) < 0) {
        errno = EIO;
        return -1;
    }
    ssize_t n;
    do
        n = read(file->fd, buffer, size);
    while (n < 0 && errno == EINTR);
    int saved = errno;
    vrx_co_migrate_from_thread();
    errno = saved;
    return n < 0 ? -1 : n;
}

int stdin_close(vrx_co_file *file)
{
    vrx_free(file);  // descriptor 0 stays open
    return 0;
}

void signal_rethrow(int signo)
{
    if (!signo)
        return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    signal(signo, SIG_DFL);
    kill(getpid(), signo);
}
