// Files of the local file system, which the directories hand out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/uio.h>

#include "ar_io.h"

namespace quillon {

// A directory descriptor kept open by whichever of its directory and the
// files opened through it closes last.
struct DirFd {
    int fd = -1;
    explicit DirFd(int d) : fd(d) {}
    DirFd(const DirFd &) = delete;
    DirFd &operator=(const DirFd &) = delete;
    ~DirFd();
};

// A folder in which storage files are made.  A new entry outlasts a power
// cut only once its folder is synced; one fsync serves every entry made
// before it, so the files of a folder share one record.
struct Folder {
    std::shared_ptr<DirFd> base;  // what path is relative to; null: the working directory
    std::string path;
    std::mutex mu;
    uint64_t made = 0;    // entries made in it so far
    uint64_t synced = 0;  // the first `synced` of them are stable
};

// Where a storage file opened through a directory lies: its name as opened,
// the same name as the directory's own descriptor reaches it, and its
// folder.  A folder renamed, or a link in the path retargeted, while the
// file is open leaves the name as the directory reaches it unchanged.
struct FilePlace {
    std::shared_ptr<DirFd> base;     // null: the working directory
    std::string path;                // relative to base
    std::shared_ptr<DirFd> held;     // the directory's descriptor; null: the working directory
    std::string held_path;           // relative to held
    std::shared_ptr<Folder> folder;  // the directory's own, for a name in it; else made for the file
};

// Local file over an open descriptor, used by the object-storage backend.
// Takes the descriptor; flags are the open flags it was opened with.
ar_io_file *local_file_from_fd(int fd, int flags, std::string_view name);
// True for a file of ours over a descriptor, whole: its calls may run on any
// thread.
bool is_local_file(const ar_io_file *f);
// True when f's read slots (size, pread, preadv) are ours over a
// descriptor, whatever its write slots (write protection replaces them):
// its reads may run on any thread.
bool local_file_reads(const ar_io_file *f);
// Where the next bytes of f at or after off that may be other than zeros
// lie, as its file system tells: 1 with [*start, *end) up to the next hole,
// 0 when nothing but a hole follows off, -VRX_ENOTSUP when f's reads are not
// ours or its file system cannot tell (every byte may be data then).
int local_file_next_data(ar_io_file *f, uint64_t off, uint64_t *start, uint64_t *end);
// Reads count pages at off on the caller's thread when the kernel's page
// cache holds all of them (a read that never waits for the storage): the
// bytes read, or -EAGAIN where any would wait, the file is not ours or
// reads past its cache (O_DIRECT); read the usual way then.
int local_file_read_cached(ar_io_file *f, uint32_t count, const struct iovec *pages, uint64_t off);
// Copies len bytes of the file at from to to (ranges apart, to below the
// end or appending) in the kernel: the bytes copied, -VRX_ENOTSUP (nothing
// copied) where the file is not ours or its file system cannot, else a
// negated runtime code.
int local_file_copy_within(ar_io_file *f, uint64_t from, uint64_t to, uint64_t len, ar_error *err);
// A file type other than a regular file's, in words ("a FIFO", "a
// directory", ...; "not a regular file" for a type with no name here);
// null for a regular file.
const char *file_type_words(uint32_t mode);
// Opens path relative to dirfd (AT_FDCWD or a directory descriptor); name
// is how the file is known in messages.  A storage file (a volume or side
// file of an archive) must be a regular file or a block device: a FIFO,
// socket or character device is refused before any byte of it is read,
// and the open itself never waits on one.  With a place (path relative to
// its base, dirfd being that base's), a file opened for writing that the
// open makes, or finds or leaves empty, has its folder synced at its first
// sync; and each sync fails while the name, as the directory reaches it, no
// longer leads to the file.  There a file made exclusively (O_CREAT |
// O_EXCL) is made unnamed in its folder where the file system can, and
// linked at its name once what it holds is synced: after its first write at
// offset 0, at its first sync, or at its close when it holds any byte (one
// closed empty and never synced is dropped).  A name taken meanwhile fails
// that call with EEXIST, as O_EXCL does.  A power cut then leaves the name
// either absent or leading to a file whose first page is stable.
// Syncs the directory open at fd; shown names it in messages.  A file system
// that refuses to sync directories as unsupported (EINVAL, EOPNOTSUPP)
// leaves entries as durable as it makes them: that is said once per folder
// at level 1 and taken as done.  0 or -errno.
int sync_dir_fd(int fd, std::string_view shown);
int open_local_file_at(int dirfd, const char *path, int flags, int mode, std::string_view name, ar_io_file **out,
                       ar_error *err, bool storage_file = false, FilePlace *place = nullptr);

}  // namespace quillon
