// The teamed data session: its open with the object data job's start, and
// its close with the job's finish, over teams of 1, 3, 8 and 16 test server
// programs (each a process on its own loopback address, all on the server
// cores), next to the open and close of a data session on one server; and a
// region query of 100 MiB answered in 500 merged regions over 3 members,
// next to the same query answered by one member. All in the same run.
// The members are asked in parallel, so the goal is a 16-member open within
// twice the one-server open, and a 3-member query within twice one member's.
//
//   bench_lodestar_team_data [rounds] [--server-cores LIST] [--client-cores LIST] [--members LIST]
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PipelineBench.h"
#include "TestServer.h"
#include "data_caller.h"
#include "member_bench.h"
#include "mod_data/DataSession.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_lib/SessionLog.h"
#include "mod_teaming/ClientTeamingModuleData.h"
#include "mod_teaming/TeamDataSteps.h"
#include "mod_transport/DataTransport.h"

namespace {

using namespace pipeline_bench;
using namespace member_bench;

constexpr uint64_t kRegionSize = 200 << 10;   // 512 of them make 100 MiB
constexpr uint64_t kQuerySize = 100ull << 20;
constexpr uint32_t kRegions = 500;
constexpr uint32_t kMemberRegions = 1000;  // the servers' MaximumRegionsPerGetExtentRegionsIteration

// The 512 regions of 200 KiB of the queried object, member i holding the
// data of every region k with k % holders == i and the others as holes.
std::string runs(size_t member, size_t holders) {
  std::string text;
  for (size_t k = 0; k < kQuerySize / kRegionSize; ++k)
    text += std::string(k ? "+" : "") + (k % holders == member ? "d" : "h") + std::to_string(kRegionSize);
  return text;
}

// Every member holds the store and the object "obj" over the whole team;
// the first `holders` (when not 0) hold the region layout of runs().
lodestar_team_test::TeamHarness::Arguments memberArguments(size_t holders) {
  return [holders](size_t index, const std::vector<std::string>& addresses) {
    std::vector<std::string> arguments = member_bench::memberArguments(index, addresses);
    char creation[24];
    std::snprintf(creation, sizeof creation, "%llx", addresses.size() >= 64 ? ~0ull : (1ull << addresses.size()) - 1);
    std::string object = "team/obj,uuid=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf,creation=" + std::string(creation) +
                         ",mode=variable";
    if (holders && index < holders) object += ",runs=" + runs(index, holders);
    arguments.push_back("--teamed-object");
    arguments.push_back(object);
    return arguments;
  };
}

struct Caller : DataCaller {
  Caller() : DataCaller(2, 5000) {}
  // The teaming layer's query of 100 MiB into 500 merged regions.
  void regions(DataSessionHandle session) {
    auto* context = static_cast<ClientDataSessionContextType*>(session->pSessionContext);
    const ObjectExtent extent{0, kQuerySize};
    const KeyType blank{};
    bool partial = false, partialResults = false;
    ObjectExtent actual{};
    uint32_t count = 0;
    uint64_t elapsed = 0;
    if (osCltTeamData_TeamedObjectGetExtentRegions(context->pTeamingDataContext,
                                                   &context->ClientCredentials.ClientCredentials, &extent, kRegions,
                                                   &blank, &partial, &partialResults, &actual, &count,
                                                   answer.data(), &elapsed) != 0 ||
        count != kRegions)
      fail("region query");
  }
  // Member 0's own answer to the same extent, straight on its transport.
  void memberAnswer(DataSessionHandle session) {
    auto* context = static_cast<ClientDataSessionContextType*>(session->pSessionContext);
    ClientTransportDataContextType* transport = context->pTeamingDataContext->Transports[0];
    const CredentialsSecureModeType credentials =
        teamdata::memberCredentials(transport, &context->ClientCredentials.ClientCredentials);
    const ObjectExtent extent{0, kQuerySize};
    const KeyType blank{};
    uint8_t blankParent = 0, partial = 0, partialResults = 0;
    ObjectExtent actual{};
    uint32_t count = 0;
    if (osCltTrnData_TeamedObjectGetExtentRegions(transport, &credentials, &extent, kMemberRegions, &blank,
                                                  &blankParent, &partial, &partialResults, &actual, &count,
                                                  memberRegions.data()) != 0 ||
        count == 0)
      fail("one member's region answer");
  }
  std::vector<TeamedObjectRegionType> answer = std::vector<TeamedObjectRegionType>(kRegions);
  std::vector<TeamMemberObjectRegionType> memberRegions = std::vector<TeamMemberObjectRegionType>(kMemberRegions);
};

// Open and close timed apart, one session at a time.
void openAndClose(Caller& caller, TeamHarness& team, const std::string& through, bool teamed, int rounds,
                  Figure& open, Figure& close) {
  member_bench::openAndClose(
      team, rounds, [&] { return caller.open(through, teamed); },
      [&](DataSessionHandle session) { caller.close(session); }, open, close);
}

// The merged query, and member 0's answer alone, on one teamed session.
void regionQueries(Caller& caller, TeamHarness& team, int rounds, Figure& merged, Figure& member) {
  DataSessionHandle session = caller.open(team.address(0), true);
  merged = measure(team, rounds, [&] { caller.regions(session); });
  member = measure(team, rounds, [&] { caller.memberAnswer(session); });
  caller.close(session);
}

}  // namespace

int main(int argc, char** argv) {
  const BenchOptions o = parseOptions(argc, argv);
  const Cores& sizes = o.Sizes;
  const int rounds = o.Rounds;
  const cpu_set_t own = benchStart();
  const std::string loadBefore = loadAverage();
  Caller caller;

  Figure oneOpen, oneClose, oneQuery, threeQuery;
  {
    // One server's data session.
    TeamHarness team;
    startTeam(team, 1, memberArguments(0), o, own);
    openAndClose(caller, team, team.address(0), false, rounds, oneOpen, oneClose);
    team.stop();
    liveTeam = nullptr;
  }
  std::vector<Figure> opens(sizes.size()), closes(sizes.size());
  for (size_t s = 0; s < sizes.size(); ++s) {
    TeamHarness team;
    startTeam(team, static_cast<size_t>(sizes[s]), memberArguments(sizes[s] == 3 ? 3 : 0), o, own);
    openAndClose(caller, team, team.address(0), true, rounds, opens[s], closes[s]);
    if (sizes[s] == 3) regionQueries(caller, team, rounds, threeQuery, oneQuery);
    team.stop();
    liveTeam = nullptr;
  }

  std::printf("teamed data session open (job start) and close (job finish), %d rounds each (medians), "
              "load average %s -> %s\n",
              rounds, loadBefore.c_str(), loadAverage().c_str());
  std::printf("test server programs on cores %s, client on cores %s; cpu: the client process, all threads;\n"
              "members' cpu: the test server programs (an open's includes its close); sw: thread switches, pf: minor page faults per call\n",
              coresText(o.ServerCores).c_str(), coresText(o.ClientCores).c_str());
  row("one server open + job start", oneOpen);
  row("one server close + job finish", oneClose);
  char label[64];
  for (size_t s = 0; s < sizes.size(); ++s) {
    std::snprintf(label, sizeof label, "teamed open, %d members", sizes[s]);
    row(label, opens[s]);
    std::snprintf(label, sizeof label, "teamed close, %d members", sizes[s]);
    row(label, closes[s]);
  }
  const bool three = std::find(sizes.begin(), sizes.end(), 3) != sizes.end();
  if (three) {
    row("regions 100 MiB, member 0's answer", oneQuery);
    row("regions 100 MiB/500, 3 members", threeQuery);
  }
  const auto at = std::find(sizes.begin(), sizes.end(), 16) - sizes.begin();
  if (at < static_cast<ptrdiff_t>(sizes.size())) {
    std::printf("open 16 members / one server          %9.2f      (goal <= 2)\n", opens[at].Median / oneOpen.Median);
    serverCores("teamed open, 16 members", 16, opens[at], o.ServerCores);
  }
  if (three)
    std::printf("regions 3 members / one member        %9.2f      (goal <= 2)\n", threeQuery.Median / oneQuery.Median);
  return 0;
}
