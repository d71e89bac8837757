// Scratch-pad requests of a data session. On one server they go to its only
// transport (a parent's key travels unchanged). On a team the changes (write,
// sync, truncate) go to every member of the session's scratch-pad set at
// once, a read to the lowest member of the set, and a stat to all of them,
// which must answer alike; an open parent's scratch pad lives on the members
// its entry in OpenParents names. An answer that reports more records than
// were asked for is refused before anything reads them.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "mod_lib/Validate.h"
#include "mod_teaming/TeamDataMembersPrivate.h"
#include "mod_teaming/TeamDataParentsPrivate.h"
#include "mod_teaming/TeamDataSteps.h"

using namespace teamdata;

// Inside the module's namespace, so that its names win over those that other
// files of a unity batch bring in.
namespace teamdata {
namespace {

// Both stat paths and both read paths end here when the reported count passes the number of
// partitions or offsets asked for. The caller gets an error status in place of a count that would
// run past its array.
ErrorNum tooManyRecords(const DataOperation& op) {
  return op.fail(OSCLT_ERR_INTERNAL_ERROR, "The server returned more records than were asked for");
}

// Members of `set` whose data transport is there: a member that has none
// (offline in a degraded session) is left out of every request.
TeamMemberBitMask reachable(const ClientTeamingDataContextType* context, TeamMemberBitMask set) {
  // With a set of 0b0110 and transports for members 0 and 1 (0b0011), 0b0010 remains. The result
  // may be 0, and the callers treat that differently: a change then counts as done, while a stat
  // or read fails, because nobody could answer it.
  return set & osCltTeamDataPrv_MakeBitMaskOfTransports(context);
}

// The scratch-pad set a read or stat addresses: the session's own for a blank
// key, else that of the open parent the key names, matched over its whole
// length.
ErrorNum scratchPadSet(const DataOperation& op, ClientTeamingDataContextType* context, const KeyType* key,
                       const char* unsupported, TeamMemberBitMask* set) {
  // A blank key is settled before the capabilities are looked up, so the session's own scratch pad
  // stays usable on servers that do not support open-parent access.
  if (key->StringSize == 0) {
    *set = context->ScratchPadTeamMemberBitMask;
    return OSCLT_ERR_SUCCESS;
  }
  // The cached capabilities serve twice here: they tell whether a parent may be addressed at all,
  // and their MaximumOpenParentsPerCloneSession is handed to the parent search as its limit.
  ServerCapabilitiesType capabilities{};
  const ErrorNum status = osCltTeamData_GetCachedServerCapabilities(context, &capabilities);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  if (!capabilities.SupportScratchPadOpenParent) return op.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, "%s", unsupported);
  // Only the bit mask is copied out of the entry, so no pointer into the open-parent table
  // outlives this block.
  if (const OpenParentObjectEntry* parent =
          osCltTeamDataPrv_FindOpenParent(context, capabilities.MaximumOpenParentsPerCloneSession, key)) {
    *set = parent->ParentScratchPadTeamMemberBitMask;
    return OSCLT_ERR_SUCCESS;
  }
  // The key is a counted string, and the copy gives it the terminator that %s relies on.
  const std::string name(key->String, key->StringSize);
  return op.fail(OSCLT_ERR_PARENT_OBJECT_KEY_NOT_FOUND, "Invalid ParentObjectKey : %s not found.", name.c_str());
}

// A change sent to every reachable member of the session's scratch-pad set,
// each record filled by fill(record, first), first telling the lowest of
// them; nothing is sent when none is reachable. A member that fails leaves
// the others' changes in place.
template <typename Record, typename Fill>
ErrorNum changeScratchPadMembers(const DataOperation& op, ClientTeamingDataContextType* context,
                                 const CredentialsType* pClientCredentials, void* (*body)(void*), Fill&& fill) {
  // The empty case has to leave before countr_zero below, which for 0 would return the width of
  // the mask, an index no member has.
  const TeamMemberBitMask members = reachable(context, context->ScratchPadTeamMemberBitMask);
  if (members == 0) return OSCLT_ERR_SUCCESS;
  // Records are indexed by team member number, not by position within the set, so the slots of
  // members outside the set stay unused.
  auto records = memberRecords<Record>(context, pClientCredentials, members);
  if (!records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  // For members 0b0110 this is 1. Exactly one record is therefore filled with first set to true.
  const uint32_t first = static_cast<uint32_t>(std::countr_zero(members));
  // All records are filled before any is sent. If fill fails for a later member, for instance
  // because a payload copy cannot be allocated, no member has been changed yet.
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    const ErrorNum filled = fill(records[i], i == first);
    if (filled != OSCLT_ERR_SUCCESS) return op.fail(filled);
  }
  // The records, and whatever fill made them point to, are borrowed by the member threads, so they
  // have to stay alive until fanOut returns.
  const ErrorNum status = fanOut(context, body, records.get(), members);
  return status != OSCLT_ERR_SUCCESS ? op.fail(status) : status;
}

// Comparing field by field keeps padding bytes, whose contents are unspecified, out of the verdict
// that memcmp would give.
bool sameStat(const PartitionStatType& a, const PartitionStatType& b) {
  return a.PartitionId == b.PartitionId && a.LogicalSize == b.LogicalSize && a.PhysicalSize == b.PhysicalSize &&
         a.Blocks == b.Blocks && a.RecordSize == b.RecordSize;
}

// Every member of the set asked at once; the lowest member's answer is
// returned when all the others gave the same records.
ErrorNum teamedStat(const DataOperation& op, ClientTeamingDataContextType* context,
                    const CredentialsType* pClientCredentials, const KeyType* pObjectKey, uint16_t partitionCount,
                    const uint16_t* pPartitionIdArray, PartitionStatType* pPartitionStatArray,
                    uint16_t* pNumPartitionStatRecordsReturned) {
  // scratchPadSet has already reported its own failure through op, so its status is passed back
  // without a second op.fail.
  TeamMemberBitMask set = 0;
  ErrorNum status = scratchPadSet(op, context, pObjectKey, "Scratch Pad Open Parent is not supported", &set);
  if (status != OSCLT_ERR_SUCCESS) return status;
  const TeamMemberBitMask members = reachable(context, set);
  std::unique_ptr<PartitionStatType[]> answers[OSCLT_MAXIMUM_TEAM_MEMBERS];
  uint16_t returned[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  // Widened before multiplying; the value is used just for the text of the allocation error.
  const size_t bytes = size_t{partitionCount} * sizeof(PartitionStatType);
  // Each member asked gets an array of its own, since the answers arrive concurrently and are
  // compared afterwards. The trailing () zeroes the records, so entries a member does not fill
  // hold zeros, not indeterminate values, when they are copied out below.
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    answers[i].reset(new (std::nothrow) PartitionStatType[partitionCount]());
    if (!answers[i]) {
      return op.fail(OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %lu bytes for team member stat responses",
                     static_cast<unsigned long>(bytes));
    }
  }
  // Unlike a change, a stat has no meaningful result without a member. Leaving here also keeps
  // countr_zero and the index first valid further down.
  if (members == 0) return op.fail(OSCLT_ERR_INTERNAL_ERROR, "No scratchpad team members");
  auto records = memberRecords<ScratchPadStatRecord>(context, pClientCredentials, members);
  if (!records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  // The slots of members that are not asked are filled too, with a null stats pointer. That is
  // harmless because fanOut is given the members mask and starts from it.
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    records[i].objectKey = pObjectKey;
    records[i].partitionCount = partitionCount;
    records[i].partitionIds = pPartitionIdArray;
    records[i].stats = answers[i].get();
    records[i].returned = &returned[i];
  }
  // One failing member fails the whole stat, and up to this point nothing has been written to the
  // caller's arrays.
  status = fanOut(context, osCltTeamDataPrv_ScratchPadStatThread, records.get(), members);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  // The lowest member is also the first one the loop below visits, so its count has passed the
  // limit check before any other answer is compared with it.
  const uint32_t first = static_cast<uint32_t>(std::countr_zero(members));
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    // Only the records asked for have room: a longer answer is refused unread.
    if (returned[i] > partitionCount) return tooManyRecords(op);
    // Counts are compared first, then the records in order. Counts 3 and 3 lead to comparing
    // records 0 to 2; counts 3 and 2 are inconsistent without looking at any record. The same
    // records in a different order also count as a mismatch.
    bool same = returned[i] == returned[first];
    for (uint16_t r = 0; same && r < returned[i]; ++r) same = sameStat(answers[i][r], answers[first][r]);
    if (!same) return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Scratch Pad stat response inconsistency");
  }
  *pNumPartitionStatRecordsReturned = returned[first];
  // All partitionCount slots are copied, not just the returned ones, so the caller's array needs
  // room for partitionCount records and its tail is overwritten as well.
  std::copy_n(answers[first].get(), partitionCount, pPartitionStatArray);
  return OSCLT_ERR_SUCCESS;
}

}  // namespace
}  // namespace teamdata

// Checks the arguments, then either compares the answers of a team through teamedStat or lets the
// only transport fill the caller's array directly. The null context is handled apart because
// DataOperation is built from the context.
ErrorNum osCltTeamData_ScratchPadStat(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                      const KeyType* pObjectKey, uint16_t partitionCount,
                                      const uint16_t* pPartitionIdArray, PartitionStatType* pPartitionStatArray,
                                      uint16_t* pNumPartitionStatRecordsReturned) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_SCRATCH_PAD_STAT, "osCltTeamData_ScratchPadPartitionStat",
                   OSCLT_LOG_LEVEL_TRACE);
  // The order of the tests matters: the key pointer has to be known as non-null before its string
  // is validated, and the || chain stops at the first failure.
  if (anyNull(pClientCredentials, pObjectKey) ||
      osCltVal_ValidateString(op.log(), pObjectKey->String, pObjectKey->StringSize, sizeof pObjectKey->String) != 0 ||
      anyNull(pPartitionIdArray, pPartitionStatArray, pNumPartitionStatRecordsReturned))
    return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_TRACE, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    op.dump(OSCLT_LOG_LEVEL_TRACE, "pObjectKey:", rDbgPrv_LogKeyType, pObjectKey);
    op.line(OSCLT_LOG_LEVEL_TRACE, "partitionCount: %hu", partitionCount);
    if (context->TeamingMode) {
      return teamedStat(op, context, pClientCredentials, pObjectKey, partitionCount, pPartitionIdArray,
                        pPartitionStatArray, pNumPartitionStatRecordsReturned);
    }
    // On one server scratchPadSet is skipped, so neither the open-parent capability nor the parent
    // table is consulted here; whether the key is acceptable is left to the transport call.
    ClientTransportDataContextType* transport = initialTransport(context);
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    const ErrorNum status = osCltTrnData_ScratchPadStat(transport, &credentials, pObjectKey, partitionCount,
                                                        pPartitionIdArray, pPartitionStatArray,
                                                        pNumPartitionStatRecordsReturned);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
    // When this refuses, the output count still holds the number the server reported, so a caller
    // has to test the status before using it.
    if (*pNumPartitionStatRecordsReturned > partitionCount) return tooManyRecords(op);
    return OSCLT_ERR_SUCCESS;
  });
}

ErrorNum osCltTeamData_ScratchPadWrite(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                       uint32_t numRecords, BufferType* pRecordsPayload, uint32_t bufferCapacity) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_SCRATCH_PAD_WRITE, "osCltTeamData_ScratchPadWrite", OSCLT_LOG_LEVEL_TRACE);
  // An empty payload is refused along with a missing one; pRecordsPayload is tested for null
  // before its members are read.
  if (anyNull(pClientCredentials, pRecordsPayload) || pRecordsPayload->pBufferLocation == nullptr ||
      pRecordsPayload->BufferSize == 0)
    return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_TRACE, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    op.line(OSCLT_LOG_LEVEL_TRACE, "recordsCount: %u", numRecords);
    op.line(OSCLT_LOG_LEVEL_TRACE, "pRecordsPayload Size (Bytes): %u", pRecordsPayload->BufferSize);
    if (context->TeamingMode) {
      // The transport compresses a payload in place when its buffer has room:
      // members sending at once must not share one. The lowest member sends
      // the caller's buffer, every other one a copy of the same capacity.
      const size_t room = std::max(bufferCapacity, pRecordsPayload->BufferSize);
      // Both arrays are declared outside the call so that the copies and their descriptors live
      // until all members have sent. They are indexed by member number, which keeps concurrent
      // senders apart.
      std::unique_ptr<uint8_t[]> copies[OSCLT_MAXIMUM_TEAM_MEMBERS];
      BufferType payloads[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
      return changeScratchPadMembers<ScratchPadWriteRecord>(
          op, context, pClientCredentials, osCltTeamDataPrv_ScratchPadWriteThread,
          [&](ScratchPadWriteRecord& r, bool first) -> ErrorNum {
            // The room for a copy is the larger of capacity and payload size. With capacity 4096
            // and 1000 bytes of payload a copy gets 4096 bytes; with capacity 0 it gets 1000, so
            // the memcpy below still fits.
            r.recordCount = numRecords;
            r.capacity = bufferCapacity;
            r.payload = pRecordsPayload;
            if (first) return OSCLT_ERR_SUCCESS;
            std::unique_ptr<uint8_t[]>& copy = copies[r.memberIndex];
            copy.reset(new (std::nothrow) uint8_t[room]);
            if (!copy) return OSCLT_CLTERR_MALLOC_FAILURE;
            // The copies are taken while the records are being filled, before any thread runs. The
            // caller's buffer therefore still holds the original payload, which the lowest
            // member's transport may compress later.
            std::memcpy(copy.get(), pRecordsPayload->pBufferLocation, pRecordsPayload->BufferSize);
            payloads[r.memberIndex] = BufferType{pRecordsPayload->BufferSize, copy.get()};
            r.payload = &payloads[r.memberIndex];
            return OSCLT_ERR_SUCCESS;
          });
    }
    ClientTransportDataContextType* transport = initialTransport(context);
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    const ErrorNum status =
        osCltTrnData_ScratchPadWrite(transport, &credentials, numRecords, pRecordsPayload, bufferCapacity);
    return status != OSCLT_ERR_SUCCESS ? op.fail(status) : status;
  });
}

ErrorNum osCltTeamData_ScratchPadRead(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                      const KeyType* pObjectKey, uint32_t partitionOffsetArraySize,
                                      const PartitionOffsetType* pPartitionOffsetArray, BufferType* pRecordsBuffer,
                                      uint32_t* pNumRecordsReturned, bool* pPartialData) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_SCRATCH_PAD_READ, "osCltTeamData_ScratchPadRead", OSCLT_LOG_LEVEL_TRACE);
  if (anyNull(pClientCredentials, pPartitionOffsetArray, pRecordsBuffer, pObjectKey) ||
      osCltVal_ValidateString(op.log(), pObjectKey->String, pObjectKey->StringSize, sizeof pObjectKey->String) != 0 ||
      pRecordsBuffer->pBufferLocation == nullptr || pRecordsBuffer->BufferSize == 0 ||
      anyNull(pNumRecordsReturned, pPartialData))
    return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_TRACE, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    op.dump(OSCLT_LOG_LEVEL_TRACE, "pObjectKey:", rDbgPrv_LogKeyType, pObjectKey);
    op.line(OSCLT_LOG_LEVEL_TRACE, "partitionOffsetArraySize: %u", partitionOffsetArraySize);
    if (op.willLog(OSCLT_LOG_LEVEL_TRACE))
      rDbgPrv_SP_LogPartitionOffsetTypes(op.log(), __FILE__, op.name(), __LINE__, OSCLT_LOG_LEVEL_TRACE,
                                         partitionOffsetArraySize, pPartitionOffsetArray);
    op.line(OSCLT_LOG_LEVEL_TRACE, "pRecordsPayload Size (Bytes): %u", pRecordsBuffer->BufferSize);
    // This is the transport used on one server; on a team it is replaced below by that of the
    // chosen member.
    ClientTransportDataContextType* transport = initialTransport(context);
    if (context->TeamingMode) {
      TeamMemberBitMask set = 0;
      const ErrorNum found = scratchPadSet(op, context, pObjectKey, "Scratch Pad is not supported", &set);
      if (found != OSCLT_ERR_SUCCESS) return found;
      // The set's members hold the same records: the lowest one reachable reads.
      const TeamMemberBitMask members = reachable(context, set);
      if (members == 0) return op.fail(OSCLT_ERR_INTERNAL_ERROR, "No team members with scratch pad data");
      // The index is valid because members is not 0, and the transport is there because reachable
      // dropped the members without one.
      transport = context->Transports[std::countr_zero(members)];
    }
    // The credentials are made for one particular transport, so this has to follow the choice of
    // member.
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    // The transport reports the flag as a byte, and any nonzero value becomes true. It starts at 0
    // and is handed to the caller before the status is tested, so *pPartialData is set on a failed
    // read too.
    uint8_t partial = 0;
    const ErrorNum status =
        osCltTrnData_ScratchPadRead(transport, &credentials, pObjectKey, partitionOffsetArraySize,
                                    pPartitionOffsetArray, pRecordsBuffer, pNumRecordsReturned, &partial);
    *pPartialData = partial != 0;
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
    // One record per offset entry is the most that can be asked for: with 3 entries, an answer of
    // 3 records passes and one of 4 is refused.
    if (*pNumRecordsReturned > partitionOffsetArraySize) return tooManyRecords(op);
    return OSCLT_ERR_SUCCESS;
  });
}

ErrorNum osCltTeamData_ScratchPadSync(ClientTeamingDataContextType* context, const CredentialsType* pClientCredentials,
                                      uint16_t partitionCount, const uint16_t* pPartitionIdArray) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_SCRATCH_PAD_SYNC, "osCltTeamData_ScratchPadSync", OSCLT_LOG_LEVEL_TRACE);
  if (anyNull(pClientCredentials)) return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_TRACE, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    if (context->TeamingMode) {
      // The partition list is passed as a pointer to const, so all members can share the caller's
      // array, and no copies are needed as they are for a write. The records are alike for every
      // member, which is why the bool is ignored.
      return changeScratchPadMembers<ScratchPadSyncRecord>(
          op, context, pClientCredentials, osCltTeamDataPrv_ScratchPadSyncThread, [&](ScratchPadSyncRecord& r, bool) {
            r.partitionCount = partitionCount;
            r.partitionIds = pPartitionIdArray;
            return OSCLT_ERR_SUCCESS;
          });
    }
    ClientTransportDataContextType* transport = initialTransport(context);
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    const ErrorNum status = osCltTrnData_ScratchPadSync(transport, &credentials, partitionCount, pPartitionIdArray);
    return status != OSCLT_ERR_SUCCESS ? op.fail(status) : status;
  });
}

ErrorNum osCltTeamData_ScratchPadTruncate(ClientTeamingDataContextType* context,
                                          const CredentialsType* pClientCredentials,
                                          uint32_t partitionOffsetArraySize,
                                          const PartitionOffsetType* pPartitionOffsetArray) {
  if (!context) return OSCLT_ERR_INTERNAL_ERROR;
  DataOperation op(context, OSCLT_TMD_API_SCRATCH_PAD_TRUNCATE, "osCltTeamData_ScratchPadTruncate",
                   OSCLT_LOG_LEVEL_TRACE);
  if (anyNull(pClientCredentials)) return op.refuse(OSCLT_ERR_INTERNAL_ERROR);
  return lockedOperation(op, [&] {
    op.dump(OSCLT_LOG_LEVEL_TRACE, "pClientCredentials:", rDbgPrv_LogCredentialsType, pClientCredentials);
    op.line(OSCLT_LOG_LEVEL_TRACE, "partitionOffsetArraySize: %u, pPartitionOffsetArray:", partitionOffsetArraySize);
    // The array is walked only when the line would really be logged, which spares that work in
    // normal running.
    if (op.willLog(OSCLT_LOG_LEVEL_TRACE))
      rDbgPrv_SP_LogPartitionOffsetTypes(op.log(), __FILE__, op.name(), __LINE__, OSCLT_LOG_LEVEL_TRACE,
                                         partitionOffsetArraySize, pPartitionOffsetArray);
    if (context->TeamingMode) {
      // Each member receives the same pairs from the caller's array. If one fails, the others may
      // already have truncated, so the members can differ after an error.
      return changeScratchPadMembers<ScratchPadTruncateRecord>(
          op, context, pClientCredentials, osCltTeamDataPrv_ScratchPadTruncateThread,
          [&](ScratchPadTruncateRecord& r, bool) {
            r.pairCount = partitionOffsetArraySize;
            r.pairs = pPartitionOffsetArray;
            return OSCLT_ERR_SUCCESS;
          });
    }
    ClientTransportDataContextType* transport = initialTransport(context);
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    const ErrorNum status =
        osCltTrnData_ScratchPadTruncate(transport, &credentials, partitionOffsetArraySize, pPartitionOffsetArray);
    return status != OSCLT_ERR_SUCCESS ? op.fail(status) : status;
  });
}
