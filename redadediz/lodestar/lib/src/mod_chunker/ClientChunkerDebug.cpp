/*
 * Writes the state of one chunking transaction to the session log, one line per value: sizes and
 * limits first, then progress, the last operation and the chunk cutting settings. It changes
 * nothing in the transaction, and stops before reading a field when the pointer is null or the log
 * would not take the level.
 */
#include "mod_chunker/ClientChunkerDebug.h"

void rDbgPrv_LogClientChunkingContextType(RDBGPRV_DUMP_ARGS, const ClientChunkingContextType* pChunkingContext) {
  RDBGPRV_DUMP(dump);
  // Comes before the null test because it is also given the message for a null pointer.
  dump.begin(pChunkingContext, "pChunkingContext is passed as NULL in function ", __LINE__);
  // One question to the log before anything more: a refused dump costs nothing else.
  if (!pChunkingContext || !osCltTbl_CheckWillLog(context, level)) return;
  const ClientChunkingContextType& chunking = *pChunkingContext;
  RDBGPRV_LINE(dump, "pChunkingContext RECORD:");
  RDBGPRV_LINE(dump, "ChunkingTransactionId = %u", chunking.ChunkingTransactionId);
  RDBGPRV_LINE(dump, "ByteStreamBuffer size (Bytes) = %u", chunking.ByteStreamBuffer.BufferSize);
  RDBGPRV_LINE(dump, "MaximumChunks = %u", chunking.MaximumChunks);
  // Read with acquire order, like the last operation below, since both are atomics.
  RDBGPRV_LINE(dump, "ChunkManifestRecordCount = %u", chunking.ChunkManifestRecordCount.load(std::memory_order_acquire));
  RDBGPRV_LINE(dump, "UnmatchedChunkCount = %u", chunking.UnmatchedChunkCount);
  RDBGPRV_LINE(dump, "ByteStreamBufferOffset = %u", chunking.ByteStreamBufferOffset);
  RDBGPRV_LINE(dump, "ChunkHashedCount = %u", chunking.ChunkHashedCount);
  RDBGPRV_LINE(dump, "LastPerformedOperation:");
  dump.text(__LINE__,
            osCltChk_ChunkingOperationToString(chunking.LastPerformedOperation.load(std::memory_order_acquire)));
  RDBGPRV_LINE(dump, "ExternalChunker: pCallbackContext = %p, fCallbackFunction = %p",
               chunking.ExternalChunker.pCallbackContext,
               reinterpret_cast<void*>(chunking.ExternalChunker.fCallbackFunction));
  RDBGPRV_LINE(dump, "VarFixChunkSize: %u", chunking.VarFixChunkSize);
}
