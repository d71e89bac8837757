#include "PipelineSupport.h"

#include <cstdlib>
#include <cstring>

namespace {

uint64_t splitmix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

void fillRandom(uint8_t* out, size_t size, uint64_t seed) {
  uint64_t state = seed;
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t value = splitmix(&state);
    std::memcpy(out + i, &value, std::min<size_t>(8, size - i));
  }
}

Bytes randomBytes(size_t size, uint64_t seed) {
  Bytes bytes(size);
  fillRandom(bytes.data(), size, seed);
  return bytes;
}

RepeatingStream::RepeatingStream(uint32_t blockSize, uint32_t blocks, uint64_t seed)
    : blockSize_(blockSize), seed_(seed) {
  uint64_t state = seed;
  for (uint32_t i = 0; i < blocks; ++i) {
    const bool repeat = i > 0 && (splitmix(&state) & 1) != 0;
    sources_.push_back(repeat ? sources_[splitmix(&state) % i] : i);
  }
}

void RepeatingStream::fill(uint32_t i, uint8_t* out) const { fillRandom(out, blockSize_, seed_ * 1000003 + sources_.at(i)); }

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

PipelineTest::PipelineTest(uint32_t threshold)
    : log_(makeLogContext(dir_.file("pipeline.log"), 64 << 20, 0, threshold)), team_(&log_) {
  options_.ThreadCount = 4;
  std::strcpy(credentials_.IdentifierString.String, "pipeline-test");
  credentials_.IdentifierString.StringSize = 13;
}

PipelineTest::~PipelineTest() {
  if (pipeline_) {
    uint64_t offset = 0;
    osCltPln_EndLowBWWritePipeline(&pipeline_, &offset, &statistics_, &metrics_);
  }
  osCltPln_FreeLowBWWriteBufferSet(&buffers_);
  osCltTbl_CleanTubeLogContext(&log_);
}

ErrorNum PipelineTest::start(uint32_t dataBufferSize, uint64_t offset, StorageModeType mode, uint16_t varFix,
                             ExternalChunkerType external) {
  ChunkingDimensions dimensions{};
  EXPECT_EQ(0, osCltChk_CalculateDimensioningForStorageMode(log(), dataBufferSize, &mode, &dimensions));
  const uint32_t maxChunks = std::min(dataBufferSize / 700 + 1, (dimensions.ManifestBufferSize - 10240) / 22);
  return osCltPln_StartLowBWWritePipeline(log(), &credentials_, &options_, team(), &mode, dataBufferSize,
                                          dimensions.ManifestBufferSize, dimensions.ChunkDataBufferSize, maxChunks,
                                          offset, options_.ThreadCount, &external, varFix, &buffers_, &pipeline_);
}

ErrorNum PipelineTest::write(const uint8_t* bytes, uint32_t size) {
  const BufferType buffer{size, const_cast<uint8_t*>(bytes)};
  return osCltPln_WriteToLowBWWritePipeline(pipeline_, &buffer);
}

ErrorNum PipelineTest::end(uint64_t* offset) {
  return osCltPln_EndLowBWWritePipeline(&pipeline_, offset, &statistics_, &metrics_);
}

uint32_t PipelineTest::limit() const {
  const uint32_t largest = pipeline_->StorageMode.DedupeMode == OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE
                               ? pipeline_->StorageMode.FixedBlockSizeUsed
                           : pipeline_->LowBandwidthWriteSession.VarFixChunkSize
                               ? pipeline_->LowBandwidthWriteSession.VarFixChunkSize
                               : 10619u;
  return pipeline_->DataBufferSize - largest;
}
