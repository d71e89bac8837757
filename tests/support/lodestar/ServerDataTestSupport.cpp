/*
 * Builds data requests as bytes, sends them over a raw socket and splits each reply into records
 * and payload. A DataClient logs in and asks for the server properties while it is constructed;
 * after that, next() puts the credentials before the records and takes a new exchId_, and reply()
 * reads one frame. The free functions at the end make the records to pass to send() or call(),
 * some with fields that depend on the protocol version.
 */
#include "support/lodestar/ServerDataTestSupport.h"

#include <random>

namespace lodestar_test {

Bytes dataFrame(uint8_t opcode, const Bytes& records, const Bytes& payload, uint8_t version, uint32_t exchId,
                uint8_t payId, bool compress) {
  Bytes body{opcode, 0};
  body.insert(body.end(), records.begin(), records.end());
  Header h;
  h.ExchId = exchId;
  h.Type = kTypeData;
  h.Version = version;
  h.PayId = payId;
  Bytes sentBody = body, sentPayload = payload;
  if (compress) {
    sentBody = compressRegions(body);
    // Body and payload are compressed apart, so PayloadSize still marks where one ends and the
    // other begins. An empty payload stays empty and its size 0.
    if (!payload.empty()) sentPayload = compressRegions(payload);
    h.Flags |= kFlagCompressed;
  }
  Bytes f(kHeaderSize);
  f.insert(f.end(), sentBody.begin(), sentBody.end());
  f.insert(f.end(), sentPayload.begin(), sentPayload.end());
  h.FrameSize = uint32_t(f.size());
  h.PayloadSize = uint32_t(sentPayload.size());
  // The checksum is taken over the header as well, so sizes and flags must be in place before it
  // is computed; the second putHeader() then stores it.
  putHeader(f, h);
  // The body goes in as it was before compression, the payload as it is sent.
  h.Checksum = frameChecksum(std::span<const uint8_t>(f).first(kHeaderSize), body, sentPayload, version);
  putHeader(f, h);
  return f;
}

DataClient::DataClient(const TestServer& server, uint8_t version, bool compress)
    : DataClient(server.config(), server.port(), version, compress) {}

DataClient::DataClient(const ServerConfig& cfg, uint16_t port, uint8_t version, bool compress)
    : raw_(port), cfg_(cfg), version_(version), compress_(compress) {
  // Highest and lowest version are the same, so the login asks for exactly this one. A failure
  // here or below returns before ready_ is assigned.
  if (!raw_.send(handBuiltLogin(version, version, exchId_++, kTypeData))) return;
  auto login = raw_.frame();
  // The size test comes first, as statusOf() and the version byte read up to offset 36.
  if (!login || login->size() < 38 || statusOf(*login) != 0 || (*login)[36] != version) return;
  Bytes props = serverPropertiesRequest(cfg_, version, port);
  // The request starts with a 4-byte size and the credentials. call() puts that same block in
  // front again, so it is cut off here.
  props.erase(props.begin(), props.begin() + 4 + credentialsSecureModeSize(version));
  auto reply = call(38, props);
  ready_ = reply && reply->status() == 0;
}

Bytes DataClient::withCredentials(const Bytes& records) const {
  Bytes body = credentialsBlock(cfg_, version_);
  body.insert(body.end(), records.begin(), records.end());
  return body;
}

// Uses up an exchId_ even if the frame is never sent. Below version 5 the frame goes out
// uncompressed whatever compress_ says.
Bytes DataClient::next(uint8_t opcode, const Bytes& records, const Bytes& payload, uint8_t payId) {
  return dataFrame(opcode, withCredentials(records), payload, version_, exchId_++, payId, compress_ && version_ >= 5);
}

bool DataClient::send(uint8_t opcode, const Bytes& records, const Bytes& payload, uint8_t payId) {
  return raw_.send(next(opcode, records, payload, payId));
}

// Frame receives the header and the plain body, Payload the rest. The header is copied as
// received, so after decompression its sizes and flag still describe the bytes on the wire.
std::optional<DataReply> DataClient::reply() {
  auto f = raw_.frame();
  if (!f || f->size() < kHeaderSize) return std::nullopt;
  const Header h = parseHeader(*f);
  // FrameSize equals a size already known to be at least kHeaderSize, so the subtraction cannot
  // wrap. With 50 bytes after the header and a PayloadSize of 20, the body is 30.
  if (h.FrameSize != f->size() || h.PayloadSize > h.FrameSize - kHeaderSize) return std::nullopt;
  std::span<const uint8_t> all(*f);
  auto body = all.subspan(kHeaderSize, h.FrameSize - kHeaderSize - h.PayloadSize);
  auto payload = all.last(h.PayloadSize);
  DataReply r;
  r.Frame.assign(f->begin(), f->begin() + kHeaderSize);
  if (h.Flags & kFlagCompressed) {
    std::string why;
    auto b = decompressRegions(body, 1u << 24, &why);
    auto p = payload.empty() ? std::optional<Bytes>(Bytes{}) : decompressRegions(payload, 1u << 24, &why);
    if (!b || !p) return std::nullopt;
    r.Frame.insert(r.Frame.end(), b->begin(), b->end());
    r.Payload = *p;
  } else {
    r.Frame.insert(r.Frame.end(), body.begin(), body.end());
    r.Payload.assign(payload.begin(), payload.end());
  }
  return r;
}

std::optional<DataReply> DataClient::call(uint8_t opcode, const Bytes& records, const Bytes& payload, uint8_t payId) {
  if (!send(opcode, records, payload, payId)) return std::nullopt;
  return reply();
}

// ---- request records ----

Bytes startJob(uint8_t v, const std::string& store, const std::string& object) {
  Bytes out;
  WireWriter w(out);
  w.string(store).string(object);
  // Fields add up with the version: 4 sends two strings, 5 a third, 6 also a record with its size
  // in front.
  if (v >= 5) w.string("job-ref");
  if (v >= 6) {
    w.u32(kObjectDataJobTeamingRecordSize);
    writeObjectDataJobTeaming(out, {{}, 0});
  }
  return out;
}

Bytes pipelineStatistics(uint8_t v) {
  Bytes out;
  // The size and the record after it must be made for the same version, or the reader loses its
  // place.
  WireWriter(out).u32(clientPipelineStatisticsSize(v));
  writeBlankClientPipelineStatistics(out, v);
  return out;
}

Bytes flush(uint8_t v, uint64_t offset) {
  Bytes out;
  WireWriter(out).u64(offset);
  Bytes stats = pipelineStatistics(v);
  out.insert(out.end(), stats.begin(), stats.end());
  if (v >= 5) WireWriter(out).u8(0).u8(0);
  return out;
}

Bytes seekWriteSections(uint64_t offset, uint32_t section, uint16_t overlapping) {
  Bytes out;
  WireWriter(out).u64(offset).u8(0).u8(0).u32(section).u32(1 << 20).u32(1 << 20).u16(overlapping);
  return out;
}

// Equal seeds and sizes give equal bytes, so a test makes a duplicate chunk by repeating the seed.
// With the same seed, a shorter chunk is the beginning of a longer one.
Bytes chunkOf(uint8_t seed, size_t size) {
  Bytes b(size);
  std::mt19937 rng(seed);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Chunk sizes are written in 16 bits, so a chunk must stay below 65536 bytes. chunkData() repeats
// the same hash and size before each chunk's bytes.
Bytes manifest(const std::vector<Bytes>& chunks) {
  Bytes out;
  for (const auto& c : chunks) WireWriter(out).bytes(sha1(c)).u16(uint16_t(c.size()));
  return out;
}

Bytes chunkData(const std::vector<Bytes>& chunks) {
  Bytes out;
  for (const auto& c : chunks) WireWriter(out).bytes(sha1(c)).u16(uint16_t(c.size())).u8(0).bytes(c);
  return out;
}

uint32_t sizeOf(const std::vector<Bytes>& chunks) {
  uint32_t n = 0;
  for (const auto& c : chunks) n += uint32_t(c.size());
  return n;
}

// Chunks of 4096 and 1000 bytes are written as a total of 5096 and a count of 2. payloadSize is
// not derived from them; the caller passes the size of what it sends.
Bytes match(uint8_t id, uint64_t offset, const std::vector<Bytes>& chunks, uint32_t payloadSize) {
  Bytes out;
  WireWriter(out).u8(id).u8(0).u64(offset).u32(sizeOf(chunks)).u32(uint32_t(chunks.size())).u8(1).u8(0).u32(
      payloadSize);
  return out;
}

// section gives a byte total and a count, sent only a count. unmatched and payloadSize are written
// as given, so the caller keeps them in step with the chunks.
Bytes store(uint8_t id, uint64_t offset, const std::vector<Bytes>& section, uint32_t unmatched,
            const std::vector<Bytes>& sent, uint32_t payloadSize) {
  Bytes out;
  WireWriter(out)
      .u8(id)
      .u8(0)
      .u64(offset)
      .u32(sizeOf(section))
      .u32(uint32_t(section.size()))
      .u32(unmatched)
      .u32(uint32_t(sent.size()))
      .u8(1)
      .u8(1)
      .u32(payloadSize);
  return out;
}

Bytes u64u32(uint64_t a, uint32_t b) {
  Bytes out;
  WireWriter(out).u64(a).u32(b);
  return out;
}

Bytes seekWriteBytes(uint64_t offset, uint32_t buffer, bool truncate) {
  Bytes out;
  WireWriter(out).u64(offset).u8(truncate).u8(0).u32(buffer);
  return out;
}

}  // namespace lodestar_test
