#include "mod_lib/Threads.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mod_lib/TeamMerge.h"

extern "C" int __real_pthread_attr_setstacksize(pthread_attr_t* attributes, size_t stackSize);

extern "C" int __wrap_pthread_attr_setstacksize(pthread_attr_t* attributes, size_t stackSize) {
  return __real_pthread_attr_setstacksize(
      attributes, stackSize < OSCLT_THREAD_MINIMUM_STACK_SIZE ? OSCLT_THREAD_MINIMUM_STACK_SIZE : stackSize);
}

namespace {

// Logs a failed platform call the way every wrapper does and gives -1000.
ErrorNum platformFailure(LogContextType* context, const char* function, uint32_t line, const char* what, int error) {
  osCltTbl_Log(context, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, line, "%s, error : %d.", what, error);
  osCltTbl_LogReturnStatus(context, __FILE__, function, line, OSCLT_ERR_INTERNAL_ERROR);
  return OSCLT_ERR_INTERNAL_ERROR;
}

// The condition variable wrappers report errno with its text.
ErrorNum conditionFailure(LogContextType* context, const char* function, uint32_t line, const char* what,
                          int error) {
  osCltTbl_Log(context, OSCLT_LOG_LEVEL_ERROR, __FILE__, function, line, "%s. errno = %d (%s)", what, error,
               strerror(error));
  return OSCLT_ERR_INTERNAL_ERROR;
}

#define OSCLT_PLATFORM_FAILURE(context, what, error) platformFailure((context), __func__, __LINE__, (what), (error))
#define OSCLT_CONDITION_FAILURE(context, what, error) conditionFailure((context), __func__, __LINE__, (what), (error))

struct ContextFree {
  void operator()(SpawnerJoinerContext* spawned) const {
    std::free(spawned->pThreadRecords);
    std::free(spawned);
  }
};
using OwnedContext = std::unique_ptr<SpawnerJoinerContext, ContextFree>;

// Joins every started slot of a failed spawn; failures are logged and the clean-up goes on.
void joinStartedForCleanup(LogContextType* context, SpawnerJoinerThreadRecord* records, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (!records[i].Started) continue;
    int rc = pthread_join(static_cast<pthread_t>(records[i].ThreadId), nullptr);
    if (rc != 0) OSCLT_LOG_ERROR(context, "Unable to join thread for index %u in spawn cleanup, error %d.", i, rc);
  }
}

// The argument checks shared by the spawner and the spawner-joiner.
ErrorNum checkFanOutArguments(LogContextType* context, osCltThreadFunction function, void** arguments,
                              int32_t** statusPointers, uint32_t* transportErrors) {
  const char* missing = !function          ? "pThreadFunction is NULL"
                        : !arguments       ? "pVoidThreadArguments is NULL"
                        : !statusPointers  ? "pThreadErrorCodes is NULL"
                        : !transportErrors ? "TransportErrors is NULL"
                                           : nullptr;
  if (!missing) return OSCLT_ERR_SUCCESS;
  OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "%s", missing);
  return OSCLT_ERR_INTERNAL_ERROR;
}

}  // namespace

const char* osCltThr_GetThreadingModeString() { return "MultiThread"; }

ErrorNum osCltThr_CreateThread(LogContextType* context, uint64_t* threadId, uint64_t stackSize,
                               osCltThreadFunction function, void* argument) {
  if (!threadId || !function) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Invalid parameter : thread id or function is NULL.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  pthread_attr_t attributes;
  int rc = pthread_attr_init(&attributes);
  if (rc != 0) return OSCLT_PLATFORM_FAILURE(context, "Unable to initialize thread attributes", rc);
  ErrorNum status = OSCLT_ERR_SUCCESS;
  // The link-time wrap raises small requests to the minimum.
  rc = pthread_attr_setstacksize(&attributes, stackSize == 0 ? OSCLT_THREAD_DEFAULT_STACK_SIZE : stackSize);
  if (rc != 0) {
    status = OSCLT_PLATFORM_FAILURE(context, "Unable to set thread stack size attribute", rc);
  } else {
    pthread_t thread;
    rc = pthread_create(&thread, &attributes, function, argument);
    if (rc != 0) {
      status = OSCLT_PLATFORM_FAILURE(context, "Unable to create thread", rc);
    } else {
      *threadId = static_cast<uint64_t>(thread);
    }
  }
  rc = pthread_attr_destroy(&attributes);
  if (rc != 0) {
    OSCLT_LOG_ERROR(context, "Unable to destroy thread attributes, error : %d.", rc);
    status = OSCLT_ERR_INTERNAL_ERROR;
  }
  return status;
}

uint64_t osCltThr_Self() { return static_cast<uint64_t>(pthread_self()); }

uint64_t osCltThr_GetCurrentThreadId() { return static_cast<uint64_t>(pthread_self()); }

ErrorNum osCltThr_JoinThread(LogContextType* context, uint64_t threadId) {
  int rc = pthread_join(static_cast<pthread_t>(threadId), nullptr);
  return rc == 0 ? OSCLT_ERR_SUCCESS : OSCLT_PLATFORM_FAILURE(context, "Unable to join thread", rc);
}

ErrorNum osCltThr_InitMutex(LogContextType* context, pthread_mutex_t* mutex) {
  int rc = mutex ? pthread_mutex_init(mutex, nullptr) : EINVAL;
  return rc == 0 ? OSCLT_ERR_SUCCESS : OSCLT_PLATFORM_FAILURE(context, "Unable to init mutex", rc);
}

ErrorNum osCltThr_LockMutex(LogContextType* context, pthread_mutex_t* mutex) {
  int rc = mutex ? pthread_mutex_lock(mutex) : EINVAL;
  return rc == 0 ? OSCLT_ERR_SUCCESS : OSCLT_PLATFORM_FAILURE(context, "Unable to lock mutex", rc);
}

ErrorNum osCltThr_UnlockMutex(LogContextType* context, pthread_mutex_t* mutex) {
  int rc = mutex ? pthread_mutex_unlock(mutex) : EINVAL;
  return rc == 0 ? OSCLT_ERR_SUCCESS : OSCLT_PLATFORM_FAILURE(context, "Unable to unlock mutex", rc);
}

ErrorNum osCltThr_DestroyMutex(LogContextType* context, pthread_mutex_t* mutex) {
  int rc = mutex ? pthread_mutex_destroy(mutex) : EINVAL;
  return rc == 0 ? OSCLT_ERR_SUCCESS : OSCLT_PLATFORM_FAILURE(context, "Unable to destroy mutex", rc);
}

ErrorNum osCltThr_InitConditionVariable(LogContextType* context, pthread_cond_t* condition) {
  int rc = condition ? pthread_cond_init(condition, nullptr) : EINVAL;
  return rc == 0 ? OSCLT_ERR_SUCCESS
                 : OSCLT_CONDITION_FAILURE(context, "Failed to initialise condition variable", rc);
}

ErrorNum osCltThr_WaitConditionVariable(LogContextType* context, pthread_cond_t* condition, pthread_mutex_t* mutex) {
  int rc = condition && mutex ? pthread_cond_wait(condition, mutex) : EINVAL;
  return rc == 0 ? OSCLT_ERR_SUCCESS : OSCLT_CONDITION_FAILURE(context, "Failed to wait on condition variable", rc);
}

timespec osCltThrPrv_TimedWaitDeadline(const timespec& now, uint64_t timeoutMicroseconds) {
  timespec deadline = now;
  deadline.tv_sec += static_cast<time_t>(timeoutMicroseconds / 1000000u);
  deadline.tv_nsec += static_cast<long>(timeoutMicroseconds % 1000000u) * 1000;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

ErrorNum osCltThr_TimedWaitConditionVariable(LogContextType* context, pthread_cond_t* condition,
                                             pthread_mutex_t* mutex, uint64_t timeoutMicroseconds) {
  if (!condition || !mutex)
    return OSCLT_CONDITION_FAILURE(context, "Failed to wait on condition variable", EINVAL);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec deadline = osCltThrPrv_TimedWaitDeadline(now, timeoutMicroseconds);
  int rc = pthread_cond_timedwait(condition, mutex, &deadline);
  if (rc == 0) return OSCLT_ERR_SUCCESS;
  if (rc == ETIMEDOUT) {
    if (osCltTbl_CheckWillLog(context, OSCLT_LOG_LEVEL_INFO)) OSCLT_LOG_INFO(context, "Condition variable wait timed out");
    return OSCLT_INTERNAL_ERR_TIMED_WAIT_TIMEOUT;
  }
  return OSCLT_CONDITION_FAILURE(context, "Failed to wait on condition variable", rc);
}

ErrorNum osCltThr_SignalConditionVariable(LogContextType* context, pthread_cond_t* condition) {
  int rc = condition ? pthread_cond_signal(condition) : EINVAL;
  return rc == 0 ? OSCLT_ERR_SUCCESS : OSCLT_CONDITION_FAILURE(context, "Failed to signal condition variable", rc);
}

ErrorNum osCltThr_BroadcastConditionVariable(LogContextType* context, pthread_cond_t* condition) {
  int rc = condition ? pthread_cond_broadcast(condition) : EINVAL;
  return rc == 0 ? OSCLT_ERR_SUCCESS
                 : OSCLT_CONDITION_FAILURE(context, "Failed to broadcast signal condition variable", rc);
}

ErrorNum osCltThr_DestroyConditionVariable(LogContextType* context, pthread_cond_t* condition) {
  int rc = condition ? pthread_cond_destroy(condition) : EINVAL;
  return rc == 0 ? OSCLT_ERR_SUCCESS : OSCLT_CONDITION_FAILURE(context, "Failed to destroy condition variable", rc);
}

ErrorNum osCltThr_Spawner(LogContextType* context, osCltThreadFunction function, uint32_t numThreads,
                          uint64_t stackSize, void** pVoidThreadArguments, int32_t** pThreadErrorCodes,
                          uint32_t* TransportErrors, SpawnerJoinerContext** ppSpawnerJoinerContext) {
  if (ppSpawnerJoinerContext) *ppSpawnerJoinerContext = nullptr;
  if (!function) return checkFanOutArguments(context, function, pVoidThreadArguments, pThreadErrorCodes,
                                             TransportErrors);
  if (numThreads > OSCLT_SPAWNER_MAXIMUM_THREADS) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "numThreads is %u", numThreads);
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  ErrorNum status = checkFanOutArguments(context, function, pVoidThreadArguments, pThreadErrorCodes,
                                         TransportErrors);
  if (status != OSCLT_ERR_SUCCESS) return status;
  if (!ppSpawnerJoinerContext) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "ppSpawnerJoinerContext is NULL");
    return OSCLT_ERR_INTERNAL_ERROR;
  }

  OwnedContext spawned(static_cast<SpawnerJoinerContext*>(std::calloc(1, sizeof(SpawnerJoinerContext))));
  if (!spawned) {
    OSCLT_LOG_FAIL(context, OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for Spawner/Joiner context.");
    return OSCLT_CLTERR_MALLOC_FAILURE;
  }
  // calloc(0) may give null; a fan-out of no threads needs no records.
  if (numThreads > 0) {
    spawned->pThreadRecords =
        static_cast<SpawnerJoinerThreadRecord*>(std::calloc(numThreads, sizeof(SpawnerJoinerThreadRecord)));
    if (!spawned->pThreadRecords) {
      OSCLT_LOG_FAIL(context, OSCLT_CLTERR_MALLOC_FAILURE,
                     "Unable to allocate memory for Spawner/Joiner thread records.");
      return OSCLT_CLTERR_MALLOC_FAILURE;
    }
  }
  for (uint32_t i = 0; i < numThreads; ++i) TransportErrors[i] = 0;

  for (uint32_t i = 0; i < numThreads; ++i) {
    if (!pVoidThreadArguments[i]) continue;
    SpawnerJoinerThreadRecord& record = spawned->pThreadRecords[i];
    ErrorNum started = osCltThr_CreateThread(context, &record.ThreadId, stackSize, function, pVoidThreadArguments[i]);
    if (started != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Unable to start thread for index %u, error %d.", i, started);
      joinStartedForCleanup(context, spawned->pThreadRecords, i);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    record.Started = 1;
  }
  spawned->NumThreads = numThreads;
  spawned->pThreadErrorCodes = pThreadErrorCodes;
  spawned->TransportErrors = TransportErrors;
  *ppSpawnerJoinerContext = spawned.release();
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltThr_Joiner(LogContextType* context, SpawnerJoinerContext** ppSpawnerJoinerContext) {
  if (!ppSpawnerJoinerContext) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "ppSpawnerJoinerContext is NULL");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  if (!*ppSpawnerJoinerContext) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "pSpawnerJoinerContext is NULL");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  // Taken over here: freed on every way out, failures included.
  OwnedContext spawned(*ppSpawnerJoinerContext);
  *ppSpawnerJoinerContext = nullptr;

  TeamMemberBitMask joined = 0;
  ErrorNum joinFailure = OSCLT_ERR_SUCCESS;
  for (uint32_t i = 0; i < spawned->NumThreads; ++i) {
    const SpawnerJoinerThreadRecord& record = spawned->pThreadRecords[i];
    if (!record.Started) continue;
    int rc = pthread_join(static_cast<pthread_t>(record.ThreadId), nullptr);
    if (rc != 0) {
      OSCLT_LOG_ERROR(context, "Unable to join thread for index %u, error %d.", i, rc);
      joinFailure = OSCLT_ERR_INTERNAL_ERROR;
      continue;
    }
    const int32_t* status = spawned->pThreadErrorCodes[i];
    spawned->TransportErrors[i] = status ? static_cast<uint32_t>(*status) : 0u;
    // A started thread without a status pointer is the merge's to refuse.
    joined |= TeamMemberBitMask{1} << i;
  }
  if (joinFailure != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(context, joinFailure, "Had error %d joining the threads.", joinFailure);
    return joinFailure;
  }
  if (joined == 0) return OSCLT_ERR_SUCCESS;

  int32_t merged = OSCLT_ERR_SUCCESS;
  ErrorNum status = osCltTeamPrv_MergeErrorNumViaPointers(context, joined, spawned->pThreadErrorCodes, &merged);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(context, status, "osCltTeamPrv_MergeErrorNumViaPointers returned error %d.", status);
    return status;
  }
  if (merged != OSCLT_ERR_SUCCESS) OSCLT_LOG_ERROR(context, "Got merged error %d from the threads.", merged);
  return merged;
}

ErrorNum osCltThr_SpawnerJoiner(LogContextType* context, osCltThreadFunction function, uint32_t numThreads,
                                uint64_t stackSize, void** pVoidThreadArguments, int32_t** pThreadErrorCodes,
                                uint32_t* TransportErrors) {
  ErrorNum status = checkFanOutArguments(context, function, pVoidThreadArguments, pThreadErrorCodes,
                                         TransportErrors);
  if (status != OSCLT_ERR_SUCCESS) return status;
  SpawnerJoinerContext* spawned = nullptr;
  status = osCltThr_Spawner(context, function, numThreads, stackSize, pVoidThreadArguments, pThreadErrorCodes,
                            TransportErrors, &spawned);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(context, status, "Failed to spawn.");
    return status;
  }
  status = osCltThr_Joiner(context, &spawned);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(context, status, "Failed to join.");
  }
  return status;
}
