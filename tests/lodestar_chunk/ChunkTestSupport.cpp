/*
 * Builds reproducible input for the chunker tests and wraps a chunking transaction so that it ends
 * with its scope. The constructor starts the transaction over the caller's buffer and keeps the
 * status in startStatus, the test cuts and hashes through the context, and the destructor ends
 * what is still open. The buffer must therefore outlive the transaction.
 */
#include "ChunkTestSupport.h"

#include <openssl/evp.h>

#include <random>

Bytes randomBytes(size_t size, uint32_t seed) {
  Bytes bytes(size);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

Bytes mixedBytes(size_t size, uint32_t seed) {
  Bytes bytes;
  bytes.reserve(size);
  std::mt19937 random(seed);
  static const char kText[] = "the quick brown fox jumps over the lazy dog; backup block of an archive volume\n";
  while (bytes.size() < size) {
    const size_t run = 1000 + random() % 20000;
    switch (random() % 3) {
      case 0:
        // Steps through the text 7 characters at a time from an offset set by the run length, so
        // runs differ from each other.
        for (size_t i = 0; i < run; ++i) bytes.push_back(static_cast<uint8_t>(kText[(i * 7 + run) % (sizeof kText - 1)]));
        break;
      case 1:
        for (size_t i = 0; i < run; ++i) bytes.push_back(static_cast<uint8_t>(random()));
        break;
      default:
        // An earlier block can be repeated only once more than run bytes exist. Until then this
        // choice adds nothing and the loop draws again; the check also keeps the modulo from being
        // zero.
        if (bytes.size() > run) {
          const size_t from = random() % (bytes.size() - run);
          for (size_t i = 0; i < run; ++i) bytes.push_back(bytes[from + i]);
        }
    }
  }
  // The last run may overshoot, so it is cut to the exact size.
  bytes.resize(size);
  return bytes;
}

Hash sha1(const uint8_t* data, size_t size) {
  Hash hash{};
  unsigned int length = 0;
  EXPECT_EQ(1, EVP_Digest(data, size, hash.data(), &length, EVP_sha1(), nullptr));
  return hash;
}

Transaction::Transaction(LogContextType* log, Bytes& buffer, StorageModeType mode, uint32_t maximumChunks,
                         tttd_state* breaker, const ExternalChunkerType* external, uint16_t varFix,
                         uint32_t sessionThreads)
    : mode_(mode) {
  options_.ThreadCount = sessionThreads;
  BufferType descriptor{static_cast<uint32_t>(buffer.size()), buffer.data()};
  startStatus = osCltChk_StartTransaction(log, &descriptor, 7, breaker, maximumChunks, &mode_, &options_, external,
                                          varFix, &context_);
}

Transaction::~Transaction() {
  // The context is null after a failed start or an explicit end(), and a transaction is not ended
  // twice.
  if (context_) {
    EXPECT_EQ(0, osCltChk_EndTransaction(&context_, &metrics));
  }
}

std::vector<uint32_t> Transaction::sizes() const {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < count(); ++i) out.push_back(record(i).UncompressedSize);
  return out;
}

ErrorNum Transaction::end(ChunkingAPICallMetrics* into) { return osCltChk_EndTransaction(&context_, into); }

void cutAndHash(Transaction& transaction, uint32_t size, uint16_t threads) {
  uint32_t reached = 0;
  ASSERT_EQ(0, osCltChk_Chunk(transaction.get(), size, true, &reached));
  ASSERT_EQ(size, reached);
  ASSERT_EQ(0, osCltChk_HashChunks(transaction.get(), threads, &reached));
  ASSERT_EQ(size, reached);
}
