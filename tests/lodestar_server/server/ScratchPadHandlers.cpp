// The scratch pad (69 to 73) and extent verification (78). The scratch pad
// keeps numbered partitions beside an object: 128 to 255 hold variable
// records of 65536 bytes, sent raw or LZO-compressed; 256 to 1023 hold raw
// records of the size their first writer chose. Records travel as frames of
// a 40-byte header and their valid bytes; the server's frames always start
// at the record's first byte.
#include <lzo/lzo1x.h>
#include <openssl/evp.h>

#include <cstring>
#include <span>
#include <stdexcept>

#include "DataHandlerSupport.h"
#include "DataHandlers.h"

namespace lodestar_test {

namespace {

using namespace data;

constexpr uint16_t kFirstVariablePartition = 128, kFirstFixedPartition = 256, kLastPartition = 1023;
constexpr uint32_t kVariableRecordSize = 65536;
constexpr uint32_t kMaximumFixedRecordSize = 1048536;
constexpr size_t kFrameHeaderSize = 40;
// What a read keeps back from the caller's buffer for its own framing.
constexpr uint32_t kReadReserve = 10240;
constexpr uint32_t kChecksumFieldSize = 128;

bool validPartition(uint16_t id) { return id >= kFirstVariablePartition && id <= kLastPartition; }
bool variablePartition(uint16_t id) { return id < kFirstFixedPartition; }

// The object a scratch-pad key names: the job's own for a blank key, else an open parent.
std::optional<Reply> scratchPadObject(const DataSession& d, const std::string& key, uint64_t& objectId) {
  objectId = d.ObjectId;
  if (key.empty()) return std::nullopt;
  const auto parent = openParent(d, key);
  if (!parent) return refuse(kStatusParentNotOpen, "parent " + key + " is not open");
  objectId = *parent;
  return std::nullopt;
}

std::optional<Reply> badPartition(uint16_t id) {
  if (validPartition(id)) return std::nullopt;
  return refuse(kStatusScratchPadPartitionId, "partition " + std::to_string(id));
}

// One record frame of a write, checked against its partition (or the record
// size an earlier frame of the same request gave it). It keeps its place in
// the payload: the bytes go straight into the record when every frame of the
// request has passed.
struct CheckedRecord {
  uint16_t Id = 0;
  uint64_t Offset = 0;
  uint32_t Start = 0, Logical = 0, RecordSize = 0;
  bool Packed = false;  // LZO1X-1; else raw
  std::span<const uint8_t> Data;
};

bool lzoReady() {
  static const bool ready = lzo_init() == LZO_E_OK;
  if (!ready) throw std::runtime_error("LZO does not initialise");
  return ready;
}

// Whether the packed bytes decompress to exactly `logical` bytes at `into`,
// which has room for that many.
bool unpack(std::span<const uint8_t> packed, uint8_t* into, uint32_t logical) {
  lzoReady();
  lzo_uint got = logical;
  return lzo1x_decompress_safe(packed.data(), packed.size(), into, &got, nullptr) == LZO_E_OK && got == logical;
}

std::optional<Reply> checkRecord(WireReader& in, const std::map<uint16_t, ScratchPartition>& pad,
                                 std::map<uint16_t, uint32_t>& sizes, CheckedRecord& out) {
  const uint16_t id = in.u16();
  const uint64_t offset = in.u64();
  const uint32_t start = in.u32(), logical = in.u32(), physical = in.u32();
  const uint8_t compression = in.u8(), encryption = in.u8();
  in.bytes(16);  // reserved for the client's own use
  if (!in.ok()) return refuse(kStatusMalformedRequest, "record frame: " + in.error());
  if (auto bad = badPartition(id)) return bad;
  if (encryption != 0) return refuse(kStatusScratchPadError, "encrypted record");
  const bool variable = variablePartition(id);
  const uint32_t recordSize = variable ? kVariableRecordSize : physical;
  if (!variable && (recordSize == 0 || recordSize > kMaximumFixedRecordSize))
    return refuse(kStatusScratchPadRecordSizes, "record size " + std::to_string(recordSize));
  uint32_t known = 0;
  if (auto s = sizes.find(id); s != sizes.end()) {
    known = s->second;
  } else if (auto p = pad.find(id); p != pad.end()) {
    known = p->second.RecordSize;
  }
  if (known != 0 && known != recordSize)
    return refuse(kStatusScratchPadRecordSizes, "partition " + std::to_string(id) + " has records of " +
                                                    std::to_string(known) + " bytes, not " +
                                                    std::to_string(recordSize));
  if (offset % recordSize != 0 || uint64_t(start) + logical > recordSize)
    return refuse(kStatusScratchPadError, "record at " + std::to_string(offset) + " with bytes " +
                                              std::to_string(start) + "+" + std::to_string(logical));
  std::span<const uint8_t> data;
  bool packed = false;
  if (compression == kAlgoRaw) {
    if (variable && physical != logical) return refuse(kStatusScratchPadError, "raw record of two sizes");
    data = in.bytes(logical);
  } else if (compression == kAlgoLzo && variable) {
    if (physical > logical) return refuse(kStatusScratchPadError, "compressed record larger than its bytes");
    data = in.bytes(physical);
    if (!in.ok()) return refuse(kStatusMalformedRequest, "record frame: " + in.error());
    // Checked here into a scratch record, unpacked again into place when all passed.
    thread_local Bytes scratch(kVariableRecordSize);
    if (!unpack(data, scratch.data(), logical))
      return refuse(kStatusScratchPadError, "record does not decompress to its size");
    packed = true;
  } else {
    return refuse(kStatusScratchPadError, "compression " + std::to_string(compression));
  }
  if (!in.ok()) return refuse(kStatusMalformedRequest, "record frame: " + in.error());
  sizes[id] = recordSize;
  out = CheckedRecord{id, offset, start, logical, recordSize, packed, data};
  return std::nullopt;
}

void mergeRecord(std::map<uint16_t, ScratchPartition>& pad, const CheckedRecord& c) {
  ScratchPartition& p = pad[c.Id];
  p.RecordSize = c.RecordSize;
  Bytes& record = p.Records[c.Offset];
  const size_t end = size_t{c.Start} + c.Logical;
  // Bytes from the start that cover all the record held replace it; others overlay it.
  if ((c.Start == 0 && record.size() <= end) || record.size() < end) record.resize(end);
  uint8_t* into = record.data() + c.Start;
  if (!c.Packed) {
    if (c.Logical != 0) std::memcpy(into, c.Data.data(), c.Logical);
  } else if (!unpack(c.Data, into, c.Logical)) {
    throw std::logic_error("a checked record no longer decompresses");
  }
}

Reply scratchPadWrite(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const uint32_t count = in.u32(), payloadSize = in.u32();
  if (auto bad = malformed(in, "scratch pad write request")) return *bad;
  if (payloadSize != r.Payload.size())
    return refuse(kStatusMalformedRequest, "payload of " + std::to_string(r.Payload.size()) + " bytes, announced " +
                                               std::to_string(payloadSize));
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (count == 0) return refuse(kStatusScratchPadError, "no records");
  std::optional<Reply> refused;
  server.dataModel().withObject(d.Store, d.ObjectId, [&](StoreData&, ObjectData& o) {
    // All records or none: every frame is checked before any is merged.
    std::vector<CheckedRecord> records;
    std::map<uint16_t, uint32_t> sizes;
    WireReader frames(r.Payload);
    for (uint32_t i = 0; i < count && !refused; ++i)
      refused = checkRecord(frames, o.ScratchPad, sizes, records.emplace_back());
    if (!refused && frames.remaining() != 0)
      refused = refuse(kStatusMalformedRequest, std::to_string(frames.remaining()) + " bytes after the records");
    if (refused) return;
    for (const CheckedRecord& c : records) mergeRecord(o.ScratchPad, c);
  });
  if (refused) return *refused;
  return Reply{};
}

// The key that reads and stats carry from version 8: blank for the job's object.
std::string readScratchPadKey(const Request& r, WireReader& in) { return r.session.Version >= 8 ? in.string() : ""; }

Reply scratchPadRead(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const std::string key = readScratchPadKey(r, in);
  const uint32_t n = in.u32();
  std::vector<std::pair<uint16_t, uint64_t>> entries;
  for (uint32_t i = 0; i < n && in.ok(); ++i) {
    const uint16_t id = in.u16();
    entries.emplace_back(id, in.u64());
  }
  const uint32_t capacity = in.u32();
  if (auto bad = malformed(in, "scratch pad read request")) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (n == 0) return refuse(kStatusScratchPadPartitionCount, "no partition offsets");
  for (const auto& [id, offset] : entries)
    if (auto bad = badPartition(id)) return *bad;
  uint64_t objectId = 0;
  if (auto refused = scratchPadObject(d, key, objectId)) return *refused;
  Reply reply;
  bool partial = false;
  uint32_t returned = 0;
  server.dataModel().withObject(d.Store, objectId, [&](StoreData&, ObjectData& o) {
    // The records that fit, found first: the answer is sized once.
    struct Found {
      uint16_t Id;
      uint64_t Offset;
      uint32_t RecordSize;
      const Bytes* Record;
    };
    std::vector<Found> found;
    found.reserve(entries.size());
    size_t size = 0;
    for (const auto& [id, offset] : entries) {
      const auto p = o.ScratchPad.find(id);
      const Bytes* record = nullptr;
      if (p != o.ScratchPad.end() && p->second.RecordSize != 0) {
        auto it = p->second.Records.find(offset - offset % p->second.RecordSize);
        if (it != p->second.Records.end()) record = &it->second;
      }
      if (!record || size + kFrameHeaderSize + record->size() > capacity) {
        partial = true;
        break;
      }
      size += kFrameHeaderSize + record->size();
      found.push_back({id, offset - offset % p->second.RecordSize, p->second.RecordSize, record});
    }
    reply.Payload.reserve(size);
    WireWriter w(reply.Payload);
    for (const Found& f : found) {
      const uint32_t held = uint32_t(f.Record->size());
      w.u16(f.Id)
          .u64(f.Offset)
          .u32(0)
          .u32(held)
          .u32(variablePartition(f.Id) ? held : f.RecordSize)
          .u8(kAlgoRaw)
          .u8(0)
          .zeros(16)
          .bytes(*f.Record);
      ++returned;
    }
  });
  WireWriter(reply.Records).boolean(partial).u8(0).u32(returned).u32(uint32_t(reply.Payload.size()));
  reply.Marks.Boolean = 0;
  reply.Marks.Count = U32Mark{2, returned + 1};
  reply.Marks.DataSize = U32Mark{6, uint32_t(reply.Payload.size() + 1)};
  return reply;
}

// Reads a u16 count of partition ids and the ids.
std::vector<uint16_t> readPartitionIds(WireReader& in) {
  const uint16_t n = in.u16();
  std::vector<uint16_t> ids;
  for (uint16_t i = 0; i < n && in.ok(); ++i) ids.push_back(in.u16());
  return ids;
}

std::optional<Reply> checkPartitionIds(const std::vector<uint16_t>& ids) {
  if (ids.empty()) return refuse(kStatusScratchPadPartitionCount, "no partitions");
  for (uint16_t id : ids)
    if (auto bad = badPartition(id)) return bad;
  return std::nullopt;
}

Reply scratchPadStat(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const std::string key = readScratchPadKey(r, in);
  const std::vector<uint16_t> ids = readPartitionIds(in);
  if (auto bad = malformed(in, "scratch pad stat request")) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (auto bad = checkPartitionIds(ids)) return *bad;
  uint64_t objectId = 0;
  if (auto refused = scratchPadObject(d, key, objectId)) return *refused;
  Reply reply;
  WireWriter w(reply.Records);
  w.u16(uint16_t(ids.size()));
  server.dataModel().withObject(d.Store, objectId, [&](StoreData&, ObjectData& o) {
    for (uint16_t id : ids) {
      uint64_t logical = 0, physical = 0, blocks = 0;
      uint32_t recordSize = 0;
      if (auto p = o.ScratchPad.find(id); p != o.ScratchPad.end()) {
        recordSize = p->second.RecordSize;
        for (const auto& [at, record] : p->second.Records) {
          logical = std::max<uint64_t>(logical, at + record.size());
          physical += variablePartition(id) ? record.size() : recordSize;
          ++blocks;
        }
      }
      w.u16(id).u64(logical).u64(physical).u64(blocks).u32(recordSize);
    }
  });
  return reply;
}

Reply scratchPadSync(const Request& r, TestServer&) {
  WireReader in(r.Body, r.RecordsOffset);
  const std::vector<uint16_t> ids = readPartitionIds(in);
  if (auto bad = malformed(in, "scratch pad sync request")) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (auto bad = checkPartitionIds(ids)) return *bad;
  return Reply{};  // the model holds every record as soon as it is written
}

// Cuts each partition at its offset: records past it go, the one it falls in keeps its bytes before it.
Reply scratchPadTruncate(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const uint32_t n = in.u32();
  std::vector<std::pair<uint16_t, uint64_t>> entries;
  for (uint32_t i = 0; i < n && in.ok(); ++i) {
    const uint16_t id = in.u16();
    entries.emplace_back(id, in.u64());
  }
  if (auto bad = malformed(in, "scratch pad truncate request")) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (n == 0) return refuse(kStatusScratchPadPartitionCount, "no partition offsets");
  for (const auto& [id, offset] : entries)
    if (auto bad = badPartition(id)) return *bad;
  server.dataModel().withObject(d.Store, d.ObjectId, [&](StoreData&, ObjectData& o) {
    for (const auto& [id, offset] : entries) {
      auto p = o.ScratchPad.find(id);
      if (p == o.ScratchPad.end()) continue;
      auto& records = p->second.Records;
      records.erase(records.lower_bound(offset), records.end());
      if (!records.empty()) {
        auto& [at, last] = *records.rbegin();
        if (at + last.size() > offset) last.resize(offset - at);
      }
    }
  });
  return Reply{};
}

// A checksum of an extent of the job's object: 1 MD5, 2 SHA-1, 3 SHA-256,
// in the front of the 128-byte field, with its length in the word behind.
Reply verifyExtent(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const uint64_t offset = in.u64(), size = in.u64();
  const uint8_t algorithm = in.u8();
  if (auto bad = malformed(in, "verify extent request")) return *bad;
  if (!server.config().Properties.Capabilities.SupportVerifyExtent)
    return refuse(kStatusNotSupported, "extent verification is switched off");
  const EVP_MD* md = algorithm == 1 ? EVP_md5() : algorithm == 2 ? EVP_sha1() : algorithm == 3 ? EVP_sha256() : nullptr;
  if (!md) return refuse(kStatusMalformedRequest, "checksum algorithm " + std::to_string(algorithm));
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  // Clients verify only while reading: bytes, or sections read for their bytes.
  if (d.Mode != DataMode::ReadBytes && (d.Mode != DataMode::ReadSections || d.RawSections))
    return refuse(kStatusNotInReadMode, "verify outside a read mode");
  Bytes bytes;
  uint64_t objectSize = 0;
  server.dataModel().withObject(d.Store, d.ObjectId, [&](StoreData&, ObjectData& o) {
    objectSize = o.Data.size();
    if (offset <= objectSize && size <= objectSize - offset) bytes = o.Data.read(offset, size);
  });
  if (offset > objectSize || size > objectSize - offset)
    return refuse(kStatusPastExtent, "extent " + std::to_string(offset) + "+" + std::to_string(size) +
                                         " passes the object's end " + std::to_string(objectSize));
  Bytes sum(kChecksumFieldSize, 0);
  unsigned len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), sum.data(), &len, md, nullptr) != 1)
    throw std::runtime_error("digest failed");
  d.Statistics.VerifyBytesRead += bytes.size();
  Reply reply;
  WireWriter(reply.Records).u32(kChecksumFieldSize).bytes(sum).u32(len);
  reply.Marks.NestedSize = U32Mark{0, kChecksumFieldSize + 1};
  return reply;
}

}  // namespace

void installScratchPadHandlers(TestServer& server) {
  const struct {
    uint8_t opcode;
    Handler handler;
  } table[] = {
      {kOpScratchPadWrite, scratchPadWrite}, {kOpScratchPadRead, scratchPadRead},
      {kOpScratchPadStat, scratchPadStat},   {kOpScratchPadSync, scratchPadSync},
      {kOpScratchPadTruncate, scratchPadTruncate}, {kOpVerifyExtent, verifyExtent},
  };
  for (const auto& e : table) server.setHandler(e.opcode, e.handler, true, kTypeData);
}

}  // namespace lodestar_test
