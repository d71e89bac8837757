// Copies a file into a teamed object through the public data interface: a
// teamed open through one member's data port, the file written from offset
// 0 (truncating there) by section writes or by the low-bandwidth byte
// write, one flush, and the close. Prints "flushed size N" and "stored N"
// on success.
//
//   team_copy --member ADDRESS:PORT --store KEY --object KEY --file PATH
//       [--mode sections|low-bandwidth] [--section BYTES] [--buffer BYTES]
//       [--threads N] [--hash-file PATH] [--log PATH]
//       [--vendor TEXT] [--identifier TEXT] [--password TEXT]
//
// Section writes cut the file into chunks of 8 KiB (the last one shorter)
// and hash them here, as a caller of that interface does; --section is the
// nominal section size asked for (8 MiB by default). The low-bandwidth
// write hands the file over in buffers of --buffer bytes (8 MiB by
// default). The client's log goes to --log (team_copy.log in the working
// directory by default). The credentials default to the loopback test server's. Exit
// status 0 on success, 1 when a call fails (the call and its status on
// standard error), 2 on bad arguments.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "mod_data/DataSections.h"
#include "mod_data/DataSession.h"
#include "mod_data/DataWriteBytes.h"

namespace {

constexpr uint32_t kChunk = 8192;
constexpr uint32_t kDefaultSection = 8u << 20;
constexpr uint32_t kDefaultBuffer = 8u << 20;
constexpr uint32_t kOverlap = 2;

struct Options {
  std::string Member, Store, Object, File, HashFile, Log = "team_copy.log";
  bool Sections = true;
  uint32_t Section = kDefaultSection, Buffer = kDefaultBuffer, Threads = 2;
  std::string Vendor = "LoopbackVendor", Identifier = "loopback-client", Password = "loopback-password";
};

int usage(const std::string& why) {
  std::fprintf(stderr,
               "team_copy: %s\nusage: team_copy --member ADDRESS:PORT --store KEY --object KEY --file PATH"
               " [--mode sections|low-bandwidth] [--section BYTES] [--buffer BYTES] [--threads N]"
               " [--hash-file PATH] [--log PATH] [--vendor TEXT] [--identifier TEXT] [--password TEXT]\n",
               why.c_str());
  return 2;
}

int failed(const char* call, ErrorNum status) {
  std::fprintf(stderr, "team_copy: %s failed: %d\n", call, status);
  return 1;
}

bool number(const char* text, uint64_t most, uint32_t& out) {
  if (!*text || std::strspn(text, "0123456789") != std::strlen(text) || std::strlen(text) > 10) return false;
  const uint64_t n = std::strtoull(text, nullptr, 10);
  if (n == 0 || n > most) return false;
  out = static_cast<uint32_t>(n);
  return true;
}

template <typename S>
bool setString(S& s, const std::string& text) {
  std::memset(&s, 0, sizeof s);
  if (text.size() >= sizeof s.String) return false;
  s.StringSize = static_cast<uint32_t>(text.size());
  std::memcpy(s.String, text.data(), text.size());
  return true;
}

// The whole file; false when it cannot be read.
bool readFile(const std::string& path, std::vector<uint8_t>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) out.resize(static_cast<size_t>(st.st_size));
  for (size_t at = 0; ok && at < out.size();) {
    const ssize_t n = ::read(fd, out.data() + at, out.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else at += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

struct Section {
  uint64_t Offset = 0;
  uint32_t Size = 0;
  size_t First = 0, Count = 0;  // chunks of the cut
  std::vector<ClientSectionManifestRecord> Lacking;
};

// Matches up to kOverlap sections ahead of their stores, each store sending
// only the chunks its match said the team lacks.
ErrorNum writeSections(DataSessionHandle* session, const Options& o, const std::vector<uint8_t>& data) {
  std::vector<ClientSectionManifestRecord> manifest;
  for (size_t at = 0; at < data.size(); at += kChunk) {
    ClientSectionManifestRecord r{};
    const size_t size = std::min<size_t>(kChunk, data.size() - at);
    r.ChunkSize = static_cast<uint16_t>(size);
    unsigned int length = 0;
    EVP_Digest(&data[at], size, r.Hash, &length, EVP_sha1(), nullptr);
    manifest.push_back(r);
  }
  const StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
  uint32_t maxChunks = 0;
  if (const ErrorNum s = osCltData_SeekToWriteSections(session, 0, true, &mode, o.Section, kOverlap, &maxChunks)) {
    std::fprintf(stderr, "team_copy: seek to write sections failed: %d\n", s);
    return s;
  }
  const size_t perSection = std::max<size_t>(1, std::min<size_t>(maxChunks, o.Section / kChunk));
  std::deque<Section> pending;
  ErrorNum status = 0;
  for (size_t first = 0; status == 0 && (first < manifest.size() || !pending.empty());) {
    if (first < manifest.size() && pending.size() < kOverlap) {
      Section s;
      s.First = first;
      s.Count = std::min(perSection, manifest.size() - first);
      s.Offset = uint64_t{first} * kChunk;
      for (size_t i = first; i < first + s.Count; ++i) s.Size += manifest[i].ChunkSize;
      s.Lacking.resize(s.Count);
      uint32_t unmatched = 0;
      status = osCltData_MatchSectionManifest(session, s.Offset, s.Size, static_cast<uint32_t>(s.Count),
                                              &manifest[first], static_cast<uint32_t>(s.Count), s.Lacking.data(),
                                              &unmatched);
      if (status) {
        std::fprintf(stderr, "team_copy: match at %llu failed: %d\n", static_cast<unsigned long long>(s.Offset),
                     status);
        break;
      }
      s.Lacking.resize(unmatched);
      first += s.Count;
      pending.push_back(std::move(s));
      continue;
    }
    const Section s = std::move(pending.front());
    pending.pop_front();
    // The lacking chunks come in manifest order; the records point into the file.
    std::vector<ClientSectionChunkRecord> chunks;
    size_t next = s.First;
    for (const auto& want : s.Lacking) {
      while (next < s.First + s.Count && std::memcmp(manifest[next].Hash, want.Hash, sizeof want.Hash) != 0) ++next;
      if (next == s.First + s.Count) return -1000;  // the match named a chunk the section lacks
      ClientSectionChunkRecord c{};
      c.Manifest = want;
      c.DataSize = want.ChunkSize;
      c.pData = const_cast<uint8_t*>(&data[next * kChunk]);
      chunks.push_back(c);
    }
    BufferType buffer{static_cast<uint32_t>(s.Size), const_cast<uint8_t*>(&data[s.First * kChunk])};
    status = osCltData_StoreSection(session, s.Offset, s.Size, static_cast<uint32_t>(chunks.size()),
                                    chunks.empty() ? nullptr : chunks.data(), chunks.empty() ? nullptr : &buffer);
    if (status)
      std::fprintf(stderr, "team_copy: store at %llu failed: %d\n", static_cast<unsigned long long>(s.Offset), status);
  }
  return status;
}

ErrorNum writeBytes(DataSessionHandle* session, const Options& o, std::vector<uint8_t>& data) {
  if (const ErrorNum s = osCltData_SeekToWriteBytes(session, 0, true, true, o.Buffer)) {
    std::fprintf(stderr, "team_copy: seek to write bytes failed: %d\n", s);
    return s;
  }
  for (size_t at = 0; at < data.size(); at += o.Buffer) {
    BufferType buffer{static_cast<uint32_t>(std::min<size_t>(o.Buffer, data.size() - at)), &data[at]};
    if (const ErrorNum s = osCltData_WriteBytes(session, &buffer)) {
      std::fprintf(stderr, "team_copy: write at %zu failed: %d\n", at, s);
      return s;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage(arg + " needs a value");
    const char* v = argv[++i];
    if (arg == "--member") o.Member = v;
    else if (arg == "--store") o.Store = v;
    else if (arg == "--object") o.Object = v;
    else if (arg == "--file") o.File = v;
    else if (arg == "--hash-file") o.HashFile = v;
    else if (arg == "--log") o.Log = v;
    else if (arg == "--vendor") o.Vendor = v;
    else if (arg == "--identifier") o.Identifier = v;
    else if (arg == "--password") o.Password = v;
    else if (arg == "--mode") {
      if (std::strcmp(v, "sections") != 0 && std::strcmp(v, "low-bandwidth") != 0)
        return usage("--mode needs sections or low-bandwidth");
      o.Sections = std::strcmp(v, "sections") == 0;
    } else if (arg == "--section") {
      if (!number(v, OSCLTDATA_MAXIMUM_NOMINAL_SECTION_SIZE, o.Section)) return usage("--section needs BYTES");
    } else if (arg == "--buffer") {
      if (!number(v, OSCLTDATA_MAXIMUM_DATA_BUFFER_SIZE, o.Buffer)) return usage("--buffer needs BYTES");
    } else if (arg == "--threads") {
      if (!number(v, 16, o.Threads)) return usage("--threads needs 1 to 16");
    } else {
      return usage("unknown argument " + arg);
    }
  }
  const size_t colon = o.Member.rfind(':');
  uint32_t port = 0;
  if (colon == std::string::npos || !number(o.Member.c_str() + colon + 1, 65535, port))
    return usage("--member needs ADDRESS:PORT");
  if (o.Store.empty() || o.Object.empty() || o.File.empty()) return usage("--store, --object and --file are needed");

  std::vector<uint8_t> data;
  if (!readFile(o.File, data)) return usage("cannot read " + o.File);

  SessionLogDescriptorType descriptor{};
  setString(descriptor.SessionLogId, "team_copy");
  for (auto& level : descriptor.SessionLogLevel.LogLevel) level = OSCLT_LOG_LEVEL_INFO;
  descriptor.MaxLogFileSize = 64u << 20;
  SessionOptionsType options{};
  options.ThreadCount = o.Threads;
  options.SocketPollTimeoutMilliseconds = 30000;
  options.MaskOutSignals = 1;
  AddressPortType address{};
  CredentialsType credentials{};
  KeyType store{}, object{};
  StringType reference{};
  if (!setString(descriptor.LogFile, o.Log) || !setString(options.HashFilePathname, o.HashFile) ||
      !setString(address.Address, o.Member.substr(0, colon)) || !setString(credentials.VendorString, o.Vendor) ||
      !setString(credentials.ProductVersionString, "1.0") || !setString(credentials.IdentifierString, o.Identifier) ||
      !setString(credentials.PasswordString, o.Password) || !setString(store, o.Store) ||
      !setString(object, o.Object) || !setString(reference, "team_copy"))
    return usage("a value is longer than its field");
  address.PortNumber = static_cast<uint16_t>(port);

  DataSessionHandle session = nullptr;
  TeamMemberConnectionStatusType connection{};
  ServerPropertiesType properties{};
  ObjectStoreType storeRecord{};
  ObjectType objectRecord{};
  ObjectDataJobTeamingType teaming{};
  if (const ErrorNum s = osCltData_OpenTeamedObjectDataSession(&descriptor, &options, &address, &credentials, &store,
                                                               &object, &reference, &session, &connection,
                                                               &properties, &storeRecord, &objectRecord, &teaming))
    return failed("teamed open", s);
  ErrorNum status = o.Sections ? writeSections(&session, o, data) : writeBytes(&session, o, data);
  uint64_t size = 0, stored = 0;
  JobStatisticsType job{};
  ClientPipelineStatisticsType pipeline{};
  if (status == 0) {
    status = osCltData_Flush(&session, &size, &stored, &job, &pipeline);
    if (status) std::fprintf(stderr, "team_copy: flush failed: %d\n", status);
  }
  ObjectDataJobType finished{};
  const ErrorNum closed = osCltData_CloseObjectDataSession(&session, &finished);
  if (status) return 1;
  if (closed) return failed("close", closed);
  if (size != data.size()) {
    std::fprintf(stderr, "team_copy: flushed size %llu, the file has %zu bytes\n",
                 static_cast<unsigned long long>(size), data.size());
    return 1;
  }
  std::printf("flushed size %llu\nstored %llu\n", static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(stored));
  return 0;
}
