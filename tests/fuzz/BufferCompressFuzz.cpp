// libFuzzer entry point for the buffer decompressor, whose input comes from a
// peer. Byte 0 chooses the mode:
//   even: bytes 1-3 give the spare capacity behind the data (big-endian, at
//         most 1 MiB, room for several regions), the rest is the compressed
//         buffer as received;
//   odd:  the rest is compressed and restored again (1 or 2 threads by
//         bit 1), and must come back unchanged.
// Bit 7 of byte 0 chooses the loud log context.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "UnframerTable.h"
#include "mod_lib/BufferCompress.h"

namespace {

constexpr uint32_t kMaximumSpare = 1u << 20;

[[noreturn]] void broken(const char* what, uint32_t a, uint32_t b) {
  std::fprintf(stderr, "%s (%u, %u)\n", what, a, b);
  std::abort();
}

void decompressReceived(LogContextType* context, const uint8_t* data, size_t size) {
  if (size < 4) return;
  const uint32_t spare = ((uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3]) % (kMaximumSpare + 1);
  const auto compressedSize = static_cast<uint32_t>(size - 4);
  const uint32_t capacity = compressedSize + spare;
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  std::memcpy(buffer.get(), data + 4, compressedSize);
  uint32_t restored = 0;
  if (osCltBufferCompress_Decompress(context, buffer.get(), capacity, compressedSize, &restored) == 0 &&
      restored > capacity)
    broken("restored more than the buffer holds", restored, capacity);
}

void roundTrip(LogContextType* context, uint8_t mode, const uint8_t* data, size_t size) {
  const auto dataSize = static_cast<uint32_t>(size);
  uint32_t capacity = 0;
  if (osCltBufferCompress_CalculateDimensioning(context, dataSize, &capacity) != 0)
    broken("no compressed-size bound", dataSize, 0);
  capacity = std::max(capacity, 1u);
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  if (size) std::memcpy(buffer.get(), data, size);
  const uint32_t threads = 1 + ((mode >> 1) & 1);
  uint32_t compressed = 0;
  if (osCltBufferCompress_Compress(context, buffer.get(), capacity, dataSize, OSCLT_BUFFER_COMPRESS_MINIMUM_REGION_SIZE,
                                   threads, &compressed) != 0)
    broken("compression failed within its bound", dataSize, capacity);
  uint32_t restored = 0;
  if (osCltBufferCompress_Decompress(context, buffer.get(), capacity, compressed, &restored) != 0)
    broken("own compressed buffer refused", dataSize, compressed);
  if (restored != dataSize || (size && std::memcmp(buffer.get(), data, size) != 0))
    broken("round trip changed the data", dataSize, restored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  LogContextType* context = lodestar_fuzz::fuzzLogContext((mode & 0x80) != 0);
  if (mode & 1) {
    roundTrip(context, mode, data + 1, size - 1);
  } else {
    decompressReceived(context, data, size);
  }
  return 0;
}
