// Seed corpus of the archive engine's fuzz targets, made by the engine itself:
//   fuzz_quillon_corpus <directory>  writes quillon_bases/ (compact volume
//                                    images), quillon_volume/ and
//                                    quillon_pages/ under the directory;
//   fuzz_quillon_corpus --check      writes nothing, only checks that every
//                                    committed base opens, unlocks and shows
//                                    its items and data through the session
//                                    the targets run, and fits the input cap;
//                                    that every base and volume seed is of
//                                    the table version the engine writes;
//                                    and that the pages seeds rewrite pages
//                                    of their base as they are.
// The volumes differ in what their readers meet: several commits and slices,
// links, holes, deletions, user values and incomplete items; compressed and
// deduplicated segments; pieces packed into a shared segment; sealed runs and
// segments with either cipher family and a password slot.
//   With a new table version, the check fails until the seeds are rewritten
//   (`fuzz_quillon_corpus tests/fuzz/corpus` from the repository root).
// Seeds this program does not write stay as they are: those named
// older-v<N>-* carry volumes of an older table version N, which the engine
// no longer writes but still reads whole at open (the check holds them to
// N); the others replay past findings.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
      // Runs of several leaves under a directory page, read page by page.
      {"5-many",
       [](archive* a) {
         slice(a, AR_SLICE_FULL);
         for (int i = 0; i < 40; i++) {
           const std::string name = "many/items/with/a/longer/path/" + std::to_string(i * 7919 % 1000);
           put(a, name.c_str(), pattern(1 + i % 5, static_cast<uint32_t>(i), false));
         }
         finish(a);
       }},
  };
}

// Option sets of the seeds: each reaches the readers another way. The pages
// seeds of a set rewrite the pages of one kind (header 1, tree table 2, tree
// leaf 3, tree directory 4, segment 5 with its data), or of the leaves when
// the base has none of that kind.
struct Variant {
  const char* suffix;
  uint8_t options;
  uint8_t open_page;
  uint8_t tail_cut;  // 16-byte steps
  uint8_t page_kind;
};
constexpr Variant kVariants[] = {
    {"walk", quillon_fuzz::kUnlock | quillon_fuzz::kWalkTrees | quillon_fuzz::kReseal, 0, 0, 3},
    {"dir", quillon_fuzz::kOpenDir | quillon_fuzz::kFindGood | quillon_fuzz::kUnlock | quillon_fuzz::kReseal, 0, 0, 4},
    {"nocrc", quillon_fuzz::kIgnoreCrc | quillon_fuzz::kUnlock, 0, 0, 2},
    {"torn", quillon_fuzz::kReseal | quillon_fuzz::kUnlock, 0, 9, 5},
    {"older", quillon_fuzz::kOpenAt | quillon_fuzz::kOpenDir | quillon_fuzz::kUnlock | quillon_fuzz::kReseal, 2, 0, 1},
};

// Seeds of an older table version that stay on purpose, named
// "older-v<version>-...": the engine still reads those tables (whole, at
// open). Every other seed must carry the version the engine writes.
constexpr const char* kOlderPrefix = "older-v";

// The table version an older seed's name declares, or 0 when it is none.
uint32_t declared_older(const std::string& name) {
  if (name.rfind(kOlderPrefix, 0) != 0) return 0;
  return static_cast<uint32_t>(std::strtoul(name.c_str() + std::strlen(kOlderPrefix), nullptr, 10));
}

// The pages target's seed: the session prefix, the base and edits that
// rewrite its pages of the variant's kind, as many as fit the input cap.
Bytes pages_seed(const Variant& v, size_t base, const Bytes& volume) {
  constexpr uint8_t kLeaf = 3, kSegment = 5;
  const size_t pages = volume.size() / quillon_fuzz::kPage;
  auto kind_at = [&](size_t page) -> int {
    const uint8_t* p = volume.data() + page * quillon_fuzz::kPage;
    return std::memcmp(p, "QPG1", 4) == 0 ? p[4] : -1;
  };
  uint8_t kind = kLeaf;
  for (size_t page = 0; page < pages; page++)
    if (kind_at(page) == v.page_kind) kind = v.page_kind;
  Bytes seed{v.options, v.open_page, v.tail_cut, static_cast<uint8_t>(base)};
  for (size_t page = 0; page < pages; page++) {
    // A segment's data pages follow its header page and carry no page head.
    const bool data = kind == kSegment && kind_at(page) == -1 && page > 0 && seed.size() > 4;
    if (kind_at(page) != kind && !data) continue;
    const Bytes edits = quillon_fuzz::edits_rewriting(volume, page);
    if (seed.size() + edits.size() > kInputCap) break;
    seed.insert(seed.end(), edits.begin(), edits.end());
  }
  return seed;
}

void write_file(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) fault("cannot write " + path.string());
}

Bytes read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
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
      write_file(root / "quillon_pages" / (std::string(all[i].name) + "-" + v.suffix), pages_seed(v, i, image));
    }
    std::printf("quillon corpus: %s, %zu pages, %zu bytes compact\n", all[i].name, image.size() / 4096,
                compact.size());
  }
  return failures ? 1 : 0;
}

// The table version a volume opens at (0 when it does not open).
uint32_t table_version(const Bytes& volume) {
  quillon_fuzz::Session session;
  session.options = quillon_fuzz::kUnlock;
  const auto c = quillon_fuzz::census(session, volume);
  return c.open_rc == 0 ? c.table_version : 0;
}

// A seed's table version against its name: the current one, or the older
// one its name declares.
void check_version(const std::string& name, uint32_t version) {
  const uint32_t current = quillon_fuzz::current_table_version();
  const uint32_t older = declared_older(name);
  if (older != 0 && (older >= current || version != older))
    fault(name + ": named for table version " + std::to_string(older) + ", opens at " + std::to_string(version));
  if (older == 0 && version != current)
    fault(name + ": table version " + std::to_string(version) + ", the engine writes " + std::to_string(current) +
          " (rewrite the seeds: fuzz_quillon_corpus tests/fuzz/corpus)");
}

void check_base(const std::string& name, const Bytes& compact) {
  if (compact.size() + 4 > kInputCap) fault(name + ": above the input cap");
  const Bytes volume = quillon_fuzz::expand(compact);
  if (quillon_fuzz::compact(volume) != compact) fault(name + ": not a compact image");
  quillon_fuzz::Session session;
  session.options = quillon_fuzz::kUnlock | quillon_fuzz::kWalkTrees;
  const auto c = quillon_fuzz::census(session, volume);
  if (c.open_rc != 0 || c.unlock_rc != 0) {
    fault(name + ": open " + std::to_string(c.open_rc) + ", unlock " + std::to_string(c.unlock_rc));
    return;
  }
  check_version(name, c.table_version);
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

std::vector<fs::path> files_of(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

int check() {
  const fs::path bases_dir = QUILLON_FUZZ_BASES;
  const fs::path corpus = bases_dir.parent_path();
  const auto all = bases();
  std::vector<Bytes> generated;  // the bases in the generator's order
  size_t older = 0;
  for (const auto& path : files_of(bases_dir)) {
    const std::string name = path.filename().string();
    const Bytes compact = read_file(path);
    check_base(name, compact);
    if (declared_older(name) != 0)
      older++;
    else
      generated.push_back(quillon_fuzz::expand(compact));
  }
  if (generated.size() != all.size()) fault("the committed bases differ from the generator's list");
  // Every volume seed opens at the current table version unless named older.
  for (const auto& path : files_of(corpus / "quillon_volume")) {
    const Bytes seed = read_file(path);
    if (seed.size() < quillon_fuzz::kSessionPrefix) continue;
    const std::string name = path.filename().string();
    check_version(name, table_version(quillon_fuzz::expand({seed.data() + quillon_fuzz::kSessionPrefix,
                                                             seed.size() - quillon_fuzz::kSessionPrefix})));
  }
  // The pages seeds the generator writes rewrite real pages of their base
  // with the same bytes: they must leave it as it is.
  for (size_t i = 0; i < all.size() && i < generated.size(); i++) {
    for (const Variant& v : kVariants) {
      const std::string name = std::string(all[i].name) + "-" + v.suffix;
      const Bytes seed = read_file(corpus / "quillon_pages" / name);
      Bytes volume = generated[i];
      if (seed.size() < quillon_fuzz::kSessionPrefix + 1 || seed[quillon_fuzz::kSessionPrefix] != i) {
        fault("quillon_pages/" + name + ": missing or for another base");
        continue;
      }
      const size_t head = quillon_fuzz::kSessionPrefix + 1;
      quillon_fuzz::apply_edits(volume, {seed.data() + head, seed.size() - head});
      if (volume != generated[i] || seed.size() == head)
        fault("quillon_pages/" + name + ": does not rewrite pages of its base as they are");
    }
  }
  if (!failures) std::printf("quillon corpus: %zu bases (%zu older) check\n", all.size() + older, older);
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--check") == 0) return check();
  if (argc == 2 && argv[1][0] != '-') return generate(argv[1]);
  std::fprintf(stderr, "usage: fuzz_quillon_corpus <directory> | --check\n");
  return 2;
}
