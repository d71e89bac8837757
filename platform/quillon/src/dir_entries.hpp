// What a directory says about its entries: their names and their status.
#pragma once

#include <sys/stat.h>

#include <string_view>

#include "ar_io.h"

namespace quillon {

// ar_io_stat from a struct stat.
void fill_stat(ar_io_stat *out, const struct stat &st);

// A name that may be used as one entry of a flat namespace: not empty, not
// "." or "..", no "/".
bool is_plain_name(std::string_view name);

}  // namespace quillon
