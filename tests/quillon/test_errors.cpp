// Error records, archive codes and their mapping from runtime codes.
#include "quillon.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>

namespace {

// Checks how failures are recorded and numbered. An ar_error keeps the first failure stored in it
// until ar_error_fini or a move empties it, while a later failing call still returns its own code.
// The ArError tests drive that record directly and through failing opens; the ArCodes tests check
// the mapping and the names of codes. The helper formats a record in one fixed form, so tests can
// compare it as a string.
std::string printed(const ar_error &e)
{
    char buf[256];
    snprintf(buf, sizeof buf, "(%s err %d %s)", e.origin, e.code, e.text);
    return buf;
}

TEST(ArError, FilledOnceAndPrinted)
{
    ar_error e{};
    EXPECT_EQ(ar_error_set(&e, -8, AR_ERROR_KIND_ARCHIVE, "open", "/a", "%s", "first"), -8);
    // The record is already filled: the call still returns its own -13, but the text printed below
    // stays that of the -8 error.
    EXPECT_EQ(ar_error_set(&e, -13, AR_ERROR_KIND_ARCHIVE, "write", "/b", "%s", "second"), -13);
    EXPECT_EQ(ar_io_convert_sys_err(-EIO, "pread", "/c", &e), -VRX_EIO);
    EXPECT_EQ(printed(e), "(open err -8 first)");
    EXPECT_STREQ(e.subject, "/a");
    ar_error_fini(&e);
    // Fini leaves an empty record that can be filled again; a null one is accepted.
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.text, nullptr);
    ar_error_fini(nullptr);
}

TEST(ArError, MissingPathGivesNotFoundFromOpen)
{
    vault_test::TempDir dir;
    std::string path = dir / "missing";
    ar_io_file *f = nullptr;
    ar_error e{};
    EXPECT_EQ(ar_io_open_local_file(path.c_str(), O_RDONLY, 0, &f, &e), -VRX_ENOTFOUND);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(e.code, -8);
    EXPECT_STREQ(e.origin, "open");
    EXPECT_EQ(std::string(e.subject), path);
    EXPECT_NE(e.text, nullptr);
    ar_error_fini(&e);

    ar_io_dir *d = nullptr;
    EXPECT_EQ(ar_io_open_local_dir(path.c_str(), nullptr, &d, &e), -8);
    EXPECT_STREQ(e.origin, "open");
    ar_error_fini(&e);
    // Without a record the code alone comes back.
    EXPECT_EQ(ar_io_open_local_dir(path.c_str(), nullptr, &d, nullptr), -8);
}

TEST(ArError, ConvertSysErr)
{
    // Several errno values may share one code, as -EACCES and -EPERM both give -13. Zero is no
    // failure: it returns 0 and leaves the code in the record at 0, so origin and subject are
    // checked only for nonzero codes.
    struct {
        int neg_errno;
        int code;
    } cases[] = {
        {-EACCES, -13}, {-EPERM, -13}, {-ENOENT, -8}, {-EEXIST, -70}, {-EINVAL, -30}, {-ENOSPC, -9},
        {-EOPNOTSUPP, -38}, {0, 0},
    };
    for (const auto &c : cases) {
        ar_error e{};
        EXPECT_EQ(ar_io_convert_sys_err(c.neg_errno, "op", "/p", &e), c.code) << c.neg_errno;
        EXPECT_EQ(e.code, c.code);
        if (c.code) {
            EXPECT_STREQ(e.origin, "op");
            EXPECT_STREQ(e.subject, "/p");
            EXPECT_EQ(e.kind, AR_ERROR_KIND_SYS);
        }
        ar_error_fini(&e);
    }
    EXPECT_EQ(ar_io_convert_sys_err(-EACCES, "op", nullptr, nullptr), -13);
}

TEST(ArError, MoveKeepsTheFirstError)
{
    ar_error a{}, b{}, c{};
    ar_error_set(&a, -8, AR_ERROR_KIND_ARCHIVE, "one", "x", "%s", "first");
    ar_error_move(&b, &a);  // into an empty record
    // The move hands the text over and empties the source, so b is now the one to release it.
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.text, nullptr);
    EXPECT_EQ(printed(b), "(one err -8 first)");

    ar_error_set(&c, -13, AR_ERROR_KIND_ARCHIVE, "two", "y", "%s", "second");
    ar_error_move(&b, &c);  // into a filled one: released, not overwritten
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(printed(b), "(one err -8 first)");

    ar_error_move(nullptr, &b);  // no destination: released
    EXPECT_EQ(b.code, 0);
    EXPECT_EQ(b.text, nullptr);
}

TEST(ArCodes, VrxErrorAcceptsBothSigns)
{
    // The mapping is many to one: 19 and 125 both give AR_ECANCELED, 17 and 70 both give
    // AR_EEXIST. A number without a code of its own, such as 999, becomes AR_EIO, so it still
    // counts as a failure.
    struct {
        int vrx;
        int ar;
    } cases[] = {
        {30, AR_EINVAL}, {8, AR_ENOTFOUND}, {13, AR_EACCESS}, {19, AR_ECANCELED}, {125, AR_ECANCELED},
        {110, AR_ETIMEDOUT}, {70, AR_EEXIST}, {17, AR_EEXIST}, {3, AR_EIO}, {999, AR_EIO},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ar_vrx_error(c.vrx), c.ar) << c.vrx;
        EXPECT_EQ(ar_vrx_error(-c.vrx), c.ar) << -c.vrx;
    }
    EXPECT_EQ(ar_vrx_error(0), 0);
    // Archive codes pass through unchanged.
    for (int code : {int(AR_ENOTFOUND), int(AR_EREOPEN), int(AR_EINCONSISTENT), -6001, -6012})
        EXPECT_EQ(ar_vrx_error(code), code);
}

// A process exit status keeps only the low eight bits, so a code such as -256 or -512 would reach
// the shell as 0, which means success. The first loop requires the multiples of 256 down to -6912
// to have no name; the second checks what the two mapping functions return.
TEST(ArCodes, NoFailureExitsWithStatusZero)
{
    for (int code = -7000; code < 0; code++) {
        if (code % 256 == 0) {
            EXPECT_STREQ(ar_strerror(code), "unknown error") << "code " << code << " would exit with status 0";
        }
    }
    for (int vrx = 1; vrx < 300; vrx++) {
        int ar = ar_vrx_error(vrx);
        EXPECT_LT(ar, 0);
        // In C++ the remainder of a negative number is zero or negative, so comparing with 0 works
        // for both signs.
        EXPECT_NE(ar % 256, 0) << vrx;
        EXPECT_NE(vrx_errno_to_err(vrx) % 256, 0) << vrx;
    }
    // The mask gives the status that a parent process would see: the low byte in two's complement,
    // so -8 would become 248.
    EXPECT_EQ(AR_ECANCELED & 0xFF, 108);
    EXPECT_EQ(AR_ENOTFOUND & 0xFF, 119);
    EXPECT_EQ(AR_EINVAL & 0xFF, 21);
    EXPECT_EQ(AR_EINCONSISTENT & 0xFF, 20);
}

TEST(ArCodes, TextsAndIoClass)
{
    EXPECT_STREQ(ar_strerror(0), "success");
    EXPECT_STREQ(ar_strerror(AR_ENOTFOUND), "not found");
    EXPECT_STREQ(ar_strerror(AR_EHOLE), "read starts in a hole");
    EXPECT_STREQ(ar_strerror(-70), "file exists");
    EXPECT_STREQ(ar_strerror(-6004), "analysis found a problem");
    EXPECT_TRUE(ar_error_is_io(AR_EIO));
    EXPECT_TRUE(ar_error_is_io(AR_ENOTFOUND));
    EXPECT_TRUE(ar_error_is_io(-13));
    EXPECT_FALSE(ar_error_is_io(0));
    EXPECT_FALSE(ar_error_is_io(AR_EINVAL));
    EXPECT_FALSE(ar_error_is_io(AR_ECANCELED));
    EXPECT_FALSE(ar_error_is_io(-6004));
}

// The tools print every failure, archive codes included, with vrx_strerror:
// no code the library defines may show there as unknown.
TEST(ArCodes, EveryCodeHasItsNameInTheRuntimeTable)
{
    const struct {
        int code;
        const char *text;
    } header[] = {
        {AR_ENOTFOUND, "not found"},
        {AR_EIO, "input/output error"},
        {AR_EMISMATCH, "short read or mismatch"},
        {AR_EWRITE, "write failure"},
        {AR_EREAD, "read failure"},
        {AR_ENOCOMPACT, "nothing to compact"},
        {AR_ENOSPC, "out of space"},
        {AR_EACCESS, "access denied"},
        {AR_EEXIST, "already exists"},
        {AR_ENOMEM, "out of memory"},
        {AR_EHOLE, "read starts in a hole"},
        {AR_ECANCELED, "cancelled"},
        {AR_EREOPEN, "reopen needed"},
        {AR_EPASSWORD, "password required"},
        {AR_ENOTSUP, "operation not supported"},
        {AR_ETIMEDOUT, "timed out"},
        {AR_EBUSY, "resource busy"},
        {AR_ENETWORK, "network failure"},
        {AR_ENOTDIR, "not a directory"},
        {AR_EISDIR, "is a directory"},
        {AR_ENOTEMPTY, "directory not empty"},
        {AR_ENAMETOOLONG, "name too long"},
        {AR_EFBIG, "file too large"},
        {AR_ELOCK, "lock failed"},
        {AR_ELIMIT, "limit reached"},
        {AR_EROLLBACK, "rollback requested"},
        {AR_EFAILED, "operation failed"},
        {AR_EINVAL, "invalid argument"},
        {AR_EINCONSISTENT, "inconsistency found"},
    };
    for (const auto &c : header) {
        EXPECT_STREQ(vrx_strerror(c.code), c.text) << c.code;
        EXPECT_STREQ(vrx_strerror(-c.code), c.text) << c.code;
        EXPECT_STREQ(ar_strerror(c.code), c.text) << c.code;
    }
    // The loop counts upwards, so AR_EPROBLEM_FIRST has to be the lower number, or nothing would
    // be checked.
    for (int code = AR_EPROBLEM_FIRST; code <= AR_EPROBLEM_LAST; code++)
        if (code != -6002) {
            EXPECT_STREQ(vrx_strerror(code), "analysis found a problem") << code;
        }
    // Whatever the library takes for one of its own codes has a name.
    for (int code = -7000; code < -1000; code++)
        if (ar_vrx_error(code) == code) {
            EXPECT_STRNE(vrx_strerror(code), "unknown error") << code;
        }
    // Since -6002 has no name, the loop above passes only if ar_vrx_error turns it into another
    // code.
    EXPECT_STREQ(vrx_strerror(-6002), "unknown error");
}

}  // namespace
