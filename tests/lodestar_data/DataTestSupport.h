// Data sessions of the public interface against an in-process test server
// holding store "store", their session log in a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/lodestar/PublicSessionSupport.h"
#include "mod_data/DataSession.h"
#include "mod_data/DataSessionPrivate.h"

namespace lodestar_data_test {

using lodestar_test::counted;

// What an open returns besides the handle.
struct OpenResult {
  ServerPropertiesType properties{};
  ObjectStoreType store{};
  ObjectType object{};
  uint64_t jobId = 0;
};

class DataFixture : public ::testing::Test, protected lodestar_test::PublicSessionSetting {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An object of the store in the server's model, holding size seeded bytes.
  void createObject(const std::string& key, uint8_t dedupeMode = 1, uint32_t fixedBlockSize = 0,
                    const std::string& tags = "", uint64_t size = 0);
  // Gives partition id of the object's scratch pad size bytes in records of recordSize.
  void seedScratchPad(const std::string& key, uint16_t partitionId, uint32_t recordSize, uint64_t size);
  ErrorNum open(const std::string& objectKey, DataSessionHandle* handle, OpenResult* result = nullptr);
  ErrorNum close(DataSessionHandle* handle, ObjectDataJobType* job = nullptr);
  size_t framesWithOpcode(uint8_t opcode) const;
  // The bytes the server holds for an object of the store.
  std::vector<uint8_t> objectBytes(const std::string& key);
  // The context behind session_.
  ClientDataSessionContextType& sessionContext() const;

  StringType jobReference_{};
  DataSessionHandle session_ = nullptr;
};

}  // namespace lodestar_data_test
