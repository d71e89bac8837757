// Room for chunk and object bytes that the server keeps. Large blocks are
// carved from slabs of huge pages: faulting in a kept payload a 4 KiB page at
// a time cost more than receiving it (on a virtual machine a fault can take
// longer than copying the page), and a slab takes one fault per 2 MiB. Once a
// process has filled a slab, the next one is faulted in on a thread of its
// own while the current one fills, so that the requests find their pages there.
#include <sys/mman.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "DataModel.h"

namespace lodestar_test {

namespace {

// Under the address sanitizer every block is a heap allocation of its own,
// so that a read past its end or after its release still shows.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSlabs = false;
#else
constexpr bool kSlabs = true;
#endif

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kSlabBytes = size_t{32} << 20;
// Smaller blocks (short byte writes, test-sized sections) come from the heap:
// a slab's first touch takes a whole huge page.
constexpr size_t kSlabFrom = size_t{64} << 10;
constexpr size_t kAlign = 64;

size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// A huge-page-aligned mapping; unmapped when the last block carved from it goes.
class Slab {
 public:
  explicit Slab(size_t bytes) : bytes_(roundUp(bytes, kHugePage)) {
    // Mapped a huge page larger, then trimmed to an aligned start.
    void* p = ::mmap(nullptr, bytes_ + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto* raw = static_cast<uint8_t*>(p);
    base_ = reinterpret_cast<uint8_t*>(roundUp(reinterpret_cast<uintptr_t>(raw), kHugePage));
    if (base_ != raw) ::munmap(raw, size_t(base_ - raw));
    if (const size_t tail = size_t(raw + bytes_ + kHugePage - (base_ + bytes_))) ::munmap(base_ + bytes_, tail);
    // Only advice: without transparent huge pages the slab works on small pages.
    (void)::madvise(base_, bytes_, MADV_HUGEPAGE);
  }
  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;
  ~Slab() { ::munmap(base_, bytes_); }

  // Takes every page now rather than at first touch. Older systems lack the
  // advice: there the pages come in as blocks are written.
  bool populate() {
#ifdef MADV_POPULATE_WRITE
    return ::madvise(base_, bytes_, MADV_POPULATE_WRITE) == 0;
#else
    return false;
#endif
  }
  // For a slab no block was carved from yet.
  void touch() { std::memset(base_, 0, bytes_); }

  // The next size bytes, or null when they do not fit.
  uint8_t* carve(size_t size) {
    if (size > bytes_ - used_) return nullptr;
    uint8_t* at = base_ + used_;
    used_ = std::min(bytes_, roundUp(used_ + size, kAlign));
    return at;
  }

 private:
  size_t bytes_;
  uint8_t* base_ = nullptr;
  size_t used_ = 0;
};

struct Slabs {
  std::mutex Mutex;
  std::condition_variable Wake;
  std::shared_ptr<Slab> Current;
  // The next slabs: reserved ones, or the spare, taken whether its pages are in yet or not.
  std::deque<std::shared_ptr<Slab>> Ready;
  std::shared_ptr<Slab> ToFault;  // the spare, for the faulting thread
  bool Ahead = false;             // a slab was filled: keep a spare
  bool Faulter = false;           // its thread runs
};

// Never destroyed: blocks held by statics may outlive any other order of teardown.
Slabs& slabs() {
  static Slabs* s = new Slabs;
  return *s;
}

void faultSpares(Slabs& s) {
  std::unique_lock lock(s.Mutex);
  for (;;) {
    s.Wake.wait(lock, [&] { return s.ToFault != nullptr; });
    const std::shared_ptr<Slab> slab = std::move(s.ToFault);
    lock.unlock();
    slab->populate();
    lock.lock();
  }
}

// Under s.Mutex.
void keepSpare(Slabs& s) {
  if (!s.Ahead || !s.Ready.empty()) return;
  s.Ready.push_back(std::make_shared<Slab>(kSlabBytes));
  if (!s.Faulter) {
    try {
      std::thread([&s] { faultSpares(s); }).detach();
      s.Faulter = true;
    } catch (const std::system_error&) {
      return;  // no thread to spare: the pages come in as blocks are written
    }
  }
  s.ToFault = s.Ready.back();
  s.Wake.notify_one();
}

std::shared_ptr<uint8_t> fromHeap(size_t size) {
  std::shared_ptr<uint8_t[]> block = std::make_shared_for_overwrite<uint8_t[]>(size);
  return std::shared_ptr<uint8_t>(block, block.get());
}

}  // namespace

std::shared_ptr<uint8_t> newChunkBlock(size_t size) {
  if (!kSlabs || size < kSlabFrom) return fromHeap(size);
  // A block too large to share a slab well has one to itself.
  if (size > kSlabBytes / 2) {
    auto own = std::make_shared<Slab>(size);
    return std::shared_ptr<uint8_t>(own, own->carve(size));
  }
  Slabs& s = slabs();
  std::lock_guard<std::mutex> hold(s.Mutex);
  uint8_t* at = s.Current ? s.Current->carve(size) : nullptr;
  if (!at) {
    // The old slab's tail stays unused; its blocks keep it.
    s.Ahead = s.Current != nullptr;
    if (s.Ready.empty()) {
      s.Current = std::make_shared<Slab>(kSlabBytes);
    } else {
      s.Current = std::move(s.Ready.front());
      s.Ready.pop_front();
    }
    at = s.Current->carve(size);
  }
  keepSpare(s);
  return std::shared_ptr<uint8_t>(s.Current, at);
}

void reserveChunkBlocks(size_t bytes) {
  if (!kSlabs) return;
  for (size_t reserved = 0; reserved < bytes; reserved += kSlabBytes) {
    auto slab = std::make_shared<Slab>(kSlabBytes);
    if (!slab->populate()) slab->touch();
    Slabs& s = slabs();
    std::lock_guard<std::mutex> hold(s.Mutex);
    s.Ready.push_back(std::move(slab));
  }
}

}  // namespace lodestar_test
