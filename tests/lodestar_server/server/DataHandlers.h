// The data-session operations the test server serves on its object data:
// server properties (38), object data jobs and flush (39, 40, 48), section
// writes (41, 44, 45), byte writes and reads (42, 43, 46, 47), overlapped
// extent reads (79, 80); and in their own files section reads (54 to 56),
// clones and parents (57 to 60, 74 to 76), teamed operations (63 to 68), the
// scratch pad (69 to 73) and extent verification (78).
#pragma once

#include <cstdint>
#include <span>

namespace lodestar_test {

class TestServer;
class BackgroundWork;
struct PreparedChunks;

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
inline constexpr uint8_t kOpSeekToReadSections = 54;
inline constexpr uint8_t kOpGetSectionManifest = 55;
inline constexpr uint8_t kOpGetSectionChunks = 56;
inline constexpr uint8_t kOpSeekToCloneExtents = 57;
inline constexpr uint8_t kOpCloneExtent = 58;
inline constexpr uint8_t kOpOpenParent = 59;
inline constexpr uint8_t kOpCloseParent = 60;
inline constexpr uint8_t kOpTeamedDataGetUUID = 63;
inline constexpr uint8_t kOpTeamedDataModeSession = 64;
inline constexpr uint8_t kOpTeamedBidSection = 65;
inline constexpr uint8_t kOpTeamedSkipSection = 66;
inline constexpr uint8_t kOpTeamedSkipBytes = 67;
inline constexpr uint8_t kOpTeamedGetExtentRegions = 68;
inline constexpr uint8_t kOpScratchPadWrite = 69;
inline constexpr uint8_t kOpScratchPadRead = 70;
inline constexpr uint8_t kOpScratchPadStat = 71;
inline constexpr uint8_t kOpScratchPadSync = 72;
inline constexpr uint8_t kOpScratchPadTruncate = 73;
inline constexpr uint8_t kOpSeekToReadParentExtents = 74;
inline constexpr uint8_t kOpReadParentExtentBytes = 75;
inline constexpr uint8_t kOpSkipParentExtentBytes = 76;
inline constexpr uint8_t kOpVerifyExtent = 78;
inline constexpr uint8_t kOpSeekToReadOverlapped = 79;
inline constexpr uint8_t kOpReadOverlapped = 80;

// Data sessions: logout, and from 38 the opcodes of the session's version.
bool dataOpcodeExists(uint8_t opcode, uint8_t version);
// Requests whose header carries a section transaction id, and requests that carry a payload.
bool dataOpcodeCarriesTransactionId(uint8_t opcode);
bool dataRequestCarriesPayload(uint8_t opcode);

// Frames the chunk records of a store-section payload (restored if it came
// compressed) as its bytes arrive (received: all that came so far) and has
// the helpers hash each whole raw record. The payload must stay in place.
class StorePayloadWatch {
 public:
  explicit StorePayloadWatch(PreparedChunks& into) : into_(into) {}
  void received(std::span<const uint8_t> received, BackgroundWork& work);

 private:
  PreparedChunks& into_;
  size_t next_ = 0;
};

void installDataHandlers(TestServer& server);
void installDataReadHandlers(TestServer& server);     // 54 to 56
void installCloneHandlers(TestServer& server);        // 57 to 60, 74 to 76
void installTeamedDataHandlers(TestServer& server);   // 63 to 68
void installScratchPadHandlers(TestServer& server);   // 69 to 73, 78

}  // namespace lodestar_test
