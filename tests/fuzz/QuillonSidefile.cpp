// The side file session of the archive engine's fuzz targets: a file at the
// name of a volume's page-cache or clone file is anyone's, so the check
// that tells a mirror of the volume from someone's own file reads hostile
// bytes. It runs as an open with such a side file runs it, and as the
// removal of the archive does with the file at its page cache's name.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "QuillonFuzz.h"
#include "ar_archive.h"

namespace quillon_fuzz {

// Named apart: the fuzz build compiles the support files as one unit.
namespace side_file {

struct FileClose {
  void operator()(ar_io_file* f) const { f->close(f, nullptr); }
};
using File = std::unique_ptr<ar_io_file, FileClose>;

File open_file(const std::string& path) {
  ar_io_file* f = nullptr;
  ar_error err{};
  if (ar_io_open_local_file(path.c_str(), O_RDONLY, 0, &f, &err) != 0) f = nullptr;
  ar_error_fini(&err);
  return File(f);
}

// The side file: its pages of zeros left as holes, as a writer of single
// pages leaves them, and size bytes long.
void write_side(const std::string& path, const Bytes& side, uint64_t size) {
  (void)unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("quillon fuzz: side file");
    std::abort();
  }
  bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (size_t off = 0; ok && off < side.size() && off < size; off += kPage) {
    const auto page = side.begin() + static_cast<ptrdiff_t>(off);
    const size_t n = std::min<uint64_t>({kPage, side.size() - off, size - off});
    if (std::all_of(page, page + static_cast<ptrdiff_t>(n), [](uint8_t b) { return b == 0; })) continue;
    ok = pwrite(fd, side.data() + off, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
  }
  close(fd);
  if (!ok) {
    std::perror("quillon fuzz: write side file");
    std::abort();
  }
}

}  // namespace side_file

SideCensus sidefile_session(uint8_t options, const Bytes& volume, Bytes side, uint32_t hole_pages, uint32_t tail_cut) {
  SideCensus result;
  if (options & kSideReseal) reseal(side);
  const uint64_t size = side.size() - std::min<uint64_t>(side.size(), tail_cut) + uint64_t{hole_pages} * kPage;
  write_scratch(volume);
  const std::string volume_path = scratch_dir() + "/" + scratch_name();
  const std::string side_path = volume_path + ".pcache";
  side_file::write_side(side_path, side, size);
  {
    side_file::File file = side_file::open_file(side_path), opened;
    if (!(options & kSideDataVolume)) opened = side_file::open_file(volume_path);
    if (file) {
      ar_error why{};
      result.mirrors_rc = archive_mirrors_volume(file.get(), opened.get(), &why);
      ar_error_fini(&why);
    }
  }
  if (options & kSideRemoval) {
    ar_io_dir* dir = nullptr;
    ar_error err{};
    if (ar_io_open_local_dir(scratch_dir().c_str(), nullptr, &dir, &err) == 0)
      result.delete_rc = archive_delete(dir, scratch_name(), &err);
    ar_error_fini(&err);
    ar_io_dir_put(dir);
    result.removed = access(volume_path.c_str(), F_OK) != 0 && access(side_path.c_str(), F_OK) != 0;
  }
  (void)unlink(side_path.c_str());
  return result;
}

}  // namespace quillon_fuzz
