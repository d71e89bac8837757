// Teamed byte reads routed by region, over member processes whose copies of
// "obj" are seeded run by run (data or hole), so that any stretch can be put
// on any member. The members' journals tell which member read each region
// and which skipped it. Also: holes met in degraded sessions, fixed-block
// alignment, the byte write that reaches the initial member only, and a
// member lost before the read or in the middle of a write.
#include <array>
#include <bit>
#include <random>
#include <sstream>

#include "DataModel.h"
#include "TeamedDataFixture.h"

namespace lodestar_team_test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kRun = 65536;
constexpr uint32_t kRoutingBuffer = 1u << 20;
constexpr uint8_t kOpSeekWriteBytes = 42, kOpSeekReadBytes = 43, kOpWriteBytesData = 46, kOpReadBytesData = 47,
                  kOpSkipBytes = 67;

// A byte request one member served: the opcode, the offset its records start
// with and the size or buffer they end with.
struct Served {
  unsigned Opcode = 0;
  uint64_t Offset = 0;
  uint32_t Size = 0;
  bool operator==(const Served&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Served& s) {
  return out << "{" << s.Opcode << " at " << s.Offset << " size " << s.Size << "}";
}
using Journal = std::vector<Served>;

// The seeded bytes a data run holds, as every member seeds them.
Bytes seededStretch(uint64_t offset, uint64_t size) {
  return lodestar_test::seededBytesAt(offset, size_t(size), lodestar_test::kSeededObjectSeed);
}

Bytes routingRandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random());
  return out;
}

class TeamedReadRouting : public TeamedDataTest {
 protected:
  // Three members, member i's copy of "obj" seeded with fields and runs[i]
  // (none when empty), each journalling its byte requests.
  void startSeeded(const std::string& fields, const std::array<std::string, 3>& runs) {
    Team t{3};
    for (size_t i = 0; i < 3; ++i) {
      std::string text = fields;
      if (!runs[i].empty()) text += (text.empty() ? "" : ",") + ("runs=" + runs[i]);
      t.Extra[i] = seededObject("7", text);
      append(t.Extra[i], {"--journal", "42+43+46+47+67"});
    }
    ASSERT_NO_FATAL_FAILURE(startTeam(t));
  }
  // Member i's byte requests since the last look.
  Journal journal(size_t i) {
    Journal out;
    for (const std::string& line : team_.report(i)) {
      std::istringstream words(line);
      std::string journalWord, type, connectionWord, opcodeWord, recordsWord, hex;
      unsigned long long connection = 0;
      unsigned opcode = 0;
      if (!(words >> journalWord >> type >> connectionWord >> connection >> opcodeWord >> opcode >> recordsWord >>
            hex) ||
          journalWord != "journal" || type != "data")
        continue;
      Bytes records;
      for (size_t at = 0; at + 1 < hex.size(); at += 2)
        records.push_back(static_cast<uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
      if (records.size() < 12) {
        ADD_FAILURE() << "member " << i << ": " << line;
        continue;
      }
      Served s{opcode};
      for (size_t b = 0; b < 8; ++b) s.Offset = s.Offset << 8 | records[b];
      for (size_t b = records.size() - 4; b < records.size(); ++b) s.Size = s.Size << 8 | records[b];
      out.push_back(s);
    }
    return out;
  }
  void forgetJournals() {
    for (size_t i = 0; i < 3; ++i) {
      if (team_.running(i)) journal(i);
    }
  }
  void expectJournals(const std::array<Journal, 3>& expected) {
    for (size_t i = 0; i < 3; ++i) {
      if (team_.running(i)) {
        EXPECT_EQ(expected[i], journal(i)) << "member " << i;
      }
    }
  }

  ErrorNum seekToRead(uint32_t* agreed = nullptr) {
    uint32_t size = 0;
    const ErrorNum status = osCltTeamData_ObjectSeekToReadBytes(team(), credentials(), 0, kRoutingBuffer, &size);
    if (agreed) *agreed = size;
    return status;
  }
  // `wanted` bytes at offset; out holds what came back.
  ErrorNum readAt(uint64_t offset, uint32_t wanted, Bytes& out, bool& partial) {
    out.assign(wanted, 0);
    BufferType buffer{wanted, out.data()};
    uint64_t regionTime = 0;
    const ErrorNum status =
        osCltTeamData_ObjectReadBytes(team(), credentials(), offset, &partial, &buffer, wanted, &regionTime);
    out.resize(buffer.BufferSize);
    return status;
  }
  // [0, size) in random sizes up to the agreed buffer, each read from the
  // members the region map names.
  Bytes readAll(uint64_t size, uint32_t seed) {
    uint32_t agreed = 0;
    EXPECT_EQ(0, seekToRead(&agreed));
    std::mt19937 random(seed);
    Bytes back, part;
    while (agreed > 0 && back.size() < size) {
      const uint32_t wanted = uint32_t(std::min<uint64_t>(1 + random() % agreed, size - back.size()));
      bool partial = false;
      const ErrorNum status = readAt(back.size(), wanted, part, partial);
      EXPECT_EQ(0, status) << "at " << back.size();
      if (status != 0 || part.empty()) break;
      back.insert(back.end(), part.begin(), part.end());
    }
    return back;
  }
  // The lowest member holding offset 0, which serves it while all are online.
  size_t firstServer(uint64_t size) {
    std::vector<TeamedObjectRegionType> merged;
    EXPECT_EQ(0, regions(0, size, merged));
    if (merged.empty() || merged[0].TeamMemberHasDataBitmask == 0) {
      ADD_FAILURE() << "no member holds offset 0";
      return 0;
    }
    return size_t(std::countr_zero(merged[0].TeamMemberHasDataBitmask));
  }
};

// Three regions held by members 2, 0 and 2: read in that order, each from its
// holder, the other two members skipping it, into one contiguous buffer.
TEST_F(TeamedReadRouting, ThreeRegionsAreReadFromTheirHoldersInOrder) {
  const std::string d = "d" + std::to_string(kRun), h = "h" + std::to_string(kRun);
  ASSERT_NO_FATAL_FAILURE(startSeeded("duplication=0", {h + "+" + d + "+" + h, h + "+" + h + "+" + h,
                                                        d + "+" + h + "+" + d}));
  ASSERT_EQ(0, openData(0));
  forgetJournals();
  uint32_t agreed = 0;
  ASSERT_EQ(0, seekToRead(&agreed));
  ASSERT_GE(agreed, 3 * kRun);
  const Journal seek{{kOpSeekReadBytes, 0, kRoutingBuffer}};
  expectJournals({seek, seek, seek});
  // From inside the first region to inside the last.
  const uint64_t from = 1000, to = 3 * kRun - 1000;
  Bytes part;
  bool partial = true;
  ASSERT_EQ(0, readAt(from, uint32_t(to - from), part, partial));
  EXPECT_FALSE(partial);
  EXPECT_TRUE(part == seededStretch(from, to - from));
  const uint32_t first = uint32_t(kRun - from), last = uint32_t(to - 2 * kRun);
  expectJournals({Journal{{kOpSkipBytes, from, first}, {kOpReadBytesData, kRun, kRun}, {kOpSkipBytes, 2 * kRun, last}},
                  Journal{{kOpSkipBytes, from, first}, {kOpSkipBytes, kRun, kRun}, {kOpSkipBytes, 2 * kRun, last}},
                  Journal{{kOpReadBytesData, from, first}, {kOpSkipBytes, kRun, kRun},
                          {kOpReadBytesData, 2 * kRun, last}}});
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(0, team()->TransportErrors[i]) << "member " << i;

  // Member 1, which only skips, lost in the session: its skip fails the
  // read with its status, which stays in its slot of TransportErrors.
  team_.kill(1);
  const ErrorNum status = readAt(from, uint32_t(to - from), part, partial);
  EXPECT_NE(0, status);
  EXPECT_TRUE(part.empty());
  EXPECT_EQ(status, team()->TransportErrors[1]);
  EXPECT_EQ(0, team()->TransportErrors[0]);
  EXPECT_EQ(0, team()->TransportErrors[2]);
}

// A stretch no online member holds as data: a read starting there fails with
// -3112 and asks no member; one running into it returns the bytes before it
// as partial data; the stretch behind it reads from its holder.
TEST_F(TeamedReadRouting, HolesLeftByAMissingMember) {
  const std::string d = "d" + std::to_string(kRun), h = "h" + std::to_string(kRun);
  struct Case {
    const char* name;
    const char* fields;
    std::array<std::string, 3> runs;
    size_t killed;
    bool readHoles;
    size_t other;  // the survivor beside member 0
    size_t after;  // the survivor holding the stretch behind the hole
  } cases[] = {
      // Both survivors hold [64 KiB, 128 KiB) as a hole: only the killed member had it.
      {"duplication 1, a stretch only the missing member held", "duplication=1",
       {d + "+" + h + "+" + h, d + "+" + h + "+" + d, h + "+" + d + "+" + d}, 2, false, 1, 1},
      // One copy of each stretch: the missing member's first region is a hole.
      {"duplication 0, read holes allowed", "duplication=0", {d + "+" + h + "+" + h, h + "+" + d + "+" + h,
                                                              h + "+" + h + "+" + d}, 1, true, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(startSeeded(c.fields, c.runs));
    team_.kill(c.killed);
    options_.AllowDegradedOperation = true;
    options_.AllowReadHoles = c.readHoles;
    ASSERT_EQ(0, openData(0));
    ASSERT_TRUE(team()->DegradedMode);
    ASSERT_EQ(0, seekToRead());
    forgetJournals();
    Bytes part;
    bool partial = true;
    EXPECT_EQ(OSCLT_CLTERR_READ_HOLE, readAt(kRun, 1000, part, partial));
    EXPECT_TRUE(part.empty());
    expectJournals({});

    ASSERT_EQ(0, readAt(1000, uint32_t(2 * kRun), part, partial));
    EXPECT_TRUE(partial);
    EXPECT_TRUE(part == seededStretch(1000, kRun - 1000));
    std::array<Journal, 3> expected;
    expected[0] = {{kOpReadBytesData, 1000, uint32_t(kRun - 1000)}};
    expected[c.other] = {{kOpSkipBytes, 1000, uint32_t(kRun - 1000)}};
    expectJournals(expected);

    ASSERT_EQ(0, readAt(2 * kRun + 5, 1000, part, partial));
    EXPECT_FALSE(partial);
    EXPECT_TRUE(part == seededStretch(2 * kRun + 5, 1000));
    expected = {};
    expected[c.after] = {{kOpReadBytesData, 2 * kRun + 5, 1000}};
    expected[c.after == 0 ? c.other : 0] = {{kOpSkipBytes, 2 * kRun + 5, 1000}};
    expectJournals(expected);
    closeData();
    team_.stop();
  }
}

// An object that ends exactly where the cached region window (100 MiB from
// the offset first looked up) ends: the cached answer did not reach the end
// of the data, so the read goes on at the end, where the members hold no
// region at all. That is the end of the object: partial data, or -3208 at
// the first byte. Degraded, so that the long hole between needs no holder.
TEST_F(TeamedReadRouting, AReadToTheEndOfTheCachedWindowEndsWithPartialData) {
  constexpr uint64_t kWindow = 100ull << 20;
  const std::string runs = "d" + std::to_string(kRun) + "+h" + std::to_string(kWindow - 2 * kRun) + "+d" +
                           std::to_string(kRun);
  ASSERT_NO_FATAL_FAILURE(startSeeded("duplication=1", {runs, runs, runs}));
  team_.kill(2);
  options_.AllowDegradedOperation = true;
  ASSERT_EQ(0, openData(0));
  ASSERT_EQ(0, seekToRead());
  Bytes part;
  bool partial = true;
  ASSERT_EQ(0, readAt(0, 1000, part, partial));
  EXPECT_FALSE(partial);
  EXPECT_EQ(kWindow, team()->ExtentOfCachedRegions.Size);
  EXPECT_FALSE(team()->CachedRegionInfoHitEOD);

  ASSERT_EQ(0, readAt(kWindow - 1000, 2000, part, partial));
  EXPECT_TRUE(partial);
  EXPECT_TRUE(part == lodestar_test::seededBytesAt(kWindow - 1000, 1000, lodestar_test::kSeededObjectSeed));
  EXPECT_EQ(OSCLT_ERR_PAST_EXTENT, readAt(kWindow, 1000, part, partial));
  EXPECT_TRUE(part.empty());
}

// A fixed-block object of 4 KiB blocks held as [0, 4096) on member 0,
// [4096, 6096) on member 1 and [6096, 16384) on member 2: reads stop at the
// first region off the block grid.
TEST_F(TeamedReadRouting, FixedBlockReadsStopAtRegionsOffTheBlockGrid) {
  ASSERT_NO_FATAL_FAILURE(startSeeded("mode=fixed:4096", {"d4096+h12288", "h4096+d2000+h10288", "h6096+d10288"}));
  ASSERT_EQ(0, openData(0));
  ASSERT_EQ(0, seekToRead());
  struct Case {
    const char* name;
    uint64_t offset;
    uint32_t wanted;
    ErrorNum expected;
    uint32_t read;  // from member 0 before the failure
    const char* line;
    bool zeroBlock = false;
  } cases[] = {
      {"into a region of 2000 bytes", 0, 8192, OSCLT_ERR_FIXED_BLOCK_STORAGE_MODE_REQUIRES_BLOCK_ALIGNED_ACCESS, 4096,
       ""},
      {"in a region starting at 6096", 8192, 4096, OSCLT_ERR_FIXED_BLOCK_STORAGE_MODE_REQUIRES_BLOCK_ALIGNED_ACCESS, 0,
       ""},
      {"part of a block", 0, 1000, OSCLT_ERR_INTERNAL_ERROR, 0,
       "Remaining data in the section is not block aligned. amountToReadThisTime 1000 with block size 4096."},
      {"a block size of 0", 0, 4096, OSCLT_ERR_INTERNAL_ERROR, 0,
       "Block size passed as 0 with object fixed block size dedupe mode", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgetJournals();
    if (c.zeroBlock) team()->StorageMode.FixedBlockSizeUsed = 0;
    Bytes part;
    bool partial = true;
    EXPECT_EQ(c.expected, readAt(c.offset, c.wanted, part, partial));
    team()->StorageMode.FixedBlockSizeUsed = 4096;
    EXPECT_TRUE(part == seededStretch(0, c.read));
    std::array<Journal, 3> expected;
    if (c.read > 0) {
      expected[0] = {{kOpReadBytesData, 0, c.read}};
      expected[1] = expected[2] = {{kOpSkipBytes, 0, c.read}};
    }
    expectJournals(expected);
    if (*c.line) {
      EXPECT_TRUE(logHas(c.line));
    }
  }
}

// The byte write of the teaming layer goes to the initial member alone (the
// public high-bandwidth write is refused on a teamed session); read back,
// the bytes come from that member.
TEST_F(TeamedReadRouting, ByteWritesReachTheInitialMemberOnly) {
  const std::string run = "h" + std::to_string(kRun);
  ASSERT_NO_FATAL_FAILURE(startSeeded("", {run, run, "d" + std::to_string(kRun)}));
  ASSERT_EQ(0, openData(1));
  ASSERT_EQ(1, team()->InitialTeamMemberIndex);
  forgetJournals();
  EXPECT_EQ(OSCLT_ERR_DATA_SESSION_MODE_NOT_SUPPORTED_FOR_OBJECT_STORAGE_MODE,
            osCltData_SeekToWriteBytes(&data_, 0, false, false, kRoutingBuffer));
  expectJournals({});

  uint32_t agreed = 0;
  ASSERT_EQ(0, osCltTeamData_ObjectSeekToWriteBytes(team(), credentials(), 0, false, kRoutingBuffer, &agreed));
  ASSERT_GE(agreed, 40000u);
  Bytes written = routingRandomBytes(40000, 31);
  BufferType buffer{uint32_t(written.size()), written.data()};
  ASSERT_EQ(0, osCltTeamData_ObjectWriteBytes(team(), credentials(), 1000, &buffer, uint32_t(written.size())));
  expectJournals({Journal{}, Journal{{kOpSeekWriteBytes, 0, kRoutingBuffer}, {kOpWriteBytesData, 1000, 40000}},
                  Journal{}});

  // Members 1 and 2 now both hold [1000, 41000): the lower one serves it.
  ASSERT_EQ(0, seekToRead());
  forgetJournals();
  Bytes part;
  bool partial = true;
  ASSERT_EQ(0, readAt(1000, 40000, part, partial));
  EXPECT_TRUE(part == written);
  expectJournals({Journal{{kOpSkipBytes, 1000, 40000}}, Journal{{kOpReadBytesData, 1000, 40000}},
                  Journal{{kOpSkipBytes, 1000, 40000}}});
}

// With a copy of every stretch, losing the member that served the start of
// the object, before the read or in the middle of a later write, leaves a
// degraded session that reads back from the survivors all the last
// successful flush reported.
TEST_F(TeamedReadRouting, TheSurvivorsOfALostMemberReadBackWhatWasFlushed) {
  const Bytes data = routingRandomBytes(kRoutingBuffer + 333, 32);
  const Bytes more = routingRandomBytes(2 * kRoutingBuffer, 33);
  for (const bool midWrite : {false, true}) {
    SCOPED_TRACE(midWrite ? "killed mid-write" : "killed before the read");
    ASSERT_NO_FATAL_FAILURE(startSeeded("duplication=1", {}));
    ASSERT_EQ(0, openData(0));
    ASSERT_EQ(0, osCltData_SeekToWriteBytes(&data_, 0, true, true, kRoutingBuffer));
    uint64_t flushed = 0;
    ASSERT_EQ(0, writeAfterSeek(data, &flushed));
    ASSERT_EQ(data.size(), flushed);
    const size_t lost = firstServer(flushed);
    if (midWrite) {
      ErrorNum status = 0;
      for (size_t done = 0; status == 0 && done < more.size(); done += kRoutingBuffer) {
        BufferType buffer{kRoutingBuffer, const_cast<uint8_t*>(more.data() + done)};
        status = osCltData_WriteBytes(&data_, &buffer);
        if (done == 0) team_.kill(lost);
      }
      if (status == 0) {
        uint64_t size = 0, stored = 0;
        JobStatisticsType job{};
        ClientPipelineStatisticsType pipeline{};
        status = osCltData_Flush(&data_, &size, &stored, &job, &pipeline);
      }
      EXPECT_NE(0, status) << "the write went on without member " << lost;
    }
    closeData();
    if (!midWrite) team_.kill(lost);

    options_.AllowDegradedOperation = true;
    ASSERT_EQ(0, openData(lost == 0 ? 1 : 0));
    ASSERT_TRUE(team()->DegradedMode);
    EXPECT_EQ(nullptr, team()->Transports[lost]);
    // Killed mid-write, the survivors may already have stored sections of the
    // failed write past the flush (a stored section is part of the object);
    // what the flush reported reads back either way.
    if (midWrite)
      EXPECT_GE(object_->DataSize, flushed);
    else
      EXPECT_EQ(flushed, object_->DataSize);
    EXPECT_TRUE(readAll(flushed, 34) == data) << "lost member " << lost;
    closeData();
    team_.stop();
  }
}

}  // namespace
}  // namespace lodestar_team_test
