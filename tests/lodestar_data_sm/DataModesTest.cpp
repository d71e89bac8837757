// The rules of the data-session modes that need no server: which modes the
// client admits per storage mode and teaming, the read-buffer ramp, and the
// section chunk count.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.h"
#include "mod_data/DataModes.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataStateMachine.h"
#include "mod_teaming/ClientTeamingTypes.h"

namespace {

// One session context is built by hand, with an error-level log and a teaming record but no
// server, so the mode and ramp functions can be called on it directly. The tests change only its
// storage mode and teaming flag between calls.
class DataModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    SessionLogLevelType levels{};
    for (auto& level : levels.LogLevel) level = OSCLT_LOG_LEVEL_ERROR;
    ASSERT_EQ(0, osCltTbl_InitTubeLogContext(&ctx_.LogContext, OSCLT_LOG_MODULE_DATA, "D", 1, "modes-test",
                                             (dir_ + "/client.log").c_str(), &levels, 1 << 20, 0));
    ctx_.pTeamingDataContext = team_.get();
  }
  void TearDown() override {
    osCltTbl_CleanTubeLogContext(&ctx_.LogContext);
  }
  // Both settings are overwritten on each call because the context is shared by all rows of a
  // test; the defaults clear a block size or teaming flag that an earlier row left behind.
  void object(uint32_t dedupeMode, uint32_t blockSize = 0, bool teamed = false) {
    ctx_.StorageMode = {dedupeMode, blockSize};
    team_->TeamingMode = teamed;
  }
  // Fixed-block rules are read from ctx_, so object() has to run before this.
  ErrorNum ramp(uint32_t current, uint32_t minimum, uint32_t maximum, bool rampUp, uint32_t* result) {
    return osCltDataPrv_SelectReadPipelineBufferSize(&ctx_, current, minimum, maximum, rampUp, result);
  }

  vault_test::TempDir tmp_{"lodestar-modes"};
  std::string dir_;
  // ctx_ holds a raw pointer to this record. Members are destroyed in reverse order, so declaring
  // it before ctx_ keeps it alive as long as the context.
  std::unique_ptr<ClientTeamingDataContextType> team_ = std::make_unique<ClientTeamingDataContextType>();
  ClientDataSessionContextType ctx_{};
};

TEST_F(DataModesTest, ClientAdmitsModesByStorageModeAndTeaming) {
  // Per mode 1 to 11: variable block, variable block teamed, fixed block,
  // fixed block teamed ('y' admitted).
  const char* const admitted[11] = {"yyyy", "ynnn", "nnnn", "yyyy", "yyyy", "yyyy",
                                    "yyyy", "nnnn", "yyyy", "nnnn", "ynyn"};
  for (uint32_t mode = 1; mode <= 11; ++mode) {
    const struct {
      uint32_t Dedupe;
      bool Teamed;
    } columns[4] = {{1, false}, {1, true}, {2, false}, {2, true}};
    for (int column = 0; column < 4; ++column) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " column " + std::to_string(column));
      // The same block size goes to all four columns, so only dedupe mode and teaming can explain
      // a different answer. For mode 11, "ynyn" means both block kinds are admitted and teaming
      // refuses either.
      object(columns[column].Dedupe, 4096, columns[column].Teamed);
      const ErrorNum expected = admitted[mode - 1][column] == 'y'
                                    ? OSCLT_ERR_SUCCESS
                                    : OSCLT_ERR_DATA_SESSION_MODE_NOT_SUPPORTED_FOR_OBJECT_STORAGE_MODE;
      EXPECT_EQ(expected, osCltDataPrv_SupportClientDataSessionModesForStorageMode(&ctx_, mode));
    }
    // No dedupe: nothing, whatever the server says.
    object(0, 0, false);
    EXPECT_EQ(OSCLT_ERR_DATA_SESSION_MODE_NOT_SUPPORTED_FOR_OBJECT_STORAGE_MODE,
              osCltDataPrv_SupportClientDataSessionModesForStorageMode(&ctx_, mode));
  }
  // An unknown dedupe mode is an internal error even for mode 1, which every known column admits.
  // An unknown session mode, 12 below, gets the ordinary not-supported code instead.
  object(3);
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, osCltDataPrv_SupportClientDataSessionModesForStorageMode(&ctx_, 1));
  object(1);
  EXPECT_EQ(OSCLT_ERR_DATA_SESSION_MODE_NOT_SUPPORTED_FOR_OBJECT_STORAGE_MODE,
            osCltDataPrv_SupportClientDataSessionModesForStorageMode(&ctx_, 12));
}

TEST_F(DataModesTest, ReadBufferRamp) {
  struct Case {
    const char* Name;
    uint32_t Dedupe, Block, Current, Minimum, Maximum;
    bool RampUp;
    ErrorNum Status;
    uint32_t Result;
  };
  // A current size between steps moves to the next one: 30000 gives 75776 even without ramp up.
  // Fixed block then rounds down to whole blocks: 75776 % 65536 is 10240, which leaves 65536. A
  // maximum of 60000 cannot hold one such block, hence the error.
  const Case cases[] = {
      {"first read ramps to the step above the minimum", 1, 0, 0, 4096, 1048576, true, 0, 20480},
      {"ramp up from a step", 1, 0, 20480, 4096, 1048576, true, 0, 75776},
      {"no ramp up keeps a step", 1, 0, 20480, 4096, 1048576, false, 0, 20480},
      {"last step ramps to the maximum", 1, 0, 4194304, 4096, 1048576, true, 0, 1048576},
      {"last step kept, bounded by the maximum", 1, 0, 4194304, 4096, 8388608, false, 0, 4194304},
      {"beyond the last step: the maximum", 1, 0, 5000000, 4096, 8388608, false, 0, 8388608},
      {"between steps without ramp up goes up", 1, 0, 30000, 4096, 1048576, false, 0, 75776},
      {"the maximum bounds a step", 1, 0, 0, 4096, 10000, true, 0, 10000},
      {"fixed block skips steps below the block", 2, 65536, 0, 4096, 1048576, true, 0, 75776 - 75776 % 65536},
      {"fixed block rounds a bounded result", 2, 65536, 0, 4096, 100000, true, 0, 65536},
      {"fixed block above the maximum", 2, 65536, 0, 4096, 60000, true, OSCLT_ERR_INTERNAL_ERROR, 0},
      {"fixed block of size 0 is refused", 2, 0, 0, 4096, 1048576, true, OSCLT_ERR_INTERNAL_ERROR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    object(c.Dedupe, c.Block);
    // The nonzero start value proves that a refused call writes 0 to the result rather than
    // leaving it alone.
    uint32_t result = 12345;
    EXPECT_EQ(c.Status, ramp(c.Current, c.Minimum, c.Maximum, c.RampUp, &result));
    EXPECT_EQ(c.Result, result);
  }
  uint32_t result = 0;
  EXPECT_EQ(OSCLT_CLTERR_INVALID_SESSION_HANDLE,
            osCltDataPrv_SelectReadPipelineBufferSize(nullptr, 0, 4096, 4096, true, &result));
}

TEST(DataModesErrorRule, SoftFailuresKeepTheSessionUsable) {
  // -3207 (partial data) and -3208 (past extent) end a read without ending its mode.
  for (ErrorNum soft : {-3001, -3111, -3112, -3207, -3208, -3216, -3299})
    EXPECT_TRUE(osCltDataPrv_IsSoftDataSessionError(soft)) << soft;
  // -3209 is hard although its neighbour -3208 is soft, so a plain range check would misjudge it.
  // Success and positive values are not soft either.
  for (ErrorNum hard : {-3209, -3000, -3300, -3999, -1000, -1100, 0, 1, 7})
    EXPECT_FALSE(osCltDataPrv_IsSoftDataSessionError(hard)) << hard;
}

TEST(DataModesSectionChunks, ChunksPerSection) {
  // The arguments are the data buffer size and the manifest size, and either can limit the count:
  // the same 20971520 gives 29960 chunks here but none with a manifest of 10000.
  EXPECT_EQ(29960u, osCltData_GetMaximumSectionChunks(20971520, 1048576));
  EXPECT_EQ(1u, osCltData_GetMaximumSectionChunks(700, 10262));
  // An empty data buffer still counts one chunk, provided the manifest has room for it.
  EXPECT_EQ(1u, osCltData_GetMaximumSectionChunks(0, 20000));
  // A manifest buffer without room past its reserve holds no chunk.
  EXPECT_EQ(0u, osCltData_GetMaximumSectionChunks(20971520, 10000));
}

}  // namespace
