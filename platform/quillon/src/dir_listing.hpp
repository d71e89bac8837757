// Directory listings handed out one entry at a time.
#pragma once

#include <dirent.h>

#include <functional>
#include <string>
#include <string_view>

#include "ar_io.h"

namespace quillon {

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
