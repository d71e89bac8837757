#include "mod_lib/Md5Lanes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "mod_lib/Md5LanesKernel.h"

namespace {

using HashEqual = void (*)(const uint8_t* const*, size_t, uint8_t* const*);

struct Kernel {
  unsigned Width;  // pieces taken together
  HashEqual Run;   // null: each piece through OpenSSL
  size_t Fewest;  // fewer pieces than this go one at a time: cheaper than idle lanes
};

unsigned cpuWidth() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return 16;
  if (__builtin_cpu_supports("avx2")) return 8;
  return 1;
}

std::atomic<unsigned> forcedWidth{0};

Kernel kernel() {
  static const unsigned native = cpuWidth();
  const unsigned forced = forcedWidth.load(std::memory_order_relaxed);
  const unsigned width = forced ? std::min(forced, native) : native;
  // A pass of 16 lanes costs about four single pieces, one of 8 about five.
  if (width >= 16) return {16, osCltMd5Prv_HashEqual16, 4};
  if (width >= 8) return {8, osCltMd5Prv_HashEqual8, 5};
  return {16, nullptr, 0};
}

// MD5 fetched once: the per-call lookup of EVP_md5() takes a lock that the
// threads hashing pieces would all contend for.
const EVP_MD* md5Method() {
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return method ? method : EVP_md5();
}

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* state) const { EVP_MD_CTX_free(state); }
};

bool hashOneByOne(const uint8_t* const* messages, size_t count, size_t size, uint8_t* digests) {
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> state(EVP_MD_CTX_new());
  if (!state) return false;
  for (size_t i = 0; i < count; ++i) {
    unsigned int length = 0;
    if (EVP_DigestInit_ex(state.get(), md5Method(), nullptr) != 1 ||
        EVP_DigestUpdate(state.get(), messages[i], size) != 1 ||
        EVP_DigestFinal_ex(state.get(), digests + i * OSCLT_MD5_DIGEST_SIZE, &length) != 1 ||
        length != OSCLT_MD5_DIGEST_SIZE)
      return false;
  }
  return true;
}

// Up to k.Width messages of one size; idle lanes hash the first message again.
bool hashGroup(const Kernel& k, const uint8_t* const* messages, size_t count, size_t size, uint8_t* digests) {
  if (!k.Run || count < k.Fewest) return hashOneByOne(messages, count, size, digests);
  const uint8_t* p[16];
  uint8_t spare[16][OSCLT_MD5_DIGEST_SIZE];
  uint8_t* out[16];
  for (unsigned l = 0; l < k.Width; ++l) {
    p[l] = messages[l < count ? l : 0];
    out[l] = l < count ? digests + l * OSCLT_MD5_DIGEST_SIZE : spare[l];
  }
  k.Run(p, size, out);
  return true;
}

}  // namespace

bool osCltMd5_Pieces(const uint8_t* data, size_t size, size_t pieceSize, size_t first, size_t count,
                     uint8_t* digests) {
  const Kernel k = kernel();
  // A piece asked for past the end is taken as empty rather than read.
  auto bytesOf = [&](size_t piece) {
    const size_t start = piece * pieceSize;
    return start < size ? std::min(pieceSize, size - start) : 0;
  };
  const uint8_t* messages[16];
  size_t i = 0;
  while (i < count) {
    // A run of pieces of one size: whole ones, or the shorter last one alone.
    const size_t pieceBytes = bytesOf(first + i);
    size_t n = 0;
    while (n < k.Width && i + n < count) {
      const size_t start = (first + i + n) * pieceSize;
      if (bytesOf(first + i + n) != pieceBytes) break;
      messages[n++] = data + std::min(start, size);
    }
    if (!hashGroup(k, messages, n, pieceBytes, digests + i * OSCLT_MD5_DIGEST_SIZE)) return false;
    i += n;
  }
  return true;
}

unsigned osCltMd5_Width() {
  const Kernel k = kernel();
  return k.Run ? k.Width : 1;
}

void osCltMd5_ForceWidth(unsigned lanes) { forcedWidth.store(lanes, std::memory_order_relaxed); }
