// The per-member side of the teamed data operations: one argument record per
// member, a body per transport operation run on that member's own thread,
// and the fan-out that starts and joins them. A body writes only its own
// record's status and the outputs the record points to.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "mod_lib/Threads.h"
#include "mod_teaming/ClientTeamingModuleData.h"
#include "mod_teaming/TeamFanOut.h"
#include "mod_transport/DataTransport.h"

namespace teamdata {

using teaming::fanOut;
using teaming::memberBit;
using teaming::WorkArea;
using teaming::workArea;
using teaming::zeroSlots;

// The head every record starts with.
struct MemberHead {
  ClientTeamingDataContextType* context = nullptr;
  uint8_t memberIndex = 0;
  const CredentialsType* credentials = nullptr;  // absent in open and close
  int32_t status = 0;
};

struct OpenMemberRecord : MemberHead {
  AddressPortType address{};
  const CredentialsInternalType* credentialsInternal = nullptr;
  const SessionOptionsType* options = nullptr;
};
struct TeamedModeRecord : MemberHead {
  const KeyType* storeKey = nullptr;
  const TeamingUUIDType* storeUUID = nullptr;
  const KeyType* objectKey = nullptr;
  ObjectStoreType* store = nullptr;
  ObjectType* object = nullptr;
};
struct StartJobRecord : MemberHead {
  const KeyType* storeKey = nullptr;
  const KeyType* objectKey = nullptr;
  const StringType* jobReference = nullptr;
  ObjectDataJobTeamingType* teaming = nullptr;  // in and out
  ServerPropertiesType* properties = nullptr;
  ObjectStoreType* store = nullptr;
  ObjectType* object = nullptr;
  uint64_t* flushFrequency = nullptr;
  KeyHashPolicyType* keyHashPolicy = nullptr;
  uint64_t* jobId = nullptr;
};
struct FinishJobRecord : MemberHead {
  const ClientPipelineStatisticsType* statistics = nullptr;
  ObjectDataJobType* job = nullptr;
};
// Clones and parents: the seek and clone of the clone mode, the seek and
// skip of the read-parent mode, a parent's open (its record out) and close.
struct SeekToCloneRecord : MemberHead {
  uint64_t offset = 0;
  uint8_t truncate = 0;
  uint32_t cachedParentExtents = 0;
};
struct CloneExtentRecord : MemberHead {
  uint32_t parentCount = 0;
  const ObjectKeyExtent* parents = nullptr;
  const ObjectExtent* child = nullptr;
  uint8_t partial = 0, past = 0, notOpen = 0;
  uint64_t bytesCloned = 0;
  ObjectKeyExtent* badParent = nullptr;
};
struct SeekToReadParentRecord : MemberHead {
  uint8_t lowBandwidth = 0;
  uint32_t requested = 0, agreed = 0;
};
struct SkipParentBytesRecord : MemberHead {
  ObjectKeyExtent extent{};
  uint8_t partial = 0;
};
struct ParentRecord : MemberHead {
  const KeyType* key = nullptr;
  ObjectType* object = nullptr;  // the open's answer; unused by the close
};
struct ServerPropertiesRecord : MemberHead {
  const StringType* clientVersion = nullptr;
  ServerPropertiesType* properties = nullptr;
};
// The seeks to write and to read sections (truncate unused by the latter).
struct SeekSectionsRecord : MemberHead {
  uint64_t offset = 0;
  uint8_t truncate = 0, isForRaw = 0;
  uint32_t sectionSize = 0, manifestDataSize = 0, chunkDataSize = 0;
  uint16_t overlapping = 0;
  uint32_t agreedSectionSize = 0, agreedManifestDataSize = 0, agreedChunkDataSize = 0;
  uint16_t agreedOverlapping = 0;
};
using SeekToWriteSectionsRecord = SeekSectionsRecord;
using SeekToReadSectionsRecord = SeekSectionsRecord;
struct FlushRecord : MemberHead {
  uint64_t writeOffset = 0;
  const ClientPipelineStatisticsType* statistics = nullptr;
  uint8_t checkpointOnly = 0, keepOutstandingTransactions = 0;
  uint64_t* dataSize = nullptr;
  uint64_t* dataStored = nullptr;
  JobStatisticsType* jobStatistics = nullptr;
};
// Section writes: the bid, match and store of one section transaction on a
// member, or the skip that tells it another member takes the section.
struct BidSectionRecord : MemberHead {
  ClientChunkingContextType* chunking = nullptr;
  uint8_t sectionId = 0;
  uint64_t offset = 0;
  uint32_t size = 0;
  BufferType buffer{};  // the member's manifest buffer: the bid manifest, then the matched-chunk manifest
  BidSpaceStatisticsType* space = nullptr;
  uint32_t* matchedKeyChunks = nullptr;
  uint64_t populateMicroseconds = 0;
  uint8_t echoedId = 0, version = 0;
};
struct MatchSectionRecord : MemberHead {
  uint8_t sectionId = 0;
  uint64_t offset = 0;
  uint32_t size = 0, chunks = 0;
  const BufferType* manifest = nullptr;  // the section manifest, copied into `buffer` first
  BufferType buffer{};                   // the member's manifest buffer; receives the unmatched-chunk manifest
  uint8_t echoedId = 0, version = 0;
  uint32_t unmatched = 0;
};
struct SkipSectionRecord : MemberHead {
  uint8_t sectionId = 0;
  uint64_t offset = 0;
  uint32_t size = 0;
  uint8_t lastPhase = 0;
  uint8_t echoedId = 0, stored = 0, lastCompleted = 0;
};
// Section reads: a member's manifest of one section, and the chunks asked of it.
struct GetSectionManifestRecord : MemberHead {
  uint8_t sectionId = 0;
  uint64_t offset = 0;
  uint32_t size = 0;
  uint8_t align = 0;
  BufferType buffer{};  // capacity in, manifest bytes out
  uint8_t echoedId = 0, version = 0, partial = 0;
  uint32_t actualSize = 0, chunks = 0;
};
struct GetSectionChunksRecord : MemberHead {
  uint8_t sectionId = 0;
  uint64_t offset = 0;
  uint32_t size = 0, chunks = 0;
  BufferType manifest{};   // the wanted chunks' records
  uint32_t manifestCapacity = 0;
  BufferType chunkData{};  // capacity in, chunk data bytes out
  uint8_t echoedId = 0, version = 0;
  uint32_t returned = 0;
};
struct StoreSectionRecord : MemberHead {
  ClientChunkingContextType* chunking = nullptr;
  uint8_t sectionId = 0;
  uint64_t offset = 0;
  uint32_t size = 0, sectionChunks = 0, sectionUnmatched = 0;
  uint32_t duplicationIndex = 0;  // the winner's row of flags and chunk-data buffer
  uint64_t populateMicroseconds = 0;
  uint8_t echoedId = 0, stored = 0, lastCompleted = 0;
};
struct ScratchPadStatRecord : MemberHead {
  const KeyType* objectKey = nullptr;
  uint16_t partitionCount = 0;
  const uint16_t* partitionIds = nullptr;
  PartitionStatType* stats = nullptr;
  uint16_t* returned = nullptr;
};
// Scratch-pad changes: every member of the session's scratch-pad set gets
// the same records, partitions or cut points.
struct ScratchPadWriteRecord : MemberHead {
  uint32_t recordCount = 0;
  const BufferType* payload = nullptr;
  uint32_t capacity = 0;
};
struct ScratchPadSyncRecord : MemberHead {
  uint16_t partitionCount = 0;
  const uint16_t* partitionIds = nullptr;
};
struct ScratchPadTruncateRecord : MemberHead {
  uint32_t pairCount = 0;
  const PartitionOffsetType* pairs = nullptr;
};
struct SeekToReadBytesRecord : MemberHead {
  uint64_t offset = 0;
  uint32_t requested = 0, agreed = 0;
};
// The stretch a member passes over while another member reads it.
struct SkipBytesRecord : MemberHead {
  uint64_t offset = 0;
  uint32_t size = 0;
  uint8_t partial = 0;
};
struct ExtentRegionsRecord : MemberHead {
  ObjectExtent extent{};
  uint32_t capacity = 0;
  const KeyType* parentKey = nullptr;
  uint8_t blankParent = 0, partialData = 0, partialResults = 0;
  ObjectExtent actual{};
  uint32_t numRegions = 0;
  TeamMemberObjectRegionType* regions = nullptr;
};

void* osCltTeamDataPrv_OpenDataSessionThread(void* argument);
void* osCltTeamDataPrv_CloseDataSessionThread(void* argument);
void* osCltTeamDataPrv_TeamedModeSessionThread(void* argument);
void* osCltTeamDataPrv_StartObjectDataJobThread(void* argument);
void* osCltTeamDataPrv_FinishObjectDataJobThread(void* argument);
void* osCltTeamDataPrv_TeamedGetServerPropertiesThread(void* argument);
void* osCltTeamDataPrv_ObjectSeekToCloneExtentsThread(void* argument);
void* osCltTeamDataPrv_ObjectCloneExtentThread(void* argument);
void* osCltTeamDataPrv_ObjectSeekToReadParentExtentsThread(void* argument);
void* osCltTeamDataPrv_TeamedObjectSkipParentExtentBytesThread(void* argument);
void* osCltTeamDataPrv_ObjectOpenParentThread(void* argument);
void* osCltTeamDataPrv_ObjectCloseParentThread(void* argument);
void* osCltTeamDataPrv_ObjectSeekToWriteSectionsThread(void* argument);
void* osCltTeamDataPrv_ObjectFlushThread(void* argument);
void* osCltTeamDataPrv_TeamedObjectBidSectionThread(void* argument);
void* osCltTeamDataPrv_ObjectMatchSectionThread(void* argument);
void* osCltTeamDataPrv_TeamedObjectSkipSectionThread(void* argument);
void* osCltTeamDataPrv_ObjectStoreSectionThread(void* argument);
void* osCltTeamDataPrv_ScratchPadStatThread(void* argument);
void* osCltTeamDataPrv_ScratchPadWriteThread(void* argument);
void* osCltTeamDataPrv_ScratchPadSyncThread(void* argument);
void* osCltTeamDataPrv_ScratchPadTruncateThread(void* argument);
void* osCltTeamDataPrv_TeamedObjectGetExtentRegionsThread(void* argument);
void* osCltTeamDataPrv_ObjectSeekToReadBytesThread(void* argument);
void* osCltTeamDataPrv_ObjectSeekToReadSectionsThread(void* argument);
void* osCltTeamDataPrv_ObjectGetSectionManifestThread(void* argument);
void* osCltTeamDataPrv_ObjectGetSectionChunksThread(void* argument);
void* osCltTeamDataPrv_TeamedObjectSkipBytesThread(void* argument);

// Bit i for every slot whose transport exists and is ready.
TeamMemberBitMask osCltTeamDataPrv_MakeBitMaskOfConnectedTeamMembers(const ClientTeamingDataContextType* context);
// The slots of members that hold a transport.
TeamMemberBitMask osCltTeamDataPrv_MakeBitMaskOfTransports(const ClientTeamingDataContextType* context);
// Closes the transports of the members in `members` on their own threads;
// OnlineTeamMemberBitMask is recomputed whatever happened.
ErrorNum osCltTeamDataPrv_CloseTransports(LogContextType* log, ClientTeamingDataContextType* context,
                                          TeamMemberBitMask members);
ErrorNum osCltTeamDataPrv_CloseAllTransports(ClientTeamingDataContextType* context);

// One line at `level` per chunk-data record of a store payload (hash,
// big-endian compressed size, algorithm, then the bytes), logged as
// `function`; stops at a record that would run past the payload.
void logChunkDataRecords(LogContextType* log, uint32_t level, const char* function, const BufferType& payload,
                         uint32_t records);

// Records for every member of `members`, their heads filled.
template <typename Record>
std::unique_ptr<Record[]> memberRecords(ClientTeamingDataContextType* context, const CredentialsType* credentials,
                                        TeamMemberBitMask members) {
  std::unique_ptr<Record[]> records(new (std::nothrow) Record[OSCLT_MAXIMUM_TEAM_MEMBERS]());
  if (!records) return records;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    records[i].context = context;
    records[i].memberIndex = static_cast<uint8_t>(i);
    records[i].credentials = credentials;
  }
  return records;
}

}  // namespace teamdata
