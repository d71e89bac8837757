// Hand-built frames and an MD5 computed here, independent of the client's
// checksum code.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <utility>
#include <vector>

using Digest = std::array<uint8_t, 16>;

// MD5 over the concatenation of the given byte ranges.
inline Digest md5Of(std::initializer_list<std::pair<const uint8_t*, size_t>> parts) {
  // Zero-initialised, so the array has defined contents before EVP_DigestFinal_ex writes the 16
  // MD5 bytes into it.
  Digest digest{};
  EVP_MD_CTX* state = EVP_MD_CTX_new();
  unsigned int length = 0;
  EVP_DigestInit_ex(state, EVP_md5(), nullptr);
  // All parts feed one running digest, so the result depends on the joined bytes and not on where
  // they are split.
  for (const auto& [data, size] : parts) EVP_DigestUpdate(state, data, size);
  EVP_DigestFinal_ex(state, digest.data(), &length);
  EVP_MD_CTX_free(state);
  return digest;
}

// A frame message: 32 header bytes (zero checksum) and a body of bodySize bytes
// starting with opcode.
inline std::vector<uint8_t> makeMessage(uint32_t bodySize, uint8_t opcode, uint32_t payloadSize, uint8_t flags,
                                        uint8_t version, uint32_t seed = 7) {
  // The vector starts zeroed and the header fields are written from offset 16, which leaves bytes
  // 0 to 15 as the zero checksum.
  std::vector<uint8_t> message(32 + bodySize);
  std::mt19937 random(seed);
  for (size_t i = 32; i < message.size(); ++i) message[i] = static_cast<uint8_t>(random() % 7);
  // The frame size counts the payload although the payload is not in the returned bytes: a 32-byte
  // body with a 100-byte payload gives 164 in the header and a 64-byte vector.
  const uint32_t frameSize = static_cast<uint32_t>(message.size()) + payloadSize;
  // Both sizes are big-endian, so 164 is stored as 0, 0, 0, 0xA4.
  const uint8_t header[16] = {static_cast<uint8_t>(frameSize >> 24), static_cast<uint8_t>(frameSize >> 16),
                              static_cast<uint8_t>(frameSize >> 8), static_cast<uint8_t>(frameSize),
                              static_cast<uint8_t>(payloadSize >> 24), static_cast<uint8_t>(payloadSize >> 16),
                              static_cast<uint8_t>(payloadSize >> 8), static_cast<uint8_t>(payloadSize),
                              0, 0, 0x12, 0x34, 0, flags, 5, version};
  std::copy(std::begin(header), std::end(header), message.begin() + 16);
  // Without a body the vector ends at index 31, so there is no place for an opcode.
  if (bodySize != 0) message[32] = opcode;
  return message;
}

inline std::vector<uint8_t> makePayload(size_t size, bool compressible, uint32_t seed = 3) {
  std::vector<uint8_t> payload(size);
  std::mt19937 random(seed);
  // The index i % 8 stays within the eight visible characters and never reaches the terminating
  // null; a compressible size of 10 gives "payload pa".
  for (size_t i = 0; i < size; ++i)
    payload[i] = compressible ? static_cast<uint8_t>("payload "[i % 8]) : static_cast<uint8_t>(random());
  return payload;
}
