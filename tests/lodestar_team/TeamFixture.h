// Teamed command sessions against a team of test server processes: each
// member seeds its record of store "team" (one teamed UUID, its own index,
// the whole member table, creation bitmask of every member), answers its own
// serial number, and takes the extra arguments a test gives it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TeamHarness.h"
#include "mod_command/CommandSession.h"
#include "mod_teaming/ClientTeamingModuleCmd.h"
#include "support/lodestar/CallerSupport.h"

namespace lodestar_team_test {

inline constexpr const char* kTeamStoreUUID = "00112233445566778899aabbccddeeff";

// The member table of a team on these addresses, in --teamed-store's form.
std::string memberTable(const std::vector<std::string>& addresses);
// Member i's record of store "team" as every member agrees on it: the team's
// UUID and member table, its own index, creation bitmask of all members,
// description "team store", UserDataStored 100 * (i + 1), degraded
// operation allowed.
std::string agreeingFields(size_t i, const std::vector<std::string>& addresses);

// Members 0..Count-1; the first Holders of them (0: all, unless NoStore)
// seeded with the agreeing record of a store teamed over those holders;
// SeedExtra[i] is appended to member i's fields (a later field wins),
// Extra[i] are further program arguments.
struct Team {
  size_t Count = 3;
  std::map<size_t, std::string> SeedExtra;
  std::map<size_t, std::vector<std::string>> Extra;
  bool NoStore = false;
  size_t Holders = 0;
};

class TeamFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void startTeam(const Team& team);
  void startTeam(size_t count) { startTeam(Team{count}); }

  // A teamed open through member `through`; key "" opens in bootstrap mode.
  ErrorNum open(size_t through, const std::string& key = "team", bool teamed = true);
  // A session on that member alone.
  ErrorNum openPlain(size_t through, const std::string& key = "team") { return open(through, key, false); }
  void closeSession();
  // What the public open calls take to reach member `through` on `port`:
  // a log descriptor into the fixture's log at `level`, the fixture's
  // options with signals masked, and its credentials with the password.
  struct PublicOpen {
    SessionLogDescriptorType Descriptor{};
    SessionOptionsType Options{};
    CredentialsType Credentials{};
    AddressPortType Address{};
  };
  PublicOpen publicOpen(size_t through, uint16_t port, const std::string& logId, uint32_t level) const;
  // A session through the command interface on member `through`, teamed
  // on store key ("" opens in bootstrap mode) or on that member alone,
  // logging into the fixture's log.
  ErrorNum openCommandInterface(size_t through, const std::string& key, bool teamed, CommandSessionHandle* session);
  // A session of its own on member i alone, not teamed and on no store;
  // null when it does not open. The caller closes it before opening another.
  ClientTeamingCmdContextType* openAlone(size_t i);
  std::string logText() const;
  bool logHas(const std::string& text) const { return logText().find(text) != std::string::npos; }

  std::unique_ptr<vault_test::TempDir> tmp_;
  std::string dir_;
  LogContextType log_{};
  SessionOptionsType options_{};
  CredentialsInternalType credentials_{};
  lodestar_test::ServerConfig config_;
  TeamHarness team_;
  int32_t transportErrors_[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  int32_t aloneErrors_[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};  // of the sessions openAlone() gives
  TeamMemberConnectionStatusType connection_{};
  ClientTeamingCmdContextType* command_ = nullptr;
};

}  // namespace lodestar_team_test
