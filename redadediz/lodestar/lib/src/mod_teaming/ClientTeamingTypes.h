// Records of the teaming layer: the command-side and data-side teaming
// contexts, the connection report of a teamed open, the per-row consistency
// reports of teamed listings, the merged region map entry and the small
// records the pipelines hand to the teamed section operations.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "mod_bid/ClientBid.h"
#include "mod_lib/ClientTypes.h"
#include "mod_lib/SessionLog.h"
#include "mod_lib/SessionOptions.h"
#include "mod_lib/TeamMembers.h"
#include "mod_transport/BidSupportRecords.h"
#include "mod_transport/CopyJobRecords.h"
#include "mod_transport/StoreRecords.h"
#include "mod_transport/TeamingRecords.h"

// Owned by the transports, the bid session and the statistics layer; the
// teaming contexts only keep pointers to them.
struct ClientTransportCmdContextType;
struct ClientTransportDataContextType;
struct ClientStatsContext;

// What a teamed open reports per member (zero in a non-teaming session).
struct TeamMemberConnectionStatusType {
  uint64_t TeamMemberBitMask;            // members that hold the store or object
  uint64_t TeamMemberConnectionBitMask;  // members with an open transport
  bool BitMaskInconsistency;             // the two differ
  bool TeamMemberUTCInconsistency;       // the members' clocks spread too wide
  int32_t TransportErrors[OSCLT_MAXIMUM_TEAM_MEMBERS];
};

// One command session's view of the team. No lock: the command session
// serialises its calls.
struct ClientTeamingCmdContextType {
  LogContextType* pParentLogContext;
  LogContextType LogContext;  // module 6, "TMC"
  bool TeamingMode;
  bool FibreConnection;
  KeyType ObjectStoreKey;  // blank in bootstrap mode
  uint8_t InitialTeamMemberIndex;
  AddressPortType ServerAddress;
  bool FailedBootstrap;
  bool DegradedMode;
  TeamMemberBitMask CreationTeamMemberBitMask;
  TeamMemberBitMask OnlineTeamMemberBitMask;
  const SessionOptionsType* pSessionOptions;  // the caller's, not copied
  ClientTransportCmdContextType* Transports[OSCLT_MAXIMUM_TEAM_MEMBERS];
  int32_t* TransportErrors;  // the caller's 64 entries
};

// The merged view of one region of a teamed object.
struct TeamedObjectRegionType {
  uint64_t TeamedObjectOffset;
  uint64_t Size;
  uint64_t ChangeCount;
  uint64_t TeamMemberHasDataBitmask;
  uint64_t TeamMemberHasHoleBitmask;
};

// An open parent object of a clone session (StringSize 0: free entry).
struct OpenParentObjectEntry {
  KeyType ParentObjectKey;
  uint64_t ParentScratchPadTeamMemberBitMask;
};

// Slots of the per-operation call statistics of a data teaming context.
enum ClientTeamingDataApiIndex : uint32_t {
  OSCLT_TMD_API_OPEN_DATA_SESSION = 0,
  OSCLT_TMD_API_CLOSE_DATA_SESSION = 1,
  OSCLT_TMD_API_START_OBJECT_DATA_JOB = 2,
  OSCLT_TMD_API_FINISH_OBJECT_DATA_JOB = 3,
  OSCLT_TMD_API_SEEK_TO_WRITE_BYTES = 4,
  OSCLT_TMD_API_SEEK_TO_READ_BYTES = 5,
  OSCLT_TMD_API_SEEK_TO_WRITE_SECTIONS = 6,
  OSCLT_TMD_API_SEEK_TO_READ_SECTIONS = 7,
  OSCLT_TMD_API_SEEK_TO_CLONE_EXTENTS = 8,
  OSCLT_TMD_API_WRITE_BYTES = 9,
  OSCLT_TMD_API_READ_BYTES = 10,
  OSCLT_TMD_API_MATCH_SECTION = 11,
  OSCLT_TMD_API_STORE_SECTION = 12,
  OSCLT_TMD_API_GET_SECTION_MANIFEST = 13,
  OSCLT_TMD_API_GET_SECTION_CHUNKS = 14,
  OSCLT_TMD_API_CLONE_EXTENT = 15,
  OSCLT_TMD_API_OPEN_PARENT = 16,
  OSCLT_TMD_API_CLOSE_PARENT = 17,
  OSCLT_TMD_API_FLUSH = 18,
  OSCLT_TMD_API_GET_EXTENT_REGIONS = 19,
  OSCLT_TMD_API_SCRATCH_PAD_WRITE = 20,
  OSCLT_TMD_API_SCRATCH_PAD_READ = 21,
  OSCLT_TMD_API_SCRATCH_PAD_STAT = 22,
  OSCLT_TMD_API_SCRATCH_PAD_SYNC = 23,
  OSCLT_TMD_API_SCRATCH_PAD_TRUNCATE = 24,
  OSCLT_TMD_API_SEEK_TO_READ_PARENT_EXTENTS = 25,
  OSCLT_TMD_API_READ_PARENT_EXTENT_BYTES = 26,
  OSCLT_TMD_API_VERIFY_EXTENT = 27,
  OSCLT_TMD_API_SEEK_TO_READ_OVERLAPPED_EXTENTS = 28,
  OSCLT_TMD_API_READ_OVERLAPPED_REQUEST = 29,
  OSCLT_TMD_API_READ_OVERLAPPED_RESPONSE = 30,
  OSCLT_TMD_API_COUNT = 31,
};

inline constexpr uint32_t OSCLT_TMD_MAXIMUM_CACHED_REGIONS = 500;
inline constexpr uint32_t OSCLT_TMD_SECTION_TRANSACTION_SLOTS = 4;
// Average chunk size of variable-block (and non-deduplicating) objects.
inline constexpr uint64_t OSCLT_TMD_VARIABLE_BLOCK_AVERAGE_CHUNK_SIZE = 3850;

// One data session's view of the team. DataContextMutex serialises the
// teaming data operations (see ClientTeamingModuleData.h for which take it).
struct ClientTeamingDataContextType {
  LogContextType* pParentLogContext;
  LogContextType LogContext;  // module 7, "TMD"
  bool IsHashFileOpen;
  int32_t HashFileFD;
  bool TeamingMode;
  uint8_t InitialTeamMemberIndex;
  TeamingPolicyType TeamingPolicy;
  WritePolicyType WritePolicy;
  QuotaPolicyType QuotaPolicy;
  uint64_t DataSegmentDuplication;
  uint64_t AverageChunkSize;
  bool DegradedMode;
  TeamMemberBitMask CreationTeamMemberBitMask;
  TeamMemberBitMask OnlineTeamMemberBitMask;
  bool HaveCachedRegionInfo;
  bool CachedRegionInfoHitEOD;
  KeyType RegionInfoCachedForParent;
  uint32_t NumCachedRegions;
  ObjectExtent ExtentOfCachedRegions;
  TeamedObjectRegionType CachedRegions[OSCLT_TMD_MAXIMUM_CACHED_REGIONS];
  const SessionOptionsType* pSessionOptions;  // the caller's, not copied
  ClientStatsContext* pStatistics;
  ClientBidContextType* pBidContext;
  BufferType ManifestBuffers[OSCLT_MAXIMUM_TEAM_MEMBERS];
  BufferType ChunkDataBuffers[OSCLT_MAXIMUM_TEAM_MEMBERS];
  ClientTransportDataContextType* Transports[OSCLT_MAXIMUM_TEAM_MEMBERS];
  int32_t* TransportErrors;  // the caller's 64 entries
  uint64_t BidWinnerBitmasks[OSCLT_TMD_SECTION_TRANSACTION_SLOTS];
  uint64_t ManifestSkipperBitmasks[OSCLT_TMD_SECTION_TRANSACTION_SLOTS];
  uint32_t MaximumSectionChunks;
  uint32_t MaximumOverlappingSectionTransactions;
  uint8_t* UnmatchedChunkFlagArrays[OSCLT_TMD_SECTION_TRANSACTION_SLOTS];
  KeyHashPolicyType KeyHashPolicy;
  StorageModeType StorageMode;
  pthread_mutex_t DataContextMutex;
  TeamMemberBitMask ScratchPadTeamMemberBitMask;
  uint64_t ApiCallCounts[OSCLT_TMD_API_COUNT];
  uint64_t ApiElapsedMicroseconds[OSCLT_TMD_API_COUNT];
  OpenParentObjectEntry* OpenParents;  // teamed sessions only
  uint32_t NumOpenParents;             // entries behind OpenParents
};

// Per-row consistency reports of teamed listings. TeamMemberRecordIds[m] is
// member m's own record id, all ones for a member outside the row.
struct ObjectStoreTeamingListConsistencyStatusType {
  uint64_t ListTeamMemberBitMask;
  bool ObjectStoreUUIDInconsistency;
  bool CreationBitMaskInconsistency;
  bool LastModifiedUUIDInconsistency;
  bool LastModifiedBitMaskInconsistency;
  bool BitMaskInconsistency;
  uint64_t TeamMemberRecordIds[OSCLT_MAXIMUM_TEAM_MEMBERS];
};

struct ObjectTeamingListConsistencyStatusType {
  uint64_t ListTeamMemberBitMask;
  bool ObjectKeyInconsistency;
  bool ObjectUUIDInconsistency;
  bool CreationBitMaskInconsistency;
  bool MetaLastModifiedUUIDInconsistency;
  bool MetaLastModifiedBitMaskInconsistency;
  bool DataLastModifiedUUIDInconsistency;
  bool DataLastModifiedBitMaskInconsistency;
  bool BitMaskInconsistency;
  uint64_t TeamMemberRecordIds[OSCLT_MAXIMUM_TEAM_MEMBERS];
};

struct ObjectDataJobTeamingListConsistencyStatusType {
  uint64_t ListTeamMemberBitMask;
  bool TeamedDataJobUUIDInconsistency;
  bool JobBitMaskInconsistency;
  bool BitMaskInconsistency;
  uint64_t TeamMemberRecordIds[OSCLT_MAXIMUM_TEAM_MEMBERS];
};

// The stitcher's output: cell [r][m] is the position in member m's page of the
// item of teamed row r, or OSCLT_STITCHEE_NONE.
inline constexpr uint32_t OSCLT_STITCHEE_NONE = 0xFFFFFFFFu;
using TeamingListStitcheesRow = uint32_t[OSCLT_MAXIMUM_TEAM_MEMBERS];

// Dedupe stage statistics of one low-bandwidth write pipeline or section session.
struct LowBWWritePipelineStatisticsType {
  uint64_t TotalChunkingTime;
  uint64_t ChunkingCallCount;
  uint64_t TotalHashingTime;
  uint64_t HashingCallCount;
  uint64_t TotalPopulateManifestBufferTime;
  uint64_t PopulateManifestBufferCallCount;
  uint64_t TotalMarkNewChunksTime;
  uint64_t MarkNewChunksCallCount;
  uint64_t TotalChunkCompressionTime;
  uint64_t CompressionCallCount;
  uint64_t TotalPopulateChunkBufferTime;
  uint64_t PopulateChunkBufferCallCount;
  uint64_t TotalBidSectionManifestTime;
  uint64_t BidSectionManifestCallCount;
  uint64_t TotalMatchSectionManifestTime;
  uint64_t MatchSectionManifestCallCount;
  uint64_t TotalStoreSectionTime;
  uint64_t StoreSectionCallCount;
  uint64_t TotalGetExtentRegionsTime;
  uint64_t TotalGetSectionManifestTime;
  uint64_t GetSectionManifestCallCount;
  uint64_t TotalGetSectionChunksTime;
  uint64_t GetSectionChunksCallCount;
  uint64_t TotalChunkHashThreadTime;
  uint64_t NumberOfTransactionsStarted;
  uint64_t NumberOfTransactionsEnded;
};
static_assert(sizeof(LowBWWritePipelineStatisticsType) == 26 * 8);
