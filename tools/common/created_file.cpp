// Removal of files a failed command created.
#include "created_file.h"

#include <sys/stat.h>
#include <unistd.h>

bool same_file_stat(const ar_io_stat *a, const ar_io_stat *b)
{
    return a && b && a->file_id != 0 && a->dev == b->dev && a->file_id == b->file_id;
}

bool created_entry::absent_before(ar_io_dir *d, const char *name)
{
    ar_io_stat s{};
    created = false;
    // Only a clear "nothing there" counts: any other failure may hide a file.
    return d && d->stat && d->stat(d, name, 0, &s, nullptr) == -VRX_ENOTFOUND;
}

void created_entry::opened(ar_io_dir *d, const char *name)
{
    created = d->stat && d->stat(d, name, 0, &st, nullptr) == 0;
}

bool created_entry::remove(ar_io_dir *d, const char *name)
{
    ar_io_stat now{};
    const bool ours = created && d && d->stat && d->unlink_file && d->stat(d, name, 0, &now, nullptr) == 0 &&
                      same_file_stat(&now, &st) && d->unlink_file(d, name, nullptr) == 0;
    created = false;
    return ours;
}

namespace {

// Removes path while it names the file of record mine itself, not a link to it.
bool remove_if_still(const char *path, const ar_io_stat &mine)
{
    ar_io_stat now{};
    struct stat ls;
    if (lstat(path, &ls) != 0)
        return false;
    now.dev = ls.st_dev;
    now.file_id = ls.st_ino;
    return same_file_stat(&now, &mine) && unlink(path) == 0;
}

}  // namespace

bool remove_created_local_file(const char *path, ar_io_file *f)
{
    ar_io_stat mine{};
    return f->stat && f->stat(f, &mine, nullptr) == 0 && remove_if_still(path, mine);
}

bool remove_created_local_fd(const char *path, int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    ar_io_stat mine{};
    mine.dev = st.st_dev;
    mine.file_id = st.st_ino;
    return remove_if_still(path, mine);
}
