// A command session's life through the public interface: open, properties,
// objects created, listed page by page, retagged, counted and deleted, close
// with both statistics blocks, and no secret in the session log.
#include <set>
#include <vector>

#include "CommandTestSupport.h"
#include "mod_command/CommandSessionPrivate.h"

namespace lodestar_command_test {
namespace {

using CommandSessionTest = CommandFixture;

// The first test follows one session through 250 objects: created, listed in pages, one retagged,
// counted and deleted, after which closing must write the statistics to the log and add them to
// the process-wide totals. The second covers closing without a session and repeated open and
// close. Both read the totals before and after, because these outlive a session, and compare
// differences. The helper counts matches in the log text, moving on one character after each hit,
// so overlapping matches count too and an empty search text must not be passed.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Keep this test first: it checks the numbering of the process's first session.
TEST_F(CommandSessionTest, ObjectsLifeThroughOneSession) {
  ASSERT_EQ(0, open());
  ASSERT_NE(nullptr, session_);
  EXPECT_EQ(1u, session_->SessionID);
  EXPECT_EQ(1u, session_->SessionType);
  EXPECT_GE(session_->TransportSocketFD[0], 0);

  ServerPropertiesType properties{};
  ASSERT_EQ(0, osCltCmd_GetServerProperties(&session_, &properties));
  EXPECT_EQ(config_.Properties.Capabilities.MaximumMetadataSizePerObject,
            properties.ServerCapabilities.MaximumMetadataSizePerObject);

  constexpr int kObjects = 250;
  const StorageModeType variableBlock{1, 0};
  const BufferType noMeta{0, nullptr};
  for (int i = 0; i < kObjects; ++i) {
    const KeyType key = counted<KeyType>("volume-" + std::to_string(i));
    const TagListType tags = counted<TagListType>("vault n" + std::to_string(i));
    ASSERT_EQ(0, osCltCmd_CreateObject(&session_, &store_, &key, &variableBlock, &tags, &noMeta)) << i;
  }

  const ObjectListFilterType everything{};
  CompoundListHandleType handle{};
  std::vector<ObjectType> page(100);
  std::set<std::string> listed;
  std::vector<uint32_t> pageSizes;
  bool partial = true;
  // Starting from true makes the loop run at least once. Each call then updates partial, and the
  // handle carries the position on to the next call, so it must not be reset between pages.
  while (partial) {
    BufferType meta{0, nullptr};
    uint32_t returned = 0;
    ASSERT_EQ(0, osCltCmd_ListObjects(&session_, &store_, &everything, 0, 0, 100, page.data(), nullptr, &meta,
                                      &handle, &partial, &returned));
    pageSizes.push_back(returned);
    // The set drops repeated keys. Page sizes adding up to 250 together with 250 distinct keys
    // show that no object was listed twice or left out.
    for (uint32_t i = 0; i < returned; ++i) listed.insert(std::string(page[i].Key.String, page[i].Key.StringSize));
    // Stops the test if partial never turns false: three pages are expected, and a fifth fails
    // here instead of looping forever.
    ASSERT_LE(pageSizes.size(), 4u);
  }
  EXPECT_EQ((std::vector<uint32_t>{100, 100, 50}), pageSizes);
  EXPECT_EQ(static_cast<size_t>(kObjects), listed.size());

  // One object locked by a new tag list; the listing by exact key shows it.
  const KeyType locked = counted<KeyType>("volume-7");
  const TagListType lockTags = counted<TagListType>("vault locked-until-2030");
  ASSERT_EQ(0, osCltCmd_ModifyObjectMeta(&session_, &store_, &locked, &lockTags, &noMeta));
  ObjectListFilterType exact{};
  // The key volume-7 also begins volume-70 to volume-79, so the single result expected below
  // depends on the exact match.
  exact.KeyFilter.ExactMatch = 1;
  exact.KeyFilter.Key = locked;
  // The handle still holds the state of the finished paging; clearing it starts a new listing.
  handle = {};
  BufferType meta{0, nullptr};
  uint32_t returned = 0;
  ASSERT_EQ(0, osCltCmd_ListObjects(&session_, &store_, &exact, 0, 0, 100, page.data(), nullptr, &meta, &handle,
                                    &partial, &returned));
  ASSERT_EQ(1u, returned);
  // The object was created with the tags "vault n7", so this also shows that the change replaces
  // the whole list and does not append to it.
  EXPECT_EQ("vault locked-until-2030", std::string(page[0].TagList.String, page[0].TagList.StringSize));

  uint64_t count = 0;
  ASSERT_EQ(0, osCltCmd_ListObjectsCount(&session_, &store_, &everything, &count));
  EXPECT_EQ(static_cast<uint64_t>(kObjects), count);
  for (int i = 0; i < kObjects; ++i) {
    const KeyType key = counted<KeyType>("volume-" + std::to_string(i));
    ASSERT_EQ(0, osCltCmd_DeleteObject(&session_, &store_, &key)) << i;
  }
  ASSERT_EQ(0, osCltCmd_ListObjectsCount(&session_, &store_, &everything, &count));
  EXPECT_EQ(0u, count);

  // Read after the creations but before the close. The rise of 250 checked below therefore shows
  // that a session's counts join the totals when it closes, not call by call.
  CommandAPICallMetricsType before{};
  osCltCmd_GetAccumulatedCommandAPICallMetrics(&before);
  ASSERT_EQ(0, osCltCmd_CloseCommandSession(&session_));
  EXPECT_EQ(nullptr, session_);
  CommandAPICallMetricsType after{};
  osCltCmd_GetAccumulatedCommandAPICallMetrics(&after);
  EXPECT_EQ(before.Count[kCmdSlotCreateObject] + kObjects, after.Count[kCmdSlotCreateObject]);
  // Two calls: one with all 250 objects present, one after the deletions.
  EXPECT_EQ(before.Count[kCmdSlotListObjectsCount] + 2, after.Count[kCmdSlotListObjectsCount]);
  EXPECT_EQ(before.Count[kCmdSlotDuration] + 1, after.Count[kCmdSlotDuration]);

  const std::string log = logText();
  EXPECT_NE(std::string::npos, log.find("Open command session (ID : 1) success. Server : 127.0.0.1"));
  EXPECT_EQ(1u, occurrences(log, "COMMAND SESSION API STATISTICS"));
  EXPECT_EQ(1u, occurrences(log, "ACCUMULATED COMMAND API STATISTICS"));
  // Three pages plus the exact-key listing make 4. The trailing space keeps a number such as 40
  // from matching.
  EXPECT_NE(std::string::npos, log.find("ListObjects 4 "));
  EXPECT_NE(std::string::npos, log.find("CreateObject 250 "));
  EXPECT_NE(std::string::npos, log.find("DeleteObject 250 "));
  EXPECT_EQ(std::string::npos, log.find(", ListObjectsCount "));  // counted, never printed
  EXPECT_NE(std::string::npos, log.find("Closed command session (ID : 1) successfully."));
  EXPECT_NE(std::string::npos, log.find("<redacted>"));
  EXPECT_EQ(std::string::npos, log.find(config_.Password));
  EXPECT_EQ(std::string::npos, log.find(passwordHash()));
}

TEST_F(CommandSessionTest, CloseRefusesMissingHandlesAndCountsEverySession) {
  EXPECT_EQ(-1300, osCltCmd_CloseCommandSession(nullptr));
  // A null pointer to the handle and a pointer to a null handle are refused with the same code.
  CommandSessionHandle none = nullptr;
  EXPECT_EQ(-1300, osCltCmd_CloseCommandSession(&none));

  CommandAPICallMetricsType before{};
  osCltCmd_GetAccumulatedCommandAPICallMetrics(&before);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(0, open());
    // Saved before the close, which sets the handle to null.
    const uint32_t id = session_->SessionID;
    ASSERT_EQ(0, osCltCmd_CloseCommandSession(&session_));
    EXPECT_NE(std::string::npos, logText().find("Closed command session (ID : " + std::to_string(id) + ")"));
  }
  CommandAPICallMetricsType after{};
  osCltCmd_GetAccumulatedCommandAPICallMetrics(&after);
  // Neither refused close above is in this difference, since the first reading was taken after
  // them.
  EXPECT_EQ(before.Count[kCmdSlotOpen] + 2, after.Count[kCmdSlotOpen]);
  EXPECT_EQ(before.Count[kCmdSlotDuration] + 2, after.Count[kCmdSlotDuration]);
  EXPECT_EQ(before.Count[kCmdSlotClose] + 2, after.Count[kCmdSlotClose]);
}

}  // namespace
}  // namespace lodestar_command_test
