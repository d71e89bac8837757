// The table of open parents with scratch pads: entries taken, found and
// freed within the servers' limit and never past the table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "mod_teaming/TeamDataParentsPrivate.h"

namespace {

KeyType parentKey(const std::string& text) {
  KeyType k{};
  k.StringSize = static_cast<uint32_t>(text.size());
  std::memcpy(k.String, text.data(), text.size());
  return k;
}

struct ParentTable {
  explicit ParentTable(uint32_t entries) : context(std::make_unique<ClientTeamingDataContextType>()) {
    storage = std::make_unique<OpenParentObjectEntry[]>(entries);
    context->OpenParents = storage.get();
    context->NumOpenParents = entries;
  }
  ClientTeamingDataContextType* operator->() const { return context.get(); }
  ClientTeamingDataContextType* get() const { return context.get(); }
  std::unique_ptr<ClientTeamingDataContextType> context;
  std::unique_ptr<OpenParentObjectEntry[]> storage;
};

TEST(OpenParentsTable, EntriesAreTakenFoundAndFreedAgain) {
  ParentTable table(2);
  const KeyType a = parentKey("a"), b = parentKey("b"), c = parentKey("c");
  OpenParentObjectEntry* first = osCltTeamDataPrv_FreeOpenParentEntry(table.get(), 2);
  ASSERT_EQ(&table->OpenParents[0], first);
  first->ParentObjectKey = a;
  OpenParentObjectEntry* second = osCltTeamDataPrv_FreeOpenParentEntry(table.get(), 2);
  ASSERT_EQ(&table->OpenParents[1], second);
  second->ParentObjectKey = b;
  EXPECT_EQ(nullptr, osCltTeamDataPrv_FreeOpenParentEntry(table.get(), 2));
  EXPECT_EQ(second, osCltTeamDataPrv_FindOpenParent(table.get(), 2, &b));
  EXPECT_EQ(nullptr, osCltTeamDataPrv_FindOpenParent(table.get(), 2, &c));
  // A longer key with the same start, and the blank key, name no entry.
  const KeyType longer = parentKey("ab"), blank{};
  EXPECT_EQ(nullptr, osCltTeamDataPrv_FindOpenParent(table.get(), 2, &longer));
  EXPECT_EQ(nullptr, osCltTeamDataPrv_FindOpenParent(table.get(), 2, &blank));
  osCltTeamDataPrv_ReleaseOpenParent(table.get(), &a);
  EXPECT_EQ(nullptr, osCltTeamDataPrv_FindOpenParent(table.get(), 2, &a));
  EXPECT_EQ(first, osCltTeamDataPrv_FreeOpenParentEntry(table.get(), 2));
  osCltTeamDataPrv_ReleaseOpenParent(table.get(), &c);  // none: nothing changes
  EXPECT_EQ(second, osCltTeamDataPrv_FindOpenParent(table.get(), 2, &b));
}

TEST(OpenParentsTable, TheLimitAndTheTableBoundTheSearch) {
  ParentTable table(1);
  const KeyType a = parentKey("a");
  // Servers that advertise no open parents leave no entry to take.
  EXPECT_EQ(nullptr, osCltTeamDataPrv_FreeOpenParentEntry(table.get(), 0));
  // Servers that advertise more than the table holds never reach past it.
  table->OpenParents[0].ParentObjectKey = a;
  EXPECT_EQ(nullptr, osCltTeamDataPrv_FreeOpenParentEntry(table.get(), 1000));
  EXPECT_EQ(&table->OpenParents[0], osCltTeamDataPrv_FindOpenParent(table.get(), 1000, &a));
  EXPECT_EQ(nullptr, osCltTeamDataPrv_FindOpenParent(table.get(), 0, &a));
  // A session without a table has no entries.
  table->OpenParents = nullptr;
  EXPECT_EQ(nullptr, osCltTeamDataPrv_FindOpenParent(table.get(), 4, &a));
  EXPECT_EQ(nullptr, osCltTeamDataPrv_FreeOpenParentEntry(table.get(), 4));
  osCltTeamDataPrv_ReleaseOpenParent(table.get(), &a);
}

}  // namespace
