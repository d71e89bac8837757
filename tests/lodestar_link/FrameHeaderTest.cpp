// The frame writer: compression decision, checksums by version, header
// fields, statistics, and reading back what it wrote.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// Declared by hand, and only in AddressSanitizer builds, where the sanitizer's runtime supplies
// the function. liveHeapBytes uses it below.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "FrameTestSupport.h"
#include "LinkTestSupport.h"
#include "mod_lib/BufferCompress.h"
#include "mod_transport/FrameChecksum.h"
#include "mod_transport/FrameHeader.h"

namespace {

// The limit handed to the frame writer. Message buffers are larger than this by
// OSCLT_FRAME_BUFFER_SLACK.
constexpr uint32_t kBufferLimit = 500000;

// The unsigned first byte keeps the shift by 24 out of the sign bit. The unnamed namespace keeps
// this function apart from helpers of the same name in other test sources.
uint32_t get32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// One outgoing frame in buffers laid out the way the transports lay them out.
struct Frame {
  std::vector<uint8_t> message;  // bufferLimit + 10240 bytes
  // Header and body together. The writer gets its address and lowers it to the compressed size, so
  // a frame that is to be written again needs the original value back.
  uint32_t messageSize;
  std::vector<uint8_t> payload;  // its size is the capacity
  // Bytes in use, as opposed to the capacity in payload.size(). The writer updates it to the size
  // that is sent.
  uint32_t payloadSize;
  TransportStatisticsType statistics{};

  Frame(uint32_t bodySize, uint8_t opcode, const std::vector<uint8_t>& payloadData, size_t payloadCapacity)
      : message(kBufferLimit + OSCLT_FRAME_BUFFER_SLACK),
        messageSize(32 + bodySize),
        payload(payloadData),
        payloadSize(static_cast<uint32_t>(payloadData.size())) {
    // The built message has zeroes for payload size and version; write() passes the real values
    // and the header is filled in from them.
    const std::vector<uint8_t> built = makeMessage(bodySize, opcode, 0, 0, 0);
    std::copy(built.begin(), built.end(), message.begin());
    // payloadSize was taken from the source data, so growing the vector to its capacity does not
    // change how many bytes are sent.
    payload.resize(payloadCapacity);
  }

  // Frames without payload pass a null payload pointer but still the address of a zero size. The
  // constants 77 and 3 are looked up again in header bytes 24 to 27 and 28 by the tests below.
  ErrorNum write(LogContextType* log, uint32_t version, uint32_t compression, uint32_t checksumsOff = 0,
                 uint32_t threads = 4) {
    return osCltTrnPrv_FrameHeader(log, version, threads, kBufferLimit, message.data(), &messageSize,
                                   payloadSize ? payload.data() : nullptr, &payloadSize,
                                   static_cast<uint32_t>(payload.size()), 77, 3, OSCLT_PROTOCOL_TYPE_DATA,
                                   checksumsOff, compression, &statistics);
  }
  uint8_t flags() const { return message[29]; }
};

// What a reader does with a frame from version 5 on: decompress the body,
// check the checksum, then decompress the payload. Returns the status.
ErrorNum readBack(LogContextType* log, Frame& frame, std::vector<uint8_t>& body, std::vector<uint8_t>& payload) {
  FrameHeader header{};
  ErrorNum status = osCltTrnPrv_ReadFrameHeader(log, frame.message.data(), &header);
  if (status != 0) return status;
  // This cannot wrap, because osCltTrnPrv_ReadFrameHeader has already refused frames whose payload
  // does not fit behind the 32 header bytes.
  uint32_t bodySize = header.FrameSize - header.PayloadSize - 32;
  const bool compressed = header.Flags & OSCLT_FRAME_FLAG_BODY_PAYLOAD_COMPRESSED;
  if (compressed) {
    // The body is restored first because the checksum covers it uncompressed. The capacity is the
    // message buffer without its header, 510240 - 32 = 510208 bytes, and bodySize changes from the
    // stored size to the restored one.
    status = osCltBufferCompress_Decompress(log, frame.message.data() + 32, kBufferLimit + 10208, bodySize, &bodySize);
    if (status != 0) return status;
  }
  // With payload checksums off, the payload leaves both the hashed size and the total. Otherwise
  // it is hashed as it was sent, still compressed, which is why it must not be decompressed before
  // the check.
  const uint32_t hashedPayload = header.Flags & OSCLT_FRAME_FLAG_PAYLOAD_CHECKSUMS_DISABLED ? 0 : header.PayloadSize;
  status = osCltTrnPrv_ValidateChecksumMT(log, 2, frame.message.data(), 32 + bodySize + hashedPayload,
                                          frame.payload.data(), hashedPayload);
  if (status != 0) return status;
  body.assign(frame.message.begin() + 32, frame.message.begin() + 32 + bodySize);
  uint32_t payloadSize = header.PayloadSize;
  // An empty payload is sent as no bytes at all, without even a region table, so there is nothing
  // to decompress.
  if (compressed && payloadSize != 0) {
    status = osCltBufferCompress_Decompress(log, frame.payload.data(), static_cast<uint32_t>(frame.payload.size()),
                                            payloadSize, &payloadSize);
    if (status != 0) return status;
  }
  // The vector is sized to its capacity, so only the restored bytes are handed back.
  payload.assign(frame.payload.begin(), frame.payload.begin() + payloadSize);
  return 0;
}

}  // namespace

TEST(FrameHeader, CompressesAboveTheThresholdAndForOpcodes35And38) {
  TestLog log;
  // The threshold counts header, body and payload together: 32 + 5088 = 5120 bytes stay as they
  // are and 5121 are compressed. The next pair reaches the same totals with a payload, 3032 + 2088
  // and 3032 + 2089. Opcodes 35 and 38 are compressed even at 200 bytes, where opcode 40 is not.
  const struct {
    uint32_t body;
    uint32_t payload;
    uint8_t opcode;
    bool compressed;
  } cases[] = {
      {5120 - 32, 0, 40, false}, {5121 - 32, 0, 40, true},  {3000, 5120 - 3032, 40, false},
      {3000, 5121 - 3032, 40, true}, {200 - 32, 0, 35, true}, {200 - 32, 0, 38, true}, {200 - 32, 0, 40, false},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> payload = makePayload(c.payload, true);
    Frame frame(c.body, c.opcode, payload, osCltBufferCompress_Bound(c.payload));
    // A copy is needed because the writer compresses the body in its own buffer.
    const std::vector<uint8_t> originalBody(frame.message.begin() + 32, frame.message.begin() + 32 + c.body);
    ASSERT_EQ(0, frame.write(log.context(), 5, 1));
    EXPECT_EQ(c.compressed, (frame.flags() & OSCLT_FRAME_FLAG_BODY_PAYLOAD_COMPRESSED) != 0)
        << "body " << c.body << " payload " << c.payload << " opcode " << int{c.opcode};
    std::vector<uint8_t> body, back;
    ASSERT_EQ(0, readBack(log.context(), frame, body, back));
    EXPECT_EQ(originalBody, body);
    EXPECT_EQ(payload, back);
  }
  // Switched off, nothing is compressed.
  Frame frame(6000, 35, {}, 0);
  // Opcode 35 and a total of 6032 bytes would each call for compression, so only the switch can be
  // holding it back.
  ASSERT_EQ(0, frame.write(log.context(), 5, 0));
  EXPECT_EQ(0, frame.flags());
  EXPECT_EQ(6032u, frame.messageSize);
}

TEST(FrameHeader, WritesTheHeaderAndCountsTheFrame) {
  TestLog log;
  const std::vector<uint8_t> payload = makePayload(1 << 20, true);
  Frame frame(9000, 50, payload, osCltBufferCompress_Bound(payload.size()));
  ASSERT_EQ(0, frame.write(log.context(), 6, 1, 0, 4));
  const uint8_t* m = frame.message.data();
  // The frame size in the header is the size as sent, after compression, and includes the 32
  // header bytes.
  EXPECT_EQ(frame.messageSize + frame.payloadSize, get32(m + 16));
  EXPECT_EQ(frame.payloadSize, get32(m + 20));
  EXPECT_LT(frame.payloadSize, payload.size() / 10);
  EXPECT_EQ(77u, get32(m + 24));
  EXPECT_EQ(3, m[28]);
  EXPECT_EQ(OSCLT_FRAME_FLAG_BODY_PAYLOAD_COMPRESSED, m[29]);
  EXPECT_EQ(OSCLT_PROTOCOL_TYPE_DATA, m[30]);
  EXPECT_EQ(6, m[31]);
  // TotalFramedBytes counts the frame before compression, 9032 + 1048576 = 1057608 bytes, while
  // TotalBytesTransmitted counts what is left after it.
  EXPECT_EQ(9032u + payload.size(), frame.statistics.TotalFramedBytes);
  EXPECT_EQ(uint64_t{frame.messageSize} + frame.payloadSize, frame.statistics.TotalBytesTransmitted);
  EXPECT_TRUE(log.contains("BodyAndPayloadCompressionEnabled on frame 77"));

  std::vector<uint8_t> body, back;
  // Reading back decompresses in place, so the damaged frame is a copy and the good one stays
  // whole for the next check.
  Frame damaged = frame;
  damaged.message[24] ^= 1;  // the ExchId as sent is covered
  EXPECT_EQ(-9300, readBack(log.context(), damaged, body, back));
  ASSERT_EQ(0, readBack(log.context(), frame, body, back));
  EXPECT_EQ(payload, back);
}

TEST(FrameHeader, ChecksumFollowsVersionAndPayloadChecksumSwitch) {
  TestLog log;
  const std::vector<uint8_t> payload = makePayload(200000, false);

  // Version 4: the double MD5 over message and payload.
  Frame v4(400, 20, payload, payload.size());
  ASSERT_EQ(0, v4.write(log.context(), 4, 0));
  EXPECT_EQ(0, v4.flags());
  // The hash starts at byte 16 and covers 16 header bytes and 400 body bytes. It can use the
  // finished message because compression was off and the digest lies before that range.
  const Digest inner = md5Of({{v4.message.data() + 16, 16 + 400}, {payload.data(), payload.size()}});
  const Digest outer = md5Of({{v4.message.data() + 16, 16 + 400}, {inner.data(), 16}});
  EXPECT_EQ(0, std::memcmp(outer.data(), v4.message.data(), 16));

  // Version 7, payload checksums off: body and header only.
  Frame v7(400, 20, payload, payload.size());
  ASSERT_EQ(0, v7.write(log.context(), 7, 0, 1));
  EXPECT_EQ(OSCLT_FRAME_FLAG_PAYLOAD_CHECKSUMS_DISABLED, v7.flags());
  // The payload's piece digests drop out of the hash altogether, leaving the body followed by
  // header bytes 16 to 31.
  const Digest bodyAndHeader = md5Of({{v7.message.data() + 32, 400}, {v7.message.data() + 16, 16}});
  EXPECT_EQ(0, std::memcmp(bodyAndHeader.data(), v7.message.data(), 16));
  EXPECT_TRUE(log.contains("PayloadChecksumsDisabled on frame 77"));

  // Version 8, payload checksums off: no checksum at all.
  Frame v8(400, 20, payload, payload.size());
  // The digest field is filled with another value first, so zeroes found there afterwards must
  // have been written by the writer.
  std::memset(v8.message.data(), 0xAA, 16);
  ASSERT_EQ(0, v8.write(log.context(), 8, 0, 1));
  EXPECT_EQ(OSCLT_FRAME_FLAG_PAYLOAD_CHECKSUMS_DISABLED, v8.flags());
  EXPECT_EQ(Digest{}, (Digest{v8.message[0], v8.message[1], v8.message[2], v8.message[3], v8.message[4],
                              v8.message[5], v8.message[6], v8.message[7], v8.message[8], v8.message[9],
                              v8.message[10], v8.message[11], v8.message[12], v8.message[13], v8.message[14],
                              v8.message[15]}));

  // Version 8 with checksums on: as from version 5.
  Frame v8on(400, 20, payload, payload.size());
  ASSERT_EQ(0, v8on.write(log.context(), 8, 0, 0));
  std::vector<uint8_t> body, back;
  EXPECT_EQ(0, readBack(log.context(), v8on, body, back));
}

TEST(FrameHeader, CompressesFramesPassedWithoutAPayloadBuffer) {
  // Most requests have no payload: the transports pass no payload buffer at all.
  TestLog log;
  // One body is compressed for its opcode at only 200 bytes in all, the other for its size at 6032
  // bytes with an ordinary opcode.
  for (const auto& [body, opcode] : {std::pair{200u - 32, uint8_t{35}}, std::pair{6000u, uint8_t{40}}}) {
    Frame frame(body, opcode, {}, 0);
    const std::vector<uint8_t> originalBody(frame.message.begin() + 32, frame.message.begin() + 32 + body);
    // Here the address of the payload size is null as well, unlike in Frame::write, so the writer
    // has to treat a missing size as zero on the compressing path too.
    ASSERT_EQ(0, osCltTrnPrv_FrameHeader(log.context(), 5, 2, kBufferLimit, frame.message.data(), &frame.messageSize,
                                         nullptr, nullptr, 0, 77, 0, OSCLT_PROTOCOL_TYPE_COMMAND, 0, 1,
                                         &frame.statistics));
    EXPECT_EQ(OSCLT_FRAME_FLAG_BODY_PAYLOAD_COMPRESSED, frame.flags()) << int{opcode};
    std::vector<uint8_t> restored, back;
    ASSERT_EQ(0, readBack(log.context(), frame, restored, back));
    EXPECT_EQ(originalBody, restored);
    EXPECT_TRUE(back.empty());
  }
}

TEST(FrameHeader, RefusesCompressionBelowVersion5) {
  TestLog log;
  // 6032 bytes are above the threshold, so compression is wanted, but version 4 does not allow it
  // and the write fails instead of going out uncompressed.
  Frame frame(6000, 40, {}, 0);
  EXPECT_EQ(-9210, frame.write(log.context(), 4, 1));
  Frame small(100, 40, {}, 0);  // below the threshold nothing asks for compression
  EXPECT_EQ(0, small.write(log.context(), 4, 1));
}

TEST(FrameHeader, SendsIncompressiblePayloadsWhateverTheRoom) {
  TestLog log;
  const std::vector<uint8_t> payload = makePayload(700000, false);
  // No room beyond the payload: the frame goes uncompressed, intact.
  Frame tight(6000, 40, payload, payload.size());
  ASSERT_EQ(0, tight.write(log.context(), 5, 1));
  // The decision covers the whole frame. The body of 6000 bytes could be compressed alone, but it
  // stays as it is when the payload has no room for the region table.
  EXPECT_EQ(0, tight.flags());
  EXPECT_EQ(payload.size(), tight.payloadSize);
  std::vector<uint8_t> body, back;
  ASSERT_EQ(0, readBack(log.context(), tight, body, back));
  EXPECT_EQ(payload, back);

  // Room for the bound: compressed, every payload region raw.
  uint32_t bound = 0;
  ASSERT_EQ(0, osCltBufferCompress_CalculateDimensioning(log.context(), 700000, &bound));
  Frame roomy(6000, 40, payload, bound);
  ASSERT_EQ(0, roomy.write(log.context(), 5, 1));
  EXPECT_EQ(OSCLT_FRAME_FLAG_BODY_PAYLOAD_COMPRESSED, roomy.flags());
  // 700000 bytes make three regions, two of 262144 bytes and one of 175712. Stored raw, they only
  // gain the 53 bytes of the table.
  EXPECT_EQ(700000u + 3 * 17 + 2, roomy.payloadSize);
  ASSERT_EQ(0, readBack(log.context(), roomy, body, back));
  EXPECT_EQ(payload, back);

  // A capacity below the payload itself is the caller's error.
  Frame wrong(6000, 40, payload, payload.size());
  // The vector is cut down after construction, so payloadSize still says 700000 while the capacity
  // passed to the writer is 1000.
  wrong.payload.resize(1000);
  EXPECT_EQ(-9210, wrong.write(log.context(), 5, 1));
}

TEST(FrameHeader, RefusesMissingPointersAndImpossibleSizes) {
  TestLog log;
  Frame frame(100, 40, {}, 0);
  TransportStatisticsType statistics{};
  // 32 header bytes and the 100-byte body, which is valid; each call up to the size checks has a
  // different argument wrong.
  uint32_t size = 132;
  LogContextType* c = log.context();
  EXPECT_EQ(-1000, osCltTrnPrv_FrameHeader(c, 5, 1, kBufferLimit, nullptr, &size, nullptr, nullptr, 0, 1, 0, 5, 0, 0,
                                           &statistics));
  EXPECT_EQ(-1000, osCltTrnPrv_FrameHeader(c, 5, 1, kBufferLimit, frame.message.data(), &size, nullptr, nullptr, 0, 1,
                                           0, 5, 0, 0, nullptr));
  // Ten payload bytes are announced without a buffer to take them from.
  uint32_t payloadSize = 10;
  EXPECT_EQ(-1000, osCltTrnPrv_FrameHeader(c, 5, 1, kBufferLimit, frame.message.data(), &size, nullptr, &payloadSize,
                                           10, 1, 0, 5, 0, 0, &statistics));
  // A message of 32 bytes is a bare header, and the writer refuses to send one without a body.
  size = 32;
  EXPECT_EQ(-9215, osCltTrnPrv_FrameHeader(c, 5, 1, kBufferLimit, frame.message.data(), &size, nullptr, nullptr, 0, 1,
                                           0, 5, 0, 0, &statistics));
  // One byte more than the message buffer can hold, 510241 against 510240.
  size = kBufferLimit + OSCLT_FRAME_BUFFER_SLACK + 1;
  EXPECT_EQ(-9215, osCltTrnPrv_FrameHeader(c, 5, 1, kBufferLimit, frame.message.data(), &size, nullptr, nullptr, 0, 1,
                                           0, 5, 0, 0, &statistics));
}

TEST(FrameHeader, ReaderChecksIncomingHeaders) {
  TestLog log;
  std::vector<uint8_t> bytes = makeMessage(0, 0, 0, 0, 5);
  FrameHeader header{};
  const struct {
    uint32_t frameSize;
    uint32_t payloadSize;
    ErrorNum expected;
  } sizes[] = {{32, 0, 0}, {31, 0, -9216}, {100, 68, 0}, {100, 69, -9216}, {0, 0xFFFFFFFF, -9216}};
  // Both sizes are written big-endian, highest byte first. A payload of 68 in a frame of 100
  // leaves an empty body and is accepted, while 69 would reach into the header. In the last case
  // the payload size plus 32 wraps to 31 in 32 bits, so that sum cannot be trusted to show the
  // excess.
  for (const auto& s : sizes) {
    for (int i = 0; i < 4; ++i) {
      bytes[16 + i] = static_cast<uint8_t>(s.frameSize >> (24 - 8 * i));
      bytes[20 + i] = static_cast<uint8_t>(s.payloadSize >> (24 - 8 * i));
    }
    EXPECT_EQ(s.expected, osCltTrnPrv_ReadFrameHeader(log.context(), bytes.data(), &header)) << s.frameSize;
  }
  // The loop rewrites only bytes 16 to 23, so the ExchId behind them is still the one makeMessage
  // put there.
  EXPECT_EQ(0x1234u, header.ExchId);

  // The session's version decides; the header claims version 12 throughout.
  const struct {
    uint8_t type;
    uint8_t version;
    uint8_t flags;
    ErrorNum expected;
  } checks[] = {{4, 5, 0, 0},      {5, 0, 0, 0},     {0, 5, 0, 0},      {6, 5, 0, 0}, {1, 5, 0, -1405},
                {3, 5, 0, -1405}, {7, 5, 0, -1405}, {5, 4, 2, -9211}, {5, 5, 2, 0}, {5, 4, 3, -9211},
                {5, 8, 3, 0}};
  for (const auto& c : checks) {
    FrameHeader h{};
    h.ProtocolType = c.type;
    // If this value were used, flags 2 on a version 4 session would pass. They must be refused
    // with -9211, although the same flags are accepted at version 5.
    h.ProtocolVersion = 12;
    h.Flags = c.flags;
    EXPECT_EQ(c.expected, osCltTrnPrv_CheckFrameHeader(log.context(), &h, 9, c.version))
        << int{c.type} << " " << int{c.version} << " " << int{c.flags};
  }
  EXPECT_TRUE(log.contains("Unsupported Protocol 7, Version 5, Opcode 9"));
}

namespace {

// Threads of this process, from the kernel's own count.
int threadCount() {
  // The kernel writes one field per line here, with the count after "Threads:". The label is 8
  // characters long, and std::stoi skips the tab that follows it.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  // Reached when the file cannot be read or has no such line.
  return -1;
}

// Bytes the allocator holds for live blocks (freed blocks in a sanitizer's
// quarantine do not count).
size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  // Under the sanitizer its own allocator serves the heap, so the C library's figures would not
  // describe these blocks.
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

}  // namespace

// The frame path keeps no per-frame threads or memory: a long run of frames
// ends with the thread count and the live heap it started with.
TEST(FrameHeader, ManyFramesLeaveThreadsAndMemoryFlat) {
  TestLog log;
  const std::vector<uint8_t> data = makePayload(300000, true);
  const std::vector<uint8_t> originalBody = makeMessage(6000, 50, 0, 0, 0);
  // One frame is used for the whole run, so its buffers are not allocated again for each round.
  Frame frame(6000, 50, data, osCltBufferCompress_Bound(data.size()));
  std::vector<uint8_t> body, back;
  // Writing and reading both work in place and change the sizes, so body, header, payload and both
  // sizes are restored before every round. The payload comparison keeps a round from passing on
  // status codes alone.
  auto roundTrip = [&] {
    std::copy(originalBody.begin(), originalBody.end(), frame.message.begin());
    std::copy(data.begin(), data.end(), frame.payload.begin());
    frame.messageSize = static_cast<uint32_t>(originalBody.size());
    frame.payloadSize = static_cast<uint32_t>(data.size());
    return frame.write(log.context(), 8, 1, 0, 8) == 0 && readBack(log.context(), frame, body, back) == 0 &&
           back == data;
  };
  // Warm-up: every worker has met each kind of call and holds its scratch.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(roundTrip());
  // The baseline is taken after the warm-up, so threads and buffers that are created once and then
  // kept do not count as growth.
  const int threads = threadCount();
  const size_t heap = liveHeapBytes();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(roundTrip()) << "frame " << i;
  EXPECT_EQ(threads, threadCount());
  // The allowance of 65536 bytes covers small variations in the heap. Over 10000 frames, even a
  // loss of 7 bytes per frame would come to 70000 bytes and fail.
  EXPECT_LT(liveHeapBytes(), heap + (64u << 10)) << "from " << heap;
}
