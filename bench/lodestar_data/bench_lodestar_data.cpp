// Byte writes and overlapped reads of 1 MiB payloads through a data session
// to the loopback test server, with compression and checksums on and off,
// next to raw loopback TCP moving the same megabyte with a small reply in the
// same run: each session case prints its rate as a multiple of that (xTCP).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "TestServer.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/PasswordHash.h"
#include "mod_transport/DataTransport.h"

namespace {

using lodestar_test::Bytes;
using lodestar_test::ServerConfig;
using lodestar_test::TestServer;

// The object size is 64 times this, so offsets that advance by one payload and wrap at the object
// size stay within it.
constexpr uint32_t kPayload = 1 << 20;
constexpr uint64_t kObjectSize = 64ull << 20;
// The number asked for. The read benchmark sizes its buffers and slots by the number that the seek
// reports as agreed.
constexpr uint32_t kInFlight = 16;

// Backup-like data: 4 KiB blocks, half of them text-like, half random.
const Bytes& payloadData() {
  // Built once, on the first call, and shared by the benchmarks, which only read it.
  static const Bytes data = [] {
    Bytes d(kObjectSize);
    std::mt19937 random(42);
    // Even-numbered 4 KiB blocks repeat the 18 characters of the literal, and odd-numbered ones
    // are random: byte 4095 is still text, and byte 4096 is the first random one.
    for (size_t i = 0; i < d.size(); ++i)
      d[i] = (i / 4096) % 2 ? uint8_t(random()) : uint8_t("backup data block "[i % 18]);
    return d;
  }();
  return data;
}

// Bytes per second, set by the raw TCP benchmark and read by report. It stays zero if that
// benchmark hasn't run, and report then leaves out the ratio.
double g_tcp_rate = 0;

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// send may accept fewer bytes than offered, so the loop goes on from where it stopped.
// MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would end the
// process.
bool sendAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}
// Also returns false when the peer closes the connection before n bytes have come, which is how
// the raw benchmark's peer thread learns that the run is over.
bool readAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// The raw cost: 1 MiB over loopback TCP and a 36-byte answer, one exchange
// per iteration, as a byte write does without framing, checksums or storage.
void BM_RawLoopbackTcp(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding to port zero lets the kernel pick a free port, and getsockname puts it into address
  // for the connect below.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  std::thread peer([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    Bytes in(kPayload);
    const uint8_t answer[36] = {};
    while (readAll(fd, in.data(), in.size()) && sendAll(fd, answer, sizeof answer)) {
    }
    ::close(fd);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) state.SkipWithError("no connect");
  uint8_t answer[36];
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!sendAll(fd, payloadData().data(), kPayload) || !readAll(fd, answer, sizeof answer))
      state.SkipWithError("loopback exchange failed");
  }
  // 2000 iterations in 0.5 s would give about 4.19e9 bytes per second, the unit in which report
  // compares the session cases.
  g_tcp_rate = double(state.iterations()) * kPayload / seconds(start);
  state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
  ::close(fd);
  // The client socket must be closed before this, because the peer leaves its loop when its read
  // fails; in the other order the join would wait forever.
  peer.join();
  ::close(listener);
}

// A server with one store and one object, and a data session at version 12
// with a job on it.
struct Session {
  LogContextType log{};
  SessionOptionsType options{};
  CredentialsInternalType credentials{};
  std::unique_ptr<TestServer> server;
  ClientTransportDataContextType* context = nullptr;

  template <typename S>
  static void set(S& s, const std::string& text) {
    // Clears what an earlier, longer text may have left behind. The text has to fit in the
    // structure's String, as it's copied at full length.
    std::memset(&s, 0, sizeof s);
    s.StringSize = uint32_t(text.size());
    std::memcpy(s.String, text.data(), text.size());
  }

  // Starts the server, creates the store and object, opens the session and starts the job, in that
  // order, since each step uses the one before. It returns false at the first step it finds
  // failed, and the destructor copes with whatever was set up by then.
  bool open(bool compress, bool checksums, bool seed) {
    ServerConfig config;
    config.MinVersion = config.MaxVersion = 12;
    // The server's replies follow this configuration and the client's requests follow the options
    // set below, so both have to be switched for a case to hold in both directions.
    config.CompressReplies = compress;
    config.ReplyChecksumsOff = !checksums;
    config.JournalFrames = 1;
    config.JournalBytes = 1 << 20;
    server = std::make_unique<TestServer>(config);
    server->start();
    if (server->model().createStore("store") != 0) return false;
    lodestar_test::StoredObject object;
    object.Key = "object";
    if (server->model().createObject("store", object) != 0) return false;
    const auto id = server->model().object("store", "object")->Id;
    if (seed) {
      // Fills the object directly in the server's model, so the read benchmark has 64 MiB to fetch
      // without first sending it through the session.
      server->dataModel().withObject("store", id, [](lodestar_test::StoreData&, lodestar_test::ObjectData& o) {
        o.Data.write(0, payloadData());
      });
    }

    SessionLogLevelType levels{};
    for (auto& level : levels.LogLevel) level = OSCLT_LOG_LEVEL_ERROR;
    char path[] = "/tmp/bench-lodestar-data-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) ::close(fd);
    osCltTbl_InitTubeLogContext(&log, OSCLT_LOG_MODULE_TXD, "B", 0, "bench", path, &levels, 1 << 20, 0);
    ::unlink(path);
    options.ThreadCount = 4;
    options.BodyPayloadCompressionDisabled = !compress;
    options.PayloadChecksumsDisabled = !checksums;
    set(credentials.ClientCredentials.VendorString, config.Vendor);
    set(credentials.ClientCredentials.ProductVersionString, "1.0");
    set(credentials.ClientCredentials.IdentifierString, config.Identifier);
    StringType& password = credentials.ClientCredentials.PasswordString;
    set(password, config.Password);
    // Replaces the clear password in place with its hash, updating the length as well, so the set
    // above must come first. ClearPassword gets its own copy afterwards.
    osCltCrypt_HashPasswordString(&log, uint32_t(config.Identifier.size()), config.Identifier.c_str(),
                                  &password.StringSize, password.String);
    set(credentials.ClearPassword, config.Password);
    AddressPortType address{}, connected{};
    set(address.Address, "127.0.0.1");
    address.PortNumber = server->port();
    if (const ErrorNum s = osCltTrnData_OpenDataSession(&log, &address, &credentials, &options, nullptr, &context,
                                                        &connected)) {
      std::fprintf(stderr, "open: %d\n", s);
      return false;
    }
    KeyType storeKey{}, objectKey{};
    StringType reference{};
    set(storeKey, "store");
    set(objectKey, "object");
    set(reference, "bench");
    ObjectDataJobTeamingType teaming{};
    ServerPropertiesType properties{};
    ObjectStoreType storeRecord{};
    ObjectType objectRecord{};
    KeyHashPolicyType keyHash{};
    uint64_t flush = 0, job = 0;
    const auto c = call();
    const ErrorNum started = osCltTrnData_StartObjectDataJob(context, &c, &storeKey, &objectKey, &reference, &teaming,
                                                             &properties, &storeRecord, &objectRecord, &flush,
                                                             &keyHash, &job);
    if (started != 0) std::fprintf(stderr, "start job: %d\n", started);
    return started == 0;
  }
  // Copies the client credentials, with the password already hashed, into a zeroed structure. It
  // therefore gives usable values only after open has filled them in.
  CredentialsSecureModeType call() const {
    CredentialsSecureModeType c{};
    c.ClientCredentials = credentials.ClientCredentials;
    return c;
  }
  // The session is closed while the server is still running, and the log context goes last because
  // the session was opened with a pointer to it. The tests cover an open that stopped early.
  ~Session() {
    if (context) osCltTrnData_CloseDataSession(&context);
    if (server) server->stop();
    osCltTbl_CleanTubeLogContext(&log);
  }
};

void report(benchmark::State& state, double total) {
  state.SetBytesProcessed(int64_t(state.iterations()) * kPayload);
  // 1000 payloads in 0.5 s are about 2.10e9 bytes per second; against a raw rate of 4.19e9 that
  // shows as 0.50.
  if (total > 0 && g_tcp_rate > 0) state.counters["xTCP"] = double(state.iterations()) * kPayload / total / g_tcp_rate;
}

// Arguments: compression on/off, checksums on/off.
void BM_ByteWrite(benchmark::State& state) {
  Session s;
  if (!s.open(state.range(0), state.range(1), false)) {
    state.SkipWithError("session did not open");
    return;
  }
  const auto c = s.call();
  uint32_t agreed = 0;
  if (osCltTrnData_ObjectSeekToWriteBytes(s.context, &c, 0, 0, kPayload, &agreed) != 0) state.SkipWithError("seek");
  // The caller's copy with room for in-place compression.
  Bytes buffer(kPayload + kPayload / 8 + 4096);
  uint64_t offset = 0;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The write may compress within this buffer, so the payload is copied in again for each
    // iteration, with the benchmark's timer paused and before the separate stopwatch starts.
    std::memcpy(buffer.data(), payloadData().data() + offset, kPayload);
    state.ResumeTiming();
    const auto start = Clock::now();
    const BufferType payload{kPayload, buffer.data()};
    // The last argument is the whole buffer, 1,183,744 bytes, while the payload itself is
    // 1,048,576; the difference is the spare room for compression.
    if (osCltTrnData_ObjectWriteBytes(s.context, &c, offset, &payload, uint32_t(buffer.size())) != 0)
      state.SkipWithError("write failed");
    total += seconds(start);
    // Within 4 MiB, so that the server's object stays small.
    offset = (offset + kPayload) % (4 * kPayload);
  }
  report(state, total);
}

// Overlapped reads of 1 MiB extents with up to 16 in flight, a transmit and
// a receive thread; one iteration is one extent.
void BM_OverlappedRead(benchmark::State& state) {
  Session s;
  if (!s.open(state.range(0), state.range(1), true)) {
    state.SkipWithError("session did not open");
    return;
  }
  const auto c = s.call();
  uint32_t agreedBuffer = 0, agreedInFlight = 0;
  if (osCltTrnData_ObjectSeekToReadOverlappedExtents(s.context, &c, 0, 64u << 20, kInFlight, &agreedBuffer,
                                                     &agreedInFlight) != 0) {
    state.SkipWithError("seek");
    return;
  }
  // The transmit thread sends this many requests and the loop below takes one reply per iteration,
  // so the two counts must agree. The registration fixes them at 1000.
  const size_t count = size_t(state.max_iterations);
  std::mutex m;
  std::condition_variable changed;
  // Kept equal to the size of slots. The mutex guards both of them as well as sent and failed, and
  // a slot is either free, queued in sent or held by the receiving loop.
  uint32_t freeSlots = agreedInFlight;
  bool failed = false;
  std::vector<Bytes> buffers(agreedInFlight, Bytes(kPayload + kPayload / 8 + 4096));
  std::deque<uint32_t> slots;
  for (uint32_t i = 0; i < agreedInFlight; ++i) slots.push_back(i);
  std::deque<uint32_t> sent;
  const auto start = Clock::now();
  std::thread transmit([&] {
    for (size_t i = 0; i < count; ++i) {
      uint32_t slot;
      {
        std::unique_lock lock(m);
        // Waits until a buffer is free, which limits the requests in flight to the agreed number.
        // A failure on either side also ends the wait, so the thread can't be left behind.
        changed.wait(lock, [&] { return freeSlots > 0 || failed; });
        if (failed) return;
        // Counted in flight before the reading side may wait for its reply.
        if (osCltTrnData_PreAsyncRequest(s.context) != 0) {
          failed = true;
          changed.notify_all();
          return;
        }
        --freeSlots;
        slot = slots.front();
        slots.pop_front();
        // Queued before the request goes out. With one transmitting thread, the queue keeps the
        // order of the requests, which the receiving loop relies on.
        sent.push_back(slot);
      }
      ObjectKeyExtent extent{};
      Session::set(extent.ObjectKey, "object");
      // Wraps at the end of the object: request 65 starts at 65 MiB modulo 64 MiB, which is 1 MiB.
      extent.ObjectExtent = {(uint64_t(i) * kPayload) % kObjectSize, kPayload};
      // Sent without holding the mutex, so the receiving loop can go on returning slots meanwhile.
      // After a failure the thread leaves at its next wait.
      if (osCltTrnData_ObjectReadOverlappedExtentBytesRequest(s.context, &c, &extent, slot) != 0) {
        std::lock_guard lock(m);
        failed = true;
      }
      changed.notify_all();
    }
  });
  size_t received = 0;
  for (auto _ : state) {
    uint32_t slot;
    {
      std::unique_lock lock(m);
      changed.wait(lock, [&] { return !sent.empty() || failed; });
      if (failed) break;
      // The oldest outstanding request. The reply must name the same slot, because its data is
      // received into that slot's buffer; an answer out of order fails the run.
      slot = sent.front();
      sent.pop_front();
    }
    uint32_t answered = 0;
    ErrorNum soft = 0;
    BufferType data{0, buffers[slot].data()};
    if (osCltTrnData_ObjectReadOverlappedExtentBytesResponse(s.context, &answered, &soft, &data,
                                                             uint32_t(buffers[slot].size())) != 0 ||
        answered != slot || data.BufferSize != kPayload) {
      state.SkipWithError("response failed");
      std::lock_guard lock(m);
      failed = true;
      // Wakes a transmit thread that is waiting for a free slot, so that the join below can
      // return.
      changed.notify_all();
      break;
    }
    ++received;
    // The slot is given back only after its reply has been checked, so its buffer isn't reused
    // while it's still being filled.
    std::lock_guard lock(m);
    slots.push_back(slot);
    ++freeSlots;
    changed.notify_all();
  }
  const double total = seconds(start);
  transmit.join();
  // A run that broke off reports no rate, since its time doesn't stand for the full number of
  // extents.
  if (received == count) report(state, total);
}

}  // namespace

// Registered first because the benchmarks run in registration order by default, and the cases
// below need its rate for their xTCP counter.
BENCHMARK(BM_RawLoopbackTcp)->Iterations(2000);
// The product gives four cases. The first value reaches the benchmark as range(0), compression,
// and the second as range(1), checksums.
BENCHMARK(BM_ByteWrite)->ArgNames({"compress", "checksums"})->ArgsProduct({{0, 1}, {0, 1}})->Iterations(1000);
BENCHMARK(BM_OverlappedRead)->ArgNames({"compress", "checksums"})->ArgsProduct({{0, 1}, {0, 1}})->Iterations(1000);
BENCHMARK_MAIN();
