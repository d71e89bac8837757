// A data session on raw frames for the server's own tests: requests with
// payloads and payload ids built byte by byte, replies split into body and
// payload.
#pragma once

#include <optional>

#include "ServerTestSupport.h"

namespace lodestar_test {

// A data request frame: body (opcode, flag 0, records), then the payload;
// with compress, body and payload are each compressed.
Bytes dataFrame(uint8_t opcode, const Bytes& records, const Bytes& payload, uint8_t version, uint32_t exchId,
                uint8_t payId = 0, bool compress = false);

struct DataReply {
  Bytes Frame;    // header and body, the body uncompressed
  Bytes Payload;  // uncompressed
  uint16_t status() const { return statusOf(Frame); }
  WireReader fields() const { return WireReader(Frame, 36); }
};

class DataClient {
 public:
  // Logs in at the version and reads the server properties, as a client's open does.
  DataClient(const TestServer& server, uint8_t version, bool compress = false);
  bool ready() const { return ready_; }
  uint8_t version() const { return version_; }
  // The credentials block, then the records.
  Bytes withCredentials(const Bytes& records) const;
  bool send(uint8_t opcode, const Bytes& records, const Bytes& payload = {}, uint8_t payId = 0);
  std::optional<DataReply> reply();
  std::optional<DataReply> call(uint8_t opcode, const Bytes& records, const Bytes& payload = {}, uint8_t payId = 0);
  RawClient& raw() { return raw_; }
  uint32_t nextExchId() const { return exchId_; }

 private:
  RawClient raw_;
  ServerConfig cfg_;
  uint8_t version_;
  bool compress_;
  uint32_t exchId_ = 0;
  bool ready_ = false;
};

}  // namespace lodestar_test
