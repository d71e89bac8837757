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

inline double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds the team's processes used so far (all their threads).
inline double teamCpuSeconds(const TeamHarness& team) {
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (size_t i = 0; i < team.size(); ++i) {
    std::ifstream in("/proc/" + std::to_string(team.pid(i)) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // utime and stime are the 12th and 13th fields after the command's ")".
    std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
    std::string skip;
    for (int f = 0; f < 11 && fields >> skip; ++f) {
    }
    double user = 0, system = 0;
    fields >> user >> system;
    total += (user + system) / tick;
  }
  return total;
}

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
  double Median = 0;     // seconds of one call, wall clock
  double Cpu = 0;        // seconds of client CPU (every thread) per call
  double ServerCpu = 0;  // seconds of the members' CPU per call
};

// The members' lines (one per connection) are taken every few rounds,
// outside the timed calls, so that no member stops on a full pipe.
inline void drain(TeamHarness& team, int round) {
  if (round % 32 != 31) return;
  for (size_t i = 0; i < team.size(); ++i) team.lines(i);
}

// Median wall time and mean process CPU time of rounds calls of body.
inline Figure measure(TeamHarness& team, int rounds, const std::function<void()>& body) {
  std::vector<double> times;
  double cpu = 0;
  const double serverBefore = teamCpuSeconds(team);
  for (int r = 0; r < rounds; ++r) {
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    body();
    times.push_back(since(start));
    cpu += cpuSeconds() - cpuBefore;
    drain(team, r);
  }
  return {median(times), cpu / rounds, (teamCpuSeconds(team) - serverBefore) / rounds};
}

// The team running now: fail() ends the bench with exit(), which runs no
// destructors, so it is stopped at exit instead of outliving the bench.
inline TeamHarness* liveTeam = nullptr;
inline void stopLiveTeam() {
  if (liveTeam) liveTeam->stop();
}

inline void row(const char* what, const Figure& f) {
  std::printf("%-36s %9.3f ms   cpu %8.3f ms   members' cpu %8.3f ms\n", what, f.Median * 1e3, f.Cpu * 1e3,
              f.ServerCpu * 1e3);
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
