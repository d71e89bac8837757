// Teamed section reads over three member processes, through the public data
// interface: streams written by section writes read back byte for byte, by
// section reads in random sizes and by high-bandwidth byte reads, also in a
// degraded session after a member was killed; each section's manifest comes
// from the members holding its regions and each chunk from its serving
// member; and team_copy copies a file in and out again.
//
// The copied file is LODESTAR_TEAM_COPY_MIB MiB (8 by default; 1024 gives
// the full-size run).
#include <cstdlib>
#include <fstream>
#include <random>

#include "SectionReader.h"
#include "SectionWriter.h"
#include "TeamedDataFixture.h"
#include "TeamedStreams.h"
#include "mod_data/DataSections.h"
#include "support/child_process.h"

namespace lodestar_team_test {
namespace {

using lodestar_team_copy::WriteResult;

constexpr uint32_t kReadSection = 8 * kMiB;
constexpr uint32_t kWrittenSection = OSCLTDATA_MINIMUM_NOMINAL_SECTION_SIZE;

size_t copyMiB() {
  const char* text = std::getenv("LODESTAR_TEAM_COPY_MIB");
  const size_t mib = text ? std::strtoul(text, nullptr, 10) : 8;
  return mib >= 1 && mib <= 4096 ? mib : 8;
}

class TeamedSectionReads : public TeamedDataTest {
 protected:
  // Three members holding "obj" with the duplication; with spread, the bids
  // of the first three sections of writeStream() go to members (0), (1), (2)
  // in turn (duplication 0) or (0, 1), (1, 2), (2, 0); a short last section
  // does not bid and follows the third.
  void startMembers(uint64_t duplication, const std::string& storeFields = "", bool spread = false) {
    Team t{3};
    for (size_t i = 0; i < 3; ++i) {
      t.Extra[i] = seededObject("7", "duplication=" + std::to_string(duplication));
      if (!storeFields.empty()) t.SeedExtra[i] = storeFields;
    }
    for (size_t s = 0; spread && s < 3; ++s) {
      const std::string range = std::to_string(s * kWrittenSection) + ":" + std::to_string(kWrittenSection);
      const size_t first = s % 3;
      append(t.Extra[first], {"--claim-bids", range});
      if (duplication == 1) append(t.Extra[(first + 1) % 3], {"--claim-bids", range});
    }
    ASSERT_NO_FATAL_FAILURE(startTeam(t));
  }
  // The stream by section writes from 0 in sections of kWrittenSection,
  // each with its bid, then a flush.
  void writeStream(const Bytes& data) {
    team()->TeamingPolicy.BidProperties.BidFrequency = 1;
    const WriteResult written =
        lodestar_team_copy::writeSections(&data_, data.data(), data.size(), 0, true, kWrittenSection);
    ASSERT_EQ(0, written.Status) << written.FailedCall;
    uint64_t size = 0, stored = 0;
    JobStatisticsType job{};
    ClientPipelineStatisticsType pipeline{};
    ASSERT_EQ(0, osCltData_Flush(&data_, &size, &stored, &job, &pipeline));
    ASSERT_EQ(data.size(), size);
  }
  static lodestar_team_copy::Sink into(Bytes& out) {
    return [&out](uint64_t offset, const uint8_t* data, size_t n) {
      if (offset + n > out.size()) return false;
      std::memcpy(&out[offset], data, n);
      return true;
    };
  }
  // The whole object by section reads in random pieces (each its own seek
  // and sections of a random nominal size), then by byte reads.
  void expectReadsBack(const Bytes& data, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes back(data.size());
    for (uint64_t at = 0; at < data.size();) {
      const uint64_t piece = std::min<uint64_t>(data.size() - at, 1 + random() % (3 * kMiB));
      const uint32_t nominal = OSCLTDATA_MINIMUM_NOMINAL_SECTION_SIZE +
                               random() % (kReadSection - OSCLTDATA_MINIMUM_NOMINAL_SECTION_SIZE + 1);
      const WriteResult read = lodestar_team_copy::readSections(&data_, at, piece, nominal, into(back));
      ASSERT_EQ(0, read.Status) << read.FailedCall;
      at += piece;
    }
    EXPECT_TRUE(back == data) << "section reads in pieces";
    Bytes whole(data.size());
    WriteResult read = lodestar_team_copy::readSections(&data_, 0, data.size(), kReadSection, into(whole));
    ASSERT_EQ(0, read.Status) << read.FailedCall;
    EXPECT_TRUE(whole == data) << "section reads";
    Bytes bytes(data.size());
    read = lodestar_team_copy::readBytes(&data_, 0, data.size(), 1 + random() % kReadSection, false, into(bytes));
    ASSERT_EQ(0, read.Status) << read.FailedCall;
    EXPECT_TRUE(bytes == data) << "byte reads";
  }
  void markLog() { mark_ = logText().size(); }
  std::string logSinceMark() const { return logText().substr(mark_); }
  size_t mark_ = 0;
};

TEST_F(TeamedSectionReads, StreamsReadBackByteForByteWithAndWithoutCopies) {
  const Bytes data = stream(16, 31);
  for (uint64_t duplication : {0u, 1u}) {
    SCOPED_TRACE(duplication);
    ASSERT_NO_FATAL_FAILURE(startMembers(duplication, "", true));
    ASSERT_EQ(0, openData(0));
    ASSERT_NO_FATAL_FAILURE(writeStream(data));
    // A section read meets regions of different members. (With copies the
    // repeated blocks draw later bids to the members holding them too.)
    std::vector<TeamedObjectRegionType> map;
    ASSERT_EQ(0, regions(0, data.size(), map));
    if (duplication == 0) {
      ASSERT_EQ(3u, map.size());
      for (size_t r = 0; r < map.size(); ++r) EXPECT_EQ(1u << r, map[r].TeamMemberHasDataBitmask) << "region " << r;
    } else {
      ASSERT_LE(2u, map.size());
    }
    ASSERT_NO_FATAL_FAILURE(expectReadsBack(data, 40 + unsigned(duplication)));
    closeData();
    team_.stop();
  }
}

// Copies on two members each, one member then killed: a degraded session
// reads everything from the survivors.
TEST_F(TeamedSectionReads, ADegradedSessionReadsBackFromTheSurvivors) {
  const Bytes data = stream(16, 32);
  ASSERT_NO_FATAL_FAILURE(startMembers(1, "", true));
  ASSERT_EQ(0, openData(0));
  ASSERT_NO_FATAL_FAILURE(writeStream(data));
  closeData();
  team_.kill(1);
  options_.AllowDegradedOperation = true;
  ASSERT_EQ(0, openData(0));
  ASSERT_TRUE(team()->DegradedMode);
  ASSERT_NO_FATAL_FAILURE(expectReadsBack(data, 43));
}

// Every section on member 1 (the store restricts the team to it): members 0
// and 2 skip the manifest and stay in the skipper mask, and the chunks are
// asked of member 1 alone; a skipper that would serve a chunk fails the read
// before any chunk request leaves.
TEST_F(TeamedSectionReads, ASectionOnOneMemberIsReadFromItAlone) {
  const Bytes data = stream(8, 33);
  ASSERT_NO_FATAL_FAILURE(startMembers(0, "restrict=2"));
  logLevel_ = OSCLT_LOG_LEVEL_DEBUG;
  ASSERT_EQ(0, openData(0));
  ASSERT_NO_FATAL_FAILURE(writeStream(data));
  std::vector<TeamedObjectRegionType> map;
  ASSERT_EQ(0, regions(0, data.size(), map));
  for (const auto& r : map) EXPECT_EQ(0x2u, r.TeamMemberHasDataBitmask) << "region at " << r.TeamedObjectOffset;

  const StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
  for (const bool skipperServes : {false, true}) {
    SCOPED_TRACE(skipperServes);
    uint32_t maxChunks = 0;
    ASSERT_EQ(0, osCltData_SeekToReadSections(&data_, 0, &mode, kReadSection, 2, &maxChunks));
    markLog();
    std::vector<ClientSectionManifestRecord> manifest(maxChunks);
    uint32_t count = 0, actual = 0;
    const uint32_t size = 5 * kMiB;
    ASSERT_EQ(0, osCltData_GetSectionManifest(&data_, 0, size, true, maxChunks, manifest.data(), &count, &actual));
    ASSERT_GT(count, 0u);
    std::string since = logSinceMark();
    EXPECT_NE(std::string::npos, since.find("TeamMember 1. MaxExpectedChunks="));
    EXPECT_EQ(std::string::npos, since.find("TeamMember 0. MaxExpectedChunks="));
    EXPECT_EQ(std::string::npos, since.find("TeamMember 2. MaxExpectedChunks="));
    bool masked = false;
    for (uint64_t& skippers : team()->ManifestSkipperBitmasks) {
      masked = masked || skippers == 0x5;
      if (skipperServes) skippers |= 0x2;
    }
    EXPECT_TRUE(masked);
    std::vector<ClientSectionChunkRecord> chunks(count);
    Bytes buffer(actual + kMiB);
    BufferType b{uint32_t(buffer.size()), buffer.data()};
    markLog();
    const ErrorNum status = osCltData_GetSectionChunks(&data_, 0, actual, count, manifest.data(), count,
                                                       chunks.data(), &b);
    since = logSinceMark();
    if (skipperServes) {
      EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, status);
      EXPECT_NE(std::string::npos,
                since.find("Team member 1 skipped doing GetSectionManifest but nevertheless has chunk data."));
      EXPECT_EQ(std::string::npos, since.find("GetSectionChunks teamMemberIndex="));
      EXPECT_EQ(std::string::npos, since.find("SkipSection Chunks teamMemberIndex="));
      break;
    }
    ASSERT_EQ(0, status);
    EXPECT_NE(std::string::npos, since.find("GetSectionChunks teamMemberIndex=1,"));
    EXPECT_EQ(std::string::npos, since.find("GetSectionChunks teamMemberIndex=0,"));
    EXPECT_EQ(std::string::npos, since.find("GetSectionChunks teamMemberIndex=2,"));
    EXPECT_NE(std::string::npos, since.find("SkipSection Chunks teamMemberIndex=0,"));
    EXPECT_NE(std::string::npos, since.find("SkipSection Chunks teamMemberIndex=2,"));
    uint64_t at = 0;
    for (const auto& c : chunks) {
      ASSERT_LE(at + c.DataSize, data.size());
      EXPECT_EQ(0, std::memcmp(&data[at], c.pData, c.DataSize)) << "chunk at " << at;
      at += c.DataSize;
    }
    EXPECT_EQ(actual, at);
  }
}

// The skipper masks are kept for four transactions: members agreeing more
// overlapping sections than that fail the seek.
TEST_F(TeamedSectionReads, MoreOverlappingSectionsThanTheClientServesFailTheSeek) {
  Team t{3};
  for (size_t i = 0; i < 3; ++i) t.Extra[i] = {"--max-overlapping-sections", "8"};
  for (size_t i = 0; i < 3; ++i) append(t.Extra[i], seededObject("7"));
  ASSERT_NO_FATAL_FAILURE(startTeam(t));
  ASSERT_EQ(0, openData(0));
  uint32_t section = 0, manifest = 0, chunkData = 0;
  uint16_t overlapping = 0;
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR,
            osCltTeamData_ObjectSeekToReadSections(team(), credentials(), 0, true, kReadSection, 1u << 20, kReadSection,
                                                   8, &section, &manifest, &chunkData, &overlapping));
  EXPECT_TRUE(logHas("Team member 0 agreed 8 overlapping section transactions, but this client serves 1 to 4."));
}

// The copying program both ways as processes: sections in; sections and
// high-bandwidth byte reads out, each equal to the file; low-bandwidth reads
// refused. With copies on two members and one member killed, the copy out
// of a degraded session is still equal. One test for each way out, so that
// they run side by side.
class TeamCopy : public TeamedSectionReads, public ::testing::WithParamInterface<const char*> {};

TEST_P(TeamCopy, InAndOutAgain) {
  const Bytes data = stream(copyMiB(), 34);
  const std::string file = dir_ + "/source";
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }
  auto copy = [&](const std::string& direction, const std::string& mode, const std::string& path,
                  const std::string& degraded = "no") {
    vault_test::Child child(TEAM_COPY_PROGRAM,
                            {"--member", team_.address(0) + ":" + std::to_string(kTeamDataPort), "--store", "team",
                             "--object", "obj", "--file", path, "--direction", direction, "--mode", mode,
                             "--allow-degraded", degraded, "--log", dir_ + "/team_copy.log"});
    return child.finish_within(600000);
  };
  auto fileBytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_NO_FATAL_FAILURE(startMembers(1));
  const vault_test::Outcome in = copy("in", "sections", file);
  ASSERT_EQ(0, in.exit_code()) << in.err;
  const std::string way = GetParam();
  const std::string back = dir_ + "/back-" + way;
  if (way == "low-bandwidth") {
    const vault_test::Outcome refused = copy("out", way, back);
    EXPECT_EQ(1, refused.exit_code());
    EXPECT_NE(std::string::npos, refused.err.find("-3222")) << refused.err;
    return;
  }
  const bool degraded = way == "degraded";
  if (degraded) team_.kill(2);
  const vault_test::Outcome out = copy("out", degraded ? "sections" : way, back, degraded ? "yes" : "no");
  ASSERT_EQ(0, out.exit_code()) << out.err;
  EXPECT_TRUE(out.printed("read " + std::to_string(data.size()) + "\n")) << out.out;
  EXPECT_TRUE(fileBytes(back) == data);
}

INSTANTIATE_TEST_SUITE_P(TeamedSectionReads, TeamCopy,
                         ::testing::Values("sections", "high-bandwidth", "low-bandwidth", "degraded"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string name = i.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace lodestar_team_test
