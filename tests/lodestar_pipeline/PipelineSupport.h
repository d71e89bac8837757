// The pipeline tests' fixture: a session log, a team data context served by
// the in-memory chunk store, and the data session's pieces a pipeline borrows
// (buffer set, statistics, metrics).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FakeTeamData.h"
#include "support/lodestar/StreamSupport.h"
#include "support/lodestar/TestSupport.h"
#include "mod_pipeline/ClientPipeline.h"

class PipelineTest : public ::testing::Test {
 protected:
  explicit PipelineTest(uint32_t threshold = OSCLT_LOG_LEVEL_ERROR);
  ~PipelineTest() override;

  LogContextType* log() { return &log_; }
  std::string logText() const { return readFile(dir_.file("pipeline.log")); }
  fake::ChunkStore& store() { return team_.store(); }
  ClientTeamingDataContextType* team() { return team_.context(); }

  // Starts a low-bandwidth write pipeline dimensioned for dataBufferSize, by
  // default on the fixture's store into pipeline_.
  ErrorNum start(uint32_t dataBufferSize, uint64_t offset = 0, StorageModeType mode = variableMode(),
                 uint16_t varFix = 0, ExternalChunkerType external = {}, ClientTeamingDataContextType* team = nullptr,
                 ClientPipelineContextType** pipeline = nullptr);
  // Writes data in calls of at most the pipeline's limit and stops at the
  // first failing call, whose status is returned.
  ErrorNum writeInCalls(ClientPipelineContextType* pipeline, const Bytes& data);
  ErrorNum write(const uint8_t* bytes, uint32_t size);
  ErrorNum write(const Bytes& bytes) { return write(bytes.data(), static_cast<uint32_t>(bytes.size())); }
  ErrorNum end(uint64_t* offset);
  // The largest single write the open pipeline accepts.
  uint32_t limit() const { return perCallLimit(pipeline_); }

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
