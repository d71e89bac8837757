// The client permission handlers on raw request frames at the versions whose
// list handles differ; listed entries are read with the client's readers.
#include <gtest/gtest.h>

#include <mutex>

#include "support/lodestar/ServerTestSupport.h"
#include "mod_transport/ClientPermissionsRecords.h"
#include "mod_transport/ListRecords.h"

namespace lodestar_test {
namespace {

// Records that consist of counted strings alone, written back to back in the order given.
Bytes strings(std::initializer_list<std::string> texts) {
  Bytes out;
  WireWriter w(out);
  for (const std::string& t : texts) w.string(t);
  return out;
}
// The record size goes in front of the permissions and does not count the password, which follows
// as a string of its own. Creating a client sends the password; modifying one leaves it out.
Bytes entry(const ClientPermissions& p, const std::string& password = {}, bool withPassword = false) {
  Bytes out;
  WireWriter(out).u32(kClientPermissionsRecordSize);
  writeClientPermissions(out, p);
  if (withPassword) WireWriter(out).string(password);
  return out;
}
// Without a store the request starts at the page size, for the list of the client table; with one,
// the store's name comes first. The handle is preceded by its size, which depends on the version.
Bytes listRequest(uint8_t v, const std::optional<std::string>& store, uint32_t arraySize, const ListHandle& h) {
  Bytes out;
  WireWriter w(out);
  if (store) w.string(*store);
  w.u32(arraySize).u32(listHandleSize(v));
  writeListHandle(out, h, v);
  return out;
}

// A list reply: the handle, the partial flag, then the entries as read by
// the client's record reader (client list) or as counted strings (store list).
struct Listing {
  ListHandleType Handle{};
  bool Partial = false;
  std::vector<ClientPermissionsType> Entries;
  std::vector<std::string> Identifiers;
};
// Walks a reply by hand up to the entries. The handle's size is at 36 and the handle at 40; after
// it come the partial flag, a zero byte, the count and the entries. With the 16-byte handle of
// version 5 the flag is at 56, the count at 58 and the first entry at 62.
Listing readListing(const Bytes& reply, uint8_t v, bool identifiers) {
  Listing l;
  const uint8_t* frame = reply.data();
  const auto limit = uint32_t(reply.size());
  EXPECT_EQ(getU32At(reply, 36), OSCLTTRN_LIST_HANDLE_RECORD_SIZE(v));
  const uint8_t* cursor = frame + 40;
  EXPECT_EQ(0, osCltTrnPrv_UnframeOSListHandleRecord(nullptr, v, frame, &cursor, OSCLTTRN_LIST_HANDLE_RECORD_SIZE(v),
                                                     limit, &l.Handle));
  // The client's reader moves the cursor past the handle, so the fields behind it are found from
  // where it stopped and not from a fixed offset.
  const size_t at = size_t(cursor - frame);
  l.Partial = reply.at(at) == 1;
  EXPECT_EQ(reply.at(at + 1), 0);
  const uint32_t count = getU32At(reply, at + 2);
  WireReader in(reply, at + 6);
  for (uint32_t i = 0; i < count; ++i) {
    if (identifiers) {
      l.Identifiers.push_back(in.string());
      continue;
    }
    in.size(523, "client permissions");
    // Two readers step through the same bytes: the client's takes the record through the cursor,
    // and the call to bytes(523) below moves the WireReader past it. Without that call the next
    // size would be read from inside this record.
    cursor = frame + in.pos();
    ClientPermissionsType p{};
    EXPECT_EQ(0, osCltTrnPrv_UnframeOSClientPermissionsRecord(nullptr, v, frame, &cursor, 523, limit, &p));
    l.Entries.push_back(p);
    in.bytes(523);
  }
  EXPECT_TRUE(in.ok()) << in.error();
  EXPECT_EQ(in.remaining(), 0u);
  return l;
}

class PermissionHandlersTest : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    server.configure([this](ServerConfig& c) {
      c.Log = [this](const std::string& line) {
        std::lock_guard lock(logMutex);
        log += line + "\n";
      };
    });
    server.start();
    ASSERT_EQ(server.model().createStore("store"), kStatusOk);
  }
  // Declared before the server, which logs until it is destroyed.
  std::mutex logMutex;
  std::string log;
  TestServer server;
};

TEST_P(PermissionHandlersTest, TableAndStoreIdentifiers) {
  const uint8_t v = GetParam();
  CommandSession s(server, v);
  ASSERT_TRUE(s.ready());
  // Sends a request whose reply is a bare 36-byte header. A missing reply is replaced by 37 bytes
  // so that the size check fails as well, and 0xFFFF then matches no status expected below.
  auto status = [&](uint8_t op, const Bytes& records) {
    auto r = s.call(op, records);
    EXPECT_TRUE(r);
    EXPECT_EQ(r.value_or(Bytes(37)).size(), 36u);
    return r ? statusOf(*r) : uint16_t(0xFFFF);
  };

  // The first byte is the switch and takes 0 or 1; the second has to be 0.
  EXPECT_EQ(status(kOpSetClientPermissionsChecking, Bytes{1, 0}), 0);
  EXPECT_TRUE(server.config().Properties.IsClientPermissionsCheckingEnabled);
  EXPECT_EQ(status(kOpSetClientPermissionsChecking, Bytes{0, 1}), kStatusMalformedRequest);
  EXPECT_EQ(status(kOpSetClientPermissionsChecking, Bytes{2, 0}), kStatusMalformedRequest);
  EXPECT_EQ(status(kOpSetClientPermissionsChecking, Bytes{0, 0}), 0);
  EXPECT_FALSE(server.config().Properties.IsClientPermissionsCheckingEnabled);

  for (int i = 0; i < 5; ++i) {
    const ClientPermissions p{"client" + std::to_string(i), "desk " + std::to_string(i), i % 2 == 0, true, false};
    ASSERT_EQ(status(kOpCreateClientPermissions, entry(p, "hashed-secret-" + std::to_string(i), true)), 0);
  }
  EXPECT_EQ(status(kOpCreateClientPermissions, entry({"client1", "", false, false, false}, "x", true)), 2066);
  EXPECT_EQ(status(kOpModifyClientPermissions, entry({"client1", "moved", true, false, true})), 0);
  EXPECT_EQ(status(kOpModifyClientPermissions, entry({"nobody", "", false, false, false})), 2063);
  EXPECT_EQ(status(kOpModifyClientPassword, strings({"client2", "hashed-newer"})), 0);
  EXPECT_EQ(server.model().client("client2")->Password, "hashed-newer");
  EXPECT_EQ(status(kOpModifyClientPassword, strings({"nobody", "hashed-newer"})), 2063);
  // client0 to client3 remain, the four entries that the pages below split into 3 and 1.
  EXPECT_EQ(status(kOpDeleteClientPermissions, strings({"client4"})), 0);
  EXPECT_EQ(status(kOpDeleteClientPermissions, strings({"client4"})), 2063);

  // Pages of 3 and 1, the handle carried over.
  auto list = [&](const std::optional<std::string>& store, uint32_t arraySize, const ListHandle& h) {
    auto r = s.call(store ? kOpListObjectStoreClientPermissions : kOpListClientPermissions,
                    listRequest(v, store, arraySize, h));
    EXPECT_TRUE(r && statusOf(*r) == 0);
    return readListing(r.value_or(Bytes(36)), v, store.has_value());
  };
  Listing first = list(std::nullopt, 3, {});
  ASSERT_EQ(first.Entries.size(), 3u);
  EXPECT_TRUE(first.Partial);
  EXPECT_EQ(std::string(first.Entries[1].ClientIdentifierString.String), "client1");
  EXPECT_EQ(std::string(first.Entries[1].DescriptionString.String), "moved");
  EXPECT_EQ(first.Entries[1].CanManageClientPermissions, 1);
  EXPECT_EQ(first.Entries[2].CanCreateObjectStores, 1);
  // Magic and waypoint id are enough to resume: the UUID is left empty, and the page goes on with
  // client3 after the three already listed.
  Listing second = list(std::nullopt, 3, {first.Handle.Magic, false, first.Handle.WaypointID, {}});
  ASSERT_EQ(second.Entries.size(), 1u);
  EXPECT_FALSE(second.Partial);
  EXPECT_EQ(std::string(second.Entries[0].ClientIdentifierString.String), "client3");

  // Identifiers per store: only known clients, once; gone with the client.
  for (const char* id : {"client0", "client1", "client3"})
    EXPECT_EQ(status(kOpAddObjectStoreClientPermission, strings({"store", id})), 0);
  EXPECT_EQ(status(kOpAddObjectStoreClientPermission, strings({"store", "client1"})), 2066);
  EXPECT_EQ(status(kOpAddObjectStoreClientPermission, strings({"store", "nobody"})), 2063);
  EXPECT_EQ(status(kOpAddObjectStoreClientPermission, strings({"missing", "client0"})), 2210);
  EXPECT_EQ(status(kOpRemoveObjectStoreClientPermission, strings({"store", "client0"})), 0);
  EXPECT_EQ(status(kOpRemoveObjectStoreClientPermission, strings({"store", "client0"})), 2063);
  EXPECT_EQ(status(kOpDeleteClientPermissions, strings({"client3"})), 0);
  // client0 was removed and client3 went with its table entry, so client1 and client2 are what the
  // two pages must show. An identifier of client3 left behind would turn up in the second page.
  ASSERT_EQ(status(kOpAddObjectStoreClientPermission, strings({"store", "client2"})), 0);
  Listing ids = list("store", 1, {});
  EXPECT_EQ(ids.Identifiers, std::vector<std::string>{"client1"});
  EXPECT_TRUE(ids.Partial);
  ids = list("store", 10, {ids.Handle.Magic, false, ids.Handle.WaypointID, {}});
  EXPECT_EQ(ids.Identifiers, std::vector<std::string>{"client2"});
  EXPECT_FALSE(ids.Partial);

  // The server is still running and may log, so the text is read under the same mutex. The
  // passwords that were accepted begin with hashed-, which lets one search cover them.
  std::lock_guard lock(logMutex);
  EXPECT_EQ(log.find("hashed-"), std::string::npos) << log;
}

TEST_P(PermissionHandlersTest, RefusedWhenClientsMayNotManage) {
  const uint8_t v = GetParam();
  server.configure([](ServerConfig& c) { c.Properties.CanClientManageClientPermissions = false; });
  CommandSession s(server, v);
  ASSERT_TRUE(s.ready());
  // No client c exists, yet the password change must answer with the denial and not with 2063 for
  // an unknown client: the permission is looked at before the table.
  const std::pair<uint8_t, Bytes> requests[] = {
      {kOpSetClientPermissionsChecking, Bytes{1, 0}},
      {kOpCreateClientPermissions, entry({"c", "", false, false, false}, "pw", true)},
      {kOpModifyClientPassword, strings({"c", "pw"})},
      {kOpListObjectStoreClientPermissions, listRequest(v, "store", 5, {})},
  };
  for (const auto& [op, records] : requests) {
    auto r = s.call(op, records);
    ASSERT_TRUE(r);
    EXPECT_EQ(statusOf(*r), kStatusPermissionDenied) << int(op);
  }
  EXPECT_FALSE(server.model().client("c"));
}

// Version 5 has the 16-byte list handle; 6 and 12 have the 37-byte one with the UUID.
INSTANTIATE_TEST_SUITE_P(Versions, PermissionHandlersTest, ::testing::Values(5, 6, 12));

// The session itself opens at version 4, so it is the operation that is refused and not the
// connection.
TEST(PermissionHandlersVersionTest, Version4LacksThem) {
  TestServer server;
  server.start();
  CommandSession s(server, 4);
  ASSERT_TRUE(s.ready());
  auto r = s.call(kOpSetClientPermissionsChecking, Bytes{1, 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(statusOf(*r), kStatusNotSupported);
}

}  // namespace
}  // namespace lodestar_test
