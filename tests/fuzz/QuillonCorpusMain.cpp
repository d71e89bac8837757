// Seed corpus of the archive engine's fuzz targets, made by the engine itself:
//   fuzz_quillon_corpus <directory>  writes quillon_bases/ (compact volume
//                                    images), quillon_volume/ and
//                                    quillon_pages/ under the directory;
//   fuzz_quillon_corpus --check      writes nothing, only checks that every
//                                    committed base opens, unlocks and shows
//                                    its items and data through the session
//                                    the targets run, and fits the input cap.
// The volumes differ in what their readers meet: several commits and slices,
// links, holes, deletions, user values and incomplete items; compressed and
// deduplicated segments; pieces packed into a shared segment; sealed runs and
// segments with either cipher family and a password slot.
// Seeds this program does not write stay as they are: quillon_volume/v2-*
// carry volumes with a version 2 tree table, which the engine no longer
// writes but still reads whole at open; the others replay past findings.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "QuillonFuzz.h"
#include "ar_archive.h"

namespace {

namespace fs = std::filesystem;
using quillon_fuzz::Bytes;

// fuzz.sh hands the targets at most this many bytes of an input.
constexpr size_t kInputCap = 20480;

int failures = 0;

void fault(const std::string& what) {
  std::fprintf(stderr, "quillon corpus: %s\n", what.c_str());
  ++failures;
}

bool ok(int rc, const char* what) {
  if (rc < 0) fault(std::string(what) + " failed: " + std::to_string(rc));
  return rc >= 0;
}

Bytes pattern(size_t n, uint32_t seed, bool compressible) {
  Bytes v(n);
  for (size_t i = 0; i < n; i++) v[i] = compressible ? static_cast<uint8_t>("vault "[i % 6]) : ar_fixture_byte(seed, i);
  return v;
}

void put(archive* a, const char* name, const Bytes& data, uint64_t off = 0, bool complete = true,
         const char* uval = nullptr) {
  ar_item* item = nullptr;
  ar_stream* s = nullptr;
  ar_name n{name, std::strlen(name)};
  if (!ok(archive_item_open(a, &n, 0, AR_ITEM_OPEN_CREATE | AR_ITEM_OPEN_RDWR, &item), "item open")) return;
  if (ok(archive_item_get_write_stream(item, 0, &s), "write stream")) {
    ok(archive_stream_write(s, off, data.data(), static_cast<uint32_t>(data.size()), 0), "write");
    ok(archive_stream_truncate(s, off + data.size()), "truncate");
    ok(archive_stream_close(s), "stream close");
  }
  if (uval) ok(archive_item_set_user_value(item, ar_buf{uval, std::strlen(uval)}), "user value");
  if (complete) ok(archive_item_complete(item), "complete");
  ok(archive_item_close(item), "item close");
}

using Script = std::function<void(archive*)>;

// Runs script on a new archive and returns its volume image.
Bytes make_volume(const Script& script) {
  char tmpl[] = "/tmp/quillon-corpus-XXXXXX";
  if (!mkdtemp(tmpl)) {
    fault("mkdtemp");
    return {};
  }
  const fs::path dir_path = tmpl;
  ar_io_dir* dir = nullptr;
  ar_error err{};
  Bytes image;
  if (ok(ar_io_open_local_dir(tmpl, nullptr, &dir, &err), "open dir")) {
    archive* a = archive_alloc();
    if (ok(archive_open(a, dir, "seed.qar", AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, &err), "open")) {
      script(a);
      ok(archive_close(a, &err), "close");
    }
    archive_free(a);
    std::ifstream file(dir_path / "seed.qar", std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  ar_error_fini(&err);
  ar_io_dir_put(dir);
  std::error_code ignored;
  fs::remove_all(dir_path, ignored);
  return image;
}

void slice(archive* a, uint8_t type) { ok(archive_slice_create(a, type), "slice create"); }
void finish(archive* a) {
  ok(archive_slice_finish(a), "slice finish");
  ok(archive_commit(a), "commit");
}

struct Base {
  const char* name;
  Script script;
};

std::vector<Base> bases() {
  return {
      {"1-chain",
       [](archive* a) {
         ok(archive_set_meta(a, 1, "seed"), "meta");
         slice(a, AR_SLICE_FULL);
         put(a, "a", pattern(300, 1, false));
         put(a, "dir/b", pattern(900, 2, false));
         put(a, "dir/c", pattern(200, 3, false), 5000);  // a hole before the data
         put(a, "open", pattern(50, 4, false), 0, false);
         ar_item* item = nullptr;
         ar_name n{"a", 1};
         if (archive_item_query(a, &n, AR_SLICE_LAST, &item) == 1) archive_item_close(item);
         ok(archive_slice_set_comment(a, ar_slice_current_id(a), "first"), "comment");
         finish(a);
         slice(a, AR_SLICE_INC);
         put(a, "a", pattern(120, 5, false), 0, true, "user value");
         ar_name b{"dir/b", 5}, link{"l", 1};
         ok(archive_item_del(a, &b, false), "delete");
         ok(archive_item_link(a, &link, &n), "link");
         finish(a);
       }},
      {"2-compressed",
       [](archive* a) {
         ok(archive_set_compr_lvl(a, 2), "compression");
         ok(archive_set_dedup(a, 1), "dedup");
         slice(a, AR_SLICE_FULL);
         put(a, "text", pattern(12000, 0, true));
         put(a, "copy", pattern(12000, 0, true));
         put(a, "small", pattern(40, 6, false));
         finish(a);
       }},
      {"3-gcm",
       [](archive* a) {
         ok(archive_encr_set_alg(a, AR_ENCR_DEFAULT), "encryption");
         ok(archive_encr_set_passwd(a, quillon_fuzz::kUser, quillon_fuzz::kPassword), "password");
         ok(archive_encr_set_pub_keys(a, quillon_fuzz::kPublicKey), "public key");
         slice(a, AR_SLICE_FULL);
         put(a, "secret", pattern(200, 7, false));
         put(a, "more/secret", pattern(60, 8, false), 3000);
         finish(a);
       }},
      {"4-cbc",
       [](archive* a) {
         ok(archive_encr_set_alg(a, 6), "encryption");
         ok(archive_encr_set_passwd(a, quillon_fuzz::kUser, quillon_fuzz::kPassword), "password");
         ok(archive_encr_set_pub_keys(a, quillon_fuzz::kPublicKey), "public key");
         ok(archive_set_compr_lvl(a, 1), "compression");
         slice(a, AR_SLICE_FULL);
         put(a, "sealed", pattern(3000, 0, true));
         finish(a);
       }},
  };
}

// Option sets of the seeds: each reaches the readers another way.
struct Variant {
  const char* suffix;
  uint8_t options;
  uint8_t open_page;
  uint8_t tail_cut;  // 16-byte steps
};
constexpr Variant kVariants[] = {
    {"walk", quillon_fuzz::kUnlock | quillon_fuzz::kWalkTrees | quillon_fuzz::kReseal, 0, 0},
    {"dir", quillon_fuzz::kOpenDir | quillon_fuzz::kFindGood | quillon_fuzz::kUnlock, 0, 0},
    {"nocrc", quillon_fuzz::kIgnoreCrc | quillon_fuzz::kUnlock, 0, 0},
    {"torn", quillon_fuzz::kReseal | quillon_fuzz::kUnlock, 0, 9},
    {"older", quillon_fuzz::kOpenAt | quillon_fuzz::kOpenDir | quillon_fuzz::kUnlock, 2, 0},
};

void write_file(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) fault("cannot write " + path.string());
}

int generate(const fs::path& root) {
  const auto all = bases();
  for (size_t i = 0; i < all.size(); i++) {
    const Bytes image = make_volume(all[i].script);
    const Bytes compact = quillon_fuzz::compact(image);
    if (compact.size() + 4 > kInputCap)
      fault(std::string(all[i].name) + ": " + std::to_string(compact.size()) + " bytes, above the input cap");
    write_file(root / "quillon_bases" / (std::string(all[i].name) + ".qv"), compact);
    for (const Variant& v : kVariants) {
      Bytes volume_seed{v.options, v.open_page, v.tail_cut};
      volume_seed.insert(volume_seed.end(), compact.begin(), compact.end());
      write_file(root / "quillon_volume" / (std::string(all[i].name) + "-" + v.suffix), volume_seed);
      const Bytes pages_seed{v.options, v.open_page, v.tail_cut, static_cast<uint8_t>(i)};
      write_file(root / "quillon_pages" / (std::string(all[i].name) + "-" + v.suffix), pages_seed);
    }
    std::printf("quillon corpus: %s, %zu pages, %zu bytes compact\n", all[i].name, image.size() / 4096,
                compact.size());
  }
  return failures ? 1 : 0;
}

int check() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(QUILLON_FUZZ_BASES)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  if (files.size() != bases().size()) fault("the committed bases differ from the generator's list");
  for (const auto& path : files) {
    std::ifstream file(path, std::ios::binary);
    const Bytes compact{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::string name = path.filename().string();
    if (compact.size() + 4 > kInputCap) fault(name + ": above the input cap");
    const Bytes volume = quillon_fuzz::expand(compact);
    if (quillon_fuzz::compact(volume) != compact) fault(name + ": not a compact image");
    quillon_fuzz::Session session;
    session.options = quillon_fuzz::kUnlock | quillon_fuzz::kWalkTrees;
    const auto c = quillon_fuzz::census(session, volume);
    if (c.open_rc != 0 || c.unlock_rc != 0) {
      fault(name + ": open " + std::to_string(c.open_rc) + ", unlock " + std::to_string(c.unlock_rc));
      continue;
    }
    if (c.slices == 0 || c.items == 0 || c.bytes_read == 0 || c.tree_pages == 0)
      fault(name + ": the session reaches too little (" + std::to_string(c.slices) + " slices, " +
            std::to_string(c.items) + " items, " + std::to_string(c.bytes_read) + " bytes, " +
            std::to_string(c.tree_pages) + " tree pages)");
    session.options = quillon_fuzz::kUsePassword;
    session.max_kdf_work = 100000;
    if (quillon_fuzz::census(session, volume).unlock_rc != 0) fault(name + ": the password does not unlock");
    session.options = quillon_fuzz::kUnlock | quillon_fuzz::kWalkTrees;
    // A torn tail falls back to the commit before.
    session.tail_cut = 16;
    if (quillon_fuzz::census(session, volume).open_rc != 0) fault(name + ": a torn tail does not open");
  }
  if (!failures) std::printf("quillon corpus: %zu bases check\n", files.size());
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--check") == 0) return check();
  if (argc == 2 && argv[1][0] != '-') return generate(argv[1]);
  std::fprintf(stderr, "usage: fuzz_quillon_corpus <directory> | --check\n");
  return 2;
}
