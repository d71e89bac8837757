// The secure-session and bid-support records and the transport session tag.
#include "mod_transport/BidSupportRecords.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t BidSpaceStatisticsType::*kBidSpaceFields[] = {
    &BidSpaceStatisticsType::ServerDiskCapacity,        &BidSpaceStatisticsType::ServerDiskSpaceFree,
    &BidSpaceStatisticsType::ServerUserDataStored,      &BidSpaceStatisticsType::ServerSizeOnDisk,
    &BidSpaceStatisticsType::ObjectStoreUserDataStored, &BidSpaceStatisticsType::ObjectStoreSizeOnDisk,
};

bool isSecureSessionKeyLength(uint32_t length) { return length == 0 || length == 32 || length == 48 || length == 64; }

// Appends one formatted part to the tag; false when the part did not fit or
// only the terminator fits after it, which ends the tag.
template <typename... Args>
bool appendPart(char (&text)[32], size_t& used, const char* format, Args... args) {
  const size_t room = sizeof(text) - used;
  const int written = std::snprintf(text + used, room, format, args...);
  if (written < 0) return false;
  if (static_cast<size_t>(written) >= room) {
    used = sizeof(text) - 1;
    return false;
  }
  used += static_cast<size_t>(written);
  return sizeof(text) - used > 1;
}

}  // namespace

// The key length is judged before the key is read; the key is copied a byte
// at a time so that a short frame leaves exactly the bytes that were there.
OSCLTTRN_UNFRAME_FUNCTION(SecureSessionRecord, SecureSessionAncilliariesType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(in.u32(record->KeyLength));
  if (!isSecureSessionKeyLength(record->KeyLength)) {
    return in.fail(OSCLTTRN_ERR_SECURE_SESSION_KEY_LENGTH, osclttrn::SourceLine::current(),
                   "CHECK_OS_SECURE_SESSION_KEYLENGTH number=%u", record->KeyLength);
  }
  for (uint8_t& keyByte : record->Key) OSCLTTRN_TRY(in.u8(keyByte));
  OSCLTTRN_TRY(in.u32(record->HashingIterations));
  if (record->HashingIterations != 0 && record->HashingIterations < OSCLTTRN_SECURE_SESSION_MINIMUM_ITERATIONS) {
    return in.fail(OSCLTTRN_ERR_SECURE_SESSION_HASHING_ITERATIONS, osclttrn::SourceLine::current(),
                   "CHECK_OS_SECURE_SESSION_HASHING_ITERATIONS number=%u", record->HashingIterations);
  }
  return in.finish(recordSize, cursor);
}

OSCLTTRN_UNFRAME_FUNCTION(BidSpaceStatisticsRecord, BidSpaceStatisticsType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  for (const auto field : kBidSpaceFields) OSCLTTRN_TRY(in.u64(record->*field));
  return in.finish(recordSize, cursor);
}

OSCLTTRN_UNFRAME_FUNCTION(KeyHashPolicyRecord, KeyHashPolicyType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(in.u32(record->SparseIndexSparseness));
  OSCLTTRN_TRY(in.u32(record->NumberOfKeyHashBytes));
  return in.finish(recordSize, cursor);
}

OSCLTTRN_UNFRAME_FUNCTION(TeamMemberObjectRegionRecord, TeamMemberObjectRegionType) {
  OSCLTTRN_BEGIN_UNFRAME(in);
  OSCLTTRN_TRY(in.u64(record->TeamMemberBitmask));
  OSCLTTRN_TRY(in.u64(record->TeamedObjectOffset));
  OSCLTTRN_TRY(in.u64(record->Size));
  OSCLTTRN_TRY(in.u64(record->ChangeCount));
  OSCLTTRN_TRY(in.boolean(record->HasData));
  return in.finish(recordSize, cursor);
}

void osCltTrnPrv_SetTubeLogSessionInfo(LogContextType* context, uint32_t module, const char* tag, bool haveSocket,
                                       int32_t socket, bool haveAddress, const AddressPortType* address, bool haveIndex,
                                       uint8_t index) {
  char text[32] = {};
  size_t used = 0;
  bool more = appendPart(text, used, "%s", tag ? tag : "");
  if (more) more = haveSocket ? appendPart(text, used, " : %3d", socket) : appendPart(text, used, " : %s", "Skt");
  if (more) {
    if (haveAddress && address) {
      // The tail of the address is what tells members apart: when it does not
      // fit whole, keep its last characters so that the part fills the tag.
      const AddressType& name = address->Address;
      size_t length = strnlen(name.String, sizeof(name.String));
      if (name.StringSize < length) length = name.StringSize;
      const size_t room = sizeof(text) - used;
      const char* tail = name.String;
      if (length + 3 >= room) {
        const size_t keep = room > 4 ? room - 4 : 0;
        tail += length - keep;
      }
      more = appendPart(text, used, " : %.40s", tail);
    } else {
      more = appendPart(text, used, " : %s", "Addr");
    }
  }
  if (more) {
    if (haveIndex) {
      appendPart(text, used, " : %2d", static_cast<int>(index));
    } else {
      appendPart(text, used, " : %s", "Ix");
    }
  }
  osCltTbl_SetTubeLogSessionInfo(context, module, text);
}
