/*
 * Runs team command and data sessions against a test server held to one protocol version. SetUp()
 * prepares the caller's side but starts no server, so a test calls startServer() before
 * openCommand() or openData(), which need its port. Both pass the same connection_ and
 * transportErrors_, and transportErrorsAllZero() looks at that shared array.
 */
#include "support/lodestar/TeamSessionSupport.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mod_lib/PasswordHash.h"

namespace lodestar_team_test {

void TeamSessionFixture::SetUp() {
  // A fatal failure inside prepareCaller() returns from that function only; the wrapper makes
  // SetUp() stop as well.
  ASSERT_NO_FATAL_FAILURE(lodestar_test::prepareCaller("lodestar-team", OSCLT_LOG_MODULE_CMD, "team-test",
                                                       OSCLT_LOG_LEVEL_INFO, config_, tmp_, dir_, log_, options_,
                                                       credentials_));
  setString(storeKey_, "store");
  ASSERT_EQ(0, osCltStats_InitStats(&log_, &statistics_));
}

// Sessions close while the server still runs, and the statistics go after the data session that
// was given them. The log context and its directory come last, since the steps before may still
// use them.
void TeamSessionFixture::TearDown() {
  if (data_) osCltTeamData_CloseDataSession(&data_);
  if (command_) osCltTeamCmd_CloseCommandSession(&command_);
  if (server_) server_->stop();
  if (statistics_) osCltStats_FreeStats(&statistics_);
  osCltTbl_CleanTubeLogContext(&log_);
  tmp_.reset();
}

void TeamSessionFixture::startServer(uint8_t version) {
  // Both limits are set before the server is built from config_.
  config_.MinVersion = version;
  config_.MaxVersion = version;
  server_ = std::make_unique<lodestar_test::TestServer>(config_);
  server_->start();
  ASSERT_EQ(0, server_->model().createStore("store"));
}

AddressPortType TeamSessionFixture::serverAddress() const {
  AddressPortType address{};
  setString(address.Address, "127.0.0.1");
  address.PortNumber = server_->port();
  return address;
}

ErrorNum TeamSessionFixture::openCommand() {
  const AddressPortType address = serverAddress();
  return osCltTeamCmd_OpenCommandSession(&log_, &address, &credentials_, &storeKey_, false, &options_,
                                         transportErrors_, &connection_, &command_);
}

ErrorNum TeamSessionFixture::openData(const std::string& objectKey) {
  const AddressPortType address = serverAddress();
  KeyType object{};
  setString(object, objectKey);
  return osCltTeamData_OpenDataSession(&log_, &address, &credentials_, &storeKey_, &object, false, &options_,
                                       statistics_, transportErrors_, &connection_, &data_);
}

std::string TeamSessionFixture::logText() const {
  std::ifstream in(dir_ + "/client.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Opcode and type must both match for a frame to count; the server must have been started.
size_t TeamSessionFixture::framesWithOpcode(uint8_t opcode, uint8_t type) const {
  size_t count = 0;
  for (const auto& frame : server_->journal()) count += frame.Opcode == opcode && frame.Type == type ? 1 : 0;
  return count;
}

bool TeamSessionFixture::transportErrorsAllZero() const {
  for (int32_t status : transportErrors_) {
    if (status != 0) return false;
  }
  return true;
}

}  // namespace lodestar_team_test
