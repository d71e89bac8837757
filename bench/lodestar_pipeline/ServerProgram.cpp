#include "ServerProgram.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

extern char** environ;

namespace pipeline_bench {

namespace {

// The first line the program writes, waiting up to 60 s for it: seeding a
// parent of a few GiB takes longer than 10 s on a loaded machine.
std::string firstLine(int fd) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    char chunk[256];
    ssize_t got = 0;
    if (poll(&p, 1, 60000) <= 0 || (got = read(fd, chunk, sizeof chunk)) <= 0) return {};
    line.append(chunk, static_cast<size_t>(got));
  }
  return line.substr(0, line.find('\n'));
}

// Programs still running: fail() ends the bench with exit(), which runs no
// destructors, so these are stopped at exit instead of outliving it.
std::mutex liveMutex;
std::vector<pid_t> live;

void stopLive() {
  std::lock_guard<std::mutex> hold(liveMutex);
  for (pid_t pid : live) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  live.clear();
}

void keepLive(pid_t pid) {
  static const bool registered = std::atexit(stopLive) == 0;
  (void)registered;
  std::lock_guard<std::mutex> hold(liveMutex);
  live.push_back(pid);
}

void forgetLive(pid_t pid) {
  std::lock_guard<std::mutex> hold(liveMutex);
  live.erase(std::remove(live.begin(), live.end(), pid), live.end());
}

}  // namespace

ServerProgram::ServerProgram(const std::vector<std::string>& args, const Cores& cores) {
  std::vector<std::string> all{LODESTAR_TEST_SERVER_MAIN, "--listen", "127.0.0.1:0"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The child takes the affinity of the thread that starts it.
  cpu_set_t own;
  if (pthread_getaffinity_np(pthread_self(), sizeof own, &own) != 0) fail("affinity");
  pinThread(cores);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  if (pthread_setaffinity_np(pthread_self(), sizeof own, &own) != 0) fail("affinity");
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  out_ = out[0];
  if (spawned != 0) {
    pid_ = -1;
    fail("start the test server program");
  }
  keepLive(pid_);
  const std::string listening = firstLine(out_);
  const std::string expected = "listening on 127.0.0.1:";
  if (listening.rfind(expected, 0) != 0) {
    forgetLive(pid_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    fail("the test server program did not come up");
  }
  port_ = static_cast<uint16_t>(std::strtoul(listening.c_str() + expected.size(), nullptr, 10));
}

double ServerProgram::cpuSeconds() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields 14 and 15 (utime, stime) in clock ticks, counted after the
  // command name, which may hold spaces but ends at the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

ServerProgram::~ServerProgram() {
  if (pid_ > 0) {
    forgetLive(pid_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

}  // namespace pipeline_bench
