// The kept work areas of the teaming layer's calls (TeamFanOut.h).
#include <cstdlib>
#include <mutex>
#include <vector>

#include "mod_teaming/TeamFanOut.h"

namespace teaming {

namespace {

// Under the address sanitizer every area goes back to the system, so that a
// use after the call still shows.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeep = false;
#else
constexpr bool kKeep = true;
#endif

// One session's calls need a few megabytes at a time: a page of a teamed
// listing takes an area per member.
constexpr size_t kMostKeptBytes = 16u << 20;
constexpr size_t kMostKeptAreas = 160;

// Each area is preceded by its size.
struct alignas(std::max_align_t) Header {
  size_t Bytes;
};

struct Kept {
  std::mutex Mutex;
  std::vector<Header*> Areas;  // the most recently given back last
  size_t Bytes = 0;
};

// Never destroyed: a session closed by a late destructor at exit still gives its areas back.
Kept& kept() {
  static Kept* k = new Kept;
  return *k;
}

}  // namespace

void* osCltTeamPrv_TakeWorkArea(size_t bytes) noexcept {
  if (kKeep) {
    Kept& k = kept();
    std::lock_guard<std::mutex> hold(k.Mutex);
    for (size_t i = k.Areas.size(); i-- > 0;) {
      Header* h = k.Areas[i];
      if (h->Bytes != bytes) continue;
      k.Areas.erase(k.Areas.begin() + static_cast<std::ptrdiff_t>(i));
      k.Bytes -= bytes;
      return h + 1;
    }
  }
  if (bytes > SIZE_MAX - sizeof(Header)) return nullptr;
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + bytes));
  if (!h) return nullptr;
  h->Bytes = bytes;
  return h + 1;
}

void osCltTeamPrv_GiveBackWorkArea(void* area) noexcept {
  if (!area) return;
  Header* h = static_cast<Header*>(area) - 1;
  if (kKeep) {
    Kept& k = kept();
    std::lock_guard<std::mutex> hold(k.Mutex);
    if (k.Areas.size() < kMostKeptAreas && h->Bytes <= kMostKeptBytes - k.Bytes) {
      try {
        k.Areas.push_back(h);
        k.Bytes += h->Bytes;
        return;
      } catch (...) {
      }
    }
  }
  std::free(h);
}

}  // namespace teaming
