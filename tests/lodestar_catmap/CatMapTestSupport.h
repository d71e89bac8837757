// A command session against the in-process test server for the map calls,
// and builders of the records they take.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mod_catmap/CatMapCalls.h"
#include "mod_catmap/CatMapMeta.h"
#include "support/lodestar/PublicSessionSupport.h"

namespace lodestar_catmap_test {

using lodestar_test::counted;

class CatMapFixture : public ::testing::Test, protected lodestar_test::PublicSessionSetting {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Walks list objects thousands of times: their suites log less and ask
  // for smaller listing buffers.
  virtual uint32_t sessionLogLevel() const { return OSCLT_LOG_LEVEL_DEBUG; }
  virtual void configure(lodestar_test::ServerConfig&) {}
  // The log text written since the last call.
  std::string newLog();

  CommandSessionHandle session_ = nullptr;
  size_t logSeen_ = 0;
};

// A buffer over the bytes of text (no NUL counted).
inline BufferType bufferOver(std::string& text) {
  return BufferType{static_cast<uint32_t>(text.size()), text.empty() ? nullptr : text.data()};
}
inline BufferType bufferOver(std::vector<char>& bytes) {
  return BufferType{static_cast<uint32_t>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
}
inline std::string textOf(const BufferType& buffer) {
  return std::string(static_cast<const char*>(buffer.pBufferLocation), buffer.BufferSize);
}
template <typename Counted>
std::string textOf(const Counted& counted) {
  return std::string(counted.String, counted.StringSize);
}
inline void setNodeId(char (&field)[OSCLT_FILEMAP_NODE_ID_SIZE], const std::string& id) {
  std::memset(field, 0, sizeof(field));
  std::memcpy(field, id.data(), std::min(id.size(), sizeof(field)));
}

// A node with every status field set, negative Windows times included.
FileInfoType sampleNode(const std::string& id, const std::string& parent, const std::string& leaf);

}  // namespace lodestar_catmap_test
