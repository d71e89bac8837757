// The scratch pad's two workers as long-lived threads. Each handle runs one
// job at a time: a start waits for nothing (the caller has joined the last
// job), a join waits for the job to end. Starting a thread per record cost
// more than the record's own work: thread creation, a fresh stack faulted in
// for LZO's dictionary, and the stack handed back to the kernel at exit.
#include <condition_variable>
#include <mutex>
#include <new>

#include "mod_lib/Threads.h"
#include "mod_scratchpad/ScratchPad.h"

struct ScratchPadWorker {
  std::mutex Lock;
  std::condition_variable Posted;  // a job or the stop for the thread
  std::condition_variable Ended;   // the job is done
  void* (*Job)(void*) = nullptr;
  void* Argument = nullptr;
  bool Busy = false;  // posted and not yet ended
  bool Stop = false;
  uint64_t ThreadId = 0;
};

namespace {

void* workerMain(void* argument) {
  auto* w = static_cast<ScratchPadWorker*>(argument);
  std::unique_lock lock(w->Lock);
  for (;;) {
    w->Posted.wait(lock, [w] { return w->Job != nullptr || w->Stop; });
    if (w->Job == nullptr) return nullptr;
    void* (*job)(void*) = w->Job;
    void* jobArgument = w->Argument;
    w->Job = nullptr;
    lock.unlock();
    job(jobArgument);
    lock.lock();
    w->Busy = false;
    w->Ended.notify_all();
  }
}

}  // namespace

ErrorNum osCltSPPrv_StartJob(LogContextType* pLogContext, ScratchPadThreadHandle* pThread, uint64_t stackSize,
                             void* (*job)(void*), void* argument) {
  ScratchPadWorker* w = pThread->pWorker;
  if (w == nullptr) {
    w = new (std::nothrow) ScratchPadWorker;
    if (w == nullptr) {
      OSCLT_LOG_FAIL(pLogContext, OSCLT_CLTERR_MALLOC_FAILURE, "Failed to allocate %lu bytes",
                     static_cast<unsigned long>(sizeof(ScratchPadWorker)));
      return OSCLT_CLTERR_MALLOC_FAILURE;
    }
    const ErrorNum status = osCltThr_CreateThread(pLogContext, &w->ThreadId, stackSize, workerMain, w);
    if (status != OSCLT_ERR_SUCCESS) {
      delete w;
      return status;
    }
    pThread->pWorker = w;
    pThread->ThreadId = w->ThreadId;
  }
  pThread->Joined = 0;
  pThread->Result = OSCLT_ERR_SUCCESS;
  {
    std::lock_guard lock(w->Lock);
    w->Job = job;
    w->Argument = argument;
    w->Busy = true;
  }
  w->Posted.notify_one();
  return OSCLT_ERR_SUCCESS;
}

void osCltSPPrv_WaitJob(ScratchPadThreadHandle* pThread) {
  ScratchPadWorker* w = pThread->pWorker;
  if (w == nullptr) return;
  std::unique_lock lock(w->Lock);
  w->Ended.wait(lock, [w] { return !w->Busy; });
}

ErrorNum osCltSPPrv_StopWorker(LogContextType* pLogContext, ScratchPadThreadHandle* pThread) {
  ScratchPadWorker* w = pThread->pWorker;
  if (w == nullptr) return OSCLT_ERR_SUCCESS;
  {
    std::lock_guard lock(w->Lock);
    w->Stop = true;
  }
  w->Posted.notify_one();
  // The thread finishes a job still running before it sees the stop.
  const ErrorNum status = osCltThr_JoinThread(pLogContext, w->ThreadId);
  delete w;
  pThread->pWorker = nullptr;
  pThread->Joined = 1;
  return status;
}
