// The harness itself: members on addresses of their own, each killed,
// restarted and asked for its report by itself.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "TeamFixture.h"
#include "support/child_process.h"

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

// A member server still running as pid: a dead one is gone from /proc or a
// zombie, whose command line reads empty.
bool serverRunning(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string line{std::istreambuf_iterator<char>(in), {}};
  return line.find("lodestar_test_server_main") != std::string::npos;
}

// A test process that dies, even by SIGKILL (nothing of it runs after), takes
// its members with it: left running, they would hold ctest's output open.
TEST(TeamHarnessEnd, MembersEndWithAKilledTestProcess) {
  vault_test::ChildOptions options;
  options.end_with_test = true;
  vault_test::Child holder(TEAM_HOLD_PROGRAM, {"3"}, options);
  ASSERT_TRUE(holder.started());
  std::vector<pid_t> members;
  for (std::string l = holder.line(60000); l.rfind("member ", 0) == 0; l = holder.line(60000))
    members.push_back(std::stoi(l.substr(7)));
  ASSERT_EQ(3u, members.size()) << holder.seen().err;
  for (pid_t pid : members) ASSERT_TRUE(serverRunning(pid)) << pid;

  ASSERT_TRUE(holder.signal(SIGKILL));
  // The members write to the holder's standard error: it ends with the last of them.
  EXPECT_EQ(SIGKILL, holder.finish_within(10000).term_signal());
  const auto anyRunning = [&] { return std::any_of(members.begin(), members.end(), serverRunning); };
  for (int i = 0; i < 200 && anyRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (pid_t pid : members) {
    EXPECT_FALSE(serverRunning(pid)) << pid;
    if (serverRunning(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace lodestar_team_test
