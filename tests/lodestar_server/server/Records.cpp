/*
 * Converts the protocol's records between structs and their packed byte layouts, which grow with
 * the protocol version. Functions that take a version first clamp it to a layout from 4 to 12,
 * then include or skip fields by that number. Writers append to the caller's buffer, state offsets
 * as they go and finish on the record's expected size; readers take the fields in the same order
 * and leave those a version lacks at their defaults. A reader's failure stays in the WireReader,
 * so a returned struct means something only while that reader is still ok. A field added to a
 * layout therefore touches the writer, any matching reader, the size function and every later
 * offset, including those of records that embed it.
 */
#include "Records.h"

#include <algorithm>

namespace lodestar_test {

namespace {

// Versions above 12 use the layout of 12; below 4 that of 4.
uint8_t layoutVersion(uint8_t v) { return std::clamp<uint8_t>(v, 4, 12); }

// Pins a field to its version-12 offset when writing the version-12 layout,
// the only one the tables give offsets for; the sizes pin the others.
struct V12 {
  // Holds a reference, so fields written through at() and directly through w share one position.
  // In any layout but 12, at() adds no offset check and just hands back the writer.
  WireWriter& w;
  bool full;
  WireWriter& at(size_t off) { return full ? w.expect(off) : w; }
};

}  // namespace

void writeSecureSession(Bytes& out, const SecureSession& s) {
  // The key fills the 64 bytes from 4 to 68, and the iteration count closes the record at 72.
  WireWriter w(out);
  w.expect(0).u32(s.KeyLength).expect(4).bytes(s.Key).expect(68).u32(s.HashingIterations);
  w.finish(kSecureSessionRecordSize);
}

uint32_t serverCapabilitiesSize(uint8_t version) {
  // One total per layout, from 4 to 12. The clamp keeps the index between 0 and 8: version 3 reads
  // the first entry, version 15 the last.
  static constexpr uint32_t sizes[] = {70, 200, 238, 253, 254, 256, 257, 262, 312};
  return sizes[layoutVersion(version) - 4];
}

// Writes the flags first, then the buffer limits, then the 64-bit limits, leaving out whatever the
// layout does not have. Offsets are spelled out for layout 12 alone; in the others a missing or
// extra field shows only in the total that finish is given. The statement order is the wire order,
// so lines must not be regrouped by version.
void writeServerCapabilities(Bytes& out, const ServerCapabilities& c, uint8_t version) {
  const uint8_t v = layoutVersion(version);
  WireWriter w(out);
  V12 f{w, v == 12};
  auto six = [&] {
    f.at(0)
        .boolean(c.SupportUserDataSizeQuotas)
        .boolean(c.SupportDedupedDataSizeOnDiskQuotas)
        .boolean(c.SupportPerStoreEncryptedStorage)
        .boolean(c.SupportClientPermissions)
        .boolean(c.SupportDedupeStoreSelection)
        .boolean(c.SupportObjectCopy);
  };
  // Shared by all layouts: these eight values take 64 bytes, from 160 to 224 in layout 12, but
  // follow directly after the first six flags in layout 4.
  auto listLimits = [&] {
    f.at(160)
        .u64(c.MaximumObjectStoresPerListIteration)
        .u64(c.MaximumObjectsPerListIteration)
        .u64(c.MaximumObjectsPerObjectStore)
        .u64(c.MaximumJobsPerListIteration)
        .u64(c.MaximumMetadataSizePerObject)
        .u64(c.MaximumMetadataSizePerListIteration)
        .u64(c.MaximumDatabaseSizePerObjectStore)
        .u64(c.MaximumJobRetentionPeriod);
  };
  // Layout 4 is just the six flags and the eight limits, 6 + 64 = 70 bytes. Nothing below applies
  // to it, which is why the code after this return can write some fields without a version test.
  if (v == 4) {
    six();
    listLimits();
    w.finish(serverCapabilitiesSize(v));
    return;
  }
  // The first version carrying each mode flag, plain and teamed groups.
  static constexpr uint8_t plainFrom[11] = {5, 5, 6, 5, 5, 5, 5, 7, 7, 12, 12};
  // Teamed groups start with layout 6, so no entry is lower than that. The index matches the
  // position in DataSessionModes, and both tables must stay as long as that array.
  static constexpr uint8_t teamedFrom[11] = {6, 6, 6, 6, 6, 6, 6, 7, 7, 12, 12};
  // Writes only the modes the layout knows, closing the gaps: a plain group is 6 flags in layout
  // 5, 7 in layout 6, 9 from layout 7 and all 11 in layout 12. That is why the groups lie 11 bytes
  // apart, at 7, 18 and 29, in layout 12 only.
  auto modes = [&](size_t off12, const DataSessionModes& m, const uint8_t* from) {
    f.at(off12);
    for (size_t i = 0; i < m.size(); ++i)
      if (v >= from[i]) w.boolean(m[i]);
  };
  six();
  if (v >= 9) f.at(6).boolean(c.SupportObjectCopyDestinationCredentials);
  modes(7, c.ModesVariableBlock, plainFrom);
  modes(18, c.ModesFixedBlock, plainFrom);
  modes(29, c.ModesNoDedupe, plainFrom);
  // Written for every layout from 5 on, while its neighbours at 41 and 43 join in layout 11. The
  // single flags are split into separate statements to keep that interleaving.
  f.at(40).boolean(c.SupportJobReference);
  if (v >= 11) f.at(41).boolean(c.SupportClientCredentialsProductVersion);
  f.at(42).boolean(c.SupportClientCredentialsPassword);
  if (v >= 11) f.at(43).boolean(c.SupportSecureSessionMode);
  f.at(44)
      .boolean(c.SupportListIncreasingOrder)
      .boolean(c.SupportKeyTaglistExtendedCharSet)
      .boolean(c.SupportNegativeTaglistFilter)
      .boolean(c.SupportModifyServerProperties)
      .boolean(c.SupportClientPermissionsManagement)
      .boolean(c.SupportListCounts);
  // Scratch-pad redundancy travels before open-parent.
  if (v >= 7)
    f.at(50).boolean(c.SupportSecureErase).boolean(c.SupportScratchPad).boolean(c.SupportScratchPadRedundancy);
  if (v >= 8) f.at(53).boolean(c.SupportScratchPadOpenParent);
  if (v >= 9) f.at(54).boolean(c.SupportWIPCopy);
  if (v >= 10) f.at(55).boolean(c.SupportVerifyExtent);
  if (v >= 11)
    f.at(56)
        .boolean(c.SupportObjectStoreServerManagement)
        .boolean(c.SupportFastRandomReadParentExtents)
        .boolean(c.SupportFastCloneExtent);
  // The whole teaming block appears at layout 6: two flags, three mode groups and four more flags,
  // 2 + 21 + 4 = 27 bytes there and 39 in layout 12.
  if (v >= 6) {
    f.at(59).boolean(c.SupportTeaming).boolean(c.SupportTeamingObjectCopy);
    modes(61, c.TeamingModesVariableBlock, teamedFrom);
    modes(72, c.TeamingModesFixedBlock, teamedFrom);
    modes(83, c.TeamingModesNoDedupe, teamedFrom);
    f.at(94)
        .boolean(c.SupportTeamingAddTeamMembers)
        .boolean(c.SupportTeamingRemoveTeamMembers)
        .boolean(c.SupportTeamingDegradedOperation)
        .boolean(c.SupportTeamingRedundancy);
  }
  if (v >= 12)
    f.at(98)
        .u64(c.CapabilitiesExtendedBitMask)
        .expect(106)
        .boolean(c.SupportIsvPerObjectImmutability)
        .boolean(c.SupportComplianceMode);
  // Eight 32-bit limits fill 108 to 140. Layout 12 puts one more in front of the protocol
  // versions, moving them to 144.
  f.at(108)
      .u32(c.MinimumHighBandwidthDataBufferSize)
      .u32(c.MaximumHighBandwidthDataBufferSize)
      .u32(c.MinimumLowBandwidthDataBufferSize)
      .u32(c.MaximumLowBandwidthDataBufferSize)
      .u32(c.MinimumRawReadWriteNominalSectionSize)
      .u32(c.MaximumRawReadWriteNominalSectionSize)
      .u32(c.MinimumRawReadWriteOverlappingSections)
      .u32(c.MaximumRawReadWriteOverlappingSections);
  if (v >= 12) f.at(140).u32(c.MaximumOverlappedReadRequestsInFlight);
  f.at(144).u64(c.MinimumProtocolVersion).u64(c.MaximumProtocolVersion);
  listLimits();
  f.at(224)
      .u64(c.MaximumClientsPermissionsPerListIteration)
      .u64(c.MaximumFixedChunkSize)
      .u64(c.MaximumOpenParentsPerCloneSession)
      .u64(c.MaximumParentObjectExtentsPerCloneRequest);
  if (v >= 6) f.at(256).u64(c.MaximumRegionsPerGetExtentRegionsIteration);
  if (v >= 12)
    f.at(264)
        .u64(c.MaximumVerifyExtentSize)
        .expect(272)
        .u32(c.MinimumHighBandwidthOverlappedReadRequestsInFlightBufferSize)
        .u32(c.MinimumLowBandwidthOverlappedReadRequestsInFlightBufferSize)
        .u32(c.MaximumHighBandwidthOverlappedReadRequestsInFlightBufferSize)
        .u32(c.MaximumLowBandwidthOverlappedReadRequestsInFlightBufferSize);
  // The last three limits end layout 12 at 288 + 24 = 312, the last entry of the size table.
  f.at(288).u64(c.MaximumCommandSessions).u64(c.MaximumOriginCopySessions).u64(c.MaximumDataSessions);
  w.finish(serverCapabilitiesSize(v));
}

// One flag and fourteen windows of 5 bytes make 71; layout 4 has fourteen windows more, 71 + 70 =
// 141.
uint32_t blackoutPolicySize(uint8_t version) { return layoutVersion(version) == 4 ? 141 : 71; }

void writeBlackoutPolicy(Bytes& out, const BlackoutPolicy& p, uint8_t version) {
  WireWriter w(out);
  w.expect(0).boolean(p.BlackoutNowOverrideInPlace);
  // Five bytes a window, seven windows a group: the primary group runs from 1 to 36 and the
  // secondary from 36 to 71.
  auto window = [&](const BlackoutWindow& b) {
    w.boolean(b.Active).u8(b.StartHours).u8(b.StartMinutes).u8(b.FinishHours).u8(b.FinishMinutes);
  };
  w.expect(1);
  for (const auto& b : p.Primary) window(b);
  w.expect(36);
  for (const auto& b : p.Secondary) window(b);
  if (layoutVersion(version) == 4) w.expect(71).zeros(70);  // fourteen unused windows
  w.finish(blackoutPolicySize(version));
}

void writeThrottlePolicy(Bytes& out, const ThrottlePolicy& p) {
  WireWriter w(out);
  w.expect(0).u64(p.GeneralBandwidthThrottleBytesPerSecond);
  // A window takes 13 bytes, the blackout window's five plus a 64-bit rate after the flag. Seven
  // of them are 91 bytes, hence the groups at 8 and 99 and the end at 190. The layout is the same
  // in every version.
  auto window = [&](const ThrottleWindow& t) {
    w.boolean(t.Active)
        .u64(t.BandwidthThrottleBytesPerSecond)
        .u8(t.StartHours)
        .u8(t.StartMinutes)
        .u8(t.FinishHours)
        .u8(t.FinishMinutes);
  };
  w.expect(8);
  for (const auto& t : p.Primary) window(t);
  w.expect(99);
  for (const auto& t : p.Secondary) window(t);
  w.finish(kThrottlePolicyRecordSize);
}

// Times in the windows that are returned are not range-checked here; windowTimesValid does that as
// a separate step, so a caller can tell a bad policy from a malformed record.
BlackoutPolicy readBlackoutPolicy(WireReader& r, uint8_t version) {
  BlackoutPolicy p;
  const size_t start = r.pos();
  p.BlackoutNowOverrideInPlace = r.boolean();
  auto window = [&](BlackoutWindow& b) {
    b.Active = r.boolean();
    b.StartHours = r.u8();
    b.StartMinutes = r.u8();
    b.FinishHours = r.u8();
    b.FinishMinutes = r.u8();
  };
  for (auto& b : p.Primary) window(b);
  for (auto& b : p.Secondary) window(b);
  // Version 4 carries fourteen more windows: their times must be valid too,
  // then they are discarded.
  if (layoutVersion(version) == 4) {
    // A second policy serves as scratch space because it holds exactly the fourteen windows to be
    // consumed. Without reading them the reader would stop 70 bytes short of the next field.
    BlackoutPolicy extra;
    for (auto& b : extra.Primary) window(b);
    for (auto& b : extra.Secondary) window(b);
    // These windows never reach the caller, so their times have to be judged here. The ok() test
    // keeps an earlier failure from being replaced by this one.
    if (r.ok() && !windowTimesValid(extra)) r.fail("blackout window time out of range");
  }
  // Compares the bytes consumed since start, not the absolute position, since the policy may sit
  // inside a larger request.
  if (r.ok() && r.pos() - start != blackoutPolicySize(version)) r.fail("blackout policy length");
  return p;
}

ThrottlePolicy readThrottlePolicy(WireReader& r) {
  ThrottlePolicy p;
  const size_t start = r.pos();
  p.GeneralBandwidthThrottleBytesPerSecond = r.u64();
  auto window = [&](ThrottleWindow& t) {
    t.Active = r.boolean();
    t.BandwidthThrottleBytesPerSecond = r.u64();
    t.StartHours = r.u8();
    t.StartMinutes = r.u8();
    t.FinishHours = r.u8();
    t.FinishMinutes = r.u8();
  };
  for (auto& t : p.Primary) window(t);
  for (auto& t : p.Secondary) window(t);
  if (r.ok() && r.pos() - start != kThrottlePolicyRecordSize) r.fail("throttle policy length");
  return p;
}

namespace {
template <typename W>
bool timesValid(const W& w) {
  // The fields are unsigned, so upper bounds are enough: 23:59 passes, 24:00 does not. Active is
  // not consulted, so an unused window needs valid times too, and a finish earlier than the start
  // is accepted.
  return w.StartHours <= 23 && w.StartMinutes <= 59 && w.FinishHours <= 23 && w.FinishMinutes <= 59;
}
template <typename P>
bool allTimesValid(const P& p) {
  auto ok = [](const auto& w) { return timesValid(w); };
  return std::all_of(p.Primary.begin(), p.Primary.end(), ok) && std::all_of(p.Secondary.begin(), p.Secondary.end(), ok);
}
}  // namespace

bool windowTimesValid(const BlackoutPolicy& p) { return allTimesValid(p); }
bool windowTimesValid(const ThrottlePolicy& p) { return allTimesValid(p); }

uint32_t serverPropertiesSize(uint8_t version) {
  // Totals include the embedded capabilities and both policies, so a change to
  // serverCapabilitiesSize or blackoutPolicySize must be carried into this table. Layout 12 counts
  // 1217 bytes through the blackout policy's size, then 71, 4 + 190, 9 and 2 more, giving 1493.
  static constexpr uint32_t sizes[] = {1030, 1119, 1419, 1434, 1435, 1437, 1438, 1443, 1493};
  return sizes[layoutVersion(version) - 4];
}

uint32_t serverPropertiesObjectLockOffset(uint8_t version) {
  // A string takes 260 bytes, so 520 is two of them and 780 includes the management address of
  // layout 6 on. The counters take 24 bytes in layout 4 and 48 from layout 5, giving 544, 568 and
  // 828.
  const uint8_t v = layoutVersion(version);
  // Strings, then five or six u64 counters ahead of the flag.
  return (v >= 6 ? 780 : 520) + (v >= 5 ? 48 : 24);
}

uint32_t serverPropertiesCapabilitiesSizeOffset(uint8_t version) {
  const uint8_t v = layoutVersion(version);
  // After the object lock flag come three counters (24), two dates of 11 bytes (22), two disk
  // figures (16) and one opaque byte. Layout 6 adds two more opaque bytes and layout 5 the three
  // client flags: layout 12 gives 828 + 64 + 2 + 3 = 897, layout 4 gives 544 + 64 = 608.
  uint32_t off = serverPropertiesObjectLockOffset(v) + 1 + 24 + 22 + 16 + 1;  // through the first opaque byte
  if (v >= 6) off += 2;
  if (v >= 5) off += 3;
  return off;
}

namespace {
WireDate dateOf(const std::tm& tm) {
  // A leap second is written as 59: the wire allows no 60.
  return {uint8_t(std::min(tm.tm_sec, 59)), uint8_t(tm.tm_min),         uint8_t(tm.tm_hour), uint8_t(tm.tm_mday),
          uint8_t(tm.tm_mon + 1),           uint16_t(tm.tm_year + 1900)};
}
}  // namespace

// std::tm counts months from 0 and years from 1900, which dateOf corrects. The reentrant call
// fills a local struct, so threads do not share a static one.
WireDate utcDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return dateOf(tm);
}

// Uses the time zone of the server process, so it differs from utcDate by that zone's offset.
WireDate localDate(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return dateOf(tm);
}

// Writes the properties with the capabilities and both policies nested inside, each behind its
// 32-bit size. The nested writers append to the same buffer and count offsets from their own
// start, while the offsets here go on from the start of this record.
void writeServerProperties(Bytes& out, const ServerProperties& p, uint8_t version, std::time_t now) {
  const uint8_t v = layoutVersion(version);
  WireWriter w(out);
  V12 f{w, v == 12};
  f.at(0).string(p.SoftwareVersion).expect(260).string(p.SerialNumber);
  if (v >= 6) f.at(520).string(p.ManagementAddress);
  // The number sent is the version as it was passed in, while v only picks the layout: version 15
  // is reported as 15 in the layout of 12.
  f.at(780).u64(version).u64(p.FreeCommandSessions);
  if (v >= 5) w.u64(p.FreeOriginCopySessions).u64(p.OriginCopySessionsLimit);
  w.u64(p.FreeDataSessions);
  if (v >= 5) w.u64(p.DataSessionsLimit);
  // Checks the computed offset in every layout, not just 12, which keeps
  // serverPropertiesObjectLockOffset in step with the fields written above.
  w.expect(serverPropertiesObjectLockOffset(v));
  f.at(828)
      .boolean(p.ObjectLockResourcesUnavailable)
      .u64(p.NumObjectStores)
      .u64(p.FreeObjectStores)
      .u64(p.FreeDedupeStores);
  // A date set in the properties wins over the clock; otherwise both dates come from the same now,
  // so they describe one instant.
  f.at(853).date(p.SystemTimeUTC.value_or(utcDate(now)));
  f.at(864).date(p.SystemTimeLocal.value_or(localDate(now)));
  f.at(875).u64(p.DiskCapacity).u64(p.DiskSpaceFree);
  f.at(891).u8(0);
  if (v >= 6) w.u8(0).u8(0);
  if (v >= 5)
    f.at(894)
        .boolean(p.CanClientCreateObjectStores)
        .boolean(p.CanClientSetServerProperties)
        .boolean(p.CanClientManageClientPermissions);
  // By now every optional field ahead of the capabilities has been written, so a mismatch with the
  // offset function points to one of them.
  w.expect(serverPropertiesCapabilitiesSizeOffset(v));
  f.at(897).u32(serverCapabilitiesSize(v));
  writeServerCapabilities(out, p.Capabilities, v);
  f.at(1213).u32(blackoutPolicySize(v));
  writeBlackoutPolicy(out, p.CopyJobBlackoutPolicy, v);
  f.at(1288).u32(kThrottlePolicyRecordSize);
  writeThrottlePolicy(out, p.CopyJobThrottlePolicy);
  f.at(1482).boolean(p.IsCurrentlyInCopyJobBlackout).u64(p.CurrentCopyJobThrottleBytesPerSecond);
  if (v >= 5) f.at(1491).boolean(p.IsClientPermissionsCheckingEnabled).boolean(p.IsServerStorageEncrypted);
  w.finish(serverPropertiesSize(v));
}

// ---- credentials ----

uint32_t credentialsSecureModeSize(uint8_t version) {
  const uint8_t v = layoutVersion(version);
  // Strings of 260 bytes: two in layout 4, three with the password from layout 5. From 11 there
  // are five, plus a 4-byte size: 4 + 5 * 260 = 1304.
  return v <= 4 ? 520 : v <= 10 ? 780 : 1304;
}

Credentials readCredentialsSecureMode(WireReader& r, uint8_t version) {
  const uint8_t v = layoutVersion(version);
  const size_t start = r.pos();
  Credentials c;
  // The size covers four strings, 4 * 260 = 1040: vendor, product version, identifier and
  // password. The hashed password lies behind that inner record and is not counted in it.
  if (v >= 11) r.size(1040, "client credentials");
  c.Vendor = r.string();
  if (v >= 11) c.ProductVersion = r.string();
  c.Identifier = r.string();
  if (v >= 5) c.Password = r.string();
  if (v >= 11) c.PasswordSecureModeHashed = r.string();
  // The length is checked only while the reader is ok, so a short or bad field keeps its own error
  // message.
  if (r.ok() && r.pos() - start != credentialsSecureModeSize(v)) r.fail("credentials record length");
  return c;
}

void writeCredentialsSecureMode(Bytes& out, const Credentials& c, uint8_t version) {
  const uint8_t v = layoutVersion(version);
  WireWriter w(out);
  if (v >= 11) w.u32(1040);
  w.string(c.Vendor);
  if (v >= 11) w.string(c.ProductVersion);
  w.string(c.Identifier);
  if (v >= 5) w.string(c.Password);
  // 1044 is the inner record with its size field, so the hash must be the first thing after it.
  if (v >= 11) w.expect(1044).string(c.PasswordSecureModeHashed);
  w.finish(credentialsSecureModeSize(v));
}

// ---- filters and list handles ----

KeyFilter readKeyFilter(WireReader& r) {
  KeyFilter k;
  k.ExactMatch = r.boolean();
  k.Key = r.string();
  return k;
}

TagListFilter readTagListFilter(WireReader& r) {
  TagListFilter t;
  t.AllMatchOnly = r.boolean();
  t.TagList = r.string(kTagListCapacity);
  return t;
}

DatePeriod readDatePeriod(WireReader& r) {
  DatePeriod d;
  d.Start = r.date();
  d.End = r.date();
  return d;
}

// One flag and two strings, 1 + 520, with the product version as a third string from layout 11.
// The size field in front is not included.
uint32_t clientCredentialsFilterSize(uint8_t version) { return layoutVersion(version) >= 11 ? 781 : 521; }

ClientCredentialsFilter readClientCredentialsFilter(WireReader& r, uint8_t version) {
  ClientCredentialsFilter c;
  c.ExactMatch = r.boolean();
  c.Vendor = r.string();
  if (layoutVersion(version) >= 11) c.ProductVersion = r.string();
  c.Identifier = r.string();
  return c;
}

uint32_t objectListFilterSize(uint8_t version) {
  const uint8_t v = layoutVersion(version);
  // The two date periods end layout 4 at 786 + 2 * 26 = 838. The negative tag filter adds 521
  // bytes from layout 5, giving 1359, and the credentials filter adds 4 + 781 from layout 11,
  // giving 2144.
  return v == 4 ? 838 : v <= 10 ? 1359 : 2144;
}

ObjectListFilter readObjectListFilter(WireReader& r, uint8_t version) {
  const uint8_t v = layoutVersion(version);
  const size_t start = r.pos();
  // Reports only the first fault: once the reader has failed its position means nothing, so the
  // offset is no longer compared. The message names the position reached, not the one expected.
  auto at = [&](size_t off) {
    if (r.ok() && r.pos() - start != off) r.fail("object list filter field at " + std::to_string(r.pos() - start));
  };
  ObjectListFilter f;
  at(0);
  r.size(kKeyFilterRecordSize, "key filter");
  f.Key = readKeyFilter(r);
  at(265);
  r.size(kTagListFilterRecordSize, "tag list filter");
  f.Tags = readTagListFilter(r);
  if (v >= 5) {
    at(786);
    r.size(kTagListFilterRecordSize, "negative tag list filter");
    f.NegativeTags = readTagListFilter(r);
  }
  // The date periods move back by the negative tag filter, 4 + 517 = 521 bytes, where the layout
  // has one.
  at(v == 4 ? 786 : 1307);
  r.size(kDatePeriodRecordSize, "created date period");
  f.Created = readDatePeriod(r);
  r.size(kDatePeriodRecordSize, "modified date period");
  f.Modified = readDatePeriod(r);
  if (v >= 11) {
    at(1359);
    r.size(clientCredentialsFilterSize(v), "client credentials filter");
    f.CreatedBy = readClientCredentialsFilter(r, v);
  }
  at(objectListFilterSize(v));
  return f;
}

// The mirror of readObjectListFilter, with the same offsets. Filters the layout has no room for
// are dropped without notice, so a negative tag filter does not survive a round trip through
// layout 4.
void writeObjectListFilter(Bytes& out, const ObjectListFilter& f, uint8_t version) {
  const uint8_t v = layoutVersion(version);
  WireWriter w(out);
  auto period = [&](const DatePeriod& d) { w.u32(kDatePeriodRecordSize).date(d.Start).date(d.End); };
  w.u32(kKeyFilterRecordSize).boolean(f.Key.ExactMatch).string(f.Key.Key);
  w.expect(265).u32(kTagListFilterRecordSize).boolean(f.Tags.AllMatchOnly).string(f.Tags.TagList, kTagListCapacity);
  if (v >= 5)
    w.expect(786)
        .u32(kTagListFilterRecordSize)
        .boolean(f.NegativeTags.AllMatchOnly)
        .string(f.NegativeTags.TagList, kTagListCapacity);
  period(f.Created);
  period(f.Modified);
  if (v >= 11) {
    w.expect(1359)
        .u32(clientCredentialsFilterSize(v))
        .boolean(f.CreatedBy.ExactMatch)
        .string(f.CreatedBy.Vendor)
        .string(f.CreatedBy.ProductVersion)
        .string(f.CreatedBy.Identifier);
  }
  w.finish(objectListFilterSize(v));
}

uint32_t listHandleSize(uint8_t version) {
  const uint8_t v = layoutVersion(version);
  // Layout 4 holds just the id, layout 5 puts the magic before it, and layout 6 adds the ordering
  // flag and a 20-byte UUID: 8 + 1 + 8 + 20 = 37.
  return v == 4 ? 8 : v == 5 ? 16 : 37;
}

// Below layout 6 OrderedByUUID keeps its default because the wire has no field for it. The flag
// sits between the magic and the id, so the two version tests cannot be merged.
ListHandle readListHandle(WireReader& r, uint8_t version) {
  const uint8_t v = layoutVersion(version);
  ListHandle h;
  if (v >= 5) h.Magic = r.u64();
  if (v >= 6) h.OrderedByUUID = r.boolean();
  h.WaypointID = r.u64();
  if (v >= 6) h.WaypointUUID = r.uuid();
  return h;
}

void writeListHandle(Bytes& out, const ListHandle& h, uint8_t version) {
  const uint8_t v = layoutVersion(version);
  WireWriter w(out);
  if (v >= 5) w.u64(h.Magic);
  if (v >= 6) w.expect(8).boolean(h.OrderedByUUID);
  w.u64(h.WaypointID);
  if (v >= 6) w.expect(17).uuid(h.WaypointUUID);
  w.finish(listHandleSize(v));
}

// ---- objects ----

void writeObjectTeaming(Bytes& out, const ObjectTeaming& t) {
  // Three pairs of a 20-byte UUID and a 64-bit mask, 28 bytes each, then the duplication mask at
  // 84, which ends the record at 92.
  WireWriter w(out);
  w.expect(0).uuid(t.TeamedObjectUUID).expect(20).u64(t.CreationTeamMemberBitMask);
  w.expect(28).uuid(t.MetaLastModifiedUUID).expect(48).u64(t.MetaLastModifiedTeamMemberBitMask);
  w.expect(56).uuid(t.DataLastModifiedUUID).expect(76).u64(t.DataLastModifiedTeamMemberBitMask);
  w.expect(84).u64(t.DataSegmentDuplication);
  w.finish(kObjectTeamingRecordSize);
}

// Does no length check of its own; the fields have fixed widths and the same order as in
// writeObjectTeaming.
ObjectTeaming readObjectTeaming(WireReader& r) {
  ObjectTeaming t;
  t.TeamedObjectUUID = r.uuid();
  t.CreationTeamMemberBitMask = r.u64();
  t.MetaLastModifiedUUID = r.uuid();
  t.MetaLastModifiedTeamMemberBitMask = r.u64();
  t.DataLastModifiedUUID = r.uuid();
  t.DataLastModifiedTeamMemberBitMask = r.u64();
  t.DataSegmentDuplication = r.u64();
  return t;
}

StorageMode readStorageMode(WireReader& r) {
  StorageMode m;
  m.DedupeMode = r.u8();
  m.FixedBlockSizeUsed = r.u32();
  return m;
}

void writeStorageMode(Bytes& out, const StorageMode& m) {
  WireWriter w(out);
  w.u8(m.DedupeMode).u32(m.FixedBlockSizeUsed).finish(kStorageModeRecordSize);
}

uint32_t objectRecordSize(uint8_t version) {
  static constexpr uint32_t sizes[] = {840, 859, 955};
  const uint8_t v = layoutVersion(version);
  // From layout 7 the size no longer changes. Testing that first also keeps the index within the
  // three entries for layouts 4 to 6.
  return v >= 7 ? 979 : sizes[v - 4];
}

// Layout 5 inserts a stored size (8) and a second date (11) ahead of this field, 832 + 19 = 851.
// The offset of the meta bytes follows 4 bytes later.
uint32_t objectMetaSizeOffset(uint8_t version) { return layoutVersion(version) == 4 ? 832 : 851; }

// Only two kinds of shift occur: fields inserted in layout 5, which the v5 choices account for,
// and blocks appended at the end in layouts 6 and 7, which move nothing before them.
void writeObjectRecord(Bytes& out, const ObjectRecord& o, uint8_t version) {
  const uint8_t v = layoutVersion(version);
  const bool v5 = v >= 5;
  WireWriter w(out);
  w.expect(0).u64(o.Id).expect(8).u8(o.ConfigState).expect(9).string(o.Key);
  w.expect(269).u64(o.Version).expect(277).u64(o.DataSize);
  if (v5) w.expect(285).u64(o.DataStored);
  w.expect(v5 ? 293 : 285).date(o.CreationDateUTC);
  if (v5) w.expect(304).date(o.MetaLastModifiedDateUTC);
  w.expect(v5 ? 315 : 296).date(o.DataLastModifiedDateUTC);
  w.expect(v5 ? 326 : 307).u32(kStorageModeRecordSize);
  writeStorageMode(out, o.Mode);
  w.expect(v5 ? 335 : 316).string(o.TagList, kTagListCapacity);
  w.expect(objectMetaSizeOffset(v)).u32(o.MetaSize).expect(v5 ? 855 : 836).u32(o.MetaOffset);
  if (v >= 6) {
    w.expect(859).u32(kObjectTeamingRecordSize);
    // Appends 92 bytes through its own writer, so this record goes on at 859 + 4 + 92 = 955.
    writeObjectTeaming(out, o.Teaming);
  }
  if (v >= 7)
    w.expect(955)
        .u64(o.VariableBlockScratchPadBitMask)
        .expect(963)
        .u64(o.FixedBlockScratchPadBitMask)
        .expect(971)
        .u64(o.ScratchPadSizeOnDisk);
  w.finish(objectRecordSize(v));
}

// ---- teaming policy and object stores ----

void writeTeamingPolicy(Bytes& out, const TeamingPolicy& t) {
  WireWriter w(out);
  // 17217 is the member count byte plus 64 members of 269 bytes, each a 4-byte size and 265 bytes
  // of content. All slots are written, configured or not, because what follows has a fixed offset.
  w.expect(0).boolean(t.IsTeamed).expect(1).u32(17217).expect(5).u8(t.NumTeamMembers);
  for (size_t i = 0; i < t.TeamMembers.size(); ++i) {
    const TeamMember& m = t.TeamMembers[i];
    // Slot 0 starts at 6, slot 1 at 275, and the last of the 64 ends at 6 + 64 * 269 = 17222,
    // where the team capabilities begin.
    w.expect(6 + 269 * i)
        .u32(265)
        .boolean(m.Configured)
        .string(m.ServerAddress)
        .u16(m.ServerCommandPort)
        .u16(m.ServerDataPort);
  }
  w.expect(17222)
      .u32(4)
      .boolean(t.AllowAddTeamMembers)
      .boolean(t.AllowRemoveTeamMembers)
      .boolean(t.AllowDegradedOperation)
      .boolean(t.AllowRedundancy);
  w.expect(17230).u32(56);
  for (uint64_t b : t.BidProperties) w.u64(b);
  w.expect(17290).u32(16).u64(t.RestrictToTeamMemberBitMask).u64(t.SegmentDuplication);
  w.finish(kTeamingPolicyRecordSize);
}

TeamingPolicy readTeamingPolicy(WireReader& r) {
  TeamingPolicy t;
  t.IsTeamed = r.boolean();
  r.size(17217, "team members");
  t.NumTeamMembers = r.u8();
  // Every slot is consumed whatever NumTeamMembers says; that count is kept as sent and not
  // compared with the Configured flags.
  for (auto& m : t.TeamMembers) {
    r.size(265, "team member");
    m.Configured = r.boolean();
    m.ServerAddress = r.string();
    m.ServerCommandPort = r.u16();
    m.ServerDataPort = r.u16();
  }
  r.size(4, "team capabilities");
  t.AllowAddTeamMembers = r.boolean();
  t.AllowRemoveTeamMembers = r.boolean();
  t.AllowDegradedOperation = r.boolean();
  t.AllowRedundancy = r.boolean();
  r.size(56, "bid properties");
  for (auto& b : t.BidProperties) b = r.u64();
  r.size(16, "routing properties");
  t.RestrictToTeamMemberBitMask = r.u64();
  t.SegmentDuplication = r.u64();
  return t;
}

void writeObjectStoreTeaming(Bytes& out, const ObjectStoreTeaming& t) {
  // The index is a single byte, so the fields behind it are unaligned: the mask starts at 21 and
  // the second UUID at 29. The record ends at 49 + 8 = 57.
  WireWriter w(out);
  w.expect(0)
      .uuid(t.TeamedObjectStoreUUID)
      .expect(20)
      .u8(t.TeamMemberIndex)
      .expect(21)
      .u64(t.CreationTeamMemberBitMask);
  w.expect(29).uuid(t.LastModifiedUUID).expect(49).u64(t.LastModifiedTeamMemberBitMask);
  w.finish(kObjectStoreTeamingRecordSize);
}

ObjectStoreTeaming readObjectStoreTeaming(WireReader& r) {
  ObjectStoreTeaming t;
  t.TeamedObjectStoreUUID = r.uuid();
  t.TeamMemberIndex = r.u8();
  t.CreationTeamMemberBitMask = r.u64();
  t.LastModifiedUUID = r.uuid();
  t.LastModifiedTeamMemberBitMask = r.u64();
  return t;
}

void writeStoreProperties(Bytes& out, const StoreProperties& p) {
  // The three flags go in the reverse of their order in memory.
  WireWriter w(out);
  w.expect(0).u64(p.MaximumObjectImmutabilityInSeconds);
  w.expect(8).boolean(p.IsAligned4KBOverrideEnabled).expect(9).boolean(p.IsCloudCloneEnabled);
  w.expect(10).boolean(p.IsCloudWriteEnabled).expect(11).u8(p.ObjectStoreClass);
  w.finish(kStorePropertiesRecordSize);
}

// The layout is the same in all versions: two strings of 260 bytes and three flags, 523 bytes. The
// size that goes in front of it is left to the caller.
void writeClientPermissions(Bytes& out, const ClientPermissions& p) {
  WireWriter w(out);
  w.expect(0).string(p.ClientIdentifier).expect(260).string(p.Description);
  w.expect(520).boolean(p.CanCreateObjectStores).boolean(p.CanSetServerProperties);
  w.expect(522).boolean(p.CanManageClientPermissions);
  w.finish(kClientPermissionsRecordSize);
}

ClientPermissions readClientPermissions(WireReader& r) {
  ClientPermissions p;
  p.ClientIdentifier = r.string();
  p.Description = r.string();
  p.CanCreateObjectStores = r.boolean();
  p.CanSetServerProperties = r.boolean();
  p.CanManageClientPermissions = r.boolean();
  return p;
}

uint32_t objectStoreStatusSize(uint8_t version) {
  const uint8_t v = layoutVersion(version);
  // Eight 64-bit values, an extra flag and three state bytes make 68 in layout 4. Layout 5 has ten
  // values and no extra flag, 83, and layout 7 one value more, 91.
  return v == 4 ? 68 : v <= 6 ? 83 : 91;
}

uint32_t objectStoreRecordSize(uint8_t version) {
  const uint8_t v = layoutVersion(version);
  // The jump at layout 6 is the teaming policy (4 + 17310) and the store teaming (4 + 57): 717 +
  // 17375 = 18092. Layout 7 adds a 2-byte count and an 8-byte status value, layout 11 one byte.
  return v == 4 ? 686 : v == 5 ? 717 : v == 6 ? 18092 : v <= 10 ? 18102 : 18103;
}

// Offsets are fixed only up to the version at 529. Optional fields shift everything after it, so
// the groups that follow rely on their order and on the total at the end.
void writeObjectStoreRecord(Bytes& out, const ObjectStoreRecord& s, uint8_t version) {
  const uint8_t v = layoutVersion(version);
  WireWriter w(out);
  w.expect(0).u64(s.Id).expect(8).u8(s.ConfigState).expect(9).string(s.Key).expect(269).string(s.Description);
  w.expect(529).u64(s.Version);
  if (v >= 7) w.u16(s.SecureEraseOverwriteCount);
  if (v >= 11) w.u8(s.ObjectStoreSecurityMode);
  w.date(s.CreationDateUTC);
  if (v >= 5) w.date(s.LastModifiedDateUTC);
  w.u32(9);
  for (bool c : s.Capabilities) w.boolean(c);
  w.u32(1).u8(s.BandwidthMode);
  w.u32(16).u64(s.UserDataSizeLimit).u64(s.DedupedDataSizeOnDiskLimit);
  w.u32(24).u64(s.DataJobRetentionDays).u64(s.OriginCopyJobRetentionDays).u64(s.DestinationCopyJobRetentionDays);
  if (v >= 5) w.u32(1).boolean(s.IsStoreEncrypted);
  if (v >= 6) {
    w.u32(kTeamingPolicyRecordSize);
    writeTeamingPolicy(out, s.Teaming);
  }
  // Remembers where the status group begins, since that differs by layout. Its end can then be
  // checked on its own, which tells a wrong status field from one elsewhere in the record.
  const size_t status = w.offset();
  w.u32(objectStoreStatusSize(v));
  if (v >= 5) w.u64(s.UserDataSize);
  w.u64(s.UserDataStored).u64(s.DedupedDataSizeOnDisk);
  if (v >= 5) w.u64(s.DedupeMetaSizeOnDisk);
  w.u64(s.DatabaseSizeOnDisk);
  if (v >= 7) w.u64(s.ScratchPadSizeOnDisk);
  w.u64(s.DedupeRatioTimesTen)
      .u64(s.NumObjects)
      .u64(s.NumDataJobs)
      .u64(s.NumOriginCopyJobs)
      .u64(s.NumDestinationCopyJobs);
  // Layout 4 has one more flag before the online state, sent as false; it is part of that layout's
  // 68 bytes.
  if (v == 4) w.boolean(false);
  w.boolean(s.IsOnline).u8(s.HealthStatusLevel).u8(s.HealthStatus);
  // The 4 is the size field itself, which the status size does not count.
  w.expect(status + 4 + objectStoreStatusSize(v));
  // The store's teaming identity comes last, after the status, while the teaming policy is written
  // before it; both exist from layout 6 on.
  if (v >= 6) {
    w.u32(kObjectStoreTeamingRecordSize);
    writeObjectStoreTeaming(out, s.StoreTeaming);
  }
  w.finish(objectStoreRecordSize(v));
}

}  // namespace lodestar_test
