// Helpers shared by the chunking transaction's operations.
#pragma once

#include <atomic>
#include <initializer_list>

#include "mod_chunker/ClientChunker.h"
#include "mod_lib/Timers.h"

// A failure of an operation: its message at ERROR, then the GOTO line.
#define OSCLTCHK_FAIL(context, status, ...)            \
  do {                                                 \
    OSCLT_LOG_FAIL((context), (status), __VA_ARGS__);  \
    return (status);                                   \
  } while (0)

// The state check shared by every operation: -1000 and nothing changed
// unless the transaction is in one of the accepted states.
ErrorNum osCltChkPrv_CheckState(ClientChunkingContextType* context, std::initializer_list<uint32_t> accepted,
                                const char* function, uint32_t line);
#define OSCLTCHK_CHECK_STATE(context, ...)                                                             \
  do {                                                                                                 \
    const ErrorNum stateStatus_ = osCltChkPrv_CheckState((context), {__VA_ARGS__}, __func__, __LINE__); \
    if (stateStatus_ != OSCLT_ERR_SUCCESS) return stateStatus_;                                        \
  } while (0)

// Null context: -1100 "The given pChunkingContext is null.".
ErrorNum osCltChkPrv_NullContext(const char* function, uint32_t line);
#define OSCLTCHK_CHECK_CONTEXT(context) \
  do {                                  \
    if (!(context)) return osCltChkPrv_NullContext(__func__, __LINE__); \
  } while (0)

// The entry banner of an operation at DEBUG, and its exit banner on every way out.
class osCltChkPrvCall {
 public:
  osCltChkPrvCall(ClientChunkingContextType* context, const char* function, uint32_t line);
  ~osCltChkPrvCall();
  osCltChkPrvCall(const osCltChkPrvCall&) = delete;
  osCltChkPrvCall& operator=(const osCltChkPrvCall&) = delete;

 private:
  ClientChunkingContextType* context_;
  const char* function_;
  uint32_t line_;
};
#define OSCLTCHK_CALL(context) osCltChkPrvCall chunkerCall_((context), __func__, __LINE__)

// Metrics may be updated by several member threads at once.
inline void osCltChkPrv_Count(ClientChunkingContextType* context, ChunkingAPICallSlot slot) {
  std::atomic_ref<uint64_t>(context->APICallMetrics.CallCount[slot]).fetch_add(1, std::memory_order_relaxed);
}
// Counts a call in its slot and starts its timer.
inline TimerType osCltChkPrv_CountCall(ClientChunkingContextType* context, ChunkingAPICallSlot slot) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  osCltChkPrv_Count(context, slot);
  return timer;
}
inline void osCltChkPrv_AddTime(ClientChunkingContextType* context, ChunkingAPICallSlot slot, uint64_t microseconds) {
  std::atomic_ref<uint64_t>(context->APICallMetrics.ElapsedMicroseconds[slot])
      .fetch_add(microseconds, std::memory_order_relaxed);
}
inline void osCltChkPrv_AddTimer(ClientChunkingContextType* context, ChunkingAPICallSlot slot, TimerType* timer) {
  osCltTim_StopTimer(timer);
  osCltChkPrv_AddTime(context, slot, osCltTim_GetElapsedTimeInMicroseconds(timer));
}

inline uint32_t osCltChkPrv_State(const ClientChunkingContextType* context) {
  return context->LastPerformedOperation.load(std::memory_order_acquire);
}
inline void osCltChkPrv_SetState(ClientChunkingContextType* context, uint32_t state) {
  context->LastPerformedOperation.store(state, std::memory_order_release);
}

// 40 upper-case hexadecimal characters and a terminating 0.
struct osCltChkHashText {
  char Text[2 * OSCLTCHK_HASH_SIZE + 1];
};
osCltChkHashText osCltChkPrv_HashText(const uint8_t* hash);

// Validation of a loaded manifest: chunk sizes by dedupe mode, their sum against sectionSize.
ErrorNum osCltChkPrv_ValidateManifest(ClientChunkingContextType* context, uint32_t sectionSize);

// The threads a chunking step may share its work with: the session's
// ThreadCount, 8 when it gives none.
inline uint32_t osCltChkPrv_ThreadCount(const ClientChunkingContextType* context) {
  const uint32_t asked = context->pSessionOptions ? context->pSessionOptions->ThreadCount : 0;
  return asked == 0 ? 8 : (asked < OSCLTCHK_MAXIMUM_THREADS ? asked : OSCLTCHK_MAXIMUM_THREADS);
}

inline uint16_t osCltChkPrv_ReadBigEndian16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void osCltChkPrv_WriteBigEndian16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
