/*
 * Speaks the wire protocol from the client's side: builds login and request frames, carries them
 * over a blocking TCP socket and reads the answers. RawClient moves bytes and knows little more of
 * a frame than where its size stands. CommandSession works on top of it, logs in and asks for the
 * server properties while it is constructed, and then sends each call() with credentials and a new
 * exchId_. Replies are taken in order of arrival, so a frame left unread would be returned for the
 * next call.
 */
#include "support/lodestar/ServerTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "CommandHandlers.h"

namespace lodestar_test {

// Fields are set at fixed offsets without putHeader(), so the login does not depend on the header
// code.
Bytes handBuiltLogin(uint8_t maxVersion, uint8_t minVersion, uint32_t exchId, uint8_t type) {
  Bytes f(102, 0);
  putU32At(f, 16, 102);
  putU32At(f, 24, exchId);
  f[30] = type;
  f[32] = kOpLogin;
  f[34] = maxVersion;
  f[36] = minVersion;
  // Everything from byte 16 on is hashed, so all fields must be set by now. The second digest
  // covers the same bytes followed by the first one, and lands in the 16 bytes left out.
  Digest inner = md5({std::span<const uint8_t>(f).subspan(16)});
  Digest outer = md5({std::span<const uint8_t>(f).subspan(16), inner});
  std::copy(outer.begin(), outer.end(), f.begin());
  return f;
}

Bytes requestFrame(uint8_t opcode, const Bytes& records, uint8_t version, uint32_t exchId, bool compress,
                   bool checksumsOff, uint8_t type) {
  Bytes body{opcode, 0};
  body.insert(body.end(), records.begin(), records.end());
  Bytes f(kHeaderSize);
  Header h;
  h.ExchId = exchId;
  h.Type = type;
  h.Version = version;
  if (compress) {
    Bytes packed = compressRegions(body);
    f.insert(f.end(), packed.begin(), packed.end());
    h.Flags |= kFlagCompressed;
  } else {
    f.insert(f.end(), body.begin(), body.end());
  }
  // This only sets the flag; a checksum is still computed and stored below.
  if (checksumsOff) h.Flags |= kFlagChecksumsOff;
  h.FrameSize = uint32_t(f.size());
  // The header is written before the checksum because it is part of what is hashed. FrameSize is
  // the length as sent, while the body is hashed uncompressed.
  putHeader(f, h);
  h.Checksum = frameChecksum(std::span<const uint8_t>(f).first(kHeaderSize), body, {}, version);
  putHeader(f, h);
  return f;
}

// A 4-byte size comes first, then the credentials. Without a secure key length the secure hash is
// an empty string.
Bytes credentialsBlock(const ServerConfig& cfg, uint8_t version) {
  Credentials c{cfg.Vendor, "1.0", cfg.Identifier, TestServer::plainModeHash(cfg.Password, cfg.Identifier),
                cfg.Secure.KeyLength ? TestServer::secureModeHash(cfg.Password, cfg.Secure) : ""};
  Bytes out;
  WireWriter(out).u32(credentialsSecureModeSize(version));
  writeCredentialsSecureMode(out, c, version);
  return out;
}

Bytes serverPropertiesRequest(const ServerConfig& cfg, uint8_t version, uint16_t port, uint64_t memberMask) {
  Bytes out = credentialsBlock(cfg, version);
  WireWriter w(out);
  w.string(kClientSoftwareVersion).string("---------------");
  // Versions below 6 carry neither address nor port, and versions below 9 drop memberMask.
  if (version >= 6) w.string("127.0.0.1").u16(port);
  if (version >= 9) w.u64(memberMask);
  return out;
}

// A failed connection leaves fd_ at -1; the constructor reports nothing, and send() and frame()
// then fail.
RawClient::RawClient(uint16_t port, const std::string& address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  // Generous: a large reply built under the sanitizers on a loaded machine
  // can take seconds before its first byte.
  timeval limit{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

// A partly sent frame counts as a failure. MSG_NOSIGNAL makes a closed connection an error instead
// of a signal that ends the test program.
bool RawClient::send(const Bytes& frame) {
  return fd_ >= 0 && ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
}

std::optional<Bytes> RawClient::frame() {
  // recv() may return fewer bytes than asked for, so this loops until n are in. A closed
  // connection, an error or the receive timeout ends it with false.
  auto read = [&](uint8_t* p, size_t n) {
    while (n) {
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= size_t(got);
    }
    return true;
  };
  Bytes f(kHeaderSize);
  if (fd_ < 0 || !read(f.data(), kHeaderSize)) return std::nullopt;
  // The size includes the header: a frame of 102 bytes leaves 102 - kHeaderSize still to be read.
  const uint32_t size = getU32At(f, 16);
  if (size < kHeaderSize || size > (64u << 20)) return f;  // a malformed size: the header alone
  f.resize(size);
  if (!read(f.data() + kHeaderSize, size - kHeaderSize)) return std::nullopt;
  return f;
}

// Closes the sending direction only, so the server sees the end of input while its replies can
// still be read.
void RawClient::finishSending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Collects bytes until the server closes, an error occurs or 2 seconds pass in silence. The limit
// holds for each wait, not for the whole call. With fd_ at -1, poll() skips the entry and the
// result is empty after one wait.
Bytes RawClient::rest() {
  Bytes all;
  uint8_t buf[4096];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) break;
    all.insert(all.end(), buf, buf + got);
  }
  return all;
}

std::optional<Bytes> RawClient::login(uint8_t version) {
  if (!send(handBuiltLogin(version, version, exchId_++))) return std::nullopt;
  return frame();
}

// A short or uncompressed frame comes back unchanged, a failed decompression as empty bytes. The
// flag is cleared to match the plain body, but the size field keeps its value from the wire.
Bytes plainReply(const Bytes& frame) {
  if (frame.size() < kHeaderSize || !(frame[29] & kFlagCompressed)) return frame;
  std::string why;
  auto body = decompressRegions(std::span<const uint8_t>(frame).subspan(kHeaderSize), 1u << 24, &why);
  if (!body) return {};
  Bytes out(frame.begin(), frame.begin() + kHeaderSize);
  out[29] &= uint8_t(~kFlagCompressed);
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

// High byte first: 0x01 0x02 gives 258. at() throws on a reply too short to hold a status.
uint16_t statusOf(const Bytes& reply) { return uint16_t(reply.at(34) << 8 | reply.at(35)); }

CommandSession::CommandSession(const TestServer& server, uint8_t version)
    : CommandSession(server.config(), server.port(), version) {}

CommandSession::CommandSession(const ServerConfig& cfg, uint16_t port, uint8_t version)
    : raw_(port), cfg_(cfg), version_(version) {
  auto login = raw_.login(version);
  // The login used the counter of raw_; this one numbers the requests of call().
  exchId_ = 1;
  if (!login || login->size() < 38 || statusOf(*login) != 0 || (*login)[36] != version) return;
  auto props = call(kOpGetServerProperties, [&] {
    Bytes r = serverPropertiesRequest(cfg_, version, port);
    // call() adds the credentials itself, so the leading size and block are left out.
    return Bytes(r.begin() + 4 + credentialsSecureModeSize(version), r.end());
  }());
  ready_ = props && statusOf(*props) == 0;
}

Bytes createObjectRecords(uint8_t version, const std::string& store, const std::string& key, const std::string& tags,
                          const Bytes& meta, const ObjectTeaming& teaming, StorageMode mode, uint64_t expansionSize) {
  Bytes out;
  WireWriter w(out);
  w.string(store).string(key).u32(kStorageModeRecordSize);
  writeStorageMode(out, mode);
  w.string(tags, kTagListCapacity).u32(uint32_t(meta.size())).bytes(meta);
  // Below version 6, teaming and expansionSize are not sent.
  if (version >= 6) {
    w.u32(kObjectTeamingRecordSize);
    writeObjectTeaming(out, teaming);
    w.u8(1);  // team member change: create
    w.u64(expansionSize);
  }
  return out;
}

std::optional<Bytes> CommandSession::call(uint8_t opcode, const Bytes& records) {
  Bytes body = credentialsBlock(cfg_, version_);
  body.insert(body.end(), records.begin(), records.end());
  if (!raw_.send(requestFrame(opcode, body, version_, exchId_++))) return std::nullopt;
  auto reply = raw_.frame();
  if (!reply) return std::nullopt;
  // last_ keeps the reply as received, compressed or not; after a failed call it still holds an
  // earlier one.
  last_ = *reply;
  return plainReply(*reply);
}

// Subtracts one from the bytes read as a big-endian number. A zero byte becomes 255 and borrows
// from the byte before it, so an ending of 01 00 turns into 00 FF; all zeros wrap to all FF.
Uuid uuidMinusOne(Uuid u) {
  for (size_t i = u.size(); i-- > 0;)
    if (u[i]-- != 0) break;
  return u;
}

// Bytes count up from the seed and wrap: 250 gives 250 to 255, then 0.
Uuid seededUuid(uint8_t seed) {
  Uuid u;
  for (size_t i = 0; i < u.size(); ++i) u[i] = uint8_t(seed + i);
  return u;
}

// Waits about 2 seconds at most, plus the time pred takes. pred may run 201 times, so it must bear
// repeating.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace lodestar_test
