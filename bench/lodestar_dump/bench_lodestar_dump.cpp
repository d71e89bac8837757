// The cost of an Object dump whose level the module refuses, next to the same
// loop at DEBUG (every line written to the session log) and to the raw cost
// of writing the same lines with one write(2) each.
//
//   bench_lodestar_dump [iterations]   (default 100000)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mod_lib/ClientDebug.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

ObjectType sampleObject() {
  ObjectType o{};
  o.Id = 12345;
  o.ConfigState = 3;
  std::strcpy(o.Key.String, "volumes/archive-0001/segment-000042");
  o.Key.StringSize = static_cast<uint32_t>(std::strlen(o.Key.String));
  o.Version = 7;
  o.DataSize = 1ull << 30;
  o.DataStored = 1ull << 28;
  o.CreationDateUTC = {1, 2, 3, 4, 5, 2026};
  std::strcpy(o.TagList.String, "LOCK@2030-01-01 keep");
  o.TagList.StringSize = static_cast<uint32_t>(std::strlen(o.TagList.String));
  o.StorageMode = {1, 0};
  return o;
}

// Dumps the object iterations times at level 1 with the module at threshold.
double dumpLoop(LogContextType& context, uint32_t threshold, const ObjectType& object, long iterations) {
  for (auto& level : context.SessionLogLevel.LogLevel) level = threshold;
  const auto start = Clock::now();
  for (long i = 0; i < iterations; ++i) {
    rDbgPrv_LogObjectType(&context, __FILE__, "bench", __LINE__, OSCLT_LOG_LEVEL_DEBUG, &object);
  }
  return seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 100000;
  char directory[] = "/tmp/bench-lodestar-dump-XXXXXX";
  if (!mkdtemp(directory)) return 1;
  const std::string logFile = std::string(directory) + "/dump.log";
  const std::string rawFile = std::string(directory) + "/raw.log";

  LogContextType context{};
  SessionLogLevelType levels{};
  // A 64 MiB wrap-around file: the DEBUG loop never grows the disk use past it.
  if (osCltTbl_InitTubeLogContext(&context, OSCLT_LOG_MODULE_CMD, "B", 0, "bench", logFile.c_str(), &levels,
                                  64u << 20, 0) != 0) {
    std::fprintf(stderr, "cannot open the session log\n");
    return 1;
  }
  const ObjectType object = sampleObject();

  const double refused = dumpLoop(context, OSCLT_LOG_LEVEL_ERROR, object, iterations);
  struct stat before {};
  stat(logFile.c_str(), &before);
  const double debug = dumpLoop(context, OSCLT_LOG_LEVEL_DEBUG, object, iterations);

  // One Object dump writes 36 lines (its own and those of its nested dumps);
  // the raw cost writes as many lines of a typical length, one write(2) each.
  constexpr int kLinesPerDump = 36;
  const std::string line(160, 'x');
  const int fd = open(rawFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  const auto rawStart = Clock::now();
  for (long i = 0; i < iterations * kLinesPerDump; ++i) {
    if (i % (1 << 18) == 0) lseek(fd, 0, SEEK_SET);  // stay within a few tens of MiB
    if (write(fd, line.data(), line.size()) < 0) return 1;
  }
  const double raw = seconds(Clock::now() - rawStart);
  close(fd);

  std::printf("Object dumps: %ld iterations\n", iterations);
  std::printf("  refused level : %10.6f s  (%8.1f ns/dump)\n", refused, refused * 1e9 / iterations);
  std::printf("  DEBUG         : %10.6f s  (%8.1f us/dump)\n", debug, debug * 1e6 / iterations);
  std::printf("  raw write(2)  : %10.6f s  (%d lines of 160 bytes per dump)\n", raw, kLinesPerDump);
  std::printf("  refused / DEBUG      = %.5f %%\n", 100.0 * refused / debug);
  std::printf("  DEBUG / raw write(2) = %.2f\n", debug / raw);
  std::printf("  refused / raw write(2) = %.5f %%\n", 100.0 * refused / raw);

  unlink(logFile.c_str());
  unlink(rawFile.c_str());
  rmdir(directory);
  return refused < debug / 100 ? 0 : 2;
}
