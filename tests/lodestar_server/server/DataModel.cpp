/*
 * Keeps each object's bytes as an ordered map of shared runs, with gaps standing for holes, and
 * each store's chunks in buckets sorted by hash. Every change that lays bytes or a hole into a
 * range first clears it with cut(), which hands back the place where put() adds new runs; the two
 * keep dataBytes_ in step. Readers start from the last run at or before the offset and walk
 * forward. The extent map and the index take no lock themselves: DataModel runs its callbacks
 * under one mutex.
 */
#include "DataModel.h"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace lodestar_test {

Sha1 sha1(std::span<const uint8_t> data) {
  // Fetched once: the lookup behind EVP_sha1() takes a lock that the threads
  // checking a section's chunks would all contend for.
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  Sha1 out{};
  unsigned len = 0;
  // A failed fetch leaves method null, and the legacy EVP_sha1() takes its place.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, method ? method : EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 failed");
  return out;
}

Bytes seededBytes(size_t size, uint64_t seed) { return seededBytesAt(0, size, seed); }

Bytes seededBytesAt(uint64_t offset, size_t size, uint64_t seed) {
  Bytes out(size);
  // splitmix64, little-endian words; word k comes from the state after k + 1
  // steps, so a stretch starts at the word that holds its first byte.
  uint64_t word = offset / 8;
  // Skips whole words by advancing the state. For offset 13, word is 1, so one step is added here
  // and the loop's own step gives the state for word 1.
  seed += word * 0x9E3779B97F4A7C15u;
  for (size_t at = 0; at < size; ++word) {
    uint64_t z = (seed += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    // Only the first word can start partway: offset 13 begins at its byte 5. After that pass at is
    // no longer 0, so later words start at byte 0.
    for (uint64_t b = at == 0 ? offset % 8 : 0; b < 8 && at < size; ++b) out[at++] = uint8_t(z >> (8 * b));
  }
  return out;
}

// The range must already be clear: emplace_hint leaves an existing run at that offset alone, yet
// dataBytes_ would still grow.
ExtentMap::Runs::iterator ExtentMap::put(Runs::iterator hint, uint64_t offset, Run run) {
  dataBytes_ += run.Size;
  return runs_.emplace_hint(hint, offset, std::move(run));
}

// Leaves size_ to the caller. Cutting [30, 60) from a run [0, 100) leaves [0, 30) and [60, 100),
// and dataBytes_ goes down by 100, then up by 30 and 40.
ExtentMap::Runs::iterator ExtentMap::cut(uint64_t offset, uint64_t end) {
  // Trim or split the runs that [offset, end) overlaps; the pieces outside
  // keep sharing their bytes.
  auto it = runs_.lower_bound(offset);
  // Runs never overlap, so of those starting before offset only the nearest can reach into the
  // range.
  if (it != runs_.begin()) {
    auto before = std::prev(it);
    if (before->first + before->second.Size > offset) it = before;
  }
  while (it != runs_.end() && it->first < end) {
    const uint64_t runStart = it->first, runEnd = runStart + it->second.Size;
    Run run = std::move(it->second);
    it = runs_.erase(it);
    dataBytes_ -= run.Size;
    // Copies the owner, so it has to come before the right-hand piece moves it away.
    if (runStart < offset) put(it, runStart, Run{run.Owner, run.From, size_t(offset - runStart)});
    // The right-hand piece starts at end, so making it the current run also stops the loop.
    if (runEnd > end) it = put(it, end, Run{std::move(run.Owner), run.From + size_t(end - runStart), size_t(runEnd - end)});
  }
  return it;
}

void ExtentMap::write(uint64_t offset, std::span<const uint8_t> data) {
  write(offset, Bytes(data.begin(), data.end()));
}

void ExtentMap::write(uint64_t offset, Bytes&& data) {
  if (data.empty()) return;
  const ChunkBytes piece(std::make_shared<const Bytes>(std::move(data)));
  write(offset, std::span<const ChunkBytes>(&piece, 1));
}

void ExtentMap::write(uint64_t offset, std::span<const ChunkBytes> pieces) {
  uint64_t total = 0;
  for (const ChunkBytes& p : pieces) total += p.size();
  // An empty write changes nothing, not even the size when offset lies past the end.
  if (total == 0) return;
  auto hint = cut(offset, offset + total);
  uint64_t at = offset;
  // Pieces that follow one another in the same block (the new chunks of a
  // stored section) make one run.
  Run run;
  uint64_t runAt = offset;
  for (const ChunkBytes& p : pieces) {
    if (p.size() == 0) continue;
    // Adjacent addresses alone are not enough: two separate blocks may happen to touch, and the
    // run would keep only the first alive. Neither owner ordering before the other means they
    // share one block.
    const bool follows = run.Size != 0 && p.Data.get() == run.data() + run.Size && !p.Data.owner_before(run.Owner) &&
                         !run.Owner.owner_before(p.Data);
    if (follows) {
      run.Size += p.size();
    } else {
      if (run.Size != 0) put(hint, runAt, std::move(run));
      run = Run{p.Data, 0, p.size()};
      runAt = at;
    }
    at += p.size();
  }
  // The loop stores a run only when the next one begins, so the last is still pending here.
  if (run.Size != 0) put(hint, runAt, std::move(run));
  size_ = std::max(size_, offset + total);
}

void ExtentMap::punch(uint64_t offset, uint64_t n) {
  if (n == 0) return;
  cut(offset, offset + n);
  size_ = std::max(size_, offset + n);
}

void ExtentMap::copy(const ExtentMap& from, uint64_t offset, uint64_t n, uint64_t to) {
  if (n == 0) return;
  // Slices of from's runs, taken before the target range is cleared: from may be this map.
  std::vector<std::pair<uint64_t, Run>> pieces;
  // Stops at the source's end; the rest of the target stays a hole. With a source of 100 bytes,
  // copying 50 from offset 80 to 200 gives data in [200, 220) and a hole up to 250.
  const uint64_t end = offset + std::min(n, from.size_ > offset ? from.size_ - offset : 0);
  auto it = from.runs_.upper_bound(offset);
  if (it != from.runs_.begin()) --it;
  for (; it != from.runs_.end() && it->first < end; ++it) {
    const uint64_t a = std::max(offset, it->first), b = std::min(end, it->first + it->second.Size);
    if (a < b) pieces.emplace_back(to + (a - offset), Run{it->second.Owner, it->second.From + size_t(a - it->first), size_t(b - a)});
  }
  auto hint = cut(to, to + n);
  size_ = std::max(size_, to + n);
  for (auto& [at, run] : pieces) put(hint, at, std::move(run));
}

void ExtentMap::truncate(uint64_t size) {
  auto it = runs_.lower_bound(size);
  for (auto e = it; e != runs_.end(); ++e) dataBytes_ -= e->second.Size;
  runs_.erase(it, runs_.end());
  // Only the last remaining run can cross the new size. Truncating a run [0, 100) to 60 takes 40
  // from dataBytes_ and shortens the run without touching its shared bytes.
  if (!runs_.empty()) {
    auto& [at, run] = *runs_.rbegin();
    if (at + run.Size > size) {
      dataBytes_ -= at + run.Size - size;
      run.Size = size_t(size - at);
    }
  }
  size_ = size;
}

Bytes ExtentMap::read(uint64_t offset, uint64_t n) const {
  if (offset >= size_) return {};
  n = std::min(n, size_ - offset);
  // Zero-filled up front, so holes need no handling in the loop.
  Bytes out(n, 0);
  auto it = runs_.upper_bound(offset);
  if (it != runs_.begin()) --it;
  for (; it != runs_.end() && it->first < offset + n; ++it) {
    const uint64_t from = std::max(offset, it->first), to = std::min(offset + n, it->first + it->second.Size);
    if (from < to) std::copy_n(it->second.data() + (from - it->first), to - from, out.begin() + long(from - offset));
  }
  return out;
}

std::optional<std::vector<ChunkBytes>> ExtentMap::slices(uint64_t offset, uint64_t n) const {
  std::vector<ChunkBytes> out;
  // Nothing to read gives an empty list, which callers can tell from the nullopt of a hole.
  if (offset >= size_) return out;
  const uint64_t end = offset + std::min(n, size_ - offset);
  uint64_t at = offset;
  auto it = runs_.upper_bound(offset);
  if (it != runs_.begin()) --it;
  for (; it != runs_.end() && at < end; ++it) {
    const uint64_t runEnd = it->first + it->second.Size;
    if (runEnd <= at) continue;
    if (it->first > at) return std::nullopt;  // a hole before this run
    const uint64_t to = std::min(end, runEnd);
    const Run& run = it->second;
    // The slice shares ownership of the whole block, so it stays valid after the map drops or cuts
    // the run.
    out.emplace_back(std::shared_ptr<const uint8_t>(run.Owner, run.data() + (at - it->first)), size_t(to - at));
    at = to;
  }
  if (at < end) return std::nullopt;  // a hole up to the end
  return out;
}

std::vector<ExtentMap::Extent> ExtentMap::extents(uint64_t offset, uint64_t n) const {
  std::vector<Extent> out;
  if (offset >= size_) return out;
  const uint64_t end = offset + std::min(n, size_ - offset);
  auto add = [&](uint64_t from, uint64_t to, bool hole) {
    if (from >= to) return;
    // Joins neighbours of one kind, so runs [10, 20) and [20, 30) come out as a single data extent
    // [10, 30).
    if (!out.empty() && out.back().Hole == hole && out.back().Offset + out.back().Size == from)
      out.back().Size += to - from;
    else
      out.push_back({from, to - from, hole});
  };
  uint64_t at = offset;
  auto it = runs_.upper_bound(offset);
  if (it != runs_.begin()) --it;
  for (; it != runs_.end() && it->first < end; ++it) {
    const uint64_t from = std::max(at, it->first), to = std::min(end, it->first + it->second.Size);
    if (to <= at) continue;
    add(at, from, true);
    add(from, to, false);
    at = to;
  }
  add(at, end, true);
  return out;
}

namespace {
auto lowerBound(const std::vector<ChunkIndex::Entry>& bucket, const Sha1& hash) {
  return std::lower_bound(bucket.begin(), bucket.end(), hash,
                          [](const ChunkIndex::Entry& e, const Sha1& h) { return Sha1Less{}(e.Hash, h); });
}
}  // namespace

// The entry lives inside its bucket's vector, so a later insert into that bucket can invalidate
// the pointer.
const ChunkIndex::Entry* ChunkIndex::find(const Sha1& hash) const {
  if (buckets_.empty()) return nullptr;
  const auto& bucket = buckets_[bucketOf(hash)];
  auto it = lowerBound(bucket, hash);
  return it != bucket.end() && it->Hash == hash ? &*it : nullptr;
}

bool ChunkIndex::insert(const Sha1& hash, ChunkBytes bytes) {
  if (buckets_.empty()) buckets_.resize(kBuckets);
  auto& bucket = buckets_[bucketOf(hash)];
  auto it = lowerBound(bucket, hash);
  // The first bytes stored under a hash stay, and the ones passed in are dropped.
  if (it != bucket.end() && it->Hash == hash) return false;
  bucket.insert(it, Entry{hash, std::move(bytes)});
  ++size_;
  return true;
}

const ChunkIndex::Entry* ChunkIndex::lowestWithPrefix(std::span<const uint8_t> prefix) const {
  if (buckets_.empty() || prefix.empty() || prefix.size() > Sha1{}.size()) return nullptr;
  Sha1 low{};
  // Padding the prefix with zeros gives the lowest hash that could start with it.
  std::copy(prefix.begin(), prefix.end(), low.begin());
  if (prefix.size() == 1) {
    // Every bucket of the first byte matches; the first one holding a chunk has the lowest.
    for (size_t b = bucketOf(low), end = b + 256; b < end; ++b)
      if (!buckets_[b].empty()) return &buckets_[b].front();
    return nullptr;
  }
  // Two or more prefix bytes settle the bucket: ab cd 12 can only be in bucket 0xabcd.
  const auto& bucket = buckets_[bucketOf(low)];
  auto it = lowerBound(bucket, low);
  // The first hash not below low may already lie past the prefix, so its leading bytes are
  // compared.
  if (it == bucket.end() || !std::equal(prefix.begin(), prefix.end(), it->Hash.begin())) return nullptr;
  return &*it;
}

// The mutex is not recursive, so f must not call back into this model, and the references it gets
// are guarded only until it returns.
void DataModel::withObject(const std::string& store, uint64_t objectId,
                           const std::function<void(StoreData&, ObjectData&)>& f) {
  std::lock_guard lock(mutex_);
  StoreData& s = stores_[store];
  f(s, s.Objects[objectId]);
}

void DataModel::withStore(const std::string& store, const std::function<void(StoreData&)>& f) {
  std::lock_guard lock(mutex_);
  f(stores_[store]);
}

// Takes the same lock as the callbacks, so an id needed inside one has to be drawn beforehand.
uint64_t DataModel::nextJobId() {
  std::lock_guard lock(mutex_);
  return nextJobId_++;
}

}  // namespace lodestar_test
