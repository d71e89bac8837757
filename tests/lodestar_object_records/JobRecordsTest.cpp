// Object extent, copy job and data job records and their list filters.
#include <gtest/gtest.h>

#include <memory>

#include "ObjectRecordsTestSupport.h"
#include "mod_transport/CopyJobRecords.h"
#include "mod_transport/DataJobRecords.h"

namespace {

// Builds byte images of job records and list filters for a given protocol version, runs the record
// functions over them and compares fields, sizes and status codes. The job image builders note
// where fields start, and the error tests damage one field of a good image at such a place and
// expect the code of that one check. Callers' records are filled with marks such as 0xEE before a
// read, which shows what a version leaves alone. The filter tests pair a filled filter with the
// image it must produce, so the two have to be changed together.
TEST(ObjectExtentRecord, TwoBigEndianWords) {
  const auto extent =
      checkImage<ObjectExtent>(&osCltTrnPrv_FrameOSObjectExtentRecord, &osCltTrnPrv_UnframeOSObjectExtentRecord, 9,
                               Image().u64(0x0102030405060708ull).u64(65536));
  EXPECT_EQ(0x0102030405060708ull, extent.Offset);
  EXPECT_EQ(65536u, extent.Size);
  std::vector<uint8_t> out;
  // The buffer has room for 16 bytes but the announced size is 15. The mismatch is reported only
  // after both words are written, so a moved count of 0 does not mean an untouched buffer. 65536
  // is 0x10000, which puts its single 1 in byte 8 + 5 = 13.
  const CodecResult short15 = frameBytes(&osCltTrnPrv_FrameOSObjectExtentRecord, 9, extent, 16, 15, &out);
  EXPECT_EQ(-9219, short15.status);
  EXPECT_EQ(0u, short15.moved);
  EXPECT_EQ(0x00, out[15]);  // Size is 65536: the whole record was written
  EXPECT_EQ(0x01, out[13]);
}

Image credentials(uint8_t version) { return credentialsImage(version, "acme", "7.1", "backup", "hash"); }

// Nested records carry their own 4-byte length in front. An offset taken just before this call
// points at that length, and the nested fields start 4 bytes later.
Image sized(const Image& record) { return Image().u32(static_cast<uint32_t>(record.size())).append(record); }

// ---------------------------------------------------------------------------
// Copy job records.

struct CopyJobOffsets {
  // An offset stays 0 when the version does not carry the field. Since 0 is also the place of the
  // first id, a test that used such an offset would damage the id instead, so take offsets only
  // from a version that writes the field.
  size_t extent = 0, storageMode = 0, destinationCredentials = 0, queuedFromCredentials = 0, queuedDate = 0,
         jobStatus = 0, jobStatistics = 0, transportStatistics = 0, reasons = 0, cancellation = 0, compression = 0,
         uuids = 0, transport = 0, securityModes = 0;
};

// The order of the writes is the wire order, and the version conditions must match those of the
// reader. Fields are added above versions 4, 5, 8 and 10, and both the destination credentials and
// the job reference sit in the middle, so they shift what follows.
Image copyJobImage(uint8_t version, CopyJobOffsets* offsets = nullptr) {
  CopyJobOffsets at;
  Image image;
  image.u64(11).u64(22).str("origin").str("SN1").str("ostore").str("oobj").u64(1000);
  // The arguments start with seconds, minutes and hours. A date takes 11 bytes, a 4-byte size and
  // 7 bytes of content, which is why the error test finds this one at storageMode - 11.
  image.date(1, 2, 3, 4, 5, 2021);
  at.storageMode = image.size();
  image.u32(5).u8(2).u32(4096);
  at.extent = image.size();
  image.u32(16).u64(0).u64(1000);
  image.str("dest").str("SN2").u16(9387).u16(9388);
  if (version > 8) {
    at.destinationCredentials = image.size();
    image.append(sized(credentials(version)));
  }
  image.str("dstore").str("dobj").u64(5);
  if (version > 4) image.str("ref");
  at.queuedFromCredentials = image.size();
  image.append(sized(credentials(version)));
  image.str("client-host");
  at.queuedDate = image.size();
  image.date(0, 0, 1, 1, 1, 2022).date(0, 0, 2, 1, 1, 2022).date(0, 0, 3, 1, 1, 2022);
  at.jobStatus = image.size();
  // The status code travels as an unsigned 16-bit protocol number and is translated on reading:
  // 2061 here comes back as -1601.
  image.u8(2).u16(2061).u64(1000).u64(500).u8(50);
  at.jobStatistics = image.size();
  image.append(sized(jobStatisticsImage(version)));
  if (version > 4) {
    at.transportStatistics = image.size();
    // The 88 bytes are one word and 80 zeros. The word holds the version, so that the test can
    // tell a record that was read from one that stayed zero.
    image.u32(88).u64(version).zeros(80);
  }
  at.reasons = image.size();
  image.u8(200).u8(19).u64(3).date(0, 0, 4, 1, 1, 2022).date(0, 0, 5, 1, 1, 2022);
  at.cancellation = image.size();
  image.u8(1).date(0, 0, 6, 1, 1, 2022);
  if (version > 4) {
    at.compression = image.size();
    image.u8(1);
  }
  if (version > 5) {
    at.uuids = image.size();
    // Each uuid takes 20 bytes, a size of 16 and then 16 rising values. The different starts, 0x40
    // and 0x60, would reveal a swap of the two.
    uuidImage(image, 0x40);
    uuidImage(image, 0x60);
  }
  if (version > 8) {
    at.transport = image.size();
    image.u8(4).u64(7).u64(8);
  }
  if (version > 10) {
    at.securityModes = image.size();
    image.u8(2).u8(1);
  }
  if (offsets) *offsets = at;
  return image;
}

// The caller's record before a read: what a version does not carry stays.
std::unique_ptr<ObjectCopyJobType> copyJobCaller() {
  // make_unique zeroes the record first, so an unmarked field that a version lacks is expected to
  // read as 0 or as an empty string.
  auto caller = std::make_unique<ObjectCopyJobType>();
  caller->JobReference = counted<StringType>("caller");
  caller->BodyAndPayloadCompressionEnabled = 0xEE;
  caller->AdditionalJobValue1 = 0xEE;
  caller->ObjectStoreSecurityModePair[0] = 0xEE;
  caller->DestinationCredentials.VendorString = counted<StringType>("caller");
  caller->JobTransport = 0xEE;
  return caller;
}

class CopyJobRecord : public ::testing::TestWithParam<uint8_t> {};

TEST_P(CopyJobRecord, ReadsEveryVersionBand) {
  const uint8_t version = GetParam();
  const Image image = copyJobImage(version);
  ASSERT_EQ(OSCLTTRN_OBJECT_COPY_JOB_RECORD_SIZE(version), image.size());
  const auto caller = copyJobCaller();
  // The marked record is handed over as the state before the read, so the expectations below
  // choose between the wire value and the caller's mark by version.
  const auto job = std::make_unique<ObjectCopyJobType>(
      checkImage<ObjectCopyJobType>(nullptr, &osCltTrnPrv_UnframeOSObjectCopyJobRecord, version, image, *caller));
  EXPECT_EQ(11u, job->OriginObjectCopyJobId);
  EXPECT_EQ(22u, job->DestinationObjectCopyJobId);
  EXPECT_STREQ("oobj", job->OriginObjectKey.String);
  EXPECT_EQ(2u, job->OriginObjectStorageMode.DedupeMode);
  EXPECT_EQ(4096u, job->OriginObjectStorageMode.FixedBlockSizeUsed);
  EXPECT_EQ(1000u, job->OriginObjectExtent.Size);
  EXPECT_EQ(9388, job->DestinationServerDataPort);
  EXPECT_STREQ(version > 8 ? "acme" : "caller", job->DestinationCredentials.VendorString.String);
  EXPECT_STREQ(version > 4 ? "ref" : "caller", job->JobReference.String);
  EXPECT_STREQ("backup", job->JobQueuedFromCredentials.IdentifierString.String);
  EXPECT_STREQ("client-host", job->JobQueuedFromAddress.String);
  EXPECT_EQ(3, job->JobStoppedDateUTC.Hours);
  EXPECT_EQ(2u, job->JobStatus);
  EXPECT_EQ(-1601, job->JobStatusCode);
  EXPECT_EQ(500u, job->JobBytesCopied);
  EXPECT_EQ(50, job->JobPercentageComplete);
  EXPECT_EQ(version > 4 ? version : 0u, job->OriginServerTransportStatistics.NegotiatedProtocolVersion);
  EXPECT_EQ(200u, job->LastJobPauseCancelReason);  // stored as received
  EXPECT_EQ(19u, job->LastJobFailedRunReason);
  EXPECT_EQ(6, job->EstimatedCompletionDateUTC.Hours);
  EXPECT_EQ(1, job->IsMarkedForCancellation);
  EXPECT_EQ(version > 4 ? 1 : 0xEE, job->BodyAndPayloadCompressionEnabled);
  EXPECT_EQ(version > 5 ? 0x60 : 0, job->TeamedDestinationObjectDataJobUUID.UUID[0]);
  // This field is the exception among those a version may lack: up to version 8 the reader sets it
  // to 1 and the caller's 0xEE is lost. The value next to it keeps its mark.
  EXPECT_EQ(version > 8 ? 4u : 1u, job->JobTransport);
  EXPECT_EQ(version > 8 ? 7u : 0xEEu, job->AdditionalJobValue1);
  EXPECT_EQ(version > 10 ? 2u : 0xEEu, job->ObjectStoreSecurityModePair[0]);
}

// The values cover each side of the changes above versions 4, 5, 8 and 10. Add a version here when
// a new condition enters the image builder.
INSTANTIATE_TEST_SUITE_P(Versions, CopyJobRecord, ::testing::Values(4, 5, 6, 7, 9, 11, 12), versionName);

struct BadInput {
  const char* what;
  std::vector<uint8_t> bytes;
  int32_t code;
};

template <typename Record>
void expectRefused(UnframeFunction<Record> unframe, uint8_t version, uint32_t recordSize,
                   const std::vector<BadInput>& cases) {
  for (const BadInput& c : cases) {
    // A fresh record for each case keeps a partly read one from affecting the next. Only the code
    // and the moved count are judged, so nothing is promised about the record's contents after a
    // refusal.
    const auto record = std::make_unique<Record>();
    const CodecResult result = unframeBytes(unframe, version, c.bytes, c.bytes.size(), recordSize, *record);
    EXPECT_EQ(c.code, result.status) << c.what << " at version " << int(version);
    EXPECT_EQ(0u, result.moved) << c.what;
  }
}

TEST(CopyJobRecordErrors, EachCheckHasItsCode) {
  CopyJobOffsets at;
  // Version 12 carries all the optional fields, so each offset in the struct is set before the
  // cases use it.
  const std::vector<uint8_t> good = copyJobImage(12, &at).bytes();
  // Each place is counted from the start of a field. The origin address follows two 8-byte ids, so
  // its 256 text bytes begin at 16 + 4 and end at 16 + 4 + 255. The second uuid lies 20 bytes
  // after the first, and the second security mode one byte after the first.
  expectRefused<ObjectCopyJobType>(
      &osCltTrnPrv_UnframeOSObjectCopyJobRecord, 12, 8233,
      {
          {"origin address without its last zero", withU8(good, 16 + 4 + 255, 'x'), -9700},
          {"date size", withU32(good, at.storageMode - 11, 6), -9702},
          {"storage mode size", withU32(good, at.storageMode, 4), -9706},
          {"dedupe mode 3", withU8(good, at.storageMode + 4, 3), -9720},
          {"extent size", withU32(good, at.extent, 15), -9740},
          {"destination credentials size", withU32(good, at.destinationCredentials, 780), -9712},
          {"queued-from credentials size", withU32(good, at.queuedFromCredentials, 1304), -9712},
          {"queued date seconds 60", withU8(good, at.queuedDate + 4, 60), -9406},
          {"job status 7", withU8(good, at.jobStatus, 7), -9728},
          {"job statistics size of version 11", withU32(good, at.jobStatistics, 6048), -9734},
          {"dedupe statistics size inside", withU32(good, at.jobStatistics + 4 + 168, 5628), -9735},
          {"transport statistics size", withU32(good, at.transportStatistics, 87), -9745},
          {"cancellation flag 2", withU8(good, at.cancellation, 2), -9400},
          {"compression flag 2", withU8(good, at.compression, 2), -9400},
          {"second uuid size", withU32(good, at.uuids + 20, 17), -9752},
          {"transport 5", withU8(good, at.transport, 5), -9774},
          {"security mode 3", withU8(good, at.securityModes + 1, 3), -9782},
      });
  // At version 8 there is no transport byte: the record is simply shorter.
  const std::vector<uint8_t> v8 = copyJobImage(8).bytes();
  // The image is 9742 bytes and 9743 are announced. That is longer than the 8233 bytes of version
  // 12, so a later version does not mean a larger record.
  expectRefused<ObjectCopyJobType>(&osCltTrnPrv_UnframeOSObjectCopyJobRecord, 8, 9743,
                                   {{"version 8 record with a byte more expected", v8, -9220}});
}

// ---------------------------------------------------------------------------
// Data job records.

Image pipelineStatisticsImage(uint8_t version) {
  // The nested statistics bytes come from the statistics framer, which has
  // image tests of its own; a zero record is valid at every version.
  static const ClientPipelineStatisticsType zero{};
  const uint32_t size = OSCLTTRN_CLIENT_PIPELINE_STATISTICS_RECORD_SIZE(version);
  std::vector<uint8_t> bytes;
  // ASSERT_EQ works only in functions that return void. A failure here is recorded, but the image
  // is still built from whatever bytes came back.
  EXPECT_EQ(0,
            frameBytes(&osCltTrnPrv_FrameOSClientPipelineStatisticsRecord, version, zero, size, size, &bytes).status);
  Image image;
  // The framed bytes replace the content of the empty image, and the caller puts the length in
  // front with sized.
  image.bytes() = bytes;
  return image;
}

struct DataJobOffsets {
  size_t credentials = 0, dates = 0, jobStatus = 0, jobStatistics = 0, pipelineStatistics = 0, reason = 0, teaming = 0,
         transport = 0;
};

Image dataJobImage(uint8_t version, uint16_t protocolStatus = 0, DataJobOffsets* offsets = nullptr) {
  DataJobOffsets at;
  Image image;
  image.u64(99).str("dir/vol.0001");
  if (version > 4) image.str("ref").str("debug text");
  at.credentials = image.size();
  image.append(sized(credentials(version)));
  image.str("10.0.0.9");
  at.dates = image.size();
  image.date(1, 0, 0, 1, 2, 2023).date(2, 0, 0, 1, 2, 2023);
  at.jobStatus = image.size();
  image.u8(6).u16(protocolStatus).u64(4096);
  if (version > 4) image.u64(2048);
  at.jobStatistics = image.size();
  image.append(sized(jobStatisticsImage(version)));
  at.pipelineStatistics = image.size();
  image.append(sized(pipelineStatisticsImage(version)));
  at.reason = image.size();
  image.u8(255).u8(1);
  if (version > 4) image.u8(0);
  if (version > 5) {
    at.teaming = image.size();
    // 28 is the 20-byte uuid, with its own size in front, plus the 8-byte member mask.
    image.u32(28);
    uuidImage(image, 0x70).u64(3);
  }
  if (version > 8) {
    at.transport = image.size();
    image.u8(4);
  }
  if (offsets) *offsets = at;
  return image;
}

std::unique_ptr<ObjectDataJobType> dataJobCaller() {
  auto caller = std::make_unique<ObjectDataJobType>();
  // The marks stand in fields that only later versions carry. The password has none, which is why
  // version 4 is expected to leave it empty.
  caller->DebugInfo = counted<StringType>("caller");
  caller->JobObjectDataStored = 0xEE;
  caller->BodyAndPayloadCompressionEnabled = 0xEE;
  caller->ObjectDataJobTeaming.JobTeamMemberBitMask = 0xEE;
  caller->JobTransport = 0xEE;
  return caller;
}

class DataJobRecord : public ::testing::TestWithParam<uint8_t> {};

TEST_P(DataJobRecord, ReadsEveryVersionBand) {
  const uint8_t version = GetParam();
  const Image image = dataJobImage(version);
  ASSERT_EQ(OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(version), image.size());
  const auto caller = dataJobCaller();
  const auto job = std::make_unique<ObjectDataJobType>(
      checkImage<ObjectDataJobType>(nullptr, &osCltTrnPrv_UnframeOSObjectDataJobRecord, version, image, *caller));
  EXPECT_EQ(99u, job->DataJobId);
  EXPECT_STREQ("dir/vol.0001", job->ObjectKey.String);
  EXPECT_STREQ(version > 4 ? "debug text" : "caller", job->DebugInfo.String);
  EXPECT_STREQ("acme", job->JobReceivedFromCredentials.VendorString.String);
  // Version 4 credentials bring no password, so the text stays as empty as it was in the caller's
  // record.
  EXPECT_STREQ(version > 4 ? "hash" : "", job->JobReceivedFromCredentials.PasswordString.String);
  EXPECT_STREQ("10.0.0.9", job->JobReceivedFromAddress.String);
  EXPECT_EQ(2, job->JobStoppedDateUTC.Seconds);
  EXPECT_EQ(6u, job->JobStatus);
  EXPECT_EQ(0, job->JobStatusCode);
  EXPECT_EQ(4096u, job->JobObjectDataSize);
  EXPECT_EQ(version > 4 ? 2048u : 0xEEu, job->JobObjectDataStored);
  EXPECT_EQ(255u, job->JobCancellationReason);
  EXPECT_EQ(1, job->PayloadChecksumsDisabled);
  EXPECT_EQ(version > 4 ? 0 : 0xEE, job->BodyAndPayloadCompressionEnabled);
  EXPECT_EQ(version > 5 ? 3u : 0xEEu, job->ObjectDataJobTeaming.JobTeamMemberBitMask);
  // Unlike the copy job reader, this one leaves the transport alone up to version 8, so the
  // caller's mark survives. Code that handles both job kinds cannot count on the same default.
  EXPECT_EQ(version > 8 ? 4u : 0xEEu, job->JobTransport);
}

INSTANTIATE_TEST_SUITE_P(Versions, DataJobRecord, ::testing::Values(4, 5, 6, 7, 8, 9, 11, 12), versionName);

TEST(DataJobRecordErrors, EachCheckHasItsCode) {
  DataJobOffsets at;
  const std::vector<uint8_t> good = dataJobImage(11, 0, &at).bytes();
  // The key's length follows the 8-byte id, hence offset 8. The stray byte skips the nested size
  // and the vendor's length, 4 bytes each, and lands 10 bytes into the text, well past "acme" and
  // its zero. The start date comes first, so the stop date's size is 11 bytes further on.
  expectRefused<ObjectDataJobType>(
      &osCltTrnPrv_UnframeOSObjectDataJobRecord, 11, 12019,
      {
          {"key size 256", withU32(good, 8, 256), -9700},
          {"credentials size of version 10", withU32(good, at.credentials, 780), -9712},
          {"stray byte after the vendor", withU8(good, at.credentials + 4 + 4 + 10, 'x'), -9700},
          {"stop date size", withU32(good, at.dates + 11, 8), -9702},
          {"start date hour 24", withU8(good, at.dates + 6, 24), -9404},
          {"job status 7", withU8(good, at.jobStatus, 7), -9728},
          {"job statistics size of version 12", withU32(good, at.jobStatistics, 3216), -9734},
          {"pipeline statistics size of version 12", withU32(good, at.pipelineStatistics, 5432), -9736},
          {"checksums flag 2", withU8(good, at.reason + 1, 2), -9400},
          {"compression flag 2", withU8(good, at.reason + 2, 2), -9400},
          {"teaming size", withU32(good, at.teaming, 27), -9757},
          {"teaming uuid size", withU32(good, at.teaming + 4, 0), -9752},
          {"transport 5", withU8(good, at.transport, 5), -9774},
      });
  // A failed job reads without error; an unknown status becomes -1400.
  for (const auto& [protocolStatus, local] : {std::pair<uint16_t, int32_t>{101, -1410}, {65535, -1400}}) {
    const std::vector<uint8_t> bytes = dataJobImage(5, protocolStatus).bytes();
    const auto job = std::make_unique<ObjectDataJobType>();
    EXPECT_EQ(0, unframeBytes(&osCltTrnPrv_UnframeOSObjectDataJobRecord, 5, bytes, bytes.size(), 8084, *job).status);
    EXPECT_EQ(local, job->JobStatusCode);
  }
}

TEST(ObjectDataJobTeamingRecord, RoundTripsAndChecksItsSize) {
  Image image;
  uuidImage(image, 0x70).u64(0x8000000000000000ull);
  const auto teaming = checkImage<ObjectDataJobTeamingType>(&osCltTrnPrv_FrameOSObjectDataJobTeamingRecord,
                                                            &osCltTrnPrv_UnframeOSObjectDataJobTeamingRecord, 6, image);
  // The uuid counts up from 0x70, so its sixteenth byte is 0x70 + 15 = 0x7F. The mask uses only
  // the top bit, which must survive the trip in both directions.
  EXPECT_EQ(0x7F, teaming.TeamedDataJobUUID.UUID[15]);
  EXPECT_EQ(0x8000000000000000ull, teaming.JobTeamMemberBitMask);
}

// ---------------------------------------------------------------------------
// List filters.

ObjectCopyJobListFilterType* copyFilter() {
  // One static object serves all callers and is filled anew on each call. A test may change it
  // freely, but a later call undoes the change for every pointer already handed out, so two
  // different filters cannot be held at once.
  static ObjectCopyJobListFilterType filter;
  filter = {};
  filter.OriginObjectCopyJobIdFilterArray[0] = 5;
  filter.OriginObjectCopyJobIdFilterArray[1] = 7;
  for (uint64_t& id : filter.DestinationObjectCopyJobIdFilterArray) id = 9;
  filter.OriginServerAddressFilter = {1, counted<AddressType>("origin")};
  filter.DestinationObjectKeyFilter = {0, counted<KeyType>("dobj")};
  filter.JobStartedDatePeriodFilter = {{0, 0, 0, 1, 1, 2024}, {0, 0, 0, 2, 1, 2024}};
  filter.JobQueuedFromCredentialsFilter.ClientCredentials.IdentifierString = counted<StringType>("queuer");
  filter.JobStatusFilter = {1, 3};
  filter.DestinationCredentialsFilter = {1, {}};
  filter.DestinationCredentialsFilter.ClientCredentials.VendorString = counted<StringType>("acme");
  return &filter;
}

// Up to version 10 the parts add up to 2 * 2004 for the ids, 7 * 265 for text filters, 3 * 26 for
// date periods, 525 for credentials and 6 for the status, in all 6472. Version 11 adds 260 for one
// more credentials string and 785 for the destination credentials, which gives 7517.
Image copyFilterImage(uint8_t version) {
  Image image;
  // The count covers the two ids in use, yet all 250 slots are sent, so 248 zero slots follow.
  image.u32(2).u64(5).u64(7).zeros(248 * 8);
  image.u32(250);
  for (int i = 0; i < 250; ++i) image.u64(9);
  image.u32(261).u8(1).str("origin");
  image.u32(261).u8(0).str("");
  image.u32(261).u8(0).str("");
  image.u32(261).u8(0).str("");
  image.u32(261).u8(0).str("");
  image.u32(261).u8(0).str("dobj");
  image.u32(22).date(0, 0, 0, 0, 0, 0).date(0, 0, 0, 0, 0, 0);
  image.u32(22).date(0, 0, 0, 1, 1, 2024).date(0, 0, 0, 2, 1, 2024);
  image.u32(22).date(0, 0, 0, 0, 0, 0).date(0, 0, 0, 0, 0, 0);
  // One match byte and two strings of 260 give 521. The product version string, placed between
  // vendor and identifier above version 10, makes it 781.
  const uint32_t credentialsFilter = version > 10 ? 781 : 521;
  image.u32(credentialsFilter).u8(0).str("");
  if (version > 10) image.str("");
  image.str("queuer");
  image.u32(261).u8(0).str("");
  image.u32(2).u8(1).u8(3);
  if (version > 10) image.u32(781).u8(1).str("acme").str("").str("");
  return image;
}

// An id list takes 4 + 250 * 8 = 2004 bytes. The second list starts there, and the first address
// filter after both, at 4008.
constexpr size_t kDestinationIds = 2004;
constexpr size_t kOriginAddressFilter = 4008;

TEST(CopyJobListFilterRecord, FramesAndReadsBothLayouts) {
  for (const auto& [version, size] : {std::pair<uint8_t, size_t>{4, 6472}, {10, 6472}, {11, 7517}}) {
    SCOPED_TRACE(int(version));
    const Image image = copyFilterImage(version);
    ASSERT_EQ(size, image.size());
    ASSERT_EQ(size, OSCLTTRN_OBJECT_COPY_JOB_LIST_FILTER_RECORD_SIZE(version));
    checkFramedImage(&osCltTrnPrv_FrameOSCopyJobListFilterRecord, version, *copyFilter(), image);
    const auto read = std::make_unique<ObjectCopyJobListFilterType>(checkImage<ObjectCopyJobListFilterType>(
        nullptr, &osCltTrnPrv_UnframeOSObjectCopyJobListFilterRecord, version, image));
    EXPECT_EQ(7u, read->OriginObjectCopyJobIdFilterArray[1]);
    EXPECT_EQ(9u, read->DestinationObjectCopyJobIdFilterArray[249]);
    EXPECT_STREQ("origin", read->OriginServerAddressFilter.Address.String);
    EXPECT_EQ(3u, read->JobStatusFilter.Status);
    // The filter sets this vendor at each version, but up to version 10 the framer drops it
    // without an error, and the reader leaves the field empty.
    EXPECT_STREQ(version > 10 ? "acme" : "", read->DestinationCredentialsFilter.ClientCredentials.VendorString.String);
  }
  // An empty filter still sends every slot.
  const auto empty = std::make_unique<ObjectCopyJobListFilterType>();
  EXPECT_EQ(0, frameBytes(&osCltTrnPrv_FrameOSCopyJobListFilterRecord, 10, *empty, 6472, 6472).status);
}

TEST(CopyJobListFilterRecord, RefusesIdsAfterTheEndAndBadSizes) {
  ObjectCopyJobListFilterType* filter = copyFilter();
  // The list becomes 5, 0, 7. A zero ends the list, so an id behind it is an error and is not
  // skipped over.
  filter->OriginObjectCopyJobIdFilterArray[1] = 0;
  filter->OriginObjectCopyJobIdFilterArray[2] = 7;
  std::vector<uint8_t> out;
  const CodecResult framed = frameBytes(&osCltTrnPrv_FrameOSCopyJobListFilterRecord, 11, *filter, 7517, 7517, &out);
  EXPECT_EQ(-9726, framed.status);
  EXPECT_EQ(0u, framed.moved);
  EXPECT_EQ(std::vector<uint8_t>(7517, 0), out);  // judged before anything was written

  const std::vector<uint8_t> good = copyFilterImage(11).bytes();
  // A count of 249 leaves the last 9 outside the list, and the byte set to 1 turns the third id
  // into 1 behind a count of 2. The places at the end are counted backwards: the destination
  // credentials filter takes the last 785 bytes, the 6-byte status filter stands before it, and
  // the match byte follows its 4-byte size, at 781 from the end.
  expectRefused<ObjectCopyJobListFilterType>(
      &osCltTrnPrv_UnframeOSObjectCopyJobListFilterRecord, 11, 7517,
      {
          {"origin count 251", withU32(good, 0, 251), -9725},
          {"destination id after its count", withU32(good, kDestinationIds, 249), -9726},
          {"origin id after its count", withU8(good, 4 + 2 * 8 + 7, 1), -9726},
          {"address filter size", withU32(good, kOriginAddressFilter, 262), -9723},
          {"key filter size", withU32(good, kOriginAddressFilter + 265, 260), -9713},
          {"date period size", withU32(good, kOriginAddressFilter + 6 * 265, 21), -9722},
          {"credentials filter size of version 10", withU32(good, kOriginAddressFilter + 6 * 265 + 3 * 26, 521), -9732},
          {"status filter size", withU32(good, good.size() - 785 - 6, 3), -9727},
          {"status 7", withU8(good, good.size() - 785 - 1, 7), -9728},
          {"destination credentials match 2", withU8(good, good.size() - 781, 2), -9400},
      });
}

ObjectDataJobListFilterType* dataFilter() {
  static ObjectDataJobListFilterType filter;
  filter = {};
  filter.DataJobIdFilterArray[0] = 1;
  filter.DataJobIdFilterArray[1] = 2;
  filter.TeamedDataJobUUIDFilterArray[1] = uuidOf(0x10);  // after a blank one: sent, not counted
  filter.ObjectKeyFilter = {1, counted<KeyType>("obj")};
  filter.JobReceivedFromCredentialsFilter.ClientCredentials.ProductVersionString = counted<StringType>("7.1");
  filter.JobReceivedFromAddressFilter = {0, counted<AddressType>("host")};
  filter.JobStatusFilter = {1, 6};
  return &filter;
}

Image dataFilterImage(uint8_t version) {
  Image image;
  image.u32(2).u64(1).u64(2).zeros(248 * 8);
  if (version > 5) {
    // Counting stops at the first blank uuid, so the count is 0 although slot 1 is filled and
    // sent. Blank slots still carry their size of 16.
    image.u32(0).u32(16).zeros(16);
    uuidImage(image, 0x10);
    for (int i = 2; i < 250; ++i) image.u32(16).zeros(16);
  }
  image.u32(261).u8(1).str("obj");
  for (int period = 0; period < 2; ++period) image.u32(22).date(0, 0, 0, 0, 0, 0).date(0, 0, 0, 0, 0, 0);
  image.u32(version > 10 ? 781 : 521).u8(0).str("");
  if (version > 10) image.str("7.1");
  image.str("");
  image.u32(261).u8(0).str("host");
  return image.u32(2).u8(1).u8(6);
}

TEST(DataJobListFilterRecord, LayoutByVersion) {
  // Version 6 adds the uuid list, 4 + 250 * 20 = 5004 bytes, which takes 3117 to 8121. Version 11
  // adds the 260-byte product version string and reaches 8381.
  for (const auto& [version, size] : {std::pair<uint8_t, size_t>{4, 3117}, {5, 3117}, {6, 8121}, {11, 8381}}) {
    SCOPED_TRACE(int(version));
    const Image image = dataFilterImage(version);
    ASSERT_EQ(size, image.size());
    ASSERT_EQ(size, OSCLTTRN_OBJECT_DATA_JOB_LIST_FILTER_RECORD_SIZE(version));
    checkFramedImage(&osCltTrnPrv_FrameOSObjectDataJobListFilterRecord, version, *dataFilter(), image);
  }
}

TEST(DataJobListFilterRecord, RefusesIdsAfterTheEndAfterWritingTheCount) {
  ObjectDataJobListFilterType* filter = dataFilter();
  filter->DataJobIdFilterArray[1] = 0;
  filter->DataJobIdFilterArray[2] = 3;
  std::vector<uint8_t> out;
  const CodecResult framed =
      frameBytes(&osCltTrnPrv_FrameOSObjectDataJobListFilterRecord, 11, *filter, 8381, 8381, &out);
  EXPECT_EQ(-9726, framed.status);
  EXPECT_EQ(0u, framed.moved);
  // This is the low byte of the big-endian count, which stopped at the zero after the first id.
  // The copy job framer checks the list before it writes, but here a refused call leaves bytes
  // behind, so the buffer must not be sent on.
  EXPECT_EQ(1, out[3]);  // the count went out first

  filter = dataFilter();
  // With all 250 slots in use no zero ends the list, so counting has to stop at the end of the
  // array.
  for (uint64_t& id : filter->DataJobIdFilterArray) id = 8;
  ASSERT_EQ(0, frameBytes(&osCltTrnPrv_FrameOSObjectDataJobListFilterRecord, 5, *filter, 3117, 3117, &out).status);
  EXPECT_EQ(250, out[3]);

  filter = dataFilter();
  filter->JobStatusFilter.Status = 7;
  EXPECT_EQ(-9728, frameBytes(&osCltTrnPrv_FrameOSObjectDataJobListFilterRecord, 11, *filter, 8381, 8381).status);
  // The filter itself is valid, but a version 6 record has 8121 bytes and the call announces the
  // 8381 of version 11.
  EXPECT_EQ(-9219, frameBytes(&osCltTrnPrv_FrameOSObjectDataJobListFilterRecord, 6, *dataFilter(), 8381, 8381).status);
}

}  // namespace
