/*
 * Creates a file of a chosen type at a path, names the types for messages and follows symbolic
 * links step by step. Regular content goes through write_file, while links, FIFOs, sockets and
 * devices come from system calls that fail if the name they create exists. Nothing is removed
 * beforehand.
 */
#include "support/file_kinds.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/files.h"

namespace vault_test {

const char* kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::new_name: return "new name";
    case FileKind::regular: return "regular file";
    case FileKind::symbolic_link: return "symbolic link";
    case FileKind::hard_link: return "hard link";
    case FileKind::fifo: return "FIFO";
    case FileKind::socket: return "socket";
    case FileKind::char_device: return "character device";
  }
  return "?";
}

namespace {

bool make_socket(const std::filesystem::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The terminating zero must fit too: with the 108 bytes of Linux, a path of 107 characters
  // passes and one of 108 is refused.
  if (p.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // bind is what creates the file; nothing listens on it.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);  // the socket file stays
  return ok;
}

}  // namespace

bool make_file_of_kind(FileKind kind, const std::filesystem::path& path) {
  const std::string p = path.string();
  switch (kind) {
    case FileKind::new_name: return true;
    case FileKind::regular: write_file(path, "before\n"); return true;
    case FileKind::symbolic_link:
      write_file(p + ".target", "before\n");
      // The link holds a bare file name, resolved from the link's own directory: /t/a points to
      // "a.target", which is /t/a.target.
      return ::symlink(path.filename().string().append(".target").c_str(), p.c_str()) == 0;
    case FileKind::hard_link:
      write_file(path, "before\n");
      return ::link(p.c_str(), (p + ".other").c_str()) == 0;
    case FileKind::fifo: return ::mkfifo(p.c_str(), 0600) == 0;
    case FileKind::socket: return make_socket(path);
    case FileKind::char_device: return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  }
  return false;
}

std::filesystem::path link_end(std::filesystem::path path) {
  // A relative target is joined to the link's directory, while an absolute one replaces the path
  // entirely. The limit of 40 ends a cycle of links, and a missing target is no symlink, so its
  // name is returned.
  for (int links = 0; links < 40 && std::filesystem::is_symlink(path); ++links)
    path = path.parent_path() / std::filesystem::read_symlink(path);
  return path;
}

}  // namespace vault_test
