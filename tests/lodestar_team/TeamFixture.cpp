/*
 * Builds the setting for tests that talk to a team of server processes. The base setup fills the
 * options, credentials and log context; startTeam() then turns a Team description into per-member
 * arguments and launches the processes through team_, after which the open calls can address a
 * member by index. The main teamed or plain session lives in command_, while openAlone() and
 * openCommandInterface() hand their sessions to the caller. Teardown closes the main session while
 * the members still run, then stops them.
 */
#include "TeamFixture.h"

#include <fstream>
#include <iostream>
#include <sstream>

namespace lodestar_team_test {

using lodestar_test::setString;

void TeamFixture::SetUp() {
  ASSERT_NO_FATAL_FAILURE(lodestar_test::prepareCaller("lodestar-teamed", OSCLT_LOG_MODULE_CMD, "teamed-test",
                                                       OSCLT_LOG_LEVEL_INFO, config_, tmp_, dir_, log_, options_,
                                                       credentials_));
  options_.TeamMemberUTCSpreadThresholdSeconds = 5;
}

// The order matters: the session closes while its members can still answer, and the log is read
// before tmp_ is released.
void TeamFixture::TearDown() {
  closeSession();
  // What the client refused, to read a failure by.
  if (HasFailure()) {
    std::istringstream lines(logText());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("ERROR") != std::string::npos || line.find("GOTO") != std::string::npos) {
        std::cerr << line << "\n";
      }
    }
  }
  team_.stop();
  osCltTbl_CleanTubeLogContext(&log_);
  tmp_.reset();
}

std::string memberTable(const std::vector<std::string>& addresses) {
  std::string table;
  for (size_t m = 0; m < addresses.size(); ++m) {
    if (m) table += "+";
    table += addresses[m] + ":" + std::to_string(kTeamCommandPort) + ":" + std::to_string(kTeamDataPort);
  }
  return table;
}

std::string agreeingFields(size_t i, const std::vector<std::string>& addresses) {
  const size_t count = addresses.size();
  char creation[24];
  // Three members give 1 << 3 = 8, less 1 = 7, so bits 0 to 2 are set. Shifting a 64-bit value by
  // 64 is undefined, so a full team of 64 takes the all-ones value directly; its 16 hex digits and
  // the terminator fit in the buffer.
  std::snprintf(creation, sizeof creation, "%llx", count >= 64 ? ~0ull : (1ull << count) - 1);
  return std::string("uuid=") + kTeamStoreUUID + ",index=" + std::to_string(i) + ",members=" + memberTable(addresses) +
         ",creation=" + creation + ",description=team store,stored=" + std::to_string(100 * (i + 1)) + ",degraded=1";
}

// The harness calls the lambda again for each octet it tries, so the arguments are built from
// scratch on every call and nothing carries over from a failed attempt.
void TeamFixture::startTeam(const Team& team) {
  // The member table names the addresses the harness picks, so each
  // member's arguments are written once they are known.
  const bool started = team_.start(team.Count, [&](size_t i, const std::vector<std::string>& addresses) {
    std::vector<std::string> args{"--serial", "TEAM" + std::to_string(1000 + i)};
    const size_t holders = team.Holders ? team.Holders : addresses.size();
    if (!team.NoStore && i < holders) {
      // The record describes the holders rather than the whole team: Count 4 with Holders 2 gives
      // members 0 and 1 a two-entry table and creation mask 3, and members 2 and 3 get no store.
      // Holders must not exceed Count, or this range runs past the addresses.
      const std::vector<std::string> holding(addresses.begin(), addresses.begin() + holders);
      std::string fields = agreeingFields(i, holding);
      if (auto extra = team.SeedExtra.find(i); extra != team.SeedExtra.end()) fields += "," + extra->second;
      args.push_back("--teamed-store");
      args.push_back("team," + fields);
    }
    if (auto extra = team.Extra.find(i); extra != team.Extra.end()) {
      args.insert(args.end(), extra->second.begin(), extra->second.end());
    }
    return args;
  });
  // A fatal assertion returns from this function alone, so callers wrap startTeam() in
  // ASSERT_NO_FATAL_FAILURE to end the test as well.
  ASSERT_TRUE(started) << "no free 127.0.T.x addresses for the team";
}

// Any earlier session is closed first, because command_ holds one session at a time.
ErrorNum TeamFixture::open(size_t through, const std::string& key, bool teamed) {
  closeSession();
  AddressPortType address{};
  setString(address.Address, team_.address(through));
  address.PortNumber = kTeamCommandPort;
  KeyType storeKey{};
  setString(storeKey, key);
  return osCltTeamCmd_OpenCommandSession(&log_, &address, &credentials_, &storeKey, teamed, &options_,
                                         transportErrors_, &connection_, &command_);
}

TeamFixture::PublicOpen TeamFixture::publicOpen(size_t through, uint16_t port, const std::string& logId,
                                                uint32_t level) const {
  PublicOpen open;
  setString(open.Descriptor.SessionLogId, logId);
  for (auto& each : open.Descriptor.SessionLogLevel.LogLevel) each = level;
  setString(open.Descriptor.LogFile, dir_ + "/client.log");
  open.Descriptor.MaxLogFileSize = 64u << 20;
  open.Options = options_;
  open.Options.MaskOutSignals = 1;
  open.Credentials = credentials_.ClientCredentials;
  open.Credentials.PasswordString = credentials_.ClearPassword;
  setString(open.Address.Address, team_.address(through));
  open.Address.PortNumber = port;
  return open;
}

ErrorNum TeamFixture::openCommandInterface(size_t through, const std::string& key, bool teamed,
                                           CommandSessionHandle* session) {
  PublicOpen o = publicOpen(through, kTeamCommandPort, "public-team-test", OSCLT_LOG_LEVEL_INFO);
  // A plain session names no store, so key has no effect on this path.
  if (!teamed) return osCltCmd_OpenCommandSession(&o.Descriptor, &o.Options, &o.Address, &o.Credentials, session);
  KeyType store{};
  setString(store, key);
  TeamMemberConnectionStatusType connection{};
  return osCltCmd_OpenTeamedCommandSession(&o.Descriptor, &o.Options, &o.Address, &o.Credentials, &store, session,
                                           &connection);
}

ClientTeamingCmdContextType* TeamFixture::openAlone(size_t i) {
  AddressPortType address{};
  setString(address.Address, team_.address(i));
  address.PortNumber = kTeamCommandPort;
  KeyType blank{};
  TeamMemberConnectionStatusType connection{};
  ClientTeamingCmdContextType* plain = nullptr;
  // Errors go to aloneErrors_, which leaves what open() recorded in transportErrors_ intact for
  // the test to check.
  if (osCltTeamCmd_OpenCommandSession(&log_, &address, &credentials_, &blank, false, &options_, aloneErrors_,
                                      &connection, &plain) != 0) {
    return nullptr;
  }
  return plain;
}

void TeamFixture::closeSession() {
  if (command_) osCltTeamCmd_CloseCommandSession(&command_);
}

// The file is read from its start on each call, so text from earlier sessions of the same test
// still matches in logHas(). A file that cannot be opened gives an empty string.
std::string TeamFixture::logText() const {
  std::ifstream in(dir_ + "/client.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace lodestar_team_test
