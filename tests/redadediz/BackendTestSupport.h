// The RedadEdiz backend against an in-process loopback test server on a
// loopback address of its own (the backend always uses ports 9387 and 9388),
// run from the "main" coroutine of a real event loop.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "TestServer.h"
#include "archive_io_redadediz.h"

namespace redadediz_test {

class BackendFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A private directory for the session log (dir_, logFile_).
  void makeLogDir();
  // Runs body as a coroutine of an event loop with its worker pool.
  static void inLoop(const std::function<void()>& body);

  // A complete record naming the test server; its texts live in the fixture.
  ar_io_redadediz_options options();
  // The store's root (or path) opened through the exported entry point.
  ar_io_dir* openDir(const char* path = "/");

  // Objects created on the server's model directly.
  void seed(const std::string& key, uint64_t size = 0, const std::string& tags = "Mutable");
  std::vector<std::string> storedKeys() const;
  size_t framesWithOpcode(uint8_t opcode) const;
  size_t connections() const { return server_->connectionsAccepted(); }

 public:  // tables of cases name the settings by member pointer
  std::unique_ptr<vault_test::TempDir> tmp_;
  std::string dir_;
  std::string address_;
  std::string user_ = "vault-backup", password_ = "correct horse battery", store_ = "archives";
  std::string productVersion_ = "1.21", logId_ = "rz-test", logFile_;
  lodestar_test::ServerConfig config_;
  std::unique_ptr<lodestar_test::TestServer> server_;
};

// Reads the whole backend listing of a directory: names in listing order.
struct Listed {
  std::string name;
  ar_io_stat stat;
};
int listAll(ar_io_dir* d, std::vector<Listed>& out, ar_error* err = nullptr);

}  // namespace redadediz_test
