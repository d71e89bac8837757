// Archives that vaultctl writes to the in-process loopback server, opened
// through the tools' open path and listed by vaultioctl.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../tools_vaultioctl/vaultioctl_process.hpp"
#include "BackendTestSupport.h"
#include "archive_io_redadediz_file.h"
#include "ar_names.h"
#include "archive_open.h"
#include "common_opts.h"
#include "storage_open.h"
#include "support/vaultctl_process.h"

namespace redadediz_test {

using lodestar_test::Fault;
using lodestar_test::FaultKind;
using lodestar_test::kOpLogout;
using lodestar_test::kOpModifyObjectMeta;
using lodestar_test::kTypeData;

constexpr uint32_t kPage = 4096;
constexpr uint8_t kOpObjectFlush = 48;
constexpr uint32_t kPeriod = 3600;
constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr uint16_t kStatusNotSupported = 316;
constexpr uint16_t kStatusObjectLockFailed = 2308;  // Lodestar -1909, the runtime's -22
constexpr uint16_t kStatusObjectNotFound = 2309;

// The dates a stamp made between two clock readings can carry.
struct Window {
  uint64_t from, to;
  bool holds(uint64_t seconds) const { return seconds >= from && seconds <= to; }
};

class ArchiveFixture : public BackendFixture {
 protected:
  void SetUp() override {
    // Room for the 20 MiB low-bandwidth buffer the backend asks for.
    config_.Properties.Capabilities.MaximumLowBandwidthDataBufferSize = 2 * 20971520;
    BackendFixture::SetUp();
    set_tool("vaultctl", nullptr);
  }

  std::vector<std::string> storeArgs() const {
    return {"--redadediz", address_, "--redadediz-user", user_, "--redadediz-password", password_,
            "--redadediz-store", store_};
  }
  vault_test::ChildOptions toolOptions() const {
    vault_test::ChildOptions o(dir_);
    o.env = {{"XDG_STATE_HOME", dir_ + "/state"}, {"TZ", "UTC"}};
    return o;
  }

  // An archive of 1 MiB volumes at /ex/ex.vlt (about one per MiB of
  // incompressible data), written by vaultctl.
  void writeArchive(size_t mib = 5) {
    std::string data(mib << 20, '\0');
    uint32_t x = 77;
    for (char& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
    vault_test::write_file(dir_ + "/s.bin", data);
    std::vector<std::string> args = storeArgs();
    for (const char* a : {"-f", "/ex/ex.vlt", "-m", "append", "--split", "1M", "-C", "full", "-p", "x2", "--src-file",
                          "s.bin", "-F"})
      args.push_back(a);
    vault_test::Outcome put = vaultctl_test::run(args, toolOptions());
    ASSERT_EQ(put.exit_code(), 0) << put.err;
  }

  // The archive opened through the tools' open path with the period, body
  // run on it in the loop, then closed.
  void withArchive(int32_t mode, uint32_t period, const std::function<void(archive*)>& body) {
    inLoop([&] {
      // The record as vaultctl's options fill it: --redadediz,
      // --redadediz-user, --redadediz-store, --redadediz-immutability.
      std::string period_text = std::to_string(period);
      storage_options rec;
      parse_storage_options(&rec, OPT_REDADEDIZ, address_.data());
      parse_storage_options(&rec, OPT_REDADEDIZ_USER, user_.data());
      parse_storage_options(&rec, OPT_REDADEDIZ_STORE, store_.data());
      parse_storage_options(&rec, OPT_REDADEDIZ_IMMUTABILITY, period_text.data());
      ASSERT_EQ(rec.redadediz.immutability_s, period);
      rec.redadediz.password = password_.c_str();
      rec.open_mode = mode;
      ar_io_dir* d = nullptr;
      ar_error err{};
      ASSERT_EQ(0, archive_dir_open("/ex", &rec, &d, &err));
      archive* a = nullptr;
      int rc = ar_open(&a, d, "ex.vlt", &rec);
      EXPECT_EQ(0, rc);
      if (rc == 0) body(a);
      archive_close(a, nullptr);
      archive_free(a);
      ar_io_dir_put(d);
      ar_error_fini(&err);
    });
  }

  // vaultioctl's listing of /ex: the immutability column by name.
  std::vector<std::pair<std::string, std::string>> listed() const {
    std::vector<std::string> args = storeArgs();
    args.push_back("--ls=ex");
    vaultioctl_test::Options o;
    o.cwd = dir_;
    o.env = {{"XDG_STATE_HOME", dir_ + "/state"}};
    vault_test::Outcome ls = vaultioctl_test::run(args, o);
    EXPECT_EQ(ls.exit_code(), 0) << ls.err;
    std::vector<std::pair<std::string, std::string>> rows;
    std::istringstream in(ls.out);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string size, onDisk, day, time, until, name;
      fields >> size >> onDisk >> day >> time >> until;
      if (until != "-------------------") {
        std::string clock;
        fields >> clock;
        until += " " + clock;
      }
      fields >> name;
      rows.emplace_back(name, until);
    }
    return rows;
  }

  static std::string dateText(uint64_t seconds) {
    char text[32];
    ar_ms_to_datetime(text, sizeof text, seconds * 1000);
    return text;
  }
  static bool inWindow(const std::string& text, const Window& w) {
    for (uint64_t s = w.from; s <= w.to; s++)
      if (dateText(s) == text) return true;
    return false;
  }
  static uint64_t now() { return static_cast<uint64_t>(::time(nullptr)); }

  // A new volume of d holding one written page, not flushed yet.
  static ar_io_file* writtenVolume(ar_io_dir* d, const char* name) {
    ar_io_file* f = nullptr;
    EXPECT_EQ(0, d->open_file(d, name, O_RDWR | O_CREAT, &f, nullptr)) << name;
    const std::vector<uint8_t> page(kPage, 0x5a);
    if (f) {
      EXPECT_EQ(static_cast<int>(kPage), f->pwrite(f, 0, page.data(), kPage, 0, nullptr)) << name;
    }
    return f;
  }

  size_t modifyMetaFrames() const { return framesWithOpcode(kOpModifyObjectMeta); }
  size_t dataFrames(uint8_t opcode) const {
    size_t n = 0;
    for (const auto& e : server_->journal()) n += e.Opcode == opcode && e.Type == kTypeData;
    return n;
  }
  std::string tagsOf(const std::string& key) const {
    auto o = server_->model().object(store_, key);
    return o ? o->Tags : "<none>";
  }
};

}  // namespace redadediz_test
