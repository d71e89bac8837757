// Copies a file into a teamed object, or a teamed object into a file, through
// the public data interface: a teamed open through one member's data port,
// then
// - in (the default): the file written from offset 0 (truncating there) by
//   section writes or by the low-bandwidth byte write, and one flush;
//   prints "flushed size N" and "stored N";
// - out: the object's bytes (its size as the open reports it) read by
//   section reads (manifest and chunks) or by the high-bandwidth byte reads
//   into the file, created or truncated (mode 0600, not through a link);
//   prints "read N";
// and the close.
//
//   team_copy --member ADDRESS:PORT --store KEY --object KEY --file PATH
//       [--direction in|out] [--mode sections|low-bandwidth|high-bandwidth]
//       [--section BYTES] [--buffer BYTES] [--threads N] [--hash-file PATH]
//       [--log PATH] [--allow-degraded yes|no] [--vendor TEXT] [--identifier TEXT]
//       [--password TEXT]
//
// Section writes cut the file into chunks of 4 KiB (the last one shorter)
// and hash them here, as a caller of that interface does; --section is the
// nominal section size asked for (8 MiB by default), for reads too. The byte
// writes and reads move --buffer bytes at a time (8 MiB by default). A mode
// the team does not serve (high-bandwidth writes, low-bandwidth reads) is
// refused by the library. The client's log goes to --log (team_copy.log in
// the working directory by default). --allow-degraded yes lets the session
// open with members missing. The credentials default to the loopback
// test server's. Exit status 0 on success, 1 when a call fails (the call and
// its status on standard error), 2 on bad arguments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SectionReader.h"
#include "SectionWriter.h"
#include "mod_data/DataReadBytes.h"
#include "mod_data/DataSections.h"
#include "mod_data/DataSession.h"
#include "mod_data/DataWriteBytes.h"

namespace {

constexpr uint32_t kDefaultSection = 8u << 20;
constexpr uint32_t kDefaultBuffer = 8u << 20;

struct Options {
  std::string Member, Store, Object, File, HashFile, Log = "team_copy.log", Mode = "sections";
  bool Out = false, AllowDegraded = false;
  uint32_t Section = kDefaultSection, Buffer = kDefaultBuffer, Threads = 2;
  std::string Vendor = "LoopbackVendor", Identifier = "loopback-client", Password = "loopback-password";
};

int usage(const std::string& why) {
  std::fprintf(stderr,
               "team_copy: %s\nusage: team_copy --member ADDRESS:PORT --store KEY --object KEY --file PATH"
               " [--direction in|out] [--mode sections|low-bandwidth|high-bandwidth] [--section BYTES]"
               " [--buffer BYTES] [--threads N]"
               " [--hash-file PATH] [--log PATH] [--allow-degraded yes|no] [--vendor TEXT] [--identifier TEXT] [--password TEXT]\n",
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

// The output file: a regular file of ours, created or truncated, never
// reached through a link.
int openOutput(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAt(int fd, uint64_t offset, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The object's size bytes into the file, then the close.
int copyOut(DataSessionHandle& session, const Options& o, uint64_t size, int fd) {
  const lodestar_team_copy::Sink sink = [fd](uint64_t offset, const uint8_t* data, size_t n) {
    return writeAt(fd, offset, data, n);
  };
  const lodestar_team_copy::WriteResult read =
      o.Mode == "sections"
          ? lodestar_team_copy::readSections(&session, 0, size, o.Section, sink)
          : lodestar_team_copy::readBytes(&session, 0, size, o.Buffer, o.Mode == "low-bandwidth", sink);
  if (read.Status) std::fprintf(stderr, "team_copy: %s failed: %d\n", read.FailedCall.c_str(), read.Status);
  ObjectDataJobType finished{};
  const ErrorNum closed = osCltData_CloseObjectDataSession(&session, &finished);
  if (read.Status) return 1;
  if (closed) return failed("close", closed);
  if (::fsync(fd) != 0) {
    std::fprintf(stderr, "team_copy: cannot write %s\n", o.File.c_str());
    return 1;
  }
  std::printf("read %llu\n", static_cast<unsigned long long>(size));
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
      o.Mode = v;
      if (o.Mode != "sections" && o.Mode != "low-bandwidth" && o.Mode != "high-bandwidth")
        return usage("--mode needs sections, low-bandwidth or high-bandwidth");
    } else if (arg == "--allow-degraded") {
      if (std::strcmp(v, "yes") != 0 && std::strcmp(v, "no") != 0) return usage("--allow-degraded needs yes or no");
      o.AllowDegraded = std::strcmp(v, "yes") == 0;
    } else if (arg == "--direction") {
      if (std::strcmp(v, "in") != 0 && std::strcmp(v, "out") != 0) return usage("--direction needs in or out");
      o.Out = std::strcmp(v, "out") == 0;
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
  int outFd = -1;
  if (o.Out) {
    outFd = openOutput(o.File);
    if (outFd < 0) return usage("cannot write " + o.File);
  } else if (!readFile(o.File, data)) {
    return usage("cannot read " + o.File);
  }

  SessionLogDescriptorType descriptor{};
  setString(descriptor.SessionLogId, "team_copy");
  for (auto& level : descriptor.SessionLogLevel.LogLevel) level = OSCLT_LOG_LEVEL_INFO;
  descriptor.MaxLogFileSize = 64u << 20;
  SessionOptionsType options{};
  options.ThreadCount = o.Threads;
  options.SocketPollTimeoutMilliseconds = 30000;
  options.MaskOutSignals = 1;
  options.AllowDegradedOperation = o.AllowDegraded;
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
  if (o.Out) {
    const int status = copyOut(session, o, objectRecord.DataSize, outFd);
    ::close(outFd);
    return status;
  }
  if (o.Mode == "high-bandwidth") {
    // Left to the library, which refuses what the team does not serve.
    const ErrorNum refused = osCltData_SeekToWriteBytes(&session, 0, true, false, o.Buffer);
    ObjectDataJobType finished{};
    osCltData_CloseObjectDataSession(&session, &finished);
    return failed("seek to write bytes", refused ? refused : OSCLT_ERR_INTERNAL_ERROR);
  }
  const bool sections = o.Mode == "sections";
  const lodestar_team_copy::WriteResult written =
      sections ? lodestar_team_copy::writeSections(&session, data.data(), data.size(), 0, true, o.Section)
                 : lodestar_team_copy::writeLowBandwidth(&session, data.data(), data.size(), 0, true, o.Buffer);
  ErrorNum status = written.Status;
  if (status) std::fprintf(stderr, "team_copy: %s failed: %d\n", written.FailedCall.c_str(), status);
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
