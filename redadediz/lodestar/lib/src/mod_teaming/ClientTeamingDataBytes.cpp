// Byte writes and reads of a data session. Writes go to the initial member
// only; a teamed read takes each region from the lowest member holding it
// while the others skip it.
#include "mod_teaming/TeamDataForward.h"
#include "mod_teaming/TeamDataRegionReadsPrivate.h"
#include "mod_transport/StoreRecords.h"

using namespace teamdata;

namespace {

ErrorNum teamedSeekToReadBytes(DataOperation& op, ClientTeamingDataContextType* context,
                               const CredentialsType* credentials, uint64_t offset, uint32_t requested,
                               uint32_t* pAgreed) {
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
  return smallestAgreement(op, members, records.get(), pAgreed);
}

// Byte reads skip by SkipBytes and read by ReadBytes.
struct ByteReads {
  using SkipRecord = SkipBytesRecord;
  static constexpr void* (*skipBody)(void*) = osCltTeamDataPrv_TeamedObjectSkipBytesThread;
  void fillSkip(SkipBytesRecord& r, uint64_t offset, uint32_t size) const {
    r.offset = offset;
    r.size = size;
  }
  void logSkip(const DataOperation& op, unsigned member, uint64_t offset, uint32_t size) const {
    op.line(OSCLT_LOG_LEVEL_DEBUG, "Skip ReadBytes: teamMemberIndex=%u, currentOffset=%lu, amountToReadThisTime=%u.",
            member, offset, size);
  }
  void logRead(const DataOperation& op, unsigned member, uint64_t offset, uint32_t size) const {
    op.line(OSCLT_LOG_LEVEL_DEBUG, "Do   ReadBytes: teamMemberIndex=%u, currentOffset=%lu, amountToReadThisTime=%u.",
            member, offset, size);
  }
  ErrorNum read(ClientTransportDataContextType* transport, const CredentialsSecureModeType* credentials,
                uint64_t offset, BufferType* part, uint32_t containing, uint8_t* partial) const {
    return osCltTrnData_ObjectReadBytes(transport, credentials, offset, partial, part, containing);
  }
};

}  // namespace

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

ErrorNum osCltTeamData_ObjectWriteBytes(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                        uint64_t offsetBytes, BufferType* pDataPayload, uint32_t containingBufferSize) {
  return forwardToInitialMember<Forward::AnyMode>(
      context, OSCLT_TMD_API_WRITE_BYTES, __func__, OSCLT_LOG_LEVEL_DEBUG, "Failed to write bytes.", pClientCredentials,
      TEAMDATA_CALL {
        return osCltTrnData_ObjectWriteBytes(transport, credentials, offsetBytes, pDataPayload, containingBufferSize);
      },
      pDataPayload);
}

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

ErrorNum osCltTeamData_ObjectReadBytes(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                       uint64_t offsetBytes, bool* pPartialData, BufferType* pDataPayload,
                                       uint32_t containingBufferSize, uint64_t* pRegionTime) {
  if (context && context->TeamingMode) {
    DataOperation op(context, OSCLT_TMD_API_READ_BYTES, __func__, OSCLT_LOG_LEVEL_DEBUG);
    if (anyNull(pClientCredentials, pPartialData, pDataPayload, pRegionTime)) {
      return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
    }
    return lockedOperation(op, [&] {
      const KeyType blankParent{};
      return readByRegions(op, context, pClientCredentials, &blankParent, offsetBytes, pDataPayload->BufferSize,
                           pPartialData, pDataPayload, containingBufferSize, pRegionTime, ByteReads{});
    });
  }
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
