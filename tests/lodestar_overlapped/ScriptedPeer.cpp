// A scripted stand-in for the teaming layer's overlapped-read entry points,
// linked in their place: every request sent is answered in order by the
// test's script, which can name any slot, size, status or failure.
#include "ScriptedPeer.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

std::mutex mutex;
std::condition_variable arrived;
std::deque<scripted_peer::Sent> queue;
std::vector<scripted_peer::Sent> history;
scripted_peer::Script script;
size_t holdUntil = 0;

}  // namespace

namespace scripted_peer {

void reset(Script s) {
  std::lock_guard lock(mutex);
  queue.clear();
  history.clear();
  script = std::move(s);
  holdUntil = 0;
}

void holdRepliesUntil(size_t sentCount) {
  std::lock_guard lock(mutex);
  holdUntil = sentCount;
}

std::vector<Sent> sent() {
  std::lock_guard lock(mutex);
  return history;
}

}  // namespace scripted_peer

ErrorNum osCltTeamData_ObjectSeekToReadOverlappedExtents(ClientTeamingDataContextType*, const CredentialsType*, bool,
                                                         uint32_t, uint32_t, uint32_t*, uint32_t*) {
  return OSCLT_ERR_INTERNAL_ERROR;
}

ErrorNum osCltTeamData_PreAsyncRequest(ClientTeamingDataContextType*) { return OSCLT_ERR_SUCCESS; }

ErrorNum osCltTeamData_ObjectReadOverlappedExtentBytesRequest(ClientTeamingDataContextType*, const CredentialsType*,
                                                              const ObjectKeyExtent* extent, uint32_t slot) {
  std::lock_guard lock(mutex);
  const scripted_peer::Sent s{extent->ObjectExtent.Offset, extent->ObjectExtent.Size, slot};
  queue.push_back(s);
  history.push_back(s);
  arrived.notify_all();
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltTeamData_ObjectReadOverlappedExtentBytesResponse(ClientTeamingDataContextType*, uint32_t* pSlotNumber,
                                                               int32_t* pSoftErrorStatus, BufferType* pDataPayload,
                                                               uint32_t containingBufferSize) {
  std::unique_lock lock(mutex);
  const auto ready = [] { return !queue.empty() && history.size() >= holdUntil; };
  if (!arrived.wait_for(lock, std::chrono::seconds(5), ready)) return OSCLT_ERR_INTERNAL_ERROR;
  const scripted_peer::Sent s = queue.front();
  queue.pop_front();
  const scripted_peer::Reply r = script ? script(s) : scripted_peer::Reply{s.Slot, 0, s.Size, 0};
  if (r.Hard) return r.Hard;
  if (r.Bytes > containingBufferSize) return OSCLT_ERR_INTERNAL_ERROR;
  // The payload bytes are the low byte of their object offset.
  auto* out = static_cast<uint8_t*>(pDataPayload->pBufferLocation);
  for (uint64_t i = 0; i < r.Bytes; ++i) out[i] = static_cast<uint8_t>(s.Offset + i);
  *pSlotNumber = r.Slot;
  *pSoftErrorStatus = r.Soft;
  pDataPayload->BufferSize = static_cast<uint32_t>(r.Bytes);
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltTeamData_AsyncSlotNumberNotFound(ClientTeamingDataContextType*, uint32_t) {
  return scripted_peer::kSlotNotFound;
}
