// The protocol versions, compression, checksum and secure-mode cases the
// command and the data session tests open sessions at, and the server side of
// each (shared by both test programs).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TestServer.h"

namespace lodestar_test {

struct SessionCase {
  uint8_t version;
  bool compress;
  bool checksumsOff;
  uint32_t keyLength;  // 0: plain mode
};

inline std::string sessionCaseName(const ::testing::TestParamInfo<SessionCase>& info) {
  const SessionCase& c = info.param;
  return "v" + std::to_string(c.version) + (c.compress ? "_compressed" : "_plain") +
         (c.checksumsOff ? "_unchecked" : "") + (c.keyLength ? "_secure" + std::to_string(c.keyLength) : "");
}

inline std::vector<SessionCase> sessionCases() {
  std::vector<SessionCase> cases;
  for (uint8_t v = 4; v <= 12; ++v) {
    for (bool compress : {false, true}) cases.push_back({v, compress, false, 0});
    if (v >= 8) cases.push_back({v, true, true, 0});
  }
  for (uint8_t v : {11, 12})
    for (uint32_t key : {32u, 48u, 64u}) cases.push_back({v, true, false, key});
  return cases;
}

// The server's replies for the case; its capabilities carry 4321 as the
// metadata limit so that a session can show it read them.
inline void serveCase(const SessionCase& c, ServerConfig& s) {
  s.CompressReplies = c.compress;
  s.ReplyChecksumsOff = c.checksumsOff;
  s.Properties.Capabilities.MaximumMetadataSizePerObject = 4321;
  if (c.keyLength) {
    s.Secure.KeyLength = c.keyLength;
    s.Secure.HashingIterations = 10000;
    for (size_t i = 0; i < s.Secure.Key.size(); ++i) s.Secure.Key[i] = static_cast<uint8_t>(i * 7 + 1);
  }
}

}  // namespace lodestar_test
