// In-place multithreaded compression of a message buffer: the data is cut into
// regions, each kept raw or LZO1X-1 compressed, packed behind a table of
// region headers (all integers big-endian):
//   u16 region count C (at least 1)
//   C x 17-byte region header
//   the regions' stored bytes, in region order without gaps
#pragma once

#include <cstdint>

#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

using CompressionAlgorithm = uint8_t;
inline constexpr CompressionAlgorithm OSCLT_COMPRESSION_NONE = 0;  // "NO_COMPRESSION"
inline constexpr CompressionAlgorithm OSCLT_COMPRESSION_LZO1X_1 = 6;

// One region, in memory. On the wire: algorithm (1), stored size (4), stored
// offset (4), uncompressed size (4), uncompressed offset (4).
struct BufferCompressRegionHeader {
  CompressionAlgorithm Algorithm;
  uint32_t StoredSize;          // bytes the region occupies in the compressed buffer
  uint32_t StoredOffset;        // from the start of the compressed buffer
  uint32_t UncompressedSize;
  uint32_t UncompressedOffset;  // where the region belongs in the restored data
};

inline constexpr uint32_t OSCLT_BUFFER_COMPRESS_COUNT_SIZE = 2;
inline constexpr uint32_t OSCLT_BUFFER_COMPRESS_REGION_HEADER_SIZE = 17;
inline constexpr uint32_t OSCLT_BUFFER_COMPRESS_MINIMUM_REGION_SIZE = 0x20000;
inline constexpr uint32_t OSCLT_BUFFER_COMPRESS_MAXIMUM_REGION_SIZE = 0x100000;
inline constexpr uint32_t OSCLT_BUFFER_COMPRESS_MAXIMUM_THREADS = 16;
// Region size of frame bodies and payloads.
inline constexpr uint32_t OSCLT_BUFFER_COMPRESS_FRAME_REGION_SIZE = 0x40000;
// Not a named code: a compressed buffer whose layout does not fit its size.
inline constexpr ErrorNum OSCLT_BUFFER_COMPRESS_ERR_BAD_LAYOUT = -9216;

// Compresses the first dataSize bytes of buffer in place. On failure the
// buffer's contents are undefined. regionSize 0x20000..0x100000, threadCount 1..16.
ErrorNum osCltBufferCompress_Compress(LogContextType* context, uint8_t* buffer, uint32_t bufferCapacity,
                                      uint32_t dataSize, uint32_t regionSize, uint32_t threadCount,
                                      uint32_t* compressedSize);

// Restores a compressed buffer in place. The buffer is checked before it is
// used: it may come from a peer.
ErrorNum osCltBufferCompress_Decompress(LogContextType* context, uint8_t* buffer, uint32_t bufferCapacity,
                                        uint32_t compressedSize, uint32_t* uncompressedSize);

// The largest compressed size of dataSize bytes for any allowed region size:
// a buffer of this capacity always holds the compressed data.
ErrorNum osCltBufferCompress_CalculateDimensioning(LogContextType* context, uint32_t dataSize,
                                                   uint32_t* compressedBound);
// The same bound in 64 bits, for callers sizing buffers.
constexpr uint64_t osCltBufferCompress_Bound(uint64_t dataSize) {
  return dataSize + OSCLT_BUFFER_COMPRESS_REGION_HEADER_SIZE *
                        ((dataSize + OSCLT_BUFFER_COMPRESS_MINIMUM_REGION_SIZE - 1) /
                         OSCLT_BUFFER_COMPRESS_MINIMUM_REGION_SIZE) +
         OSCLT_BUFFER_COMPRESS_COUNT_SIZE;
}
