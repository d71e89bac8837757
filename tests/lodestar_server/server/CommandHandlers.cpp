/*
 * Answers requests about server properties and objects from the server's configuration and
 * in-memory model. A handler reads its records in wire order, with fields that depend on the
 * session's version, and passes the reader to malformed before it acts on them. It then checks
 * limits, calls the model or the configuration, and builds a reply whose marks record the
 * positions of fields that a fault can alter. Status codes from the model go back as they are,
 * without a body. installCommandHandlers ties the handlers to their opcodes and calls the install
 * functions of the other command groups.
 */
#include "CommandHandlers.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>

#include "DataHandlers.h"
#include "TestServer.h"

namespace lodestar_test {

int64_t serverClock(const ServerConfig& cfg) { return int64_t(std::time(nullptr)) + cfg.ClockOffsetSeconds; }

std::optional<std::string> stampHolds(const StoredObject& object, int64_t now) {
  const uint64_t until = immutableUntil(object.Tags);
  // An until of 0 means no stamp, and a stamp ends at its own second: until 100 holds at 99 but
  // not at 100. The now >= 0 test matters because the configured offset can push the clock below
  // zero; cast to unsigned, such a time would be huge and make the stamp look expired.
  if (until == 0 || (now >= 0 && until <= uint64_t(now))) return std::nullopt;
  return "object " + object.Key + " is immutable until " + std::to_string(until);
}

// Call this after the last field has been read: bytes still unread count as an error. Handlers
// read all their fields first and test the reader once here, so values must not be used before
// this returns nullopt.
std::optional<Reply> malformed(const WireReader& in, const std::string& what) {
  if (!in.ok()) return refuse(kStatusMalformedRequest, what + ": " + in.error());
  if (in.remaining() != 0)
    return refuse(kStatusMalformedRequest, what + ": " + std::to_string(in.remaining()) + " bytes after the records");
  return std::nullopt;
}

void writeListHead(Reply& reply, const ListHandle& next, bool partial, size_t count, uint32_t arraySize,
                   uint8_t version) {
  Bytes& out = reply.Records;
  WireWriter w(out);
  // Positions are taken from out.size() as the fields are written, because the list handle's size
  // depends on the version and the fields after it move with it.
  const size_t start = out.size();
  w.u32(listHandleSize(version));
  writeListHandle(out, next, version);
  reply.Marks.NestedSize = U32Mark{start, listHandleSize(version) + 1};
  reply.Marks.Boolean = out.size();
  w.boolean(partial);
  reply.Marks.Reserved = out.size();
  w.u8(0);
  // The marked value is one more than the client's array can hold, not one more than the count
  // written here.
  reply.Marks.Count = U32Mark{out.size(), arraySize + 1};
  w.u32(uint32_t(count));
}

namespace {

constexpr size_t kHookCount = 15;
constexpr size_t kHookDigits = 16;

std::string hex64(uint64_t v) {
  // Sixteen digits and the terminating zero take 17 of the 20 characters.
  char text[20];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

// ---- server properties ----

Reply getServerProperties(const Request& r, TestServer& server) {
  // SoftwareVersion and hooks always; the connected address and port from 6;
  // the member bit mask from 9. Nothing may follow.
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  const std::string software = in.string();
  const std::string hooks = in.string();
  std::string address;
  uint16_t port = 0;
  uint64_t mask = 0;
  if (v >= 6) {
    address = in.string();
    port = in.u16();
  }
  // Below version 9 the mask stays 0 and so passes the member check further down.
  if (v >= 9) mask = in.u64();
  if (auto bad = malformed(in, "server properties request")) return *bad;
  // Runs after malformed, so the string is known to have been read whole.
  if (!validHooksString(hooks)) return refuse(kStatusMalformedRequest, "hooks string \"" + hooks + "\"");
  // Guarded by the version, since for older clients address and port were not read and would not
  // match the session's local end.
  if (v >= 6 && (address != r.session.Local.Address || port != r.session.Local.Port))
    return refuse(kStatusMalformedRequest, "connected address " + address + ":" + std::to_string(port) +
                                               ", the client connected to " + r.session.Local.Address + ":" +
                                               std::to_string(r.session.Local.Port));
  // The read at open carries no members; later reads the caller's mask. A
  // data session never names members.
  if ((r.session.Type == kTypeData || !r.session.PropertiesRead) && mask != 0)
    return refuse(kStatusMalformedRequest, "member bit mask " + hex64(mask) +
                                               (r.session.Type == kTypeData ? " on a data session" : " on the read at open"));
  // The read at open names the client's own build; later reads carry what
  // their caller passes.
  if (!r.session.PropertiesRead && software != kClientSoftwareVersion)
    return refuse(kStatusMalformedRequest, "software version \"" + software + "\" on the read at open");

  const ServerConfig cfg = server.config();
  // A copy is adjusted, so the stored configuration keeps its own values. Secure mode support
  // follows from whether a key length is configured, and the store count from the model at this
  // moment.
  ServerProperties props = cfg.Properties;
  props.Capabilities.SupportSecureSessionMode = cfg.Secure.KeyLength != 0;
  props.NumObjectStores = server.model().storeKeys().size();
  Reply reply;
  WireWriter(reply.Records).u32(serverPropertiesSize(v));
  writeServerProperties(reply.Records, props, v, serverClock(cfg));
  reply.Marks.NestedSize = U32Mark{0, serverPropertiesSize(v) + 1};
  // The 4 skips the u32 size written in front of the properties record.
  reply.Marks.Boolean = 4 + serverPropertiesObjectLockOffset(v);
  return reply;
}

// Replaces both policies and both session limits together. Permission is checked before the
// values, and the configuration is touched only after the last check, so a refused request changes
// none of the four.
Reply setServerProperties(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  in.size(blackoutPolicySize(v), "blackout policy");
  const BlackoutPolicy blackout = readBlackoutPolicy(in, v);
  in.size(kThrottlePolicyRecordSize, "throttle policy");
  const ThrottlePolicy throttle = readThrottlePolicy(in);
  const uint64_t originLimit = in.u64(), dataLimit = in.u64();
  if (auto bad = malformed(in, "set server properties request")) return *bad;

  const ServerProperties props = server.config().Properties;
  if (!props.CanClientSetServerProperties)
    return refuse(kStatusPermissionDenied, "clients may not set the server properties");
  if (!windowTimesValid(blackout)) return refuse(kStatusInvalidBlackoutPolicy, "blackout window time out of range");
  if (!windowTimesValid(throttle)) return refuse(kStatusInvalidThrottlePolicy, "throttle window time out of range");
  // A limit equal to the capability is accepted, and so is 0; only a higher one is refused.
  if (originLimit > props.Capabilities.MaximumOriginCopySessions)
    return refuse(kStatusInvalidOriginCopySessionsLimit, "origin copy sessions limit " + std::to_string(originLimit));
  if (dataLimit > props.Capabilities.MaximumDataSessions)
    return refuse(kStatusInvalidDataSessionsLimit, "data sessions limit " + std::to_string(dataLimit));
  server.configure([&](ServerConfig& c) {
    c.Properties.CopyJobBlackoutPolicy = blackout;
    c.Properties.CopyJobThrottlePolicy = throttle;
    c.Properties.OriginCopySessionsLimit = originLimit;
    c.Properties.DataSessionsLimit = dataLimit;
  });
  return Reply{};
}

// ---- objects ----

// The team member change byte and, from version 6, the object's teaming
// record in front of it.
struct TeamingPart {
  ObjectTeaming Teaming;
  uint8_t Change = 0;
};
TeamingPart readTeamingPart(WireReader& in, uint8_t version) {
  TeamingPart t;
  // Older versions carry neither the record nor the change byte, so nothing is read. The default
  // change of 0 passes the range checks and matches neither expand (4) nor contract (5).
  if (version < 6) return t;
  in.size(kObjectTeamingRecordSize, "object teaming");
  t.Teaming = readObjectTeaming(in);
  t.Change = in.u8();
  return t;
}

// The reply of create, modify and delete: from version 6 the object's
// teaming record as the server holds it, nothing before.
Reply teamingReply(const ObjectTeaming& t, uint8_t version) {
  Reply reply;
  if (version < 6) return reply;
  WireWriter(reply.Records).u32(kObjectTeamingRecordSize);
  writeObjectTeaming(reply.Records, t);
  reply.Marks.NestedSize = U32Mark{0, kObjectTeamingRecordSize + 1};
  return reply;
}

// Shared by create and modify; delete carries no meta and checks the change byte itself. Meta of
// exactly the maximum size passes, as do change values 0 to 5.
std::optional<Reply> checkMetaAndChange(size_t metaSize, uint8_t change, const ServerCapabilities& caps) {
  if (metaSize > caps.MaximumMetadataSizePerObject)
    return refuse(kStatusInvalidMeta, "meta of " + std::to_string(metaSize) + " bytes, at most " +
                                          std::to_string(caps.MaximumMetadataSizePerObject));
  if (change > kLastTeamMemberChange)
    return refuse(kStatusInvalidObjectTeaming, "team member change " + std::to_string(change));
  return std::nullopt;
}

// Builds the object from the request and hands it to the model, which reports the new id. That id
// is needed afterwards to give an expansion copy its size in the data model.
Reply createObject(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  const std::string store = in.string();
  StoredObject o;
  o.Key = in.string();
  in.size(kStorageModeRecordSize, "storage mode");
  o.Mode = readStorageMode(in);
  o.Tags = in.string(kTagListCapacity);
  const auto meta = in.bytes(in.u32());
  const TeamingPart teaming = readTeamingPart(in, v);
  // A copy made by a teamed expansion: the size of the object it copies.
  const uint64_t expansionSize = v >= 6 ? in.u64() : 0;
  if (auto bad = malformed(in, "create object request")) return *bad;

  const ServerCapabilities caps = server.config().Properties.Capabilities;
  if (auto bad = checkMetaAndChange(meta.size(), teaming.Change, caps)) return *bad;
  // A status fault here is the server refusing the create: no object is made.
  if (auto* refused = has(r.Faults, FaultKind::Status)) return Reply{uint16_t(refused->Value), {}, {}, {}};
  const bool fixedBlock = o.Mode.DedupeMode == 2;
  // Modes 0 to 2 are accepted. The block size counts only for mode 2, where it must lie between 1
  // and the server's maximum; for modes 0 and 1 it is not looked at.
  if (o.Mode.DedupeMode > 2 ||
      (fixedBlock && (o.Mode.FixedBlockSizeUsed == 0 || o.Mode.FixedBlockSizeUsed > caps.MaximumFixedChunkSize)))
    return refuse(kStatusInvalidStorageMode, "storage mode " + std::to_string(o.Mode.DedupeMode) + " with block size " +
                                                 std::to_string(o.Mode.FixedBlockSizeUsed));
  o.Meta.assign(meta.begin(), meta.end());
  o.Teaming = teaming.Teaming;
  o.CreatedBy.Vendor = r.ClientCredentials.Vendor;
  o.CreatedBy.ProductVersion = r.ClientCredentials.ProductVersion;
  o.CreatedBy.Identifier = r.ClientCredentials.Identifier;
  // Stays 0 for an ordinary create, and for sessions below version 6, which do not send this
  // field.
  o.DataSize = expansionSize;
  uint64_t id = 0;
  if (uint16_t st = server.model().createObject(store, o, &id)) return Reply{st, {}, {}, {}};
  // The copy's bytes come later from the team; until then the object reads
  // as a hole of its size.
  if (expansionSize)
    server.dataModel().withObject(store, id, [&](StoreData&, ObjectData& d) { d.Data.punch(0, expansionSize); });
  return teamingReply(o.Teaming, v);
}

// Replaces tags and meta as a whole: what the client leaves out is not kept from before. The
// object's version goes up by one on each successful change, even if the new values equal the old.
Reply modifyObjectMeta(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  const std::string store = in.string(), key = in.string();
  const std::string tags = in.string(kTagListCapacity);
  const auto meta = in.bytes(in.u32());
  const TeamingPart teaming = readTeamingPart(in, v);
  if (auto bad = malformed(in, "modify object meta request")) return *bad;
  if (auto bad = checkMetaAndChange(meta.size(), teaming.Change, server.config().Properties.Capabilities)) return *bad;
  // A status fault here is the server refusing the change (a store that
  // cannot lock objects answers "not supported"): the object stays as it was.
  if (auto* refused = has(r.Faults, FaultKind::Status)) return Reply{uint16_t(refused->Value), {}, {}, {}};

  // Filled inside the update, so the reply shows the teaming record as this change left it. If the
  // update fails it is still the default, which is why st is tested before it is used.
  ObjectTeaming held;
  const uint16_t st = server.model().updateObject(store, key, [&](StoredObject& o) {
    o.Tags = tags;
    o.Meta.assign(meta.begin(), meta.end());
    o.MetaModified = utcDate(std::time(nullptr));
    ++o.Version;
    // An expansion or contraction hands every member the object's new
    // teamed identity; other changes move the meta pair only.
    if (teaming.Change == kTeamMemberExpand || teaming.Change == kTeamMemberContract) {
      o.Teaming = teaming.Teaming;
    } else if (v >= 6) {
      // Only these two fields are taken from the request; the rest of the held teaming record
      // stays. Below version 6 neither branch runs, because the request had no teaming record and
      // copying the default would wipe the stored one.
      o.Teaming.MetaLastModifiedUUID = teaming.Teaming.MetaLastModifiedUUID;
      o.Teaming.MetaLastModifiedTeamMemberBitMask = teaming.Teaming.MetaLastModifiedTeamMemberBitMask;
    }
    held = o.Teaming;
  });
  if (st) return Reply{st, {}, {}, {}};
  return teamingReply(held, v);
}

// Deletes through the model with a callback that can veto, so the immutability check sees the very
// object about to go. The removed object is handed back because the reply needs its teaming record
// after the store no longer has it.
Reply deleteObject(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  const std::string store = in.string(), key = in.string();
  const TeamingPart teaming = readTeamingPart(in, v);
  if (auto bad = malformed(in, "delete object request")) return *bad;
  if (teaming.Change > kLastTeamMemberChange)
    return refuse(kStatusInvalidObjectTeaming, "team member change " + std::to_string(teaming.Change));
  StoredObject removed;
  std::optional<std::string> locked;
  const int64_t now = serverClock(server.config());
  // The callback stores the reason in locked besides returning a status, since a status alone
  // could not carry the text.
  const uint16_t st = server.model().deleteObject(store, key, &removed, [&](const StoredObject& o) {
    locked = stampHolds(o, now);
    return locked ? kStatusObjectLockFailed : kStatusOk;
  });
  // Must come before the test of st: a veto would otherwise go out as a bare status without the
  // time the stamp ends.
  if (locked) return refuse(kStatusObjectLockFailed, "delete: " + *locked);
  if (st) return Reply{st, {}, {}, {}};
  return teamingReply(removed.Teaming, v);
}

// The store key and the object list filter that both listings start with.
ObjectListFilter readListHead(WireReader& in, uint8_t version, std::string& store) {
  // The key is returned through the parameter, as the return value is the filter. Callers go on
  // reading their own fields from the same reader, so this has to run first.
  store = in.string();
  in.size(objectListFilterSize(version), "object list filter");
  return readObjectListFilter(in, version);
}

// Lists one page of a store's objects, starting at the client's handle. The reply holds the list
// head, then the sized records, then one block with the meta of all objects, into which each
// record points by offset.
Reply listObjects(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  std::string store;
  const ObjectListFilter filter = readListHead(in, v, store);
  const bool includeMeta = in.boolean(), increasing = in.boolean();
  const uint32_t arraySize = in.u32(), metaCapacity = in.u32();
  in.size(listHandleSize(v), "list handle");
  const ListHandle from = readListHandle(in, v);
  if (auto bad = malformed(in, "list objects request")) return *bad;
  if (v < 5 && increasing) return refuse(kStatusInvalidListIncreasingOrder, "increasing order below version 5");

  // Objects are listed by id, which increases with creation, whichever order
  // was asked for, unless the handle asks for teaming-UUID order. Meta counts
  // against the capacity only when it travels.
  const ServerCapabilities caps = server.config().Properties.Capabilities;
  // The smaller of the two limits wins: an array of 1000 against a server limit of 250 gives at
  // most 250 objects.
  const size_t maxCount = std::min<uint64_t>(arraySize, caps.MaximumObjectsPerListIteration);
  // Without meta in the reply the limit is the largest size_t, so the size of stored meta cannot
  // cut a page short.
  const size_t metaLimit = includeMeta ? std::min<uint64_t>(metaCapacity, caps.MaximumMetadataSizePerListIteration)
                                       : std::numeric_limits<size_t>::max();
  ObjectPage page;
  if (uint16_t st = server.model().listObjects(store, filter, from, maxCount, metaLimit, page, increasing))
    return Reply{st, {}, {}, {}};

  Reply reply;
  writeListHead(reply, page.Next, page.Partial, page.Objects.size(), arraySize, v);
  Bytes& out = reply.Records;
  size_t metaBytes = 0;
  if (includeMeta)
    for (const StoredObject& o : page.Objects) metaBytes += o.Meta.size();
  // Room for each record with its 4-byte size, then the 4-byte meta length and the meta itself, so
  // the buffer need not grow while it is filled.
  out.reserve(out.size() + page.Objects.size() * (4 + objectRecordSize(v)) + 4 + metaBytes);
  WireWriter w(out);
  // Doubles as the next object's offset into the meta block and, after the loop, as the block's
  // length. Meta of 10, 0 and 5 bytes gives offsets 0, 10 and 10 and a length of 15.
  uint32_t metaLength = 0;
  std::optional<size_t> firstMetaOffset;
  for (const StoredObject& o : page.Objects) {
    w.u32(objectRecordSize(v));
    const size_t record = out.size();
    writeObjectRecord(out, StoreModel::toRecord(o, includeMeta ? metaLength : 0), v);
    if (includeMeta && !o.Meta.empty()) {
      // Points at the offset field of the first record that has meta, 4 bytes after the start of
      // its meta size. Records with empty meta are passed over.
      if (!firstMetaOffset) firstMetaOffset = record + objectMetaSizeOffset(v) + 4;
      metaLength += uint32_t(o.Meta.size());
    }
  }
  // The marked value is the total length, so that offset would point just past the end of the meta
  // block. No mark is set when no meta travels.
  if (firstMetaOffset) reply.Marks.MetaOffset = U32Mark{*firstMetaOffset, metaLength};
  reply.Marks.MetaLength = U32Mark{out.size(), metaCapacity + 1};
  // Written even when no meta was asked for; it is then 0 and ends the reply.
  w.u32(metaLength);
  // Must go through the objects in the same order as the loop above, or the offsets in the records
  // would point at another object's meta.
  if (includeMeta)
    for (const StoredObject& o : page.Objects) w.bytes(o.Meta);
  return reply;
}

// Takes the same store key and filter as listObjects but no handle or array size, so the count
// covers the store's matches and not one page.
Reply listObjectsCount(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  std::string store;
  const ObjectListFilter filter = readListHead(in, r.session.Version, store);
  if (auto bad = malformed(in, "list objects count request")) return *bad;
  uint64_t count = 0;
  if (uint16_t st = server.model().countObjects(store, filter, count)) return Reply{st, {}, {}, {}};
  Reply reply;
  WireWriter(reply.Records).u64(count);
  return reply;
}

}  // namespace

bool validHooksString(const std::string& hooks) {
  // Comes first because the loop below indexes the first 15 characters without further checks.
  if (hooks.size() < kHookCount) return false;
  size_t set = 0;
  for (size_t i = 0; i < kHookCount; ++i) {
    if (hooks[i] != '+' && hooks[i] != '-') return false;
    set += hooks[i] == '+';
  }
  // The number of '+' signs fixes the exact length: with two of them it is 15 + 2 * 16 = 47. This
  // also means each substr below gets a full 16 digits.
  if (hooks.size() != kHookCount + set * kHookDigits) return false;
  for (size_t at = kHookCount; at < hooks.size(); at += kHookDigits) {
    const std::string value = hooks.substr(at, kHookDigits);
    if (value.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    if (value == std::string(kHookDigits, '0')) return false;  // a '+' stands for a hook that is set
  }
  return true;
}

void installCommandHandlers(TestServer& server) {
  server.setHandler(kOpGetServerProperties, getServerProperties);
  // A data session reads the same properties under its own opcode.
  server.setHandler(kOpDataGetServerProperties, getServerProperties, true, kTypeData);
  server.setHandler(kOpSetServerProperties, setServerProperties);
  server.setHandler(kOpListObjects, listObjects);
  server.setHandler(kOpCreateObject, createObject);
  server.setHandler(kOpModifyObjectMeta, modifyObjectMeta);
  server.setHandler(kOpDeleteObject, deleteObject);
  server.setHandler(kOpListObjectsCount, listObjectsCount);
  // These register the remaining command groups: stores, permissions, teamed operations and jobs.
  installStoreHandlers(server);
  installPermissionHandlers(server);
  installTeamedHandlers(server);
  installJobHandlers(server);
}

}  // namespace lodestar_test
