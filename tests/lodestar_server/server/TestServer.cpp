#include "TestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "CommandHandlers.h"
#include "DataHandlers.h"
#include "mod_lib/Md5Lanes.h"
#include "mod_lib/PasswordHash.h"

namespace lodestar_test {

size_t Reply::payloadSize() const {
  size_t n = Payload.size();
  for (const ChunkBytes& b : SharedPayload) n += b.size();
  return n;
}

namespace {

constexpr size_t kMinBody = 2;  // opcode and response flag
constexpr size_t kLoginFrameSize = 102;
constexpr size_t kLogoutFrameSize = 34;
constexpr size_t kCompressAbove = 5120;
constexpr size_t kFirstRead = 64 * 1024;
constexpr size_t kFirstClaim = 4u << 20;
constexpr size_t kPayloadStep = 1024 * 1024;  // what arrives before the helpers get more to check
// Overlapped read replies are held back only while this much is waiting.
constexpr size_t kHeldReplyBytes = 32u << 20;

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

enum class ReadResult { Ok, Closed, Stalled };
using Clock = std::chrono::steady_clock;

// Reads exactly n bytes. Without a deadline it waits as long as the peer
// likes (an idle session between frames); with one, it gives up when the
// peer stops sending before it.
ReadResult readExactly(int fd, uint8_t* p, size_t n, std::optional<Clock::time_point> deadline) {
  while (n > 0) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return ReadResult::Stalled;
      timeout = int(std::min<long long>(left, 60000));
    }
    // Bytes already queued are taken at once; poll only when there are none.
    ssize_t got = ::recv(fd, p, n, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pf{fd, POLLIN, 0};
      const int rc = ::poll(&pf, 1, timeout);
      if (rc < 0 && errno != EINTR) return ReadResult::Closed;
      continue;  // readable, interrupted or timed out: the deadline check above decides
    }
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return ReadResult::Closed;
    p += got;
    n -= size_t(got);
  }
  return ReadResult::Ok;
}

// Waits without limit for the next frame to begin and takes what has come of
// its first n bytes, at least one. Between frames nothing is queued as a
// rule, so the wait comes first: a receive before it would find nothing.
ReadResult readFrameStart(int fd, uint8_t* p, size_t n, size_t* got) {
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, -1) < 0 && errno != EINTR) return ReadResult::Closed;
    const ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r > 0) {
      *got = size_t(r);
      return ReadResult::Ok;
    }
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return ReadResult::Closed;
  }
}

// Bytes (or the end of the stream) already waiting to be read.
bool inputWaiting(int fd) {
  pollfd pf{fd, POLLIN, 0};
  return ::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLIN | POLLHUP)) != 0;
}

bool sendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= size_t(put);
  }
  return true;
}

// A reply frame as it goes out: header and body, then the payload, owned or
// as slices of shared object bytes that are sent from where they lie.
struct OutFrame {
  Bytes Head;
  Bytes Payload;
  std::vector<ChunkBytes> Slices;

  size_t size() const {
    size_t n = Head.size() + Payload.size();
    for (const ChunkBytes& b : Slices) n += b.size();
    return n;
  }
  Bytes flat() const {
    Bytes out = Head;
    out.insert(out.end(), Payload.begin(), Payload.end());
    for (const ChunkBytes& b : Slices) out.insert(out.end(), b.Data.get(), b.Data.get() + b.size());
    return out;
  }
};

// Sends the frames end to end, each piece from where it lies.
bool sendFrames(int fd, std::span<const OutFrame> frames) {
  std::vector<iovec> pieces;
  auto add = [&](const uint8_t* p, size_t n) {
    if (n) pieces.push_back(iovec{const_cast<uint8_t*>(p), n});
  };
  for (const OutFrame& f : frames) {
    add(f.Head.data(), f.Head.size());
    add(f.Payload.data(), f.Payload.size());
    for (const ChunkBytes& b : f.Slices) add(b.Data.get(), b.size());
  }
  for (size_t at = 0; at < pieces.size();) {
    msghdr m{};
    m.msg_iov = pieces.data() + at;
    m.msg_iovlen = std::min<size_t>(pieces.size() - at, IOV_MAX);
    ssize_t put = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    // Past the pieces sent whole, into the one sent in part.
    for (; at < pieces.size() && size_t(put) >= pieces[at].iov_len; ++at) put -= ssize_t(pieces[at].iov_len);
    if (put > 0) {
      pieces[at].iov_base = static_cast<uint8_t*>(pieces[at].iov_base) + put;
      pieces[at].iov_len -= size_t(put);
    }
  }
  return true;
}

// Binds a loopback endpoint; anything else is refused.
int listenOn(Endpoint& e) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr); inet_pton(AF_INET, e.Address.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) throw std::runtime_error("not a loopback address: " + e.Address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(e.Port);
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
             inet_pton(AF_INET6, e.Address.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) throw std::runtime_error("not a loopback address: " + e.Address);
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(e.Port);
    len = sizeof(sockaddr_in6);
  } else {
    throw std::runtime_error("not a numeric address: " + e.Address);
  }
  // Non-blocking: a worker woken for a connection that is gone by the time
  // it accepts must not wait in accept, deaf to stop().
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0) {
    int err = errno;
    ::close(fd);
    throw std::runtime_error("cannot listen on " + e.Address + ":" + std::to_string(e.Port) + ": " +
                             std::strerror(err));
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  e.Port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return fd;
}

// One end of a connected socket as numeric text and port, as the client's
// link layer reports the address it connected to.
std::optional<Endpoint> endOf(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  } else {
    return std::nullopt;
  }
  return Endpoint{text, port};
}

std::optional<Endpoint> endOf(int fd, bool local) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                 : ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return std::nullopt;
  return endOf(addr);
}

std::string nameOf(const std::optional<Endpoint>& e) {
  return e ? e->Address + ":" + std::to_string(e->Port) : std::string("?");
}

// Accept failures that pass only when descriptors or memory are freed:
// retrying at once would spin.
bool lacksResources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

constexpr int kAcceptBackoffMs = 100;
// The wake pipe's mark among the events; a listener's is its index.
constexpr uint64_t kWakeEvent = ~uint64_t(0);

// A connection's room for request payloads: address space reserved for the
// largest payload seen, its pages taken only as bytes arrive (a header alone
// claims none) and kept for the next frame, so a large payload is neither
// zero-filled, nor copied while it grows, nor faulted in afresh each time.
class PayloadBuffer {
 public:
  PayloadBuffer() = default;
  PayloadBuffer(const PayloadBuffer&) = delete;
  PayloadBuffer& operator=(const PayloadBuffer&) = delete;
  ~PayloadBuffer() { release(); }

  uint8_t* reserve(size_t n) {
    if (n <= capacity_) return data_;
    release();
    // A quarter more than asked: payloads of one kind differ by a few bytes,
    // and each slightly larger one would otherwise map (and fault) afresh.
    const size_t room = n + n / 4;
    void* p = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(p);
    capacity_ = room;
    return data_;
  }

 private:
  void release() {
    if (data_) ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
  }
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace

struct TestServer::Connection {
  uint64_t Id = 0;
  int Fd = -1;
  Endpoint Local;
  std::optional<Endpoint> Peer;
  std::atomic<bool> Done{false};  // served; its worker no longer touches it
  PayloadBuffer Payload;       // the payload as sent
  PayloadBuffer PlainPayload;  // a compressed payload restored
  std::vector<OutFrame> Held;  // overlapped read replies not sent yet, in order
  size_t HeldBytes = 0;
};

TestServer::TestServer(ServerConfig config) : config_(std::move(config)) {
  installCommandHandlers(*this);
  installDataHandlers(*this);
}

TestServer::~TestServer() { stop(); }

void TestServer::start() {
  if (running_) return;
  std::vector<Endpoint> wanted;
  {
    std::lock_guard lock(mutex_);
    wanted = config_.Listen;
  }
  std::vector<int> fds;
  try {
    for (auto& e : wanted) fds.push_back(listenOn(e));
  } catch (...) {
    for (int fd : fds) ::close(fd);
    throw;
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    for (int fd : fds) ::close(fd);
    throw std::runtime_error("pipe failed");
  }
  // The wake pipe level-triggered, so that once written every worker sees
  // it; each listener one-shot, so that a connection wakes one worker only.
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  bool watched = epoll_ >= 0;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeEvent;
  watched = watched && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_[0], &wake) == 0;
  for (size_t i = 0; watched && i < fds.size(); ++i) {
    epoll_event listener{};
    listener.events = EPOLLIN | EPOLLONESHOT;
    listener.data.u64 = i;
    watched = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fds[i], &listener) == 0;
  }
  if (!watched) {
    const int err = errno;
    for (int fd : fds) ::close(fd);
    for (int fd : {wake_[0], wake_[1], epoll_})
      if (fd >= 0) ::close(fd);
    wake_[0] = wake_[1] = epoll_ = -1;
    throw std::runtime_error("epoll: " + std::string(std::strerror(err)));
  }
  std::lock_guard lock(mutex_);
  listeners_ = std::move(fds);
  bound_ = wanted;
  running_ = true;
  workersQuit_ = false;
  idleWorkers_ = 1;
  workers_.emplace_back([this] { workerLoop(); });
}

void TestServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_.exchange(false)) return;
  }
  stopping_.notify_all();
  // Never read: every waiting worker, and each one back from its
  // connection, finds it and ends.
  char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  // A connection taken from now on is closed unserved (the server no longer
  // runs); those being served end as their links shut down here.
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
    for (auto& c : connections)
      if (c->Fd >= 0) ::shutdown(c->Fd, SHUT_RDWR);
    workersQuit_ = true;
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  for (int fd : listeners_) ::close(fd);
  listeners_.clear();
  ::close(epoll_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  epoll_ = wake_[0] = wake_[1] = -1;
}

std::vector<Endpoint> TestServer::endpoints() const {
  std::lock_guard lock(mutex_);
  return bound_;
}

void TestServer::configure(const std::function<void(ServerConfig&)>& change) {
  std::lock_guard lock(mutex_);
  change(config_);
}

ServerConfig TestServer::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void TestServer::setHandler(uint8_t opcode, Handler handler, bool carriesCredentials, uint8_t type) {
  std::lock_guard lock(mutex_);
  routes_[{type, opcode}] = Route{std::move(handler), carriesCredentials};
}

void TestServer::addFault(const Fault& fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(fault);
}

void TestServer::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  calls_.clear();
}

std::vector<JournalEntry> TestServer::journal() const {
  std::lock_guard lock(mutex_);
  return {journal_.begin(), journal_.end()};
}

void TestServer::clearJournal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
  journalBytes_ = 0;
}

uint64_t TestServer::acceptBackoffs() const {
  std::lock_guard lock(mutex_);
  return backoffs_;
}

uint64_t TestServer::openParents(const std::string& store) const {
  std::lock_guard lock(mutex_);
  auto it = openParents_.find(store);
  return it == openParents_.end() ? 0 : it->second;
}

void TestServer::parentsOpened(const std::string& store, int64_t count) {
  std::lock_guard lock(mutex_);
  uint64_t& open = openParents_[store];
  open = count < 0 && uint64_t(-count) > open ? 0 : open + uint64_t(count);
}

uint64_t TestServer::connectionsAccepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::string TestServer::plainModeHash(const std::string& password, const std::string& identifier) {
  if (password.empty()) return {};
  // Every request's credentials are checked against the same few; a digest
  // made afresh each time was a good part of a short request's cost.
  struct Last {
    std::string Password, Identifier, Hash;
  };
  thread_local Last last;
  if (!last.Hash.empty() && last.Password == password && last.Identifier == identifier) return last.Hash;
  uint8_t digest[20];
  unsigned len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), identifier.data(), identifier.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), OSCLT_PLAIN_MODE_HASH_CONSTANT.data(), OSCLT_PLAIN_MODE_HASH_CONSTANT.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
    throw std::runtime_error("SHA-1 failed");
  last = {password, identifier, hex({digest, sizeof digest})};
  return last.Hash;
}

std::string TestServer::secureModeHash(const std::string& password, const SecureSession& secure) {
  if (password.empty()) return {};
  const EVP_MD* md = secure.KeyLength == 32   ? EVP_sha256()
                     : secure.KeyLength == 48 ? EVP_sha384()
                     : secure.KeyLength == 64 ? EVP_sha512()
                                              : nullptr;
  if (!md) return {};
  // At thousands of iterations, the same derivation for every request of a
  // session would cost more than all the rest of it.
  struct Last {
    std::string Password;
    SecureSession Secure;
    std::string Hash;
  };
  thread_local Last last;
  if (!last.Hash.empty() && last.Password == password && last.Secure.KeyLength == secure.KeyLength &&
      last.Secure.HashingIterations == secure.HashingIterations &&
      std::equal(secure.Key.begin(), secure.Key.begin() + secure.KeyLength, last.Secure.Key.begin()))
    return last.Hash;
  Bytes out(secure.KeyLength);
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), secure.Key.data(), int(secure.KeyLength),
                        int(secure.HashingIterations), md, int(out.size()), out.data()) != 1)
    throw std::runtime_error("PBKDF2 failed");
  last = {password, secure, hex(out)};
  return last.Hash;
}

void TestServer::log(const std::string& line) const {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(mutex_);
    sink = config_.Log;
  }
  if (sink) sink(line);
}

namespace {
size_t entryBytes(const JournalEntry& e) { return e.HeaderBytes.size() + e.Body.size() + e.Payload.size(); }
}  // namespace

// A ring of the most recent frames; a refused frame keeps its header only,
// so a flood of malformed requests cannot fill memory. The payload, in the
// connection's buffer, is copied only when the entry stays and payloads are
// journaled.
void TestServer::record(JournalEntry e, std::span<const uint8_t> payload) {
  std::lock_guard lock(mutex_);
  if (!e.Error.empty()) e.Body = {};
  if (!e.Error.empty() || !config_.JournalPayloads) {
    e.Payload = {};
    payload = {};
  }
  if (config_.JournalFrames == 0 || entryBytes(e) + payload.size() > config_.JournalBytes) {
    // Too large to stay: it would push out every entry and then itself.
    journal_.clear();
    journalBytes_ = 0;
    return;
  }
  if (!payload.empty()) e.Payload.assign(payload.begin(), payload.end());
  journalBytes_ += entryBytes(e);
  journal_.push_back(std::move(e));
  while (!journal_.empty() && (journal_.size() > config_.JournalFrames || journalBytes_ > config_.JournalBytes)) {
    journalBytes_ -= entryBytes(journal_.front());
    journal_.pop_front();
  }
}

std::vector<Fault> TestServer::faultsFor(uint8_t opcode) {
  std::lock_guard lock(mutex_);
  const uint32_t call = ++calls_[opcode];
  std::vector<Fault> hits;
  for (const auto& f : faults_)
    if (f.Opcode == opcode && (f.Call == 0 || f.Call == call)) hits.push_back(f);
  return hits;
}

// False when accept failed for lack of resources and the worker must wait.
bool TestServer::acceptOne(int listener, Connection** accepted) {
  *accepted = nullptr;
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (!lacksResources(err)) return true;
    {
      std::lock_guard lock(mutex_);
      ++backoffs_;
    }
    log(std::string("accept failed: ") + std::strerror(err) + "; retrying in " + std::to_string(kAcceptBackoffMs) +
        " ms");
    return false;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto refuse = faultsFor(kOpConnect);
  const bool refused = std::any_of(refuse.begin(), refuse.end(), [](auto& f) { return f.Kind == FaultKind::Refuse; });
  const auto peer = endOf(from), local = endOf(fd, true);
  if (refused || !local) {
    // A reset at once: the client's first send or read fails.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    log("refused connection from " + nameOf(peer) + " to " + nameOf(local));
    return true;
  }
  auto c = std::make_unique<Connection>();
  c->Fd = fd;
  c->Local = *local;
  c->Peer = peer;
  {
    std::lock_guard lock(mutex_);
    // Taken after stop() let the connections go: not served.
    if (!running_) {
      ::close(fd);
      return true;
    }
    // Forget connections that have ended, so a long run does not pile them up.
    std::erase_if(connections_, [](auto& connection) { return connection->Done.load(); });
    c->Id = ++accepted_;
    *accepted = c.get();
    connections_.push_back(std::move(c));
  }
  log("connection " + std::to_string((*accepted)->Id) + " from " + nameOf(peer) + " to " + nameOf(local));
  return true;
}

void TestServer::rearm(int listener, size_t index) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = index;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener, &event);
}

// Every connection is served on a thread of its own, a worker that waited
// for it and accepted it itself: handing it from a thread that accepts to
// one that serves cost a second wake-up, and starting a thread per
// connection more than the few exchanges of a short session. A worker that
// takes the last idle place starts the next one, so that a connection never
// waits for another to end.
void TestServer::workerLoop() {
  for (;;) {
    epoll_event event{};
    const int ready = ::epoll_wait(epoll_, &event, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || event.data.u64 == kWakeEvent) return;
    const size_t index = size_t(event.data.u64);
    const int listener = listeners_.at(index);
    Connection* c = nullptr;
    if (!acceptOne(listener, &c)) {
      // Wait for a connection to end (or for stop()) before trying again.
      pollfd wake{wake_[0], POLLIN, 0};
      if (::poll(&wake, 1, kAcceptBackoffMs) > 0) return;
    }
    if (c) {
      std::lock_guard lock(mutex_);
      if (--idleWorkers_ == 0 && !workersQuit_) {
        ++idleWorkers_;
        workers_.emplace_back([this] { workerLoop(); });
      }
    }
    rearm(listener, index);
    if (!c) continue;
    serve(*c);
    c->Done = true;
    std::lock_guard lock(mutex_);
    ++idleWorkers_;
  }
}

void TestServer::serveStream(int fd, const Endpoint& local) {
  Connection c;
  c.Fd = fd;
  c.Local = local;
  {
    std::lock_guard lock(mutex_);
    c.Id = ++accepted_;
  }
  serve(c, false);
}

void TestServer::serve(Connection& c, bool untilStopped) {
  Session s;
  s.Connection = c.Id;
  s.Local = c.Local;
  if (!c.Peer) c.Peer = endOf(c.Fd, false);
  if (c.Peer) s.Peer = *c.Peer;
  try {
    while ((running_ || !untilStopped) && serveFrame(c, s)) {
    }
    // Replies answered before the link ends still go out, in order.
    sendHeld(c, s);
  } catch (const std::exception& e) {
    // A reply the server cannot build (a configured string too long for its
    // field, say) ends the connection rather than the process.
    log("connection " + std::to_string(c.Id) + ": " + e.what());
  }
  // A data job its session left open ends interrupted by the lost link,
  // with what crossed the wire until then; its parents close with it.
  if (!s.Data->OpenParents.empty()) parentsOpened(s.Data->Store, -int64_t(s.Data->OpenParents.size()));
  if (s.Data->JobOpen)
    jobs_.updateDataJob(s.Data->StoreId, s.Data->JobId, [&](ObjectDataJob& j) {
      j.Statistics = s.Data->Statistics;
      j.JobStatus = kJobInterrupted;
      j.CancellationReason = kReasonLinkFailure;
      j.Stopped = utcDate(std::time(nullptr));
    });
  {
    // The descriptor goes back at once: when descriptors run short, a
    // connection waiting in accept needs it.
    std::lock_guard lock(mutex_);
    ::close(c.Fd);
    c.Fd = -1;
  }
  log("connection " + std::to_string(c.Id) + " closed");
}

namespace {

// The head of the last reply a worker sent, kept for its next one: a listing
// page's head is some 100 KB, and fresh memory for each reply would be
// grown and faulted in anew every time.
thread_local Bytes tSpareHead;
constexpr size_t kMostSpareHead = 4 << 20;

// The reply frame with the faults that spoil it: record-level and body faults
// before the checksum, header faults too, so that each frame carries exactly
// the damage asked for; a bad checksum last.
OutFrame frameReply(Reply&& reply, uint8_t opcode, const Header& h, uint8_t version, const std::vector<Fault>& faults,
                    const ServerConfig& cfg) {
  // Body: opcode, response flag, status, records; then the record-level faults.
  Bytes out = std::exchange(tSpareHead, Bytes());
  out.clear();
  out.reserve(kHeaderSize + 5 + reply.Records.size());  // a listing page in one piece, trailing-byte fault too
  out.resize(kHeaderSize);
  WireWriter(out).u8(opcode).u8(1).u16(reply.Status).bytes(reply.Records);
  const size_t records = kHeaderSize + 4;
  auto spoilU32 = [&](FaultKind k, const std::optional<U32Mark>& m) {
    if (auto* f = has(faults, k); f && m)
      putU32At(out, records + m->Offset, f->Value ? uint32_t(f->Value) : m->Spoiled);
  };
  spoilU32(FaultKind::WrongNestedSize, reply.Marks.NestedSize);
  spoilU32(FaultKind::CountAboveArray, reply.Marks.Count);
  spoilU32(FaultKind::MetaLengthAboveCapacity, reply.Marks.MetaLength);
  spoilU32(FaultKind::MetaOffsetOutsideMeta, reply.Marks.MetaOffset);
  spoilU32(FaultKind::DataSizeMismatch, reply.Marks.DataSize);
  if (has(faults, FaultKind::BooleanTwo) && reply.Marks.Boolean) out.at(records + *reply.Marks.Boolean) = 2;
  if (has(faults, FaultKind::ReservedNotZero) && reply.Marks.Reserved) out.at(records + *reply.Marks.Reserved) = 1;
  if (auto* f = has(faults, FaultKind::OpcodeOutsideSet)) out[32] = f->Value ? uint8_t(f->Value) : 2;
  if (auto* f = has(faults, FaultKind::OpcodeNotRequest))
    out[32] = f->Value ? uint8_t(f->Value) : opcode == 35 ? 36 : 35;
  if (has(faults, FaultKind::ResponseFlagZero)) out[33] = 0;
  if (has(faults, FaultKind::TrailingByte)) out.push_back(0);

  // The body as hashed: in place, unless compression replaces it in the frame.
  std::span<const uint8_t> plainBody(out.data() + kHeaderSize, out.size() - kHeaderSize);
  Bytes compressedFrom;
  Header rh;
  rh.ExchId = h.ExchId;
  rh.Type = h.Type;
  rh.Version = version;
  // The frame rule: opcodes 35 and 38 always, other frames above 5120 bytes.
  if (cfg.CompressReplies && version >= 5 &&
      (opcode == kOpGetServerProperties || opcode == 38 ||
       kHeaderSize + plainBody.size() + reply.payloadSize() > kCompressAbove)) {
    compressedFrom.assign(plainBody.begin(), plainBody.end());
    plainBody = compressedFrom;
    Bytes packed = compressRegions(plainBody);
    out.resize(kHeaderSize);
    out.insert(out.end(), packed.begin(), packed.end());
    rh.Flags |= kFlagCompressed;
  }
  if (cfg.ReplyChecksumsOff && version >= 8) rh.Flags |= kFlagChecksumsOff;
  const bool payloadFault = has(faults, FaultKind::PayloadSizeNotZero);
  OutFrame frame;
  // Shared slices go out as they lie unless the payload is hashed, compressed
  // or spoiled here: only then are they made one buffer.
  const bool hashed = !(version >= 8 && (rh.Flags & kFlagChecksumsOff));
  if (!reply.SharedPayload.empty() && (hashed || (rh.Flags & kFlagCompressed) || payloadFault)) {
    for (const ChunkBytes& b : reply.SharedPayload)
      reply.Payload.insert(reply.Payload.end(), b.Data.get(), b.Data.get() + b.size());
    reply.SharedPayload.clear();
  }
  Bytes payload = std::move(reply.Payload);
  if (payloadFault) payload.push_back(0);
  // Body and payload are compressed each on its own.
  if ((rh.Flags & kFlagCompressed) && !payload.empty()) payload = compressRegions(payload);
  frame.Slices = std::move(reply.SharedPayload);
  size_t payloadSize = payload.size();
  for (const ChunkBytes& b : frame.Slices) payloadSize += b.size();
  rh.FrameSize = uint32_t(out.size() + payloadSize);
  rh.PayloadSize = uint32_t(payloadSize);
  if (auto* f = has(faults, FaultKind::WrongExchangeId)) rh.ExchId = f->Value ? uint32_t(f->Value) : h.ExchId + 1;
  if (has(faults, FaultKind::CompressedFlag)) rh.Flags |= kFlagCompressed;
  if (has(faults, FaultKind::ChecksumsOffFlag)) rh.Flags |= kFlagChecksumsOff;
  if (auto* f = has(faults, FaultKind::WrongType)) rh.Type = f->Value ? uint8_t(f->Value) : 1;
  if (auto* f = has(faults, FaultKind::WrongVersion)) rh.Version = f->Value ? uint8_t(f->Value) : uint8_t(version + 1);
  if (auto* f = has(faults, FaultKind::FrameSizeTooLarge)) rh.FrameSize = f->Value ? uint32_t(f->Value) : 0x7FFFFFF0u;
  if (auto* f = has(faults, FaultKind::FrameSizeTooSmall)) rh.FrameSize = f->Value ? uint32_t(f->Value) : 31;
  putHeader(out, rh);
  // The checksum covers the header as sent, at the version the reply claims
  // to follow (none from version 8 with the checksums-off flag, so slices
  // are never hashed).
  rh.Checksum = frameChecksum(std::span<const uint8_t>(out).first(kHeaderSize), plainBody, payload, version);
  if (has(faults, FaultKind::BadChecksum)) rh.Checksum[0] ^= 0xFF;
  putHeader(out, rh);
  frame.Head = std::move(out);
  frame.Payload = std::move(payload);
  return frame;
}

// Command sessions: logout, and from 35 the opcodes of the session's version.
bool commandOpcodeExists(uint8_t opcode, uint8_t version) {
  if (opcode == kOpLogout) return true;
  const uint8_t last = version <= 4 ? 49 : version == 5 ? 63 : 66;
  return opcode >= 35 && opcode <= last;
}

// What a frame header may not carry, before the body is read; empty when
// the header is sound.
std::string headerFault(const Header& h, const Session& s, const ServerConfig& cfg) {
  if (h.FrameSize > cfg.MaxFrameSize || h.PayloadSize > h.FrameSize ||
      h.FrameSize - h.PayloadSize < kHeaderSize + kMinBody)
    return "frame size " + std::to_string(h.FrameSize) + " with payload " + std::to_string(h.PayloadSize);
  if (h.ExchId != s.NextExchId)
    return "exchange id " + std::to_string(h.ExchId) + ", expected " + std::to_string(s.NextExchId);
  // Before the login only version 0 frames; afterwards the session's own type and version.
  const uint8_t version = s.LoggedIn ? s.Version : 0;
  if (h.Type != kTypeCommand && h.Type != kTypeData) return "protocol type " + std::to_string(h.Type);
  if (s.LoggedIn && h.Type != s.Type) return "protocol type differs from the session's";
  if (h.Version != version)
    return "protocol version " + std::to_string(h.Version) + ", session has " + std::to_string(version);
  if (h.Flags & ~(kFlagChecksumsOff | kFlagCompressed)) return "unknown flag bits";
  if (!s.LoggedIn) {
    // The login goes out plain, checksummed and without payload.
    if (h.Flags != 0) return "flags on a login frame";
    if (h.PayId != 0 || h.PayloadSize != 0) return "payload id or payload on a login frame";
    if (h.FrameSize != kLoginFrameSize) return "login frame of " + std::to_string(h.FrameSize) + " bytes";
    return {};
  }
  if ((h.Flags & kFlagCompressed) && version < 5) return "compressed below version 5";
  if (h.Type == kTypeCommand) {
    if (h.PayId != 0) return "payload id " + std::to_string(h.PayId) + " on a command request";
    if (h.PayloadSize != 0) return "payload on a command request";
    if ((h.Flags & kFlagChecksumsOff) && version < 8) return "checksums-off flag below version 8";
  }
  return {};
}

}  // namespace

// Reads one request, answers it. False ends the connection.
bool TestServer::serveFrame(Connection& c, Session& s) {
  const ServerConfig cfg = config();
  Bytes frame(kHeaderSize);
  // Between frames the session may idle; a frame once begun must not stall.
  size_t started = 0;
  if (readFrameStart(c.Fd, frame.data(), kHeaderSize, &started) != ReadResult::Ok) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(cfg.StallTimeoutMs);
  JournalEntry e;
  e.Connection = c.Id;
  auto refuse = [&](std::string why) {
    log("connection " + std::to_string(c.Id) + ": frame refused: " + why);
    e.Error = std::move(why);
    e.Closed = true;
    record(std::move(e));
    return false;
  };
  auto readOrRefuse = [&](uint8_t* p, size_t n) {
    switch (readExactly(c.Fd, p, n, deadline)) {
      case ReadResult::Ok:
        return true;
      case ReadResult::Stalled:
        return refuse("stalled mid-frame");
      case ReadResult::Closed:
        return refuse("connection closed mid-frame");
    }
    return false;
  };
  const bool headerRead = readOrRefuse(frame.data() + started, kHeaderSize - started);
  const Header h = parseHeader(frame);
  e.ExchId = h.ExchId;
  e.Version = h.Version;
  e.Type = h.Type;
  e.Flags = h.Flags;
  e.PayId = h.PayId;
  e.FrameSize = h.FrameSize;
  e.PayloadSize = h.PayloadSize;
  e.HeaderBytes = frame;
  if (!headerRead) return false;
  if (auto fault = headerFault(h, s, cfg); !fault.empty()) return refuse(fault);
  // The body grows as it arrives, each read at most as large as what came
  // before it: a header alone claims little (up to kFirstClaim, which spares
  // the copies of growing through a large body). The payload goes to the
  // connection's buffer, whose pages likewise fill only as bytes come.
  auto readGrowing = [&](Bytes& into, size_t total) {
    into.reserve(std::min(total, kFirstClaim));
    while (into.size() < total) {
      const size_t at = into.size(), n = std::min(total - at, std::max(kFirstRead, at));
      into.resize(at + n);
      if (!readOrRefuse(into.data() + at, n)) return false;
    }
    return true;
  };
  if (!readGrowing(frame, h.FrameSize - h.PayloadSize)) return false;
  const uint8_t version = s.LoggedIn ? s.Version : 0;
  const std::span<const uint8_t> head = std::span<const uint8_t>(frame).first(kHeaderSize);
  const std::span<const uint8_t> bodySent = std::span<const uint8_t>(frame).subspan(kHeaderSize);
  const bool compressed = h.Flags & kFlagCompressed;
  // Body and payload are compressed each on its own. A body that does not
  // restore is refused once the payload is in, as always.
  std::string bodyFault;
  const std::optional<Bytes> restoredBody = compressed ? decompressRegions(bodySent, cfg.MaxFrameSize, &bodyFault)
                                                       : Bytes(bodySent.begin(), bodySent.end());
  // The payload is worked on while it arrives, on the helpers: the digests of
  // its checksum pieces, a compressed one's regions restored and, for a chunk
  // store, the chunks' digests. Only the work moves: every check is made
  // where it was, in the order it was.
  const bool dataOpcode = s.LoggedIn && s.Type == kTypeData && restoredBody && !restoredBody->empty();
  const bool writesBytes = dataOpcode && (*restoredBody)[0] == kOpWriteBytes;
  const bool storesChunks = dataOpcode && (*restoredBody)[0] == kOpStoreSection;
  // A byte write's or a chunk store's payload becomes object bytes: it goes
  // (restored, when compressed) straight into a block of its own that the
  // object and the chunk index can keep.
  const bool keepsPayload = (writesBytes || storesChunks) && h.PayloadSize != 0;
  std::shared_ptr<uint8_t> payloadBlock = keepsPayload && !compressed ? newChunkBlock(h.PayloadSize) : nullptr;
  // A compressed one's region table comes first. When all its regions are
  // raw (data that does not shrink), the bytes after the table are the
  // payload restored: it is received into a block of its own as well, and
  // kept where it lies after the table instead of being copied out.
  size_t tableRead = 0;
  std::optional<size_t> rawFrom;
  if (keepsPayload && compressed) {
    uint8_t* const head = c.Payload.reserve(h.PayloadSize);
    for (size_t need = regionTableBytes({head, 0}, h.PayloadSize); tableRead < need;
         need = regionTableBytes({head, tableRead}, h.PayloadSize)) {
      if (!readOrRefuse(head + tableRead, need - tableRead)) return false;
      tableRead = need;
    }
    rawFrom = rawRegionsStart({head, tableRead}, h.PayloadSize, cfg.MaxFrameSize);
    if (rawFrom) {
      payloadBlock = newChunkBlock(h.PayloadSize);
      std::copy(head, head + tableRead, payloadBlock.get());
    }
  }
  uint8_t* const payloadAt = payloadBlock ? payloadBlock.get() : c.Payload.reserve(h.PayloadSize);
  std::vector<Digest> pieces;
  if (version >= 5 && !(h.Flags & kFlagChecksumsOff))
    pieces.resize((size_t(h.PayloadSize) + kChecksumPiece - 1) / kChecksumPiece);
  std::optional<RegionStream> plain;
  if (compressed && !rawFrom)
    plain.emplace(h.PayloadSize, cfg.MaxFrameSize, [&c, &payloadBlock, keepsPayload](size_t n) {
      if (!keepsPayload) return c.PlainPayload.reserve(n);
      payloadBlock = newChunkBlock(n);
      return payloadBlock.get();
    });
  PreparedChunks prepared;
  std::optional<StorePayloadWatch> watch;
  if (storesChunks && !plain) watch.emplace(prepared);
  const size_t plainFrom = rawFrom.value_or(0);
  // Last, so that on a refusal mid-payload it is gone (the helpers done with
  // all of the above) before what they fill is.
  BackgroundWork early;
  auto watchPlain = [&] {
    if (!storesChunks || !plain) return;
    plain->restored();
    if (!watch && plain->size()) watch.emplace(prepared);
    if (watch) watch->received(plain->bytes(), early);
  };
  const size_t laneWidth = osCltMd5_Width();
  // What the table read brought is handed on even when it was all there was.
  for (size_t got = tableRead, hashed = 0, pass = 0; got < h.PayloadSize || (pass == 0 && tableRead != 0); ++pass) {
    const size_t n = std::min<size_t>(h.PayloadSize - got, kPayloadStep);
    if (!readOrRefuse(payloadAt + got, n)) return false;
    got += n;
    // Whole pieces go to the helpers in groups that hash side by side.
    const size_t whole = got == h.PayloadSize ? pieces.size() : std::min(pieces.size(), got / kChecksumPiece);
    const size_t ready = got == h.PayloadSize ? whole - hashed : (whole - hashed) / laneWidth * laneWidth;
    early.post((ready + laneWidth - 1) / laneWidth, [&pieces, payloadAt, got, first = hashed, ready, laneWidth](size_t g) {
      const size_t from = first + g * laneWidth;
      if (!osCltMd5_Pieces(payloadAt, got, kChecksumPiece, from, std::min(laneWidth, first + ready - from),
                           pieces[from].data()))
        throw std::runtime_error("MD5 of payload pieces");
    });
    hashed += ready;
    if (plain) plain->received({payloadAt, got}, early);
    if (watch && !plain) watch->received({payloadAt + plainFrom, got - plainFrom}, early);
    watchPlain();
  }
  early.finish();
  watchPlain();  // what the last regions restored
  early.finish();
  const std::span<const uint8_t> payloadSent(payloadAt, h.PayloadSize);
  std::span<const uint8_t> payload = payloadSent.subspan(plainFrom);
  if (compressed) {
    if (!restoredBody) return refuse("compressed body: " + bodyFault);
    std::string why;
    if (plain && !plain->outcome(&why)) return refuse("compressed payload: " + why);
    if (plain) payload = plain->bytes();
  }
  const Bytes& body = *restoredBody;
  e.Body = body;
  if (body.size() < kMinBody) return refuse("body of " + std::to_string(body.size()) + " bytes");
  e.Opcode = body[0];
  // The checksum covers the body uncompressed and the payload as sent; from
  // version 8 a frame with the checksums-off flag carries none to check.
  const bool unchecked = version >= 8 && (h.Flags & kFlagChecksumsOff);
  if (!unchecked && frameChecksum(head, body, payloadSent, version, pieces) != h.Checksum)
    return refuse("checksum mismatch");
  if (body[1] != 0) return refuse("response flag set in a request");
  if (!s.LoggedIn && body[0] != kOpLogin) return refuse("opcode " + std::to_string(body[0]) + " before the login");
  if (s.LoggedIn && body[0] == kOpLogin) return refuse("second login");
  s.NextExchId = h.ExchId + 1;

  const uint8_t opcode = body[0];
  // Counted from the request's arrival until its reply goes out (or the drop).
  struct InFlight {
    std::atomic<uint32_t>* now = nullptr;
    void release() {
      if (now) --*now;
      now = nullptr;
    }
    ~InFlight() { release(); }
  } inFlight;
  if (s.LoggedIn && s.Type == kTypeCommand && opcode != kOpLogout) {
    inFlight.now = &commandsInFlight_;
    const uint32_t n = ++commandsInFlight_;
    uint32_t peak = commandsInFlightPeak_;
    while (n > peak && !commandsInFlightPeak_.compare_exchange_weak(peak, n)) {
    }
  }
  const std::vector<Fault> faults = faultsFor(opcode);
  auto has = [&](FaultKind k) { return lodestar_test::has(faults, k); };
  if (has(FaultKind::Drop)) {
    record(std::move(e), payload);
    return false;
  }

  // The reply goes out under the version the request came with: 0 for the login.
  bool closeAfter = false;
  Reply reply;
  if (s.LoggedIn && s.Type == kTypeData) {
    if (h.PayId != 0 && !dataOpcodeCarriesTransactionId(opcode))
      return refuse("payload id " + std::to_string(h.PayId) + " on data opcode " + std::to_string(opcode));
    if (h.PayloadSize != 0 && !dataRequestCarriesPayload(opcode))
      return refuse("payload on data opcode " + std::to_string(opcode));
  }
  Request request{s,         opcode,      h.ExchId, body, payload, 2, {}, h.PayId, h.PayloadSize,
                  watch ? &prepared : nullptr, faults, payloadBlock};
  if (opcode == kOpLogin) {
    s.Type = h.Type;
    reply = login(s, body);
    // A malformed login leaves no session to go on with.
    closeAfter = !reply.Refusal.empty();
  } else {
    reply = dispatch(s, request, closeAfter);
  }
  if (!reply.Refusal.empty()) {
    log("connection " + std::to_string(c.Id) + ": request refused with status " + std::to_string(reply.Status) +
        ": " + reply.Refusal);
    e.Error = reply.Refusal;
  }
  record(std::move(e), payload);
  if (auto* d = has(FaultKind::Delay)) {
    // Cut short by stop(), so a long delay cannot hold up the shutdown.
    std::unique_lock lock(mutex_);
    stopping_.wait_for(lock, std::chrono::milliseconds(d->Value), [this] { return !running_; });
  }
  if (auto* st = has(FaultKind::Status)) reply = Reply{uint16_t(st->Value), {}, {}, {}};

  const bool refused = !reply.Refusal.empty();
  const uint16_t status = reply.Status;
  OutFrame out = frameReply(std::move(reply), opcode, h, version, faults, cfg);
  inFlight.release();
  if (has(FaultKind::CloseMidFrame)) {
    const Bytes flat = out.flat();
    if (sendHeld(c, s)) sendAll(c.Fd, flat.data(), flat.size() / 2);
    return false;
  }
  // A client sends the next overlapped reads before it reads the replies:
  // with the next request already here, this reply waits for it, so that the
  // requests in hand and unanswered are counted as the client counts them in
  // flight (never more: what is held has not reached the client).
  const size_t outSize = out.size();
  if (s.Type == kTypeData && opcode == kOpReadOverlapped && !refused && c.HeldBytes + outSize <= kHeldReplyBytes &&
      inputWaiting(c.Fd)) {
    c.Held.push_back(std::move(out));
    c.HeldBytes += outSize;
    ++s.UnansweredReads;
    return !closeAfter;
  }
  // The held replies and this one in one go.
  c.Held.push_back(std::move(out));
  if (!sendHeld(c, s)) return false;
  if (opcode == kOpLogin && status == 0) s.LoggedIn = true;
  // Whatever its outcome, the first read was the one at open.
  if (opcode == (s.Type == kTypeData ? kOpDataGetServerProperties : kOpGetServerProperties)) s.PropertiesRead = true;
  return !closeAfter;
}

bool TestServer::sendHeld(Connection& c, Session& s) {
  s.UnansweredReads = 0;
  const bool sent = sendFrames(c.Fd, c.Held);
  if (!c.Held.empty() && c.Held.back().Head.capacity() <= kMostSpareHead) tSpareHead = std::move(c.Held.back().Head);
  c.Held.clear();
  c.HeldBytes = 0;
  return sent;
}

Reply TestServer::login(Session& s, std::span<const uint8_t> body) {
  const ServerConfig cfg = config();
  // Body: opcode, flag, offered maximum, 0, offered minimum, 0, 64 zero bytes.
  if (body.size() != kLoginFrameSize - kHeaderSize)
    return refuse(kStatusMalformedRequest, "login body of " + std::to_string(body.size()) + " bytes");
  for (size_t i : {size_t(3), size_t(5)})
    if (body[i] != 0) return refuse(kStatusMalformedRequest, "login byte " + std::to_string(32 + i) + " not zero");
  if (std::any_of(body.begin() + 6, body.end(), [](uint8_t b) { return b != 0; }))
    return refuse(kStatusMalformedRequest, "login bytes 38 to 101 not all zero");
  const uint8_t clientMax = body[2], clientMin = body[4];
  Reply reply;
  if (cfg.LoginStatus != 0) {
    reply.Status = cfg.LoginStatus;
    return reply;
  }
  uint8_t chosen = 0;
  if (cfg.ChosenVersion) {
    chosen = *cfg.ChosenVersion;
  } else {
    chosen = std::min(cfg.MaxVersion, clientMax);
    if (chosen < std::max(cfg.MinVersion, clientMin)) {
      reply.Status = kStatusNegotiationFailure;
      return reply;
    }
  }
  WireWriter w(reply.Records);
  w.u8(chosen).u8(0);
  reply.Marks.Reserved = 1;
  if (chosen > 10) {
    w.u32(kSecureSessionRecordSize);
    writeSecureSession(reply.Records, cfg.Secure);
    reply.Marks.NestedSize = U32Mark{2, kSecureSessionRecordSize + 1};
  }
  s.Version = chosen;
  return reply;
}

std::optional<Reply> TestServer::checkCredentials(const Session& s, std::span<const uint8_t> body, Credentials& out,
                                                  size_t& recordsOffset) const {
  const ServerConfig cfg = config();
  WireReader in(body, 2);
  in.size(credentialsSecureModeSize(s.Version), "credentials");
  out = readCredentialsSecureMode(in, s.Version);
  if (!in.ok()) return refuse(kStatusMalformedRequest, "credentials record: " + in.error());
  recordsOffset = in.pos();
  if (!cfg.CheckCredentials) return std::nullopt;
  const char* wrong = nullptr;
  if (out.Vendor != cfg.Vendor)
    wrong = "vendor";
  else if (out.Identifier != cfg.Identifier)
    wrong = "identifier";
  else if (s.Version >= 5 && out.Password != plainModeHash(cfg.Password, cfg.Identifier))
    wrong = "password";
  else if (s.Version >= 11 && out.PasswordSecureModeHashed !=
                                  (cfg.Secure.KeyLength ? secureModeHash(cfg.Password, cfg.Secure) : std::string()))
    wrong = "secure-mode password";
  if (wrong) return refuse(kStatusInvalidCredentials, std::string("credentials: wrong ") + wrong);
  return std::nullopt;
}

Reply TestServer::dispatch(Session& s, const Request& r, bool& closeAfter) {
  // While overlapped reads are unanswered a client waits for their replies;
  // it sends nothing else, not even a logout.
  if (s.UnansweredReads > 0 && r.Opcode != kOpReadOverlapped) {
    closeAfter = r.Opcode == kOpLogout;
    return refuse(kStatusMalformedRequest, "opcode " + std::to_string(r.Opcode) + " while " +
                                               std::to_string(s.UnansweredReads) + " overlapped reads are unanswered");
  }
  if (r.Opcode == kOpLogout) {
    closeAfter = true;
    if (r.Body.size() != kLogoutFrameSize - kHeaderSize)
      return refuse(kStatusMalformedRequest, "logout body of " + std::to_string(r.Body.size()) + " bytes");
    return Reply{};
  }
  if (s.Type == kTypeData && !dataOpcodeExists(r.Opcode, s.Version))
    return refuse(kStatusNotSupported,
                  "data opcode " + std::to_string(r.Opcode) + " does not exist at version " + std::to_string(s.Version));
  if (s.Type == kTypeCommand && !commandOpcodeExists(r.Opcode, s.Version))
    return refuse(kStatusNotSupported,
                  "opcode " + std::to_string(r.Opcode) + " does not exist at version " + std::to_string(s.Version));
  Route route;
  {
    std::lock_guard lock(mutex_);
    auto it = routes_.find({s.Type, r.Opcode});
    if (it == routes_.end()) return refuse(kStatusNotSupported, "no handler for opcode " + std::to_string(r.Opcode));
    route = it->second;
  }
  Request request = r;
  if (route.credentials) {
    if (auto refused = checkCredentials(s, r.Body, request.ClientCredentials, request.RecordsOffset)) return *refused;
  }
  return route.handler(request, *this);
}

namespace {

std::string groupSerialNumber(size_t index) {
  char text[16];
  std::snprintf(text, sizeof text, "LOOPBACK%04zu", index + 1);
  return text;
}

}  // namespace

ServerGroup::ServerGroup(size_t count, const ServerConfig& base, bool ownAddresses, std::vector<uint16_t> ports) {
  if (count > 64) throw std::invalid_argument("at most 64 instances");
  for (size_t i = 0; i < count; ++i) {
    ServerConfig cfg = base;
    cfg.Properties.SerialNumber = groupSerialNumber(i);
    cfg.Listen.clear();
    for (uint16_t p : ports)
      cfg.Listen.push_back(Endpoint{ownAddresses ? "127.0.0." + std::to_string(2 + i) : "127.0.0.1", p});
    servers_.push_back(std::make_unique<TestServer>(cfg));
    servers_.back()->start();
  }
}

void ServerGroup::stop() {
  for (auto& s : servers_) s->stop();
}

}  // namespace lodestar_test
