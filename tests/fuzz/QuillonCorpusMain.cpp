// Seed corpus of the archive engine's fuzz targets, made by the engine itself:
//   fuzz_quillon_corpus <directory>  writes quillon_bases/ (compact volume
//                                    images), quillon_volume/,
//                                    quillon_pages/ (the checks target's
//                                    too), quillon_write/, quillon_pcache/,
//                                    quillon_container/ and
//                                    quillon_sidefile/ under the directory;
//   fuzz_quillon_corpus --check      writes nothing, only checks that every
//                                    committed base opens, unlocks and shows
//                                    its items and data through the session
//                                    the targets run, and fits the input cap;
//                                    that every base and volume seed is of
//                                    the table version and state record the
//                                    engine writes; that the pages seeds
//                                    rewrite pages of their base as they
//                                    are; and that every committed seed of
//                                    every target, run as its target runs
//                                    it, reaches items (the write seeds: a
//                                    commit that reads back, or for a
//                                    damaged one the failure the damage
//                                    gives); that every base validates,
//                                    exports its slices and reaches links
//                                    and notary state; and that every side
//                                    file seed is judged as its name says;
//   fuzz_quillon_corpus --probe FILE what the read session reaches in a
//                                    volume seed.
// The volumes differ in what their readers meet: several commits and slices,
// links, holes, deletions, user values and incomplete items; compressed and
// deduplicated segments; pieces packed into a shared segment; content-defined
// chunks packed with entries of their own; sealed runs and segments with
// either cipher family and a password slot; a state record from before the
// running figures; notarized items of a completed and an open notary tree.
//   With a new table version or state record, or when the engine writes or
//   meets damage otherwise, the check fails until the seeds are rewritten
//   (`fuzz_quillon_corpus tests/fuzz/corpus` from the repository root).
// Seeds named older-v<table>-s<state>-* (either part may be left out) carry
// volumes of an older table version or state record, which the engine still
// reads (the check holds them to what their name says); those this program
// does not write stay as they are, as do the others that replay past
// findings.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "FuzzInputCap.h"
#include "QuillonFuzz.h"
#include "ar_archive.h"
#include "ar_checks.h"
#include "ar_notary.h"

namespace {

namespace fs = std::filesystem;
using quillon_fuzz::Bytes;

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

// The item's version becomes a leaf of the open notary tree.
void notarize(archive* a, const char* name) {
  ar_item* item = nullptr;
  ar_name n{name, std::strlen(name)};
  if (archive_item_query(a, &n, AR_SLICE_LAST, &item) != 1) {
    fault(std::string("no item ") + name + " to notarize");
    return;
  }
  uint8_t hash[64];
  const uint16_t size = archive_notary_hash_size(a);
  for (uint16_t i = 0; i < size && i < sizeof hash; i++)
    hash[i] = static_cast<uint8_t>(name[i % std::strlen(name)] + i);
  ok(archive_notary_item_add(item, hash, size), "notarize");
  ok(archive_item_close(item), "item close");
}

void add_link(archive* a, const char* name, const char* to) {
  ar_name n{name, std::strlen(name)}, target{to, std::strlen(to)};
  ok(archive_item_link(a, &n, &target), "link");
}

using Script = std::function<void(archive*)>;

// Longer than the plain bytes a sealed leaf holds, sorted between the
// lookup names "l" and "m".
const std::string kLongName = "long/" + std::string(4200, 'k');

// The side files the tools keep beside a volume, recorded from the engine's
// own transfers as their layers make them: a page cache holds the pages
// written at its level or above (the index at 2, commit headers at 3, the
// default), a clone the pages a writer's session reads; each page at its
// offset in the volume.
struct SideFiles {
  Bytes index_cache, header_cache, clone;
};

class Recorder {
 public:
  explicit Recorder(ar_io_dir* inner) : inner_(inner) {
    dir_ = ar_io_dir_create(inner->path);
    dir_->priv = this;
    dir_->flags = inner->flags;
    dir_->open_file = [](ar_io_dir* d, const char* name, int flags, ar_io_file** out, ar_error* err) {
      Recorder* r = of(d);
      ar_io_file* in = nullptr;
      if (int rc = r->inner_->open_file(r->inner_, name, flags, &in, err)) return rc;
      *out = r->wrap(in);
      return 0;
    };
    dir_->stat = [](ar_io_dir* d, const char* name, uint32_t flags, ar_io_stat* out, ar_error* err) {
      ar_io_dir* in = of(d)->inner_;
      return in->stat ? in->stat(in, name, flags, out, err) : -VRX_ENOTSUP;
    };
    dir_->unlink_file = [](ar_io_dir* d, const char* name, ar_error* err) {
      ar_io_dir* in = of(d)->inner_;
      return in->unlink_file ? in->unlink_file(in, name, err) : -VRX_ENOTSUP;
    };
    dir_->close = [](ar_io_dir* d) { ar_io_dir_destroy(d); };
  }
  ~Recorder() { ar_io_dir_put(dir_); }
  ar_io_dir* dir() { return dir_; }
  SideFiles sides;
  bool writes = true, reads = false;

 private:
  struct File {
    ar_io_file f;
    ar_io_file* inner;
    Recorder* r;
  };
  static Recorder* of(ar_io_dir* d) { return static_cast<Recorder*>(d->priv); }
  static File* of(ar_io_file* f) { return reinterpret_cast<File*>(f); }
  static void keep(Bytes& image, const void* buf, size_t len, uint64_t off) {
    if (image.size() < off + len) image.resize(off + len);
    std::memcpy(image.data() + off, buf, len);
  }

  ar_io_file* wrap(ar_io_file* in) {
    auto* x = new File{*in, in, this};
    // Single transfers only, so that each passes the recording.
    x->f.preadv = nullptr;
    x->f.pwritev = nullptr;
    x->f.priv = nullptr;
    x->f.get_file_size = [](ar_io_file* f, uint64_t* size, ar_error* e) {
      return of(f)->inner->get_file_size(of(f)->inner, size, e);
    };
    x->f.pread = [](ar_io_file* f, void* buf, uint32_t len, uint64_t off, ar_error* e) {
      const int n = of(f)->inner->pread(of(f)->inner, buf, len, off, e);
      if (n > 0 && of(f)->r->reads) keep(of(f)->r->sides.clone, buf, static_cast<size_t>(n), off);
      return n;
    };
    x->f.pwrite = [](ar_io_file* f, uint8_t level, const void* buf, uint32_t len, uint64_t off, ar_error* e) {
      const int n = of(f)->inner->pwrite(of(f)->inner, level, buf, len, off, e);
      SideFiles& s = of(f)->r->sides;
      if (n > 0 && of(f)->r->writes && level >= 2) keep(s.index_cache, buf, static_cast<size_t>(n), off);
      if (n > 0 && of(f)->r->writes && level >= 3) keep(s.header_cache, buf, static_cast<size_t>(n), off);
      return n;
    };
    // The other slots the file has go to it as they are.
    if (in->sync)
      x->f.sync = [](ar_io_file* f, int flags, ar_error* e) { return of(f)->inner->sync(of(f)->inner, flags, e); };
    if (in->trunc)
      x->f.trunc = [](ar_io_file* f, uint64_t size, ar_error* e) { return of(f)->inner->trunc(of(f)->inner, size, e); };
    if (in->punch_holes)
      x->f.punch_holes = [](ar_io_file* f, uint32_t n, const ar_io_range* r, ar_error* e) {
        return of(f)->inner->punch_holes(of(f)->inner, n, r, e);
      };
    if (in->stat)
      x->f.stat = [](ar_io_file* f, ar_io_stat* st, ar_error* e) { return of(f)->inner->stat(of(f)->inner, st, e); };
    if (in->lock)
      x->f.lock = [](ar_io_file* f, int mode, ar_error* e) { return of(f)->inner->lock(of(f)->inner, mode, e); };
    x->f.set_log_tag = nullptr;
    x->f.close = [](ar_io_file* f, ar_error* e) {
      File* me = of(f);
      const int rc = me->inner->close(me->inner, e);
      delete me;
      return rc;
    };
    return &x->f;
  }

  ar_io_dir* inner_;
  ar_io_dir* dir_;
};

// Runs script on a new archive (or builds it from a fixture text) and
// returns its volume image; sides, when given, gets the side files the
// tools would have kept: the page caches of its making and the clone of
// a writer's session that reads its items.
Bytes make_volume(const Script& script, const char* fixture = nullptr, SideFiles* sides = nullptr) {
  char tmpl[] = "/tmp/quillon-corpus-XXXXXX";
  if (!mkdtemp(tmpl)) {
    fault("mkdtemp");
    return {};
  }
  const fs::path dir_path = tmpl;
  ar_io_dir* local = nullptr;
  ar_error err{};
  Bytes image;
  if (ok(ar_io_open_local_dir(tmpl, nullptr, &local, &err), "open dir")) {
    Recorder recorder(local);
    ar_io_dir* dir = sides ? recorder.dir() : local;
    if (fixture) {
      ok(ar_fixture_build(dir, "seed.qar", fixture, &err), "fixture");
    } else {
      archive* a = archive_alloc();
      if (ok(archive_open(a, dir, "seed.qar", AR_MODE_REWRITE | AR_MODE_FLAG_TOOL, &err), "open")) {
        script(a);
        // A last commit of a setting only: the header before it, which the
        // older and torn seeds open, is that of the commit with the items.
        ok(archive_set_meta(a, 2, "closed"), "meta");
        ok(archive_commit(a), "commit");
        ok(archive_close(a, &err), "close");
      }
      archive_free(a);
    }
    if (sides) {
      recorder.writes = false;
      recorder.reads = true;
      quillon_fuzz::Handle a(archive_alloc());
      if (ok(archive_open(a.get(), dir, "seed.qar", AR_MODE_APPEND | AR_MODE_FLAG_TOOL, &err), "open to clone")) {
        quillon_fuzz::Session session;
        session.options = quillon_fuzz::kUnlock;
        quillon_fuzz::Census ignored;
        quillon_fuzz::read_archive(a.get(), session, nullptr, ignored, false);
      }
      a.reset();
      *sides = std::move(recorder.sides);
    }
    std::ifstream file(dir_path / "seed.qar", std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  ar_error_fini(&err);
  ar_io_dir_put(local);
  std::error_code ignored;
  fs::remove_all(dir_path, ignored);
  return image;
}

// Encryption with the password and the fuzz key pair, which the sessions
// unlock with.
void seal(archive* a, uint8_t alg) {
  ok(archive_encr_set_alg(a, alg), "encryption");
  ok(archive_encr_set_passwd(a, quillon_fuzz::kUser, quillon_fuzz::kPassword), "password");
  ok(archive_encr_set_pub_keys(a, quillon_fuzz::kPublicKey), "public key");
}

void slice(archive* a, uint8_t type) { ok(archive_slice_create(a, type), "slice create"); }
void finish(archive* a) {
  ok(archive_slice_finish(a), "slice finish");
  ok(archive_commit(a), "commit");
}

struct Base {
  const char* name;
  Script script;
  // Written first by the fixture builder, for what the engine's own calls
  // no longer write (a state record of an older version).
  const char* fixture = nullptr;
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
         seal(a, AR_ENCR_DEFAULT);
         slice(a, AR_SLICE_FULL);
         put(a, "secret", pattern(200, 7, false));
         put(a, "more/secret", pattern(60, 8, false), 3000);
         finish(a);
       }},
      {"4-cbc",
       [](archive* a) {
         seal(a, 6);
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
      // Content-defined chunks (a step of 1) packed into shared segments,
      // each with a dedup entry: a chunk met again is found by its entry.
      {"6-packed",
       [](archive* a) {
         ok(archive_set_dedup(a, 1), "dedup");
         ok(archive_set_hash_window_width(a, 16), "hash width");
         ok(archive_set_hash_window_step(a, 1), "hash step");
         ok(archive_set_hash_bits(a, 7), "hash bits");
         slice(a, AR_SLICE_FULL);
         // 24 units of the write target's steps: a step writes it again.
         put(a, "packed/0", pattern(1536, 9, false));
         put(a, "packed/1", pattern(1536, 9, false));
         finish(a);
         slice(a, AR_SLICE_INC);
         Bytes changed = pattern(1536, 9, false);
         changed[700] ^= 0x5a;
         put(a, "packed/0", changed);
         finish(a);
       }},
      // A sealed name index of several leaves, whose directory keeps no keys:
      // a lookup searches the leaves. A name too long for one leaf starts a
      // leaf of its own and goes on in a continuation leaf, with short names
      // on either side, so the search narrows its range from both ends and
      // steps over the continuation. Only that name's leaf is full: the
      // others stay small in the compact image.
      {"7-many-gcm",
       [](archive* a) {
         seal(a, AR_ENCR_DEFAULT);
         slice(a, AR_SLICE_FULL);
         for (const char* name : {"a", "dir/b", "copy"}) put(a, name, pattern(30, 12, false));
         put(a, kLongName.c_str(), pattern(20, 13, false));
         for (const char* name : {"n", "small", "zz"}) put(a, name, pattern(30, 14, false));
         finish(a);
       }},
      // Notarized items in a completed notary tree and in the open one,
      // and names linked to items of either; the second slice's export
      // carries the first tree's proofs.
      {"8-notary",
       [](archive* a) {
         slice(a, AR_SLICE_FULL);
         put(a, "a", pattern(300, 15, false));
         put(a, "dir/b", pattern(700, 16, false));
         notarize(a, "a");
         notarize(a, "dir/b");
         const uint8_t tx[] = {'f', 'u', 'z', 'z', '-', 't', 'x'};
         ok(archive_notary_tree_complete(a, 2, tx, sizeof tx), "notary tree complete");
         add_link(a, "l", "a");
         finish(a);
         slice(a, AR_SLICE_INC);
         put(a, "dir/c", pattern(90, 17, false));
         notarize(a, "dir/c");
         add_link(a, "copy", "dir/c");
         put(a, "small", pattern(40, 18, false));
         notarize(a, "small");
         finish(a);
       }},
      // A state record from before the running figures: counted at open.
      {"older-s3-1-chain", nullptr,
       "state 3\nslice full\nput a 300 1\nput dir/b 900 2\nincomplete open\nput open 50 4\nfinish\ncommit\n"
       "slice inc\nput a 120 5\nrm dir/b\nlink l a\nfinish\ncommit\n"
       "slice inc\nput dir/c 200 3\nfinish\ncommit\n"},
  };
}

// Option sets of the seeds: each reaches the readers another way. The pages
// seeds of a set rewrite the pages of one kind (header 1, tree table 2, tree
// leaf 3, tree directory 4, segment 5 with its data), or of the leaves when
// the base has none of that kind. The older set opens the header of the
// commit before the last (found per volume), the torn one cuts into the last
// commit's header so that the open falls back to that one.
struct Variant {
  const char* suffix;
  uint8_t options;
  bool previous_header;
  uint8_t tail_cut;  // 16-byte steps
  uint8_t page_kind;
};
constexpr Variant kVariants[] = {
    {"walk", quillon_fuzz::kUnlock | quillon_fuzz::kWalkTrees | quillon_fuzz::kReseal, false, 0, 3},
    {"dir", quillon_fuzz::kOpenDir | quillon_fuzz::kFindGood | quillon_fuzz::kUnlock | quillon_fuzz::kReseal, false, 0,
     4},
    {"nocrc", quillon_fuzz::kIgnoreCrc | quillon_fuzz::kUnlock, false, 0, 2},
    {"torn", quillon_fuzz::kReseal | quillon_fuzz::kUnlock, false, 9, 5},
    {"older", quillon_fuzz::kOpenAt | quillon_fuzz::kOpenDir | quillon_fuzz::kUnlock | quillon_fuzz::kReseal, true, 0,
     1},
};

// Seeds of an older table version or state record that stay on purpose,
// named "older-v<table>-s<state>-..." (either part may be left out when it
// is current): the engine still reads those. Every other seed must carry the
// versions the engine writes.
constexpr const char* kOlderPrefix = "older-";

struct Versions {
  uint32_t table = 0, state = 0;
};

// The versions an older seed's name declares (0: the current one).
Versions declared_older(const std::string& name) {
  Versions v;
  if (name.rfind(kOlderPrefix, 0) != 0) return v;
  size_t at = std::strlen(kOlderPrefix);
  while (at + 1 < name.size() && (name[at] == 'v' || name[at] == 's') && std::isdigit(name[at + 1])) {
    char* end = nullptr;
    const auto n = static_cast<uint32_t>(std::strtoul(name.c_str() + at + 1, &end, 10));
    (name[at] == 'v' ? v.table : v.state) = n;
    at = static_cast<size_t>(end - name.c_str());
    if (at < name.size() && name[at] == '-') at++;
  }
  return v;
}

bool is_older(const std::string& name) { return name.rfind(kOlderPrefix, 0) == 0; }

// Pages back from the last page of the header of the commit before the
// last (the header pages carry their commit sequence as tag).
uint8_t previous_header(const Bytes& volume) {
  const size_t pages = volume.size() / quillon_fuzz::kPage;
  std::vector<std::pair<uint32_t, size_t>> headers;  // sequence, page
  for (size_t page = 0; page < pages; page++) {
    const uint8_t* p = volume.data() + page * quillon_fuzz::kPage;
    uint32_t tag;
    std::memcpy(&tag, p + 12, 4);
    if (std::memcmp(p, "QPG1", 4) == 0 && p[4] == 1) headers.emplace_back(tag, page);
  }
  std::sort(headers.begin(), headers.end());
  if (headers.size() < 2) return 0;
  return static_cast<uint8_t>(pages - 1 - headers[headers.size() - 2].second);
}

// The page kinds the seeds damage or rewrite.
constexpr int kLeafPage = 3, kSegmentPage = 5;

// The kind of a page (its page head's), -1 for a page without a head (the
// data of a segment).
int page_kind_at(const Bytes& volume, size_t page) {
  const uint8_t* p = volume.data() + page * quillon_fuzz::kPage;
  return std::memcmp(p, "QPG1", 4) == 0 ? p[4] : -1;
}

// The pages target's seed: the session prefix, the base and edits that
// rewrite its pages of the variant's kind, as many as fit the input cap.
Bytes pages_seed(const Variant& v, uint8_t open_page, size_t base, const Bytes& volume) {
  const size_t pages = volume.size() / quillon_fuzz::kPage;
  auto kind_at = [&](size_t page) { return page_kind_at(volume, page); };
  uint8_t kind = kLeafPage;
  for (size_t page = 0; page < pages; page++)
    if (kind_at(page) == v.page_kind) kind = v.page_kind;
  Bytes seed{v.options, open_page, v.tail_cut, static_cast<uint8_t>(base)};
  for (size_t page = 0; page < pages; page++) {
    // A segment's data pages follow its header page and carry no page head.
    const bool data = kind == kSegmentPage && kind_at(page) == -1 && page > 0 && seed.size() > 4;
    if (kind_at(page) != kind && !data) continue;
    const Bytes edits = quillon_fuzz::edits_rewriting(volume, page);
    if (seed.size() + edits.size() > kFuzzInputCap) break;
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

std::vector<fs::path> files_of(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// The base files in the order the pages target numbers them.
std::vector<fs::path> base_files(const fs::path& root) { return files_of(root / "quillon_bases"); }

std::string stem_of(const fs::path& base) { return base.stem().string(); }

// The pages seed of one variant of a base file, numbered as the pages
// target finds it among the base files.
Bytes pages_seed_of(const Variant& v, const std::vector<fs::path>& files, const std::string& stem) {
  for (size_t i = 0; i < files.size(); i++)
    if (stem_of(files[i]) == stem) {
      const Bytes volume = quillon_fuzz::expand(read_file(files[i]));
      return pages_seed(v, v.previous_header ? previous_header(volume) : 0, i, volume);
    }
  return {};
}

// A past finding: the segment record of a plain piece that claims to store
// more bytes than its extent holds (4000 of 120, still within its pages)
// once had those bytes read into the caller's buffer of the extent's length.
// The seed edits the record of item "a"'s last piece in the first base.
Bytes plain_segment_stores_more(const Bytes& volume) {
  constexpr uint32_t kPieceBytes = 120, kClaimed = 4000;
  const size_t pages = volume.size() / quillon_fuzz::kPage;
  for (size_t page = 0; page < pages && page <= 0xff; page++) {
    const uint8_t* p = volume.data() + page * quillon_fuzz::kPage;
    if (std::memcmp(p, "QPG1", 4) != 0 || p[4] != 3) continue;
    for (size_t at = 16; at + 13 <= quillon_fuzz::kPage; at++) {
      uint32_t npages, stored, raw;
      std::memcpy(&npages, p + at, 4);
      std::memcpy(&stored, p + at + 4, 4);
      std::memcpy(&raw, p + at + 8, 4);
      if (npages == 2 && stored == kPieceBytes && raw == kPieceBytes && p[at + 12] == 0) {
        const size_t off = at + 4;
        Bytes seed{quillon_fuzz::kReseal, 0, 0, 0, static_cast<uint8_t>(page), static_cast<uint8_t>(off),
                   static_cast<uint8_t>(off >> 8), 4};
        for (int i = 0; i < 4; i++) seed.push_back(static_cast<uint8_t>(kClaimed >> (8 * i)));
        return seed;
      }
    }
  }
  fault("plain-segment-stores-more: no plain segment record of 120 bytes in the first base");
  return {};
}

// Seeds that start where the engine's damage paths start: the newest
// header page of the first base with one bit of its own offset flipped
// (damage of the newest commit: the open goes on from the commit before),
// the newest header of the first base whose header runs past its first
// sector (password and public-key slots) with the rest lost, as a power cut
// leaves it (a writer that died), and a tree leaf of the segment page
// map that a write reads, its checksum failing (the map is rebuilt from the
// segment map). Each edits its base as it stands in quillon_bases.
constexpr size_t kSector = 512;
constexpr uint8_t kTreeSpare = 7;  // the segment page map's tree number

// The page of a base's newest header (the highest commit sequence), -1 for none.
int newest_header_page(const Bytes& volume) {
  int newest = -1;
  uint64_t newest_seq = 0;
  for (size_t page = 0; page < volume.size() / quillon_fuzz::kPage && page <= 0xff; page++) {
    const uint8_t* p = volume.data() + page * quillon_fuzz::kPage;
    uint64_t seq;
    std::memcpy(&seq, p + 24, 8);
    if (page_kind_at(volume, page) == 1 && (newest < 0 || seq > newest_seq))
      newest = static_cast<int>(page), newest_seq = seq;
  }
  return newest;
}

// The payload length a page's head gives.
size_t payload_of(const Bytes& volume, size_t page) {
  uint16_t len;
  std::memcpy(&len, volume.data() + page * quillon_fuzz::kPage + 6, 2);
  return len;
}

Bytes damaged_header_seed(const std::vector<Bytes>& volumes) {
  const int page = newest_header_page(volumes.front());
  if (page < 0) {
    fault("damaged-header: the first base has no header");
    return {};
  }
  return {quillon_fuzz::kUnlock, 0, 0, 0, static_cast<uint8_t>(page), 33, 0, 0x81, 0x01};
}

// Sets base to the base it cuts.
Bytes header_cut_short_seed(const std::vector<Bytes>& volumes, size_t& base) {
  for (base = 0; base < volumes.size(); base++) {
    const int page = newest_header_page(volumes[base]);
    if (page < 0 || 16 + payload_of(volumes[base], static_cast<size_t>(page)) <= kSector) continue;
    Bytes seed{quillon_fuzz::kUnlock, 0, 0, static_cast<uint8_t>(base)};
    // Zeros over the rest of the page from the second sector, in edits of
    // at most 127 bytes.
    for (size_t off = kSector; off < quillon_fuzz::kPage; off += 0x7f) {
      const size_t n = std::min<size_t>(0x7f, quillon_fuzz::kPage - off);
      const uint8_t* p = volumes[base].data() + static_cast<size_t>(page) * quillon_fuzz::kPage + off;
      if (std::all_of(p, p + n, [](uint8_t b) { return b == 0; })) continue;
      seed.insert(seed.end(), {static_cast<uint8_t>(page), static_cast<uint8_t>(off), static_cast<uint8_t>(off >> 8),
                               static_cast<uint8_t>(n)});
      seed.insert(seed.end(), n, 0);
    }
    return seed;
  }
  fault("header-cut-short: no base has a header past its first sector");
  return {};
}

// The write target's seeds of a base: rewrite with dedup on, and append
// with dedup as stored, each putting new and known bytes (the packed base's
// item again), overwriting, removing, switching dedup and committing between.
struct WriteSeed {
  const char* suffix;
  uint8_t options;
  std::vector<std::array<uint8_t, quillon_fuzz::kStepBytes>> steps;
};
std::vector<WriteSeed> write_seeds() {
  using namespace quillon_fuzz;
  // Indices into lookup_names().
  constexpr uint8_t kA = 0, kText = 5, kCopy = 6, kPacked = 13, kZzz = 18, kDirB = 1;
  return {
      {"rewrite", kWriteUnlock | kWriteDedup | kWriteUpgrade,
       {{kPut, kCopy, 24, 9}, {kPutAt, kA, 3, 2}, {kRemove, kText, 0, 0}, {kCommit, 0, 0, 0}, {kDedup, 0, 0, 0},
        {kPut, kZzz, 10, 3}, {kPut, kPacked, 24, 9}, {kRemove, kDirB, 1, 0}, {kRemoveFirst, 0, 0, 0}}},
      {"append", kWriteUnlock | kWriteAppend | kWriteUpgrade,
       {{kDedup, 0, 1, 0}, {kPut, kCopy, 24, 9}, {kCommit, 0, 0, 0}, {kFinish, 0, 0, 0}, {kSlice, 0, 1, 0},
        {kDedup, 0, 0, 0}, {kPut, kZzz, 5, 4}, {kPutAt, kPacked, 2, 7}, {kRemove, kA, 0, 0}}},
  };
}

Bytes write_seed(const WriteSeed& w, size_t base) {
  Bytes seed{w.options, static_cast<uint8_t>(base), static_cast<uint8_t>(w.steps.size())};
  for (const auto& step : w.steps) seed.insert(seed.end(), step.begin(), step.end());
  return seed;
}

// The rewrite script over the first base, then a byte flipped in the
// payload of its newest leaf of the segment page map.
Bytes damaged_spare_leaf_seed(const std::vector<Bytes>& volumes) {
  const Bytes& volume = volumes.front();
  for (size_t page = std::min<size_t>(volume.size() / quillon_fuzz::kPage, 0x100); page-- > 0;) {
    uint32_t tag;
    std::memcpy(&tag, volume.data() + page * quillon_fuzz::kPage + 12, 4);
    if (page_kind_at(volume, page) != kLeafPage || tag >> 24 != kTreeSpare) continue;
    Bytes seed = write_seed(write_seeds()[0], 0);
    seed.insert(seed.end(), {static_cast<uint8_t>(page), 40, 0, 0x81, 0x5a});
    return seed;
  }
  fault("spare-leaf: the first base has no leaf of the segment page map");
  return {};
}

// The write session of a seed, as the write target runs it; the base
// volumes are those of the base files, in their order.
quillon_fuzz::WriteCensus run_write_seed(const Bytes& seed, const std::vector<Bytes>& volumes, bool* damaged) {
  const size_t steps = std::min<size_t>({seed[2], quillon_fuzz::kMaxSteps}) * quillon_fuzz::kStepBytes;
  const size_t head = 3 + std::min(steps, seed.size() - 3);
  const Bytes& base = volumes[seed[1] % volumes.size()];
  Bytes volume = base;
  quillon_fuzz::apply_edits(volume, {seed.data() + head, seed.size() - head});
  if (damaged) *damaged = volume != base;
  return quillon_fuzz::write_session(seed[0], std::move(volume), {seed.data() + 3, head - 3});
}

bool writes_enough(const quillon_fuzz::WriteCensus& w) {
  return w.open_rc == 0 && w.writes != 0 && w.commit_rc == 0 && w.reread.open_rc == 0 && w.reread.items != 0;
}

// A write that meets damaged bytes fails with the code of the read that
// found them (records that do not add up, or a checksum that fails), and
// the archive opens again at its last commit with its items.
bool fails_on_damage(const quillon_fuzz::WriteCensus& w) {
  return w.open_rc == 0 && (w.failed_rc == AR_EINCONSISTENT || w.failed_rc == AR_EMISMATCH) && w.reread.open_rc == 0 &&
         w.reread.items != 0;
}

// Whether two runs of a write seed differ in what the engine did.
bool differ(const quillon_fuzz::WriteCensus& x, const quillon_fuzz::WriteCensus& y) {
  return x.writes != y.writes || x.failed_rc != y.failed_rc || x.commit_rc != y.commit_rc ||
         x.reread.items != y.reread.items || x.reread.bytes_read != y.reread.bytes_read ||
         x.reread.names_found != y.reread.names_found;
}

// Write seeds that start from a damaged volume: a write script of
// write_seeds() over its base, then edits that rewrite one page as it is
// (so that the fuzzer mutates the real page) and end in a flipped byte of
// it (kFlipBytes). A tree leaf resealed (its records wrong, its checksums
// right) that the write reads, so that the write fails on it; or the data
// of a segment left unsealed (its checksum fails) that a commit goes over.
constexpr size_t kFlipBytes = 5;
struct Damage {
  const char* suffix;
  size_t script;  // in write_seeds()
  int page_kind;  // kLeafPage, or kSegmentPage for the data page after its header
  bool reseal;
  bool fails;  // the write fails on the damage (else commits over it)
};
constexpr Damage kDamages[] = {
    {"rewrite-damaged-leaf", 0, kLeafPage, true, true},
    {"append-damaged-segment", 1, kSegmentPage, false, false},
};

// The flip of a damage seed: the first whose session meets the damage (what
// the engine does differs from the undamaged run) with the damage's outcome;
// else, for a damage committed over, the first that commits. Empty when
// none does.
Bytes damaged_write_seed(const Damage& d, size_t base, const std::vector<Bytes>& volumes) {
  WriteSeed w = write_seeds()[d.script];
  if (d.reseal) w.options |= quillon_fuzz::kWriteReseal;
  const Bytes script = write_seed(w, base);
  const auto clean = run_write_seed(script, volumes, nullptr);
  const Bytes& volume = volumes[base];
  const size_t pages = std::min<size_t>(volume.size() / quillon_fuzz::kPage, 0x100);
  Bytes first;
  int tries = 0;
  // The newest pages first: those of the last commit, which the write reads.
  for (size_t page = pages; page-- > 0 && tries < 48;) {
    if (d.page_kind == kSegmentPage ? page == 0 || page_kind_at(volume, page - 1) != kSegmentPage ||
                                          page_kind_at(volume, page) != -1
                                    : page_kind_at(volume, page) != d.page_kind)
      continue;
    // The page rewritten as it is, then one flip in it.
    Bytes rewritten = script;
    const Bytes same = quillon_fuzz::edits_rewriting(volume, page);
    rewritten.insert(rewritten.end(), same.begin(), same.end());
    if (rewritten.size() + kFlipBytes > kFuzzInputCap) continue;
    const uint8_t* p = volume.data() + page * quillon_fuzz::kPage;
    size_t end = quillon_fuzz::kPage;
    while (end && p[end - 1] == 0) end--;
    const size_t from = d.page_kind == kLeafPage ? 16 : 0;  // past the page head
    for (size_t off = from; off < end && tries < 48; off += std::max<size_t>(1, (end - from) / 6), tries++) {
      Bytes seed = rewritten;
      seed.insert(seed.end(), {static_cast<uint8_t>(page), static_cast<uint8_t>(off), static_cast<uint8_t>(off >> 8),
                               0x81, 0x5a});
      const auto w_run = run_write_seed(seed, volumes, nullptr);
      if (d.fails ? !fails_on_damage(w_run) : !writes_enough(w_run)) continue;
      if (differ(w_run, clean)) return seed;
      if (first.empty() && !d.fails) first = std::move(seed);
    }
  }
  return first;
}

// Container seeds: an outer archive of each storage kind whose item holds a
// small inner archive, compressed so that the whole fits the input cap.
struct ContainerSeed {
  const char* name;
  const char* type;
  uint8_t options;
};
constexpr ContainerSeed kContainers[] = {
    {"nfs-walk", "zolt.nfs.0", quillon_fuzz::kUnlock | quillon_fuzz::kWalkTrees | quillon_fuzz::kReseal},
    {"nimbus-dir", "zolt.nimbus.0", quillon_fuzz::kOpenDir | quillon_fuzz::kUnlock},
};

Bytes container_seed(const ContainerSeed& c) {
  const Bytes inner = make_volume([](archive* a) {
    slice(a, AR_SLICE_FULL);
    put(a, "inner/a", pattern(700, 11, false));
    put(a, "inner/b", pattern(3000, 0, true));
    finish(a);
  });
  const Bytes outer = make_volume([&](archive* a) {
    ok(archive_set_meta(a, 0, c.type), "type");
    ok(archive_set_meta(a, 5, quillon_fuzz::kContainerProducer), "producer");
    ok(archive_set_compr_lvl(a, 2), "compression");
    slice(a, AR_SLICE_FULL);
    put(a, quillon_fuzz::kContainerItem, inner);
    finish(a);
  });
  Bytes seed{c.options, 0, 0};
  const Bytes compact = quillon_fuzz::compact(outer);
  seed.insert(seed.end(), compact.begin(), compact.end());
  if (seed.size() > kFuzzInputCap) fault(std::string("container ") + c.name + ": above the input cap");
  return seed;
}

// The page cache seed of a base: every page cached, the leaves rewritten as
// they are (the walk variant's edits) so that mutations start from them.
Bytes pcache_seed(const std::vector<fs::path>& files, const std::string& stem) {
  Bytes seed = pages_seed_of(kVariants[0], files, stem);
  if (seed.size() > quillon_fuzz::kSessionPrefix)
    seed.insert(seed.begin() + quillon_fuzz::kSessionPrefix + 1, uint8_t{0xff});
  return seed;
}

// The side file target's seeds of each generated base: its page caches at
// the default level (commit headers) and at the index's, the clone of a
// writer's session, each checked as an open and a removal check it; the
// clone with a damaged tree page, another base's page cache (a foreign
// archive's headers), and the clone's data pages as a data volume's side
// file; and a user's own file. Named by what the check must find:
// "-damaged", "-foreign" and "user-" seeds are refused, the others mirror.
bool side_refused(const std::string& name) {
  return name.find("-damaged") != std::string::npos || name.find("-foreign") != std::string::npos ||
         name.rfind("user-", 0) == 0;
}

Bytes side_seed(uint8_t options, size_t base, const Bytes& side, uint8_t tail_cut = 0) {
  Bytes seed{options, static_cast<uint8_t>(base), 0, tail_cut};
  const Bytes compact = quillon_fuzz::compact(side);
  seed.insert(seed.end(), compact.begin(), compact.end());
  return seed;
}

void write_side_seeds(const fs::path& dir, const std::vector<fs::path>& files,
                      const std::map<std::string, SideFiles>& sides) {
  using namespace quillon_fuzz;
  std::vector<size_t> made;  // indices into files of the bases with side files
  for (size_t i = 0; i < files.size(); i++)
    if (sides.count(stem_of(files[i]))) made.push_back(i);
  auto write = [&](const std::string& name, const Bytes& seed) {
    if (seed.size() > kFuzzInputCap) fault(name + ": above the input cap");
    write_file(dir / name, seed);
  };
  for (size_t k = 0; k < made.size(); k++) {
    const size_t i = made[k];
    const std::string stem = stem_of(files[i]);
    const SideFiles& s = sides.at(stem);
    write(stem + "-cache", side_seed(kSideRemoval, i, s.header_cache));
    write(stem + "-cache-index", side_seed(kSideRemoval, i, s.index_cache));
    write(stem + "-clone", side_seed(kSideRemoval, i, s.clone));
    // The clone with a byte of its first tree page flipped, and with only
    // its data pages (those a data volume holds).
    Bytes damaged = s.clone, data = s.clone;
    bool flipped = false;
    for (size_t page = 0; page < s.clone.size() / kPage; page++) {
      const int kind = page_kind_at(s.clone, page);
      if (kind >= 1 && kind <= 4) std::fill_n(data.begin() + static_cast<ptrdiff_t>(page * kPage), kPage, 0);
      if (!flipped && kind >= 2 && kind <= 4) damaged[page * kPage + 100] ^= 0x5a, flipped = true;
    }
    if (!flipped) fault(stem + ": its clone holds no tree page");
    write(stem + "-clone-damaged", side_seed(kSideRemoval, i, damaged));
    write(stem + "-data-volume", side_seed(kSideDataVolume, i, data));
    const SideFiles& other = sides.at(stem_of(files[made[(k + 1) % made.size()]]));
    write(stem + "-foreign", side_seed(kSideRemoval, i, other.index_cache));
  }
  // Sixteen bytes of text, as short as the tail cut makes a page.
  Bytes notes(kPage);
  std::memcpy(notes.data(), "notes of my own\n", 16);
  write("user-notes", side_seed(kSideRemoval, 0, notes, 255));
}

// Whether a base file is one the generator makes (not an older one kept).
bool generated(const std::vector<Base>& all, const std::string& stem) {
  return std::any_of(all.begin(), all.end(), [&](const Base& b) { return stem == b.name; });
}

int generate(const fs::path& root) {
  const auto all = bases();
  std::map<std::string, SideFiles> sides;
  for (const auto& base : all) {
    const Bytes image = make_volume(base.script, base.fixture, &sides[base.name]);
    const Bytes compact = quillon_fuzz::compact(image);
    if (compact.size() + 4 > kFuzzInputCap)
      fault(std::string(base.name) + ": " + std::to_string(compact.size()) + " bytes, above the input cap");
    write_file(root / "quillon_bases" / (std::string(base.name) + ".qv"), compact);
    for (const Variant& v : kVariants) {
      Bytes volume_seed{v.options, v.previous_header ? previous_header(image) : uint8_t{0}, v.tail_cut};
      volume_seed.insert(volume_seed.end(), compact.begin(), compact.end());
      write_file(root / "quillon_volume" / (std::string(base.name) + "-" + v.suffix), volume_seed);
    }
    std::printf("quillon corpus: %s, %zu pages, %zu bytes compact\n", base.name, image.size() / 4096,
                compact.size());
  }
  // The pages seeds, once every base is in place: of the generated bases
  // each variant, of the older ones kept the walk.
  const auto files = base_files(root);
  for (const auto& file : files) {
    const std::string stem = stem_of(file);
    for (const Variant& v : kVariants)
      if (generated(all, stem) || &v == &kVariants[0])
        write_file(root / "quillon_pages" / (stem + "-" + v.suffix), pages_seed_of(v, files, stem));
  }
  for (const auto& file : files)
    write_file(root / "quillon_pcache" / (stem_of(file) + "-all"), pcache_seed(files, stem_of(file)));
  for (const ContainerSeed& c : kContainers) write_file(root / "quillon_container" / c.name, container_seed(c));
  for (size_t i = 0; i < files.size(); i++)
    for (const WriteSeed& w : write_seeds())
      write_file(root / "quillon_write" / (stem_of(files[i]) + "-" + w.suffix), write_seed(w, i));
  std::vector<Bytes> volumes;
  for (const auto& file : files) volumes.push_back(quillon_fuzz::expand(read_file(file)));
  for (size_t i = 0; i < files.size(); i++) {
    if (!generated(all, stem_of(files[i]))) continue;
    for (const Damage& d : kDamages) {
      const Bytes seed = damaged_write_seed(d, i, volumes);
      if (seed.empty())
        fault(stem_of(files[i]) + ": no damage of its " + d.suffix + " that a write commits over");
      else
        write_file(root / "quillon_write" / (stem_of(files[i]) + "-" + d.suffix), seed);
    }
  }
  write_file(root / "quillon_pages" / "plain-segment-stores-more",
             plain_segment_stores_more(volumes.front()));
  write_file(root / "quillon_pages" / (stem_of(files.front()) + "-damaged-header"), damaged_header_seed(volumes));
  size_t cut_base = 0;
  const Bytes cut = header_cut_short_seed(volumes, cut_base);
  if (!cut.empty()) write_file(root / "quillon_pages" / (stem_of(files[cut_base]) + "-header-cut-short"), cut);
  write_file(root / "quillon_write" / (stem_of(files.front()) + "-rewrite-spare-leaf"),
             damaged_spare_leaf_seed(volumes));
  write_side_seeds(root / "quillon_sidefile", files, sides);
  return failures ? 1 : 0;
}

// A seed's versions against its name: the current ones, or the older ones
// its name declares.
void check_versions(const std::string& name, const quillon_fuzz::Census& c) {
  const Versions want = declared_older(name);
  const Versions current{quillon_fuzz::current_table_version(), quillon_fuzz::current_state_version()};
  if (is_older(name) && want.table == 0 && want.state == 0)
    fault(name + ": named older but declares no older version (older-v<table>-s<state>-...)");
  if ((want.table && want.table >= current.table) || (want.state && want.state >= current.state))
    fault(name + ": declares a version the engine writes now: rename it");
  if (c.table_version != (want.table ? want.table : current.table))
    fault(name + ": table version " + std::to_string(c.table_version) + ", expected " +
          std::to_string(want.table ? want.table : current.table) +
          " (rewrite the seeds: fuzz_quillon_corpus tests/fuzz/corpus)");
  if (c.state_version != (want.state ? want.state : current.state))
    fault(name + ": state record version " + std::to_string(c.state_version) + ", expected " +
          std::to_string(want.state ? want.state : current.state) +
          " (rewrite the seeds: fuzz_quillon_corpus tests/fuzz/corpus)");
}

void check_base(const std::string& name, const Bytes& compact) {
  if (compact.size() + 4 > kFuzzInputCap) fault(name + ": above the input cap");
  const Bytes volume = quillon_fuzz::expand(compact);
  if (quillon_fuzz::compact(volume) != compact) fault(name + ": not a compact image");
  quillon_fuzz::Session session;
  session.options = quillon_fuzz::kUnlock | quillon_fuzz::kWalkTrees;
  const auto c = quillon_fuzz::census(session, volume);
  if (c.open_rc != 0 || c.unlock_rc != 0) {
    fault(name + ": open " + std::to_string(c.open_rc) + ", unlock " + std::to_string(c.unlock_rc));
    return;
  }
  check_versions(name, c);
  if (c.slices == 0 || c.items == 0 || c.bytes_read == 0 || c.tree_pages == 0 || c.names_found == 0)
    fault(name + ": the session reaches too little (" + std::to_string(c.slices) + " slices, " +
          std::to_string(c.items) + " items, " + std::to_string(c.bytes_read) + " bytes, " +
          std::to_string(c.tree_pages) + " tree pages, " + std::to_string(c.names_found) + " names looked up)");
  session.options = quillon_fuzz::kUsePassword;
  session.max_kdf_work = 100000;
  if (quillon_fuzz::census(session, volume).unlock_rc != 0) fault(name + ": the password does not unlock");
  session.options = quillon_fuzz::kUnlock | quillon_fuzz::kWalkTrees;
  // A torn tail falls back to the commit before.
  session.tail_cut = 16;
  if (quillon_fuzz::census(session, volume).open_rc != 0) fault(name + ": a torn tail does not open");
}

// Every committed seed, as its target runs it, opens and reaches items: a
// seed that stops at the open gives the fuzzer nothing to start from.
void check_reaches(const std::string& name, const quillon_fuzz::Session& session, Bytes volume) {
  const auto c = quillon_fuzz::census(session, std::move(volume));
  if (c.open_rc != 0 || c.unlock_rc != 0 || c.items == 0)
    fault(name + ": reaches no item (open " + std::to_string(c.open_rc) + ", unlock " + std::to_string(c.unlock_rc) +
          ", " + std::to_string(c.items) + " items)");
}

// Calls check(name, seed) for every seed of a target's corpus directory at
// least min_size bytes long; a shorter one is a fault.
template <class Check>
void each_seed(const fs::path& corpus, const char* target, size_t min_size, Check check) {
  for (const auto& path : files_of(corpus / target)) {
    const Bytes seed = read_file(path);
    const std::string name = std::string(target) + "/" + path.filename().string();
    if (seed.size() < min_size)
      fault(name + ": shorter than its prefix");
    else
      check(name, seed);
  }
}

int check() {
  const fs::path bases_dir = QUILLON_FUZZ_BASES;
  const fs::path corpus = bases_dir.parent_path();
  const auto all = bases();
  const auto files = base_files(corpus);
  std::vector<Bytes> volumes;  // of the base files, in their order
  size_t older = 0;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    const Bytes compact = read_file(path);
    check_base(name, compact);
    older += is_older(name);
    volumes.push_back(quillon_fuzz::expand(compact));
  }
  for (const auto& base : all)
    if (std::none_of(files.begin(), files.end(), [&](const fs::path& f) { return stem_of(f) == base.name; }))
      fault(std::string("quillon_bases: no ") + base.name + ".qv: rewrite the seeds");
  if (files.size() != all.size() + static_cast<size_t>(std::count_if(files.begin(), files.end(), [&](const fs::path& f) {
                                      return !generated(all, stem_of(f));
                                    })))
    fault("the committed bases differ from the generator's list");
  if (volumes.empty()) return 1;
  // Every volume seed opens at the current versions unless named older, and
  // reaches items.
  each_seed(corpus, "quillon_volume", quillon_fuzz::kSessionPrefix, [&](const std::string& name, const Bytes& seed) {
    const Bytes volume = quillon_fuzz::expand({seed.data() + quillon_fuzz::kSessionPrefix,
                                               seed.size() - quillon_fuzz::kSessionPrefix});
    quillon_fuzz::Session plain;
    plain.options = quillon_fuzz::kUnlock;
    check_versions(name.substr(name.find('/') + 1), quillon_fuzz::census(plain, volume));
    check_reaches(name, quillon_fuzz::session_of(seed.data()), volume);
  });
  // Every pages seed reaches items of the base it selects; those the
  // generator writes rewrite pages of their base with the same bytes.
  each_seed(corpus, "quillon_pages", quillon_fuzz::kSessionPrefix + 1, [&](const std::string& name, const Bytes& seed) {
    const size_t head = quillon_fuzz::kSessionPrefix + 1;
    const size_t base = seed[quillon_fuzz::kSessionPrefix] % volumes.size();
    Bytes volume = volumes[base];
    quillon_fuzz::apply_edits(volume, {seed.data() + head, seed.size() - head});
    for (const Variant& v : kVariants)
      if (name == "quillon_pages/" + stem_of(files[base]) + "-" + v.suffix &&
          (volume != volumes[base] || seed != pages_seed_of(v, files, stem_of(files[base]))))
        fault(name + ": does not rewrite pages of its base as they are (rewrite the seeds)");
    check_reaches(name, quillon_fuzz::session_of(seed.data()), std::move(volume));
  });
  // Every page cache seed reaches items through the pages it serves.
  each_seed(corpus, "quillon_pcache", quillon_fuzz::kSessionPrefix + 2, [&](const std::string& name, const Bytes& seed) {
    const size_t head = quillon_fuzz::kSessionPrefix + 2;
    const auto c = quillon_fuzz::pcache_session(quillon_fuzz::session_of(seed.data()),
                                                volumes[seed[quillon_fuzz::kSessionPrefix] % volumes.size()],
                                                seed[quillon_fuzz::kSessionPrefix + 1], {seed.data() + head, seed.size() - head});
    if (c.open_rc != 0 || c.items == 0) fault(name + ": reaches no item (open " + std::to_string(c.open_rc) + ")");
  });
  // Every container seed, outer and inner archive, is of the current
  // versions unless named older, and opens its inner archive and reaches
  // its items.
  each_seed(corpus, "quillon_container", quillon_fuzz::kSessionPrefix, [&](const std::string& name, const Bytes& seed) {
    const Bytes outer = quillon_fuzz::expand({seed.data() + quillon_fuzz::kSessionPrefix,
                                              seed.size() - quillon_fuzz::kSessionPrefix});
    const std::string file = name.substr(name.find('/') + 1);
    quillon_fuzz::Session plain;
    plain.options = quillon_fuzz::kUnlock;
    check_versions(file + " (outer archive)", quillon_fuzz::census(plain, outer));
    const auto c = quillon_fuzz::container_session(quillon_fuzz::session_of(seed.data()), outer);
    check_versions(file + " (inner archive)", c);
    if (c.open_rc != 0 || c.items == 0 || c.bytes_read == 0)
      fault(name + ": the inner archive reaches too little (open " + std::to_string(c.open_rc) + ", " +
            std::to_string(c.items) + " items)");
  });
  // Every write seed opens its base for writing, changes it, commits, and
  // the result reads back with items. A damaged seed meets its damage: it
  // does otherwise than its undamaged twin (the seed without its last
  // flip), and it either commits so or fails with the read's code.
  size_t damaged_seeds = 0, failing_seeds = 0;
  each_seed(corpus, "quillon_write", 3, [&](const std::string& name, const Bytes& seed) {
    bool damaged = false;
    const auto w = run_write_seed(seed, volumes, &damaged);
    damaged_seeds += damaged;
    const bool named_damaged = name.find("-damaged") != std::string::npos;
    if (named_damaged && !damaged) fault(name + ": named damaged but leaves its base as it is");
    if (named_damaged && damaged && fails_on_damage(w)) {
      failing_seeds++;
    } else if (!writes_enough(w)) {
      fault(name + ": writes too little (open " + std::to_string(w.open_rc) + ", " + std::to_string(w.writes) +
            " changes, failure " + std::to_string(w.failed_rc) + ", commit " + std::to_string(w.commit_rc) +
            ", reopened " + std::to_string(w.reread.open_rc) + " with " + std::to_string(w.reread.items) + " items)");
    }
    if (named_damaged && damaged && seed.size() > kFlipBytes &&
        !differ(w, run_write_seed({seed.begin(), seed.end() - kFlipBytes}, volumes, nullptr)))
      fault(name + ": its write never meets the damage (the same without its last flip)");
  });
  // Every base passes the page check and the validations (but the older
  // ones: the fixture of a state record without figures leaves its slices'
  // user sizes at 0), and its items and complete slices reach the maps, the
  // notary state and the export of the checks session; some base holds
  // links and notarized items of a completed tree and of the open one.
  // Opened through its directory, its volume objects pass their check and
  // the analysis finds no problem; opened as a single file, no directory
  // holds its volumes: the objects check fails so, the analysis ends well.
  quillon_fuzz::ChecksCensus reached;
  for (size_t i = 0; i < volumes.size(); i++)
    for (const bool in_dir : {false, true}) {
      quillon_fuzz::Session session;
      session.options = quillon_fuzz::kUnlock | (in_dir ? quillon_fuzz::kOpenDir : 0);
      const auto c = quillon_fuzz::checks_session(session, volumes[i]);
      const std::string base = stem_of(files[i]) + (in_dir ? " (in its directory)" : " (a single file)");
      if (c.pages_rc || c.open_rc || c.unlock_rc || (c.validations_failed && !is_older(stem_of(files[i]))) ||
          !c.exported || c.export_rc || !c.seq_extents)
        fault(base + ": the checks session reaches too little (pages " + std::to_string(c.pages_rc) + ", open " +
              std::to_string(c.open_rc) + ", unlock " + std::to_string(c.unlock_rc) + ", " +
              std::to_string(c.validations_failed) + " validations failed, the first with " +
              std::to_string(c.validation_rc) + ", " + std::to_string(c.exported) + " slices exported, export " +
              std::to_string(c.export_rc) + ", " + std::to_string(c.seq_extents) + " extents in disk order)");
      if (c.objects_rc != (in_dir ? 0 : AR_ENOTSUP) || c.analyze_rc || (in_dir && c.problems))
        fault(base + ": the objects check gives " + std::to_string(c.objects_rc) + ", the analysis " +
              std::to_string(c.analyze_rc) + " with " + std::to_string(c.problems) + " problems");
      reached.links += c.links;
      reached.notarized += c.notarized;
      reached.notary_open += c.notary_open;
    }
  if (!reached.links || !reached.notarized || !reached.notary_open)
    fault("no base holds links (" + std::to_string(reached.links) + ") and notarized items of a completed tree (" +
          std::to_string(reached.notarized) + ") and of the open one (" + std::to_string(reached.notary_open) + ")");
  // Every side file seed is found as its name says: a mirror passes the
  // open's check and goes with the archive, any other file fails both and
  // nothing is removed.
  each_seed(corpus, "quillon_sidefile", quillon_fuzz::kSidePrefix, [&](const std::string& name, const Bytes& seed) {
    const auto c = quillon_fuzz::sidefile_session(
        seed[0], volumes[seed[1] % volumes.size()],
        quillon_fuzz::expand({seed.data() + quillon_fuzz::kSidePrefix, seed.size() - quillon_fuzz::kSidePrefix}),
        seed[2], seed[3] * 16u);
    const bool refused = side_refused(name.substr(name.find('/') + 1));
    if (c.mirrors_rc != (refused ? 0 : 1))
      fault(name + ": the check gives " + std::to_string(c.mirrors_rc) + (refused ? ", not 0" : ", not 1"));
    if ((seed[0] & quillon_fuzz::kSideRemoval) &&
        (refused ? c.delete_rc != AR_EINVAL || c.removed : c.delete_rc != 0 || !c.removed))
      fault(name + ": the removal gives " + std::to_string(c.delete_rc) + (c.removed ? ", removed" : ", kept"));
  });
  for (const auto& base : all)
    if (!fs::is_regular_file(corpus / "quillon_sidefile" / (std::string(base.name) + "-cache")))
      fault(std::string("quillon_sidefile: no ") + base.name + "-cache: rewrite the seeds");
  // Every generated base has its write seeds that start from damage.
  for (const auto& base : all)
    for (const Damage& d : kDamages)
      if (!fs::is_regular_file(corpus / "quillon_write" / (std::string(base.name) + "-" + d.suffix)))
        fault(std::string("quillon_write: no ") + base.name + "-" + d.suffix + ": rewrite the seeds");
  if (!failures)
    std::printf("quillon corpus: %zu bases (%zu older) and %zu damaged write seeds (%zu failing on it) check\n",
                files.size(), older, damaged_seeds, failing_seeds);
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--probe") == 0) {
    const Bytes seed = read_file(argv[2]);
    // A file shorter than the session prefix is no volume seed.
    if (seed.size() < quillon_fuzz::kSessionPrefix) {
      std::fprintf(stderr, "quillon corpus: %s: %zu bytes, shorter than the %zu-byte session prefix\n", argv[2],
                   seed.size(), quillon_fuzz::kSessionPrefix);
      return 1;
    }
    const auto c = quillon_fuzz::census(quillon_fuzz::session_of(seed.data()),
                                        quillon_fuzz::expand({seed.data() + quillon_fuzz::kSessionPrefix,
                                                              seed.size() - quillon_fuzz::kSessionPrefix}));
    std::printf("open %d unlock %d slices %u items %u table %u state %u names %u\n", c.open_rc, c.unlock_rc, c.slices,
                c.items, c.table_version, c.state_version, c.names_found);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--check") == 0) return check();
  if (argc == 2 && argv[1][0] != '-') return generate(argv[1]);
  std::fprintf(stderr, "usage: fuzz_quillon_corpus <directory> | --check | --probe <volume seed>\n");
  return 2;
}
