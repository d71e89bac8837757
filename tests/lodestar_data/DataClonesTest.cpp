// Parent objects, clone extents and parent extent reads of the public
// interface against the in-process loopback server, whose model holds the
// bytes and whose journal shows what the client sent.
#include <random>
#include <string>
#include <vector>

#include "DataHandlerSupport.h"
#include "DataHandlers.h"
#include "DataModel.h"
#include "DataTestSupport.h"
#include "Frame.h"
#include "mod_data/DataClones.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataReadBytes.h"
#include "mod_data/DataWriteBytes.h"

namespace {

using namespace lodestar_data_test;
using Bytes = std::vector<uint8_t>;
namespace srv = lodestar_test;

constexpr uint32_t kMiB = 1u << 20;
constexpr uint64_t kParentSize = 10 * kMiB;
constexpr uint32_t kCloneState = 7;
constexpr uint32_t kErrorState = 12;

ObjectKeyExtent extentOf(const std::string& key, uint64_t offset, uint64_t size) {
  ObjectKeyExtent e{};
  e.ObjectKey = counted<KeyType>(key);
  e.ObjectExtent = {offset, size};
  return e;
}

class ClonesTest : public DataFixture {
 protected:
  void SetUp() override {
    DataFixture::SetUp();
    createObject("P", 1, 0, "", kParentSize);
    createObject("Q", 1, 0, "", 4096);
    createObject("child");
  }
  ErrorNum openParent(const std::string& key) {
    KeyType k = counted<KeyType>(key);
    ObjectType parent{};
    return osCltData_OpenParent(&session_, &k, &parent);
  }
  ErrorNum closeParent(const std::string& key) {
    KeyType k = counted<KeyType>(key);
    return osCltData_CloseParent(&session_, &k);
  }
  ErrorNum clone(const std::string& key, uint64_t offset, uint64_t size, uint64_t* cloned = nullptr,
                 ObjectKeyExtent* bad = nullptr) {
    ObjectKeyExtent e = extentOf(key, offset, size);
    uint64_t ignoredCloned = 0;
    ObjectKeyExtent ignoredBad{};
    return osCltData_CloneExtent(&session_, &e, cloned ? cloned : &ignoredCloned, bad ? bad : &ignoredBad);
  }
  ErrorNum flush() {
    uint64_t size = 0, stored = 0;
    JobStatisticsType job{};
    ClientPipelineStatisticsType statistics{};
    return osCltData_Flush(&session_, &size, &stored, &job, &statistics);
  }
  ErrorNum readParent(const std::string& key, uint64_t offset, uint64_t size, Bytes& into, uint32_t capacity,
                      uint32_t* got = nullptr) {
    into.assign(capacity, 0);
    ObjectKeyExtent e = extentOf(key, offset, size);
    BufferType buffer{capacity, into.data()};
    const ErrorNum status = osCltData_ReadParentExtent(&session_, &e, &buffer);
    if (got) *got = buffer.BufferSize;
    return status;
  }
  // Close-parent requests in the journal naming key.
  size_t closeParentFrames(const std::string& key) const {
    size_t count = 0;
    for (const auto& f : server_->journal())
      if (f.Type == srv::kTypeData && f.Opcode == srv::kOpCloseParent && f.Error.empty() &&
          std::string(f.Body.begin(), f.Body.end()).find(key) != std::string::npos)
        ++count;
    return count;
  }
};

// A child built from ranges of a 10 MiB parent with the cache size the
// backend uses: the bytes are the parent's, none crossed the wire, and each
// call reports what the request it sent cloned.
TEST_F(ClonesTest, ClonedRangesAreTheParentsBytesAndNoneCrossTheWire) {
  ASSERT_EQ(0, open("child", &session_));
  ASSERT_EQ(0, openParent("P"));
  ASSERT_EQ(0, osCltData_SeekToCloneExtents(&session_, 0, false, 1));
  const Bytes parent = objectBytes("P");
  struct Range {
    uint64_t Offset, Size, ReportedCloned;
  };
  // A contiguous range joins the cached one and sends nothing; a new one
  // sends what was cached.
  const Range ranges[] = {
      {0, kMiB, 0},                       // cached
      {kMiB, kMiB, 0},                    // joined: {0, 2 MiB}
      {5 * kMiB, 4096, 2 * kMiB},         // sends {0, 2 MiB}
      {3 * kMiB, 3 * kMiB, 4096},         // sends the 4 KiB range
      {9 * kMiB + 17, kMiB - 17, 3 * kMiB},
      {0, 1000, kMiB - 17},
  };
  Bytes expected;
  uint64_t reported = 0;
  for (const Range& r : ranges) {
    uint64_t cloned = 99;
    ASSERT_EQ(0, clone("P", r.Offset, r.Size, &cloned)) << r.Offset;
    EXPECT_EQ(r.ReportedCloned, cloned) << r.Offset;
    reported += cloned;
    expected.insert(expected.end(), parent.begin() + r.Offset, parent.begin() + r.Offset + r.Size);
  }
  EXPECT_EQ(4u, framesWithOpcode(srv::kOpCloneExtent));
  // Leaving clone mode sends the last range.
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&session_, 0, false, kMiB));
  EXPECT_EQ(5u, framesWithOpcode(srv::kOpCloneExtent));
  EXPECT_EQ(expected.size() - 1000, reported);
  EXPECT_EQ(expected, objectBytes("child"));
  ObjectDataJobType job{};
  ASSERT_EQ(0, close(&session_, &job));
  EXPECT_EQ(expected.size(), job.JobStatistics.BytesCloned);
  EXPECT_EQ(0u, job.JobStatistics.DedupeStatistics.RequestByteDataTransferred);
  EXPECT_EQ(0u, job.JobStatistics.DedupeStatistics.RequestChunkDataTransferred);
  EXPECT_EQ(0u, framesWithOpcode(srv::kOpWriteBytes));

  // Read back through a session of its own: exactly those bytes, then the end.
  ASSERT_EQ(0, open("child", &session_));
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&session_, 0, false, kMiB));
  Bytes back;
  for (;;) {
    Bytes piece(kMiB);
    BufferType buffer{kMiB, piece.data()};
    const ErrorNum status = osCltData_ReadBytes(&session_, &buffer);
    back.insert(back.end(), piece.begin(), piece.begin() + (status == 0 || status == OSCLT_ERR_PARTIAL_DATA ? buffer.BufferSize : 0));
    if (status != 0) {
      EXPECT_TRUE(status == OSCLT_ERR_PARTIAL_DATA || status == OSCLT_ERR_PAST_EXTENT) << status;
      break;
    }
  }
  EXPECT_TRUE(back == expected);
  ASSERT_EQ(0, close(&session_));
}

// A second seek to the clone position keeps the cache; a flush sends it and
// the session stays in clone mode.
TEST_F(ClonesTest, SameSeekKeepsTheCacheAndAFlushSendsIt) {
  ASSERT_EQ(0, open("child", &session_));
  ASSERT_EQ(0, openParent("P"));
  ASSERT_EQ(0, osCltData_SeekToCloneExtents(&session_, 0, false, 4));
  ASSERT_EQ(0, clone("P", 0, 100));
  ASSERT_EQ(0, clone("P", 500, 100));
  ASSERT_EQ(0, osCltData_SeekToCloneExtents(&session_, 200, false, 4));
  EXPECT_EQ(0u, framesWithOpcode(srv::kOpCloneExtent));
  ASSERT_EQ(0, flush());
  EXPECT_EQ(1u, framesWithOpcode(srv::kOpCloneExtent));
  EXPECT_EQ(kCloneState, sessionContext().CurrentState);
  ASSERT_EQ(0, clone("P", 1000, 50));
  ASSERT_EQ(0, close(&session_));
  const Bytes parent = objectBytes("P");
  Bytes expected(parent.begin(), parent.begin() + 100);
  expected.insert(expected.end(), parent.begin() + 500, parent.begin() + 600);
  expected.insert(expected.end(), parent.begin() + 1000, parent.begin() + 1050);
  EXPECT_EQ(expected, objectBytes("child"));
}

// The server stops a clone request at a parent it does not hold open: the
// bytes before it count, the stop is named and the session keeps cloning.
TEST_F(ClonesTest, ParentNotOpenStopsARequestWithTheBytesBeforeIt) {
  // Without parent scratch pads the client keeps no table of its own, so
  // only the server knows which parents are open.
  server_->configure([](srv::ServerConfig& c) { c.Properties.Capabilities.SupportScratchPadOpenParent = false; });
  ASSERT_EQ(0, open("child", &session_));
  ASSERT_EQ(0, openParent("P"));
  ASSERT_EQ(0, osCltData_SeekToCloneExtents(&session_, 0, false, 2));
  ASSERT_EQ(0, clone("P", 0, 100));
  ASSERT_EQ(0, clone("Q", 0, 10));
  uint64_t cloned = 0;
  ObjectKeyExtent bad{};
  EXPECT_EQ(OSCLT_ERR_PARENT_NOT_OPEN, clone("P", 300, 10, &cloned, &bad));
  EXPECT_EQ(100u, cloned);
  EXPECT_EQ(std::string("Q"), std::string(bad.ObjectKey.String, bad.ObjectKey.StringSize));
  EXPECT_EQ(kCloneState, sessionContext().CurrentState);
  ASSERT_EQ(0, clone("P", 100, 10));
  ASSERT_EQ(0, close(&session_));
  const Bytes parent = objectBytes("P");
  EXPECT_EQ(Bytes(parent.begin(), parent.begin() + 110), objectBytes("child"));
}

// Closing a parent in clone mode sends the cache only when it names that
// parent; a request that stops past the parent's end is a soft failure.
TEST_F(ClonesTest, ClosingAParentSendsOnlyWhenItIsCached) {
  ASSERT_EQ(0, open("child", &session_));
  ASSERT_EQ(0, openParent("P"));
  ASSERT_EQ(0, openParent("Q"));
  ASSERT_EQ(0, osCltData_SeekToCloneExtents(&session_, 0, false, 4));
  ASSERT_EQ(0, clone("P", kParentSize + 10, 100));
  ASSERT_EQ(0, closeParent("Q"));
  EXPECT_EQ(0u, framesWithOpcode(srv::kOpCloneExtent));
  EXPECT_EQ(OSCLT_ERR_PAST_EXTENT, closeParent("P"));
  EXPECT_EQ(1u, framesWithOpcode(srv::kOpCloneExtent));
  EXPECT_EQ(1u, closeParentFrames("P"));
  EXPECT_EQ(kCloneState, sessionContext().CurrentState);
  // The entry is free again: the parent reopens.
  EXPECT_EQ(0, openParent("P"));
}

TEST_F(ClonesTest, ParentAndCloneRefusals) {
  ASSERT_EQ(0, open("child", &session_));
  const std::string tooLong(257, 'k');
  KeyType longKey{};
  longKey.StringSize = 257;
  std::memcpy(longKey.String, tooLong.data(), sizeof longKey.String);
  KeyType emptyKey{};
  ObjectType parent{};
  EXPECT_EQ(OSCLT_ERR_PARENT_OBJECT_KEY_INVALID, osCltData_OpenParent(&session_, &longKey, &parent));
  EXPECT_EQ(OSCLT_ERR_PARENT_OBJECT_KEY_INVALID, osCltData_OpenParent(&session_, &emptyKey, &parent));
  EXPECT_EQ(OSCLT_ERR_PARENT_OBJECT_KEY_INVALID, osCltData_CloseParent(&session_, &emptyKey));
  EXPECT_EQ(0u, framesWithOpcode(srv::kOpOpenParent));
  EXPECT_NE(std::string::npos, logText().find("Parent object key validation failed."));

  ASSERT_EQ(0, openParent("P"));
  EXPECT_EQ(OSCLT_ERR_NOT_IN_CLONE_MODE, clone("P", 0, 10));
  // The server's refusal (2625) of a parent it holds open already.
  EXPECT_EQ(OSCLT_ERR_PARENT_ALREADY_OPEN, openParent("P"));
  EXPECT_EQ(2u, framesWithOpcode(srv::kOpOpenParent));
  EXPECT_NE(std::string::npos, server_->journal().back().Error.find("already open"));
  EXPECT_EQ(OSCLT_ERR_INVALID_CLONE_CACHE_SIZE, osCltData_SeekToCloneExtents(&session_, 0, false, 0));
  // The seek meets the server first, which refuses a cache of 0 (2623).
  EXPECT_NE(std::string::npos, server_->journal().back().Error.find("cache of 0"));
  EXPECT_EQ(0u, sessionContext().CurrentState);
  ASSERT_EQ(0, osCltData_SeekToCloneExtents(&session_, 0, false, 1));
  // Not opened by this session.
  EXPECT_EQ(OSCLT_ERR_PARENT_NOT_OPEN, clone("Q", 0, 10));
  uint64_t cloned = 7;
  EXPECT_EQ(0, clone("P", 0, 0, &cloned));
  EXPECT_EQ(0u, cloned);
  EXPECT_EQ(OSCLT_ERR_PARENT_OBJECT_KEY_INVALID, clone("", 0, 10));
  ObjectKeyExtent e = extentOf("P", 0, 1);
  EXPECT_EQ(OSCLT_CLTERR_NULL_PARAMETER, osCltData_CloneExtent(&session_, &e, nullptr, &e));
  EXPECT_EQ(kCloneState, sessionContext().CurrentState);
}

// The fifth parent: refused by the server at its advertised limit, and by
// the client when the server accepts more than it advertised.
TEST_F(ClonesTest, AParentBeyondTheLimitIsRefused) {
  for (const char* key : {"p1", "p2", "p3", "p4", "p5"}) createObject(key);
  for (const bool serverAcceptsMore : {false, true}) {
    SCOPED_TRACE(serverAcceptsMore);
    server_->configure([&](srv::ServerConfig& c) {
      if (serverAcceptsMore) c.MaximumOpenParentsAccepted = 64;
    });
    ASSERT_EQ(0, open("child", &session_));
    for (const char* key : {"p1", "p2", "p3", "p4"}) ASSERT_EQ(0, openParent(key));
    const size_t closesBefore = closeParentFrames("p5");
    EXPECT_EQ(OSCLT_ERR_MAXIMUM_OPEN_PARENTS, openParent("p5"));
    // Accepted by the server, then closed again there.
    EXPECT_EQ(serverAcceptsMore ? 1u : 0u, closeParentFrames("p5") - closesBefore);
    ASSERT_EQ(4u, sessionContext().ActiveParentsEntryCount);
    for (uint32_t i = 0; i < 4; ++i)
      EXPECT_EQ("p" + std::to_string(i + 1), std::string(sessionContext().ActiveParents[i].ObjectKey.String));
    // A closed parent frees its entry for the next.
    ASSERT_EQ(0, closeParent("p2"));
    EXPECT_EQ(0, openParent("p5"));
    ASSERT_EQ(0, close(&session_));
  }
}

// A fixed-block object whose block size is 0 is refused before any
// alignment test divides by it (the open refuses such an object, so the
// session's copy is cleared behind its back).
TEST_F(ClonesTest, FixedBlockSizeZeroIsRefused) {
  createObject("fixed", 2, 4096);
  ASSERT_EQ(0, open("fixed", &session_));
  ASSERT_EQ(0, openParent("P"));
  ASSERT_EQ(0, osCltData_SeekToReadParentExtents(&session_, false, kMiB));
  sessionContext().StorageMode.FixedBlockSizeUsed = 0;
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, osCltData_SeekToCloneExtents(&session_, 4096, false, 1));
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, clone("P", 0, 4096));
  Bytes got;
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, readParent("P", 0, 4096, got, 4096));
  EXPECT_EQ(0u, framesWithOpcode(srv::kOpSeekToCloneExtents));
  EXPECT_EQ(0u, framesWithOpcode(srv::kOpReadParentExtentBytes));
}

// A flush whose object flush fails after the clone pipeline ended leaves
// clone mode without a pipeline: a further flush fails without touching
// one, and closing a parent goes straight to the server.
TEST_F(ClonesTest, CloneModeWithoutItsPipeline) {
  ASSERT_EQ(0, open("child", &session_));
  ASSERT_EQ(0, openParent("P"));
  ASSERT_EQ(0, osCltData_SeekToCloneExtents(&session_, 0, false, 1));
  ASSERT_EQ(0, clone("P", 0, 100));
  server_->addFault({srv::kOpObjectFlush, 1, srv::FaultKind::Status, srv::data::kStatusParentNotOpen});
  ASSERT_EQ(OSCLT_ERR_PARENT_NOT_OPEN, flush());
  ASSERT_EQ(kCloneState, sessionContext().CurrentState);
  ASSERT_EQ(nullptr, sessionContext().pClientPipelineContext);
  EXPECT_EQ(0, closeParent("P"));
  EXPECT_EQ(1u, closeParentFrames("P"));
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, flush());
  EXPECT_EQ(kErrorState, sessionContext().CurrentState);
}

class ParentReadsTest : public ClonesTest {
 protected:
  void SetUp() override {
    ClonesTest::SetUp();
    // The server agrees smaller reads than asked: longer extents come in pieces.
    server_->configure([](srv::ServerConfig& c) {
      c.Properties.Capabilities.MinimumHighBandwidthDataBufferSize = 4096;
      c.Properties.Capabilities.MaximumHighBandwidthDataBufferSize = 64 * 1024;
    });
    ASSERT_EQ(0, open("child", &session_));
    ASSERT_EQ(0, openParent("P"));
  }
  uint32_t agreed() const { return sessionContext().CurrentAgreedWriteDataBufferSize; }
};

TEST_F(ParentReadsTest, ExtentsAreReadInPiecesOfTheAgreedSize) {
  Bytes got;
  EXPECT_EQ(OSCLT_ERR_NOT_IN_READ_PARENT_MODE, readParent("P", 0, 100, got, 100));
  EXPECT_EQ(OSCLT_ERR_DATA_SESSION_MODE_NOT_SUPPORTED_FOR_OBJECT_STORAGE_MODE,
            osCltData_SeekToReadParentExtents(&session_, true, kMiB));
  ASSERT_EQ(0, osCltData_SeekToReadParentExtents(&session_, false, kMiB));
  ASSERT_EQ(64u * 1024, agreed());
  const Bytes parent = objectBytes("P");
  const uint64_t offset = 3 * kMiB + 5;
  const uint32_t size = 300 * 1024 + 7;
  uint32_t read = 0;
  ASSERT_EQ(0, readParent("P", offset, size, got, size, &read));
  EXPECT_EQ(size, read);
  EXPECT_EQ(Bytes(parent.begin() + offset, parent.begin() + offset + size), got);
  EXPECT_EQ(5u, framesWithOpcode(srv::kOpReadParentExtentBytes));
}

TEST_F(ParentReadsTest, EmptySmallAndPastTheEnd) {
  ASSERT_EQ(0, osCltData_SeekToReadParentExtents(&session_, false, kMiB));
  const Bytes parent = objectBytes("P");
  Bytes got;
  uint32_t read = 99;
  const size_t frames = server_->journal().size();
  EXPECT_EQ(0, readParent("P", 100, 0, got, 16, &read));
  EXPECT_EQ(0u, read);
  EXPECT_EQ(frames, server_->journal().size());
  EXPECT_EQ(OSCLT_ERR_INVALID_BUFFER_SIZE, readParent("P", 0, 4097, got, 4096));
  EXPECT_EQ(OSCLT_ERR_PARENT_NOT_OPEN, readParent("Q", 0, 10, got, 10));
  EXPECT_EQ(OSCLT_ERR_PARTIAL_DATA, readParent("P", kParentSize - 100, 1000, got, 1000, &read));
  EXPECT_EQ(100u, read);
  EXPECT_EQ(Bytes(parent.end() - 100, parent.end()), Bytes(got.begin(), got.begin() + 100));
  EXPECT_EQ(OSCLT_ERR_PAST_EXTENT, readParent("P", kParentSize, 10, got, 10));
  // Still reading parents.
  EXPECT_EQ(0, readParent("P", 0, 10, got, 10, &read));
  EXPECT_EQ(Bytes(parent.begin(), parent.begin() + 10), got);
}

}  // namespace
