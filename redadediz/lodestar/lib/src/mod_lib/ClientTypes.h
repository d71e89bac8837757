// Basic in-memory types shared by every module of the Lodestar client.
// Plain records: callers zero-fill them and pass them by address.
#pragma once

#include <cstddef>
#include <cstdint>

// Capacities of the counted fixed strings (the field includes the terminating 0).
inline constexpr uint32_t OSCLT_STRING_CAPACITY = 256;
inline constexpr uint32_t OSCLT_TAGLIST_CAPACITY = 512;
inline constexpr uint32_t OSCLT_PATHNAME_CAPACITY = 4096;
inline constexpr uint32_t OSCLT_SESSION_LOG_ID_CAPACITY = 32;

// A counted fixed string: the characters before the first 0 number exactly
// StringSize, and every byte after them is 0.
struct StringType {
  uint32_t StringSize;
  char String[OSCLT_STRING_CAPACITY];
};

struct KeyType {
  uint32_t StringSize;
  char String[OSCLT_STRING_CAPACITY];
};

struct AddressType {
  uint32_t StringSize;
  char String[OSCLT_STRING_CAPACITY];
};

struct TagListType {
  uint32_t StringSize;
  char String[OSCLT_TAGLIST_CAPACITY];
};

struct PathnameType {
  uint32_t StringSize;
  char String[OSCLT_PATHNAME_CAPACITY];
};

struct SessionLogIdType {
  uint32_t StringSize;
  char String[OSCLT_SESSION_LOG_ID_CAPACITY];
};

struct AddressPortType {
  AddressType Address;
  uint16_t PortNumber;
};

// Date and time fields; 7 bytes on the wire.
struct DateType {
  uint8_t Seconds;
  uint8_t Minutes;
  uint8_t Hours;
  uint8_t Day;
  uint8_t Month;
  uint16_t Year;
};

struct CredentialsType {
  StringType VendorString;
  StringType ProductVersionString;
  StringType IdentifierString;
  StringType PasswordString;
};

// A u32 length and a pointer to that many bytes (object meta, transport and
// caller buffers).
struct BufferType {
  uint32_t BufferSize;
  void* pBufferLocation;
};

// 16 raw bytes identifying a teamed store, object, data job or change.
inline constexpr size_t OSCMN_UUID_SIZE = 16;
struct TeamingUUIDType {
  uint8_t UUID[OSCMN_UUID_SIZE];
};

// One bit per team member, bit i for member index i.
using TeamMemberBitMask = uint64_t;
inline constexpr uint32_t OSCLT_MAXIMUM_TEAM_MEMBERS = 64;
// Member index meaning "no member".
inline constexpr uint8_t OSCLT_NO_TEAM_MEMBER_INDEX = 255;

// Log modules: the index of each module's threshold in SessionLogLevelType.
inline constexpr uint32_t OSCLT_LOG_MODULE_CMD = 0;
inline constexpr uint32_t OSCLT_LOG_MODULE_DATA = 1;
inline constexpr uint32_t OSCLT_LOG_MODULE_PLN = 2;
inline constexpr uint32_t OSCLT_LOG_MODULE_CHK = 3;
inline constexpr uint32_t OSCLT_LOG_MODULE_STAT = 4;
inline constexpr uint32_t OSCLT_LOG_MODULE_BID = 5;
inline constexpr uint32_t OSCLT_LOG_MODULE_TMC = 6;
inline constexpr uint32_t OSCLT_LOG_MODULE_TMD = 7;
inline constexpr uint32_t OSCLT_LOG_MODULE_TXC = 8;
inline constexpr uint32_t OSCLT_LOG_MODULE_TXD = 9;
inline constexpr uint32_t OSCLT_LOG_MODULE_CMAPC = 10;
inline constexpr uint32_t OSCLT_LOG_MODULE_LOFC = 11;
inline constexpr uint32_t OSCLT_LOG_MODULE_WIP = 12;
inline constexpr uint32_t OSCLT_LOG_MODULE_SP = 13;
inline constexpr uint32_t OSCLT_LOG_MODULE_CBT = 14;
inline constexpr uint32_t OSCLT_LOG_MODULE_COUNT = 15;

// Log levels: a line of level L is written when L >= its module's threshold.
inline constexpr uint32_t OSCLT_LOG_LEVEL_EXTENDED_DEBUG = 0;
inline constexpr uint32_t OSCLT_LOG_LEVEL_DEBUG = 1;
inline constexpr uint32_t OSCLT_LOG_LEVEL_TRACE = 2;
inline constexpr uint32_t OSCLT_LOG_LEVEL_INFO = 3;
inline constexpr uint32_t OSCLT_LOG_LEVEL_QUIET = 4;
inline constexpr uint32_t OSCLT_LOG_LEVEL_ERROR = 5;

// Per-module thresholds, indexed by log module; entry 15 is unused and 0.
inline constexpr uint32_t OSCLT_SESSION_LOG_LEVEL_ENTRIES = 16;
struct SessionLogLevelType {
  uint32_t LogLevel[OSCLT_SESSION_LOG_LEVEL_ENTRIES];
};

// The session log settings a caller hands to a session open.
struct SessionLogDescriptorType {
  SessionLogIdType SessionLogId;
  SessionLogLevelType SessionLogLevel;
  PathnameType LogFile;
  uint64_t MaxLogFileSize;
  uint16_t MaxLogRotations;
};

static_assert(sizeof(StringType) == 260 && offsetof(StringType, String) == 4);
static_assert(sizeof(KeyType) == 260 && sizeof(AddressType) == 260);
static_assert(sizeof(TagListType) == 516);
static_assert(sizeof(PathnameType) == 4100);
static_assert(sizeof(SessionLogIdType) == 36);
static_assert(offsetof(AddressPortType, PortNumber) == 260 && sizeof(AddressPortType) == 264);
static_assert(offsetof(DateType, Year) == 6 && sizeof(DateType) == 8);
static_assert(sizeof(CredentialsType) == 4 * 260);
static_assert(offsetof(CredentialsType, PasswordString) == 780);
static_assert(sizeof(TeamingUUIDType) == 16);
static_assert(sizeof(SessionLogLevelType) == 64);
static_assert(offsetof(SessionLogDescriptorType, SessionLogLevel) == 36);
static_assert(offsetof(SessionLogDescriptorType, LogFile) == 100);
static_assert(offsetof(SessionLogDescriptorType, MaxLogFileSize) == 4200);
static_assert(offsetof(SessionLogDescriptorType, MaxLogRotations) == 4208);
