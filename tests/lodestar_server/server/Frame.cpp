#include "Frame.h"

#include <lzo/lzo1x.h>
#include <openssl/evp.h>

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
    wake_.notify_all();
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

}  // namespace

void forEachInParallel(size_t count, size_t bytes, const std::function<void(size_t)>& work) {
  constexpr size_t kBytesPerThread = 256 * 1024;
  const size_t threads = std::min({kMostThreads, count, bytes / kBytesPerThread,
                                   size_t(std::max(1u, std::thread::hardware_concurrency()))});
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
  const size_t helpers = std::min({kMostThreads - 1, count, size_t(std::thread::hardware_concurrency())});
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

Digest md5(std::initializer_list<std::span<const uint8_t>> parts) {
  // Fetched once: the lookup behind EVP_md5() takes a lock that the threads
  // hashing a payload's pieces would all contend for.
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "MD5", nullptr);
  Digest d{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), method ? method : EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5 init");
  for (auto p : parts)
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) throw std::runtime_error("MD5 update");
  if (EVP_DigestFinal_ex(ctx.get(), d.data(), &len) != 1) throw std::runtime_error("MD5 final");
  return d;
}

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
    // One digest per piece: independent, so large payloads hash on several threads.
    computed.resize((payload.size() + kChecksumPiece - 1) / kChecksumPiece);
    forEachInParallel(computed.size(), payload.size(), [&](size_t i) {
      computed[i] = md5({payload.subspan(i * kChecksumPiece, std::min(kChecksumPiece, payload.size() - i * kChecksumPiece))});
    });
    pieces = computed;
  }
  static_assert(sizeof(Digest) == 16);  // the digests lie end to end, as hashed
  const std::span<const uint8_t> digests(pieces.empty() ? nullptr : pieces.front().data(), pieces.size() * 16);
  return md5({body, digests, header.subspan(16, 16)});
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

std::optional<Bytes> decompressRegions(std::span<const uint8_t> in, size_t limit, std::string* why) {
  Bytes out;
  if (!decompressRegions(in, limit, out, why)) return std::nullopt;
  return out;
}

bool decompressRegions(std::span<const uint8_t> in, size_t limit, Bytes& out, std::string* why) {
  auto bad = [&](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  out.clear();
  if (in.empty()) return true;
  if (in.size() < 2) return bad("compressed body of one byte");
  const size_t count = size_t(in[0]) << 8 | in[1];
  if (count == 0) return bad("zero regions");
  const size_t tableEnd = 2 + kRegionHeader * count;
  if (tableEnd > in.size()) return bad("region table passes the body");
  if (!lzoReady()) return bad("LZO initialisation failed");
  // One allocation for what the table claims, bounded by the limit; each
  // region is still checked below as it is restored.
  uint64_t claimed = 0;
  for (size_t i = 0; i < count; ++i) claimed += getU32At(in, 2 + kRegionHeader * i + 9);
  out.reserve(size_t(std::min<uint64_t>(claimed, limit)));
  size_t stored = tableEnd;
  for (size_t i = 0; i < count; ++i) {
    const size_t h = 2 + kRegionHeader * i;
    const uint8_t algo = in[h];
    const uint32_t storedSize = getU32At(in, h + 1), storedOffset = getU32At(in, h + 5);
    const uint32_t size = getU32At(in, h + 9), offset = getU32At(in, h + 13);
    const std::string region = "region " + std::to_string(i) + ": ";
    if (storedOffset != stored) return bad(region + "stored offset " + std::to_string(storedOffset) + " not packed");
    if (storedSize > in.size() - stored) return bad(region + "stored bytes pass the body");
    if (offset != out.size()) return bad(region + "uncompressed offset " + std::to_string(offset) + " leaves a gap");
    if (size > limit - out.size()) return bad(region + "expands beyond the frame limit");
    auto src = in.subspan(storedOffset, storedSize);
    if (algo == kAlgoRaw) {
      if (storedSize != size) return bad(region + "raw region with different sizes");
      out.insert(out.end(), src.begin(), src.end());
    } else if (algo == kAlgoLzo) {
      if (storedSize >= size) return bad(region + "LZO region that does not shrink");
      out.resize(out.size() + size);
      lzo_uint got = size;
      int rc = lzo1x_decompress_safe(src.data(), src.size(), out.data() + offset, &got, nullptr);
      if (rc != LZO_E_OK || got != size) return bad(region + "LZO data does not restore its size");
    } else {
      return bad(region + "algorithm " + std::to_string(algo));
    }
    stored += storedSize;
  }
  if (stored != in.size()) return bad("bytes after the last region");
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
