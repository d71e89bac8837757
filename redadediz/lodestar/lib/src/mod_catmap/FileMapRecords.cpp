// File-map nodes: the caller's FileInfoType to and from an object's key, tag
// list and meta (the map meta document with the "FileMap" record and the
// blob behind its NUL).
#include <cinttypes>
#include <cstring>
#include <memory>

#include "mod_catmap/CatMapCallFrame.h"
#include "mod_catmap/CatMapCalls.h"
#include "mod_catmap/FileMapPrivate.h"
#include "mod_lib/Validate.h"

namespace {

using namespace osclt_catmap;
using JsonPtr = std::unique_ptr<json_t, JsonRelease>;

// Converts a file node to the key, tag list and meta of a stored object, and back. The node ID
// becomes the key; the tag list holds node ID, parent ID and encoded leaf name in front of the
// app's tags; the meta is JSON text, a NUL, then the raw blob. One table of integer members drives
// both writing and reading of the record. Encoding validates its input, then builds tag list, meta
// and key in that order. Decoding reads tag list and meta, and accepts them only if both agree on
// the leaf name. The path walks use the two decoders as well.
constexpr const char* kTagNodeId = "CMNodeID";
// The path walks write "CMParentID_" and "CMLeaf_" out in their filters, so a change of these
// names has to be made there too, and stored objects would no longer be found.
constexpr const char* kTagParentId = "CMParentID";
constexpr const char* kTagLeaf = "CMLeaf";
// The reader accepts this value only. Raising it makes records already stored unreadable, unless
// the test in decodeFileInfo is widened along with its message.
constexpr json_int_t OSCTMAP_FILEMAP_VERSION = 0;

// These are the member names in stored records. A renamed one makes the reader fail on objects
// written before.
constexpr const char* OSCLTCMPRV_FILEMAP_META_STAT_VERSION = "StatInfoVersion";
constexpr const char* OSCLTCMPRV_FILEMAP_META_STAT_IDENTIFIER = "FSIdentifier";
constexpr const char* OSCLTCMPRV_FILEMAP_META_STAT_LEAFNAME = "LeafName";
constexpr const char* OSCLTCMPRV_FILEMAP_META_STAT_DELETE_PENDING = "DeletePending";
constexpr const char* OSCLTCMPRV_FILEMAP_META_STAT_BLOB_SIZE = "BlobSize";

// The integer members between "LeafName" and "DeletePending", in order.
struct IntegerMember {
  // Member name in the JSON record.
  const char* key;
  const char* getExpression;  // logged when the member is missing
  // Plain function pointers are enough, because the lambdas in the table capture nothing.
  json_int_t (*get)(const StatInfoMetaType&);
  // Casts to the field's own type, so a value too wide for the field is narrowed without an error.
  void (*set)(StatInfoMetaType&, json_int_t);
};
// The constant argument is only turned into text for the log message, so it needs no definition.
// The key string is what is really looked up.
#define CM_MEMBER(key, constant, field)                                                    \
  IntegerMember {                                                                          \
    key, "json_object_get(pJsonMap, " #constant ")", [](const StatInfoMetaType& s) { return static_cast<json_int_t>(s.field); },       \
        [](StatInfoMetaType& s, json_int_t v) { s.field = static_cast<decltype(s.field)>(v); } \
  }
// An entry added here is written and also required on reading, so objects stored without it would
// then fail to decode. NumLinks and NumberOfLinks are separate fields and both are kept.
const IntegerMember kIntegerMembers[] = {
    CM_MEMBER("Device", OSCLTCMPRV_FILEMAP_META_STAT_DEVICE, Device),
    CM_MEMBER("Inode", OSCLTCMPRV_FILEMAP_META_STAT_INODE, Inode),
    CM_MEMBER("NumLinks", OSCLTCMPRV_FILEMAP_META_STAT_NUM_LINKS, NumLinks),
    CM_MEMBER("Mode", OSCLTCMPRV_FILEMAP_META_STAT_MODE, Mode),
    CM_MEMBER("Uid", OSCLTCMPRV_FILEMAP_META_STAT_UID, Uid),
    CM_MEMBER("Gid", OSCLTCMPRV_FILEMAP_META_STAT_GID, Gid),
    CM_MEMBER("RDevice", OSCLTCMPRV_FILEMAP_META_STAT_RDEVICE, RDevice),
    CM_MEMBER("Size", OSCLTCMPRV_FILEMAP_META_STAT_SIZE, Size),
    CM_MEMBER("BlockSize", OSCLTCMPRV_FILEMAP_META_STAT_BLOCK_SIZE, BlockSize),
    CM_MEMBER("NumBlocks", OSCLTCMPRV_FILEMAP_META_STAT_NUM_BLOCKS, NumBlocks),
    CM_MEMBER("ATime", OSCLTCMPRV_FILEMAP_META_STAT_ATIME, ATime),
    CM_MEMBER("CTime", OSCLTCMPRV_FILEMAP_META_STAT_CTIME, CTime),
    CM_MEMBER("MTime", OSCLTCMPRV_FILEMAP_META_STAT_MTIME, MTime),
    CM_MEMBER("CreationTime", OSCLTCMPRV_FILEMAP_META_STAT_CREATION_TIME, CreationTime),
    CM_MEMBER("LastAccessTime", OSCLTCMPRV_FILEMAP_META_STAT_LAST_ACCESS_TIME, LastAccessTime),
    CM_MEMBER("LastWriteTime", OSCLTCMPRV_FILEMAP_META_STAT_LAST_WRITE_TIME, LastWriteTime),
    CM_MEMBER("ChangeTime", OSCLTCMPRV_FILEMAP_META_STAT_CHANGE_TIME, ChangeTime),
    CM_MEMBER("FileAttributes", OSCLTCMPRV_FILEMAP_META_STAT_FILE_ATTRIBUTES, FileAttributes),
    CM_MEMBER("AllocationSize", OSCLTCMPRV_FILEMAP_META_STAT_ALLOCATION_SIZE, AllocationSize),
    CM_MEMBER("EndOfFile", OSCLTCMPRV_FILEMAP_META_STAT_END_OF_FILE, EndOfFile),
    CM_MEMBER("NumberOfLinks", OSCLTCMPRV_FILEMAP_META_STAT_NUMBER_OF_LINKS, NumberOfLinks),
};
#undef CM_MEMBER

// Only for the functions that return an ErrorNum; encodeFileInfo returns a pointer and therefore
// logs and returns null by hand.
#define CM_FAIL(log, code, ...)                 \
  do {                                          \
    OSCLT_LOG_FAIL((log), (code), __VA_ARGS__); \
    return (code);                              \
  } while (0)

// The "FileMap" record, or null after the failing member's line.
json_t* encodeFileInfo(LogContextType* log, const FileInfoType* pFileInfo) {
  // Holds the record until it is complete, so the early returns below free what was built so far.
  JsonPtr pJsonMap(json_object());
  if (!pJsonMap) {
    OSCLT_LOG_ERROR(log, "Unable to create %s, using expression : %s.", "pJsonMap", "json_object()");
    return nullptr;
  }
  const StatInfoMetaType& s = pFileInfo->StatInfoMeta;
  // The chain stops at the first member that fails. json_stringn takes the counted length and
  // gives null for text that is not valid UTF-8, so such a leaf name cannot be recorded.
  if (!OSCLTCMPRV_SET(log, pJsonMap.get(), OSCLTCMPRV_FILEMAP_META_STAT_VERSION, json_integer(OSCTMAP_FILEMAP_VERSION)) ||
      !OSCLTCMPRV_SET(log, pJsonMap.get(), OSCLTCMPRV_FILEMAP_META_STAT_IDENTIFIER,
                      json_stringn(s.FSIdentifier.String, s.FSIdentifier.StringSize)) ||
      !OSCLTCMPRV_SET(log, pJsonMap.get(), OSCLTCMPRV_FILEMAP_META_STAT_LEAFNAME,
                      json_stringn(pFileInfo->LeafName.String, pFileInfo->LeafName.StringSize)))
    return nullptr;
  // Calls the function directly, because key and message text come from the table at run time.
  for (const IntegerMember& member : kIntegerMembers) {
    if (!osCltCatMapPrv_SetMember(log, pJsonMap.get(), member.key, json_integer(member.get(s)), "json_integer()",
                                  member.getExpression))
      return nullptr;
  }
  // Only the blob's size goes into the record; its bytes are appended behind the text by
  // osCltFileMapPrv_EncodeObjectMeta.
  if (!OSCLTCMPRV_SET(log, pJsonMap.get(), OSCLTCMPRV_FILEMAP_META_STAT_DELETE_PENDING,
                      s.DeletePending ? json_true() : json_false()) ||
      !OSCLTCMPRV_SET(log, pJsonMap.get(), OSCLTCMPRV_FILEMAP_META_STAT_BLOB_SIZE, json_integer(s.Blob.BufferSize)))
    return nullptr;
  // Ownership passes to the caller.
  return pJsonMap.release();
}

// Reads the "FileMap" record into pFileInfo's status; the blob size into
// *pBlobSize. 0 or -10002 after the failing member's line.
ErrorNum decodeFileInfo(LogContextType* log, const json_t* pJsonMap, FileInfoType* pFileInfo, uint32_t* pBlobSize) {
  StatInfoMetaType& s = pFileInfo->StatInfoMeta;
  // The names are cleared first so that a failed decode leaves no old ones behind. Other fields
  // may already be overwritten when a later member fails, so pFileInfo counts only after a return
  // of 0.
  pFileInfo->LeafName = StringType{};
  s.FSIdentifier = StringType{};
  const json_t* version = OSCLTCMPRV_GET(log, pJsonMap, OSCLTCMPRV_FILEMAP_META_STAT_VERSION);
  if (version == nullptr) return OSCLT_ERR_CATMAP_META_DECODE_ERROR;
  const json_int_t versionValue = json_integer_value(version);
  s.Version = static_cast<uint32_t>(versionValue);
  // Compared at full width and not through the 32-bit s.Version: 4294967296 would be cut to 0
  // there and pass as supported.
  if (versionValue != OSCTMAP_FILEMAP_VERSION) {
    OSCLT_LOG_ERROR(log, "FileMap statinfo version not supported. Min : %u, Max : %u. Got : %d.", 0u, 0u,
                    static_cast<int>(versionValue));
    return OSCLT_ERR_CATMAP_META_DECODE_ERROR;
  }
  // The text belongs to the JSON record, which the caller releases after decoding, so it is copied
  // into the structure.
  const char* identifier = OSCLTCMPRV_GET_STRING(log, pJsonMap, OSCLTCMPRV_FILEMAP_META_STAT_IDENTIFIER);
  if (identifier == nullptr) return OSCLT_ERR_CATMAP_META_DECODE_ERROR;
  osCltCatMapPrv_SetCounted(s.FSIdentifier, identifier);
  const char* leaf = OSCLTCMPRV_GET_STRING(log, pJsonMap, OSCLTCMPRV_FILEMAP_META_STAT_LEAFNAME);
  if (leaf == nullptr) return OSCLT_ERR_CATMAP_META_DECODE_ERROR;
  osCltCatMapPrv_SetCounted(pFileInfo->LeafName, leaf);
  // Each member of the table must be present; there are no defaults for missing ones.
  for (const IntegerMember& member : kIntegerMembers) {
    const json_t* value = osCltCatMapPrv_GetMember(log, pJsonMap, member.key, member.getExpression);
    if (value == nullptr) return OSCLT_ERR_CATMAP_META_DECODE_ERROR;
    member.set(s, json_integer_value(value));
  }
  const json_t* pending = OSCLTCMPRV_GET(log, pJsonMap, OSCLTCMPRV_FILEMAP_META_STAT_DELETE_PENDING);
  if (pending == nullptr) return OSCLT_ERR_CATMAP_META_DECODE_ERROR;
  // Anything but a JSON true reads as false, the number 1 included.
  s.DeletePending = json_is_true(pending);
  // The size goes out through its own parameter, and s.Blob is left for the caller to update.
  const json_t* blob = OSCLTCMPRV_GET(log, pJsonMap, OSCLTCMPRV_FILEMAP_META_STAT_BLOB_SIZE);
  if (blob == nullptr) return OSCLT_ERR_CATMAP_META_DECODE_ERROR;
  // Another client may have written it: never cut it down to 32 bits.
  const json_int_t blobSize = json_integer_value(blob);
  // The type is tested too, because json_integer_value gives 0 for a value that is not an integer,
  // and the string "12" would pass as an empty blob. The upper bound stops 4294967296 from turning
  // into 0.
  if (!json_is_integer(blob) || blobSize < 0 || blobSize > UINT32_MAX) {
    OSCLT_LOG_ERROR(log, "Invalid blob size : %" PRId64 ".", static_cast<int64_t>(blobSize));
    return OSCLT_ERR_CATMAP_META_DECODE_ERROR;
  }
  *pBlobSize = static_cast<uint32_t>(blobSize);
  return 0;
}

}  // namespace

// Writes "CMNodeID_<id> CMParentID_<id> CMLeaf_<name> <app tags>". The order is fixed, because the
// decoder reads the three tags in turn and takes the rest as the app's list. The leaf name must
// already be encoded. A root has a blank parent ID, which leaves "CMParentID_" with nothing behind
// it.
ErrorNum osCltFileMapPrv_EncodeTagList(LogContextType* pLogContext, const StringType* pNodeID,
                                       const StringType* pParentNodeID, const StringType* pLeafName,
                                       const TagListType* pAppTagList, TagListType* pObjectTagList) {
  LogContextType* log = pLogContext;
  if (pNodeID == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pNodeID is NULL.");
  if (pParentNodeID == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pParentNodeID is NULL.");
  if (pLeafName == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pLeafName is NULL.");
  if (pAppTagList == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pAppTagList is NULL.");
  if (pObjectTagList == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pObjectTagList is NULL.");
  // The 30 is the fixed text: "CMNodeID_" has 9 characters, "CMParentID_" 11, "CMLeaf_" 7, and
  // there are 3 spaces. Node "n1" with a blank parent, leaf "a" and no app tags gives 2 + 0 + 1 +
  // 0 + 30 = 33. Summing in 64 bits keeps large sizes from wrapping.
  const uint64_t length = uint64_t{pNodeID->StringSize} + pParentNodeID->StringSize + pLeafName->StringSize +
                          pAppTagList->StringSize + 30;
  // The extra 1 is the NUL. After this test the snprintf below has room for the whole text.
  if (length + 1 > OSCLT_TAGLIST_CAPACITY)
    CM_FAIL(log, OSCLT_ERR_CATMAP_INVALID_TAGLIST, "Resulting CatMap object taglist is too big (%u). Max : %u",
            static_cast<unsigned>(length + 1), OSCLT_TAGLIST_CAPACITY);
  *pObjectTagList = TagListType{};
  // The counts bound each input, so none of them has to be NUL-terminated. With no app tags the
  // list ends in a space.
  const int written = std::snprintf(
      pObjectTagList->String, sizeof(pObjectTagList->String), "%s_%.*s %s_%.*s %s_%.*s %.*s", kTagNodeId,
      static_cast<int>(pNodeID->StringSize), pNodeID->String, kTagParentId,
      static_cast<int>(pParentNodeID->StringSize), pParentNodeID->String, kTagLeaf,
      static_cast<int>(pLeafName->StringSize), pLeafName->String, static_cast<int>(pAppTagList->StringSize),
      pAppTagList->String);
  pObjectTagList->StringSize = static_cast<uint32_t>(written);
  return 0;
}

// Undoes osCltFileMapPrv_EncodeTagList and depends on its order of tags. Outputs are filled one
// after another, so on failure some of them may already hold values.
ErrorNum osCltFileMapPrv_DecodeTagList(LogContextType* pLogContext, const TagListType* pObjectTagList,
                                       StringType* pNodeID, StringType* pParentNodeID, StringType* pLeafName,
                                       TagListType* pAppTagList) {
  LogContextType* log = pLogContext;
  if (pObjectTagList == nullptr || pNodeID == nullptr || pParentNodeID == nullptr || pLeafName == nullptr ||
      pAppTagList == nullptr)
    CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : a tag list argument is NULL.");
  // A listed object's tag list comes from the server: its length is checked here.
  const uint32_t length = pObjectTagList->StringSize;
  if (length >= OSCLT_TAGLIST_CAPACITY)
    CM_FAIL(log, OSCLT_ERR_CATMAP_INVALID_TAGLIST, "Taglist too long. Length : %u, Max : %u.", length,
            OSCLT_TAGLIST_CAPACITY - 1);
  // Reading position shared by the three extractions. Each one continues where the last stopped,
  // and what lies behind the third is the app's.
  uint32_t index = 0;
  struct Tag {
    const char* name;
    StringType* out;
    // Most characters the value may have, without the NUL.
    uint32_t room;
  };
  // The leaf name may fill a whole StringType, while the IDs are held to the size of the ID field.
  const Tag tags[] = {{kTagNodeId, pNodeID, OSCLT_FILEMAP_NODE_ID_SIZE},
                      {kTagParentId, pParentNodeID, OSCLT_FILEMAP_NODE_ID_SIZE},
                      {kTagLeaf, pLeafName, OSCLT_STRING_CAPACITY - 1}};
  for (const Tag& tag : tags) {
    *tag.out = StringType{};
    // Goes in as the room including the NUL and comes back as the length of the value. For the
    // leaf name, room + 1 is exactly the string capacity.
    uint32_t size = tag.room + 1;
    const ErrorNum status =
        osCltCatMapPrv_ExtractValue(log, pObjectTagList->String, &index, length, tag.name, tag.out->String, &size);
    if (status != 0) return status;
    tag.out->StringSize = size;
    // Only the node ID must not be blank; a blank parent ID is how a root node looks.
    if (tag.out == pNodeID && size == 0)
      CM_FAIL(log, OSCLT_ERR_CATMAP_INVALID_TAGLIST, "Node ID can't be blank. Taglist : %.*s.",
              static_cast<int>(length), pObjectTagList->String);
  }
  *pAppTagList = TagListType{};
  // The test keeps the unsigned subtraction from wrapping when the position stands behind the end;
  // the app list is then empty.
  const uint32_t rest = index < length ? length - index : 0;
  // rest is below the tag list capacity, as length was checked above, so the cleared target keeps
  // a NUL at its end.
  std::memcpy(pAppTagList->String, pObjectTagList->String + index, rest);
  pAppTagList->StringSize = rest;
  return 0;
}

// pObjectMeta's BufferSize is the capacity on entry and the used length on success. The blob goes
// in raw behind the text's NUL, which is how the decoder finds where it starts.
ErrorNum osCltFileMapPrv_EncodeObjectMeta(LogContextType* pLogContext, const FileInfoType* pFileInfo,
                                          const BufferType* pAppMeta, BufferType* pObjectMeta) {
  LogContextType* log = pLogContext;
  if (pFileInfo == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pFileInfo is NULL.");
  if (pAppMeta == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pAppMeta is NULL.");
  if (pObjectMeta == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pObjectMeta is NULL.");
  if (pObjectMeta->BufferSize == 0 || pObjectMeta->pBufferLocation == nullptr)
    CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The object meta pointer size is zero.");
  const BufferType& blob = pFileInfo->StatInfoMeta.Blob;
  if (!bufferConsistent(blob))
    CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : File StatInfo Blob is invalid.");
  if (!bufferConsistent(*pAppMeta))
    CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : App meta data buffer is invalid.");
  // The record is handed on by address to osCltCatMapPrv_EncodeMeta, and this function does not
  // release it itself.
  json_t* map = encodeFileInfo(log, pFileInfo);
  if (map == nullptr) CM_FAIL(log, OSCLT_ERR_CATMAP_META_ENCODE_ERROR, "Unable to encode filemap.");
  // Kept now, because the meta encoder replaces BufferSize with the length it wrote.
  const uint32_t capacity = pObjectMeta->BufferSize;
  const ErrorNum encoded = osCltCatMapPrv_EncodeMeta(log, OSCLTCMPRV_FILEMAP_NAME, &map, pAppMeta, pObjectMeta);
  if (encoded != 0) CM_FAIL(log, encoded, "Unable to encode filemap meta.");
  // That length includes the NUL. With 100 characters of text BufferSize is 101, and a blob of 20
  // bytes gives a total of 121. The 64-bit sum cannot wrap, so the capacity test below holds for
  // large blobs.
  const uint64_t total = uint64_t{pObjectMeta->BufferSize} + blob.BufferSize;
  if (total > capacity)
    CM_FAIL(log, OSCLT_ERR_CATMAP_META_ENCODE_ERROR,
            "FileMap Meta too big to fit in object meta. Meta Length : %u (+ 1 for null), Blob Size : %u, "
            "ObjectMeta Size : %u.",
            static_cast<unsigned>(total), blob.BufferSize, capacity);
  // An empty blob may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (blob.BufferSize != 0)
    std::memcpy(static_cast<char*>(pObjectMeta->pBufferLocation) + pObjectMeta->BufferSize, blob.pBufferLocation,
                blob.BufferSize);
  pObjectMeta->BufferSize = static_cast<uint32_t>(total);
  return 0;
}

// Reads the meta written by osCltFileMapPrv_EncodeObjectMeta. The caller sets up the blob's buffer
// and capacity in pFileInfo before the call; with copyBlob 0 neither is needed, and only the size
// comes back.
ErrorNum osCltFileMapPrv_DecodeObjectMeta(LogContextType* pLogContext, const BufferType* pObjectMeta,
                                          FileInfoType* pFileInfo, BufferType* pAppMeta, uint32_t copyBlob) {
  LogContextType* log = pLogContext;
  if (pObjectMeta == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pObjectMeta is NULL.");
  if (pFileInfo == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pFileInfo is NULL.");
  if (pAppMeta == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pAppMeta is NULL.");
  if (pObjectMeta->BufferSize == 0 || pObjectMeta->pBufferLocation == nullptr)
    CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "The object meta pointer size is zero.");
  if (!bufferConsistent(*pAppMeta))
    CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : App meta data buffer is invalid.");
  BufferType& blob = pFileInfo->StatInfoMeta.Blob;
  // Saved before BufferSize is overwritten with the blob's real size.
  const uint32_t blobCapacity = blob.BufferSize;
  json_t* decoded = nullptr;
  const ErrorNum status = osCltCatMapPrv_DecodeMeta(log, OSCLTCMPRV_FILEMAP_NAME, &decoded, pAppMeta, pObjectMeta);
  if (status != 0) CM_FAIL(log, status, "Unable to decode filemap meta.");
  // Takes ownership, so the record is freed on the returns that follow.
  JsonPtr map(decoded);
  uint32_t blobSize = 0;
  if (decodeFileInfo(log, map.get(), pFileInfo, &blobSize) != 0)
    CM_FAIL(log, OSCLT_ERR_CATMAP_META_DECODE_ERROR, "Unable to decode filemap.");
  // Set before the capacity is tested, so a caller whose buffer turns out too small finds the size
  // it needs here.
  blob.BufferSize = blobSize;
  const char* bytes = static_cast<const char*>(pObjectMeta->pBufferLocation);
  // Bounded by the buffer, because meta that came from a server need not contain a NUL.
  const uint32_t textLength = static_cast<uint32_t>(strnlen(bytes, pObjectMeta->BufferSize));
  // What remains behind the text and its NUL: a meta of 121 bytes with 100 characters of text
  // leaves 20.
  const uint32_t left = textLength < pObjectMeta->BufferSize ? pObjectMeta->BufferSize - textLength - 1 : 0;
  // A missing NUL needs its own test, since left is then 0 and would agree with a record that has
  // no blob. Otherwise the bytes left must equal the recorded size exactly; both missing and
  // surplus bytes count as corrupt.
  if (textLength == pObjectMeta->BufferSize || left != blobSize)
    CM_FAIL(log, OSCLT_ERR_CATMAP_META_DECODE_ERROR, "Corrupt Object meta. Blob size : %u, Data left in meta : %u.",
            blobSize, left);
  if (blobSize != 0 && copyBlob != 0) {
    if (blobCapacity < blobSize || blob.pBufferLocation == nullptr)
      CM_FAIL(log, OSCLT_ERR_CATMAP_META_DECODE_ERROR, "Buffer too small. Blob size : %u, Buffer Size : %u .",
              blobSize, blobCapacity);
    // blobSize equals left at this point, so the copy ends at the last byte of the meta.
    std::memcpy(blob.pBufferLocation, bytes + textLength + 1, blobSize);
  }
  return 0;
}

// Gives the caller the encoded form that the CMLeaf tag carries, from the same encoder that the
// tag list and the path walks use.
ErrorNum osCltCmd_FileMap_EncodeLeafName(CommandSessionHandle* pCommandSessionHandle, const StringType* pLeafName,
                                         StringType* pEncodedLeafName) {
  return runCommandMapCall(pCommandSessionHandle, __func__, [&](MapCall& call) -> ErrorNum {
    MAP_STEP(call, osCltCatMapPrv_ValidateLeafName(call.log(), pLeafName), "Leafname validation failed.");
    if (pEncodedLeafName == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pEncodedLeafName is NULL.");
    MAP_STEP(call, osCltFileMapPrv_EncodeLeafName(call.log(), pLeafName, pEncodedLeafName),
             "Leafname encoding failed.");
    // The arguments are gathered only when info lines will be logged.
    if (call.willLog(OSCLT_LOG_LEVEL_INFO)) {
      call.info(__LINE__, "LeafName : %s (%u), EncodedLeafName : %s (%u).", pLeafName->String, pLeafName->StringSize,
                pEncodedLeafName->String, pEncodedLeafName->StringSize);
    }
    return 0;
  });
}

// Produces what is needed to store a node as an object. The caller sets pObjectMeta to a buffer
// and its capacity. The key is written last, so a failure while encoding the meta can leave the
// tag list filled but the key untouched; use the outputs only on success.
ErrorNum osCltCmd_FileMap_GenerateMetaFromFileInfo(CommandSessionHandle* pCommandSessionHandle,
                                                   const FileInfoType* pFileInfo, const TagListType* pAppTagList,
                                                   const BufferType* pAppMeta, KeyType* pObjectKey,
                                                   TagListType* pObjectTagList, BufferType* pObjectMeta) {
  return runCommandMapCall(pCommandSessionHandle, __func__, [&](MapCall& call) -> ErrorNum {
    LogContextType* log = call.log();
    rDbgPrv_CatMap_LogFileInfoType(MAP_DUMP(call), pFileInfo);
    if (pFileInfo == nullptr) return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pFileInfo is NULL.");
    const StringType nodeId = nodeIdString(pFileInfo->FileNodeId);
    // The node ID becomes the object key and must not be blank. The parent ID below has no such
    // test, because a root has none.
    if (nodeId.StringSize == 0 || osCltVal_ValidateCountedString(log, nodeId) != 0)
      return MAP_FAIL(call, OSCLT_ERR_FILEMAP_INVALID_NODE_ID, "Node ID validation failed. Node ID : %s (%u)",
                      nodeId.String, nodeId.StringSize);
    const StringType parentId = nodeIdString(pFileInfo->ParentNodeId);
    if (osCltVal_ValidateCountedString(log, parentId) != 0)
      return MAP_FAIL(call, OSCLT_ERR_FILEMAP_INVALID_NODE_ID, "Parent Node ID validation failed. Node ID : %s",
                      parentId.String);
    MAP_STEP(call, osCltCatMapPrv_ValidateLeafName(log, &pFileInfo->LeafName), "Leafname validation failed.");
    if (pAppTagList == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pAppTagList is NULL.");
    if (osCltVal_ValidateObjectTagList(log, pAppTagList) != 0)
      return MAP_FAIL(call, OSCLT_ERR_INVALID_TAGLIST, "Object app tag list validation failed.");
    if (pAppMeta == nullptr) return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pAppMeta is NULL.");
    if (!bufferConsistent(*pAppMeta))
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : App meta data buffer is NULL.");
    if (pObjectKey == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pObjectKey is NULL.");
    if (pObjectTagList == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pObjectTagList is NULL.");
    if (pObjectMeta == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pObjectMeta is NULL.");
    // The tag gets the encoded name while the meta keeps the plain one; the reader later compares
    // the two.
    StringType encodedLeaf{};
    MAP_STEP(call, osCltFileMapPrv_EncodeLeafName(log, &pFileInfo->LeafName, &encodedLeaf),
             "Leafname encoding failed.");
    MAP_STEP(call, osCltFileMapPrv_EncodeTagList(log, &nodeId, &parentId, &encodedLeaf, pAppTagList, pObjectTagList),
             "Taglist encoding failed.");
    MAP_STEP(call, osCltFileMapPrv_EncodeObjectMeta(log, pFileInfo, pAppMeta, pObjectMeta),
             "Object meta encoding failed.");
    *pObjectKey = KeyType{};
    // Using the node ID as the key is what lets the path walks fetch a node by an exact key
    // filter. The key was cleared just before, so no bytes of an earlier value remain.
    std::memcpy(pObjectKey->String, nodeId.String, nodeId.StringSize);
    pObjectKey->StringSize = nodeId.StringSize;
    call.info(__LINE__, "Object key : %s.", pObjectKey->String);
    call.info(__LINE__, "Object taglist : %s.", pObjectTagList->String);
    call.info(__LINE__, "Meta data size : %u.", pObjectMeta->BufferSize);
    return 0;
  });
}

// Reverse of osCltCmd_FileMap_GenerateMetaFromFileInfo. There is no key parameter: both IDs come
// from the tag list and the rest of the node from the meta. The blob's buffer and capacity must be
// set in pFileInfo before the call. On failure pFileInfo and the app outputs may be partly filled.
ErrorNum osCltCmd_FileMap_RetrieveFileInfoFromMeta(CommandSessionHandle* pCommandSessionHandle,
                                                   const TagListType* pObjectTagList, const BufferType* pObjectMeta,
                                                   FileInfoType* pFileInfo, TagListType* pAppTagList,
                                                   BufferType* pAppMeta) {
  return runCommandMapCall(pCommandSessionHandle, __func__, [&](MapCall& call) -> ErrorNum {
    LogContextType* log = call.log();
    if (pObjectTagList == nullptr || pObjectTagList->StringSize == 0)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pObjectTagList is NULL.");
    if (osCltVal_ValidateObjectTagList(log, pObjectTagList) != 0)
      return MAP_FAIL(call, OSCLT_ERR_INVALID_TAGLIST, "Object tag list validation failed.");
    if (pObjectMeta == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pObjectMeta is NULL.");
    if (pObjectMeta->BufferSize == 0 || pObjectMeta->pBufferLocation == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : Object meta data size/buffer is NULL.");
    if (pFileInfo == nullptr) return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pFileInfo is NULL.");
    if (pAppTagList == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pAppTagList is NULL.");
    if (pAppMeta == nullptr) return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pAppMeta is NULL.");
    StringType nodeId{}, parentId{}, leafTag{};
    MAP_STEP(call, osCltFileMapPrv_DecodeTagList(log, pObjectTagList, &nodeId, &parentId, &leafTag, pAppTagList),
             "Taglist decoding failed.");
    // The 1 asks for the blob's bytes, so a capacity below the recorded size makes the call fail.
    MAP_STEP(call, osCltFileMapPrv_DecodeObjectMeta(log, pObjectMeta, pFileInfo, pAppMeta, 1),
             "Object meta decoding failed.");
    StringType encodedLeaf{};
    MAP_STEP(call, osCltFileMapPrv_EncodeLeafName(log, &pFileInfo->LeafName, &encodedLeaf),
             "Leafname encoding failed.");
    // The name from the meta is encoded again and compared with the tag in that form, so nothing
    // has to decode the tag. A mismatch means that tag list and meta do not belong to the same
    // node.
    if (encodedLeaf.StringSize != leafTag.StringSize ||
        std::memcmp(encodedLeaf.String, leafTag.String, leafTag.StringSize) != 0)
      return MAP_FAIL(call, OSCLT_ERR_CATMAP_META_INCONSISTENCY,
                      "LeafName from tag %s mismatch with encoded leafname %s from meta. Leafname %s.", leafTag.String,
                      encodedLeaf.String, pFileInfo->LeafName.String);
    // The tag decoder lets an ID fill the whole ID size; here it must be at least one byte
    // shorter, so that the cleared fields below keep a NUL. A blank parent ID passes.
    for (const StringType* id : {&nodeId, &parentId}) {
      if (id->StringSize >= OSCLT_FILEMAP_NODE_ID_SIZE)
        return MAP_FAIL(call, OSCLT_ERR_FILEMAP_INVALID_NODE_ID, "Invalid Node ID length. Node ID : %s (%u)",
                        id->String, id->StringSize);
    }
    // Cleared in full first, so that a short ID leaves no characters of an earlier, longer one
    // behind it.
    std::memset(pFileInfo->FileNodeId, 0, sizeof(pFileInfo->FileNodeId));
    std::memcpy(pFileInfo->FileNodeId, nodeId.String, nodeId.StringSize);
    std::memset(pFileInfo->ParentNodeId, 0, sizeof(pFileInfo->ParentNodeId));
    std::memcpy(pFileInfo->ParentNodeId, parentId.String, parentId.StringSize);
    call.info(__LINE__, "App taglist : %s.", pAppTagList->String);
    // Dumped only now, when the IDs from the tags have joined the values from the meta.
    rDbgPrv_CatMap_LogFileInfoType(MAP_DUMP(call), pFileInfo);
    call.info(__LINE__, "App meta data size : %u.", pAppMeta->BufferSize);
    return 0;
  });
}
