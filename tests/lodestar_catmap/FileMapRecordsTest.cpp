// File-map nodes: generated and read back, and the hostile or wrong objects
// that retrieval refuses.
#include <functional>

#include "CatMapTestSupport.h"

namespace lodestar_catmap_test {
namespace {

using FileMapRecordsTest = CatMapFixture;

// One generated object. The meta is JSON text, a NUL, and then the raw blob bytes, which is why it
// is a byte vector and not a string.
struct NodeObject {
  KeyType key{};
  TagListType tags{};
  std::vector<char> meta;
};

// Tests generate an object, may damage it, and retrieve it again. Damage done in between gets past
// the checks of generation and meets those of retrieval.
class FileMapNodes : public CatMapFixture {
 protected:
  // Offers 64 KiB for the meta. On failure the meta keeps that full size, so an object is fit for
  // retrieve() only after a 0.
  ErrorNum generate(const FileInfoType& node, NodeObject* out, const std::string& appTags = "",
                    std::string appMeta = "") {
    const TagListType app = counted<TagListType>(appTags);
    const BufferType appBuffer = bufferOver(appMeta);
    out->meta.assign(65536, '\0');
    BufferType meta = bufferOver(out->meta);
    const ErrorNum s = osCltCmd_FileMap_GenerateMetaFromFileInfo(&session_, &node, &app, &appBuffer, &out->key,
                                                                 &out->tags, &meta);
    // Cuts the vector to the length reported back. Without this, retrieve() would pass the unused
    // rest on as data behind the blob.
    if (s == 0) out->meta.resize(meta.BufferSize);
    return s;
  }
  // The size of the caller's blob vector is the capacity offered, and the blob's real length comes
  // back in node->StatInfoMeta.Blob.BufferSize. Without appMeta the application meta gets a buffer
  // of size zero.
  ErrorNum retrieve(const NodeObject& object, FileInfoType* node, std::vector<char>* blob, TagListType* appTags,
                    std::string* appMeta = nullptr) {
    // The call takes buffers over writable memory, so it works on a copy and the caller's object
    // stays as it was.
    NodeObject copy = object;
    const BufferType meta = bufferOver(copy.meta);
    node->StatInfoMeta.Blob = bufferOver(*blob);
    std::vector<char> app(appMeta ? 4096 : 0);
    BufferType appBuffer = bufferOver(app);
    const ErrorNum s = osCltCmd_FileMap_RetrieveFileInfoFromMeta(&session_, &copy.tags, &meta, node, appTags,
                                                                 &appBuffer);
    if (s == 0 && appMeta) *appMeta = std::string(app.data(), appBuffer.BufferSize);
    return s;
  }
  // Replaces from with to in the meta's JSON text; the blob behind stays.
  static void editText(NodeObject* object, const std::string& from, const std::string& to) {
    std::string all(object->meta.begin(), object->meta.end());
    const size_t nul = all.find('\0');
    // Only the part before the NUL is searched, so blob bytes that happen to look like the text
    // are never changed. A replacement of another length moves the NUL and the blob along with it.
    std::string text = all.substr(0, nul);
    const size_t at = text.find(from);
    // An edit that matches nothing fails the test here; otherwise the case would go on with an
    // undamaged object.
    ASSERT_NE(std::string::npos, at) << from;
    text.replace(at, from.size(), to);
    all = text + all.substr(nul);
    object->meta.assign(all.begin(), all.end());
  }
};

TEST_F(FileMapNodes, EveryFieldComesBack) {
  FileInfoType node = sampleNode("n-42", "n-1", "data.bin");
  std::vector<char> blob(1000);
  // Since 7 and 256 share no factor, the blob runs through all 256 byte values, with a zero at
  // offset 0 and at each multiple of 256. A copy that stopped at a NUL would show.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);
  node.StatInfoMeta.Blob = bufferOver(blob);
  NodeObject object;
  ASSERT_EQ(0, generate(node, &object, "app1 app2", "{\"x\": \"y\"}"));
  EXPECT_EQ("n-42", textOf(object.key));

  FileInfoType back{};
  std::vector<char> blobBack(1000);
  TagListType appTags{};
  std::string appMeta;
  ASSERT_EQ(0, retrieve(object, &back, &blobBack, &appTags, &appMeta));
  EXPECT_EQ(blob, blobBack);
  EXPECT_EQ("app1 app2", textOf(appTags));
  // Application meta returns as equal JSON but not as equal bytes: it is laid out anew with an
  // indent of four spaces.
  EXPECT_EQ("{\n    \"x\": \"y\"\n}", appMeta);
  EXPECT_STREQ("n-42", back.FileNodeId);
  EXPECT_STREQ("n-1", back.ParentNodeId);
  EXPECT_EQ("data.bin", textOf(back.LeafName));
  const StatInfoMetaType& a = node.StatInfoMeta;
  const StatInfoMetaType& b = back.StatInfoMeta;
  EXPECT_EQ(0u, b.Version);
  EXPECT_EQ(textOf(a.FSIdentifier), textOf(b.FSIdentifier));
  EXPECT_EQ(std::make_tuple(a.Device, a.Inode, a.NumLinks, a.Mode, a.Uid, a.Gid, a.RDevice, a.Size, a.BlockSize,
                            a.NumBlocks, a.ATime, a.CTime, a.MTime),
            std::make_tuple(b.Device, b.Inode, b.NumLinks, b.Mode, b.Uid, b.Gid, b.RDevice, b.Size, b.BlockSize,
                            b.NumBlocks, b.ATime, b.CTime, b.MTime));
  EXPECT_EQ(std::make_tuple(a.CreationTime, a.LastAccessTime, a.LastWriteTime, a.ChangeTime, a.FileAttributes,
                            a.AllocationSize, a.EndOfFile, a.NumberOfLinks, a.DeletePending),
            std::make_tuple(b.CreationTime, b.LastAccessTime, b.LastWriteTime, b.ChangeTime, b.FileAttributes,
                            b.AllocationSize, b.EndOfFile, b.NumberOfLinks, b.DeletePending));
  EXPECT_EQ(1000u, b.Blob.BufferSize);
}

TEST_F(FileMapNodes, RootWithoutAppTagsKeepsTheTrailingSpace) {
  NodeObject object;
  ASSERT_EQ(0, generate(sampleNode("r", "", "top"), &object));
  const std::string tags = textOf(object.tags);
  EXPECT_EQ(0u, tags.find("CMNodeID_r CMParentID_ CMLeaf_"));
  EXPECT_EQ(' ', tags.back());
  // The fixed start "CMNodeID_r CMParentID_ CMLeaf_" has 30 characters, the encoded leaf name 40,
  // and the trailing space is the last one: 71 in all.
  EXPECT_EQ(1u + 40 + 30, tags.size());
  FileInfoType back{};
  std::vector<char> blob(1);
  // Starts with old content, so the checks below prove that retrieval clears the whole 512-byte
  // array and not just the length.
  TagListType appTags = counted<TagListType>("stale");
  ASSERT_EQ(0, retrieve(object, &back, &blob, &appTags));
  EXPECT_EQ(0u, appTags.StringSize);
  EXPECT_EQ(std::string(512, '\0'), std::string(appTags.String, 512));
}

TEST_F(FileMapNodes, WrongObjectsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(FileInfoType&, NodeObject&)> edit;  // node before, object after generation
    uint32_t blobCapacity;
    ErrorNum expected;
    std::string logged;
  };
  // The leaf name stands in the JSON and, encoded, in the tags, so editing one alone gives the
  // mismatch. 4294967306 cut to 32 bits would be 10, exactly the bytes present, so it is refused
  // only if the size is checked at full width.
  const std::vector<Case> cases = {
      {"blob capacity below BlobSize", nullptr, 9, -10002, "Buffer too small. Blob size : 10, Buffer Size : 9 ."},
      {"edited LeafName", [](FileInfoType&, NodeObject& o) { editText(&o, "\"file.txt\"", "\"File.txt\""); }, 10,
       -10003, "mismatch with encoded leafname"},
      {"StatInfoVersion 1",
       [](FileInfoType&, NodeObject& o) { editText(&o, "\"StatInfoVersion\": 0", "\"StatInfoVersion\": 1"); }, 10,
       -10002, "FileMap statinfo version not supported. Min : 0, Max : 0. Got : 1."},
      {"no Device", [](FileInfoType&, NodeObject& o) { editText(&o, "\"Device\"", "\"Devic\""); }, 10, -10002,
       "Unable to get : json_object_get(pJsonMap, OSCLTCMPRV_FILEMAP_META_STAT_DEVICE)."},
      {"BlobSize -1", [](FileInfoType&, NodeObject& o) { editText(&o, "\"BlobSize\": 10", "\"BlobSize\": -1"); }, 10,
       -10002, "Invalid blob size : -1."},
      {"BlobSize 2^32 + 10, ten bytes behind the NUL",
       [](FileInfoType&, NodeObject& o) { editText(&o, "\"BlobSize\": 10", "\"BlobSize\": 4294967306"); }, 10,
       -10002, "Invalid blob size : 4294967306."},
      {"a byte missing behind the NUL", [](FileInfoType&, NodeObject& o) { o.meta.pop_back(); }, 10, -10002,
       "Corrupt Object meta. Blob size : 10, Data left in meta : 9."},
      {"a node ID of 32 characters",
       [](FileInfoType&, NodeObject& o) {
         // The generated tags start with "CMNodeID_a", 10 characters, so substr(10) keeps all from
         // the first space on. With 32 characters the separator sits at 9 + 32 = 41, so the tag
         // parses and the ID's length is what is refused.
         o.tags = counted<TagListType>("CMNodeID_" + std::string(32, 'n') + textOf(o.tags).substr(10));
       },
       10, -20000, "Invalid Node ID length. Node ID : " + std::string(32, 'n') + " (32)"},
      {"a node ID tag of 33 characters",
       [](FileInfoType&, NodeObject& o) {
         // One character more puts an n at offset 41, the last place a separator may stand, so
         // parsing itself fails with another code.
         o.tags = counted<TagListType>("CMNodeID_" + std::string(33, 'n') + textOf(o.tags).substr(10));
       },
       10, -10000, "Tag separator not found at 41."},
  };
  for (const Case& c : cases) {
    FileInfoType node = sampleNode("a", "p", "file.txt");
    // Ten bytes give the "BlobSize": 10 that several edits look for.
    std::vector<char> blob(10, 'b');
    node.StatInfoMeta.Blob = bufferOver(blob);
    NodeObject object;
    ASSERT_EQ(0, generate(node, &object)) << c.name;
    // Runs after generation has succeeded, so the refusal below can come from retrieval only.
    if (c.edit) c.edit(node, object);
    newLog();
    FileInfoType back{};
    std::vector<char> blobBack(c.blobCapacity);
    TagListType appTags{};
    EXPECT_EQ(c.expected, retrieve(object, &back, &blobBack, &appTags)) << c.name;
    EXPECT_NE(std::string::npos, newLog().find(c.logged)) << c.name << ": " << c.logged;
  }
}

TEST_F(FileMapNodes, DeletePendingIsTrueOnlyAsJsonTrue) {
  NodeObject object;
  ASSERT_EQ(0, generate(sampleNode("a", "p", "f"), &object));
  // The field stays present and becomes the integer 1. Retrieval still succeeds and reads it as
  // false, unlike a missing Device, which is an error.
  editText(&object, "\"DeletePending\": true", "\"DeletePending\": 1");
  FileInfoType back{};
  std::vector<char> blob;
  TagListType appTags{};
  ASSERT_EQ(0, retrieve(object, &back, &blob, &appTags));
  EXPECT_FALSE(back.StatInfoMeta.DeletePending);
}

// Each refusal comes from generation alone, before any object is stored, and is told apart by its
// code and its log text.
TEST_F(FileMapNodes, GenerationRefusals) {
  struct Case {
    const char* name;
    FileInfoType node;
    std::string appTags;
    ErrorNum expected;
    std::string logged;
  };
  // 9 + 12 + 8 + 3 spaces around 1 + 0 + 40 characters of values: 70 + app tags.
  const std::vector<Case> cases = {
      {"tag list of 512 characters", sampleNode("i", "", "x"), std::string(441, 't'), -10000,
       "Resulting CatMap object taglist is too big (513). Max : 512"},
      {"a slash in the leaf name", sampleNode("i", "", "a/b"), "", -20001,
       "Path separator found in leafname : a/b at offset 1."},
      {"no node ID", sampleNode("", "", "x"), "", -20000, "Node ID validation failed. Node ID :  (0)"},
  };
  for (const Case& c : cases) {
    NodeObject object;
    newLog();
    EXPECT_EQ(c.expected, generate(c.node, &object, c.appTags)) << c.name;
    EXPECT_NE(std::string::npos, newLog().find(c.logged)) << c.name << ": " << c.logged;
  }
  NodeObject object;
  // The counterpart of the refused list: 71 characters of node tags and 440 of application tags
  // make 511. One more makes 512, which the message counts as 513, over the maximum of 512.
  EXPECT_EQ(0, generate(sampleNode("i", "", "x"), &object, std::string(440, 't')));
  EXPECT_EQ(511u, object.tags.StringSize);
}

}  // namespace
}  // namespace lodestar_catmap_test
