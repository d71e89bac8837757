// Property traces of the RedadEdiz backend: the server's properties and
// capabilities once per process, an object's properties at every open.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <string_view>

#include "archive_io_redadediz_session.h"
#include "mod_transport/ObjectRecords.h"
#include "mod_transport/ObjectStoreRecords.h"
#include "mod_transport/ServerRecords.h"

namespace {

// Turns server, object and store records into readable log entries. Each trace function returns
// early at log level 3 or below; otherwise it builds one string in a temporary Trace, adding a
// line per field through chained calls, and sends it out with a final log() at level 4. The server
// trace writes a second entry for the capabilities. The atomic word here is the one piece of
// shared state: the trace functions themselves neither read nor change it, so a caller that wants
// a trace once per process must win the claim before calling them.
std::atomic<uint32_t> g_properties_traced{0};

// One trace line: a title, then "\n\tName=value" per field.
class Trace {
public:
    // Takes the title by value and moves it in, so a title put together with a log tag is not
    // copied again. It gets no line break of its own, because field() puts the break in front of
    // each entry.
    explicit Trace(std::string title) : text_(std::move(title)) {}

    // Flags, enums, counters and sizes all widen to uint64_t, so a flag prints as 0 or 1. A
    // negative signed value would wrap, -1 showing as 18446744073709551615. The temporary string
    // lives until the return statement is done, by which time field() has copied it.
    Trace &num(std::string_view name, uint64_t v) { return field(name, std::to_string(v)); }
    Trace &mask(std::string_view name, uint64_t v)
    {
        char buf[24];
        // The # flag adds 0x to non-zero values only: 5 prints as 0x5 and 0 as plain 0. The
        // longest result, 0xffffffffffffffff, has 18 characters and a terminator, so it fits the
        // 24 bytes.
        snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
        return field(name, buf);
    }
    template <typename Counted>
    Trace &text(std::string_view name, const Counted &s)
    {
        // StringSize comes from the record and may exceed the array, so it is capped at the
        // array's size: with a 16-byte array and a StringSize of 40, n is 16 and nothing past the
        // array is read. strnlen then stops at the first zero byte within n, so a StringSize of 5
        // over "ab", a zero byte and "cd" prints ab. The array needs no terminator for this to
        // work.
        size_t n = s.StringSize < sizeof s.String ? s.StringSize : sizeof s.String;
        return field(name, std::string(s.String, strnlen(s.String, n)));
    }
    Trace &date(std::string_view name, const DateType &d)
    {
        char buf[32];
        // Zero padding keeps the columns fixed, as in 2024-03-07 09:05:02, which is 19 characters
        // plus a terminator. The parts are printed as they come, without a range check: a date of
        // all zeros shows as 0000-00-00 00:00:00, and oversized numbers are cut at the end of the
        // buffer by snprintf.
        snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", d.Year, d.Month, d.Day, d.Hours, d.Minutes,
                 d.Seconds);
        return field(name, buf);
    }
    Trace &uuid(std::string_view name, const TeamingUUIDType &u)
    {
        char buf[40];
        const uint8_t *b = u.UUID;
        // Prints the 16 bytes in stored order, without swapping any group for byte order, in the
        // usual 4-2-2-2-6 grouping. That makes 32 hex digits and 4 dashes, 36 characters plus a
        // terminator, within the 40 bytes. A byte of 0x0a prints as 0a, so the length does not
        // vary.
        snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                 b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
        return field(name, buf);
    }
    Trace &modes(std::string_view name, const SupportDataSessionModesType &m)
    {
        // The prefix keeps the storage modes apart, since each of them reports the same set of
        // flags. Called with the name SupportObject, the first line would read
        // SupportObject.SupportLowBWWrite=1. Each joined name is a temporary, which is enough
        // because field() copies it before the chain ends.
        const std::string p = std::string(name) + ".";
        return num(p + "SupportLowBWWrite", m.SupportLowBWWrite)
            .num(p + "SupportHighBWWrite", m.SupportHighBWWrite)
            .num(p + "SupportLowBWRead", m.SupportLowBWRead)
            .num(p + "SupportHighBWRead", m.SupportHighBWRead)
            .num(p + "SupportRawWrite", m.SupportRawWrite)
            .num(p + "SupportRawRead", m.SupportRawRead)
            .num(p + "SupportCloneExtent", m.SupportCloneExtent)
            .num(p + "SupportLowBWReadParentExtent", m.SupportLowBWReadParentExtent)
            .num(p + "SupportHighBWReadParentExtent", m.SupportHighBWReadParentExtent)
            .num(p + "SupportLowBWReadOverlappedExtent", m.SupportLowBWReadOverlappedExtent)
            .num(p + "SupportHighBWReadOverlappedExtent", m.SupportHighBWReadOverlappedExtent);
    }
    // The text goes through "%s" and not as the format itself, because descriptions, keys and tags
    // may contain percent signs. Level 4 matches the guards in the trace functions, which return
    // at 3 or below. One call writes the whole text, so its lines stay together as a single
    // message.
    void log() const { vrx_log(4, "%s", text_.c_str()); }

private:
    Trace &field(std::string_view name, std::string_view value)
    {
        // The break comes before the name, so the text ends without a newline. A title T followed
        // by Id=7 and Version=2 gives three lines, the last two indented by a tab. Both views are
        // copied here and may refer to temporaries of the caller. Returning *this is what lets the
        // calls chain on an unnamed Trace, which lives until the end of the full statement; the
        // reference must not be kept beyond that.
        text_.append("\n\t").append(name).append("=").append(value);
        return *this;
    }
    std::string text_;
};

// Has no level check of its own and relies on trace_server_properties having returned early at low
// levels. A new caller needs the same guard, or the long text is built for nothing.
void trace_capabilities(const ServerCapabilitiesType &c)
{
    // Labels are written by hand beside the members they show, so a renamed or added capability
    // needs both halves of its line changed. Session modes go through modes(), which expands one
    // member into eleven lines, and the extended mask is shown in hex, where single bits are
    // easier to read.
    Trace("io: RedadEdiz server capabilities:")
        .num("SupportUserDataSizeQuotas", c.SupportUserDataSizeQuotas)
        .num("SupportDedupedDataSizeOnDiskQuotas", c.SupportDedupedDataSizeOnDiskQuotas)
        .num("SupportPerStoreEncryptedStorage", c.SupportPerStoreEncryptedStorage)
        .num("SupportClientPermissions", c.SupportClientPermissions)
        .num("SupportDedupeStoreSelection", c.SupportDedupeStoreSelection)
        .num("SupportObjectCopy", c.SupportObjectCopy)
        .num("SupportObjectCopyDestinationCredentials", c.SupportObjectCopyDestinationCredentials)
        .modes("SupportDataSessionModesForStorageModeVariableBlock",
               c.SupportDataSessionModesForStorageModeVariableBlock)
        .modes("SupportDataSessionModesForStorageModeFixedBlock", c.SupportDataSessionModesForStorageModeFixedBlock)
        .modes("SupportDataSessionModesForStorageModeNoDedupe", c.SupportDataSessionModesForStorageModeNoDedupe)
        .num("SupportJobReference", c.SupportJobReference)
        .num("SupportClientCredentialsProductVersion", c.SupportClientCredentialsProductVersion)
        .num("SupportClientCredentialsPassword", c.SupportClientCredentialsPassword)
        .num("SupportSecureSessionMode", c.SupportSecureSessionMode)
        .num("SupportListIncreasingOrder", c.SupportListIncreasingOrder)
        .num("SupportKeyTaglistExtendedCharSet", c.SupportKeyTaglistExtendedCharSet)
        .num("SupportNegativeTaglistFilter", c.SupportNegativeTaglistFilter)
        .num("SupportModifyServerProperties", c.SupportModifyServerProperties)
        .num("SupportClientPermissionsManagement", c.SupportClientPermissionsManagement)
        .num("SupportListCounts", c.SupportListCounts)
        .num("SupportSecureErase", c.SupportSecureErase)
        .num("SupportScratchPad", c.SupportScratchPad)
        .num("SupportScratchPadOpenParent", c.SupportScratchPadOpenParent)
        .num("SupportScratchPadRedundancy", c.SupportScratchPadRedundancy)
        .num("SupportWIPCopy", c.SupportWIPCopy)
        .num("SupportVerifyExtent", c.SupportVerifyExtent)
        .num("SupportObjectStoreServerManagement", c.SupportObjectStoreServerManagement)
        .num("SupportFastRandomReadParentExtents", c.SupportFastRandomReadParentExtents)
        .num("SupportFastCloneExtent", c.SupportFastCloneExtent)
        .num("SupportTeaming", c.SupportTeaming)
        .num("SupportTeamingObjectCopy", c.SupportTeamingObjectCopy)
        .modes("SupportTeamingDataSessionModesForStorageModeVariableBlock",
               c.SupportTeamingDataSessionModesForStorageModeVariableBlock)
        .modes("SupportTeamingDataSessionModesForStorageModeFixedBlock",
               c.SupportTeamingDataSessionModesForStorageModeFixedBlock)
        .modes("SupportTeamingDataSessionModesForStorageModeNoDedupe",
               c.SupportTeamingDataSessionModesForStorageModeNoDedupe)
        .num("SupportTeamingAddTeamMembers", c.SupportTeamingAddTeamMembers)
        .num("SupportTeamingRemoveTeamMembers", c.SupportTeamingRemoveTeamMembers)
        .num("SupportTeamingDegradedOperation", c.SupportTeamingDegradedOperation)
        .num("SupportTeamingRedundancy", c.SupportTeamingRedundancy)
        .mask("CapabilitiesExtendedBitMask", c.CapabilitiesExtendedBitMask)
        .num("MinimumHighBandwidthDataBufferSize", c.MinimumHighBandwidthDataBufferSize)
        .num("MaximumHighBandwidthDataBufferSize", c.MaximumHighBandwidthDataBufferSize)
        .num("MinimumLowBandwidthDataBufferSize", c.MinimumLowBandwidthDataBufferSize)
        .num("MaximumLowBandwidthDataBufferSize", c.MaximumLowBandwidthDataBufferSize)
        .num("MinimumRawReadWriteNominalSectionSize", c.MinimumRawReadWriteNominalSectionSize)
        .num("MaximumRawReadWriteNominalSectionSize", c.MaximumRawReadWriteNominalSectionSize)
        .num("MinimumRawReadWriteOverlappingSections", c.MinimumRawReadWriteOverlappingSections)
        .num("MaximumRawReadWriteOverlappingSections", c.MaximumRawReadWriteOverlappingSections)
        .num("MaximumOverlappedReadRequestsInFlight", c.MaximumOverlappedReadRequestsInFlight)
        .num("MinimumProtocolVersion", c.MinimumProtocolVersion)
        .num("MaximumProtocolVersion", c.MaximumProtocolVersion)
        .num("SupportIsvPerObjectImmutability", c.SupportIsvPerObjectImmutability)
        .num("SupportComplianceMode", c.SupportComplianceMode)
        .num("MaximumObjectStoresPerListIteration", c.MaximumObjectStoresPerListIteration)
        .num("MaximumObjectsPerListIteration", c.MaximumObjectsPerListIteration)
        .num("MaximumObjectsPerObjectStore", c.MaximumObjectsPerObjectStore)
        .num("MaximumJobsPerListIteration", c.MaximumJobsPerListIteration)
        .num("MaximumMetadataSizePerObject", c.MaximumMetadataSizePerObject)
        .num("MaximumMetadataSizePerListIteration", c.MaximumMetadataSizePerListIteration)
        .num("MaximumDatabaseSizePerObjectStore", c.MaximumDatabaseSizePerObjectStore)
        .num("MaximumJobRetentionPeriod", c.MaximumJobRetentionPeriod)
        .num("MaximumClientsPermissionsPerListIteration", c.MaximumClientsPermissionsPerListIteration)
        .num("MaximumFixedChunkSize", c.MaximumFixedChunkSize)
        .num("MaximumOpenParentsPerCloneSession", c.MaximumOpenParentsPerCloneSession)
        .num("MaximumParentObjectExtentsPerCloneRequest", c.MaximumParentObjectExtentsPerCloneRequest)
        .num("MaximumRegionsPerGetExtentRegionsIteration", c.MaximumRegionsPerGetExtentRegionsIteration)
        .num("MaximumVerifyExtentSize", c.MaximumVerifyExtentSize)
        .num("MinimumHighBandwidthOverlappedReadRequestsInFlightBufferSize",
             c.MinimumHighBandwidthOverlappedReadRequestsInFlightBufferSize)
        .num("MinimumLowBandwidthOverlappedReadRequestsInFlightBufferSize",
             c.MinimumLowBandwidthOverlappedReadRequestsInFlightBufferSize)
        .num("MaximumHighBandwidthOverlappedReadRequestsInFlightBufferSize",
             c.MaximumHighBandwidthOverlappedReadRequestsInFlightBufferSize)
        .num("MaximumLowBandwidthOverlappedReadRequestsInFlightBufferSize",
             c.MaximumLowBandwidthOverlappedReadRequestsInFlightBufferSize)
        .num("MaximumCommandSessions", c.MaximumCommandSessions)
        .num("MaximumOriginCopySessions", c.MaximumOriginCopySessions)
        .num("MaximumDataSessions", c.MaximumDataSessions)
        .log();
}

}  // namespace

uint32_t properties_traced()
{
    // The answer is only a snapshot: another thread may claim right after it. It serves to skip
    // needless work, while properties_trace_claim makes the decision.
    return g_properties_traced.load();
}

bool properties_trace_claim(uint32_t from, uint32_t to)
{
    // Compares and sets in one step, so two threads that both call it with 0 and 1 on a word of 0
    // get true once and false once, and the word ends at 1. The strong form is needed because
    // there is no retry loop: the weak one may fail even when the value matches, and the trace
    // could then be lost. On failure the exchange writes the current value into from, which is a
    // by-value copy, so the caller does not see it.
    return g_properties_traced.compare_exchange_strong(from, to);
}

void trace_server_properties(const ServerPropertiesType *p)
{
    // Returns before any formatting, since at level 3 or below the text would be built and then
    // not shown.
    if (__vrx_log_level <= 3)
        return;
    Trace("io: RedadEdiz server properties:")
        .text("SoftwareVersion", p->SoftwareVersion)
        .text("SerialNumber", p->SerialNumber)
        .text("ManagementAddress", p->ManagementAddress)
        .num("NegotiatedProtocolVersion", p->NegotiatedProtocolVersion)
        .num("FreeCommandSessions", p->FreeCommandSessions)
        .num("FreeOriginCopySessions", p->FreeOriginCopySessions)
        .num("OriginCopySessionsLimit", p->OriginCopySessionsLimit)
        .num("FreeDataSessions", p->FreeDataSessions)
        .num("DataSessionsLimit", p->DataSessionsLimit)
        .num("ObjectLockResourcesUnavailable", p->ObjectLockResourcesUnavailable)
        .num("NumObjectStores", p->NumObjectStores)
        .num("FreeObjectStores", p->FreeObjectStores)
        .num("FreeDedupeStores", p->FreeDedupeStores)
        .date("SystemTimeUTC", p->SystemTimeUTC)
        .date("SystemTimeLocal", p->SystemTimeLocal)
        .num("DiskCapacity", p->DiskCapacity)
        .num("DiskSpaceFree", p->DiskSpaceFree)
        .num("CanClientCreateObjectStores", p->CanClientCreateObjectStores)
        .num("CanClientSetServerProperties", p->CanClientSetServerProperties)
        .num("CanClientManageClientPermissions", p->CanClientManageClientPermissions)
        .num("IsCurrentlyInCopyJobBlackout", p->IsCurrentlyInCopyJobBlackout)
        .num("CurrentCopyJobThrottleBytesPerSecond", p->CurrentCopyJobThrottleBytesPerSecond)
        .num("IsClientPermissionsCheckingEnabled", p->IsClientPermissionsCheckingEnabled)
        .num("IsServerStorageEncrypted", p->IsServerStorageEncrypted)
        .log();
    // Sent as a second message after the properties, with a title of its own. Both read the same
    // record, which must stay valid until this call returns.
    trace_capabilities(p->ServerCapabilities);
}

// Does not consult the trace word, so it writes an entry on each call when the level allows it.
// The tag becomes a std::string and so must not be null, and o is read without a check once the
// level test has passed.
void trace_object_properties(const char *tag, const ObjectType *o)
{
    if (__vrx_log_level <= 3)
        return;
    const ObjectTeamingType &t = o->ObjectTeaming;
    // The tag leads the title, so that entries for different objects can be told apart in the log.
    // Of the metadata only the byte count is printed, as MetaSize, not the content. The tag list
    // is printed as text, so a lock date set by make_immutable_job shows up here as Immutable
    // followed by seconds since the epoch.
    Trace(std::string(tag) + ": RedadEdiz object properties:")
        .num("Id", o->Id)
        .num("ConfigState", o->ConfigState)
        .text("Key", o->Key)
        .num("Version", o->Version)
        .num("DataSize", o->DataSize)
        .num("DataStored", o->DataStored)
        .date("CreationDateUTC", o->CreationDateUTC)
        .date("MetaLastModifiedDateUTC", o->MetaLastModifiedDateUTC)
        .date("DataLastModifiedDateUTC", o->DataLastModifiedDateUTC)
        .num("DedupeMode", o->StorageMode.DedupeMode)
        .num("FixedBlockSizeUsed", o->StorageMode.FixedBlockSizeUsed)
        .text("TagList", o->TagList)
        .num("MetaSize", o->Meta.BufferSize)
        .uuid("TeamedObjectUUID", t.TeamedObjectUUID)
        .mask("CreationTeamMemberBitMask", t.CreationTeamMemberBitMask)
        .uuid("MetaLastModifiedUUID", t.MetaLastModifiedUUID)
        .mask("MetaLastModifiedTeamMemberBitMask", t.MetaLastModifiedTeamMemberBitMask)
        .uuid("DataLastModifiedUUID", t.DataLastModifiedUUID)
        .mask("DataLastModifiedTeamMemberBitMask", t.DataLastModifiedTeamMemberBitMask)
        .num("DataSegmentDuplication", t.DataSegmentDuplication)
        .mask("VariableBlockScratchPadBitMask", o->VariableBlockScratchPadBitMask)
        .mask("FixedBlockScratchPadBitMask", o->FixedBlockScratchPadBitMask)
        .num("ScratchPadSizeOnDisk", o->ScratchPadSizeOnDisk)
        .log();
}

void trace_store_properties(const ObjectStoreType *s)
{
    // The once-per-process rule is not kept here: the caller has to move the trace word from 1 to
    // 2 with properties_trace_claim, or the same store is traced again.
    if (__vrx_log_level <= 3)
        return;
    // These references only shorten the chain below. They point into the caller's record and copy
    // nothing, so the record must not change while the text is being built.
    const ObjectStoreCapabilitiesType &c = s->ObjectStoreCapabilities;
    const TeamingPolicyType &t = s->TeamingPolicy;
    const ObjectStoreStatusType &st = s->ObjectStoreStatus;
    // Takes in the nested policy, teaming and status records and flattens them into one list,
    // mostly under the bare member name. A name that occurs in more than one nested record
    // therefore needs care when lines are added, as nothing in the output shows which record it
    // came from. DedupeRatioTimesTen is printed as stored, without dividing.
    Trace("io: RedadEdiz store properties:")
        .num("Id", s->Id)
        .num("ConfigState", s->ConfigState)
        .text("Key", s->Key)
        .text("Description", s->Description)
        .num("Version", s->Version)
        .num("SecureEraseOverwriteCount", s->SecureEraseOverwriteCount)
        .num("ObjectStoreSecurityMode", s->ObjectStoreSecurityMode)
        .date("CreationDateUTC", s->CreationDateUTC)
        .date("LastModifiedDateUTC", s->LastModifiedDateUTC)
        .num("SupportStorageModeVariableBlockDedupe", c.SupportStorageModeVariableBlockDedupe)
        .num("SupportStorageModeFixedBlockDedupe", c.SupportStorageModeFixedBlockDedupe)
        .num("SupportStorageModeNoDedupe", c.SupportStorageModeNoDedupe)
        .num("SupportWriteSparse", c.SupportWriteSparse)
        .num("SupportWriteInPlace", c.SupportWriteInPlace)
        .num("SupportRawReadWrite", c.SupportRawReadWrite)
        .num("SupportMultipleObjectOpeners", c.SupportMultipleObjectOpeners)
        .num("SupportMultipleObjectWriters", c.SupportMultipleObjectWriters)
        .num("SupportCloneExtent", c.SupportCloneExtent)
        .num("BandwidthMode", s->WritePolicy.BandwidthMode)
        .num("UserDataSizeLimit", s->QuotaPolicy.UserDataSizeLimit)
        .num("DedupedDataSizeOnDiskLimit", s->QuotaPolicy.DedupedDataSizeOnDiskLimit)
        .num("DataJobRetentionDays", s->JobRetentionPolicy.DataJobRetentionDays)
        .num("OriginCopyJobRetentionDays", s->JobRetentionPolicy.OriginCopyJobRetentionDays)
        .num("DestinationCopyJobRetentionDays", s->JobRetentionPolicy.DestinationCopyJobRetentionDays)
        .num("IsStoreEncrypted", s->StorageEncryptionPolicy.IsStoreEncrypted)
        .num("IsTeamed", t.IsTeamed)
        .num("NumTeamMembers", t.TeamMembers.NumTeamMembers)
        .num("AllowAddTeamMembers", t.TeamCapabilities.AllowAddTeamMembers)
        .num("AllowRemoveTeamMembers", t.TeamCapabilities.AllowRemoveTeamMembers)
        .num("AllowDegradedOperation", t.TeamCapabilities.AllowDegradedOperation)
        .num("AllowRedundancy", t.TeamCapabilities.AllowRedundancy)
        .num("BidFrequency", t.BidProperties.BidFrequency)
        .num("BidWinnerThreshold", t.BidProperties.BidWinnerThreshold)
        .num("ReroutingThreshold", t.BidProperties.ReroutingThreshold)
        .num("StickyLength", t.BidProperties.StickyLength)
        .num("SpaceMeasure", t.BidProperties.SpaceMeasure)
        .num("SpaceSpreadThreshold", t.BidProperties.SpaceSpreadThreshold)
        .num("MatureDedupeRatioSpaceAdjustment", t.BidProperties.MatureDedupeRatioSpaceAdjustment)
        .mask("RestrictToTeamMemberBitMask", t.RoutingProperties.RestrictToTeamMemberBitMask)
        .num("SegmentDuplication", t.RoutingProperties.SegmentDuplication)
        .num("UserDataSize", st.UserDataSize)
        .num("UserDataStored", st.UserDataStored)
        .num("DedupedDataSizeOnDisk", st.DedupedDataSizeOnDisk)
        .num("DedupeMetaSizeOnDisk", st.DedupeMetaSizeOnDisk)
        .num("DatabaseSizeOnDisk", st.DatabaseSizeOnDisk)
        .num("ScratchPadSizeOnDisk", st.ScratchPadSizeOnDisk)
        .num("DedupeRatioTimesTen", st.DedupeRatioTimesTen)
        .num("NumObjects", st.NumObjects)
        .num("NumDataJobs", st.NumDataJobs)
        .num("NumOriginCopyJobs", st.NumOriginCopyJobs)
        .num("NumDestinationCopyJobs", st.NumDestinationCopyJobs)
        .num("IsOnline", st.IsOnline)
        .num("HealthStatusLevel", st.HealthStatusLevel)
        .num("HealthStatus", st.HealthStatus)
        .uuid("TeamedObjectStoreUUID", s->ObjectStoreTeaming.TeamedObjectStoreUUID)
        .num("TeamMemberIndex", s->ObjectStoreTeaming.TeamMemberIndex)
        .mask("CreationTeamMemberBitMask", s->ObjectStoreTeaming.CreationTeamMemberBitMask)
        .uuid("LastModifiedUUID", s->ObjectStoreTeaming.LastModifiedUUID)
        .mask("LastModifiedTeamMemberBitMask", s->ObjectStoreTeaming.LastModifiedTeamMemberBitMask)
        .log();
}
