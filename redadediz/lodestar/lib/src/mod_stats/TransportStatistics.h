// The eleven counters one transport keeps about its frames. The same record
// travels on the wire (88 bytes, big-endian, in this order).
#pragma once

#include <cstddef>
#include <cstdint>

struct TransportStatisticsType {
  uint64_t NegotiatedProtocolVersion;
  uint64_t TotalFrameChecksumGenerationTime;    // microseconds
  uint64_t TotalFrameChecksumValidationTime;    // microseconds
  uint64_t TotalBodyPayloadCompressionTime;     // microseconds
  uint64_t TotalBodyPayloadDecompressionTime;   // microseconds
  uint64_t TotalFrameSendTime;                  // microseconds
  uint64_t TotalFrameReceiveTime;               // microseconds
  uint64_t TotalFramedBytes;
  uint64_t TotalUnframedBytes;
  uint64_t TotalBytesTransmitted;
  uint64_t TotalBytesReceived;
};
static_assert(sizeof(TransportStatisticsType) == 88);
static_assert(offsetof(TransportStatisticsType, TotalFrameSendTime) == 40);
static_assert(offsetof(TransportStatisticsType, TotalBytesReceived) == 80);
