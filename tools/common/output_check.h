// The files of an open archive on storage other than a local directory,
// found through the storage's own stat: an output must not be one.  (On a
// local directory the output gate knows them from the file system.)
#ifndef VAULT_COMMON_OUTPUT_CHECK_H
#define VAULT_COMMON_OUTPUT_CHECK_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "quillon.h"

class archive_files {
public:
    // The volumes of the open archive and the page cache file beside each.
    explicit archive_files(archive *a);

    // Why the local file st describes (a path's, links followed) must not
    // be written, or "" when it is none of the archive's files.
    std::string refusal(const struct stat &st) const;

private:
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
