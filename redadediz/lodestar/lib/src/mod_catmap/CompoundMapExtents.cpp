#include "mod_catmap/CompoundMapExtents.h"

#include <cstdlib>
#include <memory>

#include "mod_catmap/CatMapCallFrame.h"
#include "mod_data/DataWriteBytes.h"

namespace {

using namespace osclt_catmap;

constexpr MapSessionKind kDataSession = {2,
                                         "Invalid parameter : Data session handle is NULL.",
                                         "Invalid parameter : Data session Opaque handle is NULL.",
                                         "Invalid data session handle. Data session type (magic number) mismatch.",
                                         "Invalid data session context.",
                                         osCltDataPrv_GetCatMapContext,
                                         OSCLT_LOG_LEVEL_DEBUG};

template <typename Body>
ErrorNum runDataMapCall(DataSessionHandle* pDataSessionHandle, const char* function, Body&& body) {
  MapCall call(function);
  const ErrorNum entered = call.enter(pDataSessionHandle, kDataSession);
  if (entered != 0) return entered;
  return call.leave(body(call));
}

void putU64(uint8_t* out, uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<uint8_t>(value);
}
uint64_t getU64(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
  return value;
}

// Transport codes a write reports as an internal error.
constexpr ErrorNum kTransportSendFailed = -9215;
constexpr ErrorNum kTransportReceiveFailed = -9217;

}  // namespace

void osCltCompoundMapPrv_EncodeExtentRecord(const ExtentRecordType& record, uint8_t* out) {
  putU64(out, record.LogicalOffset);
  putU64(out + 8, record.ExtentSize);
  putU64(out + 16, record.ExtentStored);
  const uint32_t id = record.DataObjectID;
  out[24] = static_cast<uint8_t>(id >> 24);
  out[25] = static_cast<uint8_t>(id >> 16);
  out[26] = static_cast<uint8_t>(id >> 8);
  out[27] = static_cast<uint8_t>(id);
  putU64(out + 28, record.DataObjectOffset);
}

ExtentRecordType osCltCompoundMapPrv_DecodeExtentRecord(const uint8_t* in) {
  ExtentRecordType record{};
  record.LogicalOffset = getU64(in);
  record.ExtentSize = getU64(in + 8);
  record.ExtentStored = getU64(in + 16);
  record.DataObjectID = (uint32_t{in[24]} << 24) | (uint32_t{in[25]} << 16) | (uint32_t{in[26]} << 8) | in[27];
  record.DataObjectOffset = getU64(in + 28);
  return record;
}

ErrorNum osCltData_CompoundMap_WriteExtentRecords(DataSessionHandle* pDataSessionHandle,
                                                  uint32_t extentRecordArraySize,
                                                  const ExtentRecordType* pExtentRecordsArray) {
  return runDataMapCall(pDataSessionHandle, __func__, [&](MapCall& call) -> ErrorNum {
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "extentRecordArraySize : %u.", extentRecordArraySize);
    if (extentRecordArraySize == 0)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : extentRecordArraySize is zero.");
    if (pExtentRecordsArray == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pExtentRecordsArray is NULL.");
    // The byte count in 64 bits: one buffer must hold it.
    const uint64_t bytes = uint64_t{extentRecordArraySize} * OSCLTCMPRV_EXTENT_RECORD_SIZE;
    if (bytes > UINT32_MAX)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER,
                      "Invalid parameter : extentRecordArraySize too big. Records : %u, Bytes : %lu.",
                      extentRecordArraySize, bytes);
    if (call.willLog(OSCLT_LOG_LEVEL_DEBUG)) {
      for (uint32_t i = 0; i < extentRecordArraySize; ++i)
        rDbgPrv_CatMap_LogExtentRecordType(call.log(), __FILE__, call.function(), __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                                           &pExtentRecordsArray[i]);
    }
    std::unique_ptr<uint8_t, decltype(&std::free)> stored(static_cast<uint8_t*>(std::malloc(bytes)), &std::free);
    if (!stored)
      return MAP_FAIL(call, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.",
                      static_cast<unsigned>(bytes));
    for (uint32_t i = 0; i < extentRecordArraySize; ++i)
      osCltCompoundMapPrv_EncodeExtentRecord(pExtentRecordsArray[i],
                                             stored.get() + uint64_t{i} * OSCLTCMPRV_EXTENT_RECORD_SIZE);
    BufferType buffer{static_cast<uint32_t>(bytes), stored.get()};
    const ErrorNum written = osCltData_WriteBytes(pDataSessionHandle, &buffer);
    if (written != 0) {
      const ErrorNum code =
          written == kTransportSendFailed || written == kTransportReceiveFailed ? OSCLT_ERR_INTERNAL_ERROR : written;
      return MAP_FAIL(call, code, "Unable to write extent records. Error : %d.", written);
    }
    return 0;
  });
}

ErrorNum osCltData_CompoundMap_ReadExtentRecords(DataSessionHandle* pDataSessionHandle,
                                                 uint32_t /*extentRecordArraySize*/,
                                                 ExtentRecordType* /*pExtentRecordsArray*/,
                                                 uint32_t* /*pNumberExtentRecordsReturned*/) {
  return runDataMapCall(pDataSessionHandle, __func__, [&](MapCall& call) -> ErrorNum {
    return MAP_FAIL(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED,
                    "Reading extent records needs byte reads, which data sessions do not run yet.");
  });
}

ErrorNum osCltData_CompoundMap_LocateExtentRecordForLogicalOffset(DataSessionHandle* pDataSessionHandle,
                                                                  uint64_t /*logicalOffset*/,
                                                                  uint64_t /*logicalObjectSize*/,
                                                                  uint64_t /*maxNumExtentEntries*/,
                                                                  ExtentRecordType* /*pExtentRecord*/,
                                                                  uint64_t* /*pExtentRecordOffset*/) {
  return runDataMapCall(pDataSessionHandle, __func__, [&](MapCall& call) -> ErrorNum {
    return MAP_FAIL(call, OSCLT_ERR_OPERATION_NOT_SUPPORTED,
                    "Extent record lookups need byte reads, which data sessions do not run yet.");
  });
}
