// Byte operations on a data session: seeks to write and to read, and the
// writes and reads whose bytes travel as frame payloads.
#include "mod_lib/ClientDebug.h"
#include "mod_transport/DataExchange.h"

namespace {

using oscltrndata::DataExchange;
using oscltrndata::DataExchangeSpec;
using osclttrn::RecordReader;
using osclttrn::RecordWriter;

// Both seeks: the request fields given, the agreed buffer size back, which
// must be neither 0 nor above what was asked.
ErrorNum seekBytes(ClientTransportDataContextType* context, uint32_t slot, const char* function, uint8_t opcode,
                   const CredentialsSecureModeType* pClientCredentials, uint64_t offset, const uint32_t* truncate,
                   uint32_t requestedDataBufferSize, uint32_t* pAgreedDataBufferSize) {
  // Both seeks share this exchange; the slot, opcode and function name tell them apart. The
  // outcome collects in x, and finish returns it on each path out.
  DataExchange x(context, slot, function, OSCLT_LOG_LEVEL_INFO);
  if (x.argumentsMissing({pClientCredentials, pAgreedDataBufferSize}, __LINE__)) return x.finish(__LINE__);
  x.entering(pClientCredentials);
  // The truncate pointer doubles as the direction: non-null means a seek to write, null a seek to
  // read.
  OSCLT_LOG_INFO(x.log(), truncate ? "seekToWriteOffset: %lu" : "seekToReadOffset: %lu",
                 static_cast<unsigned long>(offset));
  // Masked to the low byte because only that byte is sent; the log then shows the value the server
  // gets.
  if (truncate) OSCLT_LOG_INFO(x.log(), "truncate: %s", oscltrndata::yesNo(*truncate & 0xFF));
  OSCLT_LOG_INFO(x.log(), "requestedDataBufferSize: %u", requestedDataBufferSize);
  DataExchangeSpec spec;
  spec.Opcode = opcode;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t) -> ErrorNum {
        if (ErrorNum s = w.u64(offset)) return s;
        // Only a write seek carries the flag and the zero byte after it. Its fields take 8 + 1 + 1
        // + 4 = 14 bytes, those of a read seek 8 + 4 = 12.
        if (truncate) {
          if (ErrorNum s = w.u8(static_cast<uint8_t>(*truncate))) return s;
          if (ErrorNum s = w.u8(0)) return s;
        }
        return w.u32(requestedDataBufferSize);
      },
      [&] { *pAgreedDataBufferSize = 0; },
      [&](RecordReader& r, uint8_t, uint32_t) -> ErrorNum {
        // Held in a local until checked, so a rejected size is never stored in the caller's
        // variable.
        uint32_t agreed = 0;
        if (ErrorNum s = r.u32(agreed)) return s;
        // With 65536 requested, a reply of 32768 passes, while 0 or 65537 ends the exchange with
        // an error.
        if (ErrorNum s = oscltrndata::checkAgreed(x.log(), "agreedDataBufferSize", agreed, requestedDataBufferSize))
          return s;
        *pAgreedDataBufferSize = agreed;
        return OSCLT_ERR_SUCCESS;
      },
      [&] { OSCLT_LOG_INFO(x.log(), "pAgreedDataBufferSize: %u", *pAgreedDataBufferSize); });
  return x.finish(__LINE__);
}

}  // namespace

ErrorNum osCltTrnData_ObjectSeekToWriteBytes(ClientTransportDataContextType* context,
                                             const CredentialsSecureModeType* pClientCredentials,
                                             uint64_t seekToWriteOffset, uint32_t truncate,
                                             uint32_t requestedDataBufferSize, uint32_t* pAgreedDataBufferSize) {
  // Tested before anything else because the exchange is built on the context; this return writes
  // no log line.
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  return seekBytes(context, OSCLTTRN_DATA_OP_SEEK_TO_WRITE_BYTES, __func__, OSCLTTRN_DATA_OPCODE_SEEK_TO_WRITE_BYTES,
                   pClientCredentials, seekToWriteOffset, &truncate, requestedDataBufferSize, pAgreedDataBufferSize);
}

ErrorNum osCltTrnData_ObjectSeekToReadBytes(ClientTransportDataContextType* context,
                                            const CredentialsSecureModeType* pClientCredentials,
                                            uint64_t seekToReadOffset, uint32_t requestedDataBufferSize,
                                            uint32_t* pAgreedDataBufferSize) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  // The null pointer leaves the truncate flag out of the request.
  return seekBytes(context, OSCLTTRN_DATA_OP_SEEK_TO_READ_BYTES, __func__, OSCLTTRN_DATA_OPCODE_SEEK_TO_READ_BYTES,
                   pClientCredentials, seekToReadOffset, nullptr, requestedDataBufferSize, pAgreedDataBufferSize);
}

// Sends one payload at the given offset. The request fields carry the offset and byte count, and
// the bytes themselves follow as the frame's payload.
ErrorNum osCltTrnData_ObjectWriteBytes(ClientTransportDataContextType* context,
                                       const CredentialsSecureModeType* pClientCredentials, uint64_t offsetBytes,
                                       const BufferType* pDataPayload, uint32_t containingBufferSize) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_WRITE_BYTES, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (x.argumentsMissing({pClientCredentials, pDataPayload}, __LINE__)) return x.finish(__LINE__);
  // A null location is accepted only for an empty payload.
  if (pDataPayload->BufferSize != 0 && !pDataPayload->pBufferLocation) {
    x.fail(OSCLT_ERR_INTERNAL_ERROR, __LINE__);
    return x.finish(__LINE__);
  }
  x.entering(pClientCredentials);
  OSCLT_LOG_DEBUG(x.log(), "offsetBytes: %lu", static_cast<unsigned long>(offsetBytes));
  OSCLT_LOG_DEBUG(x.log(), "pDataPayload Size (Bytes): %u", pDataPayload->BufferSize);
  OSCLT_LOG_DEBUG(x.log(), "containingBufferSize (Bytes): %u", containingBufferSize);
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_WRITE_BYTES;
  // An empty write attaches no payload at all, yet the request below still states a size of 0.
  spec.Payload = pDataPayload->BufferSize != 0 ? pDataPayload : nullptr;
  spec.PayloadContainingSize = containingBufferSize;
  // The three null callbacks mean that there are no outputs to clear, no reply fields to read and
  // no results to log.
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t) -> ErrorNum {
        if (ErrorNum s = w.u64(offsetBytes)) return s;
        return w.u32(pDataPayload->BufferSize);
      },
      nullptr, nullptr, nullptr);
  return x.finish(__LINE__);
}

// BufferSize in pDataPayload works both ways: on entry the number of bytes wanted, after success
// the number received. The buffer's capacity is given separately by containingBufferSize.
ErrorNum osCltTrnData_ObjectReadBytes(ClientTransportDataContextType* context,
                                      const CredentialsSecureModeType* pClientCredentials, uint64_t offsetBytes,
                                      uint8_t* pPartialData, BufferType* pDataPayload, uint32_t containingBufferSize) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_READ_BYTES, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (x.argumentsMissing({pClientCredentials, pPartialData, pDataPayload}, __LINE__)) return x.finish(__LINE__);
  // Capacity decides here, not the size wanted: a buffer that claims room must have a location.
  if (containingBufferSize != 0 && !pDataPayload->pBufferLocation) {
    x.fail(OSCLT_ERR_INTERNAL_ERROR, __LINE__);
    return x.finish(__LINE__);
  }
  x.entering(pClientCredentials);
  // Saved before the exchange because the clearing callback sets BufferSize to 0; the request must
  // still carry the caller's number.
  const uint32_t wanted = pDataPayload->BufferSize;
  OSCLT_LOG_DEBUG(x.log(), "offsetBytes: %lu", static_cast<unsigned long>(offsetBytes));
  OSCLT_LOG_DEBUG(x.log(), "pDataPayload Size (Bytes): %u", wanted);
  OSCLT_LOG_DEBUG(x.log(), "containingBufferSize (Bytes): %u", containingBufferSize);
  // The receiving side is bounded by the capacity and not by the bytes wanted. It is a local that
  // the exchange points to, so it must outlive run.
  const BufferType destination{containingBufferSize, pDataPayload->pBufferLocation};
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_READ_BYTES;
  spec.ReplyPayload = &destination;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t) -> ErrorNum {
        if (ErrorNum s = w.u64(offsetBytes)) return s;
        return w.u32(wanted);
      },
      [&] {
        *pPartialData = 0;
        pDataPayload->BufferSize = 0;
      },
      [&](RecordReader& r, uint8_t, uint32_t payloadSize) -> ErrorNum {
        uint8_t partial = 0;
        uint32_t size = 0;
        // The reply holds the partial flag and then the size, with no reserved byte between them,
        // unlike the parent read in DataClones.cpp.
        if (ErrorNum s = r.boolean(partial)) return s;
        *pPartialData = partial;
        if (ErrorNum s = r.u32(size)) return s;
        // The size announced must be what arrived: a caller trusts it as the
        // count of valid bytes in its buffer.
        if (size != payloadSize) {
          // The comparison is with the payload that arrived, not with the bytes wanted: asking for
          // 4096 and getting 1000 announced and 1000 delivered is accepted, while 1000 announced
          // with 900 delivered is an error.
          OSCLT_LOG_ERROR(x.log(), "CHECK_PAYLOAD_DATA_SIZE dataSize=%u, payloadSize=%u", size, payloadSize);
          return OSCLT_TRN_ERR_FRAME_LAYOUT;
        }
        // Set only once the sizes agree.
        pDataPayload->BufferSize = size;
        return OSCLT_ERR_SUCCESS;
      },
      [&] {
        OSCLT_LOG_DEBUG(x.log(), "partial data: %s", oscltrndata::yesNo(*pPartialData));
        OSCLT_LOG_DEBUG(x.log(), "pDataPayload Size (Bytes): %u", pDataPayload->BufferSize);
      });
  return x.finish(__LINE__);
}
