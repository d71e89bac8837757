/*
 * Builds the record of what this client supports and intersects it with a server's record, after
 * which a store and a write policy can only take data-session modes away. The fields common to
 * both capability records are listed once in macros, and the combining code is expanded from those
 * lists. Beside this, a process-wide pair of function pointers serves allocations above a size
 * threshold. Blocks do not remember which allocator made them, so that pair has to be installed
 * before the first large block, and each block must be released with its original size. The
 * remaining calls work only on the flag or bit mask they are given.
 */
#include "mod_lib/ClientPropertiesCalls.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "mod_transport/ServerRecords.h"
#include "mod_transport/StoreRecords.h"

namespace {

// Gives std::free the two-argument shape of a release function; malloc's blocks need no size to be
// freed.
void releaseWithFree(void* pointer, size_t /*size*/) { std::free(pointer); }

// Set before any session exists, so not locked.
osCltLargeAllocateFunction gAllocate = std::malloc;
// The two pointers form a pair: whatever gAllocate returns must be acceptable to gRelease, so
// neither default can change alone.
osCltLargeReleaseFunction gRelease = releaseWithFree;

// Every mode except the three low-bandwidth reads.
constexpr SupportDataSessionModesType kVariableBlockModes{
    .SupportLowBWWrite = true,
    .SupportHighBWWrite = true,
    .SupportHighBWRead = true,
    .SupportRawWrite = true,
    .SupportRawRead = true,
    .SupportCloneExtent = true,
    .SupportHighBWReadParentExtent = true,
    .SupportHighBWReadOverlappedExtent = true,
};

// Works on its own copy, so the constant passed in keeps its high-bandwidth write flag.
SupportDataSessionModesType withoutHighBandwidthWrite(SupportDataSessionModesType modes) {
  modes.SupportHighBWWrite = false;
  return modes;
}

// Compared with kVariableBlockModes this set also lacks high-bandwidth writes and high-bandwidth
// reads of overlapped extents. Flags not named here are false, and the named ones must follow the
// declaration order of the struct.
constexpr SupportDataSessionModesType kTeamedModes{
    .SupportLowBWWrite = true,
    .SupportHighBWRead = true,
    .SupportRawWrite = true,
    .SupportRawRead = true,
    .SupportCloneExtent = true,
    .SupportHighBWReadParentExtent = true,
};

}  // namespace

ErrorNum osClt_GetClientProperties(ClientPropertiesType* properties) {
  if (!properties) return OSCLT_CLTERR_NULL_PARAMETER;
  // Everything not assigned below stays false or zero through this step. That covers both NoDedupe
  // mode sets, SupportDedupeStoreSelection and SupportScratchPadRedundancy.
  std::memset(properties, 0, sizeof *properties);
  // sizeof counts the terminating zero, so one is taken off: the array has 40 bytes and StringSize
  // becomes 39. Bytes behind the copied text stay zero from the memset.
  properties->ClientVersionString.StringSize = sizeof OSCLT_CLIENT_VERSION_STRING - 1;
  std::memcpy(properties->ClientVersionString.String, OSCLT_CLIENT_VERSION_STRING,
              sizeof OSCLT_CLIENT_VERSION_STRING - 1);
  ClientCapabilitiesType& c = properties->ClientCapabilities;
  c.SupportUserDataSizeQuotas = c.SupportDedupedDataSizeOnDiskQuotas = c.SupportPerStoreEncryptedStorage =
      c.SupportClientPermissions = true;
  c.SupportObjectCopy = c.SupportObjectCopyDestinationCredentials = true;
  c.SupportDataSessionModesForStorageModeVariableBlock = kVariableBlockModes;
  // Fixed-block sessions get the variable-block modes minus high-bandwidth writes, so a mode added
  // to kVariableBlockModes reaches both.
  c.SupportDataSessionModesForStorageModeFixedBlock = withoutHighBandwidthWrite(kVariableBlockModes);
  c.SupportJobReference = c.SupportClientCredentialsProductVersion = c.SupportClientCredentialsPassword =
      c.SupportSecureSessionMode = c.SupportListIncreasingOrder = c.SupportKeyTaglistExtendedCharSet =
          c.SupportNegativeTaglistFilter = c.SupportModifyServerProperties = c.SupportClientPermissionsManagement =
              c.SupportListCounts = c.SupportSecureErase = c.SupportScratchPad = c.SupportScratchPadOpenParent =
                  true;
  c.SupportTeaming = c.SupportTeamingObjectCopy = true;
  // Teamed sessions use one set for variable and fixed blocks alike.
  c.SupportTeamingDataSessionModesForStorageModeVariableBlock = kTeamedModes;
  c.SupportTeamingDataSessionModesForStorageModeFixedBlock = kTeamedModes;
  c.SupportTeamingAddTeamMembers = c.SupportTeamingRemoveTeamMembers = c.SupportTeamingDegradedOperation =
      c.SupportTeamingRedundancy = true;
  c.SupportWIPCopy = c.SupportVerifyExtent = c.SupportVerifyBlake3 = c.SupportObjectStoreServerManagement =
      c.SupportFastRandomReadParentExtents = c.SupportFastCloneExtent = true;
  // These limits are the client's half of each range. osClt_CombineCapabilities later takes the
  // larger minimum and the smaller maximum, so a server minimum of 8192 would replace the 4096
  // here.
  c.MinimumHighBandwidthDataBufferSize = 4096;
  c.MaximumHighBandwidthDataBufferSize = 20971520;
  c.MinimumLowBandwidthDataBufferSize = 12288;
  c.MaximumLowBandwidthDataBufferSize = 20971520;
  c.MinimumRawReadWriteNominalSectionSize = 5242880;
  c.MaximumRawReadWriteNominalSectionSize = 20971520;
  c.MinimumRawReadWriteOverlappingSections = 1;
  c.MaximumRawReadWriteOverlappingSections = 4;
  c.MaximumOverlappedReadRequestsInFlight = 64;
  c.MinimumProtocolVersion = 4;
  c.MaximumProtocolVersion = 12;
  // The combining call does not write these three. They survive if the result is this same record;
  // a separate result record keeps whatever it held before.
  c.FurtherLimits[0] = 1;
  c.FurtherLimits[1] = 8;
  c.FurtherLimits[2] = 16;
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osClt_SetLargeBufferAllocator(osCltLargeAllocateFunction allocate, osCltLargeReleaseFunction release) {
  // Both pointers are checked before either is stored, so a refused call leaves the previous pair
  // complete.
  if (!allocate || !release) return OSCLT_CLTERR_NULL_PARAMETER;
  gAllocate = allocate;
  gRelease = release;
  return OSCLT_ERR_SUCCESS;
}

// The limit itself still belongs to malloc: 1048576 bytes go there, 1048577 go to gAllocate. A
// null from either one is returned unchanged.
void* osCltMem_LargeMalloc(size_t size) {
  return size <= OSCLT_LARGE_BUFFER_THRESHOLD ? std::malloc(size) : gAllocate(size);
}

void osCltMem_LargeFree(void* pointer, size_t size) {
  // Must be the same comparison as in osCltMem_LargeMalloc. A 2097152-byte block released with a
  // size of 1000 would go to std::free although gAllocate made it. A null pointer does nothing on
  // the small path but is handed on to gRelease on the large one.
  if (size <= OSCLT_LARGE_BUFFER_THRESHOLD) {
    std::free(pointer);
  } else {
    gRelease(pointer, size);
  }
}

ErrorNum osClt_SetBlackoutNow(uint8_t* flag, bool set) {
  if (!flag) return OSCLT_CLTERR_NULL_PARAMETER;
  // Any non-zero byte counts as set, though this function itself stores only 0 or 1. A refused
  // call leaves the byte as it was.
  if (set && *flag) return OSCLT_CLTERR_ALREADY_IN_BLACKOUT;
  if (!set && !*flag) return OSCLT_CLTERR_NOT_IN_BLACKOUT;
  *flag = set ? 1 : 0;
  return OSCLT_ERR_SUCCESS;
}

// The three tests read neighbouring bits. A mask of 6, binary 110, gives false here and true for
// the other two.
bool osClt_IsServerVSA(uint64_t capabilitiesExtendedBitMask) { return capabilitiesExtendedBitMask & 1u; }

bool osClt_IsPartnerVABFB(uint64_t capabilitiesExtendedBitMask) { return (capabilitiesExtendedBitMask >> 1) & 1u; }

bool osClt_IsVerifyBlake3Supported(uint64_t capabilitiesExtendedBitMask) {
  return (capabilitiesExtendedBitMask >> 2) & 1u;
}

namespace {

// Names all eleven modes of SupportDataSessionModesType. A mode added to the struct but not here
// would stay false in every combined set.
#define OSCLT_DATA_SESSION_MODES(X)                                                                             \
  X(SupportLowBWWrite) X(SupportHighBWWrite) X(SupportLowBWRead) X(SupportHighBWRead) X(SupportRawWrite)        \
  X(SupportRawRead) X(SupportCloneExtent) X(SupportLowBWReadParentExtent) X(SupportHighBWReadParentExtent)      \
  X(SupportLowBWReadOverlappedExtent) X(SupportHighBWReadOverlappedExtent)

// The mode sets and the flags both capability records carry.
#define OSCLT_SHARED_MODE_SETS(X)                                                                     \
  X(SupportDataSessionModesForStorageModeVariableBlock) X(SupportDataSessionModesForStorageModeFixedBlock) \
  X(SupportDataSessionModesForStorageModeNoDedupe) X(SupportTeamingDataSessionModesForStorageModeVariableBlock) \
  X(SupportTeamingDataSessionModesForStorageModeFixedBlock) X(SupportTeamingDataSessionModesForStorageModeNoDedupe)

// Each name must exist in both the client's and the server's record. SupportVerifyBlake3 is absent
// because the server states it as a bit of its extended mask, so it is combined separately.
#define OSCLT_SHARED_FLAGS(X)                                                                                  \
  X(SupportUserDataSizeQuotas) X(SupportDedupedDataSizeOnDiskQuotas) X(SupportPerStoreEncryptedStorage)        \
  X(SupportClientPermissions) X(SupportDedupeStoreSelection) X(SupportObjectCopy)                               \
  X(SupportObjectCopyDestinationCredentials) X(SupportJobReference) X(SupportClientCredentialsProductVersion)    \
  X(SupportClientCredentialsPassword) X(SupportSecureSessionMode) X(SupportListIncreasingOrder)                 \
  X(SupportKeyTaglistExtendedCharSet) X(SupportNegativeTaglistFilter) X(SupportModifyServerProperties)          \
  X(SupportClientPermissionsManagement) X(SupportListCounts) X(SupportSecureErase) X(SupportScratchPad)         \
  X(SupportScratchPadOpenParent) X(SupportScratchPadRedundancy) X(SupportTeaming) X(SupportTeamingObjectCopy)   \
  X(SupportTeamingAddTeamMembers) X(SupportTeamingRemoveTeamMembers) X(SupportTeamingDegradedOperation)         \
  X(SupportTeamingRedundancy) X(SupportWIPCopy) X(SupportVerifyExtent) X(SupportObjectStoreServerManagement)    \
  X(SupportFastRandomReadParentExtents) X(SupportFastCloneExtent)

// Starts from all false and turns a mode on only where both sides have it.
SupportDataSessionModesType bothSupport(const SupportDataSessionModesType& a, const SupportDataSessionModesType& b) {
  SupportDataSessionModesType both{};
#define OSCLT_AND_MODE(flag) both.flag = a.flag && b.flag;
  OSCLT_DATA_SESSION_MODES(OSCLT_AND_MODE)
#undef OSCLT_AND_MODE
  return both;
}

// Applies change to every mode set of the result (plain and teamed).
template <typename Change>
void everyModeSet(ClientCapabilitiesType& result, Change change) {
// Expands to one call for each of the six mode sets, so a restriction cannot reach the plain
// sessions and miss the teamed ones.
#define OSCLT_CHANGE_SET(set) change(result.set);
  OSCLT_SHARED_MODE_SETS(OSCLT_CHANGE_SET)
#undef OSCLT_CHANGE_SET
}

}  // namespace

// Intersects first and restricts afterwards. The store and policy steps only clear flags, so they
// must follow the assignments that would otherwise overwrite them, and they cannot enable what
// client or server lacks.
ErrorNum osClt_CombineCapabilities(const ClientCapabilitiesType* client, const ServerCapabilitiesType* server,
                                   const ObjectStoreCapabilitiesType* store, const WritePolicyType* writePolicy,
                                   ClientCapabilitiesType* result) {
  if (!client || !server || !result) return OSCLT_CLTERR_NULL_PARAMETER;
  const ClientCapabilitiesType own = *client;  // the result may be the client record itself
#define OSCLT_AND_FLAG(flag) result->flag = own.flag && server->flag;
  OSCLT_SHARED_FLAGS(OSCLT_AND_FLAG)
#undef OSCLT_AND_FLAG
#define OSCLT_AND_SET(set) result->set = bothSupport(own.set, server->set);
  OSCLT_SHARED_MODE_SETS(OSCLT_AND_SET)
#undef OSCLT_AND_SET
  result->SupportVerifyBlake3 = own.SupportVerifyBlake3 && osClt_IsVerifyBlake3Supported(server->CapabilitiesExtendedBitMask);

  // Ranges narrow to what both sides accept; they are not checked for emptiness.
#define OSCLT_LARGER(field) result->field = std::max(own.field, static_cast<uint32_t>(server->field));
// Protocols 4 to 12 here against 6 to 20 on a server give 6 to 12. Against 13 to 15 they give a
// minimum of 13 and a maximum of 12, so a caller has to compare the two before using the range.
#define OSCLT_SMALLER(field) result->field = std::min(own.field, static_cast<uint32_t>(server->field));
  OSCLT_LARGER(MinimumHighBandwidthDataBufferSize)
  OSCLT_SMALLER(MaximumHighBandwidthDataBufferSize)
  OSCLT_LARGER(MinimumLowBandwidthDataBufferSize)
  OSCLT_SMALLER(MaximumLowBandwidthDataBufferSize)
  OSCLT_LARGER(MinimumRawReadWriteNominalSectionSize)
  OSCLT_SMALLER(MaximumRawReadWriteNominalSectionSize)
  OSCLT_LARGER(MinimumRawReadWriteOverlappingSections)
  OSCLT_SMALLER(MaximumRawReadWriteOverlappingSections)
  OSCLT_SMALLER(MaximumOverlappedReadRequestsInFlight)
  OSCLT_LARGER(MinimumProtocolVersion)  // the server's u64 taken as u32
  OSCLT_SMALLER(MaximumProtocolVersion)
#undef OSCLT_LARGER
#undef OSCLT_SMALLER

  if (store) {
    // A storage mode the store lacks loses its whole plain and teamed set, not just its write
    // flags.
    if (!store->SupportStorageModeVariableBlockDedupe) {
      result->SupportDataSessionModesForStorageModeVariableBlock = {};
      result->SupportTeamingDataSessionModesForStorageModeVariableBlock = {};
    }
    if (!store->SupportStorageModeFixedBlockDedupe) {
      result->SupportDataSessionModesForStorageModeFixedBlock = {};
      result->SupportTeamingDataSessionModesForStorageModeFixedBlock = {};
    }
    if (!store->SupportStorageModeNoDedupe) {
      result->SupportDataSessionModesForStorageModeNoDedupe = {};
      result->SupportTeamingDataSessionModesForStorageModeNoDedupe = {};
    }
    // The store has one flag for raw transfer, so both directions go together, in every storage
    // mode.
    if (!store->SupportRawReadWrite) everyModeSet(*result, [](SupportDataSessionModesType& set) {
      set.SupportRawWrite = set.SupportRawRead = false;
    });
    if (!store->SupportCloneExtent)
      everyModeSet(*result, [](SupportDataSessionModesType& set) { set.SupportCloneExtent = false; });
  }
  // High-only removes low-bandwidth and raw writes; low-only removes high-bandwidth writes and
  // leaves raw ones. Read modes are untouched, and a null policy or another mode value changes
  // nothing.
  if (writePolicy && writePolicy->BandwidthMode == OSCMN_WRITE_BANDWIDTH_HIGH_ONLY) {
    everyModeSet(*result, [](SupportDataSessionModesType& set) { set.SupportLowBWWrite = set.SupportRawWrite = false; });
  } else if (writePolicy && writePolicy->BandwidthMode == OSCMN_WRITE_BANDWIDTH_LOW_ONLY) {
    everyModeSet(*result, [](SupportDataSessionModesType& set) { set.SupportHighBWWrite = false; });
  }
  return OSCLT_ERR_SUCCESS;
}
