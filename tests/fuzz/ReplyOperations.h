// The Lodestar client's operations whose replies the reply fuzz target feeds,
// each behind one signature, and the session it runs on: a command or data
// transport context on one end of a socket pair. Entries are only ever
// appended: an index names the same operation in every corpus file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mod_transport/CmdTransport.h"
#include "mod_transport/DataTransport.h"

namespace lodestar_fuzz {

// The state a reply finds its session in before the operation runs.
struct ReplySession {
  ClientTransportCmdContextType* Command = nullptr;  // set for a command operation
  ClientTransportDataContextType* Data = nullptr;    // set for a data operation
  const CredentialsSecureModeType* Credentials = nullptr;
  // 1 to 7: picks the size of the caller's arrays and buffers.
  uint8_t Room = 1;
};

struct ReplyOperation {
  const char* name;
  bool data;             // data session (else command session)
  uint8_t opcode;        // of the reply
  uint8_t firstVersion;  // the lowest version the operation is sent at
  uint8_t payId;         // of the reply (the section operations echo theirs)
  int32_t state;         // of the session before the operation
  // Runs the operation; its status.
  ErrorNum (*run)(const ReplySession& session);
};

std::span<const ReplyOperation> replyOperations();

// An input of the reply target: five header bytes, then the reply.
//   0    operation index (modulo the number of operations)
//   1    protocol version, the operation's first + byte % versions left
//   2    bit 7: loud log context; bit 0: body and payload compressed (from
//        version 5); bit 1: payload checksums off; bits 2-4: room (0 is 1);
//        bit 5: the rest is packed (see unpackReply)
//   3-4  payload size (big-endian, at most the bytes left), taken from the end
//   then the reply's body from frame byte 34 (protocol status, fields), then
//   the payload.
inline constexpr size_t kReplyInputHeader = 5;
inline constexpr uint8_t kReplyCompressed = 0x01;
inline constexpr uint8_t kReplyChecksumsOff = 0x02;
inline constexpr uint8_t kReplyPacked = 0x20;

// Packed rest of an input: a zero byte followed by a count n stands for
// n + 1 zero bytes, any other byte for itself. The fixed-size records of a
// late version's replies are mostly zeros: packed, the largest fits the
// fuzzer's input cap. Unpacking stops at limit bytes.
std::vector<uint8_t> packReply(std::span<const uint8_t> plain);
std::vector<uint8_t> unpackReply(std::span<const uint8_t> packed, size_t limit);

// The first version a reply may claim for the operation, and the version an
// input's byte 1 picks.
uint8_t replyVersion(const ReplyOperation& operation, uint8_t choice);

}  // namespace lodestar_fuzz
