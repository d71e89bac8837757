// Object stores through the public interface: listed, created, modified and
// deleted, and the store arguments refused before anything is sent.
#include <functional>
#include <map>
#include <vector>

#include "CommandTestSupport.h"

namespace lodestar_command_test {
namespace {

using CommandStoreTest = CommandFixture;

// The first test creates a second store, changes it and deletes it, checking each step by listing
// the server's stores again. The second runs a table of bad arguments, each expected to give its
// own error code without a frame being sent. The helper gathers a whole listing into a map from
// key to description, asking for one store per call so that two stores already exercise the
// continuation through the handle. Each call to it begins with a fresh handle and so sees the
// current state.
std::map<std::string, std::string> listStores(CommandSessionHandle* session) {
  std::map<std::string, std::string> found;  // key -> description
  const ObjectStoreListFilterType everything{};
  CompoundListHandleType handle{};
  std::vector<ObjectStoreType> stores(1);
  std::vector<ObjectStoreProperties> properties(1);
  bool partial = true;
  // Ends when the server reports nothing further; the limit of 10 calls keeps a listing that never
  // finishes from hanging the test.
  for (int page = 0; partial && page < 10; ++page) {
    uint32_t returned = 0;
    // A fatal assertion cannot be used in a function that returns a value, so a failed call is
    // recorded and the loop goes on under its limit.
    EXPECT_EQ(0, osCltCmd_ListObjectStores(session, &everything, 1, stores.data(), properties.data(), nullptr,
                                           &handle, &partial, &returned));
    for (uint32_t i = 0; i < returned; ++i) {
      found[std::string(stores[i].Key.String, stores[i].Key.StringSize)] =
          std::string(stores[i].Description.String, stores[i].Description.StringSize);
    }
  }
  return found;
}

TEST_F(CommandStoreTest, StoresCreatedListedModifiedAndDeleted) {
  ASSERT_EQ(0, open());
  const KeyType second = counted<KeyType>("second");
  const StringType description = counted<StringType>("volumes of pool B");
  const WritePolicyType lowOnly{1};
  const QuotaPolicyType noQuota{};
  const JobRetentionPolicyType retention{};
  const StorageEncryptionPolicyType plain{};
  const TeamingPolicyType single{};
  const StringType noDedupeStore{};
  ASSERT_EQ(0, osCltCmd_CreateObjectStore(&session_, &second, &description, &lowOnly, &noQuota, &retention, &plain,
                                          &single, &noDedupeStore));
  // Comparing the whole map also checks that the store already present, with its empty
  // description, is unaffected and that nothing else appears.
  EXPECT_EQ((std::map<std::string, std::string>{{"second", "volumes of pool B"}, {"store", ""}}),
            listStores(&session_));

  const StringType renamed = counted<StringType>("pool B, erased thrice");
  // The 3 is the overwrite count, accepted here, while the other test has 4 refused with -1815.
  ASSERT_EQ(0, osCltCmd_ModifyObjectStore(&session_, &second, &renamed, &lowOnly, &noQuota, &retention, 3, &single));
  // Indexing the map gives an empty text for a missing key, so a lost store shows up as a failed
  // comparison.
  EXPECT_EQ("pool B, erased thrice", listStores(&session_)["second"]);

  ASSERT_EQ(0, osCltCmd_DeleteObjectStore(&session_, &second));
  EXPECT_EQ(0u, listStores(&session_).count("second"));
}

TEST_F(CommandStoreTest, StoreArgumentsRefusedBeforeAnythingIsSent) {
  ASSERT_EQ(0, open());
  const KeyType key = counted<KeyType>("third");
  const StringType description{};
  const QuotaPolicyType noQuota{};
  const JobRetentionPolicyType retention{};
  const StorageEncryptionPolicyType plain{};
  TeamingPolicyType teamed{};
  teamed.IsTeamed = 1;
  const TeamingPolicyType single{};
  const StringType dedupeStore = counted<StringType>("shared");
  const StringType noDedupeStore{};
  // The lambdas capture the locals above by reference, which holds because the table is run before
  // this test returns.
  struct Case {
    const char* name;
    ErrorNum expected;
    std::function<ErrorNum()> call;
  };
  const std::vector<Case> cases = {
      {"non-empty dedupe store name", -1807,
       [&] {
         // Mode 1 is accepted with these same policies in the test above, which leaves the dedupe
         // store name as the reason for the refusal.
         const WritePolicyType write{1};
         return osCltCmd_CreateObjectStore(&session_, &key, &description, &write, &noQuota, &retention, &plain,
                                           &single, &dedupeStore);
       }},
      {"bandwidth mode 4", -1804,
       [&] {
         const WritePolicyType write{4};
         return osCltCmd_CreateObjectStore(&session_, &key, &description, &write, &noQuota, &retention, &plain,
                                           &single, &noDedupeStore);
       }},
      {"teamed store not low bandwidth only", -1804,
       [&] {
         // Mode 3 is paired with the teamed policy here; the lone difference from the mode 4 case
         // is not the number but also the teaming flag.
         const WritePolicyType write{3};
         return osCltCmd_CreateObjectStore(&session_, &key, &description, &write, &noQuota, &retention, &plain,
                                           &teamed, &noDedupeStore);
       }},
      {"overwrite count 4", -1815,
       [&] {
         // No store named "third" is ever created, yet the code is the one for the overwrite
         // count, as the argument is refused before the server is asked.
         const WritePolicyType write{1};
         return osCltCmd_ModifyObjectStore(&session_, &key, &description, &write, &noQuota, &retention, 4, &single);
       }},
      {"empty store key on delete", -1800,
       [&] {
         const KeyType empty{};
         return osCltCmd_DeleteObjectStore(&session_, &empty);
       }},
      {"store listing of 0", -1704,
       [&] {
         // The arrays are real, so only the requested count of 0 can be at fault.
         const ObjectStoreListFilterType everything{};
         CompoundListHandleType handle{};
         ObjectStoreType stores[1];
         ObjectStoreProperties properties[1];
         bool partial = false;
         uint32_t returned = 0;
         return osCltCmd_ListObjectStores(&session_, &everything, 0, stores, properties, nullptr, &handle, &partial,
                                          &returned);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted afresh for each case, so a call that does send is reported under its own name and
    // does not fail the cases after it.
    const size_t frames = frameCount();
    EXPECT_EQ(c.expected, c.call());
    EXPECT_EQ(frames, frameCount());
  }
}

}  // namespace
}  // namespace lodestar_command_test
