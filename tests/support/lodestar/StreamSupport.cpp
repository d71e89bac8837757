/*
 * Makes reproducible test data and feeds it to a write function in pieces of random size. A
 * RepeatingStream stores no data, only which earlier block each block repeats, so fill() can make
 * any block again from the seed. writeStreamWith() walks such a stream with one block and one call
 * buffer in memory, and writeStream() ties it to a pipeline. ScopedEnvironment stands apart: it
 * changes a variable and puts the old state back when destroyed.
 */
#include "support/lodestar/StreamSupport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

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
    // The last piece may be short: a size of 10 copies 8 bytes, then 2.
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
    // The entry of the chosen block is copied, not its index, so each entry names a first
    // occurrence. If block 1 repeats 0 and block 2 repeats 1, block 2 stores 0; uniqueBlocks()
    // relies on this.
    sources_.push_back(repeat ? sources_[splitmix(&state) % i] : i);
  }
}

uint32_t RepeatingStream::uniqueBlocks() const {
  uint32_t n = 0;
  for (uint32_t i = 0; i < sources_.size(); ++i) n += sources_[i] == i;
  return n;
}

void RepeatingStream::fill(uint32_t i, uint8_t* out) const {
  // Blocks with the same source get the same seed and so the same bytes. at() throws for an index
  // past the last block.
  fillRandom(out, blockSize_, seed_ * 1000003 + sources_.at(i));
}

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  // Copied before setenv(), which may invalidate the pointer from getenv().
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

// Leaves room in the buffer for one chunk of the largest size: 65536 with the default of 10619
// gives 54917. The buffer must be larger than that chunk, or the unsigned result wraps.
uint32_t perCallLimit(const ClientPipelineContextType* pipeline) {
  const uint32_t largest =
      pipeline->StorageMode.DedupeMode == OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE ? pipeline->StorageMode.FixedBlockSizeUsed
      : pipeline->LowBandwidthWriteSession.VarFixChunkSize ? pipeline->LowBandwidthWriteSession.VarFixChunkSize
                                                           : 10619u;
  return pipeline->DataBufferSize - largest;
}

uint64_t writeStreamWith(const RepeatingStream& stream, uint32_t limit, uint64_t seed,
                         const std::function<ErrorNum(const BufferType&)>& write, ErrorNum* status) {
  *status = 0;
  std::mt19937_64 random(seed);
  const uint32_t blockSize = stream.blockSize();
  Bytes block(blockSize), call(limit);
  uint64_t calls = 0;
  uint32_t blockIndex = 0;
  // Needs a stream of at least one block, even though the loop would skip an empty one.
  stream.fill(0, block.data());
  uint32_t inBlock = 0;
  for (uint64_t left = stream.size(); left > 0;) {
    const uint32_t kind = random() % 4;
    // A quarter of the calls write up to 16 bytes, a quarter up to 4096, the others up to limit.
    // The call buffer holds limit bytes, so limit must be at least 4096.
    const uint32_t ceiling = kind == 0 ? 16 : kind == 1 ? 4096 : limit;
    const auto size = static_cast<uint32_t>(std::min<uint64_t>(1 + random() % ceiling, left));
    for (uint32_t filled = 0; filled < size;) {
      // The next block is made only once a byte of it is needed, so a stream that ends on a block
      // boundary never asks for a block past its end.
      if (inBlock == blockSize) {
        stream.fill(++blockIndex, block.data());
        inBlock = 0;
      }
      const uint32_t take = std::min(blockSize - inBlock, size - filled);
      std::memcpy(call.data() + filled, block.data() + inBlock, take);
      inBlock += take;
      filled += take;
    }
    *status = write(BufferType{size, call.data()});
    // The failed call is not counted; the result is the number of writes that succeeded.
    if (*status != 0) break;
    ++calls;
    left -= size;
  }
  return calls;
}

uint64_t writeStream(ClientPipelineContextType* pipeline, const RepeatingStream& stream, uint64_t seed,
                     ErrorNum* status) {
  return writeStreamWith(
      stream, perCallLimit(pipeline), seed,
      [pipeline](const BufferType& buffer) { return osCltPln_WriteToLowBWWritePipeline(pipeline, &buffer); }, status);
}
