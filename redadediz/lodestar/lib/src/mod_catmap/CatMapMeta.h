// What the file map and the compound map share: the meta document that
// carries a map record and the application's metadata inside an object's
// meta, the reading of one "name_value" tag, and leaf names.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

inline constexpr const char* OSCLTPRV_API_VERSION = "5.2.0-202604071438-46a85c78-RHEL-x86_64";

// Member names of the meta document.
inline constexpr const char* OSCLTCMPRV_META_COMMON = "Common";
inline constexpr const char* OSCLTCMPRV_META_COMMON_FORMAT_VERSION = "FormatVersion";
inline constexpr const char* OSCLTCMPRV_META_COMMON_CLT_SW_VERSION = "ClientSoftwareVersion";
inline constexpr const char* OSCLTCMPRV_META_ISV_INFO = "ISVInfo";
inline constexpr const char* OSCLTCMPRV_META_ISV_INFO_NAME = "Name";
inline constexpr const char* OSCLTCMPRV_META_ISV_INFO_VERSION = "Version";
inline constexpr const char* OSCLTCMPRV_META_ISV_INFO_PLATFORM = "Platform";
inline constexpr const char* OSCLTCMPRV_META_ISV = "ISV";
inline constexpr const char* OSCLTCMPRV_CATMAP_META_APP_META_DATA = "AppMetaData";

inline constexpr const char* OSCLTCMPRV_FILEMAP_NAME = "FileMap";
inline constexpr const char* OSCLTCMPRV_COMPOUNDMAP_NAME = "CompoundMap";
inline constexpr uint32_t OSCLTCMPRV_META_FORMAT_VERSION = 0;

// SHA-1 of a leaf name in lower-case hexadecimal.
inline constexpr uint32_t OSCLTCMPRV_ENCODED_LEAF_NAME_SIZE = 40;

// Releases a JSON value at the end of a scope.
struct JsonRelease {
  void operator()(json_t* value) const { json_decref(value); }
};

// The document text and its NUL into pObjectMeta (capacity in, length out).
// The map record *ppMap is the encoder's from the call on: released on every
// path, and *ppMap cleared. 0, -1100, -10001 or -10002 (bad app meta).
ErrorNum osCltCatMapPrv_EncodeMeta(LogContextType* pLogContext, const char* mapName, json_t** ppMap,
                                   const BufferType* pAppMeta, BufferType* pObjectMeta);
// The map record of the document in pObjectMeta into *ppMap (the caller's to
// release) and, when pAppMeta's capacity is not 0, the app meta text
// (length out, without its NUL). 0, -1100 or -10002.
ErrorNum osCltCatMapPrv_DecodeMeta(LogContextType* pLogContext, const char* mapName, json_t** ppMap,
                                   BufferType* pAppMeta, const BufferType* pObjectMeta);
// The "ISV" member: the map record (consumed on success) and the app meta.
ErrorNum osCltCatMapPrv_EncodeISVObject(LogContextType* pLogContext, const char* mapName, json_t** ppMap,
                                        const BufferType* pAppMeta, json_t** ppIsv);
// Reads tag tagName at *pIndex of a tag list of length; the value goes to
// value (capacity *pValueSize in, length out) and *pIndex moves to the next
// tag. 0 or -10000.
ErrorNum osCltCatMapPrv_ExtractValue(LogContextType* pLogContext, const char* tagList, uint32_t* pIndex,
                                     uint32_t length, const char* tagName, char* value, uint32_t* pValueSize);
// A non-empty valid name without "/": 0, -1100 or -20001.
ErrorNum osCltCatMapPrv_ValidateLeafName(LogContextType* pLogContext, const StringType* pLeafName);
// The 40-character SHA-1 text of the leaf name's bytes: 0, -1100, -20001 or -1000.
ErrorNum osCltFileMapPrv_EncodeLeafName(LogContextType* pLogContext, const StringType* pLeafName,
                                        StringType* pEncodedLeafName);

// Member helpers of the map codecs, logging the source expression on failure.
// Sets key of object to value (consumed): false after "Unable to create %s,
// using expression : %s." (no value) or "Unable to set : %s.".
bool osCltCatMapPrv_SetMember(LogContextType* pLogContext, json_t* object, const char* key, json_t* value,
                              const char* valueText, const char* expression);
#define OSCLTCMPRV_SET(log, object, key, value) \
  osCltCatMapPrv_SetMember((log), (object), (key), (value), #value, "json_object_set_new(" #object ", " #key ", " #value ")")
// The member, or null after "Unable to get : %s.".
json_t* osCltCatMapPrv_GetMember(LogContextType* pLogContext, const json_t* object, const char* key,
                                 const char* expression);
#define OSCLTCMPRV_GET(log, object, key) \
  osCltCatMapPrv_GetMember((log), (object), (key), "json_object_get(" #object ", " #key ")")
// A string member's text, or null after "Unable to get : %s." or "Unable to
// extract string : %s.".
const char* osCltCatMapPrv_GetString(LogContextType* pLogContext, const json_t* object, const char* key,
                                     const char* expression);
#define OSCLTCMPRV_GET_STRING(log, object, key) \
  osCltCatMapPrv_GetString((log), (object), (key), "json_object_get(" #object ", " #key ")")
// Copies text (at most 255 characters) into a cleared counted string.
template <typename Counted>
void osCltCatMapPrv_SetCounted(Counted& out, const char* text) {
  out = Counted{};
  uint32_t n = 0;
  while (n < sizeof(out.String) - 1 && text[n] != '\0') {
    out.String[n] = text[n];
    ++n;
  }
  out.StringSize = n;
}
