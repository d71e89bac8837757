// The reads of a teamed data session: an object of MiB random bytes, written
// by section writes to a team of 3 test server programs (duplication 0),
// read back whole by section reads (8 MiB sections: each manifest rebuilt
// from the members holding the section, each chunk fetched from its serving
// member) and by high-bandwidth byte reads (8 MiB buffers), next to the
// same reads from one server through a data session that is not teamed,
// and to `cat` of the same bytes from a file, all in the same run. Each read
// is timed from its seek to its last byte; the bytes are compared with what
// was written once per kind. Each member is a process of its own on the
// server cores. Goal: the team at 0.7 x the one-server rate or better.
//
//   bench_lodestar_team_reads [MiB] [rounds] [--server-cores LIST] [--client-cores LIST]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PipelineBench.h"
#include "SectionReader.h"
#include "SectionWriter.h"
#include "data_caller.h"
#include "member_bench.h"
#include "mod_data/DataSession.h"
#include "mod_data/DataWriteBytes.h"

namespace {

using namespace pipeline_bench;
using namespace member_bench;

constexpr uint32_t kSection = 8u << 20;
constexpr uint32_t kBuffer = 8u << 20;

// Every member holds the store and an empty object "obj" over the whole team.
TeamHarness::Arguments withObject() {
  return [](size_t index, const std::vector<std::string>& addresses) {
    std::vector<std::string> arguments = member_bench::memberArguments(index, addresses);
    char creation[24];
    std::snprintf(creation, sizeof creation, "%llx", (1ull << addresses.size()) - 1);
    arguments.push_back("--teamed-object");
    arguments.push_back("team/obj,uuid=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf,creation=" + std::string(creation) +
                        ",mode=variable,duplication=0");
    return arguments;
  };
}

struct Rates {
  double Sections = 1e30, Bytes = 1e30;  // best seconds
};

void check(const lodestar_team_copy::WriteResult& result, const char* what) {
  if (result.Status == 0) return;
  std::fprintf(stderr, "%s: %s: %d\n", what, result.FailedCall.c_str(), result.Status);
  fail(what);
}

// A fresh team of members (1: a session that is not teamed): the data
// written and flushed, then read rounds times each way.
Rates reads(DataCaller& caller, const Bytes& data, size_t members, int rounds, const BenchOptions& o,
            const cpu_set_t& own) {
  TeamHarness team;
  startTeam(team, members, withObject(), o, own);
  DataSessionHandle session = caller.open(team.address(0), members > 1);
  check(lodestar_team_copy::writeSections(&session, data.data(), data.size(), 0, true, kSection), "write");
  uint64_t size = 0, stored = 0;
  JobStatisticsType statistics{};
  ClientPipelineStatisticsType pipeline{};
  if (osCltData_Flush(&session, &size, &stored, &statistics, &pipeline) != 0 || size != data.size()) fail("flush");
  Rates best;
  // The bytes land in one buffer, as a copying program's would.
  Bytes back(data.size());
  const lodestar_team_copy::Sink keep = [&](uint64_t offset, const uint8_t* bytes, size_t n) {
    std::memcpy(&back[offset], bytes, n);
    return true;
  };
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    check(lodestar_team_copy::readSections(&session, 0, data.size(), kSection, keep), "sections");
    best.Sections = std::min(best.Sections, since(start));
    if (r == 0 && back != data) fail("section reads differ from what was written");
    std::fill(back.begin(), back.end(), 0);
    start = Clock::now();
    check(lodestar_team_copy::readBytes(&session, 0, data.size(), kBuffer, false, keep), "bytes");
    best.Bytes = std::min(best.Bytes, since(start));
    if (r == 0 && back != data) fail("byte reads differ from what was written");
  }
  caller.close(session);
  for (size_t i = 0; i < team.size(); ++i) team.lines(i);
  team.stop();
  liveTeam = nullptr;
  return best;
}

// `cat` of the bytes from a file into /dev/null; seconds.
double catFile(const std::string& path) {
  const std::string command = "cat '" + path + "' > /dev/null";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) fail("cat");
  return since(start);
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions o;
  std::vector<const char*> positional = takeCoreOptions(argc, argv, o.ServerCores, o.ClientCores);
  const size_t mib = positional.size() > 0 ? std::strtoul(positional[0], nullptr, 10) : 1024;
  const int rounds = positional.size() > 1 ? std::atoi(positional[1]) : 3;
  if (mib == 0 || mib > 4096 || rounds <= 0 || positional.size() > 2)
    fail("usage: [MiB up to 4096] [rounds] [--server-cores LIST] [--client-cores LIST]");
  const cpu_set_t own = benchStart();
  const Bytes data = randomBytes(mib << 20, 22);
  char path[] = "/tmp/bench-lodestar-team-reads-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) fail("temporary file");
  for (size_t at = 0; at < data.size();) {
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n <= 0) fail("write the file");
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  const std::string loadBefore = loadAverage();
  const double mb = static_cast<double>(data.size()) / 1e6;

  if (!o.ClientCores.empty()) pinThread(o.ClientCores);
  const double cat = best(rounds, [&] { catFile(path); });
  DataCaller caller(8, 30000);
  const Rates one = reads(caller, data, 1, rounds, o, own);
  const Rates team = reads(caller, data, 3, rounds, o, own);
  unlink(path);

  std::printf("%zu MiB of random bytes, %u MiB sections and buffers, 8 client threads, best of %d rounds, server "
              "cores %s, client cores %s, load average %s -> %s\n",
              mib, kSection >> 20, rounds, coresText(o.ServerCores).c_str(), coresText(o.ClientCores).c_str(),
              loadBefore.c_str(), loadAverage().c_str());
  std::printf("%-40s %8.0f MB/s\n", "cat of the file (page cache)", mb / cat);
  auto line = [&](const char* what, double seconds, double against, const char* name) {
    std::printf("%-40s %8.0f MB/s  %.2f x %s\n", what, mb / seconds, against / seconds, name);
  };
  line("one server, section reads", one.Sections, cat, "cat");
  line("one server, high-bandwidth byte reads", one.Bytes, cat, "cat");
  line("3 members, section reads", team.Sections, one.Sections, "one server (goal 0.7)");
  line("3 members, high-bandwidth byte reads", team.Bytes, one.Bytes, "one server (goal 0.7)");
  return 0;
}
