// libFuzzer entry point for the receive side of a frame: the input is what
// arrived (header, body, payload). The header is decoded and checked; when the
// input holds the whole frame its checksum is validated as the version asks.
// (A compressed frame's checksum covers the restored body, so those fail the
// check here; the decompressor has its own target.)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "UnframerTable.h"
#include "mod_transport/FrameChecksum.h"
#include "mod_transport/FrameHeader.h"

namespace {

std::unique_ptr<uint8_t[]> exactCopy(const uint8_t* data, size_t size) {
  auto copy = std::make_unique<uint8_t[]>(size);
  std::memcpy(copy.get(), data, size);
  return copy;
}

uint32_t bigEndian(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

[[noreturn]] void broken(const char* what, const FrameHeader& header) {
  std::fprintf(stderr, "%s: FrameSize %u, PayloadSize %u\n", what, header.FrameSize, header.PayloadSize);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < OSCLT_FRAME_HEADER_SIZE) return 0;
  // A frame has no spare byte to choose the log context: odd sizes get the loud one.
  LogContextType* context = lodestar_fuzz::fuzzLogContext(size % 2 != 0);
  const auto headerBytes = exactCopy(data, OSCLT_FRAME_HEADER_SIZE);
  FrameHeader header{};
  if (osCltTrnPrv_ReadFrameHeader(context, headerBytes.get(), &header) != 0) return 0;
  if (header.FrameSize < OSCLT_FRAME_HEADER_SIZE || header.PayloadSize > header.FrameSize - OSCLT_FRAME_HEADER_SIZE)
    broken("header accepted with sizes that describe no frame", header);
  if (std::memcmp(header.Checksum, data, sizeof header.Checksum) != 0 || header.FrameSize != bigEndian(data + 16) ||
      header.PayloadSize != bigEndian(data + 20) || header.ExchId != bigEndian(data + 24) || header.PayId != data[28] ||
      header.Flags != data[29] || header.ProtocolType != data[30] || header.ProtocolVersion != data[31])
    broken("header fields differ from the header bytes", header);
  const uint8_t opcode = size > OSCLT_FRAME_OPCODE_OFFSET ? data[OSCLT_FRAME_OPCODE_OFFSET] : 0;
  if (osCltTrnPrv_CheckFrameHeader(context, &header, opcode, header.ProtocolVersion) != 0) return 0;
  if (header.FrameSize > size) return 0;

  // Message and payload in separate exact allocations, as the receiver keeps them.
  const uint32_t messageSize = header.FrameSize - header.PayloadSize;
  const auto message = exactCopy(data, messageSize);
  const auto payload = exactCopy(data + messageSize, header.PayloadSize);
  // Without payload checksums only the message is hashed, and from version 8
  // such a frame carries no checksum at all.
  const bool payloadUnchecked = (header.Flags & OSCLT_FRAME_FLAG_PAYLOAD_CHECKSUMS_DISABLED) != 0;
  if (payloadUnchecked && header.ProtocolVersion >= OSCLT_FRAME_FIRST_UNCHECKED_VERSION) return 0;
  const uint32_t hashed = payloadUnchecked ? 0 : header.PayloadSize;
  if (header.ProtocolVersion < OSCLT_FRAME_FIRST_COMPRESSING_VERSION) {
    osCltTrnPrv_ValidateChecksum(context, message.get(), messageSize + hashed, payload.get(), hashed);
  } else {
    osCltTrnPrv_ValidateChecksumMT(context, 1, message.get(), messageSize + hashed, payload.get(), hashed);
  }
  return 0;
}
