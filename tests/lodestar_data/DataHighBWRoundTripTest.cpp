// High-bandwidth writes and reads end to end against the test server program on
// a loopback address of its own: an object written in writes of random sizes,
// flushed and closed, read back equal by a second session, and the server's
// totals showing every byte received once.
#include <random>
#include <string>
#include <vector>

#include "DataTestSupport.h"
#include "mod_command/CommandSession.h"
#include "mod_data/DataReadBytes.h"
#include "mod_data/DataWriteBytes.h"
#include "support/test_server_program.h"

namespace {

using namespace lodestar_data_test;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMiB = 1u << 20;
// The 17 bytes past 64 MiB (67108881 in all) keep the object from ending on a whole MiB.
constexpr uint64_t kObjectSize = 64ull * kMiB + 17;
constexpr char kUser[] = "roundtrip";
constexpr char kPassword[] = "roundtrip-password";

// Keeps a server program of its own in program_ and points address_ at its data port. The
// createObject here hides the base's, so objects are made on that same server, and openObject
// fills the inherited session_ that close takes.
class HighBWRoundTripTest : public DataFixture {
 protected:
  void SetUp() override {
    DataFixture::SetUp();
    for (auto& level : log_.SessionLogLevel.LogLevel) level = OSCLT_LOG_LEVEL_INFO;
    options_.SocketPollTimeoutMilliseconds = 60000;
    // The payloads cross the wire as they are, so that the server's totals
    // count exactly the object's bytes.
    options_.BodyPayloadCompressionDisabled = true;
    options_.PayloadChecksumsDisabled = true;
    // The program has to be running before address_ is filled in below, because it supplies the
    // address. If the address is empty, the fatal assertion ends SetUp and the test body does not
    // run.
    program_ = std::make_unique<lodestar_test::LoopbackServer>(kUser, kPassword, "store");
    ASSERT_FALSE(program_->address().empty());
    credentials_.VendorString = counted<StringType>("Corvane");
    credentials_.IdentifierString = counted<StringType>(kUser);
    credentials_.PasswordString = counted<StringType>(kPassword);
    address_.Address = counted<AddressType>(program_->address());
    address_.PortNumber = 9388;
  }
  void TearDown() override {
    // A session is still open here after a failed assertion, and also after a full run, which ends
    // with the fixed-block object's session open. It is closed while the server program still
    // exists.
    if (session_) close(&session_);
    program_.reset();
    DataFixture::TearDown();
  }
  void createObject(const std::string& key, uint8_t dedupeMode, uint32_t blockSize) {
    // Objects are created through a command session on port 9387. Working on a copy leaves
    // address_ at 9388 for the data sessions.
    AddressPortType command = address_;
    command.PortNumber = 9387;
    CommandSessionHandle session = nullptr;
    ASSERT_EQ(0, osCltCmd_OpenCommandSession(&log_, &options_, &command, &credentials_, &session));
    const KeyType object = counted<KeyType>(key);
    const StorageModeType mode{dedupeMode, blockSize};
    const TagListType tags{};
    const BufferType meta{};
    // This check is non-fatal so that the command session is closed even when the creation fails.
    EXPECT_EQ(0, osCltCmd_CreateObject(&session, &store_, &object, &mode, &tags, &meta));
    EXPECT_EQ(0, osCltCmd_CloseCommandSession(&session));
  }
  ErrorNum openObject(const std::string& key) {
    const KeyType object = counted<KeyType>(key);
    ServerPropertiesType properties{};
    ObjectStoreType store{};
    ObjectType stored{};
    uint64_t job = 0;
    return osCltData_OpenObjectDataSession(&log_, &options_, &address_, &credentials_, &store_, &object, &jobReference_,
                                           &session_, &properties, &store, &stored, &job);
  }
  // The byte-data-received total of the store's ended data jobs.
  uint64_t byteDataReceived() {
    // The spaces on both sides make this match a whole word, and the number starts right after it:
    // "... byte-data-received 67108881 ..." gives 67108881. Only jobs that have ended are counted,
    // so close the session before calling this.
    const std::string key = " byte-data-received ";
    for (const std::string& line : program_->report()) {
      if (line.rfind("data jobs store ", 0) != 0) continue;
      const size_t at = line.find(key);
      if (at != std::string::npos) return std::stoull(line.substr(at + key.size()));
    }
    ADD_FAILURE() << "no data jobs line";
    return 0;
  }

  std::unique_ptr<lodestar_test::LoopbackServer> program_;
  AddressPortType address_{};
};

TEST_F(HighBWRoundTripTest, WrittenInRandomSizesAndReadBackEqual) {
  createObject("variable", 1, 0);
  createObject("fixed", 2, 4096);
  Bytes data(kObjectSize);
  // The fixed seed repeats the same bytes on each run. The generator then goes on to supply the
  // write sizes and the read sizes, so an extra draw anywhere changes those after it.
  std::mt19937_64 random(4711);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  // Starting at 1 rules out empty calls, so the write loop moves forward on each pass. The upper
  // bound equals the buffer size given to the write seek.
  std::uniform_int_distribution<uint32_t> size(1, kMiB);

  ASSERT_EQ(0, openObject("variable"));
  ASSERT_EQ(0, osCltData_SeekToWriteBytes(&session_, 0, false, false, kMiB));
  for (uint64_t at = 0; at < data.size();) {
    // The drawn size is cut to what is left, so the last write ends exactly at kObjectSize.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size(random), data.size() - at));
    BufferType buffer{n, data.data() + at};
    ASSERT_EQ(0, osCltData_WriteBytes(&session_, &buffer)) << "at " << at;
    at += n;
  }
  uint64_t objectSize = 0, stored = 0;
  JobStatisticsType job{};
  ClientPipelineStatisticsType pipeline{};
  ASSERT_EQ(0, osCltData_Flush(&session_, &objectSize, &stored, &job, &pipeline));
  EXPECT_EQ(kObjectSize, objectSize);
  ASSERT_EQ(0, close(&session_));
  // This has to come after the close, which ends the job, and it compares exactly: a byte sent
  // twice would raise the total.
  EXPECT_EQ(kObjectSize, byteDataReceived());

  ASSERT_EQ(0, openObject("variable"));
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&session_, 0, false, 4 * kMiB));
  Bytes got(data.size());
  uint64_t at = 0;
  for (ErrorNum status = 0; status == 0 && at < got.size();) {
    BufferType buffer{size(random), got.data() + at};
    // Capping the request at the bytes left keeps the read inside got and inside the object, so
    // each read is expected to return 0 and not a partial-data status.
    buffer.BufferSize = static_cast<uint32_t>(std::min<uint64_t>(buffer.BufferSize, got.size() - at));
    status = osCltData_ReadBytes(&session_, &buffer);
    ASSERT_EQ(0, status) << "at " << at;
    // The read leaves the delivered count in BufferSize, so the position advances by what arrived.
    at += buffer.BufferSize;
  }
  EXPECT_EQ(data.size(), at);
  EXPECT_TRUE(got == data);
  Bytes past(100);
  BufferType end{100, past.data()};
  // The position is now exactly the object's end, where a further read reports an error status and
  // not success with zero bytes.
  EXPECT_EQ(OSCLT_ERR_PAST_EXTENT, osCltData_ReadBytes(&session_, &end));
  ASSERT_EQ(0, close(&session_));

  // High-bandwidth writes are for variable-block objects only.
  ASSERT_EQ(0, openObject("fixed"));
  // The seek itself is refused, before any write. The log text below names storage mode 2, the
  // dedupe mode "fixed" was created with.
  EXPECT_EQ(OSCLT_ERR_DATA_SESSION_MODE_NOT_SUPPORTED_FOR_OBJECT_STORAGE_MODE,
            osCltData_SeekToWriteBytes(&session_, 0, false, false, kMiB));
  EXPECT_NE(std::string::npos,
            logText().find("Data Session Mode (2) not supported for Object StorageMode (2), Teaming (No)."));
}

}  // namespace
