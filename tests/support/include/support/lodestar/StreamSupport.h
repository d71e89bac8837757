// Test data for the pipelines: reproducible bytes, a long stream of repeated
// blocks made on demand, and writing such a stream through a pipeline.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
  // Blocks whose content appears here first.
  uint32_t uniqueBlocks() const;

 private:
  uint32_t blockSize_;
  uint64_t seed_;
  std::vector<uint32_t> sources_;  // block i holds the content of block sources_[i]
};

// The largest single write a pipeline accepts.
uint32_t perCallLimit(const ClientPipelineContextType* pipeline);

// Writes the whole stream through write in calls of 1 byte up to limit (a
// quarter up to 16 bytes, a quarter up to 4 KiB, half up to the limit).
// Returns the number of calls; *status receives the first failure.
uint64_t writeStreamWith(const RepeatingStream& stream, uint32_t limit, uint64_t seed,
                         const std::function<ErrorNum(const BufferType&)>& write, ErrorNum* status);
// The same through an open pipeline, up to its per-call limit.
uint64_t writeStream(ClientPipelineContextType* pipeline, const RepeatingStream& stream, uint64_t seed,
                     ErrorNum* status);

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
