// Small records of the login and the teaming layer: the secure-session record
// of a login reply, the bid-support records a data session reads for the
// teaming layer, and the session tag that names a transport in its log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod_lib/SecureSession.h"
#include "mod_transport/ClientRecordCodec.h"

struct BidSpaceStatisticsType {
  uint64_t ServerDiskCapacity;
  uint64_t ServerDiskSpaceFree;
  uint64_t ServerUserDataStored;
  uint64_t ServerSizeOnDisk;
  uint64_t ObjectStoreUserDataStored;
  uint64_t ObjectStoreSizeOnDisk;
};

struct KeyHashPolicyType {
  uint32_t SparseIndexSparseness;
  uint32_t NumberOfKeyHashBytes;
};

struct TeamMemberObjectRegionType {
  TeamMemberBitMask TeamMemberBitmask;
  uint64_t TeamedObjectOffset;
  uint64_t Size;
  uint64_t ChangeCount;
  uint8_t HasData;  // boolean
};

inline constexpr uint32_t OSCLTTRN_SECURE_SESSION_RECORD_SIZE = 4 + OSCLT_SECURE_SESSION_KEY_CAPACITY + 4;
inline constexpr uint32_t OSCLTTRN_BID_SPACE_STATISTICS_RECORD_SIZE = 6 * 8;
inline constexpr uint32_t OSCLTTRN_KEY_HASH_POLICY_RECORD_SIZE = 2 * 4;
inline constexpr uint32_t OSCLTTRN_TEAM_MEMBER_OBJECT_REGION_RECORD_SIZE = 4 * 8 + 1;
static_assert(OSCLTTRN_SECURE_SESSION_RECORD_SIZE == 72);
static_assert(OSCLTTRN_TEAM_MEMBER_OBJECT_REGION_RECORD_SIZE == 33);

// A secure-mode server hashes with at least this many iterations.
inline constexpr uint32_t OSCLTTRN_SECURE_SESSION_MINIMUM_ITERATIONS = 10000;
inline constexpr ErrorNum OSCLTTRN_ERR_SECURE_SESSION_KEY_LENGTH = -9785;
inline constexpr ErrorNum OSCLTTRN_ERR_SECURE_SESSION_HASHING_ITERATIONS = -9786;

OSCLTTRN_UNFRAME_FUNCTION(SecureSessionRecord, SecureSessionAncilliariesType);
OSCLTTRN_UNFRAME_FUNCTION(BidSpaceStatisticsRecord, BidSpaceStatisticsType);
OSCLTTRN_UNFRAME_FUNCTION(KeyHashPolicyRecord, KeyHashPolicyType);
OSCLTTRN_UNFRAME_FUNCTION(TeamMemberObjectRegionRecord, TeamMemberObjectRegionType);

// Session tag of at most 31 characters: "<tag> : <socket> : <address tail> :
// <index>", each missing part shown by its placeholder ("Skt", "Addr", "Ix").
// Stored with the module number in the log context.
void osCltTrnPrv_SetTubeLogSessionInfo(LogContextType* context, uint32_t module, const char* tag, bool haveSocket,
                                       int32_t socket, bool haveAddress, const AddressPortType* address, bool haveIndex,
                                       uint8_t index);
