// Parent objects, clone extents and parent extent reads of a data session.
// The state machine does the server work; these calls check their arguments,
// keep the session's table of open parents and cut extents into pieces.
#include "mod_data/DataClones.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "mod_data/DataModes.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataSessionWIP.h"
#include "mod_data/DataStateMachinePrivate.h"
#include "mod_data/DataWriteBytes.h"
#include "mod_lib/ClientDebug.h"
#include "mod_lib/Validate.h"
#include "mod_scratchpad/ScratchPad.h"
#include "mod_stats/ClientStats.h"
#include "mod_teaming/ClientTeamingModuleData.h"
#include "mod_wip/WIPContext.h"
#include "mod_wip/WIPStorage.h"

using osclt_data::DataCall;

namespace {

constexpr uint32_t kCloneMode = toU32(DataSessionState::CloneExtent);
constexpr uint32_t kLowBWReadParentMode = toU32(DataSessionState::LowBWReadParentExtent);
constexpr uint32_t kHighBWReadParentMode = toU32(DataSessionState::HighBWReadParentExtent);
constexpr uint32_t kFixedBlockDedupe = 2;

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// Keys are counted strings, so log lines print them with "%.*s" and this precision. The clamp
// keeps a StringSize larger than the array from making the print, or the memcmp in
// continuesExtent, run past the end of String.
int keyLength(const KeyType& key) {
  return static_cast<int>(key.StringSize < sizeof key.String ? key.StringSize : sizeof key.String);
}

// Server work in the code below goes through this call. The parameters pointer is untyped, so it
// must point to the struct that belongs to the event, such as CloneExtentEventParameters for
// CloneExtent. Results come back through pointers held in that struct, so what they point to must
// outlive the call.
ErrorNum raise(ClientDataSessionContextType* c, DataSessionEvent event, void* parameters) {
  return osCltDataPrv_ObjectDataSessionStateMachine(&c->LogContext, c, event, parameters);
}

// The message goes through "%s", so a percent sign in it is printed as it stands. Returning the
// code lets a caller log and leave in one statement.
ErrorNum failWith(ClientDataSessionContextType* c, ErrorNum code, const char* message) {
  OSCLT_LOG_FAIL(&c->LogContext, code, "%s", message);
  return code;
}

ErrorNum addThroughput(ClientDataSessionContextType* c, const ClientThroughputStatistics& delta) {
  return osCltDataPrv_AddThroughputStatistics(c, delta);
}

// The counted-string check comes first and logs its own reason. An empty key is refused separately
// because a StringSize of 0 marks a free entry in the table of open parents.
bool validParentKey(ClientDataSessionContextType* c, const KeyType& key) {
  return osCltVal_ValidateCountedString(&c->LogContext, key) == 0 && key.StringSize != 0;
}

ErrorNum invalidParentKey(ClientDataSessionContextType* c) {
  return failWith(c, OSCLT_ERR_PARENT_OBJECT_KEY_INVALID, "Parent object key validation failed.");
}

// A fixed-block object without a block size is refused before any alignment
// test divides by it; then every value must be a multiple of the block size.
ErrorNum checkAlignment(ClientDataSessionContextType* c, std::initializer_list<OSCLTDATA_AlignedValue> values) {
  // The zero test applies to kFixedBlockDedupe alone; in other modes the values go straight to the
  // shared alignment check. Callers name each value, and the shared check gets those names along
  // with the numbers.
  if (c->StorageMode.DedupeMode == kFixedBlockDedupe && c->StorageMode.FixedBlockSizeUsed == 0)
    return failWith(c, OSCLT_ERR_INTERNAL_ERROR, "Object fixed block size is 0.");
  return osCltDataPrv_CheckFixedBlockAlignment(c, values);
}

// Both conditions must hold before the table is touched. When this is false, callers skip
// findParent, trackParent and untrackParent, their parent pointer stays null, and the
// write-in-place steps for parents are skipped with it.
bool parentsTracked(const ServerCapabilitiesType& caps, const ClientDataSessionContextType* c) {
  return caps.SupportScratchPadOpenParent && c->ActiveParents != nullptr;
}

// The open parent's entry, or the lookup's failure.
ErrorNum findParent(ClientDataSessionContextType* c, const KeyType& key, ActiveParentEntry** ppEntry) {
  uint32_t index = 0;
  const ErrorNum status = osCltUtils_getParentContextIndex(c, &key, &index);
  // The index is tested even after a successful lookup, since it is used directly as a subscript.
  // A lookup that succeeds with an index outside the table is reported as
  // OSCLT_ERR_PARENT_NOT_OPEN, while a failed lookup keeps its own code. In both cases *ppEntry is
  // left as the caller set it.
  if (status != OSCLT_ERR_SUCCESS || index >= c->ActiveParentsEntryCount) {
    const ErrorNum code = status != OSCLT_ERR_SUCCESS ? status : OSCLT_ERR_PARENT_NOT_OPEN;
    return failWith(c, code, "Parent Object has not been initialised.");
  }
  *ppEntry = &c->ActiveParents[index];
  return OSCLT_ERR_SUCCESS;
}

// An open parent not yet tested for write-in-place bytes is tested once; one
// that holds them is refused until its manifest is loaded.
ErrorNum checkParentWIP(ClientDataSessionContextType* c, ActiveParentEntry& entry) {
  // The entry must lie inside c->ActiveParents and already hold a write-in-place context: the
  // context is dereferenced here, and the entry's index is worked out below from its address.
  WIPContextType* wip = entry.pWIPContext;
  if (wip->WIPMode || wip->WIPChecked) return OSCLT_ERR_SUCCESS;
  uint8_t isWIP = 0;
  const ErrorNum status = osCltWIP_CheckIfWIPParentObject(c, static_cast<uint64_t>(&entry - c->ActiveParents), &isWIP);
  // OSCLT_ERR_OPERATION_NOT_SUPPORTED is no failure here: where the test cannot be made, the
  // parent is treated as holding no write-in-place bytes, and it is marked as checked below.
  if (status != OSCLT_ERR_SUCCESS && status != OSCLT_ERR_OPERATION_NOT_SUPPORTED) {
    OSCLT_LOG_FAIL(&c->LogContext, status, "Unable to validate if the object is WIP enabled . Error : %d", status);
    return status;
  }
  if (status == OSCLT_ERR_SUCCESS && isWIP)
    return failWith(c, OSCLT_ERR_OPERATION_NOT_SUPPORTED, "Object contains WIP but WIP has not been checked.");
  // Set after the test has let the parent through. A failed test or a refusal leaves the flag at
  // 0, so the next clone or read of this parent runs the test again.
  wip->WIPChecked = 1;
  return OSCLT_ERR_SUCCESS;
}

// The seek a truncating clone seek in WIP mode hands the write-in-place layer.
constexpr uint32_t kCloneWIPSeekBuffer = 12288;
// Upper bound for one read and write step in copyParentWIPBytes, and the size of its buffer. An
// extent of 5242880 bytes moves in steps of 2097152, 2097152 and 1048576.
constexpr uint32_t kCopyPiece = 2097152;

// The parent's write-in-place bytes inside a cloned piece: the server clones
// the zeros the parent object holds there, so the live bytes are copied into
// the session's own WIP data partition as extents of its own. childAt is
// where the piece lands in the session's object.
ErrorNum copyParentWIPBytes(ClientDataSessionContextType* c, ActiveParentEntry& parent, const ObjectExtent& piece,
                            uint64_t childAt) {
  LogContextType* log = &c->LogContext;
  WIPContextType* from = parent.pWIPContext;
  WIPContextType* to = c->pWIPContext;
  uint32_t index = 0;
  uint8_t found = 0;
  ErrorNum status = osCltWIPPrv_LocateLogicalOffsetInWIPExtentCache(from, piece.Offset, &index, &found);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // A piece that starts before an extent still covers it: the copy goes on
  // from the first extent after the start, where the lookup leaves index.
  if (!found) OSCLT_LOG_INFO(log, "WIP extent not found");
  // The piece covers the half-open range from piece.Offset up to, but not including, pieceEnd. The
  // loop below stops at the first extent that starts at or after pieceEnd, so it depends on the
  // parent's cache being ordered by LogicalOffset.
  const uint64_t pieceEnd = piece.Offset + piece.Size;
  const uint64_t parentIndex = static_cast<uint64_t>(&parent - c->ActiveParents);
  std::unique_ptr<uint8_t, decltype(&std::free)> bytes(nullptr, &std::free);
  for (; index < from->ExtentRecordCacheSize && from->pExtentRecordCache[index].LogicalOffset < pieceEnd; ++index) {
    const WIPExtentRecordType& e = from->pExtentRecordCache[index];
    // Clips the extent to the piece. With an extent at logical offset 4096 of 8192 bytes and a
    // piece at 8192 of 8192 bytes, start is 8192 and end is min(12288, 16384) = 12288, so 4096
    // bytes are copied. They are read from the extent's PhysicalOffset plus 4096.
    const uint64_t start = std::max(e.LogicalOffset, piece.Offset);
    const uint64_t end = std::min(e.LogicalOffset + e.Size, pieceEnd);
    // An extent that ends at or before the start of the piece has nothing to copy. The sizes are
    // unsigned, so without this test end - start would wrap to a huge value.
    if (end <= start) continue;
    // The session's own write-in-place state is set up when the first overlapping extent turns up.
    // A piece that touches none of the parent's extents therefore leaves the session's object
    // unchanged in this respect. Once WIPWriteMode is set, later extents and later pieces skip the
    // setup.
    if (!to->WIPWriteMode && (status = osCltWIP_SetupWIPContext(c, 1)) != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, status, "Unable to setup WIP context. Error : %d", status);
      return status;
    }
    if (to->pExtentRecordCache == nullptr)
      return failWith(c, OSCLT_ERR_INTERNAL_ERROR, "WIP extent cache is not loaded.");
    if (to->ExtentRecordCacheSize >= OSCLTWIP_EXTENT_CACHE_RECORDS) {  // before any byte moves
      OSCLT_LOG_FAIL(log, OSCLT_ERR_OPERATION_NOT_SUPPORTED,
                     "WIP Extent manifest cache full. Current cache size : %u, Max : %u.", to->ExtentRecordCacheSize,
                     OSCLTWIP_EXTENT_CACHE_RECORDS);
      return OSCLT_ERR_OPERATION_NOT_SUPPORTED;
    }
    // The new record keeps the distance from the start of the piece: if start lies 4096 bytes into
    // the piece and childAt is 1048576, the record's logical offset is 1052672. Its physical
    // offset is the current size of the session's data partition, so the bytes go behind what the
    // partition already holds.
    const WIPExtentRecordType record{childAt + (start - piece.Offset), to->WIPDataPartition.PartitionSize, end - start};
    // One buffer is allocated at the first extent that needs it and reused for the later ones. The
    // unique_ptr releases it with std::free, matching calloc, on every way out of the function.
    if (!bytes) {
      bytes.reset(static_cast<uint8_t*>(std::calloc(kCopyPiece, 1)));
      if (!bytes) {
        OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.", kCopyPiece);
        return OSCLT_CLTERR_MALLOC_FAILURE;
      }
    }
    // The read side is offset by start - e.LogicalOffset because the piece may begin inside the
    // parent's extent; the write side begins at the record's own physical offset. Both advance by
    // the same done, so the two ranges stay in step.
    for (uint64_t done = 0; done < record.Size;) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kCopyPiece, record.Size - done));
      BufferType buffer{n, bytes.get()};
      status = osCltWIPPrv_ReadFromParentWIPFile(c, &e, e.PhysicalOffset + (start - e.LogicalOffset) + done,
                                                 parentIndex, &buffer);
      if (status != OSCLT_ERR_SUCCESS) return status;
      if ((status = osCltWIPPrv_WriteToWIPFile(c, &record, record.PhysicalOffset + done, &buffer)) !=
          OSCLT_ERR_SUCCESS) {
        OSCLT_LOG_FAIL(log, status, "Unable to write WIP extent to file. Error : %d", status);
        return status;
      }
      done += n;
    }
    // The record is appended after all its bytes have been written. If a read or write fails part
    // way, no record points at the incomplete bytes, while extents finished earlier in the same
    // call keep theirs.
    status = osCltWIPPrv_AppendExtentRecord(to, c->pScratchPadContext, c->pClientStatsContext, &record);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, status, "Unable to write extent record to file. Error : %d", status);
      return status;
    }
    OSCLT_LOG_INFO(log, "WIPExtent partition size : %" PRIu64 ", offset : %" PRIu64 ".",
                   to->WIPDataPartition.PartitionSize, to->WIPDataPartition.PartitionOffset);
    OSCLT_LOG_INFO(log, "WIPManifest partition size : %" PRIu64 ", offset : %" PRIu64 ".",
                   to->WIPManifestPartition.PartitionSize, to->WIPManifestPartition.PartitionOffset);
    OSCLT_LOG_INFO(log, "WIP Extent manifest cache size : %u.", to->ExtentRecordCacheSize);
    OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "Local WIP ObjectOffset : %lu", record.LogicalOffset + record.Size);
  }
  return OSCLT_ERR_SUCCESS;
}

// The level is tested before anything is formatted, so a caller can pass each extent here without
// paying for the text when the level is off.
void logExtent(ClientDataSessionContextType* c, uint32_t level, const char* what, const ObjectKeyExtent& e) {
  if (!osCltTbl_CheckWillLog(&c->LogContext, level)) return;
  OSCLT_LOG(&c->LogContext, level, "%s. Key : %.*s, KeySize: %u, ExtentOffset: %" PRIu64 ", ExtentSize: %" PRIu64,
            what, keyLength(e.ObjectKey), e.ObjectKey.String, e.ObjectKey.StringSize, e.ObjectExtent.Offset,
            e.ObjectExtent.Size);
}

// Two extents count as continuous when key and size match and the second starts where the first
// ends. After offset 0 with size 65536, offset 65536 with size 65536 continues, but the same
// offset with size 4096 does not. The result decides whether an INFO line is written and has no
// effect on the data. After a seek the remembered extent is empty, so the first valid extent does
// not continue it.
bool continuesExtent(const ObjectKeyExtent& last, const ObjectKeyExtent& next) {
  return last.ObjectKey.StringSize == next.ObjectKey.StringSize &&
         std::memcmp(last.ObjectKey.String, next.ObjectKey.String, static_cast<size_t>(keyLength(next.ObjectKey))) ==
             0 &&
         last.ObjectExtent.Size == next.ObjectExtent.Size &&
         last.ObjectExtent.Offset + last.ObjectExtent.Size == next.ObjectExtent.Offset;
}

// What a clone call has done so far, for its log lines.
struct CloneProgress {
  // Grows by the full size of each piece handed to the state machine, whatever that call reports
  // as cloned. It drives the loop in cloneExtentLocked.
  uint64_t Requested = 0;
  // Bytes reported as cloned by the CloneExtent events themselves. This may trail Requested,
  // because extents can be held in the session's cache and be cloned later.
  uint64_t ByClone = 0;
  // Bytes reported as cloned by flushes that this call set off. Together with ByClone they make up
  // the count the caller receives.
  uint64_t ByImplicitFlush = 0;
};

// BytesYetToClone is measured from what was requested, not from what was reported as cloned. After
// a first piece of 1048576 from an extent of 2621440 bytes it shows 1572864, even if the piece is
// still cached. The subtraction cannot wrap, since pieces are cut to the bytes that remain.
void logCloneCounters(ClientDataSessionContextType* c, uint32_t level, const CloneProgress& p, uint64_t extentSize) {
  OSCLT_LOG(&c->LogContext, level,
            "BytesRequestedToBeClonedByOperation=%" PRIu64 ", RequestedBytesCloned=%" PRIu64
            ", BytesClonedByOperation=%" PRIu64 ", BytesClonedByClone=%" PRIu64
            ", BytesClonedByImplicitFlush=%" PRIu64 ", BytesYetToClone=%" PRIu64 ", ParentExtentSize=%" PRIu64
            ", implicitFlushFrequency=%" PRIu64 ".",
            p.Requested, p.ByClone + p.ByImplicitFlush, p.ByClone + p.ByImplicitFlush, p.ByClone, p.ByImplicitFlush,
            extentSize - p.Requested, extentSize, c->SessionOptions.ImplicitFlushFrequency);
}

// OpenParent step 5: the parent gets an entry with its own scratch pad and
// write-in-place contexts. A parent the server accepted while every entry is
// taken is closed again there.
ErrorNum trackParent(ClientDataSessionContextType* c, const ServerCapabilitiesType& caps, KeyType* pKey,
                     const ObjectType& parent) {
  LogContextType* log = &c->LogContext;
  ActiveParentEntry* free = nullptr;
  // The scan goes on after a free entry is found, because the same key may sit further along. With
  // entry 0 free and parent A in entry 1, opening A again must end in
  // OSCLT_ERR_PARENT_ALREADY_OPEN; stopping at entry 0 would record A twice.
  for (uint64_t i = 0; i < c->ActiveParentsEntryCount; ++i) {
    ActiveParentEntry& entry = c->ActiveParents[i];
    if (entry.ObjectKey.StringSize == 0) {
      if (!free) free = &entry;
    } else if (entry.ObjectKey.StringSize == pKey->StringSize &&
               std::memcmp(entry.ObjectKey.String, pKey->String, pKey->StringSize) == 0) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_PARENT_ALREADY_OPEN, "Parent object : %.*s already exists.", keyLength(*pKey),
                     pKey->String);
      return OSCLT_ERR_PARENT_ALREADY_OPEN;
    }
  }
  if (!free) {
    OSCLT_LOG_ERROR(log, "No free entry for parent %.*s: %" PRIu64 " parents open.", keyLength(*pKey), pKey->String,
                    c->ActiveParentsEntryCount);
    // The server has accepted the parent by now, but the session has no place to track it, so it
    // is closed there as well. The outcome of that close is logged and does not change the result:
    // the caller gets OSCLT_ERR_MAXIMUM_OPEN_PARENTS either way.
    const ErrorNum closed = osCltTeamData_ObjectCloseParent(c->pTeamingDataContext,
                                                            &c->ClientCredentials.ClientCredentials, pKey);
    if (closed != OSCLT_ERR_SUCCESS)
      OSCLT_LOG_ERROR(log, "Unable to close parent : %.*s. Error : %d.", keyLength(*pKey), pKey->String, closed);
    OSCLT_LOG_GOTO(log, OSCLT_ERR_MAXIMUM_OPEN_PARENTS);
    return OSCLT_ERR_MAXIMUM_OPEN_PARENTS;
  }
  // A nonzero StringSize is what marks an entry as taken, so this copy claims the entry before its
  // contexts are created.
  free->ObjectKey = *pKey;
  ErrorNum status = osCltSP_InitScratchPadContext(
      log, &c->ClientCredentials.ClientCredentials, c->pTeamingDataContext, caps.SupportScratchPad, pKey,
      parent.VariableBlockScratchPadBitMask, parent.FixedBlockScratchPadBitMask, 1, &free->pScratchPadContext);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Unable to initalize scratchpad context. Error: %d.", status);
    return status;
  }
  status = osCltWIP_InitWIPContext(log, &free->pWIPContext);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Unable to initalize WIP context. Error: %d.", status);
    return status;
  }
  // The size comes from the parent object passed to the OpenParent event, which is why that event
  // has to run before this function.
  free->pWIPContext->ObjectSize = parent.DataSize;
  return OSCLT_ERR_SUCCESS;
}

ErrorNum untrackParent(ClientDataSessionContextType* c, const KeyType& key) {
  LogContextType* log = &c->LogContext;
  ActiveParentEntry* entry = nullptr;
  ErrorNum status = findParent(c, key, &entry);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // The contexts are released first and the key is cleared last. If either release fails, the
  // entry still carries its key, so trackParent will not hand it to another parent while it may
  // still own a context. The null tests let a repeated close go on past a context that has already
  // been released and set to null.
  if (entry->pWIPContext && (status = osCltWIP_FreeWIPContext(&entry->pWIPContext)) != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Unable to free parent WIP context. Parent Key: %.*s, Error : %d", keyLength(key),
                   key.String, status);
    return status;
  }
  if (entry->pScratchPadContext &&
      (status = osCltSP_FreeScratchPadContext(&entry->pScratchPadContext)) != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Unable to free parent scratchpad context. Parent Key: %.*s, Error : %d",
                   keyLength(key), key.String, status);
    return status;
  }
  entry->ObjectKey = KeyType{};
  return OSCLT_ERR_SUCCESS;
}

ErrorNum seekToCloneExtentsLocked(ClientDataSessionContextType* c, uint64_t offset, bool truncate,
                                  uint32_t maximumCached) {
  LogContextType* log = &c->LogContext;
  // Each failure after this point leaves through refuse, so that the seek is abandoned as a whole.
  // In write-in-place mode the failure is also recorded in the session's context through
  // PreviousSeekFailed.
  auto refuse = [c](ErrorNum status) {
    osCltDataPrv_AbandonSeek(c);
    if (c->pWIPContext && c->pWIPContext->WIPMode) c->pWIPContext->PreviousSeekFailed = 1;
    return status;
  };
  ErrorNum status = osCltDataPrv_SupportClientDataSessionModesForStorageMode(c, kCloneMode);
  // The server's support is asked for when the client side has already agreed, so a mode the
  // client rules out keeps the client's error code.
  if (status == OSCLT_ERR_SUCCESS) status = osCltDataPrv_SupportServerDataSessionModesForStorageMode(c, kCloneMode);
  if (status != OSCLT_ERR_SUCCESS) return refuse(status);
  if ((status = checkAlignment(c, {{"Seek offset", offset}})) != OSCLT_ERR_SUCCESS) return refuse(status);

  ClientPipelineContextType* pipeline = nullptr;
  status = osCltDataPrv_GetClientPipelineContext(log, c, &pipeline);
  if (status != OSCLT_ERR_SUCCESS) return refuse(status);
  bool noOp = false;
  // A truncating seek is kept out of this shortcut, because it has to cut the object even when
  // mode and offset already match.
  if (pipeline && c->CurrentState == kCloneMode && !truncate) {
    const CloneExtentSessionType& clone = pipeline->CloneExtentSession;
    // The session's true position is the start of the pending data plus every parent extent still
    // queued. With DataBufferObjectOffset at 1048576 and two queued extents of 65536, the position
    // is 1179648, and a seek to that offset with the same cache size changes nothing. Comparing
    // DataBufferObjectOffset alone would end the mode needlessly.
    uint64_t position = pipeline->DataBufferObjectOffset;
    for (uint32_t i = 0; i < clone.ObjectKeyExtentArrayIndex; ++i)
      position += clone.pObjectKeyExtentArray[i].ObjectExtent.Size;
    noOp = position == offset && clone.CloneExtentCacheSize == maximumCached;
  }
  if (noOp) {
    OSCLT_LOG_INFO(log, "Seek is no-op (same mode, offset, no truncate, same cached extents) : %u, %" PRIu64 ", %s, %u.",
                   kCloneMode, offset, "No", maximumCached);
    c->FlushPending = 1;
  } else {
    WIPContextType* wip = c->pWIPContext;
    if (wip && wip->WIPMode && truncate) {
      // The extents at and past the offset go with the object's bytes.
      const uint32_t block = c->StorageMode.FixedBlockSizeUsed;
      // The buffer size has to be a multiple of the block size on a fixed-block object, so it is
      // rounded up. With a block of 8192 this gives (1 + 1) * 8192 = 16384. A block of 4096, which
      // divides 12288 exactly, still gains one block: (3 + 1) * 4096 = 16384. A block size of 0 is
      // handled apart to avoid dividing by it.
      const uint32_t bufferSize = block == 0 ? kCloneWIPSeekBuffer : (kCloneWIPSeekBuffer / block + 1) * block;
      if ((status = osCltWIP_InterceptSeekToWriteBytes(c, offset, 1, 1, bufferSize, 0)) != OSCLT_ERR_SUCCESS)
        return refuse(status);
    }
    // A session object that has not been tested for write-in-place bytes passes through the gate
    // before the current mode is ended, so a refusal comes before any EndMode event is raised.
    if (wip && !wip->WIPMode && !wip->WIPChecked && (status = osCltDataPrv_CheckWIPGate(c)) != OSCLT_ERR_SUCCESS)
      return refuse(status);
    EndModeEventParameters end{};
    // A truncating seek lets EndMode flush; a plain seek asks it to skip the flush.
    end.SkipFlush = truncate ? 0 : 1;
    // The session goes back to idle before the new mode starts. The order matters: EndMode must
    // act on the old mode's state, and StartCloneExtent then sets up the new one with the offset
    // and cache size.
    status = raise(c, DataSessionEvent::EndMode, &end);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, status, "Unable to transit to 'Idle' state. Error : %d", status);
      return refuse(status);
    }
    StartCloneExtentEventParameters start{};
    start.Offset = offset;
    start.Truncate = truncate ? 1 : 0;
    start.MaximumCachedParentObjectExtents = maximumCached;
    status = raise(c, DataSessionEvent::StartCloneExtent, &start);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, status, "Unable to seek to clone. Requested seek offset : %" PRIu64 ", truncate : %s. Error : %d",
                     offset, yesNo(truncate), status);
      return refuse(status);
    }
    c->FlushPending = 1;
    if (wip) {
      // Clones are laid down from the seek offset onwards, so both values restart there and
      // cloneExtentLocked moves them on by the bytes each piece reports as cloned.
      wip->ObjectOffset = offset;
      wip->ObjectSize = offset;
      OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "WIP ObjectOffset : %" PRIu64 ". WIP ObjectSize : %" PRIu64 ".",
                wip->ObjectOffset, wip->ObjectSize);
      // cloneExtentLocked refuses to clone from a tracked parent when the session is in
      // write-in-place mode without this flag, so a session in that mode has to seek here first.
      if (wip->WIPMode) wip->WIPWriteMode = 1;
    }
    c->LastCloneParentObjectKeyExtent = ObjectKeyExtent{};
    c->LastReadParentObjectKeyExtent = ObjectKeyExtent{};
    // The base for where cloned extents land. cloneExtentLocked advances it by the size of each
    // extent it takes on and derives the child offset of every piece from it.
    c->ChildOffset = offset;
  }
  ClientThroughputStatistics delta{};
  // Counted for a seek that was a no-op too, since both branches arrive here.
  delta.SeekCloneCallCount = 1;
  status = addThroughput(c, delta);
  return status == OSCLT_ERR_SUCCESS ? status : refuse(status);
}

ErrorNum cloneExtentLocked(ClientDataSessionContextType* c, ObjectKeyExtent* pExtent, uint64_t* pBytesCloned,
                           ObjectKeyExtent* pBad) {
  LogContextType* log = &c->LogContext;
  if (!pExtent) return failWith(c, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pParentObjectKeyExtent is NULL.");
  if (!validParentKey(c, pExtent->ObjectKey)) return invalidParentKey(c);
  if (!pBytesCloned) return failWith(c, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pBytesCloned is NULL.");
  if (!pBad) return failWith(c, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pBadParentObjectKeyExtent is NULL.");
  ServerCapabilitiesType caps{};
  ErrorNum status = osCltDataPrv_GetCachedServerCapabilities(c, &caps);
  if (status != OSCLT_ERR_SUCCESS) return status;
  ActiveParentEntry* parent = nullptr;
  // Where parents are tracked, the extent's parent must have been opened through this session.
  // Otherwise parent stays null, and the write-in-place checks and copies below are passed over.
  if (parentsTracked(caps, c) && (status = findParent(c, pExtent->ObjectKey, &parent)) != OSCLT_ERR_SUCCESS)
    return status;
  *pBytesCloned = 0;
  *pBad = ObjectKeyExtent{};
  const ObjectKeyExtent extent = *pExtent;
  // Taken before ChildOffset is advanced, because the pieces below are placed relative to where
  // this extent begins.
  const uint64_t childStart = c->ChildOffset;
  status = checkAlignment(c, {{"Parent extent offset", extent.ObjectExtent.Offset},
                              {"Parent extent size", extent.ObjectExtent.Size}});
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (!continuesExtent(c->LastCloneParentObjectKeyExtent, extent) && osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_INFO))
    OSCLT_LOG_INFO(log,
                   "Clone Parent/Size CHANGED Or Non-Contiguous at ChildOffset %" PRIu64 ", WIPObjectOffset %" PRIu64
                   ". ParentObjectKeyExtent: Key : %.*s, KeySize: %u, ExtentOffset: %" PRIu64 ", ExtentSize: %" PRIu64,
                   c->ChildOffset, c->pWIPContext ? c->pWIPContext->ObjectOffset : 0, keyLength(extent.ObjectKey),
                   extent.ObjectKey.String, extent.ObjectKey.StringSize, extent.ObjectExtent.Offset,
                   extent.ObjectExtent.Size);
  c->LastCloneParentObjectKeyExtent = extent;
  // The whole extent is added at once, ahead of the clone events. From here on childStart, not
  // ChildOffset, tells where this extent begins in the session's object.
  c->ChildOffset += extent.ObjectExtent.Size;
  if (parent) {
    if (c->pWIPContext && c->pWIPContext->WIPMode && !c->pWIPContext->WIPWriteMode)
      return failWith(c, OSCLT_ERR_NOT_IN_WRITE_MODE, "Invalid WIP mode : Not in WIP write mode.");
    if (parent->pWIPContext->WIPMode && !parent->pWIPContext->WIPChecked)
      return failWith(c, OSCLT_ERR_INTERNAL_ERROR,
                      "Invalid PARENT WIP mode : Parent object has not been properly initialised in WIP mode.");
    if ((status = checkParentWIP(c, *parent)) != OSCLT_ERR_SUCCESS) return status;
  }

  const uint64_t size = extent.ObjectExtent.Size;
  const uint64_t frequency = c->SessionOptions.ImplicitFlushFrequency;
  CloneProgress progress;
  ErrorNum soft = OSCLT_ERR_SUCCESS;
  while (progress.Requested < size) {
    // Cutting the extent at the implicit flush frequency gives the flush test below a chance to
    // run between pieces. With a frequency of 1048576, an extent of 2621440 bytes goes out as
    // 1048576, 1048576 and 524288. A frequency of 0 sends it in one piece. An extent of size 0
    // skips the loop, so no event is raised and the count returned is 0.
    const uint64_t pieceSize = frequency == 0 ? size : std::min(frequency, size - progress.Requested);
    ObjectKeyExtent piece = extent;
    piece.ObjectExtent.Offset += progress.Requested;
    piece.ObjectExtent.Size = pieceSize;
    uint64_t pieceCloned = 0;
    CloneExtentEventParameters parameters{&piece, &pieceCloned, pBad};
    status = raise(c, DataSessionEvent::CloneExtent, &parameters);
    progress.Requested += pieceSize;
    // Counted by the size requested, as a piece may be queued rather than cloned at once.
    // osCltDataPrv_ImplicitFlushDue is asked about the session after this has been updated.
    c->NewDataSinceLastFlush += pieceSize;
    OSCLT_LOG_DEBUG(log, "NewDataSinceLastFlush : %" PRIu64 ".", c->NewDataSinceLastFlush);
    progress.ByClone += pieceCloned;
    if (parent && parent->pWIPContext->WIPMode) {
      // Requested already includes this piece, so its size is taken off again to get where it
      // starts. With childStart at 1048576 and pieces of 1048576, the second piece has Requested
      // at 2097152 and lands at 2097152. The copy runs before the clone status is looked at, and a
      // failed copy is returned in its place.
      const ErrorNum copied = copyParentWIPBytes(c, *parent, piece.ObjectExtent, childStart + progress.Requested - pieceSize);
      if (copied != OSCLT_ERR_SUCCESS) return copied;
    }
    if (c->pWIPContext) {
      c->pWIPContext->ObjectOffset += pieceCloned;
      c->pWIPContext->ObjectSize += pieceCloned;
    }
    c->FlushPending = 1;
    if (status != OSCLT_ERR_SUCCESS) {
      // A hard error returns at once and leaves *pBytesCloned at 0. A soft one ends the loop but
      // still goes through the statistics and the byte count, and its code is returned at the end,
      // so the caller learns both how far the clone came and which extent was reported in pBad.
      const bool isSoft = osCltDataPrv_IsSoftCloneStatus(status);
      OSCLT_LOG_ERROR(log, isSoft ? "Clone failed with soft error : %d" : "Clone failed with hard error : %d", status);
      logCloneCounters(c, OSCLT_LOG_LEVEL_ERROR, progress, size);
      logExtent(c, OSCLT_LOG_LEVEL_ERROR, "BadParentObjectKeyExtent", *pBad);
      if (!isSoft) return status;
      soft = status;
      break;
    }
    if (osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_DEBUG)) {
      OSCLT_LOG_DEBUG(log, "Clone succeeded :");
      logCloneCounters(c, OSCLT_LOG_LEVEL_DEBUG, progress, size);
    }
    if (osCltDataPrv_ImplicitFlushDue(c)) {
      uint64_t flushCloned = 0;
      // The flush may push queued extents to the server, so bytes from earlier calls can show up
      // in flushCloned. The count returned to the caller may therefore differ from the size of
      // this extent.
      status = osCltDataPrv_ImplicitFlush(c, &flushCloned, pBad);
      progress.ByImplicitFlush += flushCloned;
      if (status != OSCLT_ERR_SUCCESS) {
        OSCLT_LOG_ERROR(log, "ImplicitFlush failed with soft error : %d. Bytes cloned : %" PRIu64 ".", status,
                        flushCloned);
        logExtent(c, OSCLT_LOG_LEVEL_ERROR, "BadParentObjectKeyExtent", *pBad);
        OSCLT_LOG_FAIL(log, status, "Implicit flush failed. Error : %d.", status);
        return status;
      }
    }
  }
  ClientThroughputStatistics delta{};
  delta.CloneCallCount = 1;
  // The statistics here take the bytes from clone events alone, while the caller's total below
  // also includes those reported by implicit flushes.
  delta.BytesCloned = progress.ByClone;
  if ((status = addThroughput(c, delta)) != OSCLT_ERR_SUCCESS) return status;
  *pBytesCloned = progress.ByClone + progress.ByImplicitFlush;
  OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "CHANGED bytesClonedByClone : %" PRIu64 ". ", progress.ByClone);
  OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "bytesClonedByImplicitFlush : %" PRIu64 ". ", progress.ByImplicitFlush);
  OSCLT_LOG(log, OSCLT_LOG_LEVEL_TRACE, "Bytes cloned : %" PRIu64 ".", *pBytesCloned);
  return soft;
}

// The key argument of OpenParent and CloseParent, logged, then checked.
ErrorNum checkParentKeyArgument(DataCall& call, KeyType* pParentObjectKey) {
  DATA_INFO(call, "pParentObjectKey : ");
  if (!pParentObjectKey)
    return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pParentObjectKey is NULL.");
  rDbgPrv_LogKeyType(DATA_DUMP(call), pParentObjectKey);
  if (!validParentKey(&call.session(), *pParentObjectKey))
    return DATA_FAIL(call, OSCLT_ERR_PARENT_OBJECT_KEY_INVALID, "Parent object key validation failed.");
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

ErrorNum osCltData_OpenParent(DataSessionHandle* pDataSessionHandle, KeyType* pParentObjectKey,
                              ObjectType* pParentObject) {
  return osclt_data::runCall(pDataSessionHandle, __func__, kDataSlotOpenParent, [&](DataCall& call) -> ErrorNum {
    ClientDataSessionContextType* c = &call.session();
    // Success is 0, so any nonzero code from the check ends the call here. The server is not
    // contacted with a null, malformed or empty key.
    if (const ErrorNum refused = checkParentKeyArgument(call, pParentObjectKey)) return refused;
    if (!pParentObject) return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pParentObject is NULL.");
    OpenParentEventParameters parameters{pParentObjectKey, pParentObject};
    ErrorNum status = raise(c, DataSessionEvent::OpenParent, &parameters);
    if (status != OSCLT_ERR_SUCCESS)
      return DATA_FAIL(call, status, "Unable to open parent : %.*s. Error : %d.", keyLength(*pParentObjectKey),
                       pParentObjectKey->String, status);
    ServerCapabilitiesType caps{};
    if ((status = osCltDataPrv_GetCachedServerCapabilities(c, &caps)) != OSCLT_ERR_SUCCESS) return status;
    // Tracking comes after the event because it needs the parent's scratch pad masks and data size
    // from pParentObject. Without tracking support the parent is open on the server and the call
    // is complete.
    if (parentsTracked(caps, c) && (status = trackParent(c, caps, pParentObjectKey, *pParentObject)) != OSCLT_ERR_SUCCESS)
      return status;
    ClientThroughputStatistics delta{};
    delta.OpenParentCallCount = 1;
    if ((status = addThroughput(c, delta)) != OSCLT_ERR_SUCCESS) return status;
    DATA_INFO(call, "Parent Object");
    rDbgPrv_LogObjectType(DATA_DUMP(call), pParentObject);
    return OSCLT_ERR_SUCCESS;
  });
}

ErrorNum osCltData_CloseParent(DataSessionHandle* pDataSessionHandle, KeyType* pParentObjectKey) {
  return osclt_data::runCall(pDataSessionHandle, __func__, kDataSlotCloseParent, [&](DataCall& call) -> ErrorNum {
    ClientDataSessionContextType* c = &call.session();
    if (const ErrorNum refused = checkParentKeyArgument(call, pParentObjectKey)) return refused;
    CloseParentEventParameters parameters{pParentObjectKey};
    // The server side is closed before the table entry is dropped. If the close fails hard, the
    // entry and its contexts stay, and the parent can still be looked up for another attempt.
    const ErrorNum closed = raise(c, DataSessionEvent::CloseParent, &parameters);
    // A soft clone status still closed the parent.
    if (closed != OSCLT_ERR_SUCCESS && !osCltDataPrv_IsSoftCloneStatus(closed))
      return DATA_FAIL(call, closed, "Unable to close parent : %.*s. Error : %d.", keyLength(*pParentObjectKey),
                       pParentObjectKey->String, closed);
    ServerCapabilitiesType caps{};
    ErrorNum status = osCltDataPrv_GetCachedServerCapabilities(c, &caps);
    if (status != OSCLT_ERR_SUCCESS) return status;
    if (parentsTracked(caps, c) && (status = untrackParent(c, *pParentObjectKey)) != OSCLT_ERR_SUCCESS) return status;
    ClientThroughputStatistics delta{};
    delta.CloseParentCallCount = 1;
    if ((status = addThroughput(c, delta)) != OSCLT_ERR_SUCCESS) return status;
    // Passes a soft clone status on to the caller once the entry has been released and the call
    // counted. The parent is closed in that case as well, so the status speaks about clones and
    // not about the close.
    return closed;
  });
}

ErrorNum osCltData_SeekToCloneExtents(DataSessionHandle* pDataSessionHandle, uint64_t offset, bool truncate,
                                      uint32_t maximumCachedParentObjectExtents) {
  return osclt_data::runCall(pDataSessionHandle, __func__, kDataSlotSeekToCloneExtents, [&](DataCall& call) {
    DATA_INFO(call, "Seek to clone offset : %" PRIu64 ".", offset);
    DATA_INFO(call, "truncate : %s.", yesNo(truncate));
    DATA_INFO(call, "maximumCachedParentObjectExtents : %u.", maximumCachedParentObjectExtents);
    return seekToCloneExtentsLocked(&call.session(), offset, truncate, maximumCachedParentObjectExtents);
  });
}

ErrorNum osCltData_CloneExtent(DataSessionHandle* pDataSessionHandle, ObjectKeyExtent* pParentObjectKeyExtent,
                               uint64_t* pBytesCloned, ObjectKeyExtent* pBadParentObjectKeyExtent) {
  return osclt_data::runCall(pDataSessionHandle, __func__, kDataSlotCloneExtent, OSCLT_LOG_LEVEL_DEBUG,
                             osclt_data::HandleWording::DataSession, [&](DataCall& call) -> ErrorNum {
                               ClientDataSessionContextType* c = &call.session();
                               if (pParentObjectKeyExtent)
                                 logExtent(c, OSCLT_LOG_LEVEL_TRACE, "ParentObjectKeyExtent", *pParentObjectKeyExtent);
                               // With writes stubbed out, the call succeeds before its arguments
                               // are checked. The output parameters are neither tested nor
                               // written, so the caller's values stay as they were.
                               if (c->SessionOptions.StubbedOutWrites) {
                                 OSCLT_LOG_DEBUG(call.log(), "StubbedOutWrites.");
                                 return OSCLT_ERR_SUCCESS;
                               }
                               return cloneExtentLocked(c, pParentObjectKeyExtent, pBytesCloned,
                                                        pBadParentObjectKeyExtent);
                             });
}

ErrorNum osCltDataPrv_SeekToReadParentExtentsLocked(ClientDataSessionContextType* pContext, bool useLowBandwidthMode,
                                                    uint32_t dataBufferSize) {
  if (!pContext) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_INVALID_SESSION_HANDLE, "Invalid data session context.");
    return OSCLT_CLTERR_INVALID_SESSION_HANDLE;
  }
  ClientDataSessionContextType* c = pContext;
  LogContextType* log = &c->LogContext;
  OSCLT_LOG_DEBUG(log, "useLowBandwidthMode : %s, dataBufferSize : %u.", yesNo(useLowBandwidthMode), dataBufferSize);
  // Failures past this point abandon the seek, in the same way as in seekToCloneExtentsLocked but
  // without the write-in-place flag.
  auto refuse = [c](ErrorNum status) {
    osCltDataPrv_AbandonSeek(c);
    return status;
  };
  const uint32_t mode = useLowBandwidthMode ? kLowBWReadParentMode : kHighBWReadParentMode;
  ErrorNum status = osCltDataPrv_CheckModeAndBufferSize(c, mode, useLowBandwidthMode, dataBufferSize);
  if (status != OSCLT_ERR_SUCCESS) return refuse(status);
  ClientPipelineContextType* pipeline = nullptr;
  if ((status = osCltDataPrv_GetClientPipelineContext(log, c, &pipeline)) != OSCLT_ERR_SUCCESS) return refuse(status);
  // The mode alone is compared, as the parent extent and offset come with each read and not with
  // the seek. A different dataBufferSize in the same mode does not restart it.
  if (pipeline && c->CurrentState == mode) {
    OSCLT_LOG_INFO(log, "Seek is no-op (same mode) : %u, useLowBandwidthMode : %s.", mode, yesNo(useLowBandwidthMode));
  } else {
    EndModeEventParameters end{};
    // Asks EndMode to leave out the flush; moving to reading a parent does not truncate the
    // session's object.
    end.SkipFlush = 1;
    status = raise(c, DataSessionEvent::EndMode, &end);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, status, "Unable to transit to 'Idle' state. Error : %d", status);
      return refuse(status);
    }
    StartReadParentExtentEventParameters start{dataBufferSize};
    status = raise(c,
                   useLowBandwidthMode ? DataSessionEvent::StartLowBWReadParentExtent
                                       : DataSessionEvent::StartHighBWReadParentExtent,
                   &start);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, status, "Unable to seek to read parent. Error : %d", status);
      return refuse(status);
    }
  }
  // Cleared on a no-op seek too, so the next read is logged as the start of a new run.
  c->LastReadParentObjectKeyExtent = ObjectKeyExtent{};
  ClientThroughputStatistics delta{};
  delta.SeekReadParentCallCount = 1;
  status = addThroughput(c, delta);
  return status == OSCLT_ERR_SUCCESS ? status : refuse(status);
}

ErrorNum osCltData_SeekToReadParentExtents(DataSessionHandle* pDataSessionHandle, bool useLowBandwidthMode,
                                           uint32_t dataBufferSize) {
  const uint32_t slot =
      useLowBandwidthMode ? kDataSlotSeekToReadParentExtentsLowBW : kDataSlotSeekToReadParentExtentsHighBW;
  return osclt_data::runCall(pDataSessionHandle, __func__, slot, [&](DataCall& call) -> ErrorNum {
    ClientDataSessionContextType* c = &call.session();
    DATA_INFO(call, "useLowBandwidthMode : %s.", yesNo(useLowBandwidthMode));
    DATA_INFO(call, "Read parent data buffer size : %u.", dataBufferSize);
    ServerCapabilitiesType caps{};
    const ErrorNum status = osCltDataPrv_GetCachedServerCapabilities(c, &caps);
    if (status != OSCLT_ERR_SUCCESS) return status;
    if (parentsTracked(caps, c)) {
      // The write-in-place layer returns to this mode after it has read a
      // parent's write-in-place bytes.
      for (uint64_t i = 0; i < c->ActiveParentsEntryCount; ++i) {
        ActiveParentEntry& entry = c->ActiveParents[i];
        if (entry.ObjectKey.StringSize == 0 || !entry.pWIPContext || !entry.pWIPContext->WIPMode) continue;
        // These are the arguments of this seek, kept so that the same mode can be started again
        // later. They are stored before the seek is made.
        entry.pWIPContext->PreviousReadLowBandwidthMode = useLowBandwidthMode ? 1 : 0;
        entry.pWIPContext->PreviousReadDataBufferSize = dataBufferSize;
        DATA_INFO(call, "Set WIP PreviousReadLowBandwidthMode: %s, PreviousReadDataBufferSize: %u for parent %.*s",
                  yesNo(useLowBandwidthMode), dataBufferSize, keyLength(entry.ObjectKey), entry.ObjectKey.String);
        break;
      }
    }
    return osCltDataPrv_SeekToReadParentExtentsLocked(c, useLowBandwidthMode, dataBufferSize);
  });
}

ErrorNum osCltDataPrv_ReadParentExtentLocked(ClientDataSessionContextType* pContext,
                                             ObjectKeyExtent* pParentObjectKeyExtent, BufferType* pRequestedData) {
  if (!pContext) {
    OSCLT_LOG_FAIL(nullptr, OSCLT_CLTERR_INVALID_SESSION_HANDLE, "Invalid data session context.");
    return OSCLT_CLTERR_INVALID_SESSION_HANDLE;
  }
  ClientDataSessionContextType* c = pContext;
  LogContextType* log = &c->LogContext;
  if (!pParentObjectKeyExtent)
    return failWith(c, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pParentObjectKeyExtent is NULL.");
  if (!validParentKey(c, pParentObjectKeyExtent->ObjectKey)) return invalidParentKey(c);
  if (!pRequestedData || !pRequestedData->pBufferLocation || pRequestedData->BufferSize == 0)
    return failWith(c, OSCLT_CLTERR_NULL_PARAMETER, "Invalid data buffer supplied.");
  const ObjectKeyExtent extent = *pParentObjectKeyExtent;
  ErrorNum status = checkAlignment(c, {{"Parent extent offset", extent.ObjectExtent.Offset},
                                       {"Parent extent size", extent.ObjectExtent.Size},
                                       {"Data read size", pRequestedData->BufferSize}});
  if (status != OSCLT_ERR_SUCCESS) return status;
  // The whole extent must fit, because the loop writes at increasing offsets into the caller's
  // buffer and the extent size is narrowed to 32 bits below. A larger buffer is fine; the bytes
  // past the extent are not used.
  if (pRequestedData->BufferSize < extent.ObjectExtent.Size) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INVALID_BUFFER_SIZE, "Data buffer of %u bytes for an extent of %" PRIu64 " bytes.",
                   pRequestedData->BufferSize, extent.ObjectExtent.Size);
    return OSCLT_ERR_INVALID_BUFFER_SIZE;
  }
  if (!continuesExtent(c->LastReadParentObjectKeyExtent, extent) && osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_INFO)) {
    const ObjectKeyExtent& last = c->LastReadParentObjectKeyExtent;
    OSCLT_LOG_INFO(log,
                   "Last Read Parent/Size CHANGED Or Non-Contiguous at Parent Offset %" PRIu64
                   ". ParentObjectKeyExtent: Key : %.*s, KeySize: %u, ExtentOffset: %" PRIu64 ", ExtentSize: %" PRIu64
                   ", LastReadParentObjectKeyExtent: Key : %.*s, KeySize: %u, ExtentOffset: %" PRIu64
                   ", ExtentSize: %" PRIu64 " ",
                   last.ObjectExtent.Offset + last.ObjectExtent.Size, keyLength(extent.ObjectKey),
                   extent.ObjectKey.String, extent.ObjectKey.StringSize, extent.ObjectExtent.Offset,
                   extent.ObjectExtent.Size, keyLength(last.ObjectKey), last.ObjectKey.String,
                   last.ObjectKey.StringSize, last.ObjectExtent.Offset, last.ObjectExtent.Size);
  }
  c->LastReadParentObjectKeyExtent = extent;

  // The extent fits the caller's 32-bit buffer (checked above).
  const uint32_t requested = static_cast<uint32_t>(extent.ObjectExtent.Size);
  // Outside read-parent mode nothing is agreed: one piece, which the state
  // machine refuses.
  const uint32_t agreed = c->CurrentAgreedWriteDataBufferSize != 0 ? c->CurrentAgreedWriteDataBufferSize : requested;
  auto* out = static_cast<uint8_t*>(pRequestedData->pBufferLocation);
  uint32_t read = 0;
  ErrorNum result = OSCLT_ERR_SUCCESS;
  // Each pass asks for at most the agreed size. An extent of 1000000 bytes with 262144 agreed
  // takes three full pieces and a last one of 213568. An extent of size 0 skips the loop and
  // succeeds with BufferSize set to 0.
  while (read < requested) {
    const uint32_t left = requested - read;
    ObjectKeyExtent piece = extent;
    piece.ObjectExtent.Offset += read;
    piece.ObjectExtent.Size = std::min(left, agreed);
    BufferType pieceBuffer{static_cast<uint32_t>(piece.ObjectExtent.Size), out + read};
    ReadParentExtentEventParameters parameters{&piece, &pieceBuffer};
    status = raise(c, DataSessionEvent::ReadParentExtent, &parameters);
    if (status == OSCLT_ERR_SUCCESS || status == OSCLT_ERR_PARTIAL_DATA) {
      // BufferSize goes in as the piece's capacity and comes back as the bytes delivered. Capping
      // it at left keeps read from passing requested, which would make requested - read wrap.
      const uint32_t delivered = std::min(pieceBuffer.BufferSize, left);
      read += delivered;
      c->NewDataSinceLastFlush += delivered;
      OSCLT_LOG_DEBUG(log, "NewDataSinceLastFlush : %" PRIu64 ".", c->NewDataSinceLastFlush);
      // Bytes read from a parent count towards the implicit flush as cloned bytes do. No clone
      // results are wanted here, so both output pointers are null.
      if (osCltDataPrv_ImplicitFlushDue(c)) {
        const ErrorNum flushed = osCltDataPrv_ImplicitFlush(c, nullptr, nullptr);
        if (flushed != OSCLT_ERR_SUCCESS) return flushed;
      }
      // A short piece ends the read even when the event reported success. Going on would leave the
      // loop spinning if the event kept delivering 0 bytes.
      if (status == OSCLT_ERR_PARTIAL_DATA || delivered < piece.ObjectExtent.Size) {
        OSCLT_LOG_INFO(log, "Partial data read. BytesRead / BytesYetToRead / BytesRequested : %u / %u / %u. Error : %d",
                       read, requested - read, requested, status);
        result = OSCLT_ERR_PARTIAL_DATA;
        break;
      }
    } else if (status == OSCLT_ERR_PAST_EXTENT || status == OSCLT_CLTERR_READ_HOLE) {
      // The end of the object or a hole is reported under its own code when nothing has been read,
      // and BufferSize is then left alone. If a hole starts after two pieces of 262144, the caller
      // gets OSCLT_ERR_PARTIAL_DATA with BufferSize at 524288; a read starting at the hole itself
      // then returns the hole's code.
      if (read == 0) {
        OSCLT_LOG_INFO(log, "At EOD or Hole. 0 byte read. BytesToRead / BytesRequested : %u / %u. Error : %d", left,
                       requested, status);
        return status;
      }
      OSCLT_LOG_INFO(log, "Partial data read. BytesRead / BytesYetToRead / BytesRequested : %u / %u / %u. Error : %d",
                     read, requested - read, requested, status);
      result = OSCLT_ERR_PARTIAL_DATA;
      break;
    } else {
      OSCLT_LOG_FAIL(log, status, "Unable to read from pipeline (state %u). BytesToRead : %u. Error : %d",
                     c->CurrentState, left, status);
      return status;
    }
    OSCLT_LOG_DEBUG(log, "Read from pipeline (state %u). BytesRead : %u, BytesYetToRead %u", c->CurrentState, read,
                    requested - read);
  }
  // Tells the caller how many bytes of the buffer are valid. It is written once the loop has ended
  // in full or partial success, so after a failed read the field still holds the size the caller
  // passed in.
  pRequestedData->BufferSize = read;
  ClientThroughputStatistics delta{};
  delta.ReadParentCallCount = 1;
  delta.BytesRead = read;
  if ((status = addThroughput(c, delta)) != OSCLT_ERR_SUCCESS) return status;
  OSCLT_LOG_DEBUG(log, "Actual data read from object : %u.", read);
  return result;
}

ErrorNum osCltData_ReadParentExtent(DataSessionHandle* pDataSessionHandle, ObjectKeyExtent* pParentObjectKeyExtent,
                                    BufferType* pRequestedData) {
  DataCall call(__func__, kDataSlotReadParentExtent, OSCLT_LOG_LEVEL_DEBUG);
  ErrorNum status = call.checkHandle(pDataSessionHandle);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // Tested ahead of begin() because the log line that follows it reads BufferSize. Once begin()
  // has succeeded, each return goes through call.leave(), and a new exit path must do the same.
  if (!pRequestedData) return DATA_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "pRequestedData is NULL.");
  if ((status = call.begin()) != OSCLT_ERR_SUCCESS) return status;
  ClientDataSessionContextType* c = &call.session();
  call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "Requested data read buffer size : %u.", pRequestedData->BufferSize);
  if (pParentObjectKeyExtent) logExtent(c, OSCLT_LOG_LEVEL_TRACE, "ParentObjectKeyExtent", *pParentObjectKeyExtent);
  ServerCapabilitiesType caps{};
  status = osCltDataPrv_GetCachedServerCapabilities(c, &caps);
  // A null extent skips the table lookup and falls through to osCltDataPrv_ReadParentExtentLocked,
  // which reports it as a null parameter.
  if (status == OSCLT_ERR_SUCCESS && parentsTracked(caps, c) && pParentObjectKeyExtent) {
    ActiveParentEntry* parent = nullptr;
    status = findParent(c, pParentObjectKeyExtent->ObjectKey, &parent);
    if (status == OSCLT_ERR_SUCCESS && !parent->pWIPContext)
      status = DATA_FAIL(call, OSCLT_ERR_INTERNAL_ERROR, "NULL WIPContext for parentObject %.*s",
                         keyLength(parent->ObjectKey), parent->ObjectKey.String);
    // A parent in write-in-place mode is read by the write-in-place layer, since part of its live
    // data lies outside the parent object's own bytes. Any other tracked parent is first tested by
    // checkParentWIP, so that zeros standing in for write-in-place bytes are not returned as data.
    if (status == OSCLT_ERR_SUCCESS && parent->pWIPContext->WIPMode)
      return call.leave(osCltWIP_InterceptReadParentExtents(c, pParentObjectKeyExtent, pRequestedData));
    if (status == OSCLT_ERR_SUCCESS) status = checkParentWIP(c, *parent);
  }
  if (status == OSCLT_ERR_SUCCESS)
    status = osCltDataPrv_ReadParentExtentLocked(c, pParentObjectKeyExtent, pRequestedData);
  return call.leave(status);
}
