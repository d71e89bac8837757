// Byte writes and reads of a data session. Writes go to the initial member
// only; a teamed read takes each region from the lowest member holding it
// while the others skip it.
#include "mod_teaming/TeamDataForward.h"
#include "mod_teaming/TeamDataMembersPrivate.h"
#include "mod_teaming/TeamDataRegionsPrivate.h"
#include "mod_transport/StoreRecords.h"

using namespace teamdata;

namespace {

// Asks every member with a transport to seek, then settles on a size that all of them accepted.
// *pAgreed is written only after the fan-out has succeeded, so on a failed fan-out it keeps the 0
// the caller put there. With answers of 8192, 4096 and 6144 bytes the result is 4096.
ErrorNum teamedSeekToReadBytes(DataOperation& op, ClientTeamingDataContextType* context,
                               const CredentialsType* credentials, uint64_t offset, uint32_t requested,
                               uint32_t* pAgreed) {
  // Region information kept from earlier reads belongs to the old position; clearing the flag
  // makes the next teamed read look its region up afresh.
  context->HaveCachedRegionInfo = false;
  const TeamMemberBitMask members = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  std::unique_ptr<SeekToReadBytesRecord[]> records =
      memberRecords<SeekToReadBytesRecord>(context, credentials, members);
  if (!records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    records[i].offset = offset;
    records[i].requested = requested;
  }
  const ErrorNum status = fanOut(context, osCltTeamDataPrv_ObjectSeekToReadBytesThread, records.get(), members);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(status, "SpawnerJoiner failed for Object Seek To Read Bytes Thread, error %d.", status);
  }
  // The smallest agreement fits every member's later reads.
  bool any = false;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    // The any flag is needed because *pAgreed starts at 0: no unsigned size is below 0, so the
    // comparison alone would keep 0 and ignore the members' answers.
    if (!any || records[i].agreed < *pAgreed) *pAgreed = records[i].agreed;
    any = true;
  }
  // Reached when the mask holds no member at all; without this check the caller would get success
  // with an agreed size of 0.
  if (!any) return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly did not retrieve any results.");
  op.line(OSCLT_LOG_LEVEL_INFO, "pAgreedDataBufferSize: %u", *pAgreed);
  return OSCLT_ERR_SUCCESS;
}

// The skips of one region, started before the serving member reads it and
// joined after; a started set is always joined.
class RegionSkips {
 public:
  // Both arguments are borrowed and must outlive this object, because the destructor may still log
  // through op_.
  RegionSkips(const DataOperation& op, ClientTeamingDataContextType* context) : op_(op), context_(context) {}
  // Covers the early returns of teamedReadBytes after start(), such as a failed read. The threads
  // hold pointers into this object's arrays, so it must not go away before they end. A failed join
  // can only be logged here, as a destructor has no status to return.
  ~RegionSkips() {
    if (!spawned_) return;
    const ErrorNum status = osCltThr_Joiner(op_.log(), &spawned_);
    if (status != OSCLT_ERR_SUCCESS) {
      op_.line(OSCLT_LOG_LEVEL_ERROR, "Failed to join skips in 'out' code, error %d.", status);
    }
  }
  // Fills one record for each bit in skippers and starts the threads without waiting for them.
  // Call it once per object: a second call would overwrite records that running threads still use.
  ErrorNum start(const CredentialsType* credentials, TeamMemberBitMask skippers, uint64_t offset, uint32_t size) {
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      // Slots outside the mask stay null, so a slot's index is still the member's index. With
      // skippers 0b101, slots 0 and 2 are filled and slot 1 is null.
      arguments_[i] = nullptr;
      statuses_[i] = nullptr;
      if (!(skippers & memberBit(i))) continue;
      records_[i] = {};
      records_[i].context = context_;
      records_[i].memberIndex = static_cast<uint8_t>(i);
      records_[i].credentials = credentials;
      records_[i].offset = offset;
      records_[i].size = size;
      arguments_[i] = &records_[i];
      statuses_[i] = &records_[i].status;
      op_.line(OSCLT_LOG_LEVEL_DEBUG, "Skip ReadBytes: teamMemberIndex=%u, currentOffset=%lu, amountToReadThisTime=%u.",
               i, offset, size);
    }
    // The context's error array is used when there is one. The fallback is a field and not a local
    // array because the threads go on running after this method returns.
    int32_t* errors = context_->TransportErrors ? context_->TransportErrors : scratch_;
    const ErrorNum status = osCltThr_Spawner(op_.log(), osCltTeamDataPrv_TeamedObjectSkipBytesThread,
                                             OSCLT_MAXIMUM_TEAM_MEMBERS, 0, arguments_, statuses_, errors, &spawned_);
    if (status != OSCLT_ERR_SUCCESS) return op_.fail(status, "Failed to spawn skips, error : %d.", status);
    return OSCLT_ERR_SUCCESS;
  }
  // Used on the good path so that a failed skip reaches the caller as a status, which the
  // destructor cannot do. With nothing spawned it succeeds at once.
  ErrorNum join() {
    if (!spawned_) return OSCLT_ERR_SUCCESS;
    const ErrorNum status = osCltThr_Joiner(op_.log(), &spawned_);
    if (status != OSCLT_ERR_SUCCESS) return op_.fail(status, "Failed to join skips, error %d.", status);
    return OSCLT_ERR_SUCCESS;
  }

 private:
  const DataOperation& op_;
  ClientTeamingDataContextType* context_;
  // Non-null means threads are still to be joined; join() and the destructor both go by it.
  SpawnerJoinerContext* spawned_ = nullptr;
  // The threads read these until the join.
  void* arguments_[OSCLT_MAXIMUM_TEAM_MEMBERS]{};
  int32_t* statuses_[OSCLT_MAXIMUM_TEAM_MEMBERS]{};
  SkipBytesRecord records_[OSCLT_MAXIMUM_TEAM_MEMBERS]{};
  int32_t scratch_[OSCLT_MAXIMUM_TEAM_MEMBERS]{};
};

// Works region by region: find the region at currentOffset, pick its serving member, start the
// skips on the others, read, join, move on. BufferSize is input and output: the bytes wanted on
// entry, the bytes of finished regions on return, so an error halfway leaves the count of the
// regions completed before it. *pPartialData becomes true only when the data ends after some of it
// was read.
ErrorNum teamedReadBytes(DataOperation& op, ClientTeamingDataContextType* context, const CredentialsType* credentials,
                         uint64_t offsetBytes, bool* pPartialData, BufferType* pDataPayload,
                         uint32_t containingBufferSize, uint64_t* pRegionTime) {
  const uint32_t wanted = pDataPayload->BufferSize;
  pDataPayload->BufferSize = 0;
  *pPartialData = false;
  if (wanted == 0) return OSCLT_ERR_SUCCESS;
  // Every region lands at its distance from offsetBytes: a count beyond the
  // caller's buffer would write past it.
  if (wanted > containingBufferSize) {
    return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Wanted %u bytes but the buffer holds %u.", wanted, containingBufferSize);
  }
  const TeamMemberBitMask members = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  auto* destination = static_cast<uint8_t*>(pDataPayload->pBufferLocation);
  uint64_t currentOffset = offsetBytes;
  uint32_t stillToRead = wanted;
  const KeyType blankParent{};
  while (stillToRead > 0) {
    TeamedObjectRegionType region{};
    bool lastRegion = false;
    ErrorNum status = osCltTeamPrv_FindCachedRegionInfo(context, credentials, &blankParent, currentOffset, &region,
                                                        &lastRegion, pRegionTime);
    if (status != OSCLT_ERR_SUCCESS) {
      // Running out of regions after at least one was read is a short read and succeeds. On the
      // first pass stillToRead still equals wanted, so the same status is returned as an error.
      if (isLookupEnd(status) && stillToRead < wanted) {
        *pPartialData = true;
        op.line(OSCLT_LOG_LEVEL_INFO, "Ignored error : %d as we already read some data.", status);
        op.line(OSCLT_LOG_LEVEL_INFO, "currentOffset=%lu, amountStillToRead=%u.", currentOffset, stillToRead);
        return OSCLT_ERR_SUCCESS;
      }
      return op.fail(status, "osCltTeamPrv_FindCachedRegionInfo returned error %d.", status);
    }
    uint8_t server = 0;
    status = osCltTeamPrv_ChooseServerWithTheData(op.log(), &region, &server);
    if (status != OSCLT_ERR_SUCCESS) {
      return op.fail(status, "osCltTeamPrv_ChooseServerWithTheData returned error %d.", status);
    }
    op.line(OSCLT_LOG_LEVEL_DEBUG, "RegionInfo: (teamMemberWithTheData=%u)", static_cast<unsigned>(server));
    const uint64_t regionEnd = region.TeamedObjectOffset + region.Size;
    // Besides catching a wrong region, this keeps the loop moving: past this check at least one
    // byte is left in the region. An empty region has its end equal to its start, so it is refused
    // here and cannot make the loop spin on an amount of 0.
    if (currentOffset < region.TeamedObjectOffset || currentOffset >= regionEnd) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Region at %lu of %lu bytes does not hold offset %lu.",
                     region.TeamedObjectOffset, region.Size, currentOffset);
    }
    const uint64_t leftInRegion = regionEnd - currentOffset;
    // With a region at 4096 of 8192 bytes, offset 10000 and 5000 bytes to go, regionEnd is 12288
    // and 2288 bytes are left. This pass reads 2288 and the next starts at 12288 with 2712 to go.
    // The cast loses nothing, as the value is below a uint32_t.
    const uint32_t amount = leftInRegion < stillToRead ? static_cast<uint32_t>(leftInRegion) : stillToRead;
    // These checks come before the skips are started, so a refusal leaves no threads to join. The
    // block size is tested for 0 first because it is the divisor of each check after it.
    if (context->StorageMode.DedupeMode == OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE) {
      const uint32_t block = context->StorageMode.FixedBlockSizeUsed;
      if (block == 0) {
        return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Block size passed as 0 with object fixed block size dedupe mode");
      }
      if (region.TeamedObjectOffset % block != 0 || region.Size % block != 0) {
        return op.fail(OSCLT_ERR_FIXED_BLOCK_STORAGE_MODE_REQUIRES_BLOCK_ALIGNED_ACCESS);
      }
      // With aligned regions, an uneven amount comes from the request itself. For blocks of 4096,
      // a region from 0 to 8192 and 6000 bytes wanted at offset 0, the amount is 6000, which
      // leaves a remainder of 1904 and is refused.
      if (amount % block != 0) {
        return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                       "Remaining data in the section is not block aligned. amountToReadThisTime %u with block size %u.",
                       amount, block);
      }
    }
    op.line(OSCLT_LOG_LEVEL_DEBUG, "currentOffset=%lu, amountToReadThisTime=%u, amountStillToRead=%u.", currentOffset,
            amount, stillToRead);
    // done < wanted <= containingBufferSize, and amount <= wanted - done.
    const uint32_t done = wanted - stillToRead;
    // Declared inside the loop so that each region has its own set, which is joined at the latest
    // when this pass ends, before the next region's skips start.
    RegionSkips skips(op, context);
    // The serving member is taken out of the mask: members 0b111 with server 1 gives skippers
    // 0b101. The others must pass over the same range, or their sessions would stand at a
    // different offset when their own turn to serve comes.
    if ((status = skips.start(credentials, members & ~memberBit(server), currentOffset, amount)) != OSCLT_ERR_SUCCESS) {
      return status;
    }
    op.line(OSCLT_LOG_LEVEL_DEBUG, "Do   ReadBytes: teamMemberIndex=%u, currentOffset=%lu, amountToReadThisTime=%u.",
            static_cast<unsigned>(server), currentOffset, amount);
    ClientTransportDataContextType* transport = context->Transports[server];
    const CredentialsSecureModeType serverCredentials = memberCredentials(transport, credentials);
    // The member reads straight into the caller's buffer behind the bytes already there. With 2288
    // bytes done and a buffer of 8192, the room passed to the read is 5904.
    BufferType part{amount, destination + done};
    uint8_t partial = 0;
    status = osCltTrnData_ObjectReadBytes(transport, &serverCredentials, currentOffset, &partial, &part,
                                          containingBufferSize - done);
    if (status != OSCLT_ERR_SUCCESS) {
      return op.fail(status, "Failed to read bytes from team member %u, error %d.", static_cast<unsigned>(server),
                     status);
    }
    // The region information promised this many bytes, so a shorter answer is an error and not
    // partial data; going on would leave a gap in the buffer.
    if (partial != 0 || part.BufferSize != amount) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly got partial data read from team member %u.",
                     static_cast<unsigned>(server));
    }
    // The join comes before the counters move, so a region counts as read only when the skips have
    // been joined without error too.
    if ((status = skips.join()) != OSCLT_ERR_SUCCESS) return status;
    pDataPayload->BufferSize += amount;
    currentOffset += amount;
    stillToRead -= amount;
    // Tested before lastRegion, so that a read ending exactly at the end of the last region is not
    // reported as partial.
    if (stillToRead == 0) break;
    if (lastRegion) {
      *pPartialData = true;
      op.line(OSCLT_LOG_LEVEL_INFO, "partialData.");
      op.line(OSCLT_LOG_LEVEL_INFO, "currentOffset=%lu, amountStillToRead=%u.", currentOffset, stillToRead);
      break;
    }
  }
  op.line(OSCLT_LOG_LEVEL_DEBUG, "partial data: %s", yesNo(*pPartialData));
  op.line(OSCLT_LOG_LEVEL_DEBUG, "pDataPayload Size (Bytes): %u", pDataPayload->BufferSize);
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

// AnyMode sends the call to the initial member whether teaming is on or off, while the read
// functions below branch on TeamingMode first. The agreed size is cleared just before the
// transport call.
ErrorNum osCltTeamData_ObjectSeekToWriteBytes(ClientTeamingDataContextType* context,
                                              const CredentialsType* pClientCredentials, uint64_t seekToWriteOffset,
                                              bool truncate, uint32_t requestedDataBufferSize,
                                              uint32_t* pAgreedDataBufferSize) {
  return forwardToInitialMember<Forward::AnyMode>(
      context, OSCLT_TMD_API_SEEK_TO_WRITE_BYTES, __func__, OSCLT_LOG_LEVEL_INFO, "Failed to seek to write bytes.",
      pClientCredentials, TEAMDATA_CALL {
        *pAgreedDataBufferSize = 0;
        return osCltTrnData_ObjectSeekToWriteBytes(transport, credentials, seekToWriteOffset, truncate ? 1 : 0,
                                                   requestedDataBufferSize, pAgreedDataBufferSize);
      },
      pAgreedDataBufferSize);
}

// Takes the same path as the seek to write, with the payload and both sizes passed on unchanged.
ErrorNum osCltTeamData_ObjectWriteBytes(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                        uint64_t offsetBytes, BufferType* pDataPayload, uint32_t containingBufferSize) {
  return forwardToInitialMember<Forward::AnyMode>(
      context, OSCLT_TMD_API_WRITE_BYTES, __func__, OSCLT_LOG_LEVEL_DEBUG, "Failed to write bytes.", pClientCredentials,
      TEAMDATA_CALL {
        return osCltTrnData_ObjectWriteBytes(transport, credentials, offsetBytes, pDataPayload, containingBufferSize);
      },
      pDataPayload);
}

// TeamingMode cannot be read from a null context, so that case goes to the forwarding path. In the
// teamed branch the pointers are checked before lockedOperation runs the lambda, whose first step
// writes through pAgreedDataBufferSize.
ErrorNum osCltTeamData_ObjectSeekToReadBytes(ClientTeamingDataContextType* context,
                                             const CredentialsType* pClientCredentials, uint64_t seekToReadOffset,
                                             uint32_t requestedDataBufferSize, uint32_t* pAgreedDataBufferSize) {
  if (context && context->TeamingMode) {
    DataOperation op(context, OSCLT_TMD_API_SEEK_TO_READ_BYTES, __func__, OSCLT_LOG_LEVEL_INFO);
    if (anyNull(pClientCredentials, pAgreedDataBufferSize)) return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
    return lockedOperation(op, [&] {
      *pAgreedDataBufferSize = 0;
      return teamedSeekToReadBytes(op, context, pClientCredentials, seekToReadOffset, requestedDataBufferSize,
                                   pAgreedDataBufferSize);
    });
  }
  return forwardToInitialMember(
      context, OSCLT_TMD_API_SEEK_TO_READ_BYTES, __func__, OSCLT_LOG_LEVEL_INFO, "Failed to seek to read bytes.",
      pClientCredentials, TEAMDATA_CALL {
        *pAgreedDataBufferSize = 0;
        return osCltTrnData_ObjectSeekToReadBytes(transport, credentials, seekToReadOffset, requestedDataBufferSize,
                                                  pAgreedDataBufferSize);
      },
      pAgreedDataBufferSize);
}

// Splits on TeamingMode as the seek does. The null checks must come before teamedReadBytes, which
// reads and clears the payload's size before anything else.
ErrorNum osCltTeamData_ObjectReadBytes(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                       uint64_t offsetBytes, bool* pPartialData, BufferType* pDataPayload,
                                       uint32_t containingBufferSize, uint64_t* pRegionTime) {
  if (context && context->TeamingMode) {
    DataOperation op(context, OSCLT_TMD_API_READ_BYTES, __func__, OSCLT_LOG_LEVEL_DEBUG);
    if (anyNull(pClientCredentials, pPartialData, pDataPayload, pRegionTime)) {
      return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
    }
    return lockedOperation(op, [&] {
      return teamedReadBytes(op, context, pClientCredentials, offsetBytes, pPartialData, pDataPayload,
                             containingBufferSize, pRegionTime);
    });
  }
  // The transport reports partial data as a byte. It is turned into the caller's bool even when
  // the read fails, so the flag has a defined value after either outcome.
  return forwardToInitialMember(
      context, OSCLT_TMD_API_READ_BYTES, __func__, OSCLT_LOG_LEVEL_DEBUG, "Failed to read bytes.", pClientCredentials,
      TEAMDATA_CALL {
        uint8_t partial = 0;
        const ErrorNum status = osCltTrnData_ObjectReadBytes(transport, credentials, offsetBytes, &partial,
                                                             pDataPayload, containingBufferSize);
        *pPartialData = partial != 0;
        return status;
      },
      pPartialData, pDataPayload, pRegionTime);
}
