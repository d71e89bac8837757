/*
 * Writes, reads and searches a table of fixed-size extent records stored as the bytes of a catalog
 * object, through a data session. Public calls enter through runDataMapCall, which checks the
 * handle and supplies the session's map context. Writing encodes the records into one buffer and
 * sends it; reading fetches a buffer, checks its length and decodes it. A lookup tries the block
 * of decoded records kept in the map context, then seeks and reads further blocks until one covers
 * the offset. It needs the session in high bandwidth read mode and the table sorted by logical
 * offset, without gaps.
 */
#include "mod_catmap/CompoundMapExtents.h"

#include <endian.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mod_catmap/CatMapCallFrame.h"
#include "mod_data/DataReadBytes.h"
#include "mod_data/DataStateMachine.h"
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

// Runs body between enter and leave. If enter refuses the handle, its code goes straight back and
// neither body nor leave runs. Whatever body returns, failures included, passes through leave, so
// a body may return from any point.
template <typename Body>
ErrorNum runDataMapCall(DataSessionHandle* pDataSessionHandle, const char* function, Body&& body) {
  MapCall call(function);
  const ErrorNum entered = call.enter(pDataSessionHandle, kDataSession);
  if (entered != 0) return entered;
  return call.leave(body(call));
}

// Stores the most significant byte first, whatever the host's byte order: for 0x0102, out[6]
// becomes 1, out[7] becomes 2 and the bytes before them 0.
void putU64(uint8_t* out, uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<uint8_t>(value);
}
// Whole-word loads: a lookup decodes a full cache block per probe.
uint64_t getU64(const uint8_t* in) {
  uint64_t value;
  // The copy avoids an unaligned load: the last field of a record starts at byte 28, which is not
  // a multiple of 8.
  std::memcpy(&value, in, sizeof value);
  return be64toh(value);
}
uint32_t getU32(const uint8_t* in) {
  uint32_t value;
  std::memcpy(&value, in, sizeof value);
  return be32toh(value);
}

// Transport codes a write reports as an internal error.
constexpr ErrorNum kTransportSendFailed = -9215;
constexpr ErrorNum kTransportReceiveFailed = -9217;

// The stride between stored records. The encoder and decoder below use bytes 0 to 35, so this has
// to stay in step with their layout.
constexpr uint32_t kRecordSize = OSCLTCMPRV_EXTENT_RECORD_SIZE;
// The largest table a lookup takes: every record's byte offset fits a signed
// 64-bit index computation.
constexpr uint64_t kMaxTableRecords = INT64_MAX / kRecordSize;

using Stored = std::unique_ptr<uint8_t, decltype(&std::free)>;

// The stored bytes of count records, in 64 bits: 32 bits wrap above
// 119304647 records. A count whose bytes do not fit one BufferType is
// refused before anything is allocated or sent.
ErrorNum recordBytes(const MapCall& call, uint32_t count, uint32_t* pBytes) {
  // One operand is widened before the multiplication, so the product cannot wrap. With 36-byte
  // records, 119304647 of them take 4294967292 bytes and fit; one more takes 4294967328 and is
  // refused.
  const uint64_t bytes = uint64_t{count} * kRecordSize;
  if (bytes > UINT32_MAX)
    return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER,
                    "Invalid parameter : extentRecordArraySize too big. Records : %u, Bytes : %lu.", count, bytes);
  *pBytes = static_cast<uint32_t>(bytes);
  return 0;
}

// On success the buffer belongs to stored, which frees it on every return path of the caller.
ErrorNum allocate(const MapCall& call, uint32_t bytes, Stored& stored) {
  stored.reset(static_cast<uint8_t*>(std::malloc(bytes)));
  if (!stored) return MAP_FAIL(call, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes of memory.", bytes);
  return 0;
}

// The level is tested once up front, so a large array costs nothing here when debug logging is
// off.
void logRecords(const MapCall& call, uint32_t line, const ExtentRecordType* records, uint32_t count) {
  if (!call.willLog(OSCLT_LOG_LEVEL_DEBUG)) return;
  for (uint32_t i = 0; i < count; ++i)
    rDbgPrv_CatMap_LogExtentRecordType(call.log(), __FILE__, call.function(), line, OSCLT_LOG_LEVEL_DEBUG,
                                       &records[i]);
}

// The end of a record's range, held at UINT64_MAX where the sum would wrap.
uint64_t endOf(const ExtentRecordType& record) {
  const uint64_t end = record.LogicalOffset + record.ExtentSize;
  return end < record.LogicalOffset ? UINT64_MAX : end;
}
bool covers(const ExtentRecordType& record, uint64_t offset) {
  // Comparing the distance from the start avoids the sum of offset and size, which could wrap. The
  // first test must come first, or the unsigned subtraction would wrap. A record at 100 of size 50
  // covers 149 but not 150, and a record of size 0 covers nothing.
  return offset >= record.LogicalOffset && offset - record.LogicalOffset < record.ExtentSize;
}

// The statuses after which the returned byte count can be used. Two of them are not 0, so callers
// test with this and not against 0.
bool readEnded(ErrorNum status) {
  return status == 0 || status == OSCLT_ERR_PARTIAL_DATA || status == OSCLT_ERR_PAST_EXTENT;
}

// Reads up to capacity records at the read position into records, which
// are written only once the byte count has been checked. A read at the end
// of the data (-3208) gives no records.
ErrorNum readRecords(const MapCall& call, DataSessionHandle* pDataSessionHandle, uint32_t capacity,
                     ExtentRecordType* records, uint32_t* pCount) {
  uint32_t bytes = 0;
  if (const ErrorNum refused = recordBytes(call, capacity, &bytes); refused != 0) return refused;
  Stored stored(nullptr, &std::free);
  if (const ErrorNum failed = allocate(call, bytes, stored); failed != 0) return failed;
  // The size goes in as the capacity and comes back as the number of bytes delivered.
  BufferType buffer{bytes, stored.get()};
  const ErrorNum status = osCltData_ReadBytes(pDataSessionHandle, &buffer);
  if (!readEnded(status)) return MAP_FAIL(call, status, "Unable to read extent records. Error : %d.", status);
  // -3208 leaves the buffer's size as asked: nothing was delivered.
  const uint32_t got = status == OSCLT_ERR_PAST_EXTENT ? 0 : buffer.BufferSize;
  // Checked before any decoding: 72 bytes give two records, while 70 would cut the second one
  // short. A count above the capacity would run past both the buffer and the caller's array.
  if (got % kRecordSize != 0 || got > bytes)
    return MAP_FAIL(call, OSCLT_ERR_INTERNAL_ERROR,
                    "Read partial extent records: returned buffer size = %u, extent record size = %lu", got,
                    static_cast<unsigned long>(kRecordSize));
  const uint32_t count = got / kRecordSize;
  for (uint32_t i = 0; i < count; ++i)
    records[i] = osCltCompoundMapPrv_DecodeExtentRecord(stored.get() + uint64_t{i} * kRecordSize);
  *pCount = count;
  call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "pNumberExtentRecordsReturned : %u.", count);
  logRecords(call, __LINE__, records, count);
  // The read's own status goes back with the records, so a non-zero return can come with a valid
  // count. On the failure paths above, neither records nor *pCount has been touched.
  return status;
}

}  // namespace

// Lays the fields out at bytes 0, 8, 16, 24 and 28, big-endian and without padding, so the stored
// form does not depend on how the compiler arranges the struct. The caller provides 36 writable
// bytes at out.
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

// The inverse of the encoder; a change to one layout needs the same change in the other. Values
// are taken as stored, with no check of ranges or order.
ExtentRecordType osCltCompoundMapPrv_DecodeExtentRecord(const uint8_t* in) {
  ExtentRecordType record{};
  record.LogicalOffset = getU64(in);
  record.ExtentSize = getU64(in + 8);
  record.ExtentStored = getU64(in + 16);
  record.DataObjectID = getU32(in + 24);
  record.DataObjectOffset = getU64(in + 28);
  return record;
}

ErrorNum osCltData_CompoundMap_WriteExtentRecords(DataSessionHandle* pDataSessionHandle,
                                                  uint32_t extentRecordArraySize,
                                                  const ExtentRecordType* pExtentRecordsArray) {
  return runDataMapCall(pDataSessionHandle, __func__, [&](MapCall& call) -> ErrorNum {
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "extentRecordArraySize : %u.", extentRecordArraySize);
    // Zero is refused here because malloc may return null for zero bytes, which allocate would
    // report as an allocation failure.
    if (extentRecordArraySize == 0)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : extentRecordArraySize is zero.");
    if (pExtentRecordsArray == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pExtentRecordsArray is NULL.");
    uint32_t bytes = 0;
    if (const ErrorNum refused = recordBytes(call, extentRecordArraySize, &bytes); refused != 0) return refused;
    // Logged after the size check, so a refused count does not walk the caller's array.
    logRecords(call, __LINE__, pExtentRecordsArray, extentRecordArraySize);
    Stored stored(nullptr, &std::free);
    if (const ErrorNum failed = allocate(call, bytes, stored); failed != 0) return failed;
    for (uint32_t i = 0; i < extentRecordArraySize; ++i)
      osCltCompoundMapPrv_EncodeExtentRecord(pExtentRecordsArray[i], stored.get() + uint64_t{i} * kRecordSize);
    BufferType buffer{bytes, stored.get()};
    const ErrorNum written = osCltData_WriteBytes(pDataSessionHandle, &buffer);
    if (written != 0) {
      // The two transport codes are replaced in the returned value, while the message below still
      // carries the original one.
      const ErrorNum code =
          written == kTransportSendFailed || written == kTransportReceiveFailed ? OSCLT_ERR_INTERNAL_ERROR : written;
      return MAP_FAIL(call, code, "Unable to write extent records. Error : %d.", written);
    }
    return 0;
  });
}

// Reads on from the session's current read position, so repeated calls walk through the table. The
// array must have room for extentRecordArraySize records; the count returned may be smaller, and
// is 0 at the end of the data.
ErrorNum osCltData_CompoundMap_ReadExtentRecords(DataSessionHandle* pDataSessionHandle,
                                                 uint32_t extentRecordArraySize,
                                                 ExtentRecordType* pExtentRecordsArray,
                                                 uint32_t* pNumberExtentRecordsReturned) {
  return runDataMapCall(pDataSessionHandle, __func__, [&](MapCall& call) -> ErrorNum {
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "extentRecordArraySize : %u.", extentRecordArraySize);
    if (extentRecordArraySize == 0)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : extentRecordArraySize is zero.");
    if (pExtentRecordsArray == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pExtentRecordsArray is NULL.");
    if (pNumberExtentRecordsReturned == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pNumberExtentRecordsReturned is NULL.");
    return readRecords(call, pDataSessionHandle, extentRecordArraySize, pExtentRecordsArray,
                       pNumberExtentRecordsReturned);
  });
}

// Binary search in the cached block. A hit fills both outputs and remembers the slot for the next
// lookup; a miss leaves them untouched and logs nothing, since the caller then goes on to other
// blocks. The pointers are not checked here.
ErrorNum osCltDataPrv_CompoundMap_LocateLogicalOffsetInExtentRecordCache(CatMapContextType* pCatMapContext,
                                                                         uint64_t logicalOffset,
                                                                         ExtentRecordType* pExtentRecord,
                                                                         uint64_t* pExtentRecordOffset) {
  CatMapContextType& m = *pCatMapContext;
  const uint32_t count = m.NumberExtentRecordCached;
  if (count == 0) return OSCLT_ERR_COMPOUNDMAP_LOGICAL_OFFSET_NOT_FOUND;
  const ExtentRecordType* cache = m.pExtentRecordCache;
  const uint64_t first = cache[0].LogicalOffset;
  const uint64_t end = endOf(cache[count - 1]);
  // Settles a miss from the block's two ends, so the loop below runs just for offsets that a block
  // without gaps must cover.
  if (logicalOffset < first || logicalOffset >= end) return OSCLT_ERR_COMPOUNDMAP_LOGICAL_OFFSET_NOT_FOUND;
  // The bounds are signed because hi can drop to -1 when mid is 0, which has to end the loop.
  int64_t lo = 0;
  int64_t hi = int64_t{count} - 1;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const ExtentRecordType& record = cache[mid];
    if (covers(record, logicalOffset)) {
      m.CurrentExtentRecordCacheIndex = static_cast<uint32_t>(mid);
      *pExtentRecord = record;
      *pExtentRecordOffset = (m.StartExtentRecordIndex + static_cast<uint64_t>(mid)) * kRecordSize;
      return 0;
    }
    // A record that starts at or before the offset without covering it lies to the left of the
    // target, so the search moves right.
    if (record.LogicalOffset <= logicalOffset)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  // Reached when the offset lies between the block's ends but no probed record covers it, as with
  // a gap or unsorted records. This is reported as an error and not as a miss, so the caller stops
  // probing.
  OSCLT_LOG_FAIL(&m.LogContext, OSCLT_ERR_INTERNAL_ERROR,
                 "Unexpected error. Couldn't found logical offset : %lu, in the range <%lu, %lu>.", logicalOffset,
                 first, end);
  return OSCLT_ERR_INTERNAL_ERROR;
}

// Finds the record covering a logical offset and that record's byte position in the table. A cache
// hit leaves the session's read position alone, whereas probing moves it, so sequential reads
// cannot rely on their position after a lookup.
ErrorNum osCltData_CompoundMap_LocateExtentRecordForLogicalOffset(DataSessionHandle* pDataSessionHandle,
                                                                  uint64_t logicalOffset, uint64_t logicalObjectSize,
                                                                  uint64_t maxNumExtentEntries,
                                                                  ExtentRecordType* pExtentRecord,
                                                                  uint64_t* pExtentRecordOffset) {
  return runDataMapCall(pDataSessionHandle, __func__, [&](MapCall& call) -> ErrorNum {
    const uint64_t x = logicalOffset;
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "logicalOffset : %lu.", x);
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "logicalObjectSize : %lu.", logicalObjectSize);
    call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "maxNumExtentEntries : %lu.", maxNumExtentEntries);
    // A logicalObjectSize of 0 skips this check and makes the first probe start at record 0.
    if (logicalObjectSize != 0 && x >= logicalObjectSize)
      return MAP_FAIL(call, OSCLT_ERR_PAST_EXTENT,
                      "Invalid parameter : logicalOffset : %lu bigger than logicalObjectSize : %lu.", x,
                      logicalObjectSize);
    if (maxNumExtentEntries == 0)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : maxNumExtentEntries is zero.");
    if (pExtentRecord == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pExtentRecord is NULL.");
    if (pExtentRecordOffset == nullptr)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : pExtentRecordOffset is NULL.");
    if (maxNumExtentEntries > kMaxTableRecords)
      return MAP_FAIL(call, OSCLT_CLTERR_NULL_PARAMETER, "Invalid parameter : maxNumExtentEntries too big : %lu.",
                      maxNumExtentEntries);
    if (osCltDataPrv_GetCurrentState(call.sessionContext()) != toU32(DataSessionState::HighBWRead))
      return MAP_FAIL(call, OSCLT_ERR_NOT_IN_READ_MODE, "Not in high bandwidth read mode");

    CatMapContextType& m = call.catMap();
    // The cache search logged its own message.
    const auto passOn = [&](ErrorNum code) {
      osCltTbl_LogReturnStatus(call.log(), __FILE__, call.function(), __LINE__, code);
      return code;
    };
    const auto found = [&]() -> ErrorNum {
      if (call.willLog(OSCLT_LOG_LEVEL_DEBUG)) {
        rDbgPrv_CatMap_LogExtentRecordType(call.log(), __FILE__, call.function(), __LINE__, OSCLT_LOG_LEVEL_DEBUG,
                                           pExtentRecord);
        call.at(OSCLT_LOG_LEVEL_DEBUG, __LINE__, "Catalog object offset : %lu.", *pExtentRecordOffset);
      }
      return 0;
    };
    const auto searchCache = [&]() {
      return osCltDataPrv_CompoundMap_LocateLogicalOffsetInExtentRecordCache(&m, x, pExtentRecord,
                                                                             pExtentRecordOffset);
    };
    if (m.NumberExtentRecordCached > 0) {
      const uint32_t slot = m.CurrentExtentRecordCacheIndex;
      // Tries the slot of the last hit first, which suits repeated lookups in one extent. The slot
      // may date from an earlier, longer block, hence the bound check before the cache is indexed.
      if (slot < m.NumberExtentRecordCached && covers(m.pExtentRecordCache[slot], x)) {
        *pExtentRecord = m.pExtentRecordCache[slot];
        *pExtentRecordOffset = (m.StartExtentRecordIndex + slot) * kRecordSize;
        return found();
      }
      const ErrorNum cached = searchCache();
      if (cached == 0) return found();
      // A plain miss falls through to probing; any other code ends the lookup.
      if (cached != OSCLT_ERR_COMPOUNDMAP_LOGICAL_OFFSET_NOT_FOUND) return passOn(cached);
    }

    // Probe blocks of the table: the first where the offset's share of the
    // logical size points, then halves of what is left.
    const uint32_t bufferSize = static_cast<uint32_t>(osCltDataPrv_GetRequestedReadBufferSize(call.sessionContext()));
    int64_t lo = 0;
    int64_t hi = static_cast<int64_t>(maxNumExtentEntries) - 1;
    // With x 500, a logical size of 1000 and 101 entries, hi is 100 and the first probe is record
    // 50. The guess is exact for evenly sized extents; otherwise the halving corrects it.
    int64_t p = logicalObjectSize == 0
                    ? 0
                    : static_cast<int64_t>(static_cast<double>(x) / static_cast<double>(logicalObjectSize) *
                                           static_cast<double>(hi));
    // Rounding in double can carry a large guess past hi, so it is forced back into the window.
    p = std::clamp<int64_t>(p, lo, hi);
    bool leftReading = false;  // a probe past the data's end left the session Idle
    for (;;) {
      uint32_t count = 0;
      const ErrorNum sought = osCltData_SeekToReadBytes(pDataSessionHandle, uint64_t(p) * kRecordSize, false,
                                                        bufferSize);
      if (sought == OSCLT_ERR_PAST_EXTENT) {
        // The table ends before this probe: the same as a probe that reads no records.
        leftReading = true;
      } else if (sought != 0) {
        return MAP_FAIL(call, sought, "Unable to seek to extent record %ld. Error : %d.", static_cast<long>(p),
                        sought);
      } else {
        leftReading = false;
        const ErrorNum read =
            readRecords(call, pDataSessionHandle, OSCLT_CATMAP_EXTENT_CACHE_RECORDS, m.pExtentRecordCache, &count);
        // readRecords has already logged this failure. The cached records, count and start index
        // still describe the previous block, because none of them has changed yet.
        if (!readEnded(read)) return read;
        // Count and start index must be set together, before the search, which derives the byte
        // position from them. An empty read stores 0, so the search reports a miss.
        m.NumberExtentRecordCached = count;
        m.StartExtentRecordIndex = uint64_t(p);
        const ErrorNum cached = searchCache();
        if (cached == 0) return found();
        if (cached != OSCLT_ERR_COMPOUNDMAP_LOGICAL_OFFSET_NOT_FOUND) return passOn(cached);
      }
      // After a miss, a block that starts at or before x must also end at or before it, so the
      // target is further on. The test of count comes first because with no records read, the
      // cache holds nothing from this probe.
      if (count > 0 && m.pExtentRecordCache[0].LogicalOffset <= x) {
        // Skips the whole block just read. With lo 0 and hi 99, a probe at 49 that returns 10
        // records ending before x makes lo 59, and the next probe is 79.
        lo = p + count;  // behind the block
        if (lo > hi) break;
      } else {
        // Drops this probe and everything after it. This also copes with a maxNumExtentEntries
        // larger than the real table, since probes past the end pull hi down. Either branch
        // shrinks the window, so the loop ends.
        hi = p - 1;  // before the block, or past the table's real end
        if (hi < lo) break;
      }
      p = lo + (hi - lo) / 2;
    }
    if (leftReading) {
      // Leave the session reading, as the caller set it up, for the next lookup.
      const ErrorNum sought = osCltData_SeekToReadBytes(pDataSessionHandle, 0, false, bufferSize);
      // If this seek fails, its code is returned in place of the not-found result, as the session
      // is then not ready for another lookup.
      if (sought != 0)
        return MAP_FAIL(call, sought, "Unable to seek back to the catalog object's start. Error : %d.", sought);
    }
    return MAP_FAIL(call, OSCLT_ERR_COMPOUNDMAP_LOGICAL_OFFSET_NOT_FOUND,
                    "Couldn't locate logical offset : %lu, in the catalog object.", x);
  });
}
