// The clone-extent pipeline against the in-memory team layer: which requests
// are joined, when the cache goes out, and where the clone offset stands.
#include <cstring>
#include <string>
#include <vector>

#include "PipelineSupport.h"

namespace {

// Feeds parent extents one at a time to a clone pipeline and compares the clone calls recorded by
// the store with those expected. startClone, clone and endClone wrap the pipeline's life in that
// order, and sent turns the store's record into values that can be compared. The table test looks
// at the record before and after End, while the last test stops a clone midway and carries on with
// the same pipeline. Keys are copied without a terminator, so they are read back by StringSize.
ObjectKeyExtent parentExtent(const std::string& key, uint64_t offset, uint64_t size) {
  ObjectKeyExtent e{};
  e.ObjectKey.StringSize = static_cast<uint32_t>(key.size());
  std::memcpy(e.ObjectKey.String, key.data(), key.size());
  e.ObjectExtent = {offset, size};
  return e;
}

// One clone call as the store saw it: each parent as key, offset and size, then the child range
// written. Equality also covers the order of the parents.
struct Sent {
  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> Parents;
  uint64_t ChildOffset, ChildSize;
  bool operator==(const Sent&) const = default;
};

class CloneExtentPipelineTest : public PipelineTest {
 protected:
  // The cache size counts entries, not bytes: a cache of 2 holds two parent extents of whatever
  // length.
  ErrorNum startClone(uint32_t cache, uint64_t offset) {
    const StorageModeType mode = variableMode();
    return osCltPln_StartCloneExtentPipeline(log(), &credentials_, &options_, team(), &mode, cache, offset, 1,
                                             &pipeline_);
  }
  // Drops the extent that stopped a clone; a test that needs it calls the pipeline directly.
  ErrorNum clone(const ObjectKeyExtent& e, uint64_t* cloned) {
    ObjectKeyExtent bad{};
    return osCltPln_CloneParentExtentInToCloneExtentPipeline(pipeline_, &e, cloned, &bad);
  }
  ErrorNum endClone(uint64_t* offset) {
    return osCltPln_EndCloneExtentPipeline(&pipeline_, nullptr, nullptr, offset, &statistics_, &metrics_);
  }
  // Covers the calls since store().Clones was last cleared, not just those of the current
  // pipeline.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (const auto& r : store().Clones) {
      Sent s{{}, r.Child.Offset, r.Child.Size};
      for (const auto& p : r.Parents)
        s.Parents.push_back({std::string(p.ObjectKey.String, p.ObjectKey.StringSize),
                             {p.ObjectExtent.Offset, p.ObjectExtent.Size}});
      out.push_back(s);
    }
    return out;
  }
};

// Each case: the cache size, the requests in order, then what went out
// before End and what End sent.
TEST_F(CloneExtentPipelineTest, RequestsAreJoinedAndSentWhenTheCacheIsFull) {
  // The list all is cumulative: it repeats the calls in beforeEnd and adds what End sent.
  struct Case {
    const char* what;
    uint32_t cache;
    std::vector<ObjectKeyExtent> requests;
    std::vector<Sent> beforeEnd, all;
    uint64_t endOffset;
  } cases[] = {
      {"three requests of one parent become one entry",
       4,
       {parentExtent("P", 0, 100), parentExtent("P", 100, 50), parentExtent("P", 150, 10)},
       {},
       {{{{"P", {0, 160}}}, 4096, 160}},
       4096 + 160},
      {"a request meeting a full cache sends it and does not join an older entry",
       2,
       {parentExtent("P", 0, 10), parentExtent("Q", 0, 10), parentExtent("P", 10, 10)},
       {{{{"P", {0, 10}}, {"Q", {0, 10}}}, 4096, 20}},
       {{{{"P", {0, 10}}, {"Q", {0, 10}}}, 4096, 20}, {{{"P", {10, 10}}}, 4116, 10}},
       4096 + 30},
      {"a gap of one byte starts a new entry",
       4,
       {parentExtent("P", 0, 10), parentExtent("P", 11, 10)},
       {},
       {{{{"P", {0, 10}}, {"P", {11, 10}}}, 4096, 20}},
       4096 + 20},
      {"keys of another size never join",
       4,
       {parentExtent("P", 0, 10), parentExtent("PP", 10, 10)},
       {},
       {{{{"P", {0, 10}}, {"PP", {10, 10}}}, 4096, 20}},
       4096 + 20},
      {"a run of one parent fills no cache",
       1,
       {parentExtent("P", 0, 10), parentExtent("P", 10, 10), parentExtent("P", 20, 10)},
       {},
       {{{{"P", {0, 30}}}, 4096, 30}},
       4096 + 30},
      {"nothing cached sends nothing", 3, {}, {}, {}, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one store, so calls recorded by an earlier case would otherwise show up in
    // this one.
    store().Clones.clear();
    ASSERT_EQ(OSCLT_ERR_SUCCESS, startClone(c.cache, 4096));
    for (const auto& r : c.requests) {
      uint64_t cloned = 99;
      ASSERT_EQ(OSCLT_ERR_SUCCESS, clone(r, &cloned));
      // A request that is only cached reports 0, and one that sends the cache reports the size
      // sent. This formula holds only while the sending request is the last of its case, since a
      // cached one after it would report 0 with Clones not empty.
      EXPECT_EQ(cloned, store().Clones.empty() ? 0u : store().Clones.back().Child.Size);
    }
    // In the full cache case the third request continues the first P entry, but Q came in between.
    // P and Q go out as 20 bytes at 4096, and the new P entry waits for End, which sends it at
    // 4116.
    EXPECT_EQ(sent(), c.beforeEnd);
    uint64_t offset = 0;
    ASSERT_EQ(OSCLT_ERR_SUCCESS, endClone(&offset));
    EXPECT_EQ(pipeline_, nullptr);
    EXPECT_EQ(sent(), c.all);
    EXPECT_EQ(offset, c.endOffset);
  }
}

TEST_F(CloneExtentPipelineTest, StartRefusesAnEmptyCache) {
  EXPECT_EQ(OSCLT_ERR_INVALID_CLONE_CACHE_SIZE, startClone(0, 0));
  EXPECT_EQ(pipeline_, nullptr);
  EXPECT_NE(logText().find("Invalid cloneExtentCacheSize value : 0."), std::string::npos);
}

// A clone that stops at a parent not open loses the cache but moves the clone
// offset by what it cloned; the pipeline goes on from there.
TEST_F(CloneExtentPipelineTest, AStoppedCloneEmptiesTheCacheAndCountsWhatWasCloned) {
  // With room for one entry, P fills the cache and the request for Q has to send P first.
  ASSERT_EQ(OSCLT_ERR_SUCCESS, startClone(1, 0));
  uint64_t cloned = 0;
  ASSERT_EQ(OSCLT_ERR_SUCCESS, clone(parentExtent("P", 0, 10), &cloned));
  store().CloneStopsAfter = 4;
  ObjectKeyExtent bad{};
  const ObjectKeyExtent q = parentExtent("Q", 0, 10);
  EXPECT_EQ(OSCLT_ERR_PARENT_NOT_OPEN, osCltPln_CloneParentExtentInToCloneExtentPipeline(pipeline_, &q, &cloned, &bad));
  EXPECT_EQ(cloned, 4u);
  // P is named although the call was made for Q, because P was the extent being cloned.
  EXPECT_EQ(std::string(bad.ObjectKey.String, bad.ObjectKey.StringSize), "P");
  // Q was not cached; the next request is cloned at offset 4.
  ASSERT_EQ(OSCLT_ERR_SUCCESS, clone(parentExtent("R", 0, 5), &cloned));
  uint64_t offset = 0;
  ASSERT_EQ(OSCLT_ERR_SUCCESS, endClone(&offset));
  // R lands at 4, right after the 4 bytes of P that were cloned. Neither the other 6 bytes of P
  // nor Q is tried again.
  EXPECT_EQ(sent().back(), (Sent{{{"R", {0, 5}}}, 4, 5}));
  EXPECT_EQ(offset, 9u);
  // The 4 bytes of the stopped clone count along with the 5 of R.
  EXPECT_EQ(statistics_.BytesCloned, 9u);
  EXPECT_EQ(statistics_.NumberOfCloneExtentPipelines, 1u);
  EXPECT_EQ(statistics_.LastCloneExtentCacheSize, 1u);
}

}  // namespace
