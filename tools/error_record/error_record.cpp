/*
 * Records a failure's details and passes its code through, so one return statement can do both.
 */
#include "error_record.h"

#include <cstdarg>

int error_record_fill(ar_error *e, int code, int kind, const char *origin, const char *subject, const char *fmt, ...)
{
    // The first error stays: filling again would leak its text and subject.
    if (!e || e->code != 0 || code == 0)
        return code;
    va_list ap;
    va_start(ap, fmt);
    e->text = vrx_vasprintf(fmt, ap);
    va_end(ap);
    e->code = code;
    e->kind = kind;
    e->subject = subject ? vrx_strdup(subject) : nullptr;
    e->origin = origin;
    return code;
}
