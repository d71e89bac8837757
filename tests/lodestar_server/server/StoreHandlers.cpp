// Object store operations on the model: list (with the per-store properties
// from version 12), create, modify and delete, each of the last three
// answering with the store's teaming record from version 6.
#include <algorithm>
#include <string>

#include "CommandHandlers.h"

namespace lodestar_test {

namespace {

constexpr uint32_t kStoreListFilterRecordSize = 261;
// These two values make a modify replace the store's whole teaming record; with another accepted
// value only its last-modified fields change.
constexpr uint8_t kTeamMemberChangeExpand = 4, kTeamMemberChangeContract = 5;

// The policies that create and modify share: write, quota and job retention.
void readPolicies(WireReader& in, StoreSettings& s) {
  // The reader moves forward field by field, so these calls must stay in wire order. Errors are
  // not tested here: the handlers read the whole request first and then ask malformed once.
  in.size(kWritePolicyRecordSize, "write policy");
  s.BandwidthMode = in.u8();
  in.size(kQuotaPolicyRecordSize, "quota policy");
  s.UserDataSizeLimit = in.u64();
  s.DedupedDataSizeOnDiskLimit = in.u64();
  in.size(kJobRetentionPolicyRecordSize, "job retention policy");
  s.DataJobRetentionDays = in.u64();
  s.OriginCopyJobRetentionDays = in.u64();
  s.DestinationCopyJobRetentionDays = in.u64();
}

TeamingPolicy readTeamingPolicyPart(WireReader& in) {
  in.size(kTeamingPolicyRecordSize, "teaming policy");
  return readTeamingPolicy(in);
}

// The store teaming record and the team member change byte behind it.
struct StoreTeamingPart {
  ObjectStoreTeaming Teaming;
  uint8_t Change = 0;
};
StoreTeamingPart readStoreTeamingPart(WireReader& in, uint8_t version) {
  StoreTeamingPart t;
  if (version < 6) return t;
  in.size(kObjectStoreTeamingRecordSize, "object store teaming");
  t.Teaming = readObjectStoreTeaming(in);
  t.Change = in.u8();
  return t;
}

std::optional<Reply> checkSettings(const StoreSettings& s, uint8_t change) {
  if (s.BandwidthMode > kMaxBandwidthMode)
    return refuse(kStatusInvalidWritePolicy, "write bandwidth mode " + std::to_string(s.BandwidthMode));
  if (s.Teaming.NumTeamMembers > s.Teaming.TeamMembers.size())
    return refuse(kStatusInvalidTeamingPolicy, std::to_string(s.Teaming.NumTeamMembers) + " team members");
  if (change > kLastTeamMemberChange)
    return refuse(kStatusInvalidStoreTeaming, "team member change " + std::to_string(change));
  return std::nullopt;
}

// Zero and the odd counts up to 7 pass, so 2 or 9 is refused. Modify runs this check for every
// version; below version 7 it sees the default in StoreSettings, so that default has to stay an
// accepted count.
bool validSecureEraseCount(uint16_t count) {
  return count == 0 || count == 1 || count == 3 || count == 5 || count == 7;
}

// From version 6 the store's teaming record as the server holds it.
Reply storeTeamingReply(uint16_t status, const ObjectStoreTeaming& t, uint8_t version) {
  Reply reply;
  reply.Status = status;
  // A failed operation or a client below version 6 gets the status alone, so callers may pass an
  // unfilled teaming record along with a failure status.
  if (status != kStatusOk || version < 6) return reply;
  WireWriter(reply.Records).u32(kObjectStoreTeamingRecordSize);
  writeObjectStoreTeaming(reply.Records, t);
  // The mark holds offset 0, where the size word was just written in Records, and a value one
  // above that size.
  reply.Marks.NestedSize = U32Mark{0, kObjectStoreTeamingRecordSize + 1};
  return reply;
}

Reply listObjectStores(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  in.size(kStoreListFilterRecordSize, "store list filter");
  const KeyFilter filter = readKeyFilter(in);
  const uint32_t arraySize = in.u32();
  in.size(listHandleSize(v), "list handle");
  const ListHandle from = readListHandle(in, v);
  if (auto bad = malformed(in, "list object stores request")) return *bad;

  const ServerCapabilities caps = server.config().Properties.Capabilities;
  StorePage page;
  // The page is bounded by both the client's array and the server's capability: an array of 500
  // with a capability of 100 asks for at most 100 stores.
  const size_t maxCount = std::min<uint64_t>(arraySize, caps.MaximumObjectStoresPerListIteration);
  if (uint16_t st = server.model().listStores(filter, from, maxCount, page)) return Reply{st, {}, {}, {}};

  Reply reply;
  // The head must go in first, since the entries below are appended behind it in the same buffer.
  // The writer w and the record functions share that buffer too, so the order of calls is the wire
  // order.
  writeListHead(reply, page.Next, page.Partial, page.Stores.size(), arraySize, v);
  Bytes& out = reply.Records;
  WireWriter w(out);
  for (const StoreEntry& e : page.Stores) {
    w.u32(objectStoreRecordSize(v));
    writeObjectStoreRecord(out, e.Record, v);
    if (v >= 12) {
      w.u32(kStorePropertiesRecordSize);
      writeStoreProperties(out, e.Properties);
    }
  }
  return reply;
}

Reply createObjectStore(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  const std::string key = in.string(), description = in.string();
  StoreSettings s;
  readPolicies(in, s);
  // A version 5 client sends the encryption policy but no teaming policy; a version 6 client sends
  // both. Reading a part the client did not send would shift the reads after it.
  if (v >= 5) {
    in.size(kStorageEncryptionPolicyRecordSize, "storage encryption policy");
    s.IsStoreEncrypted = in.boolean();
  }
  if (v >= 6) s.Teaming = readTeamingPolicyPart(in);
  s.DedupeStoreName = in.string();
  const StoreTeamingPart teaming = readStoreTeamingPart(in, v);
  if (auto bad = malformed(in, "create object store request")) return *bad;
  if (!server.config().Properties.CanClientCreateObjectStores)
    return refuse(kStatusPermissionDenied, "clients may not create object stores");
  if (auto bad = checkSettings(s, teaming.Change)) return *bad;
  // A status fault here is the server refusing the creation: no store is made.
  if (auto* refused = has(r.Faults, FaultKind::Status)) return Reply{uint16_t(refused->Value), {}, {}, {}};
  // The settings take the teaming record as the client sent it, and the reply repeats it from
  // here. The change byte was only range-checked and has no effect on a create.
  s.StoreTeaming = teaming.Teaming;
  return storeTeamingReply(server.model().createStore(key, description, s), s.StoreTeaming, v);
}

Reply modifyObjectStore(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  const std::string key = in.string(), description = in.string();
  StoreSettings s;
  readPolicies(in, s);
  if (v >= 7) s.SecureEraseOverwriteCount = in.u16();
  if (v >= 6) s.Teaming = readTeamingPolicyPart(in);
  const StoreTeamingPart teaming = readStoreTeamingPart(in, v);
  if (auto bad = malformed(in, "modify object store request")) return *bad;
  if (auto bad = checkSettings(s, teaming.Change)) return *bad;
  if (!validSecureEraseCount(s.SecureEraseOverwriteCount))
    return refuse(kStatusInvalidSecureEraseCount,
                  "secure erase overwrite count " + std::to_string(s.SecureEraseOverwriteCount));

  ObjectStoreTeaming held;
  const uint16_t st = server.model().modifyStore(key, [&](StoredStore& store) {
    // The store is edited in place, so what is not assigned here, such as the dedupe store name
    // and the encryption flag, keeps its value.
    StoreSettings& have = store.Settings;
    store.Description = description;
    have.BandwidthMode = s.BandwidthMode;
    have.UserDataSizeLimit = s.UserDataSizeLimit;
    have.DedupedDataSizeOnDiskLimit = s.DedupedDataSizeOnDiskLimit;
    have.DataJobRetentionDays = s.DataJobRetentionDays;
    have.OriginCopyJobRetentionDays = s.OriginCopyJobRetentionDays;
    have.DestinationCopyJobRetentionDays = s.DestinationCopyJobRetentionDays;
    // An older client did not send the count, and s then holds only a default, which would
    // overwrite the stored count without this test. The teaming block below is guarded for the
    // same reason.
    if (v >= 7) have.SecureEraseOverwriteCount = s.SecureEraseOverwriteCount;
    if (v >= 6) {
      have.Teaming = s.Teaming;
      if (teaming.Change == kTeamMemberChangeExpand || teaming.Change == kTeamMemberChangeContract) {
        // A change of members gives the store a new teamed identity (all
        // zero when it goes back to one server).
        have.StoreTeaming = teaming.Teaming;
      } else {
        have.StoreTeaming.LastModifiedUUID = teaming.Teaming.LastModifiedUUID;
        have.StoreTeaming.LastModifiedTeamMemberBitMask = teaming.Teaming.LastModifiedTeamMemberBitMask;
      }
    }
    // Copied after the edits, so the answer shows the merged record, with the kept identity and
    // the new last-modified fields, and not just what the client sent.
    held = have.StoreTeaming;
  });
  return storeTeamingReply(st, held, v);
}

Reply deleteObjectStore(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  const std::string key = in.string();
  const StoreTeamingPart teaming = readStoreTeamingPart(in, v);
  if (auto bad = malformed(in, "delete object store request")) return *bad;
  if (teaming.Change > kLastTeamMemberChange)
    return refuse(kStatusInvalidStoreTeaming, "team member change " + std::to_string(teaming.Change));
  // deleteStore is given a place for the removed store because its teaming record is still needed
  // for the answer once the store is gone.
  StoredStore removed;
  const uint16_t st = server.model().deleteStore(key, &removed);
  return storeTeamingReply(st, removed.Settings.StoreTeaming, v);
}

}  // namespace

void installStoreHandlers(TestServer& server) {
  server.setHandler(kOpListObjectStores, listObjectStores);
  server.setHandler(kOpCreateObjectStore, createObjectStore);
  server.setHandler(kOpModifyObjectStore, modifyObjectStore);
  server.setHandler(kOpDeleteObjectStore, deleteObjectStore);
}

}  // namespace lodestar_test
