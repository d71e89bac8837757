/*
 * Wraps a map record and the application's own JSON into the meta text of an object, and unwraps
 * them again. The root has two members: a common part with the format version and map name, and an
 * ISV part with the record stored under the map name beside the app meta. Decoding checks the
 * common part before it looks at the record. JSON values are held by owning pointers and released
 * only into the set helper, which consumes them, so an early return frees what was built. Tag list
 * reading and leaf name checks and hashing stand beside this and share no state with it.
 */
#include "mod_catmap/CatMapMeta.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "mod_lib/Validate.h"

namespace {

using JsonPtr = std::unique_ptr<json_t, JsonRelease>;
using JsonText = std::unique_ptr<char, decltype(&std::free)>;

// Used for both the object meta and the app meta handed back, so the app meta returns reformatted,
// not byte for byte.
constexpr size_t kJsonFlags = JSON_INDENT(4) | JSON_PRESERVE_ORDER;
constexpr uint32_t kTagNameLimit = 511;

// Returns from the enclosing function, so it fits only functions that return an ErrorNum. Anything
// allocated must be held by an owner at that point.
#define CM_FAIL(log, code, ...) \
  do {                          \
    OSCLT_LOG_FAIL((log), (code), __VA_ARGS__); \
    return (code);              \
  } while (0)

// A fresh value or null after "Unable to create %s, using expression : %s.".
json_t* created(LogContextType* log, json_t* value, const char* variable, const char* expression) {
  if (value == nullptr) OSCLT_LOG_ERROR(log, "Unable to create %s, using expression : %s.", variable, expression);
  return value;
}
// The variable is only turned into text, which is why a declaration can name itself inside its own
// initializer.
#define CM_CREATE(log, variable, expression) created((log), (expression), #variable, #expression)

// The "Common" member.
json_t* encodeCommon(LogContextType* log, const char* mapName) {
  JsonPtr pJsonIsvInfo(CM_CREATE(log, pJsonIsvInfo, json_object()));
  if (!pJsonIsvInfo) return nullptr;
  if (!OSCLTCMPRV_SET(log, pJsonIsvInfo.get(), OSCLTCMPRV_META_ISV_INFO_NAME, json_string(mapName)) ||
      !OSCLTCMPRV_SET(log, pJsonIsvInfo.get(), OSCLTCMPRV_META_ISV_INFO_VERSION, json_string(OSCLTPRV_API_VERSION)) ||
      !OSCLTCMPRV_SET(log, pJsonIsvInfo.get(), OSCLTCMPRV_META_ISV_INFO_PLATFORM, json_string(OSCLTPRV_API_VERSION)))
    return nullptr;
  JsonPtr pJsonCommon(CM_CREATE(log, pJsonCommon, json_object()));
  if (!pJsonCommon) return nullptr;
  // The conditions stop at the first failure. The release stands last, so if an earlier member
  // fails the owner still holds pJsonIsvInfo and frees it.
  if (!OSCLTCMPRV_SET(log, pJsonCommon.get(), OSCLTCMPRV_META_COMMON_FORMAT_VERSION,
                      json_integer(OSCLTCMPRV_META_FORMAT_VERSION)) ||
      !OSCLTCMPRV_SET(log, pJsonCommon.get(), OSCLTCMPRV_META_COMMON_CLT_SW_VERSION,
                      json_string(OSCLTPRV_API_VERSION)) ||
      !OSCLTCMPRV_SET(log, pJsonCommon.get(), OSCLTCMPRV_META_ISV_INFO, pJsonIsvInfo.release()))
    return nullptr;
  return pJsonCommon.release();
}

// Checks "Common"; false after the failing step's line.
bool commonValid(LogContextType* log, const json_t* pJsonCommon, const char* mapName) {
  // The format must match exactly; neither older nor newer numbers are accepted.
  json_t* pJsonTmp = OSCLTCMPRV_GET(log, pJsonCommon, OSCLTCMPRV_META_COMMON_FORMAT_VERSION);
  if (pJsonTmp == nullptr) return false;
  const json_int_t format = json_integer_value(pJsonTmp);  // a non-integer reads 0
  if (format != OSCLTCMPRV_META_FORMAT_VERSION) {
    OSCLT_LOG_ERROR(log, "Metadata format mismatch, CatMap supports only format : %u, got : %d.",
                    OSCLTCMPRV_META_FORMAT_VERSION, static_cast<int>(format));
    return false;
  }
  // The software version only has to be present as a string. Its value is not compared, so a
  // record written under another API version still decodes; the same goes for the two strings
  // tested at the end.
  if (OSCLTCMPRV_GET_STRING(log, pJsonCommon, OSCLTCMPRV_META_COMMON_CLT_SW_VERSION) == nullptr) return false;
  json_t* pJsonIsvInfo = OSCLTCMPRV_GET(log, pJsonCommon, OSCLTCMPRV_META_ISV_INFO);
  if (pJsonIsvInfo == nullptr) return false;
  const char* name = OSCLTCMPRV_GET_STRING(log, pJsonIsvInfo, OSCLTCMPRV_META_ISV_INFO_NAME);
  if (name == nullptr) return false;
  // Keeps the meta of one kind of map from being decoded as another.
  if (std::strcmp(name, mapName) != 0) {
    OSCLT_LOG_ERROR(log, "Isv name mismatch, Expected : %s, Got : %s.", mapName, name);
    return false;
  }
  return OSCLTCMPRV_GET_STRING(log, pJsonIsvInfo, OSCLTCMPRV_META_ISV_INFO_VERSION) != nullptr &&
         OSCLTCMPRV_GET_STRING(log, pJsonIsvInfo, OSCLTCMPRV_META_ISV_INFO_PLATFORM) != nullptr;
}

// The app meta text of the "ISV" member into pAppMeta; false after its line.
bool decodeAppMeta(LogContextType* log, const json_t* pJsonIsv, BufferType* pAppMeta) {
  // The member is borrowed from the document and must not be released here.
  json_t* pJsonAppMeta = OSCLTCMPRV_GET(log, pJsonIsv, OSCLTCMPRV_CATMAP_META_APP_META_DATA);
  if (pJsonAppMeta == nullptr) return false;
  JsonText text(json_dumps(pJsonAppMeta, kJsonFlags), &std::free);
  if (!text) {
    OSCLT_LOG_ERROR(log, "Unable to convert json data into string.");
    return false;
  }
  const size_t length = std::strlen(text.get());
  OSCLT_LOG_DEBUG(log, "JSON App Meta Length : %u, Meta : %s.", static_cast<unsigned>(length), text.get());
  // The equal case is refused to keep room for a closing zero byte. The app meta {"a":1} is 7
  // bytes, but indented it takes 14, so the buffer needs at least 15.
  if (length >= pAppMeta->BufferSize) {
    OSCLT_LOG_ERROR(log, "Metadata too big to fit in App meta. Meta Length : %u, App Meta Size : %u.",
                    static_cast<unsigned>(length), pAppMeta->BufferSize);
    return false;
  }
  std::memset(pAppMeta->pBufferLocation, 0, pAppMeta->BufferSize);
  std::memcpy(pAppMeta->pBufferLocation, text.get(), length);
  // BufferSize goes in as the capacity and comes out as the text length without the zero byte. A
  // caller that reuses the buffer has to set the capacity again.
  pAppMeta->BufferSize = static_cast<uint32_t>(length);
  return true;
}

}  // namespace

// Takes over the caller's reference to value, on failure too, so the caller must not release it
// afterwards. A null value means that the expression which should have made it failed, and it gets
// its own message naming that expression.
bool osCltCatMapPrv_SetMember(LogContextType* pLogContext, json_t* object, const char* key, json_t* value,
                              const char* valueText, const char* expression) {
  if (value == nullptr) {
    OSCLT_LOG_ERROR(pLogContext, "Unable to create %s, using expression : %s.", key, valueText);
    return false;
  }
  if (json_object_set_new(object, key, value) != 0) {  // consumes value either way
    OSCLT_LOG_ERROR(pLogContext, "Unable to set : %s.", expression);
    return false;
  }
  return true;
}

// Returns a borrowed reference that lives as long as the object. A missing key and a value that is
// not a JSON object give the same null and the same line.
json_t* osCltCatMapPrv_GetMember(LogContextType* pLogContext, const json_t* object, const char* key,
                                 const char* expression) {
  json_t* member = json_object_get(object, key);
  if (member == nullptr) OSCLT_LOG_ERROR(pLogContext, "Unable to get : %s.", expression);
  return member;
}

const char* osCltCatMapPrv_GetString(LogContextType* pLogContext, const json_t* object, const char* key,
                                     const char* expression) {
  json_t* pJsonTmp = osCltCatMapPrv_GetMember(pLogContext, object, key, expression);
  if (pJsonTmp == nullptr) return nullptr;
  // The text belongs to the JSON value and ends with it. It is null when the member is not a
  // string.
  const char* text = json_string_value(pJsonTmp);
  if (text == nullptr) OSCLT_LOG_ERROR(pLogContext, "Unable to extract string : %s.", "pJsonTmp");
  return text;
}

// On success *ppMap becomes null and the record belongs to *ppIsv; on failure the caller still
// owns the record.
ErrorNum osCltCatMapPrv_EncodeISVObject(LogContextType* pLogContext, const char* mapName, json_t** ppMap,
                                        const BufferType* pAppMeta, json_t** ppIsv) {
  LogContextType* log = pLogContext;
  if (pAppMeta == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pAppMeta is NULL.");
  JsonPtr pJsonAppMeta;
  // Without app meta an empty object is stored, so decoding finds the member in either case.
  if (pAppMeta->BufferSize != 0) {
    json_error_t error{};
    // With the end-of-input check off, parsing stops after the first JSON value and ignores what
    // follows, such as a closing zero byte counted in BufferSize.
    pJsonAppMeta.reset(json_loadb(static_cast<const char*>(pAppMeta->pBufferLocation), pAppMeta->BufferSize,
                                  JSON_DISABLE_EOF_CHECK, &error));
    if (!pJsonAppMeta) CM_FAIL(log, OSCLT_ERR_CATMAP_META_DECODE_ERROR, "Unable to parse app json meta : %s.", error.text);
  } else {
    pJsonAppMeta.reset(CM_CREATE(log, pJsonAppMeta, json_object()));
    if (!pJsonAppMeta) CM_FAIL(log, OSCLT_ERR_CATMAP_META_ENCODE_ERROR, "Unable to encode isv details.");
  }
  JsonPtr pJsonIsv(CM_CREATE(log, pJsonIsv, json_object()));
  if (!pJsonIsv) CM_FAIL(log, OSCLT_ERR_CATMAP_META_ENCODE_ERROR, "Unable to encode isv details.");
  // The set helper consumes one reference, so a second is taken first: the count goes from 1 to 2.
  // If a step fails, that one goes and the caller's remains.
  json_incref(*ppMap);  // the caller's reference goes only on success
  if (!OSCLTCMPRV_SET(log, pJsonIsv.get(), mapName, *ppMap) ||
      !OSCLTCMPRV_SET(log, pJsonIsv.get(), OSCLTCMPRV_CATMAP_META_APP_META_DATA, pJsonAppMeta.release()))
    CM_FAIL(log, OSCLT_ERR_CATMAP_META_ENCODE_ERROR, "Unable to encode isv details.");
  // Drops the caller's reference, leaving the record held by the ISV object alone.
  json_decref(*ppMap);
  *ppMap = nullptr;
  *ppIsv = pJsonIsv.release();
  return 0;
}

ErrorNum osCltCatMapPrv_EncodeMeta(LogContextType* pLogContext, const char* mapName, json_t** ppMap,
                                   const BufferType* pAppMeta, BufferType* pObjectMeta) {
  LogContextType* log = pLogContext;
  // The record is ours whatever happens.
  JsonPtr map(ppMap != nullptr ? *ppMap : nullptr);
  // The caller's pointer is cleared at once, before the argument checks, so it cannot release the
  // record a second time after a failure.
  if (ppMap != nullptr) *ppMap = nullptr;
  if (pAppMeta == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pAppMeta is NULL.");
  if (pObjectMeta == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pObjectMeta is NULL.");
  if (!map) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pJsonMap is NULL.");
  JsonPtr pJsonCommon(encodeCommon(log, mapName));
  if (!pJsonCommon) CM_FAIL(log, OSCLT_ERR_CATMAP_META_ENCODE_ERROR, "Unable to encode common.");
  json_t* isv = nullptr;
  // The call needs a plain pointer it can null, so the owner lets go for its duration. Afterwards
  // the reset takes back null on success, or the record itself on failure, which is then freed on
  // return.
  json_t* record = map.release();
  const ErrorNum isvStatus = osCltCatMapPrv_EncodeISVObject(log, mapName, &record, pAppMeta, &isv);
  map.reset(record);
  if (isvStatus != 0) CM_FAIL(log, isvStatus, "Unable to encode isv details.");
  JsonPtr pJsonIsv(isv);
  JsonPtr pJsonRoot(CM_CREATE(log, pJsonRoot, json_object()));
  if (!pJsonRoot || !OSCLTCMPRV_SET(log, pJsonRoot.get(), OSCLTCMPRV_META_COMMON, pJsonCommon.release()) ||
      !OSCLTCMPRV_SET(log, pJsonRoot.get(), OSCLTCMPRV_META_ISV, pJsonIsv.release()))
    CM_FAIL(log, OSCLT_ERR_CATMAP_META_ENCODE_ERROR, "Unable to encode isv details.");
  JsonText text(json_dumps(pJsonRoot.get(), kJsonFlags), &std::free);
  if (!text) CM_FAIL(log, OSCLT_ERR_CATMAP_META_ENCODE_ERROR, "Unable to convert json data into string.");
  // The closing zero byte is counted, and so it is part of the BufferSize reported at the end. The
  // app meta length in decodeAppMeta leaves it out.
  const size_t length = std::strlen(text.get()) + 1;
  OSCLT_LOG_DEBUG(log, "JSON Meta Length : %u, Meta : %s.", static_cast<unsigned>(length), text.get());
  // Tested before anything is written, so the buffer and its size are unchanged when the text does
  // not fit.
  if (length > pObjectMeta->BufferSize || pObjectMeta->pBufferLocation == nullptr)
    CM_FAIL(log, OSCLT_ERR_CATMAP_META_ENCODE_ERROR,
            "Metadata too big to fit in object meta. Meta Length : %u, ObjectMeta Size : %u.",
            static_cast<unsigned>(length), pObjectMeta->BufferSize);
  std::memset(pObjectMeta->pBufferLocation, 0, pObjectMeta->BufferSize);
  std::memcpy(pObjectMeta->pBufferLocation, text.get(), length);
  pObjectMeta->BufferSize = static_cast<uint32_t>(length);
  return 0;
}

// On success *ppMap is a new reference that the caller has to release; it is null on the failures
// after the argument checks.
ErrorNum osCltCatMapPrv_DecodeMeta(LogContextType* pLogContext, const char* mapName, json_t** ppMap,
                                   BufferType* pAppMeta, const BufferType* pObjectMeta) {
  LogContextType* log = pLogContext;
  if (pAppMeta == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pAppMeta is NULL.");
  if (pObjectMeta == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pObjectMeta is NULL.");
  if (ppMap == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "ppJsonMap is NULL.");
  *ppMap = nullptr;
  const char* bytes = static_cast<const char*>(pObjectMeta->pBufferLocation);
  // The text ends at the first zero byte or at BufferSize, whichever comes first, so meta without
  // a closing zero is not read past its end. A null address gives length 0 and fails in the parser
  // as a decode error.
  const size_t textLength = bytes == nullptr ? 0 : strnlen(bytes, pObjectMeta->BufferSize);
  json_error_t error{};
  JsonPtr root(json_loadb(bytes, textLength, JSON_DISABLE_EOF_CHECK, &error));
  if (!root) CM_FAIL(log, OSCLT_ERR_CATMAP_META_DECODE_ERROR, "Unable to parse json meta : %s.", error.text);
  const json_t* pJsonRoot = root.get();
  const json_t* pJsonCommon = OSCLTCMPRV_GET(log, pJsonRoot, OSCLTCMPRV_META_COMMON);
  if (pJsonCommon == nullptr) {
    OSCLT_LOG_GOTO(log, OSCLT_ERR_CATMAP_META_DECODE_ERROR);
    return OSCLT_ERR_CATMAP_META_DECODE_ERROR;
  }
  if (!commonValid(log, pJsonCommon, mapName))
    CM_FAIL(log, OSCLT_ERR_CATMAP_META_DECODE_ERROR, "Unable to decode IsvInfo.");
  const json_t* pJsonIsv = OSCLTCMPRV_GET(log, pJsonRoot, OSCLTCMPRV_META_ISV);
  if (pJsonIsv == nullptr) {
    OSCLT_LOG_GOTO(log, OSCLT_ERR_CATMAP_META_DECODE_ERROR);
    return OSCLT_ERR_CATMAP_META_DECODE_ERROR;
  }
  const json_t* pJsonMap = OSCLTCMPRV_GET(log, pJsonIsv, mapName);
  // An app buffer of size 0 means that the caller does not want the app meta, and its decoding is
  // skipped.
  if (pJsonMap == nullptr || (pAppMeta->BufferSize != 0 && !decodeAppMeta(log, pJsonIsv, pAppMeta)))
    CM_FAIL(log, OSCLT_ERR_CATMAP_META_DECODE_ERROR, "Unable to decode isv details.");
  // The record is still part of the document, which is freed on return, so the caller gets a copy
  // of its own.
  json_t* copy = json_deep_copy(pJsonMap);
  if (copy == nullptr) CM_FAIL(log, OSCLT_ERR_CATMAP_META_DECODE_ERROR, "Unable to copy map object.");
  *ppMap = copy;
  return 0;
}

// Reads one name_value pair at *pIndex and moves the index past the following space. In "name_abc
// size_10", tag "name" at index 0 gives "abc", size 3 and index 9. Tags are not searched for, so
// they must be asked for in the order of the list. *pIndex moves only on success, whereas value
// and *pValueSize may already have changed when a separator is missing.
ErrorNum osCltCatMapPrv_ExtractValue(LogContextType* pLogContext, const char* tagList, uint32_t* pIndex,
                                     uint32_t length, const char* tagName, char* value, uint32_t* pValueSize) {
  LogContextType* log = pLogContext;
  if (tagList == nullptr || pIndex == nullptr || tagName == nullptr || value == nullptr || pValueSize == nullptr ||
      *pValueSize == 0)
    CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : tag list, tag or value is NULL.");
  uint32_t i = *pIndex;
  if (i >= length)
    CM_FAIL(log, OSCLT_ERR_CATMAP_INVALID_TAGLIST, "Taglist too small. Length : %u, Index : %u. Tag : %s, Taglist : %.*s.",
            length, i, tagName, static_cast<int>(length), tagList);
  // Nothing behind the list's length is read.
  char name[kTagNameLimit + 1] = {};
  uint32_t n = 0;
  while (n < kTagNameLimit && i < length && tagList[i] != '\0' && tagList[i] != '_') name[n++] = tagList[i++];
  // The name ends at the first underscore, so a tag name cannot contain one. A value can: "id_a_b"
  // gives "a_b" for "id".
  if (i >= length || tagList[i] != '_')
    CM_FAIL(log, OSCLT_ERR_CATMAP_INVALID_TAGLIST, "Keyvalue separator not found at %u. Tag : %s, Taglist : %.*s.", i,
            tagName, static_cast<int>(length), tagList);
  if (std::strcmp(name, tagName) != 0)
    CM_FAIL(log, OSCLT_ERR_CATMAP_INVALID_TAGLIST, "Tag '%s' (%s) not found. Taglist : %.*s.", tagName, name,
            static_cast<int>(length), tagList);
  ++i;  // past "_"
  // One byte is reserved for the closing zero, so a capacity of 4 takes at most three characters.
  const uint32_t capacity = *pValueSize;
  uint32_t v = 0;
  while (v + 1 < capacity && i < length && tagList[i] != ' ' && tagList[i] != '\0') value[v++] = tagList[i++];
  value[v] = '\0';
  *pValueSize = v;
  // A value cut at the capacity is taken when it ends the list.
  uint32_t end = i;
  while (end < length && tagList[end] != ' ' && tagList[end] != '\0') ++end;
  // The index now equals the length, so asking for another tag fails with the "too small" message.
  // A zero byte before the length does not count as the end and fails below.
  if (end >= length) {
    *pIndex = end;
    return 0;
  }
  // A value cut at its capacity in the middle of the list stops on one of its own characters, not
  // on a space, and is refused here.
  if (tagList[i] != ' ')
    CM_FAIL(log, OSCLT_ERR_CATMAP_INVALID_TAGLIST, "Tag separator not found at %u. Tag : %s, Taglist : %.*s.", i,
            tagName, static_cast<int>(length), tagList);
  *pIndex = i + 1;
  return 0;
}

ErrorNum osCltCatMapPrv_ValidateLeafName(LogContextType* pLogContext, const StringType* pLeafName) {
  LogContextType* log = pLogContext;
  if (pLeafName == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pLeafName is NULL.");
  if (pLeafName->StringSize == 0) CM_FAIL(log, OSCLT_ERR_FILEMAP_INVALID_LEAF_NAME, "Blank leafname found.");
  if (osCltVal_ValidateCountedString(log, *pLeafName) != 0)
    CM_FAIL(log, OSCLT_ERR_FILEMAP_INVALID_LEAF_NAME, "String validation for leafname failed.");
  // The search is limited by the counted size and does not depend on a closing zero. A leaf is a
  // single path component, so a slash would split it in two.
  const void* slash = std::memchr(pLeafName->String, '/', pLeafName->StringSize);
  if (slash != nullptr)
    CM_FAIL(log, OSCLT_ERR_FILEMAP_INVALID_LEAF_NAME, "Path separator found in leafname : %.*s at offset %u.",
            static_cast<int>(sizeof(pLeafName->String)), pLeafName->String, static_cast<unsigned>(static_cast<const char*>(slash) - pLeafName->String));
  return 0;
}

// The encoded name is the SHA-1 of the leaf name in lowercase hex: 20 digest bytes become 40
// characters, whatever the length of the name. It cannot be turned back into the leaf name. A
// slash is not refused here; osCltCatMapPrv_ValidateLeafName does that.
ErrorNum osCltFileMapPrv_EncodeLeafName(LogContextType* pLogContext, const StringType* pLeafName,
                                        StringType* pEncodedLeafName) {
  LogContextType* log = pLogContext;
  if (pLeafName == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pLeafName is NULL.");
  if (pEncodedLeafName == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pEncodedLeafName is NULL.");
  if (pLeafName->StringSize == 0 || osCltVal_ValidateCountedString(log, *pLeafName) != 0)
    CM_FAIL(log, OSCLT_ERR_FILEMAP_INVALID_LEAF_NAME, "Node leafname validation failed. Leafname : %.*s (%u).",
            static_cast<int>(sizeof(pLeafName->String)), pLeafName->String, pLeafName->StringSize);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha1(), nullptr) != 1)
    CM_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Failed to initialise the hash.");
  // Only the counted bytes are hashed, so what lies behind StringSize has no effect on the result.
  if (EVP_DigestUpdate(hash.get(), pLeafName->String, pLeafName->StringSize) != 1)
    CM_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Failed to update hash with the LeafName.");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // The length is checked because the output size is a fixed constant that has to be twice the
  // digest length.
  if (EVP_DigestFinal_ex(hash.get(), digest, &digestLength) != 1 || digestLength != 20)
    CM_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Failed to finalise hash.");
  static constexpr char kHex[] = "0123456789abcdef";
  *pEncodedLeafName = StringType{};
  for (unsigned int b = 0; b < digestLength; ++b) {
    // The high half of the byte comes first: 0xA3 becomes "a3" at positions 2b and 2b + 1. The
    // output is written only after the hash is finished, so a failed hash leaves it as it was.
    pEncodedLeafName->String[2 * b] = kHex[digest[b] >> 4];
    pEncodedLeafName->String[2 * b + 1] = kHex[digest[b] & 0xF];
  }
  pEncodedLeafName->StringSize = OSCLTCMPRV_ENCODED_LEAF_NAME_SIZE;
  return 0;
}
