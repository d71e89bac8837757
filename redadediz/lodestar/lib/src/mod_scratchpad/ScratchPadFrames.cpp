// Scratch-pad record frames: a 40-byte big-endian header and the record's
// valid bytes, LZO1X-1 compressed in variable-block partitions when that is
// shorter. The writer fills the transport buffer on the record-processing
// thread; the reader checks every frame the server sends before using it.
#include <cstdlib>
#include <cstring>

#include "mod_lib/Lzo.h"
#include "mod_lib/Timers.h"
#include "mod_scratchpad/ScratchPad.h"
#include "mod_teaming/ClientTeamingModuleData.h"
#include "mod_transport/FrameHeader.h"

namespace {

// Big-endian fields into a bounded area; a field that does not fit stops
// the writer.
class FrameWriter {
 public:
  // The writer borrows the memory at this address and never frees it; room is the number of bytes
  // that may still be written.
  FrameWriter(uint8_t* at, uint32_t room) : at_(at), room_(room) {}
  template <typename T>
  bool put(T value) {
    if (room_ < sizeof(T)) return false;
    // The highest byte goes first: for the 16-bit value 0x0102 the shifts are 8 and then 0, which
    // stores 01 and then 02.
    for (size_t i = 0; i < sizeof(T); ++i) at_[i] = static_cast<uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
    advance(sizeof(T));
    return true;
  }
  // Copies all of the bytes or none of them. A size of zero succeeds without touching the source
  // pointer.
  bool bytes(const void* source, uint32_t size) {
    if (room_ < size) return false;
    if (size != 0) std::memcpy(at_, source, size);
    advance(size);
    return true;
  }

 private:
  // Address and room move together. Callers have already compared n with room_, so the unsigned
  // subtraction cannot wrap.
  void advance(uint32_t n) {
    at_ += n;
    room_ -= n;
  }
  uint8_t* at_;
  uint32_t room_;
};

// The counterpart of FrameWriter over received bytes. A read that does not fit returns false and
// leaves both the position and the caller's variable as they were.
class FrameReader {
 public:
  FrameReader(const uint8_t* at, size_t room) : at_(at), room_(room) {}
  template <typename T>
  bool get(T& value) {
    if (room_ < sizeof(T)) return false;
    T v = 0;
    // Each step moves the earlier bytes up by eight bits: 01 and then 02 give 0x01 and then
    // 0x0102.
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | at_[i]);
    value = v;
    at_ += sizeof(T);
    room_ -= sizeof(T);
    return true;
  }
  bool bytes(void* destination, size_t size) {
    if (room_ < size) return false;
    std::memcpy(destination, at_, size);
    at_ += size;
    room_ -= size;
    return true;
  }
  // Once the header has been read, this is the number of received bytes left for the record's
  // data.
  size_t room() const { return room_; }

 private:
  const uint8_t* at_;
  size_t room_;
};

// The compression buffer's size for n valid bytes: LZO's worst case with room to spare.
uint32_t compressionBufferSize(uint32_t n) { return n + 64 * ((n + 1023) / 1024) + 10240; }

// Logs and hands back the same code, so a caller can report and return in one expression. The
// message goes through "%s", so a percent sign in it is not taken as a format.
ErrorNum failWith(LogContextType* log, ErrorNum code, const char* message) {
  OSCLT_LOG_FAIL(log, code, "%s", message);
  return code;
}

}  // namespace

// Accepts null, and also a record whose data buffer was never allocated. The data goes first
// because its pointer lives inside the record. The record is not unlinked from any list, so that
// must be done beforehand.
void osCltSPPrv_FreeRecord(ScratchPadBufferedRecord* pRecord) {
  if (pRecord == nullptr) return;
  std::free(pRecord->Data.pBufferLocation);
  std::free(pRecord);
}

// Appends one frame to the transport buffer: it picks raw or compressed bytes, flushes if the
// frame would not fit, then writes header and data. The sizes and the compression algorithm are
// stored in the record's own header, so the record is changed by framing. StartOfRecordData plus
// LogicalSize must lie within the record's buffer.
ErrorNum osCltSPPrv_FrameRecord(ScratchPadContextType* pScratchPadContext, ScratchPadPartition* pPartition,
                                ScratchPadBufferedRecord* pRecord) {
  ScratchPadContextType& c = *pScratchPadContext;
  LogContextType* log = &c.LogContext;
  ScratchPadRecordHeader& h = pRecord->Header;
  const uint8_t* valid = static_cast<const uint8_t*>(pRecord->Data.pBufferLocation) + h.StartOfRecordData;
  const uint8_t* data = valid;
  uint32_t dataSize = h.LogicalSize;
  if (osCltSP_IsVariableBlockPartition(pPartition->PartitionId)) {
    // Sized for the largest variable-block record, which every one fits.
    const uint32_t capacity = compressionBufferSize(OSCLTSP_VARIABLE_BLOCK_RECORD_SIZE);
    // The measured time also covers the first call's initialisation and allocation, and it is
    // recorded even when compression fails.
    TimerType timer{};
    osCltTim_StartTimer(&timer);
    ErrorNum status = OSCLT_ERR_SUCCESS;
    // A null buffer also means that the compressor is not yet set up. If the allocation fails the
    // pointer stays null, so the next call tries both steps again.
    if (c.pCompressionBuffer == nullptr) {
      // The compressor is initialised once, with the buffer.
      status = osCltLzo_InitCompressor(log);
      if (status == OSCLT_ERR_SUCCESS) {
        c.pCompressionBuffer = static_cast<uint8_t*>(std::malloc(capacity));
        if (c.pCompressionBuffer == nullptr) {
          OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes", capacity);
          return OSCLT_CLTERR_MALLOC_FAILURE;
        }
      }
    }
    uint8_t* packed = c.pCompressionBuffer;
    // Passed in as the room available and read back as the compressed length.
    uint32_t packedSize = capacity;
    if (status == OSCLT_ERR_SUCCESS) status = osCltLzo_Compress(log, valid, h.LogicalSize, packed, &packedSize);
    osCltTim_StopTimer(&timer);
    osCltSPPrv_AddStatistic(c.ScratchPadStatistics.RecordCompressionTime, osCltTim_GetElapsedTimeInMicroseconds(&timer));
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, status, "Failed to compress ScratchPad record");
      return status;
    }
    // Compression must save at least one byte: with 1000 valid bytes, a result of 999 is sent
    // compressed and a result of 1000 is sent raw.
    if (packedSize < h.LogicalSize) {
      h.CompressionAlgorithm = OSCLTSP_COMPRESSION_LZO1X_1;
      h.PhysicalSize = packedSize;
      data = packed;
      dataSize = packedSize;
    } else {
      // Sent raw, whatever an earlier frame of the record was: the header
      // must describe the bytes that follow it.
      h.CompressionAlgorithm = OSCLTSP_COMPRESSION_NONE;
      h.PhysicalSize = h.LogicalSize;
    }
  } else {
    // In a fixed-block partition PhysicalSize states the full record size although only
    // LogicalSize bytes follow the header. The reader expects exactly this pairing.
    h.CompressionAlgorithm = OSCLTSP_COMPRESSION_NONE;
    h.PhysicalSize = pPartition->RecordSize;
  }
  ErrorNum status = OSCLT_ERR_SUCCESS;
  // The 64-bit sum keeps a large dataSize from wrapping. With the 40-byte header, 100 data bytes
  // fit when 140 are left and cause a flush when 139 are left. The subtraction relies on Offset
  // never exceeding the usable size.
  if (OSCLTSP_FRAME_HEADER_SIZE + uint64_t{dataSize} > OSCLTSP_TRANSPORT_BUFFER_USABLE - c.TransportBuffer.Offset) {
    status = osCltSPPrv_FlushTransportBuffer(&c);
    if (status != OSCLT_ERR_SUCCESS) OSCLT_LOG_FAIL(log, status, "Failed to flush ScratchPad transport buffer");
  }
  if (status == OSCLT_ERR_SUCCESS) {
    ScratchPadTransportBuffer& t = c.TransportBuffer;
    // Location and offset are read after the flush, so whatever it did to the buffer is taken into
    // account.
    uint8_t* at = static_cast<uint8_t*>(t.Buffer.pBufferLocation) + t.Offset;
    FrameWriter w(at, OSCLTSP_TRANSPORT_BUFFER_USABLE - t.Offset);
    // The order of these calls is the wire layout and must match the reads in
    // osCltSPPrv_UnframeRecord. The chain stops at the first field that does not fit.
    const bool header = w.put(h.PartitionId) && w.put(h.PartitionOffset) && w.put(h.StartOfRecordData) &&
                        w.put(h.LogicalSize) && w.put(h.PhysicalSize) && w.put(h.CompressionAlgorithm) &&
                        w.put(h.EncryptionAlgorithm) && w.bytes(h.Reserved, sizeof h.Reserved);
    if (header) {
      h.EncryptionAlgorithm = 0;
      std::memset(h.Reserved, 0, sizeof h.Reserved);
    }
    if (!header || !w.bytes(data, dataSize)) {
      status = failWith(log, OSCLT_TRN_ERR_BUFFER_TOO_SMALL, "No room left in the ScratchPad transport buffer");
    } else {
      OSCLT_LOG_DEBUG(log, "Framed partition %hu record %lu/%u+%u", h.PartitionId, h.PartitionOffset,
                      h.StartOfRecordData, h.LogicalSize);
      // Count and offset move only once the whole frame is in place, so a frame cut short is not
      // counted and its bytes lie beyond Offset. A frame with 100 data bytes advances Offset by
      // 140.
      t.RecordCount += 1;
      t.Offset += OSCLTSP_FRAME_HEADER_SIZE + dataSize;
    }
  }
  return status;
}

// Reads one frame at *ppReadPosition and moves that position past it only on success, so repeated
// calls walk the buffer. With allocate set, a new record is made and passes to the caller, who
// frees it; otherwise *ppRecord must already hold a record whose buffer has room for the
// partition's record size.
ErrorNum osCltSPPrv_UnframeRecord(ScratchPadContextType* pScratchPadContext, const uint8_t* pBufferStart,
                                  const uint8_t** ppReadPosition, uint32_t bufferSize, uint8_t allocate,
                                  ScratchPadBufferedRecord** ppRecord) {
  ScratchPadContextType& c = *pScratchPadContext;
  LogContextType* log = &c.LogContext;
  const uint8_t* position = *ppReadPosition;
  // Landing exactly on the end is the normal finish: success with a null record. This also
  // overwrites a pointer the caller passed in for reuse, so the caller needs its own copy of it.
  if (position == pBufferStart + bufferSize) {
    OSCLT_LOG_DEBUG(log, "No more records to unframe");
    *ppRecord = nullptr;
    return OSCLT_ERR_SUCCESS;
  }
  OSCLT_LOG_DEBUG(log, "Unframing record: buffer=%p, unframe pointer=%p, size=%u",
                  static_cast<const void*>(pBufferStart), static_cast<const void*>(position), bufferSize);
  ScratchPadBufferedRecord* record = *ppRecord;
  if (allocate) {
    // Zeroed memory leaves the data pointer null, which lets the failure path free the record
    // before its buffer exists.
    record = static_cast<ScratchPadBufferedRecord*>(std::calloc(1, sizeof(ScratchPadBufferedRecord)));
    if (record == nullptr) {
      OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %lu bytes",
                     static_cast<unsigned long>(sizeof(ScratchPadBufferedRecord)));
      return OSCLT_CLTERR_MALLOC_FAILURE;
    }
  }
  // A failure releases a record this call made.
  auto fail = [&](ErrorNum status) {
    if (allocate) osCltSPPrv_FreeRecord(record);
    return status;
  };
  // Must precede the reader's construction: a position past the end would give a negative
  // difference, which turns into a huge size_t.
  if (position < pBufferStart || position > pBufferStart + bufferSize)
    return fail(failWith(log, OSCLT_TRN_ERR_FRAME_LAYOUT, "Unframe position outside the buffer"));
  FrameReader r(position, static_cast<size_t>(pBufferStart + bufferSize - position));
  // Parsed into a local copy, so a rejected frame leaves the header of a reused record untouched.
  ScratchPadRecordHeader h{};
  if (!(r.get(h.PartitionId) && r.get(h.PartitionOffset) && r.get(h.StartOfRecordData) && r.get(h.LogicalSize) &&
        r.get(h.PhysicalSize) && r.get(h.CompressionAlgorithm) && r.get(h.EncryptionAlgorithm) &&
        r.bytes(h.Reserved, sizeof h.Reserved)))
    return fail(failWith(log, OSCLT_TRN_ERR_FRAME_LAYOUT, "ScratchPad record header runs past the received bytes"));
  OSCLT_LOG_DEBUG(log, "Unframed record %lu/%u+%u from partition %hu, compression %hhu, encryption %hhu",
                  h.PartitionOffset, h.StartOfRecordData, h.LogicalSize, h.PartitionId, h.CompressionAlgorithm,
                  h.EncryptionAlgorithm);
  if (h.StartOfRecordData > 0) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                   "Consistency check: record read from server with non-zero StartOfRecordData: %u",
                   h.StartOfRecordData);
    return fail(OSCLT_ERR_INTERNAL_ERROR);
  }
  // Checked before the id from the frame is used to look up a partition.
  if (!osCltSP_IsValidPartitionId(h.PartitionId)) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Consistency check: record read from partition %hu out of range",
                   h.PartitionId);
    return fail(OSCLT_ERR_INTERNAL_ERROR);
  }
  ScratchPadPartition* partition = nullptr;
  ErrorNum status = osCltSPPrv_BufferGetPartition(&c, h.PartitionId, 1, &partition);
  if (status != OSCLT_ERR_SUCCESS) return fail(status);
  const uint32_t recordSize = partition->RecordSize;
  // Zero is refused because the offset check below divides by this size. The upper limit keeps the
  // unpacked record within a buffer of recordSize bytes.
  if (recordSize == 0 || h.LogicalSize > recordSize) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                   "Consistency check: read record logical size > partition record size (%u > %u)", h.LogicalSize,
                   recordSize);
    return fail(OSCLT_ERR_INTERNAL_ERROR);
  }
  // Records start on whole multiples of the record size: with a size of 4096, offset 8192 passes
  // and 8193 is refused.
  if (h.PartitionOffset % recordSize != 0) {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                   "Consistency check: record offset %lu is not a multiple of the record size %u", h.PartitionOffset,
                   recordSize);
    return fail(OSCLT_ERR_INTERNAL_ERROR);
  }
  uint32_t dataSize = 0;
  if (osCltSP_IsVariableBlockPartition(h.PartitionId)) {
    if (h.PhysicalSize > h.LogicalSize) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                     "Consistency check: read record physical size > read record logical size (%u > %u) for "
                     "variable block partition %hu",
                     h.PhysicalSize, h.LogicalSize, h.PartitionId);
      return fail(OSCLT_ERR_INTERNAL_ERROR);
    }
    dataSize = h.PhysicalSize;
  } else {
    if (h.PhysicalSize != recordSize) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                     "Consistency check: read record physical size != partition record size (%u != %u) for fixed "
                     "block partition %hu",
                     h.PhysicalSize, recordSize, h.PartitionId);
      return fail(OSCLT_ERR_INTERNAL_ERROR);
    }
    // Only the valid bytes travel, so the next frame starts after LogicalSize bytes, not after the
    // full PhysicalSize.
    dataSize = h.LogicalSize;
  }
  // The data must lie within the received bytes as the header must.
  if (dataSize > r.room())
    return fail(failWith(log, OSCLT_TRN_ERR_FRAME_LAYOUT, "ScratchPad record data runs past the received bytes"));
  if (allocate) {
    // Sized for a full record even when fewer bytes arrived. The bytes past LogicalSize are not
    // set here, so LogicalSize decides what may be read.
    record->Data.pBufferLocation = std::malloc(recordSize);
    if (record->Data.pBufferLocation == nullptr) {
      OSCLT_LOG_FAIL(log, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %u bytes", recordSize);
      return fail(OSCLT_CLTERR_MALLOC_FAILURE);
    }
  }
  if (h.EncryptionAlgorithm != 0)
    return fail(failWith(log, OSCLT_ERR_OPERATION_NOT_SUPPORTED, "This client does not support client-side encryption"));
  const uint8_t* frameData = position + OSCLTSP_FRAME_HEADER_SIZE;
  auto* destination = static_cast<uint8_t*>(record->Data.pBufferLocation);
  if (h.CompressionAlgorithm == OSCLTSP_COMPRESSION_NONE) {
    std::memcpy(destination, frameData, h.LogicalSize);
  } else if (h.CompressionAlgorithm == OSCLTSP_COMPRESSION_LZO1X_1) {
    // Goes in as the destination's capacity and comes back as the number of bytes produced.
    uint32_t unpacked = recordSize;
    // Frames can be read before this client has compressed anything, so the reader does not depend
    // on the writer's initialisation.
    status = osCltLzo_InitCompressor(log);
    if (status == OSCLT_ERR_SUCCESS) status = osCltLzo_Decompress(log, frameData, dataSize, destination, &unpacked);
    if (status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(log, status, "Failed to decompress ScratchPad record");
      return fail(status);
    }
    if (unpacked != h.LogicalSize) {
      OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR,
                     "Consistency check: Decompressed size (%u) != uncompressed size in header (%u)", unpacked,
                     h.LogicalSize);
      return fail(OSCLT_ERR_INTERNAL_ERROR);
    }
  } else {
    OSCLT_LOG_FAIL(log, OSCLT_ERR_INTERNAL_ERROR, "Unknown compression algorithm %hhu", h.CompressionAlgorithm);
    return fail(OSCLT_ERR_INTERNAL_ERROR);
  }
  // Copied only after every check has passed. PhysicalSize and CompressionAlgorithm still describe
  // the received frame, while the data buffer now holds plain bytes.
  record->Header = h;
  // This is the buffer's capacity; the number of valid bytes is Header.LogicalSize.
  record->Data.BufferSize = recordSize;
  *ppReadPosition = frameData + dataSize;
  *ppRecord = record;
  return OSCLT_ERR_SUCCESS;
}

// Sends the read through the teaming layer, times it and updates the statistics.
// OSCLT_ERR_PARTIAL_DATA means that the request itself succeeded, so the record count and buffer
// were filled as for success, and callers must not treat it like other errors.
ErrorNum osCltSPPrv_ScratchPadRead(ScratchPadContextType* pScratchPadContext, const KeyType* pObjectKey,
                                   uint32_t count, const PartitionOffsetType* pList, BufferType* pRecords,
                                   uint32_t* pReturned) {
  ScratchPadContextType& c = *pScratchPadContext;
  LogContextType* log = &c.LogContext;
  OSCLT_LOG_DEBUG(log, "[IN] partitionOffsetArraySize = %u, pPartitionOffsetArray:", count);
  rDbgPrv_SP_LogPartitionOffsetTypes(log, __FILE__, __func__, __LINE__, OSCLT_LOG_LEVEL_DEBUG, count, pList);
  OSCLT_LOG_DEBUG(log, "[IN] pRecordsBuffer = {BufferSize = %u, pBufferLocation = %p}", pRecords->BufferSize,
                  pRecords->pBufferLocation);
  bool partial = false;
  TimerType timer{};
  osCltTim_StartTimer(&timer);
  ErrorNum status = osCltTeamData_ScratchPadRead(c.pTeamingDataContext, c.pClientCredentials, pObjectKey, count,
                                                 pList, pRecords, pReturned, &partial);
  osCltTim_StopTimer(&timer);
  // Failed requests add to the time as well, whereas records and bytes are counted only on
  // success.
  c.ScratchPadStatistics.TotalReadRequestTime += osCltTim_GetElapsedTimeInMicroseconds(&timer);
  if (status == OSCLT_ERR_SUCCESS) {
    c.ScratchPadStatistics.RecordsRead += *pReturned;
    c.ScratchPadStatistics.BytesRead += pRecords->BufferSize;
    // Set after the counters, so a partial result is still included in them.
    if (partial) status = OSCLT_ERR_PARTIAL_DATA;
    OSCLT_LOG_DEBUG(log, "[OUT] *pNumRecordsReturned = %u", *pReturned);
  } else {
    OSCLT_LOG_GOTO(log, status);
  }
  return status;
}
