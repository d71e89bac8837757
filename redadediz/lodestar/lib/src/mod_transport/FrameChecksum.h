// The MD5 checksum in bytes 0 to 15 of every frame header.
//   up to version 4: inner = MD5(message from byte 16, payload);
//                    checksum = MD5(message from byte 16, inner)
//   from version 5:  MD5(body, MD5 of each 64 KiB payload piece, header bytes 16..31)
// N counts message and payload as handed in; a frame without payload
// checksum passes no payload (null and 0).
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

inline constexpr uint32_t OSCLT_FRAME_CHECKSUM_SIZE = 16;
inline constexpr uint32_t OSCLT_FRAME_CHECKSUM_PIECE_SIZE = 65536;
// Not a named code: the frame's checksum does not match its contents.
inline constexpr ErrorNum OSCLT_TRN_ERR_CHECKSUM_MISMATCH = -9300;

// One checksum thread's work: its run of payload pieces.
struct ChecksumWorkerRecord {
  LogContextType* Context;
  ErrorNum Status;
  uint32_t FirstPiece;  // wider than a u16: a 4 GiB payload has 65536 pieces
  uint32_t PieceCount;
  uint32_t PayloadSize;
  const uint8_t* Payload;
  uint8_t* Digests;  // 16 bytes per piece of the whole payload
};

// Version 4: writes the double MD5 into message bytes 0 to 15.
ErrorNum osCltTrnPrv_FrameChecksum(LogContextType* context, uint8_t* message, uint32_t frameSize,
                                   const uint8_t* payload, uint32_t payloadSize);
// Version 4: 0, -9300 on a mismatch, -1000 on any other failure.
ErrorNum osCltTrnPrv_ValidateChecksum(LogContextType* context, const uint8_t* message, uint32_t frameSize,
                                      const uint8_t* payload, uint32_t payloadSize);

// Version 5 on: leaves in state the MD5 of the body and the piece digests, not
// finalised; the pieces are hashed on up to threadCount (1..16) threads.
ErrorNum osCltTrnPrv_MessageBodyPlusPayloadChecksumMT(LogContextType* context, uint32_t threadCount,
                                                      const uint8_t* message, uint32_t frameSize,
                                                      const uint8_t* payload, uint32_t payloadSize, EVP_MD_CTX* state);
// Adds message bytes 16 to 31 to a started state and finalises it into digest.
ErrorNum osCltTrnPrv_FinishChecksumMT(LogContextType* context, const uint8_t* message, EVP_MD_CTX* state,
                                      uint8_t digest[OSCLT_FRAME_CHECKSUM_SIZE]);
// Version 5 on: 0, -9300 on a mismatch, -1000 on any other failure.
ErrorNum osCltTrnPrv_ValidateChecksumMT(LogContextType* context, uint32_t threadCount, const uint8_t* message,
                                        uint32_t frameSize, const uint8_t* payload, uint32_t payloadSize);

// The body of one checksum thread (argument: a ChecksumWorkerRecord).
void* osCltTrnPrv_ComputeChecksum(void* workerRecord);
