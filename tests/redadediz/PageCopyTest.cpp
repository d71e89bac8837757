// Page copy by server-side clone: pages of other volumes appended to a
// volume of an archive that vaultctl wrote, opened through the tools' open
// path (which installs the backend's hooks), without page bytes on the wire.
#include <map>

#include "ArchiveFixture.h"
#include "DataHandlers.h"
#include "support/files.h"
#include "support/test_server_program.h"

namespace redadediz_test {
namespace {

using lodestar_test::kOpCloneExtent;
using lodestar_test::kOpCloseParent;
using lodestar_test::kOpOpenParent;
using lodestar_test::kOpStoreSection;
using lodestar_test::kOpWriteBytes;

constexpr uint16_t kStatusParentNotOpen = 2626;  // a soft clone status

class PageCopyTest : public ArchiveFixture {
 protected:
  static std::string volumeName(uint32_t index) {
    char* name = vol_add_index("ex.vlt", index);
    std::string s = name;
    vrx_free(name);
    return s;
  }
  static uint64_t sizeOf(archive* a, uint32_t index) {
    ar_io_dir* d = ar_io_get_dir(archive_get_io(a));
    ar_io_stat st{};
    EXPECT_EQ(0, d->stat(d, volumeName(index).c_str(), 0, &st, nullptr)) << index;
    return st.size;
  }
  static redadediz_file* fileOf(archive* a, uint32_t index) {
    for (rb_node* n = rb_first(ar_io_get_used_volumes(archive_get_io(a))); n; n = rb_next(n)) {
      auto* v = rb_entry(n, ar_used_volume, node);
      if (v->index == index) return v->file ? to_redadediz_file(v->file) : nullptr;
    }
    return nullptr;
  }
  static uint32_t volumeCount(archive* a) {
    uint32_t n = 0;
    for (rb_node* m = rb_first(ar_io_get_used_volumes(archive_get_io(a))); m; m = rb_next(m)) n++;
    return n;
  }
  // Bytes of a volume read through the backend on a directory of its own.
  std::string readVolume(uint32_t index, uint64_t off, uint32_t len) {
    std::string out(len, '\0');
    inLoop([&] {
      ar_io_dir* d = openDir("/ex");
      ar_io_file* f = nullptr;
      ASSERT_EQ(0, d->open_file(d, volumeName(index).c_str(), O_RDONLY, &f, nullptr));
      EXPECT_EQ(static_cast<int>(len), f->pread(f, out.data(), len, off, nullptr));
      f->close(f, nullptr);
      ar_io_dir_put(d);
    });
    return out;
  }
  size_t dataFramesSince(uint8_t opcode, size_t from) const {
    auto j = server_->journal();
    size_t n = 0;
    for (size_t i = from; i < j.size(); i++) n += j[i].Opcode == opcode && j[i].Type == kTypeData;
    return n;
  }
  size_t journalSize() const { return server_->journal().size(); }
};

// Runs of pages of volumes 1 to 19 for the end of volume 0, one source
// used again after the backend's 16 parents have evicted it.
struct PageRun {
  uint32_t src;
  uint64_t off;
  uint32_t len;
};
std::vector<PageRun> nineteenVolumeRuns() {
  std::vector<PageRun> runs;
  for (uint32_t i = 1; i <= 19; i++) runs.push_back({i, kPage * (i % 5), kPage * (1 + i % 3)});
  runs.push_back({3, 0, kPage});
  return runs;
}

// What the server program reports of a store on SIGUSR1: "jobs.<name>" for
// the totals of its ended data jobs, "parents.open" for the parents open.
std::map<std::string, uint64_t> figures(lodestar_test::LoopbackServer& program, const std::string& store) {
  std::map<std::string, uint64_t> f;
  for (const std::string& l : program.report()) {
    std::string prefix;
    if (l.rfind("data jobs " + store + " ", 0) == 0)
      prefix = "jobs.";
    else if (l.rfind("parents " + store + " ", 0) == 0)
      prefix = "parents.";
    else
      continue;
    std::istringstream in(l.substr(l.find(store) + store.size()));
    std::string name;
    uint64_t value = 0;
    while (in >> name >> value) f[prefix + name] = value;
  }
  return f;
}

// Against the server program: vaultioctl reads volume 0 back with those
// pages at its end, and the program's totals show that no chunk or byte data
// came for the run and that no parent stays open once the run completes.
TEST_F(PageCopyTest, PagesOfNineteenVolumesClonedToVolumeZero) {
  lodestar_test::LoopbackServer program(user_, password_, store_, {"--max-open-parents", "64"});
  ASSERT_FALSE(program.address().empty()) << "no loopback address with 9387 and 9388 free";
  address_ = program.address();
  writeArchive(21);
  const std::vector<PageRun> runs = nineteenVolumeRuns();
  std::string expected;
  for (const PageRun& r : runs) expected += readVolume(r.src, r.off, r.len);
  const auto before = figures(program, store_);
  ASSERT_EQ(before.count("jobs.count"), 1u);
  ASSERT_EQ(before.count("parents.open"), 1u);
  uint64_t end0 = 0, at = 0;
  withArchive(AR_MODE_APPEND, 0, [&](archive* a) {
    ASSERT_GE(volumeCount(a), 20u);
    end0 = at = sizeOf(a, 0);
    for (const PageRun& r : runs) {
      ASSERT_EQ(static_cast<int>(r.len), archive_io_copy_pages(a, 0, at, r.src, r.off, r.len, nullptr)) << r.src;
      at += r.len;
    }
    EXPECT_EQ(figures(program, store_)["parents.open"], 16u) << "the backend's parents, open until completion";
    EXPECT_EQ(0, archive_io_copy_pages_completed(a));
    EXPECT_EQ(fileOf(a, 0)->size, at);
    EXPECT_EQ(figures(program, store_)["parents.open"], 0u);
  });
  auto after = figures(program, store_);
  EXPECT_GT(after["jobs.count"], before.at("jobs.count")) << "the run's data jobs ended";
  for (const char* received : {"jobs.chunk-data-received", "jobs.byte-data-received", "jobs.manifest-data-received"})
    EXPECT_EQ(after[received], before.at(received)) << received;
  EXPECT_EQ(after["parents.open"], 0u);

  std::vector<std::string> args = storeArgs();
  for (const char* a : {"--copy", "ex/ex.vlt", "--dst", "volume0"}) args.push_back(a);
  vaultioctl_test::Options o;
  o.cwd = dir_;
  o.env = {{"XDG_STATE_HOME", dir_ + "/state"}};
  vault_test::Outcome copied = vaultioctl_test::run(args, o);
  ASSERT_EQ(copied.exit_code(), 0) << copied.err;
  const std::string volume0 = vault_test::read_file(dir_ + "/volume0");
  ASSERT_EQ(volume0.size(), at);
  EXPECT_TRUE(volume0.substr(end0) == expected);
}

// The same run on the in-process server, whose journal shows each frame: no
// data frame carries a payload, and each parent opened is closed again (20:
// source 3 is opened a second time after its eviction).
TEST_F(PageCopyTest, NoFrameOfTheRunCarriesAPayload) {
  config_.Properties.Capabilities.MaximumOpenParentsPerCloneSession = 64;
  server_->configure([](lodestar_test::ServerConfig& c) { c.Properties.Capabilities.MaximumOpenParentsPerCloneSession = 64; });
  writeArchive(21);
  withArchive(AR_MODE_APPEND, 0, [&](archive* a) {
    server_->clearJournal();
    uint64_t at = sizeOf(a, 0);
    for (const PageRun& r : nineteenVolumeRuns()) {
      ASSERT_EQ(static_cast<int>(r.len), archive_io_copy_pages(a, 0, at, r.src, r.off, r.len, nullptr)) << r.src;
      at += r.len;
    }
    EXPECT_EQ(0, archive_io_copy_pages_completed(a));
    EXPECT_EQ(fileOf(a, 0)->parent_count, 0u);
    EXPECT_EQ(fileOf(a, 0)->size, at);
    uint64_t payload = 0;
    for (const auto& e : server_->journal()) payload += e.Type == kTypeData ? e.PayloadSize : 0;
    EXPECT_EQ(payload, 0u);
    EXPECT_EQ(dataFramesSince(kOpWriteBytes, 0) + dataFramesSince(kOpStoreSection, 0), 0u);
    EXPECT_EQ(dataFramesSince(kOpOpenParent, 0), 20u);
    EXPECT_EQ(dataFramesSince(kOpCloseParent, 0), 20u);
  });
}

// A full parent set costs the least recently used parent: the backend's 16
// when the server takes 64, the server's -3221 when it takes 4 (one close
// and one retry).  A parent used again moves to the front without a call.
TEST_F(PageCopyTest, LeastRecentlyUsedParentMakesRoom) {
  writeArchive(21);
  struct Row {
    uint64_t serverLimit;
    uint32_t fill;         // distinct sources before the one that overflows
    size_t opensForNext;   // OpenParent frames of the overflowing copy
  } rows[] = {{64, 16, 1}, {4, 4, 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.serverLimit);
    server_->configure([&](lodestar_test::ServerConfig& c) {
      c.Properties.Capabilities.MaximumOpenParentsPerCloneSession = row.serverLimit;
    });
    withArchive(AR_MODE_APPEND, 0, [&](archive* a) {
      uint64_t at = sizeOf(a, 0);
      auto copy = [&](uint32_t src) {
        EXPECT_EQ(static_cast<int>(kPage), archive_io_copy_pages(a, 0, at, src, 0, kPage, nullptr)) << src;
        at += kPage;
      };
      for (uint32_t src = 1; src <= row.fill; src++) copy(src);
      redadediz_file* f = fileOf(a, 0);
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(f->parent_count, row.fill);
      // Source 1 used again: the front, no server call but the clone.
      size_t from = journalSize();
      copy(1);
      EXPECT_EQ(f->parents[0], 1u);
      EXPECT_EQ(dataFramesSince(kOpOpenParent, from) + dataFramesSince(kOpCloseParent, from), 0u);
      // A new source evicts source 2, now the least recent.
      from = journalSize();
      copy(row.fill + 1);
      EXPECT_EQ(dataFramesSince(kOpOpenParent, from), row.opensForNext);
      EXPECT_EQ(dataFramesSince(kOpCloseParent, from), 1u);
      // The parent calls in order: the backend's own limit closes first; the
      // server's refuses the open (-3221), then the close and one retry.
      std::string calls;
      const auto j = server_->journal();
      for (size_t i = from; i < j.size(); i++)
        if (j[i].Type == kTypeData && (j[i].Opcode == kOpOpenParent || j[i].Opcode == kOpCloseParent))
          calls += std::string(j[i].Opcode == kOpOpenParent ? "open" : "close") + (j[i].Error.empty() ? " " : "(refused) ");
      EXPECT_EQ(calls, row.opensForNext == 1 ? "close open " : "open(refused) close open ");
      EXPECT_EQ(f->parent_count, row.fill);
      EXPECT_EQ(f->parents[0], row.fill + 1);
      EXPECT_EQ(f->parents[1], 1u);
      for (uint32_t i = 0; i < f->parent_count; i++) EXPECT_NE(f->parents[i], 2u) << i;
      EXPECT_EQ(0, archive_io_copy_pages_completed(a));
      EXPECT_EQ(f->size, at);
    });
  }
}

// The cases of one copy, in order on one archive: each row's copy and what
// the journal and the files show after it.
TEST_F(PageCopyTest, CopyCases) {
  writeArchive(5);
  uint32_t lastIndex = 0;
  uint64_t withinAt = 0;  // where the copy within one volume went
  withArchive(AR_MODE_APPEND, 0, [&](archive* a) {
    const uint32_t last = volumeCount(a) - 1;
    ASSERT_GE(last, 2u);
    // Volume 1 written first: its data session holds the object for writing.
    ASSERT_EQ(static_cast<int>(kPage), archive_io_copy_pages(a, 1, sizeOf(a, 1), 2, 0, kPage, nullptr));
    ASSERT_TRUE(fileOf(a, 1)->write_locked);
    uint64_t at = sizeOf(a, last);
    // The destination opened, so that the rows see only their own calls.
    ASSERT_EQ(static_cast<int>(kPage), archive_io_copy_pages(a, last, at, 2, 0, kPage, nullptr));
    at += kPage;
    struct Row {
      const char* what;
      uint32_t src;
      int64_t offDelta;  // from the destination's size
      uint32_t len;
      int expected;
      const char* said;  // in the log, or null
    } rows[] = {
        {"within one volume", last, 0, kPage, static_cast<int>(kPage), nullptr},
        {"source still written", 1, 0, kPage, static_cast<int>(kPage), " (write-locked)"},
        {"len 0", 1, 0, 0, 0, nullptr},
        {"not at the end", 2, kPage, kPage, ar_vrx_error(-VRX_EINVAL), "can only be appended"},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      if (row.src == last) withinAt = at;
      const size_t seen = journalSize();
      testing::internal::CaptureStderr();
      int rc = archive_io_copy_pages(a, last, at + row.offDelta, row.src, 0, row.len, nullptr);
      const std::string said = testing::internal::GetCapturedStderr();
      EXPECT_EQ(rc, row.expected);
      if (row.said) {
        EXPECT_NE(said.find(row.said), std::string::npos) << said;
      }
      if (rc > 0) at += static_cast<uint64_t>(rc);
      if (row.src == last) {
        // The append waits in the write pipeline: the mode tells.
        EXPECT_EQ(fileOf(a, last)->state, REDADEDIZ_FILE_WRITING) << "read and appended";
        EXPECT_EQ(dataFramesSince(kOpOpenParent, seen), 0u);
      } else if (rc <= 0) {
        EXPECT_EQ(journalSize(), seen) << "no server call";
      }
    }
    // The source that was written lost its data session; its next write reopens.
    EXPECT_EQ(fileOf(a, 1)->state, REDADEDIZ_FILE_CLOSED);
    const uint64_t opens = connections();
    ASSERT_EQ(static_cast<int>(kPage), archive_io_copy_pages(a, 1, fileOf(a, 1)->size, 2, 0, kPage, nullptr));
    EXPECT_EQ(connections(), opens + 1);
    EXPECT_EQ(0, archive_io_copy_pages_completed(a));
    lastIndex = last;
  });
  // The page read from the volume's start and appended to it.
  EXPECT_TRUE(readVolume(lastIndex, withinAt, kPage) == readVolume(lastIndex, 0, kPage));
}

// The last clone of a run goes out with its parent's close: a soft status
// there fails the completion, and the destination reopens at its next use
// with the size check: whole when the server cloned the bytes all the same,
// changed (-72) when it did not.
TEST_F(PageCopyTest, ASoftStatusOfTheLastCloneFailsTheCompletion) {
  writeArchive(5);
  struct Row {
    const char* what;
    bool cloned;  // the server took the bytes before answering
    int next;     // the destination's next copy
  } rows[] = {{"status after the clone", true, static_cast<int>(kPage)},
              {"nothing cloned", false, ar_vrx_error(-VRX_ECHANGED)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    withArchive(AR_MODE_APPEND, 0, [&](archive* a) {
      uint64_t at = sizeOf(a, 0);
      for (uint32_t src : {1u, 2u}) {
        ASSERT_EQ(static_cast<int>(kPage), archive_io_copy_pages(a, 0, at, src, 0, kPage, nullptr));
        at += kPage;
      }
      // The clone of the first copy went out with the second; the second's
      // goes out with the close of its parent.
      if (row.cloned) {
        server_->clearFaults();
        server_->addFault(Fault{kOpCloneExtent, 1, FaultKind::Status, kStatusParentNotOpen});
      } else {
        server_->setHandler(
            kOpCloneExtent,
            [](const lodestar_test::Request&, lodestar_test::TestServer&) {
              return lodestar_test::Reply{kStatusParentNotOpen, {}, {}, {}};
            },
            true, kTypeData);
      }
      testing::internal::CaptureStderr();
      EXPECT_LT(archive_io_copy_pages_completed(a), 0);
      const std::string said = testing::internal::GetCapturedStderr();
      EXPECT_NE(said.find("osCltData_CloseParent"), std::string::npos) << said;
      redadediz_file* f = fileOf(a, 0);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->parent_count, 0u);
      EXPECT_EQ(f->state, REDADEDIZ_FILE_CLOSED);
      const uint64_t opens = connections();
      EXPECT_EQ(row.next, archive_io_copy_pages(a, 0, at, 3, 0, kPage, nullptr));
      EXPECT_EQ(connections(), opens + 1);
      if (row.next > 0) {
        EXPECT_EQ(0, archive_io_copy_pages_completed(a));
      }
    });
  }
}

}  // namespace
}  // namespace redadediz_test
