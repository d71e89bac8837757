// The public write-in-place operations of a data session: loading the
// object's (or an open parent's) extents, inserting an extent at the object's
// end, and the copy-job operations that carry extents into a copy. Each has
// an osCltWIP_ name and its osCltData_ twin.
#pragma once

#include <cstdint>

#include "mod_data/DataSession.h"
#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_transport/CopyJobRecords.h"
#include "mod_wip/WIPContext.h"

// While idle: loads the extents and enters WIP mode when the object has them;
// *pObjectSize is the object's logical size.
ErrorNum osCltWIP_CheckWIPManifest(DataSessionHandle* pDataSessionHandle, uint64_t* pObjectSize);
ErrorNum osCltData_CheckWIPManifest(DataSessionHandle* pDataSessionHandle, uint64_t* pObjectSize);
ErrorNum osCltWIP_CheckParentWIPManifest(DataSessionHandle* pDataSessionHandle, KeyType* pParentObjectKey,
                                         uint64_t* pObjectSize);
ErrorNum osCltData_CheckParentWIPManifest(DataSessionHandle* pDataSessionHandle, KeyType* pParentObjectKey,
                                          uint64_t* pObjectSize);
// At the write position, which must be the object's end: zeros over the
// extent in the object and the WIP data partition, a manifest record, and the
// position back at the extent's start for the caller's live bytes.
ErrorNum osCltWIP_InsertWIPExtent(DataSessionHandle* pDataSessionHandle, ObjectExtent* pWIPExtent);
ErrorNum osCltData_InsertWIPExtent(DataSessionHandle* pDataSessionHandle, ObjectExtent* pWIPExtent);

ErrorNum osCltWIP_Copy_CheckWIPManifest(DataSessionHandle* pDataSessionHandle, uint8_t isCopyDestination,
                                        uint64_t* pObjectSize);
ErrorNum osCltData_Copy_CheckWIPManifest(DataSessionHandle* pDataSessionHandle, uint8_t isCopyDestination,
                                         uint64_t* pObjectSize);
// *pLast is only ever set; the caller clears it.
ErrorNum osCltWIP_Copy_LocateLogicalOffsetInWIPExtentCache(DataSessionHandle* pDataSessionHandle,
                                                           uint64_t logicalOffset, WIPExtentRecordType* pExtentRecord,
                                                           uint8_t* pFound, uint8_t* pLast);
ErrorNum osCltData_Copy_LocateLogicalOffsetInWIPExtentCache(DataSessionHandle* pDataSessionHandle,
                                                            uint64_t logicalOffset,
                                                            WIPExtentRecordType* pExtentRecord, uint8_t* pFound,
                                                            uint8_t* pLast);
ErrorNum osCltWIP_Copy_ReadFromWIPFile(DataSessionHandle* pDataSessionHandle, WIPExtentRecordType* pExtentRecord,
                                       uint64_t fileOffset, BufferType* pRequestedData);
ErrorNum osCltData_Copy_ReadFromWIPFile(DataSessionHandle* pDataSessionHandle, WIPExtentRecordType* pExtentRecord,
                                        uint64_t fileOffset, BufferType* pRequestedData);
ErrorNum osCltWIP_Copy_WriteToWIPFile(DataSessionHandle* pDataSessionHandle, WIPExtentRecordType* pExtentRecord,
                                      uint64_t fileOffset, BufferType* pBuffers, uint8_t bufferCount);
ErrorNum osCltData_Copy_WriteToWIPFile(DataSessionHandle* pDataSessionHandle, WIPExtentRecordType* pExtentRecord,
                                       uint64_t fileOffset, BufferType* pBuffers, uint8_t bufferCount);
ErrorNum osCltWIP_Copy_InsertWIPExtent(DataSessionHandle* pDataSessionHandle, uint64_t baseOffset,
                                       ObjectExtent* pWIPExtent);
ErrorNum osCltData_Copy_InsertWIPExtent(DataSessionHandle* pDataSessionHandle, uint64_t baseOffset,
                                        ObjectExtent* pWIPExtent);
ErrorNum osCltWIP_Copy_Flush(DataSessionHandle* pDataSessionHandle);
ErrorNum osCltData_Copy_Flush(DataSessionHandle* pDataSessionHandle);
