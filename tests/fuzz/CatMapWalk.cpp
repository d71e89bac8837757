// The server walks of the catalog-map fuzz target (see CatMapWalk.h). One
// loopback server and one command session serve every input; each input
// gets a store of its own, removed after it.
#include "CatMapWalk.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "TestServer.h"
#include "UnframerTable.h"
#include "mod_catmap/CatMapCalls.h"
#include "mod_catmap/CompoundMapExtents.h"
#include "mod_command/CommandSession.h"
#include "mod_data/DataReadBytes.h"
#include "mod_data/DataSession.h"
#include "DataModel.h"

namespace lodestar_fuzz {

namespace {

// Aborting makes libFuzzer treat a failed check as a crash and keep the input that caused it; the
// number printed is the offending value.
[[noreturn]] void broken(const char* what, unsigned long long a) {
  std::fprintf(stderr, "%s (%llu)\n", what, a);
  std::abort();
}

// Fills any counted field that has StringSize and String. Text too long for the field is cut to
// one byte less than its size, and because the field starts zeroed the byte after the text is
// always NUL. Zero bytes inside the text are copied and counted like others.
template <typename Counted>
Counted counted(const std::string& text) {
  Counted c{};
  c.StringSize = static_cast<uint32_t>(std::min(text.size(), sizeof c.String - 1));
  std::memcpy(c.String, text.data(), c.StringSize);
  return c;
}

struct Loopback {
  lodestar_test::ServerConfig config;
  std::unique_ptr<lodestar_test::TestServer> server;
  CommandSessionHandle session = nullptr;
  DataSessionHandle data = nullptr;  // on the catalog object of kExtentStore
  uint64_t stores = 0;
  std::string logDir;
  SessionLogDescriptorType log{};
  SessionOptionsType options{};
  CredentialsType credentials{};
  AddressPortType address{};

  // The order matters: the metadata limit must be in config before the server is built from it,
  // the server must run before its port is read and the sessions connect, and the catalog object
  // must exist before the data session opens it. A failing session aborts, since no input could be
  // run without it.
  Loopback() {
    // Each lookup asks for one object with its meta.
    config.Properties.Capabilities.MaximumMetadataSizePerListIteration = 16384;
    server = std::make_unique<lodestar_test::TestServer>(config);
    server->start();
    log.SessionLogId = counted<SessionLogIdType>("catmap-fuzz");
    for (auto& level : log.SessionLogLevel.LogLevel) level = OSCLT_LOG_LEVEL_ERROR;
    // The session's log goes to a private directory, rotated small.
    char dir[] = "/tmp/catmap-walk-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so dir has to be a writable array and
    // not a pointer to a literal.
    if (!mkdtemp(dir)) {
      std::perror("catmap walk: log directory");
      std::abort();
    }
    logDir = dir;
    log.LogFile = counted<PathnameType>(logDir + "/client.log");
    log.MaxLogFileSize = 1u << 20;
    log.MaxLogRotations = 1;
    options.MinProtocolVersion = 4;
    options.MaxProtocolVersion = 12;
    options.ThreadCount = 1;
    options.SocketPollTimeoutMilliseconds = 5000;
    options.MaskOutSignals = 1;
    credentials.VendorString = counted<StringType>(config.Vendor);
    credentials.ProductVersionString = counted<StringType>("1.0");
    credentials.IdentifierString = counted<StringType>(config.Identifier);
    credentials.PasswordString = counted<StringType>(config.Password);
    address.Address = counted<AddressType>("127.0.0.1");
    address.PortNumber = server->port();
    if (const ErrorNum s = osCltCmd_OpenCommandSession(&log, &options, &address, &credentials, &session)) {
      std::fprintf(stderr, "catmap walk: no command session: %d\n", static_cast<int>(s));
      std::abort();
    }
    // The catalog object whose data the extent records are.
    server->model().createStore(kExtentStore);
    lodestar_test::StoredObject catalog;
    catalog.Key = kCatalog;
    catalog.Mode.DedupeMode = 1;
    server->model().createObject(kExtentStore, catalog);
    const KeyType store = counted<KeyType>(kExtentStore), key = counted<KeyType>(kCatalog);
    const StringType job = counted<StringType>("catmap-fuzz-job");
    ServerPropertiesType properties{};
    ObjectStoreType storeInfo{};
    ObjectType opened{};
    uint64_t jobId = 0;
    if (const ErrorNum s = osCltData_OpenObjectDataSession(&log, &options, &address, &credentials, &store, &key, &job,
                                                           &data, &properties, &storeInfo, &opened, &jobId)) {
      std::fprintf(stderr, "catmap walk: no data session: %d\n", static_cast<int>(s));
      std::abort();
    }
  }
  static constexpr const char* kExtentStore = "extents";
  static constexpr const char* kCatalog = "catalog";
};

Loopback& loopback() {
  // Lives to the process's end: the server's threads serve every input.
  static Loopback* l = [] {
    auto* made = new Loopback;
    // The handler only removes the log directory; the Loopback itself is never deleted. It can
    // call loopback() again at exit because the static is a plain pointer, which is already set
    // and has no destructor to run.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(loopback().logDir, ignored);
    });
    return made;
  }();
  return *l;
}

// A cursor over input it does not own. take and length check the remaining size first, so on false
// they have consumed nothing.
struct Reader {
  const uint8_t* data;
  size_t size;
  bool take(size_t n, std::string& out) {
    if (n > size) return false;
    out.assign(reinterpret_cast<const char*>(data), n);
    data += n, size -= n;
    return true;
  }
  bool length(size_t bytes, size_t& out) {
    if (bytes > size) return false;
    // Little-endian, and only for widths 1 and 2: the bytes 0x2C 0x01 give 0x2C + 0x100 = 300.
    out = data[0] | (bytes == 2 ? data[1] << 8 : 0);
    data += bytes, size -= bytes;
    return true;
  }
  bool text(size_t bytes, std::string& out) {
    size_t n = 0;
    // If the length is read but the text is cut short, the length stays consumed, so a caller has
    // to give up on false and not retry.
    return length(bytes, n) && take(n, out);
  }
};

}  // namespace

// On false, out may already hold some nodes and must not be used.
bool parseWalk(const uint8_t* data, size_t size, WalkInput& out) {
  Reader r{data, size};
  size_t count = 0;
  if (!r.length(1, count)) return false;
  // A larger count is capped, not refused: with a count byte of 20, sixteen nodes are read and the
  // bytes after them are taken as the start id.
  for (size_t i = 0; i < std::min<size_t>(count, 16); ++i) {
    WalkNode node;
    std::string meta;
    if (!r.text(1, node.key) || !r.text(2, node.tags) || !r.text(2, meta)) return false;
    node.meta.assign(meta.begin(), meta.end());
    out.nodes.push_back(std::move(node));
  }
  if (!r.text(1, out.start) || !r.text(1, out.terminal)) return false;
  out.path.assign(reinterpret_cast<const char*>(r.data), r.size);
  return true;
}

// Inverse of parseWalk, provided the input fits the format: at most 16 nodes, keys and ids up to
// 255 bytes, tag lists and metas up to 65535. Lengths are written without a check; 300 in two
// bytes becomes 0x2C 0x01.
std::vector<uint8_t> encodeWalk(const WalkInput& in) {
  std::vector<uint8_t> out{static_cast<uint8_t>(in.nodes.size())};
  auto text = [&](const std::string& s, size_t bytes) {
    out.push_back(static_cast<uint8_t>(s.size()));
    if (bytes == 2) out.push_back(static_cast<uint8_t>(s.size() >> 8));
    out.insert(out.end(), s.begin(), s.end());
  };
  for (const WalkNode& n : in.nodes) {
    text(n.key, 1);
    text(n.tags, 2);
    text(std::string(n.meta.begin(), n.meta.end()), 2);
  }
  text(in.start, 1);
  text(in.terminal, 1);
  out.insert(out.end(), in.path.begin(), in.path.end());
  return out;
}

// The loud flag is ignored, because the log level was fixed when the shared session was opened.
void runWalk(const WalkInput& in, bool) {
  Loopback& l = loopback();
  // The counter gives every input a store name not used before in this process, so nothing from an
  // earlier walk can be found under it.
  const std::string storeName = "walk" + std::to_string(l.stores++);
  if (l.server->model().createStore(storeName) != 0) broken("no store", l.stores);
  // Nodes go in as the input has them, and a refused one does not end the run: the walks must cope
  // with whatever the store then holds.
  for (const WalkNode& n : in.nodes) {
    lodestar_test::StoredObject object;
    object.Key = n.key;
    object.Tags = n.tags;
    object.Meta.assign(n.meta.begin(), n.meta.end());
    (void)l.server->model().createObject(storeName, object);
  }
  const KeyType store = counted<KeyType>(storeName);
  // The ids are fixed-size fields, NUL-padded.
  char start[OSCLT_FILEMAP_NODE_ID_SIZE + 1] = {}, terminal[OSCLT_FILEMAP_NODE_ID_SIZE + 1] = {};
  // Longer ids are cut to OSCLT_FILEMAP_NODE_ID_SIZE, which leaves the array's extra last byte
  // zero.
  std::memcpy(start, in.start.data(), std::min(in.start.size(), sizeof start - 1));
  std::memcpy(terminal, in.terminal.data(), std::min(in.terminal.size(), sizeof terminal - 1));
  const FilePathType path = counted<FilePathType>(in.path);
  // The id found goes into a field of exactly its size.
  std::vector<char> found(OSCLT_FILEMAP_NODE_ID_SIZE);
  (void)osCltCmd_FileMap_FindNodeIdFromRelativePathName(&l.session, &store, start, &path, found.data());
  FilePathType rebuilt{};
  // A refusal is a valid outcome for arbitrary nodes, so only a success is checked. A size equal
  // to the field's is already wrong, as it leaves no room for the terminator.
  if (osCltCmd_FileMap_FindRelativePathNameFromNodeId(&l.session, &store, terminal, start, &rebuilt) == 0 &&
      rebuilt.StringSize >= sizeof rebuilt.String)
    broken("path longer than its field", rebuilt.StringSize);
  (void)l.server->model().deleteStore(storeName);
}

void runExtentReads(const uint8_t* data, size_t size) {
  // The fixed part is 8 + 8 + 2 bytes; the records after it may be empty or end in a partial one.
  if (size < 18) return;
  uint64_t offset = 0, objectSize = 0;
  for (int i = 0; i < 8; ++i) offset = offset << 8 | data[i];
  for (int i = 8; i < 16; ++i) objectSize = objectSize << 8 | data[i];
  const uint64_t entries = data[16] | data[17] << 8;
  Loopback& l = loopback();
  const std::vector<uint8_t> records(data + 18, data + size);
  const uint64_t id = l.server->model().object(Loopback::kExtentStore, Loopback::kCatalog)->Id;
  // Unlike runWalk, all inputs share this one object. Truncating first keeps the tail of a longer
  // earlier table from showing behind a shorter new one.
  l.server->dataModel().withObject(Loopback::kExtentStore, id,
                                   [&](lodestar_test::StoreData&, lodestar_test::ObjectData& o) {
                                     o.Data.truncate(0);
                                     o.Data.write(0, std::span<const uint8_t>(records));
                                   });
  // Nothing of the last input's table stays cached.
  osCltDataPrv_GetCatMapContext(l.data->pSessionContext)->NumberExtentRecordCached = 0;
  if (osCltData_SeekToReadBytes(&l.data, 0, false, 65536) != 0) return;
  // Read into an array of exactly the count asked for.
  const uint32_t want = 1 + static_cast<uint32_t>(entries % 64);
  std::vector<ExtentRecordType> read(want);
  uint32_t returned = 0;
  if (osCltData_CompoundMap_ReadExtentRecords(&l.data, want, read.data(), &returned) == 0 && returned > want)
    broken("more records than asked", returned);
  // The input's offset, the first byte and the last byte of the object; for size 0 the last falls
  // back to 0 so that the subtraction cannot wrap.
  for (const uint64_t at : {offset, uint64_t{0}, objectSize ? objectSize - 1 : 0}) {
    if (osCltData_SeekToReadBytes(&l.data, 0, false, 65536) != 0) return;
    ExtentRecordType found{};
    uint64_t recordOffset = 0;
    // The start is compared before subtracting, and the distance is used instead of start plus
    // size, so extreme record values cannot overflow the check. A record at 4096 of size 4096
    // covers 8191 but not 8192, where the distance equals the size.
    if (osCltData_CompoundMap_LocateExtentRecordForLogicalOffset(&l.data, at, objectSize, entries, &found,
                                                                 &recordOffset) == 0 &&
        (at < found.LogicalOffset || at - found.LogicalOffset >= found.ExtentSize))
      broken("the record found does not cover the offset", at);
  }
}

}  // namespace lodestar_fuzz
