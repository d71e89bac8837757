// Section reads of a data session: the seek, the manifest of a section
// loaded into the chunking context, and the chunks it lacks. On a team the
// manifest is rebuilt from the members holding the section's regions (the
// others skip it), and each chunk is asked of the member serving its region.
#include <algorithm>
#include <cstring>
#include <new>

#include "mod_chunker/ClientChunker.h"
#include "mod_teaming/TeamDataForward.h"
#include "mod_teaming/TeamDataRegionsPrivate.h"
#include "mod_teaming/TeamDataSectionsPrivate.h"

using namespace teamdata;

namespace {

// Manifest replies and chunk data replies are both held to this version, on a team and with a
// single server alike, and a single server's chunk request also carries it. An answer with another
// version is refused before its bytes reach the chunking context.
constexpr uint8_t kDataVersion = 1;
constexpr uint32_t kOnlyTheListedChunks = 0;  // the all-chunks flag of a chunk request
// A manifest is a plain run of records of this size, so record j starts at j * kRecordSize, and
// dividing a byte position by it gives a record count.
constexpr uint32_t kRecordSize = OSCLTCHK_SERVER_SECTION_MANIFEST_RECORD_SIZE;
// Chunk data comes as a header followed by the chunk's bytes, so a chunk takes ChunkSize plus this
// much in a member's answer and in the packed output.
constexpr uint32_t kChunkHeaderSize = OSCLTCHK_SERVER_SECTION_CHUNK_DATA_HEADER_SIZE;
// Room beyond the records a member is expected to send.
constexpr uint64_t kBufferSlack = 10240;

using Bytes = std::unique_ptr<uint8_t[]>;

// A per-call buffer of `size` bytes; null when out of memory or too large
// for a BufferType.
Bytes allocate(uint64_t size) {
  // Callers compute sizes in 64 bits and narrow them to the 32-bit BufferSize only after this has
  // succeeded, so their casts lose nothing.
  if (size > UINT32_MAX) return nullptr;
  // A size of zero still gives a non-null pointer, so null means failure and nothing else. A chunk
  // read that wants no chunks depends on this for its table of owners.
  return Bytes(new (std::nothrow) uint8_t[size ? size : 1]);
}

// The size follows the hash as two bytes, high byte first: 0x02 0xBC reads as 2 * 256 + 188 = 700.
// Two bytes cap a chunk at 65535 bytes.
uint16_t chunkSizeOf(const uint8_t* record) {
  return static_cast<uint16_t>((record[OSCLTCHK_HASH_SIZE] << 8) | record[OSCLTCHK_HASH_SIZE + 1]);
}

// The section a teamed read works on. `offset` counts from the start of the object, while the
// chunking context gives chunk offsets from the start of the section, so the two are added before
// a region is looked up. `chunking` is borrowed from the caller and used only to find wanted
// chunks by hash.
struct Section {
  ClientChunkingContextType* chunking;
  uint8_t id;
  uint64_t offset;
  uint32_t size;
};

// The region holding `at`, checked to hold it, and its serving member.
ErrorNum serving(const DataOperation& op, ClientTeamingDataContextType* context, const CredentialsType* credentials,
                 uint64_t at, TeamedObjectRegionType& region, bool& last, uint8_t& server, uint64_t* lookupTime) {
  const KeyType blank{};
  uint64_t elapsed = 0;
  StepTimer lookup;
  ErrorNum status = osCltTeamPrv_FindCachedRegionInfo(context, credentials, &blank, at, &region, &last, &elapsed);
  // The time is added before the status is looked at, so failed lookups count too.
  if (lookupTime) lookup.addTo(*lookupTime);
  // The lookup's own status goes back unlogged, because walkStep may turn an end of data into a
  // normal end of its walk. Callers add the message when it is a real failure.
  if (status != OSCLT_ERR_SUCCESS) return status;
  // The first test keeps the unsigned subtraction in the second from wrapping. A region at 1000 of
  // 500 bytes holds 1000 to 1499; offset 1500 gives 500 >= 500 and fails. The walks rely on this
  // check to move forward, since a region that holds `current` ends beyond it.
  if (at < region.TeamedObjectOffset || at - region.TeamedObjectOffset >= region.Size) {
    return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Region at %lu of %lu bytes does not hold offset %lu.",
                   region.TeamedObjectOffset, region.Size, at);
  }
  status = osCltTeamPrv_ChooseServerWithTheData(op.log(), &region, &server);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(status, "osCltTeamPrv_ChooseServerWithTheData returned error %d.", status);
  }
  return OSCLT_ERR_SUCCESS;
}

// One region of a walk over a section: the region at `current` and its
// serving member. A lookup meeting the data's end or a hole past the
// section's first byte ends the walk (`ended`); any other failure is returned.
ErrorNum walkStep(const DataOperation& op, ClientTeamingDataContextType* context, const CredentialsType* credentials,
                  const Section& s, uint64_t current, TeamedObjectRegionType& region, bool& last, uint8_t& server,
                  bool& ended, LowBWWritePipelineStatisticsType* statistics) {
  ended = false;
  const ErrorNum status =
      serving(op, context, credentials, current, region, last, server, &statistics->TotalGetExtentRegionsTime);
  if (status == OSCLT_ERR_SUCCESS) return status;
  // The comparison with the section's start separates a short section from an absent one. With a
  // section at 4096, an end met at 8192 leaves 4096 bytes already walked and is accepted, while
  // the same status at 4096 itself is returned as an error.
  if (isLookupEnd(status) && current > s.offset) {
    ended = true;
    op.line(OSCLT_LOG_LEVEL_INFO, "Ignored error : %d as we already read some data.", status);
    op.line(OSCLT_LOG_LEVEL_INFO, "currentOffset=%lu, sectionOffsetBytes=%lu, sectionSizeBytes=%u.", current, s.offset,
            s.size);
    return OSCLT_ERR_SUCCESS;
  }
  return op.fail(status, "osCltTeamPrv_FindRegionInfo returned error %d.", status);
}

// Puts the same request to each member that has a transport and succeeds only if checkAgreement
// accepts their answers, from which it fills `agreed`. The caller copies `agreed` to its outputs
// only on success.
ErrorNum teamedSeekToReadSections(DataOperation& op, ClientTeamingDataContextType* context,
                                  const CredentialsType* credentials, const SeekToReadSectionsRecord& asked,
                                  AgreedSizes& agreed) {
  // The flag is cleared before the seek goes out, so it stays cleared even when the seek then
  // fails.
  context->HaveCachedRegionInfo = false;
  const TeamMemberBitMask members = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  std::unique_ptr<SeekToReadSectionsRecord[]> records =
      memberRecords<SeekToReadSectionsRecord>(context, credentials, members);
  if (!records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    SeekToReadSectionsRecord& r = records[i];
    // The fields are copied one by one because memberRecords has already prepared each record from
    // the context and credentials, and assigning `asked` whole would overwrite that as well.
    r.offset = asked.offset;
    r.isForRaw = asked.isForRaw;
    r.sectionSize = asked.sectionSize;
    r.manifestDataSize = asked.manifestDataSize;
    r.chunkDataSize = asked.chunkDataSize;
    r.overlapping = asked.overlapping;
  }
  // The threads work directly on `records`, which this function owns, so their answers are read
  // from the same array afterwards.
  const ErrorNum status = fanOut(context, osCltTeamDataPrv_ObjectSeekToReadSectionsThread, records.get(), members);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(status, "SpawnerJoiner failed for Object Seek To Read Sections, error %d.", status);
  }
  // The skipper masks are kept per transaction slot as the writes' winners are.
  return checkAgreement(op, records.get(), members, agreed);
}

// What the first region walk of a teamed manifest read asks of each member.
struct ManifestPlan {
  // An upper bound used to size buffers, not an exact count. Zero means the member holds none of
  // the regions walked, and it is then sent a skip instead of a manifest request.
  uint64_t expectedChunks[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  // Section bytes lying in regions the member holds. With copies the same bytes count for each
  // holder, so the sum over the members can exceed the section's size.
  uint64_t regionBytes[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
};

// The shortest chunk the client cuts (bar the last of a stretch): the most
// chunks a stretch of L bytes can touch is (L + 2 * 699) / 700.
constexpr uint64_t kShortestChunk = 700;

// Walks the section's regions without asking the members for any manifest, and adds up what each
// one can be expected to send. It has to come first, because the split into askers and skippers
// and the buffer sizes follow from it. Data that ends inside the section is no failure: it sets
// *pPartialData and leaves the plan covering what was found.
ErrorNum planManifest(const DataOperation& op, ClientTeamingDataContextType* context,
                      const CredentialsType* credentials, const Section& s, TeamMemberBitMask members,
                      ManifestPlan& plan, bool* pPartialData, LowBWWritePipelineStatisticsType* statistics) {
  // The offset is 64 bits wide, so the sum is too, even though the size has only 32.
  const uint64_t end = s.offset + s.size;
  for (uint64_t current = s.offset; current < end;) {
    TeamedObjectRegionType region{};
    bool last = false, ended = false;
    uint8_t server = 0;
    const ErrorNum status = walkStep(op, context, credentials, s, current, region, last, server, ended, statistics);
    if (status != OSCLT_ERR_SUCCESS) return status;
    if (ended) {
      *pPartialData = true;
      return OSCLT_ERR_SUCCESS;
    }
    // Both ends are clipped to the section, as the first region may begin before it and the last
    // may run beyond it. For a section from 1000 to 2000 and a region from 0 to 1500, the stretch
    // is 1000 to 1500, a length of 500, and the walk goes on at 1500.
    const uint64_t stretchEnd = std::min(region.TeamedObjectOffset + region.Size, end);
    const uint64_t length = stretchEnd - current;
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      // Every holder is counted, not just the serving member, because each holder's manifest
      // includes the records of this region whether or not they are taken from it.
      if (!(members & region.TeamMemberHasDataBitmask & memberBit(i))) continue;
      // A stretch of 1400 bytes gives (1400 + 1398) / 700 = 3, allowing for a cut chunk at either
      // end. A stretch of one byte gives 1399 / 700 = 1, so any holder ends up above zero and is
      // never taken for a skipper.
      plan.expectedChunks[i] += (length + 2 * (kShortestChunk - 1)) / kShortestChunk;
      plan.regionBytes[i] += length;
    }
    current = stretchEnd;
    // The object's last region stops before the section does, so there is nothing further to look
    // up and the section is only partly backed by data.
    if (last && current < end) {
      *pPartialData = true;
      op.line(OSCLT_LOG_LEVEL_INFO, "partialData.");
      op.line(OSCLT_LOG_LEVEL_INFO, "currentOffset=%lu, sectionOffsetBytes=%lu, sectionSizeBytes=%u.", current,
              s.offset, s.size);
      break;
    }
  }
  return OSCLT_ERR_SUCCESS;
}

// The section's manifest put together region by region, each region's
// records taken from its serving member's manifest.
ErrorNum rebuildManifest(const DataOperation& op, ClientTeamingDataContextType* context,
                         const CredentialsType* credentials, const Section& s, TeamMemberBitMask askers,
                         const ManifestPlan& plan, const GetSectionManifestRecord* records, BufferType* out,
                         uint32_t* pNumSectionChunks, LowBWWritePipelineStatisticsType* statistics) {
  uint64_t position[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};  // bytes of each member's manifest consumed
  uint64_t used[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};      // region bytes taken from each member
  auto* output = static_cast<uint8_t*>(out->pBufferLocation);
  // On entry BufferSize is the room the caller offers; on success it is replaced by the bytes
  // used. It is saved here because the checks below need the original value.
  const uint32_t capacity = out->BufferSize;
  uint32_t placed = 0;
  *pNumSectionChunks = 0;
  const uint64_t end = s.offset + s.size;
  uint64_t current = s.offset;
  while (current < end) {
    op.line(OSCLT_LOG_LEVEL_DEBUG, "currentOffset=%lu ", current);
    TeamedObjectRegionType region{};
    bool last = false, ended = false;
    uint8_t m = 0;
    const ErrorNum status = walkStep(op, context, credentials, s, current, region, last, m, ended, statistics);
    if (status != OSCLT_ERR_SUCCESS) return status;
    // The data ending inside the section just ends the manifest early. The planning walk or the
    // members' replies are what report partial data, not this walk.
    if (ended) break;
    op.dump(OSCLT_LOG_LEVEL_DEBUG, "Using RegionInfo: ", rDbgPrv_LogTeamedObjectRegionType,
            static_cast<const TeamedObjectRegionType*>(&region));
    const uint64_t regionEnd = region.TeamedObjectOffset + region.Size;
    // Only the first region may be entered in the middle. After that the records have filled the
    // previous region exactly, so the next one must begin where it ended: after a region ending at
    // 4096, one starting at 0 or 2048 would mean the regions no longer match the records, and
    // record positions could not be trusted.
    if (placed > 0 && region.TeamedObjectOffset != current) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                     "End of last chunk not aligned to start of next region [%lu %lu] total region size expected for "
                     "team member %u, so can not extract next manifest record.",
                     current, region.TeamedObjectOffset, static_cast<unsigned>(m));
    }
    // This walk looks the regions up again after the exchange, so the member chosen now has to be
    // checked against those actually asked. Only askers have a prepared record and a buffer to
    // read from.
    if (!(askers & memberBit(m))) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Team member %u holds the region at %lu but sent no manifest.",
                     static_cast<unsigned>(m), region.TeamedObjectOffset);
    }
    const GetSectionManifestRecord& r = records[m];
    // When the section's end is aligned to a chunk boundary, a member may return more than was
    // asked, and the surplus is allowed for. With 600 planned bytes, a section of 1000 and an
    // actual size of 1300, the limit is 600 + 300 = 900. Partial data gets no such allowance.
    const uint64_t expected =
        plan.regionBytes[m] + (!r.partial && r.actualSize > s.size ? r.actualSize - s.size : 0);
    // The last chunk may run past `end`, as an aligned section does, since its size is checked
    // against the region and not against the section. The loop stops as soon as a chunk reaches or
    // passes either limit.
    while (current < regionEnd && current < end) {
      if (used[m] > expected) {
        return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                       "Overrun [%u/%u] total region size expected for team member %u, so can not extract next "
                       "manifest record.",
                       static_cast<unsigned>(used[m]), static_cast<unsigned>(expected), static_cast<unsigned>(m));
      }
      // The number of chunks the member reported and the bytes in its buffer are separate claims,
      // so both are checked before a record is read. Either one alone could lead past the valid
      // records.
      if (position[m] / kRecordSize >= r.chunks) {
        return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                       "Used %u out of %u chunks in manifest buffer for team member %u, so can not extract next "
                       "manifest record.",
                       static_cast<unsigned>(position[m] / kRecordSize), r.chunks, static_cast<unsigned>(m));
      }
      if (position[m] + kRecordSize > r.buffer.BufferSize) {
        return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                       "Used %u out of %u bytes in manifest buffer for team member %u, so can not extract next "
                       "manifest record.",
                       static_cast<unsigned>(position[m]), r.buffer.BufferSize, static_cast<unsigned>(m));
      }
      // `placed` grows only after this test, so it never exceeds `capacity` and the subtraction
      // cannot wrap. The test also bounds the loop: a record with size 0 leaves `current` where it
      // is but still uses up output room.
      if (capacity - placed < kRecordSize) {
        return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                       "Used %u out of %u bytes in output buffer, so no room for next manifest record.", placed,
                       capacity);
      }
      const uint8_t* record = static_cast<const uint8_t*>(r.buffer.pBufferLocation) + position[m];
      const uint16_t chunkSize = chunkSizeOf(record);
      // A chunk never crosses a region's end.
      if (chunkSize > regionEnd - current) {
        return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                       "Accessing chunk outside of current region [%lu %lu-%lu] total region size expected for team "
                       "member %u, so can not extract next manifest record.",
                       current + chunkSize, region.TeamedObjectOffset, regionEnd, static_cast<unsigned>(m));
      }
      // The record is copied byte for byte, hash and size together, so the output has the same
      // layout as a single server's manifest and loadManifest treats both alike.
      std::memcpy(output + placed, record, kRecordSize);
      placed += kRecordSize;
      // Every member holding the region holds the same records for it.
      for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
        // The other holders' positions move along too, so that a later region served by one of
        // them starts at the right record. If A and B both hold a region of three chunks and B
        // alone the next, B's position is already three records in when its turn comes.
        if (askers & region.TeamMemberHasDataBitmask & memberBit(i)) position[i] += kRecordSize;
      }
      ++*pNumSectionChunks;
      current += chunkSize;
      // Only the serving member is charged, unlike the positions above. With copies, a member's
      // `used` may therefore stay well below its planned bytes.
      used[m] += chunkSize;
      op.line(OSCLT_LOG_LEVEL_DEBUG,
              "TeamMemberWithTheData=%u, TotalRegionSize=%u/%u, TeamMemberChunkNumber=%u/%u, "
              "ManifestExtractionPos=%u, TeamMemberManifestBufferSize=%u, OutputNumSectionChunks=%u/%u, "
              "outputBufferSpaceUsed=%u, OutputBufferSize=%u, currentOffset=%lu",
              static_cast<unsigned>(m), static_cast<unsigned>(used[m]), static_cast<unsigned>(expected),
              static_cast<unsigned>(position[m] / kRecordSize), r.chunks, static_cast<unsigned>(position[m]),
              r.buffer.BufferSize, *pNumSectionChunks, capacity / kRecordSize, placed, capacity, current);
    }
    // No region follows, so a section longer than the data yields a shorter manifest and still
    // succeeds.
    if (last) break;
  }
  // The size now covers only the records placed. On the failure returns above it keeps the
  // caller's capacity, and the output may hold some records already.
  out->BufferSize = placed;
  return OSCLT_ERR_SUCCESS;
}

// Plans with one walk over the regions, exchanges with all members at once, checks each reply,
// then walks the regions again to merge the manifests into `out`. Records, skips and buffers
// belong to this call and must outlive the exchange, because the records point into the buffers.
// *pPartialData becomes true if either the plan or any member finds the data short.
ErrorNum teamedManifest(const DataOperation& op, ClientTeamingDataContextType* context,
                        const CredentialsType* credentials, const Section& s, bool align, uint32_t* pActualSectionSize,
                        uint32_t* pNumSectionChunks, bool* pPartialData, BufferType* out,
                        LowBWWritePipelineStatisticsType* statistics) {
  *pPartialData = false;
  const TeamMemberBitMask members = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  ManifestPlan plan;
  ErrorNum status = planManifest(op, context, credentials, s, members, plan, pPartialData, statistics);
  if (status != OSCLT_ERR_SUCCESS) return status;

  // The two masks never overlap and together cover `members`. Skippers still take part in the
  // exchange, since each of them has to echo the section's id.
  TeamMemberBitMask askers = 0, skippers = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    if (plan.expectedChunks[i] == 0) skippers |= memberBit(i);
    else askers |= memberBit(i);
  }
  std::unique_ptr<GetSectionManifestRecord[]> records =
      memberRecords<GetSectionManifestRecord>(context, credentials, askers);
  // The final argument is false for the manifest step and true for the chunk step of the same
  // section.
  std::unique_ptr<SkipSectionRecord[]> skips =
      skipRecords(context, credentials, skippers, s.id, s.offset, s.size, false);
  if (!records || !skips) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  Bytes buffers[OSCLT_MAXIMUM_TEAM_MEMBERS];
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(askers & memberBit(i))) continue;
    // The product is formed in 64 bits, so a very large plan is turned down by allocate instead of
    // wrapping to a small buffer.
    const uint64_t size = plan.expectedChunks[i] * kRecordSize + kBufferSlack;
    if (!(buffers[i] = allocate(size))) {
      return op.fail(OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for manifest payload for team member %u.",
                     i);
    }
    GetSectionManifestRecord& r = records[i];
    r.sectionId = s.id;
    r.offset = s.offset;
    r.size = s.size;
    r.align = align ? 1 : 0;
    // BufferSize goes out as the room available. After the exchange rebuildManifest takes it as
    // the limit of what may be read from this member.
    r.buffer = {static_cast<uint32_t>(size), buffers[i].get()};
    op.line(OSCLT_LOG_LEVEL_DEBUG, "TeamMember %u. MaxExpectedChunks=%u, RequestedRegionSizeTotal=%u, BufferSize=%u", i,
            static_cast<unsigned>(plan.expectedChunks[i]), static_cast<unsigned>(plan.regionBytes[i]),
            r.buffer.BufferSize);
  }
  // The later chunk read of this section takes its skippers from this slot, so it must use the
  // same id and follow this call. Only the low two bits choose the slot: ids 1 and 5 share slot 1,
  // and a manifest read for one replaces the mask left by the other.
  context->ManifestSkipperBitmasks[s.id & 3] = skippers;
  StepTimer exchange;
  status = runWithSkips(op, context, osCltTeamDataPrv_ObjectGetSectionManifestThread, records.get(), askers,
                        skips.get(), skippers, "Failed to spawn manifest reads, error : %d.",
                        "osCltThr_Joiner returned error %d in cleanup code.");
  // Time and call count are recorded before the status is tested, so a failed exchange shows in
  // the statistics as well.
  exchange.addTo(statistics->TotalGetSectionManifestTime, &statistics->GetSectionManifestCallCount);
  if (status != OSCLT_ERR_SUCCESS) return status;

  *pActualSectionSize = 0;
  // Adds up the records all askers sent. A chunk held by two members is counted twice, which is
  // why the total is compared with the output only when the object has no copies.
  uint64_t returned = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    const bool asker = (askers & memberBit(i)) != 0;
    if (!asker && !(skippers & memberBit(i))) continue;
    const uint8_t echoed = asker ? records[i].echoedId : skips[i].echoedId;
    // Both kinds of member must echo the id, which ties the reply to this section and not to
    // another one in progress.
    if (echoed != s.id) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Passed sectionTransactionId %u to %s but received %u from team member %u",
                     static_cast<unsigned>(s.id), asker ? "ObjectGetSectionManifest" : "TeamedObjectSkipSection",
                     static_cast<unsigned>(echoed), i);
    }
    if (!asker) continue;
    const GetSectionManifestRecord& r = records[i];
    // A member is asked only if the plan found a region of the section on it, so an empty manifest
    // contradicts the plan.
    if (r.chunks == 0) return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Team member %d unexpectedly did not return any of the manifest.", i);
    if (r.version != kDataVersion) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly received manifest version %u from team member %u.",
                     static_cast<unsigned>(r.version), i);
    }
    *pPartialData = *pPartialData || r.partial != 0;
    *pActualSectionSize = std::max(*pActualSectionSize, r.actualSize);
    returned += r.chunks;
    op.line(OSCLT_LOG_LEVEL_DEBUG, "TeamMember %u. ActualSectionSize=%u, NumSectionChunks=%u, BufferSize=%u, PartialData=%s",
            i, r.actualSize, r.chunks, r.buffer.BufferSize, yesNo(r.partial != 0));
  }
  op.line(OSCLT_LOG_LEVEL_DEBUG, "LargestActualSectionSize=%u, TotalNumChunksReturned=%u", *pActualSectionSize,
          static_cast<unsigned>(returned));
  // A section with no data at its start has already failed in planManifest. This catches what gets
  // through with nobody to ask: a section of size zero, whose walk never starts, or regions whose
  // holders have no transport.
  if (askers == 0) return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly did not retrieve any results.");

  // The replies have all been checked by now, so the merge can rely on each asker having sent at
  // least one record in the expected version.
  status = rebuildManifest(op, context, credentials, s, askers, plan, records.get(), out, pNumSectionChunks,
                           statistics);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // Without copies every record a member sent must have found its place.
  // The object's own duplication decides: its store's routing policy may
  // name another for objects made later.
  if (context->DataSegmentDuplication == 0 && *pNumSectionChunks != returned) {
    return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                   "Only put %u out of %u chunks returned from team members into output manifest buffer.",
                   *pNumSectionChunks, static_cast<unsigned>(returned));
  }
  return OSCLT_ERR_SUCCESS;
}

// Each wanted chunk asked of the member serving its region, the answers
// packed in the caller's order. `manifest` holds the wanted chunks' records
// in that order.
ErrorNum teamedChunks(const DataOperation& op, ClientTeamingDataContextType* context,
                      const CredentialsType* credentials, const Section& s, uint32_t wanted,
                      const ClientSectionManifestRecord* array, const BufferType& manifest, BufferType* out,
                      uint32_t* pReturned, LowBWWritePipelineStatisticsType* statistics) {
  const TeamMemberBitMask members = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  // Members that skipped the manifest must skip the chunks too, so the split is read back from the
  // slot the manifest read filled and not worked out anew. The mask with `members` drops any that
  // have no transport now.
  const TeamMemberBitMask skippers = context->ManifestSkipperBitmasks[s.id & 3] & members;
  const TeamMemberBitMask askers = members & ~skippers;
  // From here on, array[j] and record j of the manifest are taken to be the same chunk, which can
  // only hold if the counts match. The product is 64 bits wide so that a large `wanted` cannot
  // wrap into a false match.
  if (manifest.BufferSize != uint64_t{wanted} * kRecordSize) {
    return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Manifest of %u bytes for %u wanted chunks.", manifest.BufferSize, wanted);
  }
  // One byte per wanted chunk, naming its member. It is read twice: to deal the records out to the
  // members and, after the exchange, to gather the chunks in the same order.
  Bytes owners = allocate(wanted);
  if (!owners) {
    return op.fail(OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for recording which team members have the data.");
  }
  uint32_t chunks[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  uint64_t bytes[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  // Carried from one lookup to the next and not reset per chunk, so each search begins with what
  // the one before left here.
  uint32_t searchFrom = 0;
  for (uint32_t j = 0; j < wanted; ++j) {
    uint8_t found = 0;
    uint32_t offsetInSection = 0;
    ErrorNum status =
        osCltChk_GetChunkOffsetGivenChunkHash(s.chunking, array[j].Hash, &searchFrom, &found, &offsetInSection);
    if (status != OSCLT_ERR_SUCCESS) {
      return op.fail(status, "osCltChk_GetChunkOffsetGivenChunkHash returned error %d.", status);
    }
    // A lookup can succeed and still find nothing. The wanted hash is then not in the section's
    // loaded manifest, which has its own error code.
    if (!found) {
      return op.fail(OSCLT_ERR_PIPELINE_MANIFEST_PAYLOAD_INCONSISTENCY,
                     "osCltChk_GetChunkOffsetGivenChunkHash failed to find the hash in the chunking context");
    }
    TeamedObjectRegionType region{};
    bool last = false;
    uint8_t m = 0;
    // The chunk's offset is relative to the section, the lookup's to the object: a section at
    // 1048576 with a chunk 1400 bytes in is looked up at 1049976. The region holding the chunk's
    // first byte decides the member.
    status = serving(op, context, credentials, s.offset + offsetInSection, region, last, m,
                     &statistics->TotalGetExtentRegionsTime);
    // There is no allowance for the end of the data here, unlike in the walks: a wanted chunk was
    // listed in the manifest, so its region has to exist.
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "osCltTeamPrv_FindRegionInfo returned error %d.", status);
    if (!(members & memberBit(m))) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Team member %u serves chunk %u but has no transport.",
                     static_cast<unsigned>(m), j);
    }
    owners[j] = m;
    ++chunks[m];
    // Counts chunk data alone; the headers are added when the buffer is sized.
    bytes[m] += array[j].ChunkSize;
  }
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // A member that skipped the manifest has no request record in this exchange, so a chunk
    // assigned to it could not be fetched. This must be settled before the records are dealt out
    // below, which indexes by owner without a further test.
    if ((skippers & memberBit(i)) && chunks[i] > 0) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                     "Team member %d skipped doing GetSectionManifest but nevertheless has chunk data.", i);
    }
  }
  // An asker with none of the wanted chunks still gets a request, for zero chunks, because the
  // masks come from the manifest step and not from the counts here.
  std::unique_ptr<GetSectionChunksRecord[]> records = memberRecords<GetSectionChunksRecord>(context, credentials, askers);
  std::unique_ptr<SkipSectionRecord[]> skips = skipRecords(context, credentials, skippers, s.id, s.offset, s.size, true);
  if (!records || !skips) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  Bytes manifests[OSCLT_MAXIMUM_TEAM_MEMBERS], data[OSCLT_MAXIMUM_TEAM_MEMBERS];
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(askers & memberBit(i))) continue;
    const uint64_t manifestSize = uint64_t{chunks[i]} * kRecordSize + kBufferSlack;
    // Two chunks of 700 and 900 bytes need 1600 bytes, two headers and the slack.
    const uint64_t dataSize = bytes[i] + uint64_t{chunks[i]} * kChunkHeaderSize + kBufferSlack;
    if (!(manifests[i] = allocate(manifestSize))) {
      return op.fail(OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for manifest buffer.");
    }
    if (!(data[i] = allocate(dataSize))) {
      return op.fail(OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for chunk data payload.");
    }
    GetSectionChunksRecord& r = records[i];
    r.sectionId = s.id;
    r.offset = s.offset;
    r.size = s.size;
    r.chunks = chunks[i];
    // The manifest starts with size 0 because its BufferSize serves as the write position while
    // records are appended; the room it really has goes into manifestCapacity. The chunk buffer is
    // the other way round and starts with its full capacity.
    r.manifest = {0, manifests[i].get()};
    r.manifestCapacity = static_cast<uint32_t>(manifestSize);
    r.chunkData = {static_cast<uint32_t>(dataSize), data[i].get()};
  }
  const auto* wantedRecords = static_cast<const uint8_t*>(manifest.pBufferLocation);
  // Records are dealt out in the caller's order, so each member sees its own in that order. With
  // owners 0, 1, 0, member 0 gets records 0 and 2 and member 1 gets record 1.
  for (uint32_t j = 0; j < wanted; ++j) {
    GetSectionChunksRecord& r = records[owners[j]];
    // No room check is needed, as the buffer was sized from chunks[i], which was counted over
    // these same owners.
    std::memcpy(static_cast<uint8_t*>(r.manifest.pBufferLocation) + r.manifest.BufferSize,
                wantedRecords + static_cast<size_t>(j) * kRecordSize, kRecordSize);
    r.manifest.BufferSize += kRecordSize;
  }
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (askers & memberBit(i)) {
      op.line(OSCLT_LOG_LEVEL_DEBUG, "GetSectionChunks teamMemberIndex=%u, sectionOffsetBytes=%lu, sectionSizeBytes=%u.",
              i, s.offset, s.size);
    } else if (skippers & memberBit(i)) {
      op.line(OSCLT_LOG_LEVEL_DEBUG, "SkipSection Chunks teamMemberIndex=%u, sectionOffsetBytes=%lu, sectionSizeBytes=%u.",
              i, s.offset, s.size);
    }
  }
  StepTimer exchange;
  ErrorNum status = runWithSkips(op, context, osCltTeamDataPrv_ObjectGetSectionChunksThread, records.get(), askers,
                                 skips.get(), skippers, "Failed to spawn chunk reads, error : %d.",
                                 "osCltThr_Joiner returned error %d in cleanup code.");
  exchange.addTo(statistics->TotalGetSectionChunksTime, &statistics->GetSectionChunksCallCount);
  if (status != OSCLT_ERR_SUCCESS) return status;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    const bool asker = (askers & memberBit(i)) != 0;
    if (!asker && !(skippers & memberBit(i))) continue;
    const uint8_t echoed = asker ? records[i].echoedId : skips[i].echoedId;
    if (echoed != s.id) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Passed sectionTransactionId %u but received %u from team member %u",
                     static_cast<unsigned>(s.id), static_cast<unsigned>(echoed), i);
    }
    if (!asker) continue;
    // The counts must match exactly. The gathering below takes one chunk per wanted entry, so a
    // missing or extra chunk would shift all that follow in that member's data.
    if (records[i].returned != chunks[i]) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Received %u chunks from team member %u when %u were expected",
                     records[i].returned, i, chunks[i]);
    }
    if (records[i].version != kDataVersion) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                     "Received chunk data version %u from team member %u when OSCLTCHK_CHUNK_DATA_VERSION_V1 was expected",
                     static_cast<unsigned>(records[i].version), i);
    }
  }
  // How far each member's data has been read. It moves by whole chunks, header included.
  uint64_t taken[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  auto* output = static_cast<uint8_t*>(out->pBufferLocation);
  const uint64_t capacity = out->BufferSize;
  uint64_t packed = 0;
  // Undoes the dealing out: with owners 0, 1, 0 the output takes the first chunk of member 0, the
  // first of member 1, then the second of member 0. This depends on each member answering in the
  // order of the manifest it was sent.
  for (uint32_t j = 0; j < wanted; ++j) {
    const uint8_t m = owners[j];
    const BufferType& from = records[m].chunkData;
    // The length comes from the caller's array and not from the header in the data, so the array
    // must give the sizes the members hold.
    const uint64_t size = uint64_t{array[j].ChunkSize} + kChunkHeaderSize;
    if (taken[m] + size > from.BufferSize) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Want to extract more chunk data than team member %u has.",
                     static_cast<unsigned>(m));
    }
    // Tested for each chunk before it is copied, so nothing is written past the room the caller
    // gave, though earlier chunks are already in place when it fails.
    if (packed + size > capacity) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Not enough output buffer room to pack all the results.");
    }
    std::memcpy(output + packed, static_cast<const uint8_t*>(from.pBufferLocation) + taken[m], size);
    taken[m] += size;
    packed += size;
    // Added to and never reset here, so the caller has to start it at zero.
    ++*pReturned;
  }
  // `packed` never passes `capacity`, which came from a 32-bit field, so the cast keeps the value.
  out->BufferSize = static_cast<uint32_t>(packed);
  return OSCLT_ERR_SUCCESS;
}

// The manifest, from the one server or rebuilt from the team, into the
// chunking context.
ErrorNum loadManifest(const DataOperation& op, ClientChunkingContextType* chunking, const uint32_t* pActualSectionSize,
                      const uint32_t* pNumSectionChunks, const bool* pPartialData, const BufferType* manifest) {
  // The manifest's BufferSize must by now be the bytes used and no longer the room offered. The
  // chunk step looks wanted hashes up in this same context, so a section's manifest has to be
  // loaded before its chunks are asked for.
  const ErrorNum status = osCltChk_LoadServerSectionManifest(chunking, *pActualSectionSize, *pNumSectionChunks, manifest);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to load section manifest. Error : %d.", status);
  if (op.willLog(OSCLT_LOG_LEVEL_DEBUG)) {
    op.line(OSCLT_LOG_LEVEL_DEBUG, "ActualSectionSize: %u", *pActualSectionSize);
    op.line(OSCLT_LOG_LEVEL_DEBUG, "NumSectionChunks: %u", *pNumSectionChunks);
    op.line(OSCLT_LOG_LEVEL_DEBUG, "*pPartialData: %s", yesNo(*pPartialData));
    op.line(OSCLT_LOG_LEVEL_DEBUG, "TransportManifestBuffer returned bytes: %u", manifest->BufferSize);
  }
  return OSCLT_ERR_SUCCESS;
}

// The chunks returned, all of those wanted, into the chunking context.
ErrorNum loadChunks(const DataOperation& op, ClientChunkingContextType* chunking, uint32_t returned, uint32_t wanted,
                    const BufferType* chunkData) {
  // The loader is told `wanted` as the number of chunks in the buffer, so a different count has to
  // be caught first.
  if (returned != wanted) {
    return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                   "numberOfChunksReturned (%u) mismatch with requested unmatchedManifestArraySize (%u).", returned,
                   wanted);
  }
  const ErrorNum status = osCltChk_LoadServerSectionChunkData(chunking, wanted, chunkData, chunkData->BufferSize);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to LoadServerSectionChunkData. Error : %d.", status);
  op.line(OSCLT_LOG_LEVEL_DEBUG, "pTransportChunkDataBuffer Size (Bytes): %u", chunkData->BufferSize);
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

// Agrees the section and buffer sizes for the reads that follow, with the whole team or with the
// one server. In team mode the outputs are zeroed first and filled only once all members agree, so
// a failed seek leaves them at zero.
ErrorNum osCltTeamData_ObjectSeekToReadSections(
    ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials, uint64_t seekToReadOffset,
    bool isForRawRead, uint32_t requestedSectionSize, uint32_t requestedMaximumManifestDataSize,
    uint32_t requestedMaximumChunkDataSize, uint16_t requestedMaximumOverlappingSectionTransactions,
    uint32_t* pAgreedSectionSize, uint32_t* pAgreedMaximumManifestDataSize, uint32_t* pAgreedMaximumChunkDataSize,
    uint16_t* pAgreedMaximumOverlappingSectionTransactions) {
  // Tested apart from the other pointers, because the operation object that reports errors is
  // itself built from the context.
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_SEEK_TO_READ_SECTIONS, __func__, OSCLT_LOG_LEVEL_INFO);
  // The pointers are refused before the lock is taken, so the locked part can use them without
  // further tests.
  if (anyNull(pClientCredentials, pAgreedSectionSize, pAgreedMaximumManifestDataSize, pAgreedMaximumChunkDataSize,
              pAgreedMaximumOverlappingSectionTransactions)) {
    return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  }
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_DEBUG, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    if (op.willLog(OSCLT_LOG_LEVEL_INFO)) {
      op.line(OSCLT_LOG_LEVEL_INFO, "seekToReadOffset: %lu", seekToReadOffset);
      op.line(OSCLT_LOG_LEVEL_INFO, "isForRawRead: %s", yesNo(isForRawRead));
    }
    // Filled in both modes, since the logging uses it too; only the team path sends it on.
    SeekToReadSectionsRecord asked;
    asked.offset = seekToReadOffset;
    asked.isForRaw = isForRawRead ? 1 : 0;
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
      const ErrorNum status = teamedSeekToReadSections(op, context, pClientCredentials, asked, agreed);
      if (status != OSCLT_ERR_SUCCESS) return status;
      *pAgreedSectionSize = agreed.section;
      *pAgreedMaximumManifestDataSize = agreed.manifest;
      *pAgreedMaximumChunkDataSize = agreed.chunkData;
      *pAgreedMaximumOverlappingSectionTransactions = agreed.overlapping;
    } else {
      ClientTransportDataContextType* transport = initialTransport(context);
      // The credentials are derived for this transport and live on the stack, which is enough
      // because the call below returns before they go out of scope.
      const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
      const ErrorNum status = osCltTrnData_ObjectSeekToReadSections(
          transport, &credentials, seekToReadOffset, isForRawRead ? 1 : 0, requestedSectionSize,
          requestedMaximumManifestDataSize, requestedMaximumChunkDataSize,
          requestedMaximumOverlappingSectionTransactions, pAgreedSectionSize, pAgreedMaximumManifestDataSize,
          pAgreedMaximumChunkDataSize, pAgreedMaximumOverlappingSectionTransactions);
      if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to seek to read sections.");
    }
    logAgreedSizes(op, {*pAgreedSectionSize, *pAgreedMaximumManifestDataSize, *pAgreedMaximumChunkDataSize,
                        *pAgreedMaximumOverlappingSectionTransactions});
    return OSCLT_ERR_SUCCESS;
  });
}

// Fetches the manifest of a section and loads it into the chunking context, which the chunk read
// later searches. The manifest buffer's BufferSize is its room on entry. Both paths check version
// and section id before loading, so a reply that fails a check leaves the chunking context
// untouched by this call.
ErrorNum osCltTeamData_ObjectGetSectionManifest(ClientTeamingDataContextType* context,
                                                const CredentialsType* pClientCredentials,
                                                ClientChunkingContextType* pChunkingContext,
                                                uint8_t sectionTransactionId, uint64_t sectionOffsetBytes,
                                                uint32_t sectionSizeBytes, bool alignSectionEndToChunkBoundary,
                                                uint32_t* pActualSectionSize, uint32_t* pNumSectionChunks,
                                                bool* pPartialData, BufferType* pTransportManifestBuffer,
                                                LowBWWritePipelineStatisticsType* pStatistics) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_GET_SECTION_MANIFEST, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (anyNull(pClientCredentials, pChunkingContext, pActualSectionSize, pNumSectionChunks, pPartialData,
              pTransportManifestBuffer, pStatistics)) {
    return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  }
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_DEBUG, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    ErrorNum status = OSCLT_ERR_SUCCESS;
    if (context->TeamingMode) {
      const Section section{pChunkingContext, sectionTransactionId, sectionOffsetBytes, sectionSizeBytes};
      status = teamedManifest(op, context, pClientCredentials, section, alignSectionEndToChunkBoundary,
                              pActualSectionSize, pNumSectionChunks, pPartialData, pTransportManifestBuffer,
                              pStatistics);
      // teamedManifest has already checked each member's version and echoed id, so only the load
      // remains on this path.
      if (status != OSCLT_ERR_SUCCESS) return status;
      return loadManifest(op, pChunkingContext, pActualSectionSize, pNumSectionChunks, pPartialData,
                          pTransportManifestBuffer);
    }
    ClientTransportDataContextType* transport = initialTransport(context);
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    // The transport reports these as bytes. `partial` is turned into the caller's bool only after
    // the exchange succeeds.
    uint8_t echoedId = 0, version = 0, partial = 0;
    StepTimer exchange;
    status = osCltTrnData_ObjectGetSectionManifest(
        transport, &credentials, sectionTransactionId, sectionOffsetBytes, sectionSizeBytes,
        alignSectionEndToChunkBoundary ? 1 : 0, &echoedId, pActualSectionSize, pNumSectionChunks, &version, &partial,
        pTransportManifestBuffer);
    exchange.addTo(pStatistics->TotalGetSectionManifestTime, &pStatistics->GetSectionManifestCallCount);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to get section manifest.");
    *pPartialData = partial != 0;
    if (version != kDataVersion) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly received manifest version %u", static_cast<unsigned>(version));
    }
    if (echoedId != sectionTransactionId) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Passed sectionTransactionId %u to ObjectGetSectionManifest but received %u",
                     static_cast<unsigned>(sectionTransactionId), static_cast<unsigned>(echoedId));
    }
    return loadManifest(op, pChunkingContext, pActualSectionSize, pNumSectionChunks, pPartialData,
                        pTransportManifestBuffer);
  });
}

// Fetches the chunks the client lacks, in a fixed order: mark them in the chunking context, write
// their records to the manifest buffer, exchange, then load the data. The section's manifest must
// already be loaded into the same context, and on a team it must have been read under the same
// transaction id, as that decides which members skip.
ErrorNum osCltTeamData_ObjectGetSectionChunks(ClientTeamingDataContextType* context,
                                              const CredentialsType* pClientCredentials,
                                              ClientChunkingContextType* pChunkingContext,
                                              uint8_t sectionTransactionId, uint64_t sectionOffsetBytes,
                                              uint32_t sectionSizeBytes, uint32_t unmatchedManifestArraySize,
                                              const ClientSectionManifestRecord* pUnmatchedManifestArray,
                                              BufferType* pTransportManifestBuffer,
                                              BufferType* pTransportChunkDataBuffer,
                                              LowBWWritePipelineStatisticsType* pStatistics) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_GET_SECTION_CHUNKS, __func__, OSCLT_LOG_LEVEL_DEBUG);
  // The array is left out of this test because it may be null when no chunks are wanted; the
  // locked part checks it together with its count.
  if (anyNull(pClientCredentials, pChunkingContext, pTransportManifestBuffer, pTransportChunkDataBuffer,
              pStatistics)) {
    return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  }
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_DEBUG, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    if (unmatchedManifestArraySize != 0 && !pUnmatchedManifestArray) {
      return op.fail(OSCLT_CLTERR_NULL_PARAMETER, "pUnmatchedManifestArray is null.");
    }
    StepTimer mark;
    // Marking comes before populating, because the populate step writes only the records of
    // unmatched chunks and this call is what tells the context which those are.
    ErrorNum status = osCltChk_MarkNewClientChunks(pChunkingContext, unmatchedManifestArraySize, pUnmatchedManifestArray);
    mark.addTo(pStatistics->TotalMarkNewChunksTime, &pStatistics->MarkNewChunksCallCount);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to mark the new chunks.");
    uint32_t bytesAdded = 0, count = 0;
    StepTimer populate;
    status = osCltChk_PopulateServerSectionManifestBuffer(
        pChunkingContext, OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_UNMATCHED_CHUNKS, 1, OSCLTCHK_HASH_SIZE,
        pTransportManifestBuffer, &bytesAdded, &count);
    populate.addTo(pStatistics->TotalPopulateManifestBufferTime, &pStatistics->PopulateManifestBufferCallCount);
    if (status != OSCLT_ERR_SUCCESS) {
      // The caller gets an internal error whatever the populate step returned; the original status
      // appears only in the message.
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Failed to populate the manifest buffer. Error : %d.", status);
    }
    // A view of the caller's memory, not a copy, with the bytes written as its size. The caller's
    // own struct keeps the full capacity, which the single-server request passes separately, so
    // its BufferSize must not be overwritten with bytesAdded.
    const BufferType manifest{bytesAdded, pTransportManifestBuffer->pBufferLocation};
    // The team path counts this up chunk by chunk, so it has to start at zero.
    uint32_t returned = 0;
    if (context->TeamingMode) {
      const Section section{pChunkingContext, sectionTransactionId, sectionOffsetBytes, sectionSizeBytes};
      status = teamedChunks(op, context, pClientCredentials, section, unmatchedManifestArraySize,
                            pUnmatchedManifestArray, manifest, pTransportChunkDataBuffer, &returned, pStatistics);
      // The count and data are passed on only after success; a failed exchange leaves the chunking
      // context marked but without the new data.
      if (status != OSCLT_ERR_SUCCESS) return status;
      return loadChunks(op, pChunkingContext, returned, unmatchedManifestArraySize, pTransportChunkDataBuffer);
    }
    ClientTransportDataContextType* transport = initialTransport(context);
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    uint8_t echoedId = 0, version = 0;
    StepTimer exchange;
    // The manifest names exactly the chunks wanted, so not all of the section's
    // are asked for: those would come back beside them and fail the count check
    // below (and a call that wants none would fetch every chunk).
    status = osCltTrnData_ObjectGetSectionChunks(transport, &credentials, sectionTransactionId, sectionOffsetBytes,
                                                 sectionSizeBytes, unmatchedManifestArraySize, kDataVersion,
                                                 kOnlyTheListedChunks, &manifest, pTransportManifestBuffer->BufferSize,
                                                 &echoedId, &returned, &version, pTransportChunkDataBuffer);
    exchange.addTo(pStatistics->TotalGetSectionChunksTime, &pStatistics->GetSectionChunksCallCount);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to get section chunks.");
    // The id and version are checked before loadChunks, so data from another section or in another
    // format is not loaded.
    if (echoedId != sectionTransactionId) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Passed in sectionTransactionId %u but received %u.",
                     static_cast<unsigned>(sectionTransactionId), static_cast<unsigned>(echoedId));
    }
    if (version != kDataVersion) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                     "Received chunk data version %u when OSCLTCHK_CHUNK_DATA_VERSION_V1 was expected",
                     static_cast<unsigned>(version));
    }
    // Both paths end in the same count check and load, and the chunk buffer's BufferSize must be
    // the bytes returned by then, since it is handed on as the amount of data.
    return loadChunks(op, pChunkingContext, returned, unmatchedManifestArraySize, pTransportChunkDataBuffer);
  });
}
