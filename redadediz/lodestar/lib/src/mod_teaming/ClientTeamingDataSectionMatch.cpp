// One section transaction of a section write: the match with its manifest
// and hash lines, and the store of the chunks the server lacks. On a team the
// match chooses the section's winners (by the clone they continue, by a bid,
// or as the last winners), sends them the manifest and tells the others to
// skip; the store sends each winner only the chunks it reported missing.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mod_chunker/ClientChunker.h"
#include "mod_lib/TeamMerge.h"
#include "mod_teaming/ClientTeamMerge.h"
#include "mod_teaming/TeamDataMembersPrivate.h"
#include "mod_teaming/TeamDataRegionsPrivate.h"
#include "mod_teaming/TeamDataSectionsPrivate.h"
#include "mod_teaming/TeamDataSteps.h"

using namespace teamdata;

namespace {

// One line per chunk of the manifest: its offset in the object, its size and
// its SHA-1; and the chunk lines at EXTENDED DEBUG.
ErrorNum writeManifestLines(const DataOperation& op, ClientTeamingDataContextType* context, uint64_t sectionOffset,
                            const uint8_t* manifest, uint32_t chunks) {
  // Both outputs are optional and independent. With neither wanted, the manifest is not walked at
  // all.
  const bool extended = op.willLog(OSCLT_LOG_LEVEL_EXTENDED_DEBUG);
  if (!extended && !context->IsHashFileOpen) return OSCLT_ERR_SUCCESS;
  uint32_t offsetInSection = 0;
  for (uint32_t chunk = 0; chunk < chunks; ++chunk) {
    // A record starts with the hash, followed by the chunk size in two bytes. The index is widened
    // before the multiplication so the byte offset is not computed in 32 bits.
    const uint8_t* record = manifest + static_cast<size_t>(chunk) * OSCLTCHK_SERVER_SECTION_MANIFEST_RECORD_SIZE;
    // The size is stored high byte first: the bytes 12 34 in hex give 0x1234, or 4660.
    const uint32_t size = (static_cast<uint32_t>(record[OSCLTCHK_HASH_SIZE]) << 8) | record[OSCLTCHK_HASH_SIZE + 1];
    // Two hex digits for each hash byte, plus the terminator.
    char hash[2 * OSCLTCHK_HASH_SIZE + 1];
    rDbgPrv_GenerateString(hash, record, OSCLTCHK_HASH_SIZE);
    if (extended) {
      op.line(OSCLT_LOG_LEVEL_EXTENDED_DEBUG, "Chunk = %u, Hash = %s, Size = [%02x %02x = %u], TotalSize = %u", chunk,
              hash, record[OSCLTCHK_HASH_SIZE], record[OSCLTCHK_HASH_SIZE + 1], size, offsetInSection + size);
    }
    if (context->IsHashFileOpen) {
      char text[100];
      // The longest line fits: up to 20 characters of offset, 5 of size, 40 of SHA-1, two commas
      // and a newline make 68. That matters because the returned length is used below as the
      // number of bytes to write.
      const int length = std::snprintf(text, sizeof text, "%ld,%d,%s\n",
                                       static_cast<long>(sectionOffset + offsetInSection), static_cast<int>(size), hash);
      // A write of fewer bytes than the line counts as a failure too, because it would leave a
      // cut-off line in the hash file.
      if (length < 0 || write(context->HashFileFD, text, static_cast<size_t>(length)) != length) {
        const int error = errno;
        return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Failed to write the hash buffer. Error : %s (%d).",
                       std::strerror(error), error);
      }
    }
    // Advanced after both outputs, so each line carries the start of its own chunk. With sizes
    // 4096 and 8192 the hash lines show section offsets 0 and 4096, while TotalSize in the log
    // reads 4096 and 12288.
    offsetInSection += size;
  }
  return OSCLT_ERR_SUCCESS;
}

// The flag rows of one section transaction hold MaximumSectionChunks flags.
ErrorNum checkSectionChunks(const DataOperation& op, const ClientTeamingDataContextType* context, uint32_t chunks) {
  // A section that exactly fills a row is accepted. Both team paths call this before they send
  // anything, since one chunk more would run into the row of the next copy.
  if (chunks <= context->MaximumSectionChunks) return OSCLT_ERR_SUCCESS;
  return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Section has %u chunks but the agreed sizes hold at most %u.", chunks,
                 context->MaximumSectionChunks);
}

// Picks the array by transaction and the row by copy. With 4 overlapping transactions and 1000
// chunks per row, id 6 and index 1 give array 2, byte 1000. Ids that differ by a multiple of the
// overlap share an array, so they must not be in flight together. The callers check that
// duplicationIndex is in range.
uint8_t* flagRow(const ClientTeamingDataContextType* context, uint8_t sectionId, uint32_t duplicationIndex) {
  return context->UnmatchedChunkFlagArrays[sectionId % context->MaximumOverlappingSectionTransactions] +
         static_cast<size_t>(duplicationIndex) * context->MaximumSectionChunks;
}

// What the match and the store pass around about one section. The chunking context is borrowed
// from the caller. The id also selects the winners' slot and the flag rows, so it has to be the
// same in both calls.
struct Section {
  ClientChunkingContextType* chunking;
  uint8_t id;
  uint64_t offset;
  uint32_t size;
};

// The argument lines the match and the store share.
void logSection(const DataOperation& op, const CredentialsType* credentials, const Section& s) {
  // One test of the level spares the four calls below when DEBUG is off.
  if (!op.willLog(OSCLT_LOG_LEVEL_DEBUG)) return;
  op.dump(OSCLT_LOG_LEVEL_DEBUG, "pClientCredentials:", rDbgPrv_LogCredentialsType, credentials);
  op.line(OSCLT_LOG_LEVEL_DEBUG, "SectionTransactionId: %u", static_cast<unsigned>(s.id));
  op.line(OSCLT_LOG_LEVEL_DEBUG, "sectionOffsetBytes: %lu", s.offset);
  op.line(OSCLT_LOG_LEVEL_DEBUG, "sectionSizeBytes: %u", s.size);
}

// The members holding the bytes just before the section take it, without a
// bid, when they are as many as the copies a section gets; 0 otherwise.
TeamMemberBitMask cloneContinuation(const DataOperation& op, ClientTeamingDataContextType* context,
                                    const CredentialsType* credentials, const Section& s,
                                    LowBWWritePipelineStatisticsType* statistics) {
  TeamedObjectRegionType region{};
  // Starting out as an error sends a section at offset 0 down the failure path below: it has no
  // preceding byte, and s.offset - 1 would wrap around.
  ErrorNum status = OSCLT_ERR_INTERNAL_ERROR;
  if (s.offset > 0) {
    const KeyType blank{};
    bool last = false;
    uint64_t elapsed = 0;
    StepTimer lookup;
    // The byte looked up is the last one before the section: for a section at 8388608 that is byte
    // 8388607.
    status = osCltTeamPrv_FindCachedRegionInfo(context, credentials, &blank, s.offset - 1, &region, &last, &elapsed);
    lookup.addTo(statistics->TotalGetExtentRegionsTime);
  }
  // A failed lookup does not fail the match. Returning 0 hands the choice back to chooseWinners.
  if (status != OSCLT_ERR_SUCCESS) {
    op.line(OSCLT_LOG_LEVEL_ERROR, "osCltTeamPrv_FindCachedRegionInfo returned error %d.", status);
    return 0;
  }
  const RoutingPropertiesType& routing = context->TeamingPolicy.RoutingProperties;
  const unsigned withData = static_cast<unsigned>(std::popcount(region.TeamMemberHasDataBitmask));
  op.line(OSCLT_LOG_LEVEL_DEBUG, "membersWithData=%u regionInfo.TeamMemberHasDataBitmask=%lu", withData,
          region.TeamMemberHasDataBitmask);
  op.line(OSCLT_LOG_LEVEL_DEBUG,
          "pTeamingDataContext->TeamingPolicy.RoutingProperties.RestrictToTeamMemberBitMask=%lu "
          "pTeamingDataContext->TeamingPolicy.RoutingProperties.SegmentDuplication=%lu",
          routing.RestrictToTeamMemberBitMask, routing.SegmentDuplication);
  // SegmentDuplication counts the extra copies: with data on 2 members and a duplication of 1, 2 -
  // 1 equals 1 and those two win. The zero test comes first because 0 - 1 would wrap. Any routing
  // restriction rules the shortcut out, since the old members might not be among those allowed
  // now.
  if (withData != 0 && routing.RestrictToTeamMemberBitMask == 0 && withData - 1 == routing.SegmentDuplication) {
    op.line(OSCLT_LOG_LEVEL_DEBUG, "BidInfo: (bidWinnerTeamMemberBitMask=%016lx), winner based on previous clone",
            region.TeamMemberHasDataBitmask);
    return region.TeamMemberHasDataBitmask;
  }
  // Even after this line a bid is not certain: chooseWinners holds one only if bidNeeded was set,
  // and otherwise takes the last winners.
  op.line(OSCLT_LOG_LEVEL_ERROR,
          "soft error: could not find a member with data or routing properties did not match the parent ones, "
          "membersWithData=%u, running bidding process",
          withData);
  return 0;
}

// Every member with a transport bids; the quota is checked on the summed
// space figures before the winners are chosen.
ErrorNum bid(const DataOperation& op, ClientTeamingDataContextType* context, const CredentialsType* credentials,
             const Section& s, BidSpaceStatisticsType* space, LowBWWritePipelineStatisticsType* statistics,
             TeamMemberBitMask* winners) {
  const TeamMemberBitMask bidders = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  std::unique_ptr<BidSectionRecord[]> records = memberRecords<BidSectionRecord>(context, credentials, bidders);
  if (!records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  // One slot per member number, zero at the start, so members that do not bid count as having
  // matched nothing.
  uint32_t matched[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(bidders & memberBit(i))) continue;
    BidSectionRecord& r = records[i];
    // The chunking context is shared by all bidders, but the buffer, the space figures and the
    // match count are separate for each, so concurrent bids do not write over each other's
    // results.
    r.chunking = s.chunking;
    r.sectionId = s.id;
    r.offset = s.offset;
    r.size = s.size;
    r.buffer = context->ManifestBuffers[i];
    r.space = &space[i];
    r.matchedKeyChunks = &matched[i];
  }
  StepTimer fanOutTime;
  ErrorNum status = fanOut(context, osCltTeamDataPrv_TeamedObjectBidSectionThread, records.get(), bidders);
  // This is the time of the whole parallel round, counted as one call. The populate times below
  // are added per member: four bidders at 200 microseconds each add 800, which may exceed the
  // elapsed time.
  fanOutTime.addTo(statistics->TotalBidSectionManifestTime, &statistics->BidSectionManifestCallCount);
  // Collected before the status is tested, so a failed round still shows up in the statistics.
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(bidders & memberBit(i))) continue;
    statistics->TotalPopulateManifestBufferTime += records[i].populateMicroseconds;
    ++statistics->PopulateManifestBufferCallCount;
  }
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  BidSpaceStatisticsType merged{};
  status = osCltTeamPrv_MergeBidSpaceStatistics(&context->LogContext, context->InitialTeamMemberIndex, bidders, space,
                                                &merged);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(status, "osCltTeamPrv_MergeBidSpaceStatistics returned error %d.", status);
  }
  const QuotaPolicyType& quota = context->QuotaPolicy;
  // A limit of 0 means no limit. Usage equal to the limit passes and only more is refused: with a
  // limit of 100, 100 is accepted and 101 is not. The size of the section at hand is not added
  // here.
  if (quota.UserDataSizeLimit != 0 && merged.ObjectStoreUserDataStored > quota.UserDataSizeLimit) {
    return op.fail(OSCLT_ERR_INSUFFICIENT_SPACE,
                   "Disk quota failure, mergedBidSpaceStatistics.ObjectStoreUserDataStored = %lu but "
                   "QuotaPolicy.UserDataSizeLimit = %lu.",
                   merged.ObjectStoreUserDataStored, quota.UserDataSizeLimit);
  }
  // The second limit follows the same rule on the size on disk. The two are independent, so data
  // that dedupes well can pass this one and still exceed the limit on user data.
  if (quota.DedupedDataSizeOnDiskLimit != 0 && merged.ObjectStoreSizeOnDisk > quota.DedupedDataSizeOnDiskLimit) {
    return op.fail(OSCLT_ERR_INSUFFICIENT_SPACE,
                   "Disk quota failure, mergedBidSpaceStatistics.ObjectStoreSizeOnDisk = %lu but "
                   "QuotaPolicy.DedupedDataSizeOnDiskLimit = %lu.",
                   merged.ObjectStoreSizeOnDisk, quota.DedupedDataSizeOnDiskLimit);
  }
  // The choice gets each bidder's own match count and space figures; the merged figures serve the
  // quota alone.
  status = osCltBid_DetermineBidWinnerTeamMemberBitMask(context->pBidContext, bidders, matched, space, winners);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to Determine Bid Winner bitmask, error %d.", status);
  return OSCLT_ERR_SUCCESS;
}

// Tries three sources in a fixed order: the members continuing a clone, then a bid, then the
// previous winners. The first source that applies ends the search, so a section that continues a
// clone costs no bid even when bidNeeded is set.
ErrorNum chooseWinners(const DataOperation& op, ClientTeamingDataContextType* context,
                       const CredentialsType* credentials, const Section& s,
                       PreviousOperationDetailsType* previous, LowBWWritePipelineStatisticsType* statistics,
                       TeamMemberBitMask* winners) {
  bool bidNeeded = false, afterClone = false;
  ErrorNum status = osCltBid_IsBidNeeded(context->pBidContext, s.offset, s.size, previous, &bidNeeded, &afterClone);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to find out IsBidNeeded.");
  *winners = afterClone ? cloneContinuation(op, context, credentials, s, statistics) : 0;
  // 0 stands for "no continuation", either because the section does not follow a clone or because
  // cloneContinuation gave up.
  if (*winners) return OSCLT_ERR_SUCCESS;
  if (bidNeeded) {
    // Holds the space figures of all members, indexed by member number, and has to last until bid
    // has both merged them and chosen the winners.
    auto space = workArea<BidSpaceStatisticsType>();
    if (!space) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
    return bid(op, context, credentials, s, space.get(), statistics, winners);
  }
  status = osCltBid_GetLastBidWinnerTeamMemberBitMask(context->pBidContext, winners);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to Get Last Bid Winner bitmask, error %d.", status);
  return OSCLT_ERR_SUCCESS;
}

// Runs in this order: choose the winners and remember them for the store, build one manifest, send
// it to the winners while the others are told to skip, then check every reply and mark the missing
// chunks in one flag row per winner.
ErrorNum teamedMatch(const DataOperation& op, ClientTeamingDataContextType* context, const CredentialsType* credentials,
                     const Section& s, BufferType* manifestBuffer, PreviousOperationDetailsType* previous,
                     uint32_t* pNumSectionChunks, uint32_t* pNumUnmatchedChunks,
                     LowBWWritePipelineStatisticsType* statistics) {
  TeamMemberBitMask winners = 0;
  ErrorNum status = chooseWinners(op, context, credentials, s, previous, statistics, &winners);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // Remembered for teamedStore, which looks up the same slot. There are four slots: ids 1 and 5
  // both use slot 1, so a section has to be stored before the id four further on is matched.
  context->BidWinnerBitmasks[s.id & 3] = winners;

  StepTimer populate;
  uint32_t bytesAdded = 0;
  // The manifest is built once in the caller's buffer and read by all winners; their replies go to
  // their own buffers, so it stays intact during the exchange.
  status = osCltChk_PopulateServerSectionManifestBuffer(s.chunking, OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_MATCH,
                                                        1, OSCLTCHK_HASH_SIZE, manifestBuffer, &bytesAdded,
                                                        pNumSectionChunks);
  populate.addTo(statistics->TotalPopulateManifestBufferTime, &statistics->PopulateManifestBufferCallCount);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Failed to populate the manifest buffer. Error : %d.", status);
  }
  op.line(OSCLT_LOG_LEVEL_DEBUG,
          "SectionTransactionId = %u, SectionOffsetBytes = %lu, SectionSizeBytes = %u, sectionChunkCount = %u, manifestBytesAdded=%u",
          static_cast<unsigned>(s.id), s.offset, s.size, *pNumSectionChunks, bytesAdded);
  const uint32_t chunks = *pNumSectionChunks;
  // Has to precede the marking below, which writes flags into rows of MaximumSectionChunks
  // entries.
  if ((status = checkSectionChunks(op, context, chunks)) != OSCLT_ERR_SUCCESS) return status;
  status = writeManifestLines(op, context, s.offset, static_cast<const uint8_t*>(manifestBuffer->pBufferLocation),
                              chunks);
  if (status != OSCLT_ERR_SUCCESS) return status;

  const TeamMemberBitMask members = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  // With members 0b0111 and winners 0b1010, member 1 matches and members 0 and 2 skip. Winner 3
  // has no transport and is in neither group, so it is sent nothing.
  const TeamMemberBitMask matchers = winners & members, skippers = members & ~winners;
  // A member may have agreed a larger manifest than its buffer was made for.
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // Only matchers are checked, since skippers receive no manifest. A manifest that exactly fills
    // the buffer is accepted.
    if (!(matchers & memberBit(i)) || bytesAdded <= context->ManifestBuffers[i].BufferSize) continue;
    return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                   "Section manifest of %u bytes does not fit the %u-byte manifest buffer of team member %u.",
                   bytesAdded, context->ManifestBuffers[i].BufferSize, i);
  }
  // The size is that of the bytes filled in, not of the whole buffer. The records point to this
  // local, so it has to outlive runWithSkips.
  const BufferType manifest{bytesAdded, manifestBuffer->pBufferLocation};
  std::unique_ptr<MatchSectionRecord[]> records = memberRecords<MatchSectionRecord>(context, credentials, matchers);
  std::unique_ptr<SkipSectionRecord[]> skips =
      skipRecords(context, credentials, skippers, s.id, s.offset, s.size, false);
  if (!records || !skips) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(matchers & memberBit(i))) continue;
    MatchSectionRecord& r = records[i];
    r.sectionId = s.id;
    r.offset = s.offset;
    r.size = s.size;
    r.chunks = chunks;
    r.manifest = &manifest;
    // The record gets its own copy of the descriptor, though the memory is the member's. After the
    // exchange its BufferSize is taken as the length of the reply, while the context's descriptor
    // is not touched here.
    r.buffer = context->ManifestBuffers[i];
  }
  StepTimer exchange;
  status = runWithSkips(op, context, osCltTeamDataPrv_ObjectMatchSectionThread, records.get(), matchers, skips.get(),
                        skippers, "Failed to spawn Matches, error : %d.", "Failed to join Matches, error %d.");
  exchange.addTo(statistics->TotalMatchSectionManifestTime, &statistics->MatchSectionManifestCallCount);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // Numbers the winners in ascending member order and selects their flag rows: with matchers
  // 0b1010, member 1 gets row 0 and member 3 gets row 1. teamedStore counts in the same way, so
  // each winner finds its own row again as long as the winners and transports are unchanged.
  uint32_t k = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    const bool matcher = (matchers & memberBit(i)) != 0;
    if (!matcher && !(skippers & memberBit(i))) continue;
    const uint8_t echoed = matcher ? records[i].echoedId : skips[i].echoedId;
    // Skippers are checked as well as matchers: an answer that names another transaction shows
    // that the member and this session no longer talk about the same section.
    if (echoed != s.id) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Passed sectionTransactionId %u to %s but received %u from team member %u",
                     static_cast<unsigned>(s.id), matcher ? "ObjectMatchSection" : "ObjectSkipSection",
                     static_cast<unsigned>(echoed), i);
    }
    if (!matcher) continue;
    const MatchSectionRecord& r = records[i];
    if (r.version != kSectionManifestVersion) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                     "Passed manifest version %u to ObjectMatchSection but received version %u from team member %u",
                     static_cast<unsigned>(kSectionManifestVersion), static_cast<unsigned>(r.version), i);
    }
    // Checked before the count is used to read the reply. Equality is normal, for a member that
    // has none of the chunks.
    if (r.unmatched > chunks) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                     "Had %u chunks in ObjectMatchSection but received %u unmatched chunks from team member %u",
                     chunks, r.unmatched, i);
    }
    // There are DataSegmentDuplication + 1 copies, so with a duplication of 1 the indexes 0 and 1
    // pass and 2 is refused before flagRow could go past the last row.
    if (k >= context->DataSegmentDuplication + 1) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Unexpected dataSegmentDuplicationIndex %lu value, DataSegmentDuplication %lu.",
                     static_cast<unsigned long>(k), context->DataSegmentDuplication);
    }
    // This count, not r.unmatched, goes into the caller's total, so the total need not equal the
    // sum of what the members reported. The total is added to and never reset here, so the caller
    // has to pass it in as 0.
    uint32_t newlyMarked = 0;
    StepTimer mark;
    status = osCltChk_MarkNewServerChunks(s.chunking, static_cast<const uint8_t*>(r.buffer.pBufferLocation),
                                          r.buffer.BufferSize, r.unmatched, &newlyMarked, flagRow(context, s.id, k));
    mark.addTo(statistics->TotalMarkNewChunksTime, &statistics->MarkNewChunksCallCount);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Failed to mark the new chunks.");
    *pNumUnmatchedChunks += newlyMarked;
    op.line(OSCLT_LOG_LEVEL_DEBUG,
            "[%u] matchNumUnmatchedChunks : %u, numNewUnmatchedManifests : %u, UnmatchedChunkManifestPayload Size (Bytes): %u",
            i, r.unmatched, newlyMarked, r.buffer.BufferSize);
    // Advanced for matchers alone; skippers have left the loop body by then, so they leave no gaps
    // in the row numbers.
    ++k;
  }
  op.line(OSCLT_LOG_LEVEL_DEBUG, "NumUnmatchedChunks: %u", *pNumUnmatchedChunks);
  return OSCLT_ERR_SUCCESS;
}

// The path for one server: no winners, no bid and no skips. The caller's buffer carries the
// manifest out and the reply back, which fixes the order of the steps below.
ErrorNum forwardedMatch(const DataOperation& op, ClientTeamingDataContextType* context,
                        const CredentialsType* credentials, const Section& s, BufferType* manifestBuffer,
                        uint32_t* pNumSectionChunks, uint32_t* pNumUnmatchedChunks,
                        LowBWWritePipelineStatisticsType* statistics) {
  StepTimer populate;
  uint32_t bytesAdded = 0;
  ErrorNum status = osCltChk_PopulateServerSectionManifestBuffer(
      s.chunking, OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_MATCH, 1, OSCLTCHK_HASH_SIZE, manifestBuffer,
      &bytesAdded, pNumSectionChunks);
  populate.addTo(statistics->TotalPopulateManifestBufferTime, &statistics->PopulateManifestBufferCallCount);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Failed to populate the manifest buffer. Error : %d.", status);
  }
  op.line(OSCLT_LOG_LEVEL_DEBUG,
          "SectionTransactionId = %u, SectionOffsetBytes = %lu, SectionSizeBytesBytes = %u, sectionChunkCount = %u, bytesAdded=%u",
          static_cast<unsigned>(s.id), s.offset, s.size, *pNumSectionChunks, bytesAdded);
  // Has to happen before the exchange, because the reply overwrites the section manifest in the
  // same memory.
  status = writeManifestLines(op, context, s.offset, static_cast<const uint8_t*>(manifestBuffer->pBufferLocation),
                              *pNumSectionChunks);
  if (status != OSCLT_ERR_SUCCESS) return status;

  ClientTransportDataContextType* transport = initialTransport(context);
  const CredentialsSecureModeType memberCredentialsRecord = memberCredentials(transport, credentials);
  // Describes the bytes to send. The descriptor for the reply points to the same memory but offers
  // its full capacity, so the reply may be longer than the manifest was.
  const BufferType manifest{bytesAdded, manifestBuffer->pBufferLocation};
  // The unmatched-chunk manifest of the reply replaces the section manifest.
  BufferType unmatched{manifestBuffer->BufferSize, manifestBuffer->pBufferLocation};
  uint8_t echoedId = 0;
  uint8_t version = 0;
  StepTimer exchange;
  status = osCltTrnData_ObjectMatchSection(transport, &memberCredentialsRecord, s.id, s.offset, s.size,
                                           *pNumSectionChunks, kSectionManifestVersion, &manifest,
                                           manifestBuffer->BufferSize, &echoedId, pNumUnmatchedChunks, &version,
                                           &unmatched);
  exchange.addTo(statistics->TotalMatchSectionManifestTime, &statistics->MatchSectionManifestCallCount);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to match section.");
  // The version, the transaction id and the count are all checked before the reply is parsed,
  // because the marking below relies on the record layout and on the number of records.
  if (version != kSectionManifestVersion) {
    return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Passed manifest version %u to ObjectMatchSection but received version %u",
                   static_cast<unsigned>(kSectionManifestVersion), static_cast<unsigned>(version));
  }
  if (echoedId != s.id) {
    return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Passed sectionTransactionId %u to ObjectMatchSection but received %u",
                   static_cast<unsigned>(s.id), static_cast<unsigned>(echoedId));
  }
  if (*pNumUnmatchedChunks > *pNumSectionChunks) {
    return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Had %u chunks in ObjectMatchSection but received %u unmatched chunks",
                   *pNumSectionChunks, *pNumUnmatchedChunks);
  }
  // From here on the caller's BufferSize is the length of the reply, no longer the capacity. A
  // caller that reuses the buffer for another manifest has to set it again.
  manifestBuffer->BufferSize = unmatched.BufferSize;
  StepTimer mark;
  // With a single server there is no need to tell copies apart, so no flag row is passed, and the
  // server's own count serves as the caller's total.
  status = osCltChk_MarkNewServerChunks(s.chunking, static_cast<const uint8_t*>(unmatched.pBufferLocation),
                                        unmatched.BufferSize, *pNumUnmatchedChunks, nullptr, nullptr);
  mark.addTo(statistics->TotalMarkNewChunksTime, &statistics->MarkNewChunksCallCount);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Failed to mark the new chunks.");
  op.line(OSCLT_LOG_LEVEL_DEBUG, "UnmatchedChunkManifestPayload Size (Bytes): %u", unmatched.BufferSize);
  op.line(OSCLT_LOG_LEVEL_DEBUG, "NumUnmatchedChunks: %u", *pNumUnmatchedChunks);
  return OSCLT_ERR_SUCCESS;
}

// Keeps the two counts together under names, since two adjacent uint32_t arguments would be easy
// to swap unnoticed.
struct StoreCounts {
  uint32_t sectionChunks, unmatched;
};

// The second half of teamedMatch: it relies on the winners and flag rows left there for the same
// transaction id, so the match has to come first. New replies are checked after the whole round
// has ended.
ErrorNum teamedStore(const DataOperation& op, ClientTeamingDataContextType* context, const CredentialsType* credentials,
                     const Section& s, StoreCounts counts, LowBWWritePipelineStatisticsType* statistics) {
  // Checked again because the count now comes from the store's caller, not from the match.
  ErrorNum status = checkSectionChunks(op, context, counts.sectionChunks);
  if (status != OSCLT_ERR_SUCCESS) return status;
  const TeamMemberBitMask members = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  // Uses the same four-slot index as the match. No new choice is made, as only the members that
  // answered the match have said which chunks they lack.
  const TeamMemberBitMask winners = context->BidWinnerBitmasks[s.id & 3];
  const TeamMemberBitMask storers = winners & members, skippers = members & ~winners;
  std::unique_ptr<StoreSectionRecord[]> records = memberRecords<StoreSectionRecord>(context, credentials, storers);
  // The final argument tells the skip of a store (true) from that of a match (false).
  std::unique_ptr<SkipSectionRecord[]> skips = skipRecords(context, credentials, skippers, s.id, s.offset, s.size, true);
  if (!records || !skips) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  uint32_t k = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(storers & memberBit(i))) continue;
    // The same limit as in the match, but tested while the records are filled, so too many winners
    // are refused before anything is sent.
    if (k >= context->DataSegmentDuplication + 1) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Unexpected dataSegmentDuplicationIndex %lu value, DataSegmentDuplication %lu.",
                     static_cast<unsigned long>(k), context->DataSegmentDuplication);
    }
    StoreSectionRecord& r = records[i];
    r.chunking = s.chunking;
    r.sectionId = s.id;
    r.offset = s.offset;
    r.size = s.size;
    r.sectionChunks = counts.sectionChunks;
    // The count for the section as a whole, equal for all winners. What tells them apart is
    // duplicationIndex, the number of the flag row each was given in the match.
    r.sectionUnmatched = counts.unmatched;
    r.duplicationIndex = k++;
  }
  StepTimer exchange;
  status = runWithSkips(op, context, osCltTeamDataPrv_ObjectStoreSectionThread, records.get(), storers, skips.get(),
                        skippers, "Failed to spawn Stores, error : %d.", "osCltThr_Joiner returned error %d.");
  exchange.addTo(statistics->TotalStoreSectionTime, &statistics->StoreSectionCallCount);
  if (status != OSCLT_ERR_SUCCESS) return status;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    const bool storer = (storers & memberBit(i)) != 0;
    if (!storer && !(skippers & memberBit(i))) continue;
    const uint8_t echoed = storer ? records[i].echoedId : skips[i].echoedId;
    if (echoed != s.id) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Passed in sectionTransactionId %u but received %u from team member %u",
                     static_cast<unsigned>(s.id), static_cast<unsigned>(echoed), i);
    }
    if (!storer) continue;
    const StoreSectionRecord& r = records[i];
    // Each request carries one section, so any value other than 1 means the member did not store
    // what it was sent.
    if (r.stored != 1) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Invalid NumberOfSectionsStored value %u from team member %u",
                     static_cast<unsigned>(r.stored), i);
    }
    // The echoed id only ties the reply to the request; this one tells which transaction the
    // member completed last, and it has to be this one.
    if (r.lastCompleted != s.id) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Passed in sectionTransactionId %u but received %u from team member %u",
                     static_cast<unsigned>(s.id), static_cast<unsigned>(r.lastCompleted), i);
    }
    // Added only for members whose reply passed all checks, so a refused reply leaves out its own
    // time and that of the members after it.
    statistics->TotalPopulateChunkBufferTime += r.populateMicroseconds;
    ++statistics->PopulateChunkBufferCallCount;
  }
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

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
  return lockedOperation(op, [&] {
    const Section section{pChunkingContext, sectionTransactionId, sectionOffsetBytes, sectionSizeBytes};
    logSection(op, pClientCredentials, section);
    // The previous operation's details go to the team path alone, where they help decide whether a
    // bid is needed; one server leaves nothing to choose.
    if (!context->TeamingMode) {
      return forwardedMatch(op, context, pClientCredentials, section, pTransportManifestBuffer, pNumSectionChunks,
                            pNumUnmatchedChunks, pStatistics);
    }
    return teamedMatch(op, context, pClientCredentials, section, pTransportManifestBuffer, pPreviousOperationDetails,
                       pNumSectionChunks, pNumUnmatchedChunks, pStatistics);
  });
}

// Compresses the chunks that the match marked as new, then sends them, either through teamedStore
// or in one request to the only server. It has to follow the match of the same section, which does
// the marking.
ErrorNum osCltTeamData_ObjectStoreSection(ClientTeamingDataContextType* context,
                                          const CredentialsType* pClientCredentials,
                                          ClientChunkingContextType* pChunkingContext, uint8_t sectionTransactionId,
                                          uint64_t sectionOffsetBytes, uint32_t sectionSizeBytes,
                                          uint32_t numSectionChunks, uint32_t numUnmatchedChunksInSection,
                                          BufferType* pTransportChunkDataBuffer, uint8_t* pNumberOfSectionsStored,
                                          uint8_t* pLastCompletedSectionTransactionId,
                                          LowBWWritePipelineStatisticsType* pStatistics) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_STORE_SECTION, "osCltTeamData_StoreSection", OSCLT_LOG_LEVEL_DEBUG);
  if (anyNull(pClientCredentials, pChunkingContext, pTransportChunkDataBuffer, pNumberOfSectionsStored,
              pLastCompletedSectionTransactionId, pStatistics)) {
    return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  }
  return lockedOperation(op, [&] {
    const Section section{pChunkingContext, sectionTransactionId, sectionOffsetBytes, sectionSizeBytes};
    logSection(op, pClientCredentials, section);
    op.line(OSCLT_LOG_LEVEL_DEBUG, "numSectionChunks: %u", numSectionChunks);
    op.line(OSCLT_LOG_LEVEL_DEBUG, "numUnmatchedChunksInSection: %u", numUnmatchedChunksInSection);
    // 0 stands for "no member seen yet" and is replaced by the first version found. After that the
    // minimum is kept: versions 5, 4 and 6 give 4.
    uint32_t version = 0;
    // Starting out as an error makes the operation fail when there is no transport at all, since
    // the loop then never sets it.
    ErrorNum status = OSCLT_ERR_INTERNAL_ERROR;
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      if (!context->Transports[i]) continue;
      uint32_t memberVersion = 0;
      status = osCltTrnData_GetProtocolVersion(context->Transports[i], &memberVersion);
      // Leaves the loop with the failing status in place, so a later member's success cannot hide
      // it.
      if (status != OSCLT_ERR_SUCCESS) break;
      version = version == 0 ? memberVersion : std::min(version, memberVersion);
    }
    if (status != OSCLT_ERR_SUCCESS) {
      return op.fail(status, "osCltTeamDataPrv_GetProtocolVersion returned error %d.", status);
    }
    // From version 5 the transport compresses whole frames; before, each
    // chunk, once for every winner.
    StepTimer compress;
    // A thread count of 0 in the session options is taken as one thread.
    const uint32_t threads = context->pSessionOptions->ThreadCount ? context->pSessionOptions->ThreadCount : 1;
    // The oldest member decides for the whole team: with versions 4 and 6, chunks are compressed
    // one by one for both. This is done once before the fan-out, so the winners do not each repeat
    // the work.
    status = osCltChk_CompressNewChunks(pChunkingContext, static_cast<uint16_t>(threads), version <= 4);
    compress.addTo(pStatistics->TotalChunkCompressionTime, &pStatistics->CompressionCallCount);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to compress the new chunks. Error : %d.", status);
    status = osCltChk_DumpChunkRecords(pChunkingContext);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "osCltChk_DumpChunkRecords returned error : %d.", status);
    if (context->TeamingMode) {
      status = teamedStore(op, context, pClientCredentials, section, {numSectionChunks, numUnmatchedChunksInSection},
                           pStatistics);
      if (status != OSCLT_ERR_SUCCESS) return status;
      // One stored section for the caller, however many copies were written.
      *pNumberOfSectionsStored = 1;
      *pLastCompletedSectionTransactionId = sectionTransactionId;
    } else {
      uint32_t bytesAdded = 0, chunksAdded = 0;
      StepTimer populate;
      // The null in last place means that no flag row narrows the choice, in keeping with
      // forwardedMatch, which marked the chunks without one.
      status = osCltChk_PopulateServerSectionChunkDataBuffer(pChunkingContext, pTransportChunkDataBuffer, &bytesAdded,
                                                             &chunksAdded, numUnmatchedChunksInSection, nullptr);
      populate.addTo(pStatistics->TotalPopulateChunkBufferTime, &pStatistics->PopulateChunkBufferCallCount);
      if (status != OSCLT_ERR_SUCCESS) {
        return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Failed to populate the chunk buffer. Error : %d.", status);
      }
      logChunkDataRecords(op.log(), OSCLT_LOG_LEVEL_DEBUG, op.name(),
                          {bytesAdded, pTransportChunkDataBuffer->pBufferLocation}, chunksAdded);
      // The request states the count given by the caller, so a buffer holding more or fewer chunks
      // would contradict it; the mismatch is caught before anything is sent.
      if (chunksAdded != numUnmatchedChunksInSection) {
        return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                       "Inconsistency populating the chunk buffer, newChunkDataCount != unmatchedChunkCount, %u, %u.",
                       chunksAdded, numUnmatchedChunksInSection);
      }
      ClientTransportDataContextType* transport = initialTransport(context);
      const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
      // The size is the number of bytes filled in; the capacity of the buffer is passed to the
      // transport separately.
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
      // On this path only the echoed id is checked. The stored count and the last completed id
      // reach the caller as the server reported them, whereas the team path checks them and sets
      // its own values.
      if (echoedId != sectionTransactionId) {
        return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Passed in sectionTransactionId %u but received %u.",
                       static_cast<unsigned>(sectionTransactionId), static_cast<unsigned>(echoedId));
      }
    }
    // Both outputs are set by now on either path, so they can be logged.
    op.line(OSCLT_LOG_LEVEL_DEBUG, "pNumberOfSectionsStored: %u", static_cast<unsigned>(*pNumberOfSectionsStored));
    op.line(OSCLT_LOG_LEVEL_DEBUG, "pLastCompletedSectionTransactionId: %u",
            static_cast<unsigned>(*pLastCompletedSectionTransactionId));
    return OSCLT_ERR_SUCCESS;
  });
}
