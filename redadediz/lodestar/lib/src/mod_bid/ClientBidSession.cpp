// The bid session of one stream of section writes: its start with the
// thresholds scaled to one section, its reset, and the per-section question
// whether to bid or to reuse the last winners.
#include <cstring>
#include <ctime>
#include <new>

#include "mod_bid/ClientBidSteps.h"

using namespace bidsteps;

// Holds the state that decides, section by section, whether the team members are asked for bids or
// the last winners are reused. Starting a session copies the settings, scales the thresholds to
// one section and resets the counters; ending it frees the context and clears the caller's
// pointer. Each question whether to bid advances the counters, so it should be asked once per
// section and in stream order. The last winners can be fetched only once a bid has recorded some.
ErrorNum osCltBid_StartBidSession(LogContextType* pLogContext, const BidPropertiesType* pBidProperties,
                                  const RoutingPropertiesType* pRoutingProperties, uint64_t dataSegmentDuplication,
                                  uint64_t segmentSize, uint64_t averageChunkSize,
                                  const KeyHashPolicyType* pKeyHashPolicy, ClientBidContextType** ppBidContext) {
  // Cleared ahead of the checks so that each later failure leaves the caller with null.
  if (ppBidContext) *ppBidContext = nullptr;
  if (!pLogContext) return refuse(nullptr, "The log context handle is null.");
  if (!pRoutingProperties) return refuse(pLogContext, "The routing properties are null.");
  if (!pBidProperties) return refuse(pLogContext, "The bid properties are null.");
  if (!pKeyHashPolicy) return refuse(pLogContext, "The key hash policy is null.");
  if (!ppBidContext) return refuse(pLogContext, "The bid handle pointer is null.");
  // Both figures come from the servers; the scaling divides by them.
  if (averageChunkSize == 0 || pKeyHashPolicy->SparseIndexSparseness == 0) {
    OSCLT_LOG_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "AverageChunkSize or SparseIndexSparseness is zero.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  auto* context = new (std::nothrow) ClientBidContextType();
  if (!context) {
    OSCLT_LOG_FAIL(pLogContext, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.",
                   static_cast<unsigned>(sizeof(ClientBidContextType)));
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  context->pParentLogContext = pLogContext;
  // The session logs through its own copy, so the module and name set below do not alter the
  // parent. Until this copy succeeds, a failure has only the allocation to release.
  if (osCltTbl_CopyTubeLogContext(&context->LogContext, pLogContext) != 0) {
    delete context;
    OSCLT_LOG_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "Unable to copy log context.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  osCltTbl_SetTubeLogSessionInfo(&context->LogContext, OSCLT_LOG_MODULE_BID, "B");
  context->BidProperties = *pBidProperties;
  context->RoutingProperties = *pRoutingProperties;
  context->RoutingProperties.SegmentDuplication = dataSegmentDuplication;
  // From percent to key chunks of one section, left to right.
  const uint64_t sparseness = pKeyHashPolicy->SparseIndexSparseness;
  BidPropertiesType& bid = context->BidProperties;
  // Multiplying first keeps the precision of the integer division. For 20 percent, a section of
  // 4194304 bytes, chunks of 8192 and a sparseness of 32, the steps give 83886080, 10240, 320 and
  // finally 3 key chunks.
  bid.BidWinnerThreshold = bid.BidWinnerThreshold * segmentSize / averageChunkSize / sparseness / 100;
  bid.ReroutingThreshold = bid.ReroutingThreshold * segmentSize / averageChunkSize / sparseness / 100;
  // Sections up to 64 KiB short of the full size still count as large: 4194304 gives 4128768. With
  // a section size of 65536 or less the limit is 0 and no section is too small.
  context->BiddingSegmentSizeThreshold = segmentSize > 65536 ? segmentSize - 65536 : 0;
  const ErrorNum status = osCltBid_ResetBidSession(context);
  if (status != OSCLT_ERR_SUCCESS) {
    osCltTbl_CleanTubeLogContext(&context->LogContext);
    delete context;
    return status;
  }
  *ppBidContext = context;
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltBid_EndBidSession(ClientBidContextType** ppBidContext) {
  if (!ppBidContext) return refuse(nullptr, "The bid context handle pointer is null.");
  ClientBidContextType* context = *ppBidContext;
  *ppBidContext = nullptr;
  if (!context) return refuse(nullptr, "The given bid context is null.");
  // Read before the delete, because the closing line is logged through the parent, which therefore
  // has to outlive the session.
  LogContextType* parent = context->pParentLogContext;
  osCltTbl_CleanTubeLogContext(&context->LogContext);
  delete context;
  osCltTbl_Log(parent, OSCLT_LOG_LEVEL_TRACE, __FILE__, __func__, __LINE__, "Bid session ended.");
  return OSCLT_ERR_SUCCESS;
}

// Clearing the winner mask makes the next section ask for a bid. The scaled thresholds are left
// alone, so a reset does not scale them twice.
ErrorNum osCltBid_ResetBidSession(ClientBidContextType* pBidContext) {
  if (!pBidContext) return refuse(nullptr, "The context handle is null.");
  ClientBidContextType& b = *pBidContext;
  b.StickyLengthCounter = 0;
  b.LastBidWinnerTeamMemberBitMask = 0;
  b.LastStickyTeamMemberBitMask = 0;
  b.NumSegmentsSinceLastBid = 0;
  b.TeamedObjectOffset = 0;
  b.Random = static_cast<uint64_t>(std::time(nullptr));
  osCltTbl_Log(&b.LogContext, OSCLT_LOG_LEVEL_TRACE, __FILE__, __func__, __LINE__,
               "NumSegmentsSinceLastBid=%u, LastBidWinnerTeamMemberBitMask=%016lx, LastStickyTeamMemberBitMask=%016lx, "
               "StickyLengthCounter=%lu, Random=%lu",
               static_cast<unsigned>(b.NumSegmentsSinceLastBid), b.LastBidWinnerTeamMemberBitMask,
               b.LastStickyTeamMemberBitMask, b.StickyLengthCounter, b.Random);
  return OSCLT_ERR_SUCCESS;
}

// Counts the section first and decides afterwards, so the counters already include the section
// being asked about.
ErrorNum osCltBid_IsBidNeeded(ClientBidContextType* pBidContext, uint64_t segmentOffset, uint64_t segmentSize,
                              PreviousOperationDetailsType* pPreviousOperationDetails, bool* pIsBidNeeded,
                              bool* pDoNotBidSmallWriteAfterClone) {
  if (!pBidContext) return refuse(nullptr, "The bid context handle pointer is null.");
  LogContextType* log = &pBidContext->LogContext;
  if (!pPreviousOperationDetails) return refuse(log, "The pPreviousOperationDetails parameter is null.");
  if (!pIsBidNeeded) return refuse(log, "The pIsBidNeeded parameter is null.");
  if (!pDoNotBidSmallWriteAfterClone) return refuse(log, "The pDoNotBidSmallWriteAfterClone parameter is null.");
  ClientBidContextType& b = *pBidContext;
  b.TeamedObjectOffset = segmentOffset;
  b.StickyLengthCounter += segmentSize;
  ++b.NumSegmentsSinceLastBid;
  bool bid = false;
  // With a BidFrequency of 4, a bid leaves the counter at 1, the next three sections raise it to 4
  // and the fourth reaches 5 and bids. Small sections are counted too, so a bid that falls due on
  // one waits for the next large section.
  if (segmentSize >= b.BiddingSegmentSizeThreshold && b.NumSegmentsSinceLastBid > b.BidProperties.BidFrequency) {
    bid = true;
    b.NumSegmentsSinceLastBid = 1;
  }
  // Without earlier winners there is nothing to reuse, so even a small section has to bid.
  if (b.LastBidWinnerTeamMemberBitMask == 0) bid = true;
  // Holds only for a small section that starts exactly where the clone ended. It does not change
  // the bid answer, so both outputs can be true.
  const bool skip = pPreviousOperationDetails->doNotBidSmallWriteAfterClone &&
                    segmentSize < b.BiddingSegmentSizeThreshold &&
                    pPreviousOperationDetails->childOffset == segmentOffset;
  // Cleared whatever the answer was, so a clone affects only the section that directly follows it.
  pPreviousOperationDetails->doNotBidSmallWriteAfterClone = false;
  *pIsBidNeeded = bid;
  *pDoNotBidSmallWriteAfterClone = skip;
  osCltTbl_Log(log, OSCLT_LOG_LEVEL_TRACE, __FILE__, __func__, __LINE__,
               "isBidNeeded: %s, doNotBidSmallWriteAfterClone: %s", bid ? "Yes" : "No", skip ? "Yes" : "No");
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltBid_GetLastBidWinnerTeamMemberBitMask(ClientBidContextType* pBidContext,
                                                    TeamMemberBitMask* pLastBidWinnerTeamMemberBitMask) {
  if (!pBidContext) return refuse(nullptr, "The context handle is null.");
  LogContextType* log = &pBidContext->LogContext;
  if (!pLastBidWinnerTeamMemberBitMask) return refuse(log, "The pLastBidWinnerTeamMemberBitMask parameter is null.");
  *pLastBidWinnerTeamMemberBitMask = pBidContext->LastBidWinnerTeamMemberBitMask;
  // An empty mask means no winners since the last reset; callers get an error instead of a mask
  // that names nobody.
  if (*pLastBidWinnerTeamMemberBitMask == 0) {
    OSCLT_LOG_GOTO(log, OSCLT_ERR_INTERNAL_ERROR);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  return OSCLT_ERR_SUCCESS;
}
