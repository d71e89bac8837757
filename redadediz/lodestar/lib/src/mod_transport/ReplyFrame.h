// The reader of one reply frame that the command and the data session share:
// the header, the body and a payload off the link, each size checked before
// it is read, then decompression, the head, checksum, exchange id and
// protocol checks, and the reception statistics.
// Internal to the transports: a template over the session's context and how
// its link is read, so that it adds no symbol of its own to the library.
#pragma once

#include <chrono>
#include <cstdint>

#include "mod_lib/BigEndian.h"
#include "mod_lib/BufferCompress.h"
#include "mod_transport/CmdExchange.h"
#include "mod_transport/FrameChecksum.h"
#include "mod_transport/FrameHeader.h"

namespace osclttrn {

// What the command and the data reader differ in.
struct ReplyFrameRules {
  // The reader's name in the log.
  const char* Function;
  // The session's options, for the checksum's thread count.
  const SessionOptionsType* Options;
  // The frame limit L: a body of up to L + 6112 bytes is read off the wire,
  // and a compressed one may expand to L + 10208 in the frame buffer.
  uint32_t Limit;
  // Where a reply payload lands and how much it may hold (0: a reply with a
  // payload is refused), the opcodes whose replies may carry one, and where
  // its size after expansion goes (may be null).
  uint8_t* Payload;
  uint32_t PayloadCapacity;
  bool (*CarriesPayload)(uint8_t opcode);
  uint32_t* PayloadReceived;
  // Asked, once the header and body are in and an uncompressed payload
  // follows, where its bytes should go instead of Payload (null: there);
  // PayloadLanded (may be null) is then told where they went.
  uint8_t* (*Placement)(void* argument, const uint8_t* frame, uint32_t frameSize, uint32_t payloadSize);
  void* PlacementArgument;
  uint8_t** PayloadLanded;
  // The exchange id the reply must carry.
  uint32_t ExchangeId;
  // The lowest session version whose replies may switch payload checksums off
  // (0: any).
  uint8_t FirstUncheckedVersion;
  // The body size on the wire in 32 bits, as the data reader measures it:
  // a payload near 4 GiB can wrap it back into range, and the payload check
  // then refuses the frame instead of the frame-size check.
  bool BodySizeWraps;
  // The command reader logs the header before the body, and the size after
  // expansion in its second header line (the data reader: the size as sent).
  bool LogsHeaderBeforeBody;
  bool LogsExpandedSize;
  // The data reader names both ids when they differ.
  bool LogsExchangeMismatch;
};

// Reads one reply into the context's FrameBuffer (its payload into
// rules.Payload) and returns its opcode, with 32 plus the body size after
// expansion through pFrameSize; or a negative status, logged. read(to, n)
// reads exactly n bytes off the session's link and returns how many it read.
// The caller has checked the context and pFrameSize.
template <class Context, class Read>
int32_t readReplyFrame(Context* context, const ReplyFrameRules& rules, const Read& read, uint32_t* pFrameSize) {
  LogContextType* log = &context->LogContext;
  const char* function = rules.Function;
  const uint8_t v = static_cast<uint8_t>(context->ProtocolVersion & 0xFF);
  uint8_t* frame = context->FrameBuffer;
  const uint32_t limit = rules.Limit;
  const auto now = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  };
  auto failWith = [&](int32_t status) {
    OSCLT_LOG_GOTO(log, status);
    return status;
  };
  if (!frame || limit == 0) return failWith(OSCLT_ERR_INTERNAL_ERROR);
  if (read(frame, OSCLT_FRAME_HEADER_SIZE) != OSCLT_FRAME_HEADER_SIZE) return failWith(OSCLT_TRN_ERR_RECEIVE);
  const uint32_t frameSize = osCltPrv_GetU32(frame + 16);
  const uint32_t payloadSize = osCltPrv_GetU32(frame + 20);
  const uint32_t wireBodyLimit = limit + OSCLTTRN_CMD_REPLY_WIRE_SLACK - OSCLT_FRAME_HEADER_SIZE;
  const int64_t body = rules.BodySizeWraps
                           ? int64_t{static_cast<uint32_t>(frameSize - payloadSize - OSCLT_FRAME_HEADER_SIZE)}
                           : int64_t{frameSize} - payloadSize - OSCLT_FRAME_HEADER_SIZE;
  if (frameSize < OSCLT_FRAME_HEADER_SIZE || body < 0 ||
      body > int64_t{wireBodyLimit}) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, __LINE__,
                 "CHECK_FRAME_SIZE frameBufferSize=%u, payloadSize=%u, frameSize=%u", wireBodyLimit, payloadSize,
                 frameSize);
    return failWith(-9301);
  }
  const uint32_t bodySize = static_cast<uint32_t>(body);
  if (payloadSize > rules.PayloadCapacity) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, __LINE__,
                 "CHECK_PAYLOAD_SIZE payloadSize=%u, maxPayloadSize=%u", payloadSize, rules.PayloadCapacity);
    return failWith(-9302);
  }
  const uint32_t exchId = osCltPrv_GetU32(frame + 24);
  const uint8_t payId = frame[28];
  const uint8_t flags = frame[29];
  const bool checksumsOff = flags & OSCLT_FRAME_FLAG_PAYLOAD_CHECKSUMS_DISABLED;
  const bool compressed = flags & OSCLT_FRAME_FLAG_BODY_PAYLOAD_COMPRESSED;
  // The session's version decides which flags a reply may carry, whatever
  // version byte the reply itself claims.
  if ((checksumsOff && v < rules.FirstUncheckedVersion) ||
      (compressed && v < OSCLT_FRAME_FIRST_COMPRESSING_VERSION))
    return failWith(OSCLT_TRN_ERR_PROTOCOL);
  const uint8_t remoteType = frame[30];
  const uint8_t remoteVersion = frame[31];
  if (rules.LogsHeaderBeforeBody)
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__,
                 "Frame Header FrameSize %u, PayloadSize %u, ExchId %u, PayId %u, PayChksmDis %u, BodyPayComp %u",
                 frameSize, payloadSize, exchId, payId, unsigned{checksumsOff}, unsigned{compressed});
  // An empty body is not waited for: the frame is refused below.
  if (bodySize != 0 && read(frame + OSCLT_FRAME_HEADER_SIZE, bodySize) != int64_t{bodySize})
    return failWith(OSCLT_TRN_ERR_RECEIVE);
  uint32_t plainBody = bodySize;
  uint64_t decompressionTime = 0;
  if (compressed && bodySize != 0) {
    const uint64_t start = now();
    if (osCltBufferCompress_Decompress(log, frame + OSCLT_FRAME_HEADER_SIZE, limit + OSCLTTRN_CMD_REPLY_BODY_SLACK,
                                       bodySize, &plainBody) != OSCLT_ERR_SUCCESS)
      return failWith(OSCLT_TRN_ERR_PROTOCOL);
    decompressionTime += now() - start;
  }
  const uint32_t size = OSCLT_FRAME_HEADER_SIZE + plainBody;
  *pFrameSize = size;
  if (plainBody == 0 || size < plainBody) return failWith(OSCLT_TRN_ERR_FRAME_LAYOUT);
  const uint8_t opcode = frame[OSCLT_FRAME_OPCODE_OFFSET];
  if (const ErrorNum refused = osclttrncmd::checkReplyHead(log, function, frame, size, remoteType, v,
                                                           static_cast<uint32_t>(context->FrameType)))
    return failWith(refused);
  uint8_t* payload = rules.Payload;
  if (payloadSize != 0 && !compressed && rules.Placement) {
    if (uint8_t* placed = rules.Placement(rules.PlacementArgument, frame, size, payloadSize)) {
      payload = placed;
      if (rules.PayloadLanded) *rules.PayloadLanded = placed;
    }
  }
  if (payloadSize != 0) {
    if (!rules.CarriesPayload || !rules.CarriesPayload(opcode) || !payload) return failWith(-9307);
    if (read(payload, payloadSize) != int64_t{payloadSize}) return failWith(OSCLT_TRN_ERR_RECEIVE);
  }
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__,
               "Frame Header FrameSize %u, PayloadSize %u, ExchId %u, PayId %u, PayChksmDis %u, BodyPayComp %u, "
               "OpCode=%x",
               rules.LogsExpandedSize ? size : frameSize, payloadSize, exchId, payId, unsigned{checksumsOff},
               unsigned{compressed}, opcode);
  const uint64_t checksumStart = now();
  ErrorNum checksum = OSCLT_ERR_SUCCESS;
  const uint8_t* checkedPayload = checksumsOff ? nullptr : payload;
  const uint32_t checkedPayloadSize = checksumsOff ? 0 : payloadSize;
  if (v < OSCLT_FRAME_FIRST_COMPRESSING_VERSION) {
    if (checksumsOff)
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__, "PayloadChecksumsDisabled on frame %u",
                   exchId);
    checksum = osCltTrnPrv_ValidateChecksum(log, frame, size + checkedPayloadSize, checkedPayload, checkedPayloadSize);
  } else if (v < OSCLT_FRAME_FIRST_UNCHECKED_VERSION || !checksumsOff) {
    checksum = osCltTrnPrv_ValidateChecksumMT(log, osclttrncmd::threadCountOf(rules.Options), frame,
                                              size + checkedPayloadSize, checkedPayload, checkedPayloadSize);
  }
  const uint64_t checksumTime = now() - checksumStart;
  if (checksum != OSCLT_ERR_SUCCESS) return failWith(-9300);
  uint32_t plainPayload = payloadSize;
  if (compressed && payloadSize != 0) {
    const uint64_t start = now();
    if (osCltBufferCompress_Decompress(log, payload, rules.PayloadCapacity, payloadSize, &plainPayload) !=
        OSCLT_ERR_SUCCESS)
      return failWith(OSCLT_TRN_ERR_PROTOCOL);
    decompressionTime += now() - start;
  }
  if (exchId != rules.ExchangeId) {
    if (rules.LogsExchangeMismatch)
      osCltTbl_Log(log, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, __LINE__,
                   "remoteExchangeID (%u) != exchangeID (%u)", exchId, rules.ExchangeId);
    return failWith(-9303);
  }
  if (const ErrorNum refused =
          osclttrncmd::checkRemoteProtocol(log, function, opcode, static_cast<uint32_t>(context->FrameType),
                                           remoteType, remoteVersion, context->ProtocolType, v))
    return failWith(refused);
  if (rules.PayloadReceived) *rules.PayloadReceived = plainPayload;
  context->TransportStatistics.TotalFrameChecksumValidationTime += checksumTime;
  context->TransportStatistics.TotalBodyPayloadDecompressionTime += decompressionTime;
  context->TransportStatistics.TotalBytesReceived += frameSize;
  context->TransportStatistics.TotalUnframedBytes += uint64_t{size} + plainPayload;
  return opcode;
}

}  // namespace osclttrn
