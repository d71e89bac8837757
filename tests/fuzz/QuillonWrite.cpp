// The writing session of the archive engine's fuzz targets: a user appends
// to an archive that may be damaged, so the writing path opens hostile
// volumes too. Only the public calls: the engine's write path is its own.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "QuillonFuzz.h"
#include "ar_archive.h"

namespace quillon_fuzz {

namespace {

struct DirPut {
  void operator()(ar_io_dir* d) const { ar_io_dir_put(d); }
};

// Largest put of a step: 255 units of 64 bytes, about four pages.
constexpr uint32_t kUnit = 64;

int put(archive* a, const char* name, uint64_t off, const Bytes& data) {
  ar_item* item = nullptr;
  ar_name n{name, std::strlen(name)};
  int rc = archive_item_open(a, &n, 0, AR_ITEM_OPEN_CREATE | AR_ITEM_OPEN_RDWR, &item);
  if (rc != 0 || !item) return rc ? rc : -1;
  ar_stream* s = nullptr;
  rc = archive_item_get_write_stream(item, 0, &s);
  if (rc == 0 && s) {
    rc = archive_stream_write(s, off, data.data(), static_cast<uint32_t>(data.size()), 0);
    if (rc == 0) rc = archive_stream_truncate(s, off + data.size());
    const int closed = archive_stream_close(s);
    rc = rc ? rc : closed;
  }
  if (rc == 0) rc = archive_item_complete(item);
  const int closed = archive_item_close(item);
  return rc ? rc : closed;
}

// Applies one step: 1 when it changed something, 0 when it changes nothing
// by its kind, or the code of the change that failed.
int apply_step(archive* a, const uint8_t* step) {
  const auto names = lookup_names();
  const char* name = names[step[1] % names.size()];
  const uint32_t size = step[2] * kUnit;
  auto changed = [](int rc) { return rc == 0 ? 1 : rc; };
  switch (step[0] % kStepKinds) {
    case kPut:
      return changed(put(a, name, 0, step_bytes(size, step[3])));
    case kPutAt:
      return changed(put(a, name, uint64_t{step[3]} * kUnit, step_bytes(size, step[3])));
    case kRemove: {
      // A name that is not there is the script's, not the archive's.
      ar_name n{name, std::strlen(name)};
      const int rc = archive_item_del(a, &n, (step[2] & 1) != 0);
      return rc == AR_ENOTFOUND ? 0 : changed(rc);
    }
    case kDedup:
      (void)archive_set_dedup(a, step[2] & 1);
      return 0;
    case kCommit:
      (void)archive_commit(a);
      return 0;
    case kSlice:
      (void)archive_slice_create(a, static_cast<uint8_t>(1 + step[2] % 3));
      return 0;
    case kFinish:
      (void)archive_slice_finish(a);
      return 0;
    case kRemoveFirst: {
      uint32_t removed = 0;
      return changed(archive_slice_rm_first(a, &removed, nullptr));
    }
  }
  return 0;
}

}  // namespace

Bytes step_bytes(uint32_t size, uint8_t seed) {
  Bytes v(size);
  for (uint32_t i = 0; i < size; i++) v[i] = ar_fixture_byte(seed, i);
  return v;
}

WriteCensus write_session(uint8_t options, Bytes volume, std::span<const uint8_t> steps) {
  WriteCensus result;
  if (options & kWriteReseal) reseal(volume);
  write_scratch(volume);
  ar_error err{};
  ar_io_dir* raw_dir = nullptr;
  result.open_rc = ar_io_open_local_dir(scratch_dir().c_str(), nullptr, &raw_dir, &err);
  std::unique_ptr<ar_io_dir, DirPut> dir(raw_dir);
  if (result.open_rc == 0) {
    Handle a(archive_alloc());
    archive_io_set_ignore_crc_errors(a.get(), (options & kWriteIgnoreCrc) != 0);
    archive_set_open_params(a.get(), 0, 16);
    archive_set_allow_upgrade(a.get(), (options & kWriteUpgrade) != 0);
    archive_set_autocommit(a.get(), false);
    const int mode = options & kWriteAppend ? AR_MODE_APPEND : AR_MODE_REWRITE;
    result.open_rc = archive_open(a.get(), dir.get(), scratch_name(), mode, &err);
    if (result.open_rc == 0) {
      if (archive_encr_get_alg(a.get()) != 0 && (options & kWriteUnlock))
        (void)archive_encr_use_priv_key(a.get(), kPrivateKey, nullptr);
      if (options & kWriteDedup) (void)archive_set_dedup(a.get(), 1);
      // Changes go into a slice of their own unless a step finishes it.
      (void)archive_slice_create(a.get(), AR_SLICE_INC);
      const size_t count = std::min(steps.size() / kStepBytes, kMaxSteps);
      for (size_t i = 0; i < count; i++) {
        const int rc = apply_step(a.get(), steps.data() + i * kStepBytes);
        result.writes += rc > 0;
        if (rc < 0 && !result.failed_rc) result.failed_rc = rc;
      }
      (void)archive_slice_finish(a.get());
      result.commit_rc = archive_commit(a.get());
      if (result.commit_rc && !result.failed_rc) result.failed_rc = result.commit_rc;
      (void)archive_close(a.get(), &err);
    }
  }
  ar_error_fini(&err);
  dir.reset();
  // What the writer left must read back (or be refused) without a fault.
  Session reread;
  reread.options = kUnlock | (options & kWriteIgnoreCrc ? kIgnoreCrc : 0);
  result.reread = census(reread, read_scratch());
  return result;
}

}  // namespace quillon_fuzz
