/*
 * Checks the value that seals a list handle: the update functions compute it into Magic, and the
 * check functions return 0 when it fits the other fields and -1700 when it does not. The tests
 * fill a handle, refresh it, then alter copies and expect a refusal with the matching log message.
 * For a compound handle this covers its own fields as well as the entry of a team member. An
 * update has to follow the last field change, or the next check fails.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "support/lodestar/TestSupport.h"
#include "mod_teaming/ClientTeamingModuleCmdPrivate.h"

namespace {

class ListHandleTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared after dir because its initializer uses dir, and members are built in declaration
  // order.
  LogContextType log = makeLogContext(dir.file("handles.log"));
};

TEST_F(ListHandleTest, AnyChangedFieldIsRefused) {
  ListHandleType handle{};
  handle.WaypointID = 41;
  handle.WaypointUUID.UUID[3] = 9;
  ASSERT_EQ(0, osCltTeamCmdPrv_UpdateListHandleMagic(&log, &handle));
  EXPECT_EQ(0, osCltTeamCmdPrv_CheckListHandleMagic(&log, &handle));
  struct Case {
    void (*change)(ListHandleType&);
  };
  const Case cases[] = {
      {[](ListHandleType& h) { ++h.WaypointID; }},
      {[](ListHandleType& h) { h.OrderedByUUID ^= 1; }},
      {[](ListHandleType& h) { h.WaypointUUID.UUID[15] ^= 1; }},
      {[](ListHandleType& h) { ++h.Magic; }},
  };
  for (const Case& c : cases) {
    // Each case starts again from the refreshed handle, so its one change is the sole cause of the
    // refusal.
    ListHandleType altered = handle;
    c.change(altered);
    EXPECT_EQ(-1700, osCltTeamCmdPrv_CheckListHandleMagic(&log, &altered));
  }
  // All fields zero but the value: refused unless it is the zero fields' value.
  ListHandleType zero{};
  zero.Magic = 1;
  EXPECT_EQ(-1700, osCltTeamCmdPrv_CheckListHandleMagic(&log, &zero));
  ASSERT_EQ(0, osCltTeamCmdPrv_UpdateListHandleMagic(&log, &zero));
  EXPECT_EQ(0, osCltTeamCmdPrv_CheckListHandleMagic(&log, &zero));
  EXPECT_NE(std::string::npos, readFile(dir.file("handles.log")).find("Expected List Handle to contain Magic="));
}

TEST_F(ListHandleTest, CompoundHandleCoversEveryMemberEntry) {
  CompoundListHandleType handle{};
  handle.IsTeamed = true;
  handle.TeamMemberBitMask = 0b100001;
  handle.ListHandle[5].WaypointID = 7;
  ASSERT_EQ(0, osCltTeamCmdPrv_UpdateCompoundAndAllListHandleMagics(&log, &handle));
  // Blank entries get a value too, so the refreshed handle passes as a whole.
  for (const ListHandleType& entry : handle.ListHandle) EXPECT_NE(0u, entry.Magic);
  EXPECT_EQ(0, osCltTeamCmdPrv_CheckCompoundAndAllListHandleMagics(&log, &handle));

  CompoundListHandleType altered = handle;
  ++altered.ListHandle[5].WaypointID;
  EXPECT_EQ(-1700, osCltTeamCmdPrv_CheckCompoundAndAllListHandleMagics(&log, &altered));
  EXPECT_NE(std::string::npos, readFile(dir.file("handles.log"))
                                   .find("osCltTeamCmdPrv_CheckListHandleMagic returned error -1700 for team member 5."));
  // The entries still match here, so it is the compound handle's own value that fails: dropping
  // bit 5 turns 0b100001 into 1.
  altered = handle;
  altered.TeamMemberBitMask = 1;
  EXPECT_EQ(-1700, osCltTeamCmdPrv_CheckCompoundAndAllListHandleMagics(&log, &altered));
  altered = handle;
  altered.IsTeamed = false;
  EXPECT_EQ(-1700, osCltTeamCmdPrv_CheckCompoundAndAllListHandleMagics(&log, &altered));
  EXPECT_NE(std::string::npos,
            readFile(dir.file("handles.log")).find("Expected Compound List Handle to contain Magic="));
}

}  // namespace
