// What the benches over teams of test server programs share: timing of the
// client and of the members' processes, the members' seed of the teamed
// store "team", and the team that is stopped when the bench ends.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "PipelineBench.h"
#include "TeamHarness.h"

namespace member_bench {

using pipeline_bench::median;
using lodestar_team_test::kTeamCommandPort;
using lodestar_team_test::kTeamDataPort;
using lodestar_team_test::TeamHarness;
using Clock = std::chrono::steady_clock;

inline double since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// CPU seconds (user and system) and thread switches, voluntary or not, of
// a process: a loopback exchange costs each side a sleep and a wake-up, and
// on a virtual machine those cost more than the work in between.
struct Usage {
  double User = 0, System = 0;
  double Switches = 0;
  double Faults = 0;  // minor page faults: fresh pages cost dearly on virtual machines
  double cpu() const { return User + System; }
  Usage operator-(const Usage& o) const {
    return {User - o.User, System - o.System, Switches - o.Switches, Faults - o.Faults};
  }
  Usage operator/(double n) const { return {User / n, System / n, Switches / n, Faults / n}; }
  Usage& operator+=(const Usage& o) {
    User += o.User;
    System += o.System;
    Switches += o.Switches;
    Faults += o.Faults;
    return *this;
  }
};

inline Usage ownUsage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6,
          static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6,
          static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw), static_cast<double>(usage.ru_minflt)};
}

inline double cpuSeconds() { return ownUsage().cpu(); }

// What the team's processes used so far: CPU of all their threads, and the
// switches of the threads alive now (a member's threads live as long as it).
inline Usage teamUsage(const TeamHarness& team) {
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  Usage total;
  for (size_t i = 0; i < team.size(); ++i) {
    const std::string proc = "/proc/" + std::to_string(team.pid(i));
    std::ifstream in(proc + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // minflt, utime and stime are the 8th, 12th and 13th fields after the
    // command's ")".
    std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
    std::string skip;
    for (int f = 0; f < 7 && fields >> skip; ++f) {
    }
    double faults = 0, user = 0, system = 0;
    fields >> faults;
    for (int f = 8; f < 11 && fields >> skip; ++f) {
    }
    fields >> user >> system;
    total.Faults += faults;
    total.User += user / tick;
    total.System += system / tick;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", error)) {
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
          total.Switches += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    }
  }
  return total;
}

// CPU seconds the team's processes used so far (all their threads).
inline double teamCpuSeconds(const TeamHarness& team) { return teamUsage(team).cpu(); }

// Every member holds its record of the teamed store "team" over the whole team.
inline std::vector<std::string> memberArguments(size_t index, const std::vector<std::string>& addresses) {
  std::string table;
  for (size_t i = 0; i < addresses.size(); ++i)
    table += (i ? "+" : "") + addresses[i] + ":" + std::to_string(kTeamCommandPort) + ":" +
             std::to_string(kTeamDataPort);
  char creation[24];
  std::snprintf(creation, sizeof creation, "%llx",
                addresses.size() >= 64 ? ~0ull : (1ull << addresses.size()) - 1);
  return {"--serial", "BENCH" + std::to_string(1000 + index), "--teamed-store",
          "team,uuid=00112233445566778899aabbccddeeff,index=" + std::to_string(index) + ",members=" + table +
              ",creation=" + creation + ",description=bench"};
}

struct Figure {
  double Median = 0;  // seconds of one call, wall clock
  Usage Client;       // the bench process (every thread) per call
  Usage Server;       // the members' processes per call
  double Cpu() const { return Client.cpu(); }
  double ServerCpu() const { return Server.cpu(); }
};

// The members' lines (one per connection) are taken every few rounds,
// outside the timed calls, so that no member stops on a full pipe.
inline void drain(TeamHarness& team, int round) {
  if (round % 32 != 31) return;
  for (size_t i = 0; i < team.size(); ++i) team.lines(i);
}

// Median wall time and mean process usage of rounds calls of body.
inline Figure measure(TeamHarness& team, int rounds, const std::function<void()>& body) {
  std::vector<double> times;
  Usage client;
  const Usage serverBefore = teamUsage(team);
  for (int r = 0; r < rounds; ++r) {
    const Usage before = ownUsage();
    const auto start = Clock::now();
    body();
    times.push_back(since(start));
    client += ownUsage() - before;
    drain(team, r);
  }
  return {median(times), client / rounds, (teamUsage(team) - serverBefore) / rounds};
}

// Opens and closes timed apart, one session at a time; the members' usage
// of an open and its close together goes with the open.
template <typename Open, typename Close>
void openAndClose(TeamHarness& team, int rounds, Open open, Close close, Figure& opened, Figure& closed) {
  std::vector<double> openTimes, closeTimes;
  Usage openUsage, closeUsage;
  const Usage serverBefore = teamUsage(team);
  for (int r = 0; r < rounds; ++r) {
    Usage before = ownUsage();
    auto start = Clock::now();
    auto session = open();
    openTimes.push_back(since(start));
    openUsage += ownUsage() - before;
    before = ownUsage();
    start = Clock::now();
    close(session);
    closeTimes.push_back(since(start));
    closeUsage += ownUsage() - before;
    drain(team, r);
  }
  opened = {median(openTimes), openUsage / rounds, (teamUsage(team) - serverBefore) / rounds};
  closed = {median(closeTimes), closeUsage / rounds, {}};
}

// The team running now: fail() ends the bench with exit(), which runs no
// destructors, so it is stopped at exit instead of outliving the bench.
inline TeamHarness* liveTeam = nullptr;
inline void stopLiveTeam() {
  if (liveTeam) liveTeam->stop();
}

inline void row(const char* what, const Figure& f) {
  std::printf("%-32s %7.3f ms  cpu %6.3f ms (sys %6.3f, %5.1f sw, %5.1f pf)  members' cpu %6.3f ms (sys %6.3f, "
              "%5.1f sw, %5.1f pf)\n",
              what, f.Median * 1e3, f.Cpu() * 1e3, f.Client.System * 1e3, f.Client.Switches, f.Client.Faults,
              f.ServerCpu() * 1e3, f.Server.System * 1e3, f.Server.Switches, f.Server.Faults);
}

// What the members' processes cost per call and the floor that puts under
// its wall time: the member processes share the server cores.
inline void serverCores(const char* what, size_t members, const Figure& f, const pipeline_bench::Cores& cores) {
  if (cores.empty()) {
    std::printf("%s: %zu member processes on any core, members' cpu %.3f ms per call\n", what, members,
                f.ServerCpu() * 1e3);
    return;
  }
  std::printf("%s: %zu member processes on %zu server cores (%s), members' cpu %.3f ms per call: at least %.3f ms "
              "of wall time while they share those cores\n",
              what, members, cores.size(), pipeline_bench::coresText(cores).c_str(), f.ServerCpu() * 1e3,
              f.ServerCpu() * 1e3 / static_cast<double>(cores.size()));
}

// The command line both team benches take:
//   [rounds] [--server-cores LIST] [--client-cores LIST] [--members LIST]
struct BenchOptions {
  pipeline_bench::Cores ServerCores, ClientCores, Sizes{1, 3, 8, 16};
  int Rounds = 100;
};
inline BenchOptions parseOptions(int argc, char** argv) {
  using pipeline_bench::fail;
  BenchOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--server-cores" || arg == "--client-cores") {
      if (i + 1 >= argc || !pipeline_bench::parseCores(argv[++i], arg == "--server-cores" ? o.ServerCores : o.ClientCores))
        fail("cores: a list such as 4,5 or 4-5");
    } else if (arg == "--members") {
      if (i + 1 >= argc || !pipeline_bench::parseCores(argv[++i], o.Sizes) ||
          std::any_of(o.Sizes.begin(), o.Sizes.end(), [](int n) { return n < 1 || n > 64; }))
        fail("members: a list of team sizes 1-64 such as 1,16");
    } else {
      o.Rounds = std::atoi(argv[i]);
      if (o.Rounds <= 0 || o.Rounds > 100000)
        fail("usage: [rounds 1-100000] [--server-cores LIST] [--client-cores LIST] [--members LIST]");
    }
  }
  return o;
}

// The affinity the bench started with; the running team is stopped at exit.
inline cpu_set_t benchStart() {
  std::atexit(stopLiveTeam);
  cpu_set_t own;
  if (pthread_getaffinity_np(pthread_self(), sizeof own, &own) != 0) pipeline_bench::fail("affinity");
  return own;
}

// A team started on the server cores (the members take the affinity of the
// thread that starts them), the caller back on the client cores or on `own`.
inline void startTeam(TeamHarness& team, size_t members, const TeamHarness::Arguments& arguments,
                      const BenchOptions& o, const cpu_set_t& own) {
  pipeline_bench::pinThread(o.ServerCores);
  liveTeam = &team;
  if (!team.start(members, arguments)) pipeline_bench::fail("start the team");
  if (!o.ClientCores.empty())
    pipeline_bench::pinThread(o.ClientCores);
  else if (pthread_setaffinity_np(pthread_self(), sizeof own, &own) != 0)
    pipeline_bench::fail("affinity");
}

}  // namespace member_bench
