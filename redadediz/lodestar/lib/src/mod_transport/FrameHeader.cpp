/*
 * Finishes outgoing frames in place, and decodes and checks incoming headers. The writer takes a
 * frame whose body is already written. From version 5 on it compresses the payload, starts the
 * checksum, compresses the body, fills in header bytes 16 to 31 and closes the checksum over them;
 * this order decides which bytes the checksum covers. Older versions go uncompressed and are
 * hashed in one step at the end. For an incoming frame, the header is decoded and its sizes
 * checked first, and the decoded form can then be tested against the session's version.
 */
#include "mod_transport/FrameHeader.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "mod_lib/BigEndian.h"
#include "mod_lib/BufferCompress.h"
#include "mod_lib/Timers.h"
#include "mod_transport/FrameChecksum.h"
#include "mod_transport/ProtocolStatus.h"

namespace {

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* state) const { EVP_MD_CTX_free(state); }
};

ErrorNum fail(LogContextType* context, ErrorNum status) {
  OSCLT_LOG_GOTO(context, status);
  return status;
}

// Stops the timer as well, so every timed step starts one of its own.
uint64_t elapsed(TimerType& timer) {
  osCltTim_StopTimer(&timer);
  return osCltTim_GetElapsedTimeInMicroseconds(&timer);
}

bool alwaysCompressed(uint8_t opcode) {
  return std::find(std::begin(OSCLT_FRAME_ALWAYS_COMPRESSED_OPCODES), std::end(OSCLT_FRAME_ALWAYS_COMPRESSED_OPCODES),
                   opcode) != std::end(OSCLT_FRAME_ALWAYS_COMPRESSED_OPCODES);
}

}  // namespace

// After an error the payload may already be compressed and payloadSize updated, so the frame must
// be rebuilt rather than passed in again.
ErrorNum osCltTrnPrv_FrameHeader(LogContextType* context, uint32_t protocolVersion, uint32_t threadCount,
                                 uint32_t bufferLimit, uint8_t* message, uint32_t* messageSize, uint8_t* payload,
                                 uint32_t* payloadSize, uint32_t payloadCapacity, uint32_t exchangeId,
                                 uint32_t payloadId, uint32_t protocolType, uint32_t payloadChecksumsDisabled,
                                 uint32_t compressionEnabled, TransportStatisticsType* statistics) {
  if (!message || !messageSize || !statistics) return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  uint32_t payloadBytes = payloadSize ? *payloadSize : 0;
  if (payloadBytes != 0 && !payload) return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  // For a bufferLimit of 65536 this is 65536 + 10240 - 32 = 75744 bytes.
  const uint64_t bodyRoom = uint64_t{bufferLimit} + OSCLT_FRAME_BUFFER_SLACK - OSCLT_FRAME_HEADER_SIZE;
  // The first test demands at least the opcode byte after the header and keeps the next
  // subtraction from wrapping. The sum is limited because FrameSize is a 32-bit field.
  if (*messageSize <= OSCLT_FRAME_OPCODE_OFFSET || *messageSize - OSCLT_FRAME_HEADER_SIZE > bodyRoom ||
      uint64_t{*messageSize} + payloadBytes > UINT32_MAX) {
    OSCLT_LOG_ERROR(context, "Frame of %u bytes and payload of %u bytes do not fit the frame buffer of %u bytes.",
                    *messageSize, payloadBytes, bufferLimit);
    return fail(context, OSCLT_TRN_ERR_BUFFER_TOO_SMALL);
  }

  const uint32_t framedBytes = *messageSize + payloadBytes;
  const uint8_t opcode = message[OSCLT_FRAME_OPCODE_OFFSET];
  // A frame of 5121 bytes qualifies and one of 5120 does not, unless its opcode is on the list.
  // The version is not looked at here; an older one that ends up with compress set is refused
  // further down.
  bool compress = compressionEnabled && (alwaysCompressed(opcode) || framedBytes > OSCLT_FRAME_COMPRESSION_THRESHOLD);
  OSCLT_LOG_DEBUG(context,
                  "Frame Header FrameSize %u, PayloadSize %u, ExchId %u, PayId %u, PayChksmDis %u, BodyPayComp %u, "
                  "ReallyComp=%u, requestedThreadCount=%u, OpCode=%x",
                  framedBytes, payloadBytes, exchangeId, payloadId, payloadChecksumsDisabled, compressionEnabled,
                  compress ? 1u : 0u, threadCount, opcode);

  const bool multithreaded = protocolVersion >= OSCLT_FRAME_FIRST_COMPRESSING_VERSION;
  // In versions 5 to 7 payloadChecksumsDisabled only leaves the payload out of the hash, and
  // header and body stay covered. From version 8 on it drops the checksum altogether.
  const bool unchecked = protocolVersion >= OSCLT_FRAME_FIRST_UNCHECKED_VERSION && payloadChecksumsDisabled;
  uint64_t checksumTime = 0;
  uint64_t compressionTime = 0;
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> state;

  if (multithreaded) {
    if (compress && payloadBytes != 0 && payloadCapacity < payloadBytes) {
      OSCLT_LOG_ERROR(context, "Payload of %u bytes is bigger than the buffer that holds it %u.", payloadBytes,
                      payloadCapacity);
      return fail(context, OSCLT_TRN_ERR_INTERNAL);
    }
    // Compression works in place and leaves the data undefined when it does
    // not fit: without room for the bound the frame goes as it is.
    const uint32_t bodyBytes = *messageSize - OSCLT_FRAME_HEADER_SIZE;
    // A frame without payload needs no payload room (it may come without a buffer).
    if (compress && ((payloadBytes != 0 && osCltBufferCompress_Bound(payloadBytes) > payloadCapacity) ||
                     osCltBufferCompress_Bound(bodyBytes) > bodyRoom - OSCLT_FRAME_HEADER_SIZE)) {
      OSCLT_LOG_DEBUG(context, "Frame %u sent uncompressed: no room for the compressed-size bound.", exchangeId);
      // One header flag speaks for both body and payload, so when either lacks room neither is
      // compressed.
      compress = false;
    }
    // Compressed before hashing, so the checksum covers the payload bytes as sent.
    if (compress && payloadBytes != 0) {
      TimerType timer;
      osCltTim_StartTimer(&timer);
      uint32_t compressed = 0;
      const ErrorNum status =
          osCltBufferCompress_Compress(context, payload, payloadCapacity, payloadBytes,
                                       OSCLT_BUFFER_COMPRESS_FRAME_REGION_SIZE, threadCount, &compressed);
      compressionTime += elapsed(timer);
      if (status != OSCLT_ERR_SUCCESS) return fail(context, OSCLT_TRN_ERR_INTERNAL);
      payloadBytes = compressed;
      *payloadSize = compressed;
    }
    if (!unchecked) {
      TimerType timer;
      osCltTim_StartTimer(&timer);
      state.reset(EVP_MD_CTX_new());
      // The same count goes into the frame size and the payload size below, because the checksum
      // function finds the body length by subtracting one from the other.
      const uint32_t hashedPayload = payloadChecksumsDisabled ? 0 : payloadBytes;
      if (!state || osCltTrnPrv_MessageBodyPlusPayloadChecksumMT(
                        context, threadCount, message, *messageSize + hashedPayload,
                        hashedPayload ? payload : nullptr, hashedPayload, state.get()) != OSCLT_ERR_SUCCESS)
        return fail(context, OSCLT_TRN_ERR_INTERNAL);
      checksumTime += elapsed(timer);
    }
    // The body is compressed after it was hashed, so unlike the payload it enters the checksum in
    // plain form. A receiver has to expand the body, but not the payload, before validating.
    if (compress) {
      TimerType timer;
      osCltTim_StartTimer(&timer);
      uint32_t compressed = 0;
      const ErrorNum status = osCltBufferCompress_Compress(
          context, message + OSCLT_FRAME_HEADER_SIZE, static_cast<uint32_t>(bodyRoom), bodyBytes,
          OSCLT_BUFFER_COMPRESS_FRAME_REGION_SIZE, threadCount, &compressed);
      compressionTime += elapsed(timer);
      if (status != OSCLT_ERR_SUCCESS) return fail(context, OSCLT_TRN_ERR_INTERNAL);
      *messageSize = OSCLT_FRAME_HEADER_SIZE + compressed;
    }
  }

  // Sizes as sent, so they are written after compression and before the checksum is closed over
  // them. A body of 1000 bytes and a payload of 6000, shrunk to 400 and 2000, give FrameSize 32 +
  // 400 + 2000 = 2432.
  osCltPrv_PutU32(message + 16, *messageSize + payloadBytes);
  osCltPrv_PutU32(message + 20, payloadBytes);
  osCltPrv_PutU32(message + 24, exchangeId);
  // Only the low 8 bits of payloadId travel: 256 is sent as 0.
  message[28] = static_cast<uint8_t>(payloadId);
  uint8_t flags = 0;
  if (payloadChecksumsDisabled) {
    flags |= OSCLT_FRAME_FLAG_PAYLOAD_CHECKSUMS_DISABLED;
    OSCLT_LOG_DEBUG(context, "PayloadChecksumsDisabled on frame %u", exchangeId);
  }
  if (compress) {
    // Nothing was compressed below version 5, so the flag would misdescribe the frame. Callers
    // must leave compression off there.
    if (!multithreaded) return fail(context, OSCLT_TRN_ERR_INTERNAL);
    flags |= OSCLT_FRAME_FLAG_BODY_PAYLOAD_COMPRESSED;
    OSCLT_LOG_DEBUG(context, "BodyAndPayloadCompressionEnabled on frame %u", exchangeId);
  }
  message[29] = flags;
  message[30] = static_cast<uint8_t>(protocolType);
  message[31] = static_cast<uint8_t>(protocolVersion);

  TimerType timer;
  osCltTim_StartTimer(&timer);
  // This layout hashes header bytes 16 to 31 first, so it can run only once they are all written.
  // With payload checksums disabled the payload is left out here too, though PayloadSize still
  // counts it.
  if (!multithreaded) {
    const uint32_t hashedPayload = payloadChecksumsDisabled ? 0 : payloadBytes;
    const ErrorNum status = osCltTrnPrv_FrameChecksum(context, message, *messageSize + hashedPayload,
                                                      hashedPayload ? payload : nullptr, hashedPayload);
    if (status != OSCLT_ERR_SUCCESS) return fail(context, status);
  } else if (unchecked) {
    // No digest state was created on this path, so there is nothing to finish. The bytes are
    // cleared explicitly because the buffer may hold old contents.
    std::memset(message, 0, 16);
  } else if (osCltTrnPrv_FinishChecksumMT(context, message, state.get(), message) != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_ERROR(context, "Failed to compute checksum");
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  checksumTime += elapsed(timer);

  // Counted only for a finished frame. In the example above framed bytes grow by 7032 and
  // transmitted bytes by 2432.
  statistics->TotalFrameChecksumGenerationTime += checksumTime;
  statistics->TotalBodyPayloadCompressionTime += compressionTime;
  statistics->TotalFramedBytes += framedBytes;
  statistics->TotalBytesTransmitted += uint64_t{*messageSize} + payloadBytes;
  return OSCLT_ERR_SUCCESS;
}

// Decodes into a local copy that is handed over only after the size test, so a refused header
// leaves the caller's untouched. bytes must have 32 readable bytes; the checksum is copied, not
// verified.
ErrorNum osCltTrnPrv_ReadFrameHeader(LogContextType* context, const uint8_t* bytes, FrameHeader* header) {
  if (!bytes || !header) return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  FrameHeader read{};
  std::memcpy(read.Checksum, bytes, sizeof read.Checksum);
  read.FrameSize = osCltPrv_GetU32(bytes + 16);
  read.PayloadSize = osCltPrv_GetU32(bytes + 20);
  read.ExchId = osCltPrv_GetU32(bytes + 24);
  read.PayId = bytes[28];
  read.Flags = bytes[29];
  read.ProtocolType = bytes[30];
  read.ProtocolVersion = bytes[31];
  // FrameSize is tested first so that the subtraction cannot wrap. With FrameSize 100 a
  // PayloadSize of 68 passes, leaving an empty body, and 69 is refused.
  if (read.FrameSize < OSCLT_FRAME_HEADER_SIZE || read.PayloadSize > read.FrameSize - OSCLT_FRAME_HEADER_SIZE) {
    OSCLT_LOG_ERROR(context, "Frame header sizes are inconsistent: FrameSize %u, PayloadSize %u.", read.FrameSize,
                    read.PayloadSize);
    return fail(context, OSCLT_TRN_ERR_FRAME_LAYOUT);
  }
  *header = read;
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltTrnPrv_CheckFrameHeader(LogContextType* context, const FrameHeader* header, uint8_t opcode,
                                      uint8_t negotiatedVersion) {
  if (!header) return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  const uint8_t type = header->ProtocolType;
  // Lets types 0, 4, 5 and 6 through. The opcode serves only the log message.
  if ((type >= 1 && type <= 3) || type > 6) {
    OSCLT_LOG_ERROR(context, "Unsupported Protocol %u, Version %u, Opcode %u", unsigned{type},
                    unsigned{negotiatedVersion}, unsigned{opcode});
    return fail(context, OSCLT_ERR_PROTOCOL_NOT_SUPPORTED_ON_PORT);
  }
  // The session's version rules compression: a peer cannot unlock it by
  // claiming a later version in its own header.
  if ((header->Flags & OSCLT_FRAME_FLAG_BODY_PAYLOAD_COMPRESSED) &&
      negotiatedVersion < OSCLT_FRAME_FIRST_COMPRESSING_VERSION) {
    OSCLT_LOG_ERROR(context, "Compressed frame at protocol version %u.", unsigned{negotiatedVersion});
    return fail(context, OSCLT_TRN_ERR_PROTOCOL);
  }
  return OSCLT_ERR_SUCCESS;
}
