// Seed corpora of the test server's fuzz targets.
//   fuzz_lodestar_server_corpus <directory>  writes server_session/ and
//                                            server_records/ under the directory;
//   fuzz_lodestar_server_corpus --check      writes nothing, only checks that
//                                            every seed is served or read whole.
// A session seed is one connection's frames, made with the server tests' own
// request builders: a login and the read at open, then the requests of a
// command or data session; the server must serve every frame. A record seed
// is a reader's index, its version less 4 and a record as the server's
// writers make it (zeros of the size where it has none), at every version
// where the size changes; a record written must be read back whole.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DataHandlers.h"
#include "support/lodestar/ServerDataTestSupport.h"
#include "ServerRecordReaders.h"
#include "ServerSession.h"
#include "support/lodestar/ServerTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace lodestar_test;

// One connection's frames with their exchange ids, as a client sends them.
class Script {
 public:
  Script(uint8_t type, uint8_t version, bool compress = false) : type_(type), version_(version), compress_(compress) {
    append(handBuiltLogin(version, version, exchId_++, type));
    Bytes props = serverPropertiesRequest(cfg_, version, lodestar_fuzz::kServerSessionPort);
    call(type == kTypeData ? kOpDataGetServerProperties : kOpGetServerProperties, props, {}, false);
  }
  // A request with the credentials block in front of its records.
  Script& call(uint8_t opcode, const Bytes& records, const Bytes& payload = {}, bool credentials = true,
               uint8_t payId = 0) {
    Bytes body = credentials ? credentialsBlock(cfg_, version_) : Bytes{};
    body.insert(body.end(), records.begin(), records.end());
    const bool packs = compress_ && version_ >= 5;
    append(type_ == kTypeData ? dataFrame(opcode, body, payload, version_, exchId_++, payId, packs)
                              : requestFrame(opcode, body, version_, exchId_++, packs));
    return *this;
  }
  Script& logout() {
    append(requestFrame(kOpLogout, {}, version_, exchId_++, false, false, type_));
    return *this;
  }
  uint8_t version() const { return version_; }
  const Bytes& bytes() const { return bytes_; }

 private:
  void append(const Bytes& frame) { bytes_.insert(bytes_.end(), frame.begin(), frame.end()); }
  const ServerConfig cfg_ = lodestar_fuzz::serverSessionConfig();
  uint8_t type_, version_;
  bool compress_;
  uint32_t exchId_ = 0;
  Bytes bytes_;
};

Bytes createObject(uint8_t v, const std::string& key, const Bytes& meta) {
  Bytes out;
  WireWriter w(out);
  w.string("store").string(key).u32(kStorageModeRecordSize);
  writeStorageMode(out, {1, 0});
  w.string("tag", kTagListCapacity).u32(uint32_t(meta.size())).bytes(meta);
  if (v >= 6) {
    w.u32(kObjectTeamingRecordSize);
    writeObjectTeaming(out, {});
    w.u8(1).u64(0);
  }
  return out;
}

Bytes listObjects(uint8_t v) {
  Bytes out;
  WireWriter(out).string("store").u32(objectListFilterSize(v));
  writeObjectListFilter(out, {}, v);
  WireWriter(out).boolean(true).boolean(false).u32(10).u32(4096).u32(listHandleSize(v));
  writeListHandle(out, {}, v);
  return out;
}

Bytes overlappedRead(uint64_t offset, uint64_t size, uint32_t slot) {
  Bytes out;
  WireWriter(out).u32(280).string("object").u32(16).u64(offset).u64(size).u32(slot);
  return out;
}

struct Seed {
  std::string name;
  Bytes bytes;
};

std::vector<Seed> sessionSeeds() {
  std::vector<Seed> out;
  // Command sessions at the versions whose layouts differ.
  for (uint8_t v : {4, 5, 6, 9, 12}) {
    Script s(kTypeCommand, v, v == 9);
    s.call(kOpCreateObject, createObject(v, "dir/a", Bytes(20, 7))).call(kOpListObjects, listObjects(v));
    if (v >= 5) s.call(kOpListObjectsCount, [&] {
      Bytes r;
      WireWriter(r).string("store").u32(objectListFilterSize(v));
      writeObjectListFilter(r, {}, v);
      return r;
    }());
    out.push_back({"command-v" + std::to_string(v), s.logout().bytes()});
  }
  // Data sessions: byte writes and reads, compressed from version 5.
  for (uint8_t v : {4, 12}) {
    Script s(kTypeData, v, v >= 5);
    s.call(kOpStartObjectDataJob, startJob(v))
        .call(kOpSeekToWriteBytes, seekWriteBytes(0, 1 << 16))
        .call(kOpWriteBytes, u64u32(200, 3000), chunkOf(1, 3000))
        .call(kOpSeekToReadBytes, u64u32(0, 1 << 16))
        .call(kOpReadBytes, u64u32(100, 5000))
        .call(kOpFinishObjectDataJob, pipelineStatistics(v));
    out.push_back({"data-bytes-v" + std::to_string(v), s.logout().bytes()});
  }
  // Section writes: a match, the chunks the store lacks, a flush.
  {
    Script s(kTypeData, 12);
    const std::vector<Bytes> chunks = {chunkOf(2, 300), chunkOf(3, 500)};
    const Bytes data = chunkData(chunks);
    s.call(kOpStartObjectDataJob, startJob(12))
        .call(kOpSeekToWriteSections, seekWriteSections(40100))
        .call(kOpMatchSection, match(1, 40100, chunks, uint32_t(manifest(chunks).size())), manifest(chunks), true, 1)
        .call(kOpStoreSection, store(1, 40100, chunks, 2, chunks, uint32_t(data.size())), data, true, 1)
        .call(kOpObjectFlush, flush(12, 40900));
    out.push_back({"data-sections-v12", s.logout().bytes()});
  }
  // Overlapped reads, as many as agreed in flight. Nothing may follow them
  // before their replies are read, and a seed is sent whole: it ends there.
  {
    Script s(kTypeData, 12);
    Bytes seek;
    WireWriter(seek).u8(0).u8(0).u32(1 << 16).u32(4);
    s.call(kOpStartObjectDataJob, startJob(12)).call(kOpSeekToReadOverlapped, seek);
    for (uint32_t slot = 0; slot < 4; ++slot) s.call(kOpReadOverlapped, overlappedRead(slot * 7000, 9000, slot));
    out.push_back({"data-overlapped-v12", s.bytes()});
  }
  return out;
}

std::vector<Seed> recordSeeds() {
  std::vector<Seed> out;
  const auto readers = lodestar_fuzz::serverRecordReaders();
  for (size_t i = 0; i < readers.size(); ++i) {
    for (uint8_t v = 4; v <= 12; ++v) {
      if (v > 4 && readers[i].size(v) == readers[i].size(uint8_t(v - 1))) continue;
      Bytes seed{uint8_t(i), uint8_t(v - 4)};
      const Bytes record = readers[i].sample ? readers[i].sample(v) : Bytes(readers[i].size(v));
      seed.insert(seed.end(), record.begin(), record.end());
      out.push_back({std::string(readers[i].name) + "-v" + std::to_string(v), std::move(seed)});
    }
  }
  return out;
}

// A written record read back to its end; one the server does not write at
// least read without running past its bytes.
bool readBack(const Seed& seed) {
  const auto& reader = lodestar_fuzz::serverRecordReaders()[seed.bytes[0]];
  const uint8_t version = uint8_t(seed.bytes[1] + 4);
  const Bytes record(seed.bytes.begin() + 2, seed.bytes.end());
  WireReader in(record);
  reader.read(in, version);
  if (record.size() != reader.size(version) || (reader.sample && (!in.ok() || in.remaining() != 0))) {
    std::fprintf(stderr, "corpus: %s: %zu bytes, size %u, %s, %zu left\n", seed.name.c_str(), record.size(),
                 reader.size(version), in.ok() ? "read" : in.error().c_str(), in.remaining());
    return false;
  }
  return true;
}

// Every frame of the seed served: as many journal entries, none refused.
bool served(const Seed& seed) {
  size_t frames = 0;
  for (size_t at = 0; at + kHeaderSize <= seed.bytes.size(); ++frames) at += getU32At(seed.bytes, at + 16);
  const auto journal = lodestar_fuzz::serveSession(seed.bytes, false);
  bool ok = journal.size() == frames;
  if (!ok) std::fprintf(stderr, "corpus: %s: %zu of %zu frames served\n", seed.name.c_str(), journal.size(), frames);
  for (const auto& e : journal) {
    if (e.Error.empty()) continue;
    std::fprintf(stderr, "corpus: %s: opcode %u refused: %s\n", seed.name.c_str(), e.Opcode, e.Error.c_str());
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory> | --check\n", argv[0]);
    return 2;
  }
  const bool check = std::strcmp(argv[1], "--check") == 0;
  int faults = 0;
  const struct {
    const char* directory;
    std::vector<Seed> seeds;
    bool (*sound)(const Seed&);
  } sets[] = {{"server_session", sessionSeeds(), served}, {"server_records", recordSeeds(), readBack}};
  for (const auto& set : sets) {
    for (const Seed& seed : set.seeds) {
      if (!set.sound(seed)) {
        ++faults;
        continue;
      }
      if (check) continue;
      const fs::path directory = fs::path(argv[1]) / set.directory;
      fs::create_directories(directory);
      std::ofstream file(directory / seed.name, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(seed.bytes.data()), std::streamsize(seed.bytes.size()));
      if (!file) {
        std::fprintf(stderr, "corpus: cannot write %s\n", seed.name.c_str());
        ++faults;
      }
    }
  }
  if (faults == 0) std::printf("corpus: every seed sound\n");
  return faults == 0 ? 0 : 1;
}
