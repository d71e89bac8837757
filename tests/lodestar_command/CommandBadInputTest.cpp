// Refusals of the public command interface: bad arguments are refused before
// anything is sent; failed opens leave no handle and no clear password.
#include <functional>
#include <vector>

#include "CommandTestSupport.h"
#include "mod_command/CommandSessionPrivate.h"

namespace lodestar_command_test {
namespace {

using CommandBadInputTest = CommandFixture;

// Holds one refused call of the command interface as data, so that a single loop can run them all
// against the same open session. The loop counts the frames the server has received, makes the
// call, and compares both the status and the count, which shows that the refusal happened on the
// client side. The open tests further down work in a similar way, but watch connections and the
// clear password through a release hook instead. All of them rely on the fixture for the server,
// the session and the log text.
struct BadCall {
  const char* name;
  ErrorNum expected;
  const char* logLine;  // a line the refusal writes, or null
  // The call gets a valid open session and a valid store key, so the argument spoiled inside the
  // lambda is the only reason to refuse. Rows that test the store key or need none ignore the
  // second parameter.
  std::function<ErrorNum(CommandSessionHandle*, const KeyType&)> call;
};

TEST_F(CommandBadInputTest, ArgumentsRefusedBeforeAnythingIsSent) {
  ASSERT_EQ(0, open());
  // One byte above the maximum of 65536 that the refusal names, so the row tests the limit
  // exactly.
  static std::vector<char> oversized(65537, 'm');
  const KeyType empty{};
  const KeyType object = counted<KeyType>("object");
  const TagListType tags = counted<TagListType>("t");
  const BufferType noMeta{0, nullptr};
  const ObjectListFilterType everything{};
  static ObjectType page[4];
  const std::vector<BadCall> cases = {
      {"empty store key", -1800, "Object store key validation failed.",
       [&](CommandSessionHandle* h, const KeyType&) {
         // The key is the only thing wrong here: mode, tags and the empty meta buffer are the same
         // ones that other rows use.
         const StorageModeType mode{1, 0};
         return osCltCmd_CreateObject(h, &empty, &object, &mode, &tags, &noMeta);
       }},
      {"empty object key", -1900, "Object key validation failed.",
       [&](CommandSessionHandle* h, const KeyType& store) { return osCltCmd_DeleteObject(h, &store, &empty); }},
      {"array size 0", -1704, "Invalid parameter : objectArraySize is 0.",
       [&](CommandSessionHandle* h, const KeyType& store) {
         // The sixth argument is the array size. The page is real, so the 0 alone causes the
         // refusal.
         CompoundListHandleType handle{};
         BufferType meta{0, nullptr};
         bool partial = false;
         uint32_t returned = 0;
         return osCltCmd_ListObjects(h, &store, &everything, 0, 0, 0, page, nullptr, &meta, &handle, &partial,
                                     &returned);
       }},
      {"meta above the maximum", -1906, "meta data size validation failed (size=65537, max=65536)",
       [&](CommandSessionHandle* h, const KeyType& store) {
         const StorageModeType mode{1, 0};
         const BufferType meta{static_cast<uint32_t>(oversized.size()), oversized.data()};
         return osCltCmd_CreateObject(h, &store, &object, &mode, &tags, &meta);
       }},
      {"dedupe mode 3", -1903, "Object storage mode validation failed.",
       [&](CommandSessionHandle* h, const KeyType& store) {
         const StorageModeType mode{3, 0};
         return osCltCmd_CreateObject(h, &store, &object, &mode, &tags, &noMeta);
       }},
      {"fixed block size 0", -1903, "fixed block size 0 is not allowed",
       [&](CommandSessionHandle* h, const KeyType& store) {
         // The same block size of 0 goes unremarked with mode 1 in the rows above; only mode 2
         // makes it an error.
         const StorageModeType mode{2, 0};
         return osCltCmd_CreateObject(h, &store, &object, &mode, &tags, &noMeta);
       }},
      {"meta size without location", -1100, "Invalid parameter : Object object meta data buffer is NULL.",
       [&](CommandSessionHandle* h, const KeyType& store) {
         // A size without a location is an error, while noMeta, with neither, stands for no meta
         // data.
         const BufferType meta{16, nullptr};
         return osCltCmd_ModifyObjectMeta(h, &store, &object, &tags, &meta);
       }},
      {"include meta without a buffer", -1907, "Invalid parameter : Invalid meta data buffer.",
       [&](CommandSessionHandle* h, const KeyType& store) {
         CompoundListHandleType handle{};
         // An empty meta buffer is fine for a listing until the fourth argument asks for meta
         // data. Compare the row for array size 0, which passes 0 there.
         BufferType meta{0, nullptr};
         bool partial = false;
         uint32_t returned = 0;
         return osCltCmd_ListObjects(h, &store, &everything, 1, 0, 4, page, nullptr, &meta, &handle, &partial,
                                     &returned);
       }},
      {"null server properties", -1100, "Invalid parameter : Server properties is NULL.",
       [&](CommandSessionHandle* h, const KeyType&) { return osCltCmd_GetServerProperties(h, nullptr); }},
      {"blackout hour 24", -1500, "Invalid blackout policy.",
       [&](CommandSessionHandle* h, const KeyType&) {
         BlackoutPolicyType blackout{};
         // Hours run from 0 to 23, so 24 is the first value out of range. Only the first primary
         // window is spoiled.
         blackout.PrimaryBlackoutWindow[0].BlackoutWindowStartTimeHoursLocal = 24;
         const ThrottlePolicyType throttle{};
         return osCltCmd_SetServerProperties(h, &blackout, &throttle, 1, 1);
       }},
  };
  for (const BadCall& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken anew for each row, so a call that did send something fails its own row
    // and not the ones after it.
    const size_t frames = frameCount();
    EXPECT_EQ(c.expected, c.call(&session_, store_));
    EXPECT_EQ(frames, frameCount());
    if (c.logLine) {
      EXPECT_NE(std::string::npos, logText().find(c.logLine));
    }
  }

  // A data-session handle is refused by every command call, nothing sent.
  SessionOpaqueHandle data = *session_;
  // The type is changed in a copy, which leaves the fixture's own session intact and usable.
  data.SessionType = 2;
  CommandSessionHandle dataHandle = &data;
  const size_t frames = frameCount();
  EXPECT_EQ(-1300, osCltCmd_DeleteObject(&dataHandle, &store_, &object));
  ServerPropertiesType properties{};
  EXPECT_EQ(-1300, osCltCmd_GetServerProperties(&dataHandle, &properties));
  // A refused close must leave the handle alone. Clearing it would lose a session that is still
  // open.
  EXPECT_EQ(-1300, osCltCmd_CloseCommandSession(&dataHandle));
  EXPECT_EQ(&data, dataHandle);
  EXPECT_EQ(frames, frameCount());
}

// What the release hook saw of the clear password of each released context.
std::vector<StringType> releasedPasswords;
// The value is copied during the hook call, because the context that holds it is about to be
// released. The hook is a plain function pointer, so the copies have to go into a variable outside
// the fixture.
void recordRelease(const StringType* clear) { releasedPasswords.push_back(*clear); }

// Looks at every byte of the structure, including its size field and any padding, so a wipe of the
// characters alone would not pass.
bool allZero(const StringType& s) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&s);
  for (size_t i = 0; i < sizeof s; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

class CommandOpenFailureTest : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    releasedPasswords.clear();
    // Installed after the base set-up and removed before the base tear-down, so only what happens
    // in the test body is recorded.
    osCltCmdPrv_SetPasswordReleaseHook(recordRelease);
  }
  void TearDown() override {
    osCltCmdPrv_SetPasswordReleaseHook(nullptr);
    CommandFixture::TearDown();
  }
};

// The cases build on each other. The first breaks the password; the second restores it and then
// takes away a server capability, so that its refusal cannot come from the password. Swapping them
// would change what is tested.
TEST_F(CommandOpenFailureTest, FailedOpensLeaveNoHandleAndWipeThePassword) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    ErrorNum expected;
    const char* logLine;
  };
  const std::vector<Case> cases = {
      {"wrong password", [this] { credentials_.PasswordString = counted<StringType>("wrong"); },
       -1420, "Unable to open command session to server : 127.0.0.1"},
      {"identifier without permission support",
       [this] {
         credentials_.PasswordString = counted<StringType>(config_.Password);
         server_->configure([](lodestar_test::ServerConfig& c) {
           c.Properties.Capabilities.SupportClientPermissions = false;
         });
       },
       -1420, "Client permissions not supported."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    releasedPasswords.clear();
    c.spoil();
    // A non-null start value makes the null check below meaningful.
    session_ = reinterpret_cast<CommandSessionHandle>(&releasedPasswords);  // overwritten by the open
    EXPECT_EQ(c.expected, open());
    EXPECT_EQ(nullptr, session_);
    // Exactly one context is released per failed open, and by the time the hook sees it the
    // password is already wiped.
    ASSERT_EQ(1u, releasedPasswords.size());
    EXPECT_TRUE(allZero(releasedPasswords[0]));
    const std::string log = logText();
    EXPECT_NE(std::string::npos, log.find(c.logLine));
    // The log may name the server, but neither the clear password nor its hash may appear in it.
    EXPECT_EQ(std::string::npos, log.find("loopback-password"));
    EXPECT_EQ(std::string::npos, log.find(passwordHash()));
  }
}

TEST_F(CommandOpenFailureTest, OpenChecksComeBeforeAnyAllocation) {
  const AddressPortType address = serverAddress();
  SessionLogDescriptorType noId = log_;
  noId.SessionLogId = {};
  SessionLogDescriptorType noFile = log_;
  noFile.LogFile = {};
  // Comparing accepted connections shows that none of these opens got as far as the network.
  const size_t accepted = server_->connectionsAccepted();
  // A missing log id, a missing log file and a missing descriptor each have their own status.
  EXPECT_EQ(-1301, osCltCmd_OpenCommandSession(&noId, &options_, &address, &credentials_, &session_));
  EXPECT_EQ(-1304, osCltCmd_OpenCommandSession(&noFile, &options_, &address, &credentials_, &session_));
  EXPECT_EQ(-1100, osCltCmd_OpenCommandSession(nullptr, &options_, &address, &credentials_, &session_));
  // Without a handle variable the open fails only after the other checks.
  EXPECT_EQ(-1100, osCltCmd_OpenCommandSession(&log_, &options_, &address, &credentials_, nullptr));
  AddressPortType blank = address;
  blank.Address = {};
  EXPECT_EQ(-1403, osCltCmd_OpenCommandSession(&log_, &options_, &blank, &credentials_, &session_));
  EXPECT_EQ(-1100, osCltCmd_OpenCommandSession(&log_, &options_, &address, nullptr, &session_));
  EXPECT_EQ(accepted, server_->connectionsAccepted());
  EXPECT_EQ(nullptr, session_);
  // A release is allowed here, provided that the password was wiped. The empty test has to come
  // first, since back() on an empty vector is undefined.
  EXPECT_TRUE(releasedPasswords.empty() || allZero(releasedPasswords.back()));
}

}  // namespace
}  // namespace lodestar_command_test
