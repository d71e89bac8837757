// The container session of the archive engine's fuzz targets: an outer
// archive whose one item's stream is itself an archive, read as vaultpack
// and `vaultctl --container-info` read it: the outer archive checked
// against the descriptor, the item's extents walked, its stream read, and
// the inner archive opened over it and read.
#include <algorithm>
#include <cstring>
#include <vector>

#include "QuillonFuzz.h"
#include "ar_container.h"
#include "ar_dumps.h"

namespace quillon_fuzz {

namespace {

// Containers of both storage kinds; the same producer and item.
constexpr ar_container_desc kDescs[] = {
    {"zolt.nfs.0", kContainerProducer, kContainerItem, 3},
    {"zolt.nimbus.0", kContainerProducer, kContainerItem, 3},
};

// The item's extents as the tool's analysis walks them, at most a few.
void walk_extents(ar_io_file* file) {
  archive* outer = ar_container_get_archive(file);
  const ar_container_info* info = ar_container_get_info(file);
  if (!outer || !info) return;
  uint32_t slice = ar_slice_current_id(outer);
  ar_slice last{};
  if (!slice && archive_slice_get_last(outer, &last) > 0) slice = last.id;
  lsm_dmap_iter it{};
  if (lsm_dmap_iter_init(archive_get_lsm(outer, 1), &it, info->item_id, 0, slice) != 0) return;
  int rc = lsm_dmap_lookup(&it, 0);
  for (int i = 0; rc > 0 && i < 64; i++) rc = lsm_dmap_lookup_next(&it);
  lsm_dmap_iter_release(&it);
}

// Reads of the stream with buffers of exactly the length asked for: its
// start, its end and past it.
void read_ends(ar_io_file* file) {
  uint64_t size = 0;
  ar_error err{};
  if (file->get_file_size(file, &size, &err) == 0) {
    const uint32_t chunk = 4096;
    for (const uint64_t off : {uint64_t{0}, size - std::min<uint64_t>(size, chunk), size}) {
      std::vector<uint8_t> buf(chunk);
      (void)file->pread(file, buf.data(), chunk, off, &err);
    }
  }
  if (file->stat) {
    ar_io_stat st{};
    (void)file->stat(file, &st, &err);
  }
  ar_error_fini(&err);
}

}  // namespace

Census container_session(const Session& session, Bytes volume) {
  Census result;
  if (session.options & kReseal) reseal(volume);
  Handle outer(archive_alloc());
  archive_io_set_ignore_crc_errors(outer.get(), (session.options & kIgnoreCrc) != 0);
  archive_set_open_params(outer.get(), 0, 16);
  result.open_rc = open_volume(outer.get(), session, volume);
  if (result.open_rc != 0) return result;
  if (archive_encr_get_alg(outer.get()) != 0 && (session.options & kUnlock))
    (void)archive_encr_use_priv_key(outer.get(), kPrivateKey, nullptr);
  // The descriptor of the archive's own type, as the tool picks it by its
  // storage: the other is refused.
  const char* type = archive_get_meta(outer.get(), 0);
  const ar_container_desc& desc = type && std::strcmp(type, kDescs[1].type) == 0 ? kDescs[1] : kDescs[0];
  ar_io_file* file = nullptr;
  const int rc = ar_container_file_open(outer.get(), 0, &desc, &file);
  if (rc != 0 || !file) {
    result.open_rc = rc ? rc : -1;
    return result;
  }
  walk_extents(file);
  read_ends(file);
  Handle inner(archive_alloc());
  archive_io_set_ignore_crc_errors(inner.get(), (session.options & kIgnoreCrc) != 0);
  archive_set_open_params(inner.get(), 0, 16);
  // Takes the file over, opened or not.
  result.open_rc = archive_open_single_file(inner.get(), file, -1, 0);
  if (result.open_rc != 0) return result;
  Session inside = session;
  inside.options &= static_cast<uint8_t>(~kUsePassword);
  read_archive(inner.get(), inside, nullptr, result, true);
  return result;
}

}  // namespace quillon_fuzz
