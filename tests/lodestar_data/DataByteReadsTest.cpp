// Byte reads, extent regions, extent verification and throughput statistics of
// the public interface against the in-process loopback server, whose journal
// shows what the client sent.
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "DataModel.h"
#include "DataTestSupport.h"
#include "Frame.h"
#include "mod_data/DataExtentInfo.h"
#include "mod_data/DataReadBytes.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataWriteBytes.h"

namespace {

using namespace lodestar_data_test;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMiB = 1u << 20;
constexpr uint8_t kOpSeekToReadBytes = 43;
constexpr uint8_t kOpReadBytes = 47;
constexpr uint8_t kOpObjectFlush = 48;
// 3145851 bytes. The odd 123 keep the end of the object off a 4096-byte boundary.
constexpr uint64_t kObjectSize = 3 * kMiB + 123;

class ByteReadsTest : public DataFixture {
 protected:
  // The base set-up must run first, because it provides server_. The limits are changed before a
  // test opens its session. Of the two objects, "fixed" has 4096-byte blocks, for the alignment
  // check.
  void SetUp() override {
    DataFixture::SetUp();
    // The ramp starts from the smallest buffer only when the server allows it.
    server_->configure(
        [](lodestar_test::ServerConfig& c) { c.Properties.Capabilities.MinimumHighBandwidthDataBufferSize = 4096; });
    createObject("object", 1, 0, "", kObjectSize);
    createObject("fixed", 2, 4096, "", 64 * 1024);
  }
  // The buffer sizes asked by the seeks to read in the journal, in order.
  std::vector<uint32_t> seekSizes() const {
    // Picks the data frames with the seek opcode and reads the last four bytes of each body as a
    // big-endian number: 00 00 50 00 gives 20480. Bodies shorter than four bytes are skipped,
    // which keeps the pointer inside the body.
    std::vector<uint32_t> sizes;
    for (const auto& f : server_->journal()) {
      if (f.Type != lodestar_test::kTypeData || f.Opcode != kOpSeekToReadBytes || f.Body.size() < 4) continue;
      const uint8_t* p = f.Body.data() + f.Body.size() - 4;
      // The bytes are widened to uint32_t before shifting; otherwise a first byte of 0x80 or more
      // would be shifted into the sign bit of an int.
      sizes.push_back(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
    }
    return sizes;
  }
  // The vector keeps the asked size even after a short read, so callers cut it to the count in
  // got. That count is BufferSize as the call left it, which equals the asked size when nothing
  // was read past the end.
  ErrorNum read(Bytes& into, uint32_t size, uint32_t* got = nullptr) {
    into.assign(size, 0);
    BufferType buffer{size, into.data()};
    const ErrorNum status = osCltData_ReadBytes(&session_, &buffer);
    if (got) *got = buffer.BufferSize;
    return status;
  }
};

TEST_F(ByteReadsTest, RefusalsAndTheEndOfTheData) {
  ASSERT_EQ(0, open("object", &session_));
  const Bytes object = objectBytes("object");
  Bytes got;
  uint32_t count = 0;
  // Idle, then a write mode: not reading.
  EXPECT_EQ(OSCLT_ERR_NOT_IN_READ_MODE, read(got, 10));
  ASSERT_EQ(0, osCltData_SeekToWriteBytes(&session_, kObjectSize, false, false, kMiB));
  EXPECT_EQ(OSCLT_ERR_NOT_IN_READ_MODE, read(got, 10));
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&session_, 0, false, kMiB));

  // Baseline for the three refusals below, which must neither send a frame nor change the state.
  const size_t frames = server_->journal().size();
  const uint32_t state = sessionContext().CurrentState;
  BufferType none{10, nullptr};
  // got still holds the 10 bytes assigned by the last read, so its pointer is not null and the
  // size of 0 alone causes the refusal.
  BufferType empty{0, got.data()};
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltData_ReadBytes(&session_, &none));
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltData_ReadBytes(&session_, &empty));
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltData_ReadBytes(&session_, nullptr));
  EXPECT_EQ(frames, server_->journal().size());
  EXPECT_EQ(state, sessionContext().CurrentState);

  struct SeekCase {
    const char* object;
    uint64_t offset;
    uint32_t size;
    ErrorNum status;
    const char* message;
  };
  // One byte outside the bounds on either side: 4096, as set in SetUp, and 20971520.
  const SeekCase seeks[] = {
      {"object", 0, 4095, OSCLT_ERR_INVALID_BUFFER_SIZE, "Invalid high bandwidth data buffer size : 4095."},
      {"object", 0, 20971521, OSCLT_ERR_INVALID_BUFFER_SIZE, "Invalid high bandwidth data buffer size : 20971521."},
  };
  for (const SeekCase& c : seeks) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.status, osCltData_SeekToReadBytes(&session_, c.offset, false, c.size));
    EXPECT_NE(std::string::npos, logText().find(c.message));
    EXPECT_EQ(0u,
              sessionContext().CurrentState);  // a failed seek leaves the session Idle
  }

  // 1 MiB from 100 bytes before the end: the 100 bytes and -3207; then -3208
  // with the asked size left as it was.
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&session_, kObjectSize - 100, false, 2 * kMiB));
  EXPECT_EQ(OSCLT_ERR_PARTIAL_DATA, read(got, kMiB, &count));
  EXPECT_EQ(100u, count);
  EXPECT_TRUE(Bytes(got.begin(), got.begin() + 100) == Bytes(object.end() - 100, object.end()));
  // The position advances by the 100 bytes delivered, not by the 1 MiB asked for, and so stops
  // exactly at the end.
  EXPECT_EQ(kObjectSize, sessionContext().CurrentReadBytesOffset);
  EXPECT_EQ(OSCLT_ERR_PAST_EXTENT, read(got, kMiB, &count));
  EXPECT_EQ(kMiB, count);
  EXPECT_EQ(kObjectSize, sessionContext().CurrentReadBytesOffset);
  ASSERT_EQ(0, close(&session_));

  ASSERT_EQ(0, open("fixed", &session_));
  EXPECT_EQ(OSCLT_ERR_FIXED_BLOCK_STORAGE_MODE_REQUIRES_BLOCK_ALIGNED_ACCESS,
            osCltData_SeekToReadBytes(&session_, 100, false, 65536));
  EXPECT_NE(std::string::npos, logText().find("Seek offset not fixed block aligned : 100."));
}

// The seek asks for 1 MiB, but the session begins with a small buffer and seeks again with larger
// ones as sequential reading goes on.
TEST_F(ByteReadsTest, TheBufferGrowsAlongTheRampAndANoOpSeekKeepsIt) {
  ASSERT_EQ(0, open("object", &session_));
  const Bytes object = objectBytes("object");
  server_->clearJournal();
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&session_, 0, false, kMiB));
  Bytes all;
  Bytes got;
  // 56 reads of 4096 bytes take the first 229376 bytes of the object, enough to see four buffer
  // sizes, still below the 1 MiB asked for.
  for (int i = 0; i < 56; ++i) {
    ASSERT_EQ(0, read(got, 4096));
    all.insert(all.end(), got.begin(), got.end());
  }
  const std::vector<uint32_t> grown{4096, 20480, 75776, 131072};
  EXPECT_EQ(grown, seekSizes());
  // Despite its name, this field also holds the size agreed for reading.
  EXPECT_EQ(131072u, sessionContext().CurrentAgreedWriteDataBufferSize);
  EXPECT_TRUE(all == Bytes(object.begin(), object.begin() + all.size()));

  // A seek to where the pipeline stands with the same size sends nothing.
  const auto* pipeline = sessionContext().pClientPipelineContext;
  // The position is the object offset at which the current buffer begins plus how far that buffer
  // has been consumed.
  const uint64_t at = pipeline->DataBufferObjectOffset + pipeline->DataBufferOffset;
  const size_t frames = server_->journal().size();
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&session_, at, false, kMiB));
  EXPECT_EQ(frames, server_->journal().size());
  // A real seek would have started the ramp again from 4096.
  EXPECT_EQ(131072u, sessionContext().CurrentAgreedWriteDataBufferSize);

  // 4096 asks for 4096 without the ramp.
  server_->clearJournal();
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&session_, 0, false, 4096));
  EXPECT_EQ(std::vector<uint32_t>{4096}, seekSizes());
}

TEST_F(ByteReadsTest, ASeekToReadAfterUnflushedWritesFlushesOnce) {
  ASSERT_EQ(0, open("object", &session_));
  ASSERT_EQ(0, osCltData_SeekToWriteBytes(&session_, kObjectSize, false, false, kMiB));
  Bytes more(5000, 0x42);
  BufferType buffer{5000, more.data()};
  ASSERT_EQ(0, osCltData_WriteBytes(&session_, &buffer));
  // Drops the frames of the write, so that the flush counted next belongs to the seek.
  server_->clearJournal();
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&session_, kObjectSize, false, kMiB));
  EXPECT_EQ(1u, framesWithOpcode(kOpObjectFlush));
  Bytes got;
  uint32_t count = 0;
  // The read starts at the old end of the object, so just the 5000 appended bytes are there for
  // the 8000 asked. Seeing them also shows that the flush came before the read.
  EXPECT_EQ(OSCLT_ERR_PARTIAL_DATA, read(got, 8000, &count));
  EXPECT_EQ(5000u, count);
  EXPECT_TRUE(Bytes(got.begin(), got.begin() + 5000) == more);
  // A second seek after the flush ends the read mode without one.
  server_->clearJournal();
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&session_, 0, false, kMiB));
  EXPECT_EQ(0u, framesWithOpcode(kOpObjectFlush));
}

TEST_F(ByteReadsTest, ExtentRegionsOfAStoreThatIsNotTeamed) {
  ASSERT_EQ(0, open("object", &session_));
  ObjectExtent extent{0, 1000};
  ObjectExtent actual{};
  TeamedObjectRegionType regions[4]{};
  uint32_t count = 0;
  bool partial = false;
  // The session is idle here too, but the array size of 0 is reported first; the same call with 4
  // regions gets as far as the state check.
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER,
            osCltData_TeamedObjectGetExtentRegions(&session_, &extent, 0, regions, &count, &partial, &actual));
  EXPECT_NE(std::string::npos, logText().find("Invalid parameter : teamedObjectRegionArraySize is zero."));
  EXPECT_EQ(OSCLT_CLTERR_DATA_SESSION_IN_IDLE_STATE,
            osCltData_TeamedObjectGetExtentRegions(&session_, &extent, 4, regions, &count, &partial, &actual));
  // In a read, the refusal leaves the read going on.
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&session_, 0, false, kMiB));
  Bytes got;
  ASSERT_EQ(0, read(got, 1000));
  EXPECT_EQ(OSCLT_ERR_OPERATION_SUPPORTED_ONLY_IN_TEAMING_MODE,
            osCltData_TeamedObjectGetExtentRegions(&session_, &extent, 4, regions, &count, &partial, &actual));
  EXPECT_NE(std::string::npos, logText().find("Unable to get teamed object extent regions. Error : -1425"));
  EXPECT_EQ(4u, sessionContext().CurrentState);  // still reading in high bandwidth
  EXPECT_EQ(0, read(got, 1000));
  const Bytes object = objectBytes("object");
  // The second read continues at byte 1000, so the refused call did not move the position.
  EXPECT_TRUE(got == Bytes(object.begin() + 1000, object.begin() + 2000));
}

// Computes the expected checksum with OpenSSL directly, apart from the server's answer. The output
// starts at the largest digest size and is cut to the real length: 16 bytes for MD5, 20 for SHA-1,
// 32 for SHA-256.
Bytes digest(const Bytes& bytes, const EVP_MD* md) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  EXPECT_EQ(1, EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, md, nullptr));
  out.resize(length);
  return out;
}

TEST_F(ByteReadsTest, VerifyExtent) {
  ASSERT_EQ(0, open("object", &session_));
  const Bytes object = objectBytes("object");
  ObjectExtent extent{1000, 200000};
  // The extent is an offset and a size, so it ends at 1000 + 200000 = 201000.
  const Bytes range(object.begin() + 1000, object.begin() + 201000);
  VerifyChecksumType record{};
  // The 0xEE pattern tells a record that was cleared from one left alone. Outside a read mode the
  // record comes back zeroed; with a bad algorithm, below, it keeps the pattern.
  std::memset(&record, 0xEE, sizeof record);
  EXPECT_EQ(OSCLT_ERR_NOT_IN_READ_MODE, osCltData_VerifyExtent(&session_, &extent, 1, &record));
  EXPECT_TRUE(Bytes(reinterpret_cast<uint8_t*>(&record), reinterpret_cast<uint8_t*>(&record) + sizeof record) ==
              Bytes(sizeof record, 0));
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&session_, 0, false, kMiB));
  // Valid algorithms are 1 to 3, so these are the neighbours on both sides.
  for (uint32_t bad : {0u, 4u}) {
    std::memset(&record, 0xEE, sizeof record);
    EXPECT_EQ(OSCLT_ERR_INVALID_CHECKSUM_ALGORITHM, osCltData_VerifyExtent(&session_, &extent, bad, &record));
    EXPECT_EQ(0xEE, record.Checksum[0]);
    EXPECT_EQ(0xEEEEEEEEu, record.Value);
  }
  const EVP_MD* algorithms[] = {EVP_md5(), EVP_sha1(), EVP_sha256()};
  for (uint32_t algorithm = 1; algorithm <= 3; ++algorithm) {
    SCOPED_TRACE(algorithm);
    ASSERT_EQ(0, osCltData_VerifyExtent(&session_, &extent, algorithm, &record));
    const Bytes expected = digest(range, algorithms[algorithm - 1]);
    // Value carries the length of the digest, and Checksum holds that many meaningful bytes.
    EXPECT_EQ(expected.size(), record.Value);
    EXPECT_TRUE(Bytes(record.Checksum, record.Checksum + expected.size()) == expected);
  }
  // One call outside a read mode, two with a bad algorithm and three that succeeded: refusals at
  // these stages are counted.
  EXPECT_EQ(6u, sessionContext().DataAPICallMetrics.Count[kDataSlotVerifyExtent]);
  ASSERT_EQ(0, close(&session_));

  // A server that cannot verify: refused before the session is locked, not
  // counted.
  server_->configure([](lodestar_test::ServerConfig& c) { c.Properties.Capabilities.SupportVerifyExtent = false; });
  ASSERT_EQ(0, open("object", &session_));
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&session_, 0, false, kMiB));
  // The session is in a read mode and the algorithm is valid, which leaves the server's capability
  // as the cause.
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED, osCltData_VerifyExtent(&session_, &extent, 1, &record));
  EXPECT_EQ(0u, sessionContext().DataAPICallMetrics.Count[kDataSlotVerifyExtent]);
}

// Context handed to the callback. The session keeps a pointer to it, so it must outlive the
// registration. answer is what the callback returns: 0 lets the calls go on, -1 makes one fail.
struct CallbackLog {
  std::vector<ClientThroughputStatistics> deltas;
  int32_t answer = 0;
};

// Keeps a copy of each delta and ignores the running totals, so the test can add the deltas up
// itself.
int32_t recordDelta(void* context, const ClientThroughputStatistics*, const ClientThroughputStatistics* delta) {
  auto* log = static_cast<CallbackLog*>(context);
  log->deltas.push_back(*delta);
  return log->answer;
}

TEST_F(ByteReadsTest, ThroughputTotalsAndTheCallback) {
  ASSERT_EQ(0, open("object", &session_));
  ThroughputStats totals{};
  int unused = 0;
  // A context without a callback is refused; the two go together.
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER_EXPECTED,
            osCltData_GetClientThroughputStatistics(&session_, &totals, nullptr, &unused));
  EXPECT_NE(std::string::npos, logText().find("Invalid parameter : Callback Context pointer is not NULL."));
  CallbackLog seen;
  // Registered before the first byte moves, so that the deltas can add up to the full totals.
  ASSERT_EQ(0, osCltData_GetClientThroughputStatistics(&session_, &totals, recordDelta, &seen));
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&session_, 0, false, kMiB));
  Bytes got;
  uint64_t read = 0;
  for (uint32_t size : {1000u, 70000u, 300000u}) {
    // The local variable read hides the fixture's method, hence this->. The three reads total
    // 371000 bytes.
    ASSERT_EQ(0, this->read(got, size));
    read += size;
  }
  ASSERT_EQ(0, osCltData_SeekToWriteBytes(&session_, kObjectSize, false, false, kMiB));
  Bytes more(7000, 1);
  BufferType buffer{7000, more.data()};
  ASSERT_EQ(0, osCltData_WriteBytes(&session_, &buffer));
  // Passes the same callback again, which keeps it registered while the totals are fetched.
  ASSERT_EQ(0, osCltData_GetClientThroughputStatistics(&session_, &totals, recordDelta, &seen));
  EXPECT_EQ(read, totals.BytesRead);
  EXPECT_EQ(7000u, totals.BytesWritten);
  uint64_t readSeen = 0, writtenSeen = 0;
  for (const auto& d : seen.deltas) {
    readSeen += d.BytesRead;
    writtenSeen += d.BytesWritten;
  }
  // Equal sums mean that no bytes were left out of the deltas or reported twice.
  EXPECT_EQ(read, readSeen);
  EXPECT_EQ(7000u, writtenSeen);
  // A callback that answers -1 fails the next write.
  seen.answer = -1;
  EXPECT_EQ(OSCLT_CLTERR_THROUGHPUT_STATISTICS_CALLBACK_ERROR, osCltData_WriteBytes(&session_, &buffer));
  // Removing the callback still reports the totals.
  ASSERT_EQ(0, osCltData_GetClientThroughputStatistics(&session_, &totals, nullptr, nullptr));
  EXPECT_EQ(read, totals.BytesRead);
}

TEST_F(ByteReadsTest, DefaultImplicitFlushFrequency) {
  ASSERT_EQ(0, open("object", &session_));
  // Starts at 1 so that a call which wrote nothing would be noticed, unless the session's own
  // value were 1 as well.
  uint64_t frequency = 1;
  EXPECT_EQ(0, osCltDataCA_GetDefaultImplicitFlushFrequency(&session_, &frequency));
  EXPECT_EQ(sessionContext().DefaultImplicitFlushFrequency, frequency);
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltDataCA_GetDefaultImplicitFlushFrequency(&session_, nullptr));
  // The pointer to the handle is valid and the handle in it is null, which is an invalid handle
  // and not a null parameter.
  DataSessionHandle none = nullptr;
  EXPECT_EQ(OSCLT_CLTERR_INVALID_SESSION_HANDLE, osCltDataCA_GetDefaultImplicitFlushFrequency(&none, &frequency));
}

}  // namespace
