#include "mod_lib/WorkPool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include "mod_lib/ErrorNum.h"
#include "mod_lib/SpinWait.h"

namespace {

// One fan-out. It lives on the caller's stack: the caller unlists it and waits
// until no worker still holds it before returning.
struct Task {
  void (*Fn)(void*, uint32_t);
  void* Arg;
  uint32_t Count;
  std::atomic<uint32_t> Next{0};
  // Changed under the pool mutex; read without it while the caller spins.
  std::atomic<uint32_t> Participants{0};  // workers inside
  // Guarded by the pool mutex.
  uint32_t HelpersWanted = 0;  // workers that may still join
  Task* NextTask = nullptr;
  std::condition_variable Left;  // the last participant left
};

// Watches cond for a few tens of microseconds, stepping aside for any thread
// woken onto this CPU; true when it became true. A fan-out's calls take
// about that long, so the other side is often there before a sleep and a
// wake-up would be over. With two CPUs or fewer the helpers it waits for
// need the one it would spin on.
template <typename Cond>
bool spinUntil(Cond cond) {
  static const bool pays = std::thread::hardware_concurrency() > 2;
  if (!pays) return cond();
  return osCltPrv_SpinUntil(cond, osCltSpinPlan{std::chrono::microseconds(50), std::chrono::microseconds(0), 64});
}

// Claims and runs calls until none is left.
void runClaims(Task* task) {
  for (;;) {
    const uint32_t i = task->Next.fetch_add(1, std::memory_order_relaxed);
    if (i >= task->Count) return;
    task->Fn(task->Arg, i);
  }
}

class Pool {
 public:
  ~Pool() {
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      workers.swap(workers_);
    }
    wake_.notify_all();
    for (std::thread& worker : workers) {
      // A process may end from inside a fan-out call; that worker cannot join itself.
      if (worker.get_id() == std::this_thread::get_id())
        worker.detach();
      else
        worker.join();
    }
  }

  void run(uint32_t helpers, Task* task) {
    if (helpers != 0) helpers = offer(task, helpers);
    runClaims(task);
    if (helpers == 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    unlist(task);
    lock.unlock();
    // Helpers still inside usually finish within a call's time.
    spinUntil([task] { return task->Participants.load(std::memory_order_acquire) == 0; });
    lock.lock();  // also waits out a helper still leaving under the lock
    task->Left.wait(lock, [task] { return task->Participants.load(std::memory_order_relaxed) == 0; });
  }

  uint32_t workerCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<uint32_t>(workers_.size());
  }

 private:
  // Lists the task for up to helpers workers, growing the pool to that many;
  // gives the number of helpers it may get (0: none, run it alone).
  uint32_t offer(Task* task, uint32_t helpers) {
    uint32_t woken = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return 0;
      grow(std::min(helpers, OSCLT_WORK_POOL_MAXIMUM_THREADS));
      if (workers_.empty()) return 0;
      task->HelpersWanted = helpers;
      pending_.store(true, std::memory_order_release);
      Task** tail = &tasks_;
      while (*tail) tail = &(*tail)->NextTask;
      *tail = task;
      woken = std::min(helpers, idle_);
    }
    // Busy workers look at the list again before they park.
    for (uint32_t i = 0; i < woken; ++i) wake_.notify_one();
    return helpers;
  }

  // Mutex held.
  void grow(uint32_t wanted) {
    if (workers_.size() >= wanted) return;
    // Workers never take asynchronous signals: those belong to the
    // application's own threads.
    sigset_t all, old;
    sigfillset(&all);
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) sigdelset(&all, s);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    while (workers_.size() < wanted) {
      try {
        workers_.emplace_back(&Pool::workerMain, this);
      } catch (const std::system_error&) {
        break;  // the workers there are take the calls in turn
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  // Mutex held.
  void unlist(Task* task) {
    for (Task** link = &tasks_; *link; link = &(*link)->NextTask) {
      if (*link == task) {
        *link = task->NextTask;
        break;
      }
    }
    task->HelpersWanted = 0;
  }

  // Mutex held: the first listed task that still takes helpers.
  Task* takeTask() {
    for (Task* task = tasks_; task; task = task->NextTask) {
      if (task->HelpersWanted == 0 || task->Next.load(std::memory_order_relaxed) >= task->Count) continue;
      task->HelpersWanted--;
      task->Participants.fetch_add(1, std::memory_order_relaxed);
      return task;
    }
    pending_.store(false, std::memory_order_relaxed);
    return nullptr;
  }

  void workerMain() {
    std::unique_lock<std::mutex> lock(mutex_);
    bool justWorked = false;
    while (!stopping_) {
      Task* task = takeTask();
      if (!task) {
        if (justWorked) {
          // Fan-outs come in runs (one per frame): look for the next one
          // briefly before paying for a sleep and a wake-up.
          justWorked = false;
          lock.unlock();
          spinUntil([this] { return pending_.load(std::memory_order_acquire); });
          lock.lock();
          continue;
        }
        idle_++;
        wake_.wait(lock);
        idle_--;
        continue;
      }
      lock.unlock();
      runClaims(task);
      lock.lock();
      justWorked = true;
      // The last touch of the task: its caller may return once this is seen.
      if (task->Participants.fetch_sub(1, std::memory_order_release) == 1) task->Left.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::thread> workers_;
  Task* tasks_ = nullptr;
  std::atomic<bool> pending_{false};  // a listed task may take helpers
  uint32_t idle_ = 0;
  bool stopping_ = false;
};

Pool& pool() {
  // Workers hash with libcrypto. Initialising it first registers its exit-time
  // cleanup before the pool's, so the workers are joined (their per-thread
  // libcrypto state released) before libcrypto tears its thread keys down.
  // Its configuration is loaded here too: a worker that loaded it on its
  // first digest fetch kept error state libcrypto never released.
  static const bool crypto = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
  (void)crypto;
  static Pool instance;
  return instance;
}

struct Scratch {
  void* Memory = nullptr;
  size_t Size = 0;
  ~Scratch() { std::free(Memory); }
};

thread_local Scratch t_scratch;

}  // namespace

int osCltWorkPool_Run(uint32_t threads, uint32_t count, void (*fn)(void* arg, uint32_t index), void* arg) {
  if (threads == 0 || !fn) return OSCLT_ERR_INTERNAL_ERROR;
  if (count == 0) return OSCLT_ERR_SUCCESS;
  Task task;
  task.Fn = fn;
  task.Arg = arg;
  task.Count = count;
  pool().run(std::min(threads, count) - 1, &task);
  return OSCLT_ERR_SUCCESS;
}

void* osCltWorkPool_Scratch(size_t bytes) {
  Scratch& scratch = t_scratch;
  if (bytes <= scratch.Size && scratch.Memory) return scratch.Memory;
  // Grown in steps so a slowly rising demand does not reallocate every time;
  // the old contents are not kept.
  const size_t size = std::max(bytes, scratch.Size + scratch.Size / 2);
  std::free(scratch.Memory);
  scratch.Size = 0;
  scratch.Memory = std::malloc(size == 0 ? 1 : size);
  if (scratch.Memory) scratch.Size = size;
  return scratch.Memory;
}

uint32_t osCltWorkPool_WorkerCount() { return pool().workerCount(); }
