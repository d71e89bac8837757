/*
 * Appends job-related records to the caller's buffer in the layout of a given protocol version.
 * The version is first clamped to the known range and then decides which fields are present, where
 * they start and how long the record is. Records nest: the job holds credentials, job statistics
 * and teaming, and the job statistics hold the dedupe statistics, with a length before each nested
 * part. The sizes are figures of their own, not derived from the writers, so a change to a field
 * list needs its size changed as well.
 */
#include "DataRecords.h"

#include <algorithm>
#include <stdexcept>

namespace lodestar_test {

namespace {

// Versions outside the range take the nearest layout: 2 is written as 4, 13 as 12. The size tables
// are indexed by the result minus 4, so their nine entries depend on this clamp.
uint8_t layoutVersion(uint8_t v) { return std::clamp<uint8_t>(v, 4, 12); }

// The version from which each of the 91 dedupe counters travels, in wire order.
constexpr std::array<uint8_t, 91> kDedupeCounterFrom = {
    5,  4,  5,  5,  5,  5,  5,  5,  5,  5,   // 1-10
    4,  5,  5,  5,  4,  4,  6,  6,  5,  5,   // 11-20
    5,  5,  5,  5,  5,  4,  6,  6,  5,  6,   // 21-30
    5,  5,  6,  4,  4,  4,  6,  4,  4,  4,   // 31-40
    7,  12, 12, 12, 4,  4,  6,  4,  4,  4,   // 41-50
    4,  4,  4,  7,  7,  7,  12, 12, 12, 4,   // 51-60
    7,  7,  7,  7,  7,  7,  12, 6,  12, 12,  // 61-70
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 71-80
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 81-90
    12};
// The version from which each of the 21 job counters travels.
constexpr std::array<uint8_t, 21> kJobCounterFrom = {4, 4, 4, 5, 4, 4, 5, 4, 4, 4, 4,
                                                     5, 5, 5, 5, 5, 4, 4, 4, 5, 5};
constexpr uint32_t kTransportStatisticsSize = 88, kServerScratchPadStatisticsSize = 152;
constexpr uint32_t kExtendedSlots = 256, kExtendedSurplusSlots = 384;

// v has to come from layoutVersion. Indexes here count from 0 but the table's comments from 1:
// c[40] is counter 41 and travels from version 7, c[41] and c[42] from version 12. Counters not
// set here go out as zero.
void writeDedupeStatistics(Bytes& out, const JobStatistics& s, uint8_t v) {
  std::array<uint64_t, 91> c{};
  c[1] = s.ChunksRead;
  c[14] = s.ChunksWritten;
  c[15] = s.NewChunksWritten;
  c[33] = s.RequestManifestDataTransferred;
  c[34] = s.RequestChunkDataTransferred;
  c[35] = s.RequestByteDataTransferred;
  c[37] = s.ResponseManifestDataTransferred;
  c[38] = s.ResponseChunkDataTransferred;
  c[39] = s.ResponseByteDataTransferred;
  c[40] = s.ParentBytesRead;
  c[41] = s.OverlappedBytesRead;
  c[42] = s.VerifyBytesRead;
  WireWriter w(out);
  for (size_t i = 0; i < c.size(); ++i)
    if (v >= kDedupeCounterFrom[i]) w.u64(c[i]);
  if (v >= 5) {
    // The length written covers the two numbers before the slots and the slots, not itself: 8 *
    // 642 = 5136 up to version 11, 8 * 258 = 2064 in version 12.
    const uint32_t slots = kExtendedSlots + (v < 12 ? kExtendedSurplusSlots : 0);
    w.u32(8 * (2 + slots)).u64(1).u64(kExtendedSlots).zeros(8 * size_t(slots));
  }
  w.finish(dedupeStatisticsSize(v));
}

}  // namespace

void writeKeyHashPolicy(Bytes& out, const KeyHashPolicy& k) {
  WireWriter w(out);
  w.expect(0).u32(k.SparseIndexSparseness).expect(4).u32(k.NumberOfKeyHashBytes);
  w.finish(kKeyHashPolicyRecordSize);
}

void writeObjectDataJobTeaming(Bytes& out, const ObjectDataJobTeaming& t) {
  WireWriter w(out);
  w.expect(0).uuid(t.TeamedDataJobUUID).expect(20).u64(t.JobTeamMemberBitMask);
  w.finish(kObjectDataJobTeamingRecordSize);
}

ObjectDataJobTeaming readObjectDataJobTeaming(WireReader& r) {
  ObjectDataJobTeaming t;
  t.TeamedDataJobUUID = r.uuid();
  t.JobTeamMemberBitMask = r.u64();
  return t;
}

uint32_t dedupeStatisticsSize(uint8_t version) {
  const uint8_t v = layoutVersion(version);
  // Version 4 has 20 counters of 8 bytes, 160 in all. Version 12 has all 91, 728 bytes, plus a
  // 4-byte length and 2064 bytes, 2796; with fewer slots it is shorter than version 11 despite
  // more counters.
  return v == 4 ? 160 : v == 5 ? 5476 : v == 6 ? 5548 : v <= 11 ? 5628 : 2796;
}

uint32_t jobStatisticsSize(uint8_t version) {
  const uint8_t v = layoutVersion(version);
  // For version 5: 21 counters make 168, the dedupe part 4 + 5476 and the transport part 4 + 88,
  // together 5740.
  return v == 4 ? 260 : v == 5 ? 5740 : v == 6 ? 5812 : v <= 11 ? 6048 : 3216;
}

void writeJobStatistics(Bytes& out, const JobStatistics& s, uint8_t version) {
  const uint8_t v = layoutVersion(version);
  // The order has to match kJobCounterFrom, which is applied by index. The eighth entry is a ratio
  // times ten: 1000 bytes written and 400 after dedupe give 25. The divisor is at least 1, so a
  // count of zero after dedupe does not divide by zero.
  const std::array<uint64_t, 21> c = {s.RunTimeSeconds,
                                      s.WriteModeTimeInSeconds,
                                      s.ReadModeTimeInSeconds,
                                      s.CloneModeTimeInSeconds,
                                      s.BytesWritten,
                                      s.DedupedBytesWritten,
                                      0,  // MetaBytesWritten
                                      s.BytesWritten ? 10 * s.BytesWritten / std::max<uint64_t>(1, s.DedupedBytesWritten)
                                                     : 0,
                                      s.WriteBytesTransmitted,
                                      0,  // WriteBandwidthSavingRatioTimesTen
                                      s.BytesRead,
                                      0,  // DedupedBytesRead
                                      0,  // DedupeReadRatioTimesTen
                                      s.ReadBytesReceived,
                                      0,  // ReadBandwidthSavingRatioTimesTen
                                      s.BytesCloned,
                                      0, 0, 0, 0, 0};  // throughputs and bandwidths
  const size_t start = out.size();
  WireWriter w(out);
  for (size_t i = 0; i < c.size(); ++i)
    if (v >= kJobCounterFrom[i]) w.u64(c[i]);
  w.u32(dedupeStatisticsSize(v));
  writeDedupeStatistics(out, s, v);
  WireWriter rest(out);
  if (v >= 5) rest.u32(kTransportStatisticsSize).zeros(kTransportStatisticsSize);
  if (v >= 7) rest.u32(kServerScratchPadStatisticsSize).zeros(kServerScratchPadStatisticsSize);
  // Measured from start, because out may already hold the fields of an enclosing record.
  if (out.size() - start != jobStatisticsSize(v)) throw LayoutError("job statistics length");
}

uint32_t clientPipelineStatisticsSize(uint8_t version) {
  static constexpr uint32_t sizes[] = {208, 460, 528, 932, 985, 985, 985, 3794, 5432};
  return sizes[layoutVersion(version) - 4];
}

uint32_t clientCredentialsSize(uint8_t version) {
  const uint8_t v = layoutVersion(version);
  // Each string takes 260 bytes: two in version 4, three with the password from 5, four with the
  // product version from 11.
  return v == 4 ? 520 : v <= 10 ? 780 : 1040;
}

void writeClientCredentials(Bytes& out, const Credentials& c, uint8_t version) {
  const uint8_t v = layoutVersion(version);
  WireWriter w(out);
  w.string(c.Vendor);
  if (v >= 11) w.string(c.ProductVersion);
  w.string(c.Identifier);
  if (v >= 5) w.string(c.Password);
  w.finish(clientCredentialsSize(v));
}

uint32_t objectDataJobSize(uint8_t version) {
  // The total drops from 12019 to 10825 at version 12, as the job statistics shrink by 2832 while
  // the pipeline statistics grow by 1638.
  static constexpr uint32_t sizes[] = {1563, 8084, 8256, 8896, 8949, 8950, 8950, 12019, 10825};
  return sizes[layoutVersion(version) - 4];
}

void writeObjectDataJob(Bytes& out, const ObjectDataJob& j, uint8_t version) {
  const uint8_t v = layoutVersion(version);
  // Checked before the first write, so a mismatch leaves out unchanged.
  if (j.ClientPipelineStatistics.size() != clientPipelineStatisticsSize(v))
    throw LayoutError("client pipeline statistics of another version");
  // Offsets up to the job statistics: version 4, versions 5 to 10, 11 and 12.
  auto at = [&](size_t v4, size_t v5, size_t v11) { return v == 4 ? v4 : v <= 10 ? v5 : v11; };
  WireWriter w(out);
  w.expect(0).u64(j.DataJobId).expect(8).string(j.ObjectKey);
  if (v >= 5) w.expect(268).string(j.JobReference).expect(528).string(j.DebugInfo);
  // The two strings added in version 5 move this from 268 to 788. From version 11 the longer
  // credentials push what follows them 260 bytes further, as from 1572 to 1832.
  w.expect(at(268, 788, 788)).u32(clientCredentialsSize(v));
  writeClientCredentials(out, j.ReceivedFrom, v);
  w.expect(at(792, 1572, 1832)).string(j.ReceivedFromAddress);
  w.expect(at(1052, 1832, 2092)).date(j.Started).expect(at(1063, 1843, 2103)).date(j.Stopped);
  w.expect(at(1074, 1854, 2114)).u8(j.JobStatus).u16(j.JobProtocolStatus).u64(j.DataSize);
  if (v >= 5) w.u64(j.DataStored);
  w.expect(at(1085, 1873, 2133)).u32(jobStatisticsSize(v));
  writeJobStatistics(out, j.Statistics, v);
  w.u32(clientPipelineStatisticsSize(v)).bytes(j.ClientPipelineStatistics);
  w.u8(j.CancellationReason).boolean(j.PayloadChecksumsDisabled);
  if (v >= 5) w.boolean(j.CompressionEnabled);
  if (v >= 6) {
    w.u32(kObjectDataJobTeamingRecordSize);
    writeObjectDataJobTeaming(out, j.Teaming);
  }
  if (v >= 9) w.u8(j.JobTransport);
  w.finish(objectDataJobSize(v));
}

}  // namespace lodestar_test
