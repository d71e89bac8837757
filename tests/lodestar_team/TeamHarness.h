// A team of loopback test server processes: member n (from 0) listens on
// 127.0.T.(n + 1), ports 9387 and 9388, the ports the client's member
// tables name. T is picked per team among free third octets, so that teams
// of tests that ctest runs side by side do not meet. Each member is a
// process of its own, killed and restarted on its own, and stopped by its
// own pid when the team goes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace lodestar_team_test {

class TeamHarness {
 public:
  // A member's arguments beyond --listen, given its index and every
  // member's address.
  using Arguments = std::function<std::vector<std::string>(size_t index, const std::vector<std::string>& addresses)>;

  TeamHarness() = default;
  ~TeamHarness() { stop(); }
  TeamHarness(const TeamHarness&) = delete;
  TeamHarness& operator=(const TeamHarness&) = delete;

  // Starts count members (at most 64) and waits for their "listening on"
  // lines; false when no third octet had every address free.
  bool start(size_t count, const Arguments& arguments);

  size_t size() const { return members_.size(); }
  const std::string& address(size_t index) const { return addresses_.at(index); }
  const std::vector<std::string>& addresses() const { return addresses_; }
  pid_t pid(size_t index) const;
  bool running(size_t index) const { return members_.at(index) != nullptr; }

  // SIGKILL and reaped: the member's addresses refuse connections.
  void kill(size_t index);
  // Started again with its arguments (its seeded stores as they were at
  // the first start); false when it did not come up listening.
  bool restart(size_t index);
  // What the member reports of its stores, asked with SIGUSR1.
  std::vector<std::string> report(size_t index);
  // Every output line the member wrote so far and not yet taken (a member
  // whose lines are never taken stops on a full pipe).
  std::vector<std::string> lines(size_t index);
  // SIGTERM to each running member by its pid; each is waited for (SIGKILL
  // after 10 s).
  void stop();

 private:
  std::unique_ptr<vault_test::Child> launch(size_t index);

  std::vector<std::string> addresses_;
  std::vector<std::vector<std::string>> arguments_;
  std::vector<std::unique_ptr<vault_test::Child>> members_;
};

// The loopback command port every member listens on.
inline constexpr uint16_t kTeamCommandPort = 9387;
inline constexpr uint16_t kTeamDataPort = 9388;

}  // namespace lodestar_team_test
