// The library's log, its device seam, CRC32C and small utilities.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lofc/LofcInternal.h"

namespace {

// Keeps the process-wide log function and table of device calls, with the small helpers built on
// them. The table returned by lofc_seam() starts as the system functions and can be replaced slot
// by slot; the library's clock and sleep helpers go through it too, so a simulator can control
// time as well. lodlog formats a line, indents it by the socket's call depth and passes it to the
// installed function or to stdout.
lodestar_log_function g_logFunction = nullptr;

void* systemOpenDir(const char* path) { return opendir(path); }

int systemReadDir(void* dir, lofc_dir_entry* entry) {
  // readdir returns null both at the end and on an error. Clearing errno first is what lets the
  // next test tell them apart.
  errno = 0;
  const dirent* d = readdir(static_cast<DIR*>(dir));
  if (!d) return errno != 0 ? -1 : 0;
  lofc_lib_strncpy(entry->name, d->d_name, sizeof entry->name);
  bool isChar = d->d_type == DT_CHR;
  // Some filesystems leave d_type unknown, so the entry itself is examined. Links are not
  // followed, and a failed lookup counts as no character device.
  if (d->d_type == DT_UNKNOWN) {
    struct stat st {};
    isChar = fstatat(dirfd(static_cast<DIR*>(dir)), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISCHR(st.st_mode);
  }
  entry->is_char_device = isChar ? 1 : 0;
  return 1;
}

void systemCloseDir(void* dir) { closedir(static_cast<DIR*>(dir)); }

int systemDeviceType(const char* name) {
  char path[512];
  std::snprintf(path, sizeof path, "/sys/class/scsi_generic/%s/device/type", name);
  FILE* file = std::fopen(path, "re");
  if (!file) return -1;
  int type = 0;
  if (std::fscanf(file, "%d", &type) != 1) type = 0;
  std::fclose(file);
  return type;
}

int systemOpen(const char* path, int flags) { return open(path, flags); }
int systemIoctl(int fd, unsigned long request, void* argument) { return ioctl(fd, request, argument); }

// A length of 0 extends the lock to the end of the file. F_SETLK fails at once if another process
// holds a conflicting lock. The lock belongs to the process, and closing any of its descriptors
// for the same file drops it.
int systemLock(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return fcntl(fd, F_SETLK, &lock);
}

int systemClose(int fd) { return close(fd); }
int systemClock(timeval* now) { return gettimeofday(now, nullptr); }

void systemSleep(uint32_t milliseconds) {
  // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the unslept time back into rest, so a
  // signal neither shortens nor restarts the wait.
  timespec rest{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

// Initialised by position, so the order must match the fields of lofc_device_seam.
constexpr lofc_device_seam kSystemSeam{systemOpenDir, systemReadDir, systemCloseDir, systemDeviceType,
                                       systemOpen,    systemIoctl,   systemLock,     systemClose,
                                       systemClock,   systemSleep};

// Set before any socket exists, so not locked.
lofc_device_seam g_seam = kSystemSeam;

template <typename Slot>
void keep(Slot& slot, Slot given) {
  if (given) slot = given;
}

constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // One step for each bit of the index, using the reflected CRC32C polynomial. Index 128 shifts
    // down to 1 in seven steps, and the eighth yields 0x82F63B78.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

}  // namespace

const lofc_device_seam& lofc_seam() { return g_seam; }

extern "C" void lofc_set_device_seam(const lofc_device_seam* seam) {
  // Starting again from the system calls keeps a null slot from inheriting a function of an
  // earlier table.
  g_seam = kSystemSeam;
  if (!seam) return;
  keep(g_seam.open_dir, seam->open_dir);
  keep(g_seam.read_dir, seam->read_dir);
  keep(g_seam.close_dir, seam->close_dir);
  keep(g_seam.device_type, seam->device_type);
  keep(g_seam.open, seam->open);
  keep(g_seam.ioctl, seam->ioctl);
  keep(g_seam.lock, seam->lock);
  keep(g_seam.close, seam->close);
  keep(g_seam.clock, seam->clock);
  keep(g_seam.sleep_ms, seam->sleep_ms);
}

extern "C" void lodestar_setlogfunc(lodestar_log_function function) { g_logFunction = function; }

// Entry deepens the indent before its line is written and return reduces it afterwards, so both
// lines of a call stand at the same depth. The depth changes even when the level hides the line.
void lodlog(lodsock* sock, uint32_t flags, const char* format, ...) {
  if (!sock) return;
  if (flags & LOFC_LOG_API) {
    sock->log_depth.store(0, std::memory_order_relaxed);
  } else if (flags & LOFC_LOG_ENTRY) {
    uint32_t depth = sock->log_depth.load(std::memory_order_relaxed);
    if (depth < 16) sock->log_depth.store(depth + 1, std::memory_order_relaxed);
  }
  const int level = static_cast<int>(flags & 0x0F);
  if (format && level <= sock->log_level) {
    const char* prefix = (flags & LOFC_LOG_API)                                  ? "API:"
                         : (flags & LOFC_LOG_INDENT) == LOFC_LOG_ENTRY           ? "ENTRY:"
                         : (flags & LOFC_LOG_INDENT) == LOFC_LOG_INDENT          ? ""
                         : (flags & LOFC_LOG_RETURN)                             ? "RETURN:"
                                                                                 : "";
    char text[992];
    int used = std::snprintf(text, sizeof text, "%s", prefix);
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text + used, sizeof text - static_cast<size_t>(used), format, arguments);
    va_end(arguments);
    // Room for the text plus two characters for each of at most 16 levels, the cap applied above;
    // the two must change together.
    char line[992 + 2 * 16 + 1];
    size_t at = 0;
    const uint32_t depth = sock->log_depth.load(std::memory_order_relaxed);
    if (sock->log_level > 3)
      for (uint32_t i = 0; i < depth; ++i) {
        line[at++] = '.';
        line[at++] = '\t';
      }
    std::snprintf(line + at, sizeof line - at, "%s", text);
    if (g_logFunction && sock->log_context)
      g_logFunction(sock->log_context, line, static_cast<uint32_t>(level));
    else
      std::fputs(line, stdout);
  }
  if (flags & LOFC_LOG_RETURN) {
    uint32_t depth = sock->log_depth.load(std::memory_order_relaxed);
    if (depth > 0) sock->log_depth.store(depth - 1, std::memory_order_relaxed);
  }
}

void lofc_lib_timecheck(lodsock* sock, uint32_t limit_us, const char* text) {
  if (!sock || !text) return;
  if (sock->scsi.duration_us > limit_us)
    lodlog(sock, 2, "%s: %s max-expected=%uuS, actual=%uuS\n", __func__, text, limit_us, sock->scsi.duration_us);
}

// Applies neither the initial nor the final inversion, so data can be fed in pieces by passing
// each result to the next call. lofc_lib_crc32c adds both; for length 0 it returns 0.
uint32_t lofc_lib_crc32c_partial(uint32_t crc, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) crc = kCrcTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t lofc_lib_crc32c(const void* data, size_t length) {
  return ~lofc_lib_crc32c_partial(0xFFFFFFFFu, data, length);
}

void lofc_lib_msleep(uint32_t milliseconds) {
  if (milliseconds != 0) g_seam.sleep_ms(milliseconds);
}

// Unlike strncpy, it terminates the copy and does not pad: size 4 and "abcdef" give "abc".
void lofc_lib_strncpy(char* destination, const char* source, size_t size) {
  if (!destination || !source || size == 0) return;
  size_t length = strnlen(source, size - 1);
  std::memcpy(destination, source, length);
  destination[length] = '\0';
}

bool lofc_now(timeval* now) { return g_seam.clock(now) == 0; }

int64_t lofc_lib_time() {
  timeval now{};
  return lofc_now(&now) ? static_cast<int64_t>(now.tv_sec) : -1;
}

char* lofc_lib_port_info_text(const lofc_lib_port* port, size_t size, char* buffer) {
  if (!buffer || size < 2) return buffer;
  // Passing size - 1 cuts the text to size - 2 characters, so a size of 100 gives at most 98.
  std::snprintf(buffer, size - 1, "Linux:%-12s LUN8:%03u LodN:%u WWNN:%016lX WWPN:%016lX RoundTrip:%uuS",
                port && port->device ? port->device : "", port ? port->lun8 : 0u, port ? port->lodn : 0u,
                static_cast<unsigned long>(port ? port->wwnn : 0), static_cast<unsigned long>(port ? port->wwpn : 0),
                port ? port->round_trip : 0u);
  return buffer;
}
