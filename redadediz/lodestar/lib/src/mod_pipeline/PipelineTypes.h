// Records that the pipelines share with the team data layer: the dedupe
// timings and counts that pipelines and section exchanges add to, and the bid
// hint a data session carries from one operation to the next.
#pragma once

#include <cstdint>

// Times are microseconds.
struct LowBWWritePipelineStatisticsType {
  uint64_t TotalChunkingTime;
  uint64_t ChunkingCallCount;
  uint64_t TotalHashingTime;
  uint64_t HashingCallCount;
  uint64_t TotalPopulateManifestBufferTime;
  uint64_t PopulateManifestBufferCallCount;
  uint64_t TotalMarkNewChunksTime;
  uint64_t MarkNewChunksCallCount;
  uint64_t TotalChunkCompressionTime;
  uint64_t CompressionCallCount;
  uint64_t TotalPopulateChunkBufferTime;
  uint64_t PopulateChunkBufferCallCount;
  uint64_t TotalBidSectionManifestTime;
  uint64_t BidSectionManifestCallCount;
  uint64_t TotalMatchSectionManifestTime;
  uint64_t MatchSectionManifestCallCount;
  uint64_t TotalStoreSectionTime;
  uint64_t StoreSectionCallCount;
  uint64_t TotalGetExtentRegionsTime;
  uint64_t TotalGetSectionManifestTime;
  uint64_t GetSectionManifestCallCount;
  uint64_t TotalGetSectionChunksTime;
  uint64_t GetSectionChunksCallCount;
  uint64_t TotalChunkHashThreadTime;
  uint64_t NumberOfTransactionsStarted;
  uint64_t NumberOfTransactionsEnded;
};
static_assert(sizeof(LowBWWritePipelineStatisticsType) == 26 * 8);

// Kept per data session and copied into a pipeline before each low-bandwidth
// write and section match; the bid decision reads it and clears the flag.
struct PreviousOperationDetailsType {
  uint8_t DoNotBidSmallWriteAfterClone;  // set after a clone
  uint64_t ChildOffset;                  // object offset where the clone ended
};
