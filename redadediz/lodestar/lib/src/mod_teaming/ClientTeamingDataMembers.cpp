// Per-member data thread bodies: one data-transport operation each, on the
// member's own transport with the secure-mode hash of that member's login.
#include <cstring>

#include "mod_chunker/ClientChunker.h"
#include "mod_lib/ClientDebugConventions.h"
#include "mod_teaming/TeamDataMembersPrivate.h"
#include "mod_teaming/TeamDataSteps.h"

namespace teamdata {

namespace {

// The body every member thread shares: a null record is logged and left;
// otherwise call(record, transport, credentials) runs and its status is
// kept, a failure logged as `failure` (index, status).
template <typename Record, typename Call>
void* memberThread(void* argument, const char* name, const char* failure, Call&& call) {
  // The cast is unchecked, so the argument must be the address of exactly the record type the
  // thread function names. A starter has to pair the two by hand, as
  // osCltTeamDataPrv_CloseTransports does with MemberHead and the close thread.
  auto* record = static_cast<Record*>(argument);
  if (!record) {
    // With no record there is no context to log through and no status field to set, so the log
    // lines are the only trace of this case.
    osCltTbl_Log(nullptr, OSCLT_LOG_LEVEL_ERROR, __FILE__, name, __LINE__, "The given arguments pointer is null.");
    osCltTbl_LogReturnStatus(nullptr, __FILE__, name, __LINE__, OSCLT_CLTERR_NULL_PARAMETER);
    return nullptr;
  }
  ClientTeamingDataContextType* context = record->context;
  // memberIndex selects the slot and must be below OSCLT_MAXIMUM_TEAM_MEMBERS. The pointer is read
  // once, before the operation runs; operations that need the slot itself, open and close, ignore
  // this copy and take the slot's address from the context.
  ClientTransportDataContextType* transport = context->Transports[record->memberIndex];
  CredentialsSecureModeType credentials{};
  // A record without a login skips the hash and keeps the empty value. The operation is still
  // given a valid pointer, because it gets the address of this local, which lives until the call
  // has returned.
  if (record->credentials) credentials = memberCredentials(transport, record->credentials);
  record->status = call(*record, transport, &credentials);
  if (record->status != OSCLT_ERR_SUCCESS) {
    // The failure text is used as the format string, so each caller's text must hold exactly two
    // integer conversions, index first and status second. The name comes from the caller because
    // __func__ here would give memberThread for every operation.
    osCltTbl_Log(&context->LogContext, OSCLT_LOG_LEVEL_ERROR, __FILE__, name, __LINE__, failure,
                 static_cast<unsigned>(record->memberIndex), record->status);
    osCltTbl_LogReturnStatus(&context->LogContext, __FILE__, name, __LINE__, record->status);
  }
  // The thread's return value carries nothing, on success or failure. The outcome and any outputs
  // are in the record, which must therefore stay alive until the thread has been joined.
  return nullptr;
}

// Supplies the capture-free lambda header, and the braces written after the macro become its body.
// The explicit ErrorNum return type lets a body mix transport results with plain error constants.
// Without captures, everything a body needs has to come through the record.
#define TEAMDATA_MEMBER(Record) \
  [](Record & r, ClientTransportDataContextType * transport, const CredentialsSecureModeType* credentials) -> ErrorNum

}  // namespace

// Walks packed records, each a hash, a two-byte size with the high byte first, an algorithm byte
// and then the compressed data. Logs one line per record with a running total of sizes: records of
// 300 and 20 bytes give totals of 300 and 320. It only reads the payload, and a null buffer logs
// nothing.
void logChunkDataRecords(LogContextType* log, uint32_t level, const char* function, const BufferType& payload,
                         uint32_t records) {
  // Leaves before any parsing or hash formatting when the level is off, so the store path pays
  // only for this check in normal running.
  if (!osCltTbl_CheckWillLog(log, level)) return;
  const auto* bytes = static_cast<const uint8_t*>(payload.pBufferLocation);
  uint64_t at = 0;
  uint32_t total = 0;
  for (uint32_t chunk = 0; bytes && chunk < records; ++chunk) {
    // Stops quietly when the next header would run past the payload, so a count larger than the
    // data cannot cause a read beyond its end. The offset is 64 bits wide, so adding the header
    // size does not wrap.
    if (at + OSCLTCHK_SERVER_SECTION_CHUNK_DATA_HEADER_SIZE > payload.BufferSize) return;
    const uint8_t* header = bytes + at;
    const uint8_t high = header[OSCLTCHK_HASH_SIZE], low = header[OSCLTCHK_HASH_SIZE + 1];
    // Bytes 0x01 and 0x2c give (1 << 8) | 44 = 300. Two bytes limit one record's compressed size
    // to 65535.
    const uint32_t size = (uint32_t{high} << 8) | low;
    const uint32_t algorithm = header[OSCLTCHK_HASH_SIZE + 2];
    total += size;
    // Two characters for each hash byte, plus one for the terminator.
    char hash[2 * OSCLTCHK_HASH_SIZE + 1];
    rDbgPrv_GenerateString(hash, header, OSCLTCHK_HASH_SIZE);
    osCltTbl_Log(log, level, __FILE__, function, __LINE__,
                 "Chunk = %u, Hash = %s, CompressedSize = [%02x %02x = %u], Algo = %u, TotalCompressedSize = %u", chunk,
                 hash, high, low, size, algorithm, total);
    // The size counts only the compressed data, so the header length is added to land on the next
    // record. With a size of 300 the offset moves on by the header size plus 300.
    at += OSCLTCHK_SERVER_SECTION_CHUNK_DATA_HEADER_SIZE + size;
  }
}

// Passes the address of the member's slot instead of the pointer memberThread read, since the slot
// is where the new transport goes. The login used here is credentialsInternal, not the hashed
// credentials. The connected address is received in a local and dropped.
void* osCltTeamDataPrv_OpenDataSessionThread(void* argument) {
  return memberThread<OpenMemberRecord>(
      argument, __func__, "Failed to open transport for team member %d, error %d.",
      [](OpenMemberRecord& r, ClientTransportDataContextType*, const CredentialsSecureModeType*) -> ErrorNum {
        AddressPortType connected{};
        return osCltTrnData_OpenDataSession(&r.context->LogContext, &r.address, r.credentialsInternal, r.options,
                                            r.context->pStatistics, &r.context->Transports[r.memberIndex],
                                            &connected);
      });
}

// Needs only the common head of a record, because context and index are enough to find the slot.
// The slot is not cleared here; osCltTeamDataPrv_CloseTransports does that after the fan-out.
void* osCltTeamDataPrv_CloseDataSessionThread(void* argument) {
  return memberThread<MemberHead>(
      argument, __func__, "Failed to close data session for team member %u, error %d.",
      [](MemberHead& r, ClientTransportDataContextType*, const CredentialsSecureModeType*) -> ErrorNum {
        return osCltTrnData_CloseDataSession(&r.context->Transports[r.memberIndex]);
      });
}

// The member index serves twice: it selects the transport in memberThread and is also sent as an
// argument of the call. Renumbering the slots would therefore change what the server is told.
void* osCltTeamDataPrv_TeamedModeSessionThread(void* argument) {
  return memberThread<TeamedModeRecord>(
      argument, __func__, "Failed to make transport for team member %d a teamed mode session, error %d.",
      TEAMDATA_MEMBER(TeamedModeRecord) {
        return osCltTrnData_TeamedModeSession(transport, credentials, r.storeKey, r.memberIndex, r.storeUUID,
                                              r.objectKey, r.store, r.object);
      });
}

void* osCltTeamDataPrv_StartObjectDataJobThread(void* argument) {
  return memberThread<StartJobRecord>(
      argument, __func__, "Failed to Start Object Data Job for team member %u, error %d.",
      TEAMDATA_MEMBER(StartJobRecord) {
        return osCltTrnData_StartObjectDataJob(transport, credentials, r.storeKey, r.objectKey, r.jobReference,
                                               r.teaming, r.properties, r.store, r.object, r.flushFrequency,
                                               r.keyHashPolicy, r.jobId);
      });
}

void* osCltTeamDataPrv_FinishObjectDataJobThread(void* argument) {
  return memberThread<FinishJobRecord>(
      argument, __func__, "Failed to Finish Object Data Job for team member %u, error %d.",
      TEAMDATA_MEMBER(FinishJobRecord) {
        return osCltTrnData_FinishObjectDataJob(transport, credentials, r.statistics, r.job);
      });
}

void* osCltTeamDataPrv_TeamedGetServerPropertiesThread(void* argument) {
  return memberThread<ServerPropertiesRecord>(
      argument, __func__, "Failed to Get Server Properties for team member %d, error %d.",
      TEAMDATA_MEMBER(ServerPropertiesRecord) {
        return osCltTrnData_GetServerProperties(transport, credentials, r.clientVersion, r.properties);
      });
}

void* osCltTeamDataPrv_ObjectSeekToCloneExtentsThread(void* argument) {
  return memberThread<SeekToCloneRecord>(
      argument, __func__, "Failed to Object Seek To Clone Extents for team member %d, error %d.",
      TEAMDATA_MEMBER(SeekToCloneRecord) {
        return osCltTrnData_ObjectSeekToCloneExtents(transport, credentials, r.offset, r.truncate,
                                                     r.cachedParentExtents);
      });
}

// The partial, past and not-open flags and the byte count are written straight into this member's
// record, so members running at once do not share these outputs.
void* osCltTeamDataPrv_ObjectCloneExtentThread(void* argument) {
  return memberThread<CloneExtentRecord>(
      argument, __func__, "Failed to Object Clone Extent for team member %d, error %d.",
      TEAMDATA_MEMBER(CloneExtentRecord) {
        return osCltTrnData_ObjectCloneExtent(transport, credentials, r.parentCount, r.parents, r.child, &r.partial,
                                              &r.past, &r.notOpen, &r.bytesCloned, r.badParent);
      });
}

void* osCltTeamDataPrv_ObjectSeekToReadParentExtentsThread(void* argument) {
  return memberThread<SeekToReadParentRecord>(
      argument, __func__, "Failed to Object Seek To Read Parent Extents for team member %d, error %d.",
      TEAMDATA_MEMBER(SeekToReadParentRecord) {
        return osCltTrnData_ObjectSeekToReadParentExtents(transport, credentials, r.lowBandwidth, r.requested,
                                                          &r.agreed);
      });
}

void* osCltTeamDataPrv_TeamedObjectSkipParentExtentBytesThread(void* argument) {
  return memberThread<SkipParentBytesRecord>(
      argument, __func__, "Failed to Skip Read Parent Extent Bytes for team member %d, error %d.",
      TEAMDATA_MEMBER(SkipParentBytesRecord) {
        return osCltTrnData_TeamedObjectSkipParentExtentBytes(transport, credentials, &r.extent, &r.partial);
      });
}

void* osCltTeamDataPrv_ObjectOpenParentThread(void* argument) {
  return memberThread<ParentRecord>(argument, __func__, "Failed to Object Open Parent for team member %d, error %d.",
                                    TEAMDATA_MEMBER(ParentRecord) {
                                      return osCltTrnData_ObjectOpenParent(transport, credentials, r.key, r.object);
                                    });
}

// Shares ParentRecord with the open thread but reads only the key, so the object field has no
// effect on a close.
void* osCltTeamDataPrv_ObjectCloseParentThread(void* argument) {
  return memberThread<ParentRecord>(argument, __func__, "Failed to Object Close Parent for team member %d, error %d.",
                                    TEAMDATA_MEMBER(ParentRecord) {
                                      return osCltTrnData_ObjectCloseParent(transport, credentials, r.key);
                                    });
}

// The plain sizes are the request and the agreed ones are outputs. Each member's answer stays in
// its own record and nothing here compares the answers between members.
void* osCltTeamDataPrv_ObjectSeekToWriteSectionsThread(void* argument) {
  return memberThread<SeekToWriteSectionsRecord>(
      argument, __func__, "Failed to seek to write sections for team member %u, error %d.",
      TEAMDATA_MEMBER(SeekToWriteSectionsRecord) {
        return osCltTrnData_ObjectSeekToWriteSections(
            transport, credentials, r.offset, r.truncate, r.isForRaw, r.sectionSize, r.manifestDataSize,
            r.chunkDataSize, r.overlapping, &r.agreedSectionSize, &r.agreedManifestDataSize, &r.agreedChunkDataSize,
            &r.agreedOverlapping);
      });
}

void* osCltTeamDataPrv_ObjectFlushThread(void* argument) {
  return memberThread<FlushRecord>(argument, __func__, "Failed to flush object for team member %u, error %d.",
                                   TEAMDATA_MEMBER(FlushRecord) {
                                     return osCltTrnData_ObjectFlush(transport, credentials, r.writeOffset,
                                                                     r.statistics, r.checkpointOnly,
                                                                     r.keepOutstandingTransactions, r.dataSize,
                                                                     r.dataStored, r.jobStatistics);
                                   });
}

// Builds the manifest of the section in the member's buffer, then bids with it. The same memory is
// handed over for the reply, so the manifest must not be relied on after the call. Its details,
// such as sparseness and the number of key hash bytes, come from the context's policy.
void* osCltTeamDataPrv_TeamedObjectBidSectionThread(void* argument) {
  return memberThread<BidSectionRecord>(
      argument, __func__, "Failed to Bid Section for team member %u, error %d.", TEAMDATA_MEMBER(BidSectionRecord) {
        ClientTeamingDataContextType* context = r.context;
        const KeyHashPolicyType& policy = context->KeyHashPolicy;
        uint32_t bytesAdded = 0, keyChunks = 0;
        StepTimer populate;
        ErrorNum status = osCltChk_PopulateServerSectionManifestBuffer(
            r.chunking, OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_BID, policy.SparseIndexSparseness,
            policy.NumberOfKeyHashBytes, &r.buffer, &bytesAdded, &keyChunks);
        // Runs before the status check, so the time of a failed populate is counted too.
        populate.addTo(r.populateMicroseconds);
        if (status != OSCLT_ERR_SUCCESS) {
          OSCLT_LOG_ERROR(&context->LogContext, "Failed to populate the manifest buffer. Error : %d.", status);
          // The chunker's own code goes only to the log; the record gets the general internal
          // error.
          return OSCLT_ERR_INTERNAL_ERROR;
        }
        // The size is the number of bytes just written, not the buffer's capacity, which is passed
        // separately below. With 4096 bytes of capacity and 600 added, the manifest is 600 bytes
        // long.
        const BufferType manifest{bytesAdded, r.buffer.pBufferLocation};
        // A copy, so a length the transport stores in it leaves the record's buffer size at full
        // capacity.
        BufferType matched = r.buffer;
        return osCltTrnData_TeamedObjectBidSection(transport, credentials, r.sectionId, r.offset, r.size, keyChunks,
                                                   policy.NumberOfKeyHashBytes, kSectionManifestVersion, &manifest,
                                                   r.buffer.BufferSize, r.space, &r.echoedId, r.matchedKeyChunks,
                                                   &r.version, &matched);
      });
}

// Sends a private copy of the manifest, because the member's buffer is also where the unmatched
// list comes back. The source manifest is left as it was.
void* osCltTeamDataPrv_ObjectMatchSectionThread(void* argument) {
  return memberThread<MatchSectionRecord>(
      argument, __func__, "Failed to Match Section for team member %u, error %d.",
      TEAMDATA_MEMBER(MatchSectionRecord) {
        // The starter has checked that the manifest fits the member's buffer.
        std::memcpy(r.buffer.pBufferLocation, r.manifest->pBufferLocation, r.manifest->BufferSize);
        const BufferType manifest{r.manifest->BufferSize, r.buffer.pBufferLocation};
        BufferType unmatched = r.buffer;
        const ErrorNum status = osCltTrnData_ObjectMatchSection(
            transport, credentials, r.sectionId, r.offset, r.size, r.chunks, kSectionManifestVersion, &manifest,
            r.buffer.BufferSize, &r.echoedId, &r.unmatched, &r.version, &unmatched);
        // Turns the record's buffer size from capacity into the length of the reply, on failure as
        // well. It must follow the call, which takes the old value as capacity, and the capacity
        // has to be set again before the record is reused.
        r.buffer.BufferSize = unmatched.BufferSize;
        return status;
      });
}

void* osCltTeamDataPrv_ObjectSeekToReadBytesThread(void* argument) {
  return memberThread<SeekToReadBytesRecord>(
      argument, __func__, "Failed to Object Seek To Read Bytes for team member %d, error %d.",
      TEAMDATA_MEMBER(SeekToReadBytesRecord) {
        return osCltTrnData_ObjectSeekToReadBytes(transport, credentials, r.offset, r.requested, &r.agreed);
      });
}

void* osCltTeamDataPrv_ObjectSeekToReadSectionsThread(void* argument) {
  return memberThread<SeekToReadSectionsRecord>(
      argument, __func__, "Failed to seek to read sections for team member %u, error %d.",
      TEAMDATA_MEMBER(SeekToReadSectionsRecord) {
        return osCltTrnData_ObjectSeekToReadSections(transport, credentials, r.offset, r.isForRaw, r.sectionSize,
                                                     r.manifestDataSize, r.chunkDataSize, r.overlapping,
                                                     &r.agreedSectionSize, &r.agreedManifestDataSize,
                                                     &r.agreedChunkDataSize, &r.agreedOverlapping);
      });
}

// The manifest goes into the record's own buffer descriptor, passed by address. The echoed section
// id is kept in the record and is not compared with the requested one here.
void* osCltTeamDataPrv_ObjectGetSectionManifestThread(void* argument) {
  return memberThread<GetSectionManifestRecord>(
      argument, __func__, "Failed to Get Section Manifest for team member %u, error %d.",
      TEAMDATA_MEMBER(GetSectionManifestRecord) {
        return osCltTrnData_ObjectGetSectionManifest(transport, credentials, r.sectionId, r.offset, r.size, r.align,
                                                     &r.echoedId, &r.actualSize, &r.chunks, &r.version, &r.partial,
                                                     &r.buffer);
      });
}

void* osCltTeamDataPrv_ObjectGetSectionChunksThread(void* argument) {
  return memberThread<GetSectionChunksRecord>(
      argument, __func__, "Failed to Get Section Chunks for team member %u, error %d.",
      TEAMDATA_MEMBER(GetSectionChunksRecord) {
        // Only the chunks listed: the member serves no others of the section.
        return osCltTrnData_ObjectGetSectionChunks(transport, credentials, r.sectionId, r.offset, r.size, r.chunks,
                                                   kSectionManifestVersion, 0, &r.manifest, r.manifestCapacity,
                                                   &r.echoedId, &r.returned, &r.version, &r.chunkData);
      });
}

void* osCltTeamDataPrv_TeamedObjectSkipBytesThread(void* argument) {
  return memberThread<SkipBytesRecord>(
      argument, __func__, "Failed to Skip Bytes for team member %u, error %d.",
      TEAMDATA_MEMBER(SkipBytesRecord) {
        return osCltTrnData_TeamedObjectSkipBytes(transport, credentials, r.offset, r.size, &r.partial);
      });
}

// Unlike a byte skip, this is tied to a section id and a phase. The echoed id, stored bytes and
// last completed section are returned in the record.
void* osCltTeamDataPrv_TeamedObjectSkipSectionThread(void* argument) {
  return memberThread<SkipSectionRecord>(
      argument, __func__, "Failed to Skip Section for team member %u, error %d.",
      TEAMDATA_MEMBER(SkipSectionRecord) {
        return osCltTrnData_TeamedObjectSkipSection(transport, credentials, r.sectionId, r.offset, r.size,
                                                    r.lastPhase, &r.echoedId, &r.stored, &r.lastCompleted);
      });
}

// Counts the chunks flagged for this member, packs just those into a chunk data buffer and sends
// them. Any disagreement between the counts ends the operation before anything reaches the
// transport.
void* osCltTeamDataPrv_ObjectStoreSectionThread(void* argument) {
  return memberThread<StoreSectionRecord>(
      argument, __func__, "Failed to Object Store Section for team member %u, error %d.",
      TEAMDATA_MEMBER(StoreSectionRecord) {
        ClientTeamingDataContextType* context = r.context;
        LogContextType* log = &context->LogContext;
        // Section ids reuse the flag arrays in a ring, and each array holds one row per
        // duplication index. With 4 overlapping sections and 1000 chunks per section, id 9 and
        // index 2 give array 1, starting at flag 2000. The cast makes the multiplication size_t
        // wide.
        const uint8_t* row = context->UnmatchedChunkFlagArrays[r.sectionId % context->MaximumOverlappingSectionTransactions] +
                             static_cast<size_t>(r.duplicationIndex) * context->MaximumSectionChunks;
        uint32_t unmatched = 0;
        // Any nonzero flag counts as one chunk: flags 1, 0, 2, 0 give 2.
        for (uint32_t j = 0; j < r.sectionChunks; ++j) unmatched += row[j] != 0;
        // One member cannot need more chunks than the section has unmatched. Equality is accepted,
        // and a smaller count just means the other chunks are not flagged in this row.
        if (r.sectionUnmatched < unmatched) {
          OSCLT_LOG_ERROR(log, "%u : Unexpected numUnmatchedChunksInMemeber %u value, numUnmatchedChunksInSection %u.",
                          unsigned{r.memberIndex}, unmatched, r.sectionUnmatched);
          return OSCLT_ERR_INTERNAL_ERROR;
        }
        // Chosen by duplication index alone, not by section, so two stores running at once with
        // the same index would write to the same memory.
        const BufferType chunkData = context->ChunkDataBuffers[r.duplicationIndex];
        uint32_t bytesAdded = 0, added = 0;
        StepTimer populate;
        ErrorNum status =
            osCltChk_PopulateServerSectionChunkDataBuffer(r.chunking, &chunkData, &bytesAdded, &added, unmatched, row);
        populate.addTo(r.populateMicroseconds);
        if (status != OSCLT_ERR_SUCCESS) {
          OSCLT_LOG_ERROR(log, "Failed to populate the chunk buffer. Error : %d.", status);
          return OSCLT_ERR_INTERNAL_ERROR;
        }
        OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE,
                  "SectionTransactionId = %u, SectionOffsetBytes = %lu, SectionSizeBytes = %u, newChunkDataCount = %u, bytesAdded=%u",
                  unsigned{r.sectionId}, r.offset, r.size, added, bytesAdded);
        // Logged before the count check, so the records are on hand when the counts differ. The
        // name is spelled out because __func__ inside the lambda would not give the thread
        // function.
        logChunkDataRecords(log, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, "osCltTeamDataPrv_ObjectStoreSectionThread",
                            {bytesAdded, chunkData.pBufferLocation}, added);
        // The count sent below is taken from the flags, so it has to agree with the records really
        // packed. Otherwise the header would describe a different number of chunks than the
        // payload holds.
        if (added != unmatched) {
          OSCLT_LOG_ERROR(log, "%u : Inconsistency populating the chunk buffer, newChunkDataCount != unmatchedChunkCount, %u, %u.",
                          unsigned{r.memberIndex}, added, unmatched);
          return OSCLT_ERR_INTERNAL_ERROR;
        }
        // Describes only the filled part of the buffer; the full capacity follows as a separate
        // argument.
        const BufferType payload{bytesAdded, chunkData.pBufferLocation};
        return osCltTrnData_ObjectStoreSection(transport, credentials, r.sectionId, r.offset, r.size, r.sectionChunks,
                                               unmatched, unmatched, kChunkDataVersion, 1, &payload,
                                               chunkData.BufferSize, &r.echoedId, &r.stored, &r.lastCompleted);
      });
}

void* osCltTeamDataPrv_ScratchPadStatThread(void* argument) {
  return memberThread<ScratchPadStatRecord>(
      argument, __func__, "Failed to stat ScratchPad for team member %d, error %d.",
      TEAMDATA_MEMBER(ScratchPadStatRecord) {
        return osCltTrnData_ScratchPadStat(transport, credentials, r.objectKey, r.partitionCount, r.partitionIds,
                                           r.stats, r.returned);
      });
}

void* osCltTeamDataPrv_ScratchPadWriteThread(void* argument) {
  return memberThread<ScratchPadWriteRecord>(
      argument, __func__, "Failed to write to ScratchPad for team member %d, error %d.",
      TEAMDATA_MEMBER(ScratchPadWriteRecord) {
        return osCltTrnData_ScratchPadWrite(transport, credentials, r.recordCount, r.payload, r.capacity);
      });
}

void* osCltTeamDataPrv_ScratchPadSyncThread(void* argument) {
  return memberThread<ScratchPadSyncRecord>(
      argument, __func__, "Failed to sync ScratchPad for team member %d, error %d.",
      TEAMDATA_MEMBER(ScratchPadSyncRecord) {
        return osCltTrnData_ScratchPadSync(transport, credentials, r.partitionCount, r.partitionIds);
      });
}

void* osCltTeamDataPrv_ScratchPadTruncateThread(void* argument) {
  return memberThread<ScratchPadTruncateRecord>(
      argument, __func__, "Failed to truncate ScratchPad for team member %d, error %d.",
      TEAMDATA_MEMBER(ScratchPadTruncateRecord) {
        return osCltTrnData_ScratchPadTruncate(transport, credentials, r.pairCount, r.pairs);
      });
}

// The region array and its capacity come from the record, while the region count, the actual
// extent and the partial flags are written back to it. A success status alone does not show
// whether the results were partial.
void* osCltTeamDataPrv_TeamedObjectGetExtentRegionsThread(void* argument) {
  return memberThread<ExtentRegionsRecord>(
      argument, __func__, "Failed to Get Extent Regions for team member %u, error %d.",
      TEAMDATA_MEMBER(ExtentRegionsRecord) {
        return osCltTrnData_TeamedObjectGetExtentRegions(transport, credentials, &r.extent, r.capacity, r.parentKey,
                                                         &r.blankParent, &r.partialData, &r.partialResults,
                                                         &r.actual, &r.numRegions, r.regions);
      });
}

// Sets a bit only for a transport in the ready state. If members 0 and 2 are ready and member 1 is
// present in another state, the result is the bits of 0 and 2.
TeamMemberBitMask osCltTeamDataPrv_MakeBitMaskOfConnectedTeamMembers(const ClientTeamingDataContextType* context) {
  TeamMemberBitMask connected = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    const ClientTransportDataContextType* transport = context->Transports[i];
    if (transport && transport->State == OSCLTTRN_DATA_STATE_READY) connected |= memberBit(i);
  }
  return connected;
}

// Tests presence only, whatever the state. Closing relies on this, because a transport that is not
// ready still occupies its slot and has to be released.
TeamMemberBitMask osCltTeamDataPrv_MakeBitMaskOfTransports(const ClientTeamingDataContextType* context) {
  TeamMemberBitMask members = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (context->Transports[i]) members |= memberBit(i);
  }
  return members;
}

ErrorNum osCltTeamDataPrv_CloseTransports(LogContextType* log, ClientTeamingDataContextType* context,
                                          TeamMemberBitMask members) {
  // Drops requested members whose slot is empty, so a caller may pass a wider mask than the team
  // really has.
  const TeamMemberBitMask closing = members & osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  // Indexed by member, not packed, so record i belongs to slot i. Login fields are left empty, as
  // the close operation does not use them.
  MemberHead records[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    records[i].context = context;
    records[i].memberIndex = static_cast<uint8_t>(i);
  }
  const ErrorNum status = fanOut(context, osCltTeamDataPrv_CloseDataSessionThread, records, closing);
  // A close frees its transport whatever the logout did.
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // Done after the fan-out, since the threads read the slots, and for failed closes too, or the
    // context would keep pointers to freed transports.
    if (closing & memberBit(i)) context->Transports[i] = nullptr;
  }
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "SpawnerJoiner failed for Close Data Session, error %d.", status);
  }
  // Computed after the slots are cleared, so closed members drop out while untouched ready ones
  // stay online.
  context->OnlineTeamMemberBitMask = osCltTeamDataPrv_MakeBitMaskOfConnectedTeamMembers(context);
  return status;
}

// The all-ones mask selects every member and is narrowed to the occupied slots by the callee.
// Afterwards all slots are null and the online mask is zero, even when an error is returned.
ErrorNum osCltTeamDataPrv_CloseAllTransports(ClientTeamingDataContextType* context) {
  const ErrorNum status = osCltTeamDataPrv_CloseTransports(&context->LogContext, context, ~TeamMemberBitMask{0});
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(&context->LogContext, status, "osCltTeamDataPrv_CloseTransports failed, error %d.", status);
  }
  return status;
}

}  // namespace teamdata
