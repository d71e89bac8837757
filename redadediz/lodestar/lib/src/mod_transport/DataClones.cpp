// Parents and clones on a data session: a parent opened and closed, the
// clone mode and one clone of parent ranges into the object, the read-parent
// mode with reads and skips of parent ranges.
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_transport/DataReplyFields.h"
#include "mod_transport/ObjectRecords.h"

namespace {

using oscltrndata::DataExchange;
using oscltrndata::DataExchangeSpec;
using oscltrndata::readReservedByte;
using osclttrn::RecordReader;
using osclttrn::RecordWriter;

// Runs the parent and clone operations of a data session, each as one request and reply through a
// DataExchange. Each operation checks its arguments, logs them, fills a spec with the opcode and
// minimum version, and hands run the callbacks that write the request, clear the outputs, read the
// reply and log the results. Parent open, parent close and the clone calls ask for version 5,
// reads and skips of parent ranges for version 7. The field order in the writing and reading
// callbacks is the wire layout and must not be rearranged.
constexpr uint8_t kCloneVersion = 5;
constexpr uint8_t kParentReadVersion = 7;
// Passed to sizedRecord when the parent's record is read. Its code, -9739, differs from the -9740
// of a nested extent, so a failure tells which record was wrong.
constexpr NestedRecordCheck kObjectSize = OSCLTTRN_NESTED_RECORD_CHECK(OBJECT, -9739);

// The precision given to %.*s limits the key's output to its array, so a key that fills the array
// without a terminator is not read past its end.
void logKeyExtent(LogContextType* log, uint32_t level, const char* what, const ObjectKeyExtent& e) {
  OSCLT_LOG(log, level, "%s : Key : %.*s, KeySize : %u, ExtentOffset: %lu, ExtentSize: %lu", what,
            static_cast<int>(sizeof e.ObjectKey.String), e.ObjectKey.String, e.ObjectKey.StringSize,
            static_cast<unsigned long>(e.ObjectExtent.Offset), static_cast<unsigned long>(e.ObjectExtent.Size));
}

// The parent's object record carries no meta bytes of its own.
int32_t unframeParent(LogContextType* context, uint8_t version, const uint8_t* start, const uint8_t** cursor,
                      uint32_t size, uint32_t validBytes, ObjectType* object) {
  // The object unframer needs somewhere to put a meta offset. This adapter supplies a local and
  // drops the result, which gives the function the shape that sizedRecord takes.
  uint32_t metaOffset = 0;
  return osCltTrnPrv_UnframeOSObjectRecord(context, version, start, cursor, size, validBytes, object, &metaOffset);
}

// Opens or closes a parent: the key out, the parent's record back on an open.
ErrorNum parentExchange(ClientTransportDataContextType* context, const CredentialsSecureModeType* credentials,
                        uint32_t slot, const char* function, uint8_t opcode, const KeyType* key, ObjectType* parent) {
  // Open and close differ in slot, opcode and parent: an open must supply the record to fill, a
  // close passes null.
  DataExchange x(context, slot, function, OSCLT_LOG_LEVEL_DEBUG);
  // The parent is tested only for an open, and only when the first two arguments are present.
  // Testing it for both would make every close fail.
  if (x.argumentsMissing({credentials, key}, __LINE__) ||
      (opcode == OSCLTTRN_DATA_OPCODE_OPEN_PARENT && x.argumentsMissing({parent}, __LINE__)))
    return x.finish(__LINE__);
  x.entering(credentials);
  OSCLT_LOG_DEBUG(x.log(), "pParentObjectKey:");
  rDbgPrv_LogKeyType(x.log(), __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, key);
  DataExchangeSpec spec;
  spec.Opcode = opcode;
  spec.MinimumVersion = kCloneVersion;
  x.run(
      spec, credentials, [&](RecordWriter& w, uint8_t) { return oscltrndata::writeKey(w, *key); },
      [&] {
        // Guarded because a close has no record to clear.
        if (parent) std::memset(parent, 0, sizeof *parent);
      },
      [&](RecordReader& r, uint8_t v, uint32_t) -> ErrorNum {
        // On a close no reply field is taken.
        if (!parent) return OSCLT_ERR_SUCCESS;
        // The expected size depends on the protocol version of the session, which is why the
        // callback uses v here.
        return r.sizedRecord<ObjectType>(unframeParent, v, OSCLTTRN_OBJECT_RECORD_SIZE(v), kObjectSize, *parent);
      },
      [&] {
        if (parent) {
          OSCLT_LOG_DEBUG(x.log(), "pParentObject:");
          rDbgPrv_LogObjectType(x.log(), __FILE__, function, __LINE__, OSCLT_LOG_LEVEL_DEBUG, parent);
        }
      });
  return x.finish(__LINE__);
}

}  // namespace

// On success pParentObject holds the parent's record as the server returned it. A null
// pParentObject is an error here.
ErrorNum osCltTrnData_ObjectOpenParent(ClientTransportDataContextType* context,
                                       const CredentialsSecureModeType* pClientCredentials,
                                       const KeyType* pParentObjectKey, ObjectType* pParentObject) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  return parentExchange(context, pClientCredentials, OSCLTTRN_DATA_OP_OPEN_PARENT, __func__,
                        OSCLTTRN_DATA_OPCODE_OPEN_PARENT, pParentObjectKey, pParentObject);
}

ErrorNum osCltTrnData_ObjectCloseParent(ClientTransportDataContextType* context,
                                        const CredentialsSecureModeType* pClientCredentials,
                                        const KeyType* pParentObjectKey) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  // The null parent tells the shared exchange that no record is expected back.
  return parentExchange(context, pClientCredentials, OSCLTTRN_DATA_OP_CLOSE_PARENT, __func__,
                        OSCLTTRN_DATA_OPCODE_CLOSE_PARENT, pParentObjectKey, nullptr);
}

// Switches the session to cloning at an offset. Unlike the seeks to write and to read there is no
// buffer size to agree on, so the call has no output besides its status.
ErrorNum osCltTrnData_ObjectSeekToCloneExtents(ClientTransportDataContextType* context,
                                               const CredentialsSecureModeType* pClientCredentials,
                                               uint64_t seekToCloneOffset, uint32_t truncate,
                                               uint32_t maximumCachedParentObjectExtents) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_SEEK_TO_CLONE_EXTENTS, __func__, OSCLT_LOG_LEVEL_INFO);
  if (x.argumentsMissing({pClientCredentials}, __LINE__)) return x.finish(__LINE__);
  x.entering(pClientCredentials);
  OSCLT_LOG_INFO(x.log(), "seekToCloneOffset: %lu", static_cast<unsigned long>(seekToCloneOffset));
  // Logged through the same low byte that is sent: 0x100 is shown and sent as 0.
  OSCLT_LOG_INFO(x.log(), "truncate: %s", oscltrndata::yesNo(truncate & 0xFF));
  OSCLT_LOG_INFO(x.log(), "maximumCachedParentObjectExtents: %u", maximumCachedParentObjectExtents);
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_SEEK_TO_CLONE_EXTENTS;
  spec.MinimumVersion = kCloneVersion;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t) -> ErrorNum {
        // Offset, flag, zero byte and cache limit make 8 + 1 + 1 + 4 = 14 bytes, the same shape as
        // the seek to write with the limit in place of the buffer size.
        if (ErrorNum s = w.u64(seekToCloneOffset)) return s;
        if (ErrorNum s = w.u8(static_cast<uint8_t>(truncate))) return s;
        if (ErrorNum s = w.u8(0)) return s;
        return w.u32(maximumCachedParentObjectExtents);
      },
      {}, {}, {});
  return x.finish(__LINE__);
}

// Clones the listed parent ranges into one range of the object. The three flags, the byte count
// and the bad extent all come from the server; nothing here compares the parents' total size with
// that of the child.
ErrorNum osCltTrnData_ObjectCloneExtent(ClientTransportDataContextType* context,
                                        const CredentialsSecureModeType* pClientCredentials,
                                        uint32_t numParentObjectKeyExtentRecords,
                                        const ObjectKeyExtent* pParentObjectKeyExtents,
                                        const ObjectExtent* pChildObjectExtent, uint8_t* pParentPartialData,
                                        uint8_t* pParentPastExtent, uint8_t* pParentNotOpen, uint64_t* pBytesCloned,
                                        ObjectKeyExtent* pBadParentObjectKeyExtent) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  // The name is a literal that differs from __func__, so look for osCltTrnData_CloneExtent when
  // following this call by the name given to the exchange.
  DataExchange x(context, OSCLTTRN_DATA_OP_CLONE_EXTENT, "osCltTrnData_CloneExtent", OSCLT_LOG_LEVEL_DEBUG);
  // The array pointer is required even when the record count is 0.
  if (x.argumentsMissing({pClientCredentials, pParentObjectKeyExtents, pChildObjectExtent, pParentPartialData,
                          pParentPastExtent, pParentNotOpen, pBytesCloned, pBadParentObjectKeyExtent},
                         __LINE__))
    return x.finish(__LINE__);
  x.entering(pClientCredentials);
  OSCLT_LOG_DEBUG(x.log(), "numParentObjectKeyExtentRecords : %u.", numParentObjectKeyExtentRecords);
  // The count is trusted to match the array: this loop and the writing loop below both read that
  // many entries.
  for (uint32_t i = 0; i < numParentObjectKeyExtentRecords; ++i) {
    const ObjectKeyExtent& e = pParentObjectKeyExtents[i];
    OSCLT_LOG_DEBUG(x.log(), "pParentObjectKeyExtent[%u] : Key : %.*s, KeySize : %u, ExtentOffset: %lu, ExtentSize: %lu",
                    i, static_cast<int>(sizeof e.ObjectKey.String), e.ObjectKey.String, e.ObjectKey.StringSize,
                    static_cast<unsigned long>(e.ObjectExtent.Offset), static_cast<unsigned long>(e.ObjectExtent.Size));
  }
  OSCLT_LOG_DEBUG(x.log(), "ChildObjectExtent. Offset: %lu, Size: %lu",
                  static_cast<unsigned long>(pChildObjectExtent->Offset),
                  static_cast<unsigned long>(pChildObjectExtent->Size));
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_CLONE_EXTENT;
  spec.MinimumVersion = kCloneVersion;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t) -> ErrorNum {
        // The count goes first because it alone tells where the list ends and the child extent
        // starts. With a count of 0 the child extent follows it directly.
        if (ErrorNum s = w.u32(numParentObjectKeyExtentRecords)) return s;
        for (uint32_t i = 0; i < numParentObjectKeyExtentRecords; ++i) {
          if (ErrorNum s = oscltrndata::writeObjectKeyExtent(w, pParentObjectKeyExtents[i])) return s;
        }
        return oscltrndata::writeObjectExtent(w, *pChildObjectExtent);
      },
      [&] {
        *pParentPartialData = 0;
        *pParentPastExtent = 0;
        *pParentNotOpen = 0;
        *pBytesCloned = 0;
        // Clears the key as well as the extent, so no earlier parent's key is left in the output.
        std::memset(pBadParentObjectKeyExtent, 0, sizeof *pBadParentObjectKeyExtent);
      },
      [&](RecordReader& r, uint8_t, uint32_t) -> ErrorNum {
        // The values go straight into the caller's variables, in wire order.
        if (ErrorNum s = r.boolean(*pParentPartialData)) return s;
        if (ErrorNum s = r.boolean(*pParentPastExtent)) return s;
        if (ErrorNum s = r.boolean(*pParentNotOpen)) return s;
        // Fills the three flag bytes up to four ahead of the 64-bit count. Leaving it out would
        // shift the count and the extent by one byte.
        if (ErrorNum s = readReservedByte(r)) return s;
        if (ErrorNum s = r.u64(*pBytesCloned)) return s;
        // Read whatever the flags say, since the record is part of each reply.
        return oscltrndata::readObjectKeyExtent(r, *pBadParentObjectKeyExtent);
      },
      [&] {
        OSCLT_LOG_DEBUG(x.log(), "pParentPartialData: %s", oscltrndata::yesNo(*pParentPartialData));
        OSCLT_LOG_DEBUG(x.log(), "pParentPastExtent: %s", oscltrndata::yesNo(*pParentPastExtent));
        OSCLT_LOG_DEBUG(x.log(), "pParentNotOpen: %s", oscltrndata::yesNo(*pParentNotOpen));
        OSCLT_LOG_DEBUG(x.log(), "pBytesCloned: %lu", static_cast<unsigned long>(*pBytesCloned));
        const ObjectKeyExtent& bad = *pBadParentObjectKeyExtent;
        OSCLT_LOG_DEBUG(x.log(), "BadParentObjectKeyExtent. Key : %.*s, KeySize: %u, ExtentOffset: %lu, ExtentSize: %lu",
                        static_cast<int>(sizeof bad.ObjectKey.String), bad.ObjectKey.String, bad.ObjectKey.StringSize,
                        static_cast<unsigned long>(bad.ObjectExtent.Offset),
                        static_cast<unsigned long>(bad.ObjectExtent.Size));
      });
  return x.finish(__LINE__);
}

// Switches the session to reading parent ranges and agrees on a buffer size, as the plain seeks
// do, but sends no offset: each later read names its own key and extent.
ErrorNum osCltTrnData_ObjectSeekToReadParentExtents(ClientTransportDataContextType* context,
                                                    const CredentialsSecureModeType* pClientCredentials,
                                                    uint32_t useLowBandwidthMode, uint32_t requestedDataBufferSize,
                                                    uint32_t* pAgreedDataBufferSize) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_SEEK_TO_READ_PARENT_EXTENTS, __func__, OSCLT_LOG_LEVEL_INFO);
  if (x.argumentsMissing({pClientCredentials, pAgreedDataBufferSize}, __LINE__)) return x.finish(__LINE__);
  x.entering(pClientCredentials);
  OSCLT_LOG_INFO(x.log(), "useLowBandwidthMode: %s", oscltrndata::yesNo(useLowBandwidthMode & 0xFF));
  OSCLT_LOG_INFO(x.log(), "requestedDataBufferSize: %u", requestedDataBufferSize);
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_SEEK_TO_READ_PARENT_EXTENTS;
  spec.MinimumVersion = kParentReadVersion;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t) -> ErrorNum {
        // Mode, zero byte and buffer size take 1 + 1 + 4 = 6 bytes; only the low byte of the mode
        // is sent.
        if (ErrorNum s = w.u8(static_cast<uint8_t>(useLowBandwidthMode))) return s;
        if (ErrorNum s = w.u8(0)) return s;
        return w.u32(requestedDataBufferSize);
      },
      [&] { *pAgreedDataBufferSize = 0; },
      [&](RecordReader& r, uint8_t, uint32_t) -> ErrorNum {
        // Kept local until it passes the check, so a refused size does not reach the caller.
        uint32_t agreed = 0;
        if (ErrorNum s = r.u32(agreed)) return s;
        // Callers size their reads by it.
        if (ErrorNum s = oscltrndata::checkAgreed(x.log(), "pAgreedDataBufferSize", agreed, requestedDataBufferSize))
          return s;
        *pAgreedDataBufferSize = agreed;
        return OSCLT_ERR_SUCCESS;
      },
      [&] { OSCLT_LOG_INFO(x.log(), "pAgreedDataBufferSize: %u", *pAgreedDataBufferSize); });
  return x.finish(__LINE__);
}

// Reads one parent range into the caller's buffer. The amount wanted is the extent's Size; the
// BufferSize passed in is not used, only replaced by the number of bytes received. ObjectReadBytes
// differs here, as it sends the incoming BufferSize.
ErrorNum osCltTrnData_ObjectReadParentExtentBytes(ClientTransportDataContextType* context,
                                                  const CredentialsSecureModeType* pClientCredentials,
                                                  const ObjectKeyExtent* pParentObjectKeyExtent, uint8_t* pPartialData,
                                                  BufferType* pDataPayload, uint32_t containingBufferSize) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_READ_PARENT_EXTENT_BYTES, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (x.argumentsMissing({pClientCredentials, pParentObjectKeyExtent, pPartialData, pDataPayload}, __LINE__))
    return x.finish(__LINE__);
  // The destination's capacity is containingBufferSize, not the size given.
  const BufferType destination{containingBufferSize, pDataPayload->pBufferLocation};
  // Checked before the request is made, so an unusable buffer ends the call without an exchange.
  if (!oscltrndata::receiveBufferUsable(x, destination, __LINE__)) return x.finish(__LINE__);
  x.entering(pClientCredentials);
  logKeyExtent(x.log(), OSCLT_LOG_LEVEL_DEBUG, "pParentObjectKeyExtent", *pParentObjectKeyExtent);
  OSCLT_LOG_DEBUG(x.log(), "pDataPayload BufferLocation : %p", pDataPayload->pBufferLocation);
  OSCLT_LOG_DEBUG(x.log(), "containingBufferSize (Bytes): %u", containingBufferSize);
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_READ_PARENT_EXTENT_BYTES;
  spec.MinimumVersion = kParentReadVersion;
  // Points to a local, which must stay alive until run returns.
  spec.ReplyPayload = &destination;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t) { return oscltrndata::writeObjectKeyExtent(w, *pParentObjectKeyExtent); },
      [&] {
        *pPartialData = 0;
        pDataPayload->BufferSize = 0;
      },
      [&](RecordReader& r, uint8_t, uint32_t payloadSize) -> ErrorNum {
        uint32_t size = 0;
        // Partial flag, reserved byte and data size, in that order; the plain read has no reserved
        // byte.
        if (ErrorNum s = r.boolean(*pPartialData)) return s;
        if (ErrorNum s = readReservedByte(r)) return s;
        // Takes the size of the payload that arrived along with the reader, so the size field is
        // handled together with the bytes actually delivered.
        if (ErrorNum s = oscltrndata::readDataSize(r, x.log(), payloadSize, size)) return s;
        // Assigned only after the size was read without error; until then the local holds it.
        pDataPayload->BufferSize = size;
        return OSCLT_ERR_SUCCESS;
      },
      [&] {
        OSCLT_LOG_DEBUG(x.log(), "partial data: %s", oscltrndata::yesNo(*pPartialData));
        OSCLT_LOG_DEBUG(x.log(), "pDataPayload Size (Bytes): %u", pDataPayload->BufferSize);
      });
  return x.finish(__LINE__);
}

// Sends the same key and extent as a parent read but brings back no bytes, only the partial flag.
// The caller therefore supplies no buffer.
ErrorNum osCltTrnData_TeamedObjectSkipParentExtentBytes(ClientTransportDataContextType* context,
                                                        const CredentialsSecureModeType* pClientCredentials,
                                                        const ObjectKeyExtent* pParentObjectKeyExtent,
                                                        uint8_t* pPartialData) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_TEAMED_SKIP_PARENT_EXTENT_BYTES, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (x.argumentsMissing({pClientCredentials, pParentObjectKeyExtent, pPartialData}, __LINE__))
    return x.finish(__LINE__);
  x.entering(pClientCredentials);
  logKeyExtent(x.log(), OSCLT_LOG_LEVEL_DEBUG, "pParentObjectKeyExtent", *pParentObjectKeyExtent);
  // ReplyPayload is left unset, as no payload is to be received.
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_TEAMED_SKIP_PARENT_EXTENT_BYTES;
  spec.MinimumVersion = kParentReadVersion;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t) { return oscltrndata::writeObjectKeyExtent(w, *pParentObjectKeyExtent); },
      [&] { *pPartialData = 0; },
      [&](RecordReader& r, uint8_t, uint32_t) -> ErrorNum {
        if (ErrorNum s = r.boolean(*pPartialData)) return s;
        // The reserved byte is still consumed although nothing follows it, which keeps the reader
        // at the end of the reply's fields.
        return readReservedByte(r);
      },
      [&] { OSCLT_LOG_DEBUG(x.log(), "partial data: %s", oscltrndata::yesNo(*pPartialData)); });
  return x.finish(__LINE__);
}
