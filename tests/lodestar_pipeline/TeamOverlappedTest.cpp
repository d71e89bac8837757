// The teaming layer's overlapped-read entry points over a real data session
// with the loopback test server: forwarded to the one member when not
// teamed, refused in teaming mode before anything is sent.
#include <limits>
#include <memory>

#include "support/lodestar/DataSessionSupport.h"
#include "mod_lib/Threads.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace {

using lodestar_data_test::Bytes;
using lodestar_data_test::DataSessionFixture;
using lodestar_data_test::seededBytes;
using lodestar_data_test::setString;

// Wraps the fixture's open data session in a one-member team context, so a test can call the team
// entry points directly. A test opens the session first, because makeTeam copies session_ into the
// context, and it clears Transports[0] once close() is done.
class TeamOverlappedTest : public DataSessionFixture {
 protected:
  // The data session open gives a single-server team context around the session.
  void makeTeam(bool teamingMode) {
    team_ = std::make_unique<ClientTeamingDataContextType>();
    ASSERT_EQ(0, osCltTbl_CopyTubeLogContext(&team_->LogContext, &log_));
    osCltTbl_SetTubeLogSessionInfo(&team_->LogContext, OSCLT_LOG_MODULE_TMD, "TMD");
    // The mutex call is given the team's own log context, so the log copy above has to come first.
    ASSERT_EQ(0, osCltThr_InitMutex(&team_->LogContext, &team_->DataContextMutex));
    team_->TeamingMode = teamingMode;
    team_->InitialTeamMemberIndex = 0;
    // Slot 0 has to match InitialTeamMemberIndex. The pointer is borrowed: TearDown releases the
    // team's mutex and log context but leaves the session to the base fixture.
    team_->Transports[0] = session_;
  }
  void TearDown() override {
    // team_ is still null when a test stopped before makeTeam.
    if (team_) {
      // The reverse of the order in makeTeam, as destroying the mutex still needs the log context.
      osCltThr_DestroyMutex(&team_->LogContext, &team_->DataContextMutex);
      osCltTbl_CleanTubeLogContext(&team_->LogContext);
    }
    DataSessionFixture::TearDown();
  }
  ObjectKeyExtent extent(uint64_t offset, uint64_t size) {
    ObjectKeyExtent e{};
    setString(e.ObjectKey, "object");
    e.ObjectExtent = {offset, size};
    return e;
  }

  std::unique_ptr<ClientTeamingDataContextType> team_;
};

TEST_F(TeamOverlappedTest, SeekAgreesAndAReadComesBackThroughTheOneMember) {
  openWithJob(12);
  // 4 MiB of seeded bytes, so the range read below, 12345 up to 112345, lies well inside the
  // object.
  const Bytes object = seededBytes(4u << 20, 9);
  seedObject(object);
  makeTeam(false);
  const CredentialsType credentials = callCredentials().ClientCredentials;
  uint32_t agreedBuffer = 0, agreedInFlight = 0;
  // Asks for a 2 MiB buffer and 10 requests in flight. Both must come back unchanged, and the
  // agreed buffer size then dimensions the receive buffer.
  ASSERT_EQ(0, osCltTeamData_ObjectSeekToReadOverlappedExtents(team_.get(), &credentials, false, 2u << 20, 10,
                                                               &agreedBuffer, &agreedInFlight));
  EXPECT_EQ(2u << 20, agreedBuffer);
  EXPECT_EQ(10u, agreedInFlight);

  const ObjectKeyExtent wanted = extent(12345, 100000);
  ASSERT_EQ(0, osCltTeamData_PreAsyncRequest(team_.get()));
  // The last argument, 3, is the slot number that the response has to bring back.
  ASSERT_EQ(0, osCltTeamData_ObjectReadOverlappedExtentBytesRequest(team_.get(), &credentials, &wanted, 3));
  Bytes got(agreedBuffer);
  // BufferSize goes in as 0, so the 100000 checked below can only come from the response.
  BufferType payload{0, got.data()};
  uint32_t slot = 0;
  // Starts at -1 so that the later check for 0 proves the response wrote it.
  int32_t soft = -1;
  ASSERT_EQ(0, osCltTeamData_ObjectReadOverlappedExtentBytesResponse(team_.get(), &slot, &soft, &payload,
                                                                     static_cast<uint32_t>(got.size())));
  EXPECT_EQ(3u, slot);
  EXPECT_EQ(0, soft);
  // Stops the test on a wrong length before the bytes are compared.
  ASSERT_EQ(100000u, payload.BufferSize);
  EXPECT_EQ(0, std::memcmp(got.data(), object.data() + 12345, 100000));
  EXPECT_EQ(0u, refusedFrames());
  EXPECT_EQ(0, close());
  team_->Transports[0] = nullptr;
}

TEST_F(TeamOverlappedTest, TeamingModeRefusesAllFiveBeforeTheTransport) {
  openWithJob(12);
  makeTeam(true);
  const CredentialsType credentials = callCredentials().ClientCredentials;
  // Compared with the count at the end: an equal number shows that none of the refused calls put a
  // frame on the wire.
  const size_t framesBefore = frames().size();
  // Both start at 7, so the zeros expected below show that the refusal itself clears the outputs.
  uint32_t agreedBuffer = 7, agreedInFlight = 7;
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED,
            osCltTeamData_ObjectSeekToReadOverlappedExtents(team_.get(), &credentials, false, 2u << 20, 10,
                                                            &agreedBuffer, &agreedInFlight));
  EXPECT_EQ(0u, agreedBuffer);
  EXPECT_EQ(0u, agreedInFlight);
  // The largest u32 extent passes the size check and meets the teaming refusal.
  const ObjectKeyExtent largest = extent(0, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED,
            osCltTeamData_ObjectReadOverlappedExtentBytesRequest(team_.get(), &credentials, &largest, 0));
  Bytes buffer(16);
  BufferType payload{0, buffer.data()};
  uint32_t slot = 0;
  int32_t soft = 0;
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED,
            osCltTeamData_ObjectReadOverlappedExtentBytesResponse(team_.get(), &slot, &soft, &payload, 16));
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED, osCltTeamData_PreAsyncRequest(team_.get()));
  EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED, osCltTeamData_AsyncSlotNumberNotFound(team_.get(), 5));
  EXPECT_EQ(framesBefore, frames().size());
  // The refused osCltTeamData_PreAsyncRequest must not have counted a request as in flight.
  EXPECT_EQ(0u, session_->AsyncRequestsInFlight);
  size_t refusals = 0;
  const std::string text = logText();
  // Each search resumes one character after the last hit, so every log entry counts once. Five are
  // expected, one each for the seek, the read request, the response, the pre-request call and the
  // slot-not-found call.
  for (size_t at = text.find("Overlapped Read not supported in Teaming Mode"); at != std::string::npos;
       at = text.find("Overlapped Read not supported in Teaming Mode", at + 1))
    ++refusals;
  EXPECT_EQ(5u, refusals);
  EXPECT_EQ(0, close());
  team_->Transports[0] = nullptr;
}

TEST_F(TeamOverlappedTest, ArgumentRefusalsSendNothing) {
  openWithJob(12);
  makeTeam(false);
  const CredentialsType credentials = callCredentials().ClientCredentials;
  const size_t framesBefore = frames().size();
  // 4294967296 bytes, one more than a u32 holds and one more than the largest extent the teaming
  // test gets past the size check.
  const ObjectKeyExtent tooLarge = extent(0, uint64_t{1} << 32);
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR,
            osCltTeamData_ObjectReadOverlappedExtentBytesRequest(team_.get(), &credentials, &tooLarge, 0));
  // Null credentials and an oversized extent together still give the same status.
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR,
            osCltTeamData_ObjectReadOverlappedExtentBytesRequest(team_.get(), nullptr, &tooLarge, 0));
  uint32_t agreed = 0;
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR,
            osCltTeamData_ObjectSeekToReadOverlappedExtents(team_.get(), nullptr, false, 1 << 20, 1, &agreed, &agreed));
  // No context: -1000 at once.
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR,
            osCltTeamData_ObjectReadOverlappedExtentBytesRequest(nullptr, &credentials, &tooLarge, 0));
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, osCltTeamData_PreAsyncRequest(nullptr));
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, osCltTeamData_AsyncSlotNumberNotFound(nullptr, 0));
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, osCltTeamData_ObjectSeekToReadOverlappedExtents(nullptr, &credentials, false,
                                                                                      1 << 20, 1, &agreed, &agreed));
  // Neither the argument refusals nor the null contexts may have added a frame.
  EXPECT_EQ(framesBefore, frames().size());
  EXPECT_EQ(0, close());
  team_->Transports[0] = nullptr;
}

}  // namespace
