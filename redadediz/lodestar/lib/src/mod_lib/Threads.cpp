#include "mod_lib/Threads.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <openssl/crypto.h>

#include "mod_lib/SpinWait.h"
#include "mod_lib/TeamMerge.h"

extern "C" int __real_pthread_attr_setstacksize(pthread_attr_t* attributes, size_t stackSize);

namespace {

// ThreadSanitizer keeps its per-thread state in static TLS, which the platform
// carves out of the thread's stack, and its instrumented frames are larger:
// without an allowance a 512 KiB thread keeps about 130 KiB, less than the
// compressor's work memory alone. Its build adds the allowance to every stack,
// so each thread keeps at least the room the plain build gives it.
#if defined(VAULT_TSAN)
constexpr size_t kSanitizerStackAllowance = 0x180000;
#else
constexpr size_t kSanitizerStackAllowance = 0;
#endif

}  // namespace

extern "C" int __wrap_pthread_attr_setstacksize(pthread_attr_t* attributes, size_t stackSize) {
  const size_t floored = stackSize < OSCLT_THREAD_MINIMUM_STACK_SIZE ? OSCLT_THREAD_MINIMUM_STACK_SIZE : stackSize;
  return __real_pthread_attr_setstacksize(attributes, floored + kSanitizerStackAllowance);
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

// The fan-out's threads. Starting and ending a thread costs far more than
// a member's exchange on a loopback or LAN link (the kernel builds and tears
// down its stack and the process's TLB is flushed on every core), and a
// teamed call starts one per member several times over. So a fan-out
// thread, once its body has returned and it has been joined, parks here and
// runs the next fan-out's body: every body still gets a thread of its own,
// with at least the stack it asked for, running alongside the others.
struct CrewThread {
  pthread_t Thread{};
  uint64_t StackSize = 0;
  std::mutex Mutex;
  std::condition_variable Changed;
  // The body to run; null once it returned. Set and cleared without the
  // lock: a side that finds the other asleep wakes it under the lock.
  std::atomic<osCltThreadFunction> Function{nullptr};
  void* Argument = nullptr;  // written before Function, read after it
  std::atomic<bool> Quit{false};
  // Waiting on Changed: the crew thread for a body, or the joiner for the
  // body's return. Nobody asleep, no notify.
  std::atomic<uint32_t> Sleepers{0};
  // Whether watching paid off at each side's last wait: the crew thread's
  // for a body (its own), the joiner's for the return (joins of one record
  // follow each other through the crew's lock).
  struct Watch {
    bool Pays = true;
    uint8_t Skipped = 0;
  } ForBody, ForReturn;
};

// A hand-off between two threads that come close in time (a record handed
// on every few microseconds) would otherwise cost two condition-variable
// wake-ups: each side first watches the other for a short while, yielding
// after the first microseconds.
constexpr osCltSpinPlan kWatch{std::chrono::microseconds(50), std::chrono::microseconds(2), 16};

// Waits until ready() holds: watching first while that paid off at this
// side's last wait, else sleeping straight away. Most waits of a thread
// whose bodies take long or come seldom would only burn the watch; now and
// then it is tried again, as the pattern may have changed.
template <typename Ready>
void sleepUntil(CrewThread* self, Ready ready);

template <typename Ready>
void waitUntil(CrewThread* self, CrewThread::Watch& watch, Ready ready) {
  constexpr uint8_t kRetryEvery = 8;
  const bool watching = watch.Pays || ++watch.Skipped >= kRetryEvery;
  if (watching) {
    watch.Skipped = 0;
    if (osCltPrv_SpinUntil(ready, kWatch)) {
      watch.Pays = true;
      return;
    }
  }
  // A wake-up alone costs tens of microseconds here: a wait that ends
  // within twice the watch is taken as one the watch would have caught.
  const auto start = std::chrono::steady_clock::now();
  sleepUntil(self, ready);
  watch.Pays = !watching && std::chrono::steady_clock::now() - start < 2 * kWatch.Limit;
}

// Sleeps on the record's condition variable until ready() holds. The
// sleeper count is raised before ready() is checked under the lock, and a
// waker changes the state before it reads the count: one of the two sees
// the other.
template <typename Ready>
void sleepUntil(CrewThread* self, Ready ready) {
  std::unique_lock<std::mutex> lock(self->Mutex);
  self->Sleepers.fetch_add(1);
  self->Changed.wait(lock, ready);
  self->Sleepers.fetch_sub(1);
}

void wakeSleepers(CrewThread* self) {
  if (self->Sleepers.load() == 0) return;
  // Taking the lock once orders this after a sleeper's check, so the
  // notify cannot fall between its check and its wait.
  { std::lock_guard<std::mutex> hold(self->Mutex); }
  self->Changed.notify_all();
}

void* crewMain(void* argument) {
  auto* self = static_cast<CrewThread*>(argument);
  const auto posted = [self] { return self->Function.load() != nullptr || self->Quit.load(); };
  for (;;) {
    // Right after a body the next one is likeliest to come soon.
    waitUntil(self, self->ForBody, posted);
    const osCltThreadFunction function = self->Function.load();
    if (!function) return nullptr;
    function(self->Argument);
    self->Argument = nullptr;
    // The record outlives this: it is deleted only after this thread has ended.
    self->Function.store(nullptr);
    wakeSleepers(self);
  }
}

uint64_t effectiveStackSize(uint64_t stackSize) {
  if (stackSize == 0) return OSCLT_THREAD_DEFAULT_STACK_SIZE;
  return stackSize < OSCLT_THREAD_MINIMUM_STACK_SIZE ? OSCLT_THREAD_MINIMUM_STACK_SIZE : stackSize;
}

class Crew {
 public:
  // Parked threads kept beyond this many end when they come back.
  static constexpr size_t kMostParked = 2 * OSCLT_SPAWNER_MAXIMUM_THREADS;

  Crew() { pthread_atfork(&Crew::beforeFork, &Crew::afterForkParent, &Crew::afterForkChild); }

  // At exit: the parked threads end; fan-outs from then on (a late
  // destructor closing a session) get threads that end when joined.
  void stop() {
    std::vector<CrewThread*> parked;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      parked.swap(parked_);
      stopping_ = true;
    }
    for (CrewThread* t : parked) finish(t);
  }

  // A thread running function(argument), or null with the platform's error in *error.
  CrewThread* start(LogContextType* context, uint64_t stackSize, osCltThreadFunction function, void* argument,
                    ErrorNum* error) {
    const uint64_t wanted = effectiveStackSize(stackSize);
    CrewThread* thread = takeParked(wanted);
    if (!thread) {
      thread = new (std::nothrow) CrewThread;
      if (!thread) {
        *error = OSCLT_PLATFORM_FAILURE(context, "Unable to create thread", ENOMEM);
        return nullptr;
      }
      thread->StackSize = wanted;
      // Crew threads never take asynchronous signals: those belong to the
      // application's own threads.
      sigset_t all, old;
      sigfillset(&all);
      for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) sigdelset(&all, s);
      pthread_sigmask(SIG_BLOCK, &all, &old);
      uint64_t id = 0;
      *error = osCltThr_CreateThread(context, &id, wanted, crewMain, thread);
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      if (*error != OSCLT_ERR_SUCCESS) {
        delete thread;
        return nullptr;
      }
      thread->Thread = static_cast<pthread_t>(id);
    }
    thread->Argument = argument;
    thread->Function.store(function);
    wakeSleepers(thread);
    return thread;
  }

  // Waits until the thread's body has returned, then parks the thread.
  void join(CrewThread* thread) {
    const auto returned = [thread] { return thread->Function.load() == nullptr; };
    waitUntil(thread, thread->ForReturn, returned);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!stopping_ && parked_.size() < kMostParked) {
        parked_.push_back(thread);
        return;
      }
    }
    finish(thread);
  }

 private:
  CrewThread* takeParked(uint64_t stackSize) {
    std::lock_guard<std::mutex> hold(mutex_);
    // The most recently parked first: its stack is the likeliest still in cache.
    for (size_t i = parked_.size(); i-- > 0;) {
      CrewThread* thread = parked_[i];
      if (thread->StackSize < stackSize) continue;
      parked_.erase(parked_.begin() + static_cast<ptrdiff_t>(i));
      return thread;
    }
    return nullptr;
  }

  static void finish(CrewThread* thread) {
    thread->Quit.store(true);
    wakeSleepers(thread);
    // A process may end from inside a fan-out body; that thread cannot join itself.
    if (pthread_equal(thread->Thread, pthread_self())) {
      pthread_detach(thread->Thread);
      return;
    }
    pthread_join(thread->Thread, nullptr);
    delete thread;
  }

  static void beforeFork();
  static void afterForkParent();
  static void afterForkChild();

  std::mutex mutex_;
  std::vector<CrewThread*> parked_;
  std::vector<CrewThread*> forgotten_;  // parked in the parent of a fork
  bool stopping_ = false;
};

Crew& crew() {
  // Crew threads hash with libcrypto. Initialising it first registers its
  // exit-time cleanup before the crew's stop, so parked threads are joined
  // (their per-thread libcrypto state released) before libcrypto tears down.
  // The crew itself is never destroyed: a fan-out may still come after.
  static Crew* const instance = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    auto* made = new Crew;
    std::atexit([] { crew().stop(); });
    return made;
  }();
  return *instance;
}

void Crew::beforeFork() { crew().mutex_.lock(); }
void Crew::afterForkParent() { crew().mutex_.unlock(); }
// The child has only the forking thread: the parked threads are not there
// to be woken, so they are forgotten (their records are kept, not reused).
void Crew::afterForkChild() {
  Crew& c = crew();
  c.forgotten_.insert(c.forgotten_.end(), c.parked_.begin(), c.parked_.end());
  c.parked_.clear();
  c.mutex_.unlock();
}

// A slot's Started: a crew thread runs its body, or the body already ran on
// the thread that fanned out.
constexpr uint8_t kStartedOnCrew = 1;
constexpr uint8_t kRanOnCaller = 2;

// Waits for every started slot of a failed spawn.
void joinStartedForCleanup(SpawnerJoinerThreadRecord* records, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (records[i].Started == kStartedOnCrew) crew().join(reinterpret_cast<CrewThread*>(records[i].ThreadId));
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

ErrorNum osCltThr_CreateCrewThread(LogContextType* context, uint64_t* threadId, uint64_t stackSize,
                                   osCltThreadFunction function, void* argument) {
  if (!threadId || !function) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Invalid parameter : thread id or function is NULL.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  ErrorNum error = OSCLT_ERR_SUCCESS;
  CrewThread* thread = crew().start(context, stackSize, function, argument, &error);
  if (!thread) return error;
  *threadId = reinterpret_cast<uint64_t>(thread);
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltThr_JoinCrewThread(LogContextType* context, uint64_t threadId) {
  if (threadId == 0) {
    OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Invalid parameter : thread id is zero.");
    return OSCLT_ERR_INTERNAL_ERROR;
  }
  crew().join(reinterpret_cast<CrewThread*>(threadId));
  return OSCLT_ERR_SUCCESS;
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
    ErrorNum started = OSCLT_ERR_SUCCESS;
    CrewThread* thread = crew().start(context, stackSize, function, pVoidThreadArguments[i], &started);
    if (!thread) {
      OSCLT_LOG_FAIL(context, OSCLT_ERR_INTERNAL_ERROR, "Unable to start thread for index %u, error %d.", i, started);
      joinStartedForCleanup(spawned->pThreadRecords, i);
      return OSCLT_ERR_INTERNAL_ERROR;
    }
    record.ThreadId = reinterpret_cast<uint64_t>(thread);
    record.Started = kStartedOnCrew;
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

  // A crew thread's join only waits for its body, so it cannot fail.
  TeamMemberBitMask joined = 0;
  for (uint32_t i = 0; i < spawned->NumThreads; ++i) {
    const SpawnerJoinerThreadRecord& record = spawned->pThreadRecords[i];
    if (!record.Started) continue;
    if (record.Started == kStartedOnCrew) crew().join(reinterpret_cast<CrewThread*>(record.ThreadId));
    const int32_t* status = spawned->pThreadErrorCodes[i];
    spawned->TransportErrors[i] = status ? static_cast<uint32_t>(*status) : 0u;
    // A started thread without a status pointer is the merge's to refuse.
    joined |= TeamMemberBitMask{1} << i;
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

namespace {

ErrorNum spawnerJoiner(LogContextType* context, osCltThreadFunction function, uint32_t numThreads,
                       uint64_t stackSize, void** pVoidThreadArguments, int32_t** pThreadErrorCodes,
                       uint32_t* TransportErrors, bool callerRunsFirst) {
  ErrorNum status = checkFanOutArguments(context, function, pVoidThreadArguments, pThreadErrorCodes,
                                         TransportErrors);
  if (status != OSCLT_ERR_SUCCESS) return status;
  uint32_t own = numThreads;
  void* crewArguments[OSCLT_SPAWNER_MAXIMUM_THREADS];
  void** spawnArguments = pVoidThreadArguments;
  if (callerRunsFirst && numThreads <= OSCLT_SPAWNER_MAXIMUM_THREADS) {
    for (uint32_t i = 0; i < numThreads; ++i) {
      crewArguments[i] = pVoidThreadArguments[i];
      if (own == numThreads && crewArguments[i]) {
        own = i;
        crewArguments[i] = nullptr;
      }
    }
    spawnArguments = crewArguments;
  }
  SpawnerJoinerContext* spawned = nullptr;
  status = osCltThr_Spawner(context, function, numThreads, stackSize, spawnArguments, pThreadErrorCodes,
                            TransportErrors, &spawned);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(context, status, "Failed to spawn.");
    return status;
  }
  if (own < numThreads) {
    function(pVoidThreadArguments[own]);
    spawned->pThreadRecords[own].Started = kRanOnCaller;
  }
  status = osCltThr_Joiner(context, &spawned);
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_FAIL(context, status, "Failed to join.");
  }
  return status;
}

}  // namespace

ErrorNum osCltThr_SpawnerJoiner(LogContextType* context, osCltThreadFunction function, uint32_t numThreads,
                                uint64_t stackSize, void** pVoidThreadArguments, int32_t** pThreadErrorCodes,
                                uint32_t* TransportErrors) {
  return spawnerJoiner(context, function, numThreads, stackSize, pVoidThreadArguments, pThreadErrorCodes,
                       TransportErrors, false);
}

ErrorNum osCltThr_SpawnerJoinerOnCaller(LogContextType* context, osCltThreadFunction function, uint32_t numThreads,
                                        uint64_t stackSize, void** pVoidThreadArguments, int32_t** pThreadErrorCodes,
                                        uint32_t* TransportErrors) {
  return spawnerJoiner(context, function, numThreads, stackSize, pVoidThreadArguments, pThreadErrorCodes,
                       TransportErrors, true);
}
