// Scratch pad and extent verification on a data session: record frames
// written and read as opaque payloads, partition sizes, sync and truncate,
// and the checksum of an extent.
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_lib/Validate.h"
#include "mod_transport/DataReplyFields.h"

namespace {

using oscltrndata::DataExchange;
using oscltrndata::DataExchangeSpec;
using osclttrn::RecordReader;
using osclttrn::RecordWriter;

// Sends the scratch pad and extent checksum requests of a data session and unpacks their replies.
// Each public function rejects a null context itself, then builds a DataExchange, checks its
// arguments, fills a DataExchangeSpec and hands run the callbacks that write the request and,
// where a reply has fields, clear the outputs, read it and log it. The outcome is kept in the
// exchange and comes back through finish, on early failures too. The callbacks capture locals and
// parameters by reference, so those have to stay alive until run returns. Sync and truncate share
// listExchange; read and stat share the key check.
constexpr uint8_t kScratchPadVersion = 7;
// From this version on the read and stat requests begin with a key. At version 7 they have no
// field for one, which is why both the key check and the request writers test this constant.
constexpr uint8_t kParentScratchPadVersion = 8;
constexpr uint8_t kVerifyVersion = 10;
// What a read keeps back from the caller's buffer: the records asked for are
// at most its capacity less this.
constexpr uint32_t kReadReserve = 10240;

// Writes a u32 count, then a u16 id and a u64 offset for each entry, so three entries take 4 + 3 *
// 10 = 34 bytes. The caller vouches that entries holds count elements; a count of 0 writes the
// count alone.
ErrorNum writePartitionOffsets(RecordWriter& w, uint32_t count, const PartitionOffsetType* entries) {
  if (ErrorNum s = w.u32(count)) return s;
  for (uint32_t i = 0; i < count; ++i) {
    // Fields go out one at a time rather than as a copied struct, so padding in
    // PartitionOffsetType never reaches the frame.
    if (ErrorNum s = w.u16(entries[i].PartitionId)) return s;
    if (ErrorNum s = w.u64(entries[i].Offset)) return s;
  }
  return OSCLT_ERR_SUCCESS;
}

// The count is a u16 here, not the u32 of the offset list, so the two lists are not
// interchangeable on the wire: three ids take 2 + 3 * 2 = 8 bytes.
ErrorNum writePartitionIds(RecordWriter& w, uint16_t count, const uint16_t* ids) {
  if (ErrorNum s = w.u16(count)) return s;
  // The index has the same width as count and still ends at the largest one: with 65535 ids it
  // stops on reaching 65535, before it could wrap.
  for (uint16_t i = 0; i < count; ++i) {
    if (ErrorNum s = w.u16(ids[i])) return s;
  }
  return OSCLT_ERR_SUCCESS;
}

// The key of a read or stat: checked before the session's state, and a
// parent's scratch pad (a non-blank key) needs version 8.
bool scratchPadKeyUsable(DataExchange& x, const KeyType& key, uint32_t line) {
  if (x.version() < kScratchPadVersion) return true;  // the exchange refuses the version itself
  // This runs ahead of any use of the key, as the callers log it and may write it afterwards.
  if (osCltVal_ValidateString(x.log(), key.String, key.StringSize, sizeof key.String) != 0) {
    // The precision limits the print to the array, since a string that failed validation may have
    // no terminator.
    OSCLT_LOG_ERROR(x.log(), "String validation failure [%.*s], EOSCLT_MOD_TRANSPORT_OBJECT_STORE_STRING_FAILURE",
                    static_cast<int>(sizeof key.String), key.String);
    x.fail(OSCLTTRN_ERR_STRING, line);
    return false;
  }
  // At version 7 the writers leave the key out, so a non-blank key would be lost and the request
  // would no longer say which scratch pad was meant. It is refused instead; a blank key passes.
  if (x.version() < kParentScratchPadVersion && key.StringSize != 0) {
    x.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, line);
    return false;
  }
  return true;
}

// Sync and truncate: a list out, nothing back.
ErrorNum listExchange(ClientTransportDataContextType* context, const CredentialsSecureModeType* credentials,
                      uint32_t slot, const char* function, uint8_t opcode, const void* list,
                      const oscltrndata::RequestWriter& write) {
  // The context must already be non-null, which both callers check. The list pointer serves only
  // the argument check; its entries reach the frame through write, which knows their type and
  // count.
  DataExchange x(context, slot, function, OSCLT_LOG_LEVEL_DEBUG);
  if (x.argumentsMissing({credentials, list}, __LINE__)) return x.finish(__LINE__);
  x.entering(credentials);
  DataExchangeSpec spec;
  spec.Opcode = opcode;
  spec.MinimumVersion = kScratchPadVersion;
  // With no reply fields to read and no outputs to clear or log, the last three callbacks stay
  // empty.
  x.run(spec, credentials, write, {}, {}, {});
  return x.finish(__LINE__);
}

}  // namespace

// Sends the records as a payload behind a short request holding their number and their size in
// bytes. The number is passed on as given and is not compared with the payload.
ErrorNum osCltTrnData_ScratchPadWrite(ClientTransportDataContextType* context,
                                      const CredentialsSecureModeType* pClientCredentials, uint32_t recordCount,
                                      const BufferType* pRecordsPayload, uint32_t containingBufferSize) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_SCRATCH_PAD_WRITE, __func__, OSCLT_LOG_LEVEL_DEBUG);
  // The log lines below dereference pRecordsPayload, so this check has to come before them.
  if (x.argumentsMissing({pClientCredentials, pRecordsPayload}, __LINE__)) return x.finish(__LINE__);
  x.entering(pClientCredentials);
  OSCLT_LOG_DEBUG(x.log(), "recordCount: %u", recordCount);
  OSCLT_LOG_DEBUG(x.log(), "pRecordsPayload Size (Bytes): %u", pRecordsPayload->BufferSize);
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_SCRATCH_PAD_WRITE;
  spec.MinimumVersion = kScratchPadVersion;
  // An empty buffer is sent as no payload at all. The request still carries its size, 0, so both
  // parts of the message agree.
  spec.Payload = pRecordsPayload->BufferSize != 0 ? pRecordsPayload : nullptr;
  spec.PayloadContainingSize = containingBufferSize;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t) -> ErrorNum {
        if (ErrorNum s = w.u32(recordCount)) return s;
        return w.u32(pRecordsPayload->BufferSize);
      },
      {}, {}, {});
  return x.finish(__LINE__);
}

// On entry pRecordsBuffer->BufferSize is the capacity, on return the number of bytes received.
// pBufferLocation is not changed here.
ErrorNum osCltTrnData_ScratchPadRead(ClientTransportDataContextType* context,
                                     const CredentialsSecureModeType* pClientCredentials, const KeyType* pObjectKey,
                                     uint32_t partitionOffsetArraySize, const PartitionOffsetType* pPartitionOffsets,
                                     BufferType* pRecordsBuffer, uint32_t* pNumRecordsReturned, uint8_t* pPartialData) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_SCRATCH_PAD_READ, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (x.argumentsMissing(
          {pClientCredentials, pPartitionOffsets, pRecordsBuffer, pNumRecordsReturned, pPartialData, pObjectKey},
          __LINE__) ||
      !scratchPadKeyUsable(x, *pObjectKey, __LINE__) ||
      !oscltrndata::receiveBufferUsable(x, *pRecordsBuffer, __LINE__))
    return x.finish(__LINE__);
  x.entering(pClientCredentials);
  rDbgPrv_LogKeyType(x.log(), __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pObjectKey);
  OSCLT_LOG_DEBUG(x.log(), "partitionOffsetArraySize: %u", partitionOffsetArraySize);
  OSCLT_LOG_DEBUG(x.log(), "pRecordsBuffer Size (Bytes): %u", pRecordsBuffer->BufferSize);
  // The capacity is copied because the clearing callback sets the caller's BufferSize to 0, and
  // spec.ReplyPayload needs the original value. With 65536 bytes the request asks for at most
  // 55296; with 4096 it asks for 0, where a plain unsigned subtraction would wrap to 4294961152.
  const BufferType destination = *pRecordsBuffer;
  // A buffer no larger than the reserve can take no records.
  const uint32_t recordCapacity = destination.BufferSize > kReadReserve ? destination.BufferSize - kReadReserve : 0;
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_SCRATCH_PAD_READ;
  spec.MinimumVersion = kScratchPadVersion;
  spec.ReplyPayload = &destination;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        // The key comes before the list. Below version 8 the list opens the request, and
        // scratchPadKeyUsable has made sure that the key left out is blank.
        if (v >= kParentScratchPadVersion) {
          if (ErrorNum s = oscltrndata::writeKey(w, *pObjectKey)) return s;
        }
        if (ErrorNum s = writePartitionOffsets(w, partitionOffsetArraySize, pPartitionOffsets)) return s;
        return w.u32(recordCapacity);
      },
      [&] {
        pRecordsBuffer->BufferSize = 0;
        *pNumRecordsReturned = 0;
        *pPartialData = 0;
      },
      [&](RecordReader& r, uint8_t, uint32_t payloadSize) -> ErrorNum {
        uint32_t size = 0;
        if (ErrorNum s = r.boolean(*pPartialData)) return s;
        // Unlike readReservedByte, this lets a non-zero byte pass, so such a reply is still
        // accepted.
        if (ErrorNum s = r.skip(1)) return s;  // not examined
        if (ErrorNum s = r.u32(*pNumRecordsReturned)) return s;
        // The size goes into a local first. If the reply announces 512 bytes and 300 arrived, the
        // error returns here and the caller's BufferSize is not set from it.
        if (ErrorNum s = oscltrndata::readDataSize(r, x.log(), payloadSize, size)) return s;
        pRecordsBuffer->BufferSize = size;
        return OSCLT_ERR_SUCCESS;
      },
      [&] { OSCLT_LOG_DEBUG(x.log(), "pRecordsPayload Size (Bytes): %u", pRecordsBuffer->BufferSize); });
  return x.finish(__LINE__);
}

// pPartitionStatArray needs room for partitionCount records. The reply may hold fewer, so only the
// first *pNumPartitionStatRecordsReturned entries are filled.
ErrorNum osCltTrnData_ScratchPadStat(ClientTransportDataContextType* context,
                                     const CredentialsSecureModeType* pClientCredentials, const KeyType* pObjectKey,
                                     uint16_t partitionCount, const uint16_t* pPartitionIds,
                                     PartitionStatType* pPartitionStatArray,
                                     uint16_t* pNumPartitionStatRecordsReturned) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_SCRATCH_PAD_STAT, "osCltTrnData_ScratchPadPartitionStat",
                 OSCLT_LOG_LEVEL_DEBUG);
  if (x.argumentsMissing(
          {pClientCredentials, pObjectKey, pPartitionIds, pPartitionStatArray, pNumPartitionStatRecordsReturned},
          __LINE__) ||
      !scratchPadKeyUsable(x, *pObjectKey, __LINE__))
    return x.finish(__LINE__);
  x.entering(pClientCredentials);
  rDbgPrv_LogKeyType(x.log(), __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pObjectKey);
  OSCLT_LOG_DEBUG(x.log(), "partitionCount: %hu", partitionCount);
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_SCRATCH_PAD_STAT;
  spec.MinimumVersion = kScratchPadVersion;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        if (v >= kParentScratchPadVersion) {
          if (ErrorNum s = oscltrndata::writeKey(w, *pObjectKey)) return s;
        }
        return writePartitionIds(w, partitionCount, pPartitionIds);
      },
      [&] { *pNumPartitionStatRecordsReturned = 0; },
      [&](RecordReader& r, uint8_t, uint32_t) -> ErrorNum {
        // Read into a local so that a count out of range never reaches the caller: asked about 4
        // partitions, a reply claiming 6 fails before any record is stored.
        uint16_t count = 0;
        if (ErrorNum s = r.u16(count)) return s;
        // The caller's array holds one record per partition asked about;
        // more than that would be written past its end.
        if (count > partitionCount) {
          OSCLT_LOG_ERROR(x.log(), "Unexpected NumPartitionStatRecordsReturned (%u) value. Max value : %u.",
                          unsigned{count}, unsigned{partitionCount});
          return OSCLT_TRN_ERR_FRAME_LAYOUT;
        }
        *pNumPartitionStatRecordsReturned = count;
        for (uint16_t i = 0; i < count; ++i) {
          // Each record is 2 + 8 + 8 + 8 + 4 = 30 bytes on the wire. Reading it field by field in
          // this order keeps it independent of how PartitionStatType is laid out in memory.
          PartitionStatType& stat = pPartitionStatArray[i];
          if (ErrorNum s = r.u16(stat.PartitionId)) return s;
          if (ErrorNum s = r.u64(stat.LogicalSize)) return s;
          if (ErrorNum s = r.u64(stat.PhysicalSize)) return s;
          if (ErrorNum s = r.u64(stat.Blocks)) return s;
          if (ErrorNum s = r.u32(stat.RecordSize)) return s;
        }
        return OSCLT_ERR_SUCCESS;
      },
      {});
  return x.finish(__LINE__);
}

ErrorNum osCltTrnData_ScratchPadSync(ClientTransportDataContextType* context,
                                     const CredentialsSecureModeType* pClientCredentials, uint16_t partitionCount,
                                     const uint16_t* pPartitionIds) {
  // listExchange builds its exchange from the context straight away, so the null test belongs
  // here.
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  return listExchange(context, pClientCredentials, OSCLTTRN_DATA_OP_SCRATCH_PAD_SYNC, __func__,
                      OSCLTTRN_DATA_OPCODE_SCRATCH_PAD_SYNC, pPartitionIds,
                      [&](RecordWriter& w, uint8_t) { return writePartitionIds(w, partitionCount, pPartitionIds); });
}

// Sends the same id and offset entries as a read does, but without a key at any version.
ErrorNum osCltTrnData_ScratchPadTruncate(ClientTransportDataContextType* context,
                                         const CredentialsSecureModeType* pClientCredentials,
                                         uint32_t partitionOffsetArraySize,
                                         const PartitionOffsetType* pPartitionOffsets) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  return listExchange(context, pClientCredentials, OSCLTTRN_DATA_OP_SCRATCH_PAD_TRUNCATE, __func__,
                      OSCLTTRN_DATA_OPCODE_SCRATCH_PAD_TRUNCATE, pPartitionOffsets, [&](RecordWriter& w, uint8_t) {
                        return writePartitionOffsets(w, partitionOffsetArraySize, pPartitionOffsets);
                      });
}

ErrorNum osCltTrnData_VerifyExtent(ClientTransportDataContextType* context,
                                   const CredentialsSecureModeType* pClientCredentials,
                                   const ObjectExtent* pVerifyExtent, uint32_t Algorithm,
                                   VerifyChecksumType* pChecksum) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_VERIFY_EXTENT, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (x.argumentsMissing({pClientCredentials, pVerifyExtent}, __LINE__)) return x.finish(__LINE__);
  if (Algorithm == 0) {
    x.fail(OSCLT_ERR_INTERNAL_ERROR, __LINE__);
    return x.finish(__LINE__);
  }
  // Checked apart from the other pointers, after the algorithm: when both are wrong, the algorithm
  // is the failure recorded.
  if (x.argumentsMissing({pChecksum}, __LINE__)) return x.finish(__LINE__);
  x.entering(pClientCredentials);
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_VERIFY_EXTENT;
  spec.MinimumVersion = kVerifyVersion;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t) -> ErrorNum {
        if (ErrorNum s = w.u64(pVerifyExtent->Offset)) return s;
        if (ErrorNum s = w.u64(pVerifyExtent->Size)) return s;
        return w.u8(static_cast<uint8_t>(Algorithm));
      },
      [&] { std::memset(pChecksum, 0, sizeof *pChecksum); },
      [&](RecordReader& r, uint8_t, uint32_t) -> ErrorNum {
        uint32_t size = 0;
        if (ErrorNum s = r.u32(size)) return s;
        // The length has to match before the bytes are copied, as Checksum is filled with exactly
        // that many. Any other length would also put the Value that follows at the wrong place.
        if (size != OSCMN_VERIFY_CHECKSUM_SIZE)
          return r.fail(-9775, osclttrn::SourceLine::current(),
                        "CHECK_OS_VERIFY_CHECKSUM_RECORD_SIZE, OSCMN_VERIFY_CHECKSUM_SIZE=%u, number=%u",
                        OSCMN_VERIFY_CHECKSUM_SIZE, size);
        if (ErrorNum s = r.bytes(pChecksum->Checksum, OSCMN_VERIFY_CHECKSUM_SIZE)) return s;
        return r.u32(pChecksum->Value);
      },
      {});
  return x.finish(__LINE__);
}
