// The common form of every record and context dump of the session log: the
// level test, the entry and NULL lines, field lines located at the dump
// itself, value texts and list walks. Modules that dump their own contexts
// build them from these pieces.
#pragma once

#include <cstdint>
#include <cstring>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/SessionLog.h"

// The argument list every dump starts with; the caller's file is taken for
// uniformity and handed on to nested dumps, the caller's function and line
// appear in the entry line.
#define RDBGPRV_DUMP_ARGS \
  LogContextType *context, const char *callerFile, const char *callerFunction, uint32_t callerLine, uint32_t level

// Writes count bytes as upper-case hexadecimal, two characters a byte, then a
// NUL; text must hold 2 * count + 1 characters. Writes nothing when either
// pointer is null.
void rDbgPrv_GenerateString(char* text, const void* bytes, uint32_t count);

// The dump level test: a valid context whose module level, taken one up in
// 32-bit arithmetic, is reached by level taken one up (so 0xFFFFFFFF orders
// below 0 on either side).
bool rDbgPrv_WillDump(const LogContextType* context, uint32_t level);

namespace rdbgprv {

// Every dump logs its lines at its own location, under this file name.
inline constexpr const char* kDumpSourceFile = "ClientDebug.cpp";

// One dump in progress: its caller, its level and its own name.
struct Dump {
  LogContextType* context;
  const char* callerFile;
  const char* callerFunction;
  uint32_t callerLine;
  uint32_t level;
  const char* name;  // the dump's own function name

  bool admitted() const { return rDbgPrv_WillDump(context, level); }

  // The entry line (when admitted) and, for a null record, the NULL line at
  // level 1. True when the record's lines are to be written: the record is
  // there and the level admitted. A refused dump costs this one test (two
  // for a null record).
  bool begin(const void* record, const char* nullLine, uint32_t sourceLine) const;

  // A field line at the dump's level, under the dump level test.
  void line(uint32_t sourceLine, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  // A line whose whole text is given, written unchanged.
  void text(uint32_t sourceLine, const char* text) const { line(sourceLine, "%s", text); }
  // A line at an explicit level (the NULL line, the newline of a UUID row).
  void lineAt(uint32_t lineLevel, uint32_t sourceLine, const char* format, ...) const
      __attribute__((format(printf, 4, 5)));
};

// Texts of one-byte booleans.
inline const char* yesNo(uint8_t value) { return value ? "Yes" : "No"; }
inline const char* yesNoLower(uint8_t value) { return value ? "yes" : "no"; }
inline const char* trueFalse(uint8_t value) { return value ? "true" : "false"; }

// Hexadecimal text of a fixed number of bytes, for one line.
template <uint32_t Bytes>
struct HexText {
  char text[2 * Bytes + 1];
};

// A key's characters up to its NUL, never past its field, NUL-terminated
// for "%s".
struct KeyText {
  char text[OSCLT_STRING_CAPACITY + 1];
};
inline KeyText keyText(const KeyType& key) {
  KeyText out;
  const size_t length = strnlen(key.String, sizeof key.String);
  std::memcpy(out.text, key.String, length);
  out.text[length] = '\0';
  return out;
}

inline HexText<OSCMN_UUID_SIZE> uuidText(const TeamingUUIDType& uuid) {
  HexText<OSCMN_UUID_SIZE> out;
  rDbgPrv_GenerateString(out.text, uuid.UUID, OSCMN_UUID_SIZE);
  return out;
}

// A list of records dumped element by element: the entry line, the NULL line
// for a null array, then, when the module logs at this level and the count is
// positive, the element dump of each element with the same caller and level.
template <typename Record, typename Count>
void dumpList(const Dump& dump, const Record* records, Count count, const char* nullLine, uint32_t sourceLine,
              void (*element)(RDBGPRV_DUMP_ARGS, const Record*)) {
  if (!dump.begin(records, nullLine, sourceLine)) return;
  if (!(count > 0) || !osCltTbl_CheckWillLog(dump.context, dump.level)) return;
  for (Count index = 0; index < count; ++index) {
    element(dump.context, dump.callerFile, dump.callerFunction, dump.callerLine, dump.level, &records[index]);
  }
}

}  // namespace rdbgprv

// Opens a dump inside a function taking RDBGPRV_DUMP_ARGS.
#define RDBGPRV_DUMP(variable) \
  const rdbgprv::Dump variable { context, callerFile, callerFunction, callerLine, level, __func__ }
// The arguments a nested dump receives: same context, caller and level.
#define RDBGPRV_NESTED(dump) (dump).context, (dump).callerFile, (dump).callerFunction, (dump).callerLine, (dump).level
// A field line located at this statement.
#define RDBGPRV_LINE(dump, ...) (dump).line(__LINE__, __VA_ARGS__)
// Precision and characters of a fixed character field, for "%.*s": a field
// without a NUL is never read past its end.
#define RDBGPRV_FIELD(field) static_cast<int>(sizeof(field)), (field)
