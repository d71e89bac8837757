// Teamed data operations on one member's data session: a fresh teaming
// UUID, the turn into a teamed-mode session, bids, skipped sections and
// bytes, and the member's regions of an extent.
#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_transport/BidSupportRecords.h"
#include "mod_transport/DataReplyFields.h"
#include "mod_transport/ObjectRecords.h"
#include "mod_transport/ObjectStoreRecords.h"

namespace {

using oscltrndata::DataExchange;
using oscltrndata::DataExchangeSpec;
using oscltrndata::readReservedByte;
using osclttrn::RecordReader;
using osclttrn::RecordWriter;

// Lowest protocol version for the operations below, each of which puts it in its spec. The extent
// regions call also looks at the version itself, because its layout grows at 7.
constexpr uint8_t kTeamedVersion = 6;
// These four checks go to sizedRecord together with the expected size of a nested record. Each has
// its own error number, so a failure can be traced to the record kind: -9716 for the object store,
// -9739 for the object, -9758 for the bid statistics and -9760 for a region.
constexpr NestedRecordCheck kObjectStoreSize = OSCLTTRN_NESTED_RECORD_CHECK(OBJECT_STORE, -9716);
constexpr NestedRecordCheck kObjectSize = OSCLTTRN_NESTED_RECORD_CHECK(OBJECT, -9739);
constexpr NestedRecordCheck kBidSpaceStatisticsSize = OSCLTTRN_NESTED_RECORD_CHECK(BID_SPACE_STATISTICS, -9758);
constexpr NestedRecordCheck kRegionSize = OSCLTTRN_NESTED_RECORD_CHECK(TEAMED_OBJECT_REGION, -9760);

// The member's object record carries no meta bytes of its own.
int32_t unframeObject(LogContextType* context, uint8_t version, const uint8_t* start, const uint8_t** cursor,
                      uint32_t size, uint32_t validBytes, ObjectType* object) {
  // The record function wants somewhere to put a meta offset, which the callers here have no use
  // for. Taking it into a local and dropping it gives this wrapper the shape that sizedRecord is
  // passed for the object.
  uint32_t metaOffset = 0;
  return osCltTrnPrv_UnframeOSObjectRecord(context, version, start, cursor, size, validBytes, object, &metaOffset);
}

}  // namespace

// Asks the server for a teaming UUID and writes it to pUUID. The request has no fields of its own,
// so the opcode and the credentials are what this function supplies.
ErrorNum osCltTrnData_TeamedGetUUID(ClientTransportDataContextType* context,
                                    const CredentialsSecureModeType* pClientCredentials, TeamingUUIDType* pUUID) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_TEAMED_GET_UUID, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (x.argumentsMissing({pClientCredentials, pUUID}, __LINE__)) return x.finish(__LINE__);
  x.entering(pClientCredentials);
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_TEAMED_GET_UUID;
  spec.MinimumVersion = kTeamedVersion;
  // The empty braces stand in the place of the request writer. The next callback zeroes the UUID,
  // the third reads it from the reply and the last logs it.
  x.run(
      spec, pClientCredentials, {}, [&] { std::memset(pUUID, 0, sizeof *pUUID); },
      [&](RecordReader& r, uint8_t, uint32_t) { return r.uuid(*pUUID); },
      [&] { rDbgPrv_LogTeamingUUIDType(x.log(), __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pUUID); });
  return x.finish(__LINE__);
}

// Turns the session into one that serves a single team member. The request names the teamed object
// store, the member index, the store's UUID and the teamed object; the reply brings back the
// member's own store and object records. After success the session's log identity is set again
// from the reply.
ErrorNum osCltTrnData_TeamedModeSession(ClientTransportDataContextType* context,
                                        const CredentialsSecureModeType* pClientCredentials,
                                        const KeyType* pTeamedObjectStoreKey, uint8_t teamMemberIndex,
                                        const TeamingUUIDType* pObjectStoreUUID, const KeyType* pTeamedObjectKey,
                                        ObjectStoreType* pObjectStore, ObjectType* pObject) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_TEAMED_MODE_SESSION, __func__, OSCLT_LOG_LEVEL_INFO);
  if (x.argumentsMissing({pClientCredentials, pTeamedObjectStoreKey, pObjectStoreUUID, pTeamedObjectKey, pObjectStore,
                          pObject},
                         __LINE__))
    return x.finish(__LINE__);
  x.entering(pClientCredentials);
  OSCLT_LOG_INFO(x.log(), "pTeamedObjectStoreKey:");
  rDbgPrv_LogKeyType(x.log(), __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, pTeamedObjectStoreKey);
  OSCLT_LOG_INFO(x.log(), "teamMemberIndex:%u", unsigned{teamMemberIndex});
  rDbgPrv_LogTeamingUUIDType(x.log(), __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, pObjectStoreUUID);
  OSCLT_LOG_INFO(x.log(), "pTeamedObjectKey:");
  rDbgPrv_LogKeyType(x.log(), __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, pTeamedObjectKey);
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_TEAMED_MODE_SESSION;
  spec.MinimumVersion = kTeamedVersion;
  // The result of run is kept here, unlike in the other calls of this file, because the log
  // identity may be changed after a success and must not be on a failure, when the store record
  // may not have been read.
  const ErrorNum status = x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t) -> ErrorNum {
        // The zero after the one-byte member index fills out a pair of bytes ahead of the UUID.
        // The two keys stand at opposite ends of the record, store first and object last; both
        // have the same type, so swapping them would compile without complaint.
        if (ErrorNum s = oscltrndata::writeKey(w, *pTeamedObjectStoreKey)) return s;
        if (ErrorNum s = w.u8(teamMemberIndex)) return s;
        if (ErrorNum s = w.u8(0)) return s;
        if (ErrorNum s = w.uuid(*pObjectStoreUUID)) return s;
        return oscltrndata::writeKey(w, *pTeamedObjectKey);
      },
      [&] {
        std::memset(pObjectStore, 0, sizeof *pObjectStore);
        std::memset(pObject, 0, sizeof *pObject);
      },
      [&](RecordReader& r, uint8_t v, uint32_t) -> ErrorNum {
        // Both nested records are read with the version passed to the callback, and their expected
        // sizes are worked out from that same version. The store record comes first in the reply,
        // so a failure there returns before the object is looked at.
        if (ErrorNum s = r.sizedRecord(osCltTrnPrv_UnframeOSObjectStoreRecord, v,
                                       OSCLTTRN_OBJECT_STORE_RECORD_SIZE(v), kObjectStoreSize, *pObjectStore))
          return s;
        return r.sizedRecord<ObjectType>(unframeObject, v, OSCLTTRN_OBJECT_RECORD_SIZE(v), kObjectSize, *pObject);
      },
      {});
  if (status == OSCLT_ERR_SUCCESS) {
    // From here the log names the member the server says this session serves.
    osCltTrnPrv_SetTubeLogSessionInfo(x.log(), OSCLT_LOG_MODULE_TXD, "TD", true, context->SocketFD, true,
                                      &context->ConnectedAddressPort, true,
                                      pObjectStore->ObjectStoreTeaming.TeamMemberIndex);
    // This is logged after the session info is set, so the line already appears under the member's
    // identity. It stays inside the success branch because the record is filled in by the reply
    // reader.
    rDbgPrv_LogObjectStoreType(x.log(), __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_INFO, pObjectStore);
  }
  return x.finish(__LINE__);
}

// Sends a manifest of key chunks for one section and gets back bid space statistics, the number of
// matched key chunks and a manifest of those matches. It works like the section match, with a
// statistics record put in front of the reply and the number of key hash bytes added to the
// request. The match buffer's BufferSize is the description of the buffer on input and the
// received size on success.
ErrorNum osCltTrnData_TeamedObjectBidSection(
    ClientTransportDataContextType* context, const CredentialsSecureModeType* pClientCredentials,
    uint8_t SectionTransactionId, uint64_t sectionOffsetBytes, uint32_t sectionSizeBytes,
    uint32_t numSectionKeyChunks, uint32_t numKeyHashBytes, uint8_t manifestDataVersion,
    const BufferType* pSectionManifestPayload, uint32_t sectionManifestContainingBufferSize,
    BidSpaceStatisticsType* pBidSpaceStatistics, uint8_t* pResponseSectionTransactionId,
    uint32_t* pNumMatchedKeyChunks, uint8_t* pResponseManifestDataVersion, BufferType* pMatchedChunkManifestPayload) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_TEAMED_BID_SECTION, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (x.argumentsMissing({pClientCredentials, pSectionManifestPayload, pBidSpaceStatistics,
                          pResponseSectionTransactionId, pNumMatchedKeyChunks, pResponseManifestDataVersion,
                          pMatchedChunkManifestPayload},
                         __LINE__))
    return x.finish(__LINE__);
  // Here the reply buffer itself is checked before the request is made. The null check must come
  // first, as this call dereferences the pointer.
  if (!oscltrndata::receiveBufferUsable(x, *pMatchedChunkManifestPayload, __LINE__)) return x.finish(__LINE__);
  x.entering(pClientCredentials);
  OSCLT_LOG_DEBUG(x.log(), "SectionTransactionId: %u", unsigned{SectionTransactionId});
  OSCLT_LOG_DEBUG(x.log(), "sectionOffsetBytes: %lu", static_cast<unsigned long>(sectionOffsetBytes));
  OSCLT_LOG_DEBUG(x.log(), "sectionSizeBytes: %u", sectionSizeBytes);
  OSCLT_LOG_DEBUG(x.log(), "numSectionKeyChunks: %u", numSectionKeyChunks);
  OSCLT_LOG_DEBUG(x.log(), "numKeyHashBytes: %u", numKeyHashBytes);
  OSCLT_LOG_DEBUG(x.log(), "manifestDataVersion: %u", unsigned{manifestDataVersion});
  OSCLT_LOG_DEBUG(x.log(), "sectionManifestPayload Size (Bytes): %u", pSectionManifestPayload->BufferSize);
  OSCLT_LOG_DEBUG(x.log(), "sectionManifestContainingBufferSize (Bytes): %u", sectionManifestContainingBufferSize);
  // Taken before run because the clearing callback zeroes the caller's BufferSize. The spec points
  // to this copy, so the reply destination keeps the size the caller gave: 8192 stays 8192 here
  // while the caller's own field drops to 0 and later takes the received size.
  const BufferType destination = *pMatchedChunkManifestPayload;
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_TEAMED_BID_SECTION;
  spec.MinimumVersion = kTeamedVersion;
  spec.PayId = SectionTransactionId;
  // A manifest of size 0 is sent without a payload pointer; the size field at the end of the
  // record is then 0 as well.
  spec.Payload = pSectionManifestPayload->BufferSize != 0 ? pSectionManifestPayload : nullptr;
  spec.PayloadContainingSize = sectionManifestContainingBufferSize;
  spec.ReplyPayload = &destination;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t) -> ErrorNum {
        // Call order is the request layout. The widths are 1, 1, 8, 4, 4, 4, 1, 1 and 4, together
        // 28 bytes, and the literal zeros stand after the transaction id and after the manifest
        // version.
        if (ErrorNum s = w.u8(SectionTransactionId)) return s;
        if (ErrorNum s = w.u8(0)) return s;
        if (ErrorNum s = w.u64(sectionOffsetBytes)) return s;
        if (ErrorNum s = w.u32(sectionSizeBytes)) return s;
        if (ErrorNum s = w.u32(numSectionKeyChunks)) return s;
        if (ErrorNum s = w.u32(numKeyHashBytes)) return s;
        if (ErrorNum s = w.u8(manifestDataVersion)) return s;
        if (ErrorNum s = w.u8(0)) return s;
        return w.u32(pSectionManifestPayload->BufferSize);
      },
      [&] {
        std::memset(pBidSpaceStatistics, 0, sizeof *pBidSpaceStatistics);
        *pResponseSectionTransactionId = 0;
        *pNumMatchedKeyChunks = 0;
        *pResponseManifestDataVersion = 0;
        // The data pointer of the buffer is left alone; just its size is reset, so the caller
        // keeps its memory.
        pMatchedChunkManifestPayload->BufferSize = 0;
      },
      [&](RecordReader& r, uint8_t v, uint32_t payloadSize) -> ErrorNum {
        uint32_t size = 0;
        // The statistics record stands at the front of the reply, so it has to be read before the
        // transaction id for the cursor to be right. The remaining fields follow in the order of
        // the reads.
        if (ErrorNum s = r.sizedRecord(osCltTrnPrv_UnframeOSBidSpaceStatisticsRecord, v,
                                       OSCLTTRN_BID_SPACE_STATISTICS_RECORD_SIZE, kBidSpaceStatisticsSize,
                                       *pBidSpaceStatistics))
          return s;
        if (ErrorNum s = r.u8(*pResponseSectionTransactionId)) return s;
        if (ErrorNum s = readReservedByte(r)) return s;
        if (ErrorNum s = r.u32(*pNumMatchedKeyChunks)) return s;
        if (ErrorNum s = r.u8(*pResponseManifestDataVersion)) return s;
        if (ErrorNum s = readReservedByte(r)) return s;
        // The size stated in the record is read alongside the payload size that run reports. The
        // caller's BufferSize is set after this succeeds, so a failed read leaves that field as it
        // was.
        if (ErrorNum s = oscltrndata::readDataSize(r, x.log(), payloadSize, size)) return s;
        pMatchedChunkManifestPayload->BufferSize = size;
        return OSCLT_ERR_SUCCESS;
      },
      [&] {
        rDbgPrv_LogBidSpaceStatisticsType(x.log(), __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                                          pBidSpaceStatistics);
        OSCLT_LOG_DEBUG(x.log(), "ResponseSectionTransactionId: %u", unsigned{*pResponseSectionTransactionId});
        OSCLT_LOG_DEBUG(x.log(), "NumMatchedKeyChunks: %u", *pNumMatchedKeyChunks);
        OSCLT_LOG_DEBUG(x.log(), "manifestDataVersion: %u", unsigned{*pResponseManifestDataVersion});
        OSCLT_LOG_DEBUG(x.log(), "MatchedChunkManifestPayload Size (Bytes): %u",
                        pMatchedChunkManifestPayload->BufferSize);
      });
  return x.finish(__LINE__);
}

// Tells the server that a section is skipped, by transaction id, offset and size, with no payload
// in either direction. The reply has the same four-byte form as that of a section store: id,
// reserved byte, number of sections stored and last completed id. That lets a caller follow
// progress in one way whether a section was stored or skipped.
ErrorNum osCltTrnData_TeamedObjectSkipSection(ClientTransportDataContextType* context,
                                              const CredentialsSecureModeType* pClientCredentials,
                                              uint8_t SectionTransactionId, uint64_t sectionOffsetBytes,
                                              uint32_t sectionSizeBytes, uint32_t isLastTransactionPhase,
                                              uint8_t* pResponseSectionTransactionId,
                                              uint8_t* pNumberOfSectionsStored,
                                              uint8_t* pLastCompletedSectionTransactionId) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_TEAMED_SKIP_SECTION, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (x.argumentsMissing({pClientCredentials, pResponseSectionTransactionId, pNumberOfSectionsStored,
                          pLastCompletedSectionTransactionId},
                         __LINE__))
    return x.finish(__LINE__);
  x.entering(pClientCredentials);
  OSCLT_LOG_DEBUG(x.log(), "SectionTransactionId: %u", unsigned{SectionTransactionId});
  OSCLT_LOG_DEBUG(x.log(), "sectionOffsetBytes: %lu", static_cast<unsigned long>(sectionOffsetBytes));
  OSCLT_LOG_DEBUG(x.log(), "sectionSizeBytes: %u", sectionSizeBytes);
  // The mask keeps the log in line with the request, which carries the low byte. A value of 0x100
  // is logged as NO and sent as 0.
  OSCLT_LOG_DEBUG(x.log(), "isLastTransactionPhase: %s", (isLastTransactionPhase & 0xFF) ? "YES" : "NO");
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_TEAMED_SKIP_SECTION;
  spec.MinimumVersion = kTeamedVersion;
  spec.PayId = SectionTransactionId;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t) -> ErrorNum {
        if (ErrorNum s = w.u8(SectionTransactionId)) return s;
        // The second byte carries the phase flag here, whereas the bid request has a fixed zero in
        // that position. The whole record is 14 bytes: 1, 1, 8 and 4.
        if (ErrorNum s = w.u8(static_cast<uint8_t>(isLastTransactionPhase))) return s;
        if (ErrorNum s = w.u64(sectionOffsetBytes)) return s;
        return w.u32(sectionSizeBytes);
      },
      [&] { *pResponseSectionTransactionId = 0; },
      [&](RecordReader& r, uint8_t, uint32_t) -> ErrorNum {
        // The returned id is passed on without a comparison with SectionTransactionId, so a caller
        // with several transactions open must match them up itself.
        if (ErrorNum s = r.u8(*pResponseSectionTransactionId)) return s;
        if (ErrorNum s = readReservedByte(r)) return s;
        if (ErrorNum s = r.u8(*pNumberOfSectionsStored)) return s;
        return r.u8(*pLastCompletedSectionTransactionId);
      },
      [&] {
        OSCLT_LOG_DEBUG(x.log(), "ResponseSectionTransactionId: %u", unsigned{*pResponseSectionTransactionId});
        OSCLT_LOG_DEBUG(x.log(), "pNumberOfSectionsStored: %u", unsigned{*pNumberOfSectionsStored});
        OSCLT_LOG_DEBUG(x.log(), "pLastCompletedSectionTransactionId: %u",
                        unsigned{*pLastCompletedSectionTransactionId});
      });
  return x.finish(__LINE__);
}

// Skips a byte range given by offset and size, outside the section transactions: it has no
// transaction id and sets no PayId in the spec. The reply is one flag saying whether the data is
// partial, followed by a reserved byte.
ErrorNum osCltTrnData_TeamedObjectSkipBytes(ClientTransportDataContextType* context,
                                            const CredentialsSecureModeType* pClientCredentials,
                                            uint64_t skipOffsetBytes, uint32_t skipDataSizeBytes,
                                            uint8_t* pPartialData) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_TEAMED_SKIP_BYTES, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (x.argumentsMissing({pClientCredentials, pPartialData}, __LINE__)) return x.finish(__LINE__);
  x.entering(pClientCredentials);
  OSCLT_LOG_DEBUG(x.log(), "skipOffsetBytes: %lu", static_cast<unsigned long>(skipOffsetBytes));
  OSCLT_LOG_DEBUG(x.log(), "skipDataSizeBytes: %u", skipDataSizeBytes);
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_TEAMED_SKIP_BYTES;
  spec.MinimumVersion = kTeamedVersion;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t) -> ErrorNum {
        // Offset first, then size: 8 and 4 bytes, 12 in total.
        if (ErrorNum s = w.u64(skipOffsetBytes)) return s;
        return w.u32(skipDataSizeBytes);
      },
      {},
      [&](RecordReader& r, uint8_t, uint32_t) -> ErrorNum {
        // The flag is read with boolean, not u8 as the numeric bytes are. The reserved byte after
        // it is still consumed, so the record is read to its end.
        if (ErrorNum s = r.boolean(*pPartialData)) return s;
        return readReservedByte(r);
      },
      [&] { OSCLT_LOG_DEBUG(x.log(), "partial data: %s", oscltrndata::yesNo(*pPartialData)); });
  return x.finish(__LINE__);
}

// Asks which regions of a teamed object's extent the member holds and fills the caller's array
// with them. teamedObjectRegionsArraySize counts elements, not bytes, and pTeamMemberObjectRegions
// must have room for that many. The same number goes into the request as the limit and is used
// again to check the reply. The actual extent comes back separately from the requested one.
ErrorNum osCltTrnData_TeamedObjectGetExtentRegions(
    ClientTransportDataContextType* context, const CredentialsSecureModeType* pClientCredentials,
    const ObjectExtent* pTeamedObjectExtent, uint32_t teamedObjectRegionsArraySize, const KeyType* pParentObjectKey,
    uint8_t* pBlankParent, uint8_t* pPartialData, uint8_t* pPartialResults, ObjectExtent* pActualTeamedObjectExtent,
    uint32_t* pNumTeamMemberObjectRegions, TeamMemberObjectRegionType* pTeamMemberObjectRegions) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataExchange x(context, OSCLTTRN_DATA_OP_TEAMED_GET_EXTENT_REGIONS, __func__, OSCLT_LOG_LEVEL_DEBUG);
  if (x.argumentsMissing({pClientCredentials, pTeamedObjectExtent, pParentObjectKey, pBlankParent, pPartialData,
                          pPartialResults, pActualTeamedObjectExtent, pNumTeamMemberObjectRegions,
                          pTeamMemberObjectRegions},
                         __LINE__))
    return x.finish(__LINE__);
  x.entering(pClientCredentials);
  OSCLT_LOG_DEBUG(x.log(), "pTeamedObjectExtent.Offset: %lu, pTeamedObjectExtent.Size: %lu",
                  static_cast<unsigned long>(pTeamedObjectExtent->Offset),
                  static_cast<unsigned long>(pTeamedObjectExtent->Size));
  OSCLT_LOG_DEBUG(x.log(), "teamedObjectRegionsArraySize:%u", teamedObjectRegionsArraySize);
  OSCLT_LOG_DEBUG(x.log(), "pParentObjectKey:");
  rDbgPrv_LogKeyType(x.log(), __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, pParentObjectKey);
  DataExchangeSpec spec;
  spec.Opcode = OSCLTTRN_DATA_OPCODE_TEAMED_GET_EXTENT_REGIONS;
  spec.MinimumVersion = kTeamedVersion;
  x.run(
      spec, pClientCredentials,
      [&](RecordWriter& w, uint8_t v) -> ErrorNum {
        if (ErrorNum s = oscltrndata::writeObjectExtent(w, *pTeamedObjectExtent)) return s;
        if (ErrorNum s = w.u32(teamedObjectRegionsArraySize)) return s;
        // The parent key joins the request at version 7. At version 6 the record ends after the
        // array size and the key is not sent, although the argument check above still demands a
        // non-null pointer.
        return v >= 7 ? oscltrndata::writeKey(w, *pParentObjectKey) : OSCLT_ERR_SUCCESS;
      },
      [&] {
        *pBlankParent = 0;
        *pPartialData = 0;
        *pPartialResults = 0;
        std::memset(pActualTeamedObjectExtent, 0, sizeof *pActualTeamedObjectExtent);
        *pNumTeamMemberObjectRegions = 0;
        // Clears the full capacity, not just the part a reply will fill. With room for 8 regions
        // and a reply of 3, the reader writes entries 0 to 2 and does not touch 3 to 7.
        std::memset(pTeamMemberObjectRegions, 0, sizeof *pTeamMemberObjectRegions * teamedObjectRegionsArraySize);
      },
      [&](RecordReader& r, uint8_t v, uint32_t) -> ErrorNum {
        // The flag for a blank parent stands at the front of the reply from version 7 on. Reading
        // it at version 6 would take the partial data flag in its place and shift the fields that
        // follow. On the older version this reader does not write *pBlankParent.
        if (v >= 7) {
          if (ErrorNum s = r.boolean(*pBlankParent)) return s;
        }
        if (ErrorNum s = r.boolean(*pPartialData)) return s;
        if (ErrorNum s = r.boolean(*pPartialResults)) return s;
        if (ErrorNum s = oscltrndata::readObjectExtent(r, *pActualTeamedObjectExtent)) return s;
        uint32_t count = 0;
        if (ErrorNum s = r.u32(count)) return s;
        // The count comes from the peer and drives writes into the caller's array, so it must be
        // checked before the loop. With room for 8, a count of 8 passes and 9 is refused with an
        // internal error, before the caller's count is set.
        if (count > teamedObjectRegionsArraySize) {
          OSCLT_LOG_ERROR(x.log(), "Unexpected NumTeamMemberObjectRegions (%u) value. Max value : %u.", count,
                          teamedObjectRegionsArraySize);
          return OSCLT_ERR_INTERNAL_ERROR;
        }
        *pNumTeamMemberObjectRegions = count;
        // The caller's count is already set when the loop starts. If the third record of five
        // fails, the call returns that error with the count at 5 and two regions read, so the
        // array should be used on success alone. A count of 0 skips the loop and is a valid reply.
        for (uint32_t i = 0; i < count; ++i) {
          if (ErrorNum s = r.sizedRecord(osCltTrnPrv_UnframeOSTeamMemberObjectRegionRecord, v,
                                         OSCLTTRN_TEAM_MEMBER_OBJECT_REGION_RECORD_SIZE, kRegionSize,
                                         pTeamMemberObjectRegions[i]))
            return s;
        }
        return OSCLT_ERR_SUCCESS;
      },
      [&] {
        // The list is logged up to the count from the reply, not up to the capacity of the array.
        OSCLT_LOG_DEBUG(x.log(), "*pPartialData: %s", oscltrndata::yesNo(*pPartialData));
        OSCLT_LOG_DEBUG(x.log(), "pPartialResults: %s", oscltrndata::yesNo(*pPartialResults));
        OSCLT_LOG_DEBUG(x.log(), "pNumTeamMemberObjectRegions: %u", *pNumTeamMemberObjectRegions);
        OSCLT_LOG_DEBUG(x.log(), "pActualTeamedObjectExtent.Offset: %lu, pActualTeamedObjectExtent.Size: %lu",
                        static_cast<unsigned long>(pActualTeamedObjectExtent->Offset),
                        static_cast<unsigned long>(pActualTeamedObjectExtent->Size));
        rDbgPrv_LogTeamMemberObjectRegionList(x.log(), __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                                              pTeamMemberObjectRegions, *pNumTeamMemberObjectRegions);
      });
  return x.finish(__LINE__);
}
