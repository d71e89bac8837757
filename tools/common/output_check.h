// The one check every output of a command passes before it is opened: a
// file the command writes (or replicates from) must not be a file of the
// archive it works on, named however (link, other path, volume, side file).
#ifndef VAULT_COMMON_OUTPUT_CHECK_H
#define VAULT_COMMON_OUTPUT_CHECK_H

#include <string>
#include <vector>

#include "quillon.h"

class archive_files {
public:
    // The volumes of the open archive and the page cache file beside each.
    explicit archive_files(archive *a);
    // The same for an archive not opened yet, by its local path: the file,
    // its further volumes as far as they follow one another, and their
    // page cache files.
    static archive_files at_local_path(const char *path);

    // Why path (links followed) must not be written, or "" when it is none
    // of the archive's files (a path that names nothing is none).
    std::string refusal(const char *path) const;
    // 0, or -5099 after logging "<tool>: refused <what> '<path>': <why>".
    int check(const char *path, const char *what) const;

private:
    archive_files() = default;
    void add(const ar_io_stat &st, uint32_t volume, bool cache);

    struct entry {
        ar_io_stat st;
        uint32_t volume;
        bool cache;  // the page cache file beside the volume
    };
    std::string name_;
    std::vector<entry> files_;
};

#endif
