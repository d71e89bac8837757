// Data jobs and copy jobs through the public interface: listings paged to
// the end, counts, a copy job queued with the session's own and with its own
// destination credentials, cancels on both sides, and the refusals that leave
// the wire untouched.
#include <functional>
#include <set>
#include <vector>

#include "CommandTestSupport.h"
#include "JobHandlers.h"

namespace lodestar_command_test {
namespace {

using lodestar_test::CopySide;

// Arguments and outputs of the job calls that the refusal tests share.
struct Scratch {
  // A zeroed key serves as the empty key; calls refuse it with -1800 as a store key and -1900 as
  // an object key. A null key pointer is a different case and gives -1100.
  const KeyType empty{};
  const ObjectDataJobListFilterType allData{};
  const ObjectCopyJobListFilterType allCopies{};
  // The length matches the array size of 2 that the listing calls pass. It must grow with that
  // number, or a listing that succeeds could write past the end.
  std::vector<ObjectDataJobType> dataJobs = std::vector<ObjectDataJobType>(2);
  std::vector<ObjectCopyJobType> copyJobs = std::vector<ObjectCopyJobType>(2);
  // Data job listings page with the compound handle, copy job listings with the plain one.
  CompoundListHandleType compound{};
  ListHandleType handle{};
  bool partial = false;
  uint32_t returned = 0, wait = 0;
  uint64_t count = 0, id = 0;
};

class CommandJobTest : public CommandFixture {
 protected:
  // Creating the object needs an open session, so the order is fixed. Both use ASSERT, which ends
  // the set-up at the first failure.
  void SetUp() override {
    CommandFixture::SetUp();
    const StorageModeType variableBlock{1, 0};
    const BufferType noMeta{0, nullptr};
    const TagListType tags{};
    ASSERT_EQ(0, open());
    ASSERT_EQ(0, osCltCmd_CreateObject(&session_, &store_, &object_, &variableBlock, &tags, &noMeta));
    // As if a data session had written it: the copied extent lies within.
    ASSERT_EQ(0, server_->model().updateObject("store", "volume-1",
                                               [](lodestar_test::StoredObject& o) { o.DataSize = 1 << 20; }));
  }

  // Queues a copy of an origin object into "copies/<n>" of a store on the
  // server at address.
  ErrorNum queueTo(const KeyType& originObject, const AddressType& address, const CredentialsType& destination,
                   const std::string& reference, uint64_t* id) {
    // The extent ends at 4096, well inside the 1048576 bytes that the set-up gives the object.
    const ObjectExtent extent{0, 4096};
    const KeyType targetStore = counted<KeyType>("remote-store");
    // The counter rises before use, so the targets are copies/1, copies/2 and so on, and no two
    // jobs of one test share a target. Refused calls use up a number too.
    const KeyType targetObject = counted<KeyType>("copies/" + std::to_string(++queued_));
    const StringType jobReference = counted<StringType>(reference);
    return osCltCmd_QueueObjectCopyJob(&session_, &store_, &originObject, &extent, &address, 9000, 9001,
                                       &destination, &targetStore, &targetObject, 0, &jobReference, id);
  }
  // The usual case: only credentials, reference and output vary, while the origin object and
  // address are the valid ones.
  ErrorNum queue(const CredentialsType& destination, const std::string& reference, uint64_t* id) {
    return queueTo(object_, remote_, destination, reference, id);
  }

  // Searches the body of every frame the server has recorded, as raw bytes with zeros kept. Text
  // split over two frames would not be found, so a false result covers single frames only.
  bool bodiesHold(const std::string& text) const {
    for (const auto& frame : server_->journal()) {
      if (std::string(frame.Body.begin(), frame.Body.end()).find(text) != std::string::npos) return true;
    }
    return false;
  }

  KeyType object_ = counted<KeyType>("volume-1");
  AddressType remote_ = counted<AddressType>("127.0.0.9");
  int queued_ = 0;
};

// Five jobs read in pages of two take three calls, 2 + 2 + 1. The same handle variable goes into
// each call, since it carries the position from one page to the next.
TEST_F(CommandJobTest, DataJobsPagedCountedAndFiltered) {
  std::vector<uint64_t> seeded;
  for (int i = 0; i < 5; ++i) {
    lodestar_test::ObjectDataJob job;
    job.ObjectKey = "volume-" + std::to_string(i);
    seeded.push_back(lodestar_test::seedDataJob(*server_, "store", job));
  }
  const ObjectDataJobListFilterType all{};
  CompoundListHandleType handle{};
  std::vector<ObjectDataJobType> page(2);
  std::set<uint64_t> listed;
  // Starts as true so that the loop makes its first call; from then on the listing decides.
  bool partial = true;
  int pages = 0;
  while (partial) {
    uint32_t returned = 0;
    ASSERT_EQ(0, osCltCmd_ListObjectDataJobs(&session_, &store_, &all, true, 2, page.data(), nullptr, &handle,
                                             &partial, &returned));
    ASSERT_LE(returned, 2u);
    // A set ignores the order of the jobs. Comparing it with the seeded ids shows that none is
    // missing and none is foreign.
    for (uint32_t i = 0; i < returned; ++i) listed.insert(page[i].DataJobId);
    // The bound stops the test if the listing never reports its end.
    ASSERT_LT(++pages, 10);
  }
  EXPECT_EQ(3, pages);
  EXPECT_EQ(std::set<uint64_t>(seeded.begin(), seeded.end()), listed);

  uint64_t count = 0;
  ASSERT_EQ(0, osCltCmd_ListObjectDataJobsCount(&session_, &store_, &all, &count));
  EXPECT_EQ(5u, count);
  ObjectDataJobListFilterType one{};
  // Ids fill the filter from slot 0. The zeros behind this one end the list, so one job matches.
  one.DataJobIdFilterArray[0] = seeded[3];
  ASSERT_EQ(0, osCltCmd_ListObjectDataJobsCount(&session_, &store_, &one, &count));
  EXPECT_EQ(1u, count);

  // A handle altered by the caller is refused before anything is sent.
  handle.ListHandle[0].WaypointID += 1;
  const size_t frames = frameCount();
  uint32_t returned = 7;
  EXPECT_EQ(-1700, osCltCmd_ListObjectDataJobs(&session_, &store_, &all, false, 2, page.data(), nullptr, &handle,
                                               &partial, &returned));
  EXPECT_EQ(frames, frameCount());
}

// Both jobs come from one session, one relying on that session's credentials and one bringing its
// own. The ids 1 and 2 follow the order of queueing, and the checks on jobs[0] and jobs[1] depend
// on it.
TEST_F(CommandJobTest, CopyJobsQueuedListedAndCancelled) {
  // Blank vendor, identifier and password: the session's own credentials.
  CredentialsType own{};
  own.ProductVersionString = counted<StringType>("2.0");
  uint64_t first = 0;
  ASSERT_EQ(0, queue(own, "nightly", &first));
  EXPECT_EQ(1u, first);

  CredentialsType remote{};
  // Filling these fields is what sets this job apart from the first one, which sets only a product
  // version.
  remote.VendorString = counted<StringType>("RemoteVendor");
  remote.IdentifierString = counted<StringType>("remote-client");
  remote.PasswordString = counted<StringType>("remote-secret");
  uint64_t second = 0;
  ASSERT_EQ(0, queue(remote, "", &second));
  EXPECT_EQ(2u, second);
  // The destination password travels hashed with its identifier, never as typed.
  EXPECT_TRUE(bodiesHold(lodestar_test::TestServer::plainModeHash("remote-secret", "remote-client")));
  // The hash must be found and the clear text must not. Without the first check, a search that
  // never matched anything would pass unnoticed.
  EXPECT_FALSE(bodiesHold("remote-secret"));
  EXPECT_EQ(std::string::npos, logText().find("remote-secret"));

  const ObjectCopyJobListFilterType all{};
  // Room for ten jobs means both fit on one page, so partial must come back false.
  std::vector<ObjectCopyJobType> jobs(10);
  ListHandleType handle{};
  bool partial = true;
  uint32_t returned = 0, wait = 0;
  ASSERT_EQ(0, osCltCmd_ListOriginObjectCopyJobs(&session_, &store_, &all, false, 10, jobs.data(), &handle, &partial,
                                                 &returned, &wait));
  ASSERT_EQ(2u, returned);
  EXPECT_FALSE(partial);
  // The origin listing passes on the server's hint of how long to wait before asking again; the
  // destination listing has no such output.
  EXPECT_EQ(config_.SuggestedWaitPeriodBeforeNextPoll, wait);
  EXPECT_EQ("nightly", std::string(jobs[0].JobReference.String));
  EXPECT_EQ("remote-client", std::string(jobs[1].DestinationCredentials.IdentifierString.String));
  // A listing returns the identifier of the destination credentials but an empty password.
  EXPECT_EQ(0u, jobs[1].DestinationCredentials.PasswordString.StringSize);

  ASSERT_EQ(0, osCltCmd_CancelOriginObjectCopyJob(&session_, &store_, first));
  ObjectCopyJobListFilterType cancelled{};
  // Selects by one status. The same filter is used again for the destination side below.
  cancelled.JobStatusFilter = {1, lodestar_test::kJobCancelled};
  uint64_t count = 0;
  ASSERT_EQ(0, osCltCmd_ListOriginObjectCopyJobsCount(&session_, &store_, &cancelled, &count));
  EXPECT_EQ(1u, count);
  // A cancelled job changes status but stays listed, so the total is still 2 while the filter
  // finds 1.
  ASSERT_EQ(0, osCltCmd_ListOriginObjectCopyJobsCount(&session_, &store_, &all, &count));
  EXPECT_EQ(2u, count);
  // A second cancel of the same job is the server's to refuse; its status comes back.
  EXPECT_NE(0, osCltCmd_CancelOriginObjectCopyJob(&session_, &store_, first));

  // The destination side holds what another server queued into this store.
  lodestar_test::ObjectCopyJob arriving;
  arriving.OriginServerAddress = "127.0.0.7";
  arriving.DestinationStoreKey = "store";
  arriving.JobStatus = lodestar_test::kJobRunning;
  // Seeded straight into the server, because queueing through this session creates jobs on the
  // origin side only.
  const uint64_t inbound = lodestar_test::seedCopyJob(*server_, CopySide::Destination, "store", arriving);
  // The handle still belongs to the origin listing, so it is cleared before a new listing starts.
  handle = {};
  ASSERT_EQ(0, osCltCmd_ListDestinationObjectCopyJobs(&session_, &store_, &all, true, 10, jobs.data(), &handle,
                                                      &partial, &returned));
  ASSERT_EQ(1u, returned);
  EXPECT_EQ(inbound, jobs[0].DestinationObjectCopyJobId);
  // The two sides have separate cancel calls, and this one takes the destination job id that the
  // listing has just returned.
  ASSERT_EQ(0, osCltCmd_CancelDestinationObjectCopyJob(&session_, &store_, inbound));
  ASSERT_EQ(0, osCltCmd_ListDestinationObjectCopyJobsCount(&session_, &store_, &cancelled, &count));
  EXPECT_EQ(1u, count);
}

// Each refusal comes before anything is sent.
TEST_F(CommandJobTest, RefusalsLeaveTheWireUntouched) {
  Scratch o;
  ObjectDataJobListFilterType gap{};
  // Slot 0 holds zero, which ends the list, so the 5 in slot 1 can never be reached. The filter is
  // refused with -2000 instead of the id being ignored.
  gap.DataJobIdFilterArray[1] = 5;  // an id after the list's end
  ObjectCopyJobListFilterType passwordFilter{};
  // A filter may not carry a password, whatever its text, and the count call refuses it with
  // -1703.
  passwordFilter.DestinationCredentialsFilter.ClientCredentials.PasswordString = counted<StringType>("x");
  CredentialsType badCredentials{};
  badCredentials.IdentifierString.StringSize = 9;  // longer than its text
  const AddressType noAddress{};

  struct Case {
    const char* what;
    ErrorNum expected;
    std::function<ErrorNum()> call;
  };
  // The queue rows also fix the order of the checks. The credentials are bad in three of them, yet
  // an empty object key gives -1900 and a blank address -1403; only when both are right does -1420
  // appear. Moving the credentials check forward would break the first two.
  const std::vector<Case> cases = {
      {"data jobs, empty store key", -1800,
       [&] {
         return osCltCmd_ListObjectDataJobs(&session_, &o.empty, &o.allData, false, 2, o.dataJobs.data(), nullptr,
                                            &o.compound, &o.partial, &o.returned);
       }},
      {"data jobs, array size 0", -1704,
       [&] {
         return osCltCmd_ListObjectDataJobs(&session_, &store_, &o.allData, false, 0, o.dataJobs.data(), nullptr,
                                            &o.compound, &o.partial, &o.returned);
       }},
      {"data jobs, id after the end", -2000,
       [&] { return osCltCmd_ListObjectDataJobsCount(&session_, &store_, &gap, &o.count); }},
      {"data job count, no output", -1100,
       [&] { return osCltCmd_ListObjectDataJobsCount(&session_, &store_, &o.allData, nullptr); }},
      {"origin list, no store key", -1100,
       [&] {
         return osCltCmd_ListOriginObjectCopyJobs(&session_, nullptr, &o.allCopies, false, 2, o.copyJobs.data(),
                                                  &o.handle, &o.partial, &o.returned, &o.wait);
       }},
      {"origin list, no poll hint", -1100,
       [&] {
         return osCltCmd_ListOriginObjectCopyJobs(&session_, &store_, &o.allCopies, false, 2, o.copyJobs.data(),
                                                  &o.handle, &o.partial, &o.returned, nullptr);
       }},
      {"destination list, array size 0", -1704,
       [&] {
         return osCltCmd_ListDestinationObjectCopyJobs(&session_, &store_, &o.allCopies, false, 0, o.copyJobs.data(),
                                                       &o.handle, &o.partial, &o.returned);
       }},
      {"destination count, filter with a password", -1703,
       [&] { return osCltCmd_ListDestinationObjectCopyJobsCount(&session_, &store_, &passwordFilter, &o.count); }},
      {"queue, empty object key", -1900, [&] { return queueTo(o.empty, remote_, badCredentials, "", &o.id); }},
      {"queue, blank address", -1403, [&] { return queueTo(object_, noAddress, badCredentials, "", &o.id); }},
      {"queue, invalid destination credentials", -1420,
       [&] { return queueTo(object_, remote_, badCredentials, "", &o.id); }},
      {"queue, no job id output", -1100, [&] { return queue(CredentialsType{}, "", nullptr); }},
      {"cancel, empty store key", -1800,
       [&] { return osCltCmd_CancelDestinationObjectCopyJob(&session_, &o.empty, 1); }},
  };
  // One count covers the whole table, so a mismatch at the end says that some row sent a frame but
  // not which one.
  const size_t frames = frameCount();
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.call()) << c.what;
  EXPECT_EQ(frames, frameCount());
}

// What the server lacks decides, each at its own step.
TEST_F(CommandJobTest, CapabilitiesTheServerLacks) {
  // The set-up has already opened a session on the full set of capabilities. It is closed, the
  // server is changed, and a new session is opened, so that all checks below run on one that began
  // with the reduced set.
  osCltCmd_CloseCommandSession(&session_);
  server_->configure([](lodestar_test::ServerConfig& c) {
    auto& caps = c.Properties.Capabilities;
    caps.SupportObjectCopy = caps.SupportObjectCopyDestinationCredentials = false;
    caps.SupportListCounts = caps.SupportListIncreasingOrder = caps.SupportJobReference = false;
  });
  ASSERT_EQ(0, open());
  Scratch o;
  // Taken after the open, whose own frames must not count.
  const size_t frames = frameCount();

  // Counts: refused before any argument is looked at.
  EXPECT_EQ(-1402, osCltCmd_ListObjectDataJobsCount(&session_, &o.empty, nullptr, nullptr));
  EXPECT_EQ(-1402, osCltCmd_ListOriginObjectCopyJobsCount(&session_, nullptr, &o.allCopies, &o.count));
  // Listings: increasing order asked of a server that cannot sort.
  EXPECT_EQ(-1705, osCltCmd_ListObjectDataJobs(&session_, &store_, &o.allData, true, 2, o.dataJobs.data(), nullptr,
                                               &o.compound, &o.partial, &o.returned));
  // Copy jobs: only after every argument passed.
  EXPECT_EQ(-1800, osCltCmd_ListOriginObjectCopyJobs(&session_, &o.empty, &o.allCopies, false, 2, o.copyJobs.data(),
                                                     &o.handle, &o.partial, &o.returned, &o.wait));
  EXPECT_EQ(-1402, osCltCmd_ListOriginObjectCopyJobs(&session_, &store_, &o.allCopies, false, 2, o.copyJobs.data(),
                                                     &o.handle, &o.partial, &o.returned, &o.wait));
  EXPECT_EQ(-1800, osCltCmd_CancelOriginObjectCopyJob(&session_, &o.empty, 0));
  EXPECT_EQ(-1402, osCltCmd_CancelOriginObjectCopyJob(&session_, &store_, 0));

  CredentialsType own{};
  // The server lacks both job references and copying, so the status shows which is checked first:
  // with a reference it is -2004, and with a blank one the call gets as far as -1402.
  EXPECT_EQ(-2004, queue(own, "x", &o.id));  // a reference the server cannot take
  EXPECT_EQ(-1402, queue(own, "", &o.id));   // a blank one passes; copy itself is missing
  CredentialsType remote{};
  remote.IdentifierString = counted<StringType>("remote-client");
  EXPECT_EQ(-1402, queue(remote, "", &o.id));  // no destination credentials support
  // This has to come before the last listing, which does send frames.
  EXPECT_EQ(frames, frameCount());

  // Without increasing order the listing goes through on the same server.
  ASSERT_EQ(0, osCltCmd_ListObjectDataJobs(&session_, &store_, &o.allData, false, 2, o.dataJobs.data(), nullptr,
                                           &o.compound, &o.partial, &o.returned));
}

}  // namespace
}  // namespace lodestar_command_test
