// Section reads on a data session: the seek that agrees the section sizes,
// the manifest of one section and the data of chosen chunks of it.
#include "mod_transport/DataReplyFields.h"

namespace {

using oscltrndata::DataExchange;
using oscltrndata::DataExchangeSpec;
using oscltrndata::readDataSize;
using oscltrndata::readReservedByte;
using osclttrn::RecordReader;
using osclttrn::RecordWriter;

// Runs the three section read requests of a data session: agreeing sizes at an offset, fetching a
// section's manifest and fetching chunk data. Each function checks its pointers, logs its inputs,
// describes the exchange in a DataExchangeSpec and passes run callbacks that write the request,
// clear the outputs, read the reply fields and log them. The two fetches receive their data as a
// reply payload in the caller's buffer, whose BufferSize goes in as capacity and comes out as the
// byte count. Field order in the write and read callbacks is the wire format, so moving a line
// there changes the protocol.
constexpr uint8_t kSectionReadsVersion = 5;

}  // namespace

ErrorNum osCltTrnData_ObjectSeekToReadSections(
    ClientTransportDataContextType* context, const CredentialsSecureModeType* pClientCredentials,
    uint64_t seekToReadOffset, uint32_t isForRawRead, uint32_t requestedSectionSize,
    uint32_t requestedMaximumManifestDataSize, uint32_t requestedMaximumChunkDataSize,
    uint16_t requestedMaximumOverlappingSectionTransactions, uint32_t* pAgreedSectionSize,
    uint32_t* pAgreedMaximumManifestDataSize, uint32_t* pAgreedMaximumChunkDataSize,
    uint16_t* pAgreedMaximumOverlappingSectionTransactions) {
  // The exchange is constructed from the context, so a null one is turned away before there is an
  // exchange to record the failure in.
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_SEEK_TO_READ_SECTIONS, __func__, OSCLT_LOG_LEVEL_INFO);
  if (x.argumentsMissing({pClientCredentials, pAgreedSectionSize, pAgreedMaximumManifestDataSize,
                          pAgreedMaximumChunkDataSize, pAgreedMaximumOverlappingSectionTransactions},
                         __LINE__))
    return x.finish(__LINE__);
  x.entering(pClientCredentials);
  OSCLT_LOG_INFO(x.log(), "seekToReadOffset: %lu", static_cast<unsigned long>(seekToReadOffset));
  // Masked to the low byte because that is the part the request writer puts in the frame.
  OSCLT_LOG_INFO(x.log(), "isForRawRead: %s", oscltrndata::yesNo(isForRawRead & 0xFF));
  OSCLT_LOG_INFO(x.log(), "requestedSectionSize: %u", requestedSectionSize);
  OSCLT_LOG_INFO(x.log(), "requestedMaximumManifestDataSize: %u", requestedMaximumManifestDataSize);
  OSCLT_LOG_INFO(x.log(), "requestedMaximumChunkDataSize: %u", requestedMaximumChunkDataSize);
  OSCLT_LOG_INFO(x.log(), "requestedMaximumOverlappingSectionTransactions: %u",
                 unsigned{requestedMaximumOverlappingSectionTransactions});
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_SEEK_TO_READ_SECTIONS;
  spec.MinimumVersion = kSectionReadsVersion;
  // One bundle for the clear, read and log callbacks, so all three work on the same four outputs.
  // Its last member is the requested overlap maximum by value, which gives the reply reader the
  // request's figure alongside the agreed one.
  const oscltrndata::AgreedSectionSizes agreed{pAgreedSectionSize, pAgreedMaximumManifestDataSize,
                                                pAgreedMaximumChunkDataSize,
                                                pAgreedMaximumOverlappingSectionTransactions,
                                                requestedMaximumOverlappingSectionTransactions};
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        if (ErrorNum s = w.u64(seekToReadOffset)) return s;
        // Version 5 is the lowest this operation accepts and the only one whose request lacks
        // these two bytes: 8 + 4 + 4 + 4 + 2 = 22 bytes there, 24 from version 6 on. Lowering
        // kSectionReadsVersion would need this test changed too, since it compares with 5 exactly.
        if (v != 5) {
          // At version 5 the flag is logged above but has no place in the request.
          if (ErrorNum s = w.u8(static_cast<uint8_t>(isForRawRead))) return s;
          if (ErrorNum s = w.u8(0)) return s;
        }
        if (ErrorNum s = w.u32(requestedSectionSize)) return s;
        if (ErrorNum s = w.u32(requestedMaximumManifestDataSize)) return s;
        if (ErrorNum s = w.u32(requestedMaximumChunkDataSize)) return s;
        return w.u16(requestedMaximumOverlappingSectionTransactions);
      },
      [&] { oscltrndata::clearAgreedSectionSizes(agreed); },
      [&](RecordReader& r, uint8_t, uint32_t) { return oscltrndata::readAgreedSectionSizes(x.log(), r, agreed); },
      [&] { oscltrndata::logAgreedSectionSizes(x.log(), agreed); });
  return x.finish(__LINE__);
}

// Asks for the manifest of the section at the given offset and size. The manifest itself arrives
// as payload, while the reply fields describe it: the actual section size, the number of chunks,
// the data version and whether the data is partial.
ErrorNum osCltTrnData_ObjectGetSectionManifest(ClientTransportDataContextType* context,
                                               const CredentialsSecureModeType* pClientCredentials,
                                               uint8_t SectionTransactionId, uint64_t sectionOffsetBytes,
                                               uint32_t sectionSizeBytes, uint32_t alignSectionEndToChunkBoundary,
                                               uint8_t* pResponseSectionTransactionId, uint32_t* pActualSectionSize,
                                               uint32_t* pNumSectionChunks, uint8_t* pManifestDataVersion,
                                               uint8_t* pPartialData, BufferType* pSectionManifestPayload) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_GET_SECTION_MANIFEST, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (x.argumentsMissing({pClientCredentials, pResponseSectionTransactionId, pActualSectionSize, pNumSectionChunks,
                          pManifestDataVersion, pPartialData, pSectionManifestPayload},
                         __LINE__))
    return x.finish(__LINE__);
  // A buffer of capacity 0 passes without a location; one that claims capacity but has no location
  // ends the call before anything is logged or sent.
  if (!oscltrndata::receiveBufferUsable(x, *pSectionManifestPayload, __LINE__)) return x.finish(__LINE__);
  x.entering(pClientCredentials);
  OSCLT_LOG_DEBUG(x.log(), "SectionTransactionId: %u", unsigned{SectionTransactionId});
  OSCLT_LOG_DEBUG(x.log(), "sectionOffsetBytes: %lu", static_cast<unsigned long>(sectionOffsetBytes));
  OSCLT_LOG_DEBUG(x.log(), "sectionSizeBytes: %u", sectionSizeBytes);
  OSCLT_LOG_DEBUG(x.log(), "alignSectionEndToChunkBoundary: %s",
                  oscltrndata::yesNo(alignSectionEndToChunkBoundary & 0xFF));
  // A copy, because the clearing callback zeroes the caller's BufferSize while the exchange still
  // needs the real capacity. It is a local of this function, so it outlives the run that reads it
  // through spec.ReplyPayload.
  const BufferType destination = *pSectionManifestPayload;
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_GET_SECTION_MANIFEST;
  spec.MinimumVersion = kSectionReadsVersion;
  // The transaction id is given twice, here for the exchange and again as the first byte of the
  // request, and both must be the same value.
  spec.PayId = SectionTransactionId;
  spec.ReplyPayload = &destination;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t) -> ErrorNum {
        // The request is 1 + 1 + 8 + 4 + 1 + 1 = 16 bytes at every version. The two zero bytes
        // hold their places, and dropping the first would shift the offset and all that follows.
        if (ErrorNum s = w.u8(SectionTransactionId)) return s;
        if (ErrorNum s = w.u8(0)) return s;
        if (ErrorNum s = w.u64(sectionOffsetBytes)) return s;
        if (ErrorNum s = w.u32(sectionSizeBytes)) return s;
        if (ErrorNum s = w.u8(static_cast<uint8_t>(alignSectionEndToChunkBoundary))) return s;
        return w.u8(0);
      },
      [&] {
        *pResponseSectionTransactionId = 0;
        *pActualSectionSize = 0;
        *pNumSectionChunks = 0;
        *pManifestDataVersion = 0;
        *pPartialData = 0;
        // Only the size is reset; the location stays, so the caller keeps its pointer to the
        // memory.
        pSectionManifestPayload->BufferSize = 0;
      },
      [&](RecordReader& r, uint8_t, uint32_t payloadSize) -> ErrorNum {
        uint32_t size = 0;
        // The id from the reply is handed to the caller as received, which lets the caller match
        // it with the transaction it asked for.
        if (ErrorNum s = r.u8(*pResponseSectionTransactionId)) return s;
        if (ErrorNum s = readReservedByte(r)) return s;
        if (ErrorNum s = r.u32(*pActualSectionSize)) return s;
        if (ErrorNum s = r.u32(*pNumSectionChunks)) return s;
        if (ErrorNum s = r.u8(*pManifestDataVersion)) return s;
        if (ErrorNum s = r.boolean(*pPartialData)) return s;
        // The announced size has to equal the payload that arrived. If the field says 4000 and
        // 4096 bytes came, the call returns the frame layout error and BufferSize is not assigned
        // below.
        if (ErrorNum s = readDataSize(r, x.log(), payloadSize, size)) return s;
        pSectionManifestPayload->BufferSize = size;
        return OSCLT_ERR_SUCCESS;
      },
      [&] {
        OSCLT_LOG_DEBUG(x.log(), "ResponseSectionTransactionId: %u", unsigned{*pResponseSectionTransactionId});
        OSCLT_LOG_DEBUG(x.log(), "ActualSectionSize: %u", *pActualSectionSize);
        OSCLT_LOG_DEBUG(x.log(), "NumSectionChunks: %u", *pNumSectionChunks);
        OSCLT_LOG_DEBUG(x.log(), "manifestDataVersion: %u", unsigned{*pManifestDataVersion});
        OSCLT_LOG_DEBUG(x.log(), "partial data: %s", oscltrndata::yesNo(*pPartialData));
        OSCLT_LOG_DEBUG(x.log(), "SectionManifestPayload Size (Bytes): %u", pSectionManifestPayload->BufferSize);
      });
  return x.finish(__LINE__);
}

// Carries a payload both ways: the manifest of the unmatched chunks goes out, the chunk data comes
// back. The chunk count, manifest version and all-chunks flag are sent as given, without being
// checked against the manifest payload.
ErrorNum osCltTrnData_ObjectGetSectionChunks(ClientTransportDataContextType* context,
                                             const CredentialsSecureModeType* pClientCredentials,
                                             uint8_t SectionTransactionId, uint64_t sectionOffsetBytes,
                                             uint32_t sectionSizeBytes, uint32_t numUnmatchedChunks,
                                             uint8_t manifestDataVersion, uint32_t allChunksRequested,
                                             const BufferType* pUnmatchedChunkManifestPayload,
                                             uint32_t unmatchedChunkManifestContainingBufferSize,
                                             uint8_t* pResponseSectionTransactionId, uint32_t* pNumChunksReturned,
                                             uint8_t* pChunkDataVersion, BufferType* pSectionChunkDataPayload) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_GET_SECTION_CHUNKS, __func__, OSCLT_LOG_LEVEL_DEBUG);
  // The buffers are dereferenced by the capacity check and the log lines below, so the pointers
  // have to be checked first.
  if (x.argumentsMissing({pClientCredentials, pUnmatchedChunkManifestPayload, pResponseSectionTransactionId,
                          pNumChunksReturned, pChunkDataVersion, pSectionChunkDataPayload},
                         __LINE__))
    return x.finish(__LINE__);
  if (!oscltrndata::receiveBufferUsable(x, *pSectionChunkDataPayload, __LINE__)) return x.finish(__LINE__);
  x.entering(pClientCredentials);
  OSCLT_LOG_DEBUG(x.log(), "SectionTransactionId: %u", unsigned{SectionTransactionId});
  OSCLT_LOG_DEBUG(x.log(), "sectionOffsetBytes: %lu", static_cast<unsigned long>(sectionOffsetBytes));
  OSCLT_LOG_DEBUG(x.log(), "sectionSizeBytes: %u", sectionSizeBytes);
  OSCLT_LOG_DEBUG(x.log(), "numUnmatchedChunks: %u", numUnmatchedChunks);
  OSCLT_LOG_DEBUG(x.log(), "manifestDataVersion: %u", unsigned{manifestDataVersion});
  OSCLT_LOG_DEBUG(x.log(), "allChunksRequested: %s", oscltrndata::yesNo(allChunksRequested & 0xFF));
  OSCLT_LOG_DEBUG(x.log(), "UnmatchedChunkManifestPayload Size (Bytes): %u",
                  pUnmatchedChunkManifestPayload->BufferSize);
  OSCLT_LOG_DEBUG(x.log(), "unmatchedChunkManifestContainingBufferSize (Bytes): %u",
                  unmatchedChunkManifestContainingBufferSize);
  // Only the receiving buffer needs a copy. The outgoing manifest buffer is const here and no
  // callback changes its size, so the spec can point at it directly.
  const BufferType destination = *pSectionChunkDataPayload;
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_GET_SECTION_CHUNKS;
  spec.MinimumVersion = kSectionReadsVersion;
  spec.PayId = SectionTransactionId;
  // No payload is attached for an empty manifest, and the size field at the end of the request
  // then reads 0, which keeps the two consistent.
  spec.Payload = pUnmatchedChunkManifestPayload->BufferSize != 0 ? pUnmatchedChunkManifestPayload : nullptr;
  spec.PayloadContainingSize = unmatchedChunkManifestContainingBufferSize;
  spec.ReplyPayload = &destination;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        if (ErrorNum s = w.u8(SectionTransactionId)) return s;
        if (ErrorNum s = w.u8(0)) return s;
        if (ErrorNum s = w.u64(sectionOffsetBytes)) return s;
        if (ErrorNum s = w.u32(sectionSizeBytes)) return s;
        if (ErrorNum s = w.u32(numUnmatchedChunks)) return s;
        if (ErrorNum s = w.u8(manifestDataVersion)) return s;
        if (ErrorNum s = w.u8(static_cast<uint8_t>(allChunksRequested))) return s;
        // From version 12 the request has two more bytes, always 1 and 0, placed before the
        // payload size. That makes 26 bytes instead of 24 and moves the size field, so sending
        // them to an older version would garble it.
        if (v >= 12) {
          if (ErrorNum s = w.u8(1)) return s;
          if (ErrorNum s = w.u8(0)) return s;
        }
        // This must be the size of the payload given in the spec; both come from the same
        // BufferSize.
        return w.u32(pUnmatchedChunkManifestPayload->BufferSize);
      },
      [&] {
        *pResponseSectionTransactionId = 0;
        *pNumChunksReturned = 0;
        *pChunkDataVersion = 0;
        // From here the buffer counts as empty until the reply reader has accepted a data size.
        pSectionChunkDataPayload->BufferSize = 0;
      },
      [&](RecordReader& r, uint8_t, uint32_t payloadSize) -> ErrorNum {
        uint32_t size = 0;
        // Two reserved bytes are checked in this reply, one after the transaction id and one after
        // the chunk data version. A non-zero value in either ends the read, so the fields behind
        // it keep their cleared values.
        if (ErrorNum s = r.u8(*pResponseSectionTransactionId)) return s;
        if (ErrorNum s = readReservedByte(r)) return s;
        if (ErrorNum s = r.u32(*pNumChunksReturned)) return s;
        if (ErrorNum s = r.u8(*pChunkDataVersion)) return s;
        if (ErrorNum s = readReservedByte(r)) return s;
        if (ErrorNum s = readDataSize(r, x.log(), payloadSize, size)) return s;
        // Set last, once every field before it has been read and the size has matched the payload,
        // so a reply rejected on the way never gives the buffer a size.
        pSectionChunkDataPayload->BufferSize = size;
        return OSCLT_ERR_SUCCESS;
      },
      [&] {
        OSCLT_LOG_DEBUG(x.log(), "ResponseSectionTransactionId: %u", unsigned{*pResponseSectionTransactionId});
        OSCLT_LOG_DEBUG(x.log(), "NumChunksReturned: %u", *pNumChunksReturned);
        OSCLT_LOG_DEBUG(x.log(), "ChunkDataVersion: %u", unsigned{*pChunkDataVersion});
        OSCLT_LOG_DEBUG(x.log(), "SectionChunkDataPayload Size (Bytes): %u", pSectionChunkDataPayload->BufferSize);
      });
  return x.finish(__LINE__);
}
