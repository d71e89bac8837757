#include "mod_lib/SessionLog.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "mod_lib/Timers.h"

namespace {

pthread_mutex_t gLogMutex = PTHREAD_MUTEX_INITIALIZER;

// Past this size a wrap-around file becomes a rotation set (its header holds 32-bit offsets).
constexpr uint64_t kWrapAroundLimit = 0x80000000ull;
// How often a writer reopens the file when it was renamed under it before the lock was taken.
constexpr int kOpenAttempts = 4;

using TimeConversion = struct tm* (*)(const time_t*, struct tm*);
std::atomic<TimeConversion> gGmtime{nullptr};
std::atomic<TimeConversion> gLocaltime{nullptr};

// Looks gmtime_r and localtime_r up in the C library once for the process.
bool timeConversionsAvailable() {
  if (gGmtime.load(std::memory_order_acquire) && gLocaltime.load(std::memory_order_acquire)) return true;
  void* libc = dlopen("libc.so.6", RTLD_NOW);
  if (!libc) return false;
  auto gm = reinterpret_cast<TimeConversion>(dlsym(libc, "gmtime_r"));
  auto local = reinterpret_cast<TimeConversion>(dlsym(libc, "localtime_r"));
  if (!gm || !local) {
    dlclose(libc);
    return false;
  }
  // The handle stays open for the life of the process; a second racing lookup
  // stores the same values.
  gGmtime.store(gm, std::memory_order_release);
  gLocaltime.store(local, std::memory_order_release);
  return true;
}

// Copies at most max characters of text into a field of max + 1 bytes, zero-filled.
template <size_t N>
void copyText(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  if (text) std::strncpy(field, text, N - 1);
}

const char* levelName(uint32_t level) {
  static constexpr const char* kNames[] = {"EXTENDED DEBUG", "DEBUG", "TRACE", "INFO", "QUIET", "ERROR"};
  return level < std::size(kNames) ? kNames[level] : "";
}

struct LinePrefixFields {
  const char* label;
  int32_t sessionNumber;
  const char* sessionInfo;
  const char* sessionLogId;
};

// Prints the time, label and identity fields; returns snprintf's count or -1
// when the time conversions are unavailable.
int printIdentity(char* buffer, size_t size, const LinePrefixFields& fields) {
  TimeConversion gm = gGmtime.load(std::memory_order_acquire);
  TimeConversion local = gLocaltime.load(std::memory_order_acquire);
  if (!gm || !local) {
    if (!timeConversionsAvailable()) return -1;
    gm = gGmtime.load(std::memory_order_acquire);
    local = gLocaltime.load(std::memory_order_acquire);
  }
  struct timeval now {};
  osCltTim_GetTime(&now);
  time_t seconds = now.tv_sec;
  struct tm utc {};
  struct tm localTime {};
  if (!gm(&seconds, &utc) || !local(&seconds, &localTime)) return -1;
  return std::snprintf(buffer, size,
                       "%04d-%02d-%02d %02d:%02d:%02d.%06ld (local %02d:%02d) : %s : %u_%llu : %d : %s : %s : ",
                       utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                       static_cast<long>(now.tv_usec), localTime.tm_hour, localTime.tm_min, fields.label,
                       static_cast<unsigned>(getpid()), static_cast<unsigned long long>(pthread_self()),
                       fields.sessionNumber, fields.sessionInfo, fields.sessionLogId);
}

// Formats one line into buffer; returns its length (0 when the time is
// unavailable). The line never exceeds OSCLT_LOG_LINE_MAX bytes and ends in
// exactly one line feed, whatever the prefix or the message produce.
size_t formatMessage(char (&buffer)[OSCLT_LOG_LINE_MAX], const LinePrefixFields& fields,
                     const char* function, uint32_t line, const char* format, va_list arguments) {
  constexpr size_t kLast = OSCLT_LOG_LINE_MAX - 1;
  int identity = printIdentity(buffer, sizeof buffer, fields);
  if (identity < 0) return 0;
  size_t used = std::min<size_t>(static_cast<size_t>(identity), kLast);
  if (used < kLast) {
    int caller = std::snprintf(buffer + used, sizeof buffer - used, "%s : Ln %u : ", function ? function : "", line);
    if (caller > 0) used = std::min(used + static_cast<size_t>(caller), kLast);
  }
  if (used < kLast && format) {
    va_list copy;
    va_copy(copy, arguments);
    int message = std::vsnprintf(buffer + used, sizeof buffer - used, format, copy);
    va_end(copy);
    // A formatting error keeps what was printed before the message.
    if (message > 0) {
      size_t end = used + static_cast<size_t>(message);
      // A message's own final line feed would leave an empty line behind it.
      if (end <= kLast && buffer[end - 1] == '\n') --end;
      used = std::min(end, kLast);
    }
  }
  buffer[used] = '\n';
  return used + 1;
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A blocking write record lock on the whole file.
bool lockWholeFile(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int rc;
  do {
    rc = fcntl(fd, F_SETLKW, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Both locks of a line write, taken in order and released in reverse. Record
// locks belong to the process and any close of the file drops them, so the
// descriptor is closed here, while the mutex still keeps the other threads out.
class LineLock {
 public:
  LineLock(pthread_mutex_t* mutex, Descriptor& fd) : mutex_(mutex), fd_(fd) {
    if (pthread_mutex_lock(mutex_) != 0) return;
    mutexHeld_ = true;
    fileLocked_ = lockWholeFile(fd_.get());
  }
  ~LineLock() {
    if (fileLocked_) {
      struct flock unlock {};
      unlock.l_type = F_UNLCK;
      unlock.l_whence = SEEK_SET;
      fcntl(fd_.get(), F_SETLK, &unlock);
    }
    fd_.reset();
    if (mutexHeld_) pthread_mutex_unlock(mutex_);
  }
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;
  bool held() const { return mutexHeld_ && fileLocked_; }

 private:
  pthread_mutex_t* mutex_;
  Descriptor& fd_;
  bool mutexHeld_ = false;
  bool fileLocked_ = false;
};

// Opens the log file without following a symbolic link, creating it 0600 but
// never truncating it; refuses anything but a regular file.
int openLogFile(const char* path, int access) {
  int fd = open(path, access | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// True while the descriptor is still the file the path names (a concurrent
// rotation renames it away between our open and our lock).
bool stillNamedBy(int fd, const char* path) {
  struct stat opened {};
  struct stat named {};
  return fstat(fd, &opened) == 0 && lstat(path, &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

struct WrapHeader {
  uint32_t writeOffset;
  uint32_t maximumSize;
  uint8_t zero[12];
  uint32_t mark;
};
static_assert(sizeof(WrapHeader) == OSCLT_LOG_HEADER_SIZE);

bool writeAll(int fd, const void* data, size_t size, off_t offset, size_t* written) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return done == size;
}

bool writeHeader(int fd, const WrapHeader& header) {
  // The platform is little-endian, as the file format is.
  return writeAll(fd, &header, sizeof header, 0, nullptr);
}

void writeWrapAround(int fd, uint64_t maximumSize, const char* line, size_t length) {
  const uint32_t maximum = static_cast<uint32_t>(maximumSize);
  WrapHeader header{};
  struct stat st {};
  ssize_t got = pread(fd, &header, sizeof header, 0);
  // The write offset must lie inside the file and within 24..maximum.
  bool ours = got == static_cast<ssize_t>(sizeof header) && header.mark == OSCLT_LOG_CONTEXT_VALID &&
              header.maximumSize == maximum && header.writeOffset >= OSCLT_LOG_HEADER_SIZE &&
              header.writeOffset <= std::max(maximum, OSCLT_LOG_HEADER_SIZE) && fstat(fd, &st) == 0 &&
              static_cast<uint64_t>(st.st_size) >= header.writeOffset;
  if (!ours) {
    // A foreign or outdated file starts afresh, now that both locks are held.
    if (ftruncate(fd, 0) != 0) return;
    header = WrapHeader{};
    header.writeOffset = OSCLT_LOG_HEADER_SIZE;
    header.maximumSize = maximum;
    header.mark = OSCLT_LOG_CONTEXT_VALID;
    if (!writeHeader(fd, header)) return;
  }
  if (static_cast<uint64_t>(header.writeOffset) + length >= maximum) {
    if (ftruncate(fd, header.writeOffset) != 0) return;
    header.writeOffset = OSCLT_LOG_HEADER_SIZE;
  }
  size_t written = 0;
  bool complete = writeAll(fd, line, length, header.writeOffset, &written);
  header.writeOffset += static_cast<uint32_t>(written);
  if (complete || written > 0) writeHeader(fd, header);
}

void rotatedName(char (&name)[OSCLT_LOG_FILE_MAX + 16], const char* path, unsigned index) {
  std::snprintf(name, sizeof name, "%s.%u", path, index);
}

// Appends the line, rotating first when it would reach the maximum.
void writeRotation(int fd, const LogContextType* context, const char* line, size_t length) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  if (static_cast<uint64_t>(st.st_size) + length < context->MaxLogFileSize) {
    writeAll(fd, line, length, st.st_size, nullptr);
    return;
  }
  const char* path = context->LogFile;
  char from[OSCLT_LOG_FILE_MAX + 16];
  char to[OSCLT_LOG_FILE_MAX + 16];
  for (unsigned i = context->MaxLogRotations - 1u; i >= 1 && i < context->MaxLogRotations; --i) {
    rotatedName(from, path, i);
    rotatedName(to, path, i + 1);
    if (access(from, F_OK) != 0) continue;
    if (rename(from, to) != 0) {
      std::fprintf(stderr, "Failed to rename and rotate log file '%s' to '%s'\n", from, to);
      return;
    }
  }
  rotatedName(to, path, 1);
  if (rename(path, to) != 0) {
    std::fprintf(stderr, "Failed to rename and rotate log file '%s' to '%s'\n", path, to);
    return;
  }
  // Writers of other processes may create the new file before us: append under
  // its own record lock, never truncate.
  Descriptor fresh(openLogFile(path, O_WRONLY));
  if (fresh.get() < 0 || !lockWholeFile(fresh.get())) return;
  if (fstat(fresh.get(), &st) == 0) writeAll(fresh.get(), line, length, st.st_size, nullptr);
  // Closing the descriptor releases its record lock.
}

void writeLine(const LogContextType* context, const char* line, size_t length) {
  if (length == 0) return;
  const bool wrapAround = context->MaxLogRotations == 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    Descriptor fd(openLogFile(context->LogFile, O_RDWR));
    if (fd.get() < 0) return;
    LineLock locks(context->pLogMutex ? context->pLogMutex : &gLogMutex, fd);
    if (!locks.held()) return;
    if (!stillNamedBy(fd.get(), context->LogFile)) continue;
    if (wrapAround) {
      writeWrapAround(fd.get(), context->MaxLogFileSize, line, length);
    } else {
      writeRotation(fd.get(), context, line, length);
    }
    return;
  }
}

void sendToSystemLog(uint32_t level, const char* function, uint32_t line, const char* format, va_list arguments) {
  char buffer[OSCLT_LOG_LINE_MAX];
  LinePrefixFields fields{levelName(level), 0, "NULL", "No log context"};
  size_t length = formatMessage(buffer, fields, function, line, format, arguments);
  if (length == 0) return;
  buffer[length - 1] = '\0';
  int priority = level == OSCLT_LOG_LEVEL_INFO ? LOG_INFO : level == OSCLT_LOG_LEVEL_ERROR ? LOG_ERR : LOG_DEBUG;
  syslog(LOG_DAEMON | priority, "%s", buffer);
}

bool isValid(const LogContextType* context) {
  return context && context->ValidContext == OSCLT_LOG_CONTEXT_VALID;
}

}  // namespace

void osClt_SessionLogLevel(SessionLogLevelType* levels, uint32_t preset) {
  if (!levels) return;
  const uint32_t rest = preset <= 4 ? preset : 5;
  const uint32_t transports = preset <= 4 ? preset + 1 : 5;
  for (uint32_t module = 0; module < OSCLT_SESSION_LOG_LEVEL_ENTRIES; ++module) levels->LogLevel[module] = rest;
  levels->LogLevel[OSCLT_LOG_MODULE_TXC] = transports;
  levels->LogLevel[OSCLT_LOG_MODULE_TXD] = transports;
  levels->LogLevel[OSCLT_SESSION_LOG_LEVEL_ENTRIES - 1] = 0;
}

int32_t osCltTbl_InitTubeLogContext(LogContextType* context, uint32_t module, const char* sessionInfo,
                                    uint32_t sessionNumber, const char* sessionLogId, const char* logFile,
                                    const SessionLogLevelType* levels, uint64_t maximumLogFileSize,
                                    uint16_t maximumLogRotations) {
  if (!context || !sessionLogId || !logFile || module >= OSCLT_LOG_MODULE_COUNT) return -1;
  std::memset(context, 0, sizeof *context);
  copyText(context->SessionLogId, sessionLogId);
  osCltTbl_SetTubeLogSessionInfo(context, module, sessionInfo);
  context->SessionNumber = sessionNumber;
  copyText(context->LogFile, logFile);

  struct stat st {};
  if (lstat(context->LogFile, &st) != 0) {
    if (errno != ENOENT) return -1;
    // Create it empty; a file another writer created meanwhile is kept as it is.
    // Under the log mutex: closing a descriptor drops this process's record locks.
    pthread_mutex_lock(&gLogMutex);
    int fd = open(context->LogFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int error = errno;
    if (fd >= 0) close(fd);
    pthread_mutex_unlock(&gLogMutex);
    if (fd < 0 && error != EEXIST) return -1;
  } else if (stat(context->LogFile, &st) == 0 && S_ISDIR(st.st_mode)) {
    return -1;
  }

  if (levels) context->SessionLogLevel = *levels;
  if (maximumLogRotations == 0 && maximumLogFileSize > kWrapAroundLimit) {
    uint64_t rotations = (maximumLogFileSize + kWrapAroundLimit - 1) / kWrapAroundLimit;
    maximumLogRotations = static_cast<uint16_t>(std::min<uint64_t>(rotations, UINT16_MAX));
    maximumLogFileSize = kWrapAroundLimit;
  }
  context->MaxLogRotations = maximumLogRotations;
  context->MaxLogFileSize = maximumLogFileSize;
  context->pLogMutex = &gLogMutex;
  context->ValidContext = OSCLT_LOG_CONTEXT_VALID;
  if (!timeConversionsAvailable()) return OSCLT_ERR_INTERNAL_ERROR;
  return 0;
}

int32_t osCltTbl_CopyTubeLogContext(LogContextType* destination, const LogContextType* source) {
  if (!destination || !source) return -1;
  if (destination == source) return 0;
  return osCltTbl_InitTubeLogContext(destination, source->LogModule, source->SessionInfo, source->SessionNumber,
                                     source->SessionLogId, source->LogFile, &source->SessionLogLevel,
                                     source->MaxLogFileSize, source->MaxLogRotations);
}

void osCltTbl_CleanTubeLogContext(LogContextType* context) {
  if (isValid(context)) context->ValidContext = 0;
}

void osCltTbl_SetTubeLogSessionInfo(LogContextType* context, uint32_t module, const char* sessionInfo) {
  if (!context) return;
  context->LogModule = module;
  copyText(context->SessionInfo, sessionInfo);
}

void osCltTbl_AddTubeLogFileNameExtension(LogContextType* context, const char* extension) {
  if (!context || !extension) return;
  size_t base = strnlen(context->LogFile, sizeof context->LogFile);
  size_t total = base + std::strlen(extension);
  if (total < 1 || total > OSCLT_LOG_FILE_MAX) return;
  std::memcpy(context->LogFile + base, extension, total - base);
  context->LogFile[total] = '\0';
}

bool osCltTbl_CheckWillLog(const LogContextType* context, uint32_t level) {
  return isValid(context) && context->LogModule < OSCLT_SESSION_LOG_LEVEL_ENTRIES &&
         level >= context->SessionLogLevel.LogLevel[context->LogModule];
}

void osCltTbl_LogVA(LogContextType* context, uint32_t level, const char* /*sourceFile*/, const char* function,
                    uint32_t line, const char* format, va_list arguments) {
  if (!isValid(context)) {
    sendToSystemLog(level, function, line, format, arguments);
    return;
  }
  if (!osCltTbl_CheckWillLog(context, level)) return;
  char buffer[OSCLT_LOG_LINE_MAX];
  LinePrefixFields fields{levelName(level), static_cast<int32_t>(context->SessionNumber), context->SessionInfo,
                          context->SessionLogId};
  size_t length = formatMessage(buffer, fields, function, line, format, arguments);
  writeLine(context, buffer, length);
}

void osCltTbl_Log(LogContextType* context, uint32_t level, const char* sourceFile, const char* function,
                  uint32_t line, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  osCltTbl_LogVA(context, level, sourceFile, function, line, format, arguments);
  va_end(arguments);
}

void osCltTbl_LogReturnStatus(LogContextType* context, const char* sourceFile, const char* function, uint32_t line,
                              ErrorNum status) {
  osCltTbl_Log(context, OSCLT_LOG_LEVEL_ERROR, sourceFile, function, line, "GOTO ReturnStatus = %d (%s).", status,
               osClt_ErrorNumToString(status));
}

ErrorNum osCltTbl_OpenHashFile(LogContextType* context, const char* path, int* descriptor) {
  struct stat st {};
  if (!path || !descriptor || (stat(path, &st) == 0 && S_ISDIR(st.st_mode))) {
    OSCLT_LOG_GOTO(context, OSCLT_CLTERR_INVALID_PATHNAME);
    return OSCLT_CLTERR_INVALID_PATHNAME;
  }
  // A file of the client's own: never through a link, only a regular file,
  // private to the user. Non-blocking so that a FIFO cannot stall the open;
  // it is refused below.
  const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  struct stat opened {};
  if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || ftruncate(fd, 0) != 0 ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    if (fd >= 0) close(fd);
    *descriptor = -1;
    OSCLT_LOG_GOTO(context, OSCLT_CLTERR_INVALID_PATHNAME);
    return OSCLT_CLTERR_INVALID_PATHNAME;
  }
  *descriptor = fd;
  return 0;
}

uint32_t osCltTbl_LoFCSetLibraryLoggingLevel(uint32_t level) {
  switch (level) {
    case 0: return 4;
    case 1: return 3;
    case 2:
    case 3: return 2;
    default: return 1;
  }
}

void osCltTbl_LoFCLibraryLog(LogContextType* context, const char* text, uint32_t libraryLevel) {
  if (!isValid(context) || !text) return;
  const char* label = libraryLevel == 2   ? "INFO  "
                      : libraryLevel == 3 ? "DEBUG "
                      : (libraryLevel == 4 || libraryLevel == 5) ? "EXTENDED DEBUG"
                                                                 : "ERROR ";
  char buffer[OSCLT_LOG_LINE_MAX];
  LinePrefixFields fields{label, static_cast<int32_t>(context->SessionNumber), context->SessionInfo,
                          context->SessionLogId};
  int identity = printIdentity(buffer, sizeof buffer, fields);
  if (identity < 0) return;
  // The library's text is printed as it stands, never as a format.
  size_t used = std::min<size_t>(static_cast<size_t>(identity), sizeof buffer);
  size_t total = used + std::strlen(text);
  if (used < sizeof buffer) std::memcpy(buffer + used, text, std::min(sizeof buffer - used, total - used));
  size_t length = std::min<size_t>(total, OSCLT_LOG_LINE_MAX);
  buffer[length - 1] = '\n';
  writeLine(context, buffer, length);
}
