// The sub-contexts every data session opens: the scratch pad with the
// partitions the server reports, the write-in-place gate of the seeks, the
// active parents list and its lookup, and the session context dump.
#include <fstream>
#include <memory>
#include <sstream>

#include "DataHandlers.h"
#include "DataTestSupport.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_scratchpad/ScratchPad.h"
#include "mod_wip/WIPContext.h"

namespace lodestar_data_test {
namespace {

using DataSessionContextsTest = DataFixture;

// The reference points at the context behind the handle, not a copy, so it goes stale with the
// session: the tests take a new one after each open and use none past a close.
ClientDataSessionContextType& context(DataSessionHandle handle) {
  return *static_cast<ClientDataSessionContextType*>(handle->pSessionContext);
}

// Walks the singly linked list by id. A null result means the list has no such partition; sp
// itself must not be null.
const ScratchPadPartition* partition(const ScratchPadContextType* sp, uint16_t id) {
  for (const ScratchPadPartition* p = sp->pPartitionList; p != nullptr; p = p->pNext) {
    if (p->PartitionId == id) return p;
  }
  return nullptr;
}

TEST_F(DataSessionContextsTest, OpenLearnsTheScratchPadPartitionsAndTheGateRefusesUncheckedWIP) {
  createObject("plain");
  createObject("wip", 2, 4096, "", 4096);
  // Seeding comes before the open, because the client builds its partition list while opening; the
  // checks below read that list without another request.
  seedScratchPad("wip", 767, 65536, 25);      // one manifest record behind its leading byte
  seedScratchPad("wip", 512, 4096, 10000);    // three data records
  seedScratchPad("wip", 130, 65536, 70000);   // another variable-block partition

  ASSERT_EQ(0, open("wip", &session_));
  ClientDataSessionContextType& c = context(session_);
  const ScratchPadContextType* sp = c.pScratchPadContext;
  ASSERT_NE(nullptr, sp);
  EXPECT_EQ(1u, framesWithOpcode(lodestar_test::kOpScratchPadStat));  // one stat for every partition
  const ScratchPadPartition* manifest = partition(sp, 767);
  const ScratchPadPartition* data = partition(sp, 512);
  const ScratchPadPartition* other = partition(sp, 130);
  ASSERT_TRUE(manifest && data && other);
  EXPECT_EQ(25u, manifest->PartitionSize);
  EXPECT_EQ(65536u, manifest->RecordSize);
  EXPECT_EQ(10000u, data->PartitionSize);
  EXPECT_EQ(4096u, data->RecordSize);
  EXPECT_EQ(70000u, other->PartitionSize);
  EXPECT_EQ(65536u, other->RecordSize);
  EXPECT_EQ(1058816u, sp->TransportBuffer.Buffer.BufferSize);
  EXPECT_EQ(1058816u, sp->SwingTransportBuffer.Buffer.BufferSize);
  uint8_t known = 0;
  // Absence is an answer, not an error: the call returns 0 and reports through known. Id 131 was
  // never seeded, though its neighbour 130 was.
  ASSERT_EQ(0, osCltSP_CheckIfPartitionExists(sp, 131, &known));
  EXPECT_EQ(0, known);

  // The public stat answers as the server holds the partitions.
  const uint16_t ids[2] = {512, 767};
  // Results come back in the order of the ids asked for, so stats[0] belongs to 512 and stats[1]
  // to 767.
  PartitionStatType stats[2] = {};
  uint16_t returned = 0;
  ASSERT_EQ(0, osCltData_SP_PartitionStat(&session_, 2, ids, stats, &returned));
  ASSERT_EQ(2u, returned);
  EXPECT_EQ(10000u, stats[0].LogicalSize);
  // Blocks round up: 10000 bytes in 4096-byte records are two full records (8192) and one of 1808
  // bytes, hence 3.
  EXPECT_EQ(3u, stats[0].Blocks);
  EXPECT_EQ(25u, stats[1].LogicalSize);

  // Write-in-place extents that were not loaded keep every seek out.
  EXPECT_EQ(-1402, osCltDataPrv_CheckWIPGate(&c));
  // A refused gate leaves WIPChecked at 0, yet the write-in-place context already holds the sizes
  // of partitions 767 and 512, as the next two checks show.
  EXPECT_EQ(0, c.pWIPContext->WIPChecked);
  EXPECT_EQ(25u, c.pWIPContext->WIPManifestPartition.PartitionSize);
  EXPECT_EQ(10000u, c.pWIPContext->WIPDataPartition.PartitionSize);
  EXPECT_NE(std::string::npos, logText().find("Object contains WIP but WIP has not been checked."));
  ASSERT_EQ(0, close(&session_));

  // An object without those partitions passes, without asking the server.
  server_->clearJournal();
  ASSERT_EQ(0, open("plain", &session_));
  // The journal was emptied just before this open, so a count of 0 covers the open alone; the same
  // count after the gate shows that the gate sent no stat either.
  EXPECT_EQ(0u, framesWithOpcode(lodestar_test::kOpScratchPadStat));
  EXPECT_EQ(nullptr, context(session_).pScratchPadContext->pPartitionList);
  EXPECT_EQ(0, osCltDataPrv_CheckWIPGate(&context(session_)));
  EXPECT_EQ(1, context(session_).pWIPContext->WIPChecked);
  EXPECT_EQ(0u, framesWithOpcode(lodestar_test::kOpScratchPadStat));
}

TEST_F(DataSessionContextsTest, ServerWithoutScratchPadOrOpenParents) {
  // The capabilities have to change before the open, which decides from them whether to set up the
  // parents list and the scratch pad buffers.
  server_->configure([](lodestar_test::ServerConfig& c) {
    c.Properties.Capabilities.SupportScratchPad = false;
    c.Properties.Capabilities.SupportScratchPadOpenParent = false;
    c.Properties.Capabilities.MaximumOpenParentsPerCloneSession = 0;
  });
  createObject("volume");
  // The server does hold a partition here, so the empty list below comes from the missing
  // capability and not from missing data.
  seedScratchPad("volume", 767, 65536, 25);
  ASSERT_EQ(0, open("volume", &session_));
  ClientDataSessionContextType& c = context(session_);
  EXPECT_EQ(nullptr, c.ActiveParents);
  EXPECT_EQ(nullptr, c.pScratchPadContext->TransportBuffer.Buffer.pBufferLocation);
  EXPECT_EQ(nullptr, c.pScratchPadContext->pPartitionList);
  const uint16_t id = 767;
  PartitionStatType stat{};
  uint16_t returned = 0;
  EXPECT_EQ(-1402, osCltData_SP_PartitionStat(&session_, 1, &id, &stat, &returned));
  EXPECT_EQ(0, osCltDataPrv_CheckWIPGate(&c));  // no scratch pad: no write in place
  uint32_t index = 0;
  const KeyType parent = counted<KeyType>("parent");
  // With no parents list at all the lookup returns the same status as for a key that is not in the
  // list, instead of dereferencing null.
  EXPECT_EQ(-3216, osCltUtils_getParentContextIndex(&c, &parent, &index));
}

TEST_F(DataSessionContextsTest, ParentLookupScansTheActiveParentsList) {
  createObject("child");
  ASSERT_EQ(0, open("child", &session_));
  ClientDataSessionContextType& c = context(session_);
  ASSERT_NE(nullptr, c.ActiveParents);
  ASSERT_EQ(4u, c.ActiveParentsEntryCount);  // the server's MaximumOpenParentsPerCloneSession
  // Only the key of entry 2 is filled in, with no parent opened on the server; the lookup needs
  // nothing more to match.
  c.ActiveParents[2].ObjectKey = counted<KeyType>("parent-a");
  // Starts at a value that is no valid index, so the 2 expected below must have been written by
  // the lookup.
  uint32_t index = 99;
  const KeyType a = counted<KeyType>("parent-a");
  EXPECT_EQ(0, osCltUtils_getParentContextIndex(&c, &a, &index));
  EXPECT_EQ(2u, index);
  const KeyType prefix = counted<KeyType>("parent-");
  // Keys match as a whole: "parent-" is a prefix of "parent-a" and still counts as not found.
  EXPECT_EQ(-3216, osCltUtils_getParentContextIndex(&c, &prefix, &index));
  // After a miss the index equals the entry count, one past the last entry, so a caller must check
  // the status before indexing with it.
  EXPECT_EQ(4u, index);
  const KeyType empty{};
  // An empty key and a null key each get a status of their own, distinct from not found.
  EXPECT_EQ(-3219, osCltUtils_getParentContextIndex(&c, &empty, &index));
  EXPECT_EQ(-1100, osCltUtils_getParentContextIndex(&c, nullptr, &index));

  // A parent's contexts are released with the list at close.
  ASSERT_EQ(0, osCltWIP_InitWIPContext(&c.LogContext, &c.ActiveParents[2].pWIPContext));
  ASSERT_EQ(0, close(&session_));
  EXPECT_NE(std::string::npos, logText().find("Releasing contexts for parent object parent-a "));
}

// In these cases ids 128, 130 and 255 end up with 65536-byte records whatever was asked, while 300
// and 512 take the size asked for and 767 refuses 0. A size once set stays: 512 with 4096 refuses
// 8192 and keeps 4096.
TEST_F(DataSessionContextsTest, PartitionRecordSizeRule) {
  const struct {
    uint16_t id;
    uint32_t preset;  // the node's record size before, 0 unset
    uint32_t asked;
    ErrorNum expected;
    // Checked after refusals too: id 130 asked for 4096 returns -1000 but its node still ends with
    // 65536, whereas 767 asked for 0 stays at 0.
    uint32_t after;
  } cases[] = {
      {128, 0, 0, 0, 65536},         {255, 0, 65536, 0, 65536},     {130, 0, 4096, -1000, 65536},
      {512, 0, 4096, 0, 4096},       {767, 0, 0, -1000, 0},         {300, 0, 1048536, 0, 1048536},
      {512, 4096, 8192, -3703, 4096}, {130, 65536, 0, -3703, 65536},
  };
  for (const auto& c : cases) {
    // A new node for each case, since a record size left from the previous one would turn the next
    // call into a refusal.
    ScratchPadPartition node{};
    node.PartitionId = c.id;
    node.RecordSize = c.preset;
    EXPECT_EQ(c.expected, osCltSPPrv_SetPartitionRecordSize(nullptr, &node, c.asked)) << c.id << " " << c.asked;
    EXPECT_EQ(c.after, node.RecordSize) << c.id << " " << c.asked;
  }
}

TEST_F(DataSessionContextsTest, ContextDumpNamesTheState) {
  LogContextType log{};
  SessionLogLevelType levels{};
  ASSERT_EQ(0, osCltTbl_InitTubeLogContext(&log, OSCLT_LOG_MODULE_DATA, "D", 1, "dump", (dir_ + "/dump.log").c_str(),
                                           &levels, 1u << 20, 0));
  // Value-initialized, so the sub-context pointers are null; the dump has to report them as such,
  // which the last checks look for.
  auto c = std::make_unique<ClientDataSessionContextType>();
  const struct {
    uint32_t state;
    const char* line;
  } cases[] = {{0, "CurrentState : Idle."},   {4, "CurrentState : High BW Read."},
               {9, "CurrentState : High BW Read Parent Extent."},
               {10, "CurrentState : Invalid."}, {11, "CurrentState : Invalid."},
               {12, "CurrentState : Error."},   {13, "CurrentState : Invalid."}};
  for (const auto& s : cases) {
    c->CurrentState = s.state;
    rDbgPrv_LogClientDataSessionContextType(&log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, c.get());
  }
  // A null context must produce a log line, not a crash.
  rDbgPrv_LogClientDataSessionContextType(&log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, nullptr);
  // The log context is closed before the file is read back, so that the text holds everything
  // written to it.
  osCltTbl_CleanTubeLogContext(&log);
  std::ifstream in(dir_ + "/dump.log");
  std::stringstream text;
  text << in.rdbuf();
  const std::string dump = text.str();
  for (const auto& s : cases) EXPECT_NE(std::string::npos, dump.find(s.line)) << s.state;
  EXPECT_NE(std::string::npos, dump.find("pWIPContext is passed as NULL in function "));
  EXPECT_NE(std::string::npos, dump.find("pCatMapContext is passed as NULL in function "));
  EXPECT_NE(std::string::npos, dump.find("pClientDataSessionContext is passed as NULL in function "));
}

}  // namespace
}  // namespace lodestar_data_test
