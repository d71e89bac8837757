// Extent-record lookups in a compound map's catalog of 1,000,000 gap-free
// records: random logical offsets looked up through a data session in
// high-bandwidth byte reads against the test server program, next to one
// small loopback TCP round trip between the same cores measured in the same
// run. Reads per lookup are the bytes read over one 65520-byte block.
//
//   bench_lodestar_extent_lookup [lookups] [--server-cores LIST] [--client-cores LIST]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PipelineBench.h"
#include "ServerProgram.h"
#include "TestServer.h"
#include "mod_catmap/CompoundMapExtents.h"
#include "mod_command/CommandSession.h"
#include "mod_data/DataExtentInfo.h"
#include "mod_data/DataReadBytes.h"
#include "mod_data/DataWriteBytes.h"

namespace {

using namespace pipeline_bench;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRecords = 1000000;
// The lookups and the separate probes both seek with this buffer. The 65520-byte block used
// further down is the largest whole number of 36-byte records that fits in it: 65536 / 36 is
// 1820.4, and 1820 * 36 = 65520.
constexpr uint32_t kLookupBuffer = 65536;

// Zeroes the structure first, so the bytes after the text stay zero, then stores the length and
// the characters without a terminator of their own. The text must fit in S::String, because the
// copy takes its full length.
template <typename S>
S counted(const std::string& text) {
  S s{};
  s.StringSize = static_cast<uint32_t>(text.size());
  std::memcpy(s.String, text.data(), text.size());
  return s;
}

double since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Median seconds of one 16-byte request and reply over loopback TCP, the
// answering thread on server's cores.
double roundTrip(const Cores& server, int count) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at zero, so bind lets the kernel choose a free one. getsockname then writes
  // that port back into address, which the connect below uses.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    fail("loopback listener");
  // The thread works on this function's count and listener by reference, so it has to be joined
  // before the function returns.
  std::thread echo([&] {
    pinThread(server);
    const int fd = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buffer[16];
    // MSG_WAITALL holds recv until all 16 bytes are there, so any other result means an error or a
    // closed connection and ends the loop.
    for (int i = 0; i < count; ++i)
      if (::recv(fd, buffer, sizeof buffer, MSG_WAITALL) != 16 || ::send(fd, buffer, 16, MSG_NOSIGNAL) != 16) break;
    ::close(fd);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Both ends turn Nagle's algorithm off, so a 16-byte message is sent at once and the sample
  // doesn't include a wait for an acknowledgement.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // This can succeed before the other thread reaches accept, because the listening socket already
  // queues connections.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
  std::vector<double> times;
  char buffer[16] = {};
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (::send(fd, buffer, 16, MSG_NOSIGNAL) != 16 || ::recv(fd, buffer, 16, MSG_WAITALL) != 16) fail("round trip");
    times.push_back(since(start));
  }
  ::close(fd);
  // The answering thread counts the same number of exchanges, so after a full run it has left its
  // loop or is about to, and the join returns.
  echo.join();
  ::close(listener);
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  Cores serverCores, clientCores;
  int lookups = 2000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--server-cores" || arg == "--client-cores") {
      // The value after the option is consumed by ++i, and the bounds test stands first so that
      // argv isn't read past its end.
      if (i + 1 >= argc || !parseCores(argv[++i], arg == "--server-cores" ? serverCores : clientCores))
        fail("cores: a list such as 4,5 or 4-5");
    } else {
      // atoi gives 0 for text that isn't a number, so a misspelt option such as --cores is also
      // refused by the range check below.
      lookups = std::atoi(argv[i]);
      if (lookups <= 0 || lookups > 1000000) fail("usage: [lookups 1-1000000] [--server-cores LIST] [--client-cores LIST]");
    }
  }
  pinThread(clientCores);
  // Taken before the server starts, so that the two load figures printed at the end bracket the
  // whole run.
  const std::string loadBefore = loadAverage();
  ServerProgram server({"--versions", "12-12", "--store", "store", "--checksums-off"}, serverCores);

  // Read here just for its vendor, identifier and password strings; the server program is started
  // from its own argument list above.
  lodestar_test::ServerConfig config;
  SessionLogDescriptorType log{};
  log.SessionLogId = counted<SessionLogIdType>("extent-lookup-bench");
  for (auto& level : log.SessionLogLevel.LogLevel) level = OSCLT_LOG_LEVEL_ERROR;
  log.LogFile = counted<PathnameType>("/tmp/bench_lodestar_extent_lookup.log");
  log.MaxLogFileSize = 16u << 20;
  SessionOptionsType options{};
  // Both limits are 12, matching the 12-12 range given to the server, so the session can't settle
  // on another version.
  options.MinProtocolVersion = options.MaxProtocolVersion = 12;
  options.ThreadCount = 2;
  options.SocketPollTimeoutMilliseconds = 5000;
  options.MaskOutSignals = 1;
  CredentialsType credentials{};
  credentials.VendorString = counted<StringType>(config.Vendor);
  credentials.ProductVersionString = counted<StringType>("1.0");
  credentials.IdentifierString = counted<StringType>(config.Identifier);
  credentials.PasswordString = counted<StringType>(config.Password);
  AddressPortType address{};
  address.Address = counted<AddressType>("127.0.0.1");
  address.PortNumber = server.port();
  const KeyType store = counted<KeyType>("store"), key = counted<KeyType>("catalog");
  {
    // Byte writes and reads need an object that deduplicates by variable blocks.
    CommandSessionHandle command = nullptr;
    const StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
    const TagListType tags{};
    const BufferType meta{};
    if (osCltCmd_OpenCommandSession(&log, &options, &address, &credentials, &command) != 0 ||
        osCltCmd_CreateObject(&command, &store, &key, &mode, &tags, &meta) != 0)
      fail("create the object");
    // The object outlives this session: the data session below opens it again by the same store
    // and key.
    osCltCmd_CloseCommandSession(&command);
  }
  const StringType job = counted<StringType>("extent-lookup-bench");
  DataSessionHandle data = nullptr;
  ServerPropertiesType properties{};
  ObjectStoreType storeOut{};
  ObjectType object{};
  uint64_t jobId = 0;
  if (osCltData_OpenObjectDataSession(&log, &options, &address, &credentials, &store, &key, &job, &data, &properties,
                                      &storeOut, &object, &jobId) != 0)
    fail("open data session");

  // The table: gap-free records of random sizes up to 1 MiB.
  std::vector<ExtentRecordType> records(kRecords);
  // A fixed seed repeats the same table in each run. The same generator later draws the lookup
  // offsets and the probe positions, so an extra draw anywhere shifts the ones after it.
  std::mt19937_64 random(1820);
  uint64_t logical = 0;
  for (uint32_t i = 0; i < kRecords; ++i) {
    // Sizes run from 1 to 1048576. The added 1 rules out empty records, so an offset below the
    // final total lies in exactly one record: sizes 5 and 3 give starts 0 and 5, and offset 7
    // belongs to the second.
    const uint64_t size = 1 + random() % (1u << 20);
    records[i] = {logical, size, size, i % 64, logical};
    logical += size;
  }
  if (osCltData_SeekToWriteBytes(&data, 0, false, true, 20971520) != 0 ||
      osCltData_CompoundMap_WriteExtentRecords(&data, kRecords, records.data()) != 0)
    fail("write the table");
  uint64_t size = 0, stored = 0;
  JobStatisticsType jobStatistics{};
  ClientPipelineStatisticsType pipeline{};
  // The flushed size must be 36,000,000 bytes. This confirms the 36 bytes per record on which the
  // division of positions below relies.
  if (osCltData_Flush(&data, &size, &stored, &jobStatistics, &pipeline) != 0 || size != uint64_t{kRecords} * 36)
    fail("flush the table");

  if (osCltData_SeekToReadBytes(&data, 0, false, kLookupBuffer) != 0) fail("seek to read");
  ThroughputStats before{}, after{};
  // Sampled after the table is written and the seek is done, and again before the separate probes,
  // so the difference covers the lookups alone.
  osCltData_GetClientThroughputStatistics(&data, &before, nullptr, nullptr);
  std::vector<double> times;
  for (int i = 0; i < lookups; ++i) {
    const uint64_t x = random() % logical;
    ExtentRecordType found{};
    uint64_t at = 0;
    const auto start = Clock::now();
    if (osCltData_CompoundMap_LocateExtentRecordForLogicalOffset(&data, x, logical, kRecords, &found, &at) != 0)
      fail("lookup");
    times.push_back(since(start));
    // The lookup reports the record's byte position, so 72 means index 2. The check runs outside
    // the timed span, and it tests x against the start first because the unsigned subtraction
    // would wrap for a smaller x.
    const ExtentRecordType& expected = records[at / 36];
    if (std::memcmp(&expected, &found, sizeof found) != 0 || x < found.LogicalOffset ||
        x - found.LogicalOffset >= found.ExtentSize)
      fail("lookup found another record");
  }
  osCltData_GetClientThroughputStatistics(&data, &after, nullptr, nullptr);
  // Bytes are turned into whole-block equivalents: 1,310,400,000 bytes over 2000 lookups are 20000
  // blocks, or 10.00 reads per lookup.
  const double reads = static_cast<double>(after.BytesRead - before.BytesRead) / 65520.0 / lookups;
  const double lookup = median(times);
  // One probe's two calls apart: a seek to a random record and a read of one
  // block there.
  std::vector<double> seeks, blockReads;
  std::vector<uint8_t> block(65520);
  for (int i = 0; i < lookups; ++i) {
    // The highest start is record 998179, and 1820 records from there end at 999999, so a full
    // block can be read from each position drawn.
    const uint64_t record = random() % (kRecords - 1820);
    auto start = Clock::now();
    if (osCltData_SeekToReadBytes(&data, record * 36, false, kLookupBuffer) != 0) fail("probe seek");
    seeks.push_back(since(start));
    // Built anew for each read, because BufferSize carries the capacity in and is checked
    // afterwards as the number of bytes read.
    BufferType buffer{static_cast<uint32_t>(block.size()), block.data()};
    start = Clock::now();
    if (osCltData_ReadBytes(&data, &buffer) != 0 || buffer.BufferSize != block.size()) fail("probe read");
    blockReads.push_back(since(start));
  }
  const double trip = roundTrip(serverCores, 2000);
  ObjectDataJobType closed{};
  osCltData_CloseObjectDataSession(&data, &closed);

  std::printf("%d random lookups in %u records, %u-byte seek buffer, load average %s -> %s\n", lookups, kRecords,
              kLookupBuffer, loadBefore.c_str(), loadAverage().c_str());
  std::printf("test server program on cores %s, client on cores %s; protocol 12, checksums off\n",
              coresText(serverCores).c_str(), coresText(clientCores).c_str());
  // Halving 1,000,000 records down to one block of 1820 takes about 9.10 steps, so the printed
  // bound is 11.10.
  std::printf("reads per lookup (bytes read / 65520)   %6.2f   (bound log2(1e6/1820) + 2 = %.2f)\n", reads,
              std::log2(1e6 / 1820) + 2);
  std::printf("median lookup                            %6.1f us\n", lookup * 1e6);
  std::printf("median probe seek / 65520-byte read      %6.1f / %.1f us\n", median(seeks) * 1e6,
              median(blockReads) * 1e6);
  std::printf("median loopback TCP round trip (16 B)    %6.1f us\n", trip * 1e6);
  std::printf("lookup / round trip                      %6.2f   (goal <= 12)\n", lookup / trip);
  return 0;
}
