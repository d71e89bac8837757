// MD5 of many equal pieces at once, one piece per vector lane.
//
// A frame's checksum hashes its payload in fixed pieces whose digests are
// combined afterwards. MD5 is one long dependency chain per message, so a
// single piece runs at a few bytes per cycle whatever the core; hashing 8 or
// 16 pieces side by side in the lanes of one vector register keeps every
// lane busy at the cost of one. The width is chosen once from the CPU (16
// lanes with AVX-512, 8 with AVX2, else one piece at a time); every width
// gives the same digests as any other MD5.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t OSCLT_MD5_DIGEST_SIZE = 16;

// The digests of count consecutive pieces of data, starting with piece first:
// piece i covers [i * pieceSize, min((i + 1) * pieceSize, size)) and its
// digest goes to digests + (i - first) * 16. A piece that starts at or past
// the end is hashed as empty; pieceSize must not be 0. Too few pieces to fill
// the lanes go one at a time through OpenSSL, whose only failure (no memory
// for its state) makes this false.
bool osCltMd5_Pieces(const uint8_t* data, size_t size, size_t pieceSize, size_t first, size_t count,
                     uint8_t* digests);

// How many pieces one pass hashes on this CPU: 16, 8, or 1 without AVX2. For
// tests, osCltMd5_ForceWidth(lanes) keeps to that width or less (0 lifts it).
unsigned osCltMd5_Width();
void osCltMd5_ForceWidth(unsigned lanes);
