#include "mod_chunker/Tttd.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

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

// Four warm-ups at once: four independent chains instead of one after another.
inline void warmUpFour(const tttd_state* state, const uint8_t* data, uint64_t from, uint64_t stride, uint32_t& f0,
                       uint32_t& f1, uint32_t& f2, uint32_t& f3) {
  const uint32_t* const shift = state->shift_table;
  f0 = f1 = f2 = f3 = 0;
  for (const uint8_t *p = data + from - TTTD_WINDOW_SIZE, *const stop = data + from; p < stop; ++p) {
    f0 = (f0 << 8) ^ shift[f0 >> 24] ^ p[0];
    f1 = (f1 << 8) ^ shift[f1 >> 24] ^ p[stride];
    f2 = (f2 << 8) ^ shift[f2 >> 24] ^ p[2 * stride];
    f3 = (f3 << 8) ^ shift[f3 >> 24] ^ p[3 * stride];
  }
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

// One byte into each of four independent fingerprint chains (pointers at the
// bytes rolled in); true when any of them is a break candidate. A candidate
// has its low ten bits all ones: add one and they all clear.
__attribute__((always_inline)) inline bool rollFour(const tttd_state* state, uint32_t& f0, uint32_t& f1, uint32_t& f2,
                                                    uint32_t& f3, const uint8_t* p0, const uint8_t* p1,
                                                    const uint8_t* p2, const uint8_t* p3) {
  constexpr int kBack = -static_cast<int>(TTTD_WINDOW_SIZE);
  const uint32_t* const shift = state->shift_table;
  const uint32_t* const out = state->out_table;
  f0 = (f0 << 8) ^ shift[f0 >> 24] ^ *p0 ^ out[p0[kBack]];
  f1 = (f1 << 8) ^ shift[f1 >> 24] ^ *p1 ^ out[p1[kBack]];
  f2 = (f2 << 8) ^ shift[f2 >> 24] ^ *p2 ^ out[p2[kBack]];
  f3 = (f3 << 8) ^ shift[f3 >> 24] ^ *p3 ^ out[p3[kBack]];
  return !(((f0 + 1) & kCandidateMask) && ((f1 + 1) & kCandidateMask) && ((f2 + 1) & kCandidateMask) &&
           ((f3 + 1) & kCandidateMask));
}

// Tests [from, from + 4 * kLane) as four interleaved lanes: four independent
// fingerprint chains keep the core busy where one chain waits on its table
// loads. The answer is the same as testing the bytes in order.
constexpr uint64_t kLane = 256;
constexpr int kLanes = 4;

struct LaneBreaks {
  int64_t Main[kLanes];
  int64_t Backup[kLanes];
};

// Records the candidates among the four fingerprints at lane offset k; true
// when lane 0 has its main break (nothing after it matters then).
__attribute__((noinline)) bool noteBreaks(LaneBreaks& lanes, uint64_t from, int64_t k, uint32_t f0, uint32_t f1,
                                          uint32_t f2, uint32_t f3) {
  const uint32_t fp[kLanes] = {f0, f1, f2, f3};
  for (int l = 0; l < kLanes; ++l) {
    if ((fp[l] & kCandidateMask) != kCandidateMask || lanes.Main[l] >= 0) continue;
    const int64_t index = static_cast<int64_t>(from + l * kLane + k);
    if ((fp[l] & kMainMask) == kMainMask)
      lanes.Main[l] = index;
    else
      lanes.Backup[l] = index;
  }
  return lanes.Main[0] >= 0;
}

void scanLanes(const tttd_state* state, const uint8_t* data, uint64_t from, Breaks& found) {
  LaneBreaks lanes;
  for (int l = 0; l < kLanes; ++l) lanes.Main[l] = lanes.Backup[l] = -1;
  uint32_t f0, f1, f2, f3;
  warmUpFour(state, data, from, kLane, f0, f1, f2, f3);
  const uint8_t* p0 = data + from;
  for (int64_t k = 0; k < static_cast<int64_t>(kLane); ++k, ++p0) {
    if (__builtin_expect(!rollFour(state, f0, f1, f2, f3, p0, p0 + kLane, p0 + 2 * kLane, p0 + 3 * kLane), 1))
      continue;
    if (noteBreaks(lanes, from, k, f0, f1, f2, f3)) break;
  }
  for (int l = 0; l < kLanes; ++l) {
    if (lanes.Backup[l] >= 0) found.backup = lanes.Backup[l];
    if (lanes.Main[l] >= 0) {
      found.main = lanes.Main[l];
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

// Collects every candidate in [from, to) of data (from >= 48) in index order,
// four lanes at a time over blocks of kBlockLane bytes per lane. Plain scalar
// chains: the four fingerprints stay in registers.
constexpr uint64_t kBlockLane = 2048;

struct LaneCandidates {
  uint64_t Index[kLanes][kBlockLane];
  uint32_t Count[kLanes];
};

__attribute__((noinline)) void noteCandidates(LaneCandidates& found, uint64_t index, uint32_t f0, uint32_t f1,
                                              uint32_t f2, uint32_t f3) {
  const uint32_t fp[kLanes] = {f0, f1, f2, f3};
  for (int l = 0; l < kLanes; ++l)
    if ((fp[l] & kCandidateMask) == kCandidateMask)
      found.Index[l][found.Count[l]++] = ((index + l * kBlockLane) << 1) | ((fp[l] & kMainMask) == kMainMask);
}

void collectCandidates(const tttd_state* state, const uint8_t* data, uint64_t from, uint64_t to,
                       std::vector<uint64_t>& out) {
  thread_local std::unique_ptr<LaneCandidates> lanes;
  if (!lanes) lanes.reset(new LaneCandidates);
  LaneCandidates& found = *lanes;
  uint64_t q = from;
  for (; q + kLanes * kBlockLane <= to; q += kLanes * kBlockLane) {
    uint32_t f0, f1, f2, f3;
    warmUpFour(state, data, q, kBlockLane, f0, f1, f2, f3);
    found.Count[0] = found.Count[1] = found.Count[2] = found.Count[3] = 0;
    for (const uint8_t *p0 = data + q, *const stop = p0 + kBlockLane; p0 < stop; ++p0) {
      if (__builtin_expect(!rollFour(state, f0, f1, f2, f3, p0, p0 + kBlockLane, p0 + 2 * kBlockLane, p0 + 3 * kBlockLane), 1))
        continue;
      noteCandidates(found, static_cast<uint64_t>(p0 - data), f0, f1, f2, f3);
    }
    for (int l = 0; l < kLanes; ++l) out.insert(out.end(), found.Index[l], found.Index[l] + found.Count[l]);
  }
  if (q >= to) return;
  uint32_t fingerprint = warmUp(state, data, q);
  for (; q < to; ++q) {
    fingerprint = roll(state, fingerprint, data[q], data[q - TTTD_WINDOW_SIZE]);
    if ((fingerprint & kCandidateMask) == kCandidateMask)
      out.push_back((q << 1) | ((fingerprint & kMainMask) == kMainMask));
  }
}

}  // namespace

void tttd_collect_candidates(const tttd_state* state, const uint8_t* data, uint64_t from, uint64_t to,
                             std::vector<uint64_t>* out) {
  if (from < to) collectCandidates(state, data, from < TTTD_WINDOW_SIZE ? TTTD_WINDOW_SIZE : from, to, *out);
}

bool tttd_candidates_usable(const tttd_state* state) { return state->position == 0 && state->backup_break == 0; }

uint64_t tttd_cut_from_candidates(tttd_state* state, const uint64_t* candidates, size_t count, size_t* next,
                                  uint64_t chunkStart) {
  const uint64_t maximum = state->max_break_size;
  if (state->max_cut_run == 3) {
    state->max_cut_run = 2;
    return maximum;
  }
  const uint64_t first = chunkStart + kFirstTestPosition, end = chunkStart + maximum;
  size_t i = *next;
  while (i < count && (candidates[i] >> 1) < first) ++i;
  *next = i;
  uint64_t backup = 0;
  for (; i < count && (candidates[i] >> 1) < end; ++i) {
    const uint64_t length = (candidates[i] >> 1) - chunkStart + 1;
    if (candidates[i] & 1) {
      state->max_cut_run = 0;
      return length;
    }
    backup = length;
  }
  if (backup != 0) {
    state->max_cut_run = 0;
    return backup;
  }
  state->max_cut_run += 1;
  return maximum;
}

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
