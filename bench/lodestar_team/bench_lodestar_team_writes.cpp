// The low-bandwidth write of a teamed data session: MiB of random bytes
// written by the public data interface (8 MiB buffers) to a team of 3 test
// server programs with DataSegmentDuplication 0 and 1, first into a fresh
// team (unique data: every chunk crosses to its winners) and then again
// (duplicate data: the bids find the chunks where they are and only
// manifests cross), next to the same writes into one server through a data
// session that is not teamed, and to the TTTD breaker alone on one thread,
// all in the same run. Each write is timed with its flush; the open and the
// close are not. Each member is a process of its own on the server cores.
// Goals: the team with duplication 0 at 0.8 x the one-server rate or
// better, and duplicate data at 0.8 x the breaker alone or better.
//
// --plain-wire turns frame checksums and compression off on both sides.
//
//   bench_lodestar_team_writes [MiB] [rounds] [--server-cores LIST] [--client-cores LIST] [--plain-wire]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PipelineBench.h"
#include "SectionWriter.h"
#include "TestServer.h"
#include "data_caller.h"
#include "member_bench.h"
#include "mod_data/DataSession.h"
#include "mod_data/DataWriteBytes.h"

namespace {

using namespace pipeline_bench;
using namespace member_bench;

constexpr uint32_t kBuffer = 8u << 20;

// Every member holds the store and an empty object "obj" over the whole
// team, each section to be stored on duplication + 1 of them.
TeamHarness::Arguments withObject(uint64_t duplication, bool plainWire) {
  return [duplication, plainWire](size_t index, const std::vector<std::string>& addresses) {
    std::vector<std::string> arguments = member_bench::memberArguments(index, addresses);
    if (plainWire) arguments.push_back("--checksums-off");
    char creation[24];
    std::snprintf(creation, sizeof creation, "%llx", (1ull << addresses.size()) - 1);
    arguments.push_back("--teamed-object");
    arguments.push_back("team/obj,uuid=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf,creation=" + std::string(creation) +
                        ",mode=variable,duplication=" + std::to_string(duplication));
    return arguments;
  };
}

struct Caller : DataCaller {
  explicit Caller(bool plainWire) : DataCaller(8, 30000) {
    options.PayloadChecksumsDisabled = plainWire;
    options.BodyPayloadCompressionDisabled = plainWire;
  }

  // The whole of data from offset 0 and its flush; seconds.
  double write(DataSessionHandle session, Bytes& data) {
    const auto start = Clock::now();
    const lodestar_team_copy::WriteResult written =
        lodestar_team_copy::writeLowBandwidth(&session, data.data(), data.size(), 0, true, kBuffer);
    if (written.Status != 0) {
      std::fprintf(stderr, "%s: %d\n", written.FailedCall.c_str(), written.Status);
      fail("write");
    }
    uint64_t size = 0, stored = 0;
    JobStatisticsType statistics{};
    ClientPipelineStatisticsType pipeline{};
    if (osCltData_Flush(&session, &size, &stored, &statistics, &pipeline) != 0 || size != data.size()) fail("flush");
    return since(start);
  }
};

struct Rates {
  double Unique = 1e30, Duplicate = 1e30;  // best seconds
};

// A fresh team of members (1: a session that is not teamed) per round: the
// data written once, then again.
Rates writes(Caller& caller, Bytes& data, size_t members, uint64_t duplication, int rounds, bool plainWire,
             const BenchOptions& o, const cpu_set_t& own) {
  Rates best;
  for (int r = 0; r < rounds; ++r) {
    TeamHarness team;
    startTeam(team, members, withObject(duplication, plainWire), o, own);
    DataSessionHandle session = caller.open(team.address(0), members > 1);
    best.Unique = std::min(best.Unique, caller.write(session, data));
    best.Duplicate = std::min(best.Duplicate, caller.write(session, data));
    caller.close(session);
    for (size_t i = 0; i < team.size(); ++i) team.lines(i);
    team.stop();
    liveTeam = nullptr;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions o;
  std::vector<const char*> positional = takeCoreOptions(argc, argv, o.ServerCores, o.ClientCores);
  const auto plain = std::find_if(positional.begin(), positional.end(),
                                  [](const char* a) { return std::strcmp(a, "--plain-wire") == 0; });
  const bool plainWire = plain != positional.end();
  if (plainWire) positional.erase(plain);
  const size_t mib = positional.size() > 0 ? std::strtoul(positional[0], nullptr, 10) : 256;
  const int rounds = positional.size() > 1 ? std::atoi(positional[1]) : 3;
  if (mib == 0 || mib > 4096 || rounds <= 0 || positional.size() > 2)
    fail("usage: [MiB up to 4096] [rounds] [--server-cores LIST] [--client-cores LIST] [--plain-wire]");
  const cpu_set_t own = benchStart();
  Bytes data = randomBytes(mib << 20, 21);
  const std::string loadBefore = loadAverage();
  const double mb = static_cast<double>(data.size()) / 1e6;

  if (!o.ClientCores.empty()) pinThread(o.ClientCores);
  const double breaker = best(rounds, [&] { breakerAlone(data); });
  Caller caller(plainWire);
  const Rates one = writes(caller, data, 1, 0, rounds, plainWire, o, own);
  const Rates team0 = writes(caller, data, 3, 0, rounds, plainWire, o, own);
  const Rates team1 = writes(caller, data, 3, 1, rounds, plainWire, o, own);

  std::printf("%zu MiB of random bytes, %u MiB buffers, 8 client threads, %s, best of %d rounds, server cores %s, "
              "client cores %s, load average %s -> %s\n",
              mib, kBuffer >> 20, plainWire ? "checksums and compression off" : "checksums and compression on", rounds,
              coresText(o.ServerCores).c_str(), coresText(o.ClientCores).c_str(),
              loadBefore.c_str(), loadAverage().c_str());
  std::printf("%-44s %8.0f MB/s\n", "TTTD breaker alone (1 thread)", mb / breaker);
  auto line = [&](const char* what, double seconds, double against, const char* name) {
    std::printf("%-44s %8.0f MB/s  %.2f x %s\n", what, mb / seconds, against / seconds, name);
  };
  line("one server, unique data", one.Unique, breaker, "breaker");
  line("one server, duplicate data", one.Duplicate, breaker, "breaker");
  line("3 members, duplication 0, unique data", team0.Unique, one.Unique, "one server (goal 0.8)");
  line("3 members, duplication 0, duplicate data", team0.Duplicate, breaker, "breaker (goal 0.8)");
  line("3 members, duplication 1, unique data", team1.Unique, one.Unique, "one server");
  line("3 members, duplication 1, duplicate data", team1.Duplicate, breaker, "breaker (goal 0.8)");
  return 0;
}
