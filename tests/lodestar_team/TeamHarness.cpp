/*
 * Runs a team as separate child processes on neighbouring loopback addresses. start() picks a
 * third octet, stores the addresses and arguments, and launches the members in order; if one
 * fails, the whole team is dropped and another octet is tried. The stored addresses and arguments
 * let restart() bring a member back where it was. A killed member leaves a null slot in members_,
 * so the other indices stay valid.
 */
#include "TeamHarness.h"

#include <signal.h>

#include <random>
#include <stdexcept>

namespace lodestar_team_test {

namespace {

constexpr size_t kMaximumMembers = 64;
// Third octets the teams choose from; other suites use 127.0.0.x or random
// addresses, and a clash only makes a team pick another octet.
constexpr int kFirstOctet = 100, kLastOctet = 199, kAttempts = 24;
constexpr int kListeningMs = 20000;

// The lines are expected in the order launch() passes the --listen arguments, command port first.
// The time limit applies per line, so a slow member may take up to 40 s.
bool listening(vault_test::Child& child, const std::string& address) {
  for (uint16_t port : {kTeamCommandPort, kTeamDataPort}) {
    if (child.line(kListeningMs).rfind("listening on " + address + ":" + std::to_string(port), 0) != 0) return false;
  }
  return true;
}

}  // namespace

// Reads addresses_ and arguments_ at index, so start() must have filled both before the first
// launch.
std::unique_ptr<vault_test::Child> TeamHarness::launch(size_t index) {
  const std::string& address = addresses_[index];
  std::vector<std::string> args{"--listen", address + ":" + std::to_string(kTeamCommandPort), "--listen",
                                address + ":" + std::to_string(kTeamDataPort)};
  args.insert(args.end(), arguments_[index].begin(), arguments_[index].end());
  vault_test::ChildOptions options;
  options.capture_err = false;
  // A member outliving a test that died would hold ctest's output pipe open.
  options.end_with_test = true;
  auto child = std::make_unique<vault_test::Child>(LODESTAR_TEST_SERVER_MAIN, args, options);
  if (!child->started() || !listening(*child, address)) return nullptr;
  return child;
}

bool TeamHarness::start(size_t count, const Arguments& arguments) {
  if (count == 0 || count > kMaximumMembers) throw std::invalid_argument("a team has 1 to 64 members");
  stop();
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> octet(kFirstOctet, kLastOctet);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string prefix = "127.0." + std::to_string(octet(pick)) + ".";
    addresses_.clear();
    for (size_t i = 0; i < count; ++i) addresses_.push_back(prefix + std::to_string(i + 1));
    arguments_.clear();
    for (size_t i = 0; i < count; ++i) arguments_.push_back(arguments ? arguments(i, addresses_) : std::vector<std::string>{});
    members_.clear();
    for (size_t i = 0; i < count; ++i) {
      auto child = launch(i);
      // One missing member spoils the attempt: members_ stays shorter than count, and the members
      // already up are stopped below.
      if (!child) break;
      members_.push_back(std::move(child));
    }
    if (members_.size() == count) return true;
    stop();
  }
  // With the list empty, address() throws instead of returning an address where nothing runs.
  addresses_.clear();
  return false;
}

pid_t TeamHarness::pid(size_t index) const {
  const auto& member = members_.at(index);
  return member ? member->pid() : -1;
}

void TeamHarness::kill(size_t index) {
  auto& member = members_.at(index);
  if (!member) return;
  member->signal(SIGKILL);
  // Waiting here reaps the process before its slot is cleared, so a restart does not compete with
  // the old one for the ports.
  member->finish();
  member.reset();
}

bool TeamHarness::restart(size_t index) {
  // Does nothing for a member already killed, so restart() serves both a running and a dead one.
  kill(index);
  members_.at(index) = launch(index);
  return members_[index] != nullptr;
}

std::vector<std::string> TeamHarness::report(size_t index) {
  std::vector<std::string> out;
  auto& member = members_.at(index);
  if (!member || !member->signal(SIGUSR1)) return out;
  // An empty line ends the report as "reported" does, so a silent member yields a short list
  // instead of blocking. Output left unread from before the signal comes first; take it with
  // lines() if it would confuse the test.
  for (std::string l = member->line(10000); !l.empty() && l != "reported"; l = member->line(10000)) out.push_back(l);
  return out;
}

std::vector<std::string> TeamHarness::lines(size_t index) {
  std::vector<std::string> out;
  auto& member = members_.at(index);
  if (!member) return out;
  // line(0) gives only what was read before; a short wait reads the pipe
  // (the wait is counted in whole milliseconds, so 1 would not read).
  for (std::string l = member->line(5); !l.empty(); l = member->line(5)) out.push_back(l);
  return out;
}

void TeamHarness::stop() {
  // The signal goes to the whole team before any wait, so the members shut down side by side and
  // their delays do not add up.
  for (auto& member : members_) {
    if (member) member->signal(SIGTERM);
  }
  for (auto& member : members_) {
    if (member) member->finish_within(10000);
  }
  members_.clear();
}

}  // namespace lodestar_team_test
