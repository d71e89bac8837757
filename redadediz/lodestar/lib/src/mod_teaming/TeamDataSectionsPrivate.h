// What the teamed section writes and reads share: the members' agreement at
// the seek, and the section transactions in which the members taking part in
// a step run their threads while the others are told to skip the section.
#pragma once

#include <memory>

#include "mod_teaming/ClientTeamMerge.h"
#include "mod_teaming/TeamDataMembersPrivate.h"
#include "mod_teaming/TeamDataSteps.h"

namespace teamdata {

// Per-transaction state (winners, skippers, flag rows) is kept per
// SectionTransactionId & 3.
inline constexpr uint32_t kMostOverlappingTransactions = OSCLT_TMD_SECTION_TRANSACTION_SLOTS;

// The sizes and transaction limit one member granted at the seek, reduced to the four values that
// must be identical across the team.
struct AgreedSizes {
  uint32_t section = 0, manifest = 0, chunkData = 0;
  uint16_t overlapping = 0;
  // Compares each field, so a field added to the struct joins the agreement check by itself, but
  // agreedBy() must fill it, and the mismatch message and logAgreedSizes() must name it.
  bool operator==(const AgreedSizes&) const = default;
};

inline AgreedSizes agreedBy(const SeekToWriteSectionsRecord& r) {
  // Filled by position: the three sizes are all uint32_t, so a swapped pair would compile and go
  // unnoticed.
  return {r.agreedSectionSize, r.agreedManifestDataSize, r.agreedChunkDataSize, r.agreedOverlapping};
}

// The argument and result lines the seeks to write and to read sections share.
inline void logRequestedSizes(const DataOperation& op, const SeekSectionsRecord& asked) {
  // One level test up front spares the four formatting calls when INFO is off.
  if (!op.willLog(OSCLT_LOG_LEVEL_INFO)) return;
  op.line(OSCLT_LOG_LEVEL_INFO, "requestedSectionSize: %u", asked.sectionSize);
  op.line(OSCLT_LOG_LEVEL_INFO, "requestedMaximumManifestDataSize: %u", asked.manifestDataSize);
  op.line(OSCLT_LOG_LEVEL_INFO, "requestedMaximumChunkDataSize: %u", asked.chunkDataSize);
  op.line(OSCLT_LOG_LEVEL_INFO, "requestedMaximumOverlappingSectionTransactions: %u",
          static_cast<unsigned>(asked.overlapping));
}
inline void logAgreedSizes(const DataOperation& op, const AgreedSizes& agreed) {
  if (!op.willLog(OSCLT_LOG_LEVEL_INFO)) return;
  op.line(OSCLT_LOG_LEVEL_INFO, "agreedSectionSize: %u", agreed.section);
  op.line(OSCLT_LOG_LEVEL_INFO, "agreedMaximumManifestDataSize: %u", agreed.manifest);
  op.line(OSCLT_LOG_LEVEL_INFO, "agreedMaximumChunkDataSize: %u", agreed.chunkData);
  op.line(OSCLT_LOG_LEVEL_INFO, "agreedMaximumOverlappingSectionTransactions: %u",
          static_cast<unsigned>(agreed.overlapping));
}

// Every member with a transport must agree what the first of them agreed,
// and no member may open more transactions than the context has slots for.
inline ErrorNum checkAgreement(const DataOperation& op, const SeekToWriteSectionsRecord* records, TeamMemberBitMask members,
                        AgreedSizes& agreed) {
  // Stays true until a selected member is seen. With members 0b1010, member 1 seeds agreed and
  // member 3 is compared with it.
  bool first = true;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    const AgreedSizes member = agreedBy(records[i]);
    // Checked for each member before the comparison, so the seeding member is held to the range
    // too. State is slotted by SectionTransactionId & 3, where ids 5 and 9 both land in slot 1,
    // hence the upper bound.
    if (member.overlapping == 0 || member.overlapping > kMostOverlappingTransactions) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                     "Team member %u agreed %u overlapping section transactions, but this client serves 1 to %u.", i,
                     static_cast<unsigned>(member.overlapping), kMostOverlappingTransactions);
    }
    if (first) {
      agreed = member;
      first = false;
      continue;
    }
    // On this failure agreed keeps the first member's values, so the caller may use it only after
    // success.
    if (!(member == agreed)) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR,
                     "First team member had agreedSectionSize = %u, agreedMaximumManifestDataSize = %u, "
                     "agreedMaximumChunkDataSize = %u, agreedMaximumOverlappingSectionTransactions = %u, but team "
                     "member %u has agreedSectionSize = %u, agreedMaximumManifestDataSize = %u, "
                     "agreedMaximumChunkDataSize = %u, agreedMaximumOverlappingSectionTransactions = %u",
                     agreed.section, agreed.manifest, agreed.chunkData, static_cast<unsigned>(agreed.overlapping), i,
                     member.section, member.manifest, member.chunkData, static_cast<unsigned>(member.overlapping));
    }
  }
  // Reached with first still true only when no bit of members was set; agreed was then never
  // written.
  if (first) return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly did not retrieve any results.");
  return OSCLT_ERR_SUCCESS;
}

// The winners' threads run while the others skip the section; the winners'
// threads are joined whatever happened. TransportErrors gets each member's
// own status; the result is the worst of them.
template <typename WinnerRecord>
inline ErrorNum runWithSkips(const DataOperation& op, ClientTeamingDataContextType* context, void* (*body)(void*),
                      WinnerRecord* winnerRecords, TeamMemberBitMask winners, SkipSectionRecord* skipRecords,
                      TeamMemberBitMask skippers, const char* spawnFailure, const char* joinFailure) {
  // Slots in neither mask keep null arguments and status pointers, the same convention fanOut()
  // uses for unselected members.
  void* winnerArguments[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  void* skipArguments[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  int32_t* winnerStatuses[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  int32_t* skipStatuses[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  int32_t winnerErrors[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  int32_t skipErrors[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // The winner test comes first, so a member in both masks only runs body. With winners 0b0101
    // and skippers 0b0111, members 0 and 2 run body and member 1 skips.
    if (winners & memberBit(i)) {
      winnerRecords[i].status = 0;
      winnerArguments[i] = &winnerRecords[i];
      winnerStatuses[i] = &winnerRecords[i].status;
    } else if (skippers & memberBit(i)) {
      skipRecords[i].status = 0;
      skipArguments[i] = &skipRecords[i];
      skipStatuses[i] = &skipRecords[i].status;
    }
  }
  LogContextType* log = &context->LogContext;
  SpawnerJoinerContext* spawned = nullptr;
  // From here until the join, threads may be using winnerRecords and the arrays above, so nothing
  // in between may return early.
  ErrorNum status = osCltThr_Spawner(log, body, OSCLT_MAXIMUM_TEAM_MEMBERS, 0, winnerArguments, winnerStatuses,
                                     winnerErrors, &spawned);
  // spawnFailure and joinFailure serve as format strings with the status as their single argument.
  // This return precedes the skips and leaves TransportErrors as it was.
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, spawnFailure, status);
  // Runs the skips to completion while the winners' threads are still going; its result is held
  // back so that a failed skip cannot bypass the join.
  const ErrorNum skipped = osCltThr_SpawnerJoiner(log, osCltTeamDataPrv_TeamedObjectSkipSectionThread,
                                                  OSCLT_MAXIMUM_TEAM_MEMBERS, 0, skipArguments, skipStatuses,
                                                  skipErrors);
  const ErrorNum joined = osCltThr_Joiner(log, &spawned);
  // Copied only after the join, when the winners' results are final, and on success as well as
  // failure.
  if (context->TransportErrors) {
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      context->TransportErrors[i] = (winners & memberBit(i)) ? winnerErrors[i] : skipErrors[i];
    }
  }
  if (joined != OSCLT_ERR_SUCCESS) op.line(OSCLT_LOG_LEVEL_ERROR, joinFailure, joined);
  if (skipped == OSCLT_ERR_SUCCESS && joined == OSCLT_ERR_SUCCESS) return OSCLT_ERR_SUCCESS;
  // Built afresh rather than read from TransportErrors, which may be null.
  int32_t statuses[OSCLT_MAXIMUM_TEAM_MEMBERS];
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    statuses[i] = (winners & memberBit(i)) ? winnerErrors[i] : skipErrors[i];
  }
  // The join's failure takes precedence over the skips' as the starting value; it also stands when
  // both masks are empty and nothing is merged.
  int32_t merged = joined != OSCLT_ERR_SUCCESS ? joined : skipped;
  if (winners | skippers) osCltTeamPrv_MergeErrorNum(log, winners | skippers, statuses, &merged);
  // Should the merge come back as success although a call failed, that call's own status is
  // returned, so a failure is never reported as success.
  return op.fail(merged != OSCLT_ERR_SUCCESS ? merged : (joined != OSCLT_ERR_SUCCESS ? joined : skipped));
}

// Builds the records runWithSkips() hands to the skipping members, all describing the same
// section. The caller owns them and must keep them until that call returns.
inline std::unique_ptr<SkipSectionRecord[]> skipRecords(ClientTeamingDataContextType* context,
                                                 const CredentialsType* credentials, TeamMemberBitMask skippers,
                                                 uint8_t sectionId, uint64_t offset, uint32_t size, bool lastPhase) {
  std::unique_ptr<SkipSectionRecord[]> records = memberRecords<SkipSectionRecord>(context, credentials, skippers);
  // Null is passed on for the caller to test, without logging anything here.
  if (!records) return records;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // Only skippers' slots get the section's values, matching runWithSkips(), which reads no
    // others.
    if (!(skippers & memberBit(i))) continue;
    records[i].sectionId = sectionId;
    records[i].offset = offset;
    records[i].size = size;
    records[i].lastPhase = lastPhase ? 1 : 0;
  }
  return records;
}

}  // namespace teamdata
