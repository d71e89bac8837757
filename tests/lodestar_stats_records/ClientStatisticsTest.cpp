// Records the client reports: the client pipeline statistics and everything
// nested in it, both ways.
#include <gtest/gtest.h>

#include "StatisticsImages.h"

namespace {

// Compares the first n 64-bit words of the record, in memory order, with base + 1 to base + n. The
// record must begin with at least n uint64_t members, because leadingCounters copies n * 8 bytes
// straight from its start. With n 6 and base 400 the words must be 401 to 406.
template <typename Record>
void expectCounters(const Record& record, int n, uint64_t base) {
  const std::vector<uint64_t> words = leadingCounters(record, static_cast<size_t>(n));
  for (int k = 1; k <= n; ++k) EXPECT_EQ(base + k, words[k - 1]) << "counter " << k;
}

// Like expectCounters, but a counter whose band starts after the version must still hold
// kUntouched64, so the record has to be read over a sentinel. The list must cover 1 to n, since
// expectedCounter returns 0 for a gap. With kCallbackBands at version 7 and base 100, counter 5 is
// 105 and counter 9, on the wire from 12, is untouched.
template <typename Record>
void expectBands(const Record& record, std::initializer_list<Band> list, int n, uint8_t version, uint64_t base) {
  const std::vector<uint64_t> words = leadingCounters(record, static_cast<size_t>(n));
  for (int k = 1; k <= n; ++k) {
    EXPECT_EQ(expectedCounter(list, k, version, base), words[k - 1]) << "counter " << k;
  }
}

TEST(PlainClientStatisticsRecords, CountersInDeclaredOrderAtEveryVersion) {
  // The image builders used here take no version, so the same bytes have to decode to the same
  // record at both ends of the range.
  for (uint8_t version : {4, 12}) {
    SCOPED_TRACE(int(version));
    expectCounters(checkImage<CAStatisticsType>(&osCltTrnPrv_FrameOSCAStatisticsRecord,
                                                &osCltTrnPrv_UnframeOSCAStatisticsRecord, version, caImage()),
                   6, 400);
    expectCounters(checkImage<ClientScratchPadStatisticsType>(&osCltTrnPrv_FrameOSClientScratchPadStatisticsRecord,
                                                              &osCltTrnPrv_UnframeOSClientScratchPadStatisticsRecord,
                                                              version, clientScratchPadImage()),
                   20, 300);
    expectCounters(
        checkImage<ClientOverlappedReadStatisticsType>(&osCltTrnPrv_FrameOSClientOverlappedReadStatisticsRecord,
                                                       &osCltTrnPrv_UnframeOSClientOverlappedReadStatisticsRecord,
                                                       version, overlappedReadImage()),
        15, 500);
    // 130 words: schema, element count (130 here, above 128), 128 entries.
    const auto extended = checkImage<ExtendedClientStatisticsType>(
        &osCltTrnPrv_FrameOSExtendedClientStatisticsRecord, &osCltTrnPrv_UnframeOSExtendedClientStatisticsRecord,
        version, extendedClientImage());
    // The 130 words are the schema, the count and the 128 array entries, read as one run. This
    // holds only while the three members stay adjacent in memory without padding.
    expectCounters(extended, 130, 600);
    // The count is the second word of the image, hence 600 + 2. It is far above the 128 entries
    // that follow and still reads back as it was sent, so it acts as data and not as a loop bound.
    EXPECT_EQ(602u, extended.NumStatisticsElements);
  }
}

TEST(CallbackStatisticsRecord, FieldsJoinInsideTheRecord) {
  const auto initial = sentinel<CallbackStatisticsType>();
  // The versions sit on both sides of each layout change: 6 and 7 for the first, 11 and 12 for the
  // second. 13 shows that a later version keeps the last layout.
  for (uint8_t version : {4, 6, 7, 11, 12, 13}) {
    SCOPED_TRACE(int(version));
    const Image image = callbackImage(version);
    EXPECT_EQ(OSCLTTRN_CALLBACK_STATISTICS_RECORD_SIZE(version), image.size());
    // 11 and 13 carry the same bands as 7 and 12, so readLayout reads them whole once and frames
    // them back, without the truncation and record-size loops.
    const auto record = readLayout<CallbackStatisticsType>(&osCltTrnPrv_FrameOSCallbackStatisticsRecord,
                                                           &osCltTrnPrv_UnframeOSCallbackStatisticsRecord, version,
                                                           image, initial, version == 11 || version == 13);
    expectBands(record, kCallbackBands, 21, version, 100);
  }
  // Six counters (1 to 4, 20 and 21) are on the wire at 6, which makes 48 bytes. Version 7 adds
  // ten (5 to 8 and 13 to 18) for 128, and version 12 the last five for 168.
  EXPECT_EQ(48u, callbackImage(6).size());
  EXPECT_EQ(128u, callbackImage(7).size());
  EXPECT_EQ(168u, callbackImage(12).size());
}

TEST(CBTMapAndThreadStatisticsRecords, LayoutsByVersion) {
  for (uint8_t version : {11, 12}) {
    SCOPED_TRACE(int(version));
    // Base 10 makes the values 11 to 20 in wire order. ThreadCount takes four bytes and the others
    // eight, so the record is 8 + 4 + 8 * 8 = 76 bytes and is checked by member, not as a run of
    // 64-bit words.
    const auto map = checkImage<CBTMapStatisticsType>(&osCltTrnPrv_FrameOSCBTMapStatisticsRecord,
                                                      &osCltTrnPrv_UnframeOSCBTMapStatisticsRecord, version,
                                                      cbtMapImage(10));
    EXPECT_EQ(11u, map.TotalElapsedTime);
    EXPECT_EQ(12u, map.ThreadCount);
    EXPECT_EQ(13u, map.BytesRead);
    // AllocatedBlocks carries 14 between BytesRead and the first pair. Each pair is a time
    // followed by a call count, so the third pair ends with 20.
    EXPECT_EQ(15u, map.OpenCallback.Time);
    EXPECT_EQ(16u, map.OpenCallback.Calls);
    EXPECT_EQ(20u, map.CloseCallback.Calls);

    const auto hash = checkImage<CBTHashThreadStatisticsType>(&osCltTrnPrv_FrameOSCBTHashThreadStatisticsRecord,
                                                              &osCltTrnPrv_UnframeOSCBTHashThreadStatisticsRecord,
                                                              version, cbtHashImage());
    EXPECT_EQ(43u, hash.ChunksHashed);
    EXPECT_EQ(44u, hash.MaxHashingThreadsUsed);

    // 20 of the 31 values are on the wire at 11 (160 bytes) and all 31 at 12 (248 bytes). The
    // sentinel passed as the starting record is what lets expectBands see that the eleven missing
    // ones were left alone.
    Image volume;
    bands(volume, kVolumeThreadBands, version, 100);
    EXPECT_EQ(OSCLTTRN_CBT_VOLUME_THREAD_STATISTICS_RECORD_SIZE(version), volume.size());
    expectBands(checkImage<CBTVolumeThreadStatisticsType>(&osCltTrnPrv_FrameOSCBTVolumeThreadStatisticsRecord,
                                                          &osCltTrnPrv_UnframeOSCBTVolumeThreadStatisticsRecord,
                                                          version, volume, sentinel<CBTVolumeThreadStatisticsType>()),
                kVolumeThreadBands, 31, version, 100);

    // Base 200 keeps these values apart from the volume thread's 100s. Ten values at 11 give 80
    // bytes, all 19 at 12 give 152.
    Image object;
    bands(object, kObjectThreadBands, version, 200);
    EXPECT_EQ(OSCLTTRN_CBT_OBJECT_THREAD_STATISTICS_RECORD_SIZE(version), object.size());
    expectBands(checkImage<CBTObjectThreadStatisticsType>(&osCltTrnPrv_FrameOSCBTObjectThreadStatisticsRecord,
                                                          &osCltTrnPrv_UnframeOSCBTObjectThreadStatisticsRecord,
                                                          version, object, sentinel<CBTObjectThreadStatisticsType>()),
                kObjectThreadBands, 19, version, 200);
  }
  // A thread count of 1 lands in byte 11; BytesRead starts at byte 12.
  CBTMapStatisticsType map{};
  map.ThreadCount = 1;
  map.BytesRead = 2;
  std::vector<uint8_t> out;
  ASSERT_EQ(0, frameBytes(&osCltTrnPrv_FrameOSCBTMapStatisticsRecord, 12, map, 76, 76, &out).status);
  std::vector<uint8_t> expected(76, 0);
  // Numbers are big-endian, so a small value shows up in the last byte of its field: 8 to 11 for
  // the four-byte count, 12 to 19 for the eight-byte BytesRead. Every other byte must stay zero.
  expected[11] = 1;
  expected[19] = 2;
  EXPECT_EQ(expected, out);
}

TEST(CBTRandomReadStatisticsRecord, NestsOverlappedReadsFromVersion12) {
  const auto initial = sentinel<CBTRandomReadStatisticsType>();
  for (uint8_t version : {11, 12}) {
    SCOPED_TRACE(int(version));
    const Image image = randomReadImage(version);
    EXPECT_EQ(OSCLTTRN_CBT_RANDOM_READ_STATISTICS_RECORD_SIZE(version), image.size());
    const auto record = checkImage<CBTRandomReadStatisticsType>(&osCltTrnPrv_FrameOSCBTRandomReadStatisticsRecord,
                                                                &osCltTrnPrv_UnframeOSCBTRandomReadStatisticsRecord,
                                                                version, image, initial);
    EXPECT_EQ(1, record.UsedReadParentExtents);
    EXPECT_EQ(51u, record.SeekToReadBytesTime);
    EXPECT_EQ(54u, record.ReadParentExtentTime);
    // Below 12 neither the fifth time nor the nested record is on the wire, so both must keep the
    // sentinel. 515 is the last of the fifteen nested counters, which shows that the nested record
    // was read to its end.
    EXPECT_EQ(version >= 12 ? 55u : kUntouched64, record.SeekToReadOverlappedExtentsTime);
    EXPECT_EQ(version >= 12 ? 515u : kUntouched64, record.OverlappedReadStatistics.MaximumLatencyMicroseconds);
  }
  // One flag byte and four 64-bit times make 33. Version 12 adds a fifth time (8), a size word (4)
  // and the nested record (120), which makes 165.
  EXPECT_EQ(33u, randomReadImage(11).size());
  EXPECT_EQ(165u, randomReadImage(12).size());
  // The size word of the nested record follows the flag and five times: 1 + 5 * 8 = 41.
  EXPECT_EQ(120u, u32At(randomReadImage(12), 41));
}

TEST(CBTRandomReadStatisticsRecord, BadFlagAndNestedSize) {
  // The flag byte 2 goes out as it is and is refused on the way in.
  CBTRandomReadStatisticsType record{};
  record.UsedReadParentExtents = 2;
  std::vector<uint8_t> out;
  ASSERT_EQ(0, frameBytes(&osCltTrnPrv_FrameOSCBTRandomReadStatisticsRecord, 11, record, 33, 33, &out).status);
  EXPECT_EQ(2, out[0]);
  // The flag is the first byte, so a refusal there must leave every later member of a sentinel
  // record untouched and the cursor where it was.
  auto read = sentinel<CBTRandomReadStatisticsType>();
  CodecResult result = unframeBytes(&osCltTrnPrv_UnframeOSCBTRandomReadStatisticsRecord, 11, out, 33, 33, read);
  EXPECT_EQ(OSCLTTRN_ERR_BOOLEAN, result.status);
  EXPECT_EQ(0u, result.moved);
  EXPECT_EQ(kUntouched64, read.SeekToReadBytesTime);

  // The nested record itself is intact; only its size word says 121 instead of 120. The size is
  // checked before the nested record is decoded, so the scalar in front of it is stored and the
  // nested counters are not.
  const Image image = randomReadImage(12, 1, 121);
  read = sentinel<CBTRandomReadStatisticsType>();
  result = unframeBytes(&osCltTrnPrv_UnframeOSCBTRandomReadStatisticsRecord, 12, image.bytes(), image.size(), 165,
                        read);
  EXPECT_EQ(-9787, result.status);
  EXPECT_EQ(0u, result.moved);
  EXPECT_EQ(55u, read.SeekToReadOverlappedExtentsTime);
  EXPECT_EQ(kUntouched64, read.OverlappedReadStatistics.TotalRequestCount);

  // Framed at 12 with the version-11 size: all 165 bytes, then -9219.
  EXPECT_EQ(OSCLTTRN_ERR_FRAMED_BYTES_VS_RECORD_SIZE,
            frameBytes(&osCltTrnPrv_FrameOSCBTRandomReadStatisticsRecord, 12, record, 165, 33).status);
}

// Checks a record read from cbtImage over a sentinel. Members that travel only from version 12
// must still hold 0xEE bytes below it, so a zeroed starting record would fail here.
void expectCBT(const CBTStatisticsType& record, uint8_t version) {
  const bool v12 = version >= 12;
  EXPECT_EQ(1, record.RolledUp);
  EXPECT_EQ(1u, record.JobType);
  EXPECT_EQ(2u, record.JobSubType);
  EXPECT_EQ(3u, record.BackupFormat);
  EXPECT_EQ(6u, record.ObjectCount);
  EXPECT_EQ(7u, record.VolumeSize);
  EXPECT_EQ(8u, record.VolumeBlockSize);
  EXPECT_EQ(v12 ? 9u : kUntouched32, record.SectionSize);
  // The two neighbouring flags carry different values, 1 and 0, so swapping them would show.
  EXPECT_EQ(v12 ? 1 : 0xEE, record.ZeroDetectionEnabled);
  EXPECT_EQ(v12 ? 0 : 0xEE, record.DeduplicatingVolume);
  EXPECT_EQ(v12 ? 13u : kUntouched64, record.MaximumMapBlocksAhead);
  // ASSERT stops this helper at the first wrong entry, so a shifted array gives one failure and
  // not up to 192. It returns only from the helper: the calling test goes on with its next
  // version.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(1000u + i, record.DataJobIDs[i]);
    // The image fills all 16 bytes of UUID i with i, so the last byte shows both that the right
    // entry was read and that it was read to its end.
    ASSERT_EQ(i, record.TeamedDataJobUUIDs[i].UUID[15]);
    ASSERT_EQ(2000u + i, record.DataJobRunTimes[i]);
  }
  // The two map records have the same layout and the same size word. Only the bases, 10 and 20,
  // tell which member each was read into.
  EXPECT_EQ(11u, record.AllocationMapStatistics.TotalElapsedTime);
  EXPECT_EQ(21u, record.DifferenceMapStatistics.TotalElapsedTime);
  // HashesRead is value 3, absent below 12, and BytesRead is value 4, present at every version. At
  // 11 a reader that failed to skip the first would store 104 in it.
  EXPECT_EQ(v12 ? 103u : kUntouched64, record.VolumeThreadStatistics.HashesRead);
  EXPECT_EQ(104u, record.VolumeThreadStatistics.BytesRead);
  EXPECT_EQ(44u, record.HashThreadStatistics.MaxHashingThreadsUsed);
  EXPECT_EQ(205u, record.ObjectThreadStatistics.ParentGetSectionManifestTime);
  EXPECT_EQ(v12 ? 22u : kUntouched64, record.CheckpointTime);
  EXPECT_EQ(54u, record.RandomReadStatistics.ReadParentExtentTime);
}

TEST(CBTStatisticsRecord, TwoLayouts) {
  const auto initial = sentinel<CBTStatisticsType>();
  for (uint8_t version : {4, 11, 12, 13}) {
    SCOPED_TRACE(int(version));
    const Image image = cbtImage(version);
    EXPECT_EQ(OSCLTTRN_CBT_STATISTICS_RECORD_SIZE(version), image.size());
    // Every version below 12 has the version-11 layout.
    expectCBT(readLayout<CBTStatisticsType>(&osCltTrnPrv_FrameOSCBTStatisticsRecord,
                                            &osCltTrnPrv_UnframeOSCBTStatisticsRecord, version, image, initial,
                                            version == 4 || version == 13),
              version);
  }
  // Data job ids start at 24 (v11) and 42 (v12); the 64 UUIDs take 1280 bytes.
  for (auto [version, ids] : {std::pair<uint8_t, size_t>{11, 24}, {12, 42}}) {
    const Image image = cbtImage(version);
    // An id is a big-endian 64-bit number, so its first word is 0 and the value 1000 sits in the
    // second.
    EXPECT_EQ(0u, u32At(image, ids));
    EXPECT_EQ(1000u, u32At(image, ids + 4));
    // The 64 ids take 512 bytes. Each UUID is a length word of 16 followed by its 16 bytes, so the
    // length words lie 20 apart and the run times start 1280 bytes after the first.
    const size_t uuids = ids + 64 * 8;
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(16u, u32At(image, uuids + 20 * i));
    EXPECT_EQ(2000u, u32At(image, uuids + 1280 + 4));
  }
  // At 11: 24 bytes of scalars, 2304 of job arrays, 160 for the two maps, 164 volume, 32 hash, 84
  // object and 37 random read, each nested part with its four-byte size word, come to 2805.
  EXPECT_EQ(2805u, cbtImage(11).size());
  EXPECT_EQ(3123u, cbtImage(12).size());
}

TEST(CBTStatisticsRecord, EnumerationsTravelAsTheirLowByte) {
  auto record = sentinel<CBTStatisticsType>();
  record.RolledUp = 2;
  // The sentinel leaves 0xEE in every flag. These three get 0 or 1 so that RolledUp is the one bad
  // flag and the second read can succeed.
  record.ZeroDetectionEnabled = 0;
  record.DeduplicatingVolume = 1;
  record.RandomReadStatistics.UsedReadParentExtents = 0;
  // 257 is 0x101, so its low byte is 1, and 0xFFFFFF03 leaves 3. The upper bytes are dropped
  // without an error, and a reader gets back 1 and 3.
  record.JobType = 257;
  record.JobSubType = 0xFFFFFF03u;
  std::vector<uint8_t> out;
  ASSERT_EQ(0, frameBytes(&osCltTrnPrv_FrameOSCBTStatisticsRecord, 12, record, 3123, 3123, &out).status);
  EXPECT_EQ(2, out[0]);
  EXPECT_EQ(1, out[1]);
  EXPECT_EQ(3, out[2]);
  auto read = sentinel<CBTStatisticsType>();
  EXPECT_EQ(OSCLTTRN_ERR_BOOLEAN,
            unframeBytes(&osCltTrnPrv_UnframeOSCBTStatisticsRecord, 12, out, out.size(), 3123, read).status);
  // Repairing this single byte makes the same buffer readable, so the refusal before it came from
  // RolledUp alone.
  out[0] = 1;
  ASSERT_EQ(0, unframeBytes(&osCltTrnPrv_UnframeOSCBTStatisticsRecord, 12, out, out.size(), 3123, read).status);
  EXPECT_EQ(1u, read.JobType);
  EXPECT_EQ(3u, read.JobSubType);
}

TEST(CBTStatisticsRecord, BadInputKeepsTheCursor) {
  struct Case {
    const char* what;
    uint8_t version;
    Image image;
    int32_t status;
  };
  // Overwrites one byte of an otherwise right image with 2, a value that a flag may not have. The
  // caller must give the offset of a flag at that version.
  auto flagged = [](uint8_t version, size_t offset) {
    Image image = cbtImage(version);
    image[offset] = 2;
    return image;
  };
  // Each nested record has its own status for a wrong size. In the flag cases, 28 is the 24 bytes
  // of common scalars plus the four of SectionSize, and 29 is the byte after. The random read
  // record comes last, so its flag at version 11 lies 33 bytes before the end.
  const Case cases[] = {
      {"map size", 11, cbtImage(11, {.map = 75}), -9777},
      {"volume size of v11 at v12", 12, cbtImage(12, {.volume = 160}), -9778},
      {"hash size", 12, cbtImage(12, {.hash = 32}), -9779},
      {"object size", 11, cbtImage(11, {.object = 152}), -9780},
      {"random read size", 12, cbtImage(12, {.randomRead = 33}), -9781},
      {"RolledUp 2", 11, flagged(11, 0), -9400},
      {"ZeroDetectionEnabled 2", 12, flagged(12, 28), -9400},
      {"DeduplicatingVolume 2", 12, flagged(12, 29), -9400},
      {"random read flag 2", 11, flagged(11, 2805 - 33), -9400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectRefused(&osCltTrnPrv_UnframeOSCBTStatisticsRecord, c.version, c.image,
                  OSCLTTRN_CBT_STATISTICS_RECORD_SIZE(c.version), c.status);
  }
  // The UUIDs before a bad one are filled.
  const auto record = expectRefused(&osCltTrnPrv_UnframeOSCBTStatisticsRecord, 11, cbtImage(11, {}, 5, 15), 2805,
                                    OSCLTTRN_ERR_UUID_SIZE);
  // Entry 5 has a length word of 15. Entries 0 to 4 were already stored, while entry 5 keeps its
  // sentinel because the length is refused before its bytes are copied. A failed read can
  // therefore leave a half-filled record.
  EXPECT_EQ(4, record.TeamedDataJobUUIDs[4].UUID[0]);
  EXPECT_EQ(0xEE, record.TeamedDataJobUUIDs[5].UUID[0]);
}

// ---------------------------------------------------------------------------
// Client pipeline statistics.

TEST(ClientPipelineStatisticsRecord, SizesAndLayoutByVersion) {
  struct Case {
    uint8_t version;
    size_t size;
  };
  // The sizes grow by scalars and nested records together. From 7 to 8, for example, one byte for
  // DataLogLevel, a size word of four and 48 bytes of CA statistics turn 932 into 985; at 11
  // another 4 + 2805 give 3794.
  const Case cases[] = {{3, 208}, {4, 208}, {5, 460}, {6, 528}, {7, 932}, {8, 985},
                        {10, 985}, {11, 3794}, {12, 5432}, {13, 5432}};
  const auto initial = sentinel<ClientPipelineStatisticsType>();
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.version));
    const Image image = pipelineImage(c.version);
    EXPECT_EQ(c.size, image.size());
    EXPECT_EQ(OSCLTTRN_CLIENT_PIPELINE_STATISTICS_RECORD_SIZE(c.version), image.size());
    // 3, 10 and 13 repeat the layouts of 4, 8 and 12.
    const auto record = readLayout<ClientPipelineStatisticsType>(
        &osCltTrnPrv_FrameOSClientPipelineStatisticsRecord, &osCltTrnPrv_UnframeOSClientPipelineStatisticsRecord,
        c.version, image, initial, c.version == 3 || c.version == 10 || c.version == 13);
    const uint8_t v = c.version;
    // Scalar k carries the value k, so each number here is also the declared position of the
    // member. Those below its first version must keep the sentinel.
    EXPECT_EQ(1u, record.NumberOfLowBWWritePipelines);
    EXPECT_EQ(v >= 6 ? 3u : kUntouched64, record.NumberOfLowBWReadPipelines);
    EXPECT_EQ(4u, record.NumberOfHighBWReadPipelines);
    EXPECT_EQ(v >= 12 ? 26u : kUntouched32, record.LastHighBWReadOverlappedExtentMaximumRequestsInFlight);
    EXPECT_EQ(27u, record.ThreadCount);
    EXPECT_EQ(v >= 8 ? 28 : 0xEE, record.DataLogLevel);
    EXPECT_EQ(29u, record.LowBWBytesWritten);
    EXPECT_EQ(v >= 12 ? 40u : kUntouched64, record.BytesVerified);
    EXPECT_EQ(v >= 12 ? 67u : kUntouched64, record.TotalVerifyExtentTime);
    EXPECT_EQ(v >= 7 ? 68u : kUntouched64, record.TotalFlushTime);
    EXPECT_EQ(84u, record.TotalTimeInHighBWReadPipeline);
    EXPECT_EQ(v >= 12 ? 91u : kUntouched64, record.TotalTimeInHighBWReadOverlappedExtentPipeline);
    // For most nested records the last value is checked, such as 100 + 21 here, since it comes out
    // right only if everything before it took the right number of bytes.
    EXPECT_EQ(v >= 5 ? 121u : kUntouched64, record.CallbackStatistics.ReceiveCallCount);
    EXPECT_EQ(v >= 5 ? 211u : kUntouched64, record.TransportStatistics.TotalBytesReceived);
    EXPECT_EQ(v >= 7 ? 320u : kUntouched64, record.ScratchPadStatistics.RecordEncryptionTime);
    EXPECT_EQ(v >= 8 ? 406u : kUntouched64, record.CAStatistics.DataIdentified);
    EXPECT_EQ(v >= 11 ? 2063u : kUntouched64, record.ChangedBlockTrackingStatistics.DataJobRunTimes[63]);
    EXPECT_EQ(v >= 12 ? 515u : kUntouched64, record.OverlappedReadStatistics.MaximumLatencyMicroseconds);
    // The array starts after the schema and count words, so entry 127 is word 130 of the nested
    // record and holds 600 + 130.
    EXPECT_EQ(v >= 12 ? 730u : kUntouched64, record.ExtendedClientStatistics.StatisticsArray[127]);
  }
}

TEST(ClientPipelineStatisticsRecord, PublishedOffsets) {
  // Version 4: NumberOfHighBWReadPipelines follows NumberOfHighBWWritePipelines.
  EXPECT_EQ(4u, u32At(pipelineImage(4), 20));
  // DataLogLevel, the only one-byte field, at 112 (v8 to v10) and 152 (v12).
  for (uint8_t version : {8, 9, 10}) {
    const Image image = pipelineImage(version);
    // The last four-byte scalar ends right before DataLogLevel: nine 8-byte and nine 4-byte
    // scalars precede it, 72 + 36 = 108.
    EXPECT_EQ(27u, u32At(image, 108));
    EXPECT_EQ(28, image.bytes()[112]);
  }
  const Image v12 = pipelineImage(12);
  EXPECT_EQ(28, v12.bytes()[152]);
  // The single byte at 152 leaves every later field off its alignment, so members cannot be read
  // by casting the buffer. The + 4 picks the low word of a 64-bit value.
  EXPECT_EQ(29u, u32At(v12, 153 + 4));    // LowBWBytesWritten, unaligned
  EXPECT_EQ(91u, u32At(v12, 649 + 4));    // the last scalar
  // From here on the offsets are those of size words. Each follows from the one before as offset +
  // 4 + size: 657 + 4 + 168 = 829.
  EXPECT_EQ(168u, u32At(v12, 657));       // callback statistics
  EXPECT_EQ(88u, u32At(v12, 829));        // transport statistics
  EXPECT_EQ(160u, u32At(v12, 921));       // scratch pad statistics
  EXPECT_EQ(48u, u32At(v12, 1085));       // CA statistics
  EXPECT_EQ(3123u, u32At(v12, 1137));     // CBT statistics
  EXPECT_EQ(120u, u32At(v12, 4264));      // overlapped read statistics
  EXPECT_EQ(1040u, u32At(v12, 4388));     // extended client statistics
}

TEST(ClientPipelineStatisticsRecord, WrongNestedSizesFailBeforeTheNestedRecord) {
  struct Case {
    const char* what;
    uint8_t version;
    PipelineSizes sizes;
    int32_t status;
  };
  // Only the size word is changed; the nested bytes stay right for the version. Several cases use
  // the size that belongs to another version, and 0x30000000 is 48 with its bytes in reverse
  // order.
  const Case cases[] = {
      {"callback of v11 at v12", 12, {.callback = 128}, -9744},
      {"callback of v7 at v5", 5, {.callback = 128}, -9744},
      {"transport", 7, {.transport = 87}, -9745},
      {"scratch pad", 8, {.scratchPad = 152}, -9770},
      {"CA", 10, {.ca = 0x30000000}, -9773},
      {"CBT of v12 at v11", 11, {.cbt = 3123}, -9776},
      {"CBT of v11 at v12", 12, {.cbt = 2805}, -9776},
      {"overlapped read", 12, {.overlapped = 121}, -9787},
      {"extended client", 12, {.extended = 1039}, -9799},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto record = expectRefused(&osCltTrnPrv_UnframeOSClientPipelineStatisticsRecord, c.version,
                                      pipelineImage(c.version, c.sizes),
                                      OSCLTTRN_CLIENT_PIPELINE_STATISTICS_RECORD_SIZE(c.version), c.status);
    EXPECT_EQ(1u, record.NumberOfLowBWWritePipelines);  // scalars came first
  }
  // A nested failure deep inside comes back unchanged.
  Image image = pipelineImage(12);
  // The CBT size word is at 1137 and RolledUp is the first byte after it. The size is right here,
  // so the caller must hand on the status of the flag and not its own size status.
  image[1137 + 4] = 2;  // CBT RolledUp
  expectRefused(&osCltTrnPrv_UnframeOSClientPipelineStatisticsRecord, 12, image, 5432, OSCLTTRN_ERR_BOOLEAN);
}

TEST(ClientPipelineStatisticsRecord, NullArgumentsAreRefused) {
  ClientPipelineStatisticsType record{};
  uint8_t buffer[8] = {};
  uint8_t* cursor = buffer;
  const uint8_t* readCursor = buffer;
  LogContextType* context = quietContext();
  // The buffer has 8 bytes while the record needs 5432, so -1000 also shows that the null pointer
  // decides before the lack of room.
  EXPECT_EQ(-1000, osCltTrnPrv_FrameOSClientPipelineStatisticsRecord(context, 12, 8, nullptr, &cursor, 5432, &record));
  EXPECT_EQ(-1000, osCltTrnPrv_FrameOSClientPipelineStatisticsRecord(context, 12, 8, buffer, nullptr, 5432, &record));
  EXPECT_EQ(-1000, osCltTrnPrv_UnframeOSClientPipelineStatisticsRecord(context, 12, buffer, &readCursor, 5432, 8,
                                                                       nullptr));
  EXPECT_EQ(-1000, osCltTrnPrv_UnframeOSJobStatisticsRecord(context, 12, buffer, &readCursor, 3216, 8, nullptr));
  // The refused calls that were given this cursor must not have moved it.
  EXPECT_EQ(buffer, cursor);
}

}  // namespace
