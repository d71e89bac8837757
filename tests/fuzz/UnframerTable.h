// Every record unframer of the Lodestar client behind one signature, with the
// record size each expects by protocol version. The fuzz target picks an
// entry by index and the corpus generator frames a sample for each entry that
// has a framer, so entries are only ever appended: an index names the same
// record in every corpus file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "mod_lib/SessionLog.h"

namespace lodestar_fuzz {

// Protocol versions a session may negotiate.
inline constexpr uint8_t kFirstVersion = 3;
inline constexpr uint8_t kLastVersion = 13;

// Where an unframed record is framed again, and the framer's status (1: not run).
struct Reframe {
  std::span<uint8_t> out;
  int32_t status = 1;
};

struct UnframerEntry {
  const char* name;
  // Unframes into a fresh record of the entry's type (argument list as every
  // unframer). With reframe, a record that unframed is framed again into
  // reframe->out when the entry has a framer.
  int32_t (*unframe)(LogContextType* context, uint8_t protocolVersion, const uint8_t* bufferStart,
                     const uint8_t** cursor, uint32_t recordSize, uint32_t validBytes, Reframe* reframe);
  // The size a caller passes for this record at a version.
  uint32_t (*recordSize)(uint8_t protocolVersion);
  // Frames a sample record with the client's own framer; null for records
  // that only the server writes.
  int32_t (*frameSample)(LogContextType* context, uint8_t protocolVersion, uint32_t bufferSize, uint8_t* bufferStart,
                         uint8_t** cursor, uint32_t recordSize);
  // Framer and unframer share the layout up to this version.
  uint8_t lastSampleVersion;
};

std::span<const UnframerEntry> unframers();

// An input of the unframer target: four header bytes, then the buffer.
//   0  entry index (modulo the number of entries)
//   1  protocol version, kFirstVersion + byte % 11
//   2  signed offset added to the right record size (0: the right size)
//   3  bit 7: loud log context; bits 0-3: bytes of the buffer before the cursor
inline constexpr size_t kRecordInputHeader = 4;
inline constexpr uint8_t kLoudLog = 0x80;

// A valid log context. Quiet: thresholds above every level, nothing is
// formatted. Loud: every line is formatted and written to /dev/null, so the
// check lines quoting wire bytes run too.
LogContextType* fuzzLogContext(bool loud);

}  // namespace lodestar_fuzz
