// Files a command creates: a command that fails removes what it created,
// never what was there before, and only while the name still names the
// file it created (the same device and file id).
#ifndef VAULT_COMMON_CREATED_FILE_H
#define VAULT_COMMON_CREATED_FILE_H

#include "quillon.h"

// True when two stat records name one file: the same device and file id (a
// file id of 0 names none).
bool same_file_stat(const ar_io_stat *a, const ar_io_stat *b);

// An entry of a storage directory that an open may create.
struct created_entry {
    bool created = false;  // named nothing before the open, and the open made it
    ar_io_stat st{};       // of the file made

    // Before the open: whether name names nothing yet.
    bool absent_before(ar_io_dir *d, const char *name);
    // After the open of a name absent before: takes the new file's record.
    void opened(ar_io_dir *d, const char *name);
    // Removes the entry when it was created and still is that file; true when removed.
    bool remove(ar_io_dir *d, const char *name);
};

// A local file created by an open with O_EXCL: removed while path still
// names it.  True when removed.
bool remove_created_local_file(const char *path, ar_io_file *f);
// The same for a file known by its descriptor.
bool remove_created_local_fd(const char *path, int fd);

#endif
