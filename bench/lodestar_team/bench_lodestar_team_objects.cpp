// A whole teamed listing of 10000 objects, every one held by every member,
// over teams of 3 and 8 in-process test servers (each on its own loopback
// address), next to the same listing on one server outside teaming, in the
// same run. Pages of 100 objects, the servers' limit. The members are asked
// in parallel and their pages stitched on the calling thread, so the goals
// are 1.5 times the one-server listing at 3 members and twice at 8.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TeamSeed.h"
#include "TestServer.h"
#include "mod_lib/PasswordHash.h"
#include "mod_lib/SessionLog.h"
#include "mod_teaming/ClientTeamingModuleCmd.h"

namespace {

using namespace lodestar_test;

constexpr uint32_t kObjects = 10000;
constexpr uint32_t kPage = 100;

template <typename S>
void setString(S& s, const std::string& text) {
  std::memset(&s, 0, sizeof s);
  s.StringSize = static_cast<uint32_t>(text.size());
  std::memcpy(s.String, text.data(), text.size());
}

LogContextType* benchLog() {
  static LogContextType context = [] {
    LogContextType c{};
    SessionLogLevelType levels{};
    for (auto& level : levels.LogLevel) level = OSCLT_LOG_LEVEL_ERROR;
    char path[] = "/tmp/bench-lodestar-team-objects-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    osCltTbl_InitTubeLogContext(&c, OSCLT_LOG_MODULE_CMD, "B", 0, "bench", path, &levels, 1 << 20, 0);
    unlink(path);
    return c;
  }();
  return &context;
}

// count servers on 127.0.0.2 onwards, each holding its record of the teamed
// store "team" and its copy of every object.
struct Team {
  explicit Team(size_t count) : group(count, ServerConfig{}, true) {
    std::string table;
    for (size_t i = 0; i < count; ++i) {
      const Endpoint e = group[i].endpoints().at(0);
      table += (i ? "+" : "") + e.Address + ":" + std::to_string(e.Port) + ":" + std::to_string(e.Port);
    }
    char creation[24];
    std::snprintf(creation, sizeof creation, "%llx", (1ull << count) - 1);
    for (size_t i = 0; i < count; ++i) {
      TeamedStoreSeed store;
      std::string why;
      parseTeamedStore("team,uuid=00112233445566778899aabbccddeeff,index=" + std::to_string(i) + ",members=" + table +
                           ",creation=" + creation + ",description=bench",
                       store, why);
      seedTeamedStore(group[i].model(), store);
      for (uint32_t k = 0; k < kObjects; ++k) {
        char uuid[33];
        std::snprintf(uuid, sizeof uuid, "%08x0000000000000000%08x", k * 2654435761u, k);
        TeamedObjectSeed object;
        parseTeamedObject("team/o" + std::to_string(k) + ",uuid=" + uuid + ",creation=" + creation, object, why);
        seedTeamedObject(group[i].model(), object);
      }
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

void listing(benchmark::State& state, size_t members, bool teamed) {
  Team& t = team(members);
  const ServerConfig config;
  SessionOptionsType options{};
  options.MinProtocolVersion = 4;
  options.MaxProtocolVersion = 12;
  options.ThreadCount = 2;
  options.SocketPollTimeoutMilliseconds = 5000;
  options.TeamMemberUTCSpreadThresholdSeconds = 5;
  CredentialsInternalType credentials{};
  setString(credentials.ClientCredentials.VendorString, config.Vendor);
  setString(credentials.ClientCredentials.ProductVersionString, "1.0");
  setString(credentials.ClientCredentials.IdentifierString, config.Identifier);
  StringType& password = credentials.ClientCredentials.PasswordString;
  setString(password, config.Password);
  osCltCrypt_HashPasswordString(benchLog(), static_cast<uint32_t>(config.Identifier.size()), config.Identifier.c_str(),
                                &password.StringSize, password.String);
  setString(credentials.ClearPassword, config.Password);
  AddressPortType address{};
  const Endpoint e = t.group[0].endpoints().at(0);
  setString(address.Address, e.Address);
  address.PortNumber = e.Port;
  KeyType store{};
  setString(store, "team");
  int32_t errors[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  TeamMemberConnectionStatusType connection{};
  ClientTeamingCmdContextType* context = nullptr;
  if (osCltTeamCmd_OpenCommandSession(benchLog(), &address, &credentials, &store, teamed, &options, errors,
                                      &connection, &context) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<ObjectType> objects(kPage);
  std::vector<ObjectTeamingListConsistencyStatusType> consistency(kPage);
  const ObjectListFilterType filter{};
  for (auto _ : state) {
    CompoundListHandleType handle{};
    uint64_t listed = 0;
    bool partial = true;
    while (partial) {
      BufferType meta{};
      uint32_t count = 0;
      if (osCltTeamCmd_ListObjects(context, &credentials.ClientCredentials, &store, &filter, false, true, kPage,
                                   objects.data(), consistency.data(), &meta, &handle, &partial, &count) != 0) {
        state.SkipWithError("listing failed");
        break;
      }
      listed += count;
    }
    if (listed != kObjects) {
      state.SkipWithError("listing missed objects");
      break;
    }
  }
  osCltTeamCmd_CloseCommandSession(&context);
}

void BM_OneServerObjectListing(benchmark::State& state) { listing(state, 1, false); }
void BM_TeamedObjectListing(benchmark::State& state) { listing(state, static_cast<size_t>(state.range(0)), true); }

BENCHMARK(BM_OneServerObjectListing)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TeamedObjectListing)->Arg(3)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
