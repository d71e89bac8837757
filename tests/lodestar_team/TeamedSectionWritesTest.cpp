// Teamed section writes over member processes: the seek's refusals and its
// agreement, sections stored on DataSegmentDuplication + 1 members through
// the public low-bandwidth write, a rewrite that adds no chunk bytes, the
// hash file, the flush's size check and the quota check of a bid.
#include <bit>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "TeamedDataFixture.h"
#include "mod_data/DataWriteBytes.h"

namespace lodestar_team_test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSection = 1u << 20;
constexpr uint8_t kOpObjectFlush = 48;

// `blocks` blocks of 1 MiB of random bytes; with `repeats` every other block
// is the block before it again.
Bytes stream(size_t blocks, uint32_t seed, bool repeats) {
  std::mt19937 random(seed);
  Bytes out(blocks * kSection);
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t* block = out.data() + b * kSection;
    if (repeats && b % 2 == 1) {
      std::memcpy(block, block - kSection, kSection);
      continue;
    }
    for (size_t i = 0; i < kSection; i += 4) {
      const uint32_t word = random();
      std::memcpy(block + i, &word, 4);
    }
  }
  return out;
}

// Every member holds an empty copy of "obj" with the given duplication, and
// takes its own further arguments.
Team emptyObject(unsigned duplication, const std::map<size_t, std::vector<std::string>>& extra = {}) {
  Team t{3};
  for (size_t i = 0; i < 3; ++i) {
    t.Extra[i] = seededObject("7", "duplication=" + std::to_string(duplication));
    if (auto e = extra.find(i); e != extra.end()) append(t.Extra[i], e->second);
  }
  return t;
}

class TeamedSectionWritesTest : public TeamedDataTest {
 protected:
  struct Agreed {
    uint32_t section = 0, manifest = 0, chunkData = 0;
    uint16_t overlapping = 0;
  };
  // The teaming layer's seek, asking for 1 MiB sections.
  ErrorNum seek(uint16_t overlapping = 1, Agreed* agreed = nullptr) {
    Agreed a;
    const ErrorNum status = osCltTeamData_ObjectSeekToWriteSections(
        team(), credentials(), 0, true, false, kSection, 65536, kSection + 65536, overlapping, &a.section, &a.manifest,
        &a.chunkData, &a.overlapping);
    if (agreed) *agreed = a;
    return status;
  }
  // The whole buffer through the public low-bandwidth write from offset 0,
  // then a flush; the first failure is returned.
  ErrorNum write(const Bytes& data, uint64_t* flushedSize = nullptr) {
    const ErrorNum status = osCltData_SeekToWriteBytes(&data_, 0, true, true, kSection);
    return status != 0 ? status : writeAfterSeek(data, flushedSize);
  }
  // The bytes of member i's chunk index, from its report.
  uint64_t chunkBytes(size_t i) {
    for (const std::string& line : team_.report(i)) {
      unsigned long long count = 0, bytes = 0;
      if (std::sscanf(line.c_str(), "chunks team count %llu bytes %llu", &count, &bytes) == 2) return bytes;
    }
    ADD_FAILURE() << "member " << i << " reported no chunks line";
    return 0;
  }
  // 1 MiB written through a new team holding "obj" with duplication 1, the
  // session logging at level; then the client's log. The log file outlives
  // the team: it holds the lines of earlier calls too.
  void writeOneMiBLoggingAt(uint32_t level, std::string* log) {
    logLevel_ = level;
    ASSERT_NO_FATAL_FAILURE(startTeam(emptyObject(1)));
    ASSERT_EQ(0, openData(0));
    ASSERT_EQ(0, write(stream(1, 13, false)));
    ASSERT_EQ(0, closeData());
    *log = logText();
    team_.stop();
  }
  static size_t occurrences(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  // Every region of [0, size) held as data by duplication + 1 members and as
  // a hole by the others.
  void expectCopies(uint64_t size, unsigned duplication) {
    std::vector<TeamedObjectRegionType> merged;
    ASSERT_EQ(0, regions(0, size, merged));
    uint64_t covered = 0;
    for (const TeamedObjectRegionType& r : merged) {
      SCOPED_TRACE(r.TeamedObjectOffset);
      EXPECT_EQ(covered, r.TeamedObjectOffset);
      EXPECT_EQ(duplication + 1, static_cast<unsigned>(std::popcount(r.TeamMemberHasDataBitmask)));
      EXPECT_EQ(0x7u & ~r.TeamMemberHasDataBitmask, r.TeamMemberHasHoleBitmask);
      covered += r.Size;
    }
    EXPECT_EQ(size, covered);
  }
};

TEST_F(TeamedSectionWritesTest, TheSeekRefusesATeamThatCannotHoldTheCopies) {
  {
    SCOPED_TRACE("degraded");
    ASSERT_NO_FATAL_FAILURE(startTeam(emptyObject(1)));
    team_.kill(2);
    options_.AllowDegradedOperation = true;
    ASSERT_EQ(0, openData(0));
    ASSERT_TRUE(team()->DegradedMode);
    EXPECT_EQ(OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_DEGRADED_MODE, seek());
    EXPECT_TRUE(logHas("Some of the members are offline at the moment."));
    EXPECT_EQ(nullptr, team()->pBidContext);
    closeData();
    team_.stop();
    options_.AllowDegradedOperation = false;
  }
  const struct {
    TeamMemberBitMask restriction;
    ErrorNum expected;
  } cases[] = {{0x1, OSCLT_CLTERR_INSUFFICIENT_REDUNDANCY}, {0x5, 0}, {0, 0}};
  ASSERT_NO_FATAL_FAILURE(startTeam(emptyObject(1)));
  ASSERT_EQ(0, openData(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.restriction);
    team()->TeamingPolicy.RoutingProperties.RestrictToTeamMemberBitMask = c.restriction;
    EXPECT_EQ(c.expected, seek());
  }
  EXPECT_TRUE(logHas("Not enough members to satisfy objects redundancy requirements."));
  EXPECT_TRUE(logHas("numTeamMembers 1 < SegmentDuplication+1 2"));
}

TEST_F(TeamedSectionWritesTest, TheMembersMustAgreeTheSizes) {
  ASSERT_NO_FATAL_FAILURE(startTeam(emptyObject(0)));
  ASSERT_EQ(0, openData(0));
  Agreed agreed;
  ASSERT_EQ(0, seek(4, &agreed));
  EXPECT_EQ(kSection, agreed.section);
  EXPECT_EQ(65536u, agreed.manifest);
  EXPECT_EQ(4u, agreed.overlapping);
  EXPECT_EQ(4u, team()->MaximumOverlappingSectionTransactions);
  EXPECT_EQ(osCltData_GetMaximumSectionChunks(kSection + 65536, 65536), team()->MaximumSectionChunks);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(65536u, team()->ManifestBuffers[i].BufferSize) << i;
  EXPECT_EQ(kSection + 65536, team()->ChunkDataBuffers[0].BufferSize);
  EXPECT_EQ(nullptr, team()->ChunkDataBuffers[1].pBufferLocation) << "one copy, one chunk-data buffer";
  ASSERT_NE(nullptr, team()->pBidContext);
  closeData();
  team_.stop();

  ASSERT_NO_FATAL_FAILURE(startTeam(emptyObject(0, {{1, {"--max-write-section", "524288"}}})));
  ASSERT_EQ(0, openData(0));
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, seek());
  EXPECT_TRUE(logHas("First team member had agreedSectionSize = 1048576, agreedMaximumManifestDataSize = 65536, "
                     "agreedMaximumChunkDataSize = 1114112, agreedMaximumOverlappingSectionTransactions = 1, but "
                     "team member 1 has agreedSectionSize = 524288,"));
}

// The context keeps four winner slots and flag arrays: a member agreeing to
// more open transactions than that is refused, naming it.
TEST_F(TeamedSectionWritesTest, AMemberAgreeingMoreThanFourOverlappingTransactionsFailsTheSeek) {
  ASSERT_NO_FATAL_FAILURE(startTeam(emptyObject(0, {{2, {"--max-overlapping-sections", "8"}}})));
  ASSERT_EQ(0, openData(0));
  EXPECT_EQ(0, seek(4));
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, seek(8));
  EXPECT_TRUE(logHas("Team member 2 agreed 8 overlapping section transactions, but this client serves 1 to 4."));
}

TEST_F(TeamedSectionWritesTest, EachSectionIsStoredOnDuplicationPlusOneMembers) {
  const Bytes data = stream(6, 11, true);
  for (unsigned duplication : {0u, 1u}) {
    SCOPED_TRACE(duplication);
    setString(options_.HashFilePathname, dir_ + "/hashes");
    ASSERT_NO_FATAL_FAILURE(startTeam(emptyObject(duplication)));
    ASSERT_EQ(0, openData(0));
    uint64_t size = 0;
    ASSERT_EQ(0, write(data, &size));
    EXPECT_EQ(data.size(), size);
    ASSERT_NO_FATAL_FAILURE(expectCopies(size, duplication));
    EXPECT_EQ(duplication + 1, static_cast<unsigned>(std::popcount(team()->BidWinnerBitmasks[0])));
    ASSERT_EQ(0, closeData());

    // One line per chunk, in order: offset, size and SHA-1 of its bytes.
    std::ifstream hashes(dir_ + "/hashes");
    std::string line;
    uint64_t offset = 0;
    size_t lines = 0;
    while (std::getline(hashes, line)) {
      long at = 0;
      int chunk = 0;
      char hash[41] = {};
      ASSERT_EQ(3, std::sscanf(line.c_str(), "%ld,%d,%40s", &at, &chunk, hash)) << line;
      ASSERT_EQ(offset, static_cast<uint64_t>(at));
      ASSERT_LE(offset + chunk, data.size());
      EXPECT_EQ(upperHexSha1(data.data() + offset, chunk), hash) << line;
      offset += chunk;
      ++lines;
    }
    EXPECT_EQ(data.size(), offset);
    EXPECT_GT(lines, data.size() / 10619);
    team_.stop();
  }
}

TEST_F(TeamedSectionWritesTest, WritingTheSameBytesAgainAddsNoChunkBytes) {
  const Bytes data = stream(4, 12, false);
  ASSERT_NO_FATAL_FAILURE(startTeam(emptyObject(1)));
  ASSERT_EQ(0, openData(0));
  ASSERT_EQ(0, write(data));
  std::vector<TeamedObjectRegionType> first;
  ASSERT_EQ(0, regions(0, data.size(), first));
  uint64_t before[3], total = 0;
  for (size_t i = 0; i < 3; ++i) total += before[i] = chunkBytes(i);
  EXPECT_EQ(2 * data.size(), total) << "random bytes, two copies";

  uint64_t size = 0;
  ASSERT_EQ(0, write(data, &size));
  EXPECT_EQ(data.size(), size);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(before[i], chunkBytes(i)) << "member " << i;
  ASSERT_NO_FATAL_FAILURE(expectCopies(size, 1));
  std::vector<TeamedObjectRegionType> second;
  ASSERT_EQ(0, regions(0, data.size(), second));
  ASSERT_EQ(first.size(), second.size());
  for (size_t r = 0; r < first.size(); ++r) {
    EXPECT_EQ(first[r].TeamMemberHasDataBitmask, second[r].TeamMemberHasDataBitmask) << "the holders win the bids";
  }
}

// The records of the chunk data each winner is sent are logged at EXTENDED
// DEBUG only.
TEST_F(TeamedSectionWritesTest, EachStoredChunkRecordIsLoggedAtExtendedDebug) {
  const std::string line = "Chunk = 0, Hash = ";
  const std::string fields = ", CompressedSize = [";
  // DEBUG first: the log file outlives the team.
  for (uint32_t level : {OSCLT_LOG_LEVEL_DEBUG, OSCLT_LOG_LEVEL_EXTENDED_DEBUG}) {
    SCOPED_TRACE(level);
    std::string log;
    ASSERT_NO_FATAL_FAILURE(writeOneMiBLoggingAt(level, &log));
    const size_t records = occurrences(log, fields);
    if (level == OSCLT_LOG_LEVEL_EXTENDED_DEBUG) {
      EXPECT_NE(std::string::npos, log.find(line));
      EXPECT_NE(std::string::npos, log.find("], Algo = "));
      EXPECT_GT(records, 2 * kSection / 10619) << "every chunk, on both winners";
    } else {
      EXPECT_EQ(0u, records);
    }
  }
}

// What each winner is sent of a section is traced: a session logging at
// TRACE shows it, one at INFO does not.
TEST_F(TeamedSectionWritesTest, EachStoredSectionIsLoggedAtTrace) {
  const std::string line = ", newChunkDataCount = ";
  // INFO first: the log file outlives the team.
  for (uint32_t level : {OSCLT_LOG_LEVEL_INFO, OSCLT_LOG_LEVEL_TRACE}) {
    SCOPED_TRACE(level);
    std::string log;
    ASSERT_NO_FATAL_FAILURE(writeOneMiBLoggingAt(level, &log));
    if (level == OSCLT_LOG_LEVEL_TRACE)
      EXPECT_GE(occurrences(log, line), 2u) << "a line for each winner";
    else
      EXPECT_EQ(0u, occurrences(log, line));
  }
}

TEST_F(TeamedSectionWritesTest, MembersFlushingToDifferentSizesFailTheFlush) {
  ASSERT_NO_FATAL_FAILURE(startTeam(emptyObject(0, {{2, fault(kOpObjectFlush, "flush-other-size")}})));
  ASSERT_EQ(0, openData(0));
  const Bytes data = stream(1, 13, false);
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, write(data));
  EXPECT_TRUE(logHas("First team member had object size = 1048576 but team member 2 has object size = 1048577."));
}

// Merged user data stored: each member's bids report 1000 bytes on top of
// its empty store, 3000 in all.
TEST_F(TeamedSectionWritesTest, ABidAboveTheQuotaFailsTheWrite) {
  const struct {
    uint64_t limit;
    ErrorNum expected;
  } cases[] = {{3000, 0}, {2999, OSCLT_ERR_INSUFFICIENT_SPACE}, {0, 0}};
  const Bytes data = stream(1, 14, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    std::map<size_t, std::vector<std::string>> extra;
    for (size_t i = 0; i < 3; ++i) extra[i] = {"--bid-space", "stored=1000"};
    ASSERT_NO_FATAL_FAILURE(startTeam(emptyObject(0, extra)));
    ASSERT_EQ(0, openData(0));
    team()->QuotaPolicy.UserDataSizeLimit = c.limit;
    EXPECT_EQ(c.expected, write(data));
    if (c.expected != 0) {
      EXPECT_TRUE(logHas("Disk quota failure, mergedBidSpaceStatistics.ObjectStoreUserDataStored = 3000 but "
                         "QuotaPolicy.UserDataSizeLimit = 2999."));
    }
    closeData();
    team_.stop();
  }
}

// A member that agreed a larger manifest than its buffer holds: the match
// stops before copying the section manifest into that buffer.
TEST_F(TeamedSectionWritesTest, ASectionManifestLargerThanAWinnersBufferFailsTheMatch) {
  ASSERT_NO_FATAL_FAILURE(startTeam(emptyObject(2)));
  ASSERT_EQ(0, openData(0));
  ASSERT_EQ(0, osCltData_SeekToWriteBytes(&data_, 0, true, true, kSection));
  BufferType& member1 = team()->ManifestBuffers[1];
  std::free(member1.pBufferLocation);
  member1 = {2048, std::malloc(2048)};
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, writeAfterSeek(stream(1, 15, false)));
  EXPECT_TRUE(logHas("does not fit the 2048-byte manifest buffer of team member 1."));
}

// The flag rows of a transaction hold MaximumSectionChunks flags per copy: a
// section with more chunks is refused before any row is marked.
TEST_F(TeamedSectionWritesTest, ASectionWithMoreChunksThanTheFlagRowsHoldFailsTheMatch) {
  ASSERT_NO_FATAL_FAILURE(startTeam(emptyObject(1)));
  ASSERT_EQ(0, openData(0));
  ASSERT_EQ(0, osCltData_SeekToWriteBytes(&data_, 0, true, true, kSection));
  team()->MaximumSectionChunks = 10;
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, writeAfterSeek(stream(1, 16, false)));
  EXPECT_TRUE(logHas("chunks but the agreed sizes hold at most 10."));
}

}  // namespace
}  // namespace lodestar_team_test
