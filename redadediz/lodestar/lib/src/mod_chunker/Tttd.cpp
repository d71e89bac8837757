#include "mod_chunker/Tttd.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint64_t kFirstTestPosition = TTTD_MIN_BREAK_SIZE - 1;
constexpr uint32_t kCandidateMask = 1023;  // low 10 bits all ones: a break candidate
constexpr uint32_t kMainMask = 2047;       // low 11 bits all ones: a main break

void buildTables(tttd_state* state) {
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t v = b;
    for (int k = 0; k < 32; ++k) {
      const bool top = (v & 0x80000000u) != 0;
      v <<= 1;
      if (top) v ^= TTTD_POLYNOMIAL;
    }
    state->shift_table[b] = v;
  }
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t v = b;
    for (uint32_t k = 0; k < TTTD_WINDOW_SIZE; ++k) v = (v << 8) ^ state->shift_table[v >> 24];
    state->out_table[b] = v;
  }
}

void resetChunk(tttd_state* state) {
  state->position = 0;
  state->backup_break = 0;
  std::memset(state->window, 0, sizeof state->window);
  state->fingerprint = 0;
}

// The fingerprint after one more byte: shift in `in`, take out `out` (48 bytes older).
inline uint32_t roll(const tttd_state* state, uint32_t fingerprint, uint8_t in, uint8_t out) {
  return ((fingerprint << 8) & state->fingerprint_mask) ^ state->shift_table[fingerprint >> 24] ^ in ^
         state->out_table[out];
}

inline void rollWindow(tttd_state* state, uint8_t c) {
  const uint8_t out = state->window[state->window_index];
  state->window[state->window_index] = c;
  state->fingerprint = roll(state, state->fingerprint, c, out);
  if (++state->window_index == TTTD_WINDOW_SIZE) state->window_index = 0;
}

// The fingerprint is the window's 48 bytes as a polynomial mod P, whatever came
// before them, so a scan can start anywhere from the 48 bytes in front of it.
inline uint32_t warmUp(const tttd_state* state, const uint8_t* data, uint64_t from) {
  uint32_t fingerprint = 0;
  for (uint64_t k = from - TTTD_WINDOW_SIZE; k < from; ++k)
    fingerprint = (fingerprint << 8) ^ state->shift_table[fingerprint >> 24] ^ data[k];
  return fingerprint;
}

struct Breaks {
  int64_t main = -1;    // index of the first main break
  int64_t backup = -1;  // index of the latest backup break before it
};

// Tests the indexes [from, to) of data one by one; from >= 48.
void scanSequential(const tttd_state* state, const uint8_t* data, uint64_t from, uint64_t to, Breaks& found) {
  uint32_t fingerprint = warmUp(state, data, from);
  for (uint64_t q = from; q < to; ++q) {
    fingerprint = roll(state, fingerprint, data[q], data[q - TTTD_WINDOW_SIZE]);
    if ((fingerprint & kCandidateMask) == kCandidateMask) {
      if ((fingerprint & kMainMask) == kMainMask) {
        found.main = static_cast<int64_t>(q);
        return;
      }
      found.backup = static_cast<int64_t>(q);
    }
  }
}

// Tests [from, from + 4 * kLane) as four interleaved lanes: four independent
// fingerprint chains keep the core busy where one chain waits on its table
// loads. The answer is the same as testing the bytes in order.
constexpr uint64_t kLane = 192;
constexpr int kLanes = 4;

void scanLanes(const tttd_state* state, const uint8_t* data, uint64_t from, Breaks& found) {
  uint32_t fp[kLanes];
  int64_t mainAt[kLanes];
  int64_t backupAt[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    fp[l] = warmUp(state, data, from + l * kLane);
    mainAt[l] = -1;
    backupAt[l] = -1;
  }
  const uint8_t* lane0 = data + from;
  const uint8_t* lane1 = lane0 + kLane;
  const uint8_t* lane2 = lane1 + kLane;
  const uint8_t* lane3 = lane2 + kLane;
  const uint32_t* shift = state->shift_table;
  const uint32_t* out = state->out_table;
  for (uint64_t k = 0; k < kLane; ++k) {
    fp[0] = (fp[0] << 8) ^ shift[fp[0] >> 24] ^ lane0[k] ^ out[lane0[k - TTTD_WINDOW_SIZE]];
    fp[1] = (fp[1] << 8) ^ shift[fp[1] >> 24] ^ lane1[k] ^ out[lane1[k - TTTD_WINDOW_SIZE]];
    fp[2] = (fp[2] << 8) ^ shift[fp[2] >> 24] ^ lane2[k] ^ out[lane2[k - TTTD_WINDOW_SIZE]];
    fp[3] = (fp[3] << 8) ^ shift[fp[3] >> 24] ^ lane3[k] ^ out[lane3[k - TTTD_WINDOW_SIZE]];
    const bool candidate = ((fp[0] & kCandidateMask) == kCandidateMask) | ((fp[1] & kCandidateMask) == kCandidateMask) |
                           ((fp[2] & kCandidateMask) == kCandidateMask) | ((fp[3] & kCandidateMask) == kCandidateMask);
    if (__builtin_expect(!candidate, 1)) continue;
    for (int l = 0; l < kLanes; ++l) {
      if ((fp[l] & kCandidateMask) != kCandidateMask || mainAt[l] >= 0) continue;
      const int64_t index = static_cast<int64_t>(from + l * kLane + k);
      if ((fp[l] & kMainMask) == kMainMask) {
        mainAt[l] = index;
        if (l == 0) {
          found.main = index;
          return;
        }
      } else {
        backupAt[l] = index;
      }
    }
  }
  for (int l = 0; l < kLanes; ++l) {
    if (backupAt[l] >= 0) found.backup = backupAt[l];
    if (mainAt[l] >= 0) {
      found.main = mainAt[l];
      return;
    }
  }
}

// The whole test range [first, end) lies in data with the 48 bytes before it.
Breaks scanChunk(const tttd_state* state, const uint8_t* data, uint64_t first, uint64_t end) {
  Breaks found;
  uint64_t q = first;
  for (; q + kLanes * kLane <= end; q += kLanes * kLane) {
    scanLanes(state, data, q, found);
    if (found.main >= 0) return found;
  }
  scanSequential(state, data, q, end, found);
  return found;
}

}  // namespace

tttd_state* tttd_init() {
  auto* state = static_cast<tttd_state*>(std::calloc(1, sizeof(tttd_state)));
  if (!state) return nullptr;
  state->avg_break_size = TTTD_AVG_BREAK_SIZE;
  state->min_break_size = TTTD_MIN_BREAK_SIZE;
  state->max_break_size = TTTD_MAX_BREAK_SIZE;
  state->window_start = TTTD_WINDOW_START;
  state->main_break_bit = 1024;
  state->backup_break_mask = 1023;
  state->fingerprint_mask = 0xFFFFFFFFu;
  buildTables(state);
  return state;
}

uint64_t tttd_get_break(tttd_state* state, const uint8_t* data, uint64_t n) {
  const uint64_t p = state->position;
  const uint64_t maximum = state->max_break_size;
  if (p + n < state->window_start) {
    state->position = p + n;
    return 0;
  }
  if (state->max_cut_run == 3) {
    // A long run of maximum-size cuts: this chunk is cut unread.
    if (maximum - p > n) {
      state->position = p + n;
      return 0;
    }
    state->max_cut_run = 2;
    state->position = 0;
    return maximum;
  }
  uint64_t i = 0;
  if (p < state->window_start) {
    i = state->window_start - p;
    if (i >= n) {
      state->position = p + n;
      return 0;
    }
  }
  const uint64_t end = n < maximum - p ? n : maximum - p;
  uint64_t length = 0;
  if (p <= state->window_start && end == maximum - p) {
    // The whole chunk is here: scan straight from the data.
    const Breaks found = scanChunk(state, data, kFirstTestPosition - p, end);
    if (found.main >= 0) {
      length = p + static_cast<uint64_t>(found.main) + 1;
    } else if (found.backup >= 0) {
      length = p + static_cast<uint64_t>(found.backup) + 1;
    }
  } else {
    for (; p + i < kFirstTestPosition && i < n; ++i) rollWindow(state, data[i]);
    for (; i < end; ++i) {
      rollWindow(state, data[i]);
      if ((state->fingerprint & state->backup_break_mask) != state->backup_break_mask) continue;
      if (state->fingerprint & state->main_break_bit) {
        length = p + i + 1;
        break;
      }
      state->backup_break = p + i + 1;
    }
    if (length == 0) {
      if (p + i < maximum) {
        state->position = p + i;
        return 0;
      }
      length = state->backup_break;
    }
  }
  resetChunk(state);
  if (length != 0) {
    state->max_cut_run = 0;
    return length;
  }
  state->max_cut_run += 1;
  return maximum;
}

int64_t tttd_get_min_break_size(const tttd_state* state) {
  return state ? static_cast<int64_t>(state->min_break_size) : -1;
}
int64_t tttd_get_avg_break_size(const tttd_state* state) {
  return state ? static_cast<int64_t>(state->avg_break_size) : -1;
}
int64_t tttd_get_max_break_size(const tttd_state* state) {
  return state ? static_cast<int64_t>(state->max_break_size) : -1;
}
void tttd_free(tttd_state* state) { std::free(state); }
