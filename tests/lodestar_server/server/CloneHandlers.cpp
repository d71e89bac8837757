// Parents and clones (57 to 60, 74 to 76): a session opens other objects of
// its store as parents, builds ranges of its object out of parent ranges
// without data crossing the wire, and reads parent ranges.
#include "DataHandlerSupport.h"
#include "DataHandlers.h"

namespace lodestar_test {

namespace {

using namespace data;

// Registers a key in the session's OpenParents, where cloneExtent and readParentRange later look
// it up through openParent. The duplicate check comes before the limit check, so a key that is
// already open is reported as such even when the session has no room left.
Reply openParentObject(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  const std::string key = in.string();
  if (auto bad = malformed(in, "open parent request")) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (key == d.Object) return refuse(kStatusParentSameAsChild, "parent " + key + " is the job's object");
  if (d.OpenParents.count(key)) return refuse(kStatusParentAlreadyOpen, "parent " + key + " already open");
  const ServerConfig cfg = server.config();
  // A configured override replaces the advertised capability, so the limit enforced can differ
  // from the one in the server's properties. With a limit of 2, the third open is refused.
  const uint64_t limit =
      cfg.MaximumOpenParentsAccepted.value_or(cfg.Properties.Capabilities.MaximumOpenParentsPerCloneSession);
  if (d.OpenParents.size() >= limit)
    return refuse(kStatusMaximumOpenParents, "already " + std::to_string(limit) + " open parents");
  const auto object = server.model().object(d.Store, key);
  ObjectRecord record;
  if (object) {
    d.OpenParents[key] = object->Id;
    // As at the job's start, the record names the parent's scratch-pad partitions.
    record = StoreModel::toRecord(*object, 0);
    server.dataModel().withObject(d.Store, object->Id, [&](StoreData&, ObjectData& o) { setScratchPadMasks(o, record); });
  } else if (d.Teamed) {
    // A member answers for its own copy: one it lacks opens as a blank
    // record (ConfigState 0), so that the client learns which members hold
    // the parent. Held open under no object: it has no bytes here.
    d.OpenParents[key] = kNoParentCopy;
    record.ConfigState = 0;
  } else {
    return refuse(kStatusParentKeyNotFound, "parent " + key + " not in the store");
  }
  // A blank team member entry is counted too: closeParentObject takes off 1 for whichever entry it
  // erases, and resetJob takes off the number still open.
  server.parentsOpened(d.Store, 1);
  Reply reply;
  WireWriter(reply.Records).u32(objectRecordSize(v));
  writeObjectRecord(reply.Records, record, v);
  reply.Marks.NestedSize = U32Mark{0, objectRecordSize(v) + 1};
  return reply;
}

Reply closeParentObject(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const std::string key = in.string();
  if (auto bad = malformed(in, "close parent request")) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  // erase returns how many entries it removed. On 0 the key was not open, and the store's count of
  // open parents must stay as it is.
  if (!d.OpenParents.erase(key)) return refuse(kStatusParentNotOpen, "parent " + key + " is not open");
  server.parentsOpened(d.Store, -1);
  return Reply{};
}

// Puts the session in Clone mode and sets the child offset that the first cloneExtent must name.
// The checks all come before the truncation, so a refused seek changes neither the object nor the
// session's mode.
Reply seekToCloneExtents(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const uint64_t offset = in.u64();
  const bool truncate = in.boolean();
  reserved(in);
  const uint32_t cached = in.u32();
  if (auto bad = malformed(in, "seek to clone extents request")) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (auto locked = checkWritable(server, d)) return *locked;
  if (cached == 0) return refuse(kStatusInvalidCloneCacheSize, "a parent extent cache of 0");
  if (truncate) {
    server.dataModel().withObject(d.Store, d.ObjectId, [&](StoreData&, ObjectData& o) {
      o.Data.truncate(offset);
      // Sections are ordered by start offset. Those starting at or past the cut go with their
      // bytes, or they would describe data that is no longer there.
      o.Sections.erase(o.Sections.lower_bound(offset), o.Sections.end());
    });
  }
  d.Mode = DataMode::Clone;
  d.NextCloneOffset = offset;
  d.MaximumCachedParentExtents = cached;
  return Reply{};
}

// Clones parent ranges one after the other into the child range. A parent
// that is not open, starts past its end or runs short stops the clone: the
// reply names it with what was cloned before it.
Reply cloneExtent(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const uint32_t count = in.u32();
  std::vector<KeyExtent> parents;
  // The count comes from the wire, so the loop also ends at the first failed read. A huge count in
  // a short body then cannot grow the vector beyond what the body holds, plus one.
  for (uint32_t i = 0; i < count && in.ok(); ++i) parents.push_back(readKeyExtent(in));
  in.size(kExtentSize, "child extent");
  const uint64_t childOffset = in.u64(), childSize = in.u64();
  if (auto bad = malformed(in, "clone extent request")) return *bad;
  // Rules out wrapping in the childOffset + cloned sums below, since cloned never exceeds
  // childSize.
  if (auto bad = checkRange(childOffset, childSize)) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (d.Mode != DataMode::Clone) return refuse(kStatusNotInCloneMode, "not cloning");
  // Clones must follow one another without gaps. After a seek to 0 and a request for 100 bytes of
  // which 60 were cloned, the next request has to start at 60.
  if (childOffset != d.NextCloneOffset)
    return refuse(kStatusOffsetMismatch,
                  "child at " + std::to_string(childOffset) + ", expected " + std::to_string(d.NextCloneOffset));
  uint64_t sum = 0;
  for (const auto& p : parents) {
    // Tests the room left before adding, because a wrapped sum could happen to equal childSize and
    // pass the check below.
    if (p.Size > UINT64_MAX - sum) return refuse(kStatusExtentMismatch, "parent extents overflow");
    sum += p.Size;
  }
  if (sum != childSize)
    return refuse(kStatusExtentMismatch, "parent extents of " + std::to_string(sum) + " bytes for a child of " +
                                             std::to_string(childSize));
  bool partial = false, past = false, notOpen = false;
  // Stays default when each range is cloned whole; the reply then carries an empty key with offset
  // 0 and size 0.
  KeyExtent bad;
  uint64_t cloned = 0;
  for (const auto& p : parents) {
    const auto parentId = openParent(d, p.Key);
    if (!parentId) {
      notOpen = true;
      bad = p;
      break;
    }
    ExtentMap parent;
    // The parent's extents are copied out first, so the call that changes the child is not nested
    // in the one that reads the parent. For a team member's blank parent the map stays empty, and
    // a range with bytes in it counts as past the end.
    server.dataModel().withObject(d.Store, *parentId, [&](StoreData&, ObjectData& o) { parent = o.Data; });
    if (p.Size != 0 && p.Offset >= parent.size()) {
      past = true;
      bad = p;
      break;
    }
    // The inner min keeps the subtraction from wrapping when an empty range starts beyond the end.
    // For a parent of 100 bytes and a range of 50 at 80, n is min(50, 100 - 80) = 20, which makes
    // the clone partial.
    const uint64_t n = std::min(p.Size, parent.size() - std::min(p.Offset, parent.size()));
    server.dataModel().withObject(d.Store, d.ObjectId, [&](StoreData&, ObjectData& o) {
      o.Data.copy(parent, p.Offset, n, childOffset + cloned);
      // Drops the child's sections that start inside the range just overwritten; with n at 0 both
      // bounds are equal and nothing goes.
      o.Sections.erase(o.Sections.lower_bound(childOffset + cloned), o.Sections.lower_bound(childOffset + cloned + n));
      o.BytesClonedIn += n;
    });
    cloned += n;
    if (n < p.Size) {
      partial = true;
      bad = p;
      break;
    }
  }
  // Advances by what was really cloned, also after a stop, so the client can carry on from there.
  // The fault below inflates only the answered count, not this offset.
  d.NextCloneOffset += cloned;
  d.Statistics.BytesCloned += cloned;
  Reply reply;
  uint64_t answered = cloned;
  if (const Fault* more = has(r.Faults, FaultKind::CloneMore)) answered += more->Value ? more->Value : 1;
  // Three flags at 0 to 2, the reserved byte at 3 and the u64 count at 4 to 11 put the key
  // extent's size at 12, which is where the marks below point.
  WireWriter(reply.Records).boolean(partial).boolean(past).boolean(notOpen).u8(0).u64(answered);
  writeKeyExtent(reply.Records, bad);
  reply.Marks.Boolean = 0;
  reply.Marks.Reserved = 3;
  reply.Marks.NestedSize = U32Mark{12, kObjectKeyExtentSize + 1};
  return reply;
}

Reply seekToReadParentExtents(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const bool lowBandwidth = in.boolean();
  reserved(in);
  const uint32_t requested = in.u32();
  if (auto bad = malformed(in, "seek to read parent extents request")) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  const ServerCapabilities caps = server.config().Properties.Capabilities;
  const auto agreed = agree(requested, lowBandwidth ? caps.MaximumLowBandwidthDataBufferSize
                                                    : caps.MaximumHighBandwidthDataBufferSize);
  if (!agreed) return refuse(kStatusInvalidBufferSize, "a requested buffer size of 0");
  // Mode and buffer size change only once a size is agreed, so a refused seek leaves the previous
  // mode in force.
  d.Mode = DataMode::ReadParent;
  d.BufferSize = *agreed;
  Reply reply;
  WireWriter(reply.Records).u32(*agreed);
  return reply;
}

// The bytes of an open parent's range that exist, as the reply's payload: as
// slices of the object's bytes where they lie (no buffer built per read), made
// as one buffer where a hole lies within them. A range that starts past the
// parent's end is refused.
std::optional<Reply> readParentRange(const Request& r, TestServer& server, const char* what, Reply& out,
                                     KeyExtent& extent) {
  WireReader in(r.Body, r.RecordsOffset);
  extent = readKeyExtent(in);
  if (auto bad = malformed(in, what)) return *bad;
  DataSession& d = session(r);
  if (auto no = needJob(d)) return *no;
  if (d.Mode != DataMode::ReadParent) return refuse(kStatusNotInReadParentMode, "not reading parents");
  const auto parentId = openParent(d, extent.Key);
  if (!parentId) return refuse(kStatusParentNotOpen, "parent " + extent.Key + " is not open");
  if (extent.Size > d.BufferSize) return refuse(kStatusInvalidBufferSize, "parent read above the agreed buffer size");
  // Leaves the payload empty and skips the past-end check, so the callers answer a partial result
  // of 0 bytes for a non-empty range instead of a refusal.
  if (*parentId == kNoParentCopy) return std::nullopt;  // nothing here to read or skip
  uint64_t size = 0;
  server.dataModel().withObject(d.Store, *parentId, [&](StoreData&, ObjectData& o) {
    // Taken in the same call as the bytes, so the end check below judges the object as it was when
    // read.
    size = o.Data.size();
    if (auto slices = o.Data.slices(extent.Offset, extent.Size))
      out.SharedPayload = std::move(*slices);
    else
      out.Payload = o.Data.read(extent.Offset, extent.Size);
  });
  // For a parent of 100 bytes, an empty range at 100 passes, while one byte at 100 or an empty
  // range at 101 is refused. Bytes already placed in out do not matter then, as the callers return
  // the refusal instead.
  if (extent.Offset > size || (extent.Offset == size && extent.Size > 0))
    return refuse(kStatusPastExtent, "parent read at " + std::to_string(extent.Offset) + " past its end");
  return std::nullopt;
}

Reply readParentExtentBytes(const Request& r, TestServer& server) {
  Reply reply;
  KeyExtent extent;
  if (auto refused = readParentRange(r, server, "read parent extent bytes request", reply, extent)) return *refused;
  const uint32_t read = uint32_t(reply.payloadSize());
  DataSession& d = session(r);
  d.Statistics.ParentBytesRead += read;
  d.Statistics.ResponseByteDataTransferred += read;
  // A short read is flagged, not refused: 50 bytes asked at 80 of a 100-byte parent answer true
  // and 20.
  WireWriter(reply.Records).boolean(read < extent.Size).u8(0).u32(read);
  reply.Marks.Boolean = 0;
  reply.Marks.Reserved = 1;
  reply.Marks.DataSize = U32Mark{2, read + 1};
  return reply;
}

// Makes the same checks as a read and finds how many bytes exist, but sends only the partial flag.
// The payload is dropped with range, the read statistics stay untouched, and no position moves,
// since each request names its own offset.
Reply skipParentExtentBytes(const Request& r, TestServer& server) {
  Reply range;
  KeyExtent extent;
  if (auto refused = readParentRange(r, server, "skip parent extent bytes request", range, extent)) return *refused;
  Reply reply;
  WireWriter(reply.Records).boolean(range.payloadSize() < extent.Size).u8(0);
  reply.Marks.Boolean = 0;
  reply.Marks.Reserved = 1;
  return reply;
}

}  // namespace

void installCloneHandlers(TestServer& server) {
  const struct {
    uint8_t opcode;
    Handler handler;
  } table[] = {
      {kOpOpenParent, openParentObject},
      {kOpCloseParent, closeParentObject},
      {kOpSeekToCloneExtents, seekToCloneExtents},
      {kOpCloneExtent, cloneExtent},
      {kOpSeekToReadParentExtents, seekToReadParentExtents},
      {kOpReadParentExtentBytes, readParentExtentBytes},
      {kOpSkipParentExtentBytes, skipParentExtentBytes},
  };
  for (const auto& e : table) server.setHandler(e.opcode, e.handler, true, kTypeData);
}

}  // namespace lodestar_test
