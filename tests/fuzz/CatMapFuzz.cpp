// libFuzzer entry point for the catalog maps' readers of records that other
// clients wrote: an object's tag list and meta (the JSON document, the app
// meta inside it and a file node's blob behind it) read back through the
// public retrieve calls, and the 36-byte extent records of a compound map's
// catalog object located through the extent cache. Byte 0 picks the record:
//   0  a file-map node, 1 a compound-map catalog object, 2 a data object:
//      [u16 tag list length][tag list][meta bytes];
//   3  extent records: [u64 offset to look up]... the first 8 bytes, then
//      the records (a partial record at the end is dropped);
//   4  a path walked leaf by leaf;
//   5  the walks that ask the server, over the loopback test server whose
//      store holds the input's nodes (see CatMapWalk.h for the layout);
//   6  extent records read and looked up on the server (CatMapWalk.h).
// Byte 1: bit 0 the loud log, bits 1-2 the app meta buffer (none, 16, 4096
// bytes), bit 3 a blob buffer of 16 bytes instead of 4096.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CatMapSession.h"
#include "CatMapWalk.h"
#include "mod_catmap/CatMapCalls.h"
#include "mod_catmap/CatMapMeta.h"
#include "mod_catmap/CompoundMapExtents.h"
#include "mod_catmap/FileMapPrivate.h"

namespace {

[[noreturn]] void broken(const char* what, unsigned long long a, unsigned long long b) {
  std::fprintf(stderr, "%s (%llu, %llu)\n", what, a, b);
  std::abort();
}

using Session = lodestar_fuzz::CatMapSession;

// The caller's buffers, each of exactly its size so that a write past it is
// caught.
struct Buffers {
  std::vector<char> appMeta, blob;
  BufferType app{};
  explicit Buffers(uint8_t flags) : appMeta((flags >> 1 & 3) == 0 ? 0 : (flags >> 1 & 3) == 1 ? 16 : 4096),
                                     blob(flags & 8 ? 16 : 4096) {
    app = BufferType{static_cast<uint32_t>(appMeta.size()), appMeta.empty() ? nullptr : appMeta.data()};
  }
  void checkApp() const {
    if (app.BufferSize > appMeta.size()) broken("app meta longer than its buffer", app.BufferSize, appMeta.size());
  }
};

void checkCounted(const char* what, uint32_t size, size_t capacity) {
  if (size >= capacity) broken(what, size, capacity);
}

void retrieve(uint8_t kind, uint8_t flags, const uint8_t* data, size_t size) {
  if (size < 2) return;
  TagListType tags{};
  const size_t tagLength = std::min<size_t>({static_cast<size_t>(data[0] | data[1] << 8), size - 2,
                                             sizeof tags.String - 1});
  std::memcpy(tags.String, data + 2, tagLength);
  tags.StringSize = static_cast<uint32_t>(tagLength);
  const std::vector<char> metaBytes(data + 2 + tagLength, data + size);
  std::vector<char> meta(metaBytes);
  const BufferType objectMeta{static_cast<uint32_t>(meta.size()), meta.empty() ? nullptr : meta.data()};

  Session session((flags & 1) != 0);
  Buffers buffers(flags);
  TagListType appTags{};
  ErrorNum status = 0;
  if (kind == 0) {
    FileInfoType node{};
    node.StatInfoMeta.Blob = BufferType{static_cast<uint32_t>(buffers.blob.size()), buffers.blob.data()};
    status = osCltCmd_FileMap_RetrieveFileInfoFromMeta(&session.handle, &tags, &objectMeta, &node, &appTags,
                                                       &buffers.app);
    if (status == 0) {
      checkCounted("leaf name unterminated", node.LeafName.StringSize, sizeof node.LeafName.String);
      if (node.StatInfoMeta.Blob.BufferSize > buffers.blob.size())
        broken("blob longer than its buffer", node.StatInfoMeta.Blob.BufferSize, buffers.blob.size());
    }
  } else if (kind == 1) {
    CatalogObjectInfoType catalog{};
    status = osCltCmd_CompoundMap_RetrieveCatalogInfoFromMeta(&session.handle, &tags, &objectMeta, &catalog,
                                                              &appTags, &buffers.app);
    if (status == 0) checkCounted("catalog key unterminated", catalog.Key.StringSize, sizeof catalog.Key.String);
  } else {
    DataObjectInfoType info{};
    status = osCltCmd_CompoundMap_RetrieveDataInfoFromMeta(&session.handle, &tags, &objectMeta, &info, &appTags,
                                                           &buffers.app);
    if (status == 0) {
      checkCounted("catalog key unterminated", info.CatalogObjectKey.StringSize, sizeof info.CatalogObjectKey.String);
      checkCounted("data key unterminated", info.DataKey.StringSize, sizeof info.DataKey.String);
    }
  }
  if (status == 0) {
    checkCounted("app tag list unterminated", appTags.StringSize, sizeof appTags.String);
    buffers.checkApp();
  }
  if (meta != metaBytes) broken("the object meta was written to", meta.size(), 0);
}

void extents(uint8_t flags, const uint8_t* data, size_t size) {
  if (size < 8) return;
  uint64_t wanted = 0;
  for (int i = 0; i < 8; ++i) wanted = wanted << 8 | data[i];
  data += 8;
  size -= 8;
  const size_t count = std::min<size_t>(size / OSCLTCMPRV_EXTENT_RECORD_SIZE, OSCLT_CATMAP_EXTENT_CACHE_RECORDS);
  std::vector<ExtentRecordType> records(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* in = data + i * OSCLTCMPRV_EXTENT_RECORD_SIZE;
    records[i] = osCltCompoundMapPrv_DecodeExtentRecord(in);
    uint8_t again[OSCLTCMPRV_EXTENT_RECORD_SIZE];
    osCltCompoundMapPrv_EncodeExtentRecord(records[i], again);
    if (std::memcmp(again, in, sizeof again) != 0) broken("an extent record does not encode back", i, 0);
  }
  Session session((flags & 1) != 0);
  CatMapContextType& map = *session.context.pCatMapContext;
  ExtentRecordType* const owned = map.pExtentRecordCache;
  map.pExtentRecordCache = records.data();
  map.NumberExtentRecordCached = static_cast<uint32_t>(count);
  map.StartExtentRecordIndex = flags >> 4;
  // The offset asked for, the first record's start and the last record's end.
  const uint64_t offsets[] = {wanted, count ? records[0].LogicalOffset : 0,
                              count ? records[count - 1].LogicalOffset + records[count - 1].ExtentSize - 1 : 0};
  for (const uint64_t offset : offsets) {
    ExtentRecordType found{};
    uint64_t at = 0;
    if (osCltDataPrv_CompoundMap_LocateLogicalOffsetInExtentRecordCache(&map, offset, &found, &at) != 0) continue;
    if (offset < found.LogicalOffset || offset - found.LogicalOffset >= found.ExtentSize)
      broken("the record found does not cover the offset", offset, found.LogicalOffset);
    if (map.CurrentExtentRecordCacheIndex >= count) broken("cache index outside the cache", map.CurrentExtentRecordCacheIndex, count);
  }
  map.pExtentRecordCache = owned;
  map.NumberExtentRecordCached = 0;
}

void walkPath(uint8_t flags, const uint8_t* data, size_t size) {
  FilePathType path{};
  const size_t length = std::min(size, sizeof path.String);
  std::memcpy(path.String, data, length);
  path.StringSize = static_cast<uint32_t>(length);
  LogContextType* log = lodestar_fuzz::fuzzLogContext((flags & 1) != 0);
  uint32_t index = 0;
  for (int step = 0; step < 4096; ++step) {
    const uint32_t before = index;
    StringType leaf{};
    if (osCltFileMapPrv_GetNextLeafName(log, &path, &index, &leaf) != 0) break;
    checkCounted("leaf unterminated", leaf.StringSize, sizeof leaf.String);
    if (index <= before) broken("the walk does not advance", before, index);
    StringType encoded{};
    (void)osCltFileMapPrv_EncodeLeafName(log, &leaf, &encoded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t kind = data[0] % 7;
  const uint8_t flags = data[1];
  data += 2;
  size -= 2;
  if (kind <= 2)
    retrieve(kind, flags, data, size);
  else if (kind == 3)
    extents(flags, data, size);
  else if (kind == 4)
    walkPath(flags, data, size);
  else if (kind == 6)
    lodestar_fuzz::runExtentReads(data, size);
  else if (lodestar_fuzz::WalkInput walk; lodestar_fuzz::parseWalk(data, size, walk))
    lodestar_fuzz::runWalk(walk, (flags & 1) != 0);
  return 0;
}
