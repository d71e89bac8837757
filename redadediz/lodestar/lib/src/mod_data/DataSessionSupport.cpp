// What the data-session operations share besides the call frame: the cached
// capabilities, parent lookups, the write-in-place gate of the seeks, the
// aligned-tag test and the public scratch-pad stat.
#include <cstdlib>
#include <cstring>

#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataSessionWIP.h"
#include "mod_lib/ParentSlots.h"
#include "mod_lib/Validate.h"
#include "mod_scratchpad/ScratchPad.h"
#include "mod_teaming/ClientTeamingModuleData.h"
#include "mod_wip/WIPContext.h"

// Answers questions the data calls have in common about one session context, and releases its
// parent list. The parent lookup first reads the server capabilities through the teaming layer to
// learn how many slots to search, while the write-in-place gate remembers a passed check in the
// session's WIP context. These helpers take no lock themselves; the partition stat at the end is a
// public call and gets its locking from DataCall. Most failures are logged where they are found
// and returned as a code.
ErrorNum osCltDataPrv_GetCachedServerCapabilities(ClientDataSessionContextType* pContext,
                                                  ServerCapabilitiesType* pServerCapabilities) {
  if (pContext == nullptr || pServerCapabilities == nullptr) {
    OSCLT_LOG_FAIL(pContext ? &pContext->LogContext : nullptr, OSCLT_CLTERR_NULL_PARAMETER,
                   "Invalid parameter : capabilities argument is NULL.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  const ErrorNum status = osCltTeamData_GetCachedServerCapabilities(pContext->pTeamingDataContext, pServerCapabilities);
  if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_GOTO(&pContext->LogContext, status);
  return status;
}

// The context is used without a null check, so callers must pass a valid one.
ErrorNum osCltDataPrv_AddThroughputStatistics(ClientDataSessionContextType* pContext,
                                              const ClientThroughputStatistics& delta) {
  const ErrorNum status = osCltStats_SafeIncStats(pContext->pClientStatsContext, &delta);
  if (status != OSCLT_ERR_SUCCESS)
    OSCLT_LOG_FAIL(&pContext->LogContext, status, "Unable to update stats counters. Error : %d", status);
  return status;
}

ErrorNum osCltUtils_getParentContextIndex(ClientDataSessionContextType* pContext, const KeyType* pParentKey,
                                          uint32_t* pIndex) {
  if (pContext == nullptr || pParentKey == nullptr || pIndex == nullptr) {
    OSCLT_LOG_FAIL(pContext ? &pContext->LogContext : nullptr, OSCLT_CLTERR_NULL_PARAMETER,
                   "Invalid parameter : pWIPContext is NULL.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  LogContextType* log = &pContext->LogContext;
  // Comes before the capability read, so a bad key gets its own code without a call to the teaming
  // layer. An empty key must be refused because length 0 marks a free entry, and a search for it
  // could match an unused slot.
  if (osCltVal_ValidateCountedString(log, *pParentKey) != 0 || pParentKey->StringSize == 0) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_PARENT_OBJECT_KEY_INVALID, "Parent object key validation failed.");
    return OSCLT_ERR_PARENT_OBJECT_KEY_INVALID;
  }
  ServerCapabilitiesType caps{};
  const ErrorNum status = osCltDataPrv_GetCachedServerCapabilities(pContext, &caps);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // The list was allocated with this many entries when the session opened.
  const uint64_t slots = caps.MaximumOpenParentsPerCloneSession;
  // The search gets the base address and the entry size, but no offset for ObjectKey, which is the
  // first member of the entry. The count is capped before it is narrowed: 2^32 + 1 slots would
  // otherwise turn into 1.
  return osCltUtils_FindParentSlot(log, pContext->ActiveParents, sizeof(ActiveParentEntry),
                                   static_cast<uint32_t>(slots > UINT32_MAX ? UINT32_MAX : slots), pParentKey, pIndex);
}

ErrorNum osCltDataPrv_CheckWIPGate(ClientDataSessionContextType* pContext) {
  if (pContext == nullptr) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_INVALID_SESSION_HANDLE, "Invalid data session context.");
    return OSCLT_CLTERR_INVALID_SESSION_HANDLE;
  }
  LogContextType* log = &pContext->LogContext;
  WIPContextType* wip = pContext->pWIPContext;
  if (wip == nullptr) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "WIP context pointer is NULL");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  // Once the object has passed, later seeks stop here and do not ask again.
  if (wip->WIPChecked) return OSCLT_ERR_SUCCESS;
  uint8_t isWIPObject = 0;
  const ErrorNum status = osCltWIP_CheckIfWIPObject(pContext, &isWIPObject);
  // "Not supported" is let through: it means that the question cannot apply to this server, and
  // the object counts as having no write in place. Any other failure stops the seek.
  if (status != OSCLT_ERR_SUCCESS && status != OSCLT_ERR_OPERATION_NOT_SUPPORTED) {
    OSCLT_LOG_FAIL(log, status, "Unable to validate if the object is WIP enabled . Error : %d", status);
    return status;
  }
  // isWIPObject is looked at only after a successful check. The refusal uses the same code that
  // was tolerated above, but when it comes out of this function it means that the object does hold
  // write-in-place extents.
  if (status == OSCLT_ERR_SUCCESS && isWIPObject) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Object contains WIP but WIP has not been checked.");
    return OSCLT_ERR_OPERATION_NOT_SUPPORTED;
  }
  // Reached only when the gate passes. A refusal or a failed check leaves the flag clear, so the
  // next seek asks again.
  wip->WIPChecked = 1;
  return OSCLT_ERR_SUCCESS;
}

// The caller supplies the entry count; it must not exceed the number of entries allocated, since
// the loop trusts it and does not compare it with ActiveParentsEntryCount.
ErrorNum osCltDataPrv_FreeActiveParentsList(ClientDataSessionContextType* pContext, uint64_t entryCount) {
  if (pContext == nullptr) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_INVALID_SESSION_HANDLE, "Invalid data session context.");
    return OSCLT_CLTERR_INVALID_SESSION_HANDLE;
  }
  LogContextType* log = &pContext->LogContext;
  OSCLT_LOG_INFO(log, "Freeing list for  %lu Parents ", entryCount);
  ActiveParentEntry* list = pContext->ActiveParents;
  for (uint64_t i = 0; list != nullptr && i < entryCount; ++i) {
    ActiveParentEntry& parent = list[i];
    // A free entry is skipped without a look at its context pointers, so a key may be cleared only
    // after both contexts have been released.
    if (parent.ObjectKey.StringSize == 0) continue;
    // The precision limits the print to the key field, so a key that fills it without a terminator
    // is not read past its end.
    OSCLT_LOG_INFO(log, "Releasing contexts for parent object %.*s ",
                   static_cast<int>(sizeof parent.ObjectKey.String), parent.ObjectKey.String);
    if (parent.pScratchPadContext != nullptr) {
      // A failure is logged and the loop goes on, so one bad parent does not keep the others from
      // being released. The function still returns success.
      const ErrorNum status = osCltSP_FreeScratchPadContext(&parent.pScratchPadContext);
      if (status != OSCLT_ERR_SUCCESS)
        OSCLT_LOG_ERROR(log, "Unable to destory scratchPad context: %d for parent object %.*s", status,
                        static_cast<int>(sizeof parent.ObjectKey.String), parent.ObjectKey.String);
    }
    if (parent.pWIPContext != nullptr) {
      const ErrorNum status = osCltWIP_FreeWIPContext(&parent.pWIPContext);
      if (status != OSCLT_ERR_SUCCESS)
        OSCLT_LOG_ERROR(log, "Unable to destory WIP context: %d for parent object %.*s", status,
                        static_cast<int>(sizeof parent.ObjectKey.String), parent.ObjectKey.String);
    }
  }
  // Requires a list allocated with malloc or calloc; a null list is accepted. Clearing the pointer
  // and count afterwards makes a second call harmless.
  std::free(list);
  pContext->ActiveParents = nullptr;
  pContext->ActiveParentsEntryCount = 0;
  return OSCLT_ERR_SUCCESS;
}

bool osCltDataPrv_IsObjectAlignedTagPresent(LogContextType* pLogContext, const TagListType* pTagList) {
  if (pTagList == nullptr) return false;
  // The tag list is the server's: never read past its field.
  const uint32_t length = pTagList->StringSize < sizeof pTagList->String ? pTagList->StringSize
                                                                         : sizeof pTagList->String - 1;
  const char* text = pTagList->String;
  // Stops at a terminator if one comes before the stated length, so bytes after it are not taken
  // for tags.
  const uint32_t end = static_cast<uint32_t>(strnlen(text, length));
  const size_t tagLength = sizeof OSCLTDATA_ALIGNED_TAG - 1;
  // Has no step of its own; the two inner loops move the position. For " A  Aligned4KB" the tokens
  // start at 1 and 4; the second ends at 14, is 10 long and matches.
  for (uint32_t at = 0; at < end;) {
    while (at < end && text[at] == ' ') ++at;
    const uint32_t start = at;
    while (at < end && text[at] != ' ') ++at;
    // Trailing spaces lead here: the position has reached the end and no token is left.
    if (at == start) break;
    const uint32_t tokenLength = at - start;
    OSCLT_LOG_DEBUG(pLogContext, "token: [%.*s]", static_cast<int>(tokenLength), text + start);
    // The length is compared first, so "Aligned4KBx" with 11 characters is no match and memcmp
    // stays inside the token.
    if (tokenLength == tagLength && std::memcmp(text + start, OSCLTDATA_ALIGNED_TAG, tagLength) == 0) {
      OSCLT_LOG_DEBUG(pLogContext, "Object Aligned tag is present");
      return true;
    }
  }
  return false;
}

ErrorNum osCltData_SP_PartitionStat(DataSessionHandle* pDataSessionHandle, uint16_t partitionCount,
                                    const uint16_t* pPartitionIdArray, PartitionStatType* pPartitionStatArray,
                                    uint16_t* pNumPartitionStatRecordsReturned) {
  // Uses checkHandle() and begin() separately instead of enter(), to fit the argument checks
  // between them.
  osclt_data::DataCall call(__func__, kDataSlotSPPartitionStat);
  ErrorNum status = call.checkHandle(pDataSessionHandle);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // Its own checks come before the session mutex is taken.
  LogContextType* log = call.log();
  // This and the next three checks return directly and not through leave(): begin() has not run,
  // so there is no lock to release and the call is neither counted nor timed.
  if (call.session().pScratchPadContext == nullptr) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Scratchpad context pointer is NULL");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  if (pPartitionIdArray == nullptr) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pPartitionIdArray is null.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  if (pPartitionStatArray == nullptr) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pPartitionStatArray is null.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  if (pNumPartitionStatRecordsReturned == nullptr) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pNumPartitionStatRecordsReturned is null.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  status = call.begin();
  if (status != OSCLT_ERR_SUCCESS) return status;
  status = osCltSP_PartitionStat(call.session().pScratchPadContext, partitionCount, pPartitionIdArray,
                                 pPartitionStatArray, pNumPartitionStatRecordsReturned);
  // Only logs the failure. The status must still go through leave(), which unlocks the session,
  // restores the signal mask and returns the code to the caller.
  if (status != OSCLT_ERR_SUCCESS) DATA_FAIL(call, status, "Unable to Stat partitions. Error : %d", status);
  return call.leave(status);
}
