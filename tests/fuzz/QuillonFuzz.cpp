// The bounded read-only session of the archive engine's fuzz targets.
#include "QuillonFuzz.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "ar_archive.h"
#include "archive_engine.hpp"
#include "crc32c.hpp"

namespace quillon_fuzz {

const char* const kPrivateKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQDBTMxdFnQbJtb1\n"
    "YBZioOr1PdFgB2j2VaR1UcIFO5jc0y9Yd1ZY/KgxBSiCDgLctmQfGfEYJjFQ7whZ\n"
    "QBt8PEBu4XPggDWdeJLXGZvL5o9Se8kzzzfIQ8He6uC4xTsNv+z+ZSxkT2Mwja4G\n"
    "UEN+NR6xeZVK9hr+moiRzvwOumbaJHU6aYT3zVJnrrDOD2wrttzSUHs7+gF+qJ+1\n"
    "z+dwGBY0XidU1JGCIpdbyaSPHkQEUrFXz6nzNqxLBaDJEfeb/LEN7CaCxw+h+31D\n"
    "OKJUzrCB03wtCrpzR1iImdn3JN1ToaPJEFLWRRGCuO0SAYAztftf09Q/AYFZxrqH\n"
    "cl8UnZAnAgMBAAECggEAB2l7eKJQx23A1l3d3eBPwiGhsq32D2QPT1RYPT0gym7q\n"
    "pNjGndjqVh7dg8cnwvDXe/3RqdxlDbZsuodjxmrFCbtpZxVjeOtTrh3URIhNvJr0\n"
    "hyEOAYbfmz2kalFdx1QxsTuN7TbCFe2I28MeI2vEBogj+mDffh3M2NJ4BdSN9xVX\n"
    "pWFoa7jg+/eXzwcgimdt5atXCt7XgUaWcecgY71W4HKLW9bRKERsywtaL50QwxuK\n"
    "a18F00XNum13mBPGKKpSYlbMlyGpR5Cm/WnZezzDPpCOUcX4VBgVcmLVxEoWld2u\n"
    "ZjHiDyrMA7QLRfzDQDfuw5/RGcnReq2O4Re3DxhUKQKBgQD3ZHy6n+5axfSFr14A\n"
    "hb0L9z8PimyVOIbvyo8SDajbtHh+ojdv8jSyj4JIbX2pD0R8n+tVvIV1gel4SRM2\n"
    "0San81hMIWMN1Js5EgZFDwy0YMA0bsuqNP5DIYuHuaz41vhOOiL41vVjXN+s46gO\n"
    "zbLW3f8RO0rAk9l/bXIv0ypR2wKBgQDIBoL3qYpX0B8K967q7pzHEO7qgCg6PmFI\n"
    "XmkK4Upj+4ZUASNLbB0Ns7aUKdpt6beQAMk2Ib6pKY+tSIpKk/scfmRJbRSBoFs3\n"
    "2/KasQCWBZc2zJSfxaELXxTTTAzxBYxGMELLecYjC0EpJ7lhaCIC1U44GoqDmbYP\n"
    "8bOQDUDKpQKBgQC++EUIUzjNvY2aPNtVj+d0+zEkr/hN4ErZhAWZLA4zO0bgihw9\n"
    "QDzJsdoiStL71BtMEK67ikGDiftNrSs135H1h/WbHxK1tG72SSGp4YovG5iDYRu6\n"
    "khnMfHKXHQ+XL2qSCHLCoDzgrOrFLR+n/cWV89xX0utLaVY19ah1no5GjQKBgFFx\n"
    "/U/Uk8UPtCQmF+4G/IU9ytpnFnoovjnWX1UTyNOPLfH0iKeEPQxAOb54kD0i5iBX\n"
    "gZZuBREiICOBnvWg7aV7fWA8bxYc8id7gnwkSEXNvvWMNZQcx2c27ubeV4KoLKbD\n"
    "rd7mFZxdT8nvJ9eWrAqVSgUkIXRWWUCCvQeRrekVAoGAYOMWNEd/MPI9Vyc6dseT\n"
    "lmYcxxKQjXX9fednsD3mLsJ7H+oh92+CgARwjIXSzXBGQrgf2yAWMtDd6rWibGo+\n"
    "a2dxn3KjSkiwRy6l50Le7ehA9/o9/pJLX/5uqhLSoJFHvZtlNbEElq9oeMpAv2+0\n"
    "FAsVfTygvETNa9CcVWq5quc=\n"
    "-----END PRIVATE KEY-----\n";
const char* const kPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAwUzMXRZ0GybW9WAWYqDq\n"
    "9T3RYAdo9lWkdVHCBTuY3NMvWHdWWPyoMQUogg4C3LZkHxnxGCYxUO8IWUAbfDxA\n"
    "buFz4IA1nXiS1xmby+aPUnvJM883yEPB3urguMU7Db/s/mUsZE9jMI2uBlBDfjUe\n"
    "sXmVSvYa/pqIkc78Drpm2iR1OmmE981SZ66wzg9sK7bc0lB7O/oBfqiftc/ncBgW\n"
    "NF4nVNSRgiKXW8mkjx5EBFKxV8+p8zasSwWgyRH3m/yxDewmgscPoft9QziiVM6w\n"
    "gdN8LQq6c0dYiJnZ9yTdU6GjyRBS1kURgrjtEgGAM7X7X9PUPwGBWca6h3JfFJ2Q\n"
    "JwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

namespace {

constexpr uint32_t kPageMagic = 0x31475051;  // "QPG1"
constexpr uint8_t kKindHeader = 1;
constexpr uint8_t kKindSegment = 5;
constexpr size_t kPageHead = 16;
constexpr size_t kCrcAt = 8;
// Caps of one session.
constexpr uint32_t kMaxSlices = 16;
constexpr uint32_t kMaxItems = 48;
constexpr uint32_t kMaxReads = 96;
constexpr uint32_t kReadChunk = 8192;
constexpr uint32_t kMaxTreePages = 512;

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// A private directory on a memory file system that holds the volume of the
// current input; removed when the process ends.
class Scratch {
 public:
  Scratch() {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::string pattern = std::string(base) + "/quillon-fuzz-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
      std::perror("quillon fuzz: mkdtemp");
      std::abort();
    }
    dir_ = buf.data();
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& dir() const { return dir_; }
  std::string path() const { return dir_ + "/" + name(); }
  static const char* name() { return "volume.qar"; }
  void write(const Bytes& volume) const {
    const int fd = open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::perror("quillon fuzz: volume");
      std::abort();
    }
    size_t done = 0;
    while (done < volume.size()) {
      const ssize_t n = ::write(fd, volume.data() + done, volume.size() - done);
      if (n <= 0) {
        std::perror("quillon fuzz: write volume");
        std::abort();
      }
      done += static_cast<size_t>(n);
    }
    close(fd);
  }

 private:
  std::string dir_;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// The volume as a file in memory: no system calls per input, so that the
// fuzzer spends its time in the engine (the directory option still goes
// through the local file backend).
struct MemFile {
  ar_io_file f{};
  const Bytes* bytes = nullptr;
  char name[16] = "volume.qar";

  static MemFile* of(ar_io_file* f) { return reinterpret_cast<MemFile*>(f); }

  static ar_io_file* open(const Bytes& volume) {
    auto* m = new MemFile;
    m->bytes = &volume;
    m->f.name = m->name;
    m->f.get_file_size = [](ar_io_file* f, uint64_t* size, ar_error*) {
      *size = of(f)->bytes->size();
      return 0;
    };
    m->f.pread = [](ar_io_file* f, void* buf, uint32_t len, uint64_t off, ar_error*) {
      const Bytes& b = *of(f)->bytes;
      const size_t n = off >= b.size() ? 0 : std::min<size_t>(len, b.size() - off);
      if (n) std::memcpy(buf, b.data() + off, n);
      return static_cast<int>(n);
    };
    m->f.preadv = [](ar_io_file* f, uint32_t count, const iovec* pages, uint64_t off, ar_error*) {
      const Bytes& b = *of(f)->bytes;
      size_t done = 0;
      for (uint32_t i = 0; i < count; i++) {
        const uint64_t at = off + done;
        const size_t n = at >= b.size() ? 0 : std::min<size_t>(pages[i].iov_len, b.size() - at);
        if (n) std::memcpy(pages[i].iov_base, b.data() + at, n);
        done += n;
        if (n < pages[i].iov_len) break;
      }
      return static_cast<int>(done);
    };
    m->f.close = [](ar_io_file* f, ar_error*) {
      delete of(f);
      return 0;
    };
    return &m->f;
  }
};
static_assert(offsetof(MemFile, f) == 0, "the file record leads");

// True when no header page of the volume asks for more key derivation work
// than a session may spend on the password.  (A header may ask for up to ten
// million rounds per slot: a valid, slow archive, not a fault.)
bool password_affordable(const Bytes& volume, uint64_t max_work) {
  constexpr size_t kIterAt = kPageHead + 90, kSlotsAt = kPageHead + 102;
  for (size_t off = 0; off + kPage <= volume.size(); off += kPage) {
    const uint8_t* p = volume.data() + off;
    if (load32(p) != kPageMagic || p[4] != kKindHeader || std::memcmp(p + kPageHead, "QLNHDR01", 8) != 0) continue;
    const uint64_t iter = load32(p + kIterAt);
    const uint64_t slots = std::min<uint64_t>(load32(p + kSlotsAt), kPage / 80);
    if (iter * std::max<uint64_t>(slots, 1) > max_work) return false;
  }
  return true;
}

struct Budget {
  uint32_t reads = kMaxReads;
  Census* census = nullptr;
};

void read_stream(ar_stream* s, Budget& budget) {
  const uint64_t size = archive_stream_get_size(s);
  (void)archive_stream_get_info(s);
  ar_extent extents[8];
  (void)archive_stream_get_changes(s, nullptr, 0, size, extents, 8);
  // Buffers of exactly the length asked for, so that a write past it is
  // caught; the start and the end of the stream, the two ends of its
  // extent map, and a piece in the middle.
  const uint32_t chunk = static_cast<uint32_t>(std::clamp<uint64_t>(size, 1, kReadChunk));
  const uint64_t offsets[3] = {0, size - std::min<uint64_t>(size, chunk), size / 2};
  for (size_t i = 0; i < 3 && budget.reads; i++) {
    budget.reads--;
    std::vector<uint8_t> buf(chunk);
    uint32_t count = 0;
    if (i == 2) {
      (void)archive_stream_read_simple(s, offsets[i], buf.data(), chunk);
      break;
    }
    const int rc = archive_stream_read(s, offsets[i], buf.data(), chunk, &count);
    if (rc == 0 && budget.census) budget.census->bytes_read += count;
    if (size <= chunk) break;
  }
}

void read_item(archive* a, const ar_item_list_entry& entry, Budget& budget) {
  ar_item* item = nullptr;
  if (archive_item_open_by_info(a, &entry, &item) != 0 || !item) return;
  (void)archive_item_get_info(item);
  for (rb_node* n = rb_first(&entry.streams); n && budget.reads; n = rb_next(n)) {
    const auto* ls = rb_entry(n, ar_item_list_stream, node);
    (void)archive_item_get_stream_info(item, ls->stream_id);
    ar_stream* s = nullptr;
    if (archive_item_get_read_stream(item, ls->stream_id, &s) == 0 && s) {
      read_stream(s, budget);
      archive_stream_close(s);
    }
  }
  archive_item_close(item);

  ar_item_versions_req versions{};
  versions.name = ar_name{entry.name, entry.name_len};
  versions.flags = AR_VERSIONS_SHOW_DELETED | AR_VERSIONS_SHOW_INCOMPLETE;
  if (ar_item_list_versions_start(a, &versions) >= 0) {
    for (int i = 0; i < 16 && ar_item_list_versions_next(&versions) > 0; i++) {
    }
  }
  ar_item_list_versions_release(&versions);

  ar_item_link_req links{};
  if (entry.has_links && ar_item_link_list_start(a, entry.item_id, entry.slice_id, &links) >= 0) {
    for (int i = 0; i < 16 && ar_item_link_list_next(&links) > 0; i++) {
    }
  }
  ar_item_link_list_release(&links);
}

void list_items(archive* a, uint32_t slice, uint8_t flags, Budget& budget) {
  ar_item_list_req req{};
  req.last_slice = slice;
  req.flags = flags;
  int rc = ar_item_list_start(a, &req);
  for (uint32_t i = 0; rc > 0 && i < kMaxItems; i++) {
    if (budget.census) budget.census->items++;
    read_item(a, req.entry, budget);
    rc = ar_item_list_next(&req);
  }
  ar_item_list_release(&req);
}

// Names of the seed volumes' items and names that are in none (before,
// between and after them), looked up before any listing loads the names:
// a lookup of an encrypted name map searches its leaves one by one.
constexpr const char* kLookups[] = {"a", "dir/b", "dir/c", "open", "l", "text", "copy", "small", "secret",
                                    "more/secret", "sealed", "many/items/with/a/longer/path/7",
                                    "many/items/with/a/longer/path/919", "packed/0", "", "0", "dir/", "m", "zzz"};

}  // namespace

std::span<const char* const> lookup_names() { return kLookups; }

namespace {

uint32_t look_up_names(archive* a) {
  uint32_t found = 0;
  for (const char* name : kLookups) {
    ar_name n{name, std::strlen(name)};
    ar_item_info info{};
    ar_item_info_init(&info);
    if (archive_item_query_info(a, &n, AR_SLICE_LAST, &info) == 0) found++;
    ar_item_info_free(&info);
  }
  return found;
}

int count_page(const lsm_page*, void* ctx) {
  auto* left = static_cast<uint32_t*>(ctx);
  if (*left == 0) return 1;
  --*left;
  return 0;
}

uint32_t walk_trees(archive* a) {
  uint32_t left = kMaxTreePages;
  for (unsigned i = 0;; i++) {
    lsm_tree* t = archive_get_lsm(a, i);
    if (!t) break;
    (void)lsm_get_name(t);
    const unsigned levels = std::min(lsm_get_nr_levels(t), LSM_MAX_LEVEL + 1);
    for (unsigned lv = LSM_FIRST_LEVEL; lv < levels && left; lv++) {
      lsm_level level{};
      if (lsm_get_level(t, lv, &level) == 0) (void)lsm_visit_pgs(t, lv, level.root, count_page, &left);
    }
  }
  return kMaxTreePages - left;
}

void find_good(const char* dir_path) {
  ar_io_dir* dir = nullptr;
  ar_error err{};
  if (ar_io_open_local_dir(dir_path, nullptr, &dir, &err) == 0) {
    ar_last_good_req req{};
    req.count = 4;
    req.length = ~0ull;
    req.open_offset = ~0ull;
    ar_good_header headers[4]{};
    uint32_t found = 0;
    archive* a = archive_alloc();
    ar_io* io = archive_get_io(a);
    if (ar_io_set_dir(io, dir, Scratch::name(), AR_MODE_READONLY) == 0)
      (void)archive_find_last_good_header(0, io, &req, headers, &found, &err);
    ar_io_fini(io, 0);
    archive_free(a);
  }
  ar_error_fini(&err);
  ar_io_dir_put(dir);
}

}  // namespace

int open_volume(archive* a, const Session& session, const Bytes& volume) {
  uint64_t offset = ~0ull;
  if (session.options & kOpenAt) {
    const uint64_t pages = volume.size() / kPage;
    offset = pages > session.open_page ? (pages - 1 - session.open_page) * kPage : 0;
  }
  ar_error err{};
  int rc;
  if (session.options & kOpenDir) {
    const Scratch& s = scratch();
    s.write(volume);
    ar_io_dir* dir = nullptr;
    rc = ar_io_open_local_dir(s.dir().c_str(), nullptr, &dir, &err);
    if (rc == 0)
      rc = archive_open_at(a, dir, Scratch::name(), AR_MODE_READONLY | AR_MODE_FLAG_TOOL,
                           offset == ~0ull ? -1 : 0, offset, &err);
    ar_io_dir_put(dir);
  } else {
    rc = archive_open_single_file(a, MemFile::open(volume), offset == ~0ull ? -1 : 0, offset);
  }
  ar_error_fini(&err);
  return rc;
}

namespace {

Census session_run(const Session& session, Bytes volume, bool count) {
  Census result;
  if (session.options & kReseal) reseal(volume);
  volume.resize(volume.size() - std::min<size_t>(volume.size(), session.tail_cut));
  if (session.options & kFindGood) {
    scratch().write(volume);
    find_good(scratch().dir().c_str());
  }

  Handle a(archive_alloc());
  archive_io_set_ignore_crc_errors(a.get(), (session.options & kIgnoreCrc) != 0);
  // The smallest index page cache: the seeds' volumes outgrow it, so reads
  // drop and load pages again as they would in a large archive.
  archive_set_open_params(a.get(), 0, 16);
  result.open_rc = open_volume(a.get(), session, volume);
  if (result.open_rc == 0) read_archive(a.get(), session, &volume, result, count);
  return result;
}

}  // namespace

// The read session on an archive already open: unlock, figures, names
// looked up, slices and items listed and read, trees walked. volume, when
// given, is checked for the key derivation work the password may cost.
void read_archive(archive* a, const Session& session, const Bytes* volume, Census& result, bool count) {
  if (archive_encr_get_alg(a) != 0) {
    ar_encr_user_iter users{};
    if (archive_encr_user_list_start(a, &users) >= 0) {
      for (int i = 0; i < 64 && archive_encr_user_list_next(&users) > 0; i++) {
      }
    }
    archive_encr_user_list_release(&users);
    result.unlock_rc = -1;
    if ((session.options & kUsePassword) && volume && password_affordable(*volume, session.max_kdf_work))
      result.unlock_rc = archive_encr_use_passwd(a, kUser, kPassword, 0);
    else if (session.options & kUnlock)
      result.unlock_rc = archive_encr_use_priv_key(a, kPrivateKey, nullptr);
  }
  // An encrypted archive loads its index when unlocked.
  if (result.unlock_rc == 0) {
    result.table_version = a->format_version;
    result.state_version = a->st.state_version;
  }
  for (int i = 0; i < AR_META_COUNT; i++) (void)archive_get_meta(a, i);
  (void)archive_get_space_usage(a);
  (void)archive_slice_get_current(a);
  Budget budget;
  budget.census = count ? &result : nullptr;

  ar_slice_list slices{};
  slices.flags = AR_SLICE_LIST_DELETED | AR_SLICE_LIST_HIDDEN;
  std::vector<uint32_t> ids;
  int rc = ar_slice_list_start(a, &slices);
  for (uint32_t i = 0; rc > 0 && i < kMaxSlices; i++) {
    ids.push_back(slices.slice.id);
    char comment[64];
    (void)archive_slice_get_comment(a, slices.slice.id, comment, sizeof comment);
    rc = ar_slice_list_next(&slices);
  }
  ar_slice_list_release(&slices);
  result.slices = static_cast<uint32_t>(ids.size());

  result.names_found = look_up_names(a);
  list_items(a, AR_SLICE_LAST, AR_LIST_SHOW_DELETED | AR_LIST_SHOW_INCOMPLETE, budget);
  // The older slices, through the changes each made.
  for (size_t i = 0; i + 1 < ids.size() && i < 4; i++)
    list_items(a, ids[i], AR_LIST_SHOW_CHANGES | AR_LIST_SHOW_LAST_COMPLETE, budget);
  if (session.options & kWalkTrees) result.tree_pages = walk_trees(a);
}

Bytes expand(std::span<const uint8_t> compact) {
  Bytes volume;
  size_t pos = 0;
  while (pos + 2 <= compact.size() && volume.size() / kPage < kMaxPages) {
    const size_t n = std::min<size_t>(compact[pos] | compact[pos + 1] << 8, kPage);
    pos += 2;
    const size_t take = std::min(n, compact.size() - pos);
    const size_t at = volume.size();
    volume.resize(at + kPage);
    std::memcpy(volume.data() + at, compact.data() + pos, take);
    pos += take;
  }
  return volume;
}

Bytes compact(std::span<const uint8_t> volume) {
  Bytes out;
  for (size_t off = 0; off < volume.size(); off += kPage) {
    const size_t end = std::min(volume.size(), off + kPage);
    size_t n = end - off;
    while (n && volume[off + n - 1] == 0) n--;
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.insert(out.end(), volume.begin() + static_cast<ptrdiff_t>(off), volume.begin() + static_cast<ptrdiff_t>(off + n));
  }
  return out;
}

void apply_edits(Bytes& volume, std::span<const uint8_t> edits) {
  const size_t pages = volume.size() / kPage;
  size_t pos = 0;
  while (pos + 4 <= edits.size() && pages) {
    const size_t page = edits[pos] % pages;
    const size_t offset = (edits[pos + 1] | edits[pos + 2] << 8) % kPage;
    const bool xored = edits[pos + 3] & 0x80;
    const size_t length = std::min<size_t>({edits[pos + 3] & 0x7fu, edits.size() - pos - 4, kPage - offset});
    uint8_t* at = volume.data() + page * kPage + offset;
    for (size_t i = 0; i < length; i++) at[i] = xored ? at[i] ^ edits[pos + 4 + i] : edits[pos + 4 + i];
    pos += 4 + length;
  }
}

Bytes edits_rewriting(const Bytes& volume, size_t page) {
  constexpr size_t kMaxEdit = 0x7f;
  Bytes out;
  if (page >= volume.size() / kPage || page > 0xff) return out;
  const uint8_t* p = volume.data() + page * kPage;
  size_t end = kPage;
  while (end && p[end - 1] == 0) end--;
  for (size_t off = 0; off < end;) {
    // Runs of zeros need no edit.
    if (p[off] == 0) {
      off++;
      continue;
    }
    const size_t n = std::min(kMaxEdit, end - off);
    out.insert(out.end(), {static_cast<uint8_t>(page), static_cast<uint8_t>(off), static_cast<uint8_t>(off >> 8),
                           static_cast<uint8_t>(n)});
    out.insert(out.end(), p + off, p + off + n);
    off += n;
  }
  return out;
}

void reseal(Bytes& volume) {
  const size_t pages = volume.size() / kPage;
  for (size_t i = 0; i < pages; i++) {
    uint8_t* p = volume.data() + i * kPage;
    if (load32(p) != kPageMagic) continue;
    if (p[4] == kKindSegment) {
      // Segment payload: u64 id, u32 stored bytes, u32 raw, u32 flags, u32 CRC.
      const uint64_t stored = load32(p + kPageHead + 8);
      const size_t have = (pages - i - 1) * kPage;
      if (stored <= have) store32(p + kPageHead + 20, qln::crc32c(0, p + kPage, stored));
    }
    store32(p + kCrcAt, 0);
    store32(p + kCrcAt, qln::crc32c(0, p, kPage));
  }
}

uint32_t current_table_version() { return qln::kFormatVersion; }

uint32_t current_state_version() { return qln::kStateVersion; }

ar_io_file* memory_file(const Bytes& volume) { return MemFile::open(volume); }

void ArchiveFree::operator()(archive* a) const {
  if (archive_is_opened(a)) archive_close(a, nullptr);
  archive_free(a);
}

const std::vector<Bytes>& base_volumes() {
  static const std::vector<Bytes> loaded = [] {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(QUILLON_FUZZ_BASES))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<Bytes> volumes;
    for (const auto& path : files) {
      std::ifstream file(path, std::ios::binary);
      volumes.push_back(expand(Bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()}));
    }
    if (volumes.empty()) {
      std::fprintf(stderr, "quillon fuzz: no base volumes in %s\n", QUILLON_FUZZ_BASES);
      std::abort();
    }
    return volumes;
  }();
  return loaded;
}

const std::string& scratch_dir() { return scratch().dir(); }

void write_scratch(const Bytes& volume) { scratch().write(volume); }

Bytes read_scratch() {
  std::ifstream file(scratch().path(), std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

const char* scratch_name() { return Scratch::name(); }

void run(const Session& session, Bytes volume) { (void)session_run(session, std::move(volume), false); }

Census census(const Session& session, Bytes volume) { return session_run(session, std::move(volume), true); }

}  // namespace quillon_fuzz
