// The teamed command session's open and its store listing over teams of 1,
// 3, 8 and 16 in-process test servers (each on its own loopback address),
// next to the same calls on one server outside teaming and to a raw
// loopback TCP connect, all in the same run. The members are asked in
// parallel, so the goal is a 16-member open within twice a 1-member one.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "TeamSeed.h"
#include "TestServer.h"
#include "mod_lib/PasswordHash.h"
#include "mod_lib/SessionLog.h"
#include "mod_teaming/ClientTeamingModuleCmd.h"

namespace {

using namespace lodestar_test;

template <typename S>
void setString(S& s, const std::string& text) {
  std::memset(&s, 0, sizeof s);
  s.StringSize = static_cast<uint32_t>(text.size());
  std::memcpy(s.String, text.data(), text.size());
}

// A session log that takes errors only.
LogContextType* benchLog() {
  static LogContextType context = [] {
    LogContextType c{};
    SessionLogLevelType levels{};
    for (auto& level : levels.LogLevel) level = OSCLT_LOG_LEVEL_ERROR;
    char path[] = "/tmp/bench-lodestar-team-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    osCltTbl_InitTubeLogContext(&c, OSCLT_LOG_MODULE_CMD, "B", 0, "bench", path, &levels, 1 << 20, 0);
    unlink(path);
    return c;
  }();
  return &context;
}

// A team of count servers on 127.0.0.2 onwards, each holding its record of
// the teamed store "team".
struct Team {
  explicit Team(size_t count) : group(count, ServerConfig{}, true) {
    std::string table;
    for (size_t i = 0; i < count; ++i) {
      const Endpoint e = group[i].endpoints().at(0);
      table += (i ? "+" : "") + e.Address + ":" + std::to_string(e.Port) + ":" + std::to_string(e.Port);
    }
    char creation[24];
    std::snprintf(creation, sizeof creation, "%llx", count >= 64 ? ~0ull : (1ull << count) - 1);
    for (size_t i = 0; i < count; ++i) {
      TeamedStoreSeed seed;
      std::string why;
      parseTeamedStore("team,uuid=00112233445566778899aabbccddeeff,index=" + std::to_string(i) + ",members=" + table +
                           ",creation=" + creation + ",description=bench",
                       seed, why);
      seedTeamedStore(group[i].model(), seed);
    }
  }
  ServerGroup group;
};

Team& team(size_t count) {
  static std::map<size_t, std::unique_ptr<Team>> teams;
  auto& t = teams[count];
  if (!t) t = std::make_unique<Team>(count);
  return *t;
}

struct Caller {
  Caller() {
    const ServerConfig config;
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
    osCltCrypt_HashPasswordString(benchLog(), static_cast<uint32_t>(config.Identifier.size()), config.Identifier.c_str(),
                                  &password.StringSize, password.String);
    setString(credentials.ClearPassword, config.Password);
  }
  ClientTeamingCmdContextType* open(Team& t, bool teamed) {
    AddressPortType address{};
    const Endpoint e = t.group[0].endpoints().at(0);
    setString(address.Address, e.Address);
    address.PortNumber = e.Port;
    KeyType key{};
    setString(key, "team");
    ClientTeamingCmdContextType* context = nullptr;
    if (osCltTeamCmd_OpenCommandSession(benchLog(), &address, &credentials, &key, teamed, &options, errors,
                                        &connection, &context) != 0)
      return nullptr;
    return context;
  }
  SessionOptionsType options{};
  CredentialsInternalType credentials{};
  int32_t errors[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  TeamMemberConnectionStatusType connection{};
};

void openClose(benchmark::State& state, size_t members, bool teamed) {
  Team& t = team(members);
  Caller caller;
  for (auto _ : state) {
    ClientTeamingCmdContextType* context = caller.open(t, teamed);
    if (!context) {
      state.SkipWithError("open failed");
      break;
    }
    osCltTeamCmd_CloseCommandSession(&context);
  }
}

void listing(benchmark::State& state, size_t members, bool teamed) {
  Team& t = team(members);
  Caller caller;
  ClientTeamingCmdContextType* context = caller.open(t, teamed);
  if (!context) {
    state.SkipWithError("open failed");
    return;
  }
  ObjectStoreListFilterType filter{};
  filter.KeyFilter.ExactMatch = true;
  setString(filter.KeyFilter.Key, "team");
  auto store = std::make_unique<ObjectStoreType>();
  ObjectStoreProperties properties{};
  ObjectStoreTeamingListConsistencyStatusType consistency{};
  for (auto _ : state) {
    CompoundListHandleType handle{};
    bool partial = false;
    uint32_t count = 0;
    if (osCltTeamCmd_ListObjectStores(context, &caller.credentials.ClientCredentials, &filter, 1, store.get(),
                                      &properties, &consistency, &handle, &partial, &count) != 0 ||
        count != 1) {
      state.SkipWithError("listing failed");
      break;
    }
  }
  osCltTeamCmd_CloseCommandSession(&context);
}

void BM_TeamedOpen(benchmark::State& state) { openClose(state, static_cast<size_t>(state.range(0)), true); }
void BM_TeamedListing(benchmark::State& state) { listing(state, static_cast<size_t>(state.range(0)), true); }
void BM_OneServerOpen(benchmark::State& state) { openClose(state, 1, false); }
void BM_OneServerListing(benchmark::State& state) { listing(state, 1, false); }

// A TCP connect to member 0 and its close, nothing sent.
void BM_RawConnect(benchmark::State& state) {
  const Endpoint e = team(1).group[0].endpoints().at(0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(e.Port);
  inet_pton(AF_INET, e.Address.c_str(), &to.sin_addr);
  for (auto _ : state) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      if (fd >= 0) close(fd);
      state.SkipWithError("connect failed");
      break;
    }
    close(fd);
  }
}

BENCHMARK(BM_RawConnect)->UseRealTime();
BENCHMARK(BM_OneServerOpen)->UseRealTime();
BENCHMARK(BM_TeamedOpen)->Arg(1)->Arg(3)->Arg(8)->Arg(16)->UseRealTime();
BENCHMARK(BM_OneServerListing)->UseRealTime();
BENCHMARK(BM_TeamedListing)->Arg(1)->Arg(3)->Arg(8)->Arg(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
