// The gate asked about a file in a folder held open: through the folder's
// descriptor, so that a folder swapped since it was opened is not judged
// in its place.
#include "rewrite_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "page_probe.h"
#include "vrx_io.h"

namespace output_gate {

namespace {

// A name that reaches name through the descriptor dirfd itself, where the
// process's file table can be named; path otherwise.
std::string through_folder(int dirfd, const char *name, const char *path)
{
    const std::string folder = "/proc/self/fd/" + std::to_string(dirfd);
    struct stat held, named;
    if (fstat(dirfd, &held) == 0 && stat(folder.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
        return folder + "/" + name;
    return path;
}

int answer(const verdict &v, char *why, size_t why_size)
{
    if (v.passed())
        return 0;
    std::snprintf(why, why_size, "%s", v.why().c_str());
    return -(v.type_error() ? v.type_error() : EINVAL);
}

}  // namespace

verdict check_rewrite(int dirfd, const char *name, const char *path, const std::string &except)
{
    verdict v = check(through_folder(dirfd, name, path).c_str(), kind::renamed, except);
    if (v.passed() && page_probe::name_holds_archive_pages(dirfd, name, false))
        v.refuse(page_probe::holds_pages);
    if (v.passed())
        v.refuse(archive_beside(dirfd, name, path));
    return v;
}

int log_rotation_check(int dirfd, const char *name, const char *path, char *why, size_t why_size)
{
    // At its own name is the log itself, renamed away before a new file is
    // made there: what may have changed since the start is an archive made
    // beside it that takes the name.
    if (is_log_name(dirfd, name)) {
        const std::string beside = archive_beside(dirfd, name, path);
        std::snprintf(why, why_size, "%s", beside.c_str());
        return beside.empty() ? 0 : -EINVAL;
    }
    return answer(check_rewrite(dirfd, name, path, "the log"), why, why_size);
}

int metrics_file_check(int dirfd, const char *name, const char *path, char *why, size_t why_size)
{
    return answer(check_rewrite(dirfd, name, path, "the metrics file"), why, why_size);
}

void say_unchecked(const char *tool, const char *library, const char *call, const char *what)
{
    static std::mutex mu;
    static std::set<std::string> said;
    {
        std::lock_guard lk(mu);
        if (!said.insert(call).second)
            return;
    }
    vrx_log(1, "%s: the %s library has no %s: %s", tool, library, call, what);
}

}  // namespace output_gate
