// Names of the extended dedupe statistics counters.
#include "mod_lib/ClientDebugDedupeNames.h"

#include <array>
#include <iterator>

namespace {

// Pairs an array position with its label. The list holds only the named positions, so gaps need no
// entry; buildNames spreads it out into a table that can be indexed directly.
struct NamedPosition {
  int32_t index;
  const char* name;
};

// Only these positions carry a counter the dumps can name.
constexpr NamedPosition kNamedPositions[] = {
    {8, "MemberManifestSkiplistRegions"},
    {9, "MemberManifestMaxJournalRegions"},
    {15, "UnmergeGetSectionManifestCount"},
    {16, "UnmergeGetSectionManifestTimeInMicroseconds"},
    {17, "UnmergeGetSectionChunkCount"},
    {18, "UnmergeGetSectionChunksTimeInMicroseconds"},
    {19, "ScratchpadTotalSizeOnDisk"},
    {22, "VerifyHashTimeInMicroseconds"},
    {23, "ReadParentIdleCount"},
    {24, "ReadParentIdleTimeInMicroseconds"},
    {25, "ReadParentSyncReadCount"},
    {26, "ReadParentSyncReadTimeInMicroseconds"},
    {27, "ReadParentReadBytesCount"},
    {28, "ReadParentReadBytesTimeInMicroseconds"},
    {29, "VerifyOpenCount"},
    {30, "VerifyOpenTimeInMicroseconds"},
    {31, "VerifySyncReadCount"},
    {32, "VerifySyncReadTimeInMicroseconds"},
    {33, "VerifyReadBytesCount"},
    {34, "VerifyReadBytesTimeInMicroseconds"},
    {35, "SeekReadOverlappedOpenCount"},
    {36, "SeekReadOverlappedOpenTimeInMicroseconds"},
    {37, "ReadOverlappedOpenCount"},
    {38, "ReadOverlappedOpenTimeInMicroseconds"},
    {39, "ReadOverlappedCloseCount"},
    {40, "ReadOverlappedCloseTimeInMicroseconds"},
    {41, "ReadOverlappedIdleCount"},
    {42, "ReadOverlappedIdleTimeInMicroseconds"},
    {43, "ReadOverlappedSyncReadCount"},
    {44, "ReadOverlappedSyncReadTimeInMicroseconds"},
    {45, "ReadOverlappedReadBytesCount"},
    {46, "ReadOverlappedReadBytesTimeInMicroseconds"},
    {47, "ReadOverlappedBucketSub500Microseconds"},
    {48, "ReadOverlappedBucketSub1000Microseconds"},
    {49, "ReadOverlappedBucketSub2000Microseconds"},
    {50, "ReadOverlappedBucketSub5000Microseconds"},
    {51, "ReadOverlappedBucketSub10000Microseconds"},
    {52, "ReadOverlappedBucketSub20000Microseconds"},
    {53, "ReadOverlappedBucketSub50000Microseconds"},
    {54, "ReadOverlappedBucketSub100000Microseconds"},
    {55, "ReadOverlappedBucketSub200000Microseconds"},
    {56, "ReadOverlappedBucketSub500000Microseconds"},
    {57, "ReadOverlappedBucketSub1000000Microseconds"},
    {58, "ReadOverlappedBucketSub2000000Microseconds"},
    {59, "ReadOverlappedBucketSub5000000Microseconds"},
    {60, "ReadOverlappedBucketSub10000000Microseconds"},
    {61, "ReadOverlappedBucketSup10000000Microseconds"},
    {126, "DedupeItemId"},
    {127, "JobThreadId"},
    {128, "UserBytesWritten"},
    {129, "UserChunksWritten"},
    {130, "UserWriteOperations"},
    {131, "UserNewBytesWritten"},
    {132, "UserNewChunksWritten"},
    {135, "NewChunksAdded"},
    {136, "NewChunksBytes"},
    {137, "NewEntitiesAdded"},
    {138, "NewEntitiesBytes"},
    {141, "MatchCandidates"},
    {142, "MatchCandidatesUsed"},
    {143, "MatchCandidatesCacheHits"},
    {144, "MatchCandidatesReadFromDisk"},
    {145, "MatchCandidateBytesReadFromDisk"},
    {148, "PortionsProcessed"},
    {149, "PortionsContainersRefd"},
    {150, "PortionsContainersRefdWithNewChunks"},
    {151, "ContainersCreated"},
    {152, "ContainersFilled"},
    {153, "ChunksAssignedToSticky"},
    {156, "SuperPortionsWritten"},
    {157, "SuperPortionsContainersRefd-OnWrite"},
    {158, "SuperPortionsContainersRefdWithNewChunks"},
    {159, "SuperPortionsContainersScheduled"},
    {160, "SuperPortionsContainersScheduledWithNewChunks"},
    {161, "SuperPortionsBytesWritten"},
    {162, "ContainerMetaBytesWritten"},
    {163, "ContainerMetaBytesWrittenDelta"},
    {166, "ClonesProcessed"},
    {167, "ClonedChunks"},
    {168, "ClonedChunksBytes"},
    {169, "ClonedPortions"},
    {170, "ClonedPortionsParentSuperPortionsRead"},
    {171, "ClonedPortionsContextSwitchChangedParent"},
    {172, "ClonedPortionsContextSwitchMatchStore"},
    {173, "ClonedPortionsContextSwitchParentSeek"},
    {174, "ClonedPortionsDerivedChunks"},
    {177, "UserBytesRead"},
    {178, "UserChunksRead"},
    {179, "UserReadOperations"},
    {180, "UserNewBytesRead"},
    {181, "UserNewChunksRead"},
    {184, "EntitiesRead"},
    {185, "EntitiesBytesRead"},
    {186, "EntitiesBytesDecompressed"},
    {187, "EntitiesBytesDecompressedUsed"},
    {189, "EntitiesChunksUsed"},
    {190, "SuperPortionsRead"},
    {191, "SuperPortionsBytesRead"},
    {192, "SuperPortionsContainersRefd-OnRead"},
    {193, "ContainerMetaReadsFromDisk"},
    {194, "ContainerMetaBytesReadFromDisk"},
    {195, "ContainerMetaReadCacheHits"},
    {196, "ContainerDataReads"},
    {197, "MetaByPassCacheBudget"},
    {198, "MetaByPassCacheHit"},
    {199, "MetaByPassCacheMiss"},
    {200, "MetaByPassCacheEvict"},
    {201, "MetaByPassCacheInstances"},
};
// Catches an entry lost or added by accident. Positions 8 to 201 span 194 places, so 108 names
// leave 86 blank ones. A deliberate addition has to change this number too.
static_assert(std::size(kNamedPositions) == 108);

// These bounds serve the table size, the lookup's range test and the order check alike, so a name
// beyond either end needs its bound moved as well.
constexpr int32_t kFirstNamed = 8;
constexpr int32_t kLastNamed = 201;

// Builds 202 slots, positions 0 to 201, so an index needs no offset. Slots 0 to 7 exist but stay
// blank.
constexpr std::array<const char*, kLastNamed + 1> buildNames() {
  std::array<const char*, kLastNamed + 1> names{};
  // Value initialisation leaves null pointers, so every slot is set to an empty text before the
  // names go in. Without this pass a gap such as position 10 would return null and break the
  // lookup's promise.
  for (const char*& name : names) name = "";
  // Only listed positions are overwritten: slot 9 gets its name, slots 10 to 14 keep the empty
  // text, and slot 15 gets the next name.
  for (const NamedPosition& position : kNamedPositions) names[static_cast<size_t>(position.index)] = position.name;
  return names;
}

// Evaluated at compile time, so the table is ready before any code runs and is only read
// afterwards. An entry outside the array makes the constant evaluation fail instead of writing
// past its end.
constexpr std::array<const char*, kLastNamed + 1> kNames = buildNames();
// Proves that the list is strictly ascending and that its ends match the two bounds. A repeated
// position would otherwise let the later name silently replace the earlier one in buildNames.
constexpr bool ascendingWithinRange() {
  // Starting one below the first bound, at 7, lets position 8 pass the same strict comparison as
  // the rest.
  int32_t previous = kFirstNamed - 1;
  for (const NamedPosition& position : kNamedPositions) {
    // The comparison includes equality, so a second entry for 9 fails as 9 <= 9, just as an entry
    // out of order does.
    if (position.index <= previous || position.index > kLastNamed) return false;
    previous = position.index;
  }
  // The loop alone would accept a list that starts late or stops early; this ties both ends to 8
  // and 201.
  return kNamedPositions[0].index == kFirstNamed && previous == kLastNamed;
}
static_assert(ascendingWithinRange());

}  // namespace

// A plain table read after a range test: 8 gives the first name, 188 falls in a gap and gives an
// empty text, and 7 or 202 gives an empty text without touching the table. The result points to
// static text, so the caller neither frees it nor has to copy it.
const char* rDbgPrv_ExtendedDedupeStatisticToString(int32_t index) {
  // The test comes before the cast, since a negative index would turn into a huge size_t.
  if (index < kFirstNamed || index > kLastNamed) return "";
  return kNames[static_cast<size_t>(index)];
}
