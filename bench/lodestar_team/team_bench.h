// What the teaming benchmarks share: fixed strings, an error-only session
// log, a team of in-process test servers on 127.0.0.2 onwards holding the
// teamed store "team", and the caller's options and credentials.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "TeamSeed.h"
#include "TestServer.h"
#include "mod_lib/PasswordHash.h"
#include "mod_lib/SessionLog.h"
#include "mod_teaming/ClientTeamingModuleCmd.h"

namespace team_bench {

template <typename S>
void setString(S& s, const std::string& text) {
  std::memset(&s, 0, sizeof s);
  s.StringSize = static_cast<uint32_t>(text.size());
  std::memcpy(s.String, text.data(), text.size());
}

// A session log that takes errors only, in a file removed at once.
inline LogContextType* benchLog() {
  static LogContextType context = [] {
    LogContextType c{};
    SessionLogLevelType levels{};
    for (auto& level : levels.LogLevel) level = OSCLT_LOG_LEVEL_ERROR;
    char path[] = "/tmp/bench-lodestar-team-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    osCltTbl_InitTubeLogContext(&c, OSCLT_LOG_MODULE_CMD, "B", 0, "bench", path, &levels, 1 << 20, 0);
    unlink(path);
    return c;
  }();
  return &context;
}

// The creation bitmask of count members, as hexadecimal text.
inline std::string everyMember(size_t count) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", count >= 64 ? ~0ull : (1ull << count) - 1);
  return text;
}

// count servers, each holding its record of the teamed store "team".
struct Team {
  explicit Team(size_t count) : group(count, lodestar_test::ServerConfig{}, true) {
    std::string table;
    for (size_t i = 0; i < count; ++i) {
      const lodestar_test::Endpoint e = group[i].endpoints().at(0);
      table += (i ? "+" : "") + e.Address + ":" + std::to_string(e.Port) + ":" + std::to_string(e.Port);
    }
    for (size_t i = 0; i < count; ++i) {
      lodestar_test::TeamedStoreSeed seed;
      std::string why;
      lodestar_test::parseTeamedStore("team,uuid=00112233445566778899aabbccddeeff,index=" + std::to_string(i) +
                                          ",members=" + table + ",creation=" + everyMember(count) +
                                          ",description=bench",
                                      seed, why);
      lodestar_test::seedTeamedStore(group[i].model(), seed);
    }
  }
  lodestar_test::ServerGroup group;
};

// The session options and credentials of a benchmark's caller; open()
// through member 0 of a team, teamed or on that member alone.
struct Caller {
  Caller() {
    const lodestar_test::ServerConfig config;
    options.MinProtocolVersion = 4;
    options.MaxProtocolVersion = 12;
    options.ThreadCount = 2;
    options.SocketPollTimeoutMilliseconds = 5000;
    options.TeamMemberUTCSpreadThresholdSeconds = 5;
    setString(credentials.ClientCredentials.VendorString, config.Vendor);
    setString(credentials.ClientCredentials.ProductVersionString, "1.0");
    setString(credentials.ClientCredentials.IdentifierString, config.Identifier);
    StringType& password = credentials.ClientCredentials.PasswordString;
    setString(password, config.Password);
    osCltCrypt_HashPasswordString(benchLog(), static_cast<uint32_t>(config.Identifier.size()), config.Identifier.c_str(),
                                  &password.StringSize, password.String);
    setString(credentials.ClearPassword, config.Password);
  }
  ClientTeamingCmdContextType* open(Team& t, bool teamed) {
    AddressPortType address{};
    const lodestar_test::Endpoint e = t.group[0].endpoints().at(0);
    setString(address.Address, e.Address);
    address.PortNumber = e.Port;
    KeyType key{};
    setString(key, "team");
    ClientTeamingCmdContextType* context = nullptr;
    if (osCltTeamCmd_OpenCommandSession(benchLog(), &address, &credentials, &key, teamed, &options, errors,
                                        &connection, &context) != 0)
      return nullptr;
    return context;
  }
  SessionOptionsType options{};
  CredentialsInternalType credentials{};
  int32_t errors[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  TeamMemberConnectionStatusType connection{};
};

}  // namespace team_bench
