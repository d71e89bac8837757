// File-map paths: the tree of node objects walked with one object listing
// per step, down from a node along a relative path, or up from a node to an
// ancestor rebuilding the path between them.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mod_catmap/CatMapCallFrame.h"
#include "mod_catmap/CatMapCalls.h"
#include "mod_catmap/FileMapPrivate.h"
#include "mod_lib/Validate.h"
#include "mod_transport/ListRecords.h"
#include "mod_transport/ObjectRecords.h"
#include "mod_transport/ServerRecords.h"

namespace {

using namespace osclt_catmap;

// Turns a relative path into a node ID, and a node ID back into a relative path. Both directions
// fetch nodes through one helper, which lists with a filter, insists on a single match and decodes
// it into a FileInfoType. On the way down, the first node is found by key and name, the later ones
// by the previous node's ID as parent tag plus their own name. On the way up, a node is found by
// key, its name goes in front of the path so far, and its parent ID becomes the next key. The
// public calls check their arguments before starting a walk.
constexpr uint32_t kLeafNameLimit = OSCLT_STRING_CAPACITY - 1;

// Returns from the enclosing function, so it fits only functions that return an ErrorNum. The code
// argument is expanded twice, so pass a constant or a variable, not a call.
#define CM_FAIL(log, code, ...)                 \
  do {                                          \
    OSCLT_LOG_FAIL((log), (code), __VA_ARGS__); \
    return (code);                              \
  } while (0)

}  // namespace

// The component at *pIndex; the index moves past it and the slashes behind.
ErrorNum osCltFileMapPrv_GetNextLeafName(LogContextType* pLogContext, const FilePathType* pFilePath,
                                         uint32_t* pIndex, StringType* pLeafName) {
  LogContextType* log = pLogContext;
  // The walk down has checked the path and passes its own locals, so a null here is a mistake
  // within the module and not a caller's bad parameter.
  if (pFilePath == nullptr || pIndex == nullptr || pLeafName == nullptr) {
    OSCLT_LOG_GOTO(log, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  *pLeafName = StringType{};
  // A StringSize beyond the array is held to the last usable byte. The walk down compares its
  // index with the unclamped size, so an oversized path cannot end as a success: the index stops
  // here and the next call reports an invalid path.
  const uint32_t size = pFilePath->StringSize < OSCLT_FILEMAP_PATH_CAPACITY ? pFilePath->StringSize
                                                                            : OSCLT_FILEMAP_PATH_CAPACITY - 1;
  const char* path = pFilePath->String;
  const uint32_t start = *pIndex;
  // Slashes in front are skipped too, so "/a" and "a" give the same first component.
  uint32_t i = start;
  while (i < size && path[i] == '/') ++i;
  // Nothing but slashes was left. For "///" from index 0, the message reports 3 characters
  // processed.
  if (i >= size) {
    OSCLT_LOG_ERROR(log, "Leafname not found. Given Path : %.*s (%u).", static_cast<int>(size), path, size);
    *pIndex = i;
    CM_FAIL(log, OSCLT_ERR_FILEMAP_INVALID_PATH, "Leafname not found. Started at : %u, Processed : %u.", start,
            i - start);
  }
  // pLeafName was cleared above and at most capacity - 1 bytes are copied, so the name stays
  // NUL-terminated.
  uint32_t n = 0;
  while (n < kLeafNameLimit && i < size && path[i] != '/') pLeafName->String[n++] = path[i++];
  // Reaching the limit is not an error in itself. A name of exactly kLeafNameLimit bytes passes
  // when a slash or the end follows; one more byte fails, because a shortened name could match
  // another node.
  if (n == kLeafNameLimit && i < size && path[i] != '/') {
    OSCLT_LOG_ERROR(log, "Leafname too big. Leafname : %s (%u).", pLeafName->String, n);
    OSCLT_LOG_ERROR(log, "Leafname too big. Given Path : %.*s (%u).", static_cast<int>(size), path, size);
    *pIndex = i;
    CM_FAIL(log, OSCLT_ERR_FILEMAP_LEAF_NAME_TOO_LONG, "Leafname too big. Started at : %u, Processed : %u.", start,
            i - start);
  }
  pLeafName->StringSize = n;
  while (i < size && path[i] == '/') ++i;
  *pIndex = i;
  // Skipping the slashes behind the name lets the caller test for the end by index alone. With
  // "a//b/" the first call gives "a" and index 3, the second "b" and index 5, which is the size.
  return 0;
}

// The one object that filter (and, when given, the leaf name) selects, read
// into pFileInfo: 0, -20002 (none), -20003 (more), -10003 (another name).
ErrorNum osCltFileMapPrv_GetSingleCatMapObject(LogContextType* pLogContext, CommandSessionHandle* pCommandSessionHandle,
                                               const KeyType* pObjectStoreKey, ObjectListFilterType* pFilter,
                                               const StringType* pLeafName, FileInfoType* pFileInfo) {
  LogContextType* log = pLogContext;
  // pFilter and pFileInfo must be valid: both walks pass the addresses of their own locals.
  if (pCommandSessionHandle == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pCommandSessionHandle is NULL.");
  if (pObjectStoreKey == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pObjectStoreKey is NULL.");
  SessionOpaqueHandle* handle = *pCommandSessionHandle;
  if (handle == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pCommandSessionOpaqueHandle is NULL.");
  if (handle->pSessionContext == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pCommandSessionContext is NULL.");
  if (osCltCmdPrv_GetCatMapContext(handle->pSessionContext) == nullptr)
    CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pCatMapContext is NULL.");
  ServerCapabilitiesType caps{};
  const ErrorNum capsStatus =
      osCltTeamCmd_GetCachedServerCapabilities(osCltCmdPrv_GetTeamingContext(handle->pSessionContext), &caps);
  if (capsStatus != 0)
    CM_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Failed to get cached server capabilities, error : %d.", capsStatus);
  // The server's limit for one list iteration sets the size of the metadata buffer, so it has to
  // be known before listing.
  const uint64_t metaSize = caps.MaximumMetadataSizePerListIteration;
  // A size of zero, or one that would not fit the 32-bit BufferSize below, takes the same path as
  // a failed malloc. The deleter frees the buffer on the early returns as well.
  std::unique_ptr<uint8_t, decltype(&std::free)> meta(
      metaSize == 0 || metaSize > UINT32_MAX ? nullptr : static_cast<uint8_t*>(std::malloc(metaSize)), &std::free);
  if (!meta)
    CM_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory for object meta.",
            static_cast<unsigned>(metaSize));
  // The name becomes one more tag on the caller's filter. A first step down has only "CMLeaf_x";
  // later steps have "CMParentID_n CMLeaf_x", with the space added because a tag is already there.
  // The caller's filter is changed, so it must be rebuilt before the next use.
  if (pLeafName != nullptr) {
    StringType encoded{};
    const ErrorNum status = osCltFileMapPrv_EncodeLeafName(log, pLeafName, &encoded);
    if (status != 0) CM_FAIL(log, status, "Leafname encoding failed. Error : %d.", status);
    TagListType& tags = pFilter->TagListFilter.TagList;
    const int written = std::snprintf(tags.String + tags.StringSize, sizeof(tags.String) - tags.StringSize,
                                      "%sCMLeaf_%s", tags.StringSize == 0 ? "" : " ", encoded.String);
    // snprintf returns the length it wanted to write, so a result that reaches the capacity means
    // the tag was cut. A cut tag would search for a different name, hence the failure before
    // StringSize is moved.
    if (written < 0 || tags.StringSize + static_cast<uint32_t>(written) >= sizeof(tags.String))
      CM_FAIL(log, OSCLT_ERR_CATMAP_INVALID_TAGLIST, "Resulting CatMap object taglist is too big (%u). Max : %u",
              tags.StringSize + static_cast<unsigned>(written) + 1, OSCLT_TAGLIST_CAPACITY);
    tags.StringSize += static_cast<uint32_t>(written);
    // Both the parent tag and the leaf tag have to match. A match on one alone could bring in
    // siblings, or nodes of the same name elsewhere in the tree.
    pFilter->TagListFilter.AllMatchOnly = 1;
  }
  ObjectType object{};
  ObjectTeamingListConsistencyStatusType consistency{};
  BufferType metaBuffer{static_cast<uint32_t>(metaSize), meta.get()};
  CompoundListHandleType listHandle{};
  bool partial = false;
  uint32_t count = 0;
  // There is room for a single object, so further matches can show only through count and partial.
  const ErrorNum listed = osCltCmd_ListObjects(pCommandSessionHandle, pObjectStoreKey, pFilter, 1, 0, 1, &object,
                                               &consistency, &metaBuffer, &listHandle, &partial, &count);
  if (listed != 0) {
    // The buffer was sized in this function, so the caller could do nothing about it being too
    // small. Other codes go back unchanged, and the message keeps the listing's own code in both
    // cases.
    const ErrorNum code = listed == OSCLT_ERR_LIST_ARRAY_BUFFER_TOO_SMALL ? OSCLT_ERR_INTERNAL_ERROR : listed;
    CM_FAIL(log, code, "Listing in store %s failed with error : %d.", pObjectStoreKey->String, listed);
  }
  if (count == 0)
    CM_FAIL(log, OSCLT_ERR_FILEMAP_PATH_NOT_FOUND, "Object not found. Listing returned %u objects, partialData : %u.",
            count, static_cast<unsigned>(partial));
  // One object with partial set also counts as a collision, because a single match is not proven
  // while the listing is incomplete.
  if (count > 1 || partial)
    CM_FAIL(log, OSCLT_ERR_FILEMAP_PATH_COLLISION,
            "Too many objects match filter. Listing returned %u objects, partialData : %u.", count,
            static_cast<unsigned>(partial));
  OSCLT_LOG_DEBUG(log, "Found object : %s in store : %s.", object.Key.String, pObjectStoreKey->String);
  BufferType noAppMeta{};
  *pFileInfo = FileInfoType{};
  // A walk needs neither app meta nor blob, so it passes an empty buffer and copyBlob 0. Clearing
  // pFileInfo first matters, because the decoder reads the blob's BufferSize as a capacity.
  const ErrorNum decoded = osCltFileMapPrv_DecodeObjectMeta(log, &object.Meta, pFileInfo, &noAppMeta, 0);
  if (decoded != 0) CM_FAIL(log, decoded, "Object meta decoding failed. Error : %d.", decoded);
  // The ID is taken from the object's key, the same value that children carry in their parent tag
  // and that the walk up filters by.
  std::memcpy(pFileInfo->FileNodeId, object.Key.String, OSCLT_FILEMAP_NODE_ID_SIZE);
  StringType nodeId{}, parentId{}, leafTag{};
  TagListType appTags{};
  // The parent ID is held in the tag list and not in the "FileMap" record, so the meta alone would
  // not be enough to walk up.
  const ErrorNum tagged = osCltFileMapPrv_DecodeTagList(log, &object.TagList, &nodeId, &parentId, &leafTag, &appTags);
  if (tagged != 0) CM_FAIL(log, tagged, "Taglist decoding failed. Error : %d.", tagged);
  std::memcpy(pFileInfo->ParentNodeId, parentId.String, OSCLT_FILEMAP_NODE_ID_SIZE);
  // The tag filter compared encoded names only; this compares the plain name with the one in the
  // meta. Sizes come first so that memcmp runs over equal lengths. The walk up passes no name and
  // skips the test.
  if (pLeafName != nullptr && (pLeafName->StringSize != pFileInfo->LeafName.StringSize ||
                               std::memcmp(pLeafName->String, pFileInfo->LeafName.String, pLeafName->StringSize) != 0))
    CM_FAIL(log, OSCLT_ERR_CATMAP_META_INCONSISTENCY, "Given leafName %s mismatch with leafname %s in meta.",
            pLeafName->String, pFileInfo->LeafName.String);
  return 0;
}

// The first component names the initial node itself, not a child of it. With initial node R named
// "root", the path "root/a/b" takes three listings: R by key and name, "a" under R, then "b" under
// "a", whose ID is returned. pFileNodeId is written only on success.
ErrorNum osCltFileMapPrv_FindNodeIdFromRelativePathName(LogContextType* pLogContext,
                                                        CommandSessionHandle* pCommandSessionHandle,
                                                        const KeyType* pObjectStoreKey,
                                                        const StringType* pInitialNodeId,
                                                        const FilePathType* pFilePath, char* pFileNodeId) {
  LogContextType* log = pLogContext;
  if (pCommandSessionHandle == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pCommandSessionHandle is NULL.");
  if (pObjectStoreKey == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pObjectStoreKey is NULL.");
  if (pInitialNodeId == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pInitialNodeId is NULL.");
  if (pFilePath == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pFilePath is NULL.");
  if (pFileNodeId == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pFileNodeId is NULL.");
  uint32_t index = 0;
  ObjectListFilterType filter{};
  FileInfoType node{};
  StringType leaf{};
  // Cut before any listing, so a path without a component fails without asking the server.
  ErrorNum status = osCltFileMapPrv_GetNextLeafName(log, pFilePath, &index, &leaf);
  if (status != 0) CM_FAIL(log, status, "Failed to get initial leafname. error : %d.", status);
  // The key alone would select the node; passing the leaf name as well makes the call fail when
  // the path starts with a name other than the initial node's.
  filter.KeyFilter.ExactMatch = 1;
  osCltCatMapPrv_SetCounted(filter.KeyFilter.Key, pInitialNodeId->String);
  status = osCltFileMapPrv_GetSingleCatMapObject(log, pCommandSessionHandle, pObjectStoreKey, &filter, &leaf, &node);
  if (status != 0) CM_FAIL(log, status, "Failed to get initial node details. error : %d.", status);
  for (;;) {
    const StringType current = nodeIdString(node.FileNodeId);
    // Tested before the next component is cut, so a path of one component returns the initial
    // node, and slashes at the end do no harm.
    if (index >= pFilePath->StringSize) {
      // Copies the full ID size and adds no terminator, so the caller's buffer must hold at least
      // OSCLT_FILEMAP_NODE_ID_SIZE bytes.
      std::memcpy(pFileNodeId, node.FileNodeId, OSCLT_FILEMAP_NODE_ID_SIZE);
      return 0;
    }
    // Starts afresh, since the last lookup left its leaf tag in the filter and the first one also
    // a key. Keeping them would ask for the old node and its child at once.
    filter = ObjectListFilterType{};
    status = osCltFileMapPrv_GetNextLeafName(log, pFilePath, &index, &leaf);
    if (status != 0) CM_FAIL(log, status, "Failed to get next leafname. error : %d.", status);
    TagListType& tags = filter.TagListFilter.TagList;
    // StringSize has to be right, because the leaf tag is appended at that offset. For the ID "n1"
    // the text "CMParentID_n1" has 13 characters, and the leaf tag follows from offset 13.
    tags.StringSize = static_cast<uint32_t>(
        std::snprintf(tags.String, sizeof(tags.String), "CMParentID_%.*s", static_cast<int>(current.StringSize),
                      current.String));
    status = osCltFileMapPrv_GetSingleCatMapObject(log, pCommandSessionHandle, pObjectStoreKey, &filter, &leaf, &node);
    if (status != 0) CM_FAIL(log, status, "Failed to get node details. error : %d.", status);
  }
}

// Rebuilds the path that the walk down accepts, the terminal node's own name included. With "b"
// under "a" under the terminal "root", the buffer grows from "b" to "a/b" to "root/a/b". If both
// IDs are the same, the result is that one name. On failure pFilePath stays empty once it has been
// cleared.
ErrorNum osCltFileMapPrv_FindRelativePathNameFromNodeId(LogContextType* pLogContext,
                                                        CommandSessionHandle* pCommandSessionHandle,
                                                        const KeyType* pObjectStoreKey,
                                                        const StringType* pTerminalNodeId,
                                                        const StringType* pFileNodeId, FilePathType* pFilePath) {
  LogContextType* log = pLogContext;
  if (pCommandSessionHandle == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pCommandSessionHandle is NULL.");
  if (pObjectStoreKey == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pObjectStoreKey is NULL.");
  if (pTerminalNodeId == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pTerminalNodeId is NULL.");
  if (pFileNodeId == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pFileNodeId is NULL.");
  if (pFilePath == nullptr) CM_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "pFilePath is NULL.");
  *pFilePath = FilePathType{};
  // Filled from its end; the last byte stays NUL.
  auto work = std::make_unique<char[]>(OSCLT_FILEMAP_PATH_CAPACITY);
  // Offset of the first used byte; the text runs from p up to the closing NUL.
  uint32_t p = OSCLT_FILEMAP_PATH_CAPACITY - 1;
  StringType current = *pFileNodeId;
  for (;;) {
    ObjectListFilterType filter{};
    filter.KeyFilter.ExactMatch = 1;
    osCltCatMapPrv_SetCounted(filter.KeyFilter.Key, current.String);
    FileInfoType node{};
    // No leaf name is passed, because the name is what this lookup has to find out.
    const ErrorNum status =
        osCltFileMapPrv_GetSingleCatMapObject(log, pCommandSessionHandle, pObjectStoreKey, &filter, nullptr, &node);
    if (status != 0) CM_FAIL(log, status, "Failed to get initial node details. error : %d.", status);
    const uint32_t leafSize = node.LeafName.StringSize;
    // Tested before subtracting, since p is unsigned and would wrap. A name of exactly p bytes
    // still fits and brings p to 0.
    if (leafSize > p) {
      OSCLT_LOG_ERROR(log, "File path too long. Path : %s, leaf : %s.", work.get() + p, node.LeafName.String);
      CM_FAIL(log, OSCLT_ERR_FILEMAP_PATH_TOO_LONG, "File path too long. revPathOffset : %u, LeafSize : %u.", p,
              leafSize);
    }
    p -= leafSize;
    std::memcpy(work.get() + p, node.LeafName.String, leafSize);
    current = nodeIdString(node.FileNodeId);
    // Compared after the name was added, so the terminal's name is part of the result.
    if (current.StringSize == pTerminalNodeId->StringSize &&
        std::memcmp(current.String, pTerminalNodeId->String, current.StringSize) == 0) {
      // For "a/b", p stands at capacity - 4, which gives a length of 3. pFilePath was cleared at
      // the start, so the copy needs no NUL of its own.
      const uint32_t length = OSCLT_FILEMAP_PATH_CAPACITY - 1 - p;
      std::memcpy(pFilePath->String, work.get() + p, length);
      pFilePath->StringSize = length;
      return 0;
    }
    current = nodeIdString(node.ParentNodeId);
    // A blank parent ID marks a root. Getting here means that the terminal node is not an ancestor
    // of the file.
    if (current.StringSize == 0)
      CM_FAIL(log, OSCLT_ERR_FILEMAP_PATH_NOT_FOUND, "Found root node before terminal node. Path : %s.",
              work.get() + p);
    // The buffer is full and the slash would not fit. As each step up uses at least the byte for
    // its slash, parents that form a loop end here too instead of running on.
    if (p == 0)
      CM_FAIL(log, OSCLT_ERR_FILEMAP_PATH_TOO_LONG, "File path too long. Path : %s (%u).", work.get(),
              OSCLT_FILEMAP_PATH_CAPACITY - 1);
    // The slash is written only once a parent is known to follow, so the finished path does not
    // start with one.
    --p;
    work[p] = '/';
  }
}

ErrorNum osCltCmd_FileMap_FindNodeIdFromRelativePathName(CommandSessionHandle* pCommandSessionHandle,
                                                         const KeyType* pObjectStoreKey, const char* pInitialNodeId,
                                                         const FilePathType* pFilePath, char* pFileNodeId) {
  // __func__ is taken here, outside the lambda, so that the frame gets this function's name;
  // inside, it would name the lambda's call operator.
  return runCommandMapCall(pCommandSessionHandle, __func__, [&](MapCall& call) -> ErrorNum {
    LogContextType* log = call.log();
    if (pObjectStoreKey == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : ObjectStore Key is NULL.");
    if (pObjectStoreKey->StringSize == 0 || osCltVal_ValidateCountedString(log, *pObjectStoreKey) != 0)
      return MAP_FAIL(call, OSCLT_ERR_INVALID_OBJECTSTORE_KEY, "Object store key validation failed.");
    if (pInitialNodeId == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pInitialNodeId is NULL.");
    const StringType initial = nodeIdString(pInitialNodeId);
    if (initial.StringSize == 0)
      return MAP_FAIL(call, OSCLT_ERR_FILEMAP_INVALID_NODE_ID, "Node ID validation failed. Node ID : %s (%u)",
                      initial.String, initial.StringSize);
    // A null path, a blank one and one that fails validation give the caller the same code; only
    // the logged text differs.
    if (pFilePath == nullptr || pFilePath->StringSize == 0)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pFilePath is NULL or Blank.");
    if (osCltVal_ValidateCountedString(log, *pFilePath) != 0)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pFilePath validation failed.");
    rDbgPrv_CatMap_LogFilePathType(MAP_DUMP(call), pFilePath);
    if (pFileNodeId == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pFileNodeId is NULL.");
    const ErrorNum status = osCltFileMapPrv_FindNodeIdFromRelativePathName(log, pCommandSessionHandle, pObjectStoreKey,
                                                                           &initial, pFilePath, pFileNodeId);
    if (status != 0) return status;
    // The precision bounds the print, because the ID may come without a terminator.
    call.info(__LINE__, "%s : %.*s.", "pFileNodeId", static_cast<int>(OSCLT_FILEMAP_NODE_ID_SIZE), pFileNodeId);
    return 0;
  });
}

// Public form of the walk up. The terminal may be the file's own node or one of its ancestors.
ErrorNum osCltCmd_FileMap_FindRelativePathNameFromNodeId(CommandSessionHandle* pCommandSessionHandle,
                                                         const KeyType* pObjectStoreKey, const char* pTerminalNodeId,
                                                         const char* pFileNodeId, FilePathType* pFilePath) {
  return runCommandMapCall(pCommandSessionHandle, __func__, [&](MapCall& call) -> ErrorNum {
    LogContextType* log = call.log();
    if (pObjectStoreKey == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : ObjectStore Key is NULL.");
    if (pObjectStoreKey->StringSize == 0 || osCltVal_ValidateCountedString(log, *pObjectStoreKey) != 0)
      return MAP_FAIL(call, OSCLT_ERR_INVALID_OBJECTSTORE_KEY, "Object store key validation failed.");
    if (pTerminalNodeId == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pTerminalNodeId is NULL.");
    const StringType terminal = nodeIdString(pTerminalNodeId);
    if (pFileNodeId == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pFileNodeId is NULL.");
    const StringType file = nodeIdString(pFileNodeId);
    if (file.StringSize == 0)
      return MAP_FAIL(call, OSCLT_ERR_FILEMAP_INVALID_NODE_ID, "Node ID validation failed. Node ID : %s (%u)",
                      file.String, file.StringSize);
    if (pFilePath == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pFilePath is NULL.");
    const ErrorNum status = osCltFileMapPrv_FindRelativePathNameFromNodeId(log, pCommandSessionHandle,
                                                                           pObjectStoreKey, &terminal, &file, pFilePath);
    if (status != 0) return status;
    // The path is an output here, so it is dumped only after the walk has filled it.
    rDbgPrv_CatMap_LogFilePathType(MAP_DUMP(call), pFilePath);
    return 0;
  });
}
