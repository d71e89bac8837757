// Frame checksums against an MD5 computed here over hand-built frames.
#include <gtest/gtest.h>

#include <cstring>

#include "FrameTestSupport.h"
#include "LinkTestSupport.h"
#include "mod_transport/FrameChecksum.h"

namespace {

// Piece length for the expected version 5 digest. The payload sizes tested below sit on and around
// its multiples, where an error in splitting would show.
constexpr uint32_t kPiece = 65536;

// MD5(body, MD5 of each 64 KiB payload piece, header bytes 16..31).
Digest expectedVersion5(const std::vector<uint8_t>& message, const std::vector<uint8_t>& payload) {
  // Each piece adds 16 bytes here: a payload of 65537 bytes splits into 65536 and 1, giving 32
  // digest bytes. An empty payload never enters the loop and adds nothing to the outer hash.
  std::vector<uint8_t> pieceDigests;
  for (size_t offset = 0; offset < payload.size(); offset += kPiece) {
    const Digest piece = md5Of({{payload.data() + offset, std::min<size_t>(kPiece, payload.size() - offset)}});
    pieceDigests.insert(pieceDigests.end(), piece.begin(), piece.end());
  }
  // MD5 depends on order, so body, piece digests and header must be fed in exactly this sequence.
  // Bytes 0 to 15 of the message stay out because the finished digest is stored there.
  return md5Of({{message.data() + 32, message.size() - 32},
                {pieceDigests.data(), pieceDigests.size()},
                {message.data() + 16, 16}});
}

// The checksum calls take the size of header, body and payload together, with the payload size as
// a separate argument.
uint32_t frameSize(const std::vector<uint8_t>& message, const std::vector<uint8_t>& payload) {
  return static_cast<uint32_t>(message.size() + payload.size());
}

}  // namespace

TEST(FrameChecksum, Version4IsADoubleMd5AndCoversTheHeader) {
  TestLog log;
  std::vector<uint8_t> payload = makePayload(70000, false);
  std::vector<uint8_t> message = makeMessage(300, 20, static_cast<uint32_t>(payload.size()), 0, 4);
  ASSERT_EQ(0, osCltTrnPrv_FrameChecksum(log.context(), message.data(), frameSize(message, payload), payload.data(),
                                         static_cast<uint32_t>(payload.size())));
  // The payload enters only the inner hash. The outer hash runs over the message from byte 16
  // again and then the 16 inner bytes, so a changed payload reaches the result through the inner
  // digest.
  const Digest inner = md5Of({{message.data() + 16, message.size() - 16}, {payload.data(), payload.size()}});
  const Digest outer = md5Of({{message.data() + 16, message.size() - 16}, {inner.data(), inner.size()}});
  EXPECT_EQ(0, std::memcmp(outer.data(), message.data(), 16));
  EXPECT_EQ(0, osCltTrnPrv_ValidateChecksum(log.context(), message.data(), frameSize(message, payload),
                                            payload.data(), static_cast<uint32_t>(payload.size())));
  // Each flip is undone before the next one, so every failure comes from a single changed bit in
  // one header byte.
  for (size_t byte = 16; byte < 32; ++byte) {
    message[byte] ^= 0x01;
    EXPECT_EQ(-9300, osCltTrnPrv_ValidateChecksum(log.context(), message.data(), frameSize(message, payload),
                                                  payload.data(), static_cast<uint32_t>(payload.size())))
        << "header byte " << byte;
    message[byte] ^= 0x01;
  }
  // This is the last byte of the 70000, which shows that the hash runs to the very end of the
  // payload.
  payload[69999] ^= 0x80;
  EXPECT_EQ(-9300, osCltTrnPrv_ValidateChecksum(log.context(), message.data(), frameSize(message, payload),
                                                payload.data(), static_cast<uint32_t>(payload.size())));
  EXPECT_EQ(-1100, osCltTrnPrv_FrameChecksum(log.context(), nullptr, 100, nullptr, 0));
  EXPECT_TRUE(log.contains("Address of pFrameBufferArray  is passed as NULL."));
}

TEST(FrameChecksum, Version5HashesPieceDigestsOnAnyThreadCount) {
  TestLog log;
  // No payload, one whole piece, a piece and one byte, ten pieces, and more
  // than two groups of pieces hashed side by side.
  for (size_t payloadSize :
       {size_t{0}, size_t{kPiece}, size_t{kPiece + 1}, size_t{9 * kPiece + 1234}, size_t{37 * kPiece + 5}}) {
    const std::vector<uint8_t> payload = makePayload(payloadSize, false);
    std::vector<uint8_t> message = makeMessage(500, 30, static_cast<uint32_t>(payloadSize), 0, 5);
    // The expected digest ignores bytes 0 to 15, so it stays valid after it is copied into the
    // message further down.
    const Digest expected = expectedVersion5(message, payload);
    for (uint32_t threads : {1u, 4u, 16u}) {
      // The hash is built by two calls that share this state, so it must outlive the second one.
      // Every thread count gets a new state, since a finished one cannot be continued.
      EVP_MD_CTX* state = EVP_MD_CTX_new();
      ASSERT_EQ(0, osCltTrnPrv_MessageBodyPlusPayloadChecksumMT(log.context(), threads, message.data(),
                                                                frameSize(message, payload), payload.data(),
                                                                static_cast<uint32_t>(payloadSize), state));
      Digest digest{};
      ASSERT_EQ(0, osCltTrnPrv_FinishChecksumMT(log.context(), message.data(), state, digest.data()));
      EVP_MD_CTX_free(state);
      EXPECT_EQ(expected, digest) << payloadSize << " bytes on " << threads << " threads";
    }
    // Validation compares against the digest stored in the first 16 bytes, so the expected value
    // is put there before the first check.
    std::memcpy(message.data(), expected.data(), 16);
    EXPECT_EQ(0, osCltTrnPrv_ValidateChecksumMT(log.context(), 4, message.data(), frameSize(message, payload),
                                                payload.data(), static_cast<uint32_t>(payloadSize)));
    for (size_t byte = 16; byte < 32; ++byte) {
      message[byte] ^= 0x40;
      EXPECT_EQ(-9300, osCltTrnPrv_ValidateChecksumMT(log.context(), 4, message.data(), frameSize(message, payload),
                                                      payload.data(), static_cast<uint32_t>(payloadSize)))
          << "header byte " << byte;
      message[byte] ^= 0x40;
    }
  }
}

TEST(FrameChecksum, RefusesBadArgumentsAndSizes) {
  TestLog log;
  std::vector<uint8_t> message = makeMessage(10, 1, 0, 0, 5);
  EVP_MD_CTX* state = EVP_MD_CTX_new();
  LogContextType* c = log.context();
  const uint32_t n = static_cast<uint32_t>(message.size());
  EXPECT_EQ(-1000, osCltTrnPrv_MessageBodyPlusPayloadChecksumMT(c, 4, nullptr, n, nullptr, 0, state));
  // Apart from the null state, the arguments are valid, so the refusal can only come from that
  // pointer.
  EXPECT_EQ(-1000, osCltTrnPrv_MessageBodyPlusPayloadChecksumMT(c, 4, message.data(), n, nullptr, 0, nullptr));
  EXPECT_TRUE(log.contains("Address of pCTX  is passed as NULL."));
  // 0 and 17 lie just outside the range of 1 to 16 threads.
  EXPECT_EQ(-1000, osCltTrnPrv_MessageBodyPlusPayloadChecksumMT(c, 0, message.data(), n, nullptr, 0, state));
  EXPECT_EQ(-1000, osCltTrnPrv_MessageBodyPlusPayloadChecksumMT(c, 17, message.data(), n, nullptr, 0, state));
  EXPECT_TRUE(log.contains("Invalid thread count of 17."));
  // Sizes taken from a peer's header that do not describe the buffers.
  EXPECT_EQ(-1000, osCltTrnPrv_MessageBodyPlusPayloadChecksumMT(c, 4, message.data(), 31, nullptr, 0, state));
  // A payload of n + 1 bytes cannot fit in a frame of n bytes; subtracting it to get the body size
  // would wrap below zero.
  EXPECT_EQ(-1000, osCltTrnPrv_MessageBodyPlusPayloadChecksumMT(c, 4, message.data(), n, nullptr, n + 1, state));
  // The sizes agree with each other here, but 5 payload bytes are announced with no buffer to read
  // them from.
  EXPECT_EQ(-1000, osCltTrnPrv_MessageBodyPlusPayloadChecksumMT(c, 4, message.data(), n + 5, nullptr, 5, state));
  EXPECT_EQ(-1000, osCltTrnPrv_ValidateChecksum(c, message.data(), 20, nullptr, 0));
  EVP_MD_CTX_free(state);
}
