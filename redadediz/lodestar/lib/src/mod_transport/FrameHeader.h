// The 32-byte header in front of every Lodestar frame, and the writer that
// finishes every outgoing frame: compression, checksum, header, statistics.
//   offset  0  16  checksum (all zero when checksums are off)
//   offset 16   4  FrameSize: header, body and payload as sent (big-endian)
//   offset 20   4  PayloadSize: payload as sent; 0 without payload
//   offset 24   4  ExchId
//   offset 28   1  PayId
//   offset 29   1  flags: bit 0 payload checksums disabled, bit 1 body and payload compressed
//   offset 30   1  protocol type: 4 command session, 5 data session
//   offset 31   1  protocol version
// The body follows (opcode at frame byte 32, response flag at 33, a reply's
// protocol status at 34), then the payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"
#include "mod_stats/TransportStatistics.h"

struct FrameHeader {
  uint8_t Checksum[16];
  uint32_t FrameSize;
  uint32_t PayloadSize;
  uint32_t ExchId;
  uint8_t PayId;
  uint8_t Flags;
  uint8_t ProtocolType;
  uint8_t ProtocolVersion;
};
static_assert(sizeof(FrameHeader) == 32);
static_assert(offsetof(FrameHeader, FrameSize) == 16 && offsetof(FrameHeader, PayloadSize) == 20);
static_assert(offsetof(FrameHeader, ExchId) == 24 && offsetof(FrameHeader, PayId) == 28);
static_assert(offsetof(FrameHeader, Flags) == 29 && offsetof(FrameHeader, ProtocolType) == 30);
static_assert(offsetof(FrameHeader, ProtocolVersion) == 31);

inline constexpr uint32_t OSCLT_FRAME_HEADER_SIZE = 32;
inline constexpr uint32_t OSCLT_FRAME_OPCODE_OFFSET = 32;
inline constexpr uint32_t OSCLT_FRAME_RESPONSE_FLAG_OFFSET = 33;
inline constexpr uint32_t OSCLT_FRAME_PROTOCOL_STATUS_OFFSET = 34;

inline constexpr uint8_t OSCLT_FRAME_FLAG_PAYLOAD_CHECKSUMS_DISABLED = 0x01;
inline constexpr uint8_t OSCLT_FRAME_FLAG_BODY_PAYLOAD_COMPRESSED = 0x02;

inline constexpr uint8_t OSCLT_PROTOCOL_TYPE_COMMAND = 4;
inline constexpr uint8_t OSCLT_PROTOCOL_TYPE_DATA = 5;

// First version that compresses; first version that may switch checksums off.
inline constexpr uint32_t OSCLT_FRAME_FIRST_COMPRESSING_VERSION = 5;
inline constexpr uint32_t OSCLT_FRAME_FIRST_UNCHECKED_VERSION = 8;
// Frames up to this size are compressed only for the opcodes below.
inline constexpr uint32_t OSCLT_FRAME_COMPRESSION_THRESHOLD = 5120;
inline constexpr uint8_t OSCLT_FRAME_ALWAYS_COMPRESSED_OPCODES[] = {35, 38};
// Room past bufferLimit that the message buffer must have.
inline constexpr uint32_t OSCLT_FRAME_BUFFER_SLACK = 10240;

// Not named codes of the transport.
inline constexpr ErrorNum OSCLT_TRN_ERR_BUFFER_TOO_SMALL = -9215;
inline constexpr ErrorNum OSCLT_TRN_ERR_FRAME_LAYOUT = -9216;

// Finishes a frame whose body is written from message offset 32.
// messageSize: header plus body (in uncompressed, out as sent); the message
// buffer holds bufferLimit + 10240 bytes. payload/payloadSize may be null;
// the payload is compressed in place within payloadCapacity. A frame is
// compressed only when both buffers have room for the compressed-size bound
// (osCltBufferCompress_CalculateDimensioning); otherwise it goes uncompressed.
// 0, -1000 (missing pointer), -9215 (sizes), or -9210 (compression or checksum).
ErrorNum osCltTrnPrv_FrameHeader(LogContextType* context, uint32_t protocolVersion, uint32_t threadCount,
                                 uint32_t bufferLimit, uint8_t* message, uint32_t* messageSize, uint8_t* payload,
                                 uint32_t* payloadSize, uint32_t payloadCapacity, uint32_t exchangeId,
                                 uint32_t payloadId, uint32_t protocolType, uint32_t payloadChecksumsDisabled,
                                 uint32_t compressionEnabled, TransportStatisticsType* statistics);

// Decodes the 32 header bytes of an incoming frame and checks that its sizes
// describe a frame: FrameSize at least 32 and the payload within it. 0 or -9216.
ErrorNum osCltTrnPrv_ReadFrameHeader(LogContextType* context, const uint8_t* bytes, FrameHeader* header);

// Checks an incoming header against the session's negotiated version (not
// the version byte the frame claims): protocol types 1, 2, 3 and above 6
// (-1405) and compression below version 5 (-9211).
ErrorNum osCltTrnPrv_CheckFrameHeader(LogContextType* context, const FrameHeader* header, uint8_t opcode,
                                      uint8_t negotiatedVersion);
