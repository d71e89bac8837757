// Seeds of the catalog-map and teamed-listing fuzz targets, made by the
// writers of each record: the client's catalog-map calls write the tag lists
// and metas and its extent records, the loopback test server writes the
// object and data job records of the members' listing pages.
//   fuzz_lodestar_maps_corpus <directory>  writes catmap/, team_merge/ and
//                                          wip_manifest/ (the manifests
//                                          written out as the client lays
//                                          them out)
//   fuzz_lodestar_maps_corpus --check      writes nothing, only checks that
//                                          the committed seeds are the ones
//                                          the writers make now.
// The input layouts are those of CatMapFuzz.cpp, TeamMergeFuzz.cpp and
// WipManifestFuzz.cpp.
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "FuzzInputCap.h"
#include "CatMapSession.h"
#include "CatMapWalk.h"
#include "DataRecords.h"
#include "Records.h"
#include "mod_catmap/CatMapCalls.h"
#include "mod_catmap/CompoundMapExtents.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Seeds = std::map<std::string, Bytes>;  // path under the corpus, bytes

int failures = 0;

void fault(const std::string& what) {
  std::fprintf(stderr, "maps corpus: %s\n", what.c_str());
  ++failures;
}

template <typename Counted>
Counted counted(const std::string& text) {
  Counted out{};
  std::memcpy(out.String, text.data(), text.size());
  out.StringSize = static_cast<uint32_t>(text.size());
  return out;
}

void putU16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// [kind][flags][u16 tag list length][tag list][meta]
Bytes catmapInput(uint8_t kind, uint8_t flags, const TagListType& tags, const BufferType& meta) {
  Bytes out{kind, flags};
  putU16(out, tags.StringSize);
  out.insert(out.end(), tags.String, tags.String + tags.StringSize);
  const auto* bytes = static_cast<const uint8_t*>(meta.pBufferLocation);
  out.insert(out.end(), bytes, bytes + meta.BufferSize);
  return out;
}

constexpr uint8_t kAppMeta = 0x04, kBigAppMeta = 0x06, kSmallBlob = 0x08, kLoud = 0x01;

void catmapSeeds(Seeds& seeds) {
  lodestar_fuzz::CatMapSession session(false);
  const TagListType appTags = counted<TagListType>("app1 app2");
  std::string appMetaText = "{\"x\": 1, \"y\": [true, null]}";
  const BufferType appMeta{static_cast<uint32_t>(appMetaText.size()), appMetaText.data()};
  std::vector<char> metaBytes(65536);
  auto metaBuffer = [&] { return BufferType{static_cast<uint32_t>(metaBytes.size()), metaBytes.data()}; };

  FileInfoType node{};
  std::strcpy(node.FileNodeId, "n-42");
  std::strcpy(node.ParentNodeId, "n-1");
  node.LeafName = counted<StringType>("report.txt");
  StatInfoMetaType& stat = node.StatInfoMeta;
  stat.FSIdentifier = counted<StringType>("ext4:sda1");
  stat.Inode = 1099511627538;
  stat.Mode = 0100644;
  stat.Size = 42949672960;
  stat.CreationTime = -1;
  char blob[40];
  for (size_t i = 0; i < sizeof blob; ++i) blob[i] = static_cast<char>(i * 7);
  stat.Blob = BufferType{sizeof blob, blob};
  KeyType key{};
  TagListType tags{};
  BufferType meta = metaBuffer();
  if (osCltCmd_FileMap_GenerateMetaFromFileInfo(&session.handle, &node, &appTags, &appMeta, &key, &tags, &meta) != 0)
    fault("file node meta not generated");
  seeds["catmap/filenode"] = catmapInput(0, kBigAppMeta, tags, meta);
  seeds["catmap/filenode-small-buffers"] = catmapInput(0, kAppMeta | kSmallBlob | kLoud, tags, meta);
  seeds["catmap/filenode-no-app-meta"] = catmapInput(0, 0, tags, meta);

  CatalogObjectInfoType catalog{};
  catalog.Key = counted<KeyType>("compound-1");
  catalog.DataObjectCount = 3;
  catalog.ExtentRecordCount = 5;
  catalog.LogicalObjectSize = 1u << 30;
  meta = metaBuffer();
  if (osCltCmd_CompoundMap_GenerateMetaFromCatalogInfo(&session.handle, &catalog, &appTags, &appMeta, &tags, &meta) !=
      0)
    fault("catalog meta not generated");
  seeds["catmap/catalog"] = catmapInput(1, kBigAppMeta, tags, meta);

  DataObjectInfoType data{};
  data.CatalogObjectKey = counted<KeyType>("compound-1");
  data.DataObjectID = 2;
  data.DataKey = counted<KeyType>("compound-1.data2");
  meta = metaBuffer();
  if (osCltCmd_CompoundMap_GenerateMetaFromDataInfo(&session.handle, &data, &appTags, &appMeta, &tags, &meta) != 0)
    fault("data object meta not generated");
  seeds["catmap/data-object"] = catmapInput(2, kAppMeta | kLoud, tags, meta);

  // Five extents one after another, then the same with a gap and a record
  // out of order; the offset looked up falls in the third.
  for (const bool gaps : {false, true}) {
    Bytes input{3, static_cast<uint8_t>(gaps ? 0x31 : 0x10)};
    const uint64_t wanted = 2 * 65536 + 100;
    for (int i = 7; i >= 0; --i) input.push_back(static_cast<uint8_t>(wanted >> (8 * i)));
    for (uint32_t i = 0; i < 5; ++i) {
      ExtentRecordType record{};
      record.LogicalOffset = (gaps && i == 3 ? 9 : i) * uint64_t{65536} + (gaps && i >= 2 ? 4096 : 0);
      record.ExtentSize = record.ExtentStored = 65536;
      record.DataObjectID = i % 3;
      record.DataObjectOffset = i / 3 * uint64_t{65536};
      uint8_t bytes[OSCLTCMPRV_EXTENT_RECORD_SIZE];
      osCltCompoundMapPrv_EncodeExtentRecord(record, bytes);
      input.insert(input.end(), bytes, bytes + sizeof bytes);
    }
    seeds[gaps ? "catmap/extents-gaps" : "catmap/extents"] = input;
    // The same records as a catalog object's data on the server.
    Bytes server{6, 0};
    server.insert(server.end(), input.begin() + 2, input.begin() + 10);
    const uint64_t objectSize = 10 * uint64_t{65536};
    for (int i = 7; i >= 0; --i) server.push_back(static_cast<uint8_t>(objectSize >> (8 * i)));
    putU16(server, 5);
    server.insert(server.end(), input.begin() + 10, input.end());
    seeds[gaps ? "catmap/server-extents-gaps" : "catmap/server-extents"] = server;
  }

  // A tree of three nodes as the client creates them, walked down by path
  // from the root and up from the leaf.
  lodestar_fuzz::WalkInput tree;
  const char* const ids[] = {"n0", "n1", "n2"};
  const char* const leaves[] = {"root", "dir one", "leaf.txt"};
  for (int i = 0; i < 3; ++i) {
    FileInfoType n{};
    std::strcpy(n.FileNodeId, ids[i]);
    if (i > 0) std::strcpy(n.ParentNodeId, ids[i - 1]);
    n.LeafName = counted<StringType>(leaves[i]);
    n.StatInfoMeta.Mode = i < 2 ? 040755 : 0100644;
    const TagListType noTags{};
    const BufferType noMeta{};
    KeyType nodeKey{};
    TagListType nodeTags{};
    BufferType nodeMeta = metaBuffer();
    if (osCltCmd_FileMap_GenerateMetaFromFileInfo(&session.handle, &n, &noTags, &noMeta, &nodeKey, &nodeTags,
                                                  &nodeMeta) != 0)
      fault("walk node meta not generated");
    const auto* m = static_cast<const uint8_t*>(nodeMeta.pBufferLocation);
    tree.nodes.push_back({std::string(nodeKey.String, nodeKey.StringSize),
                          std::string(nodeTags.String, nodeTags.StringSize), {m, m + nodeMeta.BufferSize}});
  }
  tree.start = "n0";
  tree.terminal = "n2";
  tree.path = "root/dir one//leaf.txt/";
  Bytes walkInput{5, 0};
  const Bytes encoded = lodestar_fuzz::encodeWalk(tree);
  walkInput.insert(walkInput.end(), encoded.begin(), encoded.end());
  seeds["catmap/walk-tree"] = walkInput;
  const std::string path = "dir/sub//leaf.txt/";
  Bytes walk{4, 0};
  walk.insert(walk.end(), path.begin(), path.end());
  seeds["catmap/path"] = walk;
}

lodestar_test::Uuid uuid(uint8_t n) {
  lodestar_test::Uuid u{};
  u[0] = 0x5e;
  u[15] = n;
  return u;
}

// [flags][version byte][members, u64][partial members, u64][rows asked]
Bytes mergeHead(uint8_t flags, uint8_t version, uint64_t members, uint64_t partial, uint8_t rows) {
  Bytes out{flags, static_cast<uint8_t>(version - lodestar_fuzz::kFirstVersion)};
  for (const uint64_t mask : {members, partial})
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(mask >> (8 * i)));
  out.push_back(rows);
  return out;
}

// A member's page of objects: the records with their metas placed after them.
void objectPage(Bytes& out, uint8_t version, const std::vector<uint8_t>& objects, uint8_t member) {
  out.push_back(static_cast<uint8_t>(objects.size()));
  std::string metas;
  for (const uint8_t n : objects) {
    lodestar_test::ObjectRecord o;
    o.Id = n;
    o.Key = "object-" + std::to_string(n);
    o.Version = 1 + member;
    o.DataSize = 1000u * n;
    o.MetaLastModifiedDateUTC = {0, 0, 12, 1, 6, static_cast<uint16_t>(2020 + member)};
    o.TagList = "t1";
    const std::string meta = "meta of " + o.Key + " on member " + std::to_string(member);
    o.MetaSize = static_cast<uint32_t>(meta.size());
    o.MetaOffset = static_cast<uint32_t>(metas.size());
    metas += meta;
    o.Teaming.TeamedObjectUUID = uuid(n);
    o.Teaming.CreationTeamMemberBitMask = 7;
    lodestar_test::writeObjectRecord(out, o, version);
  }
  putU16(out, metas.size());
  out.insert(out.end(), metas.begin(), metas.end());
}

// The client's pipeline statistics as its own framer writes them: a server
// stores them as the client sent them and lists them back inside each job.
Bytes pipelineStatistics(uint8_t version) {
  for (const lodestar_fuzz::UnframerEntry& entry : lodestar_fuzz::unframers()) {
    if (std::strcmp(entry.name, "ClientPipelineStatisticsRecord") != 0 || !entry.frameSample) continue;
    Bytes out(entry.recordSize(version));
    uint8_t* cursor = out.data();
    if (entry.frameSample(lodestar_fuzz::fuzzLogContext(false), version, static_cast<uint32_t>(out.size()), out.data(),
                          &cursor, static_cast<uint32_t>(out.size())) == 0)
      return out;
  }
  fault("no pipeline statistics sample");
  return Bytes(lodestar_test::clientPipelineStatisticsSize(version));
}

void dataJobPage(Bytes& out, uint8_t version, const std::vector<uint8_t>& jobs) {
  out.push_back(static_cast<uint8_t>(jobs.size()));
  for (const uint8_t n : jobs) {
    lodestar_test::ObjectDataJob j;
    j.DataJobId = n;
    j.ObjectKey = "object-" + std::to_string(n);
    j.DataSize = 4096;
    j.ClientPipelineStatistics = pipelineStatistics(version);
    j.Teaming.TeamedDataJobUUID = uuid(n);
    j.Teaming.JobTeamMemberBitMask = 3;
    lodestar_test::writeObjectDataJob(out, j, version);
  }
}

void mergeSeeds(Seeds& seeds) {
  constexpr uint8_t kDataJobs = 0x01, kAscending = 0x02, kSmallMeta = 0x04, kLoudLog = 0x80;
  // Three members: the second lacks object 2, the third has object 4 only.
  Bytes objects = mergeHead(kAscending, 7, 0x07, 0, 8);
  objectPage(objects, 7, {1, 2, 3}, 0);
  objectPage(objects, 7, {1, 3}, 1);
  objectPage(objects, 7, {1, 3, 4}, 2);
  seeds["team_merge/objects-three-members"] = objects;
  // Descending, a member's page partial, too little room for the metas.
  Bytes descending = mergeHead(kSmallMeta | kLoudLog, 12, 0x05, 0x04, 2);
  objectPage(descending, 12, {3, 2}, 0);
  objectPage(descending, 12, {3, 1}, 2);
  seeds["team_merge/objects-descending-partial"] = descending;
  Bytes jobs = mergeHead(kDataJobs | kAscending, 6, 0x03, 0, 4);
  dataJobPage(jobs, 6, {1});
  dataJobPage(jobs, 6, {1});
  seeds["team_merge/data-jobs"] = jobs;
  // Members in the last slots of the mask: the first, one past 32, the last.
  Bytes wide = mergeHead(kAscending, 9, 1ull | 1ull << 33 | 1ull << 63, 1ull << 63, 8);
  objectPage(wide, 9, {1, 2}, 0);
  objectPage(wide, 9, {1, 2}, 33);
  objectPage(wide, 9, {2}, 63);
  seeds["team_merge/objects-high-members"] = wide;
}

// A write-in-place manifest as the client appends it: one lead byte, then a
// big-endian record per extent (logical offset, physical offset, size).
Bytes wipManifest(uint8_t flags, uint64_t objectSize, uint64_t dataSize,
                  const std::vector<std::array<uint64_t, 3>>& extents) {
  Bytes out{flags};
  for (const uint64_t v : {objectSize, dataSize})
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  out.push_back(0);
  for (const auto& e : extents)
    for (const uint64_t v : e)
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

void wipSeeds(Seeds& seeds) {
  constexpr uint8_t kOwn = 0, kParent = 1;
  // Three extents apart, the object longer than the last, the data
  // partition as long as the extents.
  seeds["wip_manifest/three-extents"] =
      wipManifest(kParent, 1 << 20, 9196, {{0, 0, 4096}, {8192, 4096, 100}, {65536, 4196, 5000}});
  // An open parent whose last extent runs past the object's end: refused.
  seeds["wip_manifest/parent-past-end"] = wipManifest(kParent, 10000, 8192, {{0, 0, 4096}, {8000, 4096, 4096}});
  // The session's own object: the extent past the end is cut back, the
  // data partition longer than the extents trimmed.
  seeds["wip_manifest/own-past-end"] = wipManifest(kOwn, 10000, 9000, {{0, 0, 4096}, {8000, 4096, 4096}});
}

Seeds allSeeds() {
  Seeds seeds;
  catmapSeeds(seeds);
  mergeSeeds(seeds);
  wipSeeds(seeds);
  return seeds;
}

Bytes readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 2 && std::strcmp(argv[1], "--check") == 0;
  if (argc != 2 || (!check && argv[1][0] == '-')) {
    std::fprintf(stderr, "usage: fuzz_lodestar_maps_corpus <directory> | --check\n");
    return 2;
  }
  const Seeds seeds = allSeeds();
  const fs::path root = check ? fs::path(LODESTAR_FUZZ_CORPUS) : fs::path(argv[1]);
  for (const auto& [name, bytes] : seeds) {
    if (bytes.size() > kFuzzInputCap) fault(name + ": above the input cap");
    if (check) {
      if (readFile(root / name) != bytes)
        fault(name + ": not what the writers make now (rewrite: fuzz_lodestar_maps_corpus tests/fuzz/corpus)");
      continue;
    }
    fs::create_directories((root / name).parent_path());
    std::ofstream file(root / name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) fault("cannot write " + name);
  }
  if (!failures) std::printf("maps corpus: %zu seeds %s\n", seeds.size(), check ? "check" : "written");
  return failures ? 1 : 0;
}
