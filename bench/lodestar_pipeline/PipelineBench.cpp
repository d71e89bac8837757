/*
 * Supplies the pipeline benchmarks with test data, logs, core pinning and the baseline costs their
 * figures are set against. The baselines return no time themselves: callers wrap them in best(),
 * which with a single round is a plain stopwatch. A failed step that would spoil a run goes to
 * fail(), which ends the process, whereas parseCores reports a bad list to its caller. Core lists
 * pass from takeCoreOptions through parseCores to pinThread, which loopbackTcp calls in both of
 * its threads.
 */
#include "PipelineBench.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/evp.h>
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
#include <random>
#include <thread>

#include "mod_chunker/Tttd.h"
#include "mod_lib/Md5Lanes.h"

namespace pipeline_bench {

namespace {
constexpr size_t kSend = 1u << 20;
}

// exit() still runs the atexit handlers, which ServerProgram relies on to stop its child
// processes, but destroys none of the callers' local objects.
void fail(const char* what) {
  std::fprintf(stderr, "bench failed: %s\n", what);
  std::exit(1);
}

double best(int rounds, const std::function<void()>& body) {
  // Starts above any real duration so that the first round replaces it; with no rounds body never
  // runs and 1e30 is returned.
  double fastest = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    body();
    fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return fastest;
}

Bytes randomBytes(size_t size, uint64_t seed) {
  Bytes data(size);
  std::mt19937_64 random(seed);
  // Each draw fills eight bytes, and a tail shorter than that stays zero: of 20 bytes, 16 are
  // random and the last 4 are 0.
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t value = random();
    std::memcpy(data.data() + i, &value, 8);
  }
  return data;
}

LogContextType makeLog(uint32_t module, const char* name) {
  LogContextType c{};
  SessionLogLevelType levels{};
  for (auto& level : levels.LogLevel) level = OSCLT_LOG_LEVEL_ERROR;
  char path[] = "/tmp/bench-lodestar-XXXXXX";
  // mkstemp turns the X's into a unique name and creates the file. Only the name is needed, since
  // the log is set up by path, so the unlink has to wait until that is done.
  const int fd = mkstemp(path);
  if (fd < 0) fail("log file");
  close(fd);
  if (osCltTbl_InitTubeLogContext(&c, module, "B", 0, name, path, &levels, 1 << 20, 0) != 0) fail("log");
  unlink(path);
  return c;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "?" : one;
}

double processCpuSeconds() {
  rusage r{};
  if (getrusage(RUSAGE_SELF, &r) != 0) return 0;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(r.ru_utime) + seconds(r.ru_stime);
}

void writeInCalls(ClientPipelineContextType* pipeline, const Bytes& data, uint32_t callSize) {
  // The last call carries what is left: 2.5 MiB in 1 MiB calls goes out as 1, 1 and 0.5 MiB.
  // callSize must be above zero, or done would never advance.
  for (size_t done = 0; done < data.size(); done += callSize) {
    const BufferType call{static_cast<uint32_t>(std::min<size_t>(callSize, data.size() - done)),
                          const_cast<uint8_t*>(data.data() + done)};
    if (osCltPln_WriteToLowBWWritePipeline(pipeline, &call) != 0) fail("write");
  }
}

void keepFreedMemory() {
  if (std::getenv("BENCH_SYSTEM_MALLOC")) return;
  // Blocks under 32 MiB now come from the heap instead of a mapping of their own, and the heap top
  // is given back only once more than 1 GiB of it is free. mallopt returns 1 on success.
  if (mallopt(M_MMAP_THRESHOLD, 32 << 20) != 1 || mallopt(M_TRIM_THRESHOLD, 1 << 30) != 1) fail("mallopt");
}

void breakerAlone(const Bytes& data) {
  tttd_state* state = tttd_init();
  uint64_t at = 0;
  while (at < data.size()) {
    const uint64_t cut = tttd_get_break(state, data.data() + at, data.size() - at);
    // A cut of 0 means no break was found in the rest, which is then taken as one last chunk; this
    // also ends the loop.
    at += cut ? cut : data.size() - at;
  }
  tttd_free(state);
}

namespace {
void digest(const Bytes& data, const EVP_MD* method) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, method, nullptr) != 1) fail("digest");
}
}  // namespace

void sha1Alone(const Bytes& data) { digest(data, EVP_sha1()); }
void md5Alone(const Bytes& data) { digest(data, EVP_md5()); }

void md5PiecesAlone(const Bytes& data) {
  constexpr size_t kPiece = 65536;
  // Rounded up so that a short last piece gets a digest too: 100000 bytes make 2 pieces.
  const size_t pieces = (data.size() + kPiece - 1) / kPiece;
  std::vector<uint8_t> digests(pieces * OSCLT_MD5_DIGEST_SIZE);
  if (!osCltMd5_Pieces(data.data(), data.size(), kPiece, 0, pieces, digests.data())) fail("MD5 pieces");
}

std::vector<const char*> takeCoreOptions(int argc, char** argv, Cores& server, Cores& client) {
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--server-cores" || arg == "--client-cores") {
      // The bounds check comes first, so argv is not read past its end when the list is missing;
      // ++i then consumes the list, keeping it out of the positional arguments.
      if (i + 1 >= argc || !parseCores(argv[++i], arg == "--server-cores" ? server : client))
        fail("cores: a list such as 4,5 or 4-5");
    } else {
      positional.push_back(argv[i]);
    }
  }
  return positional;
}

bool parseCores(const char* text, Cores& cores) {
  cores.clear();
  const std::string list = text;
  // Running while at equals the size lets an empty text or a trailing comma produce an empty item,
  // which is then rejected. "4,6-7" yields 4, 6 and 7.
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    unsigned first = 0, last = 0;
    char dash = 0, extra = 0;
    const std::string item = list.substr(at, comma - at);
    // The count tells the forms apart: "4" gives 1 and "4-7" gives 3, while "4-" gives 2 and
    // "4-7-9" gives 4, both refused. The trailing %c exists only to catch such extra text.
    const int n = std::sscanf(item.c_str(), "%u%c%u%c", &first, &dash, &last, &extra);
    if (item.find_first_not_of("0123456789-") != std::string::npos || !(n == 1 || (n == 3 && dash == '-')))
      return false;
    if (n == 1) last = first;
    // A cpu_set_t has no room for CPU_SETSIZE or above. The limit also refuses "-4", which %u
    // wraps to a huge number.
    if (first > last || last >= CPU_SETSIZE) return false;
    for (unsigned c = first; c <= last; ++c) cores.push_back(static_cast<int>(c));
    at = comma + 1;
  }
  return !cores.empty();
}

void pinThread(const Cores& cores) {
  if (cores.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int c : cores) CPU_SET(c, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) fail("pin to cores");
}

void loopbackTcp(const Bytes& data, const Cores& writerCores, const Cores& readerCores, size_t total) {
  if (total == 0) total = data.size();
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 lets the system choose, and getsockname writes the chosen port back into address for
  // the writer. Listening before either thread starts means connect can succeed even if accept has
  // not been reached yet.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    fail("listen");
  std::thread reader([&] {
    pinThread(readerCores);
    const int peer = accept(listener, nullptr, nullptr);
    Bytes in(kSend);
    size_t got = 0;
    while (got < total) {
      const ssize_t n = read(peer, in.data(), in.size());
      if (n <= 0) fail("read");
      got += static_cast<size_t>(n);
    }
    close(peer);
  });
  std::thread writing([&] {
    pinThread(writerCores);
    const int writer = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
    for (size_t sent = 0; sent < total;) {
      // Wraps around data until total is reached: 1.5 MiB of data with a total of 4 MiB goes out
      // as 1, 0.5, 1, 0.5 and 1 MiB when no write is cut short. Data must not be empty if total is
      // above zero.
      const size_t at = sent % data.size();
      const ssize_t n = write(writer, data.data() + at, std::min({kSend, data.size() - at, total - sent}));
      if (n <= 0) fail("write");
      sent += static_cast<size_t>(n);
    }
    close(writer);
  });
  writing.join();
  reader.join();
  close(listener);
}

std::string coresText(const Cores& cores) {
  if (cores.empty()) return "any";
  std::string text;
  for (const int c : cores) text += (text.empty() ? "" : ",") + std::to_string(c);
  return text;
}

// Takes a copy because it sorts; values must not be empty. For 4, 1, 3, 2 the result is (2 + 3) /
// 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace pipeline_bench
