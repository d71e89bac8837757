// The chunking transaction's life: dimensioning, start, end and the small
// accessors.
#include "mod_chunker/ClientChunker.h"

#include <algorithm>
#include <cinttypes>
#include <iterator>
#include <cstdlib>
#include <new>

#include "mod_chunker/ClientChunkerDebug.h"
#include "mod_chunker/ClientChunkerPrivate.h"

namespace {

// Indexed directly by the ChunkingOperationType value, so the order must match the enum: 9 picks
// "Compress new chunks operation". A new state needs its text at the same position.
constexpr const char* kOperationTexts[] = {
    "No operation",
    "Start transaction operation",
    "Chunk operation",
    "Hash chunks operation",
    "Populate manifest buffer operation",
    "Populate unmatched manifest buffer operation",
    "Load server manifest operation",
    "Mark new chunks operation",
    "Mark new client chunks operation",
    "Compress new chunks operation",
    "Populate chunk buffer operation",
    "Load server chunk data operation",
};

// Shared by the failed start and the normal end. The struct holds the records as a raw pointer, so
// delete alone would leak them; both inner resources must go before the struct that holds them. A
// null record array, as with zero maximum chunks, is fine for free.
void freeContext(ClientChunkingContextType* context) {
  std::free(context->pChunkManifestRecords);
  osCltTbl_CleanTubeLogContext(&context->LogContext);
  delete context;
}

}  // namespace

const char* osCltChk_ChunkingOperationToString(uint32_t operation) {
  // The bound comes from the table itself, so 11 is the last value with a text and 12 already
  // gives the fallback.
  return operation < std::size(kOperationTexts) ? kOperationTexts[operation] : "Invalid last performed operation";
}

// Guards the order of calls: succeeds if the last operation performed is one of the accepted
// states, otherwise logs and returns an internal error. The state itself is not changed. The
// function and line arguments are the caller's, so the log names the refused call.
ErrorNum osCltChkPrv_CheckState(ClientChunkingContextType* context, std::initializer_list<uint32_t> accepted,
                                const char* function, uint32_t line) {
  // Read once, because the state is atomic: the value compared and the value logged are then the
  // same.
  const uint32_t state = osCltChkPrv_State(context);
  for (uint32_t s : accepted)
    if (s == state) return OSCLT_ERR_SUCCESS;
  osCltTbl_Log(&context->LogContext, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, line,
               "The API is not in a valid state with the last operation performed being %u.", state);
  osCltTbl_LogReturnStatus(&context->LogContext, __FILE__, function, line, OSCLT_ERR_INTERNAL_ERROR);
  return OSCLT_ERR_INTERNAL_ERROR;
}

// Without a transaction there is no log context to write to, so both messages go out with a null
// one. The status is returned so that the caller can pass it straight on.
ErrorNum osCltChkPrv_NullContext(const char* function, uint32_t line) {
  osCltTbl_Log(nullptr, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, line, "The given pChunkingContext is null.");
  osCltTbl_LogReturnStatus(nullptr, __FILE__, function, line, OSCLT_CLTERR_NULL_PARAMETER);
  return OSCLT_CLTERR_NULL_PARAMETER;
}

// Scope guard that logs the entry here and the exit in the destructor. It keeps only pointers, so
// the context and the function name must both outlive it.
osCltChkPrvCall::osCltChkPrvCall(ClientChunkingContextType* context, const char* function, uint32_t line)
    : context_(context), function_(function), line_(line) {
  osCltTbl_Log(&context_->LogContext, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function_, line_,
               "------------------------------ Entering %s -----------------------------", function_);
  rDbgPrv_LogClientChunkingContextType(&context_->LogContext, __FILE__, function_, line_,
                                       OSCLT_LOG_LEVEL_EXTENDED_DEBUG, context_);
}

// Runs on every return path of the guarded function and still uses the context's log. A function
// that frees the context therefore can't hold this guard across the free; osCltChk_EndTransaction
// logs by hand instead.
osCltChkPrvCall::~osCltChkPrvCall() {
  osCltTbl_Log(&context_->LogContext, OSCLT_LOG_LEVEL_DEBUG, __FILE__, function_, line_,
               "------------------------------ Leaving %s -----------------------------", function_);
}

// Returns the text by value, not through a shared static buffer, so concurrent callers don't
// overwrite each other. Used inside a log call, the temporary lives until that call has finished.
osCltChkHashText osCltChkPrv_HashText(const uint8_t* hash) {
  osCltChkHashText text{};
  rDbgPrv_GenerateString(text.Text, hash, OSCLTCHK_HASH_SIZE);
  return text;
}

// Derives the chunk limits and buffer sizes from the dedupe mode. For 7000 bytes in variable mode:
// 7000 / 700 + 1 = 11 chunks, a manifest buffer of 11 * 22 + 10240 = 10482 bytes and a chunk-data
// buffer of 11 * 23 + 7000 + 10619 + 10240 = 28112 bytes.
ErrorNum osCltChk_CalculateDimensioningForStorageMode(LogContextType* pLogContext, uint32_t dataBufferSize,
                                                      const StorageModeType* pObjectStorageMode,
                                                      ChunkingDimensions* pDimensions) {
  if (dataBufferSize == 0) OSCLTCHK_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "Invalid data buffer size.");
  if (!pObjectStorageMode) OSCLTCHK_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "pObjectStorageMode is NULL.");
  if (!pDimensions) OSCLTCHK_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "pDimensions is NULL.");
  *pDimensions = ChunkingDimensions{};
  // Computed in 64 bits so that the sums below can't wrap before they are checked. The result is
  // already zeroed here, so a later refusal leaves zeros, while the three checks above leave it
  // untouched.
  uint64_t minimum = 0, maximum = 0, chunks = 0;
  switch (pObjectStorageMode->DedupeMode) {
    case OSCMN_DEDUPEMODE_NONE:
    case OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE:
      minimum = OSCLTCHK_DIMENSIONING_MIN_CHUNK_SIZE;
      maximum = OSCLTCHK_MAX_VARIABLE_CHUNK_SIZE;
      // The extra chunk covers a remainder below 700 bytes and keeps the count at one or more: 699
      // bytes give 1, 1400 give 3.
      chunks = dataBufferSize / OSCLTCHK_DIMENSIONING_MIN_CHUNK_SIZE + 1;
      break;
    case OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE:
      // Must come before the division below, which would otherwise divide by zero.
      if (pObjectStorageMode->FixedBlockSizeUsed == 0)
        OSCLTCHK_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "Invalid fixed block size : %u.",
                      pObjectStorageMode->FixedBlockSizeUsed);
      // Every block has the same length, so both limits coincide. A 65536-byte buffer with
      // 4096-byte blocks gives 16 chunks.
      minimum = maximum = pObjectStorageMode->FixedBlockSizeUsed;
      chunks = dataBufferSize / pObjectStorageMode->FixedBlockSizeUsed;
      break;
    default:
      OSCLTCHK_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "Unexpected storage mode : %u.",
                    pObjectStorageMode->DedupeMode);
  }
  const uint64_t manifest = chunks * OSCLTCHK_SERVER_SECTION_MANIFEST_RECORD_SIZE + OSCLTCHK_BUFFER_SLACK;
  // Per chunk this counts 23 bytes against the manifest's 22 and then adds the data and one
  // maximum chunk, so it is always the larger of the two. Checking it alone against the 32-bit
  // limit covers the manifest size as well.
  const uint64_t chunkData = chunks * OSCLTCHK_SERVER_SECTION_CHUNK_DATA_HEADER_SIZE + dataBufferSize + maximum +
                             OSCLTCHK_BUFFER_SLACK;
  // Buffer sizes travel as u32: a section too large for them is refused, not wrapped.
  if (chunkData > UINT32_MAX)
    OSCLTCHK_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "Invalid data buffer size.");
  *pDimensions = {static_cast<uint32_t>(minimum), static_cast<uint32_t>(maximum), static_cast<uint32_t>(chunks),
                  static_cast<uint32_t>(manifest), static_cast<uint32_t>(chunkData)};
  return OSCLT_ERR_SUCCESS;
}

// Checks all arguments before allocating anything, then builds the context and hands it out only
// once it is complete. The byte stream, session options, breaker state and parent log context are
// kept as pointers, so they must outlive the transaction.
ErrorNum osCltChk_StartTransaction(LogContextType* pLogContext, const BufferType* pByteStreamBuffer,
                                   uint8_t chunkingTransactionId, tttd_state* pTttdState, uint32_t maximumChunks,
                                   const StorageModeType* pObjectStorageMode, SessionOptionsType* pSessionOptions,
                                   const ExternalChunkerType* pExternalChunker, uint16_t varFixChunkSize,
                                   ClientChunkingContextType** ppChunkingContext) {
  TimerType timer;
  osCltTim_StartTimer(&timer);
  // Cleared before any check, so a caller that ignores the status finds null and not a stale
  // pointer. That is why the pointer is tested here as well as in the checks below.
  if (ppChunkingContext) *ppChunkingContext = nullptr;
  if (!pLogContext) OSCLTCHK_FAIL(pLogContext, OSCLT_CLTERR_NULL_PARAMETER, "The log context handle is null.");
  if (!pByteStreamBuffer || !pByteStreamBuffer->pBufferLocation)
    OSCLTCHK_FAIL(pLogContext, OSCLT_CLTERR_NULL_PARAMETER, "The given buffer is null.");
  if (pByteStreamBuffer->BufferSize == 0)
    OSCLTCHK_FAIL(pLogContext, OSCLT_CLTERR_NULL_PARAMETER, "The buffer size must be greater than zero.");
  if (!pObjectStorageMode)
    OSCLTCHK_FAIL(pLogContext, OSCLT_CLTERR_NULL_PARAMETER, "The object storage mode pointer is null.");
  if (!pSessionOptions) OSCLTCHK_FAIL(pLogContext, OSCLT_CLTERR_NULL_PARAMETER, "The session options pointer is null.");
  if (!ppChunkingContext)
    OSCLTCHK_FAIL(pLogContext, OSCLT_CLTERR_NULL_PARAMETER, "The chunking context pointer is null.");

  // A record without a function counts as no external chunker, so it is accepted in any mode and
  // together with a VarFix size.
  const bool external = pExternalChunker && pExternalChunker->fCallbackFunction;
  // Both alternative cutters replace the variable-block cutting, so other modes refuse either one.
  // In variable mode each is allowed alone, but not both, as they would compete for the same cut.
  if (pObjectStorageMode->DedupeMode != OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE) {
    if (external)
      OSCLTCHK_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "External chunkers can only be used in variable block mode");
    if (varFixChunkSize != 0)
      OSCLTCHK_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "VarFix chunker can only be used in variable block mode");
  } else if (external && varFixChunkSize != 0) {
    OSCLTCHK_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "VarFix chunker and External chunker are mutually exclusive");
  }
  // A fixed block is one chunk: it must have a length, and chunk lengths are 16-bit.
  if (pObjectStorageMode->DedupeMode == OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE &&
      (pObjectStorageMode->FixedBlockSizeUsed == 0 || pObjectStorageMode->FixedBlockSizeUsed > OSCLTCHK_MAX_CHUNK_SIZE))
    OSCLTCHK_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "Invalid fixed block size : %u.",
                  pObjectStorageMode->FixedBlockSizeUsed);

  // The empty braces zero every member: record count, offsets, counters and the external chunker
  // start at zero without being set below. The nothrow form turns an allocation failure into a
  // status.
  auto* context = new (std::nothrow) ClientChunkingContextType{};
  if (!context)
    OSCLTCHK_FAIL(pLogContext, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.",
                  static_cast<uint32_t>(sizeof(ClientChunkingContextType)));
  // On failure the context is deleted directly, since freeContext would clean a log context that
  // was not successfully copied. No records exist yet.
  if (osCltTbl_CopyTubeLogContext(&context->LogContext, pLogContext) != 0) {
    delete context;
    OSCLTCHK_FAIL(pLogContext, OSCLT_ERR_INTERNAL_ERROR, "Unable to copy log context.");
  }
  osCltTbl_SetTubeLogSessionInfo(&context->LogContext, OSCLT_LOG_MODULE_CHK, "CH");
  // Kept because osCltChk_EndTransaction still has a message to log after the context and its own
  // log are gone.
  context->pParentLogContext = pLogContext;
  LogContextType* log = &context->LogContext;
  OSCLT_LOG_ENTERING(log, OSCLT_LOG_LEVEL_DEBUG);
  OSCLT_LOG_DEBUG(log, "dataBuffer Size (Bytes): %u", pByteStreamBuffer->BufferSize);
  if (pExternalChunker)
    OSCLT_LOG_DEBUG(log, "pExternalChunker: pCallbackContext = %p, fCallbackFunction = %p",
                    pExternalChunker->pCallbackContext, reinterpret_cast<void*>(pExternalChunker->fCallbackFunction));
  OSCLT_LOG_DEBUG(log, "varFixChunkSize: %u", varFixChunkSize);

  // The record array is timed in a slot of its own; its time is also part of the whole start,
  // whose timer is already running.
  TimerType recordsTimer;
  osCltTim_StartTimer(&recordsTimer);
  osCltChkPrv_Count(context, OSCLTCHK_API_START_TRANSACTION_MAN_BUF);
  // Multiplied in 64 bits and held to the 32-bit range. With 32-byte records, 134217728 chunks
  // need 4294967296 bytes, one over the limit, so no allocation is tried and the call fails as out
  // of memory.
  const uint64_t recordBytes = uint64_t{maximumChunks} * sizeof(ChunkManifestRecord);
  context->pChunkManifestRecords =
      recordBytes <= UINT32_MAX && maximumChunks != 0
          ? static_cast<ChunkManifestRecord*>(std::calloc(maximumChunks, sizeof(ChunkManifestRecord)))
          : nullptr;
  // Zero maximum chunks is not an error: the array stays null and the transaction has room for no
  // records.
  if (!context->pChunkManifestRecords && maximumChunks != 0) {
    OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.",
                   static_cast<uint32_t>(recordBytes));
    freeContext(context);
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  osCltChkPrv_AddTimer(context, OSCLTCHK_API_START_TRANSACTION_MAN_BUF, &recordsTimer);

  context->ChunkingTransactionId = chunkingTransactionId;
  // Copies the buffer's description, not the bytes it points to.
  context->ByteStreamBuffer = *pByteStreamBuffer;
  context->MaximumChunks = maximumChunks;
  context->ObjectStorageMode = *pObjectStorageMode;
  context->pSessionOptions = pSessionOptions;
  if (pExternalChunker) context->ExternalChunker = *pExternalChunker;
  context->VarFixChunkSize = varFixChunkSize;
  context->pTttdState = pTttdState;
  // Set after the fields are filled in, so the state moves on from "no operation" only for a
  // usable transaction.
  osCltChkPrv_SetState(context, OSCLTCHK_START_TRANSACTION_OPERATION);
  osCltChkPrv_Count(context, OSCLTCHK_API_START_TRANSACTION);
  osCltChkPrv_AddTimer(context, OSCLTCHK_API_START_TRANSACTION, &timer);
  *ppChunkingContext = context;
  rDbgPrv_LogClientChunkingContextType(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG, context);
  OSCLT_LOG_LEAVING(log, OSCLT_LOG_LEVEL_DEBUG);
  return OSCLT_ERR_SUCCESS;
}

// Once a context is found, each path runs through to freeContext, so the caller must not use it
// afterwards whatever the status says.
ErrorNum osCltChk_EndTransaction(ClientChunkingContextType** ppChunkingContext,
                                 ChunkingAPICallMetrics* pChunkingAPICallMetrics) {
  if (!ppChunkingContext)
    OSCLTCHK_FAIL(nullptr, OSCLT_CLTERR_NULL_PARAMETER, "The given pChunkingContext pointer is null.");
  ClientChunkingContextType* context = *ppChunkingContext;
  OSCLTCHK_CHECK_CONTEXT(context);
  // Fetched now, since the context that holds it is freed before the last log message.
  LogContextType* parent = context->pParentLogContext;
  ErrorNum status = OSCLT_ERR_SUCCESS;
  OSCLT_LOG_ENTERING(&context->LogContext, OSCLT_LOG_LEVEL_DEBUG);
  rDbgPrv_LogClientChunkingContextType(&context->LogContext, __FILE__, __func__, __LINE__,
                                       OSCLT_LOG_LEVEL_EXTENDED_DEBUG, context);
  // Records the error but doesn't return, so that missing metrics can't leak the transaction.
  if (!pChunkingAPICallMetrics) {
    OSCLT_LOG_FAIL(&context->LogContext, OSCLT_CLTERR_NULL_PARAMETER, "The given pChunkingAPICallMetrics is null.");
    status = OSCLT_CLTERR_NULL_PARAMETER;
  } else {
    TimerType timer;
    osCltTim_StartTimer(&timer);
    // Counted before the loop, so that the totals handed over include this call too.
    osCltChkPrv_Count(context, OSCLTCHK_API_END_TRANSACTION);
    osCltChkPrv_AddTimer(context, OSCLTCHK_API_END_TRANSACTION, &timer);
    // Adds to the caller's values, so one metrics struct can collect several transactions. The
    // caller must zero it before the first: a count of 3 plus 2 from this transaction becomes 5.
    for (uint32_t slot = 0; slot < OSCLTCHK_API_SLOTS; ++slot) {
      pChunkingAPICallMetrics->CallCount[slot] += context->APICallMetrics.CallCount[slot];
      pChunkingAPICallMetrics->ElapsedMicroseconds[slot] += context->APICallMetrics.ElapsedMicroseconds[slot];
    }
  }
  freeContext(context);
  *ppChunkingContext = nullptr;
  OSCLT_LOG_LEAVING(parent, OSCLT_LOG_LEVEL_DEBUG);
  return status;
}

// The acquire load pairs with the release made when a chunk is cut, so the records below the
// returned count are complete. While cutting goes on, the count may already be out of date on
// return.
ErrorNum osCltChk_GetChunkManifestRecordCount(ClientChunkingContextType* pChunkingContext,
                                              uint32_t* pReturnedChunkManifestRecordCount) {
  OSCLTCHK_CHECK_CONTEXT(pChunkingContext);
  if (!pReturnedChunkManifestRecordCount)
    OSCLTCHK_FAIL(&pChunkingContext->LogContext, OSCLT_CLTERR_NULL_PARAMETER,
                  "The given pReturnedChunkManifestRecordCount is null.");
  *pReturnedChunkManifestRecordCount = pChunkingContext->ChunkManifestRecordCount.load(std::memory_order_acquire);
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltChk_GetChunkingTransactionId(ClientChunkingContextType* pChunkingContext,
                                           uint8_t* pReturnedChunkingTransactionId) {
  OSCLTCHK_CHECK_CONTEXT(pChunkingContext);
  if (!pReturnedChunkingTransactionId)
    OSCLTCHK_FAIL(&pChunkingContext->LogContext, OSCLT_CLTERR_NULL_PARAMETER,
                  "The given pReturnedChunkingTransactionId is null.");
  *pReturnedChunkingTransactionId = pChunkingContext->ChunkingTransactionId;
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltChk_DumpChunkRecords(ClientChunkingContextType* pChunkingContext) {
  OSCLTCHK_CHECK_CONTEXT(pChunkingContext);
  LogContextType* log = &pChunkingContext->LogContext;
  // Leaves before any hash is turned into text, so the dump costs next to nothing when this level
  // is off. That still counts as success.
  if (!osCltTbl_CheckWillLog(log, OSCLT_LOG_LEVEL_EXTENDED_DEBUG)) return OSCLT_ERR_SUCCESS;
  // Loaded once to fix the range: records added during the dump are left out, and those below the
  // count are whole.
  const uint32_t count = pChunkingContext->ChunkManifestRecordCount.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count; ++i) {
    const ChunkManifestRecord& record = pChunkingContext->pChunkManifestRecords[i];
    OSCLT_LOG(log, OSCLT_LOG_LEVEL_EXTENDED_DEBUG,
              "Chunk = %u, Hash = %s, IsNewChunk = %c Size = (Compressed %u / Uncompressed %u)", i,
              osCltChkPrv_HashText(record.Hash).Text, record.IsNewChunk ? 'y' : 'n', record.CompressedSize,
              record.UncompressedSize);
  }
  return OSCLT_ERR_SUCCESS;
}

// Takes the tighter of two limits. For 1000000 data bytes and a 32768-byte manifest: 1000000 / 700
// + 1 = 1429 by data, (32768 - 10240) / 22 = 1024 by manifest, so the result is 1024.
uint32_t osCltData_GetMaximumSectionChunks(uint32_t dataBufferSize, uint32_t maximumManifestDataSize) {
  // The literals 700, 10240 and 22 equal the minimum chunk size, buffer slack and manifest record
  // size used for dimensioning above; change them together, or the two calculations drift apart.
  const uint64_t byData = dataBufferSize / 700ull + 1;
  // A manifest too small for its reserve holds no chunk.
  const uint64_t byManifest =
      maximumManifestDataSize > 10240 ? (static_cast<uint64_t>(maximumManifestDataSize) - 10240) / 22 : 0;
  return static_cast<uint32_t>(std::min(byData, byManifest));
}
