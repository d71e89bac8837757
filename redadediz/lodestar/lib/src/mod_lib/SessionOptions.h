// Options a caller fills before it opens a Lodestar command or data session.
// A zeroed record asks for every default.
#pragma once

#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/TeamMembers.h"

inline constexpr uint32_t OSCLT_SESSION_TYPE_COMMAND = 1;
inline constexpr uint32_t OSCLT_SESSION_TYPE_DATA = 2;

inline constexpr uint32_t OSCLT_DEFAULT_THREAD_COUNT = 8;
inline constexpr uint32_t OSCLT_MIN_THREAD_COUNT = 1;
inline constexpr uint32_t OSCLT_MAX_THREAD_COUNT = 16;
inline constexpr uint8_t OSCLT_MIN_PROTOCOL_VERSION = 4;
inline constexpr uint8_t OSCLT_MAX_PROTOCOL_VERSION = 12;
inline constexpr uint32_t OSCLT_DEFAULT_TEAM_MEMBER_UTC_SPREAD_SECONDS = 5;
inline constexpr uint32_t OSCLT_SESSION_OPTIONS_HOOK_WORDS = 15;
// Bit 0 of Hooks[0]: accept a MaxProtocolVersion outside the supported range.
inline constexpr uint64_t OSCLT_HOOK_BYPASS_MAX_PROTOCOL_VERSION = 1;

struct SessionOptionsType {
  bool BodyPayloadCompressionDisabled;
  uint32_t ThreadCount;                      // 0: 8; else 1 to 16
  uint32_t SocketConnectRetries;             // TCP_SYNCNT; 0 keeps the system's
  uint32_t SocketPollTimeoutMilliseconds;    // 0 waits without limit
  uint32_t SocketSndRcvTimeoutMilliseconds;  // 0 keeps the system's
  uint8_t MinProtocolVersion;                // 0: 4; else 4 to 12
  uint8_t MaxProtocolVersion;                // 0: 12; else 4 to 12, not below the minimum
  uint8_t MaskOutSignals;                    // block signals during every public operation
  uint32_t TeamMemberUTCSpreadThresholdSeconds;  // 0: 5
  TeamMembersType TeamMembers;
  bool AllowDegradedOperation;
  bool AllowReadHoles;  // data sessions only
  bool PayloadChecksumsDisabled;
  uint64_t ImplicitFlushFrequency;  // 0: the server's default
  PathnameType HashFilePathname;    // empty for none
  bool StubbedOutWrites;            // test switch: writes send nothing
  uint64_t Hooks[OSCLT_SESSION_OPTIONS_HOOK_WORDS];
};

// Checks the caller's options, copies them into the session's copy and fills
// the defaults there; the caller's record is never changed. sessionType is
// OSCLT_SESSION_TYPE_COMMAND or OSCLT_SESSION_TYPE_DATA. A null context logs
// nothing. On failure the copy may be partly filled and is to be discarded.
ErrorNum osCltVal_ValidateSessionOptions(LogContextType* context, const SessionOptionsType* pSessionOptions,
                                         SessionOptionsType* pSessionCopy, uint32_t sessionType);
