/*
 * Runs a low-bandwidth write pipeline for the tests that derive from the fixture: start works out
 * the buffer sizes and opens it, the write helpers feed it, and end closes it and adds its
 * counters to the fixture's totals. The helpers return the library's status unchecked, so each
 * test decides what counts as a failure. Session buffers, totals and log outlive a single
 * pipeline, which lets one test run several in turn.
 */
#include "PipelineSupport.h"

#include <cstdlib>
#include <cstring>

PipelineTest::PipelineTest(uint32_t threshold)
    : log_(makeLogContext(dir_.file("pipeline.log"), 64 << 20, 0, threshold)), team_(&log_) {
  options_.ThreadCount = 4;
  std::strcpy(credentials_.IdentifierString.String, "pipeline-test");
  credentials_.IdentifierString.StringSize = 13;
}

PipelineTest::~PipelineTest() {
  // A test that stopped early leaves its pipeline open. It has to end before the buffers it uses
  // are freed, and the log goes last.
  if (pipeline_) {
    uint64_t offset = 0;
    osCltPln_EndLowBWWritePipeline(&pipeline_, &offset, &statistics_, &metrics_);
  }
  osCltPln_FreeLowBWWriteBufferSet(&buffers_);
  osCltTbl_CleanTubeLogContext(&log_);
}

ErrorNum PipelineTest::start(uint32_t dataBufferSize, uint64_t offset, StorageModeType mode, uint16_t varFix,
                             ExternalChunkerType external, ClientTeamingDataContextType* team,
                             ClientPipelineContextType** pipeline) {
  ChunkingDimensions dimensions{};
  EXPECT_EQ(0, osCltChk_CalculateDimensioningForStorageMode(log(), dataBufferSize, &mode, &dimensions));
  // Chunks are limited by data and by manifest room: 262144 bytes give 262144 / 700 + 1 = 375,
  // unless the manifest holds fewer.
  const uint32_t maxChunks = std::min(dataBufferSize / 700 + 1, (dimensions.ManifestBufferSize - 10240) / 22);
  return osCltPln_StartLowBWWritePipeline(log(), &credentials_, &options_, team ? team : this->team(), &mode,
                                          dataBufferSize, dimensions.ManifestBufferSize, dimensions.ChunkDataBufferSize,
                                          maxChunks, offset, options_.ThreadCount, &external, varFix, &buffers_,
                                          pipeline ? pipeline : &pipeline_);
}

ErrorNum PipelineTest::writeInCalls(ClientPipelineContextType* pipeline, const Bytes& data) {
  const uint32_t max = perCallLimit(pipeline);
  for (size_t done = 0; done < data.size();) {
    const auto size = static_cast<uint32_t>(std::min<size_t>(max, data.size() - done));
    const BufferType buffer{size, const_cast<uint8_t*>(data.data() + done)};
    const ErrorNum status = osCltPln_WriteToLowBWWritePipeline(pipeline, &buffer);
    if (status != 0) return status;
    done += size;
  }
  return 0;
}

ErrorNum PipelineTest::write(const uint8_t* bytes, uint32_t size) {
  const BufferType buffer{size, const_cast<uint8_t*>(bytes)};
  return osCltPln_WriteToLowBWWritePipeline(pipeline_, &buffer);
}

ErrorNum PipelineTest::end(uint64_t* offset) {
  return osCltPln_EndLowBWWritePipeline(&pipeline_, offset, &statistics_, &metrics_);
}
