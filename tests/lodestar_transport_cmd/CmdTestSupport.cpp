/*
 * Drives one client command session against an in-process TestServer and lets a test read back the
 * client's log, the socket number and the frames the server journaled. The server has to be
 * started first, since open() takes its port from server_, and per-call credentials are built
 * after open() because the hashed password comes from the session. config_ is carried over from
 * one startServer() to the next, so what a change callback sets stays in force until a test resets
 * it.
 */
#include "CmdTestSupport.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "mod_lib/PasswordHash.h"

namespace lodestar_cmd_test {

void CmdSessionFixture::SetUp() {
  ASSERT_NO_FATAL_FAILURE(lodestar_test::prepareCaller("lodestar-cmd", OSCLT_LOG_MODULE_TXC, "cmd-test", logLevel_,
                                                       config_, tmp_, dir_, log_, options_, credentials_));
}

void CmdSessionFixture::TearDown() {
  // The session is closed while its server still runs, and the log context is cleaned only after
  // both have gone.
  if (session_) osCltTrnCmd_CloseCommandSession(&session_);
  if (server_) server_->stop();
  osCltTbl_CleanTubeLogContext(&log_);
  tmp_.reset();
}

void CmdSessionFixture::startServer(uint8_t v, const std::function<void(ServerConfig&)>& change) {
  // Equal bounds pin the version; change runs afterwards, so a callback may still widen the range.
  config_.MinVersion = v;
  config_.MaxVersion = v;
  if (change) change(config_);
  server_ = std::make_unique<TestServer>(config_);
  server_->start();
}

ErrorNum CmdSessionFixture::open() {
  AddressPortType address{};
  setString(address.Address, "127.0.0.1");
  address.PortNumber = server_->port();
  return osCltTrnCmd_OpenCommandSession(&log_, &address, &credentials_, &options_, &session_, &connected_);
}

ErrorNum CmdSessionFixture::close() { return osCltTrnCmd_CloseCommandSession(&session_); }

CredentialsSecureModeType CmdSessionFixture::callCredentials() const {
  CredentialsSecureModeType c{};
  c.ClientCredentials = credentials_.ClientCredentials;
  if (session_) c.PasswordSecureModeHashed = session_->CredentialsSecureMode.PasswordSecureModeHashed;
  return c;
}

std::vector<JournalEntry> CmdSessionFixture::frames() const { return server_->journal(); }

std::string CmdSessionFixture::logText() const {
  std::ifstream in(dir_ + "/client.log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int32_t CmdSessionFixture::socketOf() const {
  // -2 differs from the -1 of a closed link, so a call that leaves fd unwritten is not mistaken
  // for one.
  int32_t fd = -2;
  EXPECT_EQ(0, osCltTrnCmd_GetFD(session_, &fd));
  return fd;
}

void OperationsFixture::openAt(uint8_t v, const std::function<void(ServerConfig&)>& change) {
  startServer(v, change);
  ASSERT_EQ(0, open());
  call_ = callCredentials();
  setString(store_, "store");
}

void OperationsFixture::openWithStore(uint8_t v) {
  openAt(v);
  ASSERT_EQ(0, server_->model().createStore("store"));
}

bool CmdSessionFixture::linkClosed() const {
  int32_t fd = 0;
  EXPECT_EQ(0, osCltTrnCmd_GetFD(session_, &fd));
  return fd == -1;
}

size_t CmdSessionFixture::refusedFrames() const {
  size_t refused = 0;
  for (const JournalEntry& e : frames()) refused += !e.Error.empty();
  return refused;
}

}  // namespace lodestar_cmd_test
