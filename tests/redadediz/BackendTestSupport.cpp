/*
 * Starts a loopback server for each test and gives the client side what it needs to reach it.
 * SetUp makes the log directory, starts the server on a random 127.x.y.z address and creates the
 * store; options and openDir then read the same fixture strings, so client and server agree unless
 * a test changes one. storedKeys and framesWithOpcode ask the server object directly, past the
 * client.
 */
#include "BackendTestSupport.h"

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <stdexcept>

#include "support/loop_fixture.h"

namespace redadediz_test {

void BackendFixture::makeLogDir() {
  tmp_ = std::make_unique<vault_test::TempDir>("redadediz-backend");
  ASSERT_FALSE(tmp_->path().empty());
  dir_ = tmp_->path();
  logFile_ = dir_ + "/redadediz.log";
}

void BackendFixture::SetUp() {
  makeLogDir();
  config_.Vendor = "Corvane";
  config_.Identifier = user_;
  // Copied now: a test that changes password_ later alters the client's side alone.
  config_.Password = password_;
  // The backend's ports are fixed: another loopback address per attempt
  // keeps parallel tests apart.
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> octet(1, 254);
  for (int attempt = 0; attempt < 64 && !server_; attempt++) {
    address_ = "127." + std::to_string(octet(pick)) + "." + std::to_string(octet(pick)) + "." +
               std::to_string(octet(pick));
    auto config = config_;
    config.Listen = {{address_, 9387}, {address_, 9388}};
    auto server = std::make_unique<lodestar_test::TestServer>(config);
    try {
      server->start();
      // Taken over after start has succeeded, so a null server_ means that no attempt has worked
      // yet and the loop goes on.
      server_ = std::move(server);
    } catch (const std::runtime_error&) {
    }
  }
  ASSERT_TRUE(server_) << "no loopback address with ports 9387 and 9388 free";
  ASSERT_EQ(0, server_->model().createStore(store_));
}

void BackendFixture::TearDown() {
  // GoogleTest runs TearDown even after a fatal failure in SetUp, when server_ may be null.
  if (server_) server_->stop();
  tmp_.reset();
}

void BackendFixture::inLoop(const std::function<void()>& body) { vrx_test::run_in_loop(body, 4); }

ar_io_redadediz_options BackendFixture::options() {
  ar_io_redadediz_options o{};
  o.host = address_.c_str();
  o.user = user_.c_str();
  o.password = password_.c_str();
  o.store = store_.c_str();
  o.product_version = productVersion_.c_str();
  o.inactivity_timeout_ms = 3600000;
  o.session_log_id = logId_.c_str();
  o.log_file = logFile_.c_str();
  o.log_max_size = 64u << 20;
  o.log_rotations = 2;
  o.log_level_preset = 3;
  return o;
}

ar_io_dir* BackendFixture::openDir(const char* path) {
  ar_io_redadediz_options o = options();
  ar_io_dir* d = nullptr;
  EXPECT_EQ(0, ar_io_open_redadediz_dir(&o, path, &d));
  return d;
}

void BackendFixture::seed(const std::string& key, uint64_t size, const std::string& tags) {
  lodestar_test::StoredObject o;
  o.Key = key;
  o.DataSize = size;
  // Half the size, rounded down, so the tests can tell size on disk from size: 8192 gives 4096.
  o.DataStored = size / 2;
  o.Tags = tags;
  o.Mode.DedupeMode = 2;
  o.Mode.FixedBlockSizeUsed = 4096;
  ASSERT_EQ(0, server_->model().createObject(store_, o)) << key;
}

std::vector<std::string> BackendFixture::storedKeys() const {
  lodestar_test::ObjectPage page;
  server_->model().listObjects(store_, lodestar_test::KeyFilter{}, {}, {}, {}, 100000, 0, page);
  std::vector<std::string> keys;
  for (const auto& o : page.Objects) keys.push_back(o.Key);
  return keys;
}

size_t BackendFixture::framesWithOpcode(uint8_t opcode) const {
  size_t n = 0;
  for (const auto& e : server_->journal())
    if (e.Opcode == opcode && e.Type == lodestar_test::kTypeCommand) n++;
  return n;
}

int listAll(ar_io_dir* d, std::vector<Listed>& out, ar_error* err) {
  ar_io_dirent* e = nullptr;
  int r = d->find_first(d, 0, &e, err);
  // A failed find_first leaves no entry to close. Once it has succeeded, even with 0 for an empty
  // listing, the entry is closed below, also when find_next fails.
  if (r < 0) return r;
  while (r > 0) {
    out.push_back({e->name, e->stat});
    r = d->find_next(d, e, err);
  }
  d->find_close(d, e);
  return r;
}

}  // namespace redadediz_test
