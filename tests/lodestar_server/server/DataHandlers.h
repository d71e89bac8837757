// The data-session operations the test server serves on its object data:
// server properties (38), object data jobs and flush (39, 40, 48), section
// writes (41, 44, 45), byte writes and reads (42, 43, 46, 47) and overlapped
// extent reads (79, 80).
#pragma once

#include <cstdint>

namespace lodestar_test {

class TestServer;

inline constexpr uint8_t kOpDataGetServerProperties = 38;
inline constexpr uint8_t kOpStartObjectDataJob = 39;
inline constexpr uint8_t kOpFinishObjectDataJob = 40;
inline constexpr uint8_t kOpSeekToWriteSections = 41;
inline constexpr uint8_t kOpSeekToWriteBytes = 42;
inline constexpr uint8_t kOpSeekToReadBytes = 43;
inline constexpr uint8_t kOpMatchSection = 44;
inline constexpr uint8_t kOpStoreSection = 45;
inline constexpr uint8_t kOpWriteBytes = 46;
inline constexpr uint8_t kOpReadBytes = 47;
inline constexpr uint8_t kOpObjectFlush = 48;
inline constexpr uint8_t kOpSeekToReadOverlapped = 79;
inline constexpr uint8_t kOpReadOverlapped = 80;

// Data sessions: logout, and from 38 the opcodes of the session's version.
bool dataOpcodeExists(uint8_t opcode, uint8_t version);
// Requests whose header carries a section transaction id, and requests that carry a payload.
bool dataOpcodeCarriesTransactionId(uint8_t opcode);
bool dataRequestCarriesPayload(uint8_t opcode);

void installDataHandlers(TestServer& server);

}  // namespace lodestar_test
