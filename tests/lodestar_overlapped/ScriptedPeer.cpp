// A scripted stand-in for the teaming layer's overlapped-read entry points,
// linked in their place: every request sent is answered in order by the
// test's script, which can name any slot, size, status or failure.
#include "ScriptedPeer.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

std::mutex mutex;
std::condition_variable arrived;
std::deque<scripted_peer::Sent> queue;
std::vector<scripted_peer::Sent> history;
scripted_peer::Script script;
size_t holdUntil = 0;
size_t answered = 0;
// The request whose send fails while a reply lands, and that reply (none: SIZE_MAX).
size_t failSendIndex = SIZE_MAX, landingReplyIndex = SIZE_MAX;
ErrorNum failStatus = OSCLT_ERR_SUCCESS;
bool replyLanding = false;

}  // namespace

namespace scripted_peer {

void reset(Script s) {
  std::lock_guard lock(mutex);
  queue.clear();
  history.clear();
  script = std::move(s);
  holdUntil = 0;
  answered = 0;
  failSendIndex = landingReplyIndex = SIZE_MAX;
  replyLanding = false;
}

void failSendWhileReplyLands(size_t sendIndex, size_t replyIndex, ErrorNum status) {
  std::lock_guard lock(mutex);
  failSendIndex = sendIndex;
  landingReplyIndex = replyIndex;
  failStatus = status;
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
  std::unique_lock lock(mutex);
  const scripted_peer::Sent s{extent->ObjectExtent.Offset, extent->ObjectExtent.Size, slot};
  const bool fails = history.size() == failSendIndex;
  queue.push_back(s);
  history.push_back(s);
  arrived.notify_all();
  if (!fails) return OSCLT_ERR_SUCCESS;
  // The request went out whole (its reply comes), yet the call reports a
  // failure, and only once the chosen reply has begun to land.
  arrived.wait_for(lock, std::chrono::seconds(5), [] { return replyLanding; });
  return failStatus;
}

ErrorNum osCltTeamData_ObjectReadOverlappedExtentBytesResponse(ClientTeamingDataContextType* context,
                                                               uint32_t* pSlotNumber, int32_t* pSoftErrorStatus,
                                                               BufferType* pDataPayload,
                                                               uint32_t containingBufferSize) {
  return osCltTeamData_ObjectReadOverlappedExtentBytesResponsePlaced(context, nullptr, nullptr, pSlotNumber,
                                                                    pSoftErrorStatus, pDataPayload, containingBufferSize);
}

// As the transport does: the payload's place is asked with the reply's slot
// and size, once the size has passed the buffer the read was given.
ErrorNum osCltTeamData_ObjectReadOverlappedExtentBytesResponsePlaced(
    ClientTeamingDataContextType*, OverlappedPayloadPlacement placement, void* pPlacementArgument,
    uint32_t* pSlotNumber, int32_t* pSoftErrorStatus, BufferType* pDataPayload, uint32_t containingBufferSize) {
  std::unique_lock lock(mutex);
  const auto ready = [] { return !queue.empty() && history.size() >= holdUntil; };
  if (!arrived.wait_for(lock, std::chrono::seconds(5), ready)) return OSCLT_ERR_INTERNAL_ERROR;
  const scripted_peer::Sent s = queue.front();
  queue.pop_front();
  const bool landing = answered++ == landingReplyIndex;
  const scripted_peer::Reply r = script ? script(s) : scripted_peer::Reply{s.Slot, 0, s.Size, 0};
  if (r.Hard) return r.Hard;
  if (r.Bytes > containingBufferSize) return OSCLT_ERR_INTERNAL_ERROR;
  uint8_t* placed = nullptr;
  if (placement && r.Bytes != 0 && r.Slot <= OSCLTTRN_DATA_OVERLAPPED_SLOTS) {
    lock.unlock();  // the pipeline takes its own mutex to answer
    placed = placement(pPlacementArgument, r.Slot, static_cast<uint32_t>(r.Bytes));
    lock.lock();
  }
  if (placed) pDataPayload->pBufferLocation = placed;
  if (landing) {
    // The failing send reports now; the payload is still coming in.
    replyLanding = true;
    arrived.notify_all();
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock.lock();
  }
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
