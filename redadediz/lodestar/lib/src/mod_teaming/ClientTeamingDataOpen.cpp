// The teamed half of opening a data session: every member of the store is
// joined, each member's copy of the object is classified, checked against
// the others, and the degraded-mode rules decide whether the session may go
// on without some of them.
#include <bit>
#include <cstring>

#include "mod_lib/ClientDebugSession.h"
#include "mod_lib/ClientProperties.h"
#include "mod_lib/ClientTypePredicates.h"
#include "mod_teaming/ClientTeamConsistency.h"
#include "mod_teaming/ClientTeamMerge.h"
#include "mod_teaming/TeamDataMembersPrivate.h"
#include "mod_teaming/TeamDataOpenPrivate.h"
#include "mod_teaming/TeamDataSteps.h"

namespace teamdata {

namespace {

// The precision of "%.*s" is an int and keys are logged by length, not by a terminator. Capping
// StringSize at the string capacity keeps a log line inside the key's array even when the stored
// size is larger.
int keyLength(const KeyType& key) { return static_cast<int>(std::min<uint32_t>(key.StringSize, OSCLT_STRING_CAPACITY)); }

// The caller hands in its own __func__, because __func__ used in here would name this helper
// instead of the step being logged.
template <typename... A>
void info(LogContextType* log, const char* function, const char* format, A... arguments) {
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_INFO, __FILE__, function, __LINE__, format, arguments...);
}

// Merged server properties of the connected members: unique serial numbers,
// the clocks' spread, the lowest connected member preferred.
ErrorNum teamedServerProperties(ClientTeamingDataContextType* context, const CredentialsType* credentials,
                                TeamMemberBitMask connected, bool* pUTCConsistent, ServerPropertiesType* merged) {
  // Works in three steps: the fan-out fills one work slot per connected member, the serial and
  // clock checks read those slots, and the merge folds them into `merged`. A duplicate serial
  // number ends it with an error, while the clock check returns no status and reports through
  // pUTCConsistent, so clock spread alone does not stop the session here.
  LogContextType* log = &context->LogContext;
  auto work = workArea<ServerPropertiesType>(connected);
  auto records = memberRecords<ServerPropertiesRecord>(context, credentials, connected);
  if (!work || !records) {
    OSCLT_LOG_GOTO(log, OSCLT_CLTERR_MALLOC_FAILURE);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  // One version string on this frame serves all the records, which point at it, so it has to
  // outlive the fan-out below. The size leaves out the literal's terminating null.
  StringType version{};
  version.StringSize = sizeof OSCLT_CLIENT_VERSION_STRING - 1;
  std::memcpy(version.String, OSCLT_CLIENT_VERSION_STRING, version.StringSize);
  // Filling the slots of absent members too is harmless: it stores addresses, and the fan-out is
  // given the `connected` mask to choose the members.
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    records[i].clientVersion = &version;
    records[i].properties = &work[i];
  }
  ErrorNum status = fanOut(context, osCltTeamDataPrv_TeamedGetServerPropertiesThread, records.get(), connected);
  if (status != OSCLT_ERR_SUCCESS) return status;
  status = osCltTeamPrv_CheckTeamSerialNumbersAreUnique(log, connected, work.get());
  if (status != OSCLT_ERR_SUCCESS) return status;
  osCltTeamPrv_ValidateTeamMemberUTCTimeStamps(log, connected, work.get(),
                                               context->pSessionOptions->TeamMemberUTCSpreadThresholdSeconds,
                                               pUTCConsistent);
  // This has to come before the countr_zero below: for an empty mask that returns the width of the
  // mask, which is no member's index. With members 1 and 2 connected the mask is 0b110 and the
  // preferred member is 1.
  if (connected == 0) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly did not decide on preferredTeamMemberIndex.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  const auto preferred = static_cast<uint8_t>(std::countr_zero(connected));
  return osCltTeamPrv_MergeServerProperties(log, preferred, connected, work.get(), merged);
}

}  // namespace

// Runs as a chain of gates, each returning its own error at once. ReportStatuses collects a
// per-member reason along the way, so it can be filled in even when the call fails. The transports
// opened so far stay in context->Transports on a failing return; nothing here closes them.
// Creation, Online, Reference and MaximumOpenParents of `open` are written at the very end, on
// success alone.
ErrorNum osCltTeamDataPrv_OpenTeamed(ClientTeamingDataContextType* context, const AddressPortType* pConnectedAddress,
                                     const CredentialsInternalType* pClientCredentialsInternal,
                                     const KeyType* pObjectStoreKey, const KeyType* pObjectKey, TeamedOpen& open) {
  LogContextType* log = &context->LogContext;
  const SessionOptionsType* options = context->pSessionOptions;
  const CredentialsType* credentials = &pClientCredentialsInternal->ClientCredentials;
  int32_t* report = open.ReportStatuses;

  // The initial server must team, then its transport joins the object.
  ServerCapabilitiesType capabilities{};
  // The capabilities come from the one transport that exists at this point. They gate teaming here
  // and supply MaximumOpenParents at the end; the degraded-mode rules use the merged properties of
  // all connected members instead.
  ErrorNum status = osCltTrnData_GetCachedServerCapabilities(context->Transports[0], &capabilities);
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (!capabilities.SupportTeaming) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_OPERATION_NOT_SUPPORTED, "The server does not support teaming.");
    return OSCLT_ERR_OPERATION_NOT_SUPPORTED;
  }
  // Slot 0 takes the initial member's answer; the other members' slots are
  // cleared once the member table is known.
  auto stores = workArea<ObjectStoreType>(memberBit(0));
  auto objects = workArea<ObjectType>(memberBit(0));
  std::unique_ptr<TeamMembersType> members(new (std::nothrow) TeamMembersType());
  if (!stores || !objects || !members) {
    OSCLT_LOG_GOTO(log, OSCLT_CLTERR_MALLOC_FAILURE);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  {
    // The first join has no store UUID to present yet. The UUID is read from this reply and handed
    // to the other members when they join.
    const TeamingUUIDType blank{};
    const CredentialsSecureModeType initial = memberCredentials(context->Transports[0], credentials);
    status = osCltTrnData_TeamedModeSession(context->Transports[0], &initial, pObjectStoreKey, 0, &blank, pObjectKey,
                                            &stores[0], &objects[0]);
    if (status != OSCLT_ERR_SUCCESS) {
      report[0] = status;
      OSCLT_LOG_FAIL(log, status, "Failed to make initial transport a teamed mode session, error %d", status);
      return status;
    }
  }

  // The member table: the store's, or the caller's resolved.
  status = osCltTeamPrv_SessionTeamMembers(log, &stores[0].TeamingPolicy.TeamMembers, &options->TeamMembers,
                                           &pConnectedAddress->Address, members.get());
  if (status != OSCLT_ERR_SUCCESS) return status;
  // The initial member sits in slot 0 only provisionally. Its real index is the position of the
  // connected address and port in the member table, and the range check keeps a bad index from
  // reaching the arrays below.
  uint8_t found = OSCLT_NO_TEAM_MEMBER_INDEX;
  if (!osCltTeamPrv_FindServerInTeamMemberArray(log, &pConnectedAddress->Address, pConnectedAddress->PortNumber, false,
                                                members->TeamMember, &found) ||
      found >= OSCLT_MAXIMUM_TEAM_MEMBERS) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INVALID_TEAMING_POLICY,
                   "Failed to find initial team member (or duplicated initial team member) in Team member Array");
    return OSCLT_ERR_INVALID_TEAMING_POLICY;
  }
  // Moves all that belongs to the initial member from slot 0 to its real slot. If it is found at
  // index 2, transport, store, object and report status go from 0 to 2, and slot 0 is emptied so
  // that member 0 can be opened into it. Leaving the old transport pointer in slot 0 would make
  // two members share one transport.
  if (found != 0) {
    context->Transports[found] = context->Transports[0];
    context->Transports[0] = nullptr;
    stores[found] = stores[0];
    objects[found] = objects[0];
    stores[0] = {};
    objects[0] = {};
    report[found] = report[0];
    report[0] = 0;
    context->InitialTeamMemberIndex = found;
  }

  // Every other configured member opened; an offline one is tolerated here.
  TeamMemberBitMask configured = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (members->TeamMember[i].Configured) configured |= memberBit(i);
  }
  configured |= memberBit(found);
  context->CreationTeamMemberBitMask = configured;
  // The work areas were requested for slot 0 alone, so the other configured members' slots are
  // cleared now. The initial member is left out of the mask because its slot already holds the
  // answer to the first join.
  zeroSlots(stores.get(), configured & ~memberBit(found));
  zeroSlots(objects.get(), configured & ~memberBit(found));
  {
    const TeamMemberBitMask others = configured & ~memberBit(found);
    // These records get no client credentials from the helper; each carries the internal
    // credentials instead, set in the loop below.
    auto records = memberRecords<OpenMemberRecord>(context, nullptr, others);
    if (!records) {
      OSCLT_LOG_GOTO(log, OSCLT_CLTERR_MALLOC_FAILURE);
      return OSCLT_CLTERR_MALLOC_FAILURE;
    }
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      if (!(others & memberBit(i))) continue;
      const TeamMemberServerAddressType& address = members->TeamMember[i].ServerAddress;
      // The address is cut to one byte less than the capacity, so the copy never reaches the last
      // byte of the destination string, and the stored size matches what was really copied.
      const uint32_t length = std::min<uint32_t>(address.StringSize, OSCLT_STRING_CAPACITY - 1);
      std::memcpy(records[i].address.Address.String, address.String, length);
      records[i].address.Address.StringSize = length;
      records[i].address.PortNumber = address.ServerDataPort;
      records[i].credentialsInternal = pClientCredentialsInternal;
      records[i].options = options;
    }
    status = fanOut(context, osCltTeamDataPrv_OpenDataSessionThread, records.get(), others);
    // An offline result is turned into success here, after each member concerned has been marked
    // in the report. Whether the session can do without those members is decided later by the
    // degraded-mode rules, once the object's creation mask is known. Other errors end the open at
    // once.
    if (status == OSCLT_ERR_SERVER_OFFLINE) {
      for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
        if (context->TransportErrors[i] != OSCLT_ERR_SERVER_OFFLINE) continue;
        report[i] = OSCLT_ERR_SERVER_OFFLINE;
        info(log, __func__, "Member %u : %.*s is offline.", i, static_cast<int>(records[i].address.Address.StringSize),
             records[i].address.Address.String);
      }
      status = OSCLT_ERR_SUCCESS;
    }
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_GOTO(log, status);
      return status;
    }
  }

  // The other connected members join the object under the initial store's UUID.
  const TeamMemberBitMask connected = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  {
    const TeamMemberBitMask others = connected & ~memberBit(found);
    auto records = memberRecords<TeamedModeRecord>(context, credentials, others);
    if (!records) {
      OSCLT_LOG_GOTO(log, OSCLT_CLTERR_MALLOC_FAILURE);
      return OSCLT_CLTERR_MALLOC_FAILURE;
    }
    // The records hold a pointer to this local copy, so it must stay alive until the fan-out has
    // returned. Taking it from stores[found] relies on the initial member's store having been
    // moved to its real slot first.
    const TeamingUUIDType storeUUID = stores[found].ObjectStoreTeaming.TeamedObjectStoreUUID;
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      records[i].storeKey = pObjectStoreKey;
      records[i].storeUUID = &storeUUID;
      records[i].objectKey = pObjectKey;
      records[i].store = &stores[i];
      records[i].object = &objects[i];
    }
    status = fanOut(context, osCltTeamDataPrv_TeamedModeSessionThread, records.get(), others);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_GOTO(log, status);
      return status;
    }
  }

  // Classification of every connected member's store and object.
  TeamMemberBitMask onlineStores = 0, foundObjects = 0, operationalObjects = 0;
  int reference = -1;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(connected & memberBit(i))) continue;
    const ObjectStoreType& store = stores[i];
    const ObjectType& object = objects[i];
    const TeamMemberServerAddressType& address = members->TeamMember[i].ServerAddress;
    info(log, __func__, "Member store (%u, %.*s) config : %u, online : %u.", i,
         static_cast<int>(std::min<uint32_t>(address.StringSize, OSCLT_STRING_CAPACITY)), address.String,
         static_cast<unsigned>(store.ConfigState), static_cast<unsigned>(store.ObjectStoreStatus.IsOnline));
    // An unconfigured store on a connected member ends the open even when degraded operation is
    // allowed, unlike a store that is configured but not online, which merely drops out of
    // onlineStores.
    if (store.ConfigState == OSCMN_CONFIG_STATE_UNCONFIGURED) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL, "Member store : %d is in un-configured state.",
                     static_cast<int>(i));
      return OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL;
    }
    // A store that is not usable overwrites the member's report status, while the object findings
    // fill it in only if it is still 0. The store's state therefore wins over the object's as the
    // reported reason.
    if (store.ConfigState == OSCMN_CONFIG_STATE_CONFIGURED && store.ObjectStoreStatus.IsOnline) {
      onlineStores |= memberBit(i);
      if (object.ConfigState == OSCMN_CONFIG_STATE_UNCONFIGURED && report[i] == 0) {
        report[i] = OSCLT_ERR_OBJECT_KEY_NOT_FOUND;
      }
    } else {
      report[i] = OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL;
    }
    if (object.ConfigState == OSCMN_CONFIG_STATE_UNCONFIGURED) continue;
    foundObjects |= memberBit(i);
    info(log, __func__, "Member object (%u) config : %u.", i, static_cast<unsigned>(object.ConfigState));
    if (object.ConfigState == OSCMN_CONFIG_STATE_CONFIGURED) {
      operationalObjects |= memberBit(i);
      // Each match overwrites the previous one, so the reference is the highest member with both
      // an online store and a configured object. If members 0 and 2 qualify, it ends as 2; if none
      // does, it stays -1.
      if (onlineStores & memberBit(i)) reference = static_cast<int>(i);
    } else if (report[i] == 0) {
      report[i] = OSCLT_ERR_OBJECT_NOT_OPERATIONAL;
    }
  }
  // The checks run from the store to the object so that the error names the outermost cause. The
  // last one covers a split case: with an online store on member 0 that lacks the object and a
  // configured object on member 1 whose store is offline, the first three pass and `reference` is
  // still -1.
  if (onlineStores == 0) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL, "None of the team member is operational");
    return OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL;
  }
  if (foundObjects == 0) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_OBJECT_KEY_NOT_FOUND, "Cound not find teamed object : %.*s in any teamed store : %.*s.",
                   keyLength(*pObjectKey), pObjectKey->String, keyLength(*pObjectStoreKey), pObjectStoreKey->String);
    return OSCLT_ERR_OBJECT_KEY_NOT_FOUND;
  }
  if (operationalObjects == 0) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_OBJECT_NOT_OPERATIONAL, "Object : %.*s is not operational in any teamed store : %.*s.",
                   keyLength(*pObjectKey), pObjectKey->String, keyLength(*pObjectStoreKey), pObjectStoreKey->String);
    return OSCLT_ERR_OBJECT_NOT_OPERATIONAL;
  }
  if (reference < 0) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL,
                   "Object : %.*s is not operational in any online teamed store : %.*s.", keyLength(*pObjectKey),
                   pObjectKey->String, keyLength(*pObjectStoreKey), pObjectStoreKey->String);
    return OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL;
  }

  // The members' copies must agree.
  status = osCltTeamPrv_TeamedObjectStoreConsistencyChecks(log, connected, stores.get(), true, false, false, false);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(log, status, "Found teaming inconsistency across teamed object store");
    return status;
  }
  {
    // Members without a copy keep a null pointer, and the mask passed along names the ones that
    // are set.
    const ObjectType* pointers[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      if (foundObjects & memberBit(i)) pointers[i] = &objects[i];
    }
    ObjectTeamingListConsistencyStatusType consistency{};
    status = osCltTeamPrv_CalcObjectTeamingListConsistencyStatus(log, foundObjects, false, pointers, &consistency);
    if (status == OSCLT_ERR_SUCCESS) {
      status = osCltTeamPrv_CheckObjectTeamingListConsistencyStatusForError(log, &consistency, false);
    }
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_GOTO(log, status);
      return status;
    }
  }
  const ObjectType& referenceObject = objects[reference];
  const TeamMemberBitMask creation = referenceObject.ObjectTeaming.CreationTeamMemberBitMask;
  // Compares the members that should have the object, among those connected, with those that
  // returned it. With creation 0b111 and members 0 and 1 connected, found 0b011 passes although
  // member 2 is away; found 0b001 fails. AllowDegradedOperation does not excuse this, because a
  // reachable member that lost its copy is not the same as an absent one.
  if ((creation & connected) != foundObjects) {
    OSCLT_LOG_ERROR(log, "Some online stores where the object was created didn't return object : %.*s.",
                    keyLength(*pObjectKey), pObjectKey->String);
    OSCLT_LOG_ERROR(log, "bitMaskOfTeamMembers : %lx, Object CreationTeamMemberBitMask : %lx, Received : %lx.",
                    connected, creation, foundObjects);
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      // Only the key-not-found status set during classification is refined; a member whose store
      // was not operational keeps that status.
      if ((connected & memberBit(i)) && !(foundObjects & memberBit(i)) && report[i] == OSCLT_ERR_OBJECT_KEY_NOT_FOUND) {
        report[i] = OSCLT_CLTERR_TEAMED_OBJECT_NOT_CREATED_ON_TEAM_MEMBER;
      }
    }
    OSCLT_LOG_GOTO(log, OSCLT_ERR_OBJECT_KEY_NOT_FOUND);
    return OSCLT_ERR_OBJECT_KEY_NOT_FOUND;
  }

  std::unique_ptr<ServerPropertiesType> merged(new (std::nothrow) ServerPropertiesType());
  if (!merged) {
    OSCLT_LOG_GOTO(log, OSCLT_CLTERR_MALLOC_FAILURE);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  status = teamedServerProperties(context, credentials, connected, &open.UTCConsistent, merged.get());
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_GOTO(log, status);
    return status;
  }

  // Degraded-mode rules.
  const TeamMemberBitMask online = onlineStores & operationalObjects;
  // Without degraded operation every creating member must be present at three levels: server,
  // store, object. Once all three checks pass, `online` equals `creation`, so the degraded branch
  // further down cannot be entered.
  if (!options->AllowDegradedOperation) {
    if ((creation & connected) != creation) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_SERVER_OFFLINE, "Some member servers hosting this object are not online : %lx.",
                     creation);
      return OSCLT_ERR_SERVER_OFFLINE;
    }
    if ((creation & onlineStores) != creation) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL,
                     "Some member stores hosting this object are not operational : %lx.", creation);
      return OSCLT_ERR_OBJECTSTORE_NOT_OPERATIONAL;
    }
    if (creation != operationalObjects) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_OBJECT_NOT_OPERATIONAL, "Teamed Object not Online : %lx.", creation);
      return OSCLT_ERR_OBJECT_NOT_OPERATIONAL;
    }
  } else {
    // Both sides must permit it, the merged server capabilities and the initial store's policy.
    // This is tested whenever the option is set, even if no member turns out to be missing.
    const bool serverDegraded = merged->ServerCapabilities.SupportTeamingDegradedOperation;
    const bool storeDegraded = stores[found].TeamingPolicy.TeamCapabilities.AllowDegradedOperation;
    if (!serverDegraded || !storeDegraded) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_OPERATION_NOT_SUPPORTED,
                     "AllowDegradedOperation option set. Server capabilities : %s or Store capabilities : %s not set.",
                     yesNo(serverDegraded), yesNo(storeDegraded));
      return OSCLT_ERR_OPERATION_NOT_SUPPORTED;
    }
  }
  if (online != creation) {
    const uint64_t duplication = referenceObject.ObjectTeaming.DataSegmentDuplication;
    const auto original = static_cast<unsigned>(std::popcount(creation));
    const auto present = static_cast<unsigned>(std::popcount(online));
    info(log, __func__, "Some teamed objects are offline for object : %.*s in store : %.*s. Data session in degraded mode.",
         keyLength(*pObjectKey), pObjectKey->String, keyLength(*pObjectStoreKey), pObjectStoreKey->String);
    info(log, __func__,
         "CreationTeamMemberBitMask : %lx bitMaskOfOnlineObject : %lx. Original Members : %u, Online Members : %u, "
         "DataSegmentDuplication : %lx",
         creation, online, original, present, duplication);
    context->DegradedMode = true;
    // Each missing member has to be covered by one extra copy of the data. With 3 original
    // members, 2 online and a duplication of 1, 2 + 1 is not below 3 and reads are covered. With a
    // duplication of 0, 2 is below 3 and the open fails unless the caller accepts read holes.
    if (present + duplication < original) {
      info(log, __func__, "Not enough redundancy to support reads, read hole may be returned. AllowReadHoles : %u.",
           static_cast<unsigned>(options->AllowReadHoles));
      if (!options->AllowReadHoles) {
        OSCLT_LOG_GOTO(log, OSCLT_CLTERR_INSUFFICIENT_REDUNDANCY);
        return OSCLT_CLTERR_INSUFFICIENT_REDUNDANCY;
      }
    }
  }
  open.Creation = creation;
  open.Online = online;
  open.Reference = static_cast<uint8_t>(reference);
  open.MaximumOpenParents = capabilities.MaximumOpenParentsPerCloneSession;
  return OSCLT_ERR_SUCCESS;
}

}  // namespace teamdata
