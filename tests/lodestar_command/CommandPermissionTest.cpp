// Client permissions through the public interface: an entry created with its
// password, listed, changed, given a new password and deleted; passwords
// reach neither the wire nor the log as typed.
#include <functional>
#include <vector>

#include "CommandTestSupport.h"

namespace lodestar_command_test {
namespace {

using CommandPermissionTest = CommandFixture;

// These tests drive the client permission calls through the session the fixture opens, then judge
// them by return codes, by what the listings give back, and by two records: the frames the test
// server journals and the session log. The first test takes one entry through creation, change,
// new password, listing, admission to a store and deletion, and only then searches both records
// for its secrets. The helper scans each journaled frame body as raw bytes for that search. The
// second test passes bad arguments and compares frame counts around the calls.
bool bodiesHold(const lodestar_test::TestServer& server, const std::string& text) {
  for (const auto& frame : server.journal()) {
    const std::string body(frame.Body.begin(), frame.Body.end());
    if (body.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(CommandPermissionTest, EntryLifeWithHashedPasswords) {
  ASSERT_EQ(0, open());
  ASSERT_EQ(0, osCltCmd_SetClientPermissionsChecking(&session_, true));
  ClientPermissionsType entry{};
  entry.ClientIdentifierString = counted<StringType>("backup-operator");
  entry.DescriptionString = counted<StringType>("nightly jobs");
  entry.CanCreateObjectStores = true;
  const StringType password = counted<StringType>("op-secret-1");
  ASSERT_EQ(0, osCltCmd_CreateClientPermissions(&session_, &entry, &password));
  EXPECT_EQ("op-secret-1", std::string(password.String, password.StringSize));  // caller's copy untouched

  entry.DescriptionString = counted<StringType>("weekly jobs");
  // The same struct goes back with a new description only, so the other fields keep the values
  // used at creation; the password has its own call below.
  ASSERT_EQ(0, osCltCmd_ModifyClientPermissions(&session_, &entry));
  const StringType newPassword = counted<StringType>("op-secret-2");
  ASSERT_EQ(0, osCltCmd_ModifyClientPassword(&session_, &entry.ClientIdentifierString, &newPassword));

  std::vector<ClientPermissionsType> page(10);
  ListHandleType handle{};
  bool partial = false;
  uint32_t returned = 0;
  ASSERT_EQ(0, osCltCmd_ListClientPermissions(&session_, 10, page.data(), &handle, &partial, &returned));
  bool found = false;
  // Only the first returned slots were filled by the call. The entry is sought by name, so its
  // position and any other entries do not matter.
  for (uint32_t i = 0; i < returned; ++i) {
    if (std::string(page[i].ClientIdentifierString.String) == "backup-operator") {
      found = true;
      EXPECT_EQ("weekly jobs", std::string(page[i].DescriptionString.String));
    }
  }
  EXPECT_TRUE(found);

  // The entry's identifier admitted to the store, listed, and removed again.
  ASSERT_EQ(0, osCltCmd_AddObjectStoreClientPermission(&session_, &store_, &entry.ClientIdentifierString));
  std::vector<StringType> identifiers(10);
  ListHandleType storeHandle{};
  ASSERT_EQ(0, osCltCmd_ListObjectStoreClientPermissions(&session_, &store_, 10, identifiers.data(), &storeHandle,
                                                         &partial, &returned));
  ASSERT_EQ(1u, returned);
  EXPECT_EQ("backup-operator", std::string(identifiers[0].String, identifiers[0].StringSize));
  ASSERT_EQ(0, osCltCmd_RemoveObjectStoreClientPermission(&session_, &store_, &entry.ClientIdentifierString));
  ASSERT_EQ(0, osCltCmd_DeleteClientPermissions(&session_, &entry.ClientIdentifierString));

  // The hash depends on both password and identifier. Finding it in the journal shows that
  // creation sent this form, and that the two negative searches below are not passing merely
  // because nothing was recorded.
  const std::string hash1 = lodestar_test::TestServer::plainModeHash("op-secret-1", "backup-operator");
  EXPECT_TRUE(bodiesHold(*server_, hash1));
  EXPECT_FALSE(bodiesHold(*server_, "op-secret-1"));
  EXPECT_FALSE(bodiesHold(*server_, "op-secret-2"));
  const std::string log = logText();
  // The log is held to a stricter rule than the wire: hash1 may travel in a frame, but neither a
  // password nor its hash may be logged.
  for (const std::string& secret :
       {std::string("op-secret-1"), std::string("op-secret-2"), hash1,
        lodestar_test::TestServer::plainModeHash("op-secret-2", "backup-operator")}) {
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
  }
}

TEST_F(CommandPermissionTest, RefusalsBeforeAnythingIsSent) {
  ASSERT_EQ(0, open());
  ClientPermissionsType entry{};
  entry.ClientIdentifierString = counted<StringType>("x");
  entry.DescriptionString.StringSize = 3;  // stated size above the text
  const StringType password = counted<StringType>("p");
  std::vector<ClientPermissionsType> page(1);
  ListHandleType handle{};
  bool partial = false;
  uint32_t returned = 0;
  // Taken after the open, so the session's own traffic is not counted against the refusals.
  const size_t frames = frameCount();
  EXPECT_EQ(-1605, osCltCmd_CreateClientPermissions(&session_, &entry, &password));
  EXPECT_EQ(-1100, osCltCmd_CreateClientPermissions(&session_, nullptr, &password));
  // Both listings ask for 0 entries, yet the null buffer gives -1100 and the real one -1704, so
  // the null check comes first.
  EXPECT_EQ(-1100, osCltCmd_ListClientPermissions(&session_, 0, nullptr, &handle, &partial, &returned));
  EXPECT_EQ(-1704, osCltCmd_ListClientPermissions(&session_, 0, page.data(), &handle, &partial, &returned));
  // The same malformed string that gave -1605 as a description gives -1603 here, where it stands
  // as the identifier.
  EXPECT_EQ(-1603, osCltCmd_DeleteClientPermissions(&session_, &entry.DescriptionString));
  const KeyType empty{};
  EXPECT_EQ(-1800, osCltCmd_AddObjectStoreClientPermission(&session_, &empty, &entry.ClientIdentifierString));
  EXPECT_EQ(frames, frameCount());
}

}  // namespace
}  // namespace lodestar_command_test
