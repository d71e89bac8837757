// The process-wide discovery cache: a byte image of the targets and ports the
// last device scan found, read by every new socket so that only a socket that
// finds it empty scans the devices again.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "lofc/LofcInternal.h"

namespace {

// openForWriting refuses an image of this size or larger, so the biggest one it stores is 8388607
// bytes.
constexpr uint32_t kCacheLimit = 8388608;
// Longest label that take accepts: it looks for the closing NUL in at most the first 257 bytes of
// an entry.
constexpr size_t kLabelMax = 256;

// Guards g_cache and g_cacheSize, which change together: the size is 0 whenever the pointer is
// null. A reader must hold it for the whole parse, because the labels and data handed out by take
// point straight into the image.
pthread_mutex_t g_cacheMutex = PTHREAD_MUTEX_INITIALIZER;
uint8_t* g_cache = nullptr;
uint32_t g_cacheSize = 0;

// Frees the image when the library is unloaded.
struct CacheRelease {
  ~CacheRelease() {
    std::free(g_cache);
    g_cache = nullptr;
    g_cacheSize = 0;
  }
} g_release;

// A position in the image with a sticky error flag. Once ok is false, put and take do nothing, so
// a caller can issue a run of calls and test ok once at the end. After a measuring pass, offset is
// the number of bytes to allocate.
struct Cursor {
  bool ok = true;
  uint32_t offset = 0;
};

void logData(lodsock* sock, const char* function, const char* label, const void* data, size_t size) {
  if (sock->log_level < 5) return;
  char line[2048];
  size_t at = static_cast<size_t>(std::snprintf(line, sizeof line, "%s: label=%s size=%zu data=", function, label, size));
  const auto* bytes = static_cast<const uint8_t*>(data);
  // A byte prints as five characters, such as "0x0A ", and snprintf adds a NUL, so the loop stops
  // while six still fit. Longer data is cut short in the log only.
  for (size_t i = 0; i < size && at + 6 < sizeof line; ++i)
    at += static_cast<size_t>(std::snprintf(line + at, sizeof line - at, "0x%02X ", bytes[i]));
  lodlog(sock, 5, "%s\n", line);
}

// Appends one entry: the label with its NUL, one size byte, then the data. "LODN" with one data
// byte takes 5 + 1 + 1 = 7 bytes. While no image is allocated it just advances the offset, which
// is how the first pass measures.
void put(lodsock* sock, Cursor& c, const char* label, const void* data, size_t size) {
  if (!c.ok) return;
  // The size has to fit the single size byte. A string stored with its NUL can therefore have at
  // most 254 characters; a longer one makes the whole write fail, not just this entry.
  if (size > 255) {
    lodlog(sock, 1, "%s (size=%zu too big)\n", "lofc_lib_cache_put", size);
    c.ok = false;
    return;
  }
  const size_t labelSize = std::strlen(label) + 1;
  const size_t need = labelSize + 1 + size;
  if (g_cache) {
    // Stops a second pass that needs more room than the first one measured.
    if (c.offset + need > g_cacheSize) {
      lodlog(sock, 1, "%s: Cache overflow: lofc_cache_size=%u\n", "lofc_lib_cache_put", g_cacheSize);
      c.ok = false;
      return;
    }
    uint8_t* at = g_cache + c.offset;
    std::memcpy(at, label, labelSize);
    at[labelSize] = static_cast<uint8_t>(size);
    if (size) std::memcpy(at + labelSize + 1, data, size);
    logData(sock, "lofc_lib_cache_put", label, data, size);
  }
  c.offset += static_cast<uint32_t>(need);
}

template <typename T>
void putValue(lodsock* sock, Cursor& c, const char* label, const T& value) {
  put(sock, c, label, &value, sizeof value);
}

// With the NUL counted, an empty string has size 1. Without it the size is 0, the same as a
// marker, so such an entry has to be read with get and not with nextMarker.
void putString(lodsock* sock, Cursor& c, const char* label, const char* text, bool withNul) {
  put(sock, c, label, text, std::strlen(text) + (withNul ? 1 : 0));
}

// Returns false only if the lock failed. True means the mutex is held, even when c.ok has turned
// false, and closeCache must follow to release it. The incoming offset is the size to allocate; 0
// leaves no image, so the pass that follows only measures.
bool openForWriting(lodsock* sock, Cursor& c) {
  lodlog(sock, 4, "%s (for_writing=%s)\n", "lofc_lib_cache_open", "true");
  if (pthread_mutex_lock(&g_cacheMutex) != 0) {
    lodlog(sock, 1, "%s: process mutex lock failed\n", "lofc_lib_cache_open");
    c.ok = false;
    return false;
  }
  std::free(g_cache);
  g_cache = nullptr;
  g_cacheSize = 0;
  if (c.offset != 0) {
    lodlog(sock, 3, "%s: needs to malloc %u bytes\n", "lofc_lib_cache_open", c.offset);
    if (c.offset >= kCacheLimit) {
      lodlog(sock, 1, "%s: required cache size too big: %u\n", "lofc_lib_cache_open", c.offset);
      c.ok = false;
    } else if (!(g_cache = static_cast<uint8_t*>(std::calloc(1, c.offset)))) {
      lodlog(sock, 1, "%s: failed to malloc %u bytes\n", "lofc_lib_cache_open", c.offset);
      c.ok = false;
    } else {
      g_cacheSize = c.offset;
    }
  }
  // The measured size has served its purpose; storing starts again at the first byte.
  c.offset = 0;
  return true;
}

// Ends what openForWriting began. A failed pass leaves no image at all, so readers find the cache
// empty instead of half written.
void closeCache(lodsock* sock, Cursor& c) {
  if (!c.ok) {
    std::free(g_cache);
    g_cache = nullptr;
    g_cacheSize = 0;
  }
  if (pthread_mutex_unlock(&g_cacheMutex) != 0) lodlog(sock, 1, "%s: mutex unlock failed\n", "lofc_lib_cache_close");
  lodlog(sock, 4, "%s (ok=%s, offset=%d)\n", "lofc_lib_cache_close", c.ok ? "true" : "false",
         static_cast<int>(c.offset));
}

// The order of entries is the format: readTarget and readPort ask for the same labels in the same
// sequence, so a change here needs the matching change there.
void storeImage(lodsock* sock, Cursor& c) {
  timeval now{};
  if (!lofc_now(&now)) {
    lodlog(sock, 1, "%s: gettimeofday() error\n", "lofc_lib_cache_write");
    c.ok = false;
    return;
  }
  // Readers pass over this entry, since nextMarker skips whatever carries data. With no targets
  // the image is 19 bytes for it plus 11 for CACHE_END, 30 in all.
  if (now.tv_sec != 0) putValue(sock, c, "TIMESTAMP", static_cast<int64_t>(now.tv_sec));
  for (const lofc_lib_target* t = sock->targets; t; t = t->next) {
    put(sock, c, "TARGET", nullptr, 0);
    putString(sock, c, "IDENT", t->identifier, true);
    putString(sock, c, "ALIAS", t->alias, true);
    putValue(sock, c, "SUP_PROT", t->protocols);
    for (const lofc_lib_port* p = t->ports; p; p = p->next) {
      put(sock, c, "PORT", nullptr, 0);
      putString(sock, c, "DEVICE", p->device, false);
      putValue(sock, c, "WIN_HBA", p->hba);
      putValue(sock, c, "WIN_BUS", p->bus);
      putValue(sock, c, "WIN_LUN", p->lun);
      putValue(sock, c, "LUN", p->lun8);
      putValue(sock, c, "LODN", p->lodn);
      putValue(sock, c, "WWNN", p->wwnn);
      putValue(sock, c, "WWPN", p->wwpn);
      putValue(sock, c, "SPDT", p->spdt);
      putValue(sock, c, "R_TRIP_", p->round_trip);
      put(sock, c, "PORT_END", nullptr, 0);
    }
    put(sock, c, "TARGET_END", nullptr, 0);
  }
  put(sock, c, "CACHE_END", nullptr, 0);
}

// One entry's label and data, checked against the image's end.
bool take(lodsock* sock, Cursor& c, std::string_view& label, const uint8_t*& data, uint8_t& size) {
  if (!c.ok) return false;
  // offset never exceeds g_cacheSize, because it advances only by entries that were checked to
  // fit, so this cannot wrap.
  const size_t room = g_cacheSize - c.offset;
  const auto* at = g_cache + c.offset;
  const void* nul = std::memchr(at, 0, std::min(room, kLabelMax + 1));
  // The NUL must be found and a size byte must still follow it inside the image. With no room
  // left, memchr searches zero bytes and the read fails here as well.
  if (!nul || static_cast<const uint8_t*>(nul) + 1 >= at + room) {
    lodlog(sock, 1, "%s: Attempt to read beyond lofc_cache_size=%u\n", "lofc_lib_cache_get", g_cacheSize);
    c.ok = false;
    return false;
  }
  const size_t labelSize = static_cast<size_t>(static_cast<const uint8_t*>(nul) - at);
  size = at[labelSize + 1];
  if (labelSize + 2 + size > room) {
    lodlog(sock, 1, "%s: Attempt to read beyond lofc_cache_size=%u\n", "lofc_lib_cache_get", g_cacheSize);
    c.ok = false;
    return false;
  }
  // The label and the data are views into the image, not copies, and hold only while the mutex is
  // held.
  label = std::string_view(reinterpret_cast<const char*>(at), labelSize);
  data = at + labelSize + 2;
  c.offset += static_cast<uint32_t>(labelSize + 2 + size);
  return true;
}

// The next marker (an entry without data); entries with data are skipped.
bool nextMarker(lodsock* sock, Cursor& c, std::string_view& label) {
  const uint8_t* data = nullptr;
  uint8_t size = 0;
  // Ends on any image, since each take either moves forward by at least two bytes or fails.
  do {
    if (!take(sock, c, label, data, size)) return false;
  } while (size != 0);
  return true;
}

// Reads one entry into destination (capacity bytes, cleared first). Exact
// sizes must match; strings (exact false) may be shorter.
bool get(lodsock* sock, Cursor& c, const char* expected, void* destination, size_t capacity, bool exact) {
  std::memset(destination, 0, capacity);
  std::string_view label;
  const uint8_t* data = nullptr;
  uint8_t size = 0;
  if (!take(sock, c, label, data, size)) return false;
  if (label != expected) {
    lodlog(sock, 1, "%s: expected p_label=%s got %.*s\n", "lofc_lib_cache_get", expected,
           static_cast<int>(label.size()), label.data());
    c.ok = false;
    return false;
  }
  // Callers pass a string capacity one below their buffer size and set the last byte to zero
  // themselves, so a string that fills the capacity still ends.
  if (exact ? size != capacity : size > capacity) {
    lodlog(sock, 1, "%s: expected_size=%d actual_size=%d\n", "lofc_lib_cache_get", static_cast<int>(capacity),
           static_cast<int>(size));
    c.ok = false;
    return false;
  }
  std::memcpy(destination, data, size);
  logData(sock, "lofc_lib_cache_get", expected, data, size);
  return true;
}

bool readPort(lodsock* sock, Cursor& c, lofc_lib_target* target) {
  char device[256 + 1];
  uint32_t hba = 0, bus = 0, lun = 0;
  lofc_lib_port_values v{};
  // The chain stops at the first entry that fails, and get has then already cleared c.ok.
  bool ok = get(sock, c, "DEVICE", device, sizeof device - 1, false) && get(sock, c, "WIN_HBA", &hba, 4, true) &&
            get(sock, c, "WIN_BUS", &bus, 4, true) && get(sock, c, "WIN_LUN", &lun, 4, true) &&
            get(sock, c, "LUN", &v.lun8, 1, true) && get(sock, c, "LODN", &v.lodn, 1, true) &&
            get(sock, c, "WWNN", &v.wwnn, 8, true) && get(sock, c, "WWPN", &v.wwpn, 8, true) &&
            get(sock, c, "SPDT", &v.spdt, 1, true) && get(sock, c, "R_TRIP_", &v.round_trip, 2, true);
  if (!ok) return false;
  device[sizeof device - 1] = '\0';
  std::string_view marker;
  // Further entries with data between R_TRIP_ and PORT_END are skipped. The port is added only
  // after its end marker was seen, so a truncated one never reaches the target.
  if (!nextMarker(sock, c, marker) || marker != "PORT_END") {
    lodlog(sock, 1, "%s: Failed to read LOFC_CACHE_LABEL_PORT_END\n", "lofc_lib_cache_read_port");
    return false;
  }
  lofc_lib_port* port = lofc_lib_add_port(sock, target, device, v);
  if (!port) {
    lodlog(sock, 1, "%s: add_port() reported error\n", "lofc_lib_cache_read_port");
    return false;
  }
  port->hba = hba;
  port->bus = bus;
  port->lun = lun;
  return true;
}

// One target, or the end of the image (done set).
bool readTarget(lodsock* sock, Cursor& c, bool& done) {
  std::string_view marker;
  if (!nextMarker(sock, c, marker)) return false;
  if (marker == "CACHE_END") {
    lodlog(sock, 5, "%s: LOFC_CACHE_LABEL_CACHE_END\n", "lofc_lib_cache_read_target");
    done = true;
    return true;
  }
  if (marker != "TARGET") {
    lodlog(sock, 3, "%s: format error\n", "lofc_lib_cache_read_target");
    return false;
  }
  char identifier[127 + 1];
  char alias[256 + 1];
  uint8_t protocols = 0;
  // These three must directly follow the TARGET marker, because get does not skip entries.
  if (!get(sock, c, "IDENT", identifier, 127, false) || !get(sock, c, "ALIAS", alias, 256, false) ||
      !get(sock, c, "SUP_PROT", &protocols, 1, true))
    return false;
  identifier[127] = '\0';
  alias[256] = '\0';
  lofc_lib_target* target = lofc_lib_discovery_add_target(sock, protocols, identifier, alias);
  if (!target) {
    lodlog(sock, 1, "%s: lofc_discovery_add_target() reported error\n", "lofc_lib_cache_read_target");
    return false;
  }
  for (;;) {
    if (!nextMarker(sock, c, marker)) return false;
    if (marker == "TARGET_END") {
      lodlog(sock, 5, "%s: LOFC_CACHE_LABEL_TARGET_END\n", "lofc_lib_cache_read_target");
      return true;
    }
    if (marker != "PORT") {
      lodlog(sock, 3, "%s: format error\n", "lofc_lib_cache_read_target");
      return false;
    }
    if (!readPort(sock, c, target)) return false;
  }
}

}  // namespace

// Runs two passes over the socket's targets: the first measures with no image allocated, the
// second allocates that many bytes and fills them. The mutex is released in between, so another
// thread can find the cache empty at that moment.
bool lofc_lib_cache_write(lodsock* sock) {
  lodlog(sock, 3 | LOFC_LOG_ENTRY, "%s ()\n", __func__);
  Cursor c;
  for (int pass = 0; pass < 2 && c.ok; ++pass) {
    if (!openForWriting(sock, c)) break;
    if (c.ok) storeImage(sock, c);
    // Has to be read before closeCache, which frees the image after a failure and lets go of the
    // mutex.
    const bool stored = g_cache != nullptr;
    closeCache(sock, c);
    if (stored) break;
  }
  lodlog(sock, 3 | LOFC_LOG_RETURN, "%s (ok=%s)\n", __func__, c.ok ? "true" : "false");
  return c.ok;
}

// Replaces the socket's targets with those in the image. An empty cache also returns true, with no
// targets, so the caller has to look at the target list to know whether a scan is needed.
bool lofc_lib_cache_read(lodsock* sock) {
  lofc_lib_delete_targets(sock);
  lodlog(sock, 4, "%s (for_writing=%s)\n", "lofc_lib_cache_open", "false");
  if (pthread_mutex_lock(&g_cacheMutex) != 0) {
    lodlog(sock, 1, "%s: process mutex lock failed\n", "lofc_lib_cache_open");
    return false;
  }
  Cursor c;
  if (!g_cache) {
    lodlog(sock, 3, "%s: Not opening unwritten process cache for read\n", "lofc_lib_cache_open");
  } else {
    bool done = false;
    while (c.ok && !done)
      if (!readTarget(sock, c, done)) c.ok = false;
    // Targets read before the error are dropped too, so a bad image never leaves a partial list.
    if (!c.ok) lofc_lib_delete_targets(sock);
  }
  pthread_mutex_unlock(&g_cacheMutex);
  lodlog(sock, 3, "%s (ok=%s)\n", __func__, c.ok ? "true" : "false");
  return c.ok;
}

// Empties the cache, so the next lofc_lib_cache_read succeeds without delivering targets.
extern "C" void lofc_cache_trash(void) {
  pthread_mutex_lock(&g_cacheMutex);
  std::free(g_cache);
  g_cache = nullptr;
  g_cacheSize = 0;
  pthread_mutex_unlock(&g_cacheMutex);
}

// Returns a copy that stays valid after the mutex is released; an empty cache gives an empty
// vector.
std::vector<uint8_t> lofc_lib_cache_image() {
  pthread_mutex_lock(&g_cacheMutex);
  std::vector<uint8_t> image(g_cache, g_cache + g_cacheSize);
  pthread_mutex_unlock(&g_cacheMutex);
  return image;
}

// Installs a copy of the caller's bytes as the image. Nothing is parsed here: a malformed image
// shows up in lofc_lib_cache_read, which then fails. Size 0 or a failed malloc leaves the cache
// empty.
void lofc_lib_cache_load(const uint8_t* image, size_t size) {
  pthread_mutex_lock(&g_cacheMutex);
  std::free(g_cache);
  g_cache = size ? static_cast<uint8_t*>(std::malloc(size)) : nullptr;
  if (g_cache) std::memcpy(g_cache, image, size);
  g_cacheSize = g_cache ? static_cast<uint32_t>(size) : 0;
  pthread_mutex_unlock(&g_cacheMutex);
}
