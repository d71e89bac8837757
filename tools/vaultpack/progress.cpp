// Progress of the copy: a log line per report, and the percentage on
// standard error (overwriting itself on a terminal).
#include <unistd.h>

#include <cstdio>

#include "vaultpack.h"

namespace {

ar_progress block;

void progress_cb(ar_progress *p)
{
    char text[16];
    std::snprintf(text, sizeof text, "%3u.%u%%", p->per_mille / 10, p->per_mille % 10);
    if (__vrx_log_level > 1) {
        vrx_log(2, "read:%20llu, written:%20llu, %s", static_cast<unsigned long long>(p->read),
                static_cast<unsigned long long>(p->written), text);
        if (!options.log_to_file)
            return;
    }
    static const bool terminal = isatty(STDERR_FILENO);
    if (terminal) {
        std::fprintf(stderr, "%s\r", text);
        std::fflush(stderr);
    } else {
        std::fprintf(stderr, "%s\n", text);
    }
}

}  // namespace

ar_progress *progress_setup(uint64_t total)
{
    if (options.quiet)
        return nullptr;
    block = ar_progress{};
    block.callback = progress_cb;
    block.total = total;
    return &block;
}
