// The checks session of the archive engine's fuzz targets: what a user runs
// on an archive that may be damaged besides reading it. The page check of
// the volume as it lies, the validations and the analysis, the
// unused-extent and sequential maps, links and notary state, and the
// listing and export a replication walks, into a new archive on the memory
// file system.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "QuillonFuzz.h"
#include "ar_archive.h"
#include "ar_checks.h"
#include "ar_dumps.h"
#include "ar_notary.h"

namespace quillon_fuzz {

// Named apart: the fuzz build compiles the support files as one unit.
namespace checks {

// Caps of one session: a fuzzed record may claim any count or size.
constexpr uint32_t kMaxSlices = 8;
constexpr uint32_t kMaxItems = 48;
constexpr uint32_t kMaxExtents = 256;
constexpr uint32_t kMaxLinks = 16;
// The bytes a slice's streams may claim for its export: a stream's holes
// are copied as holes a piece at a time, and a size of terabytes is a real
// (slow) archive, not a fault.
constexpr uint64_t kMaxExportBytes = 1u << 20;
constexpr uint32_t kLinkMap = 3, kUnusedMap = 6, kNotaryMap = 8;

struct DirPut {
  void operator()(ar_io_dir* d) const { ar_io_dir_put(d); }
};

void validate(archive* a, bool unlocked, ChecksCensus& c) {
  const std::string& temp = scratch_dir();
  ar_validate_opts opts{};
  opts.temp_dir = temp.c_str();
  opts.no_password = !unlocked;
  auto ran = [&](int rc) {
    if (rc) c.validations_failed++;
    if (rc && !c.validation_rc) c.validation_rc = rc;
  };
  ran(archive_validate_trees(0, a, &opts));
  ran(archive_validate_segments(0, a, AR_SLICE_LAST, &opts));
  ran(archive_validate_hashes(0, a, nullptr));
  ran(archive_validate_segment_refs(a));
  ran(archive_validate_user_size(a));
  ran(archive_validate_holes_size(a, 0));
  ar_space_usage_opts space{};
  space.temp_dir = temp.c_str();
  // Called with the used map on a fault: every extent described.
  space.report = [](archive*, const ar_used_map* used) {
    char text[64];
    for (size_t i = 0; i < used->count && i < kMaxExtents; i++)
      (void)used_describe(text, sizeof text, used->exts[i].value);
    return 0;
  };
  ran(archive_validate_space_usage(a, &space));
  ran(archive_validate_orphan_exts(0, a));
  // Not among the validations counted: a volume opened as a single file
  // has no directory to find its volumes in, and the check fails for it.
  c.objects_rc = archive_validate_objects(0, a, nullptr);
  // The slices read back whole, and the items that name a failed segment
  // with their other names.
  ar_slice_validate_result res{};
  ran(archive_validate_slices(0, a, AR_SLICE_LAST, &opts, &res));
  ar_enum_corrupted_opts enum_opts{nullptr, temp.c_str()};
  (void)archive_enum_corrupted_items(
      a, &enum_opts, &res,
      [](void* ctx, archive* x, const ar_corrupted_item* item) {
        auto* census = static_cast<ChecksCensus*>(ctx);
        census->corrupted++;
        lsm_nlink_iter it{};
        if (lsm_nlink_map_iter_init(archive_get_lsm(x, kLinkMap), &it) == 0) {
          int rc = lsm_nlink_map_lookup(&it, item->item_id, item->last_slice_id, item->last_slice_id);
          for (uint32_t i = 0; rc > 0 && i < kMaxLinks; i++) rc = lsm_nlink_map_lookup_next(&it);
        }
        lsm_nlink_map_iter_release(&it);
        return census->corrupted < kMaxItems ? 0 : 1;
      },
      &c);
  archive_slice_validate_result_free(&res);
}

void analyze(archive* a, ChecksCensus& c) {
  ar_analyze_opts opts{scratch_dir().c_str(), nullptr};
  ar_problem_list list;
  archive_analyze_init(&list);
  c.analyze_rc = archive_analyze(a, &opts, &list);
  // Every problem's text read, as the tool's report does.
  char text[64];
  for (const ar_problem* p = list.first; p; p = p->next) {
    c.problems++;
    if (p->text) (void)std::snprintf(text, sizeof text, "%s", p->text);
  }
  archive_analyze_fini(&list);
}

void walk_unused(archive* a, ChecksCensus& c) {
  lsm_tree* map = archive_get_lsm(a, kUnusedMap);
  lsm_umap_iter it{};
  if (lsm_umap_iter_init_ex(map, &it, 0, lsm_umap_last_index(map), LSM_UMAP_WITH_DELETED) == 0) {
    int rc = lsm_umap_lookup_ge_in_range(&it, 0);
    for (; rc > 0 && c.unused < kMaxExtents; rc = lsm_umap_lookup_next_in_range(&it)) c.unused++;
  }
  lsm_umap_iter_release(&it);
}

// An item of the newest slice: its notary state, its links, its extents
// in disk order (with their data) through the sequential map.
void item_maps(archive* a, const ar_item_list_entry& e, ar_sequential_map* seq, ChecksCensus& c) {
  ar_name n{e.name, e.name_len};
  ar_item_info info{};
  ar_item_info_init(&info);
  if (archive_item_query_info(a, &n, e.slice_id, &info) == 0) {
    uint8_t status = 0, hash[64];
    ar_notary_proof* proof = nullptr;
    const int has = archive_notary_item_status_query(a, &info, &status);
    (void)archive_notary_item_query(a, &info, hash, sizeof hash);
    if (archive_notary_proof_query(a, &info, &proof) == 0 && has == 0) (status ? c.notarized : c.notary_open)++;
    archive_notary_proof_free(proof);
    if (seq) (void)ar_sequential_map_add_item(seq, AR_SEQ_ALL_STREAMS, &info, nullptr, nullptr);
  }
  ar_item_info_free(&info);
  lsm_nlink_iter it{};
  if (lsm_nlink_map_iter_init(archive_get_lsm(a, kLinkMap), &it) == 0) {
    int rc = lsm_nlink_map_lookup(&it, e.item_id, 0, e.slice_id);
    for (uint32_t i = 0; rc > 0 && i < kMaxLinks; i++, rc = lsm_nlink_map_lookup_next(&it)) c.links++;
  }
  lsm_nlink_map_iter_release(&it);
}

void walk_items(archive* a, ChecksCensus& c) {
  uint8_t root[64];
  (void)archive_notary_tree_root(a, root, sizeof root);
  (void)lsm_notary_map_hash_alg(archive_get_lsm(a, kNotaryMap));
  ar_sequential_map* seq = nullptr;
  if (ar_sequential_map_create(a, scratch_dir().c_str(), &seq, nullptr) != 0) seq = nullptr;
  ar_item_list_req req{};
  req.last_slice = AR_SLICE_LAST;
  int rc = ar_item_list_start(a, &req);
  for (uint32_t i = 0; rc > 0 && i < kMaxItems; i++, rc = ar_item_list_next(&req)) item_maps(a, req.entry, seq, c);
  ar_item_list_release(&req);
  if (!seq) return;
  ar_sequential_map_iter* it = nullptr;
  if (ar_sequential_map_iter_create(seq, &it) == 0) {
    rc = ar_sequential_map_iter_first(it);
    for (; rc > 0 && c.seq_extents < kMaxExtents; rc = ar_sequential_map_iter_next(it)) c.seq_extents++;
  }
  ar_sequential_map_iter_release(it);
  (void)ar_sequential_map_release(seq, 0);
}

// The bytes the streams of a slice's changes claim, past the cap when the
// listing has more entries than a session reads.
uint64_t slice_bytes(archive* a, uint32_t slice) {
  ar_item_list_req req{};
  req.first_slice = req.last_slice = slice;
  req.flags = AR_LIST_SHOW_CHANGES | AR_LIST_SHOW_DELETED | AR_LIST_SHOW_INCOMPLETE;
  uint64_t bytes = 0;
  uint32_t entries = 0;
  int rc = ar_item_list_start(a, &req);
  for (; rc > 0 && bytes <= kMaxExportBytes; rc = ar_item_list_next(&req)) {
    if (++entries > kMaxItems) bytes = ~0ull;
    for (rb_node* n = rb_first(&req.entry.streams); n && bytes <= kMaxExportBytes; n = rb_next(n))
      bytes += std::min<uint64_t>(rb_entry(n, ar_item_list_stream, node)->size, ~0ull - bytes);
  }
  ar_item_list_release(&req);
  return bytes;
}

// The complete slices, newest first as a replication finds where to start,
// then each exported oldest first into a new archive, as far as they go.
void replicate(archive* source, ChecksCensus& c) {
  std::vector<ar_slice> slices;
  ar_slice_list list{};
  list.start_id = AR_SLICE_LAST;
  list.flags = AR_SLICE_LIST_COMPLETE_ONLY | AR_SLICE_LIST_NEWEST_FIRST;
  int rc = ar_slice_list_start(source, &list);
  for (; rc > 0 && slices.size() < kMaxSlices; rc = ar_slice_list_next(&list)) slices.push_back(list.slice);
  ar_slice_list_release(&list);
  if (slices.empty()) return;

  namespace fs = std::filesystem;
  const fs::path dir_path = fs::path(scratch_dir()) / "target";
  std::error_code ignored;
  fs::remove_all(dir_path, ignored);
  fs::create_directory(dir_path, ignored);
  ar_error err{};
  ar_io_dir* raw = nullptr;
  if (ar_io_open_local_dir(dir_path.c_str(), nullptr, &raw, &err) == 0) {
    std::unique_ptr<ar_io_dir, DirPut> dir(raw);
    Handle target(archive_alloc());
    c.export_rc = archive_open(target.get(), dir.get(), "target.qar", AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, &err);
    for (auto s = slices.rbegin(); c.export_rc == 0 && s != slices.rend(); ++s) {
      ar_slice found{};
      if ((c.export_rc = archive_slice_query_by_uuid(target.get(), s->uuid, &found)) < 0) break;
      if (slice_bytes(source, s->id) > kMaxExportBytes) break;
      ar_slice_export_params params{};
      c.export_rc = archive_slice_get_export_params(target.get(), source, s->uuid, &params, &err);
      if (c.export_rc == 0) c.export_rc = archive_slice_export_ex(target.get(), source, &params, &err);
      c.exported += c.export_rc == 0;
    }
  }
  ar_error_fini(&err);
  fs::remove_all(dir_path, ignored);
}

}  // namespace checks

ChecksCensus checks_session(const Session& session, Bytes volume) {
  ChecksCensus c;
  if (session.options & kReseal) reseal(volume);
  volume.resize(volume.size() - std::min<size_t>(volume.size(), session.tail_cut));
  {
    ar_io_file* file = memory_file(volume);
    ar_error err{};
    c.pages_rc = archive_validate_pages(0, file, nullptr, &err);
    ar_error_fini(&err);
    file->close(file, nullptr);
  }
  Handle a(archive_alloc());
  archive_io_set_ignore_crc_errors(a.get(), (session.options & kIgnoreCrc) != 0);
  archive_set_open_params(a.get(), 0, 16);
  c.open_rc = open_volume(a.get(), session, volume);
  if (c.open_rc != 0) return c;
  archive_set_temp_dir(a.get(), scratch_dir().c_str());
  bool unlocked = true;
  if (archive_encr_get_alg(a.get()) != 0) {
    c.unlock_rc = session.options & kUnlock ? archive_encr_use_priv_key(a.get(), kPrivateKey, nullptr) : -1;
    unlocked = c.unlock_rc == 0;
  }
  checks::validate(a.get(), unlocked, c);
  checks::analyze(a.get(), c);
  checks::walk_unused(a.get(), c);
  checks::walk_items(a.get(), c);
  checks::replicate(a.get(), c);
  return c;
}

}  // namespace quillon_fuzz
