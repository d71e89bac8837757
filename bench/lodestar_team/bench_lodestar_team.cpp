// The teamed command session's open and its store listing over teams of 1,
// 3, 8 and 16 test server programs (each a process on its own loopback
// address, all on the server cores), next to the same calls on one server
// outside teaming and to a raw loopback TCP connect, all in the same run.
// The members are asked in parallel, so the goal is a 16-member open (and
// listing) within twice the 1-member one measured here.
//
//   bench_lodestar_team [rounds] [--server-cores LIST] [--client-cores LIST] [--members LIST]
//
// --members picks the team sizes (default 1,3,8,16); the one-server figures
// and the ratios come with a team of 1 and of 16.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "PipelineBench.h"
#include "TeamHarness.h"
#include "member_bench.h"
#include "TestServer.h"
#include "mod_lib/PasswordHash.h"
#include "mod_lib/SessionLog.h"
#include "mod_teaming/ClientTeamingModuleCmd.h"

namespace {

using namespace pipeline_bench;
using namespace member_bench;

// Zeroes the whole counted string first, so no bytes of an earlier value stay behind a shorter
// one. StringSize leaves out the terminator: "team" gives 4. The caller must pass text that fits
// in String.
template <typename S>
void setString(S& s, const std::string& text) {
  std::memset(&s, 0, sizeof s);
  s.StringSize = static_cast<uint32_t>(text.size());
  std::memcpy(s.String, text.data(), text.size());
}

// The client side of the calls, built once and shared by the sessions. An open receives the
// addresses of log, options, credentials, errors and connection, so a Caller has to outlive the
// contexts it returns; main keeps one for the whole run.
struct Caller {
  Caller() {
    SessionLogLevelType levels{};
    for (auto& level : levels.LogLevel) level = OSCLT_LOG_LEVEL_ERROR;
    // mkstemp fills in the X's, so the name must be a writable array. Only the unique name is
    // wanted: the descriptor is closed and the log is given the path.
    char path[] = "/tmp/bench-lodestar-team-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    osCltTbl_InitTubeLogContext(&log, OSCLT_LOG_MODULE_CMD, "B", 0, "bench", path, &levels, 1 << 20, 0);
    // Dropping the name right after the log is set up leaves no file behind in /tmp; POSIX keeps
    // an already open file usable.
    unlink(path);
    const lodestar_test::ServerConfig config;
    options.MinProtocolVersion = 4;
    options.MaxProtocolVersion = 12;
    options.ThreadCount = 2;
    options.SocketPollTimeoutMilliseconds = 5000;
    options.TeamMemberUTCSpreadThresholdSeconds = 5;
    setString(credentials.ClientCredentials.VendorString, config.Vendor);
    setString(credentials.ClientCredentials.ProductVersionString, "1.0");
    setString(credentials.ClientCredentials.IdentifierString, config.Identifier);
    StringType& password = credentials.ClientCredentials.PasswordString;
    setString(password, config.Password);
    // Hashes in place over the clear text set just above, with the identifier as a further input,
    // so the order matters. ClearPassword is therefore filled from the configuration again and not
    // from this string.
    osCltCrypt_HashPasswordString(&log, static_cast<uint32_t>(config.Identifier.size()), config.Identifier.c_str(),
                                  &password.StringSize, password.String);
    setString(credentials.ClearPassword, config.Password);
  }
  ~Caller() { osCltTbl_CleanTubeLogContext(&log); }
  // teamed picks between a team session and a session with the one server outside teaming. The
  // caller owns the returned context and has to close it. A failed open prints its status before
  // fail, which takes only a label.
  ClientTeamingCmdContextType* open(const std::string& through, bool teamed) {
    AddressPortType address{};
    setString(address.Address, through);
    address.PortNumber = kTeamCommandPort;
    KeyType key{};
    setString(key, "team");
    ClientTeamingCmdContextType* context = nullptr;
    const ErrorNum status = osCltTeamCmd_OpenCommandSession(&log, &address, &credentials, &key, teamed, &options,
                                                            errors, &connection, &context);
    if (status != 0) {
      std::fprintf(stderr, "open through %s: %d (%s)\n", through.c_str(), status, osClt_ErrorNumToString(status));
      fail("open");
    }
    return context;
  }
  // One exact-match listing of the store.
  void list(ClientTeamingCmdContextType* context) {
    ObjectStoreListFilterType filter{};
    filter.KeyFilter.ExactMatch = true;
    setString(filter.KeyFilter.Key, "team");
    // Allocated anew on each call, so this cost is part of the timed listing.
    auto store = std::make_unique<ObjectStoreType>();
    ObjectStoreProperties properties{};
    ObjectStoreTeamingListConsistencyStatusType consistency{};
    CompoundListHandleType handle{};
    bool partial = false;
    uint32_t count = 0;
    // There is room for one store and one is expected under the exact key, so a call that succeeds
    // but returns no store counts as a failure too.
    if (osCltTeamCmd_ListObjectStores(context, &credentials.ClientCredentials, &filter, 1, store.get(), &properties,
                                      &consistency, &handle, &partial, &count) != 0 ||
        count != 1)
      fail("listing");
  }
  LogContextType log{};
  SessionOptionsType options{};
  CredentialsInternalType credentials{};
  int32_t errors[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  TeamMemberConnectionStatusType connection{};
};

// A TCP connect and its close, nothing sent.
Figure rawConnect(TeamHarness& team, const std::string& address, int rounds) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kTeamCommandPort);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  // The address is prepared outside the timed body, which leaves just socket, connect and close in
  // the figure.
  return measure(team, rounds, [&] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) fail("raw connect");
    close(fd);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const BenchOptions o = parseOptions(argc, argv);
  const Cores& sizes = o.Sizes;
  const int rounds = o.Rounds;
  const cpu_set_t own = benchStart();
  const std::string loadBefore = loadAverage();
  Caller caller;
  // Filled in the order of sizes, so index i in each vector belongs to sizes[i]. The report and
  // the ratios rely on it.
  std::vector<Figure> opens, closes, listings;
  Figure oneOpen, oneListing, connect;
  for (const int members : sizes) {
    TeamHarness team;
    startTeam(team, static_cast<size_t>(members), memberArguments, o, own);
    const std::string through = team.address(0);
    // The baselines use the single server of the team of 1, which spares starting another. Without
    // a 1 in sizes they stay unset, and the report skips them.
    if (members == 1) {
      connect = rawConnect(team, through, rounds);
      oneOpen = measure(team, rounds, [&] {
        ClientTeamingCmdContextType* context = caller.open(through, false);
        osCltTeamCmd_CloseCommandSession(&context);
      });
      // Opened outside the measurement, so the figure holds listings alone.
      ClientTeamingCmdContextType* context = caller.open(through, false);
      oneListing = measure(team, rounds, [&] { caller.list(context); });
      osCltTeamCmd_CloseCommandSession(&context);
    }
    Figure open, close;
    openAndClose(
        team, rounds, [&] { return caller.open(through, true); },
        [](ClientTeamingCmdContextType* context) { osCltTeamCmd_CloseCommandSession(&context); }, open, close);
    opens.push_back(open);
    closes.push_back(close);
    ClientTeamingCmdContextType* context = caller.open(through, true);
    listings.push_back(measure(team, rounds, [&] { caller.list(context); }));
    osCltTeamCmd_CloseCommandSession(&context);
    team.stop();
    // Cleared while team still exists, as team goes out of scope at the end of this pass and a
    // pointer to it would dangle.
    liveTeam = nullptr;
  }

  std::printf("teamed open and store listing, %d rounds each (medians), load average %s -> %s\n", rounds,
              loadBefore.c_str(), loadAverage().c_str());
  std::printf("test server programs on cores %s, client on cores %s; cpu: the client process, all threads;\n"
              "members' cpu: the test server programs (an open's includes its close); sw: thread switches, pf: minor page faults per call\n",
              coresText(o.ServerCores).c_str(), coresText(o.ClientCores).c_str());
  const bool single = std::find(sizes.begin(), sizes.end(), 1) != sizes.end();
  if (single) {
    row("raw loopback TCP connect", connect);
    row("one server open + close", oneOpen);
    row("one server listing", oneListing);
  }
  char label[64];
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::snprintf(label, sizeof label, "teamed open, %d members", sizes[i]);
    row(label, opens[i]);
    std::snprintf(label, sizeof label, "teamed close, %d members", sizes[i]);
    row(label, closes[i]);
    std::snprintf(label, sizeof label, "teamed listing, %d members", sizes[i]);
    row(label, listings[i]);
  }
  // Gives the index of the first entry with this size, or sizes.size() when there is none. The
  // check on 16 below tests for that, and single already vouches for 1. With the default sizes
  // at(16) is 3 and at(1) is 0.
  const auto at = [&](int members) { return std::find(sizes.begin(), sizes.end(), members) - sizes.begin(); };
  if (single && at(16) < static_cast<ptrdiff_t>(sizes.size())) {
    std::printf("open 16 / 1 members                  %9.2f      (goal <= 2)\n",
                opens[at(16)].Median / opens[at(1)].Median);
    serverCores("teamed open, 16 members", 16, opens[at(16)], o.ServerCores);
    std::printf("listing 16 / 1 members               %9.2f      (goal <= 2)\n",
                listings[at(16)].Median / listings[at(1)].Median);
  }
  return 0;
}
