// The scripted overlapped-read peer (see ScriptedPeer.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "mod_teaming/ClientTeamingModuleData.h"
#include "mod_transport/DataTransport.h"

namespace scripted_peer {

struct Sent {
  uint64_t Offset, Size;
  uint32_t Slot;
};
struct Reply {
  uint32_t Slot;
  int32_t Soft;
  uint64_t Bytes;
  ErrorNum Hard;  // non-zero: the read itself fails
};
using Script = std::function<Reply(const Sent&)>;

// What the unknown-slot report returns (the transport's disconnect status).
inline constexpr ErrorNum kSlotNotFound = -9303;

// Forgets what was sent and answers from now on with the script (null: in full).
void reset(Script script);
std::vector<Sent> sent();
// No reply until this many requests have been sent.
void holdRepliesUntil(size_t sentCount);
// The sendIndex-th request sent (from 0) goes out, but its send call returns
// status, and only once the replyIndex-th reply's payload has begun to land
// (its placement asked); that payload then takes a while to come.
void failSendWhileReplyLands(size_t sendIndex, size_t replyIndex, ErrorNum status);

}  // namespace scripted_peer
