// Client permission operations against the server's table: the checking
// switch, the clients and their passwords, the clients permitted per store;
// and the session log, which must never show a password.
#include "CmdTestSupport.h"

namespace lodestar_cmd_test {
namespace {

// The tests search the whole log for these exact texts, so a password must not also occur in a
// description or client name, or the search would hit that instead.
const std::string kSecretOne = "Pw-Alpha-4711";
const std::string kSecretTwo = "Pw-Bravo-0815";

// Adds entry builders and paged listing helpers to the operations fixture. The create and list
// helpers use session_ and call_, so a test must open a session first.
class PermissionFixture : public OperationsFixture {
 protected:
  // Every dump is written, so that a password in any of them would show.
  PermissionFixture() { logLevel_ = OSCLT_LOG_LEVEL_EXTENDED_DEBUG; }
  // Starts from a zeroed entry, so any field not set here is 0. The manage flag is stored as 1 or
  // 0, which the listing checks compare against.
  static ClientPermissionsType entry(const std::string& id, const std::string& description, bool manage) {
    ClientPermissionsType p{};
    setString(p.ClientIdentifierString, id);
    setString(p.DescriptionString, description);
    p.CanCreateObjectStores = 1;
    p.CanManageClientPermissions = manage;
    return p;
  }
  // Returns the result instead of asserting it, so a caller can also expect a refusal. The entry
  // never has the management right; a test that wants it calls entry itself.
  ErrorNum create(const std::string& id, const std::string& password) {
    const ClientPermissionsType p = entry(id, "client " + id, false);
    StringType secret{};
    setString(secret, password);
    return osCltTrnCmd_CreateClientPermissions(session_, &call_, &p, &secret);
  }
  // Every client entry, page by page.
  std::vector<ClientPermissionsType> listAll(uint32_t arraySize) {
    // The zeroed handle begins a new listing, and passing the same one back makes each call go on
    // where the last page ended.
    std::vector<ClientPermissionsType> all;
    ListHandleType handle{};
    bool partial = true;
    while (partial) {
      std::vector<ClientPermissionsType> page(arraySize);
      uint32_t count = 0;
      EXPECT_EQ(0, osCltTrnCmd_ListClientPermissions(session_, &call_, arraySize, page.data(), &handle, &partial, &count));
      // Ends the loop when a call fails, since partial could then stay true and the loop would not
      // end. HasFailure also counts earlier failures of the same test, and the break comes before
      // the page is added.
      if (HasFailure()) break;
      // A page that is not the last must be full. On the last page count is compared with itself,
      // so a shorter one passes.
      EXPECT_EQ(partial ? arraySize : count, count);
      all.insert(all.end(), page.begin(), page.begin() + count);
    }
    return all;
  }
  // Pages like listAll but keeps only the identifiers, in the order the server returns them,
  // because the test compares that order.
  std::vector<std::string> storeClients(uint32_t arraySize) {
    std::vector<std::string> all;
    ListHandleType handle{};
    bool partial = true;
    while (partial) {
      std::vector<StringType> page(arraySize);
      uint32_t count = 0;
      EXPECT_EQ(0, osCltTrnCmd_ListObjectStoreClientPermissions(session_, &call_, &store_, arraySize, page.data(),
                                                                &handle, &partial, &count));
      if (HasFailure()) break;
      for (uint32_t i = 0; i < count; ++i) all.push_back(textOf(page[i]));
    }
    return all;
  }
  // The operations take pointers, so callers keep the returned value in a named variable for as
  // long as the call needs it.
  StringType string(const std::string& value) {
    StringType s{};
    setString(s, value);
    return s;
  }
};

class PermissionOperationsTest : public PermissionFixture, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(PermissionOperationsTest, TableStoreListsAndPasswords) {
  openWithStore(GetParam());
  // 0x101 is neither 0 nor 1, so this shows that a nonzero value other than 1 also switches
  // checking on.
  ASSERT_EQ(0, osCltTrnCmd_SetClientPermissionsChecking(session_, &call_, 0x101));
  EXPECT_TRUE(server_->config().Properties.IsClientPermissionsCheckingEnabled);
  ASSERT_EQ(0, osCltTrnCmd_SetClientPermissionsChecking(session_, &call_, 0));
  EXPECT_FALSE(server_->config().Properties.IsClientPermissionsCheckingEnabled);

  // Each entry has its own part: c1 is modified, c2 gets a new password and c3 is deleted. They
  // start with the same password, so the later change on c2 stands out.
  ASSERT_EQ(0, create("c1", kSecretOne));
  ASSERT_EQ(0, create("c2", kSecretOne));
  ASSERT_EQ(0, create("c3", kSecretOne));
  // The server refuses a second entry of one identifier; the session stays.
  EXPECT_EQ(OSCLT_ERR_DUPLICATE_CLIENT_IDENTIFIER, create("c2", kSecretOne));
  EXPECT_EQ(kSecretOne, server_->model().client("c1")->Password);

  const ClientPermissionsType changed = entry("c1", "the first, now a manager", true);
  ASSERT_EQ(0, osCltTrnCmd_ModifyClientPermissions(session_, &call_, &changed));
  const StringType c2 = string("c2"), c3 = string("c3"), secret = string(kSecretTwo);
  ASSERT_EQ(0, osCltTrnCmd_ModifyClientPassword(session_, &call_, &c2, &secret));
  EXPECT_EQ(kSecretTwo, server_->model().client("c2")->Password);
  ASSERT_EQ(0, osCltTrnCmd_DeleteClientPermissions(session_, &call_, &c3));

  // With c3 gone, two entries remain. An array of one entry forces the listing over more than one
  // page.
  const std::vector<ClientPermissionsType> table = listAll(1);
  ASSERT_EQ(2u, table.size());
  EXPECT_EQ("c1", textOf(table[0].ClientIdentifierString));
  EXPECT_EQ("the first, now a manager", textOf(table[0].DescriptionString));
  EXPECT_EQ(1, table[0].CanManageClientPermissions);
  EXPECT_EQ("c2", textOf(table[1].ClientIdentifierString));
  EXPECT_EQ(0, table[1].CanManageClientPermissions);

  const StringType c1 = string("c1");
  // Adding c2 before c1 makes the order of adding differ from the order of the names, so the
  // expected list {c2, c1} can't come from sorting. The first listing needs several pages, the
  // later one with an array of 4 fits in one.
  ASSERT_EQ(0, osCltTrnCmd_AddObjectStoreClientPermission(session_, &call_, &store_, &c2));
  ASSERT_EQ(0, osCltTrnCmd_AddObjectStoreClientPermission(session_, &call_, &store_, &c1));
  EXPECT_EQ((std::vector<std::string>{"c2", "c1"}), storeClients(1));
  ASSERT_EQ(0, osCltTrnCmd_RemoveObjectStoreClientPermission(session_, &call_, &store_, &c2));
  EXPECT_EQ((std::vector<std::string>{"c1"}), storeClients(4));
  // The client is already off the store's list, so a second removal is answered with an error.
  EXPECT_EQ(OSCLT_ERR_INVALID_CLIENT_IDENTIFIER,
            osCltTrnCmd_RemoveObjectStoreClientPermission(session_, &call_, &store_, &c2));

  // The duplicate create and the repeated removal were answered with errors but do not count here
  // as refused frames.
  EXPECT_EQ(0u, refusedFrames());
  // Both passwords crossed the wire; neither reached the log.
  const std::string log = logText();
  // Finding the label first proves that the password dump ran. Without it, the two searches below
  // would also pass if nothing had been logged.
  EXPECT_NE(std::string::npos, log.find("pClientPassword:"));
  EXPECT_EQ(std::string::npos, log.find(kSecretOne));
  EXPECT_EQ(std::string::npos, log.find(kSecretTwo));
}

INSTANTIATE_TEST_SUITE_P(Versions, PermissionOperationsTest, ::testing::Values(5, 6, 12));

TEST_F(PermissionFixture, EveryOperationNeedsVersionFive) {
  openWithStore(4);
  const ClientPermissionsType p = entry("c1", "", false);
  StringType id = string("c1"), secret = string(kSecretOne);
  ClientPermissionsType permissions[2];
  StringType identifiers[2];
  ListHandleType handle{};
  bool partial = false;
  uint32_t count = 0;
  // Taken after the session is open, so a difference later can only come from the calls below.
  const size_t before = frameCount();
  // The braced list makes all nine calls, in order, before the loop checks the first result, so a
  // wrong result does not keep the later operations from running.
  for (const ErrorNum result : {
           osCltTrnCmd_SetClientPermissionsChecking(session_, &call_, 1),
           osCltTrnCmd_ListClientPermissions(session_, &call_, 2, permissions, &handle, &partial, &count),
           osCltTrnCmd_CreateClientPermissions(session_, &call_, &p, &secret),
           osCltTrnCmd_ModifyClientPermissions(session_, &call_, &p),
           osCltTrnCmd_ModifyClientPassword(session_, &call_, &id, &secret),
           osCltTrnCmd_DeleteClientPermissions(session_, &call_, &id),
           osCltTrnCmd_ListObjectStoreClientPermissions(session_, &call_, &store_, 2, identifiers, &handle, &partial,
                                                        &count),
           osCltTrnCmd_AddObjectStoreClientPermission(session_, &call_, &store_, &id),
           osCltTrnCmd_RemoveObjectStoreClientPermission(session_, &call_, &store_, &id),
       })
    EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED, result);
  EXPECT_EQ(before, frameCount());
  EXPECT_EQ(std::string::npos, logText().find(kSecretOne));
}

TEST_F(PermissionFixture, BadPasswordIsRefusedWithoutShowingIt) {
  openWithStore(12);
  // A password whose size claims more than its field holds.
  StringType secret = string(kSecretOne);
  // Set after the helper has filled the field: the text has 13 characters, but the size now says
  // 300.
  secret.StringSize = 300;
  const ClientPermissionsType p = entry("c1", "", false);
  const size_t before = frameCount();
  EXPECT_EQ(OSCLT_ERR_SERVER_OFFLINE, osCltTrnCmd_CreateClientPermissions(session_, &call_, &p, &secret));
  // The call reports the server as offline, yet the frame count shows that the request never left
  // the client.
  EXPECT_EQ(before, frameCount());
  const std::string log = logText();
  // The logged name ties the result to the string check; the return code alone would also fit a
  // lost connection.
  EXPECT_NE(std::string::npos, log.find("EOSCLT_MOD_TRANSPORT_OBJECT_STORE_STRING_FAILURE"));
  EXPECT_EQ(std::string::npos, log.find(kSecretOne));
}

TEST_F(PermissionFixture, ListRepliesBeyondTheArrayCloseTheLink) {
  openWithStore(12);
  for (const char* id : {"c1", "c2", "c3"}) ASSERT_EQ(0, create(id, kSecretOne));
  // Added after the creates, so that they are answered normally and only the listing meets the
  // altered count.
  server_->addFault(Fault{lodestar_test::kOpListClientPermissions, 1, FaultKind::CountAboveArray, 0});
  // One slot more than the caller's array, to catch a write past it.
  std::vector<ClientPermissionsType> permissions(3);
  // The call is told of two slots, so this third one must keep its pattern. The check after the
  // call reads its first byte.
  std::memset(static_cast<void*>(&permissions[2]), 0xA5, sizeof permissions[2]);
  ListHandleType handle{};
  bool partial = false;
  uint32_t count = 0;
  EXPECT_EQ(OSCLT_ERR_SERVER_OFFLINE,
            osCltTrnCmd_ListClientPermissions(session_, &call_, 2, permissions.data(), &handle, &partial, &count));
  // The count claimed by the server must not reach the caller, who could otherwise index beyond
  // the array.
  EXPECT_EQ(0u, count);
  EXPECT_EQ(0xA5, reinterpret_cast<const uint8_t*>(&permissions[2])[0]);
  EXPECT_TRUE(linkClosed());
}

}  // namespace
}  // namespace lodestar_cmd_test
