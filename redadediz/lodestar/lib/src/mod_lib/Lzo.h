// LZO1X-1 compression for the Lodestar client: the library's calls with the
// client's argument checks, log lines and status codes.
#pragma once

#include <cstdint>

#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

// Smallest destination capacity osCltLzo_Compress accepts.
inline constexpr uint32_t OSCLT_LZO_MINIMUM_DESTINATION_SIZE = 930;

// LZO's worst-case output for n input bytes.
constexpr uint64_t osCltLzo_WorstCaseSize(uint64_t sourceLength) {
  return sourceLength + sourceLength / 16 + 67;
}

// Initialises the library; every compressing or decompressing thread calls it first.
ErrorNum osCltLzo_InitCompressor(LogContextType* context);

// destinationLength: in the destination's capacity (at least 930 bytes and LZO's
// worst case for sourceLength), out the compressed length.
ErrorNum osCltLzo_Compress(LogContextType* context, const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                           uint32_t* destinationLength);

// Safe decompression bounded by the capacity in destinationLength; out the
// decompressed length. Never reads or writes outside the given buffers.
ErrorNum osCltLzo_Decompress(LogContextType* context, const uint8_t* source, uint32_t sourceLength,
                             uint8_t* destination, uint32_t* destinationLength);
