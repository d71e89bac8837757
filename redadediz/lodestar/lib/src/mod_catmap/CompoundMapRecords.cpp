// Compound-map records: the keys of a catalog object and its numbered data
// objects, and their tag lists and metas to and from the caller's records.
#include <cstdio>
#include <cstring>
#include <memory>

#include "mod_catmap/CatMapCallFrame.h"
#include "mod_catmap/CatMapCalls.h"
#include "mod_lib/Validate.h"

namespace {

using namespace osclt_catmap;
using JsonPtr = std::unique_ptr<json_t, JsonRelease>;

// The catalog object is tagged with an empty value and each data object with the catalog key, so
// for the key "movie" the lists start with "CMCatalog_" and "CMData_movie".
constexpr const char* kTagCatalog = "CMCatalog";
constexpr const char* kTagData = "CMData";
// Both versions are written by the generators and must match exactly on retrieval. Raising either
// one without widening the checks in the retrieval path makes it refuse metas that were stored
// with 0.
constexpr json_int_t OSCTMAP_COMPOUNDMAP_VERSION = 0;
constexpr json_int_t OSCTMAP_COMPOUNDMAP_EXTENT_VERSION = 0;
// These member names are part of the stored document. Generation and retrieval share them, so
// renaming one keeps new metas readable but makes those already stored fail to decode.
constexpr const char* OSCLTCMPRV_COMPOUNDMAP_META_VERSION = "Version";
constexpr const char* OSCLTCMPRV_COMPOUNDMAP_META_TYPE = "Type";
constexpr const char* OSCLTCMPRV_COMPOUNDMAP_META_DATA_OBJECT_COUNT = "DataObjectCount";
constexpr const char* OSCLTCMPRV_COMPOUNDMAP_META_EXTENT_RECORD_VERSION = "ExtentRecordVersion";
constexpr const char* OSCLTCMPRV_COMPOUNDMAP_META_EXTENT_RECORD_COUNT = "ExtentRecordCount";
constexpr const char* OSCLTCMPRV_COMPOUNDMAP_META_LOGICAL_OBJECT_SIZE = "LogicalObjectSize";
constexpr const char* OSCLTCMPRV_COMPOUNDMAP_META_CATALOG_KEY = "CatalogKey";
constexpr const char* OSCLTCMPRV_COMPOUNDMAP_META_DATA_OBJECT_ID = "DataObjectID";
// Stored in "Type" and compared with strcmp on decoding, which keeps a data object's meta from
// being read as a catalog's and the reverse.
constexpr const char* OSCLTCMPRV_COMPOUNDMAP_TYPE_CATALOG_OBJECT = "Catalog";
constexpr const char* OSCLTCMPRV_COMPOUNDMAP_TYPE_DATA_OBJECT = "Data";

// Logs and returns from the enclosing function; inside a lambda it leaves the lambda alone. The
// do/while wrapper makes it one statement, so it can follow an unbraced if. The code argument
// appears twice in the expansion, so pass a value without side effects.
#define CM_FAIL(log, code, ...)                 \
  do {                                          \
    OSCLT_LOG_FAIL((log), (code), __VA_ARGS__); \
    return (code);                              \
  } while (0)

// An empty key is refused before the validator runs. The validator's own status is reduced to
// false here, and the callers report OSCLT_ERR_INVALID_OBJECT_KEY instead.
bool keyValid(LogContextType* log, const KeyType& key) {
  return key.StringSize != 0 && osCltVal_ValidateCountedString(log, key) == 0;
}

// "<tag>_<value>" and, for a non-empty app tag list, one space and that list.
ErrorNum encodeTagList(LogContextType* log, const char* tag, const char* value, uint32_t valueLength,
                       const TagListType* pAppTagList, TagListType* pObjectTagList) {
  if (pAppTagList == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pAppTagList is NULL.");
  if (pObjectTagList == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pObjectTagList is NULL.");
  // The 1 is the underscore, and the second 1 below is the space before the app tags. With tag
  // "CMData", value "movie" and app list "a_1", head is 6 + 1 + 5 = 12 and length is 12 + 1 + 3 =
  // 16. The sums are done in 64 bits so that large 32-bit counts can't wrap and slip under the
  // limit.
  const uint64_t head = std::strlen(tag) + 1 + uint64_t{valueLength};
  const uint64_t length = pAppTagList->StringSize == 0 ? head : head + 1 + pAppTagList->StringSize;
  // The extra 1 leaves room for the terminating null. The test comes before the output is cleared,
  // so a list that is too long leaves *pObjectTagList as it was.
  if (length + 1 > OSCLT_TAGLIST_CAPACITY)
    CM_FAIL(log, OSCLT_ERR_CATMAP_INVALID_TAGLIST, "Resulting CatMap object taglist is too big (%u). Max : %u",
            static_cast<unsigned>(length + 1), OSCLT_TAGLIST_CAPACITY);
  *pObjectTagList = TagListType{};
  // The precisions bound what is read from value and from the app tags by their counts, so neither
  // needs a terminator. The output has to be a different object from pAppTagList, because it has
  // already been cleared when the app tags are copied.
  const int written =
      pAppTagList->StringSize == 0
          ? std::snprintf(pObjectTagList->String, sizeof(pObjectTagList->String), "%s_%.*s", tag,
                          static_cast<int>(valueLength), value)
          : std::snprintf(pObjectTagList->String, sizeof(pObjectTagList->String), "%s_%.*s %.*s", tag,
                          static_cast<int>(valueLength), value, static_cast<int>(pAppTagList->StringSize),
                          pAppTagList->String);
  // snprintf's count leaves out the terminator, which matches StringSize: 16 in the "CMData_movie
  // a_1" case.
  pObjectTagList->StringSize = static_cast<uint32_t>(written);
  return 0;
}

// Reads "<tag>_<value>" at the start into value (room for 255 characters)
// and the rest into the app tag list.
ErrorNum decodeTagList(LogContextType* log, const TagListType* pObjectTagList, const char* tag, KeyType* value,
                       TagListType* pAppTagList) {
  *value = KeyType{};
  // index goes in as the place to start looking and comes back as the place where the remaining
  // tags begin. size goes in as the room in value->String and comes back as the length of the
  // value.
  uint32_t index = 0;
  uint32_t size = OSCLT_STRING_CAPACITY;
  const ErrorNum status = osCltCatMapPrv_ExtractValue(log, pObjectTagList->String, &index,
                                                      pObjectTagList->StringSize, tag, value->String, &size);
  // At this point value has been reset but pAppTagList hasn't been touched, so a list without the
  // expected tag leaves the caller's app tags alone.
  if (status != 0) return status;
  value->StringSize = size;
  *pAppTagList = TagListType{};
  // The comparison keeps the unsigned subtraction from wrapping when the value ends the list; rest
  // is then 0 and the app list comes out empty. For the 16 characters of "CMData_movie a_1", an
  // index of 13 gives a rest of 3, which is "a_1".
  const uint32_t rest = index < pObjectTagList->StringSize ? pObjectTagList->StringSize - index : 0;
  // The copy brings no terminator; the zeroed list supplies it. The two lists must be distinct
  // objects, since the output is cleared before the rest is taken from the input.
  std::memcpy(pAppTagList->String, pObjectTagList->String + index, rest);
  pAppTagList->StringSize = rest;
  return 0;
}

// The checks both generations share after their record's own.
ErrorNum checkGenerateArguments(const MapCall& call, const TagListType* pAppTagList, const BufferType* pAppMeta,
                                const TagListType* pObjectTagList, const BufferType* pObjectMeta) {
  // Checks run in a fixed order and the first failure decides the code. Nothing is written to the
  // outputs here, so a refused call leaves them unchanged.
  if (pAppTagList == nullptr)
    return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pAppTagList is NULL.");
  if (osCltVal_ValidateObjectTagList(call.log(), pAppTagList) != 0)
    return MAP_FAIL(call, OSCLT_ERR_INVALID_TAGLIST, "Object app tag list validation failed.");
  if (pAppMeta == nullptr) return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pAppMeta is NULL.");
  if (!bufferConsistent(*pAppMeta))
    return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : App meta data buffer is NULL.");
  // The output tag list needs no content check because encodeTagList overwrites it.
  if (pObjectTagList == nullptr)
    return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pObjectTagList is NULL.");
  // Just the pointer is tested here; encodeObjectMeta refuses a zero size or a null buffer later,
  // after the tag list has been written.
  if (pObjectMeta == nullptr)
    return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pObjectMeta is NULL.");
  return 0;
}

// The checks both retrievals share before their record's own.
ErrorNum checkRetrieveArguments(const MapCall& call, const TagListType* pObjectTagList, const BufferType* pObjectMeta,
                                const void* pInfo, const char* infoNullMessage, const TagListType* pAppTagList,
                                const BufferType* pAppMeta) {
  // A null list and an empty one give the same code and message. An object tag list can't be
  // empty, since the generators put at least the tag and its underscore in it.
  if (pObjectTagList == nullptr || pObjectTagList->StringSize == 0)
    return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pObjectTagList is NULL.");
  if (osCltVal_ValidateObjectTagList(call.log(), pObjectTagList) != 0)
    return MAP_FAIL(call, OSCLT_ERR_INVALID_TAGLIST, "Object tag list validation failed.");
  if (pObjectMeta == nullptr)
    return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pObjectMeta is NULL.");
  // Here the object meta is input, so its size and buffer must both be set. decodeObjectMeta
  // repeats the size test but relies on this one for the buffer pointer.
  if (pObjectMeta->BufferSize == 0 || pObjectMeta->pBufferLocation == nullptr)
    return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Object meta data size/buffer is NULL.");
  // The message is passed through "%s" so that its text is not taken as a format string.
  if (pInfo == nullptr) return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "%s", infoNullMessage);
  if (pAppTagList == nullptr)
    return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pAppTagList is NULL.");
  // Whether size and buffer of the app meta agree is tested later, in decodeObjectMeta, when the
  // app tag list has already been filled.
  if (pAppMeta == nullptr) return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pAppMeta is NULL.");
  return 0;
}

// Builds the record with build(map) and encodes the document.
template <typename Build>
ErrorNum encodeObjectMeta(LogContextType* log, const void* pInfo, const char* infoNullMessage,
                          const BufferType* pAppMeta, BufferType* pObjectMeta, Build&& build) {
  if (pInfo == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "%s", infoNullMessage);
  if (pAppMeta == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pAppMeta is NULL.");
  if (pObjectMeta == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pObjectMeta is NULL.");
  // BufferSize must be nonzero on entry. After success the generators log the same field as the
  // size of the meta.
  if (pObjectMeta->BufferSize == 0 || pObjectMeta->pBufferLocation == nullptr)
    CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The object meta pointer size is zero.");
  if (!bufferConsistent(*pAppMeta))
    CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : App meta data buffer is invalid.");
  JsonPtr pJsonMap(json_object());
  // json_object() returns null when it can't allocate, and the short circuit keeps build from
  // being called with that null. If build fails halfway, the smart pointer releases the partly
  // filled document on return.
  if (!pJsonMap || !build(pJsonMap.get()))
    CM_FAIL(log, OSCLT_ERR_CATMAP_META_ENCODE_ERROR, "Unable to encode compoundmap.");
  // Ownership leaves the smart pointer here. Nothing below frees the document, whatever the
  // status, so osCltCatMapPrv_EncodeMeta has to take charge of it on failure as well.
  json_t* map = pJsonMap.release();
  const ErrorNum status = osCltCatMapPrv_EncodeMeta(log, OSCLTCMPRV_COMPOUNDMAP_NAME, &map, pAppMeta, pObjectMeta);
  if (status != 0) CM_FAIL(log, status, "Unable to encode compoundmap meta.");
  return 0;
}

// Decodes the document and reads the common head ("Version", "Type"), then
// read(map) the rest.
template <typename Read>
ErrorNum decodeObjectMeta(LogContextType* log, const BufferType* pObjectMeta, const void* pInfo,
                          const char* infoNullMessage, BufferType* pAppMeta, uint32_t* pVersion,
                          const char* expectedType, Read&& read) {
  if (pObjectMeta == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pObjectMeta is NULL.");
  if (pInfo == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "%s", infoNullMessage);
  if (pAppMeta == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pAppMeta is NULL.");
  // The retrievals call checkRetrieveArguments first, and that is where a null pBufferLocation is
  // turned away.
  if (pObjectMeta->BufferSize == 0)
    CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The object meta pointer size is zero.");
  if (!bufferConsistent(*pAppMeta))
    CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : App meta data buffer is invalid.");
  json_t* decoded = nullptr;
  // pAppMeta is handed over before version and type have been checked, so a caller shouldn't rely
  // on what it holds after this function fails.
  const ErrorNum status = osCltCatMapPrv_DecodeMeta(log, OSCLTCMPRV_COMPOUNDMAP_NAME, &decoded, pAppMeta, pObjectMeta);
  if (status != 0) CM_FAIL(log, status, "Unable to decode compoundmap meta.");
  // From here on the document is released on every return. Strings taken from it must be copied
  // before this function ends.
  JsonPtr map(decoded);
  // Collects the ways the record can be wrong into one bool, so that each ends in the same
  // OSCLT_ERR_CATMAP_META_DECODE_ERROR below while the log tells which test failed.
  const auto readRecord = [&]() -> bool {
    const json_t* version = OSCLTCMPRV_GET(log, map.get(), OSCLTCMPRV_COMPOUNDMAP_META_VERSION);
    if (version == nullptr) return false;
    *pVersion = static_cast<uint32_t>(json_integer_value(version));
    // The comparison uses the full JSON integer, not the 32-bit copy: 4294967296 would narrow to 0
    // but is still refused. *pVersion is set before the test, so after an unsupported version the
    // caller's record holds the narrowed value that was found.
    if (json_integer_value(version) != OSCTMAP_COMPOUNDMAP_VERSION) {
      OSCLT_LOG_ERROR(log, "CompoundMap version not supported. Min : %u, Max : %u. Got : %d.", 0u, 0u,
                      static_cast<int>(json_integer_value(version)));
      return false;
    }
    const char* type = OSCLTCMPRV_GET_STRING(log, map.get(), OSCLTCMPRV_COMPOUNDMAP_META_TYPE);
    if (type == nullptr) return false;
    // Tested before the members that belong to one type, so a data object's meta given to the
    // catalog retrieval is reported as a wrong type and not as a missing "DataObjectCount".
    if (std::strcmp(type, expectedType) != 0) {
      OSCLT_LOG_ERROR(log, "Unexpected type value, Expected : %s, Got : %s.", expectedType, type);
      return false;
    }
    // read may take version 0 and the expected type for granted, as both have been checked by now.
    return read(map.get());
  };
  if (!readRecord()) CM_FAIL(log, OSCLT_ERR_CATMAP_META_DECODE_ERROR, "Unable to decode compoundmap.");
  return 0;
}

// An integer member's value into out; false after "Unable to get : %s.".
template <typename T>
bool readInteger(LogContextType* log, const json_t* map, const char* key, T* out) {
  const json_t* value = osCltCatMapPrv_GetMember(log, map, key, key);
  // A missing member leaves *out untouched, so the caller's earlier value stays in that field.
  if (value == nullptr) return false;
  *out = static_cast<T>(json_integer_value(value));
  return true;
}

}  // namespace

// The catalog object takes the compound key unchanged and the data objects are numbered from 0.
// "movie" with three data objects gives the catalog key "movie" and the data keys "movie.data0",
// "movie.data1" and "movie.data2". Array entries beyond numDataObjects are not touched.
ErrorNum osCltCmd_CompoundMap_GenerateObjectKeys(CommandSessionHandle* pCommandSessionHandle,
                                                 const KeyType* pCompoundObjectKey, uint32_t numDataObjects,
                                                 KeyType* pCatalogObjectKey, uint32_t dataObjectKeyArraySize,
                                                 KeyType* pDataObjectKeyArray) {
  // The body is a lambda, so each return inside it hands a status to runCommandMapCall and does
  // not leave the function directly. __func__ is evaluated outside the lambda and therefore
  // carries this function's name; inside, it would be "operator()". The other calls below are
  // built the same way.
  return runCommandMapCall(pCommandSessionHandle, __func__, [&](MapCall& call) -> ErrorNum {
    if (pCompoundObjectKey == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Compound Object Key is NULL.");
    if (!keyValid(call.log(), *pCompoundObjectKey))
      return MAP_FAIL(call, OSCLT_ERR_INVALID_OBJECT_KEY, "Compound Object key validation failed.");
    // A count of zero is refused with the null-parameter code, so a compound map has at least one
    // data object.
    if (numDataObjects == 0)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : numDataObjects.");
    if (pCatalogObjectKey == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Catalog Object Key is NULL.");
    // Comes before the null test of the array. A null array passed with size 0 is therefore
    // reported as an invalid array size.
    if (numDataObjects > dataObjectKeyArraySize)
      return MAP_FAIL(call, OSCLT_ERR_COMPOUNDMAP_INVALID_ARRAY_SIZE,
                      "Invalid parameter : dataObjectKeyArraySize smaller than numDataObjects.");
    if (pDataObjectKeyArray == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pDataObjectKeyArray is NULL.");
    *pCatalogObjectKey = *pCompoundObjectKey;
    // The base name is read from the catalog copy made above. pCatalogObjectKey must not point
    // into pDataObjectKeyArray, because clearing that entry would wipe the base name for the keys
    // still to be built.
    for (uint32_t n = 0; n < numDataObjects; ++n) {
      KeyType& key = pDataObjectKeyArray[n];
      // Zeroing the entry supplies the terminator, as the memcpy below copies the characters alone
      // and the key is later logged with "%s".
      key = KeyType{};
      // The 16 spare bytes are ".data" (5), the ten digits of the largest uint32_t and the null. A
      // base key that fills the whole capacity still fits with its suffix, so length is the true
      // length of the key and not that of a cut one.
      char text[OSCLT_STRING_CAPACITY + 16];
      const int length = std::snprintf(text, sizeof(text), "%.*s.data%u",
                                       static_cast<int>(pCatalogObjectKey->StringSize), pCatalogObjectKey->String, n);
      // With room for 255 characters, a base of 249 fits with ".data0" to ".data9" (255) but not
      // with ".data10" (256). A request for 11 data objects then fails at n = 10, with the catalog
      // key and the first ten data keys already written, so the outputs are of no use after an
      // error.
      if (length < 0 || length > static_cast<int>(OSCLT_STRING_CAPACITY - 1))
        return MAP_FAIL(call, OSCLT_ERR_INTERNAL_ERROR, "Unable to fit data object key. keyLen : %d.", length);
      std::memcpy(key.String, text, static_cast<size_t>(length));
      key.StringSize = static_cast<uint32_t>(length);
    }
    call.info(__LINE__, "Catalog object key : %s.", pCatalogObjectKey->String);
    // A second loop, so that data keys are logged when the whole set has been built and not for a
    // call that fails partway.
    for (uint32_t n = 0; n < numDataObjects; ++n)
      call.info(__LINE__, "Data object key [%u] : %s.", n, pDataObjectKeyArray[n].String);
    return 0;
  });
}

// Produces what must be stored with the catalog object: first the tag list, then the meta that
// wraps the record and the app meta. RetrieveCatalogInfoFromMeta reads them back in the same
// order.
ErrorNum osCltCmd_CompoundMap_GenerateMetaFromCatalogInfo(CommandSessionHandle* pCommandSessionHandle,
                                                          const CatalogObjectInfoType* pCatalogInfo,
                                                          const TagListType* pAppTagList, const BufferType* pAppMeta,
                                                          TagListType* pObjectTagList, BufferType* pObjectMeta) {
  return runCommandMapCall(pCommandSessionHandle, __func__, [&](MapCall& call) -> ErrorNum {
    LogContextType* log = call.log();
    // Runs before the null test below, so the dump function has to cope with a null pCatalogInfo.
    rDbgPrv_CatMap_LogCatalogObjectInfoType(MAP_DUMP(call), pCatalogInfo);
    if (pCatalogInfo == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pCatalogInfo is NULL.");
    // The key must be valid, yet it goes into neither the tag list nor the meta. Whoever retrieves
    // the record must know the catalog key from elsewhere.
    if (!keyValid(log, pCatalogInfo->Key))
      return MAP_FAIL(call, OSCLT_ERR_INVALID_OBJECT_KEY, "Catalog object key validation failed.");
    // A nonzero status has already been reported by the helper, so it is passed on as it is.
    if (ErrorNum s = checkGenerateArguments(call, pAppTagList, pAppMeta, pObjectTagList, pObjectMeta)) return s;
    // An empty value yields "CMCatalog_", or "CMCatalog_ a_1" with the app list "a_1". The
    // retrieval insists on this blank value.
    MAP_STEP(call, encodeTagList(log, kTagCatalog, "", 0, pAppTagList, pObjectTagList),
             "Catalog taglist encoding failed.");
    const CatalogObjectInfoType& c = *pCatalogInfo;
    // The tag list is complete by now, so a failure in this step leaves pObjectTagList filled
    // without a matching meta.
    MAP_STEP(call,
             encodeObjectMeta(log, pCatalogInfo, "pCatalogInfo is NULL.", pAppMeta, pObjectMeta,
                              [&](json_t* pJsonMap) {
                                // The versions come from the constants, so c.Version and
                                // c.ExtentRecordVersion have no effect on what is stored. The
                                // chain stops at the first member that can't be set, and
                                // encodeObjectMeta then drops the document.
                                return OSCLTCMPRV_SET(log, pJsonMap, OSCLTCMPRV_COMPOUNDMAP_META_VERSION,
                                                      json_integer(OSCTMAP_COMPOUNDMAP_VERSION)) &&
                                       OSCLTCMPRV_SET(log, pJsonMap, OSCLTCMPRV_COMPOUNDMAP_META_TYPE,
                                                      json_string(OSCLTCMPRV_COMPOUNDMAP_TYPE_CATALOG_OBJECT)) &&
                                       OSCLTCMPRV_SET(log, pJsonMap, OSCLTCMPRV_COMPOUNDMAP_META_DATA_OBJECT_COUNT,
                                                      json_integer(c.DataObjectCount)) &&
                                       OSCLTCMPRV_SET(log, pJsonMap, OSCLTCMPRV_COMPOUNDMAP_META_EXTENT_RECORD_VERSION,
                                                      json_integer(OSCTMAP_COMPOUNDMAP_EXTENT_VERSION)) &&
                                       OSCLTCMPRV_SET(log, pJsonMap, OSCLTCMPRV_COMPOUNDMAP_META_EXTENT_RECORD_COUNT,
                                                      json_integer(static_cast<json_int_t>(c.ExtentRecordCount))) &&
                                       OSCLTCMPRV_SET(log, pJsonMap, OSCLTCMPRV_COMPOUNDMAP_META_LOGICAL_OBJECT_SIZE,
                                                      json_integer(static_cast<json_int_t>(c.LogicalObjectSize)));
                              }),
             "Catalog object meta encoding failed.");
    call.info(__LINE__, "Object taglist : %s.", pObjectTagList->String);
    call.info(__LINE__, "Meta data size : %u.", pObjectMeta->BufferSize);
    return 0;
  });
}

// Takes the tag list apart before the meta. pCatalogInfo->Key keeps what the caller had in it,
// since the stored data doesn't carry the catalog's key.
ErrorNum osCltCmd_CompoundMap_RetrieveCatalogInfoFromMeta(CommandSessionHandle* pCommandSessionHandle,
                                                          const TagListType* pObjectTagList,
                                                          const BufferType* pObjectMeta,
                                                          CatalogObjectInfoType* pCatalogInfo,
                                                          TagListType* pAppTagList, BufferType* pAppMeta) {
  return runCommandMapCall(pCommandSessionHandle, __func__, [&](MapCall& call) -> ErrorNum {
    LogContextType* log = call.log();
    if (ErrorNum s = checkRetrieveArguments(call, pObjectTagList, pObjectMeta, pCatalogInfo,
                                            "Invalid parameter : pCatalogInfo is NULL.", pAppTagList, pAppMeta))
      return s;
    // Receives the tag's value just to prove that it is blank; nothing of it reaches the caller.
    KeyType value{};
    // Joins extraction and blank test into one step with one failure message. CM_FAIL returns from
    // this lambda, and its status then goes through MAP_STEP.
    const auto decodeCatalogTagList = [&]() -> ErrorNum {
      const ErrorNum status = decodeTagList(log, pObjectTagList, kTagCatalog, &value, pAppTagList);
      if (status != 0) return status;
      // A list such as "CMCatalog_x a_1" is refused here. The app tags have already been copied to
      // pAppTagList by then.
      if (value.StringSize != 0)
        CM_FAIL(log, OSCLT_ERR_CATMAP_INVALID_TAGLIST, "Catalog tag value should be blank. Taglist : %s.",
                pObjectTagList->String);
      return 0;
    };
    MAP_STEP(call, decodeCatalogTagList(), "Catalog taglist decoding failed.");
    CatalogObjectInfoType& c = *pCatalogInfo;
    // Members are read straight into the caller's record, so a failure partway leaves it partly
    // filled.
    MAP_STEP(call,
             decodeObjectMeta(log, pObjectMeta, pCatalogInfo, "pCatalogInfo is NULL.", pAppMeta, &c.Version,
                              OSCLTCMPRV_COMPOUNDMAP_TYPE_CATALOG_OBJECT,
                              [&](const json_t* map) {
                                if (!readInteger(log, map, OSCLTCMPRV_COMPOUNDMAP_META_DATA_OBJECT_COUNT,
                                                 &c.DataObjectCount) ||
                                    !readInteger(log, map, OSCLTCMPRV_COMPOUNDMAP_META_EXTENT_RECORD_VERSION,
                                                 &c.ExtentRecordVersion))
                                  return false;
                                // Tested before the record count and logical size are read. An
                                // unsupported extent version therefore leaves those two fields as
                                // they were, while ExtentRecordVersion shows what was found.
                                if (c.ExtentRecordVersion != OSCTMAP_COMPOUNDMAP_EXTENT_VERSION) {
                                  OSCLT_LOG_ERROR(log,
                                                  "CompoundMap extent version not supported. Min : %u, Max : %u. "
                                                  "Got : %d.",
                                                  0u, 0u, static_cast<int>(c.ExtentRecordVersion));
                                  return false;
                                }
                                return readInteger(log, map, OSCLTCMPRV_COMPOUNDMAP_META_EXTENT_RECORD_COUNT,
                                                   &c.ExtentRecordCount) &&
                                       readInteger(log, map, OSCLTCMPRV_COMPOUNDMAP_META_LOGICAL_OBJECT_SIZE,
                                                   &c.LogicalObjectSize);
                              }),
             "Catalog object meta decoding failed.");
    // The generator dumps the record before its checks; here it is dumped at the end, when it has
    // been filled.
    rDbgPrv_CatMap_LogCatalogObjectInfoType(MAP_DUMP(call), pCatalogInfo);
    call.info(__LINE__, "App taglist : %s.", pAppTagList->String);
    call.info(__LINE__, "App meta data size : %u.", pAppMeta->BufferSize);
    return 0;
  });
}

// The catalog key is stored twice, in the tag and in the meta, and the object's number in the meta
// alone. DataKey itself is not stored: the retrieval rebuilds it as "<catalog key>.data<id>". To
// get the same key back, the caller must pass matching fields, such as "movie", 2 and
// "movie.data2".
ErrorNum osCltCmd_CompoundMap_GenerateMetaFromDataInfo(CommandSessionHandle* pCommandSessionHandle,
                                                       const DataObjectInfoType* pDataInfo,
                                                       const TagListType* pAppTagList, const BufferType* pAppMeta,
                                                       TagListType* pObjectTagList, BufferType* pObjectMeta) {
  return runCommandMapCall(pCommandSessionHandle, __func__, [&](MapCall& call) -> ErrorNum {
    LogContextType* log = call.log();
    rDbgPrv_CatMap_LogDataObjectInfoType(MAP_DUMP(call), pDataInfo);
    if (pDataInfo == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pDataInfo is NULL.");
    if (!keyValid(log, pDataInfo->CatalogObjectKey))
      return MAP_FAIL(call, OSCLT_ERR_INVALID_OBJECT_KEY, "Catalog object key validation failed.");
    if (!keyValid(log, pDataInfo->DataKey))
      return MAP_FAIL(call, OSCLT_ERR_INVALID_OBJECT_KEY, "Data object key validation failed.");
    if (ErrorNum s = checkGenerateArguments(call, pAppTagList, pAppMeta, pObjectTagList, pObjectMeta)) return s;
    const DataObjectInfoType& d = *pDataInfo;
    // The value is the catalog key, so "movie" with the app list "a_1" gives "CMData_movie a_1". A
    // long key takes room from the app tags, and an app list that fits a catalog object can be too
    // long here.
    MAP_STEP(call,
             encodeTagList(log, kTagData, d.CatalogObjectKey.String, d.CatalogObjectKey.StringSize, pAppTagList,
                           pObjectTagList),
             "Data taglist encoding failed.");
    MAP_STEP(call,
             encodeObjectMeta(log, pDataInfo, "pDataInfo is NULL.", pAppMeta, pObjectMeta,
                              [&](json_t* pJsonMap) {
                                // json_stringn takes the key by its count, so no terminator is
                                // needed. It yields null when the bytes are not valid UTF-8, a
                                // stricter demand on the key than a tag list makes.
                                return OSCLTCMPRV_SET(log, pJsonMap, OSCLTCMPRV_COMPOUNDMAP_META_VERSION,
                                                      json_integer(OSCTMAP_COMPOUNDMAP_VERSION)) &&
                                       OSCLTCMPRV_SET(log, pJsonMap, OSCLTCMPRV_COMPOUNDMAP_META_TYPE,
                                                      json_string(OSCLTCMPRV_COMPOUNDMAP_TYPE_DATA_OBJECT)) &&
                                       OSCLTCMPRV_SET(log, pJsonMap, OSCLTCMPRV_COMPOUNDMAP_META_CATALOG_KEY,
                                                      json_stringn(d.CatalogObjectKey.String,
                                                                   d.CatalogObjectKey.StringSize)) &&
                                       OSCLTCMPRV_SET(log, pJsonMap, OSCLTCMPRV_COMPOUNDMAP_META_DATA_OBJECT_ID,
                                                      json_integer(d.DataObjectID));
                              }),
             "Data object meta encoding failed.");
    call.info(__LINE__, "Object taglist : %s.", pObjectTagList->String);
    call.info(__LINE__, "Meta data size : %u.", pObjectMeta->BufferSize);
    return 0;
  });
}

// Fills the record in three steps that depend on each other: the tag gives a first catalog key,
// the meta replaces it and adds the ID, and the data key is then built from both.
ErrorNum osCltCmd_CompoundMap_RetrieveDataInfoFromMeta(CommandSessionHandle* pCommandSessionHandle,
                                                       const TagListType* pObjectTagList,
                                                       const BufferType* pObjectMeta, DataObjectInfoType* pDataInfo,
                                                       TagListType* pAppTagList, BufferType* pAppMeta) {
  return runCommandMapCall(pCommandSessionHandle, __func__, [&](MapCall& call) -> ErrorNum {
    LogContextType* log = call.log();
    if (ErrorNum s = checkRetrieveArguments(call, pObjectTagList, pObjectMeta, pDataInfo,
                                            "Invalid parameter : pDataInfo is NULL.", pAppTagList, pAppMeta))
      return s;
    DataObjectInfoType& d = *pDataInfo;
    const auto decodeDataTagList = [&]() -> ErrorNum {
      // The key is extracted straight into the caller's record, which therefore changes even if a
      // later step fails.
      const ErrorNum status = decodeTagList(log, pObjectTagList, kTagData, &d.CatalogObjectKey, pAppTagList);
      if (status != 0) return status;
      // The reverse of the catalog rule: a data object must name its catalog, so "CMData_" without
      // a value is refused.
      if (d.CatalogObjectKey.StringSize == 0)
        CM_FAIL(log, OSCLT_ERR_CATMAP_INVALID_TAGLIST, "Data tag value can't be blank. Taglist : %s.",
                pObjectTagList->String);
      return 0;
    };
    MAP_STEP(call, decodeDataTagList(), "Data taglist decoding failed.");
    MAP_STEP(call,
             decodeObjectMeta(log, pObjectMeta, pDataInfo, "pDataInfo is NULL.", pAppMeta, &d.Version,
                              OSCLTCMPRV_COMPOUNDMAP_TYPE_DATA_OBJECT,
                              [&](const json_t* map) {
                                // The meta's catalog key wins over the tag's.
                                const char* key = OSCLTCMPRV_GET_STRING(log, map, OSCLTCMPRV_COMPOUNDMAP_META_CATALOG_KEY);
                                // A meta without the catalog key is an error; the key from the tag
                                // is not used as a fallback.
                                if (key == nullptr) return false;
                                // The two keys are not compared. If the tag says "a" and the meta
                                // says "movie", the record ends up with "movie" and, for ID 2, the
                                // data key "movie.data2".
                                osCltCatMapPrv_SetCounted(d.CatalogObjectKey, key);
                                return readInteger(log, map, OSCLTCMPRV_COMPOUNDMAP_META_DATA_OBJECT_ID,
                                                   &d.DataObjectID);
                              }),
             "Data object meta decoding failed.");
    // Has to follow the meta step, because it needs the final catalog key and DataObjectID.
    // Zeroing the key also provides the terminator for the characters copied below.
    d.DataKey = KeyType{};
    char text[OSCLT_STRING_CAPACITY + 16];
    // Must produce the same form as osCltCmd_CompoundMap_GenerateObjectKeys, or the rebuilt key
    // would name another object. It reads the catalog key with "%s", so that string has to be
    // null-terminated, whereas the generator goes by StringSize.
    const int length = std::snprintf(text, sizeof(text), "%s.data%u", d.CatalogObjectKey.String, d.DataObjectID);
    // The limit is the generator's: 255 characters with the suffix. On this failure the app tags,
    // the app meta and the other fields are already filled, but DataKey stays empty.
    if (length < 0 || length > static_cast<int>(OSCLT_STRING_CAPACITY - 1))
      return MAP_FAIL(call, OSCLT_ERR_INTERNAL_ERROR, "Unable to fit data object key. keyLen : %d.", length);
    std::memcpy(d.DataKey.String, text, static_cast<size_t>(length));
    d.DataKey.StringSize = static_cast<uint32_t>(length);
    rDbgPrv_CatMap_LogDataObjectInfoType(MAP_DUMP(call), pDataInfo);
    call.info(__LINE__, "App taglist : %s.", pAppTagList->String);
    call.info(__LINE__, "App meta data size : %u.", pAppMeta->BufferSize);
    return 0;
  });
}
