/*
 * Serves the requests of a data session: starting and finishing a job, writing sections or bytes,
 * flushing, and reading bytes or overlapped extents. The handlers share the DataSession that
 * session(r) returns. A job has to be open first, then a seek sets the Mode and the agreed sizes
 * that later match, store, write and read requests are checked against. Section writes take two
 * steps: a match opens a transaction and answers with the chunks the store lacks, and a store
 * brings those chunks and puts the section into the object. Object bytes live in the data model,
 * and their sizes are copied to the store model at flush and finish.
 */
#include "DataHandlers.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <span>
#include <stdexcept>

#include "DataHandlerSupport.h"

namespace lodestar_test {

// The object record names the scratch-pad partitions that hold bytes in two
// masks: variable-block bits 0..62 for 128..190 and 63 for 255, fixed-block
// bits 0..62 for 512..574 and 63 for 767.
void data::setScratchPadMasks(const ObjectData& o, ObjectRecord& record) {
  // Id 130 sets bit 2 of the variable-block mask and id 574 sets bit 62 of the fixed-block one.
  // Bits are only ORed in, so bits already set in the record stay set; ids outside the ranges
  // leave no mark.
  for (const auto& [id, partition] : o.ScratchPad) {
    if (partition.Records.empty()) continue;
    // The upper bound leaves out 191, so the largest shift here is 62 and bit 63 stays free for id
    // 255. The one is widened to 64 bits first, because shifting a plain int by 32 or more is
    // undefined.
    if (id >= 128 && id < 191) record.VariableBlockScratchPadBitMask |= uint64_t{1} << (id - 128);
    if (id == 255) record.VariableBlockScratchPadBitMask |= uint64_t{1} << 63;
    if (id >= 512 && id < 575) record.FixedBlockScratchPadBitMask |= uint64_t{1} << (id - 512);
    if (id == 767) record.FixedBlockScratchPadBitMask |= uint64_t{1} << 63;
  }
}

namespace {

using namespace data;

// Copies the sizes the data model holds now into the store model's object, with the current time
// as its modification date. The two models are visited one after the other, never one inside the
// other's callback, so the sizes travel through the locals.
void stamp(TestServer& server, const DataSession& d) {
  // The object's sizes as the command side lists them.
  uint64_t size = 0, stored = 0;
  server.dataModel().withObject(d.Store, d.ObjectId, [&](StoreData&, ObjectData& o) {
    size = o.Data.size();
    stored = o.Data.dataBytes();
  });
  const WireDate now = utcDate(std::time(nullptr));
  server.model().updateObject(d.Store, d.Object, [&](StoredObject& o) {
    // The store model finds the object by its key, so the id is compared too: a different object
    // that has come to carry the same key must not get this job's sizes.
    if (o.Id != d.ObjectId) return;
    o.DataSize = size;
    o.DataStored = stored;
    o.DataModified = now;
  });
}

// Sections are keyed by their start offset, and those starting at or past the cut go with the
// bytes. With sections at 0, 100 and 200, a cut at 100 leaves only the one at 0.
void truncateObject(TestServer& server, const DataSession& d, uint64_t offset) {
  server.dataModel().withObject(d.Store, d.ObjectId, [&](StoreData&, ObjectData& o) {
    o.Data.truncate(offset);
    o.Sections.erase(o.Sections.lower_bound(offset), o.Sections.end());
  });
}

// ---- object data jobs and flush ----

// The job's record as it stands from its start; the job listings report it.
ObjectDataJob startedJob(const Request& r, const DataSession& d) {
  // Both the start and the finish of a job build on this record. The stop time, sizes and
  // statistics keep their defaults here, and finishObjectDataJob fills them in.
  ObjectDataJob job;
  job.DataJobId = d.JobId;
  job.ObjectKey = d.Object;
  job.JobReference = d.JobReference;
  // The job record names the client; its password stays with the server.
  job.ReceivedFrom = r.ClientCredentials;
  job.ReceivedFrom.Password.clear();
  job.ReceivedFromAddress = r.session.Peer.Address;
  job.Started = d.Started;
  job.JobStatus = kJobRunning;
  job.Teaming = d.Teaming;
  return job;
}

// Opens the session's one job and answers with what the client needs to work on the object. The
// request grows by version: a job reference from 5, teaming from 6; below those the two stay at
// their defaults.
Reply startObjectDataJob(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  const std::string store = in.string(), key = in.string();
  std::string reference;
  ObjectDataJobTeaming teaming;
  if (v >= 5) reference = in.string();
  if (v >= 6) {
    in.size(kObjectDataJobTeamingRecordSize, "object data job teaming");
    teaming = readObjectDataJobTeaming(in);
  }
  if (auto bad = malformed(in, "start object data job request")) return *bad;
  DataSession& d = session(r);
  if (d.JobOpen) return refuse(kStatusJobSequencing, "a job is already open on this session");
  const auto storeRecord = server.model().storeRecord(store);
  if (!storeRecord) return Reply{kStatusStoreNotFound, {}, {}, {}, {}};
  const auto object = server.model().object(store, key);
  if (!object) return Reply{kStatusObjectNotFound, {}, {}, {}, {}};

  // Every refusal lies before this point, so a start that is turned down leaves the session's job
  // fields as they were.
  resetJob(server, d);
  d.JobOpen = true;
  d.Store = store;
  d.StoreId = storeRecord->Id;
  d.Object = key;
  // The id is kept beside the key because the data model opens objects by id, while the store
  // model is asked by key.
  d.ObjectId = object->Id;
  d.JobId = server.dataModel().nextJobId();
  d.JobReference = reference;
  d.Teaming = teaming;
  d.Started = utcDate(std::time(nullptr));
  // The job is listed as running at once. The 0 stands where finishObjectDataJob later puts the
  // session's protocol version.
  server.jobs().putDataJob(d.StoreId, StoredDataJob{startedJob(r, d), 0});

  const ServerConfig cfg = server.config();
  Reply reply;
  WireWriter w(reply.Records);
  // Version 4 has a layout of its own. Any other version gets the server properties, the store
  // record and the object record, with a u32 size in front of each one.
  if (v == 4) {
    w.u64(object->DataSize).u32(kWritePolicyRecordSize).u8(storeRecord->BandwidthMode);
    w.u32(kStorageModeRecordSize);
    writeStorageMode(reply.Records, object->Mode);
  } else {
    ServerProperties props = cfg.Properties;
    // Secure sessions are offered only when a key length is configured, whatever the configured
    // properties say.
    props.Capabilities.SupportSecureSessionMode = cfg.Secure.KeyLength != 0;
    w.u32(serverPropertiesSize(v));
    writeServerProperties(reply.Records, props, v, std::time(nullptr));
    // The mark notes where the size of the properties lies, offset 0 of the reply records, and a
    // value one above the true size.
    reply.Marks.NestedSize = U32Mark{0, serverPropertiesSize(v) + 1};
    w.u32(objectStoreRecordSize(v));
    writeObjectStoreRecord(reply.Records, *storeRecord, v);
    ObjectRecord record = StoreModel::toRecord(*object, 0);
    // The partitions live in the data model, so the masks are added to the record here, before it
    // is written out.
    server.dataModel().withObject(store, object->Id, [&](StoreData&, ObjectData& o) { setScratchPadMasks(o, record); });
    w.u32(objectRecordSize(v));
    writeObjectRecord(reply.Records, record, v);
    w.u64(cfg.DefaultImplicitFlushFrequency);
    if (v >= 6) {
      w.u32(kKeyHashPolicyRecordSize);
      writeKeyHashPolicy(reply.Records, cfg.KeyHash);
    }
  }
  w.u64(d.JobId);
  if (v >= 6) {
    ObjectDataJobTeaming answered = d.Teaming;
    // The XOR flips all bits of the first byte, so the answered UUID is certain to differ from the
    // job's. Only the copy changes; d.Teaming keeps the real one for the finish.
    if (has(r.Faults, FaultKind::OtherJobTeaming)) answered.TeamedDataJobUUID[0] ^= 0xFF;
    w.u32(kObjectDataJobTeamingRecordSize);
    writeObjectDataJobTeaming(reply.Records, answered);
  }
  return reply;
}

// The client's pipeline statistics, kept as sent for the job record.
Bytes readPipelineStatistics(WireReader& in, uint8_t v) {
  in.size(clientPipelineStatisticsSize(v), "client pipeline statistics");
  return readClientPipelineStatistics(in, v);
}

// Makes the object's current size visible to the command side and reports it with the job's
// statistics. Below version 5 the two flags stay false, so such a flush drops the open
// transactions and stamps the sizes.
Reply objectFlush(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  in.u64();  // the client's write offset: its own account of how far it wrote
  readPipelineStatistics(in, v);
  bool checkpointOnly = false, keepTransactions = false;
  if (v >= 5) {
    checkpointOnly = in.boolean();
    keepTransactions = in.boolean();
  }
  if (auto bad = malformed(in, "object flush request")) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  // Once dropped, a store for a section matched earlier is refused as not matched, and the client
  // has to match it again.
  if (!keepTransactions) d.Transactions.clear();
  if (!checkpointOnly) {
    // A store that keeps less than it was sent: the object really is short.
    if (auto* f = has(r.Faults, FaultKind::ShortFlush)) {
      const uint64_t lose = f->Value ? f->Value : 1;
      uint64_t held = 0;
      server.dataModel().withObject(d.Store, d.ObjectId, [&](StoreData&, ObjectData& o) { held = o.Data.size(); });
      // The test keeps the unsigned subtraction from wrapping: 100 bytes held and 1 to lose cuts
      // at 99, while 10 held and 25 to lose cuts at 0.
      truncateObject(server, d, held > lose ? held - lose : 0);
    }
    // This comes after the cut above, so the listed sizes are those of the shortened object.
    stamp(server, d);
  }
  // The sizes are read afresh after any cut, and also when the flush is only a checkpoint and
  // nothing was stamped.
  uint64_t size = 0, stored = 0;
  server.dataModel().withObject(d.Store, d.ObjectId, [&](StoreData&, ObjectData& o) {
    size = o.Data.size();
    stored = o.Data.dataBytes();
  });
  // A member that reports another size than the one it holds.
  if (auto* f = has(r.Faults, FaultKind::FlushOtherSize)) size += f->Value ? f->Value : 1;
  Reply reply;
  WireWriter w(reply.Records);
  w.u64(size);
  if (v >= 6) w.u64(stored);
  w.u32(jobStatisticsSize(v));
  writeJobStatistics(reply.Records, d.Statistics, v);
  // The size of the statistics follows the u64 object size at offset 8, or at 16 once version 6
  // puts the stored bytes between them.
  reply.Marks.NestedSize = U32Mark{v >= 6 ? 16u : 8u, jobStatisticsSize(v) + 1};
  return reply;
}

// Closes the job: stamps the object, replaces the running job record with a completed one of the
// same id, and clears the session for another start.
Reply finishObjectDataJob(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  Bytes pipeline = readPipelineStatistics(in, v);
  if (auto bad = malformed(in, "finish object data job request")) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  stamp(server, d);
  // The record is built from the session, so this has to happen before resetJob.
  ObjectDataJob job = startedJob(r, d);
  job.JobStatus = kJobCompleted;
  job.Stopped = utcDate(std::time(nullptr));
  server.dataModel().withObject(d.Store, d.ObjectId, [&](StoreData&, ObjectData& o) {
    job.DataSize = o.Data.size();
    job.DataStored = o.Data.dataBytes();
  });
  job.Statistics = d.Statistics;
  job.ClientPipelineStatistics = std::move(pipeline);
  job.CompressionEnabled = server.config().CompressReplies && v >= 5;
  job.Teaming = d.Teaming;
  // The version is stored with the job, as the client statistics inside it were read in the layout
  // of that version.
  server.jobs().putDataJob(d.StoreId, StoredDataJob{job, v});
  // Nothing after this line reads the session; the reply is written from the local job record.
  resetJob(server, d);
  Reply reply;
  WireWriter(reply.Records).u32(objectDataJobSize(v));
  writeObjectDataJob(reply.Records, job, v);
  reply.Marks.NestedSize = U32Mark{0, objectDataJobSize(v) + 1};
  return reply;
}

// ---- section writes ----

Reply seekToWriteSections(const Request& r, TestServer& server) {
  // Puts the session into section writing and answers with the sizes as agreed, which may be lower
  // than asked. The match and store requests that follow are held to these values.
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  const uint64_t offset = in.u64();
  const bool truncate = in.boolean();
  const bool raw = in.boolean();
  const uint32_t section = in.u32(), manifest = in.u32(), chunkData = in.u32();
  const uint16_t overlapping = in.u16();
  if (auto bad = malformed(in, "seek to write sections request")) return *bad;
  if (raw && v < 5) return refuse(kStatusMalformedRequest, "raw write below version 5");
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (auto locked = checkWritable(server, d)) return *locked;
  if (auto refused = agreeSections(server, d, raw, section, manifest, chunkData, overlapping)) return *refused;
  // A limit of 0 means none. It is applied after the agreement, so the reply and the section limit
  // below both use the lowered size.
  if (const uint32_t limit = server.config().WriteSectionSizeLimit; limit != 0)
    d.SectionSize = std::min(d.SectionSize, limit);
  // The cut waits until all refusals are past, so a refused seek loses no data.
  if (truncate) truncateObject(server, d, offset);
  // A section may run over its nominal size by up to one largest chunk. With a section size of
  // 1048576 and a largest chunk of 61440, sections up to 1110016 bytes pass. The cast makes the
  // sum 64 bits wide, so it cannot wrap.
  d.WrittenSectionLimit = uint64_t(d.SectionSize) + largestChunk(server, d);
  d.Mode = DataMode::WriteSections;
  d.NextSectionOffset = offset;
  // Transactions matched before the seek go, so their ids are free again and do not count against
  // the new overlap limit.
  d.Transactions.clear();
  Reply reply;
  WireWriter(reply.Records).u32(d.SectionSize).u32(d.ManifestSize).u32(d.ChunkDataSize).u16(d.OverlappingTransactions);
  return reply;
}

// Opens a transaction for one section from its manifest and answers with the chunks still to be
// sent. The transaction is built in a local and joins the session last, so a refusal on the way
// leaves no half-read manifest behind.
Reply matchSection(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const uint8_t id = in.u8();
  reserved(in);
  const uint64_t offset = in.u64();
  const uint32_t size = in.u32(), count = in.u32();
  const uint8_t version = in.u8();
  reserved(in);
  const uint32_t payloadSize = in.u32();
  if (auto bad = malformed(in, "match section request")) return *bad;
  if (auto bad = checkRange(offset, size)) return *bad;
  if (auto bad = checkPayId(r, id)) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (d.Mode != DataMode::WriteSections) return refuse(kStatusNotInWriteSectionsMode, "not writing sections");
  // The count is widened before the multiplication, so on a platform with a 64-bit size_t a huge
  // count cannot wrap round to the payload's length.
  if (payloadSize != r.Payload.size() || size_t(count) * kManifestRecordSize != r.Payload.size())
    return refuse(kStatusManifestInconsistency, "manifest of " + std::to_string(r.Payload.size()) + " bytes for " +
                                                    std::to_string(count) + " chunks, announced " +
                                                    std::to_string(payloadSize));
  if (version != kManifestVersion) return refuse(kStatusManifestInconsistency, "manifest version " + std::to_string(version));
  if (size > d.WrittenSectionLimit || payloadSize > d.ManifestSize)
    return refuse(kStatusInvalidBufferSize, "section or manifest above the agreed sizes");
  // With an overlap of 2 agreed, a third match is refused while two transactions are open. A
  // completed store frees a place, and so does a flush that does not keep transactions.
  if (d.Transactions.count(id) || d.Transactions.size() >= d.OverlappingTransactions)
    return refuse(kStatusTransactionInconsistency, "transaction " + std::to_string(id) + " already open or too many open");
  if (auto bad = checkNextSection(d, offset)) return *bad;
  SectionTransaction t;
  t.Offset = offset;
  t.Size = size;
  WireReader manifest(r.Payload);
  // The sum has 64 bits, so many chunks cannot wrap round to the 32-bit section size.
  uint64_t sum = 0;
  t.Chunks.reserve(count);  // as many as the payload, checked above, holds
  for (uint32_t i = 0; i < count; ++i) {
    SectionChunk c;
    readSha1(manifest, c.Hash);
    c.Size = manifest.u16();
    if (c.Size == 0) return refuse(kStatusManifestInconsistency, "chunk " + std::to_string(i) + " of size 0");
    sum += c.Size;
    t.Chunks.push_back(c);
  }
  // Chunks of 4096 and 2048 bytes, for example, need a section size of exactly 6144. Without this
  // rule the bytes written would not fill the range that the section claims.
  if (sum != size)
    return refuse(kStatusManifestInconsistency,
                  "chunks of " + std::to_string(sum) + " bytes in a section of " + std::to_string(size));
  Reply reply;
  std::vector<uint32_t> missing;  // the chunks the store lacks, by their place in the section
  // Places are collected rather than hashes, because the steps below need both the hash order and
  // the order within the section. One visit to the store answers for all chunks.
  server.dataModel().withStore(d.Store, [&](StoreData& s) {
    for (uint32_t i = 0; i < t.Chunks.size(); ++i)
      if (!s.Chunks.contains(t.Chunks[i].Hash)) missing.push_back(i);
  });
  // The first naming of a chunk sets the size its bytes must have; the reply
  // names each missing chunk once, where it first comes.
  std::stable_sort(missing.begin(), missing.end(),
                   [&](uint32_t a, uint32_t b) { return Sha1Less{}(t.Chunks[a].Hash, t.Chunks[b].Hash); });
  // Take chunks A B A C, all missing. Sorted by hash their places are 0 2 1 3; the second A is
  // passed over, so places 0, 1 and 3 are marked and Unmatched becomes A B C.
  std::vector<bool> first(t.Chunks.size());
  for (size_t k = 0; k < missing.size(); ++k) {
    const SectionChunk& c = t.Chunks[missing[k]];
    if (k > 0 && t.Chunks[missing[k - 1]].Hash == c.Hash) continue;
    first[missing[k]] = true;
    // Unmatched ends up in hash order without repeats. storeSection walks it on that assumption,
    // so the order must be kept.
    t.Unmatched.push_back({c.Hash, c.Size});
  }
  // The payload lists the missing chunks in section order, unlike Unmatched, which is in hash
  // order.
  for (uint32_t i = 0; i < t.Chunks.size(); ++i)
    if (first[i]) WireWriter(reply.Payload).bytes(t.Chunks[i].Hash).u16(t.Chunks[i].Size);
  // The position moves on at the match and not at the store, so a client can match several
  // sections before it stores the first. A section of 6144 bytes matched at 0 moves it to 6144.
  d.NextSectionOffset += size;
  // This counts all chunks of the manifest, including repeats and those the store already has.
  // NewChunksWritten, raised in storeSection, counts only the chunks sent.
  d.Statistics.ChunksWritten += count;
  d.Statistics.RequestManifestDataTransferred += r.PayloadSizeSent;
  d.Statistics.ResponseManifestDataTransferred += reply.Payload.size();
  d.Statistics.WriteBytesTransmitted += r.PayloadSizeSent;
  WireWriter(reply.Records)
      .u8(id)
      .u8(0)
      .u32(uint32_t(t.Unmatched.size()))
      .u8(kManifestVersion)
      .u8(0)
      .u32(uint32_t(reply.Payload.size()));
  reply.Marks.Reserved = 1;
  // The move empties t, so it has to come after the reply, which reads its chunks and their
  // counts.
  d.Transactions[id] = std::move(t);
  return reply;
}

// Writes the section into the object once the store holds every chunk of it;
// the object shares the chunks' bytes and takes over the transaction's chunk list.
bool completeSection(StoreData& s, ObjectData& o, SectionTransaction& t) {
  // All chunks are looked up before anything is written, so a false return leaves both the object
  // and the transaction as they were and the store can be tried again.
  std::vector<ChunkBytes> chunks;
  chunks.reserve(t.Chunks.size());
  for (const auto& c : t.Chunks) {
    const auto* found = s.Chunks.find(c.Hash);
    if (!found) return false;
    chunks.push_back(found->Bytes);
  }
  o.Data.write(t.Offset, std::span<const ChunkBytes>(chunks));
  // Moving the list out leaves t.Chunks for nobody to read, while t.Size stays valid for the
  // caller's statistics. A section already listed at the same offset is replaced.
  o.Sections[t.Offset] = StoredSection{t.Size, std::move(t.Chunks)};
  return true;
}

// Takes chunks for a matched section: reads the records, checks their names, verifies their bytes
// in parallel, then inserts them and tries to complete the section. No chunk is inserted unless
// all records pass. One transaction may be served by several stores, each shortening its list of
// unmatched chunks.
Reply storeSection(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const uint8_t id = in.u8();
  reserved(in);
  const uint64_t offset = in.u64();
  const uint32_t size = in.u32(), count = in.u32(), unmatchedInSection = in.u32(), inPayload = in.u32();
  const uint8_t version = in.u8();
  const bool allProvided = in.boolean();
  const uint32_t payloadSize = in.u32();
  if (auto bad = malformed(in, "store section request")) return *bad;
  if (auto bad = checkPayId(r, id)) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (d.Mode != DataMode::WriteSections) return refuse(kStatusNotInWriteSectionsMode, "not writing sections");
  auto it = d.Transactions.find(id);
  if (it == d.Transactions.end())
    return refuse(kStatusTransactionInconsistency, "transaction " + std::to_string(id) + " was not matched");
  SectionTransaction& t = it->second;
  if (t.Skip) return refuse(kStatusTransactionInconsistency, "transaction " + std::to_string(id) + " is a skip");
  // The unmatched count is compared with what is missing now, not at the match. If 5 chunks were
  // asked for and an earlier store brought 3, this request has to say 2.
  if (offset != t.Offset || size != t.Size || count != t.Chunks.size() || unmatchedInSection != t.Unmatched.size())
    return refuse(kStatusTransactionInconsistency, "store of transaction " + std::to_string(id) +
                                                       " differs from its match");
  // Bounding the record count by the unmatched chunks here also bounds the memory reserved for the
  // records below.
  if (payloadSize != r.Payload.size() || version != kChunkDataVersion || inPayload > t.Unmatched.size() ||
      payloadSize > d.ChunkDataSize)
    return refuse(kStatusChunkDataInconsistency, "chunk data payload does not fit its fields");
  // Every record must be a chunk the match asked for, its bytes hashing to its
  // name. The records are read in order first; their bytes are then restored
  // and hashed on several threads, and the first fault in record order is the
  // one refused, as if each record had been checked in turn.
  struct Record {
    Sha1 Hash{};
    uint8_t Algorithm = 0;
    uint16_t ExpectedSize = 0;
    // A view into the request's payload, valid only as long as that payload is.
    std::span<const uint8_t> Stored;
    size_t InBlock = 0;  // where a raw chunk's bytes go in the section's block, when copied
    SharedBytes Restored;  // a compressed chunk's bytes
    // Points at fixed text that is appended to the chunk's name in the refusal. Each worker sets
    // only the one in its own record, so no lock is needed.
    const char* Fault = nullptr;
  };
  std::vector<Record> records;
  records.reserve(inPayload);
  WireReader data(r.Payload);
  for (uint32_t i = 0; i < inPayload; ++i) {
    Record c;
    readSha1(data, c.Hash);
    const uint16_t stored = data.u16();
    c.Algorithm = data.u8();
    c.Stored = data.bytes(stored);
    // A record cut short ends the reading but is not refused yet. The whole records before it are
    // checked first, so an earlier bad chunk is the one reported.
    if (!data.ok()) break;
    records.push_back(std::move(c));
  }
  // What each record names is checked in one ordered walk over the records
  // and the unmatched chunks together, rather than a tree lookup per record.
  std::vector<uint32_t> byHash(records.size());
  for (uint32_t i = 0; i < byHash.size(); ++i) byHash[i] = i;
  // Equal names are ordered by record number, so the earliest record with a name is the one
  // accepted and later ones count as repeats.
  std::sort(byHash.begin(), byHash.end(), [&](uint32_t a, uint32_t b) {
    if (records[a].Hash != records[b].Hash) return Sha1Less{}(records[a].Hash, records[b].Hash);
    return a < b;
  });
  std::vector<bool> askedFor(records.size());
  std::vector<size_t> place(records.size());  // where in the unmatched chunks
  // Both lists are in hash order, so this position only moves forward. With A C D unmatched and
  // records D A B, the walk goes A B D: A gets place 0, B stops at C and is not asked for, and D
  // gets place 2.
  auto wanted = t.Unmatched.begin();
  for (size_t k = 0; k < byHash.size(); ++k) {
    Record& c = records[byHash[k]];
    while (wanted != t.Unmatched.end() && Sha1Less{}(wanted->Hash, c.Hash)) ++wanted;
    // A name a record before it used already counts as not asked for.
    const bool repeated = k > 0 && records[byHash[k - 1]].Hash == c.Hash;
    if (wanted == t.Unmatched.end() || wanted->Hash != c.Hash || repeated) continue;
    askedFor[byHash[k]] = true;
    place[byHash[k]] = size_t(wanted - t.Unmatched.begin());
    c.ExpectedSize = wanted->Size;
  }
  // The first record refused for what it names ends the records checked, as
  // if each were checked in turn.
  std::optional<Reply> recordFault;
  for (size_t i = 0; i < records.size() && !recordFault; ++i) {
    if (!askedFor[i]) {
      recordFault = refuse(kStatusChunkDataInconsistency, "chunk " + hex(records[i].Hash) + " was not asked for");
    } else if (records[i].Algorithm != kAlgoRaw && records[i].Algorithm != kAlgoLzo) {
      recordFault =
          refuse(kStatusChunkDataInconsistency, "compression algorithm " + std::to_string(records[i].Algorithm));
    }
    // The records before the fault stay, because their bytes are still to be verified. If record 3
    // has a bad name, records 0 to 2 are hashed first and a fault among them is reported instead.
    if (recordFault) records.resize(i);
  }
  // A static local is initialised once, even if several threads arrive here together, so the
  // library is set up a single time for the process.
  static const bool lzoReady = lzo_init() == LZO_E_OK;
  if (!lzoReady) throw std::runtime_error("LZO does not initialise");
  // The digests worked out while the payload arrived serve when that framing
  // found these records where this one did.
  const PreparedChunks* prepared = r.Prepared;
  std::vector<const PreparedChunks::Record*> early;
  // More prepared records than needed are fine, since the list here may have been cut at a fault.
  // Fewer could not cover each record.
  if (prepared && prepared->Records.size() >= records.size()) {
    early.reserve(records.size());
    auto p = prepared->Records.begin();
    for (const Record& c : records) {
      // Two records are the same when their bytes start at the same payload offset and have the
      // same length.
      if (p->At != size_t(c.Stored.data() - r.Payload.data()) || p->Size != c.Stored.size()) break;
      early.push_back(&*p++);
    }
  }
  // It is all or nothing: one record that does not line up discards the prepared digests, and the
  // raw chunks are hashed below instead.
  if (early.size() != records.size()) prepared = nullptr;
  // Raw chunks, nearly all of them, stay where they arrived when the payload
  // came in a block of its own; else they are copied into one block for the
  // section: one allocation rather than one per chunk.
  const std::shared_ptr<const uint8_t>& kept = r.PayloadBlock;
  size_t rawBytes = 0;
  for (Record& c : records) {
    if (c.Algorithm != kAlgoRaw) continue;
    // Positions are handed out before the workers start, so each copies into a range of its own.
    // Raw chunks of 100, 50 and 200 bytes start at 0, 100 and 150.
    c.InBlock = rawBytes;
    rawBytes += c.Stored.size();
  }
  const std::shared_ptr<uint8_t> block = !kept && rawBytes ? newChunkBlock(rawBytes) : nullptr;
  // The byte count passed along leaves out the raw chunks when their digests are ready, as
  // comparing them takes hardly any work. rawBytes is part of the payload, so the subtraction
  // cannot go below zero.
  forEachInParallel(records.size(), r.Payload.size() - (prepared ? rawBytes : 0), [&](size_t i) {
    Record& c = records[i];
    if (c.Algorithm == kAlgoRaw) {
      // The length is tested before the hash, against the size the match's manifest gave, so a
      // chunk of the wrong length is refused without being hashed.
      if (c.Stored.size() != c.ExpectedSize || (prepared ? early[i]->Hash : sha1(c.Stored)) != c.Hash) {
        c.Fault = " does not hash to its name";
        return;
      }
      if (block) std::copy(c.Stored.begin(), c.Stored.end(), block.get() + c.InBlock);
      return;
    }
    // The buffer is exactly as large as the chunk should be, and the decompressor does not write
    // past it. A chunk that would expand further therefore fails to decompress, while a shorter
    // one fails the size test below.
    Bytes plain(c.ExpectedSize);
    lzo_uint got = plain.size();
    if (lzo1x_decompress_safe(c.Stored.data(), c.Stored.size(), plain.data(), &got, nullptr) != LZO_E_OK) {
      c.Fault = " does not decompress";
      return;
    }
    plain.resize(got);
    if (plain.size() != c.ExpectedSize || sha1(plain) != c.Hash) {
      c.Fault = " does not hash to its name";
      return;
    }
    c.Restored = std::make_shared<const Bytes>(std::move(plain));
  });
  // Workers do not stop one another, so several records may carry a fault. Walking them in order
  // gives the same refusal whatever the timing of the threads.
  for (const Record& c : records)
    if (c.Fault) return refuse(kStatusChunkDataInconsistency, "chunk " + hex(c.Hash) + c.Fault);
  if (recordFault) return *recordFault;
  if (!data.ok() || data.remaining() != 0)
    return refuse(kStatusChunkDataInconsistency, "chunk data records do not fill the payload exactly");
  // The records name distinct chunks, each asked for.
  if (allProvided && records.size() != t.Unmatched.size())
    return refuse(kStatusChunkDataInconsistency, "all chunks said provided, " + std::to_string(records.size()) +
                                                     " of " + std::to_string(t.Unmatched.size()) + " sent");
  uint8_t stored = 0;
  // Shortening the list, inserting the chunks and completing the section share one visit to the
  // data model.
  server.dataModel().withObject(d.Store, d.ObjectId, [&](StoreData& s, ObjectData& o) {
    // What the records brought leaves the unmatched chunks; distinct chunks,
    // each asked for: as many as asked for are all of them.
    if (records.size() == t.Unmatched.size()) {
      t.Unmatched.clear();
    } else {
      // The entries left are moved to the front in their old order, since the next store of this
      // transaction needs them sorted. With A B C D unmatched and B and C brought, A D remains.
      std::vector<bool> brought(t.Unmatched.size());
      for (size_t i = 0; i < records.size(); ++i) brought[place[i]] = true;
      size_t kept = 0;
      for (size_t i = 0; i < t.Unmatched.size(); ++i)
        if (!brought[i]) t.Unmatched[kept++] = t.Unmatched[i];
      t.Unmatched.resize(kept);
    }
    for (Record& c : records) {
      const size_t size = c.ExpectedSize;
      d.Statistics.DedupedBytesWritten += size;
      ++d.Statistics.NewChunksWritten;
      // A decompressed chunk owns its buffer. A raw one points into the received block or the
      // copied one and shares ownership of that whole block, which lives as long as any chunk in
      // it.
      ChunkBytes bytes = c.Algorithm != kAlgoRaw ? ChunkBytes(std::move(c.Restored))
                         : kept                  ? ChunkBytes({kept, c.Stored.data()}, size)
                                                 : ChunkBytes({block, block.get() + c.InBlock}, size);
      // A chunk another session stored meanwhile stays as it was.
      if (s.Chunks.insert(c.Hash, std::move(bytes))) s.ChunkBytes += size;
    }
    // With chunks still missing this returns false: stored stays 0 and the transaction stays open
    // for another store.
    if (completeSection(s, o, t)) stored = 1;
  });
  d.Statistics.RequestChunkDataTransferred += r.PayloadSizeSent;
  d.Statistics.WriteBytesTransmitted += r.PayloadSizeSent;
  // t refers into the map entry, so its size is read before the entry is erased.
  if (stored) {
    d.Statistics.BytesWritten += t.Size;
    d.LastCompletedTransaction = id;
    d.Transactions.erase(it);
  }
  Reply reply;
  // The last field names the latest completed transaction, which is an earlier one than id when
  // this store did not complete its section.
  WireWriter(reply.Records).u8(id).u8(0).u8(stored).u8(d.LastCompletedTransaction);
  reply.Marks.Reserved = 1;
  return reply;
}

// ---- bytes ----

// The agreed data buffer of a byte mode, the seek reply's only field.
Reply enterByteMode(TestServer& server, DataSession& d, DataMode mode, uint32_t requested) {
  // The session changes only once a size is agreed, so a refused seek leaves the former mode and
  // buffer size in force.
  const auto agreed = agree(requested, server.config().Properties.Capabilities.MaximumHighBandwidthDataBufferSize);
  if (!agreed) return refuse(kStatusInvalidBufferSize, "a requested buffer size of 0");
  d.Mode = mode;
  d.BufferSize = *agreed;
  Reply reply;
  WireWriter(reply.Records).u32(d.BufferSize);
  return reply;
}

Reply seekToWriteBytes(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const uint64_t offset = in.u64();
  const bool truncate = in.boolean();
  reserved(in);
  const uint32_t requested = in.u32();
  if (auto bad = malformed(in, "seek to write bytes request")) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (auto locked = checkWritable(server, d)) return *locked;
  Reply reply = enterByteMode(server, d, DataMode::WriteBytes, requested);
  // An empty refusal text means that the mode was entered. The cut waits for that, so a refused
  // seek keeps the object's bytes. The offset serves only the cut; each write brings its own.
  if (reply.Refusal.empty() && truncate) truncateObject(server, d, offset);
  return reply;
}

Reply seekToReadBytes(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const uint64_t offset = in.u64();
  const uint32_t requested = in.u32();
  if (auto bad = malformed(in, "seek to read bytes request")) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  uint64_t size = 0;
  server.dataModel().withObject(d.Store, d.ObjectId, [&](StoreData&, ObjectData& o) { size = o.Data.size(); });
  // Seeking exactly to the end is allowed, which also lets an empty object be opened at 0. For 100
  // bytes, offset 100 passes and 101 is refused. The offset is not kept, as each read names its
  // own.
  if (offset > size) return refuse(kStatusPastExtent, "seek to " + std::to_string(offset) + " past the object's end");
  return enterByteMode(server, d, DataMode::ReadBytes, requested);
}

Reply writeBytes(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const uint64_t offset = in.u64();
  const uint32_t size = in.u32();
  if (auto bad = malformed(in, "write bytes request")) return *bad;
  if (auto bad = checkRange(offset, size)) return *bad;
  if (size != r.Payload.size())
    return refuse(kStatusMalformedRequest, "payload of " + std::to_string(r.Payload.size()) + " bytes, announced " +
                                               std::to_string(size));
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (d.Mode != DataMode::WriteBytes) return refuse(kStatusNotInWriteMode, "not writing bytes");
  if (size > d.BufferSize) return refuse(kStatusInvalidBufferSize, "write above the agreed buffer size");
  server.dataModel().withObject(d.Store, d.ObjectId, [&](StoreData&, ObjectData& o) {
    if (r.PayloadBlock && size != 0) {
      // The pointer shares ownership of the received block but points at the payload inside it, so
      // the object can hold the bytes after the request is gone.
      const ChunkBytes received({r.PayloadBlock, r.Payload.data()}, size);
      o.Data.write(offset, std::span<const ChunkBytes>(&received, 1));
    } else {
      o.Data.write(offset, r.Payload);
    }
    // Sections starting inside the written range no longer describe its bytes. Writing 50 bytes at
    // 100 drops those starting at 100 to 149; one at 150 stays.
    o.Sections.erase(o.Sections.lower_bound(offset), o.Sections.lower_bound(offset + size));
  });
  // Nothing is deduplicated in byte mode, so both counters grow by the full size.
  d.Statistics.BytesWritten += size;
  d.Statistics.DedupedBytesWritten += size;
  d.Statistics.RequestByteDataTransferred += r.PayloadSizeSent;
  d.Statistics.WriteBytesTransmitted += r.PayloadSizeSent;
  return Reply{};
}

// Up to `wanted` bytes at offset: the partial flag says fewer came back.
Reply readBytes(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const uint64_t offset = in.u64();
  const uint32_t wanted = in.u32();
  if (auto bad = malformed(in, "read bytes request")) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (d.Mode != DataMode::ReadBytes) return refuse(kStatusNotInReadMode, "not reading bytes");
  if (wanted > d.BufferSize) return refuse(kStatusInvalidBufferSize, "read above the agreed buffer size");
  Reply reply;
  uint64_t size = 0;
  server.dataModel().withObject(d.Store, d.ObjectId, [&](StoreData&, ObjectData& o) {
    size = o.Data.size();
    // The object's bytes as they lie, without a buffer built per read; holes
    // are made as zeros.
    if (auto slices = o.Data.slices(offset, wanted))
      reply.SharedPayload = std::move(*slices);
    else
      reply.Payload = o.Data.read(offset, wanted);
  });
  // The size is known only after the visit, so the read comes first and its reply is discarded on
  // refusal. For a 100-byte object, reading 0 bytes at 100 answers empty, 1 byte at 100 is
  // refused, and 20 bytes at 90 give 10 with the partial flag set.
  if (offset > size || (offset == size && wanted > 0))
    return refuse(kStatusPastExtent, "read at " + std::to_string(offset) + " past the object's end");
  const uint32_t read = uint32_t(reply.payloadSize());
  d.Statistics.BytesRead += read;
  d.Statistics.ResponseByteDataTransferred += read;
  WireWriter(reply.Records).boolean(read < wanted).u32(read);
  reply.Marks.Boolean = 0;
  // The flag takes byte 0 of the records, so the size field begins at offset 1.
  reply.Marks.DataSize = U32Mark{1, read + 1};
  return reply;
}

// ---- overlapped extent reads ----

Reply seekToReadOverlapped(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const bool lowBandwidth = in.boolean();
  reserved(in);
  const uint32_t buffer = in.u32(), inFlight = in.u32();
  if (auto bad = malformed(in, "seek to read overlapped extents request")) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  const ServerCapabilities caps = server.config().Properties.Capabilities;
  // The bandwidth flag selects only the ceiling for the buffer; the number of reads in flight has
  // the same ceiling either way.
  const auto agreedBuffer =
      agree(buffer, lowBandwidth ? caps.MaximumLowBandwidthOverlappedReadRequestsInFlightBufferSize
                                 : caps.MaximumHighBandwidthOverlappedReadRequestsInFlightBufferSize);
  const auto agreedInFlight = agree(inFlight, caps.MaximumOverlappedReadRequestsInFlight);
  if (!agreedBuffer || !agreedInFlight) return refuse(kStatusInvalidBufferSize, "a requested size of 0");
  d.Mode = DataMode::ReadOverlapped;
  d.BufferSize = *agreedBuffer;
  d.ReadsInFlight = *agreedInFlight;
  Reply reply;
  WireWriter(reply.Records).u32(*agreedBuffer).u32(*agreedInFlight);
  return reply;
}

// One extent of an object of the job's store; a read that cannot be served
// in full answers with a soft error beside the bytes it has.
Reply readOverlapped(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  in.size(kObjectKeyExtentSize, "object key extent");
  const std::string key = in.string();
  in.size(kExtentSize, "extent");
  const uint64_t offset = in.u64(), size = in.u64();
  const uint32_t slot = in.u32();
  if (auto bad = malformed(in, "read overlapped extent request")) return *bad;
  if (slot >= kOverlappedSlots) return refuse(kStatusMalformedRequest, "slot " + std::to_string(slot));
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (d.Mode != DataMode::ReadOverlapped) return refuse(kStatusNotInOverlappedReadMode, "not reading overlapped");
  // With 8 reads agreed, another is taken while at most 7 are unanswered. The count is kept on the
  // connection's session, not in the job's DataSession.
  if (r.session.UnansweredReads >= d.ReadsInFlight)
    return refuse(kStatusTransactionInconsistency, "overlapped read beyond the " + std::to_string(d.ReadsInFlight) +
                                                       " agreed in flight");
  // From here on a failure goes into this code and a normal reply is still sent, with the slot in
  // it, so the client can tell which of its reads went wrong.
  uint16_t soft = 0;
  Reply reply;
  // A blank key names the job's own object.
  const auto object = server.model().object(d.Store, key.empty() ? d.Object : key);
  if (!object) {
    soft = kStatusObjectNotFound;
  } else if (size > d.BufferSize) {
    // The size arrives as 64 bits, so it is held to the buffer size before any bytes are gathered.
    soft = kStatusInvalidBufferSize;
  } else {
    uint64_t dataSize = 0;
    server.dataModel().withObject(d.Store, object->Id, [&](StoreData&, ObjectData& o) {
      dataSize = o.Data.size();
      // The object's bytes as they lie; holes are made as zeros.
      if (auto slices = o.Data.slices(offset, size))
        reply.SharedPayload = std::move(*slices);
      else
        reply.Payload = o.Data.read(offset, size);
    });
    // As a byte read: nothing at or past the end, short across it.
    if (size > 0 && offset >= dataSize) {
      // For a 100-byte object, 20 bytes at 100 end here with no data, while 20 bytes at 90 bring
      // 10 and the partial code. A read of size 0 gets neither code, even past the end.
      soft = kStatusPastExtent;
    } else if (reply.payloadSize() < size) {
      soft = kStatusPartialData;
    }
  }
  const size_t read = reply.payloadSize();
  d.Statistics.BytesRead += read;
  d.Statistics.OverlappedBytesRead += read;
  d.Statistics.ResponseByteDataTransferred += read;
  WireWriter(reply.Records).u32(slot).u16(soft).u32(uint32_t(read));
  // CountAboveArray spoils the slot: 65, past any slot a client holds.
  reply.Marks.Count = U32Mark{0, kOverlappedSlots + 1};
  // The size field follows 4 bytes of slot and 2 of soft error, hence offset 6.
  reply.Marks.DataSize = U32Mark{6, uint32_t(read + 1)};
  return reply;
}

}  // namespace

// Splits a store payload into records while it is still arriving and has the raw chunks hashed in
// the background, so that storeSection finds the digests ready. The span has to start at the
// payload's first byte on each call; next_ remembers the first record not yet complete. Pointers
// to records are held while more are appended, so the container must not move its elements as it
// grows.
void StorePayloadWatch::received(std::span<const uint8_t> received, BackgroundWork& work) {
  std::vector<PreparedChunks::Record*> raw;
  while (received.size() >= next_ + kChunkHeaderSize) {
    const uint8_t* header = received.data() + next_;
    PreparedChunks::Record c;
    c.At = next_ + kChunkHeaderSize;
    // The length is big-endian and follows the 20 bytes of the hash: 0x10 and 0x00 make 4096. The
    // algorithm byte comes after it, in the same layout that storeSection reads.
    c.Size = uint32_t(header[20] << 8 | header[21]);
    c.Raw = header[22] == kAlgoRaw;
    // The chunk's bytes are not all here yet. next_ stays where it is, so the next call reads this
    // header again.
    if (received.size() - c.At < c.Size) break;
    into_.Records.push_back(c);
    if (c.Raw) raw.push_back(&into_.Records.back());
    next_ = c.At + c.Size;
  }
  const uint8_t* payload = received.data();
  // The count is taken first, because the order in which arguments are evaluated is unspecified
  // and raw could already be moved from in the call below.
  const size_t count = raw.size();
  // The task keeps a bare pointer to the payload, so those bytes must stay in place until the work
  // is done. Each index writes the hash of a different record.
  work.post(count, [raw = std::move(raw), payload](size_t i) {
    PreparedChunks::Record& c = *raw[i];
    c.Hash = sha1(std::span<const uint8_t>(payload + c.At, c.Size));
  });
}

// Settles the four sizes of a section mode against the server's ceilings and stores them in the
// session. They are stored together or not at all, so one bad value leaves the former agreement
// whole.
std::optional<Reply> data::agreeSections(TestServer& server, DataSession& d, bool raw, uint32_t section,
                                         uint32_t manifest, uint32_t chunkData, uint16_t overlapping) {
  const ServerCapabilities caps = server.config().Properties.Capabilities;
  // Only the section size has a ceiling that depends on raw mode; the other three use the same
  // ones in both modes.
  const auto agreedSection = agree(section, raw ? caps.MaximumRawReadWriteNominalSectionSize
                                                : caps.MaximumLowBandwidthDataBufferSize);
  const auto agreedManifest = agree(manifest, caps.MaximumLowBandwidthDataBufferSize);
  const auto agreedChunkData = agree(chunkData, caps.MaximumLowBandwidthDataBufferSize);
  const auto agreedOverlapping = agree(overlapping, caps.MaximumRawReadWriteOverlappingSections);
  if (!agreedSection || !agreedManifest || !agreedChunkData || !agreedOverlapping)
    return refuse(kStatusInvalidBufferSize, "a requested section size, buffer size or overlap of 0");
  d.SectionSize = *agreedSection;
  d.ManifestSize = *agreedManifest;
  d.ChunkDataSize = *agreedChunkData;
  d.OverlappingTransactions = uint16_t(*agreedOverlapping);
  d.RawSections = raw;
  return std::nullopt;
}

// Logout exists in each version. Other opcodes form one unbroken range whose end grows with the
// version: opcode 61 is unknown to version 5, which ends at 60, but known to version 6, which ends
// at 68.
bool dataOpcodeExists(uint8_t opcode, uint8_t version) {
  if (opcode == kOpLogout) return true;
  const uint8_t last = version <= 4 ? 53 : version == 5 ? 60 : version == 6 ? 68 : version <= 9 ? 76 : version <= 11 ? 78 : 80;
  return opcode >= kOpDataGetServerProperties && opcode <= last;
}

bool dataOpcodeCarriesTransactionId(uint8_t opcode) {
  return opcode == 44 || opcode == 45 || opcode == 55 || opcode == 56 || opcode == 65 || opcode == 66;
}

bool dataRequestCarriesPayload(uint8_t opcode) {
  return opcode == kOpMatchSection || opcode == kOpStoreSection || opcode == kOpWriteBytes ||
         opcode == kOpGetSectionChunks || opcode == kOpTeamedBidSection || opcode == kOpScratchPadWrite;
}

// Registers the handlers above under their opcodes with the same settings, then lets the read,
// clone, teamed and scratch-pad groups add their own.
void installDataHandlers(TestServer& server) {
  const struct {
    uint8_t opcode;
    Handler handler;
  } table[] = {
      {kOpStartObjectDataJob, startObjectDataJob}, {kOpFinishObjectDataJob, finishObjectDataJob},
      {kOpObjectFlush, objectFlush},               {kOpSeekToWriteSections, seekToWriteSections},
      {kOpMatchSection, matchSection},             {kOpStoreSection, storeSection},
      {kOpSeekToWriteBytes, seekToWriteBytes},     {kOpSeekToReadBytes, seekToReadBytes},
      {kOpWriteBytes, writeBytes},                 {kOpReadBytes, readBytes},
      {kOpSeekToReadOverlapped, seekToReadOverlapped}, {kOpReadOverlapped, readOverlapped},
  };
  for (const auto& e : table) server.setHandler(e.opcode, e.handler, true, kTypeData);
  installDataReadHandlers(server);
  installCloneHandlers(server);
  installTeamedDataHandlers(server);
  installScratchPadHandlers(server);
}

}  // namespace lodestar_test
