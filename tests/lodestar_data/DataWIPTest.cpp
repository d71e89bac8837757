// Write-in-place extents through the public data interface against the
// in-process loopback server: extents inserted at an object's end, their live
// bytes in scratch-pad partition 512 and their records in partition 767,
// read back, rewritten, cloned from a parent and carried by copy jobs; and
// the storage primitives and the validation underneath, table by table.
#include <endian.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "DataHandlerSupport.h"
#include "DataHandlers.h"
#include "DataModel.h"
#include "DataTestSupport.h"
#include "Frame.h"
#include "mod_data/DataClones.h"
#include "mod_data/DataReadBytes.h"
#include "mod_data/DataWriteBytes.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataSessionWIP.h"
#include "mod_data/DataWIP.h"
#include "mod_scratchpad/ScratchPad.h"
#include "mod_wip/WIPStorage.h"

namespace {

using namespace lodestar_data_test;
using Bytes = std::vector<uint8_t>;
namespace srv = lodestar_test;

constexpr uint32_t kMiB = 1u << 20;
constexpr uint32_t kWriteBuffer = 20971520;
constexpr uint16_t kData = 512;
constexpr uint16_t kManifest = 767;

Bytes pattern(size_t size, uint32_t seed) {
  Bytes b(size);
  std::mt19937 random(seed);
  for (auto& x : b) x = static_cast<uint8_t>(random());
  return b;
}

Bytes concat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

// A manifest as the server keeps it: the leading byte, then the records.
Bytes manifestOf(std::initializer_list<WIPExtentRecordType> records) {
  Bytes out(1, 0);
  for (const auto& r : records) {
    const uint64_t fields[3] = {htobe64(r.LogicalOffset), htobe64(r.PhysicalOffset), htobe64(r.Size)};
    const auto* p = reinterpret_cast<const uint8_t*>(fields);
    out.insert(out.end(), p, p + sizeof fields);
  }
  return out;
}

class WIPTest : public DataFixture {
 protected:
  ErrorNum seekWrite(uint64_t offset, bool truncate = false) {
    return osCltData_SeekToWriteBytes(&session_, offset, truncate, true, kWriteBuffer);
  }
  ErrorNum write(const Bytes& bytes) {
    Bytes copy = bytes;
    for (size_t done = 0; done < copy.size();) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kMiB, copy.size() - done));
      BufferType buffer{n, copy.data() + done};
      const ErrorNum status = osCltData_WriteBytes(&session_, &buffer);
      if (status != 0) return status;
      done += n;
    }
    return 0;
  }
  ErrorNum insert(uint64_t offset, uint64_t size) {
    ObjectExtent extent{offset, size};
    return osCltData_InsertWIPExtent(&session_, &extent);
  }
  ErrorNum check(uint64_t* size) { return osCltData_CheckWIPManifest(&session_, size); }
  // Reads size bytes from offset in reads of at most piece bytes.
  ErrorNum read(uint64_t offset, size_t size, Bytes& into, uint32_t piece = kMiB) {
    into.assign(size, 0);
    ErrorNum status = osCltData_SeekToReadBytes(&session_, offset, false, kMiB);
    for (size_t done = 0; status == 0 && done < size;) {
      BufferType buffer{static_cast<uint32_t>(std::min<size_t>(piece, size - done)), into.data() + done};
      status = osCltData_ReadBytes(&session_, &buffer);
      done += buffer.BufferSize;
    }
    return status;
  }
  WIPContextType& wip() const { return *sessionContext().pWIPContext; }
  // The bytes of a partition of the object as the server holds them.
  Bytes partition(const std::string& key, uint16_t id) {
    Bytes out;
    const uint64_t objectId = server_->model().object("store", key)->Id;
    server_->dataModel().withObject("store", objectId, [&](srv::StoreData&, srv::ObjectData& o) {
      auto found = o.ScratchPad.find(id);
      if (found == o.ScratchPad.end()) return;
      for (const auto& [at, record] : found->second.Records) {
        if (out.size() < at + record.size()) out.resize(at + record.size());
        std::copy(record.begin(), record.end(), out.begin() + static_cast<long>(at));
      }
    });
    return out;
  }
  void seedPartition(const std::string& key, uint16_t id, uint32_t recordSize, const Bytes& bytes) {
    const uint64_t objectId = server_->model().object("store", key)->Id;
    server_->dataModel().withObject("store", objectId, [&](srv::StoreData&, srv::ObjectData& o) {
      auto& p = o.ScratchPad[id];
      p.RecordSize = recordSize;
      for (uint64_t at = 0; at < bytes.size(); at += recordSize)
        p.Records[at] = Bytes(bytes.begin() + static_cast<long>(at),
                              bytes.begin() + static_cast<long>(std::min<uint64_t>(at + recordSize, bytes.size())));
    });
  }
  size_t logCount(const std::string& text) {
    const std::string log = logText();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  // The user's object: 8 MiB, a 3 MiB extent of live bytes A, 1 MiB more.
  const Bytes head_ = pattern(8 * kMiB, 1);
  const Bytes a_ = pattern(3 * kMiB, 2);
  const Bytes tail_ = pattern(kMiB, 3);
  void writeUserObject(const std::string& key) {
    createObject(key);
    ASSERT_EQ(0, open(key, &session_));
    ASSERT_EQ(0, seekWrite(0));
    ASSERT_EQ(0, write(head_));
    ASSERT_EQ(0, insert(8 * kMiB, 3 * kMiB));
    EXPECT_EQ(11u * kMiB, wip().ObjectSize);
    EXPECT_EQ(8u * kMiB, wip().ObjectOffset);
    ASSERT_EQ(0, write(a_));
    ASSERT_EQ(0, write(tail_));
    ASSERT_EQ(0, close(&session_));
  }
};

// A user's run end to end: the object holds zeros under the extent, the
// partitions hold its live bytes and record; a new session sees them after
// the check, rewrites inside the extent without touching the object, and a
// session that does not check is refused.
TEST_F(WIPTest, AUsersRunKeepsTheExtentRewritable) {
  writeUserObject("obj");
  const Bytes zeros(3 * kMiB, 0);
  EXPECT_EQ(concat({&head_, &zeros, &tail_}), objectBytes("obj"));
  EXPECT_EQ(a_, partition("obj", kData));
  EXPECT_EQ(manifestOf({{8 * kMiB, 0, 3 * kMiB}}), partition("obj", kManifest));

  ASSERT_EQ(0, open("obj", &session_));
  uint64_t size = 0;
  ASSERT_EQ(0, check(&size));
  EXPECT_EQ(12u * kMiB, size);
  Bytes all;
  ASSERT_EQ(0, read(0, 12 * kMiB, all, 3 * kMiB));
  EXPECT_EQ(concat({&head_, &a_, &tail_}), all);

  ASSERT_EQ(0, seekWrite(8 * kMiB + 100));
  server_->clearJournal();
  const Bytes ten(10, 0xEE);
  ASSERT_EQ(0, write(ten));
  for (const auto& f : server_->journal()) EXPECT_NE(srv::kOpSeekToWriteBytes, f.Opcode) << "the object was sought";
  ASSERT_EQ(0, close(&session_));
  Bytes expected = a_;
  std::copy(ten.begin(), ten.end(), expected.begin() + 100);
  EXPECT_EQ(expected, partition("obj", kData));
  EXPECT_EQ(concat({&head_, &zeros, &tail_}), objectBytes("obj"));

  ASSERT_EQ(0, open("obj", &session_));
  EXPECT_EQ(-1402, seekWrite(0));
  EXPECT_EQ(-1402, osCltData_SeekToReadBytes(&session_, 0, false, kMiB));
  EXPECT_EQ(2u, logCount("Object contains WIP but WIP has not been checked."));
}

// The lookup, the cut and the write range checks over the cache
// {0, 0, 100}, {200, 100, 50}.
TEST_F(WIPTest, StoragePrimitivesOverTwoExtents) {
  struct Cut {
    uint64_t at;
    uint32_t extents;
    uint64_t manifest, data;
  };
  const Cut cuts[] = {{220, 2, 49, 120}, {200, 1, 25, 100}, {0, 0, 0, 0}, {400, 2, 49, 150}};
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.at);
    const std::string key = "cut" + std::to_string(cut.at);
    createObject(key, 1, 0, "", 250);
    seedPartition(key, kManifest, 65536, manifestOf({{0, 0, 100}, {200, 100, 50}}));
    seedPartition(key, kData, 4096, Bytes(150, 7));
    ASSERT_EQ(0, open(key, &session_));
    uint64_t size = 0;
    ASSERT_EQ(0, check(&size));
    ASSERT_EQ(2u, wip().ExtentRecordCacheSize);

    struct Lookup {
      uint64_t at;
      uint32_t index;
      uint8_t found;
    };
    for (const Lookup& l : {Lookup{150, 1, 0}, Lookup{220, 1, 1}, Lookup{300, 2, 0}, Lookup{0, 0, 1}}) {
      uint32_t index = 99;
      uint8_t found = 9;
      ASSERT_EQ(0, osCltWIPPrv_LocateLogicalOffsetInWIPExtentCache(&wip(), l.at, &index, &found));
      EXPECT_EQ(l.index, index) << l.at;
      EXPECT_EQ(l.found, found) << l.at;
    }
    EXPECT_EQ(-1000, osCltWIPPrv_TruncateWIPManifest(&sessionContext(), cut.at));  // not in write mode
    wip().WIPWriteMode = 1;
    ASSERT_EQ(0, osCltWIPPrv_TruncateWIPManifest(&sessionContext(), cut.at));
    EXPECT_EQ(cut.extents, wip().ExtentRecordCacheSize);
    EXPECT_EQ(cut.manifest, wip().WIPManifestPartition.PartitionSize);
    EXPECT_EQ(cut.data, wip().WIPDataPartition.PartitionSize);
    if (cut.at == 220) {
      EXPECT_EQ(20u, wip().pExtentRecordCache[1].Size);
    }
    ASSERT_EQ(0, osCltWIP_SPFlush(&sessionContext()));
    EXPECT_EQ(cut.manifest, partition(key, kManifest).size());
    EXPECT_EQ(cut.data, partition(key, kData).size());
    ASSERT_EQ(0, close(&session_));
  }

  createObject("writes", 1, 0, "", 250);
  seedPartition("writes", kData, 4096, Bytes(150, 0));
  ASSERT_EQ(0, open("writes", &session_));
  const WIPExtentRecordType e{200, 100, 50};
  Bytes bytes(6, 1);
  struct Write {
    uint64_t at;
    uint32_t size;
    ErrorNum status;
  };
  for (const Write& w : {Write{145, 6, -1000}, Write{150, 1, -1000}, Write{99, 1, -1000}, Write{145, 5, 0}}) {
    BufferType buffer{w.size, bytes.data()};
    EXPECT_EQ(w.status, osCltWIPPrv_WriteToWIPFile(&sessionContext(), &e, w.at, &buffer)) << w.at << " " << w.size;
  }
  BufferType one{1, bytes.data()};
  EXPECT_EQ(-1000, osCltWIPPrv_ReadFromWIPFile(&sessionContext(), 1, &e, 145, &one));  // WIP mode required
  wip().WIPWriteMode = 1;
  EXPECT_EQ(-1000, osCltWIPPrv_EnableWIPWrite(&sessionContext(), 0, 0));
  EXPECT_EQ(1u, logCount("WIP Context is in write mode."));
  wip().WIPWriteMode = 0;
}

// The validation table and the repairs of the load, for an own object, a
// copy destination and a parent.
TEST_F(WIPTest, ValidationRepairsOwnObjectsAndRefusesParents) {
  struct Case {
    uint64_t m, s, d;
    uint8_t destination, parent;
    ErrorNum status;
    uint8_t valid, load;
    uint64_t m_after, d_after;
  };
  const Case cases[] = {
      {0, 500, 0, 0, 0, 0, 1, 0, 0, 0},          {25, 0, 4096, 0, 0, 0, 1, 0, 0, 0},
      {25, 0, 4096, 1, 0, 0, 0, 0, 25, 4096},    {25, 0, 4096, 0, 1, -1000, 0, 0, 0, 0},
      {49, 4096, 0, 0, 0, -1000, 0, 0, 0, 0},    {49, 4096, 4096, 0, 0, 0, 1, 1, 49, 4096},
      {0, 10, 4096, 0, 1, -1000, 0, 0, 0, 0},    {0, 10, 4096, 0, 0, 0, 1, 0, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string key = "v" + std::to_string(n++);
    createObject(key, 1, 0, "", c.s);
    if (c.m) seedPartition(key, kManifest, 65536, Bytes(c.m, 0));
    if (c.d) seedPartition(key, kData, 4096, Bytes(c.d, 0));
    ASSERT_EQ(0, open(key, &session_));
    uint8_t isWIP = 0;
    ASSERT_EQ(0, osCltWIP_CheckIfWIPObject(&sessionContext(), &isWIP));
    ScratchPadContextType* sp = sessionContext().pScratchPadContext;
    sp->ParentMode = c.parent;
    uint8_t valid = 9, load = 9;
    EXPECT_EQ(c.status, osCltWIPPrv_isValidWIPObject(&wip(), sp, c.destination, &valid, &load));
    sp->ParentMode = 0;
    EXPECT_EQ(c.valid, valid);
    EXPECT_EQ(c.load, load);
    EXPECT_EQ(c.m_after, wip().WIPManifestPartition.PartitionSize);
    EXPECT_EQ(c.d_after, wip().WIPDataPartition.PartitionSize);
    if (c.status != 0) {
      EXPECT_EQ(0, wip().WIPManifestPartition.PartitionId);
      EXPECT_EQ(0, wip().WIPDataPartition.PartitionId);
    }
    ASSERT_EQ(0, close(&session_));
    // A refusal leaves the server's partitions as they were.
    EXPECT_EQ(c.status == 0 ? c.m_after : c.m, partition(key, kManifest).size());
    EXPECT_EQ(c.status == 0 ? c.d_after : c.d, partition(key, kData).size());
  }

  // Manifest sizes the load refuses: partial records, too small, and more
  // records than the cache holds (nothing read for those).
  for (uint64_t m : {uint64_t{26}, uint64_t{24}, OSCLTWIP_MAXIMUM_MANIFEST_BYTES + 24}) {
    SCOPED_TRACE(m);
    const std::string key = "m" + std::to_string(m);
    createObject(key, 1, 0, "", 4096);
    seedPartition(key, kManifest, 65536, Bytes(m, 0));
    seedPartition(key, kData, 4096, Bytes(4096, 0));
    ASSERT_EQ(0, open(key, &session_));
    server_->clearJournal();
    uint64_t size = 0;
    EXPECT_EQ(-1000, check(&size));
    EXPECT_EQ(0u, framesWithOpcode(srv::kOpScratchPadRead));
    EXPECT_EQ(0, wip().WIPMode);
    EXPECT_EQ(nullptr, wip().pExtentRecordCache);
    ASSERT_EQ(0, close(&session_));
  }

  // The repair example: {0, 0, 100}, {100, 100, 100} against S and D.
  struct Repair {
    uint64_t s, d;
    ErrorNum status;
    uint32_t extents;
    uint64_t m_after, d_after;
  };
  for (const Repair& r : {Repair{150, 200, 0, 2, 49, 150}, Repair{100, 200, 0, 1, 25, 100},
                          Repair{250, 180, -1000, 0, 0, 0}, Repair{250, 260, 0, 2, 49, 200}}) {
    SCOPED_TRACE(r.s * 1000 + r.d);
    const std::string key = "r" + std::to_string(r.s) + "_" + std::to_string(r.d);
    createObject(key, 1, 0, "", r.s);
    seedPartition(key, kManifest, 65536, manifestOf({{0, 0, 100}, {100, 100, 100}}));
    seedPartition(key, kData, 4096, Bytes(r.d, 0));
    ASSERT_EQ(0, open(key, &session_));
    uint64_t size = 0;
    EXPECT_EQ(r.status, check(&size));
    if (r.status == 0) {
      EXPECT_EQ(r.extents, wip().ExtentRecordCacheSize);
      EXPECT_EQ(r.m_after, wip().WIPManifestPartition.PartitionSize);
      EXPECT_EQ(r.d_after, wip().WIPDataPartition.PartitionSize);
      if (r.s == 150) {
        EXPECT_EQ(50u, wip().pExtentRecordCache[1].Size);
        EXPECT_EQ(100u, wip().pExtentRecordCache[1].PhysicalOffset);
      }
    }
    ASSERT_EQ(0, close(&session_));
    if (r.status == 0) {
      EXPECT_EQ(r.m_after, partition(key, kManifest).size());
      EXPECT_EQ(r.d_after, partition(key, kData).size());
    }
  }
  EXPECT_EQ(1u, logCount("Missing WIP data.."));
}

// Writes and reads through the intercepts, and the insertion's refusals.
TEST_F(WIPTest, InterceptsSplitAtTheExtentsAndRefuseWhatTheyCannotKeep) {
  createObject("obj");
  ASSERT_EQ(0, open("obj", &session_));
  const Bytes first = pattern(4096, 5), live = pattern(4096, 6), after = pattern(4096, 7);
  ASSERT_EQ(0, seekWrite(0));
  ASSERT_EQ(0, write(first));
  EXPECT_EQ(-1402, insert(8192, 4096));
  EXPECT_EQ(1u, logCount("WIP Extents can be inserted only at the end. Object offset : '4096', Extent offset : '8192'."));
  ASSERT_EQ(0, insert(4096, 4096));
  EXPECT_EQ(-1402, insert(8192, 4096));  // the position is at the extent's start
  ASSERT_EQ(0, write(live));
  ASSERT_EQ(0, write(after));  // past the last extent at the object's end: the object
  EXPECT_EQ(12288u, wip().ObjectSize);

  // From inside the extent into the ordinary data behind it.
  ASSERT_EQ(0, seekWrite(4096 + 2048));
  EXPECT_EQ(-3201, write(Bytes(4096, 1)));
  EXPECT_EQ(1u, logCount("Intercept mode. Write spans across WIP extent in the middle."));
  EXPECT_EQ(8192u, wip().ObjectOffset);  // after the bytes that fit

  // A failed seek refuses the writes until a seek succeeds.
  EXPECT_NE(0, osCltData_SeekToWriteBytes(&session_, 0, false, true, 1));
  EXPECT_EQ(-3205, write(Bytes(16, 1)));
  ASSERT_EQ(0, seekWrite(12288));

  const uint32_t saved = wip().ExtentRecordCacheSize;
  wip().ExtentRecordCacheSize = OSCLTWIP_EXTENT_CACHE_RECORDS;
  EXPECT_EQ(-1402, insert(12288, 4096));
  EXPECT_EQ(1u, logCount("WIP Extent manifest cache full. Current cache size : 20000, Max : 20000."));
  wip().ExtentRecordCacheSize = saved;
  ASSERT_EQ(0, close(&session_));

  ASSERT_EQ(0, open("obj", &session_));
  uint64_t size = 0;
  ASSERT_EQ(0, check(&size));
  Bytes live2 = live;
  std::fill(live2.begin() + 2048, live2.end(), 1);
  Bytes all;
  ASSERT_EQ(0, read(0, 12288, all, 12288));
  EXPECT_EQ(concat({&first, &live2, &after}), all);
  EXPECT_EQ(1u, logCount("WIP SEEK : Current offset"));  // object, extent, object: one re-seek

  Bytes got(100, 0);
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&session_, 12288 - 40, false, kMiB));
  BufferType buffer{100, got.data()};
  EXPECT_EQ(-3207, osCltData_ReadBytes(&session_, &buffer));
  EXPECT_EQ(40u, buffer.BufferSize);
  EXPECT_TRUE(std::equal(after.end() - 40, after.end(), got.begin()));
  ASSERT_EQ(0, osCltData_SeekToReadBytes(&session_, 12288, false, kMiB));
  buffer = BufferType{100, got.data()};
  EXPECT_EQ(-3208, osCltData_ReadBytes(&session_, &buffer));
  ASSERT_EQ(0, close(&session_));

  createObject("fixed", 2, 4096);
  ASSERT_EQ(0, open("fixed", &session_));
  EXPECT_EQ(-3223, insert(100, 4096));
  EXPECT_EQ(-3223, insert(4096, 100));
}

// A child clones across a parent's extents: what it reads of the parent and
// what it holds afterwards are the parent's live bytes.
TEST_F(WIPTest, ParentsServeAndCloneTheirLiveBytes) {
  writeUserObject("P");
  createObject("child");
  ASSERT_EQ(0, open("child", &session_));
  KeyType key = counted<KeyType>("P");
  ObjectType parent{};
  ASSERT_EQ(0, osCltData_OpenParent(&session_, &key, &parent));
  uint64_t size = 0;
  KeyType bad = counted<KeyType>("P");
  bad.StringSize = 0;
  EXPECT_EQ(-3219, osCltData_CheckParentWIPManifest(&session_, &bad, &size));
  std::memset(bad.String, 'k', sizeof bad.String);
  bad.StringSize = sizeof bad.String;
  EXPECT_EQ(-3219, osCltData_CheckParentWIPManifest(&session_, &bad, &size));
  ASSERT_EQ(0, osCltData_CheckParentWIPManifest(&session_, &key, &size));
  EXPECT_EQ(12u * kMiB, size);

  const Bytes live = concat({&head_, &a_, &tail_});
  ASSERT_EQ(0, osCltData_SeekToReadParentExtents(&session_, false, kMiB));
  WIPContextType& parentWIP = *sessionContext().ActiveParents[0].pWIPContext;
  EXPECT_EQ(kMiB, parentWIP.PreviousReadDataBufferSize);
  ASSERT_EQ(0, osCltWIP_InterceptSeekToReadParentExtents(&sessionContext(), 0, 2 * kMiB));
  EXPECT_EQ(2 * kMiB, parentWIP.PreviousReadDataBufferSize);
  for (uint64_t at : {uint64_t{8 * kMiB - 4096}, uint64_t{11 * kMiB - 4096}}) {
    Bytes got(8192, 0);
    ObjectKeyExtent e{key, {at, 8192}};
    BufferType buffer{8192, got.data()};
    ASSERT_EQ(0, osCltData_ReadParentExtent(&session_, &e, &buffer));
    EXPECT_EQ(8192u, buffer.BufferSize);
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i] != live[at + i]) {
        ADD_FAILURE() << "first difference at " << i;
        break;
      }
    EXPECT_TRUE(std::equal(got.begin(), got.end(), live.begin() + static_cast<long>(at))) << at;
  }

  ASSERT_EQ(0, osCltData_SeekToCloneExtents(&session_, 0, true, 1));
  for (auto [at, n] : {std::pair<uint64_t, uint64_t>{0, 8 * kMiB}, {8 * kMiB, 3 * kMiB}, {11 * kMiB, kMiB}}) {
    ObjectKeyExtent e{key, {at, n}};
    uint64_t cloned = 0;
    ObjectKeyExtent badExtent{};
    ASSERT_EQ(0, osCltData_CloneExtent(&session_, &e, &cloned, &badExtent));
  }
  ASSERT_EQ(0, close(&session_));
  EXPECT_EQ(a_, partition("child", kData));

  ASSERT_EQ(0, open("child", &session_));
  ASSERT_EQ(0, check(&size));
  EXPECT_EQ(12u * kMiB, size);
  Bytes all;
  ASSERT_EQ(0, read(0, 12 * kMiB, all));
  EXPECT_EQ(live, all);
}

// One clone request whose range reaches into the parent's extent from before
// it carries the extent's live bytes, as one starting inside it does.
TEST_F(WIPTest, OneCloneAcrossTheStartOfAParentsExtentCarriesItsLiveBytes) {
  writeUserObject("P");
  const Bytes live = concat({&head_, &a_, &tail_});
  const struct {
    const char* name;
    uint64_t offset, size;
  } clones[] = {
      {"the whole parent", 0, 12 * kMiB},
      {"from before the extent to inside it", 6 * kMiB, 3 * kMiB},
      {"from inside the extent to the end", 9 * kMiB, 3 * kMiB},
  };
  for (size_t i = 0; i < std::size(clones); ++i) {
    const auto& clone = clones[i];
    SCOPED_TRACE(clone.name);
    const std::string child = "child" + std::to_string(i);
    createObject(child);
    ASSERT_EQ(0, open(child, &session_));
    KeyType key = counted<KeyType>("P");
    ObjectType parent{};
    ASSERT_EQ(0, osCltData_OpenParent(&session_, &key, &parent));
    uint64_t size = 0;
    ASSERT_EQ(0, osCltData_CheckParentWIPManifest(&session_, &key, &size));
    ASSERT_EQ(0, osCltData_SeekToCloneExtents(&session_, 0, true, 1));
    ObjectKeyExtent e{key, {clone.offset, clone.size}};
    uint64_t cloned = 0;
    ObjectKeyExtent badExtent{};
    ASSERT_EQ(0, osCltData_CloneExtent(&session_, &e, &cloned, &badExtent));
    ASSERT_EQ(0, close(&session_));

    ASSERT_EQ(0, open(child, &session_));
    ASSERT_EQ(0, check(&size));
    EXPECT_EQ(clone.size, size);
    Bytes all;
    ASSERT_EQ(0, read(0, clone.size, all));
    const auto want = live.begin() + static_cast<long>(clone.offset);
    const auto differs = std::mismatch(all.begin(), all.end(), want).first;
    EXPECT_TRUE(differs == all.end()) << "first difference at child offset " << (differs - all.begin());
    ASSERT_EQ(0, close(&session_));
  }
}

// A copy destination records extents at base + offset without touching the
// object, takes their bytes back to back, and a new session finds them.
TEST_F(WIPTest, CopyDestinationsRecordExtentsAndTheirBytes) {
  constexpr uint64_t kBase = 1048576;
  createObject("dest", 1, 0, "", kBase + 65536);
  ASSERT_EQ(0, open("dest", &session_));
  uint64_t size = 0;
  ASSERT_EQ(0, osCltData_Copy_CheckWIPManifest(&session_, 1, &size));
  EXPECT_EQ(kBase + 65536, size);
  server_->clearJournal();
  ObjectExtent one{4096, 8192}, two{16384, 4096};
  ASSERT_EQ(0, osCltData_Copy_InsertWIPExtent(&session_, kBase, &one));
  EXPECT_EQ(kBase + 4096, wip().pExtentRecordCache[0].LogicalOffset);
  WIPExtentRecordType first = wip().pExtentRecordCache[0];
  Bytes b1 = pattern(4096, 11), b2 = pattern(4096, 12), b3 = pattern(4096, 13);
  BufferType buffers[2] = {{4096, b1.data()}, {4096, b2.data()}};
  ASSERT_EQ(0, osCltData_Copy_WriteToWIPFile(&session_, &first, first.PhysicalOffset, buffers, 2));
  ASSERT_EQ(0, osCltData_Copy_WriteToWIPFile(&session_, &first, first.PhysicalOffset, buffers, 0));
  ASSERT_EQ(0, osCltData_Copy_InsertWIPExtent(&session_, kBase, &two));
  WIPExtentRecordType second = wip().pExtentRecordCache[1];
  BufferType third{4096, b3.data()};
  ASSERT_EQ(0, osCltData_Copy_WriteToWIPFile(&session_, &second, second.PhysicalOffset, &third, 1));
  ASSERT_EQ(0, osCltData_Copy_Flush(&session_));
  EXPECT_EQ(0u, framesWithOpcode(srv::kOpWriteBytes));
  EXPECT_EQ(0u, framesWithOpcode(srv::kOpSeekToWriteBytes));
  // Each operation counts its calls in its own slot.
  const auto& counts = sessionContext().DataAPICallMetrics.Count;
  EXPECT_EQ(1u, counts[kDataSlotCopyCheckWIPManifest]);
  EXPECT_EQ(2u, counts[kDataSlotCopyInsertWIPExtent]);
  EXPECT_EQ(3u, counts[kDataSlotCopyWriteToWIPFile]);
  EXPECT_EQ(1u, counts[kDataSlotCopyFlush]);
  ASSERT_EQ(0, close(&session_));
  EXPECT_EQ(concat({&b1, &b2, &b3}), partition("dest", kData));

  ASSERT_EQ(0, open("dest", &session_));
  ASSERT_EQ(0, osCltData_Copy_CheckWIPManifest(&session_, 0, &size));
  ASSERT_EQ(2u, wip().ExtentRecordCacheSize);
  EXPECT_EQ(0, wip().WIPMode);
  struct Lookup {
    uint64_t at;
    uint8_t found, last;
    uint64_t logical;  // of the record handed back
  };
  for (const Lookup& l : {Lookup{kBase + 16384 + 100, 1, 1, kBase + 16384}, Lookup{kBase + 60000, 0, 1, 77},
                          Lookup{kBase + 13000, 0, 0, kBase + 16384}, Lookup{kBase + 5000, 1, 0, kBase + 4096}}) {
    WIPExtentRecordType record{77, 77, 77};
    uint8_t found = 9, last = 0;
    ASSERT_EQ(0, osCltData_Copy_LocateLogicalOffsetInWIPExtentCache(&session_, l.at, &record, &found, &last));
    EXPECT_EQ(l.found, found) << l.at;
    EXPECT_EQ(l.last, last) << l.at;
    EXPECT_EQ(l.logical, record.LogicalOffset) << l.at;
  }
  Bytes got(4096, 0);
  BufferType buffer{4096, got.data()};
  ASSERT_EQ(0, osCltData_Copy_ReadFromWIPFile(&session_, &first, first.PhysicalOffset + 4096, &buffer));
  EXPECT_EQ(b2, got);
}

// A failed manifest append takes its record out of the cache again, so the
// cache never holds an extent the next open would not find.
TEST_F(WIPTest, AFailedManifestAppendLeavesNoRecordBehind) {
  createObject("dest", 1, 0, "", 65536);
  ASSERT_EQ(0, open("dest", &session_));
  uint64_t size = 0;
  ASSERT_EQ(0, osCltData_Copy_CheckWIPManifest(&session_, 1, &size));
  osCltSP_SetErrorState(sessionContext().pScratchPadContext);
  ObjectExtent extent{4096, 4096};
  EXPECT_NE(0, osCltData_Copy_InsertWIPExtent(&session_, 0, &extent));
  EXPECT_EQ(0u, wip().ExtentRecordCacheSize);
  EXPECT_EQ(0u, wip().WIPManifestPartition.PartitionSize);
}

// A copy set-up that fails on a context already in WIP mode leaves it
// without its cache: reads and insertions then refuse instead of taking the
// object's zeros for the extent's bytes or writing through a null cache.
TEST_F(WIPTest, AContextInWIPModeWithoutItsCacheRefuses) {
  writeUserObject("obj");
  ASSERT_EQ(0, open("obj", &session_));
  uint64_t size = 0;
  ASSERT_EQ(0, check(&size));
  ASSERT_EQ(1, wip().WIPMode);
  // The set-up's partition stat fails softly: the session stays usable.
  server_->addFault({srv::kOpScratchPadStat, 0, srv::FaultKind::Status, srv::data::kStatusParentNotOpen});
  EXPECT_EQ(-3216, osCltData_Copy_CheckWIPManifest(&session_, 0, &size));
  server_->clearFaults();
  ASSERT_EQ(nullptr, wip().pExtentRecordCache);
  Bytes got;
  EXPECT_EQ(-1000, read(8 * kMiB, 4096, got));
  ASSERT_EQ(0, seekWrite(12 * kMiB));
  EXPECT_EQ(-1000, insert(12 * kMiB, 4096));
}

// A crash between the extent's bytes and its manifest record: the link drops
// on the scratch-pad write that carries the record, and the next open's check
// repairs the partitions to agree with each other and with the object.
TEST_F(WIPTest, TheCheckRepairsWhatADroppedManifestWriteLeft) {
  createObject("obj");
  ASSERT_EQ(0, open("obj", &session_));
  ASSERT_EQ(0, seekWrite(0));
  ASSERT_EQ(0, write(pattern(8192, 21)));
  ASSERT_EQ(0, insert(8192, 4096));  // the zeros of partition 512 are flushed here
  ASSERT_EQ(0, write(pattern(4096, 22)));
  size_t writes = 0;
  for (const auto& f : server_->journal()) writes += f.Opcode == srv::kOpScratchPadWrite;
  // The flush writes partition 512, then the manifest's record: drop that one.
  server_->addFault({srv::kOpScratchPadWrite, static_cast<uint32_t>(writes + 2), srv::FaultKind::Drop});
  uint64_t size = 0, stored = 0;
  JobStatisticsType job{};
  ClientPipelineStatisticsType statistics{};
  EXPECT_NE(0, osCltData_Flush(&session_, &size, &stored, &job, &statistics));
  close(&session_);
  server_->clearFaults();

  const uint64_t m = partition("obj", kManifest).size(), d = partition("obj", kData).size();
  EXPECT_EQ(0u, m);  // the record never arrived
  EXPECT_EQ(4096u, d);
  ASSERT_EQ(0, open("obj", &session_));
  ASSERT_EQ(0, check(&size));
  EXPECT_EQ(0u, wip().ExtentRecordCacheSize);  // nothing to load: the data partition was cut
  EXPECT_EQ(0u, wip().WIPDataPartition.PartitionSize);
  ASSERT_EQ(0, close(&session_));
  EXPECT_EQ(0u, partition("obj", kData).size());
  EXPECT_EQ(0u, partition("obj", kManifest).size());
}

}  // namespace
