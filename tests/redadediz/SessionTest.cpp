// The backend session: the exported open, the lazily opened command session
// with its one reopen, the length checks of a session open, the mapping of
// Lodestar failures and the property traces.
#include <string>

#include "BackendTestSupport.h"
#include "mod_lib/ErrorNum.h"

namespace redadediz_test {
namespace {

using lodestar_test::Fault;
using lodestar_test::FaultKind;
using lodestar_test::kOpDeleteObject;
using lodestar_test::kOpGetServerProperties;
using lodestar_test::kOpListObjects;

class SessionTest : public BackendFixture {};

// Opening a directory is path work alone: "missing" opens without an error although nothing was
// seeded. "." keeps the parent's path, a relative name is joined to it with a single slash, and an
// absolute path replaces it.
TEST_F(SessionTest, OpeningDirectoriesMakesNoConnection) {
  inLoop([&] {
    ar_io_dir* root = openDir("/");
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->path, "/");
    EXPECT_EQ(root->flags, 0x3801u);
    ar_io_dir *same = nullptr, *below = nullptr, *absolute = nullptr;
    EXPECT_EQ(0, root->open_dir(root, ".", &same, nullptr));
    EXPECT_EQ(0, root->open_dir(root, "missing", &below, nullptr));
    EXPECT_EQ(0, below->open_dir(below, "/elsewhere/x", &absolute, nullptr));
    EXPECT_STREQ(same->path, "/");
    EXPECT_STREQ(below->path, "/missing");
    EXPECT_STREQ(absolute->path, "/elsewhere/x");
    ar_io_dir* arc = openDir("arc");
    EXPECT_STREQ(arc->path, "/arc");
    // The handle opened for "." is put as well as root, so it counts as a reference of its own.
    for (ar_io_dir* d : {root, same, below, absolute, arc}) ar_io_dir_put(d);
  });
  EXPECT_EQ(0u, connections());
}

TEST_F(SessionTest, IncompleteOptionsAreRefused) {
  using Field = const char* ar_io_redadediz_options::*;
  // Walks the text options by member pointer. Each round clears one field of an otherwise complete
  // set, so the refusal can only come from that field.
  for (Field f : {&ar_io_redadediz_options::host, &ar_io_redadediz_options::user, &ar_io_redadediz_options::password,
                  &ar_io_redadediz_options::store, &ar_io_redadediz_options::product_version,
                  &ar_io_redadediz_options::session_log_id, &ar_io_redadediz_options::log_file}) {
    // A new copy each round, so the field cleared in the round before is filled again.
    ar_io_redadediz_options o = options();
    o.*f = nullptr;
    ar_io_dir* d = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-VRX_EINVAL, ar_io_open_redadediz_dir(&o, "/", &d));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("io: incomplete RedadEdiz options"), std::string::npos);
    // On a refusal the out pointer stays null, so the caller has nothing to put.
    EXPECT_EQ(d, nullptr);
  }
  ar_io_dir* d = nullptr;
  EXPECT_EQ(-VRX_EINVAL, ar_io_open_redadediz_dir(nullptr, "/", &d));
}

// Texts longer than their Lodestar fields open fine and fail, named, at the
// first operation that needs a session, before any connection.
TEST_F(SessionTest, OverLongTextsFailAtTheFirstSessionOpen) {
  // One fixture text, the number of characters to fill it with, and the field name the log line
  // must give.
  struct Row {
    std::string BackendFixture::*field;
    size_t length;
    const char* named;
  };
  const Row rows[] = {
      {&BackendFixture::store_, 256, "store_key.String"},
      {&BackendFixture::logId_, 32, "log_descriptor->SessionLogId.String"},
      {&BackendFixture::logFile_, 4096, "log_descriptor->LogFile.String"},
      {&BackendFixture::address_, 256, "server_addr.Address.String"},
      {&BackendFixture::user_, 256, "credentials->IdentifierString"},
      {&BackendFixture::productVersion_, 256, "credentials->ProductVersionString"},
  };
  for (const Row& row : rows) {
    // The rows share one fixture. Without the restore at the end of the round, the next row would
    // run with two texts too long and the wrong one could be named.
    const std::string saved = this->*row.field;
    this->*row.field = std::string(row.length, 'k');
    std::string log;
    inLoop([&] {
      ar_io_dir* d = openDir("/");
      ASSERT_NE(d, nullptr) << row.named;
      ar_io_stat st;
      testing::internal::CaptureStderr();
      EXPECT_EQ(-VRX_EINVAL, d->stat(d, "vol", 0, &st, nullptr)) << row.named;
      log = testing::internal::GetCapturedStderr();
      ar_io_dir_put(d);
    });
    EXPECT_NE(log.find(std::string("io: RedadEdiz ") + row.named + " \""), std::string::npos) << log;
    this->*row.field = saved;
  }
  EXPECT_EQ(0u, connections());
}

TEST_F(SessionTest, OverLongPasswordIsNamedByLengthOnly) {
  // 300 plus the 6 characters of "SECRET" make the 306 that the message must report. The two parts
  // mark the head and the tail of the password for the searches below.
  password_ = std::string(300, 'p') + "SECRET";
  std::string log;
  inLoop([&] {
    ar_io_dir* d = openDir("/");
    ar_io_stat st;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-VRX_EINVAL, d->stat(d, "vol", 0, &st, nullptr));
    log = testing::internal::GetCapturedStderr();
    ar_io_dir_put(d);
  });
  EXPECT_NE(log.find("credentials->PasswordString of 306 characters is too long, maximum length is 255"),
            std::string::npos)
      << log;
  // The tail would show up if the whole password were logged, the run of "p" even if only a
  // shortened beginning were.
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  EXPECT_EQ(log.find("ppppp"), std::string::npos) << log;
  EXPECT_EQ(0u, connections());
}

// The first stat sends listing 1. The second sends listing 2, which is dropped, then reopens the
// session and sends listing 3. That makes two connections and three listings, and the caller sees
// only success.
TEST_F(SessionTest, OneDroppedCommandSessionCostsOneReopen) {
  seed("vol");
  std::string log;
  inLoop([&] {
    ar_io_dir* d = openDir("/");
    ar_io_stat st;
    ASSERT_EQ(0, d->stat(d, "vol", 0, &st, nullptr));
    // The connection comes with the first stat, not with openDir.
    EXPECT_EQ(1u, connections());
    server_->addFault(Fault{kOpListObjects, 2, FaultKind::Drop});
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, d->stat(d, "vol", 0, &st, nullptr));
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(2u, connections());
    ar_io_dir_put(d);
  });
  EXPECT_EQ(3u, framesWithOpcode(kOpListObjects));
}

// Listing 2 and its repeat on the reopened session, listing 3, are both dropped. The call then
// fails instead of trying again, which bounds the work one operation can cause when the server
// keeps dropping.
TEST_F(SessionTest, ASecondDropIsFinal) {
  seed("vol");
  inLoop([&] {
    ar_io_dir* d = openDir("/");
    ar_io_stat st;
    ASSERT_EQ(0, d->stat(d, "vol", 0, &st, nullptr));
    server_->addFault(Fault{kOpListObjects, 2, FaultKind::Drop});
    server_->addFault(Fault{kOpListObjects, 3, FaultKind::Drop});
    ar_error err{};
    EXPECT_EQ(-VRX_EFAILED, d->stat(d, "vol", 0, &st, &err));
    EXPECT_EQ(OSCLT_ERR_SERVER_OFFLINE, err.code);
    EXPECT_EQ(AR_ERROR_KIND_BACKEND, err.kind);
    EXPECT_STREQ("osCltCmd_ListObjects", err.origin);
    // The subject is the object's full path, the directory's path joined with the name, not the
    // bare name passed in.
    EXPECT_STREQ("/vol", err.subject);
    EXPECT_STREQ("OSCLT_ERR_SERVER_OFFLINE", err.text);
    ar_error_fini(&err);
    // The first connection and the one reopen; a third here would mean a further retry.
    EXPECT_EQ(2u, connections());
    // The next operation finds the session gone and reopens it.
    EXPECT_EQ(0, d->stat(d, "vol", 0, &st, nullptr));
    EXPECT_EQ(3u, connections());
    ar_io_dir_put(d);
  });
}

// The return value carries the runtime's code and the record keeps Lodestar's. Only the record
// tells some failures apart: 308 and 2001 both return -VRX_ELIMIT.
TEST_F(SessionTest, LodestarFailuresMapToRuntimeCodes) {
  seed("vol");
  struct Row {
    uint16_t status;
    int expected;
    int lodestar;
  };
  const Row rows[] = {
      {2309, -VRX_ENOTFOUND, OSCLT_ERR_OBJECT_KEY_NOT_FOUND}, {2308, -VRX_ELOCK, OSCLT_ERR_OBJECT_LOCK_FAILED},
      {2635, -VRX_EROFS, OSCLT_ERR_OBJECT_READ_ONLY},        {308, -VRX_ELIMIT, OSCLT_ERR_MAXIMUM_SESSIONS},
      {2001, -VRX_ELIMIT, OSCLT_ERR_MAXIMUM_LOCKS},           {2300, -VRX_EFAILED, OSCLT_ERR_INVALID_OBJECT_KEY},
  };
  inLoop([&] {
    ar_io_dir* d = openDir("/");
    for (const Row& row : rows) {
      // Faults outlive the call they hit, so the previous row's status has to go before the next
      // one is added.
      server_->clearFaults();
      server_->addFault(Fault{kOpDeleteObject, 0, FaultKind::Status, row.status});
      ar_error err{};
      err.code = 0;
      EXPECT_EQ(row.expected, d->unlink_file(d, "vol", &err)) << row.status;
      EXPECT_EQ(row.lodestar, err.code) << row.status;
      EXPECT_STREQ("osCltCmd_DeleteObject", err.origin);
      ar_error_fini(&err);
    }
    // An error record that already holds an error keeps it.
    server_->clearFaults();
    server_->addFault(Fault{kOpDeleteObject, 0, FaultKind::Status, 2308});
    ar_error err{};
    ar_error_set(&err, -77, AR_ERROR_KIND_ARCHIVE, "earlier", "x", "first");
    // The return value still reports the new failure; only the record stays with the first one.
    EXPECT_EQ(-VRX_ELOCK, d->unlink_file(d, "vol", &err));
    EXPECT_EQ(-77, err.code);
    ar_error_fini(&err);
    ar_io_dir_put(d);
  });
  // Seven refused deletes share one connection: a status from the server, unlike a drop, does not
  // cost the session.
  EXPECT_EQ(1u, connections());
}

TEST_F(SessionTest, ConcurrentCoroutinesKeepOneCommandInFlight) {
  for (int i = 0; i < 8; i++) seed("vol." + std::to_string(i));
  // The delay keeps each listing in progress long enough for the other coroutines to queue up
  // behind it.
  server_->addFault(Fault{kOpListObjects, 0, FaultKind::Delay, 3});
  inLoop([&] {
    ar_io_dir* d = openDir("/");
    struct Worker {
      ar_io_dir* dir;
      int index;
      int failures = 0;
    };
    std::vector<Worker> workers;
    // All workers are added before the first coroutine is created. The coroutines hold pointers
    // into the vector, and a later push_back could move its elements.
    for (int i = 0; i < 8; i++) workers.push_back({d, i});
    std::vector<vrx_co*> running;
    for (Worker& w : workers)
      running.push_back(vrx_co_create(
          nullptr,
          [](void* arg) {
            auto* w = static_cast<Worker*>(arg);
            const std::string name = "vol." + std::to_string(w->index);
            // Half of them call from a worker thread, as vaultctl's copies
            // do: they wait for the session on the loop and come back.
            const bool moved = w->index % 2 && vrx_co_migrate_to_thread(nullptr) == 0;
            for (int n = 0; n < 4; n++) {
              ar_io_stat st;
              if (w->dir->stat(w->dir, name.c_str(), 0, &st, nullptr) != 0) w->failures++;
              // A stat called from a worker thread must return on a worker thread; one that leaves
              // the coroutine on the loop counts as a failure.
              if (moved && __vrx_thread_current()->is_loop) w->failures++;
            }
            // Only a coroutine whose move succeeded goes back, so the two calls stay paired.
            if (moved) vrx_co_migrate_from_thread();
          },
          &w));
    // The joins come before the counts are read and before the directory is put, since the
    // coroutines use both.
    for (vrx_co* co : running) vrx_co_join(co);
    for (const Worker& w : workers) EXPECT_EQ(0, w.failures) << w.index;
    ar_io_dir_put(d);
  });
  EXPECT_EQ(1u, server_->commandsInFlightPeak());
  EXPECT_EQ(1u, connections()) << "one command session for every coroutine";
  // 8 coroutines times 4 stats: each stat costs one listing, and none is repeated.
  EXPECT_EQ(32u, framesWithOpcode(kOpListObjects));
}

// A coroutine cancelled, or past its deadline, while another one holds the
// session answers -19 or -13 and leaves the session to the holder.
TEST_F(SessionTest, WaitsForTheSessionEndAsCancelledOrTimedOut) {
  seed("vol");
  // The delay has to outlast everything below: two waits of 20 ms and a deadline 50 ms after the
  // first. The cancel falls at about 40 ms and the deadline at about 70 ms, both while the holder
  // still has the session.
  server_->addFault(Fault{kOpListObjects, 1, FaultKind::Delay, 300});
  inLoop([&] {
    ar_io_dir* d = openDir("/");
    struct Call {
      ar_io_dir* dir;
      // Starts at 1, which is none of the expected results, so a call that never ran cannot pass.
      int rc = 1;
      vrx_co_ctx ctx{};
    };
    auto stat = [](void* arg) {
      auto* c = static_cast<Call*>(arg);
      ar_io_stat st;
      c->rc = c->dir->stat(c->dir, "vol", 0, &st, nullptr);
    };
    Call holder{d}, cancelled{d}, late{d};
    vrx_co* first = vrx_co_create(nullptr, stat, &holder);
    uint64_t ms = 20;
    vrx_co_wait_timeout(&ms);  // the holder is in its job now
    // The deadline is an absolute time, hence the current time plus 50.
    vrx_context_set_deadline(&late.ctx, get_abs_time_ms() + 50);
    vrx_co* second = vrx_co_create(&cancelled.ctx, stat, &cancelled);
    vrx_co* third = vrx_co_create(&late.ctx, stat, &late);
    ms = 20;
    vrx_co_wait_timeout(&ms);
    vrx_context_cancel(&cancelled.ctx);
    vrx_co_join(second);
    vrx_co_join(third);
    vrx_co_join(first);
    EXPECT_EQ(0, holder.rc);
    EXPECT_EQ(-VRX_ECANCELED, cancelled.rc);
    // A passed deadline is reported as VRX_EACCESS, the -13 above; the cancel is the -19.
    EXPECT_EQ(-VRX_EACCESS, late.rc);
    ar_io_dir_put(d);
  });
  // Only the holder's listing reached the server; the other two gave up before sending theirs.
  EXPECT_EQ(1u, framesWithOpcode(kOpListObjects));
}

// The trace is made once per process, so this test needs to be the first in its process to open a
// session above level 3.
TEST_F(SessionTest, ServerPropertiesAreTracedOncePerProcessAboveLevel3) {
  const int saved = __vrx_log_level;
  std::string log;
  inLoop([&] {
    // Level 3: the open's own read only, nothing traced.
    __vrx_log_level = 3;
    ar_io_dir* d = openDir("/");
    ar_io_stat st;
    testing::internal::CaptureStderr();
    // No object was seeded, so "not found" is the answer of a working session; the stat is here
    // only to open one.
    EXPECT_EQ(-VRX_ENOTFOUND, d->stat(d, "vol", 0, &st, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("server properties"), std::string::npos);
    ar_io_dir_put(d);
    EXPECT_EQ(1u, framesWithOpcode(kOpGetServerProperties));
    // Level 4: one more read and the trace, for the first session only.
    __vrx_log_level = 4;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; i++) {
      // The previous directory was put, so this one opens a session of its own, and the second
      // round can show that the trace is not repeated.
      d = openDir("/");
      EXPECT_EQ(-VRX_ENOTFOUND, d->stat(d, "vol", 0, &st, nullptr));
      ar_io_dir_put(d);
    }
    log = testing::internal::GetCapturedStderr();
  });
  __vrx_log_level = saved;
  // One read at level 3, two for the first session at level 4 (its own and the trace's), and one
  // for the second session: 1 + 2 + 1 = 4.
  EXPECT_EQ(4u, framesWithOpcode(kOpGetServerProperties));
  const size_t at = log.find("io: RedadEdiz server properties:\n\tSoftwareVersion=");
  ASSERT_NE(at, std::string::npos) << log;
  // Searching from one past the first match finds only a second trace.
  EXPECT_EQ(log.find("io: RedadEdiz server properties:", at + 1), std::string::npos) << "traced once";
  EXPECT_NE(log.find("\n\tNegotiatedProtocolVersion=12\n"), std::string::npos) << log;
  EXPECT_NE(log.find("io: RedadEdiz server capabilities:\n\tSupportUserDataSizeQuotas="), std::string::npos);
  EXPECT_NE(log.find("\n\tCapabilitiesExtendedBitMask=0"), std::string::npos);
  EXPECT_NE(log.find("\n\tMaximumDataSessions="), std::string::npos);
}

}  // namespace
}  // namespace redadediz_test
