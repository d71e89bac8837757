// The frame every data operation of the teaming layer shares: its call count
// and elapsed time, the banners, the zeroed TransportErrors and the context
// mutex held for the operation's work.
#pragma once

#include <cstring>

#include "mod_lib/ClientDebug.h"
#include "mod_lib/Threads.h"
#include "mod_lib/Timers.h"
#include "mod_teaming/ClientTeamingDebug.h"
#include "mod_teaming/ClientTeamingModuleData.h"
#include "mod_transport/DataTransport.h"

namespace teamdata {

inline const char* yesNo(bool value) { return value ? "Yes" : "No"; }

// The only manifest and chunk-data layouts the section operations speak.
inline constexpr uint8_t kSectionManifestVersion = 1;
inline constexpr uint8_t kChunkDataVersion = 1;

inline ClientTransportDataContextType* initialTransport(const ClientTeamingDataContextType* context) {
  return context->Transports[context->InitialTeamMemberIndex];
}

// The session's credentials followed by the secure-mode hash of a member's
// own transport.
inline CredentialsSecureModeType memberCredentials(const ClientTransportDataContextType* transport,
                                                   const CredentialsType* pClientCredentials) {
  CredentialsSecureModeType credentials{};
  credentials.ClientCredentials = *pClientCredentials;
  if (transport) credentials.PasswordSecureModeHashed = transport->ClientCredentialsSecureMode.PasswordSecureModeHashed;
  return credentials;
}

template <typename... P>
bool anyNull(const P*... pointers) {
  return ((pointers == nullptr) || ...);
}

// One call of a data operation. Construction counts the call and starts its
// timer; begin() writes the banner, dumps the context and zeroes
// TransportErrors; lock() takes the mutex; end() adds the elapsed time,
// releases the mutex (a failure there replaces the result) and writes the
// closing banner.
class DataOperation {
 public:
  DataOperation(ClientTeamingDataContextType* context, ClientTeamingDataApiIndex index, const char* name,
                uint32_t bannerLevel)
      : context_(context), index_(index), name_(name), level_(bannerLevel) {
    // The accessors pass OSCLT_TMD_API_COUNT: they are not counted.
    if (index_ < OSCLT_TMD_API_COUNT) ++context_->ApiCallCounts[index_];
    osCltTim_StartTimer(&timer_);
  }
  DataOperation(const DataOperation&) = delete;
  DataOperation& operator=(const DataOperation&) = delete;

  LogContextType* log() const { return &context_->LogContext; }
  const char* name() const { return name_; }
  bool willLog(uint32_t level) const { return osCltTbl_CheckWillLog(log(), level); }

  // Arguments refused before the banner: only the GOTO line.
  ErrorNum refuse(ErrorNum status) {
    stopTimer();
    osCltTbl_LogReturnStatus(log(), __FILE__, name_, __LINE__, status);
    return status;
  }
  void begin() {
    began_ = true;
    osCltTbl_Log(log(), level_, __FILE__, name_, __LINE__,
                 "------------------------------ Entering %s -----------------------------", name_);
    rDbgPrv_LogClientTeamingDataContextType(log(), __FILE__, name_, __LINE__, OSCLT_LOG_LEVEL_EXTENDED_DEBUG,
                                            context_);
    if (context_->TransportErrors) {
      std::memset(context_->TransportErrors, 0, OSCLT_MAXIMUM_TEAM_MEMBERS * sizeof(int32_t));
    }
  }
  ErrorNum lock() {
    const ErrorNum status = osCltThr_LockMutex(log(), &context_->DataContextMutex);
    locked_ = status == OSCLT_ERR_SUCCESS;
    return status;
  }
  ErrorNum fail(ErrorNum status) const {
    osCltTbl_LogReturnStatus(log(), __FILE__, name_, __LINE__, status);
    return status;
  }
  template <typename... A>
  ErrorNum fail(ErrorNum status, const char* format, A... arguments) const {
    osCltTbl_Log(log(), OSCLT_LOG_LEVEL_ERROR, __FILE__, name_, __LINE__, format, arguments...);
    return fail(status);
  }
  template <typename... A>
  void line(uint32_t level, const char* format, A... arguments) const {
    osCltTbl_Log(log(), level, __FILE__, name_, __LINE__, format, arguments...);
  }
  template <typename T>
  void dump(uint32_t level, const char* label, void (*dumper)(RDBGPRV_DUMP_ARGS, const T*), const T* record) const {
    if (!willLog(level)) return;
    line(level, "%s", label);
    dumper(log(), __FILE__, name_, __LINE__, level, record);
  }
  ErrorNum end(ErrorNum status) {
    stopTimer();
    if (locked_) {
      locked_ = false;
      const ErrorNum unlocked = osCltThr_UnlockMutex(log(), &context_->DataContextMutex);
      if (unlocked != OSCLT_ERR_SUCCESS) status = fail(unlocked);
    }
    if (began_) {
      osCltTbl_Log(log(), level_, __FILE__, name_, __LINE__,
                   "------------------------------ Leaving %s -----------------------------", name_);
    }
    return status;
  }

 private:
  void stopTimer() {
    if (timed_) return;
    timed_ = true;
    osCltTim_StopTimer(&timer_);
    if (index_ < OSCLT_TMD_API_COUNT) {
      context_->ApiElapsedMicroseconds[index_] += osCltTim_GetElapsedTimeInMicroseconds(&timer_);
    }
  }

  ClientTeamingDataContextType* context_;
  ClientTeamingDataApiIndex index_;
  const char* name_;
  uint32_t level_;
  TimerType timer_{};
  bool timed_ = false;
  bool began_ = false;
  bool locked_ = false;
};

// The whole frame around a body that runs with the mutex held.
template <typename Body>
ErrorNum lockedOperation(DataOperation& op, Body&& body) {
  op.begin();
  ErrorNum status = op.lock();
  if (status != OSCLT_ERR_SUCCESS) return op.end(op.fail(status));
  return op.end(body());
}

// Elapsed microseconds of one step added to a pipeline statistics total
// (and its call count, when it has one).
class StepTimer {
 public:
  StepTimer() { osCltTim_StartTimer(&timer_); }
  void addTo(uint64_t& total, uint64_t* count = nullptr) {
    osCltTim_StopTimer(&timer_);
    total += osCltTim_GetElapsedTimeInMicroseconds(&timer_);
    if (count) ++*count;
  }

 private:
  TimerType timer_{};
};

inline ErrorNum teamedNotAvailable(const DataOperation& op) {
  return op.fail(OSCLT_ERR_OPERATION_NOT_SUPPORTED, "%s is not available on teamed data sessions in this client.",
                 op.name());
}

}  // namespace teamdata
