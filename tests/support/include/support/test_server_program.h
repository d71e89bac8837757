// The loopback test server program (tests/lodestar_server/server/main.cpp)
// as a child process. Link the lodestar_test_server_program target, which
// names the program's path (LODESTAR_TEST_SERVER_MAIN) and builds it first.
#pragma once

#include <signal.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace lodestar_test {

// The program with its standard output read line by line; its standard error
// stays the test's own.
class ServerProcess {
 public:
  // started() says whether it could be spawned.
  explicit ServerProcess(const std::vector<std::string>& args)
      : child_(LODESTAR_TEST_SERVER_MAIN, args, own_stderr()) {}

  bool started() const { return child_.started(); }
  // The next output line, waiting up to timeoutMs; empty at the end.
  std::string line(int timeoutMs = 5000) { return child_.line(timeoutMs); }
  // Sends signal to the running program; false when it has ended.
  bool signal(int signal) { return child_.signal(signal); }
  // Sends signal (0: none) and waits for the end: the exit status, -1 when
  // killed. What it wrote stays readable by line().
  int stop(int signal) {
    if (!child_.started()) return -1;
    if (signal) child_.signal(signal);
    return child_.finish().exit_code();
  }

 private:
  static vault_test::ChildOptions own_stderr() {
    vault_test::ChildOptions o;
    o.capture_err = false;
    return o;
  }
  vault_test::Child child_;
};

// The program serving one store on a loopback address of its own: the
// client's ports are fixed (9387 commands, 9388 data), so tests that run in
// parallel differ by address.
class LoopbackServer {
 public:
  // address() stays empty when no address with both ports free was found.
  // extra: further arguments of the program (faults, versions).
  LoopbackServer(const std::string& user, const std::string& password, const std::string& store,
                 const std::vector<std::string>& extra = {}) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> octet(1, 254);
    for (int attempt = 0; attempt < 32 && address_.empty(); attempt++) {
      const std::string address = "127." + std::to_string(octet(pick)) + "." + std::to_string(octet(pick)) + "." +
                                  std::to_string(octet(pick));
      std::vector<std::string> args{"--listen", address + ":9387", "--listen", address + ":9388", "--vendor",
                                    "Corvane", "--identifier", user, "--password", password, "--store", store};
      args.insert(args.end(), extra.begin(), extra.end());
      process_ = std::make_unique<ServerProcess>(args);
      if (process_->line(10000).rfind("listening on " + address + ":9387", 0) == 0 &&
          process_->line(10000).rfind("listening on " + address + ":9388", 0) == 0)
        address_ = address;
    }
  }
  const std::string& address() const { return address_; }

  // What the server reports of its stores so far, asked with SIGUSR1.
  std::vector<std::string> report() {
    std::vector<std::string> lines;
    if (process_->signal(SIGUSR1))
      for (std::string l = process_->line(10000); !l.empty() && l != "reported"; l = process_->line(10000))
        lines.push_back(l);
    return lines;
  }

  // Stops the server with SIGTERM; its remaining output lines.
  std::vector<std::string> stop() {
    std::vector<std::string> lines;
    process_->stop(SIGTERM);
    for (std::string l = process_->line(); !l.empty(); l = process_->line()) lines.push_back(l);
    return lines;
  }

 private:
  std::unique_ptr<ServerProcess> process_;
  std::string address_;
};

}  // namespace lodestar_test
