// Command and data sessions of the teaming layer against an in-process test
// server holding store "store": the log, the credentials and options a caller
// would hand to open, and the caller's TransportErrors.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/lodestar/CallerSupport.h"
#include "TestServer.h"
#include "mod_stats/ClientStats.h"
#include "mod_teaming/ClientTeamingModuleCmd.h"
#include "mod_teaming/ClientTeamingModuleData.h"

namespace lodestar_team_test {

using lodestar_test::setString;

class TeamSessionFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void startServer(uint8_t version = 12);
  AddressPortType serverAddress() const;
  ErrorNum openCommand();
  ErrorNum openData(const std::string& objectKey);
  std::string logText() const;
  size_t framesWithOpcode(uint8_t opcode, uint8_t type) const;
  size_t frameCount() const { return server_->journal().size(); }
  bool transportErrorsAllZero() const;

  std::unique_ptr<vault_test::TempDir> tmp_;
  std::string dir_;
  LogContextType log_{};
  SessionOptionsType options_{};
  CredentialsInternalType credentials_{};
  KeyType storeKey_{};
  lodestar_test::ServerConfig config_;
  std::unique_ptr<lodestar_test::TestServer> server_;
  ClientStatsContext* statistics_ = nullptr;
  int32_t transportErrors_[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  TeamMemberConnectionStatusType connection_{};
  ClientTeamingCmdContextType* command_ = nullptr;
  ClientTeamingDataContextType* data_ = nullptr;
};

}  // namespace lodestar_team_test
