// Write-in-place extents through a data session against the test server
// program on cores of its own, each figure next to its plain counterpart
// measured in the same run:
//  - 4 KiB rewrites at random places inside a 64 MiB extent, against the same
//    writes straight to scratch-pad partition 512 (goal >= 0.7);
//  - a full read of a 256 MiB object whose second half is one extent, against
//    high-bandwidth reads of a plain object of that size (goal >= 0.5).
// Figures are medians of the rounds; a shared machine makes them indicative.
//
//   bench_lodestar_wip [rounds] [--server-cores LIST] [--client-cores LIST]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "PipelineBench.h"
#include "ServerProgram.h"
#include "TestServer.h"
#include "mod_command/CommandSession.h"
#include "mod_data/DataReadBytes.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataWIP.h"
#include "mod_data/DataWriteBytes.h"
#include "mod_scratchpad/ScratchPad.h"

namespace {

using namespace pipeline_bench;
using Clock = std::chrono::steady_clock;

// Seeds two objects on a server program once, then runs four timed passes in each round: rewrites
// through the data session, the same writes to the partition, a full read of the mixed object and
// a full read of the plain one. Each pass has a session of its own, closed before the next opens,
// so no pass inherits another's session state. The objects stay between rounds, so later rounds
// work on an extent already rewritten. Times become rates and per-round ratios, and their medians
// are printed.
constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kExtent = 128 * kMiB;  // the object's second half
// Rewrites stay in the first 64 MiB of the 128 MiB extent: 64 MiB / 4096 gives 16384 possible
// places.
constexpr uint64_t kRewriteRange = 64 * kMiB;
constexpr uint64_t kObject = 256 * kMiB;
constexpr uint32_t kRewrite = 4096;
// 4096 rewrites of 4096 bytes make 16 MiB per pass.
constexpr int kRewrites = 4096;
constexpr uint32_t kReadPiece = 4 * kMiB;
constexpr uint32_t kWriteBuffer = 20971520;

// Returns the counted string by value, so it can initialize a member directly. The bytes after the
// text are zero, and the text has to fit the String array of S.
template <typename S>
S counted(const std::string& text) {
  S s{};
  s.StringSize = static_cast<uint32_t>(text.size());
  std::memcpy(s.String, text.data(), text.size());
  return s;
}

double since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// One set of connection parameters for the command session that creates objects and for the data
// sessions that fill and read them. An object has to be created before open() can name it, and
// each handle from open() has to go to close().
struct Setting {
  SessionLogDescriptorType log{};
  SessionOptionsType options{};
  CredentialsType credentials{};
  AddressPortType address{};
  KeyType store = counted<KeyType>("store");
  StringType job = counted<StringType>("wip-bench");

  explicit Setting(uint16_t port) {
    lodestar_test::ServerConfig config;
    log.SessionLogId = counted<SessionLogIdType>("wip-bench");
    for (auto& level : log.SessionLogLevel.LogLevel) level = OSCLT_LOG_LEVEL_ERROR;
    log.LogFile = counted<PathnameType>("/tmp/bench_lodestar_wip.log");
    log.MaxLogFileSize = 16u << 20;
    // Equal bounds leave one protocol version to agree on, which has to match the "--versions
    // 12-12" given to the server program in main.
    options.MinProtocolVersion = options.MaxProtocolVersion = 12;
    options.ThreadCount = 2;
    options.SocketPollTimeoutMilliseconds = 5000;
    options.MaskOutSignals = 1;
    credentials.VendorString = counted<StringType>(config.Vendor);
    credentials.ProductVersionString = counted<StringType>("1.0");
    credentials.IdentifierString = counted<StringType>(config.Identifier);
    credentials.PasswordString = counted<StringType>(config.Password);
    address.Address = counted<AddressType>("127.0.0.1");
    address.PortNumber = port;
  }
  void create(const std::string& name) {
    CommandSessionHandle command = nullptr;
    const KeyType key = counted<KeyType>(name);
    const StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
    const TagListType tags{};
    const BufferType meta{};
    // The || stops at the first failure, so the object is created only on an open command session.
    if (osCltCmd_OpenCommandSession(&log, &options, &address, &credentials, &command) != 0 ||
        osCltCmd_CreateObject(&command, &store, &key, &mode, &tags, &meta) != 0)
      fail("create an object");
    osCltCmd_CloseCommandSession(&command);
  }
  DataSessionHandle open(const std::string& name) {
    const KeyType key = counted<KeyType>(name);
    DataSessionHandle data = nullptr;
    ServerPropertiesType properties{};
    ObjectStoreType storeOut{};
    ObjectType object{};
    uint64_t jobId = 0;
    if (osCltData_OpenObjectDataSession(&log, &options, &address, &credentials, &store, &key, &job, &data,
                                        &properties, &storeOut, &object, &jobId) != 0)
      fail("open a data session");
    return data;
  }
};

void close(DataSessionHandle& data) {
  ObjectDataJobType job{};
  if (osCltData_CloseObjectDataSession(&data, &job) != 0) fail("close");
}

// Writes from the session's current position, so the caller seeks first. The source repeats when
// size is larger: with 8 MiB of bytes, the piece at 9 MiB is taken from 1 MiB. The source has to
// be a whole number of MiB, or a piece would run past its end.
void writeAll(DataSessionHandle& data, const Bytes& bytes, uint64_t size) {
  for (uint64_t at = 0; at < size; at += kMiB) {
    BufferType buffer{static_cast<uint32_t>(std::min<uint64_t>(kMiB, size - at)),
                      const_cast<uint8_t*>(bytes.data() + at % bytes.size())};
    if (osCltData_WriteBytes(&data, &buffer) != 0) fail("write");
  }
}

// Seconds to read size bytes from 0 in kReadPiece reads.
double readAll(DataSessionHandle& data, uint64_t size, Bytes& into) {
  // The clock starts before the seek, so its cost counts as part of the read.
  const auto start = Clock::now();
  if (osCltData_SeekToReadBytes(&data, 0, false, kReadPiece) != 0) fail("seek to read");
  for (uint64_t at = 0; at < size;) {
    // Set up anew for each call because BufferSize goes in as the room available and comes back as
    // the bytes read. A short read just advances by less; a read of 0 bytes has to fail, or the
    // loop would never end. Each piece overwrites the last.
    BufferType buffer{kReadPiece, into.data()};
    if (osCltData_ReadBytes(&data, &buffer) != 0 || buffer.BufferSize == 0) fail("read");
    at += buffer.BufferSize;
  }
  return since(start);
}

}  // namespace

int main(int argc, char** argv) {
  Cores serverCores, clientCores;
  const std::vector<const char*> rest = takeCoreOptions(argc, argv, serverCores, clientCores);
  // atoi gives 0 for text that is not a number, so such an argument ends in the usage message.
  const int rounds = rest.empty() ? 3 : std::atoi(rest[0]);
  if (rounds <= 0 || rest.size() > 1) fail("usage: [rounds] [--server-cores LIST] [--client-cores LIST]");
  // Done before a session exists: on Linux a new thread inherits the affinity of the thread that
  // creates it.
  pinThread(clientCores);
  keepFreedMemory();
  const std::string loadBefore = loadAverage();
  ServerProgram server({"--versions", "12-12", "--store", "store", "--checksums-off"}, serverCores);
  Setting s(server.port());
  const Bytes bytes = randomBytes(8 * kMiB, 48);

  // The WIP object: 128 MiB of plain bytes, then one 128 MiB extent filled
  // with live bytes; the plain object: 256 MiB.
  s.create("wip");
  s.create("plain");
  {
    DataSessionHandle data = s.open("wip");
    ObjectExtent extent{kObject - kExtent, kExtent};
    if (osCltData_SeekToWriteBytes(&data, 0, false, true, kWriteBuffer) != 0) fail("seek to write");
    // Has to end exactly at 128 MiB, where the extent begins; the next writeAll then goes on into
    // the extent without another seek.
    writeAll(data, bytes, kObject - kExtent);
    if (osCltData_InsertWIPExtent(&data, &extent) != 0) fail("insert the extent");
    writeAll(data, bytes, kExtent);
    close(data);
    data = s.open("plain");
    if (osCltData_SeekToWriteBytes(&data, 0, false, true, kWriteBuffer) != 0) fail("seek to write");
    writeAll(data, bytes, kObject);
    close(data);
  }

  std::vector<double> rewriteRatios, readRatios, rewriteRates, directRates, wipReadRates, plainReadRates;
  // The fixed seed gives the same places in each run of the bench, while the sequence runs on from
  // round to round, so rounds differ.
  std::mt19937_64 random(7);
  Bytes into(kReadPiece);
  for (int round = 0; round < rounds; ++round) {
    DataSessionHandle data = s.open("wip");
    uint64_t size = 0;
    // Outside the timing; the size also confirms that the seeding left the full 256 MiB.
    if (osCltData_CheckWIPManifest(&data, &size) != 0 || size != kObject) fail("check the manifest");
    std::vector<uint64_t> places(kRewrites);
    // Picks a slot and scales it to a 4 KiB boundary: slot 3 becomes offset 12288. A place can
    // come up twice. Both write passes use this one list.
    for (auto& p : places) p = (random() % (kRewriteRange / kRewrite)) * kRewrite;

    // Rewrites through the intercepts: a seek into the extent, then the write.
    auto start = Clock::now();
    for (uint64_t p : places) {
      // The modulus keeps all 4096 bytes inside the 8 MiB source: p = 8388608 reads from 4096. The
      // direct pass uses the same expression and so writes the same bytes.
      BufferType buffer{kRewrite, const_cast<uint8_t*>(bytes.data() + p % (bytes.size() - kRewrite))};
      if (osCltData_SeekToWriteBytes(&data, kObject - kExtent + p, false, true, kWriteBuffer) != 0 ||
          osCltData_WriteBytes(&data, &buffer) != 0)
        fail("rewrite");
    }
    // Taken before close(), so the cost of closing is left out of the rate, as in the other
    // passes.
    const double rewrite = since(start);
    close(data);
    // The same writes straight to partition 512, from a session of its own
    // whose scratch pad starts as cold as the first one's.
    data = s.open("wip");
    // Reaches through the public handle to the session's own context, because the partition write
    // below takes its scratch pad context.
    auto& context = *static_cast<ClientDataSessionContextType*>(data->pSessionContext);
    start = Clock::now();
    for (uint64_t p : places) {
      // Here p is the offset within the partition, without the 128 MiB object offset that the
      // rewrites add.
      const ScratchPadExtentType extent{p, kRewrite};
      const BufferType buffer{kRewrite, const_cast<uint8_t*>(bytes.data() + p % (bytes.size() - kRewrite))};
      ClientThroughputStatistics deltas{};
      if (osCltSP_PartitionWrite(context.pScratchPadContext, 512, 4096, &extent, &buffer, &deltas) != 0)
        fail("partition write");
    }
    const double direct = since(start);
    close(data);
    // A new session again, so this read starts without what the write passes left in theirs.
    data = s.open("wip");
    if (osCltData_CheckWIPManifest(&data, &size) != 0) fail("check the manifest");
    const double wipRead = readAll(data, kObject, into);
    close(data);

    data = s.open("plain");
    const double plainRead = readAll(data, kObject, into);
    close(data);

    // Bytes over seconds in MiB: 16 MiB in 0.1 s gives 160.
    rewriteRates.push_back(kRewrites * double(kRewrite) / rewrite / kMiB);
    directRates.push_back(kRewrites * double(kRewrite) / direct / kMiB);
    // Both passes move the same bytes, so the ratio of rates is the inverse ratio of times: direct
    // 0.10 s against rewrite 0.125 s gives 0.8. Above 1 the rewrites were the faster.
    rewriteRatios.push_back(direct / rewrite);
    wipReadRates.push_back(kObject / wipRead / kMiB);
    plainReadRates.push_back(kObject / plainRead / kMiB);
    readRatios.push_back(plainRead / wipRead);
  }

  std::printf("%d rounds, load average %s -> %s\n", rounds, loadBefore.c_str(), loadAverage().c_str());
  std::printf("test server program on cores %s, client on cores %s; protocol 12, checksums off\n",
              coresText(serverCores).c_str(), coresText(clientCores).c_str());
  std::printf("4 KiB rewrites in a 64 MiB extent       %8.1f MiB/s\n", median(rewriteRates));
  std::printf("same writes straight to partition 512   %8.1f MiB/s\n", median(directRates));
  // The median of the per-round ratios, which need not equal the quotient of the two medians
  // printed above it.
  std::printf("rewrite / direct                        %8.2f   (goal >= 0.7)\n", median(rewriteRatios));
  std::printf("full read, 256 MiB half WIP             %8.1f MiB/s\n", median(wipReadRates));
  std::printf("high-bandwidth read, plain 256 MiB      %8.1f MiB/s\n", median(plainReadRates));
  std::printf("WIP read / plain read                   %8.2f   (goal >= 0.5)\n", median(readRatios));
  return 0;
}
