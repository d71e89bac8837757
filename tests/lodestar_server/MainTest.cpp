// The executable: starts on given addresses and ports, logs each connection,
// stops cleanly on SIGINT and SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ServerTestSupport.h"

extern char** environ;

namespace lodestar_test {
namespace {

class Process {
 public:
  explicit Process(std::vector<std::string> args) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    args.insert(args.begin(), LODESTAR_TEST_SERVER_MAIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  // The next output line, waiting up to five seconds.
  std::string line() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      pollfd p{out_, POLLIN, 0};
      char chunk[256];
      ssize_t got = 0;
      if (::poll(&p, 1, 5000) <= 0 || (got = ::read(out_, chunk, sizeof chunk)) <= 0) return {};
      buffer_.append(chunk, size_t(got));
    }
  }
  int stop(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

uint16_t portOf(const std::string& listening) {
  return uint16_t(std::stoi(listening.substr(listening.rfind(':') + 1)));
}

TEST(MainTest, ServesLogsAndStopsOnEitherSignal) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Process p({"--listen", "127.0.0.1:0", "--listen", "127.0.0.3:0", "--versions", "5-11"});
    const std::string first = p.line(), second = p.line();
    ASSERT_EQ(first.rfind("listening on 127.0.0.1:", 0), 0u) << first;
    ASSERT_EQ(second.rfind("listening on 127.0.0.3:", 0), 0u) << second;
    {
      RawClient raw(portOf(second), "127.0.0.3");
      ASSERT_TRUE(raw.send(handBuiltLogin(12, 4)));
      auto reply = raw.frame();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->at(36), 11);  // the process's own range
      const std::string conn = p.line();
      EXPECT_EQ(conn.rfind("connection 1 from 127.0.0.", 0), 0u) << conn;
      EXPECT_NE(conn.find(" to 127.0.0.3:"), std::string::npos) << conn;
    }
    EXPECT_EQ(p.line(), "connection 1 closed");
    EXPECT_EQ(p.stop(signal), 0);
    EXPECT_EQ(p.line(), signal == SIGINT ? "stopping on SIGINT" : "stopping on SIGTERM");
    EXPECT_EQ(p.line(), "stopped");
  }
}

TEST(MainTest, RefusesBadArgumentsAndForeignAddresses) {
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"--listen", "nowhere"}, 2},
      {{"--versions", "9-4"}, 2},
      {{"--bogus"}, 2},
      {{"--listen", "192.0.2.1:9387"}, 1},
      {{"--secure", "16:10000"}, 2},
      {{"--secure", "32:9999"}, 2},
      {{"--secure", "32:-10000"}, 2},
      {{"--secure", "64"}, 2},
  };
  for (const auto& [args, code] : cases) {
    Process p(args);
    EXPECT_EQ(p.line(), "");  // nothing on standard output
    EXPECT_EQ(p.stop(0), code);
  }
}

TEST(MainTest, SecureModeFromTheCommandLine) {
  Process p({"--listen", "127.0.0.1:0", "--secure", "48:20000"});
  const uint16_t port = portOf(p.line());
  RawClient raw(port);
  auto login = raw.login(12);
  ASSERT_TRUE(login);
  ASSERT_EQ(login->size(), 114u);
  EXPECT_EQ(getU32At(*login, 42), 48u);     // KeyLength
  EXPECT_EQ(getU32At(*login, 110), 20000u);  // HashingIterations
  const Bytes key(login->begin() + 46, login->begin() + 46 + 48);
  EXPECT_NE(key, Bytes(48, 0));  // a salt of its own
  EXPECT_EQ(p.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace lodestar_test
