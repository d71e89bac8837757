// libFuzzer entry point for the Fibre Channel library's response parsing: a
// device behind the library's seam answers every SCSI command with bytes of
// the input, and with the status, host and driver statuses and sense bytes
// the input gives it. Byte 0 picks what runs:
//   0  the discovery of one device: INQUIRY, page 0x83, then the discovery
//      reply's walk into targets and ports;
//   1  the connect reply;
//   2  the parameters reply;
//   3  the identity check after a connect (the discovery reply again);
//   4  the parsers alone on exact copies: the discovery walk and page 0x83;
//   5  the discovery cache: the rest is a cache image that a socket reads,
//      writes back and reads again;
//   6  a whole socket: a device scan (one or two devices), the connect to
//      "LOFC-target" over its ports with the identity check, a send, a
//      receive and the close.
// Byte 1 holds flags: bits 0-1 how the device reports the transfer (0 the
// bytes given, 1 none, 2 -1, 3 beyond the transfer), bit 2 a second device
// (mode 6), bit 3 the CRC32C option, bit 4 single port, bit 5 fixed packet
// size, bit 7 the loud log. Then a length-prefixed piece ([n][n bytes]) of
// command outcomes, taken one per SG_IO command in order (commands past its
// end succeed):
//   [a] with bit 7 set: the ioctl fails with errno kErrnos[a & 7];
//   [status][host][driver][m][m sense bytes] otherwise.
// Modes 0 and 4 take pieces for INQUIRY (mode 0 only) and page 0x83, the rest
// is the discovery reply; modes 1-3 and 5 take the rest as their reply or
// image; mode 6 takes pieces for INQUIRY, page 0x83, the discovery reply,
// the connect reply and the parameters reply, and the rest as the data of
// every receive.
#include <scsi/sg.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "lofc/LofcInternal.h"

namespace {

using Bytes = std::span<const uint8_t>;

constexpr int kDeviceFd = 77;
constexpr char kDevice[] = "/dev/sg7";

constexpr int kErrnos[8] = {EDOM, EINTR, ENOMEM, EACCES, EFAULT, EBUSY, EIO, EINVAL};

// What the device answers, by command, and how each command ends.
struct Script {
  Bytes inquiry, page83, discovery, connect, parameters, received;
  Bytes outcomes;
  uint8_t residual = 0;
  int devices = 0;  // listed by the device directory
} script;

int fakeOpen(const char*, int) { return kDeviceFd; }
int fakeLock(int) { return 0; }
int fakeClose(int) { return 0; }
int fakeClock(timeval* now) {
  *now = {1000, 0};
  return 0;
}
void fakeSleep(uint32_t) {}
// The device directory lists script.devices generic devices, sg7 on.
int g_listed = 0;
void* fakeOpenDir(const char*) {
  if (script.devices == 0) {
    errno = ENOENT;
    return nullptr;
  }
  g_listed = 0;
  return &g_listed;
}
int fakeReadDir(void*, lofc_dir_entry* entry) {
  if (g_listed >= script.devices) return 0;
  std::snprintf(entry->name, sizeof entry->name, "sg%d", 7 + g_listed++);
  entry->is_char_device = 1;
  return 1;
}
void fakeCloseDir(void*) {}
int fakeType(const char*) { return 3; }

// The next outcome: false when the ioctl fails (errno set); else the
// statuses and sense bytes are in io.
bool takeOutcome(sg_io_hdr_t& io) {
  io.status = 0;
  io.host_status = 0;
  io.driver_status = 0;
  io.sb_len_wr = 0;
  Bytes& rest = script.outcomes;
  if (rest.empty()) return true;
  if (rest[0] & 0x80) {
    errno = kErrnos[rest[0] & 7];
    rest = rest.subspan(1);
    return false;
  }
  const auto byteAt = [&](size_t i) -> uint8_t { return i < rest.size() ? rest[i] : 0; };
  io.status = byteAt(0);
  io.host_status = byteAt(1);
  io.driver_status = byteAt(2);
  const size_t sense = std::min<size_t>({byteAt(3), rest.size() > 4 ? rest.size() - 4 : 0, io.mx_sb_len});
  if (sense) std::memcpy(io.sbp, rest.data() + 4, sense);
  io.sb_len_wr = static_cast<unsigned char>(sense);
  rest = rest.subspan(std::min(rest.size(), 4 + sense));
  return true;
}

int answer(sg_io_hdr_t& io, Bytes reply) {
  // Only a transfer from the device carries the reply.
  const size_t n = io.dxfer_direction == SG_DXFER_FROM_DEV ? std::min<size_t>(reply.size(), io.dxfer_len) : 0;
  if (n) std::memcpy(io.dxferp, reply.data(), n);
  if (!takeOutcome(io)) return -1;
  switch (script.residual & 3) {
    case 0:
      io.resid = static_cast<int>(io.dxfer_len - n);
      break;
    case 1:
      io.resid = 0;
      break;
    case 2:
      io.resid = -1;
      break;
    default:
      io.resid = static_cast<int>(io.dxfer_len + 1);
      break;
  }
  return 0;
}

int fakeIoctl(int, unsigned long request, void* argument) {
  if (request == SG_GET_VERSION_NUM) {
    *static_cast<int*>(argument) = 30536;
    return 0;
  }
  if (request != SG_IO) return 0;
  auto& io = *static_cast<sg_io_hdr_t*>(argument);
  const uint8_t* cdb = io.cmdp;
  switch (cdb[0]) {
    case 0x12:
      return answer(io, (cdb[1] & 1) ? script.page83 : script.inquiry);
    case 0xA3:
      switch (cdb[1]) {
        case 0x1F:
          return answer(io, script.discovery);
        case 0x3F:
          return answer(io, script.connect);
        case 0x7F:
          return answer(io, script.parameters);
        case 0x5F:
          return answer(io, script.received);
        default:
          return answer(io, {});
      }
    default:
      return answer(io, {});
  }
}

// Loud sockets log every line here, where it is formatted and dropped.
void dropLine(void*, const char* line, uint32_t) {
  volatile size_t length = std::strlen(line);
  (void)length;
}

void installSeam() {
  static const bool installed = [] {
    lodestar_setlogfunc(dropLine);
    lofc_device_seam seam{};
    seam.open_dir = fakeOpenDir;
    seam.read_dir = fakeReadDir;
    seam.close_dir = fakeCloseDir;
    seam.device_type = fakeType;
    seam.open = fakeOpen;
    seam.ioctl = fakeIoctl;
    seam.lock = fakeLock;
    seam.close = fakeClose;
    seam.clock = fakeClock;
    seam.sleep_ms = fakeSleep;
    lofc_set_device_seam(&seam);
    return true;
  }();
  (void)installed;
}

[[noreturn]] void broken(const char* what, size_t a, size_t b) {
  std::fprintf(stderr, "%s (%zu, %zu)\n", what, a, b);
  std::abort();
}

// A length-prefixed piece from the front of rest.
Bytes piece(Bytes& rest) {
  if (rest.empty()) return {};
  const size_t n = std::min<size_t>(rest[0], rest.size() - 1);
  const Bytes out = rest.subspan(1, n);
  rest = rest.subspan(1 + n);
  return out;
}

// A socket as the library's own calls leave it, quiet or logging everything.
struct Socket {
  lodsock sock;
  explicit Socket(bool loud) {
    lofc_lib_catsock_init(&sock);
    sock.tag = LOFC_SOCKET_TAG;
    sock.log_level = loud ? 9 : -1;
    static int logContext;
    sock.log_context = &logContext;
    pthread_mutex_init(&sock.mutex, nullptr);
  }
  ~Socket() {
    lofc_lib_scsi_close_device(&sock);
    lofc_lib_delete_targets(&sock);
    pthread_mutex_destroy(&sock.mutex);
  }
  bool open() { return lofc_lib_scsi_open_devicefile(&sock, kDevice) == 0; }
};

void checkTargets(const lodsock& sock) {
  for (const lofc_lib_target* t = sock.targets; t; t = t->next) {
    const size_t id = strnlen(t->identifier, sizeof t->identifier);
    const size_t alias = strnlen(t->alias, sizeof t->alias);
    if (id == sizeof t->identifier || alias == sizeof t->alias) broken("unterminated target name", id, alias);
    if (!t->ports) broken("target without a port", id, 0);
  }
}

// The parsers on their own, each on an allocation of exactly the bytes given.
void parseAlone(Bytes page83, Bytes discovery) {
  const std::vector<uint8_t> page(page83.begin(), page83.end());
  uint64_t wwnn = 0, wwpn = 0;
  lofc_lib_get_wwns(page.data(), page.size(), &wwnn, &wwpn);
  const std::vector<uint8_t> reply(discovery.begin(), discovery.end());
  for (size_t offset = 0; reply.size() - offset > 2;) {
    lofc_lib_discovery_instance instance;
    const size_t used = lofc_lib_extract_discovery_instance(reply.data() + offset, reply.size() - offset, &instance);
    if (used == 0) break;
    if (used > reply.size() - offset) broken("instance runs past the reply", used, reply.size() - offset);
    if (strnlen(instance.identifier, sizeof instance.identifier) == sizeof instance.identifier ||
        strnlen(instance.alias, sizeof instance.alias) == sizeof instance.alias)
      broken("unterminated instance name", offset, used);
    offset += used;
  }
}

// A cache image read into a socket, written back and read again.
void readCache(Socket& s, Bytes image) {
  lofc_lib_cache_load(image.data(), image.size());
  if (lofc_lib_cache_read(&s.sock)) {
    checkTargets(s.sock);
    if (lofc_lib_cache_write(&s.sock) && !lofc_lib_cache_read(&s.sock)) broken("the cache written is not read", 0, 0);
    checkTargets(s.sock);
  }
}

// The library's own calls on a socket, as a client makes them.
void runSocket(uint8_t flags, bool loud) {
  static int logContext;
  lodsock* sock = lodestar_socket(2, 1, 0, &logContext, loud ? 9 : -1);
  if (!sock) return;
  uint32_t options = 0;
  if (flags & 0x08) options |= LODESTAR_OPTION_CRC32C;
  if (flags & 0x10) options |= LODESTAR_OPTION_SINGLE_PORT;
  if (flags & 0x20) options |= LODESTAR_OPTION_FIXED_PACKET_SIZE;
  lodestar_modify_options(sock, options, 0);
  if (lodestar_connect(sock, "LOFC-target", 4000) == 0) {
    static uint8_t data[3000];
    const int sent = lodestar_send(sock, data, sizeof data);
    if (sent > 0 && static_cast<size_t>(sent) != sizeof data) broken("a part of the data sent", sent, sizeof data);
    const int received = lodestar_recv(sock, data, 1000, 0, 180);
    if (received > 1000) broken("more received than asked", received, 1000);
    char text[100];
    lodestar_error_text(lodestar_get_error(sock), text, sizeof text);
  }
  lodestar_close(sock);
}

void verifyIdentity(Socket& s) {
  if (!s.open()) return;
  lofc_lib_target* target = lofc_lib_discovery_add_target(&s.sock, 0x83, "LOFC-target", "alias");
  lofc_lib_port* port = lofc_lib_add_port(&s.sock, target, kDevice, {0, 1, 0, 0, 3, 100});
  if (!target || !port) return;
  target->connected_port = port;
  s.sock.connected = target;
  lofc_lib_verify_id(&s.sock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  installSeam();
  // Inputs share no state: the discovery cache is emptied and the ports
  // are chosen from the same seed every time.
  lofc_cache_trash();
  lofc_set_port_seed(1);
  const uint8_t mode = data[0] % 7;
  script = {};
  script.residual = data[1];
  Bytes rest(data + 2, size - 2);
  script.outcomes = piece(rest);
  Socket s((data[1] & 0x80) != 0);
  switch (mode) {
    case 0: {
      script.inquiry = piece(rest);
      script.page83 = piece(rest);
      script.discovery = rest;
      lofc_lib_discovery(kDevice, 0, 0, 0, &s.sock, nullptr);
      checkTargets(s.sock);
      break;
    }
    case 1:
      script.connect = rest;
      if (s.open() && lofc_lib_do_connect(0, &s.sock, true)) {
        if (s.sock.protocol_version != 1) broken("connected at another protocol", s.sock.protocol_version, 1);
        if (s.sock.window > LOFC_MAX_PACKET) broken("window above the packet limit", s.sock.window, LOFC_MAX_PACKET);
      }
      break;
    case 2:
      script.parameters = rest;
      if (s.open()) lofc_lib_get_parameters(&s.sock);
      break;
    case 3:
      script.discovery = rest;
      verifyIdentity(s);
      break;
    case 4: {
      const Bytes page83 = piece(rest);
      parseAlone(page83, rest);
      break;
    }
    case 5:
      readCache(s, rest);
      break;
    default:
      script.devices = (data[1] & 0x04) ? 2 : 1;
      script.inquiry = piece(rest);
      script.page83 = piece(rest);
      script.discovery = piece(rest);
      script.connect = piece(rest);
      script.parameters = piece(rest);
      script.received = rest;
      runSocket(data[1], (data[1] & 0x80) != 0);
      break;
  }
  lofc_cache_trash();
  return 0;
}
