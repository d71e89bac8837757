// A data session on raw frames for the server's own tests: requests with
// payloads and payload ids built byte by byte, replies split into body and
// payload.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/lodestar/ServerTestSupport.h"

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
  // The same against a server elsewhere (the program) holding cfg's
  // credentials, listening on 127.0.0.1:port.
  DataClient(const ServerConfig& cfg, uint16_t port, uint8_t version, bool compress = false);
  bool ready() const { return ready_; }
  uint8_t version() const { return version_; }
  // The credentials block, then the records.
  Bytes withCredentials(const Bytes& records) const;
  // The next request frame, not sent (for several in one write).
  Bytes next(uint8_t opcode, const Bytes& records, const Bytes& payload = {}, uint8_t payId = 0);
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

// A started server with store "store" holding the objects "object" and "other".
class DataServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.start();
    ASSERT_EQ(server.model().createStore("store"), 0);
    StoredObject o;
    o.Key = "object";
    ASSERT_EQ(server.model().createObject("store", o), 0);
    o.Key = "other";
    ASSERT_EQ(server.model().createObject("store", o), 0);
  }
  // Puts bytes into an object straight through the model.
  void fill(const std::string& key, uint64_t offset, const Bytes& bytes) {
    server.dataModel().withObject("store", server.model().object("store", key)->Id,
                                  [&](StoreData&, ObjectData& o) { o.Data.write(offset, bytes); });
  }
  TestServer server;
};

// Request records of the data operations, behind the credentials block.
Bytes startJob(uint8_t v, const std::string& store = "store", const std::string& object = "object");
Bytes pipelineStatistics(uint8_t v);
Bytes flush(uint8_t v, uint64_t offset);
Bytes seekWriteSections(uint64_t offset, uint32_t section = 1 << 20, uint16_t overlapping = 2);
Bytes chunkOf(uint8_t seed, size_t size);
Bytes manifest(const std::vector<Bytes>& chunks);
Bytes chunkData(const std::vector<Bytes>& chunks);
uint32_t sizeOf(const std::vector<Bytes>& chunks);
Bytes match(uint8_t id, uint64_t offset, const std::vector<Bytes>& chunks, uint32_t payloadSize);
Bytes store(uint8_t id, uint64_t offset, const std::vector<Bytes>& section, uint32_t unmatched,
            const std::vector<Bytes>& sent, uint32_t payloadSize);
Bytes u64u32(uint64_t a, uint32_t b);
Bytes seekWriteBytes(uint64_t offset, uint32_t buffer, bool truncate = false);
}  // namespace lodestar_test
