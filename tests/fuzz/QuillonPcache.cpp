// The persistent page cache session of the archive engine's fuzz targets:
// the side file that serves pages of an archive in place of its volume is
// the input here. The cache names the archive and commit it was filled at;
// its pages are damaged copies of the volume's, served to the read session.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QuillonFuzz.h"
#include "archive_engine.hpp"

namespace quillon_fuzz {

namespace {

constexpr char kMagic[8] = {'Q', 'P', 'C', 'A', 'C', 'H', 'E', '1'};

// The cache directory, set once for the process.
const std::string& cache_dir() {
  static const std::string dir = [] {
    std::string d = scratch_dir() + "/pcache";
    ar_pcache_params params{};
    if (archive_pcache_open(d.c_str(), &params, 0) != 0) {
      std::fprintf(stderr, "quillon fuzz: no page cache directory %s\n", d.c_str());
      std::abort();
    }
    return d;
  }();
  return dir;
}

bool write_at(int fd, const uint8_t* p, size_t n, off_t at) {
  while (n) {
    const ssize_t w = pwrite(fd, p, n, at);
    if (w <= 0) return false;
    p += w, n -= static_cast<size_t>(w), at += w;
  }
  return true;
}

}  // namespace

Census pcache_session(const Session& session, Bytes volume, uint8_t runs, std::span<const uint8_t> edits) {
  Census result;
  const std::string& dir = cache_dir();
  if (session.options & kReseal) reseal(volume);
  // The archive's name and commit, as the cache file must carry them.
  std::array<uint8_t, 16> uuid{};
  uint64_t seq = 0;
  {
    Handle probe(archive_alloc());
    archive_io_set_ignore_crc_errors(probe.get(), (session.options & kIgnoreCrc) != 0);
    Session plain = session;
    plain.options &= static_cast<uint8_t>(~kOpenDir);
    if (open_volume(probe.get(), plain, volume) != 0) return result;
    uuid = probe->hdr.uuid;
    seq = probe->hdr.seq;
  }
  static const char hex[] = "0123456789abcdef";
  std::string name;
  for (const uint8_t b : uuid) name += {hex[b >> 4], hex[b & 15]};
  const std::string path = dir + "/" + name + ".pcache";
  (void)unlink(path.c_str());
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("quillon fuzz: page cache file");
    std::abort();
  }
  uint8_t head[32];
  std::memcpy(head, kMagic, 8);
  std::memcpy(head + 8, uuid.data(), 16);
  std::memcpy(head + 24, &seq, 8);
  Bytes cached = volume;
  apply_edits(cached, edits);
  // Eighths of the volume, each cached when its bit is set: the pages the
  // cache holds are runs, the others holes.
  const size_t pages = cached.size() / kPage;
  bool ok = write_at(fd, head, sizeof head, 0);
  for (unsigned part = 0; part < 8 && ok; part++) {
    if (!(runs >> part & 1)) continue;
    const size_t first = pages * part / 8, end = pages * (part + 1) / 8;
    if (end > first)
      ok = write_at(fd, cached.data() + first * kPage, (end - first) * kPage, static_cast<off_t>((first + 1) * kPage));
  }
  close(fd);
  if (ok) result = census(session, std::move(volume));
  (void)unlink(path.c_str());
  return result;
}

}  // namespace quillon_fuzz
