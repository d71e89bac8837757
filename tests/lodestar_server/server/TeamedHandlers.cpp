// Teamed operations: a fresh teaming UUID, the server's default teaming
// policy, and turning a command session into one member's session of a
// teamed store (answered with the store's record).
#include <openssl/rand.h>

#include <string>

#include "CommandHandlers.h"

namespace lodestar_test {

namespace {

// Indexes run from 0 to 63, so that each member has its own bit in a 64-bit member mask: index 63
// is the top bit.
constexpr uint8_t kMaxTeamMemberIndex = 63;

// Works on the copy that config() takes under the server's lock, so a policy changed through
// configure() shows from the next request on.
Reply getDefaultTeamingPolicy(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  if (auto bad = malformed(in, "teamed get default teaming policy request")) return *bad;
  Reply reply;
  WireWriter(reply.Records).u32(kTeamingPolicyRecordSize);
  writeTeamingPolicy(reply.Records, server.config().DefaultTeamingPolicy);
  // Used only when a test asks for WrongNestedSize without a value: frameReply then overwrites the
  // leading size with one byte too many.
  reply.Marks.NestedSize = U32Mark{0, kTeamingPolicyRecordSize + 1};
  return reply;
}

// The request's own fields are checked before the store is looked up, so index 64 is refused even
// when the store does not exist.
Reply teamedModeSession(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  const std::string key = in.string();
  const uint8_t index = in.u8(), reserved = in.u8();
  const Uuid teamingId = in.uuid();
  if (auto bad = malformed(in, "teamed mode session request")) return *bad;
  if (reserved != 0) return refuse(kStatusMalformedRequest, "reserved byte " + std::to_string(reserved));
  if (index > kMaxTeamMemberIndex) return refuse(kStatusInvalidStoreTeaming, "member index " + std::to_string(index));
  const auto store = server.model().storeRecord(key);
  // A status without a refusal text, so serveFrame does not journal the request as refused.
  if (!store) return Reply{kStatusStoreNotFound, {}, {}, {}};
  // The session joins the teamed store it names, by that store's identity.
  if (store->StoreTeaming.TeamedObjectStoreUUID != teamingId)
    return refuse(kStatusInvalidStoreTeaming, "teaming UUID is not the store's");
  Reply reply;
  WireWriter(reply.Records).u32(objectStoreRecordSize(v));
  writeObjectStoreRecord(reply.Records, *store, v);
  reply.Marks.NestedSize = U32Mark{0, objectStoreRecordSize(v) + 1};
  return reply;
}

}  // namespace

// Outside the unnamed namespace because the data sessions' handler table routes its own UUID
// opcode here too.
Reply teamedGetUuid(const Request& r, TestServer&) {
  WireReader in(r.Body, r.RecordsOffset);
  if (auto bad = malformed(in, "teamed get UUID request")) return *bad;
  Uuid id{};
  if (RAND_bytes(id.data(), int(id.size())) != 1) return refuse(kStatusMalformedRequest, "no random bytes");
  Reply reply;
  WireWriter(reply.Records).uuid(id);
  reply.Marks.NestedSize = U32Mark{0, 17};
  return reply;
}

void installTeamedHandlers(TestServer& server) {
  server.setHandler(kOpTeamedGetUUID, teamedGetUuid);
  server.setHandler(kOpTeamedGetDefaultTeamingPolicy, getDefaultTeamingPolicy);
  server.setHandler(kOpTeamedModeSession, teamedModeSession);
}

}  // namespace lodestar_test
