// Runtime error codes: one fixed table, independent of Linux errno values.
#include "vrx_io.h"

#include <array>
#include <cerrno>
#include <string_view>

namespace {

// Turns error codes into fixed English messages and errno values into the runtime's own codes.
// Both lookups drop the sign, then scan a constant table in which the first matching row decides.
// Messages are sought in the runtime's table, then in the archive table, then in the range of
// analysis problems, and last among the two codes for cancelled and timed-out waits. Compile-time
// checks keep these codes from turning into exit status 0. Nothing here changes at run time, so
// threads need no lock to call either function.
struct ErrText {
    int code;
    const char *text;
};

constexpr ErrText kErrTable[] = {
    {VRX_EGENERIC, "operation failed"},
    {VRX_ENOMEM, "out of memory"},
    {VRX_EIO, "input/output error"},
    {VRX_EINTR, "interrupted"},
    {VRX_EAGAIN, "resource temporarily unavailable"},
    {VRX_EFAILED, "remote operation failed"},
    {VRX_EBADF, "bad file descriptor"},
    {VRX_ENOTFOUND, "nothing found"},
    {VRX_ENOSPC, "no space left"},
    {VRX_ENOTDIR, "not a directory"},
    {VRX_EISDIR, "is a directory"},
    {VRX_ENOTEMPTY, "directory not empty"},
    {VRX_EACCESS, "access denied"},
    {VRX_EBUSY, "resource busy"},
    {VRX_ENAMETOOLONG, "name too long"},
    {VRX_EPIPE, "broken pipe"},
    {VRX_EEXISTS, "already exists"},
    {VRX_ENETWORK, "network failure"},
    {VRX_ECANCELED, "cancelled"},
    {VRX_EMFILE, "too many open files"},
    {VRX_EFBIG, "file too large"},
    {VRX_ELOCK, "lock failed"},
    {VRX_ERANGE, "value out of range"},
    {VRX_EXDEV, "cross-device link"},
    {VRX_ELOOP, "too many symbolic links"},
    {VRX_ECONNRESET, "connection reset"},
    {VRX_ECONNREFUSED, "connection refused"},
    {VRX_ESIZE, "source size inconsistent"},
    {VRX_EINVAL, "invalid request or data"},
    {VRX_EROFS, "read-only"},
    {VRX_ENOTSUP, "not supported"},
    {VRX_ELIMIT, "limit reached"},
    {VRX_EROLLBACK, "rollback requested"},
    {VRX_EEXIST, "file exists"},
    {VRX_ECHANGED, "changed while closed"},
};

// The archive library's codes (its -5000 range, negated here) reach the
// same messages as ours: the tools print every failure through
// vrx_strerror, so each has its name here too.
constexpr ErrText kArchiveTable[] = {
    {5001, "not found"},
    {5002, "input/output error"},
    {5003, "short read or mismatch"},
    {5004, "write failure"},
    {5005, "read failure"},
    {5006, "nothing to compact"},
    {5007, "out of space"},
    {5008, "access denied"},
    {5009, "already exists"},
    {5010, "out of memory"},
    {5011, "read starts in a hole"},
    {5012, "cancelled"},
    {5013, "reopen needed"},
    {5014, "password required"},
    {5015, "operation not supported"},
    {5016, "timed out"},
    {5017, "resource busy"},
    {5018, "network failure"},
    {5019, "not a directory"},
    {5020, "is a directory"},
    {5021, "directory not empty"},
    {5022, "name too long"},
    {5023, "file too large"},
    {5024, "lock failed"},
    {5025, "limit reached"},
    {5026, "rollback requested"},
    {5027, "operation failed"},
    {5099, "invalid argument"},
    {5100, "inconsistency found"},
};

// The archive library's analysis problems: 6001 and 6003 to 6012.
constexpr int kProblemFirst = 6001;
constexpr int kProblemLast = 6012;
constexpr int kProblemGap = 6002;

// An exit status keeps the low 8 bits: 5001 gives 137, but 5120 would give 0. Codes of 0 or below
// are refused too, since the lookup compares positive values. N lets one function take both
// tables.
template <size_t N>
constexpr bool no_multiple_of_256(const ErrText (&table)[N])
{
    for (const auto &e : table)
        if (e.code <= 0 || e.code % 256 == 0)
            return false;
    return true;
}
static_assert(no_multiple_of_256(kErrTable) && no_multiple_of_256(kArchiveTable),
              "a failure code must never look like success to exit()");
// With the same quotient at both ends and a remainder at the first, no multiple of 256 lies
// between: 6001 and 6012 both give 23, with remainders 113 and 124.
static_assert(kProblemFirst / 256 == kProblemLast / 256 && kProblemFirst % 256 != 0);
// These two have no table row of their own, so they are checked by themselves.
static_assert(VRX_PRIM_CANCELED % 256 != 0 && VRX_PRIM_TIMEDOUT % 256 != 0);

struct ErrnoMap {
    int errnum;
    int code;
};

// Several errno values may share one code, so the way back is lost: ENFILE and EMFILE both become
// VRX_EMFILE. Linux gives EWOULDBLOCK the value of EAGAIN and ENOTSUP that of EOPNOTSUPP, so those
// need no rows.
constexpr ErrnoMap kErrnoMap[] = {
    {EPERM, VRX_EACCESS},        {ENOENT, VRX_ENOTFOUND},     {EINTR, VRX_EINTR},
    {EIO, VRX_EIO},              {ENXIO, VRX_ENOTFOUND},      {E2BIG, VRX_EINVAL},
    {EBADF, VRX_EBADF},          {EAGAIN, VRX_EAGAIN},        {ENOMEM, VRX_ENOMEM},
    {EACCES, VRX_EACCESS},       {EFAULT, VRX_EINVAL},        {EBUSY, VRX_EBUSY},
    {EEXIST, VRX_EEXIST},        {EXDEV, VRX_EXDEV},          {ENODEV, VRX_ENOTFOUND},
    {ENOTDIR, VRX_ENOTDIR},      {EISDIR, VRX_EISDIR},        {EINVAL, VRX_EINVAL},
    {ENFILE, VRX_EMFILE},        {EMFILE, VRX_EMFILE},        {EFBIG, VRX_EFBIG},
    {ENOSPC, VRX_ENOSPC},        {ESPIPE, VRX_EINVAL},        {EROFS, VRX_EROFS},
    {EPIPE, VRX_EPIPE},          {ERANGE, VRX_ERANGE},        {EDEADLK, VRX_ELOCK},
    {ENAMETOOLONG, VRX_ENAMETOOLONG}, {ENOLCK, VRX_ELOCK},    {ENOSYS, VRX_ENOTSUP},
    {ENOTEMPTY, VRX_ENOTEMPTY},  {ELOOP, VRX_ELOOP},          {ENODATA, VRX_ENOTFOUND},
    {EOVERFLOW, VRX_ERANGE},     {EDQUOT, VRX_ENOSPC},        {EOPNOTSUPP, VRX_ENOTSUP},
    {ECONNRESET, VRX_ECONNRESET}, {ECONNREFUSED, VRX_ECONNREFUSED}, {ENETDOWN, VRX_ENETWORK},
    {ENETUNREACH, VRX_ENETWORK}, {EHOSTUNREACH, VRX_ENETWORK}, {ECONNABORTED, VRX_ENETWORK},
    {ENOTCONN, VRX_ENETWORK},    {ETIMEDOUT, VRX_EACCESS},    {ECANCELED, VRX_ECANCELED},
    {ETXTBSY, VRX_EBUSY},
};

}  // namespace

// The result is a string constant, never null: callers may keep it as long as they like and must
// not free it.
extern "C" const char *vrx_strerror(int code)
{
    // Callers may pass either sign: -5008 and 5008 are both looked up as 5008.
    if (code < 0)
        code = -code;
    if (code == 0)
        return "success";
    for (const auto &e : kErrTable)
        if (e.code == code)
            return e.text;
    for (const auto &e : kArchiveTable)
        if (e.code == code)
            return e.text;
    // 6005 gets this text, while 6002 is passed over and falls through to the tests below.
    if (code >= kProblemFirst && code <= kProblemLast && code != kProblemGap)
        return "analysis found a problem";
    if (code == VRX_PRIM_CANCELED)
        return "cancelled";
    if (code == VRX_PRIM_TIMEDOUT)
        return "timed out";
    return "unknown error";
}

extern "C" int vrx_errno_to_err(int errnum)
{
    if (errnum < 0)
        errnum = -errnum;
    if (errnum == 0)
        return 0;
    for (const auto &m : kErrnoMap)
        if (m.errnum == errnum)
            return m.code;
    // An errno without a row still gives a failure code, so it can't be taken for success.
    return VRX_EGENERIC;
}
