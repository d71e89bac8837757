/*
 * Prepares a client's log, options, credentials and store key, and starts a test server for them.
 * setUpSetting() has to run first, because the log path and the port that the other methods use
 * come from it. Server and credentials are both built from config_, so a test changes config_
 * before the setup.
 */
#include "support/lodestar/PublicSessionSupport.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace lodestar_test {

void PublicSessionSetting::setUpSetting(const std::string& name) {
  tmp_ = std::make_unique<vault_test::TempDir>("lodestar-" + name);
  // A failed ASSERT returns from this function only and leaves server_ unset, which is why the
  // teardown tests it.
  ASSERT_FALSE(tmp_->path().empty());
  dir_ = tmp_->path();
  log_.SessionLogId = counted<SessionLogIdType>(name + "-test");
  for (auto& level : log_.SessionLogLevel.LogLevel) level = OSCLT_LOG_LEVEL_DEBUG;
  log_.LogFile = counted<PathnameType>(dir_ + "/client.log");
  log_.MaxLogFileSize = 256u << 20;
  options_.MinProtocolVersion = 4;
  options_.MaxProtocolVersion = 12;
  options_.ThreadCount = 2;
  options_.SocketPollTimeoutMilliseconds = 5000;
  options_.MaskOutSignals = 1;
  credentials_.VendorString = counted<StringType>(config_.Vendor);
  credentials_.ProductVersionString = counted<StringType>("1.0");
  credentials_.IdentifierString = counted<StringType>(config_.Identifier);
  credentials_.PasswordString = counted<StringType>(config_.Password);
  store_ = counted<KeyType>("store");
  server_ = std::make_unique<TestServer>(config_);
  server_->start();
  ASSERT_EQ(0, server_->model().createStore("store"));
}

// The server stops before the directory with the log is removed.
void PublicSessionSetting::tearDownSetting() {
  if (server_) server_->stop();
  tmp_.reset();
}

AddressPortType PublicSessionSetting::serverAddress() const {
  AddressPortType address{};
  address.Address = counted<AddressType>("127.0.0.1");
  address.PortNumber = server_->port();
  return address;
}

// Reads the whole log anew at each call; a log that does not exist yet gives an empty string.
std::string PublicSessionSetting::logText() const {
  std::ifstream in(dir_ + "/client.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string PublicSessionSetting::passwordHash() const {
  return TestServer::plainModeHash(config_.Password, config_.Identifier);
}

}  // namespace lodestar_test
