// The object operations of a command session: listing with paging and meta,
// counting, creating, changing the tags and meta of, and deleting objects.
#include <cinttypes>
#include <cstring>
#include <vector>

#include "mod_lib/ClientDebug.h"
#include "mod_transport/CmdExchange.h"

namespace {

using osclttrn::RecordReader;
using osclttrn::RecordWriter;

// The fixed part of a ListObjects reply and a version 7 Object record with
// its size field: what a page of arraySize entries may take.
constexpr uint64_t kListReplyFixed = 87;
// Used for every protocol version when a page is sized, while the reader takes the record size of
// the negotiated version.
constexpr uint64_t kObjectRecordOnWire = 983;
constexpr uint32_t kListRequestSize = 3801;
// Create's fixed part is 17 bytes above modify's, since its writer also sends the storage mode
// record and the u64 expansion size.
constexpr uint32_t kCreateRequestFixed = 2496;
constexpr uint32_t kModifyRequestFixed = 2479;
// Create and modify replies have no body other than the teaming record, so one figure serves both.
constexpr uint32_t kTeamingReplySize = 132;
using osclttrncmd::dumpKey;
using osclttrncmd::fitsExchange;

// The function name is the command's, passed through so that the log does not show this helper.
void dumpTeaming(LogContextType* log, const char* function, const ObjectTeamingType* teaming) {
  rDbgPrv_LogObjectTeamingType(log, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, teaming);
}

// The meta of a create or modify: within the server's limit per object,
// then its size and bytes.
ErrorNum writeMeta(ClientTransportCmdContextType* context, RecordWriter& w, const BufferType& meta) {
  // The limit comes from the capabilities the server reported, so it can differ between sessions.
  // Both checks run before the size is written, so a refused meta leaves no size field without its
  // bytes.
  const uint64_t maximum = context->ServerCapabilities.MaximumMetadataSizePerObject;
  if (meta.BufferSize > maximum) {
    return w.fail(-9707, osclttrn::SourceLine::current(), "CHECK_OS_OBJECT_META_SIZE, max=%lu, number=%u",
                  static_cast<unsigned long>(maximum), meta.BufferSize);
  }
  // An empty meta may come with a null pointer: it is sent as size 0 and no bytes. A nonzero size
  // without a buffer is an error.
  if (meta.BufferSize != 0 && !meta.pBufferLocation) return w.fail(OSCLT_ERR_INTERNAL_ERROR, osclttrn::SourceLine::current());
  if (ErrorNum s = w.u32(meta.BufferSize)) return s;
  return w.bytes(meta.pBufferLocation, meta.BufferSize);
}

// From version 6 the teaming record and the member change byte.
ErrorNum writeTeaming(RecordWriter& w, uint8_t v, const ObjectTeamingType& teaming, uint8_t change) {
  // Older versions have no place for these fields, so nothing is written and the call still
  // succeeds. The caller gets no sign that its teaming values were not sent.
  if (v < 6) return OSCLT_ERR_SUCCESS;
  if (ErrorNum s = w.sizedRecord(osCltTrnPrv_FrameOSObjectTeamingRecord, v, OSCLTTRN_OBJECT_TEAMING_RECORD_SIZE,
                                 teaming))
    return s;
  return w.u8(change);
}

ErrorNum readTeaming(RecordReader& r, uint8_t v, ObjectTeamingType* teaming) {
  // Below version 6 the reply holds no such record, so *teaming keeps the zeros that
  // runTeamedChange put there.
  if (v < 6) return OSCLT_ERR_SUCCESS;
  return r.sizedRecord(osCltTrnPrv_UnframeOSObjectTeamingRecord, v, OSCLTTRN_OBJECT_TEAMING_RECORD_SIZE,
                       OSCLTTRN_NESTED_OBJECT_TEAMING, *teaming);
}

// The arguments a create, modify or delete dumps after the keys (no tag
// list for a delete).
void dumpChange(LogContextType* log, const char* function, const TagListType* tagList,
                const ObjectTeamingType* teaming, uint8_t change) {
  // The level is checked once for the whole group of dumps. A null tagList means that the command
  // has no tags to show.
  if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) return;
  if (tagList) {
    osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__, "pObjectTagList:");
    rDbgPrv_LogTagListType(log, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, tagList);
  }
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__, "pObjectTeaming:");
  dumpTeaming(log, function, teaming);
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function, __LINE__, "teamMemberChange:");
  rDbgPrv_LogTeamMemberChangeType(log, __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, change);
}

// A create or modify: the request holds the meta besides fixed fields.
osclttrncmd::ExchangeSpec metaChangeSpec(uint8_t opcode, uint32_t metaSize, uint32_t fixedRequest) {
  // Added in 64 bits because the caller's meta size may be as large as 4294967295. With 2496 more,
  // 32 bits would wrap to 2495, a request size far below the real need. When the sum does not fit,
  // the fixed part alone is used, and writeMeta then refuses the meta while the request is being
  // written.
  const uint64_t requestSize = uint64_t{metaSize} + fixedRequest;
  osclttrncmd::ExchangeSpec spec;
  spec.Opcode = opcode;
  spec.LogSizes = true;
  // A meta that large is above any server's limit and is refused as such; it
  // still must not wrap the 32-bit frame sizes.
  spec.RequestSize = fitsExchange(requestSize) ? static_cast<uint32_t>(requestSize) : fixedRequest;
  spec.ReplySize = kTeamingReplySize;
  // Derived from the two sizes above, so it must follow them.
  spec.Limit = osclttrncmd::limitFor(spec.RequestSize, spec.ReplySize);
  return spec;
}

// Create, modify and delete: the caller's teaming record goes out, is
// cleared, and receives the server's from version 6.
void runTeamedChange(osclttrncmd::Exchange& exchange, const osclttrncmd::ExchangeSpec& spec,
                     const CredentialsSecureModeType* credentials, const osclttrncmd::RequestWriter& write,
                     ObjectTeamingType* teaming, const char* function) {
  // The clearing step zeroes *teaming, so a write callback should send a copy made beforehand
  // instead of reading the caller's record. The three commands below take that copy before
  // calling. The reply is then read into the same record, which makes it input and output in one.
  exchange.run(
      spec, credentials, write, [&] { std::memset(teaming, 0, sizeof *teaming); },
      [&](RecordReader& r, uint8_t v) { return readTeaming(r, v, teaming); },
      [&] { dumpTeaming(exchange.log(), function, teaming); });
}

}  // namespace

// Fetches one page of objects together with their meta. pMetaBuffer->BufferSize is the capacity on
// entry and the number of meta bytes on return, so a caller that reuses the buffer for the next
// page must set it again. The objects' meta lies in that buffer, which therefore has to outlive
// their use. The list handle is likewise sent, cleared and refilled.
ErrorNum osCltTrnCmd_ListObjects(ClientTransportCmdContextType* context,
                                 const CredentialsSecureModeType* pCredentialsSecureMode, const KeyType* pObjectStoreKey,
                                 const ObjectListFilterType* pObjectListFilter, bool includeMeta, bool increasingOrder,
                                 uint32_t objectArraySize, ObjectType* pObjectArray, BufferType* pMetaBuffer,
                                 ListHandleType* pListHandle, bool* pPartialData, uint32_t* pNumObjectsReturned) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing({pCredentialsSecureMode, pObjectStoreKey, pObjectListFilter, pObjectArray, pMetaBuffer,
                                 pListHandle, pPartialData, pNumObjectsReturned},
                                __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  LogContextType* log = exchange.log();
  // Both are saved now because the clearing step sets BufferSize to 0, while the reply check still
  // needs the original capacity.
  const uint32_t metaCapacity = pMetaBuffer->BufferSize;
  uint8_t* const metaStart = static_cast<uint8_t*>(pMetaBuffer->pBufferLocation);
  dumpKey(log, __func__, "pObjectStoreKey:", pObjectStoreKey);
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) {
    OSCLT_LOG_DEBUG(log, "pObjectListFilter:");
    rDbgPrv_LogObjectListFilterType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pObjectListFilter);
    OSCLT_LOG_DEBUG(log, "Include meta : %s.", includeMeta ? "yes" : "no");
    OSCLT_LOG_DEBUG(log, "Increasing order : %s.", increasingOrder ? "yes" : "no");
    OSCLT_LOG_DEBUG(log, "Object array size : %u.", objectArraySize);
    OSCLT_LOG_DEBUG(log, "Meta buffer size : %u.", metaCapacity);
    rDbgPrv_LogListHandleType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pListHandle);
  }
  // A page that could not be framed within 32 bits is refused before anything
  // is allocated or sent; so is a meta capacity without a buffer behind it.
  const uint64_t replySize = uint64_t{objectArraySize} * kObjectRecordOnWire + kListReplyFixed + metaCapacity;
  // For 1000 objects and 4096 meta bytes the reply may take 1000 * 983 + 87 + 4096 = 987183 bytes.
  // An array size of 5000000 would need more than 4.9 billion and is refused. The sum is formed in
  // 64 bits, so the test sees the true size.
  if (!fitsExchange(replySize) || (metaCapacity != 0 && !metaStart)) {
    OSCLT_LOG_ERROR(log, "Object array size %u and meta buffer size %u cannot be listed.", objectArraySize,
                    metaCapacity);
    exchange.fail(OSCLT_ERR_INTERNAL_ERROR, __LINE__);
    return exchange.finish(__LINE__);
  }
  osclttrncmd::ExchangeSpec spec;
  spec.Opcode = 40;
  spec.LogSizes = true;
  spec.RequestSize = kListRequestSize;
  spec.ReplySize = static_cast<uint32_t>(replySize);
  // The limit covers the largest permitted reply, including the full meta capacity, even if meta
  // is not asked for.
  spec.Limit = osclttrncmd::limitFor(spec.RequestSize, spec.ReplySize);
  // Where each returned object's meta lies within the meta bytes.
  std::vector<uint32_t> metaOffsets;
  // The request must be written before the outputs are cleared, since the writer sends
  // *pListHandle and the clearing step zeroes it.
  exchange.run(
      spec, pCredentialsSecureMode,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        if (ErrorNum s = w.countedString(*pObjectStoreKey)) return s;
        if (ErrorNum s = w.sizedRecord(osCltTrnPrv_FrameOSObjectListFilter, v,
                                       OSCLTTRN_OBJECT_LIST_FILTER_RECORD_SIZE(v), *pObjectListFilter))
          return s;
        if (ErrorNum s = w.u8(includeMeta ? 1 : 0)) return s;
        // The order byte is part of the request in older versions too, unlike in the data job
        // listing. Because increasing order is refused below version 5, that byte is 0 there.
        if (v < 5 && increasingOrder) return OSCLT_ERR_INVALID_LIST_INCREASING_ORDER;
        if (ErrorNum s = w.u8(increasingOrder ? 1 : 0)) return s;
        if (ErrorNum s = w.u32(objectArraySize)) return s;
        // The saved capacity is sent, and the reader holds the reply's meta length to the same
        // number.
        if (ErrorNum s = w.u32(metaCapacity)) return s;
        return w.sizedRecord(osCltTrnPrv_FrameOSListHandleRecord, v, OSCLTTRN_LIST_HANDLE_RECORD_SIZE(v), *pListHandle);
      },
      [&] {
        // The full array is cleared, so entries past the returned count read as zeros.
        std::memset(static_cast<void*>(pObjectArray), 0, sizeof(ObjectType) * objectArraySize);
        std::memset(pListHandle, 0, sizeof *pListHandle);
        // The size is reset but the buffer pointer and the bytes behind it are kept, so a page
        // without meta reports 0 bytes.
        pMetaBuffer->BufferSize = 0;
        *pPartialData = false;
        *pNumObjectsReturned = 0;
      },
      [&](RecordReader& r, uint8_t v) -> ErrorNum {
        const auto here = [] { return osclttrn::SourceLine::current(); };
        // The count stored here bounds both loops over the caller's array as well as the offset
        // table, so it has to be checked against the array size first.
        if (ErrorNum s = osclttrncmd::readListHead(r, v, objectArraySize, "CHECK_OBJECT_COUNT count=%u, arraySize=%u",
                                                   pListHandle, pPartialData, pNumObjectsReturned))
          return s;
        const uint32_t count = *pNumObjectsReturned;
        const uint32_t objectSize = OSCLTTRN_OBJECT_RECORD_SIZE(v);
        // One offset per returned object, filled by the first loop and used by the second.
        metaOffsets.assign(count, 0);
        uint64_t metaSum = 0;
        for (uint32_t i = 0; i < count; ++i) {
          // The size field is verified before the record is touched, so a record of another layout
          // is refused with -9739 instead of being misread.
          if (ErrorNum s = r.nestedSize(objectSize, NestedRecordCheck{"CHECK_OS_OBJECT_RECORD_SIZE, "
                                                                      "OSCLTTRN_OBJECT_RECORD_SIZE=%u, number=%u",
                                                                      -9739}))
            return s;
          // The record is read in place; the reader then steps over it.
          const uint8_t* cursor = r.position();
          // Called directly rather than through sizedRecord because it also yields the offset of
          // the object's meta.
          const ErrorNum s = osCltTrnPrv_UnframeOSObjectRecord(log, v, r.start(), &cursor, objectSize, r.validBytes(),
                                                               &pObjectArray[i], &metaOffsets[i]);
          if (s != OSCLT_ERR_SUCCESS) return r.fail(s, here());
          // The call above moved its own cursor, not the reader's. Without this step the next size
          // field would be read from inside the record just handled.
          if (ErrorNum skip = r.skip(static_cast<uint32_t>(cursor - r.position()))) return skip;
          // The location stays null until the meta bytes have arrived and been placed. An object
          // without meta, or a listing without meta, keeps it null.
          pObjectArray[i].Meta.pBufferLocation = nullptr;
          // Summed in 64 bits, so the 32-bit sizes of a whole page cannot wrap and pass for a
          // small total.
          metaSum += pObjectArray[i].Meta.BufferSize;
        }
        uint32_t metaLength = 0;
        // The length of all meta bytes follows the last record. It is compared with the capacity
        // before the copy, which would otherwise run past the caller's buffer.
        if (ErrorNum s = r.u32(metaLength)) return s;
        // Never more than the caller's buffer holds.
        if (metaLength > metaCapacity)
          return r.fail(OSCLT_TRN_ERR_FRAME_LAYOUT, here(), "CHECK_OS_OBJECT_META_LENGTH, capacity=%u, number=%u",
                        metaCapacity, metaLength);
        if (ErrorNum s = r.bytes(metaStart, metaLength)) return s;
        pMetaBuffer->BufferSize = metaLength;
        // Older versions are judged loosely: the reply may hold more meta bytes than the objects
        // claim, and the claimed sum is reported. With 100 bytes received and 80 claimed,
        // BufferSize becomes 80; from version 5 the same reply is an error, because length and sum
        // must be equal. Without meta requested, the older versions report 0, and the newer ones
        // require a length of 0.
        if (v < 5) {
          if (!includeMeta) {
            pMetaBuffer->BufferSize = 0;
          } else {
            if (metaSum > metaLength) return r.fail(OSCLT_ERR_INTERNAL_ERROR, here());
            pMetaBuffer->BufferSize = static_cast<uint32_t>(metaSum);
          }
        } else if (metaLength != (includeMeta ? metaSum : 0)) {
          return r.fail(OSCLT_ERR_INTERNAL_ERROR, here());
        }
        // The objects then keep the meta size given in their records but have no location, so a
        // caller should not take a nonzero size as proof that bytes are present.
        if (!includeMeta) return OSCLT_ERR_SUCCESS;
        // A second pass is needed because the meta bytes come after all records. The bound passed
        // is metaLength, the bytes really received, and not the sum of the claimed sizes.
        for (uint32_t i = 0; i < count; ++i) {
          if (pObjectArray[i].Meta.BufferSize == 0) continue;
          if (ErrorNum s = osCltTrnPrv_PlaceObjectMeta(log, &pObjectArray[i], metaOffsets[i], metaStart, metaLength))
            return r.fail(s, here());
        }
        return OSCLT_ERR_SUCCESS;
      },
      [&] {
        if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) return;
        OSCLT_LOG_DEBUG(log, "NumObjectsReturned: %u", *pNumObjectsReturned);
        // A single object is dumped at debug level; longer lists go to extended debug, which keeps
        // large pages out of the ordinary debug log.
        rDbgPrv_LogObjectList(log, __FILE__, __func__, __LINE__,
                              *pNumObjectsReturned == 1 ? OSCLT_LOG_LEVEL_DEBUG : OSCLT_LOG_LEVEL_EXTENDED_DEBUG,
                              pObjectArray, static_cast<int32_t>(*pNumObjectsReturned));
        OSCLT_LOG_DEBUG(log, "Meta buffer size : %u.", pMetaBuffer->BufferSize);
        OSCLT_LOG_DEBUG(log, "partial data: %s", *pPartialData ? "Yes" : "No");
        rDbgPrv_LogListHandleType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pListHandle);
      });
  return exchange.finish(__LINE__);
}

// Counts the objects that a filter selects. The request holds the same key and filter as the
// listing but no order, page size or handle, so the result does not depend on how far a listing
// has got.
ErrorNum osCltTrnCmd_ListObjectsCount(ClientTransportCmdContextType* context,
                                      const CredentialsSecureModeType* pCredentialsSecureMode,
                                      const KeyType* pObjectStoreKey, const ObjectListFilterType* pObjectListFilter,
                                      uint64_t* pNumObjects) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing({pCredentialsSecureMode, pObjectStoreKey, pObjectListFilter, pNumObjects}, __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  LogContextType* log = exchange.log();
  dumpKey(log, __func__, "pObjectStoreKey:", pObjectStoreKey);
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) {
    OSCLT_LOG_DEBUG(log, "pObjectListFilter:");
    rDbgPrv_LogObjectListFilterType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pObjectListFilter);
  }
  osclttrncmd::ExchangeSpec spec;
  spec.Opcode = 50;
  spec.MinimumVersion = 5;
  spec.LogSizes = true;
  spec.RequestSize = 3750;
  // The 36-byte header and the u64 count: 36 + 8 = 44.
  spec.ReplySize = 44;
  spec.Limit = osclttrncmd::limitFor(spec.RequestSize, spec.ReplySize);
  exchange.run(
      spec, pCredentialsSecureMode,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        if (ErrorNum s = w.countedString(*pObjectStoreKey)) return s;
        return w.sizedRecord(osCltTrnPrv_FrameOSObjectListFilter, v, OSCLTTRN_OBJECT_LIST_FILTER_RECORD_SIZE(v),
                             *pObjectListFilter);
      },
      [&] { *pNumObjects = 0; }, [&](RecordReader& r, uint8_t) { return r.u64(*pNumObjects); },
      [&] { OSCLT_LOG_DEBUG(log, "NumObjects: %lu", static_cast<unsigned long>(*pNumObjects)); });
  return exchange.finish(__LINE__);
}

// Creates an object with its tags and meta. pObjectTeaming is input and output: it is sent from
// version 6, and after the exchange it holds the server's record, or zeros where the version has
// none.
ErrorNum osCltTrnCmd_CreateObject(ClientTransportCmdContextType* context,
                                  const CredentialsSecureModeType* pCredentialsSecureMode,
                                  const KeyType* pObjectStoreKey, const KeyType* pObjectKey,
                                  const StorageModeType* pObjectStorageMode, const TagListType* pObjectTagList,
                                  const BufferType* pObjectMeta, ObjectTeamingType* pObjectTeaming,
                                  uint8_t teamMemberChange, uint64_t teamedObjectExpansionSize) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing({pCredentialsSecureMode, pObjectStoreKey, pObjectKey, pObjectStorageMode,
                                 pObjectTagList, pObjectMeta, pObjectTeaming},
                                __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  LogContextType* log = exchange.log();
  dumpKey(log, __func__, "pObjectStoreKey:", pObjectStoreKey);
  dumpKey(log, __func__, "pObjectKey:", pObjectKey);
  if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) {
    OSCLT_LOG_DEBUG(log, "pObjectStorageMode:");
    rDbgPrv_LogStorageModeType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pObjectStorageMode);
  }
  dumpChange(log, __func__, pObjectTagList, pObjectTeaming, teamMemberChange);
  OSCLT_LOG_DEBUG(log, "teamedObjectExpansionSize: %lu", static_cast<unsigned long>(teamedObjectExpansionSize));
  // A copy, since runTeamedChange clears the caller's record; the request is written from this
  // one.
  const ObjectTeamingType teaming = *pObjectTeaming;
  runTeamedChange(
      exchange, metaChangeSpec(41, pObjectMeta->BufferSize, kCreateRequestFixed), pCredentialsSecureMode,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        if (ErrorNum s = w.countedString(*pObjectStoreKey)) return s;
        if (ErrorNum s = w.countedString(*pObjectKey)) return s;
        if (ErrorNum s = w.sizedRecord(osCltTrnPrv_FrameOSObjectStorageModeRecord, v,
                                       OSCLTTRN_OBJECT_STORAGE_MODE_RECORD_SIZE, *pObjectStorageMode))
          return s;
        if (ErrorNum s = w.countedString(*pObjectTagList)) return s;
        // Refuses a meta above the server's limit, which ends the writing before the teaming
        // fields.
        if (ErrorNum s = writeMeta(context, w, *pObjectMeta)) return s;
        if (ErrorNum s = writeTeaming(w, v, teaming, teamMemberChange)) return s;
        // The expansion size depends on the same version as the teaming fields and comes last,
        // after the change byte.
        return v >= 6 ? w.u64(teamedObjectExpansionSize) : OSCLT_ERR_SUCCESS;
      },
      pObjectTeaming, __func__);
  return exchange.finish(__LINE__);
}

// Sends tags and meta for an existing object. The request follows create's order but has neither a
// storage mode nor an expansion size. Tags and meta travel together, so both must be supplied,
// even if the meta is empty.
ErrorNum osCltTrnCmd_ModifyObjectMeta(ClientTransportCmdContextType* context,
                                      const CredentialsSecureModeType* pCredentialsSecureMode,
                                      const KeyType* pObjectStoreKey, const KeyType* pObjectKey,
                                      const TagListType* pObjectTagList, const BufferType* pObjectMeta,
                                      ObjectTeamingType* pObjectTeaming, uint8_t teamMemberChange) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing(
          {pCredentialsSecureMode, pObjectStoreKey, pObjectKey, pObjectTagList, pObjectMeta, pObjectTeaming}, __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  LogContextType* log = exchange.log();
  dumpKey(log, __func__, "pObjectStoreKey:", pObjectStoreKey);
  dumpKey(log, __func__, "pObjectKey:", pObjectKey);
  dumpChange(log, __func__, pObjectTagList, pObjectTeaming, teamMemberChange);
  // Taken before runTeamedChange, which zeroes the caller's record.
  const ObjectTeamingType teaming = *pObjectTeaming;
  runTeamedChange(
      exchange, metaChangeSpec(42, pObjectMeta->BufferSize, kModifyRequestFixed), pCredentialsSecureMode,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        if (ErrorNum s = w.countedString(*pObjectStoreKey)) return s;
        if (ErrorNum s = w.countedString(*pObjectKey)) return s;
        if (ErrorNum s = w.countedString(*pObjectTagList)) return s;
        if (ErrorNum s = writeMeta(context, w, *pObjectMeta)) return s;
        return writeTeaming(w, v, teaming, teamMemberChange);
      },
      pObjectTeaming, __func__);
  return exchange.finish(__LINE__);
}

// Deletes one object. It shares the teaming round trip with create and modify, but its request has
// no tags and no meta.
ErrorNum osCltTrnCmd_DeleteObject(ClientTransportCmdContextType* context,
                                  const CredentialsSecureModeType* pCredentialsSecureMode,
                                  const KeyType* pObjectStoreKey, const KeyType* pObjectKey,
                                  ObjectTeamingType* pObjectTeaming, uint8_t teamMemberChange) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  osclttrncmd::Exchange exchange(context, __func__);
  if (exchange.argumentsMissing({pCredentialsSecureMode, pObjectStoreKey, pObjectKey, pObjectTeaming}, __LINE__))
    return exchange.finish(__LINE__);
  exchange.entering(pCredentialsSecureMode);
  LogContextType* log = exchange.log();
  dumpKey(log, __func__, "pObjectStoreKey:", pObjectStoreKey);
  dumpKey(log, __func__, "pObjectKey:", pObjectKey);
  dumpChange(log, __func__, nullptr, pObjectTeaming, teamMemberChange);
  osclttrncmd::ExchangeSpec spec;
  spec.Opcode = 43;
  // The request does not grow with caller data of open size such as meta, so the session's fixed
  // frame limit is used instead of one worked out from sizes.
  spec.Limit = OSCLTTRN_CMD_SESSION_FRAME_LIMIT;
  // The copy keeps the values to be sent apart from the record that the reply will fill.
  const ObjectTeamingType teaming = *pObjectTeaming;
  runTeamedChange(
      exchange, spec, pCredentialsSecureMode,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        if (ErrorNum s = w.countedString(*pObjectStoreKey)) return s;
        if (ErrorNum s = w.countedString(*pObjectKey)) return s;
        return writeTeaming(w, v, teaming, teamMemberChange);
      },
      pObjectTeaming, __func__);
  return exchange.finish(__LINE__);
}
