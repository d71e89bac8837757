// The harness itself: members on addresses of their own, each killed,
// restarted and asked for its report by itself.
#include <signal.h>

#include <algorithm>
#include <string>

#include "TeamFixture.h"

namespace lodestar_team_test {
namespace {

bool has(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST_F(TeamFixture, HarnessMembersLiveAndDieOneByOne) {
  ASSERT_NO_FATAL_FAILURE(startTeam(3));
  const std::string prefix = team_.address(0).substr(0, team_.address(0).rfind('.') + 1);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(prefix + std::to_string(i + 1), team_.address(i));
    EXPECT_GT(team_.pid(i), 0);
  }
  EXPECT_TRUE(has(team_.report(1), "chunks team count 0 bytes 0"));

  const pid_t before = team_.pid(2);
  team_.kill(2);
  EXPECT_FALSE(team_.running(2));
  EXPECT_EQ(-1, team_.pid(2));
  EXPECT_EQ(OSCLT_ERR_SERVER_OFFLINE, open(0));
  ASSERT_TRUE(team_.restart(2));
  EXPECT_NE(before, team_.pid(2));
  EXPECT_EQ(0, open(0));
  // The others kept running throughout.
  EXPECT_TRUE(team_.running(0) && team_.running(1));
  EXPECT_EQ(0, ::kill(team_.pid(0), 0));
}

}  // namespace
}  // namespace lodestar_team_test
