// The frame of a section write: the seek that agrees the sizes (on the team:
// the agreement of every member, the per-member work areas and a fresh bid
// session) and the flush that ends it (on the team: one size, the members'
// stored bytes summed and their job statistics merged).
#include <bit>
#include <cstdlib>
#include <cstring>

#include "mod_teaming/ClientTeamMerge.h"
#include "mod_teaming/TeamDataMembersPrivate.h"
#include "mod_teaming/TeamDataSectionsPrivate.h"
#include "mod_teaming/TeamDataSteps.h"

using namespace teamdata;

namespace {

// A buffer of exactly `size` bytes: kept when it has that size already.
bool sizeBuffer(BufferType& buffer, uint32_t size, bool zeroed) {
  // A buffer that already has the right size keeps its old contents, so `zeroed` holds only for
  // memory allocated by this call.
  if (buffer.pBufferLocation && buffer.BufferSize == size) return true;
  // Released with std::free, so whatever is stored in these buffers must come from the malloc
  // family. Freeing null is harmless, which covers the first use.
  std::free(buffer.pBufferLocation);
  // Cleared before the new allocation, so a failure below leaves a null pointer and size 0 rather
  // than a pointer to freed memory.
  buffer = {};
  // A size of 0 still allocates one byte, because malloc(0) may return null and that would look
  // like a failure. The recorded size stays 0, so a later request for 0 keeps the buffer.
  void* memory = zeroed ? std::calloc(size ? size : 1, 1) : std::malloc(size ? size : 1);
  if (!memory) return false;
  buffer = {size, memory};
  return true;
}

// Runs a seek on the team in a fixed order: the refusals that need no member, the manifest buffers
// at the requested size, the fan-out and match, and only then the work areas and bid session,
// which depend on the agreed sizes. An error part way through does not undo earlier steps; buffers
// already resized stay in the context and are reused or replaced by the next seek.
ErrorNum teamedSeek(DataOperation& op, ClientTeamingDataContextType* context, const CredentialsType* credentials,
                    const SeekToWriteSectionsRecord& asked, AgreedSizes& agreed) {
  if (context->DegradedMode) {
    op.line(OSCLT_LOG_LEVEL_ERROR, "Some of the members are offline at the moment.");
    return op.fail(OSCLT_CLTERR_OPERATION_NOT_SUPPORTED_IN_TEAMING_DEGRADED_MODE,
                   "CreationTeamMemberBitMask : %lx OnlineTeamMemberBitMask : %lx.",
                   context->CreationTeamMemberBitMask, context->OnlineTeamMemberBitMask);
  }
  const TeamMemberBitMask restriction = context->TeamingPolicy.RoutingProperties.RestrictToTeamMemberBitMask;
  // A restriction mask of 0 means no restriction, so it is swapped for all ones before the AND.
  // With members 0, 1 and 2 online (0b111) and a restriction of 0b011, two members are available;
  // with a restriction of 0, three are.
  const unsigned available =
      static_cast<unsigned>(std::popcount(context->OnlineTeamMemberBitMask & (restriction ? restriction : ~0ull)));
  // DataSegmentDuplication counts the extra copies, hence the +1. With two members available, a
  // duplication of 1 needs 2 and passes, while a duplication of 2 needs 3 and is refused before
  // anything is allocated or sent.
  if (context->DataSegmentDuplication + 1 > available) {
    op.line(OSCLT_LOG_LEVEL_ERROR, "Not enough members to satisfy objects redundancy requirements.");
    return op.fail(OSCLT_CLTERR_INSUFFICIENT_REDUNDANCY, "numTeamMembers %u < SegmentDuplication+1 %lu", available,
                   context->DataSegmentDuplication + 1);
  }
  // This one mask selects the members for the buffers, the records, the fan-out and the match
  // below. They must all use the same one, since records are found by member index.
  const TeamMemberBitMask members = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  // The buffers hold what was asked for: a member that agrees a larger
  // manifest is caught at the match.
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    if (!sizeBuffer(context->ManifestBuffers[i], asked.manifestDataSize, true)) {
      return op.fail(OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.", asked.manifestDataSize);
    }
  }
  // The records are indexed by member number, not packed, so slots of members outside the mask are
  // left alone in every loop.
  std::unique_ptr<SeekToWriteSectionsRecord[]> records =
      memberRecords<SeekToWriteSectionsRecord>(context, credentials, members);
  if (!records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    SeekToWriteSectionsRecord& r = records[i];
    // Each member is asked for exactly the same thing; the match after the fan-out relies on that
    // to compare the answers.
    r.offset = asked.offset;
    r.truncate = asked.truncate;
    r.isForRaw = asked.isForRaw;
    r.sectionSize = asked.sectionSize;
    r.manifestDataSize = asked.manifestDataSize;
    r.chunkDataSize = asked.chunkDataSize;
    r.overlapping = asked.overlapping;
  }
  ErrorNum status = fanOut(context, osCltTeamDataPrv_ObjectSeekToWriteSectionsThread, records.get(), members);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  // The answers are read back from the same records. The status is returned as it stands because
  // checkAgreement is handed `op` itself.
  if ((status = checkAgreement(op, records.get(), members, agreed)) != OSCLT_ERR_SUCCESS) return status;

  // From here on the agreed values count, not the requested ones, so this cannot move above the
  // match.
  context->MaximumSectionChunks = osCltData_GetMaximumSectionChunks(agreed.chunkData, agreed.manifest);
  context->MaximumOverlappingSectionTransactions = agreed.overlapping;
  const uint64_t copies = context->DataSegmentDuplication + 1;
  // One flag byte for each chunk of each copy: 100 chunks with a duplication of 1 give 100 * 2 =
  // 200 bytes. The first factor is widened so that the product is computed in 64 bits.
  const uint64_t flagBytes = uint64_t{context->MaximumSectionChunks} * copies;
  for (uint32_t t = 0; t < context->MaximumOverlappingSectionTransactions; ++t) {
    // Replaced on every seek, even at an unchanged size, so that all flags start at zero. If
    // calloc fails, the slot holds null and not the freed pointer.
    std::free(context->UnmatchedChunkFlagArrays[t]);
    context->UnmatchedChunkFlagArrays[t] = static_cast<uint8_t*>(std::calloc(flagBytes ? flagBytes : 1, 1));
    if (!context->UnmatchedChunkFlagArrays[t]) {
      return op.fail(OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.",
                     static_cast<unsigned>(flagBytes));
    }
  }
  // One chunk buffer per copy. These are not zeroed, so their contents are undefined until
  // written.
  for (uint64_t k = 0; k < copies; ++k) {
    if (!sizeBuffer(context->ChunkDataBuffers[k], agreed.chunkData, false)) {
      return op.fail(OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.", agreed.chunkData);
    }
  }
  // A session left in the context is ended first, because the start below stores its result in the
  // same pointer. A failure to end it is only logged and does not stop the seek.
  if (context->pBidContext) {
    const ErrorNum ended = osCltBid_EndBidSession(&context->pBidContext);
    if (ended != OSCLT_ERR_SUCCESS) op.line(OSCLT_LOG_LEVEL_ERROR, "Failed to End Bid Session, error %d.", ended);
  }
  // Started last because it takes the agreed section size.
  status = osCltBid_StartBidSession(&context->LogContext, &context->TeamingPolicy.BidProperties,
                                    &context->TeamingPolicy.RoutingProperties, context->DataSegmentDuplication,
                                    agreed.section, context->AverageChunkSize, &context->KeyHashPolicy,
                                    &context->pBidContext);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Unable to start bid session, error %d.", status);
  return OSCLT_ERR_SUCCESS;
}

// Flushes all members and folds their results into one. The caller must have set
// *pObjectDataStored to 0, since it is added to here, and `memberStatistics` must have room for
// OSCLT_MAXIMUM_TEAM_MEMBERS entries, since it is indexed by member number.
ErrorNum teamedFlush(DataOperation& op, ClientTeamingDataContextType* context, const CredentialsType* credentials,
                     const FlushRecord& asked, JobStatisticsType* memberStatistics, uint64_t* pObjectDataSize,
                     uint64_t* pObjectDataStored, JobStatisticsType* pJobStatistics) {
  const TeamMemberBitMask members = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  std::unique_ptr<FlushRecord[]> records = memberRecords<FlushRecord>(context, credentials, members);
  // The records point into these arrays, so both must stay alive until the fan-out is done. Each
  // member has its own slot and no two write to the same one.
  uint64_t sizes[OSCLT_MAXIMUM_TEAM_MEMBERS] = {}, stored[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  if (!records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    FlushRecord& r = records[i];
    r.writeOffset = asked.writeOffset;
    // The members share the caller's pipeline statistics, while the result pointers below differ
    // for each member.
    r.statistics = asked.statistics;
    r.checkpointOnly = asked.checkpointOnly;
    r.keepOutstandingTransactions = asked.keepOutstandingTransactions;
    r.dataSize = &sizes[i];
    r.dataStored = &stored[i];
    r.jobStatistics = &memberStatistics[i];
  }
  const ErrorNum status = fanOut(context, osCltTeamDataPrv_ObjectFlushThread, records.get(), members);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  // -1 marks that no member has been seen, since 0 is a valid member index.
  int first = -1;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // Stored bytes are summed, but the object size must be equal everywhere. Two members that both
    // report size 4096 and store 2048 and 2560 bytes give a size of 4096 and 4608 stored.
    if (!(members & memberBit(i))) continue;
    *pObjectDataStored += stored[i];
    // The lowest member in the mask supplies the size that the others are compared with, and is
    // also the one named to the statistics merge.
    if (first < 0) {
      first = static_cast<int>(i);
      *pObjectDataSize = sizes[i];
    } else if (sizes[i] != *pObjectDataSize) {
      // On this path the outputs are already partly filled: the size of the first member and the
      // stored bytes up to and including this one.
      return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                     "First team member had object size = %lu but team member %u has object size = %lu.",
                     *pObjectDataSize, i, sizes[i]);
    }
  }
  // Reached with -1 only when the mask is empty. It also keeps -1 from being cast to uint8_t
  // below, where it would become 255.
  if (first < 0) return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly did not retrieve any results.");
  const ErrorNum merged = osCltTeamPrv_MergeJobStatistics(&context->LogContext, static_cast<uint8_t>(first), members,
                                                          memberStatistics, pJobStatistics);
  if (merged != OSCLT_ERR_SUCCESS) return op.fail(merged, "Failed to merge job statistics.");
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

// Checks the arguments, then agrees the sizes either across the team or with the single transport.
// The agreed outputs are zeroed before either path runs, so the values from an earlier seek do not
// survive in them.
ErrorNum osCltTeamData_ObjectSeekToWriteSections(
    ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials, uint64_t seekToWriteOffset,
    bool truncate, bool isForRawWrite, uint32_t requestedSectionSize, uint32_t requestedMaximumManifestDataSize,
    uint32_t requestedMaximumChunkDataSize, uint16_t requestedMaximumOverlappingSectionTransactions,
    uint32_t* pAgreedSectionSize, uint32_t* pAgreedMaximumManifestDataSize, uint32_t* pAgreedMaximumChunkDataSize,
    uint16_t* pAgreedMaximumOverlappingSectionTransactions) {
  // Tested apart from the other pointers because DataOperation is built from the context.
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  // __func__ has to be taken here: inside the lambda below it would name the lambda's call
  // operator instead.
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
    }
    SeekToWriteSectionsRecord asked;
    asked.offset = seekToWriteOffset;
    asked.truncate = truncate ? 1 : 0;
    asked.isForRaw = isForRawWrite ? 1 : 0;
    asked.sectionSize = requestedSectionSize;
    asked.manifestDataSize = requestedMaximumManifestDataSize;
    asked.chunkDataSize = requestedMaximumChunkDataSize;
    asked.overlapping = requestedMaximumOverlappingSectionTransactions;
    logRequestedSizes(op, asked);
    *pAgreedSectionSize = 0;
    *pAgreedMaximumManifestDataSize = 0;
    *pAgreedMaximumChunkDataSize = 0;
    *pAgreedMaximumOverlappingSectionTransactions = 0;
    if (context->TeamingMode) {
      AgreedSizes agreed;
      const ErrorNum status = teamedSeek(op, context, pClientCredentials, asked, agreed);
      // The agreed sizes are set even when a later step fails; the caller
      // does not use them then.
      *pAgreedSectionSize = agreed.section;
      *pAgreedMaximumManifestDataSize = agreed.manifest;
      *pAgreedMaximumChunkDataSize = agreed.chunkData;
      *pAgreedMaximumOverlappingSectionTransactions = agreed.overlapping;
      // Returned without another op.fail, since teamedSeek had `op` and has dealt with the failure
      // there.
      if (status != OSCLT_ERR_SUCCESS) return status;
    } else {
      // Without a team there is nothing to match: the transport gets the caller's output pointers
      // and fills them directly.
      ClientTransportDataContextType* transport = initialTransport(context);
      const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
      const ErrorNum status = osCltTrnData_ObjectSeekToWriteSections(
          transport, &credentials, seekToWriteOffset, truncate ? 1 : 0, isForRawWrite ? 1 : 0, requestedSectionSize,
          requestedMaximumManifestDataSize, requestedMaximumChunkDataSize,
          requestedMaximumOverlappingSectionTransactions, pAgreedSectionSize, pAgreedMaximumManifestDataSize,
          pAgreedMaximumChunkDataSize, pAgreedMaximumOverlappingSectionTransactions);
      if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to seek to write sections.");
    }
    // Read back through the output pointers, so one call logs the result of both paths.
    logAgreedSizes(op, {*pAgreedSectionSize, *pAgreedMaximumManifestDataSize, *pAgreedMaximumChunkDataSize,
                        *pAgreedMaximumOverlappingSectionTransactions});
    return OSCLT_ERR_SUCCESS;
  });
}

// Follows the same pattern as the seek: check, zero the outputs, then flush the team or the single
// transport. On the team path the results go through per-member slots first.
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
  // The outputs are cleared before the operation starts, so an early failure leaves zeros in them;
  // the summing in teamedFlush also depends on the zero start. The cast to void* tells the
  // compiler that the raw fill of a structure is intended.
  std::memset(static_cast<void*>(pJobStatistics), 0, sizeof *pJobStatistics);
  return lockedOperation(op, [&] {
    // Taken before the mode is looked at, so running out of memory ends the flush before any
    // member or transport is contacted.
    auto memberStatistics = workArea<JobStatisticsType>();
    if (!memberStatistics) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
    op.dump(OSCLT_LOG_LEVEL_DEBUG, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    if (op.willLog(OSCLT_LOG_LEVEL_INFO)) {
      op.line(OSCLT_LOG_LEVEL_INFO, "writeOffset: %lu", writeOffset);
      op.line(OSCLT_LOG_LEVEL_INFO, "checkpointOnly : %s", yesNo(checkpointOnly));
      op.line(OSCLT_LOG_LEVEL_INFO, "keepOutstandingTransactions : %s", yesNo(keepOutstandingTransactions));
    }
    if (context->TeamingMode) {
      FlushRecord asked;
      asked.writeOffset = writeOffset;
      // Only the pointer is put in the record, so the caller's statistics must stay valid for the
      // whole flush.
      asked.statistics = pClientPipelineStatistics;
      asked.checkpointOnly = checkpointOnly ? 1 : 0;
      asked.keepOutstandingTransactions = keepOutstandingTransactions ? 1 : 0;
      const ErrorNum status = teamedFlush(op, context, pClientCredentials, asked, memberStatistics.get(),
                                          pObjectDataSize, pObjectDataStored, pJobStatistics);
      if (status != OSCLT_ERR_SUCCESS) return status;
    } else {
      // The single transport writes straight into the caller's outputs, with no summing or
      // merging.
      ClientTransportDataContextType* transport = initialTransport(context);
      const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
      const ErrorNum status = osCltTrnData_ObjectFlush(transport, &credentials, writeOffset, pClientPipelineStatistics,
                                                       checkpointOnly ? 1 : 0, keepOutstandingTransactions ? 1 : 0,
                                                       pObjectDataSize, pObjectDataStored, pJobStatistics);
      if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to flush object.");
    }
    // Reached only on success, so the logged values are the final ones for either path.
    op.line(OSCLT_LOG_LEVEL_INFO, "pObjectDataSize: %lu", *pObjectDataSize);
    op.line(OSCLT_LOG_LEVEL_INFO, "pObjectDataStored: %lu", *pObjectDataStored);
    return OSCLT_ERR_SUCCESS;
  });
}
