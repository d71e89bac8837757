// The pipeline tests' fixture: a session log, a team data context served by
// the in-memory chunk store, and the data session's pieces a pipeline borrows
// (buffer set, statistics, metrics).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FakeTeamData.h"
#include "TestSupport.h"
#include "mod_pipeline/ClientPipeline.h"

using Bytes = std::vector<uint8_t>;

// Reproducible pseudo-random bytes.
Bytes randomBytes(size_t size, uint64_t seed);
void fillRandom(uint8_t* out, size_t size, uint64_t seed);

// A stream of whole blocks, about half of them repeats of earlier ones, made
// again on demand instead of being held.
class RepeatingStream {
 public:
  RepeatingStream(uint32_t blockSize, uint32_t blocks, uint64_t seed);
  uint64_t size() const { return uint64_t{blockSize_} * sources_.size(); }
  // Fills out (blockSize bytes) with block i.
  void fill(uint32_t i, uint8_t* out) const;
  uint32_t blocks() const { return static_cast<uint32_t>(sources_.size()); }
  uint32_t blockSize() const { return blockSize_; }

 private:
  uint32_t blockSize_;
  uint64_t seed_;
  std::vector<uint32_t> sources_;  // block i holds the content of block sources_[i]
};

// Environment values set for one test and restored after it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

class PipelineTest : public ::testing::Test {
 protected:
  explicit PipelineTest(uint32_t threshold = OSCLT_LOG_LEVEL_ERROR);
  ~PipelineTest() override;

  LogContextType* log() { return &log_; }
  std::string logText() const { return readFile(dir_.file("pipeline.log")); }
  fake::ChunkStore& store() { return team_.store(); }
  ClientTeamingDataContextType* team() { return team_.context(); }

  // Starts a low-bandwidth write pipeline dimensioned for dataBufferSize.
  ErrorNum start(uint32_t dataBufferSize, uint64_t offset = 0, StorageModeType mode = variableMode(),
                 uint16_t varFix = 0, ExternalChunkerType external = {});
  ErrorNum write(const uint8_t* bytes, uint32_t size);
  ErrorNum write(const Bytes& bytes) { return write(bytes.data(), static_cast<uint32_t>(bytes.size())); }
  ErrorNum end(uint64_t* offset);
  // The largest single write the open pipeline accepts.
  uint32_t limit() const;

  static StorageModeType variableMode() { return {OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0}; }
  static StorageModeType fixedMode(uint32_t block) { return {OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE, block}; }

  TempDir dir_;
  LogContextType log_;
  fake::TeamData team_;
  CredentialsType credentials_{};
  SessionOptionsType options_{};
  LowBWWriteBufferSet buffers_{};
  ClientPipelineStatisticsType statistics_{};
  PipelineAPICallMetrics metrics_{};
  ClientPipelineContextType* pipeline_ = nullptr;
};
