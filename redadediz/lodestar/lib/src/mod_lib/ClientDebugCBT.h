// The changed block tracking job and format descriptors and their dumps. No
// part of the client runs such a job; the records are kept so that a caller
// that builds one can write it into the session log.
#pragma once

#include <cstdint>

#include "mod_lib/ClientDebugConventions.h"
#include "mod_lib/ClientTypes.h"

inline constexpr uint32_t OSCLTCBT_MAXIMUM_STREAMS = 64;

// An opaque callback slot: the dump prints only where it points.
using OSCLTCBT_Callback = void (*)();

struct FormatDescriptorType {
  uint32_t ObjectCount;
  int32_t BackupFormat;  // rDbgPrv_CBTBackupFormatToString
  uint16_t FixedBlockSize;
  uint64_t VolumeSize;
  uint32_t VolumeBlockSize;
};

struct ResumeOffsetsType {
  uint64_t BytesProcessed[OSCLTCBT_MAXIMUM_STREAMS];
  uint64_t ZeroExtraSpaceBytesProcessed;
};

struct VolumeCallbacksType {
  void* pVolumeOpenContext;
  OSCLTCBT_Callback fVolumeOpenCallback;
  OSCLTCBT_Callback fVolumeReadCallback;
  OSCLTCBT_Callback fVolumeReadAdviseCallback;
  OSCLTCBT_Callback fVolumeWriteCallback;
  OSCLTCBT_Callback fVolumeUnmapCallback;
  OSCLTCBT_Callback fVolumeFlushCallback;
  OSCLTCBT_Callback fVolumeCloseCallback;
  OSCLTCBT_Callback fVolumeGetSectionManifestCallback;
  OSCLTCBT_Callback fVolumeGetSectionChunksCallback;
  OSCLTCBT_Callback fVolumeMatchSectionManifestCallback;
  OSCLTCBT_Callback fVolumeStoreSectionCallback;
  OSCLTCBT_Callback fVolumeBulkReadCallback;
  OSCLTCBT_Callback fVolumeBulkWriteCallback;
  OSCLTCBT_Callback fVolumeBulkUnmapCallback;
};

struct MapCallbacksType {
  void* pMapOpenContext;
  OSCLTCBT_Callback fMapOpenCallback;
  OSCLTCBT_Callback fMapReadCallback;
  OSCLTCBT_Callback fMapCloseCallback;
};

struct CheckpointCallbackType {
  void* pCheckpointCallbackContext;
  OSCLTCBT_Callback fCheckpointCallback;
};

struct JobDescriptorType {
  int32_t JobType;     // 1 backup, 2 restore, 3 verify, 4 random read
  int32_t JobSubType;  // 1 full, 2 optimised, 3 incremental
  uint8_t Resume;
  ResumeOffsetsType ResumeOffsets;
  FormatDescriptorType FormatDescriptor;
  uint64_t CheckpointInterval;
  uint32_t StreamCount;
  uint32_t MapRetrieveThreadCount;
  PathnameType AllocationMapFilePath;
  PathnameType DifferenceMapFilePath;
  uint64_t MaximumMapBlocksAhead;
  VolumeCallbacksType SourceVolumeCallbacks;
  VolumeCallbacksType DestinationVolumeCallbacks;
  MapCallbacksType AllocationMapCallbacks;
  MapCallbacksType DifferenceMapCallbacks;
  CheckpointCallbackType CheckpointCallback;
  int32_t HashType;
  uint32_t MaximumBulkRequests;
};

const char* rDbgPrv_CBTJobTypeToString(int32_t jobType);
const char* rDbgPrv_CBTJobSubTypeToString(int32_t jobSubType);
void rDbgPrv_CBT_LogFormatDescriptorType(RDBGPRV_DUMP_ARGS, const FormatDescriptorType* pFormatDescriptor);
void rDbgPrv_CBT_LogJobDescriptorType(RDBGPRV_DUMP_ARGS, const JobDescriptorType* pCBTDescriptor);
