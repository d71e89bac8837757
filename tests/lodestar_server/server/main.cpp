// lodestar_test_server_main: the loopback test server as a process, for
// end-to-end runs and demos. Serves until SIGINT or SIGTERM.
//
//   lodestar_test_server_main [--listen ADDRESS:PORT]... [--versions MIN-MAX]
//       [--vendor TEXT] [--identifier TEXT] [--password TEXT]
//       [--secure KEYLENGTH:ITERATIONS] [--compress] [--checksums-off]
//       [--no-credentials] [--store KEY]... [--object STORE/KEY:SIZE]...
//       [--fault OPCODE:CALL:KIND[:VALUE]]... [--serial TEXT]
//       [--teamed-store KEY[,FIELD=VALUE]...]...
//       [--teamed-object STORE/KEY[,FIELD=VALUE]...]... [--capability-off NAME]...
//       [--clock-offset SECONDS] [--max-meta-per-object BYTES]
//       [--max-regions-per-iteration COUNT] [--max-open-parents ADVERTISED[:ACCEPTED]]
//       [--bid-space FIELD=VALUE[,FIELD=VALUE]...] [--max-write-section BYTES]
//       [--max-overlapping-sections COUNT] [--journal OPCODE[+OPCODE]...]
//       [--chunk-memory MIB]
//
// ADDRESS is a loopback address (127.0.0.N, or [::1]); PORT 0 lets the
// system choose. --secure runs secure-mode sessions from version 11: a key
// length of 32, 48 or 64 bytes (SHA-256, -384 or -512), at least 10000
// hashing iterations, and a random salt per run. Prints "listening on
// ADDRESS:PORT" per endpoint, one line per connection and per refused
// request, and "stopped" when it has shut down. --store creates an object
// store (default settings) before serving, so that a client process has
// somewhere to write; on the way out the objects of those stores are
// listed, one "object STORE/KEY size N" line each, then per store what it
// holds, what its data jobs moved and the parents open (see logStoreData). SIGUSR1 prints
// those per-store lines while serving, then "reported", so that a test can
// tell what one client run added. --object creates an object in one of
// those stores holding SIZE bytes of seededBytes(SIZE, kObjectSeed), so that
// a reading client (a benchmark) finds data without writing it first and
// can tell what it should read. --fault spoils the CALL-th reply of
// OPCODE (0: every one) as addFault() does, KIND named in lower case with
// dashes (drop, status, delay, close-mid-frame...), so that a client process
// can be tested on a failure at a known point. The last five make the
// program one member of a teamed store: --serial sets the serial number the
// properties answer (members of a team must differ), --teamed-store seeds
// this member's record of a teamed store (fields in TeamSeed.h),
// --teamed-object this member's copy of a teamed object in a store given
// before it (fields in TeamSeed.h),
// --capability-off switches off SupportTeaming (teaming), one of the four
// teaming capabilities (teaming-add, teaming-remove, teaming-degraded,
// teaming-redundancy) or SupportScratchPadOpenParent (scratch-pad-open-parent), and --clock-offset moves the clock the properties
// report by SECONDS (negative: behind), and the clock immutability stamps are
// held against. --max-meta-per-object sets the
// MaximumMetadataSizePerObject the capabilities answer, and the meta the
// server then takes, so that a client meets limits it cannot hold;
// --max-regions-per-iteration sets the MaximumRegionsPerGetExtentRegionsIteration
// they answer. --max-open-parents sets the MaximumOpenParentsPerCloneSession
// they advertise and, apart when given, how many parents a data session may
// hold open (by default the advertised number). --bid-space sets the space
// figures this member's bids answer (fields in TeamSeed.h), and
// --max-write-section the largest section its seeks to write sections
// agree, so that tests steer a team's space measures and its agreement.
// --max-overlapping-sections sets the MaximumRawReadWriteOverlappingSections
// the capabilities answer and the seeks agree below. --journal adds to each
// SIGUSR1 report the requests of those opcodes served since the previous
// report, one "journal TYPE connection N opcode N records HEX" line each
// (TYPE command or data, HEX the records behind the credentials), so that a
// test of a team tells which member was asked what, in order. --claim-bids
// OFFSET:SIZE (again for more ranges) makes this member's bids for sections
// starting in the range report every key chunk as held, so that tests place
// sections on members of their choice.
// --chunk-memory faults in room for MIB MiB of stored chunks and written
// bytes before the program listens, as an appliance's store is ready before
// a write: a benchmark then measures the client and the server's work, not
// the system's first touch of fresh memory (on a virtual machine that can
// cost more than receiving and hashing the bytes).
#include <malloc.h>
#include <openssl/rand.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Records.h"
#include "TeamSeed.h"
#include "TestServer.h"

using namespace lodestar_test;

namespace {

int usage(const std::string& why) {
  std::cerr << "lodestar_test_server_main: " << why << "\n"
            << "usage: lodestar_test_server_main [--listen ADDRESS:PORT]... [--versions MIN-MAX] [--vendor TEXT]"
               " [--identifier TEXT] [--password TEXT] [--secure KEYLENGTH:ITERATIONS] [--compress]"
               " [--checksums-off] [--no-credentials] [--store KEY]... [--object STORE/KEY:SIZE]..."
               " [--fault OPCODE:CALL:KIND[:VALUE]]... [--serial TEXT] [--teamed-store KEY[,FIELD=VALUE]...]..."
               " [--teamed-object STORE/KEY[,FIELD=VALUE]...]..."
               " [--capability-off NAME]... [--clock-offset SECONDS] [--max-meta-per-object BYTES]"
               " [--max-regions-per-iteration COUNT] [--max-open-parents ADVERTISED[:ACCEPTED]]"
               " [--bid-space FIELD=VALUE[,FIELD=VALUE]...] [--max-write-section BYTES]"
               " [--max-overlapping-sections COUNT] [--journal OPCODE[+OPCODE]...]"
               " [--claim-bids OFFSET:SIZE]...\n";
  return 2;
}

bool parseEndpoint(const std::string& text, Endpoint& e) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port > 65535 || host.empty()) return false;
  e = Endpoint{host, uint16_t(port)};
  return true;
}

bool parseVersions(const std::string& text, ServerConfig& cfg) {
  unsigned lo = 0, hi = 0;
  char dash = 0, extra = 0;
  if (std::sscanf(text.c_str(), "%u%c%u%c", &lo, &dash, &hi, &extra) != 3 || dash != '-' || lo > hi || hi > 255)
    return false;
  cfg.MinVersion = uint8_t(lo);
  cfg.MaxVersion = uint8_t(hi);
  cfg.Properties.Capabilities.MinimumProtocolVersion = lo;
  cfg.Properties.Capabilities.MaximumProtocolVersion = hi;
  return true;
}

constexpr unsigned kMinimumHashingIterations = 10000;

bool parseSecure(const std::string& text, SecureSession& secure) {
  unsigned keyLength = 0, iterations = 0;
  char colon = 0, extra = 0;
  if (text.find('-') != std::string::npos ||
      std::sscanf(text.c_str(), "%u%c%u%c", &keyLength, &colon, &iterations, &extra) != 3 || colon != ':' ||
      (keyLength != 32 && keyLength != 48 && keyLength != 64) || iterations < kMinimumHashingIterations)
    return false;
  secure.KeyLength = keyLength;
  secure.HashingIterations = iterations;
  return RAND_bytes(secure.Key.data(), int(secure.Key.size())) == 1;
}

constexpr std::pair<std::string_view, FaultKind> kFaultKinds[] = {
    {"status", FaultKind::Status},
    {"delay", FaultKind::Delay},
    {"drop", FaultKind::Drop},
    {"refuse", FaultKind::Refuse},
    {"wrong-exchange-id", FaultKind::WrongExchangeId},
    {"payload-size-not-zero", FaultKind::PayloadSizeNotZero},
    {"bad-checksum", FaultKind::BadChecksum},
    {"compressed-flag", FaultKind::CompressedFlag},
    {"checksums-off-flag", FaultKind::ChecksumsOffFlag},
    {"wrong-type", FaultKind::WrongType},
    {"wrong-version", FaultKind::WrongVersion},
    {"opcode-outside-set", FaultKind::OpcodeOutsideSet},
    {"opcode-not-request", FaultKind::OpcodeNotRequest},
    {"response-flag-zero", FaultKind::ResponseFlagZero},
    {"frame-size-too-large", FaultKind::FrameSizeTooLarge},
    {"frame-size-too-small", FaultKind::FrameSizeTooSmall},
    {"trailing-byte", FaultKind::TrailingByte},
    {"wrong-nested-size", FaultKind::WrongNestedSize},
    {"boolean-two", FaultKind::BooleanTwo},
    {"reserved-not-zero", FaultKind::ReservedNotZero},
    {"count-above-array", FaultKind::CountAboveArray},
    {"meta-length-above-capacity", FaultKind::MetaLengthAboveCapacity},
    {"meta-offset-outside-meta", FaultKind::MetaOffsetOutsideMeta},
    {"close-mid-frame", FaultKind::CloseMidFrame},
    {"data-size-mismatch", FaultKind::DataSizeMismatch},
    {"short-flush", FaultKind::ShortFlush},
    {"flush-other-size", FaultKind::FlushOtherSize},
    {"region-reverse-order", FaultKind::RegionReverseOrder},
    {"region-zero-sized", FaultKind::RegionZeroSized},
    {"region-elsewhere", FaultKind::RegionElsewhere},
    {"region-longer", FaultKind::RegionLonger},
    {"region-wraps", FaultKind::RegionWraps},
    {"other-job-teaming", FaultKind::OtherJobTeaming},
    {"clone-more", FaultKind::CloneMore},
};

// Decimal digits only, at most 2^64 - 1.
bool unsigned64(const std::string& text, uint64_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0) return false;
  out = number;
  return true;
}

// OPCODE:CALL:KIND[:VALUE], the numbers in decimal.
bool parseFault(const std::string& text, Fault& fault) {
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    const size_t colon = text.find(':', at);
    parts.push_back(text.substr(at, colon == std::string::npos ? colon : colon - at));
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  auto number = [](const std::string& digits, uint64_t limit, uint64_t& out) {
    if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    out = std::strtoull(digits.c_str(), nullptr, 10);
    return out <= limit;
  };
  uint64_t opcode = 0, call = 0, value = 0;
  if (parts.size() < 3 || parts.size() > 4 || !number(parts[0], 255, opcode) ||
      !number(parts[1], std::numeric_limits<uint32_t>::max(), call) ||
      (parts.size() == 4 && !number(parts[3], std::numeric_limits<uint64_t>::max(), value)))
    return false;
  for (const auto& [name, kind] : kFaultKinds)
    if (name == parts[2]) {
      fault = Fault{uint8_t(opcode), uint32_t(call), kind, value};
      return true;
    }
  return false;
}

// ADVERTISED[:ACCEPTED]: the capability, and the accept limit when it differs.
bool parseOpenParents(const std::string& text, ServerConfig& cfg) {
  const size_t colon = text.find(':');
  uint64_t advertised = 0, accepted = 0;
  if (!unsigned64(text.substr(0, colon), advertised)) return false;
  if (colon != std::string::npos && !unsigned64(text.substr(colon + 1), accepted)) return false;
  cfg.Properties.Capabilities.MaximumOpenParentsPerCloneSession = advertised;
  if (colon != std::string::npos) cfg.MaximumOpenParentsAccepted = accepted;
  return true;
}

// An object the program seeds: STORE/KEY:SIZE, SIZE in decimal.
struct SeededObject {
  std::string Store, Key;
  uint64_t Size = 0;
};
constexpr uint64_t kMaximumSeededObject = uint64_t{4} << 30;

bool parseObject(const std::string& text, SeededObject& o) {
  const size_t slash = text.find('/'), colon = text.rfind(':');
  if (slash == std::string::npos || colon == std::string::npos || colon < slash) return false;
  const std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  o = SeededObject{text.substr(0, slash), text.substr(slash + 1, colon - slash - 1),
                   std::strtoull(digits.c_str(), nullptr, 10)};
  return o.Size <= kMaximumSeededObject;
}

// Created through the model's checks, the bytes stored as a flush leaves them.
uint16_t seedObject(TestServer& server, const SeededObject& seeded) {
  StoredObject object;
  object.Key = seeded.Key;
  object.DataSize = object.DataStored = seeded.Size;
  if (const uint16_t status = server.model().createObject(seeded.Store, object); status != kStatusOk) return status;
  const uint64_t id = server.model().object(seeded.Store, seeded.Key)->Id;
  server.dataModel().withObject(seeded.Store, id, [&](StoreData&, ObjectData& o) {
    o.Data.write(0, seededBytes(size_t(seeded.Size), kSeededObjectSeed));
  });
  return kStatusOk;
}

// Every object of the store, in creation order.
void logObjects(const StoreModel& model, const std::string& store, const std::function<void(const std::string&)>& log) {
  ObjectPage page;
  if (model.listObjects(store, KeyFilter{}, {}, {}, {}, std::numeric_limits<size_t>::max(),
                        std::numeric_limits<size_t>::max(), page) != kStatusOk)
    return;
  for (const auto& o : page.Objects)
    log("object " + store + "/" + o.Key + " size " + std::to_string(o.DataSize));
}

// Per store: its chunk index ("chunks STORE count N bytes N") and the
// totals of its ended data jobs ("data jobs STORE count N bytes-written N
// new-chunk-bytes N chunk-data-received N manifest-data-received N
// byte-data-received N"); a job still running counts once it ends (an
// interrupted one with what crossed until then). Then the parents its data
// sessions hold open now ("parents STORE open N").
void logStoreData(TestServer& server, const std::string& store, const std::function<void(const std::string&)>& log) {
  uint64_t chunks = 0, chunkBytes = 0;
  server.dataModel().withStore(store, [&](StoreData& s) {
    chunks = s.Chunks.size();
    chunkBytes = s.ChunkBytes;
  });
  log("chunks " + store + " count " + std::to_string(chunks) + " bytes " + std::to_string(chunkBytes));
  JobStatistics total;
  size_t jobs = 0;
  Page<StoredDataJob> page;
  if (auto record = server.model().storeRecord(store);
      record && server.jobs().listDataJobs(record->Id, {}, {}, std::numeric_limits<size_t>::max(), page) == kStatusOk)
    for (const auto& j : page.Entries) {
      const JobStatistics& s = j.Job.Statistics;
      ++jobs;
      total.BytesWritten += s.BytesWritten;
      total.DedupedBytesWritten += s.DedupedBytesWritten;
      total.RequestChunkDataTransferred += s.RequestChunkDataTransferred;
      total.RequestManifestDataTransferred += s.RequestManifestDataTransferred;
      total.RequestByteDataTransferred += s.RequestByteDataTransferred;
    }
  log("data jobs " + store + " count " + std::to_string(jobs) + " bytes-written " + std::to_string(total.BytesWritten) +
      " new-chunk-bytes " + std::to_string(total.DedupedBytesWritten) + " chunk-data-received " +
      std::to_string(total.RequestChunkDataTransferred) + " manifest-data-received " +
      std::to_string(total.RequestManifestDataTransferred) + " byte-data-received " +
      std::to_string(total.RequestByteDataTransferred));
  log("parents " + store + " open " + std::to_string(server.openParents(store)));
}

// OPCODE[+OPCODE]..., each in decimal below 256.
bool parseJournalOpcodes(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  for (size_t at = 0;;) {
    const size_t plus = text.find('+', at);
    uint64_t opcode = 0;
    if (!unsigned64(text.substr(at, plus == std::string::npos ? plus : plus - at), opcode) || opcode > 255)
      return false;
    out.push_back(uint8_t(opcode));
    if (plus == std::string::npos) return true;
    at = plus + 1;
  }
}

// The served requests of those opcodes, oldest first, then a journal
// emptied for the next report.
void logJournal(TestServer& server, const std::vector<uint8_t>& opcodes,
                const std::function<void(const std::string&)>& log) {
  static const char kDigits[] = "0123456789abcdef";
  for (const JournalEntry& e : server.journal()) {
    if (!e.Error.empty() || std::find(opcodes.begin(), opcodes.end(), e.Opcode) == opcodes.end()) continue;
    // Served, so its credentials record was read whole at this place.
    WireReader in(e.Body, 2);
    in.size(credentialsSecureModeSize(e.Version), "credentials");
    readCredentialsSecureMode(in, e.Version);
    if (!in.ok()) continue;
    std::string hex;
    for (size_t i = in.pos(); i < e.Body.size(); ++i) {
      hex += kDigits[e.Body[i] >> 4];
      hex += kDigits[e.Body[i] & 15];
    }
    log(std::string("journal ") + (e.Type == kTypeData ? "data" : "command") + " connection " +
        std::to_string(e.Connection) + " opcode " + std::to_string(e.Opcode) + " records " + hex);
  }
  server.clearJournal();
}

}  // namespace

int main(int argc, char** argv) {
  // An appliance keeps its buffers; freshly faulted pages for every request
  // would make the peer, not the client, what a run measures.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // What the store keeps grows with every session (a data job's record, for
  // one): the heap grows in large steps, not a page table change each time.
  mallopt(M_TOP_PAD, 8 << 20);
  ServerConfig cfg;
  // The journal is read for its records only (--journal).
  cfg.JournalPayloads = false;
  cfg.Listen.clear();
  std::vector<std::string> stores;
  std::vector<SeededObject> objects;
  std::vector<Fault> faults;
  std::vector<TeamedStoreSeed> teamedStores;
  std::vector<TeamedObjectSeed> teamedObjects;
  std::vector<std::string> plainStores;  // stores holds every store, teamed ones too
  std::vector<uint8_t> journalOpcodes;
  uint64_t chunkMemoryMiB = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--listen") {
      Endpoint e;
      if (!value(v) || !parseEndpoint(v, e)) return usage("--listen needs ADDRESS:PORT");
      cfg.Listen.push_back(e);
    } else if (arg == "--versions") {
      if (!value(v) || !parseVersions(v, cfg)) return usage("--versions needs MIN-MAX");
    } else if (arg == "--vendor") {
      if (!value(cfg.Vendor)) return usage("--vendor needs a value");
    } else if (arg == "--identifier") {
      if (!value(cfg.Identifier)) return usage("--identifier needs a value");
    } else if (arg == "--password") {
      if (!value(cfg.Password)) return usage("--password needs a value");
    } else if (arg == "--secure") {
      if (!value(v) || !parseSecure(v, cfg.Secure))
        return usage("--secure needs KEYLENGTH:ITERATIONS, a key length of 32, 48 or 64 and at least 10000 iterations");
    } else if (arg == "--compress") {
      cfg.CompressReplies = true;
    } else if (arg == "--checksums-off") {
      cfg.ReplyChecksumsOff = true;
    } else if (arg == "--no-credentials") {
      cfg.CheckCredentials = false;
    } else if (arg == "--store") {
      if (!value(v)) return usage("--store needs a key");
      stores.push_back(v);
      plainStores.push_back(v);
    } else if (arg == "--object") {
      SeededObject o;
      if (!value(v) || !parseObject(v, o)) return usage("--object needs STORE/KEY:SIZE, SIZE at most 4 GiB");
      if (std::find(stores.begin(), stores.end(), o.Store) == stores.end())
        return usage("--object names store \"" + o.Store + "\" before a --store of it");
      objects.push_back(o);
    } else if (arg == "--fault") {
      Fault fault;
      if (!value(v) || !parseFault(v, fault)) return usage("--fault needs OPCODE:CALL:KIND[:VALUE]");
      faults.push_back(fault);
    } else if (arg == "--serial") {
      if (!value(cfg.Properties.SerialNumber) || cfg.Properties.SerialNumber.empty() ||
          cfg.Properties.SerialNumber.size() > 255)
        return usage("--serial needs a text of 1 to 255 characters");
    } else if (arg == "--teamed-store") {
      TeamedStoreSeed seed;
      std::string why;
      if (!value(v)) return usage("--teamed-store needs KEY[,FIELD=VALUE]...");
      if (!parseTeamedStore(v, seed, why)) return usage("--teamed-store: " + why);
      stores.push_back(seed.Key);
      teamedStores.push_back(seed);
    } else if (arg == "--teamed-object") {
      TeamedObjectSeed seed;
      std::string why;
      if (!value(v)) return usage("--teamed-object needs STORE/KEY[,FIELD=VALUE]...");
      if (!parseTeamedObject(v, seed, why)) return usage("--teamed-object: " + why);
      if (std::find(stores.begin(), stores.end(), seed.Store) == stores.end())
        return usage("--teamed-object names store \"" + seed.Store + "\" before a --store or --teamed-store of it");
      teamedObjects.push_back(seed);
    } else if (arg == "--capability-off") {
      if (!value(v) || !switchCapabilityOff(v, cfg.Properties.Capabilities))
        return usage(
            "--capability-off needs teaming, teaming-add, teaming-remove, teaming-degraded, teaming-redundancy or "
            "scratch-pad-open-parent");
    } else if (arg == "--max-meta-per-object") {
      if (!value(v) || !unsigned64(v, cfg.Properties.Capabilities.MaximumMetadataSizePerObject))
        return usage("--max-meta-per-object needs BYTES, at most 2^64 - 1");
    } else if (arg == "--max-regions-per-iteration") {
      if (!value(v) || !unsigned64(v, cfg.Properties.Capabilities.MaximumRegionsPerGetExtentRegionsIteration))
        return usage("--max-regions-per-iteration needs COUNT, at most 2^64 - 1");
    } else if (arg == "--max-open-parents") {
      if (!value(v) || !parseOpenParents(v, cfg))
        return usage("--max-open-parents needs ADVERTISED[:ACCEPTED], each at most 2^64 - 1");
    } else if (arg == "--bid-space") {
      std::string why;
      if (!value(v)) return usage("--bid-space needs FIELD=VALUE[,FIELD=VALUE]...");
      if (!parseBidSpace(v, cfg.Bid, why)) return usage("--bid-space: " + why);
    } else if (arg == "--claim-bids") {
      uint64_t offset = 0, size = 0;
      const bool given = value(v);
      const size_t colon = v.find(':');
      if (!given || colon == std::string::npos || !unsigned64(v.substr(0, colon), offset) ||
          !unsigned64(v.substr(colon + 1), size) || size == 0 || offset > UINT64_MAX - size)
        return usage("--claim-bids needs OFFSET:SIZE, a range that does not wrap");
      cfg.ClaimedBids.emplace_back(offset, size);
    } else if (arg == "--max-write-section") {
      uint64_t limit = 0;
      if (!value(v) || !unsigned64(v, limit) || limit == 0 || limit > std::numeric_limits<uint32_t>::max())
        return usage("--max-write-section needs BYTES, 1 to 2^32 - 1");
      cfg.WriteSectionSizeLimit = uint32_t(limit);
    } else if (arg == "--max-overlapping-sections") {
      uint64_t count = 0;
      if (!value(v) || !unsigned64(v, count) || count == 0 || count > std::numeric_limits<uint32_t>::max())
        return usage("--max-overlapping-sections needs COUNT, 1 to 2^32 - 1");
      cfg.Properties.Capabilities.MaximumRawReadWriteOverlappingSections = uint32_t(count);
    } else if (arg == "--chunk-memory") {
      if (!value(v) || !unsigned64(v, chunkMemoryMiB) || chunkMemoryMiB > (uint64_t{1} << 20))
        return usage("--chunk-memory needs MIB, at most 1048576");
    } else if (arg == "--journal") {
      if (!value(v) || !parseJournalOpcodes(v, journalOpcodes))
        return usage("--journal needs OPCODE[+OPCODE]..., each below 256");
    } else if (arg == "--clock-offset") {
      char* end = nullptr;
      if (!value(v) || v.empty()) return usage("--clock-offset needs SECONDS");
      errno = 0;
      const long long seconds = std::strtoll(v.c_str(), &end, 10);
      if (*end != '\0' || errno != 0 || seconds < -(1ll << 32) || seconds > (1ll << 32))
        return usage("--clock-offset needs SECONDS, at most 2^32 either way");
      cfg.ClockOffsetSeconds = seconds;
    } else {
      return usage("unknown argument " + arg);
    }
  }
  if (cfg.Listen.empty()) cfg.Listen.push_back(Endpoint{});
  // Without --journal nothing reads the journal: kept, it would grow the
  // heap by every request's body up to its limits, and the fresh pages cost
  // more than serving the request.
  if (journalOpcodes.empty()) cfg.JournalFrames = 0;
  static std::mutex outMutex;
  cfg.Log = [](const std::string& line) {
    std::lock_guard lock(outMutex);
    std::cout << line << std::endl;
  };

  // Every thread inherits the blocked signals; the main thread waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  TestServer server(cfg);
  // Through the model's own checks: a key a client could not use is refused.
  for (const auto& seed : teamedStores)
    if (uint16_t status = seedTeamedStore(server.model(), seed); status != kStatusOk) {
      std::cerr << "lodestar_test_server_main: cannot create teamed store \"" << seed.Key << "\" (status " << status
                << ")" << std::endl;
      return 1;
    }
  for (const auto& key : plainStores)
    if (uint16_t status = server.model().createStore(key); status != kStatusOk) {
      std::cerr << "lodestar_test_server_main: cannot create store \"" << key << "\" (status " << status << ")"
                << std::endl;
      return 1;
    }
  for (const auto& o : objects)
    if (uint16_t status = seedObject(server, o); status != kStatusOk) {
      std::cerr << "lodestar_test_server_main: cannot create object \"" << o.Store << "/" << o.Key << "\" (status "
                << status << ")" << std::endl;
      return 1;
    }
  for (const auto& seed : teamedObjects) {
    if (uint16_t status = seedTeamedObject(server.model(), seed); status != kStatusOk) {
      std::cerr << "lodestar_test_server_main: cannot create teamed object \"" << seed.Store << "/" << seed.Object.Key
                << "\" (status " << status << ")" << std::endl;
      return 1;
    }
    seedTeamedObjectData(server.dataModel(), server.model(), seed);
  }
  for (const auto& fault : faults) server.addFault(fault);
  reserveChunkBlocks(size_t(chunkMemoryMiB) << 20);
  try {
    server.start();
  } catch (const std::exception& e) {
    std::cerr << "lodestar_test_server_main: " << e.what() << std::endl;
    return 1;
  }
  for (const auto& e : server.endpoints()) cfg.Log("listening on " + e.Address + ":" + std::to_string(e.Port));

  for (int signalNumber = 0;;) {
    if (sigwait(&signals, &signalNumber) != 0) continue;
    if (signalNumber != SIGUSR1) {
      cfg.Log(std::string("stopping on ") + (signalNumber == SIGINT ? "SIGINT" : "SIGTERM"));
      break;
    }
    for (const auto& key : stores) logStoreData(server, key, cfg.Log);
    if (!journalOpcodes.empty()) logJournal(server, journalOpcodes, cfg.Log);
    cfg.Log("reported");
  }
  server.stop();
  for (const auto& key : stores) logObjects(server.model(), key, cfg.Log);
  for (const auto& key : stores) logStoreData(server, key, cfg.Log);
  cfg.Log("stopped");
  return 0;
}
