// A whole teamed listing of 10000 objects, every one held by every member,
// over teams of 3 and 8 in-process test servers (each on its own loopback
// address), next to the same listing on one server outside teaming, in the
// same run. Pages of 100 objects, the servers' limit. The members are asked
// in parallel and their pages stitched on the calling thread, so the goals
// are 1.5 times the one-server listing at 3 members and twice at 8.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "team_bench.h"

namespace {

using namespace team_bench;

constexpr uint32_t kObjects = 10000;
constexpr uint32_t kPage = 100;

// A team whose members also hold every one of the objects.
struct ObjectTeam : Team {
  explicit ObjectTeam(size_t count) : Team(count) {
    for (size_t i = 0; i < count; ++i) {
      for (uint32_t k = 0; k < kObjects; ++k) {
        char uuid[33];
        std::snprintf(uuid, sizeof uuid, "%08x0000000000000000%08x", k * 2654435761u, k);
        lodestar_test::TeamedObjectSeed object;
        std::string why;
        lodestar_test::parseTeamedObject(
            "team/o" + std::to_string(k) + ",uuid=" + uuid + ",creation=" + everyMember(count), object, why);
        lodestar_test::seedTeamedObject(group[i].model(), object);
      }
    }
  }
};

ObjectTeam& team(size_t count) {
  static std::map<size_t, std::unique_ptr<ObjectTeam>> teams;
  auto& t = teams[count];
  if (!t) t = std::make_unique<ObjectTeam>(count);
  return *t;
}

void listing(benchmark::State& state, size_t members, bool teamed) {
  Caller caller;
  ClientTeamingCmdContextType* context = caller.open(team(members), teamed);
  if (!context) {
    state.SkipWithError("open failed");
    return;
  }
  KeyType store{};
  setString(store, "team");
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
      if (osCltTeamCmd_ListObjects(context, &caller.credentials.ClientCredentials, &store, &filter, false, true, kPage,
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
