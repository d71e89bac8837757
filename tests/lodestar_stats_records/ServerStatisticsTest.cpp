// Records the server reports: job statistics with the dedupe, transport and
// server scratch-pad statistics nested in them.
#include <gtest/gtest.h>

#include "StatisticsImages.h"

namespace {

// 4, 5, 6, 7 and 12 each bring a layout of their own. A new layout needs an entry here for which
// repeatsALayout is false, or it would miss the truncation and record-size loops.
constexpr uint8_t kVersions[] = {3, 4, 5, 6, 7, 11, 12, 13};
// Versions that repeat the layout of 4, 7 or 12.
bool repeatsALayout(uint8_t version) { return version == 3 || version == 11 || version == 13; }

// Passes a null framer, so the record is tested for reading only and readLayout skips framing it
// back.
DedupeStatisticsType unframeDedupe(uint8_t version, const Image& image, const DedupeStatisticsType& initial,
                                   bool repeated) {
  return readLayout<DedupeStatisticsType>(nullptr, &osCltTrnPrv_UnframeOSDedupeStatisticsRecord, version, image,
                                          initial, repeated);
}

// The 91 counters must be the first members of the record, and the record must have been read over
// a sentinel. At version 4 counter 2 is 1002, while counter 1, on the wire from 5, is still
// kUntouched64.
void expectDedupeCounters(const DedupeStatisticsType& record, uint8_t version) {
  const std::vector<uint64_t> words = leadingCounters(record, 91);
  for (int k = 1; k <= 91; ++k) {
    EXPECT_EQ(expectedCounter(kDedupeBands, k, version, kDedupeBase), words[k - 1]) << "counter " << k;
  }
}

// With read false, the first member and the last slot stand for the whole record being untouched.
// With read true, the slots must run from 5001 to 5256; a surplus slot stored by mistake would
// bring in 0xAB bytes.
void expectExtended(const ExtendedDedupeStatisticsType& extended, bool read) {
  if (!read) {
    EXPECT_EQ(kUntouched64, extended.SchemaVersion);
    EXPECT_EQ(kUntouched64, extended.StatisticsArray[255]);
    return;
  }
  EXPECT_EQ(7u, extended.SchemaVersion);
  EXPECT_EQ(256u, extended.NumStatisticsElements);
  for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(kExtendedBase + i + 1, extended.StatisticsArray[i]) << i;
}

TEST(DedupeStatisticsRecord, LayoutAndSizeFollowTheVersion) {
  const auto initial = sentinel<DedupeStatisticsType>();
  for (uint8_t version : kVersions) {
    SCOPED_TRACE(int(version));
    const Image image = dedupeImage(version);
    EXPECT_EQ(OSCLTTRN_DEDUPE_STATISTICS_RECORD_SIZE(version), image.size());
    const DedupeStatisticsType record = unframeDedupe(version, image, initial, repeatsALayout(version));
    expectDedupeCounters(record, version);
    expectExtended(record.ExtendedDedupeStatistics, version >= 5);
  }
}

TEST(DedupeStatisticsRecord, PublishedSizes) {
  // At 4 there are 20 counters, 160 bytes. Version 5 has 42 counters (336), a size word (4) and an
  // extended record of 16 + 640 * 8 = 5136, in all 5476.
  EXPECT_EQ(160u, dedupeImage(4).size());
  EXPECT_EQ(5476u, dedupeImage(5).size());
  EXPECT_EQ(5548u, dedupeImage(6).size());
  EXPECT_EQ(5628u, dedupeImage(7).size());
  EXPECT_EQ(5628u, dedupeImage(11).size());
  // The record shrinks at 12: 30 more counters add 240 bytes, but the 384 surplus slots, 3072
  // bytes, are no longer sent.
  EXPECT_EQ(2796u, dedupeImage(12).size());
  // The version-4 counters in their wire order.
  DedupeStatisticsType record = unframeDedupe(4, dedupeImage(4), sentinel<DedupeStatisticsType>(), true);
  // Counter 2 is the first one on the wire at version 4. Members are matched by declared position,
  // not by their place among the counters sent.
  EXPECT_EQ(kDedupeBase + 2, record.ChunksRead);
  EXPECT_EQ(kDedupeBase + 11, record.AverageReadFragmentationTimesTen);
  EXPECT_EQ(kDedupeBase + 60, record.FlushTotalMicroseconds);
  EXPECT_EQ(kUntouched64, record.SegmentsRead);
  EXPECT_EQ(kUntouched64, record.RequestBidManifestDataTransferred);
}

TEST(DedupeStatisticsRecord, ExtendedSizeMustMatchTheVersion) {
  struct Case {
    uint8_t version;
    uint32_t size;
  };
  // The first two cases swap the sizes of the two extended layouts, and the third is one byte
  // short. The nested bytes stay right for the version, so the size word alone causes the refusal.
  for (const Case& c : {Case{11, 2064}, Case{12, 5136}, Case{5, 5135}}) {
    SCOPED_TRACE(int(c.version));
    const auto record = expectRefused(&osCltTrnPrv_UnframeOSDedupeStatisticsRecord, c.version,
                                      dedupeImage(c.version, c.size),
                                      OSCLTTRN_DEDUPE_STATISTICS_RECORD_SIZE(c.version), -9764);
    // The counters precede the size word, so they are all stored by the time the extended record
    // is refused.
    expectDedupeCounters(record, c.version);
    EXPECT_EQ(kUntouched64, record.ExtendedDedupeStatistics.SchemaVersion);
  }
}

TEST(DedupeStatisticsRecord, ElementCountIsKeptButNeverABound) {
  ExtendedDedupeStatisticsType extended{};
  // The count says 300, but the image has 256 slots. Had the reader looped by the count, it would
  // have run past both the image and the array; it must move by 16 + 256 * 8 = 2064 bytes and keep
  // 300 as a plain value.
  const Image image = extendedDedupeImage(12, 300);
  const CodecResult result = unframeBytes(&osCltTrnPrv_UnframeOSExtendedDedupeStatisticsRecord, 12, image.bytes(),
                                          image.size(), 2064, extended);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(2064u, result.moved);
  EXPECT_EQ(300u, extended.NumStatisticsElements);
  EXPECT_EQ(kExtendedBase + 256, extended.StatisticsArray[255]);
}

TEST(ServerScratchPadStatisticsRecord, WireOrderIsNotDeclaredOrder) {
  const auto record = checkImage<ServerScratchPadStatisticsType>(
      nullptr, &osCltTrnPrv_UnframeOSServerScratchPadStatisticsRecord, 12, serverScratchPadImage());
  // Every field holds 300 + its declared position.
  const std::vector<uint64_t> words = leadingCounters(record, 19);
  // The first word on the wire is 319 and belongs to the last declared field, and the final one is
  // 301 for the first. A reader that filled the fields in declared order would fail at counter 1.
  for (int k = 1; k <= 19; ++k) EXPECT_EQ(300u + k, words[k - 1]) << "field " << k;
  EXPECT_EQ(319u, record.ScratchPadTotalMicroseconds);
  EXPECT_EQ(301u, record.TotalTimeInWriting);
}

TEST(TransportStatisticsRecord, ElevenCountersAtEveryVersion) {
  for (uint8_t version : {4, 12}) {
    const auto record = checkImage<TransportStatisticsType>(&osCltTrnPrv_FrameOSTransportStatisticsRecord,
                                                            &osCltTrnPrv_UnframeOSTransportStatisticsRecord, version,
                                                            transportImage());
    // The values run from 201 to 211, so these three pin the first, the sixth and the last
    // counter.
    EXPECT_EQ(201u, record.NegotiatedProtocolVersion);
    EXPECT_EQ(206u, record.TotalFrameSendTime);
    EXPECT_EQ(211u, record.TotalBytesReceived);
  }
}

// The job counters have base 0, so counter k simply holds k. The record must come from a sentinel,
// because transport statistics arrive only from 5 and the scratch pad from 7.
void expectJob(const JobStatisticsType& record, uint8_t version) {
  const std::vector<uint64_t> words = leadingCounters(record, 21);
  for (int k = 1; k <= 21; ++k) EXPECT_EQ(expectedCounter(kJobBands, k, version, 0), words[k - 1]) << "counter " << k;
  expectDedupeCounters(record.DedupeStatistics, version);
  EXPECT_EQ(version >= 5 ? 211u : kUntouched64, record.ServerTransportStatistics.TotalBytesReceived);
  EXPECT_EQ(version >= 7 ? 319u : kUntouched64, record.ServerScratchPadStatistics.ScratchPadTotalMicroseconds);
}

TEST(JobStatisticsRecord, LayoutAndSizeFollowTheVersion) {
  const auto initial = sentinel<JobStatisticsType>();
  for (uint8_t version : kVersions) {
    SCOPED_TRACE(int(version));
    const Image image = jobImage(version);
    EXPECT_EQ(OSCLTTRN_JOB_STATISTICS_RECORD_SIZE(version), image.size());
    const auto record = readLayout<JobStatisticsType>(nullptr, &osCltTrnPrv_UnframeOSJobStatisticsRecord, version,
                                                      image, initial, repeatsALayout(version));
    expectJob(record, version);
  }
  // Twelve counters (96), a size word and 160 bytes of dedupe statistics make 260. At 12 all 21
  // counters (168) and the nested records with their size words, 2800 + 92 + 156, make 3216.
  EXPECT_EQ(260u, jobImage(4).size());
  EXPECT_EQ(5740u, jobImage(5).size());
  EXPECT_EQ(5812u, jobImage(6).size());
  EXPECT_EQ(6048u, jobImage(7).size());
  EXPECT_EQ(6048u, jobImage(11).size());
  EXPECT_EQ(3216u, jobImage(12).size());
}

TEST(JobStatisticsRecord, WrongNestedSizesFailWithTheNestedCode) {
  struct Case {
    uint8_t version;
    JobSizes sizes;
    int32_t status;
    bool dedupeRead;
    bool transportRead;
  };
  // The first three cases use a dedupe size that belongs to another version; a 0 asks for the
  // right one. The flags follow the wire order: a wrong transport size leaves dedupe read, and a
  // wrong scratch-pad size leaves both read.
  const Case cases[] = {
      {12, {5628, 88, 152}, -9735, false, false},
      {11, {2796, 88, 152}, -9735, false, false},
      {4, {5476, 88, 152}, -9735, false, false},
      {6, {0, 87, 152}, -9745, true, false},
      {12, {0, 89, 152}, -9745, true, false},
      {7, {0, 88, 153}, -9772, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << int(c.version) << " status " << c.status);
    const auto record = expectRefused(&osCltTrnPrv_UnframeOSJobStatisticsRecord, c.version,
                                      jobImage(c.version, c.sizes),
                                      OSCLTTRN_JOB_STATISTICS_RECORD_SIZE(c.version), c.status);
    // ChunksRead is on the wire at every version, so it tells whether the dedupe record was
    // decoded even in the version 4 case.
    EXPECT_EQ(c.dedupeRead ? kDedupeBase + 2 : kUntouched64, record.DedupeStatistics.ChunksRead);
    EXPECT_EQ(c.transportRead ? 211u : kUntouched64, record.ServerTransportStatistics.TotalBytesReceived);
    EXPECT_EQ(1u, record.RunTimeSeconds);  // the counters come first
  }
}

TEST(JobStatisticsRecord, RecordSizeOfAnotherVersionFailsAfterTheWholeRecord) {
  const Image image = jobImage(12);
  Image padded = image;
  // The zeros bring the 3216 bytes up to the announced 6048, so the buffer is long enough and only
  // the mismatch between bytes read and record size can fail.
  padded.zeros(6048 - image.size());
  auto record = sentinel<JobStatisticsType>();
  const CodecResult result =
      unframeBytes(&osCltTrnPrv_UnframeOSJobStatisticsRecord, 12, padded.bytes(), padded.size(), 6048, record);
  EXPECT_EQ(OSCLTTRN_ERR_UNFRAMED_BYTES_VS_RECORD_SIZE, result.status);
  EXPECT_EQ(0u, result.moved);
  // The mismatch is found after the last field, so the record is completely filled although the
  // call failed and the cursor did not move. Callers have to go by the status, not by the
  // contents.
  expectJob(record, 12);
}

TEST(JobStatisticsRecord, NestedFailureIsLoggedByBothLevels) {
  TempDir dir;
  LogContextType context = makeLogContext(dir.file("job.log"));
  Image image = jobImage(11, {0, 87, 152});
  auto record = sentinel<JobStatisticsType>();
  EXPECT_EQ(-9745, unframeBytes(&osCltTrnPrv_UnframeOSJobStatisticsRecord, 11, image.bytes(), image.size(), 6048,
                                record, &context)
                       .status);
  // The log must name the failed check with both the expected size 88 and the received 87, and
  // also show the status being passed on.
  const std::string log = readFile(dir.file("job.log"));
  const char* checkLine =
      "CHECK_OS_TRANSPORT_STATISTICS_RECORD_SIZE, OSCLTTRN_TRANSPORT_STATISTICS_RECORD_SIZE=88, number=87";
  EXPECT_NE(std::string::npos, log.find(checkLine)) << log;
  EXPECT_NE(std::string::npos, log.find("GOTO ReturnStatus = -9745")) << log;

  // An extended record cut short inside its skipped slots.
  const Image dedupe = dedupeImage(11);
  auto dedupeRecord = sentinel<DedupeStatisticsType>();
  EXPECT_EQ(OSCLTTRN_ERR_UNFRAME_BUFFER_OVERFLOW,
            unframeBytes(&osCltTrnPrv_UnframeOSDedupeStatisticsRecord, 11, dedupe.bytes(), dedupe.size() - 100, 5628,
                         dedupeRecord, &context)
                .status);
  EXPECT_EQ(kExtendedBase + 256, dedupeRecord.ExtendedDedupeStatistics.StatisticsArray[255]);
  const std::string after = readFile(dir.file("job.log"));
  // The failure starts in the extended record and passes through the dedupe record, so the log
  // must name both functions.
  EXPECT_NE(std::string::npos, after.find("osCltTrnPrv_UnframeOSExtendedDedupeStatisticsRecord")) << after;
  EXPECT_NE(std::string::npos, after.find("osCltTrnPrv_UnframeOSDedupeStatisticsRecord")) << after;
}

}  // namespace
