// Filling an error-detail record (ar_error) the way the archive library's
// ar_error_fini releases it: text and subject in the runtime's tracked
// allocator, origin a static text.
#ifndef VAULT_ERROR_RECORD_H
#define VAULT_ERROR_RECORD_H

#include "ar_io.h"

// Fills e (when not NULL and empty, and code is not 0) with copies of
// subject and the formatted text; returns code unchanged.
int error_record_fill(ar_error *e, int code, int kind, const char *origin, const char *subject, const char *fmt,
                      ...) VRX_PRINTF(6, 7);

#endif
