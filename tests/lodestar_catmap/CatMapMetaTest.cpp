// The map meta document, tag reading and leaf names: the document a node
// generates matches a fixture byte for byte, and the shared codecs refuse
// what they must.
#include <fstream>
#include <functional>
#include <iterator>

#include "CatMapTestSupport.h"
#include "mod_catmap/FileMapPrivate.h"
#include "support/lodestar/DumpTestSupport.h"

namespace lodestar_catmap_test {
namespace {

using CatMapMetaTest = CatMapFixture;

// A file that cannot be opened gives an empty vector instead of an error, so callers have to check
// for that. Binary mode keeps line endings untouched on platforms that translate them.
std::vector<char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(CatMapMetaTest, NodeMetaMatchesTheFixtureByteForByte) {
  FileInfoType node = sampleNode("node-1", "root-7", "report.txt");
  // The leading NUL and control bytes make sure the blob is handled by its length and not as C
  // text.
  std::vector<char> blob = {'\0', '\x01', '\x02', 'B', 'L', 'O', 'B'};
  node.StatInfoMeta.Blob = bufferOver(blob);
  std::string appMeta = "{\"owner\": \"ops\", \"keep\": [1, 2]}";
  const BufferType app = bufferOver(appMeta);
  const TagListType appTags = counted<TagListType>("backup");
  KeyType key{};
  TagListType tags{};
  std::vector<char> meta(8192);
  // BufferSize goes in as the capacity, 8192, and comes back as the number of bytes written, which
  // the comparison below uses.
  BufferType out = bufferOver(meta);
  ASSERT_EQ(0, osCltCmd_FileMap_GenerateMetaFromFileInfo(&session_, &node, &appTags, &app, &key, &tags, &out));
  const std::vector<char> expected = readFile(CATMAP_FIXTURE_DIR "/filemap_meta.bin");
  // Without this check a missing fixture would show up only as a confusing mismatch against an
  // empty string.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(std::string(expected.begin(), expected.end()), std::string(meta.data(), out.BufferSize));
  EXPECT_EQ("node-1", textOf(key));
  StringType leaf = counted<StringType>("report.txt"), encoded{};
  ASSERT_EQ(0, osCltCmd_FileMap_EncodeLeafName(&session_, &leaf, &encoded));
  // The tags follow a fixed order: node, parent, leaf, then the application's own tags after a
  // space. The leaf text comes from the encoder itself; its actual digest is pinned by the SHA-1
  // case further down.
  EXPECT_EQ("CMNodeID_node-1 CMParentID_root-7 CMLeaf_" + textOf(encoded) + " backup", textOf(tags));
}

// A document with the given "Common" and "ISV" members.
std::string document(const std::string& common, const std::string& isv) {
  // Both arguments are pasted in as raw JSON without any escaping, so they have to be valid JSON
  // values already.
  return "{\"Common\": " + common + ", \"ISV\": " + isv + "}";
}
// The comma belongs to the optional Platform piece, so leaving it out still gives well-formed
// JSON, and the decode fails over the absent member and not over syntax.
std::string common(const std::string& name, int format = 0, bool platform = true) {
  return "{\"FormatVersion\": " + std::to_string(format) +
         ", \"ClientSoftwareVersion\": \"v\", \"ISVInfo\": {\"Name\": \"" + name + "\", \"Version\": \"v\"" +
         (platform ? ", \"Platform\": \"p\"" : "") + "}}";
}

struct MetaCase {
  const char* name;
  std::function<ErrorNum(LogContextType*)> call;
  ErrorNum expected;
  std::string logged;  // a line that must have been logged ("" for none)
};

TEST(CatMapCodecs, SharedCodecCases) {
  DumpLog log(OSCLT_LOG_LEVEL_INFO);  // the debug lines carry whole documents
  // The text is taken by value because the buffer needs writable storage that lives through the
  // call.
  const auto encode = [](LogContextType* context, std::string app, std::string* text) {
    json_t* map = json_object();
    std::vector<char> out(4096);
    BufferType object = bufferOver(out);
    BufferType appMeta = bufferOver(app);
    const ErrorNum status = osCltCatMapPrv_EncodeMeta(context, OSCLTCMPRV_FILEMAP_NAME, &map, &appMeta, &object);
    // Checked on success and failure alike: the encoder takes over the JSON object and clears the
    // caller's pointer, so there is nothing to release here.
    EXPECT_EQ(nullptr, map);
    if (status == 0) *text = std::string(out.data(), object.BufferSize);
    return status;
  };
  // The capacity is the size of the application buffer offered to the decoder, which is what the
  // size cases below vary.
  const auto decode = [](LogContextType* context, std::string doc, uint32_t capacity, std::string* app) {
    json_t* map = nullptr;
    std::vector<char> appBytes(capacity);
    BufferType appMeta = bufferOver(appBytes);
    BufferType object = bufferOver(doc);
    const ErrorNum status = osCltCatMapPrv_DecodeMeta(context, OSCLTCMPRV_FILEMAP_NAME, &map, &appMeta, &object);
    if (status == 0 && app) *app = std::string(appBytes.data(), appMeta.BufferSize);
    // A map handed back by the decoder belongs to the caller. Jansson ignores a null pointer here,
    // so the failing cases need no branch of their own.
    json_decref(map);
    return status;
  };
  // Shared by the cases through reference capture; each case that reads it encodes first, so they
  // do not depend on one another's order.
  std::string text;
  const std::string pretty = "{\n    \"a\": 1\n}";  // 14 characters
  const std::vector<MetaCase> cases = {
      {"empty app meta encodes as {}",
       [&](LogContextType* c) {
         const ErrorNum s = encode(c, "", &text);
         EXPECT_NE(std::string::npos, text.find("\"AppMetaData\": {}")) << text;
         // The encoded length includes the terminating NUL, so the last counted byte is that NUL.
         EXPECT_EQ('\0', text.back());
         return s;
       },
       0, ""},
      {"app meta text with its NUL",
       [&](LogContextType* c) {
         std::string app;
         EXPECT_EQ(0, encode(c, std::string("{\"a\": 1}") + '\0', &text));
         const ErrorNum s = decode(c, text, 64, &app);
         // The compact input comes back indented by four spaces, and the reported length is 14,
         // without the terminator.
         EXPECT_EQ(pretty, app);
         return s;
       },
       0, ""},
      {"capacity 0 needs no AppMetaData",
       [&](LogContextType* c) { return decode(c, document(common("FileMap"), "{\"FileMap\": {}}"), 0, nullptr); }, 0,
       ""},
      {"a capacity asks for AppMetaData",
       [&](LogContextType* c) { return decode(c, document(common("FileMap"), "{\"FileMap\": {}}"), 8, nullptr); },
       -10002, "Unable to decode isv details."},
      {"app meta of exactly the capacity",
       [&](LogContextType* c) {
         // The indented text takes 14 characters plus a NUL, so a capacity of 15 is just enough
         // and 14 is refused.
         EXPECT_EQ(0, encode(c, "{\"a\": 1}", &text));
         EXPECT_EQ(0, decode(c, text, 15, nullptr));
         return decode(c, text, 14, nullptr);
       },
       -10002, "Metadata too big to fit in App meta. Meta Length : 14, App Meta Size : 14."},
      {"compound map document in a file-map decode",
       [&](LogContextType* c) { return decode(c, document(common("CompoundMap"), "{\"CompoundMap\": {}}"), 0, nullptr); },
       -10002, "Isv name mismatch, Expected : FileMap, Got : CompoundMap."},
      {"FormatVersion 1",
       [&](LogContextType* c) { return decode(c, document(common("FileMap", 1), "{\"FileMap\": {}}"), 0, nullptr); },
       -10002, "Metadata format mismatch, CatMap supports only format : 0, got : 1."},
      {"no Platform",
       [&](LogContextType* c) {
         return decode(c, document(common("FileMap", 0, false), "{\"FileMap\": {}}"), 0, nullptr);
       },
       -10002, "Unable to decode IsvInfo."},
      {"not JSON", [&](LogContextType* c) { return decode(c, "{\"Common\": ", 0, nullptr); }, -10002,
       "Unable to parse json meta"},
      {"app meta not JSON", [&](LogContextType* c) { return encode(c, "{oops", &text); }, -10002,
       "Unable to parse app json meta"},
      {"tag value and the index behind it",
       [&](LogContextType* c) {
         char value[33];
         uint32_t size = sizeof(value), index = 0;
         // The index ends at 11: 8 letters of the tag name, the separator and 2 characters of
         // value. The size goes in as 33 and comes back as 2.
         const ErrorNum s = osCltCatMapPrv_ExtractValue(c, "CMNodeID_ab", &index, 11, "CMNodeID", value, &size);
         EXPECT_EQ("ab", std::string(value, size));
         EXPECT_EQ(11u, index);
         return s;
       },
       0, ""},
      {"one more letter before the separator",
       [&](LogContextType* c) {
         char value[33];
         uint32_t size = sizeof(value), index = 0;
         // The name has to match right up to the separator; beginning with CMNodeID is not enough.
         return osCltCatMapPrv_ExtractValue(c, "CMNodeIDx_ab", &index, 12, "CMNodeID", value, &size);
       },
       -10000, "Tag 'CMNodeID' (CMNodeIDx) not found. Taglist : CMNodeIDx_ab."},
      {"a long value followed by a tag",
       [&](LogContextType* c) {
         char value[4];
         uint32_t size = sizeof(value), index = 0;
         // The value starts at 2 and four bytes hold three characters and a NUL, so reading stops
         // after index 4. At 5 there is still the letter d where a separator is required, because
         // another tag follows.
         return osCltCatMapPrv_ExtractValue(c, "T_abcd U_x", &index, 10, "T", value, &size);
       },
       -10000, "Tag separator not found at 5."},
      {"a long value ending the list is cut",
       [&](LogContextType* c) {
         char value[4];
         uint32_t size = sizeof(value), index = 0;
         // The same value with nothing behind it is shortened to fit and reported as success.
         const ErrorNum s = osCltCatMapPrv_ExtractValue(c, "T_abcd", &index, 6, "T", value, &size);
         EXPECT_EQ("abc", std::string(value, size));
         return s;
       },
       0, ""},
      {"a slash in a leaf name",
       [&](LogContextType* c) {
         const StringType leaf = counted<StringType>("a/b");
         StringType encoded{};
         // Encoding accepts the slash, as the result is a digest; refusing it is left to the
         // separate validation, which reports the zero-based offset 1.
         EXPECT_EQ(0, osCltFileMapPrv_EncodeLeafName(c, &leaf, &encoded));
         return osCltCatMapPrv_ValidateLeafName(c, &leaf);
       },
       -20001, "Path separator found in leafname : a/b at offset 1."},
      {"a listed tag list longer than its field",
       [&](LogContextType* c) {
         TagListType tags = counted<TagListType>("CMNodeID_a CMParentID_ CMLeaf_b ");
         // The claimed length far exceeds the real text, so the decoder has to refuse it on the
         // length alone, before it looks for tags.
         tags.StringSize = 600;
         StringType id{}, parent{}, leaf{};
         TagListType app{};
         return osCltFileMapPrv_DecodeTagList(c, &tags, &id, &parent, &leaf, &app);
       },
       -10000, "Taglist too long. Length : 600, Max : 511."},
      {"SHA-1 text of a leaf name",
       [&](LogContextType* c) {
         const StringType leaf = counted<StringType>("abc");
         StringType encoded{};
         const ErrorNum s = osCltFileMapPrv_EncodeLeafName(c, &leaf, &encoded);
         // The well-known SHA-1 test vector for "abc", written as 40 lowercase hex digits.
         EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", textOf(encoded));
         return s;
       },
       0, ""},
  };
  for (const MetaCase& c : cases) {
    // Discards whatever earlier cases logged, so a match below can come only from the current
    // case.
    log.lines();
    EXPECT_EQ(c.expected, c.call(log.context())) << c.name;
    // An empty text would be found in any line, so such cases check the status alone.
    if (c.logged.empty()) continue;
    bool found = false;
    // A substring match is enough, since a logged line may carry more than the message.
    for (const DumpLine& line : log.lines()) found = found || line.text.find(c.logged) != std::string::npos;
    EXPECT_TRUE(found) << c.name << ": " << c.logged;
  }
}

}  // namespace
}  // namespace lodestar_catmap_test
