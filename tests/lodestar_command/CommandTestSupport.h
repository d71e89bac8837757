// A command session of the public interface against an in-process test
// server holding store "store", its session log in a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "TestServer.h"
#include "mod_command/CommandSession.h"

namespace lodestar_command_test {

template <typename S>
S counted(const std::string& text) {
  S s{};
  s.StringSize = static_cast<uint32_t>(text.size());
  std::memcpy(s.String, text.data(), text.size());
  return s;
}

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  AddressPortType serverAddress() const;
  ErrorNum open();
  std::string logText() const;
  size_t frameCount() const { return server_->journal().size(); }
  // The plain-mode hash the server accepts as the password.
  std::string passwordHash() const;

  std::string dir_;
  SessionLogDescriptorType log_{};
  SessionOptionsType options_{};
  CredentialsType credentials_{};
  KeyType store_{};
  lodestar_test::ServerConfig config_;
  std::unique_ptr<lodestar_test::TestServer> server_;
  CommandSessionHandle session_ = nullptr;
};

}  // namespace lodestar_command_test
