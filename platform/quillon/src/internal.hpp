// Shared helpers of the archive library's storage code.
#pragma once

#include "ar_io.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quillon {

// Runs blocking work in the job pool of the object's owner thread when the
// caller is a loop coroutine, in place otherwise.  fn returns 0, a count or
// -errno (errno does not survive the hop between threads).
template <class F>
int run_blocking(vrx_thread *owner, F &&fn)
{
    auto trampoline = [](void *arg) -> int { return (*static_cast<std::remove_reference_t<F> *>(arg))(); };
    return vrx_co_filejob(owner ? owner->pool : nullptr, trampoline, &fn);
}

// -errno of the last failed system call.
inline int neg_errno()
{
    return errno ? -errno : -EIO;
}

// Fills err (when empty) with a runtime code; returns -code.
int fail(ar_error *err, int vrx_code, const char *origin, std::string_view subject, const char *fmt, ...)
    VRX_PRINTF(5, 6);

// ar_io_stat from a struct stat.
void fill_stat(ar_io_stat *out, const struct stat &st);

// A copy of s from the tracked allocator.
char *dup_text(std::string_view s);

// A name that may be used as one entry of a flat namespace: not empty, not
// "." or "..", no "/".
bool is_plain_name(std::string_view name);

// Process-wide I/O counters reported by the dumps.
struct IoCounters {
    uint64_t reads, read_bytes, writes, write_bytes, opens, open_files;
};
void count_read(uint64_t bytes);
void count_write(uint64_t bytes);
void count_open(int delta);
IoCounters io_counters();
bool unsafe_locks_allowed();

// Local file over an open descriptor, used by the object-storage backend.
// Takes the descriptor; flags are the open flags it was opened with.
ar_io_file *local_file_from_fd(int fd, int flags, std::string_view name);
// True for a file of ours over a descriptor, whole: its calls may run on any
// thread.
bool is_local_file(const ar_io_file *f);
// Opens path relative to dirfd (AT_FDCWD or a directory descriptor); name
// is how the file is known in messages.
int open_local_file_at(int dirfd, const char *path, int flags, int mode, std::string_view name, ar_io_file **out,
                       ar_error *err);

// A directory listing handed out as its ar_io_dirent, whose spare word
// points back at the listing (listing_of).  map turns a file name of the
// directory into the name shown, or refuses it (false).
struct Listing {
    ar_io_dirent ent{};
    DIR *dir = nullptr;
    std::string name;
    std::function<bool(std::string_view file, std::string &shown)> map;
};
inline Listing *listing_of(ar_io_dirent *ent)
{
    return ent ? static_cast<Listing *>(ent->unused) : nullptr;
}

// Opens the directory at path relative to dfd for reading (flags are added
// to the open flags): 0 or -errno.
int open_dir_stream(int dfd, const char *path, int flags, DIR **out);

// Lists the directory at path relative to dfd: 1 with *out at the first
// entry, 0 when empty (*out NULL), or a negated runtime code (err filled).
int listing_first(vrx_thread *owner, int dfd, const char *path, std::string_view subject,
                  std::function<bool(std::string_view, std::string &)> map, Listing **out, ar_error *err);
int listing_next(vrx_thread *owner, Listing *l, std::string_view subject, ar_error *err);
void listing_close(Listing *l);

}  // namespace quillon
