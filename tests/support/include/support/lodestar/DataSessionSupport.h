// A data session of the client against an in-process test server that holds
// one store with one object: the log, the credentials and options a caller
// would hand to open, and the per-call credentials the teaming layer builds.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/lodestar/CallerSupport.h"
#include "TestServer.h"
#include "mod_transport/DataTransport.h"

namespace lodestar_data_test {

using lodestar_test::Bytes;
using lodestar_test::Fault;
using lodestar_test::FaultKind;
using lodestar_test::JournalEntry;
using lodestar_test::ServerConfig;
using lodestar_test::TestServer;

using lodestar_test::eventually;
using lodestar_test::setString;

// Bytes from a seed, the same for the same seed.
Bytes seededBytes(size_t size, uint32_t seed);

class DataSessionFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server speaking exactly version v, with store "store" and
  // object "object".
  void startServer(uint8_t v, const std::function<void(ServerConfig&)>& change = {});
  ErrorNum open();
  ErrorNum close();
  // Opens at v (the server started) and starts a job on the object.
  void openWithJob(uint8_t v, const std::function<void(ServerConfig&)>& change = {});
  ErrorNum startJob(ObjectDataJobTeamingType* teaming = nullptr);
  CredentialsSecureModeType callCredentials() const;
  // The frames the server received, and how many were refused.
  std::vector<JournalEntry> frames() const { return server_->journal(); }
  size_t refusedFrames() const;
  std::string logText() const;
  // Replaces the object's bytes in the server's model.
  void seedObject(const Bytes& bytes);
  Bytes objectBytes();
  uint32_t state();

  std::unique_ptr<vault_test::TempDir> tmp_;
  std::string dir_;
  LogContextType log_{};
  SessionOptionsType options_{};
  CredentialsInternalType credentials_{};
  ServerConfig config_;
  std::unique_ptr<TestServer> server_;
  ClientTransportDataContextType* session_ = nullptr;
  AddressPortType connected_{};
  uint32_t logLevel_ = OSCLT_LOG_LEVEL_ERROR;
};

}  // namespace lodestar_data_test
