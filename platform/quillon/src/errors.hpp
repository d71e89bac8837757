// Error reports of the storage code.
#pragma once

#include <cerrno>
#include <string_view>

#include "ar_io.h"

namespace quillon {

// -errno of the last failed system call.
inline int neg_errno()
{
    return errno ? -errno : -EIO;
}

// Fills err (when empty) with a runtime code; returns -code.
int fail(ar_error *err, int vrx_code, const char *origin, std::string_view subject, const char *fmt, ...)
    VRX_PRINTF(5, 6);

// A copy of s from the tracked allocator.
char *dup_text(std::string_view s);

}  // namespace quillon
