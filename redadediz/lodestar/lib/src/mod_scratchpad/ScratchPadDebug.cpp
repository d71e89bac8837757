// The dump of the scratch pad: the context with its partitions and cached
// records. The leading blanks of the context lines indent its levels.
#include "mod_scratchpad/ScratchPad.h"

// Writes the context to the log a line at a time: first the pointers and the two transport
// buffers, then each partition with its cached records nested below it. Pointers are printed as
// addresses only, so neither the credentials nor the record contents are written out here. Both
// lists are followed through pNext until null, so they must end properly and must not change while
// the dump runs.
void rDbgPrv_SP_LogScratchPadContextType(RDBGPRV_DUMP_ARGS, const ScratchPadContextType* pScratchPadContext) {
  RDBGPRV_DUMP(dump);
  // The null test has to come before c is bound below, since that binding dereferences the
  // pointer.
  if (!dump.begin(pScratchPadContext, "pScratchPadContext is passed as NULL in function ", __LINE__)) return;
  // Leaves before the partition list is walked for its count, so a level that is not logged costs
  // no traversal.
  if (!osCltTbl_CheckWillLog(context, level)) return;
  using rdbgprv::trueFalse;
  using rdbgprv::yesNo;
  const ScratchPadContextType& c = *pScratchPadContext;
  uint16_t partitionCount = 0;
  // The count is taken from the list itself: an empty list gives 0 and three linked partitions
  // give 3.
  for (const ScratchPadPartition* p = c.pPartitionList; p != nullptr; p = p->pNext) ++partitionCount;
  RDBGPRV_LINE(dump, "pScratchPadContext RECORD:");
  RDBGPRV_LINE(dump, " pScratchPadContext.pTeamingDataContext = %p", static_cast<const void*>(c.pTeamingDataContext));
  RDBGPRV_LINE(dump, " pScratchPadContext.pClientCredentials = %p", static_cast<const void*>(c.pClientCredentials));
  RDBGPRV_LINE(dump, " pScratchPadContext.TransportBuffer.Offset = %u", c.TransportBuffer.Offset);
  RDBGPRV_LINE(dump, " pScratchPadContext.TransportBuffer.RecordCount = %u", c.TransportBuffer.RecordCount);
  RDBGPRV_LINE(dump, " pScratchPadContext.TransportBuffer.Buffer.BufferSize = %u", c.TransportBuffer.Buffer.BufferSize);
  RDBGPRV_LINE(dump, " pScratchPadContext.TransportBuffer.Buffer.pBufferLocation = %p",
               c.TransportBuffer.Buffer.pBufferLocation);
  RDBGPRV_LINE(dump, " pScratchPadContext.SwingTransportBuffer.Offset = %u", c.SwingTransportBuffer.Offset);
  RDBGPRV_LINE(dump, " pScratchPadContext.SwingTransportBuffer.RecordCount = %u", c.SwingTransportBuffer.RecordCount);
  RDBGPRV_LINE(dump, " pScratchPadContext.SwingTransportBuffer.Buffer.BufferSize = %u",
               c.SwingTransportBuffer.Buffer.BufferSize);
  RDBGPRV_LINE(dump, " pScratchPadContext.SwingTransportBuffer.Buffer.pBufferLocation = %p",
               c.SwingTransportBuffer.Buffer.pBufferLocation);
  RDBGPRV_LINE(dump, " pScratchPadContext.ProcessRecordWriteThreadResult = %d", c.ProcessRecordWriteThread.Result);
  RDBGPRV_LINE(dump, " pScratchPadContext.PartitionCount = %hu", partitionCount);
  RDBGPRV_LINE(dump, " pScratchPadContext.pPartitionList = %p:", static_cast<const void*>(c.pPartitionList));
  // This is the position in the list, not the partition's id, which gets a line of its own.
  int p = 0;
  for (const ScratchPadPartition* partition = c.pPartitionList; partition != nullptr;
       partition = partition->pNext, ++p) {
    RDBGPRV_LINE(dump, "  pScratchPadContext.pPartitionList[%d]:", p);
    RDBGPRV_LINE(dump, "   .PartitionId = %hu", partition->PartitionId);
    RDBGPRV_LINE(dump, "   .LastRecordRetrieved = %s", yesNo(partition->LastRecordRetrieved));
    RDBGPRV_LINE(dump, "   .RecordSize = %u", partition->RecordSize);
    RDBGPRV_LINE(dump, "   .PartitionSize = %lu", partition->PartitionSize);
    RDBGPRV_LINE(dump, "   .pBufferedRecordList = %p", static_cast<const void*>(partition->pBufferedRecordList));
    // The stored count is printed as it stands and is not compared with the list. With a count of
    // 3 the record lines below should end at index 2; any other ending shows that the two
    // disagree.
    RDBGPRV_LINE(dump, "   .BufferedRecordCount = %u", partition->BufferedRecordCount);
    RDBGPRV_LINE(dump, "   .Modified = %s", yesNo(partition->Modified));
    RDBGPRV_LINE(dump, "   .pNext = %p", static_cast<const void*>(partition->pNext));
    // Restarts for each partition, so a record is identified by both indexes: [1] and [0] name the
    // first cached record of the second partition.
    int r = 0;
    for (const ScratchPadBufferedRecord* record = partition->pBufferedRecordList; record != nullptr;
         record = record->pNext, ++r) {
      RDBGPRV_LINE(dump, "    pScratchPadContext.pPartitionList[%d].pBufferedRecordList[%d]:", p, r);
      RDBGPRV_LINE(dump, "     .Header.PartitionId = %hu", record->Header.PartitionId);
      RDBGPRV_LINE(dump, "     .Header.PartitionOffset = %lu", record->Header.PartitionOffset);
      RDBGPRV_LINE(dump, "     .Header.StartOfRecordData = %u", record->Header.StartOfRecordData);
      RDBGPRV_LINE(dump, "     .Header.LogicalSize = %u", record->Header.LogicalSize);
      RDBGPRV_LINE(dump, "     .Data.BufferSize = %u", record->Data.BufferSize);
      RDBGPRV_LINE(dump, "     .Data.pBufferLocation = %p", record->Data.pBufferLocation);
      RDBGPRV_LINE(dump, "     .Modified = %s", trueFalse(record->Modified));
      RDBGPRV_LINE(dump, "     .pNext = %p", static_cast<const void*>(record->pNext));
    }
  }
}
