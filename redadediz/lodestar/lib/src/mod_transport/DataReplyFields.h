// Reply fields the data operations share: reserved bytes and the data size a
// reply announces for its payload. Internal to the data transport.
#pragma once

#include "mod_lib/ClientDebug.h"
#include "mod_transport/DataExchange.h"
#include "mod_transport/FrameHeader.h"

namespace oscltrndata {

// A reserved reply byte must be 0 (-9402).
inline ErrorNum readReservedByte(osclttrn::RecordReader& r) {
  uint8_t reserved = 0;
  if (ErrorNum s = r.u8(reserved)) return s;
  if (reserved != 0)
    return r.fail(-9402, osclttrn::SourceLine::current(), "CHECK_RESERVED number=%u", unsigned{reserved});
  return OSCLT_ERR_SUCCESS;
}

// The u32 data size of a reply: callers trust it as the count of valid bytes
// in their buffer, so it must be what arrived (-9216 otherwise).
inline ErrorNum readDataSize(osclttrn::RecordReader& r, LogContextType* log, uint32_t payloadSize, uint32_t& size) {
  if (ErrorNum s = r.u32(size)) return s;
  if (size != payloadSize) {
    OSCLT_LOG_ERROR(log, "CHECK_PAYLOAD_DATA_SIZE dataSize=%u, payloadSize=%u", size, payloadSize);
    size = 0;
    return OSCLT_TRN_ERR_FRAME_LAYOUT;
  }
  return OSCLT_ERR_SUCCESS;
}

// A buffer that is to receive a payload needs a location for its capacity
// (-1000 otherwise, nothing sent).
inline bool receiveBufferUsable(DataExchange& x, const BufferType& buffer, uint32_t line) {
  if (buffer.BufferSize == 0 || buffer.pBufferLocation) return true;
  x.fail(OSCLT_ERR_INTERNAL_ERROR, line);
  return false;
}

}  // namespace oscltrndata
