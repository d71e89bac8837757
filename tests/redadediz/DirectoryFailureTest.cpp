// RedadEdiz directories when the server cannot be reached or refuses the
// login, and recursive removals whose listing fails or whose command
// session drops part way.
#include <string>

#include "BackendTestSupport.h"
#include "archive_io_redadediz_dir.h"
#include "mod_lib/ErrorNum.h"

namespace redadediz_test {
namespace {

using lodestar_test::Fault;
using lodestar_test::FaultKind;
using lodestar_test::kOpDeleteObject;
using lodestar_test::kOpListObjects;
using lodestar_test::kOpLogin;

// Adds the shared check that both server failures, a refused login and a dead address, go through.
class DirectoryFailureTest : public BackendFixture {
 protected:
  void expectEveryOperationFailsAtTheOpen();
};

// Every kind of directory operation, run once: its result and error record.
struct Attempt {
  const char* what;
  // A plain function pointer, which the lambdas below convert to because they capture nothing.
  int (*run)(ar_io_dir* d, ar_error* err);
};
const Attempt kAttempts[] = {
    {"stat",
     [](ar_io_dir* d, ar_error* err) {
       ar_io_stat st;
       return d->stat(d, "arc/v", 0, &st, err);
     }},
    {"unlink", [](ar_io_dir* d, ar_error* err) { return d->unlink_file(d, "arc/v", err); }},
    {"rmdir", [](ar_io_dir* d, ar_error* err) { return d->rmdir(d, "arc", 1, err); }},
    {"listing",
     [](ar_io_dir* d, ar_error* err) {
       ar_io_dirent* e = nullptr;
       int r = d->find_first(d, 0, &e, err);
       // A negative result leaves no entry; any other, an empty listing included, needs the close.
       if (r >= 0) d->find_close(d, e);
       return r;
     }},
};

// Runs every attempt on a directory of the store; each must fail at the
// session open, name the server, and leave the objects alone.
void DirectoryFailureTest::expectEveryOperationFailsAtTheOpen() {
  inLoop([&] {
    ar_io_dir* d = openDir("/");
    ASSERT_NE(d, nullptr);
    for (const Attempt& a : kAttempts) {
      ar_error err{};
      // Captured anew for each attempt, so the log checked below belongs to this operation alone.
      testing::internal::CaptureStderr();
      EXPECT_EQ(-VRX_EFAILED, a.run(d, &err)) << a.what;
      const std::string log = testing::internal::GetCapturedStderr();
      EXPECT_NE(0, err.code) << a.what;
      EXPECT_EQ(AR_ERROR_KIND_BACKEND, err.kind) << a.what;
      EXPECT_STREQ("osCltCmd_OpenCommandSession", err.origin) << a.what;
      // A missing subject becomes an empty text: comparing a string with a null pointer is
      // undefined, and this way the check merely fails.
      EXPECT_EQ(address_, err.subject ? err.subject : "") << a.what;
      EXPECT_NE(log.find("osCltCmd_OpenCommandSession"), std::string::npos) << a.what << ": " << log;
      // Comes last, because origin and subject are read from the record above.
      ar_error_fini(&err);
    }
    ar_io_dir_put(d);
  });
}

TEST_F(DirectoryFailureTest, ARefusedLoginFailsEveryOperationAndIsTriedAgain) {
  seed("arc|v");
  // SetUp has already given the server the old password, so this breaks the client's side. openDir
  // still succeeds: the login waits for the first operation.
  password_ = "not the password";
  expectEveryOperationFailsAtTheOpen();
  EXPECT_EQ(std::vector<std::string>{"arc|v"}, storedKeys());
  // No session was kept: every operation tried its own login.
  EXPECT_EQ(std::size(kAttempts), connections());
  // The login comes before the commands, so neither a delete nor a listing was sent.
  EXPECT_EQ(0u, framesWithOpcode(kOpDeleteObject));
  EXPECT_EQ(0u, framesWithOpcode(kOpListObjects));
}

TEST_F(DirectoryFailureTest, AnUnreachableServerFailsEveryOperation) {
  seed("arc|v");
  // Nothing listens on the address any more.
  server_->stop();
  expectEveryOperationFailsAtTheOpen();
  // The model can still be read after the server has stopped.
  EXPECT_EQ(std::vector<std::string>{"arc|v"}, storedKeys());
}

TEST_F(DirectoryFailureTest, RecursiveRemovalEndsAtAFailedListing) {
  // Listings come in batches of 100, so 130 objects need a second listing call, the one that
  // fails. 30 of them stay and other|v makes 31.
  for (int i = 0; i < 130; i++) seed("arc|vol." + std::to_string(i));
  seed("other|v");
  inLoop([&] {
    ar_io_dir* root = openDir("/");
    // The first batch goes; the second listing call fails.
    server_->addFault(Fault{kOpListObjects, 2, FaultKind::Status, 2210});
    ar_error err{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(-VRX_EFAILED, root->rmdir(root, "arc", 1, &err));
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ("osCltCmd_ListObjects", err.origin);
    EXPECT_STREQ("/arc", err.subject);
    ar_error_fini(&err);
    ar_io_dir_put(root);
  });
  EXPECT_EQ(100u, framesWithOpcode(kOpDeleteObject)) << "the first batch only";
  EXPECT_EQ(2u, framesWithOpcode(kOpListObjects)) << "no listing after the failed one";
  EXPECT_EQ(31u, storedKeys().size());
}

TEST_F(DirectoryFailureTest, AFailedListingWinsOverAnEarlierFailedDelete) {
  for (int i = 0; i < 130; i++) seed("arc|vol." + std::to_string(i));
  inLoop([&] {
    ar_io_dir* root = openDir("/");
    // Hits the first of the 100 deletes in the batch. The removal goes on past it, until the
    // failed second listing replaces its record.
    server_->addFault(Fault{kOpDeleteObject, 1, FaultKind::Status, 2308});  // lock failed
    server_->addFault(Fault{kOpListObjects, 2, FaultKind::Status, 2210});
    ar_error err{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(-VRX_EFAILED, root->rmdir(root, "arc", 1, &err)) << "the listing's code ends the job";
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ("osCltCmd_ListObjects", err.origin) << "the delete's record is released";
    ar_error_fini(&err);
    ar_io_dir_put(root);
  });
  EXPECT_EQ(100u, framesWithOpcode(kOpDeleteObject));
}

// Deletes 1 and 2 remove v0 and v1; the third, for v2, is lost with the connection. A new session
// sends v2 again as frame 4, then v3 to v5, which makes 7 frames and 2 connections.
TEST_F(DirectoryFailureTest, OneDropDuringRecursiveRemovalCostsOneReopen) {
  for (int i = 0; i < 6; i++) seed("arc|v" + std::to_string(i));
  inLoop([&] {
    ar_io_dir* root = openDir("/");
    server_->addFault(Fault{kOpDeleteObject, 3, FaultKind::Drop});
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, root->rmdir(root, "arc", 1, nullptr));
    testing::internal::GetCapturedStderr();
    ar_io_dir_put(root);
  });
  EXPECT_TRUE(storedKeys().empty());
  EXPECT_EQ(2u, connections());
  EXPECT_EQ(7u, framesWithOpcode(kOpDeleteObject)) << "the dropped delete was sent again";
}

TEST_F(DirectoryFailureTest, ASecondDropFailsOneDeleteAndTheRemovalGoesOn) {
  for (int i = 0; i < 6; i++) seed("arc|v" + std::to_string(i));
  inLoop([&] {
    ar_io_dir* root = openDir("/");
    server_->addFault(Fault{kOpDeleteObject, 3, FaultKind::Drop});
    // Frame 4 is the repeat of v2 on the new session. Its loss uses up the one retry, so v2 is
    // recorded as failed and v3 to v5 are still deleted.
    server_->addFault(Fault{kOpDeleteObject, 4, FaultKind::Drop});
    ar_error err{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(-VRX_EFAILED, root->rmdir(root, "arc", 1, &err));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(OSCLT_ERR_SERVER_OFFLINE, err.code);
    EXPECT_STREQ("osCltCmd_DeleteObject", err.origin);
    EXPECT_STREQ("arc/v2", err.subject);
    ar_error_fini(&err);
    ar_io_dir_put(root);
  });
  EXPECT_EQ(std::vector<std::string>{"arc|v2"}, storedKeys()) << "only the twice-dropped delete is left";
}

// Login 1 opened the session, so login 2 is the reopen after v2 was dropped. Without a session
// nothing more can be sent: v0 and v1 are gone, v2 to v5 stay.
TEST_F(DirectoryFailureTest, AFailedReopenEndsTheRemoval) {
  for (int i = 0; i < 6; i++) seed("arc|v" + std::to_string(i));
  inLoop([&] {
    ar_io_dir* root = openDir("/");
    server_->addFault(Fault{kOpDeleteObject, 3, FaultKind::Drop});
    // The reopen's login is answered by a closed connection.
    server_->addFault(Fault{kOpLogin, 2, FaultKind::Drop});
    ar_error err{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(-VRX_EFAILED, root->rmdir(root, "arc", 1, &err));
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ("osCltCmd_OpenCommandSession", err.origin);
    ar_error_fini(&err);
    ar_io_dir_put(root);
  });
  EXPECT_EQ(3u, framesWithOpcode(kOpDeleteObject)) << "nothing sent after the failed reopen";
  EXPECT_EQ(4u, storedKeys().size());
}

}  // namespace
}  // namespace redadediz_test
