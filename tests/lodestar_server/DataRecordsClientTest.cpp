// The server's data-job records read back with the client's record readers
// at every version: a layout the two sides read differently fails here.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "DataRecords.h"
#include "mod_transport/DataJobRecords.h"
#include "mod_transport/StatisticsRecords.h"

namespace lodestar_test {
namespace {

// Each version gets a fresh job written by writeObjectDataJob and read into a zeroed client
// record, so a field the reader leaves alone at that version compares as 0.
TEST(DataRecordsClient, ObjectDataJobReadsBackAtEveryVersion) {
  for (uint8_t v = 4; v <= 12; ++v) {
    SCOPED_TRACE(int(v));
    ObjectDataJob job;
    job.DataJobId = 0x0102030405060708;
    job.ObjectKey = "dir/object";
    job.JobReference = "ref";
    job.ReceivedFrom = {"vendor", "1.0", "client", "", ""};
    job.ReceivedFromAddress = "127.0.0.1";
    job.Started = {1, 2, 3, 4, 5, 2026};
    job.DataSize = 12000;
    job.DataStored = 9000;
    job.Statistics.BytesWritten = 12000;
    job.Statistics.ChunksWritten = 5;
    job.Statistics.OverlappedBytesRead = 77;
    // The client's pipeline statistics as the client frames them.
    job.ClientPipelineStatistics.assign(clientPipelineStatisticsSize(v), 0);
    // The pipeline block is filled by the client's own framing call, into a buffer sized for this
    // version beforehand; at starts at the buffer's first byte, so the assign has to come first.
    auto pipeline = std::make_unique<ClientPipelineStatisticsType>();
    std::memset(pipeline.get(), 0, sizeof *pipeline);
    uint8_t* at = job.ClientPipelineStatistics.data();
    ASSERT_EQ(0, osCltTrnPrv_FrameOSClientPipelineStatisticsRecord(
                     nullptr, v, uint32_t(job.ClientPipelineStatistics.size()), job.ClientPipelineStatistics.data(), &at,
                     OSCLTTRN_CLIENT_PIPELINE_STATISTICS_RECORD_SIZE(v), pipeline.get()));
    job.Teaming.JobTeamMemberBitMask = 6;
    job.JobTransport = 4;
    Bytes out;
    writeObjectDataJob(out, job, v);
    // The size is settled before reading, because the reader below is told this same record size
    // and a mismatch would make its field checks meaningless.
    ASSERT_EQ(out.size(), OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(v));

    auto read = std::make_unique<ObjectDataJobType>();
    std::memset(read.get(), 0, sizeof *read);
    const uint8_t* cursor = out.data();
    ASSERT_EQ(0, osCltTrnPrv_UnframeOSObjectDataJobRecord(nullptr, v, out.data(), &cursor,
                                                          OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(v),
                                                          uint32_t(out.size()), read.get()));
    // Ending exactly at the last byte shows that the reader consumed the whole record, neither
    // stopping early nor running over.
    EXPECT_EQ(cursor, out.data() + out.size());
    EXPECT_EQ(read->DataJobId, job.DataJobId);
    EXPECT_EQ(std::string(read->ObjectKey.String, read->ObjectKey.StringSize), job.ObjectKey);
    EXPECT_EQ(read->JobObjectDataSize, 12000u);
    // The conditional expectations mark where a field begins to be carried. At version 7, for
    // example, the stored size reads 9000 and the team mask 6, while the transport and the
    // overlapped bytes read 0.
    EXPECT_EQ(read->JobObjectDataStored, v >= 5 ? 9000u : 0u);
    EXPECT_EQ(read->JobStatistics.BytesWritten, 12000u);
    EXPECT_EQ(read->JobStatistics.DedupeStatistics.ChunksWritten, 5u);
    EXPECT_EQ(read->JobStatistics.DedupeStatistics.OverlappedBytesRead, v >= 12 ? 77u : 0u);
    EXPECT_EQ(read->ObjectDataJobTeaming.JobTeamMemberBitMask, v >= 6 ? 6u : 0u);
    EXPECT_EQ(read->JobTransport, v >= 9 ? 4u : 0u);
  }
}

}  // namespace
}  // namespace lodestar_test
