// The session log of the Lodestar client: one context per module, lines
// shared between threads and processes through one file.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstdint>

#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"

// Validity mark of a live context and of the wrap-around file header.
inline constexpr uint32_t OSCLT_LOG_CONTEXT_VALID = 0xA474F4C4u;
// A log line, its line feed included, never exceeds this.
inline constexpr uint32_t OSCLT_LOG_LINE_MAX = 1024;
// Size of the wrap-around file header; the first line starts here.
inline constexpr uint32_t OSCLT_LOG_HEADER_SIZE = 24;

inline constexpr uint32_t OSCLT_LOG_SESSION_LOG_ID_MAX = 34;
inline constexpr uint32_t OSCLT_LOG_SESSION_INFO_MAX = 31;
inline constexpr uint32_t OSCLT_LOG_FILE_MAX = 4095;

struct LogContextType {
  uint32_t LogModule;
  char SessionLogId[OSCLT_LOG_SESSION_LOG_ID_MAX + 1];
  char SessionInfo[OSCLT_LOG_SESSION_INFO_MAX + 1];
  uint32_t SessionNumber;  // printed signed: no session shows -1
  char LogFile[OSCLT_LOG_FILE_MAX + 1];
  SessionLogLevelType SessionLogLevel;
  uint64_t MaxLogFileSize;
  uint32_t ValidContext;  // OSCLT_LOG_CONTEXT_VALID while valid, 0 after cleaning
  pthread_mutex_t* pLogMutex;  // the process-wide log mutex
  uint16_t MaxLogRotations;  // 0: one wrap-around file; N: N older files
};

// Fills all 16 thresholds from a level preset (0..4; anything else: errors only).
void osClt_SessionLogLevel(SessionLogLevelType* levels, uint32_t preset);

// Makes a valid context. 0, -1 (bad argument, path is a directory or cannot be
// created) or -1000 (time conversions unavailable).
int32_t osCltTbl_InitTubeLogContext(LogContextType* context, uint32_t module, const char* sessionInfo,
                                    uint32_t sessionNumber, const char* sessionLogId, const char* logFile,
                                    const SessionLogLevelType* levels, uint64_t maximumLogFileSize,
                                    uint16_t maximumLogRotations);
// Makes destination an independent valid copy of source; -1 for a null pointer.
int32_t osCltTbl_CopyTubeLogContext(LogContextType* destination, const LogContextType* source);
// Clears the validity mark; null and invalid contexts are left alone.
void osCltTbl_CleanTubeLogContext(LogContextType* context);
// Sets the module and replaces the session info (at most 31 characters).
void osCltTbl_SetTubeLogSessionInfo(LogContextType* context, uint32_t module, const char* sessionInfo);
// Appends extension to the log file path when the result stays within 4095 characters.
void osCltTbl_AddTubeLogFileNameExtension(LogContextType* context, const char* extension);
// True when the context is valid and level reaches its module's threshold.
bool osCltTbl_CheckWillLog(const LogContextType* context, uint32_t level);

// Writes one line; never reports failure. A null or invalid context sends the
// line to the system log instead.
void osCltTbl_Log(LogContextType* context, uint32_t level, const char* sourceFile, const char* function,
                  uint32_t line, const char* format, ...) __attribute__((format(printf, 6, 7)));
void osCltTbl_LogVA(LogContextType* context, uint32_t level, const char* sourceFile, const char* function,
                    uint32_t line, const char* format, va_list arguments) __attribute__((format(printf, 6, 0)));

// Logs "GOTO ReturnStatus = %d (%s)." at ERROR: the last line of every failure exit.
void osCltTbl_LogReturnStatus(LogContextType* context, const char* sourceFile, const char* function,
                              uint32_t line, ErrorNum status);

// Creates or truncates the hash collection file: a regular file of mode 0600,
// reached without following a link; 0 or -1304.
ErrorNum osCltTbl_OpenHashFile(LogContextType* context, const char* path, int* descriptor);

// Fibre Channel library bridge.
uint32_t osCltTbl_LoFCSetLibraryLoggingLevel(uint32_t level);
void osCltTbl_LoFCLibraryLog(LogContextType* context, const char* text, uint32_t libraryLevel);

// Line helpers: every call names the caller's file, function and line.
#define OSCLT_LOG(context, level, ...) \
  osCltTbl_Log((context), (level), __FILE__, __func__, __LINE__, __VA_ARGS__)
#define OSCLT_LOG_ERROR(context, ...) OSCLT_LOG((context), OSCLT_LOG_LEVEL_ERROR, __VA_ARGS__)
#define OSCLT_LOG_INFO(context, ...) OSCLT_LOG((context), OSCLT_LOG_LEVEL_INFO, __VA_ARGS__)
#define OSCLT_LOG_DEBUG(context, ...) OSCLT_LOG((context), OSCLT_LOG_LEVEL_DEBUG, __VA_ARGS__)
// The "GOTO ReturnStatus = %d (%s)." line for status.
#define OSCLT_LOG_GOTO(context, status) \
  osCltTbl_LogReturnStatus((context), __FILE__, __func__, __LINE__, (status))
// A failure exit: the cause at ERROR, then the GOTO line.
#define OSCLT_LOG_FAIL(context, status, ...)   \
  do {                                         \
    OSCLT_LOG_ERROR((context), __VA_ARGS__);   \
    OSCLT_LOG_GOTO((context), (status));       \
  } while (0)
// Banners: "------------------------------ Entering <function> -----------------------------".
#define OSCLT_LOG_ENTERING(context, level)                                                     \
  OSCLT_LOG((context), (level), "------------------------------ Entering %s -----------------------------", \
            __func__)
#define OSCLT_LOG_LEAVING(context, level)                                                     \
  OSCLT_LOG((context), (level), "------------------------------ Leaving %s -----------------------------", \
            __func__)
