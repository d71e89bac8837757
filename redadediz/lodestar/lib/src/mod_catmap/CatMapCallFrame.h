// The frame of every public map call: the handle checks, then the entry and
// exit banners on the catalog-map context's own log. The map calls take no
// session mutex and count nothing; the session calls they make run their own
// frames.
#pragma once

#include "mod_catmap/CatMap.h"
#include "mod_catmap/CatMapMeta.h"
#include "mod_command/CommandSession.h"
#include "mod_lib/CallLines.h"
#include "mod_lib/CatMapTypes.h"
#include "mod_lib/ClientDebugCatMap.h"

namespace osclt_catmap {

// What tells a command session from a data session to the frame.
struct MapSessionKind {
  uint32_t sessionType;  // 1 command, 2 data
  const char* handleNull;
  const char* opaqueNull;
  const char* typeMismatch;
  const char* contextNull;
  CatMapContextType* (*catMapContext)(const void* pSessionContext);
  uint32_t bannerLevel;  // INFO for command sessions, DEBUG for data sessions
};

class MapCall : public CallLines {
 public:
  explicit MapCall(const char* function) : CallLines(function) {}

  // Checks a session handle of the kind and writes the entry banner.
  ErrorNum enter(SessionOpaqueHandle** pSessionHandle, const MapSessionKind& kind);
  // Checks a command-session handle and writes the entry banner at INFO.
  ErrorNum enterCommand(CommandSessionHandle* pCommandSessionHandle);
  // The exit banner at the entry banner's level; returns status.
  ErrorNum leave(ErrorNum status) const;

  CatMapContextType& catMap() const { return *catMap_; }
  CommandSessionHandle* commandHandle() const { return commandHandle_; }
  SessionOpaqueHandle** sessionHandle() const { return commandHandle_; }
  void* sessionContext() const { return handle_->pSessionContext; }
  uint32_t level() const { return level_; }

 private:
  ErrorNum refuse(LogContextType* log, const char* message) const;

  SessionOpaqueHandle* handle_ = nullptr;
  CommandSessionHandle* commandHandle_ = nullptr;
  CatMapContextType* catMap_ = nullptr;
  uint32_t level_ = OSCLT_LOG_LEVEL_INFO;
};

template <typename Body>
ErrorNum runCommandMapCall(CommandSessionHandle* pCommandSessionHandle, const char* function, Body&& body) {
  MapCall call(function);
  const ErrorNum entered = call.enterCommand(pCommandSessionHandle);
  if (entered != 0) return entered;
  return call.leave(body(call));
}

#define MAP_FAIL(call, code, ...) (call).fail(__LINE__, (code), __VA_ARGS__)
#define MAP_DUMP(call) (call).log(), __FILE__, (call).function(), __LINE__, OSCLT_LOG_LEVEL_INFO
// A private step's failure in a public call: "<message>. Error : %d." and the code.
#define MAP_STEP(call, status, message)                                       \
  do {                                                                        \
    const ErrorNum step_ = (status);                                          \
    if (step_ != 0) return MAP_FAIL(call, step_, message " Error : %d.", step_); \
  } while (0)

// A node ID taken as a counted string from at most the first 32 bytes.
inline StringType nodeIdString(const char* nodeId) {
  StringType out{};
  uint32_t n = 0;
  while (n < OSCLT_FILEMAP_NODE_ID_SIZE && nodeId[n] != '\0') {
    out.String[n] = nodeId[n];
    ++n;
  }
  out.StringSize = n;
  return out;
}

// Both or neither of a buffer's size and address.
inline bool bufferConsistent(const BufferType& buffer) {
  return (buffer.BufferSize == 0) == (buffer.pBufferLocation == nullptr);
}

}  // namespace osclt_catmap
