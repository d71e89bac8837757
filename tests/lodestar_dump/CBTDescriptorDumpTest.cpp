// The changed block tracking format and job descriptor dumps.
#include <gtest/gtest.h>

#include <algorithm>

#include "mod_lib/ClientDebugCBT.h"
#include "support/lodestar/DumpTestSupport.h"

namespace {

using Lines = std::vector<std::string>;

// The whole line must match, leading blank included, so a changed label or number makes this
// false.
bool has(const Lines& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// rfind with position 0 can match only at the start of the line, so a prefix found further along
// is not counted.
size_t countStarting(const Lines& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

TEST(CBTDescriptorDumps, FormatDescriptorNamesItsBackupFormat) {
  DumpLog log(0);
  const std::pair<int32_t, const char*> formats[] = {{0, "Unknown"},      {1, "Spanned"}, {2, "Striped"},
                                                     {3, "Striped Thin"}, {4, "Unknown"}, {-1, "Unknown"}};
  // Only 1 to 3 have a name of their own; 0, 4 and -1 check both sides of that range. texts() must
  // return just the lines since the last call, because each turn expects one dump's lines alone.
  for (auto [format, text] : formats) {
    // 1ull << 40 is 1099511627776, which does not fit in 32 bits, so a volume size cut short on
    // its way to the text would show.
    FormatDescriptorType f{2, format, 4096, 1ull << 40, 512};
    rDbgPrv_CBT_LogFormatDescriptorType(DUMP_ARGS(log, 1), &f);
    EXPECT_EQ((Lines{entry("rDbgPrv_CBT_LogFormatDescriptorType"),
                     "pFormatDescriptor RECORD:", " pFormatDescriptor->ObjectCount = 2",
                     " pFormatDescriptor->BackupFormat = " + std::to_string(format) + " (" + text + ")",
                     " pFormatDescriptor->FixedBlockSize = 4096", " pFormatDescriptor->VolumeSize = 1099511627776",
                     " pFormatDescriptor->VolumeBlockSize = 512"}),
              log.texts());
  }
  rDbgPrv_CBT_LogFormatDescriptorType(DUMP_ARGS(log, 1), nullptr);
  EXPECT_EQ((Lines{entry("rDbgPrv_CBT_LogFormatDescriptorType"), "pFormatDescriptor is passed as NULL in function "}),
            log.texts());
}

TEST(CBTDescriptorDumps, JobDescriptorResumeOffsetsAndTexts) {
  DumpLog log(0);
  // make_unique value-initialises the record. The lines expected for fields not set here, such as
  // Resume = false and MaximumBulkRequests = 0, rest on those zeros.
  auto descriptor = std::make_unique<JobDescriptorType>();
  JobDescriptorType& d = *descriptor;
  d.JobType = 4;
  d.JobSubType = -1;
  rDbgPrv_CBT_LogJobDescriptorType(DUMP_ARGS(log, 1), &d);
  Lines lines = log.texts();
  EXPECT_TRUE(has(lines, " pCBTDescriptor->JobType = 4 (Random Read)"));
  EXPECT_TRUE(has(lines, " pCBTDescriptor->JobSubType = -1 (Unknown)"));
  EXPECT_TRUE(has(lines, " pCBTDescriptor->Resume = false"));
  EXPECT_EQ(0u, countStarting(lines, " pCBTDescriptor.ResumeOffsets"));
  // The format descriptor is dumped through its own routine, so its entry line turns up among the
  // job's lines.
  EXPECT_TRUE(has(lines, entry("rDbgPrv_CBT_LogFormatDescriptorType")));
  // Source callbacks name twelve, destination callbacks ten.
  EXPECT_EQ(13u, countStarting(lines, " pCBTDescriptor->SourceVolumeCallbacks."));
  // Both counts are one above the number of names: 12 + 1 = 13 for the source and 10 + 1 = 11
  // here.
  EXPECT_EQ(11u, countStarting(lines, " pCBTDescriptor->DestinationVolumeCallbacks."));
  EXPECT_EQ(" pCBTDescriptor->MaximumBulkRequests = 0", lines.back());

  // Resume with every entry 0: the announcing line and the zero-extra line, no entry line.
  d.Resume = 1;
  d.ResumeOffsets.ZeroExtraSpaceBytesProcessed = 9;
  rDbgPrv_CBT_LogJobDescriptorType(DUMP_ARGS(log, 1), &d);
  lines = log.texts();
  EXPECT_EQ(2u, countStarting(lines, " pCBTDescriptor.ResumeOffsets"));
  EXPECT_TRUE(has(lines, " pCBTDescriptor.ResumeOffsets.ZeroExtraSpaceBytesProcessed = 9"));
  EXPECT_EQ(0u, countStarting(lines, "  ["));
  // Only non-zero entries get a line, and it carries the array index, so this single value must
  // give "[5] = 77" and nothing else.
  d.ResumeOffsets.BytesProcessed[5] = 77;
  rDbgPrv_CBT_LogJobDescriptorType(DUMP_ARGS(log, 1), &d);
  lines = log.texts();
  EXPECT_EQ(1u, countStarting(lines, "  ["));
  EXPECT_TRUE(has(lines, "  [5] = 77"));
}

}  // namespace
