// Error-detail records and the archive code table.
#include "errors.hpp"

#include <cstdarg>
#include <cstring>

namespace {

// The codes' texts are the runtime's (vrx_strerror knows our range).
struct ArCode {
    // Negative for every row: the static check below rejects zero and positive values, so lookups
    // negate a positive code first.
    int code;
    bool io;  // comes from the storage rather than from archive logic
};

// Searched from the top by find_ar. A new code at or below -1000 and outside the AR_EPROBLEM range
// needs a row here, or ar_strerror calls it unknown.
constexpr ArCode kArCodes[] = {
    {AR_ENOTFOUND, true},
    {AR_EIO, true},
    {AR_EMISMATCH, false},
    {AR_EWRITE, true},
    {AR_EREAD, true},
    {AR_ENOCOMPACT, false},
    {AR_ENOSPC, true},
    {AR_EACCESS, true},
    {AR_EEXIST, true},
    {AR_ENOMEM, false},
    {AR_EHOLE, false},
    {AR_ECANCELED, false},
    {AR_EREOPEN, false},
    {AR_EPASSWORD, false},
    {AR_ENOTSUP, true},
    {AR_ETIMEDOUT, true},
    {AR_EBUSY, true},
    {AR_ENETWORK, true},
    {AR_ENOTDIR, true},
    {AR_EISDIR, true},
    {AR_ENOTEMPTY, true},
    {AR_ENAMETOOLONG, true},
    {AR_EFBIG, true},
    {AR_ELOCK, true},
    {AR_ELIMIT, true},
    {AR_EROLLBACK, true},
    {AR_EFAILED, true},
    {AR_EINVAL, false},
    {AR_EINCONSISTENT, false},
};

// Runtime code (positive) -> archive code.
struct VrxMap {
    int vrx;
    int ar;
};

// Several runtime codes share a target, such as VRX_EAGAIN and VRX_EBUSY, which both give
// AR_EBUSY, so the mapping cannot be undone.
constexpr VrxMap kVrxMap[] = {
    {VRX_EGENERIC, AR_EFAILED},       {VRX_ENOMEM, AR_ENOMEM},
    {VRX_EIO, AR_EIO},                {VRX_EINTR, AR_EFAILED},
    {VRX_EAGAIN, AR_EBUSY},           {VRX_EFAILED, AR_EFAILED},
    {VRX_EBADF, AR_EINVAL},           {VRX_ENOTFOUND, AR_ENOTFOUND},
    {VRX_ENOSPC, AR_ENOSPC},          {VRX_ENOTDIR, AR_ENOTDIR},
    {VRX_EISDIR, AR_EISDIR},          {VRX_ENOTEMPTY, AR_ENOTEMPTY},
    {VRX_EACCESS, AR_EACCESS},        {VRX_EBUSY, AR_EBUSY},
    {VRX_ENAMETOOLONG, AR_ENAMETOOLONG}, {VRX_EPIPE, AR_ENETWORK},
    {VRX_EEXISTS, AR_EEXIST},         {VRX_ENETWORK, AR_ENETWORK},
    {VRX_ECANCELED, AR_ECANCELED},    {VRX_EMFILE, AR_ELIMIT},
    {VRX_EFBIG, AR_EFBIG},            {VRX_ELOCK, AR_ELOCK},
    {VRX_ERANGE, AR_EINVAL},          {VRX_EXDEV, AR_ENOTSUP},
    {VRX_ELOOP, AR_EINVAL},           {VRX_ECONNRESET, AR_ENETWORK},
    {VRX_ECONNREFUSED, AR_ENETWORK},  {VRX_ESIZE, AR_EMISMATCH},
    {VRX_EINVAL, AR_EINVAL},          {VRX_EROFS, AR_EACCESS},
    {VRX_ENOTSUP, AR_ENOTSUP},        {VRX_ELIMIT, AR_ELIMIT},
    {VRX_EROLLBACK, AR_EROLLBACK},    {VRX_EEXIST, AR_EEXIST},
    {VRX_ECHANGED, AR_EREOPEN},       {VRX_PRIM_CANCELED, AR_ECANCELED},
    {VRX_PRIM_TIMEDOUT, AR_ETIMEDOUT},
};

// An exit status keeps the low eight bits of a code, so a multiple of 256 would read as success:
// -1024 leaves status 0, while -1025 leaves 255.
constexpr bool codes_are_safe_exit_statuses()
{
    for (const auto &c : kArCodes)
        if (c.code >= 0 || c.code % 256 == 0)
            return false;
    // The walk goes upwards, so AR_EPROBLEM_FIRST has to be the lower (more negative) end; swapped
    // bounds would check nothing.
    for (int c = AR_EPROBLEM_FIRST; c <= AR_EPROBLEM_LAST; c++)
        if (c % 256 == 0)
            return false;
    for (const auto &m : kVrxMap)
        if (m.ar % 256 == 0)
            return false;
    return true;
}
static_assert(codes_are_safe_exit_statuses(), "a failure must never exit with status 0");

const ArCode *find_ar(int code)
{
    for (const auto &c : kArCodes)
        if (c.code == code)
            return &c;
    return nullptr;
}

// Both ends of the range count, with -6002 cut out of it; that value passes as an archive code
// only if kArCodes lists it.
bool is_problem_code(int code)
{
    return code >= AR_EPROBLEM_FIRST && code <= AR_EPROBLEM_LAST && code != -6002;
}

}  // namespace

namespace quillon {

char *dup_text(std::string_view s)
{
    return vrx_strndup(s.data(), s.size());
}

int fail(ar_error *err, int vrx_code, const char *origin, std::string_view subject, const char *fmt, ...)
{
    // The first report wins: an error already in err stays, yet the caller still gets its own code
    // back, also when err is null.
    if (err && err->code == 0) {
        va_list ap;
        va_start(ap, fmt);
        err->text = vrx_vasprintf(fmt, ap);
        va_end(ap);
        err->code = -vrx_code;
        err->kind = AR_ERROR_KIND_ARCHIVE;
        // Copied by length, since a string_view need not end in a null byte. The origin below is
        // kept as a bare pointer and must outlive the record, as a literal does.
        err->subject = dup_text(subject);
        err->origin = origin;
    }
    return -vrx_code;
}

}  // namespace quillon

extern "C" {

void ar_error_init(ar_error *e)
{
    if (e)
        *e = ar_error{};
}

void ar_error_fini(ar_error *e)
{
    if (!e)
        return;
    // Text and subject belong to the record; origin is borrowed and is not freed. The reset that
    // follows makes a second call harmless.
    vrx_free(e->text);
    vrx_free(e->subject);
    *e = ar_error{};
}

void ar_error_move(ar_error *dst, ar_error *src)
{
    if (!src || src == dst)
        return;
    // Ownership of the strings moves with the struct copy, so the source is reset instead of
    // freed; freeing it would leave the destination with dangling pointers.
    if (dst && dst->code == 0) {
        *dst = *src;
        *src = ar_error{};
        return;
    }
    // The destination keeps its first error; the newer one is dropped.
    ar_error_fini(src);
}

int ar_error_set(ar_error *e, int code, int kind, const char *origin, const char *subject, const char *fmt, ...)
{
    // The code comes back in every case, so a caller can report and return in one statement.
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

bool ar_error_is_io(int code)
{
    if (code >= 0)
        return false;
    // The table decides first; the numeric test below is reached by codes without a row, so -5
    // would count as storage if unlisted and -1000 would not.
    if (const ArCode *c = find_ar(code))
        return c->io;
    // Plain runtime codes are storage failures that were not converted.
    return code > -1000;
}

int ar_vrx_error(int code)
{
    if (code == 0)
        return 0;
    // Either sign is accepted. Archive codes are recognised before the runtime table is tried,
    // which makes a second conversion harmless.
    int mag = code < 0 ? -code : code;
    if (find_ar(-mag) || is_problem_code(-mag))
        return -mag;  // already an archive code
    for (const auto &m : kVrxMap)
        if (m.vrx == mag)
            return m.ar;
    // A code that neither table knows still has to be a failure, so it becomes a plain I/O error.
    return AR_EIO;
}

const char *ar_strerror(int code)
{
    if (code == 0)
        return "success";
    int neg = code < 0 ? code : -code;
    if (find_ar(neg) || is_problem_code(neg) || neg > -1000)
        return vrx_strerror(-neg);
    return "unknown error";
}

int ar_io_convert_sys_err(int neg_errno, const char *op, const char *path, ar_error *e)
{
    if (neg_errno == 0)
        return 0;
    int errnum = neg_errno < 0 ? -neg_errno : neg_errno;
    // The code is worked out before e is looked at, so callers without an error record get it too.
    int code = -vrx_errno_to_err(errnum);
    if (e && e->code == 0) {
        char buf[128];
        // This strerror_r returns the text, which may lie outside buf, so the returned pointer is
        // used and not the buffer.
        const char *text = strerror_r(errnum, buf, sizeof buf);
        ar_error_set(e, code, AR_ERROR_KIND_SYS, op, path, "%s", text);
    }
    return code;
}

}  // extern "C"
