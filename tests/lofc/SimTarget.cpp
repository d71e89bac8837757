/*
 * Plays the SCSI generic devices behind the library in memory, so tests run without hardware. A
 * function table sends the library's directory scans, opens, ioctls, clock reads and sleeps to the
 * one Simulator held in g_sim. An ioctl finds its device by descriptor, records the request,
 * applies a matching fault and otherwise goes to serve(), which fills in the reply. Message bytes
 * pass between Send and Receive through each connection's endpoint, either an in-memory echo or a
 * TCP relay. mutex_ guards the shared tables and is released around endpoint reads and writes,
 * which may block.
 */
#include "SimTarget.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "lofc/lodestar_seam.h"

namespace lofc_sim {
namespace {

// The seam takes plain function pointers, so its callbacks reach the simulator through this
// global. It is set only while a Simulator lives, and two at once would overwrite each other's
// pointer.
Simulator* g_sim = nullptr;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void putBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void putBe64(Bytes& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A snapshot of the names and their character device flags, taken by openDir. The library holds it
// as an opaque handle, and closeDir deletes it.
struct DirCursor {
  std::vector<std::pair<std::string, bool>> names;
  size_t next = 0;
};

// Lambdas without captures convert to the C function pointers the seam needs. Each one
// dereferences g_sim, so none may run outside the Simulator's lifetime.
lofc_device_seam makeSeam() {
  lofc_device_seam s{};
  s.open_dir = [](const char* path) { return g_sim->openDir(path); };
  s.read_dir = [](void* dir, lofc_dir_entry* entry) { return g_sim->readDir(dir, entry); };
  s.close_dir = [](void* dir) { g_sim->closeDir(dir); };
  s.device_type = [](const char* name) { return g_sim->deviceType(name); };
  s.open = [](const char* path, int flags) { return g_sim->open(path, flags); };
  s.ioctl = [](int fd, unsigned long request, void* argument) { return g_sim->ioctl(fd, request, argument); };
  s.close = [](int fd) { return g_sim->close(fd); };
  s.clock = [](timeval* now) { return g_sim->clock(now); };
  s.sleep_ms = [](uint32_t ms) { g_sim->sleep(ms); };
  return s;  // the record lock stays the system's, on the real backing file
}

}  // namespace

// Bitwise CRC32C with the reflected polynomial, low bit first, so no table is needed. Start value
// and final inversion cancel for empty input, which gives 0.
uint32_t crc32c(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
  }
  return ~crc;
}

void EchoEndpoint::write(const uint8_t* data, size_t size) {
  std::lock_guard lock(mutex_);
  bytes_.insert(bytes_.end(), data, data + size);
  ready_.notify_all();
}

// Takes whatever is there once anything arrives and does not wait to fill max: with 10 bytes held
// and max 4 it returns 4 and keeps 6. A timeout returns 0.
size_t EchoEndpoint::read(uint8_t* data, size_t max, int waitMs) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return !bytes_.empty(); });
  const size_t n = std::min(max, bytes_.size());
  std::copy_n(bytes_.begin(), n, data);
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

// The server must already be listening on the loopback port, or construction throws.
RelayEndpoint::RelayEndpoint(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    throw std::runtime_error("relay cannot reach the server");
  const int on = 1;
  // Without this, Nagle's algorithm could hold back small messages while earlier data is
  // unacknowledged.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

RelayEndpoint::~RelayEndpoint() {
  if (fd_ >= 0) ::close(fd_);
}

void RelayEndpoint::write(const uint8_t* data, size_t size) {
  for (size_t done = 0; done < size;) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = send(fd_, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Timeout, closed peer and receive error all come back as 0, which serve() reports as "no data"
// sense 0xCA09.
size_t RelayEndpoint::read(uint8_t* data, size_t max, int waitMs) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, waitMs) != 1) return 0;
  const ssize_t n = recv(fd_, data, max, 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

Simulator::Simulator() {
  dir_ = tmp_.path();
  if (dir_.empty()) throw std::runtime_error("no temporary directory");
  makeEndpoint_ = [] { return std::make_unique<EchoEndpoint>(); };
  // Must be set before the seam is installed, because every callback goes through it.
  g_sim = this;
  const lofc_device_seam seam = makeSeam();
  lofc_set_device_seam(&seam);
  lofc_cache_trash();
}

Simulator::~Simulator() {
  lofc_cache_trash();
  // Reverse of construction: the seam is reset while g_sim is still valid, and the pointer is
  // cleared last.
  lofc_set_device_seam(nullptr);
  g_sim = nullptr;
}

Device& Simulator::addDevice(const std::string& name, uint64_t wwnn, uint64_t wwpn, std::vector<Instance> instances) {
  std::lock_guard lock(mutex_);
  auto dev = std::make_unique<Device>();
  dev->name = name;
  dev->wwnn = wwnn;
  dev->wwpn = wwpn;
  dev->instances = std::move(instances);
  // A real file gives open() a genuine descriptor, which the system's record locks can work on.
  dev->backing = dir_ + "/" + name;
  const int fd = ::open(dev->backing.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // Devices sit behind unique_ptr, so returned references and the pointers in open_ survive growth
  // of the vector.
  devices_.push_back(std::move(dev));
  return *devices_.back();
}

Device& Simulator::device(const std::string& name) {
  std::lock_guard lock(mutex_);
  for (auto& d : devices_)
    if (d->name == name) return *d;
  throw std::runtime_error("no device " + name);
}

// Adds a name that scans and deviceType() see but open() does not: opening it fails with ENOENT.
void Simulator::addEntry(const std::string& name, bool charDevice, int sysfsType) {
  std::lock_guard lock(mutex_);
  entries_.push_back({name, charDevice, sysfsType});
}

void Simulator::addFault(const Fault& fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(fault);
}

// Applies to connections made from now on; existing ones keep their endpoint.
void Simulator::setEndpoint(std::function<std::unique_ptr<Endpoint>()> make) {
  std::lock_guard lock(mutex_);
  makeEndpoint_ = std::move(make);
}

std::vector<Request> Simulator::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
void Simulator::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}
std::vector<uint32_t> Simulator::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}
// Counts Connect commands that reached serve(), including refused ones and those naming an
// existing connection. A Connect consumed by a fault is not counted.
uint32_t Simulator::connects() const {
  std::lock_guard lock(mutex_);
  return static_cast<uint32_t>(connectOrder_.size());
}
std::vector<std::string> Simulator::connectOrder() const {
  std::lock_guard lock(mutex_);
  return connectOrder_;
}

void* Simulator::openDir(const char* path) {
  if (std::strcmp(path, "/dev") != 0) {
    errno = ENOENT;
    return nullptr;
  }
  ++scans_;
  std::lock_guard lock(mutex_);
  auto* cursor = new DirCursor;
  for (auto& d : devices_) cursor->names.emplace_back(d->name, d->charDevice);
  for (auto& e : entries_) cursor->names.emplace_back(e.name, e.charDevice);
  return cursor;
}

int Simulator::readDir(void* dir, lofc_dir_entry* entry) {
  auto* cursor = static_cast<DirCursor*>(dir);
  if (cursor->next >= cursor->names.size()) return 0;
  const auto& [name, isChar] = cursor->names[cursor->next++];
  // snprintf cuts a name that is too long and still terminates it.
  std::snprintf(entry->name, sizeof entry->name, "%s", name.c_str());
  entry->is_char_device = isChar;
  return 1;
}

void Simulator::closeDir(void* dir) { delete static_cast<DirCursor*>(dir); }

int Simulator::deviceType(const char* name) {
  std::lock_guard lock(mutex_);
  for (auto& d : devices_)
    if (d->name == name) return d->sysfsType;
  for (auto& e : entries_)
    if (e.name == name) return e.sysfsType;
  return -1;
}

int Simulator::open(const char* path, int flags) {
  std::lock_guard lock(mutex_);
  for (auto& d : devices_) {
    if ("/dev/" + d->name != path) continue;
    const int fd = ::open(d->backing.c_str(), flags | O_CLOEXEC);
    // Several descriptors may map to the same device, one for each open.
    if (fd >= 0) open_[fd] = d.get();
    return fd;
  }
  errno = ENOENT;
  return -1;
}

int Simulator::close(int fd) {
  {
    std::lock_guard lock(mutex_);
    // Erase before closing: once closed, the number can be reused at once by another thread's
    // open(), and a late erase would remove that new entry.
    open_.erase(fd);
  }
  return ::close(fd);
}

int Simulator::clock(timeval* now) {
  const int64_t us = clockUs_.load();
  // For example, 2500000 microseconds become 2 seconds and 500000 microseconds.
  now->tv_sec = static_cast<time_t>(us / 1000000);
  now->tv_usec = static_cast<suseconds_t>(us % 1000000);
  return 0;
}

// Returns at once and moves the simulated clock instead, so waits of 250 ms cost no real time but
// advance clock() by 250000 microseconds.
void Simulator::sleep(uint32_t milliseconds) {
  clockUs_ += static_cast<int64_t>(milliseconds) * 1000;
  std::lock_guard lock(mutex_);
  sleeps_.push_back(milliseconds);
}

Command Simulator::kindOf(const uint8_t* cdb) const {
  if (cdb[0] == 0x00) return Command::TestUnitReady;
  if (cdb[0] == 0x12) return Command::Inquiry;
  // The low five bits of byte 1 must be 0x1F and the top three select the function. With 0xA4,
  // 0x5F gives function 2, a Send; with 0xA3, 0x3F gives function 1, a Connect.
  if ((cdb[0] == 0xA3 || cdb[0] == 0xA4) && (cdb[1] & 0x1F) == 0x1F) {
    const int function = cdb[1] >> 5;
    if (function == 0) return Command::Discovery;
    if (function == 1) return cdb[0] == 0xA3 ? Command::Connect : Command::Disconnect;
    if (function == 2) return cdb[0] == 0xA3 ? Command::Receive : Command::Send;
    if (function == 3) return Command::Parameters;
  }
  return Command::Other;
}

// Returns the first fault, in order of adding, that matches and has no skips left. Each matching
// command uses up one skip and then tries later faults: skip 2 and times 1 hit the third match
// only, after which the fault is removed. The caller must hold mutex_.
std::optional<Fault> Simulator::takeFault(Command command, const std::string& device) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->command != Command::Any && it->command != command) continue;
    if (!it->device.empty() && it->device != device) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    Fault f = *it;
    if (--it->times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void Simulator::finish(sg_io_hdr_t& io, size_t transferred) {
  io.status = 0;
  io.masked_status = 0;
  io.host_status = 0;
  io.driver_status = 0;
  io.sb_len_wr = 0;
  // resid is what was not transferred: 10 bytes into a 4096-byte buffer leave 4086. The minimum
  // keeps it from going negative.
  io.resid = static_cast<int>(io.dxfer_len - std::min<size_t>(transferred, io.dxfer_len));
}

// Reports a failure in the header while the ioctl itself succeeds, with no data transferred. The
// sense data is in fixed format: ascq 0xCA0B puts 0xCA in byte 12 and 0x0B in byte 13, and the
// optional word goes big-endian into bytes 16 to 19.
void Simulator::checkCondition(sg_io_hdr_t& io, uint16_t ascq, uint8_t senseLength, std::optional<uint32_t> word) {
  io.status = 2;
  io.masked_status = 1;
  io.host_status = 0;
  io.driver_status = 0x08;
  io.resid = static_cast<int>(io.dxfer_len);
  const uint8_t length = std::min<uint8_t>(senseLength, io.mx_sb_len);
  uint8_t sense[32] = {0x70, 0, 0x0B};
  // Additional length counts the bytes after the first eight, so a sense length of 18 gives 10. It
  // is taken from the requested length, not the one clipped to the caller's buffer.
  sense[7] = static_cast<uint8_t>(std::max<int>(0, senseLength - 8));
  sense[12] = static_cast<uint8_t>(ascq >> 8);
  sense[13] = static_cast<uint8_t>(ascq);
  if (word) putBe32(sense + 16, *word);
  std::memcpy(io.sbp, sense, std::min<size_t>(length, sizeof sense));
  io.sb_len_wr = length;
}

int Simulator::ioctl(int fd, unsigned long request, void* argument) {
  std::unique_lock lock(mutex_);
  auto found = open_.find(fd);
  if (found == open_.end()) {
    errno = EBADF;
    return -1;
  }
  Device& dev = *found->second;
  if (request == SG_GET_VERSION_NUM) {
    *static_cast<int*>(argument) = dev.sgVersion;
    return 0;
  }
  if (request == SG_SET_RESERVED_SIZE) return 0;
  if (request == SG_GET_RESERVED_SIZE) {
    *static_cast<int*>(argument) = 1048576;
    return 0;
  }
  if (request != SG_IO) {
    errno = EINVAL;
    return -1;
  }
  auto& io = *static_cast<sg_io_hdr_t*>(argument);
  const auto* cdb = static_cast<const uint8_t*>(io.cmdp);
  // The header is copied as submitted, before any result is written. Its pointers still refer to
  // the caller's buffers; only the command bytes are copied separately.
  requests_.push_back({"/dev/" + dev.name, io, Bytes(cdb, cdb + io.cmd_len)});
  clockUs_ += commandMicroseconds;
  const Command kind = kindOf(cdb);
  if (std::optional<Fault> f = takeFault(kind, dev.name)) {
    // The first kind set wins: system error, host status, empty reply, then check condition. A
    // system error leaves the header untouched.
    if (f->systemError) {
      errno = f->systemError;
      return -1;
    }
    if (f->hostStatus) {
      finish(io, 0);
      // After finish(), which would otherwise clear it again.
      io.host_status = f->hostStatus;
      return 0;
    }
    if (f->emptyReply) {
      auto c = connections_.find(be16(cdb + 3));
      // The empty reply counts as a delivered one, so the next Receive must carry the following
      // sequence number.
      if (c != connections_.end()) ++c->second.rx;
      finish(io, 0);
      return 0;
    }
    if (kind == Command::Send && f->senseWord) {
      // The target kept the bytes before the offset it asks to resend from.
      auto c = connections_.find(be16(cdb + 3));
      if (c != connections_.end()) {
        Bytes& pending = c->second.pending;
        if (cdb[2] & 0x04) pending.clear();
        const size_t want = *f->senseWord;
        // The offset counts from the start of the message. With 100 bytes pending and a 50-byte
        // block, 80 cuts back to 80, while 120 keeps the first 20 of the block. tx does not move,
        // so the resend is expected under the same number.
        if (want <= pending.size()) {
          pending.resize(want);
        } else {
          const auto* data = static_cast<const uint8_t*>(io.dxferp);
          const size_t extra = std::min<size_t>(want - pending.size(), io.dxfer_len);
          pending.insert(pending.end(), data, data + extra);
        }
      }
    }
    checkCondition(io, f->checkCondition, f->senseLength, f->senseWord);
    return 0;
  }
  // serve() takes the mutex itself.
  lock.unlock();
  return serve(dev, io);
}

int Simulator::serve(Device& dev, sg_io_hdr_t& io) {
  const auto* cdb = static_cast<const uint8_t*>(io.cmdp);
  auto* data = static_cast<uint8_t*>(io.dxferp);
  auto reply = [&](const Bytes& bytes) {
    const size_t n = std::min<size_t>(bytes.size(), io.dxfer_len);
    std::memcpy(data, bytes.data(), n);
    finish(io, n);
    return 0;
  };
  std::unique_lock lock(mutex_);
  switch (kindOf(cdb)) {
    case Command::TestUnitReady:
    case Command::Other:
      finish(io, 0);
      return 0;
    case Command::Inquiry: {
      Bytes page;
      if ((cdb[1] & 1) && cdb[2] == 0x83) {
        if (dev.page83) return reply(*dev.page83);
        // Page length 24 covers two designators of 4 header and 8 name bytes each: 0x03 carries
        // the node name, 0x13 the port name.
        page = {dev.peripheral, 0x83, 0, 24, 0x01, 0x03, 0, 8};
        putBe64(page, dev.wwnn);
        for (uint8_t b : {0x01, 0x13, 0x00, 0x08}) page.push_back(b);
        putBe64(page, dev.wwpn);
        return reply(page);
      }
      page.assign(36, ' ');
      page[0] = dev.peripheral;
      // Additional length counts from byte 5, so 36 bytes give 31. Text fields stay padded with
      // spaces.
      page[4] = 31;
      std::memcpy(page.data() + 8, dev.vendor.data(), std::min<size_t>(8, dev.vendor.size()));
      std::memcpy(page.data() + 16, dev.product.data(), std::min<size_t>(16, dev.product.size()));
      std::memcpy(page.data() + 32, dev.revision.data(), std::min<size_t>(4, dev.revision.size()));
      return reply(page);
    }
    case Command::Discovery: {
      if (dev.discoveryReply) return reply(*dev.discoveryReply);
      Bytes out;
      for (const Instance& i : dev.instances) {
        out.push_back(i.protocols);
        out.push_back(i.lun8);
        // The length includes the terminating NUL and shares its byte with the lodn flag: "ABC"
        // with lodn set gives 0x84. Identifiers must stay within 126 characters, or the length
        // spills into the flag.
        out.push_back(static_cast<uint8_t>((i.lodn ? 0x80 : 0) | (i.identifier.size() + 1)));
        out.insert(out.end(), i.identifier.begin(), i.identifier.end());
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(i.alias.size()));
        out.insert(out.end(), i.alias.begin(), i.alias.end());
      }
      return reply(out);
    }
    case Command::Connect: {
      connectOrder_.push_back("/dev/" + dev.name);
      if (dev.refuseUnforced && (cdb[2] & 0x40)) {
        checkCondition(io, 0xCA0B);
        return 0;
      }
      uint16_t cid = be16(cdb + 3);
      // Id 0 asks for a new connection; any other id must name an existing one.
      if (cid == 0) {
        cid = nextCid_++;
        Connection& c = connections_[cid];
        c.cid = cid;
        c.tx = 7;  // the target picks the first sequence number
        // Runs with mutex_ held, so the factory must not call back into the simulator.
        c.endpoint = makeEndpoint_();
      } else if (!connections_.count(cid)) {
        checkCondition(io, 0xCA01);
        return 0;
      }
      const Connection& c = connections_[cid];
      Bytes out = {connectVersion, static_cast<uint8_t>(cid >> 8), static_cast<uint8_t>(cid), c.tx, 0, 0, 0, 0, 0, 0};
      putBe32(out.data() + 6, window);
      // connectReplyBytes can shorten the reply, which is 10 bytes in full with the window at
      // offset 6.
      out.resize(std::min(out.size(), connectReplyBytes));
      return reply(out);
    }
    case Command::Disconnect:
      // Erasing an unknown id does nothing, so a repeated Disconnect still succeeds.
      connections_.erase(be16(cdb + 3));
      finish(io, 0);
      return 0;
    case Command::Parameters: {
      Bytes out = {0, 8, 1, 6, 0, 0, 0, 0};
      putBe32(out.data() + 4, window);
      return reply(out);
    }
    case Command::Send: {
      auto found = connections_.find(be16(cdb + 3));
      if (found == connections_.end()) {
        checkCondition(io, 0xCA01);
        return 0;
      }
      Connection& c = found->second;
      const uint8_t flags = cdb[2];
      const uint32_t word = be32(cdb + 6);
      // Mismatches are counted for the test to check; the command still goes through.
      if (cdb[5] != c.tx) ++protocolErrors_;
      // With flag 0x20 the word is the block's CRC32C, otherwise its length.
      if ((flags & 0x20) ? word != crc32c(data, io.dxfer_len) : word != io.dxfer_len) ++protocolErrors_;
      if (flags & 0x04) c.pending.clear();
      c.pending.insert(c.pending.end(), data, data + io.dxfer_len);
      ++c.tx;
      // Flag 0x04 starts a message and 0x10 says more follows. A first block of 100 bytes with
      // both and a last of 50 with neither reach the endpoint as one write of 150.
      if (!(flags & 0x10)) {
        Bytes whole;
        whole.swap(c.pending);
        // The shared pointer keeps the endpoint alive if a Disconnect erases the connection during
        // the write. After the unlock, c may dangle and must not be used.
        std::shared_ptr<Endpoint> endpoint = c.endpoint;
        lock.unlock();
        endpoint->write(whole.data(), whole.size());
      }
      finish(io, io.dxfer_len);
      return 0;
    }
    case Command::Receive: {
      auto found = connections_.find(be16(cdb + 3));
      if (found == connections_.end()) {
        checkCondition(io, 0xCA01);
        return 0;
      }
      if (cdb[5] != found->second.rx) ++protocolErrors_;
      std::shared_ptr<Endpoint> endpoint = found->second.endpoint;
      const uint16_t cid = found->second.cid;
      // Command byte 10 is a wait in seconds, capped so that tests do not stall.
      const int waitMs = std::min(receiveWaitLimitMs, cdb[10] * 1000);
      lock.unlock();
      const size_t n = endpoint->read(data, io.dxfer_len, waitMs);
      lock.lock();
      if (n == 0) {
        // rx stays as it was, so the retry carries the same sequence number.
        checkCondition(io, 0xCA09);
        return 0;
      }
      // Looked up afresh, since the connection may have been erased while the lock was released.
      auto again = connections_.find(cid);
      if (again != connections_.end()) ++again->second.rx;
      finish(io, n);
      return 0;
    }
    // kindOf() does not return Any, which only serves as a wildcard in faults.
    case Command::Any:
      break;
  }
  finish(io, 0);
  return 0;
}

}  // namespace lofc_sim
