// Teamed byte reads over member processes: a stream written through the
// teamed section writes reads back byte for byte, each region from the
// lowest member holding it, with partial data at the end of the object.
#include <algorithm>
#include <bit>
#include <random>
#include <sstream>

#include "TeamedDataFixture.h"

namespace lodestar_team_test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kReadPiece = 1u << 20;

Bytes randomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random());
  return out;
}

Team unwrittenObject(unsigned duplication) {
  Team t{3};
  for (size_t i = 0; i < 3; ++i) t.Extra[i] = seededObject("7", "duplication=" + std::to_string(duplication));
  return t;
}

class TeamedReadsTest : public TeamedDataTest {
 protected:
  // The routing lines are written at DEBUG.
  TeamedReadsTest() { logLevel_ = OSCLT_LOG_LEVEL_DEBUG; }
  // The whole buffer through the public low-bandwidth write, then a flush.
  ErrorNum write(const Bytes& data) {
    const ErrorNum status = osCltData_SeekToWriteBytes(&data_, 0, true, true, kReadPiece);
    return status != 0 ? status : writeAfterSeek(data);
  }
  ErrorNum seekToRead(uint32_t* agreed) {
    return osCltTeamData_ObjectSeekToReadBytes(team(), credentials(), 0, kReadPiece, agreed);
  }
  // `wanted` bytes at `offset` into `out` (resized to what came back).
  ErrorNum read(uint64_t offset, uint32_t wanted, Bytes& out, bool& partial, uint32_t containing = 0) {
    out.assign(std::max(wanted, containing), 0);
    BufferType buffer{wanted, out.data()};
    uint64_t regionTime = 0;
    const ErrorNum status = osCltTeamData_ObjectReadBytes(team(), credentials(), offset, &partial, &buffer,
                                                          containing ? containing : wanted, &regionTime);
    out.resize(buffer.BufferSize);
    return status;
  }
  void markLog() { mark_ = logText().size(); }
  std::string logSinceMark() const { return logText().substr(mark_); }
  // The members that served reads since the mark, in order, from the client log.
  std::vector<unsigned> servers() {
    std::vector<unsigned> out;
    std::istringstream lines(logSinceMark());
    std::string line;
    while (std::getline(lines, line)) {
      const size_t at = line.find("Do   ReadBytes: teamMemberIndex=");
      if (at != std::string::npos) out.push_back(std::stoul(line.substr(at + 32)));
    }
    return out;
  }
  size_t mark_ = 0;
};

TEST_F(TeamedReadsTest, AWrittenStreamReadsBackInRandomSizes) {
  const Bytes data = randomBytes(3 * kReadPiece + 12345, 21);
  for (unsigned duplication : {0u, 1u}) {
    SCOPED_TRACE(duplication);
    ASSERT_NO_FATAL_FAILURE(startTeam(unwrittenObject(duplication)));
    ASSERT_EQ(0, openData(0));
    ASSERT_EQ(0, write(data));
    uint32_t agreed = 0;
    ASSERT_EQ(0, seekToRead(&agreed));
    ASSERT_GT(agreed, 0u);
    EXPECT_FALSE(team()->HaveCachedRegionInfo);
    std::mt19937 random(duplication + 5);
    Bytes back, part;
    bool partial = false;
    while (back.size() < data.size()) {
      const uint32_t wanted = 1 + random() % agreed;
      ASSERT_EQ(0, read(back.size(), wanted, part, partial)) << back.size();
      const bool atEnd = back.size() + wanted > data.size();
      EXPECT_EQ(atEnd, partial) << back.size();
      ASSERT_EQ(atEnd ? data.size() - back.size() : wanted, part.size());
      back.insert(back.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(back == data);
    // Each region of one read from the lowest member holding it.
    const uint64_t stretch = std::min<uint64_t>(agreed, data.size());
    std::vector<TeamedObjectRegionType> merged;
    ASSERT_EQ(0, regions(0, data.size(), merged));
    std::vector<unsigned> expected;
    for (const TeamedObjectRegionType& r : merged) {
      if (r.TeamedObjectOffset >= stretch) break;
      expected.push_back(static_cast<unsigned>(std::countr_zero(r.TeamMemberHasDataBitmask)));
    }
    markLog();
    ASSERT_EQ(0, read(0, static_cast<uint32_t>(stretch), part, partial));
    EXPECT_TRUE(part == Bytes(data.begin(), data.begin() + stretch));
    EXPECT_EQ(stretch == data.size(), partial);
    EXPECT_EQ(expected, servers());
    closeData();
    team_.stop();
  }
}

TEST_F(TeamedReadsTest, ReadsAtTheEdges) {
  const Bytes data = randomBytes(2 * kReadPiece, 22);
  ASSERT_NO_FATAL_FAILURE(startTeam(unwrittenObject(0)));
  ASSERT_EQ(0, openData(0));
  ASSERT_EQ(0, write(data));
  uint32_t agreed = 0;
  ASSERT_EQ(0, seekToRead(&agreed));
  Bytes part;
  bool partial = true;
  {
    SCOPED_TRACE("nothing wanted");
    markLog();
    EXPECT_EQ(0, read(5, 0, part, partial));
    EXPECT_TRUE(part.empty());
    EXPECT_FALSE(partial);
    EXPECT_TRUE(servers().empty());
    EXPECT_EQ(std::string::npos, logSinceMark().find("Skip ReadBytes"));
  }
  {
    SCOPED_TRACE("past the end");
    EXPECT_EQ(0, read(data.size() - 100, 1000, part, partial));
    EXPECT_TRUE(partial);
    EXPECT_TRUE(part == Bytes(data.end() - 100, data.end()));
  }
  {
    SCOPED_TRACE("starting at the end");
    EXPECT_NE(0, read(data.size(), 1000, part, partial));
    EXPECT_TRUE(part.empty());
  }
  {
    // Each region lands at its distance from the start of the read: more
    // than the buffer holds is refused before any member is asked.
    SCOPED_TRACE("more than the buffer");
    markLog();
    Bytes small(1000);
    BufferType buffer{2000, small.data()};
    uint64_t regionTime = 0;
    EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, osCltTeamData_ObjectReadBytes(team(), credentials(), 0, &partial, &buffer,
                                                                      1000, &regionTime));
    EXPECT_EQ(0u, buffer.BufferSize);
    EXPECT_TRUE(servers().empty());
    EXPECT_TRUE(logHas("Wanted 2000 bytes but the buffer holds 1000."));
  }
}

}  // namespace
}  // namespace lodestar_team_test
