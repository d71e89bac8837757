// Shared pieces of the chunker tests: a session log, test data and a
// transaction that always ends.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "support/lodestar/TestSupport.h"
#include "mod_chunker/ClientChunker.h"

using Bytes = std::vector<uint8_t>;
using Hash = std::array<uint8_t, 20>;

// Random bytes, reproducible from the seed.
Bytes randomBytes(size_t size, uint32_t seed);
// Backup-like bytes: runs of text and random blocks, with repeats of earlier
// blocks so that content recurs at shifted places.
Bytes mixedBytes(size_t size, uint32_t seed);
// One-shot SHA-1 through the library's own digest, independent of the client.
Hash sha1(const uint8_t* data, size_t size);

inline StorageModeType variableMode() { return {OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0}; }
inline StorageModeType fixedMode(uint32_t blockSize) { return {OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE, blockSize}; }

// A log in a private directory; errors only unless a test asks for more.
class ChunkTest : public ::testing::Test {
 protected:
  explicit ChunkTest(uint32_t threshold = OSCLT_LOG_LEVEL_ERROR)
      : log_(makeLogContext(dir_.file("chunk.log"), 64 << 20, 0, threshold)) {}
  ~ChunkTest() override { osCltTbl_CleanTubeLogContext(&log_); }
  LogContextType* log() { return &log_; }
  std::string logText() const { return readFile(dir_.file("chunk.log")); }
  // A fresh breaker for one stream, freed with the test.
  tttd_state* breaker() {
    breakers_.emplace_back(tttd_init(), tttd_free);
    return breakers_.back().get();
  }

  TempDir dir_;
  LogContextType log_;
  SessionOptionsType options_{};
  std::vector<std::unique_ptr<tttd_state, void (*)(tttd_state*)>> breakers_;
};

// A transaction over a caller's buffer; ended (into metrics) when it goes.
class Transaction {
 public:
  Transaction(LogContextType* log, Bytes& buffer, StorageModeType mode, uint32_t maximumChunks,
              tttd_state* breaker = nullptr, const ExternalChunkerType* external = nullptr, uint16_t varFix = 0,
              uint32_t sessionThreads = 0);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  ClientChunkingContextType* get() { return context_; }
  ClientChunkingContextType* operator->() { return context_; }
  uint32_t state() const { return context_->LastPerformedOperation.load(); }
  uint32_t count() const { return context_->ChunkManifestRecordCount.load(); }
  const ChunkManifestRecord& record(uint32_t i) const { return context_->pChunkManifestRecords[i]; }
  // Sizes of the records cut so far.
  std::vector<uint32_t> sizes() const;
  ErrorNum end(ChunkingAPICallMetrics* metrics);

  ErrorNum startStatus = 0;
  ChunkingAPICallMetrics metrics{};

 private:
  SessionOptionsType options_{};
  StorageModeType mode_;
  ClientChunkingContextType* context_ = nullptr;
};

// Cuts the whole of a transaction's buffer in one final call and hashes it.
void cutAndHash(Transaction& transaction, uint32_t size, uint16_t threads = 4);
