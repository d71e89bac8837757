// libFuzzer entry point for every record unframer at every protocol version
// (input layout in UnframerTable.h). Beyond what the sanitizers catch it
// checks two rules every codec shares:
//  - the cursor is unmoved on failure and moved by exactly the record size on
//    success;
//  - what the framer writes for a record the unframer accepted is accepted
//    again and framed to the same bytes. (The first framing may differ from
//    the input: some bytes are read, checked and discarded by design, such as
//    the extra windows of an old blackout policy or a job-id count.)
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "UnframerTable.h"

namespace {

using lodestar_fuzz::Reframe;
using lodestar_fuzz::UnframerEntry;

struct Call {
  const UnframerEntry& entry;
  LogContextType* context;
  uint8_t version;
  uint32_t recordSize;
};

[[noreturn]] void broken(const Call& call, const char* what) {
  std::fprintf(stderr, "%s at version %u, record size %u: %s\n", call.entry.name, call.version, call.recordSize,
               what);
  std::abort();
}

// Unframes bytes[lead..] and checks the cursor rule; frames the record again
// into reframe when given.
int32_t unframe(const Call& call, const uint8_t* bytes, size_t length, size_t lead, Reframe* reframe) {
  const uint8_t* const start = bytes + lead;
  const uint8_t* cursor = start;
  const int32_t status = call.entry.unframe(call.context, call.version, bytes, &cursor, call.recordSize,
                                            static_cast<uint32_t>(length), reframe);
  const ptrdiff_t moved = cursor - start;
  if (status > 0) broken(call, "positive status");
  if (moved != (status == 0 ? static_cast<ptrdiff_t>(call.recordSize) : 0)) {
    std::fprintf(stderr, "status %d, cursor moved by %td\n", status, moved);
    broken(call, "the cursor broke the rule");
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lodestar_fuzz;
  if (size < kRecordInputHeader) return 0;
  const auto table = unframers();
  const UnframerEntry& entry = table[data[0] % table.size()];
  const auto version = static_cast<uint8_t>(kFirstVersion + data[1] % (kLastVersion - kFirstVersion + 1));
  const uint32_t recordSize = entry.recordSize(version) + static_cast<uint32_t>(static_cast<int8_t>(data[2]));
  const Call call{entry, fuzzLogContext((data[3] & kLoudLog) != 0), version, recordSize};
  const size_t length = size - kRecordInputHeader;
  const size_t lead = std::min<size_t>(data[3] & 0x0F, length);

  // Exactly sized copies: any read before the start or past the valid bytes
  // lands outside the allocation.
  auto buffer = std::make_unique<uint8_t[]>(length);
  if (length) std::memcpy(buffer.get(), data + kRecordInputHeader, length);
  const size_t roomAgain = recordSize <= length ? recordSize : 0;
  auto first = std::make_unique<uint8_t[]>(roomAgain);
  Reframe firstFraming{{first.get(), roomAgain}};
  if (unframe(call, buffer.get(), length, lead, &firstFraming) != 0 || firstFraming.status != 0) return 0;

  auto second = std::make_unique<uint8_t[]>(recordSize);
  Reframe secondFraming{{second.get(), recordSize}};
  if (unframe(call, first.get(), recordSize, 0, &secondFraming) != 0)
    broken(call, "the unframer refuses what the framer wrote");
  if (secondFraming.status != 0) broken(call, "the framer refuses a record it wrote and read back");
  if (std::memcmp(first.get(), second.get(), recordSize) != 0) {
    size_t offset = 0;
    while (first[offset] == second[offset]) ++offset;
    std::fprintf(stderr, "byte %zu: framed as 0x%02x, then as 0x%02x\n", offset, first[offset], second[offset]);
    broken(call, "framing, unframing and framing again changed the bytes");
  }
  return 0;
}
