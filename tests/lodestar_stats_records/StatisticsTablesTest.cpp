// The wire tables behind the statistics codecs, and the names of the
// extended dedupe counters.
#include <gtest/gtest.h>

#include <climits>
#include <span>
#include <string>

#include "mod_lib/ClientDebugDedupeNames.h"
#include "mod_transport/StatisticsRecordTables.h"

namespace {

using namespace osclttrn::stats;

// Checks the record layouts behind the statistics codecs in two independent ways, and then the
// counter names. A TableCase pairs a field table with the function that gives its record's size,
// so one loop can compare the summed field sizes with the declared size at any protocol version. A
// second test pins some of those sizes to literal figures, since a table and its constant could
// agree and both be wrong. The last test looks up names by index, both where a name exists and
// where there is none.
struct TableCase {
  const char* name;
  std::span<const FieldSpec> fields;
  uint32_t (*size)(uint8_t);
};

// Each table's fields add up to its record's size constant at every version.
TEST(StatisticsTables, FieldSizesAddUpToTheRecordSizes) {
  // Some sizes depend on the version and are passed as plain function addresses; the constant ones
  // go through fixedSize, which gives them the same uint32_t(uint8_t) signature. An entry of the
  // wrong kind does not compile.
  const TableCase tables[] = {
      {"transport", kTransportStatisticsFields, &fixedSize<OSCLTTRN_TRANSPORT_STATISTICS_RECORD_SIZE>},
      {"callback", kCallbackStatisticsFields, &OSCLTTRN_CALLBACK_STATISTICS_RECORD_SIZE},
      {"CA", kCAStatisticsFields, &fixedSize<OSCLTTRN_CA_STATISTICS_RECORD_SIZE>},
      {"client scratch pad", kClientScratchPadStatisticsFields,
       &fixedSize<OSCLTTRN_CLIENT_SCRATCHPAD_STATISTICS_RECORD_SIZE>},
      {"server scratch pad", kServerScratchPadStatisticsFields,
       &fixedSize<OSCLTTRN_SERVER_SCRATCHPAD_STATISTICS_RECORD_SIZE>},
      {"extended dedupe", kExtendedDedupeStatisticsFields, &OSCLTTRN_EXTENDED_DEDUPE_STATISTICS_RECORD_SIZE},
      {"dedupe", kDedupeStatisticsFields, &OSCLTTRN_DEDUPE_STATISTICS_RECORD_SIZE},
      {"job", kJobStatisticsFields, &OSCLTTRN_JOB_STATISTICS_RECORD_SIZE},
      {"CBT map", kCBTMapStatisticsFields, &fixedSize<OSCLTTRN_CBT_MAP_STATISTICS_RECORD_SIZE>},
      {"CBT volume thread", kCBTVolumeThreadStatisticsFields, &OSCLTTRN_CBT_VOLUME_THREAD_STATISTICS_RECORD_SIZE},
      {"CBT hash thread", kCBTHashThreadStatisticsFields, &fixedSize<OSCLTTRN_CBT_HASH_THREAD_STATISTICS_RECORD_SIZE>},
      {"CBT object thread", kCBTObjectThreadStatisticsFields, &OSCLTTRN_CBT_OBJECT_THREAD_STATISTICS_RECORD_SIZE},
      {"overlapped read", kClientOverlappedReadStatisticsFields,
       &fixedSize<OSCLTTRN_CLIENT_OVERLAPPED_READ_STATISTICS_RECORD_SIZE>},
      {"CBT random read", kCBTRandomReadStatisticsFields, &OSCLTTRN_CBT_RANDOM_READ_STATISTICS_RECORD_SIZE},
      {"CBT", kCBTStatisticsFields, &OSCLTTRN_CBT_STATISTICS_RECORD_SIZE},
      {"extended client", kExtendedClientStatisticsFields, &fixedSize<OSCLTTRN_EXTENDED_CLIENT_STATISTICS_RECORD_SIZE>},
      {"client pipeline", kClientPipelineStatisticsFields, &OSCLTTRN_CLIENT_PIPELINE_STATISTICS_RECORD_SIZE},
  };
  for (const TableCase& table : tables) {
    // The counter is wider than the version byte on purpose: a uint8_t would wrap from 255 to 0
    // and the loop would never end.
    for (unsigned version = 0; version < 256; ++version) {
      const auto v = static_cast<uint8_t>(version);
      ASSERT_EQ(table.size(v), wireSize(table.fields, v)) << table.name << " at version " << version;
    }
  }
}

// The size constants against the published figures.
TEST(StatisticsTables, PublishedSizes) {
  struct Row {
    uint8_t version;
    uint32_t job, dedupe, pipeline, callback, cbt;
  };
  // The rows sit around the versions where a size changes. From 11 to 12 the job record shrinks
  // from 6048 to 3216 and the dedupe record from 5628 to 2796, both by 2832, while the other three
  // grow. Row 255 repeats row 12: higher versions keep the last known layout.
  const Row rows[] = {
      {4, 260, 160, 208, 48, 2805},      {5, 5740, 5476, 460, 48, 2805},    {6, 5812, 5548, 528, 48, 2805},
      {7, 6048, 5628, 932, 128, 2805},   {8, 6048, 5628, 985, 128, 2805},   {10, 6048, 5628, 985, 128, 2805},
      {11, 6048, 5628, 3794, 128, 2805}, {12, 3216, 2796, 5432, 168, 3123}, {255, 3216, 2796, 5432, 168, 3123},
  };
  for (const Row& row : rows) {
    // The cast makes the trace print a number; a uint8_t would be streamed as a character.
    SCOPED_TRACE(int(row.version));
    EXPECT_EQ(row.job, OSCLTTRN_JOB_STATISTICS_RECORD_SIZE(row.version));
    EXPECT_EQ(row.dedupe, OSCLTTRN_DEDUPE_STATISTICS_RECORD_SIZE(row.version));
    EXPECT_EQ(row.pipeline, OSCLTTRN_CLIENT_PIPELINE_STATISTICS_RECORD_SIZE(row.version));
    EXPECT_EQ(row.callback, OSCLTTRN_CALLBACK_STATISTICS_RECORD_SIZE(row.version));
    EXPECT_EQ(row.cbt, OSCLTTRN_CBT_STATISTICS_RECORD_SIZE(row.version));
  }
}

TEST(ExtendedDedupeStatisticNames, NamedPositionsAndGaps) {
  EXPECT_STREQ("MemberManifestSkiplistRegions", rDbgPrv_ExtendedDedupeStatisticToString(8));
  EXPECT_STREQ("MemberManifestMaxJournalRegions", rDbgPrv_ExtendedDedupeStatisticToString(9));
  EXPECT_STREQ("ScratchpadTotalSizeOnDisk", rDbgPrv_ExtendedDedupeStatisticToString(19));
  EXPECT_STREQ("ReadOverlappedBucketSup10000000Microseconds", rDbgPrv_ExtendedDedupeStatisticToString(61));
  EXPECT_STREQ("DedupeItemId", rDbgPrv_ExtendedDedupeStatisticToString(126));
  EXPECT_STREQ("SuperPortionsContainersRefd-OnWrite", rDbgPrv_ExtendedDedupeStatisticToString(157));
  EXPECT_STREQ("EntitiesChunksUsed", rDbgPrv_ExtendedDedupeStatisticToString(189));
  EXPECT_STREQ("SuperPortionsContainersRefd-OnRead", rDbgPrv_ExtendedDedupeStatisticToString(192));
  EXPECT_STREQ("MetaByPassCacheInstances", rDbgPrv_ExtendedDedupeStatisticToString(201));
  // Outside the range and in the gaps: an empty text, never null.
  for (int32_t index : {INT_MIN, -1, 0, 7, 10, 14, 20, 21, 62, 100, 125, 133, 134, 188, 202, 255, 256, INT_MAX}) {
    // Null is ruled out first because the count below builds a std::string from each result, which
    // is undefined for a null pointer.
    const char* name = rDbgPrv_ExtendedDedupeStatisticToString(index);
    ASSERT_NE(nullptr, name) << index;
    EXPECT_STREQ("", name) << index;
  }
  // The total catches a name gained or lost at an index not spot-checked above. The range runs
  // past both ends, from -10 to 299, so a stray name out there would also raise the count.
  int named = 0;
  for (int32_t index = -10; index < 300; ++index) {
    named += std::string(rDbgPrv_ExtendedDedupeStatisticToString(index)).empty() ? 0 : 1;
  }
  EXPECT_EQ(108, named);
}

}  // namespace
