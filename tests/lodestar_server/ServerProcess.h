// The test server program as a child process: its standard output read line
// by line, and its end by a signal.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace lodestar_test {

class ServerProcess {
 public:
  // Runs the program built at LODESTAR_TEST_SERVER_MAIN with args; started()
  // says whether it could be spawned.
  explicit ServerProcess(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    args.insert(args.begin(), LODESTAR_TEST_SERVER_MAIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool started() const { return pid_ > 0; }

  // The next output line, waiting up to timeoutMs; empty at the end.
  std::string line(int timeoutMs = 5000) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      pollfd p{out_, POLLIN, 0};
      char chunk[4096];
      ssize_t got = 0;
      if (out_ < 0 || ::poll(&p, 1, timeoutMs) <= 0 || (got = ::read(out_, chunk, sizeof chunk)) <= 0) return {};
      buffer_.append(chunk, size_t(got));
    }
  }
  // Sends signal to the running program; false when it has ended.
  bool signal(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }
  // Sends signal (0: none) and waits for the end: the exit status, -1 when
  // killed. What it wrote stays readable by line().
  int stop(int signal) {
    if (pid_ <= 0) return -1;
    if (signal) ::kill(pid_, signal);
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

}  // namespace lodestar_test
