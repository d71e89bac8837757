// Fatal exits: bugs and unrecoverable errors are logged, then abort.
#include "vrx_io.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void die(const char *what)
{
    // Shown on the terminal whatever the threshold, and kept in the log file.
    vrx_log(VRX_LOG_USER_ERR, "%s", what);
    vrx_log_terminate();
    abort();
}

}  // namespace

extern "C" void vrx_bug(const char *file, int line, const char *func)
{
    char msg[512];
    snprintf(msg, sizeof msg, "BUG at %s:%d (%s)", file ? file : "?", line, func ? func : "?");
    die(msg);
}

extern "C" void vrx_bug_at(const char *location)
{
    char msg[512];
    snprintf(msg, sizeof msg, "BUG at %s", location ? location : "?");
    die(msg);
}

extern "C" void vrx_fatal(const char *msg)
{
    char text[1024];
    snprintf(text, sizeof text, "FATAL: %s", msg ? msg : "?");
    die(text);
}
