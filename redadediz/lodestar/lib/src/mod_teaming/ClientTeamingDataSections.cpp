// Section writes of a data session: the seek, the match with its manifest
// and hash lines, the store of the chunks the server lacks, and the flush.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mod_chunker/ClientChunker.h"
#include "mod_teaming/TeamDataSteps.h"

using namespace teamdata;

namespace {

// Sent with each section manifest. The match accepts a reply only if it comes back with this same
// number.
constexpr uint8_t kManifestDataVersion = 1;
// Sent with the chunk data of a store. That reply carries no version, so nothing is compared with
// it afterwards.
constexpr uint8_t kChunkDataVersion = 1;

// One line per chunk of the manifest: its offset in the object, its size and
// its SHA-1; and the chunk lines at EXTENDED DEBUG.
ErrorNum writeManifestLines(const DataOperation& op, ClientTeamingDataContextType* context, uint64_t sectionOffset,
                            const uint8_t* manifest, uint32_t chunks) {
  // The records are parsed for two readers, the debug log and the hash file. With both off the
  // function leaves at once, and the normal write path does not pay for the hex conversion.
  const bool extended = op.willLog(OSCLT_LOG_LEVEL_EXTENDED_DEBUG);
  if (!extended && !context->IsHashFileOpen) return OSCLT_ERR_SUCCESS;
  uint32_t offsetInSection = 0;
  for (uint32_t chunk = 0; chunk < chunks; ++chunk) {
    // Records have a fixed size and lie back to back: first the raw hash, then two bytes of chunk
    // size. The index is widened to size_t before the multiplication so that the byte offset is
    // not computed in 32 bits.
    const uint8_t* record = manifest + static_cast<size_t>(chunk) * OSCLTCHK_SERVER_SECTION_MANIFEST_RECORD_SIZE;
    // The size is stored high byte first, so the bytes 20 00 (hex) give 0x2000 = 8192. Two bytes
    // cap a chunk at 65535.
    const uint32_t size = (static_cast<uint32_t>(record[OSCLTCHK_HASH_SIZE]) << 8) | record[OSCLTCHK_HASH_SIZE + 1];
    // Two hex digits for each hash byte and one place for the terminating NUL, 41 characters for a
    // 20-byte SHA-1.
    char hash[2 * OSCLTCHK_HASH_SIZE + 1];
    rDbgPrv_GenerateString(hash, record, OSCLTCHK_HASH_SIZE);
    if (extended) {
      op.line(OSCLT_LOG_LEVEL_EXTENDED_DEBUG, "Chunk = %u, Hash = %s, Size = [%02x %02x = %u], TotalSize = %u", chunk,
              hash, record[OSCLTCHK_HASH_SIZE], record[OSCLTCHK_HASH_SIZE + 1], size, offsetInSection + size);
    }
    if (context->IsHashFileOpen) {
      // The longest line fits with room to spare: up to 20 characters of offset, 5 of size, 40 of
      // hash, two commas and the newline make 68. A longer hash or a further field needs this sum
      // done again, because the length returned by snprintf is used below as the number of bytes
      // to write.
      char text[100];
      // Offsets in the hash file count from the start of the object, not of the section. For a
      // section at 1048576 whose first two chunks are 8192 and 4096 bytes, the lines begin with
      // "1048576,8192," and "1056768,4096,".
      const int length = std::snprintf(text, sizeof text, "%ld,%d,%s\n",
                                       static_cast<long>(sectionOffset + offsetInSection), static_cast<int>(size), hash);
      // The negative length is tested first, so it never reaches the cast to size_t. The
      // terminating NUL is not part of the count and stays out of the file. A failure ends the
      // loop, and the lines of the earlier chunks remain in the file.
      if (length < 0 || write(context->HashFileFD, text, static_cast<size_t>(length)) != length) {
        const int error = errno;
        return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Failed to write the hash buffer. Error : %s (%d).",
                       std::strerror(error), error);
      }
    }
    // Advanced only after both outputs, since the file line needs the start of this chunk. The
    // debug line adds the size itself, because its total includes the chunk it describes.
    offsetInSection += size;
  }
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

// Opens the section write sequence by negotiating with the server: the caller passes the sizes and
// the overlap it would like, and the agreed values come back through the four output pointers.
// Those values come from the transport call unchanged; this function does not compare them with
// the requested ones.
ErrorNum osCltTeamData_ObjectSeekToWriteSections(
    ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials, uint64_t seekToWriteOffset,
    bool truncate, bool isForRawWrite, uint32_t requestedSectionSize, uint32_t requestedMaximumManifestDataSize,
    uint32_t requestedMaximumChunkDataSize, uint16_t requestedMaximumOverlappingSectionTransactions,
    uint32_t* pAgreedSectionSize, uint32_t* pAgreedMaximumManifestDataSize, uint32_t* pAgreedMaximumChunkDataSize,
    uint16_t* pAgreedMaximumOverlappingSectionTransactions) {
  // This test has to come before the DataOperation, which is built from the context. The other
  // null arguments are refused through the operation afterwards.
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_SEEK_TO_WRITE_SECTIONS, __func__, OSCLT_LOG_LEVEL_INFO);
  if (anyNull(pClientCredentials, pAgreedSectionSize, pAgreedMaximumManifestDataSize, pAgreedMaximumChunkDataSize,
              pAgreedMaximumOverlappingSectionTransactions)) {
    return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  }
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_DEBUG, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    if (op.willLog(OSCLT_LOG_LEVEL_INFO)) {
      op.line(OSCLT_LOG_LEVEL_INFO, "seekToWriteOffset: %lu", seekToWriteOffset);
      op.line(OSCLT_LOG_LEVEL_INFO, "truncate: %s", yesNo(truncate));
      op.line(OSCLT_LOG_LEVEL_INFO, "isForRawWrite: %s", yesNo(isForRawWrite));
      op.line(OSCLT_LOG_LEVEL_INFO, "requestedSectionSize: %u", requestedSectionSize);
      op.line(OSCLT_LOG_LEVEL_INFO, "requestedMaximumManifestDataSize: %u", requestedMaximumManifestDataSize);
      op.line(OSCLT_LOG_LEVEL_INFO, "requestedMaximumChunkDataSize: %u", requestedMaximumChunkDataSize);
      op.line(OSCLT_LOG_LEVEL_INFO, "requestedMaximumOverlappingSectionTransactions: %u",
              static_cast<unsigned>(requestedMaximumOverlappingSectionTransactions));
    }
    *pAgreedSectionSize = 0;
    *pAgreedMaximumManifestDataSize = 0;
    *pAgreedMaximumChunkDataSize = 0;
    *pAgreedMaximumOverlappingSectionTransactions = 0;
    // The four agreed values were set to zero just above, so a teamed session, which ends here,
    // reads zeros and not leftovers from an earlier seek. A call refused for a null argument
    // returns before that and leaves them untouched.
    if (context->TeamingMode) return teamedNotAvailable(op);
    ClientTransportDataContextType* transport = initialTransport(context);
    // The credentials are made for one particular transport, so the transport must be picked
    // first. The structure is a local of this body and is passed by address, for the length of the
    // call.
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    const ErrorNum status = osCltTrnData_ObjectSeekToWriteSections(
        transport, &credentials, seekToWriteOffset, truncate ? 1 : 0, isForRawWrite ? 1 : 0, requestedSectionSize,
        requestedMaximumManifestDataSize, requestedMaximumChunkDataSize,
        requestedMaximumOverlappingSectionTransactions, pAgreedSectionSize, pAgreedMaximumManifestDataSize,
        pAgreedMaximumChunkDataSize, pAgreedMaximumOverlappingSectionTransactions);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to seek to write sections.");
    // Reached only after success, so the agreed values in the log are those of a completed seek.
    if (op.willLog(OSCLT_LOG_LEVEL_INFO)) {
      op.line(OSCLT_LOG_LEVEL_INFO, "agreedSectionSize: %u", *pAgreedSectionSize);
      op.line(OSCLT_LOG_LEVEL_INFO, "agreedMaximumManifestDataSize: %u", *pAgreedMaximumManifestDataSize);
      op.line(OSCLT_LOG_LEVEL_INFO, "agreedMaximumChunkDataSize: %u", *pAgreedMaximumChunkDataSize);
      op.line(OSCLT_LOG_LEVEL_INFO, "agreedMaximumOverlappingSectionTransactions: %u",
              static_cast<unsigned>(*pAgreedMaximumOverlappingSectionTransactions));
    }
    return OSCLT_ERR_SUCCESS;
  });
}

// Asks the server which chunks of a section it lacks. The chunking context fills the manifest
// buffer, the server answers with the manifest of the unmatched chunks in that same buffer, and
// those chunks are then marked as new in the chunking context. ObjectStoreSection works on these
// marks, so it must follow with the same chunking context and with the unmatched count returned
// here.
ErrorNum osCltTeamData_ObjectMatchSection(ClientTeamingDataContextType* context,
                                          const CredentialsType* pClientCredentials,
                                          ClientChunkingContextType* pChunkingContext, uint8_t sectionTransactionId,
                                          uint64_t sectionOffsetBytes, uint32_t sectionSizeBytes,
                                          BufferType* pTransportManifestBuffer,
                                          PreviousOperationDetailsType* pPreviousOperationDetails,
                                          uint32_t* pNumSectionChunks, uint32_t* pNumUnmatchedChunks,
                                          LowBWWritePipelineStatisticsType* pStatistics) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_MATCH_SECTION, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (anyNull(pClientCredentials, pChunkingContext, pTransportManifestBuffer, pNumSectionChunks, pNumUnmatchedChunks,
              pStatistics)) {
    return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  }
  (void)pPreviousOperationDetails;  // read by the bid of a teamed session only
  return lockedOperation(op, [&] {
    if (op.willLog(OSCLT_LOG_LEVEL_DEBUG)) {
      op.dump(OSCLT_LOG_LEVEL_DEBUG, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
      op.line(OSCLT_LOG_LEVEL_DEBUG, "SectionTransactionId: %u", static_cast<unsigned>(sectionTransactionId));
      op.line(OSCLT_LOG_LEVEL_DEBUG, "sectionOffsetBytes: %lu", sectionOffsetBytes);
      op.line(OSCLT_LOG_LEVEL_DEBUG, "sectionSizeBytes: %u", sectionSizeBytes);
    }
    if (context->TeamingMode) return teamedNotAvailable(op);
    StepTimer populate;
    uint32_t bytesAdded = 0;
    // Yields two results used further down: the bytes really filled, which become the request
    // size, and the number of chunks, which bounds both the manifest lines and the server's
    // answer.
    ErrorNum status = osCltChk_PopulateServerSectionManifestBuffer(
        pChunkingContext, OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_MATCH, 1, OSCLTCHK_HASH_SIZE,
        pTransportManifestBuffer, &bytesAdded, pNumSectionChunks);
    // The time is added before the status is looked at, so a failed call enters the statistics
    // too. The other timed steps keep the same order.
    populate.addTo(pStatistics->TotalPopulateManifestBufferTime, &pStatistics->PopulateManifestBufferCallCount);
    if (status != OSCLT_ERR_SUCCESS) {
      // Failures of the chunking steps in this function are returned as an internal error, here
      // with the original number kept in the message. A failure of the transport exchange is
      // returned with its own status.
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Failed to populate the manifest buffer. Error : %d.", status);
    }
    op.line(OSCLT_LOG_LEVEL_DEBUG,
            "SectionTransactionId = %u, SectionOffsetBytes = %lu, SectionSizeBytesBytes = %u, sectionChunkCount = %u, bytesAdded=%u",
            static_cast<unsigned>(sectionTransactionId), sectionOffsetBytes, sectionSizeBytes, *pNumSectionChunks,
            bytesAdded);
    // Must run before the exchange: the reply is written over the same memory, and the hashes of
    // the full section would be gone. A failure to write the hash file therefore stops the match
    // before anything is sent.
    status = writeManifestLines(op, context, sectionOffsetBytes,
                                static_cast<const uint8_t*>(pTransportManifestBuffer->pBufferLocation),
                                *pNumSectionChunks);
    if (status != OSCLT_ERR_SUCCESS) return status;

    ClientTransportDataContextType* transport = initialTransport(context);
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    // Two descriptors share one block of memory. The request covers only the filled bytes, while
    // the one for the reply offers the whole buffer. With 2200 bytes filled in a buffer of 65536,
    // 2200 are described for sending and up to 65536 may come back.
    const BufferType manifest{bytesAdded, pTransportManifestBuffer->pBufferLocation};
    // The unmatched-chunk manifest of the reply replaces the section manifest.
    BufferType unmatched{pTransportManifestBuffer->BufferSize, pTransportManifestBuffer->pBufferLocation};
    uint8_t echoedId = 0;
    uint8_t version = 0;
    StepTimer exchange;
    // The full buffer size is also passed as a number, next to the reply descriptor that has the
    // same value. The echoed id, the version and the unmatched count are checked below before the
    // chunking context is touched.
    status = osCltTrnData_ObjectMatchSection(transport, &credentials, sectionTransactionId, sectionOffsetBytes,
                                             sectionSizeBytes, *pNumSectionChunks, kManifestDataVersion, &manifest,
                                             pTransportManifestBuffer->BufferSize, &echoedId, pNumUnmatchedChunks,
                                             &version, &unmatched);
    exchange.addTo(pStatistics->TotalMatchSectionManifestTime, &pStatistics->MatchSectionManifestCallCount);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to match section.");
    // The reply is parsed by MarkNewServerChunks as a manifest of the version that was sent, so
    // another version is rejected before its bytes are interpreted.
    if (version != kManifestDataVersion) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Passed manifest version %u to ObjectMatchSection but received version %u",
                     static_cast<unsigned>(kManifestDataVersion), static_cast<unsigned>(version));
    }
    // Ties the answer to its section. Without this test the reply to one transaction could mark
    // chunks in the chunking context of another.
    if (echoedId != sectionTransactionId) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Passed sectionTransactionId %u to ObjectMatchSection but received %u",
                     static_cast<unsigned>(sectionTransactionId), static_cast<unsigned>(echoedId));
    }
    // The server can lack at most what it was offered. With 64 chunks in the section, 64 unmatched
    // is valid (nothing known yet), 0 is valid (all known), and 65 is an error.
    if (*pNumUnmatchedChunks > *pNumSectionChunks) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Had %u chunks in ObjectMatchSection but received %u unmatched chunks",
                     *pNumSectionChunks, *pNumUnmatchedChunks);
    }
    // From here BufferSize is the length of the reply, no longer the capacity of the memory. A
    // caller that reuses the buffer for another match must set the capacity again, because the
    // next call takes this field as the room available.
    pTransportManifestBuffer->BufferSize = unmatched.BufferSize;
    StepTimer mark;
    // Carries the server's answer over into the chunking context. It reads the reply bytes in
    // place, so the transport buffer must still hold them at this point.
    status = osCltChk_MarkNewServerChunks(pChunkingContext, static_cast<const uint8_t*>(unmatched.pBufferLocation),
                                          unmatched.BufferSize, *pNumUnmatchedChunks, nullptr, nullptr);
    mark.addTo(pStatistics->TotalMarkNewChunksTime, &pStatistics->MarkNewChunksCallCount);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Failed to mark the new chunks.");
    op.line(OSCLT_LOG_LEVEL_DEBUG, "UnmatchedChunkManifestPayload Size (Bytes): %u", unmatched.BufferSize);
    op.line(OSCLT_LOG_LEVEL_DEBUG, "NumUnmatchedChunks: %u", *pNumUnmatchedChunks);
    return OSCLT_ERR_SUCCESS;
  });
}

// Sends the data of the chunks that the match marked as new. It settles the protocol version,
// compresses the chunks, packs them into the transport buffer and hands that to the initial
// member's transport. The caller passes in the chunk counts from the match, and the unmatched
// count is checked against what was really packed.
ErrorNum osCltTeamData_ObjectStoreSection(ClientTeamingDataContextType* context,
                                          const CredentialsType* pClientCredentials,
                                          ClientChunkingContextType* pChunkingContext, uint8_t sectionTransactionId,
                                          uint64_t sectionOffsetBytes, uint32_t sectionSizeBytes,
                                          uint32_t numSectionChunks, uint32_t numUnmatchedChunksInSection,
                                          BufferType* pTransportChunkDataBuffer, uint8_t* pNumberOfSectionsStored,
                                          uint8_t* pLastCompletedSectionTransactionId,
                                          LowBWWritePipelineStatisticsType* pStatistics) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  // The name given here is a literal and differs from the function's own name, whereas the other
  // operations pass __func__. Keep this in mind when searching for it.
  DataOperation op(context, OSCLT_TMD_API_STORE_SECTION, "osCltTeamData_StoreSection", OSCLT_LOG_LEVEL_DEBUG);
  if (anyNull(pClientCredentials, pChunkingContext, pTransportChunkDataBuffer, pNumberOfSectionsStored,
              pLastCompletedSectionTransactionId, pStatistics)) {
    return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  }
  return lockedOperation(op, [&] {
    if (op.willLog(OSCLT_LOG_LEVEL_DEBUG)) {
      op.dump(OSCLT_LOG_LEVEL_DEBUG, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
      op.line(OSCLT_LOG_LEVEL_DEBUG, "SectionTransactionId: %u", static_cast<unsigned>(sectionTransactionId));
      op.line(OSCLT_LOG_LEVEL_DEBUG, "sectionOffsetBytes: %lu", sectionOffsetBytes);
      op.line(OSCLT_LOG_LEVEL_DEBUG, "sectionSizeBytes: %u", sectionSizeBytes);
      op.line(OSCLT_LOG_LEVEL_DEBUG, "numSectionChunks: %u", numSectionChunks);
      op.line(OSCLT_LOG_LEVEL_DEBUG, "numUnmatchedChunksInSection: %u", numUnmatchedChunksInSection);
    }
    uint32_t version = 0;
    // Starts as an error so that a context without a single transport fails below instead of going
    // on with version 0.
    ErrorNum status = OSCLT_ERR_INTERNAL_ERROR;
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      if (!context->Transports[i]) continue;
      uint32_t memberVersion = 0;
      status = osCltTrnData_GetProtocolVersion(context->Transports[i], &memberVersion);
      if (status != OSCLT_ERR_SUCCESS) break;
      // Keeps the lowest version among the connected members, with 0 meaning that none has been
      // read yet. Members at 6, 4 and 5 give 6, then 4, then 4. The lowest decides because the
      // chunks are compressed once, in a form that each member must understand.
      version = version == 0 ? memberVersion : std::min(version, memberVersion);
    }
    // Covers both a member whose version could not be read, which broke off the loop, and a
    // context with no transports at all.
    if (status != OSCLT_ERR_SUCCESS) {
      return op.fail(status, "osCltTeamDataPrv_GetProtocolVersion returned error %d.", status);
    }
    // From version 5 the transport compresses whole frames; before, each chunk.
    StepTimer compress;
    // A thread count of zero in the session options counts as one thread.
    const uint32_t threads = context->pSessionOptions->ThreadCount ? context->pSessionOptions->ThreadCount : 1;
    // The last argument asks for compression chunk by chunk. With a lowest version of 4 it is
    // true; with 5 it is false, and the frames are left to the transport. The call is made in both
    // cases, so the compression statistics are updated either way.
    status = osCltChk_CompressNewChunks(pChunkingContext, static_cast<uint16_t>(threads), version <= 4);
    compress.addTo(pStatistics->TotalChunkCompressionTime, &pStatistics->CompressionCallCount);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to compress the new chunks. Error : %d.", status);
    // Comes after the compression, so the records are dumped in the state in which they are about
    // to be packed. Its failure ends the store.
    status = osCltChk_DumpChunkRecords(pChunkingContext);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "osCltChk_DumpChunkRecords returned error : %d.", status);
    // A teamed session leaves only here, after its chunks were compressed and dumped. The check
    // stands later than in the seek, the match and the flush, where it comes before any work on
    // the data.
    if (context->TeamingMode) return teamedNotAvailable(op);

    uint32_t bytesAdded = 0, chunksAdded = 0;
    StepTimer populate;
    // Packs the new chunks one after another into the transport buffer and reports how many bytes
    // and how many chunks went in.
    status = osCltChk_PopulateServerSectionChunkDataBuffer(pChunkingContext, pTransportChunkDataBuffer, &bytesAdded,
                                                           &chunksAdded, numUnmatchedChunksInSection, nullptr);
    populate.addTo(pStatistics->TotalPopulateChunkBufferTime, &pStatistics->PopulateChunkBufferCallCount);
    if (status != OSCLT_ERR_SUCCESS) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Failed to populate the chunk buffer. Error : %d.", status);
    }
    // The server is told the number of chunks in the payload, so count and content must agree. If
    // the match reported 12 and only 11 were packed, nothing is sent.
    if (chunksAdded != numUnmatchedChunksInSection) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                     "Inconsistency populating the chunk buffer, newChunkDataCount != unmatchedChunkCount, %u, %u.",
                     chunksAdded, numUnmatchedChunksInSection);
    }
    ClientTransportDataContextType* transport = initialTransport(context);
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    // Describes only the packed bytes, not the whole buffer, so stale data behind them is not part
    // of the payload. The caller's buffer descriptor is not changed by this step.
    const BufferType payload{bytesAdded, pTransportChunkDataBuffer->pBufferLocation};
    uint8_t echoedId = 0;
    StepTimer exchange;
    status = osCltTrnData_ObjectStoreSection(transport, &credentials, sectionTransactionId, sectionOffsetBytes,
                                             sectionSizeBytes, numSectionChunks, numUnmatchedChunksInSection,
                                             numUnmatchedChunksInSection, kChunkDataVersion, 1, &payload,
                                             pTransportChunkDataBuffer->BufferSize, &echoedId,
                                             pNumberOfSectionsStored, pLastCompletedSectionTransactionId);
    exchange.addTo(pStatistics->TotalStoreSectionTime, &pStatistics->StoreSectionCallCount);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to store section.");
    // The same test as in the match: an answer for another transaction is an error, even though
    // the exchange itself succeeded. The two section outputs have been handed to the transport by
    // then, so after a failure the caller should not rely on them.
    if (echoedId != sectionTransactionId) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Passed in sectionTransactionId %u but received %u.",
                     static_cast<unsigned>(sectionTransactionId), static_cast<unsigned>(echoedId));
    }
    op.line(OSCLT_LOG_LEVEL_DEBUG, "pNumberOfSectionsStored: %u", static_cast<unsigned>(*pNumberOfSectionsStored));
    op.line(OSCLT_LOG_LEVEL_DEBUG, "pLastCompletedSectionTransactionId: %u",
            static_cast<unsigned>(*pLastCompletedSectionTransactionId));
    return OSCLT_ERR_SUCCESS;
  });
}

// Flushes the object at the given write offset and returns its data size, the amount stored and
// the job statistics. With checkpointOnly or keepOutstandingTransactions the choice is passed on
// to the transport as 1 or 0; nothing here branches on them.
ErrorNum osCltTeamData_ObjectFlush(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                   uint64_t writeOffset, const ClientPipelineStatisticsType* pClientPipelineStatistics,
                                   bool checkpointOnly, bool keepOutstandingTransactions, uint64_t* pObjectDataSize,
                                   uint64_t* pObjectDataStored, JobStatisticsType* pJobStatistics) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_FLUSH, __func__, OSCLT_LOG_LEVEL_INFO);
  if (anyNull(pClientCredentials, pClientPipelineStatistics, pObjectDataSize, pObjectDataStored, pJobStatistics)) {
    return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  }
  *pObjectDataSize = 0;
  *pObjectDataStored = 0;
  // The outputs are cleared before the locked body starts, earlier than in the seek, so they are
  // zero on each error path after the null checks. The cast to void* states that a plain byte fill
  // is intended, which requires that the structure stays trivially copyable.
  std::memset(static_cast<void*>(pJobStatistics), 0, sizeof *pJobStatistics);
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_DEBUG, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    if (op.willLog(OSCLT_LOG_LEVEL_INFO)) {
      op.line(OSCLT_LOG_LEVEL_INFO, "writeOffset: %lu", writeOffset);
      op.line(OSCLT_LOG_LEVEL_INFO, "checkpointOnly: %s", yesNo(checkpointOnly));
      op.line(OSCLT_LOG_LEVEL_INFO, "keepOutstandingTransactions: %s", yesNo(keepOutstandingTransactions));
    }
    if (context->TeamingMode) return teamedNotAvailable(op);
    ClientTransportDataContextType* transport = initialTransport(context);
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    const ErrorNum status = osCltTrnData_ObjectFlush(transport, &credentials, writeOffset, pClientPipelineStatistics,
                                                     checkpointOnly ? 1 : 0, keepOutstandingTransactions ? 1 : 0,
                                                     pObjectDataSize, pObjectDataStored, pJobStatistics);
    // On failure the status of the transport is returned as it is, and the sizes are not logged.
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to flush object.");
    op.line(OSCLT_LOG_LEVEL_INFO, "pObjectDataSize: %lu", *pObjectDataSize);
    op.line(OSCLT_LOG_LEVEL_INFO, "pObjectDataStored: %lu", *pObjectDataStored);
    return OSCLT_ERR_SUCCESS;
  });
}
