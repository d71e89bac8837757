#include "ServerSession.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace lodestar_fuzz {

using namespace lodestar_test;

namespace {

constexpr uint32_t kMaxFrame = 1u << 20;
constexpr int kRoom = 16 << 20;

// The checksum of every whole frame made as its header, body and payload
// ask; frames whose sizes describe no frame, and what follows them, stay as
// they are.
Bytes mended(std::span<const uint8_t> stream) {
  Bytes out(stream.begin(), stream.end());
  for (size_t at = 0; out.size() - at >= kHeaderSize;) {
    const std::span<uint8_t> rest = std::span<uint8_t>(out).subspan(at);
    const Header h = parseHeader(rest);
    if (h.FrameSize < kHeaderSize || h.FrameSize > rest.size() || h.PayloadSize > h.FrameSize - kHeaderSize) break;
    const size_t bodyEnd = h.FrameSize - h.PayloadSize;
    const std::span<const uint8_t> body = rest.subspan(kHeaderSize, bodyEnd - kHeaderSize);
    const std::span<const uint8_t> payload = rest.subspan(bodyEnd, h.PayloadSize);
    std::string why;
    const std::optional<Bytes> plain =
        (h.Flags & kFlagCompressed) ? decompressRegions(body, kMaxFrame, &why) : Bytes(body.begin(), body.end());
    if (plain) {
      const Digest sum = frameChecksum(rest.first(kHeaderSize), *plain, payload, h.Version);
      std::copy(sum.begin(), sum.end(), rest.begin());
    }
    at += h.FrameSize;
  }
  return out;
}

void writeAll(int fd, const Bytes& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t put = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;  // the server closed the link
    at += size_t(put);
  }
}

void drain(int fd) {
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
  }
}

}  // namespace

ServerConfig serverSessionConfig() {
  ServerConfig cfg;
  cfg.MaxFrameSize = kMaxFrame;
  cfg.StallTimeoutMs = 2000;  // the peer's end is shut once it has sent all
  cfg.JournalFrames = 256;
  cfg.JournalBytes = 4u << 20;
  return cfg;
}

std::vector<JournalEntry> serveSession(std::span<const uint8_t> stream, bool mend) {
  const Bytes bytes = mend ? mended(stream) : Bytes(stream.begin(), stream.end());
  TestServer server(serverSessionConfig());
  StoredObject object;
  object.Key = "object";
  if (server.model().createStore("store") != 0 || server.model().createObject("store", object) != 0) std::abort();
  object.Key = "other";
  if (server.model().createObject("store", object) != 0) std::abort();
  Bytes data(40000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 251);
  server.dataModel().withObject("store", server.model().object("store", "object")->Id,
                                [&](StoreData&, ObjectData& o) { o.Data.write(100, data); });

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    std::abort();
  }
  // Room for the whole stream one way and the replies the other, so that
  // the server runs here without the peer's threads (a thread hand-over per
  // frame would cost more than the frame). A stream or replies beyond that
  // room go through threads that send and read alongside.
  for (int fd : fds) {
    const int room = kRoom;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
  }
  const timeval stuck{5, 0};
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &stuck, sizeof stuck);
  std::thread reader, writer;
  const ssize_t put = ::send(fds[1], bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (bytes.size() <= kRoom / 2 && put == ssize_t(bytes.size())) {
    ::shutdown(fds[1], SHUT_WR);
  } else {
    const size_t sent = put > 0 ? size_t(put) : 0;
    reader = std::thread([fd = fds[1]] { drain(fd); });
    writer = std::thread([fd = fds[1], rest = Bytes(bytes.begin() + long(sent), bytes.end())] {
      writeAll(fd, rest);
      ::shutdown(fd, SHUT_WR);
    });
  }
  server.serveStream(fds[0], Endpoint{"127.0.0.1", kServerSessionPort});
  if (writer.joinable()) writer.join();
  if (reader.joinable()) reader.join();
  ::close(fds[1]);
  return server.journal();
}

}  // namespace lodestar_fuzz
