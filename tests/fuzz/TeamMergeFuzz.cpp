// libFuzzer entry point for the merge of teamed listings: the pages that
// several servers return for one object (or data job) listing, read with the
// client's own record readers, stitched by teamed UUID into rows, checked for
// consistency and merged row by row, as the teamed listing does once its
// member threads are back.
// Layout: [flags: bit 0 data jobs (else objects), bit 1 ascending, bit 2 a
// small meta buffer, bit 7 the loud log][protocol version, 3 + byte % 11]
// [members: u64 little-endian, bit m for member m, all 64 slots][members
// whose page is partial, u64 likewise][rows asked, 1 + byte % 64], then each
// member's page in member order: [record count, at most 8][the records, each
// the record size of the version], and for objects [u16 meta length][the
// reply's meta bytes]. Each record is read from a buffer of its own, of
// exactly its size, so that a read past it is caught.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "UnframerTable.h"
#include "mod_lib/ClientTypePredicates.h"
#include "mod_teaming/ClientTeamConsistency.h"
#include "mod_teaming/ClientTeamMerge.h"
#include "mod_teaming/TeamMergeWalk.h"

namespace {

constexpr uint32_t kMembers = OSCLT_MAXIMUM_TEAM_MEMBERS;
constexpr size_t kHead = 19;
constexpr uint32_t kMaxRecords = 8;

[[noreturn]] void broken(const char* what, unsigned long long a, unsigned long long b) {
  std::fprintf(stderr, "%s (%llu, %llu)\n", what, a, b);
  std::abort();
}

struct Input {
  const uint8_t* data;
  size_t size;
  const uint8_t* take(size_t n) {
    if (n > size) return nullptr;
    const uint8_t* at = data;
    data += n;
    size -= n;
    return at;
  }
};

// A copy of one record in a buffer of exactly its size.
std::unique_ptr<uint8_t[]> ownCopy(const uint8_t* record, uint32_t size) {
  auto copy = std::make_unique<uint8_t[]>(size);
  std::memcpy(copy.get(), record, size);
  return copy;
}

template <typename Record>
struct Page {
  std::vector<std::unique_ptr<Record>> records;
  std::vector<uint8_t> meta;  // the reply's meta bytes the objects point into
};

struct ObjectKind {
  using Record = ObjectType;
  using Status = ObjectTeamingListConsistencyStatusType;
  static uint32_t size(uint8_t version) { return OSCLTTRN_OBJECT_RECORD_SIZE(version); }
  static const TeamingUUIDType* key(const Record& r) { return &r.ObjectTeaming.TeamedObjectUUID; }
};

struct DataJobKind {
  using Record = ObjectDataJobType;
  using Status = ObjectDataJobTeamingListConsistencyStatusType;
  static uint32_t size(uint8_t version) { return OSCLTTRN_OBJECT_DATA_JOB_RECORD_SIZE(version); }
  static const TeamingUUIDType* key(const Record& r) { return &r.ObjectDataJobTeaming.TeamedDataJobUUID; }
};

// One member's page as its reply reader leaves it: the records that read,
// in order, up to the first that does not.
Page<ObjectType> readPage(LogContextType* log, uint8_t version, const uint8_t* records, uint32_t count, Input& in,
                          ObjectKind) {
  Page<ObjectType> page;
  const uint32_t size = ObjectKind::size(version);
  const uint8_t* lengthBytes = in.take(2);
  const size_t metaLength = lengthBytes ? std::min<size_t>(lengthBytes[0] | lengthBytes[1] << 8, in.size) : 0;
  const uint8_t* metaBytes = in.take(metaLength);
  page.meta.assign(metaBytes, metaBytes + metaLength);
  for (uint32_t i = 0; i < count; ++i) {
    auto record = std::make_unique<ObjectType>();
    const auto own = ownCopy(records + static_cast<size_t>(i) * size, size);
    const uint8_t* cursor = own.get();
    uint32_t metaOffset = 0;
    if (osCltTrnPrv_UnframeOSObjectRecord(log, version, own.get(), &cursor, size, size, record.get(), &metaOffset) !=
            0 ||
        osCltTrnPrv_PlaceObjectMeta(log, record.get(), metaOffset, page.meta.data(),
                                    static_cast<uint32_t>(page.meta.size())) != 0)
      break;
    page.records.push_back(std::move(record));
  }
  return page;
}

Page<ObjectDataJobType> readPage(LogContextType* log, uint8_t version, const uint8_t* records, uint32_t count, Input&,
                                 DataJobKind) {
  Page<ObjectDataJobType> page;
  const uint32_t size = DataJobKind::size(version);
  for (uint32_t i = 0; i < count; ++i) {
    auto record = std::make_unique<ObjectDataJobType>();
    const auto own = ownCopy(records + static_cast<size_t>(i) * size, size);
    const uint8_t* cursor = own.get();
    if (osCltTrnPrv_UnframeOSObjectDataJobRecord(log, version, own.get(), &cursor, size, size, record.get()) != 0)
      break;
    page.records.push_back(std::move(record));
  }
  return page;
}

// The preferred member of a row: for objects the one whose meta changed
// last, for data jobs the first.
int preferred(TeamMemberBitMask row, const ObjectType* const* pointers) {
  int best = -1;
  DateType latest{};
  teammerge::forEachMember(row, [&](uint32_t i) {
    const DateType& date = pointers[i]->MetaLastModifiedDateUTC;
    if (osCltRelOps_IsBlankDate(&latest) || osCltRelOps_IsDateOrder(&latest, &date, false)) {
      latest = date;
      best = static_cast<int>(i);
    }
  });
  return best;
}
int preferred(TeamMemberBitMask row, const ObjectDataJobType* const*) {
  return row ? std::countr_zero(row) : -1;
}

ErrorNum mergeRow(LogContextType* log, TeamMemberBitMask row, int prefer, const ObjectType* const* pointers,
                  BufferType& metaCursor) {
  ObjectTeamingListConsistencyStatusType status{};
  ErrorNum s = osCltTeamPrv_CalcObjectTeamingListConsistencyStatus(log, row, true, pointers, &status);
  if (s != OSCLT_ERR_SUCCESS) return s;
  (void)osCltTeamPrv_CheckObjectTeamingListConsistencyStatusForError(log, &status, true);
  ObjectType merged{};
  bool partial = false;
  const BufferType before = metaCursor;
  s = osCltTeamPrv_MergeObjectViaPointers(log, static_cast<uint8_t>(prefer), row, pointers, &merged, &metaCursor,
                                          &partial);
  if (s == OSCLT_ERR_SUCCESS && !partial && merged.Meta.BufferSize != 0) {
    const auto* at = static_cast<const uint8_t*>(merged.Meta.pBufferLocation);
    const auto* start = static_cast<const uint8_t*>(before.pBufferLocation);
    if (at < start || at + merged.Meta.BufferSize > start + before.BufferSize)
      broken("merged meta outside the caller's buffer", merged.Meta.BufferSize, before.BufferSize);
  }
  return s;
}

ErrorNum mergeRow(LogContextType* log, TeamMemberBitMask row, int prefer, const ObjectDataJobType* const* pointers,
                  BufferType&) {
  ObjectDataJobTeamingListConsistencyStatusType status{};
  ErrorNum s = osCltTeamPrv_CalcObjectDataJobTeamingListConsistencyStatus(log, row, pointers, &status);
  if (s != OSCLT_ERR_SUCCESS) return s;
  (void)osCltTeamPrv_CheckObjectDataJobTeamingListConsistencyStatusForError(log, &status);
  ObjectDataJobType merged{};
  return osCltTeamPrv_MergeObjectDataJobViaPointers(log, static_cast<uint8_t>(prefer), row, pointers, &merged);
}

template <typename Kind>
void run(uint8_t flags, uint8_t version, TeamMemberBitMask members, TeamMemberBitMask partialSet, uint32_t rowsAsked,
         Input& in) {
  using Record = typename Kind::Record;
  LogContextType* log = lodestar_fuzz::fuzzLogContext((flags & 0x80) != 0);
  const uint32_t size = Kind::size(version);
  std::vector<Page<Record>> pages(kMembers);
  uint32_t counts[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  uint32_t largest = 0;
  for (uint32_t i = 0; i < kMembers; ++i) {
    if (!(members & teammerge::memberBit(i))) continue;
    const uint8_t* countByte = in.take(1);
    const uint32_t count = countByte ? std::min<uint32_t>(*countByte, kMaxRecords) : 0;
    const uint8_t* records = in.take(static_cast<size_t>(count) * size);
    pages[i] = readPage(log, version, records, records ? count : 0, in, Kind{});
    counts[i] = static_cast<uint32_t>(pages[i].records.size());
    largest = std::max(largest, counts[i]);
  }
  if (largest == 0) return;
  std::vector<const TeamingUUIDType*> input(static_cast<size_t>(largest) * OSCLT_MAXIMUM_TEAM_MEMBERS);
  for (uint32_t i = 0; i < kMembers; ++i)
    for (uint32_t j = 0; j < counts[i]; ++j)
      input[static_cast<size_t>(j) * OSCLT_MAXIMUM_TEAM_MEMBERS + i] = Kind::key(*pages[i].records[j]);
  std::vector<TeamingListStitcheesRow> stitchees(rowsAsked);
  uint32_t rows = 0;
  bool stitcherPartial = false;
  if (osCltTeamPrv_ListMergeAndStitcher(log, members, input.data(), counts, partialSet, (flags & 2) != 0, rowsAsked,
                                        stitchees.data(), &rows, &stitcherPartial) != OSCLT_ERR_SUCCESS)
    return;
  if (rows > rowsAsked) broken("more rows than asked", rows, rowsAsked);
  std::vector<uint8_t> metaBuffer((flags & 4) ? 24 : 4096);
  BufferType metaCursor{static_cast<uint32_t>(metaBuffer.size()), metaBuffer.data()};
  for (uint32_t r = 0; r < rows; ++r) {
    const Record* pointers[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
    TeamMemberBitMask row = 0;
    for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
      const uint32_t at = stitchees[r][i];
      if (at == OSCLT_STITCHEE_NONE) continue;
      if (!(members & teammerge::memberBit(i)) || at >= counts[i]) broken("a row names no record", i, at);
      pointers[i] = pages[i].records[at].get();
      row |= teammerge::memberBit(i);
    }
    if (row == 0) broken("an empty row", r, rows);
    const int prefer = preferred(row, pointers);
    if (prefer < 0) broken("no preferred member", r, row);
    if (mergeRow(log, row, prefer, pointers, metaCursor) != OSCLT_ERR_SUCCESS) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint8_t* head = in.take(kHead);
  if (!head) return 0;
  const uint8_t flags = head[0];
  const auto version = static_cast<uint8_t>(lodestar_fuzz::kFirstVersion +
                                            head[1] % (lodestar_fuzz::kLastVersion - lodestar_fuzz::kFirstVersion + 1));
  auto mask = [&](size_t at) {
    TeamMemberBitMask m = 0;
    for (size_t i = 0; i < 8; ++i) m |= TeamMemberBitMask{head[at + i]} << (8 * i);
    return m;
  };
  const TeamMemberBitMask members = mask(2);
  const TeamMemberBitMask partialSet = mask(10);
  const uint32_t rowsAsked = 1 + head[18] % 64u;
  if (members == 0) return 0;
  if (flags & 1)
    run<DataJobKind>(flags, version, members, partialSet, rowsAsked, in);
  else
    run<ObjectKind>(flags, version, members, partialSet, rowsAsked, in);
  return 0;
}
