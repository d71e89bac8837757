// Files of every kind a tool may find where it writes, and what a directory
// holds, to show that a refused write left every file as it was.
#pragma once

#include <filesystem>
#include <map>

#include "support/files.h"
#include <string>

namespace vault_test {

enum class FileKind {
  new_name,       // nothing there
  regular,        // a regular file of one link
  symbolic_link,  // a link to a regular file "<name>.target"
  hard_link,      // a regular file with a second name "<name>.other"
  fifo,
  socket,
  char_device,  // the null device's numbers, made only by root
};

const char* kind_name(FileKind kind);

// Makes a file of that kind at path, regular ones holding "before\n";
// false when it cannot be made (a device node without the right to make it).
bool make_file_of_kind(FileKind kind, const std::filesystem::path& path);

// Where path's symbolic links lead, also when that names nothing yet.
std::filesystem::path link_end(std::filesystem::path path);

}  // namespace vault_test
