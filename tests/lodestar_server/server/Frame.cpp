#include "Frame.h"

#include <lzo/lzo1x.h>
#include <openssl/evp.h>

#include "mod_lib/Md5Lanes.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace lodestar_test {

Header parseHeader(std::span<const uint8_t> f) {
  Header h;
  std::memcpy(h.Checksum.data(), f.data(), 16);
  h.FrameSize = getU32At(f, 16);
  h.PayloadSize = getU32At(f, 20);
  h.ExchId = getU32At(f, 24);
  h.PayId = f[28];
  h.Flags = f[29];
  h.Type = f[30];
  h.Version = f[31];
  return h;
}

void putHeader(Bytes& f, const Header& h) {
  std::memcpy(f.data(), h.Checksum.data(), 16);
  putU32At(f, 16, h.FrameSize);
  putU32At(f, 20, h.PayloadSize);
  putU32At(f, 24, h.ExchId);
  f[28] = h.PayId;
  f[29] = h.Flags;
  f[30] = h.Type;
  f[31] = h.Version;
}

namespace {

constexpr size_t kMostThreads = 4;

// Helpers kept for the whole process: a large frame's checks would otherwise
// start and join threads on every request. Callers post tickets; a helper that
// takes one joins that call's work. A call withdraws the tickets no helper has
// taken once its own loop ends, and waits only for the helpers inside it.
class Helpers {
 public:
  struct Call {
    std::atomic<size_t> Next{0};
    size_t Count = 0;
    std::function<void(size_t)> Work;
    std::exception_ptr Failure;
    std::mutex FailureMutex;
    int Inside = 0;  // helpers running it, under the pool's mutex
  };

  static Helpers& instance() {
    // Never destroyed: helpers may still wait for work while the process ends.
    static Helpers* const helpers = new Helpers;
    return *helpers;
  }

  // Offers the call to up to extra helpers.
  void post(Call& call, size_t extra) {
    {
      std::lock_guard lock(mutex_);
      startHelpers(extra);
      for (size_t i = 0; i < extra; ++i) tickets_.push_back(&call);
    }
    // One helper per ticket: waking them all would send the rest back to sleep.
    for (size_t i = 0; i < extra; ++i) wake_.notify_one();
  }

  // Runs what is left of the call here, or drops it, then waits for the
  // helpers inside it.
  void settle(Call& call, bool runRest) {
    if (runRest)
      work(call);
    else
      call.Next = call.Count;
    std::unique_lock lock(mutex_);
    std::erase(tickets_, &call);
    done_.wait(lock, [&] { return call.Inside == 0; });
  }

 private:
  static void work(Call& call) {
    try {
      for (size_t i = call.Next++; i < call.Count; i = call.Next++) call.Work(i);
    } catch (...) {
      std::lock_guard lock(call.FailureMutex);
      if (!call.Failure) call.Failure = std::current_exception();
      call.Next = call.Count;
    }
  }

  void startHelpers(size_t wanted) {
    while (started_ < wanted) {
      try {
        std::thread([this] { helperLoop(); }).detach();
      } catch (const std::system_error&) {
        return;  // no thread to spare: the caller and the helpers there are share the work
      }
      ++started_;
    }
  }

  void helperLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !tickets_.empty(); });
      Call& call = *tickets_.front();
      tickets_.pop_front();
      ++call.Inside;
      lock.unlock();
      work(call);
      lock.lock();
      if (--call.Inside == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<Call*> tickets_;
  size_t started_ = 0;
};

// Read once: the library reads it from a system file on every call, and a
// large frame asks for each piece of work it posts.
size_t cores() {
  static const size_t n = std::max(1u, std::thread::hardware_concurrency());
  return n;
}

}  // namespace

void forEachInParallel(size_t count, size_t bytes, const std::function<void(size_t)>& work) {
  constexpr size_t kBytesPerThread = 256 * 1024;
  const size_t threads = std::min({kMostThreads, count, bytes / kBytesPerThread, cores()});
  if (threads <= 1) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  Helpers::Call call;
  call.Count = count;
  call.Work = [&work](size_t i) { work(i); };
  Helpers::instance().post(call, threads - 1);
  Helpers::instance().settle(call, true);
  if (call.Failure) std::rethrow_exception(call.Failure);
}

struct BackgroundWork::Posted : Helpers::Call {};

BackgroundWork::BackgroundWork() = default;

BackgroundWork::~BackgroundWork() {
  for (auto& call : calls_) Helpers::instance().settle(*call, false);
}

void BackgroundWork::post(size_t count, std::function<void(size_t)> work) {
  if (count == 0) return;
  auto call = std::make_unique<Posted>();
  call->Count = count;
  call->Work = std::move(work);
  // The caller is busy receiving meanwhile: all the checking threads are helpers.
  const size_t helpers = std::min({kMostThreads, count, cores()});
  if (helpers > 0) Helpers::instance().post(*call, helpers);
  calls_.push_back(std::move(call));
}

void BackgroundWork::finish() {
  std::exception_ptr failure;
  for (auto& call : calls_) {
    Helpers::instance().settle(*call, true);
    if (call->Failure && !failure) failure = call->Failure;
  }
  calls_.clear();
  if (failure) std::rethrow_exception(failure);
}

namespace {

using DigestState = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestState newMd5() {
  // Fetched once: the lookup behind EVP_md5() takes a lock that the threads
  // hashing a payload's pieces would all contend for.
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "MD5", nullptr);
  DigestState ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), method ? method : EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5 init");
  return ctx;
}

void md5Update(EVP_MD_CTX* ctx, std::span<const uint8_t> part) {
  if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) throw std::runtime_error("MD5 update");
}

Digest md5Finish(EVP_MD_CTX* ctx) {
  Digest d{};
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx, d.data(), &len) != 1) throw std::runtime_error("MD5 final");
  return d;
}

// A worker hashes the same bodies over and over: every open of a team asks
// each member for the same store record (18 KiB) with the same credentials.
// The digest state after a body is kept per thread for the last few bodies,
// so that an equal body costs a comparison instead of its hashing.
constexpr size_t kKeptBodyMinimum = 1024, kKeptBodyMaximum = 64 * 1024, kKeptBodies = 8;
struct KeptBody {
  Bytes Body;
  DigestState State{nullptr, EVP_MD_CTX_free};
};

// The digest state after body, hashed or as kept.
DigestState md5AfterBody(std::span<const uint8_t> body) {
  if (body.size() < kKeptBodyMinimum || body.size() > kKeptBodyMaximum) {
    DigestState ctx = newMd5();
    md5Update(ctx.get(), body);
    return ctx;
  }
  thread_local KeptBody kept[kKeptBodies];
  thread_local size_t next = 0;
  for (const KeptBody& k : kept)
    if (k.State && std::equal(body.begin(), body.end(), k.Body.begin(), k.Body.end())) {
      DigestState ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      if (!ctx || EVP_MD_CTX_copy_ex(ctx.get(), k.State.get()) != 1) throw std::runtime_error("MD5 copy");
      return ctx;
    }
  DigestState ctx = newMd5();
  md5Update(ctx.get(), body);
  KeptBody& k = kept[next++ % kKeptBodies];
  k.Body.clear();  // matches nothing until both are in place
  if (!k.State) k.State.reset(EVP_MD_CTX_new());
  if (!k.State || EVP_MD_CTX_copy_ex(k.State.get(), ctx.get()) != 1) {
    k.State.reset();
    return ctx;
  }
  k.Body.assign(body.begin(), body.end());
  return ctx;
}

}  // namespace

Digest md5(std::initializer_list<std::span<const uint8_t>> parts) {
  DigestState ctx = newMd5();
  for (auto p : parts) md5Update(ctx.get(), p);
  return md5Finish(ctx.get());
}

namespace {

// The digest of every piece of payload, one per digest given: hashed side by
// side, and a large payload on several threads.
void hashPieces(std::span<const uint8_t> payload, std::span<Digest> digests) {
  static_assert(sizeof(Digest) == OSCLT_MD5_DIGEST_SIZE);
  const size_t width = osCltMd5_Width();
  const size_t groups = (digests.size() + width - 1) / width;
  forEachInParallel(groups, payload.size(), [&](size_t g) {
    const size_t count = std::min(width, digests.size() - g * width);
    if (!osCltMd5_Pieces(payload.data(), payload.size(), kChecksumPiece, g * width, count, digests[g * width].data()))
      throw std::runtime_error("MD5 of payload pieces");
  });
}

}  // namespace

Digest frameChecksum(std::span<const uint8_t> header, std::span<const uint8_t> body, std::span<const uint8_t> payload,
                     uint8_t version, std::span<const Digest> pieces) {
  const bool checksumsOff = header[29] & kFlagChecksumsOff;
  if (version <= 4) {
    // Double MD5 of header bytes 16.. and body, then the payload or the inner digest.
    auto head = header.subspan(16);
    if (checksumsOff) payload = {};
    Digest inner = md5({head, body, payload});
    return md5({head, body, inner});
  }
  if (version >= 8 && checksumsOff) return Digest{};
  std::vector<Digest> computed;
  if (checksumsOff) {
    pieces = {};
  } else if (pieces.size() != (payload.size() + kChecksumPiece - 1) / kChecksumPiece) {
    // One digest per piece: independent, so they hash side by side, and
    // large payloads on several threads.
    computed.resize((payload.size() + kChecksumPiece - 1) / kChecksumPiece);
    hashPieces(payload, computed);
    pieces = computed;
  }
  static_assert(sizeof(Digest) == 16);  // the digests lie end to end, as hashed
  const std::span<const uint8_t> digests(pieces.empty() ? nullptr : pieces.front().data(), pieces.size() * 16);
  DigestState ctx = md5AfterBody(body);
  md5Update(ctx.get(), digests);
  md5Update(ctx.get(), header.subspan(16, 16));
  return md5Finish(ctx.get());
}

namespace {
constexpr size_t kRegionHeader = 17;
constexpr size_t kRegionSize = 0x40000;
constexpr uint8_t kAlgoRaw = 0, kAlgoLzo = 6;

bool lzoReady() {
  static const bool ready = lzo_init() == LZO_E_OK;
  return ready;
}
}  // namespace

namespace {

// The region table of a compressed buffer of total bytes, read from its first
// bytes (the table at least): the regions in order up to the first fault in
// the layout, which fault names. What the stored bytes restore to is checked
// as each region is restored.
struct RegionTable {
  struct Region {
    uint8_t Algorithm = 0;
    uint32_t StoredSize = 0, StoredOffset = 0, Size = 0, Offset = 0;
  };
  std::vector<Region> Regions;
  size_t Restored = 0;  // the bytes they restore to
  std::string Fault;
};

RegionTable readRegionTable(std::span<const uint8_t> head, size_t total, size_t limit) {
  RegionTable t;
  if (total == 0) return t;
  if (total < 2) {
    t.Fault = "compressed body of one byte";
    return t;
  }
  const size_t count = size_t(head[0]) << 8 | head[1];
  const size_t tableEnd = 2 + kRegionHeader * count;
  if (count == 0) t.Fault = "zero regions";
  else if (tableEnd > total) t.Fault = "region table passes the body";
  else if (!lzoReady()) t.Fault = "LZO initialisation failed";
  if (!t.Fault.empty()) return t;
  t.Regions.reserve(count);
  size_t stored = tableEnd;
  for (size_t i = 0; i < count; ++i) {
    const size_t h = 2 + kRegionHeader * i;
    const RegionTable::Region r{head[h], getU32At(head, h + 1), getU32At(head, h + 5), getU32At(head, h + 9),
                                getU32At(head, h + 13)};
    const std::string region = "region " + std::to_string(i) + ": ";
    if (r.StoredOffset != stored)
      t.Fault = region + "stored offset " + std::to_string(r.StoredOffset) + " not packed";
    else if (r.StoredSize > total - stored)
      t.Fault = region + "stored bytes pass the body";
    else if (r.Offset != t.Restored)
      t.Fault = region + "uncompressed offset " + std::to_string(r.Offset) + " leaves a gap";
    else if (r.Size > limit - t.Restored)
      t.Fault = region + "expands beyond the frame limit";
    else if (r.Algorithm == kAlgoRaw && r.StoredSize != r.Size)
      t.Fault = region + "raw region with different sizes";
    else if (r.Algorithm == kAlgoLzo && r.StoredSize >= r.Size)
      t.Fault = region + "LZO region that does not shrink";
    else if (r.Algorithm != kAlgoRaw && r.Algorithm != kAlgoLzo)
      t.Fault = region + "algorithm " + std::to_string(r.Algorithm);
    if (!t.Fault.empty()) return t;
    t.Regions.push_back(r);
    t.Restored += r.Size;
    stored += r.StoredSize;
  }
  if (stored != total) t.Fault = "bytes after the last region";
  return t;
}

}  // namespace

size_t regionTableBytes(std::span<const uint8_t> head, size_t total) {
  if (head.size() < 2) return std::min<size_t>(2, total);
  return std::min(total, 2 + kRegionHeader * (size_t(head[0]) << 8 | head[1]));
}

std::optional<size_t> rawRegionsStart(std::span<const uint8_t> head, size_t total, size_t limit) {
  const RegionTable t = readRegionTable(head, total, limit);
  if (!t.Fault.empty() || t.Regions.empty()) return std::nullopt;
  for (const RegionTable::Region& r : t.Regions)
    if (r.Algorithm != kAlgoRaw) return std::nullopt;
  return t.Regions.front().StoredOffset;
}

namespace {

// Restores one region of in (the whole buffer) to out + its offset.
bool restoreRegion(const RegionTable::Region& r, std::span<const uint8_t> in, uint8_t* out) {
  const auto src = in.subspan(r.StoredOffset, r.StoredSize);
  if (r.Algorithm == kAlgoRaw) {
    std::copy(src.begin(), src.end(), out + r.Offset);
    return true;
  }
  lzo_uint got = r.Size;
  return lzo1x_decompress_safe(src.data(), src.size(), out + r.Offset, &got, nullptr) == LZO_E_OK && got == r.Size;
}

std::string restoreFault(size_t region) { return "region " + std::to_string(region) + ": LZO data does not restore its size"; }

}  // namespace

// The regions are restored in order as far as the first fault of the table:
// a region that does not restore comes before it, as if checked in turn.
std::optional<Bytes> decompressRegions(std::span<const uint8_t> in, size_t limit, std::string* why) {
  const RegionTable t = readRegionTable(in, in.size(), limit);
  Bytes out(t.Restored);
  for (size_t i = 0; i < t.Regions.size(); ++i) {
    if (restoreRegion(t.Regions[i], in, out.data())) continue;
    if (why) *why = restoreFault(i);
    return std::nullopt;
  }
  if (!t.Fault.empty()) {
    if (why) *why = t.Fault;
    return std::nullopt;
  }
  return out;
}

struct RegionStream::State {
  RegionTable Table;
  std::unique_ptr<std::atomic<uint8_t>[]> Done;  // per region: 0 waiting, 1 restored, 2 failed
};

RegionStream::RegionStream(size_t total, size_t limit, std::function<uint8_t*(size_t)> room)
    : total_(total), limit_(limit), room_(std::move(room)) {}

RegionStream::~RegionStream() = default;

void RegionStream::received(std::span<const uint8_t> in, BackgroundWork& work) {
  if (!state_) {
    if (in.size() < regionTableBytes(in, total_)) return;
    state_ = std::make_unique<State>();
    state_->Table = readRegionTable(in, total_, limit_);
    out_ = room_(state_->Table.Restored);
    state_->Done = std::make_unique<std::atomic<uint8_t>[]>(state_->Table.Regions.size());
  }
  const auto& regions = state_->Table.Regions;
  const size_t first = posted_;
  while (posted_ < regions.size() && regions[posted_].StoredOffset + size_t(regions[posted_].StoredSize) <= in.size())
    ++posted_;
  work.post(posted_ - first, [state = state_.get(), first, whole = in.data(), total = total_, out = out_](size_t i) {
    const bool ok = restoreRegion(state->Table.Regions[first + i], {whole, total}, out);
    state->Done[first + i].store(ok ? 1 : 2, std::memory_order_release);
  });
}

std::optional<size_t> RegionStream::size() const {
  if (!state_) return std::nullopt;
  return state_->Table.Restored;
}

size_t RegionStream::restored() {
  if (!state_) return 0;
  const auto& regions = state_->Table.Regions;
  while (restoredRegions_ < regions.size() && state_->Done[restoredRegions_].load(std::memory_order_acquire) == 1)
    restoredBytes_ += regions[restoredRegions_++].Size;
  return restoredBytes_;
}

bool RegionStream::outcome(std::string* why) {
  if (total_ == 0) return true;
  if (!state_) return false;
  for (size_t i = 0; i < state_->Table.Regions.size(); ++i) {
    if (state_->Done[i].load(std::memory_order_acquire) == 1) continue;
    if (why) *why = restoreFault(i);
    return false;
  }
  if (!state_->Table.Fault.empty()) {
    if (why) *why = state_->Table.Fault;
    return false;
  }
  restored();
  return true;
}

Bytes compressRegions(std::span<const uint8_t> in) {
  if (in.empty()) return {};
  if (!lzoReady()) throw std::runtime_error("LZO initialisation failed");
  const size_t count = (in.size() + kRegionSize - 1) / kRegionSize;
  Bytes table(2 + kRegionHeader * count), data;
  table[0] = uint8_t(count >> 8);
  table[1] = uint8_t(count);
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  Bytes scratch(kRegionSize + kRegionSize / 16 + 64 + 3);
  for (size_t i = 0; i < count; ++i) {
    auto src = in.subspan(i * kRegionSize, std::min(kRegionSize, in.size() - i * kRegionSize));
    lzo_uint got = scratch.size();
    const bool lzo =
        lzo1x_1_compress(src.data(), src.size(), scratch.data(), &got, work.data()) == LZO_E_OK && got < src.size();
    const size_t h = 2 + kRegionHeader * i;
    table[h] = lzo ? kAlgoLzo : kAlgoRaw;
    putU32At(table, h + 1, uint32_t(lzo ? got : src.size()));
    putU32At(table, h + 5, uint32_t(table.size() + data.size()));
    putU32At(table, h + 9, uint32_t(src.size()));
    putU32At(table, h + 13, uint32_t(i * kRegionSize));
    if (lzo)
      data.insert(data.end(), scratch.begin(), scratch.begin() + got);
    else
      data.insert(data.end(), src.begin(), src.end());
  }
  table.insert(table.end(), data.begin(), data.end());
  return table;
}

}  // namespace lodestar_test
