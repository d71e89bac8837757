// Data job listing and copy job operations against the server's jobs: each
// band of record sizes, paging, counts, queueing with and without destination
// credentials, cancelling; filters the client must not send and job records
// it must not accept.
#include "CmdTestSupport.h"
#include "JobHandlers.h"

namespace lodestar_cmd_test {
namespace {

using lodestar_test::CopySide;

// A distinctive value, because the copy job test searches the whole client log for it and expects
// no match.
const std::string kDestinationSecret = "Dest-Pass-9921";

// The log level is set in the constructor because SetUp() hands logLevel_ to prepareCaller(); a
// change made after that would come too late for the log context.
class JobFixture : public OperationsFixture {
 protected:
  // Every dump is written, so that a password in any of them would show.
  JobFixture() { logLevel_ = OSCLT_LOG_LEVEL_EXTENDED_DEBUG; }
  // Puts a job straight into the server's "store", without the client, and returns its id. The
  // fields follow from i, so a listing can be checked by position: i = 3 gives "obj-3", "ref-3"
  // and size 1003. Out-of-range status or transport values can be passed to provoke a bad reply.
  uint64_t seedDataJob(int i, uint8_t status = 1, uint8_t transport = 0) {
    lodestar_test::ObjectDataJob job;
    job.ObjectKey = "obj-" + std::to_string(i);
    job.JobReference = "ref-" + std::to_string(i);
    job.DataSize = 1000u + i;
    job.JobStatus = status;
    job.JobTransport = transport;
    return lodestar_test::seedDataJob(*server_, "store", job);
  }
  ErrorNum listDataJobs(const ObjectDataJobListFilterType& filter, uint32_t increasing, uint32_t arraySize,
                        std::vector<ObjectDataJobType>& jobs, ListHandleType& handle, bool& partial,
                        uint32_t& count) {
    // Fresh entries on each call, so that nothing left from an earlier page can satisfy a check.
    // The handle is not reset here: passing the same one again continues the listing.
    jobs.assign(arraySize, ObjectDataJobType{});
    return osCltTrnCmd_ListObjectDataJobs(session_, &call_, &store_, &filter, increasing, arraySize, jobs.data(),
                                          &handle, &partial, &count);
  }
};

class DataJobTest : public JobFixture, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(DataJobTest, ListAndCountEveryBand) {
  const uint8_t v = GetParam();
  openWithStore(v);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(seedDataJob(i));
  ObjectDataJobListFilterType all{};
  ListHandleType handle{};
  std::vector<ObjectDataJobType> jobs;
  size_t seen = 0;
  // Five jobs read two at a time come as 2, 2 and 1, and only the full pages are partial. The
  // handle lives outside the loop and carries the position from page to page.
  for (const uint32_t expected : {2u, 2u, 1u}) {
    bool partial = false;
    uint32_t count = 0;
    // Increasing order is asked for from version 5 on; at version 4 the client refuses the flag.
    ASSERT_EQ(0, listDataJobs(all, v >= 5, 2, jobs, handle, partial, count));
    ASSERT_EQ(expected, count);
    EXPECT_EQ(expected == 2, partial);
    for (uint32_t i = 0; i < count; ++i, ++seen) {
      EXPECT_EQ(ids[seen], jobs[i].DataJobId);
      EXPECT_EQ("obj-" + std::to_string(seen), textOf(jobs[i].ObjectKey));
      EXPECT_EQ(1000u + seen, jobs[i].JobObjectDataSize);
      // Version 4 carries no job reference, so the field must come back empty there.
      EXPECT_EQ(v >= 5 ? "ref-" + std::to_string(seen) : "", textOf(jobs[i].JobReference));
      EXPECT_EQ(1u, jobs[i].JobStatus);
    }
  }
  EXPECT_EQ(5u, seen);

  // One id selects one job, in the list and in the count.
  ObjectDataJobListFilterType one{};
  // The remaining slots stay 0, which marks them as unused.
  one.DataJobIdFilterArray[0] = ids[3];
  bool partial = true;
  uint32_t count = 0;
  // A cleared handle starts from the beginning; the old one stands after the last page, beyond
  // ids[3].
  handle = {};
  ASSERT_EQ(0, listDataJobs(one, 0, 4, jobs, handle, partial, count));
  ASSERT_EQ(1u, count);
  EXPECT_EQ(ids[3], jobs[0].DataJobId);
  // 99 is neither expected result, so the count must have been written by the call.
  uint64_t number = 99;
  // Taken before the count call, so at version 4 the later comparison covers both the refused
  // count and the refused listing order.
  const size_t before = frameCount();
  const ErrorNum counted = osCltTrnCmd_ListObjectDataJobsCount(session_, &call_, &store_, &one, &number);
  if (v >= 5) {
    EXPECT_EQ(0, counted);
    EXPECT_EQ(1u, number);
    ASSERT_EQ(0, osCltTrnCmd_ListObjectDataJobsCount(session_, &call_, &store_, &all, &number));
    EXPECT_EQ(5u, number);
  } else {
    // No count at version 4, and no listing order: neither is sent.
    EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED, counted);
    EXPECT_EQ(OSCLT_ERR_INVALID_LIST_INCREASING_ORDER, listDataJobs(all, 1, 2, jobs, handle, partial, count));
    EXPECT_EQ(before, frameCount());
    // The same listing without the order flag succeeds, which shows that the two refusals left the
    // session usable.
    ASSERT_EQ(0, listDataJobs(all, 0, 2, jobs, handle, partial, count));
  }
  EXPECT_EQ(0u, refusedFrames());
}

INSTANTIATE_TEST_SUITE_P(Versions, DataJobTest, ::testing::Values(4, 5, 6, 7, 8, 9, 10, 11, 12));

class DataJobReplyTest : public JobFixture {};

// A version-11 job is larger than the listing once allowed for each entry; a
// page of twenty of them must still be received.
TEST_F(DataJobReplyTest, VersionElevenPageOfTwenty) {
  openWithStore(11);
  for (int i = 0; i < 20; ++i) seedDataJob(i);
  ObjectDataJobListFilterType all{};
  ListHandleType handle{};
  std::vector<ObjectDataJobType> jobs;
  bool partial = true;
  uint32_t count = 0;
  // Twenty jobs exactly fill the array of twenty, and a full last page is not partial. Both
  // partial and count start with the wrong value, so the call has to set them.
  ASSERT_EQ(0, listDataJobs(all, 1, 20, jobs, handle, partial, count));
  EXPECT_EQ(20u, count);
  EXPECT_FALSE(partial);
  EXPECT_EQ("obj-19", textOf(jobs[19].ObjectKey));
}

// A filter with an id after an unused slot is the caller's bad record: it is
// logged and never sent, and the link closes as for any record that fails.
TEST_F(DataJobReplyTest, FilterIdGapIsNotSent) {
  openWithStore(12);
  seedDataJob(0);
  ObjectDataJobListFilterType gap{};
  gap.DataJobIdFilterArray[0] = 5;
  // Slot 1 stays 0 between the two ids, so the check trips at index 2, the number expected in the
  // log.
  gap.DataJobIdFilterArray[2] = 7;
  std::vector<ObjectDataJobType> jobs;
  ListHandleType handle{};
  bool partial = false;
  uint32_t count = 0;
  const size_t before = frameCount();
  // The caller sees only the offline status; the specific code, -9726, appears in the log alone.
  EXPECT_EQ(OSCLT_ERR_SERVER_OFFLINE, listDataJobs(gap, 0, 4, jobs, handle, partial, count));
  EXPECT_EQ(before, frameCount());
  EXPECT_TRUE(linkClosed());
  const std::string log = logText();
  EXPECT_NE(std::string::npos, log.find("CHECK_OS_JOB_ID_FILTER_ARRAY, filterIdIndex=2"));
  EXPECT_NE(std::string::npos, log.find("GOTO ReturnStatus = -9726"));
}

// Job records whose enumerations are out of range are refused.
TEST_F(DataJobReplyTest, StatusSevenOrTransportFiveClosesTheLink) {
  struct Row {
    uint8_t status, transport;
  };
  // Each row puts one field out of range and keeps the other valid, so neither check can hide
  // behind the other.
  for (const Row row : {Row{7, 0}, Row{1, 5}}) {
    SCOPED_TRACE(testing::Message() << "status " << int{row.status} << ", transport " << int{row.transport});
    // The second row starts with the session of the first, whose link is already closed. Its close
    // status is ignored, and the old server is stopped before openWithStore() replaces it.
    if (session_) close();
    if (server_) server_->stop();
    openWithStore(12);
    seedDataJob(0, row.status, row.transport);
    ObjectDataJobListFilterType all{};
    std::vector<ObjectDataJobType> jobs;
    ListHandleType handle{};
    bool partial = false;
    uint32_t count = 0;
    EXPECT_EQ(OSCLT_ERR_SERVER_OFFLINE, listDataJobs(all, 0, 4, jobs, handle, partial, count));
    EXPECT_TRUE(linkClosed());
  }
}

class CopyJobTest : public JobFixture, public ::testing::WithParamInterface<uint8_t> {
 protected:
  // Queues a copy of "obj" with a destination password, and returns the new job's id through id.
  // The extent, offset 1024 and size 2048, ends at 3072 and so lies inside the 4096-byte object
  // the test creates. Version 8 and below leave the destination credentials out of the frame, and
  // version 4 also the reference.
  ErrorNum queue(uint64_t& id) {
    KeyType objectKey{}, remoteStore{}, remoteObject{};
    setString(objectKey, "obj");
    setString(remoteStore, "remote");
    setString(remoteObject, "copy-of-obj");
    AddressType address{};
    setString(address, "127.0.0.9");
    CredentialsSecureModeType destination{};
    setString(destination.ClientCredentials.VendorString, "RemoteVendor");
    setString(destination.ClientCredentials.IdentifierString, "remote-client");
    setString(destination.ClientCredentials.PasswordString, kDestinationSecret);
    StringType reference{};
    setString(reference, "nightly");
    const ObjectExtent extent{1024, 2048};
    return osCltTrnCmd_QueueObjectCopyJob(session_, &call_, &store_, &objectKey, &extent, &address, 9387, 9388,
                                          &destination, &remoteStore, &remoteObject, 512, &reference, &id);
  }
  // Starts with a new handle on each call, so it returns the first page however often it is
  // called. The partial flag is dropped; a caller needs an array large enough for the jobs it
  // expects.
  ErrorNum listOrigin(uint32_t arraySize, std::vector<ObjectCopyJobType>& jobs, bool increasing, uint32_t& count,
                      uint32_t& wait) {
    jobs.assign(arraySize, ObjectCopyJobType{});
    ObjectCopyJobListFilterType all{};
    ListHandleType handle{};
    bool partial = false;
    return osCltTrnCmd_ListOriginObjectCopyJobs(session_, &call_, &store_, &all, increasing, arraySize, jobs.data(),
                                                &handle, &partial, &count, &wait);
  }
};

TEST_P(CopyJobTest, QueueListCountAndCancel) {
  const uint8_t v = GetParam();
  openWithStore(v);
  lodestar_test::StoredObject object;
  object.Key = "obj";
  object.DataSize = 4096;
  ASSERT_EQ(0, server_->model().createObject("store", object));

  uint64_t id = 0;
  ASSERT_EQ(0, queue(id));
  EXPECT_NE(0u, id);
  // The destination credentials travel from version 9 on, after the ports.
  const JournalEntry queued = frames().back();
  // The part that depends on the version. With it, records comes to 1332 at version 4, 1592 at 8
  // (the reference adds 260), 2376 at 9 (credentials add 784) and 2900 at 11 and 12 (they add 1308
  // instead).
  const size_t credentials = v >= 11 ? 4 + 1304 : v >= 9 ? 4 + 780 : 0;
  // Keys, extent, address, ports, destination credentials, keys, offset, reference.
  const size_t records = 260 * 2 + 20 + 260 + 4 + credentials + 260 * 2 + 8 + (v >= 5 ? 260 : 0);
  // The caller's own credentials record also changes size with the version, so it is taken from
  // the macro and kept apart from records.
  EXPECT_EQ(2 + 4 + OSCLTTRN_CLIENT_CREDENTIALS_SECURE_MODE_RECORD_SIZE(v) + records, queued.Body.size());

  std::vector<ObjectCopyJobType> jobs;
  uint32_t count = 0, wait = 0;
  ASSERT_EQ(0, listOrigin(4, jobs, v >= 5, count, wait));
  ASSERT_EQ(1u, count);
  EXPECT_EQ(30u, wait);
  EXPECT_EQ(id, jobs[0].OriginObjectCopyJobId);
  EXPECT_EQ("obj", textOf(jobs[0].OriginObjectKey));
  EXPECT_EQ(1024u, jobs[0].OriginObjectExtent.Offset);
  EXPECT_EQ(2048u, jobs[0].OriginObjectExtent.Size);
  EXPECT_EQ("copy-of-obj", textOf(jobs[0].DestinationObjectKey));
  EXPECT_EQ(9388, jobs[0].DestinationServerDataPort);
  EXPECT_EQ(v >= 9 ? "remote-client" : "", textOf(jobs[0].DestinationCredentials.IdentifierString));
  EXPECT_EQ(v >= 5 ? "nightly" : "", textOf(jobs[0].JobReference));

  // queue() makes a job on the origin side only, so the destination side is seeded on the server,
  // with "store" as the receiving store.
  lodestar_test::ObjectCopyJob incoming;
  incoming.OriginStoreKey = "far-store";
  incoming.OriginObjectKey = "far-object";
  incoming.DestinationStoreKey = "store";
  incoming.DestinationObjectKey = "landing";
  const uint64_t destinationId = lodestar_test::seedCopyJob(*server_, CopySide::Destination, "store", incoming);
  ObjectCopyJobListFilterType all{};
  ListHandleType handle{};
  bool partial = true;
  jobs.assign(2, ObjectCopyJobType{});
  ASSERT_EQ(0, osCltTrnCmd_ListDestinationObjectCopyJobs(session_, &call_, &store_, &all, false, 2, jobs.data(),
                                                         &handle, &partial, &count));
  ASSERT_EQ(1u, count);
  EXPECT_FALSE(partial);
  EXPECT_EQ("landing", textOf(jobs[0].DestinationObjectKey));

  uint64_t origin = 0, destination = 0;
  const ErrorNum originCount = osCltTrnCmd_ListOriginObjectCopyJobsCount(session_, &call_, &store_, &all, &origin);
  const ErrorNum destinationCount =
      osCltTrnCmd_ListDestinationObjectCopyJobsCount(session_, &call_, &store_, &all, &destination);
  // One job stands on each side of the same store, so a count of 1 from both calls shows that the
  // sides are not added together.
  if (v >= 5) {
    EXPECT_EQ(0, originCount);
    EXPECT_EQ(0, destinationCount);
    EXPECT_EQ(1u, origin);
    EXPECT_EQ(1u, destination);
  } else {
    EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED, originCount);
    EXPECT_EQ(OSCLT_ERR_OPERATION_NOT_SUPPORTED, destinationCount);
    const size_t before = frameCount();
    EXPECT_EQ(OSCLT_ERR_INVALID_LIST_INCREASING_ORDER, listOrigin(4, jobs, true, count, wait));
    EXPECT_EQ(before, frameCount());
  }

  // Each side is cancelled with its own id: the one queue() returned, and the one seeding
  // returned.
  ASSERT_EQ(0, osCltTrnCmd_CancelOriginObjectCopyJob(session_, &call_, &store_, id));
  ASSERT_EQ(0, osCltTrnCmd_CancelDestinationObjectCopyJob(session_, &call_, &store_, destinationId));
  // Cancelling does not remove the job: it is still listed, with a changed status. No order is
  // asked for, so the call works at version 4 too.
  ASSERT_EQ(0, listOrigin(4, jobs, false, count, wait));
  ASSERT_EQ(1u, count);
  EXPECT_EQ(4u, jobs[0].JobStatus);  // cancelled
  EXPECT_EQ(0u, refusedFrames());
  // The fixture logs at the extended debug level, so this covers the dumps of the queued request
  // and of the listed jobs.
  EXPECT_EQ(std::string::npos, logText().find(kDestinationSecret));
}

// The versions stand on both sides of the layout changes: 4 has no reference or count, 8 has both
// but no destination credentials, 9 has the shorter credentials record and 11 the longer one.
INSTANTIATE_TEST_SUITE_P(Versions, CopyJobTest, ::testing::Values(4, 8, 9, 11, 12));

}  // namespace
}  // namespace lodestar_cmd_test
