// The scratch pad and extent verification through the client's data
// transport against the loopback test server: records written and read
// back, partition figures, the request bodies, and the refusals.
#include <openssl/evp.h>

#include <cstring>

#include "DataHandlers.h"
#include "support/lodestar/DataSessionSupport.h"

namespace lodestar_data_test {
namespace {

using lodestar_test::kOpScratchPadRead;
using lodestar_test::kOpScratchPadStat;
using lodestar_test::kOpVerifyExtent;

// A raw record frame of a variable-block partition.
Bytes record(uint16_t partition, uint64_t offset, const Bytes& data) {
  Bytes out;
  lodestar_test::WireWriter(out)
      .u16(partition)
      .u64(offset)
      .u32(0)
      .u32(uint32_t(data.size()))
      .u32(uint32_t(data.size()))
      .u8(0)
      .u8(0)
      .zeros(16)
      .bytes(data);
  return out;
}

class ScratchPadTest : public DataSessionFixture {
 public:
  // The argument and result lines run too.
  ScratchPadTest() { logLevel_ = OSCLT_LOG_LEVEL_DEBUG; }

 protected:
  ErrorNum write(uint32_t count, Bytes frames) {
    const auto credentials = callCredentials();
    const uint32_t size = uint32_t(frames.size());
    frames.resize(size + size / 8 + 1024);  // room to compress in place
    BufferType payload{size, frames.data()};
    return osCltTrnData_ScratchPadWrite(session_, &credentials, count, &payload, uint32_t(frames.size()));
  }
  ErrorNum read(const std::string& key, const std::vector<PartitionOffsetType>& entries, uint32_t capacity, Bytes& out,
                uint32_t& returned, uint8_t& partial) {
    KeyType k{};
    setString(k, key);
    out.assign(capacity, 0);
    BufferType buffer{capacity, out.data()};
    const auto credentials = callCredentials();
    const ErrorNum status = osCltTrnData_ScratchPadRead(session_, &credentials, &k, uint32_t(entries.size()),
                                                        entries.data(), &buffer, &returned, &partial);
    out.resize(buffer.BufferSize);
    return status;
  }
  ErrorNum stat(const std::string& key, const std::vector<uint16_t>& ids, std::vector<PartitionStatType>& out) {
    KeyType k{};
    setString(k, key);
    out.assign(ids.size() + 1, PartitionStatType{});
    out.back().RecordSize = 0xFEED;  // past the caller's array
    uint16_t returned = 0;
    const auto credentials = callCredentials();
    const ErrorNum status = osCltTrnData_ScratchPadStat(session_, &credentials, &k, uint16_t(ids.size()), ids.data(),
                                                        out.data(), &returned);
    EXPECT_EQ(out.back().RecordSize, 0xFEEDu);
    out.resize(returned);
    return status;
  }
  // The operation's own body bytes, behind the credentials.
  Bytes lastBody(uint8_t v) const {
    const Bytes body = frames().back().Body;
    return Bytes(body.begin() + long(6 + lodestar_test::credentialsSecureModeSize(v)), body.end());
  }
};

TEST_F(ScratchPadTest, RecordsWrittenReadBackWithTheirFigures) {
  openWithJob(8, [](ServerConfig& s) { s.CompressReplies = true; });
  const Bytes text(20000, 'q');
  Bytes frames = record(128, 0, text);
  const Bytes second = record(128, 65536, seededBytes(300, 4));
  frames.insert(frames.end(), second.begin(), second.end());
  ASSERT_EQ(0, write(2, frames));
  EXPECT_LT(this->frames().back().PayloadSize, frames.size());  // went compressed

  Bytes out;
  uint32_t returned = 0;
  uint8_t partial = 9;
  ASSERT_EQ(0, read("", {{128, 0}, {128, 65536}}, (1 << 20) + 10240, out, returned, partial));
  EXPECT_EQ(returned, 2u);
  EXPECT_EQ(partial, 0);
  EXPECT_EQ(out, frames);
  // A blank key of 260 bytes from version 8, the entries, and the capacity less 10240.
  const Bytes body = lastBody(8);
  ASSERT_EQ(body.size(), 260u + 4 + 2 * 10 + 4);
  EXPECT_EQ(lodestar_test::getU32At(body, 260 + 24), 1u << 20);
  // Missing records come back partial, with what there is.
  ASSERT_EQ(0, read("", {{128, 0}, {129, 0}}, (1 << 20) + 10240, out, returned, partial));
  EXPECT_EQ(returned, 1u);
  EXPECT_EQ(partial, 1);

  std::vector<PartitionStatType> stats;
  ASSERT_EQ(0, stat("", {128, 200, 300}, stats));
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].PartitionId, 128);
  EXPECT_EQ(stats[0].LogicalSize, 65536u + 300);
  EXPECT_EQ(stats[0].PhysicalSize, 20300u);
  EXPECT_EQ(stats[0].Blocks, 2u);
  EXPECT_EQ(stats[0].RecordSize, 65536u);
  EXPECT_EQ(stats[2].PartitionId, 300);
  EXPECT_EQ(stats[2].Blocks, 0u);

  // Sync counts in a u16, truncate in a u32.
  const auto credentials = callCredentials();
  const uint16_t ids[] = {128, 129};
  ASSERT_EQ(0, osCltTrnData_ScratchPadSync(session_, &credentials, 2, ids));
  EXPECT_EQ(lastBody(8), (Bytes{0, 2, 0, 128, 0, 129}));
  const PartitionOffsetType cut[] = {{128, 1000}, {129, 0}};
  ASSERT_EQ(0, osCltTrnData_ScratchPadTruncate(session_, &credentials, 2, cut));
  EXPECT_EQ(lastBody(8), (Bytes{0, 0, 0, 2, 0, 128, 0, 0, 0, 0, 0, 0, 3, 0xE8, 0, 129, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(0, stat("", {128}, stats));
  EXPECT_EQ(stats[0].LogicalSize, 1000u);
  EXPECT_EQ(0, close());
  for (const char* counter : {"SPWrite 1 ", "SPRead 2 ", "SPStat 2 ", "SPSync 1 ", "SPTruncate 1 "})
    EXPECT_NE(logText().find(counter), std::string::npos) << counter;
}

TEST_F(ScratchPadTest, KeysFloorsAndRefusedReplies) {
  // At version 7 a parent's scratch pad (a non-blank key) is refused before
  // anything is sent, even on a session that is not ready; a blank key sends no key field.
  openWithJob(7);
  const size_t sent = frames().size();
  Bytes out;
  uint32_t returned = 0;
  uint8_t partial = 0;
  std::vector<PartitionStatType> stats;
  EXPECT_EQ(-1402, read("parent", {{128, 0}}, 20000, out, returned, partial));
  EXPECT_EQ(-1402, stat("parent", {128}, stats));
  EXPECT_EQ(frames().size(), sent);
  ASSERT_EQ(0, read("", {{128, 0}}, 20000, out, returned, partial));
  EXPECT_EQ(lastBody(7), (Bytes{0, 0, 0, 1, 0, 128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x26, 0x20}));
  EXPECT_EQ(partial, 1);
  // A buffer no larger than the reserve asks for nothing, not for a wrapped-around size.
  ASSERT_EQ(0, read("", {{128, 0}}, 5000, out, returned, partial));
  EXPECT_EQ(lodestar_test::getU32At(lastBody(7), 14), 0u);
  EXPECT_EQ(returned, 0u);
  // A key that fails validation: -9700 before sending, the session ends.
  KeyType bad{};
  setString(bad, "x");
  bad.StringSize = 5;
  BufferType buffer{0, nullptr};
  const PartitionOffsetType entry{128, 0};
  const auto credentials = callCredentials();
  const size_t before = frames().size();
  EXPECT_EQ(-1404, osCltTrnData_ScratchPadRead(session_, &credentials, &bad, 1, &entry, &buffer, &returned, &partial));
  EXPECT_EQ(frames().size(), before);
  EXPECT_EQ(state(), OSCLTTRN_DATA_STATE_NOT_LOGGED_IN);
  close();
  server_->stop();

  struct Case {
    const char* what;
    std::function<void(TestServer&)> spoil;
    uint8_t opcode;
  } cases[] = {
      {"read with a partial-data byte of 2",
       [](TestServer& s) { s.addFault(Fault{kOpScratchPadRead, 0, FaultKind::BooleanTwo, 0}); }, kOpScratchPadRead},
      {"read with a data size other than the records",
       [](TestServer& s) { s.addFault(Fault{kOpScratchPadRead, 0, FaultKind::DataSizeMismatch, 0}); },
       kOpScratchPadRead},
      {"stat with more records than asked",
       [](TestServer& s) {
         s.setHandler(
             kOpScratchPadStat,
             [](const lodestar_test::Request&, TestServer&) {
               lodestar_test::Reply reply;
               lodestar_test::WireWriter w(reply.Records);
               w.u16(2);
               for (int i = 0; i < 2; ++i) w.u16(128).u64(1).u64(1).u64(1).u32(65536);
               return reply;
             },
             true, lodestar_test::kTypeData);
       },
       kOpScratchPadStat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    openWithJob(8);
    c.spoil(*server_);
    ErrorNum status = 0;
    if (c.opcode == kOpScratchPadRead) {
      ASSERT_EQ(0, write(1, record(128, 0, Bytes(10, 1))));
      status = read("", {{128, 0}}, 20000, out, returned, partial);
      EXPECT_TRUE(out.empty());
    } else {
      status = stat("", {128}, stats);
    }
    EXPECT_EQ(status, -1404);
    EXPECT_EQ(state(), OSCLTTRN_DATA_STATE_NOT_LOGGED_IN);
    EXPECT_EQ(session_->ResponsePayloadBuffer, nullptr);
    close();
    server_->stop();
  }
}

TEST_F(ScratchPadTest, VerifyExtentCarriesTheChecksum) {
  openWithJob(9);
  const auto credentials = callCredentials();
  const ObjectExtent extent{100, 1000};
  VerifyChecksumType checksum{};
  const size_t sent = frames().size();
  EXPECT_EQ(-1000, osCltTrnData_VerifyExtent(session_, &credentials, &extent, 0, &checksum));
  EXPECT_EQ(-1402, osCltTrnData_VerifyExtent(session_, &credentials, &extent, 2, &checksum));
  EXPECT_EQ(frames().size(), sent);
  close();
  server_->stop();

  openWithJob(10);
  const Bytes object = seededBytes(5000, 7);
  seedObject(object);
  const auto again = callCredentials();
  // A verify belongs to a read mode, as the server holds it.
  uint32_t agreed = 0;
  ASSERT_EQ(0, osCltTrnData_ObjectSeekToReadBytes(session_, &again, 0, 4096, &agreed));
  ASSERT_EQ(0, osCltTrnData_VerifyExtent(session_, &again, &extent, 2, &checksum));
  uint8_t expected[20];
  unsigned len = 0;
  ASSERT_EQ(1, EVP_Digest(object.data() + 100, 1000, expected, &len, EVP_sha1(), nullptr));
  EXPECT_EQ(0, std::memcmp(checksum.Checksum, expected, 20));
  EXPECT_EQ(checksum.Value, 20u);
  EXPECT_EQ(lastBody(10), (Bytes{0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 3, 0xE8, 2}));
  // A checksum size of 64: refused, the session ends and the record stays zero.
  server_->addFault(Fault{kOpVerifyExtent, 0, FaultKind::WrongNestedSize, 64});
  EXPECT_EQ(-1404, osCltTrnData_VerifyExtent(session_, &again, &extent, 2, &checksum));
  EXPECT_EQ(checksum.Value, 0u);
  EXPECT_EQ(checksum.Checksum[0], 0);
  EXPECT_NE(logText().find("CHECK_OS_VERIFY_CHECKSUM_RECORD_SIZE"), std::string::npos);
}

}  // namespace
}  // namespace lodestar_data_test
