// A raw-socket client for the server's own tests: it builds requests byte by
// byte and hands back replies as they came off the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TestServer.h"

namespace lodestar_test {

// The 102-byte login request, built by hand: header with version 0 and the
// double-MD5 checksum, opcode 1, the offered range at bytes 34 and 36.
Bytes handBuiltLogin(uint8_t maxVersion, uint8_t minVersion, uint32_t exchId = 0, uint8_t type = kTypeCommand);

// A request frame: body (opcode, flag 0, then records), header, checksum.
Bytes requestFrame(uint8_t opcode, const Bytes& records, uint8_t version, uint32_t exchId, bool compress = false,
                   bool checksumsOff = false, uint8_t type = kTypeCommand);

// The credentials block of a request as a client holding these values sends it.
Bytes credentialsBlock(const ServerConfig& cfg, uint8_t version);
// GetServerProperties records after the credentials, as a client connected
// to 127.0.0.1:port sends them at its session's open.
Bytes serverPropertiesRequest(const ServerConfig& cfg, uint8_t version, uint16_t port, uint64_t memberMask = 0);

class RawClient {
 public:
  explicit RawClient(uint16_t port, const std::string& address = "127.0.0.1");
  ~RawClient();
  bool connected() const { return fd_ >= 0; }
  bool send(const Bytes& frame);
  // One frame as the header announces it (bounded), nullopt on a closed link.
  std::optional<Bytes> frame();
  // No more requests: the server closes after its last reply.
  void finishSending();
  // Everything until the server closes (bounded by a short time limit).
  Bytes rest();
  // Login at a version; the reply frame.
  std::optional<Bytes> login(uint8_t version);

 private:
  int fd_ = -1;
  uint32_t exchId_ = 0;
};

// The reply with its body decompressed when the header says it is compressed
// (the flag cleared); the frame as it came otherwise.
Bytes plainReply(const Bytes& frame);
uint16_t statusOf(const Bytes& reply);

// A logged-in command session on raw frames: the login and the
// properties read at open, then one request per call() with the
// credentials block in front of the records.
class CommandSession {
 public:
  CommandSession(const TestServer& server, uint8_t version);
  // The same against a server elsewhere (the program) on 127.0.0.1:port.
  CommandSession(const ServerConfig& cfg, uint16_t port, uint8_t version);
  bool ready() const { return ready_; }
  // The reply, decompressed; nullopt when the link closed.
  std::optional<Bytes> call(uint8_t opcode, const Bytes& records);
  // The raw reply as the server sent it, for checks of the frame itself.
  const Bytes& lastFrame() const { return last_; }
  RawClient& raw() { return raw_; }
  uint32_t nextExchId() const { return exchId_; }

 private:
  RawClient raw_;
  ServerConfig cfg_;
  uint8_t version_;
  uint32_t exchId_ = 0;
  bool ready_ = false;
  Bytes last_;
};

// CreateObject records behind the credentials: key in store, with its
// tags, meta, teaming and expansion size (from version 6) and storage mode.
Bytes createObjectRecords(uint8_t version, const std::string& store, const std::string& key, const std::string& tags,
                          const Bytes& meta, const ObjectTeaming& teaming = {}, StorageMode mode = {1, 0},
                          uint64_t expansionSize = 0);

// A UUID of consecutive bytes from seed, told apart by the seed.
Uuid seededUuid(uint8_t seed);
// The UUID as a 128-bit big-endian number minus one, as the teaming layer
// moves a descending waypoint (all zeros wrap to all 0xFF).
Uuid uuidMinusOne(Uuid u);

// Polls until pred holds or about two seconds pass.
bool eventually(const std::function<bool()>& pred);

}  // namespace lodestar_test
