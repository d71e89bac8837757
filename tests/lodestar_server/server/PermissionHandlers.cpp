// Client permission operations (55 to 63): the checking switch, the table of
// client entries and the identifiers permitted on each store. Passwords are
// kept in the model as sent and never appear in a log line or refusal.
#include <algorithm>
#include <string>

#include "CommandHandlers.h"

namespace lodestar_test {

namespace {

// Every operation here needs the session's client to be allowed to manage
// client permissions.
std::optional<Reply> checkAllowed(TestServer& server) {
  // One flag in the server's properties decides for every session. An empty result lets the
  // handler go on; a filled one is the finished refusal, which the caller returns as it is.
  if (!server.config().Properties.CanClientManageClientPermissions)
    return refuse(kStatusPermissionDenied, "clients may not manage client permissions");
  return std::nullopt;
}

// The model's status becomes the whole reply, success included: kStatusOk is 0, so a change that
// worked answers status 0 with nothing else filled in.
Reply statusReply(uint16_t status) { return Reply{status, {}, {}, {}}; }

// Reads the whole request before judging it, then checks in a fixed order: shape, reserved byte,
// permission. The configuration changes only after all three pass, so a refused request leaves it
// untouched. The new value is the one writeServerProperties later reports as
// IsClientPermissionsCheckingEnabled.
Reply setChecking(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const bool enabled = in.boolean();
  const uint8_t reserved = in.u8();
  if (auto bad = malformed(in, "set client permissions checking request")) return *bad;
  if (reserved != 0) return refuse(kStatusMalformedRequest, "reserved byte " + std::to_string(reserved));
  if (auto denied = checkAllowed(server)) return *denied;
  server.configure([&](ServerConfig& c) { c.Properties.IsClientPermissionsCheckingEnabled = enabled; });
  return Reply{};
}

// The handle's layout depends on the session's version, so the same v must size it, read it and
// write the reply's head.
Reply listClients(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  const uint32_t arraySize = in.u32();
  in.size(listHandleSize(v), "list handle");
  const ListHandle from = readListHandle(in, v);
  if (auto bad = malformed(in, "list client permissions request")) return *bad;
  if (auto denied = checkAllowed(server)) return *denied;
  // The page is bounded by both the client's array and the server's own limit: an array of 500
  // under a limit of 100 yields at most 100 entries. The explicit uint64_t lets std::min compare
  // the two differently sized integers.
  const size_t maxCount =
      std::min<uint64_t>(arraySize, server.config().Properties.Capabilities.MaximumClientsPermissionsPerListIteration);
  Page<ClientPermissions> page;
  // Any nonzero status ends the listing here, before a list head is written.
  if (uint16_t st = server.model().listClients(from, maxCount, page)) return statusReply(st);
  Reply reply;
  // The head gets the array size the client asked for, not the capped maxCount.
  writeListHead(reply, page.Next, page.Partial, page.Entries.size(), arraySize, v);
  for (const ClientPermissions& p : page.Entries) {
    // Each entry is preceded by its own size, which the record writer does not add itself.
    WireWriter(reply.Records).u32(kClientPermissionsRecordSize);
    writeClientPermissions(reply.Records, p);
  }
  return reply;
}

// The password follows the permissions record and is not counted in the record's size, so it is
// read separately after it.
Reply createClient(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  in.size(kClientPermissionsRecordSize, "client permissions");
  const ClientPermissions p = readClientPermissions(in);
  const std::string password = in.string();
  if (auto bad = malformed(in, "create client permissions request")) return *bad;
  if (auto denied = checkAllowed(server)) return *denied;
  return statusReply(server.model().createClient(p, password));
}

// The request has no password field; changing a password is an operation of its own, handled by
// modifyPassword.
Reply modifyClient(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  in.size(kClientPermissionsRecordSize, "client permissions");
  const ClientPermissions p = readClientPermissions(in);
  if (auto bad = malformed(in, "modify client permissions request")) return *bad;
  if (auto denied = checkAllowed(server)) return *denied;
  return statusReply(server.model().modifyClient(p));
}

Reply modifyPassword(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  // Declarators are initialized from left to right, so the identifier is read before the password,
  // as they lie on the wire.
  const std::string identifier = in.string(), password = in.string();
  if (auto bad = malformed(in, "modify client password request")) return *bad;
  if (auto denied = checkAllowed(server)) return *denied;
  return statusReply(server.model().setClientPassword(identifier, password));
}

Reply deleteClient(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const std::string identifier = in.string();
  if (auto bad = malformed(in, "delete client permissions request")) return *bad;
  if (auto denied = checkAllowed(server)) return *denied;
  return statusReply(server.model().deleteClient(identifier));
}

// Pages like listClients, but here the handle's waypoint counts the identifiers already returned
// instead of holding an entry id. The store key comes ahead of the array size.
Reply listStoreClients(const Request& r, TestServer& server) {
  const uint8_t v = r.session.Version;
  WireReader in(r.Body, r.RecordsOffset);
  const std::string store = in.string();
  const uint32_t arraySize = in.u32();
  in.size(listHandleSize(v), "list handle");
  const ListHandle from = readListHandle(in, v);
  if (auto bad = malformed(in, "list object store client permissions request")) return *bad;
  if (auto denied = checkAllowed(server)) return *denied;
  const size_t maxCount =
      std::min<uint64_t>(arraySize, server.config().Properties.Capabilities.MaximumClientsPermissionsPerListIteration);
  Page<std::string> page;
  if (uint16_t st = server.model().listStoreClients(store, from, maxCount, page)) return statusReply(st);
  Reply reply;
  writeListHead(reply, page.Next, page.Partial, page.Entries.size(), arraySize, v);
  // Identifiers are bare strings with no size in front, unlike the entries of listClients.
  for (const std::string& id : page.Entries) WireWriter(reply.Records).string(id);
  return reply;
}

// Add (62) and remove (63) share their request: the store key and the identifier.
template <bool Permit>
Reply changeStoreClient(const Request& r, TestServer& server) {
  WireReader in(r.Body, r.RecordsOffset);
  const std::string store = in.string(), identifier = in.string();
  if (auto bad = malformed(in, "object store client permission request")) return *bad;
  if (auto denied = checkAllowed(server)) return *denied;
  // Permit is fixed at compile time, so each instantiation is an ordinary handler function and the
  // two operations cannot drift apart in how they parse or check a request.
  return statusReply(Permit ? server.model().permitClient(store, identifier)
                            : server.model().forbidClient(store, identifier));
}

}  // namespace

// The handlers have internal linkage, so this registration is the only way to reach them from
// outside. A new operation needs its line here as well as its function.
void installPermissionHandlers(TestServer& server) {
  server.setHandler(kOpSetClientPermissionsChecking, setChecking);
  server.setHandler(kOpListClientPermissions, listClients);
  server.setHandler(kOpCreateClientPermissions, createClient);
  server.setHandler(kOpModifyClientPermissions, modifyClient);
  server.setHandler(kOpModifyClientPassword, modifyPassword);
  server.setHandler(kOpDeleteClientPermissions, deleteClient);
  server.setHandler(kOpListObjectStoreClientPermissions, listStoreClients);
  server.setHandler(kOpAddObjectStoreClientPermission, changeStoreClient<true>);
  server.setHandler(kOpRemoveObjectStoreClientPermission, changeStoreClient<false>);
}

}  // namespace lodestar_test
