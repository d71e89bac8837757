// Compound-map records: object keys, catalog and data objects generated and
// read back, and what retrieval refuses.
#include <functional>

#include "CatMapTestSupport.h"

namespace lodestar_catmap_test {
namespace {

// Generates records into an Object, which keeps the tag list and the meta text together. A test
// can then alter either one before handing the pair to readCatalog or readData, and so sees which
// of the two a refusal comes from.
class CompoundMapRecords : public CatMapFixture {
 protected:
  struct Object {
    TagListType tags{};
    std::string meta;
  };
  // The buffer size works both ways: it goes in as the 4096 bytes of room and is used afterwards
  // as the length of the meta. The meta is copied only on success, so after a failure out->meta
  // keeps its earlier text, while the tag list is handed to the call directly.
  ErrorNum catalog(const CatalogObjectInfoType& info, const std::string& appTags, Object* out) {
    const TagListType app = counted<TagListType>(appTags);
    const BufferType appMeta{};
    std::vector<char> meta(4096);
    BufferType metaBuffer = bufferOver(meta);
    const ErrorNum s =
        osCltCmd_CompoundMap_GenerateMetaFromCatalogInfo(&session_, &info, &app, &appMeta, &out->tags, &metaBuffer);
    if (s == 0) out->meta.assign(meta.data(), metaBuffer.BufferSize);
    return s;
  }
  ErrorNum data(const DataObjectInfoType& info, Object* out) {
    const TagListType app{};
    const BufferType appMeta{};
    std::vector<char> meta(4096);
    BufferType metaBuffer = bufferOver(meta);
    const ErrorNum s =
        osCltCmd_CompoundMap_GenerateMetaFromDataInfo(&session_, &info, &app, &appMeta, &out->tags, &metaBuffer);
    if (s == 0) out->meta.assign(meta.data(), metaBuffer.BufferSize);
    return s;
  }
  // Takes the object by value because bufferOver needs a string it may point into as writable; the
  // caller's object stays as it was. The buffer points into this copy and is valid only until the
  // return.
  ErrorNum readCatalog(Object object, CatalogObjectInfoType* info, TagListType* appTags) {
    const BufferType meta = bufferOver(object.meta);
    BufferType appMeta{};
    return osCltCmd_CompoundMap_RetrieveCatalogInfoFromMeta(&session_, &object.tags, &meta, info, appTags, &appMeta);
  }
  ErrorNum readData(Object object, DataObjectInfoType* info, TagListType* appTags) {
    const BufferType meta = bufferOver(object.meta);
    BufferType appMeta{};
    return osCltCmd_CompoundMap_RetrieveDataInfoFromMeta(&session_, &object.tags, &meta, info, appTags, &appMeta);
  }
  // ASSERT needs a function returning void and leaves only this one. If the text isn't found, the
  // failure is recorded and the calling case goes on with the unaltered meta.
  static void replace(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(std::string::npos, at) << from;
    text.replace(at, from.size(), to);
  }
  // The two large values catch narrowing: 2^40 is 0 in 32 bits, and 2^62 + 5 would lose its 5 in a
  // double, whose steps are 1024 at that size.
  static CatalogObjectInfoType catalogInfo() {
    CatalogObjectInfoType info{};
    info.Key = counted<KeyType>("backup");
    info.DataObjectCount = 3;
    info.ExtentRecordCount = 1ull << 40;
    info.LogicalObjectSize = (1ull << 62) + 5;
    return info;
  }
  static DataObjectInfoType dataInfo() {
    DataObjectInfoType info{};
    info.CatalogObjectKey = counted<KeyType>("backup");
    info.DataKey = counted<KeyType>("backup.data2");
    info.DataObjectID = 2;
    return info;
  }
};

// The cases run in order and share the objects declared below, captured by reference. Each one
// that reads a record generates it first, so none relies on what an earlier case left in them.
TEST_F(CompoundMapRecords, CasesOfKeysTagListsAndMetas) {
  struct Case {
    const char* name;
    std::function<ErrorNum()> call;
    ErrorNum expected;
    std::string logged;
  };
  KeyType catalogKey{};
  std::vector<KeyType> keys(16);
  const auto generateKeys = [&](const std::string& key, uint32_t count, uint32_t arraySize) {
    const KeyType compound = counted<KeyType>(key);
    // Marks every slot before the call, so a slot the call didn't touch can be told from one it
    // wrote.
    std::fill(keys.begin(), keys.end(), counted<KeyType>("stale"));
    return osCltCmd_CompoundMap_GenerateObjectKeys(&session_, &compound, count, &catalogKey, arraySize, keys.data());
  };
  Object object;
  CatalogObjectInfoType catalogBack{};
  DataObjectInfoType dataBack{};
  TagListType appTags{};
  const std::vector<Case> cases = {
      {"three data objects",
       [&] {
         const ErrorNum s = generateKeys("backup", 3, 16);
         EXPECT_EQ("backup", textOf(catalogKey));
         for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ("backup.data" + std::to_string(n), textOf(keys[n]));
         EXPECT_EQ("stale", textOf(keys[3]));
         return s;
       },
       0, ""},
      {"a key of 249 characters",
       [&] {
         // The suffix .data and one digit add 6 characters: 249 + 6 = 255 still fits for keys 0 to
         // 9, while .data10 makes 256 and is refused. The ten earlier keys stay in the array, and
         // the slot that failed is emptied, not left at the stale mark.
         const std::string key(249, 'k');
         const ErrorNum s = generateKeys(key, 11, 16);
         for (uint32_t n = 0; n < 10; ++n) EXPECT_EQ(key + ".data" + std::to_string(n), textOf(keys[n]));
         EXPECT_EQ(0u, keys[10].StringSize);
         return s;
       },
       -1000, "Unable to fit data object key. keyLen : 256."},
      {"no data objects", [&] { return generateKeys("backup", 0, 0); }, -1100, "Invalid parameter : numDataObjects."},
      {"array smaller than the count", [&] { return generateKeys("backup", 5, 4); }, -30000,
       "dataObjectKeyArraySize smaller than numDataObjects."},
      {"catalog tag list without app tags",
       [&] {
         const ErrorNum s = catalog(catalogInfo(), "", &object);
         EXPECT_EQ("CMCatalog_", textOf(object.tags));
         return s;
       },
       0, ""},
      {"catalog tag list with one app tag character",
       [&] {
         const ErrorNum s = catalog(catalogInfo(), "x", &object);
         // One space parts the catalog tag from the app tags; without app tags, as in the case
         // above, no space trails it.
         EXPECT_EQ("CMCatalog_ x", textOf(object.tags));
         EXPECT_EQ(0, readCatalog(object, &catalogBack, &appTags));
         EXPECT_EQ("x", textOf(appTags));
         // The casts give both tuples the same element types whatever 64-bit type the fields use.
         // The two zeros are the versions, which catalogInfo leaves at zero.
         EXPECT_EQ(std::make_tuple(0u, 3u, 0u, 1ull << 40, (1ull << 62) + 5),
                   std::make_tuple(catalogBack.Version, catalogBack.DataObjectCount, catalogBack.ExtentRecordVersion,
                                   static_cast<unsigned long long>(catalogBack.ExtentRecordCount),
                                   static_cast<unsigned long long>(catalogBack.LogicalObjectSize)));
         return s;
       },
       0, ""},
      {"a catalog tag with a value",
       [&] {
         EXPECT_EQ(0, catalog(catalogInfo(), "", &object));
         // Only the tag list is spoiled and the meta stays as generated, so the refusal comes from
         // the tag: -10000, where the altered metas below give -10002.
         object.tags = counted<TagListType>("CMCatalog_v");
         return readCatalog(object, &catalogBack, &appTags);
       },
       -10000, "Catalog tag value should be blank. Taglist : CMCatalog_v."},
      {"ExtentRecordVersion 1",
       [&] {
         EXPECT_EQ(0, catalog(catalogInfo(), "", &object));
         // The search text must match the generated meta exactly, including the space after the
         // colon.
         replace(object.meta, "\"ExtentRecordVersion\": 0", "\"ExtentRecordVersion\": 1");
         return readCatalog(object, &catalogBack, &appTags);
       },
       -10002, "CompoundMap extent version not supported. Min : 0, Max : 0. Got : 1."},
      {"a data object read back, the meta's catalog key winning",
       [&] {
         EXPECT_EQ(0, data(dataInfo(), &object));
         EXPECT_EQ("CMData_backup", textOf(object.tags));
         // The tag names another catalog than the meta does. The key comes back from the meta as
         // backup, while app is still taken from the tag list.
         object.tags = counted<TagListType>("CMData_other app");
         const ErrorNum s = readData(object, &dataBack, &appTags);
         EXPECT_EQ("backup", textOf(dataBack.CatalogObjectKey));
         EXPECT_EQ("backup.data2", textOf(dataBack.DataKey));
         EXPECT_EQ(2u, dataBack.DataObjectID);
         EXPECT_EQ("app", textOf(appTags));
         return s;
       },
       0, ""},
      {"a data meta of type Catalog",
       [&] {
         EXPECT_EQ(0, data(dataInfo(), &object));
         // Just the type differs here, the other fields being those of a data object; the next
         // case reads a genuine catalog meta under a data tag and expects the same refusal.
         replace(object.meta, "\"Type\": \"Data\"", "\"Type\": \"Catalog\"");
         return readData(object, &dataBack, &appTags);
       },
       -10002, "Unexpected type value, Expected : Data, Got : Catalog."},
      {"a catalog meta read as a data object",
       [&] {
         EXPECT_EQ(0, catalog(catalogInfo(), "", &object));
         object.tags = counted<TagListType>("CMData_backup");
         return readData(object, &dataBack, &appTags);
       },
       -10002, "Unexpected type value, Expected : Data, Got : Catalog."},
  };
  for (const Case& c : cases) {
    // Drops what earlier cases logged, so that a message is found only if this case wrote it. The
    // search after the call covers all the case's calls, the generating ones too, and is skipped
    // when no text is expected.
    newLog();
    EXPECT_EQ(c.expected, c.call()) << c.name;
    if (!c.logged.empty()) {
      EXPECT_NE(std::string::npos, newLog().find(c.logged)) << c.name << ": " << c.logged;
    }
  }
}

}  // namespace
}  // namespace lodestar_catmap_test
