/*
 * Opens a command session for each test, tears it down afterwards, and builds a file record for
 * the map calls. SetUp ends by marking the log's current length, so the first newLog leaves out
 * the text of opening the session.
 */
#include "CatMapTestSupport.h"

namespace lodestar_catmap_test {

void CatMapFixture::SetUp() {
  configure(config_);
  setUpSetting("catmap");
  for (auto& level : log_.SessionLogLevel.LogLevel) level = sessionLogLevel();
  const AddressPortType address = serverAddress();
  ASSERT_EQ(0, osCltCmd_OpenCommandSession(&log_, &options_, &address, &credentials_, &session_));
  logSeen_ = logText().size();
}

void CatMapFixture::TearDown() {
  // googletest runs TearDown even when an ASSERT in SetUp failed, so the handle can still be null
  // here.
  if (session_) osCltCmd_CloseCommandSession(&session_);
  tearDownSetting();
}

std::string CatMapFixture::newLog() {
  const std::string all = logText();
  // substr throws when its start lies past the end; the clamp gives an empty string if the log has
  // become shorter than the mark.
  const std::string fresh = all.substr(std::min(logSeen_, all.size()));
  logSeen_ = all.size();
  return fresh;
}

FileInfoType sampleNode(const std::string& id, const std::string& parent, const std::string& leaf) {
  FileInfoType node{};
  setNodeId(node.FileNodeId, id);
  setNodeId(node.ParentNodeId, parent);
  node.LeafName = counted<StringType>(leaf);
  StatInfoMetaType& s = node.StatInfoMeta;
  s.FSIdentifier = counted<StringType>("ext4:sda1");
  s.Device = 0x801;
  // Needs more than 32 bits, as Size does below, so a field cut to 32 bits on its way would show.
  s.Inode = 0xFFFFFFFF12ull;
  s.NumLinks = 2;
  s.Mode = 0100644;
  s.Uid = 4294967294u;
  s.Gid = 1000;
  s.RDevice = 0;
  s.Size = 5ull << 33;
  s.BlockSize = 4096;
  s.NumBlocks = 80;
  s.ATime = 1700000001;
  s.CTime = 1700000002;
  s.MTime = 1700000003;
  s.CreationTime = -116444736000000000LL;
  s.LastAccessTime = -1;
  s.LastWriteTime = INT64_MIN;
  s.ChangeTime = INT64_MAX;
  s.FileAttributes = 0x80000020u;
  s.AllocationSize = -4096;
  s.EndOfFile = 123456789012345LL;
  s.NumberOfLinks = 3;
  s.DeletePending = true;
  return node;
}

}  // namespace lodestar_catmap_test
