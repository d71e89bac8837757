// Progress of long archive-library calls: one block for the whole process,
// printed as a percentage on standard error and, at the info level, as a
// log line with the byte counts.
#include <unistd.h>

#include <cstdio>

#include "progress.h"
#include "vaultctl.h"

namespace {

ar_progress block;

}  // namespace

void progress_cb(ar_progress *p)
{
    char text[16];
    std::snprintf(text, sizeof text, "%3u.%u%%", p->per_mille / 10, p->per_mille % 10);
    if (__vrx_log_level > 1) {
        vrx_log(2, "vaultctl: read:%20llu, written:%20llu, %s", static_cast<unsigned long long>(p->read),
                static_cast<unsigned long long>(p->written), text);
        // Without a log file that line went to standard error already.
        if (!log_to_file)
            return;
    }
    if (isatty(STDERR_FILENO)) {
        std::fprintf(stderr, "%s\r", text);
        std::fflush(stderr);
    } else {
        std::fprintf(stderr, "%s\n", text);
    }
}

ar_progress *setup_progress()
{
    if (common_options.quiet)
        return nullptr;
    block = ar_progress{};
    block.callback = progress_cb;
    return &block;
}
