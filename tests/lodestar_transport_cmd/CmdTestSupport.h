// A command session of the client against an in-process test server: the
// log, the credentials and options a caller would hand to open, and the
// per-call credentials the teaming layer would build.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/lodestar/CallerSupport.h"
#include "TestServer.h"
#include "mod_transport/CmdTransport.h"

namespace lodestar_cmd_test {

using lodestar_test::Fault;
using lodestar_test::FaultKind;
using lodestar_test::JournalEntry;
using lodestar_test::ServerConfig;
using lodestar_test::TestServer;

using lodestar_test::eventually;
using lodestar_test::setString;

// The text of a counted string.
template <typename S>
std::string textOf(const S& s) {
  return std::string(s.String, s.StringSize);
}

class CmdSessionFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server speaking exactly version v.
  void startServer(uint8_t v, const std::function<void(ServerConfig&)>& change = {});
  // Opens a session on the server; the status of open.
  ErrorNum open();
  ErrorNum close();
  // What the teaming layer passes to every operation of the session.
  CredentialsSecureModeType callCredentials() const;
  // The frames the server received from the session's connection.
  std::vector<JournalEntry> frames() const;
  size_t frameCount() const { return frames().size(); }
  // Everything the session log holds so far.
  std::string logText() const;
  int32_t socketOf() const;
  // Whether the session's link is gone (its socket number is -1).
  bool linkClosed() const;
  // Frames the server refused.
  size_t refusedFrames() const;

  std::unique_ptr<vault_test::TempDir> tmp_;
  std::string dir_;
  LogContextType log_{};
  SessionOptionsType options_{};
  CredentialsInternalType credentials_{};
  ServerConfig config_;
  std::unique_ptr<TestServer> server_;
  ClientTransportCmdContextType* session_ = nullptr;
  AddressPortType connected_{};
  uint32_t logLevel_ = OSCLT_LOG_LEVEL_ERROR;
};

// A session for the store, job and permission operations: the per-call
// credentials, and the key of the store "store" where a test has it made.
class OperationsFixture : public CmdSessionFixture {
 protected:
  // Starts the server at exactly v and opens the session.
  void openAt(uint8_t v, const std::function<void(ServerConfig&)>& change = {});
  // The same, with the store "store" in the server's model.
  void openWithStore(uint8_t v);

  CredentialsSecureModeType call_{};
  KeyType store_{};
};

}  // namespace lodestar_cmd_test
