// The extent records of a compound map's catalog object: 36 big-endian bytes
// each, written and read through a data session on the catalog object. Each
// call takes the address of the caller's data session handle first and
// returns 0 or an ErrorNum.
#pragma once

#include <cstdint>

#include "mod_catmap/CatMap.h"
#include "mod_data/DataSession.h"

inline constexpr uint32_t OSCLTCMPRV_EXTENT_RECORD_SIZE = 36;

// The stored form of one record, and back.
void osCltCompoundMapPrv_EncodeExtentRecord(const ExtentRecordType& record, uint8_t* out);
ExtentRecordType osCltCompoundMapPrv_DecodeExtentRecord(const uint8_t* in);

// Writes the records at the session's write position (seek to write first).
ErrorNum osCltData_CompoundMap_WriteExtentRecords(DataSessionHandle* pDataSessionHandle,
                                                  uint32_t extentRecordArraySize,
                                                  const ExtentRecordType* pExtentRecordsArray);
// Reads up to extentRecordArraySize records at the session's read position
// (seek to read first): 0, or -3207 when the data ended first, or -3208 with
// no records at the end of the data.
ErrorNum osCltData_CompoundMap_ReadExtentRecords(DataSessionHandle* pDataSessionHandle,
                                                 uint32_t extentRecordArraySize,
                                                 ExtentRecordType* pExtentRecordsArray,
                                                 uint32_t* pNumberExtentRecordsReturned);
// The record that covers logicalOffset in a table of maxNumExtentEntries
// records, and its byte offset in the catalog object. The session must be in
// high-bandwidth byte reads (one seek to read before the first lookup); the
// lookup seeks with that seek's buffer size and keeps the last block read
// (up to 1820 records) in the session's catalog-map context. -30001 when no
// record covers the offset.
ErrorNum osCltData_CompoundMap_LocateExtentRecordForLogicalOffset(DataSessionHandle* pDataSessionHandle,
                                                                  uint64_t logicalOffset, uint64_t logicalObjectSize,
                                                                  uint64_t maxNumExtentEntries,
                                                                  ExtentRecordType* pExtentRecord,
                                                                  uint64_t* pExtentRecordOffset);
// Searches the cached block only: -30001 when the offset lies outside it,
// -1000 when it lies in a gap inside it.
ErrorNum osCltDataPrv_CompoundMap_LocateLogicalOffsetInExtentRecordCache(CatMapContextType* pCatMapContext,
                                                                         uint64_t logicalOffset,
                                                                         ExtentRecordType* pExtentRecord,
                                                                         uint64_t* pExtentRecordOffset);
