// Seed corpus of the reply target, taken from the loopback test server:
//   fuzz_lodestar_reply_corpus <directory>  writes one seed per operation and
//                                           version under the directory;
//   fuzz_lodestar_reply_corpus --check      writes nothing, only checks that
//                                           every operation got its reply
//                                           and that each fits the input cap.
// The client runs each operation on a real session (the store "store" with
// the object "object" in the server's model, a data job started where the
// operation needs one) through a loopback relay that keeps every frame the
// server sends; the operation's reply becomes the seed.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FuzzInputCap.h"
#include "ReplyOperations.h"
#include "TestServer.h"
#include "UnframerTable.h"
#include "mod_lib/PasswordHash.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using lodestar_fuzz::ReplyOperation;

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Copies bytes both ways between two descriptors on a thread of its own and
// keeps what came from the server's side.
class Pump {
 public:
  Pump(int client, int server) : client_(client), server_(server), thread_([this] { run(); }) {}
  ~Pump() {
    stop_ = true;
    thread_.join();
  }
  // The frames the server has sent so far, whole ones only.
  std::vector<Bytes> frames() {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> out;
    for (size_t at = 0; received_.size() - at >= 32;) {
      const uint32_t size = be32(received_.data() + at + 16);
      if (size < 32 || received_.size() - at < size) break;
      out.emplace_back(received_.begin() + static_cast<ptrdiff_t>(at),
                       received_.begin() + static_cast<ptrdiff_t>(at + size));
      at += size;
    }
    return out;
  }

 private:
  void run() {
    pollfd ends[2] = {{client_, POLLIN, 0}, {server_, POLLIN, 0}};
    uint8_t buffer[65536];
    while (!stop_) {
      if (poll(ends, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(ends[i].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        if (i == 1) {
          std::lock_guard lock(mutex_);
          received_.insert(received_.end(), buffer, buffer + n);
        }
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = write(ends[1 - i].fd, buffer + done, static_cast<size_t>(n - done));
          if (w <= 0) return;
          done += w;
        }
      }
    }
  }

  int client_, server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  Bytes received_;
};

// A loopback listener whose one connection is pumped to the server. Only
// for the login: from version 6 the server checks that the address a client
// reports is the one it reached.
class Relay {
 public:
  explicit Relay(uint16_t serverPort) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, serverPort] {
      pollfd waiter{listener_, POLLIN, 0};
      while (!stop_ && poll(&waiter, 1, 20) == 0) {
      }
      if (stop_) return;
      client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      server_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = loopback(serverPort);
      if (client_ < 0 || connect(server_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) std::abort();
      std::lock_guard lock(mutex_);
      pump_ = std::make_unique<Pump>(client_, server_);
    });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    pump_.reset();
    for (int fd : {client_, server_, listener_})
      if (fd >= 0) close(fd);
  }
  uint16_t port() const { return port_; }
  std::vector<Bytes> frames() {
    std::lock_guard lock(mutex_);
    return pump_ ? pump_->frames() : std::vector<Bytes>{};
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  uint16_t port_ = 0;
  int listener_ = -1, client_ = -1, server_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::unique_ptr<Pump> pump_;
  std::thread thread_;
};

// Puts a socket pair between an open session and its server for one
// operation: the session is handed the near end, the pump carries the bytes.
class Tap {
 public:
  explicit Tap(int32_t& socketFd) : socketFd_(socketFd), real_(socketFd) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_) != 0) std::abort();
    socketFd_ = pair_[0];
    pump_ = std::make_unique<Pump>(pair_[1], real_);
  }
  // Stops the pump once the session is done and gives it its link back (or
  // closes the link when the session has dropped its end).
  std::vector<Bytes> finish() {
    std::vector<Bytes> frames = pump_->frames();
    pump_.reset();
    close(pair_[1]);
    if (socketFd_ == pair_[0]) {
      close(pair_[0]);
      socketFd_ = real_;
    } else {
      close(real_);
    }
    return frames;
  }

 private:
  int32_t& socketFd_;
  int real_;
  int pair_[2] = {-1, -1};
  std::unique_ptr<Pump> pump_;
};

const ReplyOperation* find(const char* name) {
  for (const ReplyOperation& op : lodestar_fuzz::replyOperations())
    if (std::strcmp(op.name, name) == 0) return &op;
  std::abort();
}

// What an operation needs run before it on the same data session.
std::vector<const char*> preludeOf(const std::string& name) {
  if (name == "data-start-job" || name == "data-login" || name == "data-server-properties" ||
      name == "data-teamed-mode-session")
    return {};
  if (name == "data-read-bytes") return {"data-start-job", "data-seek-to-read-bytes"};
  if (name == "data-section-manifest" || name == "data-section-chunks")
    return {"data-start-job", "data-seek-to-read-sections"};
  if (name == "data-overlapped-response") return {"data-start-job", "data-seek-overlapped"};
  if (name == "data-read-parent-bytes") return {"data-start-job", "data-open-parent", "data-seek-to-read-parent"};
  if (name == "data-clone-extent") return {"data-start-job", "data-seek-to-clone", "data-open-parent"};
  return {"data-start-job"};
}

template <typename S>
void setText(S& s, const std::string& text) {
  s.StringSize = static_cast<uint32_t>(text.size());
  std::memcpy(s.String, text.data(), text.size());
}

struct Capture {
  std::string name;
  Bytes input;
};

class Capturer {
 public:
  explicit Capturer(LogContextType* log) : log_(log) {}

  // The reply to op at version v, or an empty input when none came back.
  Capture capture(size_t index, const ReplyOperation& op, uint8_t v) {
    lodestar_test::ServerConfig config;
    config.MinVersion = config.MaxVersion = v;
    lodestar_test::TestServer server(config);
    server.start();
    server.model().createStore("store");
    lodestar_test::StoredObject object;
    object.Key = "object";
    object.Meta = {'m', 'e', 't', 'a'};
    server.model().createObject("store", object);
    lodestar_test::StoredObject parent;
    parent.Key = "parent";
    server.model().createObject("store", parent);
    // Bytes to read in the object and in the parent it may clone from.
    for (const char* key : {"object", "parent"}) {
      lodestar_test::Bytes bytes(8192);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>("object bytes "[i % 13]);
      server.dataModel().withObject(
          "store", server.model().object("store", key)->Id,
          [&](lodestar_test::StoreData&, lodestar_test::ObjectData& o) { o.Data.write(0, bytes); });
    }
    const bool login = op.opcode == 1;
    // The login's reply is taken on its way through a relay; the others on
    // the session's own link.
    std::optional<Relay> relay;
    if (login) relay.emplace(server.port());

    SessionOptionsType options{};
    options.MinProtocolVersion = options.MaxProtocolVersion = v;
    options.ThreadCount = 1;
    options.SocketPollTimeoutMilliseconds = 5000;
    CredentialsInternalType credentials{};
    setText(credentials.ClientCredentials.VendorString, config.Vendor);
    setText(credentials.ClientCredentials.ProductVersionString, "1.0");
    setText(credentials.ClientCredentials.IdentifierString, config.Identifier);
    StringType& password = credentials.ClientCredentials.PasswordString;
    setText(password, config.Password);
    osCltCrypt_HashPasswordString(log_, static_cast<uint32_t>(config.Identifier.size()), config.Identifier.c_str(),
                                  &password.StringSize, password.String);
    setText(credentials.ClearPassword, config.Password);
    AddressPortType address{};
    setText(address.Address, std::string("127.0.0.1"));
    address.PortNumber = login ? relay->port() : server.port();
    AddressPortType connected{};

    std::vector<Bytes> frames;
    CredentialsSecureModeType call{};
    call.ClientCredentials = credentials.ClientCredentials;
    lodestar_fuzz::ReplySession session;
    session.Credentials = &call;
    session.Room = 4;
    if (op.data) {
      ClientTransportDataContextType* data = nullptr;
      if (ErrorNum s =
              osCltTrnData_OpenDataSession(log_, &address, &credentials, &options, nullptr, &data, &connected)) {
        if (!login) {
          std::fprintf(stderr, "reply corpus: data session open at version %u: %d\n", unsigned{v}, s);
          return {};
        }
      }
      if (data) {
        call.PasswordSecureModeHashed = data->ClientCredentialsSecureMode.PasswordSecureModeHashed;
        session.Data = data;
        if (!login) {
          Tap tap(data->SocketFD);
          for (const char* step : preludeOf(op.name)) find(step)->run(session);
          if (std::strcmp(op.name, "data-overlapped-response") == 0) {
            ObjectKeyExtent extent{};
            setText(extent.ObjectKey, std::string("object"));
            extent.ObjectExtent = {0, 4};
            osCltTrnData_PreAsyncRequest(data);
            osCltTrnData_ObjectReadOverlappedExtentBytesRequest(data, &call, &extent, 5);
          }
          op.run(session);
          frames = tap.finish();
        }
        osCltTrnData_CloseDataSession(&data);
      }
    } else {
      ClientTransportCmdContextType* command = nullptr;
      if (ErrorNum s = osCltTrnCmd_OpenCommandSession(log_, &address, &credentials, &options, &command, &connected)) {
        if (!login) {
          std::fprintf(stderr, "reply corpus: command session open at version %u: %d\n", unsigned{v}, s);
          return {};
        }
      }
      if (command) {
        call.PasswordSecureModeHashed = command->CredentialsSecureMode.PasswordSecureModeHashed;
        session.Command = command;
        if (!login) {
          Tap tap(command->SocketFD);
          op.run(session);
          frames = tap.finish();
        }
        osCltTrnCmd_CloseCommandSession(&command);
      }
    }
    if (login) frames = relay->frames();
    server.stop();

    // The operation's reply: the last frame with its opcode (the login's is
    // the first).
    const Bytes* reply = nullptr;
    for (const Bytes& f : frames) {
      if (f.size() <= 34 || f[32] != op.opcode) continue;
      if (!reply || op.opcode != 1) reply = &f;
    }
    if (!reply) return {};
    const Bytes& f = *reply;
    if (f[29] & 0x02) return {};  // compressed: the seeds hold plain replies
    const uint32_t payload = be32(f.data() + 20);
    if (payload > 0xFFFF) return {};
    uint8_t choice = 0;
    while (lodestar_fuzz::replyVersion(op, choice) != v) ++choice;
    Bytes input = {static_cast<uint8_t>(index), choice, static_cast<uint8_t>(session.Room << 2),
                   static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload)};
    const std::span<const uint8_t> rest(f.data() + 34, f.size() - 34);
    // A reply longer than the fuzzer reads goes in packed: cut, it would
    // stop short of its last fields.
    if (input.size() + rest.size() > kFuzzInputCap) {
      const Bytes packed = lodestar_fuzz::packReply(rest);
      if (lodestar_fuzz::unpackReply(packed, rest.size() + 1) != Bytes(rest.begin(), rest.end())) std::abort();
      input[2] |= lodestar_fuzz::kReplyPacked;
      input.insert(input.end(), packed.begin(), packed.end());
    } else {
      input.insert(input.end(), rest.begin(), rest.end());
    }
    return {std::string(op.name) + "-v" + std::to_string(v), std::move(input)};
  }

 private:
  LogContextType* log_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory> | --check\n", argv[0]);
    return 2;
  }
  const bool check = std::strcmp(argv[1], "--check") == 0;
  Capturer capturer(lodestar_fuzz::fuzzLogContext(false));
  const auto operations = lodestar_fuzz::replyOperations();
  int faults = 0, written = 0;
  for (size_t i = 0; i < operations.size(); ++i) {
    const ReplyOperation& op = operations[i];
    // The operation's first version the server speaks, and the server's last.
    const uint8_t first = std::max<uint8_t>(op.firstVersion, 4);
    for (uint8_t v : first == 12 ? std::vector<uint8_t>{12} : std::vector<uint8_t>{first, 12}) {
      const Capture c = capturer.capture(i, op, v);
      if (c.input.empty()) {
        std::fprintf(stderr, "reply corpus: no reply for %s at version %u\n", op.name, unsigned{v});
        ++faults;
        continue;
      }
      if (c.input.size() > kFuzzInputCap) {
        std::fprintf(stderr, "reply corpus: %s: %zu bytes, above the input cap of %zu\n", c.name.c_str(),
                     c.input.size(), kFuzzInputCap);
        ++faults;
        continue;
      }
      if (check) continue;
      fs::create_directories(argv[1]);
      std::ofstream file(fs::path(argv[1]) / c.name, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(c.input.data()), static_cast<std::streamsize>(c.input.size()));
      ++written;
    }
  }
  if (!check) std::printf("reply corpus: %d seeds written\n", written);
  return faults == 0 ? 0 : 1;
}
