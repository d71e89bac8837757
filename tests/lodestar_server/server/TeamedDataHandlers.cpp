// Teamed data operations (63 to 68): one member's side of a store spread
// over several servers. A session turns teamed for a store and object, bids
// for sections by the key chunks its store holds, skips the sections and
// bytes other members take (holes here) and tells which regions it holds.
#include <algorithm>

#include "DataHandlerSupport.h"
#include "DataHandlers.h"

namespace lodestar_test {

namespace {

using namespace data;

constexpr uint8_t kMaxTeamMemberIndex = 63;
constexpr uint32_t kBidSpaceStatisticsSize = 48;
constexpr uint32_t kRegionRecordSize = 33;

// The session serves one member of a teamed store: the store must be teamed,
// and a UUID the client knows must be that store's.
Reply teamedModeSession(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  const std::string storeKey = in.string();
  const uint8_t index = in.u8();
  reserved(in);
  const Uuid teamingId = in.uuid();
  const std::string objectKey = in.string();
  if (auto bad = malformed(in, "teamed mode session request")) return *bad;
  if (index > kMaxTeamMemberIndex) return refuse(kStatusInvalidStoreTeaming, "member index " + std::to_string(index));
  const auto store = server.model().storeRecord(storeKey);
  if (!store) return Reply{kStatusStoreNotFound, {}, {}, {}, {}};
  const Uuid none{};
  if (store->StoreTeaming.TeamedObjectStoreUUID == none)
    return refuse(kStatusInvalidStoreTeaming, "store " + storeKey + " is not teamed");
  if (teamingId != none && teamingId != store->StoreTeaming.TeamedObjectStoreUUID)
    return refuse(kStatusInvalidStoreTeaming, "teaming UUID is not the store's");
  // A member that holds no copy of the object still joins the team: it
  // answers a blank object record (ConfigState 0), which the client counts
  // as "object not returned".
  const auto object = server.model().object(storeKey, objectKey);
  DataSession& d = session(r);
  d.Teamed = true;
  d.TeamMemberIndex = store->StoreTeaming.TeamMemberIndex;
  Reply reply;
  WireWriter(reply.Records).u32(objectStoreRecordSize(v));
  writeObjectStoreRecord(reply.Records, *store, v);
  reply.Marks.NestedSize = U32Mark{0, objectStoreRecordSize(v) + 1};
  WireWriter(reply.Records).u32(objectRecordSize(v));
  ObjectRecord blank;
  blank.ConfigState = 0;
  writeObjectRecord(reply.Records, object ? StoreModel::toRecord(*object, 0) : blank, v);
  return reply;
}

// A bid: how many of the section's key chunks the store holds already
// (named by their first key-hash bytes), with the full manifest records of
// those chunks, and the space figures a client weighs bids by.
Reply bidSection(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const uint8_t id = in.u8();
  reserved(in);
  const uint64_t offset = in.u64();
  const uint32_t size = in.u32(), keyChunks = in.u32(), keyHashBytes = in.u32();
  const uint8_t version = in.u8();
  reserved(in);
  const uint32_t payloadSize = in.u32();
  if (auto bad = malformed(in, "teamed bid section request")) return *bad;
  if (auto bad = checkPayId(r, id)) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (d.Mode != DataMode::WriteSections) return refuse(kStatusNotInWriteSectionsMode, "not writing sections");
  if (keyHashBytes == 0 || keyHashBytes > 20 || version != kManifestVersion ||
      payloadSize != r.Payload.size() || uint64_t(keyChunks) * keyHashBytes != r.Payload.size())
    return refuse(kStatusManifestInconsistency, "bid manifest of " + std::to_string(r.Payload.size()) + " bytes for " +
                                                    std::to_string(keyChunks) + " keys of " +
                                                    std::to_string(keyHashBytes) + " bytes");
  if (size == 0 || size > d.WrittenSectionLimit || payloadSize > d.ManifestSize)
    return refuse(kStatusInvalidBufferSize, "section or manifest above the agreed sizes");
  if (auto bad = checkNextSection(d, offset)) return *bad;
  Reply reply;
  uint32_t matched = 0;
  uint64_t storeBytes = 0, storeStored = 0, allBytes = 0;
  const auto& claims = server.config().ClaimedBids;
  const bool claimed = std::any_of(claims.begin(), claims.end(), [offset](const auto& range) {
    return offset >= range.first && offset - range.first < range.second;
  });
  server.dataModel().withStore(d.Store, [&](StoreData& s) {
    for (uint32_t i = 0; i < keyChunks; ++i) {
      auto key = r.Payload.subspan(size_t(i) * keyHashBytes, keyHashBytes);
      if (claimed) {
        // Held as far as the bid can tell: the key, zeros after it.
        Sha1 hash{};
        std::copy(key.begin(), key.end(), hash.begin());
        ++matched;
        WireWriter(reply.Payload).bytes(hash).u16(uint16_t(kLargestVariableChunk));
        continue;
      }
      const auto* found = s.Chunks.lowestWithPrefix(key);
      if (!found) continue;
      ++matched;
      WireWriter(reply.Payload).bytes(found->Hash).u16(uint16_t(found->Bytes.size()));
    }
    storeBytes = s.ChunkBytes;
    for (const auto& [objectId, o] : s.Objects) storeStored += o.Data.dataBytes();
  });
  const BidSpace space = server.config().Bid;
  auto plus = [](uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
  storeStored = plus(storeStored, space.ExtraUserDataStored);
  storeBytes = plus(storeBytes, space.ExtraSizeOnDisk);
  allBytes = storeBytes;
  const uint64_t spaceFree = space.DiskSpaceFree.value_or(space.DiskCapacity - std::min(space.DiskCapacity, allBytes));
  Bytes& out = reply.Records;
  WireWriter(out)
      .u32(kBidSpaceStatisticsSize)
      .u64(space.DiskCapacity)
      .u64(spaceFree)
      .u64(storeStored)
      .u64(allBytes)
      .u64(storeStored)
      .u64(storeBytes)
      .u8(id)
      .u8(0)
      .u32(matched)
      .u8(kManifestVersion)
      .u8(0)
      .u32(uint32_t(reply.Payload.size()));
  reply.Marks.NestedSize = U32Mark{0, kBidSpaceStatisticsSize + 1};
  reply.Marks.Reserved = 53;
  reply.Marks.DataSize = U32Mark{60, uint32_t(reply.Payload.size() + 1)};
  d.Statistics.RequestManifestDataTransferred += r.PayloadSizeSent;
  d.Statistics.ResponseManifestDataTransferred += reply.Payload.size();
  return reply;
}

// Other members serve a section read: the first phase holds it as an open
// read transaction, counted in the agreed overlap, in place of a manifest;
// the last phase, in place of the chunks, ends it.
Reply skipReadSection(DataSession& d, uint8_t id, bool lastPhase, uint64_t offset, uint32_t size) {
  if (size == 0 || size > d.WrittenSectionLimit)
    return refuse(kStatusInvalidBufferSize, "section size " + std::to_string(size));
  const auto open = d.ReadTransactions.find(id);
  if (!lastPhase) {
    if (open != d.ReadTransactions.end() || d.ReadTransactions.size() >= d.OverlappingTransactions)
      return refuse(kStatusTransactionInconsistency,
                    "transaction " + std::to_string(id) + " already open or too many open");
    if (auto bad = checkNextSection(d, offset)) return *bad;
    ReadTransaction t;
    t.Offset = offset;
    t.RequestedSize = t.ActualSize = size;
    t.Skip = true;
    d.ReadTransactions[id] = std::move(t);
    d.NextSectionOffset = offset + size;
  } else {
    if (open == d.ReadTransactions.end() || !open->second.Skip || open->second.Offset != offset)
      return refuse(kStatusTransactionInconsistency, "skip of read transaction " + std::to_string(id) +
                                                         " without its first phase");
    d.ReadTransactions.erase(open);
  }
  Reply reply;
  WireWriter(reply.Records).u8(id).u8(0).u8(0).u8(d.LastCompletedTransaction);
  reply.Marks.Reserved = 1;
  return reply;
}

// Another member stores the section: here it becomes a hole. A skip comes
// in two phases, as the winners' match and store do: the first holds the
// section as an open transaction, the last completes it. A last phase
// without a first skips the section at once.
Reply skipSection(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const uint8_t id = in.u8();
  const bool lastPhase = in.boolean();
  const uint64_t offset = in.u64();
  const uint32_t size = in.u32();
  if (auto bad = malformed(in, "teamed skip section request")) return *bad;
  if (auto bad = checkRange(offset, size)) return *bad;
  if (auto bad = checkPayId(r, id)) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (d.Mode == DataMode::ReadSections) return skipReadSection(d, id, lastPhase, offset, size);
  if (d.Mode != DataMode::WriteSections) return refuse(kStatusNotInWriteSectionsMode, "not writing sections");
  if (size == 0 || size > d.WrittenSectionLimit)
    return refuse(kStatusInvalidBufferSize, "section size " + std::to_string(size));
  const auto open = d.Transactions.find(id);
  if (!lastPhase) {
    if (open != d.Transactions.end() || d.Transactions.size() >= d.OverlappingTransactions)
      return refuse(kStatusTransactionInconsistency,
                    "transaction " + std::to_string(id) + " already open or too many open");
    if (auto bad = checkNextSection(d, offset)) return *bad;
    SectionTransaction t;
    t.Offset = offset;
    t.Size = size;
    t.Skip = true;
    d.Transactions[id] = std::move(t);
    d.NextSectionOffset += size;
    Reply reply;
    WireWriter(reply.Records).u8(id).u8(0).u8(0).u8(d.LastCompletedTransaction);
    reply.Marks.Reserved = 1;
    return reply;
  }
  if (open != d.Transactions.end()) {
    if (!open->second.Skip || open->second.Offset != offset || open->second.Size != size)
      return refuse(kStatusTransactionInconsistency, "skip of transaction " + std::to_string(id) +
                                                         " differs from its first phase");
    d.Transactions.erase(open);
  } else {
    if (auto bad = checkNextSection(d, offset)) return *bad;
    d.NextSectionOffset += size;
  }
  server.dataModel().withObject(d.Store, d.ObjectId, [&](StoreData&, ObjectData& o) {
    o.Data.punch(offset, size);
    o.Sections.erase(o.Sections.lower_bound(offset), o.Sections.lower_bound(offset + size));
  });
  d.LastCompletedTransaction = id;
  Reply reply;
  WireWriter(reply.Records).u8(id).u8(0).u8(1).u8(d.LastCompletedTransaction);
  reply.Marks.Reserved = 1;
  return reply;
}

// Another member serves the bytes: a writer leaves a hole, a reader learns
// whether the object holds them all.
Reply skipBytes(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const uint64_t offset = in.u64();
  const uint32_t size = in.u32();
  if (auto bad = malformed(in, "teamed skip bytes request")) return *bad;
  if (auto bad = checkRange(offset, size)) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (d.Mode != DataMode::WriteBytes && d.Mode != DataMode::ReadBytes)
    return refuse(kStatusNotInWriteMode, "neither writing nor reading bytes");
  bool partial = false;
  server.dataModel().withObject(d.Store, d.ObjectId, [&](StoreData&, ObjectData& o) {
    if (d.Mode == DataMode::WriteBytes) {
      o.Data.punch(offset, size);
      o.Sections.erase(o.Sections.lower_bound(offset), o.Sections.lower_bound(offset + size));
    } else {
      partial = offset + size > o.Data.size();
    }
  });
  Reply reply;
  WireWriter(reply.Records).boolean(partial).u8(0);
  reply.Marks.Boolean = 0;
  reply.Marks.Reserved = 1;
  return reply;
}

// The data and hole regions of the job's object, or of an open parent, within an extent.
Reply getExtentRegions(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  in.size(kExtentSize, "extent");
  const uint64_t offset = in.u64(), size = in.u64();
  const uint32_t arraySize = in.u32();
  std::string parent;
  if (v >= 7) parent = in.string();
  if (auto bad = malformed(in, "teamed get extent regions request")) return *bad;
  if (auto bad = checkRange(offset, size)) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (arraySize == 0) return refuse(kStatusInvalidBufferSize, "a region array of 0");
  uint64_t objectId = d.ObjectId;
  if (!parent.empty()) {
    const auto parentId = openParent(d, parent);
    if (!parentId) return refuse(kStatusParentNotOpen, "parent " + parent + " is not open");
    objectId = *parentId;
  }
  std::vector<ExtentMap::Extent> regions;
  uint64_t objectSize = 0, changes = 0;
  server.dataModel().withObject(d.Store, objectId, [&](StoreData&, ObjectData& o) {
    objectSize = o.Data.size();
    regions = o.Data.extents(offset, size);
  });
  if (auto o = server.model().object(d.Store, parent.empty() ? d.Object : parent)) changes = o->Version;
  const bool partialData = offset + size > objectSize;
  const bool partialResults = regions.size() > arraySize;
  if (partialResults) regions.resize(arraySize);
  uint64_t covered = 0;
  for (const auto& e : regions) covered += e.Size;
  uint64_t answeredOffset = offset;
  if (has(r.Faults, FaultKind::RegionZeroSized) && !regions.empty()) regions[0].Size = 0;
  if (has(r.Faults, FaultKind::RegionReverseOrder) && regions.size() > 1) regions[1].Offset = regions[0].Offset;
  if (has(r.Faults, FaultKind::RegionElsewhere)) ++answeredOffset;
  if (has(r.Faults, FaultKind::RegionLonger)) covered = size + 1;
  if (has(r.Faults, FaultKind::RegionWraps) && regions.size() > 1) regions[1].Size = ~regions[1].Offset + 2;
  Reply reply;
  WireWriter w(reply.Records);
  // A member whose copy of the named parent is empty has nothing to say
  // about it: the client leaves such a member out of the merge. The own
  // object is never blank.
  if (v >= 7) w.boolean(!parent.empty() && objectSize == 0);
  w.boolean(partialData).boolean(partialResults);
  w.u32(kExtentSize).u64(answeredOffset).u64(covered);
  w.u32(uint32_t(regions.size()));
  const uint64_t member = uint64_t(1) << (d.TeamMemberIndex & 63);
  for (const auto& e : regions)
    w.u32(kRegionRecordSize).u64(member).u64(e.Offset).u64(e.Size).u64(changes).boolean(!e.Hole);
  const size_t flags = v >= 7 ? 3 : 2;
  reply.Marks.Boolean = flags - 1;
  reply.Marks.NestedSize = U32Mark{flags, kExtentSize + 1};
  reply.Marks.Count = U32Mark{flags + 20, arraySize + 1};
  return reply;
}

}  // namespace

void installTeamedDataHandlers(TestServer& server) {
  const struct {
    uint8_t opcode;
    Handler handler;
  } table[] = {
      {kOpTeamedDataGetUUID, teamedGetUuid},       {kOpTeamedDataModeSession, teamedModeSession},
      {kOpTeamedBidSection, bidSection},     {kOpTeamedSkipSection, skipSection},
      {kOpTeamedSkipBytes, skipBytes},       {kOpTeamedGetExtentRegions, getExtentRegions},
  };
  for (const auto& e : table) server.setHandler(e.opcode, e.handler, true, kTypeData);
}

}  // namespace lodestar_test
