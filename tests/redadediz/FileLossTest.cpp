// RedadEdiz files against the test server program: bytes written after the
// last sync are lost when the server drops a section exchange and the failed
// data session is closed, or when a flush keeps less than was written. Every
// later sync, pwrite, trunc and the close must say so; none may report
// success.
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BackendTestSupport.h"
#include "support/test_server_program.h"
#include "archive_io_redadediz_file.h"

namespace redadediz_test {
namespace {

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1u << 20;
constexpr uint8_t kOpSectionMatch = 44;
constexpr uint8_t kOpObjectFlush = 48;

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

class FileLossTest : public BackendFixture {
 protected:
  // The program in place of the in-process server: the fault is one of its
  // arguments.
  void SetUp() override { makeLogDir(); }
  void startProgram(const std::vector<std::string>& extra) {
    program_ = std::make_unique<lodestar_test::LoopbackServer>(user_, password_, store_, extra);
    address_ = program_->address();
    ASSERT_FALSE(address_.empty()) << "no loopback address with ports 9387 and 9388 free";
  }

  std::unique_ptr<lodestar_test::LoopbackServer> program_;
};

// Expects the loss of the bytes named by range ("bytes 8192 to ") in code
// and detail.
void expectLoss(int rc, ar_error& err, const char* op, const char* range = "bytes 8192 to ") {
  EXPECT_EQ(-VRX_EIO, rc) << op;
  EXPECT_EQ(-VRX_EIO, err.code) << op;
  EXPECT_STREQ(op, err.origin);
  EXPECT_TRUE(err.text && strstr(err.text, range)) << op << ": " << (err.text ? err.text : "");
  ar_error_fini(&err);
}

void setTag(ar_io_file* f, const char* format, ...) {
  va_list args;
  va_start(args, format);
  f->set_log_tag(f, format, args);
  va_end(args);
}

// The log goes to a file of the test's own until the end of the scope, then
// back to the standard error that other tests capture.
struct LogFile {
  explicit LogFile(const std::string& path) : ok(vrx_set_logfile(path.c_str()) == 0) {}
  ~LogFile() { vrx_log_terminate(); }
  bool ok;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The second section match of the run (the first is the synced 8 KiB) is
// dropped: the bytes appended after the sync never reach the server.
TEST_F(FileLossTest, BytesLostWithAFailedDataSessionAreReportedBySyncPwriteAndClose) {
  startProgram({"--fault", std::to_string(kOpSectionMatch) + ":2:drop"});
  if (HasFatalFailure()) return;
  const size_t total = 8 * kKiB + 8 * kKiB + 24 * kMiB + 64 * kMiB;
  std::unique_ptr<uint8_t[], FreeDeleter> data(static_cast<uint8_t*>(aligned_alloc(4096, total)));
  std::mt19937_64 random(11);
  std::generate_n(reinterpret_cast<uint64_t*>(data.get()), total / 8, random);

  inLoop([&] {
    ar_io_dir* d = openDir("/");
    ASSERT_NE(d, nullptr);
    ar_io_file* f = nullptr;
    ASSERT_EQ(0, d->open_file(d, "vol", O_RDWR | O_CREAT, &f, nullptr));
    ASSERT_EQ(static_cast<int>(8 * kKiB), f->pwrite(f, 0, data.get(), 8 * kKiB, 0, nullptr));
    ASSERT_EQ(0, f->sync(f, 0, nullptr));
    uint64_t at = 8 * kKiB;
    ASSERT_EQ(static_cast<int>(8 * kKiB), f->pwrite(f, 0, data.get() + at, 8 * kKiB, at, nullptr));
    at += 8 * kKiB;
    // The write pipeline takes the bytes before the server has answered:
    // the drop shows at a later append.
    int rc = 0;
    for (uint32_t len = 24 * kMiB; at + len <= total; at += static_cast<uint32_t>(rc), len = 4 * kMiB) {
      rc = f->pwrite(f, 0, data.get() + at, len, at, nullptr);
      if (rc != static_cast<int>(len)) break;
    }
    ASSERT_EQ(-VRX_EFAILED, rc) << "the dropped exchange never failed an append";
    uint64_t size = 0;
    EXPECT_EQ(0, f->get_file_size(f, &size, nullptr));
    EXPECT_EQ(8 * kKiB, size) << "the size the server holds";

    ar_error err;
    ar_error_init(&err);
    expectLoss(f->sync(f, 0, &err), err, "sync");
    expectLoss(f->pwrite(f, 0, data.get() + at, 8 * kKiB, at, &err), err, "pwrite");
    expectLoss(f->sync(f, 0, &err), err, "sync");
    expectLoss(f->trunc(f, 4 * kKiB, &err), err, "trunc");
    // What was synced still reads back: the file matches the object.
    std::unique_ptr<uint8_t[], FreeDeleter> got(static_cast<uint8_t*>(aligned_alloc(4096, 16 * kKiB)));
    EXPECT_EQ(static_cast<int>(8 * kKiB), f->pread(f, got.get(), 16 * kKiB, 0, nullptr));
    EXPECT_EQ(0, memcmp(got.get(), data.get(), 8 * kKiB));
    expectLoss(f->close(f, &err), err, "close");
    ar_io_dir_put(d);
  });
  const std::vector<std::string> lines = program_->stop();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "object " + store_ + "/vol size 8192"), lines.end());
}

// The second flush keeps 4 KiB less than the 16 KiB written: the file must
// hold that loss as it holds a failed data session's, not report it once.
TEST_F(FileLossTest, BytesAFlushDidNotKeepAreReportedBySyncPwriteTruncAndClose) {
  startProgram({"--fault", std::to_string(kOpObjectFlush) + ":2:short-flush:4096"});
  if (HasFatalFailure()) return;
  const std::string log = dir_ + "/vault.log";
  LogFile logFile(log);
  ASSERT_TRUE(logFile.ok);
  std::vector<uint8_t> data(24 * kKiB);
  std::mt19937 random(12);
  std::generate(data.begin(), data.end(), [&] { return static_cast<uint8_t>(random()); });

  inLoop([&] {
    ar_io_dir* d = openDir("/");
    ASSERT_NE(d, nullptr);
    ar_io_file* f = nullptr;
    ASSERT_EQ(0, d->open_file(d, "vol", O_RDWR | O_CREAT, &f, nullptr));
    setTag(f, "vol %d", 3);
    ASSERT_EQ(static_cast<int>(8 * kKiB), f->pwrite(f, 0, data.data(), 8 * kKiB, 0, nullptr));
    ASSERT_EQ(0, f->sync(f, 0, nullptr));
    ASSERT_EQ(static_cast<int>(8 * kKiB), f->pwrite(f, 0, data.data() + 8 * kKiB, 8 * kKiB, 8 * kKiB, nullptr));
    EXPECT_EQ(-VRX_EFAILED, f->sync(f, 0, nullptr)) << "the flush that came back short";
    uint64_t size = 0;
    EXPECT_EQ(0, f->get_file_size(f, &size, nullptr));
    EXPECT_EQ(12 * kKiB, size) << "the size the server holds";

    ar_error err;
    ar_error_init(&err);
    const char* range = "bytes 12288 to 16384 ";
    expectLoss(f->sync(f, 0, &err), err, "sync", range);
    expectLoss(f->sync(f, 0, &err), err, "sync", range);
    expectLoss(f->pwrite(f, 0, data.data() + 16 * kKiB, 8 * kKiB, 16 * kKiB, &err), err, "pwrite", range);
    expectLoss(f->pwrite(f, 0, data.data() + 12 * kKiB, 4 * kKiB, 12 * kKiB, &err), err, "pwrite", range);
    expectLoss(f->trunc(f, 4 * kKiB, &err), err, "trunc", range);
    std::vector<uint8_t> got(16 * kKiB);
    EXPECT_EQ(static_cast<int>(12 * kKiB), f->pread(f, got.data(), 16 * kKiB, 0, nullptr));
    EXPECT_EQ(0, memcmp(got.data(), data.data(), 12 * kKiB));
    expectLoss(f->close(f, &err), err, "close", range);
    ar_io_dir_put(d);
  });
  const std::vector<std::string> lines = program_->stop();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "object " + store_ + "/vol size 12288"), lines.end());
  const std::string text = readAll(log);
  EXPECT_NE(text.find("vol 3: RedadEdiz file \"/vol\" lost bytes 12288 to 16384"), std::string::npos) << text;
}

}  // namespace
}  // namespace redadediz_test
