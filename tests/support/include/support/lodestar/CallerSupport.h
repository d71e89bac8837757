// The caller's side of a session test against the in-process test server:
// the test's folder and session log, and the options and credentials a caller
// hands to open for the server's account. Shared by the command, data and
// teaming session fixtures.
#pragma once

#include <memory>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "TestServer.h"
#include "mod_lib/PasswordHash.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/SessionOptions.h"
#include "mod_transport/CmdTransport.h"

namespace lodestar_test {

template <typename S>
void setString(S& s, const std::string& text) {
  std::memset(&s, 0, sizeof s);
  s.StringSize = static_cast<uint32_t>(text.size());
  std::memcpy(s.String, text.data(), text.size());
}

// Polls until pred holds or about two seconds pass.
inline bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The whole line of log that holds text; "" when none does.
inline std::string lineWith(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return "";
  const size_t start = log.rfind('\n', at);
  const size_t end = log.find('\n', at);
  return log.substr(start == std::string::npos ? 0 : start + 1,
                    end == std::string::npos ? std::string::npos : end - (start == std::string::npos ? 0 : start + 1));
}

// A fresh folder under the temporary directory (tmp, removed with it; dir
// its path), its name starting with prefix; the session log "client.log" in it, every module at level; the
// protocol range 4 to 12, two threads, a 5 s poll; the server's vendor and
// identifier, version "1.0", the password as the client hashes it and its
// clear copy.
inline void prepareCaller(const char* prefix, uint32_t module, const char* logId, uint32_t level,
                          const ServerConfig& config, std::unique_ptr<vault_test::TempDir>& tmp, std::string& dir,
                          LogContextType& log, SessionOptionsType& options, CredentialsInternalType& credentials) {
  tmp = std::make_unique<vault_test::TempDir>(prefix);
  ASSERT_FALSE(tmp->path().empty());
  dir = tmp->path();
  SessionLogLevelType levels{};
  for (auto& l : levels.LogLevel) l = level;
  ASSERT_EQ(0, osCltTbl_InitTubeLogContext(&log, module, "T", 1, logId, (dir + "/client.log").c_str(), &levels,
                                           64 << 20, 0));
  options.MinProtocolVersion = 4;
  options.MaxProtocolVersion = 12;
  options.ThreadCount = 2;
  options.SocketPollTimeoutMilliseconds = 5000;
  setString(credentials.ClientCredentials.VendorString, config.Vendor);
  setString(credentials.ClientCredentials.ProductVersionString, "1.0");
  setString(credentials.ClientCredentials.IdentifierString, config.Identifier);
  StringType& password = credentials.ClientCredentials.PasswordString;
  setString(password, config.Password);
  ASSERT_EQ(0, osCltCrypt_HashPasswordString(&log, static_cast<uint32_t>(config.Identifier.size()),
                                             config.Identifier.c_str(), &password.StringSize, password.String));
  setString(credentials.ClearPassword, config.Password);
}

}  // namespace lodestar_test
