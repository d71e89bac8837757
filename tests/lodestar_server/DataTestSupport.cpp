/*
 * Builds data request frames byte by byte, sends them over a raw connection and splits the replies
 * into body and payload. The constructor logs in and then makes one server properties call through
 * the same send and reply path that tests use later; ready() turns true only if both succeed.
 * Every request takes the next number from one shared exchange counter, starting with 0 for the
 * login.
 */
#include "DataTestSupport.h"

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
    if (!payload.empty()) sentPayload = compressRegions(payload);
    h.Flags |= kFlagCompressed;
  }
  Bytes f(kHeaderSize);
  f.insert(f.end(), sentBody.begin(), sentBody.end());
  f.insert(f.end(), sentPayload.begin(), sentPayload.end());
  h.FrameSize = uint32_t(f.size());
  h.PayloadSize = uint32_t(sentPayload.size());
  putHeader(f, h);
  // The header goes in twice: first so that the checksum covers the final sizes, then again to
  // store the checksum. The body is summed uncompressed but the payload as sent.
  h.Checksum = frameChecksum(std::span<const uint8_t>(f).first(kHeaderSize), body, sentPayload, version);
  putHeader(f, h);
  return f;
}

DataClient::DataClient(const TestServer& server, uint8_t version, bool compress)
    : raw_(server.port()), cfg_(server.config()), version_(version), compress_(compress) {
  if (!raw_.send(handBuiltLogin(version, version, exchId_++, kTypeData))) return;
  auto login = raw_.frame();
  if (!login || login->size() < 38 || statusOf(*login) != 0 || (*login)[36] != version) return;
  Bytes props = serverPropertiesRequest(cfg_, version, server.port());
  // send() puts the credentials in front itself, so the leading 4 bytes and the credentials are
  // cut from the ready-made request to avoid sending them twice.
  props.erase(props.begin(), props.begin() + 4 + credentialsSecureModeSize(version));
  auto reply = call(38, props);
  ready_ = reply && reply->status() == 0;
}

Bytes DataClient::withCredentials(const Bytes& records) const {
  Bytes body = credentialsBlock(cfg_, version_);
  body.insert(body.end(), records.begin(), records.end());
  return body;
}

bool DataClient::send(uint8_t opcode, const Bytes& records, const Bytes& payload, uint8_t payId) {
  return raw_.send(dataFrame(opcode, withCredentials(records), payload, version_, exchId_++, payId,
                             compress_ && version_ >= 5));
}

std::optional<DataReply> DataClient::reply() {
  auto f = raw_.frame();
  if (!f || f->size() < kHeaderSize) return std::nullopt;
  const Header h = parseHeader(*f);
  // Once the frame size equals the bytes received, which are at least a header, the subtraction
  // cannot wrap and the spans below stay inside the frame.
  if (h.FrameSize != f->size() || h.PayloadSize > h.FrameSize - kHeaderSize) return std::nullopt;
  std::span<const uint8_t> all(*f);
  auto body = all.subspan(kHeaderSize, h.FrameSize - kHeaderSize - h.PayloadSize);
  auto payload = all.last(h.PayloadSize);
  DataReply r;
  // The header is kept as received, so after a compressed reply its sizes still describe the
  // compressed bytes.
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

// The next frame is taken as the answer without comparing exchange ids, so earlier replies must
// have been read first.
std::optional<DataReply> DataClient::call(uint8_t opcode, const Bytes& records, const Bytes& payload, uint8_t payId) {
  if (!send(opcode, records, payload, payId)) return std::nullopt;
  return reply();
}

}  // namespace lodestar_test
