// A whole teamed listing of 10000 objects, every one held by every member,
// over teams of 3 and 8 in-process test servers (each on its own loopback
// address), next to the same listing on one server outside teaming, in the
// same run. Pages of 100 objects, the servers' limit. The members are asked
// in parallel and their pages stitched on the calling thread, so the goals
// are 1.5 times the one-server listing at 3 members and twice at 8.
//
// Every member holds and lists all 10000 objects (as a teamed create leaves
// them), so a team of n moves, hashes and parses n times the one server's
// reply bytes on each side, besides the store lookup that begins each page.
// The floor lines say what that costs on the cores given: the members' CPU
// over the server cores and the client's over the client cores, against the
// one-server time; and the MD5 of one listing's reply bytes on one core (a
// reply body is one MD5 stream, hashed by the server and by the client).
//
//   bench_lodestar_team_objects [rounds] [--server-cores LIST] [--client-cores LIST]
//
// The servers' threads run on the server cores (a real member has hardware
// of its own), the caller's on the client cores. With both lists given the
// CPU of each side is printed beside the figure: the servers' threads are
// those held to the server cores. BENCH_SYSTEM_MALLOC set: glibc's own
// trimming of freed memory, as in the pipeline benches.
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PipelineBench.h"
#include "team_bench.h"

namespace {

using namespace team_bench;
using pipeline_bench::Cores;
using pipeline_bench::fail;
using Clock = std::chrono::steady_clock;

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

// CPU seconds of the process, and of its threads held to `cores`.
double processCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
double threadsCpu(const Cores& cores) {
  static const double tick = double(sysconf(_SC_CLK_TCK));
  double total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return 0;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream status(dir + "/status");
    std::string line, allowed;
    while (std::getline(status, line))
      if (line.rfind("Cpus_allowed_list:", 0) == 0) allowed = line.substr(line.find_first_not_of(" \t", 18));
    Cores held;
    if (!pipeline_bench::parseCores(allowed.c_str(), held) || held != cores) continue;
    std::ifstream in(dir + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // utime and stime are the 12th and 13th fields after the command's ")".
    std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 1)));
    std::string skip;
    for (int f = 0; f < 11 && fields >> skip;) ++f;
    double user = 0, system = 0;
    fields >> user >> system;
    total += (user + system) / tick;
  }
  closedir(tasks);
  return total;
}

struct Figure {
  double Median = 0, Cpu = 0, ServerCpu = 0;  // seconds per listing
  uint64_t Received = 0;                      // reply bytes per listing, every member's
  double StoreLookups = 0;                    // seconds of as many store lookups as a listing has pages
};

// Reply bytes the session's transports took in so far.
uint64_t bytesReceived(const ClientTeamingCmdContextType* context) {
  uint64_t total = 0;
  for (const ClientTransportCmdContextType* t : context->Transports)
    if (t) total += t->TransportStatistics.TotalBytesReceived;
  return total;
}

// Seconds of one core's MD5 over bytes of a listing's replies (median of a few).
double md5Seconds(uint64_t bytes) {
  const pipeline_bench::Bytes data(bytes, 0x5a);
  std::vector<double> times;
  for (int r = 0; r < 5; ++r) {
    const auto start = Clock::now();
    pipeline_bench::md5Alone(data);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return pipeline_bench::median(times);
}

Figure listing(size_t members, bool teamed, int rounds, const Cores& server, const Cores& client) {
  cpu_set_t own;
  if (pthread_getaffinity_np(pthread_self(), sizeof own, &own) != 0) fail("affinity");
  // The servers' threads take the affinity of the thread that starts them.
  pipeline_bench::pinThread(server);
  ObjectTeam team(members);
  if (!client.empty())
    pipeline_bench::pinThread(client);
  else if (pthread_setaffinity_np(pthread_self(), sizeof own, &own) != 0)
    fail("affinity");
  Caller caller;
  ClientTeamingCmdContextType* context = caller.open(team, teamed);
  if (!context) fail("open");
  KeyType store{};
  setString(store, "team");
  std::vector<ObjectType> objects(kPage);
  std::vector<ObjectTeamingListConsistencyStatusType> consistency(kPage);
  const ObjectListFilterType filter{};
  std::vector<double> times;
  double cpuBefore = 0, serverBefore = 0;
  uint64_t receivedBefore = 0;
  // Round -1 is not timed: the first listing of a store builds the servers'
  // order of it, and the first rounds of a process grow its heaps.
  for (int r = -1; r < rounds; ++r) {
    if (r == 0) {
      cpuBefore = processCpu();
      serverBefore = server.empty() ? 0 : threadsCpu(server);
      receivedBefore = bytesReceived(context);
    }
    const auto start = Clock::now();
    CompoundListHandleType handle{};
    uint64_t listed = 0;
    bool partial = true;
    while (partial) {
      BufferType meta{};
      uint32_t count = 0;
      if (osCltTeamCmd_ListObjects(context, &caller.credentials.ClientCredentials, &store, &filter, false, true, kPage,
                                   objects.data(), consistency.data(), &meta, &handle, &partial, &count) != 0)
        fail("listing");
      listed += count;
    }
    if (listed != kObjects) fail("listing missed objects");
    if (r >= 0) times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  Figure f;
  f.Median = pipeline_bench::median(times);
  f.ServerCpu = server.empty() ? 0 : (threadsCpu(server) - serverBefore) / rounds;
  f.Cpu = (processCpu() - cpuBefore) / rounds - f.ServerCpu;
  f.Received = (bytesReceived(context) - receivedBefore) / uint64_t(rounds);
  {
    // A teamed page begins with the store listed by its key on every member;
    // here as many of those lookups as a listing has pages, on their own (on
    // one server: the same exchange, for its cost without the fan-out).
    ObjectStoreListFilterType exact{};
    exact.KeyFilter.ExactMatch = true;
    exact.KeyFilter.Key = store;
    ObjectStoreType found{};
    ObjectStoreProperties properties{};
    ObjectStoreTeamingListConsistencyStatusType status{};
    std::vector<double> lookups;
    for (int r = 0; r < rounds; ++r) {
      const auto start = Clock::now();
      for (uint32_t p = 0; p < kObjects / kPage; ++p) {
        CompoundListHandleType handle{};
        bool partial = false;
        uint32_t count = 0;
        if (osCltTeamCmd_ListObjectStores(context, &caller.credentials.ClientCredentials, &exact, 1, &found,
                                          &properties, &status, &handle, &partial, &count) != 0 ||
            count != 1)
          fail("store lookup");
      }
      lookups.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    f.StoreLookups = pipeline_bench::median(lookups);
  }
  osCltTeamCmd_CloseCommandSession(&context);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Cores server, client;
  const std::vector<const char*> rest = pipeline_bench::takeCoreOptions(argc, argv, server, client);
  std::sort(server.begin(), server.end());
  int rounds = 5;
  if (rest.size() > 1 || (rest.size() == 1 && ((rounds = std::atoi(rest[0])) <= 0 || rounds > 1000)))
    fail("usage: [rounds 1-1000] [--server-cores LIST] [--client-cores LIST]");
  // The in-process servers build every reply in fresh memory; as in the
  // pipeline benches, refaulting it after each trim is not measured.
  pipeline_bench::keepFreedMemory();
  const std::string loadBefore = pipeline_bench::loadAverage();
  const Figure one = listing(1, false, rounds, server, client);
  const Figure three = listing(3, true, rounds, server, client);
  const Figure eight = listing(8, true, rounds, server, client);
  const bool split = !server.empty() && !client.empty();
  std::printf("whole listing of %u objects in pages of %u, %d rounds each (medians), load average %s -> %s\n", kObjects,
              kPage, rounds, loadBefore.c_str(), pipeline_bench::loadAverage().c_str());
  std::printf("in-process servers on cores %s, client on cores %s; cpu per listing%s\n",
              pipeline_bench::coresText(server).c_str(), pipeline_bench::coresText(client).c_str(),
              split ? ": the client's threads and the servers' apart" : " (client and servers together)");
  const auto row = [&](const char* what, const Figure& f) {
    if (split)
      std::printf("%-28s %9.1f ms   cpu %8.1f ms   servers' cpu %8.1f ms\n", what, f.Median * 1e3, f.Cpu * 1e3,
                  f.ServerCpu * 1e3);
    else
      std::printf("%-28s %9.1f ms   cpu %8.1f ms\n", what, f.Median * 1e3, f.Cpu * 1e3);
  };
  row("one server", one);
  row("teamed, 3 members", three);
  row("teamed, 8 members", eight);
  std::printf("3 members / one server      %9.2f      (goal <= 1.5)\n", three.Median / one.Median);
  std::printf("8 members / one server      %9.2f      (goal <= 2)\n", eight.Median / one.Median);
  // What the cores given allow: each side's CPU spread evenly over its
  // cores, the two sides at work at once (at best) or in turn, as a page's
  // request and reply make them for one member.
  const auto floor = [&](const char* what, const Figure& f) {
    std::printf("floor, %-20s reply bytes %6.2f MB", what, double(f.Received) / 1e6);
    if (split) {
      const double servers = f.ServerCpu / double(server.size()), clients = f.Cpu / double(client.size());
      std::printf("   servers' cpu / %zu cores %6.1f ms, client cpu / %zu cores %6.1f ms: %4.2f x one server at "
                  "once, %4.2f x in turn",
                  server.size(), servers * 1e3, client.size(), clients * 1e3, std::max(servers, clients) / one.Median,
                  (servers + clients) / one.Median);
    }
    std::printf("\n");
  };
  std::printf("store lookups alone, %u of them (one per teamed page): %.1f ms on one server, %.1f ms at 3 members, "
              "%.1f ms at 8\n",
              kObjects / kPage, one.StoreLookups * 1e3, three.StoreLookups * 1e3, eight.StoreLookups * 1e3);
  floor("one server:", one);
  floor("3 members:", three);
  floor("8 members:", eight);
  const double md5 = md5Seconds(one.Received);
  std::printf("floor: md5 of one listing's reply bytes (%.2f MB) on one core %.1f ms (%.0f MB/s); each side hashes "
              "them once per member: %.1f ms at 3 members, %.1f ms at 8, over the cores of a side\n",
              double(one.Received) / 1e6, md5 * 1e3, double(one.Received) / 1e6 / md5, 3 * md5 * 1e3, 8 * md5 * 1e3);
  return 0;
}
