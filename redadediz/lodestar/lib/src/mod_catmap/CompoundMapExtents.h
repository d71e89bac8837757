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
// Reads and lookups need byte reads on data sessions, which are not built:
// both refuse with -1402 after the frame.
ErrorNum osCltData_CompoundMap_ReadExtentRecords(DataSessionHandle* pDataSessionHandle,
                                                 uint32_t extentRecordArraySize,
                                                 ExtentRecordType* pExtentRecordsArray,
                                                 uint32_t* pNumberExtentRecordsReturned);
ErrorNum osCltData_CompoundMap_LocateExtentRecordForLogicalOffset(DataSessionHandle* pDataSessionHandle,
                                                                  uint64_t logicalOffset, uint64_t logicalObjectSize,
                                                                  uint64_t maxNumExtentEntries,
                                                                  ExtentRecordType* pExtentRecord,
                                                                  uint64_t* pExtentRecordOffset);
