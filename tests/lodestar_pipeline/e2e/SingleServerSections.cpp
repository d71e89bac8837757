// The team layer's two section exchanges for a data session on one server,
// straight over that member's data transport: what the low-bandwidth write
// pipeline needs to reach the loopback test server before the teamed section
// writes exist. Linked into the end-to-end test in place of the team layer.
#include <vector>

#include "mod_chunker/ClientChunker.h"
#include "mod_lib/Timers.h"
#include "mod_teaming/ClientTeamingModuleData.h"
#include "mod_transport/DataTransport.h"

namespace {

// Picks the transport of the initial team member. A null context gives null, so callers need just
// one check for both a missing context and a missing session.
ClientTransportDataContextType* member(ClientTeamingDataContextType* context) {
  return context ? context->Transports[context->InitialTeamMemberIndex] : nullptr;
}

// Builds the credentials for one call from the caller's name and password fields and the session's
// own flag for a hashed password. Both pointers must be valid, so callers run it after their
// argument checks.
CredentialsSecureModeType secure(const CredentialsType* credentials, const ClientTransportDataContextType* transport) {
  CredentialsSecureModeType c{};
  c.ClientCredentials = *credentials;
  c.PasswordSecureModeHashed = transport->ClientCredentialsSecureMode.PasswordSecureModeHashed;
  return c;
}

// Stops the timer before reading it and returns microseconds, so it belongs at the end of the
// measured work.
uint64_t elapsed(TimerType* timer) {
  osCltTim_StopTimer(timer);
  return osCltTim_GetElapsedTimeInMicroseconds(timer);
}

}  // namespace

// Offers a section's chunks to the server and marks those it lacks. The manifest is built from the
// chunking context into the transport buffer and sent, and the reply's list of unmatched chunks
// goes back into the same context. osCltTeamData_ObjectStoreSection later works from those marks.
// Any failing step returns its status at once.
ErrorNum osCltTeamData_ObjectMatchSection(ClientTeamingDataContextType* context,
                                          const CredentialsType* pClientCredentials,
                                          ClientChunkingContextType* pChunkingContext, uint8_t sectionTransactionId,
                                          uint64_t sectionOffsetBytes, uint32_t sectionSizeBytes,
                                          BufferType* pTransportManifestBuffer,
                                          PreviousOperationDetailsType* pPreviousOperationDetails,
                                          uint32_t* pNumSectionChunks, uint32_t* pNumUnmatchedChunks,
                                          LowBWWritePipelineStatisticsType* pStatistics) {
  ClientTransportDataContextType* transport = member(context);
  if (!transport || !pClientCredentials || !pTransportManifestBuffer || !pPreviousOperationDetails ||
      !pNumSectionChunks || !pNumUnmatchedChunks || !pStatistics)
    return OSCLT_ERR_INTERNAL_ERROR;
  TimerType timer;
  // Started after the argument checks, so the time covers building the manifest, the exchange and
  // the marking.
  osCltTim_StartTimer(&timer);
  uint32_t bytes = 0, records = 0;
  ErrorNum status = osCltChk_PopulateServerSectionManifestBuffer(
      pChunkingContext, OSCLTCHK_POPULATE_SERVER_SECTION_MANIFEST_FOR_MATCH, 1, OSCLTCHK_HASH_SIZE,
      pTransportManifestBuffer, &bytes, &records);
  if (status != OSCLT_ERR_SUCCESS) return status;
  const CredentialsSecureModeType credentials = secure(pClientCredentials, transport);
  // Carries just the filled length, while the buffer's full capacity goes to the transport as a
  // separate argument.
  const BufferType sent{bytes, pTransportManifestBuffer->pBufferLocation};
  // Room for the worst case, in which the server lacks every chunk offered. The extra byte keeps
  // the vector non-empty, and so its pointer usable, when there are no records.
  std::vector<uint8_t> unmatched(size_t{records} * OSCLTCHK_SERVER_SECTION_MANIFEST_RECORD_SIZE + 1);
  BufferType received{static_cast<uint32_t>(unmatched.size()), unmatched.data()};
  uint8_t responseId = 0, manifestVersion = 0;
  uint32_t unmatchedCount = 0;
  status = osCltTrnData_ObjectMatchSection(transport, &credentials, sectionTransactionId, sectionOffsetBytes,
                                           sectionSizeBytes, records, 1, &sent, pTransportManifestBuffer->BufferSize,
                                           &responseId, &unmatchedCount, &manifestVersion, &received);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // The reply must name this transaction and cannot lack more chunks than were offered. Checking
  // before the marking keeps a mismatched reply out of the chunking context.
  if (responseId != sectionTransactionId || unmatchedCount > records) return OSCLT_ERR_INTERNAL_ERROR;
  status = osCltChk_MarkNewServerChunks(pChunkingContext, unmatched.data(), received.BufferSize, unmatchedCount,
                                        nullptr, nullptr);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // The outputs and statistics are written only from here on, so a call that fails leaves them as
  // they were.
  pPreviousOperationDetails->doNotBidSmallWriteAfterClone = false;
  *pNumSectionChunks = records;
  *pNumUnmatchedChunks = unmatchedCount;
  pStatistics->MatchSectionManifestCallCount += 1;
  pStatistics->TotalMatchSectionManifestTime += elapsed(&timer);
  return OSCLT_ERR_SUCCESS;
}

// Sends the chunks that the match step marked as new. They are compressed if the protocol version
// calls for it, packed into the transport buffer and stored under the section's transaction id. At
// version 4 the chunker is told to compress; at version 5 it is told not to.
ErrorNum osCltTeamData_ObjectStoreSection(ClientTeamingDataContextType* context,
                                          const CredentialsType* pClientCredentials,
                                          ClientChunkingContextType* pChunkingContext, uint8_t sectionTransactionId,
                                          uint64_t sectionOffsetBytes, uint32_t sectionSizeBytes,
                                          uint32_t numSectionChunks, uint32_t numUnmatchedChunksInSection,
                                          BufferType* pTransportChunkDataBuffer, uint8_t* pNumberOfSectionsStored,
                                          uint8_t* pLastCompletedSectionTransactionId,
                                          LowBWWritePipelineStatisticsType* pStatistics) {
  ClientTransportDataContextType* transport = member(context);
  if (!transport || !pClientCredentials || !pTransportChunkDataBuffer || !pNumberOfSectionsStored ||
      !pLastCompletedSectionTransactionId || !pStatistics)
    return OSCLT_ERR_INTERNAL_ERROR;
  TimerType timer;
  // The measured time includes compression and packing as well as the exchange.
  osCltTim_StartTimer(&timer);
  // From protocol version 5 the frame layer compresses.
  ErrorNum status = osCltChk_CompressNewChunks(pChunkingContext, 4, transport->ProtocolVersion <= 4);
  if (status != OSCLT_ERR_SUCCESS) return status;
  uint32_t bytes = 0, records = 0;
  // Returns the bytes and the number of chunks packed. That number travels beside
  // numUnmatchedChunksInSection, the count the caller brings from the match.
  status = osCltChk_PopulateServerSectionChunkDataBuffer(pChunkingContext, pTransportChunkDataBuffer, &bytes, &records,
                                                         0, nullptr);
  if (status != OSCLT_ERR_SUCCESS) return status;
  const CredentialsSecureModeType credentials = secure(pClientCredentials, transport);
  const BufferType payload{bytes, pTransportChunkDataBuffer->pBufferLocation};
  uint8_t responseId = 0;
  // The number of sections stored and the last completed id are written by the transport straight
  // to the caller's pointers.
  status = osCltTrnData_ObjectStoreSection(transport, &credentials, sectionTransactionId, sectionOffsetBytes,
                                           sectionSizeBytes, numSectionChunks, numUnmatchedChunksInSection, records, 1,
                                           1, &payload, pTransportChunkDataBuffer->BufferSize, &responseId,
                                           pNumberOfSectionsStored, pLastCompletedSectionTransactionId);
  if (status != OSCLT_ERR_SUCCESS) return status;
  // Reached only on success, so failed calls count neither here nor in the total time.
  pStatistics->StoreSectionCallCount += 1;
  pStatistics->TotalStoreSectionTime += elapsed(&timer);
  return OSCLT_ERR_SUCCESS;
}
