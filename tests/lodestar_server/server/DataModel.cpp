#include "DataModel.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace lodestar_test {

Sha1 sha1(std::span<const uint8_t> data) {
  Sha1 out{};
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 failed");
  return out;
}

uint64_t ExtentMap::dataBytes() const {
  uint64_t n = 0;
  for (const auto& [at, run] : runs_) n += run.size();
  return n;
}

void ExtentMap::cut(uint64_t offset, uint64_t end) {
  // Trim or split the runs that [offset, end) overlaps.
  auto it = runs_.lower_bound(offset);
  if (it != runs_.begin()) --it;
  while (it != runs_.end() && it->first < end) {
    const uint64_t runStart = it->first, runEnd = runStart + it->second.size();
    if (runEnd <= offset) {
      ++it;
      continue;
    }
    Bytes run = std::move(it->second);
    it = runs_.erase(it);
    if (runStart < offset) runs_.emplace(runStart, Bytes(run.begin(), run.begin() + long(offset - runStart)));
    if (runEnd > end) runs_.emplace(end, Bytes(run.begin() + long(end - runStart), run.end()));
  }
}

void ExtentMap::write(uint64_t offset, std::span<const uint8_t> data) {
  write(offset, Bytes(data.begin(), data.end()));
}

void ExtentMap::write(uint64_t offset, Bytes&& data) {
  if (data.empty()) return;
  const uint64_t end = offset + data.size();
  cut(offset, end);
  runs_.emplace(offset, std::move(data));
  size_ = std::max(size_, end);
}

void ExtentMap::punch(uint64_t offset, uint64_t n) {
  if (n == 0) return;
  cut(offset, offset + n);
  size_ = std::max(size_, offset + n);
}

void ExtentMap::copy(const ExtentMap& from, uint64_t offset, uint64_t n, uint64_t to) {
  punch(to, n);
  for (const auto& e : from.extents(offset, n))
    if (!e.Hole) write(to + (e.Offset - offset), from.read(e.Offset, e.Size));
}

void ExtentMap::truncate(uint64_t size) {
  auto it = runs_.lower_bound(size);
  runs_.erase(it, runs_.end());
  if (!runs_.empty()) {
    auto& [at, run] = *runs_.rbegin();
    if (at + run.size() > size) run.resize(size - at);
  }
  size_ = size;
}

Bytes ExtentMap::read(uint64_t offset, uint64_t n) const {
  if (offset >= size_) return {};
  n = std::min(n, size_ - offset);
  Bytes out(n, 0);
  auto it = runs_.upper_bound(offset);
  if (it != runs_.begin()) --it;
  for (; it != runs_.end() && it->first < offset + n; ++it) {
    const uint64_t from = std::max(offset, it->first), to = std::min(offset + n, it->first + it->second.size());
    if (from < to) std::copy_n(it->second.begin() + long(from - it->first), to - from, out.begin() + long(from - offset));
  }
  return out;
}

std::vector<ExtentMap::Extent> ExtentMap::extents(uint64_t offset, uint64_t n) const {
  std::vector<Extent> out;
  if (offset >= size_) return out;
  const uint64_t end = offset + std::min(n, size_ - offset);
  auto add = [&](uint64_t from, uint64_t to, bool hole) {
    if (from >= to) return;
    if (!out.empty() && out.back().Hole == hole && out.back().Offset + out.back().Size == from)
      out.back().Size += to - from;
    else
      out.push_back({from, to - from, hole});
  };
  uint64_t at = offset;
  auto it = runs_.upper_bound(offset);
  if (it != runs_.begin()) --it;
  for (; it != runs_.end() && it->first < end; ++it) {
    const uint64_t from = std::max(at, it->first), to = std::min(end, it->first + it->second.size());
    if (to <= at) continue;
    add(at, from, true);
    add(from, to, false);
    at = to;
  }
  add(at, end, true);
  return out;
}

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

uint64_t DataModel::nextJobId() {
  std::lock_guard lock(mutex_);
  return nextJobId_++;
}

}  // namespace lodestar_test
