// What every fixture of the client's public interface starts from: a
// scratch directory holding the session log, session options and the
// credentials the in-process test server accepts, and that server started
// with store "store".
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/temp_dir.h"
#include "TestServer.h"
#include "mod_lib/ClientTypes.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/SessionOptions.h"

namespace lodestar_test {

template <typename S>
S counted(const std::string& text) {
  S s{};
  s.StringSize = static_cast<uint32_t>(text.size());
  std::memcpy(s.String, text.data(), text.size());
  return s;
}

class PublicSessionSetting {
 protected:
  // name: the session log id ("<name>-test") and the scratch directory's prefix.
  void setUpSetting(const std::string& name);
  void tearDownSetting();

  AddressPortType serverAddress() const;
  std::string logText() const;
  // The plain-mode hash the server accepts as the password.
  std::string passwordHash() const;

  std::unique_ptr<vault_test::TempDir> tmp_;
  std::string dir_;
  SessionLogDescriptorType log_{};
  SessionOptionsType options_{};
  CredentialsType credentials_{};
  KeyType store_{};
  ServerConfig config_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace lodestar_test
