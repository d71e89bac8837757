// A teamed read routed by the region map: each region of the object (or of
// an open parent) is read from the lowest member holding it while every
// other member is told to skip it. Byte reads and parent reads share the
// loop; a Kind says how its members skip and how the serving member reads:
//
//   using SkipRecord = ...;                  // a MemberHead record
//   static constexpr void* (*skipBody)(void*);
//   void fillSkip(SkipRecord&, uint64_t offset, uint32_t size) const;
//   void logSkip(const DataOperation&, unsigned member, uint64_t offset, uint32_t size) const;
//   void logRead(const DataOperation&, unsigned member, uint64_t offset, uint32_t size) const;
//   ErrorNum read(ClientTransportDataContextType*, const CredentialsSecureModeType*, uint64_t offset,
//                 BufferType* part, uint32_t containing, uint8_t* partial) const;
#pragma once

#include "mod_teaming/TeamDataMembersPrivate.h"
#include "mod_teaming/TeamDataRegionsPrivate.h"
#include "mod_teaming/TeamDataSteps.h"

namespace teamdata {

// The skips of one region, started before the serving member reads it and
// joined after; a started set is always joined.
template <typename Record>
class RegionSkips {
 public:
  RegionSkips(const DataOperation& op, ClientTeamingDataContextType* context, void* (*body)(void*))
      : op_(op), context_(context), body_(body) {}
  RegionSkips(const RegionSkips&) = delete;
  RegionSkips& operator=(const RegionSkips&) = delete;
  ~RegionSkips() {
    if (!spawned_) return;
    const ErrorNum status = osCltThr_Joiner(op_.log(), &spawned_);
    if (status != OSCLT_ERR_SUCCESS) {
      op_.line(OSCLT_LOG_LEVEL_ERROR, "Failed to join skips in 'out' code, error %d.", status);
    }
  }
  // fill(record, member) sets the stretch of each skipper's record.
  template <typename Fill>
  ErrorNum start(const CredentialsType* credentials, TeamMemberBitMask skippers, Fill&& fill) {
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      arguments_[i] = nullptr;
      statuses_[i] = nullptr;
      if (!(skippers & memberBit(i))) continue;
      records_[i] = {};
      records_[i].context = context_;
      records_[i].memberIndex = static_cast<uint8_t>(i);
      records_[i].credentials = credentials;
      fill(records_[i], i);
      arguments_[i] = &records_[i];
      statuses_[i] = &records_[i].status;
    }
    int32_t* errors = context_->TransportErrors ? context_->TransportErrors : scratch_;
    const ErrorNum status =
        osCltThr_Spawner(op_.log(), body_, OSCLT_MAXIMUM_TEAM_MEMBERS, 0, arguments_, statuses_, errors, &spawned_);
    if (status != OSCLT_ERR_SUCCESS) return op_.fail(status, "Failed to spawn skips, error : %d.", status);
    return OSCLT_ERR_SUCCESS;
  }
  ErrorNum join() {
    if (!spawned_) return OSCLT_ERR_SUCCESS;
    const ErrorNum status = osCltThr_Joiner(op_.log(), &spawned_);
    if (status != OSCLT_ERR_SUCCESS) return op_.fail(status, "Failed to join skips, error %d.", status);
    return OSCLT_ERR_SUCCESS;
  }

 private:
  const DataOperation& op_;
  ClientTeamingDataContextType* context_;
  void* (*body_)(void*);
  SpawnerJoinerContext* spawned_ = nullptr;
  // The threads read these until the join.
  void* arguments_[OSCLT_MAXIMUM_TEAM_MEMBERS]{};
  int32_t* statuses_[OSCLT_MAXIMUM_TEAM_MEMBERS]{};
  Record records_[OSCLT_MAXIMUM_TEAM_MEMBERS]{};
  int32_t scratch_[OSCLT_MAXIMUM_TEAM_MEMBERS]{};
};

// The smallest size the members of a read seek agreed (records[i].agreed):
// it fits every member's later reads.
template <typename Record>
ErrorNum smallestAgreement(const DataOperation& op, TeamMemberBitMask members, const Record* records,
                           uint32_t* pAgreed) {
  bool any = false;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    if (!any || records[i].agreed < *pAgreed) *pAgreed = records[i].agreed;
    any = true;
  }
  if (!any) return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly did not retrieve any results.");
  op.line(OSCLT_LOG_LEVEL_INFO, "pAgreedDataBufferSize: %u", *pAgreed);
  return OSCLT_ERR_SUCCESS;
}

// `wanted` bytes from `offset` of the object that `key` names (blank: the
// session's own) into pDataPayload's location; pDataPayload->BufferSize
// becomes the bytes read. The caller holds the mutex.
template <typename Kind>
ErrorNum readByRegions(DataOperation& op, ClientTeamingDataContextType* context, const CredentialsType* credentials,
                       const KeyType* key, uint64_t offset, uint32_t wanted, bool* pPartialData,
                       BufferType* pDataPayload, uint32_t containingBufferSize, uint64_t* pRegionTime,
                       const Kind& kind) {
  pDataPayload->BufferSize = 0;
  *pPartialData = false;
  if (wanted == 0) return OSCLT_ERR_SUCCESS;
  // Every region lands at its distance from offset: a count beyond the
  // caller's buffer would write past it.
  if (wanted > containingBufferSize) {
    return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Wanted %u bytes but the buffer holds %u.", wanted, containingBufferSize);
  }
  const TeamMemberBitMask members = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  auto* destination = static_cast<uint8_t*>(pDataPayload->pBufferLocation);
  uint64_t currentOffset = offset;
  uint32_t stillToRead = wanted;
  while (stillToRead > 0) {
    TeamedObjectRegionType region{};
    bool lastRegion = false;
    ErrorNum status =
        osCltTeamPrv_FindCachedRegionInfo(context, credentials, key, currentOffset, &region, &lastRegion, pRegionTime);
    if (status != OSCLT_ERR_SUCCESS) {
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
    if (currentOffset < region.TeamedObjectOffset || currentOffset >= regionEnd) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Region at %lu of %lu bytes does not hold offset %lu.",
                     region.TeamedObjectOffset, region.Size, currentOffset);
    }
    const uint64_t leftInRegion = regionEnd - currentOffset;
    const uint32_t amount = leftInRegion < stillToRead ? static_cast<uint32_t>(leftInRegion) : stillToRead;
    if (context->StorageMode.DedupeMode == OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE) {
      const uint32_t block = context->StorageMode.FixedBlockSizeUsed;
      if (block == 0) {
        return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Block size passed as 0 with object fixed block size dedupe mode");
      }
      if (region.TeamedObjectOffset % block != 0 || region.Size % block != 0) {
        return op.fail(OSCLT_ERR_FIXED_BLOCK_STORAGE_MODE_REQUIRES_BLOCK_ALIGNED_ACCESS);
      }
      if (amount % block != 0) {
        return op.fail(
            OSCLT_ERR_INTERNAL_ERROR,
            "Remaining data in the section is not block aligned. amountToReadThisTime %u with block size %u.", amount,
            block);
      }
    }
    op.line(OSCLT_LOG_LEVEL_DEBUG, "currentOffset=%lu, amountToReadThisTime=%u, amountStillToRead=%u.", currentOffset,
            amount, stillToRead);
    // done < wanted <= containingBufferSize, and amount <= wanted - done.
    const uint32_t done = wanted - stillToRead;
    RegionSkips<typename Kind::SkipRecord> skips(op, context, Kind::skipBody);
    status = skips.start(credentials, members & ~memberBit(server), [&](typename Kind::SkipRecord& r, uint32_t i) {
      kind.fillSkip(r, currentOffset, amount);
      kind.logSkip(op, i, currentOffset, amount);
    });
    if (status != OSCLT_ERR_SUCCESS) return status;
    kind.logRead(op, server, currentOffset, amount);
    ClientTransportDataContextType* transport = context->Transports[server];
    const CredentialsSecureModeType serverCredentials = memberCredentials(transport, credentials);
    BufferType part{amount, destination + done};
    uint8_t partial = 0;
    status = kind.read(transport, &serverCredentials, currentOffset, &part, containingBufferSize - done, &partial);
    if (status != OSCLT_ERR_SUCCESS) {
      return op.fail(status, "Failed to read bytes from team member %u, error %d.", static_cast<unsigned>(server),
                     status);
    }
    if (partial != 0 || part.BufferSize != amount) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly got partial data read from team member %u.",
                     static_cast<unsigned>(server));
    }
    if ((status = skips.join()) != OSCLT_ERR_SUCCESS) return status;
    pDataPayload->BufferSize += amount;
    currentOffset += amount;
    stillToRead -= amount;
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

}  // namespace teamdata
