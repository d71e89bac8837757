// The TTTD chunk breaker: content-defined cut points from a 32-bit Rabin
// fingerprint over a 48-byte window, with a main and a weaker backup break
// condition between fixed minimum and maximum chunk sizes. Plain computation
// on the caller's thread: it neither logs nor returns error codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr uint64_t TTTD_MIN_BREAK_SIZE = 1745;
inline constexpr uint64_t TTTD_AVG_BREAK_SIZE = 3850;
inline constexpr uint64_t TTTD_MAX_BREAK_SIZE = 10619;
inline constexpr uint32_t TTTD_WINDOW_SIZE = 48;
// Chunk position at which the window starts filling; earlier bytes are never read.
inline constexpr uint64_t TTTD_WINDOW_START = TTTD_MIN_BREAK_SIZE - 1 - TTTD_WINDOW_SIZE;
// Low 32 bits of P(x) = x^32 + x^28 + x^27 + x + 1.
inline constexpr uint32_t TTTD_POLYNOMIAL = 0x18000003u;

// One stream being cut, carried from call to call.
struct tttd_state {
  uint64_t avg_break_size;
  uint64_t min_break_size;
  uint64_t max_break_size;
  uint64_t window_start;
  uint32_t main_break_bit;
  uint32_t backup_break_mask;
  uint64_t max_cut_run;   // chunks in a row cut at the maximum without any break (0 to 3)
  uint64_t position;      // bytes of the current chunk consumed by earlier calls
  uint64_t backup_break;  // chunk length at the latest backup break; 0 for none
  uint32_t fingerprint;
  uint32_t fingerprint_mask;
  uint32_t window_index;
  uint8_t window[TTTD_WINDOW_SIZE];
  uint32_t out_table[256];    // b * x^384 mod P
  uint32_t shift_table[256];  // b * x^32 mod P
};

// A fresh state with both tables built; null when memory is exhausted.
tttd_state* tttd_init();
// data holds length bytes continuing the current chunk behind the bytes
// consumed so far. 0: no cut in them (all consumed); otherwise the length of
// the completed chunk from its first byte, and the state starts a new chunk.
uint64_t tttd_get_break(tttd_state* state, const uint8_t* data, uint64_t length);
// The sizes; -1 for a null state.
int64_t tttd_get_min_break_size(const tttd_state* state);
int64_t tttd_get_avg_break_size(const tttd_state* state);
int64_t tttd_get_max_break_size(const tttd_state* state);
void tttd_free(tttd_state* state);

// Cutting a long stream on several threads. The fingerprint at a position
// depends only on the 48 bytes ending there, so the break candidates of any
// range can be found apart from the others; the cuts are then chosen from them
// in stream order, exactly as tttd_get_break would choose them.
//
// Appends the candidates in [from, to) of data, each as (index << 1) | main,
// in index order. Indexes below 48 are not tested (no chunk tests them).
void tttd_collect_candidates(const tttd_state* state, const uint8_t* data, uint64_t from, uint64_t to,
                             std::vector<uint64_t>* out);
// True when the state stands at the start of a chunk with nothing consumed.
bool tttd_candidates_usable(const tttd_state* state);
// The length of the chunk starting at index chunkStart, which has at least the
// maximum chunk size of bytes behind it, from the candidates of its range;
// *next is where the search resumes (candidates before a chunk are skipped).
// Keeps the state's run of maximum-size cuts as tttd_get_break does.
uint64_t tttd_cut_from_candidates(tttd_state* state, const uint64_t* candidates, size_t count, size_t* next,
                                  uint64_t chunkStart);
