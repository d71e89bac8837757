// Section writes on a data session: the seek that agrees the section sizes,
// the match of a section's manifest and the store of the chunks it lacks.
#include "mod_lib/ClientDebug.h"
#include "mod_transport/DataExchange.h"

namespace {

using oscltrndata::DataExchange;
using oscltrndata::DataExchangeSpec;
using osclttrn::RecordReader;
using osclttrn::RecordWriter;

// Takes one byte from the reply and accepts it if it is zero. A failed read returns the reader's
// own status; a nonzero byte, say 1, fails through r with -9402 and its value goes into the
// message. The match and store readers call it after the transaction id, and the match reader
// again after the manifest version, which keeps the cursor in step with the record.
ErrorNum readReserved(RecordReader& r) {
  uint8_t reserved = 0;
  if (ErrorNum s = r.u8(reserved)) return s;
  if (reserved != 0)
    return r.fail(-9402, osclttrn::SourceLine::current(), "CHECK_RESERVED number=%u", unsigned{reserved});
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

// Sends a write offset, two flags and four requested limits, and takes the agreed limits back
// through the four output pointers. The framing, clearing, reading and logging steps are handed to
// run as callbacks. They capture by reference, so they must not outlive this call. The return
// value of run is dropped here because the caller's status comes from finish.
ErrorNum osCltTrnData_ObjectSeekToWriteSections(
    ClientTransportDataContextType* context, const CredentialsSecureModeType* pClientCredentials,
    uint64_t seekToWriteOffset, uint32_t truncate, uint32_t isForRawWrite, uint32_t requestedSectionSize,
    uint32_t requestedMaximumManifestDataSize, uint32_t requestedMaximumChunkDataSize,
    uint16_t requestedMaximumOverlappingSectionTransactions, uint32_t* pAgreedSectionSize,
    uint32_t* pAgreedMaximumManifestDataSize, uint32_t* pAgreedMaximumChunkDataSize,
    uint16_t* pAgreedMaximumOverlappingSectionTransactions) {
  // The exchange is built on the context, so a null one has to leave before x exists. The later
  // exits in this function go through x.finish instead.
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_SEEK_TO_WRITE_SECTIONS, __func__, OSCLT_LOG_LEVEL_INFO);
  if (x.argumentsMissing({pClientCredentials, pAgreedSectionSize, pAgreedMaximumManifestDataSize,
                          pAgreedMaximumChunkDataSize, pAgreedMaximumOverlappingSectionTransactions},
                         __LINE__))
    return x.finish(__LINE__);
  x.entering(pClientCredentials);
  OSCLT_LOG_INFO(x.log(), "seekToWriteOffset: %lu", static_cast<unsigned long>(seekToWriteOffset));
  // The flag is 32 bits wide here but one byte in the request, so the log masks it to the byte
  // that is sent. A value of 0x100 is therefore logged as zero, and framed as zero too.
  OSCLT_LOG_INFO(x.log(), "truncate: %s", oscltrndata::yesNo(truncate & 0xFF));
  OSCLT_LOG_INFO(x.log(), "isForRawWrite: %s", oscltrndata::yesNo(isForRawWrite & 0xFF));
  OSCLT_LOG_INFO(x.log(), "requestedSectionSize: %u", requestedSectionSize);
  OSCLT_LOG_INFO(x.log(), "requestedMaximumManifestDataSize: %u", requestedMaximumManifestDataSize);
  OSCLT_LOG_INFO(x.log(), "requestedMaximumChunkDataSize: %u", requestedMaximumChunkDataSize);
  OSCLT_LOG_INFO(x.log(), "requestedMaximumOverlappingSectionTransactions: %u",
                 unsigned{requestedMaximumOverlappingSectionTransactions});
  // Raw writes need version 5; the seek itself exists from 4.
  if (x.version() <= 4 && (isForRawWrite & 0xFF) && context->State == OSCLTTRN_DATA_STATE_READY &&
      context->SocketFD != -1) {
    // Refuses the raw write before a request is framed. The state and socket tests in the
    // condition limit this answer to a session that is ready and has a socket; otherwise the call
    // goes on to run. On version 4 a flag of 1 ends here, while a flag of 0 carries on with the
    // ordinary seek.
    x.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, __LINE__);
    return x.finish(__LINE__);
  }
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_SEEK_TO_WRITE_SECTIONS;
  // Bundles the output pointers so that the clearing, reading and logging callbacks share one set.
  // The last member is different: it is the requested overlap count by value, not a place to write
  // to. The order must follow the member order of the struct, as the initialiser is positional.
  const oscltrndata::AgreedSectionSizes agreed{pAgreedSectionSize, pAgreedMaximumManifestDataSize,
                                                pAgreedMaximumChunkDataSize,
                                                pAgreedMaximumOverlappingSectionTransactions,
                                                requestedMaximumOverlappingSectionTransactions};
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        if (ErrorNum s = w.u64(seekToWriteOffset)) return s;
        if (ErrorNum s = w.u8(static_cast<uint8_t>(truncate))) return s;
        // The byte is present in both layouts, so the fields after it keep their positions. With v
        // at 4 it is forced to 0 whatever the caller asked for; with v at 5 it carries the low
        // byte of the flag.
        if (ErrorNum s = w.u8(v <= 4 ? 0 : static_cast<uint8_t>(isForRawWrite))) return s;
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

// Sends the manifest of one section and gets back a manifest of the unmatched chunks, with their
// number. The request manifest travels as payload beside the fixed fields, and the reply manifest
// lands in the caller's buffer. On input the BufferSize of pUnmatchedChunkManifestPayload
// describes that buffer; on success it holds the size of the data received.
ErrorNum osCltTrnData_ObjectMatchSection(ClientTransportDataContextType* context,
                                         const CredentialsSecureModeType* pClientCredentials,
                                         uint8_t SectionTransactionId, uint64_t sectionOffsetBytes,
                                         uint32_t sectionSizeBytes, uint32_t numSectionChunks,
                                         uint8_t manifestDataVersion, const BufferType* pSectionManifestPayload,
                                         uint32_t sectionManifestContainingBufferSize,
                                         uint8_t* pResponseSectionTransactionId, uint32_t* pNumUnmatchedChunks,
                                         uint8_t* pResponseManifestDataVersion,
                                         BufferType* pUnmatchedChunkManifestPayload) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  // The operation name is spelled out here and lacks the word Object, where the seek passes
  // __func__. Text built from this argument will not match a search for the function's full name.
  DataExchange x(context, OSCLTTRN_DATA_OP_MATCH_SECTION, "osCltTrnData_MatchSection", OSCLT_LOG_LEVEL_DEBUG);
  // This must come before the log lines and the copy below, since both dereference the payload
  // pointers.
  if (x.argumentsMissing({pClientCredentials, pSectionManifestPayload, pResponseSectionTransactionId,
                          pNumUnmatchedChunks, pResponseManifestDataVersion, pUnmatchedChunkManifestPayload},
                         __LINE__))
    return x.finish(__LINE__);
  x.entering(pClientCredentials);
  OSCLT_LOG_DEBUG(x.log(), "SectionTransactionId: %u", unsigned{SectionTransactionId});
  OSCLT_LOG_DEBUG(x.log(), "sectionOffsetBytes: %lu", static_cast<unsigned long>(sectionOffsetBytes));
  OSCLT_LOG_DEBUG(x.log(), "sectionSizeBytes: %u", sectionSizeBytes);
  OSCLT_LOG_DEBUG(x.log(), "numSectionChunks: %u", numSectionChunks);
  OSCLT_LOG_DEBUG(x.log(), "manifestDataVersion: %u", unsigned{manifestDataVersion});
  OSCLT_LOG_DEBUG(x.log(), "sectionManifestPayload Size (Bytes): %u", pSectionManifestPayload->BufferSize);
  OSCLT_LOG_DEBUG(x.log(), "sectionManifestContainingBufferSize (Bytes): %u", sectionManifestContainingBufferSize);
  // The clearing callback sets the caller's BufferSize to 0, so the descriptor is copied first and
  // the copy is what the spec points to. If the caller passes 4096, destination still says 4096
  // after the clear, and a reply of 512 bytes then sets the caller's field to 512. The copy must
  // stay alive until run returns.
  const BufferType destination = *pUnmatchedChunkManifestPayload;
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_MATCH_SECTION;
  spec.PayId = SectionTransactionId;
  // An empty manifest is passed as no payload at all, while the request record still states its
  // size as 0.
  spec.Payload = pSectionManifestPayload->BufferSize != 0 ? pSectionManifestPayload : nullptr;
  spec.PayloadContainingSize = sectionManifestContainingBufferSize;
  spec.ReplyPayload = &destination;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t) -> ErrorNum {
        // The order of these calls is the layout of the request, so it cannot change without the
        // peer changing too. The field widths add up to 24 bytes: 1, 1, 8, 4, 4, 1, 1 and 4. The
        // two literal zeros follow the transaction id and the manifest version.
        if (ErrorNum s = w.u8(SectionTransactionId)) return s;
        if (ErrorNum s = w.u8(0)) return s;
        if (ErrorNum s = w.u64(sectionOffsetBytes)) return s;
        if (ErrorNum s = w.u32(sectionSizeBytes)) return s;
        if (ErrorNum s = w.u32(numSectionChunks)) return s;
        if (ErrorNum s = w.u8(manifestDataVersion)) return s;
        if (ErrorNum s = w.u8(0)) return s;
        return w.u32(pSectionManifestPayload->BufferSize);
      },
      [&] {
        *pResponseSectionTransactionId = 0;
        *pNumUnmatchedChunks = 0;
        *pResponseManifestDataVersion = 0;
        pUnmatchedChunkManifestPayload->BufferSize = 0;
      },
      [&](RecordReader& r, uint8_t, uint32_t payloadSize) -> ErrorNum {
        uint32_t size = 0;
        if (ErrorNum s = r.u8(*pResponseSectionTransactionId)) return s;
        if (ErrorNum s = readReserved(r)) return s;
        if (ErrorNum s = r.u32(*pNumUnmatchedChunks)) return s;
        if (ErrorNum s = r.u8(*pResponseManifestDataVersion)) return s;
        if (ErrorNum s = readReserved(r)) return s;
        if (ErrorNum s = r.u32(size)) return s;
        // The reply gives the manifest size in its record, and run passes the payload size
        // separately; the two must agree. With 512 in the record and 256 received, the reader
        // returns a layout error and does not set the caller's BufferSize.
        if (size != payloadSize) {
          OSCLT_LOG_ERROR(x.log(), "CHECK_PAYLOAD_DATA_SIZE dataSize=%u, payloadSize=%u", size, payloadSize);
          return OSCLT_TRN_ERR_FRAME_LAYOUT;
        }
        pUnmatchedChunkManifestPayload->BufferSize = size;
        return OSCLT_ERR_SUCCESS;
      },
      [&] {
        OSCLT_LOG_DEBUG(x.log(), "ResponseSectionTransactionId: %u", unsigned{*pResponseSectionTransactionId});
        OSCLT_LOG_DEBUG(x.log(), "NumUnmatchedChunks: %u", *pNumUnmatchedChunks);
        OSCLT_LOG_DEBUG(x.log(), "UnmatchedChunkManifestPayload Size (Bytes): %u",
                        pUnmatchedChunkManifestPayload->BufferSize);
      });
  return x.finish(__LINE__);
}

// Sends chunk data for one section and reads back a short record: the transaction id, the number
// of sections stored and the last completed transaction id. No ReplyPayload is set because the
// answer has no data part that this function takes. The two unmatched chunk counts and the payload
// size go out as given, so the caller must keep them consistent.
ErrorNum osCltTrnData_ObjectStoreSection(ClientTransportDataContextType* context,
                                         const CredentialsSecureModeType* pClientCredentials,
                                         uint8_t SectionTransactionId, uint64_t sectionOffsetBytes,
                                         uint32_t sectionSizeBytes, uint32_t numSectionChunks,
                                         uint32_t numUnmatchedChunksInSection, uint32_t numUnmatchedChunksInPayload,
                                         uint8_t chunkDataVersion, uint32_t allChunksProvided,
                                         const BufferType* pUnmatchedChunkDataPayload,
                                         uint32_t unmatchedChunkDataContainingBufferSize,
                                         uint8_t* pResponseSectionTransactionId, uint8_t* pNumberOfSectionsStored,
                                         uint8_t* pLastCompletedSectionTransactionId) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_STORE_SECTION, "osCltTrnData_StoreSection", OSCLT_LOG_LEVEL_DEBUG);
  if (x.argumentsMissing({pClientCredentials, pUnmatchedChunkDataPayload, pResponseSectionTransactionId,
                          pNumberOfSectionsStored, pLastCompletedSectionTransactionId},
                         __LINE__))
    return x.finish(__LINE__);
  x.entering(pClientCredentials);
  OSCLT_LOG_DEBUG(x.log(), "SectionTransactionId: %u", unsigned{SectionTransactionId});
  OSCLT_LOG_DEBUG(x.log(), "sectionOffsetBytes: %lu", static_cast<unsigned long>(sectionOffsetBytes));
  OSCLT_LOG_DEBUG(x.log(), "sectionSizeBytes: %u", sectionSizeBytes);
  OSCLT_LOG_DEBUG(x.log(), "numSectionChunks: %u", numSectionChunks);
  OSCLT_LOG_DEBUG(x.log(), "numUnmatchedChunksInSection: %u", numUnmatchedChunksInSection);
  OSCLT_LOG_DEBUG(x.log(), "numUnmatchedChunksInPayload: %u", numUnmatchedChunksInPayload);
  OSCLT_LOG_DEBUG(x.log(), "chunkDataVersion: %u", unsigned{chunkDataVersion});
  OSCLT_LOG_DEBUG(x.log(), "allChunksProvided: %s", oscltrndata::yesNo(allChunksProvided & 0xFF));
  OSCLT_LOG_DEBUG(x.log(), "unmatchedChunkDataPayload Size (Bytes): %u", pUnmatchedChunkDataPayload->BufferSize);
  OSCLT_LOG_DEBUG(x.log(), "unmatchedChunkDataContainingBufferSize(Bytes): %u",
                  unmatchedChunkDataContainingBufferSize);
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_STORE_SECTION;
  spec.PayId = SectionTransactionId;
  // As in the match, a zero size means no payload pointer, yet the record still carries the 0.
  spec.Payload = pUnmatchedChunkDataPayload->BufferSize != 0 ? pUnmatchedChunkDataPayload : nullptr;
  spec.PayloadContainingSize = unmatchedChunkDataContainingBufferSize;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t) -> ErrorNum {
        if (ErrorNum s = w.u8(SectionTransactionId)) return s;
        if (ErrorNum s = w.u8(0)) return s;
        if (ErrorNum s = w.u64(sectionOffsetBytes)) return s;
        if (ErrorNum s = w.u32(sectionSizeBytes)) return s;
        if (ErrorNum s = w.u32(numSectionChunks)) return s;
        if (ErrorNum s = w.u32(numUnmatchedChunksInSection)) return s;
        if (ErrorNum s = w.u32(numUnmatchedChunksInPayload)) return s;
        if (ErrorNum s = w.u8(chunkDataVersion)) return s;
        // Just the low byte is sent, which is the same byte that the log line above shows after
        // its mask.
        if (ErrorNum s = w.u8(static_cast<uint8_t>(allChunksProvided))) return s;
        return w.u32(pUnmatchedChunkDataPayload->BufferSize);
      },
      [&] {
        *pResponseSectionTransactionId = 0;
        *pNumberOfSectionsStored = 0;
        *pLastCompletedSectionTransactionId = 0;
      },
      [&](RecordReader& r, uint8_t, uint32_t) -> ErrorNum {
        // The id from the reply is handed back without being compared to the one sent, so pairing
        // replies with requests is left to the caller. The record is four single bytes, the second
        // of them reserved.
        if (ErrorNum s = r.u8(*pResponseSectionTransactionId)) return s;
        if (ErrorNum s = readReserved(r)) return s;
        if (ErrorNum s = r.u8(*pNumberOfSectionsStored)) return s;
        return r.u8(*pLastCompletedSectionTransactionId);
      },
      [&] {
        OSCLT_LOG_DEBUG(x.log(), "pNumberOfSectionsStored: %u", unsigned{*pNumberOfSectionsStored});
        OSCLT_LOG_DEBUG(x.log(), "pLastCompletedSectionTransactionId: %u",
                        unsigned{*pLastCompletedSectionTransactionId});
      });
  return x.finish(__LINE__);
}
