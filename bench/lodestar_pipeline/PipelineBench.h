// What the pipeline benchmarks share: the raw costs every figure is set
// against (the TTTD breaker on one thread, SHA-1, loopback TCP), measured in
// the same run, and the small helpers around them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mod_lib/SessionLog.h"
#include "mod_pipeline/ClientPipeline.h"

namespace pipeline_bench {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const char* what);
// Seconds of the fastest of rounds runs of body.
double best(int rounds, const std::function<void()>& body);
// Random bytes from a fixed seed.
Bytes randomBytes(size_t size, uint64_t seed);
// A log at error level in a file that is gone once opened.
LogContextType makeLog(uint32_t module, const char* name);
// The 1-minute load average, for the report beside each figure.
std::string loadAverage();
// CPU seconds (user and system) this process has used so far, all threads.
double processCpuSeconds();
// Keeps freed blocks in the process instead of handing them back to the
// system. The in-process test server builds every frame in fresh memory;
// with glibc's defaults a frame of 1 MiB or more is mapped and unmapped each
// time, and refaulting its pages (costly on virtual machines) would be
// measured as the pipeline's. Skipped when BENCH_SYSTEM_MALLOC is set.
void keepFreedMemory();

// Writes all of data into a low-bandwidth write pipeline in calls of callSize bytes.
void writeInCalls(ClientPipelineContextType* pipeline, const Bytes& data, uint32_t callSize);

// Cuts data with the TTTD breaker alone on one thread.
void breakerAlone(const Bytes& data);
void sha1Alone(const Bytes& data);
void md5Alone(const Bytes& data);
// The frame checksum's MD5 of every 64 KiB piece, pieces side by side.
void md5PiecesAlone(const Bytes& data);
// CPU numbers to run on; empty: wherever the system likes.
using Cores = std::vector<int>;
// "4,5", "4-7" or a mix; false on anything else.
bool parseCores(const char* text, Cores& cores);
// Takes --server-cores LIST and --client-cores LIST out of the command line
// (failing on a bad list) and returns the other arguments in order.
std::vector<const char*> takeCoreOptions(int argc, char** argv, Cores& server, Cores& client);
// Keeps the calling thread (and the threads and processes it starts from now
// on) to cores; nothing when empty.
void pinThread(const Cores& cores);

// "4,5" for a list of cores, "any" for none.
std::string coresText(const Cores& cores);
// Median of the values (the mean of the middle two for an even count).
double median(std::vector<double> values);

// Sends data (total bytes of it over and over, 0: once) through a loopback
// TCP connection in 1 MiB writes from a thread on writer's cores to a thread
// on reader's cores.
void loopbackTcp(const Bytes& data, const Cores& writer = {}, const Cores& reader = {}, size_t total = 0);

}  // namespace pipeline_bench
