// The object data job on a team: started on every member under one new
// teaming UUID, members cut back to the shortest copy, the members that keep
// the scratch pad chosen, the answers merged and checked; finished on every
// member with the job records merged.
#include <bit>
#include <ctime>

#include "mod_bid/ClientBid.h"
#include "mod_lib/ClientTypePredicates.h"
#include "mod_lib/ScratchPadPartitions.h"
#include "mod_teaming/ClientTeamConsistency.h"
#include "mod_teaming/ClientTeamMerge.h"
#include "mod_teaming/TeamDataJobPrivate.h"
#include "mod_teaming/TeamDataMembersPrivate.h"

namespace teamdata {

namespace {

// 20 times 2 to the power of 20, or 20971520 bytes. It sizes the buffers announced in the
// truncating seek; truncateMembers itself writes no section.
constexpr uint32_t kTruncationSectionSize = 20u << 20;

// The member with the latest date; the lowest index wins a tie.
template <typename Record, typename Date>
uint8_t latest(TeamMemberBitMask members, const Record* records, Date date) {
  // An empty mask gives index 0. The date argument must return a reference into the record, since
  // its address is kept across passes; this is why the lambdas below spell out their return type.
  uint8_t preferred = 0;
  const DateType* best = nullptr;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    const DateType* candidate = &date(records[i]);
    // A blank date holds its place only until the next member, whatever that one's date is. With
    // blank, 5 May and 3 May for members 0, 1 and 2, member 1 replaces the blank and member 2 is
    // not later, so the result is 1.
    if (!best || osCltRelOps_IsBlankDate(best) || osCltRelOps_IsDateOrder(best, candidate, false)) {
      best = candidate;
      preferred = static_cast<uint8_t>(i);
    }
  }
  return preferred;
}

// One array per kind of answer, each indexed by member, so that the threads of a fan-out write to
// separate slots and the merges can take a whole array together with the member mask.
struct JobWork {
  explicit JobWork(TeamMemberBitMask members)
      : properties(workArea<ServerPropertiesType>(members)),
        stores(workArea<ObjectStoreType>(members)),
        objects(workArea<ObjectType>(members)),
        jobs(workArea<ObjectDataJobType>(members)),
        jobStatistics(workArea<JobStatisticsType>(members)) {}
  WorkArea<ServerPropertiesType> properties;
  WorkArea<ObjectStoreType> stores;
  WorkArea<ObjectType> objects;
  WorkArea<ObjectDataJobType> jobs;
  WorkArea<JobStatisticsType> jobStatistics;
  WorkArea<uint64_t> flushFrequencies = workArea<uint64_t>();
  WorkArea<KeyHashPolicyType> keyHashPolicies = workArea<KeyHashPolicyType>();
  WorkArea<uint64_t> jobIds = workArea<uint64_t>();
  WorkArea<uint64_t> dataSizes = workArea<uint64_t>();
  WorkArea<uint64_t> dataStored = workArea<uint64_t>();
  // The constructor cannot report a failed allocation, so this must be asked before any array is
  // used. A newly added array has to be tested here as well.
  bool ready() const {
    return properties && stores && objects && jobs && jobStatistics && flushFrequencies && keyHashPolicies && jobIds &&
           dataSizes && dataStored;
  }
};

// Every member cut back to `lowest` bytes: a truncating seek to write
// sections there, then a flush, and each must report that size.
ErrorNum truncateMembers(const DataOperation& op, ClientTeamingDataContextType* context,
                         const CredentialsType* credentials, TeamMemberBitMask members, const ObjectType& merged,
                         uint64_t lowest, JobWork& work) {
  // The dimensions come from the merged object's storage mode, so every member is given the same
  // buffer sizes. This is why the objects have to be merged before the cut.
  ChunkingDimensions dimensions{};
  ErrorNum status =
      osCltChk_CalculateDimensioningForStorageMode(op.log(), kTruncationSectionSize, &merged.StorageMode, &dimensions);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  {
    // The inner scope frees the seek records before those for the flush are allocated.
    auto records = memberRecords<SeekToWriteSectionsRecord>(context, credentials, members);
    if (!records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      SeekToWriteSectionsRecord& r = records[i];
      r.offset = lowest;
      r.truncate = 1;
      r.sectionSize = kTruncationSectionSize;
      r.manifestDataSize = dimensions.ManifestBufferSize;
      r.chunkDataSize = dimensions.ChunkDataBufferSize;
      r.overlapping = 1;
    }
    status = fanOut(context, osCltTeamDataPrv_ObjectSeekToWriteSectionsThread, records.get(), members);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  }
  // No data passes through the client during the cut, so all members are given the same empty
  // statistics.
  const ClientPipelineStatisticsType none{};
  auto records = memberRecords<FlushRecord>(context, credentials, members);
  if (!records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // Nothing is written between the seek and the flush, so the flush offset is the seek offset.
    // For copies of 300, 200 and 260 bytes, both are 200.
    records[i].writeOffset = lowest;
    records[i].statistics = &none;
    records[i].dataSize = &work.dataSizes[i];
    records[i].dataStored = &work.dataStored[i];
    records[i].jobStatistics = &work.jobStatistics[i];
  }
  status = fanOut(context, osCltTeamDataPrv_ObjectFlushThread, records.get(), members);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // A member with another size would leave the copies unequal, so the job must not go on. The
    // stored sizes gathered by the same flush are not checked here; the job start adds them up.
    if (!(members & memberBit(i)) || work.dataSizes[i] == lowest) continue;
    return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                   "Team member %d has data size %lu even though we attempted to truncate it to length %lu.",
                   static_cast<int>(i), work.dataSizes[i], lowest);
  }
  return OSCLT_ERR_SUCCESS;
}

// The members that keep the object's scratch pad: those that hold one, or
// one connected member chosen at random when none does.
ErrorNum chooseScratchPadMembers(const DataOperation& op, ClientTeamingDataContextType* context,
                                 TeamMemberBitMask members, TeamMemberBitMask connected, const JobWork& work) {
  // Counts the holders among the members that answered and adds their bits to the context's mask;
  // no bit is cleared here. Holding a pad means that at least one of the two partition masks is
  // nonzero.
  uint64_t count = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    const ObjectType& object = work.objects[i];
    if (object.VariableBlockScratchPadBitMask == 0 && object.FixedBlockScratchPadBitMask == 0) continue;
    op.line(OSCLT_LOG_LEVEL_EXTENDED_DEBUG, "Member %hhu has Scratch Pad data", static_cast<unsigned char>(i));
    context->ScratchPadTeamMemberBitMask |= memberBit(i);
    ++count;
  }
  // The context's duplication is still 0 here: it is set from the merged
  // object at the end of the job start.
  const uint64_t required = context->DataSegmentDuplication + 1;
  // With a duplication of 0, required is 1: one holder ends here, none leads to the random choice,
  // and two or more go on to the degraded check.
  if (count == required) return OSCLT_ERR_SUCCESS;
  if (count == 0) {
    // The time is the starting value for the choice. The variable lives outside the loop and is
    // passed by address, so the picks share it.
    uint64_t random = static_cast<uint64_t>(std::time(nullptr));
    op.line(OSCLT_LOG_LEVEL_EXTENDED_DEBUG, "Selecting %lu random team members to store Scratch Pad data", required);
    for (uint64_t n = 0; n < required; ++n) {
      uint8_t chosen = 0;
      // Members already in the mask are taken out of the candidates, so the same member cannot be
      // picked twice. With connected 0b111 and mask 0b010, the choice is made from 0b101.
      const ErrorNum status = osCltBidPrv_ChooseRandomTeamMember(
          op.log(), &random, connected & ~context->ScratchPadTeamMemberBitMask, &chosen);
      if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
      op.line(OSCLT_LOG_LEVEL_EXTENDED_DEBUG, " Selected member %hhu", chosen);
      context->ScratchPadTeamMemberBitMask |= memberBit(chosen);
    }
    return OSCLT_ERR_SUCCESS;
  }
  // In degraded mode some members are offline and their pads cannot be counted, so a mismatch is
  // logged and accepted. With the whole team online it is an error.
  if (context->DegradedMode) {
    op.line(OSCLT_LOG_LEVEL_INFO,
            "Number of scratchpad team members (%hhu) is non-zero and not equal to DataSegmentDuplication + 1 (%lu) in "
            "degraded mode",
            static_cast<unsigned char>(count), required);
    return OSCLT_ERR_SUCCESS;
  }
  return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                 "Number of scratchpad team members (%hhu) is non-zero and not equal to DataSegmentDuplication + 1 (%lu)",
                 static_cast<unsigned char>(count), required);
}

// The partition statistics of every scratch-pad member, gathered for the
// log; the job start reconciles nothing with them.
ErrorNum statScratchPadMembers(const DataOperation& op, ClientTeamingDataContextType* context,
                               const CredentialsType* credentials, const JobWork& work) {
  // Must run after chooseScratchPadMembers, which sets the mask. Holders without a transport are
  // dropped because they cannot be asked. Although the figures are not used further, a failure
  // here still fails the job start.
  const TeamMemberBitMask holders = context->ScratchPadTeamMemberBitMask & osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  // Guards the lookup below: for an empty mask countr_zero gives the width of the type, which is
  // no member's index.
  if (holders == 0) return OSCLT_ERR_SUCCESS;
  // The lowest holder's partition masks decide which partitions are asked for on all holders.
  const ObjectType& first = work.objects[std::countr_zero(holders)];
  uint16_t partitions[OSCLT_SP_MAXIMUM_PARTITIONS] = {};
  uint16_t count = 0;
  ErrorNum status = osCltUtils_SPGeneratePartitionArrayFromBitmasks(
      op.log(), first.VariableBlockScratchPadBitMask, first.FixedBlockScratchPadBitMask, &count, partitions);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  if (count == 0) return OSCLT_ERR_SUCCESS;
  const size_t bytes = size_t(count) * sizeof(PartitionStatType) * OSCLT_MAXIMUM_TEAM_MEMBERS;
  // One block for all members, with count entries each. With 3 partitions, member 2 owns entries 6
  // to 8. The trailing parentheses zero the entries, and nothrow turns a failed allocation into
  // the null tested below.
  std::unique_ptr<PartitionStatType[]> stats(new (std::nothrow) PartitionStatType[size_t(count) * OSCLT_MAXIMUM_TEAM_MEMBERS]());
  if (!stats) {
    return op.fail(OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %lu bytes for team member stat responses", bytes);
  }
  uint16_t returned[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  const KeyType blank{};
  auto records = memberRecords<ScratchPadStatRecord>(context, credentials, holders);
  if (!records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  // The records point at local arrays, which is sound because they are used only until fanOut
  // returns in this same function.
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    records[i].objectKey = &blank;
    records[i].partitionCount = count;
    records[i].partitionIds = partitions;
    records[i].stats = &stats[size_t(i) * count];
    records[i].returned = &returned[i];
  }
  status = fanOut(context, osCltTeamDataPrv_ScratchPadStatThread, records.get(), holders);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

// The order matters. The jobs must be started before there are answers to merge, the merged object
// is needed for the cut, and the scratch-pad mask has to be set before the statistics are asked
// for. The context's policies are written last, after every check has passed, so a failed start
// leaves them unchanged; the scratch-pad mask is set earlier.
ErrorNum osCltTeamDataPrv_StartTeamedObjectDataJob(const DataOperation& op, ClientTeamingDataContextType* context,
                                                   const CredentialsType* pClientCredentials,
                                                   const KeyType* pObjectStoreKey, const KeyType* pObjectKey,
                                                   const StringType* pJobReference,
                                                   ServerPropertiesType* pServerProperties,
                                                   ObjectStoreType* pObjectStore, ObjectType* pObject,
                                                   uint64_t* pDefaultImplicitFlushFrequency, uint64_t* pObjectDataJobId,
                                                   ObjectDataJobTeamingType* pObjectDataJobTeaming) {
  const TeamMemberBitMask members = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  JobWork work(members);
  if (!work.ready()) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  *pObjectDataJobId = 0;
  // Taken once, from the initial member, and handed to all. Identifiers drawn by each member for
  // itself would not tie their job records together.
  TeamingUUIDType uuid{};
  {
    ClientTransportDataContextType* transport = initialTransport(context);
    const CredentialsSecureModeType credentials = memberCredentials(transport, pClientCredentials);
    const ErrorNum status = osCltTrnData_TeamedGetUUID(transport, &credentials, &uuid);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  }
  // Taken once before the start, so that the job records and, after a cut, the object's last
  // change name the same set of members.
  const TeamMemberBitMask connected = osCltTeamDataPrv_MakeBitMaskOfConnectedTeamMembers(context);
  {
    auto records = memberRecords<StartJobRecord>(context, pClientCredentials, members);
    if (!records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      // Only the members' slots: the others' pages stay untouched.
      if (!(members & memberBit(i))) continue;
      StartJobRecord& r = records[i];
      // Filled in before the fan-out because the thread's record points to it. The same slot is
      // read again below, when the job teaming records are merged and checked.
      work.jobs[i].ObjectDataJobTeaming = {uuid, connected};
      r.storeKey = pObjectStoreKey;
      r.objectKey = pObjectKey;
      r.jobReference = pJobReference;
      r.teaming = &work.jobs[i].ObjectDataJobTeaming;
      r.properties = &work.properties[i];
      r.store = &work.stores[i];
      r.object = &work.objects[i];
      r.flushFrequency = &work.flushFrequencies[i];
      r.keyHashPolicy = &work.keyHashPolicies[i];
      // The members' own job ids end here; the caller's id keeps the 0 set above.
      r.jobId = &work.jobIds[i];
    }
    const ErrorNum status = fanOut(context, osCltTeamDataPrv_StartObjectDataJobThread, records.get(), members);
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  }

  // The object: the copy with the latest meta change preferred.
  const uint8_t preferredObject =
      latest(members, work.objects.get(), [](const ObjectType& o) -> const DateType& { return o.MetaLastModifiedDateUTC; });
  // An empty buffer, since the job start returns no meta data to its caller. A merge that still
  // reports partial data is treated as an error.
  BufferType noMeta{};
  bool partial = false;
  ErrorNum status = osCltTeamPrv_MergeObject(op.log(), preferredObject, members, work.objects.get(), pObject, &noMeta,
                                             &partial);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "osCltTeamPrv_MergeObject returned error %d.", status);
  if (partial) {
    return op.fail(OSCLT_ERR_INTERNAL_ERROR, "osCltTeamPrv_MergeObject returned with partial data = %d.",
                   static_cast<int>(partial));
  }
  bool consistent = false;
  uint64_t lowest = 0;
  status = osCltTeamPrv_TeamedObjectDataSizeConsistencyCheck(op.log(), members, work.objects.get(), &consistent, &lowest);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(status, "osCltTeamPrv_TeamedObjectDataSizeConsistencyCheck returned error %d.", status);
  }
  // The merged object still describes the copies as they were before the cut, so the fields that
  // the cut changes are corrected here by hand.
  if (!consistent) {
    status = truncateMembers(op, context, pClientCredentials, members, *pObject, lowest, work);
    if (status != OSCLT_ERR_SUCCESS) return status;
    pObject->DataSize = lowest;
    uint64_t stored = 0;
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      // Unlike the data size, which is the same on every member after the cut, the stored size is
      // the sum of their shares: 40, 40 and 20 give 100.
      if (members & memberBit(i)) stored += work.dataStored[i];
    }
    pObject->DataStored = stored;
    pObject->ObjectTeaming.DataLastModifiedUUID = uuid;
    pObject->ObjectTeaming.DataLastModifiedTeamMemberBitMask = connected;
  }

  // Reads the partition masks from the objects returned by the job start, so it needs no further
  // call to the members.
  status = chooseScratchPadMembers(op, context, members, connected, work);
  if (status != OSCLT_ERR_SUCCESS) return status;
  status = statScratchPadMembers(op, context, pClientCredentials, work);
  if (status != OSCLT_ERR_SUCCESS) return status;

  // The store has its own date and its own preferred member, which need not be the one preferred
  // for the object.
  const uint8_t preferredStore =
      latest(members, work.stores.get(), [](const ObjectStoreType& s) -> const DateType& { return s.LastModifiedDateUTC; });
  status = osCltTeamPrv_MergeObjectStore(op.log(), preferredStore, members, work.stores.get(), pObjectStore);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "osCltTeamPrv_MergeObjectStore returned error %d.", status);
  const uint8_t initial = context->InitialTeamMemberIndex;
  // Server properties are merged with the initial member as the preferred one, and so are the job
  // teaming records further down; no date is compared for either.
  status = osCltTeamPrv_MergeServerProperties(op.log(), initial, members, work.properties.get(), pServerProperties);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(status, "osCltTeamPrv_MergeServerProperties returned error %d.", status);
  }
  // The smallest default of the members is returned: 64, 32 and 48 give 32.
  status = osCltTeamPrv_MergeUInt64(op.log(), osCltTeamPrv_MergeUInt64KeepLowest, members, work.flushFrequencies.get(),
                                    pDefaultImplicitFlushFrequency);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "osCltTeamPrv_MergeUInt64 returned error %d.", status);
  // These two merges take pointers, so the slots of non-members stay null and the members keep
  // their index.
  const ObjectDataJobTeamingType* teamings[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  const ObjectDataJobType* jobs[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    teamings[i] = &work.jobs[i].ObjectDataJobTeaming;
    jobs[i] = &work.jobs[i];
  }
  status = osCltTeamPrv_MergeObjectDataJobTeamingViaPointers(op.log(), initial, members, teamings, pObjectDataJobTeaming);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(status, "osCltTeamPrv_MergeObjectDataJobTeamingViaPointers returned error %d.", status);
  }
  ObjectDataJobTeamingListConsistencyStatusType consistency{};
  status = osCltTeamPrv_CalcObjectDataJobTeamingListConsistencyStatus(op.log(), members, jobs, &consistency);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(status, "osCltTeamPrv_CalcObjectDataJobTeamingListConsistencyStatus returned error %d.", status);
  }
  // Two steps: the call above only works out the status of the list, and this one turns a bad
  // status into an error. Leaving it out would let differing job records pass.
  status = osCltTeamPrv_CheckObjectDataJobTeamingListConsistencyStatusForError(op.log(), &consistency);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(status, "osCltTeamPrv_CheckObjectDataJobTeamingListConsistencyStatusForError returned error %d.",
                   status);
  }
  context->TeamingPolicy = pObjectStore->TeamingPolicy;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    KeyHashPolicyType& policy = context->KeyHashPolicy;
    // Each field is raised on its own, starting from what the context already holds, so the result
    // may combine two members. From 0 and 0, members with 8 and 20 and with 16 and 12 give a
    // sparseness of 16 and 20 hash bytes.
    policy.SparseIndexSparseness = std::max(policy.SparseIndexSparseness, work.keyHashPolicies[i].SparseIndexSparseness);
    policy.NumberOfKeyHashBytes = std::max(policy.NumberOfKeyHashBytes, work.keyHashPolicies[i].NumberOfKeyHashBytes);
  }
  context->WritePolicy = pObjectStore->WritePolicy;
  context->QuotaPolicy = pObjectStore->QuotaPolicy;
  return OSCLT_ERR_SUCCESS;
}

// Finishes the job on every member with the same pipeline statistics, then merges the returned
// records with the initial member's preferred. The caller's record is not touched unless the
// fan-out succeeded.
ErrorNum osCltTeamDataPrv_FinishTeamedObjectDataJob(const DataOperation& op, ClientTeamingDataContextType* context,
                                                    const CredentialsType* pClientCredentials,
                                                    const ClientPipelineStatisticsType* pClientPipelineStatistics,
                                                    ObjectDataJobType* pObjectDataJob) {
  const TeamMemberBitMask members = osCltTeamDataPrv_MakeBitMaskOfTransports(context);
  auto jobs = workArea<ObjectDataJobType>(members);
  auto records = memberRecords<FinishJobRecord>(context, pClientCredentials, members);
  // Both allocations are tested together before any member is contacted, so running out of memory
  // here finishes the job on none of them.
  if (!jobs || !records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    records[i].statistics = pClientPipelineStatistics;
    // For a non-member this only forms an address and writes nothing to its slot, so no mask test
    // is needed, unlike in the job start, which writes into the slots.
    records[i].job = &jobs[i];
  }
  ErrorNum status = fanOut(context, osCltTeamDataPrv_FinishObjectDataJobThread, records.get(), members);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  status = osCltTeamPrv_MergeObjectDataJob(op.log(), context->InitialTeamMemberIndex, members, jobs.get(),
                                           pObjectDataJob);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "MergeObjectDataJob failed, error %d.", status);
  return OSCLT_ERR_SUCCESS;
}

}  // namespace teamdata
