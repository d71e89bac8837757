// Dumps of the changed block tracking job and format descriptors.
#include "mod_lib/ClientDebugCBT.h"

#include <iterator>

#include "mod_lib/ClientDebug.h"

using rdbgprv::trueFalse;

namespace {

// The %p conversion expects a void pointer, and a function pointer does not convert to one
// implicitly. The callback is only printed, never called.
void* where(OSCLTCBT_Callback callback) { return reinterpret_cast<void*>(callback); }

// Prints the open context and then the callbacks of one volume record. The side text is the member
// name shown in each line, so it must match the record passed as v.
void volumeLines(const rdbgprv::Dump& dump, const char* side, const VolumeCallbacksType& v, bool sectionCallbacks) {
  RDBGPRV_LINE(dump, " pCBTDescriptor->%s.pVolumeOpenContext = %p", side, v.pVolumeOpenContext);
  // Each row pairs a printed name with the member it stands for. The compiler does not check that
  // the two agree, so keep them together when editing. The last column marks the rows that depend
  // on sectionCallbacks.
  const struct {
    const char* name;
    OSCLTCBT_Callback callback;
    bool section;
  } callbacks[] = {
      {"fVolumeOpenCallback", v.fVolumeOpenCallback, false},
      {"fVolumeReadCallback", v.fVolumeReadCallback, false},
      {"fVolumeReadAdviseCallback", v.fVolumeReadAdviseCallback, false},
      {"fVolumeWriteCallback", v.fVolumeWriteCallback, false},
      {"fVolumeUnmapCallback", v.fVolumeUnmapCallback, false},
      {"fVolumeFlushCallback", v.fVolumeFlushCallback, false},
      {"fVolumeCloseCallback", v.fVolumeCloseCallback, false},
      {"fVolumeGetSectionManifestCallback", v.fVolumeGetSectionManifestCallback, true},
      {"fVolumeGetSectionChunksCallback", v.fVolumeGetSectionChunksCallback, true},
      {"fVolumeBulkReadCallback", v.fVolumeBulkReadCallback, false},
      {"fVolumeBulkWriteCallback", v.fVolumeBulkWriteCallback, false},
      {"fVolumeBulkUnmapCallback", v.fVolumeBulkUnmapCallback, false},
  };
  // Lines come out in table order. With sectionCallbacks set all 12 rows are printed; without it
  // the two marked rows drop out and 10 remain.
  for (const auto& c : callbacks)
    if (sectionCallbacks || !c.section)
      RDBGPRV_LINE(dump, " pCBTDescriptor->%s.%s = %p", side, c.name, where(c.callback));
}

// As for the volumes, the map text is the member name shown in the lines and must match the record
// passed as m.
void mapLines(const rdbgprv::Dump& dump, const char* map, const MapCallbacksType& m) {
  RDBGPRV_LINE(dump, " pCBTDescriptor->%s.pMapOpenContext = %p", map, m.pMapOpenContext);
  RDBGPRV_LINE(dump, " pCBTDescriptor->%s.fMapOpenCallback = %p", map, where(m.fMapOpenCallback));
  RDBGPRV_LINE(dump, " pCBTDescriptor->%s.fMapReadCallback = %p", map, where(m.fMapReadCallback));
  RDBGPRV_LINE(dump, " pCBTDescriptor->%s.fMapCloseCallback = %p", map, where(m.fMapCloseCallback));
}

}  // namespace

// The cast to unsigned lets one comparison reject both ends: 4 gives "Random Read", 5 is past the
// table, and -1 becomes 4294967295, so both of those give "Unknown". The position in the table is
// the job type, so new texts go at the end.
const char* rDbgPrv_CBTJobTypeToString(int32_t jobType) {
  constexpr const char* kTexts[] = {"None", "Backup", "Restore", "Verify", "Random Read"};
  const auto value = static_cast<uint32_t>(jobType);
  return value < std::size(kTexts) ? kTexts[value] : "Unknown";
}

// Same lookup as for the job type: 2 gives "Optimised", while 4 or a negative value gives
// "Unknown".
const char* rDbgPrv_CBTJobSubTypeToString(int32_t jobSubType) {
  constexpr const char* kTexts[] = {"None", "Full", "Optimised", "Incremental"};
  const auto value = static_cast<uint32_t>(jobSubType);
  return value < std::size(kTexts) ? kTexts[value] : "Unknown";
}

void rDbgPrv_CBT_LogFormatDescriptorType(RDBGPRV_DUMP_ARGS, const FormatDescriptorType* pFormatDescriptor) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pFormatDescriptor, "pFormatDescriptor is passed as NULL in function ", __LINE__)) return;
  // Skips the formatting work when the level is not logged. It follows begin(), so a null record
  // is dealt with first.
  if (!osCltTbl_CheckWillLog(context, level)) return;
  const FormatDescriptorType& f = *pFormatDescriptor;
  RDBGPRV_LINE(dump, "pFormatDescriptor RECORD:");
  RDBGPRV_LINE(dump, " pFormatDescriptor->ObjectCount = %u", f.ObjectCount);
  RDBGPRV_LINE(dump, " pFormatDescriptor->BackupFormat = %d (%s)", f.BackupFormat,
               rDbgPrv_CBTBackupFormatToString(f.BackupFormat));
  RDBGPRV_LINE(dump, " pFormatDescriptor->FixedBlockSize = %hu", f.FixedBlockSize);
  // %lu matches a uint64_t only where unsigned long has 64 bits, as on 64-bit Linux.
  RDBGPRV_LINE(dump, " pFormatDescriptor->VolumeSize = %lu", f.VolumeSize);
  RDBGPRV_LINE(dump, " pFormatDescriptor->VolumeBlockSize = %u", f.VolumeBlockSize);
}

void rDbgPrv_CBT_LogJobDescriptorType(RDBGPRV_DUMP_ARGS, const JobDescriptorType* pCBTDescriptor) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pCBTDescriptor, "pCBTDescriptor is passed as NULL in function ", __LINE__)) return;
  // Besides the single lines, this return saves the walk over the resume offsets and the nested
  // dump.
  if (!osCltTbl_CheckWillLog(context, level)) return;
  const JobDescriptorType& d = *pCBTDescriptor;
  RDBGPRV_LINE(dump, "pCBTDescriptor RECORD:");
  RDBGPRV_LINE(dump, " pCBTDescriptor->JobType = %d (%s)", d.JobType, rDbgPrv_CBTJobTypeToString(d.JobType));
  RDBGPRV_LINE(dump, " pCBTDescriptor->JobSubType = %d (%s)", d.JobSubType,
               rDbgPrv_CBTJobSubTypeToString(d.JobSubType));
  RDBGPRV_LINE(dump, " pCBTDescriptor->Resume = %s", trueFalse(d.Resume));
  // The offsets are printed only for a resumed job. Of the 64 streams only those with progress get
  // a line: with 4096 at index 0 and 8192 at index 3, just [0] and [3] appear.
  if (d.Resume) {
    RDBGPRV_LINE(dump, " pCBTDescriptor.ResumeOffsets.BytesProcessed = (non-zero entries only below)");
    for (uint32_t i = 0; i < OSCLTCBT_MAXIMUM_STREAMS; ++i)
      if (d.ResumeOffsets.BytesProcessed[i] != 0)
        RDBGPRV_LINE(dump, "  [%d] = %lu", static_cast<int>(i), d.ResumeOffsets.BytesProcessed[i]);
    // Printed for a resumed job even when it is zero, unlike the stream entries.
    RDBGPRV_LINE(dump, " pCBTDescriptor.ResumeOffsets.ZeroExtraSpaceBytesProcessed = %lu",
                 d.ResumeOffsets.ZeroExtraSpaceBytesProcessed);
  }
  // The address of a member is never null, so the nested dump gets past its null test. Its lines
  // fall between the resume offsets and the checkpoint interval.
  rDbgPrv_CBT_LogFormatDescriptorType(RDBGPRV_NESTED(dump), &d.FormatDescriptor);
  RDBGPRV_LINE(dump, " pCBTDescriptor->CheckpointInterval = %lu", d.CheckpointInterval);
  RDBGPRV_LINE(dump, " pCBTDescriptor->StreamCount = %u", d.StreamCount);
  RDBGPRV_LINE(dump, " pCBTDescriptor->MapRetrieveThreadCount = %u", d.MapRetrieveThreadCount);
  // %.*s takes a length and a pointer, both supplied by RDBGPRV_FIELD. StringSize is not that
  // length; it is printed separately, so a size that disagrees with the text shows up.
  RDBGPRV_LINE(dump, " pCBTDescriptor->AllocationMapFilePath.String = %.*s, .StringSize = %u",
               RDBGPRV_FIELD(d.AllocationMapFilePath.String), d.AllocationMapFilePath.StringSize);
  RDBGPRV_LINE(dump, " pCBTDescriptor->DifferenceMapFilePath.String = %.*s, .StringSize = %u",
               RDBGPRV_FIELD(d.DifferenceMapFilePath.String), d.DifferenceMapFilePath.StringSize);
  RDBGPRV_LINE(dump, " pCBTDescriptor->MaximumMapBlocksAhead = %lu", d.MaximumMapBlocksAhead);
  // Only the source side asks for the section manifest and section chunk callbacks; the
  // destination passes false and omits them.
  volumeLines(dump, "SourceVolumeCallbacks", d.SourceVolumeCallbacks, true);
  volumeLines(dump, "DestinationVolumeCallbacks", d.DestinationVolumeCallbacks, false);
  mapLines(dump, "AllocationMapCallbacks", d.AllocationMapCallbacks);
  mapLines(dump, "DifferenceMapCallbacks", d.DifferenceMapCallbacks);
  RDBGPRV_LINE(dump, " pCBTDescriptor->CheckpointCallback.pCheckpointCallbackContext = %p",
               d.CheckpointCallback.pCheckpointCallbackContext);
  RDBGPRV_LINE(dump, " pCBTDescriptor->CheckpointCallback.fCheckpointCallback = %p",
               where(d.CheckpointCallback.fCheckpointCallback));
  // Printed as a bare number, without a text beside it as the job types have.
  RDBGPRV_LINE(dump, " pCBTDescriptor->HashType = %d", d.HashType);
  RDBGPRV_LINE(dump, " pCBTDescriptor->MaximumBulkRequests = %u", d.MaximumBulkRequests);
}
