// File-map paths over a tree of node objects created on the test server from
// the generated key, tag list and meta: every path resolves, every node's
// path rebuilds, and the walks end with the right codes.
#include <functional>
#include <map>

#include "CatMapTestSupport.h"

namespace lodestar_catmap_test {
namespace {

class FileMapPaths : public CatMapFixture {
 protected:
  // WalksEndWithTheirCodes searches the session log for message text, so sessions of this fixture
  // log from info level up.
  uint32_t sessionLogLevel() const override { return OSCLT_LOG_LEVEL_INFO; }
  // Each lookup allocates a meta buffer of this size.
  void configure(lodestar_test::ServerConfig& config) override {
    config.Properties.Capabilities.MaximumMetadataSizePerListIteration = 16384;
  }
  // Generates key, tags and meta on the client and then stores them as one object. The parent is
  // recorded only as an ID, so it need not exist yet: c1 is created before its parent c2. A failed
  // ASSERT leaves just this helper, and the calling test goes on.
  void create(const std::string& id, const std::string& parent, const std::string& leaf) {
    FileInfoType node = sampleNode(id, parent, leaf);
    const TagListType appTags{};
    const BufferType appMeta{};
    KeyType key{};
    TagListType tags{};
    std::vector<char> meta(4096);
    // The size is in and out: it offers 4096 bytes to the generator, and what the generator leaves
    // there is what CreateObject uploads.
    BufferType metaBuffer = bufferOver(meta);
    ASSERT_EQ(0, osCltCmd_FileMap_GenerateMetaFromFileInfo(&session_, &node, &appTags, &appMeta, &key, &tags,
                                                           &metaBuffer));
    const StorageModeType mode{};
    ASSERT_EQ(0, osCltCmd_CreateObject(&session_, &store_, &key, &mode, &tags, &metaBuffer)) << id;
  }
  // Walks from a node down a path to a node ID. The caller's string is written on success only and
  // otherwise keeps its old value.
  ErrorNum down(const std::string& from, const std::string& path, std::string* found) {
    const FilePathType filePath = counted<FilePathType>(path);
    char id[OSCLT_FILEMAP_NODE_ID_SIZE] = {};
    const ErrorNum s = osCltCmd_FileMap_FindNodeIdFromRelativePathName(&session_, &store_, from.c_str(), &filePath, id);
    // strnlen keeps the read inside the array even if an ID filled it with no NUL.
    if (s == 0) *found = std::string(id, strnlen(id, sizeof(id)));
    return s;
  }
  ErrorNum up(const std::string& terminal, const std::string& from, std::string* path) {
    FilePathType filePath{};
    const ErrorNum s =
        osCltCmd_FileMap_FindRelativePathNameFromNodeId(&session_, &store_, terminal.c_str(), from.c_str(), &filePath);
    if (s == 0) *path = textOf(filePath);
    return s;
  }
  // Counts the listing requests journaled since the last clearJournal(). It means nothing until
  // kListObjectsOpcode has been learned.
  size_t listings() const {
    size_t n = 0;
    for (const auto& entry : server_->journal()) n += entry.Opcode == kListObjectsOpcode;
    return n;
  }
  // Holds 0 until a test takes the real opcode from a lookup known to send a single request.
  uint8_t kListObjectsOpcode = 0;
};

TEST_F(FileMapPaths, TreeOf200NodesResolvesBothWays) {
  std::map<int, std::string> paths;  // from the root, leaf names joined with "/"
  create("n0", "", "root");
  paths[0] = "root";
  for (int i = 1; i < 200; ++i) {
    // Gives each node up to three children: 1, 2 and 3 hang under 0, and 13 under 4, which hangs
    // under 1. A parent's number is below its child's, so paths[parent] is already filled.
    const int parent = (i - 1) / 3;
    const std::string leaf = "d" + std::to_string(i) + (i % 5 == 0 ? " with space" : "");
    create("n" + std::to_string(i), "n" + std::to_string(parent), leaf);
    paths[i] = paths[parent] + "/" + leaf;
  }
  // One listing per component: learn the listing opcode from a lookup of one.
  server_->clearJournal();
  std::string id;
  ASSERT_EQ(0, down("n0", "root", &id));
  ASSERT_EQ(1u, server_->journal().size());
  kListObjectsOpcode = server_->journal()[0].Opcode;
  for (const auto& [i, path] : paths) {
    const std::string expected = "n" + std::to_string(i);
    std::string written = path;
    if (i % 2) {  // doubled slashes and a trailing one
      // After the insertion the pair fills at and at + 1, so the search resumes at at + 2.
      // Resuming one earlier would find the same pair again without end. With the trailing slash,
      // "root/d1" becomes "root//d1/".
      for (size_t at = written.find('/'); at != std::string::npos; at = written.find('/', at + 2)) written.insert(at, "/");
      written += "/";
    }
    server_->clearJournal();
    ASSERT_EQ(0, down("n0", written, &id)) << written;
    EXPECT_EQ(expected, id) << written;
    // Components are counted in the clean path, so "root/d1/d4" must cost three listings however
    // many extra slashes the written form has.
    EXPECT_EQ(static_cast<size_t>(std::count(path.begin(), path.end(), '/') + 1), listings()) << written;
    std::string rebuilt;
    ASSERT_EQ(0, up("n0", expected, &rebuilt)) << expected;
    EXPECT_EQ(path, rebuilt);
  }
  // From an inner node, and a node to itself.
  ASSERT_EQ(0, down("n1", "d1/d4/d13", &id));
  // The first component names the start node itself, d1 for n1, as "root" does for n0.
  EXPECT_EQ("n13", id);
  std::string rebuilt;
  ASSERT_EQ(0, up("n4", "n4", &rebuilt));
  // With start and terminal equal, the path is that node's own leaf name with no slash.
  EXPECT_EQ("d4", rebuilt);
}

// The tree holds each trouble once: a leaf name of 255 characters, two siblings called twin, and
// c1 and c2 as each other's parent. An upward walk from c1 never meets an empty parent ID, so only
// the limit on path length ends it.
TEST_F(FileMapPaths, WalksEndWithTheirCodes) {
  create("n0", "", "root");
  create("n1", "n0", "a");
  create("long", "n0", std::string(255, 'x'));
  create("t1", "n1", "twin");
  create("t2", "n1", "twin");
  create("c1", "c2", "c");
  create("c2", "c1", "c");
  struct Case {
    const char* name;
    std::function<ErrorNum(std::string*)> call;
    ErrorNum expected;
    std::string result;  // on success
    // Text that must occur in the log; empty skips the check.
    std::string logged;
  };
  // In the 256-character case the long name starts at offset 5, behind "root/", and 255 characters
  // are taken before the walk gives up. The two upward cases from t1 climb to the root without
  // meeting their terminal, so both log the full path root/a/twin.
  const std::vector<Case> cases = {
      {"only a slash", [&](std::string* r) { return down("n0", "/", r); }, -20005, "", "Leafname not found."},
      {"255 characters", [&](std::string* r) { return down("n0", "root/" + std::string(255, 'x'), r); }, 0, "long",
       ""},
      {"256 characters", [&](std::string* r) { return down("n0", "root/" + std::string(256, 'x'), r); }, -20004, "",
       "Leafname too big. Started at : 5, Processed : 255."},
      {"wrong first component", [&](std::string* r) { return down("n0", "rot/a", r); }, -20002, "",
       "Object not found. Listing returned 0 objects, partialData : 0."},
      {"two children of one name", [&](std::string* r) { return down("n0", "root/a/twin", r); }, -20003, "",
       "Too many objects match filter."},
      {"empty terminal", [&](std::string* r) { return up("", "t1", r); }, -20002, "",
       "Found root node before terminal node. Path : root/a/twin."},
      {"terminal not an ancestor", [&](std::string* r) { return up("long", "t1", r); }, -20002, "",
       "Found root node before terminal node. Path : root/a/twin."},
      {"a cycle of parents", [&](std::string* r) { return up("n0", "c1", r); }, -20006, "", "File path too long."},
  };
  for (const Case& c : cases) {
    // Takes what was logged earlier, so that the search below sees this case's messages alone.
    newLog();
    std::string result;
    EXPECT_EQ(c.expected, c.call(&result)) << c.name;
    if (c.expected == 0) {
      EXPECT_EQ(c.result, result) << c.name;
    }
    if (!c.logged.empty()) {
      EXPECT_NE(std::string::npos, newLog().find(c.logged)) << c.name << ": " << c.logged;
    }
  }
}

}  // namespace
}  // namespace lodestar_catmap_test
