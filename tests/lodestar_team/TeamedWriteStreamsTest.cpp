// Teamed section writes over three member processes, through the public
// data interface: a stream with repeated blocks written by section writes
// and by the low-bandwidth write lands on DataSegmentDuplication + 1
// members per section and nowhere else, a second write adds no chunk, and
// the bids, member failures and quota refusals come out as the client
// tells them.
//
// The stream is LODESTAR_TEAM_STREAM_MIB MiB (a multiple of 8; 64 by
// default, so that the sanitizer builds stay quick on two cores; 256 gives
// the full-size run).
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "SectionWriter.h"
#include "TeamedDataFixture.h"
#include "TeamedStreams.h"
#include "mod_data/DataWriteBytes.h"
#include "support/child_process.h"

namespace lodestar_team_test {
namespace {

using lodestar_team_copy::WriteResult;

constexpr uint32_t kSection = 8 * kMiB;
constexpr uint64_t kAllMembers = 0x7;

size_t streamMiB() {
  const char* text = std::getenv("LODESTAR_TEAM_STREAM_MIB");
  const size_t mib = text ? std::strtoul(text, nullptr, 10) : 64;
  return mib >= 8 && mib % 8 == 0 ? mib : 64;
}

enum class Path { Sections, LowBandwidth };

struct WriteCase {
  uint64_t Duplication;
  Path Via;
};

std::string caseName(const ::testing::TestParamInfo<WriteCase>& info) {
  return std::string(info.param.Via == Path::Sections ? "Sections" : "LowBandwidth") + "Duplication" +
         std::to_string(info.param.Duplication);
}

class TeamedWrites : public TeamedDataTest {
 protected:
  // Three members, each holding its copy of "obj" with the duplication.
  void startMembers(uint64_t duplication, const std::map<size_t, std::vector<std::string>>& extra = {},
                    const std::string& storeFields = "") {
    Team t{3};
    for (size_t i = 0; i < 3; ++i) {
      t.Extra[i] = seededObject("7", "duplication=" + std::to_string(duplication));
      if (auto more = extra.find(i); more != extra.end()) append(t.Extra[i], more->second);
      if (!storeFields.empty()) t.SeedExtra[i] = storeFields;
    }
    ASSERT_NO_FATAL_FAILURE(startTeam(t));
  }

  WriteResult write(Path via, Bytes& data, size_t size, uint64_t offset, bool truncate,
                    const std::function<void(size_t)>& beforeMatch = nullptr) {
    if (via == Path::Sections)
      return lodestar_team_copy::writeSections(&data_, data.data() + offset, size, offset, truncate, kSection,
                                               beforeMatch);
    return lodestar_team_copy::writeLowBandwidth(&data_, data.data() + offset, size, offset, truncate, kSection);
  }
  ErrorNum flush(uint64_t& size) {
    uint64_t stored = 0;
    JobStatisticsType job{};
    ClientPipelineStatisticsType pipeline{};
    return osCltData_Flush(&data_, &size, &stored, &job, &pipeline);
  }

  // The merged region map of [0, size), every page of it.
  std::vector<TeamedObjectRegionType> regionMap(uint64_t size) {
    std::vector<TeamedObjectRegionType> all;
    for (uint64_t at = 0; at < size;) {
      std::vector<TeamedObjectRegionType> page(1024);
      const ObjectExtent extent{at, size - at};
      const KeyType blank{};
      bool partial = false, partialResults = false;
      ObjectExtent actual{};
      uint32_t count = 0;
      uint64_t elapsed = 0;
      const ErrorNum status =
          osCltTeamData_TeamedObjectGetExtentRegions(team(), credentials(), &extent, 1024, &blank, &partial,
                                                     &partialResults, &actual, &count, page.data(), &elapsed);
      EXPECT_EQ(0, status);
      if (status != 0 || count == 0) break;
      all.insert(all.end(), page.begin(), page.begin() + count);
      at = page[count - 1].TeamedObjectOffset + page[count - 1].Size;
    }
    return all;
  }
  // Every byte of [0, size) on exactly copies members, a hole on the others.
  void expectCopies(const std::vector<TeamedObjectRegionType>& map, uint64_t size, uint64_t members,
                    int copies) {
    uint64_t next = 0;
    for (const auto& r : map) {
      SCOPED_TRACE("region at " + std::to_string(r.TeamedObjectOffset));
      EXPECT_EQ(next, r.TeamedObjectOffset);
      EXPECT_EQ(copies, std::popcount(r.TeamMemberHasDataBitmask));
      EXPECT_EQ(members & ~r.TeamMemberHasDataBitmask, r.TeamMemberHasHoleBitmask);
      next = r.TeamedObjectOffset + r.Size;
    }
    EXPECT_EQ(size, next);
  }

  // The object's bytes as the members hold them: each region read from the
  // lowest member holding it, through the teamed byte reads.
  Bytes readBack(uint64_t size) {
    uint32_t agreed = 0;
    EXPECT_EQ(0, osCltTeamData_ObjectSeekToReadBytes(team(), credentials(), 0, kSection, &agreed));
    Bytes out(size);
    for (uint64_t at = 0; agreed > 0 && at < size;) {
      const uint32_t wanted = uint32_t(std::min<uint64_t>(agreed, size - at));
      BufferType buffer{wanted, &out[at]};
      bool partial = false;
      uint64_t regionTime = 0;
      const ErrorNum status =
          osCltTeamData_ObjectReadBytes(team(), credentials(), at, &partial, &buffer, wanted, &regionTime);
      EXPECT_EQ(0, status) << "at " << at;
      if (status != 0 || buffer.BufferSize == 0) break;
      at += buffer.BufferSize;
    }
    return out;
  }

  // The chunk bytes member i's store holds, from its report.
  uint64_t chunkBytes(size_t i) {
    for (const std::string& line : team_.report(i)) {
      unsigned long long count = 0, bytes = 0;
      if (std::sscanf(line.c_str(), "chunks team count %llu bytes %llu", &count, &bytes) == 2) return bytes;
    }
    ADD_FAILURE() << "member " << i << " reported no chunk line";
    return 0;
  }

  std::string hashFile() const { return dir_ + "/hashes.txt"; }
  // Hash lines written by the session: offset, size and SHA-1 of each
  // chunk of data, in order from 0 without a gap; the bytes they cover.
  uint64_t expectHashLines(const Bytes& data) {
    std::ifstream in(hashFile());
    uint64_t next = 0;
    size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
      long offset = 0;
      int size = 0;
      char hash[64] = {};
      if (std::sscanf(line.c_str(), "%ld,%d,%40s", &offset, &size, hash) != 3 || uint64_t(offset) != next ||
          size <= 0 || next + size > data.size()) {
        ADD_FAILURE() << "line " << lines << ": " << line;
        return next;
      }
      EXPECT_EQ(upperHexSha1(&data[offset], size), hash) << "line " << lines;
      EXPECT_EQ(line, std::to_string(offset) + "," + std::to_string(size) + "," + hash);
      next += size;
    }
    EXPECT_GT(lines, 0u);
    return next;
  }
};

class StreamWrites : public TeamedWrites, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(StreamWrites, EachSectionOnDuplicationPlusOneMembersAndTheSecondWriteAddsNoChunk) {
  const WriteCase c = GetParam();
  const size_t mib = streamMiB();
  Bytes data = stream(mib, 11);
  ASSERT_NO_FATAL_FAILURE(startMembers(c.Duplication));
  setString(options_.HashFilePathname, hashFile());
  ASSERT_EQ(0, openData(0));
  ASSERT_EQ(c.Duplication, team()->DataSegmentDuplication);

  const WriteResult first = write(c.Via, data, data.size(), 0, true);
  ASSERT_EQ(0, first.Status) << first.FailedCall;
  uint64_t size = 0;
  ASSERT_EQ(0, flush(size));
  EXPECT_EQ(data.size(), size);
  const std::vector<TeamedObjectRegionType> placed = regionMap(size);
  expectCopies(placed, size, kAllMembers, int(c.Duplication) + 1);
  EXPECT_EQ(data.size(), expectHashLines(data));
  EXPECT_TRUE(readBack(size) == data) << "the members' data do not rebuild the stream";
  uint64_t held[3];
  for (size_t i = 0; i < 3; ++i) held[i] = chunkBytes(i);
  // Half the stream repeats: each copy of the unique half is held once.
  // Section writes cut on the block grid; the chunker's cuts around a
  // repeated block make up to two chunks of it new.
  const uint64_t unique = data.size() / 2, total = held[0] + held[1] + held[2];
  if (c.Via == Path::Sections) {
    EXPECT_EQ((c.Duplication + 1) * unique, total);
  } else {
    EXPECT_LE((c.Duplication + 1) * unique, total);
    EXPECT_GE((c.Duplication + 1) * (unique + mib * 2 * OSCLTDATA_MAXIMUM_CHUNK_SIZE), total);
  }

  // Again: the bids go to the members that hold the chunks, which store nothing new.
  const WriteResult second = write(c.Via, data, data.size(), 0, false);
  ASSERT_EQ(0, second.Status) << second.FailedCall;
  ASSERT_EQ(0, flush(size));
  EXPECT_EQ(data.size(), size);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(held[i], chunkBytes(i)) << "member " << i;
  const std::vector<TeamedObjectRegionType> again = regionMap(size);
  expectCopies(again, size, kAllMembers, int(c.Duplication) + 1);
  ASSERT_EQ(placed.size(), again.size());
  for (size_t r = 0; r < placed.size(); ++r)
    EXPECT_EQ(placed[r].TeamMemberHasDataBitmask, again[r].TeamMemberHasDataBitmask) << "region " << r;
  ASSERT_EQ(0, closeData());
}

INSTANTIATE_TEST_SUITE_P(TeamedWrites, StreamWrites,
                         ::testing::Values(WriteCase{0, Path::Sections}, WriteCase{1, Path::Sections},
                                           WriteCase{0, Path::LowBandwidth}, WriteCase{1, Path::LowBandwidth}),
                         caseName);

// A member killed mid-write fails the match or store with its own status;
// the survivors hold everything the last flush reported.
TEST_F(TeamedWrites, AMemberKilledMidWriteFailsWithItsStatusAndTheFlushedPartSurvives) {
  Bytes data = stream(48, 12);
  ASSERT_NO_FATAL_FAILURE(startMembers(1));
  ASSERT_EQ(0, openData(0));
  const size_t flushed = 24 * kMiB;
  ASSERT_EQ(0, write(Path::Sections, data, flushed, 0, true).Status);
  uint64_t size = 0;
  ASSERT_EQ(0, flush(size));
  ASSERT_EQ(flushed, size);
  const WriteResult failed = write(Path::Sections, data, data.size() - flushed, flushed, false, [&](size_t section) {
    if (section == 1) team_.kill(2);
  });
  EXPECT_NE(0, failed.Status);
  EXPECT_TRUE(failed.FailedCall.rfind("match", 0) == 0 || failed.FailedCall.rfind("store", 0) == 0)
      << failed.FailedCall;
  EXPECT_EQ(failed.Status, team()->TransportErrors[2]);
  EXPECT_EQ(0, team()->TransportErrors[0]);
  EXPECT_EQ(0, team()->TransportErrors[1]);
  closeData();

  // The survivors, in degraded mode: every flushed byte is on one of them.
  options_.AllowDegradedOperation = true;
  ASSERT_EQ(0, openData(0));
  ASSERT_TRUE(team()->DegradedMode);
  uint64_t covered = 0;
  for (const auto& r : regionMap(flushed)) {
    if (r.TeamedObjectOffset >= flushed) break;
    EXPECT_NE(0u, r.TeamMemberHasDataBitmask & 0x3) << "region at " << r.TeamedObjectOffset;
    covered = r.TeamedObjectOffset + r.Size;
  }
  EXPECT_LE(flushed, covered);
}

// A member that agrees a smaller section than the others fails the seek.
TEST_F(TeamedWrites, MembersAgreeingDifferentSectionSizesFailTheSeek) {
  ASSERT_NO_FATAL_FAILURE(startMembers(0, {{1, {"--max-write-section", std::to_string(6 * kMiB)}}}));
  ASSERT_EQ(0, openData(0));
  Bytes data = stream(8, 13);
  const WriteResult result = write(Path::Sections, data, data.size(), 0, true);
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, result.Status);
  EXPECT_EQ(0u, result.FailedCall.rfind("seek to write sections", 0)) << result.FailedCall;
  EXPECT_TRUE(logHas("but team member 1 has agreedSectionSize = " + std::to_string(6 * kMiB)));
}

// Fresh data: no member holds a key chunk, so no bid reaches the winner
// threshold and the sticky set takes the section.
TEST_F(TeamedWrites, ABidNobodyWinsGoesToTheStickySet) {
  ASSERT_NO_FATAL_FAILURE(startMembers(1));
  logLevel_ = OSCLT_LOG_LEVEL_DEBUG;
  ASSERT_EQ(0, openData(0));
  Bytes data = stream(16, 14);
  const WriteResult result = write(Path::Sections, data, data.size(), 0, true);
  ASSERT_EQ(0, result.Status) << result.FailedCall;
  uint64_t size = 0;
  ASSERT_EQ(0, flush(size));
  EXPECT_EQ(data.size(), size);
  EXPECT_TRUE(logHas("BidWin_Under"));
  expectCopies(regionMap(size), size, kAllMembers, 2);
}

// The merged user data stored of the bidders against the store's quota:
// the bid of a fresh seek counts what the first write stored on its two
// copies beside what each member is set to report.
TEST_F(TeamedWrites, MergedSpaceAboveTheQuotaFailsTheMatchAndKeepsTheFlushedData) {
  const uint64_t extra[3] = {1000, 2000, 3000};
  const size_t flushed = 16 * kMiB;
  const uint64_t merged = extra[0] + extra[1] + extra[2] + 2 * flushed;
  struct Case {
    const char* name;
    uint64_t quota;
    ErrorNum expected;
  } cases[] = {{"at the quota", merged, 0}, {"one byte above", merged - 1, OSCLT_ERR_INSUFFICIENT_SPACE}};
  Bytes data = stream(32, 15);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<size_t, std::vector<std::string>> space;
    for (size_t i = 0; i < 3; ++i) space[i] = {"--bid-space", "stored=" + std::to_string(extra[i])};
    ASSERT_NO_FATAL_FAILURE(startMembers(1, space, "quota=" + std::to_string(c.quota)));
    ASSERT_EQ(0, openData(0));
    ASSERT_EQ(0, write(Path::Sections, data, flushed, 0, true).Status);
    uint64_t size = 0;
    ASSERT_EQ(0, flush(size));
    const WriteResult more = write(Path::Sections, data, data.size() - flushed, flushed, false);
    EXPECT_EQ(c.expected, more.Status) << more.FailedCall;
    if (c.expected == 0) {
      ASSERT_EQ(0, flush(size));
      EXPECT_EQ(data.size(), size);
    } else {
      EXPECT_EQ(0u, more.FailedCall.rfind("match at " + std::to_string(flushed), 0)) << more.FailedCall;
      EXPECT_TRUE(logHas("Disk quota failure, mergedBidSpaceStatistics.ObjectStoreUserDataStored = " +
                         std::to_string(merged) + " but QuotaPolicy.UserDataSizeLimit = " + std::to_string(c.quota) +
                         "."));
      // The session is in error: nothing more goes through it.
      EXPECT_NE(0, flush(size));
    }
    closeData();
    // What the last flush committed is on every member as it was.
    ASSERT_EQ(0, openData(0));
    const uint64_t expected = c.expected == 0 ? data.size() : flushed;
    EXPECT_EQ(expected, object_->DataSize);
    expectCopies(regionMap(expected), expected, kAllMembers, 2);
    closeData();
    team_.stop();
  }
}

// The copying program, end to end against the member processes: the same
// file copied twice, the second copy adding no chunk on any member.
TEST_F(TeamedWrites, TeamCopyTwiceAddsNoChunkTheSecondTime) {
  const Bytes data = stream(16, 16);
  const std::string file = dir_ + "/source";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }
  for (const char* mode : {"sections", "low-bandwidth"}) {
    SCOPED_TRACE(mode);
    ASSERT_NO_FATAL_FAILURE(startMembers(1));
    uint64_t held[3] = {};
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      vault_test::Child copy(TEAM_COPY_PROGRAM, {"--member", team_.address(2) + ":" + std::to_string(kTeamDataPort),
                                                 "--store", "team", "--object", "obj", "--file", file, "--mode", mode,
                                                 "--log", dir_ + "/team_copy.log"});
      const vault_test::Outcome outcome = copy.finish_within(300000);
      ASSERT_EQ(0, outcome.exit_code()) << outcome.err;
      EXPECT_TRUE(outcome.printed("flushed size " + std::to_string(data.size()) + "\n")) << outcome.out;
      for (size_t i = 0; i < 3; ++i) {
        const uint64_t bytes = chunkBytes(i);
        if (run == 1) {
          EXPECT_EQ(held[i], bytes) << "member " << i;
        }
        held[i] = bytes;
      }
    }
    // Two copies of the unique half; the chunker's cuts make a few more bytes new.
    if (std::string(mode) == "sections") {
      EXPECT_EQ(data.size(), held[0] + held[1] + held[2]);
    } else {
      EXPECT_LE(data.size(), held[0] + held[1] + held[2]);
    }
    team_.stop();
  }
}

}  // namespace
}  // namespace lodestar_team_test
