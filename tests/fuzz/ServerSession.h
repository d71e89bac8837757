// One connection to the loopback test server, as its fuzz target and the
// target's seed generator run it: the bytes a peer sends are served by a
// fresh server over a socket pair, while the replies are read and dropped.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "TestServer.h"

namespace lodestar_fuzz {

// The end the peer "connected to", as GetServerProperties from version 6 names it.
inline constexpr uint16_t kServerSessionPort = 9387;

// The server a session meets: default credentials, a store "store" holding
// "object" (with bytes) and "other" (empty). Frames are kept small.
lodestar_test::ServerConfig serverSessionConfig();

// Serves the stream on one connection and returns the journal of its frames.
// Each whole frame's checksum is made anew before it is sent (when mend is
// set), so that changed bytes reach the readers behind the check.
std::vector<lodestar_test::JournalEntry> serveSession(std::span<const uint8_t> stream, bool mend);

}  // namespace lodestar_fuzz
