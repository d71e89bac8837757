/*
 * Compresses and decompresses a data buffer in place, split into fixed-size regions that are each
 * packed with LZO or left as they are. Compression lets pool threads shrink the regions where they
 * lie, then one pass gives every region its stored offset, the regions slide to those offsets, and
 * the header table goes in front. Decompression reads and checks that table first, then puts the
 * regions back in an order that doesn't overwrite stored bytes still to be read. The array of
 * region headers carries sizes and offsets between these steps. Failures are logged and come back
 * as an ErrorNum.
 */
#include "mod_lib/BufferCompress.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "mod_lib/BigEndian.h"
#include "mod_lib/Lzo.h"
#include "mod_lib/WorkPool.h"
#include "mod_lib/WorkRuns.h"

namespace {

// Logs the status and hands the same value back, so a failing check can log and return in one
// statement.
ErrorNum fail(LogContextType* context, ErrorNum status) {
  OSCLT_LOG_GOTO(context, status);
  return status;
}

// The trailing parentheses zero every header, so a field that a later step hasn't filled yet reads
// as 0. On failure the pointer is null and the caller chooses the status.
std::unique_ptr<BufferCompressRegionHeader[]> allocateRegions(LogContextType* context, uint32_t count) {
  std::unique_ptr<BufferCompressRegionHeader[]> regions(new (std::nothrow) BufferCompressRegionHeader[count]());
  if (!regions) OSCLT_LOG_ERROR(context, "Failed to allocate %u bytes of memory.", 20 * count);
  return regions;
}

// The calling thread's reused scratch buffer; its old contents are overwritten
// before they are read.
uint8_t* threadScratch(LogContextType* context, uint32_t size) {
  auto* scratch = static_cast<uint8_t*>(osCltWorkPool_Scratch(size));
  if (!scratch) OSCLT_LOG_ERROR(context, "Failed to allocate %u bytes of memory.", size);
  return scratch;
}

// The record takes 17 bytes: the algorithm at 0, then four big-endian fields at 1, 5, 9 and 13. A
// stored size of 65500 is written as 00 00 FF DC. The fields are unaligned, which is why they are
// written byte by byte and not as a struct copy.
void writeRegionHeader(uint8_t* out, const BufferCompressRegionHeader& region) {
  out[0] = region.Algorithm;
  osCltPrv_PutU32(out + 1, region.StoredSize);
  osCltPrv_PutU32(out + 5, region.StoredOffset);
  osCltPrv_PutU32(out + 9, region.UncompressedSize);
  osCltPrv_PutU32(out + 13, region.UncompressedOffset);
}

// Must mirror writeRegionHeader's offsets. The values fill the struct by position, so reordering
// its members would silently swap sizes and offsets.
BufferCompressRegionHeader readRegionHeader(const uint8_t* in) {
  return {in[0], osCltPrv_GetU32(in + 1), osCltPrv_GetU32(in + 5), osCltPrv_GetU32(in + 9), osCltPrv_GetU32(in + 13)};
}

// Checks shared by both directions, in their order; sizeKind names the data
// ("Uncompressed" or "Compressed") in the size line.
ErrorNum checkBufferArguments(LogContextType* context, const uint8_t* buffer, uint32_t bufferCapacity,
                              uint32_t dataSize, const uint32_t* result, const char* sizeKind,
                              const char* nullResultText) {
  if (!buffer) {
    OSCLT_LOG_ERROR(context, "The data buffer pointer is NULL.");
    return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  }
  if (bufferCapacity == 0) {
    OSCLT_LOG_ERROR(context, "The containing buffer size must be greater than zero.");
    return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  }
  // Data that fills the buffer exactly is accepted.
  if (dataSize > bufferCapacity) {
    OSCLT_LOG_ERROR(context, "%s data size %u is bigger than the buffer that holds it %d.", sizeKind, dataSize,
                    static_cast<int>(bufferCapacity));
    return fail(context, OSCLT_ERR_INVALID_BUFFER_SIZE);
  }
  if (!result) {
    OSCLT_LOG_ERROR(context, "%s", nullResultText);
    return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  }
  return OSCLT_ERR_SUCCESS;
}

// LZO's output for one region fits this whatever the data.
uint32_t scratchSize(uint32_t regionSize) { return regionSize + 64 * ((regionSize + 1023) / 1024) + 10240; }

// One thread's share of a compression. Buffer and Regions are common to all threads and need no
// lock, because each thread touches only the regions in its own Run. Status is how the thread
// reports back.
struct CompressThreadArguments {
  LogContextType* Context;
  uint8_t* Buffer;
  BufferCompressRegionHeader* Regions;
  uint32_t DataSize;
  uint32_t RegionSize;
  osCltWorkRun Run;
  ErrorNum Status;
};

// One parallel move of regions toward the end: the regions, where each one's
// kept first bytes are, and each thread's run.
struct ForwardMove {
  uint8_t* Buffer;
  const BufferCompressRegionHeader* Regions;
  const uint64_t* HeadAt;  // where region i's kept first bytes are in Heads
  const uint8_t* Heads;
  osCltWorkRun Runs[OSCLT_BUFFER_COMPRESS_MAXIMUM_THREADS];
};

// Bytes of a region that its predecessor's new place covers. A region shorter than its shift is
// kept whole, which leaves nothing for the later memmove. Valid only for regions moving toward the
// end, since the unsigned subtraction would wrap for the others.
uint32_t keptBytes(const BufferCompressRegionHeader& region) {
  return std::min(region.StoredOffset - region.UncompressedOffset, region.StoredSize);
}

// Regions [0, count) all move toward the end, region i by its shift d(i),
// which never grows from one region to the next. Region i - 1's new place
// ends d(i) bytes into region i's old one, so those first bytes of each
// region are kept aside first; then no region's move reads what another's
// writes, and all can move at once. That holds while every shift is smaller
// than a region (the first shift, the header table, is the largest); past
// that, or with few regions or one thread, false tells the caller to move
// them one after the other.
bool moveForwardInParallel(uint8_t* buffer, const BufferCompressRegionHeader* regions, uint32_t count,
                           uint32_t regionSize, uint32_t threads) {
  constexpr uint64_t kMostKept = 1u << 20;
  if (threads < 2 || count < 2) return false;
  const uint64_t largestShift = regions[0].StoredOffset - regions[0].UncompressedOffset;
  // A shift of a whole region or more would let one region land beyond its neighbour's kept bytes.
  // The second test limits the memory set aside to 1 MiB.
  if (largestShift >= regionSize || largestShift * count > kMostKept) return false;
  // Shifts never grow, so the first shift times the count is enough room for all kept bytes. If
  // either allocation fails, nothing has moved yet and the caller can still do the moves one by
  // one.
  std::unique_ptr<uint64_t[]> headAt(new (std::nothrow) uint64_t[count]);
  std::unique_ptr<uint8_t[]> heads(new (std::nothrow) uint8_t[largestShift * count]);
  if (!headAt || !heads) return false;
  uint64_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    headAt[i] = kept;
    // Region 0's old place is no other region's new one.
    const uint32_t n = i == 0 ? 0 : keptBytes(regions[i]);
    // All heads must be saved before the pool starts, because from then on any region may be
    // overwriting its successor's first bytes.
    std::memcpy(heads.get() + kept, buffer + regions[i].UncompressedOffset, n);
    kept += n;
  }
  ForwardMove move{buffer, regions, headAt.get(), heads.get(), {}};
  const uint32_t runs = std::min(threads, count);
  for (uint32_t t = 0; t < runs; ++t) move.Runs[t] = osCltPrv_WorkRun(count, runs, t);
  const int ran = osCltWorkPool_Run(runs, runs, [](void* argument, uint32_t t) {
    auto* m = static_cast<ForwardMove*>(argument);
    for (uint32_t i = m->Runs[t].First; i < m->Runs[t].First + m->Runs[t].Count; ++i) {
      const BufferCompressRegionHeader& region = m->Regions[i];
      const uint32_t n = i == 0 ? 0 : keptBytes(region);
      // The tail goes first. With a shift of 17 the head's new place is bytes 17 to 33 of the
      // region's old place, which are still part of the tail's source until this move is done.
      std::memmove(m->Buffer + region.StoredOffset + n, m->Buffer + region.UncompressedOffset + n,
                   region.StoredSize - n);
      std::memcpy(m->Buffer + region.StoredOffset, m->Heads + m->HeadAt[i], n);
    }
  }, &move);
  // The pool runs every call or, on a bad argument, none: then the caller moves them.
  return ran == OSCLT_ERR_SUCCESS;
}

}  // namespace

// The body of one compressing thread: compresses its run of regions, each into
// its scratch buffer and, when smaller, back over the start of the region.
void* osCltBufferCompress_CompressThread(void* argument) {
  auto* work = static_cast<CompressThreadArguments*>(argument);
  LogContextType* context = work->Context;
  ErrorNum status = osCltLzo_InitCompressor(context);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_ERROR(context, "Error starting compressor, %d.", status);
    work->Status = fail(context, OSCLT_ERR_INTERNAL_ERROR);
    return nullptr;
  }
  // For a region size of 65536 this is 65536 + 64 * 64 + 10240 = 79872 bytes. The full region size
  // is used even if the run holds only the shorter last region.
  const uint32_t capacity = scratchSize(work->RegionSize);
  uint8_t* scratch = threadScratch(context, capacity);
  if (!scratch) {
    work->Status = fail(context, OSCLT_CLTERR_MALLOC_FAILURE);
    return nullptr;
  }
  for (uint32_t i = work->Run.First; i < work->Run.First + work->Run.Count; ++i) {
    BufferCompressRegionHeader& region = work->Regions[i];
    // The last region takes what is left: 150000 bytes in regions of 65536 give sizes 65536, 65536
    // and 18928. StoredOffset isn't set here, because it depends on the stored sizes of all
    // earlier regions, which other threads may still be working out.
    const uint64_t offset = uint64_t{i} * work->RegionSize;
    region.UncompressedOffset = static_cast<uint32_t>(offset);
    region.UncompressedSize = static_cast<uint32_t>(std::min<uint64_t>(work->RegionSize, work->DataSize - offset));
    // Goes in as the scratch capacity and comes back as the compressed length, so it has to be set
    // again for each region.
    uint32_t compressedLength = capacity;
    status = osCltLzo_Compress(context, work->Buffer + region.UncompressedOffset, region.UncompressedSize,
                               scratch, &compressedLength);
    if (status != OSCLT_ERR_SUCCESS) {
      work->Status = fail(context, OSCLT_ERR_INTERNAL_ERROR);
      return nullptr;
    }
    // Equal length counts as no gain. Decompress relies on this and rejects an LZO region whose
    // stored size isn't smaller than its uncompressed size.
    if (compressedLength < region.UncompressedSize) {
      region.Algorithm = OSCLT_COMPRESSION_LZO1X_1;
      region.StoredSize = compressedLength;
      std::memcpy(work->Buffer + region.UncompressedOffset, scratch, compressedLength);
    } else {
      // The scratch output is dropped; the region's original bytes were never touched and serve as
      // its stored bytes.
      region.Algorithm = OSCLT_COMPRESSION_NONE;
      region.StoredSize = region.UncompressedSize;
    }
  }
  work->Status = OSCLT_ERR_SUCCESS;
  return nullptr;
}

// Runs the threads, lays out the regions, moves them and writes the table last. The buffer is both
// input and output, so once the threads have run, a failure can leave it without the original
// data.
ErrorNum osCltBufferCompress_Compress(LogContextType* context, uint8_t* buffer, uint32_t bufferCapacity,
                                      uint32_t dataSize, uint32_t regionSize, uint32_t threadCount,
                                      uint32_t* compressedSize) {
  ErrorNum status = checkBufferArguments(context, buffer, bufferCapacity, dataSize, compressedSize, "Uncompressed",
                                         "The compressed size pointer is NULL.");
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (regionSize < OSCLT_BUFFER_COMPRESS_MINIMUM_REGION_SIZE || regionSize > OSCLT_BUFFER_COMPRESS_MAXIMUM_REGION_SIZE) {
    OSCLT_LOG_ERROR(context, "The normal region size of %u is invalid.", regionSize);
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  if (threadCount < 1 || threadCount > OSCLT_BUFFER_COMPRESS_MAXIMUM_THREADS) {
    OSCLT_LOG_ERROR(context, "Invalid thread count of %u.", threadCount);
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  // Empty data gives an empty result without even a region count, and Decompress accepts a size of
  // 0 in the same way.
  if (dataSize == 0) {
    *compressedSize = 0;
    return OSCLT_ERR_SUCCESS;
  }

  // Rounds up, in 64 bits so that the sum can't wrap: 150000 bytes in regions of 65536 make 3
  // regions.
  const uint32_t regionCount = static_cast<uint32_t>((uint64_t{dataSize} + regionSize - 1) / regionSize);
  std::unique_ptr<BufferCompressRegionHeader[]> regions = allocateRegions(context, regionCount);
  if (!regions) return fail(context, OSCLT_CLTERR_MALLOC_FAILURE);

  // No more threads than regions. Every Status starts as an error, so a share that never finished
  // can't pass for a success.
  const uint32_t threads = std::min(regionCount, threadCount);
  CompressThreadArguments work[OSCLT_BUFFER_COMPRESS_MAXIMUM_THREADS];
  for (uint32_t t = 0; t < threads; ++t)
    work[t] = {context, buffer, regions.get(), dataSize, regionSize, osCltPrv_WorkRun(regionCount, threads, t),
               OSCLT_ERR_INTERNAL_ERROR};
  const int ran = osCltWorkPool_Run(
      threads, threads,
      [](void* runs, uint32_t t) { osCltBufferCompress_CompressThread(static_cast<CompressThreadArguments*>(runs) + t); },
      work);
  if (ran != OSCLT_ERR_SUCCESS) status = OSCLT_ERR_INTERNAL_ERROR;
  for (uint32_t t = 0; t < threads && ran == OSCLT_ERR_SUCCESS; ++t) {
    if (work[t].Status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_ERROR(context, "There was an error (%d) in thread %u.", work[t].Status, t);
      status = OSCLT_ERR_INTERNAL_ERROR;
    }
  }
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_ERROR(context, "There was an error in spawning/joining the threads.");
    return fail(context, status);
  }

  // Lay out the stored bytes behind the header table.
  uint64_t next = OSCLT_BUFFER_COMPRESS_COUNT_SIZE + uint64_t{OSCLT_BUFFER_COMPRESS_REGION_HEADER_SIZE} * regionCount;
  for (uint32_t i = 0; i < regionCount; ++i) {
    // Stops before an offset would be cut to 32 bits. The later regions then keep offset 0, but
    // next already exceeds any 32-bit capacity, so the check below fails before they are used.
    if (next > std::numeric_limits<uint32_t>::max()) break;
    regions[i].StoredOffset = static_cast<uint32_t>(next);
    next += regions[i].StoredSize;
  }
  *compressedSize = static_cast<uint32_t>(std::min<uint64_t>(next, std::numeric_limits<uint32_t>::max()));
  // The required size has already been stored for the caller at this point, capped at the 32-bit
  // maximum, so it is available even though the call fails.
  if (next > bufferCapacity) {
    OSCLT_LOG_ERROR(context, "Cannot fit compressed data into available space. Require %u but have only %u",
                    *compressedSize, bufferCapacity);
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }

  // The shift (stored minus uncompressed offset) starts positive and never
  // grows: move the regions going toward the end from the last of them down,
  // then those going toward the start upward, so nothing is overwritten unmoved.
  uint32_t firstBackward = regionCount;
  // Finds where the shift stops being positive. With a 53-byte table and two stored sizes of 65500
  // in regions of 65536, the stored offsets are 53, 65553 and 131053 against 0, 65536 and 131072.
  // The shifts are 53, 17 and -19, so firstBackward is 2.
  for (uint32_t i = 0; i < regionCount; ++i) {
    if (regions[i].StoredOffset <= regions[i].UncompressedOffset) {
      firstBackward = i;
      break;
    }
  }
  // A false result means that no region has moved, so the loop below starts from the untouched
  // layout. It runs from the last region down because each region lands on the start of the next
  // one's old place.
  if (!moveForwardInParallel(buffer, regions.get(), firstBackward, regionSize, threads)) {
    for (uint32_t i = firstBackward; i-- > 0;)
      std::memmove(buffer + regions[i].StoredOffset, buffer + regions[i].UncompressedOffset, regions[i].StoredSize);
  }
  // Each of these ends at or before the old start of the next region, so going upward is enough.
  // They must wait for the forward moves, whose last region may still have its old bytes where the
  // first of these lands.
  for (uint32_t i = firstBackward; i < regionCount; ++i) {
    if (regions[i].StoredOffset != regions[i].UncompressedOffset)
      std::memmove(buffer + regions[i].StoredOffset, buffer + regions[i].UncompressedOffset, regions[i].StoredSize);
  }

  // The table can be written only now, because until the moves are done its place holds region 0's
  // data. The count is a big-endian 16-bit value.
  buffer[0] = static_cast<uint8_t>(regionCount >> 8);
  buffer[1] = static_cast<uint8_t>(regionCount);
  for (uint32_t i = 0; i < regionCount; ++i)
    writeRegionHeader(buffer + OSCLT_BUFFER_COMPRESS_COUNT_SIZE + i * OSCLT_BUFFER_COMPRESS_REGION_HEADER_SIZE,
                      regions[i]);
  return OSCLT_ERR_SUCCESS;
}

// Restores one region from its stored bytes to its uncompressed offset.
ErrorNum osCltBufferCompress_DecompressOneRegion(LogContextType* context, uint8_t* buffer,
                                                 const BufferCompressRegionHeader& region, uint32_t index,
                                                 uint8_t* scratch, uint32_t scratchCapacity) {
  switch (region.Algorithm) {
    case OSCLT_COMPRESSION_LZO1X_1: {
      // The capacity is the largest uncompressed size among the LZO regions, and the call replaces
      // it with the length produced. Output goes through scratch because the stored bytes and the
      // destination can overlap in the buffer.
      uint32_t length = scratchCapacity;
      ErrorNum status = osCltLzo_Decompress(context, buffer + region.StoredOffset, region.StoredSize, scratch, &length);
      if (status != OSCLT_ERR_SUCCESS) {
        OSCLT_LOG_ERROR(context, "Decompression failed for region %u, callStatus : %d.", index, status);
        return fail(context, OSCLT_ERR_INTERNAL_ERROR);
      }
      if (length != region.UncompressedSize) {
        OSCLT_LOG_ERROR(context, "Decompressed data size mismatch for region %u. Expected : %u, got : %u.", index,
                        region.UncompressedSize, length);
        return fail(context, OSCLT_ERR_INTERNAL_ERROR);
      }
      std::memcpy(buffer + region.UncompressedOffset, scratch, length);
      return OSCLT_ERR_SUCCESS;
    }
    case OSCLT_COMPRESSION_NONE:
      if (region.StoredSize != region.UncompressedSize) {
        OSCLT_LOG_ERROR(context,
                        "Data size mismatch for NO_COMPRESSION region %u. Compressed : %u, uncompressed : %u.", index,
                        region.StoredSize, region.UncompressedSize);
        return fail(context, OSCLT_ERR_INTERNAL_ERROR);
      }
      // Source and destination are often only a few bytes apart, so this has to be memmove.
      std::memmove(buffer + region.UncompressedOffset, buffer + region.StoredOffset, region.StoredSize);
      return OSCLT_ERR_SUCCESS;
    // The table scan in Decompress doesn't check the algorithm value, so an unknown one is refused
    // here, possibly after other regions have been restored.
    default:
      OSCLT_LOG_ERROR(context, "Did not expect Compression Algorithm to be %u .", unsigned{region.Algorithm});
      return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
}

// Checks the whole table before changing the buffer, then restores the regions. The uncompressed
// size is set only on success; after a failure during the restore, the buffer may hold a mix of
// stored and restored regions.
ErrorNum osCltBufferCompress_Decompress(LogContextType* context, uint8_t* buffer, uint32_t bufferCapacity,
                                        uint32_t compressedSize, uint32_t* uncompressedSize) {
  ErrorNum status = checkBufferArguments(context, buffer, bufferCapacity, compressedSize, uncompressedSize,
                                         "Compressed", "The uncompressed size pointer is NULL.");
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (compressedSize == 0) {
    *uncompressedSize = 0;
    return OSCLT_ERR_SUCCESS;
  }
  // Both count bytes must be part of the received data before they are read.
  if (compressedSize < OSCLT_BUFFER_COMPRESS_COUNT_SIZE) return fail(context, OSCLT_BUFFER_COMPRESS_ERR_BAD_LAYOUT);

  const uint32_t regionCount = (uint32_t{buffer[0]} << 8) | buffer[1];
  if (regionCount == 0) {
    OSCLT_LOG_ERROR(context, "Buffer decompressor found there were zero regions.");
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  const uint64_t tableEnd =
      OSCLT_BUFFER_COMPRESS_COUNT_SIZE + uint64_t{OSCLT_BUFFER_COMPRESS_REGION_HEADER_SIZE} * regionCount;
  if (tableEnd > compressedSize) return fail(context, OSCLT_BUFFER_COMPRESS_ERR_BAD_LAYOUT);

  std::unique_ptr<BufferCompressRegionHeader[]> regions = allocateRegions(context, regionCount);
  if (!regions) return fail(context, OSCLT_CLTERR_MALLOC_FAILURE);

  // Sums in 64 bits: sizes from a peer may be chosen to wrap 32-bit arithmetic.
  uint64_t total = 0;
  uint32_t largestLzoRegion = 0;
  bool anyLzoRegion = false;
  for (uint32_t i = 0; i < regionCount; ++i) {
    const BufferCompressRegionHeader region = readRegionHeader(
        buffer + OSCLT_BUFFER_COMPRESS_COUNT_SIZE + i * OSCLT_BUFFER_COMPRESS_REGION_HEADER_SIZE);
    // Each region has to start where the previous one ended, so the output has no gaps or overlaps
    // and total is its full length.
    if (region.UncompressedOffset != total) {
      OSCLT_LOG_ERROR(context, "Offset mismatch for region %u. Expected : %u, got : %u.", i,
                      static_cast<uint32_t>(total), region.UncompressedOffset);
      return fail(context, OSCLT_ERR_INTERNAL_ERROR);
    }
    // The stored bytes must lie past the header table and inside the received data.
    if (region.StoredOffset < tableEnd || uint64_t{region.StoredOffset} + region.StoredSize > compressedSize)
      return fail(context, OSCLT_BUFFER_COMPRESS_ERR_BAD_LAYOUT);
    if (region.Algorithm == OSCLT_COMPRESSION_LZO1X_1) {
      if (region.StoredSize >= region.UncompressedSize) return fail(context, OSCLT_BUFFER_COMPRESS_ERR_BAD_LAYOUT);
      anyLzoRegion = true;
      largestLzoRegion = std::max(largestLzoRegion, region.UncompressedSize);
    }
    total += region.UncompressedSize;
    // The headers are copied out because region 0 is restored to offset 0, right over the table.
    regions[i] = region;
  }
  // Together with the contiguous offsets, this keeps every restored region inside the buffer.
  if (total > bufferCapacity) {
    OSCLT_LOG_ERROR(context, "Decompressed regions will not fit in buffer. Given : %u, require : %u.", bufferCapacity,
                    static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max())));
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }

  uint8_t* scratch = nullptr;
  // One scratch buffer serves all regions in turn, so it is sized for the largest LZO region.
  // Without such a region scratch stays null, which the uncompressed path never reads.
  if (anyLzoRegion) {
    scratch = threadScratch(context, largestLzoRegion);
    if (!scratch) return fail(context, OSCLT_CLTERR_MALLOC_FAILURE);
  }
  status = osCltLzo_InitCompressor(context);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_ERROR(context, "Error starting decompressor, %d.", status);
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }

  // Regions whose bytes move toward the end go first, from the last one down;
  // then the others from region 0 up.
  uint32_t firstForward = regionCount;
  // Reverses the layout made by Compress. With stored offsets 53, 65553 and 131053 against 0,
  // 65536 and 131072, firstForward is 2: region 2 is restored first, since region 1's output runs
  // up to 131072 and would cover its stored bytes. Regions 0 and 1 follow.
  for (uint32_t i = 0; i < regionCount; ++i) {
    if (regions[i].StoredOffset < regions[i].UncompressedOffset) {
      firstForward = i;
      break;
    }
  }
  for (uint32_t i = regionCount; i-- > firstForward;) {
    status = osCltBufferCompress_DecompressOneRegion(context, buffer, regions[i], i, scratch, largestLzoRegion);
    if (status != OSCLT_ERR_SUCCESS) return status;
  }
  for (uint32_t i = 0; i < firstForward; ++i) {
    // An uncompressed region already in its place needs no copy. The sizes are compared too, so
    // that a mismatch still reaches the error in DecompressOneRegion.
    if (regions[i].Algorithm == OSCLT_COMPRESSION_NONE && regions[i].StoredOffset == regions[i].UncompressedOffset &&
        regions[i].StoredSize == regions[i].UncompressedSize)
      continue;
    status = osCltBufferCompress_DecompressOneRegion(context, buffer, regions[i], i, scratch, largestLzoRegion);
    if (status != OSCLT_ERR_SUCCESS) return status;
  }
  *uncompressedSize = static_cast<uint32_t>(total);
  return OSCLT_ERR_SUCCESS;
}

// Gives the buffer capacity to plan for before compressing dataSize bytes. The bound is worked out
// in 64 bits; if it doesn't fit the 32-bit result the call fails and leaves the caller's value
// unchanged.
ErrorNum osCltBufferCompress_CalculateDimensioning(LogContextType* context, uint32_t dataSize,
                                                   uint32_t* compressedBound) {
  if (!compressedBound) {
    OSCLT_LOG_ERROR(context, "The pointer for returning the buffer size is NULL.");
    return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  }
  const uint64_t bound = osCltBufferCompress_Bound(dataSize);
  if (bound > std::numeric_limits<uint32_t>::max()) return fail(context, OSCLT_ERR_INVALID_BUFFER_SIZE);
  *compressedBound = static_cast<uint32_t>(bound);
  return OSCLT_ERR_SUCCESS;
}
